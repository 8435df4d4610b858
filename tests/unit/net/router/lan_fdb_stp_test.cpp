// The router's LAN switch over time and over a loop: the bridge's
// forwarding database (a bridge-family neighbour dump) and the switch's own
// address table forget each host once it has been silent for the ageing
// time set over routing netlink, and learn it again when it speaks; with a
// cable between two front ports and the spanning tree switched on over
// routing netlink, one of the two ports ends up blocking, the hosts still
// reach each other and a broadcast crosses the cable a bounded number of
// times instead of circling.
#include "lan_rig.h"

namespace routertest {
namespace {

bool in_bridge_fdb(admin& ad, const u8* mac)
{
    auto fdb = ad.fdb_dump();
    return std::any_of(fdb.begin(), fdb.end(),
                       [&](const auto& e) { return std::equal(e.first.begin(), e.first.end(), mac); });
}

// The switch's table as its address-table engine holds it now (ageing
// runs when the engine is used).
bool in_switch_fdb(lan_board& b, const u8* mac)
{
    host_qca8k_age(&b.sw);
    for (const host_qca8k_fdb& e : b.sw.fdb)
        if (e.status && e.status != 15 && std::equal(e.mac, e.mac + 6, mac))
            return true;
    return false;
}

// Lets ms of virtual time pass, the board and the hosts running.
void wait_ms(lan_board& b, unsigned ms)
{
    u64 end = get_tb() + u64(ms) * (HOST_TB_FREQ / 1000);
    while (get_tb() < end) {
        pump(50);
        b.run(2);
    }
}

using LanFdb = LanSwitch;

TEST_F(LanFdb, EntriesAgeOutOfBothTablesAndComeBack)
{
    if (test_support::ran_in_own_process())
        return;
    // Ten seconds (in hundredths): the switch's table gets one 7-second
    // step, the least it has.
    ASSERT_EQ(ad.bridge_option(br, IFLA_BR_AGEING_TIME, 1000), 0);
    b.run();  // the switch is told from the deferred work
    EXPECT_EQ(host_qca8k_reg(&b.sw, 0x0618) & 0xffff, 1u);
    unsigned seq = 1;
    lan_host &h1 = b.hosts[0], &h2 = b.hosts[1], &h3 = b.hosts[2], &h4 = b.hosts[3];
    // Every host speaks to the router and to another host: both tables
    // hear from each.
    lan_host router{nullptr, 0, {}, ip4(192, 168, 1, 1)};
    for (lan_host& h : b.hosts)
        EXPECT_TRUE(pings(h, router, seq++)) << h.addr();
    EXPECT_TRUE(pings(h1, h2, seq++));
    EXPECT_TRUE(pings(h3, h4, seq++));
    // Four seconds of silence: still known.
    wait_ms(b, 4000);
    for (lan_host& h : b.hosts) {
        SCOPED_TRACE(h.addr());
        EXPECT_TRUE(in_bridge_fdb(ad, h.mac));
        EXPECT_TRUE(in_switch_fdb(b, h.mac));
    }
    // Past the ageing time: gone from both, but h1, which keeps speaking
    // to the router, stays.
    for (int i = 0; i < 7; i++) {
        EXPECT_TRUE(pings(h1, router, seq++));
        wait_ms(b, 2000);
    }
    EXPECT_TRUE(in_bridge_fdb(ad, h1.mac));
    EXPECT_TRUE(in_switch_fdb(b, h1.mac));
    for (lan_host* h : {&h2, &h3, &h4}) {
        SCOPED_TRACE(h->addr());
        EXPECT_FALSE(in_bridge_fdb(ad, h->mac));
        EXPECT_FALSE(in_switch_fdb(b, h->mac));
    }
    // A frame from h3 teaches both tables again, on its port.
    EXPECT_TRUE(pings(h3, h1, seq++));
    EXPECT_TRUE(in_bridge_fdb(ad, h3.mac));
    EXPECT_TRUE(in_switch_fdb(b, h3.mac));
    for (const host_qca8k_fdb& e : b.sw.fdb)
        if (e.status && std::equal(e.mac, e.mac + 6, h3.mac)) {
            EXPECT_EQ(e.ports, 1u << h3.port);
        }
}

TEST_F(LanFdb, ABridgeLinkDumpWithVlanListsSizesItsMessagesUnderRcu)
{
    if (test_support::ran_in_own_process())
        return;
    // The dump's size estimate, asked for by the extension mask, reads
    // each port's master before the dump takes the routing lock.
    gfartest::console_capture cap;
    nl_builder m(RTM_GETLINK, NLM_F_DUMP);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_BRIDGE_FAMILY;
    m.put(&ifi, sizeof ifi);
    u32 mask = RTEXT_FILTER_BRVLAN;
    m.attr(IFLA_EXT_MASK, &mask, 4);
    ad.rs.send(m);
    unsigned ports = 0;
    for (auto& msg : ad.rs.take()) {
        if (msg.h.nlmsg_type != RTM_NEWLINK || msg.payload.size() < sizeof(ifinfomsg))
            continue;
        ifinfomsg got;
        std::memcpy(&got, msg.payload.data(), sizeof got);
        if (got.ifi_index == br)
            continue;  // the bridge's own message
        auto attrs = nl_attrs(msg.payload, sizeof(ifinfomsg));
        auto* af = nl_find(attrs, IFLA_AF_SPEC);
        auto* master = nl_find(attrs, IFLA_MASTER);
        if (af && master && int(master->u32v()) == br && nl_find(nl_attrs(af->data), IFLA_BRIDGE_VLAN_INFO))
            ports++;
    }
    EXPECT_EQ(ports, LAN_HOSTS) << "each port with its VLAN list";
    EXPECT_FALSE(gfartest::console_capture::has("RTNL: assertion failed")) << gfartest::log_text();
}

class LanLoop : public LanSwitch {
protected:
    void SetUp() override
    {
        LanSwitch::SetUp();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        // The hosts of lan3 and lan4 are unplugged, and a cable joins the
        // two ports.
        for (lan_host* h : {&b.hosts[2], &b.hosts[3]}) {
            h->lw->release(h->peer);
            h->peer = nullptr;
        }
        b.run();
        b.cable[0] = 3;
        b.cable[1] = 4;
    }
    // The port's spanning-tree state as the bridge reports it: the
    // bridge-family link dump's IFLA_PROTINFO.
    u8 port_state(const char* name)
    {
        int ifindex = ifindex_of(name);
        nl_builder m(RTM_GETLINK, NLM_F_DUMP);
        ifinfomsg ifi{};
        ifi.ifi_family = AF_BRIDGE_FAMILY;
        m.put(&ifi, sizeof ifi);
        ad.rs.send(m);
        u8 state = 0xff;
        for (auto& msg : ad.rs.take()) {
            if (msg.h.nlmsg_type != RTM_NEWLINK || msg.payload.size() < sizeof(ifinfomsg))
                continue;
            ifinfomsg got;
            std::memcpy(&got, msg.payload.data(), sizeof got);
            if (got.ifi_index != ifindex)
                continue;
            auto attrs = nl_attrs(msg.payload, sizeof(ifinfomsg));
            if (auto* pi = nl_find(attrs, IFLA_PROTINFO)) {
                auto inner = nl_attrs(pi->data);
                if (auto* st = nl_find(inner, IFLA_BRPORT_STATE); st && st->data.size() == 1)
                    state = st->data[0];
            }
        }
        return state;
    }
};

// The bridge port states of the dump.
constexpr u8 BR_STATE_FORWARDING = 3, BR_STATE_BLOCKING = 4;

TEST_F(LanLoop, TheSpanningTreeBlocksOnePortAndTheHostsStillReachEachOther)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(ad.bridge_option(br, IFLA_BR_STP_STATE, 1), 0);
    // Listening and learning take two forward delays (15 s each); the
    // hello time is 2 s.
    wait_ms(b, 32000);
    u8 s3 = port_state("lan3"), s4 = port_state("lan4");
    SCOPED_TRACE("lan3 " + std::to_string(s3) + ", lan4 " + std::to_string(s4));
    EXPECT_TRUE((s3 == BR_STATE_FORWARDING && s4 == BR_STATE_BLOCKING) ||
                (s4 == BR_STATE_FORWARDING && s3 == BR_STATE_BLOCKING));
    EXPECT_EQ(port_state("lan1"), BR_STATE_FORWARDING);
    EXPECT_EQ(port_state("lan2"), BR_STATE_FORWARDING);
    // The switch holds the same states: forwarding (4) and blocking (below
    // learning, 3) in the ports' lookup control.
    auto hw_state = [&](int port) { return host_qca8k_reg(&b.sw, u32(0x0660 + 12 * port)) >> 16 & 7; };
    int blocked = s3 == BR_STATE_BLOCKING ? 3 : 4;
    EXPECT_LT(hw_state(blocked), 3u);
    EXPECT_EQ(hw_state(7 - blocked), 4u);
    // The bridge's hellos crossed the cable.
    unsigned bpdus = 0;
    static const u8 stp_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    for (const bytes& f : b.cable_capture)
        if (std::equal(stp_group, stp_group + 6, f.begin()))
            bpdus++;
    EXPECT_GT(bpdus, 0u);

