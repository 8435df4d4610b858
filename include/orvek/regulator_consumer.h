// Regulator consumer interface: the constants a consumer sees (modes, status
// codes, error flags, notifier events) and the bulk-request element.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct regulator;
struct regulator_dev;
struct device;
struct regmap;

// Operating modes, one bit each; 0 is the invalid mode.
constexpr unsigned REGULATOR_MODE_INVALID = 0x0;
constexpr unsigned REGULATOR_MODE_FAST = 0x1;
constexpr unsigned REGULATOR_MODE_NORMAL = 0x2;
constexpr unsigned REGULATOR_MODE_IDLE = 0x4;
constexpr unsigned REGULATOR_MODE_STANDBY = 0x8;

// Error flags of regulator_get_error_flags.
constexpr unsigned REGULATOR_ERROR_UNDER_VOLTAGE = 1u << 1;
constexpr unsigned REGULATOR_ERROR_OVER_CURRENT = 1u << 2;
constexpr unsigned REGULATOR_ERROR_REGULATION_OUT = 1u << 3;
constexpr unsigned REGULATOR_ERROR_FAIL = 1u << 4;
constexpr unsigned REGULATOR_ERROR_OVER_TEMP = 1u << 5;
constexpr unsigned REGULATOR_ERROR_UNDER_VOLTAGE_WARN = 1u << 6;
constexpr unsigned REGULATOR_ERROR_OVER_CURRENT_WARN = 1u << 7;
constexpr unsigned REGULATOR_ERROR_OVER_VOLTAGE_WARN = 1u << 8;
constexpr unsigned REGULATOR_ERROR_OVER_TEMP_WARN = 1u << 9;

// Events of a regulator's notifier chain.
constexpr unsigned long REGULATOR_EVENT_UNDER_VOLTAGE = 0x01;
constexpr unsigned long REGULATOR_EVENT_OVER_CURRENT = 0x02;
constexpr unsigned long REGULATOR_EVENT_REGULATION_OUT = 0x04;
constexpr unsigned long REGULATOR_EVENT_FAIL = 0x08;
constexpr unsigned long REGULATOR_EVENT_OVER_TEMP = 0x10;
constexpr unsigned long REGULATOR_EVENT_FORCE_DISABLE = 0x20;
constexpr unsigned long REGULATOR_EVENT_VOLTAGE_CHANGE = 0x40;
constexpr unsigned long REGULATOR_EVENT_DISABLE = 0x80;
constexpr unsigned long REGULATOR_EVENT_PRE_VOLTAGE_CHANGE = 0x100;
constexpr unsigned long REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE = 0x200;
constexpr unsigned long REGULATOR_EVENT_PRE_DISABLE = 0x400;
constexpr unsigned long REGULATOR_EVENT_ABORT_DISABLE = 0x800;
constexpr unsigned long REGULATOR_EVENT_ENABLE = 0x1000;
constexpr unsigned long REGULATOR_EVENT_UNDER_VOLTAGE_WARN = 0x2000;
constexpr unsigned long REGULATOR_EVENT_OVER_CURRENT_WARN = 0x4000;
constexpr unsigned long REGULATOR_EVENT_OVER_VOLTAGE_WARN = 0x8000;
constexpr unsigned long REGULATOR_EVENT_OVER_TEMP_WARN = 0x10000;

// Data of REGULATOR_EVENT_PRE_VOLTAGE_CHANGE.
struct pre_voltage_change_data {
    unsigned long old_uV;
    unsigned long min_uV;
    unsigned long max_uV;
};

// One element of a caller-owned array for the bulk calls.
struct regulator_bulk_data {
    const char* supply;
    int init_load_uA;
    regulator* consumer;
    int ret;  // result of the asynchronous enable
};

struct notifier_block;
struct device_node;

// Handles on the regulator feeding supply id of dev. Every get returns a
// handle or an encoded error: -EPROBE_DEFER while the regulator may still
// appear, -ENODEV (optional gets, or no dummy allowed), -EPERM (held
// exclusively), -EBUSY (exclusive get of a regulator with handles).
regulator* regulator_get(device* dev, const char* id);
regulator* regulator_get_exclusive(device* dev, const char* id);
regulator* regulator_get_optional(device* dev, const char* id);
// Releases a handle; none or an encoded error is ignored.
void regulator_put(regulator* regulator);
int regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers);
void regulator_bulk_free(int num_consumers, regulator_bulk_data* consumers);
// Normal handles for every "<name>-supply" property of np, in a new array
// (*consumers, freed with kfree after regulator_bulk_free); the count, 0 with
// no array, or an error.
int of_regulator_bulk_get_all(device* dev, device_node* np, regulator_bulk_data** consumers);

