// The phylink core: creation from every form of the firmware node with its
// messages and refusals (and nothing left allocated after a refusal or a
// destroy), and the order of MAC and PCS calls through start, resolve,
// link changes and stop for fixed and in-band links.
#include <cstdarg>

#include "phylink_support.h"
#include "support/gpio_test_chip.h"

#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/gpio_consumer.h>

#include "sfp_internal.h"

using namespace orvek;
using namespace pltest;
using namespace phy_test;

namespace {

// Runs phylink against a MAC that records its calls as text and compares that text with what is
// expected. setup() fills the config, phylink_create() builds an instance from a device tree path,
// and mac.take() returns the calls logged since the previous take(), so the expected strings fix
// their order too. Link changes enter through phylink_mac_change(), phylink_pcs_change() or the
// PHY's phy_link_change hook; settle() must follow before the log is read, because the resolve
// runs later. The PhylinkResolve tests keep the instance in mac.pl and leave it to teardown(),
// while the PhylinkCreate tests destroy theirs themselves.
constexpr unsigned long PAUSE = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE;
// Goes up to 2500 full despite the name, so the 2500BASE-X rows have a matching speed; above 1000
// there is no half duplex.
constexpr unsigned long GIG = PAUSE | MAC_CAP_10HD | MAC_CAP_10FD | MAC_CAP_100HD | MAC_CAP_100FD |
                              MAC_CAP_1000HD | MAC_CAP_1000FD | MAC_CAP_2500FD;

// One creation case. With a nonzero err the row ends at the error pointer, so mode, speed and
// duplex are not compared and stay 0 in those rows.
struct create_row {
    const char* what;
    const char* node;
    phy_interface_t iface;
    int err;                // 0: created
    const char* message;    // a message that must appear, or null
    const char* message2;
    // Expected in both cfg_link_an_mode and cur_link_an_mode, which agree right after creation.
    u8 mode;
    int speed;
    int duplex;
    // From here on the members have defaults, so a row can end after duplex unless it needs
    // another device kind or flag.
    int type = PHYLINK_NETDEV;
    bool no_interfaces = false;
    bool override_inband = false;
};

// The same node can be accepted or refused depending on the interface: /pl-inband is created for
// SGMII, refused for RMII as a wrong in-band mode, and refused for QSGMII because the test never
// marks that interface as supported. A speed of -1 is an unknown speed, expected of links that are
// not fixed. The link GPIO row needs no GPIO chip to be registered yet, hence -EPROBE_DEFER.
const create_row create_rows[] = {
    {"no node", nullptr, PHY_INTERFACE_MODE_SGMII, 0, nullptr, nullptr, MLO_AN_PHY, -1, DUPLEX_UNKNOWN},
    {"plain node", "/pl-none", PHY_INTERFACE_MODE_RGMII, 0, nullptr, nullptr, MLO_AN_PHY, -1, DUPLEX_UNKNOWN},
    {"managed auto", "/pl-auto", PHY_INTERFACE_MODE_SGMII, 0, nullptr, nullptr, MLO_AN_PHY, -1, DUPLEX_UNKNOWN},
    {"empty interfaces", "/pl-none", PHY_INTERFACE_MODE_SGMII, -EINVAL,
     "phylink: error: empty supported_interfaces", nullptr, 0, 0, 0, PHYLINK_NETDEV, true},
    {"bad kind", "/pl-none", PHY_INTERFACE_MODE_SGMII, -EINVAL, nullptr, nullptr, 0, 0, 0, 2},
    {"fixed and in-band", "/pl-both", PHY_INTERFACE_MODE_SGMII, -EINVAL,
     "can't use both fixed-link and in-band-status", nullptr, 0, 0, 0},
    {"in-band rmii", "/pl-inband", PHY_INTERFACE_MODE_RMII, -EINVAL, "incorrect link mode rmii for in-band status",
     nullptr, 0, 0, 0},
    {"in-band sgmii", "/pl-inband", PHY_INTERFACE_MODE_SGMII, 0, nullptr, nullptr, MLO_AN_INBAND, -1,
     DUPLEX_UNKNOWN},
    {"in-band not supported", "/pl-inband", PHY_INTERFACE_MODE_QSGMII, -EINVAL,
     "failed to validate link configuration for in-band status", nullptr, 0, 0, 0},
    {"override in-band", "/pl-none", PHY_INTERFACE_MODE_1000BASEX, 0, nullptr, nullptr, MLO_AN_INBAND, -1,
     DUPLEX_UNKNOWN, PHYLINK_NETDEV, false, true},
    {"override in-band, no node", nullptr, PHY_INTERFACE_MODE_2500BASEX, 0, nullptr, nullptr, MLO_AN_INBAND, -1,
     DUPLEX_UNKNOWN, PHYLINK_NETDEV, false, true},
    {"fixed four cells", "/pl-fixed-four", PHY_INTERFACE_MODE_RGMII, -EINVAL, "broken fixed-link?", nullptr, 0, 0,
     0},
    {"fixed five cells", "/pl-fixed-five", PHY_INTERFACE_MODE_RGMII, 0, nullptr, nullptr, MLO_AN_FIXED, 100,
     DUPLEX_FULL},
    {"fixed 2500 half", "/pl-fixed-2500-half", PHY_INTERFACE_MODE_2500BASEX, 0,
     "fixed link specifies half duplex for 2500Mbps link?", "fixed link half duplex 2500Mbps not recognised",
     MLO_AN_FIXED, 2500, DUPLEX_HALF},
    {"fixed child", "/pl-fixed-child", PHY_INTERFACE_MODE_RGMII, 0, nullptr, nullptr, MLO_AN_FIXED, 1000,
     DUPLEX_FULL},
    {"fixed child, link GPIO not there yet", "/pl-fixed-gpio", PHY_INTERFACE_MODE_RGMII, -EPROBE_DEFER, nullptr,
     nullptr, 0, 0, 0},
    {"fixed child without speed", "/pl-fixed-child-nospeed", PHY_INTERFACE_MODE_RGMII, -EINVAL, nullptr, nullptr,
     0, 0, 0},
    {"disabled cage", "/pl-sfp-off", PHY_INTERFACE_MODE_SGMII, 0, nullptr, nullptr, MLO_AN_PHY, -1,
     DUPLEX_UNKNOWN},
    {"cage", "/pl-sfp", PHY_INTERFACE_MODE_SGMII, 0, nullptr, nullptr, MLO_AN_INBAND, -1, DUPLEX_UNKNOWN},
    {"kind 1 device", "/pl-fixed-five", PHY_INTERFACE_MODE_RGMII, 0, nullptr, nullptr, MLO_AN_FIXED, 100,
     DUPLEX_FULL, PHYLINK_DEV},
};

struct PhylinkCreate : ::testing::Test, mac_fixture {
    // Connects the fixture's own teardown() to the googletest hook, which also runs after a failed
    // ASSERT has left the test body.
    void TearDown() override { teardown(); }
};

TEST_F(PhylinkCreate, Table)
{
    // The interface list is empty here because each row fills in its own below.
    setup(GIG, {});
    for (const create_row& row : create_rows) {
        SCOPED_TRACE(row.what);
        // All rows share one config, so the bitmap is cleared first; otherwise the "empty
        // interfaces" row would still see the bits of the row before it.
        lm_zero(mac.cfg.supported_interfaces);
        mac.cfg.supported_interfaces[1] = 0;
        if (!row.no_interfaces) {
            // QSGMII is missing from this set, and the "in-band not supported" row depends on
            // that.
            for (phy_interface_t i : {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_RMII,
                                      PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_2500BASEX})
                phy_interface_set_bit(mac.cfg.supported_interfaces, i);
        }
        mac.cfg.type = row.type;
        mac.cfg.ovr_an_inband = row.override_inband;
        const fwnode_handle* node = fw(row.node);
        console_capture cap;
        // Constructed just before phylink_create(), so that live() covers what creation allocates
        // and not the setup above.
        tracking t;
        phylink* pl = phylink_create(&mac.cfg, node, row.iface, &mac_ops);
        // Messages are checked before the error branch because a successful creation can complain
        // too: the 2500 half row logs both of its messages and still yields a link.
        if (row.message) {
            EXPECT_TRUE(cap.has(row.message)) << log_text;
        }
        if (row.message2) {
            EXPECT_TRUE(cap.has(row.message2)) << log_text;
        }
        if (row.err) {
            // A fatal check: going on with an instance where an error was expected would make
            // PTR_ERR() meaningless. It ends the whole table, not just this row.
            ASSERT_TRUE(IS_ERR(pl));
            EXPECT_EQ(PTR_ERR(pl), row.err);
            // A refused creation returns no object to destroy, so whatever it had allocated must
            // already be freed at this point.
            EXPECT_EQ(t.live(), 0u);
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(pl)) << PTR_ERR(pl);
        EXPECT_EQ(pl->cfg_link_an_mode, row.mode);
        EXPECT_EQ(pl->cur_link_an_mode, row.mode);
        EXPECT_EQ(pl->link_config.speed, row.speed);
        EXPECT_EQ(pl->link_config.duplex, row.duplex);
        EXPECT_EQ(pl->link_config.interface, row.iface);
        EXPECT_EQ(pl->link_config.pause, MLO_PAUSE_AN);
        // The stopped bit is the only one set: a new instance does not resolve until
        // phylink_start() clears it.
        EXPECT_EQ(pl->phylink_disable_state, 1ul << PHYLINK_DISABLE_STOPPED);
        // A PHYLINK_DEV instance has no net_device, so its pointer must stay null.
        EXPECT_EQ(pl->netdev, row.type == PHYLINK_NETDEV ? mac.ndev : nullptr);
        // The carrier is off even for a fixed link whose link_config already says up; only a
        // resolve after start turns it on.
        EXPECT_FALSE(netif_carrier_ok(mac.ndev));
        // Compares the row's label, so renaming "cage" breaks this check. The disabled cage must
        // give no bus at all.
        EXPECT_EQ(pl->sfp_bus != nullptr, std::string(row.what) == "cage");
        if (pl->sfp_bus) {
            // The single reference belongs to this instance. Destroy has to drop it, or live()
            // below would still count the bus.
            EXPECT_EQ(refcount_read(&pl->sfp_bus->kref), 1u);
        }
        if (row.mode == MLO_AN_FIXED) {
            // A fixed link has nothing to negotiate, so link and an_complete are set at creation
            // rather than by a resolve.
            EXPECT_TRUE(pl->link_config.link);
            EXPECT_TRUE(pl->link_config.an_complete);
            EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_MII_BIT, pl->supported));
        }
        phylink_destroy(pl);
        EXPECT_EQ(t.live(), 0u);
    }
}

