// The switch tree of "qca8k-mdio-8337" on the switch model, through the DSA
// core: random address, group and VLAN changes against a model of the
// switch's tables, counters that count the traffic, ageing in virtual
// time, egress tagging read by the protocol analyser, assisted learning of
// a foreign bridge port's hosts, and the DSA core's cases with this
// driver's registers read back beyond what qca8k_dsa_core_test.cpp reads
// for both of its switches: what it offloads reaches the switch, what it
// does not is refused with -EOPNOTSUPP.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "qca8k_rig.h"
#include "dsa_priv.h"
#include "support/lwip/lwip_copy.h"
#include "support/tshark.h"

#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/flow_offload.h>
#include <orvek/pkt_sched.h>
#include <orvek/if_bridge.h>
#include <orvek/slab.h>

using namespace orvek;
using namespace qca8ktest;

namespace {

constexpr u8 STATIC = 15;

struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

const host_qca8k_fdb* model_fdb(const host_qca8k* sw, const u8* mac, u16 vid)
{
    for (const host_qca8k_fdb& e : sw->fdb)
        if (e.status && e.vid == vid && !std::memcmp(e.mac, mac, 6))
            return &e;
    return nullptr;
}

using fdb_key = std::tuple<std::array<u8, 6>, u16>;

std::array<u8, 6> mac_of(const u8* m)
{
    std::array<u8, 6> a;
    std::memcpy(a.data(), m, 6);
    return a;
}

// ---- Tables ----------------------------------------------------------------------------------------

// Random unicast, multicast and VLAN additions and removals on the user
// ports through the driver's port operations, against a map of what the
// address and VLAN tables must hold after each.
TEST(Qca8kDsaTables, RandomFdbMdbVlanSequencesMatchTheModelTables)
{
    traffic_rig t;
    t.settle();
    dsa_switch* ds = t.r.priv()->ds;
    host_qca8k* sw = t.r.sw;
    std::mt19937 rng(0x8337);
    std::map<fdb_key, u8> fdb;  // (address, VLAN) -> port map, all static
    std::map<u16, u32> vlans;   // VLAN -> the 0x0610 egress fields
    const u32 none = [] {
        u32 v = 0;
        for (int p = 0; p < QCA8K_NUM_PORTS; p++)
            v |= 3u << (4 + 2 * p);
        return v;
    }();
    const u16 vids[] = {0, 1, 10, 20, 4094};
    auto pick_mac = [&](bool multicast) {
        std::array<u8, 6> m = {u8(multicast ? 0x01 : 0x02), 0x00, 0x5e, 0x00, 0x00, u8(rng() % 6)};
        return m;
    };
    for (int step = 0; step < 600; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        int port = 1 + int(rng() % 2);
        unsigned op = rng() % 6;
        u16 vid = vids[rng() % 5];
        u16 hw_vid = vid ? vid : 1;
        if (op == 0) {  // static unicast entry: the port only
            auto m = pick_mac(false);
            ASSERT_EQ(ds->ops->port_fdb_add(ds, port, m.data(), vid, dsa_db{}), 0);
            fdb[{m, hw_vid}] = u8(1u << port);
        } else if (op == 1) {  // unicast removal: the whole entry
            auto m = pick_mac(false);
            ASSERT_EQ(ds->ops->port_fdb_del(ds, port, m.data(), vid, dsa_db{}), 0);
            fdb.erase({m, hw_vid});
        } else if (op == 2 || op == 3) {  // group: the port joins or leaves
            auto m = pick_mac(true);
            switchdev_obj_port_mdb mdb{};
            std::memcpy(mdb.addr, m.data(), 6);
            mdb.vid = vid;
            auto it = fdb.find({m, hw_vid});
            if (op == 2) {
                ASSERT_EQ(ds->ops->port_mdb_add(ds, port, &mdb, dsa_db{}), 0);
                fdb[{m, hw_vid}] |= u8(1u << port);
            } else if (it == fdb.end()) {
                EXPECT_EQ(ds->ops->port_mdb_del(ds, port, &mdb, dsa_db{}), -EINVAL);
            } else {
                ASSERT_EQ(ds->ops->port_mdb_del(ds, port, &mdb, dsa_db{}), 0);
                it->second = u8(it->second & ~(1u << port));
                if (!it->second)
                    fdb.erase(it);
            }
        } else if (op == 4) {  // VLAN member, tagged or untagged
            switchdev_obj_port_vlan v{};
            v.vid = vid;
            bool untagged = rng() % 2;
            v.flags = u16(untagged ? BRIDGE_VLAN_INFO_UNTAGGED : 0);
            ASSERT_EQ(ds->ops->port_vlan_add(ds, port, &v, nullptr), 0);
            if (vid) {
                u32& e = vlans.try_emplace(vid, none).first->second;
                e = (e & ~(3u << (4 + 2 * port))) | (untagged ? 1u : 2u) << (4 + 2 * port);
            }
        } else {  // VLAN removal; removing one the table lacks changes nothing
            switchdev_obj_port_vlan v{};
            v.vid = hw_vid;
            ASSERT_EQ(ds->ops->port_vlan_del(ds, port, &v), 0);
            auto it = vlans.find(hw_vid);
            if (it != vlans.end()) {
                it->second |= 3u << (4 + 2 * port);
                if (it->second == none)
                    vlans.erase(it);
            }
        }
        // The address table holds exactly the map's entries (static), and
        // nothing learnt: no traffic runs.
        unsigned used = 0;
        for (const host_qca8k_fdb& e : sw->fdb) {
            if (!e.status)
                continue;
            used++;
            auto it = fdb.find({mac_of(e.mac), e.vid});
            ASSERT_NE(it, fdb.end()) << "unexpected entry vid " << e.vid;
            EXPECT_EQ(e.ports, it->second);
            EXPECT_EQ(e.status, STATIC);
        }
        ASSERT_EQ(used, fdb.size());
        unsigned nvlan = 0;
        for (const host_qca8k_vlan& v : sw->vlan) {
            if (!(v.data & (1u << 20)))
                continue;
            nvlan++;
            auto it = vlans.find(v.vid);
            ASSERT_NE(it, vlans.end()) << "unexpected VLAN " << v.vid;
            EXPECT_EQ(v.data & 0x3fff0u, it->second) << "VLAN " << v.vid;
            EXPECT_TRUE(v.data & (1u << 19)) << "independent learning";
        }
        ASSERT_EQ(nvlan, vlans.size());
    }
}

// ---- Traffic -----------------------------------------------------------------------------------------

// Sets the bridge's ageing time and hands the listed ports the switchdev
// attribute at once: the bridge's own offer reaches all its ports later,
// from deferred work, and a case may want one port alone to ask.
int set_ageing(net_bridge* br, std::initializer_list<net_device*> ports, unsigned secs)
{
    rtnl_held r;
    int ret = br_set_ageing_time(br, secs * USER_HZ);
    for (net_device* p : ports)
        if (!ret)
            ret = dsa_port_ageing_time(dsa_slave_to_port(p), secs * USER_HZ);
    return ret;
}

// The value of the statistic named name in a user device's ethtool
// statistics.
u64 ethtool_stat(net_device* dev, const char* name)
{
    const ethtool_ops* e = dev->ethtool_ops;
    int n = e->get_sset_count(dev, ETH_SS_STATS);
    EXPECT_GT(n, 0);
    std::vector<u8> names(size_t(n) * ETH_GSTRING_LEN);
    e->get_strings(dev, ETH_SS_STATS, names.data());
    std::vector<uint64_t> stats(static_cast<size_t>(n), 0);
    e->get_ethtool_stats(dev, nullptr, reinterpret_cast<u64*>(stats.data()));
    for (int i = 0; i < n; i++)
        if (!std::strcmp(reinterpret_cast<char*>(&names[size_t(i) * ETH_GSTRING_LEN]), name))
            return stats[size_t(i)];
    ADD_FAILURE() << "no statistic " << name;
    return 0;
}

void host_send(net_device* dev, const std::vector<u8>& f)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    EXPECT_EQ(dev_queue_xmit(skb), 0);
}

