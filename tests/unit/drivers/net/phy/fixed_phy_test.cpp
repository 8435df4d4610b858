// Fixed-link PHYs on the pseudo bus "fixed-0": the bus made at start-up, the
// link modes a status gives, addresses handed out lowest first and only 32
// of them, reads of empty addresses, the link following a GPIO, a driver
// callback and the carrier-change request, and a fixed PHY attached to a
// net_device that the state machine polls at each speed.
#include <string>
#include <vector>

#include "phy_support.h"
#include "support/gpio_test_chip.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gpio_consumer.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/rtnetlink.h>

using namespace orvek;
using namespace phy_test;

namespace {

mii_bus* fixed_bus()
{
    mii_bus* bus = mdio_find_bus("fixed-0");
    if (bus)
        put_device(&bus->dev);
    return bus;
}

int bmsr_link(phy_device* phy)
{
    int v = mdiobus_read(phy->mdio.bus, phy->mdio.addr, MII_BMSR);
    return v < 0 ? v : !!(v & BMSR_LSTATUS);
}

// The test's "link" line, on a chip of the test's registered on the fixture
// tree's controller node.
int link_line_value;
struct link_chip : test_support::gpio_test_chip {
    link_chip()
    {
        EXPECT_EQ(add("fixed-link-gpio", 1, of_find_node_by_path("/fixed-link-gpio-controller")), 0);
        on_get = [](unsigned) { return link_line_value; };
    }
};

struct FixedPhy : ::testing::Test {
    std::vector<phy_device*> phys;
    void TearDown() override
    {
        for (phy_device* p : phys)
            fixed_phy_unregister(p);
    }
    phy_device* reg(fixed_phy_status st, device_node* np = nullptr)
    {
        phy_device* p = fixed_phy_register(PHY_POLL, &st, np);
        if (!IS_ERR(p))
            phys.push_back(p);
        return p;
    }
};

TEST_F(FixedPhy, BusMadeAtStartUp)
{
    mii_bus* bus = fixed_bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_STREQ(bus->name, "Fixed MDIO Bus");
    EXPECT_EQ(bus->phy_mask, ~0u);
    EXPECT_EQ(bus->state, MDIOBUS_REGISTERED);
    ASSERT_NE(bus->parent, nullptr);
    EXPECT_STREQ(dev_name(bus->parent), "Fixed MDIO bus.0");
    EXPECT_TRUE(sys_exists("/sys/class/mdio_bus/fixed-0"));
    // The bus's 132 statistics: four totals and four per address, numbers
    // each (other tests here may have read the bus already).
    unsigned files = 0;
    for (const char* stat : {"transfers", "errors", "writes", "reads"}) {
        std::vector<std::string> names = {stat};
        for (int a = 0; a < 32; a++)
            names.push_back(std::string(stat) + "_" + std::to_string(a));
        for (const std::string& n : names) {
            std::string v = read_sys("/sys/class/mdio_bus/fixed-0/statistics/" + n);
            EXPECT_TRUE(!v.empty() && v.back() == '\n' && v.find_first_not_of("0123456789\n") == std::string::npos)
                << n << ": " << v;
            files++;
        }
    }
    EXPECT_EQ(files, 132u);
    EXPECT_TRUE(sys_exists("/sys/bus/platform/devices/Fixed MDIO bus.0"));
}

TEST_F(FixedPhy, EmptyAddressesReadAllOnes)
{
    mii_bus* bus = fixed_bus();
    ASSERT_NE(bus, nullptr);
    for (int reg = 0; reg < 32; reg++)
        EXPECT_EQ(mdiobus_read(bus, 30, u32(reg)), 0xffff) << reg;
}

// Speed of the status -> the link modes supported (and advertised).
struct modes_row {
    fixed_phy_status st;
    std::vector<unsigned> modes;
};

TEST_F(FixedPhy, LinkModesFollowTheSpeed)
{
    using M = ethtool_link_mode_bit_indices;
    const std::vector<unsigned> ten = {M::ETHTOOL_LINK_MODE_10baseT_Half_BIT, M::ETHTOOL_LINK_MODE_10baseT_Full_BIT};
    std::vector<unsigned> hundred = ten;
    hundred.insert(hundred.end(), {M::ETHTOOL_LINK_MODE_100baseT_Half_BIT, M::ETHTOOL_LINK_MODE_100baseT_Full_BIT});
    std::vector<unsigned> gig = hundred;
    gig.insert(gig.end(), {M::ETHTOOL_LINK_MODE_1000baseT_Half_BIT, M::ETHTOOL_LINK_MODE_1000baseT_Full_BIT});
    const modes_row rows[] = {
        {{1, 1000, 1, 1, 0}, gig},
        {{1, 100, 0, 0, 1}, hundred},
        {{1, 10, 1, 0, 0}, ten},
        {{0, 2500, 1, 0, 0}, ten},
        {{0, 0, 0, 0, 0}, ten},
    };
    for (const modes_row& r : rows) {
        SCOPED_TRACE(r.st.speed);
        phy_device* p = reg(r.st);
        ASSERT_FALSE(IS_ERR(p)) << PTR_ERR(p);
        EXPECT_TRUE(p->is_pseudo_fixed_link);
        EXPECT_EQ(p->link, unsigned(r.st.link));
        if (r.st.link) {
            EXPECT_EQ(p->speed, r.st.speed);
            EXPECT_EQ(p->duplex, r.st.duplex);
            EXPECT_EQ(p->pause, r.st.pause);
            EXPECT_EQ(p->asym_pause, r.st.asym_pause);
        }
        unsigned long want[PHY_LINKMODE_WORDS] = {};
        for (unsigned m : r.modes)
            lm_put(want, m);
        for (unsigned w = 0; w < PHY_LINKMODE_WORDS; w++) {
            EXPECT_EQ(p->supported[w], want[w]) << w;
            EXPECT_EQ(p->advertising[w], want[w]) << w;
        }
        EXPECT_EQ(bmsr_link(p), r.st.link);
    }
}

TEST_F(FixedPhy, BadStatusRefused)
{
    fixed_phy_status st{1, 2500, 1, 0, 0};
    phy_device* p = fixed_phy_register(PHY_POLL, &st, nullptr);
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), -EINVAL);
    EXPECT_EQ(fixed_phy_add(PHY_POLL, 29, &st), -EINVAL);
    // The refused registration gave its address back.
    phy_device* q = reg({1, 100, 1, 0, 0});
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->mdio.addr, 0);
}

