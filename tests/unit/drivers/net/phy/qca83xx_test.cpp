// The QCA8337/QCA8327 internal PHY drivers and the Atheros library on the
// PHY model: per-revision set-up, the link-speed quirk, suspend and resume,
// the statistics, and the library's interrupt, status, MDI-X, wake-on-LAN,
// downshift and cable-test operations.
#include "vendor_support.h"

#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/interrupt.h>
#include <orvek/nlattr.h>
#include <orvek/skbuff.h>

#include "qcom/qcom.h"

using namespace orvek;
using namespace phy_test;

namespace {

// Each test builds a PHY model, binds the driver under test to it and calls the driver's hooks or
// the library functions directly. The model keeps a log of bus cycles, read back as text such as
// "w29=003d r30" (register in decimal, value in hex), so the order of accesses is checked as well
// as the final register contents. Clearing the log just before a call separates its traffic from
// that of binding. Register scripts replace chosen reads with fixed values or errors, and the
// cable-test report is parsed straight out of the PHY record.
struct rev_case {
    u32 revision;
    const char* writes;
};

namespace {

// What the cable-test report being built in the PHY record holds so far:
// its result and fault-length entries, and the last of each.
struct cable_report {
    // The -1 defaults tell "no such entry" from result code 0 and from pair 0, which are both real
    // values.
    int results = 0, lengths = 0;
    int last_result = -1, last_pair = -1;
    u32 last_cm = 0;
};

// Walks the netlink message held by the PHY record, so it has to run after ethnl_cable_test_alloc
// and before ethnl_cable_test_free. With no message or no open nest the default report comes back,
// with zero counts and -1 markers.
cable_report read_report(const phy_device* p)
{
    cable_report r;
    if (!p->skb || !p->nest)
        return r;
    // The nest is still open: its entries run to the end of the message.
    const u8* pos = reinterpret_cast<const u8*>(p->nest) + NLA_HDRLEN;
    // The end comes from the message length, not from the nest's own length field, which is not
    // final until the nest is closed.
    const u8* end = p->skb->data + p->skb->len;
    const nlattr* a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const nlattr*>(pos), int(end - pos), rem)
    {
        const nlattr* in;
        int irem;
        if (nla_type(a) == ETHTOOL_A_CABLE_NEST_RESULT) {
            r.results++;
            nla_for_each_nested(in, a, irem)
            {
                if (nla_type(in) == ETHTOOL_A_CABLE_RESULT_CODE)
                    r.last_result = nla_get_u8(in);
            }
        } else if (nla_type(a) == ETHTOOL_A_CABLE_NEST_FAULT_LENGTH) {
            r.lengths++;
            nla_for_each_nested(in, a, irem)
            {
                if (nla_type(in) == ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR)
                    r.last_pair = nla_get_u8(in);
                else if (nla_type(in) == ETHTOOL_A_CABLE_FAULT_LENGTH_CM)
                    r.last_cm = nla_get_u32(in);
            }
        }
    }
    return r;
}

}  // namespace

// The expected strings pin the order as well as the values, because register 29 selects the debug
// register that the following write to 30 fills. An MMD write takes four cycles: "w13=0003
// w14=800d w13=4003 w14=803f" puts 0x803f into register 0x800d of device 3. Revision 4 expects the
// sequence of revision 2 without its first MMD write, the one to register 0x3c of device 7.
TEST(Qca83xx, SetUpPerSwitchRevision)
{
    const rev_case cases[] = {
        {0, "w9=0700"},
        {3, "w9=0700"},
        {1, "w29=0000 w30=02ea w29=003d w30=68a0 w9=0700"},
        {2, "w13=0007 w14=003c w13=4007 w14=0000 w13=0003 w14=800d w13=4003 w14=803f w29=003d w30=6860 "
            "w29=0005 w30=2c46 w29=003c w30=6000 w9=0700"},
        {4, "w13=0003 w14=800d w13=4003 w14=803f w29=003d w30=6860 w29=0005 w30=2c46 w29=003c w30=6000 w9=0700"},
    };
    for (const rev_case& c : cases) {
        vendor_phy v;
        v.make(0x004dd036);
        ASSERT_STREQ(v.driver_name(), "Qualcomm Atheros 8337 internal PHY");
        // Register 9 starts at 0x0300 so that the last write, 0x0700, shows bit 0x0400 being added
        // while the bits already there survive.
        v.model->ctrl1000 = 0x0300;
        // The switch revision reaches the PHY driver through dev_flags, so it must be in place
        // before config_init chooses its sequence.
        v.phydev->dev_flags = c.revision;
        v.clear_log();
        EXPECT_EQ(v.phydev->drv->config_init(v.phydev), 0);
        EXPECT_EQ(v.writes(), c.writes) << "revision " << c.revision;
    }
}

