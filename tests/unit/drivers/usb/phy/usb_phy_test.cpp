// The USB PHY registry with test PHYs under root devices: registration by
// type and by device, look-ups by type, node and phandle, the charger type
// from an external connector, currents and their caps, the charger work's
// notifications and uevent, and the interface modes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/extcon.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/usb/phy.h>
#include <orvek/workqueue.h>

#include "lib/workqueue_boot.h"
#include "support/console_capture.h"
#include "support/uevent_listener.h"

namespace {

using namespace orvek;

// The tests put usb_phy objects on the stack, give them a device and drive the registry through
// its public calls. A phy_parent supplies a root device, tied to a device tree node when one is
// named, and must outlive the PHY that points to it. Charger changes are announced from queued
// work, so a test runs the queue before it reads what a listener recorded. Each PHY is removed
// before it goes out of scope, since the registry would otherwise keep a pointer to dead storage.
struct phy_parent {
    device* dev;
    explicit phy_parent(const char* name, const char* node = nullptr) : dev(__root_device_register(name, nullptr))
    {
        if (!IS_ERR_OR_NULL(dev) && node)
            dev->of_node = of_find_node_by_path(node);
    }
    ~phy_parent()
    {
        // A failed registration leaves an error pointer or null here, and there is nothing to
        // unregister.
        if (!IS_ERR_OR_NULL(dev))
            root_device_unregister(dev);
    }
};

// A consumer of the PHY's charger chain that records the values.
struct listener {
    notifier_block nb{};
    std::vector<unsigned long> values;
    listener()
    {
        nb.notifier_call = [](notifier_block* nb, unsigned long v, void*) {
            // The block is embedded in the listener, so container_of leads back to it. The lambda
            // captures nothing, which lets it convert to the plain function pointer the chain
            // needs.
            container_of(nb, listener, nb)->values.push_back(v);
            return NOTIFY_OK;
        };
    }
};

TEST(UsbPhy, RegistrationByTypeAndByDevice)
{
    phy_parent a("phy-a"), b("phy-b");
    usb_phy first{}, second{}, third{};
    first.dev = a.dev;
    first.label = "first";
    second.dev = b.dev;
    second.label = "second";
    ASSERT_EQ(usb_add_phy(&first, USB_PHY_TYPE_USB2), 0);
    {
        test_support::console_capture log;
        // The type slot is already held by first, even though second sits on another device.
        EXPECT_EQ(usb_add_phy(&second, USB_PHY_TYPE_USB2), -EBUSY);
        EXPECT_TRUE(log.has("transceiver type USB2 PHY already exists")) << test_support::console_text;
    }
    {
        test_support::console_capture log;
        EXPECT_EQ(usb_add_phy(&first, USB_PHY_TYPE_USB3), -EINVAL) << "already has a type";
        EXPECT_TRUE(log.has("not accepting initialized PHY first"));
    }
    usb_phy* got = usb_get_phy(USB_PHY_TYPE_USB2);
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(got, &first);
    usb_put_phy(got);
    // Also shows that the refused USB3 registration above left no entry behind.
    EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);

    // By device: any number.
    second.type = USB_PHY_TYPE_UNDEFINED;
    ASSERT_EQ(usb_add_phy_dev(&second), 0);
    third.dev = b.dev;
    // Shares its device with second, which is still registered, and is accepted all the same.
    EXPECT_EQ(usb_add_phy_dev(&third), 0);
    usb_phy nodev{};
    EXPECT_EQ(usb_add_phy_dev(&nodev), -EINVAL);
    usb_remove_phy(&third);
    usb_remove_phy(&second);
    usb_remove_phy(&first);
    usb_remove_phy(nullptr);
}

