// Scatterlists: memory as a list of (page, offset, length) entries, in
// chunks that may chain to further chunks.
#pragma once

#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/types.h>

namespace orvek {

struct iov_iter;

// Low bits of scatterlist::page_and_flags.
constexpr unsigned long SG_CHAIN = 0x1;
constexpr unsigned long SG_END = 0x2;
constexpr unsigned long SG_PAGE_LINK_MASK = SG_CHAIN | SG_END;

struct scatterlist {
    unsigned long page_and_flags;  // page address, or the next chunk for a chain link
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};

// The largest chunk: one page of entries, the only chunk from the page
// allocator.
constexpr unsigned SG_MAX_SINGLE_ALLOC = 4096 / sizeof(scatterlist);
// The largest chunk from the scatterlist pools.
constexpr unsigned SG_CHUNK_SIZE = 128;

struct sg_table {
    scatterlist* sgl;
    unsigned int nents;        // entries in use
    unsigned int alloc_nents;  // entries built, chain links not counted
};

struct sg_append_table {
    sg_table table;
    scatterlist* last;  // the entry written last
    unsigned int total_nents;
};

inline bool sg_is_chain(const scatterlist* sg) { return sg->page_and_flags & SG_CHAIN; }
inline bool sg_is_last(const scatterlist* sg) { return sg->page_and_flags & SG_END; }
inline scatterlist* sg_chain_ptr(const scatterlist* sg)
{
    return reinterpret_cast<scatterlist*>(sg->page_and_flags & ~SG_PAGE_LINK_MASK);
}
inline page* sg_page(const scatterlist* sg) { return reinterpret_cast<page*>(sg->page_and_flags & ~SG_PAGE_LINK_MASK); }

inline void sg_assign_page(scatterlist* sg, page* p)
{
    unsigned long link = sg->page_and_flags & SG_PAGE_LINK_MASK;
    BUG_ON(reinterpret_cast<unsigned long>(p) & SG_PAGE_LINK_MASK);
    sg->page_and_flags = link | reinterpret_cast<unsigned long>(p);
}
inline void sg_set_page(scatterlist* sg, page* p, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}
// A buffer of the kernel's linear mapping.
inline void sg_set_buf(scatterlist* sg, const void* buf, unsigned int len)
{
    sg_set_page(sg, virt_to_page(buf), len, unsigned(uintptr_t(buf) & (PAGE_SIZE - 1)));
}
inline void* sg_virt(const scatterlist* sg) { return static_cast<char*>(page_address(sg_page(sg))) + sg->offset; }
inline void sg_mark_end(scatterlist* sg)
{
    sg->page_and_flags |= SG_END;
    sg->page_and_flags &= ~SG_CHAIN;
}
inline void sg_unmark_end(scatterlist* sg) { sg->page_and_flags &= ~SG_END; }
// Makes chain_sg a link to the chunk sgl.
inline void __sg_chain(scatterlist* chain_sg, scatterlist* sgl)
{
    chain_sg->offset = 0;
    chain_sg->length = 0;
    chain_sg->page_and_flags = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}
// Links the last entry of the chunk prv (of prv_nents entries) to sgl.
inline void sg_chain(scatterlist* prv, unsigned int prv_nents, scatterlist* sgl) { __sg_chain(&prv[prv_nents - 1], sgl); }

// Page iterator over a list.
struct sg_page_iter {
    scatterlist* entry;
    unsigned int page_index;    // page within the entry
    unsigned int entries_left;
    unsigned int advance;       // pages to step on the next call
};

inline page* sg_page_iter_page(const sg_page_iter* piter) { return sg_page(piter->entry) + piter->page_index; }
inline dma_addr_t sg_page_iter_dma_address(const sg_page_iter* piter)
{
    return piter->entry->dma_address + (dma_addr_t(piter->page_index) << PAGE_SHIFT);
}

// Mapping iterator flags.
constexpr unsigned atomic_map = 1;  // map with page faults disabled
constexpr unsigned writes_sg = 2;   // the user writes into the list
constexpr unsigned reads_sg = 4;    // the user reads from it

struct sg_miter {
    struct page* page;
    void* addr;
    size_t length;
    size_t consumed;  // set to length on every map; the user may lower it
    sg_page_iter page_iter;
    unsigned int page_offset;
    unsigned int remaining;
    unsigned int flags;
};

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = ::orvek::sg_next(sg))

using sg_alloc_fn = scatterlist* (*)(unsigned int, gfp_t);
using sg_free_fn = void (*)(scatterlist*, unsigned int);

ORVEK_C_BEGIN
scatterlist* sg_next(scatterlist* sg);
int sg_nents(scatterlist* sg);
int sg_nents_for_len(scatterlist* sg, u64 len);
scatterlist* sg_last(scatterlist* s, unsigned int nents);
void sg_init_table(scatterlist* sgl, unsigned int nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen);

int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, scatterlist* first_chunk,
                     unsigned int nents_first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn);
void __sg_free_table(sg_table* table, unsigned int max_ents, unsigned int nents_first_chunk, sg_free_fn free_fn,
                     unsigned int num_ents);
int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp);
void sg_free_table(sg_table* table);
void sg_free_append_table(sg_append_table* table);
int sg_alloc_append_table_from_pages(sg_append_table* sgt_append, page** pages, unsigned int n_pages,
                                     unsigned int offset, unsigned long size, unsigned int max_segment,
                                     unsigned int left_pages, gfp_t gfp);
int sg_alloc_table_from_pages_segment(sg_table* sgt, page** pages, unsigned int n_pages, unsigned int offset,
                                      unsigned long size, unsigned int max_segment, gfp_t gfp);

scatterlist* sgl_alloc_order(u64 length, unsigned int order, bool chainable, gfp_t gfp, unsigned int* nent_p);
scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned int* nent_p);
void sgl_free_n_order(scatterlist* sgl, int nents, int order);
void sgl_free_order(scatterlist* sgl, int order);
void sgl_free(scatterlist* sgl);

int sg_alloc_table_chained(sg_table* table, int nents, scatterlist* first_chunk, unsigned nents_first_chunk);
void sg_free_table_chained(sg_table* table, unsigned nents_first_chunk);
int sg_pool_init();

ssize_t extract_iter_to_sg(iov_iter* iter, size_t maxsize, sg_table* sgtable, unsigned int sg_max,
                           unsigned extraction_flags);

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter* piter);
bool __sg_page_iter_dma_next(sg_page_iter* piter);

void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_miter* miter, size_t offset);
bool sg_miter_next(sg_miter* miter);
void sg_miter_stop(sg_miter* miter);

size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip);
size_t sg_zero_buffer(scatterlist* sgl, unsigned int nents, size_t buflen, size_t skip);
ORVEK_C_END

}  // namespace orvek
