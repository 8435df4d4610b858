// Eraseblock association: per volume, the table from LEB to PEB, and every
// operation on LEBs. A LEB's PEB changes only under the LEB's write lock;
// a new PEB is fully written before the table points to it and before the
// old one is released, so that after a power cut the scan finds the old or
// the new contents.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

namespace {

// Runs reads, writes, unmaps, atomic changes and PEB moves on LEBs, with one reader-writer lock
// per LEB that exists only while someone holds it or waits for it. An operation that touches flash
// takes that lock, looks the PEB up in the volume's eba_tbl, does the I/O and, where a new PEB is
// involved, sets the table entry last. Writes to a new PEB pass through write_with_retries, while
// a failed write to a mapped PEB goes to recover_peb. Each VID header written gets a fresh number
// from ubi_next_sqnum, so the newest copy of a LEB has the highest. ubi_eba_init must run first,
// as it builds the tables and starts the counter.
constexpr int UBI_IO_RETRIES_WRITE = 3;  // attempts after the first

// The tree is ordered by volume id, then by LEB number. For the key (1,5), a node (2,0) sends the
// search left and a node (1,3) sends it right. The caller must hold ltree_lock.
ubi_ltree_entry* ltree_lookup(ubi_device* ubi, int vol_id, int lnum)
{
    rb_node* p = ubi->ltree.rb_node;
    while (p) {
        ubi_ltree_entry* le = rb_entry(p, ubi_ltree_entry, rb);
        if (vol_id < le->vol_id || (vol_id == le->vol_id && lnum < le->lnum))
            p = p->left;
        else if (vol_id > le->vol_id || lnum > le->lnum)
            p = p->right;
        else
            return le;
    }
    return nullptr;
}

// Returns the LEB's lock entry with its user count raised, creating the entry if needed. The count
// goes up before the caller sleeps on the rwsem, so the entry cannot be freed under a waiter. Each
// success needs one ltree_put.
ubi_ltree_entry* ltree_add_entry(ubi_device* ubi, int vol_id, int lnum)
{
    // Allocated before the spinlock is taken, because the allocation may sleep. GFP_NOFS keeps
    // memory reclaim from re-entering a file system that may be waiting for this very operation.
    auto* le = static_cast<ubi_ltree_entry*>(kmalloc(sizeof(ubi_ltree_entry), GFP_NOFS));
    if (!le)
        return static_cast<ubi_ltree_entry*>(ERR_PTR(-ENOMEM));
    le->users = 0;
    __init_rwsem(&le->mutex, "&le->mutex", nullptr);
    le->vol_id = vol_id;
    le->lnum = lnum;
    spin_guard guard(&ubi->ltree_lock);
    ubi_ltree_entry* le1 = ltree_lookup(ubi, vol_id, lnum);
    if (le1) {
        // Another thread already uses an entry for this LEB. It must be shared, since two entries
        // would be two independent locks for one LEB.
        kfree(le);
        le = le1;
    } else {
        rb_node** p = &ubi->ltree.rb_node;
        rb_node* parent = nullptr;
        while (*p) {
            parent = *p;
            ubi_ltree_entry* le2 = rb_entry(parent, ubi_ltree_entry, rb);
            if (vol_id < le2->vol_id || (vol_id == le2->vol_id && lnum < le2->lnum)) {
                p = &(*p)->left;
            } else {
                // The right branch would also take an equal key, but the lookup found none and
                // ltree_lock has been held since.
                ubi_assert(vol_id != le2->vol_id || lnum != le2->lnum);
                p = &(*p)->right;
            }
        }
        rb_link_node(&le->rb, parent, p);
        rb_insert_color(&le->rb, &ubi->ltree);
    }
    le->users += 1;
    return le;
}

// Drops one user and frees the entry with the last one. Count and erase change in one locked step,
// so no thread can find an entry that is about to be freed.
void ltree_put(ubi_device* ubi, ubi_ltree_entry* le)
{
    bool last;
    {
        spin_guard guard(&ubi->ltree_lock);
        le->users -= 1;
        ubi_assert(le->users >= 0);
        last = le->users == 0;
        if (last)
            rb_erase(&le->rb, &ubi->ltree);
    }
    if (last)
        kfree(le);
}

int leb_read_lock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return int(PTR_ERR(le));
    down_read(&le->mutex);
    return 0;
}

