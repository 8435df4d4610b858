// The thermal core: the class "thermal" and its governors, thermal zones
// with their registration, modes, updates and polling, and cooling devices
// with their registration, bindings and state updates.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/thermal.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "thermal_core.h"

namespace orvek {

// Lock order, outermost first: thermal_governor_lock, thermal_list_lock, a zone's lock, a cooling
// device's lock. Paths skip levels but keep this order; taking two of them the other way round
// could deadlock. The governor lock covers changes to the governor list and def_governor, the list
// lock covers the zone and cooling device lists.
DEFINE_MUTEX(thermal_governor_lock);
DEFINE_MUTEX(thermal_list_lock);
LIST_HEAD(thermal_tz_list);
LIST_HEAD(thermal_cdev_list);
LIST_HEAD(thermal_governor_list);
// Null until a governor named "step_wise" registers, and null again once that governor is
// unregistered, so users test it before use.
thermal_governor* def_governor;
// Set as the last step of thermal_init. While it is null, registering a zone or a cooling device
// fails with -ENODEV.
const device_class* thermal_class;

namespace {

DEFINE_IDA(thermal_tz_ida);
DEFINE_IDA(thermal_cdev_ida);

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// Compares ASCII names without regard to case, so "Step_Wise" equals "step_wise". At most
// THERMAL_NAME_LENGTH characters are looked at: two longer names that agree that far count as
// equal. Neither pointer may be null.
bool thermal_name_eq(const char* a, const char* b)
{
    for (int i = 0; i < THERMAL_NAME_LENGTH; i++) {
        if (lower_char(a[i]) != lower_char(b[i]))
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

// ---- Governors ----------------------------------------------------------

namespace {

// The caller holds thermal_governor_lock, both for the walk and for as long as it relies on the
// result staying registered.
thermal_governor* find_registered_governor(const char* name)
{
    for (list_head* pos = thermal_governor_list.next; pos != &thermal_governor_list; pos = pos->next) {
        thermal_governor* gov = list_entry(pos, thermal_governor, governor_list);
        if (thermal_name_eq(name, gov->name))
            return gov;
    }
    return nullptr;
}

}  // namespace

// A governor by name; an empty or missing name is the default governor.
thermal_governor* __find_governor(const char* name)
{
    // The result is null when no default governor is registered yet, just as for an unknown name.
    if (!name || !name[0])
        return def_governor;
    return find_registered_governor(name);
}

namespace {

// Binding a new governor failed: the old one is bound again, and when that
// fails too the zone is left without one.
void bind_previous_governor(thermal_zone_device* tz, const char* failed_gov_name)
{
    // Relies on tz->governor still pointing at the old governor, which thermal_set_governor
    // replaces only after a successful bind. An old governor without a bind_to_tz needs no call
    // and simply stays in place.
    if (tz->governor && tz->governor->bind_to_tz && tz->governor->bind_to_tz(tz)) {
        dev_err(&tz->dev,
                "governor %s failed to bind and the previous one (%s) failed to bind again, thermal zone %s has no "
                "governor\n",
                failed_gov_name, tz->governor->name, tz->type);
        tz->governor = nullptr;
    }
}

}  // namespace

// Unbinds the current governor, binds the new one and only then stores it. A null new_gov just
// leaves the zone without a governor. On failure the bind error is returned and the zone is back
// with its old governor, or with none if that one cannot be bound again either.
int thermal_set_governor(thermal_zone_device* tz, thermal_governor* new_gov)
{
    if (tz->governor && tz->governor->unbind_from_tz)
        tz->governor->unbind_from_tz(tz);
    if (new_gov && new_gov->bind_to_tz) {
        int ret = new_gov->bind_to_tz(tz);
        if (ret) {
            bind_previous_governor(tz, new_gov->name);
            return ret;
        }
    }
    tz->governor = new_gov;
    return 0;
}

// Also serves zones that were registered before their governor: each one without a governor whose
// parameters name this one is bound to it here. A failed bind is logged for that zone and does not
// change the return value.
int thermal_register_governor(thermal_governor* governor)
{
    if (!governor)
        return -EINVAL;

    mutex_guard thermal_governor_held(&thermal_governor_lock);
    int err = -EBUSY;
    if (!find_registered_governor(governor->name)) {
        err = 0;
        list_add(&governor->governor_list, &thermal_governor_list);
        // Unlike the lookups, this match is case-sensitive. The first governor with exactly this
        // name becomes the default.
        if (!def_governor && !strncmp(governor->name, "step_wise", THERMAL_NAME_LENGTH))
            def_governor = governor;
    }

    {
        mutex_guard guard(&thermal_list_lock);
        for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next) {
            thermal_zone_device* tz = list_entry(pos, thermal_zone_device, node);
            // A zone that has a governor, or names none, keeps what it has.
            if (tz->governor || !tz->tzp)
                continue;
            if (thermal_name_eq(governor->name, tz->tzp->governor_name)) {
                int ret = thermal_set_governor(tz, governor);
                if (ret)
                    dev_err(&tz->dev, "Failed to set governor %s for thermal zone %s: %d\n", governor->name, tz->type,
                            ret);
            }
        }
    }
    return err;
}

void thermal_unregister_governor(thermal_governor* governor)
{
    if (!governor)
        return;
    mutex_guard thermal_governor_held(&thermal_governor_lock);
    // Compares the pointer and not just the name, so a governor whose registration was refused
    // because its name was taken cannot remove the one that holds the name.
    if (find_registered_governor(governor->name) == governor) {
        {
            mutex_guard guard(&thermal_list_lock);
            // Zones must let go of the governor before it leaves the list, since their updates
            // call throttle through tz->governor. Afterwards they fall back to def_governor in
            // handle_thermal_trip.
            for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next) {
                thermal_zone_device* tz = list_entry(pos, thermal_zone_device, node);
                if (tz->governor && thermal_name_eq(tz->governor->name, governor->name)) {
                    if (tz->governor->unbind_from_tz)
                        tz->governor->unbind_from_tz(tz);
                    tz->governor = nullptr;
                }
            }
        }
        list_del(&governor->governor_list);
        if (def_governor == governor)
            def_governor = nullptr;
    }
}

// The governor lock is held from the lookup to the bind, so the governor found cannot be
// unregistered in between. An empty policy selects the default governor. -EINVAL stands for an
// unknown policy as well as for a zone whose device is no longer registered.
int thermal_zone_device_set_policy(thermal_zone_device* tz, const char* policy)
{
    mutex_lock(&thermal_governor_lock);
    mutex_lock(&tz->lock);
    int ret = -EINVAL;
    if (device_is_registered(&tz->dev)) {
        thermal_governor* gov = __find_governor(policy);
        if (gov)
            ret = thermal_set_governor(tz, gov);
    }
    mutex_unlock(&tz->lock);
    mutex_unlock(&thermal_governor_lock);
    return ret;
}

// Each name is followed by a space and the list ends with a newline: a single governor called
// "step_wise" gives 9 + 1 + 1 = 11 characters. The running count is both the write offset and the
// result.
int thermal_build_list_of_policies(char* buf)
{
    int count = 0;
    mutex_guard guard(&thermal_governor_lock);
    for (list_head* pos = thermal_governor_list.next; pos != &thermal_governor_list; pos = pos->next)
        count += sysfs_emit_at(buf, count, "%s ", list_entry(pos, thermal_governor, governor_list)->name);
    count += sysfs_emit_at(buf, count, "\n");
    return count;
}

// ---- Zone updates --------------------------------------------------------

bool thermal_zone_is_present(thermal_zone_device* tz) { return !list_empty(&tz->node); }

// The default for ops->critical, filled in at registration when a driver supplies none. It is
// exported so that a driver's own handler can end by calling it.
void thermal_zone_device_critical(thermal_zone_device* tz)
{
    printk(KERN_EMERG "%s: critical temperature reached, shutting down\n", tz->type);
    hw_protection_shutdown("Temperature too high", 0);
}
EXPORT_SYMBOL(thermal_zone_device_critical);

namespace {

// A new delay replaces a pending one, so an update caused by an event also pushes back the next
// poll. The cancel does not wait for a running poll: the caller holds tz->lock, which the poll
// takes itself, and waiting would deadlock.
void thermal_zone_device_set_polling(thermal_zone_device* tz, unsigned long delay)
{
    if (delay)
        mod_delayed_work(system_freezable_power_efficient_wq, &tz->poll_queue, delay);
    else
        cancel_delayed_work(&tz->poll_queue);
}

// Each update arms the next poll here, so polling goes on only as long as updates get this far.
// The passive delay wins while tz->passive is set. With no polling delay a poll left over from the
// passive phase still runs once and then is not armed again.
void monitor_thermal_zone(thermal_zone_device* tz)
{
    if (tz->passive)
        thermal_zone_device_set_polling(tz, tz->passive_delay_jiffies);
    else if (tz->polling_delay_jiffies)
        thermal_zone_device_set_polling(tz, tz->polling_delay_jiffies);
}

void handle_thermal_trip(thermal_zone_device* tz, int trip_id)
{
    const thermal_trip& trip = tz->trips[trip_id];
    // Bit trip_id of trips_disabled marks a trip that registration found unusable. A disabled trip
    // reaches neither the callbacks nor the governor.
    if (((tz->trips_disabled >> trip_id) & 1) || trip.temperature == THERMAL_TEMP_INVALID)
        return;
    // Hot and critical trips go to the driver's callbacks and never to the governor. They fire on
    // reaching the trip: with a trip at 95000, a reading of 95000 fires and 94999 does not. There
    // is no memory of an earlier call, so they fire again on each update while the zone stays that
    // hot.
    if (trip.type == THERMAL_TRIP_HOT || trip.type == THERMAL_TRIP_CRITICAL) {
        if (trip.temperature <= 0 || tz->temperature < trip.temperature)
            return;
        if (trip.type == THERMAL_TRIP_CRITICAL)
            tz->ops->critical(tz);
        else if (tz->ops->hot)
            tz->ops->hot(tz);
        return;
    }
    // Called on every update, even below the trip temperature, so the governor can also lower
    // cooling again. A zone without its own governor borrows the default one.
    thermal_governor* gov = tz->governor ? tz->governor : def_governor;
    if (gov && gov->throttle)
        gov->throttle(tz, trip_id);
}

// On failure both temperatures keep their values and the update goes on with the previous reading.
// -EAGAIN is not logged. On success the old reading moves along: 45000 followed by 47000 leaves
// last_temperature at 45000 and temperature at 47000.
void update_temperature(thermal_zone_device* tz)
{
    int temp;
    int ret = __thermal_zone_get_temp(tz, &temp);
    if (ret) {
        if (ret != -EAGAIN)
            dev_warn(&tz->dev, "failed to read out thermal zone (%d)\n", ret);
        return;
    }
    tz->last_temperature = tz->temperature;
    tz->temperature = temp;
}

// Runs from the workqueue without locks. It takes the locking update, which does nothing once the
// zone has left the list.
void thermal_zone_device_check(work_struct* work)
{
    thermal_zone_device* tz = container_of(to_delayed_work(work), thermal_zone_device, poll_queue);
    thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
}

}  // namespace

// The caller holds tz->lock. The early returns also skip monitor_thermal_zone, so polling of a
// suspended or disabled zone dies out after the pending poll, and a later update that gets through
// starts it again.
void __thermal_zone_device_update(thermal_zone_device* tz, thermal_notify_event event)
{
    if (tz->suspended)
        return;
    if (!tz->ops->get_temp) {
        WARN_ONCE(true, "'%s' must not be called without 'get_temp' ops set\n", "__thermal_zone_device_update");
        return;
    }
    if (tz->mode != THERMAL_DEVICE_ENABLED)
        return;
    // The reading comes first because the trips are judged by it. Polling comes last so that a
    // change a governor makes to tz->passive during the loop already decides the next delay.
    update_temperature(tz);
    __thermal_zone_set_trips(tz);
    tz->notify_event = event;
    for (int i = 0; i < tz->num_trips; i++)
        handle_thermal_trip(tz, i);
    monitor_thermal_zone(tz);
}

void thermal_zone_device_update(thermal_zone_device* tz, thermal_notify_event event)
{
    mutex_guard guard(&tz->lock);
    // Unregistering takes the zone off the list under this same lock, so the test holds until the
    // update is done.
    if (thermal_zone_is_present(tz))
        __thermal_zone_device_update(tz, event);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_update);

// The callback runs with tz->lock held and must not call functions that take it, such as
// thermal_zone_device_update or thermal_zone_device_enable. Within it,
// __thermal_zone_device_update is the one to use.
void thermal_zone_device_exec(thermal_zone_device* tz, void (*cb)(thermal_zone_device*, void*), void* data)
{
    mutex_guard guard(&tz->lock);
    cb(tz, data);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_exec);

// Asking for the current mode succeeds without calling the driver. If change_mode fails, the old
// mode stays and its error is returned, but the update still runs. Enabling thus reads the
// temperature and starts polling at once.
int thermal_zone_device_set_mode(thermal_zone_device* tz, thermal_device_mode mode)
{
    mutex_guard guard(&tz->lock);
    if (mode == tz->mode)
        return 0;
    if (!device_is_registered(&tz->dev))
        return -ENODEV;
    int ret = 0;
    if (tz->ops->change_mode)
        ret = tz->ops->change_mode(tz, mode);
    if (!ret)
        tz->mode = mode;
    __thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
    return ret;
}

int thermal_zone_device_enable(thermal_zone_device* tz)
{
    return thermal_zone_device_set_mode(tz, THERMAL_DEVICE_ENABLED);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_enable);

int thermal_zone_device_disable(thermal_zone_device* tz)
{
    return thermal_zone_device_set_mode(tz, THERMAL_DEVICE_DISABLED);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_disable);

// ---- The class -------------------------------------------------------------

namespace {

// Zones and cooling devices share the class; the name tells them apart.
void thermal_release(device* dev)
{
    const char* name = dev_name(dev);
    // Only the prefix is compared, without the terminating null, so "thermal_zone3" matches. The
    // names given at registration must keep these prefixes, or the release would free nothing and
    // signal nobody.
    if (!strncmp(name, "thermal_zone", sizeof("thermal_zone") - 1)) {
        thermal_zone_device* tz = container_of(dev, thermal_zone_device, dev);
        thermal_zone_destroy_device_groups(tz);
        thermal_set_governor(tz, nullptr);
        // Must be the last access to the zone: the waiter in put_zone_device frees it as soon as
        // it wakes. A cooling device has no waiter, so the branch below frees it directly.
        complete(&tz->removal);
    } else if (!strncmp(name, "cooling_device", sizeof("cooling_device") - 1)) {
        thermal_cooling_device* cdev = container_of(dev, thermal_cooling_device, dev);
        ida_free(&thermal_cdev_ida, unsigned(cdev->id));
        kfree(cdev->type);
        kfree(cdev);
    }
}

// Delays in milliseconds become ticks, rounded up; a delay above a second
// is also rounded to a whole second so that polls gather.
unsigned long delay_to_jiffies(int delay_ms)
{
    // A delay of 0 stays 0, which monitor_thermal_zone takes to mean that there is no regular
    // polling.
    unsigned long j = msecs_to_jiffies(unsigned(delay_ms));
    if (delay_ms > 1000)
        j = round_jiffies(j);
    return j;
}

// Called with thermal_list_lock held and both sides listed, as thermal_zone_bind_cooling_device
// requires. A failure is only logged, so one bad pair does not stop the others from being bound.
void bind_cdev_to_tz(thermal_zone_device* tz, thermal_cooling_device* cdev)
{
    if (!tz->ops->bind)
        return;
    int ret = tz->ops->bind(tz, cdev);
    if (ret)
        dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, ret);
}

// Needs thermal_list_lock. Only addresses are compared and cdev itself is not read, so null or an
// error pointer simply gives false. The same holds for tz_is_listed.
bool cdev_is_listed(thermal_cooling_device* cdev)
{
    for (list_head* pos = thermal_cdev_list.next; pos != &thermal_cdev_list; pos = pos->next)
        if (list_entry(pos, thermal_cooling_device, node) == cdev)
            return true;
    return false;
}

bool tz_is_listed(thermal_zone_device* tz)
{
    for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next)
        if (list_entry(pos, thermal_zone_device, node) == tz)
            return true;
    return false;
}

// Drops the zone's device and waits until its release ran.
void put_zone_device(thermal_zone_device* tz)
{
    put_device(&tz->dev);
    // Blocks until the last reference is gone, whoever holds it. The parameters and the zone are
    // freed only afterwards, because thermal_release still unbinds the governor and signals
    // through tz->removal.
    wait_for_completion(&tz->removal);
    kfree(tz->tzp);
    kfree(tz);
}

}  // namespace

