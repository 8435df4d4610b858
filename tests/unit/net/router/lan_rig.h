// The router LAN rig: the board of lan_switch.dts with its first eTSEC as the
// conduit of a QCA8337 switch model, four lwIP hosts on the switch's front
// ports lan1..lan4 (192.168.1.0/24), the second eTSEC as the WAN port to the
// lwIP host "upstream" (198.51.100.0/24), the routing netlink requests a
// board's start-up scripts send, and the fixture that brings it all up: the
// bridge "br-lan" over the front ports, its address, the WAN address and
// forwarding. Every wire's capture goes through the protocol analyser when
// a case ends.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orvek/host/platform.h>
#include <orvek/host/qca8k_model.h>
#include <orvek/if_addr_abi.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/inet.h>
#include <orvek/mdio.h>
#include <orvek/of_mdio.h>
#include <orvek/pkt_sched_abi.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sprintf.h>

#include "fs/procfs_read.h"
#include "router_support.h"
#include "support/own_process.h"
#include "net/bridge/route_socket.h"
#include "qca8k.h"

namespace routertest {

using brtest::nl_attrs;
using brtest::nl_builder;
using brtest::nl_find;
using brtest::route_socket;

constexpr unsigned LAN_HOSTS = 4;

// The switch header as it stands in place of the EtherType of a frame
// between the switch and its CPU port: two bytes, version 2 in the top bits.
struct qca_header {
    unsigned version, type, port;  // type: the receive type (to the CPU), or the control field (from it)
    bool from_cpu;
    unsigned port_mask;  // the destination ports of a frame from the CPU
};
inline qca_header read_qca_header(const bytes& f, bool to_cpu)
{
    u16 h = get16(&f[12]);
    qca_header q{};
    q.version = h >> 14;
    if (to_cpu) {
        q.type = h >> 6 & 0x1f;
        q.port = h & 7;
    } else {
        q.type = h >> 8 & 7;
        q.from_cpu = h & 0x80;
        q.port_mask = h & 0x7f;
    }
    return q;
}
// The frame as it is on a front port: the header taken out.
inline bytes untagged(const bytes& f)
{
    bytes o(f.begin(), f.begin() + 12);
    o.insert(o.end(), f.begin() + 14, f.end());
    return o;
}

struct lan_host {
    const lwip_copy* lw;
    int port;  // the switch port it is cabled to
    u8 mac[6];
    u32 ip;
    lwpeer* peer = nullptr;
    std::vector<bytes> from_host;  // sent, not yet on the wire
    std::vector<bytes> capture;    // every frame of its wire

