// QCA8K port LEDs: the LEDs of PHY ports 1-5 that the device tree lists,
// registered as LED class devices, with brightness, a fixed-rate blink and
// hardware control that lets the netdev trigger hand its rules to the
// switch.
#include "qca8k.h"

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

// Rule bits of the switch.
constexpr u32 RULE_ALWAYS = 0x1, RULE_TX = 0x10, RULE_RX = 0x20, RULE_10M = 0x100, RULE_100M = 0x200,
              RULE_1000M = 0x400, RULE_HALF = 0x1000, RULE_FULL = 0x2000;
// All fourteen bits are replaced on each rule write, so a rule missing from the new set is dropped
// rather than kept.
constexpr u32 RULE_MASK = 0x3fff;

// Bit numbers of the netdev trigger's rule word.
enum : unsigned {
    // These are bit positions, not masks, and has() does the shifting. NETDEV_LINK has no rule bit
    // of its own, so a word holding nothing else is refused by qca8k_parse_netdev.
    NETDEV_LINK = 0,
    NETDEV_LINK_10 = 1,
    NETDEV_LINK_100 = 2,
    NETDEV_LINK_1000 = 3,
    NETDEV_HALF_DUPLEX = 7,
    NETDEV_FULL_DUPLEX = 8,
    NETDEV_TX = 9,
    NETDEV_RX = 10,
};

// On time and off time alike, which makes a full period of 250 ms. qca8k_cled_blink_set accepts no
// other pair.
constexpr unsigned long BLINK_MS = 125;

// Works only for a led_classdev embedded in a qca8k_port_led, as those in priv->ports_led are.
qca8k_port_led* led_of(led_classdev* cdev) { return container_of(cdev, qca8k_port_led, cdev); }

bool has(unsigned long rules, unsigned bit) { return rules >> bit & 1; }

// Names bit 0 of a field. The width is up to the user: two bits for a pattern, RULE_MASK for
// rules.
struct led_field {
    u32 reg;
    unsigned shift;
};

// Where the pattern field of an LED lives.
led_field qca8k_get_enable_led_reg(int port_num, int led_num)
{
    switch (port_num) {
    case 0:
        return {QCA8K_LED_CTRL_REG(led_num), 14};
    case 1:
    case 2:
    case 3:
        // Nine LEDs share this register, two bits each: port 1 LED 0 gives 2 * (3 + 0 + 1) = 8 and
        // port 3 LED 2 gives 2 * (9 + 2 + 1) = 24. Ports 0 and 4 instead keep the pattern right
        // above their rule field, at bits 14 and 30.
        return {QCA8K_LED_CTRL3_REG, 2 * unsigned(3 * port_num + led_num + 1)};
    default:
        return {QCA8K_LED_CTRL_REG(led_num), 30};
    }
}

// The rule field of LED n: shared by port numbers 0-3, its own for 4.
led_field qca8k_get_control_led_reg(int port_num, int led_num)
{
    return {QCA8K_LED_CTRL_REG(led_num), port_num == 4 ? 16u : 0u};
}

int qca8k_set_pattern(qca8k_port_led* led, u32 pattern)
{
    led_field f = qca8k_get_enable_led_reg(led->port_num, led->led_num);
    // The mask spans just this LED's two bits, because the register also holds other fields. The
    // pattern must fit in two bits, as qca8k_regmap_update_bits ORs the value in unmasked.
    return qca8k_rmw(led->priv, f.reg, 3u << f.shift, pattern << f.shift);
}

int qca8k_get_pattern(qca8k_ctx* priv, int port_num, int led_num, u32* pattern)
{
    led_field f = qca8k_get_enable_led_reg(port_num, led_num);
    u32 val;
    int ret = qca8k_read(priv, f.reg, &val);
    // On a failed read *pattern stays untouched, so a caller that ignores the result must preset
    // it.
    if (ret)
        return ret;
    *pattern = val >> f.shift & 3;
    return 0;
}

int qca8k_led_brightness_set(qca8k_port_led* led, bool on)
{
    // On, off, blink and rule mode are values of one field, so this write also ends a running
    // blink or hardware control.
    return qca8k_set_pattern(led, on ? QCA8K_LED_PATTERN_ON : QCA8K_LED_PATTERN_OFF);
}

int qca8k_cled_brightness_set_blocking(led_classdev* cdev, led_brightness brightness)
{
    return qca8k_led_brightness_set(led_of(cdev), brightness != LED_OFF);
}

