// The "tcp_metrics" generic-netlink family as an administrator's tool uses
// it: get one entry, dump them all across several reads, delete one or all
// of the caller's namespace; the errors of malformed requests and the
// permission of delete.
#include <set>

#include <orvek/genetlink.h>
#include <orvek/workqueue.h>

#include "metrics_fixture.h"
#include "net_namespace_internal.h"
#include "nl_fixture.h"
#include "support/as_caller.h"

namespace tcpmtest {
namespace genl_test {
namespace {

using namespace nltest;

// Drives the metrics family through a generic-netlink socket and checks the replies against
// entries planted directly in the metrics table. make_entry plants an entry, req starts a message,
// the test adds attributes, and ask sends it and splits the answer into records and one error
// code. get_error and dumped are built on ask. The table is global to the process, so the fixture
// empties it for init_net around each test, and tests with a second namespace drop that
// themselves.
const be32 LOCAL = ip4(192, 168, 7, 1), PEER = ip4(192, 168, 7, 2);

// An entry of the pair on a route through dev (its namespace), made as a
// connection would and outliving the sock.
tcp_metrics_block* make_entry(be32 saddr, be32 daddr, net_device* dev)
{
    // The route lives on this stack frame, so the sock must let go of it before the function
    // returns.
    test_route rt(dev);
    sock* sk = tcp_bare::new_sock();
    sk->sk_rcv_saddr = saddr;
    sk->sk_daddr = daddr;
    sk->sk_dst_cache = &rt.dst;
    rcu_read_lock();
    tcp_metrics_block* tm = tcp_get_metrics(sk, &rt.dst, true);
    rcu_read_unlock();
    // Cleared before the sock is freed, so that freeing it cannot touch the reference count of a
    // route that was only lent.
    sk->sk_dst_cache = nullptr;
    tcp_bare::free_sock(sk);
    return tm;
}

class MetricsGenl : public NlTest {
protected:
    int fd = -1;

    void SetUp() override
    {
        NlTest::SetUp();
        // The dump tests compare the whole namespace with an exact set, so an entry left by an
        // earlier test would fail them.
        tcp_metrics_flush_all(&init_net);
        fd = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, 0, 0), 0);
    }
    void TearDown() override
    {
        tcp_metrics_flush_all(&init_net);
        // Waits for RCU callbacks still pending after the flush before the base fixture is torn
        // down.
        rcu_barrier();
        NlTest::TearDown();
    }
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        // The family id is handed out at registration, so it is read at run time rather than
        // written as a constant.
        msg_builder m(u16(tcp_metrics_nl_family.id), flags, 7);
        // Command, version 1 and a zero reserved field make up the four-byte generic header;
        // attributes follow directly after it.
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        return m;
    }
    // The records of the answer (attributes after the generic header) and
    // the error of its acknowledgement (1 when none came).
    std::vector<std::vector<attr_view>> ask(msg_builder& m, int* err)
    {
        m.fix();
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        std::vector<std::vector<attr_view>> recs;
        *err = 1;
        // A plain acknowledgement is an NLMSG_ERROR carrying 0, while a dump closes with
        // NLMSG_DONE; both end up in *err, so one helper serves get, delete and dump. Family
        // messages shorter than the generic header, or with another command, are passed over.
        for (auto& x : drain(fd)) {
            if (x.h.nlmsg_type == NLMSG_ERROR)
                *err = x.error();
            else if (x.h.nlmsg_type == NLMSG_DONE)
                *err = 0;
            else if (x.h.nlmsg_type == tcp_metrics_nl_family.id && x.payload.size() >= 4 &&
                     x.payload[0] == TCP_METRICS_CMD_GET)
                recs.push_back(attrs(x.payload.data() + 4, x.payload.size() - 4));
        }
        return recs;
    }
    // Serves deletes as well as gets, and throws the records away. The builder is taken by value
    // because ask finishes the message in place, which leaves the caller's copy unchanged.
    int get_error(msg_builder m)
    {
        int err;
        ask(m, &err);
        return err;
    }
    // Returns destinations only. Two entries with the same destination and different sources
    // therefore count as a duplicate, and a test must not call this while such a pair exists.
    std::set<be32> dumped(int* err)
    {
        // No acknowledgement is asked for, since the closing NLMSG_DONE supplies the error code.
        auto m = req(TCP_METRICS_CMD_GET, NLM_F_REQUEST | NLM_F_DUMP);
        std::set<be32> seen;
        for (auto& r : ask(m, err)) {
            const attr_view* d = find_attr(r, TCP_METRICS_ATTR_ADDR_IPV4);
            EXPECT_NE(d, nullptr);
            if (d) {
                EXPECT_TRUE(seen.insert(be32(d->u32v())).second) << "dumped twice";
            }
        }
        return seen;
    }
};

