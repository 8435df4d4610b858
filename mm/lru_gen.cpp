// The multi-generational LRU: the node's default replacement algorithm.
//
// Each type (anonymous 0, file 1) keeps two to four generations, numbered by
// sequence: max_seq is the youngest, min_seq[type] the oldest. New and
// accessed folios join young generations; aging opens a new youngest one,
// which makes every folio one generation older; eviction takes folios from
// the oldest. Folios read several times through descriptors sit in higher
// tiers of their generation and are protected for as long as their tier
// refaults no more often than tier 0 does (refaults come from the shadows of
// mm/workingset.cpp).
//
// Without a hardware-managed accessed bit for page-table walks, aging only
// advances the sequence counters; accessed bits are harvested through the
// reverse map during eviction, with a look-around that also ages the
// neighbouring PTEs of an accessed one. There is no swap, so reclaim evicts
// only file folios; anonymous ones age but stay.
//
// Folios on generation lists keep "active" clear: activity is the
// generation's (the two youngest are active for the node counters).
#include <orvek/arch/atomic.h>
#include <orvek/atomic.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/math.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/pte.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/shrinker.h>
#include <orvek/spinlock.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "internal.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace orvek {

// Bit 0 the layer, bit 1 page-table walks, bit 2 clearing non-leaf accessed
// bits; the last two have no effect on this build. All on at boot.
constinit unsigned long lru_gen_caps = (1ul << NR_LRU_GEN_CAPS) - 1;

namespace {

constexpr unsigned long LRU_REFS_FLAGS = (1ul << PG_referenced) | (1ul << PG_workingset);

// The list of every address space, in creation order. Nothing walks it on
// this build.
LIST_HEAD(lru_gen_mm_list);
constinit spinlock_t lru_gen_mm_list_lock = {};

int folio_zonenum(const folio* f) { return page_zonenum(&f->pg); }

void update_lru_size_zone(lru_list lru, int zid, long nr)
{
    if (!nr)
        return;
    mod_node_page_state(&contig_page_data, node_stat_item(int(NR_INACTIVE_ANON) + int(lru)), nr);
    mod_zone_page_state(&contig_page_data.zones[zid], zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(lru)),
                        nr);
}

lru_list type_lru(int type, bool active) { return lru_list(type * LRU_INACTIVE_FILE + (active ? 1 : 0)); }

// Moves the size of a folio from generation old to generation new (either
// may be -1: none), with the node counters following the activity of each.
// Inline, so that adding a folio (once per fault of a new page) reuses the
// type and zone it has read.
// The type, zone and size are those of the folio, passed in by a caller
// that has them already.
[[gnu::always_inline]] inline void lru_gen_update_size_of(lruvec* lv, int type, int zone, long delta, int old_gen,
                                                          int new_gen)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    if (old_gen >= 0)
        lrugen->nr_pages[old_gen][type][zone] -= delta;
    if (new_gen >= 0)
        lrugen->nr_pages[new_gen][type][zone] += delta;
    if (old_gen < 0) {
        update_lru_size_zone(type_lru(type, lru_gen_is_active(lv, new_gen)), zone, delta);
        return;
    }
    if (new_gen < 0) {
        update_lru_size_zone(type_lru(type, lru_gen_is_active(lv, old_gen)), zone, -delta);
        return;
    }
    // Only promotion moves a folio from an inactive to an active generation.
    if (!lru_gen_is_active(lv, old_gen) && lru_gen_is_active(lv, new_gen)) {
        update_lru_size_zone(type_lru(type, false), zone, -delta);
        update_lru_size_zone(type_lru(type, true), zone, delta);
    }
    WARN_ON_ONCE(lru_gen_is_active(lv, old_gen) && !lru_gen_is_active(lv, new_gen));
}

[[gnu::always_inline]] inline void lru_gen_update_size(lruvec* lv, folio* f, int old_gen, int new_gen)
{
    lru_gen_update_size_of(lv, folio_lru_type(f), folio_zonenum(f), folio_nr_pages(f), old_gen, new_gen);
}

// Folds the window's refault counts into the moving averages (carryover)
// or just clears them.
void reset_ctrl_pos(lruvec* lv, int type, bool carryover)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    int hist = lru_hist_from_seq(lrugen->min_seq[type]);
    for (unsigned tier = 0; tier < MAX_NR_TIERS; ++tier) {
        if (carryover) {
            unsigned long sum = lrugen->avg_refaulted[type][tier] +
                                unsigned(atomic_read(&lrugen->refaulted[hist][type][tier]));
            WRITE_ONCE(lrugen->avg_refaulted[type][tier], sum / 2);
            sum = lrugen->avg_total[type][tier] + unsigned(atomic_read(&lrugen->evicted[hist][type][tier]));
            if (tier)
                sum += lrugen->protected_[hist][type][tier - 1];
            WRITE_ONCE(lrugen->avg_total[type][tier], sum / 2);
        }
        atomic_set(&lrugen->refaulted[hist][type][tier], 0);
        atomic_set(&lrugen->evicted[hist][type][tier], 0);
        if (tier)
            WRITE_ONCE(lrugen->protected_[hist][type][tier - 1], 0ul);
    }
}