TEST(Qca83xx, RecordsBindAndThe8327ClearsItsQuirkBitFirst)
{
    for (u32 id : {0x004dd033u, 0x004dd034u}) {
        vendor_phy v;
        v.make(id);
        ASSERT_NE(std::string(v.driver_name()).find("8327"), std::string::npos) << v.driver_name();
        v.model->ctrl1000 = 0;
        v.clear_log();
        EXPECT_EQ(v.phydev->drv->config_init(v.phydev), 0);
        // The 17 characters compared end right after "w30=". The test pins the select, read, write
        // order on debug register 0 and leaves the written value open.
        EXPECT_EQ(v.log().substr(0, 17), "w29=0000 r30 w30=") << v.log();
    }
}

// Debug register 0 is scripted to read 0x0010. A running 100 Mbit/s link gives 0x0010 | 0x0004 =
// 0x0014, and a lost link writes 0x0010 back with that bit clear, even though it equals the value
// read. A running gigabit link causes no write at all.
TEST(Qca83xx, LinkChangeSetsTheBitOnlyAt100)
{
    vendor_phy v;
    v.make(0x004dd033);
    reg_script s;
    s.c22[AT803X_DEBUG_DATA] = {0x0010};
    s.install(v.model);
    struct {
        phy_state state;
        int speed;
        const char* writes;
    } cases[] = {
        {PHY_RUNNING, SPEED_100, "w29=0000 w30=0014"},
        {PHY_RUNNING, SPEED_1000, ""},
        {PHY_NOLINK, SPEED_100, "w29=0000 w30=0010"},
    };
    for (auto& c : cases) {
        v.phydev->state = c.state;
        v.phydev->speed = c.speed;
        v.clear_log();
        v.phydev->drv->link_change_notify(v.phydev);
        EXPECT_EQ(v.writes(), c.writes) << c.state << " " << c.speed;
    }
    // The loop forced states into the record by hand, so an idle state is put back before the PHY
    // is torn down.
    v.phydev->state = PHY_READY;
}

// The two chips suspend differently. The 8337 sets the power-down bit and also selects debug
// registers 0x3d and 0x0b. The 8327 merely reduces its control register: 0x3140 loses
// autonegotiation (0x1000) and the 100 Mbit/s bit (0x2000), which leaves 0x0140.
TEST(Qca83xx, SuspendForms)
{
    vendor_phy a;
    a.make(0x004dd036);
    a.model->bmcr = 0x3100;
    a.clear_log();
    EXPECT_EQ(a.phydev->drv->suspend(a.phydev), 0);
    EXPECT_TRUE(a.model->bmcr & BMCR_PDOWN) << "the 8337 powers down";
    EXPECT_NE(a.writes().find("w29=003d"), std::string::npos);
    EXPECT_NE(a.writes().find("w29=000b"), std::string::npos);

    vendor_phy b;
    b.make(0x004dd033);
    b.model->bmcr = 0x3140;
    EXPECT_EQ(b.phydev->drv->suspend(b.phydev), 0);
    EXPECT_EQ(b.model->bmcr, 0x0140) << "only speed 1000 and duplex stay";
}

