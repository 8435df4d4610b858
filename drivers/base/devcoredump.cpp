// Device core dumps: each dump is a device of class "devcoredump" with a
// "data" file, linked both ways with the failing device and deleted by a
// delayed work item, at the latest 300 seconds after it was published.
#include <orvek/devcoredump.h>

#include <orvek/atomic.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// How long an unread dump stays.
constexpr unsigned long DEVCD_TIMEOUT = 300 * HZ;

// One published dump. `mutex` orders publishing against deletion and
// guards `delete_work` being armed and `deleted`.
struct devcd_entry {
    device devcd_dev;
    void* data;
    size_t datalen;
    struct mutex mutex;
    module* owner;
    ssize_t (*read)(char* buffer, loff_t offset, size_t count, void* data, size_t datalen);
    void (*free)(void* data);
    delayed_work del_wk;
    device* failing_dev;
    bool init_completed;
    bool deleted;
};

bool devcd_disabled;
atomic_t devcd_count = {0};

devcd_entry* dev_to_devcd(device* dev) { return container_of(dev, devcd_entry, devcd_dev); }

void devcd_dev_release(device* dev)
{
    devcd_entry* devcd = dev_to_devcd(dev);
    devcd->free(devcd->data);
    module_put(devcd->owner);
    // The failing device may already be gone from sysfs.
    if (kobject_in_sysfs(&devcd->failing_dev->kobj))
        sysfs_delete_link(&devcd->failing_dev->kobj, &dev->kobj, "devcoredump");
    put_device(devcd->failing_dev);
    kfree(devcd);
}

void devcd_del(work_struct* wk)
{
    devcd_entry* devcd = container_of(to_delayed_work(wk), devcd_entry, del_wk);
    bool init_completed;
    {
        mutex_guard guard(&devcd->mutex);
        init_completed = devcd->init_completed;
        if (init_completed)
            devcd->deleted = true;
    }
    // A dump still being published is left to its publisher.
    if (init_completed)
        device_unregister(&devcd->devcd_dev);
}

ssize_t devcd_data_read(file*, kobject* kobj, bin_attribute*, char* buffer, loff_t offset, size_t count)
{
    devcd_entry* devcd = dev_to_devcd(kobj_to_dev(kobj));
    return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

ssize_t devcd_data_write(file*, kobject* kobj, bin_attribute*, char*, loff_t, size_t count)
{
    devcd_entry* devcd = dev_to_devcd(kobj_to_dev(kobj));
    // Requeue to run at once only when the deletion had not started yet.
    {
        mutex_guard guard(&devcd->mutex);
        if (!devcd->deleted && cancel_delayed_work(&devcd->del_wk))
            queue_delayed_work(system_wq, &devcd->del_wk, 0);
    }
    return ssize_t(count);
}

const bin_attribute devcd_attr_data = {
    .attr = {"data", 0600},
    .size = 0,
    .read = devcd_data_read,
    .write = devcd_data_write,
};
bin_attribute* devcd_dev_bin_attrs[] = {const_cast<bin_attribute*>(&devcd_attr_data), nullptr};
const attribute_group devcd_dev_group = {.bin_attrs = devcd_dev_bin_attrs};
const attribute_group* devcd_dev_groups[] = {&devcd_dev_group, nullptr};

int devcd_free(device* dev, void*)
{
    devcd_entry* devcd = dev_to_devcd(dev);
    cancel_delayed_work_sync(&devcd->del_wk);
    mutex_lock(&devcd->mutex);
    bool unregister = !devcd->deleted;
    devcd->deleted = true;
    mutex_unlock(&devcd->mutex);
    if (unregister)
        device_unregister(dev);
    return 0;
}

ssize_t disabled_show(const device_class*, const class_attribute*, char* buf);
ssize_t disabled_store(const device_class*, const class_attribute*, const char* buf, size_t count);

const class_attribute class_attr_disabled = {{"disabled", 0644}, disabled_show, disabled_store};
attribute* devcd_class_attrs[] = {const_cast<attribute*>(&class_attr_disabled.attr), nullptr};
const attribute_group devcd_class_group = {.attrs = devcd_class_attrs};
const attribute_group* devcd_class_groups[] = {&devcd_class_group, nullptr};

const device_class devcd_class = {
    .name = "devcoredump",
    .class_groups = devcd_class_groups,
    .dev_groups = devcd_dev_groups,
    .dev_release = devcd_dev_release,
};

ssize_t disabled_show(const device_class*, const class_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", devcd_disabled);
}

ssize_t disabled_store(const device_class*, const class_attribute*, const char* buf, size_t count)
{
    long tmp = simple_strtol(buf, nullptr, 10);
    // Collection can only be switched off, until the next start.
    if (tmp != 1)
        return -EINVAL;
    devcd_disabled = true;
    class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free);
    return ssize_t(count);
}

