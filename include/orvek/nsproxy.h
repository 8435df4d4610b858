// Namespace sets: the namespaces (other than the user namespace, which the
// credentials hold) a task lives in, shared by tasks that share them all.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ns_common.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/types.h>

namespace orvek {

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct fs_struct;
struct cred;
struct task_struct;
struct pt_regs;

struct nsproxy {
    refcount_t count;  // tasks sharing the set
    uts_namespace* uts_ns;
    ipc_namespace* ipc_ns;
    mnt_namespace* mnt_ns;
    pid_namespace* pid_for_children;
    struct net* net_ns;
    time_namespace* time_ns;            // always null: no time namespaces
    time_namespace* time_for_children;  // always null
    cgroup_namespace* cgroup_ns;        // always null: no cgroup namespaces
};

// The network namespace of the running task.
inline struct net* caller_net() { return current->nsproxy->net_ns; }

// What setns builds before it commits: the new set, the creds (prepared
// when a user namespace is joined) and the file-system context.
struct nsset {
    unsigned flags;
    struct nsproxy* nsproxy;
    fs_struct* fs;
    const struct cred* cred;
};

inline cred* nsset_cred(nsset* set)
{
    return (set->flags & 0x10000000u) ? const_cast<struct cred*>(set->cred) : nullptr;
}

ORVEK_C_BEGIN
extern struct nsproxy init_nsproxy;

// Start-up: the "nsproxy" cache.
void nsproxy_cache_init();
// A new set for task with the namespaces flags ask for created in user_ns:
// count 1, or an error pointer.
struct nsproxy* create_new_namespaces(unsigned long flags, task_struct* tsk, user_namespace* user_ns,
                                      fs_struct* new_fs);
// Gives a new task its set: the parent's shared, or a new one.
int copy_namespaces(unsigned long flags, task_struct* tsk);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy** new_nsp, cred* new_cred,
                               fs_struct* new_fs);
// Stores new (the caller's reference) as the task's set and drops the old.
void switch_task_namespaces(task_struct* tsk, struct nsproxy* new_nsp);
void exit_task_namespaces(task_struct* tsk);
int exec_task_namespaces();
void free_nsproxy(struct nsproxy* ns);
long sys_setns(pt_regs* regs);
ORVEK_C_END

inline void get_nsproxy(struct nsproxy* ns) { refcount_inc(&ns->count); }
inline void put_nsproxy(struct nsproxy* ns)
{
    if (refcount_dec_and_test(&ns->count))
        free_nsproxy(ns);
}

}  // namespace orvek
