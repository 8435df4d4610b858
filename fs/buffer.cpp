// Buffer heads: their allocation and global count, the folio's ring, the
// lookup cache, block lookup and creation on a block device, locking,
// dirtying, one-buffer I/O with its completions, the buffers tied to an
// inode for fsync, and the release of a folio's buffers.
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/buffer_head.h>
#include <orvek/cpuhotplug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "buffer_internal.h"
#include "internal.h"

namespace orvek {

// Keeps per-block state for folios: a folio's private word points to a ring of buffer heads linked
// through b_this_page, and the owning mapping's private_lock guards attaching, walking and
// detaching it. A block lookup tries a small cache first, then the device's page cache, and grows
// a new folio on a miss. I/O takes the buffer lock and a reference, submits a bio, and leaves both
// for the completion to drop. Buffers an inode depends on hang on its mapping's private_list,
// which fsync writes and waits for. A ring can be freed when its buffers are unreferenced, clean
// and unlocked.
unsigned long max_buffer_heads;
// Refreshed by recalc_bh_state once in BH_RECALC_EVERY changes, so it can lag behind the true
// count.
int buffer_heads_over_limit;

namespace {

kmem_cache* bh_cachep;

// The count of allocated buffer heads and the rhythm of the limit check
// (one processor: no per-processor parts).
int bh_nr;
// Counts allocations and frees alike since the last limit check.
int bh_ratelimit;

constexpr int BH_RECALC_EVERY = 4096;
constexpr unsigned BH_LRU_SIZE = 16;

// The lookup cache, most recently used first; each slot holds a reference.
buffer_head* bh_lru[BH_LRU_SIZE];

// Callers keep interrupts off, so the two counters change together.
void recalc_bh_state()
{
    // The first 4095 calls return here; the 4096th resets the counter and compares bh_nr with the
    // limit.
    if (++bh_ratelimit < BH_RECALC_EVERY)
        return;
    bh_ratelimit = 0;
    buffer_heads_over_limit = static_cast<unsigned long>(bh_nr) > max_buffer_heads;
}

void buffer_io_error(buffer_head* bh, const char* msg)
{
    // end_bio_bh_io_sync sets BH_Quiet when the bio asked for silence, so such failures are not
    // logged.
    if (!test_bit(BH_Quiet, &bh->b_state))
        printk_ratelimited(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
                           static_cast<unsigned long long>(bh->b_blocknr), msg);
}

}  // namespace

// ---- Allocation and the folio's ring ------------------------------------------

buffer_head* folio_buffers(const folio* f)
{
    // The private word means a ring only while the private flag is set; drop_buffers clears both
    // together.
    if (!folio_test_private(f))
        return nullptr;
    return reinterpret_cast<buffer_head*>(f->pg.private_);
}

unsigned long bh_offset(const buffer_head* bh)
{
    return static_cast<unsigned long>(bh->b_data - static_cast<char*>(page_address(&bh->b_folio->pg)));
}

buffer_head* alloc_buffer_head(gfp_t gfp)
{
    // Zeroed memory gives a buffer that is unlocked, unmapped, clean and has a count of zero:
    // membership in a ring is not itself a reference.
    auto* bh = static_cast<buffer_head*>(kmem_cache_zalloc(bh_cachep, gfp));
    if (!bh)
        return nullptr;
    // Must be self-linked from the start, since list_empty, list_move_tail and list_del_init are
    // applied to it whether or not it is on a list.
    INIT_LIST_HEAD(&bh->b_assoc_buffers);
    spin_lock_init(&bh->b_uptodate_lock);
    irq_save_guard g;
    ++bh_nr;
    recalc_bh_state();
    return bh;
}

void free_buffer_head(buffer_head* bh)
{
    // Freeing a buffer that is still on an inode's list would leave that list pointing into freed
    // memory.
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    irq_save_guard g;
    --bh_nr;
    recalc_bh_state();
}

// Points the buffer at its part of the folio; bh_offset later recovers the offset from b_data, so
// the two fields must be set together.
void folio_set_bh(buffer_head* bh, folio* f, unsigned long offset)
{
    BUG_ON(offset >= buffer_folio_size(f));
    bh->b_folio = f;
    bh->b_data = static_cast<char*>(page_address(&f->pg)) + offset;
}

// Returns a null-terminated chain, not yet a ring; the caller must join the tail to the head
// before attaching it. Without retry it may return null, with nothing left allocated.
buffer_head* folio_alloc_buffers(folio* f, unsigned long size, bool retry)
{
    gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
    if (retry)
        gfp |= __GFP_NOFAIL;
    buffer_head* head = nullptr;
    // Signed, because the loop ends when the offset drops below zero.
    long offset = long(buffer_folio_size(f));
    // Works from the folio's end so that pushing at the head leaves the chain in ascending order.
    // A 4096-byte folio with 1024-byte buffers visits 3072, 2048, 1024 and 0, and the head covers
    // offset 0.
    while ((offset -= long(size)) >= 0) {
        buffer_head* bh = alloc_buffer_head(gfp);
        if (!bh) {
            // Gives back the buffers made so far; the next pointer is read before its buffer is
            // freed.
            while (head) {
                buffer_head* next = head->b_this_page;
                free_buffer_head(head);
                head = next;
            }
            return nullptr;
        }
        bh->b_this_page = head;
        // An all-ones number marks a buffer that has no block yet.
        bh->b_blocknr = ~u64(0);
        bh->b_size = u32(size);
        folio_set_bh(bh, f, static_cast<unsigned long>(offset));
        head = bh;
    }
    return head;
}

buffer_head* alloc_page_buffers(page* pg, unsigned long size, bool retry)
{
    return folio_alloc_buffers(page_folio(pg), size, retry);
}

void folio_create_empty_buffers(folio* f, unsigned long blocksize, unsigned long b_state)
{
    // With retry set the allocation may not fail, so the result is used without a null check.
    buffer_head* head = folio_alloc_buffers(f, blocksize, true);
    buffer_head* bh = head;
    buffer_head* tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    // Closes the chain into a ring; the walks elsewhere stop on coming back to the head and would
    // run into null otherwise.
    tail->b_this_page = head;

    // The lock keeps __find_get_block_slow and try_to_free_buffers from seeing the ring half set
    // up; a folio without a mapping has no such lock to take.
    address_space* mapping = folio_mapping_raw(f);
    if (mapping)
        spin_lock(&mapping->private_lock);
    // The new buffers take over the folio's state. If a dirty folio got clean buffers,
    // try_to_free_buffers would find them idle and cancel the folio's dirty flag, losing the data.
    if (folio_test_uptodate(f) || folio_test_dirty(f)) {
        bh = head;
        do {
            if (folio_test_dirty(f))
                set_buffer_dirty(bh);
            if (folio_test_uptodate(f))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    // Comes last, since from here on folio_buffers returns the ring. It also takes the folio
    // reference that drop_buffers puts.
    folio_attach_private(f, head);
    if (mapping)
        spin_unlock(&mapping->private_lock);
}

void create_empty_buffers(page* pg, unsigned long blocksize, unsigned long b_state)
{
    folio_create_empty_buffers(page_folio(pg), blocksize, b_state);
}

buffer_head* folio_create_buffers(folio* f, inode* ino, unsigned int b_state)
{
    // The folio lock keeps two callers from both finding no ring and attaching one each.
    BUG_ON(!folio_test_locked(f));
    buffer_head* bh = folio_buffers(f);
    if (!bh) {
        // The block size is the inode's: i_blkbits of 10 gives 1024-byte buffers.
        folio_create_empty_buffers(f, 1ul << ino->i_blkbits, b_state);
        bh = folio_buffers(f);
    }
    return bh;
}

// ---- The lookup cache -------------------------------------------------------------

namespace {

// A hit returns with a new reference for the caller, apart from the one the slot holds.
buffer_head* lookup_bh_lru(block_device* bdev, sector_t block, unsigned size)
{
    BUG_ON(irqs_disabled());
    for (unsigned i = 0; i < BH_LRU_SIZE; ++i) {
        buffer_head* bh = bh_lru[i];
        // All three must match: the same number names another place on another device or with
        // another block size.
        if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
            // Moves the slots before the hit down by one and puts the hit in front; the slots
            // after it keep their places, and no slot reference changes hands.
            for (unsigned k = i; k > 0; --k)
                bh_lru[k] = bh_lru[k - 1];
            bh_lru[0] = bh;
            get_bh(bh);
            return bh;
        }
    }
    return nullptr;
}

}  // namespace

// Puts the buffer in front. With A, B, C, D in the first slots, installing C gives C, A, B, D;
// installing a new E shifts all of them and drops the last slot. The caller's own reference is
// untouched.
void bh_lru_install(buffer_head* bh)
{
    BUG_ON(irqs_disabled());
    // A buffer not yet cached shifts the whole array, overwriting the last slot.
    unsigned from = BH_LRU_SIZE - 1;
    bool present = false;
    for (unsigned i = 0; i < BH_LRU_SIZE; ++i)
        if (bh_lru[i] == bh) {
            from = i;
            present = true;
            break;
        }
    buffer_head* evictee = nullptr;
    if (!present) {
        // A new slot holds a reference; the least recently used one goes.
        get_bh(bh);
        evictee = bh_lru[BH_LRU_SIZE - 1];
    }
    for (unsigned i = from; i > 0; --i)
        bh_lru[i] = bh_lru[i - 1];
    bh_lru[0] = bh;
    // Dropped after the array is consistent again, as the evicted buffer is no longer in any slot.
    if (evictee)
        __brelse(evictee);
}

bool has_bh_in_lru(int)
{
    for (buffer_head* bh : bh_lru)
        if (bh)
            return true;
    return false;
}

// Slot references make buffer_busy true, so a cached buffer keeps its whole folio's ring from
// being freed until it is evicted or dropped here.
void invalidate_bh_lrus_cpu()
{
    for (buffer_head*& bh : bh_lru) {
        if (bh)
            __brelse(bh);
        bh = nullptr;
    }
}

void invalidate_bh_lrus()
{
    if (has_bh_in_lru(0))
        invalidate_bh_lrus_cpu();
}

// This build has one processor, which never goes away: its cache and count
// stay where they are.
int buffer_exit_cpu_dead(unsigned int) { return 0; }

// ---- Lookup and creation on a block device -------------------------------------------

namespace {

// A buffer of another size is no answer: after a change of block size the
// old ring still holds buffers numbered in the old unit.
buffer_head* __find_get_block_slow(block_device* bdev, sector_t block, unsigned size)
{
    inode* bd_inode = bdev->bd_inode;
    address_space* mapping = bd_inode->i_mapping;
    // Turns a block number into a page index. With 4096-byte pages and i_blkbits of 10 the shift
    // is 2, so block 11 lies in page 2.
    unsigned long index = static_cast<unsigned long>(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    // Asks for neither creation nor the folio lock, so a missing folio is simply a miss.
    folio* f = __filemap_get_folio(mapping, index, GET_ACCESSED, gfp_t(0));
    if (IS_ERR_OR_NULL(f))
        return nullptr;
    buffer_head* ret = nullptr;
    {
        // Holds the ring in place while it is walked; drop_buffers runs under the same lock for a
        // folio with a mapping.
        spin_guard g(&mapping->private_lock);
        buffer_head* head = folio_buffers(f);
        if (head) {
            bool all_mapped = true;
            buffer_head* bh = head;
            do {
                if (!buffer_mapped(bh))
                    all_mapped = false;
                else if (bh->b_blocknr == block && bh->b_size == size) {
                    ret = bh;
                    // Taken before the lock is released, so that try_to_free_buffers then finds
                    // the buffer busy and leaves the ring alone.
                    get_bh(bh);
                    break;
                }
                bh = bh->b_this_page;
            } while (bh != head);
            // Unmapped buffers explain a miss; a ring of mapped buffers
            // without the block means the cache is inconsistent.
            if (!ret && all_mapped && head->b_size == size) {
                static constinit ratelimit rs = {.interval = 100, .burst = 1};
                if (__ratelimit(&rs))
                    pr_err("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, "
                           "b_size=%zu, device %pg blocksize: %d\n",
                           static_cast<unsigned long long>(block), static_cast<unsigned long long>(head->b_blocknr),
                           head->b_state, size_t(head->b_size), bdev, 1 << bd_inode->i_blkbits);
            }
        }
    }
    // The folio reference can go: the buffer's reference keeps the ring attached, and the attached
    // ring holds the folio.
    folio_put(f);
    return ret;
}

// The block count of the device in units of size bytes; unlimited when the
// device size is unknown.
sector_t blkdev_max_block(block_device* bdev, unsigned size)
{
    // Sectors are 512 bytes. A device of 1001 sectors has 512512 bytes, which makes 500 blocks of
    // 1024; the partial block at the end is not counted.
    u64 bytes = bdev->bd_nr_sectors << 9;
    if (!bytes)
        return ~sector_t(0);
    return bytes / size;
}

// Gives the folio's unmapped buffers their blocks from `block` on; returns
// the device's end in blocks.
sector_t folio_init_buffers(folio* f, block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* head = folio_buffers(f);
    buffer_head* bh = head;
    bool uptodate = folio_test_uptodate(f);
    sector_t end_block = blkdev_max_block(bdev, size);
    do {
        // Buffers already mapped keep their state and handlers, but the block number still
        // advances past them.
        if (!buffer_mapped(bh)) {
            bh->b_end_io = nullptr;
            bh->b_private = nullptr;
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            // A buffer beyond the device's end gets its number but stays unmapped, and submit_bh
            // refuses unmapped buffers.
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        ++block;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// Makes sure the device's page cache has the folio of `block` with buffers
// of `size`: 1 when the block can now be found, 0 to look again, or an
// error.
int grow_dev_folio(block_device* bdev, sector_t block, unsigned long index, unsigned size, unsigned sizebits,
                   gfp_t gfp)
{
    address_space* mapping = bdev->bd_inode->i_mapping;
    // Filesystem recursion is taken out of the mapping's own mask; the caller's flags are added
    // after that.
    gfp_t gfp_mask = (mapping_gfp_mask(mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
    // Returns the folio locked and referenced; both are undone at the unlock label.
    folio* f = __filemap_get_folio(mapping, index, GET_LOCK | GET_ACCESSED | GET_CREATE, gfp_mask);
    if (IS_ERR_OR_NULL(f))
        return -ENOMEM;
    // The first block of the folio: index 2 with sizebits 2 gives block 8, and the ring covers 8
    // to 11.
    sector_t first = sector_t(index) << sizebits;
    sector_t end_block = 0;
    int ret = 0;
    buffer_head* bh = folio_buffers(f);
    // A ring of the right size is reused, and any of its buffers still unmapped get their blocks.
    if (bh && bh->b_size == size) {
        end_block = folio_init_buffers(f, bdev, first, size);
    } else if (bh && !try_to_free_buffers(f)) {
        // Buffers of another size that are still in use: try again.
        goto unlock;
    } else {
        // Reached when the folio had no ring or its old ring of another size has just been freed.
        bh = folio_alloc_buffers(f, size, true);
        // Lookups take this lock without the folio lock, so attaching and numbering the buffers
        // happen as one step to them.
        spin_guard g(&mapping->private_lock);
        buffer_head* tail = bh;
        while (tail->b_this_page)
            tail = tail->b_this_page;
        tail->b_this_page = bh;
        folio_attach_private(f, bh);
        end_block = folio_init_buffers(f, bdev, first, size);
    }
    // A block at or past the end is a hard error, since looking again would never find it mapped.
    ret = block < end_block ? 1 : -ENXIO;
unlock:
    folio_unlock(f);
    folio_put(f);
    return ret;
}

int grow_buffers(block_device* bdev, sector_t block, unsigned size, gfp_t gfp)
{
    // The number of block bits within a page index: with 4096-byte pages, a size of 1024 gives 12
    // - 10 = 2, four blocks a page.
    unsigned sizebits = PAGE_SHIFT - unsigned(__builtin_ctz(size));
    sector_t index = block >> sizebits;
    // The page-cache index is 32 bits wide.
    if (index > sector_t(~0ul)) {
        pr_err("%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
               static_cast<unsigned long long>(block), bdev);
        return -EIO;
    }
    return grow_dev_folio(bdev, block, static_cast<unsigned long>(index), size, sizebits, gfp);
}

buffer_head* __getblk_slow(block_device* bdev, sector_t block, unsigned size, gfp_t gfp)
{
    unsigned lbs = bdev_logical_block_size(bdev);
    // A size that is not a power of two cannot tile a folio.
    if ((size & (lbs - 1)) || (size & (size - 1)) || size < 512 || size > PAGE_SIZE) {
        pr_err("getblk(): invalid block size %d requested\n", int(size));
        pr_err("logical block size: %d\n", int(lbs));
        dump_stack();
        return nullptr;
    }
    // A successful grow_buffers returns no buffer and holds no reference, so the block is looked
    // up again. The loop ends with a referenced buffer, or with null on a negative result.
    for (;;) {
        buffer_head* bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, size, gfp);
        if (ret < 0)
            return nullptr;
        // Busy buffers of another size hold the folio: let their users run
        // (this processor never preempts a kernel task) before looking
        // again.
        if (ret == 0)
            schedule_timeout_uninterruptible(1);
    }
}

// Takes over the caller's reference: it is handed back with the buffer on success and dropped on a
// failed read.
buffer_head* __bread_slow(buffer_head* bh)
{
    lock_buffer(bh);
    // Another task may have finished reading while this one waited for the lock.
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    // This reference belongs to the completion, which puts it in end_buffer_read_sync; the
    // caller's own keeps the buffer valid for the test after the wait.
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

void bh_readahead(buffer_head* bh, blk_opf_t op_flags)
{
    // Does not wait for the lock: a buffer that is locked by someone else is skipped, as
    // read-ahead is optional.
    if (!buffer_uptodate(bh) && trylock_buffer(bh)) {
        if (!buffer_uptodate(bh))
            __bh_read(bh, op_flags, false);
        else
            unlock_buffer(bh);
    }
}

}  // namespace

// Returns a referenced buffer or null, and never allocates or reads. A find in the page cache is
// installed in the lookup cache for the next time.
buffer_head* __find_get_block(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = lookup_bh_lru(bdev, block, size);
    if (bh) {
        // The cached path bypasses the page-cache lookup that would mark the folio accessed, so it
        // does so here.
        touch_buffer(bh);
        return bh;
    }
    bh = __find_get_block_slow(bdev, block, size);
    if (bh)
        bh_lru_install(bh);
    return bh;
}

buffer_head* __getblk_gfp(block_device* bdev, sector_t block, unsigned size, gfp_t gfp)
{
    buffer_head* bh = __find_get_block(bdev, block, size);
    if (bh)
        return bh;
    return __getblk_slow(bdev, block, size, gfp);
}

// Returns a referenced, up-to-date buffer, or null when the block cannot be had or read.
buffer_head* __bread_gfp(block_device* bdev, sector_t block, unsigned size, gfp_t gfp)
{
    buffer_head* bh = __getblk_gfp(bdev, block, size, gfp);
    if (bh && !buffer_uptodate(bh))
        bh = __bread_slow(bh);
    return bh;
}

void __breadahead(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
    if (bh) {
        bh_readahead(bh, OPF_RAHEAD);
        // The read holds its own reference until it completes, so this one can go at once.
        brelse(bh);
    }
}

// Writes the block after the given one, if it is already cached and dirty; it does not wait for
// the write.
void write_boundary_block(block_device* bdev, sector_t block, unsigned blocksize)
{
    buffer_head* bh = __find_get_block(bdev, block + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            write_dirty_buffer(bh, 0);
        put_bh(bh);
    }
}

// ---- Locking and references ---------------------------------------------------------

void __lock_buffer(buffer_head* bh)
{
    // Sleeps until it has taken the bit itself; unlock_buffer wakes it on the same word and bit.
    out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head* bh)
{
    // Release ordering makes what the holder wrote visible to the next one to take the lock. The
    // bit must be clear before the wake-up, or a woken waiter would go back to sleep.
    clear_bit_unlock(BH_Lock, &bh->b_state);
    wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head* bh)
{
    // Waits for the bit to clear without taking it, so the buffer may be locked again by the time
    // this returns.
    out_of_line_wait_on_bit(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void __brelse(buffer_head* bh)
{
    // A count of zero is reported and left alone, so an extra release does not drive it negative.
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    pr_err("VFS: brelse: Trying to free free buffer\n");
}

namespace {

void __remove_assoc_queue(buffer_head* bh)
{
    // Leaves the entry self-linked, which free_buffer_head checks. Where the folio has a mapping,
    // callers hold that mapping's private_lock.
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    bh->b_assoc_map = nullptr;
}

}  // namespace

void __bforget(buffer_head* bh)
{
    // The contents are given up: without the dirty bit, neither write_dirty_buffer nor fsync
    // writes them.
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        address_space* buffer_mapping = folio_mapping_raw(bh->b_folio);
        spin_guard g(&buffer_mapping->private_lock);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
    }
    __brelse(bh);
}

void touch_buffer(buffer_head* bh) { folio_mark_accessed(bh->b_folio); }

// Returns 1 with the buffer up to date and not locked by this call, or 0 with the buffer locked,
// ready for the caller to start a read.
int bh_uptodate_or_lock(buffer_head* bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

// ---- Dirtying ---------------------------------------------------------------------------

void mark_buffer_dirty(buffer_head* bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    // The common already-dirty case costs no atomic operation.
    if (buffer_dirty(bh))
        return;
    // Of several callers racing to set the bit, one goes on to the folio and the inode.
    if (test_set_buffer_dirty(bh))
        return;
    folio* f = bh->b_folio;
    address_space* mapping = nullptr;
    // A folio already dirty has had its mapping and inode dealt with, so mapping stays null and
    // both steps are skipped.
    if (!folio_test_set_flag(f, PG_dirty)) {
        mapping = folio_mapping_raw(f);
        if (mapping)
            __folio_mark_dirty(f, mapping, 0);
    }
    if (mapping)
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
}

void mark_buffer_dirty_inode(buffer_head* bh, inode* ino)
{
    address_space* mapping = ino->i_mapping;
    // The mapping that owns the buffer's folio, which can differ from the inode's; its
    // private_lock guards the inode's list.
    address_space* buffer_mapping = folio_mapping_raw(bh->b_folio);
    mark_buffer_dirty(bh);
    // The first buffer fixes which mapping's lock guards the list. A buffer from another mapping
    // would be linked under a different lock, hence the check.
    if (!mapping->private_data)
        mapping->private_data = buffer_mapping;
    else
        BUG_ON(mapping->private_data != buffer_mapping);
    // A buffer already tied to an inode stays on its list.
    if (!bh->b_assoc_map) {
        spin_guard g(&buffer_mapping->private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
        bh->b_assoc_map = mapping;
    }
}

void mark_buffer_write_io_error(buffer_head* bh)
{
    set_buffer_write_io_error(bh);
    // The error goes to the mapping that owns the folio and, below, to the inode mapping the
    // buffer is tied to, so that a failed metadata write is recorded for that inode as well.
    if (bh->b_folio && folio_mapping_raw(bh->b_folio))
        buffer_record_write_error(folio_mapping_raw(bh->b_folio), -EIO);
    if (bh->b_assoc_map)
        buffer_record_write_error(bh->b_assoc_map, -EIO);
}

void mark_buffer_async_write_endio(buffer_head* bh, bh_end_io_t handler)
{
    bh->b_end_io = handler;
    set_buffer_async_write(bh);
}

void mark_buffer_async_write(buffer_head* bh) { mark_buffer_async_write_endio(bh, end_buffer_async_write); }

// ---- I/O --------------------------------------------------------------------------------

namespace {

void end_bio_bh_io_sync(bio* b)
{
    auto* bh = static_cast<buffer_head*>(b->private_);
    if (bio_flagged(b, BIOF_QUIET))
        set_bit(BH_Quiet, &bh->b_state);
    // A zero status means success, so the handler gets 1 for a good transfer and 0 for a failed
    // one.
    bh->b_end_io(bh, !b->status);
    bio_put(b);
}

}  // namespace

// The caller passes in a locked, mapped buffer with b_end_io set and a reference for the handler
// to put. The call does not wait, and the handler unlocks the buffer.
void submit_bh(blk_opf_t opf, buffer_head* bh)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));
    // A rewrite clears the error of the last write.
    if (test_set_buffer_req(bh) && op_is_write(opf))
        clear_buffer_write_io_error(bh);
    if (buffer_meta(bh))
        opf |= OPF_META;
    if (buffer_prio(bh))
        opf |= OPF_PRIO;
    // The allocation may not start I/O of its own, as that could end up waiting on the buffer
    // locked here.
    bio* b = bio_alloc_bioset(bh->b_bdev, 1, opf, GFP_NOIO, &fs_bio_set);
    // Converts the block number to 512-byte sectors: block 10 of 4096 bytes starts at sector 10 *
    // 8 = 80.
    b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
    bio_add_folio_nofail(b, bh->b_folio, bh->b_size, bh_offset(bh));
    b->end_io = end_bio_bh_io_sync;
    b->private_ = bh;
    guard_bio_eod(b);
    submit_bio(b);
}

// The caller holds the lock, which the completion releases. Without wait the result is 0 whatever
// becomes of the read.
int __bh_read(buffer_head* bh, blk_opf_t op_flags, bool wait)
{
    BUG_ON(!buffer_locked(bh));
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ | op_flags, bh);
    if (wait) {
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            return -EIO;
    }
    return 0;
}

// Starts the reads and reports nothing; callers wait on the buffers and test them. With force_lock
// it waits for a locked buffer, otherwise it passes over it.
void __bh_read_batch(int nr, buffer_head* bhs[], blk_opf_t op_flags, bool force_lock)
{
    for (int i = 0; i < nr; ++i) {
        buffer_head* bh = bhs[i];
        if (buffer_uptodate(bh))
            continue;
        if (force_lock)
            lock_buffer(bh);
        else if (!trylock_buffer(bh))
            continue;
        // Checked again under the lock, as a read by someone else may have just ended.
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
            continue;
        }
        get_bh(bh);
        bh->b_end_io = end_buffer_read_sync;
        submit_bh(REQ_OP_READ | op_flags, bh);
    }
}

void write_dirty_buffer(buffer_head* bh, blk_opf_t op_flags)
{
    lock_buffer(bh);
    // The bit is cleared before the write is submitted, so a change made during the I/O sets it
    // again and leads to another write. A clean buffer needs none.
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(REQ_OP_WRITE | op_flags, bh);
}

// Returns 0 when the buffer was already clean or was written, and -EIO when it has no block or the
// write failed.
int __sync_dirty_buffer(buffer_head* bh, blk_opf_t op_flags)
{
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    // A dirty buffer without a block has nowhere to go.
    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(REQ_OP_WRITE | op_flags, bh);
    wait_on_buffer(bh);
    // end_buffer_write_sync clears the uptodate bit on failure, which is how the error reaches
    // this point.
    return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head* bh) { return __sync_dirty_buffer(bh, OPF_SYNC); }

void end_buffer_read_sync(buffer_head* bh, int uptodate)
{
    // A failed read only clears the bit: failed read-aheads are expected.
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    // The uptodate bit is settled before the unlock, because waiters test it as soon as they wake.
    // The reference goes last, as it keeps the buffer alive through the unlock.
    unlock_buffer(bh);
    put_bh(bh);
}

void end_buffer_write_sync(buffer_head* bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        // Records the failure with the mappings, so it can be reported even if nobody waits on
        // this buffer.
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

namespace {

// Ends one buffer's part in a folio read or write (bit: BH_Async_Read or
// BH_Async_Write): clears the bit and unlocks the buffer. True for the
// last of the folio's buffers under that I/O, whose caller then finishes
// the folio; with interrupts off, exactly one completion sees it.
bool end_async_buffer(buffer_head* bh, unsigned bit, bool* all_uptodate)
{
    // The lock of the ring's first buffer serves for the whole folio, so completions for different
    // buffers of it take turns.
    buffer_head* first = folio_buffers(bh->b_folio);
    spin_irqsave_guard g(&first->b_uptodate_lock);
    // Cleared before the scan: with two buffers in flight, the first completion still sees the
    // other's bit and returns false, and the second sees none and returns true.
    clear_bit(bit, &bh->b_state);
    unlock_buffer(bh);
    bool uptodate = true;
    buffer_head* tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            uptodate = false;
        // Another buffer is still under I/O; all_uptodate is left unset, so callers read it only
        // after a true result.
        if (test_bit(bit, &tmp->b_state)) {
            BUG_ON(!buffer_locked(tmp));
            return false;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    *all_uptodate = uptodate;
    return true;
}

}  // namespace

void end_buffer_async_read(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    folio* f = bh->b_folio;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
        folio_set_flag(f, PG_error);
    }
    bool folio_uptodate = false;
    if (!end_async_buffer(bh, BH_Async_Read, &folio_uptodate))
        return;
    // One buffer that is not up to date, even if it took no part in this read, keeps the folio
    // from being marked.
    if (folio_uptodate)
        folio_set_flag(f, PG_uptodate);
    // The folio lock was held for the read; releasing it wakes those waiting for the data.
    folio_unlock(f);
}

void end_buffer_async_read_io(buffer_head* bh, int uptodate) { end_buffer_async_read(bh, uptodate); }

void end_buffer_async_write(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    folio* f = bh->b_folio;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        folio_set_flag(f, PG_error);
    }
    bool all_uptodate;
    // all_uptodate is not needed here: writeback ends whether or not the writes succeeded, and
    // errors have been recorded above.
    if (end_async_buffer(bh, BH_Async_Write, &all_uptodate))
        folio_end_writeback(f);
}

// ---- Associated buffers and fsync ------------------------------------------------------

namespace {

buffer_head* bh_entry(list_head* link) { return container_of(link, buffer_head, b_assoc_buffers); }

// Waits for every locked buffer of the list, from its tail: 0 or -EIO.
int osync_buffers_list(spinlock_t* lock, list_head* list)
{
    int err = 0;
    spin_lock(lock);
repeat:
    for (list_head* p = list->prev; p != list; p = p->prev) {
        buffer_head* bh = bh_entry(p);
        if (buffer_locked(bh)) {
            // Keeps the buffer alive while the lock is dropped for the wait.
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err = -EIO;
            brelse(bh);
            spin_lock(lock);
            // The list may have changed while the lock was dropped, so p cannot be trusted and the
            // walk starts over.
            goto repeat;
        }
    }
    spin_unlock(lock);
    return err;
}

// Works in two passes: the first moves dirty or locked buffers to a private list and starts the
// writes, the second waits for them. Starting them all first lets the writes run together.
int fsync_buffers_list(spinlock_t* lock, list_head* list)
{
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    int err = 0;
    blk_plug plug;
    blk_start_plug(&plug);
    spin_lock(lock);
    while (!list_empty(list)) {
        buffer_head* bh = bh_entry(list->next);
        address_space* mapping = bh->b_assoc_map;
        // Unlinks clean, unlocked buffers for good; they need neither a write nor a wait.
        __remove_assoc_queue(bh);
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            // Restored so that mark_buffer_dirty_inode still sees the buffer as tied and does not
            // move it off tmp, and so that a write error reaches this mapping.
            bh->b_assoc_map = mapping;
            if (buffer_dirty(bh)) {
                // The lock is dropped for the write, which can sleep on the buffer lock.
                get_bh(bh);
                spin_unlock(lock);
                write_dirty_buffer(bh, OPF_SYNC);
                brelse(bh);
                spin_lock(lock);
            }
        }
    }
    spin_unlock(lock);
    // Releases the gathered requests before the second pass waits for them.
    blk_finish_plug(&plug);

    spin_lock(lock);
    while (!list_empty(&tmp)) {
        // list_add pushed at the front, so the tail is the buffer whose write was started first.
        buffer_head* bh = bh_entry(tmp.prev);
        get_bh(bh);
        address_space* mapping = bh->b_assoc_map;
        __remove_assoc_queue(bh);
        // Dirtied again since: it stays tied to the inode.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &mapping->private_list);
            bh->b_assoc_map = mapping;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);
    // Waits for locked buffers now on the inode's list, such as those tied to it again while the
    // lock was dropped.
    int err2 = osync_buffers_list(lock, list);
    return err ? err : err2;
}

}  // namespace

int sync_mapping_buffers(address_space* mapping)
{
    auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
    // A null private_data means no buffer was ever tied to this mapping, so there is no lock to
    // take either.
    if (!buffer_mapping || list_empty(&mapping->private_list))
        return 0;
    return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}

// Writes file data first, then the tied buffers, then the inode. A failed data write returns at
// once; after that the later steps still run and the first error is kept.
int generic_buffers_fsync_noflush(file* f, loff_t start, loff_t end, bool datasync)
{
    inode* ino = f->f_mapping->host;
    int err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;
    int ret = sync_mapping_buffers(ino->i_mapping);
    // With datasync the inode is written only if I_DIRTY_DATASYNC is set, so other inode changes
    // do not cost a write.
    if ((ino->i_state & I_DIRTY_ALL) && (!datasync || (ino->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(ino, 1);
        if (!ret)
            ret = err;
    }
    err = file_check_and_advance_wb_err(f);
    if (!ret)
        ret = err;
    return ret;
}

int generic_buffers_fsync(file* f, loff_t start, loff_t end, bool datasync)
{
    int ret = generic_buffers_fsync_noflush(f, start, end, datasync);
    // The device cache is flushed only after everything before it succeeded.
    if (!ret)
        ret = blkdev_issue_flush(f->f_mapping->host->i_sb->s_bdev);
    return ret;
}

int inode_has_buffers(inode* ino) { return !list_empty(&ino->i_data.private_list); }

// Unties the buffers without writing them; their dirty bits and references stay as they are.
void invalidate_inode_buffers(inode* ino)
{
    if (!inode_has_buffers(ino))
        return;
    address_space* mapping = &ino->i_data;
    auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
    spin_guard g(&buffer_mapping->private_lock);
    while (!list_empty(&mapping->private_list))
        __remove_assoc_queue(bh_entry(mapping->private_list.next));
}

// Returns 1 when no buffers remain tied, or 0 on meeting a dirty one. Clean buffers ahead of it
// have been untied by then.
int remove_inode_buffers(inode* ino)
{
    int ret = 1;
    if (!inode_has_buffers(ino))
        return ret;
    address_space* mapping = &ino->i_data;
    auto* buffer_mapping = static_cast<address_space*>(mapping->private_data);
    spin_guard g(&buffer_mapping->private_lock);
    while (!list_empty(&mapping->private_list)) {
        buffer_head* bh = bh_entry(mapping->private_list.next);
        if (buffer_dirty(bh)) {
            ret = 0;
            break;
        }
        __remove_assoc_queue(bh);
    }
    return ret;
}

// ---- Release ------------------------------------------------------------------------------

namespace {

bool buffer_busy(const buffer_head* bh)
{
    // A reference, unwritten data or a held lock each rule out freeing.
    return atomic_read(&bh->b_count) || (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}

// Detaches the folio's ring when every buffer is idle.
bool drop_buffers(folio* f, buffer_head** buffers_to_free)
{
    buffer_head* head = folio_buffers(f);
    buffer_head* bh = head;
    do {
        // The whole ring is checked before anything is changed, so a refusal leaves it intact.
        if (buffer_busy(bh))
            return false;
        bh = bh->b_this_page;
    } while (bh != head);
    do {
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    *buffers_to_free = head;
    folio_clear_flag(f, PG_private);
    f->pg.private_ = 0;
    // Puts the reference that folio_attach_private took for the ring.
    folio_put(f);
    return true;
}

}  // namespace

// Frees all of the folio's buffers or none. The caller holds the folio lock and keeps its own
// folio reference, as drop_buffers puts one.
bool try_to_free_buffers(folio* f)
{
    BUG_ON(!folio_test_locked(f));
    if (folio_test_writeback(f))
        return false;
    if (WARN_ON_ONCE(!folio_buffers(f)))
        return true;
    address_space* mapping = folio_mapping_raw(f);
    buffer_head* buffers_to_free = nullptr;
    bool ret;
    if (!mapping) {
        ret = drop_buffers(f, &buffers_to_free);
    } else {
        // Held across both the detach and the cancelling of the dirty flag, so that lookups by
        // block cannot take a buffer in between.
        spin_guard g(&mapping->private_lock);
        ret = drop_buffers(f, &buffers_to_free);
        // Buffers that were all clean mean the folio's data is on disk.
        if (ret && folio_test_dirty(f))
            __folio_cancel_dirty(f);
    }
    // Once detached the ring cannot be reached through the folio, so it is freed outside the lock.
    if (buffers_to_free) {
        buffer_head* bh = buffers_to_free;
        do {
            buffer_head* next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}

// Reports on the folio's buffers under the folio lock; a folio without buffers gives false for
// both, even if it is itself under writeback.
void buffer_check_dirty_writeback(folio* f, bool* dirty, bool* writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!folio_test_locked(f));
    buffer_head* head = folio_buffers(f);
    if (!head)
        return;
    if (folio_test_writeback(f))
        *writeback = true;
    buffer_head* bh = head;
    do {
        // A locked buffer counts as under I/O, even when the folio's writeback flag is clear.
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}

void buffer_init()
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD | SLAB_PANIC, nullptr);
    // 10 % of the pages that can hold buffers, at 64 buffer heads a page.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    // For 100000 such pages, nrpages is 10000 and the limit is 640000 buffer heads.
    max_buffer_heads = nrpages * 64;
    int ret = cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
    WARN_ON(ret < 0);
}

EXPORT_SYMBOL(alloc_buffer_head);
EXPORT_SYMBOL(alloc_page_buffers);
EXPORT_SYMBOL(__bforget);
EXPORT_SYMBOL(__bh_read);
EXPORT_SYMBOL(__bh_read_batch);
EXPORT_SYMBOL(bh_uptodate_or_lock);
EXPORT_SYMBOL(__bread_gfp);
EXPORT_SYMBOL(__breadahead);
EXPORT_SYMBOL(__brelse);
EXPORT_SYMBOL(buffer_check_dirty_writeback);
EXPORT_SYMBOL(create_empty_buffers);
EXPORT_SYMBOL(end_buffer_async_read);
EXPORT_SYMBOL(end_buffer_async_read_io);
EXPORT_SYMBOL(end_buffer_async_write);
EXPORT_SYMBOL(end_buffer_read_sync);
EXPORT_SYMBOL(end_buffer_write_sync);
EXPORT_SYMBOL(__find_get_block);
EXPORT_SYMBOL(folio_alloc_buffers);
EXPORT_SYMBOL(folio_create_buffers);
EXPORT_SYMBOL(folio_create_empty_buffers);
EXPORT_SYMBOL(folio_set_bh);
EXPORT_SYMBOL(free_buffer_head);
EXPORT_SYMBOL(generic_buffers_fsync);
EXPORT_SYMBOL(generic_buffers_fsync_noflush);
EXPORT_SYMBOL(__getblk_gfp);
EXPORT_SYMBOL(has_bh_in_lru);
EXPORT_SYMBOL(invalidate_bh_lrus);
EXPORT_SYMBOL(invalidate_bh_lrus_cpu);
EXPORT_SYMBOL(invalidate_inode_buffers);
EXPORT_SYMBOL(__lock_buffer);
EXPORT_SYMBOL(mark_buffer_async_write);
EXPORT_SYMBOL(mark_buffer_async_write_endio);
EXPORT_SYMBOL(mark_buffer_dirty);
EXPORT_SYMBOL(mark_buffer_dirty_inode);
EXPORT_SYMBOL(mark_buffer_write_io_error);
EXPORT_SYMBOL(submit_bh);
EXPORT_SYMBOL(__sync_dirty_buffer);
EXPORT_SYMBOL(sync_dirty_buffer);
EXPORT_SYMBOL(sync_mapping_buffers);
EXPORT_SYMBOL(touch_buffer);
EXPORT_SYMBOL(try_to_free_buffers);
EXPORT_SYMBOL(unlock_buffer);
EXPORT_SYMBOL(__wait_on_buffer);
EXPORT_SYMBOL(write_boundary_block);
EXPORT_SYMBOL(write_dirty_buffer);

}  // namespace orvek
