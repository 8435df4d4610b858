// Per-user quotas: every key_user's counts equal the charges of its live
// keys through random sequences of key and keyring operations by several
// users, return to zero once all is collected, and stop the 201st key and
// the 20001st byte.
#include <random>
#include <vector>

#include "keys_support.h"

using namespace keys_test;
using orvek::key;

namespace {

// Compares the counts kept in each key_user record with live_charges(), a separate sum over the
// live keys. The tests act as a non-root uid inside run(), add keys until a limit refuses or for a
// set number of steps, and check with expect_consistent() on the way. They then drop their
// references, call settle() outside run() and check again in a new run(), where a charge that was
// not given back would show as a count above zero. The two limits are globals, so the test that
// raises them also restores them.
class KeyQuota : public KeysTest {};

// Each uid's record agrees with its live keys; each keyring is charged 4
// bytes a link.
void expect_consistent(std::initializer_list<orvek::kuid_t> uids)
{
    auto live = live_charges();
    for (orvek::kuid_t uid : uids) {
        orvek::key_user* u = orvek::key_user_lookup(uid);
        // A failed ASSERT leaves this helper only; the calling test goes on unless it looks for
        // failures itself.
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->qnkeys, live[uid].keys) << "uid " << uid;
        EXPECT_EQ(u->qnbytes, live[uid].bytes) << "uid " << uid;
        orvek::key_user_put(u);
    }
    for (orvek::rb_node* n = orvek::rb_first(&orvek::key_serial_tree); n; n = orvek::rb_next(n)) {
        key* k = container_of(n, key, serial_node);
        // Keyrings that were not successfully instantiated are passed over. For the rest, three
        // links must give a data length of 12.
        if (k->type == &orvek::key_type_keyring && orvek::key_is_positive(k)) {
            EXPECT_EQ(k->datalen, 4 * k->keys.nr_leaves_on_tree) << k->description;
        }
    }
}

TEST_F(KeyQuota, NonRootBytesStopAtTwentyThousand)
{
    key* ring = nullptr;
    run([&] {
        cap_test::become(as_user(1000));
        ring = new_keyring("r");
        ASSERT_FALSE(orvek::IS_ERR(ring));
        // "r" (2 bytes) and "b" (2 bytes) with their one link (4 bytes)
        // leave 19992 bytes of payload.
        key* big = add_user_key(ring, "b", std::string(19993, 'x'));
        // 2 + 2 + 4 + 19993 comes to 20001, one byte over the limit, so the key is refused as a
        // whole. Each one-letter description costs 2 because its terminating zero is charged too.
        EXPECT_EQ(orvek::PTR_ERR(big), -EDQUOT);
        // The refused key's own charge goes back when it is collected.
        run_gc();
        big = add_user_key(ring, "b", std::string(19992, 'x'));
        ASSERT_FALSE(orvek::IS_ERR(big));
        orvek::key_user* u = orvek::key_user_lookup(1000);
        // 2 + 2 + 4 + 19992 is exactly 20000: the limit itself may be reached.
        EXPECT_EQ(u->qnbytes, 20000);
        orvek::key_user_put(u);
        expect_consistent({1000});
        orvek::key_put(big);
        orvek::key_put(ring);
    });
    // Charges come back when keys are collected, not when the last reference is dropped, so the
    // zero check below has to wait for this.
    settle();
    run([] {
        expect_consistent({1000});
        EXPECT_EQ(live_charges()[1000].keys, 0);
    });
}

TEST_F(KeyQuota, NonRootKeysStopAtTwoHundred)
{
    std::vector<key*> keys;
    run([&] {
        cap_test::become(as_user(1004));
        key* ring = new_keyring("count");
        ASSERT_FALSE(orvek::IS_ERR(ring));
        // The ring takes one of the 200 places, so k0 to k198 succeed and k199 is refused.
        keys.push_back(ring);
        key* k;
        // The loop ends only by refusal. A key costs at most 10 bytes here (5 for "k198" with its
        // zero, 1 of payload, 4 for the link), under 2000 in all, so the key limit is met long
        // before the byte limit.
        for (int i = 0;; ++i) {
            k = add_user_key(ring, ("k" + std::to_string(i)).c_str(), "v");
            if (orvek::IS_ERR(k))
                break;
            keys.push_back(k);
        }
        EXPECT_EQ(orvek::PTR_ERR(k), -EDQUOT);
        EXPECT_EQ(keys.size(), 200u);
        expect_consistent({1004});
        for (key* x : keys)
            orvek::key_put(x);
    });
    settle();
    run([] {
        expect_consistent({1004});
        EXPECT_EQ(live_charges()[1004].keys, 0);
    });
}

// Past 16383 links a keyring's data length no longer fits 16 bits; the
// charge and the refund must still match.
TEST_F(KeyQuota, KeyringBeyondSixteenBitLengthKeepsChargesExact)
{
    run([] {
        cap_test::become(as_user(1010));
        // The test needs 16401 keys and close to 200000 bytes, far beyond the normal limits. They
        // are put back in the last run(), which is reached even if an ASSERT leaves this lambda
        // early.
        orvek::key_quota_maxkeys = 20000;
        orvek::key_quota_maxbytes = 2000000;
        key* ring = new_keyring("wide");
        std::vector<key*> keys;
        for (int i = 0; i < 16400; ++i) {
            key* k = add_user_key(ring, ("n" + std::to_string(i)).c_str(), "v");
            ASSERT_FALSE(orvek::IS_ERR(k)) << i;
            keys.push_back(k);
        }
        // 16400 links make 65600 bytes; cut to 16 bits that would read 64, and clearing the ring
        // would refund far too little.
        EXPECT_EQ(ring->datalen, 16400u * 4);
        expect_consistent({1010});
        EXPECT_EQ(orvek::keyring_clear(ring), 0);
        EXPECT_EQ(ring->datalen, 0u);
        // The vector's references keep the user keys alive, so at this point just the link charges
        // have gone.
        expect_consistent({1010});
        for (key* k : keys)
            orvek::key_put(k);
        orvek::key_put(ring);
    });
    settle();
    run([] {
        expect_consistent({1010});
        EXPECT_EQ(live_charges()[1010].keys, 0);
        orvek::key_quota_maxkeys = 200;
        orvek::key_quota_maxbytes = 20000;
    });
}

