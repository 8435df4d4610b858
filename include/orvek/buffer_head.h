// Buffer heads: one block of a block device, or one block-sized piece of a
// file, inside a page-cache folio. The buffers of a folio form a ring
// hanging off its private word, head at offset 0, ordered by offset; the
// ring holds one folio reference. Each buffer can be read or written on its
// own with a one-segment bio.
//
// A file system maps file blocks to device blocks with one callback,
// get_block; the block-mapped folio operations below (reading a folio,
// writing it out, preparing and committing a write, truncating inside a
// block) drive buffers through it.
//
// Locking: BH_Lock is a buffer's I/O lock (waiters sleep on bit 2 of
// b_state); the folio lock excludes truncation; the mapping's private_lock
// guards ring attachment against lookups and the inode-associated lists.
// Completion handlers run in interrupt context.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bio.h>
#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/pagemap.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct address_space;
struct block_device;
struct buffer_head;
struct file;
struct folio;
struct inode;
struct iomap;
struct page;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;

using sector_t = u64;
using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

enum bh_state_bits : unsigned {
    BH_Uptodate,     // holds valid data
    BH_Dirty,        // must be written
    BH_Lock,         // locked for I/O or exclusive use
    BH_Req,          // submitted for I/O at least once
    BH_Mapped,       // b_bdev and b_blocknr are valid
    BH_New,          // newly allocated by get_block and not yet written
    BH_Async_Read,   // under a folio read
    BH_Async_Write,  // under a folio write
    BH_Delay,        // space reserved, no block allocated yet
    BH_Boundary,     // the next block on disk is not contiguous
    BH_Write_EIO,    // the last write failed
    BH_Unwritten,    // allocated but not written: reads as zeros
    BH_Quiet,        // log no I/O errors
    BH_Meta,         // submit as metadata
    BH_Prio,         // submit with priority
};

struct buffer_head {
    unsigned long b_state;     // bh_state_bits, changed atomically
    buffer_head* b_this_page;  // next buffer of the folio's ring
    folio* b_folio;
    u64 b_blocknr;             // in units of b_size; -1 until mapped
    u32 b_size;
    char* b_data;
    block_device* b_bdev;
    bh_end_io_t b_end_io;
    void* b_private;           // the completion handler's
    list_head b_assoc_buffers; // on an inode mapping's private_list
    address_space* b_assoc_map;
    atomic_t b_count;          // references: a referenced buffer is never freed
    spinlock_t b_uptodate_lock; // in a ring's head: serialises its folio's completions
};

// Maps file block `iblock` of `ino` for a buffer whose b_size is the
// block size, allocating a block when create is 1: 0 or an error. A block
// on disk sets BH_Mapped, b_bdev and b_blocknr (and BH_New when just
// allocated); a hole stays unmapped.
using get_block_t = int(inode* ino, sector_t iblock, buffer_head* bh_result, int create);

// ---- State bits ---------------------------------------------------------------