TEST(Qca83xx, ResumeOnlyWhenSuspended)
{
    vendor_phy v;
    v.make(0x004dd036);
    v.clear_log();
    v.phydev->suspended = 0;
    EXPECT_EQ(v.phydev->drv->resume(v.phydev), 0);
    // The full log is compared here, reads included, so a PHY that was not suspended must see no
    // bus cycle.
    EXPECT_EQ(v.log(), "");
    v.phydev->suspended = 1;
    EXPECT_EQ(v.phydev->drv->resume(v.phydev), 0);
    // The leading 9 is reset (0x8000) plus autonegotiation enable (0x1000). The lower digits are
    // left open.
    EXPECT_NE(v.writes().find("w0=9"), std::string::npos) << "reset and negotiation: " << v.log();
    // A reset that never ends times out after 600 ms.
    v.model->reset_stuck = true;
    u64 t0 = now_ns();
    // The suspended flag is still 1 from the previous call, since the hook does not clear it.
    // Otherwise this call would return 0 at once and not reach the reset.
    EXPECT_EQ(v.phydev->drv->resume(v.phydev), -ETIMEDOUT);
    EXPECT_GE(now_ns() - t0, 600ull * 1000 * 1000);
    v.model->reset_stuck = false;
    v.phydev->suspended = 0;
}

// The hook adds each reading to a running total. The model does not clear its counters on a read,
// so the 7 receive errors count again on the second pass and give 14. A failed read reports all
// ones for that one value and must leave the stored total alone: 2 before the failure, 4 after the
// next good read.
TEST(Qca83xx, StatisticsAccumulateAndAFailedReadShowsAllOnes)
{
    vendor_phy v;
    v.make(0x004dd036);
    const phy_driver* d = v.phydev->drv;
    ASSERT_EQ(d->get_sset_count(v.phydev), 3);
    u8 names[3 * ETH_GSTRING_LEN];
    d->get_strings(v.phydev, names);
    EXPECT_STREQ(reinterpret_cast<char*>(names), "phy_idle_errors");
    EXPECT_STREQ(reinterpret_cast<char*>(names + 32), "phy_receive_errors");
    EXPECT_STREQ(reinterpret_cast<char*>(names + 64), "eee_wake_errors");
    // The paged array starts at register 16, so register 0x15 of page 0 is index 5.
    v.model->paged[0][0x15 - 16] = 7;
    host_phy_mmd_set(v.model, 3, 0x16, 2);
    reg_script s;
    s.c22[0x0a] = {0x1203};  // only the low byte counts
    s.install(v.model);
    u64 data[3];
    d->get_stats(v.phydev, nullptr, data);
    EXPECT_EQ(data[0], 3u);
    EXPECT_EQ(data[1], 7u);
    EXPECT_EQ(data[2], 2u);
    v.model->read_hook = nullptr;
    // MMD registers are read through the Clause-22 data register, so an error on that register
    // fails the EEE counter while the receive-error counter still reads.
    v.model->read_error[MII_MMD_DATA] = -EIO;
    v.model->paged[0][0x0a - 0] = 0;
    d->get_stats(v.phydev, nullptr, data);
    EXPECT_EQ(data[1], 14u);
    EXPECT_EQ(data[2], ~0ull);
    v.model->read_error[MII_MMD_DATA] = 0;
    d->get_stats(v.phydev, nullptr, data);
    EXPECT_EQ(data[2], 4u) << "the failed read left the total";
}

struct ss_case {
    int ss;
    int speed, duplex;
    u8 mdix;
};