TEST_F(KeyQuota, RandomOperationsKeepCountsEqualToCharges)
{
    run([] {
        const orvek::kuid_t uids[] = {1001, 1002, 1003};
        // The fixed seed repeats the same sequence in each run of a build, so a failing step
        // number can be reproduced.
        std::mt19937 rng(4242);
        std::vector<key*> pool;  // one reference each
        std::map<orvek::kuid_t, std::vector<key*>> rings;
        for (orvek::kuid_t uid : uids) {
            cap_test::become(as_user(uid));
            for (int i = 0; i < 3; ++i) {
                key* r = new_keyring(("ring" + std::to_string(i)).c_str());
                ASSERT_FALSE(orvek::IS_ERR(r));
                rings[uid].push_back(r);
                // Each ring is held twice, here and in rings, so dropping its pool entry later
                // leaves rings[uid] valid.
                pool.push_back(orvek::key_get(r));
            }
        }
        // May pick another user's key, a revoked one or a keyring, so many of the calls below are
        // refused. A refusal is a valid outcome: it must leave the counts right as well.
        auto any_key = [&]() -> key* { return pool[rng() % pool.size()]; };
        int added = 0, linked = 0, moved = 0, chowned = 0;
        for (int step = 0; step < 600; ++step) {
            orvek::kuid_t uid = uids[rng() % 3];
            cap_test::become(as_user(uid));
            auto& mine = rings[uid];
            key* ring = mine[rng() % mine.size()];
            switch (rng() % 9) {
            case 0:
            case 1: {
                std::string data(1 + rng() % 400, 'd');
                key* k = add_user_key(ring, ("d" + std::to_string(rng() % 12)).c_str(), data);
                // A refused add returns an error pointer, which must stay out of the pool because
                // pool entries are later passed to key_put().
                if (!orvek::IS_ERR(k)) {
                    pool.push_back(k);
                    ++added;
                }
                break;
            }
            case 2:
                linked += orvek::key_link(ring, any_key()) == 0;
                break;
            case 3:
                orvek::key_unlink(ring, any_key());
                break;
            case 4:
                moved += orvek::key_move(any_key(), ring, mine[rng() % mine.size()], rng() % 2) == 0;
                break;
            case 5:
                // One case in nine and one turn in three gives about 22 revocations in 600 steps.
                // Revoked keys stay in the pool, so a higher rate would leave few usable ones.
                if (rng() % 3 == 0)
                    orvek::key_revoke(any_key());
                break;
            case 6: {
                key* k = any_key();
                std::string data(1 + rng() % 300, 'u');
                if (k->type == &orvek::key_type_user)
                    orvek::key_update(orvek::make_key_ref(k, true), data.data(), data.size());
                break;
            }
            case 7: {
                key* k = any_key();
                // Runs with the default credentials, since the change moves a key's charge between
                // users. The next step calls become() again before it does anything else. The
                // key's semaphore is held for writing around the call.
                cap_test::become(cap_test::cred_ids{});
                down_write(&k->sem);
                chowned += orvek::key_change_owner(k, uids[rng() % 3]) == 0;
                up_write(&k->sem);
                break;
            }
            case 8:
                if (rng() % 4 == 0)
                    orvek::keyring_clear(ring);
                else if (pool.size() > 12) {
                    // The pool starts with nine rings and shrinks only from above 12 entries, so
                    // any_key() never divides by zero.
                    size_t i = rng() % pool.size();
                    orvek::key_put(pool[i]);
                    pool.erase(pool.begin() + long(i));
                }
                break;
            }
            expect_consistent({1001, 1002, 1003});
            if (step % 50 == 0)
                run_gc();
            // Stops at the first mismatch, since later steps would only repeat it. FAIL returns
            // from the lambda and skips the cleanup below.
            if (::testing::Test::HasFailure())
                FAIL() << "step " << step;
        }
        // Refused calls are tolerated above, so these minimums show that the sequence really did
        // change the counts.
        EXPECT_GT(added, 50);
        EXPECT_GT(linked, 20);
        EXPECT_GT(moved, 10);
        EXPECT_GT(chowned, 20);
        cap_test::become(cap_test::cred_ids{});
        for (auto& [uid, rs] : rings)
            for (key* r : rs) {
                // Keys already dropped from the pool may still be linked in a ring, and clearing
                // is what lets go of them.
                orvek::keyring_clear(r);
                orvek::key_put(r);
            }
        for (key* k : pool)
            orvek::key_put(k);
    });
    settle();
    run([] {
        const orvek::kuid_t uids[] = {1001, 1002, 1003};
        expect_consistent({1001, 1002, 1003});
        auto live = live_charges();
        for (orvek::kuid_t uid : uids) {
            // expect_consistent() would also pass with equal counts above zero, so both sides are
            // compared with 0 here.
            EXPECT_EQ(live[uid].keys, 0);
            orvek::key_user* u = orvek::key_user_lookup(uid);
            EXPECT_EQ(u->qnkeys, 0);
            EXPECT_EQ(u->qnbytes, 0);
            orvek::key_user_put(u);
        }
    });
}

}  // namespace
