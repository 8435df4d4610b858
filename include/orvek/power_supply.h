// The class "power_supply": batteries, mains adapters and USB ports as
// devices with properties, the supplied-to relations between them, the
// battery data of the device tree with its curves, and the LED triggers
// driven by the charge state.
#pragma once

#include <orvek/atomic.h>
#include <orvek/device.h>
#include <orvek/notifier.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

// Only pointers to these four types occur below, so declarations are enough here; code that looks
// inside one of them needs that type's own header.
struct device_node;
struct fwnode_handle;
struct led_trigger;
struct thermal_zone_device;

// Property identifiers: the indices of the property table.
enum power_supply_property : int {
    // The values follow from position alone (STATUS 0, CHARGE_TYPE 1, HEALTH 2), so a name
    // inserted in the middle shifts each later one, and the property table has to change in step.
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE,
    POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_ONLINE,
    POWER_SUPPLY_PROP_AUTHENTIC,
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_CYCLE_COUNT,
    POWER_SUPPLY_PROP_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_VOLTAGE_MIN,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_NOW,
    POWER_SUPPLY_PROP_VOLTAGE_AVG,
    POWER_SUPPLY_PROP_VOLTAGE_OCV,
    POWER_SUPPLY_PROP_VOLTAGE_BOOT,
    POWER_SUPPLY_PROP_CURRENT_MAX,
    POWER_SUPPLY_PROP_CURRENT_NOW,
    POWER_SUPPLY_PROP_CURRENT_AVG,
    POWER_SUPPLY_PROP_CURRENT_BOOT,
    POWER_SUPPLY_PROP_POWER_NOW,
    POWER_SUPPLY_PROP_POWER_AVG,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_FULL,
    POWER_SUPPLY_PROP_CHARGE_EMPTY,
    POWER_SUPPLY_PROP_CHARGE_NOW,
    POWER_SUPPLY_PROP_CHARGE_AVG,
    POWER_SUPPLY_PROP_CHARGE_COUNTER,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR,
    POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
    POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
    POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_FULL,
    POWER_SUPPLY_PROP_ENERGY_EMPTY,
    POWER_SUPPLY_PROP_ENERGY_NOW,
    POWER_SUPPLY_PROP_ENERGY_AVG,
    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
    POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL,
    POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_TEMP_MAX,
    POWER_SUPPLY_PROP_TEMP_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_AMBIENT,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
    POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
    POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
    POWER_SUPPLY_PROP_TYPE,
    POWER_SUPPLY_PROP_USB_TYPE,
    POWER_SUPPLY_PROP_SCOPE,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
    POWER_SUPPLY_PROP_CALIBRATE,
    POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
    POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
    POWER_SUPPLY_PROP_MANUFACTURE_DAY,
    POWER_SUPPLY_PROP_MODEL_NAME,
    POWER_SUPPLY_PROP_MANUFACTURER,
    POWER_SUPPLY_PROP_SERIAL_NUMBER,
    // One past the last property and not a property itself: valid identifiers run from 0 to 75,
    // SERIAL_NUMBER being the last.
    POWER_SUPPLY_PROP_COUNT,  // 76
};

// These are plain int values that travel in the intval of a property value. Zero is UNKNOWN, so a
// zeroed value claims no state.
enum : int {
    POWER_SUPPLY_STATUS_UNKNOWN = 0,
    POWER_SUPPLY_STATUS_CHARGING,
    POWER_SUPPLY_STATUS_DISCHARGING,
    POWER_SUPPLY_STATUS_NOT_CHARGING,
    POWER_SUPPLY_STATUS_FULL,
};

enum : int {
    POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0,
    POWER_SUPPLY_TECHNOLOGY_NiMH,
    POWER_SUPPLY_TECHNOLOGY_LION,
    POWER_SUPPLY_TECHNOLOGY_LIPO,
    POWER_SUPPLY_TECHNOLOGY_LiFe,
    POWER_SUPPLY_TECHNOLOGY_NiCd,
    POWER_SUPPLY_TECHNOLOGY_LiMn,
};

enum : int {
    POWER_SUPPLY_CHARGE_BEHAVIOUR_AUTO = 0,
    POWER_SUPPLY_CHARGE_BEHAVIOUR_INHIBIT_CHARGE,
    POWER_SUPPLY_CHARGE_BEHAVIOUR_FORCE_DISCHARGE,
};