    static void tx(void* ctx, const void* frame, size_t len)
    {
        auto* h = static_cast<lan_host*>(ctx);
        const u8* p = static_cast<const u8*>(frame);
        h->from_host.emplace_back(p, p + len);
    }
    std::string addr() const { return ip_text(ip); }
};

// The board: the conduit's controller model, the switch model on its own
// MDIO bus, the PHYs of its front ports, the hosts, and the frames between.
struct lan_board {
    gfartest::rig conduit;
    host_mdio_bus hb{};
    host_qca8k sw{};
    host_phy phys[5] = {};
    mii_bus* bus = nullptr;
    lan_host hosts[LAN_HOSTS] = {
        {&lwip_copy_a(), 1, {2, 0, 0, 0, 1, 1}, ip4(192, 168, 1, 11)},
        {&lwip_copy_b(), 2, {2, 0, 0, 0, 1, 2}, ip4(192, 168, 1, 12)},
        {&testsupport::lwip_copy_c(), 3, {2, 0, 0, 0, 1, 3}, ip4(192, 168, 1, 13)},
        {&testsupport::lwip_copy_d(), 4, {2, 0, 0, 0, 1, 4}, ip4(192, 168, 1, 14)},
    };
    // The WAN port: the second controller, its wire ending at the upstream
    // host (a fifth copy of lwIP) on 198.51.100.0/24.
    gfartest::rig wan;
    lan_host upstream{&testsupport::lwip_copy_e(), 0, {2, 0, 0, 0, 2, 1}, ip4(198, 51, 100, 2)};
    // A round's kernel time: pump(1) sleeps whole ticks (tens of
    // milliseconds of virtual time) while the hosts advance by one; with
    // exact_ms the kernel's clock advances by exactly the hosts' millisecond,
    // as timing measurements (queue delays, round trips) need.
    bool exact_ms = false;
    // The WAN wire's faults and speed. wan_loss: the share of frames lost
    // on it, either way, drawn from a generator seeded with wan_seed (the
    // same losses on every run). wan_rate_kbps: the line's rate (0: as fast
    // as the controller): each millisecond lets that many bits leave the
    // controller, whose ring holds the rest, and carries upstream's frames
    // the other way through a queue of WAN_IN_QUEUE frames, tail-dropped.
    static constexpr size_t WAN_IN_QUEUE = 64;
    double wan_loss = 0;
    u64 wan_seed = 0x9e3779b97f4a7c15ull;
    unsigned wan_rate_kbps = 0;
    unsigned wan_dropped = 0;
    long wan_in_credit = 0;
    std::vector<bytes> wan_in_queue;
    bool wan_drops()
    {
        if (wan_loss <= 0)
            return false;
        wan_seed ^= wan_seed << 13;
        wan_seed ^= wan_seed >> 7;
        wan_seed ^= wan_seed << 17;
        if (double(wan_seed >> 11) / double(1ull << 53) >= wan_loss)
            return false;
        wan_dropped++;
        return true;
    }
    void set_wan_rate(unsigned kbps)
    {
        wan_rate_kbps = kbps;
        wan.m->tx_paced = kbps != 0;
        wan.m->tx_credit = 0;
        if (!kbps)
            host_etsec_run_tx(wan.m.get());
    }
    // A millisecond of the line: its bytes' worth of credit (an idle line
    // saves up no more than one round's), then what the ring holds.
    void wan_tick()
    {
        long per_ms = long(wan_rate_kbps / 8);
        wan.m->tx_credit = std::min(wan.m->tx_credit + per_ms, per_ms);
        host_etsec_run_tx(wan.m.get());
    }
    std::vector<bytes> to_cpu;             // data frames the switch sent the conduit, not yet received
    std::vector<bytes> conduit_capture;    // every data frame of the conduit's wire, with its header
    std::vector<bool> conduit_to_cpu;      // per captured frame: towards the CPU
    std::vector<std::pair<int, bytes>> port_out;  // frames the switch sent out of a front port, not yet delivered
    unsigned mgmt_frames = 0;
    unsigned long port_frames[8] = {};  // frames out of each front port, delivered or not
    // A cable between two front ports (0: none): what leaves one enters the
    // other, and no host sits on either.
    int cable[2] = {0, 0};
    std::vector<bytes> cable_capture;  // every frame that crossed it

