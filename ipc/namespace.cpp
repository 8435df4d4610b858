// IPC namespaces: the initial one, new ones for CLONE_NEWIPC, joining by
// setns, and freeing on the system workqueue after a grace period, so a
// lookup that raced with the last drop finishes safely.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mqueue.h>
#include <orvek/nsproxy.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "util.h"

namespace orvek {

constexpr unsigned PROC_IPC_INIT_INO = 0xeffffffd;

constinit ipc_namespace init_ipc_ns = {
    .ids = {},
    .sem_ctls = {},
    .used_sems = 0,
    .msg_ctlmax = 0,
    .msg_ctlmnb = 0,
    .msg_ctlmni = 0,
    .msg_bytes = 0,
    .msg_hdrs = 0,
    .shm_ctlmax = 0,
    .shm_ctlall = 0,
    .shm_tot = 0,
    .shm_ctlmni = 0,
    .shm_rmid_forced = 0,
    .mq_queues_count = 0,
    .mq_queues_max = 0,
    .mq_msg_max = 0,
    .mq_msgsize_max = 0,
    .mq_msg_default = 0,
    .mq_msgsize_default = 0,
    .mq_set = {},
    .ipc_set = {},
    .user_ns = &init_user_ns,
    .mnt_llist = {nullptr},
    .ns = {.ops = &ipcns_operations, .inum = PROC_IPC_INIT_INO, .count = {{1}}},
};

namespace {

constinit llist_head free_ipc_list = {nullptr};

void free_ipc_ns(ipc_namespace* ns)
{
    mq_put_mnt(ns);
    sem_exit_ns(ns);
    msg_exit_ns(ns);
    shm_exit_ns(ns);
    retire_mq_sysctls(ns);
    retire_ipc_sysctls(ns);
    dec_ucount(ns->ucounts, UCOUNT_IPC_NAMESPACES);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->ns.inum);
    kfree(ns);
}

// Frees every namespace whose last reference went, newest first, after a
// grace period that lets lookups of their objects finish.
void free_ipc(work_struct*)
{
    llist_node* node = llist_del_all(&free_ipc_list);
    if (!node)
        return;
    synchronize_rcu();
    while (node) {
        ipc_namespace* ns = container_of(node, ipc_namespace, mnt_llist);
        node = node->next;
        free_ipc_ns(ns);
    }
}

ipc_namespace* create_ipc_ns(user_namespace* user_ns)
{
    ucounts* uc;
    while (!(uc = inc_ucount(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES))) {
        // Namespaces waiting to be freed still hold charges: after their
        // freeing the charge may pass. The free work takes the whole list
        // before it frees, so whether it had anything to do is what the
        // flush says, not whether the list is empty now.
        if (!flush_work(&free_ipc_work))
            return ERR_PTR<ipc_namespace>(-ENOSPC);
    }
    auto* ns = static_cast<ipc_namespace*>(kzalloc(sizeof(ipc_namespace), GFP_KERNEL_ACCOUNT));
    if (!ns) {
        dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
        return ERR_PTR<ipc_namespace>(-ENOMEM);
    }
    int err = proc_alloc_inum(&ns->ns.inum);
    if (err) {
        kfree(ns);
        dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
        return ERR_PTR<ipc_namespace>(err);
    }
    ns->ns.ops = &ipcns_operations;
    refcount_set(&ns->ns.count, 1);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    err = mq_init_ns(ns);
    if (err)
        goto fail;
    if (!setup_mq_sysctls(ns)) {
        err = -ENOMEM;
        goto fail_mnt;
    }
    if (!setup_ipc_sysctls(ns)) {
        retire_mq_sysctls(ns);
        err = -ENOMEM;
        goto fail_mnt;
    }
    msg_init_ns(ns);
    sem_init_ns(ns);
    shm_init_ns(ns);
    return ns;

fail_mnt:
    mq_clear_sbinfo(ns);
    mq_put_mnt(ns);
fail:
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->ns.inum);
    kfree(ns);
    dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
    return ERR_PTR<ipc_namespace>(err);
}

ipc_namespace* to_ipc_ns(ns_common* ns) { return container_of(ns, ipc_namespace, ns); }

ns_common* ipcns_get(task_struct* task)
{
    nsproxy* nsp = task->nsproxy;
    if (!nsp)
        return nullptr;
    return &get_ipc_ns(nsp->ipc_ns)->ns;
}

void ipcns_put(ns_common* ns) { put_ipc_ns(to_ipc_ns(ns)); }

int ipcns_install(nsset* nss, ns_common* new_ns)
{
    ipc_namespace* ns = to_ipc_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nss->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    put_ipc_ns(nss->nsproxy->ipc_ns);
    nss->nsproxy->ipc_ns = get_ipc_ns(ns);
    return 0;
}

user_namespace* ipcns_owner(ns_common* ns) { return to_ipc_ns(ns)->user_ns; }

}  // namespace

DECLARE_WORK(free_ipc_work, free_ipc);

ipc_namespace* copy_ipcs(unsigned long flags, user_namespace* user_ns, ipc_namespace* ns)
{
    if (!(flags & CLONE_NEWIPC))
        return get_ipc_ns(ns);
    return create_ipc_ns(user_ns);
}

void put_ipc_ns(ipc_namespace* ns)
{
    if (!ns || !refcount_dec_and_test(&ns->ns.count))
        return;
    BUG_ON(ns == &init_ipc_ns);
    // The superblock forgets the namespace with its last reference: a
    // mount of it that outlives the namespace can make no queue in it
    // while the freeing waits for the work queue.
    mq_clear_sbinfo(ns);
    if (llist_add(&ns->mnt_llist, &free_ipc_list))
        schedule_work(&free_ipc_work);
}

const proc_ns_operations ipcns_operations = {
    .name = "ipc",
    .type = int(CLONE_NEWIPC),
    .get = ipcns_get,
    .put = ipcns_put,
    .install = ipcns_install,
    .owner = ipcns_owner,
};

int ipc_ns_init()
{
    shm_init_ns(&init_ipc_ns);
    return 0;
}
pure_initcall(ipc_ns_init);

int ipc_init()
{
    proc_mkdir("sysvipc", nullptr);
    sem_init_ns(&init_ipc_ns);
    msg_init_ns(&init_ipc_ns);
    return 0;
}
device_initcall(ipc_init);

}  // namespace orvek
