// The associative array against a std::map: random inserts, replacements,
// deletes and gc over 128-bit keys with long shared prefixes; the shortcut
// and fold shapes; and readers run between an edit's ordered stores.
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/assoc_array.h>
#include <orvek/err.h>

#include "../../kernel/rcu/rcu_support.h"

namespace {

using orvek::assoc_array;
using orvek::assoc_array_edit;
using orvek::assoc_array_node;
using orvek::assoc_array_ptr;
using orvek::assoc_array_shortcut;

using key128 = std::array<uint32_t, 4>;

// Objects are 8-byte aligned, so bit 0 of their address is clear.
struct alignas(8) object {
    // Bit 0 of the key is the lowest bit of word 0, so bit 40 is bit 8 of word 1.
    key128 key;
    int refs = 1;  // the array's reference, and those gc's keep() takes
    // Numbered from 1 by the fixture's insert(); -1 marks an object that a gc pass in the random
    // test dropped.
    int generation = 0;
};

// Returns the whole word that holds bit `level`, not shifted down to it: level 40 gives all of
// word 1. The level must stay below 128.
unsigned long chunk_of(const key128& k, int level) { return k[size_t(level / 32)]; }

// Finds the lowest bit at which the keys differ, or -1 for equal keys. If word 1 is 0x45 in one
// and 0x145 in the other, the XOR is 0x100 and the result is 32 + 8 = 40. The test for a non-zero
// x also guards __builtin_ctz, which is undefined for 0.
int diff_keys(const key128& a, const key128& b)
{
    for (int i = 0; i < 4; ++i)
        if (uint32_t x = a[size_t(i)] ^ b[size_t(i)])
            return i * 32 + __builtin_ctz(x);
    return -1;
}

// The second argument of compare_object and diff_objects is a key, not another object. free_object
// only drops a count; the memory stays with the fixture's pool_, so a test can still read refs
// after the release.
const orvek::assoc_array_ops test_ops = {
    .get_key_chunk = [](const void* k, int level) { return chunk_of(*static_cast<const key128*>(k), level); },
    .get_object_key_chunk = [](const void* o, int level) { return chunk_of(static_cast<const object*>(o)->key, level); },
    .compare_object = [](const void* o, const void* k) { return static_cast<const object*>(o)->key == *static_cast<const key128*>(k); },
    .diff_objects = [](const void* o, const void* k) { return diff_keys(static_cast<const object*>(o)->key, *static_cast<const key128*>(k)); },
    .free_object = [](void* o) { static_cast<object*>(o)->refs--; },
};

// The slot that a key takes in a node at `level`. Levels are multiples of 4, so the four bits
// never straddle two words: with word 1 at 0x245, level 40 gives slot 2.
int nibble(const key128& k, int level) { return int((k[size_t(level / 32)] >> (level % 32)) & 15); }

// Checks the tree's shape: counts, back pointers, parent slots, shortcut
// prefixes and the slot every leaf below a node's metadata slot must share.
// Returns the leaves found.
class shape_checker {
public:
    // Adds up over every checker in the process, so a test that relies on it has to zero it first.
    static inline int shortcuts_seen = 0;

