// Binding drivers to devices: matching, the guarded and full probe with
// their undo steps, asynchronous probing, the deferred lists with their
// trigger counter and time-out, unbinding, and the "driver_override",
// "state_synced" and "coredump" files.
#include "base.h"

#include <orvek/arch/barrier.h>
#include <orvek/async.h>
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

int deferred_probe_timeout = 10;

namespace {

constinit struct mutex deferred_probe_mutex = {};
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count = {0};
bool driver_deferred_probe_enable;
bool initcalls_done;
bool defer_all_probes;
atomic_t probe_count = {0};
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
bool async_probe_default;

const char* next_comma(const char* p)
{
    while (*p && *p != ',')
        ++p;
    return p;
}

void deferred_probe_work_func(work_struct*);
void deferred_probe_timeout_work_func(work_struct*);
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);
delayed_work deferred_probe_timeout_work;
bool timeout_work_ready;

void deferred_probe_work_func(work_struct*)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_internal* p = list_first_entry(&deferred_probe_active_list, device_internal, deferred_probe);
        device* dev = p->device;
        list_del_init(&p->deferred_probe);
        get_device(dev);
        kfree(p->deferred_probe_reason);
        p->deferred_probe_reason = nullptr;
        mutex_unlock(&deferred_probe_mutex);
        device_pm_move_to_tail(dev);
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

void ensure_timeout_work()
{
    if (!timeout_work_ready) {
        INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func);
        timeout_work_ready = true;
    }
}

void deferred_probe_timeout_work_func(work_struct*)
{
    fw_devlink_drivers_done();
    deferred_probe_timeout = 0;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    {
        mutex_guard guard(&deferred_probe_mutex);
        device_internal* p;
        list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
            dev_info(p->device, "deferred probe pending\n");
    }
    fw_devlink_probing_done();
}