// The switch's counters of a user port, read back through ethtool (over
// the management frames, the conduit being up), equal the frames and
// bytes sent through the model both ways.
TEST(Qca8kDsaTraffic, EthtoolCountersCountTheFramesThroughTheSwitch)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    t.settle();
    ASSERT_NE(t.r.priv()->mgmt_master, nullptr);
    const u8 host_mac[6] = {0x02, 0xaa, 0, 0, 0, 1};
    const u8 peer[6] = {0x02, 0xbb, 0, 0, 0, 2};
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    u64 rx_uc = 0, rx_bc = 0, rx_bytes = 0, tx_uc = 0, tx_bytes = 0;
    const unsigned sizes[] = {60, 100, 300, 1000, 1514};
    for (unsigned len : sizes) {
        std::vector<u8> f = eth_frame(host_mac, peer);
        f.resize(len, 0x5a);
        t.inject(1, f);
        rx_uc++;
        rx_bytes += len + 4;
        std::vector<u8> b = eth_frame(bcast, peer);
        t.inject(1, b);
        rx_bc++;
        rx_bytes += b.size() + 4;
    }
    for (int i = 0; i < 3; i++) {
        std::vector<u8> f = eth_frame(peer, host_mac);
        f.resize(60 + 100 * size_t(i), 0x33);
        host_send(t.lan(1), f);
        tx_uc++;
        tx_bytes += f.size() + 4;
    }
    t.settle();
    // Ports 1's frames left port 1: the host's three.
    size_t out1 = 0;
    for (auto& o : t.out)
        out1 += o.first == 1;
    ASSERT_EQ(out1, 3u);
    unsigned before = t.r.sw->mgmt_frames;
    EXPECT_EQ(ethtool_stat(t.lan(1), "RXUnicast"), rx_uc);
    EXPECT_EQ(ethtool_stat(t.lan(1), "RxBroad"), rx_bc);
    EXPECT_EQ(ethtool_stat(t.lan(1), "RxGoodByte"), rx_bytes);
    EXPECT_EQ(ethtool_stat(t.lan(1), "TXUnicast"), tx_uc);
    EXPECT_EQ(ethtool_stat(t.lan(1), "TxByte"), tx_bytes);
    EXPECT_EQ(ethtool_stat(t.lan(1), "Rx64Byte"), 1u + 5u);  // 60 + 4 bytes: one unicast, five broadcasts
    EXPECT_EQ(ethtool_stat(t.lan(1), "RxMaxByte"), 0u);
    EXPECT_EQ(ethtool_stat(t.lan(1), "Rx1518Byte"), 1u);
    EXPECT_GT(t.r.sw->mgmt_frames, before) << "read by autocast frames";
    // Nothing counted on the other port's receive side.
    EXPECT_EQ(ethtool_stat(t.lan(2), "RXUnicast"), 0u);
    EXPECT_EQ(ethtool_stat(t.lan(2), "RxGoodByte"), 0u);
    // The software counters of the user device: the host's frames.
    EXPECT_EQ(ethtool_stat(t.lan(1), "tx_packets"), tx_uc);
}

