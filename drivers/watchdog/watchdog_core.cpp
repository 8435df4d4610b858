// Registration of watchdog devices: the checks, the numbers 0..31 (a
// parent's "watchdog" alias first), the queue of devices registered before
// the core is up, the reboot and restart hooks, and the initial timeout
// from the driver or the device tree.
#define pr_fmt(fmt) "watchdog: " fmt

#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/slab.h>

#include "watchdog_core.h"

namespace orvek {

namespace {

DEFINE_IDA(watchdog_ida);

// -1 leaves each driver's choice; 0 clears and any other value sets stop on
// reboot for every device registered.
int stop_on_reboot = -1;

// Orders registrations, unregistrations and the queue of early devices.
DEFINE_MUTEX(wtd_deferred_reg_mutex);
LIST_HEAD(wtd_deferred_reg_list);
bool wtd_deferred_reg_done;

const char* watchdog_name(const watchdog_device* wdd)
{
    if (wdd->parent)
        return dev_name(wdd->parent);
    return wdd->info ? reinterpret_cast<const char*>(wdd->info->identity) : "";
}

void watchdog_check_min_max_timeout(watchdog_device* wdd)
{
    // A heartbeat limit lets the core feed the hardware for longer
    // timeouts, so then the range is not the hardware's.
    if (!wdd->max_hw_heartbeat_ms && wdd->min_timeout > wdd->max_timeout) {
        pr_info("Invalid min and max timeout values, resetting to 0!\n");
        wdd->min_timeout = 0;
        wdd->max_timeout = 0;
    }
}

int watchdog_reboot_notifier(notifier_block* nb, unsigned long code, void*)
{
    watchdog_device* wdd = container_of(nb, watchdog_device, reboot_nb);
    if (code == SYS_DOWN || code == SYS_HALT || code == SYS_POWER_OFF) {
        if (watchdog_hw_running(wdd)) {
            int ret = wdd->ops->stop(wdd);
            if (ret)
                return NOTIFY_BAD;
        }
    }
    return NOTIFY_DONE;
}

int watchdog_restart_notifier(notifier_block* nb, unsigned long action, void* data)
{
    watchdog_device* wdd = container_of(nb, watchdog_device, restart_nb);
    int ret = wdd->ops->restart(wdd, action, data);
    return ret ? NOTIFY_BAD : NOTIFY_DONE;
}

int watchdog_pm_notifier(notifier_block* nb, unsigned long mode, void*)
{
    // Suspend (3) and the end of a suspend (4) are the events of interest.
    watchdog_device* wdd = container_of(nb, watchdog_device, pm_nb);
    int ret = 0;
    if (mode == 3)
        ret = watchdog_dev_suspend(wdd);
    else if (mode == 4)
        ret = watchdog_dev_resume(wdd);
    return ret ? NOTIFY_BAD : NOTIFY_DONE;
}

int ___watchdog_register_device(watchdog_device* wdd)
{
    if (!wdd || !wdd->info || !wdd->ops)
        return -EINVAL;
    if (!wdd->ops->start || (!wdd->ops->stop && !wdd->max_hw_heartbeat_ms))
        return -EINVAL;

    watchdog_check_min_max_timeout(wdd);

    int id = -1;
    if (wdd->parent && wdd->parent->of_node) {
        int ret = of_alias_get_id(wdd->parent->of_node, "watchdog");
        if (ret >= 0)
            id = ida_alloc_range(&watchdog_ida, unsigned(ret), unsigned(ret), GFP_KERNEL);
    }
    if (id < 0)
        id = ida_alloc_max(&watchdog_ida, MAX_DOGS - 1, GFP_KERNEL);
    if (id < 0)
        return id;
    wdd->id = id;

    int ret = watchdog_dev_register(wdd);
    if (ret) {
        ida_free(&watchdog_ida, unsigned(id));
        // Another driver holds the legacy misc device: this one still gets
        // a node of its own.
        if (!(id == 0 && ret == -EBUSY))
            return ret;
        id = ida_alloc_range(&watchdog_ida, 1, MAX_DOGS - 1, GFP_KERNEL);
        if (id < 0)
            return id;
        wdd->id = id;
        ret = watchdog_dev_register(wdd);
        if (ret) {
            ida_free(&watchdog_ida, unsigned(id));
            return ret;
        }
    }

    if (stop_on_reboot != -1) {
        if (stop_on_reboot)
            set_bit(WDOG_STOP_ON_REBOOT, &wdd->status);
        else
            clear_bit(WDOG_STOP_ON_REBOOT, &wdd->status);
    }

    if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status)) {
        if (!wdd->ops->stop) {
            pr_warn("watchdog%d: stop_on_reboot not supported\n", wdd->id);
        } else {
            wdd->reboot_nb.notifier_call = watchdog_reboot_notifier;
            ret = register_reboot_notifier(&wdd->reboot_nb);
            if (ret) {
                pr_err("watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, ret);
                watchdog_dev_unregister(wdd);
                ida_free(&watchdog_ida, unsigned(id));
                return ret;
            }
        }
    }

    if (wdd->ops->restart) {
        wdd->restart_nb.notifier_call = watchdog_restart_notifier;
        ret = register_restart_handler(&wdd->restart_nb);
        if (ret)
            pr_warn("watchdog%d: Cannot register restart handler (%d)\n", wdd->id, ret);
    }

    // This build delivers no suspend notifications; the record is ready for
    // them.
    if (test_bit(WDOG_NO_PING_ON_SUSPEND, &wdd->status))
        wdd->pm_nb.notifier_call = watchdog_pm_notifier;
    return 0;
}

int __watchdog_register_device(watchdog_device* wdd)
{
    int ret = ___watchdog_register_device(wdd);
    if (ret)
        pr_err("%s: failed to register watchdog device (err = %d)\n", watchdog_name(wdd), ret);
    return ret;
}

void __watchdog_unregister_device(watchdog_device* wdd)
{
    if (!wdd)
        return;
    if (wdd->ops->restart)
        unregister_restart_handler(&wdd->restart_nb);
    if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status) && wdd->ops->stop)
        unregister_reboot_notifier(&wdd->reboot_nb);
    watchdog_dev_unregister(wdd);
    ida_free(&watchdog_ida, unsigned(wdd->id));
}