// Bit 0x0800 says that the status is resolved, 0x2000 is full duplex, 0x0040 is a crossed pair,
// and the speed code sits where the caller's mask and shift say. For 0x4840, (0x4840 & 0xc000) >>
// 14 = 1, hence 100 Mbit/s, half duplex, MDI-X.
TEST(At803xLib, SpecificStatusDecoding)
{
    vendor_phy v;
    v.make(0x004dd036);
    const ss_case cases[] = {
        {0x0000, 77, DUPLEX_UNKNOWN, 0},  // not resolved: nothing changes
        {0x0800 | 0x2000, 10, DUPLEX_FULL, ETH_TP_MDI},
        {0x0800 | 0x4000 | 0x0040, 100, DUPLEX_HALF, ETH_TP_MDI_X},
        {0x0800 | 0x8000 | 0x2000, 1000, DUPLEX_FULL, ETH_TP_MDI},
        {0x0800 | 0xc000 | 0x2000, 77, DUPLEX_FULL, ETH_TP_MDI},  // code 3 keeps the speed
    };
    for (const ss_case& c : cases) {
        reg_script s;
        s.c22[AT803X_SPECIFIC_STATUS] = {c.ss};
        s.c22[AT803X_SPECIFIC_FUNCTION_CONTROL] = {0x0060};
        s.install(v.model);
        // 77 is not a speed the decoder can produce, so finding it afterwards proves that the
        // field was not written.
        v.phydev->speed = 77;
        v.phydev->duplex = DUPLEX_UNKNOWN;
        v.phydev->mdix = 0;
        EXPECT_EQ(at803x_read_specific_status(v.phydev, 0xc000, 14), 0);
        EXPECT_EQ(v.phydev->speed, c.speed) << std::hex << c.ss;
        EXPECT_EQ(v.phydev->duplex, c.duplex) << std::hex << c.ss;
        EXPECT_EQ(v.phydev->mdix, c.mdix) << std::hex << c.ss;
        // An unresolved status returns before the MDI-X setting is decoded, so nothing is expected
        // of mdix_ctrl in that case.
        if (c.ss) {
            EXPECT_EQ(v.phydev->mdix_ctrl, ETH_TP_MDI_AUTO);
        }
        // The hook comes off before the script goes out of scope, since the PHY and its model live
        // on into the next case.
        v.model->read_hook = nullptr;
    }
}

TEST(At803xLib, MdixInterruptsAndDebugRegisters)
{
    vendor_phy v;
    v.make(0x004dd036);
    v.model->paged[0][0] = 0;
    // The return value is 1 when the register changed and 0 when it already held the setting. An
    // invalid setting also returns 0, but without touching the bus.
    EXPECT_EQ(at803x_config_mdix(v.phydev, ETH_TP_MDI_AUTO), 1);
    EXPECT_EQ(v.model->paged[0][0], 0x0060);
    EXPECT_EQ(at803x_config_mdix(v.phydev, ETH_TP_MDI_AUTO), 0);
    EXPECT_EQ(at803x_config_mdix(v.phydev, ETH_TP_MDI_X), 1);
    EXPECT_EQ(v.model->paged[0][0], 0x0020);
    v.clear_log();
    EXPECT_EQ(at803x_config_mdix(v.phydev, ETH_TP_MDI_INVALID), 0);
    EXPECT_EQ(v.log(), "");

    // The bit already set in the enable register has to survive enabling: 0x0001 | 0xec00 =
    // 0xec01.
    v.model->irq_enable = 0x0001;
    v.clear_log();
    v.phydev->interrupts = 1;
    EXPECT_EQ(at803x_config_intr(v.phydev), 0);
    // Register 19 is the interrupt status. It is read before the enable write, which discards
    // stale events before the sources are switched on. Disabling reverses this: the mask is
    // cleared first, then the status is read, so that an event arriving in between is discarded
    // too.
    EXPECT_EQ(v.log(), "r18 r19 w18=ec01");
    v.phydev->interrupts = 0;
    v.clear_log();
    EXPECT_EQ(at803x_config_intr(v.phydev), 0);
    EXPECT_EQ(v.log(), "r18 w18=0000 r19");

    v.clear_log();
    EXPECT_EQ(at803x_debug_reg_mask(v.phydev, 0x3d, 0x0040, 0x0001), 0);
    EXPECT_EQ(v.log().substr(0, 12), "w29=003d r30");
    // Both values fit 82.4 cm per count with the fraction dropped: 3 counts are 247.2 cm, reported
    // as 247.
    EXPECT_EQ(at803x_cdt_fault_length(10), 824);
    EXPECT_EQ(at803x_cdt_fault_length(3), 247);
}

