// Allocated objects and their lists and trees, called as a program calls
// the kfuncs: objects from the global allocator with their fields set up,
// dropped at once or after a grace period when counted, lists against a
// deque and trees against a multimap of keys, owner races, the freeing of
// lists and trees (with lists inside their objects) when a value goes
// away, task references and the registration at boot.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <orvek/bpf_abi.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>

#include "lib/workqueue_boot.h"

using namespace orvek;

namespace {

// ---- Records of the test types --------------------------------------------------------------------

template <u32 N>
struct record {
    // The record ends in a run of btf_field entries, so the buffer adds room for N of them behind
    // the header. It starts zeroed, which leaves field_mask empty until field() sets bits in it.
    alignas(btf_record) unsigned char buf[sizeof(btf_record) + N * sizeof(btf_field)] = {};
    // This reference and the pointer in meta lead into this object's own buffer. A copied record
    // would still describe the buffer of the one it was copied from, so records stay where they
    // were built. The order of the members matters too, as meta takes its address from rec.
    btf_record& rec = *reinterpret_cast<btf_record*>(buf);
    btf_struct_meta meta = {0, &rec};
    record()
    {
        rec.cnt = N;
        // A negative offset means that the type has no such field. Zero would not do, since 0 is a
        // valid offset, as the lock of list_value shows.
        rec.spin_lock_off = rec.timer_off = rec.refcount_off = -EINVAL;
    }
    // Fills entry i and keeps the summary in step with it: the type's bit in the mask, and the
    // direct offset for a lock or a count. The entry is returned so that a list head or tree root
    // can have its graph_root completed by the caller. The fields are entered in rising order of
    // offset.
    btf_field& field(u32 i, u32 off, u32 size, btf_field_type type)
    {
        btf_field& f = rec.fields[i];
        f.offset = off;
        f.size = size;
        f.type = type;
        rec.field_mask |= type;
        if (type == BPF_SPIN_LOCK)
            rec.spin_lock_off = s32(off);
        if (type == BPF_REFCOUNT)
            rec.refcount_off = s32(off);
        return f;
    }
};

// The test objects are laid out in 4-byte words, as the allocator aligns
// objects to 4 bytes on this 32-bit system.
// An object of lists: a key, a reference count and a list node.
struct litem {
    u32 key;
    u32 rc;
    // Held as bytes, so that the struct keeps the 4-byte alignment of its u32 members. With two of
    // those in front the node starts at offset 8.
    unsigned char node[sizeof(bpf_list_node)];
};
constexpr u32 LITEM_NODE = offsetof(litem, node);

// An object of trees: a key, a count and a tree node.
struct titem {
    u32 key;
    u32 rc;
    unsigned char node[sizeof(bpf_rb_node)];
};
constexpr u32 TITEM_NODE = offsetof(titem, node);

// A plain object: a key, a list node, and a list of its own under its lock.
struct nested {
    u32 key;
    u32 lock;
    unsigned char node[sizeof(bpf_list_node)];
    // The head of a list of litem objects. They are described by plain_rec, so they carry no count
    // of their own.
    unsigned char inner[sizeof(bpf_list_head)];
};

// ln() and rn() give the node as the kfuncs take it from a program, while lk() and rk() view the
// same bytes as the kernel's own node, with its links and its owner. The tests pass the first kind
// and inspect the second.
template <class T>
bpf_list_node* ln(T* o)
{
    return reinterpret_cast<bpf_list_node*>(o->node);
}
template <class T>
bpf_rb_node* rn(T* o)
{
    return reinterpret_cast<bpf_rb_node*>(o->node);
}
template <class T>
bpf_list_node_kern* lk(T* o)
{
    return reinterpret_cast<bpf_list_node_kern*>(o->node);
}
template <class T>
bpf_rb_node_kern* rk(T* o)
{
    return reinterpret_cast<bpf_rb_node_kern*>(o->node);
}

// The descriptions that the tests hand to the kfuncs. Whether a record has a BPF_REFCOUNT field
// decides how a dropped object goes: litem_rec and titem_rec count references and free after a
// grace period, plain_rec and nested_rec free at the first drop.
struct records {
    record<2> litem_rec;
    record<2> titem_rec;
    record<1> plain_rec;  // an inner object: a list node only
    record<3> nested_rec;
    records()
    {
        litem_rec.field(0, offsetof(litem, rc), 4, BPF_REFCOUNT);
        litem_rec.field(1, LITEM_NODE, sizeof(bpf_list_node), BPF_LIST_NODE);
        titem_rec.field(0, offsetof(titem, rc), 4, BPF_REFCOUNT);
        titem_rec.field(1, TITEM_NODE, sizeof(bpf_rb_node), BPF_RB_NODE);
        // This has the layout of litem but leaves out rc, so an object made with it is not
        // counted, although the member is still there.
        plain_rec.field(0, LITEM_NODE, sizeof(bpf_list_node), BPF_LIST_NODE);
        nested_rec.field(0, offsetof(nested, lock), 4, BPF_SPIN_LOCK);
        nested_rec.field(1, offsetof(nested, node), sizeof(bpf_list_node), BPF_LIST_NODE);
        btf_field& in = nested_rec.field(2, offsetof(nested, inner), sizeof(bpf_list_head), BPF_LIST_HEAD);
        // Freeing a head needs two things: how far to step back from a node to the start of its
        // object, and the record by which that object's own fields are freed. Here value_rec leads
        // from nested to plain_rec, which has no further list, so the descent ends there.
        in.graph_root.node_offset = LITEM_NODE;
        in.graph_root.value_rec = &plain_rec.rec;
    }
};

// ---- Where the allocator has a unit ---------------------------------------------------------------

bool llist_has(const llist_head* h, const void* obj)
{
    // The allocator links a unit through an llist_node just in front of the object. With 4-byte
    // pointers, an object at 0x1004 belongs to the unit at 0x1000. The object is located by
    // address alone and its contents are not read, so a dropped pointer can be asked about.
    auto* unit = reinterpret_cast<const llist_node*>(static_cast<const char*>(obj) - sizeof(llist_node));
    for (const llist_node* p = h->first; p; p = p->next)
        if (p == unit)
            return true;
    return false;
}

// Back in the global allocator at once: on a free list, or handed on by a
// trim of the free list.
bool freed_now(const void* obj)
{
    // The search goes through the caches of all size classes, so a caller need not know which
    // class served the object.
    for (bpf_mem_cache& c : bpf_global_ma.caches->cache)
        if (llist_has(&c.free_llist, obj) || llist_has(&c.free_llist_extra, obj) ||
            llist_has(&c.free_by_rcu_ttrace, obj) || llist_has(&c.waiting_for_gp_ttrace, obj))
            return true;
    return false;
}

// Waiting for a grace period before the allocator may reuse it.
bool freed_after_gp(const void* obj)
{
    // Ask this before settle(). Once the grace periods have passed, the allocator may move a unit
    // off these lists.
    for (bpf_mem_cache& c : bpf_global_ma.caches->cache)
        if (llist_has(&c.free_by_rcu, obj) || llist_has(&c.waiting_for_gp, obj) ||
            llist_has(&c.free_llist_extra_rcu, obj))
            return true;
    return false;
}

// Lets the deferred frees of a test finish before the next one starts. The order follows the way
// work can be handed on: tasks-trace callbacks queued by ordinary RCU callbacks are covered by the
// second barrier, and work queued by either is run last.
void settle()
{
    rcu_barrier();
    rcu_barrier_tasks_trace();
    wq_boot::run_queued_work();
}

// Takes an offset rather than a member, so that one helper reads the count of both litem and
// titem.
u32 count_of(const void* obj, u32 off)
{
    u32 v;
    std::memcpy(&v, static_cast<const char*>(obj) + off, 4);
    return v;
}

// Makes an object whose record has two fields, which fits litem_rec and titem_rec. T has to match
// the record, since the size comes from T and the offsets come from the record. The caller
// receives the first reference, with the count at 1.
template <class T>
T* obj_new(record<2>& r)
{
    return static_cast<T*>(bpf_obj_new_impl(sizeof(T), &r.meta));
}

// Null stays null, so the result of a pop on an empty list can be compared directly with the null
// that a model gives.
litem* litem_of(bpf_list_node* n)
{
    return n ? reinterpret_cast<litem*>(reinterpret_cast<char*>(n) - LITEM_NODE) : nullptr;
}
// Takes an untyped pointer because nodes arrive here as bpf_rb_node from the kfuncs, as rb_node
// from a walk, and as plain addresses in key_less().
titem* titem_of(const void* n)
{
    return n ? reinterpret_cast<titem*>(const_cast<char*>(static_cast<const char*>(n)) - TITEM_NODE) : nullptr;
}

// The order callback in the form of a program's callback: five u64 arguments, the first two being
// node addresses, narrowed through uintptr_t to pointer size. The comparison has to be strict.
// With equal keys 7 < 7 is false, so the new node goes behind the older one, which the multimap
// model relies on.
u64 key_less(u64 a, u64 b, u64, u64, u64)
{
    return titem_of(reinterpret_cast<void*>(orvek::uintptr_t(a)))->key < titem_of(reinterpret_cast<void*>(orvek::uintptr_t(b)))->key;
}

// ---- Objects --------------------------------------------------------------------------------------

TEST(ObjNew, SpecialFieldsAreSetUp)
{
    records r;
    auto* o = static_cast<nested*>(bpf_obj_new_impl(sizeof(nested), &r.nested_rec.meta));
    ASSERT_NE(o, nullptr);
    auto* n = lk(o);
    // A detached list node points to itself in both directions and has no owner. The push kfuncs
    // expect this state, so a new object can be listed without further preparation.
    EXPECT_EQ(n->node.next, &n->node);
    EXPECT_EQ(n->node.prev, &n->node);
    EXPECT_EQ(n->owner, nullptr);
    auto* in = reinterpret_cast<list_head*>(o->inner);
    EXPECT_EQ(in->next, in);
    EXPECT_EQ(o->lock, 0u);
    bpf_obj_drop_impl(o, &r.nested_rec.meta);
    EXPECT_TRUE(freed_now(o)) << "an object without a count goes back at once";

    auto* t = obj_new<titem>(r.titem_rec);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count_of(t, offsetof(titem, rc)), 1u);
    auto* tn = rk(t);
    EXPECT_TRUE(RB_EMPTY_NODE(&tn->node)) << "a new tree node is detached";
    EXPECT_EQ(tn->owner, nullptr);
    bpf_obj_drop_impl(t, &r.titem_rec.meta);
    // Both lists are checked, as a unit given back too early would be open to reuse while RCU
    // readers may still hold the pointer.
    EXPECT_FALSE(freed_now(t));
    EXPECT_TRUE(freed_after_gp(t)) << "a counted object waits for a grace period";
    settle();
}