void leb_read_unlock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le;
    {
        spin_guard guard(&ubi->ltree_lock);
        // Finds the entry for sure when the caller holds the lock, because the caller's own count
        // keeps it in the tree.
        le = ltree_lookup(ubi, vol_id, lnum);
    }
    up_read(&le->mutex);
    // The count is dropped last. Done before up_read, it could free the entry while its rwsem is
    // still in use.
    ltree_put(ubi, le);
}

int leb_write_lock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return int(PTR_ERR(le));
    down_write(&le->mutex);
    return 0;
}

int leb_write_trylock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le = ltree_add_entry(ubi, vol_id, lnum);
    if (IS_ERR(le))
        return int(PTR_ERR(le));
    if (down_write_trylock(&le->mutex))
        return 0;
    // Gives back the count from ltree_add_entry, since a caller that failed to get the lock will
    // not unlock.
    ltree_put(ubi, le);
    return -EAGAIN;
}

void leb_write_unlock(ubi_device* ubi, int vol_id, int lnum)
{
    ubi_ltree_entry* le;
    {
        spin_guard guard(&ubi->ltree_lock);
        le = ltree_lookup(ubi, vol_id, lnum);
    }
    up_write(&le->mutex);
    ltree_put(ubi, le);
}

// Writes the VID header and the data to a new PEB and points the LEB at it.
int try_write_vid_and_data(ubi_volume* vol, int lnum, ubi_vid_buf* vidb, const void* buf, int offset, int len)
{
    ubi_device* ubi = vol->ubi;
    int pnum, opnum, err, err2, vol_id = vol->vol_id;
    // Comes back with fm_eba_sem held for reading, on failure too, so every way out must release
    // it. Holding it until the entry is set hides from a holder of the write side a PEB that is
    // taken but not yet mapped.
    pnum = ubi_wl_get_peb(ubi);
    if (pnum < 0) {
        err = pnum;
        up_read(&ubi->fm_eba_sem);
        return err;
    }
    // Kept before the entry is overwritten, so that the old PEB can be released afterwards. It is
    // negative if the LEB was unmapped.
    opnum = vol->eba_tbl->entries[lnum].pnum;
    err = ubi_io_write_vid_hdr(ubi, pnum, vidb);
    if (err) {
        ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        goto out_put;
    }
    if (len) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id, lnum,
                     pnum);
            goto out_put;
        }
    }
    vol->eba_tbl->entries[lnum].pnum = pnum;
out_put:
    up_read(&ubi->fm_eba_sem);
    // After a failure the new PEB goes back, with 1 to mark that it failed; after success the old
    // one goes back, with 0. Errors from this step are only logged, as the outcome of the write is
    // already settled.
    if (err && pnum >= 0) {
        err2 = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
        if (err2)
            ubi_warn(ubi, "failed to return physical eraseblock %d, error %d", pnum, err2);
    } else if (!err && opnum >= 0) {
        err2 = ubi_wl_put_peb(ubi, vol_id, lnum, opnum, 0);
        if (err2)
            ubi_warn(ubi, "failed to return physical eraseblock %d, error %d", opnum, err2);
    }
    return err;
}

