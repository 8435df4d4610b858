// Appending the pages behind a data-movement cursor's next bytes to a
// scatterlist table.
#include "iov_iter_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/scatterlist.h>

namespace orvek {

namespace {

// User pages are pinned. The page pointers are laid over the end of the
// space of the sg_max entries, so that entries written from the front never
// overwrite pointers not yet used.
ssize_t extract_user_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned sg_max, unsigned flags)
{
    // Appending starts at the first unused entry, so the table needs room for sg_max more entries
    // behind nents.
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    page** pages = reinterpret_cast<page**>(sg + sg_max) - sg_max;
    ssize_t ret = 0;
    do {
        size_t off;
        ssize_t res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, flags, &off);
        if (res <= 0) {
            while (sgtable->nents > sgtable->alloc_nents)
                unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
            return res;
        }
        size_t len = size_t(res);
        maxsize -= len;
        ret += res;
        // The pages are counted from the start of the first one, not from off. With 4096-byte
        // pages, off 3000 and len 2000 span 5000 bytes, so two entries follow, of 1096 and 904
        // bytes.
        unsigned npages = unsigned(DIV_ROUND_UP(off + len, PAGE_BYTES));
        sg_max -= npages;
        for (; npages > 0; npages--) {
            // The pointer is taken out of its slot before the entry is written, because the last
            // entries share their memory with the pointers.
            page* p = *pages;
            size_t seg = min(len, PAGE_BYTES - off);
            *pages++ = nullptr;
            sg_set_page(sg, p, unsigned(seg), unsigned(off));
            sgtable->nents++;
            sg++;
            len -= seg;
            off = 0;
        }
    } while (maxsize > 0 && sg_max > 0);
    return ret;
}

ssize_t extract_kvec_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned sg_max)
{
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    // The offset into the current segment applies to the first segment alone; the loop header
    // resets it to 0 for the next ones.
    size_t skip = iter->seg_offset;
    ssize_t ret = 0;
    for (unsigned long k = 0; k < iter->nr_segments && maxsize > 0 && sg_max > 0; k++, skip = 0) {
        const kvec* kv = iter->kvecs + k;
        // With skip at 0 this also passes over empty segments, which would otherwise yield an
        // entry of length 0.
        if (skip >= kv->iov_len)
            continue;
        unsigned long kaddr = reinterpret_cast<unsigned long>(kv->iov_base) + skip;
        size_t len = min(kv->iov_len - skip, maxsize);
        // The address is split into a page start and an offset, since an entry made here never
        // crosses a page. With 4096-byte pages, 300 bytes at offset 3968 become 128 bytes there
        // and 172 at offset 0 of the next page.
        size_t off = kaddr & (PAGE_BYTES - 1);
        kaddr -= off;
        do {
            size_t seg = min(len, PAGE_BYTES - off);
            sg_set_page(sg, kernel_page(reinterpret_cast<const void*>(kaddr)), unsigned(seg), unsigned(off));
            sgtable->nents++;
            sg++;
            sg_max--;
            len -= seg;
            maxsize -= seg;
            ret += ssize_t(seg);
            kaddr += PAGE_BYTES;
            off = 0;
        } while (len > 0 && sg_max > 0);
    }
    // The cursor moves once, after the loop, because the loop still reads the segment array and
    // count through it.
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

ssize_t extract_bvec_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned sg_max)
{
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    size_t skip = iter->seg_offset;
    ssize_t ret = 0;
    for (unsigned long k = 0; k < iter->nr_segments && maxsize > 0 && sg_max > 0; k++, skip = 0) {
        const bvec* bv = iter->bvecs + k;
        if (skip >= bv->bv_len)
            continue;
        size_t len = min(size_t(bv->bv_len) - skip, maxsize);
        // A segment becomes one entry whatever its length; it is not cut at page boundaries as the
        // kvec form does.
        sg_set_page(sg, bv->bv_page, unsigned(len), unsigned(bv->bv_offset + skip));
        sgtable->nents++;
        sg++;
        sg_max--;
        ret += ssize_t(len);
        maxsize -= len;
    }
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

ssize_t extract_xarray_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned sg_max)
{
    scatterlist* sg = sgtable->sgl + sgtable->nents;
    u64 start = iter->xa_start + iter->seg_offset;
    ssize_t ret = 0;
    for_each_xarray_folio(iter->xa, start, [&](page* head) {
        size_t fsize = page_size(head);
        // The mask works because a folio's size is a power of two. With start 0x5000 and a 16 KiB
        // folio, o is 0x1000 and up to 12 KiB are taken; the next folio then begins at offset 0.
        size_t o = size_t((start + u64(ret)) & (fsize - 1));
        size_t len = min(maxsize, fsize - o);
        sg_set_page(sg, head, unsigned(len), unsigned(o));
        sgtable->nents++;
        sg++;
        sg_max--;
        maxsize -= len;
        ret += ssize_t(len);
        // Returning false ends the walk once the bytes or the entries are used up.
        return maxsize > 0 && sg_max > 0;
    });
    if (ret > 0)
        iov_iter_advance(iter, size_t(ret));
    return ret;
}

}  // namespace

// Returns the number of bytes covered, which falls short of maxsize when the cursor or the entries
// run out first. No path here marks the last entry as the end of the list. Only user memory is
// pinned, under extraction_flags; for the other kinds no pin or reference is taken here, so the
// pages must be kept alive by their owner.
ssize_t extract_iter_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned sg_max,
                           unsigned extraction_flags)
{
    if (maxsize == 0 || sg_max == 0)
        return 0;
    maxsize = min(maxsize, iter->count);
    switch (iter->kind) {
    case iter_kind::ubuf:
    case iter_kind::iovec:
        return extract_user_to_sg(iter, maxsize, sgtable, sg_max, extraction_flags);
    case iter_kind::kvec:
        return extract_kvec_to_sg(iter, maxsize, sgtable, sg_max);
    case iter_kind::bvec:
        return extract_bvec_to_sg(iter, maxsize, sgtable, sg_max);
    case iter_kind::xarray:
        return extract_xarray_to_sg(iter, maxsize, sgtable, sg_max);
    default:
        pr_err("%s(%u) unsupported\n", "extract_iter_to_sg", unsigned(iter->kind));
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

}  // namespace orvek