    // What the conduit's controller sends reaches the switch at once; the
    // switch's answers to register requests go straight to the driver, as
    // the tagger hands them over.
    static void conduit_sends(gfartest::rig* r, const u8* f, size_t len)
    {
        auto* b = static_cast<lan_board*>(r->peer_ctx);
        bytes frame(f, f + len);
        if (len >= 14 && read_qca_header(frame, false).type == 0) {
            b->conduit_capture.push_back(frame);
            b->conduit_to_cpu.push_back(false);
        } else {
            b->mgmt_frames++;
        }
        host_qca8k_receive(&b->sw, f, unsigned(len));
    }
    static void switch_sends(void* ctx, const u8* f, unsigned len)
    {
        auto* b = static_cast<lan_board*>(ctx);
        bytes frame(f, f + len);
        qca_header q = read_qca_header(frame, true);
        if (q.type == 1 || q.type == 2) {
            b->mgmt_frames++;
            sk_buff* skb = alloc_skb(len + 32, GFP_ATOMIC);
            skb_reserve(skb, 16);
            ::memcpy(skb_put(skb, len), f, len);
            skb_reset_mac_header(skb);
            skb_pull(skb, 14);
            dsa_switch* ds = static_cast<qca8k_ctx*>(dev_get_drvdata(&b->bus->mdio_map[0x10]->dev))->ds;
            if (q.type == 2)
                qca8k_rw_reg_ack_handler(ds, skb);
            else
                qca8k_mib_autocast_handler(ds, skb);
            kfree_skb(skb);
            return;
        }
        b->to_cpu.push_back(frame);
        b->conduit_capture.push_back(std::move(frame));
        b->conduit_to_cpu.push_back(true);
    }
    static void switch_port_out(void* ctx, int port, const u8* f, unsigned len)
    {
        static_cast<lan_board*>(ctx)->port_out.emplace_back(port, bytes(f, f + len));
    }

    void start()
    {
        conduit.start("ethernet@80000");
        ASSERT_NE(conduit.ndev, nullptr) << conduit.log;
        conduit.peer_ctx = this;
        conduit.on_tx = conduit_sends;
        wan.start("ethernet@81000");
        ASSERT_NE(wan.ndev, nullptr) << wan.log;
        host_qca8k_init(&sw, 0x13, 1);
        host_phy_partner partner{};
        partner.present = true;
        partner.aneg = true;
        partner.adv = 0x01e1;
        partner.ctrl1000 = 0x0200;
        for (int i = 0; i < 5; i++) {
            host_phy_init(&phys[i], 0x004dd036);
            host_phy_set_partner(&phys[i], &partner);
            sw.phy[i] = &phys[i];
        }
        host_qca8k_attach(&sw, &hb);
        sw.send = switch_sends;
        sw.send_ctx = this;
        sw.port_out = switch_port_out;
        sw.port_out_ctx = this;
        bus = mdiobus_alloc();
        bus->name = "router-switch";
        orvek::snprintf(bus->id, sizeof bus->id, "rswitch");
        host_mdio_bus_setup(bus, &hb);
        device_node* np = of_find_node_by_path("/router-switch-mdio");
        ASSERT_NE(np, nullptr);
        ASSERT_EQ(of_mdiobus_register(bus, np), 0);
        ASSERT_NE(bus->mdio_map[0x10], nullptr);
        ASSERT_NE(dev_get_drvdata(&bus->mdio_map[0x10]->dev), nullptr) << "the switch driver did not bind";
    }

    lan_host* host_on(int port)
    {
        for (lan_host& h : hosts)
            if (h.port == port)
                return &h;
        return nullptr;
    }