// ---- Zones -----------------------------------------------------------------

thermal_zone_device* thermal_zone_device_register_with_trips(const char* type, thermal_trip* trips, int num_trips,
                                                             int mask, void* devdata,
                                                             thermal_zone_device_ops* ops,
                                                             const thermal_zone_params* tzp, int passive_delay,
                                                             int polling_delay)
{
    if (!type || !type[0]) {
        pr_err("thermal_sys: No thermal zone type defined\n");
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    }
    // A type of exactly THERMAL_NAME_LENGTH characters is already refused. Accepted types
    // therefore end within the range thermal_name_eq compares, and lookups by name are exact apart
    // from case.
    if (strlen(type) >= size_t(THERMAL_NAME_LENGTH)) {
        pr_err("thermal_sys: Thermal zone name (%s) too long, should be under %d chars\n", type,
               THERMAL_NAME_LENGTH);
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    }
    // The mask may only have bits for existing trips: with 3 trips, 0x7 >> 3 is 0 and passes,
    // while 0x8 >> 3 is 1 and is refused. The test for 32 avoids a shift by the full width of the
    // mask, which is undefined.
    if (num_trips > THERMAL_MAX_TRIPS || num_trips < 0 || (num_trips < 32 && (unsigned(mask) >> num_trips))) {
        pr_err("thermal_sys: Incorrect number of thermal trips\n");
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    }
    if (!ops) {
        pr_err("thermal_sys: Thermal zone device ops not defined\n");
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    }
    if (num_trips > 0 && !trips)
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    if (!thermal_class)
        return ERR_PTR<thermal_zone_device>(-ENODEV);

    auto* tz = static_cast<thermal_zone_device*>(kzalloc(sizeof(thermal_zone_device), GFP_KERNEL));
    if (!tz)
        return ERR_PTR<thermal_zone_device>(-ENOMEM);
    // The zone keeps its own copy of the parameters, so the caller's structure need not outlive
    // the call. The ops and trips are kept by pointer and must outlive the zone.
    if (tzp) {
        tz->tzp = static_cast<thermal_zone_params*>(kmemdup(tzp, sizeof(*tzp), GFP_KERNEL));
        if (!tz->tzp) {
            kfree(tz);
            return ERR_PTR<thermal_zone_device>(-ENOMEM);
        }
    }

    INIT_LIST_HEAD(&tz->thermal_instances);
    INIT_LIST_HEAD(&tz->node);
    ida_init(&tz->ida);
    __mutex_init(&tz->lock, "&tz->lock", nullptr);
    init_completion(&tz->removal);
    int id = ida_alloc(&thermal_tz_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(tz->tzp);
        kfree(tz);
        return ERR_PTR<thermal_zone_device>(id);
    }
    tz->id = id;
    strscpy(tz->type, type, sizeof(tz->type));

    // Writes into the caller's ops, which therefore must be writable. handle_thermal_trip calls
    // critical without a null test and depends on this.
    if (!ops->critical)
        ops->critical = thermal_zone_device_critical;
    tz->ops = ops;
    tz->devdata = devdata;
    tz->trips = trips;
    tz->num_trips = num_trips;
    tz->passive_delay_jiffies = delay_to_jiffies(passive_delay);
    tz->polling_delay_jiffies = delay_to_jiffies(polling_delay);

    int result = thermal_zone_create_device_groups(tz);
    if (result) {
        ida_free(&thermal_tz_ida, unsigned(id));
        kfree(tz->tzp);
        kfree(tz);
        return ERR_PTR<thermal_zone_device>(result);
    }
    atomic_set(&tz->need_update, 1);
    tz->dev.cls = thermal_class;
    dev_set_name(&tz->dev, "thermal_zone%d", tz->id);

    // Set before the device is registered, so that nobody who reaches the zone through it takes
    // the zeros from kzalloc for a real reading or real limits.
    tz->temperature = THERMAL_TEMP_INVALID;
    tz->prev_low_trip = -INT_MAX;
    tz->prev_high_trip = INT_MAX;

    // Up to here a failure frees the zone by hand. From here on the device's reference count owns
    // it, even when device_register fails, so the error paths go through put_zone_device.
    result = device_register(&tz->dev);
    if (result) {
        ida_free(&thermal_tz_ida, unsigned(id));
        put_zone_device(tz);
        return ERR_PTR<thermal_zone_device>(result);
    }

    for (int i = 0; i < num_trips; i++) {
        thermal_trip trip;
        // A trip that cannot be read or has temperature 0 is switched off: trip 2 sets bit 2, that
        // is 0x4. This is decided once, at registration.
        if (__thermal_zone_get_trip(tz, i, &trip) || !trip.temperature)
            tz->trips_disabled |= 1u << i;
    }

    {
        mutex_guard guard(&thermal_governor_lock);
        // Lookup and bind share one lock section so that the governor cannot vanish between them.
        // A named governor that is not registered yet gives null, which is no error: the zone
        // starts without one and thermal_register_governor binds it later.
        thermal_governor* gov = tz->tzp ? __find_governor(tz->tzp->governor_name) : def_governor;
        result = thermal_set_governor(tz, gov);
    }
    if (result) {
        ida_free(&thermal_tz_ida, unsigned(id));
        // Registration succeeded, so the device must be taken out of the system before its
        // reference is dropped. The zone is not on the list yet and has no bindings to undo.
        device_del(&tz->dev);
        put_zone_device(tz);
        return ERR_PTR<thermal_zone_device>(result);
    }

    {
        // Listing and binding form one lock section. A cooling device registering at the same time
        // is either already on its list and bound here, or finds this zone and binds itself, so no
        // pair is missed or bound twice. The zone is listed first because binding refuses an
        // unlisted one.
        mutex_guard thermal_list_held(&thermal_list_lock);
        {
            mutex_guard guard(&tz->lock);
            list_add_tail(&tz->node, &thermal_tz_list);
        }
        for (list_head* pos = thermal_cdev_list.next; pos != &thermal_cdev_list; pos = pos->next)
            bind_cdev_to_tz(tz, list_entry(pos, thermal_cooling_device, node));
    }

    INIT_DELAYED_WORK(&tz->poll_queue, thermal_zone_device_check);
    // need_update starts at 1 and is set again by each new binding. The exchange lets just one
    // caller claim the update, since a cooling device registering meanwhile may have done it
    // already.
    if (atomic_cmpxchg(&tz->need_update, 1, 0))
        thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
    return tz;
}
EXPORT_SYMBOL_GPL(thermal_zone_device_register_with_trips);