// The refault rate of a tier, as a fraction with a weight.
struct ctrl_pos {
    unsigned long refaulted;
    unsigned long total;
    int gain;
};

void read_ctrl_pos(lruvec* lv, int type, int tier, int gain, ctrl_pos* pos)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    int hist = lru_hist_from_seq(lrugen->min_seq[type]);
    pos->refaulted = lrugen->avg_refaulted[type][tier] + unsigned(atomic_read(&lrugen->refaulted[hist][type][tier]));
    pos->total = lrugen->avg_total[type][tier] + unsigned(atomic_read(&lrugen->evicted[hist][type][tier]));
    if (tier)
        pos->total += lrugen->protected_[hist][type][tier - 1];
    pos->gain = gain;
}

// Whether pv refaults no more than sp does (weighted); too few refaults to
// tell count as no more.
bool positive_ctrl_err(const ctrl_pos* sp, const ctrl_pos* pv)
{
    return pv->refaulted < MIN_LRU_BATCH ||
           u64(pv->refaulted) * (sp->total + MIN_LRU_BATCH) * unsigned(sp->gain) <=
               u64(sp->refaulted + 1) * pv->total * unsigned(pv->gain);
}

// The highest tier that may be evicted: those below the first tier that
// refaults more than twice as often as tier 0.
int get_tier_idx(lruvec* lv, int type)
{
    ctrl_pos sp, pv;
    read_ctrl_pos(lv, type, 0, 1, &sp);
    unsigned tier;
    for (tier = 1; tier < MAX_NR_TIERS; ++tier) {
        read_ctrl_pos(lv, type, int(tier), 2, &pv);
        if (!positive_ctrl_err(&sp, &pv))
            break;
    }
    return int(tier) - 1;
}

int get_type_to_scan(lruvec* lv, int swappiness, int* tier_idx)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    int type;
    if (!swappiness)
        type = LRU_GEN_FILE;
    else if (lrugen->min_seq[LRU_GEN_ANON] < lrugen->min_seq[LRU_GEN_FILE])
        type = LRU_GEN_ANON;
    else if (swappiness == 1)
        type = LRU_GEN_FILE;
    else if (swappiness == 200)
        type = LRU_GEN_ANON;
    else {
        int gain[ANON_AND_FILE] = {swappiness, 200 - swappiness};
        ctrl_pos sp, pv;
        read_ctrl_pos(lv, LRU_GEN_ANON, 0, gain[LRU_GEN_ANON], &sp);
        read_ctrl_pos(lv, LRU_GEN_FILE, 0, gain[LRU_GEN_FILE], &pv);
        type = positive_ctrl_err(&sp, &pv) ? LRU_GEN_FILE : LRU_GEN_ANON;
        read_ctrl_pos(lv, !type, 0, gain[!type], &sp);
        unsigned tier;
        for (tier = 1; tier < MAX_NR_TIERS; ++tier) {
            read_ctrl_pos(lv, type, int(tier), gain[type], &pv);
            if (!positive_ctrl_err(&sp, &pv))
                break;
        }
        *tier_idx = int(tier) - 1;
        return type;
    }
    *tier_idx = get_tier_idx(lv, type);
    return type;
}