TEST_F(MetricsGenl, FamilyIsRegistered)
{
    EXPECT_STREQ(tcp_metrics_nl_family.name, "tcp_metrics");
    EXPECT_EQ(tcp_metrics_nl_family.version, 1u);
    EXPECT_EQ(tcp_metrics_nl_family.maxattr, 13u);
    EXPECT_TRUE(tcp_metrics_nl_family.netnsok);
    // The number is assigned dynamically, so only its being set can be checked.
    EXPECT_GT(tcp_metrics_nl_family.id, 0);
}

TEST_F(MetricsGenl, GetReportsTheEntryInOrder)
{
    tcp_metrics_block* tm = make_entry(LOCAL, PEER, init_net.loopback_dev);
    ASSERT_NE(tm, nullptr);
    tm->values[TCP_METRIC_RTT] = 500;  // µs: 0 ms reads as 1
    tm->values[TCP_METRIC_CWND] = 10;
    tm->values[TCP_METRIC_REORDERING] = 6;
    tm->fo_mss = 1400;
    tm->fo_syn_loss = 2;
    tm->fo_last_syn_loss = jiffies - 50;
    tm->fo_cookie.len = 4;
    std::memcpy(tm->fo_cookie.val, "\x11\x22\x33\x44", 4);
    // Backdates the entry by 200 ticks, which is 2000 ms at 100 ticks a second; the age check
    // below relies on that.
    tm->refresh_stamp = jiffies - 200;

    auto m = req(TCP_METRICS_CMD_GET);
    m.u32a(TCP_METRICS_ATTR_ADDR_IPV4, u32(PEER));
    int err;
    auto recs = ask(m, &err);
    ASSERT_EQ(recs.size(), 1u);
    auto& r = recs[0];
    std::vector<u16> order;
    // Padding only aligns the 64-bit attributes and may or may not be present, so it is left out
    // of the order.
    for (auto& a : r)
        if (a.type != TCP_METRICS_ATTR_PAD)
            order.push_back(a.type);
    // Literal numbers, not the enum names: tools depend on these values, and a renumbered
    // attribute should fail here.
    EXPECT_EQ(order, (std::vector<u16>{1, 11, 3, 6, 7, 8, 9, 10}));
    EXPECT_EQ(be32(find_attr(r, TCP_METRICS_ATTR_ADDR_IPV4)->u32v()), PEER);
    EXPECT_EQ(be32(find_attr(r, TCP_METRICS_ATTR_SADDR_IPV4)->u32v()), LOCAL);
    const attr_view* age = find_attr(r, TCP_METRICS_ATTR_AGE);
    ASSERT_EQ(age->data.size(), 8u);
    u64 age_ms;
    std::memcpy(&age_ms, age->data.data(), 8);
    EXPECT_GE(age_ms, 2000u);
    // The upper bound leaves room for a slow run and still catches an age in a wrong unit, such as
    // microseconds.
    EXPECT_LT(age_ms, 60000u);

    const attr_view* vals = find_attr(r, TCP_METRICS_ATTR_VALS);
    auto inner = attrs(vals->data.data(), vals->data.size());
    // A vector of pairs keeps the order of the nest as well as its values.
    std::vector<std::pair<u16, u32>> got;
    for (auto& a : inner)
        got.push_back({a.type, a.u32v()});
    // RTT in µs (6) then ms (1); window (4); reordering (5); no zero ones.
    EXPECT_EQ(got, (std::vector<std::pair<u16, u32>>{{6, 500}, {1, 1}, {4, 10}, {5, 6}}));

    EXPECT_EQ(find_attr(r, TCP_METRICS_ATTR_FOPEN_MSS)->data.size(), 2u);
    // The payload is two bytes long, so only the low 16 bits of the 32-bit read are compared.
    EXPECT_EQ(find_attr(r, TCP_METRICS_ATTR_FOPEN_MSS)->u32v() & 0xffff, 1400u);
    EXPECT_EQ(find_attr(r, TCP_METRICS_ATTR_FOPEN_SYN_DROPS)->u32v() & 0xffff, 2u);
    EXPECT_EQ(find_attr(r, TCP_METRICS_ATTR_FOPEN_COOKIE)->data, (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(MetricsGenl, GetWithoutValuesLeavesTheNestOut)
{
    // The route carries no metrics and nothing is stored afterwards, so all values are zero. The
    // reply must then omit the nest altogether instead of sending it empty.
    ASSERT_NE(make_entry(LOCAL, PEER, init_net.loopback_dev), nullptr);
    auto m = req(TCP_METRICS_CMD_GET);
    m.u32a(TCP_METRICS_ATTR_ADDR_IPV4, u32(PEER));
    m.u32a(TCP_METRICS_ATTR_SADDR_IPV4, u32(LOCAL));
    int err;
    auto recs = ask(m, &err);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_VALS), nullptr);
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_FOPEN_MSS), nullptr);
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_FOPEN_COOKIE), nullptr);
}

