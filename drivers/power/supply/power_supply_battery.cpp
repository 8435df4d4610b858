// Constant battery data from the device tree ("simple-battery" nodes):
// the design values, temperature limits and curves, the properties the
// record answers, and the interpolation helpers over the curves.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/power_supply.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/byteorder.h>

namespace orvek {

// Builds a battery record from a firmware node and answers questions about it.
// power_supply_get_battery_info allocates the record, fills it with "unset" markers, overwrites
// those that the node gives and, for device-tree supplies, adds the curves;
// power_supply_put_battery_info frees the result. The property queries compare fields with the
// same markers, so the defaults and the tests must change together. Curve lookups expect rows
// sorted from the highest key down and share one interpolation routine. Nothing here locks the
// record, so callers must not use it once it has been put.
const power_supply_property power_supply_battery_info_properties[] = {
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_MIN,
    POWER_SUPPLY_PROP_TEMP_MAX,
};
EXPORT_SYMBOL_GPL(power_supply_battery_info_properties);
// The list has no terminator entry, so this count is the bound for looping over it; it follows the
// array when entries are added or removed.
const size_t power_supply_battery_info_properties_size = ARRAY_SIZE(power_supply_battery_info_properties);
EXPORT_SYMBOL_GPL(power_supply_battery_info_properties_size);

namespace {

// Written as a subtraction because 2147483648 does not fit an int before the minus sign is
// applied. Temperatures need their own markers: a negative number such as -EINVAL could be a real
// reading in degrees Celsius.
constexpr int temp_unset_min = -2147483647 - 1;
constexpr int temp_unset_max = 2147483647;

// Gives each field a value that means "not supplied". It must run before any property is read,
// since a missing property just leaves its field alone, and before any error path that frees the
// record, since the table pointers have to be null by then.
void set_defaults(power_supply_battery_info* info)
{
    info->technology = POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    info->energy_full_design_uwh = -EINVAL;
    info->charge_full_design_uah = -EINVAL;
    info->voltage_min_design_uv = -EINVAL;
    info->voltage_max_design_uv = -EINVAL;
    info->tricklecharge_current_ua = -EINVAL;
    info->precharge_current_ua = -EINVAL;
    info->precharge_voltage_max_uv = -EINVAL;
    info->charge_term_current_ua = -EINVAL;
    info->charge_restart_voltage_uv = -EINVAL;
    info->overvoltage_limit_uv = -EINVAL;
    info->constant_charge_current_max_ua = -EINVAL;
    info->constant_charge_voltage_max_uv = -EINVAL;
    info->maintenance_charge = nullptr;
    info->maintenance_charge_size = 0;
    info->alert_low_temp_charge_current_ua = -EINVAL;
    info->alert_low_temp_charge_voltage_uv = -EINVAL;
    info->alert_high_temp_charge_current_ua = -EINVAL;
    info->alert_high_temp_charge_voltage_uv = -EINVAL;
    info->factory_internal_resistance_uohm = -EINVAL;
    // Zero rather than -EINVAL; power_supply_vbat2ri uses this value only when it is above zero
    // and otherwise takes the general factory resistance.
    info->factory_internal_resistance_charging_uohm = 0;
    info->temp_ambient_alert_min = temp_unset_min;
    info->temp_ambient_alert_max = temp_unset_max;
    info->temp_alert_min = temp_unset_min;
    info->temp_alert_max = temp_unset_max;
    info->temp_min = temp_unset_min;
    info->temp_max = temp_unset_max;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        // This marker could also be a genuine temperature, so whether a slot is in use is judged
        // by its ocv_table pointer and not by ocv_temp.
        info->ocv_temp[i] = -EINVAL;
        info->ocv_table[i] = nullptr;
        info->ocv_table_size[i] = -EINVAL;
    }
    info->resist_table = nullptr;
    info->resist_table_size = 0;
    info->vbat2ri_discharging = nullptr;
    info->vbat2ri_discharging_size = 0;
    info->vbat2ri_charging = nullptr;
    info->vbat2ri_charging_size = 0;
    info->bti_resistance_ohm = -EINVAL;
    info->bti_resistance_tolerance = -EINVAL;
}

// Pairs a "device-chemistry" string with the technology constant it selects; the match is exact
// and case-sensitive.
struct chemistry {
    const char* text;
    unsigned int technology;
};

constexpr chemistry chemistries[] = {
    {"nickel-cadmium", POWER_SUPPLY_TECHNOLOGY_NiCd},
    {"nickel-metal-hydride", POWER_SUPPLY_TECHNOLOGY_NiMH},
    {"lithium-ion", POWER_SUPPLY_TECHNOLOGY_LION},
    {"lithium-ion-polymer", POWER_SUPPLY_TECHNOLOGY_LIPO},
    {"lithium-ion-iron-phosphate", POWER_SUPPLY_TECHNOLOGY_LiFe},
    {"lithium-ion-manganese-oxide", POWER_SUPPLY_TECHNOLOGY_LiMn},
};

// Ties a one-cell property to the int field that receives it through a pointer to member, so that
// one loop can serve all such properties. A new property of this kind needs only a row in the
// table below and a default in set_defaults.
struct single_value {
    const char* property;
    int power_supply_battery_info::*field;
};

constexpr single_value single_values[] = {
    {"energy-full-design-microwatt-hours", &power_supply_battery_info::energy_full_design_uwh},
    {"charge-full-design-microamp-hours", &power_supply_battery_info::charge_full_design_uah},
    {"voltage-min-design-microvolt", &power_supply_battery_info::voltage_min_design_uv},
    {"voltage-max-design-microvolt", &power_supply_battery_info::voltage_max_design_uv},
    {"trickle-charge-current-microamp", &power_supply_battery_info::tricklecharge_current_ua},
    {"precharge-current-microamp", &power_supply_battery_info::precharge_current_ua},
    {"precharge-upper-limit-microvolt", &power_supply_battery_info::precharge_voltage_max_uv},
    {"charge-term-current-microamp", &power_supply_battery_info::charge_term_current_ua},
    {"re-charge-voltage-microvolt", &power_supply_battery_info::charge_restart_voltage_uv},
    {"over-voltage-threshold-microvolt", &power_supply_battery_info::overvoltage_limit_uv},
    {"constant-charge-current-max-microamp", &power_supply_battery_info::constant_charge_current_max_ua},
    {"constant-charge-voltage-max-microvolt", &power_supply_battery_info::constant_charge_voltage_max_uv},
    {"factory-internal-resistance-micro-ohms", &power_supply_battery_info::factory_internal_resistance_uohm},
};

// Ties a two-cell property to a pair of fields; the first cell is the lower limit and the second
// the upper.
struct range_value {
    const char* property;
    int power_supply_battery_info::*min;
    int power_supply_battery_info::*max;
};

constexpr range_value range_values[] = {
    {"ambient-celsius", &power_supply_battery_info::temp_ambient_alert_min,
     &power_supply_battery_info::temp_ambient_alert_max},
    {"alert-celsius", &power_supply_battery_info::temp_alert_min, &power_supply_battery_info::temp_alert_max},
    {"operating-range-celsius", &power_supply_battery_info::temp_min, &power_supply_battery_info::temp_max},
};

// The OCV tables and the resistance table of a battery node.
int read_curves(power_supply* psy, device_node* battery_np, power_supply_battery_info* info)
{
    // Stays zero when the node has no temperature list, which skips the OCV tables but still lets
    // the resistance table be read.
    int len = 0;
    if (of_find_property(battery_np, "ocv-capacity-celsius", nullptr)) {
        len = of_property_count_u32_elems(battery_np, "ocv-capacity-celsius");
        if (len < 0)
            return len;
    }
    // Checked before the copy below, because ocv_temp and the table arrays have just
    // POWER_SUPPLY_OCV_TEMP_MAX slots.
    if (len > POWER_SUPPLY_OCV_TEMP_MAX) {
        dev_err(&psy->dev, "Too many temperature values\n");
        return -EINVAL;
    }
    if (len > 0)
        of_property_read_u32_array(battery_np, "ocv-capacity-celsius", reinterpret_cast<u32*>(info->ocv_temp),
                                   size_t(len));

    // Each listed temperature must have its own table: the entry at position 1 needs
    // "ocv-capacity-table-1". A missing or empty one fails the whole read, unlike the resistance
    // table, which is optional.
    for (int index = 0; index < len; index++) {
        char name[32];
        snprintf(name, sizeof(name), "ocv-capacity-table-%d", index);
        // Remains zero if the property is not found, so the length computed from it is then zero
        // as well.
        int size = 0;
        const property* prop = of_find_property(battery_np, name, &size);
        const auto* list = prop ? static_cast<const be32*>(prop->value) : nullptr;
        // Whole (OCV, capacity) pairs only: a trailing half pair is no point.
        int tab_len = size / int(2 * sizeof(be32));
        if (!list || tab_len <= 0) {
            dev_err(&psy->dev, "failed to get %s\n", name);
            return -EINVAL;
        }
        auto* table = static_cast<power_supply_battery_ocv_table*>(
            kcalloc(size_t(tab_len), sizeof(power_supply_battery_ocv_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        // Stored in the record before later steps can fail, so that the caller's
        // power_supply_put_battery_info frees the tables built so far.
        info->ocv_table[index] = table;
        info->ocv_table_size[index] = tab_len;
        for (int i = 0; i < tab_len; i++) {
            // Cells are stored big-endian in the tree, voltage first and capacity second: cells 0
            // and 1 make row 0, cells 2 and 3 make row 1. Rows keep the tree's order and are not
            // sorted here, although the lookups depend on descending voltages.
            table[i].ocv = int(be32_to_cpu(list[2 * i]));
            table[i].capacity = int(be32_to_cpu(list[2 * i + 1]));
        }
    }

    int size = 0;
    const property* prop = of_find_property(battery_np, "resistance-temp-table", &size);
    int tab_len = size / int(2 * sizeof(be32));
    // Absence, or less than one full pair, is not an error; the record keeps its null table and
    // zero size.
    if (!prop || tab_len <= 0)
        return 0;
    const auto* list = static_cast<const be32*>(prop->value);
    info->resist_table = static_cast<power_supply_resistance_temp_table*>(
        kcalloc(size_t(tab_len), sizeof(power_supply_resistance_temp_table), GFP_KERNEL));
    if (!info->resist_table)
        return -ENOMEM;
    info->resist_table_size = tab_len;
    for (int i = 0; i < tab_len; i++) {
        info->resist_table[i].temp = int(be32_to_cpu(list[2 * i]));
        info->resist_table[i].resistance = int(be32_to_cpu(list[2 * i + 1]));
    }
    return 0;
}

// y0 + (y1 - y0)(x - x0)/(x1 - x0), truncating towards zero; the product
// is taken in 64 bits, as resistance times voltage does not fit 32. With x
// between x0 and x1, as sorted tables give, the result is exact; a table
// out of order (a malformed tree) wraps instead of overflowing.
int interpolate(int x0, int y0, int x1, int y1, int x)
{
    // Also covers the flat ends of a curve, where the caller passes the same row twice and so y0
    // equals y1.
    if (y0 == y1 || x == x0)
        return y0;
    // Keeps a zero span away from the division below when two neighbouring rows share a key.
    if (x1 == x0 || x == x1)
        return y1;
    s64 dy = s64(y1) - s64(y0);
    s64 dx = s64(x) - s64(x0);
    s64 span = s64(x1) - s64(x0);
    // Multiplied as unsigned because signed overflow is undefined in C++, while unsigned
    // arithmetic wraps.
    s64 product = s64(u64(dy) * u64(dx));
    // Dividing the smallest s64 by -1 overflows and can trap, so that divisor is handled by an
    // unsigned negation, which gives the same result for other products.
    s64 step = span == -1 ? s64(0 - u64(product)) : product / span;
    return int(s64(u64(s64(y0)) + u64(step)));
}

// A curve sorted from the highest key down, at x: between the entries
// around the first key below x, or flat beyond either end.
template <auto Key, auto Value, typename T>
int lookup_simple(const T* table, int len, int x)
{
    // Counts the rows whose key is at or above x. With keys 4200000, 4000000 and 3800000, x =
    // 3900000 stops at i = 2, so the neighbours are rows 1 and 2. If their values are 80 and 50,
    // the result is 80 + (-30 * -100000) / -200000 = 65.
    int i = 0;
    while (i < len && x <= table[i].*Key)
        i++;
    // The table must have at least one row, because both flat cases still read one. An x equal to
    // a key ends up with that row as `high`, and interpolate returns its value unchanged.
    int high = i, low = i;
    if (i == 0)
        high = low = 0;
    else if (i == len)
        high = low = len - 1;
    else
        high = i - 1;
    return interpolate(table[high].*Key, table[high].*Value, table[low].*Key, table[low].*Value, x);
}

}  // namespace

// Returns 0 with a new record in *info_out, which the caller releases with
// power_supply_put_battery_info, or a negative error with *info_out untouched. The battery node
// comes from the supply's own device-tree node if it has one, otherwise from a firmware reference
// on the parent device.
int power_supply_get_battery_info(power_supply* psy, power_supply_battery_info** info_out)
{
    device_node* battery_np = nullptr;
    fwnode_handle* fwnode = nullptr;
    if (psy->of_node) {
        battery_np = of_parse_phandle(psy->of_node, "monitored-battery", 0);
        if (!battery_np)
            return -ENODEV;
        // Both branches leave a held reference in fwnode, so the single put at the end serves
        // either; the early returns above and below happen before one is held.
        fwnode = of_fwnode_handle(battery_np);
    } else {
        if (!psy->dev.parent)
            return -ENOENT;
        fwnode = fwnode_find_reference(__dev_fwnode(psy->dev.parent), "monitored-battery", 0);
        if (IS_ERR(fwnode))
            return int(PTR_ERR(fwnode));
    }

    int err = 0;
    power_supply_battery_info* info = nullptr;
    const char* value = nullptr;
    // The string is compared only after a successful read, so `value` is never null in strcmp.
    if (fwnode_property_read_string(fwnode, "compatible", &value) || strcmp("simple-battery", value)) {
        err = -ENODEV;
        goto out_put_node;
    }
    info = static_cast<power_supply_battery_info*>(kzalloc(sizeof(*info), GFP_KERNEL));
    if (!info) {
        err = -ENOMEM;
        goto out_put_node;
    }
    // Has to precede the property reads and read_curves, which overwrite these markers
    // selectively.
    set_defaults(info);

    if (!fwnode_property_read_string(fwnode, "device-chemistry", &value)) {
        bool known = false;
        for (const chemistry& c : chemistries)
            if (!strcmp(c.text, value)) {
                info->technology = c.technology;
                known = true;
            }
        // An unrecognised chemistry is not fatal: the technology stays unknown and the remaining
        // data is still loaded.
        if (!known)
            dev_warn(&psy->dev, "%s unknown battery type\n", value);
    }

    for (const single_value& s : single_values) {
        u32 v;
        // A failed read leaves the field at -EINVAL. A cell of 0x80000000 or more turns negative
        // in the conversion, and the property queries then treat it as not supplied.
        if (!fwnode_property_read_u32_array(fwnode, s.property, &v, 1))
            info->*s.field = int(v);
    }
    for (const range_value& r : range_values) {
        u32 pair[2];
        if (!fwnode_property_read_u32_array(fwnode, r.property, pair, 2)) {
            // Cells are unsigned in the tree but hold two's complement, so 0xfffffff6 becomes -10
            // degrees. If the pair cannot be read, both limits keep their unset markers.
            info->*r.min = int(pair[0]);
            info->*r.max = int(pair[1]);
        }
    }

    // The curves are read through device-tree calls, so a record found through the parent's
    // firmware reference has none.
    if (battery_np) {
        err = read_curves(psy, battery_np, info);
        if (err) {
            // Works on a half-filled record, since set_defaults nulled the table pointers that
            // were never reached.
            power_supply_put_battery_info(psy, info);
            goto out_put_node;
        }
    }
    *info_out = info;

// Reached on success too: values and curves have been copied into the record, which therefore does
// not need the node any longer.
out_put_node:
    fwnode_handle_put(fwnode);
    return err;
}
EXPORT_SYMBOL_GPL(power_supply_get_battery_info);

// Frees the record and the tables that read_curves allocated; a null record is ignored, and so are
// null slots, as kfree accepts null. The maintenance-charge and vbat2ri tables are not freed, so
// whoever sets those pointers keeps ownership of the memory.
void power_supply_put_battery_info(power_supply*, power_supply_battery_info* info)
{
    if (!info)
        return;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++)
        kfree(info->ocv_table[i]);
    kfree(info->resist_table);
    kfree(info);
}
EXPORT_SYMBOL_GPL(power_supply_put_battery_info);

// Tells whether a property was supplied, by comparing its field with the marker from set_defaults.
// Zero counts as supplied for the design values, and a temperature limit counts unless it sits
// exactly on its extreme. A new property needs a case here, one in
// power_supply_battery_info_get_prop and an entry in the exported list.
bool power_supply_battery_info_has_prop(const power_supply_battery_info* info, power_supply_property psp)
{
    if (!info)
        return false;
    switch (psp) {
    case POWER_SUPPLY_PROP_TECHNOLOGY:
        return info->technology != POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN:
        return info->energy_full_design_uwh >= 0;
    case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
        return info->charge_full_design_uah >= 0;
    case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN:
        return info->voltage_min_design_uv >= 0;
    case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN:
        return info->voltage_max_design_uv >= 0;
    case POWER_SUPPLY_PROP_PRECHARGE_CURRENT:
        return info->precharge_current_ua >= 0;
    case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT:
        return info->charge_term_current_ua >= 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX:
        return info->constant_charge_current_max_ua >= 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX:
        return info->constant_charge_voltage_max_uv >= 0;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN:
        return info->temp_ambient_alert_min > temp_unset_min;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX:
        return info->temp_ambient_alert_max < temp_unset_max;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MIN:
        return info->temp_alert_min > temp_unset_min;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MAX:
        return info->temp_alert_max < temp_unset_max;
    case POWER_SUPPLY_PROP_TEMP_MIN:
        return info->temp_min > temp_unset_min;
    case POWER_SUPPLY_PROP_TEMP_MAX:
        return info->temp_max < temp_unset_max;
    default:
        return false;
    }
}
EXPORT_SYMBOL_GPL(power_supply_battery_info_has_prop);

// Fills val->intval and returns 0, or returns -EINVAL and leaves *val alone.
int power_supply_battery_info_get_prop(const power_supply_battery_info* info, power_supply_property psp,
                                       power_supply_propval* val)
{
    // Filters out unset fields first, so a marker such as -EINVAL is never handed out as a
    // measurement.
    if (!info || !power_supply_battery_info_has_prop(info, psp))
        return -EINVAL;
    switch (psp) {
    case POWER_SUPPLY_PROP_TECHNOLOGY:
        val->intval = int(info->technology);
        return 0;
    case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN:
        val->intval = info->energy_full_design_uwh;
        return 0;
    case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
        val->intval = info->charge_full_design_uah;
        return 0;
    case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN:
        val->intval = info->voltage_min_design_uv;
        return 0;
    case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN:
        val->intval = info->voltage_max_design_uv;
        return 0;
    case POWER_SUPPLY_PROP_PRECHARGE_CURRENT:
        val->intval = info->precharge_current_ua;
        return 0;
    case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT:
        val->intval = info->charge_term_current_ua;
        return 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX:
        val->intval = info->constant_charge_current_max_ua;
        return 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX:
        val->intval = info->constant_charge_voltage_max_uv;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN:
        val->intval = info->temp_ambient_alert_min;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX:
        val->intval = info->temp_ambient_alert_max;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MIN:
        val->intval = info->temp_alert_min;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MAX:
        val->intval = info->temp_alert_max;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_MIN:
        val->intval = info->temp_min;
        return 0;
    case POWER_SUPPLY_PROP_TEMP_MAX:
        val->intval = info->temp_max;
        return 0;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL_GPL(power_supply_battery_info_get_prop);

// Returns a pointer into the record's own table, valid only as long as that table is, or null for
// an index outside it. Callers can step the index up from 0 until null comes back.
const power_supply_maintenance_charge_table*
power_supply_get_maintenance_charging_setting(const power_supply_battery_info* info, int index)
{
    if (index >= 0 && index < info->maintenance_charge_size)
        return &info->maintenance_charge[index];
    return nullptr;
}
EXPORT_SYMBOL_GPL(power_supply_get_maintenance_charging_setting);

// Checks a measured battery-type resistor against the expected one, with the tolerance in percent.
// For 10000 ohm and 10 percent, 9000 to 11000 is accepted, both ends included.
bool power_supply_battery_bti_in_range(const power_supply_battery_info* info, int resistance)
{
    if (info->bti_resistance_ohm <= 0)
        return false;
    // An unset tolerance is negative, so it demands an exact match just as zero does.
    if (info->bti_resistance_tolerance <= 0)
        return info->bti_resistance_ohm == resistance;
    // The product is taken in 64 bits because ohms times percent can exceed an int: 100000000 ohm
    // at 50 percent gives 5000000000 before the division.
    int low = info->bti_resistance_ohm - int(s64(info->bti_resistance_ohm) * info->bti_resistance_tolerance / 100);
    int high = info->bti_resistance_ohm + int(s64(info->bti_resistance_ohm) * info->bti_resistance_tolerance / 100);
    return resistance >= low && resistance <= high;
}
EXPORT_SYMBOL_GPL(power_supply_battery_bti_in_range);

// Rows must run from the hottest down. With 80 at 40 degrees and 100 at 20 degrees, a temperature
// of 30 gives 90; above 40 the result stays 80 and below 20 it stays 100.
int power_supply_temp2resist_simple(const power_supply_resistance_temp_table* table, int table_len, int temp)
{
    return lookup_simple<&power_supply_resistance_temp_table::temp, &power_supply_resistance_temp_table::resistance>(
        table, table_len, temp);
}
EXPORT_SYMBOL_GPL(power_supply_temp2resist_simple);

// Rows must run from the highest voltage down, and ocv must be in the same unit as the table's
// keys. Beyond either end the capacity of the nearest row is returned.
int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table* table, int table_len, int ocv)
{
    return lookup_simple<&power_supply_battery_ocv_table::ocv, &power_supply_battery_ocv_table::capacity>(
        table, table_len, ocv);
}
EXPORT_SYMBOL_GPL(power_supply_ocv2cap_simple);

// Picks the table whose temperature is closest, without blending two tables. With tables for 25, 0
// and -10 degrees, 10 selects the one for 0. The table still belongs to the record, and *table_len
// is written only when a table is returned.
power_supply_battery_ocv_table* power_supply_find_ocv2cap_table(const power_supply_battery_info* info, int temp,
                                                                 int* table_len)
{
    if (!info->ocv_table[0])
        return nullptr;
    int best_index = 0;
    // Negative means that no candidate has been seen yet, so the first table is accepted whatever
    // its distance.
    s64 best_delta = -1;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        // Tables fill the slots from 0 upwards without gaps, so the first empty slot ends the
        // search.
        if (!info->ocv_table[i])
            break;
        // Widened before subtracting, so that extreme temperatures cannot overflow the difference
        // or its negation.
        s64 delta = s64(temp) - s64(info->ocv_temp[i]);
        if (delta < 0)
            delta = -delta;
        // Strictly less, so on a tie the earlier table wins: at -5 degrees, with tables for 0 and
        // -10 listed in that order, the one for 0 is kept.
        if (best_delta < 0 || delta < best_delta) {
            best_delta = delta;
            best_index = i;
        }
    }
    *table_len = info->ocv_table_size[best_index];
    return info->ocv_table[best_index];
}
EXPORT_SYMBOL_GPL(power_supply_find_ocv2cap_table);

// Chooses the curve by temperature, then reads capacity from it by voltage. A record without OCV
// tables gives -EINVAL, so callers must check for a negative result.
int power_supply_batinfo_ocv2cap(const power_supply_battery_info* info, int ocv, int temp)
{
    int table_len = 0;
    const power_supply_battery_ocv_table* table = power_supply_find_ocv2cap_table(info, temp, &table_len);
    if (!table)
        return -EINVAL;
    return power_supply_ocv2cap_simple(table, table_len, ocv);
}
EXPORT_SYMBOL_GPL(power_supply_batinfo_ocv2cap);

// Estimates internal resistance from the battery voltage, using curves whose rows run from the
// highest voltage down. The result can be -EINVAL when neither a curve nor a factory value
// applies.
int power_supply_vbat2ri(const power_supply_battery_info* info, int vbat_uv, bool charging)
{
    const power_supply_vbat_ri_table* vbat2ri = info->vbat2ri_discharging;
    int table_len = info->vbat2ri_discharging_size;
    // While charging, the charging curve is preferred, but the discharging one stays selected if
    // there is none.
    if (charging && info->vbat2ri_charging) {
        vbat2ri = info->vbat2ri_charging;
        table_len = info->vbat2ri_charging_size;
    }
    // Without a curve, or above its first point, the factory value.
    if (!vbat2ri || table_len <= 0 || vbat_uv > vbat2ri[0].vbat_uv) {
        // The charging-specific factory value counts only if positive, as zero is its unset
        // default.
        if (charging && info->factory_internal_resistance_charging_uohm > 0)
            return info->factory_internal_resistance_charging_uohm;
        return info->factory_internal_resistance_uohm;
    }
    int i = 0;
    while (i < table_len - 1 && vbat_uv <= vbat2ri[i].vbat_uv)
        i++;
    int high = i, low = i;
    // For an interior stop the two rows around the voltage are used. With 100 at 4200000, 120 at
    // 3800000 and 150 at 3400000, a voltage of 4000000 stops at i = 1 and gives 110.
    if (i > 0 && i < table_len - 1)
        high = i - 1;
    return interpolate(vbat2ri[high].vbat_uv, vbat2ri[high].ri_uohm, vbat2ri[low].vbat_uv, vbat2ri[low].ri_uohm,
                       vbat_uv);
}
EXPORT_SYMBOL_GPL(power_supply_vbat2ri);

}  // namespace orvek
