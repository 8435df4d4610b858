// Kernel objects: named, reference-counted nodes of the object hierarchy,
// each shown as a directory of /sys; a kset is a collection of them with a
// directory of its own that supplies the uevent hooks of its members.
#pragma once

#include <orvek/compiler.h>
#include <orvek/cred.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

struct sk_buff;

struct kobject;
struct kset;
struct kobj_uevent_env;
struct sock;

enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET = 1, KOBJ_NS_TYPES = 2 };

// The operations of one namespace type that tags kobjects.
struct kobj_ns_type_ops {
    kobj_ns_type type;
    bool (*may_mount)();
    void* (*grab_current)();
    const void* (*netlink_tag)(sock* sk);
    const void* (*initial_tag)();
    void (*drop)(void* tag);
};

struct kobj_type {
    void (*release)(kobject* kobj);
    const struct sysfs_ops* sysfs_ops;
    const attribute_group** default_groups;
    const kobj_ns_type_ops* (*child_ns_type)(const kobject* kobj);
    const void* (*namespace_tag)(const kobject* kobj);
    void (*get_ownership)(const kobject* kobj, kuid_t* uid, kgid_t* gid);
};

struct kset_uevent_ops {
    // 0 drops the event.
    int (*filter)(const kobject* kobj);
    // The subsystem text of the event.
    const char* (*name)(const kobject* kobj);
    // Adds keys; 0 or a negative error (the event is then not sent).
    int (*uevent)(const kobject* kobj, kobj_uevent_env* env);
};

struct kobject {
    const char* name;
    list_head entry;  // in the kset's list
    kobject* parent;
    struct kset* kset;
    const kobj_type* ktype;
    kernfs_node* dir_node;
    refcount_t kref;
    u32 state;  // KOBJ_STATE_*
};
static_assert(sizeof(void*) != 4 || sizeof(kobject) == 36);

constexpr u32 KOBJ_STATE_INITIALIZED = 0x1;
constexpr u32 KOBJ_STATE_IN_SYSFS = 0x2;
constexpr u32 KOBJ_STATE_ADD_UEVENT_SENT = 0x4;
constexpr u32 KOBJ_STATE_REMOVE_UEVENT_SENT = 0x8;
constexpr u32 KOBJ_STATE_UEVENT_SUPPRESS = 0x10;

struct kset {
    list_head list;        // the member objects (their entry links); under list_lock
    spinlock_t list_lock;  // guards list
    kobject kobj;
    const kset_uevent_ops* uevent_ops;  // set at creation
};

// An attribute of a plain object (kobject_create_and_add, kernel_kobj).
struct kobj_attribute {
    attribute attr;
    ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};

enum kobject_action {
    KOBJ_ADD = 0,
    KOBJ_REMOVE = 1,
    KOBJ_CHANGE = 2,
    KOBJ_MOVE = 3,
    KOBJ_ONLINE = 4,
    KOBJ_OFFLINE = 5,
    KOBJ_BIND = 6,
    KOBJ_UNBIND = 7,
};

constexpr int UEVENT_NUM_ENVP = 64;
constexpr int UEVENT_BUFFER_SIZE = 2048;
constexpr size_t UEVENT_HELPER_PATH_LEN = 256;

// The environment of one event: KEY=value texts packed into buf.
struct kobj_uevent_env {
    char* argv[3];
    char* envp[UEVENT_NUM_ENVP + 1];  // the keys, then room for the end mark
    int key_count;
    char buf[UEVENT_BUFFER_SIZE];
    int buf_used;
};

inline bool kobject_in_sysfs(const kobject* kobj) { return kobj->state & KOBJ_STATE_IN_SYSFS; }
inline void kobject_set_uevent_suppress(kobject* kobj, bool on)
{
    kobj->state = on ? kobj->state | KOBJ_STATE_UEVENT_SUPPRESS : kobj->state & ~KOBJ_STATE_UEVENT_SUPPRESS;
}

ORVEK_C_BEGIN
// /sys/kernel, made by ksysfs_init at the core initcall level.
extern kobject* kernel_kobj;
int ksysfs_init();
extern const sysfs_ops kobj_sysfs_ops;
extern const kobj_type kset_type;

void kobject_init(kobject* kobj, const kobj_type* ktype);
int kobject_set_name(kobject* kobj, const char* fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs) __printf(2, 0);
// Names the object and adds its directory under parent (null: the kset's
// directory, or the root). On failure the caller still drops its reference.
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __printf(3, 4);
int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
    __printf(4, 5);
// A plain directory object, or null.
kobject* kobject_create_and_add(const char* name, kobject* parent);
// /sys/firmware, once the driver model's start-up made it; else null.
extern kobject* firmware_kobj;
kobject* kobject_get(kobject* kobj);
kobject* kobject_get_unless_zero(kobject* kobj);
// The type's release runs when the last reference goes.
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
int kobject_rename(kobject* kobj, const char* new_name);
int kobject_move(kobject* kobj, kobject* new_parent);
// "/top/.../name", allocated; null when a name is missing or memory short.
char* kobject_get_path(const kobject* kobj, gfp_t gfp);
const void* kobject_namespace(const kobject* kobj);
const kobj_ns_type_ops* kobj_ns_ops(const kobject* kobj);
void kobject_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid);
inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

void kset_init(kset* k);
int kset_register(kset* k);
void kset_unregister(kset* k);
kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent);
// The member of that name with a new reference, or null.
kobject* kset_find_obj(kset* kset, const char* name);
inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

int kobj_ns_type_register(const kobj_ns_type_ops* ops);
bool kobj_ns_current_may_mount(kobj_ns_type type);
void* kobj_ns_grab_current(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void* ns);
const void* kobj_ns_netlink(kobj_ns_type type, sock* sk);
const void* kobj_ns_initial(kobj_ns_type type);

// Uevents.
extern u64 uevent_seqnum;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
int kobject_uevent(kobject* kobj, kobject_action action);
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp[]);
int kobject_synth_uevent(kobject* kobj, const char* buf, size_t count);
int add_uevent_var(kobj_uevent_env* env, const char* format, ...) __printf(2, 3);
u64 uevent_next_seqnum();
// Broadcasts a clone of skb on every uevent socket of the initial user
// namespace's namespaces; the first failure ends the walk. Consumes skb.
int broadcast_uevent(sk_buff* skb, u32 pid, u32 group, gfp_t allocation);
// The word of an action ("add" ...), or null.
const char* kobject_action_name(kobject_action action);
ORVEK_C_END

}  // namespace orvek
