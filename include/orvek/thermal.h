// The thermal framework: thermal zones (temperature sensors with trip
// points), cooling devices (things that reduce heat in numbered states),
// the instances that bind a cooling device to a zone's trip, and the
// governor that sets the cooling states when a zone is updated.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/device.h>
#include <orvek/idr.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

// Temperatures are millidegrees Celsius.
constexpr int THERMAL_TEMP_INVALID = -274000;
// The size counts the terminating null, so a zone type, governor name or trip attribute name has
// at most 19 usable characters.
constexpr int THERMAL_NAME_LENGTH = 20;
// One bit per trip then fits the u32 trips_disabled and also the int mask given at registration
// without touching its sign bit: the last trip, 30, is 0x40000000.
constexpr int THERMAL_MAX_TRIPS = 31;
// An instance bound without a limit, or without a target.
constexpr unsigned long THERMAL_NO_LIMIT = ~0ul;
// Numerically equal to THERMAL_NO_LIMIT and larger than any other state, so code taking the
// highest of several targets must set this value aside before comparing.
constexpr unsigned long THERMAL_NO_TARGET = ~0ul;

// Zero is a real type here: a zero-filled thermal_trip reads as an active trip at 0 degrees, not
// as an empty one.
enum thermal_trip_type {
    THERMAL_TRIP_ACTIVE = 0,
    THERMAL_TRIP_PASSIVE,
    THERMAL_TRIP_HOT,
    THERMAL_TRIP_CRITICAL,
};

// Disabled is zero, so a zero-filled zone counts as disabled until its mode is set.
enum thermal_device_mode {
    THERMAL_DEVICE_DISABLED = 0,
    THERMAL_DEVICE_ENABLED,
};

enum thermal_trend {
    THERMAL_TREND_STABLE = 0,
    THERMAL_TREND_RAISING,
    THERMAL_TREND_DROPPING,
};

enum thermal_notify_event {
    THERMAL_EVENT_UNSPECIFIED = 0,
    THERMAL_EVENT_TEMP_SAMPLE,
    THERMAL_TRIP_VIOLATED,
    THERMAL_TRIP_CHANGED,
};

// Both numbers are in millidegrees, and hysteresis is a width rather than a second temperature:
// 85000 with a hysteresis of 2000 spans 83 to 85 degrees.
struct thermal_trip {
    int temperature;
    int hysteresis;
    thermal_trip_type type;
    void* priv;
};

struct thermal_zone_device;
struct thermal_cooling_device;

struct thermal_zone_device_ops {
    int (*bind)(thermal_zone_device*, thermal_cooling_device*);
    int (*unbind)(thermal_zone_device*, thermal_cooling_device*);
    // The reading goes through the pointer because a negative value can be a real temperature
    // (-5000 is -5 degrees) and could not be told from an error number in the return value.
    int (*get_temp)(thermal_zone_device*, int*);
    int (*set_trips)(thermal_zone_device*, int, int);
    int (*change_mode)(thermal_zone_device*, thermal_device_mode);
    int (*set_trip_temp)(thermal_zone_device*, int, int);
    int (*set_trip_hyst)(thermal_zone_device*, int, int);
    int (*get_crit_temp)(thermal_zone_device*, int*);
    int (*set_emul_temp)(thermal_zone_device*, int);
    int (*get_trend)(thermal_zone_device*, int, thermal_trend*);
    void (*hot)(thermal_zone_device*);
    void (*critical)(thermal_zone_device*);
};

// The governor is named in an embedded array, not through a pointer, so copying the structure
// copies the name with it.
struct thermal_zone_params {
    char governor_name[THERMAL_NAME_LENGTH];
    bool no_hwmon;
    u32 sustainable_power;
    s32 k_po;
    s32 k_pu;
    s32 k_i;
    s32 k_d;
    s32 integral_cutoff;
    int slope;
    int offset;
};

struct thermal_governor;

// One attribute of a zone's trip group, with its own name.
struct thermal_trip_attr {
    // Embedded, so a callback given the address of attr can step back to the enclosing record, and
    // the name lives exactly as long as the attribute.
    device_attribute attr;
    char name[THERMAL_NAME_LENGTH];
};

