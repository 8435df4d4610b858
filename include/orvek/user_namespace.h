// User namespaces: nested id spaces whose user, group and project ids map
// onto kernel-wide ids through id maps written once from user space, and
// the per-user accounting records (ucounts) charged up the namespace tree.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/ns_common.h>
#include <orvek/rwsem.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>
#include <orvek/workqueue.h>

namespace orvek {

struct cred;
struct key;
struct file;
struct seq_file;
struct seq_operations;

// One extent maps [first, first + count - 1] inside the namespace onto
// [lower_first, lower_first + count - 1] of kernel ids.
struct id_extent {
    u32 inner_first;
    u32 outer_first;
    u32 length;
};
static_assert(sizeof(id_extent) == 12);

constexpr unsigned UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr unsigned UID_GID_MAP_MAX_EXTENTS = 340;

// Up to 5 extents inline; more live in two arrays, one sorted by the inner
// first id and one by the outer first id. Readers take extent_count first;
// a writer stores it last.
struct id_map {
    u32 extent_count;
    union {
        id_extent inline_extents[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            id_extent* by_inner;
            id_extent* by_outer;
        };
    };
};
static_assert(sizeof(id_map) == 64);

// Kinds of objects a user creates, counted per (namespace, uid) at every
// level of the namespace tree.
enum ucount_type : int {
    UCOUNT_USER_NAMESPACES = 0,
    UCOUNT_PID_NAMESPACES = 1,
    UCOUNT_UTS_NAMESPACES = 2,
    UCOUNT_IPC_NAMESPACES = 3,
    UCOUNT_NET_NAMESPACES = 4,
    UCOUNT_MNT_NAMESPACES = 5,
    UCOUNT_CGROUP_NAMESPACES = 6,
    UCOUNT_TIME_NAMESPACES = 7,
    UCOUNT_INOTIFY_INSTANCES = 8,
    UCOUNT_INOTIFY_WATCHES = 9,
    UCOUNT_COUNTS = 10,
};

// Resource-limit counters kept up the same chain.
enum rlimit_type : int {
    UCOUNT_RLIMIT_NPROC = 0,
    UCOUNT_RLIMIT_MSGQUEUE = 1,
    UCOUNT_RLIMIT_SIGPENDING = 2,
    UCOUNT_RLIMIT_MEMLOCK = 3,
    UCOUNT_RLIMIT_COUNTS = 4,
};

constexpr unsigned USERNS_SETGROUPS_ALLOWED = 1;
constexpr unsigned USERNS_INIT_FLAGS = USERNS_SETGROUPS_ALLOWED;

struct ucounts;

struct user_namespace {
    id_map uid_map;
    id_map gid_map;
    id_map projid_map;
    user_namespace* parent;  // one reference held; null for init_user_ns
    int level;
    kuid_t owner;
    kgid_t group;
    ns_common ns_base;
    unsigned long flags;  // USERNS_SETGROUPS_ALLOWED; guarded by user_ns_state_lock
    bool parent_could_setfcap;
    // The key service's part.
    list_head keyring_name_list;  // under keyring_name_lock
    key* user_keyring_register;   // made once under keyring_sem; read without it (release store)
    rwsem keyring_sem;            // guards the making of the register and of the users' keyrings in it
    work_struct free_work;
    ctl_table_set sysctl_set;
    ctl_table_header* sysctl_header;
    ucounts* creator_ucounts;  // the charge in the parent namespace
    int ucount_max[UCOUNT_COUNTS];
    int rlimit_max[UCOUNT_RLIMIT_COUNTS];
};

// One record per (user namespace, kernel uid), hashed; holds a reference on
// its namespace.
struct ucounts {
    hlist_node hash_link;
    user_namespace* ns;
    kuid_t uid;
    atomic_t refs;
    atomic_t counts[UCOUNT_COUNTS];
    atomic_t rlimit_counts[UCOUNT_RLIMIT_COUNTS];
};

ORVEK_C_BEGIN
extern user_namespace init_user_ns;
extern ucounts boot_ucounts;
extern const proc_ns_operations userns_operations;

// Translation through one map: the kernel id of [id, id + count - 1] when
// the whole range lies in one extent, or the inner id of a kernel id;
// 0xffffffff when there is none.
u32 map_id_range_down(id_map* map, u32 id, u32 count);
u32 map_id_up(id_map* map, u32 id);

// Makes a child of the prepared creds' namespace, owned by their euid and
// egid, and moves the creds into it with every capability: 0, -ENOSPC
// (too deep or over the count limit), -EPERM or -ENOMEM.
int create_user_ns(cred* new_cred);
// With CLONE_NEWUSER: new creds in a new namespace at *new_cred.
int unshare_userns(unsigned long unshare_flags, cred** new_cred);
bool in_userns(const user_namespace* ancestor, const user_namespace* child);
bool current_in_userns(const user_namespace* target_ns);
// Whether the gid map is written and setgroups is still allowed.
bool userns_may_setgroups(const user_namespace* ns);
void __put_user_ns(user_namespace* ns);
ns_common* ns_get_owner(ns_common* ns);

// Writing a map: the text of one write at position *ppos of the namespace's
// map file, opened with the credentials `opener`. The length, or -EPERM,
// -EINVAL, -ENOMEM or -EFAULT; nothing is installed on error.
long proc_uid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size,
                        loff_t* ppos);