TEST(UsbPhy, ChargerCurrentsAndCaps)
{
    phy_parent p("phy-cur");
    usb_phy phy{};
    phy.dev = p.dev;
    ASSERT_EQ(usb_add_phy_dev(&phy), 0);
    listener l;
    atomic_notifier_chain_register(&phy.notifier, &l.nb);
    // Non-zero start values prove that the call itself writes the zeros.
    unsigned int min = 1, max = 1;
    usb_phy_get_charger_current(&phy, &min, &max);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 0u) << "unknown type";

    phy.chg_type = SDP_TYPE;
    phy.chg_state = USB_CHARGER_PRESENT;
    usb_phy_set_charger_current(&phy, 1200);
    EXPECT_EQ(phy.chg_cur.sdp_max, 900u) << "capped";
    wq_boot::run_queued_work();
    EXPECT_EQ(l.values, (std::vector<unsigned long>{900}));
    // 900 equals the value already capped from 1200, so the listener still holds one entry after
    // the queue runs.
    usb_phy_set_charger_current(&phy, 900);
    wq_boot::run_queued_work();
    EXPECT_EQ(l.values.size(), 1u) << "unchanged: no work";

    phy.chg_type = DCP_TYPE;
    usb_phy_set_charger_current(&phy, 7000);
    EXPECT_EQ(phy.chg_cur.dcp_max, 5000u);
    usb_phy_get_charger_current(&phy, &min, &max);
    EXPECT_EQ(min, 500u);
    EXPECT_EQ(max, 5000u);
    // Delivers the pending DCP notification now, so that it cannot mix with the values recorded
    // after the clear below.
    wq_boot::run_queued_work();

    // The detection hook decides the type of a present charger; going
    // absent restores the defaults and announces 0.
    phy.charger_detect = [](usb_phy*) { return CDP_TYPE; };
    // Moves away from PRESENT, set earlier, so that the next call is a real change of state.
    phy.chg_state = USB_CHARGER_DEFAULT;
    l.values.clear();
    usb_phy_set_charger_state(&phy, USB_CHARGER_PRESENT);
    EXPECT_EQ(phy.chg_type, CDP_TYPE);
    // Runs between the two state changes so that each gets its own notification: 5000 for the
    // present CDP charger, then 0 for none.
    wq_boot::run_queued_work();
    usb_phy_set_charger_state(&phy, USB_CHARGER_ABSENT);
    EXPECT_EQ(phy.chg_type, UNKNOWN_TYPE);
    // Written after the change to ABSENT and yet 500 at the end, which shows that the queued work
    // restores the defaults, not the state call.
    phy.chg_cur.sdp_max = 1;
    wq_boot::run_queued_work();
    EXPECT_EQ(l.values, (std::vector<unsigned long>{5000, 0}));
    EXPECT_EQ(phy.chg_cur.sdp_max, 500u) << "defaults restored";
    usb_phy_set_event(&phy, 7);
    EXPECT_EQ(phy.last_event, 7u);
    // The listener is a local, so its block must leave the chain before the scope ends.
    atomic_notifier_chain_unregister(&phy.notifier, &l.nb);
    usb_remove_phy(&phy);
}

