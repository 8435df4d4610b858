// Phylink's ethtool operations and MII ioctls without a PHY: pause
// parameters (refusals and the forced resolve of a manual change), link
// settings on fixed and in-band links, and the emulated registers of the
// MII ioctl.
#include "phylink_support.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/mdio.h>

using namespace orvek;
using namespace pltest;
using namespace phy_test;

namespace {

// Calls phylink's ethtool and ioctl entry points under rtnl and checks the return code,
// link_config and the calls that reached the MAC and PCS. make() builds the instance; start() is
// used only where a running link matters, and the other tests query one that is still stopped. A
// pcs_config made by a request is logged before the request returns, but a resolve it triggers
// runs later, so settle() must come before mac.take() in that case.
constexpr unsigned long GIG = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE | MAC_CAP_10HD | MAC_CAP_10FD |
                              MAC_CAP_100HD | MAC_CAP_100FD | MAC_CAP_1000HD | MAC_CAP_1000FD;

struct PhylinkEthtool : ::testing::Test, mac_fixture {
    void TearDown() override
    {
        // make() stores the result of phylink_create() even when it is an error pointer, so both
        // null and error values have to be ruled out before the state is read.
        if (mac.pl && !IS_ERR(mac.pl)) {
            rtnl_lock();
            // Several tests never call start(), and a new instance already has the stopped bit
            // set, so only a running one is stopped here.
            if (!test_bit(PHYLINK_DISABLE_STOPPED, &mac.pl->phylink_disable_state))
                phylink_stop(mac.pl);
            rtnl_unlock();
        }
        teardown();
    }
    // Supports just the one interface it is given. A test may call it twice, with teardown() in
    // between.
    void make(const char* node, phy_interface_t iface, bool with_pcs = false)
    {
        setup(GIG, {iface});
        if (with_pcs)
            mac.pcs = &tpcs;
        mac.pl = phylink_create(&mac.cfg, fw(node), iface, with_pcs ? &mac_ops_pcs : &mac_ops);
        // A failed ASSERT in a helper returns from the helper only; the calling test carries on
        // after make().
        ASSERT_FALSE(IS_ERR_OR_NULL(mac.pl));
    }
    void start()
    {
        rtnl_lock();
        phylink_start(mac.pl);
        rtnl_unlock();
        settle();
    }
    // Issues one MII ioctl under rtnl. A caller that does not need the register value can pass
    // null for out.
    int mii(int cmd, u16 id, u16 reg, u16* out)
    {
        mii_ioctl_data d{};
        d.phy_id = id;
        d.reg_num = reg;
        rtnl_lock();
        int ret = phylink_mii_ioctl(mac.pl, &d, cmd);
        rtnl_unlock();
        // Copied even when the ioctl failed; the struct starts zeroed, so it then holds 0 unless
        // the call wrote something.
        if (out)
            *out = d.val_out;
        return ret;
    }
    // The arguments are negotiation, receive, transmit, in that order; the struct members are set
    // by name.
    int set_pause(bool an, bool rx, bool tx)
    {
        ethtool_pauseparam p{};
        p.autoneg = an;
        p.rx_pause = rx;
        p.tx_pause = tx;
        rtnl_lock();
        int ret = phylink_ethtool_set_pauseparam(mac.pl, &p);
        rtnl_unlock();
        return ret;
    }
};

TEST_F(PhylinkEthtool, PauseRefusals)
{
    make("/pl-fixed-five", PHY_INTERFACE_MODE_RGMII);
    // On a fixed link the values do not matter: both requests are refused.
    EXPECT_EQ(set_pause(true, true, true), -EOPNOTSUPP);
    EXPECT_EQ(set_pause(false, false, false), -EOPNOTSUPP);
    teardown();

    make("/pl-inband", PHY_INTERFACE_MODE_SGMII);
    // Without Asym_Pause, receive and transmit must agree.
    lm_clear(ETHTOOL_LINK_MODE_Asym_Pause_BIT, mac.pl->supported);
    // Receive on with transmit off can only be expressed with Asym_Pause, which was just removed.
    EXPECT_EQ(set_pause(true, true, false), -EINVAL);
    // A refused request must leave the stored setting as it was.
    EXPECT_EQ(mac.pl->link_config.pause, MLO_PAUSE_AN);
    EXPECT_EQ(set_pause(true, true, true), 0);
    // The receive and transmit bits are stored next to the negotiation bit and do not replace it.
    EXPECT_EQ(mac.pl->link_config.pause, MLO_PAUSE_AN | MLO_PAUSE_RX | MLO_PAUSE_TX);
    // Neither pause mode supported.
    lm_clear(ETHTOOL_LINK_MODE_Pause_BIT, mac.pl->supported);
    EXPECT_EQ(set_pause(true, true, true), -EOPNOTSUPP);
    // The query reads the stored setting and not the supported modes, so it still reports pause
    // although neither pause mode is supported now.
    ethtool_pauseparam got{};
    rtnl_lock();
    phylink_ethtool_get_pauseparam(mac.pl, &got);
    rtnl_unlock();
    EXPECT_TRUE(got.autoneg);
    EXPECT_TRUE(got.rx_pause);
    EXPECT_TRUE(got.tx_pause);
}

TEST_F(PhylinkEthtool, TurningPauseNegotiationOffForcesAResolve)
{
    make("/pl-inband", PHY_INTERFACE_MODE_SGMII, true);
    // The PCS reports link before start(), so the first resolve already brings the link up and
    // there is something to take down later.
    tpcs.link = 1;
    tpcs.speed = SPEED_1000;
    tpcs.duplex = DUPLEX_FULL;
    start();
    // Only the link_up is looked for here; taking the log also clears the bring-up calls ahead of
    // the exact comparison below.
    EXPECT_NE(mac.take().find("link_up - inband sgmii 1000/1"), std::string::npos);
    // Receive and transmit stay off; only the negotiation bit changes.
    EXPECT_EQ(set_pause(false, false, false), 0);
    settle();
    // permit drops from 1 to 0 with the negotiation bit. The forced resolve takes the link down
    // and up again, although speed, duplex and both pause flags end up the same.
    EXPECT_EQ(mac.take(),
              "pcs_config 0x2 sgmii permit=0\n"
              "link_down inband sgmii\n"
              "pcs_get_state\n"
              "pcs_link_up 0x2 sgmii 1000/1\n"
              "link_up - inband sgmii 1000/1 tx=0 rx=0\n");
    // Setting the same again changes nothing and forces nothing.
    EXPECT_EQ(set_pause(false, false, false), 0);
    settle();
    // The PCS is still configured on each request; only the resolve depends on a change.
    EXPECT_EQ(mac.take(), "pcs_config 0x2 sgmii permit=0\n");
    // Manual pause on: a change of the bits without negotiation forces a
    // resolve, and the MAC gets them.
    EXPECT_EQ(set_pause(false, true, true), 0);
    settle();
    std::string calls = mac.take();
    EXPECT_NE(calls.find("link_up - inband sgmii 1000/1 tx=1 rx=1"), std::string::npos) << calls;
}

TEST_F(PhylinkEthtool, FixedLinkMiiRegisters)
{
    make("/pl-fixed-five", PHY_INTERFACE_MODE_RGMII);
    u16 v = 0;
    // The instance was never started, yet the register shows link and completed negotiation: the
    // value is built from the fixed configuration, not read from hardware.
    EXPECT_EQ(mii(0x8948, 0, MII_BMSR, &v), 0);
    EXPECT_TRUE(v & BMSR_LSTATUS) << std::hex << v;
    EXPECT_TRUE(v & BMSR_ANEGCOMPLETE) << std::hex << v;
    // The partner register carries the fixed partner's pause bits.
    EXPECT_EQ(mii(0x8948, 0, MII_LPA, &v), 0);
    EXPECT_TRUE(v & ADVERTISE_PAUSE_CAP) << std::hex << v;
    // Only address 0 is emulated. Another address reads as all ones, but the ioctl itself still
    // succeeds.
    EXPECT_EQ(mii(0x8948, 1, MII_BMSR, &v), 0);
    EXPECT_EQ(v, 0xffff);
    // Get PHY address answers 0 and reads there.
    mii_ioctl_data d{};
    d.phy_id = 9;
    d.reg_num = MII_BMSR;
    rtnl_lock();
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8947), 0);
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8949), 0);  // accepted and ignored
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x89f0), -EOPNOTSUPP);
    rtnl_unlock();
    // This check is the telling one: a read at address 9 would give 0xffff, which has the link bit
    // set as well.
    EXPECT_EQ(d.phy_id, 0);
    EXPECT_TRUE(d.val_out & BMSR_LSTATUS);
}

