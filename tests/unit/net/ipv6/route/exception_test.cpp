// Route exceptions: path MTUs learned for single destinations, their replacement, the depth
// limit, expiry in virtual time, ageing of redirect clones, deletion of their route and
// source-specific keys.
#include "route_fixture.h"

#include <orvek/inet_sock.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>

using namespace orvek;
using namespace rt6test;

namespace {

class Rt6ExceptionTest : public Rt6TableTest {
protected:
    fib6_info* rt = nullptr;
    rt6_info* pcpu = nullptr;

    void SetUp() override
    {
        Rt6TableTest::SetUp();
        all.forwarding = 1;
        net->ipv6.ip6_rt_mtu_expires = 600 * HZ;
        rt = add("2001:db8:a::", 48, a.dev);
        flowi6 fl6{};
        fl6.daddr = addr6("2001:db8:a::1");
        pcpu = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
        ASSERT_TRUE(pcpu->flags & RTF_PCPU);
    }
    rt6_info* cached(const in6_addr& d, const in6_addr* s = nullptr)
    {
        fib6_result res = result(rt);
        rcu_read_guard r;
        return rt6_find_cached_rt(&res, &d, s);
    }
    void pmtu(rt6_info* e, const in6_addr& d, u32 mtu, const in6_addr& s = addr6("2001:db8:1::1"))
    {
        ipv6hdr h = header(s, d);
        __ip6_rt_update_pmtu(&e->dst, nullptr, &h, mtu, false);
    }
    unsigned cache_count() const { return net->ipv6.rt6_stats->fib_rt_cache; }
};

TEST_F(Rt6ExceptionTest, PacketTooBigMakesAHostExceptionThatLookupsReturn)
{
    in6_addr d = addr6("2001:db8:a::1");
    int cookie = rt->node->sernum;
    unsigned before = cache_count();
    pmtu(pcpu, d, 1400);
    rt6_info* c = cached(d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags & (RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES), RTF_CACHE | RTF_MODIFIED | RTF_EXPIRES);
    EXPECT_EQ(dst_mtu(&c->dst), 1400u);
    EXPECT_EQ(c->dst.expiry, jiffies + 600 * HZ);
    EXPECT_EQ(c->dst_key.plen, 128);
    EXPECT_EQ(cache_count(), before + 1);
    EXPECT_NE(rt->node->sernum, cookie) << "holders of the per-CPU clone revalidate";
    EXPECT_EQ(ip6_dst_check(&pcpu->dst, u32(cookie)), nullptr);
    flowi6 fl6{};
    fl6.daddr = d;
    EXPECT_EQ(ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF), c);
    fl6.daddr = addr6("2001:db8:a::2");
    EXPECT_EQ(ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF), pcpu) << "other hosts are unaffected";
    fib6_result res = result(rt);
    EXPECT_EQ(ip6_mtu_from_fib6(&res, &d, nullptr), 1400u);

    // Below the minimum or not smaller: nothing changes.
    pmtu(c, d, 1279);
    pmtu(c, d, 1400);
    pmtu(pcpu, d, 1500);
    EXPECT_EQ(cached(d), c);
    EXPECT_EQ(dst_mtu(&c->dst), 1400u);
    // A smaller MTU for the clone itself updates it in place.
    pmtu(c, d, 1300);
    EXPECT_EQ(cached(d), c);
    EXPECT_EQ(dst_mtu(&c->dst), 1300u);
    // A new report through the route replaces the record: the depth stays.
    pmtu(pcpu, d, 1350);
    rt6_info* c2 = cached(d);
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c2, c);
    EXPECT_EQ(dst_mtu(&c2->dst), 1350u);
    EXPECT_EQ(cache_count(), before + 1);
}

TEST_F(Rt6ExceptionTest, ExpiredPathMtusGo)
{
    in6_addr d = addr6("2001:db8:a::5");
    net->ipv6.ip6_rt_mtu_expires = 10 * HZ;
    pmtu(pcpu, d, 1400);
    ASSERT_NE(cached(d), nullptr);
    jiffies_64 += 5 * HZ;
    ASSERT_NE(cached(d), nullptr);
    fib6_gc_args gc{30 * HZ, 0};
    fib6_nh_age_exceptions(rt->fib6_nh, &gc, jiffies);
    EXPECT_EQ(gc.more, 1);
    jiffies_64 += 5 * HZ + 1;
    EXPECT_EQ(cached(d), nullptr) << "past its expiry";
    unsigned before = cache_count();
    gc = {30 * HZ, 0};
    fib6_nh_age_exceptions(rt->fib6_nh, &gc, jiffies);
    EXPECT_EQ(gc.more, 0);
    EXPECT_EQ(cache_count(), before - 1);
}

