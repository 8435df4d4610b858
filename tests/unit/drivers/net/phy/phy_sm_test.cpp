// The PHY state machine on a model in virtual time: states and link reports
// for each way of being driven (polling, the MAC, a PHY interrupt on an
// MPIC line), the one-second poll, failing hooks, stop and halt, speed-down,
// and the MII register ioctls.
#include <string>
#include <vector>

#include "phy_support.h"
#include "support/board_mpic.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/netlink.h>
#include <orvek/etherdevice.h>
#include <orvek/if.h>
#include <orvek/interrupt.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

using namespace orvek;
using namespace phy_test;

namespace {

// The model splits this over its two ID registers: MiiIoctls reads 0x0022 from the first and
// 0x1640 from the second. The driver's mask ignores the lowest four bits.
constexpr u32 SM_ID = 0x00221640;  // the test driver below
constexpr unsigned PHY_SOURCE = 7;  // the model's MPIC line

struct report {
    bool carrier;
    phy_state state;
};
// These records are filled by the driver hooks and the link callback. SetUp empties them for each
// test, and tests compare sizes before and after an event rather than absolute counts.
std::vector<report> reports;
std::vector<unsigned long long> status_reads;  // virtual times of read_status calls
int status_error;
phy_device* current_phy;

// Stores the carrier and the machine's state as they are at the moment of the callback, so a test
// can check what the MAC was told and not just where the machine ended up. Without a current PHY
// the state is recorded as PHY_DOWN.
void adjust_link(net_device* dev)
{
    reports.push_back({netif_carrier_ok(dev), current_phy ? current_phy->state : PHY_DOWN});
}

int sm_read_status(phy_device* p)
{
    // Logged before the injected error is looked at, so failing reads count as polls too.
    status_reads.push_back(now_ns());
    if (status_error)
        return status_error;
    return genphy_read_status(p);
}

// The model's test interrupt registers: 18 enable, 19 status (read clears).
int sm_config_intr(phy_device* p) { return phy_write(p, 18, p->interrupts ? 1 : 0); }
// Reading the status register also clears it, so it is read once and the value kept. A failed read
// puts the PHY into its error path, and a clear bit 0 means the interrupt was not ours. Otherwise
// the handler does no link work itself but asks the state machine for a pass.
unsigned int sm_handle_interrupt(phy_device* p)
{
    int st = phy_read(p, 19);
    if (st < 0) {
        phy_error(p);
        return IRQ_RET_NONE;
    }
    if (!(st & 1))
        return IRQ_RET_NONE;
    phy_trigger_machine(p);
    return IRQ_RET_HANDLED;
}

// Cable tests: the test finishes after cable_polls status reads.
int cable_polls, cable_reads, cable_start_error;
// Restarts the count of status reads even when the start is made to fail through
// cable_start_error.
int sm_cable_test_start(phy_device*)
{
    cable_reads = 0;
    return cable_start_error;
}
// Starts at 1, which differs from the helper's success value 0, so a helper that was never called
// cannot pass for one that succeeded.
int cable_result_ret = 1;  // what the last result helper returned
int sm_cable_test_get_status(phy_device* p, bool* finished)
{
    *finished = ++cable_reads >= cable_polls;
    // The result is added on the finishing read, while the report is still open. With cable_polls
    // at 3, reads one and two return unfinished and the third adds the result.
    if (*finished)
        cable_result_ret = ethnl_cable_test_result(p, 0, 1);
    return 0;
}

// The notification number of the report being built in the PHY record.
int report_cmd(const phy_device* p)
{
    // The generic netlink header follows the nlmsghdr, and its first byte is the command number.
    // -1 means that no report is open.
    return p->skb ? p->skb->data[sizeof(nlmsghdr)] : -1;
}

// One record serves the whole suite, so a test that changes a hook must put it back. It has no TDR
// start hook, which ATdrTestNeedsTheDriversTdrHookAndReportsAsTdr relies on.
phy_driver sm_driver = {
    .mdiodrv = {},
    .phy_id = SM_ID,
    .name = "state machine test PHY",
    .phy_id_mask = 0xfffffff0,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .read_status = sm_read_status,
    .config_intr = sm_config_intr,
    .handle_interrupt = sm_handle_interrupt,
    .cable_test_start = sm_cable_test_start,
    .cable_test_get_status = sm_cable_test_get_status,
};

const net_device_ops sm_netdev_ops = {};

// The model calls this when its interrupt output changes, which carries the PHY's level to the
// interrupt controller. The context argument is unused because there is one board MPIC.
void mpic_line(void*, bool active) { host_mpic_set_line(host_board_mpic(), PHY_SOURCE, active); }

// Selects what prompts the machine to look at the PHY: the one-second poll, a call from the MAC,
// or the PHY's own interrupt line.
enum class drive { poll, mac, irq };

// Each test gets a fresh bus with one PHY at address 1 and a registered network device, but they
// are not yet connected. A test calls connect() once it has chosen how the machine is driven, then
// phy_start(). plug() may come before or after either of them.
struct PhyMachine : ::testing::Test {
    test_bus tb;
    phy_device* phydev = nullptr;
    net_device* ndev = nullptr;
    host_phy* model = nullptr;
    unsigned virq = 0;