TEST_F(MetricsGenl, GetFindsAnIpv6PairAndReportsItsAddresses)
{
    const u8 l6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 p6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    test_route rt(init_net.loopback_dev);
    // The new entry takes its first values from the route: 3 ms is kept as 3000 µs and reported in
    // both units below.
    rt.set(RTAX_RTTVAR, 3);  // milliseconds
    sock* sk = tcp_bare::new_sock();
    // The family has to be set before the lookup, which chooses the address fields by it.
    sk->sk_family = AF_INET6;
    std::memcpy(sk->sk_v6_rcv_saddr, l6, 16);
    std::memcpy(sk->sk_v6_daddr, p6, 16);
    rcu_read_lock();
    tcp_metrics_block* tm = tcp_get_metrics(sk, &rt.dst, true);
    rcu_read_unlock();
    tcp_bare::free_sock(sk);
    ASSERT_NE(tm, nullptr);

    auto m = req(TCP_METRICS_CMD_GET);
    m.attr(TCP_METRICS_ATTR_ADDR_IPV6, p6, 16);
    m.attr(TCP_METRICS_ATTR_SADDR_IPV6, l6, 16);
    int err;
    auto recs = ask(m, &err);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_ADDR_IPV6)->data, std::vector<u8>(p6, p6 + 16));
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_SADDR_IPV6)->data, std::vector<u8>(l6, l6 + 16));
    EXPECT_EQ(find_attr(recs[0], TCP_METRICS_ATTR_ADDR_IPV4), nullptr);
    const attr_view* vals = find_attr(recs[0], TCP_METRICS_ATTR_VALS);
    ASSERT_NE(vals, nullptr);
    auto inner = attrs(vals->data.data(), vals->data.size());
    std::vector<std::pair<u16, u32>> got;
    for (auto& a : inner)
        got.push_back({a.type, a.u32v()});
    // The variation in µs (7) then milliseconds (2).
    EXPECT_EQ(got, (std::vector<std::pair<u16, u32>>{{7, 3000}, {2, 3}}));
}

// Length errors must give -EINVAL and well-formed addresses without an entry -ESRCH. One entry
// does exist, so the case with another source shows that the source is really compared, and the
// short source is tried with a known destination so that only the source can be at fault.
TEST_F(MetricsGenl, GetRefusesMalformedOrUnknownAddresses)
{
    ASSERT_NE(make_entry(LOCAL, PEER, init_net.loopback_dev), nullptr);
    u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    struct {
        const char* what;
        std::function<void(msg_builder&)> attrs;
        int err;
    } cases[] = {
        {"no destination", [](msg_builder&) {}, -EAFNOSUPPORT},
        {"15-byte IPv6 destination", [&](msg_builder& m) { m.attr(TCP_METRICS_ATTR_ADDR_IPV6, v6, 15); }, -EINVAL},
        {"unknown IPv6 destination", [&](msg_builder& m) { m.attr(TCP_METRICS_ATTR_ADDR_IPV6, v6, 16); }, -ESRCH},
        {"unknown destination", [](msg_builder& m) { m.u32a(TCP_METRICS_ATTR_ADDR_IPV4, u32(ip4(10, 0, 0, 1))); },
         -ESRCH},
        {"other source",
         [](msg_builder& m) {
             m.u32a(TCP_METRICS_ATTR_ADDR_IPV4, u32(PEER));
             m.u32a(TCP_METRICS_ATTR_SADDR_IPV4, u32(ip4(192, 168, 7, 3)));
         },
         -ESRCH},
        {"15-byte IPv6 source",
         [&](msg_builder& m) {
             m.u32a(TCP_METRICS_ATTR_ADDR_IPV4, u32(PEER));
             m.attr(TCP_METRICS_ATTR_SADDR_IPV6, v6, 15);
         },
         -EINVAL},
    };
    for (auto& c : cases) {
        auto m = req(TCP_METRICS_CMD_GET);
        c.attrs(m);
        EXPECT_EQ(get_error(m), c.err) << c.what;
    }
}

