// The router's LAN: the board of lan_switch.dts with its first eTSEC as the
// conduit of a QCA8337 switch model, whose front ports lan1..lan4 each end
// at an lwIP host of its own (four independent copies of lwIP) on
// 192.168.1.0/24. The kernel is set up only as a board's start-up scripts
// would, through routing netlink: the conduit up, the bridge "br-lan" with
// VLAN filtering over lan1..lan4, its address. Every host reaches every
// other (ping and TCP), the bridge's forwarding database (read back with a
// bridge-family neighbour dump) and the switch's own address table learn
// each host on its port, a frame to an unknown destination floods, and the
// frames between the switch and the conduit carry the switch's header with
// the right port (read by this file's own decoder of the header). Every
// frame of every wire goes through the protocol analyser: none malformed,
// every checksum good.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orvek/host/qca8k_model.h>
#include <orvek/if_addr_abi.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/mdio.h>
#include <orvek/of_mdio.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sprintf.h>

#include "fs/procfs_read.h"
#include "router_support.h"
#include "support/own_process.h"
#include "net/bridge/route_socket.h"
#include "qca8k.h"

namespace routertest {
namespace {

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
qca_header read_qca_header(const bytes& f, bool to_cpu)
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
bytes untagged(const bytes& f)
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
    std::vector<bytes> to_cpu;             // data frames the switch sent the conduit, not yet received
    std::vector<bytes> conduit_capture;    // every data frame of the conduit's wire, with its header
    std::vector<bool> conduit_to_cpu;      // per captured frame: towards the CPU
    std::vector<std::pair<int, bytes>> port_out;  // frames the switch sent out of a front port, not yet delivered
    unsigned mgmt_frames = 0;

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
        b->conduit_capture.push_back(frame);
        b->conduit_to_cpu.push_back(true);
        b->to_cpu.push_back(frame);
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
            pump(1);
            for (lan_host& h : hosts)
                h.lw->advance(1);
            upstream.lw->advance(1);
            bool moved = false;
            std::vector<bytes> wan_out;
            wan_out.swap(wan.wire);
            for (bytes& f : wan_out) {
                moved = true;
                upstream.capture.push_back(f);
                if (upstream.peer)
                    upstream.lw->input(upstream.peer, f.data(), f.size());
            }
            std::vector<bytes> wan_in;
            wan_in.swap(upstream.from_host);
            for (bytes& f : wan_in) {
                moved = true;
                upstream.capture.push_back(f);
                host_etsec_receive(wan.m.get(), f.data(), f.size());
            }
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
    // A VLAN of a bridge port (or, self, of the bridge device itself) added
    // (RTM_SETLINK) or removed (RTM_DELLINK).
    int bridge_vlan(u16 type, int ifindex, u16 vid, u16 flags, bool self = false)
    {
        nl_builder m(type, NLM_F_ACK);
        ifinfomsg ifi{};
        ifi.ifi_family = AF_BRIDGE_FAMILY;
        ifi.ifi_index = ifindex;
        m.put(&ifi, sizeof ifi);
        size_t spec = m.nest(u16(IFLA_AF_SPEC | NLA_F_NESTED));
        if (self) {
            u16 f = BRIDGE_FLAGS_SELF;
            m.attr(IFLA_BRIDGE_FLAGS, &f, 2);
        }
        bridge_vlan_info vi{flags, vid};
        m.attr(IFLA_BRIDGE_VLAN_INFO, &vi, 4);
        m.end(spec);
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
    // The bridge's forwarding database: each entry's address and device.
    std::vector<std::pair<bytes, int>> fdb_dump()
    {
        nl_builder m(RTM_GETNEIGH, NLM_F_DUMP);
        ndmsg nd{};
        nd.ndm_family = AF_BRIDGE_FAMILY;
        m.put(&nd, sizeof nd);
        rs.send(m);
        std::vector<std::pair<bytes, int>> out;
        for (auto& msg : rs.take()) {
            if (msg.h.nlmsg_type != RTM_NEWNEIGH || msg.payload.size() < sizeof(ndmsg))
                continue;
            ndmsg got;
            std::memcpy(&got, msg.payload.data(), sizeof got);
            auto attrs = nl_attrs(msg.payload, sizeof(ndmsg));
            if (auto* ll = nl_find(attrs, NDA_LLADDR); ll && ll->data.size() == 6)
                out.emplace_back(bytes(ll->data.begin(), ll->data.end()), got.ndm_ifindex);
        }
        return out;
    }
};

int ifindex_of(const char* name)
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

TEST_F(LanSwitch, EveryHostReachesEveryOtherAndEachIsLearntOnItsPort)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned seq = 1;
    for (lan_host& from : b.hosts)
        for (lan_host& to : b.hosts)
            if (&from != &to) {
                EXPECT_TRUE(pings(from, to, seq++)) << from.addr() << " -> " << to.addr();
            }
    // The router's own address answers from every port.
    lan_host router{nullptr, 0, {}, ip4(192, 168, 1, 1)};
    for (lan_host& from : b.hosts)
        EXPECT_TRUE(pings(from, router, seq++)) << from.addr();

