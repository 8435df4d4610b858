// Frame input, forwarding and flooding: which ports and whether the host get
// each frame, against a model of the rules, and the link-local, locked-port
// and backup-port cases.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "bridge_support.h"

#include <orvek/netfilter.h>

namespace brtest {
namespace {

bytes frame(const bytes& dst, const bytes& src, size_t len = 60)
{
    bytes f = eth_frame(dst, src, 0x88b5, dptest::payload_of(len - 14));
    return f;
}

// Three or four ports on one bridge, STP off, all forwarding.
struct rig {
    bridge b;
    std::vector<std::unique_ptr<port_nic>> ports;
    explicit rig(int n = 3)
    {
        for (int i = 1; i <= n; i++) {
            ports.push_back(std::make_unique<port_nic>(uint8_t(i)));
            EXPECT_EQ(b.add(*ports.back()), 0);
        }
        take_all();
    }
    port_nic& p(int i) { return *ports[size_t(i - 1)]; }
    net_bridge_port* np(int i) { return b.port(p(i)); }
    void take_all()
    {
        for (auto& p : ports)
            p->take();
    }
    // The ports (1-based) that sent the frame, and whether each copy equals it.
    std::set<int> sent(const bytes& f)
    {
        std::set<int> s;
        for (size_t i = 0; i < ports.size(); i++) {
            for (auto& w : ports[i]->take()) {
                EXPECT_EQ(w, f) << "port " << i + 1;
                s.insert(int(i + 1));
            }
        }
        return s;
    }
};

TEST(bridge_forwarding, a_learned_unicast_goes_out_of_one_port_only)
{
    rig r;
    const bytes a = host_mac(1), b = host_mac(2);
    bytes f1 = frame(b, a);
    r.p(1).receive(f1);
    EXPECT_EQ(r.sent(f1), (std::set<int>{2, 3})) << "unknown unicast is flooded, not back to its port";
    bytes f2 = frame(a, b);
    r.p(2).receive(f2);
    EXPECT_EQ(r.sent(f2), (std::set<int>{1})) << "a was learned on port 1";
    r.p(1).receive(f1);
    EXPECT_EQ(r.sent(f1), (std::set<int>{2})) << "b was learned on port 2";
}

TEST(bridge_forwarding, broadcast_is_flooded_and_delivered_to_the_host)
{
    rig r;
    const u64 before = r.b.rx_packets();
    bytes f = frame(broadcast_mac, host_mac(1));
    r.p(2).receive(f);
    EXPECT_EQ(r.sent(f), (std::set<int>{1, 3}));
    EXPECT_EQ(r.b.rx_packets(), before + 1);
}

TEST(bridge_forwarding, per_port_flags_decide_the_flood)
{
    struct {
        const char* what;
        int port;
        u32 set, clear;
        bool bcast;
        std::set<int> want;
    } cases[] = {
        {"no unicast flood", 3, 0, BR_FLOOD, false, {2}},
        {"no broadcast flood", 3, 0, BR_BCAST_FLOOD, true, {2}},
        {"hairpin sends back", 1, BR_HAIRPIN_MODE, 0, false, {1, 2, 3}},
        {"isolated ingress and egress", 1, BR_ISOLATED, 0, false, {3}},
        {"proxyarp ports are skipped", 2, BR_PROXYARP, 0, true, {3}},
    };
    for (auto& c : cases) {
        rig r;
        r.np(c.port)->flags = (r.np(c.port)->flags | c.set) & ~c.clear;
        if (std::string(c.what) == "isolated ingress and egress")
            r.np(2)->flags |= BR_ISOLATED;
        bytes f = frame(c.bcast ? broadcast_mac : host_mac(9), host_mac(1));
        r.p(1).receive(f);
        EXPECT_EQ(r.sent(f), c.want) << c.what;
    }
}

TEST(bridge_forwarding, frames_with_bad_sources_and_pause_frames_are_dropped)
{
    rig r;
    const bytes zero(6, 0);
    const bytes mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const bytes pause = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01};
    r.b.br->group_fwd_mask = 0x2;
    r.np(1)->group_fwd_mask = 0x2;
    for (const bytes& f : {frame(broadcast_mac, zero), frame(broadcast_mac, mcast), frame(pause, host_mac(1))}) {
        r.p(1).receive(f);
        EXPECT_TRUE(r.sent(f).empty());
    }
    rcu_read_guard g;
    EXPECT_EQ(br_fdb_find_rcu(r.b.br, mcast.data(), 0), nullptr) << "a multicast source is never learned";
}

TEST(bridge_forwarding, link_local_frames_follow_the_group_forward_masks)
{
    const bytes lldp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
    const bytes bpdu = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    {
        rig r;
        bytes f = frame(lldp, host_mac(1));
        r.p(1).receive(f);
        EXPECT_TRUE(r.sent(f).empty()) << "LLDP stays with the port device";
        r.np(1)->group_fwd_mask = 1u << 14;
        r.p(1).receive(f);
        EXPECT_EQ(r.sent(f), (std::set<int>{2, 3}));
    }
    {
        rig r;
        bytes f = frame(bpdu, host_mac(1));
        r.p(1).receive(f);
        EXPECT_EQ(r.sent(f), (std::set<int>{2, 3})) << "with STP off a BPDU is flooded like data";
        r.np(2)->flags |= BR_BPDU_FILTER;
        r.p(1).receive(f);
        EXPECT_EQ(r.sent(f), (std::set<int>{3})) << "never to a bpdu_filter port";
        r.p(2).receive(f);
        EXPECT_TRUE(r.sent(f).empty()) << "dropped on a bpdu_filter port";
    }
}

TEST(bridge_forwarding, no_linklocal_learn_keeps_link_local_sources_out_of_the_table)
{
    rig r;
    const bytes lldp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
    br_opt_toggle(r.b.br, BROPT_NO_LL_LEARN, true);
    r.p(1).receive(frame(lldp, host_mac(5)));
    {
        rcu_read_guard g;
        EXPECT_EQ(br_fdb_find_rcu(r.b.br, host_mac(5).data(), 0), nullptr);
    }
    br_opt_toggle(r.b.br, BROPT_NO_LL_LEARN, false);
    r.p(1).receive(frame(lldp, host_mac(5)));
    rcu_read_guard g;
    EXPECT_NE(br_fdb_find_rcu(r.b.br, host_mac(5).data(), 0), nullptr);
}

TEST(bridge_forwarding, a_locked_port_admits_only_known_sources_and_mab_learns_them_locked)
{
    rig r;
    r.np(1)->flags |= BR_PORT_LOCKED;
    bytes f = frame(broadcast_mac, host_mac(1));
    r.p(1).receive(f);
    EXPECT_TRUE(r.sent(f).empty());
    {
        rcu_read_guard g;
        EXPECT_EQ(br_fdb_find_rcu(r.b.br, host_mac(1).data(), 0), nullptr) << "nothing learned without mab";
    }
    r.np(1)->flags |= BR_PORT_MAB;
    r.p(1).receive(f);
    EXPECT_TRUE(r.sent(f).empty()) << "still dropped";
    {
        rcu_read_guard g;
        net_bridge_fdb_entry* e = br_fdb_find_rcu(r.b.br, host_mac(1).data(), 0);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(test_bit(BR_FDB_LOCKED, &e->flags));
        // The administrator unlocks it: the source is now admitted.
        clear_bit(BR_FDB_LOCKED, &e->flags);
    }
    r.p(1).receive(f);
    EXPECT_EQ(r.sent(f), (std::set<int>{2, 3}));
    bytes g2 = frame(broadcast_mac, host_mac(1));
    r.p(2).receive(g2);  // roams to port 2 (not locked)
    r.sent(g2);
    r.p(1).receive(f);
    EXPECT_TRUE(r.sent(f).empty()) << "an entry on another port is not roamed back through a locked port";
}

TEST(bridge_forwarding, unicast_for_a_port_without_carrier_leaves_through_its_backup)
{
    rig r;
    bytes learn = frame(broadcast_mac, host_mac(3));
    r.p(3).receive(learn);
    r.sent(learn);
    {
        rtnl lock;
        ASSERT_EQ(nbp_backup_change(r.np(3), r.p(2).dev), 0);
    }
    test_nic::set_carrier(r.p(3).dev, false);
    dptest::drain();
    bytes f = frame(host_mac(3), host_mac(1));
    r.p(1).receive(f);
    EXPECT_EQ(r.sent(f), (std::set<int>{2}));
    rcu_read_guard g;
    EXPECT_NE(br_fdb_find_rcu(r.b.br, host_mac(3).data(), 0), nullptr) << "a backed-up port keeps its entries";
}

TEST(bridge_forwarding, a_unicast_to_a_local_address_reaches_only_the_host)
{
    rig r;
    const u64 before = r.b.rx_packets();
    bytes f = frame(port_mac(2), host_mac(1));
    r.p(1).receive(f);
    EXPECT_TRUE(r.sent(f).empty());
    EXPECT_EQ(r.b.rx_packets(), before + 1);
}

TEST(bridge_forwarding, the_host_sends_through_the_bridge)
{
    rig r;
    bytes learn = frame(broadcast_mac, host_mac(2));
    r.p(2).receive(learn);
    r.sent(learn);
    r.np(3)->flags &= ~(BR_BCAST_FLOOD | BR_FLOOD);
    for (auto [dst, want] : {std::pair{broadcast_mac, std::set<int>{1, 2, 3}}, std::pair{host_mac(2), std::set<int>{2}},
                             std::pair{host_mac(7), std::set<int>{1, 2}}}) {
        bytes f = frame(dst, r.b.dev->dev_addr ? bytes(r.b.dev->dev_addr, r.b.dev->dev_addr + 6) : host_mac(0));
        sk_buff* skb = dptest::tx_skb(r.b.dev, f, 0x88b5);
        dptest::in_bh([&] { return dev_queue_xmit(skb); });
        dptest::drain();
        EXPECT_EQ(r.sent(f), want);
    }
}

// What the bridge-netfilter hook of the tests saw, and whether it takes the
// frames offered to it.
struct xmit_hook_record {
    bool take = false;
    int calls = 0;
    net_device* dev = nullptr;
    bytes frame;
    bool cb_clear = false;
};
xmit_hook_record xmit_hook_seen;

int record_xmit_hook(sk_buff* skb)
{
    xmit_hook_seen.calls++;
    xmit_hook_seen.dev = skb->dev;
    xmit_hook_seen.frame = dptest::skb_bytes(skb);
    const char* cb = skb->cb;
    xmit_hook_seen.cb_clear = std::all_of(cb, cb + sizeof(br_input_skb_cb), [](char c) { return c == 0; });
    if (!xmit_hook_seen.take)
        return 0;
    kfree_skb(skb);
    return 1;
}

constexpr nf_br_ops_table record_xmit_ops = {.br_dev_xmit_hook = record_xmit_hook};
constexpr nf_br_ops_table empty_xmit_ops = {};

u64 tx_packets(net_device* dev)
{
    rtnl_link_stats64 s{};
    dev_get_tstats64(dev, &s);
    return s.tx_packets;
}

// A table installed in the hook, taken out again at the end of the scope.
struct xmit_hook_installed {
    explicit xmit_hook_installed(const nf_br_ops_table* ops)
    {
        if (ops)
            rcu_assign_pointer(nf_br_ops, ops);
    }
    xmit_hook_installed(const xmit_hook_installed&) = delete;
    ~xmit_hook_installed()
    {
        RCU_INIT_POINTER(nf_br_ops, static_cast<const nf_br_ops_table*>(nullptr));
        synchronize_rcu();
    }
};

// The hook sees each frame the host sends, whole and with the bridge's
// control block cleared, before the bridge counts it; a frame it takes
// goes nowhere and is not counted. Without a hook, or with an empty slot,
// the frame is flooded and counted as ever.
TEST(bridge_forwarding, a_bridge_netfilter_hook_sees_what_the_host_sends_and_may_take_it)
{
    struct xmit_case {
        const char* what;
        const nf_br_ops_table* ops;
        bool take;
        std::set<int> ports;
        int calls;
        u64 counted;
    };
    const xmit_case cases[] = {
        {"no hook", nullptr, false, {1, 2, 3}, 0, 1},
        {"empty slot", &empty_xmit_ops, false, {1, 2, 3}, 0, 1},
        {"hook passes", &record_xmit_ops, false, {1, 2, 3}, 1, 1},
        {"hook takes", &record_xmit_ops, true, {}, 1, 0},
    };
    for (const xmit_case& c : cases) {
        SCOPED_TRACE(c.what);
        rig r;
        xmit_hook_seen = {.take = c.take};
        xmit_hook_installed hook(c.ops);
        bytes f = frame(broadcast_mac, host_mac(0));
        sk_buff* skb = dptest::tx_skb(r.b.dev, f, 0x88b5);
        std::memset(skb->cb, 0xa5, sizeof skb->cb);
        const u64 before = tx_packets(r.b.dev);
        dptest::in_bh([&] { return dev_queue_xmit(skb); });
        dptest::drain();
        EXPECT_EQ(r.sent(f), c.ports);
        EXPECT_EQ(tx_packets(r.b.dev) - before, c.counted);
        EXPECT_EQ(xmit_hook_seen.calls, c.calls);
        if (c.calls) {
            EXPECT_EQ(xmit_hook_seen.dev, r.b.dev);
            EXPECT_EQ(xmit_hook_seen.frame, f) << "the hook sees the frame from its Ethernet header";
            EXPECT_TRUE(xmit_hook_seen.cb_clear);
        }
    }
}

// A bridge pre-routing hook that accepts a frame after marking it for
// routing hands it back to the port device: it is not bridged. A hook that
// only accepts lets it through, one that drops keeps it from every port.
unsigned broute_verdict;
bool broute_mark;
unsigned broute_hook(void*, sk_buff* skb, const nf_hook_state*)
{
    BR_INPUT_SKB_CB(skb)->br_netfilter_broute = broute_mark;
    return broute_verdict;
}

TEST(bridge_forwarding, a_pre_routing_hook_may_route_or_drop_what_a_port_receives)
{
    struct hook_case {
        const char* what;
        unsigned verdict;
        bool mark;
        std::set<int> ports;
    };
    const hook_case cases[] = {
        {"accepted", NF_ACCEPT, false, {2, 3}},
        {"accepted for routing", NF_ACCEPT, true, {}},
        {"dropped", NF_DROP, false, {}},
    };
    for (const hook_case& c : cases) {
        SCOPED_TRACE(c.what);
        rig r;
        broute_verdict = c.verdict;
        broute_mark = c.mark;
        nf_hook_ops ops{};
        ops.hook = broute_hook;
        ops.pf = NFPROTO_BRIDGE;
        ops.hooknum = NF_BR_PRE_ROUTING;
        ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
        bytes f = frame(broadcast_mac, host_mac(1));
        r.p(1).receive(f);
        dptest::drain();
        EXPECT_EQ(r.sent(f), c.ports);
        nf_unregister_net_hook(&init_net, &ops);
    }
}

// A frame with a partial checksum over data behind inline tags goes out
// with its network header after the last tag; more than eight tags and it
// is dropped.
TEST(bridge_forwarding, a_partial_checksum_behind_tags_is_found_or_the_frame_is_dropped)
{
    rig r;
    for (int tags : {1, 2, 8, 9}) {
        SCOPED_TRACE(tags);
        bytes payload;
        for (int i = 0; i < tags; i++) {
            const bool last = i == tags - 1;
            payload.insert(payload.end(), {0x00, uint8_t(10 + i), uint8_t(last ? 0x08 : 0x81), 0x00});
        }
        bytes inner(40, 0x45);
        payload.insert(payload.end(), inner.begin(), inner.end());
        bytes f = eth_frame(broadcast_mac, host_mac(0), 0x8100, payload);
        sk_buff* skb = dptest::tx_skb(r.b.dev, f, 0x8100);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_headroom(skb) + 14 + 4 * tags);
        skb->csum_offset = 10;
        dptest::in_bh([&] { return dev_queue_xmit(skb); });
        dptest::drain();
        // The checksum is filled in on the way out (the ports have no
        // offload), where the network header says: the tags stay as sent.
        std::set<int> out;
        for (int i = 1; i <= 3; i++)
            for (const bytes& w : r.p(i).take())
                if (w.size() == f.size() && std::equal(f.begin(), f.begin() + 14 + 4 * tags, w.begin()))
                    out.insert(i);
        if (tags <= 8)
            EXPECT_EQ(out, (std::set<int>{1, 2, 3}));
        else
            EXPECT_TRUE(out.empty());
    }
}

