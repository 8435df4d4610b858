// The "netdev" trigger on a test network device whose carrier, link
// settings and packet counters the tests set: device selection, renames and
// (un)registration, the link, speed and duplex modes, one blink per counter
// change, the interval, and hardware control only at the default interval.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/leds.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

#include "lib/sysfs_text.h"

namespace netdev_trigger_tests {
namespace {

using namespace orvek;

// What the test device reports.
struct link_state {
    u32 speed = 1000;
    u8 duplex = DUPLEX_FULL;
    u64 tx_packets = 0, rx_packets = 0;
};
// Shared by all test devices, since the callbacks below ignore which net_device they are asked
// about. Tests change it while a device is running, and the trigger sees the new values at its
// next query.
link_state wire;

void test_stats(net_device*, rtnl_link_stats64* s)
{
    s->tx_packets = wire.tx_packets;
    s->rx_packets = wire.rx_packets;
}
int test_open(net_device*) { return 0; }
int test_stop(net_device*) { return 0; }
int test_link_ksettings(net_device*, ethtool_link_ksettings* ks)
{
    ks->base.speed = wire.speed;
    ks->base.duplex = wire.duplex;
    return 0;
}
const net_device_ops test_ops = {
    .ndo_open = test_open,
    .ndo_stop = test_stop,
    .ndo_get_stats64 = test_stats,
};
const ethtool_ops test_ethtool = {
    .get_link_ksettings = test_link_ksettings,
};

// The caller owns the result and hands it to drop_dev(). The operations are set before
// register_netdev(), because from then on the device can be opened and queried.
net_device* make_dev(const char* name)
{
    net_device* dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, ether_setup);
    dev->netdev_ops = &test_ops;
    dev->ethtool_ops = &test_ethtool;
    EXPECT_EQ(register_netdev(dev), 0);
    return dev;
}
// Unregistering comes first: it takes the device away from its users, the trigger among them, and
// only then may the memory go.
void drop_dev(net_device* dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}
// Opens the device if it is down, then sets the carrier and waits, so a caller can check the LED
// right after. dev_open() needs the RTNL lock, so it must not be held on entry. The device stays
// up when carrier is false; only the link is lost.
void up(net_device* dev, bool carrier)
{
    rtnl_lock();
    if (!(dev->flags & IFF_UP)) {
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    }
    rtnl_unlock();
    if (carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    msleep(1200);  // the link watch reports the change
}

// An LED recording its brightness changes; with hw set, one that can show
// the watched device by itself and records the modes handed to it.
struct netdev_led {
    // First member, because of() casts the led_classdev pointer straight to the netdev_led around
    // it.
    led_classdev cdev{};
    std::vector<unsigned> values;
    std::vector<unsigned long> hw_modes;
    net_device* hw_dev = nullptr;

    static netdev_led* of(led_classdev* c) { return reinterpret_cast<netdev_led*>(c); }
    static void set(led_classdev* c, led_brightness b) { of(c)->values.push_back(unsigned(b)); }
    // The literal is 0x1f with the suffix ul, so modes made of bits 0 to 4 are accepted and any
    // higher bit is refused: 0x01 gives 0, 0x20 gives -EOPNOTSUPP. An empty mode passes as well.
    static int is_supported(led_classdev*, unsigned long mode) { return mode & ~0x1ful ? -EOPNOTSUPP : 0; }
    static int hw_set(led_classdev* c, unsigned long mode)
    {
        of(c)->hw_modes.push_back(mode);
        return 0;
    }
    // Reports the mode set last, or 0 before the first hw_set(), which is what activation finds on
    // a new LED.
    static int hw_get(led_classdev* c, unsigned long* mode)
    {
        *mode = of(c)->hw_modes.empty() ? 0 : of(c)->hw_modes.back();
        return 0;
    }
    // A null hw_dev means the LED belongs to no network device; the hardware test switches it to
    // steer the choice between hardware and software.
    static device* hw_device(led_classdev* c) { return of(c)->hw_dev ? &of(c)->hw_dev->dev : nullptr; }

    // Without hw the control callbacks stay null and the trigger has to drive the LED through
    // set(). Registration comes last, once the callbacks are in place, and gives cdev.dev, which
    // file() needs for its path.
    netdev_led(const char* name, bool hw)
    {
        cdev.name = name;
        cdev.brightness_set = set;
        if (hw) {
            cdev.hw_control_trigger = "netdev";
            cdev.hw_control_is_supported = is_supported;
            cdev.hw_control_set = hw_set;
            cdev.hw_control_get = hw_get;
            cdev.hw_control_get_device = hw_device;
        }
        EXPECT_EQ(led_classdev_register(nullptr, &cdev), 0);
    }
    ~netdev_led() { led_classdev_unregister(&cdev); }
    std::string file(const char* f) const { return std::string("/sys/class/leds/") + dev_name(cdev.dev) + "/" + f; }
    ssize_t write(const char* f, const std::string& v) const { return sysfs_text::write(file(f), v); }
    std::string read(const char* f) const { return sysfs_text::read(file(f)); }
};
static_assert(offsetof(netdev_led, cdev) == 0);

class NetdevTrigger : public ::testing::Test {
protected:
    // Traffic and link settings left by an earlier test would otherwise count as the starting
    // point of the next.
    void SetUp() override { wire = {}; }
};

TEST_F(NetdevTrigger, FollowsTheLinkAndItsModes)
{
    net_device* dev = make_dev("ledt0");
    netdev_led led("t:netdev-link", false);
    ASSERT_EQ(led.write("trigger", "netdev"), 6);
    EXPECT_EQ(led.write("device_name", "ledt0\n"), 6);
    EXPECT_EQ(led.read("device_name"), "ledt0\n");
    // The name has 16 characters, one more than fits an interface name with its terminator; the
    // refusal keeps the old selection.
    EXPECT_EQ(led.write("device_name", "sixteen-chars-xx"), -EINVAL);
    EXPECT_EQ(led.read("device_name"), "ledt0\n");

    up(dev, false);
    EXPECT_EQ(led.write("link", "1"), 1);
    EXPECT_EQ(led.cdev.brightness, 0u) << "carrier down";
    up(dev, true);
    EXPECT_EQ(led.cdev.brightness, 255u);
    // A speed mode cannot be combined with the general "link" mode, which is why "link" is
    // switched off before the table below.
    EXPECT_EQ(led.write("link_100", "1"), -EINVAL);
    EXPECT_EQ(led.read("link_100"), "0\n");
    up(dev, false);
    EXPECT_EQ(led.cdev.brightness, 0u);

    // Speed and duplex modes against the reported link.
    EXPECT_EQ(led.write("link", "0"), 1);
    struct mode_case {
        const char* attr;
        u32 speed;
        u8 duplex;
        unsigned lit;
    };
    const mode_case cases[] = {
        {"link_1000", 1000, DUPLEX_FULL, 255}, {"link_1000", 100, DUPLEX_FULL, 0},
        {"link_100", 100, DUPLEX_HALF, 255},   {"link_10", 100, DUPLEX_FULL, 0},
        {"half_duplex", 10, DUPLEX_HALF, 255}, {"full_duplex", 10, DUPLEX_HALF, 0},
        {"full_duplex", 10000, DUPLEX_FULL, 255}, {"link_10000", 10000, DUPLEX_HALF, 255},
    };
    // The carrier drops before each mode is set and returns afterwards, so the trigger takes up
    // the new speed and duplex from a fresh link change. Clearing the mode at the end keeps each
    // row to a single mode.
    for (const mode_case& c : cases) {
        wire.speed = c.speed;
        wire.duplex = c.duplex;
        up(dev, false);
        ASSERT_EQ(led.write(c.attr, "1"), 1);
        up(dev, true);
        EXPECT_EQ(led.cdev.brightness, c.lit) << c.attr << " " << c.speed;
        ASSERT_EQ(led.write(c.attr, "0"), 1);
    }

    struct interval_case {
        const char* text;
        const char* after;
    };
    // Values out of range are accepted by the write but ignored: 3 and 20000 both leave the 50
    // that was there. 100 is taken, and 0x32 brings back 50 in hexadecimal.
    for (interval_case c : {interval_case{"3", "50\n"}, {"20000", "50\n"}, {"100", "100\n"}, {"0x32", "50\n"}}) {
        EXPECT_EQ(led.write("interval", c.text), ssize_t(std::string(c.text).size()));
        EXPECT_EQ(led.read("interval"), c.after) << c.text;
    }
    EXPECT_EQ(led.read("offloaded"), "0\n");
    // The trigger lets go of the device before it is unregistered and freed.
    ASSERT_EQ(led.write("trigger", "none"), 4);
    drop_dev(dev);
}

TEST_F(NetdevTrigger, BlinksOncePerCounterChange)
{
    net_device* dev = make_dev("ledt1");
    netdev_led led("t:netdev-traffic", false);
    ASSERT_EQ(led.write("trigger", "netdev"), 6);
    ASSERT_EQ(led.write("device_name", "ledt1"), 5);
    up(dev, true);
    ASSERT_EQ(led.write("tx", "1"), 1);
    ASSERT_EQ(led.write("rx", "1"), 1);
    // Lets whatever the mode writes set off run out, so that the record starts empty for the quiet
    // period.
    msleep(300);
    led.values.clear();
    msleep(500);
    EXPECT_TRUE(led.values.empty()) << "no traffic, no blink";

    // One blink per change: lit for the interval, resting dark.
    wire.tx_packets = 3;
    // Three packets arrived at once, yet they make one blink: the trigger looks at whether the
    // counters moved, not by how much. The wait is many times the 50 ms interval, long enough to
    // expose a second blink.
    msleep(500);
    EXPECT_EQ(led.values, (std::vector<unsigned>{255, 0}));
    led.values.clear();
    wire.rx_packets = 1;
    msleep(500);
    EXPECT_EQ(led.values, (std::vector<unsigned>{255, 0}));

    // With "link" it rests lit and darkens for the blink.
    ASSERT_EQ(led.write("link", "1"), 1);
    msleep(300);
    led.values.clear();
    wire.tx_packets = 10;
    msleep(500);
    EXPECT_EQ(led.values, (std::vector<unsigned>{0, 255}));
    ASSERT_EQ(led.write("trigger", "none"), 4);
    drop_dev(dev);
}

TEST_F(NetdevTrigger, RenamesAndRegistration)
{
    netdev_led led("t:netdev-names", false);
    ASSERT_EQ(led.write("trigger", "netdev"), 6);
    // No device has this name yet; the trigger keeps the name and waits for a device to match it.
    ASSERT_EQ(led.write("device_name", "ledwatch"), 8);
    ASSERT_EQ(led.write("link", "1"), 1);

    // Renamed to the watched name: picked up with its state.
    net_device* dev = make_dev("ledt2");
    up(dev, true);
    // The device is up with carrier, but under another name, so it must not light the LED.
    EXPECT_EQ(led.cdev.brightness, 0u);
    // Closing and renaming both need the RTNL lock. The device is closed for the rename, and up()
    // then opens it again under the new name.
    rtnl_lock();
    dev_close(dev);
    EXPECT_EQ(dev_change_name(dev, "ledwatch"), 0);
    rtnl_unlock();
    up(dev, true);
    EXPECT_EQ(led.cdev.brightness, 255u);

    // Unregistered: dark; a new device of that name resumes.
    drop_dev(dev);
    EXPECT_EQ(led.cdev.brightness, 0u);
    net_device* again = make_dev("ledwatch");
    up(again, true);
    EXPECT_EQ(led.cdev.brightness, 255u);
    ASSERT_EQ(led.write("trigger", "none"), 4);
    drop_dev(again);
}

TEST_F(NetdevTrigger, HardwareControlOnlyAtTheDefaultInterval)
{
    net_device* dev = make_dev("ledt3");
    up(dev, true);
    netdev_led led("t:netdev-hw", true);
    // Set before the trigger is activated, since activation asks hw_control_get_device() which
    // network device the LED belongs to.
    led.hw_dev = dev;
    // Activation watches the LED's own device under hardware control.
    ASSERT_EQ(led.write("trigger", "netdev"), 6);
    EXPECT_EQ(led.read("device_name"), "ledt3\n");
    EXPECT_EQ(led.read("offloaded"), "1\n");
    // The interval cannot be changed while the hardware is in charge, so the later interval writes
    // come only after a fall back to software.
    EXPECT_EQ(led.write("interval", "100"), -EINVAL);
    EXPECT_EQ(led.write("link", "1"), 1);
    EXPECT_EQ(led.read("offloaded"), "1\n");
    EXPECT_EQ(led.hw_modes.back(), 1ul);
    // A mode the hardware lacks falls back to software.
    EXPECT_EQ(led.write("tx", "1"), 1);
    EXPECT_EQ(led.read("offloaded"), "0\n");
    EXPECT_EQ(led.write("tx", "0"), 1);
    EXPECT_EQ(led.read("offloaded"), "1\n");
    // Off the default interval the software blinks.
    EXPECT_EQ(led.write("link", "0"), 1);
    EXPECT_EQ(led.read("offloaded"), "1\n");
    // Changing hw_dev has no effect by itself; the following "link" write makes the trigger choose
    // again.
    led.hw_dev = nullptr;
    EXPECT_EQ(led.write("link", "1"), 1);
    EXPECT_EQ(led.read("offloaded"), "0\n") << "the watched device is not the LED's";
    led.hw_dev = dev;
    EXPECT_EQ(led.write("interval", "100"), 3);
    // The device matches again and the mode is supported, so the interval of 100 is the one thing
    // left that rules out the hardware. Going back to 50 and writing the mode once more returns
    // control to it.
    EXPECT_EQ(led.write("link", "1"), 1);
    EXPECT_EQ(led.read("offloaded"), "0\n");
    EXPECT_EQ(led.write("interval", "50"), 2);
    EXPECT_EQ(led.write("link", "1"), 1);
    EXPECT_EQ(led.read("offloaded"), "1\n");
    ASSERT_EQ(led.write("trigger", "none"), 4);
    drop_dev(dev);
}

}  // namespace
}  // namespace netdev_trigger_tests
