// The cache record. Only the slab layer changes it; it is public because
// kmalloc of a size known when compiling runs the allocation fast path
// inline in its caller, and that reads the CPU record and the encoding of
// the free chains. Everything else about caches is the slab layer's own.
#pragma once

#include <orvek/cpumask.h>
#include <orvek/gfp.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/math.h>
#include <orvek/types.h>

namespace orvek {

struct slab_desc;
struct kmem_cache_node;

// The CPU's slab and the chain of its free slots that only this CPU takes
// from; changed only with interrupts masked.
struct slab_cpu_state {
    void* free_head;
    slab_desc* current_slab;
};

struct kmem_cache {
    // Each CPU's record, in the cache record itself, so the fast paths reach
    // it from the cache pointer with no load of their own.
    slab_cpu_state cpu_state[NR_CPUS];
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

// The running CPU's record of s; this build has one CPU. Interrupts masked
// (or the cache not yet in use) while it is read or changed.
static_assert(NR_CPUS == 1, "the running CPU's record is the first");
inline slab_cpu_state* this_cpu_state(kmem_cache* s) { return &s->cpu_state[0]; }

}  // namespace orvek
