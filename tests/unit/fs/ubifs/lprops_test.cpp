// LEB categories, heaps and statistics on a tree held in memory only (its
// branches lead nowhere, so every LEB starts empty): random property
// changes against a model of the categories with the checks after each
// step, full heaps and their victims, and the edges of the rules.
#include <array>
#include <map>
#include <random>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// A record with the LPT of `main` main LEBs in memory only.
struct mem_lpt {
    ubifs_info c{};
    debug_info dbg{};

    explicit mem_lpt(int main)
    {
        c.dbg = &dbg;
        c.leb_size = LEB;
        c.min_io_size = IO;
        c.fanout = 8;
        c.key_len = UBIFS_SK_LEN;
        ubifs_init_node_sizes(&c);
        ubifs_lprops_init_info(&c);
        c.lpt_first = 5;
        c.lpt_lebs = 2;
        c.lpt_last = 6;
        c.main_first = 20;
        c.main_lebs = main;
        c.leb_cnt = c.max_leb_cnt = c.main_first + main;
        c.lsave_cnt = 256;
        do_calc_lpt_geom(&c);
        for (auto& heap : c.lpt_heaps) {
            heap.arr = static_cast<ubifs_lprops**>(kcalloc(LPT_HEAP_SZ, sizeof(void*), GFP_KERNEL));
            heap.max_cnt = LPT_HEAP_SZ;
        }
        c.dirty_idx_heap.arr = static_cast<ubifs_lprops**>(kcalloc(LPT_HEAP_SZ, sizeof(void*), GFP_KERNEL));
        c.dirty_idx_heap.max_cnt = LPT_HEAP_SZ;
        c.ltab = static_cast<ubifs_lpt_lprops*>(vzalloc(sizeof(ubifs_lpt_lprops) * 2));
        // Every pnode in memory, every LEB empty.
        mutex_lock(&c.lp_mutex);
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++)
            EXPECT_FALSE(IS_ERR(ubifs_lpt_lookup(&c, lnum)));
        mutex_unlock(&c.lp_mutex);
        c.lst.empty_lebs = main;
        c.lst.total_free = (long long)main * LEB;
        c.lst.total_dark = (long long)main * mount_rec::dark_of(c, LEB);
    }
    ~mem_lpt() { ubifs_lpt_free(&c, 0); }
    ubifs_lprops* lp(int lnum)
    {
        mutex_lock(&c.lp_mutex);
        ubifs_lprops* p = ubifs_lpt_lookup(&c, lnum);
        mutex_unlock(&c.lp_mutex);
        return p;
    }
    int set(int lnum, int free, int dirty, int flags)
    {
        return ubifs_change_one_lp(&c, lnum, free, dirty, flags, ~flags & (LPROPS_TAKEN | LPROPS_INDEX), 0);
    }
};

// The category the rules call for.
int want_cat(const ubifs_info& c, int free, int dirty, int flags)
{
    if (flags & LPROPS_TAKEN)
        return LPROPS_CAT_NONE;
    if (free == c.leb_size)
        return LPROPS_CAT_EMPTY;
    if (free + dirty == c.leb_size)
        return (flags & LPROPS_INDEX) ? LPROPS_CAT_FRDI_IDX : LPROPS_CAT_FREEABLE;
    if (flags & LPROPS_INDEX)
        return free + dirty >= c.min_idx_node_sz ? LPROPS_CAT_DIRTY_IDX : LPROPS_CAT_NONE;
    if (dirty >= c.dead_wm && dirty > free)
        return LPROPS_CAT_DIRTY;
    return free > 0 ? LPROPS_CAT_FREE : LPROPS_CAT_NONE;
}

int heap_key(const ubifs_lprops* lp, int cat)
{
    return cat == LPROPS_CAT_FREE ? lp->free : cat == LPROPS_CAT_DIRTY_IDX ? lp->free + lp->dirty : lp->dirty;
}

struct model_leb {
    int free = LEB, dirty = 0, flags = 0;
};

// Heaps that have been full: LEBs left out then, or pushed out as victims,
// stay not categorized until something changes them.
using full_seen_t = std::array<bool, 3>;

