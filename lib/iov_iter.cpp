// The data-movement cursor: constructors, moving, and copying through it.
//
// Every copy, zero and checksum operation runs the same segment walk, with
// the step for user memory (range check, then the primitive) and the step for
// kernel memory inlined per kind. A step returns the bytes it did NOT do; a
// short user step ends the walk with the cursor just after the bytes moved.
#include "iov_iter_internal.h"

#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/crypto/ahash.h>
#include <orvek/scatterlist.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

unsigned checked_direction(unsigned direction)
{
    WARN_ON(direction > ITER_SOURCE);
    return direction ? 1 : 0;
}

void init_segments(iov_iter* i, iter_kind kind, unsigned direction, unsigned long seg, unsigned long nr_segs,
                   size_t count)
{
    *i = iov_iter{};
    i->kind = kind;
    i->is_source = u8(checked_direction(direction));
    i->user_memory = kind == iter_kind::iovec || kind == iter_kind::ubuf ? USER_BACKED : 0;
    i->seg = seg;
    i->count = count;
    i->nr_segments = nr_segs;
}

}  // namespace

void iov_iter_init(iov_iter* i, unsigned direction, const iovec* iov, unsigned long nr_segs, size_t count)
{
    init_segments(i, iter_kind::iovec, direction, reinterpret_cast<unsigned long>(iov), nr_segs, count);
}

void iov_iter_kvec(iov_iter* i, unsigned direction, const kvec* kvec, unsigned long nr_segs, size_t count)
{
    init_segments(i, iter_kind::kvec, direction, reinterpret_cast<unsigned long>(kvec), nr_segs, count);
}

void iov_iter_bvec(iov_iter* i, unsigned direction, const bvec* bvec, unsigned long nr_segs, size_t count)
{
    init_segments(i, iter_kind::bvec, direction, reinterpret_cast<unsigned long>(bvec), nr_segs, count);
}

void iov_iter_xarray(iov_iter* i, unsigned direction, xarray* xa, u64 start, size_t count)
{
    BUG_ON(direction > ITER_SOURCE);
    *i = iov_iter{};
    i->kind = iter_kind::xarray;
    i->is_source = u8(direction & 1);
    i->xa = xa;
    i->count = count;
    i->xa_start = start;
}

void iov_iter_discard(iov_iter* i, unsigned direction, size_t count)
{
    BUG_ON(direction != ITER_DEST);
    *i = iov_iter{};
    i->kind = iter_kind::discard;
    i->count = count;
}

int import_ubuf(int direction, void __user* buf, size_t len, iov_iter* i)
{
    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    if (!access_ok(buf, len))
        return -EFAULT;
    init_segments(i, iter_kind::ubuf, unsigned(direction), reinterpret_cast<unsigned long>(buf), 1, len);
    i->user_memory |= USER_RANGE_CHECKED;
    return 0;
}

int import_single_range(int direction, void __user* buf, size_t len, iovec*, iov_iter* i)
{
    return import_ubuf(direction, buf, len, i);
}

iovec* iovec_from_user(const iovec __user* uvec, unsigned long nr_segs, unsigned long fast_segs, iovec* fast_iov,
                       bool)
{
    // The compat layout is the same pair of 32-bit words on this system.
    iovec* iov = fast_iov;
    if (nr_segs > UIO_MAXIOV)
        return static_cast<iovec*>(ERR_PTR(-EINVAL));
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec*>(__kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return static_cast<iovec*>(ERR_PTR(-ENOMEM));
    }
    int err = 0;
    if (!access_ok(uvec, nr_segs * sizeof(iovec))) {
        err = -EFAULT;
    } else {
        // The entries' words are reached by address arithmetic on the user
        // pointer: it need not point at an array this side can index (it may
        // be null, the copies then fault).
        uintptr_t base = reinterpret_cast<uintptr_t>(uvec);
        for (unsigned long k = 0; k < nr_segs; ++k) {
            u32 words[2];
            uintptr_t entry = base + k * sizeof(iovec);
            // The length word first: a bad length stops the read at once.
            if (raw_copy_from_user(&words[1], reinterpret_cast<const void __user*>(entry + offsetof(iovec, iov_len)),
                                   4)) {
                err = -EFAULT;
                break;
            }
            if (words[1] & 0x80000000u) {
                err = -EINVAL;
                break;
            }
            if (raw_copy_from_user(&words[0], reinterpret_cast<const void __user*>(entry + offsetof(iovec, iov_base)),
                                   4)) {
                err = -EFAULT;
                break;
            }
            iov[k].iov_base = reinterpret_cast<void __user*>(uintptr_t(words[0]));
            iov[k].iov_len = words[1];
        }
    }
    if (err) {
        if (iov != fast_iov)
            kfree(iov);
        return static_cast<iovec*>(ERR_PTR(err));
    }
    return iov;
}