    explicit shape_checker(const assoc_array& a) : array_(a) {}
    std::vector<const object*> run()
    {
        leaves_.clear();
        if (array_.root) {
            // A parent slot of -1 says that the root has no parent, which turns the parent slot
            // checks off.
            unsigned long n = check(array_.root, nullptr, -1, 0, {});
            EXPECT_EQ(n, array_.nr_leaves_on_tree);
        } else {
            EXPECT_EQ(array_.nr_leaves_on_tree, 0u);
        }
        return leaves_;
    }

private:
    // The nibble at `level` has to equal `slot` in every leaf below; one is added for each
    // metadata slot on the way down.
    struct constraint {
        int level;
        int slot;
    };
    // A node at `level` (or a shortcut above a node: level is that of its
    // parent plus 4). Every leaf below must satisfy the path constraints.
    unsigned long check(assoc_array_ptr* p, assoc_array_ptr* back, int parent_slot, int level,
                        std::vector<constraint> path)
    {
        if (orvek::assoc_array_ptr_is_shortcut(p)) {
            assoc_array_shortcut* s = orvek::assoc_array_ptr_to_shortcut(p);
            EXPECT_EQ(s->back_pointer, back);
            if (parent_slot >= 0) {
                EXPECT_EQ(s->parent_slot, parent_slot);
            }
            EXPECT_TRUE(!back || !orvek::assoc_array_ptr_is_shortcut(back)) << "shortcut below a shortcut";
            EXPECT_GE(s->skip_to_level, level);
            EXPECT_EQ(s->skip_to_level % 4, 0);
            ++shortcuts_seen;
            // Works as a stack of the shortcuts above the current position. It is popped once the
            // subtree is done, so a leaf is not compared with shortcuts on other branches.
            first_sc_.push_back(s);
            unsigned long n = check(s->next_node, p, 0, s->skip_to_level, path);
            first_sc_.pop_back();
            EXPECT_NE(orvek::assoc_array_ptr_to_node(s->next_node)->back_pointer, nullptr);
            return n;
        }
        assoc_array_node* node = orvek::assoc_array_ptr_to_node(p);
        EXPECT_EQ(node->back_pointer, back);
        // Directly below a shortcut the node's own parent slot is not checked; the slot in the
        // node above is the shortcut's to record.
        if (parent_slot >= 0 && !(back && orvek::assoc_array_ptr_is_shortcut(back))) {
            EXPECT_EQ(node->parent_slot, parent_slot);
        }
        unsigned long n = 0;
        for (int i = 0; i < 16; ++i) {
            assoc_array_ptr* q = node->slots[i];
            if (!q)
                continue;
            if (orvek::assoc_array_ptr_is_leaf(q)) {
                auto* o = static_cast<const object*>(orvek::assoc_array_ptr_to_leaf(q));
                // The leaf's own slot in this node is not among the constraints: a leaf may sit in
                // any free slot, and only the metadata slots above it bind its key.
                for (const constraint& c : path)
                    EXPECT_EQ(nibble(o->key, c.level), c.slot) << "leaf off its path";
                // The comparison starts at bit 0, so index_key has to hold the full prefix from
                // the root and not just the skipped bits. For a skip to 40 that is word 0 and the
                // low 8 bits of word 1.
                for (assoc_array_shortcut* s : first_sc_)
                    for (int b = 0; b < s->skip_to_level; ++b)
                        EXPECT_EQ((o->key[size_t(b / 32)] >> (b % 32)) & 1, (s->index_key[b / 32] >> (b % 32)) & 1)
                            << "shortcut prefix bit " << b;
                leaves_.push_back(o);
                ++n;
                continue;
            }
            // Each child gets its own copy of the path, so a constraint added for one slot does
            // not leak into the next.
            auto sub = path;
            sub.push_back({level, i});
            n += check(q, p, i, level + 4, sub);
        }
        // The count covers the whole subtree, not just the leaves held directly in this node's
        // slots.
        EXPECT_EQ(n, node->nr_leaves_on_branch);
        return n;
    }

    const assoc_array& array_;
    std::vector<const object*> leaves_;
    std::vector<assoc_array_shortcut*> first_sc_;
};

// Holds the array beside a std::map model of what it should contain. Edits made directly on the
// array, as gc and clear are, must be mirrored in model_ by the test before it calls verify().
class AssocArray : public rcu_test::RcuTest {
protected:
    // The array is destroyed first, which drops the last reference on objects still in it. Objects
    // removed earlier are released only after a grace period, so a test needs a verify() or
    // grace_period() after its last edit for the counts to be 0 here.
    void TearDown() override
    {
        orvek::assoc_array_destroy(&array_, &test_ops);
        for (auto& o : pool_)
            EXPECT_EQ(o->refs, 0) << "every object released once";
        RcuTest::TearDown();
    }

    // Objects live on the heap behind unique_ptr, so their addresses hold when pool_ grows, and
    // they outlast their removal from the array.
    object* make(const key128& k)
    {
        pool_.push_back(std::make_unique<object>());
        pool_.back()->key = k;
        return pool_.back().get();
    }

