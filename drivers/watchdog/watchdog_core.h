// What the two halves of the watchdog core share: the per-device data of
// the device-node half and its start-up.
#pragma once

#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/hrtimer.h>
#include <orvek/kthread.h>
#include <orvek/ktime.h>
#include <orvek/mutex.h>
#include <orvek/watchdog.h>

namespace orvek {

// Bits of watchdog_core_data::status.
constexpr unsigned _WDOG_DEV_OPEN = 0;
constexpr unsigned _WDOG_ALLOW_RELEASE = 1;
constexpr unsigned _WDOG_KEEPALIVE = 2;

struct watchdog_core_data {
    device dev;
    ::orvek::cdev cdev;
    watchdog_device* wdd;  // null once the driver unregistered; under lock
    mutex lock;  // guards wdd and the keepalive times, and serialises the device's operations
    ktime_t last_keepalive;     // under lock
    ktime_t last_hw_keepalive;  // under lock, but for watchdog_set_last_hw_keepalive, which the driver calls
    ktime_t open_deadline;      // set at registration; to never under lock at the first open
    hrtimer timer;
    kthread_work work;
    unsigned long status;  // _WDOG_* bits, changed atomically
};

// The device-node half's start-up (worker, class, region), 0 or an error;
// and its undoing.
int watchdog_dev_init();
void watchdog_dev_exit();
// Suspend and resume of one device: -ENODEV without its data.
int watchdog_dev_suspend(watchdog_device* wdd);
int watchdog_dev_resume(watchdog_device* wdd);

// The worker "watchdogd" (null before start-up), for tests and the core.
extern kthread_worker* watchdog_kworker;

}  // namespace orvek
