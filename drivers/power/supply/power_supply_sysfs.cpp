// The property table of the class "power_supply": one file per property a
// supply reports, enumerations shown and taken as text, the
// "POWER_SUPPLY_%s=%s" uevent variables, and the charge-behaviour helpers.
#include <orvek/ctype.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/power_supply.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

#include "power_supply.h"

namespace orvek {

namespace {

constexpr size_t attr_name_size = 31;  // the longest name has 30 characters

struct power_supply_attr {
    const char* prop_name;
    char attr_name[attr_name_size];
    device_attribute dev_attr;
    const char* const* text_values;
    int text_values_len;
};

constexpr const char* status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char* charge_type_text[] = {"Unknown", "N/A",    "Trickle",   "Fast",  "Standard",
                                            "Adaptive", "Custom", "Long Life", "Bypass"};
constexpr const char* health_text[] = {"Unknown",
                                       "Good",
                                       "Overheat",
                                       "Dead",
                                       "Over voltage",
                                       "Unspecified failure",
                                       "Cold",
                                       "Watchdog timer expire",
                                       "Safety timer expire",
                                       "Over current",
                                       "Calibration required",
                                       "Warm",
                                       "Cool",
                                       "Hot",
                                       "No battery"};
constexpr const char* technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char* charge_behaviour_text[] = {"auto", "inhibit-charge", "force-discharge"};
constexpr const char* capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char* type_text[] = {"Unknown", "Battery", "UPS",   "Mains",      "USB",     "USB_DCP", "USB_CDP",
                                     "USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
constexpr const char* scope_text[] = {"Unknown", "System", "Device"};
constexpr const char* usb_type_text[] = {"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID"};

constexpr const char* prop_names[POWER_SUPPLY_PROP_COUNT] = {
    "STATUS", "CHARGE_TYPE", "HEALTH", "PRESENT", "ONLINE", "AUTHENTIC", "TECHNOLOGY", "CYCLE_COUNT",
    "VOLTAGE_MAX", "VOLTAGE_MIN", "VOLTAGE_MAX_DESIGN", "VOLTAGE_MIN_DESIGN", "VOLTAGE_NOW", "VOLTAGE_AVG",
    "VOLTAGE_OCV", "VOLTAGE_BOOT", "CURRENT_MAX", "CURRENT_NOW", "CURRENT_AVG", "CURRENT_BOOT", "POWER_NOW",
    "POWER_AVG", "CHARGE_FULL_DESIGN", "CHARGE_EMPTY_DESIGN", "CHARGE_FULL", "CHARGE_EMPTY", "CHARGE_NOW",
    "CHARGE_AVG", "CHARGE_COUNTER", "CONSTANT_CHARGE_CURRENT", "CONSTANT_CHARGE_CURRENT_MAX",
    "CONSTANT_CHARGE_VOLTAGE", "CONSTANT_CHARGE_VOLTAGE_MAX", "CHARGE_CONTROL_LIMIT", "CHARGE_CONTROL_LIMIT_MAX",
    "CHARGE_CONTROL_START_THRESHOLD", "CHARGE_CONTROL_END_THRESHOLD", "CHARGE_BEHAVIOUR", "INPUT_CURRENT_LIMIT",
    "INPUT_VOLTAGE_LIMIT", "INPUT_POWER_LIMIT", "ENERGY_FULL_DESIGN", "ENERGY_EMPTY_DESIGN", "ENERGY_FULL",
    "ENERGY_EMPTY", "ENERGY_NOW", "ENERGY_AVG", "CAPACITY", "CAPACITY_ALERT_MIN", "CAPACITY_ALERT_MAX",
    "CAPACITY_ERROR_MARGIN", "CAPACITY_LEVEL", "TEMP", "TEMP_MAX", "TEMP_MIN", "TEMP_ALERT_MIN", "TEMP_ALERT_MAX",
    "TEMP_AMBIENT", "TEMP_AMBIENT_ALERT_MIN", "TEMP_AMBIENT_ALERT_MAX", "TIME_TO_EMPTY_NOW", "TIME_TO_EMPTY_AVG",
    "TIME_TO_FULL_NOW", "TIME_TO_FULL_AVG", "TYPE", "USB_TYPE", "SCOPE", "PRECHARGE_CURRENT", "CHARGE_TERM_CURRENT",
    "CALIBRATE", "MANUFACTURE_YEAR", "MANUFACTURE_MONTH", "MANUFACTURE_DAY", "MODEL_NAME", "MANUFACTURER",
    "SERIAL_NUMBER",
};

power_supply_attr power_supply_attrs[POWER_SUPPLY_PROP_COUNT];
attribute* power_supply_attr_list[POWER_SUPPLY_PROP_COUNT + 1];

template <size_t N>
void set_text(power_supply_property psp, const char* const (&values)[N])
{
    power_supply_attrs[psp].text_values = values;
    power_supply_attrs[psp].text_values_len = int(N);
}

ratelimit report_limit = {DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST, 0, 0, 0, 0};

int attr_index(device_attribute* attr)
{
    return int(container_of(attr, power_supply_attr, dev_attr) - power_supply_attrs);
}

bool is_text_property(int psp)
{
    return psp == POWER_SUPPLY_PROP_MODEL_NAME || psp == POWER_SUPPLY_PROP_MANUFACTURER ||
           psp == POWER_SUPPLY_PROP_SERIAL_NUMBER;
}

ssize_t show_usb_type(device* dev, const power_supply_desc* desc, const power_supply_propval* value, char* buf)
{
    ssize_t count = 0;
    bool match = false;
    for (size_t i = 0; i < desc->num_usb_types; i++) {
        int t = desc->usb_types[i];
        const char* name = t >= 0 && t < int(ARRAY_SIZE(usb_type_text)) ? usb_type_text[t] : "Unknown";
        if (value->intval == t) {
            count += sysfs_emit_at(buf, int(count), "[%s] ", name);
            match = true;
        } else {
            count += sysfs_emit_at(buf, int(count), "%s ", name);
        }
    }
    if (!match) {
        dev_warn(dev, "driver reporting unsupported connected type\n");
        return -EINVAL;
    }
    if (count)
        buf[count - 1] = '\n';
    return count;
}

ssize_t power_supply_show_property(device* dev, device_attribute* attr, char* buf)
{
    power_supply* psy = to_power_supply(dev);
    int psp = attr_index(attr);
    const power_supply_attr* ps_attr = &power_supply_attrs[psp];
    power_supply_propval value{};

    if (psp == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->desc->type;
    } else {
        int ret = power_supply_get_property(psy, power_supply_property(psp), &value);
        if (ret < 0) {
            if (ret != -ENODATA && ret != -ENODEV && ret != -EAGAIN && __ratelimit(&report_limit))
                dev_err(dev, "driver failed to report `%s' property: %zd\n", ps_attr->attr_name, ssize_t(ret));
            return ret;
        }
    }

    if (ps_attr->text_values_len > 0 && value.intval >= 0 && value.intval < ps_attr->text_values_len)
        return sysfs_emit(buf, "%s\n", ps_attr->text_values[value.intval]);
    if (psp == POWER_SUPPLY_PROP_USB_TYPE)
        return show_usb_type(dev, psy->desc, &value, buf);
    if (is_text_property(psp))
        return sysfs_emit(buf, "%s\n", value.strval ? value.strval : "");
    return sysfs_emit(buf, "%d\n", value.intval);
}

ssize_t power_supply_store_property(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    power_supply* psy = to_power_supply(dev);
    int psp = attr_index(attr);
    const power_supply_attr* ps_attr = &power_supply_attrs[psp];
    int ret = -EINVAL;
    if (ps_attr->text_values_len > 0)
        ret = __sysfs_match_string(ps_attr->text_values, size_t(ps_attr->text_values_len), buf);
    if (ret < 0) {
        int number;
        int err = kstrtoint(buf, 10, &number);
        if (err < 0)
            return err;
        ret = number;
    }
    power_supply_propval value{};
    value.intval = ret;
    ret = power_supply_set_property(psy, power_supply_property(psp), &value);
    if (ret < 0)
        return ret;
    return ssize_t(count);
}

umode_t power_supply_attr_is_visible(kobject* kobj, attribute* attr, int attrno)
{
    power_supply* psy = to_power_supply(kobj_to_dev(kobj));
    if (attrno < 0 || attrno >= POWER_SUPPLY_PROP_COUNT || !power_supply_attrs[attrno].prop_name)
        return 0;
    (void)attr;
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    for (size_t i = 0; i < psy->desc->num_properties; i++) {
        if (psy->desc->properties[i] != attrno)
            continue;
        // Asked of the driver directly: the files are made before the
        // supply counts as in use.
        if (psy->desc->property_is_writeable &&
            psy->desc->property_is_writeable(psy, power_supply_property(attrno)) > 0)
            return 0644;
        return 0444;
    }
    if (power_supply_battery_info_has_prop(psy->battery_info, power_supply_property(attrno)))
        return 0444;
    return 0;
}

attribute_group power_supply_attr_group = {
    .is_visible = power_supply_attr_is_visible,
    .attrs = power_supply_attr_list,
};

const attribute_group* power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

// Adds one property's variable, formatted as its file reads; -ENODEV and
// -ENODATA leave it out, and so does -EAGAIN: the add event is made while
// the supply is not yet open for reads, and its values follow in the first
// change event (stopping there would lose the add event itself).
int add_prop_uevent(const device* dev, kobj_uevent_env* env, int psp, char* prop_buf)
{
    const power_supply_attr* pwr_attr = &power_supply_attrs[psp];
    ssize_t ret = power_supply_show_property(const_cast<device*>(dev),
                                             &power_supply_attrs[psp].dev_attr, prop_buf);
    if (ret == -ENODEV || ret == -ENODATA || ret == -EAGAIN)
        return 0;
    if (ret < 0)
        return int(ret);
    char* nl = strchr(prop_buf, '\n');
    if (nl)
        *nl = '\0';
    return add_uevent_var(env, "POWER_SUPPLY_%s=%s", pwr_attr->prop_name, prop_buf);
}

}  // namespace

void power_supply_init_attrs(device_type* dev_type)
{
    dev_type->groups = power_supply_attr_groups;
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
        power_supply_attr* attr = &power_supply_attrs[i];
        attr->prop_name = prop_names[i];
        if (!attr->prop_name) {
            pr_warn("%s: Property %d skipped because it is missing from power_supply_attrs\n",
                    "power_supply_init_attrs", i);
            snprintf(attr->attr_name, sizeof(attr->attr_name), "_err_%d", i);
        } else {
            size_t n = 0;
            for (; attr->prop_name[n] && n + 1 < sizeof(attr->attr_name); n++)
                attr->attr_name[n] = char(tolower(attr->prop_name[n]));
            attr->attr_name[n] = '\0';
        }
        attr->dev_attr.attr.name = attr->attr_name;
        attr->dev_attr.show = power_supply_show_property;
        attr->dev_attr.store = power_supply_store_property;
        power_supply_attr_list[i] = &attr->dev_attr.attr;
    }
    power_supply_attr_list[POWER_SUPPLY_PROP_COUNT] = nullptr;
    set_text(POWER_SUPPLY_PROP_STATUS, status_text);
    set_text(POWER_SUPPLY_PROP_CHARGE_TYPE, charge_type_text);
    set_text(POWER_SUPPLY_PROP_HEALTH, health_text);
    set_text(POWER_SUPPLY_PROP_TECHNOLOGY, technology_text);
    set_text(POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR, charge_behaviour_text);
    set_text(POWER_SUPPLY_PROP_CAPACITY_LEVEL, capacity_level_text);
    set_text(POWER_SUPPLY_PROP_TYPE, type_text);
    set_text(POWER_SUPPLY_PROP_SCOPE, scope_text);
}

int power_supply_uevent(const device* dev, kobj_uevent_env* env)
{
    const power_supply* psy = dev ? to_power_supply(const_cast<device*>(dev)) : nullptr;
    if (!psy || !psy->desc)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
    if (ret || psy->removing)
        return ret;

    char* prop_buf = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!prop_buf)
        return -ENOMEM;
    ret = add_prop_uevent(dev, env, POWER_SUPPLY_PROP_TYPE, prop_buf);
    for (size_t j = 0; !ret && j < psy->desc->num_properties; j++)
        ret = add_prop_uevent(dev, env, psy->desc->properties[j], prop_buf);
    for (size_t j = 0; !ret && j < power_supply_battery_info_properties_size; j++) {
        int psp = power_supply_battery_info_properties[j];
        if (power_supply_desc_lists(psy->desc, power_supply_property(psp)) ||
            !power_supply_battery_info_has_prop(psy->battery_info, power_supply_property(psp)))
            continue;
        ret = add_prop_uevent(dev, env, psp, prop_buf);
    }
    free_page(reinterpret_cast<unsigned long>(prop_buf));
    return ret;
}

ssize_t power_supply_charge_behaviour_show(device* dev, unsigned int available_behaviours, int current_behaviour,
                                           char* buf)
{
    bool match = false;
    ssize_t count = 0;
    for (int i = 0; i < int(ARRAY_SIZE(charge_behaviour_text)); i++) {
        if (!(available_behaviours & (1u << i)))
            continue;
        if (i == current_behaviour) {
            count += sysfs_emit_at(buf, int(count), "[%s] ", charge_behaviour_text[i]);
            match = true;
        } else {
            count += sysfs_emit_at(buf, int(count), "%s ", charge_behaviour_text[i]);
        }
    }
    if (!match) {
        dev_warn(dev, "driver reporting unsupported charge behaviour\n");
        return -EINVAL;
    }
    if (count)
        buf[count - 1] = '\n';
    return count;
}
EXPORT_SYMBOL_GPL(power_supply_charge_behaviour_show);

int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char* buf)
{
    int i = __sysfs_match_string(charge_behaviour_text, ARRAY_SIZE(charge_behaviour_text), buf);
    if (i < 0)
        return i;
    if (available_behaviours & (1u << i))
        return i;
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_charge_behaviour_parse);

}  // namespace orvek