int qca8k_cled_blink_set(led_classdev* cdev, unsigned long* delay_on, unsigned long* delay_off)
{
    // Two zeros leave the choice to the driver, which reports its timing back through the
    // pointers.
    if (*delay_on == 0 && *delay_off == 0) {
        *delay_on = BLINK_MS;
        *delay_off = BLINK_MS;
    }
    // No rounding to the nearest rate: 250/250 is refused, and so is 0/125, since only a pair of
    // zeros gets the default.
    if (*delay_on != BLINK_MS || *delay_off != BLINK_MS)
        return -EINVAL;
    qca8k_set_pattern(led_of(cdev), QCA8K_LED_PATTERN_BLINK);
    return 0;
}

}  // namespace

// Translates trigger bits to switch bits and writes *offload on success only. Transmit plus 1000
// Mbit link, 0x208, becomes 0x10 | 0x400 | RULE_ALWAYS = 0x411.
int qca8k_parse_netdev(unsigned long rules, u32* offload)
{
    u32 rule = 0;
    if (has(rules, NETDEV_TX))
        rule |= RULE_TX;
    if (has(rules, NETDEV_RX))
        rule |= RULE_RX;
    if (has(rules, NETDEV_LINK_10))
        rule |= RULE_10M;
    if (has(rules, NETDEV_LINK_100))
        rule |= RULE_100M;
    if (has(rules, NETDEV_LINK_1000))
        rule |= RULE_1000M;
    // The refusal ends this chain, so it is reached only with no duplex bit set. It then fires if
    // the word is not empty and nothing above matched. An empty word is accepted and yields
    // RULE_ALWAYS alone.
    bool half = has(rules, NETDEV_HALF_DUPLEX), full = has(rules, NETDEV_FULL_DUPLEX);
    if (half && full)
        rule |= RULE_HALF | RULE_FULL;
    else if (half)
        rule |= RULE_HALF;
    else if (full)
        rule |= RULE_FULL;
    else if (rules && !rule)
        return -EOPNOTSUPP;
    *offload = rule | RULE_ALWAYS;
    return 0;
}

