// Resilient nexthop groups over a NETLINK_ROUTE socket, in virtual time
// (the tests move the jiffies and run the upkeep as its work would): a new
// group is balanced at once; a replace that adds a member moves idle
// buckets at once and busy ones only after the idle timer, or forced once
// the group stayed unbalanced past the unbalanced timer; bucket requests
// are checked and buckets read back through the bucket dump. Every message
// of the exchange is read back by the protocol analyser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "attr_buf.h"
#include "nexthop_fixture.h"
#include "nexthop_internal.h"

#include <orvek/byteorder.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

namespace {

using namespace orvek;
using namespace rtnltest;
using fibtest::attr_buf;
using nhtest::ip4;

// Builds resilient groups through netlink requests, then looks straight into the kernel's bucket
// table to see which member holds what. NexthopRes makes the member objects first and res_group()
// sends the group; an optional left empty in res_params leaves that attribute out of the message,
// which is not the same as sending 0. traffic() marks buckets as used, advance() moves the clock
// and upkeep() makes the pass that may shift buckets, so the order of these three calls decides
// which buckets count as busy. counts() gives the outcome, while a notifier block or a listening
// socket shows the single moves.
struct res_params {
    std::optional<u16> buckets;
    std::optional<u32> idle;        // 1/100 s
    std::optional<u32> unbalanced;  // 1/100 s
    bool nested_flag = true;
};

// Three singles 1, 2 and 3 on one NIC.
class NexthopRes : public nhtest::NexthopTest {
protected:
    net_device* nic = nullptr;

    void SetUp() override
    {
        NexthopTest::SetUp();
        nic = up_nic(ip4(10, 1, 0, 2), 24);
        for (u32 id = 1; id <= 3; id++)
            ASSERT_EQ(add_single(id, nic, ip4(10, 1, 0, 10 + id)).error, 0);
    }
    // The weight byte on the wire is one less than the weight it stands for: {1, 0}, {2, 0}, {3,
    // 1} means weights 1, 1 and 2, which over 8 buckets gives 2, 2 and 4.
    ack res_group(u32 id, std::vector<std::pair<u32, u8>> members, const res_params& p, u16 flags = NLM_F_CREATE)
    {
        msg_builder m(RTM_NEWNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1);
        nhmsg h{};
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, id);
        std::vector<nexthop_grp> g;
        for (auto [mid, w] : members)
            g.push_back(nexthop_grp{mid, w, 0, 0});
        m.attr(NHA_GROUP, g.data(), g.size() * sizeof(nexthop_grp));
        u16 type = NEXTHOP_GRP_TYPE_RES;
        m.attr(NHA_GROUP_TYPE, &type, 2);
        attr_buf n;
        if (p.buckets)
            n.put_u16(NHA_RES_GROUP_BUCKETS, *p.buckets);
        if (p.idle)
            n.put_u32(NHA_RES_GROUP_IDLE_TIMER, *p.idle);
        if (p.unbalanced)
            n.put_u32(NHA_RES_GROUP_UNBALANCED_TIMER, *p.unbalanced);
        // With no parameter set the whole container is left out. A replace sent with {} therefore
        // says nothing about buckets or timers, and the group keeps its bucket count.
        if (!n.bytes.empty())
            m.attr(u16(NHA_RES_GROUP | (p.nested_flag ? NLA_F_NESTED : 0)), n.bytes.data(), n.bytes.size());
        m.fix();
        return ask(fd, m);
    }
    // A hash-threshold group of one member.
    ack mpath_group(u32 id, u32 member, u16 flags)
    {
        msg_builder m(RTM_NEWNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1);
        nhmsg h{};
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, id);
        nexthop_grp g{member, 0, 0, 0};
        // No NHA_GROUP_TYPE follows, so the group gets the default type; the tests for a type
        // mismatch rest on that.
        m.attr(NHA_GROUP, &g, sizeof(g));
        m.fix();
        return ask(fd, m);
    }
    // The pointer is not referenced, so the caller must hold the RTNL lock for as long as it uses
    // the table, as counts() and upkeep() do. An unknown id fails the test and gives null; a
    // single object gives null too.
    nh_res_table* table(u32 id)
    {
        nexthop* nh = nexthop_find_by_id(ns, id);
        EXPECT_NE(nh, nullptr);
        return nh && nh->is_group ? nh->nh_grp->res_table : nullptr;
    }
    // Buckets held per member id.
    std::map<u32, int> counts(u32 id)
    {
        // A member without buckets gets no entry at all, so comparing with {{1, 4}, {2, 4}} also
        // asserts that member 3 holds none.
        std::map<u32, int> c;
        rtnl_lock();
        nh_res_table* t = table(id);
        for (u16 i = 0; t && i < t->num_nh_buckets; i++) {
            if (t->nh_buckets[i].occupied)
                c[t->nh_buckets[i].nh_entry->nh->id]++;
        }
        rtnl_unlock();
        return c;
    }
    // Packets through every bucket whose member is one of ids.
    void traffic(u32 id, std::vector<u32> ids)
    {
        rcu_read_lock();
        nexthop* g = nexthop_find_by_id(ns, id);
        nh_res_table* t = g->nh_grp->res_table;
        // The bucket index doubles as the flow hash: a hash below the bucket count selects the
        // bucket of that number, so one call per index touches one chosen bucket. The group must
        // exist, be resilient and have its buckets assigned, since nothing here checks for null.
        for (u16 i = 0; i < t->num_nh_buckets; i++) {
            u32 member = t->nh_buckets[i].nh_entry->nh->id;
            if (std::find(ids.begin(), ids.end(), member) != ids.end()) {
                EXPECT_EQ(nexthop_select_path(g, i)->id, member);
            }
        }
        rcu_read_unlock();
    }
    // The upkeep work's run at the current virtual time.
    void upkeep(u32 id)
    {
        rtnl_lock();
        nh_res_table* t = table(id);
        // Takes the queued run off first, so that it can not run beside the pass made by hand
        // below.
        cancel_delayed_work_sync(&t->upkeep_dw);
        nh_res_table_upkeep(t, true, true);
        rtnl_unlock();
    }
    // Moves the clock without looking at any bucket; a test calls upkeep() afterwards to see the
    // effect. The tests count a tick as 1/100 s, the unit of the timer attributes, so 12000 ticks
    // match an idle timer of 12000.
    void advance(unsigned long ticks) { jiffies_64 += ticks; }
};

