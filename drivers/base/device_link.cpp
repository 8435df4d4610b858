// Device links: creation and removal, the link states that follow the two
// devices' binding, the hooks the binding code calls, the shutdown-order
// reordering, the paused sync_state bookkeeping and the "devlink" class with
// its files and cross links.
#include <orvek/bug.h>
#include <orvek/device_link.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/srcu.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "base.h"

namespace orvek {

namespace {

// Guards every link list, link state, device link status and the sync_state
// bookkeeping.
constinit struct mutex device_links_mutex = {};
// Readers that walk the link lists without the mutex; a link is freed only
// after a grace period of this domain.
constinit srcu_struct device_links_read_domain = {};

// sync_state calls wait while this is not 0; the late initcall drops the 1.
int sync_state_pause_count = 1;
// Devices are linked here through links.sync_list_node, the same node the local flush lists use,
// so a device sits on one such list at a time. An empty node means it is on none. No reference is
// taken for this list; device_links_driver_cleanup takes the device off it.
constinit list_head paused_sync_list = LIST_HEAD_INIT(paused_sync_list);

int devlink_add_symlinks(device* dev);
void devlink_remove_symlinks(device* dev);
void devlink_dev_release(device* dev);

// The bus name of a link's end: its bus's, else its class's, else empty.
const char* dev_bus_name(const device* dev)
{
    return dev->bus ? dev->bus->name : dev->cls ? dev->cls->name : "";
}

// Looks at the whole flag set rather than testing LINK_SYNC_STATE_ONLY alone. Such links carry no
// probe or ordering dependency, so the dependency and reorder walks skip them.
bool link_is_sync_state_only(const device_link* link) { return device_link_flag_is_sync_state_only(link->flags); }

// ---- Walks ----

template <typename Fn>
int for_each_child(device* dev, Fn fn)
{
    // A device without its internal part has no child list to walk, so it counts as childless.
    if (!dev->internal)
        return 0;
    klist_iter it;
    klist_iter_init(&dev->internal->klist_children, &it);
    int ret = 0;
    while (klist_node* n = klist_next(&it)) {
        // The klist node sits in the child's device_internal, so the walk goes through that to
        // reach the device itself.
        device* child = container_of(n, device_internal, knode_parent)->device;
        ret = fn(child);
        if (ret)
            break;
    }
    // Needed on the early break too: the iterator holds a reference on its current node until it
    // is exited.
    klist_iter_exit(&it);
    return ret;
}

// True when target depends on dev: dev is target, one of its ancestors, or
// something dev's children or consumers depend on.
int device_is_dependent(device* dev, device* target)
{
    if (dev == target)
        return 1;
    for (device* p = target->parent; p; p = p->parent) {
        if (p == dev)
            return 1;
    }
    if (for_each_child(dev, [target](device* child) { return device_is_dependent(child, target); }))
        return 1;
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        // Sync-state-only links are created without a dependency check and may close a cycle;
        // following them could recurse without end.
        if (link_is_sync_state_only(link))
            continue;
        if (link->consumer == target || device_is_dependent(link->consumer, target))
            return 1;
    }
    return 0;
}

// The list lock covers only this one move. A device outside a kset has no place in the list and is
// left alone.
void devices_kset_move_last(device* dev)
{
    kset* ks = dev->kobj.kset;
    if (!ks)
        return;
    spin_guard guard(&ks->list_lock);
    list_move_tail(&dev->kobj.entry, &ks->list);
}

// Moves dev, then its children oldest first, then its consumers, to the end
// of the shutdown list.
int device_reorder_to_tail(device* dev)
{
    if (device_is_registered(dev))
        devices_kset_move_last(dev);
    for_each_child(dev, device_reorder_to_tail);
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        if (link_is_sync_state_only(link))
            continue;
        device_reorder_to_tail(link->consumer);
    }
    return 0;
}

// ---- Link lifetime ----

