// UBI devices: attaching an MTD device (geometry, scan, auto-resize,
// character numbers, background thread), detaching it, the registry of
// attached devices with its references, the sysfs class and attributes, the
// "ubi.mtd" parameter, start-up and the MTD notifier.
//
// Locking: ubi_devices_mutex serialises attach and detach (the callers take
// it); ubi_devices_lock guards the registry slots, ref_count and is_dead.
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/miscdevice.h>
#include <orvek/namei.h>
#include <orvek/of.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

// Counts the terminating NUL: the longest accepted parameter has 63 characters and so fits the
// buffer it is copied to.
constexpr int MTD_PARAM_LEN_MAX = 64;
constexpr int MTD_PARAM_MAX_COUNT = 6;

constinit DEFINE_MUTEX(ubi_devices_mutex);
constinit BLOCKING_NOTIFIER_HEAD(ubi_notifiers);
kmem_cache* ubi_wl_entry_slab;
// Filled by ubi_mtd_param_parse and used later by ubi_init_attach; just the first ubi_mtd_devs
// entries are valid.
mtd_dev_param ubi_mtd_dev_param[UBI_MAX_DEVICES];
int ubi_mtd_devs;

namespace {

spinlock_t ubi_devices_lock;
// Indexed by UBI number. Slots change in attach and detach, whose callers hold ubi_devices_mutex,
// so ubi_attach_mtd_dev can read them without the spinlock.
ubi_device* ubi_devices[UBI_MAX_DEVICES];

ssize_t version_show(const device_class*, const class_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", 1); }
const class_attribute class_attr_version = {{"version", 0444}, version_show, nullptr};
attribute* ubi_class_attrs[] = {const_cast<attribute*>(&class_attr_version.attr), nullptr};
const attribute_group ubi_class_group = {nullptr, nullptr, nullptr, ubi_class_attrs, nullptr};
const attribute_group* ubi_class_groups[] = {&ubi_class_group, nullptr};

ssize_t dev_attribute_show(device* dev, device_attribute* attr, char* buf);

// Defines one read-only file. The files share dev_attribute_show, which tells them apart by
// address, so a new attribute needs an entry in ubi_dev_attrs and a branch there as well.
#define UBI_DEV_ATTR(n) device_attribute dev_attr_##n = {{#n, 0444}, dev_attribute_show, nullptr}
UBI_DEV_ATTR(eraseblock_size);
UBI_DEV_ATTR(avail_eraseblocks);
UBI_DEV_ATTR(total_eraseblocks);
UBI_DEV_ATTR(volumes_count);
UBI_DEV_ATTR(max_ec);
UBI_DEV_ATTR(reserved_for_bad);
UBI_DEV_ATTR(bad_peb_count);
UBI_DEV_ATTR(max_vol_count);
UBI_DEV_ATTR(min_io_size);
UBI_DEV_ATTR(bgt_enabled);
UBI_DEV_ATTR(mtd_num);
UBI_DEV_ATTR(ro_mode);
#undef UBI_DEV_ATTR

attribute* ubi_dev_attrs[] = {
    &dev_attr_eraseblock_size.attr, &dev_attr_avail_eraseblocks.attr, &dev_attr_total_eraseblocks.attr,
    &dev_attr_volumes_count.attr,   &dev_attr_max_ec.attr,            &dev_attr_reserved_for_bad.attr,
    &dev_attr_bad_peb_count.attr,   &dev_attr_max_vol_count.attr,     &dev_attr_min_io_size.attr,
    &dev_attr_bgt_enabled.attr,     &dev_attr_mtd_num.attr,           &dev_attr_ro_mode.attr,
    nullptr};
const attribute_group ubi_dev_group = {nullptr, nullptr, nullptr, ubi_dev_attrs, nullptr};
const attribute_group* ubi_dev_groups[] = {&ubi_dev_group, nullptr};

// The files appear in uif_init, before attach fills the registry slot, so a read in that window
// gets -ENODEV too. While a read holds its reference, a detach that is not forced fails with
// -EBUSY.
ssize_t dev_attribute_show(device* dev, device_attribute* attr, char* buf)
{
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    // The attribute may be read while detach runs: a reference keeps the
    // record, and a dead device answers -ENODEV.
    if (!ubi_get_device(ubi->ubi_num))
        return -ENODEV;
    ssize_t ret;
    if (attr == &dev_attr_eraseblock_size)
        ret = sysfs_emit(buf, "%d\n", ubi->leb_size);
    else if (attr == &dev_attr_avail_eraseblocks)
        ret = sysfs_emit(buf, "%d\n", ubi->avail_pebs);
    else if (attr == &dev_attr_total_eraseblocks)
        ret = sysfs_emit(buf, "%d\n", ubi->good_peb_count);
    else if (attr == &dev_attr_volumes_count)
        ret = sysfs_emit(buf, "%d\n", ubi->vol_count - 1);
    else if (attr == &dev_attr_max_ec)
        ret = sysfs_emit(buf, "%d\n", ubi->max_ec);
    else if (attr == &dev_attr_reserved_for_bad)
        ret = sysfs_emit(buf, "%d\n", ubi->beb_rsvd_pebs);
    else if (attr == &dev_attr_bad_peb_count)
        ret = sysfs_emit(buf, "%d\n", ubi->bad_peb_count);
    else if (attr == &dev_attr_max_vol_count)
        ret = sysfs_emit(buf, "%d\n", ubi->vtbl_slots);
    else if (attr == &dev_attr_min_io_size)
        ret = sysfs_emit(buf, "%d\n", ubi->min_io_size);
    else if (attr == &dev_attr_bgt_enabled)
        ret = sysfs_emit(buf, "%d\n", ubi->thread_enabled);
    else if (attr == &dev_attr_mtd_num)
        ret = sysfs_emit(buf, "%d\n", ubi->mtd->index);
    else if (attr == &dev_attr_ro_mode)
        ret = sysfs_emit(buf, "%d\n", ubi->ro_mode);
    else
        ret = -EINVAL;
    ubi_put_device(ubi);
    return ret;
}

// Runs when the last reference to the embedded device goes, and frees the whole record around it.
// Once device_initialize has run, the record must therefore be given up with put_device, not
// kfree.
void dev_release(device* dev)
{
    ubi_device* ubi = container_of(dev, ubi_device, dev);
    kfree(ubi);
}

misc_device ubi_ctrl_cdev = {
    .minor = MISC_AUTO_MINOR, .name = "ubi_ctrl", .fops = &ubi_ctrl_cdev_operations, .list = {},
    .mode = 0};

// Turns a share of bad blocks per 1024 into a count, rounded up. With a share of 20, 1000 blocks
// give 20000 / 1024 = 19; converted back, 19 * 1024 / 20 = 972 is below 1000, so the limit becomes
// 20. For 2048 blocks the result is 40, which converts back to 2048 and stays. The share must not
// be 0, as the check divides by it; ubi_attach_mtd_dev replaces 0 beforehand.
int get_bad_peb_limit(const ubi_device* ubi, int max_beb_per1024)
{
    // The limit is a share of the whole chip, not of the partition: bad
    // blocks may gather in any partition.
    u64 device_size = mtd_get_master(ubi->mtd)->size;
    int device_pebs = int(device_size / ubi->mtd->erasesize);
    int m = max_beb_per1024;
    int limit = (device_pebs / 1024) * m + ((device_pebs % 1024) * m) / 1024;
    if ((limit / m) * 1024 + ((limit % m) * 1024) / m < device_pebs)
        limit += 1;
    return limit;
}

// Derives the layout of a PEB from the MTD geometry and the vid_hdr_offset set by the caller,
// where 0 means right after the EC header. With 128 KiB blocks, 2048-byte pages, 512-byte
// sub-pages and 64-byte headers, the VID header lies at 512 and the data at 576 rounded up to
// 2048, so leb_size is 131072 - 2048 = 129024. It allocates nothing, so an error needs no undoing.
int io_init(ubi_device* ubi, int max_beb_per1024)
{
    mtd_device* mtd = ubi->mtd;
    if (mtd->numeraseregions != 0) {
        ubi_err(ubi, "multiple regions, not implemented");
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 0)
        return -EINVAL;
    ubi->peb_size = int(mtd->erasesize);
    ubi->peb_count = int(mtd_div_by_eb(mtd->size, mtd));
    ubi->flash_size = s64(mtd->size);
    if (mtd_get_master(mtd)->_block_isbad) {
        ubi->bad_allowed = 1;
        ubi->bad_peb_limit = get_bad_peb_limit(ubi, max_beb_per1024);
    }
    if (mtd->type == MTD_NORFLASH)
        ubi->nor_flash = 1;
    ubi->min_io_size = int(mtd->writesize);
    ubi->hdrs_min_io_size = int(mtd->writesize >> mtd->subpage_sft);
    // The mask that aligns vid_hdr_offset and the test of leb_start further down work just for
    // powers of two.
    if (ubi->min_io_size <= 0 || !is_power_of_2(unsigned(ubi->min_io_size))) {
        ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }
    ubi_assert(ubi->hdrs_min_io_size > 0);
    ubi_assert(ubi->hdrs_min_io_size <= ubi->min_io_size);
    ubi_assert(ubi->min_io_size % ubi->hdrs_min_io_size == 0);
    // The write buffer has to hold whole I/O units and be a power of two: for a 2048-byte unit
    // 4096 passes, while 1024 and 6144 do not.
    ubi->max_write_size = int(mtd->writebufsize);
    if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size % ubi->min_io_size || ubi->max_write_size <= 0 ||
        !is_power_of_2(unsigned(ubi->max_write_size))) {
        ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
        return -EINVAL;
    }
    auto align_up = [](int x, int a) { return (x + a - 1) / a * a; };
    ubi->ec_hdr_alsize = align_up(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
    ubi->vid_hdr_alsize = align_up(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);
    if (ubi->vid_hdr_offset == 0) {
        ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
    } else {
        // A given offset need not lie on a unit boundary, so it is split into the start of its
        // unit and a shift. With 512-byte units and a 64-byte header, 1984 gives 1536 and 448, and
        // 448 + 64 = 512 still fits; 2000 gives a shift of 464 and is refused below.
        ubi->vid_hdr_aloffset = ubi->vid_hdr_offset & ~(ubi->hdrs_min_io_size - 1);
        ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
    }
    if (ubi->vid_hdr_shift + UBI_VID_HDR_SIZE > ubi->vid_hdr_alsize) {
        ubi_err(ubi,
                "Invalid VID header offset %d, VID header shift(%d) + VID header size(%zu) > VID header aligned "
                "size(%d).",
                ubi->vid_hdr_offset, ubi->vid_hdr_shift, size_t(UBI_VID_HDR_SIZE), ubi->vid_hdr_alsize);
        return -EINVAL;
    }
    ubi->leb_start = align_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
    if (ubi->vid_hdr_shift % 4) {
        ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
        return -EINVAL;
    }
    // The VID header must not overlap the EC header, and after the headers at least
    // UBI_VID_HDR_SIZE bytes must remain for data.
    if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE || ubi->leb_start < ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
        ubi->leb_start > ubi->peb_size - UBI_VID_HDR_SIZE || ubi->leb_start & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
        return -EINVAL;
    }
    // A tenth of the blocks but at least 16: 1024 blocks give 102, 100 blocks give 16.
    ubi->max_erroneous = ubi->peb_count / 10;
    if (ubi->max_erroneous < 16)
        ubi->max_erroneous = 16;
    // The EC header is written after an erase and the VID header later, when the block is put to
    // use. In a shared unit that second write would hit a unit already written, so writing is
    // turned off. An offset of 64 with 512-byte units is such a case.
    if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdrs_min_io_size) {
        ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->ro_mode = 1;
    }
    ubi->leb_size = ubi->peb_size - ubi->leb_start;
    if (!(mtd->flags & MTD_WRITEABLE)) {
        ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
        ubi->ro_mode = 1;
    }
    return 0;
}

