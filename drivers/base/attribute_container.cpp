// Attribute containers: the list of registered containers and, per
// container, the class devices it made for the devices it serves. The class
// devices are kept on the container's klist, which holds a reference on
// each while it is listed.
#include <orvek/attribute_container.h>
#include <orvek/export.h>

#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Keeps the registered containers on one global list and creates, visits and removes class devices
// as ordinary devices come and go. Adding a device makes one internal_container for each matching
// container that wants class devices; later calls find those records again by comparing
// classdev.parent with the device. The mutex guards the global list and is held while callbacks
// run, so a callback must not call back into a function here that takes it. The records themselves
// sit on klists, whose iterators keep the current entry alive, which lets a walk continue while
// entries are being deleted.
LIST_HEAD(attribute_container_list);
DEFINE_MUTEX(attribute_container_mutex);

internal_container* to_ic(klist_node* n) { return container_of(n, internal_container, node); }

// The klist calls this when a record is added and the put when its node is finally let go, which
// is after klist_del and after the last iterator has moved off it.
void internal_container_klist_get(klist_node* n) { get_device(&to_ic(n)->classdev); }
void internal_container_klist_put(klist_node* n) { put_device(&to_ic(n)->classdev); }

bool no_classdevs(const attribute_container* cont) { return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS; }

// Runs when the last reference to a class device is dropped. The parent is read first because
// classdev is embedded in the record being freed; the put then balances the get_device made in
// attribute_container_add_device.
void attribute_container_release(device* classdev)
{
    internal_container* ic = container_of(classdev, internal_container, classdev);
    device* dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

// Walks the records of a container; the iterator holds the current one.
struct ic_walk {
    // Leaving the scope by break or return still runs klist_iter_exit, which drops the hold on the
    // current node. Without it that record could never be freed.
    klist_iter iter;
    explicit ic_walk(attribute_container* cont) { klist_iter_init(&cont->containers, &iter); }
    ~ic_walk() { klist_iter_exit(&iter); }
    internal_container* next()
    {
        klist_node* n = klist_next(&iter);
        return n ? to_ic(n) : nullptr;
    }
};

// Calls fn for the class devices of dev in list order and stops at the first error. With devices
// A, B and C and a failure at C, undo runs for A and B but not for C, so fn must clean up after
// itself when it fails. A container without class devices gets a single call with a null classdev.
int trigger_one_safe(device* dev, attribute_container* cont,
                     int (*fn)(attribute_container* cont, device* dev, device* classdev),
                     int (*undo)(attribute_container* cont, device* dev, device* classdev))
{
    if (no_classdevs(cont))
        return fn(cont, dev, nullptr);
    internal_container* failed = nullptr;
    int ret = 0;
    {
        // The inner scope ends this walk, and with it the iterator's hold, before the undo walk
        // starts again from the head.
        ic_walk walk(cont);
        while (internal_container* ic = walk.next()) {
            if (ic->classdev.parent != dev)
                continue;
            ret = fn(cont, dev, &ic->classdev);
            if (ret) {
                failed = ic;
                break;
            }
        }
    }
    // With no undo the error is returned as it is; attribute_container_device_trigger_safe then
    // warns about the missing callback.
    if (!ret || !undo)
        return ret;
    // Undo what fn did for the class devices before the failing one.
    ic_walk walk(cont);
    while (internal_container* ic = walk.next()) {
        if (ic == failed)
            break;
        if (ic->classdev.parent == dev)
            undo(cont, dev, &ic->classdev);
    }
    return ret;
}

}  // namespace

