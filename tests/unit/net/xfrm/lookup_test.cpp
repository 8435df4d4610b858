// The output lookup, bundles, the hold queue and the inbound check in the
// initial namespace, over real IPv4 routes to the loopback address, with a
// test key manager. Timers run by hand: a test stops a pending timer
// (taking over its reference) and calls its processor.
#include <cstring>
#include <vector>

#include "xfrm_support.h"

#include <orvek/netfilter.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/iphdr.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/xfrm_dst.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

constexpr u32 LOOPBACK = 0x7f000001;

// A key manager that accepts every acquire.
struct accepting_km {
    xfrm_key_manager km{};
    static int acquires;
    accepting_km()
    {
        acquires = 0;
        km.acquire = [](xfrm_state* x, const xfrm_template*, const xfrm_policy*) {
            acquires++;
            x->walk.seq = xfrm_get_acqseq();
            return 0;
        };
        xfrm_register_km(&km);
    }
    ~accepting_km() { xfrm_unregister_km(&km); }
};
int accepting_km::acquires;

// The loopback device up with 127.0.0.1/8, once per program.
void loopback_up()
{
    static bool done;
    if (done)
        return;
    done = true;
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
    in_device* in_dev = __in_dev_get_rtnl(lo);
    if (in_dev && !in_dev->ifa_list) {
        in_ifaddr* ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(LOOPBACK);
        ifa->ifa_prefixlen = 8;
        ifa->ifa_mask = inet_make_mask(8);
        ifa->ifa_flags |= IFA_F_PERMANENT;
        ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
        std::memcpy(ifa->ifa_label, lo->name, IFNAMSIZ);
        EXPECT_EQ(inet_insert_ifa(ifa), 0);
    }
    // Routes over the loopback device pass the policies (its default
    // exempts them from transforms and inbound checks).
    if (in_dev) {
        IN_DEV_CONF_SET(in_dev, NOXFRM, 0);
        IN_DEV_CONF_SET(in_dev, NOPOLICY, 0);
    }
    rtnl_unlock();
    rt_cache_flush(&init_net);
}

// The initial namespace's settings as a test found them, restored after it;
// every state and policy the test left is removed.
struct lookup_env {
    struct net* net = &init_net;
    u8 saved_default[3];
    int saved_larval;
    std::vector<xfrm_policy*> pols;
    lookup_env()
    {
        loopback_up();
        std::memcpy(saved_default, net->xfrm.default_action, 3);
        saved_larval = net->xfrm.sysctl_larval_drop;
    }
    ~lookup_env()
    {
        for (xfrm_policy* p : pols) {
            xfrm_policy_delete(p, XFRM_POLICY_OUT);
            xfrm_pol_put(p);
        }
        {
            spin_bh_guard guard(&net->xfrm.policy_lock);
            __xfrm_policy_inexact_flush(net);
        }
        xfrm_state_flush(net, 0, false);
        rcu_barrier();
        xfrm_flush_gc();
        std::memcpy(net->xfrm.default_action, saved_default, 3);
        net->xfrm.sysctl_larval_drop = saved_larval;
    }
    ipv4_flow flow(u32 daddr = LOOPBACK) const
    {
        ipv4_flow fl{};
        fl.daddr = cpu_to_be32(daddr);
        fl.saddr = cpu_to_be32(LOOPBACK);
        fl.flowi4_proto = IPPROTO_UDP;
        fl.fl4_dport = cpu_to_be16(53);
        fl.fl4_sport = cpu_to_be16(4000);
        return fl;
    }
    // The plain route of a flow, with the caller's reference.
    dst_entry* route(const ipv4_flow& fl) const
    {
        ipv4_flow key = fl;
        rtable* rt = ip_route_output_key_hash(net, &key, nullptr);
        EXPECT_FALSE(IS_ERR(rt));
        return &rt->dst;
    }
    // An outbound policy for the loopback address, inserted.
    xfrm_policy* policy(u8 action, int templates, u8 mode = XFRM_MODE_TRANSPORT, u8 flags = 0)
    {
        xfrm_policy* p = policy4(net, LOOPBACK, 32, 0, 0, 10);
        p->action = action;
        p->flags = flags;
        p->template_count = u8(templates);
        for (int i = 0; i < templates; i++) {
            xfrm_template& t = p->xfrm_vec[i];
            t.id.ipsec_proto = IPPROTO_ESP;
            t.id.dst_addr = addr4(LOOPBACK);
            t.src_addr = addr4(LOOPBACK);
            t.outer_family = AF_INET;
            t.request_id = u32(1 + i);
            t.mode = mode;
            t.any_algorithm = 1;
        }
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
        pols.push_back(p);
        return p;
    }
    // A valid ESP association to the loopback address, in the database.
    xfrm_state* state(u32 reqid, u8 mode = XFRM_MODE_TRANSPORT, u32 spi = 0x100)
    {
        xfrm_state* x = xfrm_state_alloc(net);
        x->id.daddr = addr4(LOOPBACK);
        x->id.spi = cpu_to_be32(spi + reqid);
        x->id.proto = IPPROTO_ESP;
        x->props.saddr = addr4(LOOPBACK);
        x->props.family = AF_INET;
        x->props.reqid = reqid;
        x->props.mode = mode;
        x->props.header_len = 24;
        x->props.trailer_len = 16;
        x->inner_mode = {mode, AF_INET, 0};
        x->walk.state = XFRM_STATE_VALID;
        {
            spin_bh_guard guard(&net->xfrm.state_lock);
            __xfrm_state_insert(x);
        }
        return x;
    }
};