int deferred_probe_timeout_setup(char* str)
{
    int timeout;
    if (!kstrtoint(str, 10, &timeout))
        deferred_probe_timeout = timeout;
    return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

int save_async_options(char* buf)
{
    if (strlen(buf) >= ASYNC_DRV_NAMES_MAX_LEN)
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    strscpy(async_probe_drv_names, buf, ASYNC_DRV_NAMES_MAX_LEN);
    // "*" anywhere in the list makes asynchronous the default.
    for (const char* p = async_probe_drv_names; *p;) {
        const char* end = next_comma(p);
        if (end - p == 1 && *p == '*')
            async_probe_default = true;
        p = *end ? end + 1 : end;
    }
    return 1;
}
__setup("driver_async_probe=", save_async_options);

bool driver_in_async_list(const char* name)
{
    size_t len = strlen(name);
    for (const char* p = async_probe_drv_names; *p;) {
        const char* end = next_comma(p);
        if (size_t(end - p) == len && !strncmp(p, name, len))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// ---- The "state_synced" and "coredump" files ----

ssize_t state_synced_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    if (strcmp("1", buf))
        return -EINVAL;
    int ret = 0;
    device_lock(dev);
    if (!dev->state_synced) {
        dev->state_synced = true;
        if (dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
    } else {
        ret = -EINVAL;
    }
    device_unlock(dev);
    return ret ? ret : ssize_t(count);
}

ssize_t state_synced_show(device* dev, device_attribute*, char* buf)
{
    device_lock(dev);
    bool val = dev->state_synced;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

const device_attribute dev_attr_state_synced = {{"state_synced", 0644}, state_synced_show, state_synced_store};

ssize_t coredump_store(device* dev, device_attribute*, const char*, size_t count)
{
    device_lock(dev);
    if (dev->driver && dev->driver->coredump)
        dev->driver->coredump(dev);
    device_unlock(dev);
    return ssize_t(count);
}

const device_attribute dev_attr_coredump = {{"coredump", 0200}, nullptr, coredump_store};

ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
    device_lock(dev);
    ssize_t len = sysfs_emit(buf, "%s\n", dev->driver_override);
    device_unlock(dev);
    return len;
}

ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int ret = __device_set_driver_override(dev, buf, count);
    return ret ? ret : ssize_t(count);
}

// ---- Sysfs links of a binding ----

int driver_sysfs_add(device* dev)
{
    bus_notify(dev, BUS_EVENT_BIND_DRIVER);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        goto rm_dev;
    if (!dev->driver->coredump)
        return 0;
    ret = device_create_file(dev, &dev_attr_coredump);
    if (!ret)
        return 0;
    sysfs_remove_link(&dev->kobj, "driver");
rm_dev:
    sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

void driver_sysfs_remove(device* dev)
{
    device_driver* drv = dev->driver;
    if (drv) {
        if (drv->coredump)
            device_remove_file(dev, &dev_attr_coredump);
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

void driver_bound(device* dev)
{
    if (device_is_bound(dev)) {
        pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->internal->knode_driver, &dev->driver->p->klist_devices);
    device_links_driver_bound(dev);
    driver_deferred_probe_del(dev);
    // Another device bound: the deferred ones may succeed now.
    if (driver_deferred_probe_enable)
        driver_deferred_probe_trigger();
    bus_notify(dev, BUS_EVENT_BOUND_DRIVER);
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

void device_unbind_cleanup(device* dev)
{
    devres_release_all(dev);
    kfree(const_cast<dma_range_map*>(dev->dma_range_map));
    dev->dma_range_map = nullptr;
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    dev->power.driver_flags = 0;
}

void device_remove(device* dev)
{
    device_remove_file(dev, &dev_attr_state_synced);
    device_remove_groups(dev, dev->driver->dev_groups);
    if (dev->bus->remove)
        dev->bus->remove(dev);
    else if (dev->driver->remove)
        dev->driver->remove(dev);
}

int call_driver_probe(device* dev, const device_driver* drv)
{
    int ret = 0;
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    switch (ret) {
    case 0:
        break;
    case -EPROBE_DEFER:
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
        break;
    }
    return ret;
}

int really_probe(device* dev, const device_driver* drv)
{
    if (defer_all_probes)
        return -EPROBE_DEFER;
    int link_ret = device_links_check_suppliers(dev);
    if (link_ret == -EPROBE_DEFER)
        return link_ret;
    if (!list_empty(&dev->devres_head)) {
        dev_crit(dev, "Resources present before probing\n");
        return -EBUSY;
    }
    int ret;
    dev->driver = const_cast<device_driver*>(drv);
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto pinctrl_bind_failed;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto sysfs_failed;
    }
    if (dev->pm_domain && dev->pm_domain->activate) {
        ret = dev->pm_domain->activate(dev);
        if (ret)
            goto probe_failed;
    }
    ret = call_driver_probe(dev, drv);
    if (ret) {
        ret = link_ret == -EAGAIN ? EPROBE_DEFER : -ret;
        goto probe_failed;
    }
    ret = device_add_groups(dev, drv->dev_groups);
    if (ret) {
        dev_err(dev, "device_add_groups() failed\n");
        goto dev_groups_failed;
    }
    if (dev_has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            dev_err(dev, "state_synced sysfs add failed\n");
            goto dev_sysfs_state_synced_failed;
        }
    }
    if (dev->pm_domain && dev->pm_domain->sync)
        dev->pm_domain->sync(dev);
    driver_bound(dev);
    return 0;

dev_sysfs_state_synced_failed:
dev_groups_failed:
    device_remove(dev);
probe_failed:
    driver_sysfs_remove(dev);
sysfs_failed:
    bus_notify(dev, BUS_EVENT_DRIVER_NOT_BOUND);
    if (dev->bus->dma_cleanup)
        dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
    device_links_no_driver(dev);
    device_unbind_cleanup(dev);
    return ret;
}

int __driver_probe_device(const device_driver* drv, device* dev)
{
    if (dev->internal->dead || !device_is_registered(dev))
        return -ENODEV;
    if (dev->driver)
        return -EBUSY;
    if (!(smp_load_acquire(&dev->ready_to_probe) & 1))
        return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
    dev->can_match = true;
    if (initcall_debug) {
        ktime_t calltime = ktime_get();
        int ret = really_probe(dev, drv);
        ktime_t rettime = ktime_get();
        pr_debug("probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
                 static_cast<long long>((rettime - calltime) / 1000));
        return ret;
    }
    return really_probe(dev, drv);
}

struct device_attach_data {
    device* dev;
    bool check_async;
    bool want_async;
    bool have_async;
};

int __device_attach_driver(device_driver* drv, void* _data)
{
    auto* data = static_cast<device_attach_data*>(_data);
    device* dev = data->dev;
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev->can_match = true;
        driver_deferred_probe_add(dev);
        return ret;
    }
    if (ret < 0)
        return ret;
    bool async_allowed = driver_allows_async_probing(drv);
    if (async_allowed)
        data->have_async = true;
    if (data->check_async && async_allowed != data->want_async)
        return 0;
    ret = driver_probe_device(drv, dev);
    if (ret < 0)
        return ret;
    return ret == 0;
}

void __device_attach_async_helper(void* _dev, async_cookie_t)
{
    auto* dev = static_cast<device*>(_dev);
    device_attach_data data = {.dev = dev, .check_async = true, .want_async = true, .have_async = false};
    device_lock(dev);
    if (!dev->internal->dead && !dev->driver)
        bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    device_unlock(dev);
    put_device(dev);
}

int __device_attach(device* dev, bool allow_async)
{
    int ret = 0;
    device_lock(dev);
    if (dev->internal->dead)
        goto out_unlock;
    if (dev->driver) {
        if (device_is_bound(dev)) {
            ret = 1;
            goto out_unlock;
        }
        ret = driver_sysfs_add(dev);
        if (!ret) {
            device_links_force_bind(dev);
            driver_bound(dev);
            ret = 1;
        } else {
            bus_notify(dev, BUS_EVENT_DRIVER_NOT_BOUND);
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        device_attach_data data = {.dev = dev, .check_async = allow_async, .want_async = false, .have_async = false};
        ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
        if (!ret && allow_async && data.have_async) {
            get_device(dev);
            device_unlock(dev);
            async_schedule_node(__device_attach_async_helper, dev, -1);
            return 0;
        }
    }
out_unlock:
    device_unlock(dev);
    return ret;
}

void __driver_attach_async_helper(void* _dev, async_cookie_t)
{
    auto* dev = static_cast<device*>(_dev);
    bool lock_parent = dev->parent && dev->bus->lock_parent;
    if (lock_parent)
        device_lock(dev->parent);
    device_lock(dev);
    const device_driver* drv = dev->internal->async_driver;
    dev->internal->async_driver = nullptr;
    if (drv)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    put_device(dev);
}

int __driver_attach(device* dev, void* data)
{
    auto* drv = static_cast<const device_driver*>(data);
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev->can_match = true;
        driver_deferred_probe_add(dev);
        return 0;
    }
    if (ret < 0)
        return 0;
    if (driver_allows_async_probing(drv)) {
        bool async = false;
        device_lock(dev);
        if (!dev->driver && !dev->internal->async_driver) {
            get_device(dev);
            dev->internal->async_driver = drv;
            async = true;
        }
        device_unlock(dev);
        if (async)
            async_schedule_node(__driver_attach_async_helper, dev, -1);
        return 0;
    }
    bool lock_parent = dev->parent && dev->bus->lock_parent;
    if (lock_parent)
        device_lock(dev->parent);
    device_lock(dev);
    driver_probe_device(drv, dev);
    device_unlock(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    return 0;
}

device* next_bound_device_last(driver_record* p)
{
    spin_guard guard(&p->klist_devices.lock);
    device* dev = nullptr;
    if (!list_empty(&p->klist_devices.list)) {
        klist_node* n = list_last_entry(&p->klist_devices.list, klist_node, node);
        dev = get_device(container_of(n, device_internal, knode_driver)->device);
    }
    return dev;
}

}  // namespace

const device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                   driver_override_store};

int driver_match_device(const device_driver* drv, device* dev)
{
    return drv->bus->match ? drv->bus->match(dev, const_cast<device_driver*>(drv)) : 1;
}

bool driver_allows_async_probing(const device_driver* drv)
{
    switch (drv->probe_type) {
    case PROBE_TYPE_PREFER_ASYNC:
        return true;
    case PROBE_TYPE_FORCE_SYNC:
        return false;
    default:
        if (driver_in_async_list(drv->name) != async_probe_default)
            return true;
        // A module loaded with "async_probe" asks it for all its drivers.
        return drv->owner && drv->owner->async_probe;
    }
}

int driver_probe_device(const device_driver* drv, device* dev)
{
    int trigger_count = atomic_read(&deferred_trigger_count);
    atomic_inc(&probe_count);
    int ret = __driver_probe_device(drv, dev);
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        // A trigger that came while this probe ran may have been the one
        // it waited for: trigger again so that it is not lost.
        if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
            driver_deferred_probe_trigger();
    }
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

bool device_is_bound(const device* dev)
{
    return dev->internal && klist_node_attached(&dev->internal->knode_driver);
}

int device_attach(device* dev) { return __device_attach(dev, false); }

void device_initial_probe(device* dev) { __device_attach(dev, true); }

int driver_attach(const device_driver* drv)
{
    return bus_for_each_dev(drv->bus, nullptr, const_cast<device_driver*>(drv), __driver_attach);
}

int device_driver_attach(const device_driver* drv, device* dev)
{
    bool lock_parent = dev->parent && dev->bus->lock_parent;
    if (lock_parent)
        device_lock(dev->parent);
    device_lock(dev);
    int ret = __driver_probe_device(drv, dev);
    device_unlock(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    if (ret > 0)
        ret = -ret;
    if (ret == -EPROBE_DEFER)
        return -EAGAIN;
    return ret;
}

int device_bind_driver(device* dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret) {
        device_links_force_bind(dev);
        driver_bound(dev);
    } else {
        bus_notify(dev, BUS_EVENT_DRIVER_NOT_BOUND);
    }
    return ret;
}

void device_release_driver_internal(device* dev, const device_driver* drv, device* parent)
{
    bool lock_parent = parent && dev->bus->lock_parent;
    if (lock_parent)
        device_lock(parent);
    device_lock(dev);
    if (dev->driver && (!drv || drv == dev->driver)) {
        while (device_links_busy(dev)) {
            const device_driver* was = dev->driver;
            device_unlock(dev);
            if (lock_parent)
                device_unlock(parent);
            device_links_unbind_consumers(dev);
            if (lock_parent)
                device_lock(parent);
            device_lock(dev);
            if (dev->driver != was)
                goto out;
        }
        driver_sysfs_remove(dev);
        bus_notify(dev, BUS_EVENT_UNBIND_DRIVER);
        device_remove(dev);
        if (dev->bus->dma_cleanup)
            dev->bus->dma_cleanup(dev);
        device_unbind_cleanup(dev);
        device_links_driver_cleanup(dev);
        klist_remove(&dev->internal->knode_driver);
        bus_notify(dev, BUS_EVENT_UNBOUND_DRIVER);
        kobject_uevent(&dev->kobj, KOBJ_UNBIND);
    }
out:
    device_unlock(dev);
    if (lock_parent)
        device_unlock(parent);
}

void device_release_driver(device* dev) { device_release_driver_internal(dev, nullptr, nullptr); }

void device_driver_detach(device* dev) { device_release_driver_internal(dev, nullptr, dev->parent); }

void driver_detach(const device_driver* drv)
{
    if (driver_allows_async_probing(drv))
        async_synchronize_full();
    for (;;) {
        device* dev = next_bound_device_last(drv->p);
        if (!dev)
            break;
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}

// ---- Deferred probing ----

void driver_deferred_probe_add(device* dev)
{
    if (!dev->can_match)
        return;
    mutex_guard guard(&deferred_probe_mutex);
    if (list_empty(&dev->internal->deferred_probe))
        list_add_tail(&dev->internal->deferred_probe, &deferred_probe_pending_list);
}

void driver_deferred_probe_del(device* dev)
{
    if (!dev->internal)
        return;
    mutex_guard guard(&deferred_probe_mutex);
    if (!list_empty(&dev->internal->deferred_probe)) {
        list_del_init(&dev->internal->deferred_probe);
        kfree(dev->internal->deferred_probe_reason);
        dev->internal->deferred_probe_reason = nullptr;
    }
}

void driver_deferred_probe_trigger()
{
    if (!driver_deferred_probe_enable)
        return;
    {
        mutex_guard guard(&deferred_probe_mutex);
        atomic_inc(&deferred_trigger_count);
        list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    }
    queue_work(system_unbound_wq, &deferred_probe_work);
}

void device_set_deferred_probe_reason(const device* dev, const char* fmt, va_list* vargs)
{
    const char* drv = dev_driver_string(dev);
    va_list copy;
    va_copy(copy, *vargs);
    nested_format vaf = {fmt, &copy};
    {
        mutex_guard guard(&deferred_probe_mutex);
        if (dev->internal) {
            kfree(dev->internal->deferred_probe_reason);
            dev->internal->deferred_probe_reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, &vaf);
        }
    }
    va_end(copy);
}

int deferred_devs_show(seq_file* s, void*)
{
    mutex_guard guard(&deferred_probe_mutex);
    device_internal* p;
    list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
        seq_printf(s, "%s\t%s", dev_name(p->device), p->deferred_probe_reason ? p->deferred_probe_reason : "\n");
    return 0;
}

namespace {

int deferred_devs_open(inode* ino, file* f) { return single_open(f, deferred_devs_show, ino->i_private); }

const file_operations deferred_devs_fops = {
    .open = deferred_devs_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

}  // namespace

int driver_deferred_probe_check_state(device* dev)
{
    // A negative time-out never expires: the dependency is waited for.
    if (!initcalls_done || deferred_probe_timeout != 0)
        return -EPROBE_DEFER;
    dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
    return -ETIMEDOUT;
}

void deferred_probe_extend_timeout()
{
    // The time-out runs only once, so the work is pending only until it ran.
    if (timeout_work_ready && cancel_delayed_work(&deferred_probe_timeout_work)) {
        unsigned long timeout = unsigned(deferred_probe_timeout) * 100;
        queue_delayed_work(system_percpu_wq, &deferred_probe_timeout_work, timeout);
    }
}

void wait_for_device_probe()
{
    flush_work(&deferred_probe_work);
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

void device_block_probing()
{
    defer_all_probes = true;
    wait_for_device_probe();
}

bool driver_probe_done() { return atomic_read(&probe_count) == 0; }

void wait_for_init_devices_probe()
{
    if (!fw_devlink_waits())
        return;
    // Probe what is still waiting for optional suppliers, so that init finds
    // the devices it needs.
    wait_for_device_probe();
    pr_info("Trying to probe devices needed for running init ...\n");
    fw_devlink_best_effort_pass = true;
    driver_deferred_probe_trigger();
    wait_for_device_probe();
    fw_devlink_best_effort_pass = false;
}

int __device_set_driver_override(device* dev, const char* s, size_t len)
{
    if (!s || len >= SYSFS_BUF_SIZE - 1)
        return -EINVAL;
    if (const void* nul = memchr(s, 0, len))
        len = size_t(static_cast<const char*>(nul) - s);
    const char* old = dev->driver_override;
    if (!len) {
        device_lock(dev);
        dev->driver_override = nullptr;
        device_unlock(dev);
        kfree(const_cast<char*>(old));
        return 0;
    }
    const char* cp = static_cast<const char*>(memchr(s, '\n', len));
    if (cp)
        len = size_t(cp - s);
    char* new_override = kmemdup_nul(s, len, GFP_KERNEL);
    if (!new_override)
        return -ENOMEM;
    device_lock(dev);
    old = dev->driver_override;
    if (cp != s) {
        dev->driver_override = new_override;
    } else {
        kfree(new_override);
        dev->driver_override = nullptr;
    }
    device_unlock(dev);
    kfree(const_cast<char*>(old));
    return 0;
}

int deferred_probe_initcall()
{
    debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &deferred_devs_fops);
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    initcalls_done = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    ensure_timeout_work();
    if (deferred_probe_timeout > 0)
        queue_delayed_work(system_percpu_wq, &deferred_probe_timeout_work, unsigned(deferred_probe_timeout) * 100);
    return 0;
}
late_initcall(deferred_probe_initcall);

}  // namespace orvek
