// Firmware-node links: the supplier links the device-tree code records
// between nodes, the fw_devlink modes and their options, the conversion of
// the links into device links as devices are registered (with proxies for
// nodes that have no device of their own), the relaxing of dependency
// cycles, and the end-of-boot steps that stop consumers waiting for
// suppliers that will never probe.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/device_link.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fwnode.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "base.h"

namespace orvek {

// The start mode is permissive: links only delay sync_state.
bool fw_devlink_strict;
u32 fw_devlink_mode_flags = LINK_INFERRED | LINK_SYNC_STATE_ONLY;
bool fw_devlink_best_effort_pass;
bool fw_devlink_drivers_registered;

namespace {

constexpr u32 FW_DEVLINK_FLAGS_PERMISSIVE = LINK_INFERRED | LINK_SYNC_STATE_ONLY;
constexpr u32 FW_DEVLINK_FLAGS_ON = LINK_INFERRED | LINK_AUTOPROBE_CONSUMER;
constexpr u32 FW_DEVLINK_FLAGS_RPM = FW_DEVLINK_FLAGS_ON | LINK_PM_RUNTIME;

enum fw_devlink_sync_state_mode { FW_DEVLINK_SYNC_STATE_STRICT = 0, FW_DEVLINK_SYNC_STATE_TIMEOUT = 1 };
int fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_STRICT;

// Guards every firmware-node link list and the links' flags.
constinit struct mutex fwnode_links_mutex = {};

bool fw_devlink_is_permissive() { return fw_devlink_mode_flags == FW_DEVLINK_FLAGS_PERMISSIVE; }

// The flag word is shared with code that sets bits without these locks.
void fwnode_set_flag(fwnode_handle* fwnode, unsigned int flag) { fetch_or(&fwnode->flags, flag); }

void fwnode_clear_flag(fwnode_handle* fwnode, unsigned int flag) { fetch_andnot(&fwnode->flags, flag); }

bool fwnode_test_flag(const fwnode_handle* fwnode, unsigned int flag)
{
    return smp_load_acquire(&fwnode->flags) & flag;
}

// Handles made zeroed rather than through fwnode_init get their lists here.
void fwnode_links_init(fwnode_handle* fwnode)
{
    if (!fwnode->suppliers.next)
        INIT_LIST_HEAD(&fwnode->suppliers);
    if (!fwnode->consumers.next)
        INIT_LIST_HEAD(&fwnode->consumers);
}

device* get_dev_from_fwnode(fwnode_handle* fwnode) { return fwnode ? get_device(fwnode->dev) : nullptr; }

template <typename Fn>
void for_each_available_child(fwnode_handle* fwnode, Fn fn)
{
    for (fwnode_handle* child = fwnode_get_next_available_child_node(fwnode, nullptr); child;
         child = fwnode_get_next_available_child_node(fwnode, child))
        fn(child);
}

// ---- The link lists (fwnode_links_mutex held) ----

int __fwnode_link_add(fwnode_handle* con, fwnode_handle* sup, u8 flags)
{
    mutex_assert_held(&fwnode_links_mutex);
    fwnode_links_init(con);
    fwnode_links_init(sup);
    for (fwnode_link& link : list_entries<&fwnode_link::supplier_hook>(&sup->consumers)) {
        if (link.consumer == con) {
            link.flags |= flags;
            return 0;
        }
    }
    auto* link = static_cast<fwnode_link*>(kzalloc(sizeof(fwnode_link), GFP_KERNEL));
    if (!link)
        return -ENOMEM;
    link->supplier = sup;
    link->consumer = con;
    link->flags = flags;
    list_add(&link->supplier_hook, &sup->consumers);
    list_add(&link->consumer_hook, &con->suppliers);
    return 0;
}

void __fwnode_link_del(fwnode_link* link)
{
    mutex_assert_held(&fwnode_links_mutex);
    list_del(&link->consumer_hook);
    list_del(&link->supplier_hook);
    kfree(link);
}

// Moves every consumer link of from to the node to.
void __fwnode_links_move_consumers(fwnode_handle* from, fwnode_handle* to)
{
    mutex_assert_held(&fwnode_links_mutex);
    fwnode_links_init(from);
    fwnode_link* link;
    fwnode_link* tmp;
    // A link that cannot be re-made at the new node stays where it is: the
    // dependency is not lost for want of memory.
    list_for_each_entry_safe(link, tmp, &from->consumers, supplier_hook) {
        if (__fwnode_link_add(link->consumer, to, link->flags) == 0)
            __fwnode_link_del(link);
    }
}

// ---- Parsing ----

void fw_devlink_parse_fwtree(fwnode_handle* fwnode)
{
    if (IS_ERR_OR_NULL(fwnode))
        return;
    if (!fwnode_test_flag(fwnode, FWNODE_LINKS_ADDED)) {
        if (fwnode->ops && fwnode->ops->add_links)
            fwnode->ops->add_links(fwnode);
        fwnode_set_flag(fwnode, FWNODE_LINKS_ADDED);
    }
    for_each_available_child(fwnode, [](fwnode_handle* child) { fw_devlink_parse_fwtree(child); });
}

// ---- Conversion ----

// The node was set up by code that binds no driver, and no driver is bound
// to its device (or it has none): its device may never probe.
bool fwnode_init_without_drv(fwnode_handle* fwnode)
{
    if (!fwnode_test_flag(fwnode, FWNODE_INITIALIZED))
        return false;
    device* dev = get_dev_from_fwnode(fwnode);
    bool ret = !dev || dev->links.status == DEV_NO_DRIVER;
    put_device(dev);
    return ret;
}

bool fwnode_ancestor_init_without_drv(fwnode_handle* fwnode)
{
    fwnode_handle* parent;
    fwnode_for_each_parent_node(fwnode, parent) {
        if (fwnode_init_without_drv(parent)) {
            fwnode_handle_put(parent);
            return true;
        }
    }
    return false;
}

// True when sup_handle depends, directly or indirectly, on con_handle. Links
// found on the way are marked as part of the cycle and device links on it
// relaxed. Under fwnode_links_mutex and the device-links lock.
bool __fw_devlink_relax_cycles(fwnode_handle* con_handle, fwnode_handle* sup_handle)
{
    mutex_assert_held(&fwnode_links_mutex);
    if (!sup_handle || fwnode_test_flag(sup_handle, FWNODE_VISITED))
        return false;
    fwnode_set_flag(sup_handle, FWNODE_VISITED);
    fwnode_links_init(sup_handle);

    bool ret = false;
    device* sup_dev = nullptr;
    device* con_dev = nullptr;
    device* par_dev = nullptr;

    if (sup_handle == con_handle) {
        ret = true;
        goto out;
    }

    sup_dev = get_dev_from_fwnode(sup_handle);
    con_dev = get_dev_from_fwnode(con_handle);
    // A bound supplier cannot be waiting for a consumer that has no driver.
    if (sup_dev && sup_dev->links.status == DEV_DRIVER_BOUND && con_dev &&
        con_dev->links.status == DEV_NO_DRIVER)
        goto out;

    for (fwnode_link& link : list_entries<&fwnode_link::consumer_hook>(&sup_handle->suppliers)) {
        if (link.flags & FWLINK_IGNORE)
            continue;
        if (__fw_devlink_relax_cycles(con_handle, link.supplier)) {
            link.flags |= FWLINK_CYCLE;
            ret = true;
        }
    }

    par_dev = sup_dev ? get_device(sup_dev->parent) : fwnode_get_next_parent_dev(sup_handle);
    if (par_dev && __fw_devlink_relax_cycles(con_handle, par_dev->fwnode))
        ret = true;

    if (!sup_dev)
        goto out;

    device_link* dev_link;
    list_for_each_entry(dev_link, &sup_dev->links.suppliers, consumer_node) {
        // Sync-state-only links block nothing, unless a cycle made them so.
        if (device_link_flag_is_sync_state_only(dev_link->flags) && !(dev_link->flags & LINK_CYCLE))
            continue;
        if (__fw_devlink_relax_cycles(con_handle, dev_link->supplier->fwnode)) {
            fw_devlink_relax_link(dev_link);
            dev_link->flags |= LINK_CYCLE;
            ret = true;
        }
    }

out:
    fwnode_clear_flag(sup_handle, FWNODE_VISITED);
    put_device(sup_dev);
    put_device(con_dev);
    put_device(par_dev);
    return ret;
}

// Makes the device link for the firmware link from con (the link's consumer
// node's device, or a proxy above it) to the supplier node. 0 on success or
// when nothing is needed, -EAGAIN while the supplier has no device yet,
// -EINVAL when the link can never be satisfied.
int fw_devlink_create_devlink(device* con, fwnode_handle* sup_handle, fwnode_link* link)
{
    if (fwnode_test_flag(sup_handle, FWNODE_NEEDS_CHILD_BOUND_ON_ADD) &&
        fwnode_is_ancestor_of(sup_handle, con->fwnode))
        return -EINVAL;

    device_links_write_lock();
    if (__fw_devlink_relax_cycles(link->consumer, sup_handle)) {
        link->flags |= FWLINK_CYCLE;
        pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", link->consumer, sup_handle);
    }
    device_links_write_unlock();

    u32 flags;
    if (con->fwnode == link->consumer)
        flags = (link->flags & FWLINK_CYCLE) ? FW_DEVLINK_FLAGS_PERMISSIVE | LINK_CYCLE : fw_devlink_mode_flags;
    else
        flags = FW_DEVLINK_FLAGS_PERMISSIVE;  // a proxy only delays sync_state

    device* sup_dev = fwnode_test_flag(sup_handle, FWNODE_NOT_DEVICE) ? fwnode_get_next_parent_dev(sup_handle)
                                                                      : get_dev_from_fwnode(sup_handle);
    int ret = 0;
    if (sup_dev) {
        // Set up without a driver, the supplier may never probe.
        if (sup_dev->links.status == DEV_NO_DRIVER && fwnode_test_flag(sup_handle, FWNODE_INITIALIZED)) {
            ret = -EINVAL;
        } else if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
            dev_err(con, "Failed to create device link (0x%x) with %s\n", flags, dev_name(sup_dev));
            ret = -EINVAL;
        }
        put_device(sup_dev);
        return ret;
    }

