// Block-mapped folio I/O: the page-cache operations of a file whose folios
// are divided into blocks described by buffer heads. The file system maps
// each block with its get_block callback; reading, writing out, preparing
// and committing writes, extending without holes, truncating inside a
// block, write faults, dirtying and invalidation are done here.
#include <orvek/arch/atomic.h>
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/buffer_head.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_iomap.h>
#include <orvek/highmem.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/spinlock.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "buffer_internal.h"

namespace orvek {

namespace {

// The block size must be a nonzero power of two, as the result is its count of trailing zero bits:
// 512 gives 9 and 4096 gives 12.
unsigned block_size_bits(unsigned blocksize) { return unsigned(__builtin_ctz(blocksize)); }

void folio_zero_range(folio* f, size_t offset, size_t len)
{
    zero_user_segments(&f->pg, unsigned(offset), unsigned(offset + len), 0, 0);
}

// Sets the handler and the flag by which the completion side recognises a buffer of this read. The
// buffer must already be locked by the caller.
void mark_buffer_async_read(buffer_head* bh)
{
    bh->b_end_io = end_buffer_async_read_io;
    set_buffer_async_read(bh);
}

// A block the file system has just allocated may still be cached through
// the device: that copy must never be written over the new data.
void clean_bdev_bh_alias(buffer_head* bh) { clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1); }

// Maps the buffer of block b from an iomap that covers it.
int iomap_to_bh(inode* ino, sector_t block, buffer_head* bh, const iomap* map)
{
    // The block number is widened before the shift so that a high block keeps its upper bits. With
    // 4096-byte blocks, block 3 becomes byte offset 12288.
    s64 offset = s64(u64(block) << ino->i_blkbits);
    bh->b_bdev = map->bdev;
    // Past the end of the mapping the iomap says nothing of the block.
    if (offset >= map->offset + s64(map->length))
        return -EIO;
    // Judged by where the block starts: with a size of 5000 and 4096-byte blocks, block 1 (from
    // 4096) still counts as inside the file and block 2 (from 8192) does not.
    bool past_eof = offset >= ino->i_size;
    switch (map->type) {
    case IOMAP_HOLE:
        // The buffer stays unmapped; being new is what makes __block_write_begin_int zero the part
        // of the block that the write leaves alone. A buffer that is uptodate and inside the file
        // keeps its contents.
        if (!buffer_uptodate(bh) || past_eof)
            set_buffer_new(bh);
        return 0;
    case IOMAP_DELALLOC:
        if (!buffer_uptodate(bh) || past_eof)
            set_buffer_new(bh);
        // There is no disk address yet, so b_blocknr is left unset. The delay bit keeps the write
        // path from reading the block and makes __block_write_full_folio call get_block for it at
        // write-out.
        set_buffer_uptodate(bh);
        set_buffer_mapped(bh);
        set_buffer_delay(bh);
        return 0;
    case IOMAP_UNWRITTEN:
    case IOMAP_MAPPED:
        if (map->type == IOMAP_UNWRITTEN) {
            // Blocks of an unwritten extent are allocated but hold no valid data, so they are
            // treated as new however long ago they were allocated. The disk address is worked out
            // below as for a mapped block.
            set_buffer_new(bh);
            set_buffer_unwritten(bh);
        }
        if ((map->flags & IOMAP_F_NEW) || past_eof) {
            // A block device's size can change under the writer.
            if (S_ISBLK(ino->i_mode))
                return -EIO;
            set_buffer_new(bh);
        }
        // The distance into the mapping is added to its disk address, then turned into blocks.
        // With 4096-byte blocks, a map at offset 8192 and address 1048576 puts offset 12288 at
        // 1052672, which is block 257.
        bh->b_blocknr = sector_t((map->addr + u64(offset - map->offset)) >> ino->i_blkbits);
        set_buffer_mapped(bh);
        return 0;
    default:
        WARN_ON_ONCE(true);
        return -EIO;
    }
}

}  // namespace

// ---- Reading ------------------------------------------------------------------------