    // The bridge's database has each host on its port.
    auto fdb = ad.fdb_dump();
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(h.addr());
        char name[8];
        orvek::snprintf(name, sizeof name, "lan%d", h.port);
        auto it = std::find_if(fdb.begin(), fdb.end(),
                               [&](const auto& e) { return std::equal(e.first.begin(), e.first.end(), h.mac); });
        ASSERT_NE(it, fdb.end());
        EXPECT_EQ(it->second, ifindex_of(name));
        // The switch's own table: a learnt entry on the host's port only.
        const host_qca8k_fdb* hw = nullptr;
        for (const host_qca8k_fdb& e : b.sw.fdb)
            if (e.status && std::equal(e.mac, e.mac + 6, h.mac))
                hw = &e;
        ASSERT_NE(hw, nullptr);
        EXPECT_EQ(hw->ports, 1u << h.port);
        EXPECT_NE(hw->status, 15u) << "learnt, not static";
    }

    // Between the switch and the conduit: each host's frames to the CPU
    // come with its source port, each frame the CPU sends a host names
    // that host's port alone.
    unsigned up = 0, down = 0;
    for (size_t i = 0; i < b.conduit_capture.size(); i++) {
        const bytes& f = b.conduit_capture[i];
        qca_header q = read_qca_header(f, b.conduit_to_cpu[i]);
        EXPECT_EQ(q.version, 2u);
        for (lan_host& h : b.hosts) {
            if (b.conduit_to_cpu[i] && std::equal(f.begin() + 6, f.begin() + 12, h.mac)) {
                EXPECT_EQ(q.type, 0u);
                EXPECT_EQ(q.port, unsigned(h.port)) << h.addr();
                up++;
            }
            if (!b.conduit_to_cpu[i] && std::equal(f.begin(), f.begin() + 6, h.mac)) {
                EXPECT_TRUE(q.from_cpu);
                EXPECT_EQ(q.port_mask, 1u << h.port) << h.addr();
                down++;
            }
        }
    }
    EXPECT_GT(up, 0u);
    EXPECT_GT(down, 0u);
}