// A receive timestamp does not leave with a forwarded frame (a queueing
// discipline would read it as a departure time); a delivery time does.
TEST(bridge_forwarding, only_a_delivery_time_stays_on_a_forwarded_frame)
{
    rig r;
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono);
        bytes f = frame(broadcast_mac, host_mac(0));
        sk_buff* skb = dptest::tx_skb(r.b.dev, f, 0x88b5);
        skb->tstamp = 777;
        skb->mono_tstamp = mono;
        dptest::in_bh([&] { return dev_queue_xmit(skb); });
        for (int i = 1; i <= 3; i++) {
            auto& ring = test_nic::data(r.p(i).dev).tx_ring[0];
            ASSERT_EQ(ring.size(), 1u) << "port " << i;
            EXPECT_EQ(ring.front()->tstamp, mono ? 777 : 0) << "port " << i;
        }
        r.take_all();
    }
}

// Random frames on ports with random flags against a model of the input and
// flooding rules (STP off, no VLANs, no snooping).
TEST(bridge_forwarding, random_frames_reach_exactly_the_ports_the_model_says)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 6; round++) {
        rig r(4);
        std::vector<u32> flags(5);
        const u32 choices[] = {BR_LEARNING, BR_FLOOD, BR_MCAST_FLOOD, BR_BCAST_FLOOD, BR_HAIRPIN_MODE, BR_ISOLATED};
        for (int i = 1; i <= 4; i++) {
            u32 f = 0;
            for (u32 c : choices)
                if (rng() % 3)
                    f |= (c == BR_HAIRPIN_MODE || c == BR_ISOLATED) ? (rng() % 3 == 0 ? c : 0) : c;
            flags[size_t(i)] = f;
            r.np(i)->flags = (r.np(i)->flags & BR_PROMISC) | f;
        }
        std::map<bytes, int> table;  // learned source -> port
        for (int n = 0; n < 200; n++) {
            const int in = int(rng() % 4) + 1;
            const bytes src = host_mac(uint8_t(rng() % 6 + 1));
            const int kind = int(rng() % 4);
            bytes dst = kind == 0 ? broadcast_mac
                        : kind == 1 ? bytes{0x01, 0x00, 0x5e, 0, 0, uint8_t(rng() % 4)}
                                    : host_mac(uint8_t(rng() % 8 + 1));
            bytes f = frame(dst, src, 60 + rng() % 100);
            // The model.
            if (flags[size_t(in)] & BR_LEARNING)
                table[src] = in;
            std::set<int> want;
            auto eligible = [&](int p) {
                return (p != in || (flags[size_t(p)] & BR_HAIRPIN_MODE)) &&
                       !((flags[size_t(in)] & BR_ISOLATED) && (flags[size_t(p)] & BR_ISOLATED));
            };
            auto it = table.find(dst);
            if (kind >= 2 && it != table.end()) {
                if (eligible(it->second))
                    want.insert(it->second);
            } else {
                const u32 need = kind == 0 ? BR_BCAST_FLOOD : kind == 1 ? BR_MCAST_FLOOD : BR_FLOOD;
                for (int p = 1; p <= 4; p++)
                    if ((flags[size_t(p)] & need) && eligible(p))
                        want.insert(p);
            }
            const u64 before = r.b.rx_packets();
            r.p(in).receive(f);
            EXPECT_EQ(r.sent(f), want) << "round " << round << " frame " << n;
            EXPECT_EQ(r.b.rx_packets() - before, kind < 2 ? 1u : 0u) << "host delivery, frame " << n;
        }
        // The learned part of the table, as the legacy dump reads it,
        // equals the model's.
        std::map<bytes, int> got;
        std::vector<u8> buf(64 * 16);
        const int records = br_fdb_fillbuf(r.b.br, buf.data(), 64, 0);
        for (int i = 0; i < records; i++) {
            const u8* rec = buf.data() + 16 * i;
            if (!rec[7])
                got[bytes(rec, rec + 6)] = rec[6] | rec[12] << 8;
        }
        EXPECT_EQ(got, table) << "round " << round;
    }
}

}  // namespace
}  // namespace brtest

