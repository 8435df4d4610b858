// Task credentials: ids, capability sets, keyrings and accounting records.
// A record installed on a task is never changed again; a change is made on
// a private copy (prepare_creds) and installed (commit_creds) or dropped
// (abort_creds).
#pragma once

#include <orvek/atomic.h>
#include <orvek/capability.h>
#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/ratelimit.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

namespace orvek {

constexpr u64 CAP_FULL_SET = 0x1ffffffffffull;

struct key;
struct inode;
struct pt_regs;

// One record per kernel uid, shared by every credentials record with that
// uid in any namespace ("uid_cache"); other subsystems charge its counters
// directly.
struct user_struct {
    refcount_t count;
    s64 epoll_watch_count;
    unsigned long unix_files_in_flight;
    atomic_t pipe_pages;
    hlist_node hash_link;  // in the uid hash, under its lock
    kuid_t uid;
    atomic_t locked_pages;
    struct ratelimit rate_limit;
};

// A shared, immutable, sorted list of supplementary groups.
struct group_list {
    atomic_t usage;
    int count;
    kgid_t gids[];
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
    key* reqkey_auth;
    user_struct* user;
    user_namespace* user_ns;
    struct ucounts* ucounts;
    struct group_list* groups;
    // The deferred free; a non-zero first word (free_at_once) while the record
    // is not yet shared makes the last put free it at once.
    union {
        int free_at_once;
        rcu_head free_rcu;
    };
};

ORVEK_C_BEGIN
extern cred boot_cred;
extern user_struct root_user_record;
extern group_list boot_groups;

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

// Per-user records: a reference on the uid's record, made if needed (null
// when out of memory); the hashed one or null; and the drop of a reference.
user_struct* alloc_uid(kuid_t uid);
user_struct* find_user(kuid_t uid);
void free_uid(user_struct* up);
// Start-up: the "uid_cache" slab and the root user's hashing.
void uid_cache_init();

// Supplementary groups.
group_list* groups_alloc(int gidsetsize);
void groups_free(group_list* group_info);
void groups_sort(group_list* group_info);
int gid_cmp(const void* a, const void* b);
int groups_search(const group_list* group_info, kgid_t grp);
void set_groups(cred* new_cred, group_list* group_info);
int set_current_groups(group_list* group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
long sys_getgroups(pt_regs* regs);
long sys_setgroups(pt_regs* regs);
ORVEK_C_END

inline const cred* get_cred(const cred* c)
{
    auto* nc = const_cast<cred*>(c);
    nc->free_at_once = 0;
    atomic_inc(&nc->usage);
    return c;
}
inline void put_cred(const cred* c)
{
    if (c && atomic_dec_and_test(&const_cast<cred*>(c)->usage))
        __put_cred(const_cast<cred*>(c));
}
inline user_struct* get_uid(user_struct* u)
{
    refcount_inc(&u->count);
    return u;
}
inline group_list* get_group_info(group_list* gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
inline void put_group_info(group_list* gi)
{
    if (gi && atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
inline const cred* current_cred() { return current->subjective_cred; }
inline user_namespace* current_user_ns() { return current_cred()->user_ns; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kuid_t current_euid() { return current_cred()->euid; }
inline kgid_t current_gid() { return current_cred()->gid; }
inline kgid_t current_egid() { return current_cred()->egid; }

// The ambient set's rule: it stays within the permitted and inheritable sets.
inline bool ambient_invariant_ok(const cred* c)
{
    return cap_issubset(c->cap_ambient, c->cap_permitted & c->cap_inheritable);
}

}  // namespace orvek
