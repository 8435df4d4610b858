// General-purpose and object-cache allocation.
//
// TODO(interim): until the slab allocator exists these calls are served by a
// simple allocator over the architecture's start-up heap. The interface is
// the slab allocator's own.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;
constexpr unsigned long SLAB_PANIC = 0x40000;
constexpr unsigned long SLAB_ACCOUNT = 0x4000000;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long SLAB_TYPESAFE_BY_RCU = 0x80000;
constexpr unsigned ARCH_KMALLOC_MINALIGN = 8;
constexpr unsigned L1_CACHE_BYTES = 32;

struct kmem_cache;
struct list_lru;

ORVEK_C_BEGIN
void* __kmalloc(size_t size, gfp_t flags) __attribute__((malloc, alloc_size(1)));
void kfree(const void* block);
size_t ksize(const void* block);
void* krealloc(const void* block, size_t new_size, gfp_t flags);

kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* cache);
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags) __attribute__((malloc));
void kmem_cache_free(kmem_cache* cache, void* object);
// As kmem_cache_alloc, the object charged to the reclaim list's memory group
// when the flags ask for accounting (the list may be NULL).
void* kmem_cache_alloc_lru(kmem_cache* cache, list_lru* lru, gfp_t flags) __attribute__((malloc));
int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** objects);
void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects);
unsigned kmem_cache_size(kmem_cache* cache);
bool slab_is_available();
// Logs, as a continuation of the current line, what kind of memory object is.
void mem_dump_obj(void* object);
ORVEK_C_END

inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __kmalloc(bytes, flags | __GFP_ZERO);
}
inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __kmalloc(bytes, flags);
}
inline void* kmem_cache_zalloc(kmem_cache* c, gfp_t flags) { return kmem_cache_alloc(c, flags | __GFP_ZERO); }

}  // namespace orvek