// Level returned by the chip's on_get callback. It has namespace scope so that the lambda can read
// it without a capture.
int link_line_value;

// Once its line is there, the fixed link holds it from creation to destroy
// and the line decides the link each resolve reads.
TEST_F(PhylinkCreate, FixedLinkFollowsItsLinkGpio)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    // This node reference is held for the two direct GPIO requests below and returned by
    // of_node_put() at the end.
    device_node* fl = of_find_node_by_path("/pl-fixed-gpio/fixed-link");
    ASSERT_NE(fl, nullptr);
    test_support::gpio_test_chip link_chip;
    // The chip must exist before phylink_create(): without it the same node gives -EPROBE_DEFER,
    // as the table shows.
    ASSERT_EQ(link_chip.add("link-gpio", 4, of_find_node_by_path("/link-gpio-controller")), 0);
    link_chip.on_get = [](unsigned) { return link_line_value; };
    link_line_value = 0;
    mac.pl = phylink_create(&mac.cfg, fw("/pl-fixed-gpio"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
    ASSERT_FALSE(IS_ERR(mac.pl)) << PTR_ERR(mac.pl);
    ASSERT_NE(mac.pl->link_gpio, nullptr);
    // Held: a second request of the line is refused.
    EXPECT_EQ(PTR_ERR(fwnode_gpiod_get_index(of_fwnode_handle(fl), "link", 0, GPIOD_IN, "x")), -EBUSY);
    rtnl_lock();
    phylink_start(mac.pl);
    rtnl_unlock();
    settle();
    // With the line low, start configures the MAC but sends no link_up. Speed -1 and duplex 255
    // are the unknown values; the real ones are passed only with link_up.
    EXPECT_EQ(mac.take(),
              "prepare fixed rgmii\nconfig fixed rgmii speed=-1 duplex=255 link=0\nfinish fixed rgmii\n");
    EXPECT_FALSE(netif_carrier_ok(mac.ndev));
    link_line_value = 1;
    // The notification only triggers a resolve; the level of the line, now 1, is what brings the
    // link up.
    phylink_mac_change(mac.pl, true);
    settle();
    EXPECT_EQ(mac.take(), "link_up - fixed rgmii 1000/1 tx=0 rx=0\n");
    EXPECT_TRUE(netif_carrier_ok(mac.ndev));
    link_line_value = 0;
    // Still passes true, yet the link goes down: the line reads 0 and overrides what the MAC
    // reported.
    phylink_mac_change(mac.pl, true);
    settle();
    EXPECT_EQ(mac.take(), "link_down fixed rgmii\n");
    rtnl_lock();
    phylink_stop(mac.pl);
    rtnl_unlock();
    phylink_destroy(mac.pl);
    // The instance is already destroyed, so the pointer is cleared to keep teardown() from using
    // it again.
    mac.pl = nullptr;
    // Given back by destroy.
    gpio_desc* d = fwnode_gpiod_get_index(of_fwnode_handle(fl), "link", 0, GPIOD_IN, "again");
    EXPECT_FALSE(IS_ERR(d));
    gpiod_put(d);
    of_node_put(fl);
}

TEST_F(PhylinkCreate, FixedLinkModes)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    phylink* pl = phylink_create(&mac.cfg, fw("/pl-fixed-five"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
    ASSERT_FALSE(IS_ERR(pl));
    // Only one speed mode is left, 100 full, although the MAC could do up to 2500: the fixed-link
    // cells narrow the supported set, and the advertisement equals it.
    unsigned long want[PHY_LINKMODE_WORDS] = {};
    for (unsigned b : {ETHTOOL_LINK_MODE_MII_BIT, ETHTOOL_LINK_MODE_Pause_BIT, ETHTOOL_LINK_MODE_Asym_Pause_BIT,
                       ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT})
        lm_set(b, want);
    EXPECT_TRUE(lm_equal(pl->supported, want));
    EXPECT_TRUE(lm_equal(pl->link_config.advertising, want));
    // The partner's set has the speed and both pause bits but neither MII nor Autoneg. These pause
    // bits are behind the tx=1 rx=1 that FixedLinkStartUpDownStop expects for this node.
    unsigned long lp[PHY_LINKMODE_WORDS] = {};
    for (unsigned b : {ETHTOOL_LINK_MODE_Pause_BIT, ETHTOOL_LINK_MODE_Asym_Pause_BIT,
                       ETHTOOL_LINK_MODE_100baseT_Full_BIT})
        lm_set(b, lp);
    EXPECT_TRUE(lm_equal(pl->link_config.lp_advertising, lp));
    phylink_destroy(pl);
}

TEST_F(PhylinkCreate, EveryAllocationFailureLeavesNothing)
{
    setup(GIG, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX});
    // Fails one later allocation on each round until creation gets through. With n = 0 the record
    // itself fails, with n = 1 the SFP bus does, so success cannot come before n = 2.
    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        console_capture cap;
        tracking t(n);
        phylink* pl = phylink_create(&mac.cfg, fw("/pl-sfp"), PHY_INTERFACE_MODE_SGMII, &mac_ops);
        if (!IS_ERR(pl)) {
            phylink_destroy(pl);
            EXPECT_EQ(t.live(), 0u);
            EXPECT_GE(n, 2);  // the record and the bus
            break;
        }
        EXPECT_EQ(PTR_ERR(pl), -ENOMEM);
        EXPECT_EQ(t.live(), 0u);
        // Only the bus failure has a message of its own to look for; by then the record exists and
        // must be freed again, which live() has just confirmed.
        if (n == 1) {
            EXPECT_TRUE(cap.has("unable to attach SFP bus: -ENOMEM")) << log_text;
        }
        // Bounds the loop, so a creation that never succeeds fails the test instead of running
        // forever.
        ASSERT_LT(n, 20);
    }
}

