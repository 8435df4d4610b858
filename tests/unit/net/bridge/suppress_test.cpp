// Proxy ARP and ARP/ND suppression on frames scapy builds and with lwIP
// hosts: the bridge answers requests for hosts behind suppressing ports
// from its neighbour tables (replies read by tshark), the request does not
// reach the suppressing port, and the edge cases of the decision.
#include <set>

#include "bridge_support.h"
#include "lwip_host.h"
#include "net/ipv4/ifaddr_helper.h"
#include "support/lwip/lwip_copy.h"
#include "support/tshark.h"
#include "vlan.h"

#include <orvek/addrconf.h>
#include <orvek/if_vlan.h>
#include <orvek/inet.h>
#include <orvek/arp.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/neighbour.h>

namespace brtest {
namespace {

using testsupport::tshark_fields;
using row = std::vector<std::string>;

void set_neigh(neigh_table* tbl, const void* key, const bytes& mac, net_device* dev, bool router = false)
{
    neighbour* n = __neigh_create(tbl, key, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    ASSERT_EQ(neigh_update(n, mac.data(), NUD_CONFIRMED, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
    if (router)
        n->ntf_flags |= NTF_IS_ROUTER;
    neigh_release(n);
}

be32 ip4(uint8_t last) { return cpu_to_be32(0x0a000000u | last); }

in6_addr ip6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1);
    return a;
}

// Host 1 (10.0.0.1) on port 1 asks for host 2 (10.0.0.2, 2001:db8::2),
// known to the bridge and learned behind port 2; port 3 is a bystander.
struct srig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = load_frames();
    explicit srig(bool suppress = true)
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        if (suppress)
            set_flag(p2, BR_NEIGH_SUPPRESS, true);
        {
            // The bridge's IPv6 state, for its ND table.
            rtnl lock;
            EXPECT_FALSE(IS_ERR_OR_NULL(ipv6_find_idev(b.dev)));
        }
        p2.receive(f.at("sup_learn_2"));
        be32 k = ip4(2);
        set_neigh(&arp_tbl, &k, host_mac(2), b.dev);
        in6_addr k6 = ip6("2001:db8::2");
        set_neigh(ipv6_stub->nd_tbl, &k6, host_mac(2), b.dev);
        take();
    }
    ~srig()
    {
        // The bridge's neighbours and IPv6 state go before it does.
        rtnl lock;
        neigh_ifdown(&arp_tbl, b.dev);
        neigh_ifdown(ipv6_stub->nd_tbl, b.dev);
        addrconf_ifdown(b.dev, true);
    }
    void set_flag(port_nic& p, u32 flag, bool on)
    {
        rtnl lock;
        net_bridge_port* port = b.port(p);
        if (on)
            port->flags |= flag;
        else
            port->flags &= ~flag;
        br_port_flags_change(port, flag);
    }
    void take()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            p->take();
    }
    // Which ports' wires got the frame itself.
    std::set<int> got(const bytes& frame, std::vector<bytes>* replies = nullptr)
    {
        std::set<int> s;
        int n = 1;
        for (port_nic* p : {&p1, &p2, &p3}) {
            for (auto& w : p->take()) {
                if (w == frame)
                    s.insert(n);
                else if (n == 1 && replies)
                    replies->push_back(w);
            }
            n++;
        }
        return s;
    }
};

using std::set;

TEST(bridge_suppress, an_arp_request_for_a_host_behind_a_suppressing_port_is_answered_by_the_bridge)
{
    srig r;
    EXPECT_TRUE(br_opt_get(r.b.br, BROPT_NEIGH_SUPPRESS_ENABLED));
    r.p1.receive(r.f.at("sup_arp_req"));
    std::vector<bytes> replies;
    // The request goes to the bystander only.
    EXPECT_EQ(r.got(r.f.at("sup_arp_req"), &replies), set<int>{3});
    ASSERT_EQ(replies.size(), 1u);
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {},
                              {"eth.src", "eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                               "arp.dst.hw_mac", "arp.dst.proto_ipv4"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (row{"02:00:5e:10:00:02", "02:00:5e:10:00:01", "2", "02:00:5e:10:00:02", "10.0.0.2",
                            "02:00:5e:10:00:01", "10.0.0.1"}));
    // Suppression off again: the option follows the ports.
    r.set_flag(r.p2, BR_NEIGH_SUPPRESS, false);
    EXPECT_FALSE(br_opt_get(r.b.br, BROPT_NEIGH_SUPPRESS_ENABLED));
    r.p1.receive(r.f.at("sup_arp_req"));
    replies.clear();
    EXPECT_EQ(r.got(r.f.at("sup_arp_req"), &replies), (set<int>{2, 3}));
    EXPECT_TRUE(replies.empty());
}