TEST(ObjNew, WithoutMetadataAndTooLarge)
{
    // Without metadata there are no special fields to set up or free, and no count, so the drop
    // frees at once.
    void* p = bpf_obj_new_impl(100, nullptr);
    ASSERT_NE(p, nullptr);
    bpf_obj_drop_impl(p, nullptr);
    EXPECT_TRUE(freed_now(p));
    // The llist_node in front counts towards the unit: 4093 + 4 = 4097, one byte more than 4096.
    EXPECT_EQ(bpf_obj_new_impl(4093, nullptr), nullptr) << "past the largest size class";
}

TEST(Refcount, AcquireAndDropsFreeAtTheLast)
{
    records r;
    auto* o = obj_new<litem>(r.litem_rec);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), o);
    EXPECT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), o);
    // One reference from the allocation and two acquired make 3. The two drops below bring it to
    // 1, so the object must still be on none of the allocator's lists.
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 3u);
    bpf_obj_drop_impl(o, &r.litem_rec.meta);
    bpf_obj_drop_impl(o, &r.litem_rec.meta);
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 1u);
    EXPECT_FALSE(freed_now(o) || freed_after_gp(o)) << "another owner keeps it";
    // A count that already reached 0 gives no new reference.
    u32 zero = 0, one = 1;
    // The 0 is written by hand while the test still owns the object. A real last drop would have
    // given the memory away and left nothing to examine.
    std::memcpy(&o->rc, &zero, 4);
    EXPECT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), nullptr);
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 0u);
    // The true count is put back, since the final drop has to go from 1 to 0 to free the object.
    std::memcpy(&o->rc, &one, 4);
    bpf_obj_drop_impl(o, &r.litem_rec.meta);
    EXPECT_TRUE(freed_after_gp(o));
    settle();
}

