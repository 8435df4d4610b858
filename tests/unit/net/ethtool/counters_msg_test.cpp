// The pause, FEC, MAC merge and statistics messages over user sockets: one
// table per message (driver state, request, reply attributes, error, its
// text and the attribute it points at, the notification or its absence),
// the aggregation helpers for drivers, and replies with every counter
// reported fitting the size they announced.
#include <cstring>

#include "msg_table.h"

#include "../socket/sock_fixture.h"

namespace ethtest {
namespace {

using socktest::console_capture;

// Copies at most eight bytes into a zeroed value, so a shorter payload is never read past its end
// and leaves the remaining bytes zero. memcpy is used because netlink aligns attributes to four
// bytes, too little for a direct u64 read.
u64 u64_of(const attr_view& a)
{
    u64 v = 0;
    std::memcpy(&v, a.data.data(), std::min<size_t>(8, a.data.size()));
    return v;
}
// Reads a payload as an array of counters. The count is the size divided by eight, rounded down,
// so an empty payload gives an empty vector and a 24-byte one gives three values.
std::vector<unsigned long long> u64s_of(const attr_view& a)
{
    std::vector<unsigned long long> v(a.data.size() / 8);
    std::memcpy(v.data(), a.data.data(), v.size() * 8);
    return v;
}

// What the counter and MAC merge hooks report, and what they were given.
struct counter_hooks {
    ethtool_pause_stats pause = {};  // counters the driver fills (src ignored)
    // One entry for each call of the pause hook, so an empty vector proves that the driver was not
    // asked at all.
    std::vector<u32> pause_srcs;
    ethtool_fec_stats fec = {};
    ethtool_mm_state mm = {};
    // Nonzero makes the state read fail with this value before it writes anything.
    int mm_err = 0;
    ethtool_mm_stats mm_stats = {};
    // Holds what the last set call was given; it means something only when mm_sets is above zero.
    ethtool_mm_cfg last_cfg = {};
    int mm_sets = 0;
    ethtool_eth_phy_stats phy = {};
    ethtool_eth_mac_stats mac = {};
    ethtool_eth_ctrl_stats ctrl = {};
    ethtool_rmon_stats rmon = {};
    // One entry longer than the maximum, so that a test filling all ETHTOOL_RMON_HIST_MAX ranges
    // still leaves a zero range at the end to stop the reader.
    ethtool_rmon_hist_range ranges[ETHTOOL_RMON_HIST_MAX + 1] = {};
    std::vector<u32> srcs;  // the source of every group record given
};
// The hooks are plain functions with no context argument, so they share their state through this
// one static object. It outlives each test, which is why it has to be reset before every case.
counter_hooks& H()
{
    static counter_hooks h;
    return h;
}
// Marks n consecutive u64 counters as not reported, starting off bytes into the struct. The offset
// skips leading members such as src, which must not be overwritten; the counters have to lie next
// to each other for the count to be right.
void mark_unset(void* p, size_t off, size_t n)
{
    u64* c = reinterpret_cast<u64*>(static_cast<u8*>(p) + off);
    for (size_t i = 0; i < n; i++)
        c[i] = ETHTOOL_STAT_NOT_SET;
}
// The assignment zeroes everything, but zero is a genuine counter value, so each run of counters
// is then set to the "not set" mark. The word counts must match the structs: for RMON, 24 is four
// packet counters plus two histograms of ten. Call this before a case sets its own counters,
// otherwise they are lost.
void reset_hooks()
{
    H() = counter_hooks{};
    mark_unset(&H().pause, offsetof(ethtool_pause_stats, tx_pause_frames), 2);
    mark_unset(&H().fec, 0, sizeof(ethtool_fec_stats) / 8);
    mark_unset(&H().mm_stats, 0, 6);
    mark_unset(&H().phy, offsetof(ethtool_eth_phy_stats, SymbolErrorDuringCarrier), 1);
    mark_unset(&H().mac, offsetof(ethtool_eth_mac_stats, FramesTransmittedOK), 22);
    mark_unset(&H().ctrl, offsetof(ethtool_eth_ctrl_stats, MACControlFramesTransmitted), 3);
    mark_unset(&H().rmon, offsetof(ethtool_rmon_stats, undersize_pkts), 24);
    // The SET cases of the MAC merge table rely on these defaults: the verification time is 10
    // with a device maximum of 50, transmission, preemptable MAC and verification are off, and the
    // minimum fragment sizes are 60 for transmit and 124 for receive.
    H().mm = {10, 50, 1, false, false, false, false, 60, 124};
}
// Copies the counters the driver reports (those not all ones) over dst.
void report(void* dst, const void* src, size_t off, size_t n)
{
    // Both pointers refer to the same struct type, so one offset serves for both. A counter that
    // is skipped keeps whatever the caller put in dst, which lets the tests see how the core
    // initialised it.
    const u64* s = reinterpret_cast<const u64*>(static_cast<const u8*>(src) + off);
    u64* d = reinterpret_cast<u64*>(static_cast<u8*>(dst) + off);
    for (size_t i = 0; i < n; i++)
        if (s[i] != ETHTOOL_STAT_NOT_SET)
            d[i] = s[i];
}

// Notes the requested source before filling the counters, so a test can check both that the driver
// was asked and for which MAC.
void t_pause_stats(net_device*, ethtool_pause_stats* s)
{
    H().pause_srcs.push_back(s->src);
    report(s, &H().pause, offsetof(ethtool_pause_stats, tx_pause_frames), 2);
}
// Treats the whole struct as one array of u64, so the totals and the lanes of each counter are
// copied by the same rule.
void t_fec_stats(net_device*, ethtool_fec_stats* s) { report(s, &H().fec, 0, sizeof(ethtool_fec_stats) / 8); }
// On an error st is left untouched; otherwise the complete state is copied, including the fields a
// set cannot change.
int t_get_mm(net_device*, ethtool_mm_state* st)
{
    if (H().mm_err)
        return H().mm_err;
    *st = H().mm;
    return 0;
}
// Stores the configuration back into the state that t_get_mm returns, so a read after the set, as
// for a notification, shows the new values. The maximum verification time, the status, the active
// flag and the receive fragment size stay as they were.
int t_set_mm(net_device*, ethtool_mm_cfg* cfg, netlink_ext_ack*)
{
    H().mm_sets++;
    H().last_cfg = *cfg;
    H().mm.verify_time = cfg->verify_time;
    H().mm.verify_enabled = cfg->verify_enabled;
    H().mm.tx_enabled = cfg->tx_enabled;
    H().mm.pmac_enabled = cfg->pmac_enabled;
    H().mm.tx_min_frag_size = cfg->tx_min_frag_size;
    return 0;
}
void t_mm_stats(net_device*, ethtool_mm_stats* s) { report(s, &H().mm_stats, 0, 6); }
void t_phy_stats(net_device*, ethtool_eth_phy_stats* s)
{
    H().srcs.push_back(s->src);
    report(s, &H().phy, offsetof(ethtool_eth_phy_stats, SymbolErrorDuringCarrier), 1);
}
void t_mac_stats(net_device*, ethtool_eth_mac_stats* s)
{
    H().srcs.push_back(s->src);
    report(s, &H().mac, offsetof(ethtool_eth_mac_stats, FramesTransmittedOK), 22);
}
void t_ctrl_stats(net_device*, ethtool_eth_ctrl_stats* s)
{
    H().srcs.push_back(s->src);
    report(s, &H().ctrl, offsetof(ethtool_eth_ctrl_stats, MACControlFramesTransmitted), 3);
}
// Besides the counters it hands out a pointer to the range table. The table lives in the static
// hook state, so the pointer stays valid after the return. With no ranges set, the first entry is
// all zeros and the histogram ends at once.
void t_rmon_stats(net_device*, ethtool_rmon_stats* s, const ethtool_rmon_hist_range** ranges)
{
    H().srcs.push_back(s->src);
    report(s, &H().rmon, offsetof(ethtool_rmon_stats, undersize_pkts), 24);
    *ranges = H().ranges;
}

class CountersMsgTest : public MsgTableTest {
protected:
    // The reset is needed here for the tests that call the helpers directly and never go through
    // with(); they would otherwise see counters and errors left by an earlier test.
    void SetUp() override
    {
        MsgTableTest::SetUp();
        reset_hooks();
    }
};

// The state hooks every case starts from, plus the given change.
std::function<void()> with(std::function<void()> f = nullptr)
{
    // Nothing happens until the returned function is called, so building a table changes no state.
    // The reset runs first and the change second, so f overrides the defaults. f is captured by
    // copy because the caller's argument is gone by then; a null f means the defaults alone.
    return [f] {
        reset_hooks();
        if (f)
            f();
    };
}
// Installed by the cases that want pause counters; a case that leaves it out stands for a driver
// without them.
void pause_hooks() { fake().ops.get_pause_stats = t_pause_stats; }
// get_mm is what makes the device count as having a MAC merge layer, so requests for the express
// MAC need these hooks as well as their own counter hook.
void mm_hooks()
{
    fake().ops.get_mm = t_get_mm;
    fake().ops.set_mm = t_set_mm;
    fake().ops.get_mm_stats = t_mm_stats;
}
// Installs the four hooks behind the statistics message. They all log into the same srcs vector,
// so its length is the number of groups the driver was asked for.
void group_hooks()
{
    fake().ops.get_eth_phy_stats = t_phy_stats;
    fake().ops.get_eth_mac_stats = t_mac_stats;
    fake().ops.get_eth_ctrl_stats = t_ctrl_stats;
    fake().ops.get_rmon_stats = t_rmon_stats;
}

TEST_F(CountersMsgTest, pause)
{
    // Builds the driver state for a row from autonegotiation, receive and transmit, in that order.
    // The values are captured by copy, since the inner function runs after this one has returned.
    auto pause = [](u32 an, u32 rx, u32 tx) {
        return with([an, rx, tx] {
            fake().st.pause = {0, an, rx, tx};
        });
    };
    run({
        {"GET: the three settings, no counters without the flag", pause(1, 0, 1), ETHTOOL_MSG_PAUSE_GET, nullptr, 0,
         0, "",
         [](const std::vector<attr_view>& a) {
             // Type 1 is the header and 2 to 4 are the settings. The exact list also proves that
             // neither the source (6) nor the counter nest (5) is sent without the flag.
             EXPECT_EQ(types_of(a), (std::vector<int>{1, 2, 3, 4}));
             EXPECT_EQ(at(a, ETHTOOL_A_PAUSE_AUTONEG)->data, std::vector<u8>{1});
             EXPECT_EQ(at(a, ETHTOOL_A_PAUSE_RX)->data, std::vector<u8>{0});
             EXPECT_EQ(at(a, ETHTOOL_A_PAUSE_TX)->data, std::vector<u8>{1});
         },
         {}, nullptr},
        {"GET of a source without the statistics flag",
         pause(1, 1, 1), ETHTOOL_MSG_PAUSE_GET, [](attrs_builder& a) { a.u32a(ETHTOOL_A_PAUSE_STATS_SRC, 1); }, 0,
         -EINVAL, "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats", nullptr, {}, nullptr,
         0},
        {"GET with statistics from a driver without pause counters: source and an empty nest", pause(0, 1, 1),
         ETHTOOL_MSG_PAUSE_GET, nullptr, ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             // The list follows the order in the message, not the numbers: the source (6) is
             // written before the counter nest (5).
             EXPECT_EQ(types_of(a), (std::vector<int>{1, 2, 3, 4, 6, 5}));
             // The request names no source, so the default of 0 is reported.
             EXPECT_EQ(at(a, ETHTOOL_A_PAUSE_STATS_SRC)->u32v(), 0u);
             EXPECT_TRUE(attrs_of(*at(a, ETHTOOL_A_PAUSE_STATS)).empty());
         },
         {}, nullptr},
        {"GET with statistics: only the counters reported", with([] {
             pause_hooks();
             H().pause.tx_pause_frames = 77;
         }),
         ETHTOOL_MSG_PAUSE_GET, nullptr, ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             // Only the transmit counter was set by the case; the receive counter still holds the
             // "not set" mark and so has no attribute at all, rather than one with zero.
             auto s = attrs_of(*at(a, ETHTOOL_A_PAUSE_STATS));
             EXPECT_EQ(types_of(s), std::vector<int>{ETHTOOL_A_PAUSE_STAT_TX_FRAMES});
             EXPECT_EQ(u64_of(s[0]), 77u);
             EXPECT_EQ(H().pause_srcs, std::vector<u32>{0});
         },
         {}, nullptr},
        {"GET of the preemptable MAC on a device without MAC merge layer", with(pause_hooks), ETHTOOL_MSG_PAUSE_GET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PAUSE_STATS_SRC, 2); }, ETHTOOL_FLAG_STATS, -EOPNOTSUPP,
         "ethtool_nl: Device does not support MAC merge layer", nullptr, {},
         [] {
             // The request is turned down before the counter hook is reached, because no get_mm is
             // installed. Equal begin and complete counts show that the error path still closes
             // what it opened.
             EXPECT_TRUE(H().pause_srcs.empty());
             EXPECT_EQ(fake().begins, fake().completes);
         }},
        {"GET of the express MAC on a device with MAC merge layer", with([] {
             pause_hooks();
             mm_hooks();
             H().pause.rx_pause_frames = 5;
         }),
         ETHTOOL_MSG_PAUSE_GET, [](attrs_builder& a) { a.u32a(ETHTOOL_A_PAUSE_STATS_SRC, 1); }, ETHTOOL_FLAG_STATS,
         0, "",
         [](const std::vector<attr_view>& a) {
             // The source asked for is both echoed in the reply and passed on to the driver, which
             // the log of the hook checks below.
             EXPECT_EQ(at(a, ETHTOOL_A_PAUSE_STATS_SRC)->u32v(), 1u);
             auto s = attrs_of(*at(a, ETHTOOL_A_PAUSE_STATS));
             EXPECT_EQ(types_of(s), std::vector<int>{ETHTOOL_A_PAUSE_STAT_RX_FRAMES});
             EXPECT_EQ(H().pause_srcs, std::vector<u32>{1});
         },
         {}, nullptr},
        {"GET of source 3 fails the policy", with(), ETHTOOL_MSG_PAUSE_GET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_PAUSE_STATS_SRC, 3); }, ETHTOOL_FLAG_STATS, -ERANGE,
         "integer out of range", nullptr, {}, nullptr, ETHTOOL_A_PAUSE_STATS_SRC},
        {"GET without get_pauseparam", [] { fake().remove(slot::get_pauseparam); }, ETHTOOL_MSG_PAUSE_GET, nullptr,
         0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET of receive pause stores it and notifies", pause(1, 0, 0), ETHTOOL_MSG_PAUSE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_PAUSE_RX, 1); }, 0, 0, "", nullptr, {ETHTOOL_MSG_PAUSE_NTF}, [&] {
             // Autonegotiation was 1 and transmit pause 0 before the request, which names receive
             // pause alone. Both must survive, so the set has to start from the driver's current
             // settings and change just what was given.
             EXPECT_EQ(fake().st.pause.autoneg, 1u);
             EXPECT_EQ(fake().st.pause.rx_pause, 1u);
             EXPECT_EQ(fake().st.pause.tx_pause, 0u);
             // A fatal check, since the next line dereferences the pointer.
             ASSERT_NE(at(last_ntf, ETHTOOL_A_PAUSE_RX), nullptr);
             EXPECT_EQ(at(last_ntf, ETHTOOL_A_PAUSE_RX)->data, std::vector<u8>{1});
         }},
        {"SET of the current values does nothing", pause(1, 1, 0), ETHTOOL_MSG_PAUSE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_PAUSE_AUTONEG, 1).u8a(ETHTOOL_A_PAUSE_TX, 0); }, 0, 0, "", nullptr,
         {}, [] {
             // The request succeeds, so the error code cannot show whether the driver was
             // bothered; the log of its calls can.
             for (const std::string& c : fake().calls)
                 EXPECT_NE(c, "set_pauseparam");
         }},
        {"SET that the driver refuses", with([] { fake().fail[slot::set_pauseparam] = -EIO; }),
         ETHTOOL_MSG_PAUSE_SET, [](attrs_builder& a) { a.u8a(ETHTOOL_A_PAUSE_TX, 1); }, 0, -EIO, "", nullptr, {},
         nullptr},
        {"SET without set_pauseparam", [] { fake().remove(slot::set_pauseparam); }, ETHTOOL_MSG_PAUSE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_PAUSE_TX, 1); }, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET of autonegotiation 2 fails the policy", with(), ETHTOOL_MSG_PAUSE_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_PAUSE_AUTONEG, 2); }, 0, -ERANGE, "integer out of range", nullptr,
         {}, nullptr, ETHTOOL_A_PAUSE_AUTONEG},
    });
}

