// Concatenated devices: several MTD devices joined end to end into one.
// Every operation finds the sub-device of an offset by subtracting the sizes
// of the ones before it. The sub-devices belong to the caller; the
// concatenation owns its record and its erase-region array. No lock of its
// own: the sub-devices' drivers serialise.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Presents several MTD devices as one whole: `mtd_concat_create` builds the record, and the
// callbacks it installs in the embedded `mtd` later get back to that record through `CONCAT`. Most
// callbacks walk `subdev` in order, turn the offset into one relative to the part that holds it,
// and do the request there. The read, write, erase and lock paths carry what is left over into the
// next part at offset 0. A request that runs past the last part ends in -EINVAL. Creation must
// finish before any callback runs, because `num_subdev`, the summed size and the erase regions are
// filled in there and the callbacks only read them.
struct concat_device {
    mtd_device mtd;
    int num_subdev;
    mtd_device** subdev;
};

// Valid only for the `mtd` embedded in a concat_device; for any other mtd_device the computed
// address points at unrelated memory.
concat_device* CONCAT(mtd_device* mtd) { return container_of(mtd, concat_device, mtd); }

using rw_fn = int (*)(mtd_device*, loff_t, size_t, size_t*, u8*);

// A sub-device's read error: an ECC result is counted and kept in *ret
// (an uncorrectable one over a corrected one) and the read goes on; any
// other error ends it (false).
bool concat_note_read_error(mtd_device* mtd, int err, int* ret)
{
    // The callers pass the whole as `mtd`, so its own counters move, by one for each failing
    // sub-device call and not by the number of bad bits.
    if (err == -EBADMSG) {
        mtd->ecc_stats.failed++;
        *ret = err;
        return true;
    }
    if (err == -EUCLEAN) {
        mtd->ecc_stats.corrected++;
        if (!*ret)
            *ret = err;
        return true;
    }
    return false;
}

// Splits a read at the part boundaries. With two parts of 0x1000 bytes, from=0xe00 and len=0x400
// read 0x200 bytes at 0xe00 of the first and then 0x200 bytes at 0 of the second. `*retlen` is
// only added to, so it has to come in as zero to give a true count.
int concat_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    concat_device* concat = CONCAT(mtd);
    int ret = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(from) >= subdev->size) {
            from -= loff_t(subdev->size);
            continue;
        }
        // The narrowing to size_t loses nothing: that branch is taken only when the room left in
        // the part is smaller than `len`, which is itself a size_t.
        size_t size = u64(from) + len > subdev->size ? size_t(subdev->size - u64(from)) : len;
        size_t retsize;
        // The count is added before the error is looked at, because a read with an ECC result
        // still delivers data and goes on to the next part.
        int err = mtd_read(subdev, from, size, &retsize, buf);
        *retlen += retsize;
        if (unlikely(err) && !concat_note_read_error(mtd, err, &ret))
            return err;
        len -= size;
        if (len == 0)
            return ret;
        buf += size;
        // Later parts are read from their start. This also ends the skipping above, since 0 is
        // below the size of any part that isn't empty.
        from = 0;
    }
    return -EINVAL;
}

// The walk shared by the normal and the panic write; `write` is the call made on each part. It
// allocates nothing itself, which matters for a write made during a panic. Unlike a read, it stops
// at the first error of any kind, and the bytes of the failing part are not added to `*retlen`.
template <typename WriteFn>
int concat_write_with(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf, WriteFn write)
{
    concat_device* concat = CONCAT(mtd);
    int err = -EINVAL;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(to) >= subdev->size) {
            to -= loff_t(subdev->size);
            continue;
        }
        size_t size = u64(to) + len > subdev->size ? size_t(subdev->size - u64(to)) : len;
        size_t retsize;
        err = write(subdev, to, size, &retsize, buf);
        if (err)
            break;
        *retlen += retsize;
        len -= size;
        if (len == 0)
            break;
        // Holds unless another part takes the rest: if the loop runs out of parts with `len` still
        // above zero, the caller gets -EINVAL, with `*retlen` telling how much was written before
        // that.
        err = -EINVAL;
        buf += size;
        to = 0;
    }
    return err;
}

int concat_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return concat_write_with(mtd, to, len, retlen, buf, mtd_write);
}