TEST_F(MetricsGenl, DumpGivesEveryEntryOfTheNamespaceOnceOverSeveralReads)
{
    // Enough records for several dump rounds.
    std::set<be32> made;
    for (u32 i = 1; i <= 150; i++) {
        be32 d = ip4(172, 16, u8(i >> 8), u8(i));
        ASSERT_NE(make_entry(LOCAL, d, init_net.loopback_dev), nullptr);
        made.insert(d);
    }
    net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    // This destination is not in made, so an entry leaking from the other namespace would make the
    // sets differ.
    ASSERT_NE(make_entry(LOCAL, ip4(172, 17, 0, 1), ns->loopback_dev), nullptr);
    int err;
    EXPECT_EQ(dumped(&err), made);
    EXPECT_EQ(err, 0);
    put_net(ns);
    // Namespace cleanup runs on this workqueue after the last reference is dropped; waiting keeps
    // it from overlapping the next test.
    flush_workqueue(netns_workqueue);
}

TEST_F(MetricsGenl, DeleteRemovesOneOrAllOfTheNamespace)
{
    const be32 other = ip4(192, 168, 7, 4);
    ASSERT_NE(make_entry(LOCAL, PEER, init_net.loopback_dev), nullptr);
    // A second source for the same destination, which separates deleting one pair from deleting a
    // destination.
    ASSERT_NE(make_entry(ip4(192, 168, 7, 9), PEER, init_net.loopback_dev), nullptr);
    ASSERT_NE(make_entry(LOCAL, other, init_net.loopback_dev), nullptr);
    net* ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(ns));
    // Same address pair as the first entry, so only the namespace tells them apart.
    tcp_metrics_block* foreign = make_entry(LOCAL, PEER, ns->loopback_dev);
    ASSERT_NE(foreign, nullptr);

    auto del = [&](std::initializer_list<std::pair<u16, be32>> a) {
        auto m = req(TCP_METRICS_CMD_DEL);
        for (auto& [type, addr] : a)
            m.u32a(type, u32(addr));
        return get_error(m);
    };
    // Without the administration capability: refused.
    {
        // The reduced rights last until the end of this block; the deletes after it run as the
        // original caller again.
        test_support::as_caller user(1000, 1000, 0);
        EXPECT_EQ(del({{TCP_METRICS_ATTR_ADDR_IPV4, PEER}}), -EPERM);
    }
    // The destination with a source: only that pair goes.
    EXPECT_EQ(del({{TCP_METRICS_ATTR_ADDR_IPV4, PEER}, {TCP_METRICS_ATTR_SADDR_IPV4, LOCAL}}), 0);
    int err;
    // PEER is still listed through its source 192.168.7.9. This is the first dump of the test
    // because until now PEER had two entries, which dumped would report as a duplicate.
    EXPECT_EQ(dumped(&err), (std::set<be32>{PEER, other}));
    // The destination alone: every source of it.
    EXPECT_EQ(del({{TCP_METRICS_ATTR_ADDR_IPV4, PEER}}), 0);
    // Repeating the request finds nothing, which proves that the one before took every source.
    EXPECT_EQ(del({{TCP_METRICS_ATTR_ADDR_IPV4, PEER}}), -ESRCH);
    EXPECT_EQ(dumped(&err), (std::set<be32>{other}));
    // No destination: the caller's namespace is emptied.
    EXPECT_EQ(del({}), 0);
    EXPECT_TRUE(dumped(&err).empty());
    EXPECT_EQ(foreign->owner_net, ns);  // still there
    // A matching owner alone could be read from an entry already unlinked but not yet freed, so
    // the bucket's chain is walked to see that foreign is still linked.
    bool kept = false;
    for (tcp_metrics_block* tm = tcp_metrics_hash[bucket_of(ns, PEER)].chain; tm; tm = tm->chain_next)
        kept |= tm == foreign;
    EXPECT_TRUE(kept);
    // Dropped only after the checks above, which need both the namespace and its entry alive.
    put_net(ns);
    flush_workqueue(netns_workqueue);
}

}  // namespace
}  // namespace genl_test
}  // namespace tcpmtest