// A learnt address ages out of the switch and of the bridge in virtual
// time, by the bridge's ageing time the switch was given.
TEST(Qca8kDsaTraffic, LearntAddressesAgeOutOfTheSwitchAndTheBridge)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(false);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    t.expect_forwarding();
    ASSERT_EQ(set_ageing(br.br(), {t.lan(1), t.lan(2)}, 14), 0);
    t.settle();
    EXPECT_EQ(t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 2u) << "two steps of 7 s";
    const u8 a[6] = {0x02, 0xaa, 0, 0, 0, 0xa};
    const u8 b[6] = {0x02, 0xbb, 0, 0, 0, 0xb};
    t.inject(1, eth_frame(b, a));
    t.settle();
    // Learnt in the port's default VLAN, 1.
    const host_qca8k_fdb* e = model_fdb(t.r.sw, a, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ports, 1u << 1);
    EXPECT_NE(e->status, STATIC);
    {
        rcu_read_lock();
        EXPECT_NE(br_fdb_find_rcu(br.br(), a, 0), nullptr) << "the bridge learnt it from the copy to the CPU";
        rcu_read_unlock();
    }
    // Seen again after 10 s: kept past the first 14 s.
    for (int i = 0; i < 10; i++)
        schedule_timeout_uninterruptible(HZ);
    t.inject(1, eth_frame(b, a));
    for (int i = 0; i < 10; i++)
        schedule_timeout_uninterruptible(HZ);
    dsa_switch* ds = t.r.priv()->ds;
    std::vector<std::array<u8, 6>> dumped;
    auto dump = [&] {
        dumped.clear();
        ds->ops->port_fdb_dump(
            ds, 1,
            [](const unsigned char* addr, u16, bool, void* data) {
                static_cast<std::vector<std::array<u8, 6>>*>(data)->push_back(mac_of(addr));
                return 0;
            },
            &dumped);
    };
    dump();
    EXPECT_NE(std::find(dumped.begin(), dumped.end(), mac_of(a)), dumped.end()) << "refreshed at 10 s";
    // Silent for well over the ageing time: gone from both.
    for (int i = 0; i < 40; i++) {
        schedule_timeout_uninterruptible(HZ);
        test_nic::run_pending();
    }
    dump();
    EXPECT_EQ(std::find(dumped.begin(), dumped.end(), mac_of(a)), dumped.end());
    EXPECT_EQ(model_fdb(t.r.sw, a, 1), nullptr);
    rcu_read_lock();
    EXPECT_EQ(br_fdb_find_rcu(br.br(), a, 0), nullptr);
    rcu_read_unlock();
}

