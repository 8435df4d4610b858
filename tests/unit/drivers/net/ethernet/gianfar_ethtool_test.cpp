// The eTSEC's ethtool operations on the controller model: driver
// information and the register dump, ring sizes with their limits and a
// restart that keeps the device working, interrupt coalescing converted at
// the link speed and written to the controller, pause settings reaching the
// MAC, and the time-stamping report by the controller's timer and the index
// of its clock device.
#include <orvek/ethtool.h>
#include <orvek/net_tstamp.h>
#include <orvek/socket_abi.h>

#include "gianfar_support.h"

namespace gfartest {
namespace {

// Calls the driver's operations through the device's ethtool_ops and compares the returned error,
// the driver's private state and the registers of the model. The fixture starts one controller but
// leaves the device down, so a test can see how an operation answers before open() gives the
// device its PHY. The set helpers hold the RTNL lock around the call and hand back its error. The
// ring and coalescing tests run pump() after a set, before they compare. The time-stamping tests
// stand outside the fixture and build their own rigs.
class Ethtool : public ::testing::Test {
protected:
    rig r;
    const ethtool_ops* ops = nullptr;
    // A fatal failure here makes googletest skip the test body, so the tests may use r.priv and
    // ops without checking them again.
    void SetUp() override
    {
        r.start("ethernet@81000");  // an eTSEC with a 1000 Mb/s fixed link
        ASSERT_NE(r.priv, nullptr) << r.log;
        ops = r.ndev->ethtool_ops;
        ASSERT_NE(ops, nullptr);
    }
    // The mini and jumbo counts stay zero in the request, yet the mini count reported afterwards
    // is expected to equal rx_pending.
    int set_ring(unsigned rx, unsigned tx)
    {
        ethtool_ringparam ring{};
        ring.rx_pending = rx;
        ring.tx_pending = tx;
        rtnl_lock();
        int err = ops->set_ringparam(r.ndev, &ring, nullptr, nullptr);
        rtnl_unlock();
        return err;
    }
    // Both directions travel in one request, so one value out of range refuses all of it: {1, 1,
    // 65536, 1} must leave the receive side unchanged too.
    int set_coalesce(unsigned rx_us, unsigned rx_frames, unsigned tx_us, unsigned tx_frames)
    {
        ethtool_coalesce c{};
        c.rx_coalesce_usecs = rx_us;
        c.rx_max_coalesced_frames = rx_frames;
        c.tx_coalesce_usecs = tx_us;
        c.tx_max_coalesced_frames = tx_frames;
        rtnl_lock();
        int err = ops->set_coalesce(r.ndev, &c, nullptr, nullptr);
        rtnl_unlock();
        return err;
    }
    int set_pause(bool autoneg, bool rx, bool tx)
    {
        // The initialiser is positional: command word, autoneg, receive, transmit. Swapping the
        // last two would still compile and show only in rows where they differ.
        ethtool_pauseparam p{0, autoneg, rx, tx};
        rtnl_lock();
        int err = ops->set_pauseparam(r.ndev, &p);
        rtnl_unlock();
        return err;
    }
};

TEST_F(Ethtool, DriverInformationRegistersAndMessageLevel)
{
    ethtool_drvinfo info{};
    ops->get_drvinfo(r.ndev, &info);
    EXPECT_STREQ(info.driver, "gfar-enet");
    // Asserted rather than expected: the buffer below holds exactly 4096 / 4 = 1024 words, and
    // nothing passed to get_regs() tells it that size.
    ASSERT_EQ(ops->get_regs_len(r.ndev), 4096);
    std::vector<u32> regs(1024);
    ethtool_regs hdr{};
    ops->get_regs(r.ndev, &hdr, regs.data());
    for (u32 off : {GFAR_ECNTRL, GFAR_MACCFG1, GFAR_MACCFG2, GFAR_RCTRL})
        EXPECT_EQ(regs[off / 4], r.reg(off)) << off;
    ops->set_msglevel(r.ndev, 0x15);
    EXPECT_EQ(ops->get_msglevel(r.ndev), 0x15u);
    EXPECT_EQ(ops->get_sset_count(r.ndev, ETH_SS_STATS), 57);
}

TEST_F(Ethtool, RingSizesArePowersOfTwoUpTo256AndSurviveARestart)
{
    ethtool_ringparam ring{};
    ops->get_ringparam(r.ndev, &ring, nullptr, nullptr);
    EXPECT_EQ(ring.rx_max_pending, 256u);
    EXPECT_EQ(ring.rx_mini_max_pending, 256u);
    EXPECT_EQ(ring.rx_jumbo_max_pending, 256u);
    EXPECT_EQ(ring.tx_max_pending, 256u);
    EXPECT_EQ(ring.rx_pending, 256u);
    EXPECT_EQ(ring.tx_pending, 256u);
    ASSERT_EQ(r.open(), 0);
    struct row {
        unsigned rx, tx;
        int err;
        bool message;
    };
    // 512 is a power of two but above the limit of 256, so it is refused without the message. 100
    // (100 & 99 is 96, not 0) and 0 are within the limit and draw it. The row 64/32 has to stay
    // last, because the checks after the loop read its sizes.
    const row rows[] = {
        {256, 128, 0, false},
        {512, 128, -EINVAL, false},
        {256, 512, -EINVAL, false},
        {100, 128, -EINVAL, true},
        {0, 128, -EINVAL, true},
        {64, 32, 0, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.rx) + "/" + std::to_string(c.tx));
        console_capture cap;
        ethtool_ringparam before{};
        ops->get_ringparam(r.ndev, &before, nullptr, nullptr);
        EXPECT_EQ(set_ring(c.rx, c.tx), c.err);
        pump();
        EXPECT_EQ(console_capture::has("Ring sizes must be a power of 2"), c.message);
        ethtool_ringparam now{};
        ops->get_ringparam(r.ndev, &now, nullptr, nullptr);
        // A refused pair changes neither ring: 256/512 carries a valid receive size, yet both
        // counts must stay at the 256/128 of the first row.
        EXPECT_EQ(now.rx_pending, c.err ? before.rx_pending : c.rx);
        EXPECT_EQ(now.rx_mini_pending, now.rx_pending);
        EXPECT_EQ(now.tx_pending, c.err ? before.tx_pending : c.tx);
    }
    // The restarted controller runs its rings of the new sizes.
    EXPECT_EQ(r.priv->rx_queue[0]->rx_ring_size, 64u);
    // The free count equals the ring size, so the new transmit ring starts empty and nothing of
    // the old 128 descriptors is carried over.
    EXPECT_EQ(r.priv->tx_queue[0]->num_txbdfree, 32u);
    EXPECT_FALSE(test_bit(GFAR_RESETTING, &r.priv->state));
    EXPECT_TRUE(netif_running(r.ndev));
}

TEST_F(Ethtool, CoalescingIsConvertedAtTheLinkSpeedAndWritten)
{
    ethtool_coalesce c{};
    // Without a PHY (the device is down) nothing is known of the speed.
    EXPECT_EQ(ops->get_coalesce(r.ndev, &c, nullptr, nullptr), -ENODEV);
    EXPECT_EQ(set_coalesce(100, 10, 100, 10), -ENODEV);
    ASSERT_EQ(r.open(), 0);
    auto* phydev = static_cast<phy_device*>(r.ndev->phydev);
    ASSERT_NE(phydev, nullptr);
    // The expected register values are worked out for this speed, where one tick lasts 512 ns.
    ASSERT_EQ(phydev->speed, SPEED_1000);
    struct row {
        unsigned rx_us, rx_frames, tx_us, tx_frames;
        int err;
        const char* message;
    };
    // Each refused row steps just over one limit in one direction while its other values fit, so
    // the message belongs to that check alone. The last row uses 65535 and 255, the largest values
    // accepted.
    const row rows[] = {
        {100, 10, 200, 20, 0, nullptr},
        {65536, 1, 1, 1, -EINVAL, "Coalescing is limited to 65535 microseconds"},
        {1, 256, 1, 1, -EINVAL, "Coalescing is limited to 255 frames"},
        {1, 1, 65536, 1, -EINVAL, "Coalescing is limited to 65535 microseconds"},
        {1, 1, 1, 256, -EINVAL, "Coalescing is limited to 255 frames"},
        // No frame count: receive coalescing goes off, its value is kept.
        {100, 0, 65535, 255, 0, nullptr},
    };
    // These hold the last accepted values; a refused row is compared with them and must not have
    // touched either queue.
    u32 rxic = r.priv->rx_queue[0]->rxic, txic = r.priv->tx_queue[0]->txic;
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.rx_us) + "/" + std::to_string(c.rx_frames));
        console_capture cap;
        r.m->regs[GFAR_MAXFRM / 4] = 0;  // set again only by a MAC reset
        EXPECT_EQ(set_coalesce(c.rx_us, c.rx_frames, c.tx_us, c.tx_frames), c.err);
        pump();
        EXPECT_EQ(r.reg(GFAR_MAXFRM), c.err ? 0u : 9600u) << "the controller restarts with the new values";
        EXPECT_TRUE(netif_running(r.ndev));
        if (c.message) {
            EXPECT_TRUE(console_capture::has(c.message)) << log_text();
            EXPECT_EQ(r.priv->rx_queue[0]->rxic, rxic);
            EXPECT_EQ(r.priv->tx_queue[0]->txic, txic);
            continue;
        }
        // Bit 31 is set, the frame count starts at bit 21 and the ticks fill the low 16 bits. For
        // 100 us and 10 frames, 100000 / 512 rounds up to 196, which gives 0x80000000 | 0x01400000
        // | 0xc4 = 0x814000c4. 255 frames end at bit 28, clear of bit 31.
        rxic = 0x80000000u | c.rx_frames << 21 | gfar_usecs2ticks(SPEED_1000, c.rx_us);
        txic = 0x80000000u | c.tx_frames << 21 | gfar_usecs2ticks(SPEED_1000, c.tx_us);
        EXPECT_EQ(r.priv->rx_queue[0]->rxic, rxic);
        EXPECT_EQ(r.priv->tx_queue[0]->txic, txic);
        // Receive coalescing needs both values to be nonzero. With {100, 0} the queue keeps
        // 0x800000c4 while the register gets 0.
        bool rx_on = c.rx_us && c.rx_frames;
        EXPECT_EQ(bool(r.priv->rx_queue[0]->rxcoalescing), rx_on);
        EXPECT_EQ(r.reg(GFAR_RXIC), rx_on ? rxic : 0u);
        EXPECT_EQ(r.reg(GFAR_TXIC), txic);
        ethtool_coalesce back{};
        ASSERT_EQ(ops->get_coalesce(r.ndev, &back, nullptr, nullptr), 0);
        EXPECT_EQ(back.rx_max_coalesced_frames, c.rx_frames);
        EXPECT_EQ(back.tx_max_coalesced_frames, c.tx_frames);
        EXPECT_EQ(back.rx_coalesce_usecs, gfar_ticks2usecs(SPEED_1000, gfar_usecs2ticks(SPEED_1000, c.rx_us)));
    }
    // At 1000 Mb/s 65535 us would be 127999 ticks: the 16-bit field holds 65535.
    EXPECT_EQ(r.priv->tx_queue[0]->txic & 0xffffu, 0xffffu);
}