TEST_F(PhylinkEthtool, PhyModeWithoutPhyRefusesMii)
{
    make("/pl-none", PHY_INTERFACE_MODE_RGMII);
    u16 v;
    // In PHY mode no registers are emulated, so without a PHY both the read and the write are
    // refused.
    EXPECT_EQ(mii(0x8948, 0, MII_BMSR, &v), -EOPNOTSUPP);
    EXPECT_EQ(mii(0x8949, 0, MII_BMSR, &v), -EOPNOTSUPP);
    ethtool_wolinfo wol{};
    // Starts nonzero so that the check below can see the query clear it.
    wol.supported = 5;
    rtnl_lock();
    phylink_ethtool_get_wol(mac.pl, &wol);
    EXPECT_EQ(phylink_ethtool_set_wol(mac.pl, &wol), -EOPNOTSUPP);
    // With no PHY to ask, these three report success with nothing done, unlike the wake-on-LAN and
    // MII requests.
    EXPECT_EQ(phylink_get_eee_err(mac.pl), 0);
    EXPECT_EQ(phylink_speed_down(mac.pl, true), 0);
    EXPECT_EQ(phylink_ethtool_nway_reset(mac.pl), 0);
    rtnl_unlock();
    EXPECT_EQ(wol.supported, 0u);
    EXPECT_EQ(phylink_init_eee(mac.pl, false), -EOPNOTSUPP);
}