long proc_gid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size,
                        loff_t* ppos);
long proc_projid_map_write(user_namespace* ns, const cred* opener, const char __user* buf, size_t size,
                           loff_t* ppos);
// The set-groups switch: "allow" or "deny" and a newline; writing "deny"
// turns setgroups off for good, before the gid map is written.
long proc_setgroups_write(user_namespace* ns, const char __user* buf, size_t count, loff_t* ppos);
int proc_setgroups_show(seq_file* seq, user_namespace* ns);
// The map files' listings; the seq file's private data is the namespace and
// its opener's namespace is reader_ns.
struct map_seq_private {
    user_namespace* ns;
    user_namespace* reader_ns;
};
extern const seq_operations proc_uid_seq_operations;
extern const seq_operations proc_gid_seq_operations;
extern const seq_operations proc_projid_seq_operations;

// Start-up: the namespace cache.
void user_namespaces_init();

// Per-user accounting.
ucounts* alloc_ucounts(user_namespace* ns, kuid_t uid);
ucounts* get_ucounts(ucounts* uc);
void put_ucounts(ucounts* uc);
// Charges one object of the kind at every level: the first level's record
// with a reference for the caller, or null when a level is at its limit.
ucounts* inc_ucount(user_namespace* ns, kuid_t uid, ucount_type type);
void dec_ucount(ucounts* uc, ucount_type type);
long inc_rlimit_ucounts(ucounts* uc, rlimit_type type, long v);
bool dec_rlimit_ucounts(ucounts* uc, rlimit_type type, long v);
long inc_rlimit_get_ucounts(ucounts* uc, rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(ucounts* uc, rlimit_type type);
bool is_rlimit_overlimit(ucounts* uc, rlimit_type type, unsigned long rlimit);
// The first level's count of the kind.
long get_rlimit_value(ucounts* uc, rlimit_type type);
bool setup_userns_sysctls(user_namespace* ns);
void retire_userns_sysctls(user_namespace* ns);
void user_namespace_sysctl_init();
// The number of hashed ucounts records.
unsigned long ucounts_hashed();
ORVEK_C_END

inline user_namespace* get_user_ns(user_namespace* ns)
{
    if (ns)
        refcount_inc(&ns->ns_base.count);
    return ns;
}
inline void put_user_ns(user_namespace* ns)
{
    if (ns && refcount_dec_and_test(&ns->ns_base.count))
        __put_user_ns(ns);
}

}  // namespace orvek
