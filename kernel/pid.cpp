// PID records and numbers: allocation with wrap-around, task links by PID
// type, and lookups.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/sched/task.h>
#include <orvek/capability.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/init.h>
#include <orvek/sysctl.h>

namespace orvek {

// Gives processes their numbers and finds tasks by them. A record holds one number for each
// namespace level from 0 to its own, and each number is a key in that namespace's idr leading back
// to the record. alloc_pid reserves the numbers with empty entries and publishes the record at the
// end; attach_pid then hangs tasks on its lists by type. Lookups go from number to record to the
// first task of a list. Once the last list empties, __change_pid calls free_pid, which gives the
// numbers back and drops a reference after an RCU grace period. Changes to the idr and the
// counters run with interrupts off.
int pid_max = PID_MAX_DEFAULT;

pid init_struct_pid = {
    .count = {{1}},
    .level = 0,
    // The boot task is the one task of every type of the boot PID.
    .tasks = {{&init_task.pid_links[PIDTYPE_PID]},
              {&init_task.pid_links[PIDTYPE_TGID]},
              {&init_task.pid_links[PIDTYPE_PGID]},
              {&init_task.pid_links[PIDTYPE_SID]}},
    .inodes = {},
    .wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

constexpr unsigned PROC_PID_INIT_INO = 0xeffffffc;

// Starts with the adding flag set, so alloc_pid accepts it at once. pid_cachep stays null until
// pid_idr_init fills it.
pid_namespace init_pid_ns = {
    .idr = IDR_INIT_BASE(init_pid_ns.idr, 0),
    .rcu = {},
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
    .level = 0,
    .user_ns = &init_user_ns,
    .reboot_signal = 0,
    .ns_base = {.ops = &pidns_operations, .inum = PROC_PID_INIT_INO, .count = {{2}}},
    .memfd_noexec_scope = 0,
};

namespace {

// The sysctl table holds the addresses of both bounds, so the minimum raised later in pid_idr_init
// takes effect without touching the table.
constinit int pid_max_min = RESERVED_PIDS + 1;
constinit int pid_max_max = PID_MAX_DEFAULT;

constinit ctl_table pid_sysctl_table[] = {
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
};

__init int pid_sysctl_init()
{
    register_sysctl_init("kernel", pid_sysctl_table, "pid_sysctl_table");
    return 0;
}
subsys_initcall(pid_sysctl_init);

}  // namespace

void pid_idr_init()
{
    // A cache already present marks a finished first call; running idr_init again would lose the
    // numbers in use.
    if (init_pid_ns.pid_cachep)
        return;
    idr_init(&init_pid_ns.idr);
    init_pid_ns.pid_cachep =
        kmem_cache_create("pid", sizeof(pid), __alignof__(pid), SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    // At least 1024 numbers and a minimum of 8 for each CPU; with one CPU
    // the defaults stand.
    constexpr int PIDS_PER_CPU_DEFAULT = 1024, PIDS_PER_CPU_MIN = 8;
    // The result never exceeds pid_max_max. With 4 CPUs the candidates are 4096 for the limit and
    // 32 for the minimum, and each replaces the present value only if larger.
    pid_max = min(pid_max_max, max(pid_max, PIDS_PER_CPU_DEFAULT * nr_cpu_ids));
    pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * nr_cpu_ids);
    pr_info("pid_max: default: %u minimum: %u\n", unsigned(pid_max), unsigned(pid_max_min));
}

// Drops one reference; null is accepted. The namespace pointer is read before the record is freed,
// and the namespace is put last because its cache is needed for the free.
void put_pid(pid* p)
{
    if (!p)
        return;
    if (refcount_dec_and_test(&p->count)) {
        pid_namespace* ns = p->numbers[p->level].ns;
        kmem_cache_free(ns->pid_cachep, p);
        // Each record holds its innermost namespace.
        put_pid_ns(ns);
    }
}

namespace {

// Runs after the grace period and drops the reference that alloc_pid set up with the count of 1.
void delayed_put_pid(rcu_head* rhp) { put_pid(container_of(rhp, pid, rcu)); }

}  // namespace

// Withdraws the record from every namespace it is numbered in. The caller must have unlinked its
// tasks. Holders of further references, such as pidfds, keep the memory but can no longer find it
// by number.
void free_pid(pid* p)
{
    unsigned long flags = local_irq_save();
    for (unsigned i = 0; i <= p->level; i++) {
        upid* u = &p->numbers[i];
        pid_namespace* ns = u->ns;
        switch (--ns->pid_allocated) {
        case 2:
        case 1:
            // The namespace's init may wait for the last other process.
            if (ns->child_reaper)
                wake_up_process(ns->child_reaper);
            break;
        // Just the flag is left: the last number went while allocation was still open. Zero clears
        // the flag too, so alloc_pid refuses this namespace from now on.
        case PIDNS_ADDING:
            WARN_ON(ns->child_reaper);
            ns->pid_allocated = 0;
            break;
        default:
            break;
        }
        idr_remove(&ns->idr, unsigned(u->nr));
    }
    local_irq_restore(flags);
    // RCU readers may have fetched the record from an idr just before the removal, so the
    // reference is dropped after they are done.
    call_rcu(&p->rcu, delayed_put_pid);
}

// Returns a record with a count of 1, or an error pointer. Numbers are taken from the innermost
// level outwards, and set_tid[0] belongs to the innermost. At level 2 with one requested number,
// level 2 gets set_tid[0] while levels 1 and 0 get the next free ones.
pid* alloc_pid(pid_namespace* ns, const int* set_tid, size_t set_tid_size)
{
    // A namespace at level 2 gives three numbers, so three requests fit and a fourth is refused.
    if (set_tid_size > ns->level + 1)
        return ERR_PTR<pid>(-EINVAL);
    auto* p = static_cast<pid*>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!p)
        return ERR_PTR<pid>(-ENOMEM);
    p->level = ns->level;
    int retval = 0;
    pid_namespace* tmp = ns;
    int i;
    for (i = int(ns->level); i >= 0; i--) {
        int tid = 0;
        if (set_tid_size) {
            tid = set_tid[ns->level - unsigned(i)];
            retval = -EINVAL;
            if (tid < 1 || tid >= pid_max)
                goto out_free;
            // Until a namespace has its reaper, 1 is the one number that may be requested there.
            if (tid != 1 && !tmp->child_reaper)
                goto out_free;
            // The privilege counts in the user namespace that owns the
            // PID namespace the number is wanted in.
            retval = -EPERM;
            if (!ns_capable(tmp->user_ns, CAP_SYS_ADMIN) && !ns_capable(tmp->user_ns, CAP_CHECKPOINT_RESTORE))
                goto out_free;
            set_tid_size--;
        }
        int nr;
        // The nodes the id map may need are reserved while sleeping is
        // still allowed.
        idr_preload(GFP_KERNEL);
        {
            unsigned long flags = local_irq_save();
            if (tid) {
                // The range holds the single number tid. The null entry reserves it while lookups
                // still find nothing, so the half-built record stays hidden. A full range here
                // means the number is taken, hence -EEXIST.
                nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
                if (nr == -ENOSPC)
                    nr = -EEXIST;
            } else {
                // Once the cursor has passed RESERVED_PIDS, a wrap restarts there and not at 1,
                // which keeps the low numbers out of the cycle. pid_max itself is never handed
                // out, as the end of the range is exclusive.
                int pid_min = idr_get_cursor(&tmp->idr) > unsigned(RESERVED_PIDS) ? RESERVED_PIDS : 1;
                nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
            }
            local_irq_restore(flags);
        }
        idr_preload_end();
        if (nr < 0) {
            retval = nr == -ENOSPC ? -EAGAIN : nr;
            goto out_free;
        }
        p->numbers[i].nr = nr;
        p->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }
    refcount_set(&p->count, 1);
    for (auto& h : p->tasks)
        INIT_HLIST_HEAD(&h);
    INIT_HLIST_HEAD(&p->inodes);
    init_waitqueue_head(&p->wait_pidfd);
    {
        unsigned long flags = local_irq_save();
        // Tested in the same interrupts-off stretch that publishes the record, so
        // disable_pid_allocation cannot fall between the two. Setting i to -1 makes the cleanup
        // below remove the numbers of all levels.
        if (!(ns->pid_allocated & PIDNS_ADDING)) {
            local_irq_restore(flags);
            retval = -ENOMEM;
            i = -1;
            goto out_free;
        }
        // Replaces the reserved null entries; from here lookups can return the record.
        for (int l = int(ns->level); l >= 0; l--) {
            upid* u = &p->numbers[l];
            idr_replace(&u->ns->idr, p, unsigned(u->nr));
            u->ns->pid_allocated++;
        }
        local_irq_restore(flags);
    }
    // One reference on the innermost namespace is enough, since each namespace holds its parent.
    // put_pid gives it back.
    get_pid_ns(ns);
    return p;

out_free:
    {
        unsigned long flags = local_irq_save();
        // Level i itself got no number. A failure at level 1 of a level 2 namespace therefore
        // removes the level 2 number alone.
        for (int l = int(ns->level); l > i; l--)
            idr_remove(&p->numbers[l].ns->idr, unsigned(p->numbers[l].nr));
        // A namespace whose first process failed starts its numbers afresh.
        if (ns->pid_allocated == PIDNS_ADDING)
            idr_set_cursor(&ns->idr, 0);
        local_irq_restore(flags);
    }
    kmem_cache_free(ns->pid_cachep, p);
    return ERR_PTR<pid>(retval);
}

void disable_pid_allocation(pid_namespace* ns)
{
    unsigned long flags = local_irq_save();
    ns->pid_allocated &= ~PIDNS_ADDING;
    local_irq_restore(flags);
}

// Takes no reference, so the result is good only under RCU or while something else holds the
// record. A number that is reserved but not yet published gives null.
pid* find_pid_ns(int nr, pid_namespace* ns)
{
    if (nr < 0)
        return nullptr;
    return static_cast<pid*>(idr_find(&ns->idr, unsigned(nr)));
}

pid_namespace* task_active_pid_ns(task_struct* tsk) { return ns_of_pid(task_pid(tsk)); }

// Finds the lowest number in use at or above nr. The caller's nr is left as it was, since the idr
// advances the local copy.
pid* find_ge_pid(int nr, pid_namespace* ns) { return static_cast<pid*>(idr_get_next(&ns->idr, &nr)); }

// A null ns means the caller's own namespace. The result is 0 when the task has no number there.
int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns)
{
    rcu_read_guard rcu;
    if (!ns)
        ns = task_active_pid_ns(current);
    int nr = ns ? pid_nr_ns(task_pid_type(task, type), ns) : 0;
    return nr;
}

