// IPC namespaces: one system's worth of System V objects (semaphore sets,
// message queues, shared-memory segments) with their limits and usage
// counters, shared by the tasks of a namespace set.
#pragma once

#include <orvek/compiler.h>
#include <orvek/idr.h>
#include <orvek/llist.h>
#include <orvek/ns_common.h>
#include <orvek/rhashtable.h>
#include <orvek/rwsem.h>
#include <orvek/sysctl.h>
#include <orvek/types.h>

namespace orvek {

struct ipc_namespace;
struct proc_ns_operations;
struct user_namespace;
struct ucounts;
struct task_struct;
struct vfsmount;

// One registry of System V objects of one kind: identifiers through the
// idr, keys through the hash. sem is taken for writing by get, removal
// and IPC_SET, for reading by the INFO commands; lookups by id run under
// the RCU read lock alone.
struct ipc_registry {
    int in_use;          // changed under sem, written
    unsigned short seq;  // changed under sem, written
    struct rwsem sem;    // guards every other field's changes
    idr ipcs_idr;        // changed under sem, written; looked up under RCU
    int max_idx;         // highest index in use, -1 when empty; changed under sem, written
    int last_idx;        // index handed out last, -1 at start; changed under sem, written
    rhashtable key_ht;   // changed under sem, written
};

constexpr int IPC_SEM_IDS = 0;
constexpr int IPC_MSG_IDS = 1;
constexpr int IPC_SHM_IDS = 2;

struct ipc_namespace {
    ipc_registry ids[3];  // semaphores, messages, shared memory

    int sem_ctls[4];  // semmsl, semmns, semopm, semmni
    int used_sems;

    unsigned msg_ctlmax;
    unsigned msg_ctlmnb;
    unsigned msg_ctlmni;
    u64 msg_bytes;  // changed with interrupts masked
    u64 msg_hdrs;

    unsigned long shm_ctlmax;
    unsigned long shm_ctlall;
    unsigned long shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;

    vfsmount* mq_mnt;
    unsigned mq_queues_count;
    unsigned mq_queues_max;
    unsigned mq_msg_max;
    unsigned mq_msgsize_max;
    unsigned mq_msg_default;
    unsigned mq_msgsize_default;

    // This namespace's "fs/mqueue" and "kernel" tables.
    ctl_table_set mq_set;
    ctl_table_header* mq_sysctls;
    ctl_table_set ipc_set;
    ctl_table_header* ipc_sysctls;

    user_namespace* user_ns;
    struct ucounts* ucounts;
    llist_node mnt_llist;  // on the list of namespaces waiting to be freed
    ns_common ns;
};

ORVEK_C_BEGIN
extern ipc_namespace init_ipc_ns;
// The namespace type record of IPC namespaces (/proc/<pid>/ns/ipc, setns).
extern const proc_ns_operations ipcns_operations;

// The namespace a namespace set takes at fork, unshare and setns: the old
// one with another reference, or with CLONE_NEWIPC a new one (-ENOSPC over
// the owner's namespace limit, -ENOMEM).
ipc_namespace* copy_ipcs(unsigned long flags, user_namespace* user_ns, ipc_namespace* ns);
// Drops a reference; the last one queues the namespace's freeing, which
// removes every object after a grace period. A null namespace is ignored.
void put_ipc_ns(ipc_namespace* ns);

// Process hooks of semaphores and shared memory: the undo list a new task
// takes (shared with CLONE_SYSVSEM; 0 or -ENOMEM), and the work of exit,
// unshare and setns: undo adjustments applied, created segments orphaned.
int copy_semundo(unsigned long clone_flags, task_struct* tsk);
// A new task's (empty) list of the segments it creates.
void shm_init_task(task_struct* tsk);
void exit_sem(task_struct* tsk);
void exit_shm(task_struct* tsk);
ORVEK_C_END

inline ipc_namespace* get_ipc_ns(ipc_namespace* ns)
{
    if (ns)
        refcount_inc(&ns->ns.count);
    return ns;
}

}  // namespace orvek
