// The eTSEC's ethtool operations reached as "ethtool" netlink requests over
// user sockets, in tables: ring sizes (256 at most, powers of two, the
// device restarted with the new rings), coalescing converted to the
// controller's ticks at 1000, 100 and 10 Mb/s, pause settings reaching the
// MAC, the driver's statistics named by its string set and counted by the
// controller after frames on the model's wire, and the time-stamping report
// of a controller with and without its timer.
#include "net/ethtool/ethnl_table.h"

#include <orvek/ethtool.h>
#include <orvek/socket_abi.h>

#include "gianfar_support.h"

namespace gfartest {
namespace {

using ethtest::attr_view;
using ethtest::attrs_builder;
using ethtest::msg_case;
using ethtest::nl_msg;

// The fixture keeps one controller in r, and dev, set here but declared outside this class, picks
// the device that the requests name. A test that needs another controller makes its own rig and
// points dev at it, as the coalescing and time-stamping tests do.
class GfarEthnl : public ethtest::EthnlTest {
protected:
    rig r;
    // Every case goes on from the device as the cases before left it.
    static void before_case() {}

    // Probes the controller of node on rg (the fixture's own by default),
    // opens it unless told not to, and names it in the requests.
    void start(const char* node, bool up = true) { start_on(r, node, up); }
    void start_on(rig& rg, const char* node, bool up = true)
    {
        // An ASSERT that fails here leaves this helper and not the test that called it. The probe
        // is checked through priv before ndev is used, with the rig's log as the failure message,
        // and dev is set before the device is opened.
        rg.start(node);
        ASSERT_NE(rg.priv, nullptr) << rg.log;
        dev = rg.ndev;
        if (up) {
            ASSERT_EQ(rg.open(), 0);
        }
    }
    static phy_device* phy_of(const rig& rg) { return static_cast<phy_device*>(rg.ndev->phydev); }
    phy_device* phy() const { return phy_of(r); }
};
using GfarTable = ethtest::ethnl_table<GfarEthnl>;

// A missing attribute fails the expectation but still returns a value, all ones, so the remaining
// checks of a case run without a null pointer being read.
u32 u32_of(const std::vector<attr_view>& a, u16 type)
{
    const attr_view* v = ethtest::at(a, type);
    EXPECT_NE(v, nullptr) << "attribute " << type;
    return v ? v->u32v() : ~0u;
}
u8 u8_of(const std::vector<attr_view>& a, u16 type)
{
    const attr_view* v = ethtest::at(a, type);
    EXPECT_NE(v, nullptr) << "attribute " << type;
    // An attribute with an empty payload also gives 0xff. That differs from the 0 and 1 the cases
    // expect, so it shows up in the caller's comparison.
    return v && !v->data.empty() ? v->data[0] : 0xff;
}

// A negative size leaves its attribute out of the request: rings(512, -1) sends the receive size
// alone. The sizes are captured by value because the builder runs after this call has returned.
std::function<void(attrs_builder&)> rings(int rx, int tx)
{
    return [=](attrs_builder& a) {
        if (rx >= 0)
            a.u32a(ETHTOOL_A_RINGS_RX, u32(rx));
        if (tx >= 0)
            a.u32a(ETHTOOL_A_RINGS_TX, u32(tx));
    };
}

TEST_F(GfarTable, rings_of_at_most_256_in_powers_of_two_restart_the_device)
{
    start("ethernet@81000");
    // Builds a check for the end of a case. Besides the sizes, it wants the device running and the
    // resetting bit clear, so a restart must have finished, and a refused request must have left
    // the device up.
    auto sizes = [this](u32 rx, u32 tx) {
        return [this, rx, tx] {
            EXPECT_EQ(r.priv->rx_queue[0]->rx_ring_size, rx);
            EXPECT_EQ(r.priv->tx_queue[0]->tx_ring_size, tx);
            EXPECT_TRUE(netif_running(r.ndev));
            EXPECT_FALSE(test_bit(GFAR_RESETTING, &r.priv->state));
        };
    };
    // A row reads: name, preparation, message, attributes, request flags, expected result, error
    // text, check of the reply, notifications, check of the device, and for some rows the
    // attribute the error points at. The order matters here: the refused sizes must leave 256 and
    // 256 in place, and the final read expects the 128 and 64 set just before it.
    run({
        {"the maximums and the sizes in use", nullptr, ETHTOOL_MSG_RINGS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The mini and jumbo sizes are expected to equal the receive size, although only one
             // receive ring is examined in the device. The later read shows the same link, with
             // mini at 128 once the receive ring is 128.
             for (u16 t : {ETHTOOL_A_RINGS_RX_MAX, ETHTOOL_A_RINGS_RX_MINI_MAX, ETHTOOL_A_RINGS_RX_JUMBO_MAX,
                           ETHTOOL_A_RINGS_TX_MAX, ETHTOOL_A_RINGS_RX, ETHTOOL_A_RINGS_RX_MINI,
                           ETHTOOL_A_RINGS_RX_JUMBO, ETHTOOL_A_RINGS_TX})
                 EXPECT_EQ(u32_of(a, t), 256u) << t;
             EXPECT_EQ(u8_of(a, ETHTOOL_A_RINGS_TX_PUSH), 0);
             EXPECT_EQ(u8_of(a, ETHTOOL_A_RINGS_RX_PUSH), 0);
             // The attribute is absent from the reply rather than zero, which matches the later
             // case where setting it is refused as unsupported.
             EXPECT_EQ(ethtest::at(a, ETHTOOL_A_RINGS_RX_BUF_LEN), nullptr);
         },
         {}, nullptr},
        {"the sizes in use again change nothing", nullptr, ETHTOOL_MSG_RINGS_SET, rings(256, 256), 0, 0, "", nullptr,
         {}, sizes(256, 256)},
        {"512 is beyond the maximum", nullptr, ETHTOOL_MSG_RINGS_SET, rings(512, -1), 0, -EINVAL,
         "requested ring size exceeds maximum", nullptr, {}, sizes(256, 256), ETHTOOL_A_RINGS_RX},
        {"100 is not a power of two", nullptr, ETHTOOL_MSG_RINGS_SET, rings(100, -1), 0, -EINVAL, "", nullptr, {},
         sizes(256, 256)},
        {"a receive buffer length is not the driver's", nullptr, ETHTOOL_MSG_RINGS_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_RINGS_RX_BUF_LEN, 2048); }, 0, -EOPNOTSUPP,
         "setting rx buf len not supported", nullptr, {}, nullptr, ETHTOOL_A_RINGS_RX_BUF_LEN},
        {"128 and 64", nullptr, ETHTOOL_MSG_RINGS_SET, rings(128, 64), 0, 0, "", nullptr, {ETHTOOL_MSG_RINGS_NTF},
         sizes(128, 64)},
        {"read back", nullptr, ETHTOOL_MSG_RINGS_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(u32_of(a, ETHTOOL_A_RINGS_RX), 128u);
             EXPECT_EQ(u32_of(a, ETHTOOL_A_RINGS_RX_MINI), 128u);
             EXPECT_EQ(u32_of(a, ETHTOOL_A_RINGS_TX), 64u);
             EXPECT_EQ(u32_of(a, ETHTOOL_A_RINGS_TX_MAX), 256u);
         },
         {}, nullptr},
    });
}

