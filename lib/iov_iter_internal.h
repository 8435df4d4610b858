// The segment walk shared by the cursor's copy, zero, checksum and page
// operations.
#pragma once

#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/rcupdate.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/xarray.h>

namespace orvek {

constexpr size_t PAGE_BYTES = PAGE_SIZE;

// The page behind a kernel address: through the vmalloc mapping for a
// vmalloc or module address, else the linear mapping.
inline page* kernel_page(const void* kaddr)
{
    return is_vmalloc_or_module_addr(kaddr) ? vmalloc_to_page(kaddr) : virt_to_page(kaddr);
}

inline size_t segment_length(const iovec* s) { return s->iov_len; }
inline size_t segment_length(const kvec* s) { return s->iov_len; }
inline size_t segment_length(const bvec* s) { return s->bv_len; }

// One user step: the range check, then the primitive. Returns the bytes not
// done; a failed check counts as a fault on the first byte.
template <typename Step>
inline size_t user_step(void __user* base, size_t progress, size_t len, Step& step)
{
    if (!access_ok(base, len))
        return len;
    return step(base, progress, len);
}

// Walks iovec or kvec segments from the cursor's position.
template <typename Seg, typename Step>
inline size_t iterate_segments(iov_iter* i, size_t len, Step step)
{
    const Seg* p = reinterpret_cast<const Seg*>(i->seg);
    size_t skip = i->seg_offset;
    size_t progress = 0;
    do {
        size_t part = min(len, p->iov_len - skip);
        if (part) {
            size_t remain = step(static_cast<char*>(p->iov_base) + skip, progress, part);
            size_t consumed = part - remain;
            progress += consumed;
            skip += consumed;
            len -= consumed;
            if (skip < p->iov_len)
                break;
        }
        ++p;
        skip = 0;
    } while (len);
    i->nr_segments -= static_cast<unsigned long>(p - reinterpret_cast<const Seg*>(i->seg));
    i->seg = reinterpret_cast<unsigned long>(p);
    i->seg_offset = skip;
    i->count -= progress;
    return progress;
}

template <typename Step>
inline size_t iterate_bvec(iov_iter* i, size_t len, Step step)
{
    const bvec* p = i->bvecs;
    size_t skip = i->seg_offset;
    size_t progress = 0;
    while (len) {
        size_t offset = p->bv_offset + skip;
        page* pg = p->bv_page + offset / PAGE_BYTES;
        offset %= PAGE_BYTES;
        size_t part = min(min(len, size_t(p->bv_len) - skip), PAGE_BYTES - offset);
        size_t remain = 0;
        if (part)
            remain = step(static_cast<char*>(page_address(pg)) + offset, progress, part);
        size_t consumed = part - remain;
        len -= consumed;
        progress += consumed;
        skip += consumed;
        if (skip >= p->bv_len) {
            ++p;
            skip = 0;
        }
        if (remain)
            break;
    }
    i->nr_segments -= static_cast<unsigned long>(p - i->bvecs);
    i->bvecs = p;
    i->seg_offset = skip;
    i->count -= progress;
    return progress;
}

// Visits the pages and compound pages present from byte position start on,
// in index order; fn(head page) returns false to stop. Retry entries restart
// the lookup; a value entry is reported and ends the walk.
template <typename Fn>
inline void for_each_xarray_folio(xarray* xa, u64 start, Fn fn)
{
    XA_STATE(xas, xa, static_cast<unsigned long>(start / PAGE_BYTES));
    rcu_read_lock();
    for (void* entry = xas_find(&xas, ~0ul); entry; entry = xas_find(&xas, ~0ul)) {
        if (xas_retry(&xas, entry))
            continue;
        if (WARN_ON(xa_is_value(entry)))
            break;
        if (!fn(compound_head(static_cast<page*>(entry))))
            break;
    }
    rcu_read_unlock();
}

template <typename Step>
inline size_t iterate_xarray(iov_iter* i, size_t len, Step step)
{
    u64 start = i->xa_start + i->seg_offset;
    size_t progress = 0;
    for_each_xarray_folio(i->xa, start, [&](page* head) {
        size_t fsize = page_size(head);
        size_t offset = size_t((start + progress) & (fsize - 1));
        while (len && offset < fsize) {
            page* pg = head + offset / PAGE_BYTES;
            size_t in_page = offset % PAGE_BYTES;
            size_t part = min(len, PAGE_BYTES - in_page);
            size_t remain = step(static_cast<char*>(page_address(pg)) + in_page, progress, part);
            size_t consumed = part - remain;
            progress += consumed;
            len -= consumed;
            offset += consumed;
            if (remain)
                return false;  // a short step ends the walk
        }
        return len != 0;
    });
    i->seg_offset += progress;
    i->count -= progress;
    return progress;
}

// Runs the walk for min(bytes, count) bytes and advances the cursor by what
// was done. ustep (user base, progress, len) and kstep (kernel base,
// progress, len) return the bytes they did not do.
template <typename UserStep, typename KernelStep>
inline size_t iterate_and_advance(iov_iter* i, size_t bytes, UserStep ustep, KernelStep kstep)
{
    size_t len = min(bytes, i->count);
    if (!len)
        return 0;
    switch (i->kind) {
    case iter_kind::ubuf: {
        void __user* base = static_cast<char __user*>(i->ubuf) + i->seg_offset;
        size_t done = len - user_step(base, 0, len, ustep);
        i->seg_offset += done;
        i->count -= done;
        return done;
    }
    case iter_kind::iovec:
        return iterate_segments<iovec>(i, len, [&](void* base, size_t progress, size_t part) {
            return user_step(static_cast<void __user*>(base), progress, part, ustep);
        });
    case iter_kind::kvec:
        return iterate_segments<kvec>(i, len, kstep);
    case iter_kind::bvec:
        return iterate_bvec(i, len, kstep);
    case iter_kind::xarray:
        return iterate_xarray(i, len, kstep);
    case iter_kind::discard:
        i->count -= len;
        return len;
    }
    return 0;
}

}  // namespace orvek
