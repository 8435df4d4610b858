// The PHY layer and the device tree: PHY nodes found under the bus node
// (and under a package node), bad addresses skipped with a message, the
// speed limit and broken EEE modes of a node, package joining by node, and
// PHY LEDs: their class devices and hooks, and the refusals that fail the
// probe.
#include <string>
#include <vector>

#include "phy_support.h"

#include <orvek/errno.h>
#include <orvek/leds.h>
#include <orvek/of.h>

using namespace orvek;
using namespace phy_test;

namespace {

constexpr u32 LED_ID = 0x00221660;

struct led_call {
    u8 index;
    int value;
};
std::vector<led_call> brightness_calls, polarity_calls;
std::vector<unsigned long> hw_rules;

int t_led_brightness_set(phy_device*, u8 index, int value)
{
    brightness_calls.push_back({index, value});
    return 0;
}
int t_led_polarity_set(phy_device*, int index, unsigned long modes)
{
    polarity_calls.push_back({u8(index), int(modes)});
    return 0;
}
int t_led_hw_is_supported(phy_device*, u8, unsigned long rules) { return rules == 3 ? 0 : -EOPNOTSUPP; }
int t_led_hw_control_set(phy_device*, u8, unsigned long rules)
{
    hw_rules.push_back(rules);
    return 0;
}
int t_led_hw_control_get(phy_device*, u8, unsigned long* rules)
{
    *rules = hw_rules.empty() ? 0 : hw_rules.back();
    return 0;
}

phy_driver led_driver = {
    .mdiodrv = {},
    .phy_id = LED_ID,
    .name = "LED test PHY",
    .phy_id_mask = 0xfffffff0,
    .led_brightness_set = t_led_brightness_set,
    .led_hw_is_supported = t_led_hw_is_supported,
    .led_hw_control_set = t_led_hw_control_set,
    .led_hw_control_get = t_led_hw_control_get,
    .led_polarity_set = t_led_polarity_set,
};

struct PhyTree : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(phy_driver_register(&led_driver, nullptr), 0); }
    static void TearDownTestSuite() { phy_driver_unregister(&led_driver); }
    test_bus tb;
    void SetUp() override
    {
        brightness_calls.clear();
        polarity_calls.clear();
        hw_rules.clear();
    }
    void make(u32 addrs)
    {
        tb.alloc(addrs, LED_ID);
        device_node* np = of_find_node_by_path("/test-mdio");
        ASSERT_NE(np, nullptr);
        tb.bus->dev.of_node = np;
    }
};

