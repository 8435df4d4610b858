// The regulator framework's private records, registries and locks.
#pragma once

#include <orvek/regulator_driver.h>
#include <orvek/printk.h>

namespace orvek {

struct regulator_voltage {
    int min_uV;
    int max_uV;
};

// A consumer's handle on a regulator.
struct regulator {
    device* dev;
    list_head list;  // in rdev->consumer_list
    unsigned always_on : 1;
    unsigned bypass : 1;
    unsigned device_link : 1;
    int uA_load;
    unsigned enable_count;
    unsigned deferred_disables;
    regulator_voltage voltage[REGULATOR_NR_STATES];
    const char* supply_name;
    regulator_dev* rdev;
    dentry* debugfs;
};

// A consumer-supply mapping of the init data.
struct regulator_map {
    list_head list;
    const char* dev_name;  // copied; null matches any device
    const char* supply;
    regulator_dev* regulator;
};

// A lookup of src_supply by src_dev goes to alias_supply of alias_dev.
struct regulator_supply_alias {
    list_head list;
    device* src_dev;
    const char* src_supply;
    device* alias_dev;
    const char* alias_supply;
};

// One enable GPIO, shared by every regulator naming the same descriptor.
struct regulator_enable_gpio {
    list_head list;
    gpio_desc* gpiod;
    u32 enable_count;
    u32 request_count;
};

extern mutex regulator_list_mutex;
extern mutex regulator_nesting_mutex;
extern ww_class regulator_ww_class;
extern list_head regulator_map_list;
extern list_head regulator_supply_alias_list;
extern list_head regulator_ena_gpio_list;
extern list_head regulator_coupler_list;
extern bool has_full_constraints;

bool have_full_constraints();

void regulator_lock(regulator_dev* rdev);
// Takes rdev for the current task with ww_ctx (or none): 0, or -EDEADLK
// (back off: not taken) or -EALREADY.
int regulator_lock_nested(regulator_dev* rdev, ww_acquire_context* ww_ctx);
// Records the current task as the owner of a ww mutex it took on the slow
// path.
void regulator_lock_note_owner(regulator_dev* rdev);
void regulator_unlock(regulator_dev* rdev);
// Locks rdev, its coupled regulators and their supply chains with one
// acquire context, backing off and retrying on a wound until all are held.
void regulator_lock_dependent(regulator_dev* rdev, ww_acquire_context* ww_ctx);
void regulator_unlock_dependent(regulator_dev* rdev, ww_acquire_context* ww_ctx);
void regulator_lock_two(regulator_dev* rdev1, regulator_dev* rdev2, ww_acquire_context* ww_ctx);
void regulator_unlock_two(regulator_dev* rdev1, regulator_dev* rdev2, ww_acquire_context* ww_ctx);

// Redirects (dev, supply) through its alias, if it has one. Caller holds
// regulator_list_mutex.
void regulator_apply_supply_alias(device** dev, const char** supply);
// Adds a consumer-supply map for rdev: -EINVAL without a supply name, -EBUSY
// when the supply is mapped for that device name already (both without one
// counts as the same).
int set_consumer_device_supply(regulator_dev* rdev, const char* consumer_dev_name, const char* supply);
// Removes every map of rdev. Caller holds regulator_list_mutex.
void unset_regulator_supplies(regulator_dev* rdev);
// Takes (or shares) the record of config's enable GPIO for rdev.
int regulator_ena_gpio_request(regulator_dev* rdev, const regulator_config* config);
// Drops rdev's hold on its enable-GPIO record; the last hold releases the
// GPIO. Caller holds regulator_list_mutex.
void regulator_ena_gpio_free(regulator_dev* rdev);
// Calls op for each set severity of limits (protection, error, warning);
// -EOPNOTSUPP without op, else the first nonzero result.
int handle_notify_limits(regulator_dev* rdev, int (*op)(regulator_dev*, int, int, bool), notification_limit* limits);
extern regulator_coupler generic_regulator_coupler;
// 0, or -EINVAL for a description registration refuses: no name or
// operations, an unknown type, selector operations without list_voltage.
int regulator_check_desc(const regulator_desc* desc);
// Applies rdev's constraints to the hardware: -EPROBE_DEFER while a needed
// supply is missing.
int set_machine_constraints(regulator_dev* rdev);


// Names formed from supply names ("<supply>-supply", "<device>-<supply>")
// must fit this buffer.
constexpr size_t REGULATOR_NAME_BUF = 64;

enum regulator_get_type { NORMAL_GET = 0, EXCLUSIVE_GET = 1, OPTIONAL_GET = 2, MAX_GET_TYPE = 3 };

extern const device_class regulator_class;
extern regulator_dev* dummy_regulator_rdev;
extern dentry* debugfs_root;

inline regulator_dev* dev_to_rdev(device* dev) { return container_of(dev, regulator_dev, dev); }

// ---- Device-tree data ----
// Init data parsed from the regulator's node (found through desc's
// of_match), with the node in *node; none, or ERR_PTR(-EPROBE_DEFER).
const regulator_init_data* regulator_of_get_init_data(device* dev, const regulator_desc* desc,
                                                      regulator_config* config, device_node** node);
// Number of "regulator-coupled-with" phandles of rdev's node.
int of_get_n_coupled(regulator_dev* rdev);
bool of_check_coupling_data(regulator_dev* rdev);
// The registered regulator on np, with a class-device reference; or null.
regulator_dev* of_find_regulator_by_node(device_node* np);

// ---- Lookup and handles ----
// The regulator of dev's supply, with a class-device reference; -ENODEV,
// -EPROBE_DEFER or -EINVAL.
regulator_dev* regulator_dev_lookup(device* dev, const char* supply);
regulator* _regulator_get(device* dev, const char* id, int get_type);
// Caller holds regulator_list_mutex.
void _regulator_put(regulator* reg);
int _regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers, int get_type);
int regulator_resolve_supply(regulator_dev* rdev);
int regulator_register_resolve_supply(device* dev, void* data);
// Whether the constraints permit ops ("no constraints" without any).
bool regulator_ops_is_valid(regulator_dev* rdev, unsigned ops);