// The station address is what a magic packet is matched against, so a missing device, an all-zero
// address and a multicast address (low bit of the first byte set) are refused. The accepted
// address goes into three MMD registers with the first byte of each pair on top: 02:11 becomes
// 0x0211.
TEST(At803xLib, WakeOnLanNeedsAValidStationAddress)
{
    vendor_phy v;
    v.make(0x004dd036);
    ethtool_wolinfo wol{};
    wol.wolopts = WAKE_MAGIC;
    EXPECT_EQ(at803x_set_wol(v.phydev, &wol), -ENODEV) << "no network device";

    net_device* ndev = alloc_etherdev(0);
    ASSERT_NE(ndev, nullptr);
    v.phydev->attached_dev = ndev;
    const struct {
        u8 mac[6];
        int ret;
    } addrs[] = {
        {{0, 0, 0, 0, 0, 0}, -EINVAL},
        {{0x01, 0x00, 0x5e, 0, 0, 1}, -EINVAL},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
    };
    for (const auto& a : addrs) {
        eth_hw_addr_set(ndev, a.mac);
        // Cleared for each address, so that the wake bit checked after the loop can come from the
        // accepted address alone.
        v.model->irq_enable = 0;
        EXPECT_EQ(at803x_set_wol(v.phydev, &wol), a.ret) << int(a.mac[0]);
    }
    EXPECT_EQ(host_phy_mmd_get(v.model, 3, 0x804a), 0x0211);
    EXPECT_EQ(host_phy_mmd_get(v.model, 3, 0x804b), 0x2233);
    EXPECT_EQ(host_phy_mmd_get(v.model, 3, 0x804c), 0x4455);
    EXPECT_EQ(v.model->irq_enable & 0x0001, 0x0001);
    ethtool_wolinfo got{};
    at803x_get_wol(v.phydev, &got);
    EXPECT_EQ(got.supported, unsigned(WAKE_MAGIC));
    EXPECT_EQ(got.wolopts, unsigned(WAKE_MAGIC));

    // Switching it off clears only the wake bit and reads the status once.
    v.model->irq_enable = 0xec01;
    wol.wolopts = 0;
    v.clear_log();
    EXPECT_EQ(at803x_set_wol(v.phydev, &wol), 0);
    EXPECT_EQ(v.model->irq_enable, 0xec00);
    EXPECT_EQ(v.log(), "r18 w18=ec00 r19 r18");
    at803x_get_wol(v.phydev, &got);
    EXPECT_EQ(got.wolopts, 0u);

    // The network device is freed here while the PHY record lives until the end of the test, so
    // the pointer is dropped first.
    v.phydev->attached_dev = nullptr;
    free_netdev(ndev);
}

// The count is stored as (count - 2) << 2 on top of 0x0022. For 9 this gives 0x001c | 0x0022 =
// 0x003e. The limits are 2 and 9; 0 switches the feature off and 0xff asks for the default of 5.
// The two refused counts come after the 0 case, so an untouched register still reads as 0.
TEST(At803xLib, DownshiftTunable)
{
    vendor_phy v;
    v.make(0x004dd036);
    ethtool_tunable other{};
    other.id = ETHTOOL_PHY_FAST_LINK_DOWN;
    ethtool_tunable ds{};
    ds.id = ETHTOOL_PHY_DOWNSHIFT;
    u8 val = 3;
    EXPECT_EQ(at803x_set_tunable(v.phydev, &other, &val), -EOPNOTSUPP);
    EXPECT_EQ(at803x_get_tunable(v.phydev, &other, &val), -EOPNOTSUPP);

    const struct {
        u8 set;
        int ret;
        u16 reg;  // register 20 afterwards
        u8 get;
    } cases[] = {
        {2, 0, 0x0022, 2},
        {9, 0, 0x003e, 9},
        {0xff, 0, 0x002e, 5},  // the default count
        {0, 0, 0x0000, 0},
        {1, -EINVAL, 0x0000, 0},
        {10, -EINVAL, 0x0000, 0},
    };
    for (const auto& c : cases) {
        u8 in = c.set;
        EXPECT_EQ(at803x_set_tunable(v.phydev, &ds, &in), c.ret) << int(c.set);
        EXPECT_EQ(v.model->paged[0][20 - 16] & 0x003e, c.reg) << int(c.set);
        // 0x55 is not a count the getter can return, so a getter that leaves the output alone is
        // noticed.
        u8 out = 0x55;
        EXPECT_EQ(at803x_get_tunable(v.phydev, &ds, &out), 0);
        EXPECT_EQ(out, c.get) << int(c.set);
    }
    // Other bits of the register stay; an unchanged value does not set the
    // PHY up again.
    v.model->paged[0][20 - 16] = 0x8000;
    val = 4;
    EXPECT_EQ(at803x_set_tunable(v.phydev, &ds, &val), 0);
    EXPECT_EQ(v.model->paged[0][20 - 16], 0x8000 | 0x0022 | (2 << 2));
    v.clear_log();
    EXPECT_EQ(at803x_set_tunable(v.phydev, &ds, &val), 0);
    EXPECT_EQ(v.writes(), "");
}