// Same split as concat_write. The wrapper only adds a message when a part has no panic write; the
// error itself is passed on unchanged and ends the walk.
int concat_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return concat_write_with(mtd, to, len, retlen, buf,
                             [](mtd_device* sub, loff_t t, size_t l, size_t* r, const u8* b) {
                                 int err = mtd_panic_write(sub, t, l, r, b);
                                 if (err == -EOPNOTSUPP)
                                     pr_err("mtdconcat: Cannot write from panic without panic_write\n");
                                 return err;
                             });
}

// Gathers `vecs` into one run of bytes and cuts it at part boundaries, which may fall inside a
// vector. With vectors of 100 and 200 bytes and 250 bytes of room in the first part, that part
// gets 100 + 150 and the next one gets the last 50 bytes of the second vector.
int concat_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen)
{
    concat_device* concat = CONCAT(mtd);
    size_t total_len = 0;
    for (unsigned long i = 0; i < count; i++)
        total_len += vecs[i].iov_len;
    // Only the start and the total must be multiples of the write size; single vectors may have
    // any length. With a write size of 1 every offset fits, so the divisions are skipped.
    if (mtd->writesize > 1) {
        u32 rem;
        div_u64_rem(u64(to), mtd->writesize, &rem);
        if (rem)
            return -EINVAL;
        div_u64_rem(total_len, mtd->writesize, &rem);
        if (rem)
            return -EINVAL;
    }
    // The split rewrites lengths and base pointers, and the caller's array is const, so the work
    // is done on a copy. The data buffers themselves are not copied.
    auto* vecs_copy = static_cast<kvec*>(kmemdup(vecs, sizeof(kvec) * count, GFP_KERNEL));
    if (!vecs_copy)
        return -ENOMEM;
    unsigned long entry_low = 0, entry_high;
    int err = 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(to) >= subdev->size) {
            to -= loff_t(subdev->size);
            continue;
        }
        size_t size = min(u64(total_len), subdev->size - u64(to));
        // `size` is used up by the search below, so `wsize` keeps the full byte count of this part
        // for the update of `total_len`.
        size_t wsize = size;
        // Finds the vector in which this part's share ends. Afterwards `size` is the number of
        // bytes wanted from that vector: in the 100 + 200 example, 250 becomes 150 at index 1. For
        // a request with data the search stops before `count`, since the share is never more than
        // the vectors still hold.
        for (entry_high = entry_low; entry_high < count; entry_high++) {
            if (size <= vecs_copy[entry_high].iov_len)
                break;
            size -= vecs_copy[entry_high].iov_len;
        }
        size_t old_iov_len = vecs_copy[entry_high].iov_len;
        // Shortened for this one call so that the part sees exactly its share. The old length is
        // needed just after it to work out what remains.
        vecs_copy[entry_high].iov_len = size;
        size_t retsize;
        err = mtd_writev(subdev, &vecs_copy[entry_low], entry_high - entry_low + 1, to, &retsize);
        // Turns the last vector into its unwritten rest, and the next part starts with that same
        // entry. If the share ended exactly at the vector's end, the rest has length 0 and adds no
        // bytes to the next call.
        vecs_copy[entry_high].iov_len = old_iov_len - size;
        vecs_copy[entry_high].iov_base = static_cast<u8*>(vecs_copy[entry_high].iov_base) + size;
        entry_low = entry_high;
        if (err)
            break;
        *retlen += retsize;
        total_len -= wsize;
        if (total_len == 0)
            break;
        err = -EINVAL;
        to = 0;
    }
    kfree(vecs_copy);
    return err;
}

