// The data-movement cursor: one interface for moving bytes between kernel
// buffers and user buffers, vectors of kernel buffers, page segments, pages
// held in an XArray, or nowhere (a sink that only counts).
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct page;
struct xarray;

// Largest single transfer: the largest multiple of the page size below 2^31.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;
// Largest number of segments in an imported vector.
constexpr unsigned UIO_MAXIOV = 1024;
constexpr unsigned UIO_FASTIOV = 8;

// Directions: the cursor receives data (a read) or supplies it (a write).
constexpr unsigned ITER_DEST = 0;
constexpr unsigned ITER_SOURCE = 1;

// A user buffer, laid out as user space lays it out.
struct iovec {
    void __user* iov_base;
    size_t iov_len;
};

struct kvec {
    void* iov_base;
    size_t iov_len;
};

// A page segment: it may run past its first page into the following pages of
// the same physically contiguous run.
struct bvec {
    page* bv_page;
    u32 bv_len;
    u32 bv_offset;
};

enum class iter_kind : u8 { iovec = 0, kvec = 1, bvec = 2, xarray = 3, discard = 4, ubuf = 5 };

// Bits of iov_iter::user_memory. USER_RANGE_CHECKED: a one-buffer cursor
// whose whole range [ubuf, ubuf + seg_offset + count) passed access_ok
// when it was built. Advancing, reverting, truncating, giving back what a
// truncation took and restoring a mark saved from the same cursor all stay
// within that range and keep the bit; a cursor without it has its range
// checked by every copy.
constexpr u8 USER_BACKED = 1;
constexpr u8 USER_RANGE_CHECKED = 2;

struct iov_iter {
    iter_kind kind;
    u8 nofault;      // page lookups must not fault pages in
    u8 is_source;    // 1: the kernel copies out of it
    u8 user_memory;  // USER_BACKED for iovec and ubuf, with USER_RANGE_CHECKED
    size_t seg_offset;
    union {
        unsigned long seg;
        const iovec* __iov;
        const kvec* kvecs;
        const bvec* bvecs;
        xarray* xa;
        void __user* ubuf;
    };
    size_t count;
    union {
        unsigned long nr_segments;
        u64 xa_start;
    };
};

struct iov_iter_mark {
    size_t seg_offset;
    size_t count;
    unsigned long nr_segments;
};

struct csum_progress {
    u32 sum;
    size_t offset;
};

inline bool iter_is_ubuf(const iov_iter* i) { return i->kind == iter_kind::ubuf; }
inline bool iter_is_iovec(const iov_iter* i) { return i->kind == iter_kind::iovec; }
inline bool iov_iter_is_kvec(const iov_iter* i) { return i->kind == iter_kind::kvec; }
inline bool iov_iter_is_bvec(const iov_iter* i) { return i->kind == iter_kind::bvec; }
inline bool iov_iter_is_xarray(const iov_iter* i) { return i->kind == iter_kind::xarray; }
inline bool iov_iter_is_discard(const iov_iter* i) { return i->kind == iter_kind::discard; }
inline bool user_backed_iter(const iov_iter* i) { return i->user_memory != 0; }
inline size_t iov_iter_count(const iov_iter* i) { return i->count; }
inline void iov_iter_save_state(const iov_iter* i, iov_iter_mark* mark)
{
    *mark = {i->seg_offset, i->count, i->nr_segments};
}

ORVEK_C_BEGIN
void iov_iter_init(iov_iter* i, unsigned direction, const iovec* iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter* i, unsigned direction, const kvec* kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter* i, unsigned direction, const bvec* bvec, unsigned long nr_segs, size_t count);
void iov_iter_xarray(iov_iter* i, unsigned direction, xarray* xa, u64 start, size_t count);
void iov_iter_discard(iov_iter* i, unsigned direction, size_t count);
int import_ubuf(int direction, void __user* buf, size_t len, iov_iter* i);
int import_single_range(int direction, void __user* buf, size_t len, iovec* iov, iov_iter* i);
// Returns the total byte count or a negative error; *iovp is set to the array
// the caller must free (none when the fast array served).
ssize_t import_iovec(int direction, const iovec __user* uvec, unsigned nr_segs, unsigned fast_segs, iovec** iovp,
                     iov_iter* i);
ssize_t __import_iovec(int direction, const iovec __user* uvec, unsigned nr_segs, unsigned fast_segs, iovec** iovp,
                       iov_iter* i, bool compat);
iovec* iovec_from_user(const iovec __user* uvec, unsigned long nr_segs, unsigned long fast_segs, iovec* fast_iov,
                       bool compat);
const void* dup_iter(iov_iter* newi, iov_iter* old, gfp_t gfp);

void iov_iter_advance(iov_iter* i, size_t bytes);
void iov_iter_revert(iov_iter* i, size_t bytes);
void iov_iter_restore(iov_iter* i, iov_iter_mark* mark);
size_t iov_iter_single_seg_count(const iov_iter* i);

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter_flushcache(void* addr, size_t bytes, iov_iter* i);
size_t copy_page_to_iter(page* page, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* page, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter_atomic(page* page, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_to_iter_nofault(page* page, unsigned offset, size_t bytes, iov_iter* i);
size_t iov_iter_zero(size_t bytes, iov_iter* i);
// Copies while accumulating the Internet checksum; state is a csum_progress.
size_t csum_and_copy_to_iter(const void* addr, size_t bytes, void* state, iov_iter* i);
size_t csum_and_copy_from_iter(void* addr, size_t bytes, u32* csum, iov_iter* i);
// Copies like _copy_to_iter, then hashes the bytes copied through the hash
// request (an ahash_request), which gets the copied bytes as its source.
size_t hash_and_copy_to_iter(const void* addr, size_t bytes, void* hashp, iov_iter* i);

// Pages behind the cursor, and queries on it.
ssize_t iov_iter_get_pages2(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start);
ssize_t iov_iter_get_pages_alloc2(iov_iter* i, page*** pages, size_t maxsize, size_t* start);
ssize_t iov_iter_extract_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages,
                               unsigned extraction_flags, size_t* offset0);
int iov_iter_npages(const iov_iter* i, int maxpages);
unsigned long iov_iter_alignment(const iov_iter* i);
bool iov_iter_is_aligned(const iov_iter* i, unsigned addr_mask, unsigned len_mask);
unsigned long iov_iter_gap_alignment(const iov_iter* i);
size_t fault_in_iov_iter_readable(const iov_iter* i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t size);
ORVEK_C_END

// Extraction flag: allow peer-to-peer DMA pages.
constexpr unsigned ITER_ALLOW_P2PDMA = 0x1;

inline size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i) { return _copy_to_iter(addr, bytes, i); }
inline size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i) { return _copy_from_iter(addr, bytes, i); }

}  // namespace orvek