    // The hosts reach each other and the router, and a broadcast crosses
    // the cable at most once instead of circling.
    lan_host &h1 = b.hosts[0], &h2 = b.hosts[1];
    unsigned seq = 1;
    EXPECT_TRUE(pings(h1, h2, seq++));
    EXPECT_TRUE(pings(h2, h1, seq++));
    lan_host router{nullptr, 0, {}, ip4(192, 168, 1, 1)};
    EXPECT_TRUE(pings(h1, router, seq++));
    b.run();
    size_t before = b.cable_capture.size();
    const u8 all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bytes payload(46, 0x5a);
    ASSERT_GE(h1.lw->eth_send(h1.peer, all, 0x88b5, payload.data(), payload.size()), 0);
    bytes sent = h1.from_host.back();
    size_t seen2 = h2.capture.size();
    b.run(500);
    unsigned crossings = unsigned(std::count(b.cable_capture.begin() + long(before), b.cable_capture.end(), sent));
    EXPECT_LE(crossings, 1u);
    EXPECT_EQ(std::count(h2.capture.begin() + long(seen2), h2.capture.end(), sent), 1);
    // The cable's frames through the analyser as well.
    SCOPED_TRACE("cable");
    check_capture(b.cable_capture);
}

TEST_F(LanLoop, WithoutTheSpanningTreeABroadcastCircles)
{
    if (test_support::ran_in_own_process())
        return;
    // The same cable with the spanning tree off: the switch sends the
    // broadcast round the loop for as long as the board runs; the case
    // shows the loop is real.
    lan_host& h1 = b.hosts[0];
    size_t before = b.cable_capture.size();
    const u8 all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bytes payload(46, 0xa5);
    ASSERT_GE(h1.lw->eth_send(h1.peer, all, 0x88b5, payload.data(), payload.size()), 0);
    bytes sent = h1.from_host.back();
    b.run(50);
    unsigned crossings = unsigned(std::count(b.cable_capture.begin() + long(before), b.cable_capture.end(), sent));
    EXPECT_GT(crossings, 20u);
    // The loop is cut for the end-of-case checks.
    b.cable[0] = b.cable[1] = 0;
    b.run();
}

}  // namespace
}  // namespace routertest
