// Object caches and kmalloc. A cache hands out objects of one size carved
// from whole pages; kmalloc serves variable sizes from fixed size classes
// (8 to 8,192 bytes, with 96 and 192) and takes larger blocks straight from
// the page allocator. Every allocation returns the object's address or null;
// a request of 0 bytes returns the address ZERO_SIZE_ADDR, which every free
// ignores.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

// Cache creation flags.
constexpr unsigned long CACHE_CONSISTENCY_CHECKS = 0x100;
constexpr unsigned long CACHE_RED_ZONE = 0x400;
constexpr unsigned long CACHE_POISON = 0x800;
constexpr unsigned long CACHE_KMALLOC = 0x1000;
constexpr unsigned long CACHE_HWCACHE_ALIGN = 0x2000;
constexpr unsigned long CACHE_DMA = 0x4000;
constexpr unsigned long CACHE_DMA32 = 0x8000;
constexpr unsigned long CACHE_STORE_USER = 0x10000;
constexpr unsigned long CACHE_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long CACHE_PANIC = 0x40000;
constexpr unsigned long CACHE_DESTROY_BY_RCU = 0x80000;
constexpr unsigned long CACHE_MEM_SPREAD = 0x100000;
constexpr unsigned long CACHE_TRACE = 0x200000;
constexpr unsigned long CACHE_NO_LEAK_TRACE = 0x800000;
constexpr unsigned long CACHE_NO_MERGE = 0x1000000;
constexpr unsigned long CACHE_NO_USER_FLAGS = 0x10000000;

// The names most callers know these flags by.
constexpr unsigned long SLAB_HWCACHE_ALIGN = CACHE_HWCACHE_ALIGN;
constexpr unsigned long SLAB_PANIC = CACHE_PANIC;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = CACHE_RECLAIM_ACCOUNT;
constexpr unsigned long SLAB_TYPESAFE_BY_RCU = CACHE_DESTROY_BY_RCU;
// Charging objects to a memory group: this build has none, so the flag asks
// for nothing (an unknown creation flag would make creation fail).
constexpr unsigned long SLAB_ACCOUNT = 0;

constexpr unsigned ARCH_KMALLOC_MINALIGN = 8;
constexpr unsigned L1_CACHE_BYTES = 32;
// Largest size served by a size-class cache; larger kmalloc blocks are pages.
constexpr unsigned KMALLOC_MAX_CACHE_SIZE = 8192;
// Largest kmalloc block: an order-11 page block.
constexpr unsigned long KMALLOC_MAX_SIZE = 4096ul << 11;

struct kmem_cache;
struct list_lru;

// The result of a 0-byte request: any address up to 16 is "no object".
constexpr unsigned long ZERO_SIZE_ADDR = 16;
inline bool ZERO_OR_NULL_PTR(const volatile void* x) { return reinterpret_cast<unsigned long>(x) <= 16; }

// Size-class tables: [set][index], set 1 for __GFP_RECLAIMABLE requests.
// A set has room for 16 classes (14 exist), so finding the cache of a
// request costs no multiply.
struct kmalloc_info_struct {
    const char* name[2];
    unsigned size;
};

ORVEK_C_BEGIN
extern kmem_cache* kmalloc_caches[2][16];
extern const kmalloc_info_struct kmalloc_class_names[22];
extern const u8 kmalloc_small_index[24];

// Creates a cache (or returns a compatible existing one it merged with);
// null on failure (a panic with CACHE_PANIC). May sleep.
kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*));
kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned size, unsigned align, unsigned long flags,
                                       unsigned useroffset, unsigned usersize, void (*ctor)(void*));
