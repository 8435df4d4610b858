// Device records: initialisation, registration in sysfs with its undo chain,
// glue directories of class devices, the /sys/dev links, the uevent hooks of
// the devices kset, device-node names, deletion and release.
#include "base.h"

#include <orvek/export.h>
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/sched/mm.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/swiotlb.h>
#include <orvek/workqueue.h>

namespace orvek {

// Takes a device record from plain memory to a visible, probed member of the device tree and back.
// device_initialize starts reference counting; device_add then names the record, picks its sysfs
// parent, creates files and links, announces it and lets the bus probe it. device_del takes these
// steps back, and the last put_device ends in device_release. Device kobjects share one type and
// one kset, whose hooks find the record from the kobject and pass requests on to its attributes,
// bus, class or type. devices_init must run before devices are initialised, since it creates the
// root kset and the /sys/dev directories.
kset* devices_root_kset;
kobject* sysfs_dev_block_dir;
kobject* sysfs_dev_char_dir;
workqueue* device_link_wq;

namespace {

kobject* sysfs_dev_root;
// Stays null until virtual_device_parent first needs it; class devices without a parent device are
// placed below it.
kobject* virtual_root_dir;
// Makes finding or creating a glue directory in get_device_parent one step against its removal in
// cleanup_glue_dir. Without it, a device could pick up a directory that is just being deleted, or
// two devices could both create the same one.
constinit struct mutex glue_dir_mutex = {};

// ---- The device kobject type ----

void device_release(kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    // The release hook may free the memory that holds dev, so this pointer is read out first and
    // freed at the end without touching dev again.
    device_internal* p = dev->internal;
    // device_del already releases managed resources, but some may be attached after it, or to a
    // device that was never added. Those are caught here, while the record still exists.
    devres_release_all(dev);
    kfree(const_cast<dma_range_map*>(dev->dma_range_map));
    kfree(const_cast<char*>(dev->driver_override));
    // Only one hook runs, the most specific one: the device's own, then its type's, then its
    // class's. The warning prefers initial_name because it is still set when device_add never
    // turned it into a kobject name.
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->cls && dev->cls->dev_release)
        dev->cls->dev_release(dev);
    else
        WARN(1,
             KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
             dev->initial_name ? dev->initial_name : dev_name(dev));
    kfree(p);
}

// A tag exists only if the class has both a namespace type and a tag hook; null means the device
// is not tied to a namespace.
const void* device_namespace(const kobject* kobj)
{
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    if (dev->cls && dev->cls->ns_type && dev->cls->namespace_tag)
        return dev->cls->namespace_tag(dev);
    return nullptr;
}

// Without a class hook uid and gid are left as they are, so the caller must fill in defaults
// first.
void device_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    if (dev->cls && dev->cls->get_ownership)
        dev->cls->get_ownership(dev, uid, gid);
}

ssize_t dev_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* dev_attr = container_of(attr, device_attribute, attr);
    if (!dev_attr->show)
        return -EIO;
    ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
    // A show callback has to return fewer than SYSFS_BUF_SIZE bytes. A larger count is only
    // logged, with the callback's symbol, and is still passed on.
    if (ret >= ssize_t(SYSFS_BUF_SIZE))
        printk("dev_attr_show: %pS returned bad count\n", reinterpret_cast<void*>(dev_attr->show));
    return ret;
}

ssize_t dev_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* dev_attr = container_of(attr, device_attribute, attr);
    return dev_attr->store ? dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count) : -EIO;
}

const sysfs_ops device_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

// The address of this table also serves as the mark of a device kobject: dev_uevent_filter
// compares against it before it uses container_of.
const kobj_type device_ktype = {.release = device_release,
                                .sysfs_ops = &device_sysfs_ops,
                                .namespace_tag = device_namespace,
                                .get_ownership = device_get_ownership};

// ---- The devices kset's uevent hooks ----

int dev_uevent_filter(const kobject* kobj)
{
    // A kobject of another type is not embedded in a device, so the type has to be checked before
    // container_of.
    if (kobj->ktype != &device_ktype)
        return 0;
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    // With neither bus nor class, dev_uevent_name would have no subsystem name to give, so such a
    // device sends no events.
    return dev->bus || dev->cls;
}

// The bus name wins over the class name when a device has both.
const char* dev_uevent_name(const kobject* kobj)
{
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->cls)
        return dev->cls->name;
    return nullptr;
}

