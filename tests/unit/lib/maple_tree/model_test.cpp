// Long seeded random sequences against an interval-map reference, with the
// tree's structure validated after every operation.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <random>

#include "mt_check.h"

namespace {

using namespace mt_test;
using orvek::maple_tree;

// Counts hook calls during one store; op_prealloc_store zeroes it first and reads it afterwards.
int prealloc_allocs;
// Returns false on every call, so it only counts and never asks for a failure.
bool count_prealloc_allocs(size_t)
{
    prealloc_allocs++;
    return false;
}

// Applies each random operation to the tree and to the model, then compares the two. Every choice
// is drawn from the one generator, so a seed replays a run; adding, removing or reordering a
// single rnd call changes all later steps.
struct driver {
    maple_tree mt;
    model ref;
    std::mt19937 rng;
    unsigned long space;
    bool dense;
    // Must not exceed space, or the quotient is 0 and rnd(0) spans every unsigned long.
    unsigned long wide_div = 1;  // the widest random store, as a fraction of the space
    unsigned long serial = 0;

    driver(unsigned seed, unsigned flags, unsigned long space_, bool dense_)
        : rng(seed), space(space_), dense(dense_)
    {
        ensure_init();
        orvek::mt_init_flags(&mt, flags);
    }
    ~driver()
    {
        // The barrier comes after the destroy, so callbacks still pending from it run before the
        // members go away.
        orvek::mtree_destroy(&mt);
        orvek::rcu_barrier();
    }

    // Uniform over 0 to n - 1. With n = 0 the bound wraps and any unsigned long can come back;
    // op_erase relies on that for a range covering the whole index space.
    unsigned long rnd(unsigned long n) { return std::uniform_int_distribution<unsigned long>(0, n - 1)(rng); }

    // Mostly small indices, sometimes near the top of the index space.
    unsigned long index()
    {
        // Four draws in a hundred land in the top 64 indices, where sums overflow, and two in the
        // lowest 64. The rest spread over the space.
        unsigned r = (unsigned)rnd(100);
        if (r < 4)
            return MAX - rnd(64);
        if (r < 6)
            return rnd(64);
        return rnd(space);
    }

    // Never returns 0, because pick_range subtracts 1 from the result. Dense runs draw 1 to 3 in
    // 97 of 100 cases, so many small ranges build up. The last three draws give the wide stores in
    // both modes.
    unsigned long length()
    {
        unsigned r = (unsigned)rnd(100);
        if (dense && r < 97)
            return 1 + rnd(3);
        if (r < 50)
            return 1;
        if (r < 85)
            return 1 + rnd(8);
        if (r < 97)
            return 1 + rnd(200);
        return 1 + rnd(space / wide_div);
    }

    void pick_range(unsigned long* lo, unsigned long* hi)
    {
        *lo = index();
        // Both ends are inclusive. The room above lo is compared with len - 1 rather than adding
        // first, so the sum can't wrap: lo = MAX - 2 with len = 8 has room 2 < 7 and is cut to
        // MAX, while lo = 10 with len = 3 gives 10-12.
        unsigned long len = length();
        *hi = MAX - *lo < len - 1 ? MAX : *lo + len - 1;
    }

    void* new_entry() { return val(++serial); }

    unsigned max_height = 0, max_nodes = 0;
    // The checker of every step, kept so that its list of ranges keeps its
    // capacity from step to step.
    tree_check checker{&mt};
    // A failed ASSERT returns from this method only, so callers have to test HasFatalFailure
    // themselves before they go on.
    void check(const char* op)
    {
        tree_check& c = checker;
        bool ok = c.run();
        // Recorded before the assertion, so the statistics include a tree that fails it.
        max_height = std::max(max_height, c.height);
        max_nodes = std::max(max_nodes, c.nodes);
        ASSERT_TRUE(ok) << op << ": " << c.err << "\n" << dump(c.ranges);
        // The tree's non-NULL ranges against the model's, in order, without
        // building either list; the lists are built for the message only.
        auto m = ref.m.begin();
        bool same = true;
        for (const range& r : c.ranges) {
            if (!r.entry)
                continue;
            // Catches a differing range, or one the tree has beyond the model's end. The opposite
            // case, model ranges the tree lacks, leaves m short of the end and is caught after the
            // loop.
            if (m == ref.m.end() || !(m->second == r)) {
                same = false;
                break;
            }
            ++m;
        }
        if (!same || m != ref.m.end()) {
            ASSERT_EQ(c.entries(), ref.entries()) << op << "\ntree  " << dump(c.entries()) << "\nmodel "
                                                  << dump(ref.entries());
        }
    }