TEST_F(PhylinkEthtool, FixedLinkSettings)
{
    make("/pl-fixed-five", PHY_INTERFACE_MODE_RGMII);
    ethtool_link_ksettings ks{};
    rtnl_lock();
    EXPECT_EQ(phylink_ethtool_ksettings_get(mac.pl, &ks), 0);
    rtnl_unlock();
    EXPECT_EQ(ks.base.speed, 100u);
    EXPECT_EQ(ks.base.duplex, DUPLEX_FULL);
    EXPECT_EQ(ks.base.port, 2);  // MII
    EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_100baseT_Full_BIT, reinterpret_cast<unsigned long*>(
                                                                 ks.link_modes.lp_advertising)));

    // A fixed link accepts only requests that match what it already is. With negotiation on, the
    // advertisement is compared, so speed and duplex can be 0; an empty advertisement differs and
    // is refused. The value 7 is neither on nor off.
    struct {
        int autoneg;
        unsigned speed;
        u8 duplex;
        bool same_adv;
        int result;
    } rows[] = {
        {AUTONEG_DISABLE, 100, DUPLEX_FULL, true, 0},
        {AUTONEG_ENABLE, 0, 0, true, 0},
        {AUTONEG_ENABLE, 0, 0, false, -EINVAL},
        {7, 100, DUPLEX_FULL, true, -EINVAL},
    };
    for (const auto& r : rows) {
        ethtool_link_ksettings req{};
        req.base.autoneg = u8(r.autoneg);
        req.base.speed = r.speed;
        req.base.duplex = r.duplex;
        if (r.same_adv) {
            for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
                req.link_modes.advertising[i] = u32(mac.pl->link_config.advertising[i]);
        }
        // Copied before the request because accepted requests, too, must leave speed, duplex and
        // advertisement unchanged.
        phylink_link_state before = mac.pl->link_config;
        rtnl_lock();
        EXPECT_EQ(phylink_ethtool_ksettings_set(mac.pl, &req), r.result) << r.autoneg;
        rtnl_unlock();
        EXPECT_EQ(mac.pl->link_config.speed, before.speed);
        EXPECT_EQ(mac.pl->link_config.duplex, before.duplex);
        EXPECT_TRUE(lm_equal(mac.pl->link_config.advertising, before.advertising));
    }
}