thermal_zone_device* thermal_tripless_zone_device_register(const char* type, void* devdata,
                                                           thermal_zone_device_ops* ops,
                                                           const thermal_zone_params* tzp)
{
    // With both delays 0 the zone does not poll by itself; it is read when something asks for an
    // update.
    return thermal_zone_device_register_with_trips(type, nullptr, 0, 0, devdata, ops, tzp, 0, 0);
}
EXPORT_SYMBOL_GPL(thermal_tripless_zone_device_register);

// Null, or a zone that is not listed, is ignored. The call may sleep, and it returns only after
// the zone has been freed, so the caller must hold none of the locks used here and must not touch
// tz afterwards.
void thermal_zone_device_unregister(thermal_zone_device* tz)
{
    if (!tz)
        return;
    mutex_lock(&thermal_list_lock);
    if (!tz_is_listed(tz)) {
        mutex_unlock(&thermal_list_lock);
        return;
    }
    {
        mutex_guard guard(&tz->lock);
        // list_del_init and not list_del, because thermal_zone_is_present tests for an empty node.
        // From here on thermal_zone_device_update skips the zone, so a poll that runs now does not
        // arm another.
        list_del_init(&tz->node);
    }
    for (list_head* pos = thermal_cdev_list.next; pos != &thermal_cdev_list; pos = pos->next)
        if (tz->ops->unbind)
            tz->ops->unbind(tz, list_entry(pos, thermal_cooling_device, node));
    mutex_unlock(&thermal_list_lock);

    // Waits for a running poll, which takes tz->lock, so it has to come after the locks are
    // released. It also has to come before the zone is freed, since the work item is part of it.
    cancel_delayed_work_sync(&tz->poll_queue);
    ida_free(&thermal_tz_ida, unsigned(tz->id));
    ida_destroy(&tz->ida);
    device_del(&tz->dev);
    put_zone_device(tz);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_unregister);