// Gives the available PEBs to one volume and clears its auto-resize flag, so that the next attach
// does not repeat it. With 100 PEBs reserved and 400 available, the volume is resized to 500.
// Attach calls it before uif_init makes the volumes visible.
int autoresize(ubi_device* ubi, int vol_id)
{
    ubi_volume_desc desc;
    ubi_volume* vol = ubi->volumes[vol_id];
    int err, old_reserved_pebs = vol->reserved_pebs;
    // Returns before the flag is touched, so a later writable attach can still resize the volume.
    if (ubi->ro_mode) {
        ubi_warn(ubi, "skip auto-resize because of R/O mode");
        return 0;
    }
    // Cleared ahead of both paths. With nothing to hand out, the copied record is written back for
    // the sake of this change alone.
    ubi->vtbl[vol_id].flags &= ~UBI_VTBL_AUTORESIZE_FLG;
    if (ubi->avail_pebs == 0) {
        ubi_vtbl_record vtbl_rec = ubi->vtbl[vol_id];
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
    } else {
        desc.vol = vol;
        desc.mode = UBI_OPEN_EXCL;
        err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
        if (err)
            ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
    }
    if (err)
        return err;
    ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
            vol->reserved_pebs);
    return 0;
}

// Makes the device and then its volumes visible. On failure the labels at the end unwind the steps
// done here, and attach goes on with its own clean-up.
int uif_init(ubi_device* ubi)
{
    int i, err;
    dev_t dev;
    snprintf(ubi->ubi_name, sizeof(ubi->ubi_name), "ubi%d", ubi->ubi_num);
    // One minor for the device itself and one for each volume slot.
    err = alloc_chrdev_region(&dev, 0, unsigned(ubi->vtbl_slots + 1), ubi->ubi_name);
    if (err) {
        ubi_err(ubi, "cannot register UBI character devices");
        return err;
    }
    ubi->major_base = dev;
    ubi->dev.devt = dev;
    ubi_assert(MINOR(dev) == 0);
    cdev_init(&ubi->cdev_, &ubi_cdev_operations);
    err = dev_set_name(&ubi->dev, "%s", ubi->ubi_name);
    if (err)
        goto out_unreg;
    err = cdev_device_add(&ubi->cdev_, &ubi->dev);
    if (err)
        goto out_unreg;
    for (i = 0; i < ubi->vtbl_slots; i++) {
        if (ubi->volumes[i]) {
            err = ubi_add_volume(ubi, ubi->volumes[i]);
            if (err) {
                ubi_err(ubi, "cannot add volume %d", i);
                ubi->volumes[i] = nullptr;
                goto out_volumes;
            }
        }
    }
    return 0;
out_volumes:
    // The volumes added so far have their nodes and device objects.
    for (int j = 0; j < i; j++)
        if (ubi->volumes[j])
            ubi_free_volume(ubi, ubi->volumes[j]);
    cdev_device_del(&ubi->cdev_, &ubi->dev);
out_unreg:
    unregister_chrdev_region(ubi->major_base, unsigned(ubi->vtbl_slots + 1));
    ubi->major_base = 0;
    ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
    return err;
}

