// PID namespaces: creation for clone and unshare, reference counting and
// freeing, joining by setns, the killing of a namespace's processes when
// its init exits, reboot from inside a namespace, and vm.memfd_noexec.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysctl.h>

namespace orvek {

namespace {

// Creates, joins and tears down PID namespaces, which form a tree through their parent pointers
// with init_pid_ns at the root. A new namespace holds a reference on its parent, its user
// namespace and a ucount charge, and put_pid_ns climbs the tree as counts reach zero. At the exit
// of a namespace's init, zap_pid_ns_processes closes allocation, kills the remaining processes and
// sleeps until free_pid has given their numbers back. The operation tables at the end offer the
// same objects to namespace files and setns, and the sysctl handler keeps a policy that can only
// get stricter down the tree.
constinit kmem_cache* pid_ns_cachep = nullptr;
DEFINE_MUTEX(pid_caches_mutex);
// The pid caches of levels 1..32, shared by every namespace of a level.
constinit kmem_cache* pid_cache[MAX_PID_NS_LEVEL] = {};
constinit char pid_cache_name[MAX_PID_NS_LEVEL][16] = {};

// Looks without the lock first and again under it, so two creators at one level end up with one
// cache. Level 0 has no slot here, hence the index level - 1. A failed creation leaves the slot
// null and the next call tries again.
kmem_cache* create_pid_cachep(unsigned level)
{
    kmem_cache** pkc = &pid_cache[level - 1];
    kmem_cache* kc = READ_ONCE(*pkc);
    if (kc)
        return kc;
    mutex_guard guard(&pid_caches_mutex);
    if (!*pkc) {
        // The name counts numbers, not levels: level 1 gives "pid_2".
        snprintf(pid_cache_name[level - 1], sizeof(pid_cache_name[0]), "pid_%u", level + 1);
        // sizeof(pid) already has room for the level 0 number, so level 2 adds two more for three
        // in all.
        size_t len = sizeof(pid) + level * sizeof(upid);
        *pkc = kmem_cache_create(pid_cache_name[level - 1], len, 0, SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
    }
    return *pkc;
}

pid_namespace* to_pid_ns(ns_common* ns) { return container_of(ns, pid_namespace, ns_base); }

// Returns a namespace with a count of 1 and no reaper yet, as the zeroed memory leaves
// child_reaper null.
pid_namespace* create_pid_namespace(user_namespace* user_ns, pid_namespace* parent_pid_ns)
{
    unsigned level = parent_pid_ns->level + 1;
    if (!in_userns(parent_pid_ns->user_ns, user_ns))
        return ERR_PTR<pid_namespace>(-EINVAL);
    // The deepest allowed level uses the last slot of pid_cache; one more would index past its
    // end.
    if (level > unsigned(MAX_PID_NS_LEVEL))
        return ERR_PTR<pid_namespace>(-ENOSPC);
    ucounts* uc = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    if (!uc)
        return ERR_PTR<pid_namespace>(-ENOSPC);
    // Covers both memory failures below; proc_alloc_inum then overwrites it with its own result.
    int err = -ENOMEM;
    auto* ns = static_cast<pid_namespace*>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL));
    if (!ns)
        goto out_dec;
    idr_init(&ns->idr);
    ns->pid_cachep = create_pid_cachep(level);
    if (!ns->pid_cachep)
        goto out_free_idr;
    err = proc_alloc_inum(&ns->ns_base.inum);
    if (err)
        goto out_free_idr;
    ns->ns_base.ops = &pidns_operations;
    refcount_set(&ns->ns_base.count, 1);
    ns->level = level;
    // The references on the parent and the user namespace are taken after the last step that can
    // fail, so the error path has none to drop.
    ns->parent = get_pid_ns(parent_pid_ns);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->pid_allocated = PIDNS_ADDING;
    // Starts with the strictest policy found from the parent up to the root.
    ns->memfd_noexec_scope = pidns_memfd_noexec_scope(parent_pid_ns);
    return ns;

out_free_idr:
    idr_destroy(&ns->idr);
    kmem_cache_free(pid_ns_cachep, ns);
out_dec:
    dec_ucount(uc, UCOUNT_PID_NAMESPACES);
    return ERR_PTR<pid_namespace>(err);
}

// Runs after the grace period, since RCU readers may still be looking at the namespace. The
// reference on the parent is not dropped here but by the loop in put_pid_ns.
void delayed_free_pidns(rcu_head* p)
{
    pid_namespace* ns = container_of(p, pid_namespace, rcu);
    dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
    put_user_ns(ns->user_ns);
    kmem_cache_free(pid_ns_cachep, ns);
}

void destroy_pid_namespace(pid_namespace* ns)
{
    proc_free_inum(ns->ns_base.inum);
    idr_destroy(&ns->idr);
    call_rcu(&ns->rcu, delayed_free_pidns);
}

}  // namespace