using counts_t = std::map<u32, int>;

TEST_F(NexthopRes, ANewGroupIsBalancedAtOnceAndDumpsItsBuckets)
{
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}}, {.buckets = 8}).error, 0);
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 4}}));

    msg_builder d(RTM_GETNEXTHOPBUCKET, u16(NLM_F_REQUEST | NLM_F_DUMP), 4);
    nhmsg h{};
    d.raw(&h, sizeof(h));
    d.u32a(NHA_ID, 10);
    d.fix();
    // Keyed by bucket index, so a bucket dumped twice would collapse into one entry and the size
    // check for 8 below would miss another one.
    std::map<u16, u32> seen;
    for (const nl_msg& m : request(fd, d)) {
        if (m.h.nlmsg_type != RTM_NEWNEXTHOPBUCKET)
            continue;
        auto v = attrs(m.payload.data() + sizeof(nhmsg), m.payload.size() - sizeof(nhmsg));
        ASSERT_NE(find_attr(v, NHA_ID), nullptr);
        EXPECT_EQ(find_attr(v, NHA_ID)->u32v(), 10u);
        const attr_view* b = find_attr(v, NHA_RES_BUCKET);
        ASSERT_NE(b, nullptr);
        auto bv = attrs(b->data.data(), b->data.size());
        ASSERT_NE(find_attr(bv, NHA_RES_BUCKET_INDEX), nullptr);
        ASSERT_NE(find_attr(bv, NHA_RES_BUCKET_NH_ID), nullptr);
        // The index is a 16-bit attribute read through a 32-bit accessor, so the value is cut back
        // to its low 16 bits. The bucket count further down is masked for the same reason.
        seen[u16(find_attr(bv, NHA_RES_BUCKET_INDEX)->u32v())] = find_attr(bv, NHA_RES_BUCKET_NH_ID)->u32v();
    }
    ASSERT_EQ(seen.size(), 8u);
    counts_t from_dump;
    for (auto [index, member] : seen)
        from_dump[member]++;
    EXPECT_EQ(from_dump, (counts_t{{1, 4}, {2, 4}}));

    // The group reads back with its parameters: default idle timer 120 s.
    msg_builder get(RTM_GETNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK), 5);
    get.raw(&h, sizeof(h));
    get.u32a(NHA_ID, 10);
    get.fix();
    auto r = request(fd, get);
    ASSERT_GE(r.size(), 1u);
    auto v = attrs(r[0].payload.data() + sizeof(nhmsg), r[0].payload.size() - sizeof(nhmsg));
    const attr_view* rg = find_attr(v, NHA_RES_GROUP);
    ASSERT_NE(rg, nullptr);
    auto rv = attrs(rg->data.data(), rg->data.size());
    EXPECT_EQ(find_attr(rv, NHA_RES_GROUP_BUCKETS)->u32v() & 0xFFFF, 8u);
    EXPECT_EQ(find_attr(rv, NHA_RES_GROUP_IDLE_TIMER)->u32v(), 12000u);
    // Zero leaves forced moves off. The idle timer test below relies on it: its group stays
    // unbalanced for 11999 ticks and no busy bucket moves.
    EXPECT_EQ(find_attr(rv, NHA_RES_GROUP_UNBALANCED_TIMER)->u32v(), 0u);
}