// The record stored in *group is borrowed: no reference is taken for the caller.
int current_tgid_vnr(pid** group)
{
    task_struct* cur = current;
    // The threads of a group share its namespace: the group's pid has the
    // number the caller sees in the caller's own namespace.
    pid* p = task_pid_type(cur, PIDTYPE_TGID);
    pid_namespace* ns = task_active_pid_ns(cur);
    *group = p;
    return ns ? pid_nr_ns(p, ns) : 0;
}

pid* find_vpid(int nr)
{
    pid_namespace* ns = task_active_pid_ns(current);
    return find_pid_ns(nr, ns ? ns : &init_pid_ns);
}

// Each thread has its own thread pid, while the other types sit in the signal structure and give
// null once that is gone.
pid* task_pid_type(task_struct* task, pid_type type)
{
    if (type == PIDTYPE_PID)
        return task->thread_pid;
    return task->signal ? task->signal->pids[type] : nullptr;
}

// The slot must already hold the record, because it is read here and not set; change_pid keeps
// that order.
void attach_pid(task_struct* task, pid_type type)
{
    pid* p = task_pid_type(task, type);
    hlist_add_head_rcu(&task->pid_links[type], &p->tasks[type]);
}

namespace {

// Unlinks the task from its old record, stores the new one in the slot, and frees the old record
// if that was its last user.
void __change_pid(task_struct* task, pid_type type, pid* nw)
{
    pid** slot = type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
    pid* p = *slot;
    hlist_del_rcu(&task->pid_links[type]);
    INIT_HLIST_NODE(&task->pid_links[type]);
    *slot = nw;
    if (!p)
        return;
    // A record outlives its thread while any type still has a task. The number of an exited group
    // leader, for instance, stays taken as long as its process group has members.
    for (int t = PIDTYPE_MAX - 1; t >= 0; t--) {
        if (pid_has_task(p, pid_type(t)))
            return;
    }
    free_pid(p);
}

}  // namespace