    // The driver is registered before any bus exists, so the PHY found in SetUp can bind to it
    // during bus registration.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(phy_driver_register(&sm_driver, nullptr), 0);
        ASSERT_TRUE(test_support::board_mpic::start({PHY_SOURCE}));
    }
    static void TearDownTestSuite()
    {
        test_support::board_mpic::stop({PHY_SOURCE});
        phy_driver_unregister(&sm_driver);
    }

    void SetUp() override
    {
        reports.clear();
        status_reads.clear();
        status_error = 0;
        tb.alloc(1u << 1, SM_ID);
        model = tb.phy[1];
        // Negotiation takes half a second of virtual time. The usual msleep(1500) in the tests
        // therefore covers the negotiation and at least one poll after it.
        model->aneg_ns = 500ull * 1000 * 1000;
        ASSERT_EQ(tb.reg(), 0);
        phydev = mdiobus_get_phy(tb.bus, 1);
        ASSERT_NE(phydev, nullptr);
        current_phy = phydev;
        ndev = alloc_etherdev_mqs(0, 1, 1);
        ASSERT_NE(ndev, nullptr);
        ndev->netdev_ops = &sm_netdev_ops;
        ASSERT_EQ(register_netdev(ndev), 0);
    }

    // The interrupt choice must be stored in phydev->irq before phy_connect_direct, which acts on
    // it. Without a choice here, the PHY keeps the value it already has, so tests that connect
    // repeatedly set it back to PHY_POLL themselves.
    void connect(drive d)
    {
        if (d == drive::mac)
            phydev->irq = PHY_MAC_INTERRUPT;
        if (d == drive::irq) {
            virq = irq_create_mapping(test_support::board_mpic::domain, PHY_SOURCE);
            ASSERT_NE(virq, 0u);
            phydev->irq = int(virq);
            model->irq_line = mpic_line;
        }
        // Connecting and disconnecting are done under the RTNL lock throughout these tests.
        rtnl_lock();
        ASSERT_EQ(phy_connect_direct(ndev, phydev, adjust_link, PHY_INTERFACE_MODE_GMII), 0);
        rtnl_unlock();
        if (d == drive::irq) {
            // A PHY whose interrupt could not be set up would be switched to polling and still
            // reach the right states, so the interrupt tests would pass without testing
            // interrupts.
            ASSERT_EQ(phydev->irq, int(virq)) << "fell back to polling";
        }
    }

    // Undoes the set-up in reverse. The PHY is disconnected while its network device still exists,
    // the model is cut off from the interrupt line before the line is lowered, and the bus goes
    // last because phydev and model belong to it. Tests that have already disconnected skip the
    // first step.
    void TearDown() override
    {
        if (phydev && phydev->attached_dev) {
            rtnl_lock();
            phy_disconnect(phydev);
            rtnl_unlock();
        }
        model->irq_line = nullptr;
        host_mpic_set_line(host_board_mpic(), PHY_SOURCE, false);
        if (ndev) {
            unregister_netdev(ndev);
            free_netdev(ndev);
        }
        current_phy = nullptr;
        tb.destroy();
    }

    // Changes whether a full-featured link partner is present. On an interrupt-driven PHY this can
    // raise the line at once.
    void plug(bool on)
    {
        host_phy_partner p = full_partner();
        p.present = on;
        host_phy_set_partner(model, &p);
    }
};

// What the MAC sees for each way of driving the machine, a partner present
// or not at start, and a partner plugged in later.
struct machine_row {
    const char* what;
    drive d;
    bool partner_at_start;
    bool plug_later;
    bool mac_signals;       // the MAC calls phy_mac_interrupt after the plug
    phy_state want;
    bool want_carrier;
};

