// Scatterlists: walking, chunked tables, page-run tables, page-sized element
// lists, the page and mapping iterators and the buffer copies.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

// Steps to the entry after sg, or returns null once the end mark is reached. The mark is tested
// before the pointer moves, because the slot past a marked entry need not belong to the list. If
// the next slot is a link to another chunk, the link is followed, so callers get data entries and
// not the link itself.
scatterlist* sg_next(scatterlist* sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist* sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

// Counts how many leading entries are needed to cover len bytes. With entries of 4096 bytes each
// and len 5000, the running total reaches 8192 at the second entry and the result is 2. A len of 0
// needs no entry, and a list shorter than len gives -EINVAL. The total is 64 bits wide so that
// summing 32-bit lengths does not wrap early.
int sg_nents_for_len(scatterlist* sg, u64 len)
{
    if (!len)
        return 0;
    int nents = 0;
    u64 total = 0;
    for (; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

// Walks nents entries from sgl and returns the last one. nents must lead exactly to the entry that
// carries the end mark: a zero count, a null list or a count that stops short of the mark triggers
// the BUG_ON.
scatterlist* sg_last(scatterlist* sgl, unsigned int nents)
{
    scatterlist* ret = nullptr;
    scatterlist* sg = sgl;
    for (unsigned int i = 0; i < nents && sg; i++, sg = sg_next(sg))
        ret = sg;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

// Clears the entries and puts the end mark on the last one. nents must be at least 1, since the
// mark goes to index nents - 1. Clearing first also removes links and marks left from earlier use
// of the memory.
void sg_init_table(scatterlist* sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

// ---- Chunked tables --------------------------------------------------------

namespace {

// A one-page chunk comes from the page allocator, any other from kmalloc.
scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return reinterpret_cast<scatterlist*>(__get_free_pages(gfp, 0));
    return static_cast<scatterlist*>(kmalloc_array(nents, sizeof(scatterlist), gfp));
}

// nents must be the count the chunk was allocated with, because it alone selects the allocator
// that gets the memory back. The free walk therefore has to work out each chunk size exactly as
// the allocation did.
void sg_kfree(scatterlist* sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_pages(reinterpret_cast<unsigned long>(sg), 0);
    else
        kfree(sg);
}

}  // namespace

// Rebuilds the chunk layout from num_ents and the chunk limits, since the chunks do not record
// their own size. max_ents and nents_first_chunk must match those used for allocation. A nonzero
// nents_first_chunk means that the first chunk belongs to the caller and is passed over.
void __sg_free_table(sg_table* table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn,
                     unsigned int num_ents)
{
    if (unlikely(!table->sgl))
        return;
    scatterlist* sgl = table->sgl;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    while (num_ents) {
        unsigned int alloc_size = num_ents;
        unsigned int sg_size;
        scatterlist* next;
        if (alloc_size > curr_max_ents) {
            // The link is read before free_fn runs, as it lives in the last slot of the chunk
            // about to be freed.
            next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        num_ents -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0;  // the caller's own
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max_ents = max_ents;
    }
    // With sgl null, a second call on the same table returns at once.
    table->sgl = nullptr;
}

// Builds the table chunk by chunk, giving up the last slot of every chunk but the final one to a
// link. With max_ents 128 and nents 300, the chunks have 128, 128 and 46 slots and hold 127 + 127
// + 46 = 300 data entries. On failure the chunks already linked stay in the table, and the caller
// must free them.
int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, scatterlist* first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn)
{
    *table = {};
    if (nents == 0)
        return -EINVAL;
    scatterlist* prv = nullptr;
    unsigned int left = nents;
    unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
    unsigned int prv_max_ents = curr_max_ents;
    do {
        unsigned int alloc_size = left;
        unsigned int sg_size;
        if (alloc_size > curr_max_ents) {
            alloc_size = curr_max_ents;
            sg_size = alloc_size - 1;  // the last entry links on
        } else {
            sg_size = alloc_size;
        }
        left -= sg_size;
        scatterlist* sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp);
        }
        if (unlikely(!sg)) {
            // Count one more so that the free walk reaches the last chunk
            // linked.
            if (prv)
                table->nents = ++table->alloc_nents;
            // Example with max_ents 128: if the third chunk fails, two chunks hold 254 data
            // entries and the count becomes 255. The free walk takes 127 off and sees 128 left,
            // the true size of the second chunk. With 254 it would see 127 and pass a wrong size
            // to free_fn.
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->alloc_nents += sg_size;
        table->nents = table->alloc_nents;
        // The link overwrites the last slot of the previous chunk, which also drops the end mark
        // that sg_init_table put there. prv_max_ents is kept apart from max_ents because a
        // caller's first chunk may have a different size.
        if (prv)
            sg_chain(prv, prv_max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
        prv_max_ents = curr_max_ents;
        curr_max_ents = max_ents;
    } while (left);
    return 0;
}

// A failed build may leave linked chunks behind, so they are released here and the caller has
// nothing to free after an error.
int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp, sg_kmalloc);
    if (unlikely(ret))
        sg_free_table(table);
    return ret;
}

void sg_free_table(sg_table* table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->alloc_nents); }

// Frees by total_nents, the slots allocated, and not by alloc_nents, the entries filled so far.
// The two differ while an append table still has unused slots, and the chunk sizes follow from the
// slots.
void sg_free_append_table(sg_append_table* table)
{
    __sg_free_table(&table->table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

// ---- Tables over runs of pages ---------------------------------------------

namespace {

// The order of the arguments matters: true only if a is the page directly after b.
bool pages_are_mergeable(const page* a, const page* b) { return page_to_pfn(a) == page_to_pfn(b) + 1; }

// The entry to write next: the one after cur, unless that is the last slot of
// its chunk and more than one entry is still needed; then a new chunk.
scatterlist* get_next_sg(sg_append_table* table, scatterlist* cur, unsigned long needed_sges, gfp_t gfp)
{
    scatterlist* next_sg = nullptr;
    if (cur) {
        next_sg = sg_next(cur);
        // The last slot of a chunk may hold data only if it is the final entry needed. Otherwise
        // it is held back, as it is the one place where a link to a further chunk can go.
        if (next_sg && (!sg_is_last(next_sg) || needed_sges == 1))
            return next_sg;
    }
    unsigned int alloc_size = unsigned(min(needed_sges, static_cast<unsigned long>(SG_MAX_SINGLE_ALLOC)));
    scatterlist* new_sg = sg_kmalloc(alloc_size, gfp);
    if (!new_sg)
        return static_cast<scatterlist*>(ERR_PTR(-ENOMEM));
    sg_init_table(new_sg, alloc_size);
    if (cur && next_sg) {
        // The slot that was counted as a possible data entry now becomes the link, so the new
        // chunk adds one less than its size.
        table->total_nents += alloc_size - 1;
        __sg_chain(next_sg, new_sg);
    } else {
        table->table.sgl = new_sg;
        table->total_nents = alloc_size;
    }
    return new_sg;
}

}  // namespace

// Adds pages to the table, joining physically consecutive ones into entries of at most max_segment
// bytes. It can be called repeatedly on one table: last remembers where to go on, and left_pages
// tells how many pages later calls will bring. Only the first call may pass a nonzero offset,
// since a later start inside a page would leave a gap. On error the table must still be freed by
// the caller.
int sg_alloc_append_table_from_pages(sg_append_table* sgt_append, page** pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp)
{
    // Segments grow by whole pages, so the limit is rounded down to a page multiple: with
    // 4096-byte pages, 10000 becomes 8192. A limit below one page leaves 0 and is refused.
    max_segment = ALIGN_DOWN(max_segment, unsigned(PAGE_SIZE));
    if (WARN_ON(max_segment < PAGE_SIZE))
        return -EINVAL;
    scatterlist* s = sgt_append->last;
    unsigned int prv_len = 0;
    unsigned int added_nents = 0;
    if (s) {
        if (WARN_ON(offset))
            return -EINVAL;
        prv_len = s->length;
        // The page right after the end of the last entry continues it.
        unsigned long end_pfn = page_to_pfn(sg_page(s)) + (s->offset + s->length) / PAGE_SIZE;
        if (n_pages && page_to_pfn(pages[0]) == end_pfn && !((s->offset + s->length) & (PAGE_SIZE - 1))) {
            const page* last_pg = pages[0] - 1;
            while (n_pages && pages_are_mergeable(pages[0], last_pg)) {
                if (s->length + PAGE_SIZE > max_segment)
                    break;
                s->length += unsigned(PAGE_SIZE);
                last_pg = pages[0];
                pages++;
                n_pages--;
                size -= min(size, static_cast<unsigned long>(PAGE_SIZE));
            }
            if (!n_pages)
                goto out;
        }
    }
    {
        // First pass, which only counts the entries needed so that get_next_sg can size its
        // chunks. With 4096-byte pages, a limit of 8192 and frame numbers 10, 11, 12 and 20, the
        // limit cuts before 12 and the gap cuts before 20, giving 3. The second pass must use the
        // same cut condition, or the count and the entries written would disagree.
        unsigned int chunks = 1;
        unsigned long seg_len = 0;
        for (unsigned int i = 1; i < n_pages; i++) {
            seg_len += PAGE_SIZE;
            if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
                chunks++;
                seg_len = 0;
            }
        }
        unsigned int cur_page = 0;
        for (unsigned int i = 0; i < chunks; i++) {
            unsigned int j;
            seg_len = 0;
            for (j = cur_page + 1; j < n_pages; j++) {
                seg_len += PAGE_SIZE;
                if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
                    break;
            }
            // The number needed covers this entry, the rest of this call and one entry for each
            // page still to come, the worst case in which no later page can be joined.
            s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp);
            if (IS_ERR(s)) {
                // Merging may have lengthened the old last entry before the allocation failed, so
                // its former length is put back. nents and last need no such step, as they are
                // updated only after the loop.
                if (sgt_append->last)
                    sgt_append->last->length = prv_len;
                return int(PTR_ERR(s));
            }
            // Only the first entry loses offset bytes, as offset is zeroed below. The min with
            // size trims the final entry to the bytes really asked for.
            unsigned long chunk_size = ((j - cur_page) * PAGE_SIZE) - offset;
            sg_set_page(s, pages[cur_page], unsigned(min(size, chunk_size)), offset);
            added_nents++;
            size -= min(size, chunk_size);
            offset = 0;
            cur_page = j;
        }
        sgt_append->table.nents += added_nents;
        sgt_append->table.alloc_nents = sgt_append->table.nents;
        sgt_append->last = s;
    }
out:
    // The end mark is set only when no more pages will follow. Until then the list stays open for
    // further calls.
    if (!left_pages)
        sg_mark_end(s);
    return 0;
}

int sg_alloc_table_from_pages_segment(sg_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp)
{
    sg_append_table append = {};
    int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp);
    if (err) {
        sg_free_append_table(&append);
        return err;
    }
    *sgt = append.table;
    // With left_pages 0 the slots are sized to the entries counted, so both totals should agree.
    // sg_free_table later relies on this, as it frees by alloc_nents.
    WARN_ON(append.total_nents != sgt->alloc_nents);
    return 0;
}

