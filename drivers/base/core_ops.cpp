// Operations on registered devices: renaming, moving to a new parent, the
// online state offered by buses with online and offline callbacks, walks
// and searches of a device's children, class devices made and destroyed by
// device number, root devices, and the shutdown of every device.
#include "base.h"

#include <orvek/arch/atomic.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

namespace orvek {

// Changes devices that are already registered, creates and destroys some kinds of them, and shuts
// them down. A device's place is recorded in its sysfs directory, its parent's klist_children, a
// class "device" link and the devices_root_kset list, and device_move() updates these in that
// order. Offlining uses the child walk to check descendants, while online_store() takes
// device_online_mutex before the device's own lock. The creation helpers leave freeing to a
// release callback. device_shutdown() empties the kset list from its tail, which is why the
// position chosen in a move matters.
constinit struct mutex device_online_mutex = {};

namespace {

// ---- The devices kset's list, which is also the shutdown order ----

void devices_list_move_after(device* deva, device* devb)
{
    spin_guard guard(&devices_root_kset->list_lock);
    // deva lands directly behind devb, and shutdown works from the tail, so deva is reached first:
    // [dev, x, parent] becomes [x, parent, dev].
    list_move(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_list_move_before(device* deva, device* devb)
{
    spin_guard guard(&devices_root_kset->list_lock);
    // deva lands directly in front of devb. With deva as the parent, [dev, x, parent] becomes
    // [parent, dev, x], so dev is still shut down before its parent.
    list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_list_move_last(device* dev)
{
    spin_guard guard(&devices_root_kset->list_lock);
    list_move_tail(&dev->kobj.entry, &devices_root_kset->list);
}

device* child_of(klist_node* n) { return n ? container_of(n, device_internal, knode_parent)->device : nullptr; }

int device_move_class_links(device* dev, device* old_parent, device* new_parent)
{
    // The link has one fixed name, so the old one must go before a new one can be created. A null
    // parent skips its half, and device_move() calls this with the parents swapped to undo a move.
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    return new_parent ? sysfs_create_link(&dev->kobj, &new_parent->kobj, "device") : 0;
}

int device_check_offline(device* dev, void*)
{
    // Descendants are checked first, so an online grandchild gives -EBUSY even below a child that
    // is itself offline.
    if (int ret = device_for_each_child(dev, nullptr, device_check_offline))
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

struct root_device {
    device dev;
    module* owner;
};

root_device* to_root_device(device* d) { return container_of(d, root_device, dev); }

void root_device_release(device* dev) { kfree(to_root_device(dev)); }

}  // namespace

// ---- Names, parents and owners ----

int device_rename(device* dev, const char* new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    kobject* kobj = &dev->kobj;
    subsys_record* sp = nullptr;
    int error = 0;
    char* old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->cls) {
        sp = class_to_subsys(dev->cls);
        if (!sp) {
            error = -EINVAL;
            goto out;
        }
        // The link in the class directory is renamed first. If the kobject rename then fails, the
        // same call with the names swapped puts it back, which is why the old name was copied.
        error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name, kobject_namespace(kobj));
        if (error)
            goto out;
    }
    error = kobject_rename(kobj, new_name);
    if (error && sp)
        sysfs_rename_link_ns(&sp->subsys.kobj, kobj, new_name, old_device_name, kobject_namespace(kobj));
out:
    subsys_put(sp);
    put_device(dev);
    kfree(old_device_name);
    return error;
}

int device_move(device* dev, device* new_parent, dpm_order move_order)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = 0;
    device* old_parent;
    // The directory the device leaves: its old parent's, or a glue
    // directory below it, which the device's placement still holds.
    kobject* old_dir = nullptr;
    bool old_dir_is_glue = false;
    // This reference becomes the one dev->parent holds once the move succeeds; each failure path
    // below has to drop it itself.
    new_parent = get_device(new_parent);
    kobject* new_parent_kobj = get_device_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        error = int(PTR_ERR(new_parent_kobj));
        put_device(new_parent);
        goto out;
    }
    old_dir_is_glue = device_is_glue_dir_class(dev);
    old_dir = dev->kobj.parent;
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    // klist_remove() waits until iterators have let go of the node, so the same knode_parent can
    // be added to another list straight away.
    if (old_parent)
        klist_remove(&dev->internal->knode_parent);
    if (new_parent)
        klist_add_tail(&dev->internal->knode_parent, &new_parent->internal->klist_children);