std::vector<u8> vlan_frame(const u8* dst, const u8* src, int vid)
{
    std::vector<u8> f = eth_frame(dst, src);
    if (vid < 0)
        return f;
    f.insert(f.begin() + 12, {0x81, 0x00, u8(vid >> 8), u8(vid)});
    f.resize(64);
    return f;
}

// In a VLAN-filtering bridge the frames leave a front port tagged or
// untagged as the VLAN's entry says for that port, as the protocol
// analyser reads them on that port's wire.
TEST(Qca8kDsaTraffic, VlanAwareEgressTaggingOnTheWire)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(true);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    t.expect_forwarding();
    {
        rtnl_held r;
        bool changed = false;
        net_bridge_port* p1 = br_port_get_rtnl(t.lan(1));
        net_bridge_port* p2 = br_port_get_rtnl(t.lan(2));
        // 100 tagged on both; 200 tagged on lan1, untagged on lan2; 300 the
        // default (untagged) VLAN of lan1, tagged on lan2.
        EXPECT_EQ(nbp_vlan_add(p1, 100, 0, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p2, 100, 0, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p1, 200, 0, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p2, 200, BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p1, 300, BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_PVID, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p2, 300, 0, &changed, nullptr), 0);
        switchdev_deferred_process();
    }
    const u8 a[6] = {0x02, 0xaa, 0, 0, 0, 0xa};
    const u8 b[6] = {0x02, 0xbb, 0, 0, 0, 0xb};
    struct {
        int in_vid;  // -1: untagged
        const char* want_vlan;  // the VLAN tshark reads on lan2's wire, "" untagged
    } cases[] = {{100, "100"}, {200, ""}, {-1, "300"}, {300, "300"}};
    std::vector<testsupport::frame_bytes> wire;
    for (auto& c : cases) {
        t.out.clear();
        t.inject(1, vlan_frame(b, a, c.in_vid));
        std::vector<u8> got;
        for (auto& o : t.out)
            if (o.first == 2) {
                got = o.second;
                break;
            }
        ASSERT_FALSE(got.empty()) << "VLAN " << c.in_vid;
        // No runt on the wire: a 64-byte frame that loses its tag is 60.
        EXPECT_EQ(got.size(), *c.want_vlan ? 64u : 60u) << "VLAN " << c.in_vid;
        wire.emplace_back(got.begin(), got.end());
    }
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, wire, {}, {"vlan.id", "eth.src", "eth.type"});
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(rows[i][0], cases[i].want_vlan);
        EXPECT_EQ(rows[i][1], "02:aa:00:00:00:0a");
        // Untagged frames carry the payload's type; tagged ones 802.1Q.
        EXPECT_EQ(rows[i][2], std::string(*cases[i].want_vlan ? "0x8100" : "0x88b5"));
    }
}

// An lwIP host on the wire of a front port: what the switch sends out of
// the port reaches it, what it sends enters the port; every frame of its
// wire is kept for the protocol analyser.
struct wire_host {
    const testsupport::lwip_copy* lw;
    int port;
    lwpeer* peer = nullptr;
    std::vector<std::vector<u8>> sent;  // by the host, not yet at the switch
    std::vector<testsupport::frame_bytes> wire;

    static void tx(void* ctx, const void* f, size_t len)
    {
        auto* h = static_cast<wire_host*>(ctx);
        h->sent.emplace_back(static_cast<const u8*>(f), static_cast<const u8*>(f) + len);
    }
    wire_host(const testsupport::lwip_copy& copy, int p, u8 last, const char* addr) : lw(&copy), port(p)
    {
        const u8 mac[6] = {0x02, 0x10, 0, 0, 0, last};
        peer = lw->make(mac, addr, "255.255.255.0", nullptr, 1500, tx, this);
        EXPECT_NE(peer, nullptr);
    }
    ~wire_host() { lw->release(peer); }
};

// The switch's front-port output, queued for the hosts.
std::vector<std::pair<int, std::vector<u8>>> port_queue;
void queue_port_out(void*, int port, const u8* frame, unsigned len)
{
    port_queue.emplace_back(port, std::vector<u8>(frame, frame + len));
}

// Moves frames between the hosts, the switch and the conduit for up to
// rounds milliseconds of the hosts' clocks, or until done holds.
template <typename Done>
bool pump(traffic_rig& t, std::initializer_list<wire_host*> hosts, unsigned rounds, Done done)
{
    for (unsigned i = 0; i < rounds; i++) {
        test_nic::run_pending();
        test_nic::complete_tx(t.c.dev, 0);
        std::vector<std::pair<int, std::vector<u8>>> out;
        out.swap(port_queue);
        for (auto& [port, f] : out)
            for (wire_host* h : hosts)
                if (h->port == port) {
                    h->wire.emplace_back(f.begin(), f.end());
                    h->lw->input(h->peer, f.data(), f.size());
                }
        for (wire_host* h : hosts) {
            std::vector<std::vector<u8>> in;
            in.swap(h->sent);
            for (auto& f : in) {
                h->wire.emplace_back(f.begin(), f.end());
                host_qca8k_port_receive(t.r.sw, h->port, f.data(), unsigned(f.size()));
            }
            h->lw->advance(1);
        }
        if (done())
            return true;
    }
    return false;
}

