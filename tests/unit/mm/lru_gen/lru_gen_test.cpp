// The generations: where an added folio lands, the access ladder and its
// tiers, aging with full generations, eviction needing three generations,
// tier protection, switching the layer with every folio moved and the
// counters following, and the controls: "enabled", "min_ttl_ms", the
// "lru_gen" listing and its command table.
#include <cstring>
#include <string>

#include <orvek/errno.h>
#include <orvek/seq_file.h>
#include <orvek/shrinker.h>

#include "lib/test_support.h"

#include "support.h"

namespace {

using namespace orvek;
using namespace lrugen_test;

class Generations : public CacheFile {};

// Pages on a classic list, counted by walking it.
long list_length(int lru)
{
    long n = 0;
    list_head* head = &node_lruvec()->lists[lru];
    for (list_head* p = head->next; p != head; p = p->next)
        ++n;
    return n;
}

long gen_list_length(int gen, int type)
{
    long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; ++z) {
        list_head* head = &lrugen()->folios[gen][type][z];
        for (list_head* p = head->next; p != head; p = p->next)
            ++n;
    }
    return n;
}

TEST_F(Generations, FreshNodeHasGenerationsZeroToThree)
{
    start(true);
    EXPECT_EQ(lrugen()->max_seq, 3u);
    EXPECT_EQ(lrugen()->min_seq[LRU_GEN_ANON], 0u);
    EXPECT_EQ(lrugen()->min_seq[LRU_GEN_FILE], 0u);
    EXPECT_EQ(get_nr_gens(node_lruvec(), LRU_GEN_FILE), 4);
}