TEST_F(PhylinkCreate, SelectPcsIsAskedOnce)
{
    setup(GIG, {PHY_INTERFACE_MODE_SGMII});
    // The MAC's answer during creation is kept in using_mac_select_pcs, so the second answer needs
    // a second instance; changing the flag on a live one would go unnoticed.
    mac.select_pcs_unsupported = true;
    phylink* pl = phylink_create(&mac.cfg, nullptr, PHY_INTERFACE_MODE_SGMII, &mac_ops_pcs);
    ASSERT_FALSE(IS_ERR(pl));
    EXPECT_FALSE(pl->using_mac_select_pcs);
    phylink_destroy(pl);
    mac.select_pcs_unsupported = false;
    pl = phylink_create(&mac.cfg, nullptr, PHY_INTERFACE_MODE_SGMII, &mac_ops_pcs);
    ASSERT_FALSE(IS_ERR(pl));
    EXPECT_TRUE(pl->using_mac_select_pcs);
    phylink_destroy(pl);
}

struct PhylinkResolve : ::testing::Test, mac_fixture {
    void TearDown() override { teardown(); }
    // phylink_start() needs rtnl. settle() then waits for the first resolve, so the log already
    // holds its link_up or PCS reads when this returns.
    void start()
    {
        rtnl_lock();
        phylink_start(mac.pl);
        rtnl_unlock();
        settle();
    }
    // Needs no settle(): the link_down and pcs_disable calls are made before phylink_stop()
    // returns, and the tests read them at once.
    void stop()
    {
        rtnl_lock();
        phylink_stop(mac.pl);
        rtnl_unlock();
    }
};

