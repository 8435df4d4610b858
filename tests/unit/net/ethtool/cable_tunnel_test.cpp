// Cable tests and tunnel information over user sockets: starting plain and
// TDR tests in a fake PHY (the started notification, the TDR checks), the
// completed report built with the result helpers, and the UDP tunnel port
// tables of a device for one device and as a dump.
#include <cstring>

#include "msg_table.h"

#include <orvek/mutex.h>
#include <orvek/phy.h>
#include <orvek/slab.h>
#include <orvek/udp_tunnel.h>

namespace ethtest {
namespace {

// What the fake PHY operations were asked, and what they answer.
struct cable_phy {
    int starts = 0, tdr_starts = 0;
    int answer = 0;
    phy_tdr_config cfg = {};
};
cable_phy& C()
{
    static cable_phy c;
    return c;
}
int t_start(phy_device*, netlink_ext_ack* extack)
{
    C().starts++;
    if (C().answer)
        nl_set_err_msg(extack, "cable test refused");
    return C().answer;
}
int t_start_tdr(phy_device*, netlink_ext_ack*, const void* cfg)
{
    C().tdr_starts++;
    C().cfg = *static_cast<const phy_tdr_config*>(cfg);
    return C().answer;
}
const ethtool_phy_ops cable_ops = {
    .get_sset_count = nullptr,
    .get_strings = nullptr,
    .get_stats = nullptr,
    .get_plca_cfg = nullptr,
    .set_plca_cfg = nullptr,
    .get_plca_status = nullptr,
    .start_cable_test = t_start,
    .start_cable_test_tdr = t_start_tdr,
};
const ethtool_phy_ops plain_only_ops = {
    .get_sset_count = nullptr,
    .get_strings = nullptr,
    .get_stats = nullptr,
    .get_plca_cfg = nullptr,
    .set_plca_cfg = nullptr,
    .get_plca_status = nullptr,
    .start_cable_test = t_start,
    .start_cable_test_tdr = nullptr,
};

// The PHY table is installed under RTNL, as the PHY library does.
void set_phy_ops(const ethtool_phy_ops* ops)
{
    rtnl_lock();
    ethtool_set_ethtool_phy_ops(ops);
    rtnl_unlock();
}

class CableTest : public MsgTableTest {
protected:
    phy_device* phy = nullptr;
    const ethtool_phy_ops* saved_ops = nullptr;
    void SetUp() override
    {
        MsgTableTest::SetUp();
        C() = cable_phy{};
        phy = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
        ASSERT_NE(phy, nullptr);
        mutex_init(&phy->lock);
        phy->attached_dev = dev;
        dev->phydev = phy;
        saved_ops = ethtool_get_phy_ops();
        set_phy_ops(&cable_ops);
    }
    void TearDown() override
    {
        set_phy_ops(saved_ops);
        if (dev)
            dev->phydev = nullptr;
        ethnl_cable_test_free(phy);
        kfree(phy);
        MsgTableTest::TearDown();
    }
};

attrs_builder tdr_cfg(int first, int last, int step, int pair)
{
    attrs_builder c;
    if (first >= 0)
        c.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, u32(first));
    if (last >= 0)
        c.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST, u32(last));
    if (step >= 0)
        c.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP, u32(step));
    if (pair >= 0)
        c.u8a(ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR, u8(pair));
    return c;
}
std::function<void(attrs_builder&)> with_cfg(int first, int last, int step, int pair)
{
    return [=](attrs_builder& a) { a.nest(ETHTOOL_A_CABLE_TEST_TDR_CFG, tdr_cfg(first, last, step, pair)); };
}