std::function<void(attrs_builder&)> coalesce(u32 rx_us, u32 rx_frames, u32 tx_us, u32 tx_frames)
{
    return [=](attrs_builder& a) {
        a.u32a(ETHTOOL_A_COALESCE_RX_USECS, rx_us)
            .u32a(ETHTOOL_A_COALESCE_RX_MAX_FRAMES, rx_frames)
            .u32a(ETHTOOL_A_COALESCE_TX_USECS, tx_us)
            .u32a(ETHTOOL_A_COALESCE_TX_MAX_FRAMES, tx_frames);
    };
}

TEST_F(GfarTable, coalescing_is_written_in_ticks_of_the_link_speed)
{
    // A tick is 512 ns at 1000 Mb/s, 2560 ns at 100 and 25600 ns at 10: a
    // time becomes whole ticks rounded up, and reads back rounded down.
    struct row {
        const char* node;
        int speed;  // the link speed the PHY reports
        u32 rx_ticks, tx_ticks;
        u32 rx_back, tx_back;
    };
    // For 100 us at 1000 Mb/s, 100000 / 512 = 195.3, so 196 ticks; back, 196 * 512 = 100352 ns, or
    // 100 us. At 100 Mb/s, 39.06 becomes 40 ticks, and 40 * 2560 = 102400 ns reads as 102 us. At
    // 10 Mb/s, 200 us is 7.8 ticks, so 8, which reads back as 204 us.
    const row rows[] = {
        {"ethernet@81000", SPEED_1000, 196, 391, 100, 200},
        {"ethernet@82000", SPEED_100, 40, 79, 102, 202},
        {"ethernet@82000", SPEED_10, 4, 8, 102, 204},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.node) + " at " + std::to_string(c.speed));
        rig rg;  // each row on a controller of its own
        start_on(rg, c.node);
        ASSERT_NE(phy_of(rg), nullptr);
        // Writes the speed straight into the PHY's state. It is the preparation of every case in
        // the row, so the conversion both ways uses this row's tick. The rig is captured by
        // reference and the speed by value.
        auto at_speed = [&rg, s = c.speed] { phy_of(rg)->speed = s; };
        const u32 on = 0x80000000u;
        run({
            {"only the four values the driver has", at_speed, ETHTOOL_MSG_COALESCE_GET, nullptr, 0, 0, "",
             [](const std::vector<attr_view>& a) {
                 // The whole list is compared, order included, so one attribute more than the
                 // header and these four values would fail the case.
                 EXPECT_EQ(ethtest::types_of(a),
                           (std::vector<int>{ETHTOOL_A_COALESCE_HEADER, ETHTOOL_A_COALESCE_RX_USECS,
                                             ETHTOOL_A_COALESCE_RX_MAX_FRAMES, ETHTOOL_A_COALESCE_TX_USECS,
                                             ETHTOOL_A_COALESCE_TX_MAX_FRAMES}));
             },
             {}, nullptr},
            {"100 us and 10 frames in, 200 us and 20 frames out", at_speed, ETHTOOL_MSG_COALESCE_SET,
             coalesce(100, 10, 200, 20), 0, 0, "", nullptr, {ETHTOOL_MSG_COALESCE_NTF}, [&] {
                 // The shift binds tighter than the or: enable bit on top, frame count from bit
                 // 21, ticks at the bottom. For the first row, 10 frames and 196 ticks give
                 // 0x814000c4, and 20 frames and 391 ticks give 0x82800187. The value kept in the
                 // queue is checked first, then the register itself, so neither can lag behind the
                 // other.
                 EXPECT_EQ(rg.priv->rx_queue[0]->rxic, on | 10u << 21 | c.rx_ticks);
                 EXPECT_EQ(rg.priv->tx_queue[0]->txic, on | 20u << 21 | c.tx_ticks);
                 EXPECT_EQ(rg.reg(GFAR_RXIC), on | 10u << 21 | c.rx_ticks);
                 EXPECT_EQ(rg.reg(GFAR_TXIC), on | 20u << 21 | c.tx_ticks);
             }},
            {"read back at the same speed", at_speed, ETHTOOL_MSG_COALESCE_GET, nullptr, 0, 0, "",
             [&](const std::vector<attr_view>& a) {
                 EXPECT_EQ(u32_of(a, ETHTOOL_A_COALESCE_RX_USECS), c.rx_back);
                 EXPECT_EQ(u32_of(a, ETHTOOL_A_COALESCE_RX_MAX_FRAMES), 10u);
                 EXPECT_EQ(u32_of(a, ETHTOOL_A_COALESCE_TX_USECS), c.tx_back);
                 EXPECT_EQ(u32_of(a, ETHTOOL_A_COALESCE_TX_MAX_FRAMES), 20u);
             },
             {}, nullptr},
            {"adaptive coalescing is not the driver's", at_speed, ETHTOOL_MSG_COALESCE_SET,
             [](attrs_builder& a) { a.u8a(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, 1); }, 0, -EINVAL,
             "cannot modify an unsupported parameter", nullptr, {}, nullptr, ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX},
            {"256 frames are more than the register holds", at_speed, ETHTOOL_MSG_COALESCE_SET,
             coalesce(100, 256, 200, 20), 0, -EINVAL, "", nullptr, {}, [&] {
                 // The refused request carries the same 100 us, so only the frame count could show
                 // a change. 256 shifted by 21 would land in bit 29; the stored value must still
                 // hold 10 frames.
                 EXPECT_EQ(rg.priv->rx_queue[0]->rxic, on | 10u << 21 | c.rx_ticks);
             }},
        });
        // The rig of this row is destroyed at the end of the iteration, so dev must not go on
        // pointing at its device.
        dev = nullptr;
    }
}