// ---- Lists of page-sized elements ------------------------------------------

scatterlist* sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int* nent_p)
{
    u64 elem = u64(PAGE_SIZE) << order;
    // Rounds up to whole elements: 10000 bytes with 4096-byte elements gives 3, holding 4096, 4096
    // and 1808 bytes.
    u64 nent = (length + elem - 1) / elem;
    if (nent * elem > 0xffffffffull)  // the rounded length must fit in 32 bits
        return nullptr;
    unsigned int nalloc = unsigned(nent);
    if (chainable) {
        if (nalloc + 1 < nalloc)
            return nullptr;
        // The spare slot gives the caller room for a link. It is not included in the count
        // returned through nent_p, so the example of 3 elements allocates 4 slots and reports 3.
        nalloc++;
    }
    if (!nalloc)
        return nullptr;
    // GFP_DMA is masked off for the entry array only. The pages below are still allocated with the
    // caller's full flags.
    auto* sgl = static_cast<scatterlist*>(kmalloc_array(nalloc, sizeof(scatterlist), gfp & ~GFP_DMA));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);
    scatterlist* sg = sgl;
    while (length) {
        unsigned int elem_len = unsigned(min(length, elem));
        page* p = alloc_pages(gfp, order);
        if (!p) {
            // Slots not yet filled are still zero from sg_init_table, so the free walk finds no
            // page in them and skips them.
            sgl_free_order(sgl, int(order));
            return nullptr;
        }
        sg_set_page(sg, p, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    if (nent_p)
        *nent_p = unsigned(nent);
    return sgl;
}

scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned int* nent_p) { return sgl_alloc_order(length, 0, false, gfp, nent_p); }

