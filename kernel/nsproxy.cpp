// Namespace sets: building a task's set at fork, unshare and exec, switching
// and dropping it, and setns, which joins namespaces named by a namespace
// file or by a pidfd.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/gfp.h>
#include <orvek/ipc_namespace.h>
#include <orvek/mnt_namespace.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/utsname.h>

namespace orvek {

// Manages the reference-counted sets of namespaces that tasks point to. create_new_namespaces
// builds a fresh set for fork, unshare, exec and setns. A finished set replaces the old one by a
// change of pointer, so other tasks that share the old set aren't affected. setns goes in stages:
// it prepares a private set, lets the namespace types install into it, commits only when they have
// all agreed, and then releases what is left over.
nsproxy init_nsproxy = {
    .count = {{1}},
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .pid_for_children = &init_pid_ns,
    .net_ns = &init_net,
};

namespace {

constinit kmem_cache* nsproxy_cachep = nullptr;

// CLONE_NEWUSER is absent because the user namespace is reached through the credentials, not
// through this set.
constexpr unsigned long CLONE_NAMESPACE_FLAGS =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP | CLONE_NEWTIME;

nsproxy* create_nsproxy()
{
    auto* nsp = static_cast<nsproxy*>(kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL));
    if (nsp)
        refcount_set(&nsp->count, 1);
    return nsp;
}

}  // namespace

void nsproxy_cache_init()
{
    // Has to run before the first set is created; a repeated call changes nothing.
    if (!nsproxy_cachep)
        nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// Returns a set with a count of 1 or an error pointer, never null. Each copy call yields a
// reference that the set then owns, to the old namespace or, if its flag is given, to a new one.
// With flags 0 the result is a private set that shares the namespaces of tsk.
nsproxy* create_new_namespaces(unsigned long flags, task_struct* tsk, user_namespace* user_ns, fs_struct* new_fs)
{
    nsproxy* old = tsk->nsproxy;
    nsproxy* nw = create_nsproxy();
    if (!nw)
        return ERR_PTR<nsproxy>(-ENOMEM);
    long err;
    nw->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(nw->mnt_ns)) {
        err = PTR_ERR(nw->mnt_ns);
        goto out_ns;
    }
    nw->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
    if (IS_ERR(nw->uts_ns)) {
        err = PTR_ERR(nw->uts_ns);
        goto out_uts;
    }
    nw->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
    if (IS_ERR(nw->ipc_ns)) {
        err = PTR_ERR(nw->ipc_ns);
        goto out_ipc;
    }
    nw->pid_for_children = copy_pid_ns(flags, user_ns, old->pid_for_children);
    if (IS_ERR(nw->pid_for_children)) {
        err = PTR_ERR(nw->pid_for_children);
        goto out_pid;
    }
    // No cgroup namespaces: the value (always null) is carried over.
    nw->cgroup_ns = old->cgroup_ns;
    nw->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
    if (IS_ERR(nw->net_ns)) {
        err = PTR_ERR(nw->net_ns);
        goto out_net;
    }
    // A time namespace is refused only here, so the parts already obtained have to be given back.
    if (flags & CLONE_NEWTIME) {
        err = -EINVAL;
        goto out_time;
    }
    nw->time_for_children = old->time_for_children;
    nw->time_ns = nullptr;
    return nw;

// Each label drops what was obtained before the step that failed and falls through to the next. If
// copy_ipcs fails, out_ipc puts the UTS and mount namespaces and frees the set; nw->ipc_ns holds
// an error pointer and must not be put.
out_time:
    put_net(nw->net_ns);
out_net:
    put_pid_ns(nw->pid_for_children);
out_pid:
    put_ipc_ns(nw->ipc_ns);
out_ipc:
    put_uts_ns(nw->uts_ns);
out_uts:
    put_mnt_ns(nw->mnt_ns);
out_ns:
    kmem_cache_free(nsproxy_cachep, nw);
    return ERR_PTR<nsproxy>(err);
}

// The new task must have its credentials by now, because the capability is checked against their
// user namespace. On an error tsk still points at the old set but no reference was taken for it,
// so the caller must not drop one.
int copy_namespaces(unsigned long flags, task_struct* tsk)
{
    nsproxy* old = tsk->nsproxy;
    if (!(flags & CLONE_NAMESPACE_FLAGS)) {
        if ((flags & CLONE_VM) || old->time_for_children == old->time_ns) {
            get_nsproxy(old);
            return 0;
        }
    }
    user_namespace* user_ns = tsk->objective_cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A semaphore undo list belongs to one IPC namespace.
    if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
        return -EINVAL;
    nsproxy* nw = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
    if (IS_ERR(nw))
        return int(PTR_ERR(nw));
    tsk->nsproxy = nw;
    return 0;
}