std::function<void(attrs_builder&)> pause(u8 autoneg, u8 rx, u8 tx)
{
    return [=](attrs_builder& a) {
        a.u8a(ETHTOOL_A_PAUSE_AUTONEG, autoneg).u8a(ETHTOOL_A_PAUSE_RX, rx).u8a(ETHTOOL_A_PAUSE_TX, tx);
    };
}

TEST_F(GfarTable, pause_without_negotiation_reaches_the_mac)
{
    start("ethernet@81000");
    // Gives the PHY both pause modes. It is the preparation of the second case and not of the
    // first, which needs a PHY without them to be refused; the bits then stay set for all the
    // cases that follow.
    auto can_pause = [this] {
        __set_bit(ETHTOOL_LINK_MODE_Pause_BIT, phy()->supported);
        __set_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phy()->supported);
    };
    auto mac = [this](bool rx, bool tx) {
        return [this, rx, tx] {
            // The register is read when the check runs, not when mac() builds it, so each case
            // sees the state its own request left.
            u32 maccfg1 = r.reg(GFAR_MACCFG1);
            EXPECT_EQ(bool(maccfg1 & MACCFG1_RX_FLOW), rx);
            EXPECT_EQ(bool(maccfg1 & MACCFG1_TX_FLOW), tx);
        };
    };
    run({
        {"a fixed link that cannot pause refuses", nullptr, ETHTOOL_MSG_PAUSE_SET, pause(0, 1, 1), 0, -EINVAL, "",
         nullptr, {}, mac(false, false)},
        {"receive pause only", can_pause, ETHTOOL_MSG_PAUSE_SET, pause(0, 1, 0), 0, 0, "", nullptr,
         {ETHTOOL_MSG_PAUSE_NTF}, mac(true, false)},
        {"both ways", nullptr, ETHTOOL_MSG_PAUSE_SET, pause(0, 1, 1), 0, 0, "", nullptr, {ETHTOOL_MSG_PAUSE_NTF},
         mac(true, true)},
        {"read back", nullptr, ETHTOOL_MSG_PAUSE_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(u8_of(a, ETHTOOL_A_PAUSE_AUTONEG), 0);
             EXPECT_EQ(u8_of(a, ETHTOOL_A_PAUSE_RX), 1);
             EXPECT_EQ(u8_of(a, ETHTOOL_A_PAUSE_TX), 1);
             // Without the statistics flag the reply has no statistics nest at all; the next case
             // sets the flag and expects the nest to be present but empty.
             EXPECT_EQ(ethtest::at(a, ETHTOOL_A_PAUSE_STATS), nullptr);
         },
         {}, nullptr},
        {"with statistics asked for: the source and no pause counters", nullptr, ETHTOOL_MSG_PAUSE_GET, nullptr,
         ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(u32_of(a, ETHTOOL_A_PAUSE_STATS_SRC), u32(ETHTOOL_MAC_STATS_SRC_AGGREGATE));
             const attr_view* s = ethtest::at(a, ETHTOOL_A_PAUSE_STATS);
             ASSERT_NE(s, nullptr);
             EXPECT_TRUE(s->data.empty());
         },
         {}, nullptr},
        {"the same settings change nothing", nullptr, ETHTOOL_MSG_PAUSE_SET, pause(0, 1, 1), 0, 0, "", nullptr, {},
         mac(true, true)},
        {"transmit pause off", nullptr, ETHTOOL_MSG_PAUSE_SET, pause(0, 1, 0), 0, 0, "", nullptr,
         {ETHTOOL_MSG_PAUSE_NTF}, [=, this] {
             // mac() only builds the check, so the second pair of parentheses is what runs it. The
             // driver's own record of transmit pause must agree with the MAC.
             mac(true, false)();
             EXPECT_EQ(r.priv->tx_actual_en, 0u);
         }},
    });
}

