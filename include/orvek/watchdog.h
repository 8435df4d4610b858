// Watchdog devices: a hardware watchdog driver registers a watchdog_device;
// the core numbers it, offers it to user space as "watchdog%d" (and, for
// number 0, as the misc device "watchdog") and feeds hardware that runs
// while nobody has it open from the kernel worker "watchdogd".
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/types.h>
#include <orvek/watchdog_abi.h>

namespace orvek {

struct attribute_group;
struct device;
struct module;
struct watchdog_core_data;
struct watchdog_device;

static_assert(sizeof(watchdog_info) == 40);

// The legacy node's misc minor and the number of "watchdog%d" devices.
constexpr int WATCHDOG_MINOR = 130;
constexpr int MAX_DOGS = 32;

struct watchdog_ops {
    module* owner;
    int (*start)(watchdog_device* wdd);
    int (*stop)(watchdog_device* wdd);
    int (*ping)(watchdog_device* wdd);
    unsigned int (*status)(watchdog_device* wdd);
    int (*set_timeout)(watchdog_device* wdd, unsigned int timeout);
    int (*set_pretimeout)(watchdog_device* wdd, unsigned int pretimeout);
    unsigned int (*get_timeleft)(watchdog_device* wdd);
    int (*restart)(watchdog_device* wdd, unsigned long action, void* data);
    long (*ioctl)(watchdog_device* wdd, unsigned int cmd, unsigned long arg);
};

// Bits of watchdog_device::status.
constexpr unsigned WDOG_ACTIVE = 0;             // started by user space
constexpr unsigned WDOG_NO_WAY_OUT = 1;         // cannot be stopped once started
constexpr unsigned WDOG_STOP_ON_REBOOT = 2;     // stopped when the system goes down
constexpr unsigned WDOG_HW_RUNNING = 3;         // the hardware runs
constexpr unsigned WDOG_STOP_ON_UNREGISTER = 4; // stopped when the driver unregisters
constexpr unsigned WDOG_NO_PING_ON_SUSPEND = 5;

struct watchdog_device {
    int id;
    device* parent;
    const attribute_group** groups;
    const watchdog_info* info;
    const watchdog_ops* ops;
    const void* gov;  // pretimeout governor: none in this build
    unsigned int bootstatus;
    unsigned int timeout;
    unsigned int pretimeout;
    unsigned int min_timeout;
    unsigned int max_timeout;
    unsigned int min_hw_heartbeat_ms;
    unsigned int max_hw_heartbeat_ms;
    notifier_block reboot_nb;
    notifier_block restart_nb;
    notifier_block pm_nb;
    void* driver_data;
    watchdog_core_data* wd_data;
    unsigned long status;
    list_head deferred;
};

inline bool watchdog_active(const watchdog_device* wdd) { return wdd->status & (1ul << WDOG_ACTIVE); }
inline bool watchdog_hw_running(const watchdog_device* wdd) { return wdd->status & (1ul << WDOG_HW_RUNNING); }
inline void watchdog_set_nowayout(watchdog_device* wdd, bool nowayout)
{
    if (nowayout)
        wdd->status |= 1ul << WDOG_NO_WAY_OUT;
}
inline void watchdog_stop_on_reboot(watchdog_device* wdd) { wdd->status |= 1ul << WDOG_STOP_ON_REBOOT; }
inline void watchdog_stop_on_unregister(watchdog_device* wdd) { wdd->status |= 1ul << WDOG_STOP_ON_UNREGISTER; }
inline void watchdog_set_drvdata(watchdog_device* wdd, void* data) { wdd->driver_data = data; }
inline void* watchdog_get_drvdata(watchdog_device* wdd) { return wdd->driver_data; }

// A timeout t is out of range when its milliseconds would not fit in 32
// bits, when it is below min_timeout, or (for hardware without a heartbeat
// limit) above a set max_timeout.
inline bool watchdog_timeout_invalid(const watchdog_device* wdd, unsigned int t)
{
    return t > 0xffffffffu / 1000 || t < wdd->min_timeout ||
           (!wdd->max_hw_heartbeat_ms && wdd->max_timeout && t > wdd->max_timeout);
}
inline bool watchdog_pretimeout_invalid(const watchdog_device* wdd, unsigned int t)
{
    return t && wdd->timeout && t >= wdd->timeout;
}

ORVEK_C_BEGIN
// 0 or a negative error. Before the core's start-up the device is queued
// and registered then.
int watchdog_register_device(watchdog_device* wdd);
void watchdog_unregister_device(watchdog_device* wdd);
// Registered until the parent unbinds; -ENOMEM without a release record.
int devm_watchdog_register_device(device* parent, watchdog_device* wdd);
// Takes a valid timeout_parm (when non-zero), then a valid "timeout-sec" of
// the parent's node: 0, or -EINVAL after a value out of range.
int watchdog_init_timeout(watchdog_device* wdd, unsigned int timeout_parm, device* dev);
void watchdog_set_restart_priority(watchdog_device* wdd, int priority);
// The hardware was last pinged last_ping_ms ago; pings now when it runs and
// the kernel feeds it at boot. -EINVAL without a device.
int watchdog_set_last_hw_keepalive(watchdog_device* wdd, unsigned int last_ping_ms);
int watchdog_dev_register(watchdog_device* wdd);
void watchdog_dev_unregister(watchdog_device* wdd);
ORVEK_C_END

}  // namespace orvek