// Undoes uif_init: the volumes go before the device they belong to, and the number range goes
// last, when no node uses it.
void uif_close(ubi_device* ubi)
{
    for (int i = 0; i < ubi->vtbl_slots; i++)
        if (ubi->volumes[i])
            ubi_free_volume(ubi, ubi->volumes[i]);
    cdev_device_del(&ubi->cdev_, &ubi->dev);
    unregister_chrdev_region(ubi->major_base, unsigned(ubi->vtbl_slots + 1));
    ubi->major_base = 0;
}

}  // namespace

const device_class ubi_class = {.name = "ubi", .class_groups = ubi_class_groups};

// Returns null for a number out of range, an empty slot or a device being detached. On success two
// counts rise under one lock: ref_count, which makes detach answer -EBUSY, and the device
// reference, which keeps the memory. ubi_put_device gives both back.
ubi_device* ubi_get_device(int ubi_num)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;
    spin_guard guard(&ubi_devices_lock);
    ubi_device* ubi = ubi_devices[ubi_num];
    if (ubi && ubi->is_dead)
        ubi = nullptr;
    if (ubi) {
        ubi_assert(ubi->ref_count >= 0);
        ubi->ref_count += 1;
        get_device(&ubi->dev);
    }
    return ubi;
}

void ubi_put_device(ubi_device* ubi)
{
    {
        spin_guard guard(&ubi_devices_lock);
        ubi->ref_count -= 1;
    }
    // Done outside the spinlock, since the last put runs dev_release. Until this call the device
    // reference keeps ubi valid, although ref_count has already dropped.
    put_device(&ubi->dev);
}

