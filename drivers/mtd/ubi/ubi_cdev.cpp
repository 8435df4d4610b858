// The UBI device nodes: "ubi_ctrl" attaches and detaches MTD devices, the
// node of each UBI device creates, removes, resizes and renames volumes and
// checks PEBs, and the node of each volume reads, writes, updates, changes
// LEBs and sets properties. Volume management and property changes run
// under the device's device_mutex, attach and detach under the registry's.
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/module.h>
#include <orvek/mtd/ubi-user.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "ubi.h"

namespace orvek {

namespace {

// Turns the descriptor exclusive when it is the volume's only opener; the
// previous mode, or -EBUSY.
int get_exclusive(ubi_volume_desc* desc)
{
    // The caller's own descriptor is among these counts, so a sum of 1 means nobody else has the
    // volume open. Openers for metadata count too, so a rename in progress is enough to make this
    // fail.
    ubi_volume* vol = desc->vol;
    spin_guard guard(&vol->ubi->volumes_lock);
    int users = vol->readers + vol->writers + vol->exclusive + vol->metaonly;
    ubi_assert(users > 0);
    if (users > 1) {
        ubi_err(vol->ubi, "%d users for volume %d", users, vol->vol_id);
        return -EBUSY;
    }
    // Counting and switching share one hold of volumes_lock, so the four counts cannot change in
    // between under that lock. The old count is cleared and exclusive set, which keeps the sum at
    // 1.
    vol->readers = vol->writers = vol->metaonly = 0;
    vol->exclusive = 1;
    // Both callers look only at the sign of the result: negative means busy, anything else means
    // that the descriptor is now exclusive.
    int err = desc->mode;
    desc->mode = UBI_OPEN_EXCL;
    return err;
}

// Gives exclusivity back once an update or LEB change has ended or failed to start. The descriptor
// always returns to UBI_OPEN_RW rather than to a saved mode: vol_cdev_open hands out only
// read-only or read-write descriptors, and both ioctls that call get_exclusive turn read-only ones
// away first.
void revoke_exclusive(ubi_volume_desc* desc)
{
    ubi_volume* vol = desc->vol;
    spin_guard guard(&vol->ubi->volumes_lock);
    ubi_assert(vol->readers == 0 && vol->writers == 0 && vol->metaonly == 0);
    ubi_assert(vol->exclusive == 1 && desc->mode == UBI_OPEN_EXCL);
    vol->exclusive = 0;
    vol->writers = 1;
    desc->mode = UBI_OPEN_RW;
}

// private_data is set by vol_cdev_open as its last step, so the other handlers of an open volume
// node can rely on it.
ubi_volume_desc* desc_of(file* f) { return static_cast<ubi_volume_desc*>(f->private_data); }

// Minor 0 of a UBI major belongs to the device node, so volume ids are shifted by one: minor 1 is
// volume 0, minor 4 is volume 3. Opening for writing alone also gives UBI_OPEN_RW.
int vol_cdev_open(inode* ino, file* f)
{
    int vol_id = int(MINOR(ino->i_rdev)) - 1;
    int mode = f->f_mode & FMODE_WRITE ? UBI_OPEN_RW : UBI_OPEN_RO;
    int ubi_num = ubi_major2num(int(MAJOR(ino->i_rdev)));
    if (ubi_num < 0)
        return ubi_num;
    ubi_volume_desc* desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    f->private_data = desc;
    return 0;
}

int vol_cdev_release(inode*, file* f)
{
    ubi_volume_desc* desc = desc_of(f);
    ubi_volume* vol = desc->vol;
    // A close in the middle of an update or LEB change has to drop the unfinished state before
    // ubi_close_volume, since afterwards another opener may take the volume and would find a stale
    // flag or buffer. upd_marker is not touched here, and vol_cdev_read refuses the volume as long
    // as it is set.
    if (vol->updating) {
        ubi_warn(vol->ubi, "update of volume %d not finished, volume is damaged", vol->vol_id);
        ubi_assert(!vol->changing_leb);
        vol->updating = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    } else if (vol->changing_leb) {
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    }
    ubi_close_volume(desc);
    return 0;
}

// Seeking is bounded by used_bytes, the same end that reads and direct writes stop at. It is
// refused while an update is running.
loff_t vol_cdev_llseek(file* f, loff_t offset, int origin)
{
    ubi_volume* vol = desc_of(f)->vol;
    if (vol->updating) {
        ubi_err(vol->ubi, "updating");
        return -EBUSY;
    }
    return fixed_size_llseek(f, offset, origin, vol->used_bytes);
}

// The byte range is ignored: the sync covers the whole UBI device, not just this volume. The inode
// lock makes concurrent fsync calls on one node take turns.
int vol_cdev_fsync(file* f, loff_t, loff_t, int)
{
    ubi_volume_desc* desc = desc_of(f);
    inode* ino = file_inode(f);
    inode_lock(ino);
    int err = ubi_sync(desc->vol->ubi->ubi_num);
    inode_unlock(ino);
    return err;
}

// The bounce buffer of reads and direct writes: one LEB, or less for a
// short request.
size_t io_buffer_size(const ubi_device* ubi, const ubi_volume* vol, size_t count)
{
    size_t len = size_t(vol->usable_leb_size);
    // The mask needs min_io_size to be a power of two. With 2048, a count of 5000 becomes 7047 and
    // is cut to 6144, the next multiple; a count of at least one LEB skips this and gets a
    // LEB-sized buffer.
    if (count < len)
        len = (count + size_t(ubi->min_io_size) - 1) & ~size_t(ubi->min_io_size - 1);
    return len;
}

// Reads through a kernel bounce buffer, one piece at a time, with no piece crossing a LEB
// boundary. Volumes being updated, or still marked by an update, are refused instead of returning
// mixed data.
ssize_t vol_cdev_read(file* f, char __user* buf, size_t count, loff_t* offp)
{
    ubi_volume* vol = desc_of(f)->vol;
    ubi_device* ubi = vol->ubi;
    int err = 0;
    if (vol->updating) {
        ubi_err(ubi, "updating");
        return -EBUSY;
    }
    if (vol->upd_marker) {
        ubi_err(ubi, "damaged volume, update marker is set");
        return -EBADF;
    }
    // A position at or beyond the data reads as end of file; a request that runs past it is
    // shortened, so the loop below starts with at least one byte to move.
    if (*offp >= vol->used_bytes || count == 0)
        return 0;
    if (*offp + s64(count) > vol->used_bytes)
        count = size_t(vol->used_bytes - *offp);
    size_t tbuf_size = io_buffer_size(ubi, vol, count);
    char* tbuf = static_cast<char*>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;
    size_t len = count > tbuf_size ? tbuf_size : count;
    int lnum = int(*offp / vol->usable_leb_size);
    int off = int(*offp % vol->usable_leb_size);
    size_t done = 0;
    do {
        cond_resched();
        // Cuts the piece at the end of the LEB. With LEBs of 126976 bytes, a read of 20000 at
        // offset 120000 first takes 6976 bytes from LEB 0, then moves to LEB 1 at offset 0 for the
        // remaining 13024.
        if (off + len >= size_t(vol->usable_leb_size))
            len = size_t(vol->usable_leb_size - off);
        err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, int(len), 0);
        if (err)
            break;
        off += int(len);
        if (off == vol->usable_leb_size) {
            lnum += 1;
            off = 0;
        }
        // done and *offp advance after this copy succeeds, so a piece that faults is not counted.
        if (copy_to_user(buf + done, tbuf, len)) {
            err = -EFAULT;
            break;
        }
        done += len;
        *offp += loff_t(len);
        len = count - done > tbuf_size ? tbuf_size : count - done;
    } while (done < count);
    vfree(tbuf);
    // An error takes precedence over the bytes already copied, though *offp has by then moved past
    // the pieces that succeeded.
    return err ? err : ssize_t(done);
}

// Writes straight into mapped LEBs, outside any update or atomic change. It mirrors the loop of
// vol_cdev_read, but adds alignment rules because flash is written in whole I/O units.
ssize_t vol_cdev_direct_write(file* f, const char __user* buf, size_t count, loff_t* offp)
{
    ubi_volume* vol = desc_of(f)->vol;
    ubi_device* ubi = vol->ubi;
    int err = 0;
    // The permission is a property of the volume, not of the open file: UBI_CMD_SETVOLPROP turns
    // it on or off for all openers.
    if (!vol->direct_writes)
        return -EPERM;
    if (vol->vol_type == UBI_STATIC_VOLUME)
        return -EROFS;
    int lnum = int(*offp / vol->usable_leb_size);
    int off = int(*offp % vol->usable_leb_size);
    // The offset is tested within the LEB, not within the volume. With units of 2048, offset 4096
    // passes and 5000 leaves 904 and fails.
    if (off & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned position");
        return -EINVAL;
    }
    if (*offp >= vol->used_bytes)
        return 0;
    if (*offp + s64(count) > vol->used_bytes)
        count = size_t(vol->used_bytes - *offp);
    if (count == 0)
        return 0;
    // This runs after the length has been cut to the end of the volume, so it is the shortened
    // length that must be a multiple of the I/O unit, not the one the caller passed.
    if (count & size_t(ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned write length");
        return -EINVAL;
    }
    size_t tbuf_size = io_buffer_size(ubi, vol, count);
    char* tbuf = static_cast<char*>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;
    size_t len = count > tbuf_size ? tbuf_size : count;
    size_t done = 0;
    while (done < count) {
        cond_resched();
        if (off + len >= size_t(vol->usable_leb_size))
            len = size_t(vol->usable_leb_size - off);
        // User data is fetched in full before the flash is touched, so a bad user address fails
        // without starting a write for this piece.
        if (copy_from_user(tbuf, buf + done, len)) {
            err = -EFAULT;
            break;
        }
        err = ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, int(len));
        if (err)
            break;
        off += int(len);
        if (off == vol->usable_leb_size) {
            lnum += 1;
            off = 0;
        }
        done += len;
        *offp += loff_t(len);
        len = count - done > tbuf_size ? tbuf_size : count - done;
    }
    vfree(tbuf);
    return err ? err : ssize_t(done);
}

// Three kinds of write share this entry. With neither flag set it is a direct write; otherwise the
// bytes feed the update or LEB change that an earlier ioctl started, and the file position plays
// no part.
ssize_t vol_cdev_write(file* f, const char __user* buf, size_t count, loff_t* offp)
{
    ubi_volume_desc* desc = desc_of(f);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int err;
    if (!vol->updating && !vol->changing_leb)
        return vol_cdev_direct_write(f, buf, count, offp);
    // Remembered before the data is handed on, so that the steps after completion follow the kind
    // of work that was under way, whatever the call does to the flags.
    bool updating = vol->updating;
    if (updating)
        err = ubi_more_update_data(ubi, vol, buf, int(count));
    else
        err = ubi_more_leb_change_data(ubi, vol, buf, int(count));
    if (err < 0) {
        ubi_err(ubi, "cannot accept more %zd bytes of data, error %d", ssize_t(count), err);
        return err;
    }
    // Zero means that the data was taken and more is expected, so the whole count is reported and
    // the descriptor stays exclusive for the next write.
    if (err == 0)
        return ssize_t(count);
    // A finished LEB change needs no check of the volume and sends no notification; giving up
    // exclusivity is all that remains.
    if (!updating) {
        revoke_exclusive(desc);
        return err;
    }
    // The update is complete: its data is checked whatever skip_check says.
    count = size_t(err);
    err = ubi_check_volume(ubi, vol->vol_id);
    if (err < 0)
        return err;
    // A positive result is a verdict, not a failure: the volume is flagged corrupted and the write
    // still reports its bytes. Negative results mean that the check itself could not be done, and
    // have already returned.
    if (err) {
        ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
        vol->corrupted = 1;
    }
    // Set for good and corrupted data alike, since either way the check has been carried out.
    vol->checked = 1;
    // Listeners are told while the descriptor is still exclusive, so no other opener can alter the
    // volume before they have been called.
    ubi_volume_notify(ubi, vol, UBI_EVT_UPDATED);
    revoke_exclusive(desc);
    return ssize_t(count);
}

long vol_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    ubi_volume_desc* desc = desc_of(f);
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    int err = 0;
    s32 lnum;
    if (cmd == UBI_CMD_VOLUP) {
        s64 bytes;
        // The only command of the volume node that asks for a capability; the others rely on the
        // mode the node was opened with or on the calls they make.
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (copy_from_user(&bytes, argp, sizeof(s64)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_RO)
            return -EROFS;
        // The cast makes the product 64-bit: 20000 LEBs of 126976 bytes are 2539520000, more than
        // a 32-bit int can hold.
        if (bytes < 0 || bytes > s64(vol->reserved_pebs) * vol->usable_leb_size)
            return -EINVAL;
        // Exclusivity outlasts this ioctl. It is given up here on failure or for a size of zero,
        // otherwise by the write that completes the update, or with the descriptor at close.
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_update(ubi, vol, bytes);
        if (err) {
            revoke_exclusive(desc);
            return err;
        }
        // No write will follow an update to zero bytes, so the completion steps of vol_cdev_write
        // are done here; with no data there is nothing to check.
        if (bytes == 0) {
            ubi_volume_notify(ubi, vol, UBI_EVT_UPDATED);
            revoke_exclusive(desc);
        }
        return err;
    }
    if (cmd == UBI_CMD_LEB_CHANGE) {
        ubi_leb_change_record req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_RO || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
            return -EINVAL;
        err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_leb_change(ubi, vol, &req);
        // An error or an empty change ends the operation at once. Otherwise the descriptor stays
        // exclusive until vol_cdev_write has received req.bytes bytes.
        if (err || req.bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    if (cmd == UBI_CMD_LEB_ERASE) {
        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        if (desc->mode == UBI_OPEN_RO || vol->vol_type == UBI_STATIC_VOLUME)
            return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs)
            return -EINVAL;
        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        // Unmapping alone leaves the physical erase to a queued work, so the flush waits for it.
        // UBI_ALL for both arguments takes in the pending works of all volumes and LEBs, which can
        // make this much slower than UBI_CMD_LEB_UNMAP.
        return ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    }
    if (cmd == UBI_CMD_LEB_MAP) {
        ubi_map_record req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        return ubi_leb_map(desc, req.lnum);
    }
    if (cmd == UBI_CMD_LEB_UNMAP || cmd == UBI_CMD_LEB_ISMAP) {
        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        return cmd == UBI_CMD_LEB_UNMAP ? ubi_leb_unmap(desc, lnum) : ubi_is_mapped(desc, lnum);
    }
    if (cmd == UBI_CMD_SETVOLPROP) {
        ubi_volprop_record req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
            return -EINVAL;
        mutex_guard guard(&ubi->device_mutex);
        // direct_writes is a one-bit field, so the value is reduced to 0 or 1 first; storing 2
        // directly would keep just its low bit and clear the flag.
        vol->direct_writes = req.value != 0;
        return 0;
    }
    if (cmd == UBI_CMD_BLK_CREATE || cmd == UBI_CMD_BLK_REMOVE) {
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        return cmd == UBI_CMD_BLK_CREATE ? ubiblock_create(&vi) : ubiblock_remove(&vi);
    }
    return -ENOTTY;
}

// The checks of a creation request, in order; 0 when it may go on.
int verify_mkvol_req(const ubi_device* ubi, const ubi_mkvol_record* req)
{
    int n, err = -EINVAL;
    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
        goto bad;
    // UBI_VOL_NUM_AUTO is the one id allowed outside the table; it asks ubi_create_volume to pick
    // a free one.
    if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != UBI_VOL_NUM_AUTO)
        goto bad;
    if (req->alignment == 0)
        goto bad;
    if (req->bytes == 0)
        goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    if (req->flags & ~UBI_VOL_SKIP_CRC_CHECK_FLG)
        goto bad;
    if (req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    if (req->alignment > ubi->leb_size)
        goto bad;
    // Alignment must be 1 or a multiple of the I/O unit. With units of 2048, 4096 leaves 0 and
    // passes, while 3000 leaves 952 and is refused.
    n = req->alignment & (ubi->min_io_size - 1);
    if (req->alignment != 1 && n)
        goto bad;
    if (!req->name[0] || !req->name_len)
        goto bad;
    if (req->name_len > UBI_VOL_NAME_MAX) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    // Looks one byte past the stated length, so both a shorter and a longer name are caught: for
    // name_len 3, "ab" gives 2 and "abcd" gives 4. The length limit above comes first to keep this
    // scan within 128 bytes.
    n = int(strnlen(req->name, size_t(req->name_len + 1)));
    if (n != req->name_len)
        goto bad;
    return 0;
bad:
    ubi_err(ubi, "bad volume creation request");
    ubi_dump_mkvol_req(req);
    return err;
}

int verify_rsvol_req(const ubi_device* ubi, const ubi_rsvol_record* req)
{
    if (req->bytes <= 0)
        return -EINVAL;
    if (req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots)
        return -EINVAL;
    return 0;
}

// Closes the descriptor of each entry, whether it was opened for a rename or for a removal, before
// freeing the entry. The safe form of the walk is needed because the current entry goes away.
void free_rename_list(list_head* rename_list)
{
    ubi_rename_entry* re;
    ubi_rename_entry* next;
    list_for_each_entry_safe(re, next, rename_list, list) {
        ubi_close_volume(re->desc);
        list_del(&re->list);
        kfree(re);
    }
}

// Works in passes: check the entries, refuse duplicates, open the volumes whose names really
// change, add removals for volumes whose names are taken over, then apply the list under
// device_mutex. Nothing is changed on the device before that last step, so an earlier failure just
// has to free the list.
int rename_volumes(ubi_device* ubi, ubi_rnvol_record* req)
{
    int i, n, err;
    list_head rename_list;
    INIT_LIST_HEAD(&rename_list);
    if (req->count < 0 || req->count > UBI_USER_MAX_RNVOL)
        return -EINVAL;
    if (req->count == 0)
        return 0;
    for (i = 0; i < req->count; i++) {
        ubi_rnvol_entry* e = &req->ents[i];
        if (e->vol_id < 0 || e->vol_id >= ubi->vtbl_slots || e->name_len < 0)
            return -EINVAL;
        if (e->name_len > UBI_VOL_NAME_MAX)
            return -ENAMETOOLONG;
        // The length test above keeps this index at 127 or less. Comparing with strlen afterwards
        // finds a terminator inside the name: "ab", a zero byte and "cd" with length 5 measures 2
        // and is refused.
        e->name[e->name_len] = '\0';
        n = int(strlen(e->name));
        if (n != e->name_len)
            return -EINVAL;
    }
    // Compares each pair once. Without this, one volume could be given two names, or two volumes
    // the same one; the removal pass below also relies on new names being unique.
    for (i = 0; i < req->count - 1; i++) {
        for (n = i + 1; n < req->count; n++) {
            if (req->ents[i].vol_id == req->ents[n].vol_id) {
                ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(req->ents[i].name, req->ents[n].name)) {
                ubi_err(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
                return -EINVAL;
            }
        }
    }
    for (i = 0; i < req->count; i++) {
        int vol_id = req->ents[i].vol_id;
        int name_len = req->ents[i].name_len;
        const char* name = req->ents[i].name;
        auto* re = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
        if (!re) {
            err = -ENOMEM;
            goto out_free;
        }
        re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_OPEN_META);
        if (IS_ERR(re->desc)) {
            err = int(PTR_ERR(re->desc));
            ubi_err(ubi, "cannot open volume %d, error %d", vol_id, err);
            // The entry is not on the list yet, so free_rename_list would miss it and it must be
            // freed here.
            kfree(re);
            goto out_free;
        }
        // A volume that already bears the requested name needs no work and is left out; if that
        // holds for all entries, the request succeeds without touching the volume table.
        if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, size_t(name_len))) {
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }
        // The entry comes from kzalloc and the length is at most 127, so the copied name stays
        // terminated, as ubi_open_volume_nm below needs.
        re->new_name_len = name_len;
        memcpy(re->new_name, name, size_t(name_len));
        list_add_tail(&re->list, &rename_list);
    }
    if (list_empty(&rename_list))
        return 0;
    {
        ubi_rename_entry* re;
        list_for_each_entry(re, &rename_list, list) {
            // Looks for the new name among the current names of the volumes in the list. If volume
            // 0 "a" becomes "b" and volume 1 "b" becomes "a", both are found and it is a plain
            // swap. If only volume 0 is renamed to "b", the present "b" is not in the list and has
            // to go.
            bool found = false;
            ubi_rename_entry* re1;
            list_for_each_entry(re1, &rename_list, list) {
                if (re->new_name_len == re1->desc->vol->name_len &&
                    !memcmp(re->new_name, re1->desc->vol->name, size_t(re1->desc->vol->name_len))) {
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
            // The volume losing its name will be removed, which needs an exclusive descriptor; if
            // someone has it open, the whole request fails here.
            ubi_volume_desc* desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_OPEN_EXCL);
            if (IS_ERR(desc)) {
                err = int(PTR_ERR(desc));
                if (err == -ENODEV)
                    continue;  // nothing bears the name
                ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
                goto out_free;
            }
            re1 = static_cast<ubi_rename_entry*>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
            if (!re1) {
                err = -ENOMEM;
                ubi_close_volume(desc);
                goto out_free;
            }
            re1->remove = 1;
            re1->desc = desc;
            // Put at the head, behind the outer walk, so the walk does not meet the removal entry,
            // and removals come before the renames that need their names.
            list_add(&re1->list, &rename_list);
        }
    }
    {
        mutex_guard guard(&ubi->device_mutex);
        err = ubi_rename_volumes(ubi, &rename_list);
    }
out_free:
    free_rename_list(&rename_list);
    return err;
}

long ubi_cdev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    int err = 0;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // Takes a reference to the device that must be dropped at the end. From here on the branches
    // set err and fall through to ubi_put_device instead of returning.
    ubi_device* ubi = ubi_get_by_major(int(MAJOR(file_inode(f)->i_rdev)));
    if (!ubi)
        return -ENODEV;
    if (cmd == UBI_CMD_MKVOL) {
        ubi_mkvol_record req;
        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
        } else {
            // Terminates the name before verification, which measures it and prints the request
            // when it is bad.
            req.name[UBI_VOL_NAME_MAX] = '\0';
            err = verify_mkvol_req(ubi, &req);
            if (!err) {
                {
                    mutex_guard guard(&ubi->device_mutex);
                    err = ubi_create_volume(ubi, &req);
                }
                // ubi_create_volume has stored the chosen id in req. It is written to the start of
                // the user's record, after device_mutex is released, so a page fault in the copy
                // does not hold up volume management.
                if (!err && put_user(req.vol_id, static_cast<s32 __user*>(argp)))
                    err = -EFAULT;
            }
        }
    } else if (cmd == UBI_CMD_RMVOL) {
        s32 vol_id;
        if (get_user(vol_id, static_cast<s32 __user*>(argp))) {
            err = -EFAULT;
        } else {
            ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_OPEN_EXCL);
            if (IS_ERR(desc)) {
                err = int(PTR_ERR(desc));
            } else {
                {
                    // device_mutex covers the removal alone: the descriptor is opened before it is
                    // taken and closed after it is released. Resizing follows the same order.
                    mutex_guard guard(&ubi->device_mutex);
                    err = ubi_remove_volume(desc, 0);
                }
                ubi_close_volume(desc);
            }
        }
    } else if (cmd == UBI_CMD_RSVOL) {
        ubi_rsvol_record req;
        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
        } else if (!(err = verify_rsvol_req(ubi, &req))) {
            ubi_volume_desc* desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_OPEN_EXCL);
            if (IS_ERR(desc)) {
                err = int(PTR_ERR(desc));
            } else {
                // Rounds up to whole LEBs: 200000 bytes at 126976 per LEB give 2. The LEB size
                // depends on the volume's alignment, so the volume has to be open first.
                // verify_rsvol_req has ruled out sizes below 1, so the result is at least 1.
                s64 pebs = (req.bytes + desc->vol->usable_leb_size - 1) / desc->vol->usable_leb_size;
                {
                    mutex_guard guard(&ubi->device_mutex);
                    err = ubi_resize_volume(desc, pebs);
                }
                ubi_close_volume(desc);
            }
        }
    } else if (cmd == UBI_CMD_RNVOL) {
        // Allocated rather than kept on the stack, as the record has room for UBI_USER_MAX_RNVOL
        // entries with their names. kfree accepts null, so the failed allocation shares the common
        // exit.
        auto* req = static_cast<ubi_rnvol_record*>(kmalloc(sizeof(ubi_rnvol_record), GFP_KERNEL));
        if (!req)
            err = -ENOMEM;
        else if (copy_from_user(req, argp, sizeof(*req)))
            err = -EFAULT;
        else
            err = rename_volumes(ubi, req);
        kfree(req);
    } else if (cmd == UBI_CMD_RPEB || cmd == UBI_CMD_SPEB) {
        s32 pnum;
        if (get_user(pnum, static_cast<s32 __user*>(argp)))
            err = -EFAULT;
        else
            err = ubi_bitflip_check(ubi, pnum, cmd == UBI_CMD_SPEB);
    } else {
        err = -ENOTTY;
    }
    ubi_put_device(ubi);
    return err;
}