void device_link_release_fn(work_struct* work)
{
    device_link* link = container_of(work, device_link, free_work);
    synchronize_srcu(&device_links_read_domain);
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// The link_device is embedded in the link, so its last reference decides when the link is freed.
// The wait for readers is handed to device_link_wq, which is also what device_link_wait_removal
// flushes.
void devlink_dev_release(device* dev)
{
    device_link* link = to_devlink(dev);
    INIT_WORK(&link->free_work, device_link_release_fn);
    queue_work(device_link_wq, &link->free_work);
}

// Under device_links_mutex.
void __device_link_del(device_link* link)
{
    dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
    // The _rcu removal leaves the link's own next pointers intact, so a reader standing on it can
    // still walk on. Both lists must be left before the unregister, which may drop the last
    // reference and start the release.
    list_del_rcu(&link->supplier_node);
    list_del_rcu(&link->consumer_node);
    device_unregister(&link->link_device);
}

// kref counts the requests for the link: one for each stateless add, plus one shared by all
// managed adds. Needs device_links_mutex, since the last put takes the link off both lists.
void device_link_put_kref(device_link* link)
{
    if (refcount_dec_and_test(&link->kref))
        __device_link_del(link);
}

// Gives up the managed share only. Example: a link added once as managed and once as stateless has
// kref 2; this leaves 1, and the link stays listed with status LINK_STATE_NONE. With kref 1 the
// link is unlinked here, so callers that walk a list need the _safe iterators and must not touch
// the link afterwards.
void device_link_drop_managed(device_link* link)
{
    link->flags &= ~LINK_MANAGED;
    WRITE_ONCE(link->status, LINK_STATE_NONE);
    device_link_put_kref(link);
}

// Derives the first state from where both ends stand now, since the hooks that would have moved
// the link along may already have run. Example: supplier bound and consumer probing gives
// LINK_STATE_CONSUMER_PROBE, which the consumer's device_links_driver_bound later turns into
// LINK_STATE_ACTIVE.
void device_link_init_status(device_link* link, device* consumer, device* supplier)
{
    switch (supplier->links.status) {
    case DEV_PROBING:
        // A supplier can add the link from its own probe. It is not bound yet, so a consumer that
        // is not probing as well has to wait, hence dormant.
        link->status = consumer->links.status == DEV_PROBING ? LINK_STATE_CONSUMER_PROBE : LINK_STATE_DORMANT;
        break;
    case DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
        case DEV_PROBING:
            link->status = LINK_STATE_CONSUMER_PROBE;
            break;
        case DEV_DRIVER_BOUND:
            link->status = LINK_STATE_ACTIVE;
            break;
        default:
            link->status = LINK_STATE_AVAILABLE;
            break;
        }
        break;
    case DEV_UNBINDING:
        // A link added while the supplier unbinds takes the state that device_links_driver_cleanup
        // expects to find.
        link->status = LINK_STATE_SUPPLIER_UNBIND;
        break;
    default:
        link->status = LINK_STATE_DORMANT;
        break;
    }
}

// ---- sync_state ----

// Queues dev's sync_state on list when every managed consumer link is active.
void __device_links_queue_sync_state(device* dev, list_head* list)
{
    if (!dev_has_sync_state(dev))
        return;
    if (dev->state_synced)
        return;
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        if (link->status != LINK_STATE_ACTIVE)
            return;
    }
    if (WARN_ON(!list_empty(&dev->links.sync_list_node)))
        return;
    // Set when queued, not when called, so a second pass under the mutex cannot queue the same
    // device again before the flush runs. The reference keeps dev alive after the mutex is
    // dropped; device_links_flush_sync_list puts it.
    dev->state_synced = true;
    get_device(dev);
    list_add_tail(&dev->links.sync_list_node, list);
}

// Defers dev while sync_state is paused, else queues it on list.
void device_links_consider_sync_state(device* dev, list_head* list)
{
    if (sync_state_pause_count) {
        // The empty-node test keeps a device that is already waiting from being added twice. Link
        // states are not looked at here; the resume checks them when the pause ends.
        if (dev_has_sync_state(dev) && list_empty(&dev->links.sync_list_node))
            list_add_tail(&dev->links.sync_list_node, &paused_sync_list);
        return;
    }
    __device_links_queue_sync_state(dev, list);
}

// ---- Hook helpers ----

// Probe could not go on: supplier links in "consumer probing" fall back.
void device_links_missing_supplier(device* dev)
{
    device_link* link;
    list_for_each_entry(link, &dev->links.suppliers, consumer_node) {
        if (link->status != LINK_STATE_CONSUMER_PROBE)
            continue;
        if (link->supplier->links.status == DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, LINK_STATE_AVAILABLE);
        } else {
            // Only a sync-state-only link can be moved to "consumer probing" by the supplier check
            // while its supplier is unbound, so an ordinary link here means the states went out of
            // step.
            WARN_ON(!link_is_sync_state_only(link));
            WRITE_ONCE(link->status, LINK_STATE_DORMANT);
        }
    }
}

