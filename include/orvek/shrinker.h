// Shrinkers: caches of objects outside the page LRU take part in reclaim
// through a pair of callbacks, one counting the freeable objects and one
// freeing some. shrink_slab asks each registered shrinker for work
// proportional to the reclaim priority and to the cost of recreating its
// objects; work a shrinker did not do is deferred to its next call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct mem_cgroup;

struct shrink_control {
    gfp_t gfp_mask;
    int nid;                     // always 0
    unsigned long nr_to_scan;    // objects the scan should look at
    unsigned long nr_scanned;    // preset to nr_to_scan; lowered to what was really scanned
    mem_cgroup* memcg;           // always none
};

// Results of the callbacks: nothing to count, and "stop this shrinker now".
constexpr unsigned long SHRINK_EMPTY = ~0ul - 1;
constexpr unsigned long SHRINK_STOP = ~0ul;
// The cost of recreating an object of a typical cache.
constexpr int DEFAULT_SEEKS = 2;

constexpr unsigned SHRINKER_REGISTERED = 0x1;
constexpr unsigned SHRINKER_NUMA_AWARE = 0x2;
constexpr unsigned SHRINKER_MEMCG_AWARE = 0x4;
constexpr unsigned SHRINKER_NONSLAB = 0x8;


struct shrinker {
    unsigned long (*count_objects)(shrinker* s, shrink_control* sc);
    unsigned long (*scan_objects)(shrinker* s, shrink_control* sc);
    long batch;     // objects per scan call; 0 means 128
    int seeks;      // 0: recreating needs no I/O, trimmed hardest
    unsigned flags;
    list_head list;         // in shrinker_list, under shrinker_rwsem
    atomic_t* nr_deferred;  // one count per node (one node)
};

ORVEK_C_BEGIN
// 0 or -ENOMEM; the name is accepted and not used.
int prealloc_shrinker(shrinker* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void register_shrinker_prepared(shrinker* s);
int register_shrinker(shrinker* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void free_prealloced_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
// Returns once every shrink_slab that was running has finished.
void synchronize_shrinkers();
// One pass over the shrinkers for a node at a reclaim priority (0 hardest):
// the objects freed.
unsigned long shrink_slab(gfp_t gfp_mask, int nid, int priority);
// Shrinks every cache until a pass frees little (the cache-dropping control).
void drop_slab();
ORVEK_C_END

}  // namespace orvek