// Moves a folio of the oldest generation one up, forgetting its references;
// a folio promoted meanwhile keeps its generation. The new generation.
int folio_inc_gen(lruvec* lv, folio* f, bool reclaiming)
{
    int type = folio_lru_type(f);
    lru_gen_folio* lrugen = &lv->lrugen;
    int old_gen = lru_gen_from_seq(lrugen->min_seq[type]);
    unsigned long old_flags = READ_ONCE(f->pg.flags);
    int new_gen;
    unsigned long new_flags;
    do {
        new_gen = int((old_flags & PAGE_LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
        if (new_gen >= 0 && new_gen != old_gen)
            return new_gen;
        new_gen = (old_gen + 1) % int(MAX_NR_GENS);
        new_flags = old_flags & ~(PAGE_LRU_GEN_MASK | LRU_REFS_MASK | LRU_REFS_FLAGS);
        new_flags |= unsigned(new_gen + 1) << LRU_GEN_PGOFF;
        if (reclaiming)
            new_flags |= 1ul << PG_reclaim;
    } while (!try_cmpxchg(&f->pg.flags, &old_flags, new_flags));
    lru_gen_update_size(lv, f, old_gen, new_gen);
    return new_gen;
}

// Empties the oldest generation of a type into the next and retires it.
// False when the batch ran out: the caller drops the lock and starts over.
bool inc_min_seq(lruvec* lv, int type, bool can_swap)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    int old_gen = lru_gen_from_seq(lrugen->min_seq[type]);
    unsigned long remaining = MAX_LRU_BATCH;
    // Anonymous folios that cannot be swapped stay where they are: their
    // slot becomes the new youngest generation.
    if (type != LRU_GEN_ANON || can_swap) {
        for (int zone = 0; zone < MAX_NR_ZONES; ++zone) {
            list_head* head = &lrugen->folios[old_gen][type][zone];
            while (!list_empty(head)) {
                folio* f = lru_to_folio(head);
                int new_gen = folio_inc_gen(lv, f, false);
                list_move_tail(&f->pg.list, &lrugen->folios[new_gen][type][zone]);
                if (!--remaining)
                    return false;
            }
        }
    }
    reset_ctrl_pos(lv, type, true);
    WRITE_ONCE(lrugen->min_seq[type], lrugen->min_seq[type] + 1);
    return true;
}

// Retires the empty oldest generations of the scanned types, keeping two.
bool try_to_inc_min_seq(lruvec* lv, int swappiness)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    bool success = false;
    for (int type = !swappiness; type < int(ANON_AND_FILE); ++type) {
        unsigned long min_seq = lrugen->min_seq[type];
        while (min_seq + MIN_NR_GENS <= lrugen->max_seq) {
            int gen = lru_gen_from_seq(min_seq);
            bool empty = true;
            for (int zone = 0; zone < MAX_NR_ZONES; ++zone)
                if (!list_empty(&lrugen->folios[gen][type][zone]))
                    empty = false;
            if (!empty)
                break;
            ++min_seq;
        }
        if (min_seq != lrugen->min_seq[type]) {
            reset_ctrl_pos(lv, type, true);
            WRITE_ONCE(lrugen->min_seq[type], min_seq);
            success = true;
        }
    }
    return success;
}

}  // namespace

void lru_gen_reset_batch_size(lruvec* lv, lru_gen_mm_walk* walk)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    walk->batched = 0;
    for (unsigned gen = 0; gen < MAX_NR_GENS; ++gen) {
        for (unsigned type = 0; type < ANON_AND_FILE; ++type) {
            for (int zone = 0; zone < MAX_NR_ZONES; ++zone) {
                int delta = walk->nr_pages[gen][type][zone];
                if (!delta)
                    continue;
                walk->nr_pages[gen][type][zone] = 0;
                lrugen->nr_pages[gen][type][zone] += delta;
                update_lru_size_zone(type_lru(int(type), lru_gen_is_active(lv, int(gen))), zone, delta);
            }
        }
    }
}

namespace {

// ---- Eviction ----

// Handles a folio that must not be evicted now; true when it was moved.
bool sort_folio(lruvec* lv, folio* f, scan_control* sc, int tier_idx)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    int gen = folio_lru_gen(f);
    int type = folio_lru_type(f);
    int zone = folio_zonenum(f);
    long delta = folio_nr_pages(f);
    int refs = folio_lru_refs(f);
    int tier = lru_tier_from_refs(refs);

    if (!folio_evictable(f)) {
        lru_gen_del_folio(lv, f, true);
        folio_set_flag(f, PG_unevictable);
        lruvec_add_folio(lv, f);
        __count_vm_events(UNEVICTABLE_PGCULLED, delta);
        return true;
    }
    // A lazily freed folio written again is anonymous memory once more.
    if (type == LRU_GEN_FILE && folio_test_anon(f) && folio_test_dirty(f)) {
        lru_gen_del_folio(lv, f, true);
        folio_set_flag(f, PG_swapbacked);
        lruvec_add_folio_tail(lv, f);
        return true;
    }
    // Promoted by look-around.
    if (gen != lru_gen_from_seq(lrugen->min_seq[type])) {
        list_move(&f->pg.list, &lrugen->folios[gen][type][zone]);
        return true;
    }
    // Protected by its tier, or read too often to judge.
    if (tier > tier_idx || refs == (1 << 2)) {
        int hist = lru_hist_from_seq(lrugen->min_seq[type]);
        gen = folio_inc_gen(lv, f, false);
        list_move_tail(&f->pg.list, &lrugen->folios[gen][type][zone]);
        WRITE_ONCE(lrugen->protected_[hist][type][tier - 1], lrugen->protected_[hist][type][tier - 1] + delta);
        return true;
    }
    // Not in a zone this reclaim may take from.
    if (zone > sc->reclaim_idx) {
        gen = folio_inc_gen(lv, f, false);
        list_move_tail(&f->pg.list, &lrugen->folios[gen][type][zone]);
        return true;
    }
    // Waiting for I/O: rotated when writeback ends.
    if (folio_test_locked(f) || folio_test_writeback(f) || (type == LRU_GEN_FILE && folio_test_dirty(f))) {
        gen = folio_inc_gen(lv, f, true);
        list_move(&f->pg.list, &lrugen->folios[gen][type][zone]);
        return true;
    }
    return false;
}