void devm_watchdog_unregister_device(device*, void* res)
{
    watchdog_unregister_device(*static_cast<watchdog_device**>(res));
}

int watchdog_init()
{
    int err = watchdog_dev_init();
    if (err < 0)
        return err;
    mutex_guard guard(&wtd_deferred_reg_mutex);
    wtd_deferred_reg_done = true;
    while (!list_empty(&wtd_deferred_reg_list)) {
        watchdog_device* wdd = list_first_entry(&wtd_deferred_reg_list, watchdog_device, deferred);
        list_del(&wdd->deferred);
        __watchdog_register_device(wdd);
    }
    return 0;
}

}  // namespace

module_param_prefixed("watchdog.", stop_on_reboot, stop_on_reboot, int, 0444);

int watchdog_register_device(watchdog_device* wdd)
{
    int ret = 0;
    mutex_guard guard(&wtd_deferred_reg_mutex);
    if (wtd_deferred_reg_done) {
        ret = __watchdog_register_device(wdd);
    } else {
        INIT_LIST_HEAD(&wdd->deferred);
        list_add_tail(&wdd->deferred, &wtd_deferred_reg_list);
    }
    return ret;
}

void watchdog_unregister_device(watchdog_device* wdd)
{
    mutex_guard guard(&wtd_deferred_reg_mutex);
    if (wtd_deferred_reg_done) {
        __watchdog_unregister_device(wdd);
    } else {
        for (watchdog_device& w : list_entries<&watchdog_device::deferred>(&wtd_deferred_reg_list)) {
            if (&w == wdd) {
                list_del(&wdd->deferred);
                break;
            }
        }
    }
}

int devm_watchdog_register_device(device* dev, watchdog_device* wdd)
{
    auto** rcwdd = static_cast<watchdog_device**>(
        devres_alloc(devm_watchdog_unregister_device, sizeof(watchdog_device*), GFP_KERNEL));
    if (!rcwdd)
        return -ENOMEM;
    int ret = watchdog_register_device(wdd);
    if (!ret) {
        *rcwdd = wdd;
        devres_add(dev, rcwdd);
    } else {
        devres_free(rcwdd);
    }
    return ret;
}

int watchdog_init_timeout(watchdog_device* wdd, unsigned int timeout_parm, device* dev)
{
    const char* name = dev ? dev_name(dev) : watchdog_name(wdd);
    watchdog_check_min_max_timeout(wdd);

    int ret = 0;
    if (timeout_parm) {
        if (!watchdog_timeout_invalid(wdd, timeout_parm)) {
            wdd->timeout = timeout_parm;
            return 0;
        }
        pr_err("%s: driver supplied timeout (%u) out of range\n", name, timeout_parm);
        ret = -EINVAL;
    }

    u32 t = 0;
    if (dev && dev->of_node && of_property_read_u32(dev->of_node, "timeout-sec", &t) == 0) {
        if (t && !watchdog_timeout_invalid(wdd, t)) {
            wdd->timeout = t;
            return 0;
        }
        pr_err("%s: DT supplied timeout (%u) out of range\n", name, t);
        ret = -EINVAL;
    }

    if (ret < 0 && wdd->timeout)
        pr_warn("%s: falling back to default timeout (%u)\n", name, wdd->timeout);
    return ret;
}

void watchdog_set_restart_priority(watchdog_device* wdd, int priority) { wdd->restart_nb.priority = priority; }

subsys_initcall(watchdog_init);

EXPORT_SYMBOL_GPL(watchdog_register_device);
EXPORT_SYMBOL_GPL(watchdog_unregister_device);
EXPORT_SYMBOL_GPL(devm_watchdog_register_device);
EXPORT_SYMBOL_GPL(watchdog_init_timeout);
EXPORT_SYMBOL_GPL(watchdog_set_restart_priority);

}  // namespace orvek
