// The interface of volume users: opening in the four modes, the LEB calls
// with their argument checks, device and volume facts, and the volume
// notifier chain. The open counts, flags and slots change under the
// device's volumes lock; the first-open data check runs under ckvol_mutex.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/module.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>

#include "ubi.h"

namespace orvek {

// Gives volume users a checked way to the LEB operations. A volume is opened by number, name or
// device path; all three end in ubi_open_volume, which takes references to the device, the volume
// and the module and returns a descriptor that ubi_close_volume gives back. The LEB calls test
// what applies to them of open mode, range, alignment and update marker before they go on to the
// ubi_eba_ functions. Openers report failure as ERR_PTR and not as null.
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_size = ubi->leb_size;
    di->leb_start = ubi->leb_start;
    di->min_io_size = ubi->min_io_size;
    di->max_write_size = ubi->max_write_size;
    di->ro_mode = ubi->ro_mode;
    di->cdev = ubi->cdev_.dev;
}
EXPORT_SYMBOL_GPL(ubi_do_get_device_info);

// Holds a device reference while the fields are copied, so that the device cannot go away in
// between.
int ubi_get_device_info(int ubi_num, ubi_device_info* di)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_put_device(ubi);
    return 0;
}
EXPORT_SYMBOL_GPL(ubi_get_device_info);

// name and dev point into the volume, so vi may be used only as long as the volume is kept alive,
// for instance by an open descriptor.
void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi)
{
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    vi->size = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->cdev = vol->cdev_.dev;
    vi->dev = &vol->dev;
}

void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi)
{
    ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}
EXPORT_SYMBOL_GPL(ubi_get_volume_info);

namespace {

// Admits one more opener in the mode, or answers -EBUSY. Volumes lock held.
int admit_mode(ubi_volume* vol, int mode)
{
    // Readers may join a writer, but there is one writer at most, and an exclusive opener
    // tolerates nobody. With one reader and one writer open, RO and META are admitted, while RW
    // and EXCL get -EBUSY. A refusal leaves the counts untouched.
    switch (mode) {
    case UBI_OPEN_RO:
        if (vol->exclusive)
            return -EBUSY;
        vol->readers += 1;
        return 0;
    case UBI_OPEN_RW:
        if (vol->exclusive || vol->writers > 0)
            return -EBUSY;
        vol->writers += 1;
        return 0;
    case UBI_OPEN_EXCL:
        if (vol->exclusive || vol->writers || vol->readers || vol->metaonly)
            return -EBUSY;
        vol->exclusive = 1;
        return 0;
    default:
        // Only UBI_OPEN_META arrives here, as ubi_open_volume has turned away modes outside the
        // range.
        if (vol->metaonly || vol->exclusive)
            return -EBUSY;
        vol->metaonly = 1;
        return 0;
    }
}

}  // namespace

ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    int err;
    ubi_volume* vol;
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    if (mode < UBI_OPEN_RO || mode > UBI_OPEN_META)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
        err = -EINVAL;
        goto out_put_ubi;
    }
    {
        // Descriptor and module reference are obtained before the spinlock, because a GFP_KERNEL
        // allocation may sleep.
        auto* desc = static_cast<ubi_volume_desc*>(kmalloc(sizeof(ubi_volume_desc), GFP_KERNEL));
        if (!desc) {
            err = -ENOMEM;
            goto out_put_ubi;
        }
        if (!try_module_get(THIS_MODULE)) {
            err = -ENODEV;
            kfree(desc);
            goto out_put_ubi;
        }
        {
            // Finding the volume, testing is_dead and counting the opener form one locked step, so
            // the slot cannot change between the test and the count.
            spin_guard guard(&ubi->volumes_lock);
            vol = ubi->volumes[vol_id];
            err = !vol || vol->is_dead ? -ENODEV : admit_mode(vol, mode);
            if (!err) {
                get_device(&vol->dev);
                vol->ref_count += 1;
            }
        }
        if (err) {
            module_put(THIS_MODULE);
            kfree(desc);
            goto out_put_ubi;
        }
        desc->vol = vol;
        desc->mode = mode;
        mutex_guard guard(&ubi->ckvol_mutex);
        if (!vol->checked && !vol->skip_check) {
            err = ubi_check_volume(ubi, vol_id);
            if (err < 0) {
                ubi_close_volume(desc);
                return static_cast<ubi_volume_desc*>(ERR_PTR(err));
            }
            // Corruption does not stop the open. The caller gets the descriptor and can see the
            // flag through ubi_get_volume_info.
            if (err == 1) {
                ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
                vol->corrupted = 1;
            }
            // Set for intact and corrupted volumes alike, so that later opens skip the check.
            vol->checked = 1;
        }
        return desc;
    }
