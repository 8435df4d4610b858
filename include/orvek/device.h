// The driver model: devices, buses, drivers and classes, each a kobject in
// /sys; device numbers; the binding of drivers to devices; the device
// printers; and managed resources ("devres"), released newest first when a
// driver unbinds, its probe fails or the device goes away.
#pragma once

#include <orvek/compiler.h>
#include <orvek/cred.h>
#include <orvek/gfp.h>
#include <orvek/kdev_t.h>
#include <orvek/klist.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

// The records below point at each other in cycles (a device names its class and driver, whose
// callbacks take a device), so the names come first. Types not defined further down appear here
// only behind pointers and can stay incomplete.
struct device;
struct device_driver;
struct device_internal;
struct driver_record;
struct subsys_record;
struct device_node;
struct fwnode_handle;
struct module;
struct notifier_block;
struct of_device_id;
struct dev_pm_ops;
struct bounce_mem;
struct dev_coherent_pool;
struct dma_range_map;
struct device_class;

// Events of a bus's notifier chain (the device is the data).
constexpr unsigned long BUS_EVENT_ADD_DEVICE = 0;
constexpr unsigned long BUS_EVENT_DEL_DEVICE = 1;
constexpr unsigned long BUS_EVENT_REMOVED_DEVICE = 2;
constexpr unsigned long BUS_EVENT_BIND_DRIVER = 3;
constexpr unsigned long BUS_EVENT_BOUND_DRIVER = 4;
constexpr unsigned long BUS_EVENT_UNBIND_DRIVER = 5;
constexpr unsigned long BUS_EVENT_UNBOUND_DRIVER = 6;
constexpr unsigned long BUS_EVENT_DRIVER_NOT_BOUND = 7;

// The default is 0, so a driver record that leaves probe_type out gets PROBE_TYPE_DEFAULT.
enum driver_probe_type { PROBE_TYPE_DEFAULT = 0, PROBE_TYPE_PREFER_ASYNC = 1, PROBE_TYPE_FORCE_SYNC = 2 };

enum device_removable { DEVICE_REMOVABLE_NOT_SUPPORTED = 0, DEVICE_REMOVABLE_UNKNOWN, DEVICE_FIXED, DEVICE_REMOVABLE };

// The link state of a device (kept by the device links).
enum dl_dev_state { DEV_NO_DRIVER = 0, DEV_PROBING, DEV_DRIVER_BOUND, DEV_UNBINDING };

// show and store receive the attribute itself, so one pair of handlers can serve several files and
// tell them apart by attr.
struct device_attribute {
    attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};

// Embedding the attribute lets a handler that is given only attr get back to var with
// container_of. The handlers fix the type var must point to: an unsigned long for
// device_show_ulong and device_store_ulong, an int for the int pair, a bool for the bool pair.
// Nothing checks this, as var is untyped.
struct device_var_attribute {
    device_attribute attr;
    void* var;
};

// Limits of a device's DMA segments.
struct device_dma_parameters {
    unsigned int max_segment_size;
    // A mask, not a size: a power of two minus one, such as 0xfff for 4096 bytes.
    unsigned int min_align_mask;
    unsigned long segment_boundary_mask;
};

struct device_type {
    const char* name;
    // No count travels with a group array, so it must end in a null pointer. The same holds for
    // the other attribute_group** fields and parameters in this header.
    const attribute_group** groups;
    int (*uevent)(const device* dev, kobj_uevent_env* env);
    // Unlike the class's devnode, this one can also set the node's owner through uid and gid.
    char* (*devnode)(const device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid);
    void (*release)(device* dev);
    const dev_pm_ops* pm;
};

// A power domain's hooks around probing.
struct dev_pm_domain {
    // The only hook that can report failure; sync and dismiss return nothing.
    int (*activate)(device* dev);
    void (*sync)(device* dev);
    void (*dismiss)(device* dev);
};

