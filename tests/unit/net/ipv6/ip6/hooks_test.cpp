// The netfilter points of the IPv6 paths: PRE_ROUTING before the route (for
// single and list receive), LOCAL_IN before the protocol walk, LOCAL_OUT and
// POST_ROUTING on output, each with its devices, and a verdict other than
// accept ending the path there.
#include <orvek/bottom_half.h>
#include <orvek/netfilter.h>

#include "ip6_support.h"

namespace ip6test {
namespace {

// Checks what a netfilter hook sees on the IPv6 receive and output paths and how its verdict
// changes the outcome. Each case fills a hook_rec, turns it into a registration with hook_at,
// sends packets through while hook_fn counts calls and notes devices, then unregisters and
// compares the record with the lookups, deliveries and sends the fixture collected. Record and
// registration live on the stack, so unregistering must come before they go out of scope.
int record_and_consume(sk_buff* skb)
{
    current_test()->delivered.push_back(skb_bytes(skb));
    consume_skb(skb);
    return 0;
}
const inet6_protocol recording_proto = {record_and_consume, nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};

struct hook_rec {
    unsigned verdict = NF_ACCEPT;
    // -1 turns this off; zero could not, as it is a possible first byte.
    int drop_first_byte = -1;  // drop packets whose upper-layer data starts so
    int calls = 0;
    net_device* in = nullptr;
    net_device* out = nullptr;
};

unsigned int hook_fn(void* priv, sk_buff* skb, const nf_hook_state* state)
{
    auto* r = static_cast<hook_rec*>(priv);
    r->calls++;
    r->in = state->in;
    r->out = state->out;
    // Index 40 is the first byte after the fixed IPv6 header, so this reads upper-layer data only
    // in packets without extension headers.
    if (r->drop_first_byte >= 0 && skb_network_header(skb)[40] == r->drop_first_byte)
        return NF_DROP;
    // A stolen packet belongs to the hook, so it is freed here or leaks; a dropped one is freed by
    // netfilter, and freeing it here too would be a double free.
    if (r->verdict == NF_STOLEN)
        consume_skb(skb);
    return r->verdict;
}

nf_hook_ops hook_at(hook_rec* r, unsigned hooknum)
{
    nf_hook_ops o{};
    o.hook = hook_fn;
    o.priv = r;
    o.pf = NFPROTO_IPV6;
    o.hooknum = hooknum;
    return o;
}

class Ip6HookTest : public Ip6Test {
protected:
    void SetUp() override
    {
        Ip6Test::SetUp();
        ASSERT_EQ(inet6_add_protocol(&recording_proto, 253), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(inet6_del_protocol(&recording_proto, 253), 0);
        Ip6Test::TearDown();
    }
};

TEST_F(Ip6HookTest, ReceivePointsSeeTheDeviceAndMayEndThePath)
{
    // The lookup count places the hook: a pre-routing drop leaves it at 0, while a packet stolen
    // at local-in has already cost 1 lookup and is still not delivered.
    struct {
        const char* name;
        unsigned hooknum;
        unsigned verdict;
        int lookups;
        size_t delivered;
    } cases[] = {
        {"pre-routing accepts", NF_INET_PRE_ROUTING, NF_ACCEPT, 1, 1},
        {"pre-routing drops before the route", NF_INET_PRE_ROUTING, NF_DROP, 0, 0},
        {"local-in accepts", NF_INET_LOCAL_IN, NF_ACCEPT, 1, 1},
        {"local-in steals after the route", NF_INET_LOCAL_IN, NF_STOLEN, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().lookups = 0;
        delivered.clear();
        hook_rec r;
        r.verdict = c.verdict;
        nf_hook_ops ops = hook_at(&r, c.hooknum);
        ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
        int ret = receive(frame("ok"), a.dev);
        nf_unregister_net_hook(&init_net, &ops);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.in, a.dev);
        EXPECT_EQ(r.out, nullptr);
        EXPECT_EQ(st().lookups, c.lookups);
        EXPECT_EQ(delivered.size(), c.delivered);
        if (c.verdict == NF_ACCEPT || c.verdict == NF_STOLEN) {
            EXPECT_EQ(ret, 0);
        } else {
            EXPECT_NE(ret, 0);
        }
    }
}

TEST_F(Ip6HookTest, ListReceiveRunsPreRoutingOverTheRun)
{
    hook_rec r;
    r.drop_first_byte = 100;  // ok2's payload
    nf_hook_ops ops = hook_at(&r, NF_INET_PRE_ROUTING);
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    list_head head;
    INIT_LIST_HEAD(&head);
    // The dropped packet sits between the two that pass: 3 hook calls, 2 deliveries, and a single
    // route lookup shared by the survivors.
    for (const char* f : {"ok", "ok2", "ok"})
        list_add_tail(&rx_skb(frame(f), a.dev)->list, &head);
    local_bh_disable();
    rcu_read_lock();
    ipv6_list_rcv(&head, nullptr, a.dev);
    rcu_read_unlock();
    local_bh_enable();
    nf_unregister_net_hook(&init_net, &ops);
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(st().lookups, 1);
}

TEST_F(Ip6HookTest, OutputPointsSeeTheRouteDevice)
{
    // Both points give the same sent counts, so it is the single hook call and its device that
    // show the chosen point ran.
    struct {
        const char* name;
        unsigned hooknum;
        unsigned verdict;
        size_t sent;
    } cases[] = {
        {"local-out accepts", NF_INET_LOCAL_OUT, NF_ACCEPT, 1},
        {"local-out drops", NF_INET_LOCAL_OUT, NF_DROP, 0},
        {"post-routing accepts", NF_INET_POST_ROUTING, NF_ACCEPT, 1},
        {"post-routing drops", NF_INET_POST_ROUTING, NF_DROP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        hook_rec r;
        r.verdict = c.verdict;
        nf_hook_ops ops = hook_at(&r, c.hooknum);
        ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
        test_sock s;
        flowi6 fl{};
        fl.daddr = addr6("2001:db8::99");
        fl.saddr = addr6("2001:db8::1");
        fl.flowi6_proto = 253;
        // The 256 bytes of headroom leave space for headers pushed in front of the 16 payload
        // bytes, the 40-byte IPv6 header first.
        sk_buff* skb = alloc_skb(256 + 16, GFP_KERNEL);
        skb_reserve(skb, 256);
        std::memset(skb_put(skb, 16), 0x5a, 16);
        // The route is borrowed from the fixture without a reference, so the loop has none to
        // release.
        skb_dst_set_noref(skb, &rts().out.dst);
        local_bh_disable();
        rcu_read_lock();
        int ret = ip6_xmit(s.sk(), skb, &fl, 0, nullptr, 0, 0);
        rcu_read_unlock();
        local_bh_enable();
        nf_unregister_net_hook(&init_net, &ops);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.out, a.dev);
        EXPECT_EQ(st().sent.size(), c.sent);
        if (c.verdict == NF_ACCEPT) {
            EXPECT_EQ(ret, 0);
        } else {
            EXPECT_NE(ret, 0);
        }
    }
}

}  // namespace
}  // namespace ip6test