// One frame for the wire: to the broadcast address, of a local EtherType.
bytes test_frame(const u8* src, u8 seq)
{
    // 60 bytes is the shortest Ethernet frame without its checksum. Everything after the sequence
    // byte stays zero.
    bytes f(60, 0);
    std::memset(f.data(), 0xff, 6);
    std::memcpy(f.data() + 6, src, 6);
    // The EtherType goes out high byte first, so these two bytes are 0x88b5, the value the
    // transmit loop also stores in skb->protocol.
    f[12] = 0x88;
    f[13] = 0xb5;
    f[14] = seq;
    return f;
}

TEST_F(GfarTable, driver_statistics_are_named_and_counted_by_the_controller)
{
    start("ethernet@81000");
    // The names, from the device's string sets.
    int fd = genl_socket();
    attrs_builder h;
    h.nest(ETHTOOL_A_STRSET_HEADER, header());
    auto sets = ethtest::sets_of(replies(request(fd, genl_msg(ETHTOOL_MSG_STRSET_GET, h)), ETHTOOL_MSG_STRSET_GET_REPLY).at(0));
    ASSERT_EQ(sets[ETH_SS_STATS].count, 57u);
    const std::vector<std::string>& names = sets[ETH_SS_STATS].names;
    ASSERT_EQ(names.size(), 57u);
    EXPECT_EQ(names[0], "rx-allocation-errors");
    EXPECT_EQ(names[56], "tx-fragmented-frames");
    // Names and values share positions, so an index found by name here also selects the counter in
    // the array that counters() returns.
    auto index_of = [&](const char* n) {
        auto it = std::find(names.begin(), names.end(), n);
        EXPECT_NE(it, names.end()) << n;
        return size_t(it - names.begin());
    };
    const size_t rx_packets = index_of("rx-packets"), tx_packets = index_of("tx-packets");
    // The values, through SIOCETHTOOL.
    auto counters = [&] {
        // The record is two 32-bit words, the command and a count sent as zero, followed by 57
        // counters of 64 bits: 8 + 456 = 464 bytes. The call fills the same buffer, and the
        // counters are copied out from offset 8.
        std::vector<u8> rec(8 + 57 * 8, 0);
        u32 head[2] = {ETHTOOL_GSTATS, 0};
        std::memcpy(rec.data(), head, 8);
        EXPECT_EQ(ethtool_bytes(&rec), 0);
        std::vector<std::uint64_t> v(57);
        std::memcpy(v.data(), rec.data() + 8, 57 * 8);
        return v;
    };
    // Only differences from this reading are compared, so frames counted earlier do not matter.
    auto before = counters();
    const u8* mac = r.ndev->dev_addr;
    for (u8 i = 0; i < 3; i++) {
        bytes f = test_frame(mac, i);
        // A fresh buffer is needed for each frame, since dev_queue_xmit takes ownership of the one
        // it is given. 128 bytes leave room for the 60 of the frame.
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = r.ndev;
        skb->protocol = cpu_to_be16(0x88b5);
        skb_reset_mac_header(skb);
        EXPECT_EQ(dev_queue_xmit(skb), 0);
    }
    // The first byte 0x02 marks a locally administered unicast address, so the received frames
    // carry a source other than the device.
    const u8 peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
    for (u8 i = 0; i < 2; i++) {
        bytes f = test_frame(peer, i);
        host_etsec_receive(r.m.get(), f.data(), f.size());
    }
    pump(10);
    auto after = counters();
    // Three frames out and two in: the counts differ on purpose, so transmit and receive counters
    // that were swapped would fail.
    EXPECT_EQ(after[tx_packets] - before[tx_packets], 3u);
    EXPECT_EQ(after[rx_packets] - before[rx_packets], 2u);

    // The standard groups are not the driver's: each requested group comes
    // back with its ids alone.
    auto all_groups = [](attrs_builder& a) {
        // 0xf as both value and mask selects bits 0 to 3, the four groups whose ids the reply must
        // list.
        a.nest(ETHTOOL_A_STATS_GROUPS, ethtest::compact_set(0xf, 0xf, ETHTOOL_STATS_CNT));
    };
    run({
        {"all four groups", nullptr, ETHTOOL_MSG_STATS_GET, all_groups, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             std::vector<std::pair<u32, u32>> groups;
             for (const attr_view& g : a) {
                 if (g.type != ETHTOOL_A_STATS_GRP)
                     continue;
                 auto in = ethtest::attrs_of(g);
                 // A group must hold its id and its string set id and nothing else; a single
                 // counter would make this list longer.
                 EXPECT_EQ(ethtest::types_of(in), (std::vector<int>{ETHTOOL_A_STATS_GRP_ID, ETHTOOL_A_STATS_GRP_SS_ID}));
                 groups.push_back({u32_of(in, ETHTOOL_A_STATS_GRP_ID), u32_of(in, ETHTOOL_A_STATS_GRP_SS_ID)});
             }
             EXPECT_EQ(groups, (std::vector<std::pair<u32, u32>>{{0, 17}, {1, 18}, {2, 19}, {3, 20}}));
         },
         {}, nullptr, -1, ETHTOOL_A_STATS_HEADER},
        {"no group", nullptr, ETHTOOL_MSG_STATS_GET, nullptr, 0, -EINVAL, "no stats requested", nullptr, {}, nullptr,
         -1, ETHTOOL_A_STATS_HEADER},
    });
}