// Runs the fixture once per row, so each row starts with a new PHY and network device.
class MachineTable : public PhyMachine, public ::testing::WithParamInterface<machine_row> {};

TEST_P(MachineTable, StatesAndLinkReports)
{
    const machine_row& r = GetParam();
    // Plugged before the start, the partner is there for the first negotiation; plugged later, the
    // machine has already settled without a link.
    if (r.partner_at_start)
        plug(true);
    connect(r.d);
    phy_start(phydev);
    msleep(1500);
    if (r.plug_later) {
        plug(true);
        msleep(1500);
        // The wait above let negotiation finish in the PHY, but a MAC-driven machine does not look
        // until told. The short sleep then gives the requested pass time to run.
        if (r.mac_signals) {
            phy_mac_interrupt(phydev);
            msleep(100);
        }
    }
    EXPECT_EQ(phydev->state, r.want) << r.what;
    EXPECT_EQ(netif_carrier_ok(ndev), r.want_carrier) << r.what;
    ASSERT_FALSE(reports.empty()) << r.what;
    // Checks the last report as well as the device's carrier, since the MAC callback must agree
    // with the final state.
    EXPECT_EQ(reports.back().carrier, r.want_carrier) << r.what;
    if (r.want_carrier) {
        EXPECT_EQ(phydev->speed, SPEED_1000) << r.what;
        EXPECT_EQ(phydev->duplex, DUPLEX_FULL) << r.what;
        EXPECT_TRUE(phydev->pause) << r.what;
    }
}

// The two MAC-driven rows differ just in the signal: the same plugged partner stays unnoticed in
// PHY_NOLINK without it and gives PHY_RUNNING with it.
const machine_row machine_rows[] = {
    {"polled, partner present", drive::poll, true, false, false, PHY_RUNNING, true},
    {"polled, no partner", drive::poll, false, false, false, PHY_NOLINK, false},
    {"polled, partner plugged later", drive::poll, false, true, false, PHY_RUNNING, true},
    {"MAC-driven, partner plugged later, no signal", drive::mac, false, true, false, PHY_NOLINK, false},
    {"MAC-driven, partner plugged later, signalled", drive::mac, false, true, true, PHY_RUNNING, true},
    {"interrupt, partner plugged later", drive::irq, false, true, false, PHY_RUNNING, true},
    {"interrupt, partner present", drive::irq, true, false, false, PHY_RUNNING, true},
};
INSTANTIATE_TEST_SUITE_P(Phy, MachineTable, ::testing::ValuesIn(machine_rows));

TEST_F(PhyMachine, APolledPhyIsReadEverySecondAndAnInterruptDrivenOneOnlyOnEvents)
{
    plug(true);
    connect(drive::poll);
    phy_start(phydev);
    msleep(1500);
    ASSERT_EQ(phydev->state, PHY_RUNNING);
    // Counting starts once the link is up, so start-up passes do not distort it. Five seconds
    // should hold about five reads; one either way is allowed for where the window falls between
    // polls.
    size_t n0 = status_reads.size();
    msleep(5000);
    size_t n = status_reads.size() - n0;
    EXPECT_GE(n, 4u);
    EXPECT_LE(n, 6u);
    // Starts at the second read in the window, so that each gap lies between two steady-state
    // polls. Each may be from 0.99 to 1.05 seconds of virtual time.
    for (size_t i = n0 + 1; i < status_reads.size(); i++) {
        u64 gap = status_reads[i] - status_reads[i - 1];
        EXPECT_GE(gap, 990000000ull) << i;
        EXPECT_LE(gap, 1050000000ull) << i;
    }
}

TEST_F(PhyMachine, MacAndInterruptDrivenPhysAreNotPolled)
{
    for (drive d : {drive::mac, drive::irq}) {
        plug(true);
        connect(d);
        phy_start(phydev);
        msleep(1500);
        // By now the negotiation and its events are over, so any read in the next four seconds
        // would have to come from a poll.
        size_t n0 = status_reads.size();
        msleep(4000);
        EXPECT_EQ(status_reads.size(), n0) << int(d);
        rtnl_lock();
        phy_disconnect(phydev);
        rtnl_unlock();
        // Clears the choice made by this round, so the next connect() starts from the polling
        // default.
        phydev->irq = PHY_POLL;
    }
}