// The supplier side of a failed probe or an unbind.
void __device_links_no_driver(device* dev)
{
    device_link* link;
    device_link* ln;
    list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, consumer_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        if (link->flags & LINK_AUTOREMOVE_CONSUMER) {
            device_link_drop_managed(link);
            continue;
        }
        // Links in "supplier unbinding" are skipped on purpose: when the consumer is released on
        // behalf of its supplier, that state must survive until the supplier's
        // device_links_driver_cleanup.
        if (link->status != LINK_STATE_CONSUMER_PROBE && link->status != LINK_STATE_ACTIVE)
            continue;
        if (link->supplier->links.status == DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, LINK_STATE_AVAILABLE);
        } else {
            WARN_ON(!link_is_sync_state_only(link));
            WRITE_ONCE(link->status, LINK_STATE_DORMANT);
        }
    }
    // Set last, still under the mutex, so that links added from now on see a consumer without a
    // driver.
    dev->links.status = DEV_NO_DRIVER;
}

// ---- The "devlink" class ----

const char* link_state_word(int status)
{
    switch (status) {
    case LINK_STATE_NONE:
        return "not tracked";
    case LINK_STATE_DORMANT:
        return "dormant";
    case LINK_STATE_AVAILABLE:
        return "available";
    case LINK_STATE_CONSUMER_PROBE:
        return "consumer probing";
    case LINK_STATE_ACTIVE:
        return "active";
    case LINK_STATE_SUPPLIER_UNBIND:
        return "supplier unbinding";
    default:
        return "unknown";
    }
}

ssize_t status_show(device* dev, device_attribute*, char* buf)
{
    // Reads without device_links_mutex, which is why the updates made on live links use
    // WRITE_ONCE.
    return sysfs_emit(buf, "%s\n", link_state_word(READ_ONCE(to_devlink(dev)->status)));
}

ssize_t auto_remove_on_show(device* dev, device_attribute*, char* buf)
{
    u32 flags = to_devlink(dev)->flags;
    // The supplier flag is tested first, matching device_link_add, where it wins over the consumer
    // flag. A link with neither shows "never".
    const char* output = (flags & LINK_AUTOREMOVE_SUPPLIER)   ? "supplier unbind"
                         : (flags & LINK_AUTOREMOVE_CONSUMER) ? "consumer unbind"
                                                              : "never";
    return sysfs_emit(buf, "%s\n", output);
}

ssize_t runtime_pm_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", (to_devlink(dev)->flags & LINK_PM_RUNTIME) ? 1 : 0);
}

ssize_t sync_state_only_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", (to_devlink(dev)->flags & LINK_SYNC_STATE_ONLY) ? 1 : 0);
}

// These four files are read-only: mode 0444 and no store function.
const device_attribute dev_attr_status = {{"status", 0444}, status_show, nullptr};
const device_attribute dev_attr_auto_remove_on = {{"auto_remove_on", 0444}, auto_remove_on_show, nullptr};
const device_attribute dev_attr_runtime_pm = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
const device_attribute dev_attr_sync_state_only = {{"sync_state_only", 0444}, sync_state_only_show, nullptr};

attribute* devlink_attrs[] = {
    const_cast<attribute*>(&dev_attr_status.attr),
    const_cast<attribute*>(&dev_attr_auto_remove_on.attr),
    const_cast<attribute*>(&dev_attr_runtime_pm.attr),
    const_cast<attribute*>(&dev_attr_sync_state_only.attr),
    nullptr,
};
const attribute_group devlink_group = {.attrs = devlink_attrs};
const attribute_group* devlink_groups[] = {&devlink_group, nullptr};

}  // namespace

// The dev_release hook is what frees a link: it runs when the last reference to link_device goes,
// whether after an unregister or after a failed add.
const device_class devlink_class = {
    .name = "devlink",
    .dev_groups = devlink_groups,
    .dev_release = devlink_dev_release,
};