int block_read_full_folio(folio* f, get_block_t* get_block)
{
    inode* ino = folio_mapping_raw(f)->host;
    buffer_head* head = folio_create_buffers(f, ino, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = block_size_bits(blocksize);
    sector_t iblock = sector_t(folio_index(f)) << (PAGE_SHIFT - bbits);
    // Rounded up, so this is the number of blocks that hold file data. A size of 5000 with
    // 1024-byte blocks gives 5: blocks 0 to 4 are looked up, and unmapped blocks from 5 on are
    // zeroed without asking get_block.
    sector_t lblock = (sector_t(ino->i_size) + blocksize - 1) >> bbits;
    // Room for one page of 512-byte blocks; the ring must not hold more buffers than that.
    buffer_head* arr[PAGE_SIZE / 512];
    int nr = 0;
    bool fully_mapped = true;
    bool page_error = false;

    buffer_head* bh = head;
    unsigned i = 0;
    do {
        if (buffer_uptodate(bh))
            goto next;
        if (!buffer_mapped(bh)) {
            int err = 0;
            // Cleared even if get_block then maps the block, so PG_mappedtodisk is set only when
            // this call found no buffer in need of a mapping.
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(ino, iblock, bh, 0);
                if (err) {
                    folio_set_flag(f, PG_error);
                    page_error = true;
                }
            }
            if (!buffer_mapped(bh)) {
                // A hole, the end of the file or a failed mapping reads as
                // zeros; only the first two are valid data.
                folio_zero_range(f, size_t(i) * blocksize, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                goto next;
            }
            // get_block may have filled the data itself.
            if (buffer_uptodate(bh))
                goto next;
        }
        // What gets here is mapped but not valid, so it has to come from the disk.
        arr[nr++] = bh;
    next:
        ++i;
        ++iblock;
        bh = bh->b_this_page;
    } while (bh != head);

    if (fully_mapped)
        folio_set_flag(f, PG_mappedtodisk);
    // Nothing needs the disk. After a failed get_block the result is still 0: the reader learns of
    // the failure from PG_error and from PG_uptodate staying clear.
    if (!nr) {
        if (!page_error)
            folio_set_flag(f, PG_uptodate);
        folio_unlock(f);
        return 0;
    }
    // Every buffer is marked before the first is submitted, so that only
    // the last completion finishes the folio.
    for (int k = 0; k < nr; ++k) {
        lock_buffer(arr[k]);
        mark_buffer_async_read(arr[k]);
    }
    for (int k = 0; k < nr; ++k) {
        // Taking the lock may have waited for another reader that filled the buffer. It is then
        // completed by hand instead of being skipped, because it is already marked and the folio's
        // completion counts on it.
        if (buffer_uptodate(arr[k]))
            end_buffer_async_read(arr[k], 1);
        else
            submit_bh(REQ_OP_READ, arr[k]);
    }
    return 0;
}

// ---- Writing out ------------------------------------------------------------------

int __block_write_full_folio(inode* ino, folio* f, get_block_t* get_block, writeback_control* wbc,
                             bh_end_io_t handler)
{
    blk_opf_t write_flags = wbc_to_write_flags(wbc);
    // A ring created here starts out dirty and uptodate, so a folio that had no buffers is mapped
    // and written in full.
    buffer_head* head = folio_create_buffers(f, ino, (1u << BH_Dirty) | (1u << BH_Uptodate));
    unsigned blocksize = head->b_size;
    unsigned bbits = block_size_bits(blocksize);
    sector_t block = sector_t(folio_index(f)) << (PAGE_SHIFT - bbits);
    // Index of the block holding the last byte: with 4096-byte blocks, size 8192 gives 1 and 8193
    // gives 2. The size must not be zero, which block_write_full_page ensures by calling only when
    // the file reaches into the folio.
    sector_t last_block = sector_t(ino->i_size - 1) >> bbits;
    int nr_underway = 0;
    int err = 0;
    buffer_head* bh = head;

    do {
        if (block > last_block) {
            // Beyond the end of the file: the tail was zeroed.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            // Only dirty buffers get a block allocated: a clean unmapped one is a hole and stays a
            // hole. A delayed buffer looks mapped but has no real disk address until this call.
            WARN_ON(bh->b_size != blocksize);
            err = get_block(ino, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                clean_bdev_bh_alias(bh);
            }
        }
        bh = bh->b_this_page;
        ++block;
    } while (bh != head);

    // The work goes in passes over the ring, each leaving bh at the head again: map, then lock and
    // mark, then submit. With all buffers marked before the first submission, an early completion
    // cannot end the folio's writeback too soon. A `continue` here still advances bh, as the step
    // is in the loop condition.
    do {
        if (!buffer_mapped(bh))
            continue;
        // Background writeback never waits for a busy buffer: the folio is
        // redirtied for a later pass.
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            folio_redirty_for_writepage(wbc, f);
            continue;
        }
        // The dirty bit is cleared under the buffer lock and before the I/O, so a change made
        // later sets it again and is not lost. A buffer that was dirty stays locked into the
        // write; a clean one is released at once.
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write_endio(bh, handler);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);

    BUG_ON(folio_test_writeback(f));
    // Writeback must be flagged before the first submission, since a completion may come at once,
    // and before the folio is unlocked, so that others see it as under I/O.
    __folio_start_writeback(f, false);
    do {
        // The link is read first because the write may complete before submit_bh returns.
        buffer_head* next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            submit_bh(REQ_OP_WRITE | write_flags, bh);
            ++nr_underway;
        }
        bh = next;
    } while (bh != head);
    folio_unlock(f);
    goto done;