int dev_uevent(const kobject* kobj, kobj_uevent_env* env)
{
    const device* dev = container_of(const_cast<kobject*>(kobj), device, kobj);
    int retval = 0;
    // Major 0 means the device has no device number and hence no node to describe.
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        umode_t mode = 0;
        kuid_t uid = 0;
        kgid_t gid = 0;
        const char* tmp;
        // The name may point into tmp, so tmp is freed only after its last use. A null name comes
        // only from a failed allocation, where tmp is null too, so skipping the block leaks
        // nothing.
        if (const char* name = device_get_devnode(dev, &mode, &uid, &gid, &tmp)) {
            add_uevent_var(env, "DEVNAME=%s", name);
            // Zero values are left out, so a listener sees mode and owner only where a devnode
            // hook set something else. A mode of 0660 is sent as DEVMODE=0660.
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", unsigned(mode & 0777));
            if (uid)
                add_uevent_var(env, "DEVUID=%u", unsigned(uid));
            if (gid)
                add_uevent_var(env, "DEVGID=%u", unsigned(gid));
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (subsys_record* sp = bus_to_subsys(dev->bus)) {
        if (dev->driver)
            add_uevent_var(env, "DRIVER=%s", dev->driver->name);
        subsys_put(sp);
    }
    of_device_uevent(dev, env);
    // The bus, class and type hooks run in this order and add to the same environment, after the
    // generic variables.
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->cls && dev->cls->dev_uevent)
        retval = dev->cls->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

const kset_uevent_ops device_uevent_ops = {.filter = dev_uevent_filter, .name = dev_uevent_name, .uevent = dev_uevent};

// ---- Standard files ----

ssize_t uevent_show(device* dev, device_attribute*, char* buf)
{
    kobject* top_kobj = &dev->kobj;
    // Climbs to the nearest ancestor with a kset, because its hooks are the ones that shape
    // events. For a device set up by device_initialize the loop ends at once, as the kobject has a
    // kset of its own.
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return 0;
    const kset_uevent_ops* ops = top_kobj->kset->uevent_ops;
    if (!ops || !ops->uevent)
        return 0;
    if (ops->filter && !ops->filter(&dev->kobj))
        return 0;
    auto* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    ssize_t len = 0;
    // If the hook reports an error, len stays 0 and the file reads as empty rather than failing.
    if (!ops->uevent(&dev->kobj, env))
        for (int i = 0; i < env->key_count; ++i)
            len += sysfs_emit_at(buf, int(len), "%s\n", env->envp[i]);
    kfree(env);
    return len;
}

ssize_t uevent_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int rc = kobject_synth_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
        return rc;
    }
    // The full count must be returned on success, or the writer would take it as a partial write
    // and send the rest again.
    return ssize_t(count);
}

}  // namespace

const device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

namespace {

ssize_t dev_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

// device_add creates this file only for a nonzero major. Major 8 and minor 1 read as "8:1", the
// same text that names the /sys/dev link.
const device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

ssize_t removable_show(device* dev, device_attribute*, char* buf)
{
    const char* loc;
    switch (dev->removable) {
    case DEVICE_REMOVABLE:
        loc = "removable";
        break;
    case DEVICE_FIXED:
        loc = "fixed";
        break;
    // The file exists unless the state is DEVICE_REMOVABLE_NOT_SUPPORTED, so any remaining state
    // is shown as "unknown".
    default:
        loc = "unknown";
    }
    return sysfs_emit(buf, "%s\n", loc);
}

const device_attribute dev_attr_removable = {{"removable", 0444}, removable_show, nullptr};

// A failing step jumps to the label that undoes the step before it, so the groups and files go in
// reverse order. A new step needs its own label here and a matching removal in
// device_remove_attrs.
int device_add_attrs(device* dev)
{
    const device_class* cls = dev->cls;
    const device_type* type = dev->type;
    int error;
    if (cls && (error = device_add_groups(dev, cls->dev_groups)))
        return error;
    if (type && (error = device_add_groups(dev, type->groups)))
        goto err_remove_class_groups;
    if ((error = device_add_groups(dev, dev->groups)))
        goto err_remove_type_groups;
    if (device_supports_offline(dev) && !dev->no_offline && (error = device_create_file(dev, &dev_attr_online)))
        goto err_remove_dev_groups;
    if (dev->fwnode && fw_devlink_waits() && (error = device_create_file(dev, &dev_attr_waiting_for_supplier)))
        goto err_remove_online;
    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED && (error = device_create_file(dev, &dev_attr_removable)))
        goto err_remove_waiting;
    return 0;

err_remove_waiting:
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
err_remove_online:
    device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

// Does not repeat the conditions under which device_add_attrs created the optional files; it asks
// for the removal of each of them, present or not.
void device_remove_attrs(device* dev)
{
    device_remove_file(dev, &dev_attr_removable);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->cls)
        device_remove_groups(dev, dev->cls->dev_groups);
}