// The status word holds one nibble per pair with pair D lowest. Pairs A to C get code 1, which is
// reported without a distance, so at most one length entry can appear and it must be pair D's.
// Codes 2, 3, 4, 6, 12 and 15 carry a distance.
TEST(At803xLib, CableTestResultsAndDistances)
{
    // Pair D is reported last: its code decides the last result and
    // whether a distance follows.
    const struct {
        u16 code;
        u8 result;
        bool length;
        bool same;
    } cases[] = {
        {0, 0, false, false}, {1, 1, false, false}, {2, 2, true, false}, {3, 3, true, true},
        {4, 4, true, false},  {5, 0, false, false}, {6, 4, true, false}, {9, 0, false, false},
        {12, 4, true, false}, {13, 0, false, false}, {15, 4, true, false},
    };
    for (const auto& c : cases) {
        vendor_phy v;
        v.make(0x004dd036);
        reg_script s;
        s.c22[22] = {0};  // the test completes at once
        s.install(v.model);
        host_phy_mmd_set(v.model, 3, 0x8064, u16(0x1110 | c.code));
        // Code 3 takes the high byte, 10 counts or 824 cm; the other faults take the low byte, 20
        // counts or 1648 cm.
        host_phy_mmd_set(v.model, 3, 0x8068, 0x0a14);  // pair D: 10 same-pair, 20 otherwise
        ASSERT_EQ(ethnl_cable_test_alloc(v.phydev, 0), 0);  // as the PHY library does
        bool finished = false;
        EXPECT_EQ(qca808x_cable_test_get_status(v.phydev, &finished), 0);
        const cable_report r = read_report(v.phydev);
        ethnl_cable_test_free(v.phydev);
        EXPECT_TRUE(finished);
        EXPECT_EQ(r.results, 4) << c.code;
        EXPECT_EQ(r.last_result, c.result) << c.code;
        EXPECT_EQ(r.lengths, c.length ? 1 : 0) << c.code;
        if (c.length) {
            EXPECT_EQ(r.last_pair, 3);
            EXPECT_EQ(r.last_cm, c.same ? 824u : 1648u) << c.code;
        }
        EXPECT_NE(v.writes().find("w22=8400"), std::string::npos);
    }
}