TEST_F(Ethtool, PauseWithoutNegotiationReachesTheMacAtOnce)
{
    EXPECT_EQ(set_pause(false, true, true), -ENODEV);
    ASSERT_EQ(r.open(), 0);
    auto* phydev = static_cast<phy_device*>(r.ndev->phydev);
    ASSERT_NE(phydev, nullptr);
    // The fixed link does not pause: the PHY library refuses the request.
    EXPECT_EQ(set_pause(false, true, true), -EINVAL);
    // With the pause modes marked as supported, the request refused above goes through. The
    // asymmetric bit is needed for the rows where rx and tx differ.
    __set_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->supported);
    __set_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->supported);
    struct row {
        bool autoneg, rx, tx;
    };
    const row rows[] = {{false, true, true}, {false, true, false}, {false, false, true}, {false, false, false}};
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.rx) + "/" + std::to_string(c.tx));
        ASSERT_EQ(set_pause(c.autoneg, c.rx, c.tx), 0);
        ethtool_pauseparam p{};
        ops->get_pauseparam(r.ndev, &p);
        EXPECT_EQ(p.autoneg, unsigned(c.autoneg));
        EXPECT_EQ(p.rx_pause, unsigned(c.rx));
        EXPECT_EQ(p.tx_pause, unsigned(c.tx));
        u32 maccfg1 = r.reg(GFAR_MACCFG1);
        EXPECT_EQ(bool(maccfg1 & MACCFG1_RX_FLOW), c.rx);
        EXPECT_EQ(bool(maccfg1 & MACCFG1_TX_FLOW), c.tx);
        EXPECT_EQ(r.priv->tx_actual_en, c.tx ? 1u : 0u);
    }
    // Negotiated pause leaves the MAC to the next link resolution.
    u32 before = r.reg(GFAR_MACCFG1);
    // The last row left both flow bits clear, so a request applied straight away would change
    // MACCFG1 and fail the comparison.
    ASSERT_EQ(set_pause(true, true, true), 0);
    EXPECT_EQ(r.reg(GFAR_MACCFG1), before);
    ethtool_pauseparam p{};
    ops->get_pauseparam(r.ndev, &p);
    EXPECT_EQ(p.autoneg, 1u);
}

