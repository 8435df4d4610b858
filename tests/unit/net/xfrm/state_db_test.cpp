// The state database: the counts of a new database, the bucket functions,
// the growth rule and the tables after growth, deletion, flushes by
// protocol and their companions, and the collector.
#include <set>
#include <vector>

#include "xfrm_support.h"

#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/net_namespace.h>
#include <orvek/spinlock.h>
#include <orvek/workqueue.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Shared by the tests of this file and never emptied on its own, so a test that checks it clears
// it first. The pointers serve only for identity checks: by the time they are compared, the states
// have been destroyed.
std::vector<xfrm_state*> destroyed;

void record_destroy(xfrm_state* x) { destroyed.push_back(x); }

const xfrm_type test_type = {.proto = IPPROTO_ESP, .destructor = record_destroy};

// The request id is left as allocated, which distinct_bucket_addrs counts on being 0. A zero SPI
// or acquire number stands for "none", and expect_in_tables then wants the state absent from that
// table. The state is returned unlinked, so the caller either inserts it or puts its reference.
xfrm_state* state4(struct net* net, u32 daddr, u32 saddr, u32 spi = 0, u32 seq = 0, u8 proto = IPPROTO_ESP)
{
    xfrm_state* x = xfrm_state_alloc(net);
    x->id.daddr = addr4(daddr);
    x->props.saddr = addr4(saddr);
    x->props.family = AF_INET;
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = proto;
    x->walk.seq = seq;
    x->walk.state = XFRM_STATE_VALID;
    x->type = &test_type;
    return x;
}

// Inserts as the database's add does after its checks; the database takes
// the allocation's reference.
bool in_chain(hlist_head* chain, hlist_node* n)
{
    for (hlist_node* p = chain->first; p; p = p->next)
        if (p == n)
            return true;
    return false;
}

bool in_any_chain(hlist_head* table, unsigned int hmask, hlist_node* n)
{
    // The mask is the highest bucket index, not the bucket count, hence the inclusive bound: a
    // mask of 7 scans buckets 0 to 7.
    for (unsigned int i = 0; i <= hmask; i++)
        if (in_chain(table + i, n))
            return true;
    return false;
}

void expect_in_tables(struct net* net, xfrm_state* x)
{
    // The buckets are computed afresh at each call, so after a growth this checks that a state
    // moved to its chain in the new tables, not merely that it is still linked somewhere.
    netns_xfrm* n = &net->xfrm;
    EXPECT_TRUE(in_chain(n->state_by_dst + xfrm_dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid,
                                                           x->props.family),
                         &x->dst_node));
    EXPECT_TRUE(in_chain(n->state_by_src + xfrm_src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family),
                         &x->src_node));
    // Without an SPI there is no one bucket to look in, so absence has to be shown over the whole
    // table. The acquire number below is treated likewise.
    if (x->id.spi != be32{})
        EXPECT_TRUE(in_chain(
            n->state_by_spi + __xfrm_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, n->state_hmask),
            &x->spi_node));
    else
        EXPECT_FALSE(in_any_chain(n->state_by_spi, n->state_hmask, &x->spi_node));
    if (x->walk.seq)
        EXPECT_TRUE(in_chain(n->state_by_seq + xfrm_seq_hash(net, x->walk.seq), &x->seq_node));
    else
        EXPECT_FALSE(in_any_chain(n->state_by_seq, n->state_hmask, &x->seq_node));
}

// Destination addresses whose states fall into distinct destination
// buckets (with source 1 and request id 0), plus one that shares the first
// one's bucket.
std::vector<u32> distinct_bucket_addrs(struct net* net, unsigned int count, u32* colliding)
{
    std::vector<u32> out;
    std::set<unsigned int> used;
    xfrm_address_t s = addr4(1);
    unsigned int first = ~0u;
    *colliding = 0;
    // Ends only when both results are found, so count must not exceed the number of buckets: with
    // 8 buckets, a count of 9 would loop without end. Zero can mark "no collision yet" because the
    // search starts at 0x0a000001.
    for (u32 a = 0x0a000001; out.size() < count || !*colliding; a++) {
        xfrm_address_t d = addr4(a);
        unsigned int b = xfrm_dst_hash(net, &d, &s, 0, AF_INET);
        // The size test comes first, so once enough addresses are found later ones are only
        // checked against the first bucket. A repeat of another bucket is dropped.
        if (out.size() < count && used.insert(b).second) {
            out.push_back(a);
            if (first == ~0u)
                first = b;
        } else if (!*colliding && b == first) {
            *colliding = a;
        }
    }
    return out;
}