// Takes the same two references as ubi_get_device, so the caller owes a ubi_put_device.
ubi_device* ubi_get_by_major(int major)
{
    spin_guard guard(&ubi_devices_lock);
    for (ubi_device* ubi : ubi_devices) {
        if (ubi && !ubi->is_dead && int(MAJOR(ubi->cdev_.dev)) == major) {
            ubi->ref_count += 1;
            get_device(&ubi->dev);
            return ubi;
        }
    }
    return nullptr;
}

// Takes no reference and also answers for a device marked dead, so the result is a number to look
// up again, not a hold on the device.
int ubi_major2num(int major)
{
    spin_guard guard(&ubi_devices_lock);
    for (ubi_device* ubi : ubi_devices)
        if (ubi && int(MAJOR(ubi->cdev_.dev)) == major)
            return ubi->ubi_num;
    return -ENODEV;
}

// The notification lives on the stack, so a listener that needs the data after the call has to
// copy it.
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, unsigned long ntype)
{
    ubi_volume_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    ubi_do_get_volume_info(ubi, vol, &nt.vi);
    return blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
}

// Sends one event per user volume, to nb alone if it is given, else to the whole chain.
// device_mutex is held across the callbacks, so a listener must not take it. The loop stops short
// of index vtbl_slots, the internal volume's place. The result counts volumes, whatever the
// listeners answered.
int ubi_notify_all(ubi_device* ubi, unsigned long ntype, notifier_block* nb)
{
    int count = 0;
    ubi_volume_notification nt;
    ubi_do_get_device_info(ubi, &nt.di);
    mutex_guard guard(&ubi->device_mutex);
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        if (!ubi->volumes[i])
            continue;
        ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
        if (nb)
            nb->notifier_call(nb, ntype, &nt);
        else
            blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
        count += 1;
    }
    return count;
}

// Reports volumes that already exist as ADDED, which lets one listener catch up. The reference
// held around the callbacks makes an unforced detach of that device fail meanwhile.
int ubi_enumerate_volumes(notifier_block* nb)
{
    int count = 0;
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_device* ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        count += ubi_notify_all(ubi, UBI_EVT_ADDED, nb);
        ubi_put_device(ubi);
    }
    return count;
}

// Runs up to and including index vtbl_slots, so starting there reaches just the internal volume.
// Volumes marked dead are passed over and keep their slots.
void ubi_free_volumes_from(ubi_device* ubi, int from)
{
    for (int i = from; i < ubi->vtbl_slots + 1; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol || vol->is_dead)
            continue;
        ubi_eba_replace_table(vol, nullptr);
        kfree(vol);
        ubi->volumes[i] = nullptr;
    }
}

