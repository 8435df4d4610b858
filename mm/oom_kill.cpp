// The out-of-memory killer and its reaper.
//
// When reclaim cannot free memory for an allocation that must not fail, the
// page allocator calls out_of_memory with oom_lock held. The process whose
// death frees the most memory is chosen: its resident pages, swap entries
// and page tables, shifted by oom_score_adj thousandths of RAM. It is sent
// SIGKILL and marked as a victim, which lets it dip into the reserves so
// that it can exit. While a victim still holds an address space nobody has
// finished with, no second process is killed.
//
// A victim may be unable to run to its exit (it may sleep on a lock its
// allocation holds), so two seconds after the kill the "oom_reaper" thread
// unmaps its private memory under the map lock taken for reading, and then
// marks the address space as one to skip.
#include <orvek/arch/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/kthread.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/notifier.h>
#include <orvek/oom.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/tlb.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

namespace orvek {

DEFINE_MUTEX(oom_lock);
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

namespace {

constexpr int MAX_OOM_REAP_RETRIES = 10;
// The grace a victim gets to exit on its own before the reaper steps in.
constexpr unsigned long OOM_REAPER_DELAY = 2 * HZ;
constexpr unsigned TIF_MEMDIE_BIT = 17;
static_assert(TIF_MEMDIE == 1ul << TIF_MEMDIE_BIT);

BLOCKING_NOTIFIER_HEAD(oom_notify_list);
// Victims marked that have not exited yet.
atomic_t oom_victims;
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
// Victims handed to the reaper, newest first; changed with interrupts off
// because the hand-over runs from a timer.
task_struct* oom_reaper_list;
DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
task_struct* oom_reaper_th;

constinit ratelimit oom_rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};

// The selection's "a victim is still exiting" result.
task_struct* oom_abort_marker() { return reinterpret_cast<task_struct*>(~0ul); }

const char* const oom_constraint_text[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET", "CONSTRAINT_MEMORY_POLICY",
                                           "CONSTRAINT_MEMCG"};

// Every process (thread-group leader) in creation order, under RCU.
template <typename F>
void for_each_process_in_order(F&& fn)
{
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next)
        if (fn(container_of(pos, task_struct, tasks)))
            break;
}

bool is_global_init(const task_struct* p) { return p->tgid == 1; }
bool oom_unkillable_task(const task_struct* p) { return is_global_init(p) || (p->flags & PF_KTHREAD); }
bool is_sysrq_oom(const oom_control* oc) { return oc->order == -1; }
u32 task_uid_value(const task_struct* p) { return from_kuid(&init_user_ns, p->objective_cred->uid); }
unsigned long mm_pgtables_bytes(mm_struct* mm) { return unsigned(atomic_read(&mm->pgtables_bytes)); }

// Whether the process is exiting: not dumping core, and either exiting as a
// group or a single thread past its exit.
bool __task_will_free_mem(task_struct* task)
{
    signal_struct* sig = task->signal;
    if (sig->core_dump_state)
        return false;
    if (sig->group_flags & GRP_EXITING)
        return true;
    return thread_group_empty(task) && (task->flags & PF_EXITING);
}

// Whether the task's memory goes away anyway: every process using its
// address space is exiting.
bool task_will_free_mem(task_struct* task)
{
    mm_struct* mm = task->mm;
    if (!mm)
        return false;
    if (!__task_will_free_mem(task))
        return false;
    // Reaped already, or exiting past its teardown: nothing more comes of it.
    if (test_bit(MMF_OOM_SKIP, &mm->mm_flags))
        return false;
    if (atomic_read(&mm->users) <= 1)
        return true;
    bool ret = true;
    rcu_read_lock();
    for_each_process_in_order([&](task_struct* p) {
        if (!process_shares_mm(p, mm) || same_thread_group(task, p))
            return false;
        ret = __task_will_free_mem(p);
        return !ret;
    });
    rcu_read_unlock();
    return ret;
}

void mark_oom_victim(task_struct* tsk)
{
    if (fetch_or(&tsk->ti.flags, TIF_MEMDIE) & TIF_MEMDIE)
        return;
    mm_struct* mm = tsk->mm;
    mm_struct* expected = nullptr;
    if (try_cmpxchg(&tsk->signal->oom_mm, &expected, mm))
        mmgrab(mm);
    atomic_inc(&oom_victims);
}

