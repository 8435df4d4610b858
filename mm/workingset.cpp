// Working-set detection. A page-cache folio dropped by reclaim leaves a
// shadow entry in its slot of the mapping's index; when the same offset is
// read again, the shadow tells whether the folio would have stayed resident
// had the active list been allowed to give way to it. If so, it comes back
// active, so a working set that thrashes between the lists is noticed and
// protected.
//
// The classic LRU stamps shadows with the node's working-set clock
// (nonresident_age), advanced by evictions and activations: the distance
// between eviction and refault, measured on that clock, is how many more
// slots the active list would have needed. The generation LRU stamps them
// with the oldest generation and the tier the folio left from instead.
//
// Shadow entries fill index nodes; nodes holding nothing else sit on the
// shadow-node list, and a shrinker frees them once they exceed an eighth of
// memory.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/list_lru.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/shrinker.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/xarray.h>

#include "internal.h"

namespace orvek {

namespace {

// A shadow is a value entry: bit 0 marks it, bit 1 is the working-set bit
// and bits 2-31 the 30-bit stamp (the node id, 0, takes no bits).
constexpr unsigned WORKINGSET_SHIFT = 1;
constexpr unsigned EVICTION_SHIFT = 2;  // value-entry bit and working-set bit
constexpr unsigned long EVICTION_MASK = ~0ul >> EVICTION_SHIFT;
constexpr unsigned LRU_REFS_WIDTH = 2;

// Stamps are shifted right by this, so 30 bits of stamp span all memory.
unsigned int bucket_order;

list_lru shadow_nodes;

void* pack_shadow(unsigned long eviction, bool workingset)
{
    eviction &= EVICTION_MASK;
    eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1u : 0u);
    // A stamp masked to 30 bits always leaves the top bit clear.
    BUG_ON(eviction > (~0ul >> 1));
    return xa_mk_value(eviction);
}

void unpack_shadow(void* shadow, unsigned long* evictionp, bool* workingsetp)
{
    unsigned long entry = xa_to_value(shadow);
    *workingsetp = entry & ((1ul << WORKINGSET_SHIFT) - 1);
    *evictionp = entry >> WORKINGSET_SHIFT;
}

node_stat_item refault_item(bool file) { return file ? WORKINGSET_REFAULT_FILE : WORKINGSET_REFAULT_ANON; }
node_stat_item activate_item(bool file) { return file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON; }
node_stat_item restore_item(bool file) { return file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON; }

// ---- The generation LRU's shadows ----

void* lru_gen_eviction(folio* f)
{
    int type = folio_lru_type(f);
    long delta = folio_nr_pages(f);
    int refs = folio_lru_refs(f);
    int tier = lru_tier_from_refs(refs);
    lru_gen_folio* lrugen = &folio_lruvec(f)->lrugen;
    unsigned long min_seq = READ_ONCE(lrugen->min_seq[type]);
    unsigned long token = (min_seq << LRU_REFS_WIDTH) | unsigned(refs > 1 ? refs - 1 : 0);
    atomic_add(int(delta), &lrugen->evicted[lru_hist_from_seq(min_seq)][type][tier]);
    return pack_shadow(token, refs != 0);
}

// Recent while the generation it was evicted from is still the oldest.
bool lru_gen_test_recent(void* shadow, bool file, unsigned long* token, bool* workingset)
{
    unpack_shadow(shadow, token, workingset);
    unsigned long min_seq = READ_ONCE(folio_lruvec(nullptr)->lrugen.min_seq[file]);
    return (*token >> LRU_REFS_WIDTH) == (min_seq & (EVICTION_MASK >> LRU_REFS_WIDTH));
}

void lru_gen_refault(folio* f, void* shadow)
{
    bool file = folio_lru_type(f);
    long delta = folio_nr_pages(f);
    pglist_data* pgdat = &contig_page_data;
    mod_node_page_state(pgdat, refault_item(file), delta);
    unsigned long token;
    bool workingset;
    if (!lru_gen_test_recent(shadow, file, &token, &workingset))
        return;
    lru_gen_folio* lrugen = &folio_lruvec(f)->lrugen;
    int refs = int(token & ((1ul << LRU_REFS_WIDTH) - 1)) + int(workingset);
    int hist = lru_hist_from_seq(READ_ONCE(lrugen->min_seq[file]));
    atomic_add(int(delta), &lrugen->refaulted[hist][file][lru_tier_from_refs(refs)]);
    mod_node_page_state(pgdat, activate_item(file), delta);
    // Hot enough to join the generations as such: a fault that reuses its
    // pages, or a folio that had been read often before.
    if (current->in_lru_fault || refs >= int(MAX_NR_TIERS) - 1) {
        folio_update_flags(f, LRU_REFS_MASK | (1ul << PG_workingset), LRU_REFS_MASK | (1ul << PG_workingset));
        mod_node_page_state(pgdat, restore_item(file), delta);
    }
}

// ---- The shadow-node shrinker ----

unsigned long count_shadow_nodes(shrinker*, shrink_control* sc)
{
    unsigned long nodes = list_lru_count_one(&shadow_nodes, sc->nid, sc->memcg);
    if (!nodes)
        return SHRINK_EMPTY;
    // One shadow per page of memory, at a density of an eighth of a node's
    // 64 slots, is as much as is worth keeping.
    unsigned long max_nodes = contig_page_data.present >> 3;
    return nodes > max_nodes ? nodes - max_nodes : 0;
}

lru_status shadow_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t* lru_lock, void*)
{
    xa_node* node = container_of(item, xa_node, link);
    list_lru_isolate(lru, item);
    mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
    // The index's updates of this node and its parents take the list's
    // lock themselves.
    spin_unlock(lru_lock);
    // A node with a folio, or an empty one, should never have been listed.
    if (WARN_ON_ONCE(!node->count || node->count != node->value_count)) {
        spin_lock(lru_lock);
        return LRU_REMOVED_RETRY;
    }
    address_space* mapping = container_of(node->array, address_space, folios);
    xa_lock(&mapping->folios);
    xa_delete_node(node, workingset_update_node);
    mod_node_page_state(&contig_page_data, WORKINGSET_NODERECLAIM, 1);
    xa_unlock(&mapping->folios);
    local_irq_enable();
    if (mapping->host && mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
    cond_resched();
    spin_lock_irq(lru_lock);
    return LRU_REMOVED_RETRY;
}

unsigned long scan_shadow_nodes(shrinker*, shrink_control* sc)
{
    return list_lru_walk_one_irq(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
}

shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .batch = 0,
    .seeks = 0,
    .flags = SHRINKER_NUMA_AWARE,
    .list = {},
};

}  // namespace

