// Regulator driver interface: the constant description a driver registers,
// its table of operations, the board's constraints and the framework's record
// of a registered regulator.
#pragma once

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/regulator_consumer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct regmap;
struct gpio_desc;
struct device_node;
struct module;
struct linear_range;
struct regulator_dev;
struct regulator_config;
struct regulator_desc;
struct regulator_enable_gpio;
struct dentry;

enum regulator_type { REGULATOR_VOLTAGE = 0, REGULATOR_CURRENT = 1 };

// Status codes of get_status.
enum regulator_status {
    REGULATOR_STATUS_OFF = 0,
    REGULATOR_STATUS_ON = 1,
    REGULATOR_STATUS_ERROR = 2,
    REGULATOR_STATUS_FAST = 3,
    REGULATOR_STATUS_NORMAL = 4,
    REGULATOR_STATUS_IDLE = 5,
    REGULATOR_STATUS_STANDBY = 6,
    REGULATOR_STATUS_BYPASS = 7,
    REGULATOR_STATUS_UNDEFINED = 8,
};

// Operation permissions (valid_ops_mask).
constexpr unsigned REGULATOR_CHANGE_VOLTAGE = 0x1;
constexpr unsigned REGULATOR_CHANGE_CURRENT = 0x2;
constexpr unsigned REGULATOR_CHANGE_MODE = 0x4;
constexpr unsigned REGULATOR_CHANGE_STATUS = 0x8;
constexpr unsigned REGULATOR_CHANGE_DRMS = 0x10;
constexpr unsigned REGULATOR_CHANGE_BYPASS = 0x20;

// Suspend states, used as an index.
enum {
    PM_SUSPEND_ON = 0,
    PM_SUSPEND_TO_IDLE = 1,
    PM_SUSPEND_STANDBY = 2,
    PM_SUSPEND_MEM = 3,
    PM_SUSPEND_DISK = 4,
    REGULATOR_NR_STATES = 5,
};

// Severities of the protection operations.
enum { REGULATOR_SEVERITY_PROT = 0, REGULATOR_SEVERITY_ERR = 1, REGULATOR_SEVERITY_WARN = 2 };

// Thresholds of a notification_limit that are not values.
constexpr int REGULATOR_NOTIF_LIMIT_DISABLE = -1;
constexpr int REGULATOR_NOTIF_LIMIT_ENABLE = -2;

// regulator_state.enabled
enum { DO_NOTHING_IN_SUSPEND = 0, DISABLE_IN_SUSPEND = 1, ENABLE_IN_SUSPEND = 2 };

// regulation_constraints.active_discharge
enum { REGULATOR_ACTIVE_DISCHARGE_DEFAULT = 0, REGULATOR_ACTIVE_DISCHARGE_DISABLE = 1,
       REGULATOR_ACTIVE_DISCHARGE_ENABLE = 2 };

// The driver's operations, 36 slots; an empty slot means the hardware cannot
// do it (each caller gives what empty means there).
struct regulator_ops {
    int (*list_voltage)(regulator_dev*, unsigned selector);
    int (*set_voltage)(regulator_dev*, int min_uV, int max_uV, unsigned* selector);
    int (*map_voltage)(regulator_dev*, int min_uV, int max_uV);
    int (*set_voltage_sel)(regulator_dev*, unsigned selector);
    int (*get_voltage)(regulator_dev*);
    int (*get_voltage_sel)(regulator_dev*);
    int (*set_current_limit)(regulator_dev*, int min_uA, int max_uA);
    int (*get_current_limit)(regulator_dev*);
    int (*set_input_current_limit)(regulator_dev*, int lim_uA);
    int (*set_over_current_protection)(regulator_dev*, int lim_uA, int severity, bool enable);
    int (*set_over_voltage_protection)(regulator_dev*, int lim_uV, int severity, bool enable);
    int (*set_under_voltage_protection)(regulator_dev*, int lim_uV, int severity, bool enable);
    int (*set_thermal_protection)(regulator_dev*, int lim, int severity, bool enable);
    int (*set_active_discharge)(regulator_dev*, bool enable);
    int (*enable)(regulator_dev*);
    int (*disable)(regulator_dev*);
    int (*is_enabled)(regulator_dev*);
    int (*set_mode)(regulator_dev*, unsigned mode);
    unsigned (*get_mode)(regulator_dev*);
    int (*get_error_flags)(regulator_dev*, unsigned* flags);
    int (*enable_time)(regulator_dev*);
    int (*set_ramp_delay)(regulator_dev*, int ramp_delay);
    int (*set_voltage_time)(regulator_dev*, int old_uV, int new_uV);
    int (*set_voltage_time_sel)(regulator_dev*, unsigned old_selector, unsigned new_selector);
    int (*set_soft_start)(regulator_dev*);
    int (*get_status)(regulator_dev*);
    unsigned (*get_optimum_mode)(regulator_dev*, int input_uV, int output_uV, int load_uA);
    int (*set_load)(regulator_dev*, int load_uA);
    int (*set_bypass)(regulator_dev*, bool enable);
    int (*get_bypass)(regulator_dev*, bool* enable);
    int (*set_suspend_voltage)(regulator_dev*, int uV);
    int (*set_suspend_enable)(regulator_dev*);
    int (*set_suspend_disable)(regulator_dev*);
    int (*set_suspend_mode)(regulator_dev*, unsigned mode);
    int (*resume)(regulator_dev*);
    int (*set_pull_down)(regulator_dev*);
};