unsigned refs(dst_entry* dst) { return rcuref_read(&dst->refs); }

// The route's references once every released entry was freed.
unsigned settled_refs(dst_entry* dst)
{
    rcu_barrier();
    return refs(dst);
}

TEST(XfrmOutputLookup, NoPolicyReturnsTheRouteUntouched)
{
    lookup_env env;
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0), rt);
    EXPECT_EQ(refs(rt), before);
    // ICMP lookups apply only ICMP policies: none here.
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_ICMP | XFRM_LOOKUP_KEEP_DST_REF),
              ERR_PTR<dst_entry>(-ENOENT));
    EXPECT_EQ(refs(rt), before);
    dst_release(rt);
}

TEST(XfrmOutputLookup, DefaultBlockSparesOnlyLoopbackRoutes)
{
    lookup_env env;
    env.net->xfrm.default_action[XFRM_POLICY_OUT] = 1;
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    ASSERT_TRUE(rt->device->flags & IFF_LOOPBACK);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0), rt);
    // A route whose device is no loopback (a blackhole copy) is refused.
    dst_hold(rt);
    dst_entry* hole = ipv4_blackhole_route(env.net, rt);
    ASSERT_FALSE(IS_ERR(hole));
    dev_put(hole->device);
    hole->device = nullptr;
    dst_hold(hole);
    unsigned before = refs(hole);
    EXPECT_EQ(xfrm_lookup(env.net, hole, &fl, AF_INET, nullptr, XFRM_LOOKUP_KEEP_DST_REF), ERR_PTR<dst_entry>(-EPERM));
    EXPECT_EQ(refs(hole), before);
    EXPECT_EQ(xfrm_lookup(env.net, hole, &fl, AF_INET, nullptr, 0), ERR_PTR<dst_entry>(-EPERM));
    EXPECT_EQ(refs(hole), before - 1);
    dst_release(hole);
    dst_release(rt);
}

TEST(XfrmOutputLookup, BlockPolicyRefusesAndRecordsUse)
{
    lookup_env env;
    xfrm_policy* p = env.policy(XFRM_POLICY_BLOCK, 0);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);
    dst_hold(rt);
    p->cur.use_time = 12345;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0), ERR_PTR<dst_entry>(-EPERM));
    EXPECT_NE(p->cur.use_time, 12345u);
    EXPECT_EQ(settled_refs(rt), before);
    // Another destination falls under no policy.
    ipv4_flow other = env.flow(0x7f000002);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &other, AF_INET, nullptr, 0), rt);
    // An allow policy without templates passes the route; an ICMP lookup
    // needs the policy's ICMP flag.
    p->action = XFRM_POLICY_ALLOW;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0), rt);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_ICMP | XFRM_LOOKUP_KEEP_DST_REF),
              ERR_PTR<dst_entry>(-ENOENT));
    p->flags = XFRM_POLICY_ICMP;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_ICMP), rt);
    // A no-transform route bypasses main policies only without interface id.
    p->action = XFRM_POLICY_BLOCK;
    rt->dst_flags |= DST_FLAG_NOXFRM;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0), rt);
    rt->dst_flags &= u16(~DST_FLAG_NOXFRM);
    EXPECT_EQ(settled_refs(rt), before);
    dst_release(rt);
}