void check_against(mem_lpt& t, const std::map<int, model_leb>& model, const full_seen_t& full_seen)
{
    ubifs_info& c = t.c;
    std::vector<ubifs_lprops> all;
    int freeable = 0;
    for (const auto& [lnum, mlp] : model) {
        ubifs_lprops* lp = t.lp(lnum);
        ASSERT_FALSE(IS_ERR(lp));
        ASSERT_EQ(lp->free, mlp.free) << lnum;
        ASSERT_EQ(lp->dirty, mlp.dirty) << lnum;
        ASSERT_EQ(lp->flags & ~LPROPS_CAT_BITS, mlp.flags) << lnum;
        int cat = lp->flags & LPROPS_CAT_BITS;
        int want = want_cat(c, mlp.free, mlp.dirty, mlp.flags);
        if (cat != want) {
            ASSERT_EQ(cat, LPROPS_CAT_NONE) << lnum;
            ASSERT_TRUE(want >= LPROPS_CAT_DIRTY && want <= LPROPS_CAT_FREE) << lnum << " " << want;
            ASSERT_TRUE(full_seen[size_t(want - 1)]) << lnum;
        }
        if (cat == LPROPS_CAT_FREEABLE)
            freeable += 1;
        all.push_back(*lp);
    }
    for (int cat = LPROPS_CAT_DIRTY; cat <= LPROPS_CAT_FREE; cat++) {
        const ubifs_lpt_heap& heap = c.lpt_heaps[cat - 1];
        for (int i = 0; i < heap.cnt; i++) {
            ASSERT_EQ(heap.arr[i]->hpos, i);
            ASSERT_EQ(heap.arr[i]->flags & LPROPS_CAT_BITS, cat);
            if (i) {
                ASSERT_GE(heap_key(heap.arr[(i - 1) / 2], cat), heap_key(heap.arr[i], cat)) << cat << " " << i;
            }
        }
    }
    EXPECT_EQ(c.freeable_cnt, freeable);
    EXPECT_EQ(c.in_a_category_cnt, c.main_lebs);
    ubifs_lp_stats want = mount_rec::stats_of(c, all);
    ubifs_lp_stats got{};
    ubifs_get_lp_stats(&c, &got);
    EXPECT_EQ(got.empty_lebs, want.empty_lebs);
    EXPECT_EQ(got.taken_empty_lebs, want.taken_empty_lebs);
    EXPECT_EQ(got.idx_lebs, want.idx_lebs);
    EXPECT_EQ(got.total_free, want.total_free);
    EXPECT_EQ(got.total_dirty, want.total_dirty);
    EXPECT_EQ(got.total_used, want.total_used);
    EXPECT_EQ(got.total_dead, want.total_dead);
    EXPECT_EQ(got.total_dark, want.total_dark);
}