TEST_F(NexthopRes, BusyBucketsMoveOnlyAfterTheIdleTimer)
{
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}}, {.buckets = 8}).error, 0);
    // The clock has to move before the traffic, so that the last use of member 1's buckets is
    // later than the moment they were assigned.
    advance(10);
    traffic(10, {1});  // member 1's buckets carried traffic since their move
    // The weights are now 1, 1 and 2, so the 8 buckets should end as 2, 2 and 4. Member 2 can give
    // up its surplus of two; member 1's surplus is busy, which leaves member 3 two short.
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}, {3, 1}}, {}, NLM_F_REPLACE).error, 0);
    // Member 2's idle buckets went to member 3 at once.
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 2}, {3, 2}}));
    advance(12000 - 1);
    upkeep(10);
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 2}, {3, 2}})) << "one jiffy short of the idle timer";
    // Opened just before the step that moves buckets, so the messages drained below belong to that
    // pass alone. The mask has bit n - 1 for group n.
    int listener = route_socket(1u << (RTNLGRP_NEXTHOP - 1));
    advance(1);
    upkeep(10);
    // All four of member 1's buckets are idle by now, but just the two above its share move.
    EXPECT_EQ(counts(10), (counts_t{{1, 2}, {2, 2}, {3, 4}}));
    // Each move was announced as a bucket message.
    int moved = 0;
    for (const nl_msg& m : drain(listener)) {
        EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEXTHOPBUCKET);
        EXPECT_TRUE(m.h.nlmsg_flags & NLM_F_REPLACE);
        moved++;
    }
    EXPECT_EQ(moved, 2);
}

// A driver's block: records the force flag of every bucket move.
struct bucket_block {
    notifier_block nb{};
    std::vector<bool> forced;
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* self = container_of(nb, bucket_block, nb);
        // The bucket part of the info is read for this event alone, the one that carries a bucket;
        // other events pass through unrecorded.
        if (event == NEXTHOP_EVENT_BUCKET_REPLACE)
            self->forced.push_back(static_cast<nh_notifier_info*>(ptr)->nh_res_bucket->force);
        return NOTIFY_DONE;
    }
    bucket_block() { nb.notifier_call = call; }
};

TEST_F(NexthopRes, TheUnbalancedTimerForcesBusyBuckets)
{
    // 500 is 5 s in the attribute's unit, far below the default idle timer of 120 s, so idleness
    // plays no part in this test.
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}}, {.buckets = 8, .unbalanced = 500}).error, 0);
    bucket_block drv;
    ASSERT_EQ(register_nexthop_notifier(ns, &drv.nb, nullptr), 0);
    advance(10);
    traffic(10, {1, 2});
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}, {3, 1}}, {}, NLM_F_REPLACE).error, 0);
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 4}})) << "every bucket is busy";
    // Traffic every second keeps the buckets busy; at 5 s the group has
    // not yet been unbalanced for more than the timer.
    for (int s = 1; s <= 5; s++) {
        // Five rounds of 100 ticks bring the unbalanced time to exactly 500, which does not yet
        // exceed the timer. Traffic comes between the clock step and the upkeep, so each bucket
        // was last used at the very time the pass looks at it.
        advance(100);
        traffic(10, {1, 2, 3});
        upkeep(10);
    }
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 4}}));
    EXPECT_TRUE(drv.forced.empty());
    advance(1);
    // Refreshes the buckets once more at tick 501, so the moves that follow can not be put down to
    // idleness.
    traffic(10, {1, 2, 3});
    upkeep(10);
    // Members 1 and 2 each give up two of their four buckets, hence four forced moves.
    EXPECT_EQ(counts(10), (counts_t{{1, 2}, {2, 2}, {3, 4}}));
    EXPECT_EQ(drv.forced, (std::vector<bool>{true, true, true, true}));
    // The block lives on this stack frame, so it has to leave the chain before the test returns.
    ASSERT_EQ(unregister_nexthop_notifier(ns, &drv.nb), 0);
}

TEST_F(NexthopRes, RemovingAMemberMovesItsBucketsAtOnce)
{
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}, {3, 1}}, {.buckets = 8}).error, 0);
    EXPECT_EQ(counts(10), (counts_t{{1, 2}, {2, 2}, {3, 4}}));
    advance(10);
    // Makes every bucket busy, member 3's included, so the moves after the delete can not come
    // from idle buckets.
    traffic(10, {1, 2, 3});
    msg_builder m(RTM_DELNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK), 1);
    nhmsg h{};
    m.raw(&h, sizeof(h));
    m.u32a(NHA_ID, 3);
    m.fix();
    ASSERT_EQ(ask(fd, m).error, 0);
    // The removed member's buckets had nobody: they moved, forced, while
    // the others kept theirs.
    EXPECT_EQ(counts(10), (counts_t{{1, 4}, {2, 4}}));
}