    void op_store()
    {
        unsigned long lo, hi;
        pick_range(&lo, &hi);
        // One store in five writes NULL, which clears the range in the model as well.
        void* e = rnd(5) == 0 ? nullptr : new_entry();
        ASSERT_EQ(orvek::mtree_store_range(&mt, lo, hi, e, orvek::GFP_KERNEL), 0);
        ref.store(lo, hi, e);
    }

    void op_mas_store()
    {
        unsigned long lo, hi;
        pick_range(&lo, &hi);
        void* e = rnd(4) == 0 ? nullptr : new_entry();
        MA_STATE(mas, &mt, lo, hi);
        void* first = ref.load(lo);
        ASSERT_EQ(orvek::mas_store_gfp(&mas, e, orvek::GFP_KERNEL), 0);
        (void)first;
        ref.store(lo, hi, e);
        // Only a non-NULL store is required to leave the state on exactly the range written.
        if (e) {
            ASSERT_EQ(mas.index, lo);
            ASSERT_EQ(mas.last, hi);
        }
    }

    void op_prealloc_store()
    {
        unsigned long lo, hi;
        pick_range(&lo, &hi);
        void* e = rnd(4) == 0 ? nullptr : new_entry();
        MA_STATE(mas, &mt, lo, hi);
        ASSERT_EQ(orvek::mas_preallocate(&mas, e, orvek::GFP_KERNEL), 0);
        // The preallocated nodes suffice: the store itself allocates none.
        prealloc_allocs = 0;
        // Set after mas_preallocate, whose own allocations are expected and must not count. It is
        // cleared again before the first assertion below, since a failing one returns at once and
        // would leave the hook on for later operations.
        orvek::maple_alloc_fail_hook = count_prealloc_allocs;
        orvek::mas_store_prealloc(&mas, e);
        orvek::maple_alloc_fail_hook = nullptr;
        ASSERT_EQ(prealloc_allocs, 0) << "store over " << lo << "-" << hi;
        // The state must hold no leftover preallocated nodes once the store is done.
        ASSERT_EQ(mas.alloc, nullptr);
        ref.store(lo, hi, e);
    }

    void op_erase()
    {
        unsigned long i = index();
        if (rnd(2)) {
            // Erase a known entry.
            if (!ref.m.empty()) {
                // Takes the first range starting at or after i, or wraps to the lowest one. The
                // entry is then hit at any of its indices, not just its start: for 20-24 the width
                // is 5, so i becomes 20 to 24.
                auto it = ref.m.lower_bound(i);
                if (it == ref.m.end())
                    it = ref.m.begin();
                i = it->second.lo + rnd(it->second.hi - it->second.lo + 1);
            }
        }
        // Looked up before the erase, as the model must lose the whole range and not just index i:
        // erasing 22 out of 20-24 clears 20 to 24. In a gap the expected result is NULL and the
        // model stays as it is.
        const range* r = ref.find(i);
        void* want = r ? r->entry : nullptr;
        ASSERT_EQ(orvek::mtree_erase(&mt, i), want) << "erase " << i;
        if (r)
            ref.store(r->lo, r->hi, nullptr);
    }

    void op_insert()
    {
        unsigned long lo, hi;
        pick_range(&lo, &hi);
        void* e = new_entry();
        // One occupied index is enough to refuse the insert. The model is then left alone, so the
        // check after this step also shows that the refused insert changed nothing in the tree.
        int want = ref.any_in(lo, hi) ? -EEXIST : 0;
        ASSERT_EQ(orvek::mtree_insert_range(&mt, lo, hi, e, orvek::GFP_KERNEL), want) << lo << "-" << hi;
        if (!want)
            ref.store(lo, hi, e);
    }

    void op_load()
    {
        for (int k = 0; k < 4; k++) {
            unsigned long i = index();
            ASSERT_EQ(orvek::mtree_load(&mt, i), ref.load(i)) << "load " << i;
        }
    }

