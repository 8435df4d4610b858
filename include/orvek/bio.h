// Bios: one block I/O operation on a contiguous range of 512-byte sectors
// of a block device, with the memory it moves described by a table of page
// segments. Bios come from bio sets (slab-backed pools with a reserve, an
// optional per-CPU cache and an optional rescuer), are filled with pages,
// submitted, split and chained, and completed through their end_io
// callback, usually in interrupt context.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/mempool.h>
#include <orvek/types.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>

namespace orvek {

struct bio;
struct bioset;
struct block_device;
struct folio;
struct kmem_cache;
struct page;
struct request_queue;
struct workqueue;

// The operation word: the operation code in the low 8 bits, flags above.
using blk_opf_t = u32;
constexpr blk_opf_t REQ_OP_READ = 0;
constexpr blk_opf_t REQ_OP_WRITE = 1;
constexpr blk_opf_t REQ_OP_FLUSH = 2;
constexpr blk_opf_t REQ_OP_DISCARD = 3;
constexpr blk_opf_t REQ_OP_SECURE_ERASE = 5;
constexpr blk_opf_t REQ_OP_ZONE_APPEND = 7;
constexpr blk_opf_t REQ_OP_WRITE_ZEROES = 9;
constexpr blk_opf_t REQ_OP_ZONE_OPEN = 11;
constexpr blk_opf_t REQ_OP_ZONE_CLOSE = 13;
constexpr blk_opf_t REQ_OP_ZONE_FINISH = 15;
constexpr blk_opf_t REQ_OP_ZONE_RESET = 17;
constexpr blk_opf_t REQ_OP_ZONE_RESET_ALL = 19;
constexpr blk_opf_t REQ_OP_DRV_IN = 34;
constexpr blk_opf_t REQ_OP_DRV_OUT = 35;
constexpr blk_opf_t REQ_OP_LAST = 36;
constexpr blk_opf_t REQ_OP_MASK = 0xff;

constexpr blk_opf_t OPF_FAILFAST_DEV = 1u << 8;
constexpr blk_opf_t OPF_FAILFAST_TRANSPORT = 1u << 9;
constexpr blk_opf_t OPF_FAILFAST_DRIVER = 1u << 10;
constexpr blk_opf_t OPF_SYNC = 1u << 11;
constexpr blk_opf_t OPF_META = 1u << 12;
constexpr blk_opf_t OPF_PRIO = 1u << 13;
constexpr blk_opf_t OPF_NOMERGE = 1u << 14;
constexpr blk_opf_t OPF_IDLE = 1u << 15;
constexpr blk_opf_t OPF_INTEGRITY = 1u << 16;
constexpr blk_opf_t OPF_FUA = 1u << 17;
constexpr blk_opf_t OPF_PREFLUSH = 1u << 18;
constexpr blk_opf_t OPF_RAHEAD = 1u << 19;
constexpr blk_opf_t OPF_BACKGROUND = 1u << 20;
constexpr blk_opf_t OPF_NOWAIT = 1u << 21;
constexpr blk_opf_t OPF_POLLED = 1u << 22;
constexpr blk_opf_t OPF_ALLOC_CACHE = 1u << 23;
constexpr blk_opf_t OPF_SWAP = 1u << 24;
constexpr blk_opf_t OPF_DRV = 1u << 25;
constexpr blk_opf_t OPF_FS_PRIVATE = 1u << 26;
constexpr blk_opf_t OPF_NOUNMAP = 1u << 27;

constexpr blk_opf_t OPF_FAILFAST_MASK = OPF_FAILFAST_DEV | OPF_FAILFAST_TRANSPORT | OPF_FAILFAST_DRIVER;
constexpr blk_opf_t OPF_NOMERGE_FLAGS = OPF_NOMERGE | OPF_PREFLUSH | OPF_FUA;

// Odd operation codes move data towards the device.
inline bool op_is_write(blk_opf_t opf) { return opf & 1; }
inline bool op_is_flush(blk_opf_t opf) { return opf & (OPF_FUA | OPF_PREFLUSH); }
inline bool op_is_discard(blk_opf_t opf) { return (opf & REQ_OP_MASK) == REQ_OP_DISCARD; }
// Operations that carry no data pages.
inline bool op_is_nodata(blk_opf_t opf)
{
    blk_opf_t op = opf & REQ_OP_MASK;
    return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}
// Statistics group: 0 read, 1 write, 2 discard (3 is the flush group).
inline int op_stat_group(blk_opf_t opf) { return op_is_discard(opf) ? 2 : int(op_is_write(opf)); }

// A bio's result: 0 for success, else one of these codes.
enum blk_status : u8 {
    STATUS_OK = 0,
    STATUS_NOT_SUPPORTED = 1,
    STATUS_TIMEOUT = 2,
    STATUS_NO_SPACE = 3,
    STATUS_TRANSPORT = 4,
    STATUS_TARGET = 5,
    STATUS_RESERVATION_CONFLICT = 6,
    STATUS_MEDIUM = 7,
    STATUS_PROTECTION = 8,
    STATUS_RESOURCE = 9,
    STATUS_IO_ERROR = 10,
    STATUS_REQUEUE = 11,
    STATUS_AGAIN = 12,
    STATUS_DEVICE_RESOURCE = 13,
    STATUS_ZONE_RESOURCE = 14,
    STATUS_OPEN_ZONES = 15,
    STATUS_ACTIVE_ZONES = 16,
    STATUS_OFFLINE = 17,
    STATUS_DURATION_LIMIT = 18,
};

// Bit numbers of a bio's state word.
enum : unsigned {
    BIOF_PAGE_PINNED = 0,        // the pages are pinned user pages: unpin on release
    BIOF_CLONED = 1,             // the segment table is borrowed: add no pages
    BIOF_BOUNCED = 2,            // never set here
    BIOF_QUIET = 3,              // log no errors for this bio
    BIOF_CHAIN = 4,              // remaining counts outstanding chained completions
    BIOF_REFFED = 5,             // cnt has been raised above 1
    BIOF_BPS_THROTTLED = 6,      // reserved
    BIOF_TRACE_COMPLETION = 7,   // queued; cleared when its completion is reported
    BIOF_CGROUP_ACCT = 8,        // reserved
    BIOF_QOS_THROTTLED = 9,      // went through the QoS throttle hook
    BIOF_QOS_MERGED = 10,        // went through the QoS merge hook
    BIOF_REMAPPED = 11,          // sector already on the whole disk, end checked
    BIOF_ZONE_WRITE_LOCKED = 12, // reserved
};

// The most segments one bio carries, and bio_kmalloc's limit.
constexpr unsigned BIO_MAX_VECS = 256;
constexpr unsigned BIO_MAX_INLINE_VECS = 1024;
// Segments kept inside a bio of a set with segment tables.
constexpr unsigned BIO_INLINE_VECS = 4;
// The most whole sectors a bio's 32-bit size holds.
constexpr unsigned BIO_MAX_SECTORS = 0x7fffff;

// A position inside a bio's segment table.
struct bvec_iter {
    u64 sector;      // 512-byte units
    u32 size;        // bytes left
    u32 idx;         // current segment
    u32 bvec_done;   // bytes of the current segment already consumed
};

using bio_end_io_t = void (*)(bio* b);

struct bio {
    bio* next;             // link in bio lists
    block_device* bdev;
    blk_opf_t opf;
    u16 flags;             // BIOF_ bits
    u16 ioprio;
    blk_status status;
    atomic_t remaining;    // chained completions still outstanding (BIOF_CHAIN)
    bvec_iter iter;
    u32 cookie;            // poll cookie; all ones: none
    bio_end_io_t end_io;
    void* private_;        // the owner's; a chained bio's parent
    u16 vcnt;              // segments in use
    u16 max_vecs;          // capacity of io_vec
    atomic_t cnt;          // references, consulted once BIOF_REFFED is set
    bvec* io_vec;
    bioset* pool;          // where the bio goes back to; null in caller memory
    // The inline segments of a bio set with segment tables (and of
    // bio_kmalloc bios) follow the record: bio_inline_vecs.
};

inline bvec* bio_inline_vecs(bio* b) { return reinterpret_cast<bvec*>(b + 1); }

inline bool bio_flagged(const bio* b, unsigned bit) { return b->flags & (1u << bit); }
inline void bio_set_flag(bio* b, unsigned bit) { b->flags |= u16(1u << bit); }
inline void bio_clear_flag(bio* b, unsigned bit) { b->flags &= u16(~(1u << bit)); }
inline blk_opf_t bio_op(const bio* b) { return b->opf & REQ_OP_MASK; }
inline unsigned bio_sectors(const bio* b) { return b->iter.size >> 9; }
inline u64 bio_end_sector(const bio* b) { return b->iter.sector + bio_sectors(b); }
inline bool bio_has_data(const bio* b) { return b->iter.size && !op_is_nodata(b->opf); }

// A singly linked list of bios through next.
struct bio_list {
    bio* head;
    bio* tail;
};
inline bool bio_list_empty(const bio_list* bl) { return !bl->head; }
inline void bio_list_init(bio_list* bl) { bl->head = bl->tail = nullptr; }
inline void bio_list_add(bio_list* bl, bio* b)
{
    b->next = nullptr;
    if (bl->tail)
        bl->tail->next = b;
    else
        bl->head = b;
    bl->tail = b;
}
inline void bio_list_add_head(bio_list* bl, bio* b)
{
    b->next = bl->head;
    bl->head = b;
    if (!bl->tail)
        bl->tail = b;
}
// Appends the whole of bl2 (which is left as it is).
inline void bio_list_merge(bio_list* bl, bio_list* bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
inline bio* bio_list_pop(bio_list* bl)
{
    bio* b = bl->head;
    if (b) {
        bl->head = b->next;
        if (!bl->head)
            bl->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}

// Flags of bioset_init.
constexpr int BIOSET_NEED_BVECS = 1;
constexpr int BIOSET_NEED_RESCUER = 2;
constexpr int BIOSET_PERCPU_CACHE = 4;

// One CPU's free bios of a bio set: the task list (task context only) and
// the interrupt list (interrupts off).
struct bio_alloc_cache {
    bio* free_list;
    bio* free_list_irq;
    unsigned nr;
    unsigned nr_irq;
};

// A pool bios come from, with front_pad bytes of the owner's in front of
// each bio (so that a bio can end the owner's record). Allocations that may
// sleep never fail.
struct bioset {
    kmem_cache* bio_slab;
    unsigned front_pad;
    bio_alloc_cache* cache;  // per CPU, or null
    mempool bio_pool;
    mempool bvec_pool;       // 256-entry tables; unused without BIOSET_NEED_BVECS
    unsigned back_pad;
    bio_list rescue_list;
    work_struct rescue_work;
    workqueue* rescue_workqueue;
    hlist_node cpuhp_dead;
};

inline bool bioset_initialized(const bioset* bs) { return bs->bio_slab != nullptr; }

ORVEK_C_BEGIN
// The shared pool of the file systems: a reserve of 2, no front padding,
// segment tables and a per-CPU cache.
extern bioset fs_bio_set;

int blk_status_to_errno(blk_status status);
blk_status errno_to_blk_status(int err);
const char* blk_status_to_str(blk_status status);
// The name of an operation code, or "UNKNOWN".
const char* blk_op_str(blk_opf_t op);

// 0, or -ENOMEM.
[[nodiscard]] int bioset_init(bioset* bs, unsigned pool_size, unsigned front_pad, int flags);
void bioset_exit(bioset* bs);
// A bio with room for nr_vecs segments (at most BIO_MAX_VECS), or null: a
// sleeping mask always succeeds; a set without segment tables refuses
// nr_vecs above 0 with a warning.
bio* bio_alloc_bioset(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset* bs);
inline bio* bio_alloc(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp)
{
    return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}
// A bio from the general allocator with nr_vecs inline segments (at most
// 1024), for the caller to bio_init and kfree.
bio* bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
// Initialises a bio in caller memory over the given segment table.
void bio_init(bio* b, block_device* bdev, bvec* table, unsigned short max_vecs, blk_opf_t opf);
void bio_uninit(bio* b);
void bio_reset(bio* b, block_device* bdev, blk_opf_t opf);
// A bio sharing src's segment table and position.
bio* bio_alloc_clone(block_device* bdev, bio* src, gfp_t gfp, bioset* bs);
int bio_init_clone(block_device* bdev, bio* b, bio* src, gfp_t gfp);
// Takes an extra reference (bio_put drops it).
void bio_get(bio* b);
// Drops a reference; the last one returns the bio to its set.
void bio_put(bio* b);

// Adds len bytes at offset of a page, merging with the last segment when
// the memory is contiguous: len, or 0 when the bio is full or cloned.
unsigned bio_add_page(bio* b, page* pg, unsigned len, unsigned offset);
bool bio_add_folio(bio* b, folio* f, size_t len, size_t offset);
// Append one segment; the caller knows the bio has room.
void __bio_add_page(bio* b, page* pg, unsigned len, unsigned offset);
void bio_add_folio_nofail(bio* b, folio* f, size_t len, size_t offset);
// Adding under a device's hardware limits.
unsigned bio_add_hw_page(request_queue* q, bio* b, page* pg, unsigned len, unsigned offset, unsigned max_sectors,
                         bool* same_page);
unsigned bio_add_pc_page(request_queue* q, bio* b, page* pg, unsigned len, unsigned offset);
unsigned bio_add_zone_append_page(bio* b, page* pg, unsigned len, unsigned offset);

// Moves the iterator forward by bytes.
void __bio_advance(bio* b, unsigned bytes);
inline void bio_advance(bio* b, unsigned bytes)
{
    if (bytes == b->iter.size) {
        b->iter.sector += bytes >> 9;
        b->iter.size = 0;
        return;
    }
    __bio_advance(b, bytes);
}
// Narrows a bio to size sectors starting offset sectors in.
void bio_trim(bio* b, u64 offset, u64 size);
// Cuts the first sectors off into a new bio from bs; null on failure.
bio* bio_split(bio* b, int sectors, gfp_t gfp, bioset* bs);

// Queues a bio on its device; its end_io runs at completion, with status 0
// on success.
void submit_bio(bio* b);
// Submits and sleeps in I/O wait until the bio has completed: 0 or the
// completion's error. The bio stays the caller's.
int submit_bio_wait(bio* b);
// Completes a bio now (chained parents complete after their last child).
void bio_endio(bio* b);
inline void bio_io_error(bio* b)
{
    b->status = STATUS_IO_ERROR;
    bio_endio(b);
}
// The parent completes only after b has; b's error reaches the parent when
// the parent has none of its own.
void bio_chain(bio* b, bio* parent);
// A new bio from fs_bio_set; a given b is chained to it and submitted.
bio* blk_next_bio(bio* b, block_device* bdev, unsigned nr_pages, blk_opf_t opf, gfp_t gfp);
// Trims a bio that runs past the end of its device, zeroing the cut part of
// a read.
void guard_bio_eod(bio* b);

void zero_fill_bio_iter(bio* b, bvec_iter start);
inline void zero_fill_bio(bio* b) { zero_fill_bio_iter(b, b->iter); }
void bio_copy_data_iter(bio* dst, bvec_iter* dst_iter, bio* src, bvec_iter* src_iter);
void bio_copy_data(bio* dst, bio* src);

// Attaches the iterator's pages to the bio (pinning user pages) and
// advances the iterator by what was attached: 0 or an error.
int bio_iov_iter_get_pages(bio* b, iov_iter* iter);
// Points a bio without vectors of its own at a bio-vector iterator's
// vectors, covering all its bytes; the iterator is not advanced.
void bio_iov_bvec_set(bio* b, iov_iter* iter);
// Marks every page of the bio dirty.
void bio_set_pages_dirty(bio* b);
// Releases the bio's pages when every one is still dirty, else re-dirties
// them from a worker first; the bio is put either way.
void bio_check_pages_dirty(bio* b);
// Unpins (pinned pages) or leaves the bio's pages, dirtying them first
// when mark_dirty is set.
void __bio_release_pages(bio* b, bool mark_dirty);
// Frees every page of the bio's segments.
void bio_free_pages(bio* b);
ORVEK_C_END

}  // namespace orvek