namespace {

int qca8k_cled_hw_control_is_supported(led_classdev*, unsigned long rules)
{
    // A dry run of the translation qca8k_cled_hw_control_set uses, so that both agree on what is
    // supported; the result is dropped.
    u32 offload;
    return qca8k_parse_netdev(rules, &offload);
}

int qca8k_cled_hw_control_set(led_classdev* cdev, unsigned long rules)
{
    qca8k_port_led* led = led_of(cdev);
    u32 offload;
    // Translating first means that refused rules leave the LED in its present mode.
    int ret = qca8k_parse_netdev(rules, &offload);
    if (ret)
        return ret;
    ret = qca8k_set_pattern(led, QCA8K_LED_PATTERN_RULE);
    if (ret)
        return ret;
    led_field f = qca8k_get_control_led_reg(led->port_num, led->led_num);
    // For port number 4 the mask becomes 0x3fff0000, which spares the pattern in bits 30-31. For
    // 0-3 the field is common, so new rules for LED 1 of one port also govern LED 1 of the other
    // three.
    return qca8k_rmw(led->priv, f.reg, RULE_MASK << f.shift, offload << f.shift);
}

int qca8k_cled_hw_control_get(led_classdev* cdev, unsigned long* rules)
{
    qca8k_port_led* led = led_of(cdev);
    u32 pattern;
    int ret = qca8k_get_pattern(led->priv, led->port_num, led->led_num, &pattern);
    if (ret)
        return ret;
    // The rule field means nothing while the LED is on, off or blinking, so there are no rules to
    // report.
    if (pattern != QCA8K_LED_PATTERN_RULE)
        return -EINVAL;
    led_field f = qca8k_get_control_led_reg(led->port_num, led->led_num);
    u32 val;
    ret = qca8k_read(led->priv, f.reg, &val);
    if (ret)
        return ret;
    // Bits are only ORed into *rules, so the caller must pass it in cleared. RULE_ALWAYS has no
    // counterpart and is left out: 0x411 reads back as 0x208.
    u32 rule = val >> f.shift & RULE_MASK;
    if (rule & RULE_TX)
        *rules |= 1ul << NETDEV_TX;
    if (rule & RULE_RX)
        *rules |= 1ul << NETDEV_RX;
    if (rule & RULE_10M)
        *rules |= 1ul << NETDEV_LINK_10;
    if (rule & RULE_100M)
        *rules |= 1ul << NETDEV_LINK_100;
    if (rule & RULE_1000M)
        *rules |= 1ul << NETDEV_LINK_1000;
    if (rule & RULE_HALF)
        *rules |= 1ul << NETDEV_HALF_DUPLEX;
    if (rule & RULE_FULL)
        *rules |= 1ul << NETDEV_FULL_DUPLEX;
    return 0;
}

device* qca8k_cled_hw_control_get_device(led_classdev* cdev)
{
    qca8k_port_led* led = led_of(cdev);
    // LED port numbers start at 0 for switch port 1, hence the added one.
    dsa_port* dp = dsa_to_port(led->priv->ds, unsigned(led->port_num) + 1);
    if (!dp || !dp->netdev)
        return nullptr;
    return &dp->netdev->dev;
}

int qca8k_parse_port_leds(qca8k_ctx* priv, device_node* port, int port_num)
{
    device_node* leds = of_get_child_by_name(port, "leds");
    if (!leds)
        return 0;
    device_node* led;
    for_each_child_of_node(leds, led) {
        u32 led_num;
        if (of_property_read_u32(led, "reg", &led_num))
            continue;
        // Three slots per port: LED 3 of port number 1 would land on index 6, which is LED 0 of
        // port number 2.
        if (led_num > 2) {
            dev_warn(priv->dev, "Invalid LED reg %d defined for port %d", int(led_num), port_num);
            continue;
        }
        qca8k_port_led* port_led = &priv->ports_led[port_num * 3 + int(led_num)];
        // These three must be filled in before the default state is applied, as the pattern
        // helpers find the register through them.
        port_led->port_num = u8(port_num);
        port_led->led_num = u8(led_num);
        port_led->priv = priv;
        led_classdev* cdev = &port_led->cdev;

        fwnode_handle* fwnode = of_fwnode_handle(led);
        switch (led_init_default_state_get(fwnode)) {
        case LEDS_DEFSTATE_ON:
            cdev->brightness = 1;
            qca8k_led_brightness_set(port_led, true);
            break;
        case LEDS_DEFSTATE_KEEP: {
            // Keep only reads the switch. An LED found blinking or under rules goes on as it is
            // and is reported with brightness 0.
            u32 pattern = 0;
            qca8k_get_pattern(priv, port_num, int(led_num), &pattern);
            cdev->brightness = pattern == QCA8K_LED_PATTERN_ON ? 1 : 0;
            break;
        }
        default:
            cdev->brightness = 0;
            qca8k_led_brightness_set(port_led, false);
            break;
        }

        cdev->max_brightness = 1;
        // The blocking hook is the one to fill, because register access takes mutexes and may
        // sleep.
        cdev->brightness_set_blocking = qca8k_cled_brightness_set_blocking;
        cdev->blink_set = qca8k_cled_blink_set;
        cdev->hw_control_is_supported = qca8k_cled_hw_control_is_supported;
        cdev->hw_control_set = qca8k_cled_hw_control_set;
        cdev->hw_control_get = qca8k_cled_hw_control_get;
        cdev->hw_control_get_device = qca8k_cled_hw_control_get_device;
        cdev->hw_control_trigger = "netdev";

        led_init_data init_data{};
        init_data.fwnode = fwnode;
        init_data.default_label = ":port";
        init_data.devname_mandatory = true;
        mii_bus* user_bus = priv->ds->slave_mii_bus;
        char* devicename =
            kasprintf(GFP_KERNEL, "%s:0%d", user_bus ? user_bus->id : dev_name(priv->dev), port_num);
        if (!devicename) {
            // Leaving the loop early skips the step that drops the child's reference, so it is
            // dropped by hand along with that of the parent.
            of_node_put(led);
            of_node_put(leds);
            return -ENOMEM;
        }
        init_data.devicename = devicename;
        // A failed registration costs only this LED: the loop warns and carries on, and the
        // function still returns 0.
        int ret = devm_led_classdev_register_ext(priv->dev, cdev, &init_data);
        if (ret)
            dev_warn(priv->dev, "Failed to init LED %d for port %d", int(led_num), port_num);
        kfree(devicename);
    }
    of_node_put(leds);
    return 0;
}

}  // namespace

int qca8k_setup_led_ctrl(qca8k_ctx* priv)
{
    device_node* ports = of_get_child_by_name(priv->dev->of_node, "ports");
    if (!ports) {
        dev_info(priv->dev, "No ports node specified in device tree!");
        return 0;
    }
    device_node* port;
    for_each_child_of_node(ports, port) {
        u32 reg;
        if (of_property_read_u32(port, "reg", &reg))
            continue;
        // Leaves 1 to 5, passed on as port numbers 0 to 4.
        if (reg == 0 || reg == 6 || reg > 6)
            continue;
        int ret = qca8k_parse_port_leds(priv, port, int(reg) - 1);
        if (ret) {
            of_node_put(port);
            of_node_put(ports);
            return ret;
        }
    }
    of_node_put(ports);
    return 0;
}

}  // namespace orvek
