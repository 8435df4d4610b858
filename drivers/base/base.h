// Records and calls private to the driver core.
#pragma once

#include <orvek/device.h>
#include <orvek/klist.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/slab.h>

namespace orvek {

struct device_link;
struct module_kobject;
struct seq_file;
struct workqueue;

// The private record behind every registered bus and class.
struct subsys_record {
    kset subsys;
    kset* devices_kset;    // set at registration
    list_head interfaces;  // under mutex
    // Guards interfaces, and orders an interface's add and remove calls
    // against devices joining and leaving.
    struct mutex mutex;
    kset* drivers_kset;                   // set at registration
    klist klist_devices;                  // under its own lock
    klist klist_drivers;                  // under its own lock
    blocking_notifier_head bus_notifier;  // under its own rwsem
    bool drivers_autoprobe;               // a flag the sysfs attribute writes; read without a lock
    const bus_type* bus;                  // set at registration
    device* dev_root;                     // set once, when the subsystem's root device registers
    kset glue_dirs;                       // under its own list_lock
    const device_class* cls;              // set at registration
};

inline subsys_record* to_subsys_record(kobject* kobj) { return container_of(kobj, subsys_record, subsys.kobj); }

// The private record of a registered driver.
struct driver_record {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    module_kobject* mkobj;
    device_driver* driver;
};

inline driver_record* to_driver_record(kobject* kobj) { return container_of(kobj, driver_record, kobj); }

// The private part of a device.
struct device_internal {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    klist_node knode_class;
    list_head deferred_probe;
    const device_driver* async_driver;
    char* deferred_probe_reason;
    struct device* device;
    bool dead;
};

inline device_internal* dev_internal(const device* dev) { return dev->internal; }

// ---- core ----
extern kset* system_kset;
void klist_children_get(klist_node* n);
void klist_children_put(klist_node* n);
bool device_is_glue_dir_class(const device* dev);
// The sysfs directory a device is placed in under parent (a glue
// directory for a class device), or an error pointer; cleanup_glue_dir
// drops a glue directory once its last device has left.
kobject* get_device_parent(device* dev, device* parent);
void cleanup_glue_dir(device* dev, kobject* glue_dir);
extern const device_attribute dev_attr_uevent;

// ---- device operations ----
// The bus offers online and offline callbacks and offlining is allowed.
bool device_supports_offline(const device* dev);
extern const device_attribute dev_attr_online;
// Serialises online and offline requests written to "online".
extern struct mutex device_online_mutex;

// ---- buses ----
subsys_record* bus_to_subsys(const bus_type* bus);
int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
int bus_add_driver(device_driver* drv);
void bus_remove_driver(device_driver* drv);

// ---- classes ----
subsys_record* class_to_subsys(const device_class* cls);
inline void subsys_put(subsys_record* sp)
{
    if (sp)
        kobject_put(&sp->subsys.kobj);
}

// ---- binding ----
int driver_match_device(const device_driver* drv, device* dev);
int driver_probe_device(const device_driver* drv, device* dev);
void device_release_driver_internal(device* dev, const device_driver* drv, device* parent);
bool driver_allows_async_probing(const device_driver* drv);
// The "devices_deferred" listing: one line per pending device.
int deferred_devs_show(seq_file* s, void* v);
extern int deferred_probe_timeout;
extern const device_attribute dev_attr_driver_override;

// ---- device links ----
extern workqueue* device_link_wq;
int device_links_check_suppliers(device* dev);
void device_links_force_bind(device* dev);
void device_links_driver_bound(device* dev);
void device_links_no_driver(device* dev);
bool device_links_busy(device* dev);
void device_links_unbind_consumers(device* dev);
void device_links_driver_cleanup(device* dev);
void device_links_purge(device* dev);
void device_pm_move_to_tail(device* dev);

// ---- device links, for the firmware-node links ----
extern const device_class devlink_class;
// device_links_mutex: taken after fwnode_links_mutex when both are needed.
void device_links_write_lock();
void device_links_write_unlock();
device_link* to_devlink(device* dev);
bool dev_has_sync_state(const device* dev);
bool dev_is_best_effort(const device* dev);
void device_links_flush_sync_list(list_head* list, device* dont_lock_dev);

// ---- firmware-node links ----
// Set once all drivers are registered (the deferred-probe time-out).
extern bool fw_devlink_drivers_registered;
// The mode makes consumers wait for their suppliers (neither off nor
// permissive).
bool fw_devlink_waits();
// The first supplier node the device's node still waits for (not a cycle,
// not ignored), or null; always null in permissive mode.
fwnode_handle* fwnode_links_check_suppliers(fwnode_handle* fwnode);
// From device_add, once the device's node points at it: parse the node's
// tree and turn its links into device links.
void fw_devlink_link_device(device* dev);
// From device_add, for a device no driver matched after all drivers were
// registered: its consumers stop waiting for it.
void release_waiting_consumers(device* dev);
// From device_links_driver_bound: child nodes without a device hand their
// consumers to the device's node, whose consumer links are then converted.
void fw_devlink_pickup_dangling_consumers(device* dev);
// An inferred managed link that blocks probing only delays sync_state now.
// Under the device-links lock.
void fw_devlink_relax_link(device_link* link);
void fw_devlink_drivers_done();
void fw_devlink_probing_done();
extern const device_attribute dev_attr_waiting_for_supplier;

// ---- CPU devices ----
// The "topology" group of each CPU device.
extern const attribute_group topology_attr_group;

// ---- components ----
// The listing of the aggregate registered by the parent device that is the
// sequence file's data (-ENOENT for none).
int component_devices_show(seq_file* s, void* v);

// ---- software nodes ----
// From device_add: links the device and its software node both ways and
// takes a reference on the node for them.
void software_node_notify(device* dev);
// From device_del and a failed device_add: the links and their reference go;
// a managed node goes with them.
void software_node_notify_remove(device* dev);

// The release of a device the driver core allocated whole.
inline void device_create_release(device* dev) { kfree(dev); }

}  // namespace orvek