bool isolate_folio(lruvec* lv, folio* f, scan_control* sc)
{
    // Without I/O neither a dirty folio nor an anonymous one can go.
    if (!(sc->gfp_mask & __GFP_IO) && (folio_test_dirty(f) || folio_test_anon(f)))
        return false;
    // Being freed.
    if (!folio_try_get(f))
        return false;
    // Someone else is isolating it.
    if (!folio_test_clear_flag(f, PG_lru)) {
        folio_put(f);
        return false;
    }
    // Accesses before its last aging do not count for its next life.
    if (!folio_test_referenced(f))
        folio_update_flags(f, LRU_REFS_MASK | LRU_REFS_FLAGS, 0);
    folio_clear_flag(f, PG_reclaim);
    folio_clear_flag(f, PG_referenced);
    bool success = lru_gen_del_folio(lv, f, true);
    WARN_ON_ONCE(!success);
    return true;
}

// Takes folios of the oldest generation of a type onto list. The pages
// looked at when anything was isolated or the batch ran out, else 0.
unsigned long scan_folios(lruvec* lv, scan_control* sc, int type, int tier, list_head* list)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    if (get_nr_gens(lv, type) == MIN_NR_GENS)
        return 0;
    int gen = lru_gen_from_seq(lrugen->min_seq[type]);
    unsigned long scanned = 0, isolated = 0, sorted = 0;
    unsigned long remaining = MAX_LRU_BATCH;
    // The reclaim's own zone first, then the other.
    for (int i = MAX_NR_ZONES; i > 0; --i) {
        list_head moved;
        INIT_LIST_HEAD(&moved);
        unsigned long skipped_zone = 0;
        int zone = (sc->reclaim_idx + i) % MAX_NR_ZONES;
        list_head* head = &lrugen->folios[gen][type][zone];
        while (!list_empty(head)) {
            folio* f = lru_to_folio(head);
            long delta = folio_nr_pages(f);
            scanned += unsigned(delta);
            if (sort_folio(lv, f, sc, tier))
                sorted += unsigned(delta);
            else if (isolate_folio(lv, f, sc)) {
                list_add(&f->pg.list, list);
                isolated += unsigned(delta);
            } else {
                list_move(&f->pg.list, &moved);
                skipped_zone += unsigned(delta);
            }
            if (!--remaining || max(isolated, skipped_zone) >= MIN_LRU_BATCH)
                break;
        }
        if (skipped_zone) {
            list_splice(&moved, head);
            __count_vm_events(vm_event_item(int(PGSKIP_NORMAL) + zone), long(skipped_zone));
        }
        if (!remaining || isolated >= MIN_LRU_BATCH)
            break;
    }
    __count_vm_events(PGREFILL, long(sorted));
    __count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, long(isolated));
    __count_vm_events(type == LRU_GEN_FILE ? PGSCAN_FILE : PGSCAN_ANON, long(isolated));
    return isolated || !remaining ? scanned : 0;
}

unsigned long isolate_folios(lruvec* lv, scan_control* sc, int swappiness, int* type_scanned, list_head* list)
{
    int tier = -1;
    int type = get_type_to_scan(lv, swappiness, &tier);
    unsigned long scanned = 0;
    for (int i = !swappiness; i < int(ANON_AND_FILE); ++i) {
        if (i)
            tier = get_tier_idx(lv, type);
        scanned = scan_folios(lv, sc, type, tier, list);
        if (scanned)
            break;
        type = !type;
    }
    *type_scanned = swappiness ? type : LRU_GEN_FILE;
    return scanned;
}

}  // namespace

// ---- Adding and deleting ----

namespace {

// The generation a folio joins. In use: youngest. Anonymous, or waiting to
// be written for reclaim: the second youngest, so that it is not met again
// at once. Otherwise the second oldest, or the oldest when reclaim puts it
// back or when the generations are too few to tell.
[[gnu::always_inline]] inline int lru_gen_of_added(const lru_gen_folio* lrugen, folio* f, int type, bool reclaiming)
{
    unsigned long seq;
    if (folio_test_active(f))
        seq = lrugen->max_seq;
    else if (type == LRU_GEN_ANON ||
             (folio_test_flag(f, PG_reclaim) && (folio_test_dirty(f) || folio_test_writeback(f))))
        seq = lrugen->max_seq - 1;
    else if (reclaiming || lrugen->min_seq[LRU_GEN_FILE] + MIN_NR_GENS >= lrugen->max_seq)
        seq = lrugen->min_seq[type];
    else
        seq = lrugen->min_seq[type] + 1;
    return lru_gen_from_seq(seq);
}

// The flags and sizes of a folio joining generation gen; the update leaves
// the type, zone and size as read before it.
[[gnu::always_inline]] inline void lru_gen_account_added(lruvec* lv, folio* f, int gen, int type, int zone)
{
    long delta = folio_nr_pages(f);
    folio_update_flags(f, PAGE_LRU_GEN_MASK | (1ul << PG_active), unsigned(gen + 1) << LRU_GEN_PGOFF);
    lru_gen_update_size_of(lv, type, zone, delta, -1, gen);
}

// A folio whose insertion the list's fast check would not accept: the same
// steps, with the insertion's full check reporting what it finds.
[[gnu::noinline, gnu::cold]] bool lru_gen_add_folio_checked(lruvec* lv, folio* f, int gen, int type, int zone,
                                                            bool reclaiming)
{
    lru_gen_account_added(lv, f, gen, type, zone);
    if (reclaiming)
        list_add_tail(&f->pg.list, &lv->lrugen.folios[gen][type][zone]);
    else
        list_add(&f->pg.list, &lv->lrugen.folios[gen][type][zone]);
    return true;
}

}  // namespace