    // An equal key replaces the object in both the array and the model; the old one stays in pool_
    // for the count check in TearDown(). A failed ASSERT leaves only this helper, not the calling
    // test.
    void insert(const key128& k)
    {
        object* o = make(k);
        o->generation = ++generation_;
        assoc_array_edit* e = orvek::assoc_array_insert(&array_, &test_ops, &o->key, o);
        ASSERT_FALSE(orvek::IS_ERR(e));
        orvek::assoc_array_apply_edit(e);
        model_[k] = o;
    }

    // A null edit means that the key is not in the array; there is then nothing to apply and the
    // model stays as it is.
    bool erase(const key128& k)
    {
        assoc_array_edit* e = orvek::assoc_array_delete(&array_, &test_ops, &k);
        EXPECT_FALSE(orvek::IS_ERR(e));
        if (!e)
            return false;
        orvek::assoc_array_apply_edit(e);
        model_.erase(k);
        return true;
    }

    // The tree and the model agree, by shape, find and iteration.
    void verify()
    {
        // Lets the deferred releases run first, as the check below wants exactly one reference on
        // each live object.
        grace_period();
        auto leaves = shape_checker(array_).run();
        EXPECT_EQ(leaves.size(), model_.size());
        EXPECT_EQ(array_.nr_leaves_on_tree, model_.size());
        for (auto& [k, o] : model_) {
            EXPECT_EQ(orvek::assoc_array_find(&array_, &test_ops, &k), o);
            EXPECT_EQ(o->refs, 1);
        }
        // A set would hide a leaf visited twice, but the shape checker's leaves are a vector, so a
        // leaf stored in two slots already shows up in its size.
        std::set<const object*> seen;
        orvek::assoc_array_iterate(&array_, [](const void* o, void* d) {
            static_cast<std::set<const object*>*>(d)->insert(static_cast<const object*>(o));
            return 0;
        }, &seen);
        EXPECT_EQ(seen.size(), model_.size());
    }