// The names of the link modes of a list-form bitset (all bits below 128).
std::vector<std::string> mode_names(const attr_view& set)
{
    // Returns the names in message order, or an empty vector for a set without a bit list, such as
    // a compact one. The parsed attributes are kept in a local because the list pointer found in
    // them is used throughout the loop.
    std::vector<std::string> out;
    auto in = attrs_of(set);
    if (const attr_view* list = nltest::find_attr(in, ETHTOOL_A_BITSET_BITS))
        for (const attr_view& bit : attrs_of(*list))
            out.push_back(nltest::find_attr(attrs_of(bit), ETHTOOL_A_BITSET_BIT_NAME)->str());
    return out;
}

// The value words of a compact bitset.
std::vector<u32> compact_words(const attr_view& set)
{
    // Word k holds bits 32k to 32k + 31, so bit 50 is bit 18 of word 1. A set without a value
    // attribute gives an empty vector, which then fails the comparison in the test instead of
    // crashing.
    std::vector<u32> w;
    auto in = attrs_of(set);
    if (const attr_view* v = nltest::find_attr(in, ETHTOOL_A_BITSET_VALUE)) {
        w.resize(v->data.size() / 4);
        std::memcpy(w.data(), v->data.data(), w.size() * 4);
    }
    return w;
}