// Two lwIP hosts in one VLAN of a filtering bridge: one on lan1, where the
// VLAN is the untagged default, one on lan2, where it is tagged and the
// host itself tags. They reach each other only if the switch tags and
// untags on the way out, and the analyser reads every frame of lan2's wire
// with the VLAN's tag and none of lan1's with one.
TEST(Qca8kDsaTraffic, LwipHostsOnTaggedAndUntaggedPortsOfOneVlan)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(true);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    t.expect_forwarding();
    {
        rtnl_held r;
        bool changed = false;
        EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(t.lan(1)), 100, BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_PVID,
                               &changed, nullptr),
                  0);
        EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(t.lan(2)), 100, 0, &changed, nullptr), 0);
        switchdev_deferred_process();
    }
    port_queue.clear();
    t.r.sw->port_out = queue_port_out;
    wire_host a(testsupport::lwip_copy_a(), 1, 1, "10.0.0.1");
    wire_host b(testsupport::lwip_copy_b(), 2, 2, "10.0.0.2");
    ASSERT_EQ(b.lw->vlan(b.peer, 100, 0), 0);
    // Its announcement when made, before it was on the VLAN, never goes.
    b.sent.clear();
    auto pings = [&](wire_host& from, const char* to, unsigned seq) {
        while (from.lw->ping_recv(from.peer, nullptr, nullptr, nullptr, nullptr) >= 0) {
        }
        EXPECT_EQ(from.lw->ping(from.peer, to, 0x51, seq, 56), 0);
        return pump(t, {&a, &b}, 3000, [&] {
            char src[LWPEER_ADDRSTRLEN];
            unsigned id = 0, s = 0;
            int good = 0;
            bool ok = false;
            while (from.lw->ping_recv(from.peer, src, &id, &s, &good) >= 0)
                ok |= std::string(src) == to && id == 0x51 && s == seq && good;
            return ok;
        });
    };
    EXPECT_TRUE(pings(a, "10.0.0.2", 1));
    EXPECT_TRUE(pings(b, "10.0.0.1", 2));
    pump(t, {&a, &b}, 50, [] { return false; });
    t.r.sw->port_out = nullptr;
    lwpeer_vlan_tags tags{};
    ASSERT_EQ(b.lw->vlan_status(b.peer, &tags), 0);
    EXPECT_GT(tags.accepted, 0u);
    EXPECT_EQ(tags.ignored, 0u);
    for (wire_host* h : {&a, &b}) {
        SCOPED_TRACE("lan" + std::to_string(h->port));
        ASSERT_FALSE(h->wire.empty());
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, h->wire, {}, {"vlan.id", "_ws.malformed"});
        ASSERT_EQ(rows.size(), h->wire.size());
        for (size_t i = 0; i < rows.size(); i++) {
            auto& row = rows[i];
            std::string hex;
            for (u8 c : h->wire[i]) {
                char x[3];
                std::snprintf(x, sizeof x, "%02x", c);
                hex += x;
            }
            EXPECT_EQ(row[0], h->port == 2 ? "100" : "") << hex;
            EXPECT_EQ(row[1], "");
        }
    }
}