TEST(XfrmOutputLookup, MissingAssociationByLarvalDropAndQueueing)
{
    lookup_env env;
    accepting_km km;
    env.policy(XFRM_POLICY_ALLOW, 1);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);

    env.net->xfrm.sysctl_larval_drop = 1;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF),
              ERR_PTR<dst_entry>(-EREMOTE));
    dst_hold(rt);
    dst_entry* hole = xfrm_lookup_route(env.net, rt, &fl, AF_INET, nullptr, 0);
    ASSERT_FALSE(IS_ERR(hole));
    EXPECT_NE(hole, rt);
    EXPECT_EQ(hole->family_ops, &ipv4_route_blackhole_ops);
    dst_release(hole);

    env.net->xfrm.sysctl_larval_drop = 0;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_KEEP_DST_REF), ERR_PTR<dst_entry>(-EAGAIN));
    dst_hold(rt);
    dst_entry* hold = xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(hold));
    EXPECT_TRUE(hold->dst_flags & DST_FLAG_XFRM_QUEUE);
    EXPECT_EQ(to_xfrm_dst(hold)->base_route, rt);
    EXPECT_EQ(to_xfrm_dst(hold)->next, rt);
    EXPECT_EQ(hold->output_fn, xdst_queue_output);
    EXPECT_EQ(hold->device, rt->device);
    EXPECT_EQ(dst_check(hold, 0), hold);
    dst_release(hold);
    EXPECT_EQ(settled_refs(rt), before);
    dst_release(rt);
}

TEST(XfrmBundle, TransportTemplatesStackOverThePlainRoute)
{
    lookup_env env;
    xfrm_policy* p = env.policy(XFRM_POLICY_ALLOW, 2);
    xfrm_state* x1 = env.state(1);
    xfrm_state* x2 = env.state(2);
    unsigned x1_refs = refcount_read(&x1->refcount);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);
    dst_hold(rt);
    dst_entry* b = xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0);
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_NE(b, rt);
    xfrm_dst* first = to_xfrm_dst(b);
    EXPECT_EQ(first->transform_count, 2);
    EXPECT_EQ(first->policy_count, 1);
    EXPECT_EQ(first->pols[0], p);
    EXPECT_EQ(b->bundle_state, x1);
    EXPECT_EQ(first->base_route, rt);
    EXPECT_EQ(first->path_route, rt);
    xfrm_dst* second = to_xfrm_dst(first->next);
    EXPECT_EQ(second->u.dst.bundle_state, x2);
    EXPECT_EQ(second->base_route, rt);
    EXPECT_EQ(second->next, rt);
    EXPECT_FALSE(b->dst_flags & DST_FLAG_XFRM_TUNNEL);
    EXPECT_EQ(b->validity, DST_OBSOLETE_FORCE_CHK);
    EXPECT_EQ(b->head_room, 48);
    EXPECT_EQ(b->tail_room, 32);
    EXPECT_EQ(second->u.dst.head_room, 24);
    // MTUs: each level's state leaves its header of the level below.
    u32 path_mtu = dst_mtu(rt);
    EXPECT_EQ(dst_mtu(&second->u.dst), path_mtu - 24);
    EXPECT_EQ(dst_mtu(b), path_mtu - 48);
    EXPECT_EQ(dst_check(b, 0), b);
    // A lower MTU on the plain route lowers every level at the next check.
    rtable* plain = dst_rtable(rt);
    plain->rt_pmtu = 1000;
    rt->expiry = jiffies + 1000 * HZ;
    EXPECT_EQ(dst_check(b, 0), b);
    EXPECT_EQ(dst_mtu(&second->u.dst), 976u);
    EXPECT_EQ(dst_mtu(b), 952u);
    plain->rt_pmtu = 0;
    rt->expiry = 0;
    // A changed state generation, then the policy's death, fail the check.
    x2->genid++;
    EXPECT_EQ(dst_check(b, 0), nullptr);
    x2->genid--;
    EXPECT_EQ(dst_check(b, 0), b);
    // The device going away moves the levels below the entry to the
    // blackhole device (the entry itself is moved by the route core).
    net_device* lo = rt->device;
    b->family_ops->ifdown(b, lo);
    EXPECT_EQ(b->device, lo);
    EXPECT_EQ(second->u.dst.device, blackhole_netdev);
    env.pols.clear();
    EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    EXPECT_EQ(dst_check(b, 0), nullptr);
    dst_release(b);
    EXPECT_EQ(settled_refs(rt), before);
    EXPECT_EQ(refcount_read(&x1->refcount), x1_refs);
    xfrm_pol_put(p);
    dst_release(rt);
}