TEST_F(LanSwitch, TcpBetweenTwoLanHostsArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& server = b.hosts[3];
    lan_host& client = b.hosts[0];
    lwpeer_tcp* l = server.lw->tcp_listen(server.peer, 5001, 2);
    ASSERT_NE(l, nullptr);
    lwpeer_tcp* c = client.lw->tcp_connect(client.peer, 0, server.addr().c_str(), 5001);
    ASSERT_NE(c, nullptr);
    lwpeer_tcp* s = nullptr;
    ASSERT_TRUE(b.run_until([&] { return (s = server.lw->tcp_accept(l)) != nullptr; }));
    bytes data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 131 + (i >> 9));
    bytes got;
    size_t sent = 0;
    ASSERT_TRUE(b.run_until(
        [&] {
            if (sent < data.size()) {
                long n = client.lw->tcp_write(c, data.data() + sent, data.size() - sent);
                EXPECT_GE(n, 0);
                if (n > 0)
                    sent += size_t(n);
            }
            u8 buf[8192];
            long n;
            while ((n = server.lw->tcp_read(s, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= data.size();
        },
        60000));
    EXPECT_TRUE(got == data);
    client.lw->tcp_close(c);
    server.lw->tcp_close(s);
    b.run();
}

TEST_F(LanSwitch, AnUnknownDestinationFloodsToEveryOtherPort)
{
    if (test_support::ran_in_own_process())
        return;
    // A frame to an address no one has sent from: out of every other front
    // port, and once to the CPU with its source port.
    const u8 nobody[6] = {2, 0, 0, 0, 0x0e, 0x0e};
    lan_host& h = b.hosts[1];
    bytes payload(46);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i);
    b.run();  // what the hosts sent on coming up
    size_t before = b.conduit_capture.size();
    size_t seen[LAN_HOSTS];
    for (unsigned i = 0; i < LAN_HOSTS; i++)
        seen[i] = b.hosts[i].capture.size();
    ASSERT_GE(h.lw->eth_send(h.peer, nobody, 0x88b5, payload.data(), payload.size()), 0);
    ASSERT_EQ(h.from_host.size(), 1u);
    bytes sent = h.from_host[0];
    b.run();
    for (unsigned i = 0; i < LAN_HOSTS; i++) {
        lan_host& o = b.hosts[i];
        unsigned copies = unsigned(std::count(o.capture.begin() + long(seen[i]), o.capture.end(), sent));
        // The sender's own wire carries its frame once, as sent.
        EXPECT_EQ(copies, 1u) << "port " << o.port << ": one copy, the switch's";
    }
    unsigned to_cpu = 0;
    for (size_t i = before; i < b.conduit_capture.size(); i++)
        if (b.conduit_to_cpu[i] && untagged(b.conduit_capture[i]) == sent) {
            to_cpu++;
            EXPECT_EQ(read_qca_header(b.conduit_capture[i], true).port, unsigned(h.port));
        }
    EXPECT_EQ(to_cpu, 1u);
}

// The IPv4 packets of a capture between two addresses, of one protocol.
std::vector<ipv4_view> ipv4_between(const std::vector<bytes>& capture, u32 src, u32 dst, u8 proto)
{
    std::vector<ipv4_view> out;
    for (const bytes& f : capture) {
        ipv4_view v;
        if (as_ipv4(f, &v) && v.src() == src && v.dst() == dst && v.proto() == proto)
            out.push_back(v);
    }
    return out;
}

TEST_F(LanSwitch, LanHostsReachTheUpstreamHostThroughTheRouter)
{
    if (test_support::ran_in_own_process())
        return;
    unsigned seq = 1;
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(h.addr());
        EXPECT_TRUE(pings(h, b.upstream, seq++));
        // Each echo crossed the router with its TTL lowered by one, both ways.
        auto sent = ipv4_between(h.capture, h.ip, b.upstream.ip, 1);
        auto routed = ipv4_between(b.upstream.capture, h.ip, b.upstream.ip, 1);
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(routed.empty());
        EXPECT_EQ(routed.back().ttl(), sent.back().ttl() - 1);
        auto answered = ipv4_between(b.upstream.capture, b.upstream.ip, h.ip, 1);
        auto back = ipv4_between(h.capture, b.upstream.ip, h.ip, 1);
        ASSERT_FALSE(answered.empty());
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.back().ttl(), answered.back().ttl() - 1);
        // On the WAN wire the frames are the router's, not the host's.
        bool from_router = false;
        for (const bytes& f : b.upstream.capture) {
            ipv4_view v;
            if (as_ipv4(f, &v) && v.src() == h.ip)
                from_router = std::equal(f.begin() + 6, f.begin() + 12, b.wan.ndev->dev_addr);
        }
        EXPECT_TRUE(from_router);
    }
    // And the upstream host reaches each LAN host.
    for (lan_host& h : b.hosts)
        EXPECT_TRUE(pings(b.upstream, h, seq++)) << h.addr();
}