struct refused {
    const char* what;
    res_params p;
    u16 flags;
    int error;
    const char* msg;
};

TEST_F(NexthopRes, ParametersAreChecked)
{
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}}, {.buckets = 8}).error, 0);
    const refused cases[] = {
        {"no bucket count on insertion", {}, NLM_F_CREATE, -EINVAL,
         "Number of buckets not specified for nexthop group insertion"},
        {"zero buckets", {.buckets = 0}, NLM_F_CREATE, -EINVAL, "Number of buckets needs to be non-0"},
        {"parameters without the nested flag", {.buckets = 8, .nested_flag = false}, NLM_F_CREATE, -EINVAL,
         "NLA_F_NESTED is missing"},
        // Past what a jiffies offset can hold on this 32-bit build.
        {"an idle timer too large", {.buckets = 8, .idle = 0x80000000u}, NLM_F_CREATE, -EINVAL,
         "Timer value too large"},
        {"an unbalanced timer too large", {.buckets = 8, .unbalanced = 0x40000000u}, NLM_F_CREATE, -EINVAL,
         "Timer value too large"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is refused, so id 11 stays free and can be used again by the next one.
        ack a = res_group(11, {{1, 0}}, c.p, c.flags);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    ack a = res_group(10, {{1, 0}, {3, 0}}, {.buckets = 16}, NLM_F_REPLACE);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Can not change number of buckets of a resilient nexthop group.");
    // The same change of members passes once the bucket count is left out, which shows that the
    // count was what the request above failed on.
    EXPECT_EQ(res_group(10, {{1, 0}, {3, 0}}, {}, NLM_F_REPLACE).error, 0);
    // A resilient group can not become a hash-threshold one.
    a = mpath_group(10, 1, NLM_F_REPLACE);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Can not replace a nexthop group with one of a different type.");
}

TEST_F(NexthopRes, BucketGetsAreChecked)
{
    // Together with the singles from SetUp this gives one object of each kind the cases ask about:
    // a resilient group, a hash-threshold group and a single.
    ASSERT_EQ(res_group(10, {{1, 0}, {2, 0}}, {.buckets = 8}).error, 0);
    ASSERT_EQ(mpath_group(20, 1, NLM_F_CREATE).error, 0);
    nhmsg h{};
    struct {
        const char* what;
        u32 id;
        bool bucket;
        bool nested;
        std::optional<u16> index;
        int error;
        const char* msg;
    } cases[] = {
        {"index 8 of 8", 10, true, true, 8, -ENOENT, "Bucket index out of bounds"},
        {"no bucket", 10, false, true, {}, -EINVAL, "Bucket information is missing"},
        {"bucket without the nested flag", 10, true, false, 1, -EINVAL, "NLA_F_NESTED is missing"},
        {"bucket without index", 10, true, true, {}, -EINVAL, "Bucket index is missing"},
        {"a single", 1, true, true, 0, -EINVAL, "Not a nexthop group"},
        {"a hash-threshold group", 20, true, true, 0, -EINVAL, "Nexthop group not of type resilient"},
        {"an unknown id", 99, true, true, 0, -ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m(RTM_GETNEXTHOPBUCKET, u16(NLM_F_REQUEST | NLM_F_ACK), 1);
        m.raw(&h, sizeof(h));
        m.u32a(NHA_ID, c.id);
        // A case with bucket set but no index sends an empty container, which is a different error
        // from sending no container.
        if (c.bucket) {
            attr_buf n;
            if (c.index)
                n.put_u16(NHA_RES_BUCKET_INDEX, *c.index);
            m.attr(u16(NHA_RES_BUCKET | (c.nested ? NLA_F_NESTED : 0)), n.bytes.data(), n.bytes.size());
        }
        m.fix();
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    // Index 7 answers with its bucket.
    msg_builder m(RTM_GETNEXTHOPBUCKET, u16(NLM_F_REQUEST | NLM_F_ACK), 9);
    m.raw(&h, sizeof(h));
    m.u32a(NHA_ID, 10);
    attr_buf n;
    n.put_u16(NHA_RES_BUCKET_INDEX, 7);
    m.attr(u16(NHA_RES_BUCKET | NLA_F_NESTED), n.bytes.data(), n.bytes.size());
    m.fix();
    auto r = request(fd, m);
    // Other messages, such as the acknowledgement asked for, may follow the bucket, so just the
    // first one is looked at.
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWNEXTHOPBUCKET);
    EXPECT_EQ(r[0].h.nlmsg_seq, 9u);
}

}  // namespace