TEST(XfrmStateDb, NewDatabaseCounts)
{
    test_sad sad;
    xfrm_sad_info si;
    xfrm_sad_getinfo(sad.net, &si);
    EXPECT_EQ(si.bucket_count, 8u);
    EXPECT_EQ(si.bucket_max, 1048576u);
    EXPECT_EQ(si.state_count, 0u);
}

TEST(XfrmStateDb, Ipv4BucketsDependOnTheAddressSum)
{
    test_sad sad;
    xfrm_address_t a = addr4(0x0a000001), b = addr4(0xc0a80102);
    EXPECT_EQ(xfrm_dst_hash(sad.net, &a, &b, 5, AF_INET), xfrm_dst_hash(sad.net, &b, &a, 5, AF_INET));
    EXPECT_EQ(xfrm_src_hash(sad.net, &a, &b, AF_INET), xfrm_src_hash(sad.net, &b, &a, AF_INET));
    // 0x0a000001 + 0xc0a80102 and 0x0a000002 + 0xc0a80101 both give 0xcaa80103.
    xfrm_address_t c = addr4(0x0a000002), d = addr4(0xc0a80101);  // same sum
    EXPECT_EQ(xfrm_dst_hash(sad.net, &a, &b, 5, AF_INET), xfrm_dst_hash(sad.net, &c, &d, 5, AF_INET));
}

TEST(XfrmStateDb, GrowthNeedsACollisionAndMoreStatesThanBuckets)
{
    test_sad sad;
    struct net* net = sad.net;
    u32 colliding;
    std::vector<u32> addrs = distinct_bucket_addrs(net, 8, &colliding);
    std::vector<xfrm_state*> states;
    // Eight states in eight different chains: no growth.
    for (size_t i = 0; i < addrs.size(); i++) {
        // The two remainders mix the optional keys: state 0 has neither, 1 has both, 2 only an
        // acquire number, 3 only an SPI. The check after growth thus covers linked and unlinked
        // nodes in both tables.
        states.push_back(state4(net, addrs[i], 1, i % 2 ? u32(0x100 + i) : 0, i % 3 ? u32(i) : 0));
        insert(states.back());
    }
    // Growth runs in a work item, so the mask is read only after any queued run has finished.
    flush_work(&net->xfrm.state_hash_work);
    EXPECT_EQ(net->xfrm.state_hmask, 7u);
    // A colliding ninth grows the tables to 16 buckets.
    states.push_back(state4(net, colliding, 1, 0x999, 0));
    insert(states.back());
    flush_work(&net->xfrm.state_hash_work);
    EXPECT_EQ(net->xfrm.state_hmask, 15u);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.state_count, 9u);
    for (xfrm_state* x : states)
        expect_in_tables(net, x);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
    EXPECT_EQ(net->xfrm.state_num, 0u);
}