TEST_F(PhylinkEthtool, InbandLinkSettingsChangeTheAdvertisement)
{
    make("/pl-inband", PHY_INTERFACE_MODE_SGMII, true);
    start();
    mac.take();
    ethtool_link_ksettings req{};
    req.base.autoneg = AUTONEG_ENABLE;
    unsigned long adv[PHY_LINKMODE_WORDS] = {};
    // Autoneg is left out of the request on purpose of the check below, which finds that phylink
    // has added it.
    lm_set(ETHTOOL_LINK_MODE_100baseT_Full_BIT, adv);
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        req.link_modes.advertising[i] = u32(adv[i]);
    rtnl_lock();
    EXPECT_EQ(phylink_ethtool_ksettings_set(mac.pl, &req), 0);
    rtnl_unlock();
    // Readable without settle(), since the PCS is configured inside the request; the link is down,
    // so no link_down appears.
    EXPECT_EQ(mac.take(), "pcs_config 0x2 sgmii permit=1\n");
    EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, mac.pl->link_config.advertising));
    EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_100baseT_Full_BIT, mac.pl->link_config.advertising));
    // The link supports 1000 full, but the new advertisement replaces the old one instead of
    // adding to it.
    EXPECT_FALSE(lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, mac.pl->link_config.advertising));
    // Autonegotiation with nothing but pause modes advertised is refused.
    lm_zero(adv);
    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, adv);
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        req.link_modes.advertising[i] = u32(adv[i]);
    rtnl_lock();
    EXPECT_EQ(phylink_ethtool_ksettings_set(mac.pl, &req), -EINVAL);
    rtnl_unlock();
    // The refusal comes before the PCS is touched.
    EXPECT_EQ(mac.take(), "");
    // A forced speed above what the link carries takes the nearest lower
    // supported setting.
    req.base.autoneg = AUTONEG_DISABLE;
    req.base.speed = 10000;
    req.base.duplex = DUPLEX_FULL;
    rtnl_lock();
    EXPECT_EQ(phylink_ethtool_ksettings_set(mac.pl, &req), 0);
    rtnl_unlock();
    // 10000 is above every capability in GIG, so the request falls back to 1000 full, the fastest
    // full-duplex mode there.
    EXPECT_EQ(mac.pl->link_config.speed, SPEED_1000);
    EXPECT_EQ(mac.pl->link_config.duplex, DUPLEX_FULL);
    EXPECT_FALSE(lm_test(ETHTOOL_LINK_MODE_Autoneg_BIT, mac.pl->link_config.advertising));
    // permit stays 1 although autonegotiation is now off: it follows the pause negotiation
    // setting, which only the pause test above turns off.
    EXPECT_EQ(mac.take(), "pcs_config 0x2 sgmii permit=1\n");
    // An autonegotiation value that is neither on nor off.
    req.base.autoneg = 2;
    rtnl_lock();
    // Speed and duplex are still those of the accepted request, so only the autoneg value can
    // cause the refusal.
    EXPECT_EQ(phylink_ethtool_ksettings_set(mac.pl, &req), -EINVAL);
    rtnl_unlock();
}

}  // namespace