namespace {

// Has the class code call devlink_add_symlinks for a link device as it is added and
// devlink_remove_symlinks as it goes, so link creation needs no explicit symlink step.
class_interface devlink_class_intf = {
    .node = {},
    .cls = &devlink_class,
    .add_dev = devlink_add_symlinks,
    .remove_dev = devlink_remove_symlinks,
};


// The buffer for "consumer:%s:%s" and "supplier:%s:%s", zeroed.
char* devlink_name_buffer(const device_link* link, size_t* len)
{
    // One buffer serves both names, so it is sized for the longer end. The 11 extra bytes are the
    // 9 of "consumer:" or "supplier:", one for the second colon and one for the terminator. With
    // bus "pci" and device "dev0" that is 3 + 4 + 11 = 18.
    size_t sup = strlen(dev_bus_name(link->supplier)) + strlen(dev_name(link->supplier));
    size_t con = strlen(dev_bus_name(link->consumer)) + strlen(dev_name(link->consumer));
    *len = max(sup, con) + 11;
    return static_cast<char*>(kzalloc(*len, GFP_KERNEL));
}

// Makes four links: "supplier" and "consumer" in the link's own directory, and one in each end's
// directory pointing back. A failure removes those already made, in reverse order, and returns the
// error.
int devlink_add_symlinks(device* dev)
{
    device_link* link = to_devlink(dev);
    device* sup = link->supplier;
    device* con = link->consumer;
    size_t len;
    char* buf = devlink_name_buffer(link, &len);
    if (!buf)
        return -ENOMEM;
    int ret = sysfs_create_link(&dev->kobj, &sup->kobj, "supplier");
    if (ret)
        goto out;
    ret = sysfs_create_link(&dev->kobj, &con->kobj, "consumer");
    if (ret)
        goto err_con;
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    ret = sysfs_create_link(&sup->kobj, &dev->kobj, buf);
    if (ret)
        goto err_con_dev;
    snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
    ret = sysfs_create_link(&con->kobj, &dev->kobj, buf);
    if (ret)
        goto err_sup_dev;
    goto out;

err_sup_dev:
    // The buffer holds the "supplier:" name by now, so the "consumer:" name has to be built again
    // before its link can be removed.
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
    sysfs_remove_link(&dev->kobj, "consumer");
err_con:
    sysfs_remove_link(&dev->kobj, "supplier");
// The success path ends here as well; the buffer is only needed while the names are in use.
out:
    kfree(buf);
    return ret;
}

void devlink_remove_symlinks(device* dev)
{
    device_link* link = to_devlink(dev);
    device* sup = link->supplier;
    device* con = link->consumer;
    // These two have fixed names and go first, as they can be removed even when the buffer cannot
    // be allocated.
    sysfs_remove_link(&dev->kobj, "consumer");
    sysfs_remove_link(&dev->kobj, "supplier");
    size_t len;
    char* buf = devlink_name_buffer(link, &len);
    if (!buf) {
        WARN(1, "Unable to properly free device link symlinks!\n");
        return;
    }
    // The consumer may already be unregistered when its links are torn down, so its directory is
    // only touched while it is still registered.
    if (device_is_registered(con)) {
        snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
        sysfs_remove_link(&con->kobj, buf);
    }
    snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    sysfs_remove_link(&sup->kobj, buf);
    kfree(buf);
}

// The class must exist before the interface can attach to it; if attaching fails, the class is
// taken down again so nothing stays half registered.
int devlink_class_init()
{
    int ret = class_register(&devlink_class);
    if (ret)
        return ret;
    ret = class_interface_register(&devlink_class_intf);
    if (ret)
        class_unregister(&devlink_class);
    return ret;
}
postcore_initcall(devlink_class_init);

// Drops the initial count of 1. If nobody else holds a pause, the count reaches 0 and the devices
// that gathered on paused_sync_list during boot are examined now; otherwise the last matching
// resume does it.
int sync_state_resume_initcall()
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(sync_state_resume_initcall);

}  // namespace

device_link* to_devlink(device* dev) { return container_of(dev, device_link, link_device); }