TEST(EthtoolTimestamps, ReportFollowsTheControllersTimer)
{
    struct row {
        const char* node;
        bool timer;
    };
    for (const row& c : {row{"ethernet@81000", true}, row{"ethernet@82000", false}}) {
        SCOPED_TRACE(c.node);
        rig r;
        r.start(c.node);
        ASSERT_NE(r.priv, nullptr) << r.log;
        ASSERT_EQ(bool(r.priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER), c.timer);
        ethtool_ts_info info{};
        ASSERT_EQ(r.ndev->ethtool_ops->get_ts_info(r.ndev, &info), 0);
        // 0x5F is 0x1A with bits 0, 2 and 6 added, so the controller without a timer reports a
        // strict subset.
        EXPECT_EQ(info.so_timestamping, c.timer ? 0x5Fu : 0x1Au);
        // Without a clock, even for the controller with a timer, since this test creates no device
        // for the clock's node.
        EXPECT_EQ(info.phc_index, -1);
        EXPECT_EQ(info.tx_types, c.timer ? 3u : 0u);
        EXPECT_EQ(info.rx_filters, c.timer ? 3u : 0u);
    }
}

// The hardware clock index is the one the timestamp clock's device holds
// in its driver data: none while no device (or no driver) stands for the
// "fsl,etsec-ptp" node.
TEST(EthtoolTimestamps, ClockIndexIsTheTimerDevicesOwn)
{
    rig r;
    r.start("ethernet@81000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    auto clock_index = [&r] {
        ethtool_ts_info info{};
        EXPECT_EQ(r.ndev->ethtool_ops->get_ts_info(r.ndev, &info), 0);
        return info.phc_index;
    };
    EXPECT_EQ(clock_index(), -1) << "no device for the node";
    device_node* np = of_find_node_by_path("/etsec-tests/ptp-timer@b0e00");
    ASSERT_NE(np, nullptr);
    platform_device* timer = of_platform_device_create(np, nullptr, nullptr);
    of_node_put(np);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(clock_index(), -1) << "a device without its driver's data";
    etsec_ptp_clock clock{.phc_index = 2};
    platform_set_drvdata(timer, &clock);
    EXPECT_EQ(clock_index(), 2);
    // clock is a local of this test, so the pointer to it is withdrawn before the device is torn
    // down.
    platform_set_drvdata(timer, nullptr);
    of_platform_device_destroy(&timer->dev, nullptr);
    EXPECT_EQ(clock_index(), -1) << "the device is gone";
}

}  // namespace
}  // namespace gfartest