ssize_t __import_iovec(int direction, const iovec __user* uvec, unsigned nr_segs, unsigned fast_segs, iovec** iovp,
                       iov_iter* i, bool compat)
{
    if (nr_segs == 1) {
        iovec* fast = *iovp;
        *iovp = nullptr;
        iovec* got = iovec_from_user(uvec, 1, 1, fast, compat);
        if (IS_ERR(got))
            return PTR_ERR(got);
        int ret = import_ubuf(direction, fast->iov_base, fast->iov_len, i);
        return ret ? ret : ssize_t(i->count);
    }
    if (nr_segs == 0) {
        iov_iter_init(i, unsigned(direction), *iovp, 0, 0);
        *iovp = nullptr;
        return 0;
    }
    iovec* iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    size_t total = 0;
    for (unsigned k = 0; k < nr_segs; ++k) {
        size_t len = iov[k].iov_len;
        if (!access_ok(iov[k].iov_base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        if (len > MAX_RW_COUNT - total) {
            len = MAX_RW_COUNT - total;
            iov[k].iov_len = len;
        }
        total += len;
    }
    iov_iter_init(i, unsigned(direction), iov, nr_segs, total);
    *iovp = iov == *iovp ? nullptr : iov;
    return ssize_t(total);
}

ssize_t import_iovec(int direction, const iovec __user* uvec, unsigned nr_segs, unsigned fast_segs, iovec** iovp,
                     iov_iter* i)
{
    return __import_iovec(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

const void* dup_iter(iov_iter* newi, iov_iter* old, gfp_t gfp)
{
    *newi = *old;
    size_t size;
    switch (old->kind) {
    case iter_kind::iovec:
        size = sizeof(iovec);
        break;
    case iter_kind::kvec:
        size = sizeof(kvec);
        break;
    case iter_kind::bvec:
        size = sizeof(bvec);
        break;
    default:
        return nullptr;
    }
    void* copy = kmemdup(reinterpret_cast<const void*>(old->seg), newi->nr_segments * size, gfp);
    newi->seg = reinterpret_cast<unsigned long>(copy);
    return copy;
}

// ---- Moving ----------------------------------------------------------------

namespace {

template <typename Seg>
void advance_segments(iov_iter* i, size_t size)
{
    const Seg* seg = reinterpret_cast<const Seg*>(i->seg);
    const Seg* end = seg + i->nr_segments;
    size_t skip = i->seg_offset + size;
    while (seg < end && skip >= segment_length(seg)) {
        skip -= segment_length(seg);
        ++seg;
    }
    i->nr_segments -= static_cast<unsigned long>(seg - reinterpret_cast<const Seg*>(i->seg));
    i->seg = reinterpret_cast<unsigned long>(seg);
    i->seg_offset = skip;
}

template <typename Seg>
void revert_segments(iov_iter* i, size_t unroll)
{
    const Seg* seg = reinterpret_cast<const Seg*>(i->seg);
    for (;;) {
        --seg;
        ++i->nr_segments;
        size_t n = segment_length(seg);
        if (unroll <= n) {
            i->seg = reinterpret_cast<unsigned long>(seg);
            i->seg_offset = n - unroll;
            return;
        }
        unroll -= n;
    }
}

}  // namespace

void iov_iter_advance(iov_iter* i, size_t size)
{
    if (size > i->count)
        size = i->count;
    switch (i->kind) {
    case iter_kind::ubuf:
    case iter_kind::xarray:
        i->seg_offset += size;
        break;
    case iter_kind::iovec:
        if (i->count)
            advance_segments<iovec>(i, size);
        break;
    case iter_kind::kvec:
        if (i->count)
            advance_segments<kvec>(i, size);
        break;
    case iter_kind::bvec:
        if (i->count)
            advance_segments<bvec>(i, size);
        break;
    case iter_kind::discard:
        break;
    }
    i->count -= size;
}

void iov_iter_revert(iov_iter* i, size_t unroll)
{
    if (!unroll)
        return;
    if (WARN_ON(unroll > MAX_RW_COUNT))
        return;
    i->count += unroll;
    if (i->kind == iter_kind::discard)
        return;
    if (unroll <= i->seg_offset) {
        i->seg_offset -= unroll;
        return;
    }
    unroll -= i->seg_offset;
    switch (i->kind) {
    case iter_kind::ubuf:
    case iter_kind::xarray:
        BUG();
    case iter_kind::iovec:
        revert_segments<iovec>(i, unroll);
        break;
    case iter_kind::kvec:
        revert_segments<kvec>(i, unroll);
        break;
    case iter_kind::bvec:
        revert_segments<bvec>(i, unroll);
        break;
    default:
        break;
    }
}

void iov_iter_restore(iov_iter* i, iov_iter_mark* mark)
{
    size_t size;
    switch (i->kind) {
    case iter_kind::ubuf:
        i->seg_offset = mark->seg_offset;
        i->count = mark->count;
        return;
    case iter_kind::iovec:
        size = sizeof(iovec);
        break;
    case iter_kind::kvec:
        size = sizeof(kvec);
        break;
    case iter_kind::bvec:
        size = sizeof(bvec);
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    i->seg_offset = mark->seg_offset;
    i->count = mark->count;
    i->seg -= (mark->nr_segments - i->nr_segments) * size;
    i->nr_segments = mark->nr_segments;
}

size_t iov_iter_single_seg_count(const iov_iter* i)
{
    if (i->nr_segments > 1) {
        if (i->kind == iter_kind::iovec || i->kind == iter_kind::kvec)
            return min(i->count, i->kvecs->iov_len - i->seg_offset);
        if (i->kind == iter_kind::bvec)
            return min(i->count, size_t(i->bvecs->bv_len) - i->seg_offset);
    }
    return i->count;
}

// ---- Copying ---------------------------------------------------------------

namespace {

// Kernel steps: copies into the cursor's memory from a buffer, and out of it.
auto kernel_store(const char* from)
{
    return [from](void* base, size_t progress, size_t len) {
        memcpy(base, from + progress, len);
        return size_t(0);
    };
}

// A kernel source may be the destination's own page: a file spliced into
// itself hands its page-cache page to the write that lands in it.
auto kernel_load(char* to)
{
    return [to](void* base, size_t progress, size_t len) {
        memmove(to + progress, base, len);
        return size_t(0);
    };
}

// Inlined into each operation, so that each has a warning site (and a once
// flag) of its own.
[[gnu::always_inline]] inline bool wrong_direction(const iov_iter* i, bool want_source)
{
    return WARN_ON_ONCE(bool(i->is_source) != want_source);
}

}  // namespace

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, false))
        return 0;
    const char* from = static_cast<const char*>(addr);
    return iterate_and_advance(
        i, bytes,
        [from](void __user* base, size_t progress, size_t len) {
            return raw_copy_to_user(base, from + progress, len);
        },
        kernel_store(from));
}

size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, true))
        return 0;
    char* to = static_cast<char*>(addr);
    return iterate_and_advance(
        i, bytes,
        [to](void __user* base, size_t progress, size_t len) {
            return raw_copy_from_user(to + progress, base, len);
        },
        kernel_load(to));
}