// Partitions are recognised by the name of their type alone. They get no "device" link, and both
// the creating and the removing side must ask this same question.
bool device_is_partition(const device* dev)
{
    return dev->type && dev->type->name && !strcmp(dev->type->name, "partition");
}

// The links: "of_node" to the device's node in the tree's sysfs view (a
// failure is only logged), then for a class device "subsystem", "device" and
// the name link in the class directory.
int device_add_class_symlinks(device* dev)
{
    if (dev->of_node) {
        int error = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
        if (error)
            dev_warn(dev, "Error %d creating of_node link\n", error);
    }
    // Null for a device without a class. That is a success, with "of_node" as the only link it may
    // have.
    subsys_record* sp = class_to_subsys(dev->cls);
    if (!sp)
        return 0;
    int error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_devnode;
    if (dev->parent && !device_is_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    // Success shares the exit with the error path, so the reference from class_to_subsys is
    // dropped exactly once either way.
    goto exit;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
exit:
    subsys_put(sp);
    return error;
}

// The class links of a class device, "of_node" with them; a device without a
// class keeps its "of_node" link until its directory goes.
void device_remove_class_symlinks(device* dev)
{
    subsys_record* sp = class_to_subsys(dev->cls);
    if (!sp)
        return;
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
    if (dev->parent && !device_is_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    // This link lives in the class directory and may carry a namespace tag. sysfs_delete_link is
    // given the device's kobject to work out that tag; a removal by name alone would look for an
    // untagged link.
    sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    subsys_put(sp);
}

// The class name "block" selects the block directory; other devices, even those without a class,
// count as character devices. The result is null until devices_init has created the directories.
kobject* device_to_dev_kobj(const device* dev)
{
    return dev->cls && dev->cls->name && !strcmp(dev->cls->name, "block") ? sysfs_dev_block_dir
                                                                             : sysfs_dev_char_dir;
}

int device_create_sys_dev_entry(device* dev)
{
    kobject* kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return -ENOENT;
    char devt_str[15];
    // A device of class "block" with major 8 and minor 1 gets the link "8:1" in the block
    // directory. device_remove_sys_dev_entry rebuilds the name from devt, so the format must match
    // there and devt must not change while the device is added.
    scnprintf(devt_str, sizeof devt_str, "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device* dev)
{
    kobject* kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[15];
    scnprintf(devt_str, sizeof devt_str, "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    sysfs_remove_link(kobj, devt_str);
}

// ---- Glue directories ----

struct class_dir {
    // Embedded, so container_of leads from the kobject back to cls, and the last put frees the
    // whole struct through class_dir_release.
    kobject kobj;
    // Tells which class the directory belongs to; live_in_glue_dir compares it with the device's
    // class.
    const device_class* cls;
};

void class_dir_release(kobject* kobj) { kfree(container_of(const_cast<kobject*>(kobj), class_dir, kobj)); }

// Lets the children of a glue directory be told apart by namespace in the way their class asks
// for.
const kobj_ns_type_ops* class_dir_child_ns_type(const kobject* kobj)
{
    return container_of(const_cast<kobject*>(kobj), class_dir, kobj)->cls->ns_type;
}

const kobj_type class_dir_ktype = {
    .release = class_dir_release, .sysfs_ops = &kobj_sysfs_ops, .child_ns_type = class_dir_child_ns_type};

// Returns the new directory with one reference that belongs to the caller, or an error pointer,
// never null. The caller must hold glue_dir_mutex so that nobody else creates the same directory.
kobject* class_dir_create_and_add(subsys_record* sp, kobject* parent_kobj)
{
    auto* dir = static_cast<class_dir*>(kzalloc(sizeof(class_dir), GFP_KERNEL));
    if (!dir)
        return ERR_PTR<kobject>(-ENOMEM);
    dir->cls = sp->cls;
    kobject_init(&dir->kobj, &class_dir_ktype);
    // Set before kobject_add, which puts the kobject on the kset's list; get_device_parent
    // searches that list later.
    dir->kobj.kset = &sp->glue_dirs;
    if (int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->cls->name)) {
        // Once kobject_init has run, the memory must go through the reference count: this put
        // calls class_dir_release, so a further kfree would free it twice.
        kobject_put(&dir->kobj);
        return ERR_PTR<kobject>(retval);
    }
    return &dir->kobj;
}

}  // namespace

// Chooses the kobject under which a device is placed. A class device normally gets a directory
// named after its class in between: a device "x0" of class "foo" under parent "p" becomes
// p/foo/x0, and without a parent virtual/foo/x0. A glue directory comes back with a reference that
// cleanup_glue_dir later drops; a parent's own kobject comes back without an extra one. The result
// can be null or an error pointer, so callers test for both.
kobject* get_device_parent(device* dev, device* parent)
{
    if (subsys_record* sp = class_to_subsys(dev->cls)) {
        kobject* parent_kobj;
        if (!parent) {
            parent_kobj = virtual_device_parent(dev);
        } else if (parent->cls && !dev->cls->ns_type) {
            // A class device below another class device goes directly under it. A class with
            // namespaces still needs the glue directory, because that is what gives its children
            // their namespace type.
            subsys_put(sp);
            return &parent->kobj;
        } else {
            parent_kobj = &parent->kobj;
        }
        // Only a failed creation of the "virtual" directory leads here, as a given parent has its
        // kobject built in.
        if (!parent_kobj) {
            subsys_put(sp);
            return ERR_PTR<kobject>(-ENOMEM);
        }
        mutex_lock(&glue_dir_mutex);
        kobject* kobj = nullptr;
        {
            spin_guard guard(&sp->glue_dirs.list_lock);
            kobject* k;
            list_for_each_entry(k, &sp->glue_dirs.list, entry) {
                // There is one glue directory for a pair of class and parent, so the parent is the
                // whole key within this class's kset. The reference is taken under list_lock,
                // before the entry could leave the list.
                if (k->parent == parent_kobj) {
                    kobj = kobject_get(k);
                    break;
                }
            }
        }
        // The spinlock is already released because creation may sleep; glue_dir_mutex still keeps
        // others out. If creation fails, the error pointer is returned as it is.
        if (!kobj)
            kobj = class_dir_create_and_add(sp, parent_kobj);
        mutex_unlock(&glue_dir_mutex);
        subsys_put(sp);
        return kobj;
    }
    if (!parent && dev->bus) {
        if (device* dev_root = bus_get_dev_root(dev->bus)) {
            kobject* kobj = &dev_root->kobj;
            put_device(dev_root);
            return kobj;
        }
    }
    return parent ? &parent->kobj : nullptr;
}

namespace {

bool live_in_glue_dir(const kobject* kobj, const device* dev)
{
    // The type check comes before container_of, since a parent that is an ordinary device is not
    // embedded in a class_dir.
    if (!kobj || kobj->ktype != &class_dir_ktype || !dev->cls)
        return false;
    return container_of(const_cast<kobject*>(kobj), class_dir, kobj)->cls == dev->cls;
}

}  // namespace

void cleanup_glue_dir(device* dev, kobject* glue_dir)
{
    if (!live_in_glue_dir(glue_dir, dev))
        return;
    mutex_guard guard(&glue_dir_mutex);
    // By now the caller's own directory is gone, so its reference from get_device_parent may be
    // the last. With count 1 and no subdirectory, the directory is removed and the put below frees
    // it. With count 2 and no subdirectory, another device has taken it but not yet added itself,
    // so it must stay. Both tests are therefore needed, as is the mutex.
    unsigned ref = refcount_read(&glue_dir->kref);
    if (!glue_dir->dir_node->dir.subdir_count && ref == 1)
        kobject_del(glue_dir);
    WARN_ONCE(ref == 0, "glue dir reference count went to zero\n");
    kobject_put(glue_dir);
}

// ---- Children lists ----

void klist_children_get(klist_node* n)
{
    // The parent's children list holds a reference on its entries, so a child cannot be freed
    // while someone walking the list is looking at it. klist_children_put gives it back.
    get_device(container_of(n, device_internal, knode_parent)->device);
}

void klist_children_put(klist_node* n)
{
    put_device(container_of(n, device_internal, knode_parent)->device);
}

bool device_is_glue_dir_class(const device* dev) { return live_in_glue_dir(dev->kobj.parent, dev); }

// Creates the directory on first use. It stays null before devices_init or after a failed attempt,
// and the next call then tries again.
kobject* virtual_device_parent(device*)
{
    if (!virtual_root_dir && devices_root_kset)
        virtual_root_dir = kobject_create_and_add("virtual", &devices_root_kset->kobj);
    return virtual_root_dir;
}

// ---- Interfaces ----

void device_initialize(device* dev)
{
    dev->kobj.kset = devices_root_kset;
    // The reference count starts at one here. From now on the record must be given up through
    // put_device and not freed directly, even if device_add fails.
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    __mutex_init(&dev->mutex, "&dev->mutex", nullptr);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    // The power part may have been set up before this call; early_init says so and keeps an
    // existing qos pointer from being wiped.
    if (!dev->power.early_init) {
        dev->power.qos = nullptr;
        dev->power.early_init = true;
    }
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.sync_list_node);
    dev->links.status = DEV_NO_DRIVER;
    swiotlb_dev_init(dev);
}
EXPORT_SYMBOL(device_initialize);

int dev_set_name(device* dev, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}
EXPORT_SYMBOL(dev_set_name);

// Null goes in and null comes out, so device_add can take a reference on an absent parent without
// a test.
device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device* dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

// Returns true only to the caller that changes the flag. Test and set are two separate steps, so
// the device lock must be held, as in device_del, and dev->internal must exist.
bool kill_device(device* dev)
{
    if (dev->internal->dead)
        return false;
    dev->internal->dead = true;
    return true;
}

namespace {

int device_private_init(device* dev)
{
    dev->internal = static_cast<device_internal*>(kzalloc(sizeof(device_internal), GFP_KERNEL));
    if (!dev->internal)
        return -ENOMEM;
    dev->internal->device = dev;
    klist_init(&dev->internal->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->internal->deferred_probe);
    return 0;
}

}  // namespace

int device_add(device* dev)
{
    // Keeps the record alive for the whole function, even if a probe or a hook drops other
    // references; the put at "done" balances it on success and failure alike.
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = 0;
    device* parent = nullptr;
    kobject* kobj;
    kobject* glue_dir = nullptr;

    if (!dev->internal) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }
    if (dev->initial_name) {
        error = dev_set_name(dev, "%s", dev->initial_name);
        // The kobject now has its own copy of the name, so later code must use dev_name.
        dev->initial_name = nullptr;
    } else if (!kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name) {
        // A device without a name takes one from its bus: dev_name "container" with id 3 gives
        // "container3".
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    }
    if (!error && !dev_name(dev))
        error = -EINVAL;
    if (error)
        goto name_error;

    // On success this reference is kept for as long as the device is added, and device_del drops
    // it through dev->parent. That field must not change in between.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = int(PTR_ERR(kobj));
        goto parent_error;
    }
    // With a null result the parent stays as it was; if that is null too, kobject_add places the
    // device directly under its kset.
    if (kobj)
        dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        // The device did not get into the directory, but the reference taken by get_device_parent
        // still has to be given back.
        glue_dir = kobj;
        goto Error;
    }

    software_node_notify(dev);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;
    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto DevAttrError;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;
    }

    bus_notify(dev, BUS_EVENT_ADD_DEVICE);
    // Sent after the files and links exist, so user space that reacts to the event finds them in
    // place.
    kobject_uevent(&dev->kobj, KOBJ_ADD);

    // The first device to use a firmware node becomes its owner. A second device sharing the node
    // leaves this pointer alone, and device_del clears it only for the owner.
    if (dev->fwnode && !dev->fwnode->dev) {
        dev->fwnode->dev = dev;
        fw_devlink_link_device(dev);
    }

    device_lock(dev);
    // Bit 0 is set under the device lock, once registration has got past its last step that can
    // fail and just before the bus is asked to probe.
    fetch_or(&dev->ready_to_probe, 1ul);
    device_unlock(dev);
    bus_probe_device(dev);

    // With the drivers registered and none matching, waiting for this supplier could last forever,
    // so its consumers are let go and may try without it.
    if (dev->fwnode && fw_devlink_drivers_registered && !dev->can_match)
        release_waiting_consumers(dev);

    // Joining the list takes a further reference on dev through klist_children_get; klist_del in
    // device_del gives it back.
    if (parent)
        klist_add_tail(&dev->internal->knode_parent, &parent->internal->klist_children);

    if (subsys_record* sp = class_to_subsys(dev->cls)) {
        {
            // Joining the class list and telling the interfaces happen under one hold of the
            // mutex. device_del takes the same mutex to call remove_dev and then leave the list.
            mutex_guard guard(&sp->mutex);
            klist_add_tail(&dev->internal->knode_class, &sp->klist_devices);
            class_interface* ci;
            list_for_each_entry(ci, &sp->interfaces, node)
                if (ci->add_dev)
                    ci->add_dev(dev);
        }
        subsys_put(sp);
    }
