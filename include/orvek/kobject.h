// Kernel objects: named, reference-counted nodes of the object hierarchy,
// each shown as a directory of /sys; a kset is a collection of them with a
// directory of its own.
//
// TODO(interim): the least of the driver core's objects that /sys/kernel and
// /sys/module need: creation, lookup, references and release. No uevent is
// sent (kobject_uevent only reports success) until the driver core exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>

namespace orvek {

struct kobject;
struct kset;

struct kobj_type {
    void (*release)(kobject* kobj);
    const struct sysfs_ops* sysfs_ops;
    const attribute_group** default_groups;
};

struct kset_uevent_ops {
    // Non-zero when events of the object are sent.
    int (*filter)(const kobject* kobj);
};

struct kobject {
    const char* name;
    list_head entry;  // in the kset's list
    kobject* parent;
    struct kset* kset;
    const kobj_type* ktype;
    kernfs_node* sd;
    refcount_t kref;
    u32 flags;  // KOBJ_STATE_*
};
static_assert(sizeof(void*) != 4 || sizeof(kobject) == 36);

constexpr u32 KOBJ_STATE_INITIALIZED = 0x1;
constexpr u32 KOBJ_STATE_IN_SYSFS = 0x2;

struct kset {
    list_head list;
    spinlock_t list_lock;
    kobject kobj;
    const kset_uevent_ops* uevent_ops;
};

// An attribute of a plain object (kobject_create_and_add, kernel_kobj).
struct kobj_attribute {
    attribute attr;
    ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};

enum kobject_action { KOBJ_ADD = 0, KOBJ_REMOVE = 1, KOBJ_CHANGE = 2 };

ORVEK_C_BEGIN
// /sys/kernel, made by ksysfs_init at the core initcall level.
extern kobject* kernel_kobj;
int ksysfs_init();
extern const sysfs_ops kobj_sysfs_ops;

void kobject_init(kobject* kobj, const kobj_type* ktype);
// Names the object and adds its directory under parent (null: the kset's
// directory, or the root). On failure the caller still drops its reference.
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __printf(3, 4);
int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
    __printf(4, 5);
// A plain directory object, or null.
kobject* kobject_create_and_add(const char* name, kobject* parent);
kobject* kobject_get(kobject* kobj);
// The type's release runs when the last reference goes.
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
int kobject_uevent(kobject* kobj, kobject_action action);
inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent);
// The member of that name with a new reference, or null.
kobject* kset_find_obj(kset* kset, const char* name);
ORVEK_C_END

}  // namespace orvek
