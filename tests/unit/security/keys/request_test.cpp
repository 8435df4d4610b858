// Key requests through a type that builds its keys itself: construction
// with an authorisation key, reuse of a constructed key, negative keys
// that fail at once until their timeout, and the creation rules.
#include "keys_support.h"

using namespace keys_test;
using orvek::key;

namespace {

// Registers a key type whose request_key hook, req_build(), constructs the key during the request,
// so the request path can be tested without a helper program. Tests go through request() or the
// kernel entry points and read built to tell a found key from a constructed one, with reject_next
// choosing the outcome. SetUp() resets both before each test, while revokes is reset by the test
// that reads it. An earlier key is found again only through the caller's keyrings, which is why
// tests install their ring as the session keyring.
int built;
// Stays in force for all later constructions until a test or SetUp() clears it.
bool reject_next;

// Reserves the length and stores no bytes, so the tests can check datalen but not the content.
int req_instantiate(key* k, orvek::key_preparsed_payload* prep) { return orvek::key_payload_reserve(k, prep->datalen); }

// The type's own construction: instantiates the target with the callout,
// or rejects it, acting through the authorisation key.
int req_build(key* authkey, void*)
{
    ++built;
    // Gives a counted reference to the authorisation record, dropped below on both outcomes, or
    // null when the authorisation can no longer be used.
    orvek::request_key_auth* rka = orvek::request_key_auth_get(authkey);
    if (!rka)
        return -EKEYREVOKED;
    EXPECT_STREQ(rka->op, "create");
    int ret;
    // The target becomes a negative key for 60 seconds. The error is passed as a positive number
    // and comes back to requesters as -ENOKEY. No keyring is named here or below, as the request
    // itself links the key to its destination.
    if (reject_next)
        ret = orvek::key_reject_and_link(rka->target_key, 60, ENOKEY, nullptr, authkey);
    else
        ret = orvek::key_instantiate_and_link(rka->target_key, rka->callout_info, rka->callout_len, nullptr, authkey);
    orvek::request_key_auth_put(rka);
    return ret;
}

int revokes;
void req_revoke(key*) { ++revokes; }

// The missing update hook matters to the creation test: an existing key of this type cannot be
// changed in place.
orvek::key_type key_type_req = {
    .name = "req-test",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = req_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = req_revoke,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .request_key = req_build,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

class KeyRequest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        static bool registered;
        // Nothing unregisters the type, so it outlives the single test, and registering the same
        // name twice would be refused.
        if (!registered)
            run([] { ASSERT_EQ(orvek::register_key_type(&key_type_req), 0); });
        registered = true;
        built = 0;
        reject_next = false;
    }
};

// A null callout asks for a search without construction, and its length must then be 0 because
// strlen() cannot take null. Returns a key whose reference the caller must put, or an error
// pointer.
key* request(const char* desc, const char* callout, key* dest)
{
    return orvek::request_key_and_link(&key_type_req, desc, nullptr, callout, callout ? strlen(callout) : 0,
                                       nullptr, dest, orvek::KEY_ALLOC_IN_QUOTA);
}

