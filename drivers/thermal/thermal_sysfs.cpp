// The thermal class's sysfs files: a zone's fixed groups and the trip group
// built for it at registration, the files of each binding, and a cooling
// device's group.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kstrtox.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>
#include <orvek/thermal.h>

#include "thermal_core.h"

namespace orvek {

namespace {

// Turns reads and writes of the thermal class's files into calls on zones, cooling devices and
// their bindings. Each handler gets back to its object by container_of from the embedded device or
// attribute. Trip files have one handler per kind and learn their trip from the number in the file
// name. The group builders fill in the device's group list, with the trip files allocated per zone
// and the rest static. Stores return the full count on success, so the whole write counts as
// consumed.
thermal_zone_device* tz_of(device* dev) { return container_of(dev, thermal_zone_device, dev); }
thermal_cooling_device* cdev_of(device* dev) { return container_of(dev, thermal_cooling_device, dev); }

ssize_t type_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%s\n", tz_of(dev)->type); }

ssize_t temp_show(device* dev, device_attribute*, char* buf)
{
    int temperature;
    int ret = thermal_zone_get_temp(tz_of(dev), &temperature);
    // The sensor's "try again" is reported as "no data", so a reader does not take it for a
    // non-blocking read to repeat.
    if (ret == -EAGAIN)
        return -ENODATA;
    if (ret)
        return ret;
    return sysfs_emit(buf, "%d\n", temperature);
}

ssize_t mode_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone_device* tz = tz_of(dev);
    // The mode is copied under the lock and printed after it is released.
    mutex_lock(&tz->lock);
    bool enabled = tz->mode == THERMAL_DEVICE_ENABLED;
    mutex_unlock(&tz->lock);
    return sysfs_emit(buf, "%s\n", enabled ? "enabled" : "disabled");
}

ssize_t mode_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone_device* tz = tz_of(dev);
    int result;
    // Only the length of the word is compared, so the newline that echo appends does no harm;
    // anything after the word is ignored.
    if (!strncmp(buf, "enabled", sizeof("enabled") - 1))
        result = thermal_zone_device_enable(tz);
    else if (!strncmp(buf, "disabled", sizeof("disabled") - 1))
        result = thermal_zone_device_disable(tz);
    else
        result = -EINVAL;
    return result ? result : ssize_t(count);
}

// The trip a trip file belongs to, from the number in its own name.
int trip_of(device_attribute* attr, const char* format)
{
    int trip_id;
    // The format must belong to the file kind. "trip_point_3_temp" gives 3; sscanf returns 1 as
    // soon as the number is read.
    return sscanf(attr->attr.name, format, &trip_id) == 1 ? trip_id : -EINVAL;
}

// Reads one trip of a zone still registered.
int read_trip(thermal_zone_device* tz, int trip_id, thermal_trip* trip)
{
    // The registration test and the copy share one lock, so the trip shown is consistent and an
    // unregistered zone gives -ENODEV.
    mutex_guard guard(&tz->lock);
    int ret = device_is_registered(&tz->dev) ? __thermal_zone_get_trip(tz, trip_id, trip) : -ENODEV;
    return ret;
}

ssize_t trip_point_type_show(device* dev, device_attribute* attr, char* buf)
{
    int trip_id = trip_of(attr, "trip_point_%d_type");
    if (trip_id < 0)
        return -EINVAL;
    thermal_trip trip;
    // The handler works on a local copy, so nothing is printed with the zone's lock held.
    int ret = read_trip(tz_of(dev), trip_id, &trip);
    if (ret)
        return ret;
    switch (trip.type) {
    case THERMAL_TRIP_ACTIVE:
        return sysfs_emit(buf, "active\n");
    case THERMAL_TRIP_PASSIVE:
        return sysfs_emit(buf, "passive\n");
    case THERMAL_TRIP_HOT:
        return sysfs_emit(buf, "hot\n");
    case THERMAL_TRIP_CRITICAL:
        return sysfs_emit(buf, "critical\n");
    default:
        return sysfs_emit(buf, "unknown\n");
    }
}

ssize_t trip_point_temp_show(device* dev, device_attribute* attr, char* buf)
{
    int trip_id = trip_of(attr, "trip_point_%d_temp");
    if (trip_id < 0)
        return -EINVAL;
    thermal_trip trip;
    int ret = read_trip(tz_of(dev), trip_id, &trip);
    return ret ? ret : sysfs_emit(buf, "%d\n", trip.temperature);
}