TEST_F(Generations, AddedFolioLandsByItsState)
{
    start(true);
    struct {
        const char* what;
        int expect_gen;
        bool active_counter;
    } rows[] = {
        {"read outside a fault", 1, false},
        {"faulted in", 3, true},
        {"anonymous", 2, true},
        {"dirty, to be reclaimed", 2, true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        long active0 = node_count(NR_ACTIVE_FILE) + node_count(NR_ACTIVE_ANON);
        folio* f;
        std::string w = r.what;
        if (w == "faulted in")
            f = add(true);
        else if (w == "anonymous")
            f = add_anon();
        else if (w == "dirty, to be reclaimed") {
            f = add();
            ASSERT_TRUE(folio_isolate_lru(f));
            folio_set_flag(f, PG_dirty);
            folio_set_flag(f, PG_reclaim);
            folio_clear_flag(f, PG_active);
            folio_putback_lru(f);
            lru_add_drain();
        } else
            f = add();
        EXPECT_EQ(folio_lru_gen(f), r.expect_gen);
        EXPECT_FALSE(folio_test_active(f));
        long active1 = node_count(NR_ACTIVE_FILE) + node_count(NR_ACTIVE_ANON);
        EXPECT_EQ(active1 - active0, r.active_counter ? 1 : 0);
        if (w == "dirty, to be reclaimed") {
            folio_clear_flag(f, PG_dirty);
            folio_clear_flag(f, PG_reclaim);
        }
    }
    // Too few generations to tell old from new: the oldest.
    truncate_inode_pages(mapping, 0);
    lru_add_drain();
    lrugen()->min_seq[LRU_GEN_FILE] = 1;
    folio* f = add();
    EXPECT_EQ(folio_lru_gen(f), 1);
}

// An insertion the list's check rejects is reported and skipped; the folio's
// generation and the sizes move as for any other insertion.
TEST_F(Generations, RejectedInsertionIsReportedAndStillCounted)
{
    start(true);
    for (bool reclaiming : {false, true}) {
        SCOPED_TRACE(reclaiming ? "at the tail" : "at the head");
        folio* f = folio_alloc(GFP_KERNEL, 0);
        ASSERT_NE(f, nullptr);
        folio_set_flag(f, PG_swapbacked);
        list_head* head = &lrugen()->folios[2][LRU_GEN_ANON][page_zonenum(&f->pg)];
        ASSERT_TRUE(list_empty(head));
        list_head stray = {nullptr, nullptr};
        head->prev = &stray;
        long size0 = gen_size(2, LRU_GEN_ANON);
        long active0 = node_count(NR_ACTIVE_ANON);
        std::string text;
        {
            libtest::log_capture log;
            EXPECT_TRUE(lru_gen_add_folio(node_lruvec(), f, reclaiming));
            text = log.text();
        }
        EXPECT_NE(text.find(reclaiming ? "prev->next should be next" : "next->prev should be prev"),
                  std::string::npos)
            << text;
        EXPECT_EQ(folio_lru_gen(f), 2);
        EXPECT_EQ(gen_size(2, LRU_GEN_ANON), size0 + 1);
        EXPECT_EQ(node_count(NR_ACTIVE_ANON), active0 + 1);
        EXPECT_EQ(head->next, head);
        // Mend the head, link the folio and take it off again.
        head->prev = head;
        list_add(&f->pg.list, head);
        EXPECT_TRUE(lru_gen_del_folio(node_lruvec(), f, true));
        EXPECT_EQ(gen_size(2, LRU_GEN_ANON), size0);
        EXPECT_EQ(node_count(NR_ACTIVE_ANON), active0);
        folio_clear_flag(f, PG_swapbacked);
        folio_clear_flag(f, PG_active);
        folio_put(f);
    }
}

TEST_F(Generations, ThreeReadsReachTierTwo)
{
    start(true);
    folio* f = add();
    struct {
        bool referenced, workingset;
        int refs, tier;
    } steps[] = {{true, false, 0, 0}, {true, true, 1, 1}, {true, true, 2, 2}, {true, true, 3, 2},
                 {true, true, 4, 3}, {true, true, 4, 3}};
    for (auto& s : steps) {
        folio_mark_accessed(f);
        EXPECT_EQ(folio_test_referenced(f), s.referenced);
        EXPECT_EQ(folio_test_flag(f, PG_workingset), s.workingset);
        EXPECT_EQ(folio_lru_refs(f), s.refs);
        EXPECT_EQ(lru_tier_from_refs(folio_lru_refs(f)), s.tier);
    }
}

// Every state of the flags an access looks at, against the rule written
// out: an unevictable folio is left alone, otherwise the first missing step
// of referenced, workingset, then the reference field up to 3 is taken.
TEST_F(Generations, AnAccessTakesTheOneNextStepFromEveryFlagState)
{
    start(true);
    folio* f = add();
    const unsigned long saved = f->pg.flags;
    const unsigned long looked_at = (1ul << PG_unevictable) | (1ul << PG_referenced) | (1ul << PG_workingset) |
                                    LRU_REFS_MASK;
    for (unsigned state = 0; state < 32; ++state) {
        bool unevictable = state & 1, referenced = state & 2, workingset = state & 4;
        unsigned long refs = state >> 3;
        unsigned long before = (saved & ~looked_at) | (unevictable ? 1ul << PG_unevictable : 0) |
                               (referenced ? 1ul << PG_referenced : 0) | (workingset ? 1ul << PG_workingset : 0) |
                               (refs << LRU_REFS_PGOFF);
        unsigned long want = before;
        if (unevictable)
            ;
        else if (!referenced)
            want |= 1ul << PG_referenced;
        else if (!workingset)
            want |= 1ul << PG_workingset;
        else if (refs < 3)
            want += 1ul << LRU_REFS_PGOFF;
        f->pg.flags = before;
        folio_mark_accessed(f);
        EXPECT_EQ(f->pg.flags, want) << "state " << state;
    }
    f->pg.flags = saved;
}

TEST_F(Generations, AgingAFullNodeRetiresTheOldestAndMovesTheCounters)
{
    start(true);
    // Fresh: four generations, folios read in land in generation 1.
    std::vector<folio*> v = add_n(5);
    folio* young = add(true);
    ASSERT_EQ(node_count(NR_INACTIVE_FILE), 5);
    ASSERT_EQ(node_count(NR_ACTIVE_FILE), 1);
    inc_max_seq(node_lruvec(), false);
    EXPECT_EQ(lrugen()->max_seq, 4u);
    EXPECT_EQ(lrugen()->min_seq[LRU_GEN_FILE], 1u);
    EXPECT_EQ(lrugen()->min_seq[LRU_GEN_ANON], 1u);
    // Generation 3 is still active, generation 1 still inactive.
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 5);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), 1);
    inc_max_seq(node_lruvec(), false);
    inc_max_seq(node_lruvec(), false);
    // max 6: generation 3 is now inactive, and generation 1 was the oldest
    // of a full node, so its folios moved up to generation 2.
    EXPECT_EQ(lrugen()->min_seq[LRU_GEN_FILE], 3u);
    for (folio* f : v)
        EXPECT_EQ(folio_lru_gen(f), 3);
    EXPECT_EQ(folio_lru_gen(young), 3);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 6);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), 0);
    EXPECT_EQ(gen_size(3, LRU_GEN_FILE), 6);
}