void wake_oom_reaper(timer* t)
{
    task_struct* tsk = container_of(t, task_struct, oom_reaper_timer);
    mm_struct* mm = tsk->signal->oom_mm;
    // The victim tore its address space down itself meanwhile.
    if (test_bit(MMF_OOM_SKIP, &mm->mm_flags)) {
        put_task_struct(tsk);
        return;
    }
    unsigned long flags = local_irq_save();
    tsk->oom_reaper_list = oom_reaper_list;
    oom_reaper_list = tsk;
    local_irq_restore(flags);
    wake_up(&oom_reaper_wait);
}

void queue_oom_reaper(task_struct* tsk)
{
    if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->mm_flags))
        return;
    get_task_struct(tsk);
    timer_setup(&tsk->oom_reaper_timer, wake_oom_reaper, 0);
    mod_timer(&tsk->oom_reaper_timer, jiffies + OOM_REAPER_DELAY);
}

// One try of the reaper: false when the map lock is taken.
bool oom_reap_task_mm(task_struct* tsk, mm_struct* mm)
{
    if (!mmap_read_trylock(mm))
        return false;
    if (!test_bit(MMF_OOM_SKIP, &mm->mm_flags)) {
        __oom_reap_task_mm(mm);
        pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
                tsk->pid, tsk->comm, get_mm_counter(mm, MM_ANONPAGES) * 4, get_mm_counter(mm, MM_FILEPAGES) * 4,
                get_mm_counter(mm, MM_SHMEMPAGES) * 4);
    }
    mmap_read_unlock(mm);
    return true;
}

void oom_reap_task(task_struct* tsk)
{
    mm_struct* mm = tsk->signal->oom_mm;
    bool done = false;
    for (int attempt = 0; attempt < MAX_OOM_REAP_RETRIES && !done; ++attempt) {
        done = oom_reap_task_mm(tsk, mm);
        if (!done)
            schedule_timeout_idle(HZ / 10);
    }
    if (!done && !test_bit(MMF_OOM_SKIP, &mm->mm_flags)) {
        pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->comm);
        sched_show_task(tsk);
    }
    tsk->oom_reaper_list = nullptr;
    // Reaped or given up: later selections look past this address space.
    set_bit(MMF_OOM_SKIP, &mm->mm_flags);
    put_task_struct(tsk);
}

int oom_reaper(void*)
{
    for (;;) {
        wait_event_interruptible(oom_reaper_wait, READ_ONCE(oom_reaper_list) != nullptr);
        task_struct* tsk = nullptr;
        unsigned long flags = local_irq_save();
        if (oom_reaper_list) {
            tsk = oom_reaper_list;
            oom_reaper_list = tsk->oom_reaper_list;
        }
        local_irq_restore(flags);
        if (tsk)
            oom_reap_task(tsk);
    }
    return 0;
}

void dump_tasks()
{
    pr_info("Tasks state (memory values in pages):\n");
    pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
    rcu_read_lock();
    for_each_process_in_order([](task_struct* p) {
        if (oom_unkillable_task(p))
            return false;
        task_struct* task = find_lock_task_mm(p);
        if (!task)
            return false;
        mm_struct* mm = task->mm;
        pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", task->pid, int(task_uid_value(task)),
                task->tgid, mm->total_vm, get_mm_rss(mm), long(mm_pgtables_bytes(mm)),
                get_mm_counter(mm, MM_SWAPENTS), task->signal->oom_score_adj, task->comm);
        return false;
    });
    rcu_read_unlock();
}

void dump_oom_summary(oom_control* oc, task_struct* victim)
{
    const char* constraint = oom_constraint_text[oc->constraint];
    if (oc->nodemask)
        pr_info("oom-kill:constraint=%s,nodemask=%*pbl", constraint, 1, oc->nodemask);
    else
        pr_info("oom-kill:constraint=%s,nodemask=", constraint);
    pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->pid, int(task_uid_value(victim)));
}

void dump_header(oom_control* oc, task_struct* victim)
{
    gfp_t gfp = oc->gfp_mask;
    pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm, gfp_bits(gfp),
            &gfp, oc->order, current->signal->oom_score_adj);
    dump_stack();
    __show_mem(0, oc->nodemask, gfp_zone(gfp));
    if (sysctl_oom_dump_tasks)
        dump_tasks();
    if (victim)
        dump_oom_summary(oc, victim);
}