TEST_F(Rt6ExceptionTest, AFullChainDropsTheOldestRecords)
{
    // Destinations that share one bucket.
    in6_addr first = addr6("2001:db8:a::100");
    u32 bucket = rt6_exception_hash(&first, nullptr);
    std::vector<in6_addr> same{first};
    for (u32 i = 0x101; same.size() < 14; i++) {
        in6_addr d = addr6("2001:db8:a::");
        d.s6_addr[14] = u8(i >> 8);
        d.s6_addr[15] = u8(i);
        d.s6_addr[13] = u8(i >> 16);
        if (rt6_exception_hash(&d, nullptr) == bucket)
            same.push_back(d);
    }
    for (size_t n = 0; n < same.size(); n++) {
        jiffies_64 += 1;
        pmtu(pcpu, same[n], 1400);
        size_t found = 0, newest_run = 0;
        bool run = true;
        for (size_t k = n + 1; k-- > 0;) {
            bool f = cached(same[k]) != nullptr;
            found += f;
            if (run && f)
                newest_run++;
            else
                run = false;
        }
        EXPECT_LE(found, 9u) << n;
        EXPECT_GE(found, std::min<size_t>(n + 1, 5)) << n;
        EXPECT_EQ(newest_run, found) << "the records kept are the newest, at " << n;
    }
}

TEST_F(Rt6ExceptionTest, DeletingTheRouteKillsItsClones)
{
    in6_addr d = addr6("2001:db8:a::9");
    pmtu(pcpu, d, 1400);
    rt6_info* c = cached(d);
    ASSERT_NE(c, nullptr);
    dst_hold(&c->dst);  // a socket's
    u32 cookie = u32(rt->node->sernum);
    ASSERT_EQ(ip6_dst_check(&c->dst, cookie), &c->dst);
    nl_info info{};
    info.nl_net = net;
    spin_lock_bh(&tb->lock);
    ASSERT_EQ(fib6_del(rt, &info), 0);
    spin_unlock_bh(&tb->lock);
    EXPECT_EQ(cached(d), nullptr);
    EXPECT_NE(c->dst.device, a.dev) << "the device reference is gone";
    EXPECT_EQ(ip6_dst_check(&c->dst, cookie), nullptr);
    dst_release(&c->dst);
}

TEST_F(Rt6ExceptionTest, RedirectClonesNeedARouter)
{
    in6_addr d = addr6("2001:db8:a::77");
    fib6_result res = result(rt);
    rt6_info* clone;
    {
        rcu_read_guard r;
        clone = ip6_rt_cache_alloc(&res, &d, nullptr);
    }
    ASSERT_NE(clone, nullptr);
    clone->flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
    clone->gateway = addr6("fe80::99");
    ASSERT_EQ(rt6_insert_exception(clone, &res), 0);
    set_nd("fe80::99", 0x02, NTF_IS_ROUTER);
    fib6_gc_args gc{30 * HZ, 0};
    fib6_nh_age_exceptions(rt->fib6_nh, &gc, jiffies);
    EXPECT_NE(cached(d), nullptr);
    EXPECT_EQ(gc.more, 1);
    set_nd("fe80::99", 0x02, 0);
    fib6_nh_age_exceptions(rt->fib6_nh, &gc, jiffies);
    EXPECT_EQ(cached(d), nullptr) << "the first hop is no router any more";
}