// Either source is enough. When both exist, device_links_flush_sync_list calls the bus's one and
// leaves out the driver's.
bool dev_has_sync_state(const device* dev)
{
    return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

// Devices with a matching driver during the init-time best-effort round, and
// nodes marked so (the console's), probe without their optional suppliers.
bool dev_is_best_effort(const device* dev)
{
    return (fw_devlink_best_effort_pass && dev->can_match) ||
           (dev->fwnode && (dev->fwnode->flags & FWNODE_BEST_EFFORT));
}

void device_links_write_lock() { mutex_lock(&device_links_mutex); }

void device_links_write_unlock() { mutex_unlock(&device_links_mutex); }

// Runs the queued sync_state calls without device_links_mutex; the caller
// already holds dont_lock_dev's lock.
void device_links_flush_sync_list(list_head* list, device* dont_lock_dev)
{
    device* dev;
    device* tmp;
    list_for_each_entry_safe(dev, tmp, list, links.sync_list_node) {
        list_del_init(&dev->links.sync_list_node);
        // Taking dont_lock_dev's lock again would deadlock, as device locks do not nest on
        // themselves.
        if (dev != dont_lock_dev)
            device_lock(dev);
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
        if (dev != dont_lock_dev)
            device_unlock(dev);
        put_device(dev);
    }
}

// ---- Creation and removal ----

device_link* device_link_add(device* consumer, device* supplier, u32 flags)
{
    if (!consumer || !supplier || consumer == supplier || (flags & ~LINK_ALLOWED_FLAGS) ||
        ((flags & LINK_STATELESS) && (flags & (LINK_AUTOREMOVE_CONSUMER | LINK_AUTOREMOVE_SUPPLIER |
                                               LINK_AUTOPROBE_CONSUMER | LINK_SYNC_STATE_ONLY | LINK_INFERRED |
                                               LINK_CYCLE))) ||
        ((flags & LINK_AUTOPROBE_CONSUMER) && (flags & (LINK_AUTOREMOVE_CONSUMER | LINK_AUTOREMOVE_SUPPLIER))))
        return nullptr;

    // Managed is the default: unless the caller asks for a stateless link, its state is driven by
    // the binding hooks.
    if (!(flags & LINK_STATELESS))
        flags |= LINK_MANAGED;
    // LINK_SYNC_STATE_ONLY mixed with flags that give the link another role is refused, before the
    // mutex is taken.
    if ((flags & LINK_SYNC_STATE_ONLY) && !device_link_flag_is_sync_state_only(flags))
        return nullptr;

    device_link* link = nullptr;
    mutex_lock(&device_links_mutex);

    // A supplier that is not registered, one that depends on the consumer
    // (unless the link only delays sync_state), or a sync-state-only link
    // for a consumer already past probing is refused.
    if (!device_is_registered(supplier) ||
        (!device_link_flag_is_sync_state_only(flags) && device_is_dependent(consumer, supplier)) ||
        (device_link_flag_is_sync_state_only(flags) && consumer->links.status != DEV_NO_DRIVER &&
         consumer->links.status != DEV_PROBING)) {
        link = nullptr;
        goto out;
    }

    // A link kept until the supplier unbinds must outlive a consumer unbind, so the longer-lived
    // request wins when both flags are given.
    if (flags & LINK_AUTOREMOVE_SUPPLIER)
        flags &= ~LINK_AUTOREMOVE_CONSUMER;

    list_for_each_entry(link, &supplier->links.consumers, supplier_node) {
        if (link->consumer != consumer)
            continue;
        // An explicit request upgrades an inferred link, which from then on can no longer be
        // dropped as optional on a best-effort probe.
        if ((link->flags & LINK_INFERRED) && !(flags & LINK_INFERRED))
            link->flags &= ~LINK_INFERRED;
        if (flags & LINK_PM_RUNTIME) {
            link->flags |= LINK_PM_RUNTIME;
            if (flags & LINK_RPM_ACTIVE)
                refcount_inc(&link->runtime_active_count);
        }
        if (flags & LINK_STATELESS) {
            refcount_inc(&link->kref);
            // Has to be worked out before LINK_STATELESS is set below. A link that so far only
            // delayed sync_state was never ordered, so its first stateless use must reorder the
            // consumer.
            bool reorder = link_is_sync_state_only(link) && !(link->flags & LINK_STATELESS);
            link->flags |= LINK_STATELESS;
            if (reorder)
                goto reorder;
            goto out;
        }
        // The longest lifetime asked for wins. Example: a link that goes at consumer unbind,
        // requested again with no autoremove flag, loses both flags and is kept; requested again
        // with LINK_AUTOREMOVE_SUPPLIER, it now lasts until the supplier unbinds.
        if (flags & LINK_AUTOREMOVE_SUPPLIER) {
            if (link->flags & LINK_AUTOREMOVE_CONSUMER) {
                link->flags &= ~LINK_AUTOREMOVE_CONSUMER;
                link->flags |= LINK_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & LINK_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(LINK_AUTOREMOVE_CONSUMER | LINK_AUTOREMOVE_SUPPLIER);
        }
        // A purely stateless link becomes managed: it gains the one managed count, and its state,
        // not tracked until now, is computed afresh.
        if (!(link->flags & LINK_MANAGED)) {
            refcount_inc(&link->kref);
            link->flags |= LINK_MANAGED;
            device_link_init_status(link, consumer, supplier);
        }
        // The link turns into a real dependency, so the ordering skipped at its creation is made
        // up for now.
        if ((link->flags & LINK_SYNC_STATE_ONLY) && !(flags & LINK_SYNC_STATE_ONLY)) {
            link->flags &= ~LINK_SYNC_STATE_ONLY;
            goto reorder;
        }
        goto out;
    }

    link = static_cast<device_link*>(kzalloc(sizeof(device_link), GFP_KERNEL));
    if (!link)
        goto out;
    // Starts at 1 as a base value; a LINK_RPM_ACTIVE request together with LINK_PM_RUNTIME adds
    // one, giving 2 on a new link.
    refcount_set(&link->runtime_active_count, 1);
    refcount_set(&link->kref, 1);
    link->supplier = get_device(supplier);
    INIT_LIST_HEAD(&link->supplier_node);
    link->consumer = get_device(consumer);
    INIT_LIST_HEAD(&link->consumer_node);
    link->flags = flags;

    // From here on the memory belongs to link_device's reference count, so errors must use
    // put_device and not kfree. The class is set before anything can fail because its dev_release
    // does the freeing.
    device_initialize(&link->link_device);
    link->link_device.cls = &devlink_class;
    if (dev_set_name(&link->link_device, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
                     dev_bus_name(consumer), dev_name(consumer)) ||
        device_add(&link->link_device)) {
        // The release frees the link and drops both references.
        put_device(&link->link_device);
        link = nullptr;
        goto out;
    }

    if ((flags & LINK_PM_RUNTIME) && (flags & LINK_RPM_ACTIVE))
        refcount_inc(&link->runtime_active_count);
    // The state is settled before the link goes on the two lists, where SRCU readers can find it
    // without the mutex.
    if (flags & LINK_STATELESS)
        link->status = LINK_STATE_NONE;
    else
        device_link_init_status(link, consumer, supplier);

    list_add_tail_rcu(&link->supplier_node, &supplier->links.consumers);
    list_add_tail_rcu(&link->consumer_node, &consumer->links.suppliers);

    // No reordering here: such a link may run against the real dependencies, and moving the
    // consumer could put it behind devices that depend on it.
    if (flags & LINK_SYNC_STATE_ONLY) {
        dev_dbg(consumer, "Linked as a sync state only consumer to %s\n", dev_name(supplier));
        goto out;
    }

reorder:
    // The consumer and everything depending on it go behind the supplier.
    device_reorder_to_tail(consumer);
    dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));

out:
    mutex_unlock(&device_links_mutex);
    return link;
}