void __oom_kill_process(task_struct* victim, const char* message)
{
    task_struct* p = find_lock_task_mm(victim);
    if (!p) {
        pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message, victim->pid,
                victim->comm);
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    mm_struct* mm = victim->mm;
    mmgrab(mm);
    count_vm_event(OOM_KILL);
    // The mark comes after the signal, so that the victim cannot reach the
    // reserves from user space.
    do_send_sig_info(SIGKILL, SIGINFO_KERNEL, victim, PIDTYPE_TGID);
    mark_oom_victim(victim);
    pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u "
           "pgtables:%lukB oom_score_adj:%hd\n",
           message, victim->pid, victim->comm, mm->total_vm * 4, get_mm_counter(mm, MM_ANONPAGES) * 4,
           get_mm_counter(mm, MM_FILEPAGES) * 4, get_mm_counter(mm, MM_SHMEMPAGES) * 4, task_uid_value(victim),
           mm_pgtables_bytes(mm) / 1024, victim->signal->oom_score_adj);

    // Other processes on the same address space die with it, or it would
    // free nothing. One that init shares cannot be reaped at all.
    bool can_oom_reap = true;
    rcu_read_lock();
    for_each_process_in_order([&](task_struct* q) {
        if (!process_shares_mm(q, mm) || same_thread_group(q, victim))
            return false;
        if (is_global_init(q)) {
            can_oom_reap = false;
            set_bit(MMF_OOM_SKIP, &mm->mm_flags);
            pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm, q->pid, q->comm);
            return false;
        }
        if (q->flags & PF_KTHREAD)
            return false;
        do_send_sig_info(SIGKILL, SIGINFO_KERNEL, q, PIDTYPE_TGID);
        return false;
    });
    rcu_read_unlock();
    if (can_oom_reap)
        queue_oom_reaper(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

void oom_kill_process(oom_control* oc, const char* message)
{
    task_struct* victim = oc->chosen;
    // Already on its way out: mark it so it gets at the reserves, and let
    // it finish without a report.
    if (task_will_free_mem(victim)) {
        mark_oom_victim(victim);
        queue_oom_reaper(victim);
        put_task_struct(victim);
        return;
    }
    if (__ratelimit(&oom_rs))
        dump_header(oc, victim);
    __oom_kill_process(victim, message);
}

// Scores one process for the selection: true stops the walk because a
// victim of an earlier kill is still exiting.
bool oom_evaluate_task(task_struct* task, oom_control* oc)
{
    if (oom_unkillable_task(task))
        return false;
    if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
        if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->mm_flags))
            return false;
        if (oc->chosen)
            put_task_struct(oc->chosen);
        oc->chosen = oom_abort_marker();
        return true;
    }
    long points;
    if (task->signal->oom_flag_origin) {
        points = LONG_MAX;
    } else {
        points = oom_badness(task, oc->totalpages);
        if (points == LONG_MIN || points < oc->chosen_points)
            return false;
    }
    // Equal scores go to the process created later.
    if (oc->chosen)
        put_task_struct(oc->chosen);
    get_task_struct(task);
    oc->chosen = task;
    oc->chosen_points = points;
    return false;
}

void select_bad_process(oom_control* oc)
{
    oc->chosen_points = LONG_MIN;
    rcu_read_lock();
    for_each_process_in_order([oc](task_struct* p) { return oom_evaluate_task(p, oc); });
    rcu_read_unlock();
}

void check_panic_on_oom(oom_control* oc)
{
    if (!sysctl_panic_on_oom || is_sysrq_oom(oc))
        return;
    dump_header(oc, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

ctl_table vm_oom_kill_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_TWO)},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

}  // namespace

task_struct* find_lock_task_mm(task_struct* p)
{
    task_struct* t;
    for_each_thread(p, t)
        if (t->mm)
            return t;
    return nullptr;
}

bool process_shares_mm(task_struct* p, mm_struct* mm)
{
    task_struct* t = find_lock_task_mm(p);
    return t && t->mm == mm;
}

bool tsk_is_oom_victim(task_struct* task) { return task->signal->oom_mm != nullptr; }

