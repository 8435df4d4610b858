// The "netdev" trigger: the LED shows one named network device, lit while
// its link is up (at chosen speeds or duplex modes, or at any), blinking
// once per change of its packet counters. It follows the device through
// renames and (un)registration, and hands the mode to LED hardware that can
// show it by itself.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/leds.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// Turns the link state and packet counters of one network device into LED brightness. Sysfs writes
// and network device events change a per-LED record and then call set_baseline_state, which either
// passes the mode to the hardware or sets the resting brightness and queues the sampling work.
// That work compares packet counts, starts a one-shot blink on a change and queues itself again.
// It reads the record without the mutex, so the sysfs writers and the event handler cancel it
// before they change anything, and set_baseline_state starts it again if it is still wanted.
enum led_trigger_netdev_modes : unsigned {
    TRIGGER_NETDEV_LINK = 0,
    TRIGGER_NETDEV_LINK_10,
    TRIGGER_NETDEV_LINK_100,
    TRIGGER_NETDEV_LINK_1000,
    TRIGGER_NETDEV_LINK_2500,
    TRIGGER_NETDEV_LINK_5000,
    TRIGGER_NETDEV_LINK_10000,
    TRIGGER_NETDEV_HALF_DUPLEX,
    TRIGGER_NETDEV_FULL_DUPLEX,
    TRIGGER_NETDEV_TX,
    TRIGGER_NETDEV_RX,
};

// "link" excludes the speed modes.
constexpr unsigned long LINK_SPEED_MODES = 0x7e;
// Any of these makes the resting state lit.
constexpr unsigned long LINK_MODES = 0x1ff;
constexpr u8 DUPLEX_UNKNOWN_VALUE = 0xff;

// One record per LED, from activation to deactivation. While net_dev is not null, the record owns
// a reference to that device.
struct led_netdev_data {
    // Guards the device (net_dev, device_name) and its link state
    // (carrier_link_up, link_speed, duplex) between the attributes and the
    // device events.
    mutex lock;
    delayed_work work;
    notifier_block notifier;
    led_classdev* led_cdev;
    net_device* net_dev;
    // Kept while no such device exists, so that a later registration or rename to this name can be
    // matched.
    char device_name[IFNAMSIZ];
    // In jiffies: the length of each half of a blink. The work samples at twice this.
    atomic_t interval;
    // Sum of the chosen packet counters at the last sample, cut to an unsigned int. It is compared
    // for inequality alone, so a counter that wraps still counts as a change.
    unsigned int last_activity;
    // Bit n stands for value n of led_trigger_netdev_modes.
    unsigned long mode;
    int link_speed;
    u8 duplex;
    bool carrier_link_up;
    bool hw_control;
};

extern led_trigger netdev_led_trigger;

led_netdev_data* data_of(device* dev)
{
    return static_cast<led_netdev_data*>(led_get_trigger_data(static_cast<led_classdev*>(dev_get_drvdata(dev))));
}

// Brings the LED into line with the record. Callers update the record first and have the sampling
// work cancelled, since this may queue it afresh.
void set_baseline_state(led_netdev_data* trigger_data)
{
    led_classdev* led_cdev = trigger_data->led_cdev;
    if (trigger_data->hw_control) {
        led_cdev->hw_control_set(led_cdev, trigger_data->mode);
        return;
    }
    // A brightness in use now becomes the one to light with later, so switching the LED off below
    // does not lose it. An LED with none recorded starts at its maximum.
    unsigned int current_brightness = led_cdev->brightness;
    if (current_brightness)
        led_cdev->blink_brightness = int(current_brightness);
    if (!led_cdev->blink_brightness)
        led_cdev->blink_brightness = int(led_cdev->max_brightness);

    // The work is not queued either, so a device without a link is not polled until an event or a
    // sysfs write leads here again.
    if (!trigger_data->carrier_link_up) {
        led_set_brightness(led_cdev, LED_OFF);
        return;
    }
    unsigned long mode = trigger_data->mode;
    int speed = trigger_data->link_speed;
    // Plain link ignores the speed, while a speed bit needs an exact match: with just link_100 and
    // link_1000 set, a 2500 link rests dark.
    bool blink_on = test_bit(TRIGGER_NETDEV_LINK, &mode) ||
                    (test_bit(TRIGGER_NETDEV_LINK_10, &mode) && speed == 10) ||
                    (test_bit(TRIGGER_NETDEV_LINK_100, &mode) && speed == 100) ||
                    (test_bit(TRIGGER_NETDEV_LINK_1000, &mode) && speed == 1000) ||
                    (test_bit(TRIGGER_NETDEV_LINK_2500, &mode) && speed == 2500) ||
                    (test_bit(TRIGGER_NETDEV_LINK_5000, &mode) && speed == 5000) ||
                    (test_bit(TRIGGER_NETDEV_LINK_10000, &mode) && speed == 10000) ||
                    (test_bit(TRIGGER_NETDEV_HALF_DUPLEX, &mode) && trigger_data->duplex == DUPLEX_HALF) ||
                    (test_bit(TRIGGER_NETDEV_FULL_DUPLEX, &mode) && trigger_data->duplex == DUPLEX_FULL);
    led_set_brightness(led_cdev, blink_on ? unsigned(led_cdev->blink_brightness) : LED_OFF);
    // Traffic is sampled only while the link is up.
    if (test_bit(TRIGGER_NETDEV_TX, &mode) || test_bit(TRIGGER_NETDEV_RX, &mode))
        queue_delayed_work(system_percpu_wq, &trigger_data->work, 0);
}