namespace {

// A managed link is not the caller's to drop while its consumer is registered, since the binding
// hooks still drive it; that case only warns. Once the consumer is unregistered, the link is
// deleted whatever its count. Called under device_links_mutex.
void device_link_put(device_link* link)
{
    if (link->flags & LINK_STATELESS)
        device_link_put_kref(link);
    else if (!device_is_registered(link->consumer))
        __device_link_del(link);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

}  // namespace

void device_link_del(device_link* link)
{
    if (!link)
        return;
    mutex_guard guard(&device_links_mutex);
    device_link_put(link);
}

void device_link_remove(device* consumer, device* supplier)
{
    if (!consumer || !supplier)
        return;
    if (WARN(consumer == supplier, "Supplier and consumer are the same device\n"))
        return;
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    list_for_each_entry(link, &supplier->links.consumers, supplier_node) {
        if (link->consumer == consumer) {
            // The put may unlink the link, so the walk must stop here; with one link per pair
            // there is nothing further to find.
            device_link_put(link);
            break;
        }
    }
}

// Link memory and the references on both ends are released from the workqueue, after removal has
// returned. Waiting here makes sure the releases queued so far are done. Calling it with
// device_links_mutex held gains nothing, as the work does not need that mutex.
void device_link_wait_removal()
{
    if (device_link_wq)
        flush_workqueue(device_link_wq);
}

// Lets a caller walk the link lists without the mutex. The returned index must be handed to
// device_links_read_unlock.
int device_links_read_lock() { return srcu_read_lock(&device_links_read_domain); }

void device_links_read_unlock(int idx)
{
    if (WARN_ON(idx > 1))
        return;
    srcu_read_unlock(&device_links_read_domain, idx);
}

// ---- sync_state pause ----

void device_links_supplier_sync_state_pause()
{
    mutex_guard guard(&device_links_mutex);
    sync_state_pause_count++;
}

void device_links_supplier_sync_state_resume()
{
    LIST_HEAD(sync_list);
    {
        mutex_guard guard(&device_links_mutex);
        if (!sync_state_pause_count) {
            WARN(true, "Unmatched sync_state pause/resume!");
        } else if (--sync_state_pause_count == 0) {
            device* dev;
            device* tmp;
            list_for_each_entry_safe(dev, tmp, &paused_sync_list, links.sync_list_node) {
                // The node must be free before queueing, which warns and gives up on a node still
                // in a list. A device whose consumers are not all active just leaves the list; it
                // is considered again when a consumer binds.
                list_del_init(&dev->links.sync_list_node);
                __device_links_queue_sync_state(dev, &sync_list);
            }
        }
    }
    // Outside the block above, so the mutex is released before the callbacks run. No device lock
    // is held by the caller, hence null.
    device_links_flush_sync_list(&sync_list, nullptr);
}

// ---- Binding hooks ----

int device_links_check_suppliers(device* dev)
{
    int ret = 0;
    int fwnode_ret = 0;

    // A firmware node that still waits for a supplier holds the probe back,
    // unless the mode never waits.
    if (dev->fwnode) {
        if (fwnode_handle* sup = fwnode_links_check_suppliers(dev->fwnode)) {
            if (!dev_is_best_effort(dev)) {
                fwnode_ret = dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", sup);
                mutex_guard guard(&device_links_mutex);
                dev->links.status = DEV_PROBING;
                return fwnode_ret;
            }
            fwnode_ret = -EAGAIN;
        }
    }

    {
        mutex_guard guard(&device_links_mutex);
        device_link* link;
        list_for_each_entry(link, &dev->links.suppliers, consumer_node) {
            if (!(link->flags & LINK_MANAGED))
                continue;
            if (link->status != LINK_STATE_AVAILABLE && !(link->flags & LINK_SYNC_STATE_ONLY)) {
                if (dev_is_best_effort(dev) && (link->flags & LINK_INFERRED) && !link->supplier->can_match) {
                    ret = -EAGAIN;
                    continue;
                }
                // Example: supplier A is available and B is dormant. A was already moved to
                // "consumer probing" when B is met; this puts A back to available, and the probe
                // is deferred.
                device_links_missing_supplier(dev);
                ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
                break;
            }
            WRITE_ONCE(link->status, LINK_STATE_CONSUMER_PROBE);
        }
        dev->links.status = DEV_PROBING;
    }
    return ret ? ret : fwnode_ret;
}

// For a bind that does not wait for suppliers: links whose supplier is not available lose their
// managed share instead of blocking, and the rest are marked as if the normal check had passed.
void device_links_force_bind(device* dev)
{
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    device_link* ln;
    list_for_each_entry_safe(link, ln, &dev->links.suppliers, consumer_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        if (link->status != LINK_STATE_AVAILABLE) {
            device_link_drop_managed(link);
            continue;
        }
        WRITE_ONCE(link->status, LINK_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DEV_PROBING;
}

// Handles both roles of dev: as a supplier it makes its waiting consumers' links available, as a
// consumer it turns its own supplier links active. Both happen in one mutex hold, so others do not
// see half the change.
void device_links_driver_bound(device* dev)
{
    LIST_HEAD(sync_list);

    // A bound device's own supplier links no longer matter; child nodes
    // without a device of their own hand their consumers to it.
    if (dev->fwnode && dev->fwnode->dev == dev) {
        fwnode_links_purge_suppliers(dev->fwnode);
        fw_devlink_pickup_dangling_consumers(dev);
    }
    device_remove_file(dev, &dev_attr_waiting_for_supplier);

    {
        mutex_guard guard(&device_links_mutex);
        device_link* link;
        device_link* ln;
        list_for_each_entry(link, &dev->links.consumers, supplier_node) {
            if (!(link->flags & LINK_MANAGED))
                continue;
            // A link added while both ends were probing may already be in use by its consumer;
            // setting it back to available would lose that.
            if (link->status == LINK_STATE_CONSUMER_PROBE || link->status == LINK_STATE_ACTIVE)
                continue;
            WARN_ON(link->status != LINK_STATE_DORMANT);
            WRITE_ONCE(link->status, LINK_STATE_AVAILABLE);
            if (link->flags & LINK_AUTOPROBE_CONSUMER)
                driver_deferred_probe_add(link->consumer);
        }

        device_links_consider_sync_state(dev, &sync_list);

        list_for_each_entry_safe(link, ln, &dev->links.suppliers, consumer_node) {
            if (!(link->flags & LINK_MANAGED))
                continue;
            // Read before the branches, because dropping the managed share may remove the link.
            // The supplier is considered even then, as the dropped link can have been the last one
            // holding its sync_state back.
            device* supplier = link->supplier;
            if (link->flags & LINK_SYNC_STATE_ONLY) {
                device_link_drop_managed(link);
            } else if (dev_is_best_effort(dev) && (link->flags & LINK_INFERRED) &&
                       link->status != LINK_STATE_CONSUMER_PROBE && !supplier->can_match) {
                // An optional supplier without a driver: the consumer went on
                // without it.
                device_link_drop_managed(link);
            } else {
                WARN_ON(link->status != LINK_STATE_CONSUMER_PROBE);
                WRITE_ONCE(link->status, LINK_STATE_ACTIVE);
            }
            device_links_consider_sync_state(supplier, &sync_list);
        }

        dev->links.status = DEV_DRIVER_BOUND;
    }
    // dev is passed as the device already locked: the caller holds its lock, and dev may itself be
    // on the list.
    device_links_flush_sync_list(&sync_list, dev);
}

void device_links_no_driver(device* dev)
{
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        // The probe failed, so a consumer that linked itself while dev was probing goes back to
        // waiting for the next bind.
        if (link->status == LINK_STATE_CONSUMER_PROBE || link->status == LINK_STATE_ACTIVE)
            WRITE_ONCE(link->status, LINK_STATE_DORMANT);
    }
    __device_links_no_driver(dev);
}

// Marks links as unbinding while it looks, and stops at the first consumer in use. On true, the
// links before that one are already marked; device_links_unbind_consumers deals with the rest.
// DEV_UNBINDING is set in either case, so a link added later starts as "supplier unbinding".
bool device_links_busy(device* dev)
{
    bool ret = false;
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        if (link->status == LINK_STATE_CONSUMER_PROBE || link->status == LINK_STATE_ACTIVE) {
            ret = true;
            break;
        }
        WRITE_ONCE(link->status, LINK_STATE_SUPPLIER_UNBIND);
    }
    dev->links.status = DEV_UNBINDING;
    return ret;
}

void device_links_unbind_consumers(device* dev)
{
start:
    mutex_lock(&device_links_mutex);
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node) {
        if (!(link->flags & LINK_MANAGED) || (link->flags & LINK_SYNC_STATE_ONLY))
            continue;
        int status = link->status;
        if (status == LINK_STATE_CONSUMER_PROBE) {
            // The probing consumer may need the mutex to finish, so it is released before waiting.
            // The list can have changed meanwhile, which is why the walk starts over.
            mutex_unlock(&device_links_mutex);
            wait_for_device_probe();
            goto start;
        }
        // Written before the mutex is dropped. After the restart this link is neither probing nor
        // active, so it is passed over and the loop makes progress; the consumer's own cleanup
        // leaves this state alone as well.
        WRITE_ONCE(link->status, LINK_STATE_SUPPLIER_UNBIND);
        if (status == LINK_STATE_ACTIVE) {
            // The reference keeps the consumer alive once the mutex is gone, when the link itself
            // may be removed. Releasing the driver runs the consumer's link hooks, which take the
            // same mutex.
            device* consumer = get_device(link->consumer);
            mutex_unlock(&device_links_mutex);
            device_release_driver_internal(consumer, nullptr, consumer->parent);
            put_device(consumer);
            goto start;
        }
    }
    mutex_unlock(&device_links_mutex);
}