void ubi_free_all_volumes(ubi_device* ubi) { ubi_free_volumes_from(ubi, 0); }

int ubi_io_init_for_test(ubi_device* ubi, int max_beb_per1024) { return io_init(ubi, max_beb_per1024); }

// Returns the UBI number, 0 or above, or a negative error. The caller holds ubi_devices_mutex and
// a reference on mtd: after a success that reference belongs to the UBI device until detach puts
// it, after a failure the caller still has to put it.
int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024, bool disable_fm,
                       bool need_resv_pool)
{
    ubi_device* ubi;
    int i, err;
    if (max_beb_per1024 < 0 || max_beb_per1024 > UBI_MAX_BEB_LIMIT)
        return -EINVAL;
    if (!max_beb_per1024)
        max_beb_per1024 = UBI_DEFAULT_BEB_LIMIT;
    for (i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi = ubi_devices[i];
        if (ubi && mtd->index == ubi->mtd->index) {
            pr_err("ubi: mtd%d is already attached to ubi%d\n", mtd->index, i);
            return -EEXIST;
        }
    }
    if (mtd->type == MTD_UBIVOLUME) {
        pr_err("ubi: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
        return -EINVAL;
    }
    if (mtd->type == MTD_MLCNANDFLASH && !(mtd->flags & MTD_SLC_ON_MLC_EMULATION)) {
        pr_err("ubi: refuse attaching mtd%d - MLC NAND is not supported\n", mtd->index);
        return -EINVAL;
    }
    // The erase size is a divisor in io_init, so zero has to be stopped here.
    if (mtd->erasesize == 0) {
        pr_err("ubi: refuse attaching mtd%d - zero erasesize flash is not supported\n", mtd->index);
        return -EINVAL;
    }
    if (ubi_num == UBI_DEV_NUM_AUTO) {
        // Takes the lowest free number: with 0 and 2 in use it picks 1.
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_devices[ubi_num])
                break;
        if (ubi_num == UBI_MAX_DEVICES) {
            pr_err("ubi: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
            return -EINVAL;
        if (ubi_devices[ubi_num]) {
            pr_err("ubi: ubi%i already exists\n", ubi_num);
            return -EEXIST;
        }
    }
    ubi = static_cast<ubi_device*>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    if (!ubi)
        return -ENOMEM;
    // From here on the record is freed through its device reference, so release has to be set
    // before the first jump to out_free.
    device_initialize(&ubi->dev);
    ubi->dev.release = dev_release;
    ubi->dev.cls = &ubi_class;
    ubi->dev.groups = ubi_dev_groups;
    ubi->dev.parent = &mtd->dev;
    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    // Set by hand because the 0 left by kzalloc would be a valid volume id.
    ubi->autoresize_vol_id = -1;
    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    __init_rwsem(&ubi->fm_protect, "&ubi->fm_protect", nullptr);
    __init_rwsem(&ubi->fm_eba_sem, "&ubi->fm_eba_sem", nullptr);
    ubi_msg(ubi, "attaching mtd%d", mtd->index);

    err = io_init(ubi, max_beb_per1024);
    if (err)
        goto out_free;
    err = -ENOMEM;
    ubi->peb_buf = vmalloc(size_t(ubi->peb_size));
    if (!ubi->peb_buf)
        goto out_free;
    err = ubi_attach(ubi, 0);
    if (err) {
        ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }
    if (ubi->autoresize_vol_id != -1) {
        err = autoresize(ubi, ubi->autoresize_vol_id);
        if (err)
            goto out_detach;
    }
    err = uif_init(ubi);
    if (err)
        goto out_detach;
    err = ubi_debugfs_init_dev(ubi);
    if (err)
        goto out_uif;
    // The thread is created asleep. It runs from wake_up_process on, after thread_enabled has been
    // set, so it finds itself enabled at its first run.
    ubi->bgt_thread = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_name);
    if (IS_ERR(ubi->bgt_thread)) {
        err = int(PTR_ERR(ubi->bgt_thread));
        ubi->bgt_thread = nullptr;
        ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_name, err);
        goto out_debugfs;
    }
    ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
            static_cast<unsigned long long>(ubi->flash_size >> 20));
    ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10,
            ubi->leb_size);
    ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
            ubi->hdrs_min_io_size);
    ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset,
            ubi->vid_hdr_aloffset, ubi->leb_start);
    ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
            ubi->corr_peb_count);
    ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_count - 1, 1,
            ubi->vtbl_slots);
    ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
            ubi->mean_ec, UBI_WL_THRESHOLD, unsigned(ubi->image_seq));
    ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
            ubi->avail_pebs, ubi->rsvd_pebs, ubi->beb_rsvd_pebs);
    {
        spin_guard guard(&ubi->wl_lock);
        ubi->thread_enabled = 1;
    }
    wake_up_process(ubi->bgt_thread);
    {
        spin_guard guard(&ubi_devices_lock);
        // Publishing comes after the last step that can fail, so ubi_get_device cannot return a
        // half-built device and no error label has to clear the slot.
        ubi_devices[ubi_num] = ubi;
    }
    // Sent after the slot is filled, because a listener such as ubiblock_add opens volumes by
    // device number.
    ubi_notify_all(ubi, UBI_EVT_ADDED, nullptr);
    return ubi_num;

