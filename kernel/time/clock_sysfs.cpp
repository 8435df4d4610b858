// The sysfs views of the clock selection: /sys/devices/system/clocksource/
// clocksource0 (the source timekeeping reads, the ones offered, unbinding
// one) and /sys/devices/system/clockevents/clockevent0 (the tick device and
// unbinding one). The selection rules and their locks are the owners'; these
// files only pass the text in and out.
#include <orvek/device.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/sysfs.h>

#include "time_internal.h"

namespace orvek {

namespace {

// ---- clocksource0 ------------------------------------------------------------

ssize_t current_clocksource_show(device*, device_attribute*, char* buf)
{
    // The name is an empty string until a source has been chosen, so the file then reads as a bare
    // newline.
    return sysfs_emit(buf, "%s\n", clocksource_current_name());
}

ssize_t current_clocksource_store(device*, device_attribute*, const char* buf, size_t count)
{
    // The result goes back to the writer unchanged: the full count, trailing newline included, or
    // a negative error. Returning less than count would make user space write the rest again as a
    // second name.
    return clocksource_set_current(buf, count);
}

ssize_t unbind_clocksource_store(device*, device_attribute*, const char* buf, size_t count)
{
    return clocksource_unbind_by_name(buf, count);
}

ssize_t available_clocksource_show(device*, device_attribute*, char* buf)
{
    // A sysfs show buffer is one page, so PAGE_SIZE is the limit the list of names is cut to.
    return clocksource_show_available(buf, PAGE_SIZE);
}

const device_attribute dev_attr_current_clocksource = {
    {"current_clocksource", 0644}, current_clocksource_show, current_clocksource_store};
// Mode 0200 gives no read permission, which is why the show callback can be null.
const device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr,
                                                      unbind_clocksource_store};
const device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444},
                                                         available_clocksource_show, nullptr};

// The null entry ends the array; sysfs walks it without a count. The casts are needed because the
// attributes are const while the array holds plain pointers.
attribute* clocksource_attrs[] = {
    const_cast<attribute*>(&dev_attr_current_clocksource.attr),
    const_cast<attribute*>(&dev_attr_unbind_clocksource.attr),
    const_cast<attribute*>(&dev_attr_available_clocksource.attr),
    nullptr,
};
const attribute_group clocksource_group = {.attrs = clocksource_attrs};
const attribute_group* clocksource_groups[] = {&clocksource_group, nullptr};

// The device name is dev_name followed by the device id, so id 0 gives "clocksource0".
const bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
device device_clocksource;

// ---- clockevent0 -------------------------------------------------------------

ssize_t current_device_show(device*, device_attribute*, char* buf)
{
    return clockevents_show_current_device(buf, PAGE_SIZE);
}

ssize_t unbind_device_store(device*, device_attribute*, const char* buf, size_t count)
{
    return clockevents_unbind_by_name(buf, count);
}

const device_attribute dev_attr_current_device = {{"current_device", 0444}, current_device_show, nullptr};
const device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, unbind_device_store};

attribute* clockevents_attrs[] = {
    const_cast<attribute*>(&dev_attr_current_device.attr),
    const_cast<attribute*>(&dev_attr_unbind_device.attr),
    nullptr,
};
const attribute_group clockevents_group = {.attrs = clockevents_attrs};
const attribute_group* clockevents_groups[] = {&clockevents_group, nullptr};

// The two names differ on purpose of the path: the directory is "clockevents", the device in it
// "clockevent0".
const bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
device tick_percpu_device;

// Registers the subsystem and its one device (number 0); when the device
// cannot be registered the subsystem goes again.
int register_clock_device(const bus_type* subsys, device* dev, const attribute_group** groups)
{
    // The bus must exist before a device can be put on it, so a failure here returns with nothing
    // to undo.
    int err = subsys_system_register(subsys, nullptr);
    if (err)
        return err;
    // Id, bus and groups have to be set before device_register(), which builds the device name and
    // creates the attribute files from them.
    dev->id = 0;
    dev->bus = subsys;
    dev->groups = groups;
    err = device_register(dev);
    if (err)
        bus_unregister(subsys);
    return err;
}

__init int init_clocksource_sysfs()
{
    return register_clock_device(&clocksource_subsys, &device_clocksource, clocksource_groups);
}
// Device initcalls run after fs initcalls, so clocksource_done_booting() has already made its
// selection when these files appear.
device_initcall(init_clocksource_sysfs);

__init int clockevents_init_sysfs()
{
    return register_clock_device(&clockevents_subsys, &tick_percpu_device, clockevents_groups);
}
device_initcall(clockevents_init_sysfs);

}  // namespace

}  // namespace orvek