// A fragmentation-needed report names the MTU of the path the protected
// packets take: on a socket whose route is a bundle it is learned on the
// plain route at the bottom, whose MTU is the bundle's plus the headers the
// bundle adds, and not refused against the bundle's own. So it is whether
// the bundle is the socket's cached route or one looked up for the report.
TEST(XfrmBundle, APathMtuReportOnASocketIsLearnedOnThePlainRouteBelowItsBundle)
{
    lookup_env env;
    env.policy(XFRM_POLICY_ALLOW, 2);
    env.state(1);
    env.state(2);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    const u32 path_mtu = dst_mtu(rt);
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached bundle" : "bundle looked up");
        socket* sock = nullptr;
        ASSERT_EQ(sock_create_kern(env.net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
        struct sock* sk = sock->sk;
        sk->sk_daddr = fl.daddr;
        inet_sk(sk)->inet_saddr = fl.saddr;
        if (cached) {
            dst_hold(rt);
            dst_entry* b = xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, 0);
            ASSERT_FALSE(IS_ERR(b));
            ASSERT_NE(b, rt);
            ASSERT_EQ(dst_mtu(b), path_mtu - 48);
            WRITE_ONCE(sk->sk_dst_cache, static_cast<void*>(b));  // the socket's reference
        }

        // The quoted header of a datagram the socket sent.
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
        std::memset(iph, 0, sizeof(*iph));
        iph->version_ihl = 0x45;
        iph->protocol = IPPROTO_UDP;
        iph->saddr = fl.saddr;
        iph->daddr = fl.daddr;
        const u32 mtu = path_mtu - (cached ? 24 : 30);
        local_bh_disable();
        ipv4_sk_update_pmtu(skb, sk, mtu);
        local_bh_enable();
        kfree_skb(skb);

        {
            rcu_read_guard rcu;
            ipv4_flow key = fl;
            fib_result res{};
            ASSERT_EQ(fib_lookup(env.net, &key, &res, LOOKUP_F_NOREF), 0);
            fib_nh_exception* fnhe = find_exception(res.nhc, fl.daddr);
            ASSERT_NE(fnhe, nullptr);
            EXPECT_EQ(fnhe->fnhe_pmtu, mtu);
        }
        sock_release(sock);
        // What the case learned is forgotten by the routes made after it.
        atomic_inc(&net_route(env.net)->fnhe_genid);
        rt_cache_flush(env.net);
    }
    dst_release(rt);
}

TEST(XfrmBundle, TemplateEdges)
{
    lookup_env env;
    ipv4_flow fl = env.flow();
    // Six templates are too many.
    xfrm_policy* six = env.policy(XFRM_POLICY_ALLOW, 6);
    xfrm_policy* one = env.policy(XFRM_POLICY_ALLOW, 1);
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);
    xfrm_policy* pols[1] = {six};
    EXPECT_EQ(xfrm_resolve_and_create_bundle(pols, 1, &fl, AF_INET, rt), ERR_PTR<dst_entry>(-ENOBUFS));
    // A missing mandatory association: -EAGAIN; an optional one is
    // skipped, and with nothing left no bundle is needed.
    pols[0] = one;
    EXPECT_EQ(xfrm_resolve_and_create_bundle(pols, 1, &fl, AF_INET, rt), ERR_PTR<dst_entry>(-EAGAIN));
    one->xfrm_vec[0].optional = 1;
    EXPECT_EQ(xfrm_resolve_and_create_bundle(pols, 1, &fl, AF_INET, rt), nullptr);
    one->xfrm_vec[0].optional = 0;
    xfrm_state* x = env.state(1);
    // A tunnel level routes to the tunnel end; a template without a
    // source address takes the one the family's source choice gives.
    one->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
    one->xfrm_vec[0].src_addr = {};
    x->props.mode = XFRM_MODE_TUNNEL;
    x->inner_mode.encap = XFRM_MODE_TUNNEL;
    xfrm_pol_hold(one);
    dst_entry* b = xfrm_resolve_and_create_bundle(pols, 1, &fl, AF_INET, rt);
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    EXPECT_NE(to_xfrm_dst(b)->next, nullptr);
    EXPECT_EQ(to_xfrm_dst(b)->base_route, rt);
    EXPECT_EQ(to_xfrm_dst(b)->path_route, to_xfrm_dst(b)->next);
    EXPECT_EQ(to_xfrm_dst(b)->next->family_ops, rt->family_ops);
    dst_release(b);
    EXPECT_EQ(settled_refs(rt), before);
    dst_release(rt);
}

// Packets the test's IPv4 output saw, in order.
std::vector<sk_buff*> sent;
int record_output(struct net*, sock*, sk_buff* skb)
{
    sent.push_back(skb);
    return 0;
}

sk_buff* udp_packet(u8 tag)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 28));
    std::memset(iph, 0, 28);
    iph->version_ihl = 0x45;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = cpu_to_be32(LOOPBACK);
    iph->daddr = cpu_to_be32(LOOPBACK);
    u8* udp = reinterpret_cast<u8*>(iph + 1);
    udp[0] = 0x0f;
    udp[1] = 0xa0;  // source port 4000
    udp[3] = 53;
    udp[7] = tag;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb->dev = init_net.loopback_dev;
    return skb;
}

