// Inet peers: one peer per (address, L3 master) and family, the token
// bucket, and collection of idle unreferenced peers by age or when the tree
// is full, never of a held one.
#include <set>
#include <vector>

#include <orvek/inetpeer.h>
#include <orvek/jiffies.h>

#include "inet_fixture.h"

namespace inettest {
namespace {

class Peers : public InetTest {
protected:
    inet_peer_base base;
    int saved_threshold = 0;
    void SetUp() override
    {
        InetTest::SetUp();
        inet_peer_base_init(&base);
        saved_threshold = inet_peer_threshold;
    }
    void TearDown() override
    {
        inet_peer_threshold = saved_threshold;
        inetpeer_invalidate_tree(&base);
        settle();
        InetTest::TearDown();
    }
    inet_peer* v4(unsigned last, int vif = 0) { return inet_getpeer_v4(&base, ip(10, 1, last >> 8, last & 0xff), vif); }
    std::set<inet_peer*> in_tree()
    {
        std::set<inet_peer*> s;
        for (rb_node* n = rb_first(&base.rb_root); n; n = rb_next(n))
            s.insert(owner_of<&inet_peer::rb_node>(n));
        return s;
    }
};

TEST_F(Peers, OnePeerPerAddressMasterIndexAndFamily)
{
    inet_peer* a = v4(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v4(1), a);
    inet_peer* b = v4(1, 7);
    EXPECT_NE(b, a);
    EXPECT_EQ(v4(1, 7), b);
    inetpeer_addr six{};
    six.family = 10;
    six.key[0] = u32(ip(10, 1, 0, 1));
    six.key[1] = 7;
    inet_peer* c = inet_getpeer(&base, &six);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(inet_getpeer(&base, &six), c);
    EXPECT_EQ(base.peer_count, 3);
    EXPECT_EQ(in_tree().size(), 3u);
    // A new peer: one reference (the tree's), the metrics lock all ones.
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(a->metrics[0], ~0u);
    EXPECT_EQ(atomic_read(&a->frag_seq), 0);
}

TEST_F(Peers, AFreshPeerAllowsABurstOfSixThenOnePerTimeout)
{
    inet_peer* p = v4(2);
    ASSERT_NE(p, nullptr);
    int allowed = 0;
    for (int i = 0; i < 10; i++)
        allowed += inet_peer_xrlim_allow(p, 100);
    EXPECT_EQ(allowed, 6);
    jiffies_64 += 50;
    EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
    jiffies_64 += 50;
    EXPECT_TRUE(inet_peer_xrlim_allow(p, 100));
    EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
    // A missing peer always allows.
    EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 100));
}

TEST_F(Peers, IdlePeersAreCollectedOnTheLockedPathOnlyWhenOldEnough)
{
    inet_peer_threshold = 65664;
    for (unsigned i = 0; i < 40; i++)
        ASSERT_NE(v4(100 + i), nullptr);
    EXPECT_EQ(base.peer_count, 40);
    // Young peers stay.
    ASSERT_NE(v4(1000), nullptr);
    EXPECT_EQ(base.peer_count, 41);
    // Past the longest idle time, the peers on the next miss's path go.
    jiffies_64 += unsigned(inet_peer_maxttl) + 1;
    ASSERT_NE(v4(1001), nullptr);
    EXPECT_LT(base.peer_count, 41);
    EXPECT_EQ(size_t(base.peer_count), in_tree().size());
}

TEST_F(Peers, AFullTreeCollectsEveryUnreferencedPeerMetRegardlessOfAge)
{
    inet_peer_threshold = 65664;
    std::vector<inet_peer*> peers;
    for (unsigned i = 0; i < 64; i++)
        peers.push_back(v4(200 + i));
    // A reassembly queue holds one of them.
    inet_peer* held = peers[20];
    refcount_inc(&held->refcnt);
    inet_peer_threshold = 8;
    for (unsigned i = 0; i < 200; i++)
        ASSERT_NE(v4(2000 + i), nullptr);
    // The tree stays small, the held peer is still in it.
    EXPECT_LT(base.peer_count, 64);
    std::set<inet_peer*> now = in_tree();
    EXPECT_TRUE(now.count(held));
    EXPECT_EQ(size_t(base.peer_count), now.size());
    EXPECT_EQ(refcount_read(&held->refcnt), 2u);
    inet_putpeer(held);
}

TEST_F(Peers, InvalidatingATreeEmptiesIt)
{
    inetpeer_invalidate_tree(&base);
    EXPECT_EQ(base.peer_count, 0);
    for (unsigned i = 0; i < 10; i++)
        v4(i);
    inetpeer_invalidate_tree(&base);
    EXPECT_EQ(base.peer_count, 0);
    EXPECT_TRUE(in_tree().empty());
}

}  // namespace
}  // namespace inettest