size_t _copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, true))
        return 0;
    char* to = static_cast<char*>(addr);
    return iterate_and_advance(
        i, bytes,
        [to](void __user* base, size_t progress, size_t len) {
            __check_object_size(to + progress, len, false);
            return raw_copy_from_user(to + progress, base, len);
        },
        kernel_load(to));
}

// No cache operation is needed on this platform: the plain copy.
size_t _copy_from_iter_flushcache(void* addr, size_t bytes, iov_iter* i) { return _copy_from_iter(addr, bytes, i); }

size_t iov_iter_zero(size_t bytes, iov_iter* i)
{
    return iterate_and_advance(
        i, bytes, [](void __user* base, size_t, size_t len) { return __arch_clear_user(base, len); },
        [](void* base, size_t, size_t len) {
            memset(base, 0, len);
            return size_t(0);
        });
}

namespace {

// The range must lie within the page or, counting the page's place in its
// compound page, within the compound page.
bool page_copy_sane(page* p, size_t offset, size_t n)
{
    size_t v = n + offset;
    if (n <= v && v <= PAGE_BYTES)
        return true;
    page* head = compound_head(p);
    v += size_t(p - head) * PAGE_BYTES;
    if (n <= v && v <= page_size(head))
        return true;
    WARN_ON(1);
    return false;
}

template <typename Copy>
size_t copy_page_loop(page* p, size_t offset, size_t bytes, Copy copy)
{
    if (!page_copy_sane(p, offset, bytes))
        return 0;
    p += offset / PAGE_BYTES;
    offset %= PAGE_BYTES;
    size_t res = 0;
    while (bytes) {
        size_t want = min(bytes, PAGE_BYTES - offset);
        size_t n = copy(static_cast<char*>(page_address(p)) + offset, want);
        res += n;
        bytes -= n;
        // A short copy means the iterator ran out or faulted: a further
        // copy would find nothing more.
        if (!bytes || n < want)
            break;
        offset += n;
        if (offset == PAGE_BYTES) {
            ++p;
            offset = 0;
        }
    }
    return res;
}

// The range lies within the one page: the copy needs no walk over pages.
bool in_one_page(size_t offset, size_t bytes)
{
    size_t end = offset + bytes;
    return bytes <= end && end <= PAGE_BYTES;
}

// The four flag bytes at the head of a cursor, read as one word: the
// one-page copies below tell a read or write system call's cursor (one
// user buffer, the given direction, may fault, its range checked when it
// was built) by one compare.
static_assert(offsetof(iov_iter, kind) == 0 && offsetof(iov_iter, nofault) == 1 &&
              offsetof(iov_iter, is_source) == 2 && offsetof(iov_iter, user_memory) == 3);

inline u32 iter_head(const iov_iter* i)
{
    u32 w;
    __builtin_memcpy(&w, __builtin_assume_aligned(i, alignof(iov_iter)), sizeof(w));
    return w;
}

constexpr u32 checked_ubuf_head(u8 is_source)
{
    const u8 b[4] = {u8(iter_kind::ubuf), 0, is_source, u8(USER_BACKED | USER_RANGE_CHECKED)};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
#else
    return u32(b[3]) << 24 | u32(b[2]) << 16 | u32(b[1]) << 8 | b[0];
#endif
}

// Such a cursor with a range within one page: the user step of the walk,
// done in place. The part copied lies within the range access_ok passed
// when the cursor was built, so it would pass again.
template <typename Copy>
size_t ubuf_copy(iov_iter* i, size_t bytes, Copy copy)
{
    size_t len = min(bytes, i->count);
    if (!len)
        return 0;
    void __user* base = static_cast<char __user*>(i->ubuf) + i->seg_offset;
    size_t done = len - copy(base, len);
    i->seg_offset += done;
    i->count -= done;
    return done;
}

// The general page copies, out of line: the one-buffer copies below keep
// only what they need in registers.
__noinline size_t copy_page_to_iter_walk(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, false))
        return 0;
    return copy_page_loop(p, offset, bytes, [i](const char* kaddr, size_t n) { return _copy_to_iter(kaddr, n, i); });
}