#include "lib/fault_inject.h"

namespace brtest {
namespace {

// A flood whose clones cannot be made: the walk ends, the failure is counted
// as a transmit drop on the bridge device, and the frame is freed or, when
// the host receives it too, still delivered to the host.
TEST(bridge_forwarding, failed_clones_are_counted_and_the_frame_is_not_lost_or_leaked)
{
    struct {
        const char* what;
        bytes dst;
        int host;
    } cases[] = {
        {"unknown unicast", host_mac(9), 0},
        {"broadcast", broadcast_mac, 1},
    };
    for (auto& c : cases) {
        rig r;
        auto dropped = [&] {
            auto* s = static_cast<netdev_core_stats*>(r.b.dev->core_stats);
            return s ? s->tx_dropped : 0u;
        };
        const u32 drops_before = dropped();
        const u64 rx_before = r.b.rx_packets();
        bytes f = frame(c.dst, host_mac(1));
        sk_buff* skb = dptest::rx_skb(r.p(1).dev, f);
        netdev_core_stats_alloc(r.b.dev);  // the counters exist before allocations fail
        {
            fault::scope failing;
            dptest::in_bh([&] { return netif_receive_skb(skb); });
        }
        dptest::drain();
        EXPECT_TRUE(r.sent(f).empty()) << c.what;
        EXPECT_EQ(dropped() - drops_before, 1u) << c.what;
        EXPECT_EQ(int(r.b.rx_packets() - rx_before), c.host) << c.what;
    }
}

}  // namespace
}  // namespace brtest