// Common path of the OOB read and write. `devops` is a working copy whose lengths and buffers move
// from part to part; in the caller's `ops` only the two result counts change, and they grow over
// all parts.
int concat_oob_op(mtd_device* mtd, loff_t from, mtd_oob_ops* ops, bool write)
{
    concat_device* concat = CONCAT(mtd);
    mtd_oob_ops devops = *ops;
    int ret = 0;
    ops->retlen = ops->oobretlen = 0;
    if (write && !(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(from) >= subdev->size) {
            from -= loff_t(subdev->size);
            continue;
        }
        if (u64(from) + devops.len > subdev->size)
            devops.len = size_t(subdev->size - u64(from));
        // The OOB bytes this part holds from `from` on: the rest goes to
        // the next part, which its own range check would otherwise refuse.
        if (devops.ooblen) {
            u32 avail = devops.mode == MTD_OPS_AUTO_OOB ? subdev->oobavail : subdev->oobsize;
            // Pages left in this part times the OOB bytes usable per page in this mode. For a 128
            // KiB part with 2 KiB pages and 64 OOB bytes, from=124 KiB leaves 2 pages, so 128
            // bytes; an `ooboffs` of 16 cuts that to 112. A request for 200 bytes then takes 112
            // here and leaves 88 for the next part.
            u64 room = (mtd_div_by_ws(subdev->size, subdev) - mtd_div_by_ws(u64(from), subdev)) * avail;
            // Limited by `room` itself because the value is unsigned: a larger `ooboffs` would
            // otherwise wrap it to a huge number.
            room -= min(room, u64(devops.ooboffs));
            devops.ooblen = size_t(min(u64(devops.ooblen), room));
        }
        int err = write ? mtd_write_oob(subdev, from, &devops) : mtd_read_oob(subdev, from, &devops);
        ops->retlen += devops.retlen;
        ops->oobretlen += devops.oobretlen;
        // On a write any error ends the operation. On a read, ECC results are noted in `ret` and
        // the walk goes on, as in concat_read.
        if (unlikely(err) && (write || !concat_note_read_error(mtd, err, &ret)))
            return err;
        if (devops.datbuf) {
            // Worked out again from the caller's totals, because the length in `devops` was cut to
            // fit the part just done.
            devops.len = ops->len - ops->retlen;
            if (!devops.len)
                return ret;
            devops.datbuf += devops.retlen;
        }
        if (devops.oobbuf) {
            devops.ooblen = ops->ooblen - ops->oobretlen;
            if (!devops.ooblen)
                return ret;
            devops.oobbuf += devops.oobretlen;
        }
        // The offset into the OOB area applies to the first page of the request only, so the
        // following parts start at 0.
        devops.ooboffs = 0;
        from = 0;
    }
    return -EINVAL;
}

int concat_read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops) { return concat_oob_op(mtd, from, ops, false); }

int concat_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops) { return concat_oob_op(mtd, to, ops, true); }

// The erase region holding `at`: the last one whose offset is <= it.
const mtd_erase_region_info* concat_region_at(const mtd_device* mtd, u64 at)
{
    // The early stop relies on the regions being sorted by rising offset, which is how
    // concat_regions builds them. Null means that every region starts after `at`.
    const mtd_erase_region_info* found = nullptr;
    for (int i = 0; i < mtd->numeraseregions && mtd->eraseregions[i].offset <= at; i++)
        found = &mtd->eraseregions[i];
    return found;
}

// Checks that both ends of the range fall on block boundaries, each against the block size of the
// region it lies in. With 0x2000-byte blocks below 0x10000 and 0x10000-byte blocks from there on,
// addr=0xe000 with len=0x2000 passes: 0xe000 divides by 0x2000, and the end, 0x10000, already
// belongs to the second region and divides by its size.
bool concat_erase_aligned(const mtd_device* mtd, const erase_info* instr)
{
    u32 rem;
    if (!mtd->numeraseregions) {
        div_u64_rem(instr->addr, mtd->erasesize, &rem);
        if (rem)
            return false;
        div_u64_rem(instr->len, mtd->erasesize, &rem);
        return !rem;
    }
    const mtd_erase_region_info* start = concat_region_at(mtd, instr->addr);
    if (!start)
        return false;
    div_u64_rem(instr->addr, start->erasesize, &rem);
    if (rem)
        return false;
    // Needs no null check: the end is not below the start, so the region found for the start
    // qualifies here too.
    const mtd_erase_region_info* end = concat_region_at(mtd, instr->addr + instr->len);
    div_u64_rem(instr->addr + instr->len, end->erasesize, &rem);
    return !rem;
}