TEST_F(FixedPhy, ThirtyTwoAddressesLowestFreeFirst)
{
    for (int i = 0; i < 32; i++) {
        phy_device* p = reg({1, 1000, 1, 0, 0});
        ASSERT_FALSE(IS_ERR(p)) << i << " " << PTR_ERR(p);
        EXPECT_EQ(p->mdio.addr, i);
    }
    const fixed_phy_status st{1, 1000, 1, 0, 0};
    phy_device* extra = fixed_phy_register(PHY_POLL, &st, nullptr);
    ASSERT_TRUE(IS_ERR(extra));
    EXPECT_EQ(PTR_ERR(extra), -ENOSPC);
    // Unregistering address 5 frees it; the next registration takes it.
    fixed_phy_unregister(phys[5]);
    phys.erase(phys.begin() + 5);
    EXPECT_EQ(mdiobus_read(fixed_bus(), 5, MII_BMSR), 0xffff);
    phy_device* again = reg({1, 10, 0, 0, 0});
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->mdio.addr, 5);
}

TEST_F(FixedPhy, AddAtChosenAddress)
{
    fixed_phy_status st{1, 100, 1, 0, 0};
    ASSERT_EQ(fixed_phy_add(PHY_POLL, 27, &st), 0);
    int bmsr = mdiobus_read(fixed_bus(), 27, MII_BMSR);
    EXPECT_TRUE(bmsr & BMSR_LSTATUS);
    EXPECT_TRUE(bmsr & BMSR_100FULL);
    EXPECT_EQ(mdiobus_read(fixed_bus(), 27, MII_PHYSID1), 0);
    fixed_phy_del(27);
    EXPECT_EQ(mdiobus_read(fixed_bus(), 27, MII_BMSR), 0xffff);
}