// One attempt to move a LEB whose PEB failed a write to a new PEB, with the
// data already there and the new data behind it.
int try_recover_peb(ubi_volume* vol, int pnum, int lnum, const void* buf, int offset, int len,
                    ubi_vid_buf* vidb, bool* retry)
{
    ubi_device* ubi = vol->ubi;
    ubi_vid_hdr* vid_hdr;
    int new_pnum, err, vol_id = vol->vol_id, data_size;
    u32 crc;
    *retry = false;
    new_pnum = ubi_wl_get_peb(ubi);
    if (new_pnum < 0) {
        err = new_pnum;
        goto out_put;
    }
    ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);
    // The old header is reused for the new PEB, so volume id, LEB number and padding carry over.
    // Corrected bit flips are accepted; other positive codes become -EIO, so that the caller sees
    // an errno value.
    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
    if (err && err != UBI_IO_FLIPS) {
        if (err > 0)
            err = -EIO;
        goto out_put;
    }
    vid_hdr = ubi_get_vid_hdr(vidb);
    ubi_assert(vid_hdr->vol_type == UBI_VID_DYNAMIC);
    {
        // peb_buf is shared by the whole device, also with ubi_eba_copy_leb, so the mutex is held
        // until the buffer has been written out.
        mutex_guard guard(&ubi->buf_mutex);
        u8* pb = static_cast<u8*>(ubi->peb_buf);
        memset(pb + offset, 0xFF, size_t(len));
        if (offset > 0) {
            // Brings over the data in front of the new piece. With offset 4096 and len 2048, 4096
            // bytes are read back and data_size becomes 6144.
            err = ubi_io_read_data(ubi, pb, pnum, 0, offset);
            if (err && err != UBI_IO_FLIPS)
                goto out_unlock;
        }
        *retry = true;
        // From here a failure lies with the new PEB and not with the source, so another attempt on
        // a different PEB can help. That is why retry is set by now.
        memcpy(pb + offset, buf, size_t(len));
        data_size = offset + len;
        crc = ubi_crc32(pb, size_t(data_size));
        vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        vid_hdr->copy_flag = 1;
        vid_hdr->data_size = cpu_to_be32(u32(data_size));
        vid_hdr->data_crc = cpu_to_be32(crc);
        err = ubi_io_write_vid_hdr(ubi, new_pnum, vidb);
        if (err)
            goto out_unlock;
        err = ubi_io_write_data(ubi, pb, new_pnum, 0, data_size);
    out_unlock:;
    }
    if (!err)
        vol->eba_tbl->entries[lnum].pnum = new_pnum;
out_put:
    up_read(&ubi->fm_eba_sem);
    if (!err) {
        ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
        ubi_msg(ubi, "data was successfully recovered");
    } else if (new_pnum >= 0) {
        ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
        ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
    }
    return err;
}

// Makes up to four attempts, each on a PEB newly taken by try_recover_peb. It stops early on
// success or when the source could not be read, as a new target would not cure that. The caller
// holds the LEB's write lock.
int recover_peb(ubi_device* ubi, int pnum, int vol_id, int lnum, const void* buf, int offset, int len)
{
    ubi_volume* vol = ubi->volumes[vol_id];
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    int err = 0;
    for (int tries = 0; tries <= UBI_IO_RETRIES_WRITE; tries++) {
        bool retry;
        err = try_recover_peb(vol, pnum, lnum, buf, offset, len, vidb, &retry);
        if (!err || !retry || tries == UBI_IO_RETRIES_WRITE)
            break;
        ubi_msg(ubi, "try again");
    }
    ubi_free_vid_buf(vidb);
    return err;
}

// The write loop shared by writes, static writes and atomic changes.
int write_with_retries(ubi_device* ubi, ubi_volume* vol, int lnum, ubi_vid_buf* vidb, const void* buf,
                       int offset, int len)
{
    int err = 0;
    for (int tries = 0; tries <= UBI_IO_RETRIES_WRITE; tries++) {
        err = try_write_vid_and_data(vol, lnum, vidb, buf, offset, len);
        // Only -EIO on a device that allows bad PEBs earns another attempt; other errors return at
        // once. The counter runs 0, 1, 2, 3, and the fourth failure is final.
        if (err != -EIO || !ubi->bad_allowed || tries == UBI_IO_RETRIES_WRITE)
            break;
        // The failed PEB may already carry a header with the former number, so the next copy needs
        // a higher one to count as newer.
        ubi_get_vid_hdr(vidb)->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        ubi_msg(ubi, "try another PEB");
    }
    return err;
}

}  // namespace