    void op_find()
    {
        // Two searches in three are bounded. Near the top the sum can wrap, which shows as max <
        // i: i = MAX - 5 plus 20 gives 14, and the limit becomes MAX.
        unsigned long i = index(), max = rnd(3) ? i + rnd(space) : MAX;
        if (max < i)
            max = MAX;
        unsigned long idx = i;
        void* got = orvek::mt_find(&mt, &idx, max);
        const range* r = ref.find(i);
        if (!r) {
            // Index i lies in a gap, so the answer is the next range above it, provided that it
            // starts no later than max.
            auto it = ref.m.upper_bound(i);
            r = it != ref.m.end() && it->second.lo <= max ? &it->second : nullptr;
        }
        ASSERT_EQ(got, r ? r->entry : nullptr) << "mt_find " << i << " " << max;
        // A hit moves idx just past the range found, which is 0 when that range ends at MAX. A
        // miss must leave idx alone.
        if (r)
            ASSERT_EQ(idx, r->hi + 1);
        else
            ASSERT_EQ(idx, i);
    }

    void op_iterate()
    {
        unsigned long lo = index(), hi = lo + rnd(space / 4 + 1);
        if (hi < lo)
            hi = MAX;
        // Ranges that only overlap the window count, and are expected uncut: window 10-20 reports
        // 5-12 as 5-12.
        std::vector<range> want;
        for (auto& [k, r] : ref.m)
            if (r.hi >= lo && r.lo <= hi)
                want.push_back(r);
        std::vector<range> got;
        MA_STATE(mas, &mt, lo, lo);
        bool paused = false;
        for (void* e = orvek::mas_find(&mas, hi); e; e = orvek::mas_find(&mas, hi)) {
            got.push_back({mas.index, mas.last, e});
            // At most one pause per walk, at a random entry. Comparing with want shows that the
            // walk resumes without skipping or repeating a range.
            if (!paused && rnd(4) == 0) {
                orvek::mas_pause(&mas);
                paused = true;
            }
        }
        ASSERT_EQ(got, want) << "forward " << lo << "-" << hi;

        // The same ranges are expected in the opposite order, with the state now starting at hi
        // and lo as the limit.
        std::reverse(want.begin(), want.end());
        got.clear();
        MA_STATE(rev, &mt, hi, hi);
        for (void* e = orvek::mas_find_rev(&rev, lo); e; e = orvek::mas_find_rev(&rev, lo))
            got.push_back({rev.index, rev.last, e});
        ASSERT_EQ(got, want) << "reverse " << lo << "-" << hi;
    }

    void op_ranges()
    {
        // Every range, NULL ones included, from index 0 up.
        tree_check c{&mt};
        ASSERT_TRUE(c.run());
        std::vector<range> got;
        MA_STATE(mas, &mt, 0, 0);
        void* e = orvek::mas_walk(&mas);
        got.push_back({mas.index, mas.last, e});
        // A NULL result can't end this loop, since gaps are ranges here too; only reaching the
        // range that ends at MAX does.
        while (mas.last != MAX) {
            e = orvek::mas_next_range(&mas, MAX);
            got.push_back({mas.index, mas.last, e});
        }
        ASSERT_EQ(got, c.ranges);
    }

    void op_empty_area()
    {
        unsigned long min = index(), max = min + rnd(space) + 1, size = 1 + rnd(rnd(4) ? 16 : 400);
        if (max < min)
            max = MAX;
        bool rev = rnd(2);
        unsigned long start = 0;
        bool ok = ref.empty_area(min, max, size, rev, &start);
        MA_STATE(mas, &mt, 0, 0);
        int ret = rev ? orvek::mas_empty_area_rev(&mas, min, max, size) : orvek::mas_empty_area(&mas, min, max, size);
        // The window holds max - min + 1 indices, compared without the + 1 so that it can't
        // overflow. For 10-14, size 5 fits (4 < 4 is false) and size 6 gives -EINVAL.
        if (max - min < size - 1) {
            ASSERT_EQ(ret, -EINVAL);
            return;
        }
        ASSERT_EQ(ret, ok ? 0 : -EBUSY) << (rev ? "rev " : "fwd ") << min << "-" << max << " size " << size;
        if (ok) {
            // Any free gap won't do: the position must be the one the model picks for this
            // direction.
            ASSERT_EQ(mas.index, start) << (rev ? "rev " : "fwd ") << min << "-" << max << " size " << size;
            ASSERT_EQ(mas.last, start + size - 1);
        }
    }