TEST_F(CountersMsgTest, fec)
{
    // The arguments are configured modes, then active mode, while the struct holds the active mode
    // first; the initialiser swaps them.
    auto fec = [](u32 modes, u32 active) {
        return with([modes, active] { fake().st.fec = {0, active, modes, 0}; });
    };
    run({
        {"GET: configured modes as link modes, the automatic flag and the active mode",
         fec(ETHTOOL_FEC_AUTO | ETHTOOL_FEC_RS | ETHTOOL_FEC_BASER | ETHTOOL_FEC_LLRS, ETHTOOL_FEC_BASER | ETHTOOL_FEC_RS),
         ETHTOOL_MSG_FEC_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The header, the modes, the automatic flag and the active mode are there; the
             // statistics nest (5) is not, as the flag was not given.
             EXPECT_EQ(types_of(a), (std::vector<int>{1, 2, 3, 4}));
             // The automatic setting was configured too but is no link mode, so it is missing from
             // the names and shows up in its own attribute below.
             EXPECT_EQ(mode_names(*at(a, ETHTOOL_A_FEC_MODES)), (std::vector<std::string>{"RS", "BASER", "LLRS"}));
             EXPECT_EQ(at(a, ETHTOOL_A_FEC_AUTO)->data, std::vector<u8>{1});
             // RS and BASER are both active, but this attribute holds a single link mode bit
             // number; RS is the one expected.
             EXPECT_EQ(at(a, ETHTOOL_A_FEC_ACTIVE)->u32v(), u32(ETHTOOL_LINK_MODE_FEC_RS_BIT));
         },
         {}, nullptr},
        {"GET: no active mode, no attribute 4; off is link mode None", fec(ETHTOOL_FEC_OFF, ETHTOOL_FEC_AUTO),
         ETHTOOL_MSG_FEC_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The driver reports the automatic setting as active, which has no link mode bit to
             // name, so the attribute is left out rather than sent as zero.
             EXPECT_EQ(at(a, ETHTOOL_A_FEC_ACTIVE), nullptr);
             EXPECT_EQ(mode_names(*at(a, ETHTOOL_A_FEC_MODES)), std::vector<std::string>{"None"});
             EXPECT_EQ(at(a, ETHTOOL_A_FEC_AUTO)->data, std::vector<u8>{0});
         },
         {}, nullptr},
        {"GET with statistics: lanes summed, a total alone, a counter not reported", with([] {
             // The three counters cover the three possible cases: the first has lanes, the second
             // a total and no lanes, and the third neither.
             fake().st.fec = {0, ETHTOOL_FEC_RS, ETHTOOL_FEC_RS, 0};
             fake().ops.get_fec_stats = t_fec_stats;
             H().fec.corrected_blocks.total = 999;  // replaced by the lanes' sum
             H().fec.corrected_blocks.lanes[0] = 5;
             H().fec.corrected_blocks.lanes[1] = 7;
             H().fec.corrected_blocks.lanes[3] = 9;  // after a lane not reported
             H().fec.uncorrectable_blocks.total = 3;
         }),
         ETHTOOL_MSG_FEC_GET, nullptr, ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             auto s = attrs_of(*at(a, ETHTOOL_A_FEC_STATS));
             EXPECT_EQ(types_of(s), (std::vector<int>{2, 3, 4}));
             // The lanes give 5 + 7 = 12, which takes the place of the driver's total of 999, and
             // the two lane values follow it. Lane 2 is not set and ends the scan, so the 9 in
             // lane 3 is neither added nor listed.
             EXPECT_EQ(u64s_of(s[0]), (std::vector<unsigned long long>{12, 5, 7}));
             // With no lane reported the driver's own total stands alone, so the payload is a
             // single value.
             EXPECT_EQ(u64s_of(s[1]), std::vector<unsigned long long>{3});
             // A counter without total or lanes keeps its attribute, with an empty payload.
             EXPECT_TRUE(s[2].data.empty());
         },
         {}, nullptr},
        {"GET with statistics from a driver without counters: no nest", fec(ETHTOOL_FEC_RS, 0), ETHTOOL_MSG_FEC_GET,
         nullptr, ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             // Without the hook all three counters are still present as attributes, each with no
             // payload.
             auto s = attrs_of(*at(a, ETHTOOL_A_FEC_STATS));
             ASSERT_EQ(s.size(), 3u);
             for (const attr_view& v : s)
                 EXPECT_TRUE(v.data.empty());
         },
         {}, nullptr},
        {"GET that the driver fails", with([] { fake().fail[slot::get_fecparam] = -EIO; }), ETHTOOL_MSG_FEC_GET,
         nullptr, 0, -EIO, "", nullptr, {}, [] { EXPECT_EQ(fake().begins, fake().completes); }},
        {"GET without get_fecparam", [] { fake().remove(slot::get_fecparam); }, ETHTOOL_MSG_FEC_GET, nullptr, 0,
         -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET of RS and BASER passes configuration bits 3 and 4 only",
         fec(ETHTOOL_FEC_AUTO | ETHTOOL_FEC_OFF, ETHTOOL_FEC_OFF), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) {
             // The set is masked: a mode that is not named keeps its value. The state starts with
             // off and automatic, so None has to be cleared by name and the automatic flag by its
             // own attribute, or they would stay next to RS and BASER.
             a.nest(ETHTOOL_A_FEC_MODES, named_set({"RS", "BASER", "-None"})).u8a(ETHTOOL_A_FEC_AUTO, 0);
         },
         0, 0, "", nullptr, {ETHTOOL_MSG_FEC_NTF}, [&] {
             EXPECT_EQ(fake().st.fec.fec, u32(ETHTOOL_FEC_RS | ETHTOOL_FEC_BASER));
             // The state held off as the active mode before. Zero here shows that the driver is
             // handed the configured modes alone, without the active mode read from it earlier.
             EXPECT_EQ(fake().st.fec.active_fec, 0u);
             EXPECT_EQ(fake().st.fec.reserved, 0u);
             // The words compared below are those of a 128-bit set. RS is bit 50 and BASER bit 51,
             // so they fall into the second word as bits 50 - 32 = 18 and 51 - 32 = 19, and the
             // other three words are zero.
             ASSERT_NE(at(last_ntf, ETHTOOL_A_FEC_MODES), nullptr);
             // Notifications carry their bitsets compact.
             EXPECT_EQ(compact_words(*at(last_ntf, ETHTOOL_A_FEC_MODES)),
                       (std::vector<u32>{0, (1u << (ETHTOOL_LINK_MODE_FEC_RS_BIT - 32)) |
                                                (1u << (ETHTOOL_LINK_MODE_FEC_BASER_BIT - 32)),
                                         0, 0}));
         }},
        {"SET of the automatic flag alone keeps the modes", fec(ETHTOOL_FEC_LLRS, 0), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_FEC_AUTO, 1); }, 0, 0, "", nullptr, {ETHTOOL_MSG_FEC_NTF},
         [] { EXPECT_EQ(fake().st.fec.fec, u32(ETHTOOL_FEC_AUTO | ETHTOOL_FEC_LLRS)); }},
        {"SET of a link mode that is no FEC mode", fec(ETHTOOL_FEC_RS, 0), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_FEC_MODES, named_set({"10baseT/Half"})); }, 0, -EINVAL,
         "invalid FEC modes requested", nullptr, {}, [] { EXPECT_EQ(fake().st.fec.fec, u32(ETHTOOL_FEC_RS)); },
         ETHTOOL_A_FEC_MODES},
        {"SET that leaves no mode", fec(ETHTOOL_FEC_RS, 0), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_FEC_MODES, named_set({"-RS"})); }, 0, -EINVAL, "no FEC modes set",
         nullptr, {}, nullptr, ETHTOOL_A_FEC_MODES},
        {"SET of the current modes does nothing", fec(ETHTOOL_FEC_RS, 0), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_FEC_MODES, named_set({"RS"})).u8a(ETHTOOL_A_FEC_AUTO, 0); }, 0, 0,
         "", nullptr, {}, [] {
             for (const std::string& c : fake().calls)
                 EXPECT_NE(c, "set_fecparam");
         }},
        {"SET that the driver refuses", with([] { fake().fail[slot::set_fecparam] = -EIO; }), ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_FEC_MODES, named_set({"RS"})); }, 0, -EIO, "", nullptr, {},
         nullptr},
        {"SET without set_fecparam", [] { fake().remove(slot::set_fecparam); }, ETHTOOL_MSG_FEC_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_FEC_AUTO, 1); }, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
    });
}