thermal_zone_device* thermal_zone_get_zone_by_name(const char* name)
{
    if (!name)
        return ERR_PTR<thermal_zone_device>(-EINVAL);
    thermal_zone_device* ref = nullptr;
    int found = 0;
    {
        mutex_guard guard(&thermal_list_lock);
        for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next) {
            thermal_zone_device* tz = list_entry(pos, thermal_zone_device, node);
            if (thermal_name_eq(name, tz->type)) {
                found++;
                ref = tz;
            }
        }
    }
    if (found == 0)
        return ERR_PTR<thermal_zone_device>(-ENODEV);
    // Registration does not demand unique types, so a name shared by several zones is reported as
    // -EEXIST instead of picking one of them.
    if (found > 1)
        return ERR_PTR<thermal_zone_device>(-EEXIST);
    return ref;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_zone_by_name);

void* thermal_zone_device_priv(thermal_zone_device* tz) { return tz->devdata; }
EXPORT_SYMBOL_GPL(thermal_zone_device_priv);

const char* thermal_zone_device_type(thermal_zone_device* tz) { return tz->type; }
EXPORT_SYMBOL_GPL(thermal_zone_device_type);

int thermal_zone_device_id(thermal_zone_device* tz) { return tz->id; }
EXPORT_SYMBOL_GPL(thermal_zone_device_id);