// The bus functions take this record as const and it has no field for run-time state, unlike
// device_driver with its p. State added for a bus therefore can't simply be stored through the
// pointer these functions get.
struct bus_type {
    const char* name;
    const char* dev_name;
    const attribute_group** bus_groups;
    const attribute_group** dev_groups;
    const attribute_group** drv_groups;
    int (*match)(device* dev, device_driver* drv);
    int (*uevent)(const device* dev, kobj_uevent_env* env);
    int (*probe)(device* dev);
    void (*sync_state)(device* dev);
    void (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*online)(device* dev);
    int (*offline)(device* dev);
    int (*suspend)(device* dev, int state);
    int (*resume)(device* dev);
    int (*num_vf)(device* dev);
    int (*dma_configure)(device* dev);
    void (*dma_cleanup)(device* dev);
    const dev_pm_ops* pm;
    // Untyped, so this header needs no declaration of the operations; the code that uses it must
    // cast it back to the right type.
    const void* iommu_ops;
    bool override_allowed;
    bool lock_parent;
};

// The handlers get the bus but not the attribute, so a handler shared by two files could not tell
// which one was opened. Give each file its own.
struct bus_attribute {
    attribute attr;
    ssize_t (*show)(const bus_type* bus, char* buf);
    ssize_t (*store)(const bus_type* bus, const char* buf, size_t count);
};

struct device_driver {
    const char* name;
    const bus_type* bus;
    module* owner;
    const char* mod_name;
    bool no_bind_files;
    driver_probe_type probe_type;
    // A table without a length, so it must finish with an empty entry; a walk over it would
    // otherwise run past the end.
    const of_device_id* of_match_table;
    int (*probe)(device* dev);
    void (*sync_state)(device* dev);
    void (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*suspend)(device* dev, int state);
    int (*resume)(device* dev);
    const attribute_group** groups;
    const attribute_group** dev_groups;
    const dev_pm_ops* pm;
    void (*coredump)(device* dev);
    // The core's own state for the driver. driver_record is incomplete here, so code that sees
    // only this header can pass the pointer on but not look inside.
    driver_record* p;
};

// As with bus attributes, the handlers are not told which attribute they serve.
struct driver_attribute {
    attribute attr;
    ssize_t (*show)(device_driver* drv, char* buf);
    ssize_t (*store)(device_driver* drv, const char* buf, size_t count);
};

struct class_attribute;

// node links the record itself into a list, so it can be registered only once at a time and must
// stay in memory until it is unregistered. The callbacks get sif back, so one function can serve
// several interfaces, or the record can be embedded in a larger one.
struct subsys_interface {
    const char* name;
    const bus_type* subsys;
    list_head node;
    int (*add_dev)(device* dev, subsys_interface* sif);
    void (*remove_dev)(device* dev, subsys_interface* sif);
};

