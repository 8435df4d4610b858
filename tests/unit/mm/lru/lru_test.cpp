// The node's LRU lists: random adds, accesses, moves and releases against a
// model of where each folio must end up, with the list lengths checked
// against the node and zone counters after every step; the batch sizes, the
// move requests' guards, the release paths and the cost counters.
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/gfp.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/xarray.h>

#include "fs/walkfs.h"
#include "lru_gen_internal.h"

namespace {

using namespace orvek;

lruvec* node_lruvec() { return folio_lruvec(nullptr); }

// Counts links, so a large folio counts once however many pages it has, while the node and zone
// counters count pages. The two agree only while the evictable lists hold order-0 folios. The walk
// takes no lock and needs the lists to stay still meanwhile.
long list_length(int lru)
{
    long n = 0;
    list_head* head = &node_lruvec()->lists[lru];
    for (list_head* p = head->next; p != head; p = p->next)
        ++n;
    return n;
}

// Searches the links themselves instead of trusting PG_lru or PG_active, so a folio whose flags
// and list disagree is caught.
bool on_list(folio* f, int lru)
{
    list_head* head = &node_lruvec()->lists[lru];
    for (list_head* p = head->next; p != head; p = p->next)
        if (p == &f->pg.list)
            return true;
    return false;
}

// The cast from page to folio relies on the page being the folio's first member. On an empty list
// the link is the list head itself, so list_first and list_last then give a pointer that is no
// folio; the tests only compare the result and never dereference it.
folio* link_folio(list_head* link) { return reinterpret_cast<folio*>(container_of(link, page, list)); }
folio* list_first(int lru) { return link_folio(node_lruvec()->lists[lru].next); }
folio* list_last(int lru) { return link_folio(node_lruvec()->lists[lru].prev); }

// Adding the list number to the first counter works only while the node and zone items stand in
// the same order as the LRU lists.
long node_count(int lru) { return long(node_page_state(&contig_page_data, node_stat_item(NR_INACTIVE_ANON + lru))); }
long zone_count(int lru)
{
    long n = 0;
    for (auto& z : contig_page_data.zones)
        n += long(zone_page_state(&z, zone_stat_item(NR_ZONE_INACTIVE_ANON + lru)));
    return n;
}

// Switches the node to the classic lists for one test and records the counters, then demands on
// the way out that each is back where it started. A test that leaks a folio or a count therefore
// fails in its own TearDown and not in a later test.
class Lru : public ::testing::Test {
protected:
    // Page counts per list at the start. Tests compare with base plus their own pages, as the
    // lists need not be empty when they begin.
    long base[NR_LRU_LISTS];
    // Folios on which TearDown drops one reference. A test that drops that reference itself must
    // call forget() first, or the folio is put twice.
    std::vector<folio*> mine;
    // These tests follow the classic lists: the generations are off.
    void SetUp() override
    {
        // Folios still waiting in batches must reach their lists before base is read; otherwise a
        // later drain would add them to the counts as if the test had.
        lru_add_drain();
        lru_gen_change_state(false);
        for (int i = 0; i < NR_LRU_LISTS; ++i)
            base[i] = node_count(i);
    }
    void TearDown() override
    {
        for (folio* f : mine)
            folio_put(f);
        // A batch holds its own reference, so a folio put above may live on until this drain. Only
        // afterwards can the counters be back at base.
        lru_add_drain();
        for (int i = 0; i < NR_LRU_LISTS; ++i)
            EXPECT_EQ(node_count(i), base[i]) << "list " << i;
        lru_gen_change_state(true);
    }
    // A new folio, referenced once by the test.
    folio* new_folio(bool anon = false)
    {
        folio* f = folio_alloc(GFP_KERNEL, 0);
        EXPECT_NE(f, nullptr);
        // PG_swapbacked is what sends a folio to the anonymous lists; without it the folio counts
        // as file.
        if (anon)
            folio_set_flag(f, PG_swapbacked);
        mine.push_back(f);
        return f;
    }
    void forget(folio* f) { std::erase(mine, f); }
    void expect_lengths_match_counters()
    {
        for (int i = 0; i < LRU_UNEVICTABLE; ++i) {
            EXPECT_EQ(list_length(i), node_count(i)) << "list " << i;
            EXPECT_EQ(node_count(i), zone_count(i)) << "list " << i;
        }
        // Unevictable folios are counted but not linked, so there is no list length to compare
        // here.
        EXPECT_EQ(node_count(LRU_UNEVICTABLE), zone_count(LRU_UNEVICTABLE));
    }
};

TEST_F(Lru, RandomStepsKeepListsCountersAndModelInStep)
{
    // A fixed seed, so that a failing step comes up again on the next run.
    std::mt19937 rng(10108);
    // Where each folio must be once the batches are drained.
    struct state {
        bool file;
        bool active;
        bool referenced;
    };
    std::map<folio*, state> model;
    std::vector<folio*> live;
    for (int step = 0; step < 2000; ++step) {
        int op = int(rng() % 6);
        if (op == 0 || live.empty()) {
            bool anon = rng() % 3 == 0;
            folio* f = new_folio(anon);
            folio_add_lru(f);
            model[f] = {!anon, false, false};
            live.push_back(f);
        } else {
            size_t k = rng() % live.size();
            folio* f = live[k];
            state& s = model[f];
            if (op == 1 || op == 2) {
                folio_mark_accessed(f);
                if (!s.referenced) {
                    // Four accesses to a new folio run through referenced, then active with the
                    // mark cleared, then active and referenced, and the fourth changes nothing.
                    s.referenced = true;
                } else if (!s.active) {
                    s.active = true;
                    s.referenced = false;
                }
            } else if (op == 3) {
                // Deactivation moves only folios that are on a list.
                lru_add_drain();
                folio_deactivate(f);
                // Only an active folio loses its referenced mark: active and referenced becomes
                // inactive and unreferenced, while an inactive, referenced folio keeps the mark.
                if (s.active)
                    s.referenced = false;
                s.active = false;
                // The move has to land before the next step; an access would otherwise still see
                // the folio as active while the model has it inactive.
                lru_add_drain();
            } else if (op == 4) {
                folio_activate(f);
                if (folio_test_flag(f, PG_lru))
                    s.active = true;
                // Not yet on a list: stays as it is.
            } else {
                live.erase(live.begin() + long(k));
                model.erase(f);
                // The test's reference goes here, so TearDown must not drop it again. If the folio
                // still waits in a batch, the batch's reference keeps it alive until a drain.
                forget(f);
                folio_put(f);
            }
        }
        // Holds without a drain too: a folio waiting in a batch is in neither the lists nor the
        // counters.
        expect_lengths_match_counters();
        if (step % 97 == 0) {
            lru_add_drain();
            for (folio* f : live) {
                const state& s = model[f];
                // Anonymous lists come first, inactive before active: an inactive anonymous folio
                // gives 0, an active file folio 2 + 1 = 3.
                int lru = 2 * int(s.file) + int(s.active);
                ASSERT_TRUE(folio_test_flag(f, PG_lru));
                ASSERT_TRUE(on_list(f, lru)) << "step " << step;
                EXPECT_EQ(folio_test_referenced(f), s.referenced);
                EXPECT_EQ(folio_ref_count(f), 1);  // the batches gave theirs back
            }
            for (int i = 0; i < LRU_UNEVICTABLE; ++i)
                EXPECT_EQ(list_length(i), node_count(i));
        }
    }
}

TEST_F(Lru, TheFifteenthAddDrainsTheBatchAndALargeFolioDrainsAtOnce)
{
    for (int i = 0; i < 14; ++i)
        folio_add_lru(new_folio());
    EXPECT_EQ(node_count(LRU_INACTIVE_FILE), base[LRU_INACTIVE_FILE]);
    // One reference is the test's, the other the batch's.
    EXPECT_EQ(folio_ref_count(mine[0]), 2);
    folio_add_lru(new_folio());
    EXPECT_EQ(node_count(LRU_INACTIVE_FILE), base[LRU_INACTIVE_FILE] + 15);
    for (folio* f : mine) {
        EXPECT_TRUE(folio_test_flag(f, PG_lru));
        EXPECT_EQ(folio_ref_count(f), 1);
    }
    // The newest is at the head.
    EXPECT_EQ(list_first(LRU_INACTIVE_FILE), mine.back());

    folio* small = new_folio();
    folio_add_lru(small);
    // Not entered in mine, as the test drops the last reference itself below.
    folio* large = folio_alloc(GFP_KERNEL, 2);
    ASSERT_NE(large, nullptr);
    folio_add_lru(large);
    EXPECT_TRUE(folio_test_flag(small, PG_lru));
    EXPECT_TRUE(folio_test_flag(large, PG_lru));
    // 15 from the full batch, 1 for small, which the large folio's drain took along, and 4 pages
    // for the order-2 folio.
    EXPECT_EQ(node_count(LRU_INACTIVE_FILE), base[LRU_INACTIVE_FILE] + 16 + 4);
    folio_put(large);
    EXPECT_EQ(node_count(LRU_INACTIVE_FILE), base[LRU_INACTIVE_FILE] + 16);
}

TEST_F(Lru, AnAccessFindsAFolioInTheAddBatchButNotInAnotherBatch)
{
    folio* a = new_folio();
    folio_add_lru(a);
    // The folio is on no list yet, so the second access can only set its active flag inside the
    // batch; the drain then links it straight into the active list.
    folio_mark_accessed(a);
    EXPECT_TRUE(folio_test_referenced(a));
    folio_mark_accessed(a);
    EXPECT_TRUE(folio_test_active(a));
    EXPECT_FALSE(folio_test_referenced(a));
    lru_add_drain();
    EXPECT_TRUE(on_list(a, LRU_ACTIVE_FILE));

    // On a list: the second access activates at once and counts it.
    folio* b = new_folio();
    folio_add_lru(b);
    lru_add_drain();
    unsigned long act = vm_event_states.event[PGACTIVATE];
    folio_mark_accessed(b);
    folio_mark_accessed(b);
    EXPECT_TRUE(on_list(b, LRU_ACTIVE_FILE));
    EXPECT_EQ(vm_event_states.event[PGACTIVATE], act + 1);

    // Off every list and not in the add batch (isolated, as reclaim holds
    // folios), a folio is not found by an access and stays inactive.
    folio* c = new_folio();
    // The first access sets the referenced mark. The second uses it up trying to activate, which
    // is why the folio ends with neither flag.
    folio_mark_accessed(c);
    folio_mark_accessed(c);
    EXPECT_FALSE(folio_test_active(c));
    EXPECT_FALSE(folio_test_referenced(c));
}

TEST_F(Lru, FileDeactivationLeavesMappedFoliosAndRotatesOrMarksTheRest)
{
    folio* mapped = new_folio();
    folio* dirty = new_folio();
    folio* clean = new_folio();
    folio* filler = new_folio();
    // Adds go to the head, so the list reads filler, mapped, dirty, clean. With filler and mapped
    // in front of it, dirty can reach the head only by being moved there.
    for (folio* f : {clean, dirty, mapped, filler})
        folio_add_lru(f);
    lru_add_drain();
    folio_activate(clean);
    atomic_set(&mapped->pg._mapcount, 0);  // mapped once
    folio_set_flag(dirty, PG_dirty);
    unsigned long rotated = vm_event_states.event[PGROTATED];
    unsigned long deact = vm_event_states.event[PGDEACTIVATE];
    for (folio* f : {mapped, dirty, clean})
        deactivate_file_folio(f);
    lru_add_drain();
    EXPECT_TRUE(on_list(mapped, LRU_INACTIVE_FILE));
    EXPECT_FALSE(folio_test_flag(mapped, PG_reclaim));
    EXPECT_TRUE(folio_test_flag(dirty, PG_reclaim));
    EXPECT_EQ(list_first(LRU_INACTIVE_FILE), dirty);
    EXPECT_EQ(list_last(LRU_INACTIVE_FILE), clean);
    EXPECT_FALSE(folio_test_active(clean));
    // Both counters rise for clean alone: it was the only active folio, and the only one sent to
    // the tail.
    EXPECT_EQ(vm_event_states.event[PGROTATED], rotated + 1);
    EXPECT_EQ(vm_event_states.event[PGDEACTIVATE], deact + 1);
    // _mapcount is the number of mappings minus one, so -1 means unmapped. The folio goes back to
    // TearDown as it was allocated.
    atomic_set(&mapped->pg._mapcount, -1);
    folio_clear_flag(dirty, PG_dirty);
    folio_clear_flag(dirty, PG_reclaim);
    expect_lengths_match_counters();
}

TEST_F(Lru, RotationAndLazyFreeMoveOnlyWhatTheirGuardsAllow)
{
    folio* file = new_folio();
    folio* anon = new_folio(true);
    // Only the tag bits are set, with no object behind them; that is enough for the folio to count
    // as anonymous.
    anon->pg.mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
    folio* locked = new_folio();
    for (folio* f : {file, locked, anon})
        folio_add_lru(f);
    lru_add_drain();
    folio_set_flag(locked, PG_locked);
    folio_rotate_reclaimable(file);
    folio_rotate_reclaimable(locked);  // refused: locked
    folio_mark_lazyfree(anon);
    folio_mark_lazyfree(file);  // refused: not anonymous
    lru_add_drain();
    // locked was asked for after file, so had it been rotated as well, it would be last instead.
    EXPECT_EQ(list_last(LRU_INACTIVE_FILE), file);
    EXPECT_FALSE(folio_test_swapbacked(anon));
    EXPECT_TRUE(on_list(anon, LRU_INACTIVE_FILE));
    // Likewise file, asked for after anon, would be first had its request been accepted.
    EXPECT_EQ(list_first(LRU_INACTIVE_FILE), anon);
    folio_clear_flag(locked, PG_locked);
    anon->pg.mapping = nullptr;
}

TEST_F(Lru, AnUnevictableMappingIsCountedButNotLinked)
{
    address_space space{};
    // Two accesses would activate an ordinary folio, and PG_active is set beforehand to show that
    // the add clears it.
    space.flags = 1ul << MAPPING_UNEVICTABLE;
    folio* f = new_folio();
    f->pg.mapping = &space;
    folio_set_flag(f, PG_active);
    unsigned long culled = vm_event_states.event[UNEVICTABLE_PGCULLED];
    folio_add_lru(f);
    lru_add_drain();
    EXPECT_TRUE(folio_test_flag(f, PG_unevictable));
    EXPECT_FALSE(folio_test_active(f));
    EXPECT_EQ(node_count(LRU_UNEVICTABLE), base[LRU_UNEVICTABLE] + 1);
    EXPECT_EQ(vm_event_states.event[UNEVICTABLE_PGCULLED], culled + 1);
    folio_mark_accessed(f);
    folio_mark_accessed(f);  // nothing happens to an unevictable folio
    EXPECT_FALSE(folio_test_active(f));
    // The mapping lives on this stack frame, so the folio must not keep pointing to it.
    f->pg.mapping = nullptr;
    forget(f);
    folio_put(f);
    EXPECT_EQ(node_count(LRU_UNEVICTABLE), base[LRU_UNEVICTABLE]);
}

TEST_F(Lru, ReleasePagesMasksLowBitsAndTurnsTailsIntoTheirFolio)
{
    // Pages in the per-CPU lists are missing from NR_FREE_PAGES, so they are drained before both
    // readings.
    drain_local_pages(nullptr);
    unsigned long free_before = zone_page_state(&contig_page_data.zones[ZONE_NORMAL], NR_FREE_PAGES);
    folio* a = folio_alloc(GFP_KERNEL, 0);
    folio* large = folio_alloc(GFP_KERNEL, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(large, nullptr);
    folio_add_lru(a);
    folio_add_lru(large);
    lru_add_drain();
    // Two references now: the tail entry takes the first, the head entry the last.
    folio_get(large);
    page* entries[] = {
        reinterpret_cast<page*>(reinterpret_cast<orvek::uintptr_t>(&a->pg) | 3),
        &large->pg + 1,
        &large->pg,
    };
    release_pages(entries, 1);
    release_pages(entries + 1, 1);
    EXPECT_EQ(folio_ref_count(large), 1);
    EXPECT_TRUE(folio_test_flag(large, PG_lru));
    release_pages(entries + 2, 1);
    expect_lengths_match_counters();
    drain_local_pages(nullptr);
    EXPECT_EQ(zone_page_state(&contig_page_data.zones[ZONE_NORMAL], NR_FREE_PAGES), free_before);
}

TEST_F(Lru, PutPagesListKeepsOnlyFoliosWithReferencesOffTheList)
{
    list_head pages;
    INIT_LIST_HEAD(&pages);
    folio* kept = new_folio();
    folio_get(kept);
    folio* gone = folio_alloc(GFP_KERNEL, 0);
    ASSERT_NE(gone, nullptr);
    // This is the same link the LRU lists use, so a folio may be put on such a list only while it
    // is on no LRU list; these two were never added.
    list_add_tail(&kept->pg.list, &pages);
    list_add_tail(&gone->pg.list, &pages);
    put_pages_list(&pages);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_EQ(folio_ref_count(kept), 1);
}

TEST_F(Lru, BatchReleaseDrainsOnceAndRemovingValuesKeepsOrder)
{
    folio_batch fb;
    folio_batch_init(&fb);
    folio* a = new_folio();
    folio* b = new_folio();
    folio_batch_add(&fb, a);
    // A tagged integer, not a pointer. It must be taken out before the release below, which
    // handles each entry as a folio.
    folio_batch_add(&fb, static_cast<folio*>(xa_mk_value(7)));
    EXPECT_EQ(folio_batch_add(&fb, b), PAGEVEC_SIZE - 3);
    folio_batch_remove_exceptionals(&fb);
    ASSERT_EQ(folio_batch_count(&fb), 2u);
    EXPECT_EQ(fb.folios[0], a);
    EXPECT_EQ(fb.folios[1], b);

    folio* c = new_folio();
    folio_add_lru(c);  // waits in the add batch
    // The release drops one reference per entry; these extra ones leave the test's own for
    // TearDown.
    folio_get(a);
    folio_get(b);
    folio_batch_release(&fb);
    EXPECT_EQ(folio_batch_count(&fb), 0u);
    EXPECT_TRUE(fb.percpu_pvec_drained);
    EXPECT_TRUE(folio_test_flag(c, PG_lru));
    EXPECT_EQ(folio_ref_count(a), 1);
    folio_batch_reinit(&fb);
    // Emptying the batch for reuse keeps the flag, so the next release need not drain again.
    EXPECT_TRUE(fb.percpu_pvec_drained);
}

TEST_F(Lru, CostsHalveOnceTheyExceedAQuarterOfTheEvictablePages)
{
    lruvec* lv = node_lruvec();
    lv->anon_cost = lv->file_cost = 0;
    unsigned long evictable = 0;
    for (int i = 0; i < LRU_UNEVICTABLE; ++i)
        evictable += unsigned(node_count(i));
    // Stay just under a quarter, then cross it.
    unsigned long quarter = evictable / 4;
    // Rotated pages cost one each, and the sum equals the quarter without exceeding it, so nothing
    // is halved.
    lru_note_cost(lv, true, 0, unsigned(quarter));
    EXPECT_EQ(lv->file_cost, quarter);
    // One I/O costs 32, which takes the sum to quarter + 32, over the limit, and both costs are
    // halved once. With 400 evictable pages, file goes from 100 to 50 and anon from 32 to 16.
    lru_note_cost(lv, false, 1, 0);
    EXPECT_EQ(lv->anon_cost, 32ul / 2);
    EXPECT_EQ(lv->file_cost, quarter / 2);
    lv->anon_cost = lv->file_cost = 0;
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