TEST_F(FixedPhy, DefersWhileTheBusIsNotRegistered)
{
    mii_bus* bus = fixed_bus();
    ASSERT_NE(bus, nullptr);
    bus->state = MDIOBUS_UNREGISTERED;
    fixed_phy_status st{1, 1000, 1, 0, 0};
    phy_device* a = fixed_phy_register(PHY_POLL, &st, nullptr);
    phy_device* b = fixed_phy_register_with_gpiod(PHY_POLL, &st, nullptr);
    bus->state = MDIOBUS_REGISTERED;
    EXPECT_EQ(PTR_ERR(a), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(b), -EPROBE_DEFER);
}

// The link of a fixed PHY with a "link" line: the line decides, a carrier
// off request forces the link down whatever the line says, carrier on hands
// the decision back at the next read.
TEST_F(FixedPhy, GpioAndCarrier)
{
    device_node* mac = of_find_node_by_path("/fixed-mac-gpio");
    ASSERT_NE(mac, nullptr);
    device_node* fl = of_get_child_by_name(mac, "fixed-link");
    ASSERT_NE(fl, nullptr);
    link_chip line;
    link_line_value = 0;
    phy_device* p = reg({1, 1000, 1, 0, 0}, mac);
    ASSERT_FALSE(IS_ERR(p)) << PTR_ERR(p);
    EXPECT_EQ(p->mdio.dev.of_node, mac);
    EXPECT_EQ(bmsr_link(p), 0) << "the line decides";

    net_device* ndev = alloc_etherdev_mqs(0, 1, 1);
    ASSERT_NE(ndev, nullptr);
    EXPECT_EQ(fixed_phy_change_carrier(ndev, false), -EINVAL) << "no PHY attached";
    ndev->phydev = p;

    const struct {
        int line;
        bool carrier;
        int want;
    } steps[] = {{1, true, 1}, {0, true, 0}, {1, false, 0}, {0, false, 0}, {1, true, 1}};
    for (const auto& s : steps) {
        link_line_value = s.line;
        ASSERT_EQ(fixed_phy_change_carrier(ndev, s.carrier), 0);
        EXPECT_EQ(bmsr_link(p), s.want) << "line " << s.line << " carrier " << s.carrier;
    }
    ndev->phydev = nullptr;
    free_netdev(ndev);
    fixed_phy_unregister(p);
    phys.clear();
    // The line went back with the fixed PHY: it can be requested again.
    gpio_desc* d = fwnode_gpiod_get_index(of_fwnode_handle(fl), "link", 0, GPIOD_IN, "again");
    EXPECT_FALSE(IS_ERR(d));
    gpiod_put(d);
}

TEST_F(FixedPhy, BusyLinkLineIsReportedAndSkipped)
{
    device_node* mac = of_find_node_by_path("/fixed-mac-gpio");
    ASSERT_NE(mac, nullptr);
    device_node* fl = of_get_child_by_name(mac, "fixed-link");
    link_chip line;
    gpio_desc* held = fwnode_gpiod_get_index(of_fwnode_handle(fl), "link", 0, GPIOD_IN, "holder");
    ASSERT_FALSE(IS_ERR(held));
    link_line_value = 0;
    console_capture cap;
    phy_device* p = reg({1, 1000, 1, 0, 0}, mac);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_TRUE(cap.has("error getting GPIO for fixed link /fixed-mac-gpio/fixed-link, proceed without\n"))
        << log_text;
    EXPECT_EQ(bmsr_link(p), 1) << "the status decides without a line";
    gpiod_put(held);

    // A node without a line registers silently.
    log_text.clear();
    phy_device* q = reg({1, 100, 0, 0, 0}, of_find_node_by_path("/fixed-mac-plain"));
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(log_text.find("error getting GPIO"), std::string::npos);
}

