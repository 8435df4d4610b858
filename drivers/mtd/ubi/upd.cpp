// Volume update and atomic LEB change: the update marker that makes an
// interrupted update visible after a power cut, the gathering of the user's
// bytes into whole LEBs, and the final step that makes the new contents
// valid. Only the holder of the volume's exclusive descriptor drives them;
// device_mutex is taken around the volume-table writes alone.
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "ubi.h"

namespace orvek {

namespace {

// The whole volume-table record is copied and only its marker changes, so its other fields go back
// as they were. A marker left by an interrupted update still stands and needs no second write.
int set_update_marker(ubi_device* ubi, ubi_volume* vol)
{
    if (vol->upd_marker) {
        ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
        return 0;
    }
    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    vtbl_rec.upd_marker = 1;
    // The guard lives until the return, so the in-memory flag on the line after the write also
    // changes under device_mutex.
    mutex_guard guard(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 1;
    return err;
}

// Ends an update by taking the marker away. The caller must have finished writing and flushing
// first, because the contents count as valid from here on.
int clear_update_marker(ubi_device* ubi, ubi_volume* vol, s64 bytes)
{
    ubi_assert(vol->upd_marker && ubi->vtbl[vol->vol_id].upd_marker);
    ubi_vtbl_record vtbl_rec = ubi->vtbl[vol->vol_id];
    vtbl_rec.upd_marker = 0;
    // Only a static volume takes its size from the update; a dynamic one is sized by its reserved
    // PEBs.
    if (vol->vol_type == UBI_STATIC_VOLUME) {
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        // With 126976 usable bytes per LEB, 300000 bytes give 3 used LEBs and 46048 bytes in the
        // last one.
        vol->used_ebs = int((bytes + vol->usable_leb_size - 1) / vol->usable_leb_size);
        vol->last_eb_bytes = int(bytes % vol->usable_leb_size);
        // A remainder of 0 means that the last LEB is full, not empty. For 0 bytes this gives 0
        // used LEBs and a full-sized last_eb_bytes, the same values that ubi_create_volume sets.
        if (vol->last_eb_bytes == 0)
            vol->last_eb_bytes = vol->usable_leb_size;
    }
    mutex_guard guard(&ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 0;
    return err;
}

// The mask works only while min_io_size is a power of two. With 2048, a length of 5000 becomes
// 6144 and 4096 stays 4096.
int round_up_io(const ubi_device* ubi, int len) { return (len + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1); }

// Writes one gathered LEB of the update from the update buffer.
int write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int len, int used_ebs)
{
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        int l = round_up_io(ubi, len);
        memset(static_cast<u8*>(buf) + len, 0xFF, size_t(l - len));
        // Trailing 0xFF bytes need no write, since an erased page already reads that way, so the
        // length shrinks to the part that holds data.
        len = ubi_calc_data_len(ubi, buf, l);
        if (len == 0)
            return 0;  // all 0xFF: the LEB stays unmapped
        return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
    }
    // A static LEB keeps its exact byte count, which goes to the write together with the total
    // number of LEBs. The zeroes only clear what an earlier, longer LEB left in the buffer.
    memset(static_cast<u8*>(buf) + len, 0, size_t(vol->usable_leb_size - len));
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

}  // namespace

int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes)
{
    int i, err;
    ubi_assert(!vol->updating && !vol->changing_leb);
    vol->updating = 1;
    // A full LEB is allocated whatever the size of the update, so that write_leb can pad the last
    // piece in place.
    vol->upd_buf = vmalloc(size_t(ubi->leb_size));
    if (!vol->upd_buf) {
        vol->updating = 0;
        return -ENOMEM;
    }
    // The marker must be on flash before the first LEB is unmapped. In the other order a power cut
    // could leave a partly emptied volume that looks intact.
    err = set_update_marker(ubi, vol);
    if (err)
        goto out_abort;
    for (i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            goto out_abort;
    }
    // Unmapping only queues the erasure of the old PEBs. Waiting for it keeps old contents from
    // turning up again after a power cut.
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err)
        goto out_abort;
    // An update to zero bytes is complete once the volume is empty; no data call will follow, so
    // the marker is cleared and the buffer freed here.
    if (bytes == 0) {
        err = clear_update_marker(ubi, vol, 0);
        if (err)
            goto out_abort;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        vol->updating = 0;
        return 0;
    }
    vol->upd_ebs = int((bytes + vol->usable_leb_size - 1) / vol->usable_leb_size);
    vol->upd_bytes = bytes;
    vol->upd_received = 0;
    return 0;

out_abort:
    // No update is in progress: data written next must not be taken for
    // one with the counts of an earlier update. A marker already on flash
    // stays, so the volume reads as damaged until it is updated again.
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
    vol->updating = 0;
    return err;
}