enum : int { POWER_SUPPLY_SCOPE_UNKNOWN = 0, POWER_SUPPLY_SCOPE_SYSTEM, POWER_SUPPLY_SCOPE_DEVICE };

// What the supply itself is. The USB kinds here are numbered apart from power_supply_usb_type: DCP
// is 5 here but 2 there, and 5 there means C. A cast between the two enums therefore compiles and
// gives a wrong kind.
enum power_supply_type : int {
    POWER_SUPPLY_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_TYPE_BATTERY,
    POWER_SUPPLY_TYPE_UPS,
    POWER_SUPPLY_TYPE_MAINS,
    POWER_SUPPLY_TYPE_USB,
    POWER_SUPPLY_TYPE_USB_DCP,
    POWER_SUPPLY_TYPE_USB_CDP,
    POWER_SUPPLY_TYPE_USB_ACA,
    POWER_SUPPLY_TYPE_USB_TYPE_C,
    POWER_SUPPLY_TYPE_USB_PD,
    POWER_SUPPLY_TYPE_USB_PD_DRP,
    POWER_SUPPLY_TYPE_APPLE_BRICK_ID,
    POWER_SUPPLY_TYPE_WIRELESS,
};

enum power_supply_usb_type : int {
    POWER_SUPPLY_USB_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_USB_TYPE_SDP,
    POWER_SUPPLY_USB_TYPE_DCP,
    POWER_SUPPLY_USB_TYPE_CDP,
    POWER_SUPPLY_USB_TYPE_ACA,
    POWER_SUPPLY_USB_TYPE_C,
    POWER_SUPPLY_USB_TYPE_PD,
    POWER_SUPPLY_USB_TYPE_PD_DRP,
    POWER_SUPPLY_USB_TYPE_PD_PPS,
    POWER_SUPPLY_USB_TYPE_APPLE_BRICK_ID,
};

// The notifier's one event: a property of the supply changed.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

// The union has no tag, so the property identifier alone tells which member is valid. Reading
// strval after intval was stored yields a meaningless pointer. For text only the pointer is
// carried, so the string must outlive its use by the receiver.
union power_supply_propval {
    int intval;
    const char* strval;
};

// Declared early because the callbacks of the description take a supply, while the supply's record
// in turn points at its description.
struct power_supply;

// What a driver tells of its supply; owned by the driver, constant.
struct power_supply_desc {
    const char* name;
    power_supply_type type;
    // Counted by num_usb_types, with no terminator to rely on; pointer and count must be changed
    // together.
    const power_supply_usb_type* usb_types;
    size_t num_usb_types;
    // The same pairing of array and count. The supply keeps a pointer to this description, so the
    // array must stay valid as long as the description does.
    const power_supply_property* properties;
    size_t num_properties;
    // The value goes out through val and the int is only the status, so a negative property value,
    // such as a temperature below zero, is not confused with an error.
    int (*get_property)(power_supply* psy, power_supply_property psp, power_supply_propval* val);
    int (*set_property)(power_supply* psy, power_supply_property psp, const power_supply_propval* val);
    // Asked with both the supply and the property, so one description shared by several supplies
    // can answer differently for each.
    int (*property_is_writeable)(power_supply* psy, power_supply_property psp);
    void (*external_power_changed)(power_supply* psy);
    void (*set_charged)(power_supply* psy);
    bool no_thermal;
    int use_for_apm;
};

// Optional registration settings.
struct power_supply_config {
    device_node* of_node;
    fwnode_handle* fwnode;  // when given, the node is this if it is a device-tree node
    // Untyped, so the driver must cast it back to the type it stored; power_supply_get_drvdata
    // takes only the supply and cannot check this.
    void* drv_data;
    const attribute_group** attr_grp;
    // Relations are given as num_supplicants strings, not as supply pointers, so stating one needs
    // no pointer to the other supply's record.
    char** supplied_to;
    size_t num_supplicants;
};

// One maintenance-charge setting of a battery.
struct power_supply_maintenance_charge_table {
    // The suffixes give the units: 500000 here is 0.5 A, and 4100000 in the next field is 4.1 V.
    int charge_current_max_ua;
    int charge_voltage_max_uv;
    int charge_safety_timer_minutes;
};

// A point of an open-circuit-voltage curve.
struct power_supply_battery_ocv_table {
    int ocv;  // µV
    int capacity;  // %
};

// A point of a temperature-to-resistance curve.
struct power_supply_resistance_temp_table {
    int temp;  // °C
    // Relative, so it needs a base: 150 with a factory resistance of 100000 µΩ means 150000 µΩ.
    int resistance;  // % of the factory resistance
};