    if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle))
        return -EINVAL;
    return -EAGAIN;  // again once the supplier's device is registered
}

// The links from the device's node to its consumers.
void __fw_devlink_link_to_consumers(device* dev)
{
    fwnode_handle* fwnode = dev->fwnode;
    fwnode_links_init(fwnode);
    fwnode_link* link;
    fwnode_link* tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, supplier_hook) {
        if (device* con_dev = get_dev_from_fwnode(link->consumer)) {
            int ret = 0;
            if (!(link->flags & FWLINK_IGNORE))
                ret = fw_devlink_create_devlink(con_dev, fwnode, link);
            put_device(con_dev);
            if (ret != -EAGAIN)
                __fwnode_link_del(link);
            continue;
        }

        // The consumer node has no device: the nearest ancestor with one
        // stands in for it, and the firmware link stays for the node's own
        // device.
        device* proxy = fwnode_get_next_parent_dev(link->consumer);
        if (!proxy)
            continue;
        if (!fwnode_is_ancestor_of(proxy->fwnode, fwnode) && !(link->flags & FWLINK_IGNORE))
            fw_devlink_create_devlink(proxy, fwnode, link);
        put_device(proxy);
    }
}

// The links from fwnode (the device's own node, or one of its descendants
// for which the device stands in) to their suppliers.
void __fw_devlink_link_to_suppliers(device* dev, fwnode_handle* fwnode)
{
    bool own_link = dev->fwnode == fwnode;
    fwnode_links_init(fwnode);
    fwnode_link* link;
    fwnode_link* tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, consumer_hook) {
        if (link->flags & FWLINK_IGNORE) {
            if (own_link)
                __fwnode_link_del(link);
            continue;
        }
        int ret = fw_devlink_create_devlink(dev, link->supplier, link);
        // A descendant's links stay for its own device.
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
    for_each_available_child(fwnode, [dev](fwnode_handle* child) { __fw_devlink_link_to_suppliers(dev, child); });
}