struct device {
    // Embedded, not pointed to: the reference count in here governs the lifetime of the whole
    // device. Once initialised, a device is given up with put_device and its storage goes in a
    // release callback, not with a direct kfree.
    kobject kobj;
    device* parent;
    device_internal* internal;
    // While this is set, dev_name returns it in preference to the kobject's name.
    const char* initial_name;
    const device_type* type;
    const bus_type* bus;
    device_driver* driver;  // bound and unbound under mutex
    void* platform_data;
    void* driver_data;
    const char* driver_override;  // under mutex
    // The device lock (device_lock): guards the binding of a driver (driver,
    // driver_override, the offline, state_synced and can_match bits) and
    // the driver's callbacks against each other.
    struct mutex mutex;
    struct {  // under device_links_mutex
        list_head suppliers;
        list_head consumers;
        list_head sync_list_node;
        // DEV_NO_DRIVER is 0, so a zeroed device starts out in the unbound state.
        dl_dev_state status;
    } links;
    struct {
        bool early_init;
        void* qos;
        u32 driver_flags;  // DPM_FLAG_*: set by the bound driver, cleared when it unbinds
        bool async_suspend;  // may be suspended and resumed in parallel with others
        bool can_wakeup;     // the device can wake the system
        bool should_wakeup;  // and is allowed to
    } power;
    const dev_pm_domain* pm_domain;
    const struct dma_range_map* dma_range_map;  // owned; freed with the device or its unbinding
    // A pointer, unlike coherent_dma_mask: the value is kept elsewhere, so test for null before
    // reading or setting the mask through it.
    u64* dma_mask;                              // the streaming DMA mask, or null: no DMA
    u64 coherent_dma_mask;
    u64 bus_limit;  // the highest bus address the bus can reach, 0: no limit
    struct device_dma_parameters* dma_params;
    list_head dma_pools;  // under dma_pools_lock
    struct dev_coherent_pool* coherent_pool;  // its coherent allocations come from here, or null
    struct bounce_mem* bounce_mem;            // the bounce pool for its streaming mappings, or null
    // Kept modulo 2^32, so a bus address below the physical one works too. Physical 0x80001000
    // seen on the bus as 0x1000 gives 0x80000000; adding that to 0x80001000 makes 0x100001000,
    // which in 32 bits is 0x1000 again. The sum must therefore be taken in 32 bits.
    u32 dma_offset;                           // bus address minus physical address
    device_node* of_node;
    fwnode_handle* fwnode;
    dev_t devt;
    u32 id;
    // Initialised but not taken: devres_head changes with interrupts
    // disabled, which on this single-CPU build excludes every other user.
    spinlock_t devres_lock;
    list_head devres_head;  // with interrupts disabled
    const device_class* cls;
    const attribute_group** groups;
    // One of three places for a release function, next to the type's release and the class's
    // dev_release. The device's memory can be freed in just one of them.
    void (*release)(device* dev);
    void* physical_location;
    device_removable removable;
    // These bits share storage, so writing one rewrites its neighbours. That is why the ones that
    // change later are all under mutex: a write to offline outside it could undo a simultaneous
    // change of can_match. The other two are settled before anyone else sees the device.
    bool no_offline : 1;      // set when the device is made
    bool offline : 1;         // under mutex
    bool of_node_shared : 1;  // set when the device is made
    bool state_synced : 1;    // under mutex
    bool can_match : 1;       // under mutex
    // A word of its own because atomic bit operations work on a whole unsigned long; among the
    // bit-fields above, a plain write to a neighbour could wipe out an atomic change.
    unsigned long ready_to_probe;  // bit 0, changed atomically
};

// Also passed as const and without run-time state of its own, like bus_type.
struct device_class {
    const char* name;
    const attribute_group** class_groups;
    const attribute_group** dev_groups;
    int (*dev_uevent)(const device* dev, kobj_uevent_env* env);
    char* (*devnode)(const device* dev, umode_t* mode);
    // For the class record itself, whereas dev_release below is for a device that belongs to the
    // class.
    void (*class_release)(const device_class* cls);
    void (*dev_release)(device* dev);
    int (*shutdown_pre)(device* dev);
    const kobj_ns_type_ops* ns_type;
    // Returns the tag of the namespace the device belongs to; it has meaning only together with
    // ns_type, so the two are filled in as a pair.
    const void* (*namespace_tag)(const device* dev);
    void (*get_ownership)(const device* dev, kuid_t* uid, kgid_t* gid);
    const dev_pm_ops* pm;
};

struct class_attribute {
    attribute attr;
    ssize_t (*show)(const device_class* cls, const class_attribute* attr, char* buf);
    ssize_t (*store)(const device_class* cls, const class_attribute* attr, const char* buf, size_t count);
};

// show_class_attr_string is handed only the inner class_attribute and finds str from it, so that
// handler must not be used on a bare class_attribute.
struct class_attribute_string {
    class_attribute attr;
    const char* str;
};

// The position of a walk over a class's devices. The klist iterator holds on to the node it stands
// on, so a walk given up halfway still has to be ended with class_dev_iter_exit, or that node
// stays pinned.
struct class_dev_iter {
    klist_iter ki;
    const device_type* type;
    subsys_record* sp;
};

// Linked through node like subsys_interface, so it too must outlive its registration. Its
// callbacks receive only the device, so they cannot tell which interface called them.
struct class_interface {
    list_head node;
    const device_class* cls;
    int (*add_dev)(device* dev);
    void (*remove_dev)(device* dev);
};