// ---- Switching ----
int _regulator_is_enabled(regulator_dev* rdev);
int _regulator_do_enable(regulator_dev* rdev);
int _regulator_do_disable(regulator_dev* rdev);
int _regulator_enable(regulator* reg);
int _regulator_disable(regulator* reg);
void regulator_disable_work(work_struct* work);
void _regulator_delay_helper(unsigned delay_us);
int drms_uA_update(regulator_dev* rdev);
int regulator_mode_constrain(regulator_dev* rdev, unsigned* mode);
regulator_state* regulator_get_suspend_state(regulator_dev* rdev, int state);

// ---- Voltages ----
int regulator_check_voltage(regulator_dev* rdev, int* min_uV, int* max_uV);
int regulator_check_consumers(regulator_dev* rdev, int* min_uV, int* max_uV, int state);
int regulator_balance_voltage(regulator_dev* rdev, int state);
int regulator_set_voltage_unlocked(regulator* reg, int min_uV, int max_uV, int state);
int _regulator_do_set_voltage(regulator_dev* rdev, int min_uV, int max_uV);
int _regulator_set_voltage_time(regulator_dev* rdev, int old_uV, int new_uV);
int _regulator_list_voltage(regulator_dev* rdev, unsigned selector, bool lock);
int regulator_map_voltage(regulator_dev* rdev, int min_uV, int max_uV);

// ---- sysfs and debugfs ----
extern const attribute_group* regulator_dev_groups[];
const char* regulator_opmode_to_str(int mode);
extern delayed_work regulator_init_complete_work;
void regulator_init_complete_work_function(work_struct* work);
void rdev_init_debugfs(regulator_dev* rdev);
void regulator_consumer_init_debugfs(regulator* reg);
// Makes the "regulator" directory with its entries; debugfs_root stays
// null when debugfs is not up yet.
void regulator_debugfs_setup();

// "rdev: " message prefixes.
#define rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_warn(rdev, fmt, ...) pr_warn("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_info(rdev, fmt, ...) pr_info("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)

}  // namespace orvek
