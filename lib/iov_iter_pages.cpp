// The pages behind the data-movement cursor's next bytes (with a reference,
// or pinned for DMA), and the queries on its span and alignment.
#include "iov_iter_internal.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

inline size_t offset_in_page(unsigned long a) { return size_t(a & (PAGE_BYTES - 1)); }

// Pages wanted for size bytes from start, capped at maxpages; allocates the
// array when the caller gave none. 0 on failure.
unsigned want_pages_array(page*** res, size_t size, size_t start, unsigned maxpages)
{
    size_t count = DIV_ROUND_UP(size + start, PAGE_BYTES);
    if (count > maxpages)
        count = maxpages;
    WARN_ON(!count);
    if (!count)
        return 0;
    if (!*res) {
        *res = static_cast<page**>(kvmalloc(count * sizeof(page*), GFP_KERNEL));
        if (!*res)
            return 0;
    }
    return unsigned(count);
}

// The first user range with bytes left; cuts *size to it.
unsigned long first_user_segment(const iov_iter* i, size_t* size)
{
    if (iter_is_ubuf(i))
        return reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset;
    size_t skip = i->seg_offset;
    for (unsigned long k = 0; k < i->nr_segments; k++, skip = 0) {
        const iovec* iov = i->__iov + k;
        size_t len = iov->iov_len - skip;
        if (!len)
            continue;
        if (*size > len)
            *size = len;
        return reinterpret_cast<unsigned long>(iov->iov_base) + skip;
    }
    BUG();
}

page* first_bvec_segment(const iov_iter* i, size_t* size, size_t* start)
{
    size_t skip = i->seg_offset;
    size_t len = i->bvecs->bv_len - skip;
    if (*size > len)
        *size = len;
    skip += i->bvecs->bv_offset;
    *start = skip % PAGE_BYTES;
    return i->bvecs->bv_page + skip / PAGE_BYTES;
}

// Present pages from index on, up to nr; with references when get is set.
unsigned xarray_populate_pages(page** pages, xarray* xa, unsigned long index, unsigned nr, bool get)
{
    XA_STATE(xas, xa, index);
    unsigned ret = 0;
    rcu_read_guard rcu;
    for (void* entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        if (unlikely(entry != xas_reload(&xas))) {  // changed under the walk
            xas_reset(&xas);
            continue;
        }
        page* head = compound_head(static_cast<page*>(entry));
        page* p = head + (xas.index & ((1ul << compound_order(head)) - 1));
        if (get)
            get_page(p);
        pages[ret] = p;
        if (++ret == nr)
            break;
    }
    return ret;
}

ssize_t xarray_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages, size_t* start, bool get)
{
    u64 pos = i->xa_start + i->seg_offset;
    size_t offset = size_t(pos & (PAGE_BYTES - 1));
    *start = offset;
    unsigned count = want_pages_array(pages, maxsize, offset, maxpages);
    if (!count)
        return -ENOMEM;
    unsigned nr = xarray_populate_pages(*pages, i->xa, static_cast<unsigned long>(pos / PAGE_BYTES), count, get);
    if (!nr)
        return 0;
    maxsize = min(size_t(nr) * PAGE_BYTES - offset, maxsize);
    i->seg_offset += maxsize;
    i->count -= maxsize;
    return ssize_t(maxsize);
}

ssize_t user_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages, size_t* start, bool pin,
                   unsigned extraction_flags)
{
    unsigned gup_flags = 0;
    if (!i->is_source)
        gup_flags |= FOLL_WRITE;
    if (i->nofault)
        gup_flags |= FOLL_NOFAULT;
    if (pin && (extraction_flags & ITER_ALLOW_P2PDMA))
        gup_flags |= FOLL_PCI_P2PDMA;
    unsigned long addr = first_user_segment(i, &maxsize);
    *start = offset_in_page(addr);
    addr &= PAGE_MASK;
    unsigned n = want_pages_array(pages, maxsize, *start, maxpages);
    if (!n)
        return -ENOMEM;
    int res = pin ? pin_user_pages_fast(addr, int(n), gup_flags, *pages)
                  : get_user_pages_fast(addr, int(n), gup_flags, *pages);
    if (res <= 0)
        return res;
    maxsize = min(maxsize, size_t(res) * PAGE_BYTES - *start);
    iov_iter_advance(i, maxsize);
    return ssize_t(maxsize);
}