// A regulator's constant description, owned by its driver.
struct regulator_desc {
    const char* name;
    const char* supply_name;
    const char* of_match;
    bool of_match_full_name;
    const char* regulators_node;
    int (*of_parse_cb)(device_node*, const regulator_desc*, regulator_config*);
    int id;
    unsigned continuous_voltage_range : 1;
    unsigned n_voltages;
    unsigned n_current_limits;
    const regulator_ops* ops;
    int irq;
    int type;  // regulator_type
    module* owner;

    unsigned min_uV;
    unsigned uV_step;
    unsigned linear_min_sel;
    int fixed_uV;
    unsigned ramp_delay;
    int min_dropout_uV;

    const linear_range* linear_ranges;
    const unsigned* linear_range_selectors_bitfield;
    int n_linear_ranges;

    const unsigned* volt_table;
    const unsigned* curr_table;

    unsigned vsel_range_reg;
    unsigned vsel_range_mask;
    bool range_applied_by_vsel;
    unsigned vsel_reg;
    unsigned vsel_mask;
    unsigned vsel_step;
    unsigned csel_reg;
    unsigned csel_mask;
    unsigned apply_reg;
    unsigned apply_bit;
    unsigned enable_reg;
    unsigned enable_mask;
    unsigned enable_val;
    unsigned disable_val;
    bool enable_is_inverted;
    unsigned bypass_reg;
    unsigned bypass_mask;
    unsigned bypass_val_on;
    unsigned bypass_val_off;
    unsigned active_discharge_on;
    unsigned active_discharge_off;
    unsigned active_discharge_mask;
    unsigned active_discharge_reg;
    unsigned soft_start_reg;
    unsigned soft_start_mask;
    unsigned soft_start_val_on;
    unsigned pull_down_reg;
    unsigned pull_down_mask;
    unsigned pull_down_val_on;
    unsigned ramp_reg;
    unsigned ramp_mask;
    const unsigned* ramp_delay_table;
    unsigned n_ramp_values;

    unsigned enable_time;
    unsigned off_on_delay;
    unsigned poll_enabled_time;

    unsigned (*of_map_mode)(unsigned mode);
};

struct regulator_state {
    int uV;
    int min_uV;
    int max_uV;
    unsigned mode;
    int enabled;  // DO_NOTHING_IN_SUSPEND, DISABLE_IN_SUSPEND, ENABLE_IN_SUSPEND
    bool changeable;
};

// Thresholds per severity: 0 not set, REGULATOR_NOTIF_LIMIT_DISABLE,
// REGULATOR_NOTIF_LIMIT_ENABLE, or the threshold itself.
struct notification_limit {
    int prot;
    int err;
    int warn;
};

// The board's limits of one regulator.
struct regulation_constraints {
    const char* name;
    int min_uV;
    int max_uV;
    int uV_offset;
    int min_uA;
    int max_uA;
    int ilim_uA;
    int system_load;
    u32* max_spread;  // one entry per coupled regulator
    int max_uV_step;
    unsigned valid_modes_mask;
    unsigned valid_ops_mask;
    int input_uV;
    regulator_state state_disk;
    regulator_state state_mem;
    regulator_state state_standby;
    notification_limit over_curr_limits;
    notification_limit over_voltage_limits;
    notification_limit under_voltage_limits;
    notification_limit temp_limits;
    unsigned initial_state;
    unsigned initial_mode;
    unsigned ramp_delay;
    unsigned settling_time;
    unsigned settling_time_up;
    unsigned settling_time_down;
    unsigned enable_time;
    unsigned active_discharge;
    unsigned always_on : 1;
    unsigned boot_on : 1;
    unsigned apply_uV : 1;
    unsigned ramp_disable : 1;
    unsigned soft_start : 1;
    unsigned pull_down : 1;
    unsigned over_current_protection : 1;
    unsigned over_current_detection : 1;
    unsigned over_voltage_detection : 1;
    unsigned under_voltage_detection : 1;
    unsigned over_temp_detection : 1;
};