// ---- Lists ----------------------------------------------------------------------------------------

struct list_value {
    struct bpf_spin_lock lock;
    bpf_list_head head;
};

// Each random step is applied to the list and to a deque of the same pointers, and the results
// must agree. A push gives the object's reference to the list, and a pop hands it back to the
// test, which drops it.
TEST(Lists, PushAndPopAgainstADeque)
{
    records r;
    list_value v{};
    std::deque<litem*> model;
    // A fixed seed repeats the same steps on each run, so a step number printed by a failure can
    // be reproduced.
    std::mt19937 rng(216);
    for (int step = 0; step < 3000; step++) {
        // 0 and 1 push at the front and back, 2 and 3 pop at the front and back. With 64 objects
        // listed, a 0 or 1 falls through to the pop branch and takes from the front, because only
        // 3 means the back.
        unsigned op = rng() % 4;
        if (op < 2 && model.size() < 64) {
            litem* o = obj_new<litem>(r.litem_rec);
            ASSERT_NE(o, nullptr);
            o->key = step;
            if (op == 0) {
                ASSERT_EQ(bpf_list_push_front_impl(&v.head, ln(o), &r.litem_rec.meta, LITEM_NODE), 0);
                model.push_front(o);
            } else {
                ASSERT_EQ(bpf_list_push_back_impl(&v.head, ln(o), &r.litem_rec.meta, LITEM_NODE), 0);
                model.push_back(o);
            }
            // The owner is the address of the head. It is what marks a node as listed, and where.
            EXPECT_EQ(lk(o)->owner, &v.head);
        } else {
            bool back = op == 3;
            litem* got = litem_of(back ? bpf_list_pop_back(&v.head) : bpf_list_pop_front(&v.head));
            litem* want = nullptr;
            // With an empty model want stays null, so the pop must return null as well. Pushes and
            // pops are about equally frequent, so the list does run empty.
            if (!model.empty()) {
                want = back ? model.back() : model.front();
                back ? model.pop_back() : model.pop_front();
            }
            ASSERT_EQ(got, want) << step;
            if (got) {
                auto* n = lk(got);
                EXPECT_EQ(n->owner, nullptr);
                EXPECT_EQ(n->node.next, &n->node) << "a popped node is detached";
                bpf_obj_drop_impl(got, &r.litem_rec.meta);
            }
        }
    }
    // Whatever is left goes with the value.
    record<2> vrec;
    // The value's lock is recorded along with the head, because bpf_obj_free_fields() takes that
    // lock while it empties the list.
    vrec.field(0, offsetof(list_value, lock), 4, BPF_SPIN_LOCK);
    btf_field& h = vrec.field(1, offsetof(list_value, head), sizeof(bpf_list_head), BPF_LIST_HEAD);
    h.graph_root.node_offset = LITEM_NODE;
    h.graph_root.value_rec = &r.litem_rec.rec;
    // The list held the sole reference to each object left, so all of them reach 0 here. The model
    // still has their addresses, which is all that freed_after_gp() needs.
    bpf_obj_free_fields(&vrec.rec, &v);
    for (litem* o : model)
        EXPECT_TRUE(freed_after_gp(o));
    EXPECT_EQ(bpf_list_pop_front(&v.head), nullptr);
    settle();
}

