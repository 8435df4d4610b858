// The collector in virtual time: revoked and rejected keys lose their
// links after the delay, a past-due collection reaps links at once, and
// unregistering a type turns its keys into ".dead" ones.
#include <orvek/sched.h>
#include <orvek/timer.h>

#include "keys_support.h"
#include "support/own_process.h"

using namespace keys_test;
using orvek::key;

namespace {

class KeyGc : public KeysTest {
protected:
    // Moves virtual time on by whole seconds and runs what is due.
    void pass_seconds(unsigned s)
    {
        run_ticks(s * orvek::HZ);
        run([] { run_gc(); });
    }
};

// The collector has one timer, armed for the first key to expire; each
// case's fixture sets the timer wheel up afresh, and a timer an earlier
// case's key armed is left out of it while the collector still counts on
// it. The cases that wait for that timer run in processes of their own.
TEST_F(KeyGc, RevokedKeyLosesItsLinksAfterTheDelay)
{
    if (test_support::ran_in_own_process())
        return;
    key* ring = nullptr;
    key* k = nullptr;
    run([&] {
        ring = new_keyring("gc-revoke");
        k = add_user_key(ring, "victim", "data");
        orvek::key_revoke(k);
        EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    });
    orvek::time64_t t0 = now();
    pass_seconds(299);
    EXPECT_EQ(now() - t0, 299) << orvek::jiffies;
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u) << "kept until the delay has passed";
    // The timer wheel fires a timer this far out up to a few seconds late.
    pass_seconds(10);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 0u);
    EXPECT_EQ(ring->datalen, 0u) << "the link's charge is given back";
    run([&] {
        orvek::key_put(k);
        orvek::key_put(ring);
    });
}

TEST_F(KeyGc, RejectedKeyIsDroppedAfterItsTimeoutAndTheDelay)
{
    if (test_support::ran_in_own_process())
        return;
    key* ring = nullptr;
    key* k = nullptr;
    run([&] {
        ring = new_keyring("gc-reject");
        const orvek::cred* c = orvek::current_cred();
        k = orvek::key_alloc(&orvek::key_type_user, "negative", c->fsuid, c->fsgid, c, orvek::KEY_POS_ALL, 0,
                             nullptr);
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_EQ(orvek::key_reject_and_link(k, 60, ENOKEY, ring, nullptr), 0);
        EXPECT_EQ(orvek::key_read_state(k), -ENOKEY);
        EXPECT_EQ(orvek::key_reject_and_link(k, 60, ENOKEY, nullptr, nullptr), -EBUSY);
    });
    pass_seconds(358);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    // A timer 360 s out sits in a wheel level of 4096-tick granularity.
    pass_seconds(44);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 0u);
    run([&] {
        orvek::key_put(k);
        orvek::key_put(ring);
    });
}

// With no delay a revocation schedules collection for a time already
// past: that pass must reap links too.
TEST_F(KeyGc, PastDueCollectionReapsLinksAtOnce)
{
    key* ring = nullptr;
    key* k = nullptr;
    run([&] {
        orvek::key_gc_delay = 0;
        ring = new_keyring("gc-now");
        k = add_user_key(ring, "gone", "data");
        orvek::key_revoke(k);
        run_gc();
        EXPECT_EQ(ring->keys.nr_leaves_on_tree, 0u);
        orvek::key_put(k);
        orvek::key_put(ring);
        orvek::key_gc_delay = 300;
    });
}

TEST_F(KeyGc, DroppedKeyIsFreedWithoutWaitingAndItsQuotaReturns)
{
    run([] {
        cap_test::become(as_user(1020));
        key* ring = new_keyring("gc-free");
        key* k = add_user_key(ring, "short", "lived");
        orvek::keyring_clear(ring);
        orvek::key_put(k);
        orvek::key_put(ring);
    });
    settle();
    run([] { EXPECT_EQ(live_charges()[1020].keys, 0); });
}

// add_key on a key not yet instantiated (and not waiting for a user-space
// constructor, which add_key would wait for) updates it into a positive
// key, counted as instantiated: its freeing takes the count off again.
TEST_F(KeyGc, AnUpdateOfAnUninstantiatedKeyCountsItAsInstantiated)
{
    int before = 0;
    run([&] {
        cap_test::become(as_user(1021));
        key* ring = new_keyring("gc-update");
        const orvek::cred* c = orvek::current_cred();
        key* k = orvek::key_alloc(&orvek::key_type_user, "pending", c->fsuid, c->fsgid, c,
                                  orvek::KEY_POS_ALL | orvek::KEY_USR_ALL, orvek::KEY_ALLOC_IN_QUOTA, nullptr);
        ASSERT_FALSE(orvek::IS_ERR(k));
        ASSERT_EQ(orvek::key_link(ring, k), 0);
        before = orvek::atomic_read(&k->user->nikeys);
        key* got = add_user_key(ring, "pending", "data");
        ASSERT_EQ(got, k);
        EXPECT_TRUE(orvek::key_is_positive(k));
        EXPECT_EQ(orvek::atomic_read(&k->user->nikeys), before + 1);
        orvek::key_put(got);
        orvek::keyring_clear(ring);
        orvek::key_put(k);
        orvek::key_put(ring);
    });
    settle();
    run([&] {
        orvek::key_user* u = orvek::key_user_lookup(1021);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(orvek::atomic_read(&u->nikeys), before - 1) << "the keyring's count went, the key's with it";
        orvek::key_user_put(u);
    });
}

int test_instantiate(key* k, orvek::key_preparsed_payload* prep) { return orvek::key_payload_reserve(k, prep->datalen); }
int destroyed;
void test_destroy(key*) { ++destroyed; }

orvek::key_type key_type_test = {
    .name = "gc-test-type",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = test_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = nullptr,
    .destroy = test_destroy,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

TEST_F(KeyGc, UnregisteredTypeLeavesDeadKeys)
{
    key* ring = nullptr;
    key* k = nullptr;
    bool unregistered = false;
    run([&] {
        EXPECT_EQ(orvek::register_key_type(&key_type_test), 0);
        EXPECT_EQ(orvek::register_key_type(&key_type_test), -EEXIST);
        ring = new_keyring("gc-types");
        orvek::key_ref_t r = orvek::key_create_or_update(owned(ring), "gc-test-type", "doomed", "abc", 3,
                                                         orvek::KEY_PERM_UNDEF, 0);
        ASSERT_FALSE(orvek::IS_ERR(r));
        k = orvek::key_ref_to_ptr(r);
    });
    destroyed = 0;
    spawn([&] {
        orvek::unregister_key_type(&key_type_test);
        unregistered = true;
    });
    // The collector's passes, as the workqueue would run them.
    spawn([&] {
        for (int i = 0; i < 20 && !unregistered; ++i) {
            run_gc();
            orvek::schedule_timeout_uninterruptible(1);
        }
    });
    run_ticks(30);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(k->type, &orvek::key_type_dead);
    EXPECT_STREQ(k->type->name, ".dead");
    EXPECT_TRUE(orvek::test_bit(orvek::KEY_FLAG_DEAD, &k->flags));
    EXPECT_EQ(k->perm, 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 0u) << "links to dead keys are reaped";
    run([&] {
        EXPECT_EQ(orvek::PTR_ERR(orvek::key_type_lookup("gc-test-type")), -ENOKEY);
        orvek::key_put(k);
        orvek::key_put(ring);
    });
}

}  // namespace