// Erases part by part and stops at the first failure. Only `fail_addr` is written back to the
// caller's request; address and length are changed in a private copy.
int concat_erase(mtd_device* mtd, erase_info* instr)
{
    concat_device* concat = CONCAT(mtd);
    if (!concat_erase_aligned(mtd, instr))
        return -EINVAL;
    auto* erase = static_cast<erase_info*>(kmemdup(instr, sizeof(erase_info), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    u64 length = instr->len;
    int i;
    for (i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (erase->addr < subdev->size)
            break;
        erase->addr -= subdev->size;
    }
    // The range check of mtd_erase keeps the start inside the whole.
    int err = -EINVAL;
    // `offset` is where the current part starts in the whole. It is needed to translate a failure
    // address: a failure at 0x20000 in a second part that follows one of 0x100000 bytes is
    // reported as 0x120000.
    u64 offset = 0;
    for (int k = 0; k < i; k++)
        offset += concat->subdev[k]->size;
    for (; length > 0 && i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        erase->len = min(length, subdev->size - erase->addr);
        length -= erase->len;
        err = mtd_erase(subdev, erase);
        if (err) {
            // An unknown address is a marker and not a position, so adding `offset` to it would
            // turn it into a false one.
            if (erase->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
                instr->fail_addr = erase->fail_addr + offset;
            break;
        }
        erase->addr = 0;
        offset += subdev->size;
    }
    kfree(erase);
    return err;
}

// Splits a lock or unlock range in the same way as a write. After an error the parts already
// handled keep their new state.
template <typename LockFn>
int concat_xxlock(mtd_device* mtd, loff_t ofs, u64 len, LockFn lock)
{
    concat_device* concat = CONCAT(mtd);
    int err = -EINVAL;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(ofs) >= subdev->size) {
            ofs -= loff_t(subdev->size);
            continue;
        }
        u64 size = u64(ofs) + len > subdev->size ? subdev->size - u64(ofs) : len;
        err = lock(subdev, ofs, size);
        if (err)
            break;
        len -= size;
        if (len == 0)
            break;
        err = -EINVAL;
        ofs = 0;
    }
    return err;
}

int concat_lock(mtd_device* mtd, loff_t ofs, u64 len) { return concat_xxlock(mtd, ofs, len, mtd_lock); }

int concat_unlock(mtd_device* mtd, loff_t ofs, u64 len) { return concat_xxlock(mtd, ofs, len, mtd_unlock); }

int concat_is_locked(mtd_device* mtd, loff_t ofs, u64 len)
{
    concat_device* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(ofs) >= subdev->size) {
            ofs -= loff_t(subdev->size);
            continue;
        }
        // The answer comes from a single part, so a range that crosses into the next one is
        // refused with -EINVAL and not split.
        if (u64(ofs) + len > subdev->size)
            break;
        return mtd_is_locked(subdev, ofs, len);
    }
    return -EINVAL;
}

void concat_sync(mtd_device* mtd)
{
    concat_device* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_sync(concat->subdev[i]);
}

int concat_suspend(mtd_device* mtd)
{
    concat_device* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++) {
        int rc = mtd_suspend(concat->subdev[i]);
        // Only negative results count as failure; the first one ends the walk, and the parts after
        // it are not suspended.
        if (rc < 0)
            return rc;
    }
    return 0;
}

void concat_resume(mtd_device* mtd)
{
    concat_device* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++)
        mtd_resume(concat->subdev[i]);
}

int concat_block_isbad(mtd_device* mtd, loff_t ofs)
{
    concat_device* concat = CONCAT(mtd);
    // The first device's master decides for the whole, just as it does when concat_copy_first
    // installs this callback. Without the hook, blocks are reported as good.
    if (!mtd_get_master(concat->subdev[0])->_block_isbad)
        return 0;
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(ofs) >= subdev->size) {
            ofs -= loff_t(subdev->size);
            continue;
        }
        return mtd_block_isbad(subdev, ofs);
    }
    return 0;
}

int concat_block_markbad(mtd_device* mtd, loff_t ofs)
{
    concat_device* concat = CONCAT(mtd);
    for (int i = 0; i < concat->num_subdev; i++) {
        mtd_device* subdev = concat->subdev[i];
        if (u64(ofs) >= subdev->size) {
            ofs -= loff_t(subdev->size);
            continue;
        }
        int err = mtd_block_markbad(subdev, ofs);
        // The whole keeps its own bad block count, which starts as the sum over the parts, so a
        // successful mark has to be added here as well.
        if (!err)
            mtd->ecc_stats.badblocks++;
        return err;
    }
    return -EINVAL;
}