// Needs the three hooks and a matching trigger name; an LED that names another trigger for its
// hardware is driven in software.
bool supports_hw_control(led_classdev* led_cdev)
{
    if (!led_cdev->hw_control_get || !led_cdev->hw_control_set || !led_cdev->hw_control_is_supported)
        return false;
    return led_cdev->hw_control_trigger && !strcmp(led_cdev->hw_control_trigger, netdev_led_trigger.name);
}

// The hardware is tied to one device, so the followed one must be that very device, compared by
// address. A missing hook or no followed device gives false.
bool validate_net_dev(led_classdev* led_cdev, net_device* net_dev)
{
    device* dev = led_cdev->hw_control_get_device ? led_cdev->hw_control_get_device(led_cdev) : nullptr;
    return net_dev && dev && dev == &net_dev->dev;
}

// False is no error for the caller: it selects the software path. -EOPNOTSUPP is the ordinary
// answer to a mode the hardware cannot show and stays silent, while other errors are logged.
bool can_hw_control(led_netdev_data* trigger_data)
{
    led_classdev* led_cdev = trigger_data->led_cdev;
    if (!supports_hw_control(led_cdev))
        return false;
    // The hardware blinks at its own rate: only the default interval is
    // its to carry out.
    if (unsigned(atomic_read(&trigger_data->interval)) != msecs_to_jiffies(50))
        return false;
    if (!validate_net_dev(led_cdev, trigger_data->net_dev))
        return false;
    int ret = led_cdev->hw_control_is_supported(led_cdev, trigger_data->mode);
    if (ret == -EOPNOTSUPP)
        return false;
    if (ret) {
        dev_warn(led_cdev->dev, "Current mode check failed with error %d\n", ret);
        return false;
    }
    return true;
}

// Needs a net_dev, and callers reset speed and duplex to unknown first. With the carrier down or
// the settings query failing, those values stay and no speed mode matches.
void get_device_state(led_netdev_data* trigger_data)
{
    trigger_data->carrier_link_up = netif_carrier_ok(trigger_data->net_dev);
    if (!trigger_data->carrier_link_up)
        return;
    ethtool_link_ksettings cmd{};
    if (!__ethtool_get_link_ksettings(trigger_data->net_dev, &cmd)) {
        trigger_data->link_speed = int(cmd.base.speed);
        trigger_data->duplex = cmd.base.duplex;
    }
}