ssize_t __iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages, size_t* start)
{
    maxsize = min(maxsize, i->count);
    if (!maxsize)
        return 0;
    maxsize = min(maxsize, MAX_RW_COUNT);
    if (user_backed_iter(i))
        return user_pages(i, pages, maxsize, maxpages, start, false, 0);
    if (iov_iter_is_bvec(i)) {
        page* p = first_bvec_segment(i, &maxsize, start);
        unsigned n = want_pages_array(pages, maxsize, *start, maxpages);
        if (!n)
            return -ENOMEM;
        for (unsigned k = 0; k < n; k++) {
            (*pages)[k] = p + k;
            get_page(p + k);
        }
        maxsize = min(maxsize, size_t(n) * PAGE_BYTES - *start);
        iov_iter_advance(i, maxsize);  // leaves the segment at its end
        return ssize_t(maxsize);
    }
    if (iov_iter_is_xarray(i))
        return xarray_pages(i, pages, maxsize, maxpages, start, true);
    return -EFAULT;
}

ssize_t extract_kvec_to_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages, size_t* offset0)
{
    // Empty segments are consumed.
    while (i->nr_segments && i->kvecs->iov_len == i->seg_offset) {
        i->kvecs++;
        i->nr_segments--;
        i->seg_offset = 0;
    }
    if (!i->nr_segments)
        return 0;
    unsigned long kaddr = reinterpret_cast<unsigned long>(i->kvecs->iov_base) + i->seg_offset;
    size_t len = min(i->kvecs->iov_len - i->seg_offset, maxsize);
    size_t offset = offset_in_page(kaddr);
    *offset0 = offset;
    unsigned n = want_pages_array(pages, len, offset, maxpages);
    if (!n)
        return -ENOMEM;
    kaddr -= offset;
    unsigned got = 0;
    for (size_t span = len + offset; span && got < n; span -= min(span, PAGE_BYTES), kaddr += PAGE_BYTES)
        (*pages)[got++] = kernel_page(reinterpret_cast<const void*>(kaddr));
    len = min(len, size_t(got) * PAGE_BYTES - offset);
    iov_iter_advance(i, len);
    return ssize_t(len);
}

}  // namespace

ssize_t iov_iter_get_pages2(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages, size_t* start)
{
    if (!maxpages)
        return 0;
    BUG_ON(!pages);
    return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(iov_iter* i, page*** pages, size_t maxsize, size_t* start)
{
    *pages = nullptr;
    ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0u, start);
    if (len <= 0) {
        kvfree(*pages);
        *pages = nullptr;
    }
    return len;
}

ssize_t iov_iter_extract_pages(iov_iter* i, page*** pages, size_t maxsize, unsigned maxpages,
                               unsigned extraction_flags, size_t* offset0)
{
    maxsize = min(min(i->count, maxsize), MAX_RW_COUNT);
    if (!maxsize)
        return 0;
    switch (i->kind) {
    case iter_kind::ubuf:
    case iter_kind::iovec:
        return user_pages(i, pages, maxsize, maxpages, offset0, true, extraction_flags);
    case iter_kind::kvec:
        return extract_kvec_to_pages(i, pages, maxsize, maxpages, offset0);
    case iter_kind::bvec: {
        page* p = first_bvec_segment(i, &maxsize, offset0);
        unsigned n = want_pages_array(pages, maxsize, *offset0, maxpages);
        if (!n)
            return -ENOMEM;
        for (unsigned k = 0; k < n; k++)
            (*pages)[k] = p + k;
        maxsize = min(maxsize, size_t(n) * PAGE_BYTES - *offset0);
        iov_iter_advance(i, maxsize);
        return ssize_t(maxsize);
    }
    case iter_kind::xarray:
        return xarray_pages(i, pages, maxsize, maxpages, offset0, false);
    default:
        return -EFAULT;
    }
}

// ---- Queries ---------------------------------------------------------------

namespace {

// Calls fn(start address, part length) for each non-empty remaining part of
// an iovec, kvec or bvec cursor, cut at count; stops when fn returns false.
template <typename Fn>
void for_each_part(const iov_iter* i, Fn fn)
{
    size_t size = i->count;
    size_t skip = i->seg_offset;
    for (unsigned long k = 0; size && k < i->nr_segments; k++, skip = 0) {
        unsigned long base;
        size_t len;
        if (iov_iter_is_bvec(i)) {
            base = i->bvecs[k].bv_offset + skip;
            len = i->bvecs[k].bv_len - skip;
        } else if (iter_is_iovec(i)) {
            base = reinterpret_cast<unsigned long>(i->__iov[k].iov_base) + skip;
            len = i->__iov[k].iov_len - skip;
        } else {
            base = reinterpret_cast<unsigned long>(i->kvecs[k].iov_base) + skip;
            len = i->kvecs[k].iov_len - skip;
        }
        if (!len)
            continue;
        len = min(len, size);
        size -= len;
        if (!fn(base, len))
            return;
    }
}

bool segment_kind(const iov_iter* i) { return iter_is_iovec(i) || iov_iter_is_kvec(i) || iov_iter_is_bvec(i); }

}  // namespace