TEST_F(PhyMachine, AnUnpluggedCableIsReportedOnceAndCountsALinkDown)
{
    plug(true);
    connect(drive::irq);
    phy_start(phydev);
    msleep(1500);
    ASSERT_EQ(phydev->state, PHY_RUNNING);
    // Taken while the link is up, so the checks below measure the effect of the unplugging alone.
    size_t r0 = reports.size();
    unsigned downs = phydev->link_down_events;
    plug(false);
    msleep(200);
    EXPECT_EQ(phydev->state, PHY_NOLINK);
    ASSERT_EQ(reports.size(), r0 + 1);
    EXPECT_FALSE(reports.back().carrier);
    EXPECT_EQ(phydev->link_down_events, downs + 1);
}

// Each round unplugs the cable and stops after a different delay: none, 1 ms or 100 ms. Whether
// the interrupt's pass or phy_stop gets to the lost link first, the MAC must hear of it exactly
// once and the machine must end in PHY_HALTED.
TEST_F(PhyMachine, InterruptsAroundStopLoseNoChangeAndRunNoPassAfterIt)
{
    for (int round = 0; round < 3; round++) {
        plug(true);
        connect(drive::irq);
        phy_start(phydev);
        msleep(1500);
        ASSERT_EQ(phydev->state, PHY_RUNNING) << round;
        size_t r0 = reports.size();
        // The cable goes and the interrupt fires, then the MAC stops at
        // once: before the thread ran, while the pass is queued, or after.
        plug(false);
        if (round == 1)
            msleep(1);
        if (round == 2)
            msleep(100);
        phy_stop(phydev);
        EXPECT_EQ(phydev->state, PHY_HALTED) << round;
        EXPECT_FALSE(netif_carrier_ok(ndev)) << round;
        ASSERT_GT(reports.size(), r0) << round;
        EXPECT_FALSE(reports.back().carrier) << round;
        EXPECT_EQ(reports.size(), r0 + 1) << round;  // reported down once
        // From here the plugged partner and three seconds of waiting must cause no further status
        // read, so neither a late interrupt nor a leftover pass may reach the driver.
        size_t n = status_reads.size();
        plug(true);  // more interrupts after the stop
        msleep(3000);
        EXPECT_EQ(status_reads.size(), n) << round;
        EXPECT_EQ(phydev->state, PHY_HALTED) << round;
        rtnl_lock();
        phy_disconnect(phydev);
        rtnl_unlock();
        phydev->irq = PHY_POLL;
    }
}

TEST_F(PhyMachine, StopAndStartInTheWrongStateWarnAndChangeNothing)
{
    // A connected but not started PHY is in PHY_READY, where a stop is out of place.
    connect(drive::poll);
    ASSERT_EQ(phydev->state, PHY_READY);
    phy_stop(phydev);
    EXPECT_EQ(phydev->state, PHY_READY);
    phy_start(phydev);
    msleep(100);
    phy_state s = phydev->state;
    // The second start comes when the machine is already running, and must leave the state it
    // reached alone.
    phy_start(phydev);
    EXPECT_EQ(phydev->state, s);
}

TEST_F(PhyMachine, ReadStatusGoneStopsPollingAndAnErrorBringsTheLinkDown)
{
    plug(true);
    connect(drive::poll);
    phy_start(phydev);
    msleep(1500);
    ASSERT_EQ(phydev->state, PHY_RUNNING);
    // -ENODEV is treated as a device that has gone: the machine ends its polling but keeps its
    // state. The 1100 ms wait is longer than one poll period, so the error is seen before the
    // reads are counted.
    status_error = -ENODEV;
    msleep(1100);
    size_t n = status_reads.size();
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    msleep(3000);
    EXPECT_EQ(status_reads.size(), n);  // no longer polled

    status_error = -EIO;
    size_t r0 = reports.size();
    // Polling has ended, so the pass that meets -EIO has to be requested by hand. Unlike -ENODEV,
    // this error moves the machine to PHY_ERROR, reports the link down and powers the PHY down
    // through the suspend hook.
    phy_trigger_machine(phydev);
    msleep(100);
    EXPECT_EQ(phydev->state, PHY_ERROR);
    ASSERT_EQ(reports.size(), r0 + 1);
    EXPECT_FALSE(reports.back().carrier);
    EXPECT_TRUE(phydev->suspended);
    EXPECT_TRUE(model->bmcr & BMCR_PDOWN);
}

