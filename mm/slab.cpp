// TODO(interim): kmalloc and object caches served from the architecture's
// start-up heap, with a size header in front of every block. The slab
// allocator with its size classes replaces this file.
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/memory_poison.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

ORVEK_C_BEGIN
void* arch_interim_heap_alloc(size_t size, size_t align);
void arch_interim_heap_free(void* block);
ORVEK_C_END

namespace {

constexpr size_t HEADER = 16;  // keeps 16-byte alignment of the block behind it

struct block_header {
    size_t size;
    size_t offset;  // from the start of the heap block to the user block
};

void* alloc_aligned(size_t size, size_t align, gfp_t flags)
{
    if (align < ARCH_KMALLOC_MINALIGN)
        align = ARCH_KMALLOC_MINALIGN;
    size_t offset = align < HEADER ? HEADER : align;
    if (size > 0x40000000)
        return nullptr;
    char* raw = static_cast<char*>(arch_interim_heap_alloc(size + offset, align));
    if (!raw)
        return nullptr;
    char* user = raw + offset;
    auto* h = reinterpret_cast<block_header*>(user - sizeof(block_header));
    h->size = size;
    h->offset = offset;
    if (flags & __GFP_ZERO)
        memset(user, 0, size);
    return user;
}

block_header* header_of(const void* block)
{
    return reinterpret_cast<block_header*>(const_cast<char*>(static_cast<const char*>(block)) -
                                           sizeof(block_header));
}

// kmalloc of size 0 returns this distinct non-null token, which kfree ignores.
char zero_size_token[1];

}  // namespace

struct kmem_cache {
    const char* name;
    unsigned size;
    unsigned align;
    unsigned long flags;
    void (*ctor)(void*);
};

void* __kmalloc(size_t size, gfp_t flags)
{
    if (size == 0)
        return zero_size_token;
    return alloc_aligned(size, ARCH_KMALLOC_MINALIGN, flags);
}

void kfree(const void* block)
{
    if (!block || block == zero_size_token)
        return;
    block_header* h = header_of(block);
    size_t offset = h->offset;
    arch_poison_memory(block, h->size);
    arch_interim_heap_free(const_cast<char*>(static_cast<const char*>(block)) - offset);
}

size_t ksize(const void* block)
{
    if (!block || block == zero_size_token)
        return 0;
    return header_of(block)->size;
}

void* krealloc(const void* block, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(block);
        return zero_size_token;
    }
    size_t old = ksize(block);
    if (block && block != zero_size_token && old >= new_size)
        return const_cast<void*>(block);
    void* n = __kmalloc(new_size, flags & ~__GFP_ZERO);
    if (!n)
        return nullptr;
    if (old)
        memcpy(n, block, old);
    if (flags & __GFP_ZERO)
        memset(static_cast<char*>(n) + old, 0, new_size - old);
    kfree(block);
    return n;
}

kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*))
{
    auto* c = static_cast<kmem_cache*>(__kmalloc(sizeof(kmem_cache), GFP_KERNEL));
    if (!c) {
        if (flags & SLAB_PANIC)
            panic("kmem_cache_create: Failed to create slab '%s'\n", name);
        return nullptr;
    }
    if (flags & SLAB_HWCACHE_ALIGN && align < L1_CACHE_BYTES)
        align = L1_CACHE_BYTES;
    *c = kmem_cache{name, size, align ? align : ARCH_KMALLOC_MINALIGN, flags, ctor};
    return c;
}

void kmem_cache_destroy(kmem_cache* cache) { kfree(cache); }

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags)
{
    void* obj = alloc_aligned(cache->size, cache->align, flags);
    if (obj && cache->ctor)
        cache->ctor(obj);
    return obj;
}

void kmem_cache_free(kmem_cache*, void* object) { kfree(object); }

// TODO(interim): there are no memory groups yet, so nothing is charged.
void* kmem_cache_alloc_lru(kmem_cache* cache, list_lru*, gfp_t flags) { return kmem_cache_alloc(cache, flags); }

int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** objects)
{
    for (size_t i = 0; i < count; ++i) {
        objects[i] = kmem_cache_alloc(cache, flags);
        if (!objects[i]) {
            kmem_cache_free_bulk(cache, i, objects);
            return 0;
        }
    }
    return int(count);
}

void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects)
{
    for (size_t i = 0; i < count; ++i)
        kmem_cache_free(cache, objects[i]);
}

unsigned kmem_cache_size(kmem_cache* cache) { return cache->size; }

bool slab_is_available() { return true; }

// TODO(interim): blocks of this heap carry no cache record, so only the
// special pointers can be named; the slab allocator reports the object's cache.
void mem_dump_obj(void* object)
{
    const char* type;
    if (!object)
        type = "NULL pointer";
    else if (object == zero_size_token)
        type = "zero-size pointer";
    else
        type = "kernel memory (no slab record)";
    pr_cont(" %s.\n", type);
}

}  // namespace orvek
