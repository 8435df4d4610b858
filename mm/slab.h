// Private records of the slab layer: the cache record, the slab's view of its
// first page record, the per-CPU and node records, and the calls between the
// cache registry (slab_common.cpp) and the object engine (slub.cpp).
#pragma once

#include <orvek/gfp.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/math.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/types.h>

namespace orvek {

struct workqueue;

struct slab_cpu_state {
    void* free_head;
    unsigned long transaction_id;
    struct slab_desc* current_slab;
};

struct kmem_cache_node {
    unsigned long partial_count;
    list_head partial_list;
};

struct kmem_cache {
    slab_cpu_state* cpu_state;
    u32 flags;
    unsigned long min_partial;
    u32 size;
    u32 object_size;
    reciprocal_pair size_reciprocal;
    u32 free_pointer_offset;
    u32 freeptr_key;  // of the free chains' encoding
    u32 slab_geometry;
    u32 min_geometry;
    gfp_t slab_gfp;
    int refcount;
    void (*ctor)(void*);
    u32 meta_offset;
    u32 align;
    u32 left_pad;
    const char* name;
    list_head cache_list_link;
    kobject sysfs_kobj;  // its directory under /sys/kernel/slab
    u32* shuffle_offsets;
    u32 usercopy_offset;
    u32 usersize;
    kmem_cache_node* node_state;
};

// The slab's view of its first page record: the words it shares with the
// page allocator (flags, the reference count and the word between) keep
// their meaning there.
struct slab_desc {
    unsigned long flags;
    kmem_cache* cache;
    list_head slab_link;
    void* free_head;
    u32 counters;
    unsigned long page_word6;
    atomic_t refcount;
};
static_assert(sizeof(slab_desc) == sizeof(page));
static_assert(offsetof(slab_desc, refcount) == offsetof(page, _refcount));
static_assert(offsetof(slab_desc, page_word6) == offsetof(page, page_type));
static_assert(offsetof(slab_desc, slab_link) + sizeof(void*) == offsetof(page, mapping));

// counters word: used_count bits 31-16, slot_count bits 15-1, cpu_owned bit 0.
inline unsigned slab_used(u32 c) { return c >> 16; }
inline unsigned slab_slots(u32 c) { return (c >> 1) & 0x7fff; }
inline bool slab_cpu_owned(u32 c) { return c & 1; }
inline u32 slab_counters(unsigned used, unsigned slots, bool cpu_owned)
{
    return (u32(used) << 16) | (u32(slots & 0x7fff) << 1) | (cpu_owned ? 1u : 0u);
}

inline unsigned geometry_order(u32 g) { return g >> 16; }
inline unsigned geometry_objects(u32 g) { return g & 0xffff; }
inline u32 make_geometry(unsigned order, unsigned objects) { return (u32(order) << 16) | (objects & 0xffff); }

inline slab_desc* page_slab(page* p) { return reinterpret_cast<slab_desc*>(p); }
inline page* slab_page(slab_desc* s) { return reinterpret_cast<page*>(s); }
inline bool slab_test(const page* p) { return page_flag(p, PG_slab); }
inline void* slab_address(slab_desc* s) { return page_address(slab_page(s)); }
inline unsigned slab_order(slab_desc* s) { return compound_order(slab_page(s)); }
// The slab that holds an object, or null when its page is no slab.
inline slab_desc* virt_to_slab(const void* x)
{
    page* p = compound_head(virt_to_page(x));
    return slab_test(p) ? page_slab(p) : nullptr;
}

enum slab_boot_states : int {
    SLAB_BOOT_DOWN = 0,
    SLAB_BOOT_PARTIAL = 1,
    SLAB_BOOT_UP = 3,
    SLAB_BOOT_FULL = 4,
};

constexpr u32 CACHE_NEVER_MERGE = 0x1a90c00;
constexpr u32 CACHE_MERGE_SAME = 0x2c000;
constexpr u32 CACHE_CREATE_MASK = 0x118ef000;
constexpr u32 CACHE_PERMITTED_MASK = 0x11bffd00;
constexpr gfp_t GFP_SLAB_BUG_MASK = ~__GFP_BITS_MASK | GFP_DMA32 | __GFP_HIGHMEM;
constexpr unsigned KMALLOC_SHIFT_HIGH = 13;
constexpr unsigned NR_KMALLOC_TYPES = 2;
constexpr unsigned KMALLOC_INDEXES = 16;

ORVEK_C_BEGIN
extern int slab_boot_state;
extern list_head slab_cache_list;
extern mutex slab_caches_mutex;
// Runs the per-CPU slab flushes; null before the late slab set-up.
extern workqueue* slub_flushwq;
extern bool slab_merge_disabled;
extern unsigned slub_min_order, slub_max_order, slub_min_objects;

// Engine calls (slub.cpp).
int __kmem_cache_create(kmem_cache* s, u32 flags);
int __kmem_cache_shutdown(kmem_cache* s);
void __kmem_cache_release(kmem_cache* s);
void* __kmem_cache_alloc_node(kmem_cache* s, gfp_t gfp, int node, size_t orig_size, unsigned long caller);
void __kmem_cache_free(kmem_cache* s, void* x, unsigned long caller);
u32 kmem_cache_flags(unsigned size, u32 flags, const char* name);
int init_cache_random_seq(kmem_cache* s);
void slab_bootstrap_fixup(kmem_cache* s, kmem_cache* old);
gfp_t kmalloc_fix_flags(gfp_t flags);
// Hands the CPU slab back to its lists.
void flush_all_cpus_locked(kmem_cache* s);
int __kmem_cache_shrink(kmem_cache* s);
// The hardened user-copy check of n bytes at ptr inside a slab object; a
// copy outside the cache's user-copy window does not return.
void __check_heap_object(const void* ptr, unsigned long n, slab_desc* slab, bool to_user);
// The hot-plug teardown: hands a dead CPU's slabs back.
int slub_cpu_dead(unsigned cpu);

// Registry calls (slab_common.cpp).
unsigned calculate_alignment(u32 flags, unsigned align, unsigned size);
// True when no other cache may be merged into s.
bool slab_unmergeable(kmem_cache* s);
// Frees the engine's parts, the name and the record of a cache that has left
// the registry; the release of the cache's kobject.
void slab_free_cache_record(kmem_cache* s);

// /sys/kernel/slab (slub_sysfs.cpp). The directory of a mergeable cache is
// named by its layout (":a-0000256"), with a link per name that refers to it.
// Before SLAB_BOOT_FULL aliases are saved and added by the late initcall,
// and unlink and release do nothing.
int sysfs_slab_add(kmem_cache* s);
int sysfs_slab_alias(kmem_cache* s, const char* name);
void sysfs_slab_unlink(kmem_cache* s);
void sysfs_slab_release(kmem_cache* s);
// Drops the aliases saved for s, a cache released before SLAB_BOOT_FULL:
// the initcall must not link its names to a freed record.
void sysfs_slab_forget_aliases(kmem_cache* s);
int slab_sysfs_init();
ORVEK_C_END

// The cache of the per-node records (slab_common.cpp).
kmem_cache* slab_node_cache();

}  // namespace orvek