// Without CLONE_NEWPID the result is old_ns with one more reference, so the caller owns a
// reference on success either way. A new namespace is made only directly below the one the caller
// itself lives in.
pid_namespace* copy_pid_ns(unsigned long flags, user_namespace* user_ns, pid_namespace* old_ns)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old_ns);
    if (task_active_pid_ns(current) != old_ns)
        return ERR_PTR<pid_namespace>(-EINVAL);
    return create_pid_namespace(user_ns, old_ns);
}

// Each namespace that dies releases one reference on its parent, which may die in turn; a loop
// does this without recursion. The parent is read first because ns may not be touched after its
// destruction. init_pid_ns is not counted down.
void put_pid_ns(pid_namespace* ns)
{
    while (ns && ns != &init_pid_ns) {
        pid_namespace* parent = ns->parent;
        if (!refcount_dec_and_test(&ns->ns_base.count))
            break;
        destroy_pid_namespace(ns);
        ns = parent;
    }
}

// Takes the highest scope from ns up to the root: 0, 2 and 1 along the way give 2. A null ns, such
// as the parent of the root, gives 0.
int pidns_memfd_noexec_scope(pid_namespace* ns)
{
    int scope = 0;
    for (; ns; ns = ns->parent)
        scope = scope > ns->memfd_noexec_scope ? scope : ns->memfd_noexec_scope;
    return scope;
}