TEST(Lists, AHeadNeverUsedIsEmptyAndGetsInitialised)
{
    // A zeroed value has null links, unlike an initialised empty head, which points to itself. The
    // first operation on it makes the difference good, even when that is a pop that finds nothing.
    list_value v{};
    EXPECT_EQ(bpf_list_pop_front(&v.head), nullptr);
    auto* h = reinterpret_cast<list_head*>(&v.head);
    EXPECT_EQ(h->next, h);
    EXPECT_EQ(h->prev, h);
    list_value w{};
    EXPECT_EQ(bpf_list_pop_back(&w.head), nullptr);
    EXPECT_EQ(reinterpret_cast<list_head*>(&w.head)->prev, reinterpret_cast<list_head*>(&w.head));
}

TEST(Lists, PushingAListedNodeFailsAndDropsItsObject)
{
    records r;
    list_value a{}, b{};
    litem* o = obj_new<litem>(r.litem_rec);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(bpf_list_push_back_impl(&a.head, ln(o), &r.litem_rec.meta, LITEM_NODE), 0);
    // A second reference, as a program holds one to a counted object.
    ASSERT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), o);
    // A push consumes the caller's reference whether or not it succeeds. The count goes from 2 to
    // 1, and what remains is the reference held by list a.
    EXPECT_EQ(bpf_list_push_front_impl(&b.head, ln(o), &r.litem_rec.meta, LITEM_NODE), -EINVAL);
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 1u) << "the pushing reference was dropped";
    EXPECT_EQ(bpf_list_pop_front(&b.head), nullptr);
    EXPECT_EQ(litem_of(bpf_list_pop_front(&a.head)), o) << "still in its list";
    // A node being added (the sentinel owner) refuses the same way.
    ASSERT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), o);
    auto* n = lk(o);
    // By now the node is popped and its links point to itself, so the owner alone makes the push
    // fail.
    n->owner = reinterpret_cast<void*>(orvek::uintptr_t(0xeb9f));
    EXPECT_EQ(bpf_list_push_back_impl(&b.head, ln(o), &r.litem_rec.meta, LITEM_NODE), -EINVAL);
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 1u);
    // The test put the sentinel there itself, so it also takes it away before it gives up the
    // object.
    n->owner = nullptr;
    bpf_obj_drop_impl(o, &r.litem_rec.meta);
    EXPECT_TRUE(freed_after_gp(o));
    settle();
}

