// Kernel objects and ksets.
//
// TODO(interim): creation, naming, references, release and kset lookup, the
// least /sys/kernel and /sys/module need; events are not sent until the
// driver core exists.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Covers the life of a kobject with the state kept in its flags field. Initialisation sets the
// count to 1, addition names the object, links it into its kset, takes a parent reference and
// makes the directory, and the last put reverses this through kobject_del before the type's
// release runs. Creating a kset goes through the same steps, with a release that frees the
// enclosing kset. A failed addition undoes its links but keeps the name and the first reference,
// so the caller must still put the object.
void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }

const kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = nullptr};

void kset_release(kobject* kobj) { kfree(container_of(kobj, kset, kobj)); }

const kobj_type kset_ktype = {.release = kset_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = nullptr};

ssize_t kobj_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* kattr = container_of(attr, kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* kattr = container_of(attr, kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

// Leaves the kset's list and drops the reference on the parent.
void kobj_leave_parent(kobject* kobj)
{
    // list_del_init leaves the entry pointing at itself, so it can be linked again by a later
    // addition.
    if (kobj->kset) {
        spin_lock(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
        spin_unlock(&kobj->kset->list_lock);
    }
    // May be the parent's last reference, in which case its own removal and release run from here,
    // one call level deeper for each ancestor.
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list args)
{
    // Both state checks come before anything is changed, so a refused object keeps its name, list
    // entry and parent.
    if (!(kobj->flags & KOBJ_STATE_INITIALIZED))
        return -EINVAL;
    if (kobj->flags & KOBJ_STATE_IN_SYSFS)
        return -EEXIST;
    char* name = kvasprintf(GFP_KERNEL, fmt, args);
    if (!name)
        return -ENOMEM;
    kfree_const(kobj->name);
    kobj->name = name;
    if (kobj->kset) {
        // A kset member without a parent goes beneath the kset's own object.
        if (!parent)
            parent = &kobj->kset->kobj;
        spin_lock(&kobj->kset->list_lock);
        list_add_tail(&kobj->entry, &kobj->kset->list);
        spin_unlock(&kobj->kset->list_lock);
    }
    // Taken before the directory is made, and dropped by kobj_leave_parent on failure or on later
    // removal.
    kobj->parent = kobject_get(parent);
    int err = sysfs_create_dir_ns(kobj, nullptr);
    if (!err && kobj->ktype && kobj->ktype->default_groups) {
        // The list ends with a null pointer, and the first group that fails ends the loop with its
        // error kept for the test below.
        for (const attribute_group** g = kobj->ktype->default_groups; *g && !err; ++g)
            err = sysfs_create_group(kobj, *g);
        // Removing the directory also disposes of the groups created in it before the failure.
        if (err)
            sysfs_remove_dir(kobj);
    }
    if (err) {
        kobj_leave_parent(kobj);
        return err;
    }
    // Set once nothing more can fail, since kobject_del acts on this bit alone.
    kobj->flags |= KOBJ_STATE_IN_SYSFS;
    return 0;
}

}  // namespace

const sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store};

// The flags are added to rather than overwritten, so the object must start out zeroed, as it does
// when it comes from kzalloc.
void kobject_init(kobject* kobj, const kobj_type* ktype)
{
    refcount_set(&kobj->kref, 1);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->ktype = ktype;
    kobj->flags |= KOBJ_STATE_INITIALIZED;
}

int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

kobject* kobject_create_and_add(const char* name, kobject* parent)
{
    auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    if (int err = kobject_add(kobj, parent, "%s", name)) {
        pr_warn("%s: kobject_add error: %d\n", __func__, err);
        // The object is not in sysfs at this point, so the put goes straight to freeing the object
        // and any name it was given.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

kobject* kobject_get(kobject* kobj)
{
    if (kobj)
        refcount_inc(&kobj->kref);
    return kobj;
}

// Does nothing unless the object is in sysfs, which lets the last put call it whether or not the
// owner already did. The caller's reference is kept.
void kobject_del(kobject* kobj)
{
    if (!kobj || !(kobj->flags & KOBJ_STATE_IN_SYSFS))
        return;
    sysfs_remove_dir(kobj);
    kobj->flags &= ~KOBJ_STATE_IN_SYSFS;
    kobj_leave_parent(kobj);
}

void kobject_put(kobject* kobj)
{
    if (!kobj || !refcount_dec_and_test(&kobj->kref))
        return;
    // Removal comes first because it still needs the directory, the kset and the parent; after the
    // release the object may be gone.
    kobject_del(kobj);
    // The release may free the record that holds the name.
    const char* name = kobj->name;
    kobj->name = nullptr;
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
    kfree_const(name);
}

// Reports success without sending, so callers need no special case.
int kobject_uevent(kobject*, kobject_action) { return 0; }

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent)
{
    auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    INIT_LIST_HEAD(&k->list);
    k->uevent_ops = uevent_ops;
    // Must follow the list set-up and precede the addition, which refuses an object without the
    // initialised bit.
    kobject_init(&k->kobj, &kset_ktype);
    if (kobject_add(&k->kobj, parent, "%s", name)) {
        // Goes through kset_release, which frees the whole kset; a separate kfree would free it
        // twice.
        kobject_put(&k->kobj);
        return nullptr;
    }
    return k;
}

// The match carries a reference for the caller to put, taken while the lock still keeps the entry
// on the list.
kobject* kset_find_obj(kset* k, const char* name)
{
    kobject* found = nullptr;
    spin_lock(&k->list_lock);
    kobject* kobj;
    list_for_each_entry(kobj, &k->list, entry) {
        if (kobj->name && !strcmp(kobj->name, name)) {
            found = kobject_get(kobj);
            break;
        }
    }
    spin_unlock(&k->list_lock);
    return found;
}

}  // namespace orvek
