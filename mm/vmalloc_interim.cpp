// TODO(interim): vmalloc-class, page and per-CPU allocations served by the
// interim kmalloc, with the interfaces of the real allocators. See
// <orvek/vmalloc.h>, <orvek/page_alloc.h> and <orvek/percpu.h>.
#include <orvek/page_alloc.h>
#include <orvek/percpu_alloc.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

ORVEK_C_BEGIN
void* arch_interim_heap_alloc(size_t size, size_t align);
void arch_interim_heap_free(void* block);
ORVEK_C_END

void* vzalloc_node(size_t size, int) { return kzalloc(size, GFP_KERNEL); }
void* vmalloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
void vfree(const void* addr) { kfree(addr); }
void* kvmalloc_node(size_t size, gfp_t flags, int) { return kmalloc(size, flags); }
void kvfree(const void* addr) { kfree(addr); }

namespace {
constexpr size_t PAGE_BYTES = 4096;
}  // namespace

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    size_t size = PAGE_BYTES << order;
    void* p = arch_interim_heap_alloc(size, PAGE_BYTES);
    if (p && (gfp & __GFP_ZERO))
        memset(p, 0, size);
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
    if (addr)
        arch_interim_heap_free(reinterpret_cast<void*>(addr));
}

void* __alloc_percpu_gfp(size_t size, size_t, gfp_t gfp) { return kzalloc(size, gfp); }
void free_percpu(void* ptr) { kfree(ptr); }

}  // namespace orvek