    assoc_array array_{};
    // Ordered by key value and not by address, so picking the n-th entry with a seeded generator
    // gives the same key on every run.
    std::map<key128, object*> model_;
    std::vector<std::unique_ptr<object>> pool_;
    int generation_ = 0;
};

// Keys sharing bits 0-39 and differing in the nibble at bit 40.
key128 shared_prefix_key(int nibble_at_40, uint32_t tail)
{
    // The nibble fills bits 40-43 and the tail bits 64-95; bits 44-63 are zero. Nibble 2 makes
    // word 1 equal to 0x245.
    return {0x89abcdefu, 0x00000045u | (uint32_t(nibble_at_40) << 8), tail, 0};
}

TEST_F(AssocArray, SeventeenthKeyAgreeingToBit40BuildsShortcut)
{
    // Sixteen leaves just fill one node's slots, eight with nibble 0 and eight with nibble 1; the
    // next insert has to split it.
    for (int i = 0; i < 16; ++i)
        insert(shared_prefix_key(i % 2, uint32_t(i)));
    insert(shared_prefix_key(2, 99));
    verify();
    // The old root node is replaced by a shortcut over the shared bits.
    assoc_array_ptr* p = array_.root;
    ASSERT_TRUE(orvek::assoc_array_ptr_is_shortcut(p));
    assoc_array_shortcut* s = orvek::assoc_array_ptr_to_shortcut(p);
    EXPECT_EQ(s->skip_to_level, 40);
    EXPECT_EQ(s->index_key[0], 0x89abcdefu);
    EXPECT_EQ(s->index_key[1], 0x45u);
    assoc_array_node* a = orvek::assoc_array_ptr_to_node(s->next_node);
    // Seventeen leaves cannot all sit in sixteen slots, so at least one group must have moved into
    // a node of its own.
    int subnodes = 0;
    for (assoc_array_ptr* q : a->slots)
        subnodes += q && orvek::assoc_array_ptr_is_node(q);
    EXPECT_GE(subnodes, 1);
    EXPECT_EQ(a->nr_leaves_on_branch, 17u);
}

TEST_F(AssocArray, EqualKeyReplacesAndFreesOld)
{
    // The key is alone in the array, so the model's first entry is the object about to be
    // replaced.
    insert({1, 2, 3, 4});
    object* old = model_.begin()->second;
    insert({1, 2, 3, 4});
    EXPECT_EQ(array_.nr_leaves_on_tree, 1u);
    EXPECT_EQ(old->refs, 1) << "freed only after a grace period";
    grace_period();
    EXPECT_EQ(old->refs, 0);
    verify();
}

TEST_F(AssocArray, DeletingOnlyObjectEmptiesRoot)
{
    insert({7, 0, 0, 0});
    key128 absent{8, 0, 0, 0};
    EXPECT_EQ(orvek::assoc_array_delete(&array_, &test_ops, &absent), nullptr);
    EXPECT_TRUE(erase({7, 0, 0, 0}));
    // Deleting the last leaf drops the root altogether, whereas a gc that keeps nothing leaves an
    // empty node there.
    EXPECT_EQ(array_.root, nullptr);
    EXPECT_EQ(array_.nr_leaves_on_tree, 0u);
    verify();
}

TEST_F(AssocArray, DeleteFromSeventeenFoldsIntoOneNode)
{
    // The nibble repeats every three keys, and the tail i keeps all seventeen distinct. Removing
    // one brings the count down to what a single node can hold, which triggers the fold.
    for (int i = 0; i < 17; ++i)
        insert(shared_prefix_key(i % 3, uint32_t(i)));
    verify();
    EXPECT_TRUE(erase(shared_prefix_key(0, 0)));
    verify();
    // Sixteen leaves in a single node below the root shortcut.
    assoc_array_ptr* p = array_.root;
    while (orvek::assoc_array_ptr_is_shortcut(p))
        p = orvek::assoc_array_ptr_to_shortcut(p)->next_node;
    assoc_array_node* n = orvek::assoc_array_ptr_to_node(p);
    int leaves = 0;
    for (assoc_array_ptr* q : n->slots) {
        EXPECT_FALSE(q && orvek::assoc_array_ptr_is_meta(q));
        leaves += q != nullptr;
    }
    EXPECT_EQ(leaves, 16);
}

// A fold leaves sixteen leaves sharing the next nibble in one node below the
// shortcut; a seventeenth that shares it too puts a longer shortcut in the
// old one's place, never one shortcut below another.
TEST_F(AssocArray, ClusterBelowShortcutReplacesIt)
{
    // The tail sits in word 2, so i << 8 varies the nibble at bit 64 + 8 = 72. The extra key with
    // nibble 1 at bit 40 forces a split, and its removal folds the tree again.
    for (int i = 0; i < 16; ++i)
        insert(shared_prefix_key(0, uint32_t(i) << 8));
    insert(shared_prefix_key(1, 0));
    EXPECT_TRUE(erase(shared_prefix_key(1, 0)));
    verify();
    // The tail 0x1000 has nibble 0 at bit 72, as i = 0 has, and parts from it only at bit 76. The
    // seventeen keys together still first differ at 72.
    insert(shared_prefix_key(0, 16u << 8));
    verify();
    assoc_array_ptr* p = array_.root;
    ASSERT_TRUE(orvek::assoc_array_ptr_is_shortcut(p));
    assoc_array_shortcut* s = orvek::assoc_array_ptr_to_shortcut(p);
    EXPECT_EQ(s->skip_to_level, 72) << "the tails first differ at bit 72";
    EXPECT_EQ(s->back_pointer, nullptr);
    EXPECT_TRUE(orvek::assoc_array_ptr_is_node(s->next_node));
    EXPECT_EQ(orvek::assoc_array_ptr_to_node(s->next_node)->nr_leaves_on_branch, 17u);
    // Back to sixteen leaves, so this delete exercises the fold below the longer shortcut.
    EXPECT_TRUE(erase(shared_prefix_key(0, 3u << 8)));
    verify();
}

TEST_F(AssocArray, GcKeepingNothingLeavesEmptyRootNode)
{
    for (uint32_t i = 0; i < 40; ++i)
        insert({i * 0x01010101u, i, 0, 0});
    ASSERT_EQ(orvek::assoc_array_gc(&array_, &test_ops, [](void*, void*) { return false; }, nullptr), 0);
    // gc bypasses erase(), so the model has to be emptied by hand.
    model_.clear();
    ASSERT_NE(array_.root, nullptr);
    ASSERT_TRUE(orvek::assoc_array_ptr_is_node(array_.root));
    for (assoc_array_ptr* q : orvek::assoc_array_ptr_to_node(array_.root)->slots)
        EXPECT_EQ(q, nullptr);
    verify();
}

TEST_F(AssocArray, ClearEmptiesAndReleasesAll)
{
    // Clearing an array that has no root yields no edit, so there is nothing to apply.
    assoc_array_edit* none = orvek::assoc_array_clear(&array_, &test_ops);
    EXPECT_EQ(none, nullptr);
    for (uint32_t i = 0; i < 50; ++i)
        insert({i, 0xffffffffu, i, 0});
    assoc_array_edit* e = orvek::assoc_array_clear(&array_, &test_ops);
    ASSERT_NE(e, nullptr);
    orvek::assoc_array_apply_edit(e);
    model_.clear();
    verify();
}

// Random operations over key families with long shared prefixes: the tree
// must agree with the model after every step. Inserts outnumber deletes so
// that families outgrow a node and shortcuts are built, split and folded.
TEST_F(AssocArray, RandomOperationsMatchMap)
{
    std::mt19937 rng(12345);
    // The counter is static and earlier tests add to it; without the reset the last check could
    // pass on their shortcuts.
    shape_checker::shortcuts_seen = 0;
    struct family {
        key128 base;
        key128 vary;  // bits that may differ
    };
    // The first family has only 16 possible keys, the second and third 256 each, the fourth 64,
    // and the last varies a whole word. The first two share their first 64 bits, and the third and
    // last share a zero base, so families also meet in common branches.
    const family families[] = {
        {{0x12345678u, 0x9abcdef0u, 0, 0}, {0, 0, 0x0000000fu, 0}},          // differ past bit 64
        {{0x12345678u, 0x9abcdef0u, 0xdeadbeefu, 0}, {0, 0, 0, 0xf0000f00u}},  // past bit 96
        {{0, 0, 0, 0}, {0x0000000fu, 0x0f000000u, 0, 0}},
        {{0x11111111u, 0, 0, 0}, {0, 0x00000300u, 0x3u, 0x3u}},
        {{0, 0, 0, 0}, {0xffffffffu, 0, 0, 0}},
    };
    auto random_key = [&] {
        const family& f = families[rng() % std::size(families)];
        key128 k = f.base;
        // Only bits set in vary can change; the others stay as in base, which gives the long
        // shared prefixes.
        for (size_t i = 0; i < 4; ++i)
            k[i] ^= uint32_t(rng()) & f.vary[i];
        return k;
    };
    for (int step = 0; step < 3000; ++step) {
        unsigned op = rng() % 100;
        // Of a hundred values, 65 insert, 28 delete and the last 7 run gc.
        if (op < 65) {
            insert(random_key());
        } else if (op < 93) {
            key128 k = random_key();
            // About half the deletes pick a key known to be present; the rest use a random key,
            // which may be absent and so tests the null edit.
            if (!model_.empty() && rng() % 2) {
                auto it = model_.begin();
                std::advance(it, long(rng() % model_.size()));
                k = it->first;
            }
            // Looked up before the call, since erase() takes the key out of the model.
            bool present = model_.count(k) != 0;
            EXPECT_EQ(erase(k), present);
        } else {
            // Keep about two thirds, taking a reference on each kept one.
            unsigned seed = rng();
            // The callback captures nothing, so that it converts to a plain function pointer; its
            // generator state travels through d. A kept object holds two references until the old
            // tree is released, and verify() then expects one again.
            auto keep = [](void* o, void* d) {
                auto* s = static_cast<unsigned*>(d);
                *s = *s * 1103515245u + 12345u;
                // The decision uses the higher bits, as the low bits of such a generator repeat
                // after a short period.
                bool k = (*s >> 16) % 3 != 0;
                if (k)
                    static_cast<object*>(o)->refs++;
                else
                    static_cast<object*>(o)->generation = -1;
                return k;
            };
            ASSERT_EQ(orvek::assoc_array_gc(&array_, &test_ops, keep, &seed), 0);
            // The -1 marks left by keep() tell which entries gc dropped. Reading them is fine
            // after the release, because pool_ still owns the objects.
            for (auto it = model_.begin(); it != model_.end();)
                it = it->second->generation == -1 ? model_.erase(it) : std::next(it);
        }
        verify();
        // Stops at the first bad step, so that its number is reported and later steps do not bury
        // the cause.
        if (HasFailure())
            FAIL() << "step " << step;
    }
    verify();
    EXPECT_GT(shape_checker::shortcuts_seen, 0) << "the key families build shortcuts";
}

// Applies an edit store group by store group, as apply_edit orders them,
// running a reader after each group; then lets apply_edit finish (the
// stores are idempotent) with its counts and clean-up.
class StepwiseApply : public AssocArray {
protected:
    // Both ways of reading must reach each listed leaf. Other leaves may turn up in `seen` as
    // well, since the one being added or removed can be visible at some stages and not at others.
    void check_readers(const std::vector<object*>& throughout)
    {
        std::set<const object*> seen;
        orvek::assoc_array_iterate(&array_, [](const void* o, void* d) {
            static_cast<std::set<const object*>*>(d)->insert(static_cast<const object*>(o));
            return 0;
        }, &seen);
        for (object* o : throughout) {
            EXPECT_TRUE(seen.count(o)) << "iteration missed a leaf";
            EXPECT_EQ(orvek::assoc_array_find(&array_, &test_ops, &o->key), o) << "find missed a leaf";
        }
    }
    void apply_stepwise(assoc_array_edit* e)
    {
        // Leaves that must stay visible all through the edit. The dying leaf is left out, and a
        // new one is not in model_ yet, as the caller adds it only afterwards.
        std::vector<object*> throughout;
        for (auto& [k, o] : model_)
            if (!e->dead_leaf || orvek::assoc_array_ptr_to_leaf(e->dead_leaf) != o)
                throughout.push_back(o);
        // A first pass before any store shows that a later miss comes from the edit and not from
        // the tree it started with.
        check_readers(throughout);
        if (e->leaf_p)
            *e->leaf_p = e->leaf;
        check_readers(throughout);
        if (e->set_parent_slot[0].p)
            *e->set_parent_slot[0].p = e->set_parent_slot[0].to;
        check_readers(throughout);
        // All of these get the same target, and readers are run once after the whole group,
        // whereas the set stores below are checked one by one.
        for (auto* bp : e->set_backpointers) {
            if (bp)
                *bp = e->set_backpointers_to;
        }
        check_readers(throughout);
        for (auto& s : e->set) {
            if (s.ptr)
                *s.ptr = s.to;
            check_readers(throughout);
        }
        // Comes last because it also updates the counts and queues the old parts for release; the
        // edit is not touched after this.
        orvek::assoc_array_apply_edit(e);
    }
};

TEST_F(StepwiseApply, ReadersMissNoStableLeaf)
{
    std::mt19937 rng(777);
    for (int step = 0; step < 800; ++step) {
        // Word 1 is the same in all keys, and word 2 varies only from its bit 16. Keys with an
        // equal word 0 therefore agree at least up to bit 64 + 16 = 80, which calls for shortcuts.
        key128 k{uint32_t(rng()) & 0x00ff00ffu, 0x5u, uint32_t(rng()) & 0x0f0f0000u, 0};
        // About one step in three deletes, so the tree keeps growing over the run.
        if (rng() % 3 == 0 && !model_.empty()) {
            auto it = model_.begin();
            std::advance(it, long(rng() % model_.size()));
            k = it->first;
            assoc_array_edit* e = orvek::assoc_array_delete(&array_, &test_ops, &k);
            ASSERT_NE(e, nullptr);
            ASSERT_FALSE(orvek::IS_ERR(e));
            apply_stepwise(e);
            // The model changes only after the stepwise apply, which builds its list of stable
            // leaves from it.
            model_.erase(k);
        } else {
            object* o = make(k);
            assoc_array_edit* e = orvek::assoc_array_insert(&array_, &test_ops, &o->key, o);
            ASSERT_FALSE(orvek::IS_ERR(e));
            apply_stepwise(e);
            model_[k] = o;
        }
        // The full check forces a grace period, so running it only now and then lets readers also
        // meet a tree with several edits still awaiting clean-up.
        if (step % 25 == 0)
            verify();
        if (HasFailure())
            FAIL() << "step " << step;
    }
    verify();
}

}  // namespace
