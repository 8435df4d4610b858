// Per-user accounting: per-kind charges checked against a model at every
// level of a three-level namespace tree, the resource-limit counters, and
// the per-user records.
#include <map>
#include <random>
#include <vector>

#include "ns_support.h"

namespace {

using ns_test::NsTest;
using orvek::kuid_t;
using orvek::ucounts;
using orvek::user_namespace;

// Drives the charge functions through small namespace trees and compares the counters of each
// level with expected values. A charge on one record also counts against the record of whoever
// created that namespace, and so on up to the initial namespace, so the tests look at parent
// records as well as the one charged. Limits are written directly into the namespaces. The initial
// namespace is global, so a changed limit there is restored and charges are undone before a test
// ends.
constexpr auto KIND = orvek::UCOUNT_INOTIFY_WATCHES;

// Finds or creates the record, reads it and drops the reference again. A record nobody else holds
// therefore reads as 0 and does not outlive the call.
int count_of(user_namespace* ns, kuid_t uid, int kind)
{
    ucounts* uc = orvek::alloc_ucounts(ns, uid);
    EXPECT_NE(uc, nullptr);
    int v = orvek::atomic_read(&uc->counts[kind]);
    orvek::put_ucounts(uc);
    return v;
}

TEST_F(NsTest, ChargesAgainstAModelInAThreeLevelTree)
{
    // Baseline for the leak check at the end; records from elsewhere may already be hashed.
    unsigned long hashed_before = orvek::ucounts_hashed();
    int saved_init_max = orvek::init_user_ns.ucount_max[KIND];
    run_user([&] {
        // The user id at the time of creation decides which record pays for the namespace: 1000
        // for ns1 and, after the next change, 1001 for ns2.
        ns_test::set_creds(1000, 1000, 1000, 1000, true);
        user_namespace* ns1 = ns_test::enter_new_user_ns();
        ns_test::set_creds(1001, 1001, 1001, 1001, true);
        user_namespace* ns2 = ns_test::enter_new_user_ns();
        user_namespace* init = &orvek::init_user_ns;
        // Each level's limit is its own namespace's.
        init->ucount_max[KIND] = 5;
        ns1->ucount_max[KIND] = 4;
        ns2->ucount_max[KIND] = 3;

        // Every record and the chain of records a charge there reaches.
        struct rec {
            user_namespace* ns;
            kuid_t uid;
        };
        // The order matters: chain refers to entries 3 and 5 by position.
        std::vector<rec> recs = {{ns2, 5}, {ns2, 6}, {ns2, 7}, {ns1, 1001}, {ns1, 8}, {init, 1000}, {init, 9}};
        // Lists the records one charge touches: entry 0 gives {0, 3, 5}, entry 4 gives {4, 5} and
        // entry 6 just {6}.
        auto chain = [&](size_t i) {
            std::vector<size_t> c = {i};
            if (recs[i].ns == ns2)
                c.push_back(3);  // (ns1, 1001), the charge of ns2's creation
            if (recs[i].ns != init)
                c.push_back(5);  // (init, 1000), the charge of ns1's creation
            return c;
        };
        std::vector<int> model(recs.size(), 0);
        // With limits 3, 4 and 5, three charges fill (ns2, 5), but the ns2 users together stop at
        // 4 through (ns1, 1001), and everything below the initial namespace stops at 5 through
        // (init, 1000).
        auto limit = [&](size_t i) { return recs[i].ns->ucount_max[KIND]; };
        struct held {
            ucounts* uc;
            size_t rec;
        };
        std::vector<held> charges;
        // A fixed seed repeats the same sequence, so the step number in a failure can be reached
        // again.
        std::mt19937 rng(7);
        for (int step = 0; step < 600; ++step) {
            // About one step in three releases a charge, when there is one; the others try to add
            // one.
            if (!charges.empty() && rng() % 3 == 0) {
                size_t k = rng() % charges.size();
                // The pointer returned by the charge is what must be handed back, and the release
                // walks the same chain.
                orvek::dec_ucount(charges[k].uc, KIND);
                for (size_t j : chain(charges[k].rec))
                    model[j]--;
                charges.erase(charges.begin() + long(k));
            } else {
                size_t i = rng() % recs.size();
                // Worked out before the call, since a charge must fit at every level or be refused
                // as a whole.
                bool fits = true;
                for (size_t j : chain(i))
                    fits = fits && model[j] < limit(j);
                ucounts* uc = orvek::inc_ucount(recs[i].ns, recs[i].uid, KIND);
                ASSERT_EQ(uc != nullptr, fits) << "step " << step;
                if (uc) {
                    for (size_t j : chain(i))
                        model[j]++;
                    charges.push_back({uc, i});
                }
            }
            // All records are compared, not only those in the chain, so a refused charge that left
            // a count behind at some level shows up at once.
            for (size_t j = 0; j < recs.size(); ++j) {
                ASSERT_EQ(count_of(recs[j].ns, recs[j].uid, KIND), model[j]) << "record " << j << " step " << step;
                ASSERT_LE(model[j], limit(j));
            }
        }
        // The model is left as it is here; the counters are compared with 0 instead.
        for (held& h : charges)
            orvek::dec_ucount(h.uc, KIND);
        for (size_t j = 0; j < recs.size(); ++j)
            EXPECT_EQ(count_of(recs[j].ns, recs[j].uid, KIND), 0);
        init->ucount_max[KIND] = saved_init_max;
    });
    EXPECT_TRUE(ns_test::queued_user_ns_frees().empty());
    EXPECT_EQ(orvek::ucounts_hashed(), hashed_before) << "every record of the test is unhashed and freed";
}

TEST_F(NsTest, NamespaceCountLimitAndDepth)
{
    run_user([] {
        user_namespace* ns1 = ns_test::enter_new_user_ns();
        // One more namespace below ns1 may be made by its root.
        ns1->ucount_max[orvek::UCOUNT_USER_NAMESPACES] = 1;
        // Both credentials are prepared first and neither is installed, so both calls charge the
        // same record in ns1.
        orvek::cred* c = orvek::prepare_creds();
        orvek::cred* d = orvek::prepare_creds();
        // Takes the count from 0 to 1, the limit; the second call would make it 2.
        ASSERT_EQ(orvek::create_user_ns(c), 0);
        EXPECT_EQ(orvek::create_user_ns(d), -ENOSPC) << "over user.max_user_namespaces";
        orvek::abort_creds(c);
        orvek::abort_creds(d);
    });
    run_user([] {
        // 33 levels below the initial namespace, and no deeper.
        for (int level = 1; level <= 33; ++level)
            ASSERT_EQ(ns_test::enter_new_user_ns()->level, level);
        // The caller is at level 33 now, so this would be level 34.
        orvek::cred* c = orvek::prepare_creds();
        EXPECT_EQ(orvek::create_user_ns(c), -ENOSPC);
        orvek::abort_creds(c);
    });
}

class RlimitTest : public NsTest {
protected:
    // A namespace ns1 made by uid 1000, and the record of uid 5 in it.
    template <typename F>
    void with_record(F body)
    {
        run_user([&] {
            ns_test::set_creds(1000, 1000, 1000, 1000, true);
            user_namespace* ns1 = ns_test::enter_new_user_ns();
            // Holds a reference for the whole body, so uc stays valid even when its counts return
            // to 0.
            ucounts* uc = orvek::alloc_ucounts(ns1, 5);
            ASSERT_NE(uc, nullptr);
            // The record of uid 1000 in the initial namespace, the next level up for every charge
            // on uc.
            ucounts* parent = ns1->creator_ucounts;
            body(ns1, uc, parent);
            orvek::put_ucounts(uc);
        });
    }
};

constexpr auto NPROC = orvek::UCOUNT_RLIMIT_NPROC;
constexpr auto SIGPENDING = orvek::UCOUNT_RLIMIT_SIGPENDING;

TEST_F(RlimitTest, RaisingPastTheParentsMaximumSaturatesButKeepsTheCounts)
{
    with_record([](user_namespace* ns1, ucounts* uc, ucounts* parent) {
        // The parent record may already carry a count, so its expected values are relative to
        // this.
        long base = orvek::get_rlimit_value(parent, NPROC);
        // The maximum stored in ns1 bounds the parent level, not uc. Adding 2 brings the parent to
        // base + 2, which is allowed; 1 more makes base + 3, and the call reports the largest
        // value.
        ns1->rlimit_max[NPROC] = int(base) + 2;
        EXPECT_EQ(orvek::inc_rlimit_ucounts(uc, NPROC, 2), 2) << "the first level's new value";
        EXPECT_EQ(orvek::inc_rlimit_ucounts(uc, NPROC, 1), 0x7fffffff) << "the parent level is past its maximum";
        EXPECT_EQ(orvek::get_rlimit_value(uc, NPROC), 3) << "the additions stay";
        EXPECT_EQ(orvek::get_rlimit_value(parent, NPROC), base + 3);
        // True means the first level reached 0: 3 - 1 leaves 2, then 2 - 2 leaves 0.
        EXPECT_FALSE(orvek::dec_rlimit_ucounts(uc, NPROC, 1));
        EXPECT_TRUE(orvek::dec_rlimit_ucounts(uc, NPROC, 2)) << "the first level reached 0";
        EXPECT_EQ(orvek::get_rlimit_value(parent, NPROC), base);
    });
}

TEST_F(RlimitTest, ChargeWithReferenceAndOverride)
{
    with_record([](user_namespace* ns1, ucounts* uc, ucounts* parent) {
        // Any charge now takes the parent level past its maximum, unless it is overridden.
        ns1->rlimit_max[SIGPENDING] = 0;
        int refs = orvek::atomic_read(&uc->refs);
        long pbase = orvek::get_rlimit_value(parent, SIGPENDING);
        // 0 means refused; a successful call returns the first level's new count.
        EXPECT_EQ(orvek::inc_rlimit_get_ucounts(uc, SIGPENDING, false), 0) << "the parent level allows none";
        EXPECT_EQ(orvek::get_rlimit_value(uc, SIGPENDING), 0) << "a refused charge leaves every level";
        EXPECT_EQ(orvek::get_rlimit_value(parent, SIGPENDING), pbase);
        EXPECT_EQ(orvek::atomic_read(&uc->refs), refs);

        EXPECT_EQ(orvek::inc_rlimit_get_ucounts(uc, SIGPENDING, true), 1) << "override passes every maximum";
        EXPECT_EQ(orvek::atomic_read(&uc->refs), refs + 1) << "a level going from 0 to 1 takes a reference";
        EXPECT_EQ(orvek::inc_rlimit_get_ucounts(uc, SIGPENDING, true), 2);
        EXPECT_EQ(orvek::atomic_read(&uc->refs), refs + 1);
        // The first call goes from 2 to 1 and keeps the reference; the second reaches 0 and drops
        // it.
        orvek::dec_rlimit_put_ucounts(uc, SIGPENDING);
        orvek::dec_rlimit_put_ucounts(uc, SIGPENDING);
        EXPECT_EQ(orvek::atomic_read(&uc->refs), refs) << "back at 0 the reference goes";
        EXPECT_EQ(orvek::get_rlimit_value(parent, SIGPENDING), pbase);

        // Not even an override passes the largest value.
        orvek::atomic_set(&uc->rlimit_counts[SIGPENDING], 0x7fffffff);
        EXPECT_EQ(orvek::inc_rlimit_get_ucounts(uc, SIGPENDING, true), 0);
        EXPECT_EQ(orvek::get_rlimit_value(uc, SIGPENDING), 0x7fffffff);
        EXPECT_EQ(orvek::get_rlimit_value(parent, SIGPENDING), pbase);
        // The count was set by hand without taking a reference, so it is cleared by hand too.
        orvek::atomic_set(&uc->rlimit_counts[SIGPENDING], 0);
    });
}

TEST_F(RlimitTest, OverlimitWithAnInfiniteLimitStillChecksTheHigherLevels)
{
    with_record([](user_namespace* ns1, ucounts* uc, ucounts* parent) {
        constexpr unsigned long RLIM_INFINITY = ~0ul;
        // Lifts the bound on the parent level, so the next three checks depend on the limit passed
        // in alone.
        ns1->rlimit_max[NPROC] = 0x7fffffff;
        orvek::inc_rlimit_ucounts(uc, NPROC, 10);
        EXPECT_FALSE(orvek::is_rlimit_overlimit(uc, NPROC, RLIM_INFINITY));
        EXPECT_TRUE(orvek::is_rlimit_overlimit(uc, NPROC, 9));
        // The comparison is strict: a count of 10 is over 9 but not over 10.
        EXPECT_FALSE(orvek::is_rlimit_overlimit(uc, NPROC, 10));
        // The parent level is held to the maximum its child namespace
        // recorded.
        ns1->rlimit_max[NPROC] = int(orvek::get_rlimit_value(parent, NPROC)) - 1;
        EXPECT_TRUE(orvek::is_rlimit_overlimit(uc, NPROC, RLIM_INFINITY));
        // Without a record nothing is over a limit, not even a limit of 0.
        EXPECT_FALSE(orvek::is_rlimit_overlimit(nullptr, NPROC, 0));
        orvek::dec_rlimit_ucounts(uc, NPROC, 10);
    });
}

TEST_F(NsTest, UserRecordsAreSharedAndFreedWithTheirLastReference)
{
    run_user([] {
        EXPECT_EQ(orvek::find_user(4242), nullptr);
        orvek::user_struct* a = orvek::alloc_uid(4242);
        orvek::user_struct* b = orvek::alloc_uid(4242);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b) << "one hashed record per uid";
        EXPECT_EQ(orvek::refcount_read(&a->count), 2u);
        EXPECT_EQ(a->rate_limit.interval, 100);
        EXPECT_EQ(a->rate_limit.burst, 100);
        // A successful lookup takes a reference of its own, the third here, so three calls to
        // free_uid follow.
        orvek::user_struct* f = orvek::find_user(4242);
        EXPECT_EQ(f, a);
        orvek::free_uid(f);
        orvek::free_uid(b);
        orvek::free_uid(a);
        EXPECT_EQ(orvek::find_user(4242), nullptr) << "the last reference unhashes it";
        // A null record is accepted and ignored.
        orvek::free_uid(nullptr);
        // Uid 0 is found without an alloc_uid, as its record is a fixed object; the reference from
        // the lookup is still given back.
        orvek::user_struct* root = orvek::find_user(0);
        EXPECT_EQ(root, &orvek::root_user_record);
        orvek::free_uid(root);
    });
}

}  // namespace