ssize_t set_device_name(led_netdev_data* trigger_data, const char* name, size_t size)
{
    // Leaves room for the terminator: IFNAMSIZ - 1 bytes, a trailing newline included, is the
    // longest accepted.
    if (size >= IFNAMSIZ)
        return -EINVAL;
    // The work may be using net_dev, whose reference is dropped below.
    cancel_delayed_work_sync(&trigger_data->work);
    // The notifier runs under the routing-netlink lock: the same order.
    rtnl_lock();
    {
        mutex_guard guard(&trigger_data->lock);
        if (trigger_data->net_dev) {
            dev_put(trigger_data->net_dev);
            trigger_data->net_dev = nullptr;
        }
        // An empty write, or a lone newline, leaves an empty name: the old device is let go, none
        // is looked up and the carrier counts as down.
        memcpy(trigger_data->device_name, name, size);
        trigger_data->device_name[size] = 0;
        if (size > 0 && trigger_data->device_name[size - 1] == '\n')
            trigger_data->device_name[size - 1] = 0;
        // The lookup takes a reference, which a later name change, an event or deactivation drops.
        // If nothing is found, the name stays and the notifier waits for it.
        if (trigger_data->device_name[0] != 0)
            trigger_data->net_dev = dev_get_by_name(&init_net, trigger_data->device_name);
        trigger_data->carrier_link_up = false;
        trigger_data->link_speed = SPEED_UNKNOWN;
        trigger_data->duplex = DUPLEX_UNKNOWN_VALUE;
        if (trigger_data->net_dev)
            get_device_state(trigger_data);
        trigger_data->last_activity = 0;
        set_baseline_state(trigger_data);
    }
    rtnl_unlock();
    return 0;
}

ssize_t device_name_show(device* dev, device_attribute*, char* buf)
{
    led_netdev_data* trigger_data = data_of(dev);
    mutex_guard guard(&trigger_data->lock);
    ssize_t len = sysfs_emit(buf, "%s\n", trigger_data->device_name);
    return len;
}

ssize_t device_name_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    ssize_t ret = set_device_name(data_of(dev), buf, size);
    return ret < 0 ? ret : ssize_t(size);
}

ssize_t netdev_led_attr_show(device* dev, char* buf, unsigned bit)
{
    return sysfs_emit(buf, "%u\n", unsigned(test_bit(bit, &data_of(dev)->mode)));
}

ssize_t netdev_led_attr_store(device* dev, const char* buf, size_t size, unsigned bit)
{
    led_netdev_data* trigger_data = data_of(dev);
    unsigned long state;
    int ret = kstrtoul(buf, 0, &state);
    if (ret)
        return ret;
    // Changes a copy, so that a refused combination leaves the stored mode as it was.
    unsigned long mode = trigger_data->mode;
    if (state)
        set_bit(bit, &mode);
    else
        clear_bit(bit, &mode);
    // With link_1000 set (0x08), writing 1 to "link" gives 0x09 and is refused; the speed bit has
    // to be cleared first.
    if (test_bit(TRIGGER_NETDEV_LINK, &mode) && (mode & LINK_SPEED_MODES))
        return -EINVAL;
    cancel_delayed_work_sync(&trigger_data->work);
    trigger_data->mode = mode;
    // Each mode change decides anew who drives the LED, so one write can move it from hardware to
    // software or back.
    trigger_data->hw_control = can_hw_control(trigger_data);
    set_baseline_state(trigger_data);
    return ssize_t(size);
}

// Makes the show and store functions and the attribute for one mode bit. The first argument
// becomes the file name as well.
#define NETDEV_LED_ATTR(name, bit)                                                           \
    ssize_t name##_show(device* dev, device_attribute*, char* buf)                          \
    {                                                                                        \
        return netdev_led_attr_show(dev, buf, bit);                                          \
    }                                                                                        \
    ssize_t name##_store(device* dev, device_attribute*, const char* buf, size_t size)     \
    {                                                                                        \
        return netdev_led_attr_store(dev, buf, size, bit);                                   \
    }                                                                                        \
    device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store};

NETDEV_LED_ATTR(link, TRIGGER_NETDEV_LINK)
NETDEV_LED_ATTR(link_10, TRIGGER_NETDEV_LINK_10)
NETDEV_LED_ATTR(link_100, TRIGGER_NETDEV_LINK_100)
NETDEV_LED_ATTR(link_1000, TRIGGER_NETDEV_LINK_1000)
NETDEV_LED_ATTR(link_2500, TRIGGER_NETDEV_LINK_2500)
NETDEV_LED_ATTR(link_5000, TRIGGER_NETDEV_LINK_5000)
NETDEV_LED_ATTR(link_10000, TRIGGER_NETDEV_LINK_10000)
NETDEV_LED_ATTR(half_duplex, TRIGGER_NETDEV_HALF_DUPLEX)
NETDEV_LED_ATTR(full_duplex, TRIGGER_NETDEV_FULL_DUPLEX)
NETDEV_LED_ATTR(tx, TRIGGER_NETDEV_TX)
NETDEV_LED_ATTR(rx, TRIGGER_NETDEV_RX)

