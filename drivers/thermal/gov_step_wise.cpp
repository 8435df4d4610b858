// The "step_wise" governor: each instance on a throttled trip moves its
// cooling device one state up while the temperature rises past the trip,
// and one state down while it falls below it, until no target is left.
#include <orvek/thermal.h>

#include "thermal_core.h"

namespace orvek {

namespace {

// Chooses a cooling state for each instance bound to a trip and has the cooling devices apply it.
// step_wise_throttle evaluates trend and temperature once, then walks the zone's instances twice:
// the first pass stores the targets from get_target_state and marks affected devices as not
// updated, the second calls thermal_cdev_update. Keeping the passes apart puts all new targets in
// place before a device shared by several instances is updated.
unsigned long clamp_state(unsigned long x, unsigned long lower, unsigned long upper)
{
    if (x >= upper)
        return upper;
    return x > lower ? x : lower;
}

unsigned long get_target_state(thermal_instance* instance, thermal_trend trend, bool throttle)
{
    thermal_cooling_device* cdev = instance->cdev;
    unsigned long cur_state = 0;
    cdev->ops->get_cur_state(cdev, &cur_state);
    unsigned long next_target = instance->target;

    // The first evaluation ignores the trend, so an instance that starts out above its trip cools
    // at once.
    if (!instance->initialized)
        return throttle ? clamp_state(cur_state + 1, instance->lower, instance->upper) : THERMAL_NO_TARGET;
    if (throttle) {
        if (trend == THERMAL_TREND_RAISING)
            next_target = clamp_state(cur_state + 1, instance->lower, instance->upper);
    } else if (trend == THERMAL_TREND_DROPPING) {
        // Testing against lower first also keeps cur_state - 1 from wrapping at 0.
        if (cur_state <= instance->lower)
            next_target = THERMAL_NO_TARGET;
        else
            next_target = clamp_state(cur_state - 1, instance->lower, instance->upper);
    }
    return next_target;
}

int step_wise_throttle(thermal_zone_device* tz, int trip_id)
{
    const thermal_trip* trip = &tz->trips[trip_id];
    thermal_trend trend = get_tz_trend(tz, trip_id);
    bool throttle = tz->temperature >= trip->temperature;

    for (list_head* pos = tz->thermal_instances.next; pos != &tz->thermal_instances; pos = pos->next) {
        thermal_instance* instance = list_entry(pos, thermal_instance, tz_node);
        if (instance->trip != trip)
            continue;
        unsigned long old_target = instance->target;
        instance->target = get_target_state(instance, trend, throttle);
        // An unchanged target needs no device update, except on the first run.
        if (instance->initialized && old_target == instance->target)
            continue;
        // tz->passive moves only when a target appears or disappears, so a step from state 2 to 3
        // leaves it alone.
        if (trip->type == THERMAL_TRIP_PASSIVE) {
            if (old_target == THERMAL_NO_TARGET && instance->target != THERMAL_NO_TARGET)
                tz->passive++;
            else if (old_target != THERMAL_NO_TARGET && instance->target == THERMAL_NO_TARGET)
                tz->passive--;
        }
        instance->initialized = true;
        mutex_guard guard(&instance->cdev->lock);
        instance->cdev->updated = false;
    }

    for (list_head* pos = tz->thermal_instances.next; pos != &tz->thermal_instances; pos = pos->next)
        thermal_cdev_update(list_entry(pos, thermal_instance, tz_node)->cdev);
    return 0;
}

}  // namespace

thermal_governor thermal_gov_step_wise = {
    .name = "step_wise",
    .throttle = step_wise_throttle,
    .governor_list = {},
};

}  // namespace orvek