// Stops the pending hold timer and runs its processor with the reference
// the timer held; returns the timeout it was armed with.
long run_hold_timer(xfrm_policy* p)
{
    if (!timer_pending(&p->hold_timer))
        return -1;
    long armed = long(p->hold_timer.expires - jiffies);
    EXPECT_EQ(timer_delete(&p->hold_timer), 1);
    xfrm_policy_queue_process(&p->hold_timer);
    return armed;
}

TEST(XfrmHoldQueue, QueueLimitBackOffAndRelease)
{
    lookup_env env;
    accepting_km km;
    env.net->xfrm.sysctl_larval_drop = 0;
    xfrm_policy* p = env.policy(XFRM_POLICY_ALLOW, 1);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    dst_hold(rt);
    dst_entry* hold = xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(hold));
    ASSERT_TRUE(hold->dst_flags & DST_FLAG_XFRM_QUEUE);
    for (int i = 0; i < 102; i++) {
        sk_buff* skb = udp_packet(u8(i));
        dst_hold(hold);
        skb_dst_set(skb, hold);
        EXPECT_EQ(hold->output_fn(env.net, nullptr, skb), i < 101 ? 0 : -EAGAIN) << "packet " << i + 1;
    }
    EXPECT_EQ(skb_queue_len(&p->hold_queue), 101u);
    EXPECT_EQ(p->hold_timeout, 10u);
    EXPECT_TRUE(timer_pending(&p->hold_timer));
    // Without an association every retry doubles the wait.
    for (unsigned long want = 10; want <= 5120; want <<= 1) {
        long armed = run_hold_timer(p);
        EXPECT_LE(armed, long(want));
        EXPECT_EQ(p->hold_timeout, want << 1);
        EXPECT_EQ(skb_queue_len(&p->hold_queue), 101u);
    }
    EXPECT_EQ(p->hold_timeout, 10240u);
    // The association arrives: the next retry sends every held packet in
    // order through the new bundle.
    xfrm_state_afinfo* four;
    {
        rcu_read_guard rcu;
        four = xfrm_state_get_afinfo(AF_INET);
    }
    ASSERT_NE(four, nullptr);
    auto saved_output = four->output;
    four->output = record_output;
    xfrm_state* x = env.state(1);
    sent.clear();
    EXPECT_GE(run_hold_timer(p), 0);
    four->output = saved_output;
    EXPECT_EQ(p->hold_timeout, 0u);
    EXPECT_EQ(skb_queue_len(&p->hold_queue), 0u);
    ASSERT_EQ(sent.size(), 101u);
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(skb_network_header(sent[i])[27], u8(i));
        EXPECT_EQ(skb_dst(sent[i])->bundle_state, x);
        kfree_skb(sent[i]);
    }
    sent.clear();
    EXPECT_FALSE(timer_pending(&p->hold_timer));
    dst_release(hold);
    dst_release(rt);
}

TEST(XfrmHoldQueue, PurgeAfterTheLongestWaitAndRequeue)
{
    lookup_env env;
    accepting_km km;
    env.net->xfrm.sysctl_larval_drop = 0;
    xfrm_policy* p = env.policy(XFRM_POLICY_ALLOW, 1);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    dst_hold(rt);
    dst_entry* hold = xfrm_lookup(env.net, rt, &fl, AF_INET, nullptr, XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(hold));
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = udp_packet(u8(i));
        dst_hold(hold);
        skb_dst_set(skb, hold);
        EXPECT_EQ(xdst_queue_output(env.net, nullptr, skb), 0);
    }
    // A successor takes the queue and retries at once.
    xfrm_policy* q = xfrm_policy_alloc(env.net, GFP_KERNEL);
    q->walk.dead = 1;
    xfrm_policy_requeue(p, q);
    EXPECT_EQ(skb_queue_len(&p->hold_queue), 0u);
    EXPECT_FALSE(timer_pending(&p->hold_timer));
    EXPECT_EQ(skb_queue_len(&q->hold_queue), 3u);
    EXPECT_EQ(q->hold_timeout, 10u);
    EXPECT_TRUE(timer_pending(&q->hold_timer));
    EXPECT_LE(long(q->hold_timer.expires - jiffies), 0);
    // Give the packets back to p, at the longest wait: the run purges.
    xfrm_policy_requeue(q, p);
    EXPECT_EQ(refcount_read(&q->refcnt), 1u);
    xfrm_pol_put(q);
    p->hold_timeout = 10240;
    EXPECT_GE(run_hold_timer(p), 0);
    EXPECT_EQ(skb_queue_len(&p->hold_queue), 0u);
    EXPECT_EQ(p->hold_timeout, 0u);
    EXPECT_FALSE(timer_pending(&p->hold_timer));
    dst_release(hold);
    dst_release(rt);
}

// ---- the inbound check ----