ssize_t interval_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(unsigned(atomic_read(&data_of(dev)->interval))));
}

ssize_t interval_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    led_netdev_data* trigger_data = data_of(dev);
    // Offloading presumes the default interval that can_hw_control checks, so no other can be set
    // meanwhile.
    if (trigger_data->hw_control)
        return -EINVAL;
    unsigned long value;
    int ret = kstrtoul(buf, 0, &value);
    if (ret)
        return ret;
    // Between 5 ms and 10 s; others are ignored.
    if (value >= 5 && value <= 10000) {
        // The pending run was queued with the old interval. Cancelling it and calling
        // set_baseline_state applies the new one at once.
        cancel_delayed_work_sync(&trigger_data->work);
        atomic_set(&trigger_data->interval, int(msecs_to_jiffies(unsigned(value))));
        set_baseline_state(trigger_data);
    }
    return ssize_t(size);
}

ssize_t offloaded_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", data_of(dev)->hw_control ? 1 : 0);
}

device_attribute dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
device_attribute dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};
device_attribute dev_attr_offloaded = {{"offloaded", 0444}, offloaded_show, nullptr};

attribute* netdev_trig_attrs[] = {
    &dev_attr_device_name.attr, &dev_attr_link.attr,        &dev_attr_link_10.attr,    &dev_attr_link_100.attr,
    &dev_attr_link_1000.attr,   &dev_attr_link_2500.attr,   &dev_attr_link_5000.attr,  &dev_attr_link_10000.attr,
    &dev_attr_full_duplex.attr, &dev_attr_half_duplex.attr, &dev_attr_rx.attr,         &dev_attr_tx.attr,
    &dev_attr_interval.attr,    &dev_attr_offloaded.attr,   nullptr,
};
const attribute_group netdev_trig_group = {.attrs = netdev_trig_attrs};
const attribute_group* netdev_trig_groups[] = {&netdev_trig_group, nullptr};

int netdev_trig_notify(notifier_block* nb, unsigned long evt, void* dv)
{
    net_device* dev = netdev_notifier_info_to_dev(dv);
    led_netdev_data* trigger_data = container_of(nb, led_netdev_data, notifier);
    // Two filters: the kinds of event that can matter, then the followed device itself or one that
    // has just appeared under, or taken, the wanted name.
    if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
        evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
        return NOTIFY_DONE;
    if (!(dev == trigger_data->net_dev ||
          ((evt == NETDEV_CHANGENAME || evt == NETDEV_REGISTER) && !strcmp(dev->name, trigger_data->device_name))))
        return NOTIFY_DONE;

    cancel_delayed_work_sync(&trigger_data->work);
    mutex_lock(&trigger_data->lock);
    // Reset for every event that gets here. Down, register and unregister do not read the device
    // afterwards, so for them the link counts as down.
    trigger_data->carrier_link_up = false;
    trigger_data->link_speed = SPEED_UNKNOWN;
    trigger_data->duplex = DUPLEX_UNKNOWN_VALUE;
    switch (evt) {
    case NETDEV_CHANGENAME:
    case NETDEV_REGISTER:
        // The record's reference moves to the new device. A followed device renamed to something
        // else still gets here, as the test above also matches by pointer.
        if (trigger_data->net_dev)
            dev_put(trigger_data->net_dev);
        dev_hold(dev);
        trigger_data->net_dev = dev;
        if (evt == NETDEV_CHANGENAME)
            get_device_state(trigger_data);
        break;
    case NETDEV_UNREGISTER:
        // Not null here: the name match above covers rename and registration alone, so an
        // unregister event got through because dev equals net_dev.
        dev_put(trigger_data->net_dev);
        trigger_data->net_dev = nullptr;
        break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
        get_device_state(trigger_data);
        break;
    default:
        break;
    }
    set_baseline_state(trigger_data);
    mutex_unlock(&trigger_data->lock);
    return NOTIFY_DONE;
}