    if (dev->cls) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // Put everything back as it was; errors on this path are
            // ignored.
            device_move_class_links(dev, new_parent, old_parent);
            if (!kobject_move(&dev->kobj, old_dir)) {
                if (new_parent)
                    klist_remove(&dev->internal->knode_parent);
                dev->parent = old_parent;
                if (old_parent)
                    klist_add_tail(&dev->internal->knode_parent, &old_parent->internal->klist_children);
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    // Reordering waits until no step can fail any more, since the rollback above does not restore
    // the list position. Without a new parent the two relative orders leave the list alone.
    switch (move_order) {
    case DPM_ORDER_NONE:
        break;
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent)
            devices_list_move_after(dev, new_parent);
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent)
            devices_list_move_before(new_parent, dev);
        break;
    case DPM_ORDER_DEV_LAST:
        devices_list_move_last(dev);
        break;
    }
    put_device(old_parent);
out:
    // A glue directory the device left for good gives up the device's hold
    // and goes once it is empty.
    if (old_dir_is_glue && dev->kobj.parent != old_dir)
        cleanup_glue_dir(dev, old_dir);
    put_device(dev);
    return error;
}

int device_change_owner(device* dev, kuid_t kuid, kgid_t kgid)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    kobject* kobj = &dev->kobj;
    subsys_record* sp = nullptr;
    // Each step runs only while error is still 0, so the first failure ends the sequence and is
    // returned. Ownership changed by earlier steps is not reverted.
    int error = sysfs_change_owner(kobj, kuid, kgid);
    if (!error)
        error = sysfs_file_change_owner(kobj, dev_attr_uevent.attr.name, kuid, kgid);
    if (!error && dev->cls)
        error = sysfs_groups_change_owner(kobj, dev->cls->dev_groups, kuid, kgid);
    if (!error && dev->type)
        error = sysfs_groups_change_owner(kobj, dev->type->groups, kuid, kgid);
    if (!error)
        error = sysfs_groups_change_owner(kobj, dev->groups, kuid, kgid);
    if (!error && device_supports_offline(dev) && !dev->no_offline)
        error = sysfs_file_change_owner(kobj, dev_attr_online.attr.name, kuid, kgid);
    if (!error) {
        sp = class_to_subsys(dev->cls);
        error = sp ? sysfs_link_change_owner(&sp->subsys.kobj, kobj, dev_name(dev), kuid, kgid) : -EINVAL;
    }
    subsys_put(sp);
    put_device(dev);
    return error;
}

// ---- Online state ----

int device_offline(device* dev)
{
    if (dev->no_offline)
        return -EPERM;
    // A child that supports offlining but is still online blocks its parent, so a tree has to be
    // taken down from the leaves upwards.
    if (device_for_each_child(dev, nullptr, device_check_offline))
        return -EBUSY;
    device_lock(dev);
    int ret = 0;
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            // 1 means the device was already offline, while 0 covers both a completed callback and
            // a device without offline support. A callback error leaves the flag unchanged.
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(device* dev)
{
    device_lock(dev);
    int ret = 0;
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

namespace {

ssize_t online_show(device* dev, device_attribute*, char* buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

ssize_t online_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    bool val;
    if (int ret = kstrtobool(buf, &val); ret < 0)
        return ret;
    // Never wait for the lock here: a holder may be removing this very
    // file. Back off and have the system call restarted instead.
    if (!mutex_trylock(&device_online_mutex)) {
        msleep(5);
        return restart_syscall();
    }
    int ret = val ? device_online(dev) : device_offline(dev);
    mutex_unlock(&device_online_mutex);
    // Both 0 and 1 count as success, so writing the state the device already has consumes the
    // whole input; only a negative error reaches the writer.
    return ret < 0 ? ret : ssize_t(count);
}

}  // namespace

const device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

bool device_supports_offline(const device* dev)
{
    // Whether the device may be taken offline is a separate matter
    // (no_offline): a child that may not still answers as online.
    return dev->bus && dev->bus->online && dev->bus->offline;
}

// ---- Children ----

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data))
{
    if (!parent || !parent->internal)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->internal->klist_children, &i);
    int error = 0;
    device* child;
    // The iterator holds a reference on the current node, so fn may remove the child it is given.
    // A nonzero result stops the walk and is returned: results of 0 and then -EBUSY end it at the
    // second child.
    while (!error && (child = child_of(klist_next(&i))))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device* dev, void* data))
{
    return device_for_each_child_reverse_from(parent, nullptr, data, fn);
}