TEST(Lists, ACorruptedListTakesNoNodeAndTheObjectGoes)
{
    records r;
    list_value v{};
    auto* o = static_cast<litem*>(bpf_obj_new_impl(sizeof(litem), &r.plain_rec.meta));
    ASSERT_NE(o, nullptr);
    auto* h = reinterpret_cast<list_head*>(&v.head);
    list_head stray;
    INIT_LIST_HEAD(&stray);
    // The head is initialised before it is damaged. With a null next the push would treat it as
    // never used and initialise it, which would wipe out the bad prev.
    INIT_LIST_HEAD(h);
    h->prev = &stray;  // the tail's link no longer leads back to the head
    // Adding at the back would link the node between h->prev and h. That needs stray.next to be h,
    // but stray points to itself, so the mismatch is noticed before any link is written. Both
    // heads are checked for that below.
    EXPECT_EQ(bpf_list_push_back_impl(&v.head, ln(o), &r.plain_rec.meta, LITEM_NODE), -EINVAL);
    EXPECT_TRUE(freed_now(o)) << "the reference given away is dropped";
    EXPECT_EQ(stray.next, &stray);
    EXPECT_EQ(h->next, h);
}

// ---- Trees ----------------------------------------------------------------------------------------

struct tree_value {
    struct bpf_spin_lock lock;
    bpf_rb_root root;
};

// The tree's nodes in order.
std::vector<titem*> in_order(bpf_rb_root* root)
{
    std::vector<titem*> out;
    // The walk starts from the plain root inside the cached one and finds the first node by
    // descending. It therefore checks the tree itself, independently of the cached leftmost node.
    auto* r = reinterpret_cast<rb_root_cached*>(root);
    for (rb_node* p = rb_first(&r->rb_root); p; p = rb_next(p))
        out.push_back(titem_of(p));
    return out;
}