TEST_F(Generations, EvictionNeedsThreeGenerations)
{
    start(true);
    std::vector<folio*> v = add_n(40);
    // Only two file generations: nothing is scanned.
    lrugen()->min_seq[LRU_GEN_FILE] = 2;
    for (folio* f : v) {
        ASSERT_TRUE(folio_isolate_lru(f));
        folio_clear_flag(f, PG_active);
        folio_putback_lru(f);
    }
    lru_add_drain();
    scan_control sc = request(DEF_PRIORITY);
    unsigned long scan0 = events(PGSCAN_DIRECT);
    EXPECT_EQ(evict_folios(node_lruvec(), &sc, 0), 0u);
    EXPECT_EQ(events(PGSCAN_DIRECT), scan0);
    EXPECT_EQ(sc.nr_reclaimed, 0u);
    EXPECT_EQ(sc.nr_scanned, 0u);
    // Aged, the old generation can go. Each page is counted as scanned
    // once, when the reclaim pass looks at it.
    ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    EXPECT_GT(evict_folios(node_lruvec(), &sc, 0), 0u);
    EXPECT_EQ(sc.nr_reclaimed, 32u);
    EXPECT_EQ(sc.nr_scanned, 32u);
    EXPECT_EQ(events(PGSCAN_DIRECT), scan0 + 32);
}

TEST_F(Generations, TierThatRefaultsMoreThanTwiceTierZeroIsProtected)
{
    struct {
        bool tier2_refaults;
        bool protected_;
    } rows[] = {{false, false}, {true, true}};
    start(true);
    for (auto& r : rows) {
        SCOPED_TRACE(r.tier2_refaults ? "tier 2 refaults" : "no refaults");
        truncate_inode_pages(mapping, 0);
        lru_add_drain();
        lru_gen_init_lruvec(node_lruvec());
        if (r.tier2_refaults) {
            atomic_set(&lrugen()->refaulted[0][LRU_GEN_FILE][2], 64);
            atomic_set(&lrugen()->evicted[0][LRU_GEN_FILE][2], 65);
            atomic_set(&lrugen()->evicted[0][LRU_GEN_FILE][0], 1000);
        }
        // Generation 1 becomes the oldest.
        lrugen()->min_seq[LRU_GEN_FILE] = 1;
        folio* cold = add();
        folio* hot = add();
        for (int i = 0; i < 3; ++i)
            folio_mark_accessed(hot);
        ASSERT_EQ(folio_lru_gen(cold), 1);
        ASSERT_EQ(folio_lru_gen(hot), 1);
        unsigned long hot_index = hot->pg.index, cold_index = cold->pg.index;
        scan_control sc = request(DEF_PRIORITY);
        evict_folios(node_lruvec(), &sc, 0);
        EXPECT_EQ(lookup(cold_index), nullptr);
        EXPECT_EQ(lookup(hot_index) != nullptr, r.protected_);
        if (r.protected_) {
            EXPECT_EQ(folio_lru_gen(hot), 2);
            // Retiring the emptied generation folded the protected page
            // into tier 2's average: (65 evicted + 1 protected) / 2.
            EXPECT_EQ(lrugen()->avg_total[LRU_GEN_FILE][2], 33u);
        }
    }
}

