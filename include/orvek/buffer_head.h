// Buffer records: one block inside a page-cache folio. The buffers of a
// folio form a ring hanging off its private word, head at offset 0.
// TODO(interim): only the record, the ring, references, the lock bit and
// the lookup cache exist until buffer I/O is built.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct folio;
struct block_device;
struct address_space;
struct buffer_head;

using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

enum bh_state_bits : unsigned {
    BH_Uptodate,
    BH_Dirty,
    BH_Lock,
    BH_Req,
    BH_Mapped,
    BH_New,
    BH_Async_Read,
    BH_Async_Write,
    BH_Delay,
    BH_Boundary,
    BH_Write_EIO,
    BH_Unwritten,
    BH_Quiet,
    BH_Meta,
    BH_Prio,
};

struct buffer_head {
    unsigned long b_state;
    buffer_head* b_this_page;  // next buffer of the folio's ring
    folio* b_folio;
    u64 b_blocknr;
    u32 b_size;
    char* b_data;
    block_device* b_bdev;
    bh_end_io_t b_end_io;
    void* b_private;
    list_head b_assoc_buffers;
    address_space* b_assoc_map;
    atomic_t b_count;
    spinlock_t b_uptodate_lock;
};

// The folio's ring, or null.
buffer_head* folio_buffers(const folio* f);
buffer_head* alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head* bh);
void folio_set_bh(buffer_head* bh, folio* f, unsigned long offset);
// Gives the folio a ring of buffers of blocksize bytes with the given state
// bits, taking the ring's folio reference.
void folio_create_empty_buffers(folio* f, unsigned long blocksize, unsigned long b_state);

void get_bh(buffer_head* bh);
void put_bh(buffer_head* bh);
void __brelse(buffer_head* bh);
bool buffer_locked(const buffer_head* bh);
bool buffer_uptodate(const buffer_head* bh);
bool buffer_dirty(const buffer_head* bh);
// Takes BH_Lock unless it is set: true when taken.
bool trylock_buffer(buffer_head* bh);
void __lock_buffer(buffer_head* bh);
void lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);

// The per-processor lookup cache: each slot holds a reference.
void bh_lru_install(buffer_head* bh);
void invalidate_bh_lrus();
bool has_bh_in_lru(int cpu);

// Writes the buffers tied to the mapping (a file's metadata blocks) and
// waits for them: 0 or the first error.
ORVEK_C_BEGIN
int sync_mapping_buffers(address_space* mapping);
ORVEK_C_END

}  // namespace orvek