struct inbound_env : lookup_env {
    std::vector<xfrm_policy*> in_pols;
    ~inbound_env()
    {
        for (xfrm_policy* p : in_pols) {
            xfrm_policy_delete(p, XFRM_POLICY_IN);
            xfrm_pol_put(p);
        }
    }
    xfrm_policy* in_policy(u8 mode, bool optional)
    {
        xfrm_policy* p = policy4(net, LOOPBACK, 32, 0, 0, 10);
        p->template_count = 1;
        xfrm_template& t = p->xfrm_vec[0];
        t.id.ipsec_proto = IPPROTO_ESP;
        t.outer_family = AF_INET;
        t.mode = mode;
        t.optional = optional;
        t.any_algorithm = 1;
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
        in_pols.push_back(p);
        return p;
    }
};

sec_path* add_sec_path(sk_buff* skb, std::initializer_list<xfrm_state*> states)
{
    auto* sp = static_cast<sec_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
    std::memset(sp, 0, sizeof(*sp));
    // Each entry of a security path holds a reference on its state.
    for (xfrm_state* x : states) {
        xfrm_state_hold(x);
        sp->states[sp->depth++] = x;
    }
    return sp;
}

TEST(XfrmInboundCheck, DefaultsPathsAndTemplates)
{
    inbound_env env;
    sk_buff* skb = udp_packet(1);
    // No path, no policy: the default decides.
    EXPECT_TRUE(__xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET, false));
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    env.net->xfrm.default_action[XFRM_POLICY_IN] = 1;
    EXPECT_FALSE(__xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET, false));
    // The IPv4 no-policy mark accepts before the full check.
    IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    EXPECT_TRUE(__xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET, false));
    IPCB(skb)->cb_flags &= u16(~IP4CB_NOPOLICY);
    env.net->xfrm.default_action[XFRM_POLICY_IN] = 2;

    // Arrived through a tunnel association but no policy applies: reject,
    // unless the tunnel association was crypto-offloaded.
    xfrm_state* tunnel = env.state(1, XFRM_MODE_TUNNEL);
    xfrm_state* transport = env.state(2, XFRM_MODE_TRANSPORT);
    add_sec_path(skb, {tunnel});
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    tunnel->offload.bits = 0x10;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    tunnel->offload.bits = 0;

    // A path that a device decrypted in packet mode is judged by the last
    // state's record alone, and the path goes.
    for (u32 last_status : {XFRM_OFFLOAD_CRYPTO_SUCCESS, 0u}) {
        sec_path* sp = add_sec_path(skb, {tunnel, transport});
        transport->offload.bits = u8(XFRM_DEV_OFFLOAD_PACKET << 4);
        sp->offload_depth = 2;
        sp->offloads[0].flags = 0;
        sp->offloads[0].status = 0;
        sp->offloads[1].flags = XFRM_OFFLOAD_CRYPTO_DONE;
        sp->offloads[1].status = last_status;
        EXPECT_EQ(__xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET, false), last_status != 0);
        EXPECT_EQ(skb_sec_path(skb), nullptr);
        transport->offload.bits = 0;
    }

    // An optional transport template accepts packets without a path.
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    xfrm_policy* p = env.in_policy(XFRM_MODE_TRANSPORT, true);
    p->cur.use_time = 12345;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    EXPECT_NE(p->cur.use_time, 12345u);
    // A mandatory tunnel template rejects a path of only a transport
    // association, and accepts one with the tunnel.
    p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
    p->xfrm_vec[0].optional = 0;
    add_sec_path(skb, {transport});
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    sec_path* sp = add_sec_path(skb, {tunnel});
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    EXPECT_EQ(sp->verified_depth, 1);
    // A template asking for another request id does not match.
    p->xfrm_vec[0].request_id = 7;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    p->xfrm_vec[0].request_id = 0;
    // A path association whose selector excludes the flow rejects.
    tunnel->selector.family = AF_INET;
    tunnel->selector.dst_addr = addr4(0x0a000001);
    tunnel->selector.dst_prefix_len = 32;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    // A NAT module's decode gives the flow before translation, which the
    // association's selector does include.
    tunnel->selector = {};
    tunnel->selector.family = AF_INET;
    tunnel->selector.src_addr = addr4(0x0a000001);
    tunnel->selector.src_prefix_len = 32;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    static const struct nf_nat_hook nat = {.decode_session = [](sk_buff*, flowi_any* fl) {
        fl->ip4.saddr = addr4(0x0a000001).a4;
    }};
    nf_nat_hook = &nat;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    nf_nat_hook = nullptr;
    tunnel->selector = {};
    // A block policy rejects.
    p->action = XFRM_POLICY_BLOCK;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 0);
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    kfree_skb(skb);
}