recover:
    // Some blocks may already be allocated: their data must reach the disk
    // rather than whatever the disk held there.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write_endio(bh, handler);
        } else {
            // The block that failed loses its dirty bit, so its data is not tried again; the error
            // recorded below is what reports the loss. If get_block fails on buffer 2 of four
            // dirty ones and the others are mapped, 0, 1 and 3 are written and 2 is dropped.
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    folio_set_flag(f, PG_error);
    BUG_ON(folio_test_writeback(f));
    buffer_record_write_error(folio_mapping_raw(f), err);
    __folio_start_writeback(f, false);
    do {
        buffer_head* next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            // The marking pass above only tested the dirty bit, unlike the normal path, so it is
            // cleared here before the write starts.
            clear_buffer_dirty(bh);
            submit_bh(REQ_OP_WRITE | write_flags, bh);
            ++nr_underway;
        }
        bh = next;
    } while (bh != head);
    folio_unlock(f);

done:
    // Written by other means already: nothing to wait for.
    if (!nr_underway)
        folio_end_writeback(f);
    return err;
}

// Takes a locked folio and gives it back unlocked in each case. With 4096-byte folios and a size
// of 5000, folio 0 is written as it is, folio 1 has bytes 904 to 4095 zeroed first, and folio 2 is
// unlocked without any I/O.
int block_write_full_page(page* pg, get_block_t* get_block, writeback_control* wbc)
{
    folio* f = page_folio(pg);
    inode* ino = folio_mapping_raw(f)->host;
    loff_t i_size = ino->i_size;
    loff_t pos = buffer_folio_pos(f);
    size_t size = buffer_folio_size(f);
    if (pos + loff_t(size) <= i_size)
        return __block_write_full_folio(ino, f, get_block, wbc, end_buffer_async_write);
    // Truncation is in progress.
    if (pos >= i_size) {
        folio_unlock(f);
        return 0;
    }
    // The part beyond the end may be mapped by a process: it goes to the
    // disk as zeros.
    size_t off = size_t(i_size - pos);
    folio_zero_range(f, off, size - off);
    return __block_write_full_folio(ino, f, get_block, wbc, end_buffer_async_write);
}

// ---- Preparing and committing writes -------------------------------------------------