// Each label undoes one stage and falls into the next, in reverse order of set-up. out_free can be
// reached before peb_buf exists; vfree ignores the null pointer left by kzalloc.
out_debugfs:
    ubi_debugfs_exit_dev(ubi);
out_uif:
    uif_close(ubi);
out_detach:
    ubi_wl_close(ubi);
    ubi_free_all_volumes(ubi);
    vfree(ubi->vtbl);
out_free:
    vfree(ubi->peb_buf);
    put_device(&ubi->dev);
    return err;
}

// Undoes ubi_attach_mtd_dev; the caller holds ubi_devices_mutex. If there are other users it
// changes nothing and returns -EBUSY, unless anyway is set.
int ubi_detach_mtd_dev(int ubi_num, int anyway)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -EINVAL;
    {
        spin_guard guard(&ubi_devices_lock);
        // Drops the count that ubi_get_device has just taken, so that ref_count shows the other
        // users: with one of them it goes 1, 2, 1 and detach is refused. The device reference
        // stays for now and keeps the record during the SHUTDOWN events.
        ubi->ref_count -= 1;
        if (ubi->ref_count) {
            if (!anyway) {
                put_device(&ubi->dev);
                return -EBUSY;
            }
            ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
        }
        // Set in the same locked section as the count test, so no new user gets in between; from
        // here on ubi_get_device returns null for this device.
        ubi->is_dead = 1;
    }
    // SHUTDOWN goes out while the device still has its registry slot, REMOVED once the slot is
    // empty. Both read the volumes, so they have to come before uif_close.
    ubi_notify_all(ubi, UBI_EVT_SHUTDOWN, nullptr);
    // Gives back the reference from ubi_get_device; the one from device_initialize keeps the
    // record until the last put_device below.
    put_device(&ubi->dev);
    {
        spin_guard guard(&ubi_devices_lock);
        ubi_assert(ubi_devices[ubi_num] == ubi);
        ubi_devices[ubi_num] = nullptr;
    }
    ubi_notify_all(ubi, UBI_EVT_REMOVED, nullptr);
    mtd_device* mtd = ubi->mtd;
    ubi_msg(ubi, "detaching mtd%d", mtd->index);
    if (ubi->bgt_thread)
        kthread_stop(ubi->bgt_thread);
    ubi_debugfs_exit_dev(ubi);
    uif_close(ubi);
    ubi_wl_close(ubi);
    // uif_close has dealt with the user volumes, so the internal one at index vtbl_slots is left.
    ubi_free_volumes_from(ubi, ubi->vtbl_slots);
    vfree(ubi->vtbl);
    vfree(ubi->peb_buf);
    ubi_msg(ubi, "mtd%d is detached", mtd->index);
    put_mtd_device(mtd);
    put_device(&ubi->dev);
    return 0;
}

