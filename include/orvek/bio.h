// Bios: one block I/O operation on a contiguous range of 512-byte sectors
// of a block device, with the memory it moves described by a table of page
// segments. File systems allocate them from a bio set, fill them with
// pages, submit them and get their completion callback, usually in
// interrupt context.
//
// TODO(interim): the records and calls the file-system data paths use; the
// block layer replaces this header and block/bio_interim.cpp. Bios carry no
// per-processor cache, no splitting to queue limits and no requests: a
// submitted bio goes straight to its disk's submit_bio operation.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>
#include <orvek/uio.h>

namespace orvek {

struct bio;
struct bioset;
struct block_device;
struct folio;
struct page;

// The operation word: the operation code in the low 8 bits, flags above.
using blk_opf_t = u32;
constexpr blk_opf_t REQ_OP_READ = 0;
constexpr blk_opf_t REQ_OP_WRITE = 1;
constexpr blk_opf_t REQ_OP_MASK = 0xff;
constexpr blk_opf_t REQ_SYNC = 0x800;
constexpr blk_opf_t REQ_META = 0x1000;
constexpr blk_opf_t REQ_PRIO = 0x2000;
constexpr blk_opf_t REQ_IDLE = 0x8000;
constexpr blk_opf_t REQ_FUA = 0x20000;
constexpr blk_opf_t REQ_PREFLUSH = 0x40000;
constexpr blk_opf_t REQ_RAHEAD = 0x80000;
constexpr blk_opf_t REQ_BACKGROUND = 0x100000;
constexpr blk_opf_t REQ_NOWAIT = 1u << 21;
constexpr blk_opf_t REQ_POLLED = 1u << 22;

// Odd operation codes move data towards the device.
inline bool op_is_write(blk_opf_t opf) { return opf & 1; }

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
    BIOF_PAGE_PINNED = 0,  // the pages are pinned user pages: unpin on release
    BIOF_CLONED = 1,       // the segment table is borrowed: add no pages
    BIOF_QUIET = 3,        // log no errors for this bio
    BIOF_CHAIN = 4,        // remaining counts outstanding chained completions
    BIOF_REFFED = 5,       // cnt has been raised above 1
};

// The most segments one bio carries.
constexpr unsigned BIO_MAX_VECS = 256;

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
    u32 cookie;
    bio_end_io_t end_io;
    void* private_;        // the owner's; a chained bio's parent
    u16 vcnt;              // segments in use
    u16 max_vecs;          // capacity of io_vec
    atomic_t cnt;          // references, consulted once BIOF_REFFED is set
    bvec* io_vec;
    bioset* pool;          // where the bio goes back to; null in caller memory
};

inline bool bio_flagged(const bio* b, unsigned bit) { return b->flags & (1u << bit); }
inline void bio_set_flag(bio* b, unsigned bit) { b->flags |= u16(1u << bit); }
inline void bio_clear_flag(bio* b, unsigned bit) { b->flags &= u16(~(1u << bit)); }
inline blk_opf_t bio_op(const bio* b) { return b->opf & REQ_OP_MASK; }
inline unsigned bio_sectors(const bio* b) { return b->iter.size >> 9; }
inline u64 bio_end_sector(const bio* b) { return b->iter.sector + bio_sectors(b); }

// Flags of bioset_init: segment tables wanted (1).
constexpr int BIOSET_NEED_BVECS = 1;

// A pool bios come from, with front_pad bytes of the owner's in front of
// each bio (so that a bio can end the owner's record). Allocations that may
// sleep never fail.
struct bioset {
    unsigned front_pad;
    int flags;
    bool initialised;
};

// The shared pool of the file systems: no front padding, segment tables.
extern bioset fs_bio_set;

ORVEK_C_BEGIN
int blk_status_to_errno(blk_status status);
// 0 gives STATUS_OK, -EAGAIN STATUS_AGAIN (a no-wait refusal), an unknown
// error STATUS_IO_ERROR.
blk_status errno_to_blk_status(int err);

// 0, or -ENOMEM.
[[nodiscard]] int bioset_init(bioset* bs, unsigned pool_size, unsigned front_pad, int flags);
void bioset_exit(bioset* bs);
// A bio with room for nr_vecs segments (at most BIO_MAX_VECS), or null: a
// sleeping mask always succeeds; a set without segment tables refuses
// nr_vecs above 0 with a warning.
bio* bio_alloc_bioset(block_device* bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset* bs);
// Initialises a bio in caller memory over the given segment table.
void bio_init(bio* b, block_device* bdev, bvec* table, unsigned short max_vecs, blk_opf_t opf);
void bio_uninit(bio* b);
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

// Queues a bio on its device; its end_io runs at completion, with status 0
// on success.
void submit_bio(bio* b);
// Submits and sleeps in I/O wait until the bio has completed: 0 or the
// completion's error. The bio stays the caller's.
int submit_bio_wait(bio* b);
// Completes a bio now (chained parents complete after their last child).
void bio_endio(bio* b);
// The parent completes only after b has; b's error reaches the parent when
// the parent has none of its own.
void bio_chain(bio* b, bio* parent);
// Trims a bio that runs past the end of its device, zeroing the cut part of
// a read.
void guard_bio_eod(bio* b);

// Attaches the iterator's pages to the bio (pinning user pages) and
// advances the iterator by what was attached: 0 or an error.
int bio_iov_iter_get_pages(bio* b, iov_iter* iter);
// Marks every page of the bio dirty.
void bio_set_pages_dirty(bio* b);
// Releases the bio's pages when every one is still dirty, else re-dirties
// them from a worker first; the bio is put either way.
void bio_check_pages_dirty(bio* b);
// Unpins (pinned pages) or leaves the bio's pages, dirtying them first
// when mark_dirty is set.
void __bio_release_pages(bio* b, bool mark_dirty);
ORVEK_C_END

}  // namespace orvek