// Random adds and removals on the tree and on a multimap from key to object. Both must agree on
// the first element after each step, and on the whole order at intervals.
TEST(Trees, AddAndRemoveAgainstAMultimap)
{
    records r;
    tree_value v{};
    std::multimap<unsigned long long, titem*> model;  // equal keys in the order they came
    std::mt19937 rng(4048);
    for (int step = 0; step < 2000; step++) {
        // Two steps in three add, so the tree grows to several hundred nodes over the run. An
        // empty model always adds, as there is nothing to remove.
        if (rng() % 3 != 0 || model.empty()) {
            titem* t = obj_new<titem>(r.titem_rec);
            ASSERT_NE(t, nullptr);
            // Sixteen possible keys for so many nodes make equal keys common, which puts the order
            // among equals to the test. A multimap inserts a new equal key behind the older ones,
            // just as key_less() makes the tree do.
            t->key = rng() % 16;
            ASSERT_EQ(bpf_rbtree_add_impl(&v.root, rn(t), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
            model.emplace(t->key, t);
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            titem* t = it->second;
            model.erase(it);
            // A removal returns the node and with it the tree's reference, which is dropped below.
            // The second removal comes before that drop, while the object still belongs to the
            // test.
            ASSERT_EQ(bpf_rbtree_remove(&v.root, rn(t)), rn(t));
            auto* n = rk(t);
            EXPECT_TRUE(RB_EMPTY_NODE(&n->node));
            EXPECT_EQ(n->owner, nullptr);
            EXPECT_EQ(bpf_rbtree_remove(&v.root, rn(t)), nullptr) << "no longer a member";
            bpf_obj_drop_impl(t, &r.titem_rec.meta);
        }
        titem* first = titem_of(bpf_rbtree_first(&v.root));
        ASSERT_EQ(first, model.empty() ? nullptr : model.begin()->second) << step;
        // The full walk is limited to every 97th step, from 0 to 1940, which makes 21 comparisons.
        if (step % 97 == 0) {
            std::vector<titem*> want;
            for (auto& [k, t] : model)
                want.push_back(t);
            ASSERT_EQ(in_order(&v.root), want) << step;
        }
    }
    record<2> vrec;
    vrec.field(0, offsetof(tree_value, lock), 4, BPF_SPIN_LOCK);
    btf_field& f = vrec.field(1, offsetof(tree_value, root), sizeof(bpf_rb_root), BPF_RB_ROOT);
    f.graph_root.node_offset = TITEM_NODE;
    f.graph_root.value_rec = &r.titem_rec.rec;
    bpf_obj_free_fields(&vrec.rec, &v);
    for (auto& [k, t] : model)
        EXPECT_TRUE(freed_after_gp(t));
    EXPECT_EQ(bpf_rbtree_first(&v.root), nullptr);
    settle();
}

TEST(Trees, EqualKeysComeOutInTheOrderAdded)
{
    records r;
    tree_value v{};
    titem* t[3];
    for (titem*& x : t) {
        x = obj_new<titem>(r.titem_rec);
        ASSERT_NE(x, nullptr);
        x->key = 7;
        ASSERT_EQ(bpf_rbtree_add_impl(&v.root, rn(x), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    }
    EXPECT_EQ(titem_of(bpf_rbtree_first(&v.root)), t[0]);
    // The extra parentheses keep the commas of the braced list from being read as separators of
    // macro arguments.
    EXPECT_EQ(in_order(&v.root), (std::vector<titem*>{t[0], t[1], t[2]}));
    for (titem* x : t) {
        ASSERT_EQ(bpf_rbtree_remove(&v.root, rn(x)), rn(x));
        bpf_obj_drop_impl(x, &r.titem_rec.meta);
    }
    settle();
}

TEST(Trees, AnotherRootsNodeIsNeitherRemovedNorAddedAgain)
{
    records r;
    tree_value a{}, b{};
    titem* x = obj_new<titem>(r.titem_rec);
    titem* y = obj_new<titem>(r.titem_rec);
    ASSERT_TRUE(x && y);
    x->key = 1;
    y->key = 2;
    ASSERT_EQ(bpf_rbtree_add_impl(&a.root, rn(x), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    ASSERT_EQ(bpf_rbtree_add_impl(&b.root, rn(y), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    // x is a member of a tree, but not of this one. The owner must match the given root, otherwise
    // the node would be unlinked from a under the root and lock of b.
    EXPECT_EQ(bpf_rbtree_remove(&b.root, rn(x)), nullptr);
    EXPECT_EQ(in_order(&a.root), std::vector<titem*>{x});
    EXPECT_EQ(in_order(&b.root), std::vector<titem*>{y});
    // Adding a member again: -EINVAL and the adding reference is dropped.
    ASSERT_EQ(bpf_refcount_acquire_impl(x, &r.titem_rec.meta), x);
    EXPECT_EQ(bpf_rbtree_add_impl(&b.root, rn(x), key_less, &r.titem_rec.meta, TITEM_NODE), -EINVAL);
    EXPECT_EQ(count_of(x, offsetof(titem, rc)), 1u);
    EXPECT_EQ(in_order(&a.root), std::vector<titem*>{x});
    EXPECT_EQ(in_order(&b.root), std::vector<titem*>{y});
    // Each node is removed through its own root, since the other root would return null.
    for (auto [root, t] : {std::pair{&a.root, x}, std::pair{&b.root, y}}) {
        ASSERT_EQ(bpf_rbtree_remove(root, rn(t)), rn(t));
        bpf_obj_drop_impl(t, &r.titem_rec.meta);
    }
    settle();
}

// ---- Freeing a value's lists with lists inside ----------------------------------------------------

TEST(FreeFields, AValuesListOfObjectsWithListsFreesThemAll)
{
    records r;
    record<2> vrec;
    vrec.field(0, offsetof(list_value, lock), 4, BPF_SPIN_LOCK);
    btf_field& h = vrec.field(1, offsetof(list_value, head), sizeof(bpf_list_head), BPF_LIST_HEAD);
    // The node of a nested object, not of a litem. Both offsets happen to be 8, but they belong to
    // different types.
    h.graph_root.node_offset = offsetof(nested, node);
    h.graph_root.value_rec = &r.nested_rec.rec;
    list_value v{};
    std::vector<void*> all;
    for (int i = 0; i < 5; i++) {
        auto* o = static_cast<nested*>(bpf_obj_new_impl(sizeof(nested), &r.nested_rec.meta));
        ASSERT_NE(o, nullptr);
        all.push_back(o);
        // Object i gets i inner objects, so the first has an empty inner list. That makes 0 + 1 +
        // 2 + 3 + 4 = 10 inner and 5 outer objects, 15 in all.
        for (int j = 0; j < i; j++) {
            auto* in = static_cast<litem*>(bpf_obj_new_impl(sizeof(litem), &r.plain_rec.meta));
            ASSERT_NE(in, nullptr);
            all.push_back(in);
            ASSERT_EQ(bpf_list_push_back_impl(reinterpret_cast<bpf_list_head*>(o->inner), ln(in), &r.plain_rec.meta, LITEM_NODE), 0);
        }
        ASSERT_EQ(bpf_list_push_back_impl(&v.head, ln(o), &r.nested_rec.meta, offsetof(nested, node)), 0);
    }
    // One call has to reach both levels: the value's record leads to nested_rec, and that one to
    // plain_rec. None of these objects is counted, so all 15 are back in the allocator when it
    // returns.
    bpf_obj_free_fields(&vrec.rec, &v);
    for (void* p : all)
        EXPECT_TRUE(freed_now(p)) << p;
    auto* head = reinterpret_cast<list_head*>(&v.head);
    EXPECT_EQ(head->next, head) << "the head is left empty";
    EXPECT_EQ(v.lock.val, 0u) << "the lock is released";
    // An empty and a never-used head free nothing.
    bpf_obj_free_fields(&vrec.rec, &v);
    list_value zero{};
    bpf_obj_free_fields(&vrec.rec, &zero);
    EXPECT_EQ(reinterpret_cast<list_head*>(&zero.head)->next, reinterpret_cast<list_head*>(&zero.head));
}

TEST(FreeFields, AnObjectThatOutlivesItsListOrTreeIsLeftDetached)
{
    records r;
    record<2> lrec;
    lrec.field(0, offsetof(list_value, lock), 4, BPF_SPIN_LOCK);
    btf_field& h = lrec.field(1, offsetof(list_value, head), sizeof(bpf_list_head), BPF_LIST_HEAD);
    h.graph_root.node_offset = LITEM_NODE;
    h.graph_root.value_rec = &r.litem_rec.rec;
    list_value lv{};
    litem* o = obj_new<litem>(r.litem_rec);
    ASSERT_NE(o, nullptr);
    // One reference will go to the list and the other stays with the test, so the object outlives
    // the freeing of the list.
    ASSERT_EQ(bpf_refcount_acquire_impl(o, &r.litem_rec.meta), o);
    ASSERT_EQ(bpf_list_push_back_impl(&lv.head, ln(o), &r.litem_rec.meta, LITEM_NODE), 0);
    bpf_obj_free_fields(&lrec.rec, &lv);
    EXPECT_EQ(count_of(o, offsetof(litem, rc)), 1u) << "the other reference keeps it";
    // The survivor must not keep the owner of a list that is gone, or later pushes would be
    // refused as if it were still listed.
    EXPECT_EQ(lk(o)->owner, nullptr);
    EXPECT_EQ(lk(o)->node.next, &lk(o)->node);
    // It can be listed again, in the same head.
    ASSERT_EQ(bpf_list_push_back_impl(&lv.head, ln(o), &r.litem_rec.meta, LITEM_NODE), 0);
    EXPECT_EQ(litem_of(bpf_list_pop_front(&lv.head)), o);
    bpf_obj_drop_impl(o, &r.litem_rec.meta);

    record<2> trec;
    trec.field(0, offsetof(tree_value, lock), 4, BPF_SPIN_LOCK);
    btf_field& f = trec.field(1, offsetof(tree_value, root), sizeof(bpf_rb_root), BPF_RB_ROOT);
    f.graph_root.node_offset = TITEM_NODE;
    f.graph_root.value_rec = &r.titem_rec.rec;
    tree_value tv{};
    titem* t = obj_new<titem>(r.titem_rec);
    titem* u = obj_new<titem>(r.titem_rec);
    ASSERT_TRUE(t && u);
    t->key = 1;
    u->key = 2;
    // t gets a second reference and u does not. After the first freeing t is left with a count of
    // 1, which the add further down gives to the tree.
    ASSERT_EQ(bpf_refcount_acquire_impl(t, &r.titem_rec.meta), t);
    ASSERT_EQ(bpf_rbtree_add_impl(&tv.root, rn(t), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    bpf_obj_free_fields(&trec.rec, &tv);
    EXPECT_EQ(rk(t)->owner, nullptr);
    EXPECT_TRUE(RB_EMPTY_NODE(&rk(t)->node));
    // The root holds another node now; the survivor is no member of it.
    ASSERT_EQ(bpf_rbtree_add_impl(&tv.root, rn(u), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    // Same root address as before, so a leftover owner in t would pass for membership and a node
    // that is not linked would be taken out of the tree.
    EXPECT_EQ(bpf_rbtree_remove(&tv.root, rn(t)), nullptr);
    EXPECT_EQ(in_order(&tv.root), std::vector<titem*>{u});
    ASSERT_EQ(bpf_rbtree_add_impl(&tv.root, rn(t), key_less, &r.titem_rec.meta, TITEM_NODE), 0);
    EXPECT_EQ(in_order(&tv.root), (std::vector<titem*>{t, u}));
    // This time the root holds the last reference to both objects, so both are freed.
    bpf_obj_free_fields(&trec.rec, &tv);
    EXPECT_TRUE(freed_after_gp(t) && freed_after_gp(u));
    settle();
}

// ---- Tasks, casts, registration -------------------------------------------------------------------

TEST(Tasks, FromPidAcquireAndRelease)
{
    // The checks are relative to this count, as the running task already has users of its own.
    unsigned before = refcount_read(&current->rcu_users);
    task_struct* t = bpf_task_from_pid(current->pid);
    ASSERT_EQ(t, current);
    EXPECT_EQ(refcount_read(&t->rcu_users), before + 1);
    EXPECT_EQ(bpf_task_acquire(t), t);
    EXPECT_EQ(refcount_read(&t->rcu_users), before + 2);
    bpf_task_release(t);
    bpf_task_release(t);
    EXPECT_EQ(refcount_read(&t->rcu_users), before);
    EXPECT_EQ(bpf_task_from_pid(0x7ffffff0), nullptr);
    EXPECT_EQ(bpf_task_from_pid(-1), nullptr);
    // A task whose last RCU user is gone gives no reference.
    alignas(task_struct) static unsigned char dead[sizeof(task_struct)];
    // A zero-filled buffer stands for a task, and its rcu_users is the one field the test sets. An
    // acquire must not raise a count from 0, so it returns null.
    auto* d = reinterpret_cast<task_struct*>(dead);
    refcount_set(&d->rcu_users, 0);
    EXPECT_EQ(bpf_task_acquire(d), nullptr);
}

TEST(Casts, ReturnTheirArgument)
{
    // Left without a value on purpose, as the casts deal with its address and do not read it.
    int x;
    EXPECT_EQ(bpf_cast_to_kern_ctx(&x), &x);
    EXPECT_EQ(bpf_rdonly_cast(&x, 12), &x);
    bpf_rcu_read_lock();
    bpf_rcu_read_unlock();
}

TEST(Registration, SucceedsWithoutKernelTypes)
{
    // This is read before the test calls kfunc_init() itself, so it shows that the call at boot
    // set up the global allocator.
    EXPECT_TRUE(bpf_global_ma_set);
    EXPECT_EQ(kfunc_init(), 0) << "registering again has no effect either";
}

}  // namespace