TEST(XfrmInboundCheck, ReverseFlowAndForwarding)
{
    inbound_env env;
    sk_buff* skb = udp_packet(1);
    reinterpret_cast<iphdr*>(skb_network_header(skb))->daddr = cpu_to_be32(0x7f000002);
    // The reply direction's key: addresses and ports swapped.
    ipv4_flow fl{};
    ASSERT_EQ(__xfrm_decode_session(env.net, skb, &fl, AF_INET, 1), 0);
    EXPECT_EQ(fl.saddr, cpu_to_be32(0x7f000002));
    EXPECT_EQ(fl.daddr, cpu_to_be32(LOOPBACK));
    EXPECT_EQ(fl.fl4_sport, cpu_to_be16(53));
    EXPECT_EQ(fl.fl4_dport, cpu_to_be16(4000));
    // A policy on the reply's destination applies only with the reverse bit.
    xfrm_policy* p = env.in_policy(XFRM_MODE_TRANSPORT, false);
    p->action = XFRM_POLICY_BLOCK;
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), 1);
    EXPECT_EQ(__xfrm_policy_check(nullptr, XFRM_POLICY_IN | 4, skb, AF_INET), 0);
    // A forwarded packet without a route is dropped; with one it keeps it.
    EXPECT_EQ(__xfrm_route_forward(skb, AF_INET), 0);
    EXPECT_EQ(skb_dst(skb), nullptr);
    ipv4_flow rfl = env.flow(0x7f000002);
    skb_dst_set(skb, env.route(rfl));
    dst_entry* rt = skb_dst(skb);
    EXPECT_EQ(__xfrm_route_forward(skb, AF_INET), 1);
    EXPECT_EQ(skb_dst(skb), rt);
    kfree_skb(skb);
}

}  // namespace

namespace {

TEST(XfrmFamilyRecords, IPv4SourceChoiceAndRouteLookup)
{
    lookup_env env;
    xfrm_address_t daddr = addr4(LOOPBACK), saddr{};
    xfrm_route_query q{};
    q.net = env.net;
    q.daddr = &daddr;
    EXPECT_EQ(xfrm4_get_saddr(&saddr, &q), 0);
    EXPECT_EQ(saddr.a4, cpu_to_be32(LOOPBACK));
    // Towards an unreachable destination: -EHOSTUNREACH, the out address
    // untouched.
    xfrm_address_t nowhere = addr4(0xc0000201);
    q.daddr = &nowhere;
    saddr = addr4(0x01020304);
    EXPECT_EQ(xfrm4_get_saddr(&saddr, &q), -EHOSTUNREACH);
    EXPECT_EQ(saddr.a4, cpu_to_be32(0x01020304));
    EXPECT_TRUE(IS_ERR(__xfrm_dst_lookup(AF_INET, &q)));
    q.daddr = &daddr;
    dst_entry* dst = __xfrm_dst_lookup(AF_INET, &q);
    ASSERT_FALSE(IS_ERR(dst));
    EXPECT_EQ(dst->device, init_net.loopback_dev);
    dst_release(dst);
    // The registered IPv4 record carries the bundle operations in the
    // slots its template left empty, and its own elsewhere.
    rcu_read_guard rcu;
    const xfrm_policy_afinfo* four = xfrm_policy_get_afinfo(AF_INET);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->dst_ops->check, xfrm_dst_check);
    EXPECT_EQ(four->dst_ops->mtu, xfrm_mtu);
    EXPECT_EQ(four->dst_ops->cache, xfrm_dst_cache);
    EXPECT_EQ(four->dst_ops->ifdown, xfrm_dst_ifdown);
    EXPECT_EQ(four->dst_ops->gc_thresh, 32768u);
    EXPECT_EQ(env.net->xfrm.xdst_ops4->check, xfrm_dst_check);
}

dst_entry* own_check(dst_entry*, u32) { return nullptr; }

TEST(XfrmFamilyRecords, RegistrationFillsOnlyEmptySlots)
{
    dst_ops ops{};
    ops.check = own_check;
    const xfrm_policy_afinfo rec = {.dst_ops = &ops};
    ASSERT_EQ(xfrm_policy_register_afinfo(&rec, 7), 0);
    EXPECT_EQ(ops.check, own_check);
    EXPECT_EQ(ops.cache, xfrm_dst_cache);
    EXPECT_EQ(ops.default_advmss, xfrm_default_advmss);
    EXPECT_EQ(ops.mtu, xfrm_mtu);
    EXPECT_EQ(ops.negative_advice, xfrm_negative_advice);
    EXPECT_EQ(ops.link_failure, xfrm_link_failure);
    EXPECT_EQ(ops.neigh_lookup, xfrm_neigh_lookup);
    EXPECT_EQ(ops.confirm_neigh, xfrm_confirm_neigh);
    xfrm_policy_unregister_afinfo(&rec);
    // Unregistering clears four of them.
    EXPECT_EQ(ops.cache, nullptr);
    EXPECT_EQ(ops.check, nullptr);
    EXPECT_EQ(ops.negative_advice, nullptr);
    EXPECT_EQ(ops.link_failure, nullptr);
    EXPECT_EQ(ops.mtu, xfrm_mtu);
}

}  // namespace

