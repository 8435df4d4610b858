// Kernel objects and ksets: naming, addition to sysfs with its undo, the
// release of a whole ancestry on the last put, paths, rename and move, and
// the registry of namespace types.
#define pr_fmt(fmt) "kobject: " fmt

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

// Takes a kobject through three stages: initialisation with one reference, naming and addition
// beneath a parent or kset, and teardown when the count runs out. Addition takes a reference on
// the parent and, for a kset member, one more on the kset, before the directory is made; removal
// gives both back. The state bits record how far an object got, and the last put reads them to see
// what still has to be undone. Namespace tags come by way of the parent's type, so the parent
// field must be set before the directory is created.
void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }

const kobj_type dynamic_kobj_type = {.release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

// The kobject is embedded, so its last reference frees the whole enclosing kset, which must
// therefore be a heap allocation of its own.
void kset_release(kobject* kobj) { kfree(container_of(kobj, kset, kobj)); }

// A kset takes the owner of its parent, which may in turn ask further up. Without a parent, uid
// and gid keep the 0 that kobject_get_ownership stored before it called here.
void kset_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}

// Steps back from attr to the kobj_attribute around it, so a type that uses kobj_sysfs_ops must
// expose attributes embedded in that structure. A missing callback reads as -EIO.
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

// Indexed by namespace type and filled by kobj_ns_type_register. An empty slot makes the kobj_ns_
// helpers below fall back to a default.
const kobj_ns_type_ops* kobj_ns_ops_table[KOBJ_NS_TYPES];