TEST_F(CountersMsgTest, mac_merge)
{
    // Runs in three steps: the reset, the MAC merge hooks, then the case's own change. The change
    // comes last so that it can replace the default state or set an error.
    auto mm = [](std::function<void()> f = nullptr) {
        return with([f] {
            mm_hooks();
            if (f)
                f();
        });
    };
    run({
        {"GET: the state in its order", mm([] {
             // The two fragment sizes differ, and so do the two verification times and the
             // transmit and verify flags, so swapping any of these pairs in the reply would be
             // caught.
             H().mm = {20, 128, 3, true, true, true, false, 124, 60};
         }),
         ETHTOOL_MSG_MM_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The order is that of the message and not of the numbers: the preemptable MAC flag
             // (2) comes after the transmit flags (3 and 4), and the fragment sizes (5 and 6)
             // close the list.
             EXPECT_EQ(types_of(a), (std::vector<int>{1, 3, 4, 2, 7, 8, 9, 10, 5, 6}));
             EXPECT_EQ(at(a, ETHTOOL_A_MM_TX_ENABLED)->data, std::vector<u8>{1});
             EXPECT_EQ(at(a, ETHTOOL_A_MM_VERIFY_ENABLED)->data, std::vector<u8>{0});
             EXPECT_EQ(at(a, ETHTOOL_A_MM_VERIFY_STATUS)->data, std::vector<u8>{3});
             EXPECT_EQ(at(a, ETHTOOL_A_MM_VERIFY_TIME)->u32v(), 20u);
             EXPECT_EQ(at(a, ETHTOOL_A_MM_MAX_VERIFY_TIME)->u32v(), 128u);
             EXPECT_EQ(at(a, ETHTOOL_A_MM_TX_MIN_FRAG_SIZE)->u32v(), 124u);
             EXPECT_EQ(at(a, ETHTOOL_A_MM_RX_MIN_FRAG_SIZE)->u32v(), 60u);
         },
         {}, nullptr},
        {"GET with statistics: the counters reported", mm([] {
             H().mm_stats.MACMergeFrameSmdErrorCount = 4;
             H().mm_stats.MACMergeHoldCount = 6;
         }),
         ETHTOOL_MSG_MM_GET, nullptr, ETHTOOL_FLAG_STATS, 0, "",
         [](const std::vector<attr_view>& a) {
             // Two of the six counters were set; the nest holds just those, and the other four
             // leave no trace.
             auto s = attrs_of(*at(a, ETHTOOL_A_MM_STATS));
             EXPECT_EQ(types_of(s), (std::vector<int>{ETHTOOL_A_MM_STAT_SMD_ERRORS, ETHTOOL_A_MM_STAT_HOLD_COUNT}));
             EXPECT_EQ(u64_of(s[0]), 4u);
             EXPECT_EQ(u64_of(s[1]), 6u);
         },
         {}, nullptr},
        {"GET that the driver fails", mm([] { H().mm_err = -ENODEV; }), ETHTOOL_MSG_MM_GET, nullptr, 0, -ENODEV, "",
         nullptr, {}, nullptr},
        {"GET without get_mm", with(), ETHTOOL_MSG_MM_GET, nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET enabling the preemptable MAC and transmission", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) {
             // Both flags are in one request because transmission is refused while the preemptable
             // MAC is off; the check looks at the state that would result, not at the order of the
             // attributes.
             a.u8a(ETHTOOL_A_MM_PMAC_ENABLED, 1).u8a(ETHTOOL_A_MM_TX_ENABLED, 1).u32a(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE,
                                                                                    252);
         },
         0, 0, "", nullptr, {ETHTOOL_MSG_MM_NTF}, [&] {
             EXPECT_EQ(H().mm_sets, 1);
             EXPECT_TRUE(H().last_cfg.pmac_enabled);
             EXPECT_TRUE(H().last_cfg.tx_enabled);
             // Verification and its time were not in the request. The false and the 10 come from
             // the current state, which the configuration is filled from before the attributes are
             // applied.
             EXPECT_FALSE(H().last_cfg.verify_enabled);
             EXPECT_EQ(H().last_cfg.verify_time, 10u);
             EXPECT_EQ(H().last_cfg.tx_min_frag_size, 252u);
             ASSERT_NE(at(last_ntf, ETHTOOL_A_MM_TX_ENABLED), nullptr);
             EXPECT_EQ(at(last_ntf, ETHTOOL_A_MM_TX_ENABLED)->data, std::vector<u8>{1});
         }},
        {"SET of transmission without the preemptable MAC", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MM_TX_ENABLED, 1); }, 0, -EINVAL, "TX enabled requires pMAC enabled",
         nullptr, {}, [] { EXPECT_EQ(H().mm_sets, 0); }, 0},
        {"SET of verification without transmission", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MM_VERIFY_ENABLED, 1).u8a(ETHTOOL_A_MM_PMAC_ENABLED, 1); }, 0,
         -EINVAL, "Verification requires TX enabled", nullptr, {}, [] { EXPECT_EQ(H().mm_sets, 0); }, 0},
        {"SET of a verification time above the device's maximum", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_MM_VERIFY_TIME, 51); }, 0, -ERANGE,
         "verifyTime exceeds device maximum", nullptr, {}, [] { EXPECT_EQ(H().mm_sets, 0); },
         ETHTOOL_A_MM_VERIFY_TIME},
        {"SET of the maximum verification time", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_MM_VERIFY_TIME, 50); }, 0, 0, "", nullptr, {ETHTOOL_MSG_MM_NTF},
         [] { EXPECT_EQ(H().last_cfg.verify_time, 50u); }},
        {"SET of a verification time of 129 fails the policy", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_MM_VERIFY_TIME, 129); }, 0, -ERANGE, "integer out of range",
         nullptr, {}, nullptr, ETHTOOL_A_MM_VERIFY_TIME},
        {"SET of a fragment size of 59 fails the policy", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u32a(ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, 59); }, 0, -ERANGE, "integer out of range",
         nullptr, {}, nullptr, ETHTOOL_A_MM_TX_MIN_FRAG_SIZE},
        {"SET of the current state does nothing", mm(), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MM_TX_ENABLED, 0).u32a(ETHTOOL_A_MM_VERIFY_TIME, 10); }, 0, 0, "",
         nullptr, {}, [] { EXPECT_EQ(H().mm_sets, 0); }},
        {"SET without set_mm", with([] { fake().ops.get_mm = t_get_mm; }), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MM_PMAC_ENABLED, 1); }, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"SET whose state read fails", mm([] { H().mm_err = -EIO; }), ETHTOOL_MSG_MM_SET,
         [](attrs_builder& a) { a.u8a(ETHTOOL_A_MM_PMAC_ENABLED, 1); }, 0, -EIO, "", nullptr, {}, nullptr},
    });
}