int devcd_match_failing(device* dev, const void* failing)
{
    return dev_to_devcd(dev)->failing_dev == failing;
}

ssize_t devcd_readv(char* buffer, loff_t offset, size_t count, void* data, size_t datalen)
{
    if (offset < 0 || size_t(offset) >= datalen)
        return 0;
    if (count > datalen - size_t(offset))
        count = datalen - size_t(offset);
    memcpy(buffer, static_cast<char*>(data) + offset, count);
    return ssize_t(count);
}

void devcd_freev(void* data) { vfree(data); }

ssize_t devcd_read_from_sgtable(char* buffer, loff_t offset, size_t count, void* data, size_t datalen)
{
    auto* table = static_cast<scatterlist*>(data);
    if (offset < 0 || size_t(offset) > datalen)
        return -EINVAL;
    if (count > datalen - size_t(offset))
        count = datalen - size_t(offset);
    return ssize_t(sg_pcopy_to_buffer(table, unsigned(sg_nents(table)), buffer, count, size_t(offset)));
}

void devcd_free_sgtable(void* data)
{
    auto* table = static_cast<scatterlist*>(data);
    scatterlist* iter;
    int i;
    for_each_sg(table, iter, sg_nents(table), i) {
        if (page* p = sg_page(iter))
            __free_page(p);
    }
    // Then the blocks of entries, following the chain links.
    iter = table;
    scatterlist* block = table;
    while (!sg_is_last(iter)) {
        iter++;
        if (sg_is_chain(iter)) {
            iter = sg_chain_ptr(iter);
            kfree(block);
            block = iter;
        }
    }
    kfree(block);
}

}  // namespace

void dev_coredumpm(device* dev, module* owner, void* data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char* buffer, loff_t offset, size_t count, void* data, size_t datalen),
                   void (*free)(void* data))
{
    if (devcd_disabled)
        goto put_data;
    if (device* existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing)) {
        put_device(existing);
        goto put_data;
    }
    if (!try_module_get(owner))
        goto put_data;

    {
        auto* devcd = static_cast<devcd_entry*>(kzalloc(sizeof(devcd_entry), gfp));
        if (!devcd) {
            module_put(owner);
            goto put_data;
        }
        devcd->owner = owner;
        devcd->data = data;
        devcd->datalen = datalen;
        devcd->read = read;
        devcd->free = free;
        devcd->failing_dev = get_device(dev);
        devcd->deleted = false;
        __mutex_init(&devcd->mutex, "&devcd->mutex", nullptr);

        device_initialize(&devcd->devcd_dev);
        dev_set_name(&devcd->devcd_dev, "devcd%d", atomic_inc_return(&devcd_count));
        devcd->devcd_dev.cls = &devcd_class;
        kobject_set_uevent_suppress(&devcd->devcd_dev.kobj, true);

        bool added;
        {
            mutex_guard lock(&devcd->mutex);
            devcd->init_completed = false;
            INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);
            queue_delayed_work(system_wq, &devcd->del_wk, DEVCD_TIMEOUT);
            added = !device_add(&devcd->devcd_dev);
            if (added) {
                if (sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device") ||
                    sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump"))
                    dev_warn(dev, "devcoredump create_link failed\n");

                kobject_set_uevent_suppress(&devcd->devcd_dev.kobj, false);
                kobject_uevent(&devcd->devcd_dev.kobj, KOBJ_ADD);
                devcd->init_completed = true;
            }
        }
        if (!added) {
            // The deletion work takes the mutex: it is cancelled after the
            // section. The release frees the data, the module and the
            // failing device.
            cancel_delayed_work_sync(&devcd->del_wk);
            put_device(&devcd->devcd_dev);
        }
        return;
    }
put_data:
    free(data);
}

void dev_coredumpv(device* dev, void* data, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

void dev_coredumpsg(device* dev, scatterlist* table, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

int devcoredump_init() { return class_register(&devcd_class); }
device_initcall(devcoredump_init);

}  // namespace orvek