void detach_pid(task_struct* task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct* task, pid_type type, pid* p)
{
    __change_pid(task, type, p);
    attach_pid(task, type);
}

// Puts nw in the list position of old, so readers see one or the other. Only the thread pid has a
// slot in the task itself that needs copying.
void transfer_pid(task_struct* old, task_struct* nw, pid_type type)
{
    if (type == PIDTYPE_PID)
        nw->thread_pid = old->thread_pid;
    hlist_replace_rcu(&old->pid_links[type], &nw->pid_links[type]);
}

void exchange_tids(task_struct* left, task_struct* right)
{
    pid* pid1 = left->thread_pid;
    pid* pid2 = right->thread_pid;
    hlist_head* head1 = &pid1->tasks[PIDTYPE_PID];
    hlist_head* head2 = &pid2->tasks[PIDTYPE_PID];
    // Each list holds the one task of its thread pid: swap the heads.
    hlist_node* n1 = head1->first;
    hlist_node* n2 = head2->first;
    head1->first = n2;
    head2->first = n1;
    // pprev points at the pointer that leads to the node, so after the swap it must name the other
    // head, or a later unlink would write to the wrong list.
    if (n2)
        n2->pprev = &head1->first;
    if (n1)
        n1->pprev = &head2->first;
    left->thread_pid = pid2;
    right->thread_pid = pid1;
    left->pid = pid_nr(pid2);
    right->pid = pid_nr(pid1);
}

