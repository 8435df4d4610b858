// Task credentials: ids, capability sets, keyrings and accounting records.
// A record installed on a task is never changed again; a change is made on
// a private copy (prepare_creds) and installed (commit_creds) or dropped
// (abort_creds).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/types.h>

namespace orvek {

using kuid_t = u32;
using kgid_t = u32;
constexpr kuid_t INVALID_UID = 0xffffffff;
constexpr kgid_t INVALID_GID = 0xffffffff;
constexpr u64 CAP_FULL_SET = 0x1ffffffffffull;

struct key;
struct inode;

// TODO(interim): per-user and namespace records, until per-user accounting,
// supplementary groups and user namespaces exist: reference counts, the
// process count of a user and the fields the credential rules read.
struct user_struct {
    refcount_t __count;
    kuid_t uid;
};
struct uid_gid_extent {
    u32 first;        // first id inside the namespace
    u32 lower_first;  // the kernel id it stands for
    u32 count;        // ids in the range; 0 maps nothing
};
struct user_namespace {
    refcount_t ns_count;
    user_namespace* parent;
    kuid_t owner;
    int level;  // 0 for the initial namespace
    uid_gid_extent uid_map;  // one range each
    uid_gid_extent gid_map;
};
struct ucounts {
    atomic_t count;
    user_namespace* ns;
    kuid_t uid;
    atomic_t nproc;  // processes counted against RLIMIT_NPROC
    atomic_t sigpending;  // queued signals counted against RLIMIT_SIGPENDING
};
constexpr int UCOUNT_RLIMIT_SIGPENDING = 2;
constexpr kuid_t OVERFLOW_UID = 65534;
struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};

struct cred {
    atomic_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned securebits;
    u64 cap_inheritable;
    u64 cap_permitted;
    u64 cap_effective;
    u64 cap_bounding;
    u64 cap_ambient;
    unsigned char reqkey_default;
    key* session_keyring;
    key* process_keyring;
    key* thread_keyring;
    key* request_key_auth;
    user_struct* user;
    user_namespace* user_ns;
    struct ucounts* ucounts;
    struct group_info* group_info;
    // The deferred free; a non-zero first word (free_at_once) while the record
    // is not yet shared makes the last put free it at once.
    union {
        int non_rcu;
        rcu_head rcu;
    };
};

ORVEK_C_BEGIN
extern cred boot_cred;
extern user_struct root_user_record;
extern user_namespace init_user_ns;
extern ucounts boot_ucounts;
extern group_info boot_groups;

void cred_init();
cred* prepare_creds();
int commit_creds(cred* new_cred);
void abort_creds(cred* new_cred);
const cred* override_creds(const cred* new_cred);
void revert_creds(const cred* old);
const cred* get_task_cred(task_struct* task);
cred* prepare_kernel_cred(task_struct* daemon);
cred* prepare_exec_creds();
int copy_creds(task_struct* p, unsigned long clone_flags);
void exit_creds(task_struct* tsk);
cred* cred_alloc_blank();
int set_cred_ucounts(cred* new_cred);
int cred_fscmp(const cred* a, const cred* b);
// Makes the prepared record create files as the inode's owner: its uid and
// gid become fsuid and fsgid. -EINVAL, changing nothing, when either is the
// invalid id.
int set_create_files_as(cred* new_cred, inode* ino);
int set_security_override(cred* new_cred, u32 secid);
int set_security_override_from_ctx(cred* new_cred, const char* secctx);
void __put_cred(cred* c);

// TODO(interim): the per-user accounting operations the credential rules
// call, until per-user accounting exists.
ucounts* get_ucounts(ucounts* uc);
void put_ucounts(ucounts* uc);
ucounts* alloc_ucounts(user_namespace* ns, kuid_t uid);
void inc_rlimit_ucounts_nproc(ucounts* uc, long v);
long ucounts_nproc(const ucounts* uc);
// Charges one item of the kind (UCOUNT_RLIMIT_SIGPENDING) and takes a
// reference: the new count, or 0 when none could be taken.
long inc_rlimit_get_ucounts(ucounts* uc, int type);
void dec_rlimit_put_ucounts(ucounts* uc, int type);
// The id as seen in the namespace: the overflow id when it has no mapping
// there; and the kernel id of a namespace's id.
u32 from_kuid_munged(user_namespace* ns, kuid_t uid);
kuid_t make_kuid(user_namespace* ns, u32 uid);
void free_uid(user_struct* u);
void put_user_ns(user_namespace* ns);
void put_group_info(group_info* gi);

// TODO(interim): the id-map and group queries of the file-system layer,
// over the one range of each map, until id maps and supplementary groups
// exist (kernel/user_idmap_interim.cpp).
// The id as seen in the namespace, or (u32)-1 when it has no mapping there.
u32 from_kuid(user_namespace* ns, kuid_t uid);
u32 from_kgid(user_namespace* ns, kgid_t gid);
kgid_t make_kgid(user_namespace* ns, u32 gid);
// Whether the gid is the caller's fsgid or one of its supplementary groups.
int in_group_p(kgid_t gid);
inline user_namespace* get_user_ns(user_namespace* ns)
{
    if (ns)
        refcount_inc(&ns->ns_count);
    return ns;
}
ORVEK_C_END

inline const cred* get_cred(const cred* c)
{
    auto* nc = const_cast<cred*>(c);
    nc->non_rcu = 0;
    atomic_inc(&nc->usage);
    return c;
}
inline void put_cred(const cred* c)
{
    if (c && atomic_dec_and_test(&const_cast<cred*>(c)->usage))
        __put_cred(const_cast<cred*>(c));
}
inline const cred* current_cred() { return current->subjective_cred; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kuid_t current_euid() { return current_cred()->euid; }

}  // namespace orvek