TEST(XfrmStateDb, SeventhStateInAnOccupiedChainDoesNotGrow)
{
    test_sad sad;
    struct net* net = sad.net;
    u32 colliding;
    std::vector<u32> addrs = distinct_bucket_addrs(net, 6, &colliding);
    // Six states in six chains, so the next insert is the first to collide. At 7 states the count
    // does not yet exceed the mask of 7; at 8 it does, and the collision then triggers growth.
    for (u32 a : addrs)
        insert(state4(net, a, 1));
    insert(state4(net, colliding, 1));  // 7 states, collision
    flush_work(&net->xfrm.state_hash_work);
    EXPECT_EQ(net->xfrm.state_hmask, 7u);
    insert(state4(net, colliding, 1, 0x55));  // 8 states, collision
    flush_work(&net->xfrm.state_hash_work);
    EXPECT_EQ(net->xfrm.state_hmask, 15u);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateDb, DeleteAndFlushByProtocol)
{
    test_sad sad;
    struct net* net = sad.net;
    xfrm_state* esp = state4(net, 1, 2, 0x10, 0, IPPROTO_ESP);
    xfrm_state* ah = state4(net, 1, 2, 0x11, 0, IPPROTO_AH);
    xfrm_state* ipip = state4(net, 1, 2, 0, 0, IPPROTO_IPIP);
    xfrm_state* companion = state4(net, 3, 4, 0x12, 0, IPPROTO_ESP);
    atomic_set(&companion->tunnel_users, 1);  // the system's own
    for (xfrm_state* x : {esp, ah, ipip, companion})
        insert(x);
    // Deletion drops the database's reference, so this extra one keeps the state readable for the
    // checks that follow.
    xfrm_state_hold(ah);
    EXPECT_EQ(xfrm_state_delete(ah), 0);
    EXPECT_EQ(ah->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(xfrm_state_delete(ah), -ESRCH);
    EXPECT_TRUE(hlist_unhashed(&ah->dst_node));
    xfrm_state_put(ah);
    EXPECT_EQ(xfrm_state_flush(net, IPPROTO_COMP, false), -ESRCH);
    EXPECT_EQ(xfrm_state_flush(net, 255, false), 0);  // ESP, AH, IPcomp: esp only
    EXPECT_EQ(net->xfrm.state_num, 2u);
    // The companion is ESP too, but its nonzero user count keeps it out of the flush, so nothing
    // matches and the result is the same as for an empty selection.
    EXPECT_EQ(xfrm_state_flush(net, 255, false), -ESRCH);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);  // ipip; the companion stays
    EXPECT_EQ(net->xfrm.state_num, 1u);
    atomic_set(&companion->tunnel_users, 0);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateDb, CollectorFreesAfterTheLastReference)
{
    test_sad sad;
    struct net* net = sad.net;
    destroyed.clear();
    xfrm_state* x = state4(net, 1, 2, 0x20);
    insert(x);
    xfrm_state_hold(x);
    EXPECT_EQ(xfrm_state_delete(x), 0);
    // Waiting for the collector gives the empty list meaning: it had its chance to run and left
    // the state alone.
    xfrm_flush_gc();
    EXPECT_TRUE(destroyed.empty());  // our reference keeps it
    xfrm_state_put(x);
    xfrm_flush_gc();
    EXPECT_EQ(destroyed, std::vector<xfrm_state*>{x});
    // A state that is not dead is still destroyed, with a warning.
    destroyed.clear();
    // Never inserted, so the allocation's reference is the only one and the put below is the last.
    xfrm_state* valid = state4(net, 5, 6);
    xfrm_state_put(valid);
    xfrm_flush_gc();
    EXPECT_EQ(destroyed, std::vector<xfrm_state*>{valid});
}

TEST(XfrmStateDb, CompanionGoesWithItsLastUser)
{
    // The count includes one for the system itself. Deleting x takes one off: 2 falls to 1 and the
    // companion is deleted as well, while 3 falls to 2 and it stays.
    for (int users : {2, 3}) {
        SCOPED_TRACE(users);
        test_sad sad;
        struct net* net = sad.net;
        destroyed.clear();
        xfrm_state* companion = state4(net, 9, 8, 0x30, 0, IPPROTO_IPIP);
        atomic_set(&companion->tunnel_users, users);
        insert(companion);
        xfrm_state* x = state4(net, 1, 2, 0x31);
        // The pointer in x owns a reference of its own, apart from the database's; deleting x
        // gives it up and clears the pointer.
        xfrm_state_hold(companion);
        x->tunnel = companion;
        insert(x);
        EXPECT_EQ(xfrm_state_delete(x), 0);
        EXPECT_EQ(x->tunnel, nullptr);
        if (users == 2) {
            // Only the system's own count was left: the companion went too.
            EXPECT_EQ(companion->walk.state, XFRM_STATE_DEAD);
            EXPECT_EQ(net->xfrm.state_num, 0u);
            xfrm_flush_gc();
            EXPECT_EQ(destroyed.size(), 2u);
        } else {
            EXPECT_EQ(atomic_read(&companion->tunnel_users), 2);
            EXPECT_EQ(companion->walk.state, XFRM_STATE_VALID);
            EXPECT_EQ(net->xfrm.state_num, 1u);
            xfrm_flush_gc();
            EXPECT_EQ(destroyed, std::vector<xfrm_state*>{x});
            // A nonzero count would shield the companion from a flush, so it is cleared before the
            // database is torn down at the end of the round.
            atomic_set(&companion->tunnel_users, 0);
        }
    }
}

}  // namespace