TEST_F(CountersMsgTest, mac_merge_support_helpers)
{
    // The capture starts before the lock is taken, so it covers the calls made with the lock held
    // and the one made without it.
    console_capture cap;
    rtnl_lock();
    // No get_mm is installed yet, and both helpers take that as no support.
    EXPECT_FALSE(__ethtool_dev_mm_supported(dev));
    EXPECT_FALSE(ethtool_dev_mm_supported(dev));
    fake().ops.get_mm = t_get_mm;
    EXPECT_TRUE(__ethtool_dev_mm_supported(dev));
    // Cleared so that the counts below belong to the next call alone.
    fake().begins = fake().completes = 0;
    EXPECT_TRUE(ethtool_dev_mm_supported(dev));
    // This helper brackets the state read with one begin and one complete, so callers need not do
    // it themselves.
    EXPECT_EQ(fake().begins, 1);
    EXPECT_EQ(fake().completes, 1);
    // A device whose state cannot be read counts as unsupported, even though the hook exists.
    H().mm_err = -EIO;
    EXPECT_FALSE(ethtool_dev_mm_supported(dev));
    H().mm_err = 0;
    // The same holds when the device cannot be started for the operation: the begin error becomes
    // a plain false.
    fake().fail[slot::begin] = -EBUSY;
    EXPECT_FALSE(ethtool_dev_mm_supported(dev));
    fake().fail.clear();
    rtnl_unlock();
    // Everything so far ran with the lock held, so no assertion may have been printed.
    EXPECT_EQ(cap.text().find("RTNL: assertion failed"), std::string::npos);
    // Without the lock the helper still gives the right answer, but it must complain on the
    // console, which is checked next.
    EXPECT_TRUE(ethtool_dev_mm_supported(dev));
    EXPECT_NE(cap.text().find("RTNL: assertion failed at net/ethtool/mm"), std::string::npos) << cap.text();
}