// The device is embedded, so the memory of the zone must stay until the last reference to dev is
// dropped, not merely until the zone has left the list.
struct thermal_zone_device {
    int id;
    char type[THERMAL_NAME_LENGTH];
    device dev;
    completion removal;
    attribute_group trips_attribute_group;
    thermal_trip_attr* trip_temp_attrs;
    thermal_trip_attr* trip_type_attrs;
    thermal_trip_attr* trip_hyst_attrs;
    thermal_device_mode mode;
    void* devdata;
    // Valid trip indexes run from 0 to num_trips - 1; a zone without trips has none, so the count
    // must be checked before indexing.
    thermal_trip* trips;
    int num_trips;
    u32 trips_disabled;
    // Both delays are held in ticks: at the 100 Hz tick, one second is 100.
    unsigned long passive_delay_jiffies;
    unsigned long polling_delay_jiffies;
    // THERMAL_TEMP_INVALID (-274000) lies below absolute zero, about -273150, so it cannot be
    // confused with a genuine reading.
    int temperature;
    int last_temperature;
    int emul_temperature;
    // A count, not a flag: each increment needs its matching decrement, or it never returns to
    // zero.
    int passive;
    int prev_low_trip;
    int prev_high_trip;
    atomic_t need_update;
    thermal_zone_device_ops* ops;
    thermal_zone_params* tzp;
    thermal_governor* governor;
    void* governor_data;
    list_head thermal_instances;  // under lock
    ::orvek::ida ida;
    // Guards the zone's state (mode, trips, governor and its data,
    // temperatures, passive count, thermal_instances) and its updates.
    struct mutex lock;
    list_head node;  // in the zone list, under thermal_list_lock
    // Pending work points into this structure, so it must be cancelled and finished before the
    // zone is freed.
    delayed_work poll_queue;
    thermal_notify_event notify_event;
    bool suspended;
};

// One record can serve several zones, so state belonging to a single zone goes in that zone's
// governor_data. The throttle callback is given one trip index per call.
struct thermal_governor {
    char name[THERMAL_NAME_LENGTH];
    int (*bind_to_tz)(thermal_zone_device* tz);
    void (*unbind_from_tz)(thermal_zone_device* tz);
    int (*throttle)(thermal_zone_device* tz, int trip);
    list_head governor_list;
};

// States are returned through pointers, which leaves the return value for errors.
struct thermal_cooling_device_ops {
    int (*get_max_state)(thermal_cooling_device*, unsigned long*);
    int (*get_cur_state)(thermal_cooling_device*, unsigned long*);
    int (*set_cur_state)(thermal_cooling_device*, unsigned long);
};

struct thermal_cooling_device {
    int id;
    // Only a pointer, unlike the zone's type array, so the string must outlive the device.
    const char* type;
    // The highest state, not the number of states: with 3, the states are 0 to 3.
    unsigned long max_state;
    device dev;
    device_node* np;
    void* devdata;
    const thermal_cooling_device_ops* ops;
    bool updated;                 // under lock
    struct mutex lock;            // guards updated, thermal_instances, max_state's refresh and the state's changes
    // Zones sharing this device each have their own lock, so holding one zone's lock does not keep
    // the list still; a walk needs the device's lock.
    list_head thermal_instances;  // under lock (and the zone's lock to add or remove)
    list_head node;               // in the cooling-device list, under thermal_list_lock
};

ORVEK_C_BEGIN

// Zones.
thermal_zone_device* thermal_zone_device_register_with_trips(const char* type, thermal_trip* trips, int num_trips,
                                                             int mask, void* devdata,
                                                             thermal_zone_device_ops* ops,
                                                             const thermal_zone_params* tzp, int passive_delay,
                                                             int polling_delay);
thermal_zone_device* thermal_tripless_zone_device_register(const char* type, void* devdata,
                                                           thermal_zone_device_ops* ops,
                                                           const thermal_zone_params* tzp);