struct regulator_consumer_supply {
    const char* dev_name;
    const char* supply;
};

struct regulator_init_data {
    const char* supply_regulator;
    regulation_constraints constraints;
    int num_consumer_supplies;
    regulator_consumer_supply* consumer_supplies;
    int (*regulator_init)(void* driver_data);
    void* driver_data;
};

// What a driver hands to registration; registration copies it.
struct regulator_config {
    device* dev;
    const regulator_init_data* init_data;
    void* driver_data;
    device_node* of_node;
    struct regmap* regmap;
    gpio_desc* ena_gpiod;
};

struct coupling_desc {
    regulator_dev** coupled_rdevs;  // entry 0 is the regulator itself
    struct regulator_coupler* coupler;
    int n_resolved;
    int n_coupled;
};

// Keeps coupled regulators within their spread.
struct regulator_coupler {
    list_head list;
    int (*attach_regulator)(regulator_coupler*, regulator_dev*);
    int (*detach_regulator)(regulator_coupler*, regulator_dev*);
    int (*balance_voltage)(regulator_coupler*, regulator_dev*, int state);
};

// One registered regulator ("rdev").
struct regulator_dev {
    const regulator_desc* desc;
    int exclusive;
    u32 use_count;
    u32 open_count;
    u32 bypass_count;
    list_head list;           // stays empty: the class is the registry
    list_head consumer_list;  // handles, newest first
    struct coupling_desc coupling_desc;
    blocking_notifier_head notifier;
    ww_mutex mutex;            // the regulator's lock (regulator_lock), nestable by its owner
    task_struct* mutex_owner;  // under regulator_nesting_mutex
    int ref_cnt;               // the owner's nesting depth; under regulator_nesting_mutex
    module* owner;
    device dev;
    regulation_constraints* constraints;
    regulator* supply;
    const char* supply_name;
    struct regmap* regmap;
    delayed_work disable_work;
    void* reg_data;
    dentry* debugfs;
    regulator_enable_gpio* ena_pin;
    unsigned ena_gpio_state : 1;
    unsigned is_switch : 1;
    u64 last_off;
    int cached_err;
    bool use_cached_err;
};

// One regulator node a driver expects among a node's children: matched by
// name, filled with the node and its parsed init data.
struct of_regulator_match {
    const char* name;
    void* driver_data;
    regulator_init_data* init_data;
    device_node* of_node;
    const regulator_desc* desc;
};

// Init data parsed from node (device-managed), or null.
regulator_init_data* of_get_regulator_init_data(device* dev, device_node* node, const regulator_desc* desc);
// The number of entries matched, or -EINVAL / -ENOMEM.
int of_regulator_match(device* dev, device_node* node, struct of_regulator_match* matches, unsigned num_matches);

// Registers a regulator: its record, or an encoded error (nothing is left
// behind on failure).
regulator_dev* regulator_register(device* dev, const regulator_desc* regulator_desc, const regulator_config* config);
regulator_dev* devm_regulator_register(device* dev, const regulator_desc* regulator_desc,
                                       const regulator_config* config);
void regulator_unregister(regulator_dev* rdev);
int regulator_notifier_call_chain(regulator_dev* rdev, unsigned long event, void* data);
int regulator_suspend_enable(regulator_dev* rdev, int state);
int regulator_suspend_disable(regulator_dev* rdev, int state);
int regulator_get_voltage_rdev(regulator_dev* rdev);
int regulator_set_voltage_rdev(regulator_dev* rdev, int min_uV, int max_uV, int state);