// The reference taken here is separate from the one held through the parent field, so the kset
// outlives its list entry even when the parent is some other object.
void kobj_kset_join(kobject* kobj)
{
    if (!kobj->kset)
        return;
    kobject_get(&kobj->kset->kobj);
    spin_guard guard(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(kobject* kobj)
{
    // An empty entry is the record of not being a member: list_del_init restores that state, so a
    // second call, or one for an object that never joined, drops no reference.
    if (!kobj->kset || list_empty(&kobj->entry))
        return;
    {
        spin_guard guard(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
    }
    // Dropped after the lock is released, because the last put would free the kset that contains
    // the lock.
    kobject_put(&kobj->kset->kobj);
}

void kobject_init_internal(kobject* kobj)
{
    refcount_set(&kobj->kref, 1);
    INIT_LIST_HEAD(&kobj->entry);
    // The suppress bit survives, so it can be set before initialisation; the bits for sysfs and
    // for sent events start clear.
    kobj->state = (kobj->state & KOBJ_STATE_UEVENT_SUPPRESS) | KOBJ_STATE_INITIALIZED;
}

// If a default group fails, the directory is removed again, so after an error there is neither a
// directory nor a node reference for the caller to undo.
int create_dir(kobject* kobj)
{
    const kobj_type* ktype = kobj->ktype;
    int err = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (err)
        return err;
    if (ktype && ktype->default_groups) {
        err = sysfs_create_groups(kobj, ktype->default_groups);
        if (err) {
            sysfs_remove_dir(kobj);
            return err;
        }
    }
    // The node outlives an ancestor's removal until this object goes.
    kernfs_get(kobj->dir_node);
    // Null ops leave the children untagged. Otherwise the type must lie strictly between
    // KOBJ_NS_TYPE_NONE and KOBJ_NS_TYPES and be registered already, or the kernel stops at the
    // checks.
    if (const kobj_ns_type_ops* ops = ktype && ktype->child_ns_type ? ktype->child_ns_type(kobj) : nullptr) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_ops_table[ops->type]);
        // The new, empty directory tells its children apart by tag.
        kobj->dir_node->flags |= KERNFS_NS_ENABLED;
    }
    return 0;
}

// Expects name, parent and kset to be filled in. The parent reference taken here is the one that
// kobject_del or the last put drops later.
int kobject_add_internal(kobject* kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", static_cast<void*>(kobj));
        return -EINVAL;
    }
    kobject* parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        // A member without a parent of its own goes beneath the kset, which then carries two
        // references for it: one as parent and one from joining the list.
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int err = create_dir(kobj);
    if (err) {
        // Both references go back and the parent field is cleared, so the final put of an object
        // that failed to be added finds nothing more to undo.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (err == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                   "directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), err,
                   parent ? kobject_name(parent) : "'none'");
        return err;
    }
    // Set last, because this bit is what makes kobject_del and the clean-up take the addition
    // apart.
    kobj->state |= KOBJ_STATE_IN_SYSFS;
    return 0;
}

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list vargs)
{
    int err = kobject_set_name_vargs(kobj, fmt, vargs);
    if (err) {
        pr_err("can not set name properly!\n");
        return err;
    }
    // Stored without a reference; kobject_add_internal takes one. A failed name returns earlier
    // and leaves the field as it was.
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// The removal steps shared by kobject_del, kset_unregister and the last put;
// the caller drops the reference the parent field held.
void kobject_del_internal(kobject* kobj)
{
    if (kobj->ktype)
        sysfs_remove_groups(kobj, kobj->ktype->default_groups);
    // Sends the remove event for an owner that sent add but not remove. It must come before the
    // kset and parent are let go, since the event walks the parents to find its kset and its path.
    if ((kobj->state & KOBJ_STATE_ADD_UEVENT_SENT) && !(kobj->state & KOBJ_STATE_REMOVE_UEVENT_SENT))
        kobject_uevent(kobj, KOBJ_REMOVE);
    // The node is remembered before the removal and put after it, which gives back the reference
    // taken in create_dir.
    kernfs_node* kn = kobj->dir_node;
    sysfs_remove_dir(kobj);
    kernfs_put(kn);
    kobj->state &= ~KOBJ_STATE_IN_SYSFS;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

// Runs the clean-up of an object whose count reached 0 and returns the
// parent whose reference it held, for the caller's loop.
kobject* kobject_cleanup(kobject* kobj)
{
    // Parent, type and name are read first: the removal clears the parent field, and the release
    // may free the object itself.
    kobject* parent = kobj->parent;
    const kobj_type* t = kobj->ktype;
    const char* name = kobj->name;
    bool removed = false;
    // An object can lose its last reference while still in sysfs, and is then removed here. After
    // kobject_del or a failed addition the parent reference is already gone, so null is returned
    // and the loop of kobject_put ends.
    if (kobj->state & KOBJ_STATE_IN_SYSFS) {
        kobject_del_internal(kobj);
        removed = true;
    }
    if (t && t->release)
        t->release(kobj);
    kfree_const(name);
    return removed ? parent : nullptr;
}

// "DEVPATH_OLD=<path>" of the object, allocated; null when memory is short.
char* devpath_old(const kobject* kobj)
{
    char* path = kobject_get_path(kobj, GFP_KERNEL);
    if (!path)
        return nullptr;
    // The prefix has 12 characters and the end byte is one more, so 15 leaves two to spare: a path
    // of 4 characters needs 17 bytes and gets 19.
    size_t len = strlen(path) + 15;
    char* text = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (text)
        scnprintf(text, len, "DEVPATH_OLD=%s", path);
    kfree(path);
    return text;
}

}  // namespace

const sysfs_ops kobj_sysfs_ops = {.show = kobj_attr_show, .store = kobj_attr_store};
const kobj_type kset_type = {.release = kset_release, .sysfs_ops = &kobj_sysfs_ops, .get_ownership = kset_get_ownership};

// Reports trouble by printing, as there is no result. A null object or type leaves everything
// untouched, while an object that was already initialised is reported and then set up again with a
// count of 1.
void kobject_init(kobject* kobj, const kobj_type* ktype)
{
    const char* err;
    if (!kobj) {
        err = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state & KOBJ_STATE_INITIALIZED) {
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               static_cast<void*>(kobj));
        dump_stack_lvl(KERN_ERR);
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;
error:
    pr_err("kobject (%p): %s\n", static_cast<void*>(kobj), err);
    dump_stack_lvl(KERN_ERR);
}

// The old name is freed once the new one is complete, so -ENOMEM leaves the object with its
// previous name. A null format keeps a name that is already there.
int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;
    const char* s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    if (strchr(s, '/')) {
        // A slash would read as a path separator, so "a/b" is stored as "a!b". The replacement
        // works on a copy because kvasprintf_const may return a constant string that must not be
        // written.
        char* t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        s = strreplace(t, '/', '!');
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

// The caller's own reference is untouched by the result. After a failure kobject_put is still
// needed to free the object and its name, as kobject_create_and_add shows.
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!(kobj->state & KOBJ_STATE_INITIALIZED)) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), static_cast<void*>(kobj));
        dump_stack_lvl(KERN_ERR);
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