void folio_zero_new_buffers(folio* f, size_t from, size_t to)
{
    // Used when a prepared write falls short: __block_write_begin_int calls it on error and
    // block_write_end after a short copy. Blocks allocated for the range are dirtied so that valid
    // bytes replace whatever the disk held there. The folio lock keeps readers and write-out away
    // meanwhile.
    BUG_ON(!folio_test_locked(f));
    buffer_head* head = folio_buffers(f);
    if (!head)
        return;
    buffer_head* bh = head;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            // In an uptodate folio the bytes are already valid and must be kept; only the flags
            // change.
            if (!folio_test_uptodate(f)) {
                // The range is clipped to the block. With 1024-byte blocks and [1000, 3000), only
                // bytes 1000 to 1023 of the first block are cleared; those before 1000 were zeroed
                // when the block was prepared.
                size_t start = max(from, block_start);
                folio_zero_range(f, start, min(to, block_end) - start);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

// Gets each block touched by the write ready for the copy: mapped, and valid wherever the copy
// will not reach. The mapping comes from get_block if it is given, otherwise from the iomap, so
// one of them must be non-null. The folio must be locked and the range must fit in one page.
int __block_write_begin_int(folio* f, loff_t pos, unsigned len, get_block_t* get_block, const iomap* map)
{
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    inode* ino = folio_mapping_raw(f)->host;
    BUG_ON(!folio_test_locked(f));
    BUG_ON(from > PAGE_SIZE);
    BUG_ON(to > PAGE_SIZE);
    BUG_ON(from > to);

    buffer_head* head = folio_create_buffers(f, ino, 0);
    unsigned blocksize = head->b_size;
    unsigned bbits = block_size_bits(blocksize);
    sector_t block = sector_t(folio_index(f)) << (PAGE_SHIFT - bbits);
    // At most the first and the last block of the range are read.
    buffer_head* wait[2];
    int nr_wait = 0;
    int err = 0;

    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            // Passing the folio's state down keeps __block_commit_write from taking an untouched
            // block for an invalid one.
            if (folio_test_uptodate(f))
                set_buffer_uptodate(bh);
            goto next;
        }
        // A flag left from earlier is dropped, so that new means mapped by this call.
        // folio_zero_new_buffers depends on this: it would otherwise zero blocks that hold real
        // data.
        clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            if (get_block)
                err = get_block(ino, block, bh, 1);
            else
                err = iomap_to_bh(ino, block, bh, map);
            if (err)
                break;
            if (buffer_new(bh)) {
                clean_bdev_bh_alias(bh);
                if (folio_test_uptodate(f)) {
                    // The folio already holds the right bytes around the write, so nothing is
                    // zeroed. The block is dirtied at once because the disk has none of this data
                    // yet.
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    goto next;
                }
                // The copy fills [from, to); the rest of the new block
                // must not show what the disk held.
                if (block_end > to || block_start < from)
                    zero_user_segments(&f->pg, to, block_end, block_start, from);
                goto next;
            }
        }
        if (folio_test_uptodate(f)) {
            set_buffer_uptodate(bh);
            goto next;
        }
        // A read is needed only where the write covers part of a block whose valid data is on
        // disk. With 1024-byte blocks and a write of [904, 3904), blocks 0 and 3 are read while 1
        // and 2 are overwritten whole.
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            // When the buffer is not uptodate it comes back locked, as the read requires. The read
            // is started without waiting, so that both edge blocks can be in flight together.
            if (!bh_uptodate_or_lock(bh))
                __bh_read(bh, 0, false);
            wait[nr_wait++] = bh;
        }
    next:
        ++block;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);

    // This also runs after a failed mapping, so no read started above is still filling the folio
    // when the function returns.
    while (nr_wait > 0) {
        buffer_head* w = wait[--nr_wait];
        wait_on_buffer(w);
        if (!buffer_uptodate(w))
            err = -EIO;
    }
    // No stale data may show through blocks that were just allocated.
    if (err)
        folio_zero_new_buffers(f, from, to);
    return err;
}

int __block_write_begin(page* pg, loff_t pos, unsigned len, get_block_t* get_block)
{
    return __block_write_begin_int(page_folio(pg), pos, len, get_block, nullptr);
}

// On success the caller gets the page locked and referenced, and generic_write_end later undoes
// both. On failure both are undone here and the caller gets a null page.
int block_write_begin(address_space* mapping, loff_t pos, unsigned len, page** pagep, get_block_t* get_block)
{
    page* pg = grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT));
    if (!pg) {
        *pagep = nullptr;
        return -ENOMEM;
    }
    int status = __block_write_begin(pg, pos, len, get_block);
    if (status) {
        folio_unlock(page_folio(pg));
        put_page(pg);
        pg = nullptr;
    }
    *pagep = pg;
    return status;
}

