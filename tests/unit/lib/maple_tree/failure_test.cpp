// Allocation failure at every allocation point of a write, and readers that
// keep walking across writes in RCU mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "mt_check.h"

namespace {

using namespace mt_test;
using orvek::maple_tree;

// Refuses chosen node allocations through the global maple_alloc_fail_hook and compares the tree
// with a plain model after each outcome. The counters here are shared by fail_kth and fail_guard,
// so one guard may be live at a time and it must end before a check or retry that needs memory. A
// scenario builds tree and model together, the test applies one write to both, and expect compares
// them. The last parameterised test refuses nothing; it moves reader states across writes and
// looks up what they report in the models from before and after.
int fail_at;
int alloc_calls;
bool fail_kth(size_t)
{
    // The count rises before the comparison, so fail_at is one-based and exactly one call is
    // refused; a retry's next allocation gets through.
    return ++alloc_calls == fail_at;
}

struct fail_guard {
    explicit fail_guard(int k)
    {
        // Both counters are set before the hook goes in, so the first allocation under the guard
        // is number one.
        fail_at = k;
        alloc_calls = 0;
        orvek::maple_alloc_fail_hook = fail_kth;
    }
    // Puts back null instead of an earlier hook, so guards do not nest.
    ~fail_guard() { orvek::maple_alloc_fail_hook = nullptr; }
};

// A tree grown from a seed, rebuilt the same way for every failure point.
struct scenario {
    // With ops and space unchanged, the same seed replays the same stores, so each failure point
    // meets the same tree.
    unsigned seed;
    unsigned flags;
    unsigned long ops;
    unsigned long space;
    maple_tree mt;
    model ref;

    // Initialises the tree without freeing what it held, so teardown must run before the next
    // build. An ASSERT here leaves only this helper; the tests look at HasFatalFailure themselves.
    void build()
    {
        orvek::mt_init_flags(&mt, flags);
        ref.m.clear();
        std::mt19937 rng(seed);
        for (unsigned long n = 0; n < ops; n++) {
            // Three draws in four give a length of 1 to 3, the rest 1 to 40. The end may pass
            // space: lo = space - 1 with len = 40 ends at space + 38.
            unsigned long lo = rng() % space, len = rng() % 4 ? 1 + rng() % 3 : 1 + rng() % 40;
            void* e = rng() % 6 ? val(n) : nullptr;
            ASSERT_EQ(orvek::mtree_store_range(&mt, lo, lo + len - 1, e, orvek::GFP_KERNEL), 0);
            ref.store(lo, lo + len - 1, e);
        }
    }
    void teardown()
    {
        orvek::mtree_destroy(&mt);
        // Waits for the frees that RCU mode defers, so nothing of this tree is pending when the
        // next one is built.
        orvek::rcu_barrier();
    }
    // Entries are compared only once the structure check has passed, since a broken tree would
    // give a meaningless list.
    void expect(const model& m, const char* when)
    {
        tree_check c{&mt};
        ASSERT_TRUE(c.run()) << when << ": " << c.err;
        ASSERT_EQ(c.entries(), m.entries()) << when;
    }
};

class MapleFailure : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { ensure_init(); }
};

