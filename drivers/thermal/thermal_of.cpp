// Thermal zones from the device tree: the zone under "thermal-zones" that
// names a sensor, its trips, polling delays and parameters, and the
// "cooling-maps" that bind cooling devices to its trips.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/thermal.h>

#include "thermal_core.h"

namespace orvek {

namespace {

// Builds a thermal zone from its device tree node and ties its lifetime to the sensor's device.
// Registration finds the node that refers to the sensor, parses trips, delays and parameters, then
// registers and enables the zone, undoing the earlier steps on failure. The zone carries its own
// copy of the driver's callbacks with bind and unbind replaced; these look the node up again by
// the zone's type and walk its cooling maps. A trip's index is its position among the "trips"
// children, and both the parser and the maps count on that.
int thermal_of_get_trip_type(device_node* np, thermal_trip_type* type)
{
    // The position in this table is cast straight to the enum, so the order must match the values
    // of thermal_trip_type. A name that is not listed gives -ENODEV.
    static constexpr const char* names[] = {"active", "passive", "hot", "critical"};
    const char* t;
    int err = of_property_read_string(np, "type", &t);
    if (err < 0)
        return err;
    for (int i = 0; i < int(ARRAY_SIZE(names)); i++) {
        if (thermal_name_eq(t, names[i])) {
            *type = thermal_trip_type(i);
            return 0;
        }
    }
    return -ENODEV;
}

// All three properties are required, and the first one missing or wrong ends the parse with its
// error. The trip may then be partly filled, so the caller must drop it.
int thermal_of_populate_trip(device_node* np, thermal_trip* trip)
{
    u32 prop;
    int ret = of_property_read_u32(np, "temperature", &prop);
    if (ret < 0) {
        pr_err("thermal_sys: missing temperature property\n");
        return ret;
    }
    // Cells are unsigned 32-bit values; the cast brings back negative temperatures, so 0xffffd8f0
    // becomes -10000.
    trip->temperature = int(prop);
    ret = of_property_read_u32(np, "hysteresis", &prop);
    if (ret < 0) {
        pr_err("thermal_sys: missing hysteresis property\n");
        return ret;
    }
    trip->hysteresis = int(prop);
    ret = thermal_of_get_trip_type(np, &trip->type);
    if (ret < 0) {
        pr_err("thermal_sys: wrong trip type property\n");
        return ret;
    }
    return 0;
}

// Counts every child, whatever its status. The walks that fill and search the trips do the same,
// which keeps sizes and indexes in step.
int child_count(const device_node* np)
{
    int n = 0;
    for (device_node* c = np->child; c; c = c->sibling)
        n++;
    return n;
}

// The trips of a zone in the order of its "trips" children; none when the
// zone has no trip nodes.
thermal_trip* thermal_of_trips_init(device_node* np, int* ntrips, device_node* sensor, int id)
{
    device_node* trips = of_get_child_by_name(np, "trips");
    int count = trips ? child_count(trips) : 0;
    *ntrips = 0;
    // A missing "trips" node and an empty one are treated alike: null with a count of 0, which is
    // not an error. Callers must therefore test the result with IS_ERR and not for null.
    if (!count) {
        pr_info("thermal_sys: No trip points found for %pOFn id=%d\n", sensor, id);
        return nullptr;
    }
    auto* tt = static_cast<thermal_trip*>(kcalloc(size_t(count), sizeof(thermal_trip), GFP_KERNEL));
    if (!tt)
        return ERR_PTR<thermal_trip>(-ENOMEM);
    int i = 0;
    for (device_node* trip = trips->child; trip; trip = trip->sibling) {
        // One bad trip node throws away the whole array, since leaving a gap would shift or empty
        // the indexes that cooling maps resolve to.
        int ret = thermal_of_populate_trip(trip, &tt[i++]);
        if (ret) {
            kfree(tt);
            return ERR_PTR<thermal_trip>(ret);
        }
    }
    *ntrips = count;
    return tt;
}

// Returns the first available zone node that refers to this sensor and id, or an error pointer,
// never null.
device_node* of_thermal_zone_find(device_node* sensor, int id)
{
    device_node* np = of_find_node_by_name(nullptr, "thermal-zones");
    if (!np)
        return ERR_PTR<device_node>(-ENODEV);
    device_node* tz;
    for_each_available_child_of_node(np, tz) {
        int count = of_count_phandle_with_args(tz, "thermal-sensors", "#thermal-sensor-cells");
        // A zone without a usable sensor list ends the whole search with -EINVAL, even if a later
        // zone would have matched.
        if (count <= 0) {
            pr_err("thermal_sys: %pOFn: missing thermal sensor\n", tz);
            return ERR_PTR<device_node>(-EINVAL);
        }
        for (int i = 0; i < count; i++) {
            of_phandle_args sensor_ref;
            int ret = of_parse_phandle_with_args(tz, "thermal-sensors", "#thermal-sensor-cells", i, &sensor_ref);
            if (ret < 0) {
                pr_err("thermal_sys: %pOFn: Failed to read thermal-sensors cells: %d\n", tz, ret);
                return ERR_PTR<device_node>(ret);
            }
            // A sensor reference without cells means id 0. A provider with several sensors uses
            // the first cell, so a reference with cell 2 matches only id 2.
            int index = sensor_ref.args_count ? int(sensor_ref.args[0]) : 0;
            if (sensor_ref.node == sensor && index == id)
                return tz;
        }
    }
    // No zone uses this sensor. The registration treats this code as an ordinary outcome and does
    // not log it.
    return ERR_PTR<device_node>(-ENODEV);
}

// An absent delay is 0: the zone is then updated on request only.
int read_delay(device_node* np, const char* name, int* delay)
{
    u32 value;
    int ret = of_property_read_u32(np, name, &value);
    // The property reader returns -EINVAL for a missing property; other errors, such as a property
    // with no value or too short a one, are passed on.
    if (ret == -EINVAL) {
        *delay = 0;
        return 0;
    }
    if (ret < 0) {
        pr_err("thermal_sys: %pOFn: Couldn't get %s: %d\n", np, name, ret);
        return ret;
    }
    *delay = int(value);
    return 0;
}

int thermal_of_monitor_init(device_node* np, int* delay, int* pdelay)
{
    // The passive delay is read first, and an error there leaves the other delay unwritten, so
    // neither may be used after a failure.
    int ret = read_delay(np, "polling-delay-passive", pdelay);
    if (!ret)
        ret = read_delay(np, "polling-delay", delay);
    return ret;
}

void thermal_of_parameters_init(device_node* np, thermal_zone_params* tzp)
{
    *tzp = {};
    tzp->no_hwmon = true;
    u32 power;
    // Parameters are optional: a property that cannot be read leaves the zero or default value and
    // raises no error.
    if (!of_property_read_u32(np, "sustainable-power", &power))
        tzp->sustainable_power = power;
    u32 coef[2];
    // Both coefficients must be present to be used. The casts allow a negative slope or offset,
    // and the fallback of 1 and 0 leaves readings unscaled.
    if (!of_property_read_u32_array(np, "coefficients", coef, 2)) {
        tzp->slope = int(coef[0]);
        tzp->offset = int(coef[1]);
    } else {
        tzp->slope = 1;
        tzp->offset = 0;
    }
}

device_node* of_thermal_zone_find_by_name(const char* name)
{
    device_node* np = of_find_node_by_name(nullptr, "thermal-zones");
    return np ? of_get_child_by_name(np, name) : nullptr;
}

int thermal_of_find_trip_id(device_node* tz_np, device_node* trip)
{
    device_node* trips = of_get_child_by_name(tz_np, "trips");
    if (!trips) {
        pr_err("thermal_sys: Failed to find 'trips' node\n");
        return -EINVAL;
    }
    int i = 0;
    // Compares nodes by address and counts from 0 in child order, the order in which the trip
    // array was filled. For the third child the result is 2. A trip node that belongs to another
    // zone gives -ENXIO.
    for (device_node* t = trips->child; t; t = t->sibling, i++)
        if (t == trip)
            return i;
    return -ENXIO;
}

using cooling_action = int (*)(device_node* map_np, int index, int trip_id, thermal_zone_device* tz,
                               thermal_cooling_device* cdev);

// Reads one "cooling-device" entry: its limits, and whether it names cdev.
int read_cooling_entry(device_node* map_np, int index, thermal_cooling_device* cdev, of_phandle_args* ref)
{
    // Three outcomes: negative for a bad entry, 0 for an entry that names another cooling device,
    // 1 for a match. The actions below return at once on the first two.
    int ret = of_parse_phandle_with_args(map_np, "cooling-device", "#cooling-cells", index, ref);
    if (ret < 0) {
        pr_err("thermal_sys: Invalid cooling-device entry\n");
        return ret;
    }
    // Two cells are needed because the bind action reads the lower limit from the first and the
    // upper one from the second.
    if (ref->args_count < 2) {
        pr_err("thermal_sys: wrong reference to cooling device, missing limits\n");
        return -EINVAL;
    }
    return ref->node == cdev->np ? 1 : 0;
}

int thermal_of_bind_action(device_node* map_np, int index, int trip_id, thermal_zone_device* tz,
                           thermal_cooling_device* cdev)
{
    u32 weight = 0;
    // The result is ignored on purpose of the default: without "contribution" the weight stays 0.
    of_property_read_u32(map_np, "contribution", &weight);
    of_phandle_args ref;
    int ret = read_cooling_entry(map_np, index, cdev, &ref);
    if (ret <= 0)
        return ret;
    // The call takes the upper limit before the lower, the reverse of the cells. An entry with
    // cells 1 and 3 binds with upper 3 and lower 1.
    ret = thermal_zone_bind_cooling_device(tz, trip_id, cdev, ref.args[1], ref.args[0], weight);
    if (ret)
        pr_err("thermal_sys: Failed to bind '%s' with '%s': %d\n", tz->type, cdev->type, ret);
    return ret;
}

int thermal_of_unbind_action(device_node* map_np, int index, int trip_id, thermal_zone_device* tz,
                             thermal_cooling_device* cdev)
{
    of_phandle_args ref;
    // The limits are not needed to unbind, but the entry goes through the same checks, so bind and
    // unbind act on the same set of entries.
    int ret = read_cooling_entry(map_np, index, cdev, &ref);
    if (ret <= 0)
        return ret;
    ret = thermal_zone_unbind_cooling_device(tz, trip_id, cdev);
    if (ret)
        pr_err("thermal_sys: Failed to unbind '%s' with '%s': %d\n", tz->type, cdev->type, ret);
    return ret;
}

int thermal_of_for_each_cooling_device(device_node* tz_np, device_node* map_np, thermal_zone_device* tz,
                                       thermal_cooling_device* cdev, cooling_action action)
{
    // A map applies to one trip, so the trip is resolved once and its index passed to the action
    // for each entry.
    device_node* tr_np = of_parse_phandle(map_np, "trip", 0);
    if (!tr_np)
        return -ENODEV;
    int trip_id = thermal_of_find_trip_id(tz_np, tr_np);
    if (trip_id < 0)
        return trip_id;
    int count = of_count_phandle_with_args(map_np, "cooling-device", "#cooling-cells");
    if (count <= 0) {
        pr_err("thermal_sys: Add a cooling_device property with at least one device\n");
        return -ENOENT;
    }
    // Each entry is tried; one's failure does not stop the others.
    for (int i = 0; i < count; i++)
        action(map_np, i, trip_id, tz, cdev);
    return 0;
}

int thermal_of_for_each_cooling_maps(thermal_zone_device* tz, thermal_cooling_device* cdev, cooling_action action)
{
    // The zone was registered under its node's name, so its type leads back to the node.
    // Registering under another name would break bind and unbind.
    device_node* tz_np = of_thermal_zone_find_by_name(tz->type);
    if (!tz_np) {
        pr_err("thermal_sys: Failed to get node tz by name\n");
        return -ENODEV;
    }
    device_node* cm_np = of_get_child_by_name(tz_np, "cooling-maps");
    // A zone without cooling maps is valid; it simply has nothing to bind.
    if (!cm_np)
        return 0;
    for (device_node* child = cm_np->child; child; child = child->sibling) {
        // An error here means the map itself is unusable, for example its trip is not found. It
        // ends the walk, and later maps are not visited.
        int ret = thermal_of_for_each_cooling_device(tz_np, child, tz, cdev, action);
        if (ret)
            return ret;
    }
    return 0;
}

int thermal_of_bind(thermal_zone_device* tz, thermal_cooling_device* cdev)
{
    return thermal_of_for_each_cooling_maps(tz, cdev, thermal_of_bind_action);
}

int thermal_of_unbind(thermal_zone_device* tz, thermal_cooling_device* cdev)
{
    return thermal_of_for_each_cooling_maps(tz, cdev, thermal_of_unbind_action);
}

void thermal_of_zone_unregister(thermal_zone_device* tz)
{
    // Both pointers are read out first because the zone must not be touched after it is
    // unregistered. The memory is freed last, since the zone uses its trips and callbacks until
    // then.
    thermal_trip* trips = tz->trips;
    thermal_zone_device_ops* ops = tz->ops;
    thermal_zone_device_disable(tz);
    thermal_zone_device_unregister(tz);
    kfree(trips);
    kfree(ops);
}

thermal_zone_device* thermal_of_zone_register(device_node* sensor, int id, void* data,
                                              const thermal_zone_device_ops* ops)
{
    // The caller's table is const and may serve several sensors, so bind and unbind are set in a
    // private copy. Each error path below frees it; after success the unregister function does.
    auto* of_ops = static_cast<thermal_zone_device_ops*>(kmemdup(ops, sizeof(*ops), GFP_KERNEL));
    if (!of_ops)
        return ERR_PTR<thermal_zone_device>(-ENOMEM);
    of_ops->bind = thermal_of_bind;
    of_ops->unbind = thermal_of_unbind;

    device_node* np = of_thermal_zone_find(sensor, id);
    if (IS_ERR(np)) {
        // A sensor that no zone refers to is passed back quietly; only real parse errors are
        // logged.
        if (PTR_ERR(np) != -ENODEV)
            pr_err("thermal_sys: Failed to find thermal zone for %pOFn id=%d\n", sensor, id);
        kfree(of_ops);
        return ERR_CAST<thermal_zone_device>(np);
    }

    int ntrips;
    thermal_trip* trips = thermal_of_trips_init(np, &ntrips, sensor, id);
    // Null gets past this test and registers a zone without trips; freeing null later is harmless.
    if (IS_ERR(trips)) {
        pr_err("thermal_sys: Failed to parse trip points for %pOFn id=%d\n", sensor, id);
        kfree(of_ops);
        return ERR_CAST<thermal_zone_device>(trips);
    }

    int delay, pdelay;
    int ret = thermal_of_monitor_init(np, &delay, &pdelay);
    if (ret) {
        pr_err("thermal_sys: Failed to initialize monitoring delays from %pOFn\n", np);
        kfree(trips);
        kfree(of_ops);
        return ERR_PTR<thermal_zone_device>(ret);
    }

    thermal_zone_params tzp;
    thermal_of_parameters_init(np, &tzp);
    // One bit is set per trip: 3 trips give 7. From 32 trips on all bits are set directly, because
    // shifting a 32-bit value by 32 is undefined. The mask is handed to the registration along
    // with the trips.
    int mask = ntrips ? int((ntrips >= 32 ? ~0u : (1u << ntrips) - 1)) : 0;
    thermal_zone_device* tz =
        thermal_zone_device_register_with_trips(np->name, trips, ntrips, mask, data, of_ops, &tzp, pdelay, delay);
    // A failed registration leaves the trips and the callback copy with this function, so both are
    // freed here.
    if (IS_ERR(tz)) {
        pr_err("thermal_sys: Failed to register thermal zone %pOFn: %d\n", np, int(PTR_ERR(tz)));
        kfree(trips);
        kfree(of_ops);
        return tz;
    }

    ret = thermal_zone_device_enable(tz);
    if (ret) {
        pr_err("thermal_sys: Failed to enabled thermal zone '%s', id=%d: %d\n", tz->type, tz->id, ret);
        // From here on the zone is registered, so the full teardown is needed. It frees the trips
        // and callbacks too, and freeing them here as well would be a double free.
        thermal_of_zone_unregister(tz);
        return ERR_PTR<thermal_zone_device>(ret);
    }
    return tz;
}

void devm_thermal_of_zone_release(device*, void* res)
{
    // The resource holds a pointer to the zone, not the zone itself, hence the extra dereference.
    thermal_of_zone_unregister(*static_cast<thermal_zone_device**>(res));
}

int devm_thermal_of_zone_match(device*, void* res, void* data)
{
    auto** r = static_cast<thermal_zone_device**>(res);
    // An empty record is not expected, because the pointer is stored before the record is added to
    // the device.
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

}  // namespace

thermal_zone_device* devm_thermal_of_zone_register(device* dev, int sensor_id, void* data,
                                                   const thermal_zone_device_ops* ops)
{
    // The record is allocated before the zone, so once the zone exists no step is left that can
    // fail and need it undone.
    auto** ptr = static_cast<thermal_zone_device**>(
        devres_alloc(devm_thermal_of_zone_release, sizeof(thermal_zone_device*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<thermal_zone_device>(-ENOMEM);
    thermal_zone_device* tz = thermal_of_zone_register(dev->of_node, sensor_id, data, ops);
    if (IS_ERR(tz)) {
        devres_free(ptr);
        return tz;
    }
    *ptr = tz;
    // From here the zone is torn down when the driver detaches, or earlier through the unregister
    // call below.
    devres_add(dev, ptr);
    return tz;
}
EXPORT_SYMBOL(devm_thermal_of_zone_register);

void devm_thermal_of_zone_unregister(device* dev, thermal_zone_device* tz)
{
    // Finds the record by zone pointer, runs the release function and frees the record. The
    // warning fires if this device holds no such zone.
    WARN_ON(devres_release(dev, devm_thermal_of_zone_release, devm_thermal_of_zone_match, tz));
}
EXPORT_SYMBOL(devm_thermal_of_zone_unregister);

}  // namespace orvek