void __fw_devlink_pickup_dangling_consumers(fwnode_handle* fwnode, fwnode_handle* new_sup)
{
    if (fwnode->dev && fwnode->dev->bus)
        return;
    fwnode_set_flag(fwnode, FWNODE_NOT_DEVICE);
    __fwnode_links_move_consumers(fwnode, new_sup);
    for_each_available_child(fwnode,
                             [new_sup](fwnode_handle* child) { __fw_devlink_pickup_dangling_consumers(child, new_sup); });
}

int fw_devlink_no_driver(device* dev, void*)
{
    device_link* link = to_devlink(dev);
    if (!link->supplier->can_match)
        fw_devlink_relax_link(link);
    return 0;
}

int fw_devlink_dev_sync_state(device* dev, void* data)
{
    device_link* link = to_devlink(dev);
    device* sup = link->supplier;
    if (!(link->flags & LINK_MANAGED) || link->status == LINK_STATE_ACTIVE || sup->state_synced ||
        !dev_has_sync_state(sup))
        return 0;
    if (fw_devlink_sync_state == FW_DEVLINK_SYNC_STATE_STRICT) {
        dev_warn(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
        return 0;
    }
    if (!list_empty(&sup->links.sync_list_node))
        return 0;
    dev_warn(sup, "Timed out. Forcing sync_state()\n");
    sup->state_synced = true;
    get_device(sup);
    list_add_tail(&sup->links.sync_list_node, static_cast<list_head*>(data));
    return 0;
}

// ---- Options ----

__init int fw_devlink_setup(char* arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp(arg, "off") == 0)
        fw_devlink_mode_flags = 0;
    else if (strcmp(arg, "permissive") == 0)
        fw_devlink_mode_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
    else if (strcmp(arg, "on") == 0)
        fw_devlink_mode_flags = FW_DEVLINK_FLAGS_ON;
    else if (strcmp(arg, "rpm") == 0)
        fw_devlink_mode_flags = FW_DEVLINK_FLAGS_RPM;
    // Any other word leaves the mode as it is.
    return 0;
}