    // Lets the board and the hosts run, a millisecond a round, until nothing
    // has moved for a few rounds.
    void run(unsigned max_rounds = 2000)
    {
        unsigned quiet = 0;
        for (unsigned round = 0; round < max_rounds && quiet < 5; round++) {
            if (exact_ms) {
                host_time_advance_ns(1000000);
                host_run_tasks();
            } else {
                pump(1);
            }
            for (lan_host& h : hosts)
                h.lw->advance(1);
            upstream.lw->advance(1);
            bool moved = false;
            if (wan_rate_kbps)
                wan_tick();
            std::vector<bytes> wan_out;
            wan_out.swap(wan.wire);
            for (bytes& f : wan_out) {
                moved = true;
                if (wan_drops())
                    continue;
                if (upstream.peer)
                    upstream.lw->input(upstream.peer, f.data(), f.size());
                upstream.capture.push_back(std::move(f));
            }
            std::vector<bytes> wan_in;
            wan_in.swap(upstream.from_host);
            for (bytes& f : wan_in) {
                moved = true;
                if (wan_rate_kbps) {
                    // Behind the frames still waiting for the line, or
                    // lost when that queue is full.
                    if (wan_in_queue.size() < WAN_IN_QUEUE)
                        wan_in_queue.push_back(std::move(f));
                    else
                        wan_dropped++;
                    continue;
                }
                if (wan_drops())
                    continue;
                upstream.capture.push_back(f);
                host_etsec_receive(wan.m.get(), f.data(), f.size());
            }
            if (wan_rate_kbps && !wan_in_queue.empty()) {
                moved = true;
                wan_in_credit += long(wan_rate_kbps / 8);
                while (!wan_in_queue.empty() && wan_in_credit > 0) {
                    bytes f = std::move(wan_in_queue.front());
                    wan_in_queue.erase(wan_in_queue.begin());
                    wan_in_credit -= long(f.size() + 24);
                    if (wan_drops())
                        continue;
                    upstream.capture.push_back(f);
                    host_etsec_receive(wan.m.get(), f.data(), f.size());
                }
            } else if (wan_in_credit > 0) {
                wan_in_credit = 0;  // an idle line saves nothing up
            }
            if (wan_rate_kbps && wan.m->tx_credit < long(wan_rate_kbps / 8))
                moved = true;  // the controller's ring may still hold frames
            conduit.wire.clear();  // already seen frame by frame
            std::vector<bytes> up;
            up.swap(to_cpu);
            for (bytes& f : up) {
                host_etsec_receive(conduit.m.get(), f.data(), f.size());
                moved = true;
            }
            std::vector<std::pair<int, bytes>> out;
            out.swap(port_out);
            for (auto& [port, f] : out) {
                moved = true;
                port_frames[port & 7]++;
                if (cable[0] && (port == cable[0] || port == cable[1])) {
                    cable_capture.push_back(f);
                    host_qca8k_port_receive(&sw, port == cable[0] ? cable[1] : cable[0], f.data(), unsigned(f.size()));
                    continue;
                }
                lan_host* h = host_on(port);
                if (!h || !h->peer)
                    continue;
                h->capture.push_back(f);
                h->lw->input(h->peer, f.data(), f.size());
            }
            for (lan_host& h : hosts) {
                std::vector<bytes> in;
                in.swap(h.from_host);
                for (bytes& f : in) {
                    h.capture.push_back(f);
                    host_qca8k_port_receive(&sw, h.port, f.data(), unsigned(f.size()));
                    moved = true;
                }
            }
            quiet = moved ? 0 : quiet + 1;
        }
    }
    // Runs until done() holds, at most limit rounds.
    bool run_until(const std::function<bool()>& done, unsigned limit = 5000)
    {
        for (unsigned i = 0; i < limit; i += 10) {
            if (done())
                return true;
            run(10);
        }
        return done();
    }
};

// Routing netlink requests, as the board's start-up scripts send them.
struct admin {
    route_socket rs;