// A second NIC bridged with a user port: the hosts the bridge learns
// behind it are put on the CPU port of the switch (assisted learning), so
// that the switch sends their frames to the host.
TEST(Qca8kDsaTraffic, ForeignPortHostsAreLearntOnTheCpuPort)
{
    traffic_rig t;
    net_device* fnic = test_nic::alloc(test_nic::options{.name = "qfor%d", .data = true});
    const u8 fmac[6] = {0x02, 0xf0, 0, 0, 0, 1};
    eth_hw_addr_set(fnic, fmac);
    ASSERT_EQ(register_netdev(fnic), 0);
    test_nic::set_carrier(fnic, true);
    t.open(t.lan(1));
    t.open(fnic);
    {
        qbridge br(false);
        br.add(t.lan(1));
        br.add(fnic);
        t.settle();
        dsa_switch* ds = t.r.priv()->ds;
        ds->ops->port_stp_state_set(ds, 1, BR_STATE_FORWARDING);
        const u8 x[6] = {0x02, 0x77, 0, 0, 0, 7};
        const u8 y[6] = {0x02, 0x88, 0, 0, 0, 8};
        ASSERT_TRUE(test_nic::receive(fnic, 0, eth_frame(y, x)));
        test_nic::run_pending();
        t.settle();
        dsa_flush_workqueue();
        rcu_read_lock();
        EXPECT_NE(br_fdb_find_rcu(br.br(), x, 0), nullptr);
        rcu_read_unlock();
        const host_qca8k_fdb* e = model_fdb(t.r.sw, x, 1);
        ASSERT_NE(e, nullptr) << "the foreign host on the CPU port";
        EXPECT_EQ(e->ports, 1u << 0);
        EXPECT_EQ(e->status, STATIC);
        // A frame from lan1 to that host goes to the CPU port only.
        t.out.clear();
        t.to_cpu.clear();
        t.inject(1, eth_frame(x, y));
        EXPECT_TRUE(std::none_of(t.out.begin(), t.out.end(), [](auto& o) { return o.first == 2; }));
        EXPECT_EQ(t.to_cpu.size(), 1u);
        t.settle();
    }
    dsa_flush_workqueue();
    rtnl_lock();
    dev_close(fnic);
    rtnl_unlock();
    unregister_netdev(fnic);
    free_netdev(fnic);
}

// ---- The DSA core's cases with this driver ----------------------------------------------------------

TEST(Qca8kDsaCore, MtuCases)
{
    traffic_rig t;
    t.settle();
    net_device* lan1 = t.lan(1);
    rtnl_held r;
    // Within the conduit: the conduit grows by the tag, and the CPU port's
    // frame size follows the largest.
    EXPECT_EQ(dsa_slave_change_mtu(lan1, 2000), 0);
    EXPECT_EQ(lan1->mtu, 2000u);
    EXPECT_EQ(t.c.dev->mtu, 2002u);
    EXPECT_EQ(t.r.reg(QCA8K_MAX_FRAME_SIZE) & 0x3fff, 2000u + ETH_HLEN + 4u);
    EXPECT_EQ(dsa_slave_change_mtu(lan1, 1500), 0);
    EXPECT_EQ(t.c.dev->mtu, 1502u);
    // Beyond what the conduit can carry with the tag: -ERANGE, nothing
    // changed.
    unsigned max = t.c.dev->max_mtu;
    t.c.dev->max_mtu = 1501;
    EXPECT_EQ(dsa_slave_change_mtu(lan1, 1500), -ERANGE);
    EXPECT_EQ(lan1->mtu, 1500u);
    EXPECT_EQ(t.c.dev->mtu, 1502u);
    t.c.dev->max_mtu = max;
}

TEST(Qca8kDsaCore, OpenBringsTheConduitUpAndStopLeavesIt)
{
    traffic_rig t;
    {
        rtnl_held r;
        dev_close(t.c.dev);
    }
    ASSERT_FALSE(t.c.dev->flags & IFF_UP);
    t.open(t.lan(1));
    EXPECT_TRUE(t.c.dev->flags & IFF_UP);
    EXPECT_TRUE(t.r.reg(QCA8K_REG_PORT_STATUS(1)) & 0xc) << "the port's MACs on";
    {
        rtnl_held r;
        dev_close(t.lan(1));
    }
    EXPECT_TRUE(t.c.dev->flags & IFF_UP);
    EXPECT_FALSE(t.r.reg(QCA8K_REG_PORT_STATUS(1)) & 0xc) << "disabled with the device";
}

TEST(Qca8kDsaCore, MacAddressChanges)
{
    traffic_rig t;
    t.settle();
    net_device* lan1 = t.lan(1);
    sockaddr sa{};
    const u8 mcast[6] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {}, a1[6] = {0x02, 0x11, 0, 0, 0, 1},
             a2[6] = {0x02, 0x11, 0, 0, 0, 2};
    rtnl_held r;
    for (const u8* bad : {mcast, zero}) {
        std::memcpy(sa.sa_data, bad, 6);
        EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), -EADDRNOTAVAIL);
    }
    // Down: stored, nothing on the conduit, nothing in the switch.
    int uc = t.c.dev->uc_list.count;
    std::memcpy(sa.sa_data, a1, 6);
    EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
    EXPECT_EQ(std::memcmp(lan1->dev_addr, a1, 6), 0);
    EXPECT_EQ(t.c.dev->uc_list.count, uc);
    // Up: on the conduit's unicast list; the switch, without address
    // isolation, keeps no host entry for it.
    ASSERT_EQ(dev_open(lan1, nullptr), 0);
    EXPECT_EQ(t.c.dev->uc_list.count, uc + 1);
    std::memcpy(sa.sa_data, a2, 6);
    EXPECT_EQ(lan1->netdev_ops->ndo_set_mac_address(lan1, &sa), 0);
    EXPECT_EQ(t.c.dev->uc_list.count, uc + 1);
    EXPECT_EQ(model_fdb(t.r.sw, a1, 0), nullptr);
    EXPECT_EQ(model_fdb(t.r.sw, a2, 0), nullptr);
    dev_close(lan1);
    EXPECT_EQ(t.c.dev->uc_list.count, uc);
}