TEST_F(PhylinkResolve, FixedLinkStartUpDownStop)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    mac.pl = phylink_create(&mac.cfg, fw("/pl-fixed-five"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
    ASSERT_FALSE(IS_ERR(mac.pl));
    // Must be in place before start(), which logs both the configuring line and the link-up line
    // checked below.
    console_capture cap;
    start();
    // The MAC is configured with unknown speed and duplex, and only link_up carries the fixed
    // 100/1. The pause flags are on because both sides of the fixed link advertise pause.
    EXPECT_EQ(mac.take(),
              "prepare fixed rgmii\n"
              "config fixed rgmii speed=-1 duplex=255 link=0\n"
              "finish fixed rgmii\n"
              "link_up - fixed rgmii 100/1 tx=1 rx=1\n");
    EXPECT_TRUE(cap.has("configuring for fixed/rgmii link mode")) << log_text;
    EXPECT_TRUE(cap.has("Link is Up - 100Mbps/Full - flow control rx/tx")) << log_text;
    EXPECT_TRUE(netif_carrier_ok(mac.ndev));
    // A resolve with nothing changed calls nothing.
    phylink_mac_change(mac.pl, true);
    settle();
    EXPECT_EQ(mac.take(), "");
    // The MAC reports its link dropped: down, then up again on the retrigger.
    phylink_mac_change(mac.pl, false);
    settle();
    EXPECT_EQ(mac.take(), "link_down fixed rgmii\nlink_up - fixed rgmii 100/1 tx=1 rx=1\n");
    stop();
    EXPECT_EQ(mac.take(), "link_down fixed rgmii\n");
    EXPECT_TRUE(cap.has("Link is Down")) << log_text;
    EXPECT_FALSE(netif_carrier_ok(mac.ndev));
    // Stopped: notifications do not run the resolve.
    phylink_mac_change(mac.pl, true);
    settle();
    EXPECT_EQ(mac.take(), "");
}

TEST_F(PhylinkResolve, InbandSgmiiWithPcs)
{
    setup(GIG, {PHY_INTERFACE_MODE_SGMII});
    // Set before phylink_create(), which already asks the MAC about its PCS while it builds the
    // instance.
    mac.pcs = &tpcs;
    mac.pl = phylink_create(&mac.cfg, fw("/pl-inband"), PHY_INTERFACE_MODE_SGMII, &mac_ops_pcs);
    ASSERT_FALSE(IS_ERR(mac.pl));
    start();
    // The PCS is swapped in and enabled; the link stays down, so the PCS is
    // read twice.
    EXPECT_EQ(mac.take(),
              "prepare inband sgmii\n"
              "pcs_pre_config sgmii\n"
              "config inband sgmii speed=-1 duplex=255 link=0\n"
              "pcs_post_config sgmii\n"
              "pcs_enable\n"
              "pcs_config 0x2 sgmii permit=1\n"  // the link mode: this PCS takes no PCS modes
              "finish inband sgmii\n"
              "pcs_get_state\n"
              "pcs_get_state\n");
    // phylink_pcs_change() receives nothing but the PCS, so this back pointer is how a
    // notification finds its instance.
    EXPECT_EQ(tpcs.pcs.phylink, mac.pl);
    console_capture cap;
    tpcs.link = 1;
    tpcs.speed = SPEED_1000;
    tpcs.duplex = DUPLEX_FULL;
    phylink_pcs_change(&tpcs.pcs, true);
    settle();
    // The PCS hears of the link before the MAC does, and a link that is up is read only once.
    // Pause is off because the PCS reported only link, speed and duplex.
    EXPECT_EQ(mac.take(), "pcs_get_state\npcs_link_up 0x2 sgmii 1000/1\nlink_up - inband sgmii 1000/1 tx=0 rx=0\n");
    EXPECT_TRUE(cap.has("Link is Up - 1Gbps/Full - flow control off")) << log_text;
    // The PCS reports down while the carrier is up: link down and an
    // immediate second run, which reads the PCS twice.
    tpcs.link = 0;
    // Passes true although the PCS now reads down: the state read back decides, not the argument.
    phylink_pcs_change(&tpcs.pcs, true);
    settle();
    EXPECT_EQ(mac.take(), "pcs_get_state\nlink_down inband sgmii\npcs_get_state\npcs_get_state\n");
    stop();
    // The link was already down, so stop has no link_down to send and only disables the PCS.
    EXPECT_EQ(mac.take(), "pcs_disable\n");
}

TEST_F(PhylinkResolve, Inband1000BaseXRestartsNegotiation)
{
    setup(GIG, {PHY_INTERFACE_MODE_1000BASEX});
    mac.pcs = &tpcs;
    // Makes phylink hand this PCS a negotiation mode, 0x50, where the SGMII test above sees the
    // plain link mode 0x2.
    tpcs.pcs.neg_mode = true;
    mac.pl = phylink_create(&mac.cfg, fw("/pl-inband"), PHY_INTERFACE_MODE_1000BASEX, &mac_ops_pcs);
    ASSERT_FALSE(IS_ERR(mac.pl));
    start();
    // Differs from the SGMII bring-up in one more step: pcs_an_restart comes right after
    // pcs_config and before the MAC's finish.
    EXPECT_EQ(mac.take(),
              "prepare inband 1000base-x\n"
              "pcs_pre_config 1000base-x\n"
              "config inband 1000base-x speed=-1 duplex=255 link=0\n"
              "pcs_post_config 1000base-x\n"
              "pcs_enable\n"
              "pcs_config 0x50 1000base-x permit=1\n"
              "pcs_an_restart\n"
              "finish inband 1000base-x\n"
              "pcs_get_state\n"
              "pcs_get_state\n");
    tpcs.link = 1;
    tpcs.speed = SPEED_1000;
    tpcs.duplex = DUPLEX_FULL;
    phylink_pcs_change(&tpcs.pcs, true);
    settle();
    EXPECT_EQ(mac.take(),
              "pcs_get_state\npcs_link_up 0x50 1000base-x 1000/1\nlink_up - inband 1000base-x 1000/1 tx=0 rx=0\n");
    // Suspend with MAC wake-on-LAN on a net_device without it enabled is a
    // plain stop.
    rtnl_lock();
    phylink_suspend(mac.pl, true);
    rtnl_unlock();
    // As with a plain stop, the MAC's link goes down first and the PCS is disabled after it.
    EXPECT_EQ(mac.take(), "link_down inband 1000base-x\npcs_disable\n");
    EXPECT_TRUE(test_bit(PHYLINK_DISABLE_STOPPED, &mac.pl->phylink_disable_state));
}

// A node without a PHY reference, with what phylink says about needing a PHY and what connecting
// through that node returns.
struct connect_row {
    const char* node;
    phy_interface_t iface;
    bool expects_phy;
    int result;
};

TEST_F(PhylinkCreate, FwnodeConnectWithoutAPhyReference)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX});
    // Needing a PHY and failing without one are separate things: in-band SGMII expects a PHY but
    // connects with 0 when none is referenced, while PHY mode returns -ENODEV. Fixed links and
    // in-band 1000BASE-X do not expect one.
    const connect_row rows[] = {
        {"/pl-fixed-five", PHY_INTERFACE_MODE_RGMII, false, 0},
        {"/pl-inband", PHY_INTERFACE_MODE_1000BASEX, false, 0},
        {"/pl-inband", PHY_INTERFACE_MODE_SGMII, true, 0},
        {"/pl-none", PHY_INTERFACE_MODE_RGMII, true, -ENODEV},
    };
    for (const connect_row& r : rows) {
        SCOPED_TRACE(r.node);
        phylink* pl = phylink_create(&mac.cfg, fw(r.node), r.iface, &mac_ops);
        ASSERT_FALSE(IS_ERR(pl));
        EXPECT_EQ(phylink_expects_phy(pl), r.expects_phy);
        EXPECT_EQ(phylink_fwnode_phy_connect(pl, fw(r.node), 0), r.result);
        // A result of 0 does not mean that a PHY was attached; phydev stays null in every row.
        EXPECT_EQ(pl->phydev, nullptr);
        phylink_destroy(pl);
    }
}