out_put_ubi:
    ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
    ubi_put_device(ubi);
    return static_cast<ubi_volume_desc*>(ERR_PTR(err));
}
EXPORT_SYMBOL_GPL(ubi_open_volume);

ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode)
{
    if (!name)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    // Looks one character past the limit, which tells a name that is too long from one of exactly
    // the greatest length.
    int len = int(strnlen(name, UBI_VOL_NAME_MAX + 1));
    if (len > UBI_VOL_NAME_MAX)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
    int vol_id = -1;
    {
        spin_guard guard(&ubi->volumes_lock);
        for (int i = 0; i < ubi->vtbl_slots; i++) {
            ubi_volume* vol = ubi->volumes[i];
            // Comparing lengths first keeps "data" from matching "data2" and keeps memcmp within
            // both names.
            if (vol && len == vol->name_len && !memcmp(name, vol->name, size_t(len))) {
                vol_id = i;
                break;
            }
        }
    }
    // The volumes lock has been released, because ubi_open_volume takes it again. The device
    // reference is kept across the call, which takes one of its own for the descriptor.
    ubi_volume_desc* ret = vol_id >= 0 ? ubi_open_volume(ubi_num, vol_id, mode)
                                       : static_cast<ubi_volume_desc*>(ERR_PTR(-ENODEV));
    ubi_put_device(ubi);
    return ret;
}
EXPORT_SYMBOL_GPL(ubi_open_volume_nm);

int ubi_get_num_by_path(const char* pathname, int* ubi_num, int* vol_id)
{
    path p;
    kstat stat;
    int err = kern_path(pathname, LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    err = vfs_getattr(&p, &stat, STATX_TYPE, AT_STATX_SYNC_AS_STAT);
    path_put(&p);
    if (err)
        return err;
    if (!S_ISCHR(stat.mode))
        return -EINVAL;
    *ubi_num = ubi_major2num(int(MAJOR(stat.rdev)));
    *vol_id = int(MINOR(stat.rdev)) - 1;
    // Minor 0 is the device itself and gives volume -1, which is refused; minor 3 is volume 2. The
    // outputs are already written by now, so they count only when 0 is returned.
    if (*vol_id < 0 || *ubi_num < 0)
        return -ENODEV;
    return 0;
}

ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode)
{
    int ubi_num, vol_id;
    if (!pathname || !*pathname)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    int err = ubi_get_num_by_path(pathname, &ubi_num, &vol_id);
    if (err)
        return static_cast<ubi_volume_desc*>(ERR_PTR(err));
    if (ubi_num >= UBI_MAX_DEVICES || mode < UBI_OPEN_RO || mode > UBI_OPEN_META)
        return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
    return ubi_open_volume(ubi_num, vol_id, mode);
}
EXPORT_SYMBOL_GPL(ubi_open_volume_path);

void ubi_close_volume(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    {
        spin_guard guard(&ubi->volumes_lock);
        // Takes back just what admit_mode counted for this mode, so desc->mode must stay as it was
        // at opening.
        switch (desc->mode) {
        case UBI_OPEN_RO:
            vol->readers -= 1;
            break;
        case UBI_OPEN_RW:
            vol->writers -= 1;
            break;
        case UBI_OPEN_EXCL:
            vol->exclusive = 0;
            break;
        case UBI_OPEN_META:
            vol->metaonly = 0;
            break;
        }
        vol->ref_count -= 1;
    }
    // vol and ubi were read from desc beforehand, so it can go first. The module reference goes
    // last, because the code running here belongs to that module.
    kfree(desc);
    put_device(&vol->dev);
    ubi_put_device(ubi);
    module_put(THIS_MODULE);
}
EXPORT_SYMBOL_GPL(ubi_close_volume);

namespace {

// The checks of the reads, in order; 0 when the read may go on.
int leb_read_sanity_check(ubi_volume_desc* desc, int lnum, int offset, int len)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int vol_id = vol->vol_id;
    // Reads are bounded by used_ebs, changes by reserved_pebs. The sum is formed in 64 bits, since
    // a large offset plus len could overflow an int and slip past the limit.
    if (vol_id < 0 || vol_id >= ubi->vtbl_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 ||
        s64(offset) + len > vol->usable_leb_size)
        return -EINVAL;
    // The last LEB of a static volume may be partly filled. With last_eb_bytes 5000 and offset
    // 4096, a len of 904 passes and 905 does not.
    if (vol->vol_type == UBI_STATIC_VOLUME && lnum == vol->used_ebs - 1 && s64(offset) + len > vol->last_eb_bytes)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return 0;
}