TEST(UsbPhy, TheChargerTypeFollowsTheConnector)
{
    // EXTCON_NONE ends the list, as the allocator is given no length.
    static constexpr unsigned int cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_CHG_USB_SDP, EXTCON_CHG_USB_DCP,
                                              EXTCON_CHG_USB_CDP, EXTCON_CHG_USB_ACA, EXTCON_NONE};
    phy_parent provider("charger-conn", "/charger-connector");
    extcon_dev* edev = extcon_dev_allocate(cables);
    ASSERT_FALSE(IS_ERR(edev));
    // The parent carries the connector's node, which is how the PHY's look-up gets to this extcon
    // device. It has to be registered before the PHY is added below.
    edev->dev.parent = provider.dev;
    ASSERT_EQ(extcon_dev_register(edev), 0);

    // A platform device, as a PHY driver's is: its uevents are sent.
    platform_device* pdev = platform_device_register_simple("usb-phy-test", -1, nullptr, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
    pdev->dev.of_node = of_find_node_by_path("/usb-phy-a");
    usb_phy phy{};
    phy.dev = &pdev->dev;
    {
        test_support::console_capture log;
        ASSERT_EQ(usb_add_phy_dev(&phy), 0);
        EXPECT_TRUE(log.has("usb-phy-test: No separate ID extcon device")) << test_support::console_text;
    }
    EXPECT_EQ(phy.edev, edev);
    EXPECT_EQ(phy.chg_state, USB_CHARGER_ABSENT) << "nothing attached";
    // Runs work left from the registration before the uevent listener starts.
    wq_boot::run_queued_work();

    test_support::uevent_listener events;
    // SDP and DCP attached together: SDP wins.
    ASSERT_EQ(extcon_set_state(edev, EXTCON_CHG_USB_DCP, true), 0);
    // The DCP call above only stores its state. This sync call also notifies, so the PHY sees both
    // cables attached at once.
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_CHG_USB_SDP, true), 0);
    EXPECT_EQ(phy.chg_type, SDP_TYPE);
    EXPECT_EQ(phy.chg_state, USB_CHARGER_PRESENT);
    wq_boot::run_queued_work();
    bool seen = false;
    // Uevent variables are separated by NUL bytes, so the string needs an explicit length. Without
    // it, it would end after the state and the type would not be compared.
    for (const std::string& m : events.take())
        seen |= m.find(std::string("USB_CHARGER_STATE=USB_CHARGER_PRESENT\0USB_CHARGER_TYPE=USB_CHARGER_SDP_TYPE", 73)) !=
                std::string::npos;
    EXPECT_TRUE(seen) << "the change uevent carries the state and type";

    // DCP is still attached, so the type falls back to it instead of becoming unknown.
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_CHG_USB_SDP, false), 0);
    EXPECT_EQ(phy.chg_type, DCP_TYPE);
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_CHG_USB_DCP, false), 0);
    EXPECT_EQ(phy.chg_type, UNKNOWN_TYPE);
    EXPECT_EQ(phy.chg_state, USB_CHARGER_ABSENT);
    wq_boot::run_queued_work();
    usb_remove_phy(&phy);
    // Releases what is managed by the device while the extcon device still exists; that one is
    // unregistered and freed last.
    devres_release_all(&pdev->dev);
    pdev->dev.type = nullptr;
    pdev->dev.of_node = nullptr;
    platform_device_unregister(pdev);
    extcon_dev_unregister(edev);
    extcon_dev_free(edev);
}

TEST(UsbPhy, LookUpsByNodeAndPhandle)
{
    device consumer{};
    device_initialize(&consumer);
    // The device lives on the stack, so the release run by the last put_device must free nothing.
    consumer.release = [](device*) {};
    consumer.of_node = of_find_node_by_path("/usb-controller");
    ASSERT_NE(consumer.of_node, nullptr);

    // Index 0 names an enabled node with no PHY yet, so the caller is told to try again later. The
    // other two indexes can never succeed and give a final error.
    EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(&consumer, "usb-phy", 0)), -EPROBE_DEFER) << "not registered yet";
    EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(&consumer, "usb-phy", 1)), -ENODEV) << "disabled";
    EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(&consumer, "usb-phy", 2)), -ENODEV) << "no such phandle";
    device bare{};
    device_initialize(&bare);
    bare.release = [](device*) {};
    // This device has no tree node at all, which is a different error from a missing phandle.
    EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(&bare, "usb-phy", 0)), -EINVAL);

    // Index 0 of the consumer's phandles leads to this node, so the look-up that was deferred
    // above now succeeds.
    phy_parent p("phy-node", "/usb-phy-b");
    usb_phy phy{};
    phy.dev = p.dev;
    ASSERT_EQ(usb_add_phy_dev(&phy), 0);
    usb_phy* got = devm_usb_get_phy_by_phandle(&consumer, "usb-phy", 0);
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(got, &phy);
    listener l;
    EXPECT_EQ(devm_usb_get_phy_by_node(&consumer, p.dev->of_node, &l.nb), &phy);
    EXPECT_NE(phy.notifier.head, nullptr) << "the consumer's block is on the chain";
    // Stands in for the consumer's unbinding: the managed look-ups are undone while the PHY and
    // the listener are still alive.
    devres_release_all(&consumer);
    EXPECT_EQ(phy.notifier.head, nullptr) << "and off it again at release";
    usb_remove_phy(&phy);
    put_device(&bare);
    put_device(&consumer);
}

TEST(UsbPhy, InterfaceModes)
{
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/usb-phy-a")), USBPHY_INTERFACE_MODE_ULPI);
    // A node that yields no mode gives UNKNOWN and not an error code, so callers must compare with
    // that value.
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/usb-phy-b")), USBPHY_INTERFACE_MODE_UNKNOWN);
    EXPECT_EQ(of_usb_get_phy_mode(of_find_node_by_path("/usb-phy-off")), USBPHY_INTERFACE_MODE_UNKNOWN);
}

}  // namespace