// The result is that of the addition alone, since kobject_init returns nothing. After an error the
// object still holds its first reference and is given up with kobject_put.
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
    kobject_init(kobj, &dynamic_kobj_type);
    if (int err = kobject_add(kobj, parent, "%s", name)) {
        pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", err);
        // A put rather than kfree, so that a name already set is freed along with the object.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

// Null passes through, which lets callers take an optional parent without a test. The caller must
// know that the count is above 0, for example by holding a reference.
kobject* kobject_get(kobject* kobj)
{
    if (kobj) {
        if (!(kobj->state & KOBJ_STATE_INITIALIZED))
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), static_cast<void*>(kobj));
        refcount_inc(&kobj->kref);
    }
    return kobj;
}

// Meant for lookups that can meet an object whose last put is under way: a count of 0 stays 0 and
// the caller gets null.
kobject* kobject_get_unless_zero(kobject* kobj)
{
    if (!kobj || !refcount_inc_not_zero(&kobj->kref))
        return nullptr;
    return kobj;
}

// Stops at the first count that stays above 0. If A is held by its child B alone, and B by its
// child C alone, the last put on C releases C, B and A in three rounds.
void kobject_put(kobject* kobj)
{
    while (kobj) {
        if (!(kobj->state & KOBJ_STATE_INITIALIZED))
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                 kobject_name(kobj), static_cast<void*>(kobj));
        if (!refcount_dec_and_test(&kobj->kref))
            return;
        // The parent's reference is dropped by this loop, not by recursion,
        // so a chain of last references releases a whole ancestry.
        kobj = kobject_cleanup(kobj);
    }
}

// The caller's reference remains, so the object stays usable until kobject_put, and a second call
// does nothing. The parent is read first because the removal clears the field.
void kobject_del(kobject* kobj)
{
    // An object that is not in sysfs holds no parent reference to drop.
    if (!kobj || !kobject_in_sysfs(kobj))
        return;
    kobject* parent = kobj->parent;
    kobject_del_internal(kobj);
    kobject_put(parent);
}

// The caller frees the result; null means a missing name or no memory. No lock keeps the names
// still, so one walk measures them and a second one checks them again while copying.
char* kobject_get_path(const kobject* kobj, gfp_t gfp)
{
    for (;;) {
        size_t len = 1;
        for (const kobject* k = kobj; k; k = k->parent) {
            if (!k->name)
                return nullptr;
            len += strlen(k->name) + 1;
        }
        if (len == 1)
            return nullptr;
        auto* path = static_cast<char*>(kzalloc(len, gfp));
        if (!path)
            return nullptr;
        // Filled from the back. For "bc" inside "a", len is 1 + 3 + 2 = 6 and end starts at 5;
        // "bc" goes to offset 3 and its slash to 2, "a" to 1 and its slash to 0, which gives
        // "/a/bc" with end at 0.
        size_t end = len - 1;
        bool fits = true;
        for (const kobject* k = kobj; k; k = k->parent) {
            size_t n = strlen(k->name);
            // The slash has to fit as well as the name; otherwise end, being unsigned, would wrap
            // below 0.
            if (n + 1 > end) {
                fits = false;
                break;
            }
            end -= n;
            memcpy(path + end, k->name, n);
            path[--end] = '/';
        }
        if (fits && end == 0)
            return path;
        // A name grew meanwhile (or shrank): build the path again.
        kfree(path);
    }
}