void device_links_driver_cleanup(device* dev)
{
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    device_link* ln;
    list_for_each_entry_safe(link, ln, &dev->links.consumers, supplier_node) {
        if (!(link->flags & LINK_MANAGED))
            continue;
        WARN_ON(link->flags & LINK_AUTOREMOVE_CONSUMER);
        WARN_ON(link->status != LINK_STATE_SUPPLIER_UNBIND);
        // A dropped link stays "not tracked"; the rest wait for the
        // supplier's next bind.
        if (link->status == LINK_STATE_SUPPLIER_UNBIND && (link->flags & LINK_AUTOREMOVE_SUPPLIER))
            device_link_drop_managed(link);
        else
            WRITE_ONCE(link->status, LINK_STATE_DORMANT);
    }
    // A device without a driver must not stay queued for a later sync_state. This also works when
    // it was on no list.
    list_del_init(&dev->links.sync_list_node);
    __device_links_no_driver(dev);
}

void device_links_purge(device* dev)
{
    // __device_link_del unregisters link devices with device_links_mutex held, so taking the mutex
    // here for one of them would deadlock.
    if (dev->cls == &devlink_class)
        return;
    mutex_guard guard(&device_links_mutex);
    device_link* link;
    device_link* ln;
    // By now the device's driver is gone: a link still active, or a
    // consumer link still in use, was left behind by a broken unbind.
    list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, consumer_node) {
        WARN_ON(link->status == LINK_STATE_ACTIVE);
        // Deletes regardless of kref: one end is going away, so stateless requests still counted
        // cannot keep the link.
        __device_link_del(link);
    }
    list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, supplier_node) {
        WARN_ON(link->status != LINK_STATE_DORMANT && link->status != LINK_STATE_NONE);
        __device_link_del(link);
    }
}

// Uses the SRCU read side in place of the mutex, which is enough because the walk only reads the
// link lists and the moves are covered by the kset's own lock.
void device_pm_move_to_tail(device* dev)
{
    int idx = device_links_read_lock();
    device_reorder_to_tail(dev);
    device_links_read_unlock(idx);
}

}  // namespace orvek