// The lock keeps two threads from getting the same number. It is the spinlock of the lock tree, so
// this must not be called with ltree_lock held.
u64 ubi_next_sqnum(ubi_device* ubi)
{
    spin_guard guard(&ubi->ltree_lock);
    return ubi->global_sqnum++;
}

// Builds a table with every LEB unmapped. Failure comes back as ERR_PTR and not as null, so
// callers must test with IS_ERR.
ubi_eba_table* ubi_eba_create_table(ubi_volume* vol, int nentries)
{
    if (nentries < 0 || size_t(nentries) > SIZE_MAX / sizeof(int))
        return static_cast<ubi_eba_table*>(ERR_PTR(-ENOMEM));
    auto* tbl = static_cast<ubi_eba_table*>(kzalloc(sizeof(ubi_eba_table), GFP_KERNEL));
    if (!tbl)
        return static_cast<ubi_eba_table*>(ERR_PTR(-ENOMEM));
    tbl->entries = static_cast<decltype(tbl->entries)>(kmalloc_array(size_t(nentries ?: 1), sizeof(int), GFP_KERNEL));
    if (!tbl->entries) {
        kfree(tbl);
        return static_cast<ubi_eba_table*>(ERR_PTR(-ENOMEM));
    }
    for (int i = 0; i < nentries; i++)
        tbl->entries[i].pnum = UBI_UNKNOWN;
    return tbl;
}

void ubi_eba_destroy_table(ubi_eba_table* tbl)
{
    if (!tbl)
        return;
    kfree(tbl->entries);
    kfree(tbl);
}

void ubi_eba_copy_table(ubi_volume* vol, ubi_eba_table* dst, int nentries)
{
    ubi_assert(dst && vol && vol->eba_tbl);
    for (int i = 0; i < nentries; i++)
        dst->entries[i].pnum = vol->eba_tbl->entries[i].pnum;
}

// Takes ownership of tbl and frees the former table at once, so nothing may still be using that
// one. A null tbl just removes the table, as the error path of ubi_eba_init does.
void ubi_eba_replace_table(ubi_volume* vol, ubi_eba_table* tbl)
{
    ubi_eba_destroy_table(vol->eba_tbl);
    vol->eba_tbl = tbl;
}

int ubi_eba_is_mapped(ubi_volume* vol, int lnum) { return vol->eba_tbl->entries[lnum].pnum >= 0; }