ssize_t trip_point_hyst_show(device* dev, device_attribute* attr, char* buf)
{
    int trip_id = trip_of(attr, "trip_point_%d_hyst");
    if (trip_id < 0)
        return -EINVAL;
    thermal_trip trip;
    int ret = read_trip(tz_of(dev), trip_id, &trip);
    return ret ? ret : sysfs_emit(buf, "%d\n", trip.hysteresis);
}

ssize_t trip_point_hyst_store(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    thermal_zone_device* tz = tz_of(dev);
    int trip_id = trip_of(attr, "trip_point_%d_hyst");
    if (trip_id < 0)
        return -EINVAL;
    int hyst;
    // The number is parsed before the lock is taken, so bad input never touches the zone.
    int ret = kstrtoint(buf, 10, &hyst);
    if (ret)
        return ret;
    {
        // The lock spans read, change and write, so no other change to the trip made under it can
        // slip in between and be lost.
        mutex_guard guard(&tz->lock);
        thermal_trip trip;
        if (!device_is_registered(&tz->dev))
            ret = -ENODEV;
        else if (!(ret = __thermal_zone_get_trip(tz, trip_id, &trip))) {
            // Starting from the current trip keeps its type and temperature; the set function
            // rejects a changed type and sends the driver only the new hysteresis.
            trip.hysteresis = hyst;
            // This function takes no lock and expects it held, which is why it can be called
            // inside the guard.
            ret = thermal_zone_set_trip(tz, trip_id, &trip);
        }
    }
    return ret ? ret : ssize_t(count);
}

ssize_t policy_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    char name[THERMAL_NAME_LENGTH];
    // A bounded copy is needed because strim writes into its argument and the input is const.
    // Longer input is cut to the buffer's size, and strim then drops the newline and outer spaces.
    snprintf(name, sizeof(name), "%s", buf);
    int ret = thermal_zone_device_set_policy(tz_of(dev), strim(name));
    return ret ? ret : ssize_t(count);
}

ssize_t policy_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone_device* tz = tz_of(dev);
    // A zone without a governor shows an empty line.
    return sysfs_emit(buf, "%s\n", tz->governor ? tz->governor->name : "");
}

ssize_t available_policies_show(device*, device_attribute*, char* buf) { return thermal_build_list_of_policies(buf); }

ssize_t sustainable_power_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone_device* tz = tz_of(dev);
    // A zone registered without parameters still has this file, and both reading and writing it
    // give -EIO.
    if (!tz->tzp)
        return -EIO;
    return sysfs_emit(buf, "%u\n", tz->tzp->sustainable_power);
}

ssize_t sustainable_power_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone_device* tz = tz_of(dev);
    if (!tz->tzp)
        return -EIO;
    unsigned int value;
    // Every parse failure, an overflow or a minus sign included, is reported as -EINVAL.
    if (kstrtouint(buf, 10, &value))
        return -EINVAL;
    tz->tzp->sustainable_power = value;
    return ssize_t(count);
}

// The signed parameters, one pair of files each.
template <s32 thermal_zone_params::*field>
ssize_t param_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone_device* tz = tz_of(dev);
    if (!tz->tzp)
        return -EIO;
    return sysfs_emit(buf, "%d\n", tz->tzp->*field);
}

template <s32 thermal_zone_params::*field>
ssize_t param_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone_device* tz = tz_of(dev);
    if (!tz->tzp)
        return -EIO;
    // Negative values are accepted, unlike for the sustainable power above.
    int value;
    if (kstrtoint(buf, 10, &value))
        return -EINVAL;
    tz->tzp->*field = value;
    return ssize_t(count);
}

// The argument serves as file name, variable suffix and member name at once: slope gives the file
// "slope" and handlers bound to thermal_zone_params::slope. It must therefore be the exact name of
// an s32 member.
#define THERMAL_PARAM_ATTR(name) \
    device_attribute dev_attr_##name = {{#name, 0644}, param_show<&thermal_zone_params::name>, \
                                        param_store<&thermal_zone_params::name>}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_temp = {{"temp", 0444}, temp_show, nullptr};
device_attribute dev_attr_policy = {{"policy", 0644}, policy_show, policy_store};
device_attribute dev_attr_available_policies = {{"available_policies", 0444}, available_policies_show, nullptr};
device_attribute dev_attr_sustainable_power = {{"sustainable_power", 0644}, sustainable_power_show,
                                               sustainable_power_store};
THERMAL_PARAM_ATTR(k_po);
THERMAL_PARAM_ATTR(k_pu);
THERMAL_PARAM_ATTR(k_i);
THERMAL_PARAM_ATTR(k_d);
THERMAL_PARAM_ATTR(integral_cutoff);
THERMAL_PARAM_ATTR(slope);
THERMAL_PARAM_ATTR(offset);
device_attribute dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};