device* thermal_zone_device_dev(thermal_zone_device* tz) { return &tz->dev; }
EXPORT_SYMBOL_GPL(thermal_zone_device_dev);

// ---- Cooling devices -------------------------------------------------------

namespace {

thermal_cooling_device* __thermal_cooling_device_register(device_node* np, const char* type, void* devdata,
                                                          const thermal_cooling_device_ops* ops)
{
    // These three callbacks are mandatory, so later code such as thermal_cooling_device_update
    // calls them without a test.
    if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
        return ERR_PTR<thermal_cooling_device>(-EINVAL);
    if (!thermal_class)
        return ERR_PTR<thermal_cooling_device>(-ENODEV);
    auto* cdev = static_cast<thermal_cooling_device*>(kzalloc(sizeof(thermal_cooling_device), GFP_KERNEL));
    if (!cdev)
        return ERR_PTR<thermal_cooling_device>(-ENOMEM);
    int id = ida_alloc(&thermal_cdev_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(cdev);
        return ERR_PTR<thermal_cooling_device>(id);
    }
    cdev->id = id;
    // A missing type becomes an empty string, so the %s in the binding error message gets a valid
    // pointer.
    cdev->type = kstrdup(type ? type : "", GFP_KERNEL);
    if (!cdev->type) {
        ida_free(&thermal_cdev_ida, unsigned(id));
        kfree(cdev);
        return ERR_PTR<thermal_cooling_device>(-ENOMEM);
    }
    __mutex_init(&cdev->lock, "&cdev->lock", nullptr);
    INIT_LIST_HEAD(&cdev->thermal_instances);
    INIT_LIST_HEAD(&cdev->node);
    cdev->np = np;
    cdev->ops = ops;
    cdev->updated = false;
    cdev->devdata = devdata;
    // Asked after devdata is set, because the driver's callback may need it, and before any
    // binding, because bindings are checked against max_state.
    int ret = ops->get_max_state(cdev, &cdev->max_state);
    if (ret) {
        kfree(cdev->type);
        ida_free(&thermal_cdev_ida, unsigned(id));
        kfree(cdev);
        return ERR_PTR<thermal_cooling_device>(ret);
    }

    thermal_cooling_device_setup_sysfs(cdev);
    cdev->dev.cls = thermal_class;
    dev_set_name(&cdev->dev, "cooling_device%d", cdev->id);
    // Failures before this call free the record by hand. Afterwards only dropping the reference
    // may do so, even if the registration failed.
    ret = device_register(&cdev->dev);
    if (ret) {
        // The release frees the type, the id and the record.
        put_device(&cdev->dev);
        return ERR_PTR<thermal_cooling_device>(ret);
    }

    // The counterpart of the zone's registration: one lock section lists the device, binds it to
    // the zones and updates them. It is listed first because binding checks for that.
    mutex_guard guard(&thermal_list_lock);
    list_add(&cdev->node, &thermal_cdev_list);
    for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next)
        bind_cdev_to_tz(list_entry(pos, thermal_zone_device, node), cdev);
    for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next) {
        thermal_zone_device* tz = list_entry(pos, thermal_zone_device, node);
        // Only zones still marked get an update, which are mainly those that have just gained a
        // binding. Claiming the mark keeps a zone from being updated twice for it.
        if (atomic_cmpxchg(&tz->need_update, 1, 0))
            thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
    }
    return cdev;
}