long ctrl_cdev_ioctl(file*, unsigned int cmd, unsigned long arg)
{
    int err = 0;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (cmd == UBI_CMD_ATTACH) {
        ubi_attach_record req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO))
            return -EINVAL;
        // The reference to the MTD device is dropped here only when attaching fails; after success
        // it stays with the attached UBI device.
        mtd_device* mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd))
            return int(PTR_ERR(mtd));
        {
            mutex_guard guard(&ubi_devices_mutex);
            err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024, !!req.disable_fm,
                                     !!req.need_resv_pool);
        }
        // A result of zero or more is the number of the new UBI device, which matters to callers
        // that asked for UBI_DEV_NUM_AUTO. It goes back through the start of the request record,
        // and the ioctl itself returns 0.
        if (err < 0) {
            put_mtd_device(mtd);
            return err;
        }
        if (put_user(s32(err), static_cast<s32 __user*>(argp)))
            return -EFAULT;
        return 0;
    }
    if (cmd == UBI_CMD_DETACH) {
        s32 ubi_num;
        if (get_user(ubi_num, static_cast<s32 __user*>(argp)))
            return -EFAULT;
        // Taken after the number has been read from user space, so the registry is not locked
        // during a possible page fault. The guard holds until the detach has returned.
        mutex_guard guard(&ubi_devices_mutex);
        return ubi_detach_mtd_dev(ubi_num, 0);
    }
    return -ENOTTY;
}

}  // namespace

const file_operations ubi_vol_cdev_operations = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .fsync = vol_cdev_fsync,
};

// This node has no open handler and keeps nothing per open file; ubi_cdev_ioctl finds the device
// by its major number on each call, so an idle open file holds no reference to it.
const file_operations ubi_cdev_operations = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

}  // namespace orvek