void workingset_age_nonresident(lruvec* lv, unsigned long nr_pages)
{
    atomic_add(int(nr_pages), &lv->nonresident_age);
}

void* workingset_eviction(folio* f, void*)
{
    if (lru_gen_enabled())
        return lru_gen_eviction(f);
    lruvec* lv = folio_lruvec(f);
    // The stamp is the clock before this eviction moves it.
    unsigned long eviction = unsigned(atomic_read(&lv->nonresident_age));
    workingset_age_nonresident(lv, unsigned(folio_nr_pages(f)));
    return pack_shadow(eviction >> bucket_order, folio_test_flag(f, PG_workingset));
}

bool workingset_test_recent(void* shadow, bool file, bool* workingset)
{
    if (lru_gen_enabled()) {
        unsigned long token;
        return lru_gen_test_recent(shadow, file, &token, workingset);
    }
    unsigned long eviction;
    unpack_shadow(shadow, &eviction, workingset);
    eviction <<= bucket_order;
    lruvec* lv = folio_lruvec(nullptr);
    unsigned long refault = unsigned(atomic_read(&lv->nonresident_age));
    // The unsigned difference holds across a wrap of the clock.
    unsigned long refault_distance = (refault - eviction) & EVICTION_MASK;
    // The slots the folio would have needed are taken from the active file
    // list; an anonymous folio could also push out inactive file folios.
    // Anonymous pages are not counted: without swap they never make room.
    pglist_data* pgdat = &contig_page_data;
    unsigned long workingset_size = node_page_state(pgdat, NR_ACTIVE_FILE);
    if (!file)
        workingset_size += node_page_state(pgdat, NR_INACTIVE_FILE);
    return refault_distance <= workingset_size;
}

void workingset_refault(folio* f, void* shadow)
{
    if (lru_gen_enabled()) {
        lru_gen_refault(f, shadow);
        return;
    }
    bool file = folio_lru_type(f);
    long nr = folio_nr_pages(f);
    pglist_data* pgdat = &contig_page_data;
    mod_node_page_state(pgdat, refault_item(file), nr);
    bool workingset;
    if (!workingset_test_recent(shadow, file, &workingset))
        return;
    folio_set_flag(f, PG_active);
    workingset_age_nonresident(folio_lruvec(f), unsigned(nr));
    mod_node_page_state(pgdat, activate_item(file), nr);
    // It was part of the working set when it left: the list balance should
    // learn what its eviction cost.
    if (workingset) {
        folio_set_flag(f, PG_workingset);
        lru_note_cost_refault(f);
        mod_node_page_state(pgdat, restore_item(file), nr);
    }
}

void workingset_activation(folio* f) { workingset_age_nonresident(folio_lruvec(f), unsigned(folio_nr_pages(f))); }

void workingset_update_node(xa_node* node)
{
    // Nodes are only tracked once the list exists.
    if (!shadow_nodes.node)
        return;
    if (node->count && node->count == node->value_count) {
        if (list_lru_add(&shadow_nodes, &node->link))
            mod_node_page_state(&contig_page_data, WORKINGSET_NODES, 1);
    } else if (list_lru_del(&shadow_nodes, &node->link)) {
        mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
    }
}

int workingset_init()
{
    constexpr unsigned timestamp_bits = 30;
    unsigned max_order = unsigned(fls(unsigned(totalram_pages() - 1)));
    bucket_order = max_order > timestamp_bits ? max_order - timestamp_bits : 0;
    pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", timestamp_bits, max_order,
            bucket_order);
    int ret = prealloc_shrinker(&workingset_shadow_shrinker, "mm-shadow");
    if (ret)
        return ret;
    ret = __list_lru_init(&shadow_nodes, true, nullptr, &workingset_shadow_shrinker);
    if (ret) {
        free_prealloced_shrinker(&workingset_shadow_shrinker);
        return ret;
    }
    register_shrinker_prepared(&workingset_shadow_shrinker);
    return 0;
}
device_initcall(workingset_init);

}  // namespace orvek