// Installing *new_nsp is left to the caller. Without a namespace flag it isn't written, so it must
// be initialised beforehand; after a failed build it holds an error pointer.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy** new_nsp, cred* new_cred, fs_struct* new_fs)
{
    if (!(unshare_flags & CLONE_NAMESPACE_FLAGS))
        return 0;
    // If new credentials were prepared, their user namespace decides. This lets a plain user
    // unshare a user and a UTS namespace in one call.
    user_namespace* user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    *new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(*new_nsp))
        return int(PTR_ERR(*new_nsp));
    return 0;
}

// Puts the references the set owns. cgroup_ns and the time fields are plain copies without a
// reference, so they are left alone.
void free_nsproxy(nsproxy* ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    put_ipc_ns(ns->ipc_ns);
    if (ns->pid_for_children)
        put_pid_ns(ns->pid_for_children);
    put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

// Takes over the caller's reference to nw, which is null for an exiting task. The old set is
// dropped only once the task no longer points at it, since the last put tears it down.
void switch_task_namespaces(task_struct* p, nsproxy* nw)
{
    unsigned long irq = local_irq_save();
    nsproxy* ns = p->nsproxy;
    p->nsproxy = nw;
    local_irq_restore(irq);
    if (ns)
        put_nsproxy(ns);
}

void exit_task_namespaces(task_struct* p) { switch_task_namespaces(p, nullptr); }

int exec_task_namespaces()
{
    task_struct* tsk = current;
    // Both fields start as null in init_nsproxy and are carried over as null, so exec ends here
    // for such sets.
    if (tsk->nsproxy->time_for_children == tsk->nsproxy->time_ns)
        return 0;
    nsproxy* nw = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
    if (IS_ERR(nw))
        return int(PTR_ERR(nw));
    switch_task_namespaces(tsk, nw);
    return 0;
}

// ---- setns -----------------------------------------------------------------

namespace {

constexpr unsigned PIDFD_SETNS_FLAGS =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Serves after a failure and after a commit alike, because commit_nsset clears the parts that the
// task has taken over. Without CLONE_NEWUSER the credentials are only borrowed and must not be
// put.
void put_nsset(nsset* nss)
{
    unsigned flags = nss->flags;
    if (flags & CLONE_NEWUSER)
        put_cred(nsset_cred(nss));
    // A context of its own was copied when more than the mount namespace
    // was joined.
    if (nss->fs && nss->fs != current->fs)
        free_fs_struct(nss->fs);
    if (nss->nsproxy)
        free_nsproxy(nss->nsproxy);
}

int prepare_nsset(unsigned flags, nsset* nss)
{
    task_struct* me = current;
    nss->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
    if (IS_ERR(nss->nsproxy)) {
        int err = int(PTR_ERR(nss->nsproxy));
        nss->nsproxy = nullptr;
        return err;
    }
    if (flags & CLONE_NEWUSER) {
        nss->cred = prepare_creds();
        if (!nss->cred) {
            free_nsproxy(nss->nsproxy);
            nss->nsproxy = nullptr;
            return -ENOMEM;
        }
    } else {
        nss->cred = current_cred();
    }
    // Joining the mount namespace alone changes the caller's own context;
    // with other joins that may still fail, it works on a copy.
    nss->fs = me->fs;
    // Set before the copy below can fail, since put_nsset learns from it whether the credentials
    // are owned.
    nss->flags = flags;
    if ((flags & CLONE_NEWNS) && (flags & ~unsigned(CLONE_NEWNS)) && me->fs) {
        nss->fs = copy_fs_struct(me->fs);
        if (!nss->fs) {
            put_nsset(nss);
            nss->nsproxy = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

// The snapshot of a pidfd's task that setns installs from.
struct setns_target {
    nsproxy* nsp = nullptr;
    pid_namespace* pid_ns = nullptr;
    user_namespace* user_ns = nullptr;
};

int validate_nsset(nsset* nss, pid* p)
{
    unsigned flags = nss->flags;
    setns_target t;
    int ret = 0;
    {
        rcu_read_guard rcu;
        task_struct* tsk = pid_task(p, PIDTYPE_PID);
        if (!tsk)
            return -ESRCH;
        // The early returns in this block come before any reference is taken; later exits have to
        // go through out.
        if (!ptrace_may_access(tsk, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS))
            return -EPERM;
        // A task that has dropped its namespaces on exit has a null set, which ends in -ESRCH
        // below.
        if (tsk->nsproxy) {
            t.nsp = tsk->nsproxy;
            get_nsproxy(t.nsp);
        }
        if (flags & CLONE_NEWPID) {
            t.pid_ns = task_active_pid_ns(tsk);
            if (t.pid_ns)
                get_pid_ns(t.pid_ns);
        }
        if (flags & CLONE_NEWUSER)
            t.user_ns = get_user_ns(tsk->objective_cred->user_ns);
    }
    if (!t.nsp || ((flags & CLONE_NEWPID) && !t.pid_ns)) {
        ret = -ESRCH;
        goto out;
    }
    // The user namespace first: the other joins are checked with its
    // capabilities.
    if (flags & CLONE_NEWUSER) {
        ret = userns_operations.install(nss, &t.user_ns->ns_base);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWNS) {
        ret = t.nsp->mnt_ns ? mntns_operations.install(nss, from_mnt_ns(t.nsp->mnt_ns)) : -EINVAL;
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWUTS) {
        ret = utsns_operations.install(nss, &t.nsp->uts_ns->ns_base);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWIPC) {
        ret = ipcns_operations.install(nss, &t.nsp->ipc_ns->ns);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWPID) {
        ret = pidns_operations.install(nss, &t.pid_ns->ns_base);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWNET) {
        ret = netns_file_ops.install(nss, &t.nsp->net_ns->ns);
        if (ret)
            goto out;
    }
out:
    if (t.pid_ns)
        put_pid_ns(t.pid_ns);
    if (t.nsp)
        put_nsproxy(t.nsp);
    put_user_ns(t.user_ns);
    return ret;
}

// Has no way to fail, so it must run only after the installs have succeeded. The credentials and
// the set pass to the task, and clearing them here keeps put_nsset from releasing them again. A
// copied fs stays with nss, which gives up only its root and working directory.
void commit_nsset(nsset* nss)
{
    unsigned flags = nss->flags;
    if (flags & CLONE_NEWUSER) {
        commit_creds(nsset_cred(nss));
        nss->cred = nullptr;
        nss->flags &= ~CLONE_NEWUSER;
    }
    if (nss->fs && nss->fs != current->fs) {
        set_fs_root(current->fs, &nss->fs->root);
        set_fs_pwd(current->fs, &nss->fs->pwd);
    }
    // An undo list belongs to one IPC namespace: it is applied on leaving.
    if (flags & CLONE_NEWIPC)
        exit_sem(current);
    switch_task_namespaces(current, nss->nsproxy);
    nss->nsproxy = nullptr;
}

}  // namespace

long sys_setns(pt_regs* regs)
{
    int fd = int(syscall_arg(regs, 0));
    unsigned flags = unsigned(syscall_arg(regs, 1));
    file* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return -EBADF;
    long err;
    ns_common* ns = nsfs_file_ns(f);
    pid* p = nullptr;
    if (ns) {
        // A namespace file stands for one type, so flags is either 0 or exactly that type:
        // CLONE_NEWNET with a UTS file gives -EINVAL.
        if (flags && unsigned(ns->ops->type) != flags) {
            fput(f);
            return -EINVAL;
        }
        flags = unsigned(ns->ops->type);
    } else if (!IS_ERR(pidfd_pid(f))) {
        // A pidfd stands for a task with many namespaces, so the caller has to name at least one
        // to join, and none outside the mask.
        if (!flags || (flags & ~PIDFD_SETNS_FLAGS)) {
            fput(f);
            return -EINVAL;
        }
        p = pidfd_pid(f);
    } else {
        fput(f);
        return -EINVAL;
    }
    nsset nss = {};
    err = prepare_nsset(flags, &nss);
    // prepare_nsset has already released its own parts, so only the file is put.
    if (err) {
        fput(f);
        return err;
    }
    err = ns ? ns->ops->install(&nss, ns) : validate_nsset(&nss, p);
    if (!err)
        commit_nsset(&nss);
    put_nsset(&nss);
    // Held until now because ns and p were obtained from this file.
    fput(f);
    return err;
}

}  // namespace orvek