TEST_F(CableTest, starting_tests)
{
    auto fresh = [](int answer = 0) {
        return [answer] {
            C() = cable_phy{};
            C().answer = answer;
            set_phy_ops(&cable_ops);
        };
    };
    auto started = [&](int ntf) {
        return [this, ntf] {
            EXPECT_EQ(types_of(last_ntf), (std::vector<int>{ETHTOOL_A_CABLE_TEST_NTF_HEADER, ETHTOOL_A_CABLE_TEST_NTF_STATUS}));
            EXPECT_EQ(status_of(last_ntf), ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
            auto hdr = attrs_of(*at(last_ntf, ETHTOOL_A_CABLE_TEST_NTF_HEADER));
            EXPECT_EQ(nltest::find_attr(hdr, ETHTOOL_A_HEADER_DEV_NAME)->str(), std::string(dev->name));
            EXPECT_EQ(ntf == ETHTOOL_MSG_CABLE_TEST_NTF ? C().starts : C().tdr_starts, 1);
        };
    };
    auto not_started = [] {
        EXPECT_EQ(C().starts, 0);
        EXPECT_EQ(C().tdr_starts, 0);
    };
    run({
        {"a plain test starts and is announced", fresh(), ETHTOOL_MSG_CABLE_TEST_ACT, nullptr, 0, 0, "", nullptr,
         {ETHTOOL_MSG_CABLE_TEST_NTF}, started(ETHTOOL_MSG_CABLE_TEST_NTF)},
        {"a test the PHY refuses is not announced", fresh(-EBUSY), ETHTOOL_MSG_CABLE_TEST_ACT, nullptr, 0, -EBUSY,
         "cable test refused", nullptr, {}, nullptr},
        {"without the PHY operations", [] {
             C() = cable_phy{};
             set_phy_ops(nullptr);
         }, ETHTOOL_MSG_CABLE_TEST_ACT,
         nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, not_started},
        {"a TDR test without configuration uses the defaults", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, nullptr, 0,
         0, "", nullptr, {ETHTOOL_MSG_CABLE_TEST_TDR_NTF}, [=] {
             started(ETHTOOL_MSG_CABLE_TEST_TDR_NTF)();
             EXPECT_EQ(C().cfg.first, 100u);
             EXPECT_EQ(C().cfg.last, 15000u);
             EXPECT_EQ(C().cfg.step, 100u);
             EXPECT_EQ(C().cfg.pair, PHY_PAIR_ALL);
         }},
        {"a TDR test takes the given values", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(200, 1000, 50, 2), 0,
         0, "", nullptr, {ETHTOOL_MSG_CABLE_TEST_TDR_NTF}, [] {
             EXPECT_EQ(C().cfg.first, 200u);
             EXPECT_EQ(C().cfg.last, 1000u);
             EXPECT_EQ(C().cfg.step, 50u);
             EXPECT_EQ(C().cfg.pair, 2);
         }},
        {"a TDR test of the full length in one step, pair 255 read as all pairs", fresh(),
         ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(0, 15000, 15000, 255), 0, 0, "", nullptr,
         {ETHTOOL_MSG_CABLE_TEST_TDR_NTF}, [] {
             EXPECT_EQ(C().cfg.step, 15000u);
             EXPECT_EQ(C().cfg.pair, PHY_PAIR_ALL);
         }},
        {"pair 4", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(-1, -1, -1, 4), 0, -EINVAL,
         "invalid pair parameter", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR},
        {"first beyond 15000", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(15001, -1, -1, -1), 0, -EINVAL,
         "invalid first parameter", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST},
        {"last beyond 15000", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(-1, 15001, -1, -1), 0, -EINVAL,
         "invalid last parameter", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST},
        {"first 2000 and last 1000", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(2000, 1000, -1, -1), 0,
         -EINVAL, "invalid first/last parameter", nullptr, {}, not_started, 0},
        {"step 0", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(-1, -1, 0, -1), 0, -EINVAL,
         "invalid step parameter", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP},
        {"step 200 over 0-100", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(0, 100, 200, -1), 0, -EINVAL,
         "step parameter too big", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP},
        {"a configuration without NLA_F_NESTED", fresh(), ETHTOOL_MSG_CABLE_TEST_TDR_ACT,
         [](attrs_builder& a) { a.nest(ETHTOOL_A_CABLE_TEST_TDR_CFG, tdr_cfg(0, 100, 10, -1), false); }, 0, -EINVAL,
         "NLA_F_NESTED is missing", nullptr, {}, not_started, ETHTOOL_A_CABLE_TEST_TDR_CFG},
        {"a TDR test on a PHY without TDR", [] {
             C() = cable_phy{};
             set_phy_ops(&plain_only_ops);
         },
         ETHTOOL_MSG_CABLE_TEST_TDR_ACT, nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, not_started},
        {"a TDR test that the PHY refuses", fresh(-EIO), ETHTOOL_MSG_CABLE_TEST_TDR_ACT, nullptr, 0, -EIO, "",
         nullptr, {}, nullptr},
    });
}

TEST_F(CableTest, a_device_without_phy_refuses_before_reading_the_configuration)
{
    dev->phydev = nullptr;
    run({
        {"plain test", nullptr, ETHTOOL_MSG_CABLE_TEST_ACT, nullptr, 0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
        {"TDR test with a bad configuration", nullptr, ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with_cfg(2000, 1000, -1, -1),
         0, -EOPNOTSUPP, "", nullptr, {}, nullptr},
    });
    EXPECT_EQ(C().starts + C().tdr_starts, 0);
    dev->phydev = phy;
}

// The completed reports that arrive on "monitor".
std::vector<std::vector<attr_view>> reports_on(std::vector<nl_msg> msgs, u8 cmd)
{
    std::vector<std::vector<attr_view>> out;
    for (const nl_msg& m : msgs)
        if (m.h.nlmsg_type == ethtool_genl_family.id && genl_cmd(m) == cmd)
            out.push_back(msg_attrs(m));
    return out;
}

TEST_F(CableTest, a_plain_test_is_started_then_completed_with_each_pairs_result_and_length)
{
    int fd = genl_socket();
    int mon = genl_socket(true);
    attrs_builder a;
    a.nest(ETHTOOL_A_CABLE_TEST_HEADER, header());
    ASSERT_EQ(ack_of(request(fd, genl_msg(ETHTOOL_MSG_CABLE_TEST_ACT, a))), 0);
    // The PHY library reports when the test ends.
    ASSERT_EQ(ethnl_cable_test_alloc(phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
    const u8 codes[4] = {ETHTOOL_A_CABLE_RESULT_CODE_OK, ETHTOOL_A_CABLE_RESULT_CODE_OPEN,
                         ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT, ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT};
    for (u8 p = 0; p < 4; p++)
        EXPECT_EQ(ethnl_cable_test_result(phy, p, codes[p]), 0);
    EXPECT_EQ(ethnl_cable_test_fault_length(phy, ETHTOOL_A_CABLE_PAIR_B, 250), 0);
    EXPECT_EQ(ethnl_cable_test_fault_length(phy, ETHTOOL_A_CABLE_PAIR_C, 1200), 0);
    ethnl_cable_test_finished(phy);
    EXPECT_EQ(phy->skb, nullptr);

    auto r = reports_on(drain(mon), ETHTOOL_MSG_CABLE_TEST_NTF);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(status_of(r[0]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
    EXPECT_EQ(at(r[0], ETHTOOL_A_CABLE_TEST_NTF_NEST), nullptr);
    EXPECT_EQ(status_of(r[1]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
    auto hdr = attrs_of(*at(r[1], ETHTOOL_A_CABLE_TEST_NTF_HEADER));
    EXPECT_EQ(nltest::find_attr(hdr, ETHTOOL_A_HEADER_DEV_INDEX)->u32v(), u32(dev->ifindex));
    ASSERT_NE(at(r[1], ETHTOOL_A_CABLE_TEST_NTF_NEST), nullptr);
    auto nest = attrs_of(*at(r[1], ETHTOOL_A_CABLE_TEST_NTF_NEST));
    ASSERT_EQ(nest.size(), 6u);
    for (u8 p = 0; p < 4; p++) {
        EXPECT_EQ(nest[p].type & NLA_TYPE_MASK, ETHTOOL_A_CABLE_NEST_RESULT);
        auto e = attrs_of(nest[p]);
        EXPECT_EQ(nltest::find_attr(e, ETHTOOL_A_CABLE_RESULT_PAIR)->data, std::vector<u8>{p});
        EXPECT_EQ(nltest::find_attr(e, ETHTOOL_A_CABLE_RESULT_CODE)->data, std::vector<u8>{codes[p]});
    }
    const std::pair<u8, u32> lengths[2] = {{1, 250}, {2, 1200}};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nest[4 + i].type & NLA_TYPE_MASK, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH);
        auto e = attrs_of(nest[4 + i]);
        EXPECT_EQ(nltest::find_attr(e, ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR)->data,
                  std::vector<u8>{lengths[i].first});
        EXPECT_EQ(nltest::find_attr(e, ETHTOOL_A_CABLE_FAULT_LENGTH_CM)->u32v(), lengths[i].second);
    }
}

TEST_F(CableTest, a_tdr_report_carries_step_amplitudes_and_pulse)
{
    int mon = genl_socket(true);
    ASSERT_EQ(ethnl_cable_test_alloc(phy, ETHTOOL_MSG_CABLE_TEST_TDR_NTF), 0);
    EXPECT_EQ(ethnl_cable_test_pulse(phy, 1000), 0);
    EXPECT_EQ(ethnl_cable_test_step(phy, 100, 1500, 100), 0);
    EXPECT_EQ(ethnl_cable_test_amplitude(phy, ETHTOOL_A_CABLE_PAIR_A, -120), 0);
    EXPECT_EQ(ethnl_cable_test_amplitude(phy, ETHTOOL_A_CABLE_PAIR_D, 300), 0);
    ethnl_cable_test_finished(phy);
    auto r = reports_on(drain(mon), ETHTOOL_MSG_CABLE_TEST_TDR_NTF);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(status_of(r[0]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
    auto nest = attrs_of(*at(r[0], ETHTOOL_A_CABLE_TEST_NTF_NEST));
    ASSERT_EQ(nest.size(), 4u);
    EXPECT_EQ(types_of(nest), (std::vector<int>{ETHTOOL_A_CABLE_TDR_NEST_PULSE, ETHTOOL_A_CABLE_TDR_NEST_STEP,
                                                ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE,
                                                ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE}));
    auto s16_of = [](const attr_view& v) {
        s16 x;
        EXPECT_EQ(v.data.size(), 2u);
        std::memcpy(&x, v.data.data(), 2);
        return x;
    };
    auto pulse = attrs_of(nest[0]);
    EXPECT_EQ(s16_of(*nltest::find_attr(pulse, ETHTOOL_A_CABLE_PULSE_mV)), 1000);
    auto step = attrs_of(nest[1]);
    EXPECT_EQ(nltest::find_attr(step, ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE)->u32v(), 100u);
    EXPECT_EQ(nltest::find_attr(step, ETHTOOL_A_CABLE_STEP_LAST_DISTANCE)->u32v(), 1500u);
    EXPECT_EQ(nltest::find_attr(step, ETHTOOL_A_CABLE_STEP_STEP_DISTANCE)->u32v(), 100u);
    auto a0 = attrs_of(nest[2]);
    EXPECT_EQ(nltest::find_attr(a0, ETHTOOL_A_CABLE_AMPLITUDE_PAIR)->data, std::vector<u8>{0});
    EXPECT_EQ(s16_of(*nltest::find_attr(a0, ETHTOOL_A_CABLE_AMPLITUDE_mV)), -120);
    auto a3 = attrs_of(nest[3]);
    EXPECT_EQ(nltest::find_attr(a3, ETHTOOL_A_CABLE_AMPLITUDE_PAIR)->data, std::vector<u8>{3});
    EXPECT_EQ(s16_of(*nltest::find_attr(a3, ETHTOOL_A_CABLE_AMPLITUDE_mV)), 300);
}

TEST_F(CableTest, reports_dropped_unbuilt_or_full)
{
    int mon = genl_socket(true);
    // No report being built: the helpers refuse, finishing sends nothing.
    EXPECT_EQ(ethnl_cable_test_result(phy, 0, 1), -EINVAL);
    EXPECT_EQ(ethnl_cable_test_fault_length(phy, 0, 1), -EINVAL);
    EXPECT_EQ(ethnl_cable_test_step(phy, 1, 2, 1), -EINVAL);
    EXPECT_EQ(ethnl_cable_test_amplitude(phy, 0, 1), -EINVAL);
    EXPECT_EQ(ethnl_cable_test_pulse(phy, 1), -EINVAL);
    ethnl_cable_test_finished(phy);
    // A report freed is not sent.
    ASSERT_EQ(ethnl_cable_test_alloc(phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
    EXPECT_EQ(ethnl_cable_test_result(phy, 0, 1), 0);
    ethnl_cable_test_free(phy);
    EXPECT_EQ(phy->skb, nullptr);
    EXPECT_TRUE(reports_on(drain(mon), ETHTOOL_MSG_CABLE_TEST_NTF).empty());
    // A full report refuses the entry that does not fit and keeps the rest
    // whole.
    ASSERT_EQ(ethnl_cable_test_alloc(phy, ETHTOOL_MSG_CABLE_TEST_NTF), 0);
    int fitted = 0;
    while (ethnl_cable_test_fault_length(phy, u8(fitted % 4), u32(fitted)) == 0)
        fitted++;
    EXPECT_GT(fitted, 100);
    EXPECT_EQ(ethnl_cable_test_fault_length(phy, 0, 0), -EMSGSIZE);
    ethnl_cable_test_finished(phy);
    auto r = reports_on(drain(mon), ETHTOOL_MSG_CABLE_TEST_NTF);
    ASSERT_EQ(r.size(), 1u);
    auto nest = attrs_of(*at(r[0], ETHTOOL_A_CABLE_TEST_NTF_NEST));
    ASSERT_EQ(int(nest.size()), fitted);
    auto last = attrs_of(nest.back());
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(nltest::find_attr(last, ETHTOOL_A_CABLE_FAULT_LENGTH_CM)->u32v(), u32(fitted - 1));
}

// ---- Tunnel information ----

class TunnelTest : public MsgTableTest {
protected:
    udp_tunnel_nic_info info = {};
    void TearDown() override
    {
        if (dev)
            dev->udp_tunnel_nic_info = nullptr;
        MsgTableTest::TearDown();
    }
};

struct table {
    u32 size;
    std::vector<std::string> types;
    std::vector<std::pair<u16, u32>> entries;  // port (host order), type
    bool operator==(const table&) const = default;
};
std::vector<table> tables_of(const std::vector<attr_view>& a)
{
    std::vector<table> out;
    const attr_view* ports = at(a, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
    if (!ports)
        return out;
    for (const attr_view& t : attrs_of(*ports)) {
        EXPECT_EQ(t.type & NLA_TYPE_MASK, ETHTOOL_A_TUNNEL_UDP_TABLE);
        table x;
        auto in = attrs_of(t);
        x.size = nltest::find_attr(in, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE)->u32v();
        bits b = bits_of(*nltest::find_attr(in, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES));
        if (b.names.empty())
            for (unsigned i = 0; i < 3; i++)
                if (b.val & (1u << i))
                    x.types.push_back(std::to_string(i));
        x.types.insert(x.types.end(), b.names.begin(), b.names.end());
        for (const attr_view& e : in) {
            if ((e.type & NLA_TYPE_MASK) != ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY)
                continue;
            auto ea = attrs_of(e);
            const attr_view* port = nltest::find_attr(ea, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT);
            EXPECT_EQ(port->data.size(), 2u);
            x.entries.push_back({u16(port->data[0] << 8 | port->data[1]),
                                 nltest::find_attr(ea, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE)->u32v()});
        }
        out.push_back(x);
    }
    return out;
}

TEST_F(TunnelTest, single_device)
{
    auto desc = [this](u32 flags, std::vector<udp_tunnel_nic_table_info> t) {
        return [this, flags, t] {
            info = {};
            info.flags = flags;
            for (size_t i = 0; i < t.size(); i++)
                info.tables[i] = t[i];
            dev->udp_tunnel_nic_info = &info;
        };
    };
    const u32 VX = UDP_TUNNEL_TYPE_VXLAN, GE = UDP_TUNNEL_TYPE_GENEVE, GPE = UDP_TUNNEL_TYPE_VXLAN_GPE;
    run({
        {"a device without a description", [this] { dev->udp_tunnel_nic_info = nullptr; },
         ETHTOOL_MSG_TUNNEL_INFO_GET, nullptr, 0, -EOPNOTSUPP, "device does not report tunnel offload info", nullptr,
         {}, nullptr, 0},
        {"two tables, without entries", desc(0, {{4, VX | GE}, {2, GPE}}), ETHTOOL_MSG_TUNNEL_INFO_GET, nullptr, 0, 0,
         "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(types_of(a), (std::vector<int>{1, 2}));
             EXPECT_EQ(tables_of(a), (std::vector<table>{{4, {"vxlan", "geneve"}, {}}, {2, {"vxlan-gpe"}, {}}}));
         },
         {}, nullptr},
        {"the list ends at the first empty table", desc(0, {{3, VX}, {0, GE}, {5, GE}}), ETHTOOL_MSG_TUNNEL_INFO_GET,
         nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(tables_of(a), (std::vector<table>{{3, {"vxlan"}, {}}}));
         },
         {}, nullptr},
        {"the IANA VXLAN port, in both bitset forms",
         desc(UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN, {{2, GE}}), ETHTOOL_MSG_TUNNEL_INFO_GET, nullptr,
         ETHTOOL_FLAG_COMPACT_BITSETS, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(tables_of(a), (std::vector<table>{{2, {"1"}, {}}, {1, {}, {{4789, 0}}}}));
         },
         {}, nullptr},
        {"the IANA VXLAN port alone", desc(UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN, {}), ETHTOOL_MSG_TUNNEL_INFO_GET,
         nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) {
             EXPECT_EQ(tables_of(a), (std::vector<table>{{1, {}, {{4789, 0}}}}));
         },
         {}, nullptr},
        {"four full tables and the IANA port fit", desc(UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN,
                                                         {{16, VX | GE | GPE}, {16, VX | GE | GPE}, {8, VX}, {1, GE}}),
         ETHTOOL_MSG_TUNNEL_INFO_GET, nullptr, 0, 0, "",
         [](const std::vector<attr_view>& a) { EXPECT_EQ(tables_of(a).size(), 5u); }, {}, nullptr},
    });
}

TEST_F(TunnelTest, dumps)
{
    int fd = genl_socket();
    auto dump = [&] {
        attrs_builder a;
        a.nest(ETHTOOL_A_TUNNEL_INFO_HEADER, attrs_builder{});
        return request(fd, genl_msg(ETHTOOL_MSG_TUNNEL_INFO_GET, a, NLM_F_REQUEST | NLM_F_DUMP));
    };
    auto done_ok = [](const std::vector<nl_msg>& r) {
        for (const nl_msg& m : r)
            if (m.h.nlmsg_type == NLMSG_DONE)
                return m.error() == 0;
        return false;
    };
    // No device reports tunnel information: no message, no error.
    auto r = dump();
    EXPECT_TRUE(replies(r, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY).empty());
    EXPECT_TRUE(done_ok(r));
    // One device among several does.
    test_nic::options o;
    o.name = "plain%d";
    net_device* plain = test_nic::alloc(o);
    ASSERT_NE(plain, nullptr);
    dev_net_set(plain, netns());
    ASSERT_EQ(register_netdev(plain), 0);
    info.tables[0] = {2, UDP_TUNNEL_TYPE_GENEVE};
    dev->udp_tunnel_nic_info = &info;
    r = dump();
    auto rep = replies(r, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY);
    ASSERT_EQ(rep.size(), 1u);
    auto hdr = attrs_of(*at(msg_attrs(rep[0]), ETHTOOL_A_TUNNEL_INFO_HEADER));
    EXPECT_EQ(nltest::find_attr(hdr, ETHTOOL_A_HEADER_DEV_NAME)->str(), std::string(dev->name));
    EXPECT_EQ(tables_of(msg_attrs(rep[0])), (std::vector<table>{{2, {"geneve"}, {}}}));
    EXPECT_TRUE(done_ok(r));
    // Both do: one message each.
    plain->udp_tunnel_nic_info = &info;
    r = dump();
    EXPECT_EQ(replies(r, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY).size(), 2u);
    EXPECT_TRUE(done_ok(r));
    plain->udp_tunnel_nic_info = nullptr;
    unregister_netdev(plain);
    free_netdev(plain);
}

}  // namespace
}  // namespace ethtest