// A point of a voltage-to-internal-resistance curve.
struct power_supply_vbat_ri_table {
    int vbat_uv;
    // An absolute resistance, unlike the percentage in the temperature curve; the two must not be
    // scaled alike.
    int ri_uohm;
};

// Bounds three parallel arrays in the battery record: slot i of ocv_temp, ocv_table and
// ocv_table_size together describe one curve.
constexpr int POWER_SUPPLY_OCV_TEMP_MAX = 20;

// Constant battery data, by default "not given" (-EINVAL, or the integer
// extremes for temperatures).
struct power_supply_battery_info {
    unsigned int technology;
    // Test for "not given" before calculating: -EINVAL is -22, which would otherwise pass through
    // arithmetic as a small negative amount.
    int energy_full_design_uwh;
    int charge_full_design_uah;
    int voltage_min_design_uv;
    int voltage_max_design_uv;
    int tricklecharge_current_ua;
    int precharge_current_ua;
    int precharge_voltage_max_uv;
    int charge_term_current_ua;
    int charge_restart_voltage_uv;
    int overvoltage_limit_uv;
    int constant_charge_current_max_ua;
    int constant_charge_voltage_max_uv;
    const power_supply_maintenance_charge_table* maintenance_charge;
    int maintenance_charge_size;
    int alert_low_temp_charge_current_ua;
    int alert_low_temp_charge_voltage_uv;
    int alert_high_temp_charge_current_ua;
    int alert_high_temp_charge_voltage_uv;
    int factory_internal_resistance_uohm;
    int factory_internal_resistance_charging_uohm;
    // The temperature for which the curve in the same slot of ocv_table holds. Reordering one of
    // the three arrays alone would pair curves with wrong temperatures.
    int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
    // Temperatures cannot use -EINVAL as their "not given" mark, since -22 is a possible reading;
    // hence the integer extremes.
    int temp_ambient_alert_min;
    int temp_ambient_alert_max;
    int temp_alert_min;
    int temp_alert_max;
    int temp_min;
    int temp_max;
    power_supply_battery_ocv_table* ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
    int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
    power_supply_resistance_temp_table* resist_table;
    int resist_table_size;
    // Charging and discharging have separate curves because the same terminal voltage can go with
    // a different internal resistance in each direction.
    const power_supply_vbat_ri_table* vbat2ri_discharging;
    int vbat2ri_discharging_size;
    const power_supply_vbat_ri_table* vbat2ri_charging;
    int vbat2ri_charging_size;
    // In whole ohms, whereas the internal resistances above are in micro-ohms: 10 kΩ is 10000
    // here.
    int bti_resistance_ohm;
    int bti_resistance_tolerance;
};

// The run-time record of one supply: the driver's constant description, the relations to other
// supplies, the embedded device and the state behind change reports.
struct power_supply {
    // Borrowed from the driver, not a copy, so the description must outlive this record.
    const power_supply_desc* desc;
    char** supplied_to;
    size_t num_supplicants;
    // The opposite direction to supplied_to: the names of the supplies that feed this one,
    // num_supplies of them.
    char** supplied_from;
    size_t num_supplies;
    device_node* of_node;
    void* drv_data;
    // Embedded by value, not pointed to, because to_power_supply finds the record from this
    // member's address.
    device dev;
    work_struct changed_work;
    delayed_work deferred_register_work;
    spinlock_t changed_lock;  // guards changed
    // A flag and not a count: several changes before it is cleared merge into one.
    bool changed;             // under changed_lock
    bool initialized;
    bool removing;
    atomic_t use_cnt;
    power_supply_battery_info* battery_info;
    thermal_zone_device* tzd;
    // Five triggers follow, each with its own name string beside it, held per supply so that the
    // LEDs of two batteries can be driven apart.
    led_trigger* charging_full_trig;
    char* charging_full_trig_name;
    led_trigger* charging_trig;
    char* charging_trig_name;
    led_trigger* full_trig;
    char* full_trig_name;
    led_trigger* online_trig;
    char* online_trig_name;
    led_trigger* charging_blink_full_solid_trig;
    char* charging_blink_full_solid_trig_name;
};

// Steps back from the member to the record around it, without any check: dev must be the one
// inside a power_supply, or the result points at unrelated memory.
inline power_supply* to_power_supply(device* dev) { return container_of(dev, power_supply, dev); }

ORVEK_C_BEGIN