int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum)
{
    int err, pnum, vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;
    pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        {
            // Taken for reading around the change, so that whoever holds fm_eba_sem for writing
            // sees a table that stands still.
            rwsem_read_guard guard(&ubi->fm_eba_sem);
            vol->eba_tbl->entries[lnum].pnum = UBI_UNKNOWN;
        }
        // The entry is cleared first, so the table does not point to a PEB already given back. An
        // error here is returned although the LEB is by then unmapped.
        err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
    }
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check)
{
    int err, pnum, scrub = 0, vol_id = vol->vol_id;
    u32 crc = 0;
    ubi_vid_buf* vidb;
    err = leb_read_lock(ubi, vol_id, lnum);
    if (err)
        return err;
    pnum = vol->eba_tbl->entries[lnum].pnum;
    // An unmapped LEB reads as erased flash, all 0xFF, without any access to the device.
    if (pnum < 0) {
        leb_read_unlock(ubi, vol_id, lnum);
        ubi_assert(vol->vol_type != UBI_STATIC_VOLUME);
        memset(buf, 0xFF, size_t(len));
        return 0;
    }
    // Headers written by ubi_eba_write_leb carry no data_crc, so a dynamic LEB has nothing
    // dependable to check against.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME)
        check = 0;
retry:
    if (check) {
        vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
        if (!vidb) {
            err = -ENOMEM;
            goto out_unlock;
        }
        ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
        err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
        if (err && err != UBI_IO_FLIPS) {
            if (err > 0) {
                if (err == UBI_IO_CORRUPT_HDR || err == UBI_IO_CORRUPT_HDR_ECC) {
                    ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
                    err = -EBADMSG;
                } else {
                    // A mapped PEB without a VID header cannot exist.
                    err = -EINVAL;
                    ubi_ro_mode(ubi);
                }
            }
            ubi_free_vid_buf(vidb);
            goto out_unlock;
        } else if (err == UBI_IO_FLIPS) {
            scrub = 1;
        }
        ubi_assert(lnum < int(be32_to_cpu(vid_hdr->used_ebs)));
        // data_crc covers all the data of the LEB, so a checked read must ask for exactly
        // data_size bytes.
        ubi_assert(len == int(be32_to_cpu(vid_hdr->data_size)));
        crc = be32_to_cpu(vid_hdr->data_crc);
        ubi_free_vid_buf(vidb);
    }
    err = ubi_io_read_data(ubi, buf, pnum, offset, len);
    if (err) {
        if (err == UBI_IO_FLIPS) {
            scrub = 1;
        } else if (err == -EBADMSG) {
            if (vol->vol_type == UBI_DYNAMIC_VOLUME)
                goto out_unlock;
            // ECC gave up on a static LEB, but the bytes may still be right. If no check was asked
            // for, the read is repeated with the checksum as the judge; check is then 1, so there
            // is no third pass.
            scrub = 1;
            if (!check) {
                ubi_msg(ubi, "force data checking");
                check = 1;
                goto retry;
            }
        } else {
            goto out_unlock;
        }
    }
    if (check) {
        u32 crc1 = ubi_crc32(buf, size_t(len));
        if (crc1 != crc) {
            ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
            err = -EBADMSG;
            goto out_unlock;
        }
    }
    // The data is good here, even if err still holds a bit-flip code or an ECC error that the
    // checksum overruled. The old code is therefore replaced.
    if (scrub)
        err = ubi_wl_scrub_peb(ubi, pnum);
    else
        err = 0;
out_unlock:
    leb_read_unlock(ubi, vol_id, lnum);
    return err;
}

// Splits the read at the ends of the scatter list entries and keeps the position in sgl, so that a
// later call goes on from there. With two entries of 4096 bytes and len 6000, the pieces are 4096
// and 1904, and cur_offset ends at 1904.
int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, ubi_sg_list* sgl, int lnum, int offset, int len,
                        int check)
{
    while (len > 0) {
        if (sgl->cur_entry >= UBI_SG_MAX)
            return -EINVAL;
        scatterlist* sg = &sgl->sg[sgl->cur_entry];
        int room = int(sg->length) - sgl->cur_offset;
        int piece = len < room ? len : room;
        char* to = static_cast<char*>(sg_virt(sg)) + sgl->cur_offset;
        int err = ubi_eba_read_leb(ubi, vol, lnum, to, offset, piece, check);
        if (err)
            return err;
        offset += piece;
        len -= piece;
        if (piece == room) {
            sgl->cur_entry += 1;
            sgl->cur_offset = 0;
        } else {
            sgl->cur_offset += piece;
        }
    }
    return 0;
}