TEST_P(MapleFailure, StoreFailsCleanlyAtEveryAllocation)
{
    std::mt19937 rng(GetParam() * 7919u);
    for (int round = 0; round < 40; round++) {
        unsigned flags = (rng() % 2 ? orvek::MT_FLAGS_ALLOC_RANGE : 0) | (rng() % 2 ? orvek::MT_FLAGS_USE_RCU : 0);
        scenario s{(unsigned)rng(), flags, 50 + rng() % 1500, 400 + rng() % 3000};
        unsigned long lo = rng() % s.space, len = rng() % 3 ? 1 + rng() % 5 : 1 + rng() % 800;
        unsigned long hi = lo + len - 1;
        void* e = rng() % 4 ? val(100000 + round) : nullptr;
        // Moves the refused allocation one further each time until the store finishes without an
        // error. If a store makes three allocations and needs them all, k = 1, 2 and 3 fail and k
        // = 4 ends the loop.
        for (int k = 1;; k++) {
            ASSERT_LT(k, 50);
            s.build();
            // Both copies are taken after build, which refills ref; before is what a failed store
            // must leave, after is what the retry must reach.
            model before = s.ref, after = s.ref;
            after.store(lo, hi, e);
            MA_STATE(mas, &s.mt, lo, hi);
            bool failed;
            {
                // The error is read inside the scope, and the hook is gone before the tree is
                // checked and the store retried.
                fail_guard g(k);
                orvek::mas_store(&mas, e);
                failed = orvek::mas_is_err(&mas);
            }
            if (failed) {
                ASSERT_EQ(orvek::xa_err(mas.node), -ENOMEM);
                s.expect(before, "after a failed store");
                // mas_nomem returns true while the store has to be run again with the memory it
                // obtained. Its false return ends the loop.
                while (orvek::mas_nomem(&mas, orvek::GFP_KERNEL))
                    orvek::mas_store(&mas, e);
                ASSERT_FALSE(orvek::mas_is_err(&mas));
            } else {
                // This path never goes through mas_nomem, so nodes the state may still hold are
                // given back here.
                orvek::mas_destroy(&mas);
            }
            s.expect(after, "after the retried store");
            s.teardown();
            // A fatal failure inside build or expect returns only from that helper, so it is
            // looked for here, after the tree has been freed.
            if (::testing::Test::HasFatalFailure() || !failed)
                break;
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST_P(MapleFailure, RetryingCallsRecover)
{
    std::mt19937 rng(GetParam() * 104729u);
    for (int round = 0; round < 30; round++) {
        // MT_FLAGS_ALLOC_RANGE is set in all rounds because mtree_alloc_range answers -EINVAL
        // without it.
        scenario s{(unsigned)rng(), orvek::MT_FLAGS_ALLOC_RANGE | (rng() % 2 ? orvek::MT_FLAGS_USE_RCU : 0u),
                   200 + rng() % 1000, 3000};
        for (int k = 1; k < 6; k++) {
            s.build();
            model want = s.ref;
            unsigned long i = rng() % s.space;
            const range* r = want.find(i);
            // The entry is copied out before the model is changed under r. Erasing any index
            // removes the whole range around it, hence the null store over r->lo to r->hi.
            void* expect_erased = r ? r->entry : nullptr;
            if (r)
                want.store(r->lo, r->hi, nullptr);
            unsigned long lo = rng() % s.space, start = 0, alloc_start = 0;
            int ins_want;
            {
                // One count runs across the erase and the insert: if the erase allocates twice, k
                // = 3 refuses the insert's first allocation.
                fail_guard g(k);
                EXPECT_EQ(orvek::mtree_erase(&s.mt, i), expect_erased);
                ins_want = want.any_in(lo, lo + 2) ? -EEXIST : 0;
                EXPECT_EQ(orvek::mtree_insert_range(&s.mt, lo, lo + 2, val(7), orvek::GFP_KERNEL), ins_want);
                if (!ins_want)
                    want.store(lo, lo + 2, val(7));
                bool found = want.empty_area(0, MAX, 5, false, &start);
                // Aims at the next allocation whatever k was: after 4 calls fail_at becomes 5, and
                // the hook counts to 5 on its next call.
                fail_at = alloc_calls + 1;
                EXPECT_EQ(orvek::mtree_alloc_range(&s.mt, &alloc_start, val(8), 5, 0, MAX, orvek::GFP_KERNEL),
                          found ? 0 : -EBUSY);
                if (found) {
                    EXPECT_EQ(alloc_start, start);
                    want.store(start, start + 4, val(8));
                }
            }
            s.expect(want, "after retried calls");
            // Preallocation that fails leaves the tree alone and the state clean.
            {
                unsigned long plo = rng() % s.space;
                MA_STATE(mas, &s.mt, plo, plo + 300);
                int ret;
                {
                    fail_guard g(1);
                    ret = orvek::mas_preallocate(&mas, val(9), orvek::GFP_KERNEL);
                }
                // A store that needs no new node preallocates successfully even under the hook, so
                // failure is checked only if it happened.
                if (ret) {
                    EXPECT_EQ(ret, -ENOMEM);
                    EXPECT_EQ(mas.alloc, nullptr);
                    EXPECT_TRUE(orvek::mas_is_start(&mas));
                    s.expect(want, "after a failed preallocation");
                    // The same state is used again, which relies on the failed call having left it
                    // at the start with no nodes.
                    ASSERT_EQ(orvek::mas_preallocate(&mas, val(9), orvek::GFP_KERNEL), 0);
                }
                orvek::mas_store_prealloc(&mas, val(9));
                want.store(plo, plo + 300, val(9));
                s.expect(want, "after the preallocated store");
            }
            s.teardown();
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

// A store that needs a split while only one allocation succeeds per store:
// once an allocation gains no node, the store gives up with -ENOMEM and the
// tree is as it was, instead of retrying with the nodes it already holds.
int allowed_allocs;
int refused_allocs;
int store_number;
// With allowed_allocs at 1 the first request passes and later ones are refused. The 1001st refusal
// aborts the process, because a test assertion could not break a loop running inside the store.
bool allow_first_only(size_t)
{
    if (allowed_allocs > 0) {
        allowed_allocs--;
        return false;
    }
    if (++refused_allocs > 1000) {
        std::fprintf(stderr, "a store retried without progress (store %d)\n", store_number);
        std::abort();
    }
    return true;
}

TEST(MapleStoreFailure, OneAllocationPerStoreNeverRetriesWithoutProgress)
{
    ensure_init();
    maple_tree mt;
    orvek::mt_init_flags(&mt, 0);
    model ref;
    // Seventeen ranges, the 16 gaps between them and the open tail make 34 ranges, enough to need
    // a second level.
    for (unsigned long k = 0; k < 17; k++) {
        ASSERT_EQ(orvek::mtree_store_range(&mt, 10 * k, 10 * k + 5, val(k), orvek::GFP_KERNEL), 0);
        ref.store(10 * k, 10 * k + 5, val(k));
    }
    ASSERT_EQ(orvek::mt_height(&mt), 2u);

    bool split_failed = false;
    for (unsigned long j = 0; j < 40; j++) {
        // Each index lands in the empty tail and leaves a gap behind it, so a successful store
        // adds two ranges to the last leaf and soon forces a split.
        const unsigned long index = 100000 + 10 * j;
        allowed_allocs = 1;
        refused_allocs = 0;
        store_number = int(j);
        orvek::maple_alloc_fail_hook = allow_first_only;
        int ret = orvek::mtree_store(&mt, index, val(100 + j), orvek::GFP_KERNEL);
        orvek::maple_alloc_fail_hook = nullptr;
        if (ret) {
            ASSERT_EQ(ret, -ENOMEM) << "j = " << j;
            // The model is left alone on failure, so the comparison below demands an unchanged
            // tree.
            split_failed = true;
        } else {
            ref.store(index, index, val(100 + j));
        }
        tree_check c{&mt};
        ASSERT_TRUE(c.run()) << "j = " << j << ": " << c.err;
        ASSERT_EQ(c.entries(), ref.entries()) << "j = " << j;
    }
    EXPECT_TRUE(split_failed) << "some store needed more than one allocation";
    orvek::mtree_destroy(&mt);
    orvek::rcu_barrier();
}

// Readers positioned before a write keep walking after it, over nodes the
// write retired; every entry they report is the one before or after the
// write for that index.
TEST_P(MapleFailure, RcuReadersSeeOldOrNew)
{
    std::mt19937 rng(GetParam() * 31337u);
    maple_tree mt;
    orvek::mt_init_flags(&mt, orvek::MT_FLAGS_USE_RCU | (GetParam() % 2 ? orvek::MT_FLAGS_ALLOC_RANGE : 0u));
    model ref;
    const unsigned long space = 4000;
    for (int n = 0; n < 6000; n++) {
        struct reader {
            orvek::ma_state mas;
        };
        std::vector<reader> readers;
        for (int r = 0; r < 3; r++) {
            unsigned long i = rng() % space;
            readers.push_back({orvek::MA_STATE_INIT(&mt, i, i)});
            // Leaves the state holding a node from before the write. The states are made anew in
            // each pass, so none lives across the rcu_barrier at the end of one.
            orvek::mas_walk(&readers.back().mas);
        }
        model before = ref;
        unsigned long lo = rng() % space, len = rng() % 5 ? 1 + rng() % 4 : 1 + rng() % 300;
        void* e = rng() % 3 ? val(n) : nullptr;
        if (rng() % 4 == 0) {
            const range* r = ref.find(lo);
            void* want = r ? r->entry : nullptr;
            if (r)
                ref.store(r->lo, r->hi, nullptr);
            ASSERT_EQ(orvek::mtree_erase(&mt, lo), want);
        } else {
            ASSERT_EQ(orvek::mtree_store_range(&mt, lo, lo + len - 1, e, orvek::GFP_KERNEL), 0);
            ref.store(lo, lo + len - 1, e);
        }
        for (size_t ri = 0; ri < readers.size(); ri++) {
            reader& r = readers[ri];
            orvek::rcu_read_guard guard;
            for (int step = 0; step < 40; step++) {
                // The middle reader walks down to 0, the other two walk up to MAX.
                void* got = ri == 1 ? orvek::mas_find_rev(&r.mas, 0) : orvek::mas_find(&r.mas, MAX);
                if (!got)
                    break;
                unsigned long a = r.mas.index, b = r.mas.last;
                // Both ends of the reported range are looked up in both models. If [10, 20] was
                // overwritten from 15 on, a reader still reporting the old [10, 20] matches the
                // earlier model at 10 and at 20.
                for (unsigned long x : {a, b}) {
                    void* o = before.load(x);
                    void* w = ref.load(x);
                    ASSERT_TRUE(got == o || got == w)
                        << "index " << x << " read " << got << " before " << o << " after " << w;
                }
            }
        }
        if (rng() % 8 == 0)
            orvek::rcu_barrier();
        if (n % 64 == 0) {
            tree_check c{&mt};
            ASSERT_TRUE(c.run()) << c.err;
            ASSERT_EQ(c.entries(), ref.entries());
        }
    }
    orvek::mtree_destroy(&mt);
    orvek::rcu_barrier();
}

INSTANTIATE_TEST_SUITE_P(Seeds, MapleFailure, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