// Frees the pages of up to nents entries and then the array at sgl. order must be the one used for
// allocation. The array goes last because the walk reads it.
void sgl_free_n_order(scatterlist* sgl, int nents, int order)
{
    scatterlist* sg = sgl;
    for (int i = 0; i < nents && sg; i++, sg = sg_next(sg)) {
        page* p = sg_page(sg);
        if (p)
            __free_pages(p, unsigned(order));
    }
    kfree(sgl);
}

// The largest int serves as the count, so the walk runs until the end mark.
void sgl_free_order(scatterlist* sgl, int order) { sgl_free_n_order(sgl, 0x7fffffff, order); }
void sgl_free(scatterlist* sgl) { sgl_free_order(sgl, 0); }

// ---- Page iterator ---------------------------------------------------------

namespace {

// Counts pages from the start of the entry's first page, including those that lie wholly before
// offset. Offset 5000 and length 6000 end at byte 11000, which makes 3 pages of 4096 bytes.
unsigned int sg_page_count(const scatterlist* sg) { return unsigned((sg->offset + sg->length + PAGE_SIZE - 1) / PAGE_SIZE); }
unsigned int sg_dma_page_count(const scatterlist* sg)
{
    return unsigned((sg->offset + sg->dma_length + PAGE_SIZE - 1) / PAGE_SIZE);
}

// Moves to the next page and carries any excess index over into the following entries. With
// entries of 2 and 3 pages and a start index of 3, the index drops by 2 and lands on page 1 of the
// second entry. The loop also passes over entries with no pages.
template <typename Count>
bool page_iter_next(sg_page_iter* piter, Count count)
{
    if (!piter->entries_left || !piter->entry)
        return false;
    piter->page_index += piter->advance;
    piter->advance = 1;
    while (piter->page_index >= count(piter->entry)) {
        piter->page_index -= count(piter->entry);
        piter->entry = sg_next(piter->entry);
        if (!--piter->entries_left || !piter->entry)
            return false;
    }
    return true;
}

}  // namespace

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset)
{
    // An advance of 0 makes the first next call land on the start page itself; later calls step by
    // 1.
    piter->advance = 0;
    piter->entry = sglist;
    piter->entries_left = nents;
    piter->page_index = unsigned(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter* piter) { return page_iter_next(piter, sg_page_count); }
bool __sg_page_iter_dma_next(sg_page_iter* piter) { return page_iter_next(piter, sg_dma_page_count); }

// ---- Mapping iterator ------------------------------------------------------

void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags)
{
    *miter = {};
    __sg_page_iter_start(&miter->page_iter, sgl, nents, 0);
    miter->flags = flags;
    WARN_ON(!(flags & (writes_sg | reads_sg)));
}