done:
    // Drops only the reference taken at the top. After a failure the caller still owns its own and
    // must call put_device.
    put_device(dev);
    return error;

SysEntryError:
    device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    dev->driver = nullptr;
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    software_node_notify_remove(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    // Read before kobject_del, which detaches the kobject from its parent.
    glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
Error:
    cleanup_glue_dir(dev, glue_dir);
parent_error:
    put_device(parent);
name_error:
    // Clearing the pointer after the free matters: device_release frees dev->internal again, which
    // is harmless for null, and a new device_add would allocate a fresh one.
    kfree(dev->internal);
    dev->internal = nullptr;
    goto done;
}
EXPORT_SYMBOL(device_add);

// If the add fails, the reference from device_initialize remains, so the caller has to use
// put_device and not kfree.
int device_register(device* dev)
{
    device_initialize(dev);
    return device_add(dev);
}

// Takes down what device_add built but does not free the record, which lives until its last
// reference goes. It relies on dev->internal, so the device must have been added successfully.
void device_del(device* dev)
{
    device* parent = dev->parent;
    // Marking the device dead under its lock means that code holding the lock either finishes
    // first or sees the mark.
    device_lock(dev);
    kill_device(dev);
    device_unlock(dev);

    if (dev->fwnode && dev->fwnode->dev == dev)
        dev->fwnode->dev = nullptr;

    // Memory allocated during removal must not start I/O to reclaim pages, because that I/O could
    // depend on the very device being removed. The old state is restored at the end.
    unsigned int noio_flag = memalloc_noio_save();
    bus_notify(dev, BUS_EVENT_DEL_DEVICE);

    if (parent)
        klist_del(&dev->internal->knode_parent);
    if (MAJOR(dev->devt)) {
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (subsys_record* sp = class_to_subsys(dev->cls)) {
        device_remove_class_symlinks(dev);
        {
            mutex_guard guard(&sp->mutex);
            class_interface* ci;
            list_for_each_entry(ci, &sp->interfaces, node)
                if (ci->remove_dev)
                    ci->remove_dev(dev);
            klist_del(&dev->internal->knode_class);
        }
        subsys_put(sp);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);
    software_node_notify_remove(dev);
    device_links_purge(dev);
    // Managed resources can exist without a bound driver, so they are released here as well and
    // not left to driver removal alone.
    devres_release_all(dev);

    bus_notify(dev, BUS_EVENT_REMOVED_DEVICE);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    // Saved before kobject_del clears the link. The cleanup has to follow the deletion, or the
    // glue directory would still count this device as a child.
    kobject* glue_dir = dev->kobj.parent;
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    memalloc_noio_restore(noio_flag);
    put_device(parent);
}
EXPORT_SYMBOL(device_del);

// Drops the caller's reference too, so dev may already be freed on return.
void device_unregister(device* dev)
{
    device_del(dev);
    put_device(dev);
}

// ---- Firmware nodes ----

void device_set_node(device* dev, fwnode_handle* fwnode)
{
    dev->fwnode = fwnode;
    dev->of_node = IS_ERR_OR_NULL(fwnode) ? nullptr : to_of_node(fwnode);
}

namespace {

// A node whose secondary pointer holds an error value is itself a secondary node. A null secondary
// therefore still means primary, just with nothing attached.
bool fwnode_is_primary(const fwnode_handle* fwnode) { return fwnode && !IS_ERR(fwnode->secondary); }

}  // namespace

// Replaces the primary node and keeps the secondary one. If the device has primary "old" with
// secondary "extra", setting "new" gives "new" followed by "extra"; setting null leaves "extra" as
// the device's node.
void set_primary_fwnode(device* dev, fwnode_handle* fwnode)
{
    device* parent = dev->parent;
    fwnode_handle* fn = dev->fwnode;
    if (fwnode) {
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;
            // A primary shared with the parent keeps its secondary, since the parent still reaches
            // it through the same node.
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void set_secondary_fwnode(device* dev, fwnode_handle* fwnode)
{
    // The error value marks the node as secondary for fwnode_is_primary; null would make it look
    // like a primary.
    if (fwnode)
        fwnode->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
    // A primary node stays in front and gets the new one attached. Without a primary, the
    // secondary takes the device's node pointer itself.
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

void device_set_of_node_from_dev(device* dev, const device* dev2)
{
    dev->of_node = dev2->of_node;
    dev->of_node_shared = true;
}

// ---- Attribute files ----

int device_create_file(device* dev, const device_attribute* attr)
{
    // A missing device counts as success here, whereas device_create_bin_file reports -EINVAL.
    if (!dev)
        return 0;
    // Any write bit needs a store callback and any read bit a show callback. A mismatch only
    // warns; the file is still created, and using it gives -EIO.
    WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attribute* attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For a store callback that removes its own file: the file's active use by
// the calling write is given up first, so the removal does not wait on it.
bool device_remove_file_self(device* dev, const device_attribute* attr)
{
    return dev && sysfs_remove_file_self(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device* dev, const bin_attribute* attr)
{
    return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device* dev, const bin_attribute* attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device* dev, const attribute_group** groups) { return sysfs_create_groups(&dev->kobj, groups); }

void device_remove_groups(device* dev, const attribute_group** groups) { sysfs_remove_groups(&dev->kobj, groups); }

namespace {

struct groups_devres {
    const attribute_group* group;
    // Only one of the two pointers is filled in, depending on which release callback the entry was
    // allocated with.
    const attribute_group** groups;
};

void devm_attr_group_remove(device* dev, void* res)
{
    sysfs_remove_group(&dev->kobj, static_cast<groups_devres*>(res)->group);
}

void devm_attr_groups_remove(device* dev, void* res)
{
    sysfs_remove_groups(&dev->kobj, static_cast<groups_devres*>(res)->groups);
}

}  // namespace

int devm_device_add_group(device* dev, const attribute_group* grp)
{
    // Allocated before the group is created, so nothing can fail once the files exist and no undo
    // of them is needed.
    auto* devres = static_cast<groups_devres*>(
        __devres_alloc_node(devm_attr_group_remove, sizeof(groups_devres), GFP_KERNEL, -1, "devm_attr_group_remove"));
    if (!devres)
        return -ENOMEM;
    int error = sysfs_create_group(&dev->kobj, grp);
    if (error) {
        // The entry is not yet attached to the device, so it has to be freed by hand.
        devres_free(devres);
        return error;
    }
    devres->group = grp;
    devres_add(dev, devres);
    return 0;
}

int devm_device_add_groups(device* dev, const attribute_group** groups)
{
    auto* devres = static_cast<groups_devres*>(__devres_alloc_node(devm_attr_groups_remove, sizeof(groups_devres),
                                                                   GFP_KERNEL, -1, "devm_attr_groups_remove"));
    if (!devres)
        return -ENOMEM;
    int error = sysfs_create_groups(&dev->kobj, groups);
    if (error) {
        devres_free(devres);
        return error;
    }
    // Only the pointer is kept, so the array must stay valid until the device's managed resources
    // are released.
    devres->groups = groups;
    devres_add(dev, devres);
    return 0;
}

ssize_t device_show_ulong(device*, device_attribute* attr, char* buf)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    // Prints hexadecimal without a prefix: 255 reads as "ff". The variable behind var must really
    // be an unsigned long.
    return sysfs_emit(buf, "%lx\n", *static_cast<unsigned long*>(ea->var));
}

ssize_t device_store_ulong(device*, device_attribute* attr, const char* buf, size_t size)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    unsigned long new_val;
    // Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is ten. On a parse error
    // the variable keeps its value.
    if (int ret = kstrtoul(buf, 0, &new_val))
        return ret;
    *static_cast<unsigned long*>(ea->var) = new_val;
    return ssize_t(size);
}

ssize_t device_show_int(device*, device_attribute* attr, char* buf)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    return sysfs_emit(buf, "%d\n", *static_cast<int*>(ea->var));
}

ssize_t device_store_int(device*, device_attribute* attr, const char* buf, size_t size)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    int new_val;
    // Parsed into a local first, so text that is no number or does not fit an int leaves the
    // variable unchanged.
    if (int ret = kstrtoint(buf, 0, &new_val))
        return ret;
    *static_cast<int*>(ea->var) = new_val;
    return ssize_t(size);
}

ssize_t device_show_bool(device*, device_attribute* attr, char* buf)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    return sysfs_emit(buf, "%d\n", *static_cast<bool*>(ea->var));
}

ssize_t device_store_bool(device*, device_attribute* attr, const char* buf, size_t size)
{
    auto* ea = container_of(attr, device_var_attribute, attr);
    // kstrtobool writes the variable itself, and only when it recognises the text.
    if (kstrtobool(buf, static_cast<bool*>(ea->var)) < 0)
        return -EINVAL;
    return ssize_t(size);
}

// ---- Matchers ----

int device_match_name(device* dev, const void* name) { return sysfs_streq(dev_name(dev), static_cast<const char*>(name)); }
// Compares pointers, so searching for null matches devices that have no node.
int device_match_of_node(device* dev, const void* np) { return dev->of_node == np; }
int device_match_fwnode(device* dev, const void* fwnode) { return __dev_fwnode(dev) == fwnode; }
// The argument points to a dev_t and is not the number itself.
int device_match_devt(device* dev, const void* pdevt) { return dev->devt == *static_cast<const dev_t*>(pdevt); }
// No device has an ACPI companion or handle here: only a search for none
// matches.
int device_match_acpi_dev(device*, const void* adev) { return adev == nullptr; }
int device_match_acpi_handle(device*, const void* handle) { return handle == nullptr; }
int device_match_any(device*, const void*) { return 1; }

// Asks the type, then the class, and finally falls back to the device name; only the type's hook
// can set an owner. The result may be allocated memory, so the caller must kfree *tmp after using
// the name. When the plain device name is returned, *tmp is null and that kfree does nothing.
const char* device_get_devnode(const device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid, const char** tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->cls && dev->cls->devnode) {
        *tmp = dev->cls->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    const char* name = dev_name(dev);
    if (!strchr(name, '!'))
        return name;
    // A kobject name cannot hold a slash, so '!' stands in for it: "a!b" becomes "a/b". If the
    // copy fails, both the result and *tmp are null.
    char* s = kstrdup_and_replace(name, '!', '/', GFP_KERNEL);
    *tmp = s;
    return s;
}

const char* dev_driver_string(const device* dev)
{
    // Read once, because an unbind may clear the pointer between the test and the use.
    const device_driver* drv = READ_ONCE(dev->driver);
    return drv ? drv->name : dev->bus ? dev->bus->name : dev->cls ? dev->cls->name : "";
}

// Must succeed before devices are registered. Each later step depends on the earlier ones, as
// "block" and "char" live inside "dev".
int devices_init()
{
    devices_root_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_root_kset)
        return -ENOMEM;
    sysfs_dev_root = kobject_create_and_add("dev", nullptr);
    if (!sysfs_dev_root)
        goto dev_kobj_err;
    sysfs_dev_block_dir = kobject_create_and_add("block", sysfs_dev_root);
    if (!sysfs_dev_block_dir)
        goto block_kobj_err;
    sysfs_dev_char_dir = kobject_create_and_add("char", sysfs_dev_root);
    if (!sysfs_dev_char_dir)
        goto char_kobj_err;
    device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
    if (!device_link_wq)
        goto wq_err;
    return 0;

// The labels fall through and undo the steps in reverse order. Pointers are reset to null because
// other code tests them, for example virtual_device_parent and device_create_sys_dev_entry.
wq_err:
    kobject_put(sysfs_dev_char_dir);
    sysfs_dev_char_dir = nullptr;
char_kobj_err:
    kobject_put(sysfs_dev_block_dir);
    sysfs_dev_block_dir = nullptr;
block_kobj_err:
    kobject_put(sysfs_dev_root);
    sysfs_dev_root = nullptr;
dev_kobj_err:
    kset_unregister(devices_root_kset);
    devices_root_kset = nullptr;
    return -ENOMEM;
}

}  // namespace orvek