TEST_F(PhylinkResolve, PhyModeFollowsThePhyAndItsInterface)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII, PHY_INTERFACE_MODE_SGMII});
    mac.pl = phylink_create(&mac.cfg, fw("/pl-none"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
    ASSERT_FALSE(IS_ERR(mac.pl));
    test_bus tb;
    // Bit n of the mask places a PHY at address n, so 1u << 1 gives the one fetched from address 1
    // below.
    tb.create(1u << 1);
    phy_device* phy = mdiobus_get_phy(tb.bus, 1);
    ASSERT_NE(phy, nullptr);
    for (unsigned b : {ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
                       ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT})
        lm_set(b, phy->supported);
    lm_copy(phy->advertising, phy->supported);
    console_capture cap;
    rtnl_lock();
    ASSERT_EQ(phylink_connect_phy(mac.pl, phy), 0);
    rtnl_unlock();
    EXPECT_TRUE(cap.has("PHY [")) << log_text;
    EXPECT_EQ(mac.pl->phydev, phy);
    EXPECT_EQ(phy->phylink, mac.pl);
    // A second PHY is refused.
    rtnl_lock();
    // Even the PHY that is already attached gets -EBUSY, so a new connect needs
    // phylink_disconnect_phy() first.
    EXPECT_EQ(phylink_connect_phy(mac.pl, phy), -EBUSY);
    rtnl_unlock();
    start();
    // Drops the bring-up calls so that the next comparison sees only the link change.
    mac.take();

    // The PHY reports link up at 1000 full with pause negotiated.
    phy->speed = SPEED_1000;
    phy->duplex = DUPLEX_FULL;
    phy->interface = PHY_INTERFACE_MODE_RGMII;
    phy->autoneg = AUTONEG_ENABLE;
    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, phy->lp_advertising);
    // Calls the hook directly in place of a real PHY event. The fields above must be set first,
    // since the link_up arguments are taken from them.
    phy->phy_link_change(phy, true);
    settle();
    EXPECT_EQ(mac.take(), "link_up phy phy rgmii 1000/1 tx=1 rx=1\n");
    EXPECT_TRUE(cap.has("Link is Up - 1Gbps/Full - flow control rx/tx")) << log_text;

    // It switches interface while the link is up: down, reconfigured, up.
    phy->interface = PHY_INTERFACE_MODE_SGMII;
    phy->phy_link_change(phy, true);
    settle();
    EXPECT_EQ(mac.take(),
              "link_down phy rgmii\n"
              "prepare phy sgmii\n"
              "config phy sgmii speed=-1 duplex=255 link=0\n"
              "finish phy sgmii\n"
              "link_up phy phy sgmii 1000/1 tx=1 rx=1\n");
    // The interface given at creation was RGMII; the configuration now holds the one the PHY moved
    // to.
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_SGMII);

    phy->phy_link_change(phy, false);
    settle();
    EXPECT_EQ(mac.take(), "link_down phy sgmii\n");
    stop();
    rtnl_lock();
    phylink_disconnect_phy(mac.pl);
    rtnl_unlock();
    EXPECT_EQ(mac.pl->phydev, nullptr);
    // The instance must go before the bus that owns its PHY. TearDown() calls teardown() again
    // afterwards, so it has to cope with a second run.
    teardown();
    tb.destroy();
}