// A group nest read back: id, string set and the counters by number.
struct group {
    // All ones means the attribute was missing. Zero would not do as a default because it is the
    // id of the first group.
    u32 id = ~0u, ss = ~0u;
    std::vector<std::pair<int, unsigned long long>> stats;
    std::vector<int> order;  // attribute types in order
    struct bucket {
        u32 low, high;
        u64 val;
        bool operator==(const bucket&) const = default;
    };
    std::vector<bucket> rx, tx;
};
// Unpacks one group. Each counter is wrapped in an attribute of its own, and the type of the inner
// attribute is the counter's number, so the pairs hold number and value. Counters that were not
// reported simply do not appear.
group group_of(const attr_view& g)
{
    group out;
    for (const attr_view& v : attrs_of(g)) {
        // The type field also carries flag bits, such as the one for nested attributes; they are
        // masked off so that types compare by number.
        int t = v.type & NLA_TYPE_MASK;
        out.order.push_back(t);
        if (t == ETHTOOL_A_STATS_GRP_ID)
            out.id = v.u32v();
        else if (t == ETHTOOL_A_STATS_GRP_SS_ID)
            out.ss = v.u32v();
        else if (t == ETHTOOL_A_STATS_GRP_STAT) {
            auto in = attrs_of(v);
            // One wrapper must hold exactly one counter; the check after it merely avoids reading
            // an empty list once this has failed.
            EXPECT_EQ(in.size(), 1u);
            if (!in.empty())
                out.stats.push_back({in[0].type & NLA_TYPE_MASK, u64_of(in[0])});
        } else if (t == ETHTOOL_A_STATS_GRP_HIST_RX || t == ETHTOOL_A_STATS_GRP_HIST_TX) {
            // A histogram bucket must carry its low bound, high bound and value; all three are
            // dereferenced without a check.
            auto in = attrs_of(v);
            group::bucket b{nltest::find_attr(in, ETHTOOL_A_STATS_GRP_HIST_BKT_LOW)->u32v(),
                            nltest::find_attr(in, ETHTOOL_A_STATS_GRP_HIST_BKT_HI)->u32v(),
                            u64_of(*nltest::find_attr(in, ETHTOOL_A_STATS_GRP_HIST_VAL))};
            (t == ETHTOOL_A_STATS_GRP_HIST_RX ? out.rx : out.tx).push_back(b);
        }
    }
    return out;
}
// Keeps the groups in the order of the message, which the tests compare with the order of the ids.
std::vector<group> groups_of(const std::vector<attr_view>& a)
{
    std::vector<group> out;
    for (const attr_view& v : a)
        if ((v.type & NLA_TYPE_MASK) == ETHTOOL_A_STATS_GRP)
            out.push_back(group_of(v));
    return out;
}
// Builds a statistics request for the named groups. A negative source leaves the source attribute
// out, so the default applies; zero or more is sent as it is.
std::function<void(attrs_builder&)> groups(std::initializer_list<const char*> names, int src = -1)
{
    // Copied because the array behind an initializer list is gone once the full expression has
    // ended, while the returned function is called later. The names themselves are string literals
    // and stay valid.
    std::vector<const char*> n(names);
    return [n, src](attrs_builder& a) {
        attrs_builder list;
        for (const char* g : n) {
            attrs_builder bit;
            bit.str(ETHTOOL_A_BITSET_BIT_NAME, g).flag(ETHTOOL_A_BITSET_BIT_VALUE);
            list.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
        }
        attrs_builder set;
        // Without a mask the list is the complete selection: the named groups are requested and no
        // others.
        set.flag(ETHTOOL_A_BITSET_NOMASK).nest(ETHTOOL_A_BITSET_BITS, list);
        // For an empty list the attribute is dropped altogether, which makes the request for no
        // group in the table below.
        if (!n.empty())
            a.nest(ETHTOOL_A_STATS_GROUPS, set);
        if (src >= 0)
            a.u32a(ETHTOOL_A_STATS_SRC, u32(src));
    };
}

TEST_F(CountersMsgTest, statistics)
{
    using stats = std::vector<std::pair<int, unsigned long long>>;
    // This message numbers its header attribute 2, where the others use 1, so each row has to name
    // it.
    const u16 HDR = ETHTOOL_A_STATS_HEADER;
    run({
        {"GET with no group requested", with(group_hooks), ETHTOOL_MSG_STATS_GET, groups({}), 0, -EINVAL,
         "no stats requested", nullptr, {}, nullptr, 0, HDR},
        {"GET of an unknown group", with(group_hooks), ETHTOOL_MSG_STATS_GET, groups({"eth-foo"}), 0, -EOPNOTSUPP,
         "bit name not found", nullptr, {}, nullptr, -1, HDR},
        {"GET of RMON from a driver without RMON counters: the ids only", with(), ETHTOOL_MSG_STATS_GET,
         groups({"rmon"}), 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // The header (2) and the source (5) come before the group nest (4), so the order is
             // again not numeric.
             EXPECT_EQ(types_of(a), (std::vector<int>{2, 5, 4}));
             EXPECT_EQ(at(a, ETHTOOL_A_STATS_SRC)->u32v(), 0u);
             auto g = groups_of(a);
             ASSERT_EQ(g.size(), 1u);
             // The group nest holds its id and its string set and nothing else; a driver without
             // the hook does not make the request fail.
             EXPECT_EQ(g[0].order, (std::vector<int>{2, 3}));
             EXPECT_EQ(g[0].id, 3u);
             EXPECT_EQ(g[0].ss, 20u);
         },
         {}, nullptr, -1, HDR},
        {"GET of every group in group order, the counters reported by their number", with([] {
             // Each group reports at least one counter, and the MAC group its first and its last,
             // so a wrong offset into the struct would give a wrong number.
             group_hooks();
             H().phy.SymbolErrorDuringCarrier = 1;
             H().mac.FramesTransmittedOK = 10;
             H().mac.FrameTooLongErrors = 3;
             H().ctrl.UnsupportedOpcodesReceived = 8;
             H().rmon.jabbers = 2;
         }),
         ETHTOOL_MSG_STATS_GET, groups({"rmon", "eth-ctrl", "eth-phy", "eth-mac"}), 0, 0, "",
         [](const std::vector<attr_view>& a) {
             auto g = groups_of(a);
             ASSERT_EQ(g.size(), 4u);
             // The request names the groups as rmon, eth-ctrl, eth-phy, eth-mac, yet they come
             // back by id: phy 0, mac 1, ctrl 2, rmon 3. The string set is 17 plus the id, thus 20
             // for RMON.
             for (u32 i = 0; i < 4; i++) {
                 EXPECT_EQ(g[i].id, i);
                 EXPECT_EQ(g[i].ss, 17 + i);
             }
             EXPECT_EQ(g[0].stats, (stats{{0, 1}}));
             // Counters 0 and 21 are the first and the last of the 22 MAC counters; the twenty
             // between them are not reported.
             EXPECT_EQ(g[1].stats, (stats{{0, 10}, {21, 3}}));
             EXPECT_EQ(g[2].stats, (stats{{2, 8}}));
             EXPECT_EQ(g[3].stats, (stats{{3, 2}}));
             // Four entries for four groups: each hook was called once, with the default source.
             EXPECT_EQ(H().srcs, (std::vector<u32>{0, 0, 0, 0}));
         },
         {}, nullptr, -1, HDR},
        {"GET of RMON: histograms up to the range of zeros, counts not reported left out", with([] {
             group_hooks();
             // Three ranges are filled and the fourth stays zero from the reset, which ends the
             // table.
             H().ranges[0] = {64, 64};
             H().ranges[1] = {65, 127};
             H().ranges[2] = {128, 255};
             H().rmon.hist[0] = 1;
             H().rmon.hist[2] = 3;
             H().rmon.hist[3] = 99;  // past the end of the table
             H().rmon.hist_tx[1] = 4;
             H().rmon.undersize_pkts = 2;
         }),
         ETHTOOL_MSG_STATS_GET, groups({"rmon"}), 0, 0, "",
         [](const std::vector<attr_view>& a) {
             auto g = groups_of(a);
             ASSERT_EQ(g.size(), 1u);
             // The order is id, string set, two receive buckets, one transmit bucket, then the
             // plain counter.
             EXPECT_EQ(g[0].order, (std::vector<int>{2, 3, 5, 5, 6, 4}));
             // The receive bucket for 65 to 127 was never set and is skipped without ending the
             // list, so 128 to 255 still follows. The 99 belongs to the zero range and is not
             // read.
             EXPECT_EQ(g[0].rx, (std::vector<group::bucket>{{64, 64, 1}, {128, 255, 3}}));
             // Receive and transmit share the ranges but are filtered separately, so here the
             // middle range is the one that appears.
             EXPECT_EQ(g[0].tx, (std::vector<group::bucket>{{65, 127, 4}}));
             EXPECT_EQ(g[0].stats, (stats{{0, 2}}));
         },
         {}, nullptr, -1, HDR},
        {"GET of the preemptable MAC on a device without MAC merge layer", with(group_hooks), ETHTOOL_MSG_STATS_GET,
         groups({"eth-mac"}, 2), 0, -EOPNOTSUPP, "ethtool_nl: Device does not support MAC merge layer", nullptr, {},
         [] {
             // The source is checked against the device before any group hook runs, so none of
             // them logged a call.
             EXPECT_TRUE(H().srcs.empty());
             EXPECT_EQ(fake().begins, fake().completes);
         },
         0, HDR},
        {"GET of the express MAC: the driver is asked for it", with([] {
             group_hooks();
             mm_hooks();
         }),
         ETHTOOL_MSG_STATS_GET, groups({"eth-mac", "eth-ctrl"}, 1), 0, 0, "",
         [](const std::vector<attr_view>& a) {
             // One source applies to the whole request: it is echoed once and handed to both
             // hooks.
             EXPECT_EQ(at(a, ETHTOOL_A_STATS_SRC)->u32v(), 1u);
             EXPECT_EQ(H().srcs, (std::vector<u32>{1, 1}));
         },
         {}, nullptr, -1, HDR},
        {"GET of source 3 fails the policy", with(group_hooks), ETHTOOL_MSG_STATS_GET, groups({"eth-mac"}, 3), 0,
         -ERANGE, "integer out of range", nullptr, {}, nullptr, ETHTOOL_A_STATS_SRC, HDR},
        {"GET with the statistics flag in the header is refused", with(group_hooks), ETHTOOL_MSG_STATS_GET,
         groups({"eth-mac"}), ETHTOOL_FLAG_STATS, -EINVAL, "reserved bit set", nullptr, {}, nullptr,
         ETHTOOL_A_HEADER_FLAGS, HDR},
    });
}

