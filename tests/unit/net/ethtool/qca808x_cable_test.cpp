// Cable tests over user sockets on a PHY that runs the Qualcomm Atheros
// library's QCA808x cable-test operations against a model of the chip's
// diagnostics: the PHY library starts the test, announces it, runs the
// diagnostic from its state machine and reports each pair's result and
// fault length when it completes; a diagnostic that never ends is aborted
// with an empty report; TDR requests are checked before they reach the PHY.
#include "drivers/net/phy/phy_support.h"
#include "msg_table.h"

#include <orvek/host/qca808x_model.h>

#include "qcom/qcom.h"

namespace ethtest {
namespace {

constexpr u32 QCA808X_MODEL_ID = 0x004dd101;
constexpr int PHY_ADDR = 1;

// The chip starts its diagnostic when the status is asked for: nothing to
// prepare.
int qca808x_model_cable_test_start(phy_device*) { return 0; }

phy_driver qca808x_model_driver = {
    .mdiodrv = {},
    .phy_id = QCA808X_MODEL_ID,
    .name = "QCA808x cable-test model PHY",
    .phy_id_mask = 0xffffffff,
    .cable_test_start = qca808x_model_cable_test_start,
    .cable_test_get_status = qca808x_cable_test_get_status,
};

void no_link_change(net_device*) {}

class Qca808xCableTest : public MsgTableTest {
protected:
    phy_test::test_bus tb;
    host_qca808x q{};
    phy_device* phydev = nullptr;
    bool started = false;

    static void SetUpTestSuite() { ASSERT_EQ(phy_driver_register(&qca808x_model_driver, nullptr), 0); }
    static void TearDownTestSuite() { phy_driver_unregister(&qca808x_model_driver); }

    void SetUp() override
    {
        MsgTableTest::SetUp();
        // The PHY library's operations, as it installs them at start-up.
        const ethtool_phy_ops* ops = ethtool_get_phy_ops();
        ASSERT_NE(ops, nullptr);
        ASSERT_EQ(ops->start_cable_test, phy_start_cable_test);
        tb.alloc(1u << PHY_ADDR, QCA808X_MODEL_ID);
        host_qca808x_attach(&q, tb.phy[PHY_ADDR]);
        ASSERT_EQ(tb.reg(), 0);
        phydev = mdiobus_get_phy(tb.bus, PHY_ADDR);
        ASSERT_NE(phydev, nullptr);
        ASSERT_EQ(phydev->drv, &qca808x_model_driver);
        ASSERT_EQ(phy_connect_direct(dev, phydev, no_link_change, PHY_INTERFACE_MODE_RGMII), 0);
        phy_start(phydev);
        started = true;
        pump(50);
    }
    void TearDown() override
    {
        if (phydev) {
            if (started)
                phy_stop(phydev);
            phy_disconnect(phydev);
        }
        host_qca808x_detach(&q);
        tb.destroy();
        MsgTableTest::TearDown();
    }
    // Lets the PHY's state machine and the model's timed events run.
    static void pump(unsigned ms) { msleep(ms); }

    // The cable the next diagnostic finds: each pair's code and distance.
    void cable(std::initializer_list<host_qca808x_pair> pairs)
    {
        int p = 0;
        for (const host_qca808x_pair& c : pairs)
            q.pair[p++] = c;
    }

    // Starts a plain test; the acknowledgement's error.
    int start_test(int fd)
    {
        attrs_builder a;
        a.nest(ETHTOOL_A_CABLE_TEST_HEADER, header());
        return ack_of(request(fd, genl_msg(ETHTOOL_MSG_CABLE_TEST_ACT, a)));
    }

