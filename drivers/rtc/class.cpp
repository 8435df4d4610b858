// The RTC class: allocation of "rtc%d" devices (a parent's "rtc" alias
// first), registration with the start-year extension and the alarm the
// hardware already holds, unregistration when the parent unbinds, lookup by
// name, and setting the system clock from "rtc0".
#define pr_fmt(fmt) "rtc_core: " fmt

#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "rtc_core.h"

namespace orvek {

// Null until rtc_core_init has succeeded, which rtc_class_open checks before searching.
device_class* rtc_class;

namespace {

DEFINE_IDA(rtc_ida);

// Runs when the last reference is dropped. The number is given back only here, so no new clock can
// take it while someone still holds this one.
void rtc_device_release(device* dev)
{
    rtc_device* rtc = to_rtc_device(dev);
    rtc_timers_drop(rtc);
    ida_free(&rtc_ida, unsigned(rtc->id));
    kfree(rtc);
}

rtc_device* rtc_allocate_device()
{
    // Zeroed memory matters: a driver that sets no range leaves both bounds at 0, which is treated
    // as unknown.
    auto* rtc = static_cast<rtc_device*>(kzalloc(sizeof(rtc_device), GFP_KERNEL));
    if (!rtc)
        return nullptr;
    // From here on the structure is reference counted and has to be released with put_device, not
    // kfree.
    device_initialize(&rtc->dev);
    // Setting a time takes about 5 ms past the full second the new time
    // names: the driver writes that much before it.
    rtc->set_offset_nsec = NSEC_PER_SEC + 5 * NSEC_PER_MSEC;
    rtc->irq_freq = 1;
    rtc->max_user_freq = RTC_MAX_USER_FREQ;
    rtc->dev.cls = rtc_class;
    rtc->dev.groups = rtc_get_dev_attribute_groups();
    rtc->dev.release = rtc_device_release;
    mutex_init(&rtc->ops_lock);
    spin_lock_init(&rtc->irq_lock);
    init_waitqueue_head(&rtc->irq_queue);
    rtc_timers_prepare(rtc);
    // Both features are assumed at first; registration clears the alarm bit when the driver has no
    // `set_alarm`.
    set_bit(RTC_FEATURE_ALARM, &rtc->features);
    set_bit(RTC_FEATURE_UPDATE_INTERRUPT, &rtc->features);
    return rtc;
}

// The parent's "rtc" alias, or that of the parent's parent; -1 without one.
int rtc_device_get_id(device* dev)
{
    int of_id = -1;
    if (dev->of_node)
        of_id = of_alias_get_id(dev->of_node, "rtc");
    else if (dev->parent && dev->parent->of_node)
        of_id = of_alias_get_id(dev->parent->of_node, "rtc");
    if (of_id >= 0) {
        // A range of one number asks for exactly the alias. If it is taken, the code warns and
        // falls through to any free number, so a clash does not stop the clock from being
        // allocated.
        int id = ida_alloc_range(&rtc_ida, unsigned(of_id), unsigned(of_id), GFP_KERNEL);
        if (id >= 0)
            return id;
        dev_warn(dev, "/aliases ID %d not available\n", of_id);
    }
    return ida_alloc(&rtc_ida, GFP_KERNEL);
}

// Drops the reference that device_initialize created. The memory stays while a caller of
// rtc_class_open still holds its own.
void devm_rtc_release_device(void* res) { put_device(&static_cast<rtc_device*>(res)->dev); }

void devm_rtc_unregister_device(void* data)
{
    rtc_device* rtc = static_cast<rtc_device*>(data);
    // Removal and clearing `ops` happen under one lock, so code that takes `ops_lock` sees either
    // a working clock or one without operations. The structure itself outlives this call.
    mutex_guard guard(&rtc->ops_lock);
    rtc_device_del(rtc);
    rtc->ops = nullptr;
}

// The "start-year" property extends a clock whose range is known.
void rtc_device_get_offset(rtc_device* rtc)
{
    if (rtc->range_min >= 0 && static_cast<u64>(rtc->range_min) == rtc->range_max)
        return;
    u32 start_year;
    if (!rtc->dev.parent || !rtc->dev.parent->of_node ||
        of_property_read_u32(rtc->dev.parent->of_node, "start-year", &start_year))
        return;
    rtc_range r = rtc_range_of(rtc);
    rtc_range_extend(&r, start_year);
    rtc->start_secs = r.start_secs;
    rtc->offset_secs = r.offset_secs;
    rtc->set_start_time = r.set_start_time;
}

// Sets the system clock from the clock just registered as "rtc0".
int rtc_hctosys(rtc_device* rtc)
{
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
        return err;
    }
    // The clock reports whole seconds, so the true time lies up to one second later. Adding half a
    // second limits that error to about half a second either way.
    timespec64 tv64 = {.tv_sec = rtc_tm_to_time64(&tm), .tv_nsec = NSEC_PER_SEC >> 1};
    if (tv64.tv_sec > 2147483647)
        return -ERANGE;
    err = do_settimeofday64(&tv64);
    dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm,
             static_cast<long long>(tv64.tv_sec));
    return err;
}

}  // namespace