TEST_F(Generations, NodeReclaimWithoutWritingStillEvictsCleanFolios)
{
    start(true);
    add_n(200);
    ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    struct {
        bool may_writepage, may_unmap;
    } rows[] = {{false, true}, {true, false}, {false, false}};
    for (auto& r : rows) {
        scan_control sc = request(4);
        sc.nr_to_reclaim = 16;
        sc.may_writepage = r.may_writepage;
        sc.may_unmap = r.may_unmap;
        reclaim_state rs{};
        set_task_reclaim_state(current, &rs);
        shrink_node(node(), &sc);
        set_task_reclaim_state(current, nullptr);
        EXPECT_GE(sc.nr_reclaimed, 16u) << r.may_writepage << r.may_unmap;
    }
}

TEST_F(Generations, NodeReclaimRunsUnderOneBlockPlug)
{
    start(true);
    add_n(40);
    ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    // The slab caches are shrunk inside the pass, so a shrinker sees what
    // a page-out would.
    static bool plugged;
    plugged = false;
    shrinker probe{};
    probe.count_objects = [](shrinker*, shrink_control*) -> unsigned long {
        plugged = current->plug != nullptr;
        return 0;
    };
    probe.scan_objects = [](shrinker*, shrink_control*) -> unsigned long { return 0; };
    probe.seeks = DEFAULT_SEEKS;
    ASSERT_EQ(register_shrinker(&probe, "plug-probe"), 0);
    scan_control sc = request(4);
    sc.nr_to_reclaim = 16;
    reclaim_state rs{};
    set_task_reclaim_state(current, &rs);
    shrink_node(node(), &sc);
    set_task_reclaim_state(current, nullptr);
    unregister_shrinker(&probe);
    EXPECT_TRUE(plugged);
    EXPECT_EQ(current->plug, nullptr);
}

TEST_F(Generations, SwitchingMovesEveryFolioAndTheCountersFollow)
{
    start(true);
    add_n(30);
    for (int i = 0; i < 5; ++i)
        add(true);
    add_anon();
    add_anon();
    ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    for (int i = 0; i < 4; ++i)
        add(true);
    long young_file = gen_size(lru_gen_from_seq(lrugen()->max_seq), LRU_GEN_FILE) +
                      gen_size(lru_gen_from_seq(lrugen()->max_seq - 1), LRU_GEN_FILE);
    long all_file = node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE);
    ASSERT_EQ(all_file, 39);
    ASSERT_EQ(node_count(NR_ACTIVE_FILE), young_file);

    EXPECT_EQ(enabled_store(nullptr, nullptr, "n\n", 2), 2);
    EXPECT_FALSE(lru_gen_enabled());
    for (int g = 0; g < int(MAX_NR_GENS); ++g)
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(gen_list_length(g, t), 0);
            EXPECT_EQ(gen_size(g, t), 0);
        }
    EXPECT_EQ(list_length(LRU_ACTIVE_FILE), young_file);
    EXPECT_EQ(list_length(LRU_INACTIVE_FILE), all_file - young_file);
    for (int lru = 0; lru < LRU_UNEVICTABLE; ++lru)
        EXPECT_EQ(list_length(lru), node_count(node_stat_item(NR_INACTIVE_ANON + lru))) << "list " << lru;

    EXPECT_EQ(enabled_store(nullptr, nullptr, "y", 1), 1);
    EXPECT_TRUE(lru_gen_enabled());
    long on_gens = 0;
    for (int g = 0; g < int(MAX_NR_GENS); ++g)
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(gen_list_length(g, t), gen_size(g, t));
            on_gens += gen_size(g, t);
        }
    EXPECT_EQ(on_gens, all_file + 2);
    for (int lru = 0; lru < LRU_UNEVICTABLE; ++lru)
        EXPECT_EQ(list_length(lru), 0) << "list " << lru;
    EXPECT_EQ(node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE), all_file);
    // What was active comes back to the youngest generation.
    EXPECT_EQ(gen_size(lru_gen_from_seq(lrugen()->max_seq), LRU_GEN_FILE), young_file);
}