// Whether an object is tagged is decided by its parent's type, so siblings share one answer and an
// object without a parent has none.
const kobj_ns_type_ops* kobj_ns_ops(const kobject* kobj)
{
    const kobject* parent = kobj->parent;
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const void* kobject_namespace(const kobject* kobj)
{
    const kobj_ns_type_ops* ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_tag ? kobj->ktype->namespace_tag(kobj) : nullptr;
}

// Both ids start at 0, so a type without the callback, or a callback that leaves them alone,
// yields user 0 and group 0.
void kobject_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    *uid = 0;
    *gid = 0;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

// The old path and the copy of the name are made before sysfs is touched, so a lack of memory
// changes nothing. An object without a parent is refused with -EINVAL.
int kobject_rename(kobject* kobj, const char* new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    int err = -ENOMEM;
    char* devpath = devpath_old(kobj);
    const char* name = devpath ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
    if (name) {
        err = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
        if (!err) {
            char* envp[] = {devpath, nullptr};
            const char* old = kobj->name;
            kobj->name = name;
            // After the swap the shared kfree_const below frees the old name on success and the
            // unused copy on failure.
            name = old;
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kfree_const(name);
    kfree(devpath);
    kobject_put(kobj);
    return err;
}

int kobject_move(kobject* kobj, kobject* new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    // No new parent means the kset's own object, the same default that addition uses.
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);
    int err = -ENOMEM;
    char* devpath = devpath_old(kobj);
    if (devpath) {
        err = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
        if (!err) {
            kobject* old_parent = kobj->parent;
            kobj->parent = new_parent;
            // After the swap the single put below drops the reference no longer needed: the old
            // parent's on success, the new one's on failure.
            new_parent = old_parent;
            char* envp[] = {devpath, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kobject_put(new_parent);
    kfree(devpath);
    kobject_put(kobj);
    return err;
}

void kset_init(kset* k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
}

// Name, parent and type must be set beforehand. A failed addition frees the name and clears it,
// but the kset itself stays with the caller.
int kset_register(kset* k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) {
        kfree_const(k->kobj.name);
        k->kobj.name = nullptr;
        return err;
    }
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

// kobject_del gives back the parent's reference and the put drops the first one. Members hold
// references too, so the release may wait until the last of them leaves.
void kset_unregister(kset* k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent)
{
    auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent;
    k->kobj.ktype = &kset_type;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

// The caller must put the result. A dying object stays listed until its clean-up gets the lock, so
// a match may have a count of 0, and null is returned for it.
kobject* kset_find_obj(kset* k, const char* name)
{
    kobject* found = nullptr;
    spin_guard guard(&k->list_lock);
    kobject* kobj;
    list_for_each_entry(kobj, &k->list, entry) {
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
            found = kobject_get_unless_zero(kobj);
            break;
        }
    }
    return found;
}

// Takes the network type alone, once; a second attempt gets -EBUSY. The table keeps the pointer,
// so ops must stay valid afterwards.
int kobj_ns_type_register(const kobj_ns_type_ops* ops)
{
    if (ops->type != KOBJ_NS_TYPE_NET)
        return -EINVAL;
    if (kobj_ns_ops_table[ops->type])
        return -EBUSY;
    kobj_ns_ops_table[ops->type] = ops;
    return 0;
}

// With nothing registered for the type there is no callback to object, and the answer is true.
bool kobj_ns_current_may_mount(kobj_ns_type type)
{
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_table[type])
        return kobj_ns_ops_table[type]->may_mount();
    return true;
}

void* kobj_ns_grab_current(kobj_ns_type type)
{
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_table[type])
        return kobj_ns_ops_table[type]->grab_current();
    return nullptr;
}

// The drop, netlink_tag and initial_tag callbacks are optional and tested before use, whereas
// may_mount and grab_current are called untested and must be supplied.
void kobj_ns_drop(kobj_ns_type type, void* ns)
{
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_table[type] && kobj_ns_ops_table[type]->drop)
        kobj_ns_ops_table[type]->drop(ns);
}

const void* kobj_ns_netlink(kobj_ns_type type, sock* sk)
{
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_table[type] && kobj_ns_ops_table[type]->netlink_tag)
        return kobj_ns_ops_table[type]->netlink_tag(sk);
    return nullptr;
}

const void* kobj_ns_initial(kobj_ns_type type)
{
    if (type == KOBJ_NS_TYPE_NET && kobj_ns_ops_table[type] && kobj_ns_ops_table[type]->initial_tag)
        return kobj_ns_ops_table[type]->initial_tag();
    return nullptr;
}

EXPORT_SYMBOL(kobj_sysfs_ops);

}  // namespace orvek