// Writes a mapped LEB in place and gives an unmapped one a new PEB first. With len 0 an unmapped
// LEB gets only its VID header, which is how ubi_leb_map works.
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len)
{
    int err, pnum, vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    err = leb_write_lock(ubi, vol_id, lnum);
    if (err)
        return err;
    pnum = vol->eba_tbl->entries[lnum].pnum;
    if (pnum >= 0) {
        err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn(ubi, "failed to write data to PEB %d", pnum);
            // The PEB may have gone bad. If the data can be moved to another one, err becomes 0
            // and the device stays writable; otherwise it turns read-only below.
            if (err == -EIO && ubi->bad_allowed)
                err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
        }
    } else {
        ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
        if (!vidb) {
            leb_write_unlock(ubi, vol_id, lnum);
            return -ENOMEM;
        }
        ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
        vid_hdr->vol_type = UBI_VID_DYNAMIC;
        vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        vid_hdr->vol_id = cpu_to_be32(u32(vol_id));
        vid_hdr->lnum = cpu_to_be32(u32(lnum));
        vid_hdr->compat = vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
        vid_hdr->data_pad = cpu_to_be32(u32(vol->data_pad));
        err = write_with_retries(ubi, vol, lnum, vidb, buf, offset, len);
        ubi_free_vid_buf(vidb);
    }
    if (err)
        ubi_ro_mode(ubi);
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs)
{
    int err, data_size = len, vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    // Flash is written in units of min_io_size, a power of two, so the last LEB is rounded up:
    // 5000 bytes with a unit of 2048 become 6144. buf must be readable up to that length, while
    // data_size and the checksum stay at 5000.
    if (lnum == used_ebs - 1)
        len = (data_size + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
    else
        ubi_assert(!(len & (ubi->min_io_size - 1)));
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    err = leb_write_lock(ubi, vol_id, lnum);
    if (err) {
        ubi_free_vid_buf(vidb);
        return err;
    }
    vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
    vid_hdr->vol_id = cpu_to_be32(u32(vol_id));
    vid_hdr->lnum = cpu_to_be32(u32(lnum));
    vid_hdr->compat = vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
    vid_hdr->data_pad = cpu_to_be32(u32(vol->data_pad));
    vid_hdr->vol_type = UBI_VID_STATIC;
    vid_hdr->data_size = cpu_to_be32(u32(data_size));
    vid_hdr->used_ebs = cpu_to_be32(u32(used_ebs));
    vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, size_t(data_size)));
    // The LEB must have been unmapped beforehand; a static LEB is not overwritten through this
    // path.
    ubi_assert(vol->eba_tbl->entries[lnum].pnum < 0);
    err = write_with_retries(ubi, vol, lnum, vidb, buf, 0, len);
    if (err)
        ubi_ro_mode(ubi);
    leb_write_unlock(ubi, vol_id, lnum);
    ubi_free_vid_buf(vidb);
    return err;
}

// Writes the new contents to another PEB and then switches the entry, so the old contents stay on
// flash until the new ones are complete. With copy_flag and data_crc a scan can recognise a copy
// that was cut short.
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len)
{
    int err, vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    if (len == 0) {
        // Unmapping and then writing a header alone leaves the LEB mapped and empty. Both calls
        // take the LEB lock themselves, so it must not be held here.
        err = ubi_eba_unmap_leb(ubi, vol, lnum);
        if (err)
            return err;
        return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
    }
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    {
        // Lets one atomic change run at a time on the device, so together they need just one spare
        // PEB. It is taken before the LEB lock, and that order must be kept.
        mutex_guard alc(&ubi->alc_mutex);
        err = leb_write_lock(ubi, vol_id, lnum);
        if (!err) {
            vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
            vid_hdr->vol_id = cpu_to_be32(u32(vol_id));
            vid_hdr->lnum = cpu_to_be32(u32(lnum));
            vid_hdr->compat = vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
            vid_hdr->data_pad = cpu_to_be32(u32(vol->data_pad));
            vid_hdr->vol_type = UBI_VID_DYNAMIC;
            vid_hdr->data_size = cpu_to_be32(u32(len));
            vid_hdr->copy_flag = 1;
            vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, size_t(len)));
            err = write_with_retries(ubi, vol, lnum, vidb, buf, 0, len);
            if (err)
                ubi_ro_mode(ubi);
            leb_write_unlock(ubi, vol_id, lnum);
        }
    }
    ubi_free_vid_buf(vidb);
    return err;
}