int attribute_container_register(attribute_container* cont)
{
    // The node and the klist must be ready before the container joins the global list, since other
    // calls can walk it as soon as the mutex is released. Adding at the tail makes triggers visit
    // containers in registration order.
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_guard guard(&attribute_container_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    return 0;
}

int attribute_container_unregister(attribute_container* cont)
{
    mutex_guard guard(&attribute_container_mutex);
    // The klist's own lock keeps its list steady during the emptiness test. A container that still
    // has records stays registered and the caller gets -EBUSY, so its memory must not be freed on
    // that answer.
    spin_lock(&cont->containers.lock);
    bool busy = !list_empty(&cont->containers.list);
    if (!busy)
        list_del(&cont->node);
    spin_unlock(&cont->containers.lock);
    return busy ? -EBUSY : 0;
}

// Valid only for a classdev embedded in an internal_container; for another device container_of
// would yield a meaningless pointer.
attribute_container* attribute_container_classdev_to_container(device* classdev)
{
    return container_of(classdev, internal_container, classdev)->cont;
}

void attribute_container_add_device(device* dev, int (*fn)(attribute_container* cont, device* dev, device* classdev))
{
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        auto* ic = static_cast<internal_container*>(kzalloc(sizeof(internal_container), GFP_KERNEL));
        // An allocation failure skips this container only; the remaining ones are still served.
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        // This sets the first reference, which belongs to whoever later unregisters the class
        // device. The klist takes a second one when the record is added.
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.cls = cont->cls;
        // Set before the class device can be released, because this release function is what frees
        // the record and drops the parent.
        cont->cls->dev_release = attribute_container_release;
        dev_set_name(&ic->classdev, "%s", dev_name(dev));
        // A supplied fn replaces the default step entirely, so it has to add the class device
        // itself if it should appear in sysfs. Its result is not used.
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
}

void attribute_container_remove_device(device* dev,
                                       void (*fn)(attribute_container* cont, device* dev, device* classdev))
{
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        ic_walk walk(cont);
        while (internal_container* ic = walk.next()) {
            if (ic->classdev.parent != dev)
                continue;
            // The walk's iterator still holds the node, so the list's device reference stays until
            // the walk advances. That is why ic can be used below even though device_unregister
            // drops the first reference. A supplied fn takes over both the removal and that first
            // reference.
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
    }
}

void attribute_container_device_trigger(device* dev,
                                        int (*fn)(attribute_container* cont, device* dev, device* classdev))
{
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        // These containers have no records to walk, so fn is called once per container and must
        // accept a null classdev.
        if (no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        ic_walk walk(cont);
        while (internal_container* ic = walk.next())
            if (ic->classdev.parent == dev)
                fn(cont, dev, &ic->classdev);
    }
}

// Like attribute_container_device_trigger, but it stops at the first error. If the third matching
// container fails, trigger_one_safe rolls back inside that one, and the loop below goes over the
// first two.
int attribute_container_device_trigger_safe(device* dev,
                                            int (*fn)(attribute_container* cont, device* dev, device* classdev),
                                            int (*undo)(attribute_container* cont, device* dev, device* classdev))
{
    mutex_guard guard(&attribute_container_mutex);
    attribute_container* cont;
    attribute_container* failed = nullptr;
    int ret = 0;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        ret = trigger_one_safe(dev, cont, fn, undo);
        if (ret) {
            failed = cont;
            break;
        }
    }
    if (ret && !WARN_ON(!undo)) {
        // Undo the containers that succeeded before the failing one.
        list_for_each_entry(cont, &attribute_container_list, node) {
            if (cont == failed)
                break;
            if (!cont->match(cont, dev))
                continue;
            // Every class device of the container is undone, whatever the
            // undo of another answered.
            ic_walk walk(cont);
            while (internal_container* ic = walk.next())
                if (ic->classdev.parent == dev)
                    undo(cont, dev, &ic->classdev);
        }
    }
    return ret;
}

int attribute_container_add_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    device_attribute** attrs = cont->attrs;
    // A container describes its attributes either as an array or as a group; setting both is
    // treated as a programming error.
    BUG_ON(attrs && cont->grp);
    if (!attrs && !cont->grp)
        return 0;
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    // The array ends with a null pointer, and the first file that cannot be created ends the loop
    // with its error.
    for (int i = 0; attrs[i]; i++) {
        int error = device_create_file(classdev, attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(device* classdev)
{
    // The device has to be added first, since its sysfs directory must exist before files can be
    // created in it.
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

void attribute_container_remove_attrs(device* classdev)
{
    attribute_container* cont = attribute_container_classdev_to_container(classdev);
    device_attribute** attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; attrs[i]; i++)
        device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(device* classdev)
{
    // Files go before the device, the reverse of adding. device_del does not drop the first
    // reference, so the caller still owes a put_device.
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

// Returns the first class device whose parent is dev. No reference is taken for the caller, and
// the iterator's hold ends on return, so something else must keep the record alive.
device* attribute_container_find_class_device(attribute_container* cont, device* dev)
{
    ic_walk walk(cont);
    while (internal_container* ic = walk.next())
        if (ic->classdev.parent == dev)
            return &ic->classdev;
    return nullptr;
}

EXPORT_SYMBOL(attribute_container_add_attrs);
EXPORT_SYMBOL(attribute_container_add_class_device);
EXPORT_SYMBOL(attribute_container_add_device);
EXPORT_SYMBOL(attribute_container_class_device_del);
EXPORT_SYMBOL(attribute_container_classdev_to_container);
EXPORT_SYMBOL(attribute_container_device_trigger);
EXPORT_SYMBOL(attribute_container_device_trigger_safe);
EXPORT_SYMBOL(attribute_container_find_class_device);
EXPORT_SYMBOL(attribute_container_register);
EXPORT_SYMBOL(attribute_container_remove_attrs);
EXPORT_SYMBOL(attribute_container_remove_device);
EXPORT_SYMBOL(attribute_container_unregister);

}  // namespace orvek