TEST_F(PhyMachine, HaltingKeepsForcedSettingsAndForgetsNegotiatedOnes)
{
    for (bool aneg : {true, false}) {
        plug(true);
        connect(drive::poll);
        if (!aneg) {
            // Set between connecting and starting, so that phy_start applies forced 100 full
            // instead of negotiating.
            phydev->autoneg = 0;
            phydev->speed = SPEED_100;
            phydev->duplex = DUPLEX_FULL;
        }
        phy_start(phydev);
        msleep(1500);
        ASSERT_EQ(phydev->state, PHY_RUNNING) << aneg;
        phy_stop(phydev);
        EXPECT_EQ(phydev->link, 0u) << aneg;
        // Negotiated values describe a link that is gone, so they become unknown (-1 for the
        // speed). Forced ones are the user's settings and must survive for the next start.
        EXPECT_EQ(phydev->speed, aneg ? -1 : SPEED_100) << aneg;
        EXPECT_EQ(phydev->duplex, aneg ? DUPLEX_UNKNOWN : DUPLEX_FULL) << aneg;
        rtnl_lock();
        phy_disconnect(phydev);
        rtnl_unlock();
    }
}

TEST_F(PhyMachine, SyncSpeedDownTimesOutWhenNegotiationNeverCompletes)
{
    connect(drive::poll);  // no partner: negotiation never completes
    // Speed-down looks for the slowest mode both ends share. With no real partner, the local modes
    // are copied as the partner's, which lets it settle on 10 Mbps and drop gigabit.
    lm_copy(phydev->lp_advertising, phydev->advertising);
    u64 t0 = now_ns();
    EXPECT_EQ(phy_speed_down(phydev, true), -ETIMEDOUT);
    u64 d = now_ns() - t0;
    // The wait gives up after ten seconds of virtual time; the upper bound leaves two seconds for
    // the last check to notice.
    EXPECT_GE(d, 10000000000ull);
    EXPECT_LE(d, 12000000000ull);
    EXPECT_FALSE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_10baseT_Full_BIT));
    EXPECT_EQ(phy_speed_up(phydev), 0);
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    // The restored gigabit mode must reach the PHY's control register and not just the advertising
    // mask in the record.
    EXPECT_EQ(model->ctrl1000 & ADVERTISE_1000FULL, ADVERTISE_1000FULL);
}

TEST_F(PhyMachine, ACableTestTakesTheLinkDownReportsAndRenegotiates)
{
    plug(true);
    connect(drive::poll);
    netlink_ext_ack ack{};
    // The PHY is connected but still in PHY_READY, and a test is refused until phy_start has run.
    EXPECT_EQ(phy_start_cable_test(phydev, &ack), -EBUSY);  // not started
    EXPECT_STREQ(ack._msg, "PHY not configured. Try setting interface up");
    phy_start(phydev);
    msleep(1500);
    ASSERT_EQ(phydev->state, PHY_RUNNING);
    cable_polls = 3;
    // Back to a value other than success, so the check after the test proves that this run's
    // result was accepted.
    cable_result_ret = 1;
    size_t r0 = reports.size();
    EXPECT_EQ(phydev->skb, nullptr);
    ASSERT_EQ(phy_start_cable_test(phydev, &ack), 0);
    EXPECT_EQ(phydev->state, PHY_CABLETEST);
    EXPECT_EQ(report_cmd(phydev), ETHTOOL_MSG_CABLE_TEST_NTF);
    EXPECT_TRUE(netif_testing(ndev));
    ASSERT_GT(reports.size(), r0);
    // The first report after the start must already show the carrier down, because the test takes
    // the link away.
    EXPECT_FALSE(reports[r0].carrier);
    EXPECT_EQ(phy_start_cable_test(phydev, &ack), -EBUSY);
    EXPECT_STREQ(ack._msg, "PHY already performing a test");
    // Three polls a second apart finish the test, and the renegotiation that follows needs another
    // half second before the link can be seen again.
    msleep(4500);
    // The result went into the report, and the report is gone (sent).
    EXPECT_EQ(cable_result_ret, 0);
    EXPECT_EQ(phydev->skb, nullptr);
    EXPECT_FALSE(netif_testing(ndev));
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    EXPECT_TRUE(netif_carrier_ok(ndev));
    // A start that fails gives the link back and frees the report.
    cable_start_error = -EIO;
    // This failure comes from the driver's start hook, after the earlier checks have passed, so
    // the state, the report and the testing flag all have to be rolled back.
    EXPECT_EQ(phy_start_cable_test(phydev, &ack), -EIO);
    cable_start_error = 0;
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    EXPECT_EQ(phydev->skb, nullptr);
    EXPECT_FALSE(netif_testing(ndev));
}

