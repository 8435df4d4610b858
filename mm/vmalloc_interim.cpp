// TODO(interim): vmalloc-class and per-CPU allocations served by the
// interim kmalloc, with the interfaces of the real allocators. See
// <orvek/vmalloc.h> and <orvek/percpu.h>.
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

void* __alloc_percpu_gfp(size_t size, size_t, gfp_t gfp) { return kzalloc(size, gfp); }
void free_percpu(void* ptr) { kfree(ptr); }

}  // namespace orvek