// The erase sizes the sub-devices contribute, in order: one per device
// without regions, one per region otherwise.
template <typename Fn>
void concat_walk_sizes(mtd_device* subdev[], int num_devs, Fn fn)
{
    for (int i = 0; i < num_devs; i++) {
        if (subdev[i]->numeraseregions == 0) {
            fn(subdev[i]->erasesize, subdev[i]->size);
            continue;
        }
        for (int j = 0; j < subdev[i]->numeraseregions; j++) {
            const mtd_erase_region_info& r = subdev[i]->eraseregions[j];
            fn(r.erasesize, u64(r.numblocks) * r.erasesize);
        }
    }
}

// Takes the geometry of S[i] into the whole; false when it cannot join.
bool concat_join(concat_device* concat, mtd_device* sub)
{
    // The sums in `whole` may already have changed when this returns false. The caller then frees
    // the whole record, so nothing is rolled back.
    mtd_device* whole = &concat->mtd;
    if (whole->type != sub->type) {
        printk("Incompatible device type on \"%s\"\n", sub->name);
        return false;
    }
    if (whole->flags != sub->flags) {
        // The XOR leaves the bits that differ, and the mask drops the writeable bit from them. Any
        // other difference keeps the device out.
        if ((whole->flags ^ sub->flags) & ~MTD_WRITEABLE) {
            printk("Incompatible device flags on \"%s\"\n", sub->name);
            return false;
        }
        // One writeable part makes the whole writeable.
        whole->flags |= sub->flags & MTD_WRITEABLE;
    }
    whole->size += sub->size;
    whole->ecc_stats.badblocks += sub->ecc_stats.badblocks;
    mtd_device* sub_master = mtd_get_master(sub);
    // Page and OOB geometry must match, since the whole reports one value for all its parts. The
    // double negation compares whether the OOB methods exist, not whether they are the same
    // function. They are looked up on the master, the geometry on the device itself.
    if (whole->writesize != sub->writesize || whole->subpage_sft != sub->subpage_sft ||
        whole->oobsize != sub->oobsize || !whole->_read_oob != !sub_master->_read_oob ||
        !whole->_write_oob != !sub_master->_write_oob) {
        printk("Incompatible OOB or ECC data on \"%s\"\n", sub->name);
        return false;
    }
    return true;
}

// Sets the starting values that concat_join then compares against and adds to, so it must run
// before the first join. Methods the first device's master lacks stay null from the zeroed
// allocation, and the whole then lacks them too.
void concat_copy_first(mtd_device* whole, mtd_device* first)
{
    mtd_device* master = mtd_get_master(first);
    whole->type = first->type;
    whole->flags = first->flags;
    whole->size = first->size;
    whole->erasesize = first->erasesize;
    whole->writesize = first->writesize;
    whole->subpage_sft = first->subpage_sft;
    whole->oobsize = first->oobsize;
    whole->oobavail = first->oobavail;
    whole->ecc_stats.badblocks = first->ecc_stats.badblocks;
    if (master->_writev)
        whole->_writev = concat_writev;
    if (master->_read_oob)
        whole->_read_oob = concat_read_oob;
    if (master->_write_oob)
        whole->_write_oob = concat_write_oob;
    if (master->_block_isbad)
        whole->_block_isbad = concat_block_isbad;
    if (master->_block_markbad)
        whole->_block_markbad = concat_block_markbad;
    if (master->_panic_write)
        whole->_panic_write = concat_panic_write;
    if (master->_read)
        whole->_read = concat_read;
    if (master->_write)
        whole->_write = concat_write;
}