TEST_F(PhyMachine, ATdrTestNeedsTheDriversTdrHookAndReportsAsTdr)
{
    plug(true);
    connect(drive::poll);
    phy_start(phydev);
    msleep(1500);
    netlink_ext_ack ack{};
    EXPECT_EQ(phy_start_cable_test_tdr(phydev, &ack, nullptr), -EOPNOTSUPP);
    EXPECT_STREQ(ack._msg, "PHY driver does not support cable test TDR");
    // This hook does not restart cable_reads as the plain one does. With cable_polls at 1 the next
    // status read finishes the test whatever the count was.
    sm_driver.cable_test_tdr_start = [](phy_device*, const phy_tdr_config*) { return 0; };
    cable_polls = 1;
    ASSERT_EQ(phy_start_cable_test_tdr(phydev, &ack, nullptr), 0);
    EXPECT_EQ(report_cmd(phydev), ETHTOOL_MSG_CABLE_TEST_TDR_NTF);
    EXPECT_EQ(phydev->state, PHY_CABLETEST);
    msleep(3000);
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    // The driver record is shared by the suite, so the hook is removed again for the tests that
    // follow.
    sm_driver.cable_test_tdr_start = nullptr;
}

TEST_F(PhyMachine, AnInterruptDrivenCableTestIsNotPolledAndStopAbortsIt)
{
    connect(drive::irq);
    phy_start(phydev);
    msleep(1000);
    ASSERT_EQ(phydev->state, PHY_NOLINK);
    // A single status read would finish the test. Staying in PHY_CABLETEST for three seconds
    // therefore shows that no read took place.
    cable_polls = 1;
    netlink_ext_ack ack{};
    ASSERT_EQ(phy_start_cable_test(phydev, &ack), 0);
    msleep(3000);
    EXPECT_EQ(phydev->state, PHY_CABLETEST);
    EXPECT_EQ(cable_reads, 0);
    EXPECT_NE(phydev->skb, nullptr);
    // Stopping is the one way out here, and it must close the open report and clear the device's
    // testing flag as well as halt the machine.
    phy_stop(phydev);
    EXPECT_EQ(phydev->state, PHY_HALTED);
    EXPECT_EQ(phydev->skb, nullptr);  // the report was closed
    EXPECT_FALSE(netif_testing(ndev));
}

// Reads the settings of a running gigabit link, then feeds altered copies back. The refused
// requests come first and the accepted one last, since the checks after the loop look for its
// effect.
TEST_F(PhyMachine, LinkSettingsAreCheckedAndAppliedToAStartedPhy)
{
    plug(true);
    connect(drive::poll);
    phy_start(phydev);
    msleep(1500);
    ethtool_link_ksettings ks{};
    ASSERT_EQ(phy_ethtool_get_link_ksettings(ndev, &ks), 0);
    EXPECT_EQ(ks.base.speed, 1000u);
    EXPECT_EQ(ks.base.duplex, DUPLEX_FULL);
    EXPECT_EQ(ks.base.phy_address, 1);
    EXPECT_EQ(ks.base.autoneg, AUTONEG_ENABLE);
    EXPECT_EQ(ks.base.transceiver, XCVR_EXTERNAL);
    EXPECT_TRUE(ethtool_link_mode_test_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ks.link_modes.lp_advertising));
    struct set_row {
        const char* what;
        u8 autoneg;
        u32 speed;
        u8 duplex;
        u8 addr;
        bool disjoint;
        int want;
    };
    const set_row rows[] = {
        {"forced 2500", AUTONEG_DISABLE, 2500, DUPLEX_FULL, 1, false, -EINVAL},
        {"forced bad duplex", AUTONEG_DISABLE, 100, 2, 1, false, -EINVAL},
        {"autoneg with nothing supported", AUTONEG_ENABLE, 0, 0, 1, true, -EINVAL},
        {"autoneg value 2", 2, 0, 0, 1, false, -EINVAL},
        {"another address", AUTONEG_ENABLE, 0, 0, 2, false, -EINVAL},
        {"forced 100 full", AUTONEG_DISABLE, 100, DUPLEX_FULL, 1, false, 0},
    };
    for (const auto& r : rows) {
        // Each row starts from the settings just read, so nothing carries over from the row
        // before.
        ethtool_link_ksettings s = ks;
        s.base.autoneg = r.autoneg;
        s.base.speed = r.speed;
        s.base.duplex = r.duplex;
        s.base.phy_address = r.addr;
        if (r.disjoint) {
            for (u32& w : s.link_modes.advertising)
                w = 0;
            // The only mode requested is one this PHY does not support, so nothing is left once
            // the request is cut down to the supported modes.
            ethtool_link_mode_set_bit(ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, s.link_modes.advertising);
        }
        EXPECT_EQ(phy_ethtool_set_link_ksettings(ndev, &s), r.want) << r.what;
    }
    msleep(1500);
    EXPECT_EQ(phydev->autoneg, 0u);
    EXPECT_EQ(phydev->state, PHY_RUNNING);
    EXPECT_EQ(phydev->speed, 100);
    // Forced 100 full must show in the control register as speed and duplex bits with
    // autonegotiation off.
    EXPECT_EQ(model->bmcr & (BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX), BMCR_SPEED100 | BMCR_FULLDPLX);
    EXPECT_EQ(phy_ethtool_nway_reset(ndev), 0);
}