// Just a directory to hold links, with no device_class behind it; the class iterators and finders
// cannot be used on it.
struct class_compat {
    kobject* kobj;
};

// The callbacks take no argument, so they work on global state. Only suspend can refuse, through
// its return value; resume and shutdown have no way to report failure.
struct syscore_ops {
    list_head node;
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
};

// The string belongs to the device, so it is valid only while the caller keeps the device alive,
// and a rename can replace it.
inline const char* dev_name(const device* dev)
{
    return dev->initial_name ? dev->initial_name : kobject_name(&dev->kobj);
}
// Plain loads and stores without a lock: the driver must set the pointer before anything that
// reads it can run. The device does not say who frees the data.
inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }
// Correct only for a kobject that is embedded in a device; given any other kobject it yields a
// pointer to unrelated memory.
inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }
// A mutex, so this may sleep and must not be called from interrupt context, nor by a caller that
// already holds the same device's lock: it would wait for itself.
inline void device_lock(device* dev) { mutex_lock(&dev->mutex); }
inline void device_unlock(device* dev) { mutex_unlock(&dev->mutex); }
// False for a device that was initialised but not yet added. The answer can be out of date as soon
// as it is returned unless the caller keeps the device from being removed.
inline bool device_is_registered(const device* dev) { return kobject_in_sysfs(&dev->kobj); }
// Allows the device to be suspended and resumed in parallel with other
// devices (nothing here suspends the system yet: the flag is the record).
inline void device_enable_async_suspend(device* dev) { dev->power.async_suspend = true; }
inline void device_disable_async_suspend(device* dev) { dev->power.async_suspend = false; }

// Power flags a bound driver sets on its device (the record only: nothing
// here suspends the system yet).
constexpr u32 DPM_FLAG_NO_DIRECT_COMPLETE = 1u << 0;  // always run its suspend and resume
constexpr u32 DPM_FLAG_SMART_SUSPEND = 1u << 1;       // suspended at run time, it may stay so
// Replaces the whole set and does not add to it: setting 0x1 and then 0x2 in two calls leaves 0x2.
// To have both, pass them or-ed together (0x3).
inline void dev_pm_set_driver_flags(device* dev, u32 flags) { dev->power.driver_flags = flags; }

using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

// The value devm_kmalloc returns for a zero size.
inline void* const ZERO_SIZE_DEVRES = reinterpret_cast<void*>(16);

