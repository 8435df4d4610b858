// The LEDs of a PHY: each available child of the PHY node's "leds" node is
// an LED class device whose hooks call the PHY driver's LED hooks with the
// LED's index, holding the PHY's lock.
#include <orvek/errno.h>
#include <orvek/leds.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/phy.h>
#include <orvek/printk.h>

#include "phylib_internal.h"

namespace orvek {

namespace {

// Bridges LED class callbacks to PHY driver hooks. Registration walks the firmware node, reads
// each LED's index and polarity, fills in the class hooks that the driver can serve and links the
// LED into the PHY's list; teardown walks that list. At run time a class callback gets back from
// the embedded led_classdev to its phy_led, takes the PHY's mutex and forwards the index with the
// arguments. The driver must already be bound when registration runs, because its hook table is
// read then.
phy_led* to_phy_led(led_classdev* led_cdev) { return container_of(led_cdev, phy_led, led_cdev); }

// Returns the driver's result unchanged. The hook pointer isn't tested here because of_phy_led
// installs this callback only when the driver has led_brightness_set; the other forwarding
// callbacks rely on the same rule.
int phy_led_set_brightness(led_classdev* led_cdev, led_brightness value)
{
    phy_led* led = to_phy_led(led_cdev);
    phy_device* phydev = led->phydev;
    mutex_guard g(&phydev->lock);
    return phydev->drv->led_brightness_set(phydev, led->index, value);
}

int phy_led_blink_set(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off)
{
    phy_led* led = to_phy_led(led_cdev);
    phy_device* phydev = led->phydev;
    mutex_guard g(&phydev->lock);
    return phydev->drv->led_blink_set(phydev, led->index, delay_on, delay_off);
}

int phy_led_hw_is_supported(led_classdev* led_cdev, unsigned long rules)
{
    phy_led* led = to_phy_led(led_cdev);
    phy_device* phydev = led->phydev;
    mutex_guard g(&phydev->lock);
    return phydev->drv->led_hw_is_supported(phydev, led->index, rules);
}

int phy_led_hw_control_set(led_classdev* led_cdev, unsigned long rules)
{
    phy_led* led = to_phy_led(led_cdev);
    phy_device* phydev = led->phydev;
    mutex_guard g(&phydev->lock);
    return phydev->drv->led_hw_control_set(phydev, led->index, rules);
}

int phy_led_hw_control_get(led_classdev* led_cdev, unsigned long* rules)
{
    phy_led* led = to_phy_led(led_cdev);
    phy_device* phydev = led->phydev;
    mutex_guard g(&phydev->lock);
    return phydev->drv->led_hw_control_get(phydev, led->index, rules);
}

// Gives the LED core the network device whose traffic the hardware shows, or null while no netdev
// is attached to the PHY.
device* phy_led_hw_control_get_device(led_classdev* led_cdev)
{
    phy_device* phydev = to_phy_led(led_cdev)->phydev;
    return phydev->attached_dev ? &phydev->attached_dev->dev : nullptr;
}

int of_phy_led(phy_device* phydev, device_node* led)
{
    device* dev = &phydev->mdio.dev;
    const phy_driver* drv = phydev->drv;
    // Zeroed memory leaves uninstalled hooks null. The allocation belongs to the PHY device, so
    // the error returns below don't free it.
    auto* phyled = static_cast<phy_led*>(devm_kzalloc(dev, sizeof(phy_led), GFP_KERNEL));
    if (!phyled)
        return -ENOMEM;
    led_classdev* cdev = &phyled->led_cdev;
    phyled->phydev = phydev;
    u32 index;
    int err = of_property_read_u32(led, "reg", &index);
    if (err)
        return err;
    // The index is stored in a u8, so 256 is refused here; the cast would turn it into 0 and
    // address another LED.
    if (index > 255)
        return -EINVAL;
    phyled->index = static_cast<u8>(index);

    unsigned long modes = 0;
    if (of_property_read_bool(led, "active-high"))
        modes |= PHY_LED_ACTIVE_HIGH;
    if (of_property_read_bool(led, "active-low"))
        modes |= PHY_LED_ACTIVE_LOW;
    if (of_property_read_bool(led, "inactive-high-impedance"))
        modes |= PHY_LED_INACTIVE_HIGH_IMPEDANCE;
    if (WARN_ON(modes & PHY_LED_ACTIVE_LOW && modes & PHY_LED_ACTIVE_HIGH))
        return -EINVAL;
    // Without a polarity property the driver isn't called at all. With one, a driver lacking the
    // hook is an error, and polarity is applied before registration, so it is in place when the
    // class hooks can first be called.
    if (modes) {
        if (!drv->led_polarity_set)
            return -EINVAL;
        err = drv->led_polarity_set(phydev, index, modes);
        if (err)
            return err;
    }

    if (drv->led_brightness_set)
        cdev->brightness_set_blocking = phy_led_set_brightness;
    if (drv->led_blink_set)
        cdev->blink_set = phy_led_blink_set;
    // Hardware control is offered only with the full set of three hooks, since these callbacks
    // call them without a check.
    if (drv->led_hw_is_supported && drv->led_hw_control_set && drv->led_hw_control_get) {
        cdev->hw_control_is_supported = phy_led_hw_is_supported;
        cdev->hw_control_set = phy_led_hw_control_set;
        cdev->hw_control_get = phy_led_hw_control_get;
        cdev->hw_control_trigger = "netdev";
    }
    cdev->hw_control_get_device = phy_led_hw_control_get_device;
    cdev->max_brightness = 1;
    led_init_data init_data = {};
    init_data.devicename = dev_name(dev);
    init_data.fwnode = of_fwnode_handle(led);
    init_data.devname_mandatory = true;
    err = led_classdev_register_ext(dev, cdev, &init_data);
    if (err)
        return err;
    // Added only after registration succeeded, so phy_leds_unregister never meets an unregistered
    // LED.
    list_add_tail(&phyled->list, &phydev->leds);
    return 0;
}

}  // namespace

void phy_leds_unregister(phy_device* phydev)
{
    phy_led* phyled;
    phy_led* tmp;
    // The safe iterator holds the next entry, because the current one leaves the list in the body.
    list_for_each_entry_safe(phyled, tmp, &phydev->leds, list) {
        led_classdev_unregister(&phyled->led_cdev);
        list_del(&phyled->list);
    }
}

int of_phy_leds(phy_device* phydev)
{
    device_node* node = phydev->mdio.dev.of_node;
    if (!node)
        return 0;
    device_node* leds = of_get_child_by_name(node, "leds");
    if (!leds)
        return 0;
    device_node* led;
    for_each_available_child_of_node(leds, led) {
        int err = of_phy_led(phydev, led);
        if (err) {
            // One bad child undoes the whole set: if the third LED fails, the two already
            // registered are removed before the error is returned.
            phy_leds_unregister(phydev);
            return err;
        }
    }
    return 0;
}

}  // namespace orvek