// The insertion's check runs first (the flag and size updates leave the
// links it reads alone), so that the common case makes no call.
bool lru_gen_add_folio(lruvec* lv, folio* f, bool reclaiming)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    if (folio_test_flag(f, PG_unevictable) || !lrugen->enabled)
        return false;
    int type = folio_lru_type(f);
    int zone = folio_zonenum(f);
    int gen = lru_gen_of_added(lrugen, f, type, reclaiming);
    list_head* head = &lrugen->folios[gen][type][zone];
    list_head* prev = reclaiming ? head->prev : head;
    list_head* next = reclaiming ? head : head->next;
    if (unlikely(!list_add_links_ok(&f->pg.list, prev, next)))
        return lru_gen_add_folio_checked(lv, f, gen, type, zone, reclaiming);
    lru_gen_account_added(lv, f, gen, type, zone);
    __list_link(&f->pg.list, prev, next);
    return true;
}

bool lru_gen_del_folio(lruvec* lv, folio* f, bool reclaiming)
{
    int gen = folio_lru_gen(f);
    if (gen < 0)
        return false;
    // Leaving a young generation for elsewhere, it stays active.
    unsigned long flags = !reclaiming && lru_gen_is_active(lv, gen) ? 1ul << PG_active : 0;
    unsigned long old = folio_update_flags(f, PAGE_LRU_GEN_MASK | (1ul << PG_active), flags);
    gen = int((old & PAGE_LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
    lru_gen_update_size(lv, f, gen, -1);
    list_del(&f->pg.list);
    return true;
}

void lru_gen_init_lruvec(lruvec* lv)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    lrugen->max_seq = MIN_NR_GENS + 1;
    lrugen->min_seq[0] = lrugen->min_seq[1] = 0;
    lrugen->enabled = lru_gen_enabled();
    for (auto& ts : lrugen->timestamps)
        ts = jiffies;
    for (auto& g : lrugen->folios)
        for (auto& t : g)
            for (auto& l : t)
                INIT_LIST_HEAD(&l);
    lv->mm_state.seq = MIN_NR_GENS;
    lv->mm_state.head = lv->mm_state.tail = nullptr;
}

void lru_gen_add_mm(mm_struct* mm)
{
    spin_guard guard(&lru_gen_mm_list_lock);
    list_add_tail(&mm->lru_gen.list, &lru_gen_mm_list);
}

void lru_gen_del_mm(mm_struct* mm)
{
    spin_guard guard(&lru_gen_mm_list_lock);
    if (!list_empty(&mm->lru_gen.list))
        list_del_init(&mm->lru_gen.list);
}

// ---- Aging ----

void inc_max_seq(lruvec* lv, bool can_swap)
{
    lru_gen_folio* lrugen = &lv->lrugen;
restart:
    spin_lock_irq(&lv->lru_lock);
    // A full type first gives up its oldest generation.
    for (int type = int(ANON_AND_FILE) - 1; type >= 0; --type) {
        if (get_nr_gens(lv, type) != int(MAX_NR_GENS))
            continue;
        if (inc_min_seq(lv, type, can_swap))
            continue;
        spin_unlock_irq(&lv->lru_lock);
        cond_resched();
        goto restart;
    }
    // The second youngest becomes inactive; the slot of the oldest, reused
    // for the new youngest, becomes active.
    int prev = lru_gen_from_seq(lrugen->max_seq - 1);
    int next = lru_gen_from_seq(lrugen->max_seq + 1);
    for (int type = 0; type < int(ANON_AND_FILE); ++type) {
        for (int zone = 0; zone < MAX_NR_ZONES; ++zone) {
            long delta = lrugen->nr_pages[prev][type][zone] - lrugen->nr_pages[next][type][zone];
            if (!delta)
                continue;
            update_lru_size_zone(type_lru(type, false), zone, delta);
            update_lru_size_zone(type_lru(type, true), zone, -delta);
        }
    }
    WRITE_ONCE(lrugen->timestamps[next], jiffies);
    WRITE_ONCE(lrugen->max_seq, lrugen->max_seq + 1);
    spin_unlock_irq(&lv->lru_lock);
}

bool try_to_inc_max_seq(lruvec* lv, unsigned long max_seq, bool can_swap)
{
    lru_gen_mm_state* mm_state = &lv->mm_state;
    // This sequence was aged already.
    if (max_seq <= READ_ONCE(mm_state->seq))
        return false;
    mm_state->head = mm_state->tail = nullptr;
    WRITE_ONCE(mm_state->seq, mm_state->seq + 1);
    inc_max_seq(lv, can_swap);
    return true;
}

// ---- Look-around ----

void lru_gen_look_around(struct page_vma_mapped_walk* pvmw)
{
    vm_area_struct* vma = pvmw->vma;
    if (!pvmw->pte || (vma->vm_flags & VM_SPECIAL))
        return;
    folio* target = page_folio(pfn_to_page(pvmw->pfn));
    bool target_file = folio_lru_type(target) == LRU_GEN_FILE;
    constexpr unsigned long window = MIN_LRU_BATCH * PAGE_SIZE;
    constexpr unsigned long table_span = static_cast<unsigned long>(PTRS_PER_PTE) * PAGE_SIZE;
    unsigned long addr = pvmw->address;
    unsigned long start = max(addr & ~(table_span - 1), vma->vm_start);
    unsigned long end = min(addr | (table_span - 1), vma->vm_end - 1) + 1;
    if (end - start > window) {
        if (addr - start < window / 2)
            end = start + window;
        else if (end - addr < window / 2)
            start = end - window;
        else {
            start = addr - window / 2;
            end = addr + window / 2;
        }
    }
    pte_t* pte = pvmw->pte - (addr - start) / PAGE_SIZE;
    reclaim_state* rs = current->reclaim_state;
    lru_gen_mm_walk* walk = rs ? rs->mm_walk : nullptr;
    lruvec* lv = folio_lruvec(target);
    int new_gen = lru_gen_from_seq(READ_ONCE(lv->lrugen.max_seq));

    unsigned i = 0;
    for (unsigned long a = start; a != end; a += PAGE_SIZE, ++i) {
        pte_t entry = pte[i];
        if (!pte_present(entry))
            continue;
        unsigned long pfn = pte_pfn(entry);
        if (is_zero_pfn(pfn))
            continue;
        if (WARN_ON_ONCE((entry & _PAGE_SPECIAL) || !pfn_valid(pfn)))
            continue;
        if (!(entry & _PAGE_ACCESSED))
            continue;
        folio* f = page_folio(pfn_to_page(pfn));
        // Anonymous neighbours count only for an anonymous folio.
        if (folio_lru_type(f) != LRU_GEN_FILE && target_file)
            continue;
        if (!ptep_clear_flush_young(vma, a, pte + i))
            continue;
        if ((entry & _PAGE_DIRTY) && !folio_test_dirty(f) && !(folio_test_anon(f) && folio_test_swapbacked(f)))
            folio_mark_dirty(f);
        if (walk) {
            unsigned long old_flags = READ_ONCE(f->pg.flags);
            unsigned long new_flags;
            int old_gen;
            do {
                old_gen = int((old_flags & PAGE_LRU_GEN_MASK) >> LRU_GEN_PGOFF) - 1;
                if (old_gen < 0)
                    new_flags = old_flags | (1ul << PG_referenced);
                else
                    new_flags = (old_flags & ~(PAGE_LRU_GEN_MASK | LRU_REFS_MASK | LRU_REFS_FLAGS)) |
                                (unsigned(new_gen + 1) << LRU_GEN_PGOFF);
            } while (!try_cmpxchg(&f->pg.flags, &old_flags, new_flags));
            if (old_gen >= 0 && old_gen != new_gen) {
                int type = folio_lru_type(f);
                int zone = folio_zonenum(f);
                int delta = int(folio_nr_pages(f));
                walk->batched++;
                walk->nr_pages[old_gen][type][zone] -= delta;
                walk->nr_pages[new_gen][type][zone] += delta;
            }
        } else {
            int old_gen = folio_lru_gen(f);
            if (old_gen < 0)
                folio_set_flag(f, PG_referenced);
            else if (old_gen != new_gen)
                folio_activate(f);
        }
    }
    // With at least one young PTE in eight the table would go into the
    // aging's Bloom filter; a build without page-table walks keeps none.
}

// ---- Eviction and node reclaim ----

unsigned long evict_folios(lruvec* lv, scan_control* sc, int swappiness)
{
    pglist_data* pgdat = &contig_page_data;
    list_head list, clean;
    INIT_LIST_HEAD(&list);
    INIT_LIST_HEAD(&clean);
    int type;

    spin_lock_irq(&lv->lru_lock);
    unsigned long scanned = isolate_folios(lv, sc, swappiness, &type, &list);
    scanned += try_to_inc_min_seq(lv, swappiness) ? 1 : 0;
    if (get_nr_gens(lv, !swappiness) == int(MIN_NR_GENS))
        scanned = 0;
    spin_unlock_irq(&lv->lru_lock);
    if (list_empty(&list))
        return scanned;

    bool skip_retry = false;
    for (;;) {
        reclaim_stat stat;
        unsigned long reclaimed = shrink_folio_list(&list, pgdat, sc, &stat, false);
        sc->nr_reclaimed += reclaimed;
        list_head *pos, *prev;
        for (pos = list.prev; pos != &list; pos = prev) {
            prev = pos->prev;
            folio* f = reinterpret_cast<folio*>(container_of(pos, page, list));
            if (!folio_evictable(f)) {
                list_del(pos);
                folio_putback_lru(f);
                continue;
            }
            // Left for writeback's end to rotate; isolation cleared its
            // references.
            if (folio_test_flag(f, PG_reclaim) && (folio_test_dirty(f) || folio_test_writeback(f))) {
                if (folio_test_flag(f, PG_workingset))
                    folio_set_flag(f, PG_referenced);
                continue;
            }
            // A rejected folio goes back to the youngest generation, not
            // the oldest.
            if (skip_retry || folio_test_active(f) || folio_test_referenced(f) || folio_mapped(f) ||
                folio_test_locked(f) || folio_test_dirty(f) || folio_test_writeback(f)) {
                folio_update_flags(f, LRU_REFS_MASK | LRU_REFS_FLAGS | (1ul << PG_active), 1ul << PG_active);
                continue;
            }
            // It may have missed its rotation when writeback ended: retry.
            list_move(pos, &clean);
            sc->nr_scanned -= unsigned(folio_nr_pages(f));
        }

        {
            spin_irq_guard guard(&lv->lru_lock);
            move_folios_to_lru(lv, &list);
            reclaim_state* rs = current->reclaim_state;
            if (rs && rs->mm_walk && rs->mm_walk->batched)
                lru_gen_reset_batch_size(lv, rs->mm_walk);
            __count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, long(reclaimed));
            __count_vm_events(type == LRU_GEN_FILE ? PGSTEAL_FILE : PGSTEAL_ANON, long(reclaimed));
        }
        free_unref_page_list(&list);
        INIT_LIST_HEAD(&list);
        list_splice_init(&clean, &list);
        if (list_empty(&list) || skip_retry)
            break;
        skip_retry = true;
    }
    return scanned;
}