regulator* devm_regulator_get(device* dev, const char* id);
regulator* devm_regulator_get_exclusive(device* dev, const char* id);
regulator* devm_regulator_get_optional(device* dev, const char* id);
void devm_regulator_put(regulator* regulator);
int devm_regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers);
int devm_regulator_bulk_get_exclusive(device* dev, int num_consumers, regulator_bulk_data* consumers);
int devm_regulator_bulk_get_const(device* dev, int num_consumers, const regulator_bulk_data* in_consumers,
                                  regulator_bulk_data** out_consumers);
void devm_regulator_bulk_put(regulator_bulk_data* consumers);
int devm_regulator_bulk_get_enable(device* dev, int num_consumers, const char* const* id);
int devm_regulator_get_enable(device* dev, const char* id);
int devm_regulator_get_enable_optional(device* dev, const char* id);
int devm_regulator_get_enable_read_voltage(device* dev, const char* id);
int devm_regulator_register_supply_alias(device* dev, const char* id, device* alias_dev, const char* alias_id);
int devm_regulator_bulk_register_supply_alias(device* dev, const char* const* id, device* alias_dev,
                                              const char* const* alias_id, int num_id);
int devm_regulator_register_notifier(regulator* regulator, notifier_block* nb);
void devm_regulator_unregister_notifier(regulator* regulator, notifier_block* nb);

// Switching: a regulator is on while any handle has it enabled.
int regulator_enable(regulator* regulator);
int regulator_disable(regulator* regulator);
int regulator_force_disable(regulator* regulator);
int regulator_disable_deferred(regulator* regulator, int ms);
int regulator_is_enabled(regulator* regulator);
int regulator_bulk_enable(int num_consumers, regulator_bulk_data* consumers);
int regulator_bulk_disable(int num_consumers, regulator_bulk_data* consumers);
int regulator_bulk_force_disable(int num_consumers, regulator_bulk_data* consumers);

int regulator_register_notifier(regulator* regulator, notifier_block* nb);
int regulator_unregister_notifier(regulator* regulator, notifier_block* nb);

int regulator_set_mode(regulator* regulator, unsigned mode);
unsigned regulator_get_mode(regulator* regulator);
int regulator_set_load(regulator* regulator, int load_uA);
int regulator_allow_bypass(regulator* regulator, bool allow);
int regulator_get_error_flags(regulator* regulator, unsigned* flags);
int regulator_get_current_limit(regulator* regulator);

// Voltages, in uV.
int regulator_set_voltage(regulator* regulator, int min_uV, int max_uV);
int regulator_get_voltage(regulator* regulator);
int regulator_list_voltage(regulator* regulator, unsigned selector);
// state: PM_SUSPEND_STANDBY, PM_SUSPEND_MEM or PM_SUSPEND_DISK.
int regulator_set_suspend_voltage(regulator* regulator, int min_uV, int max_uV, int state);
int regulator_sync_voltage(regulator* regulator);
// 1 when some voltage in [min_uV, max_uV] can be set, 0 when none, or an
// error.
int regulator_is_supported_voltage(regulator* regulator, int min_uV, int max_uV);
int regulator_set_voltage_time(regulator* regulator, int old_uV, int new_uV);
int regulator_set_current_limit(regulator* regulator, int min_uA, int max_uA);
ORVEK_C_BEGIN
void regulator_bulk_set_supply_names(regulator_bulk_data* consumers, const char* const* supply_names,
                                     unsigned num_supplies);
bool regulator_is_equal(regulator* reg1, regulator* reg2);

void* regulator_get_drvdata(regulator* regulator);
void regulator_set_drvdata(regulator* regulator, void* data);
int regulator_get_hardware_vsel_register(regulator* regulator, unsigned* vsel_reg, unsigned* vsel_mask);
int regulator_list_hardware_vsel(regulator* regulator, unsigned selector);
unsigned regulator_get_linear_step(regulator* regulator);
int regulator_count_voltages(regulator* regulator);
// The register map of the regulator, or ERR_PTR(-EOPNOTSUPP).
struct regmap* regulator_get_regmap(regulator* regulator);
ORVEK_C_END

// A lookup of supply id by dev goes to alias_id of alias_dev. 0, -ENOMEM,
// or -EEXIST when (dev, id) has an alias already.
int regulator_register_supply_alias(device* dev, const char* id, device* alias_dev, const char* alias_id);
void regulator_unregister_supply_alias(device* dev, const char* id);
// All num_id aliases or none.
int regulator_bulk_register_supply_alias(device* dev, const char* const* id, device* alias_dev,
                                         const char* const* alias_id, int num_id);
void regulator_bulk_unregister_supply_alias(device* dev, const char* const* id, int num_id);

}  // namespace orvek