TEST_F(Rt6ExceptionTest, SourceSpecificKeys)
{
    fib6_info* ss = add("2001:db8:b::", 48, a.dev);
    ss->src.addr = addr6("2001:db8:99::");
    ss->src.plen = 48;
    // (the source prefix is set after insertion only for this test's keys; lookups use ss directly)
    fib6_result res = result(ss);
    in6_addr d = addr6("2001:db8:b::1"), s1 = addr6("2001:db8:99::1"), s2 = addr6("2001:db8:99::2");
    rt6_info* by_source;
    rt6_info* by_prefix;
    {
        rcu_read_guard r;
        by_source = ip6_rt_cache_alloc(&res, &d, &s1);
        by_prefix = ip6_rt_cache_alloc(&res, &d, nullptr);
    }
    u32* m = dst_metrics_write_ptr(&by_source->dst);
    m[RTAX_MTU - 1] = 1400;
    ASSERT_EQ(rt6_insert_exception(by_source, &res), 0);
    rcu_read_lock();
    EXPECT_EQ(rt6_find_cached_rt(&res, &d, &s1), by_source);
    EXPECT_EQ(rt6_find_cached_rt(&res, &d, &s2), nullptr);
    rcu_read_unlock();
    m = dst_metrics_write_ptr(&by_prefix->dst);
    m[RTAX_MTU - 1] = 1400;
    ASSERT_EQ(rt6_insert_exception(by_prefix, &res), 0);
    rcu_read_lock();
    EXPECT_EQ(rt6_find_cached_rt(&res, &d, &s1), by_source);
    EXPECT_EQ(rt6_find_cached_rt(&res, &d, &s2), by_prefix) << "found by the route's source prefix address";
    EXPECT_EQ(rt6_find_cached_rt(&res, &d, &ss->src.addr), by_prefix);
    rcu_read_unlock();
    // Removal by the clone finds the record by its own key; the removed clone has left its device
    // and no longer names its route, so a second removal is refused.
    EXPECT_EQ(rt6_remove_exception_rt(by_source), 0);
    EXPECT_EQ(rcu_dereference_raw(by_source->from), nullptr);
    EXPECT_EQ(rt6_remove_exception_rt(by_source), -EINVAL);
    ss->src.plen = 0;
    fib6_nh_flush_exceptions(ss->fib6_nh, nullptr);
    // A flushed table takes no new records.
    rt6_info* late;
    {
        rcu_read_guard r;
        late = ip6_rt_cache_alloc(&res, &d, nullptr);
    }
    dst_metrics_write_ptr(&late->dst)[RTAX_MTU - 1] = 1400;
    EXPECT_EQ(rt6_insert_exception(late, &res), -EINVAL);
    dst_release_immediate(&late->dst);
}

}  // namespace

namespace {

TEST_F(Rt6ExceptionTest, PacketTooBigForAPacketAndDeletionOfTheClone)
{
    // The quoted packet of a packet-too-big message, as ICMPv6 hands it over.
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 32);
    ipv6hdr h = header(addr6("2001:db8:1::10"), addr6("2001:db8:a::44"));
    std::memcpy(skb_put(skb, sizeof(h)), &h, sizeof(h));
    ip6_update_pmtu(skb, net, cpu_to_be32(1280), 0, 0, 0);
    kfree_skb(skb);
    in6_addr d = addr6("2001:db8:a::44");
    rt6_info* c = cached(d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dst_mtu(&c->dst), 1280u);

    // Deleting the cached route: the request must name its device and gateway when it names any.
    fib6_config cfg{};
    cfg.fc_dst = d;
    cfg.fc_dst_len = 128;
    cfg.fc_ifindex = b.dev->ifindex;
    EXPECT_EQ(ip6_del_cached_rt(&cfg, rt, rt->fib6_nh), -ESRCH);
    cfg.fc_ifindex = a.dev->ifindex;
    cfg.fc_flags = RTF_GATEWAY;
    cfg.fc_gateway = addr6("fe80::5");
    EXPECT_EQ(ip6_del_cached_rt(&cfg, rt, rt->fib6_nh), -ESRCH);
    cfg.fc_flags = 0;
    EXPECT_EQ(ip6_del_cached_rt(&cfg, rt, rt->fib6_nh), 0);
    EXPECT_EQ(cached(d), nullptr);
    EXPECT_EQ(ip6_del_cached_rt(&cfg, rt, rt->fib6_nh), -ESRCH) << "no clone: nothing matches";
}

}  // namespace

namespace {

TEST_F(Rt6ExceptionTest, NegativeAdviceDropsTheSocketsRoute)
{
    in6_addr d = addr6("2001:db8:a::66");
    pmtu(pcpu, d, 1400);
    rt6_info* c = cached(d);
    ASSERT_NE(c, nullptr);
    struct {
        bool cache_clone, expired, reset, removed;
    } cases[] = {
        {false, false, true, false},  // any other entry: the socket looks up again
        {true, false, false, false},  // a live clone stays
        {true, true, true, true},     // an expired clone goes with its exception
    };
    for (const auto& k : cases) {
        inet_sock inet{};
        sock* sk = &inet.sk;
        rt6_info* e = k.cache_clone ? c : pcpu;
        dst_hold(&e->dst);
        sk->sk_dst_cache = &e->dst;
        if (k.expired)
            c->dst.expiry = jiffies - 1;
        dst_negative_advice(sk);
        EXPECT_EQ(sk->sk_dst_cache == nullptr, k.reset);
        EXPECT_EQ(cached(d) == nullptr, k.removed);
        if (sk->sk_dst_cache)
            dst_release(static_cast<dst_entry*>(sk->sk_dst_cache));
    }
}

}  // namespace
