// The device-node half of the watchdog core: "watchdog%d" and the legacy
// misc device "watchdog", their open, write, ioctl and release, and the
// worker that feeds a hardware watchdog nobody feeds from user space.
#define pr_fmt(fmt) "watchdog: " fmt

#include <orvek/bitops.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/kernel.h>
#include <orvek/miscdevice.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "watchdog_core.h"

namespace orvek {

// Keeps a hardware watchdog fed on behalf of whoever is responsible for it, and lets one opener at
// a time control it. Opening starts the device, and writes and the keepalive ioctl go through
// watchdog_ping, which records the time and touches the hardware. Each hardware ping that goes out
// then decides whether a timer is needed; when the timer expires it queues work on the shared
// worker, which pings again and so sets the next timer. Drivers enter through registration, which
// needs watchdog_dev_init to have succeeded, and leave through unregistration, which detaches the
// driver's structure from data that an open file may still hold.
kthread_worker* watchdog_kworker;

namespace {

// First number of the region allocated at start-up; its major, combined with a watchdog's id as
// the minor, gives each device its number.
dev_t watchdog_devt;
// The data of device 0, which the misc device serves.
watchdog_core_data* old_wd_data;

// Decides whether hardware found running at registration is fed before anyone opens it.
bool handle_boot_enabled = true;
// In seconds, with 0 for no limit. It is read once per registration, so a later change affects
// only devices registered after it.
unsigned int open_timeout;

const device_class watchdog_class = {
    .name = "watchdog",
};

// The worker is needed in two cases: the active timeout is longer than the hardware can count, or
// the hardware runs while nobody has the watchdog active. With a limit of 10000 ms, a timeout of
// 60 s gives 60000 > 10000 and needs the worker; 8 s gives 8000 and leaves the feeding to user
// space alone.
bool watchdog_need_worker(const watchdog_device* wdd)
{
    unsigned int hm = wdd->max_hw_heartbeat_ms;
    unsigned int t = wdd->timeout * 1000;
    return (hm && watchdog_active(wdd) && t > hm) || (t && !watchdog_active(wdd) && watchdog_hw_running(wdd));
}

// Returns the delay until the next worker ping, which is zero or negative once the worker has to
// stop feeding. Normally that is half the effective hardware heartbeat, cut short near the end.
// Take a timeout of 60 s, a hardware limit of 10 s and a last keepalive at 100 s: the deadline is
// 160 s and the last ping belongs at 150 s. At 120 s the result is 5 s, at 148 s it is 2 s, and at
// 151 s it is -1 s.
ktime_t watchdog_next_keepalive(const watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    unsigned int timeout_ms = wdd->timeout * 1000;
    ktime_t virt_timeout =
        watchdog_active(wdd) ? ktime_add_safe(wd_data->last_keepalive, ms_to_ktime(timeout_ms)) : wd_data->open_deadline;
    unsigned int hw_heartbeat_ms = timeout_ms;
    // A hardware limit of 0 means none was given, and a timeout of 0 means only the hardware limit
    // can be used.
    if (wdd->max_hw_heartbeat_ms && (!timeout_ms || wdd->max_hw_heartbeat_ms < timeout_ms))
        hw_heartbeat_ms = wdd->max_hw_heartbeat_ms;
    ktime_t keepalive_interval = ms_to_ktime(hw_heartbeat_ms / 2);
    // The last hardware heartbeat must land one heartbeat before the
    // virtual deadline, so that the hardware expires then.
    ktime_t last_heartbeat = (virt_timeout - ms_to_ktime(hw_heartbeat_ms));
    ktime_t latest_heartbeat = (last_heartbeat - ktime_get());
    if (ktime_before(latest_heartbeat, keepalive_interval))
        return latest_heartbeat;
    return keepalive_interval;
}

// Sets or cancels the timer to match the current state, so it has to run after a change to the
// timeout, the active bit or the running bit.
void watchdog_update_worker(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    if (watchdog_need_worker(wdd)) {
        ktime_t t = watchdog_next_keepalive(wdd);
        // With no time left the timer is not set again. That is how a user space that went silent
        // leads to a reset: the worker falls quiet and the hardware runs out at the virtual
        // deadline.
        if (t > 0)
            hrtimer_start(&wd_data->timer, t, HRTIMER_MODE_REL_HARD);
    } else {
        hrtimer_cancel(&wd_data->timer);
    }
}

// Pings the hardware, but no sooner than min_hw_heartbeat_ms after the previous ping. With a
// minimum of 500 ms and a last ping at 1000 ms, a call at 1200 ms sets the timer for 300 ms and
// returns 0; the worker then does the ping. A return of 0 can therefore mean that the ping is only
// scheduled.
int __watchdog_ping(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    ktime_t now = ktime_get();
    ktime_t earliest = ktime_add_safe(wd_data->last_hw_keepalive, ms_to_ktime(wdd->min_hw_heartbeat_ms));
    if (ktime_after(earliest, now)) {
        hrtimer_start(&wd_data->timer, (earliest - now), HRTIMER_MODE_REL_HARD);
        return 0;
    }
    wd_data->last_hw_keepalive = now;
    // A driver without a ping operation is fed by starting it again, so its start must be
    // repeatable.
    int err = wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
    watchdog_update_worker(wdd);
    return err;
}

// A ping from user space: counts for the status query and the deadline.
int watchdog_ping(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    // With the hardware idle there is nothing to feed, and a ping must not start it through the
    // fallback to the start operation.
    if (!watchdog_active(wdd) && !watchdog_hw_running(wdd))
        return 0;
    set_bit(_WDOG_KEEPALIVE, &wd_data->status);
    wd_data->last_keepalive = ktime_get();
    return __watchdog_ping(wdd);
}

// Decides under the device's mutex whether queued work may still ping, since the driver may have
// gone or the state changed after the timer fired. An active watchdog qualifies at once because
// watchdog_next_keepalive already limits how long the timer is set again. One that merely runs is
// fed until the open deadline, after which the hardware is left to expire.
bool watchdog_worker_should_ping(watchdog_core_data* wd_data)
{
    watchdog_device* wdd = wd_data->wdd;
    if (!wdd)
        return false;
    if (watchdog_active(wdd))
        return true;
    return watchdog_hw_running(wdd) && !ktime_after(ktime_get(), wd_data->open_deadline);
}

// Pings the hardware, under the device's mutex, if the worker would now.
int watchdog_ping_as_worker(watchdog_core_data* wd_data)
{
    int ret = 0;
    mutex_guard guard(&wd_data->lock);
    if (watchdog_worker_should_ping(wd_data))
        ret = __watchdog_ping(wd_data->wdd);
    return ret;
}

void watchdog_ping_work(kthread_work* work)
{
    watchdog_core_data* wd_data = container_of(work, watchdog_core_data, work);
    watchdog_ping_as_worker(wd_data);
}

// A timer callback cannot sleep on the device's mutex, so the ping is handed to the worker. The
// timer does not restart itself; the ping works out the next delay from the state it finds then.
hrtimer_restart watchdog_timer_expired(hrtimer* timer)
{
    watchdog_core_data* wd_data = container_of(timer, watchdog_core_data, timer);
    kthread_queue_work(watchdog_kworker, &wd_data->work);
    return HRTIMER_NORESTART;
}

// Makes the watchdog active, and does nothing if it already is. Hardware that already runs is
// pinged instead of started when the driver can ping; otherwise the start operation is used and
// both time stamps begin here. The active bit is set only on success.
int watchdog_start(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    if (watchdog_active(wdd))
        return 0;
    set_bit(_WDOG_KEEPALIVE, &wd_data->status);
    // Taken before the driver is called, so time spent in the driver counts against the timeout.
    ktime_t started_at = ktime_get();
    int err;
    if (watchdog_hw_running(wdd) && wdd->ops->ping) {
        // The opening ping is user space's first keep-alive: the deadline
        // counts from it, and the worker, which fed the hardware for the
        // kernel until now, is set again for an active watchdog.
        wd_data->last_keepalive = started_at;
        err = __watchdog_ping(wdd);
        if (err == 0) {
            set_bit(WDOG_ACTIVE, &wdd->status);
            watchdog_update_worker(wdd);
        }
    } else {
        err = wdd->ops->start(wdd);
        if (err == 0) {
            set_bit(WDOG_ACTIVE, &wdd->status);
            set_bit(WDOG_HW_RUNNING, &wdd->status);
            wd_data->last_keepalive = started_at;
            wd_data->last_hw_keepalive = started_at;
            watchdog_update_worker(wdd);
        }
    }
    return err;
}

// Stops an active watchdog unless no-way-out forbids it. When the driver has no stop operation the
// call still succeeds: the watchdog becomes inactive, but the hardware counts as running and the
// worker takes over feeding it.
int watchdog_stop(watchdog_device* wdd)
{
    if (!watchdog_active(wdd))
        return 0;
    if (test_bit(WDOG_NO_WAY_OUT, &wdd->status)) {
        pr_info("watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
        return -EBUSY;
    }
    int err = 0;
    if (wdd->ops->stop) {
        // Cleared before the call, so that a driver whose hardware runs on can set the bit again
        // from its stop operation without having it wiped afterwards.
        clear_bit(WDOG_HW_RUNNING, &wdd->status);
        err = wdd->ops->stop(wdd);
    } else {
        set_bit(WDOG_HW_RUNNING, &wdd->status);
    }
    if (err == 0) {
        clear_bit(WDOG_ACTIVE, &wdd->status);
        watchdog_update_worker(wdd);
    }
    return err;
}

unsigned int watchdog_get_status(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    // The mask applies to the boot status only; what the driver's status operation returns is
    // passed on whole.
    unsigned int status = wdd->ops->status ? wdd->ops->status(wdd) : wdd->bootstatus & 0x7f;
    if (test_bit(_WDOG_ALLOW_RELEASE, &wd_data->status))
        status |= WDIOF_MAGICCLOSE;
    // Reading the status consumes the mark, so a keepalive is reported once and then not again
    // until the next ping.
    if (test_and_clear_bit(_WDOG_KEEPALIVE, &wd_data->status))
        status |= WDIOF_KEEPALIVEPING;
    return status;
}

// Applies a new timeout in seconds. A driver with its own operation has to store wdd->timeout
// itself, as the worker and the ioctl read it from there.
int watchdog_set_timeout(watchdog_device* wdd, unsigned int timeout)
{
    if (!(wdd->info->options & WDIOF_SETTIMEOUT))
        return -EOPNOTSUPP;
    if (watchdog_timeout_invalid(wdd, timeout))
        return -EINVAL;
    int err = 0;
    if (wdd->ops->set_timeout) {
        err = wdd->ops->set_timeout(wdd, timeout);
    } else {
        wdd->timeout = timeout;
        // A pretimeout has to fall before the timeout. Lowering the timeout from 60 to 10 with a
        // pretimeout of 15 switches the pretimeout off, since 15 >= 10.
        if (wdd->pretimeout >= wdd->timeout)
            wdd->pretimeout = 0;
    }
    watchdog_update_worker(wdd);
    return err;
}

int watchdog_set_pretimeout(watchdog_device* wdd, unsigned int timeout)
{
    if (!(wdd->info->options & WDIOF_PRETIMEOUT))
        return -EOPNOTSUPP;
    if (watchdog_pretimeout_invalid(wdd, timeout))
        return -EINVAL;
    if (wdd->ops->set_pretimeout)
        return wdd->ops->set_pretimeout(wdd, timeout);
    // The worker needs no update here, because the pretimeout plays no part in the keepalive
    // calculation.
    wdd->pretimeout = timeout;
    return 0;
}

watchdog_core_data* file_wd_data(file* f) { return static_cast<watchdog_core_data*>(f->private_data); }

ssize_t watchdog_write(file* f, const char __user* data, size_t len, loff_t*)
{
    watchdog_core_data* wd_data = file_wd_data(f);
    // An empty write is no keepalive and leaves an earlier permission to stop in place.
    if (len == 0)
        return 0;
    // Only a 'V' in the last write allows the release to stop the watchdog.
    clear_bit(_WDOG_ALLOW_RELEASE, &wd_data->status);
    // The user's buffer is read before the mutex is taken, so a page fault on it does not hold up
    // the worker's ping.
    for (size_t i = 0; i != len; i++) {
        char c;
        if (get_user(c, data + i))
            return -EFAULT;
        if (c == 'V')
            set_bit(_WDOG_ALLOW_RELEASE, &wd_data->status);
    }
    int err = -ENODEV;
    {
        mutex_guard guard(&wd_data->lock);
        if (wd_data->wdd)
            err = watchdog_ping(wd_data->wdd);
    }
    return err < 0 ? err : ssize_t(len);
}

// Runs with the device's mutex held. The driver's own handler comes first and can override any
// command; only -ENOIOCTLCMD from it leads on to the generic handling.
long watchdog_ioctl_locked(watchdog_device* wdd, unsigned int cmd, unsigned long arg)
{
    void __user* argp = reinterpret_cast<void __user*>(arg);
    int __user* p = static_cast<int __user*>(argp);
    if (wdd->ops->ioctl) {
        long r = wdd->ops->ioctl(wdd, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    int val;
    int err;
    switch (cmd) {
    case WDIOC_GETSUPPORT:
        return copy_to_user(argp, wdd->info, sizeof(watchdog_info)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
        return put_user(int(watchdog_get_status(wdd)), p);
    case WDIOC_GETBOOTSTATUS:
        return put_user(int(wdd->bootstatus), p);
    case WDIOC_SETOPTIONS:
        if (get_user(val, p))
            return -EFAULT;
        // Disable is handled before enable, so setting both bits restarts the watchdog, and a
        // refused stop ends the call before the start.
        if (val & WDIOS_DISABLECARD) {
            err = watchdog_stop(wdd);
            if (err < 0)
                return err;
        }
        if (val & WDIOS_ENABLECARD)
            return watchdog_start(wdd);
        return (val & WDIOS_DISABLECARD) ? 0 : -ENOIOCTLCMD;
    case WDIOC_KEEPALIVE:
        if (!(wdd->info->options & WDIOF_KEEPALIVEPING))
            return -EOPNOTSUPP;
        return watchdog_ping(wdd);
    case WDIOC_SETTIMEOUT:
        if (get_user(val, p))
            return -EFAULT;
        err = watchdog_set_timeout(wdd, unsigned(val));
        if (err < 0)
            return err;
        // The new timeout applies from now on: ping at once.
        err = watchdog_ping(wdd);
        if (err < 0)
            return err;
        // The caller gets back the timeout now in wdd->timeout, which a driver may have set to
        // something other than the requested value.
        [[fallthrough]];
    case WDIOC_GETTIMEOUT:
        if (wdd->timeout == 0)
            return -EOPNOTSUPP;
        return put_user(int(wdd->timeout), p);
    case WDIOC_GETTIMELEFT:
        if (!wdd->ops->get_timeleft)
            return -EOPNOTSUPP;
        return put_user(int(wdd->ops->get_timeleft(wdd)), p);
    case WDIOC_SETPRETIMEOUT:
        if (get_user(val, p))
            return -EFAULT;
        return watchdog_set_pretimeout(wdd, unsigned(val));
    case WDIOC_GETPRETIMEOUT:
        return put_user(int(wdd->pretimeout), p);
    default:
        return -ENOTTY;
    }
}

// The mutex is held for the whole command, so the driver cannot be detached in the middle of it. A
// file that outlives its driver gets -ENODEV.
long watchdog_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    watchdog_core_data* wd_data = file_wd_data(f);
    mutex_guard guard(&wd_data->lock);
    long err = wd_data->wdd ? watchdog_ioctl_locked(wd_data->wdd, cmd, arg) : -ENODEV;
    return err;
}

// Opening starts the watchdog. The legacy node has no cdev inside the device data, so its data
// comes from old_wd_data instead of container_of.
int watchdog_open(inode* ino, file* f)
{
    watchdog_core_data* wd_data = MAJOR(ino->i_rdev) == MISC_MAJOR ? old_wd_data
                                                             : container_of(ino->i_cdev, watchdog_core_data, cdev);
    if (!wd_data)
        return -ENODEV;
    // One open at a time, counted per device and not per node: while "watchdog0" is open, the
    // legacy "watchdog" gives -EBUSY too.
    if (test_and_set_bit(_WDOG_DEV_OPEN, &wd_data->status))
        return -EBUSY;
    watchdog_device* wdd = wd_data->wdd;
    int err = -ENODEV;
    bool hw_running = false;
    mutex_lock(&wd_data->lock);
    if (!wdd)
        goto out_clear;
    hw_running = watchdog_hw_running(wdd);
    // Running hardware already holds a module and a device reference, taken at registration or
    // kept by an earlier release. This open takes those over, and only idle hardware needs new
    // ones.
    if (!hw_running && !try_module_get(wdd->ops->owner)) {
        err = -EBUSY;
        goto out_clear;
    }
    err = watchdog_start(wdd);
    if (err < 0)
        goto out_mod;
    f->private_data = wd_data;
    if (!hw_running)
        get_device(&wd_data->dev);
    // User space has the device now: no deadline for it any more.
    wd_data->open_deadline = KTIME_MAX;
    mutex_unlock(&wd_data->lock);
    return stream_open(ino, f);

out_mod:
    if (!hw_running)
        module_put(wdd->ops->owner);
out_clear:
    mutex_unlock(&wd_data->lock);
    clear_bit(_WDOG_DEV_OPEN, &wd_data->status);
    return err;
}

// Stops the watchdog if the magic character was written last or the driver does not ask for it.
// Otherwise, or if stopping fails, the watchdog stays active and gets one more ping, which gives
// user space a full timeout to reopen it.
int watchdog_release(inode*, file* f)
{
    watchdog_core_data* wd_data = file_wd_data(f);
    mutex_lock(&wd_data->lock);
    watchdog_device* wdd = wd_data->wdd;
    bool running;
    if (wdd) {
        int err = -EBUSY;
        if (!watchdog_active(wdd))
            err = 0;
        else if (test_and_clear_bit(_WDOG_ALLOW_RELEASE, &wd_data->status) ||
                 !(wdd->info->options & WDIOF_MAGICCLOSE))
            err = watchdog_stop(wdd);
        if (err < 0) {
            pr_crit("watchdog%d: watchdog did not stop!\n", wdd->id);
            watchdog_ping(wdd);
        }
        watchdog_update_worker(wdd);
        clear_bit(_WDOG_DEV_OPEN, &wd_data->status);
    }
    running = wdd && watchdog_hw_running(wdd);
    mutex_unlock(&wd_data->lock);
    // A watchdog left running keeps its references for the worker.
    if (!running) {
        // Goes through the cdev's copy of the owner because wdd is null when the driver has
        // unregistered. The device reference goes last, after the unlock, as dropping it may free
        // the data that contains the mutex.
        module_put(wd_data->cdev.owner);
        put_device(&wd_data->dev);
    }
    return 0;
}

const file_operations watchdog_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
    .write = watchdog_write,
};

misc_device watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &watchdog_fops,
};

// Runs when the last device reference goes, which can be long after unregistration if a file was
// still open.
void watchdog_core_data_release(device* dev)
{
    watchdog_core_data* wd_data = container_of(dev, watchdog_core_data, dev);
    kfree(wd_data);
}

// Builds the device data and publishes the nodes. Before device_initialize a failure frees the
// data directly; after it the data is reference counted, and a failure has to go through
// put_device.
int watchdog_cdev_register(watchdog_device* wdd)
{
    auto* wd_data = static_cast<watchdog_core_data*>(kzalloc(sizeof(watchdog_core_data), GFP_KERNEL));
    if (!wd_data)
        return -ENOMEM;
    mutex_init(&wd_data->lock);
    wd_data->wdd = wdd;
    wdd->wd_data = wd_data;
    if (!watchdog_kworker) {
        kfree(wd_data);
        wdd->wd_data = nullptr;
        return -ENODEV;
    }
    device_initialize(&wd_data->dev);
    wd_data->dev.devt = MKDEV(MAJOR(watchdog_devt), unsigned(wdd->id));
    wd_data->dev.cls = &watchdog_class;
    wd_data->dev.parent = wdd->parent;
    wd_data->dev.groups = wdd->groups;
    wd_data->dev.release = watchdog_core_data_release;
    dev_set_name(&wd_data->dev, "watchdog%d", wdd->id);

    kthread_init_work(&wd_data->work, watchdog_ping_work);
    hrtimer_init(&wd_data->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    wd_data->timer.callback = watchdog_timer_expired;

    int err;
    if (wdd->id == 0) {
        // Set before misc_register, because the legacy node can be opened as soon as that call
        // succeeds.
        old_wd_data = wd_data;
        watchdog_miscdev.parent = wdd->parent;
        err = misc_register(&watchdog_miscdev);
        if (err != 0) {
            pr_err("%s: cannot register miscdev on minor=%d (err=%d).\n", wdd->info->identity, WATCHDOG_MINOR,
                   err);
            if (err == -EBUSY)
                pr_err("%s: a legacy watchdog module is probably present.\n", wdd->info->identity);
            old_wd_data = nullptr;
            wdd->wd_data = nullptr;
            put_device(&wd_data->dev);
            return err;
        }
    }

    cdev_init(&wd_data->cdev, &watchdog_fops);
    wd_data->cdev.owner = wdd->ops->owner;
    err = cdev_device_add(&wd_data->cdev, &wd_data->dev);
    if (err) {
        pr_err("watchdog%d unable to add device %d:%d\n", wdd->id, int(MAJOR(watchdog_devt)), wdd->id);
        if (wdd->id == 0) {
            misc_deregister(&watchdog_miscdev);
            old_wd_data = nullptr;
        }
        wdd->wd_data = nullptr;
        put_device(&wd_data->dev);
        return err;
    }

    // Counts as a ping just before now, so the first real one waits out the driver's minimum
    // interval from registration.
    wd_data->last_hw_keepalive = (ktime_get() - 1);
    wd_data->open_deadline = open_timeout ? ktime_add_safe(ktime_get(), ktime_set(open_timeout, 0)) : KTIME_MAX;

    // Hardware that already runs is fed from the kernel until user space
    // opens it.
    if (watchdog_hw_running(wdd)) {
        // These references are taken even when boot-time feeding is off, since watchdog_open
        // relies on them whenever the hardware runs.
        __module_get(wdd->ops->owner);
        get_device(&wd_data->dev);
        if (handle_boot_enabled)
            hrtimer_start(&wd_data->timer, 0, HRTIMER_MODE_REL_HARD);
        else
            pr_info("watchdog%d running and kernel based pre-userspace handler disabled\n", wdd->id);
    }
    return 0;
}

// The order matters. Removing the nodes first keeps new opens out, and clearing wdd makes queued
// work skip its ping, so it cannot set the timer again. The timer is cancelled before the work
// because its callback queues that work.
void watchdog_cdev_unregister(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    cdev_device_del(&wd_data->cdev, &wd_data->dev);
    if (wdd->id == 0) {
        misc_deregister(&watchdog_miscdev);
        old_wd_data = nullptr;
    }
    if (watchdog_active(wdd) && test_bit(WDOG_STOP_ON_UNREGISTER, &wdd->status))
        watchdog_stop(wdd);
    {
        mutex_guard guard(&wd_data->lock);
        wd_data->wdd = nullptr;
        wdd->wd_data = nullptr;
    }
    hrtimer_cancel(&wd_data->timer);
    kthread_cancel_work_sync(&wd_data->work);
    put_device(&wd_data->dev);
}

}  // namespace

// The first parameter is read-only once loaded; the second can be written at run time.
module_param_prefixed("watchdog.", handle_boot_enabled, handle_boot_enabled, bool, 0444);
module_param_prefixed("watchdog.", open_timeout, open_timeout, uint, 0644);

// Lets a driver say how long ago the hardware was last fed; the watchdog must be registered. At
// 10000 ms, a value of 3000 puts the last ping at 7000 ms, so with a minimum interval of 5000 ms
// the ping below is put off for 2000 ms.
int watchdog_set_last_hw_keepalive(watchdog_device* wdd, unsigned int last_ping_ms)
{
    if (!wdd)
        return -EINVAL;
    watchdog_core_data* wd_data = wdd->wd_data;
    ktime_t now = ktime_get();
    wd_data->last_hw_keepalive = (now - ms_to_ktime(last_ping_ms));
    if (watchdog_hw_running(wdd) && handle_boot_enabled)
        return __watchdog_ping(wdd);
    return 0;
}

int watchdog_dev_register(watchdog_device* wdd) { return watchdog_cdev_register(wdd); }

void watchdog_dev_unregister(watchdog_device* wdd) { watchdog_cdev_unregister(wdd); }

// Pings one last time so that the hardware enters suspend with a fresh period, then stops the
// timer and its work. If that ping fails, the error is returned with the timer left as it was.
int watchdog_dev_suspend(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    if (!wd_data)
        return -ENODEV;
    int ret = watchdog_ping_as_worker(wd_data);
    if (ret)
        return ret;
    hrtimer_cancel(&wd_data->timer);
    kthread_cancel_work_sync(&wd_data->work);
    return 0;
}

// Pings if the worker would, and that ping also sets the timer that suspend cancelled.
int watchdog_dev_resume(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    if (!wd_data)
        return -ENODEV;
    return watchdog_ping_as_worker(wd_data);
}

int watchdog_dev_init()
{
    watchdog_kworker = kthread_create_worker(0, "watchdogd");
    if (IS_ERR(watchdog_kworker)) {
        pr_err("Failed to create watchdog kworker\n");
        int err = int(PTR_ERR(watchdog_kworker));
        // Registration tests this pointer for null, so an error pointer must not stay in it.
        watchdog_kworker = nullptr;
        return err;
    }
    // Real-time priority keeps ordinary load from delaying a ping past the hardware's limit.
    sched_set_fifo(watchdog_kworker->task);

    int err = class_register(&watchdog_class);
    if (err < 0) {
        pr_err("couldn't register class\n");
        goto err_register;
    }
    err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog");
    if (err < 0) {
        pr_err("watchdog: unable to allocate char dev region\n");
        goto err_alloc;
    }
    return 0;

err_alloc:
    class_unregister(&watchdog_class);
err_register:
    kthread_destroy_worker(watchdog_kworker);
    watchdog_kworker = nullptr;
    return err;
}

// Undoes start-up in reverse order, with the worker last.
void watchdog_dev_exit()
{
    unregister_chrdev_region(watchdog_devt, MAX_DOGS);
    class_unregister(&watchdog_class);
    kthread_destroy_worker(watchdog_kworker);
    watchdog_kworker = nullptr;
}

EXPORT_SYMBOL_GPL(watchdog_set_last_hw_keepalive);

}  // namespace orvek