void lru_gen_set_initial_priority(pglist_data* pgdat, scan_control* sc)
{
    if (sc->priority != DEF_PRIORITY || sc->nr_to_reclaim < MIN_LRU_BATCH)
        return;
    // As many passes as it takes to scan the inactive file pages
    // nr_to_reclaim at a time, within [6, 12].
    unsigned long reclaimable = node_page_state(pgdat, NR_INACTIVE_FILE);
    int priority = fls(unsigned(reclaimable)) - 1 - fls(unsigned(sc->nr_to_reclaim - 1));
    sc->priority = s8(clamp(priority, DEF_PRIORITY / 2, DEF_PRIORITY));
}

long lru_gen_nr_to_scan(lruvec* lv, scan_control* sc, bool* need_aging)
{
    lru_gen_folio* lrugen = &lv->lrugen;
    unsigned long max_seq = READ_ONCE(lrugen->max_seq);
    unsigned long min_seq = READ_ONCE(lrugen->min_seq[LRU_GEN_FILE]);
    *need_aging = false;
    // Nothing old enough to evict.
    if (min_seq + MIN_NR_GENS > max_seq) {
        *need_aging = true;
        return 0;
    }
    unsigned long total = 0, young = 0, old = 0;
    for (unsigned long seq = min_seq; seq <= max_seq; ++seq) {
        int gen = lru_gen_from_seq(seq);
        unsigned long size = 0;
        for (int zone = 0; zone < MAX_NR_ZONES; ++zone)
            size += unsigned(max(READ_ONCE(lrugen->nr_pages[gen][LRU_GEN_FILE][zone]), 0l));
        total += size;
        if (seq == max_seq)
            young += size;
        else if (seq + MIN_NR_GENS == max_seq)
            old += size;
    }
    // With only three generations, age when the youngest holds too much or
    // the oldest too little.
    if (min_seq + MIN_NR_GENS == max_seq && (young * MIN_NR_GENS > total || old * (MIN_NR_GENS + 2) < total))
        *need_aging = true;
    return long(total >> sc->priority);
}