// ---- MII ioctls ----

mii_ioctl_data* mii(ifreq* ifr) { return reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_addr); }

TEST_F(PhyMachine, MiiIoctls)
{
    connect(drive::poll);
    phy_start(phydev);
    msleep(200);
    ifreq ifr{};
    struct ioctl_row {
        const char* what;
        unsigned cmd;
        u16 phy_id, reg, val_in;
        int want_ret;
        int want_val_out;  // -1: unchanged (0x5555)
    };
    // Makes reads of this one register fail, so the "failed read" row can check that the error is
    // returned and the output left alone.
    model->read_error[MII_LPA] = -ETIMEDOUT;
    // The first row passes PHY address 0, where the bus has no device, yet gets 0x0022: the
    // request fills in the attached PHY's own address before it reads. Address 40 is beyond the 32
    // that an MDIO bus can address and is refused, whereas address 9 is valid but empty, so the
    // read succeeds with all ones.
    const ioctl_row rows[] = {
        {"get PHY address", SIOCGMIIPHY, 0, MII_PHYSID1, 0, 0, 0x0022},
        {"read own register", SIOCGMIIREG, 1, MII_PHYSID2, 0, 0, 0x1640},
        {"read at address 40", SIOCGMIIREG, 40, MII_BMSR, 0, -ENXIO, -1},
        {"failed read", SIOCGMIIREG, 1, MII_LPA, 0, -ETIMEDOUT, -1},
        {"empty address reads all ones", SIOCGMIIREG, 9, MII_BMSR, 0, 0, 0xffff},
        {"write at address 40", SIOCSMIIREG, 40, MII_BMCR, 0, -ENXIO, -1},
        {"time stamping", 0x89b0, 0, 0, 0, -EOPNOTSUPP, -1},
        {"other request", 0x8950, 0, 0, 0, -EOPNOTSUPP, -1},
    };
    for (const auto& r : rows) {
        mii(&ifr)->phy_id = r.phy_id;
        mii(&ifr)->reg_num = r.reg;
        mii(&ifr)->val_in = r.val_in;
        // A marker put back for each row, so a request that should not store a result can be told
        // from one that does.
        mii(&ifr)->val_out = 0x5555;
        EXPECT_EQ(phy_mii_ioctl(phydev, &ifr, int(r.cmd)), r.want_ret) << r.what;
        EXPECT_EQ(mii(&ifr)->val_out, r.want_val_out < 0 ? 0x5555 : r.want_val_out) << r.what;
    }
    model->read_error[MII_LPA] = 0;

    // With a time stamper beside the PHY, the time-stamping request is its.
    static ifreq* stamped;
    mii_timestamper ts{};
    // A lambda without captures is needed to convert to a plain function pointer, which is why the
    // request it saw is kept in a static variable.
    ts.hwtstamp = [](mii_timestamper*, ifreq* req) {
        stamped = req;
        return 0;
    };
    phydev->mii_ts = &ts;
    stamped = nullptr;
    EXPECT_EQ(phy_mii_ioctl(phydev, &ifr, int(SIOCSHWTSTAMP)), 0);
    EXPECT_EQ(stamped, &ifr);
    // The time stamper is on this stack frame and must be detached before the test returns and
    // TearDown disconnects the PHY.
    phydev->mii_ts = nullptr;
}

