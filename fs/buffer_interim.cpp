// TODO(interim): buffer records of a mapping before buffer heads exist: no
// inode has any, so they are never over their share of memory.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/buffer_head.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

int buffer_heads_over_limit;

int inode_has_buffers(inode*) { return 0; }
int remove_inode_buffers(inode*) { return 1; }

// TODO(interim): the ring of a folio's buffers, their references, lock bit
// and the lookup cache; no I/O.
namespace {

constexpr unsigned BH_LRU_SIZE = 16;
buffer_head* bh_lru[BH_LRU_SIZE];  // most recently used first

}  // namespace

buffer_head* folio_buffers(const folio* f)
{
    // The private word is a buffer pointer only while PG_private is set.
    if (!folio_test_private(f))
        return nullptr;
    return reinterpret_cast<buffer_head*>(f->pg.private_);
}

buffer_head* alloc_buffer_head(gfp_t gfp)
{
    // Zeroed memory gives no state bits and a count of 0. The list head still needs its own setup,
    // because list_empty in free_buffer_head is false for a zeroed one.
    auto* bh = static_cast<buffer_head*>(kzalloc(sizeof(buffer_head), gfp));
    if (bh)
        INIT_LIST_HEAD(&bh->b_assoc_buffers);
    return bh;
}

void free_buffer_head(buffer_head* bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kfree(bh);
}

void folio_set_bh(buffer_head* bh, folio* f, unsigned long offset)
{
    BUG_ON(offset >= PAGE_SIZE * unsigned(folio_nr_pages(f)));
    bh->b_folio = f;
    bh->b_data = static_cast<char*>(page_address(&f->pg)) + offset;
}

// Builds one buffer per block and closes them into a ring: a 4096-byte folio with 1024-byte blocks
// gets four, at 0, 1024, 2048 and 3072. blocksize must not be zero, or the loop would not advance.
// Allocation is not checked because __GFP_NOFAIL rules out failure.
void folio_create_empty_buffers(folio* f, unsigned long blocksize, unsigned long b_state)
{
    unsigned long size = PAGE_SIZE * unsigned(folio_nr_pages(f));
    buffer_head* head = nullptr;
    buffer_head* tail = nullptr;
    for (unsigned long off = 0; off < size; off += blocksize) {
        buffer_head* bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
        // All ones, so that an unmapped buffer is not taken for block 0.
        bh->b_blocknr = ~u64(0);
        bh->b_size = u32(blocksize);
        bh->b_state = b_state;
        if (folio_test_dirty(f))
            bh->b_state |= 1ul << BH_Dirty;
        if (folio_test_uptodate(f))
            bh->b_state |= 1ul << BH_Uptodate;
        folio_set_bh(bh, f, off);
        if (tail)
            tail->b_this_page = bh;
        else
            head = bh;
        tail = bh;
    }
    tail->b_this_page = head;
    // The attached ring holds a reference on the folio. The pointer is stored before the flag that
    // makes folio_buffers use it.
    folio_get(f);
    f->pg.private_ = reinterpret_cast<unsigned long>(head);
    folio_set_flag(f, PG_private);
}

void get_bh(buffer_head* bh) { atomic_inc(&bh->b_count); }
void put_bh(buffer_head* bh) { atomic_dec(&bh->b_count); }

void __brelse(buffer_head* bh)
{
    // A release with no reference held is only logged, so the count does not go below zero.
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    pr_err("VFS: brelse: Trying to free free buffer\n");
}

bool buffer_locked(const buffer_head* bh) { return test_bit(BH_Lock, &bh->b_state); }
bool buffer_uptodate(const buffer_head* bh) { return test_bit(BH_Uptodate, &bh->b_state); }
bool buffer_dirty(const buffer_head* bh) { return test_bit(BH_Dirty, &bh->b_state); }
bool trylock_buffer(buffer_head* bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }

void __lock_buffer(buffer_head* bh) { out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE); }

void lock_buffer(buffer_head* bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}

void unlock_buffer(buffer_head* bh)
{
    // The bit is cleared with release ordering before the wake-up, so the next holder sees the
    // data written under the lock and a woken waiter finds it free.
    clear_bit_unlock(BH_Lock, &bh->b_state);
    wake_up_bit(&bh->b_state, BH_Lock);
}

void bh_lru_install(buffer_head* bh)
{
    // A buffer found in slot 3 moves to slot 0 while slots 0 to 2 shift down by one, and its count
    // is unchanged. A buffer not found starts from the last slot, whose entry is pushed out.
    unsigned from = BH_LRU_SIZE - 1;
    bool present = false;
    for (unsigned i = 0; i < BH_LRU_SIZE; ++i)
        if (bh_lru[i] == bh) {
            from = i;
            present = true;
            break;
        }
    if (!present) {
        // A new slot holds a reference; the least recently used one goes.
        get_bh(bh);
        if (bh_lru[from])
            __brelse(bh_lru[from]);
    }
    for (unsigned i = from; i > 0; --i)
        bh_lru[i] = bh_lru[i - 1];
    bh_lru[0] = bh;
}

bool has_bh_in_lru(int)
{
    for (buffer_head* bh : bh_lru)
        if (bh)
            return true;
    return false;
}

void invalidate_bh_lrus()
{
    if (!has_bh_in_lru(0))
        return;
    // Iterates by reference so that each slot is really emptied; a pointer left behind would be
    // released twice.
    for (buffer_head*& bh : bh_lru) {
        if (bh)
            __brelse(bh);
        bh = nullptr;
    }
}

}  // namespace orvek