void __block_commit_write(folio* f, size_t from, size_t to)
{
    buffer_head* head = folio_buffers(f);
    if (!head)
        return;
    size_t blocksize = head->b_size;
    size_t block_start = 0;
    bool partial = false;
    buffer_head* bh = head;
    do {
        size_t block_end = block_start + blocksize;
        // An empty range (nothing copied) overlaps no buffer.
        if (block_end <= from || block_start >= to || from == to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            // The whole block becomes valid even if the copy covered only part of it, because
            // __block_write_begin_int has read or zeroed the rest. Committing without that step
            // would expose stale bytes.
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    // A write that completes the folio saves a later read.
    if (!partial)
        folio_set_flag(f, PG_uptodate);
}

int block_commit_write(page* pg, unsigned from, unsigned to)
{
    __block_commit_write(page_folio(pg), from, to);
    return 0;
}

int block_write_end(file*, address_space*, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
    folio* f = page_folio(pg);
    size_t start = size_t(pos - buffer_folio_pos(f));
    if (copied < len) {
        // A partial copy into blocks that are not wholly valid cannot be
        // kept: the caller retries.
        if (!folio_test_uptodate(f))
            copied = 0;
        // If 1000 of 3000 bytes were copied into a folio that is not uptodate, copied drops to 0
        // and new blocks in all 3000 bytes are zeroed. In an uptodate folio the 1000 bytes stand
        // and only the remainder is passed on.
        folio_zero_new_buffers(f, start + copied, start + len);
    }
    // The copy went through the kernel's mapping, so an earlier note that the data cache is clean
    // no longer holds.
    folio_clear_flag(f, PG_dcache_clean);
    __block_commit_write(f, start, start + copied);
    return int(copied);
}

int generic_write_end(file* fl, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                      void* fsdata)
{
    inode* ino = mapping->host;
    loff_t old_size = ino->i_size;
    bool i_size_changed = false;
    copied = unsigned(block_write_end(fl, mapping, pos, len, copied, pg, fsdata));
    // The size grows while the folio is still locked, so that write-out
    // cannot zero beyond the old size meanwhile.
    if (pos + loff_t(copied) > ino->i_size) {
        WRITE_ONCE(ino->i_size, pos + loff_t(copied));
        i_size_changed = true;
    }
    // The page must not be touched after these two calls; what follows needs only the inode and
    // the saved old size. Dirtying the inode waits until here so that the file system's work is
    // not done under the folio lock.
    folio_unlock(page_folio(pg));
    put_page(pg);
    if (old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);
    if (i_size_changed)
        __mark_inode_dirty(ino, int(I_DIRTY));
    return int(copied);
}

// ---- Extending without holes ----------------------------------------------------------

namespace {

// Writes zeros over [from, from + len) of the folio at pos through the
// mapping's own write_begin and write_end.
int cont_write_zeros(file* fl, address_space* mapping, loff_t pos, unsigned from, unsigned len)
{
    const address_space_operations* aops = mapping->ops;
    page* pg = nullptr;
    void* fsdata = nullptr;
    int err = aops->write_begin(fl, mapping, pos, len, &pg, &fsdata);
    if (err)
        return err;
    zero_user_segments(pg, from, from + len, 0, 0);
    err = aops->write_end(fl, mapping, pos, len, len, pg, fsdata);
    if (err < 0)
        return err;
    // The full length was passed as copied, so a success has to report all of it; anything less
    // would leave a gap that is not zeroed.
    BUG_ON(unsigned(err) != len);
    return 0;
}

// With 512-byte blocks, 1000 becomes 1023 and then 1024. An aligned value would skip a whole block
// (1024 gives 1536), so each caller first checks that the value is unaligned.
void round_up_to_block(loff_t* bytes, unsigned blocksize)
{
    *bytes |= blocksize - 1;
    ++*bytes;
}

// Zeros the gap between *bytes, the point up to which the file is filled, and pos. With *bytes at
// 1000 and pos at 9000, folio 0 gets 3096 zeros from 1000, folio 1 gets 4096, and folio 2 gets
// 808, provided the write operations move *bytes along.
int cont_expand_zero(file* fl, address_space* mapping, loff_t pos, loff_t* bytes)
{
    inode* ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    unsigned offset = unsigned(pos & (PAGE_SIZE - 1));
    loff_t curpos;
    unsigned long curidx;
    unsigned zerofrom;
    // curpos keeps the value from before the rounding, so the zeros start at the real end. The
    // loop itself moves *bytes only to a block boundary; further progress must come from the
    // mapping's write operations, or it does not end.
    while (index > (curidx = static_cast<unsigned long>((curpos = *bytes) >> PAGE_SHIFT))) {
        zerofrom = unsigned(curpos & (PAGE_SIZE - 1));
        // If the mapping's write_begin is cont_write_begin, it enters this function again for
        // curpos. With *bytes already rounded up, that inner call finds no gap and returns at
        // once.
        if (zerofrom & (blocksize - 1))
            round_up_to_block(bytes, blocksize);
        int err = cont_write_zeros(fl, mapping, curpos, zerofrom, PAGE_SIZE - zerofrom);
        if (err)
            return err;
        // A large gap can dirty a great many folios, so the writer is throttled after each one and
        // a killed task can leave.
        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current))
            return -EINTR;
    }
    // The folio of pos holds the boundary.
    if (index == curidx) {
        zerofrom = unsigned(curpos & (PAGE_SIZE - 1));
        // The write itself fills the last block when it extends the file.
        if (offset <= zerofrom)
            return 0;
        if (zerofrom & (blocksize - 1))
            round_up_to_block(bytes, blocksize);
        return cont_write_zeros(fl, mapping, curpos, zerofrom, offset - zerofrom);
    }
    // pos lies in a folio below the filled end: there is no gap.
    return 0;
}

}  // namespace