// The list ends with null, which is how sysfs finds its end; new entries go before it.
attribute* thermal_zone_dev_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_temp.attr,
    &dev_attr_policy.attr,         &dev_attr_available_policies.attr,
    &dev_attr_sustainable_power.attr, &dev_attr_k_po.attr,
    &dev_attr_k_pu.attr,           &dev_attr_k_i.attr,
    &dev_attr_k_d.attr,            &dev_attr_integral_cutoff.attr,
    &dev_attr_slope.attr,          &dev_attr_offset.attr,
    nullptr,
};
const attribute_group thermal_zone_attribute_group = {.attrs = thermal_zone_dev_attrs};

attribute* thermal_zone_mode_attrs[] = {&dev_attr_mode.attr, nullptr};
const attribute_group thermal_zone_mode_attribute_group = {.attrs = thermal_zone_mode_attrs};

// Also cleans up after a partly failed allocation, since kfree accepts null. Clearing the pointers
// makes a second call harmless.
void destroy_trip_attrs(thermal_zone_device* tz)
{
    kfree(tz->trip_type_attrs);
    kfree(tz->trip_temp_attrs);
    kfree(tz->trip_hyst_attrs);
    kfree(tz->trips_attribute_group.attrs);
    tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
    tz->trips_attribute_group.attrs = nullptr;
}

// The trip group lists every type file, then every temperature, then every
// hysteresis.
int create_trip_attrs(thermal_zone_device* tz)
{
    size_t n = size_t(tz->num_trips);
    tz->trip_type_attrs = static_cast<thermal_trip_attr*>(kcalloc(n, sizeof(thermal_trip_attr), GFP_KERNEL));
    tz->trip_temp_attrs = static_cast<thermal_trip_attr*>(kcalloc(n, sizeof(thermal_trip_attr), GFP_KERNEL));
    tz->trip_hyst_attrs = static_cast<thermal_trip_attr*>(kcalloc(n, sizeof(thermal_trip_attr), GFP_KERNEL));
    // Three files per trip plus the closing null, which kcalloc's zeroing provides. Two trips need
    // 7 slots.
    auto** attrs = static_cast<attribute**>(kcalloc(3 * n + 1, sizeof(attribute*), GFP_KERNEL));
    // Stored before the check below, so that the cleanup there frees this array as well.
    tz->trips_attribute_group.attrs = attrs;
    if (!tz->trip_type_attrs || !tz->trip_temp_attrs || !tz->trip_hyst_attrs || !attrs) {
        destroy_trip_attrs(tz);
        return -ENOMEM;
    }
    for (int i = 0; i < tz->num_trips; i++) {
        thermal_trip_attr* t = &tz->trip_type_attrs[i];
        // The name is kept in the same element as the attribute that points to it, so the arrays
        // must stay in place for as long as the files exist.
        snprintf(t->name, sizeof(t->name), "trip_point_%d_type", i);
        t->attr = {{t->name, 0444}, trip_point_type_show, nullptr};
        attrs[i] = &t->attr.attr;

        t = &tz->trip_temp_attrs[i];
        snprintf(t->name, sizeof(t->name), "trip_point_%d_temp", i);
        t->attr = {{t->name, 0444}, trip_point_temp_show, nullptr};
        // The offset puts the temperatures after the types. With 2 trips the types take slots 0
        // and 1, the temperatures 2 and 3, the hystereses 4 and 5.
        attrs[i + tz->num_trips] = &t->attr.attr;

        t = &tz->trip_hyst_attrs[i];
        snprintf(t->name, sizeof(t->name), "trip_point_%d_hyst", i);
        // The file is writable only if the driver can take a new hysteresis; mode and store
        // handler are chosen together so that they agree.
        bool writable = tz->ops->set_trip_hyst != nullptr;
        t->attr = {{t->name, umode_t(writable ? 0644 : 0444)}, trip_point_hyst_show,
                   writable ? trip_point_hyst_store : nullptr};
        attrs[i + 2 * tz->num_trips] = &t->attr.attr;
    }
    return 0;
}

// Cooling devices.

ssize_t cdev_type_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", cdev_of(dev)->type);
}

ssize_t max_state_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%ld\n", long(cdev_of(dev)->max_state));
}

ssize_t cur_state_show(device* dev, device_attribute*, char* buf)
{
    thermal_cooling_device* cdev = cdev_of(dev);
    unsigned long state;
    // The state comes from the driver on every read, and its error is returned to the reader.
    int ret = cdev->ops->get_cur_state(cdev, &state);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%ld\n", long(state));
}