int device_for_each_child_reverse_from(device* parent, device* from, void* data, int (*fn)(device* dev, void* data))
{
    if (!parent || !parent->internal)
        return 0;
    klist_iter i;
    // klist_prev() steps back from the starting node, so from itself is not visited: with children
    // A, B, C and from = C, fn sees B, then A. A null start begins at the last child, which
    // device_for_each_child_reverse() relies on.
    klist_iter_init_node(&parent->internal->klist_children, &i,
                         from && from->internal ? &from->internal->knode_parent : nullptr);
    int error = 0;
    device* child;
    while (!error && (child = child_of(klist_prev(&i))))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

device* device_find_child(device* parent, const void* data, int (*match)(device* dev, const void* data))
{
    if (!parent || !parent->internal)
        return nullptr;
    klist_iter i;
    klist_iter_init(&parent->internal->klist_children, &i);
    device* child;
    // The reference is taken while the iterator still pins the node, and the caller must drop it
    // with put_device(). When nothing matches, the walk ends with child null and that is returned.
    while ((child = child_of(klist_next(&i))))
        if (match(child, data) && get_device(child))
            break;
    klist_iter_exit(&i);
    return child;
}

device* device_find_child_by_name(device* parent, const char* name)
{
    return device_find_child(parent, name, device_match_name);
}

device* device_find_any_child(device* parent) { return device_find_child(parent, nullptr, device_match_any); }

// ---- Class devices by device number ----

device* device_create_groups_vargs(const device_class* cls, device* parent, dev_t devt, void* drvdata,
                                   const attribute_group** groups, const char* fmt, va_list args)
{
    if (IS_ERR_OR_NULL(cls))
        return ERR_PTR<device>(-ENODEV);
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->cls = cls;
    dev->parent = parent;
    dev->groups = groups;
    // The release callback has to be set before anything can fail, because the error path below
    // frees the record through put_device(), not kfree().
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        return ERR_PTR<device>(retval);
    }
    return dev;
}

device* device_create(const device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device* dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
    va_end(vargs);
    return dev;
}

device* device_create_with_groups(const device_class* cls, device* parent, dev_t devt, void* drvdata,
                                  const attribute_group** groups, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device* dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(const device_class* cls, dev_t devt)
{
    device* dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        // The search returned a reference of its own. It can be dropped first because the
        // registration still holds one, which device_unregister() then gives up.
        put_device(dev);
        device_unregister(dev);
    }
}

// ---- Root devices ----

device* __root_device_register(const char* name, module* owner)
{
    auto* root = static_cast<root_device*>(kzalloc(sizeof(root_device), GFP_KERNEL));
    if (!root)
        return ERR_PTR<device>(-ENOMEM);
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        // The reference count is not initialised until device_register(), so here the record is
        // freed directly. After that call, even a failed one, it must go through put_device() and
        // root_device_release().
        kfree(root);
        return ERR_PTR<device>(err);
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return ERR_PTR<device>(err);
    }
    if (owner) {
        err = sysfs_create_link(&root->dev.kobj, &owner->sysfs_obj.kobj, "module");
        if (err) {
            device_unregister(&root->dev);
            return ERR_PTR<device>(err);
        }
        // Set only once the link exists, because root_device_unregister() takes a non-null owner
        // to mean there is a link to remove.
        root->owner = owner;
    }
    return &root->dev;
}

void root_device_unregister(device* dev)
{
    // owner must be read before device_unregister(), which may free the record around dev. The
    // device has to come from __root_device_register(), as container_of() checks nothing.
    if (to_root_device(dev)->owner)
        sysfs_remove_link(&dev->kobj, "module");
    device_unregister(dev);
}

// ---- Shutdown ----

void device_shutdown()
{
    // Probes in flight are waited for and new ones then blocked, so drivers do not bind to devices
    // while the list is being emptied.
    wait_for_device_probe();
    device_block_probing();
    spin_lock(&devices_root_kset->list_lock);
    // The tail is looked up afresh on each pass, because the spinlock is dropped around the
    // callbacks, which run under sleeping locks, and the list may change meanwhile.
    while (!list_empty(&devices_root_kset->list)) {
        device* dev = kobj_to_dev(list_last_entry(&devices_root_kset->list, kobject, entry));
        // Hold the parent so that it outlives its child's shutdown; the
        // device leaves the list so that a racing removal cannot see it.
        device* parent = get_device(dev->parent);
        get_device(dev);
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_root_kset->list_lock);

        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->cls && dev->cls->shutdown_pre) {
            if (initcall_debug)
                dev_info(dev, "shutdown_pre\n");
            dev->cls->shutdown_pre(dev);
        }
        // A bus callback takes the place of the driver's, so the driver's shutdown runs from here
        // only when the bus has none. The class's shutdown_pre runs in addition to either.
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);
        spin_lock(&devices_root_kset->list_lock);
    }
    spin_unlock(&devices_root_kset->list_lock);
}

}  // namespace orvek