TEST_F(Generations, EnabledFileShowsAndSetsTheSwitches)
{
    start(true);
    alignas(4096) static char buf[4096];  // a show routine fills a page
    struct {
        const char* text;
        ssize_t ret;
        bool on;
        unsigned long caps;
        const char* shown;
    } rows[] = {
        {"y", 1, true, 7, "0x0001\n"},      {"n\n", 2, false, 0, "0x0000\n"},
        {"0x6", 3, false, 6, "0x0000\n"},   {"1", 1, true, 1, "0x0001\n"},
        {"Y", 1, true, 7, "0x0001\n"},      {"bogus", -EINVAL, true, 7, "0x0001\n"},
        {"N", 1, false, 0, "0x0000\n"},     {"7\n", 2, true, 7, "0x0001\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(enabled_store(nullptr, nullptr, r.text, strlen(r.text)), r.ret);
        EXPECT_EQ(lru_gen_enabled(), r.on);
        EXPECT_EQ(lru_gen_caps, r.caps);
        EXPECT_EQ(lru_gen_caps & 1, node_lruvec()->lrugen.enabled ? 1u : 0u);
        ssize_t n = enabled_show(nullptr, nullptr, buf);
        EXPECT_EQ(std::string(buf, size_t(n)), r.shown);
    }
}

TEST_F(Generations, MinTtlIsShownInMillisecondsAndKeptInTicks)
{
    start(true);
    alignas(4096) static char buf[4096];  // a show routine fills a page
    struct {
        const char* text;
        ssize_t ret;
        const char* shown;
    } rows[] = {{"1000", 4, "1000\n"}, {"15\n", 3, "20\n"}, {"0x10", 4, "20\n"}, {"x", -EINVAL, "20\n"},
                {"0", 1, "0\n"}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(min_ttl_ms_store(nullptr, nullptr, r.text, strlen(r.text)), r.ret);
        ssize_t n = min_ttl_ms_show(nullptr, nullptr, buf);
        EXPECT_EQ(std::string(buf, size_t(n)), r.shown);
    }
}

std::string read_listing(const seq_operations* ops)
{
    seq_file m{};
    static char buf[8192];
    m.buf = buf;
    m.size = sizeof buf;
    m.op = ops;
    loff_t pos = 0;
    void* v = ops->start(&m, &pos);
    EXPECT_FALSE(IS_ERR(v));
    while (v) {
        ops->show(&m, v);
        v = ops->next(&m, v, &pos);
    }
    ops->stop(&m, v);
    return std::string(buf, m.count);
}

TEST_F(Generations, ListingOfAFreshNodeShowsGenerationsZeroToThree)
{
    start(true);
    add_n(3);
    std::string text = read_listing(&lru_gen_seq_ops);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "memcg     0 ");
    EXPECT_EQ(lines[1], " node     0");
    for (unsigned seq = 0; seq < 4; ++seq) {
        unsigned long s, anon, file;
        unsigned age;
        char tail[8] = {};
        ASSERT_EQ(sscanf(lines[2 + seq].c_str(), " %lu %u %lu %lu%7c", &s, &age, &anon, &file, tail), 5)
            << lines[2 + seq];
        EXPECT_EQ(s, seq);
        EXPECT_EQ(anon, 0u);
        EXPECT_EQ(file, seq == 1 ? 3u : 0u);
        // Each size is followed by a blank mark.
        EXPECT_EQ(lines[2 + seq].size(), 1 + 10 + 1 + 10 + 2 * 12u);
        EXPECT_EQ(lines[2 + seq].back(), ' ');
    }
    std::string full = read_listing(&lru_gen_full_seq_ops);
    // The full listing: for the youngest generation the averages marked
    // "R" and "T" and the walk statistics marked "LOYNFA", one mark after
    // each number; the oldest file generation's window marked "rep".
    for (const char* mark : {"0R", "0T", "0L", "0O", "0Y", "0N", "0F", "0A\n", "0r", "0e", "0p"})
        EXPECT_NE(full.find(mark), std::string::npos) << mark;
    EXPECT_EQ(full.find('x'), std::string::npos);
    EXPECT_EQ(full.rfind("memcg     0 \n node     0\n", 0), 0u);
}