__init int fw_devlink_strict_setup(char* arg)
{
    if (!arg)
        return -EINVAL;
    return kstrtobool(arg, &fw_devlink_strict);
}

__init int fw_devlink_sync_state_setup(char* arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp(arg, "strict") == 0) {
        fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_STRICT;
        return 0;
    }
    if (strcmp(arg, "timeout") == 0) {
        fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_TIMEOUT;
        return 0;
    }
    return -EINVAL;
}

ssize_t waiting_for_supplier_show(device* dev, device_attribute*, char* buf)
{
    device_lock(dev);
    bool val = fwnode_links_check_suppliers(dev->fwnode) != nullptr;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val ? 1u : 0u);
}

}  // namespace

early_param("fw_devlink", fw_devlink_setup);
early_param("fw_devlink.strict", fw_devlink_strict_setup);
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

const device_attribute dev_attr_waiting_for_supplier = {{"waiting_for_supplier", 0444}, waiting_for_supplier_show,
                                                        nullptr};

bool fw_devlink_is_strict() { return fw_devlink_strict && !fw_devlink_is_permissive(); }

bool fw_devlink_waits() { return fw_devlink_mode_flags && !fw_devlink_is_permissive(); }

int fwnode_link_add(fwnode_handle* con, fwnode_handle* sup)
{
    if (!con || !sup)
        return -EINVAL;
    mutex_guard guard(&fwnode_links_mutex);
    return __fwnode_link_add(con, sup, 0);
}

void fwnode_links_purge_suppliers(fwnode_handle* fwnode)
{
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(fwnode);
    fwnode_link* link;
    fwnode_link* tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, consumer_hook)
        __fwnode_link_del(link);
}

