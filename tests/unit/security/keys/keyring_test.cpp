// Keyrings: cycle checks, the nesting limit, reads, replacement and moves
// of links, named keyrings, and short descriptions told apart.
#include <vector>

#include "keys_support.h"

using namespace keys_test;
using orvek::key;

namespace {

// The cases call the key functions directly with kernel pointers. new_keyring and add_user_key
// each return a reference that the case must put, apart from the references the links hold. Links
// are checked in two ways: nr_leaves_on_tree counts them, and datalen is their quota charge of 4
// bytes a link.
class Keyring : public KeysTest {};

TEST_F(Keyring, LinkingThatClosesACycleIsRefused)
{
    run([] {
        key* a = new_keyring("cycle-a");
        key* b = new_keyring("cycle-b");
        // The keyring comes first and the key to put in it second: a now holds b, so linking a
        // into b would close the loop.
        ASSERT_EQ(orvek::key_link(a, b), 0);
        EXPECT_EQ(orvek::key_link(b, a), -EDEADLK);
        EXPECT_EQ(orvek::key_link(a, a), -EDEADLK);
        // The refusal must leave b as it was, with neither a link nor a charge.
        EXPECT_EQ(b->keys.nr_leaves_on_tree, 0u);
        EXPECT_EQ(b->datalen, 0u) << "a refused link is not charged";
        orvek::key_put(a);
        orvek::key_put(b);
    });
}

// A chain of 8 nested keyrings: a search from the top reaches the keys of
// the top 7 only, and linking the top into another nests too deep.
TEST_F(Keyring, NestingLimitIsSixBelowTheStart)
{
    run([] {
        std::vector<key*> chain;
        std::vector<key*> keys;
        // Level i gets the keyring "chain<i>", linked into the one before it, and a key "in<i>" of
        // its own.
        for (int i = 0; i < 8; ++i) {
            chain.push_back(new_keyring(("chain" + std::to_string(i)).c_str()));
            ASSERT_FALSE(orvek::IS_ERR(chain.back()));
            if (i > 0) {
                ASSERT_EQ(orvek::key_link(chain[size_t(i - 1)], chain.back()), 0);
            }
            keys.push_back(add_user_key(chain.back(), ("in" + std::to_string(i)).c_str(), "x"));
        }
        // "in6" lies in the seventh keyring, six below the start, and is found; "in7" lies one
        // deeper.
        for (int i = 0; i < 8; ++i) {
            orvek::key_ref_t r = orvek::keyring_search(owned(chain[0]), &orvek::key_type_user,
                                                       ("in" + std::to_string(i)).c_str(), true);
            if (i < 7) {
                ASSERT_FALSE(orvek::IS_ERR(r)) << i;
                EXPECT_EQ(orvek::key_ref_to_ptr(r), keys[size_t(i)]);
                // Possession is not worked out here: owned() marks the starting reference as
                // possessed, and the result carries the mark on.
                EXPECT_TRUE(orvek::is_key_possessed(r));
                orvek::key_ref_put(r);
            } else {
                // The depth limit ends the search with the plain not-found result and has no error
                // of its own.
                EXPECT_EQ(orvek::PTR_ERR(r), -EAGAIN);
            }
        }
        // Without recursion only the keyring's own keys.
        EXPECT_EQ(orvek::PTR_ERR(orvek::keyring_search(owned(chain[0]), &orvek::key_type_user, "in1", false)),
                  -EAGAIN);
        key* top = new_keyring("chain-top");
        // chain[0] brings eight nested keyrings and is refused; chain[1], a level further down,
        // brings seven. The refused attempt leaves top usable for the second one.
        EXPECT_EQ(orvek::key_link(top, chain[0]), -ELOOP);
        EXPECT_EQ(orvek::key_link(top, chain[1]), 0) << "seven levels fit";
        for (key* k : keys)
            orvek::key_put(k);
        for (key* k : chain)
            orvek::key_put(k);
        orvek::key_put(top);
    });
}

TEST_F(Keyring, ReadWantsWholeSerialsAndReportsTheFullLength)
{
    run([] {
        key* r = new_keyring("reader");
        key* k[3];
        for (int i = 0; i < 3; ++i)
            k[i] = add_user_key(r, ("r" + std::to_string(i)).c_str(), "x");
        char buf[8];
        // A serial takes 4 bytes, and 6 is not a multiple of that.
        EXPECT_EQ(orvek::key_type_keyring.read(r, buf, 6), -EINVAL);
        // There is room for two of the three serials. The return value is still the full 12, from
        // which a caller can tell that its buffer was too small.
        EXPECT_EQ(orvek::key_type_keyring.read(r, buf, 8), 12);
        orvek::key_serial_t got[2];
        memcpy(got, buf, sizeof(got));
        // Which two serials come out depends on the order of the tree, so the test counts matches
        // and does not expect particular keys.
        int found = 0;
        for (orvek::key_serial_t s : got)
            for (key* x : k)
                found += x->serial == s;
        EXPECT_EQ(found, 2);
        EXPECT_EQ(orvek::key_type_keyring.read(r, nullptr, 0), 12);
        for (key* x : k)
            orvek::key_put(x);
        orvek::key_put(r);
    });
}

TEST_F(Keyring, EqualIndexKeyReplacesTheLinkWithoutNewCharge)
{
    run([] {
        key* r1 = new_keyring("rep1");
        key* r2 = new_keyring("rep2");
        key* a = add_user_key(r1, "same", "first");
        key* b = add_user_key(r2, "same", "second");
        // Type and description are equal, but the keys were made in different keyrings and must be
        // two objects, or the replacement below would prove nothing.
        ASSERT_NE(a, b);
        ASSERT_EQ(r1->datalen, 4u);
        // The link to b takes the place of the link to a: still one leaf, and still 4 bytes
        // charged.
        ASSERT_EQ(orvek::key_link(r1, b), 0);
        EXPECT_EQ(r1->datalen, 4u);
        EXPECT_EQ(r1->keys.nr_leaves_on_tree, 1u);
        orvek::key_ref_t found = orvek::keyring_search(owned(r1), &orvek::key_type_user, "same", false);
        EXPECT_EQ(orvek::key_ref_to_ptr(found), b);
        orvek::key_ref_put(found);
        // r1 no longer links a, but the reference from add_user_key has kept it alive until here.
        for (key* x : {a, b, r1, r2})
            orvek::key_put(x);
    });
}

TEST_F(Keyring, ExclusiveMoveOntoAnEqualLinkChangesNothing)
{
    run([] {
        key* from = new_keyring("from");
        key* to = new_keyring("to");
        key* a = add_user_key(from, "m", "1");
        key* b = add_user_key(to, "m", "2");
        // The flag 0x1 makes the move exclusive: it fails if the target already links a key of the
        // same type and description. Both keyrings must then keep their link and its charge.
        EXPECT_EQ(orvek::key_move(a, from, to, 0x1), -EEXIST);
        EXPECT_EQ(from->keys.nr_leaves_on_tree, 1u);
        EXPECT_EQ(to->keys.nr_leaves_on_tree, 1u);
        EXPECT_EQ(from->datalen, 4u);
        EXPECT_EQ(to->datalen, 4u);
        key* c = add_user_key(from, "other", "3");
        // Nothing in the target equals "other", so the exclusive move goes through and 4 bytes of
        // charge move along: from drops from 8 to 4, to rises from 4 to 8.
        EXPECT_EQ(orvek::key_move(c, from, to, 0x1), 0);
        EXPECT_EQ(from->datalen, 4u);
        EXPECT_EQ(to->datalen, 8u);
        // c has already left from, so there is no link to move.
        EXPECT_EQ(orvek::key_move(c, from, to, 0), -ENOENT);
        EXPECT_EQ(orvek::key_move(a, from, to, 0), 0) << "without the flag it replaces";
        EXPECT_EQ(from->datalen, 0u);
        // The link to a replaced the one to b, so the target's charge stays at 8 while from is
        // empty.
        EXPECT_EQ(to->datalen, 8u);
        for (key* x : {a, b, c, from, to})
            orvek::key_put(x);
    });
}

TEST_F(Keyring, HiddenAndAnonymousNamesAreNotFound)
{
    run([] {
        key* hidden = new_keyring(".hidden-ring");
        key* named = new_keyring("named-ring");
        EXPECT_EQ(orvek::PTR_ERR(orvek::find_keyring_by_name(".hidden-ring", false)), -ENOKEY);
        key* found = orvek::find_keyring_by_name("named-ring", false);
        EXPECT_EQ(found, named);
        orvek::key_put(found);
        EXPECT_EQ(orvek::PTR_ERR(orvek::find_keyring_by_name("named-ring", true)), -ENOKEY)
            << "not a user keyring";
        EXPECT_EQ(orvek::PTR_ERR(orvek::find_keyring_by_name(nullptr, false)), -EINVAL);
        // The case still holds its reference, so the keyring exists; being revoked is enough to
        // hide it from the lookup by name.
        orvek::key_revoke(named);
        EXPECT_EQ(orvek::PTR_ERR(orvek::find_keyring_by_name("named-ring", false)), -ENOKEY);
        orvek::key_put(hidden);
        orvek::key_put(named);
    });
}

// Keys of one type and domain whose descriptions of 1 or 2 bytes differ
// only there: the second index word tells them apart.
TEST_F(Keyring, ShortDescriptionsAreToldApart)
{
    run([] {
        key* r = new_keyring("short");
        // Covers one and two bytes, the same letters in another order, and two longer descriptions
        // that share their first two bytes.
        const char* descs[] = {"a", "b", "ab", "ba", "aa", "abc", "abd"};
        std::vector<key*> ks;
        for (const char* d : descs)
            ks.push_back(add_user_key(r, d, d));
        // Had two descriptions been taken for equal, the later key would have replaced the earlier
        // one and fewer than seven links would be left.
        EXPECT_EQ(r->keys.nr_leaves_on_tree, std::size(descs));
        for (size_t i = 0; i < std::size(descs); ++i) {
            orvek::key_ref_t f = orvek::keyring_search(owned(r), &orvek::key_type_user, descs[i], false);
            EXPECT_EQ(orvek::key_ref_to_ptr(f), ks[i]) << descs[i];
            orvek::key_ref_put(f);
        }
        for (key* k : ks)
            orvek::key_put(k);
        orvek::key_put(r);
    });
}

// Many keyrings and keys in one keyring: the hash keeps keyrings in the
// first branch, so a recursive search still finds keys nested in all.
TEST_F(Keyring, NestedKeyringsAreFoundAmongManyKeys)
{
    run([] {
        cap_test::become(cap_test::cred_ids{});
        key* top = new_keyring("many");
        std::vector<key*> held;
        for (int i = 0; i < 40; ++i)
            held.push_back(add_user_key(top, ("leaf" + std::to_string(i)).c_str(), "v"));
        for (int i = 0; i < 40; ++i) {
            // Passing top as the destination links the new keyring into it on creation.
            key* sub = new_keyring(("sub" + std::to_string(i)).c_str(), top);
            held.push_back(sub);
            held.push_back(add_user_key(sub, ("deep" + std::to_string(i)).c_str(), "v"));
        }
        // Samples six of the forty: 0, 7, 14, 21, 28 and 35.
        for (int i = 0; i < 40; i += 7) {
            orvek::key_ref_t f =
                orvek::keyring_search(owned(top), &orvek::key_type_user, ("deep" + std::to_string(i)).c_str(), true);
            EXPECT_FALSE(orvek::IS_ERR(f)) << i;
            // The check above does not end the test, and an error value must not be put like a
            // reference.
            if (!orvek::IS_ERR(f))
                orvek::key_ref_put(f);
        }
        for (key* k : held)
            orvek::key_put(k);
        orvek::key_put(top);
    });
}

}  // namespace