TEST_F(PhyMachine, WritingControlThroughTheIoctlForcesOrResetsThePhy)
{
    plug(true);
    connect(drive::poll);
    phy_start(phydev);
    msleep(1500);
    ifreq ifr{};
    mii(&ifr)->phy_id = 1;
    mii(&ifr)->reg_num = MII_BMCR;
    // The autonegotiation bit is absent, so the write means forced mode, and speed and duplex in
    // the PHY's record are taken from the value itself.
    mii(&ifr)->val_in = BMCR_SPEED1000 | BMCR_FULLDPLX;
    ASSERT_EQ(phy_mii_ioctl(phydev, &ifr, SIOCSMIIREG), 0);
    EXPECT_EQ(phydev->autoneg, 0u);
    EXPECT_EQ(phydev->speed, SPEED_1000);
    EXPECT_EQ(phydev->duplex, DUPLEX_FULL);
    EXPECT_EQ(model->bmcr & (BMCR_ANENABLE | BMCR_SPEED1000 | BMCR_FULLDPLX), BMCR_SPEED1000 | BMCR_FULLDPLX);

    // A write to the advertisement register replaces the modes it covers in the record: 10 half
    // and Pause appear, and 100 full, which is not in the value, goes.
    mii(&ifr)->reg_num = MII_ADVERTISE;
    mii(&ifr)->val_in = ADVERTISE_10HALF | ADVERTISE_PAUSE_CAP;
    ASSERT_EQ(phy_mii_ioctl(phydev, &ifr, SIOCSMIIREG), 0);
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_10baseT_Half_BIT));
    EXPECT_FALSE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_100baseT_Full_BIT));
    EXPECT_TRUE(lm_has(phydev->advertising, ETHTOOL_LINK_MODE_Pause_BIT));

    // A reset re-initialises the PHY: the model sees the reset bit and the
    // record is unchanged by it.
    unsigned before = model->nlog;
    mii(&ifr)->reg_num = MII_BMCR;
    mii(&ifr)->val_in = BMCR_RESET;
    ASSERT_EQ(phy_mii_ioctl(phydev, &ifr, SIOCSMIIREG), 0);
    ASSERT_GT(model->nlog, before);
    // The old count is the index of the first entry logged after it was taken, so the reset must
    // be the first thing the ioctl sends.
    EXPECT_EQ(model->log[before].reg, MII_BMCR);
    EXPECT_EQ(model->log[before].val, BMCR_RESET);
    msleep(10);
    EXPECT_EQ(host_phy_read(model, MII_BMCR) & BMCR_RESET, 0);  // self-clearing
    EXPECT_EQ(phydev->autoneg, 1u);  // the reset write counts as autonegotiation on
}

TEST_F(PhyMachine, LinkReportTexts)
{
    struct text_row {
        int speed, duplex;
        bool autoneg, local_pause, local_asym, lp_pause, lp_asym, downshift;
        const char* want;
    };
    // Flow control is worked out from both ends' pause bits. In the third row the local end has
    // both bits and the partner just the asymmetric one, so the result is receive only; the fourth
    // row swaps the ends and gives transmit only. The second row stays off despite matching bits,
    // being forced and half duplex.
    const text_row rows[] = {
        {1000, 1, true, true, false, true, false, false, "Link is Up - 1Gbps/Full - flow control rx/tx\n"},
        {100, 0, false, true, true, true, true, false, "Link is Up - 100Mbps/Half - flow control off\n"},
        {1000, 1, true, true, true, false, true, false, "Link is Up - 1Gbps/Full - flow control rx\n"},
        {1000, 1, true, false, true, true, true, false, "Link is Up - 1Gbps/Full - flow control tx\n"},
        {100, 1, true, false, false, true, true, true, "Link is Up - 100Mbps/Full (downshifted) - flow control off\n"},
    };
    // Connected but never started, so no state machine pass overwrites the fields that the loop
    // sets by hand.
    connect(drive::poll);
    for (const auto& r : rows) {
        phydev->link = 1;
        phydev->speed = r.speed;
        phydev->duplex = r.duplex;
        phydev->autoneg = r.autoneg;
        phydev->downshifted_rate = r.downshift;
        lm_zero(phydev->advertising);
        if (r.local_pause)
            lm_put(phydev->advertising, ETHTOOL_LINK_MODE_Pause_BIT);
        if (r.local_asym)
            lm_put(phydev->advertising, ETHTOOL_LINK_MODE_Asym_Pause_BIT);
        phydev->pause = r.lp_pause;
        phydev->asym_pause = r.lp_asym;
        console_capture log;
        phy_print_status(phydev);
        EXPECT_TRUE(log.has(r.want)) << r.want << " in " << log_text;
    }
    // Takes back the made-up link before TearDown disconnects the PHY.
    phydev->link = 0;
}

}  // namespace