extern const device_class* power_supply_class;
// A blocking chain, whose callbacks may sleep, so it must not be run while a spinlock such as
// changed_lock is held.
extern blocking_notifier_head power_supply_notifier;
extern const power_supply_property power_supply_battery_info_properties[];
// The array above is declared without a bound, so sizeof does not work on it here and users need
// this constant.
extern const size_t power_supply_battery_info_properties_size;

// Registration.
power_supply* power_supply_register(device* parent, const power_supply_desc* desc,
                                    const power_supply_config* cfg);
power_supply* power_supply_register_no_ws(device* parent, const power_supply_desc* desc,
                                          const power_supply_config* cfg);
power_supply* devm_power_supply_register(device* parent, const power_supply_desc* desc,
                                         const power_supply_config* cfg);
power_supply* devm_power_supply_register_no_ws(device* parent, const power_supply_desc* desc,
                                               const power_supply_config* cfg);
void power_supply_unregister(power_supply* psy);
// Takes no property, and the notifier has a single event, so a listener cannot learn which value
// changed and has to read back those it cares about.
void power_supply_changed(power_supply* psy);

// Properties.
int power_supply_get_property(power_supply* psy, power_supply_property psp, power_supply_propval* val);
int power_supply_set_property(power_supply* psy, power_supply_property psp, const power_supply_propval* val);
int power_supply_property_is_writeable(power_supply* psy, power_supply_property psp);
void power_supply_external_power_changed(power_supply* psy);
int power_supply_set_battery_charged(power_supply* psy);

// Look-ups; each found supply is held until power_supply_put.
power_supply* power_supply_get_by_name(const char* name);
// Here property is the name of a device-tree property, not a power_supply_property identifier.
power_supply* power_supply_get_by_phandle(device_node* np, const char* property);
power_supply* devm_power_supply_get_by_phandle(device* dev, const char* property);
// Balances one successful look-up; a supply looked up twice needs two puts.
void power_supply_put(power_supply* psy);

// Supply queries.
int power_supply_am_i_supplied(power_supply* psy);
// Takes no supply: the question concerns the system as a whole, while power_supply_am_i_supplied
// asks about one supply.
int power_supply_is_system_supplied();
int power_supply_get_property_from_supplier(power_supply* psy, power_supply_property psp,
                                            power_supply_propval* val);
int power_supply_powers(power_supply* psy, device* dev);
int power_supply_reg_notifier(notifier_block* nb);
void power_supply_unreg_notifier(notifier_block* nb);
void* power_supply_get_drvdata(power_supply* psy);

// Battery information.
int power_supply_get_battery_info(power_supply* psy, power_supply_battery_info** info_out);
// Pass the same supply that the information was obtained for.
void power_supply_put_battery_info(power_supply* psy, power_supply_battery_info* info);
bool power_supply_battery_info_has_prop(const power_supply_battery_info* info, power_supply_property psp);
int power_supply_battery_info_get_prop(const power_supply_battery_info* info, power_supply_property psp,
                                       power_supply_propval* val);
// Settings count from 0: with a maintenance_charge_size of 3 the valid indices are 0, 1 and 2.
const power_supply_maintenance_charge_table*
power_supply_get_maintenance_charging_setting(const power_supply_battery_info* info, int index);
bool power_supply_battery_bti_in_range(const power_supply_battery_info* info, int resistance);

// Battery curves.
int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table* table, int table_len, int ocv);
// The returned curve carries no length, so it comes back through table_len; pass both on to
// power_supply_ocv2cap_simple.
power_supply_battery_ocv_table* power_supply_find_ocv2cap_table(const power_supply_battery_info* info, int temp,
                                                                 int* table_len);
// Mind the order: ocv comes before temp here, while the table look-up above takes only temp. Both
// are int, so swapped arguments compile.
int power_supply_batinfo_ocv2cap(const power_supply_battery_info* info, int ocv, int temp);
// Yields a percentage, to be applied to the factory resistance, not a resistance in ohms.
int power_supply_temp2resist_simple(const power_supply_resistance_temp_table* table, int table_len, int temp);
int power_supply_vbat2ri(const power_supply_battery_info* info, int vbat_uv, bool charging);

// Charge-behaviour files of drivers that offer CHARGE_BEHAVIOUR.
ssize_t power_supply_charge_behaviour_show(device* dev, unsigned int available_behaviours, int current_behaviour,
                                           char* buf);
int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char* buf);

ORVEK_C_END

}  // namespace orvek