TEST_F(PhyTree, NodesGiveThePhysTheirSettingsAndBadAddressesAreSkipped)
{
    make((1u << 1) | (1u << 9) | (1u << 5));
    console_capture log;
    ASSERT_EQ(tb.reg(), 0);
    EXPECT_TRUE(log.has("PHY address 40 is too large\n"));
    EXPECT_TRUE(log.has("has invalid PHY address\n"));
    phy_device* p1 = mdiobus_get_phy(tb.bus, 1);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p1->mdio.dev.of_node, nullptr);
    EXPECT_STREQ(p1->mdio.dev.of_node->node_name, "ethernet-phy@1");
    // max-speed 100: no gigabit modes; the two broken EEE modes.
    EXPECT_FALSE(lm_has(p1->supported, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_FALSE(lm_has(p1->advertising, ETHTOOL_LINK_MODE_1000baseT_Full_BIT));
    EXPECT_TRUE(lm_has(p1->supported, ETHTOOL_LINK_MODE_100baseT_Full_BIT));
    EXPECT_EQ(p1->eee_broken_modes, MDIO_EEE_1000T | MDIO_EEE_10GKR);
    // A PHY without a node stays without one.
    EXPECT_EQ(mdiobus_get_phy(tb.bus, 5)->mdio.dev.of_node, nullptr);
    // The PHY inside the package node joins the package by its node.
    phy_device* p9 = mdiobus_get_phy(tb.bus, 9);
    ASSERT_NE(p9, nullptr);
    ASSERT_NE(p9->mdio.dev.of_node, nullptr);
    ASSERT_EQ(of_phy_package_join(p9, 4), 0);
    EXPECT_EQ(p9->shared->base_addr, 8);
    EXPECT_EQ(p9->shared->np, p9->mdio.dev.of_node->parent);
    EXPECT_EQ(of_phy_package_join(p1, 4), -EINVAL);  // not in a package
    phy_package_leave(p9);
    // Look-ups by node.
    EXPECT_EQ(fwnode_phy_find_device(of_fwnode_handle(p1->mdio.dev.of_node)), p1);
    put_device(&p1->mdio.dev);
    EXPECT_EQ(fwnode_mdio_find_device(nullptr), nullptr);
}

TEST_F(PhyTree, LedsBecomeClassDevicesWhoseHooksReachTheDriver)
{
    make(1u << 1);
    ASSERT_EQ(tb.reg(), 0);
    phy_device* p1 = mdiobus_get_phy(tb.bus, 1);
    ASSERT_EQ(p1->drv, &led_driver);
    ASSERT_EQ(polarity_calls.size(), 1u);
    EXPECT_EQ(polarity_calls[0].index, 0);
    EXPECT_EQ(polarity_calls[0].value, int(PHY_LED_ACTIVE_LOW));
    // Nodes without label, colour or function are named after the node
    // ("led"), the second one with a suffix.
    led_classdev* led0 = nullptr;
    led_classdev* led1 = nullptr;
    int nleds = 0;
    for (phy_led& l : list_entries<&phy_led::list>(&p1->leds)) {
        nleds++;
        (l.index == 0 ? led0 : led1) = &l.led_cdev;
    }
    EXPECT_EQ(nleds, 2);  // led@2 is disabled
    ASSERT_NE(led0, nullptr);
    ASSERT_NE(led1, nullptr);
    EXPECT_STREQ(dev_name(led0->dev), "led");
    EXPECT_STREQ(dev_name(led1->dev), "led_1");
    EXPECT_EQ(led_classdev_find("led"), led0);
    EXPECT_EQ(led1->max_brightness, 1u);
    EXPECT_EQ(led1->blink_set, nullptr);  // the driver has no blink hook
    EXPECT_STREQ(led1->hw_control_trigger, "netdev");
    ASSERT_NE(led1->brightness_set_blocking, nullptr);
    EXPECT_EQ(led1->brightness_set_blocking(led1, LED_ON), 0);
    ASSERT_EQ(brightness_calls.size(), 1u);
    EXPECT_EQ(brightness_calls[0].index, 1);
    EXPECT_EQ(brightness_calls[0].value, 1);
    EXPECT_EQ(led0->hw_control_is_supported(led0, 3), 0);
    EXPECT_EQ(led0->hw_control_set(led0, 3), 0);
    unsigned long rules = 0;
    EXPECT_EQ(led0->hw_control_get(led0, &rules), 0);
    EXPECT_EQ(rules, 3ul);
    EXPECT_EQ(led0->hw_control_get_device(led0), nullptr);  // not attached
    EXPECT_EQ(p1->leds.next != &p1->leds, true);
    tb.destroy();
    EXPECT_EQ(led_classdev_find("led"), nullptr);
    EXPECT_EQ(led_classdev_find("led_1"), nullptr);
}

TEST_F(PhyTree, AnLedIndexAbove255OrBothPolaritiesFailTheProbe)
{
    make((1u << 2) | (1u << 3));
    ASSERT_EQ(tb.reg(), 0);
    phy_device* p2 = mdiobus_get_phy(tb.bus, 2);
    phy_device* p3 = mdiobus_get_phy(tb.bus, 3);
    ASSERT_NE(p2, nullptr);
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(p2->mdio.dev.driver, nullptr);
    EXPECT_EQ(p3->mdio.dev.driver, nullptr);
    EXPECT_TRUE(polarity_calls.empty());
    EXPECT_EQ(led_classdev_find("led"), nullptr);
}

}  // namespace