// Joining and leaving the bridge: member ports of both sides, VLAN
// filtering of the bridge, and the bridge's ageing time in 7 s steps.
TEST(Qca8kDsaCore, BridgeJoinLeaveFilteringAndAgeing)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & 0x7f, 0x01u) << "standalone: the CPU port only";
    {
        qbridge br(false);
        br.add(t.lan(1));
        br.add(t.lan(2));
        t.settle();
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & 0x7f, 0x05u);
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) & 0x7f, 0x03u);
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) >> 8 & 3, 0u);
        {
            rtnl_held r;
            EXPECT_EQ(br_vlan_filter_toggle(br.br(), 1, nullptr), 0);
        }
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) >> 8 & 3, 3u);
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) >> 8 & 3, 3u);
        {
            rtnl_held r;
            EXPECT_EQ(br_vlan_filter_toggle(br.br(), 0, nullptr), 0);
        }
        EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) >> 8 & 3, 0u);
        struct {
            unsigned secs;
            u32 steps;
        } ages[] = {{20, 2}, {14, 2}, {7, 1}};
        EXPECT_EQ(t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 42u) << "the bridge's 300 s at the join";
        for (auto& a : ages) {
            EXPECT_EQ(set_ageing(br.br(), {t.lan(1), t.lan(2)}, a.secs), 0);
            EXPECT_EQ(t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, a.steps) << a.secs << " s";
        }
        // The fastest of the ports wins: a port asking for more keeps the
        // switch at the other's.
        EXPECT_EQ(set_ageing(br.br(), {t.lan(1)}, 300), 0);
        EXPECT_EQ(t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 1u);
        {
            // Below the switch's least ageing time: refused.
            rtnl_held r;
            EXPECT_EQ(dsa_port_ageing_time(dsa_slave_to_port(t.lan(1)), 1 * USER_HZ), -ERANGE);
            EXPECT_EQ(t.r.reg(QCA8K_REG_ATU_CTRL) & 0xffff, 1u);
        }
        rtnl_held r;
        br_del_if(br.br(), t.lan(2));
    }
    t.settle();
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & 0x7f, 0x01u);
    EXPECT_EQ(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(2)) & 0x7f, 0x01u);
}

void fdb_event(unsigned long event, net_device* dev, const u8* addr, u16 vid, bool by_user)
{
    switchdev_notifier_fdb_info info{};
    info.addr = addr;
    info.vid = vid;
    info.added_by_user = by_user;
    rcu_read_lock();
    call_switchdev_notifiers(event, dev, &info.info, nullptr);
    rcu_read_unlock();
}

// Address events from the bridge through switchdev: a static entry of a
// bridge port is a static entry of its switch port; its removal purges it.
TEST(Qca8kDsaCore, FdbEventsThroughSwitchdev)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    qbridge br(false);
    br.add(t.lan(1));
    br.add(t.lan(2));
    t.settle();
    dsa_flush_workqueue();
    const u8 c[6] = {0x02, 0xcc, 0, 0, 0, 0xc};
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, t.lan(2), c, 0, true);
    dsa_flush_workqueue();
    const host_qca8k_fdb* e = model_fdb(t.r.sw, c, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ports, 1u << 2);
    EXPECT_EQ(e->status, STATIC);
    // Learnt on the port itself: the switch learnt it, nothing to add.
    const u8 d[6] = {0x02, 0xdd, 0, 0, 0, 0xd};
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, t.lan(1), d, 0, false);
    dsa_flush_workqueue();
    EXPECT_EQ(model_fdb(t.r.sw, d, 1), nullptr);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, t.lan(2), c, 0, true);
    dsa_flush_workqueue();
    EXPECT_EQ(model_fdb(t.r.sw, c, 1), nullptr);
}

