// The regulator framework's private records, registries and locks.
#pragma once

#include <orvek/regulator_driver.h>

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
// supply is missing. The apply_uV step and the switch-on of always-on and
// boot-on regulators come with the voltage and switching code.
int set_machine_constraints(regulator_dev* rdev);

// "rdev: " message prefixes.
#define rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_warn(rdev, fmt, ...) pr_warn("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_info(rdev, fmt, ...) pr_info("%s: " fmt, ::orvek::rdev_get_name(rdev), ##__VA_ARGS__)

}  // namespace orvek