TEST(bridge_suppress, arp_edge_cases)
{
    struct {
        const char* name;
        const char* frame;
        bool suppress;
        bool ingress_proxyarp;
        bool local_addr;
        bool reply;
        set<int> reached;
    } cases[] = {
        // A gratuitous ARP is marked replied and not proxied; without
        // suppression it is not touched.
        {"gratuitous", "sup_arp_grat", true, false, false, false, {3}},
        {"gratuitous, no suppression", "sup_arp_grat", false, false, false, false, {2, 3}},
        // Reverse ARP is never answered.
        {"reverse ARP", "sup_arp_rarp", true, false, false, false, {2, 3}},
        // The bridge's own address: the host answers itself.
        {"the bridge's address", "sup_arp_req_local", true, false, true, false, {3}},
        // Loopback and multicast targets are left alone.
        {"loopback target", "sup_arp_req_loopback", true, false, false, false, {2, 3}},
        // Proxy ARP on the ingress port answers without suppression.
        {"proxy ARP", "sup_arp_req", false, true, false, true, {2, 3}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        srig r(c.suppress);
        if (c.ingress_proxyarp)
            r.set_flag(r.p1, BR_PROXYARP, true);
        if (c.local_addr)
            {
                rtnl lock;
                fibtest::insert_ifa(r.b.dev, ip4(254), 24);
            }
        r.p1.receive(r.f.at(c.frame));
        std::vector<bytes> replies;
        EXPECT_EQ(r.got(r.f.at(c.frame), &replies), c.reached);
        // Replies of the bridge's own ARP (for its own address) are the
        // host's, not proxied.
        size_t proxied = 0;
        for (auto& w : replies)
            proxied += !std::equal(w.begin() + 6, w.begin() + 12, r.b.dev->dev_addr);
        EXPECT_EQ(proxied, c.reply ? 1u : 0u);
    }
}

TEST(bridge_suppress, no_reply_when_the_target_learned_mac_is_the_requester_own)
{
    srig r;
    // The requester claims host 2's MAC from port 1: the entry moves there.
    r.p1.receive(r.f.at("sup_arp_req_from_2"));
    std::vector<bytes> replies;
    r.got(r.f.at("sup_arp_req_from_2"), &replies);
    EXPECT_TRUE(replies.empty());
}

TEST(bridge_suppress, a_neighbour_solicitation_is_answered_with_an_advertisement)
{
    srig r;
    r.p1.receive(r.f.at("sup_ns"));
    std::vector<bytes> replies;
    EXPECT_EQ(r.got(r.f.at("sup_ns"), &replies), set<int>{3});
    ASSERT_EQ(replies.size(), 1u);
    const std::vector<std::string> fields = {"eth.src", "eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim",
                                             "icmpv6.type", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s",
                                             "icmpv6.nd.na.flag.o", "icmpv6.nd.na.target_address",
                                             "icmpv6.opt.linkaddr", "icmpv6.checksum.status"};
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {}, fields);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (row{"02:00:5e:10:00:02", "02:00:5e:10:00:01", "2001:db8::2", "2001:db8::1", "255", "136",
                            "0", "1", "1", "2001:db8::2", "02:00:5e:10:00:02", "1"}));
    // Duplicate-address detection from the unspecified address: to all
    // nodes, not solicited.
    r.p1.receive(r.f.at("sup_ns_dad"));
    replies.clear();
    EXPECT_EQ(r.got(r.f.at("sup_ns_dad"), &replies), set<int>{3});
    ASSERT_EQ(replies.size(), 1u);
    rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {}, fields);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (row{"02:00:5e:10:00:02", "33:33:00:00:00:01", "2001:db8::2", "ff02::1", "255", "136", "0",
                            "0", "1", "2001:db8::2", "02:00:5e:10:00:02", "1"}));
    // Without a source link-layer option the reply goes to the Ethernet
    // source.
    r.p1.receive(r.f.at("sup_ns_no_opt"));
    replies.clear();
    r.got(r.f.at("sup_ns_no_opt"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(bytes(replies[0].begin(), replies[0].begin() + 6), host_mac(1));
}

TEST(bridge_suppress, nd_edge_cases)
{
    srig r;
    // A zero-length option: no answer (still kept from the suppressing
    // port).
    r.p1.receive(r.f.at("sup_ns_zero_opt"));
    std::vector<bytes> replies;
    EXPECT_EQ(r.got(r.f.at("sup_ns_zero_opt"), &replies), set<int>{3});
    EXPECT_TRUE(replies.empty());
    // An unsolicited advertisement is marked; a solicited one passes.
    r.p1.receive(r.f.at("sup_na_unsolicited"));
    EXPECT_EQ(r.got(r.f.at("sup_na_unsolicited")), set<int>{3});
    r.p1.receive(r.f.at("sup_na_solicited"));
    EXPECT_EQ(r.got(r.f.at("sup_na_solicited")), (set<int>{2, 3}));
    // A router neighbour gets the router flag.
    in6_addr k6 = ip6("2001:db8::2");
    set_neigh(ipv6_stub->nd_tbl, &k6, host_mac(2), r.b.dev, true);
    r.p1.receive(r.f.at("sup_ns"));
    replies.clear();
    r.got(r.f.at("sup_ns"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {}, {"icmpv6.nd.na.flag.r"});
    EXPECT_EQ(rows, (std::vector<row>{{"1"}}));
}

// A frame the host sends through the bridge device, its IPv6 header
// headroom + 14 bytes into the buffer.
void host_send(srig& r, const bytes& f, unsigned headroom)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + headroom, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = r.b.dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    dptest::in_bh([&] { return dev_queue_xmit(skb); });
    dptest::drain();
}

TEST(bridge_suppress, a_solicitation_the_host_sends_at_any_offset_is_handled_alike)
{
    // The host's stack aligns the IPv6 header (66 bytes of headroom); other
    // senders may not. What each port's wire carries and what comes back
    // to the host are the same either way.
    srig r;
    auto outcome = [&](const std::string& name, unsigned headroom) {
        r.take();
        const u64 before = r.b.rx_packets();
        host_send(r, r.f.at(name), headroom);
        std::vector<std::vector<bytes>> wires;
        for (port_nic* p : {&r.p1, &r.p2, &r.p3})
            wires.push_back(p->take());
        return std::make_pair(wires, r.b.rx_packets() - before);
    };
    for (const char* name : {"sup_ns", "sup_ns_dad", "sup_na_unsolicited"}) {
        SCOPED_TRACE(name);
        const auto aligned = outcome(name, 66);
        for (unsigned headroom : {64u, 65u, 67u})
            EXPECT_EQ(outcome(name, headroom), aligned) << headroom;
    }
    // The solicitation for host 2, known behind the suppressing port,
    // reaches the bystanders' wires only.
    const auto ns = outcome("sup_ns", 65);
    EXPECT_EQ(ns.first[0].size(), 1u);
    EXPECT_TRUE(ns.first[1].empty());
    EXPECT_EQ(ns.first[2].size(), 1u);
}

TEST(bridge_suppress, a_solicitation_from_a_suppressing_port_is_left_alone)
{
    srig r;
    r.set_flag(r.p1, BR_NEIGH_SUPPRESS, true);
    r.p1.receive(r.f.at("sup_ns"));
    std::vector<bytes> replies;
    // Not marked: it reaches the bystander, and the other suppressing port
    // too (its own host may answer).
    EXPECT_EQ(r.got(r.f.at("sup_ns"), &replies), (set<int>{2, 3}));
    EXPECT_TRUE(replies.empty());
}

// Per-VLAN suppression and the tags of replies: port 1 has VLAN 10 as
// untagged PVID and VLAN 20 tagged; the bridge answers for host 2 from the
// VLAN devices stacked on it.
TEST(bridge_suppress, replies_are_untagged_on_the_pvid_and_tagged_otherwise)
{
    srig r(false);
    auto add = [&](port_nic& p, u16 vid, u16 flags) {
        bool changed;
        rtnl lock;
        return nbp_vlan_add(r.b.port(p), vid, flags, &changed, nullptr);
    };
    {
        rtnl lock;
        ASSERT_EQ(br_vlan_filter_toggle(r.b.br, 1, nullptr), 0);
    }
    ASSERT_EQ(add(r.p1, 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
    ASSERT_EQ(add(r.p1, 20, 0), 0);
    ASSERT_EQ(add(r.p2, 10, 0), 0);
    ASSERT_EQ(add(r.p2, 20, 0), 0);
    // Port 2 suppresses per VLAN, on VLAN 20 only for now.
    r.set_flag(r.p2, BR_NEIGH_VLAN_SUPPRESS, true);
    EXPECT_TRUE(br_opt_get(r.b.br, BROPT_NEIGH_SUPPRESS_ENABLED));
    std::vector<net_device*> vdevs;
    for (u16 vid : {u16(10), u16(20)}) {
        rtnl lock;
        std::string name = "brs." + std::to_string(vid);
        net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), name.c_str(), NET_NAME_USER, vlan_setup, 1, 1);
        dev_net_set(dev, dev_net(r.b.dev));
        vlan_dev_priv* v = vlan_dev_priv_of(dev);
        v->vlan_proto = cpu_to_be16(ETH_P_8021Q);
        v->vlan_id = vid;
        v->real_dev = r.b.dev;
        v->flags = VLAN_FLAG_REORDER_HDR;
        dev->rtnl_link_ops = &vlan_link_ops;
        ASSERT_EQ(register_vlan_dev(dev, nullptr), 0);
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        vdevs.push_back(dev);
        be32 k = ip4(2);
        set_neigh(&arp_tbl, &k, host_mac(2), dev);
    }
    r.p2.receive(r.f.at("sup_learn_2_v10"));
    r.p2.receive(r.f.at("sup_learn_2_v20"));
    r.take();
    {
        rtnl lock;
        net_bridge_vlan* v20 = br_vlan_find(nbp_vlan_group(r.b.port(r.p2)), 20);
        ASSERT_NE(v20, nullptr);
        v20->priv_flags |= BR_VLFLAG_NEIGH_SUPPRESS_ENABLED;
    }
    // VLAN 10: port 2 does not suppress there, nobody answers.
    r.p1.receive(r.f.at("sup_arp_req_v10"));
    std::vector<bytes> replies;
    r.got(r.f.at("sup_arp_req_v10"), &replies);
    EXPECT_TRUE(replies.empty());
    // VLAN 20 (not the PVID): a reply tagged with the request's TCI.
    r.p1.receive(r.f.at("sup_arp_req_v20"));
    replies.clear();
    r.got(r.f.at("sup_arp_req_v20"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {},
                              {"vlan.id", "vlan.priority", "arp.opcode", "arp.src.proto_ipv4"});
    EXPECT_EQ(rows, (std::vector<row>{{"20", "5", "2", "10.0.0.2"}}));
    // VLAN 10 suppressing too: the reply on the PVID is untagged.
    {
        rtnl lock;
        br_vlan_find(nbp_vlan_group(r.b.port(r.p2)), 10)->priv_flags |= BR_VLFLAG_NEIGH_SUPPRESS_ENABLED;
    }
    r.p1.receive(r.f.at("sup_arp_req_v10"));
    replies.clear();
    r.got(r.f.at("sup_arp_req_v10"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    rows = tshark_fields(testsupport::LINK_ETHERNET, replies, {}, {"vlan.id", "arp.opcode", "arp.src.proto_ipv4"});
    EXPECT_EQ(rows, (std::vector<row>{{"", "2", "10.0.0.2"}}));
    // A port with per-VLAN suppression and no entry for the VID does not
    // suppress.
    EXPECT_FALSE(br_is_neigh_suppress_enabled(r.b.port(r.p2), 30));
    {
        rtnl lock;
        for (net_device* d : vdevs)
            unregister_vlan_dev(d, nullptr);
    }
}

// Two lwIP hosts: A on a plain port asks for B behind a suppressing port,
// which the bridge knows (its MAC learned, its addresses in the bridge's
// neighbour tables). A gets its ARP reply and neighbour advertisement from
// the bridge, B's wire never sees A's request, and A's datagram and ping
// reach B.
TEST(bridge_suppress, lwip_hosts_resolve_a_host_behind_a_suppressing_port_through_the_bridge)
{
    srig r(true);
    const unsigned char mac_a[6] = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
    const unsigned char mac_b[6] = {0x02, 0x00, 0x00, 0x77, 0x00, 0x02};
    lwip_host a{testsupport::lwip_copy_a(), r.p1, mac_a, "10.9.0.1"};
    lwip_host hb{testsupport::lwip_copy_b(), r.p2, mac_b, "10.9.0.2"};
    // B's MAC is learned behind port 2; the bridge knows its addresses.
    bytes hello_b = {0x02, 0x00, 0x00, 0x77, 0x00, 0x09};
    hello_b.insert(hello_b.end(), mac_b, mac_b + 6);
    hello_b.push_back(0x88);
    hello_b.push_back(0xb5);
    hello_b.resize(60, 0);
    r.p2.receive(hello_b);
    const bytes mb(mac_b, mac_b + 6);
    be32 k = cpu_to_be32(0x0a090002u);
    set_neigh(&arp_tbl, &k, mb, r.b.dev);
    in6_addr k6 = ip6("2001:db8::b");
    set_neigh(ipv6_stub->nd_tbl, &k6, mb, r.b.dev);
    r.take();

    std::vector<bytes> b_wire;  // what B's port sent B
    auto pump = [&] {
        for (int round = 0; round < 50; round++) {
            bool any = false;
            for (lwip_host* h : {&a, &hb}) {
                std::vector<bytes> out;
                out.swap(h->out);
                for (auto& fr : out) {
                    any = true;
                    h->nic.receive(fr);
                }
                for (auto& fr : h->nic.take()) {
                    any = true;
                    if (h == &hb)
                        b_wire.push_back(fr);
                    h->copy.input(h->peer, fr.data(), fr.size());
                }
            }
            r.p3.take();
            a.copy.advance(10);
            hb.copy.advance(10);
            if (!any)
                return;
        }
    };
    // IPv4: A's ARP request is answered by the bridge.
    ASSERT_EQ(a.copy.udp_open(a.peer, 5000), 0);
    ASSERT_EQ(hb.copy.udp_open(hb.peer, 6000), 0);
    ASSERT_EQ(a.copy.udp_send(a.peer, 5000, "10.9.0.2", 6000, "hello", 5), 0);
    pump();
    char buf[64], src[48];
    unsigned sport = 0, dport = 0;
    EXPECT_EQ(hb.copy.udp_recv(hb.peer, buf, sizeof buf, src, &sport, &dport), 5);
    for (auto& w : b_wire)
        EXPECT_FALSE(w[12] == 0x08 && w[13] == 0x06 && w[21] == 1) << "B's wire sees no ARP request";

    // IPv6: A's neighbour solicitation for B is answered by the bridge.
    for (lwip_host* h : {&a, &hb})
        ASSERT_EQ(h->copy.ip6_enable(h->peer, 0), 0);
    ASSERT_GE(a.copy.ip6_add(a.peer, "2001:db8::a"), 1);
    ASSERT_GE(hb.copy.ip6_add(hb.peer, "2001:db8::b"), 1);
    for (int i = 0; i < 40; i++) {  // past duplicate-address detection
        pump();
        a.copy.advance(100);
        hb.copy.advance(100);
    }
    b_wire.clear();
    ASSERT_EQ(a.copy.ping(a.peer, "2001:db8::b", 0x4242, 1, 16), 0);
    pump();
    unsigned id = 0, seq = 0;
    int ok = 0;
    EXPECT_EQ(a.copy.ping_recv(a.peer, src, &id, &seq, &ok), 16);
    EXPECT_STREQ(src, "2001:db8::b");
    const in6_addr target_b = ip6("2001:db8::b");
    for (auto& w : b_wire) {
        const bool ns_for_b = w.size() >= 78 && w[12] == 0x86 && w[13] == 0xdd && w[20] == 58 && w[54] == 135 &&
                              !std::memcmp(w.data() + 62, target_b.s6_addr, 16);
        EXPECT_FALSE(ns_for_b) << "B's wire sees no solicitation for B";
    }
}

}  // namespace
}  // namespace brtest