TEST_F(LanSwitch, TcpFromALanHostToUpstreamArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& server = b.upstream;
    lan_host& client = b.hosts[2];
    lwpeer_tcp* l = server.lw->tcp_listen(server.peer, 8080, 2);
    ASSERT_NE(l, nullptr);
    lwpeer_tcp* c = client.lw->tcp_connect(client.peer, 0, server.addr().c_str(), 8080);
    ASSERT_NE(c, nullptr);
    lwpeer_tcp* s = nullptr;
    ASSERT_TRUE(b.run_until([&] { return (s = server.lw->tcp_accept(l)) != nullptr; }));
    // Both ways: an upload, and the server's answer.
    bytes up(150000), down(60000);
    for (size_t i = 0; i < up.size(); i++)
        up[i] = u8(i * 7 + (i >> 11));
    for (size_t i = 0; i < down.size(); i++)
        down[i] = u8(i * 13 + 5);
    bytes got_up, got_down;
    size_t sent_up = 0, sent_down = 0;
    auto pour = [&](lwpeer_tcp* from, const lwip_copy* lw, const bytes& data, size_t& sent) {
        if (sent < data.size()) {
            long n = lw->tcp_write(from, data.data() + sent, data.size() - sent);
            EXPECT_GE(n, 0);
            if (n > 0)
                sent += size_t(n);
        }
    };
    auto drain = [&](lwpeer_tcp* at, const lwip_copy* lw, bytes& got) {
        u8 buf[8192];
        long n;
        while ((n = lw->tcp_read(at, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    };
    ASSERT_TRUE(b.run_until(
        [&] {
            pour(c, client.lw, up, sent_up);
            pour(s, server.lw, down, sent_down);
            drain(s, server.lw, got_up);
            drain(c, client.lw, got_down);
            return got_up.size() >= up.size() && got_down.size() >= down.size();
        },
        60000));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    // Every segment crossed with its TTL lowered.
    auto lan_side = ipv4_between(client.capture, client.ip, server.ip, 6);
    auto wan_side = ipv4_between(server.capture, client.ip, server.ip, 6);
    ASSERT_FALSE(lan_side.empty());
    ASSERT_FALSE(wan_side.empty());
    for (const ipv4_view& v : wan_side)
        EXPECT_EQ(v.ttl(), lan_side[0].ttl() - 1);
    client.lw->tcp_close(c);
    server.lw->tcp_close(s);
    server.lw->tcp_close(l);
    b.run();
}

TEST_F(LanSwitch, VlansKeepTheirHostsApartAndAVlanDeviceRoutesBetweenThem)
{
    if (test_support::ran_in_own_process())
        return;
    // lan3 and lan4 leave the default VLAN for VLAN 20 (untagged there);
    // the bridge device itself joins VLAN 20 tagged.
    for (const char* name : {"lan3", "lan4"}) {
        int lan = ifindex_of(name);
        ASSERT_EQ(ad.bridge_vlan(RTM_SETLINK, lan, 20, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
        ASSERT_EQ(ad.bridge_vlan(RTM_DELLINK, lan, 1, 0), 0);
    }
    ASSERT_EQ(ad.bridge_vlan(RTM_SETLINK, br, 20, 0, true), 0);
    b.run();
    lan_host &h1 = b.hosts[0], &h2 = b.hosts[1], &h3 = b.hosts[2], &h4 = b.hosts[3];
    unsigned seq = 1;
    // Still one subnet, but two VLANs: each host reaches the one of its own
    // VLAN only, and nothing of one VLAN reaches the other's wires.
    size_t seen3 = h3.capture.size(), seen1 = h1.capture.size();
    EXPECT_TRUE(pings(h1, h2, seq++));
    EXPECT_TRUE(pings(h3, h4, seq++));
    EXPECT_FALSE(pings(h1, h3, seq++));
    EXPECT_FALSE(pings(h4, h2, seq++));
    auto from_mac = [](const std::vector<bytes>& cap, size_t since, const u8* mac) {
        return std::count_if(cap.begin() + long(since), cap.end(),
                             [&](const bytes& f) { return std::equal(f.begin() + 6, f.begin() + 12, mac); });
    };
    EXPECT_EQ(from_mac(h3.capture, seen3, h1.mac), 0);
    EXPECT_EQ(from_mac(h3.capture, seen3, h2.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h3.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h4.mac), 0);

    // A VLAN device on br-lan for VLAN 20 with a subnet of its own: the
    // hosts of VLAN 20 move to it and the router forwards between the two.
    ASSERT_EQ(ad.add_vlan_device("br-lan.20", br, 20), 0);
    int v20 = ifindex_of("br-lan.20");
    ASSERT_EQ(ad.set_up(v20), 0);
    ASSERT_EQ(ad.add_addr4(v20, ip4(192, 168, 20, 1), 24), 0);
    for (lan_host* h : {&h3, &h4}) {
        h->lw->release(h->peer);
        h->ip = ip4(192, 168, 20, u8(10 + h->port));
        h->peer = h->lw->make(h->mac, h->addr().c_str(), "255.255.255.0", "192.168.20.1", 1500, lan_host::tx, h);
        ASSERT_NE(h->peer, nullptr);
    }
    b.run();
    for (lan_host* from : {&h1, &h2})
        for (lan_host* to : {&h3, &h4}) {
            SCOPED_TRACE(from->addr() + " -> " + to->addr());
            EXPECT_TRUE(pings(*from, *to, seq++));
            auto sent = ipv4_between(from->capture, from->ip, to->ip, 1);
            auto routed = ipv4_between(to->capture, from->ip, to->ip, 1);
            ASSERT_FALSE(sent.empty());
            ASSERT_FALSE(routed.empty());
            EXPECT_EQ(routed.back().ttl(), sent.back().ttl() - 1);
        }
    // Still no frame of one VLAN on the other's wires: the router's own
    // frames carry them across.
    EXPECT_EQ(from_mac(h3.capture, seen3, h1.mac), 0);
    EXPECT_EQ(from_mac(h1.capture, seen1, h3.mac), 0);
}

}  // namespace
}  // namespace routertest