// A driver whose two MACs report different counters, for the aggregation
// helpers: the express MAC counts 1 of the first counter and 2 of the
// second, the preemptable MAC 10 of the first and 5 of the third.
std::vector<u32> agg_srcs;
// Member pointers let one body serve both counter structs. The checks require each MAC to be
// queried with counters still marked as not set; passing the first MAC's result to the second call
// would fail them. The first counter is reported by both MACs, the second and third by one each,
// which covers the cases of adding and of taking over a single value.
template <typename R>
void two_macs(R* r, u64 R::*a, u64 R::*b, u64 R::*c)
{
    agg_srcs.push_back(r->src);
    EXPECT_EQ(r->*a, ETHTOOL_STAT_NOT_SET);
    EXPECT_EQ(r->*b, ETHTOOL_STAT_NOT_SET);
    EXPECT_EQ(r->*c, ETHTOOL_STAT_NOT_SET);
    if (r->src == ETHTOOL_MAC_STATS_SRC_EMAC) {
        r->*a = 1;
        r->*b = 2;
    } else if (r->src == ETHTOOL_MAC_STATS_SRC_PMAC) {
        r->*a = 10;
        r->*c = 5;
    }
}
void agg_mac(net_device*, ethtool_eth_mac_stats* s)
{
    two_macs(s, &ethtool_eth_mac_stats::FramesTransmittedOK, &ethtool_eth_mac_stats::LateCollisions,
             &ethtool_eth_mac_stats::FrameTooLongErrors);
}
void agg_ctrl(net_device*, ethtool_eth_ctrl_stats* s)
{
    two_macs(s, &ethtool_eth_ctrl_stats::MACControlFramesTransmitted,
             &ethtool_eth_ctrl_stats::MACControlFramesReceived, &ethtool_eth_ctrl_stats::UnsupportedOpcodesReceived);
}
// Sets the transmit counter for both MACs, 4 and 6, and never the receive counter, so the sum
// should be 10 and the other stay unset.
void agg_pause(net_device*, ethtool_pause_stats* s)
{
    agg_srcs.push_back(s->src);
    s->tx_pause_frames = s->src == ETHTOOL_MAC_STATS_SRC_EMAC ? 4 : 6;
}
// Reports nothing for either MAC, to show that two unset values do not add up to a number.
void agg_phy(net_device*, ethtool_eth_phy_stats* s) { agg_srcs.push_back(s->src); }
void agg_rmon(net_device*, ethtool_rmon_stats* s, const ethtool_rmon_hist_range** ranges)
{
    agg_srcs.push_back(s->src);
    // Static because the caller reads the table through the pointer after this function has
    // returned. The zero range ends it.
    static const ethtool_rmon_hist_range r[] = {{64, 64}, {65, 127}, {0, 0}};
    *ranges = r;
    if (s->src == ETHTOOL_MAC_STATS_SRC_EMAC) {
        // The first receive bucket is counted by both MACs (3 + 4 = 7), the second by the
        // preemptable MAC alone, and the transmit bucket and the fragments by the express MAC
        // alone.
        s->hist[0] = 3;
        s->hist_tx[1] = 1;
        s->fragments = 7;
    } else {
        s->hist[0] = 4;
        s->hist[1] = 2;
    }
}