TEST_F(Generations, CommandTable)
{
    start(true);
    add_n(100);
    struct {
        const char* text;
        int ret;
        unsigned long max_seq_after;
    } rows[] = {
        {"- 0 0 2", -EINVAL, 3},          // the two youngest are never evicted
        {"+ 0 0 3 0 0", -ERANGE, 3},      // four file generations, no force
        {"+ 0 0 2", 0, 3},                // already aged past
        {"+ 0 0 9", -EINVAL, 3},          // beyond max_seq
        {"+ 1 0 3", -EINVAL, 3},          // no such memory group
        {"+ 0 1 3", -EINVAL, 3},          // no such node
        {"+ 0 0 3 201", -EINVAL, 3},      // swappiness out of range
        {"* 0 0 3", -EINVAL, 3},          // no such command
        {"+ 0 0", -EINVAL, 3},            // too few fields
        {"+ 0 0 3 0 1 x", -EINVAL, 3},    // trailing text
        {" \n,;", 0, 3},                  // only empty pieces
        {"+ 0 0 3", 0, 4},                // forced aging
        {"+ 0 0 4 0 1; + 0 0 5", 0, 6},   // two commands
        {"+ 0 0 6\n* 0 0 7", -EINVAL, 7}, // the first takes effect
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string copy = r.text;
        EXPECT_EQ(lru_gen_run_text(copy.data()), r.ret);
        EXPECT_EQ(lrugen()->max_seq, r.max_seq_after);
    }
    // Evicting up to a sequence stops once it is no longer the oldest, or
    // at the number of pages asked for.
    std::string evict_some = "- 0 0 5 0 10";
    unsigned long steal0 = events(PGSTEAL_DIRECT);
    EXPECT_EQ(lru_gen_run_text(evict_some.data()), 0);
    EXPECT_GE(events(PGSTEAL_DIRECT) - steal0, 10u);
    EXPECT_LT(events(PGSTEAL_DIRECT) - steal0, 100u);
    // The commands run under one block plug: the folios they free leave
    // with it in place.
    static int freed, freed_unplugged;
    freed = freed_unplugged = 0;
    static const address_space_operations probe_aops = {.free_folio = [](folio*) {
        ++freed;
        if (!current->plug)
            ++freed_unplugged;
    }};
    const address_space_operations* saved_aops = mapping->ops;
    mapping->ops = &probe_aops;
    std::string evict_all = "- 0 0 5";
    EXPECT_EQ(lru_gen_run_text(evict_all.data()), 0);
    mapping->ops = saved_aops;
    EXPECT_GT(freed, 0);
    EXPECT_EQ(freed_unplugged, 0);
    EXPECT_EQ(current->plug, nullptr);
    EXPECT_GT(lrugen()->min_seq[LRU_GEN_FILE], 5u);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE) + node_count(NR_ACTIVE_FILE), 0);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
