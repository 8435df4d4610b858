// TODO(interim): the memory map and a small page pool for the library's
// data-movement code, until the page allocator exists (see <orvek/page.h>).
// The pool lies in the kernel image, so its pages are in the linear mapping
// and have records in the memory map.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/page.h>
#include <orvek/string.h>

namespace orvek {

constinit page mem_map[INTERIM_MEM_MAP_PAGES];

namespace {

constexpr unsigned POOL_PAGES = 64;
alignas(PAGE_SIZE) constinit char pool[POOL_PAGES * PAGE_SIZE];
constinit bool pool_used[POOL_PAGES];

}  // namespace

void put_page(page* p)
{
    page* head = compound_head(p);
    WARN_ON_ONCE(atomic_read(&head->_refcount) <= 0);
    atomic_add_return(-1, &head->_refcount);
}

void prep_compound_page(page* p, unsigned int order)
{
    if (!order)
        return;
    p->flags |= 1ul << PG_head;
    p->compound_order = order;
    for (unsigned long i = 1; i < (1ul << order); ++i)
        p[i].compound_head = reinterpret_cast<unsigned long>(p) | 1;
}

page* alloc_pages(gfp_t gfp, unsigned int order)
{
    unsigned n = 1u << order;
    for (unsigned first = 0; first + n <= POOL_PAGES; first += n) {
        bool free = true;
        for (unsigned i = 0; i < n && free; ++i)
            free = !pool_used[first + i];
        if (!free)
            continue;
        for (unsigned i = 0; i < n; ++i)
            pool_used[first + i] = true;
        char* addr = pool + first * PAGE_SIZE;
        page* p = virt_to_page(addr);
        memset(p, 0, n * sizeof *p);
        if (gfp & __GFP_ZERO)
            memset(addr, 0, n * PAGE_SIZE);
        if (gfp & __GFP_COMP)
            prep_compound_page(p, order);
        atomic_set(&p->_refcount, 1);
        return p;
    }
    return nullptr;
}

void __free_pages(page* p, unsigned int order)
{
    if (!p)
        return;
    char* addr = static_cast<char*>(page_address(p));
    BUG_ON(addr < pool || addr >= pool + sizeof pool);
    unsigned first = unsigned((addr - pool) / PAGE_SIZE);
    for (unsigned i = 0; i < (1u << order); ++i)
        pool_used[first + i] = false;
    memset(p, 0, (1u << order) * sizeof *p);
}

}  // namespace orvek