namespace {

// Loads a new page only when the current one is used up, so a partly consumed page is continued.
// For offset 5000 and length 6000 with 4096-byte pages, the first step gives page 1 at byte 904
// with 3192 bytes, and the next gives page 2 with the other 2808.
bool sg_miter_get_next_page(sg_miter* miter)
{
    if (!miter->remaining) {
        if (!__sg_page_iter_next(&miter->page_iter))
            return false;
        scatterlist* sg = miter->page_iter.entry;
        if (miter->page_iter.page_index == 0) {
            miter->page_offset = unsigned(sg->offset % PAGE_SIZE);
            miter->page_iter.page_index += unsigned(sg->offset / PAGE_SIZE);
        } else {
            miter->page_offset = 0;
        }
        unsigned long left =
            sg->offset + sg->length - miter->page_iter.page_index * PAGE_SIZE - miter->page_offset;
        miter->remaining = unsigned(min(left, PAGE_SIZE - miter->page_offset));
    }
    return true;
}

}  // namespace

// Moves forward by offset bytes without mapping anything, after ending a mapping still in use.
// Returns false if the list ends first; skipping exactly to the end still returns true, and the
// next sg_miter_next then fails.
bool sg_miter_skip(sg_miter* miter, size_t offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed = unsigned(min(offset, size_t(miter->remaining)));
        miter->page_offset += consumed;
        miter->remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

// Ends the previous mapping and maps the next piece, which never crosses a page boundary. consumed
// starts as the full length; a caller that uses less lowers it before the next call and then gets
// the rest of the page again. With atomic_map, page faults stay disabled until sg_miter_stop.
bool sg_miter_next(sg_miter* miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->page_iter);
    miter->length = miter->consumed = miter->remaining;
    if (miter->flags & atomic_map)
        pagefault_disable();
    miter->addr = static_cast<char*>(page_address(miter->page)) + miter->page_offset;
    return true;
}