// Returns the first task of the list without a reference; a process group or session may have
// more.
task_struct* pid_task(pid* p, pid_type type)
{
    if (!p)
        return nullptr;
    hlist_node* first = rcu_dereference(p->tasks[type].first);
    return first ? task_of_pid_link(first, type) : nullptr;
}

task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct* find_task_by_vpid(int nr)
{
    if (nr == 0)
        return nullptr;
    return pid_task(find_vpid(nr), PIDTYPE_PID);
}

// The reference is taken inside the read section, so the task cannot be freed between the lookup
// and the count.
task_struct* find_get_task_by_vpid(int nr)
{
    rcu_read_guard rcu;
    task_struct* t = find_task_by_vpid(nr);
    if (t)
        get_task_struct(t);
    return t;
}

pid* get_task_pid(task_struct* task, pid_type type)
{
    rcu_read_guard rcu;
    pid* p = get_pid(task_pid_type(task, type));
    return p;
}

task_struct* get_pid_task(pid* p, pid_type type)
{
    rcu_read_guard rcu;
    task_struct* t = pid_task(p, type);
    if (t)
        get_task_struct(t);
    return t;
}

pid* find_get_pid(int nr)
{
    rcu_read_guard rcu;
    pid* p = get_pid(find_vpid(nr));
    return p;
}

// The level picks the slot and the pointer comparison confirms it, as sibling namespaces share a
// level. For a record numbered 500, 20, 1 from level 0 to 2, its level 1 namespace gives 20, and a
// sibling of that one gives 0, as does any deeper namespace.
int pid_nr_ns(pid* p, pid_namespace* ns)
{
    if (p && ns->level <= p->level) {
        upid* u = &p->numbers[ns->level];
        if (u->ns == ns)
            return u->nr;
    }
    return 0;
}

int pid_vnr(pid* p)
{
    pid_namespace* ns = task_active_pid_ns(current);
    return pid_nr_ns(p, ns ? ns : &init_pid_ns);
}

EXPORT_SYMBOL(init_pid_ns);

}  // namespace orvek