TEST_F(KeyRequest, ConstructedKeyIsLinkedAndReused)
{
    run([] {
        key* ring = new_keyring("req-dest");
        EXPECT_EQ(orvek::PTR_ERR(request("absent", nullptr, ring)), -ENOKEY) << "no callout, no construction";
        EXPECT_EQ(built, 0);
        key* k = request("built", "payload", ring);
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_EQ(built, 1);
        EXPECT_EQ(orvek::wait_for_key_construction(k, false), 0);
        EXPECT_TRUE(orvek::key_is_positive(k));
        // "payload" has seven characters, and the callout's length became the key's.
        EXPECT_EQ(k->datalen, 7u);
        EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
        // Once the destination is the caller's session keyring, a second
        // request finds the key there.
        orvek::cred* nw = orvek::prepare_creds();
        orvek::install_session_keyring_to_cred(nw, ring);
        // commit_creds() takes over the reference from prepare_creds(), so nw is not put here.
        orvek::commit_creds(nw);
        key* again = request("built", "payload", ring);
        EXPECT_EQ(again, k);
        EXPECT_EQ(built, 1) << "found, not built again";
        orvek::key_put(again);
        orvek::key_put(k);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

// A destination that is no keyring is refused, and the key named as one
// is left as it was (its lock untouched).
TEST_F(KeyRequest, ADestinationThatIsNoKeyringIsRefused)
{
    run([] {
        key* ring = new_keyring("req-notdir");
        key* plain = add_user_key(ring, "plain", "data");
        ASSERT_FALSE(orvek::IS_ERR(plain));
        // The destination is refused before construction starts, which is why built stays 0.
        EXPECT_EQ(orvek::PTR_ERR(request("wanted", "payload", plain)), -ENOTDIR);
        EXPECT_EQ(built, 0);
        {
            orvek::rwsem_write_guard g(&plain->sem);  // free, not over-released
        }
        EXPECT_EQ(orvek::key_update(orvek::make_key_ref(plain, true), "more", 4), 0);
        EXPECT_EQ(plain->datalen, 4u);
        orvek::key_put(plain);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

TEST_F(KeyRequest, NegativeKeyFailsAtOnceUntilItsTimeout)
{
    key* ring = nullptr;
    run([&] {
        ring = new_keyring("req-neg");
        orvek::cred* nw = orvek::prepare_creds();
        orvek::install_session_keyring_to_cred(nw, ring);
        orvek::commit_creds(nw);
        reject_next = true;
        // The requester that started the construction still gets the key itself and learns of the
        // rejection by waiting. A later request that finds the negative key gets the error
        // straight away.
        key* k = request("refused", "x", ring);
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_EQ(orvek::wait_for_key_construction(k, false), -ENOKEY);
        orvek::key_put(k);
        EXPECT_EQ(orvek::PTR_ERR(request("refused", "x", ring)), -ENOKEY);
        EXPECT_EQ(built, 1) << "a negative key fails at once";
    });
    // One second more than the 60 that req_build() gives a rejected key.
    run_ticks(61 * orvek::HZ);
    run([&] {
        orvek::cred* nw = orvek::prepare_creds();
        orvek::install_session_keyring_to_cred(nw, ring);
        orvek::commit_creds(nw);
        reject_next = false;
        key* k = request("refused", "now", ring);
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_EQ(built, 2) << "the expired negative key is skipped";
        EXPECT_TRUE(orvek::key_is_positive(k));
        orvek::key_put(k);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

TEST_F(KeyRequest, KernelRequestsWaitOrOnlyLook)
{
    run([] {
        key* ring = new_keyring("req-kernel");
        orvek::cred* nw = orvek::prepare_creds();
        orvek::install_session_keyring_to_cred(nw, ring);
        orvek::commit_creds(nw);
        EXPECT_EQ(orvek::PTR_ERR(orvek::request_key_rcu(&key_type_req, "kernel", nullptr)), -ENOKEY);
        EXPECT_EQ(built, 0) << "the lookup never constructs";
        // Waits for construction before it returns, so the key can be used without the separate
        // wait that request() needs.
        key* k = orvek::request_key_tag(&key_type_req, "kernel", nullptr, "data");
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_TRUE(orvek::key_is_positive(k));
        key* seen = orvek::request_key_rcu(&key_type_req, "kernel", nullptr);
        EXPECT_EQ(seen, k);
        orvek::key_put(seen);
        reject_next = true;
        // The wait is built in here too, so a rejection comes back as an error pointer and there
        // is no key to put.
        EXPECT_EQ(orvek::PTR_ERR(orvek::request_key_with_auxdata(&key_type_req, "refused-k", nullptr, "x", 1,
                                                                 nullptr)),
                  -ENOKEY);
        orvek::key_put(k);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

TEST_F(KeyRequest, CreateRefusesDuplicatesAndRevokeRunsOnce)
{
    run([] {
        key* ring = new_keyring("req-create");
        orvek::key_ref_t a =
            orvek::key_create(owned(ring), "req-test", "dup", "1", 1, orvek::KEY_PERM_UNDEF, orvek::KEY_ALLOC_IN_QUOTA);
        ASSERT_FALSE(orvek::IS_ERR(a));
        EXPECT_EQ(orvek::PTR_ERR(orvek::key_create(owned(ring), "req-test", "dup", "2", 1, orvek::KEY_PERM_UNDEF,
                                                   orvek::KEY_ALLOC_IN_QUOTA)),
                  -EEXIST);
        // Without an update slot, create-or-update adds a new key that
        // replaces the old link.
        orvek::key_ref_t b = orvek::key_create_or_update(owned(ring), "req-test", "dup", "3", 1,
                                                         orvek::KEY_PERM_UNDEF, orvek::KEY_ALLOC_IN_QUOTA);
        ASSERT_FALSE(orvek::IS_ERR(b));
        // The reference in a keeps the replaced key alive although the ring no longer links it, so
        // the two can be compared and a can be used further down.
        EXPECT_NE(orvek::key_ref_to_ptr(a), orvek::key_ref_to_ptr(b));
        EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
        EXPECT_EQ(orvek::PTR_ERR(orvek::key_create_or_update(owned(ring), "no-such-type", "x", "3", 1,
                                                             orvek::KEY_PERM_UNDEF, 0)),
                  -ENODEV);
        EXPECT_EQ(orvek::PTR_ERR(orvek::key_create_or_update(owned(orvek::key_ref_to_ptr(a)), "req-test", "x", "3",
                                                             1, orvek::KEY_PERM_UNDEF, 0)),
                  -ENOTDIR);
        // A key is instantiated once; a second attempt must not overwrite its payload.
        EXPECT_EQ(orvek::key_instantiate_and_link(orvek::key_ref_to_ptr(a), "4", 1, nullptr, nullptr), -EBUSY);
        revokes = 0;
        orvek::key_revoke(orvek::key_ref_to_ptr(a));
        // The key is already revoked, so this call must not reach the type's hook again.
        orvek::key_revoke(orvek::key_ref_to_ptr(a));
        EXPECT_EQ(revokes, 1);
        // Serial numbers below 3 are not handed out to keys.
        EXPECT_GE(orvek::key_ref_to_ptr(a)->serial, 3);
        orvek::key_ref_put(a);
        orvek::key_ref_put(b);
        orvek::keyring_clear(ring);
        orvek::key_put(ring);
    });
}

}  // namespace