// The callback sees the attached net_device and may change the status.
net_device* seen_dev;
int update_speed;
int link_update(net_device* dev, fixed_phy_status* st)
{
    seen_dev = dev;
    st->link = update_speed != 0;
    st->speed = update_speed;
    return 0;
}

TEST_F(FixedPhy, LinkUpdateCallback)
{
    EXPECT_EQ(fixed_phy_set_link_update(nullptr, link_update), -EINVAL);
    phy_device* p = reg({1, 1000, 1, 0, 0});
    ASSERT_FALSE(IS_ERR(p));
    ASSERT_EQ(fixed_phy_set_link_update(p, link_update), 0);
    update_speed = 100;
    int bmsr = mdiobus_read(p->mdio.bus, p->mdio.addr, MII_BMSR);
    EXPECT_TRUE(bmsr & BMSR_LSTATUS);
    EXPECT_EQ(mdiobus_read(p->mdio.bus, p->mdio.addr, MII_STAT1000), 0) << "no gigabit partner at 100";
    EXPECT_EQ(seen_dev, nullptr) << "nothing attached yet";
    update_speed = 0;
    EXPECT_EQ(bmsr_link(p), 0);

    // A PHY of another bus at an address without a record.
    test_bus tb;
    tb.create(1u << 20);
    phy_device* other = mdiobus_get_phy(tb.bus, 20);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(fixed_phy_set_link_update(other, link_update), -ENOENT);
}

void adjust(net_device*) {}

// A fixed link attached to a net_device, at each speed and duplex: the
// state machine polls the emulated registers and reports the link with the
// speed and duplex it reads from them.
TEST_F(FixedPhy, AttachedPhyPollsAndReportsItsSpeedAndDuplex)
{
    struct link_case {
        int speed, duplex;
    };
    const link_case cases[] = {
        {1000, DUPLEX_FULL}, {100, DUPLEX_FULL}, {100, DUPLEX_HALF}, {10, DUPLEX_FULL}, {10, DUPLEX_HALF},
    };
    static const net_device_ops ops = {};
    for (const link_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << (c.duplex == DUPLEX_FULL ? " full" : " half"));
        phy_device* p = reg({1, c.speed, c.duplex, 0, 0});
        ASSERT_FALSE(IS_ERR(p));
        net_device* ndev = alloc_etherdev_mqs(0, 1, 1);
        ASSERT_NE(ndev, nullptr);
        ndev->netdev_ops = &ops;
        ASSERT_EQ(register_netdev(ndev), 0);
        rtnl_lock();
        ASSERT_EQ(phy_connect_direct(ndev, p, adjust, PHY_INTERFACE_MODE_GMII), 0);
        rtnl_unlock();
        // Start with the carrier off: the first polls see no link.
        ASSERT_EQ(fixed_phy_change_carrier(ndev, false), 0);
        phy_start(p);
        msleep(2500);
        EXPECT_EQ(p->state, PHY_NOLINK);
        EXPECT_EQ(p->speed, SPEED_UNKNOWN);
        EXPECT_FALSE(netif_carrier_ok(ndev));
        // Carrier on: a later poll finds the link and reads speed and duplex
        // from the emulated registers.
        ASSERT_EQ(fixed_phy_change_carrier(ndev, true), 0);
        msleep(2500);
        EXPECT_EQ(p->state, PHY_RUNNING);
        EXPECT_EQ(p->speed, c.speed);
        EXPECT_EQ(p->duplex, c.duplex);
        EXPECT_TRUE(netif_carrier_ok(ndev));
        ASSERT_EQ(fixed_phy_change_carrier(ndev, false), 0);
        msleep(2500);
        EXPECT_EQ(p->state, PHY_NOLINK);
        EXPECT_FALSE(netif_carrier_ok(ndev));
        rtnl_lock();
        phy_disconnect(p);
        rtnl_unlock();
        unregister_netdev(ndev);
        free_netdev(ndev);
    }
}

}  // namespace
