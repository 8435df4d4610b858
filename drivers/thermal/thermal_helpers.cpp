// The thermal core's helpers: temperatures, trends, the trips of a zone and
// their window, thermal instances and how a cooling device's state follows
// the targets of its instances.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/thermal.h>

#include "thermal_core.h"

namespace orvek {

// Reads zones and their trips for the thermal core and for drivers, and hands the results on to
// the driver callbacks. Functions whose names start with a double underscore take no lock
// themselves; the others that need one wrap them or lock around their own loop. A changed trip
// passes through the driver's callbacks, then the zone's array, and ends in a zone update. For
// cooling, each instance holds a wanted state, and the device is set to the highest of them.
int __thermal_zone_get_temp(thermal_zone_device* tz, int* temp) { return tz->ops->get_temp(tz, temp); }

int thermal_zone_get_temp(thermal_zone_device* tz, int* temp)
{
    // The pointer is tested before its first use, so an error pointer or null gives -EINVAL, as
    // does a zone that has no sensor callback.
    if (IS_ERR_OR_NULL(tz) || !tz->ops->get_temp)
        return -EINVAL;
    mutex_guard guard(&tz->lock);
    // Registration is tested under the zone's lock, right before the sensor is read; an
    // unregistered zone gives -ENODEV and its callback is not run.
    int ret = device_is_registered(&tz->dev) ? __thermal_zone_get_temp(tz, temp) : -ENODEV;
    return ret;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_temp);

thermal_trend get_tz_trend(thermal_zone_device* tz, int trip_index)
{
    thermal_trend trend;
    // The driver's trend counts only when the callback exists and returns 0. An emulated
    // temperature skips it, because the sensor does not see that value. The last call doubles as
    // the test: a nonzero return falls through to the comparison below.
    if (tz->emul_temperature || !tz->ops->get_trend || tz->ops->get_trend(tz, trip_index, &trend)) {
        // Compares the last two readings: 61000 after 60000 is raising, 60000 twice is stable.
        if (tz->temperature > tz->last_temperature)
            trend = THERMAL_TREND_RAISING;
        else if (tz->temperature < tz->last_temperature)
            trend = THERMAL_TREND_DROPPING;
        else
            trend = THERMAL_TREND_STABLE;
    }
    return trend;
}

thermal_instance* __find_thermal_instance(thermal_zone_device* tz, const thermal_trip* trip,
                                          thermal_cooling_device* cdev)
{
    for (list_head* pos = tz->thermal_instances.next; pos != &tz->thermal_instances; pos = pos->next) {
        thermal_instance* ti = list_entry(pos, thermal_instance, tz_node);
        // Trips are compared by address, so the caller must pass a pointer into the zone's own
        // array; a copy with equal values finds nothing.
        if (ti->tz == tz && ti->trip == trip && ti->cdev == cdev)
            return ti;
    }
    return nullptr;
}

thermal_instance* get_thermal_instance(thermal_zone_device* tz, thermal_cooling_device* cdev, int trip_index)
{
    if (trip_index < 0 || trip_index >= tz->num_trips)
        return nullptr;
    // The zone's lock is taken before the device's, as the lock order demands; the search needs
    // both.
    mutex_lock(&tz->lock);
    mutex_lock(&cdev->lock);
    thermal_instance* found = __find_thermal_instance(tz, &tz->trips[trip_index], cdev);
    mutex_unlock(&cdev->lock);
    mutex_unlock(&tz->lock);
    return found;
}

int thermal_zone_trip_id(const thermal_zone_device* tz, const thermal_trip* trip)
{
    // The trip's index is its place in the zone's array.
    long id = trip - tz->trips;
    // With 3 trips the indexes 0 to 2 pass; a pointer before or past the array gives -ENODATA.
    return id >= 0 && id < tz->num_trips ? int(id) : -ENODATA;
}

// The highest target among the device's instances (0 without one).
void __thermal_cdev_update(thermal_cooling_device* cdev)
{
    // Starting from 0 returns the device to state 0 once no instance asks for cooling. Targets of
    // 1, 3 and THERMAL_NO_TARGET give 3. The caller holds the device's lock, which keeps the list
    // still during the walk.
    unsigned long target = 0;
    for (list_head* pos = cdev->thermal_instances.next; pos != &cdev->thermal_instances; pos = pos->next) {
        thermal_instance* ti = list_entry(pos, thermal_instance, cdev_node);
        if (ti->target != THERMAL_NO_TARGET && ti->target > target)
            target = ti->target;
    }
    cdev->ops->set_cur_state(cdev, target);
}

void thermal_cdev_update(thermal_cooling_device* cdev)
{
    mutex_guard guard(&cdev->lock);
    // Once the state has been sent, further calls do nothing until the flag is cleared again, so
    // several requests can share one write to the device.
    if (!cdev->updated) {
        __thermal_cdev_update(cdev);
        cdev->updated = true;
    }
}

// ---- Trips -------------------------------------------------------------------

int __thermal_zone_get_trip(thermal_zone_device* tz, int trip_id, thermal_trip* trip)
{
    // The caller must hold the zone's lock if the trips can change. The result is a copy, so
    // editing it does not alter the zone.
    if (!tz || !tz->trips || trip_id < 0 || trip_id >= tz->num_trips || !trip)
        return -EINVAL;
    *trip = tz->trips[trip_id];
    return 0;
}
EXPORT_SYMBOL_GPL(__thermal_zone_get_trip);

int thermal_zone_get_trip(thermal_zone_device* tz, int trip_id, thermal_trip* trip)
{
    mutex_guard guard(&tz->lock);
    int ret = __thermal_zone_get_trip(tz, trip_id, trip);
    return ret;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_trip);

int thermal_zone_get_num_trips(thermal_zone_device* tz) { return tz->num_trips; }
EXPORT_SYMBOL_GPL(thermal_zone_get_num_trips);

int for_each_thermal_trip(thermal_zone_device* tz, int (*cb)(thermal_trip*, void*), void* data)
{
    // Takes no lock. The callback gets a pointer into the zone's array, and its first nonzero
    // return ends the walk and becomes the result.
    for (int i = 0; i < tz->num_trips; i++) {
        int ret = cb(&tz->trips[i], data);
        if (ret)
            return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(for_each_thermal_trip);

// Runs with the zone's lock held by the caller, as the sysfs hysteresis file does.
int thermal_zone_set_trip(thermal_zone_device* tz, int trip_id, const thermal_trip* trip)
{
    if (!tz->ops->set_trip_temp && !tz->ops->set_trip_hyst && !tz->trips)
        return -EINVAL;
    thermal_trip t;
    int ret = __thermal_zone_get_trip(tz, trip_id, &t);
    if (ret)
        return ret;
    // A trip keeps its type for life; only its temperature and hysteresis can be changed here.
    if (t.type != trip->type)
        return -EINVAL;
    // The driver is asked before the array is written, so its refusal returns with the array as it
    // was. Values that did not change are not sent.
    if (t.temperature != trip->temperature && tz->ops->set_trip_temp) {
        ret = tz->ops->set_trip_temp(tz, trip_id, trip->temperature);
        if (ret)
            return ret;
    }
    if (t.hysteresis != trip->hysteresis && tz->ops->set_trip_hyst) {
        ret = tz->ops->set_trip_hyst(tz, trip_id, trip->hysteresis);
        if (ret)
            return ret;
    }
    if (tz->trips && (t.temperature != trip->temperature || t.hysteresis != trip->hysteresis))
        tz->trips[trip_id] = *trip;
    // The update lets the zone react to the new limits at once, and it runs even if nothing
    // differed.
    __thermal_zone_device_update(tz, THERMAL_TRIP_CHANGED);
    return 0;
}
EXPORT_SYMBOL_GPL(thermal_zone_set_trip);

int thermal_zone_get_crit_temp(thermal_zone_device* tz, int* temp)
{
    // The driver's own answer wins over the array, and no lock is taken here around that call.
    if (tz->ops->get_crit_temp)
        return tz->ops->get_crit_temp(tz, temp);
    if (!tz->trips)
        return -EINVAL;
    int ret = -EINVAL;
    mutex_guard guard(&tz->lock);
    // The first critical trip in array order is used. Without one the result stays -EINVAL and the
    // caller's temperature is not written.
    for (int i = 0; i < tz->num_trips; i++) {
        if (tz->trips[i].type == THERMAL_TRIP_CRITICAL) {
            *temp = tz->trips[i].temperature;
            ret = 0;
            break;
        }
    }
    return ret;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_crit_temp);

// The window of the nearest trips around the temperature, handed to the
// sensor so that it interrupts when the temperature leaves it.
void __thermal_zone_set_trips(thermal_zone_device* tz)
{
    if (!tz->ops->set_trips)
        return;
    // These bounds mean no trip on that side. They also mark a window never set in the test
    // further down.
    int low = -INT_MAX, high = INT_MAX;
    bool same_trip = false;
    for (int i = 0; i < tz->num_trips; i++) {
        const thermal_trip& trip = tz->trips[i];
        int trip_low = trip.temperature - trip.hysteresis;
        bool set_low = false;
        // The lower bound is the highest trip temperature less hysteresis below the reading. At
        // 70000, trips of 60000 with hysteresis 5000 and 80000 with 2000 give the window 55000 to
        // 80000.
        if (trip_low < tz->temperature && trip_low > low) {
            low = trip_low;
            set_low = true;
            same_trip = false;
        }
        if (trip.temperature > tz->temperature && trip.temperature < high) {
            high = trip.temperature;
            // True only if this same trip also set the lower bound. A trip of 70000 with
            // hysteresis 5000 read at 68000 supplies both, 65000 and 70000.
            same_trip = set_low;
        }
    }
    if (tz->prev_low_trip == low && tz->prev_high_trip == high)
        return;
    // One trip for both bounds moves nothing, unless no window was set yet.
    if (same_trip && (tz->prev_low_trip != -INT_MAX || tz->prev_high_trip != INT_MAX))
        return;
    // Stored before the call, so a window the driver fails to set is logged and not sent again
    // until the bounds change.
    tz->prev_low_trip = low;
    tz->prev_high_trip = high;
    int ret = tz->ops->set_trips(tz, low, high);
    if (ret)
        dev_err(&tz->dev, "Failed to set trips: %d\n", ret);
}

// Without parameters the slope is 1 and the offset 0, which leave a reading unchanged in a linear
// correction.
int thermal_zone_get_slope(thermal_zone_device* tz) { return tz && tz->tzp ? tz->tzp->slope : 1; }
EXPORT_SYMBOL_GPL(thermal_zone_get_slope);

int thermal_zone_get_offset(thermal_zone_device* tz) { return tz && tz->tzp ? tz->tzp->offset : 0; }
EXPORT_SYMBOL_GPL(thermal_zone_get_offset);

}  // namespace orvek