    int ask(const nl_builder& m)
    {
        auto [err, msg] = rs.ask(m);
        EXPECT_EQ(err, 0) << msg;
        return err;
    }
    static nl_builder link(u16 type, u16 flags, int ifindex, unsigned up_flags = 0, unsigned change = 0)
    {
        nl_builder m(type, u16(NLM_F_ACK | flags));
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = up_flags;
        ifi.ifi_change = change;
        m.put(&ifi, sizeof ifi);
        return m;
    }
    int set_up(int ifindex) { return ask(link(RTM_NEWLINK, 0, ifindex, IFF_UP, IFF_UP)); }
    int add_bridge(const char* name, bool vlan_filtering)
    {
        nl_builder m = link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
        m.attr(IFLA_IFNAME, name, std::strlen(name) + 1);
        size_t li = m.nest(u16(IFLA_LINKINFO | NLA_F_NESTED));
        m.attr(IFLA_INFO_KIND, "bridge", 7);
        size_t data = m.nest(u16(IFLA_INFO_DATA | NLA_F_NESTED));
        u8 on = vlan_filtering;
        m.attr(IFLA_BR_VLAN_FILTERING, &on, 1);
        m.end(data);
        m.end(li);
        return ask(m);
    }
    int enslave(int port, int master)
    {
        nl_builder m = link(RTM_NEWLINK, 0, port);
        u32 mi = u32(master);
        m.attr(IFLA_MASTER, &mi, 4);
        return ask(m);
    }
    int add_addr4(int ifindex, u32 addr, u8 plen)
    {
        nl_builder m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = plen;
        ifa.ifa_index = u32(ifindex);
        m.put(&ifa, sizeof ifa);
        be32 a = cpu_to_be32(addr);
        m.attr(IFA_LOCAL, &a, 4);
        m.attr(IFA_ADDRESS, &a, 4);
        return ask(m);
    }
    // One bridge option (IFLA_BR_*, a value of size bytes: 4 or 1) of an
    // existing bridge.
    int bridge_option(int ifindex, u16 option, u32 value, unsigned size = 4)
    {
        u8 byte = u8(value);
        nl_builder m = link(RTM_NEWLINK, 0, ifindex);
        size_t li = m.nest(u16(IFLA_LINKINFO | NLA_F_NESTED));
        m.attr(IFLA_INFO_KIND, "bridge", 7);
        size_t data = m.nest(u16(IFLA_INFO_DATA | NLA_F_NESTED));
        if (size == 1)
            m.attr(option, &byte, 1);
        else
            m.attr(option, &value, 4);
        m.end(data);
        m.end(li);
        return ask(m);
    }
    // An IPv6 address given as text with its prefix length; it goes
    // through duplicate detection as an administrator's address does.
    int add_addr6(int ifindex, const char* text, u8 plen)
    {
        nl_builder m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET6;
        ifa.ifa_prefixlen = plen;
        ifa.ifa_index = u32(ifindex);
        m.put(&ifa, sizeof ifa);
        in6_addr a{};
        EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
        m.attr(IFA_LOCAL, &a, 16);
        m.attr(IFA_ADDRESS, &a, 16);
        return ask(m);
    }
    // An IPv6 address (16 bytes) without duplicate detection.
    int add_addr6(int ifindex, const u8* addr, u8 plen)
    {
        nl_builder m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
        ifaddrmsg ifa{};
        ifa.ifa_family = AF_INET6;
        ifa.ifa_prefixlen = plen;
        ifa.ifa_flags = IFA_F_NODAD;
        ifa.ifa_index = u32(ifindex);
        m.put(&ifa, sizeof ifa);
        m.attr(IFA_LOCAL, addr, 16);
        m.attr(IFA_ADDRESS, addr, 16);
        return ask(m);
    }
    // A VLAN of a bridge port (or, self, of the bridge device itself) added
    // (RTM_SETLINK) or removed (RTM_DELLINK).
    int bridge_vlan(u16 type, int ifindex, u16 vid, u16 flags, bool self = false)
    {
        nl_builder m(type, NLM_F_ACK);
        ifinfomsg ifi{};
        ifi.ifi_family = AF_BRIDGE_FAMILY;
        ifi.ifi_index = ifindex;
        m.put(&ifi, sizeof ifi);
        size_t af = m.nest(u16(IFLA_AF_SPEC | NLA_F_NESTED));
        if (self) {
            u16 f = BRIDGE_FLAGS_SELF;
            m.attr(IFLA_BRIDGE_FLAGS, &f, 2);
        }
        bridge_vlan_info vi{flags, vid};
        m.attr(IFLA_BRIDGE_VLAN_INFO, &vi, 4);
        m.end(af);
        return ask(m);
    }
    int add_vlan_device(const char* name, int link, u16 vid)
    {
        nl_builder m = this->link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
        m.attr(IFLA_IFNAME, name, std::strlen(name) + 1);
        u32 l = u32(link);
        m.attr(IFLA_LINK, &l, 4);
        size_t li = m.nest(u16(IFLA_LINKINFO | NLA_F_NESTED));
        m.attr(IFLA_INFO_KIND, "vlan", 5);
        size_t data = m.nest(u16(IFLA_INFO_DATA | NLA_F_NESTED));
        m.attr(IFLA_VLAN_ID, &vid, 2);
        m.end(data);
        m.end(li);
        return ask(m);
    }
    // The device's root queueing discipline replaced by one of the kind,
    // with the kind's defaults and a handle the kernel picks.
    int set_root_qdisc(int ifindex, const char* kind)
    {
        nl_builder m(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
        tcmsg t{};
        t.tcm_family = AF_UNSPEC;
        t.tcm_ifindex = ifindex;
        t.tcm_parent = 0xffffffffu;
        m.put(&t, sizeof t);
        m.attr(TCA_KIND, kind, std::strlen(kind) + 1);
        return ask(m);
    }
    // The bridge's forwarding database: each entry's address and device.
    std::vector<std::pair<bytes, int>> fdb_dump()
    {
        nl_builder m(RTM_GETNEIGH, NLM_F_DUMP);
        neigh_msghdr nd{};
        nd.ndm_family = AF_BRIDGE_FAMILY;
        m.put(&nd, sizeof nd);
        rs.send(m);
        std::vector<std::pair<bytes, int>> out;
        for (auto& msg : rs.take()) {
            if (msg.h.nlmsg_type != RTM_NEWNEIGH || msg.payload.size() < sizeof(neigh_msghdr))
                continue;
            neigh_msghdr got;
            std::memcpy(&got, msg.payload.data(), sizeof got);
            auto attrs = nl_attrs(msg.payload, sizeof(neigh_msghdr));
            if (auto* ll = nl_find(attrs, NDA_LLADDR); ll && ll->data.size() == 6)
                out.emplace_back(bytes(ll->data.begin(), ll->data.end()), got.ndm_ifindex);
        }
        return out;
    }
};

inline int ifindex_of(const char* name)
{
    net_device* d = __dev_get_by_name(&init_net, name);
    EXPECT_NE(d, nullptr) << name;
    return d ? d->ifindex : 0;
}

class LanSwitch : public ::testing::Test {
protected:
    // Each case boots the board once and runs in a process of its own
    // (test_support::ran_in_own_process), which ends with the case: the
    // board is left in place.
    static inline lan_board* board_ = nullptr;
    static inline admin* admin_ = nullptr;
    lan_board& b = *(board_ ? board_ : (board_ = new lan_board));
    admin& ad = *(admin_ ? admin_ : (admin_ = new admin));
    int br = 0;