TEST_F(GfarTable, time_stamping_follows_the_controllers_timer)
{
    // An absent attribute and an empty set both come back as an empty list, so where absence
    // matters the test looks at the attributes themselves.
    auto names = [](const std::vector<attr_view>& a, u16 type) {
        const attr_view* v = ethtest::at(a, type);
        return v ? ethtest::bits_of(*v).names : std::vector<std::string>{};
    };
    // The device is left closed: the report must be available without the interface being up.
    start("ethernet@81000", false);
    // The timer's clock is not known to the system: no clock index.
    run({
        {"an eTSEC with its timer", nullptr, ETHTOOL_MSG_TSINFO_GET, nullptr, 0, 0, "",
         [&](const std::vector<attr_view>& a) {
             EXPECT_EQ(names(a, ETHTOOL_A_TSINFO_TIMESTAMPING),
                       (std::vector<std::string>{"hardware-transmit", "software-transmit", "hardware-receive",
                                                 "software-receive", "software-system-clock", "hardware-raw-clock"}));
             EXPECT_EQ(names(a, ETHTOOL_A_TSINFO_TX_TYPES), (std::vector<std::string>{"off", "on"}));
             EXPECT_EQ(names(a, ETHTOOL_A_TSINFO_RX_FILTERS), (std::vector<std::string>{"none", "all"}));
             EXPECT_EQ(ethtest::at(a, ETHTOOL_A_TSINFO_PHC_INDEX), nullptr);
         },
         {}, nullptr},
    });
    rig tsec;
    tsec.start("ethernet@82000");
    ASSERT_NE(tsec.priv, nullptr) << tsec.log;
    dev = tsec.ndev;
    run({
        {"a TSEC without one: software stamps only", nullptr, ETHTOOL_MSG_TSINFO_GET, nullptr, 0, 0, "",
         [&](const std::vector<attr_view>& a) {
             // With only the header and the stamping modes in the reply, the transmit types,
             // receive filters and clock index are shown to be absent.
             EXPECT_EQ(ethtest::types_of(a), (std::vector<int>{ETHTOOL_A_TSINFO_HEADER, ETHTOOL_A_TSINFO_TIMESTAMPING}));
             EXPECT_EQ(names(a, ETHTOOL_A_TSINFO_TIMESTAMPING),
                       (std::vector<std::string>{"software-transmit", "software-receive", "software-system-clock"}));
         },
         {}, nullptr},
    });
    // tsec is destroyed when the test body ends, before the fixture is, so dev goes back to the
    // fixture's own device.
    dev = r.ndev;
}

}  // namespace
}  // namespace gfartest