// Tells whether the recorded bus traffic holds a given access. A Clause-22 read has no device
// number, so devad is ignored for HOST_PHY_READ; callers pass 0 there.
bool logged(const host_phy* p, host_phy_op op, int devad, int reg)
{
    for (unsigned i = 0; i < p->nlog; i++)
        if (p->log[i].op == op && p->log[i].reg == reg && (op == HOST_PHY_READ || p->log[i].devad == devad))
            return true;
    return false;
}

TEST_F(PhylinkResolve, MiiIoctlReachesThePhyRegisters)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    mac.pl = phylink_create(&mac.cfg, fw("/pl-none"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
    ASSERT_FALSE(IS_ERR(mac.pl));
    test_bus tb;
    tb.alloc(1u << 1, 0x01410cc2, true);
    ASSERT_EQ(tb.reg(), 0);
    phy_device* phy = mdiobus_get_phy(tb.bus, 1);
    ASSERT_NE(phy, nullptr);
    lm_set(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phy->supported);
    lm_copy(phy->advertising, phy->supported);
    rtnl_lock();
    ASSERT_EQ(phylink_connect_phy(mac.pl, phy), 0);
    rtnl_unlock();

    mii_ioctl_data d{};
    d.reg_num = MII_BMSR;
    // rtnl stays held over all the ioctls below and the disconnect.
    rtnl_lock();
    // Get PHY address: the PHY's own, then a Clause-22 read there.
    tb.phy[1]->nlog = 0;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8947), 0);
    EXPECT_EQ(d.phy_id, 1);
    EXPECT_TRUE(logged(tb.phy[1], HOST_PHY_READ, 0, MII_BMSR));
    // A Clause-45 identifier: port 1, device 3, register 1.
    tb.phy[1]->nlog = 0;
    // Bit 15 marks the identifier as Clause 45, the port sits above the low five bits and the
    // device within them: 0x8000 | 0x20 | 3 = 0x8023.
    d.phy_id = u16(0x8000 | (1 << 5) | 3);
    d.reg_num = 1;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), 0);
    EXPECT_TRUE(logged(tb.phy[1], HOST_PHY_READ_C45, 3, 1));
    // A Clause-45 PHY with a plain identifier: register 4 is device 7
    // register 16; registers 0..3 go to the lowest device present; others
    // are refused, as is 4 without device 7.
    phy->is_c45 = true;
    // Bits 1 and 7 make 0x82, so device 1 is the lowest present and device 7 is there for the
    // negotiation registers.
    phy->c45_ids.mmds_present = (1u << 1) | (1u << 7);
    tb.phy[1]->nlog = 0;
    d.phy_id = 1;
    d.reg_num = MII_ADVERTISE;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), 0);
    EXPECT_TRUE(logged(tb.phy[1], HOST_PHY_READ_C45, 7, 16));
    d.reg_num = MII_LPA;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), 0);
    // MII_LPA is redirected as well: the partner's ability is register 19 of device 7.
    EXPECT_TRUE(logged(tb.phy[1], HOST_PHY_READ_C45, 7, 19));
    d.reg_num = MII_PHYSID1;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), 0);
    // The lowest bit set in 0x82 is device 1, and the register number passes through unchanged.
    EXPECT_TRUE(logged(tb.phy[1], HOST_PHY_READ_C45, 1, MII_PHYSID1));
    d.reg_num = 9;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), -EINVAL);
    phy->c45_ids.mmds_present = 1u << 1;
    d.reg_num = MII_ADVERTISE;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8948), -EINVAL);
    // The write uses the same mapping as the read. d.reg_num is still MII_ADVERTISE and device 7
    // is gone, so it is refused too.
    d.val_in = 0x1234;
    EXPECT_EQ(phylink_mii_ioctl(mac.pl, &d, 0x8949), -EINVAL);
    // Put back before the disconnect, so the PHY is taken down as the kind it was registered as.
    phy->is_c45 = false;
    phylink_disconnect_phy(mac.pl);
    rtnl_unlock();
    teardown();
    tb.destroy();
}

}  // namespace