// A distance that cannot be read must not fail the whole report. All four pairs have code 2 and
// would carry a distance, so four results without any length show that each failed read was
// skipped on its own.
TEST(At803xLib, CableTestUnreadableDistanceAndTimeOut)
{
    vendor_phy v;
    v.make(0x004dd036);
    reg_script s;
    s.c22[22] = {0};
    s.c22[MII_MMD_DATA] = {0x2222, -EIO};  // the status, then every distance fails
    s.install(v.model);
    ASSERT_EQ(ethnl_cable_test_alloc(v.phydev, 0), 0);
    bool finished = false;
    EXPECT_EQ(qca808x_cable_test_get_status(v.phydev, &finished), 0);
    EXPECT_TRUE(finished);
    const cable_report r = read_report(v.phydev);
    ethnl_cable_test_free(v.phydev);
    EXPECT_EQ(r.results, 4);
    EXPECT_EQ(r.lengths, 0) << "no distance without its register";
    EXPECT_EQ(r.last_result, 2);

    // A controller that never finishes times out after 100 ms.
    reg_script stuck;
    // Bit 0x8000 of register 22 stays set while the test runs, so this script keeps the wait loop
    // polling until its limit.
    stuck.c22[22] = {0x8000};
    stuck.install(v.model);
    console_capture cap;
    u64 t0 = now_ns();
    // Preset to true, so that the check below proves the function clears it even when it fails.
    finished = true;
    EXPECT_EQ(qca808x_cable_test_get_status(v.phydev, &finished), -ETIMEDOUT);
    EXPECT_FALSE(finished);
    EXPECT_GE(now_ns() - t0, 100ull * 1000 * 1000);
    EXPECT_TRUE(cap.has("at803x_cdt_wait_for_completion failed: -110")) << log_text;
    ethnl_cable_test_free(v.phydev);
    v.model->read_hook = nullptr;
}

// An interrupt is handled when status & enable is not zero. The error case matters because -EIO is
// a negative number: -5 & 0xec00 is 0xec00, so masking it without a check would claim an interrupt
// that did not happen.
TEST(At803xLib, InterruptHandlingAndLeds)
{
    vendor_phy v;
    v.make(0x004dd036);
    const struct {
        int status, enable;
        int ret;
    } cases[] = {
        {0x0400, 0xec00, IRQ_RET_HANDLED},
        {0x0001, 0xec00, IRQ_RET_NONE},
        {-EIO, 0xec00, IRQ_RET_NONE},
    };
    for (const auto& c : cases) {
        reg_script s;
        s.c22[AT803X_INTR_STATUS] = {c.status};
        s.c22[AT803X_INTR_ENABLE] = {c.enable};
        s.install(v.model);
        EXPECT_EQ(int(at803x_handle_interrupt(v.phydev)), c.ret) << c.status;
        v.model->read_hook = nullptr;
    }

    // The top three bits of the register steer the LED and the others must survive. From 0x1234,
    // on gives 0xb234, off 0x9234 and blinking 0xf234. Bit 15 means software control: enabling
    // hardware control clears it, giving 0x7234, and the status function reports true once it is
    // clear.
    host_phy_mmd_set(v.model, 7, 0x8076, 0x1234);
    EXPECT_EQ(qca808x_led_reg_brightness_set(v.phydev, 0x8076, 1), 0);
    EXPECT_EQ(host_phy_mmd_get(v.model, 7, 0x8076), 0xb234);
    EXPECT_FALSE(qca808x_led_reg_hw_control_status(v.phydev, 0x8076));
    EXPECT_EQ(qca808x_led_reg_brightness_set(v.phydev, 0x8076, 0), 0);
    EXPECT_EQ(host_phy_mmd_get(v.model, 7, 0x8076), 0x9234);
    // Both delays are passed as 0, which lets the function choose; it writes the 125 ms it uses
    // back through the pointers.
    unsigned long on = 0, off = 0;
    host_phy_mmd_set(v.model, 7, 0x8073, 0xffff);
    EXPECT_EQ(qca808x_led_reg_blink_set(v.phydev, 0x8076, &on, &off), 0);
    EXPECT_EQ(host_phy_mmd_get(v.model, 7, 0x8073), 0xffc8);
    EXPECT_EQ(host_phy_mmd_get(v.model, 7, 0x8076), 0xf234);
    EXPECT_EQ(on, 125u);
    EXPECT_EQ(off, 125u);
    EXPECT_EQ(qca808x_led_reg_hw_control_enable(v.phydev, 0x8076), 0);
    EXPECT_EQ(host_phy_mmd_get(v.model, 7, 0x8076), 0x7234);
    EXPECT_TRUE(qca808x_led_reg_hw_control_status(v.phydev, 0x8076));
}

}  // namespace