// Copies a LEB to another PEB and switches the table to it. Returns 0, a UBI_MOVE_ code that says
// why the move ended or which side failed, or another error. vid_buf comes in with the header of
// the source and is changed here.
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_buf* vid_buf)
{
    int err, vol_id, lnum, data_size, aldata_size, idx;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vid_buf);
    ubi_volume* vol;
    u32 crc;
    ubi_assert(rwsem_is_locked(&ubi->fm_eba_sem));
    vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    lnum = int(be32_to_cpu(vid_hdr->lnum));
    if (vid_hdr->vol_type == UBI_VID_STATIC) {
        data_size = int(be32_to_cpu(vid_hdr->data_size));
        aldata_size = (data_size + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
    } else {
        data_size = aldata_size = ubi->leb_size - int(be32_to_cpu(vid_hdr->data_pad));
    }
    // The layout volume sits in the slot after the last user volume, not at the index of its own
    // id.
    idx = vol_id == UBI_LAYOUT_VOLUME_ID ? ubi->vtbl_slots : vol_id;
    {
        spin_guard guard(&ubi->volumes_lock);
        vol = idx >= 0 && idx <= UBI_MAX_VOLUMES ? ubi->volumes[idx] : nullptr;
    }
    if (!vol)
        return UBI_MOVE_CANCELLED;
    // Never wait here: the holder may itself wait for this move to end.
    err = leb_write_trylock(ubi, vol_id, lnum);
    if (err)
        return UBI_MOVE_RETRY;
    // Before the lock was taken, the LEB may have been unmapped or rewritten to another PEB.
    // Copying the stale contents with a new sequence number would bring old data back.
    if (vol->eba_tbl->entries[lnum].pnum != from) {
        err = UBI_MOVE_CANCELLED;
        goto out_unlock_leb;
    }
    {
        mutex_guard guard(&ubi->buf_mutex);
        err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
        if (err && err != UBI_IO_FLIPS) {
            ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
            err = UBI_MOVE_SRC_READ_ERR;
            goto out_unlock_buf;
        }
        // For a dynamic LEB the full usable length gives way to the length found in the buffer. If
        // that is 0, checksum and data write are skipped and only the header goes out.
        if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
            aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);
        cond_resched();
        if (data_size > 0) {
            crc = ubi_crc32(ubi->peb_buf, size_t(data_size));
            vid_hdr->copy_flag = 1;
            vid_hdr->data_size = cpu_to_be32(u32(data_size));
            vid_hdr->data_crc = cpu_to_be32(crc);
        }
        vid_hdr->sqnum = cpu_to_be64(ubi_next_sqnum(ubi));
        err = ubi_io_write_vid_hdr(ubi, to, vid_buf);
        if (err) {
            if (err == -EIO)
                err = UBI_MOVE_DST_WRITE_ERR;
            goto out_unlock_buf;
        }
        cond_resched();
        // Reading the header back finds a bad target while the table still points to the source.
        // Even corrected flips reject it, as a PEB just written should not show them.
        err = ubi_io_read_vid_hdr(ubi, to, vid_buf, 1);
        if (err) {
            if (err != UBI_IO_FLIPS) {
                ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
                if (err == -EIO || err == -ENOMEM || err == -ETIMEDOUT)
                    goto out_unlock_buf;
                err = err == UBI_IO_CORRUPT_HDR_ECC ? UBI_MOVE_DST_WRITE_ERR : UBI_MOVE_DST_READ_ERR;
            } else {
                ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
                err = UBI_MOVE_DST_FLIPS;
            }
            goto out_unlock_buf;
        }
        if (data_size > 0) {
            err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
            if (err) {
                if (err == -EIO)
                    err = UBI_MOVE_DST_WRITE_ERR;
                goto out_unlock_buf;
            }
            cond_resched();
        }
        ubi_assert(vol->eba_tbl->entries[lnum].pnum == from);
        // The write lock has been held since the comparison with from, so the entry cannot have
        // changed. The source PEB is not released here; that is left to the caller.
        vol->eba_tbl->entries[lnum].pnum = to;
    out_unlock_buf:;
    }