int cont_write_begin(file* fl, address_space* mapping, loff_t pos, unsigned len, page** pagep, void** fsdata,
                     get_block_t* get_block, loff_t* bytes)
{
    inode* ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    int err = cont_expand_zero(fl, mapping, pos, bytes);
    if (err)
        return err;
    unsigned zerofrom = unsigned(*bytes & (PAGE_SIZE - 1));
    // The write runs past a partly filled last block, so that block now counts as filled: with
    // 512-byte blocks, *bytes of 1000 becomes 1024.
    if (pos + loff_t(len) > *bytes && (zerofrom & (blocksize - 1)))
        round_up_to_block(bytes, blocksize);
    return block_write_begin(mapping, pos, len, pagep, get_block);
}

int generic_cont_expand_simple(inode* ino, loff_t size)
{
    address_space* mapping = ino->i_mapping;
    int err = inode_newsize_ok(ino, size);
    if (err)
        return err;
    page* pg = nullptr;
    void* fsdata = nullptr;
    // A write of no bytes at the new size: write_begin fills the gap below it, as cont_write_begin
    // does, and write_end can raise the file size, as generic_write_end does when pos is past the
    // old one.
    err = mapping->ops->write_begin(nullptr, mapping, size, 0, &pg, &fsdata);
    if (err)
        return err;
    err = mapping->ops->write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
    BUG_ON(err > 0);
    return err;
}

// ---- Faults, dirtying, invalidation ----------------------------------------------------

int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block)
{
    folio* f = page_folio(vmf->page);
    inode* ino = file_inode(vma->vm_file);
    folio_lock(f);
    loff_t size = ino->i_size;
    loff_t pos = buffer_folio_pos(f);
    int ret;
    if (folio_mapping_raw(f) != ino->i_mapping || pos >= size) {
        // Truncated meanwhile.
        ret = -EFAULT;
        goto out_unlock;
    }
    {
        // Stops at the end of the file, so that no block wholly beyond it is allocated: for the
        // folio at 4096 and a size of 5000, only 904 bytes are prepared.
        size_t end = buffer_folio_size(f);
        if (pos + loff_t(end) > size)
            end = size_t(size - pos);
        ret = __block_write_begin_int(f, pos, unsigned(end), get_block, nullptr);
        if (!ret)
            ret = block_commit_write(&f->pg, 0, unsigned(end));
        if (ret < 0)
            goto out_unlock;
    }
    // On success the folio stays locked, so it cannot be truncated before the caller makes it
    // writable; only the error path unlocks it. The last wait lets I/O that needs unchanging data
    // finish before the process can store into the folio.
    folio_mark_dirty(f);
    folio_wait_stable(f);
    return 0;
out_unlock:
    folio_unlock(f);
    return ret;
}