void fwnode_links_purge_consumers(fwnode_handle* fwnode)
{
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(fwnode);
    fwnode_link* link;
    fwnode_link* tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, supplier_hook)
        __fwnode_link_del(link);
}

void fw_devlink_purge_absent_suppliers(fwnode_handle* fwnode)
{
    if (fwnode->dev)
        return;
    fwnode_set_flag(fwnode, FWNODE_NOT_DEVICE);
    fwnode_links_purge_consumers(fwnode);
    for_each_available_child(fwnode, [](fwnode_handle* child) { fw_devlink_purge_absent_suppliers(child); });
}

fwnode_handle* fwnode_links_check_suppliers(fwnode_handle* fwnode)
{
    if (!fwnode || fw_devlink_is_permissive())
        return nullptr;
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(fwnode);
    for (fwnode_link& link : list_entries<&fwnode_link::consumer_hook>(&fwnode->suppliers)) {
        if (!(link.flags & (FWLINK_CYCLE | FWLINK_IGNORE)))
            return link.supplier;
    }
    return nullptr;
}

void fw_devlink_link_device(device* dev)
{
    if (!fw_devlink_mode_flags)
        return;
    fw_devlink_parse_fwtree(dev->fwnode);
    mutex_guard guard(&fwnode_links_mutex);
    __fw_devlink_link_to_consumers(dev);
    __fw_devlink_link_to_suppliers(dev, dev->fwnode);
}

void release_waiting_consumers(device* dev)
{
    if (!fw_devlink_waits())
        return;
    device_links_write_lock();
    device_link* link;
    list_for_each_entry(link, &dev->links.consumers, supplier_node)
        fw_devlink_relax_link(link);
    device_links_write_unlock();
}

void fw_devlink_pickup_dangling_consumers(device* dev)
{
    fwnode_handle* fwnode = dev->fwnode;
    mutex_guard guard(&fwnode_links_mutex);
    for_each_available_child(fwnode,
                             [fwnode](fwnode_handle* child) { __fw_devlink_pickup_dangling_consumers(child, fwnode); });
    __fw_devlink_link_to_consumers(dev);
}

void fw_devlink_relax_link(device_link* link)
{
    if (!(link->flags & LINK_INFERRED))
        return;
    if (device_link_flag_is_sync_state_only(link->flags))
        return;
    link->flags = LINK_MANAGED | LINK_SYNC_STATE_ONLY | LINK_INFERRED;
}

void fw_devlink_drivers_done()
{
    fw_devlink_drivers_registered = true;
    device_links_write_lock();
    class_for_each_device(&devlink_class, nullptr, nullptr, fw_devlink_no_driver);
    device_links_write_unlock();
}

void fw_devlink_probing_done()
{
    LIST_HEAD(sync_list);
    device_links_write_lock();
    class_for_each_device(&devlink_class, nullptr, &sync_list, fw_devlink_dev_sync_state);
    device_links_write_unlock();
    device_links_flush_sync_list(&sync_list, nullptr);
}

void fw_devlink_refresh_fwnode(fwnode_handle* fwnode)
{
    device* dev = nullptr;
    fwnode_handle* node = fwnode_handle_get(fwnode);
    while (node) {
        if (!fwnode_test_flag(node, FWNODE_NOT_DEVICE) && node->dev && node->dev->bus) {
            dev = get_device(node->dev);
            fwnode_handle_put(node);
            break;
        }
        node = fwnode_get_next_parent(node);
    }
    if (!dev)
        return;
    device_lock(dev);
    if (dev->driver && dev->links.status != DEV_DRIVER_BOUND)
        WARN(1, "Don't multithread overlaying and probing the same device!\n");
    if (dev->links.status == DEV_DRIVER_BOUND) {
        fw_devlink_pickup_dangling_consumers(dev);
        driver_deferred_probe_trigger();
    }
    device_unlock(dev);
    put_device(dev);
}

EXPORT_SYMBOL(fw_devlink_purge_absent_suppliers);

}  // namespace orvek