void zap_pid_ns_processes(pid_namespace* pid_ns)
{
    task_struct* me = current;
    // The numbers that remain when everyone else is gone: the caller's own, plus the leader's if
    // another thread is the one that gets here.
    int init_pids = thread_group_leader(me) ? 1 : 2;
    // Must come before the kill sweep, or a process forked behind the sweep would escape it.
    disable_pid_allocation(pid_ns);
    // Children of this init reaped by the wait below, not left as zombies
    // for it to collect.
    {
        unsigned long irq = local_irq_save();
        me->sighand->actions[SIGCHLD - 1].handler = SIG_IGN;
        local_irq_restore(irq);
    }
    {
        rcu_read_guard rcu;
        // Number 1 is this init, so the sweep starts at 2. idr_get_next moves nr to the number it
        // found, and the increment steps past it.
        int nr = 2;
        pid* p;
        while ((p = static_cast<pid*>(idr_get_next(&pid_ns->idr, &nr))) != nullptr) {
            task_struct* task = pid_task(p, PIDTYPE_PID);
            if (task && !__fatal_signal_pending(task))
                group_send_sig_info(SIGKILL, SIGINFO_KERNEL, task, PIDTYPE_MAX);
            nr++;
        }
    }
    int rc;
    do {
        // A pending signal would break off each wait at once, so the flags are cleared before
        // every try. The loop ends when no child is left.
        me->ti.flags &= ~(TIF_SIGPENDING | TIF_NOTIFY_SIGNAL);
        rc = int(kernel_wait4(-1, nullptr, __WALL, nullptr));
    } while (rc != -ECHILD);
    // Processes of the namespace that are not this init's children (taken
    // by other parents through setns) are waited for until their numbers
    // are freed.
    for (;;) {
        // The state is set before the count is tested, so a wake-up from free_pid between the test
        // and schedule() is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // With the adding flag cleared above, pid_allocated is a plain count and can be compared
        // directly.
        if (pid_ns->pid_allocated == unsigned(init_pids))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // A reboot request shows up as the exit code of the init, as if that signal had ended it.
    if (pid_ns->reboot_signal)
        me->signal->group_exit_code = pid_ns->reboot_signal;
}

// For init_pid_ns it returns 0 and does nothing. Elsewhere an accepted command records the signal,
// kills the namespace's init and ends the caller without returning; zap_pid_ns_processes reads the
// record later.
int reboot_pid_ns(pid_namespace* pid_ns, int cmd)
{
    if (pid_ns == &init_pid_ns)
        return 0;
    // Codes such as 0xA1B2C3D4 are negative as an int, so the comparison is made unsigned.
    switch (unsigned(cmd)) {
    case 0x01234567u:
    case 0xA1B2C3D4u:
        pid_ns->reboot_signal = SIGHUP;
        break;
    case 0xCDEF0123u:
    case 0x4321FEDCu:
        pid_ns->reboot_signal = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    {
        rcu_read_guard rcu;
        send_sig(SIGKILL, pid_ns->child_reaper, 1);
    }
    do_exit(0);
}

// ---- Namespace operations --------------------------------------------------

namespace {

ns_common* pidns_get(task_struct* task)
{
    rcu_read_guard rcu;
    pid_namespace* ns = task_active_pid_ns(task);
    if (ns)
        get_pid_ns(ns);
    return ns ? &ns->ns_base : nullptr;
}

ns_common* pidns_for_children_get(task_struct* task)
{
    pid_namespace* ns = nullptr;
    // Interrupts stay off so that nsproxy cannot go away between the test and the taking of the
    // reference.
    unsigned long irq = local_irq_save();
    if (task->nsproxy) {
        ns = task->nsproxy->pid_for_children;
        get_pid_ns(ns);
    }
    local_irq_restore(irq);
    // A namespace without its init yet cannot be named: it may never get one.
    if (ns && !READ_ONCE(ns->child_reaper)) {
        put_pid_ns(ns);
        return nullptr;
    }
    return ns ? &ns->ns_base : nullptr;
}

void pidns_put(ns_common* ns) { put_pid_ns(to_pid_ns(ns)); }

// Changes the namespace of future children only; the caller keeps its own numbers. CAP_SYS_ADMIN
// is needed both over the target's owner and in the user namespace of the credentials being
// installed.
int pidns_install(nsset* nss, ns_common* ns)
{
    pid_namespace* active = task_active_pid_ns(current);
    pid_namespace* nw = to_pid_ns(ns);
    if (!ns_capable(nw->user_ns, CAP_SYS_ADMIN) || !ns_capable(nss->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Only the active namespace or one below it may be joined: a process
    // never leaves the view of its own namespace.
    if (nw->level < active->level)
        return -EINVAL;
    // Climbs from the target to the active namespace's level. From level 3 to an active level 1
    // takes two steps, and these must land on the active namespace itself, not on a sibling.
    pid_namespace* ancestor = nw;
    while (ancestor->level > active->level)
        ancestor = ancestor->parent;
    if (ancestor != active)
        return -EINVAL;
    put_pid_ns(nss->nsproxy->pid_for_children);
    nss->nsproxy->pid_for_children = get_pid_ns(nw);
    return 0;
}

// Gives out the parent only if the caller's namespace is that parent or one of its ancestors. The
// root has no parent, so the loop is skipped and the answer is -EPERM.
ns_common* pidns_get_parent(ns_common* ns)
{
    pid_namespace* active = task_active_pid_ns(current);
    pid_namespace* pid_ns = to_pid_ns(ns)->parent;
    for (pid_namespace* p = pid_ns; p; p = p->parent) {
        if (p == active)
            return &get_pid_ns(pid_ns)->ns_base;
    }
    return ERR_PTR<ns_common>(-EPERM);
}

user_namespace* pidns_owner(ns_common* ns) { return to_pid_ns(ns)->user_ns; }

}  // namespace

const proc_ns_operations pidns_operations = {
    .name = "pid",
    .type = int(CLONE_NEWPID),
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};

const proc_ns_operations pidns_for_children_operations = {
    .name = "pid_for_children",
    .real_ns_name = "pid",
    .type = int(CLONE_NEWPID),
    .get = pidns_for_children_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};

// ---- vm.memfd_noexec ---------------------------------------------------------

int pid_mfd_noexec_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    pid_namespace* ns = task_active_pid_ns(current);
    if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The root's null parent gives a lower bound of 0. Under a parent scope of 1, writes of 1 and
    // 2 pass and 0 is refused.
    int parent_scope = pidns_memfd_noexec_scope(ns->parent);
    int scope = pidns_memfd_noexec_scope(ns);
    int max = 2;
    // The shared table must stay unchanged, so the value and the bounds of this caller go into a
    // copy on the stack.
    ctl_table table_copy = *table;
    table_copy.data = &scope;
    // A namespace may tighten its ancestors' policy, never loosen it.
    table_copy.extra1 = &parent_scope;
    table_copy.extra2 = &max;
    int err = proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
    if (err)
        return err;
    // Reached after the range check has passed, so a refused write leaves the old scope in force.
    if (write)
        ns->memfd_noexec_scope = scope;
    return 0;
}

namespace {

// The data pointer is a placeholder for the handler, which swaps in the value for the caller's
// namespace.
constinit ctl_table pid_ns_ctl_table_vm[] = {
    {.procname = "memfd_noexec", .data = &init_pid_ns.memfd_noexec_scope, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pid_mfd_noexec_dointvec_minmax},
};

}  // namespace

// May be called more than once: the existing cache makes later calls return before registering the
// sysctl again.
void pid_namespaces_init()
{
    if (pid_ns_cachep)
        return;
    pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    register_sysctl_init("vm", pid_ns_ctl_table_vm, "pid_ns_ctl_table_vm");
}

namespace {

__init int pid_namespaces_initcall()
{
    pid_namespaces_init();
    return 0;
}
subsys_initcall(pid_namespaces_initcall);

}  // namespace

EXPORT_SYMBOL(put_pid_ns);

}  // namespace orvek