void sg_miter_stop(sg_miter* miter)
{
    WARN_ON(miter->consumed > miter->length);
    // A null addr means nothing is mapped, which makes repeated stops harmless and keeps the page
    // fault calls balanced.
    if (miter->addr) {
        miter->page_offset += unsigned(miter->consumed);
        miter->remaining -= unsigned(miter->consumed);
        // The page may have been written through the mapping, so its mark as clean in the data
        // cache is dropped. The flag is kept on the head page of a compound page.
        if (miter->flags & writes_sg)
            clear_page_flag(compound_head(miter->page), PG_dcache_clean);
        if (miter->flags & atomic_map) {
            WARN_ON_ONCE(!pagefault_disabled());
            pagefault_enable();
        }
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

// ---- Buffer copies ---------------------------------------------------------

namespace {

// Calls op for each mapped piece with its address, its offset in the caller's buffer and its
// length. Returns the bytes handled, which is less than buflen if the list ends early and 0 if
// skip goes past its end.
template <typename Op>
size_t sg_walk_buffer(scatterlist* sgl, unsigned int nents, size_t buflen, size_t skip, unsigned dir, Op op)
{
    sg_miter miter;
    sg_miter_start(&miter, sgl, nents, atomic_map | dir);
    if (!sg_miter_skip(&miter, skip))
        return 0;
    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        op(static_cast<char*>(miter.addr), offset, len);
        offset += len;
    }
    // When buflen is reached the last piece is still mapped with page faults disabled, so this
    // stop is required.
    sg_miter_stop(&miter);
    return offset;
}

}  // namespace

// Copies between a linear buffer and the list. The direction flag describes the access to the
// list: copying to the buffer reads it, while copying from the buffer writes it and so makes
// sg_miter_stop clear the cache mark.
size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip, bool to_buffer)
{
    char* b = static_cast<char*>(buf);
    if (to_buffer)
        return sg_walk_buffer(sgl, nents, buflen, skip, reads_sg,
                              [b](char* addr, size_t off, size_t len) { memcpy(b + off, addr, len); });
    return sg_walk_buffer(sgl, nents, buflen, skip, writes_sg,
                          [b](char* addr, size_t off, size_t len) { memcpy(addr, b + off, len); });
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen)
{
    // The const is cast away only to share one signature; with to_buffer false, buf is just read.
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist* sgl, unsigned int nents, size_t buflen, size_t skip)
{
    return sg_walk_buffer(sgl, nents, buflen, skip, writes_sg,
                          [](char* addr, size_t, size_t len) { memset(addr, 0, len); });
}

}  // namespace orvek