// Drops one user of the cache (null is ignored); the last one destroys it.
// Every object must have been freed. May sleep.
void kmem_cache_destroy(kmem_cache* cache);
unsigned kmem_cache_size(kmem_cache* cache);
bool slab_is_available();
// Prints what the slab layer knows about an address; true for slab memory.
bool kmem_dump_obj(void* object);
// Logs, as a continuation of the current line, what kind of memory object is.
void mem_dump_obj(void* object);

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags) __attribute__((malloc));
void* kmem_cache_alloc_node(kmem_cache* cache, gfp_t flags, int node) __attribute__((malloc));
// The reclaim list is ignored: there are no memory groups to charge.
void* kmem_cache_alloc_lru(kmem_cache* cache, list_lru* lru, gfp_t flags) __attribute__((malloc));
void kmem_cache_free(kmem_cache* cache, void* object);
// Fills objects[0..count) and returns count, or returns 0 having allocated
// nothing. Interrupts must be enabled.
int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** objects);
// Frees count objects; a null cache takes each object's own (kmalloc
// blocks of any kind included). Interrupts must be enabled.
void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects);
// Frees the cache's empty slabs; returns 0.
int kmem_cache_shrink(kmem_cache* cache);

void* __kmalloc(size_t size, gfp_t flags) __attribute__((malloc, alloc_size(1)));
void* __kmalloc_node(size_t size, gfp_t flags, int node) __attribute__((malloc, alloc_size(1)));
void* __kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
    __attribute__((malloc, alloc_size(1)));
void* kmalloc_trace(kmem_cache* cache, gfp_t flags, size_t size) __attribute__((malloc, alloc_size(3)));
void* kmalloc_node_trace(kmem_cache* cache, gfp_t flags, int node, size_t size)
    __attribute__((malloc, alloc_size(4)));
void* kmalloc_large(size_t size, gfp_t flags) __attribute__((malloc, alloc_size(1)));
void* kmalloc_large_node(size_t size, gfp_t flags, int node) __attribute__((malloc, alloc_size(1)));
// Frees any kmalloc or cache object; addresses up to 16 are ignored.
void kfree(const void* block);
// Usable bytes of a kmalloc or cache object (0 for addresses up to 16).
size_t ksize(const void* block);
// Zeroes the object's usable bytes, then frees it.
void kfree_sensitive(const void* block);
void* krealloc(const void* block, size_t new_size, gfp_t flags);
// The size a kmalloc of that size really provides.
size_t kmalloc_size_roundup(size_t size);
// The size-class cache serving size (null for sizes above 8,192).
kmem_cache* kmalloc_slab(size_t size, gfp_t flags, unsigned long caller);

// Start-up: kmem_cache_init from the memory core, the late part from
// start_kernel once interrupts are enabled.
void kmem_cache_init();
void kmem_cache_init_late();
ORVEK_C_END

// Failure injection before every cache allocation: always 0 (no failure).
inline int should_failslab(kmem_cache*, gfp_t) { return 0; }

// The size-class index serving a request of 1 to 8,192 bytes, as
// kmalloc_small_index and the powers of two give it: 96 and 192 bytes have
// classes of their own (indexes 1 and 2), other sizes the next power of two.
constexpr unsigned kmalloc_index_of(size_t size)
{
    if (size <= 64)
        return size <= 8 ? 3 : size <= 16 ? 4 : size <= 32 ? 5 : 6;
    if (size <= 192)
        return size <= 96 ? 1 : size <= 128 ? 7 : 2;
    unsigned index = 8;
    while ((size_t(1) << index) < size)
        ++index;
    return index;
}

// A size known when compiling picks its cache then too; everything else
// (and any request before the caches exist) takes the general path.
inline void* kmalloc(size_t size, gfp_t flags)
{
    if (__builtin_constant_p(size) && size - 1 < KMALLOC_MAX_CACHE_SIZE) {
        kmem_cache* cache = kmalloc_caches[(flags & __GFP_RECLAIMABLE) ? 1 : 0][kmalloc_index_of(size)];
        if (cache)
            return kmalloc_trace(cache, flags, size);
    }
    return __kmalloc(size, flags);
}
inline void* kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags, node); }
inline void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
inline void* kzalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags | __GFP_ZERO, node); }
inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __kmalloc(bytes, flags);
}
inline void* kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
inline void* krealloc_array(void* p, size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return krealloc(p, bytes, flags);
}
inline void* kmem_cache_zalloc(kmem_cache* c, gfp_t flags) { return kmem_cache_alloc(c, flags | __GFP_ZERO); }

}  // namespace orvek