    void SetUp() override
    {
        if (!test_support::in_own_process())
            return;
        b.start();
        if (HasFatalFailure())
            return;
        // The conduit first, then the bridge over the front ports, as the
        // board's scripts bring them up.
        ASSERT_EQ(ad.set_up(b.conduit.ndev->ifindex), 0);
        ASSERT_EQ(ad.add_bridge("br-lan", true), 0);
        br = ifindex_of("br-lan");
        for (unsigned i = 1; i <= LAN_HOSTS; i++) {
            char name[8];
            orvek::snprintf(name, sizeof name, "lan%u", i);
            int lan = ifindex_of(name);
            ASSERT_NE(lan, 0);
            ASSERT_EQ(ad.enslave(lan, br), 0);
            ASSERT_EQ(ad.set_up(lan), 0);
        }
        ASSERT_EQ(ad.set_up(br), 0);
        ASSERT_EQ(ad.add_addr4(br, ip4(192, 168, 1, 1), 24), 0);
        // The WAN port and forwarding between the two.
        ASSERT_EQ(ad.set_up(b.wan.ndev->ifindex), 0);
        ASSERT_EQ(ad.add_addr4(b.wan.ndev->ifindex, ip4(198, 51, 100, 1), 24), 0);
        ASSERT_EQ(sysctl("net/ipv4/ip_forward", "1"), 1);
        // The PHYs negotiate, the links come up, the ports forward.
        b.run(100);
        for (int i = 0; i < 40; i++) {
            pump(100);
            b.run(5);
        }
        for (unsigned i = 1; i <= LAN_HOSTS; i++) {
            char name[8];
            orvek::snprintf(name, sizeof name, "lan%u", i);
            ASSERT_TRUE(netif_carrier_ok(__dev_get_by_name(&init_net, name))) << name;
        }
        for (lan_host& h : b.hosts) {
            h.peer = h.lw->make(h.mac, h.addr().c_str(), "255.255.255.0", "192.168.1.1", 1500, lan_host::tx, &h);
            ASSERT_NE(h.peer, nullptr);
        }
        lan_host& u = b.upstream;
        u.peer = u.lw->make(u.mac, u.addr().c_str(), "255.255.255.0", "198.51.100.1", 1500, lan_host::tx, &u);
        ASSERT_NE(u.peer, nullptr);
    }
    void TearDown() override
    {
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        b.run();
        for (lan_host& h : b.hosts) {
            SCOPED_TRACE(h.addr());
            check_capture(h.capture);
        }
        {
            SCOPED_TRACE("WAN");
            check_capture(b.upstream.capture);
        }
        // The conduit's data frames with the header taken out: the frames
        // as they are on the front ports, checked the same way.
        std::vector<bytes> plain;
        for (const bytes& f : b.conduit_capture)
            plain.push_back(untagged(f));
        SCOPED_TRACE("conduit");
        check_capture(plain);
    }