// Selector maps for drivers.
ORVEK_C_BEGIN
int regulator_list_voltage_linear(regulator_dev* rdev, unsigned selector);
int regulator_desc_list_voltage_linear(const regulator_desc* desc, unsigned selector);
int regulator_map_voltage_linear(regulator_dev* rdev, int min_uV, int max_uV);
int regulator_list_voltage_linear_range(regulator_dev* rdev, unsigned selector);
int regulator_desc_list_voltage_linear_range(const regulator_desc* desc, unsigned selector);
int regulator_map_voltage_linear_range(regulator_dev* rdev, int min_uV, int max_uV);
int regulator_list_voltage_pickable_linear_range(regulator_dev* rdev, unsigned selector);
int regulator_map_voltage_pickable_linear_range(regulator_dev* rdev, int min_uV, int max_uV);
int regulator_list_voltage_table(regulator_dev* rdev, unsigned selector);
int regulator_map_voltage_iterate(regulator_dev* rdev, int min_uV, int max_uV);
int regulator_map_voltage_ascend(regulator_dev* rdev, int min_uV, int max_uV);
// Switch-register helpers.
int regulator_is_enabled_regmap(regulator_dev* rdev);
int regulator_enable_regmap(regulator_dev* rdev);
int regulator_disable_regmap(regulator_dev* rdev);
int regulator_get_voltage_sel_pickable_regmap(regulator_dev* rdev);
int regulator_set_voltage_sel_pickable_regmap(regulator_dev* rdev, unsigned sel);
int regulator_get_bypass_regmap(regulator_dev* rdev, bool* enable);
int regulator_set_bypass_regmap(regulator_dev* rdev, bool enable);
int regulator_set_soft_start_regmap(regulator_dev* rdev);
int regulator_set_pull_down_regmap(regulator_dev* rdev);
int regulator_set_active_discharge_regmap(regulator_dev* rdev, bool enable);
int regulator_set_current_limit_regmap(regulator_dev* rdev, int min_uA, int max_uA);
int regulator_get_current_limit_regmap(regulator_dev* rdev);
int regulator_set_ramp_delay_regmap(regulator_dev* rdev, int ramp_delay);
// The index of the smallest entry >= target (0); else that of the largest
// entry and -EINVAL.
int regulator_find_closest_bigger(unsigned target, const unsigned* table, unsigned num_sel, unsigned* sel);
int regulator_set_voltage_time_sel(regulator_dev* rdev, unsigned old_selector, unsigned new_selector);
ORVEK_C_END

// ---- The error-interrupt helper ----

// map_event and renable answer this when the chip's status cannot be read.
constexpr int REGULATOR_FAILED_RETRY = 1;

struct regulator_err_state {
    regulator_dev* rdev;
    unsigned long notifs;  // events to send
    unsigned long errors;  // error flags now active
    int possible_errs;
};

struct regulator_irq_data {
    regulator_err_state* states;
    int num_states;
    void* data;
    long opaque;
};

// A chip's fault interrupt: the helper copies it.
struct regulator_irq_desc {
    const char* name;
    int fatal_cnt;            // failures tolerated before the last resort (0: no limit)
    int reread_ms;            // delay before re-reading an unreadable status
    int irq_off_ms;           // time the interrupt stays off after an event (0: never off)
    bool skip_off;            // ignore events while every flagged regulator is off
    bool high_prio;           // the high-priority workqueue
    void* data;
    int (*die)(regulator_irq_data* rid);
    // Fills the states and the mask of affected regulators.
    int (*map_event)(int irq, regulator_irq_data* rid, unsigned long* dev_mask);
    // 0: the fault is gone; REGULATOR_FAILED_RETRY; anything else: still on.
    int (*renable)(regulator_irq_data* rid);
};

// The helper's handle, or an encoded error.
void* regulator_irq_helper(device* dev, const regulator_irq_desc* d, int irq, int irq_flags, int common_errs,
                           int* per_rdev_errs, regulator_dev** rdev, int rdev_amount);
void* devm_regulator_irq_helper(device* dev, const regulator_irq_desc* d, int irq, int irq_flags, int common_errs,
                                int* per_rdev_errs, regulator_dev** rdev, int rdev_amount);
void regulator_irq_helper_cancel(void** handle);
// For one regulator with one possible error: that error and its event.
int regulator_irq_map_event_simple(int irq, regulator_irq_data* rid, unsigned long* dev_mask);
// The notifier event of one error flag, 0 for anything else.
unsigned long regulator_err2notif(int err);

ORVEK_C_BEGIN
const char* rdev_get_name(regulator_dev* rdev);
void* rdev_get_drvdata(regulator_dev* rdev);
int rdev_get_id(regulator_dev* rdev);
device* rdev_get_dev(regulator_dev* rdev);
regmap* rdev_get_regmap(regulator_dev* rdev);
void* regulator_get_init_drvdata(regulator_init_data* reg_init_data);
void regulator_has_full_constraints();
int regulator_mode_to_status(unsigned mode);
int regulator_coupler_register(regulator_coupler* coupler);

// Read and write the selector field vsel_mask of vsel_reg (the write then sets
// apply_bit in apply_reg when the descriptor has one). The framework knows the
// set helper: regulator_get_hardware_vsel_register answers only for it.
int regulator_get_voltage_sel_regmap(regulator_dev* rdev);
int regulator_set_voltage_sel_regmap(regulator_dev* rdev, unsigned sel);
ORVEK_C_END

}  // namespace orvek