ORVEK_C_BEGIN
// ---- Devices ----
extern kset* devices_root_kset;
extern kobject* sysfs_dev_block_dir;
extern kobject* sysfs_dev_char_dir;
// device_register does this and device_add in one step; use the two separately when something must
// be set up in between. After this call the device is reference counted, so even when device_add
// fails it is dropped with put_device.
void device_initialize(device* dev);
int device_add(device* dev);
int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
bool kill_device(device* dev);
// The attribute makes the compiler check the arguments from the third on against the format in the
// second. A name that comes from elsewhere belongs behind "%s", since a '%' in it would be taken
// as a conversion.
int dev_set_name(device* dev, const char* fmt, ...) __printf(2, 3);
void device_set_node(device* dev, fwnode_handle* fwnode);
void set_primary_fwnode(device* dev, fwnode_handle* fwnode);
void set_secondary_fwnode(device* dev, fwnode_handle* fwnode);
void device_set_of_node_from_dev(device* dev, const device* dev2);
int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
// A binary file in the device's directory (-EINVAL for no device).
int device_create_bin_file(device* dev, const bin_attribute* attr);
void device_remove_bin_file(device* dev, const bin_attribute* attr);
int device_add_groups(device* dev, const attribute_group** groups);
void device_remove_groups(device* dev, const attribute_group** groups);
int devm_device_add_group(device* dev, const attribute_group* grp);
int devm_device_add_groups(device* dev, const attribute_group** groups);
ssize_t device_show_ulong(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_ulong(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_int(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_int(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_bool(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_bool(device* dev, device_attribute* attr, const char* buf, size_t size);
// The device_match_ functions have the signature that bus_find_device, driver_find_device,
// class_find_device and device_find_child expect for match, so they can be passed directly with
// the sought value as data.
int device_match_name(device* dev, const void* name);
int device_match_of_node(device* dev, const void* np);
int device_match_fwnode(device* dev, const void* fwnode);
// Takes the address of a dev_t, not the number itself cast to a pointer.
int device_match_devt(device* dev, const void* pdevt);
int device_match_acpi_dev(device* dev, const void* adev);
int device_match_acpi_handle(device* dev, const void* handle);
int device_match_any(device* dev, const void* unused);
// The name may have been allocated by a devnode callback; in that case *tmp receives it for the
// caller to free once the returned string is no longer needed.
const char* device_get_devnode(const device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid, const char** tmp);
const char* dev_driver_string(const device* dev);
int devices_init();
kobject* virtual_device_parent(device* dev);

// ---- Device operations ----
// Orders of device_move for the shutdown list.
enum dpm_order {
    DPM_ORDER_NONE = 0,
    DPM_ORDER_DEV_AFTER_PARENT = 1,
    DPM_ORDER_PARENT_BEFORE_DEV = 2,
    DPM_ORDER_DEV_LAST = 3,
};
int device_rename(device* dev, const char* new_name);
int device_move(device* dev, device* new_parent, dpm_order move_order);
int device_change_owner(device* dev, kuid_t kuid, kgid_t kgid);
int device_online(device* dev);
int device_offline(device* dev);
// Stops at the first non-zero result of fn and returns it; 0 means every child was visited.
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
// Newest child first, which suits teardown: later children may depend on earlier ones.
int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device* dev, void* data));
int device_for_each_child_reverse_from(device* parent, device* from, void* data,
                                       int (*fn)(device* dev, void* data));
// The device found comes back with a reference, as from the other find functions for devices; the
// caller drops it with put_device.
device* device_find_child(device* parent, const void* data, int (*match)(device* dev, const void* data));
device* device_find_child_by_name(device* parent, const char* name);
device* device_find_any_child(device* parent);
// Returns an error pointer on failure, not null.
device* device_create(const device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...)
    __printf(5, 6);
device* device_create_with_groups(const device_class* cls, device* parent, dev_t devt, void* drvdata,
                                  const attribute_group** groups, const char* fmt, ...) __printf(6, 7);
// The 0 in the attribute stands for arguments in a va_list: the compiler can check only the format
// string itself.
device* device_create_groups_vargs(const device_class* cls, device* parent, dev_t devt, void* drvdata,
                                   const attribute_group** groups, const char* fmt, va_list args) __printf(6, 0);
// The device is picked by its number alone, so numbers must be unique within a class for devices
// that are to be destroyed this way.
void device_destroy(const device_class* cls, dev_t devt);
device* __root_device_register(const char* name, module* owner);
void root_device_unregister(device* dev);
void device_shutdown();

// ---- Device messages ----
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args) __printf(3, 0);
// Takes the level as a number, whereas _dev_printk takes it as a string prefix.
int dev_printk_emit(int level, const device* dev, const char* fmt, ...) __printf(3, 4);
void _dev_printk(const char* level, const device* dev, const char* fmt, ...) __printf(3, 4);
void _dev_emerg(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_alert(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_crit(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_err(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_warn(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_notice(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_info(const device* dev, const char* fmt, ...) __printf(2, 3);
// Returns err, so a probe function can log and fail in one statement: return dev_err_probe(dev,
// err, ...). A deferral (-EPROBE_DEFER) is not logged as an error, since the probe will be tried
// again.
int dev_err_probe(const device* dev, int err, const char* fmt, ...) __printf(3, 4);
int dev_warn_probe(const device* dev, int err, const char* fmt, ...) __printf(3, 4);

// ---- Buses ----
int bus_register(const bus_type* bus);
void bus_unregister(const bus_type* bus);
int bus_create_file(const bus_type* bus, const bus_attribute* attr);
void bus_remove_file(const bus_type* bus, const bus_attribute* attr);
int bus_register_notifier(const bus_type* bus, notifier_block* nb);
int bus_unregister_notifier(const bus_type* bus, notifier_block* nb);
void bus_notify(device* dev, unsigned long event);
int bus_for_each_dev(const bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
// To go on after a match, pass the device just found as start; null starts at the beginning of the
// bus.
device* bus_find_device(const bus_type* bus, device* start, const void* data,
                        int (*match)(device* dev, const void* data));
int bus_for_each_drv(const bus_type* bus, device_driver* start, void* data,
                     int (*fn)(device_driver* drv, void* data));
int bus_rescan_devices(const bus_type* bus);
int device_reprobe(device* dev);
void bus_sort_breadthfirst(const bus_type* bus, int (*compare)(const device* a, const device* b));
kset* bus_get_kset(const bus_type* bus);
device* bus_get_dev_root(const bus_type* bus);
bool bus_is_registered(const bus_type* bus);
device_driver* driver_find(const char* name, const bus_type* bus);
int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);
int subsys_system_register(const bus_type* subsys, const attribute_group** groups);
int subsys_virtual_register(const bus_type* subsys, const attribute_group** groups);
int buses_init();

// ---- Binding ----
int device_attach(device* dev);
void device_initial_probe(device* dev);
int driver_attach(const device_driver* drv);
int device_driver_attach(const device_driver* drv, device* dev);
// Has no driver parameter: the caller puts the driver into dev->driver first, and holds the device
// lock while doing so.
int device_bind_driver(device* dev);
bool device_is_bound(const device* dev);
void device_release_driver(device* dev);
void device_driver_detach(device* dev);
void driver_detach(const device_driver* drv);
// Deferred probing: a device whose probe returned -EPROBE_DEFER, because something it needs was
// not there yet, is put aside and tried again after a trigger.
void driver_deferred_probe_add(device* dev);
void driver_deferred_probe_del(device* dev);
void driver_deferred_probe_trigger();
// Takes a pointer to the va_list, so arguments consumed here are gone for the caller as well; one
// that needs them again must make a va_copy first.
void device_set_deferred_probe_reason(const device* dev, const char* fmt, va_list* vargs);
int driver_deferred_probe_check_state(device* dev);
void deferred_probe_extend_timeout();
void wait_for_device_probe();
void device_block_probing();
bool driver_probe_done();
void wait_for_init_devices_probe();
int __device_set_driver_override(device* dev, const char* s, size_t len);
int deferred_probe_initcall();

// ---- Drivers, classes and the system core ----
int driver_register(device_driver* drv);
void driver_unregister(device_driver* drv);
int driver_create_file(const device_driver* drv, const driver_attribute* attr);
void driver_remove_file(const device_driver* drv, const driver_attribute* attr);
int driver_add_groups(const device_driver* drv, const attribute_group** groups);
void driver_remove_groups(const device_driver* drv, const attribute_group** groups);
int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data));
device* driver_find_device(const device_driver* drv, device* start, const void* data,
                           int (*match)(device* dev, const void* data));
// override is the address of the string to replace, so a bus that keeps the string in its own
// device record can use this too.
int driver_set_override(device* dev, const char** override, const char* s, size_t len);
int module_add_driver(module* mod, const device_driver* drv);
void module_remove_driver(const device_driver* drv);

int class_register(const device_class* cls);
void class_unregister(const device_class* cls);
// Allocates the class, so it is undone with class_destroy; a class whose record the caller
// provides goes through class_register and class_unregister.
device_class* class_create(const char* name);
void class_destroy(const device_class* cls);
bool class_is_registered(const device_class* cls);
int class_create_file_ns(const device_class* cls, const class_attribute* attr, const void* ns);
// ns must be the tag the file was created with, as the same name may exist under several tags.
void class_remove_file_ns(const device_class* cls, const class_attribute* attr, const void* ns);
ssize_t show_class_attr_string(const device_class* cls, const class_attribute* attr, char* buf);
// Call order: init, then next until it returns null, then exit. A device returned by next is held
// only until the following call, so take get_device on one that is to be kept.
void class_dev_iter_init(class_dev_iter* iter, const device_class* cls, const device* start, const device_type* type);
device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
int class_for_each_device(const device_class* cls, const device* start, void* data, int (*fn)(device* dev, void* data));
device* class_find_device(const device_class* cls, const device* start, const void* data,
                          int (*match)(device* dev, const void* data));
int class_interface_register(class_interface* iface);
void class_interface_unregister(class_interface* iface);
class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);
int classes_init();
// Start-up: /sys/firmware (firmware_kobj); 0 or -ENOMEM.
int firmware_init();

void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
void syscore_shutdown();

// ---- Managed resources ----
void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char* name);
// A resource not yet added is freed with devres_free; after devres_add it belongs to the device
// and must leave through devres_remove, devres_destroy or devres_release.
void devres_free(void* res);
void devres_add(device* dev, void* res);
// A resource is identified by its release function, narrowed by match if one is given; with a null
// match the newest one with that release function is returned.
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Find or add in one step: if a matching resource exists, new_res is freed and the existing one
// returned, so the caller must go on with the result and not with new_res.
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
// Only unlinks: release is not run and the caller now owns the memory. devres_destroy also frees
// it but still skips release, and devres_release does both.
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data);
int devres_release_all(device* dev);
// Marks a point in the resource list, so that devres_release_group can undo just what was added
// since, for example when one step of a probe fails. A null id makes the returned pointer the
// group's id.
void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
// Drops only the markers; the resources inside stay with the device, whereas devres_release_group
// frees them.
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);
// On failure the action is neither recorded nor run, so the caller has to undo its step itself.
int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name);
// Finds the entry by action and data together, so both must be the values given when it was added.
// The action is not run; devm_release_action runs it at once.
void devm_remove_action(device* dev, void (*action)(void*), void* data);
void devm_release_action(device* dev, void (*action)(void*), void* data);
// For size 0 the result is ZERO_SIZE_DEVRES, the address 16: it passes a null check but must not
// be dereferenced.
void* devm_kmalloc(device* dev, size_t size, gfp_t gfp) __attribute__((alloc_size(2)));
// For memory from the devm_ allocators only. Such a pointer lies inside a larger managed block, so
// plain kfree must not be used on it.
void devm_kfree(device* dev, const void* p);
void* devm_krealloc(device* dev, void* ptr, size_t size, gfp_t gfp);
char* devm_kstrdup(device* dev, const char* s, gfp_t gfp);
// May return s itself when it lies in read-only data, hence the const result.
const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp);
void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp);
char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap) __printf(3, 0);
char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) __printf(3, 4);
// Allocates 2^order pages, so order 2 gives four. The order is kept with the resource, which is
// why devm_free_pages needs only the address.
unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device* dev, unsigned long addr);
void* __devm_alloc_percpu(device* dev, size_t size, size_t align);
void devm_free_percpu(device* dev, void* pdata);