// No update marker is needed: the old LEB stays valid until ubi_more_leb_change_data has all the
// bytes and swaps them in with one atomic change.
int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_leb_change_record* req)
{
    ubi_assert(!vol->updating && !vol->changing_leb);
    if (req->bytes == 0)
        return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);
    // The change is in progress only once it has its buffer.
    vol->upd_buf = vmalloc(size_t(round_up_io(ubi, req->bytes)));
    if (!vol->upd_buf)
        return -ENOMEM;
    vol->upd_bytes = req->bytes;
    vol->upd_received = 0;
    vol->changing_leb = 1;
    vol->ch_lnum = req->lnum;
    return 0;
}

int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void __user* buf, int count)
{
    // to_write remembers how many bytes this call accepts, because count runs down to 0 on the
    // way.
    int lnum, offs, err = 0, len, to_write = count;
    const char __user* from = static_cast<const char __user*>(buf);
    if (ubi->ro_mode)
        return -EROFS;
    // The position follows from upd_received alone. For a 300000-byte update sent in 100000-byte
    // calls with 126976-byte LEBs, the second call starts in LEB 0 at offset 100000, adds 26976
    // bytes to complete it, and leaves 73024 bytes in the buffer for LEB 1.
    lnum = int(vol->upd_received / vol->usable_leb_size);
    offs = int(vol->upd_received % vol->usable_leb_size);
    if (vol->upd_received + count > vol->upd_bytes)
        to_write = count = int(vol->upd_bytes - vol->upd_received);
    if (offs != 0) {
        len = vol->usable_leb_size - offs;
        if (len > count)
            len = count;
        if (copy_from_user(static_cast<char*>(vol->upd_buf) + offs, from, size_t(len)))
            return -EFAULT;
        // A LEB is written when it is full or when the update's last byte has arrived; otherwise
        // its bytes wait in upd_buf for the next call.
        if (offs + len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_leb(ubi, vol, lnum, vol->upd_buf, offs + len, vol->upd_ebs);
            if (err)
                return err;
        }
        vol->upd_received += len;
        count -= len;
        from += len;
        // This also runs when the LEB is still not full, but then count is 0 and the loop below
        // does not start.
        lnum += 1;
    }
    while (count) {
        len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
        if (copy_from_user(vol->upd_buf, from, size_t(len)))
            return -EFAULT;
        if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
            err = write_leb(ubi, vol, lnum, vol->upd_buf, len, vol->upd_ebs);
            if (err)
                break;
        }
        vol->upd_received += len;
        count -= len;
        lnum += 1;
        from += len;
    }
    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (err)
        return err;
    // Until the last byte arrives the return value is 0; the call that completes the update
    // returns the bytes it took.
    if (vol->upd_received == vol->upd_bytes) {
        err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, vol->upd_bytes);
        if (err)
            return err;
        vol->updating = 0;
        err = to_write;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
    }
    return err;
}

int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void __user* buf, int count)
{
    int err;
    if (ubi->ro_mode)
        return -EROFS;
    if (vol->upd_received + count > vol->upd_bytes)
        count = int(vol->upd_bytes - vol->upd_received);
    // Bytes are gathered at their final offset, as the buffer was sized for the whole change.
    // Nothing reaches flash before the last byte is in.
    if (copy_from_user(static_cast<char*>(vol->upd_buf) + vol->upd_received, buf, size_t(count)))
        return -EFAULT;
    vol->upd_received += count;
    if (vol->upd_received == vol->upd_bytes) {
        int len = round_up_io(ubi, int(vol->upd_bytes));
        // The gap up to the I/O unit is filled with 0xFF so that ubi_calc_data_len can trim it
        // together with any trailing 0xFF data.
        memset(static_cast<u8*>(vol->upd_buf) + vol->upd_bytes, 0xFF, size_t(len - vol->upd_bytes));
        len = ubi_calc_data_len(ubi, vol->upd_buf, len);
        err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, vol->upd_buf, len);
        if (err)
            return err;
    }
    ubi_assert(vol->upd_received <= vol->upd_bytes);
    if (vol->upd_received == vol->upd_bytes) {
        vol->changing_leb = 0;
        vfree(vol->upd_buf);
        vol->upd_buf = nullptr;
        return count;
    }
    return 0;
}

}  // namespace orvek