    // A setting under /proc/sys, written as a board's scripts write it: the
    // bytes written, or the error.
    long sysctl(const std::string& name, const std::string& text)
    {
        vfsmount* m = procfs_read::mount();
        if (!m)
            return -ENOENT;
        path root = {m, m->mnt_root};
        long n;
        file* f = file_open_root(&root, ("sys/" + name).c_str(), O_WRONLY, 0);
        if (IS_ERR(f)) {
            n = PTR_ERR(f);
        } else {
            loff_t pos = 0;
            n = kernel_write(f, text.data(), text.size(), &pos);
            fput(f);
        }
        kern_unmount(m);
        return n;
    }

    bool pings(lan_host& from, const lan_host& to, unsigned seq)
    {
        while (from.lw->ping_recv(from.peer, nullptr, nullptr, nullptr, nullptr) >= 0) {
        }
        EXPECT_EQ(from.lw->ping(from.peer, to.addr().c_str(), 0x77, seq, 56), 0);
        bool ok = false;
        b.run_until([&] {
            char src[LWPEER_ADDRSTRLEN];
            unsigned id = 0, s = 0;
            int good = 0;
            while (from.lw->ping_recv(from.peer, src, &id, &s, &good) >= 0)
                if (to.addr() == src && id == 0x77 && s == seq && good)
                    ok = true;
            return ok;
        });
        return ok;
    }
};

// The analyser's IPv6 checks of one wire's capture: every ICMPv6 message's
// and every TCP segment's checksum good.
inline void check_capture6(const std::vector<bytes>& capture)
{
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, capture, {"tcp.check_checksum:TRUE"},
                                           {"frame.number", "icmpv6.checksum.status", "tcp.checksum.status"});
    ASSERT_EQ(rows.size(), capture.size());
    for (const auto& row : rows) {
        SCOPED_TRACE("frame " + row[0]);
        EXPECT_TRUE(row[1] == "" || row[1] == "1") << row[1];
        EXPECT_TRUE(row[2] == "" || row[2] == "1") << row[2];
    }
}

}  // namespace routertest
