// Bucket arrays of the policy and state tables.
#include "xfrm_policy_internal.h"

#include <orvek/page_alloc.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constexpr size_t XFRM_HASH_KMALLOC_MAX = 4096;

unsigned int xfrm_hash_order(size_t size)
{
    unsigned int order = 0;
    while ((size_t(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

}  // namespace

// Small arrays come from the general allocator, larger ones are whole
// page blocks, so that a table of a million chains needs no huge
// contiguous slab object.
hlist_head* xfrm_hash_alloc(size_t size)
{
    if (size <= XFRM_HASH_KMALLOC_MAX)
        return static_cast<hlist_head*>(kzalloc(size, GFP_KERNEL));
    return reinterpret_cast<hlist_head*>(
        __get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, xfrm_hash_order(size)));
}

void xfrm_hash_free(hlist_head* table, size_t size)
{
    if (!table)
        return;
    if (size <= XFRM_HASH_KMALLOC_MAX)
        kfree(table);
    else
        free_pages(reinterpret_cast<unsigned long>(table), xfrm_hash_order(size));
}

}  // namespace orvek