__noinline size_t copy_page_from_iter_walk(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    // The direction is checked by _copy_from_iter.
    return copy_page_loop(p, offset, bytes, [i](char* kaddr, size_t n) { return _copy_from_iter(kaddr, n, i); });
}

}  // namespace

// A read or write system call's cursor in the right direction, with a range
// within one page, is copied in place; anything else (a wrong direction
// included, which the general path reports, and a cursor whose range is
// not known to be checked) takes the walk.
size_t copy_page_to_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (iter_head(i) == checked_ubuf_head(0) && in_one_page(offset, bytes)) {
        const char* from = static_cast<const char*>(page_address(p)) + offset;
        return ubuf_copy(i, bytes, [from](void __user* to, size_t n) { return raw_copy_to_user(to, from, n); });
    }
    return copy_page_to_iter_walk(p, offset, bytes, i);
}

size_t copy_page_from_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (iter_head(i) == checked_ubuf_head(1) && in_one_page(offset, bytes)) {
        char* to = static_cast<char*>(page_address(p)) + offset;
        return ubuf_copy(i, bytes, [to](const void __user* from, size_t n) { return raw_copy_from_user(to, from, n); });
    }
    return copy_page_from_iter_walk(p, offset, bytes, i);
}

size_t copy_page_to_iter_nofault(page* p, unsigned offset, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, false))
        return 0;
    return copy_page_loop(p, offset, bytes, [i](const char* from, size_t n) {
        return iterate_and_advance(
            i, n,
            [from](void __user* base, size_t progress, size_t len) {
                return copy_to_user_nofault(base, from + progress, len) ? len : 0;
            },
            kernel_store(from));
    });
}