#define ORVEK_BUFFER_FNS(bit, name)                                                                         \
    inline bool buffer_##name(const buffer_head* bh) { return test_bit(BH_##bit, &bh->b_state); }        \
    inline void set_buffer_##name(buffer_head* bh)                                                        \
    {                                                                                                     \
        if (!test_bit(BH_##bit, &bh->b_state))                                                            \
            set_bit(BH_##bit, &bh->b_state);                                                              \
    }                                                                                                     \
    inline void clear_buffer_##name(buffer_head* bh) { clear_bit(BH_##bit, &bh->b_state); }
#define ORVEK_TAS_BUFFER_FNS(bit, name)                                                                     \
    inline bool test_set_buffer_##name(buffer_head* bh) { return test_and_set_bit(BH_##bit, &bh->b_state); } \
    inline bool test_clear_buffer_##name(buffer_head* bh) { return test_and_clear_bit(BH_##bit, &bh->b_state); }

ORVEK_BUFFER_FNS(Uptodate, uptodate)
ORVEK_BUFFER_FNS(Dirty, dirty)
ORVEK_TAS_BUFFER_FNS(Dirty, dirty)
ORVEK_BUFFER_FNS(Lock, locked)
ORVEK_BUFFER_FNS(Req, req)
ORVEK_TAS_BUFFER_FNS(Req, req)
ORVEK_BUFFER_FNS(Mapped, mapped)
ORVEK_BUFFER_FNS(New, new)
ORVEK_BUFFER_FNS(Async_Read, async_read)
ORVEK_BUFFER_FNS(Async_Write, async_write)
ORVEK_BUFFER_FNS(Delay, delay)
ORVEK_BUFFER_FNS(Boundary, boundary)
ORVEK_BUFFER_FNS(Write_EIO, write_io_error)
ORVEK_BUFFER_FNS(Unwritten, unwritten)
ORVEK_BUFFER_FNS(Meta, meta)
ORVEK_BUFFER_FNS(Prio, prio)

#undef ORVEK_BUFFER_FNS
#undef ORVEK_TAS_BUFFER_FNS

// The buffer's offset inside its folio.
unsigned long bh_offset(const buffer_head* bh);

inline void map_bh(buffer_head* bh, block_device* bdev, sector_t block, u32 size)
{
    set_buffer_mapped(bh);
    bh->b_bdev = bdev;
    bh->b_blocknr = block;
    bh->b_size = size;
}

ORVEK_C_BEGIN

// ---- Allocation and the folio's ring --------------------------------------------

// The limit of allocated buffer heads (buffer_heads_over_limit and
// try_to_free_buffers, which reclaim uses, are declared in <orvek/pagemap.h>).
extern unsigned long max_buffer_heads;

// The folio's ring, or null.
buffer_head* folio_buffers(const folio* f);
// A zeroed, counted buffer with an empty associated-list link, or null.
buffer_head* alloc_buffer_head(gfp_t gfp);
// The buffer must be on no associated list.
void free_buffer_head(buffer_head* bh);
// A null-terminated chain covering the folio in steps of size, head at
// offset 0, each unmapped; null when an allocation fails (with retry set,
// none does).
buffer_head* folio_alloc_buffers(folio* f, unsigned long size, bool retry);
buffer_head* alloc_page_buffers(page* pg, unsigned long size, bool retry);
void folio_set_bh(buffer_head* bh, folio* f, unsigned long offset);
// Gives the folio a ring of blocksize buffers with the given state bits
// (plus dirty and up to date as the folio is), taking the ring's folio
// reference.
void folio_create_empty_buffers(folio* f, unsigned long blocksize, unsigned long b_state);
void create_empty_buffers(page* pg, unsigned long blocksize, unsigned long b_state);
// The locked folio's ring, created with the inode's block size if needed.
buffer_head* folio_create_buffers(folio* f, inode* ino, unsigned int b_state);

// ---- Lookup and creation on a block device ---------------------------------------

// The cached buffer with a new reference, or null.
buffer_head* __find_get_block(block_device* bdev, sector_t block, unsigned size);
// The buffer with a reference, created in the device's page cache when
// needed; null for an invalid size or a block beyond the device.
buffer_head* __getblk_gfp(block_device* bdev, sector_t block, unsigned size, gfp_t gfp);
// An up-to-date buffer with a reference, read when needed; null on failure.
buffer_head* __bread_gfp(block_device* bdev, sector_t block, unsigned size, gfp_t gfp);
// Starts reading the block ahead of its use.
void __breadahead(block_device* bdev, sector_t block, unsigned size);
// Starts writing block + 1 when it is cached and dirty.
void write_boundary_block(block_device* bdev, sector_t block, unsigned blocksize);

// ---- Locking and references -------------------------------------------------------

void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
// Drops a reference; one of a buffer without any is reported and ignored.
void __brelse(buffer_head* bh);
// Forgets the buffer's data (clean, off its associated list) and drops a
// reference.
void __bforget(buffer_head* bh);
void touch_buffer(buffer_head* bh);
// 1 when up to date; else locks it and returns 0 (1, unlocked, if it became
// up to date meanwhile).
int bh_uptodate_or_lock(buffer_head* bh);

// ---- Dirtying ------------------------------------------------------------------------

void mark_buffer_dirty(buffer_head* bh);
// Also ties the buffer to the inode, whose fsync then writes it.
void mark_buffer_dirty_inode(buffer_head* bh, inode* ino);
void mark_buffer_write_io_error(buffer_head* bh);
void mark_buffer_async_write(buffer_head* bh);
void mark_buffer_async_write_endio(buffer_head* bh, bh_end_io_t handler);

// ---- I/O -----------------------------------------------------------------------------

// Submits one locked, mapped buffer with its b_end_io set.
void submit_bh(blk_opf_t opf, buffer_head* bh);
// Reads a locked buffer; with wait, 0 or -EIO.
int __bh_read(buffer_head* bh, blk_opf_t op_flags, bool wait);
void __bh_read_batch(int nr, buffer_head* bhs[], blk_opf_t op_flags, bool force_lock);
void write_dirty_buffer(buffer_head* bh, blk_opf_t op_flags);
int __sync_dirty_buffer(buffer_head* bh, blk_opf_t op_flags);
int sync_dirty_buffer(buffer_head* bh);

void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_async_read(buffer_head* bh, int uptodate);
void end_buffer_async_read_io(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);

// ---- Associated buffers and fsync ---------------------------------------------------

// Writes the buffers tied to the mapping (a file's metadata blocks) and
// waits for them: 0 or -EIO.
int sync_mapping_buffers(address_space* mapping);
int generic_buffers_fsync_noflush(file* f, loff_t start, loff_t end, bool datasync);
// The same, then a cache flush of the device.
int generic_buffers_fsync(file* f, loff_t start, loff_t end, bool datasync);
void invalidate_inode_buffers(inode* ino);

// ---- Release -------------------------------------------------------------------------

void buffer_check_dirty_writeback(folio* f, bool* dirty, bool* writeback);
// The per-processor lookup cache: each slot holds a reference.
void bh_lru_install(buffer_head* bh);
void invalidate_bh_lrus();
void invalidate_bh_lrus_cpu();
bool has_bh_in_lru(int cpu);
int buffer_exit_cpu_dead(unsigned int cpu);
void buffer_init();

// ---- Block-mapped folio operations ---------------------------------------------------

// Reads a locked folio block by block; it is unlocked when the read ends.
int block_read_full_folio(folio* f, get_block_t* get_block);
// Writes a locked dirty folio out (unlocked on return): 0 or an error.
int block_write_full_page(page* pg, get_block_t* get_block, writeback_control* wbc);
int __block_write_full_folio(inode* ino, folio* f, get_block_t* get_block, writeback_control* wbc,
                             bh_end_io_t handler);
// A locked folio at pos, prepared for a copy of len bytes; on an error
// *pagep is null.
int block_write_begin(address_space* mapping, loff_t pos, unsigned len, page** pagep, get_block_t* get_block);
int __block_write_begin(page* pg, loff_t pos, unsigned len, get_block_t* get_block);
// Prepares [pos, pos + len) of a locked folio through get_block or, when
// it is null, the iomap.
int __block_write_begin_int(folio* f, loff_t pos, unsigned len, get_block_t* get_block, const iomap* map);
// After the copy: the bytes committed (0 after a short copy into a folio
// that is not up to date).
int block_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                    void* fsdata);
// The same, then the file size, the folio's unlock and release.
int generic_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                      void* fsdata);
int block_commit_write(page* pg, unsigned from, unsigned to);
void __block_commit_write(folio* f, size_t from, size_t to);
// Write-begin for file systems without holes: zeros are written from the
// initialised size *bytes up to pos first.
int cont_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, page** pagep, void** fsdata,
                     get_block_t* get_block, loff_t* bytes);
int generic_cont_expand_simple(inode* ino, loff_t size);
int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block);
bool block_dirty_folio(address_space* mapping, folio* f);
void block_invalidate_folio(folio* f, size_t offset, size_t length);
bool block_is_partially_uptodate(folio* f, size_t from, size_t count);
int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block);
sector_t generic_block_bmap(address_space* mapping, sector_t block, get_block_t* get_block);
void folio_zero_new_buffers(folio* f, size_t from, size_t to);
void clean_bdev_aliases(block_device* bdev, sector_t block, sector_t len);

ORVEK_C_END

// ---- Wrappers ------------------------------------------------------------------------

inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_count); }
inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_count); }
inline void brelse(buffer_head* bh)
{
    if (bh)
        __brelse(bh);
}
inline void bforget(buffer_head* bh)
{
    if (bh)
        __bforget(bh);
}
inline bool trylock_buffer(buffer_head* bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }
inline void lock_buffer(buffer_head* bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head* bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
inline buffer_head* __getblk(block_device* bdev, sector_t block, unsigned size)
{
    return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
inline buffer_head* __bread(block_device* bdev, sector_t block, unsigned size)
{
    return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}

}  // namespace orvek