void netdev_trig_work(work_struct* work)
{
    led_netdev_data* trigger_data = container_of(to_delayed_work(work), led_netdev_data, work);
    if (!trigger_data->net_dev) {
        led_set_brightness(trigger_data->led_cdev, LED_OFF);
        return;
    }
    if (!test_bit(TRIGGER_NETDEV_TX, &trigger_data->mode) && !test_bit(TRIGGER_NETDEV_RX, &trigger_data->mode))
        return;
    rtnl_link_stats64 temp;
    const rtnl_link_stats64* dev_stats = dev_get_stats(trigger_data->net_dev, &temp);
    // With both modes set, 100 packets sent and 250 received make 350. One more packet in either
    // direction changes the sum and causes one blink, as would any number of them between two
    // samples.
    unsigned int new_activity = (test_bit(TRIGGER_NETDEV_TX, &trigger_data->mode) ? unsigned(dev_stats->tx_packets) : 0) +
                                (test_bit(TRIGGER_NETDEV_RX, &trigger_data->mode) ? unsigned(dev_stats->rx_packets) : 0);
    if (trigger_data->last_activity != new_activity) {
        led_stop_software_blink(trigger_data->led_cdev);
        // With a link mode the LED rests lit and goes dark for a blink.
        int invert = (trigger_data->mode & LINK_MODES) ? 1 : 0;
        unsigned long interval = jiffies_to_msecs(unsigned(atomic_read(&trigger_data->interval)));
        // At the default, 50 ms on and 50 ms off fill the 100 ms until the next sample, so steady
        // traffic gives a steady blink.
        unsigned long on = interval, off = interval;
        led_blink_set_oneshot(trigger_data->led_cdev, &on, &off, invert);
        trigger_data->last_activity = new_activity;
    }
    queue_delayed_work(system_percpu_wq, &trigger_data->work,
                       static_cast<unsigned long>(atomic_read(&trigger_data->interval)) * 2);
}

int netdev_trig_activate(led_classdev* led_cdev)
{
    auto* trigger_data = static_cast<led_netdev_data*>(kzalloc(sizeof(led_netdev_data), GFP_KERNEL));
    if (!trigger_data)
        return -ENOMEM;
    mutex_init(&trigger_data->lock);
    trigger_data->notifier.notifier_call = netdev_trig_notify;
    trigger_data->notifier.priority = 10;
    INIT_DELAYED_WORK(&trigger_data->work, netdev_trig_work);
    trigger_data->led_cdev = led_cdev;
    trigger_data->net_dev = nullptr;
    trigger_data->device_name[0] = 0;
    trigger_data->mode = 0;
    atomic_set(&trigger_data->interval, int(msecs_to_jiffies(50)));
    trigger_data->last_activity = 0;

    // The hardware that shows a device by itself names it and its mode.
    if (supports_hw_control(led_cdev)) {
        device* dev = led_cdev->hw_control_get_device ? led_cdev->hw_control_get_device(led_cdev) : nullptr;
        if (dev) {
            const char* name = dev_name(dev);
            // Done while hw_control is still false and the mode is 0: set_baseline_state then
            // takes the software path and does not write an empty mode over the one read back from
            // the hardware below.
            set_device_name(trigger_data, name, strlen(name));
            trigger_data->hw_control = true;
            unsigned long mode;
            if (!led_cdev->hw_control_get(led_cdev, &mode))
                trigger_data->mode = mode;
        }
    }

    led_set_trigger_data(led_cdev, trigger_data);
    int rc = register_netdevice_notifier(&trigger_data->notifier);
    // Nothing else will free the record after a failed activation, so the device reference and the
    // trigger data pointer go here too.
    if (rc) {
        if (trigger_data->net_dev)
            dev_put(trigger_data->net_dev);
        kfree(trigger_data);
        led_set_trigger_data(led_cdev, nullptr);
    }
    return rc;
}

void netdev_trig_deactivate(led_classdev* led_cdev)
{
    auto* trigger_data = static_cast<led_netdev_data*>(led_get_trigger_data(led_cdev));
    // The order matters: with the notifier gone no event can queue the work again, after the
    // cancel no run is using the record, and then the device reference and the record can go.
    unregister_netdevice_notifier(&trigger_data->notifier);
    cancel_delayed_work_sync(&trigger_data->work);
    led_set_brightness(led_cdev, LED_OFF);
    if (trigger_data->net_dev)
        dev_put(trigger_data->net_dev);
    kfree(trigger_data);
}

led_trigger netdev_led_trigger = {
    .name = "netdev",
    .activate = netdev_trig_activate,
    .deactivate = netdev_trig_deactivate,
    .groups = netdev_trig_groups,
};

int netdev_led_trigger_init() { return led_trigger_register(&netdev_led_trigger); }

}  // namespace

device_initcall(netdev_led_trigger_init);

}  // namespace orvek