int iov_iter_npages(const iov_iter* i, int maxpages)
{
    if (!i->count)
        return 0;
    size_t whole = 0;
    if (iter_is_ubuf(i))
        whole = DIV_ROUND_UP(offset_in_page(reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) + i->count,
                             PAGE_BYTES);
    else if (iov_iter_is_xarray(i))
        whole = DIV_ROUND_UP(size_t(i->xa_start + i->seg_offset) % PAGE_BYTES + i->count, PAGE_BYTES);
    else if (!segment_kind(i))
        return 0;
    if (!segment_kind(i))
        return int(min(whole, size_t(maxpages)));
    int npages = 0;
    for_each_part(i, [&](unsigned long base, size_t len) {
        npages += int(DIV_ROUND_UP(offset_in_page(base) + len, PAGE_BYTES));
        if (npages >= maxpages) {
            npages = maxpages;
            return false;
        }
        return true;
    });
    return npages;
}

unsigned long iov_iter_alignment(const iov_iter* i)
{
    if (iter_is_ubuf(i))
        return i->count ? i->count | (reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) : 0;
    if (iov_iter_is_xarray(i))
        return i->count | static_cast<unsigned long>(u32(i->xa_start + i->seg_offset));
    if (!segment_kind(i))
        return 0;
    unsigned long res = 0;
    for_each_part(i, [&](unsigned long base, size_t len) {
        res |= base | len;
        return true;
    });
    return res;
}

bool iov_iter_is_aligned(const iov_iter* i, unsigned addr_mask, unsigned len_mask)
{
    // An empty buffer has no part left, so nothing of it can be misaligned.
    if (iter_is_ubuf(i))
        return !i->count ||
               (!(i->count & len_mask) && !((reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset) & addr_mask));
    if (iov_iter_is_xarray(i))
        return !(i->count & len_mask) && !(u32(i->xa_start + i->seg_offset) & addr_mask);
    if (!segment_kind(i))
        return true;
    bool aligned = true;
    for_each_part(i, [&](unsigned long base, size_t len) {
        aligned = !(len & len_mask) && !(base & addr_mask);
        return aligned;
    });
    return aligned;
}

unsigned long iov_iter_gap_alignment(const iov_iter* i)
{
    if (iter_is_ubuf(i))
        return 0;
    if (WARN_ON(!iter_is_iovec(i)))
        return ~0ul;
    unsigned long res = 0, v = 0;
    size_t size = i->count;
    for (unsigned long k = 0; k < i->nr_segments; k++) {
        const iovec* iov = i->__iov + k;
        if (!iov->iov_len)
            continue;
        unsigned long base = reinterpret_cast<unsigned long>(iov->iov_base);
        if (v)
            res |= base | v;
        v = base + iov->iov_len;
        if (size <= iov->iov_len)
            break;
        size -= iov->iov_len;
    }
    return res;
}

namespace {

template <typename Fault>
size_t fault_in_iter(const iov_iter* i, size_t size, Fault fault)
{
    if (iter_is_ubuf(i)) {
        size_t n = min(size, i->count);
        n -= fault(static_cast<const char __user*>(i->ubuf) + i->seg_offset, n);
        return size - n;
    }
    if (!iter_is_iovec(i))
        return 0;
    size_t count = min(size, i->count);
    size -= count;
    size_t skip = i->seg_offset;
    for (const iovec* p = i->__iov; count; p++, skip = 0) {
        size_t len = min(count, p->iov_len - skip);
        if (!len)
            continue;
        size_t ret = fault(static_cast<const char __user*>(p->iov_base) + skip, len);
        count -= len - ret;
        if (ret)
            break;
    }
    return count + size;
}

}  // namespace

size_t fault_in_iov_iter_readable(const iov_iter* i, size_t size) { return fault_in_iter(i, size, fault_in_readable); }

size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t size)
{
    return fault_in_iter(i, size, fault_in_safe_writeable);
}

}  // namespace orvek
