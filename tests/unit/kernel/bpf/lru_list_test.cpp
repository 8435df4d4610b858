// The recycling structures of preallocated hash maps, driven directly: the
// free list's pop order, the LRU's free target, refills of the local free
// list, forced eviction, refusal by the table and pushes of free nodes.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "bpf_lru_list.h"

namespace bpf_lru_list_tests {
namespace {

using orvek::bpf_lru;
using orvek::bpf_lru_node;
using orvek::u32;

TEST(PcpuFreelist, PopsInReverseAddressOrder)
{
    // The list node is the first member, so a popped node pointer can be cast back to its element.
    struct elem {
        orvek::pcpu_freelist_node node;
        u32 id;
    };
    elem elems[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    orvek::pcpu_freelist s;
    ASSERT_EQ(orvek::pcpu_freelist_init(&s), 0);
    // The list receives the array start, the element size and the count. The ids follow the
    // addresses, so popping 2, 1, 0 means that the highest address comes out first.
    orvek::pcpu_freelist_populate(&s, elems, sizeof(elem), 3);
    std::vector<u32> order;
    while (auto* n = orvek::pcpu_freelist_pop(&s))
        order.push_back(reinterpret_cast<elem*>(n)->id);
    EXPECT_EQ(order, (std::vector<u32>{2, 1, 0}));
    // The list is empty at this point, so the pushed element must be the next one out, and a null
    // pointer follows it.
    orvek::pcpu_freelist_push(&s, &elems[1].node);
    EXPECT_EQ(orvek::pcpu_freelist_pop(&s), &elems[1].node);
    EXPECT_EQ(orvek::pcpu_freelist_pop(&s), nullptr);
    orvek::pcpu_freelist_destroy(&s);
}

// Elements as the hash map lays them out: the node, then the hash.
struct elem {
    // The node must stay the first member: del_from_table and Lru::pop cast a node pointer
    // straight to the element.
    bpf_lru_node node;
    u32 hash;
    // Stands in for membership in the hash table. Lru::pop sets it and del_from_table clears it.
    bool in_table;
};

// Plays the hash table that owns the elements. Setting refuse makes each eviction fail, and
// evicted collects the hashes in the order in which their elements were given up.
struct table {
    std::vector<elem> elems;
    bool refuse = false;
    std::vector<u32> evicted;
};

// The callback by which the LRU asks the table to let go of an element. False means that the node
// cannot be taken, either because the table refuses or because its element is not in the table.
bool del_from_table(void* arg, bpf_lru_node* node)
{
    auto* t = static_cast<table*>(arg);
    auto* e = reinterpret_cast<elem*>(node);
    if (t->refuse || !e->in_table)
        return false;
    e->in_table = false;
    t->evicted.push_back(e->hash);
    return true;
}

struct Lru : ::testing::Test {
    table t;
    bpf_lru lru{};
    // The vector gets its final size before the LRU is populated, because the LRU then hands out
    // pointers into it. Resizing it while the LRU is in use would leave those pointers dangling.
    void make(u32 n, bool percpu)
    {
        t.elems.assign(n, elem{});
        // The hash offset is counted from the node, not from the start of the element. Lru::pop
        // checks that the hash really arrives there.
        ASSERT_EQ(orvek::bpf_lru_init(&lru, percpu, offsetof(elem, hash) - offsetof(elem, node), del_from_table, &t),
                  0);
        orvek::bpf_lru_populate(&lru, t.elems.data(), offsetof(elem, node), sizeof(elem), n);
    }
    void TearDown() override { orvek::bpf_lru_destroy(&lru); }
    elem* pop(u32 hash)
    {
        auto* n = orvek::bpf_lru_pop_free(&lru, hash);
        if (!n)
            return nullptr;
        auto* e = reinterpret_cast<elem*>(n);
        EXPECT_EQ(e->hash, hash) << "the hash is written at its offset";
        // Marks the element as inserted, as a real table would do after a pop. Without this
        // del_from_table would refuse it and the node could never be evicted.
        e->in_table = true;
        return e;
    }
};

TEST_F(Lru, FreeTargetIsHalfTheNodesWithinOneAnd128)
{
    // Half of the nodes, rounded down and then limited: 300 / 2 = 150 becomes 128, 1 / 2 = 0
    // becomes 1, and 3 / 2 gives 1.
    for (auto [n, target] : {std::pair<u32, u32>{10, 5}, {300, 128}, {1, 1}, {256, 128}, {3, 1}}) {
        table local;
        std::vector<elem> elems(n);
        bpf_lru l{};
        ASSERT_EQ(orvek::bpf_lru_init(&l, false, 12, del_from_table, &local), 0);
        orvek::bpf_lru_populate(&l, elems.data(), 0, sizeof(elem), n);
        EXPECT_EQ(l.target_free, target) << n;
        EXPECT_EQ(l.nr_scans, 128u);
        orvek::bpf_lru_destroy(&l);
    }
}

TEST_F(Lru, APopRefillsTheLocalFreeListByTheTarget)
{
    make(10, false);
    elem* e = pop(7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node.type, orvek::BPF_LRU_LOCAL_LIST_T_PENDING);
    auto* loc = lru.common_lru.local_list;
    size_t local_free = 0;
    // The list is circular, so the count ends when it is back at the list head. With ten nodes the
    // target is five, and the pop takes one of the five that were moved.
    for (auto* p = loc->lists[0].next; p != &loc->lists[0]; p = p->next)
        local_free++;
    EXPECT_EQ(local_free, 4u) << "five moved, one handed out";
    size_t global_free = 0;
    auto* gl = &lru.common_lru.lru_list.lists[orvek::BPF_LRU_LIST_T_FREE];
    for (auto* p = gl->next; p != gl; p = p->next)
        global_free++;
    EXPECT_EQ(global_free, 5u);
    EXPECT_TRUE(t.evicted.empty());
}

TEST_F(Lru, EveryNodeReferencedStillYieldsTheOldest)
{
    for (bool percpu : {false, true}) {
        SCOPED_TRACE(percpu ? "per-CPU" : "common");
        // The table is reset before make, so evictions from the common pass do not count in the
        // per-CPU pass.
        t = {};
        make(4, percpu);
        std::vector<elem*> got;
        // Takes all four nodes, with hashes 100 to 103, so the next pop can succeed only by
        // evicting one of them.
        for (u32 i = 0; i < 4; i++)
            got.push_back(pop(100 + i));
        for (auto* e : got) {
            ASSERT_NE(e, nullptr);
            orvek::bpf_lru_node_set_ref(&e->node);
        }
        elem* e = pop(200);
        ASSERT_NE(e, nullptr) << "forced out";
        ASSERT_EQ(t.evicted.size(), 1u);
        // All four were referenced: the force takes the oldest list tail.
        EXPECT_TRUE(t.evicted[0] >= 100 && t.evicted[0] < 104);
        orvek::bpf_lru_destroy(&lru);
    }
    // The loop has destroyed its last LRU, so a small new one is made for TearDown to destroy.
    lru = {};
    make(1, false);
}

TEST_F(Lru, APopFailsWhenTheTableRefusesEveryCandidate)
{
    make(3, false);
    for (u32 i = 0; i < 3; i++)
        ASSERT_NE(pop(i), nullptr);
    // All three nodes are in the table and none may leave it, so the pop has to give up. Once the
    // table agrees again a pop succeeds, which shows that the failed attempt lost no usable nodes.
    t.refuse = true;
    EXPECT_EQ(orvek::bpf_lru_pop_free(&lru, 9), nullptr);
    t.refuse = false;
    EXPECT_NE(pop(9), nullptr);
}

TEST_F(Lru, UnreferencedNodesGoBeforeReferencedOnes)
{
    make(4, true);
    elem* a = pop(1);
    elem* b = pop(2);
    elem* c = pop(3);
    elem* d = pop(4);
    ASSERT_TRUE(a && b && c && d);
    // All but the second element are marked as referenced, so hash 2 must be the one evicted.
    for (elem* e : {a, c, d})
        orvek::bpf_lru_node_set_ref(&e->node);
    ASSERT_NE(pop(5), nullptr);
    EXPECT_EQ(t.evicted, (std::vector<u32>{2})) << "the one not referenced";
}

TEST_F(Lru, PushOfAFreeNodeChangesNothing)
{
    make(4, false);
    elem* e = pop(1);
    ASSERT_NE(e, nullptr);
    // The element must count as out of the table before its node is given back.
    e->in_table = false;
    orvek::bpf_lru_push_free(&lru, &e->node);
    EXPECT_EQ(e->node.type, orvek::BPF_LRU_LOCAL_LIST_T_FREE) << "a pending node goes back to the local list";
    orvek::bpf_lru_push_free(&lru, &e->node);  // warns once, nothing moves
    EXPECT_EQ(e->node.type, orvek::BPF_LRU_LOCAL_LIST_T_FREE);
    // Every node can still be handed out exactly once.
    std::set<elem*> seen;
    for (u32 i = 0; i < 4; i++) {
        elem* x = pop(10 + i);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(seen.insert(x).second);
    }
    EXPECT_TRUE(t.evicted.empty());
}

}  // namespace
}  // namespace bpf_lru_list_tests