// Merges neighbouring stretches of equal erase size into regions. Parts of 1 MiB each with erase
// sizes of 128, 64 and 64 KiB give two regions: offset 0 with 8 blocks of 128 KiB, and offset 1
// MiB with 32 blocks of 64 KiB. When there is only one size, no array is allocated and
// `numeraseregions` is 0, which mtd_concat_destroy relies on.
bool concat_regions(concat_device* concat, mtd_device* subdev[], int num_devs, const char* name)
{
    mtd_device* whole = &concat->mtd;
    u32 curr_erasesize = subdev[0]->erasesize, max_erasesize = curr_erasesize;
    int num_erase_region = 1;
    concat_walk_sizes(subdev, num_devs, [&](u32 erasesize, u64) {
        // A region is counted at each change of size, not for each distinct size: 64, 128, 64 KiB
        // makes three.
        if (erasesize != curr_erasesize) {
            curr_erasesize = erasesize;
            num_erase_region++;
        }
        max_erasesize = max(max_erasesize, erasesize);
    });
    if (num_erase_region == 1) {
        whole->erasesize = curr_erasesize;
        whole->numeraseregions = 0;
        return true;
    }
    whole->erasesize = max_erasesize;
    whole->numeraseregions = num_erase_region;
    auto* info = static_cast<mtd_erase_region_info*>(
        kmalloc_array(size_t(num_erase_region), sizeof(mtd_erase_region_info), GFP_KERNEL));
    if (!info) {
        printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
        return false;
    }
    whole->eraseregions = info;
    u64 begin = 0, position = 0;
    // Back to the starting value of the counting pass. Both passes must find the same changes, or
    // `n` would run past the end of `info`.
    curr_erasesize = subdev[0]->erasesize;
    int n = 0;
    // Writes the region from `begin` to `position` with the size in force until now, so it has to
    // run before `curr_erasesize` and `position` move on.
    auto close_region = [&]() {
        info[n].offset = begin;
        info[n].erasesize = curr_erasesize;
        info[n].numblocks = u32(div_u64(position - begin, curr_erasesize));
        info[n].lockmap = nullptr;
        n++;
        begin = position;
    };
    concat_walk_sizes(subdev, num_devs, [&](u32 erasesize, u64 span) {
        if (erasesize != curr_erasesize) {
            close_region();
            curr_erasesize = erasesize;
        }
        position += span;
    });
    // The walk closes a region only when the size changes, so the last one is still open here.
    close_region();
    return true;
}

}  // namespace

// Builds the whole from `num_devs` devices, at least one, since the first is read without a check.
// Returns null when memory runs out or a device doesn't fit. `name` is kept as a pointer, so the
// string must live as long as the result, and so must the sub-devices.
mtd_device* mtd_concat_create(mtd_device* subdev[], int num_devs, const char* name)
{
    printk(KERN_NOTICE "Concatenating MTD devices:\n");
    for (int i = 0; i < num_devs; i++)
        printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdev[i]->name);
    printk(KERN_NOTICE "into device \"%s\"\n", name);

    // Record and pointer array share one allocation, with the array directly behind the record, so
    // a single kfree releases both.
    size_t size = sizeof(concat_device) + sizeof(mtd_device*) * size_t(num_devs);
    auto* concat = static_cast<concat_device*>(kzalloc(size, GFP_KERNEL));
    if (!concat) {
        printk("memory allocation error while creating concatenated device \"%s\"\n", name);
        return nullptr;
    }
    concat->subdev = reinterpret_cast<mtd_device**>(concat + 1);
    mtd_device* whole = &concat->mtd;
    concat_copy_first(whole, subdev[0]);
    concat->subdev[0] = subdev[0];
    // Starts at 0, unlike the join loop, because concat_copy_first doesn't take over
    // `writebufsize`. The whole ends up with the largest value of all parts.
    for (int i = 0; i < num_devs; i++)
        whole->writebufsize = max(whole->writebufsize, subdev[i]->writebufsize);
    for (int i = 1; i < num_devs; i++) {
        if (!concat_join(concat, subdev[i])) {
            // No region array exists yet at this point, so freeing the record is enough; the
            // sub-devices stay with the caller.
            kfree(concat);
            return nullptr;
        }
        concat->subdev[i] = subdev[i];
    }
    whole->ooblayout = subdev[0]->ooblayout;
    concat->num_subdev = num_devs;
    whole->name = name;
    whole->_erase = concat_erase;
    whole->_sync = concat_sync;
    whole->_lock = concat_lock;
    whole->_unlock = concat_unlock;
    whole->_is_locked = concat_is_locked;
    whole->_suspend = concat_suspend;
    whole->_resume = concat_resume;
    if (!concat_regions(concat, subdev, num_devs, name)) {
        kfree(concat);
        return nullptr;
    }
    return whole;
}

// Takes only a device made by mtd_concat_create and leaves the sub-devices alone. The region array
// goes first because its pointer is stored in the record.
void mtd_concat_destroy(mtd_device* mtd)
{
    concat_device* concat = CONCAT(mtd);
    if (concat->mtd.numeraseregions)
        kfree(concat->mtd.eraseregions);
    kfree(concat);
}

}  // namespace orvek