    // Cable-test notifications arriving on mon within a second of virtual
    // time, until the completed one.
    std::vector<std::vector<attr_view>> reports_until_completed(int mon)
    {
        std::vector<std::vector<attr_view>> out;
        for (int i = 0; i < 20; i++) {
            for (const nl_msg& m : drain(mon)) {
                if (m.h.nlmsg_type != ethtool_genl_family.id || genl_cmd(m) != ETHTOOL_MSG_CABLE_TEST_NTF)
                    continue;
                out.push_back(msg_attrs(m));
                const attr_view* s = at(out.back(), ETHTOOL_A_CABLE_TEST_NTF_STATUS);
                if (s && s->data[0] == ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED)
                    return out;
            }
            pump(50);
        }
        return out;
    }
};

// One entry of a completed report: a pair's result code, or a pair's fault
// length (code -1).
struct entry {
    u8 pair;
    int code;
    u32 cm;
    bool operator==(const entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const entry& e)
{
    return e.code >= 0 ? os << "pair " << int(e.pair) << " result " << e.code
                       : os << "pair " << int(e.pair) << " at " << e.cm << " cm";
}

std::vector<entry> entries_of(const std::vector<attr_view>& report)
{
    std::vector<entry> out;
    const attr_view* nest = at(report, ETHTOOL_A_CABLE_TEST_NTF_NEST);
    if (!nest)
        return out;
    for (const attr_view& e : attrs_of(*nest)) {
        auto in = attrs_of(e);
        if ((e.type & NLA_TYPE_MASK) == ETHTOOL_A_CABLE_NEST_RESULT)
            out.push_back({nltest::find_attr(in, ETHTOOL_A_CABLE_RESULT_PAIR)->data[0],
                           nltest::find_attr(in, ETHTOOL_A_CABLE_RESULT_CODE)->data[0], 0});
        else
            out.push_back({nltest::find_attr(in, ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR)->data[0], -1,
                           nltest::find_attr(in, ETHTOOL_A_CABLE_FAULT_LENGTH_CM)->u32v()});
    }
    return out;
}

constexpr int OK = ETHTOOL_A_CABLE_RESULT_CODE_OK, OPEN = ETHTOOL_A_CABLE_RESULT_CODE_OPEN,
              SAME = ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT, CROSS = ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
              UNSPEC = ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC;

TEST_F(Qca808xCableTest, a_test_is_started_then_completed_with_each_pairs_result_and_length)
{
    struct row {
        const char* what;
        std::initializer_list<host_qca808x_pair> cable;
        std::vector<entry> report;
    };
    const row rows[] = {
        {"a good cable", {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{0, OK, 0}, {1, OK, 0}, {2, OK, 0}, {3, OK, 0}}},
        // 0.824 m a step: 10 steps are 824 cm.
        {"an open pair, a short within a pair and one across pairs",
         {{1, 0}, {2, 10}, {3, 5}, {6, 20}},
         {{0, OK, 0}, {1, OPEN, 0}, {1, -1, 824}, {2, SAME, 0}, {2, -1, 412}, {3, CROSS, 0}, {3, -1, 1648}}},
        {"the other cross-pair codes, at the far end of the range",
         {{4, 255}, {8, 1}, {12, 0}, {15, 100}},
         {{0, CROSS, 0}, {0, -1, 21012}, {1, CROSS, 0}, {1, -1, 82}, {2, CROSS, 0}, {2, -1, 0}, {3, CROSS, 0},
          {3, -1, 8240}}},
        {"codes without a meaning give no length", {{0, 9}, {5, 9}, {9, 9}, {13, 9}},
         {{0, UNSPEC, 0}, {1, UNSPEC, 0}, {2, UNSPEC, 0}, {3, UNSPEC, 0}}},
    };
    int fd = genl_socket();
    int mon = genl_socket(true);
    unsigned tests = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        cable(c.cable);
        drain(mon);
        ASSERT_EQ(start_test(fd), 0);
        // The link is down for the test, and the test is announced at once.
        EXPECT_TRUE(netif_testing(dev));
        auto r = reports_until_completed(mon);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(status_of(r[0]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
        EXPECT_EQ(at(r[0], ETHTOOL_A_CABLE_TEST_NTF_NEST), nullptr);
        EXPECT_EQ(status_of(r[1]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
        for (const auto& n : r) {
            auto hdr = attrs_of(*at(n, ETHTOOL_A_CABLE_TEST_NTF_HEADER));
            EXPECT_EQ(nltest::find_attr(hdr, ETHTOOL_A_HEADER_DEV_NAME)->str(), std::string(dev->name));
        }
        EXPECT_EQ(entries_of(r[1]), c.report);
        // The diagnostic ran once on the chip, and the PHY is back in
        // service.
        EXPECT_EQ(q.tests, ++tests);
        EXPECT_FALSE(netif_testing(dev));
        EXPECT_NE(phydev->state, PHY_CABLETEST);
        EXPECT_EQ(phydev->skb, nullptr);
    }
}

TEST_F(Qca808xCableTest, a_diagnostic_that_never_ends_is_aborted_with_an_empty_report)
{
    q.stuck = true;
    int fd = genl_socket();
    int mon = genl_socket(true);
    socktest::console_capture cap;
    ASSERT_EQ(start_test(fd), 0);
    auto r = reports_until_completed(mon);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(status_of(r[0]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
    EXPECT_EQ(status_of(r[1]), ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED);
    ASSERT_NE(at(r[1], ETHTOOL_A_CABLE_TEST_NTF_NEST), nullptr);
    EXPECT_TRUE(entries_of(r[1]).empty());
    EXPECT_NE(cap.text().find("at803x_cdt_wait_for_completion failed: -110"), std::string::npos) << cap.text();
    EXPECT_FALSE(netif_testing(dev));
    EXPECT_NE(phydev->state, PHY_CABLETEST);
    // A diagnostic that works again reports normally.
    q.stuck = false;
    cable({{2, 3}, {1, 0}, {1, 0}, {1, 0}});
    ASSERT_EQ(start_test(fd), 0);
    r = reports_until_completed(mon);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(entries_of(r[1]),
              (std::vector<entry>{{0, OPEN, 0}, {0, -1, 247}, {1, OK, 0}, {2, OK, 0}, {3, OK, 0}}));
}

TEST_F(Qca808xCableTest, a_phy_not_started_refuses)
{
    phy_stop(phydev);
    started = false;
    run({
        {"plain test", nullptr, ETHTOOL_MSG_CABLE_TEST_ACT, nullptr, 0, -EBUSY,
         "PHY not configured. Try setting interface up", nullptr, {}, nullptr},
    });
    EXPECT_EQ(q.tests, 0u);
    EXPECT_FALSE(netif_testing(dev));
}

attrs_builder tdr_cfg(u32 first, u32 last, u32 step)
{
    attrs_builder c;
    c.u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST, first)
        .u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST, last)
        .u32a(ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP, step);
    return c;
}

TEST_F(Qca808xCableTest, tdr_requests_are_checked_before_the_phy_which_has_no_tdr)
{
    auto with = [](u32 first, u32 last, u32 step) {
        return [=](attrs_builder& a) { a.nest(ETHTOOL_A_CABLE_TEST_TDR_CFG, tdr_cfg(first, last, step)); };
    };
    run({
        {"first 2000 and last 1000", nullptr, ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with(2000, 1000, 100), 0, -EINVAL,
         "invalid first/last parameter", nullptr, {}, nullptr, 0},
        {"step 200 over 0-100", nullptr, ETHTOOL_MSG_CABLE_TEST_TDR_ACT, with(0, 100, 200), 0, -EINVAL,
         "step parameter too big", nullptr, {}, nullptr, ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP},
        {"a valid configuration reaches a PHY without TDR", nullptr, ETHTOOL_MSG_CABLE_TEST_TDR_ACT,
         with(0, 1000, 100), 0, -EOPNOTSUPP, "PHY driver does not support cable test TDR", nullptr, {}, nullptr},
        {"the defaults likewise", nullptr, ETHTOOL_MSG_CABLE_TEST_TDR_ACT, nullptr, 0, -EOPNOTSUPP,
         "PHY driver does not support cable test TDR", nullptr, {}, nullptr},
    });
    EXPECT_EQ(q.tests, 0u);
    EXPECT_FALSE(netif_testing(dev));
    EXPECT_EQ(phydev->skb, nullptr);
}

}  // namespace
}  // namespace ethtest