namespace {

// Reads a size with an optional K, M or G, each case falling through to the smaller ones: 2K gives
// 2048, and 1M is multiplied twice to 1048576. 2G gives 2147483648, which is past the int limit
// and refused. Nothing may follow the suffix, so 2KiB is an error. Base 0 also accepts hexadecimal
// such as 0x800.
int bytes_str_to_int(const char* str)
{
    char* endp;
    unsigned long long result = simple_strtoull(str, &endp, 0);
    // A count and its multiplier are taken in 64 bits, so that a large
    // count with a suffix cannot wrap into a small or negative one.
    if (endp == str || result >= 0x7FFFFFFFull) {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    switch (*endp) {
    case 'G':
        result *= 1024;
        [[fallthrough]];
    case 'M':
        result *= 1024;
        [[fallthrough]];
    case 'K':
        result *= 1024;
        endp++;
        break;
    case '\0':
        break;
    default:
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    if (*endp != '\0') {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    if (result >= 0x7FFFFFFFull) {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    return int(result);
}

// Finds the MTD device behind a character node. Each device has two minors, an even one for
// read-write and an odd one for read-only access, and the odd one is refused: minor 6 gives device
// 3, minor 7 gives -EINVAL. On success the caller owns a reference.
int open_mtd_by_chdev(const char* mtd_dev, mtd_device** out)
{
    path p;
    int err = kern_path(mtd_dev, LOOKUP_FOLLOW, &p);
    if (err)
        return err;
    kstat stat;
    err = vfs_getattr_nosec(&p, &stat, STATX_TYPE, AT_STATX_SYNC_AS_STAT);
    path_put(&p);
    if (err)
        return err;
    if (!S_ISCHR(stat.mode) || MAJOR(stat.rdev) != MTD_CHAR_MAJOR || (MINOR(stat.rdev) & 1))
        return -EINVAL;
    mtd_device* mtd = get_mtd_device(nullptr, int(MINOR(stat.rdev) / 2));
    if (IS_ERR(mtd))
        return int(PTR_ERR(mtd));
    *out = mtd;
    return 0;
}

// Reads the string as a number, else as a device name, and as a node path if the name is unknown.
// A string of digits alone counts as a number, so a device with such a name cannot be reached by
// it. Returns a referenced device or an error pointer.
mtd_device* open_mtd_device(const char* mtd_dev)
{
    char* endp;
    long mtd_num = long(simple_strtoull(mtd_dev, &endp, 0));
    mtd_device* mtd;
    if (*endp != '\0' || mtd_dev == endp) {
        mtd = get_mtd_device_nm(mtd_dev);
        if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV) {
            int err = open_mtd_by_chdev(mtd_dev, &mtd);
            if (err)
                return static_cast<mtd_device*>(ERR_PTR(err));
        }
    } else {
        mtd = get_mtd_device(nullptr, int(mtd_num));
    }
    return mtd;
}

// Attaches a device that the device tree marks for UBI, with a free number and default settings.
// The reference taken here stays with the UBI device on success and is given back on failure.
void ubi_notify_add(mtd_device* mtd)
{
    device_node* np = mtd->dev.of_node;
    if (!np || !of_device_is_compatible(np, "orvek,ubi"))
        return;
    // Called from the MTD layer's own notification, with its table locked.
    if (__get_mtd_device(mtd))
        return;
    int ret;
    {
        mutex_guard guard(&ubi_devices_mutex);
        ret = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    }
    if (ret < 0)
        __put_mtd_device(mtd);
}

void ubi_notify_remove(mtd_device*) {}

mtd_user ubi_mtd_notifier = {ubi_notify_add, ubi_notify_remove, {}};

}  // namespace

// Parses up to six comma-separated items and appends them as one entry. "mtd0,0,0,2" asks for mtd0
// with the default header offset and bad-block share, as ubi2. An item cannot be skipped by
// leaving it empty, as an empty string is not a number.
int ubi_mtd_param_parse(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    if (ubi_mtd_devs == UBI_MAX_DEVICES) {
        pr_err("UBI error: too many parameters, max. is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    size_t len = strnlen(val, MTD_PARAM_LEN_MAX);
    if (len == MTD_PARAM_LEN_MAX) {
        pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    if (!len) {
        pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }
    char buf[MTD_PARAM_LEN_MAX];
    strcpy(buf, val);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    char* tokens[MTD_PARAM_MAX_COUNT] = {};
    char* pbuf = buf;
    for (int i = 0; i < MTD_PARAM_MAX_COUNT && pbuf; i++) {
        tokens[i] = pbuf;
        char* comma = strchr(pbuf, ',');
        pbuf = comma ? comma + 1 : nullptr;
        if (comma)
            *comma = '\0';
    }
    // pbuf is still set when text follows the sixth item.
    if (pbuf) {
        pr_err("UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }
    mtd_dev_param* p = &ubi_mtd_dev_param[ubi_mtd_devs];
    // Filled on the stack and copied to the table after the last check, so a bad value leaves no
    // half-written entry.
    mtd_dev_param rec = {};
    strscpy(rec.name, tokens[0], MTD_PARAM_LEN_MAX);
    if (tokens[1]) {
        rec.vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (rec.vid_hdr_offs < 0)
            return rec.vid_hdr_offs;
    }
    if (tokens[2]) {
        if (kstrtoint(tokens[2], 10, &rec.max_beb_per1024)) {
            pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
            return -EINVAL;
        }
    }
    rec.ubi_num = UBI_DEV_NUM_AUTO;
    if (tokens[3]) {
        if (kstrtoint(tokens[3], 10, &rec.ubi_num) || rec.ubi_num < -1) {
            pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
            return -EINVAL;
        }
    }
    if (tokens[4] && kstrtoint(tokens[4], 10, &rec.enable_fm)) {
        pr_err("UBI error: bad value for enable_fm parameter: %s\n", tokens[4]);
        return -EINVAL;
    }
    if (tokens[5] && kstrtoint(tokens[5], 10, &rec.need_resv_pool)) {
        pr_err("UBI error: bad value for need_resv_pool parameter: %s\n", tokens[5]);
        return -EINVAL;
    }
    *p = rec;
    ubi_mtd_devs += 1;
    return 0;
}

namespace {
const kernel_param_ops ubi_mtd_param_ops = {0, ubi_mtd_param_parse, nullptr, nullptr};
}  // namespace
__module_param_call("ubi.", mtd, &ubi_mtd_param_ops, nullptr, 0400, -1, 0);

// Sets up what attaching needs and then listens for MTD devices; the labels unwind in reverse
// order. As a device_initcall it runs before ubi_init_attach, which is a late_initcall.
int ubi_init()
{
    int err;
    if (ubi_mtd_devs > UBI_MAX_DEVICES) {
        pr_err("UBI error: too many MTD devices, maximum is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    err = class_register(&ubi_class);
    if (err < 0)
        goto out_fail;
    err = misc_register(&ubi_ctrl_cdev);
    if (err) {
        pr_err("UBI error: cannot register device\n");
        goto out;
    }
    ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    if (!ubi_wl_entry_slab) {
        err = -ENOMEM;
        goto out_dev_unreg;
    }
    err = ubi_debugfs_init();
    if (err)
        goto out_slab;
    // A failure is logged but not passed on, as UBI itself works without block devices. This comes
    // before register_mtd_user, so that the block notifier is in place when an MTD notification
    // attaches a device.
    err = ubiblock_init();
    if (err)
        pr_err("UBI error: block: cannot initialize, error %d\n", err);
    register_mtd_user(&ubi_mtd_notifier);
    return 0;
out_slab:
    kmem_cache_destroy(ubi_wl_entry_slab);
    ubi_wl_entry_slab = nullptr;
out_dev_unreg:
    misc_deregister(&ubi_ctrl_cdev);
out:
    class_unregister(&ubi_class);
out_fail:
    pr_err("UBI error: cannot initialize UBI, error %d\n", err);
    return err;
}
device_initcall(ubi_init);

// Attaches the devices named by parameters; one that fails is logged and the loop goes on. Without
// parameters it tries a device named "ubi", or else "data", and attaches it if its first good
// block starts with the UBI magic. It returns 0 in each case, so a failure shows in the log alone.
int ubi_init_attach()
{
    int err;
    mtd_device* mtd;
    for (int i = 0; i < ubi_mtd_devs; i++) {
        mtd_dev_param* p = &ubi_mtd_dev_param[i];
        cond_resched();
        mtd = open_mtd_device(p->name);
        if (IS_ERR(mtd)) {
            pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, int(PTR_ERR(mtd)));
            continue;
        }
        {
            mutex_guard guard(&ubi_devices_mutex);
            err = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024, p->enable_fm != 0,
                                     p->need_resv_pool != 0);
        }
        if (err < 0) {
            pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
            put_mtd_device(mtd);
        }
    }
    // A parameter turns the automatic search off, even if its device could not be attached.
    if (ubi_mtd_devs)
        return 0;

    mtd = open_mtd_device("ubi");
    if (IS_ERR(mtd))
        mtd = open_mtd_device("data");
    if (IS_ERR(mtd))
        return 0;
    // Devices marked this way are the business of ubi_notify_add.
    if (mtd->dev.of_node && of_device_is_compatible(mtd->dev.of_node, "orvek,ubi"))
        goto cleanup;
    {
        mtd_device* master = mtd_get_master(mtd);
        loff_t offset = 0;
        if (master->_block_isbad) {
            // Looks for the first good block: with 128 KiB blocks and block 0 bad, the magic is
            // read at offset 131072. Reaching the end of the device means there is none.
            while (mtd_block_isbad(mtd, offset)) {
                offset += mtd->erasesize;
                if (u64(offset) >= mtd->size) {
                    pr_err("UBI error: Failed to find a non-bad block on mtd%d\n", mtd->index);
                    goto cleanup;
                }
            }
        }
        u8 magic[4];
        size_t len = 0;
        err = mtd_read(mtd, offset, 4, &len, magic);
        // -EUCLEAN reports bit flips that were corrected, so the data can still be used.
        if ((err && err != -EUCLEAN) || len != 4) {
            pr_err("UBI error: unable to read from mtd%d\n", mtd->index);
            goto cleanup;
        }
        if (memcmp(magic, "UBI#", 4)) {
            pr_err("UBI error: no valid UBI magic found inside mtd%d\n", mtd->index);
            goto cleanup;
        }
        if (mtd->type != MTD_NORFLASH && mtd->type != MTD_NANDFLASH && mtd->type != MTD_DATAFLASH &&
            mtd->type != MTD_MLCNANDFLASH)
            goto cleanup;
        // The guard belongs to the inner block, so a jump to cleanup unlocks the mutex before the
        // MTD reference is put.
        mutex_guard guard(&ubi_devices_mutex);
        pr_notice("UBI: auto-attach mtd%d\n", mtd->index);
        err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
        if (err < 0) {
            pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
            goto cleanup;
        }
    }
    return 0;
cleanup:
    put_mtd_device(mtd);
    return 0;
}
late_initcall(ubi_init_attach);

}  // namespace orvek