long oom_badness(task_struct* p, unsigned long totalpages)
{
    if (oom_unkillable_task(p))
        return LONG_MIN;
    p = find_lock_task_mm(p);
    if (!p)
        return LONG_MIN;
    long adj = p->signal->oom_score_adj;
    bool in_vfork = p->vfork_done && p->real_parent && p->real_parent->mm == p->mm;
    if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &p->mm->mm_flags) || in_vfork)
        return LONG_MIN;
    long points = long(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS) + mm_pgtables_bytes(p->mm) / PAGE_SIZE);
    // Thousandths of RAM, so that an adjustment means the same share on any
    // machine; below 1000 pages it has no effect.
    adj *= long(totalpages / 1000);
    return points + adj;
}

void exit_oom_victim()
{
    fetch_andnot(&current->ti.flags, TIF_MEMDIE);
    if (atomic_dec_and_test(&oom_victims))
        wake_up_all(&oom_victims_wait);
}

bool __oom_reap_task_mm(mm_struct* mm)
{
    // Faults that find a page missing from now on know why.
    set_bit(MMF_UNSTABLE, &mm->mm_flags);
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct* vma;
    for_each_vma(vmi, vma) {
        if (vma->vm_flags & (VM_HUGETLB | VM_PFNMAP))
            continue;
        // Shared file pages are not the victim's to drop.
        if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED)) {
            mmu_gather tlb;
            tlb_gather_mmu(&tlb, mm);
            unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, nullptr);
            tlb_finish_mmu(&tlb);
        }
    }
    return true;
}

bool out_of_memory(oom_control* oc)
{
    mutex_assert_held(&oom_lock);
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0 && !is_sysrq_oom(oc))
        return true;

    // The allocating task is dying anyway: let it have the reserves.
    if (task_will_free_mem(current)) {
        mark_oom_victim(current);
        queue_oom_reaper(current);
        return true;
    }
    // An allocation that may not enter file systems has not tried the
    // reclaim that could help; killing for it would be premature.
    if (!(oc->gfp_mask & __GFP_FS))
        return true;

    oc->constraint = CONSTRAINT_NONE;
    oc->totalpages = totalram_pages();
    oc->nodemask = nullptr;
    check_panic_on_oom(oc);

    if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oc->chosen = current;
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }

    select_bad_process(oc);
    if (!oc->chosen) {
        dump_header(oc, nullptr);
        pr_warn("Out of memory and no killable processes...\n");
        if (!is_sysrq_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    if (oc->chosen && oc->chosen != oom_abort_marker())
        oom_kill_process(oc, "Out of memory");
    return oc->chosen != nullptr;
}

int register_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

long sys_process_mrelease(pt_regs* regs)
{
    int pidfd = int(syscall_arg(regs, 0));
    unsigned int flags = unsigned(syscall_arg(regs, 1));
    if (flags)
        return -EINVAL;
    unsigned f_flags;
    task_struct* task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task))
        return PTR_ERR(task);

    long ret = 0;
    task_struct* p = find_lock_task_mm(task);
    if (!p) {
        put_task_struct(task);
        return -ESRCH;
    }
    mm_struct* mm = p->mm;
    mmgrab(mm);
    if (task_will_free_mem(p)) {
        if (mmap_read_lock_killable(mm)) {
            ret = -EINTR;
        } else {
            if (!test_bit(MMF_OOM_SKIP, &mm->mm_flags) && !__oom_reap_task_mm(mm))
                ret = -EAGAIN;
            mmap_read_unlock(mm);
        }
    } else if (!test_bit(MMF_OOM_SKIP, &mm->mm_flags)) {
        // Only a process on its way out may have its memory taken.
        ret = -EINVAL;
    }
    mmdrop(mm);
    put_task_struct(task);
    return ret;
}

int oom_init()
{
    oom_reaper_th = kthread_create(oom_reaper, nullptr, "oom_reaper");
    if (!IS_ERR(oom_reaper_th))
        wake_up_process(oom_reaper_th);
    register_sysctl_init("vm", vm_oom_kill_table, "vm_oom_kill_table");
    return 0;
}
device_initcall(oom_init);

EXPORT_SYMBOL(register_oom_notifier);
EXPORT_SYMBOL(unregister_oom_notifier);

}  // namespace orvek