void thermal_zone_device_unregister(thermal_zone_device* tz);
int thermal_zone_device_enable(thermal_zone_device* tz);
int thermal_zone_device_disable(thermal_zone_device* tz);
void thermal_zone_device_update(thermal_zone_device* tz, thermal_notify_event event);
void thermal_zone_device_exec(thermal_zone_device* tz, void (*cb)(thermal_zone_device*, void*), void* data);
int thermal_zone_get_temp(thermal_zone_device* tz, int* temp);
int thermal_zone_get_crit_temp(thermal_zone_device* tz, int* temp);
thermal_zone_device* thermal_zone_get_zone_by_name(const char* name);
// Fills the caller's record instead of returning a pointer into the zone's array, so the result is
// a snapshot that later trip changes do not alter.
int thermal_zone_get_trip(thermal_zone_device* tz, int trip_id, thermal_trip* trip);
int __thermal_zone_get_trip(thermal_zone_device* tz, int trip_id, thermal_trip* trip);
int thermal_zone_get_num_trips(thermal_zone_device* tz);
// The callback receives the trip but not its index; anything it must carry between calls goes
// through data.
int for_each_thermal_trip(thermal_zone_device* tz, int (*cb)(thermal_trip*, void*), void* data);
int thermal_zone_set_trip(thermal_zone_device* tz, int trip_id, const thermal_trip* trip);
int thermal_zone_get_slope(thermal_zone_device* tz);
int thermal_zone_get_offset(thermal_zone_device* tz);
void* thermal_zone_device_priv(thermal_zone_device* tz);
const char* thermal_zone_device_type(thermal_zone_device* tz);
int thermal_zone_device_id(thermal_zone_device* tz);
// The zone's device (named apart from the record it belongs to, which C++
// would otherwise hide behind the function).
device* thermal_zone_device_dev(thermal_zone_device* tz);
void thermal_zone_device_critical(thermal_zone_device* tz);

// Governors.
int thermal_register_governor(thermal_governor* governor);
// The governor is linked through its own governor_list, so its memory must remain valid until it
// is unregistered.
void thermal_unregister_governor(thermal_governor* governor);
int thermal_zone_device_set_policy(thermal_zone_device* tz, const char* policy);
// No size is passed, so the caller must supply room for all the names.
int thermal_build_list_of_policies(char* buf);

// Cooling devices.
thermal_cooling_device* thermal_cooling_device_register(const char* type, void* devdata,
                                                        const thermal_cooling_device_ops* ops);
thermal_cooling_device* thermal_of_cooling_device_register(device_node* np, const char* type, void* devdata,
                                                           const thermal_cooling_device_ops* ops);
// Registration is tied to dev and undone when dev's managed resources are released, so the caller
// does not unregister it separately.
thermal_cooling_device* devm_thermal_of_cooling_device_register(device* dev, device_node* np, const char* type,
                                                                void* devdata,
                                                                const thermal_cooling_device_ops* ops);
void thermal_cooling_device_unregister(thermal_cooling_device* cdev);
void thermal_cooling_device_update(thermal_cooling_device* cdev);
// The upper limit comes before the lower: upper 3 and lower 1 confine the binding to states 1 to
// 3. Swapped arguments still compile, as both have the same type.
int thermal_zone_bind_cooling_device(thermal_zone_device* tz, int trip, thermal_cooling_device* cdev,
                                     unsigned long upper, unsigned long lower, unsigned int weight);
// A binding is identified by zone, trip and device together, so a device bound to two trips needs
// two calls.
int thermal_zone_unbind_cooling_device(thermal_zone_device* tz, int trip, thermal_cooling_device* cdev);

// Zones from the device tree, for sensor drivers.
thermal_zone_device* devm_thermal_of_zone_register(device* dev, int id, void* data,
                                                   const thermal_zone_device_ops* ops);
// For giving up the zone before dev itself goes away; otherwise the managed release covers it.
void devm_thermal_of_zone_unregister(device* dev, thermal_zone_device* tz);

ORVEK_C_END

}  // namespace orvek