size_t copy_page_from_iter_atomic(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (wrong_direction(i, true))
        return 0;
    if (!page_copy_sane(p, offset, bytes))
        return 0;
    // The whole range in one walk, the pages being contiguous in the linear
    // mapping.
    char* kaddr = static_cast<char*>(page_address(p)) + offset;
    pagefault_disable();
    size_t n = _copy_from_iter(kaddr, bytes, i);
    pagefault_enable();
    return n;
}

size_t csum_and_copy_from_iter(void* addr, size_t bytes, u32* csum, iov_iter* i)
{
    if (wrong_direction(i, true))
        return 0;
    char* to = static_cast<char*>(addr);
    __wsum sum = *csum;
    size_t copied = iterate_and_advance(
        i, bytes,
        [to, &sum](void __user* base, size_t off, size_t len) -> size_t {
            __wsum next = csum_and_copy_from_user(base, to + off, int(len));
            sum = csum_block_add(sum, next, off);
            return next ? 0 : len;
        },
        [to, &sum](void* base, size_t off, size_t len) {
            sum = csum_block_add(sum, csum_partial_copy_generic(base, to + off, int(len)), off);
            return size_t(0);
        });
    *csum = sum;
    return copied;
}

size_t csum_and_copy_to_iter(const void* addr, size_t bytes, void* state, iov_iter* i)
{
    auto* progress = static_cast<csum_progress*>(state);
    if (wrong_direction(i, false))
        return 0;
    if (iov_iter_is_discard(i)) {
        // Only the sum: the count is not touched.
        progress->sum = csum_add(progress->sum, csum_shift(csum_partial(addr, int(bytes), 0), progress->offset));
        progress->offset += bytes;
        return bytes;
    }
    const char* from = static_cast<const char*>(addr);
    __wsum sum = csum_shift(progress->sum, progress->offset);
    size_t copied = iterate_and_advance(
        i, bytes,
        [from, &sum](void __user* base, size_t off, size_t len) -> size_t {
            __wsum next = csum_and_copy_to_user(from + off, base, int(len));
            sum = csum_block_add(sum, next, off);
            return next ? 0 : len;
        },
        [from, &sum](void* base, size_t off, size_t len) {
            sum = csum_block_add(sum, csum_partial_copy_generic(from + off, base, int(len)), off);
            return size_t(0);
        });
    progress->sum = csum_shift(sum, progress->offset);
    progress->offset += copied;
    return copied;
}

size_t hash_and_copy_to_iter(const void* addr, size_t bytes, void* hashp, iov_iter* i)
{
    auto* req = static_cast<ahash_request*>(hashp);
    size_t copied = 0;
    if (!WARN_ON_ONCE(bytes > 0x7fffffffu)) {
        __check_object_size(addr, bytes, true);
        copied = _copy_to_iter(addr, bytes, i);
    }
    // Exactly the bytes copied are hashed.
    scatterlist sg;
    sg_init_one(&sg, addr, unsigned(copied));
    ahash_request_set_crypt(req, &sg, nullptr, unsigned(copied));
    crypto_ahash_update(req);
    return copied;
}

}  // namespace orvek
