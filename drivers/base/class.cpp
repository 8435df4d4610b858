// Device classes: the /sys/class view of devices by function, with class
// attributes, device iterators, interfaces and the link-only compat
// directories.
#include "base.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

kset* class_kset;

ssize_t class_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* class_attr = container_of(attr, class_attribute, attr);
    subsys_record* sp = to_subsys_record(kobj);
    return class_attr->show ? class_attr->show(sp->cls, class_attr, buf) : -EIO;
}

ssize_t class_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* class_attr = container_of(attr, class_attribute, attr);
    subsys_record* sp = to_subsys_record(kobj);
    return class_attr->store ? class_attr->store(sp->cls, class_attr, buf, count) : -EIO;
}

void class_release(kobject* kobj)
{
    subsys_record* sp = to_subsys_record(kobj);
    const device_class* cls = sp->cls;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(sp);
}

const kobj_ns_type_ops* class_child_ns_type(const kobject* kobj)
{
    return container_of(const_cast<kobject*>(kobj), subsys_record, subsys.kobj)->cls->ns_type;
}

const sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};

const kobj_type class_ktype = {.release = class_release, .sysfs_ops = &class_sysfs_ops,
                               .child_ns_type = class_child_ns_type};

void klist_class_dev_get(klist_node* n) { get_device(container_of(n, device_internal, knode_class)->device); }
void klist_class_dev_put(klist_node* n) { put_device(container_of(n, device_internal, knode_class)->device); }

void class_create_release(const device_class* cls) { kfree(const_cast<device_class*>(cls)); }

}  // namespace

subsys_record* class_to_subsys(const device_class* cls)
{
    if (!cls || !class_kset)
        return nullptr;
    subsys_record* sp = nullptr;
    spin_guard guard(&class_kset->list_lock);
    kobject* kobj;
    list_for_each_entry(kobj, &class_kset->list, entry) {
        if (kobj->ktype != &class_ktype)
            continue;
        subsys_record* s = to_subsys_record(kobj);
        if (s->cls == cls) {
            sp = kobject_get_unless_zero(kobj) ? s : nullptr;
            break;
        }
    }
    return sp;
}

bool class_is_registered(const device_class* cls)
{
    subsys_record* sp = class_to_subsys(cls);
    subsys_put(sp);
    return sp != nullptr;
}

int class_create_file_ns(const device_class* cls, const class_attribute* attr, const void* ns)
{
    subsys_record* sp = class_to_subsys(cls);
    if (!sp)
        return -EINVAL;
    int error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    subsys_put(sp);
    return error;
}

void class_remove_file_ns(const device_class* cls, const class_attribute* attr, const void* ns)
{
    subsys_record* sp = class_to_subsys(cls);
    if (!sp)
        return;
    sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    subsys_put(sp);
}

ssize_t show_class_attr_string(const device_class*, const class_attribute* attr, char* buf)
{
    return sysfs_emit(buf, "%s\n", container_of(const_cast<class_attribute*>(attr), class_attribute_string, attr)->str);
}

int class_register(const device_class* cls)
{
    auto* cp = static_cast<subsys_record*>(kzalloc(sizeof(subsys_record), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    __mutex_init(&cp->mutex, "subsys mutex", nullptr);
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error)
        goto err_out;
    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->cls = cls;
    error = kset_register(&cp->subsys);
    if (error)
        goto err_out;
    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    if (error) {
        // The record goes with the directory; the class's own release is
        // not called for a class that never was registered.
        kobject_del(&cp->subsys.kobj);
        kfree_const(cp->subsys.kobj.name);
        goto err_out;
    }
    return 0;

err_out:
    kfree(cp);
    return error;
}

void class_unregister(const device_class* cls)
{
    subsys_record* sp = class_to_subsys(cls);
    if (!sp)
        return;
    sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
    kset_unregister(&sp->subsys);
    subsys_put(sp);
}

device_class* class_create(const char* name)
{
    auto* cls = static_cast<device_class*>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls)
        return ERR_PTR<device_class>(-ENOMEM);
    cls->name = name;
    cls->class_release = class_create_release;
    int retval = class_register(cls);
    if (retval) {
        kfree(cls);
        return ERR_PTR<device_class>(retval);
    }
    return cls;
}

void class_destroy(const device_class* cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

void class_dev_iter_init(class_dev_iter* iter, const device_class* cls, const device* start, const device_type* type)
{
    *iter = {};
    subsys_record* sp = class_to_subsys(cls);
    if (!sp) {
        pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", static_cast<const void*>(cls));
        return;
    }
    klist_node* start_knode = start && start->internal ? &start->internal->knode_class : nullptr;
    klist_iter_init_node(&sp->klist_devices, &iter->ki, start_knode);
    iter->type = type;
    iter->sp = sp;
}

device* class_dev_iter_next(class_dev_iter* iter)
{
    if (!iter->sp)
        return nullptr;
    for (;;) {
        klist_node* knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device* dev = container_of(knode, device_internal, knode_class)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(class_dev_iter* iter)
{
    if (!iter->sp)
        return;
    klist_iter_exit(&iter->ki);
    subsys_put(iter->sp);
    iter->sp = nullptr;
}

int class_for_each_device(const device_class* cls, const device* start, void* data, int (*fn)(device* dev, void* data))
{
    if (!cls)
        return -EINVAL;
    subsys_record* sp = class_to_subsys(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
        return -EINVAL;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    device* dev;
    while (!error && (dev = class_dev_iter_next(&iter)))
        error = fn(dev, data);
    class_dev_iter_exit(&iter);
    subsys_put(sp);
    return error;
}

device* class_find_device(const device_class* cls, const device* start, const void* data,
                          int (*match)(device* dev, const void* data))
{
    if (!cls)
        return nullptr;
    subsys_record* sp = class_to_subsys(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
        return nullptr;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device* dev;
    while ((dev = class_dev_iter_next(&iter)))
        if (match(dev, data)) {
            get_device(dev);
            break;
        }
    class_dev_iter_exit(&iter);
    subsys_put(sp);
    return dev;
}

int class_interface_register(class_interface* iface)
{
    if (!iface || !iface->cls)
        return -ENODEV;
    subsys_record* sp = class_to_subsys(iface->cls);
    if (!sp)
        return -EINVAL;
    // The lookup reference stays with the interface.
    mutex_guard guard(&sp->mutex);
    list_add_tail(&iface->node, &sp->interfaces);
    if (iface->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
        while (device* dev = class_dev_iter_next(&iter))
            iface->add_dev(dev);
        class_dev_iter_exit(&iter);
    }
    return 0;
}

void class_interface_unregister(class_interface* iface)
{
    if (!iface || !iface->cls)
        return;
    subsys_record* sp = class_to_subsys(iface->cls);
    if (!sp)
        return;
    {
        mutex_guard guard(&sp->mutex);
        list_del_init(&iface->node);
        if (iface->remove_dev) {
            class_dev_iter iter;
            class_dev_iter_init(&iter, iface->cls, nullptr, nullptr);
            while (device* dev = class_dev_iter_next(&iter))
                iface->remove_dev(dev);
            class_dev_iter_exit(&iter);
        }
    }
    kobject_put(&sp->subsys.kobj);
    subsys_put(sp);
}

class_compat* class_compat_register(const char* name)
{
    auto* cls = static_cast<class_compat*>(kmalloc(sizeof(class_compat), GFP_KERNEL));
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, class_kset ? &class_kset->kobj : nullptr);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat* cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(class_compat* cls, device* dev, device* device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

void class_compat_remove_link(class_compat* cls, device* dev, device* device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init()
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

}  // namespace orvek
