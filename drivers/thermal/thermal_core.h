// The thermal core's private records and calls: thermal instances, the
// lists and their locks, and what the core, the trips, the governor and
// the sysfs files share.
#pragma once

#include <orvek/thermal.h>

namespace orvek {

// One binding of a cooling device to a trip of a zone.
struct thermal_instance {
    int id;
    char name[THERMAL_NAME_LENGTH];
    thermal_zone_device* tz;
    thermal_cooling_device* cdev;
    const thermal_trip* trip;
    bool initialized;
    unsigned long upper;
    unsigned long lower;
    unsigned long target;
    char attr_name[THERMAL_NAME_LENGTH];
    device_attribute attr;
    char weight_attr_name[THERMAL_NAME_LENGTH];
    device_attribute weight_attr;
    list_head tz_node;
    list_head cdev_node;
    unsigned int weight;
    bool upper_no_limit;
};

// Lock order: the governor lock, the list lock, a zone's lock, a cooling
// device's lock.
extern struct mutex thermal_governor_lock;
extern struct mutex thermal_list_lock;
extern list_head thermal_tz_list;
extern list_head thermal_cdev_list;
extern list_head thermal_governor_list;
extern thermal_governor* def_governor;
extern const device_class* thermal_class;

// Names compare without regard to case, over at most THERMAL_NAME_LENGTH bytes.
bool thermal_name_eq(const char* a, const char* b);

thermal_governor* __find_governor(const char* name);
int thermal_set_governor(thermal_zone_device* tz, thermal_governor* new_gov);

void __thermal_zone_device_update(thermal_zone_device* tz, thermal_notify_event event);
int thermal_zone_device_set_mode(thermal_zone_device* tz, thermal_device_mode mode);
void __thermal_zone_set_trips(thermal_zone_device* tz);
int __thermal_zone_get_temp(thermal_zone_device* tz, int* temp);
bool thermal_zone_is_present(thermal_zone_device* tz);

thermal_trend get_tz_trend(thermal_zone_device* tz, int trip_index);
// The instance binding cdev to the trip; both locks held.
thermal_instance* __find_thermal_instance(thermal_zone_device* tz, const thermal_trip* trip,
                                          thermal_cooling_device* cdev);
thermal_instance* get_thermal_instance(thermal_zone_device* tz, thermal_cooling_device* cdev, int trip_index);
void __thermal_cdev_update(thermal_cooling_device* cdev);
void thermal_cdev_update(thermal_cooling_device* cdev);
int thermal_zone_trip_id(const thermal_zone_device* tz, const thermal_trip* trip);

int thermal_zone_create_device_groups(thermal_zone_device* tz);
void thermal_zone_destroy_device_groups(thermal_zone_device* tz);
void thermal_cooling_device_setup_sysfs(thermal_cooling_device* cdev);
void thermal_cooling_device_destroy_sysfs(thermal_cooling_device* cdev);
void thermal_cooling_device_stats_reinit(thermal_cooling_device* cdev);
ssize_t trip_point_show(device* dev, device_attribute* attr, char* buf);
ssize_t weight_show(device* dev, device_attribute* attr, char* buf);
ssize_t weight_store(device* dev, device_attribute* attr, const char* buf, size_t count);

// The one built-in governor.
extern thermal_governor thermal_gov_step_wise;

}  // namespace orvek