// The returned clock belongs to `dev`, which drops its reference on unbinding; the caller must not
// free it. Failures come back as error pointers, never as null.
rtc_device* devm_rtc_allocate_device(device* dev)
{
    int id = rtc_device_get_id(dev);
    if (id < 0)
        return static_cast<rtc_device*>(ERR_PTR(id));
    rtc_device* rtc = rtc_allocate_device();
    if (!rtc) {
        // The number is not yet stored in a clock, so no release function would give it back.
        ida_free(&rtc_ida, unsigned(id));
        return static_cast<rtc_device*>(ERR_PTR(-ENOMEM));
    }
    // Set before anything below can fail, because rtc_device_release frees this number.
    rtc->id = id;
    rtc->dev.parent = dev;
    int err = dev_set_name(&rtc->dev, "rtc%d", id);
    if (!err)
        err = devm_add_action(dev, devm_rtc_release_device, rtc);
    if (err) {
        // Ends in rtc_device_release, which frees both the number and the memory.
        put_device(&rtc->dev);
        return static_cast<rtc_device*>(ERR_PTR(err));
    }
    return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_allocate_device);

// The caller must have set `ops`, and any range, before this call. Features are settled and the
// range extended before the alarm and time are first read.
int __devm_rtc_register_device(module* owner, rtc_device* rtc)
{
    if (!rtc->ops) {
        dev_dbg(&rtc->dev, "no ops set\n");
        return -EINVAL;
    }
    if (!rtc->ops->set_alarm)
        clear_bit(RTC_FEATURE_ALARM, &rtc->features);
    if (rtc->ops->set_offset)
        set_bit(RTC_FEATURE_CORRECTION, &rtc->features);
    rtc->owner = owner;
    rtc_device_get_offset(rtc);

    // The alarm the hardware holds becomes the alarm timer.
    rtc_wkalrm alrm;
    // An unreadable or invalid alarm is skipped and does not fail the registration.
    if (!__rtc_read_alarm(rtc, &alrm) && !rtc_valid_tm(&alrm.time))
        rtc_initialize_alarm(rtc, &alrm);

    int err = rtc_device_add(rtc);
    if (err)
        return err;
    dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));

    // The result is only stored for the "hctosys" attribute; a clock that cannot set the system
    // time still registers.
    if (strcmp(dev_name(&rtc->dev), "rtc0") == 0)
        rtc->hctosys_ret = rtc_hctosys(rtc);
    else
        rtc->hctosys_ret = -ENODEV;

    // Managed actions run in reverse order, so this one, added after the action from allocation,
    // removes the device before its reference is dropped.
    err = devm_add_action(rtc->dev.parent, devm_rtc_unregister_device, rtc);
    if (err) {
        // The action was not recorded, so the removal is done by hand. The reference is still
        // dropped by the allocation's action.
        devm_rtc_unregister_device(rtc);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(__devm_rtc_register_device);

rtc_device* devm_rtc_device_register(device* dev, const char*, const rtc_class_ops* ops, module* owner)
{
    rtc_device* rtc = devm_rtc_allocate_device(dev);
    if (IS_ERR(rtc))
        return rtc;
    rtc->ops = ops;
    int err = __devm_rtc_register_device(owner, rtc);
    // No cleanup is needed here: the parent already owns the clock and releases it on unbinding.
    if (err)
        return static_cast<rtc_device*>(ERR_PTR(err));
    return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_device_register);

// On success the caller holds a reference to the device and one to the driver's module, and gives
// both back through rtc_class_close. Null means no such clock or a module that is going away.
rtc_device* rtc_class_open(const char* name)
{
    if (!rtc_class)
        return nullptr;
    device* dev = class_find_device(rtc_class, nullptr, name, device_match_name);
    if (!dev)
        return nullptr;
    rtc_device* rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}
EXPORT_SYMBOL_GPL(rtc_class_open);

void rtc_class_close(rtc_device* rtc)
{
    module_put(rtc->owner);
    put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_class_close);

int rtc_core_init()
{
    rtc_class = class_create("rtc");
    if (IS_ERR(rtc_class)) {
        pr_err("couldn't create class\n");
        int err = int(PTR_ERR(rtc_class));
        // An error pointer would pass the null test in rtc_class_open, so it is replaced.
        rtc_class = nullptr;
        return err;
    }
    rtc_dev_init();
    return 0;
}

namespace {

__init int rtc_init() { return rtc_core_init(); }

}  // namespace

// This level runs before ordinary device initcalls, so the class exists when built-in drivers at
// that level allocate clocks.
subsys_initcall(rtc_init);

}  // namespace orvek