// res is the devres memory holding the pointer to the cooling device, not the device itself.
void thermal_cooling_device_release(device*, void* res)
{
    thermal_cooling_device_unregister(*static_cast<thermal_cooling_device**>(res));
}

}  // namespace

thermal_cooling_device* thermal_cooling_device_register(const char* type, void* devdata,
                                                        const thermal_cooling_device_ops* ops)
{
    return __thermal_cooling_device_register(nullptr, type, devdata, ops);
}
EXPORT_SYMBOL(thermal_cooling_device_register);

thermal_cooling_device* thermal_of_cooling_device_register(device_node* np, const char* type, void* devdata,
                                                           const thermal_cooling_device_ops* ops)
{
    return __thermal_cooling_device_register(np, type, devdata, ops);
}
EXPORT_SYMBOL(thermal_of_cooling_device_register);

thermal_cooling_device* devm_thermal_of_cooling_device_register(device* dev, device_node* np, const char* type,
                                                                void* devdata,
                                                                const thermal_cooling_device_ops* ops)
{
    // Allocated before the registration, so that nothing can fail once the device exists and no
    // registration has to be undone. After devres_add the device is unregistered when dev's
    // managed resources are released.
    auto** ptr = static_cast<thermal_cooling_device**>(
        devres_alloc(thermal_cooling_device_release, sizeof(thermal_cooling_device*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<thermal_cooling_device>(-ENOMEM);
    thermal_cooling_device* tcd = __thermal_cooling_device_register(np, type, devdata, ops);
    if (IS_ERR(tcd)) {
        devres_free(ptr);
        return tcd;
    }
    *ptr = tcd;
    devres_add(dev, ptr);
    return tcd;
}
EXPORT_SYMBOL(devm_thermal_of_cooling_device_register);

void thermal_cooling_device_unregister(thermal_cooling_device* cdev)
{
    if (!cdev)
        return;
    mutex_lock(&thermal_list_lock);
    // Makes null, an error pointer or a device that was already removed harmless to pass. Once
    // unlisted, the device is refused by new bindings, and the loop below can then take the
    // existing ones apart.
    if (!cdev_is_listed(cdev)) {
        mutex_unlock(&thermal_list_lock);
        return;
    }
    list_del_init(&cdev->node);
    for (list_head* pos = thermal_tz_list.next; pos != &thermal_tz_list; pos = pos->next) {
        thermal_zone_device* tz = list_entry(pos, thermal_zone_device, node);
        if (tz->ops->unbind)
            tz->ops->unbind(tz, cdev);
    }
    mutex_unlock(&thermal_list_lock);
    thermal_cooling_device_destroy_sysfs(cdev);
    device_unregister(&cdev->dev);
}
EXPORT_SYMBOL(thermal_cooling_device_unregister);

void thermal_cooling_device_update(thermal_cooling_device* cdev)
{
    // Holding the list lock for the whole update keeps the device from being unregistered
    // meanwhile.
    mutex_guard thermal_list_held(&thermal_list_lock);
    if (!cdev_is_listed(cdev))
        return;
    {
        mutex_guard guard(&cdev->lock);
        // Fits the bindings to a new maximum. If it drops from 10 to 7, a binding with lower 8,
        // upper 10 and target 9 ends with all three at 7. If it rises from 10 to 12, upper follows
        // only when it was bound without a limit; a fixed upper of 10 stays. When the driver
        // reports an error, the bindings are left alone.
        if (!cdev->ops->get_max_state(cdev, &cdev->max_state)) {
            thermal_cooling_device_stats_reinit(cdev);
            for (list_head* pos = cdev->thermal_instances.next; pos != &cdev->thermal_instances; pos = pos->next) {
                thermal_instance* ti = list_entry(pos, thermal_instance, cdev_node);
                if (ti->upper == cdev->max_state)
                    continue;
                if (ti->upper < cdev->max_state) {
                    if (ti->upper_no_limit)
                        ti->upper = cdev->max_state;
                    continue;
                }
                ti->upper = cdev->max_state;
                if (ti->lower > ti->upper)
                    ti->lower = ti->upper;
                // THERMAL_NO_TARGET is a marker and not a state, so it must not be clamped into a
                // real request.
                if (ti->target != THERMAL_NO_TARGET && ti->target > ti->upper)
                    ti->target = ti->upper;
            }
        }
    }
}
EXPORT_SYMBOL(thermal_cooling_device_update);

// ---- Bindings ----------------------------------------------------------------

int thermal_zone_bind_cooling_device(thermal_zone_device* tz, int trip_index, thermal_cooling_device* cdev,
                                     unsigned long upper, unsigned long lower, unsigned int weight)
{
    // Meant to be called from ops->bind, which the core runs with thermal_list_lock held. It ties
    // one trip of the zone to the cooling device and allows it the states from lower to upper.
    if (trip_index < 0 || trip_index >= tz->num_trips)
        return -EINVAL;
    // Zones and cooling devices meet with the list lock held, so the lists
    // are stable here.
    if (!tz_is_listed(tz) || !cdev_is_listed(cdev))
        return -EINVAL;
    const thermal_trip* trip = &tz->trips[trip_index];

    bool upper_no_limit = false;
    // With max_state 10, two THERMAL_NO_LIMIT values give the range 0 to 10, while an explicit
    // upper of 12 is refused. upper_no_limit records the open end so that
    // thermal_cooling_device_update can raise it later.
    if (lower == THERMAL_NO_LIMIT)
        lower = 0;
    if (upper == THERMAL_NO_LIMIT) {
        upper = cdev->max_state;
        upper_no_limit = true;
    }
    if (lower > upper || upper > cdev->max_state)
        return -EINVAL;

    auto* dev = static_cast<thermal_instance*>(kzalloc(sizeof(thermal_instance), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    dev->tz = tz;
    dev->cdev = cdev;
    dev->trip = trip;
    dev->upper = upper;
    dev->upper_no_limit = upper_no_limit;
    dev->lower = lower;
    dev->target = THERMAL_NO_TARGET;
    dev->weight = weight;

    // The id is unique within the zone and forms the sysfs names, such as cdev0, cdev0_trip_point
    // and cdev0_weight. One cooling device can thus be bound to several trips without a name
    // clash.
    int result = ida_alloc(&tz->ida, GFP_KERNEL);
    if (result < 0) {
        kfree(dev);
        return result;
    }
    dev->id = result;
    snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
    result = sysfs_create_link(&tz->dev.kobj, &cdev->dev.kobj, dev->name);
    if (result)
        goto release_id;

    snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
    // The attribute points at the name stored inside the instance, so the file must be removed
    // before the instance is freed.
    dev->attr = {{dev->attr_name, 0444}, trip_point_show, nullptr};
    result = device_create_file(&tz->dev, &dev->attr);
    if (result)
        goto remove_link;

    snprintf(dev->weight_attr_name, sizeof(dev->weight_attr_name), "cdev%d_weight", dev->id);
    dev->weight_attr = {{dev->weight_attr_name, 0644}, weight_show, weight_store};
    result = device_create_file(&tz->dev, &dev->weight_attr);
    if (result)
        goto remove_trip_file;

    {
        mutex_guard tz_lock(&tz->lock);
        mutex_guard guard(&cdev->lock);
        // Checked under both locks, together with the insertion, so two callers cannot both add
        // the same trip and device. A duplicate gets -EEXIST and everything built above is taken
        // down again.
        if (__find_thermal_instance(tz, trip, cdev))
            result = -EEXIST;
        if (!result) {
            list_add_tail(&dev->tz_node, &tz->thermal_instances);
            list_add_tail(&dev->cdev_node, &cdev->thermal_instances);
            // Tells the registration that caused this binding to run an update, so the governor
            // gets to see the new instance.
            atomic_set(&tz->need_update, 1);
            thermal_cooling_device_stats_reinit(cdev);
        }
    }
    if (!result)
        return 0;

    // Undoes the steps in reverse order; each label is entered by the failure of the step after
    // the one it undoes.
    device_remove_file(&tz->dev, &dev->weight_attr);
remove_trip_file:
    device_remove_file(&tz->dev, &dev->attr);
remove_link:
    sysfs_remove_link(&tz->dev.kobj, dev->name);
release_id:
    ida_free(&tz->ida, unsigned(dev->id));
    kfree(dev);
    return result;
}
EXPORT_SYMBOL(thermal_zone_bind_cooling_device);

int thermal_zone_unbind_cooling_device(thermal_zone_device* tz, int trip_index, thermal_cooling_device* cdev)
{
    // Does not check that the zone or device is listed, because both unregister paths take theirs
    // off the list before they call ops->unbind.
    if (trip_index < 0 || trip_index >= tz->num_trips)
        return -ENODEV;
    const thermal_trip* trip = &tz->trips[trip_index];
    mutex_lock(&tz->lock);
    mutex_lock(&cdev->lock);
    thermal_instance* found = __find_thermal_instance(tz, trip, cdev);
    if (found) {
        // Once off both lists the instance belongs to this call alone. The files are removed after
        // the locks are dropped: removal waits for running show and store handlers, which would
        // deadlock if one of them wanted these locks.
        list_del(&found->tz_node);
        list_del(&found->cdev_node);
    }
    mutex_unlock(&cdev->lock);
    mutex_unlock(&tz->lock);
    if (!found)
        return -ENODEV;
    device_remove_file(&tz->dev, &found->weight_attr);
    device_remove_file(&tz->dev, &found->attr);
    sysfs_remove_link(&tz->dev.kobj, found->name);
    ida_free(&tz->ida, unsigned(found->id));
    kfree(found);
    return 0;
}
EXPORT_SYMBOL(thermal_zone_unbind_cooling_device);

// ---- Start-up ----------------------------------------------------------------

namespace {

thermal_governor* const builtin_governors[] = {&thermal_gov_step_wise};

// Undoes the first count registrations. thermal_init passes the index of the governor that failed,
// so with i = 1 only entry 0 is removed.
void thermal_unregister_governors(int count)
{
    for (int i = 0; i < count; i++)
        thermal_unregister_governor(builtin_governors[i]);
}

// Governors come before the class: zones cannot register until thermal_class is set, so the first
// zone already finds a default governor if one was registered. Each failure removes what was set
// up before it.
int thermal_init()
{
    int n = int(ARRAY_SIZE(builtin_governors));
    for (int i = 0; i < n; i++) {
        int ret = thermal_register_governor(builtin_governors[i]);
        if (ret) {
            pr_err("thermal_sys: Failed to register governor: '%s'\n", builtin_governors[i]->name);
            thermal_unregister_governors(i);
            return ret;
        }
        pr_info("thermal_sys: Registered thermal governor '%s'\n", builtin_governors[i]->name);
    }

    auto* cls = static_cast<device_class*>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls) {
        thermal_unregister_governors(n);
        return -ENOMEM;
    }
    cls->name = "thermal";
    cls->dev_release = thermal_release;
    int ret = class_register(cls);
    if (ret) {
        kfree(cls);
        thermal_unregister_governors(n);
        return ret;
    }
    thermal_class = cls;
    return 0;
}
// Postcore runs ahead of the ordinary device initcalls, so drivers that register there find the
// class in place.
postcore_initcall(thermal_init);

}  // namespace

}  // namespace orvek