// Buffers are dirtied before the folio flag: write-out skips clean buffers, so a dirty folio seen
// with clean ones could be cleaned without its data being written. The result is true only for the
// call that set the flag, which alone does the accounting.
bool block_dirty_folio(address_space* mapping, folio* f)
{
    bool newly_dirty;
    {
        // Against a ring being attached meanwhile.
        spin_guard g(&mapping->private_lock);
        buffer_head* head = folio_buffers(f);
        if (head) {
            buffer_head* bh = head;
            do {
                set_buffer_dirty(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        newly_dirty = !folio_test_set_flag(f, PG_dirty);
    }
    if (newly_dirty) {
        __folio_mark_dirty(f, mapping, 1);
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
    }
    return newly_dirty;
}

namespace {

// Taking the lock waits out any I/O on the buffer before its mapping is forgotten. The uptodate
// bit is left as it was.
void discard_buffer(buffer_head* bh)
{
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    constexpr unsigned long gone =
        (1ul << BH_Mapped) | (1ul << BH_New) | (1ul << BH_Req) | (1ul << BH_Delay) | (1ul << BH_Unwritten);
    // All bits go in one atomic step, because others may be changing different bits of the same
    // word.
    fetch_andnot(&bh->b_state, gone);
    unlock_buffer(bh);
}

}  // namespace

void block_invalidate_folio(folio* f, size_t offset, size_t length)
{
    BUG_ON(!folio_test_locked(f));
    // The second check below catches a sum that wrapped around.
    size_t stop = length + offset;
    BUG_ON(stop > buffer_folio_size(f) || stop < length);
    buffer_head* head = folio_buffers(f);
    if (!head)
        return;
    buffer_head* bh = head;
    size_t curr_off = 0;
    do {
        size_t next_off = curr_off + bh->b_size;
        buffer_head* next = bh->b_this_page;
        if (next_off > stop)
            break;
        // Only blocks wholly inside the range are discarded. With 1024-byte blocks, offset 1000
        // and length 3096, block 0 keeps its buffer because bytes before 1000 remain, and blocks 1
        // to 3 are dropped.
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    // The ring can be freed only when the whole folio goes. The result is ignored: buffers still
    // in use may stay attached.
    if (length == buffer_folio_size(f))
        filemap_release_folio(f, gfp_t(0));
}

bool block_is_partially_uptodate(folio* f, size_t from, size_t count)
{
    buffer_head* head = folio_buffers(f);
    if (!head)
        return false;
    size_t size = buffer_folio_size(f);
    size_t blocksize = head->b_size;
    // Clipping count against the space left avoids an overflow in from + count.
    size_t to = from + min(size - from, count);
    // Touching the first and the last block: a whole-folio read is as good.
    if (from < blocksize && to > size - blocksize)
        return false;
    buffer_head* bh = head;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return false;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

// ---- Truncation and mapping queries ----------------------------------------------------

int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block)
{
    inode* ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    unsigned length = unsigned(from & (blocksize - 1));
    // The new end is block aligned: nothing to zero.
    if (!length)
        return 0;
    length = blocksize - length;
    // The folio's first block; the walk below moves to the one of `from`.
    sector_t iblock = sector_t(from >> PAGE_SHIFT) << (PAGE_SHIFT - ino->i_blkbits);
    folio* f = __filemap_get_folio(mapping, static_cast<unsigned long>(from >> PAGE_SHIFT),
                                   GET_LOCK | GET_ACCESSED | GET_CREATE, mapping_gfp_mask(mapping));
    if (IS_ERR_OR_NULL(f))
        return f ? int(PTR_ERR(f)) : -ENOMEM;
    buffer_head* bh = folio_buffers(f);
    if (!bh) {
        folio_create_empty_buffers(f, blocksize, 0);
        bh = folio_buffers(f);
    }
    size_t offset = size_t(from & (PAGE_SIZE - 1));
    int err = 0;
    // With 1024-byte blocks and from at 6000, offset is 1904 and iblock starts at 4. One step
    // leads to block 5, where the 144 bytes from 1904 to 2047 are zeroed.
    for (size_t pos = blocksize; offset >= pos; pos += blocksize) {
        bh = bh->b_this_page;
        ++iblock;
    }
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(ino, iblock, bh, 0);
        // Still unmapped: a hole, nothing to zero.
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    if (folio_test_uptodate(f))
        set_buffer_uptodate(bh);
    // The bytes before `from` must be valid before the block is dirtied, so it is read and waited
    // for. Delayed and unwritten blocks have nothing valid on disk to read.
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        if (!bh_uptodate_or_lock(bh)) {
            err = __bh_read(bh, 0, true);
            if (err)
                goto unlock;
        }
    }
    folio_zero_range(f, offset, length);
    mark_buffer_dirty(bh);
unlock:
    folio_unlock(f);
    folio_put(f);
    return err;
}

sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t* get_block)
{
    inode* ino = mapping->host;
    // Zeroed first, and the result of get_block is not looked at: a hole or an error yields block
    // 0 unless the callback set a number.
    buffer_head tmp{};
    tmp.b_size = 1u << ino->i_blkbits;
    get_block(ino, block, &tmp, 0);
    return tmp.b_blocknr;
}

void clean_bdev_aliases(block_device* bdev, sector_t block, sector_t len)
{
    inode* bd_inode = bdev->bd_inode;
    if (!bd_inode)
        return;
    address_space* bd_mapping = bd_inode->i_mapping;
    // Device blocks per page as a shift. With 4096-byte pages and 1024-byte blocks it is 2, so
    // blocks 10 to 13 lie in pages 2 and 3. len must be at least 1, or the last block would fall
    // before the first.
    unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    unsigned long index = static_cast<unsigned long>(block >> shift);
    unsigned long end = static_cast<unsigned long>((block + len - 1) >> shift);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (filemap_get_folios(bd_mapping, &index, end, &fbatch)) {
        unsigned count = folio_batch_count(&fbatch);
        for (unsigned i = 0; i < count; ++i) {
            folio* f = fbatch.folios[i];
            // A cheap test without the lock; the ring may be gone by the time the lock is held, so
            // it is looked up again below.
            if (!folio_buffers(f))
                continue;
            folio_lock(f);
            buffer_head* head = folio_buffers(f);
            if (head) {
                buffer_head* bh = head;
                do {
                    if (buffer_mapped(bh) && bh->b_blocknr >= block) {
                        // Block numbers rise along the ring of a device folio, so the first one
                        // past the range ends the walk.
                        if (bh->b_blocknr >= block + len)
                            break;
                        // Dirty is cleared before waiting: no new write can then start from it,
                        // and one already in flight finishes before the caller puts new data in
                        // the block.
                        clear_buffer_dirty(bh);
                        wait_on_buffer(bh);
                        clear_buffer_req(bh);
                    }
                    bh = bh->b_this_page;
                } while (bh != head);
            }
            folio_unlock(f);
        }
        folio_batch_release(&fbatch);
        cond_resched();
        // The walk reached the end, or the index wrapped.
        if (index > end || !index)
            break;
    }
}

EXPORT_SYMBOL(block_commit_write);
EXPORT_SYMBOL(__block_commit_write);
EXPORT_SYMBOL(block_dirty_folio);
EXPORT_SYMBOL(block_invalidate_folio);
EXPORT_SYMBOL(block_is_partially_uptodate);
EXPORT_SYMBOL(block_page_mkwrite);
EXPORT_SYMBOL(block_read_full_folio);
EXPORT_SYMBOL(block_truncate_page);
EXPORT_SYMBOL(block_write_begin);
EXPORT_SYMBOL(__block_write_begin);
EXPORT_SYMBOL(__block_write_begin_int);
EXPORT_SYMBOL(block_write_end);
EXPORT_SYMBOL(__block_write_full_folio);
EXPORT_SYMBOL(block_write_full_page);
EXPORT_SYMBOL(clean_bdev_aliases);
EXPORT_SYMBOL(cont_write_begin);
EXPORT_SYMBOL(folio_zero_new_buffers);
EXPORT_SYMBOL(generic_block_bmap);
EXPORT_SYMBOL(generic_cont_expand_simple);
EXPORT_SYMBOL(generic_write_end);

}  // namespace orvek