out_unlock_leb:
    leb_write_unlock(ubi, vol_id, lnum);
    return err;
}

int ubi_eba_init(ubi_device* ubi, ubi_attach_state* ai)
{
    int i, err, num_volumes;
    mutex_init(&ubi->alc_mutex);
    ubi->ltree = RB_ROOT;
    // Anything written from now on must count as newer than what is on flash. With max_sqnum 500,
    // the first header gets 501.
    ubi->global_sqnum = ai->max_sqnum + 1;
    num_volumes = ubi->vtbl_slots + 1;
    for (i = 0; i < num_volumes; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        cond_resched();
        ubi_eba_table* tbl = ubi_eba_create_table(vol, vol->reserved_pebs);
        if (IS_ERR(tbl)) {
            err = int(PTR_ERR(tbl));
            goto out_free;
        }
        ubi_eba_replace_table(vol, tbl);
        ubi_attach_vol* av = ubi_find_av(ai, i == ubi->vtbl_slots ? UBI_LAYOUT_VOLUME_ID : i);
        if (!av)
            continue;
        for (rb_node* n = rb_first(&av->root); n;) {
            ubi_attach_eb* aeb = rb_entry(n, ubi_attach_eb, rb);
            // The next node is fetched first, because the current one may be taken out of the tree
            // below.
            n = rb_next(n);
            if (aeb->lnum >= vol->reserved_pebs) {
                // Left by an interrupted resize.
                rb_erase(&aeb->rb, &av->root);
                // Its number lies beyond the table, where 10 entries hold LEBs 0 to 9, so the PEB
                // is queued for erasure instead of being mapped.
                list_add_tail(&aeb->list, &ai->erase);
            } else {
                vol->eba_tbl->entries[aeb->lnum].pnum = aeb->pnum;
            }
        }
    }
    if (ubi->avail_pebs < EBA_RESERVED_PEBS) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, EBA_RESERVED_PEBS);
        if (ubi->corr_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    ubi->avail_pebs -= EBA_RESERVED_PEBS;
    ubi->rsvd_pebs += EBA_RESERVED_PEBS;
    if (ubi->bad_allowed) {
        ubi_calculate_reserved(ubi);
        // If the wanted level cannot be met, all that is left is reserved: with 25 available and a
        // level of 40, 25 are taken and avail_pebs ends at 0.
        if (ubi->avail_pebs < ubi->beb_rsvd_level) {
            ubi->beb_rsvd_pebs = ubi->avail_pebs;
            // An image in use that still holds a tenth of its reserve is
            // not worth a warning.
            bool in_use = ai->max_sqnum > 262144 && ubi->beb_rsvd_pebs > max(1, ubi->beb_rsvd_level / 10);
            // With a level of 40 and max_sqnum 300000, a reserve of 25 exceeds 40 / 10 and stays
            // silent, while one of 3 is reported. For levels below 10, max keeps the limit at 1.
            if (!in_use) {
                ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
                         ubi->beb_rsvd_pebs, ubi->beb_rsvd_level);
                if (ubi->corr_peb_count)
                    ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
            }
        } else {
            ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
        }
        ubi->avail_pebs -= ubi->beb_rsvd_pebs;
        ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
    }
    return 0;
out_free:
    for (i = 0; i < num_volumes; i++) {
        if (!ubi->volumes[i])
            continue;
        ubi_eba_replace_table(ubi->volumes[i], nullptr);
    }
    return err;
}

}  // namespace orvek