// ---- Start-up ----
void driver_init();
ORVEK_C_END

inline void* devm_kzalloc(device* dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
// For an attribute that removes itself from within its own handler: device_remove_file would wait
// for that handler to finish and never return. True goes to the caller that did the removal, so of
// several concurrent writers only one carries on.
bool device_remove_file_self(device* dev, const device_attribute* attr);

}  // namespace orvek

// The text of the release argument becomes the resource's name, so pass the function by name. The
// -1 asks for no particular memory node.
#define devres_alloc(release, size, gfp) ::orvek::__devres_alloc_node(release, size, gfp, -1, #release)
#define devm_add_action(dev, action, data) ::orvek::__devm_add_action(dev, action, data, #action)
// The ## drops the comma when there are no further arguments: dev_err(dev, "x") becomes
// _dev_err(dev, "x"). The leading :: lets these macros work outside the namespace.
#define dev_emerg(dev, fmt, ...) ::orvek::_dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) ::orvek::_dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) ::orvek::_dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) ::orvek::_dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::orvek::_dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) ::orvek::_dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) ::orvek::_dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_printk(level, dev, fmt, ...) ::orvek::_dev_printk(level, dev, fmt, ##__VA_ARGS__)
// Evaluates dev and discards the rest: the format is not checked and the arguments are not
// evaluated, so they must not have side effects the code relies on.
#define dev_dbg(dev, fmt, ...) ((void)(dev))