// The checks shared by every call that changes a LEB.
int leb_change_rights(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    // A static volume is refused even to a writer, as its headers hold checksums and sizes that
    // belong to the data as first written.
    if (desc->mode == UBI_OPEN_RO || vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    return 0;
}

// Makes a failed ECC or checksum outlast the one read that met it. Dynamic volumes are left
// unmarked.
void mark_corrupted_on_ecc(ubi_volume* vol, int err)
{
    if (err == -EBADMSG && vol->vol_type == UBI_STATIC_VOLUME) {
        ubi_warn(vol->ubi, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
}

}  // namespace

int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check)
{
    ubi_volume* vol = desc->vol;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0)
        return err;
    if (len == 0)
        return 0;
    err = ubi_eba_read_leb(vol->ubi, vol, lnum, buf, offset, len, check);
    mark_corrupted_on_ecc(vol, err);
    return err;
}
EXPORT_SYMBOL_GPL(ubi_leb_read);

int ubi_leb_read_sg(ubi_volume_desc* desc, int lnum, ubi_sg_list* sgl, int offset, int len, int check)
{
    ubi_volume* vol = desc->vol;
    int err = leb_read_sanity_check(desc, lnum, offset, len);
    if (err < 0)
        return err;
    if (len == 0)
        return 0;
    err = ubi_eba_read_leb_sg(vol->ubi, vol, sgl, lnum, offset, len, check);
    mark_corrupted_on_ecc(vol, err);
    return err;
}
EXPORT_SYMBOL_GPL(ubi_leb_read_sg);

int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (vol->vol_id < 0 || vol->vol_id >= ubi->vtbl_slots)
        return -EINVAL;
    int err = leb_change_rights(desc, lnum);
    if (err)
        return err;
    // The masks demand multiples of min_io_size, which must be a power of two. With 2048, an
    // offset of 4096 passes and 5000 gives -EINVAL.
    if (offset < 0 || len < 0 || s64(offset) + len > vol->usable_leb_size || offset & (ubi->min_io_size - 1) ||
        len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}
EXPORT_SYMBOL_GPL(ubi_leb_write);

int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    if (vol->vol_id < 0 || vol->vol_id >= ubi->vtbl_slots)
        return -EINVAL;
    int err = leb_change_rights(desc, lnum);
    if (err)
        return err;
    if (len < 0 || len > vol->usable_leb_size || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    // A length of 0 leaves the old contents in place, so the empty-LEB case of
    // ubi_eba_atomic_leb_change is not reached from here.
    if (len == 0)
        return 0;
    return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}
EXPORT_SYMBOL_GPL(ubi_leb_change);

int ubi_leb_erase(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err = leb_change_rights(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    err = ubi_eba_unmap_leb(ubi, vol, lnum);
    if (err)
        return err;
    // This flush is what sets the call apart from ubi_leb_unmap. It must follow the unmap, which
    // is the step that hands over the PEB to be erased.
    return ubi_wl_flush(ubi, vol->vol_id, lnum);
}
EXPORT_SYMBOL_GPL(ubi_leb_erase);

int ubi_leb_unmap(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    int err = leb_change_rights(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_unmap_leb(vol->ubi, vol, lnum);
}
EXPORT_SYMBOL_GPL(ubi_leb_unmap);

int ubi_leb_map(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    int err = leb_change_rights(desc, lnum);
    if (err)
        return err;
    if (vol->upd_marker)
        return -EBADF;
    if (ubi_eba_is_mapped(vol, lnum))
        return -EBADMSG;
    // A write of 0 bytes puts only the VID header on a new PEB, so the null buffer is not read.
    return ubi_eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}
EXPORT_SYMBOL_GPL(ubi_leb_map);

// Returns 1 or 0, but a negative value on a bad LEB number or an update marker, so the result must
// not be used as a plain boolean.
int ubi_is_mapped(ubi_volume_desc* desc, int lnum)
{
    ubi_volume* vol = desc->vol;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return ubi_eba_is_mapped(vol, lnum);
}
EXPORT_SYMBOL_GPL(ubi_is_mapped);

int ubi_sync(int ubi_num)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    mtd_device* top = ubi->mtd;
    // UBI may sit on a partition, so the walk climbs to the topmost MTD device, and that one is
    // synced.
    while (top->parent)
        top = top->parent;
    if (top->_sync)
        mtd_sync(top);
    ubi_put_device(ubi);
    return 0;
}
EXPORT_SYMBOL_GPL(ubi_sync);

int ubi_flush(int ubi_num, int vol_id, int lnum)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_put_device(ubi);
    return err;
}
EXPORT_SYMBOL_GPL(ubi_flush);

int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing)
{
    int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
    if (err != 0)
        return err;
    if (ignore_existing)
        return 0;
    // The notifier is registered before existing volumes are walked. One that appears in between
    // is thus not missed, though it may be announced twice.
    mutex_guard guard(&ubi_devices_mutex);
    ubi_enumerate_volumes(nb);
    return err;
}
EXPORT_SYMBOL_GPL(ubi_register_volume_notifier);

int ubi_unregister_volume_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}
EXPORT_SYMBOL_GPL(ubi_unregister_volume_notifier);

}  // namespace orvek