ssize_t cur_state_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_cooling_device* cdev = cdev_of(dev);
    long state;
    if (sscanf(buf, "%ld\n", &state) != 1)
        return -EINVAL;
    // The sign is tested before the cast, because -1 would turn into a huge unsigned value. A
    // max_state of 3 allows 0 to 3.
    if (state < 0 || static_cast<unsigned long>(state) > cdev->max_state)
        return -EINVAL;
    // The same lock guards the core's own state changes, so the two cannot overlap in the driver.
    // The written state lasts until the core next sets one.
    mutex_lock(&cdev->lock);
    int result = cdev->ops->set_cur_state(cdev, static_cast<unsigned long>(state));
    mutex_unlock(&cdev->lock);
    return result ? result : ssize_t(count);
}

// The variable is named apart from the zone's own type attribute, but the file is called "type" in
// both.
device_attribute dev_attr_cdev_type = {{"type", 0444}, cdev_type_show, nullptr};
device_attribute dev_attr_max_state = {{"max_state", 0444}, max_state_show, nullptr};
device_attribute dev_attr_cur_state = {{"cur_state", 0644}, cur_state_show, cur_state_store};

attribute* cooling_device_attrs[] = {&dev_attr_cdev_type.attr, &dev_attr_max_state.attr, &dev_attr_cur_state.attr,
                                     nullptr};
const attribute_group cooling_device_attr_group = {.attrs = cooling_device_attrs};
const attribute_group* cooling_device_attr_groups[] = {&cooling_device_attr_group, nullptr};

}  // namespace

int thermal_zone_create_device_groups(thermal_zone_device* tz)
{
    // Room for the two fixed groups, the optional trip group and the closing null; the zeroed
    // memory leaves unused slots null.
    auto** groups = static_cast<const attribute_group**>(kcalloc(4, sizeof(attribute_group*), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    groups[0] = &thermal_zone_attribute_group;
    groups[1] = &thermal_zone_mode_attribute_group;
    // A zone without trips gets no trip group, so slot 2 stays null and ends the list there.
    if (tz->num_trips) {
        int result = create_trip_attrs(tz);
        if (result) {
            // The trip builder has already freed its own arrays, so only the list is left to free.
            kfree(groups);
            return result;
        }
        groups[2] = &tz->trips_attribute_group;
    }
    // Must be set before the device is added, because the driver core creates the files from this
    // list at that point.
    tz->dev.groups = groups;
    return 0;
}

void thermal_zone_destroy_device_groups(thermal_zone_device* tz)
{
    if (!tz)
        return;
    // Mirrors the test made at creation, so the trip count must not have changed to or from 0 in
    // between.
    if (tz->num_trips)
        destroy_trip_attrs(tz);
    // Frees only the list; the two fixed groups it points to are static, and the trip group is
    // part of the zone.
    kfree(tz->dev.groups);
    tz->dev.groups = nullptr;
}

// All cooling devices share this static list, so it must never be freed.
void thermal_cooling_device_setup_sysfs(thermal_cooling_device* cdev) { cdev->dev.groups = cooling_device_attr_groups; }

// No statistics are kept: nothing to free or reset.
void thermal_cooling_device_destroy_sysfs(thermal_cooling_device*) {}
void thermal_cooling_device_stats_reinit(thermal_cooling_device*) {}

// The files of one binding.

ssize_t trip_point_show(device*, device_attribute* attr, char* buf)
{
    // An instance holds two attributes, so the member named here must be the one the file was made
    // from; the wrong one would give a shifted pointer.
    thermal_instance* instance = container_of(attr, thermal_instance, attr);
    // The index is worked out from the trip's address at each read, and a trip outside the zone's
    // array gives -ENODATA.
    int trip_id = thermal_zone_trip_id(instance->tz, instance->trip);
    if (trip_id < 0)
        return trip_id;
    return sysfs_emit(buf, "%d\n", trip_id);
}

ssize_t weight_show(device*, device_attribute* attr, char* buf)
{
    thermal_instance* instance = container_of(attr, thermal_instance, weight_attr);
    return sysfs_emit(buf, "%d\n", int(instance->weight));
}

ssize_t weight_store(device*, device_attribute* attr, const char* buf, size_t count)
{
    thermal_instance* instance = container_of(attr, thermal_instance, weight_attr);
    int weight;
    // Base 0 takes the base from the prefix, so "0x10" is stored as 16, while the zone's files
    // read decimal only.
    int ret = kstrtoint(buf, 0, &weight);
    if (ret)
        return ret;
    instance->weight = unsigned(weight);
    return ssize_t(count);
}

}  // namespace orvek