namespace {

// kswapd stops once every zone it balances is comfortably above its high
// watermark; everyone stops once the request is met.
bool should_abort_scan(scan_control* sc)
{
    if (sc->nr_reclaimed >= max(sc->nr_to_reclaim, 2ul << sc->order))
        return true;
    if (!current_is_kswapd() || sc->order)
        return false;
    for (int i = 0; i <= sc->reclaim_idx && i < MAX_NR_ZONES; ++i) {
        zone* z = &contig_page_data.zones[i];
        unsigned long size = wmark_pages(z, WMARK_HIGH) + MIN_LRU_BATCH;
        if (zone_managed_pages(z) && !zone_watermark_ok(z, 0, size, sc->reclaim_idx, 0))
            return false;
    }
    return true;
}

void try_to_shrink_lruvec(lruvec* lv, scan_control* sc)
{
    // No swap: only file folios.
    constexpr int swappiness = 0;
    unsigned long scanned = 0;
    for (;;) {
        bool need_aging;
        long nr_to_scan = lru_gen_nr_to_scan(lv, sc, &need_aging);
        if (need_aging && sc->priority != DEF_PRIORITY) {
            try_to_inc_max_seq(lv, READ_ONCE(lv->lrugen.max_seq), false);
            break;
        }
        if (nr_to_scan <= 0)
            break;
        unsigned long delta = evict_folios(lv, sc, swappiness);
        if (!delta)
            break;
        scanned += delta;
        if (scanned >= unsigned(nr_to_scan))
            break;
        if (should_abort_scan(sc))
            break;
        cond_resched();
    }
}

}  // namespace