    void op_alloc_range()
    {
        // Both terms are below space, so unlike in op_empty_area the sum needs no wrap check.
        unsigned long min = rnd(space), max = min + rnd(space), size = 1 + rnd(12);
        bool rev = rnd(2);
        unsigned long start = 0, got = 0;
        void* e = new_entry();
        bool ok = ref.empty_area(min, max, size, rev, &start);
        int ret = rev ? orvek::mtree_alloc_rrange(&mt, &got, e, size, min, max, orvek::GFP_KERNEL)
                      : orvek::mtree_alloc_range(&mt, &got, e, size, min, max, orvek::GFP_KERNEL);
        if (max - min < size - 1) {
            ASSERT_EQ(ret, -EINVAL);
            return;
        }
        ASSERT_EQ(ret, ok ? 0 : -EBUSY);
        if (ok) {
            ASSERT_EQ(got, start);
            // Stored only on success; after -EINVAL or -EBUSY the model keeps its ranges and the
            // next check expects the same of the tree.
            ref.store(start, start + size - 1, e);
        }
    }

    void run(unsigned long ops)
    {
        // Without this flag the draws 93 to 96 fall through to the load branch, while
        // op_empty_area runs on both kinds of tree.
        bool alloc = mt.flags & orvek::MT_FLAGS_ALLOC_RANGE;
        for (unsigned long n = 0; n < ops; n++) {
            unsigned r = (unsigned)rnd(100);
            const char* name;
            if (r < 30) {
                name = "store";
                op_store();
            } else if (r < 40) {
                name = "mas_store";
                op_mas_store();
            } else if (r < 45) {
                name = "prealloc";
                op_prealloc_store();
            } else if (r < 65 && !(dense && r < 57)) {
                name = "erase";
                op_erase();
            } else if (r < 65) {
                // Reached only in dense runs, for draws 45 to 56. They store instead of erasing,
                // which leaves 8 erasing draws in a hundred instead of 20 and lets the tree grow.
                name = "store";
                op_store();
            } else if (r < 72) {
                name = "insert";
                op_insert();
            } else if (r < 78) {
                name = "load";
                op_load();
            } else if (r < 83) {
                name = "find";
                op_find();
            } else if (r < 86) {
                name = "iterate";
                op_iterate();
            } else if (r < 87) {
                name = "ranges";
                op_ranges();
            } else if (r < 93) {
                name = "empty_area";
                op_empty_area();
            } else if (alloc && r < 97) {
                name = "alloc_range";
                op_alloc_range();
            } else if (r < 99) {
                name = "load";
                op_load();
            } else {
                name = "rcu_barrier";
                orvek::rcu_barrier();
                // About one operation in 5000 gets here, some 25 times in a run of 125000.
                if (rnd(50) == 0) {
                    // Start over now and then, so that growth and shrinking
                    // of the whole tree repeat.
                    unsigned flags = mt.flags & (orvek::MT_FLAGS_ALLOC_RANGE | orvek::MT_FLAGS_USE_RCU);
                    orvek::mtree_destroy(&mt);
                    orvek::mt_init_flags(&mt, flags);
                    // The model has to be emptied together with the tree, or the next check would
                    // look for ranges that are gone.
                    ref.m.clear();
                }
            }
            if (dense && n % 40000 == 39999) {
                // Shrink the tree back by erasing one entry at a time.
                name = "drain";
                // An erase may hit a gap and remove nothing, so this can take many more passes
                // than there are ranges. With 125000 operations it runs three times, after n =
                // 39999, 79999 and 119999.
                while (ref.m.size() > 3 && !::testing::Test::HasFatalFailure()) {
                    op_erase();
                    check(name);
                }
            }
            // Tested before the check, because a failed operation may have skipped its model
            // update and the comparison would then report a second, misleading difference. "at op"
            // means the operation's own result was wrong, "after op" the tree it left behind.
            if (::testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "at op " << n << " (" << name << ")";
                return;
            }
            check(name);
            if (::testing::Test::HasFatalFailure()) {
                ADD_FAILURE() << "after op " << n << " (" << name << ")";
                return;
            }
        }
    }
};

// The cases below fill this by position, so the order of the fields matters.
struct model_case {
    unsigned seed;
    unsigned flags;
    unsigned long space;
    unsigned long ops;
    bool dense;
};

class MapleModel : public ::testing::TestWithParam<model_case> {};

TEST_P(MapleModel, RandomSequenceMatchesReference)
{
    const model_case& c = GetParam();
    driver d(c.seed, c.flags, c.space, c.dense);
    d.run(c.ops);
    if (getenv("MT_STATS"))
        printf("seed %u: max height %u, max nodes %u\n", c.seed, d.max_height, d.max_nodes);
}

constexpr unsigned ALLOC = orvek::MT_FLAGS_ALLOC_RANGE;
constexpr unsigned RCU = orvek::MT_FLAGS_USE_RCU;

// A tree of height four: every level of the rebuild, and neighbours found
// under other parents and grandparents.
TEST(MapleModelDeep, RandomSequenceOnATallTree)
{
    for (unsigned flags : {0u, ALLOC | RCU}) {
        driver d(99 + flags, flags, 400000, true);
        // Limits random stores to 400000 / 50 = 8000 indices, so a single one can't wipe out much
        // of the filled tree.
        d.wide_div = 50;
        // Ten indices used, then six free: 0-9, 16-25, 32-41 and so on up to 383993. The gaps keep
        // the entries apart.
        for (unsigned long k = 0; k < 24000; k++) {
            ASSERT_EQ(orvek::mtree_store_range(&d.mt, k * 16, k * 16 + 9, val(k), orvek::GFP_KERNEL), 0);
            d.ref.store(k * 16, k * 16 + 9, val(k));
        }
        d.check("fill");
        // The steps below are meant for a tall tree, so the height is pinned. A change to how many
        // entries a node holds may call for another fill count.
        ASSERT_EQ(orvek::mt_height(&d.mt), 4u);
        d.run(800);
        if (getenv("MT_STATS"))
            printf("deep: max height %u, max nodes %u, entries %zu\n", d.max_height, d.max_nodes, d.ref.m.size());
        // Wide stores and erases that cut across many leaves.
        for (int n = 0; n < 100 && !::testing::Test::HasFatalFailure(); n++) {
            unsigned long lo = d.rnd(390000), len = 1 + d.rnd(20000);
            // Every third store, starting with the first, writes NULL and so erases a wide
            // stretch.
            void* e = n % 3 ? d.new_entry() : nullptr;
            ASSERT_EQ(orvek::mtree_store_range(&d.mt, lo, lo + len - 1, e, orvek::GFP_KERNEL), 0);
            d.ref.store(lo, lo + len - 1, e);
            d.check("wide store");
        }
        // Erase everything in random order, down to an empty tree.
        std::vector<unsigned long> starts;
        // The keys are copied out first, since the erasing below changes the map.
        for (auto& [k, r] : d.ref.m)
            starts.push_back(k);
        std::shuffle(starts.begin(), starts.end(), d.rng);
        for (size_t i = 0; i < starts.size(); i++) {
            ASSERT_NE(orvek::mtree_erase(&d.mt, starts[i]), nullptr);
            d.ref.store(starts[i], d.ref.m.at(starts[i]).hi, nullptr);
            // A full check walks the whole tree, so it runs on every 64th erase only, and then on
            // each of the last 199, where the tree shrinks to nothing.
            if (i % 64 == 0 || starts.size() - i < 200)
                d.check("drain");
            // Also stops the test at the first pass if an earlier phase failed.
            if (::testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_EQ(d.mt.root, nullptr);
    }
}

// Small spaces such as 100 or 300 make stores overwrite each other often. The dense cases, with
// spaces of 3000 and 5000, pile up short ranges and are the ones that go through the drain.
INSTANTIATE_TEST_SUITE_P(Seeds, MapleModel,
                         ::testing::Values(model_case{1, 0, 600, 125000, false}, model_case{2, ALLOC, 600, 125000, false},
                                           model_case{3, RCU, 3000, 125000, true},
                                           model_case{4, ALLOC | RCU, 3000, 125000, true},
                                           model_case{5, ALLOC | RCU | orvek::MT_FLAGS_LOCK_EXTERN, 6000, 125000, false},
                                           model_case{6, ALLOC, 5000, 125000, true},
                                           model_case{7, 0, 100, 125000, false},
                                           model_case{8, ALLOC | RCU, 300, 125000, false},
                                           model_case{9, 0, 5000, 125000, true}));

}  // namespace