namespace {

// A socket's own outbound policy comes before the main policies, and
// applies to that socket only; its inbound policy brings its packets to
// the full check.
TEST(XfrmOutputLookup, SocketPolicyAppliesToItsSocketOnly)
{
    inbound_env env;
    socket* so;
    socket* other;
    ASSERT_EQ(sock_create_kern(env.net, AF_INET, SOCK_DGRAM, 0, &so), 0);
    ASSERT_EQ(sock_create_kern(env.net, AF_INET, SOCK_DGRAM, 0, &other), 0);
    xfrm_policy* out = policy4(env.net, LOOPBACK, 32, 0, 0);
    out->action = XFRM_POLICY_BLOCK;
    ASSERT_EQ(xfrm_sk_policy_insert(so->sk, XFRM_POLICY_OUT, out), 0);
    xfrm_policy* main_pol = env.policy(XFRM_POLICY_ALLOW, 0);
    ipv4_flow fl = env.flow();
    dst_entry* rt = env.route(fl);
    unsigned before = refs(rt);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, so->sk, XFRM_LOOKUP_KEEP_DST_REF), ERR_PTR<dst_entry>(-EPERM));
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, other->sk, 0), rt);
    // A main block policy does not reach the socket whose own policy allows.
    out->action = XFRM_POLICY_ALLOW;
    main_pol->action = XFRM_POLICY_BLOCK;
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, so->sk, 0), rt);
    EXPECT_EQ(xfrm_lookup(env.net, rt, &fl, AF_INET, other->sk, XFRM_LOOKUP_KEEP_DST_REF),
              ERR_PTR<dst_entry>(-EPERM));
    EXPECT_EQ(refcount_read(&out->refcnt), 2u);  // the caller's and the link's
    // Inbound: the socket's block policy rejects, the other socket passes.
    xfrm_policy* in = policy4(env.net, LOOPBACK, 32, 0, 0);
    in->action = XFRM_POLICY_BLOCK;
    ASSERT_EQ(xfrm_sk_policy_insert(so->sk, XFRM_POLICY_IN, in), 0);
    sk_buff* skb = udp_packet(1);
    EXPECT_FALSE(__xfrm_policy_check2(so->sk, XFRM_POLICY_IN, skb, AF_INET, false));
    EXPECT_TRUE(__xfrm_policy_check2(other->sk, XFRM_POLICY_IN, skb, AF_INET, false));
    kfree_skb(skb);
    xfrm_pol_put(out);
    xfrm_pol_put(in);
    EXPECT_EQ(settled_refs(rt), before);
    dst_release(rt);
    sock_release(so);
    sock_release(other);
}

}  // namespace

namespace {

TEST(XfrmFamilyRecords, IPv6RecordAndUnreachableSource)
{
    lookup_env env;
    {
        rcu_read_guard rcu;
        const xfrm_policy_afinfo* six = xfrm_policy_get_afinfo(AF_INET6);
        ASSERT_NE(six, nullptr);
        EXPECT_EQ(six->dst_ops->family, AF_INET6);
        EXPECT_EQ(six->dst_ops->check, xfrm_dst_check);
        EXPECT_EQ(six->dst_ops->ifdown, xfrm6_dst_ifdown);
        EXPECT_EQ(six->get_saddr, xfrm6_get_saddr);
        xfrm_state_afinfo* state6 = xfrm_state_get_afinfo(AF_INET6);
        ASSERT_NE(state6, nullptr);
        EXPECT_EQ(state6->proto, IPPROTO_IPV6);
    }
    ASSERT_NE(env.net->xfrm.xdst_ops6, nullptr);
    EXPECT_EQ(env.net->xfrm.xdst_ops6->gc_thresh, 32768u);
    // No route to a documentation address: -EHOSTUNREACH, untouched.
    xfrm_address_t daddr = addr6(0x20010db8, 0, 0, 1), saddr = addr6(1, 2, 3, 4);
    xfrm_route_query q{};
    q.net = env.net;
    q.daddr = &daddr;
    EXPECT_EQ(xfrm6_get_saddr(&saddr, &q), -EHOSTUNREACH);
    EXPECT_EQ(saddr.a6[3], cpu_to_be32(4));
}

}  // namespace