TEST(Qca8kDsaCore, EthtoolTable)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.settle();
    net_device* lan1 = t.lan(1);
    const ethtool_ops* e = lan1->ethtool_ops;
    ethtool_drvinfo info{};
    e->get_drvinfo(lan1, &info);
    EXPECT_STREQ(info.driver, "dsa");
    EXPECT_STREQ(info.fw_version, "N/A");
    EXPECT_STREQ(info.bus_info, "platform");
    // The four software counters, then the QCA8337's 41.
    ASSERT_EQ(e->get_sset_count(lan1, ETH_SS_STATS), 4 + 41);
    std::vector<u8> names(45 * ETH_GSTRING_LEN, 0xaa);
    e->get_strings(lan1, ETH_SS_STATS, names.data());
    const char* first[] = {"tx_packets", "tx_bytes", "rx_packets", "rx_bytes", "RxBroad"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(reinterpret_cast<char*>(&names[size_t(i) * ETH_GSTRING_LEN]), first[i]);
    EXPECT_STREQ(reinterpret_cast<char*>(&names[44 * ETH_GSTRING_LEN]), "TXUnicast");
    EXPECT_EQ(e->get_sset_count(lan1, 7), -EOPNOTSUPP);
    // What the driver does not offer (the ethtool core holds RTNL).
    rtnl_held r;
    ethtool_wolinfo wol{};
    EXPECT_EQ(e->set_wol(lan1, &wol), -EOPNOTSUPP);
    EXPECT_EQ(e->get_regs_len(lan1), -EOPNOTSUPP);
    EXPECT_EQ(e->get_ts_info(lan1, nullptr), -EOPNOTSUPP);
    // EEE is the driver's.
    ethtool_eee eee{};
    EXPECT_EQ(e->get_eee(lan1, &eee), 0);
}

struct mall {
    tc_cls_matchall_offload cls{};
    netlink_ext_ack extack{};
    mall(unsigned long cookie, flow_action_id id)
    {
        cls.common.protocol = cpu_to_be16(ETH_P_ALL);
        cls.common.extack = &extack;
        cls.command = TC_CLSMATCHALL_REPLACE;
        cls.cookie = cookie;
        cls.rule = flow_rule_alloc(1);
        cls.rule->action.entries[0].id = id;
    }
    ~mall() { kfree(cls.rule); }
    flow_action_entry& act() { return cls.rule->action.entries[0]; }
};

// tc matchall: mirroring to another user port is the switch's monitor
// port; a policer, which this driver does not offer, is refused.
TEST(Qca8kDsaCore, MatchallMirrorAndRefusedPolicer)
{
    traffic_rig t;
    t.open(t.lan(1));
    t.open(t.lan(2));
    t.settle();
    net_device* lan1 = t.lan(1);
    for (bool ingress : {true, false}) {
        SCOPED_TRACE(ingress ? "ingress" : "egress");
        mall m(ingress ? 11 : 12, FLOW_ACTION_MIRRED);
        m.act().dev = t.lan(2);
        auto cb = ingress ? dsa_slave_setup_tc_block_cb_ig : dsa_slave_setup_tc_block_cb_eg;
        ASSERT_EQ(cb(TC_SETUP_CLSMATCHALL, &m.cls, lan1), 0);
        EXPECT_EQ(t.r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) >> 4 & 0xf, 2u);
        if (ingress)
            EXPECT_TRUE(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & (1u << 25));
        else
            EXPECT_TRUE(t.r.reg(0x0974 + 8 * 1) & (1u << 16));
    }
    for (unsigned long cookie : {11ul, 12ul}) {
        mall m(cookie, FLOW_ACTION_MIRRED);
        m.cls.command = TC_CLSMATCHALL_DESTROY;
        EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, lan1), 0);
    }
    EXPECT_EQ(t.r.reg(QCA8K_REG_GLOBAL_FW_CTRL0) >> 4 & 0xf, 0xfu);
    EXPECT_FALSE(t.r.reg(QCA8K_PORT_LOOKUP_CTRL(1)) & (1u << 25));
    mall p(13, FLOW_ACTION_POLICE);
    p.act().police.burst = 1000;
    p.act().police.rate_bytes_ps = 125000;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &p.cls, lan1), -EOPNOTSUPP);
    // Flower rules go to the driver, which has none.
    flow_cls_offload fl{};
    fl.command = FLOW_CLS_REPLACE;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSFLOWER, &fl, lan1), -EOPNOTSUPP);
}

// Operations of the port layer this driver has no hook for.
TEST(Qca8kDsaCore, OperationsWithoutADriverHookAreNotSupported)
{
    traffic_rig t;
    t.settle();
    dsa_port* dp = dsa_slave_to_port(t.lan(1));
    rtnl_held r;
    switchdev_mst_state st{1, BR_STATE_FORWARDING};
    EXPECT_EQ(dsa_port_set_mst_state(dp, &st, nullptr), -EOPNOTSUPP);
}

}  // namespace
