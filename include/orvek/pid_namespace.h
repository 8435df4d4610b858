// PID namespaces: nested number spaces for processes. A process has a
// number in its own namespace and in every ancestor; the namespace's init
// reaps its orphans, and its exit kills everything left inside.
#pragma once

#include <orvek/compiler.h>
#include <orvek/idr.h>
#include <orvek/ns_common.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct kmem_cache;
struct user_namespace;
struct ucounts;
struct ctl_table;

constexpr unsigned PIDNS_ADDING = 1u << 31;

struct pid_namespace {
    struct idr idr;
    rcu_head rcu;
    unsigned pid_allocated;  // numbers in use, plus PIDNS_ADDING while open
    task_struct* child_reaper;
    kmem_cache* pid_cachep;  // pid records with level + 1 numbers
    unsigned level;
    pid_namespace* parent;  // one reference held; null for init_pid_ns
    user_namespace* user_ns;  // the owner; one reference held
    struct ucounts* ucounts;
    int reboot_signal;  // 0, or the signal the init's exit reports
    ns_common ns_base;
    int memfd_noexec_scope;  // 0..2
};

ORVEK_C_BEGIN
extern pid_namespace init_pid_ns;
extern const proc_ns_operations pidns_operations;
extern const proc_ns_operations pidns_for_children_operations;

// The old namespace with a reference, or with CLONE_NEWPID a child of it
// owned by user_ns; an error pointer (-EINVAL, -ENOSPC, -ENOMEM).
pid_namespace* copy_pid_ns(unsigned long flags, user_namespace* user_ns, pid_namespace* old_ns);
void put_pid_ns(pid_namespace* ns);
// Kills every other process of the namespace and reaps them; run by its
// init as it exits.
void zap_pid_ns_processes(pid_namespace* pid_ns);
// reboot(2) inside a namespace: 0 for the initial one, -EINVAL for an
// unknown command; otherwise kills the namespace's init and exits.
int reboot_pid_ns(pid_namespace* pid_ns, int cmd);
// The largest memfd scope of the namespace and its ancestors.
int pidns_memfd_noexec_scope(pid_namespace* ns);
int pid_mfd_noexec_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Start-up: the "pid_namespace" cache and vm.memfd_noexec.
void pid_namespaces_init();
ORVEK_C_END

inline pid_namespace* get_pid_ns(pid_namespace* ns)
{
    if (ns != &init_pid_ns)
        refcount_inc(&ns->ns_base.count);
    return ns;
}

}  // namespace orvek