// Calls the driver helpers directly, without a socket. Each block clears the source log,
// aggregates one kind of counter and checks that both MACs were asked, the express one first.
TEST_F(CountersMsgTest, aggregation_adds_both_macs_counter_by_counter)
{
    fake().ops.get_eth_mac_stats = agg_mac;
    fake().ops.get_eth_ctrl_stats = agg_ctrl;
    fake().ops.get_pause_stats = agg_pause;
    fake().ops.get_eth_phy_stats = agg_phy;
    fake().ops.get_rmon_stats = agg_rmon;
    const std::vector<u32> both = {ETHTOOL_MAC_STATS_SRC_EMAC, ETHTOOL_MAC_STATS_SRC_PMAC};

    agg_srcs.clear();
    ethtool_eth_mac_stats mac;
    // The struct starts with zeros in every counter, so the "not set" mark expected below can only
    // have been written by the helper.
    std::memset(&mac, 0, sizeof(mac));
    ethtool_aggregate_mac_stats(dev, &mac);
    EXPECT_EQ(agg_srcs, both);
    // Both MACs report this one: 1 + 10 = 11.
    EXPECT_EQ(mac.FramesTransmittedOK, 11u);
    // Reported by one MAC only, the value is taken as it is; adding the other MAC's all-ones mark
    // would wrap around to 1.
    EXPECT_EQ(mac.LateCollisions, 2u);
    EXPECT_EQ(mac.FrameTooLongErrors, 5u);
    // Neither MAC reports it, so the result must stay marked as not set and not become zero.
    EXPECT_EQ(mac.FramesReceivedOK, ETHTOOL_STAT_NOT_SET);

    agg_srcs.clear();
    ethtool_eth_ctrl_stats ctrl = {};
    ethtool_aggregate_ctrl_stats(dev, &ctrl);
    EXPECT_EQ(agg_srcs, both);
    EXPECT_EQ(ctrl.MACControlFramesTransmitted, 11u);
    EXPECT_EQ(ctrl.MACControlFramesReceived, 2u);
    EXPECT_EQ(ctrl.UnsupportedOpcodesReceived, 5u);

    agg_srcs.clear();
    ethtool_pause_stats pause = {};
    ethtool_aggregate_pause_stats(dev, &pause);
    EXPECT_EQ(agg_srcs, both);
    // 4 from the express MAC plus 6 from the preemptable one.
    EXPECT_EQ(pause.tx_pause_frames, 10u);
    EXPECT_EQ(pause.rx_pause_frames, ETHTOOL_STAT_NOT_SET);

    agg_srcs.clear();
    ethtool_eth_phy_stats phy = {};
    ethtool_aggregate_phy_stats(dev, &phy);
    EXPECT_EQ(agg_srcs, both);
    EXPECT_EQ(phy.SymbolErrorDuringCarrier, ETHTOOL_STAT_NOT_SET);

    agg_srcs.clear();
    ethtool_rmon_stats rmon = {};
    ethtool_aggregate_rmon_stats(dev, &rmon);
    EXPECT_EQ(agg_srcs, both);
    // The histograms follow the same rule bucket by bucket: 3 + 4 = 7 here, a single value in the
    // next, and the mark where neither MAC counted.
    EXPECT_EQ(rmon.hist[0], 7u);
    EXPECT_EQ(rmon.hist[1], 2u);
    EXPECT_EQ(rmon.hist[2], ETHTOOL_STAT_NOT_SET);
    EXPECT_EQ(rmon.hist_tx[1], 1u);
    EXPECT_EQ(rmon.hist_tx[0], ETHTOOL_STAT_NOT_SET);
    EXPECT_EQ(rmon.fragments, 7u);
    EXPECT_EQ(rmon.jabbers, ETHTOOL_STAT_NOT_SET);
}

// Every counter reported with all lanes and a full histogram table: each
// GET still fits the size it announced, in both bitset forms.
TEST_F(CountersMsgTest, replies_with_every_counter_fit_their_announced_size)
{
    console_capture cap;
    int fd = genl_socket();
    fake().fill();
    pause_hooks();
    mm_hooks();
    group_hooks();
    fake().ops.get_fec_stats = t_fec_stats;
    // The first round uses small counters and list-form bitsets, the second huge counters and
    // compact bitsets.
    for (int i = 0; i < 2; i++) {
        reset_hooks();
        // The second value is one below all ones, the largest that is still a counter: all ones
        // itself would mean "not set" and drop the attributes this test needs.
        u64 v = i ? ~0ull - 1 : 1;
        H().pause.tx_pause_frames = H().pause.rx_pause_frames = v;
        // Fills the totals and every lane, so each FEC counter has its longest payload.
        std::fill_n(reinterpret_cast<u64*>(&H().fec), sizeof(ethtool_fec_stats) / 8, v);
        std::fill_n(reinterpret_cast<u64*>(&H().mm_stats), 6, v);
        H().phy.SymbolErrorDuringCarrier = v;
        // Runs from the first counter across the members behind it, with the same count as in
        // reset_hooks; the two must be changed together.
        std::fill_n(&H().mac.FramesTransmittedOK, 22, v);
        std::fill_n(&H().ctrl.MACControlFramesTransmitted, 3, v);
        std::fill_n(&H().rmon.undersize_pkts, 24, v);
        // Gives {1, 99} for the first range and {901, 999} for the tenth. The entry after the last
        // stays zero from the reset and ends the table.
        for (unsigned r = 0; r < ETHTOOL_RMON_HIST_MAX; r++)
            H().ranges[r] = {u16(100 * r + 1), u16(100 * r + 99)};
        H().mm = {128, 128, 4, true, true, true, true, 252, 252};
        fake().st.pause = {0, 1, 1, 1};
        fake().st.fec = {0, ETHTOOL_FEC_LLRS, 0x3f, 0};
        u32 flags = ETHTOOL_FLAG_STATS | (i ? ETHTOOL_FLAG_COMPACT_BITSETS : 0);
        for (u8 cmd : {u8(ETHTOOL_MSG_PAUSE_GET), u8(ETHTOOL_MSG_FEC_GET), u8(ETHTOOL_MSG_MM_GET)}) {
            SCOPED_TRACE(int(cmd));
            attrs_builder a;
            a.nest(1, header(flags));
            auto r = request(fd, genl_msg(cmd, a));
            EXPECT_EQ(ack_of(r), 0);
            // The pause and FEC replies are numbered one above their requests, while the MAC merge
            // reply has the same number as its request.
            EXPECT_EQ(replies(r, u8(cmd == ETHTOOL_MSG_MM_GET ? cmd : cmd + 1)).size(), 1u);
        }
        attrs_builder a;
        // The statistics flag is left out here because this message refuses it in its header, as
        // the table above shows.
        a.nest(ETHTOOL_A_STATS_HEADER, header(i ? ETHTOOL_FLAG_COMPACT_BITSETS : 0));
        // Asking for the express MAC works only because the MAC merge hooks were installed above.
        groups({"eth-phy", "eth-mac", "eth-ctrl", "rmon"}, 1)(a);
        auto r = request(fd, genl_msg(ETHTOOL_MSG_STATS_GET, a));
        EXPECT_EQ(ack_of(r), 0) << ack_msg(r);
        auto rep = replies(r, ETHTOOL_MSG_STATS_GET_REPLY);
        ASSERT_EQ(rep.size(), 1u);
        auto g = groups_of(msg_attrs(rep[0]));
        ASSERT_EQ(g.size(), 4u);
        // The full counts prove that the replies were really at their largest: 22 MAC counters,
        // and ten buckets in each direction.
        EXPECT_EQ(g[1].stats.size(), 22u);
        EXPECT_EQ(g[3].rx.size(), 10u);
        EXPECT_EQ(g[3].tx.size(), 10u);
    }
    // A reply that outgrows its announced size would leave a console message with this word; one
    // check after both rounds covers all the requests.
    EXPECT_EQ(cap.text().find("calculated"), std::string::npos) << cap.text();
}

}  // namespace
}  // namespace ethtest