void lru_gen_shrink_node(pglist_data* pgdat, scan_control* sc)
{
    // Without may_writepage or may_unmap the pass still evicts the clean,
    // unmapped folios and shrinks the slab caches: shrink_folio_list itself
    // refuses to write or unmap what the request forbids, and a boosted or
    // laptop-mode pass that freed nothing would only retry.
    unsigned long reclaimed = sc->nr_reclaimed;
    lru_add_drain();
    // One plug over the pass, so that the page-outs it starts reach the
    // device merged.
    blk_plug plug;
    blk_start_plug(&plug);
    reclaim_state* rs = current->reclaim_state;
    lru_gen_mm_walk* walk = nullptr;
    if (rs && current_is_kswapd()) {
        walk = &pgdat->mm_walk;
        walk->lv = &pgdat->__lruvec;
        rs->mm_walk = walk;
    }
    lru_gen_set_initial_priority(pgdat, sc);
    // kswapd counts this pass on its own, for should_abort_scan.
    if (current_is_kswapd())
        sc->nr_reclaimed = 0;
    lruvec* lv = folio_lruvec(nullptr);
    try_to_shrink_lruvec(lv, sc);
    shrink_slab(sc->gfp_mask, pgdat->id, sc->priority);
    if (current->reclaim_state) {
        sc->nr_reclaimed += current->reclaim_state->reclaimed;
        current->reclaim_state->reclaimed = 0;
    }
    if (current_is_kswapd())
        sc->nr_reclaimed += reclaimed;
    if (walk) {
        {
            spin_irq_guard guard(&lv->lru_lock);
            if (walk->batched)
                lru_gen_reset_batch_size(lv, walk);
        }
        rs->mm_walk = nullptr;
    }
    blk_finish_plug(&plug);
    if (sc->nr_reclaimed > reclaimed)
        pgdat->kswapd_failures = 0;
}

// ---- Switching ----

namespace {

constinit mutex lru_gen_state_mutex = {};

// Moves up to a batch of folios from the classic lists to generations:
// false while folios remain.
bool fill_evictable(lruvec* lv)
{
    unsigned long remaining = MAX_LRU_BATCH;
    for (int lru = 0; lru < LRU_UNEVICTABLE; ++lru) {
        list_head* head = &lv->lists[lru];
        while (!list_empty(head)) {
            folio* f = lru_to_folio(head);
            lruvec_del_folio(lv, f);
            bool success = lru_gen_add_folio(lv, f, false);
            WARN_ON_ONCE(!success);
            if (!--remaining)
                return false;
        }
    }
    return true;
}

bool drain_evictable(lruvec* lv)
{
    unsigned long remaining = MAX_LRU_BATCH;
    lru_gen_folio* lrugen = &lv->lrugen;
    for (auto& g : lrugen->folios) {
        for (auto& t : g) {
            for (auto& head : t) {
                while (!list_empty(&head)) {
                    folio* f = lru_to_folio(&head);
                    lru_gen_del_folio(lv, f, false);
                    lruvec_add_folio(lv, f);
                    if (!--remaining)
                        return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

void lru_gen_change_state(bool enabled)
{
    mutex_guard guard(&lru_gen_state_mutex);
    if (enabled == lru_gen_enabled())
        return;
    if (enabled)
        fetch_or(&lru_gen_caps, 1ul << LRU_GEN_CORE);
    else
        fetch_andnot(&lru_gen_caps, 1ul << LRU_GEN_CORE);
    lruvec* lv = folio_lruvec(nullptr);
    lru_add_drain();
    spin_lock_irq(&lv->lru_lock);
    lv->lrugen.enabled = enabled;
    while (!(enabled ? fill_evictable(lv) : drain_evictable(lv))) {
        spin_unlock_irq(&lv->lru_lock);
        cond_resched();
        spin_lock_irq(&lv->lru_lock);
    }
    spin_unlock_irq(&lv->lru_lock);
}

}  // namespace orvek