TEST(UbifsLprops, RandomChangesAgainstAModelOfTheCategories)
{
    for (int main : {37, 1200}) {
        SCOPED_TRACE(main);
        mem_lpt t(main);
        ubifs_info& c = t.c;
        c.dbg->chk_gen = 1;
        c.dbg->chk_lprops = 1;
        std::map<int, model_leb> model;
        full_seen_t full_seen{};
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++)
            model[lnum] = {};
        std::mt19937 rng(unsigned(main) * 7919u);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        libtest::log_capture log;
        const int steps = main > 100 ? 8000 : 1500;
        for (int step = 0; step < steps; step++) {
            // Most changes go to a few hundred LEBs so that heaps fill up.
            int lnum = c.main_first + pick(0, main - 1);
            model_leb n = model[lnum];
            int kind = pick(0, 9);
            int flags = n.flags;
            if (kind == 0) {
                n.free = LEB;
                n.dirty = 0;
                flags &= ~LPROPS_INDEX;
            } else if (kind == 1) {
                n.free = IO * pick(0, LEB / IO - 1);
                n.dirty = LEB - n.free;
            } else if (kind <= 6) {
                n.free = IO * pick(0, LEB / IO - 1);
                n.dirty = 8 * pick(0, (LEB - n.free) / 8);
                if (n.free + n.dirty == LEB && pick(0, 1))
                    n.dirty -= 8;
            } else if (kind == 7) {
                flags ^= LPROPS_TAKEN;
            } else if (kind == 8) {
                flags ^= LPROPS_INDEX;
            } else {
                n.dirty = LPROPS_NC;
            }
            if (n.free == LEB)
                flags &= ~LPROPS_INDEX;
            int dirty = n.dirty;
            if (dirty == LPROPS_NC)
                n.dirty = model[lnum].dirty;
            n.flags = flags;
            if (n.free == LEB && n.dirty) {
                n.dirty = 0;
                dirty = 0;
            }
            ASSERT_EQ(t.set(lnum, n.free, dirty, flags), 0) << step;
            model[lnum] = n;
            // The LEB just changed is in its category unless that heap is
            // full right now.
            int want = want_cat(c, n.free, n.dirty, n.flags);
            int cat = t.lp(lnum)->flags & LPROPS_CAT_BITS;
            if (cat != want) {
                ASSERT_EQ(cat, LPROPS_CAT_NONE) << step;
                ASSERT_EQ(c.lpt_heaps[want - 1].cnt, LPT_HEAP_SZ) << step;
            }
            for (size_t h = 0; h < 3; h++)
                full_seen[h] = full_seen[h] || c.lpt_heaps[h].cnt == LPT_HEAP_SZ;
            ASSERT_EQ(dbg_check_cats(&c), 0) << step << log.text();
            if (step % 50 == 0 || step == steps - 1) {
                check_against(t, model, full_seen);
                if (::testing::Test::HasFatalFailure())
                    return;
                mutex_lock(&c.lp_mutex);
                ASSERT_EQ(dbg_check_lpt_nodes(&c, lpt_cnode(c.lpt_root), 0, 0), 0) << log.text();
                mutex_unlock(&c.lp_mutex);
            }
        }
        EXPECT_EQ(log.text().find("failed cat"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
        if (main > 100) {
            // The big run filled heaps: some LEBs had to stay out.
            EXPECT_TRUE(full_seen[LPROPS_CAT_FREE - 1]);
        }
    }
}

TEST(UbifsLprops, FullHeapTakesOnlyWhatBeatsItsVictim)
{
    mem_lpt t(300);
    ubifs_info& c = t.c;
    c.dbg->chk_gen = 1;
    for (int i = 0; i < LPT_HEAP_SZ; i++)
        ASSERT_EQ(t.set(c.main_first + i, 0, 8192 + 8 * i, 0), 0);
    ubifs_lpt_heap& heap = c.lpt_heaps[LPROPS_CAT_DIRTY - 1];
    ASSERT_EQ(heap.cnt, LPT_HEAP_SZ);
    EXPECT_EQ(heap.arr[0]->lnum, c.main_first + LPT_HEAP_SZ - 1);
    auto victim_of = [&](ubifs_lprops* lp) {
        int cpos = int((reinterpret_cast<size_t>(lp) >> 4) & 127) + 127;
        return heap.arr[cpos];
    };

    // Dirtier than its victim: takes the victim's place, the victim is not
    // categorized any more.
    int winner = c.main_first + 270;
    ubifs_lprops* v = victim_of(t.lp(winner));
    int vl = v->lnum, vdirty = v->dirty;
    ASSERT_EQ(t.set(winner, 0, vdirty + 8, 0), 0);
    EXPECT_EQ(t.lp(winner)->flags, LPROPS_CAT_DIRTY);
    EXPECT_EQ(t.lp(vl)->flags, LPROPS_CAT_NONE);
    EXPECT_EQ(heap.cnt, LPT_HEAP_SZ);

    // Less dirty than its victim: stays out.
    int loser = c.main_first + 271;
    v = victim_of(t.lp(loser));
    ASSERT_GT(v->dirty, 8192);
    ASSERT_EQ(t.set(loser, 0, 8192 - 8, 0), 0);
    EXPECT_EQ(t.lp(loser)->flags, LPROPS_CAT_NONE);
    bool on_uncat = false;
    ubifs_lprops* it;
    list_for_each_entry(it, &c.uncat_list, list) on_uncat |= it->lnum == loser;
    EXPECT_TRUE(on_uncat);
    EXPECT_EQ(dbg_check_cats(&c), 0);
    EXPECT_EQ(c.in_a_category_cnt, 300);

    // Leaving the heap lets the top fall to the next dirtiest.
    int top = heap.arr[0]->lnum;
    ASSERT_EQ(t.set(top, LEB, 0, 0), 0);
    EXPECT_EQ(heap.cnt, LPT_HEAP_SZ - 1);
    EXPECT_EQ(heap.arr[0]->dirty, std::max(8192 + 8 * (LPT_HEAP_SZ - 2), vdirty + 8));
    mutex_lock(&c.lp_mutex);
    EXPECT_EQ(ubifs_fast_find_empty(&c)->lnum, top);
    mutex_unlock(&c.lp_mutex);
}

TEST(UbifsLprops, RuleEdges)
{
    mem_lpt t(40);
    ubifs_info& c = t.c;
    int l = c.main_first;

    // Dirty equal to free, at least the dead watermark: the free heap.
    ASSERT_EQ(t.set(l, 4096, 4096, 0), 0);
    EXPECT_EQ(t.lp(l)->flags, LPROPS_CAT_FREE);
    ASSERT_EQ(t.set(l, 4096, 4104, 0), 0);
    EXPECT_EQ(t.lp(l)->flags, LPROPS_CAT_DIRTY);

    // An index LEB with only free and dirty space is freeable index; it
    // becomes empty only by dropping the index flag.
    ASSERT_EQ(t.set(l + 1, 2048, LEB - 2048, LPROPS_INDEX), 0);
    EXPECT_EQ(t.lp(l + 1)->flags, LPROPS_INDEX | LPROPS_CAT_FRDI_IDX);
    ASSERT_EQ(t.set(l + 1, 2048, 40, LPROPS_INDEX), 0);
    EXPECT_EQ(t.lp(l + 1)->flags, LPROPS_INDEX | LPROPS_CAT_DIRTY_IDX);
    ASSERT_EQ(t.set(l + 1, LEB, 0, 0), 0);
    EXPECT_EQ(t.lp(l + 1)->flags, LPROPS_CAT_EMPTY);
    EXPECT_EQ(c.lst.idx_lebs, 0);

    // A taken LEB is in no category whatever its space; an entirely free
    // one counts as taken empty until released.
    ASSERT_EQ(t.set(l + 2, LEB, 0, LPROPS_TAKEN), 0);
    EXPECT_EQ(t.lp(l + 2)->flags, LPROPS_TAKEN | LPROPS_CAT_NONE);
    EXPECT_EQ(c.lst.taken_empty_lebs, 1);
    ASSERT_EQ(t.set(l + 2, LEB, 0, 0), 0);
    EXPECT_EQ(t.lp(l + 2)->flags, LPROPS_CAT_EMPTY);
    EXPECT_EQ(c.lst.taken_empty_lebs, 0);

    // Sizes are rounded up to 8.
    ASSERT_EQ(t.set(l + 3, 4093, 13, 0), 0);
    EXPECT_EQ(t.lp(l + 3)->free, 4096);
    EXPECT_EQ(t.lp(l + 3)->dirty, 16);

    // Updating adds to the dirty space; LPROPS_NC leaves a value.
    ASSERT_EQ(ubifs_update_one_lp(&c, l + 3, LPROPS_NC, 64, 0, 0), 0);
    EXPECT_EQ(t.lp(l + 3)->free, 4096);
    EXPECT_EQ(t.lp(l + 3)->dirty, 80);

    c.dbg->chk_gen = 1;
    EXPECT_EQ(dbg_check_cats(&c), 0);

    // Dark space with a watermark of 1024.
    ubifs_info d{};
    d.dark_wm = 1024;
    EXPECT_EQ(ubifs_calc_dark(&d, 512), 512);
    EXPECT_EQ(ubifs_calc_dark(&d, 1064), 1008);
    EXPECT_EQ(ubifs_calc_dark(&d, 2048), 1024);
    EXPECT_EQ(ubifs_calc_dark(&d, 1080), 1024);
}

TEST(UbifsLprops, ChecksCatchBrokenCategories)
{
    mem_lpt t(40);
    ubifs_info& c = t.c;
    ASSERT_EQ(t.set(c.main_first + 1, 0, LEB, 0), 0);
    ASSERT_EQ(c.freeable_cnt, 1);
    // Disabled checks pass without looking.
    c.freeable_cnt = 2;
    EXPECT_EQ(dbg_check_cats(&c), 0);
    c.dbg->chk_gen = 1;
    libtest::log_capture log;
    EXPECT_EQ(dbg_check_cats(&c), -EINVAL);
    EXPECT_NE(log.text().find("freeable list count 1 expected 2"), std::string::npos);
    c.freeable_cnt = 1;
    // A taken LEB left on the empty list.
    ubifs_lprops* lp = t.lp(c.main_first + 2);
    lp->flags |= LPROPS_TAKEN;
    log.clear();
    EXPECT_EQ(dbg_check_cats(&c), -EINVAL);
    EXPECT_NE(log.text().find("taken LEB " + std::to_string(c.main_first + 2) + " on empty list"), std::string::npos);
    lp->flags &= ~LPROPS_TAKEN;
    // A wrong LEB number in a pnode.
    c.dbg->chk_lprops = 1;
    lp->lnum += 1;
    log.clear();
    mutex_lock(&c.lp_mutex);
    EXPECT_EQ(dbg_check_lpt_nodes(&c, lpt_cnode(c.lpt_root), 0, 0), -EINVAL);
    mutex_unlock(&c.lp_mutex);
    EXPECT_NE(log.text().find("bad LEB number"), std::string::npos);
    lp->lnum -= 1;
    EXPECT_EQ(dbg_check_cats(&c), 0);
}

}  // namespace
