// Task records and their lifetime, and process creation: copy_process,
// kernel_clone and the fork, vfork, clone and clone3 calls.
#include <new>

#include <orvek/bpf_local_storage.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/futex.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/iocontext.h>
#include <orvek/ipc_namespace.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/nsproxy.h>
#include <orvek/oom.h>
#include <orvek/page_alloc.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/ptrace.h>
#include <orvek/random.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/rtmutex.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signalfd.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>

#include <orvek/arch/processor.h>

namespace orvek {

// Creates tasks and manages their records. The fork, vfork, clone and clone3 calls, and the
// kernel's own thread starters, fill a kernel_clone_args and go through kernel_clone. That calls
// copy_process to build the child, then wakes it and, for vfork, waits for it. copy_process
// duplicates the caller's record, copies or shares each resource in turn, and links the child into
// the pid and family lists only once nothing more can fail; an earlier failure unwinds in reverse.
// Records, stacks, signal state and handler tables are reference counted. fork_init and
// proc_caches_init must have made the caches before the first task is created.
int nr_threads;
// Grows with each successful copy_process, idle tasks included, and is not lowered here.
// nr_threads and process_counts skip a task whose pid number is zero.
unsigned long total_forks;
// Ceiling that copy_process compares with nr_threads. This starting value holds until fork_init
// works out one from the memory size; the "threads-max" sysctl can change it later.
int max_threads = 0x3fffffff;
unsigned long default_dump_filter = 0x8c;

// "coredump_filter=": the core-dump filter of address spaces made by tasks
// without one.
int coredump_filter_setup(char* s)
{
    // The shift moves the user's bits above the two lowest flag bits and the mask keeps nine of
    // them. "0x23" gives 0x23 << 2 = 0x8c, the built-in default; a value such as 0x1000 is masked
    // away to 0.
    default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x7fc;
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

// Counts thread group leaders only: a new thread raises nr_threads but leaves this alone.
int process_counts;

namespace {

constinit kmem_cache* task_struct_cachep;
constinit kmem_cache* sighand_cachep;
constinit kmem_cache* signal_cachep;

// Upper bound for user addresses here: kernel_clone tests the parent's tid slot against it,
// clone3_args_valid the child's stack.
constexpr unsigned long FORK_USER_TOP = 0xc0000000;

// With SLAB_TYPESAFE_BY_RCU the constructor runs when a slab's objects are set up, not on each
// allocation. The wait queue must therefore be back in its idle state when a table is freed, and
// code that allocates one does not initialise it again.
void sighand_ctor(void* data) { init_waitqueue_head(&static_cast<sighand_struct*>(data)->signalfd_waiters); }

// A kernel stack is a block of zeroed pages straight from the page
// allocator, with the accounting flag: a slab of stacks would keep partly
// used slabs of 32 KiB each alive after their tasks are gone.
constexpr unsigned THREAD_STACK_ORDER = __builtin_ctz(THREAD_SIZE / PAGE_SIZE);
// Counting trailing zeros gives the order only for a power of two. An 8 KiB stack on 4 KiB pages
// gives 2 pages and order 1; a 24 KiB one would also give order 1, and 4 KiB << 1 is not 24 KiB,
// so the build stops.
static_assert(PAGE_SIZE << THREAD_STACK_ORDER == THREAD_SIZE);

void* alloc_thread_stack()
{
    return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO, THREAD_STACK_ORDER));
}

void free_thread_stack(void* stack) { free_pages(reinterpret_cast<unsigned long>(stack), THREAD_STACK_ORDER); }

// put_task_stack places the callback record at the very start of the stack, so the record's
// address is also the address of the pages to free.
void thread_stack_free_rcu(rcu_head* rh) { free_thread_stack(rh); }

void delayed_put_task_struct(rcu_head* rh)
{
    // Steps back from the rcu member to the record that holds it, then drops the usage reference
    // that dup_task_struct set up on behalf of rcu_users.
    put_task_struct(reinterpret_cast<task_struct*>(reinterpret_cast<char*>(rh) - offsetof(task_struct, rcu)));
}

// The record keeps only raw storage for the callback, so a head is constructed in place just
// before it is queued.
rcu_head* task_rcu_head(task_struct* t) { return ::new (static_cast<void*>(t->rcu)) rcu_head{}; }

void free_signal_struct(signal_struct* sig)
{
    // The OOM killer's hold on the address space of a killed process.
    if (sig->oom_mm)
        mmdrop_async(sig->oom_mm);
    put_pid(sig->tty_old_pgrp);
    kmem_cache_free(signal_cachep, sig);
}

// The child's address space: the caller's shared with CLONE_VM, else a
// copy-on-write duplicate of it; none for a kernel thread's child.
int copy_mm(unsigned long clone_flags, task_struct* tsk)
{
    // The pointers copied from the parent are cleared first. If dup_mm fails, or the caller has no
    // address space, the child must not be left naming one on which it holds no reference.
    task_struct* parent = current;
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    mm_struct* oldmm = parent->mm;
    if (!oldmm)
        return 0;
    mm_struct* mm;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk, oldmm);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = tsk->active_mm = mm;
    return 0;
}

// The child's descriptor table: none when the caller has none or the
// request asks for none, the caller's with CLONE_FILES, else a copy.
// CLONE_FS shares the parent's file-system context (refused while an exec
// is under way in it); otherwise the child gets a copy.
int copy_fs(unsigned long clone_flags, task_struct* tsk)
{
    // Each failing path leaves tsk->fs null instead of the pointer copied from the parent, which
    // carries no reference of the child's own.
    fs_struct* fs = current->fs;
    if (!fs) {
        tsk->fs = nullptr;
        return 0;
    }
    if (clone_flags & CLONE_FS) {
        // The in_exec test and the raised user count share one hold of the lock, so an exec cannot
        // begin between them and find a new sharer.
        spin_guard guard(&fs->lock);
        if (fs->in_exec) {
            tsk->fs = nullptr;
            return -EAGAIN;
        }
        fs->users++;
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

int copy_files(unsigned long clone_flags, task_struct* tsk, bool no_files)
{
    files_struct* oldf = current->files;
    // The record copy left the parent's table pointer here. Clearing it first lets the unwinding
    // in copy_process treat a non-null pointer as a reference the child really holds.
    tsk->files = nullptr;
    if (!oldf || no_files)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        tsk->files = oldf;
        return 0;
    }
    files_struct* nf = dup_fd(oldf, nullptr);
    if (IS_ERR(nf))
        return int(PTR_ERR(nf));
    tsk->files = nf;
    return 0;
}

int copy_sighand(unsigned long clone_flags, task_struct* tsk, u64 flags)
{
    // When sharing, only the count is raised, because the copied record already points to the
    // parent's table. Otherwise the child gets its own with a count of 1, and CLONE_CLEAR_SIGHAND
    // then resets the copied handlers.
    task_struct* parent = current;
    if (clone_flags & CLONE_SIGHAND) {
        refcount_inc(&parent->sighand->count);
        return 0;
    }
    auto* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sighand = sig;
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->count, 1);
    // With interrupts off, nothing that runs from an interrupt on this CPU can change the actions
    // halfway through the copy.
    unsigned long irq = local_irq_save();
    memcpy(sig->actions, parent->sighand->actions, sizeof(sig->actions));
    local_irq_restore(irq);
    if (flags & CLONE_CLEAR_SIGHAND)
        flush_signal_handlers(tsk, 0);
    return 0;
}

int copy_signal(unsigned long clone_flags, task_struct* tsk)
{
    // A thread keeps the signal_struct pointer it got with the record copy. Its share of the
    // counts is taken only when copy_process links it, so a failed thread creation has nothing to
    // give back.
    if (clone_flags & CLONE_THREAD)
        return 0;
    // Zeroed memory matters here: free_signal_struct may run on this structure before copy_process
    // has filled in the rest, and must find oom_mm null.
    auto* sig = static_cast<signal_struct*>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    // The child is the first and only thread, so the thread counts, live and sigcnt all start at
    // 1. Later threads raise them when copy_process links them.
    sig->nr_threads = 1;
    sig->quick_threads = 1;
    atomic_set(&sig->live, 1);
    refcount_set(&sig->sigcnt, 1);
    INIT_LIST_HEAD(&sig->thread_head);
    list_add_tail(&tsk->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->next_target = tsk;
    init_sigpending(&sig->shared_pending);
    INIT_LIST_HEAD(&sig->fork_collectors);
    INIT_LIST_HEAD(&sig->posix_timers);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.callback = it_real_fn;
    signal_struct* cur = current->signal;
    copy_record(&sig->rlimits, &cur->rlimits);
    // The soft CPU-time limit also arms the group's CPU timers. An unlimited value becomes the
    // largest 64-bit number, so that it is not taken for a finite 32-bit limit.
    u32 cpu_limit = sig->rlimits[RLIMIT_CPU_INDEX][0];
    posix_cputimers_group_init(&sig->posix_cputimers, cpu_limit == RLIM_INFINITY_VALUE ? ~0ull : u64(cpu_limit));
    sig->oom_score_adj = cur->oom_score_adj;
    sig->oom_score_adj_min = cur->oom_score_adj_min;
    mutex_init(&sig->cred_guard_mutex);
    init_rwsem(&sig->exec_update_lock);
    return 0;
}

// The kernel-stack statistic counts kilobytes of task stacks.
void account_kernel_stack(int account)
{
    // The argument is a sign: +1 when a stack is made, -1 when it goes. An 8 KiB stack moves the
    // statistic by 8.
    mod_node_page_state(&contig_page_data, NR_KERNEL_STACK_KB, long(account) * long(THREAD_SIZE / 1024));
}

task_struct* dup_task_struct(task_struct* orig)
{
    // Makes the child's record and stack, copies the caller's record, then replaces the fields
    // that must not be inherited. A null return means that whatever had been allocated is freed
    // again. The new stack goes in after the copy, which would otherwise overwrite it with the
    // parent's pointer.
    auto* tsk = static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!tsk)
        return nullptr;
    void* stack = alloc_thread_stack();
    if (!stack) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    // The platform's copy first saves the register state the CPU still
    // holds for the caller, so the child starts from the caller's values.
    if (arch_dup_task_struct(tsk, orig)) {
        free_thread_stack(stack);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    tsk->stack = stack;
    refcount_set(&tsk->stack_refcount, 1);
    // Balanced by exit_task_stack_account, which copy_process also calls when it gives up on the
    // child.
    account_kernel_stack(1);
    tsk->ti.flags &= ~TIF_NEED_RESCHED;
    tsk->ti.preempt_count = 0;
    set_task_stack_end_magic(tsk);
    tsk->stack_canary = get_random_u32();
    // A copied pointer to the parent's own mask would leave the child following, and outliving,
    // the parent's record. It is aimed at the child's mask; a pointer to some other mask is kept.
    if (orig->cpus_ptr == &orig->cpus_mask)
        tsk->cpus_ptr = &tsk->cpus_mask;
    // The rcu_users references together own the single usage reference: when the second is
    // dropped, put_task_struct_rcu_user queues the callback that drops usage after a grace period.
    // Other holders add to usage directly.
    refcount_set(&tsk->rcu_users, 2);
    refcount_set(&tsk->usage, 1);
    tsk->wake_q.next = nullptr;
    tsk->worker_private = nullptr;
    tsk->splice_pipe = nullptr;
    tsk->task_frag.page = nullptr;  // the page's one reference stays the parent's
    tsk->bpf_storage = nullptr;  // storage belongs to one task, never inherited
    tsk->bpf_ctx = nullptr;
    // A fresh dirtying budget: 128 KiB before the first throttle check.
    tsk->nr_dirtied = 0;
    tsk->oom_reaper_list = nullptr;
    tsk->oom_reaper_timer = {};
    // The shift turns KiB into pages: with 4 KiB pages, 128 >> 2 is 32 pages.
    tsk->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
    tsk->dirty_paused_when = 0;
    return tsk;
}

void free_task_stack(task_struct* tsk)
{
    free_thread_stack(tsk->stack);
    tsk->stack = nullptr;
}

}  // namespace

// ---- Task records ---------------------------------------------------------

void set_max_threads(unsigned long pages)
{
    // An 8 KiB stack per thread, at most an eighth of memory.
    u64 threads = 0x3fffffff;
    // Tests whether the page count's bit length plus 13 still fits in 64 bits; if not, the ceiling
    // stays. Otherwise 32768 pages of 4 KiB, or 128 MiB, give 32768 * 4096 / 65536 = 2048 threads.
    if (64 - __builtin_clzll(u64(pages) | 1) + 13 <= 64)
        threads = u64(pages) * 4096 / 65536;
    // The floor applies to small memories: 4096 pages work out at 256 threads and are raised to
    // 600. The upper clamp also keeps the value within an int.
    if (threads < 600)
        threads = 600;
    if (threads > 0x3fffffff)
        threads = 0x3fffffff;
    max_threads = int(threads);
    // The boot task's process may run half of them, and queue as many
    // signals.
    init_signals.rlimits[RLIMIT_NPROC_INDEX][0] = init_signals.rlimits[RLIMIT_NPROC_INDEX][1] = u32(max_threads / 2);
    init_signals.rlimits[RLIMIT_SIGPENDING_INDEX][0] = init_signals.rlimits[RLIMIT_SIGPENDING_INDEX][1] =
        u32(max_threads / 2);
}

// Thread stacks come whole from the page allocator, so there is no stack
// cache to make.
void thread_stack_cache_init() {}

void fork_init()
{
    // A second call returns here, since the cache must be made only once and the limits would
    // otherwise be reset.
    if (task_struct_cachep)
        return;
    // Only the SPE register save area of the board's record may be copied
    // to or from user space.
    constexpr unsigned spe_area = offsetof(task_struct, thread) + offsetof(arch_thread_state, spe_high);
    constexpr unsigned spe_area_end =
        offsetof(task_struct, thread) + offsetof(arch_thread_state, spefscr) + sizeof(unsigned long);
    // SLAB_PANIC stops the boot if the cache cannot be made, so no error is checked here. The
    // usercopy window runs from spe_high to the end of spefscr; hardened copies that touch other
    // parts of a record are refused.
    task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(task_struct), 32, SLAB_PANIC | SLAB_ACCOUNT,
                                                    spe_area, spe_area_end - spe_area, nullptr);
    arch_task_cache_init();
    // Must come before the loop below, which takes half of the max_threads worked out here.
    set_max_threads(totalram_pages());
    // The initial namespace's per-user object limits follow the thread
    // limit; its resource maxima do not bound anything.
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        init_user_ns.ucount_max[i] = max_threads / 2;
    for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++)
        init_user_ns.rlimit_max[i] = 0x7fffffff;
}

void proc_caches_init()
{
    if (sighand_cachep)
        return;
    // SLAB_TYPESAFE_BY_RCU keeps the memory a sighand_struct during an RCU read section, even
    // after it is freed. It may by then be another process's table, so a reader has to check again
    // after locking it.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                  nullptr);
    nsproxy_cache_init();
    mm_cache_init();
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0,
                                       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    mmap_init();
}

int nr_processes() { return process_counts; }

// "threads-max": max_threads within [1, 0x3fffffff]; a refused write changes
// nothing.
int sysctl_max_threads(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    static constexpr int min_threads = 1, max_threads_limit = 0x3fffffff;
    // The handler works on a local copy of the table and value, with the limits added there.
    // max_threads is stored only after a valid write, which is also why the registered entry needs
    // no data pointer.
    int threads = max_threads;
    ctl_table t = *table;
    t.data = &threads;
    t.maxlen = sizeof(threads);
    t.extra1 = const_cast<int*>(&min_threads);
    t.extra2 = const_cast<int*>(&max_threads_limit);
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    max_threads = threads;
    return 0;
}

namespace {

constinit ctl_table fork_sysctl_table[] = {
    {.procname = "threads-max", .maxlen = sizeof(int), .mode = 0644, .proc_handler = sysctl_max_threads},
};

__init int fork_sysctl_init()
{
    register_sysctl_init("kernel", fork_sysctl_table, "fork_sysctl_table");
    return 0;
}
subsys_initcall(fork_sysctl_init);

}  // namespace

// Returns null on failure. On success only the wait queue is set up; the count and the actions are
// the caller's to fill.
sighand_struct* sighand_alloc() { return static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL)); }

void __cleanup_sighand(sighand_struct* sighand)
{
    // The last user detaches signalfd waiters before the memory goes back, because the queue they
    // sit on lives inside it.
    if (refcount_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

void set_task_stack_end_magic(task_struct* tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

void exit_task_stack_account(task_struct*) { account_kernel_stack(-1); }

// A count that would overflow saturates with a warning: the stack is then
// leaked, never freed under a reader.
bool try_get_task_stack(task_struct* task) { return refcount_inc_not_zero(&task->stack_refcount); }

void put_task_stack(task_struct* tsk)
{
    // Only the last reference goes on to free. If the task is not yet TASK_DEAD the stack is kept,
    // since it could still be running on it.
    if (!refcount_dec_and_test(&tsk->stack_refcount))
        return;
    if (WARN_ON(READ_ONCE(tsk->state) != TASK_DEAD))
        return;
    // The stack's own memory carries the callback record of its freeing.
    auto* rh = ::new (tsk->stack) rcu_head{};
    // The pointer is cleared before the callback is queued, so the record no longer leads to a
    // stack that is about to go. The pages stay until a grace period has passed.
    tsk->stack = nullptr;
    call_rcu(rh, thread_stack_free_rcu);
}

void free_task(task_struct* tsk)
{
    // Last step of a record's life. The stack must already be gone, with its count at zero, and
    // the parts that are found through the record are freed before the record itself.
    WARN_ON(tsk->user_cpus_ptr);
    WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
    arch_release_task_struct(tsk);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    bpf_task_storage_free(tsk);
    kfree(tsk->pi_state_cache);  // the spare PI state, a plain allocation
    kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(task_struct* tsk)
{
    // Reached when usage has dropped to zero. The task must have exited and must not be the one
    // running. Its signal_struct can outlive it, because each thread of the group holds one sigcnt
    // and only the last frees it.
    WARN_ON(!tsk->exit_state);
    WARN_ON(refcount_read(&tsk->usage));
    WARN_ON(tsk == current);
    exit_creds(tsk);
    if (refcount_dec_and_test(&tsk->signal->sigcnt))
        free_signal_struct(tsk->signal);
    free_task(tsk);
}

void __put_task_struct_rcu_cb(rcu_head* rhp)
{
    __put_task_struct(reinterpret_cast<task_struct*>(reinterpret_cast<char*>(rhp) - offsetof(task_struct, rcu)));
}

void put_task_struct_rcu_user(task_struct* task)
{
    // The last drop waits for a grace period, so a reader that found the task in an RCU list can
    // finish with the record.
    if (refcount_dec_and_test(&task->rcu_users))
        call_rcu(task_rcu_head(task), delayed_put_task_struct);
}

// ---- Creation -------------------------------------------------------------

task_struct* copy_process(pid* wanted_pid, int trace, int, kernel_clone_args* args)
{
    u64 clone_flags = args->flags;
    task_struct* cur = current;

    // The flag checks come before anything is allocated and so return directly. A child cannot
    // share a file-system context while getting its own mount or user namespace, and the next
    // checks make thread imply shared handlers, and shared handlers imply shared memory.
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return ERR_PTR<task_struct>(-EINVAL);
    // GRP_UNKILLABLE is set below for the first process of a PID namespace. Its CLONE_PARENT child
    // would be a sibling outside its care, so that is refused.
    if ((clone_flags & CLONE_PARENT) && (cur->signal->group_flags & GRP_UNKILLABLE))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
        return ERR_PTR<task_struct>(-EINVAL);
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_DETACHED | CLONE_THREAD)))
        return ERR_PTR<task_struct>(-EINVAL);
    // A thread lives in its process's PID namespace, so its creator must
    // still be in the namespace its children get.
    if ((clone_flags & CLONE_THREAD) && cur->nsproxy->pid_for_children != task_active_pid_ns(cur))
        return ERR_PTR<task_struct>(-EINVAL);

    // Signals sent to the caller's process group or session while it forks
    // are recorded here for the child too.
    struct collector_link {
        fork_signal_collector c = {};
        bool linked = false;
        // Unlinks the collector on each early or failing return. It sits on this stack frame, so
        // leaving it on the list would let a later signal write to dead memory. The successful
        // path unlinks it itself and clears linked.
        ~collector_link()
        {
            if (linked) {
                unsigned long irq = local_irq_save();
                list_del(&c.node);
                local_irq_restore(irq);
            }
        }
    } collector;
    {
        unsigned long irq = local_irq_save();
        // The collector is linked before pending signals are recomputed, with interrupts off. A
        // signal that came earlier shows up in TIF_SIGPENDING and restarts the call; a later group
        // signal is recorded for the child. A new thread needs no collector, as it shares the
        // signal state.
        if (!(clone_flags & CLONE_THREAD)) {
            list_add(&collector.c.node, &cur->signal->fork_collectors);
            collector.linked = true;
        }
        recalc_sigpending();
        local_irq_restore(irq);
    }
    if (cur->ti.flags & TIF_SIGPENDING)
        return ERR_PTR<task_struct>(-ERESTARTNOINTR);

    task_struct* p = dup_task_struct(cur);
    if (!p)
        return ERR_PTR<task_struct>(-ENOMEM);
    // These are declared before the first goto because C++ forbids jumping forward past an
    // initialised variable in the same scope. New locals with initialisers belong here or inside a
    // block of their own.
    long retval;
    pid* newpid = nullptr;
    file* pidfile = nullptr;
    int pidfd = -1;

    p->flags &= ~PF_KTHREAD;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->user_worker) {
        p->flags |= PF_USER_WORKER;
        // Blocks every signal except SIGKILL and SIGSTOP, so a user worker can still be killed or
        // stopped.
        siginitsetinv(&p->blocked, sigmask(SIGKILL) | sigmask(SIGSTOP));
    }
    if (args->io_thread)
        p->flags |= PF_IO_WORKER;
    if (args->name) {
        memset(p->comm, 0, sizeof(p->comm));
        strscpy(p->comm, args->name, sizeof(p->comm));
    }
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
    p->pi_top_task = nullptr;

    retval = copy_creds(p, static_cast<unsigned long>(clone_flags));
    if (retval < 0)
        goto bad_fork_free;
    // Serves both limit tests that follow. Going over the per-user limit is forgiven for the root
    // user and for holders of either capability; the system-wide max_threads is not.
    retval = -EAGAIN;
    if (is_rlimit_overlimit(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC,
                            cur->signal->rlimits[RLIMIT_NPROC_INDEX][0]) &&
        p->objective_cred->user != &root_user_record && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
        goto bad_fork_cleanup_count;
    cur->flags &= ~PF_NPROC_EXCEEDED;
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    // Drops marks that describe the creator and not the child, then records that the child has not
    // yet called exec.
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    rcu_copy_process(p);
    p->vfork_done = nullptr;
    init_sigpending(&p->pending);
    sigemptyset(&p->real_blocked);
    p->restore_sigmask = false;
    p->stop_siginfo = nullptr;
    p->ptrace_event_msg = 0;
    // A thread sharing the address space cannot share the alternate stack.
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        // With CLONE_VFORK as well, the caller waits while the child runs, so the child may keep
        // the alternate stack.
        p->altstack_sp = 0;
        p->altstack_size = 0;
        p->altstack_flags = SS_DISABLE;
    }
    // The child starts with no CPU time used, whatever the copied record says.
    p->utime = p->stime = p->gtime = 0;
    p->prev_cputime_ = {};
    posix_cputimers_init(&p->posix_cputimers);
    rt_mutex_init_task(p);
    futex_init_task(p);
    p->default_timer_slack_ns = cur->timer_slack_ns;
    p->io_context = nullptr;
    p->plug = nullptr;
    p->bio_list = nullptr;

    // Comes after the pointers copied from the creator were cleared in dup_task_struct, so the
    // child gets kthread data of its own.
    if (args->kthread && !set_kthread_struct(p)) {
        retval = -EAGAIN;
        goto bad_fork_cleanup_count;
    }
    p->pagefault_disabled = 0;

    retval = sched_fork(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_count;
    // From here the resources are taken in a fixed order, and each failure jumps to the label that
    // releases those already taken. A failing step cleans up after itself. A new step needs its
    // release at the matching place among the labels below.
    retval = copy_files(static_cast<unsigned long>(clone_flags), p, args->no_files);
    if (retval)
        goto bad_fork_cleanup_count;
    retval = copy_fs(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_files;
    shm_init_task(p);
    retval = copy_semundo(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_sighand(static_cast<unsigned long>(clone_flags), p, clone_flags);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_signal(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_namespaces(static_cast<unsigned long>(clone_flags), p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = copy_io(static_cast<unsigned long>(clone_flags), p, cur->io_context);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = copy_thread(p, args);
    if (retval)
        goto bad_fork_cleanup_io;

    // Only fork_idle passes the boot pid in. Otherwise the number comes from the child's nsproxy,
    // so copy_namespaces must have run: with CLONE_NEWPID the child is numbered in the new
    // namespace.
    if (wanted_pid != &init_struct_pid) {
        newpid = alloc_pid(p->nsproxy->pid_for_children, args->set_tid, args->set_tid_size);
        if (IS_ERR(newpid)) {
            retval = PTR_ERR(newpid);
            newpid = nullptr;
            goto bad_fork_cleanup_io;
        }
    } else {
        newpid = wanted_pid;
    }
    if (clone_flags & CLONE_PIDFD) {
        // The descriptor number is reserved and told to the caller now, while failure can still be
        // undone. The file is installed only at the end, so until then the number opens nothing.
        retval = __pidfd_prepare(newpid, O_RDWR | O_CLOEXEC, &pidfile);
        if (retval < 0)
            goto bad_fork_free_pid;
        pidfd = int(retval);
        retval = put_user(pidfd, args->pidfd);
        if (retval)
            goto bad_fork_put_pidfd;
    }

    user_disable_single_step(p);
    p->ti.flags &= ~(TIF_SYSCALL_TRACE | TIF_SYSCALL_EMU);
    p->pid = pid_nr(newpid);
    // A new process leads itself, so its tgid equals its pid. If process 100 creates a thread with
    // pid 101, the thread has pid 101 and tgid 100.
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = cur->group_leader;
        p->tgid = cur->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->task_works = nullptr;
    sched_cgroup_fork(p, args);
    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();

    {
        // Interrupts stay off from the choice of parent through the last tests to the final list
        // insertion, so code run from an interrupt on this CPU does not see a half-linked child.
        // Each early exit in this block must restore them first.
        unsigned long irq = local_irq_save();
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = cur->real_parent;
            p->parent_exec_id = cur->parent_exec_id;
            // A thread gets -1, which is no signal, as its end is not announced to the parent like
            // that of a process. With CLONE_PARENT the child is a sibling and reports as the
            // caller's group leader does.
            p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : cur->group_leader->exit_signal;
        } else {
            p->real_parent = cur;
            p->parent_exec_id = cur->self_exec_id;
            p->exit_signal = args->exit_signal;
        }
        // The PID namespace has stopped taking new members, so a child linked now would join a
        // namespace that is shutting down.
        if (!(ns_of_pid(newpid)->pid_allocated & PIDNS_ADDING)) {
            local_irq_restore(irq);
            retval = -ENOMEM;
            goto bad_fork_put_pidfd;
        }
        // A kill may have arrived since the first signal check. Testing again with interrupts off
        // keeps a dying caller from leaving a new child behind. This is the last point that can
        // fail.
        if (fatal_signal_pending(cur)) {
            local_irq_restore(irq);
            retval = -EINTR;
            goto bad_fork_put_pidfd;
        }
        for (auto& link : p->pid_links)
            INIT_HLIST_NODE(&link);
        // An idle task has pid number 0 and skips all linking and counting.
        if (p->pid) {
            ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);
            p->thread_pid = newpid;
            if (thread_group_leader(p)) {
                signal_struct* sig = p->signal;
                sig->pids[PIDTYPE_TGID] = newpid;
                sig->pids[PIDTYPE_PGID] = task_pid_type(cur, PIDTYPE_PGID);
                sig->pids[PIDTYPE_SID] = task_pid_type(cur, PIDTYPE_SID);
                // Number 1 in the pid's innermost namespace marks that namespace's first process.
                // It becomes the reaper there, and its group is marked unkillable.
                if (newpid->numbers[newpid->level].nr == 1) {
                    newpid->numbers[newpid->level].ns->child_reaper = p;
                    sig->group_flags |= GRP_UNKILLABLE;
                }
                // Hands over the group signals collected since the start. The collector is
                // unlinked further down with interrupts still off, so none can fall between the
                // two.
                sig->shared_pending.signal = collector.c.signal;
                // This reference is taken after the last failure exit, so the unwinding below has
                // no terminal to release.
                sig->tty = tty_kref_get(cur->signal->tty);
                signal_struct* psig = p->real_parent->signal;
                sig->has_child_subreaper = psig->has_child_subreaper || psig->is_child_subreaper;
                // Only group leaders join a parent's children list and the global task list.
                // Threads are reached through their group, which is why walk_process_tree visits
                // each thread's children.
                list_add_tail(&p->sibling, &p->real_parent->children);
                list_add_tail_rcu(&p->tasks, &init_task.tasks);
                attach_pid(p, PIDTYPE_TGID);
                attach_pid(p, PIDTYPE_PGID);
                attach_pid(p, PIDTYPE_SID);
                process_counts++;
            } else {
                signal_struct* sig = cur->signal;
                // A thread born during a group stop takes part in it.
                task_join_group_stop(p);
                // A thread raises the counts of the shared signal_struct only now. sigcnt keeps
                // the structure until the last thread's record is freed, while live follows the
                // threads still running.
                sig->nr_threads++;
                sig->quick_threads++;
                atomic_inc(&sig->live);
                refcount_inc(&sig->sigcnt);
                list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
                list_add_tail_rcu(&p->thread_node, &sig->thread_head);
            }
            attach_pid(p, PIDTYPE_PID);
            nr_threads++;
        }
        total_forks++;
        if (collector.linked) {
            list_del(&collector.c.node);
            collector.linked = false;
        }
        local_irq_restore(irq);
    }
    // Publishing the file gives it to the descriptor table, where other threads can use or close
    // it at once. It must therefore come after the last failure exit, because it cannot be taken
    // back.
    if (pidfile)
        fd_install(unsigned(pidfd), pidfile);
    sched_post_fork(p);
    // Another process in the same address space: both are chosen together
    // by the out-of-memory killer, so both get the same adjustment.
    if (p->mm && (clone_flags & (CLONE_VM | CLONE_THREAD | CLONE_VFORK)) == CLONE_VM) {
        mutex_guard guard(&oom_adj_mutex);
        set_bit(MMF_MULTIPROCESS, &p->mm->mm_flags);
        p->signal->oom_score_adj = cur->signal->oom_score_adj;
        p->signal->oom_score_adj_min = cur->signal->oom_score_adj_min;
    }
    return p;

// The labels run in the reverse order of the set-up and fall through, so each entry point also
// releases what was taken before it. retval must already hold the error.
bad_fork_put_pidfd:
    if (pidfile) {
        fput(pidfile);
        put_unused_fd(unsigned(pidfd));
    }
bad_fork_free_pid:
    // The boot pid belongs to no single child, so it is left alone.
    if (newpid && newpid != &init_struct_pid)
        free_pid(newpid);
bad_fork_cleanup_io:
    if (p->io_context)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        mmput(p->mm);
bad_fork_cleanup_signal:
    // A thread's signal pointer is still the caller's, with no count taken, and freeing it would
    // destroy the state of a live process.
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    if (p->files)
        put_files_struct(p->files);
bad_fork_cleanup_count:
    // The process charge has to be dropped before exit_creds, since the counts are reached through
    // the child's credentials.
    dec_rlimit_ucounts(p->objective_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    exit_creds(p);
bad_fork_free:
    // The child was never visible to others, so its stack and record are freed at once, without
    // the reference counts or a grace period.
    WRITE_ONCE(p->state, TASK_DEAD);
    exit_task_stack_account(p);
    refcount_set(&p->stack_refcount, 0);
    if (p->flags & PF_KTHREAD)
        free_kthread_struct(p);
    free_task_stack(p);
    kmem_cache_free(task_struct_cachep, p);
    return ERR_PTR<task_struct>(retval);
}

long kernel_clone(kernel_clone_args* args)
{
    u64 clone_flags = args->flags;
    // Both results would be written to the same user word, and the later one would overwrite the
    // first.
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_PARENT_SETTID) && args->pidfd == args->parent_tid)
        return -EINVAL;
    // The event a tracer asked to hear of, which also makes the child traced.
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if (args->exit_signal != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        // No event is reported unless the tracer asked for this kind. trace then stays 0 and
        // copy_process traces the child only if CLONE_PTRACE is set.
        if (!(current->ptrace_flags & pt_event_flag(trace)))
            trace = 0;
    }
    task_struct* p = copy_process(nullptr, trace, -1, args);
    // Every fork, made or refused, stirs the moment it ran into the input pool.
    add_device_randomness(nullptr, 0);
    if (IS_ERR(p))
        return PTR_ERR(p);
    // The pid is held because the child may run, exit and be reaped right after it is woken, while
    // the number and the pid are still needed for the return value and the tracer events.
    pid* pd = get_task_pid(p, PIDTYPE_PID);
    // The number as seen from the caller's PID namespace, which can differ from p->pid.
    long nr = pid_vnr(pd);
    if (clone_flags & CLONE_PARENT_SETTID) {
        // Leaves room for a four-byte int below the limit: the highest accepted address is
        // 0xbffffffc. A failed write is ignored, as the child already exists. The store comes
        // before the wake-up, so a child sharing the memory finds it in place.
        if (reinterpret_cast<unsigned long>(args->parent_tid) <= FORK_USER_TOP - 4) {
            int v = int(nr);
            (void)copy_to_user(args->parent_tid, &v, sizeof(v));
        }
    }
    // Lives on this stack and is reached through p->vfork_done, so it must be set up before the
    // child is woken and may complete it.
    completion vfork;
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        // Keeps the record valid after the child exits, since vfork_done may still have to be
        // cleared below.
        get_task_struct(p);
    }
    wake_up_new_task(p);
    if (trace)
        ptrace_event_pid(trace, pd);
    if (clone_flags & CLONE_VFORK) {
        // Nonzero means the parent was killed while it waited. The child's pointer is then
        // cleared, because this frame and the completion on it are about to disappear. The done
        // event is reported only after a normal end of the wait.
        bool killed = wait_for_completion_state(&vfork, unsigned(TASK_KILLABLE | TASK_FREEZABLE)) != 0;
        if (killed)
            p->vfork_done = nullptr;
        put_task_struct(p);
        if (!killed)
            ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pd);
    }
    put_pid(pd);
    return nr;
}

int kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags)
{
    kernel_clone_args args = {};
    // The low byte of flags carries the exit signal and is split off, as the legacy clone call
    // does. CLONE_VM avoids copying an address space, and CLONE_UNTRACED keeps a tracer from
    // picking the thread up.
    args.flags = (flags & ~CSIGNAL) | CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = int(flags & CSIGNAL);
    args.fn = fn;
    args.fn_arg = arg;
    args.name = name;
    args.kthread = 1;
    return int(kernel_clone(&args));
}

int user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    // Unlike kernel_thread this leaves args.kthread at 0, so copy_process clears PF_KTHREAD and
    // attaches no kthread data. The child starts in fn.
    kernel_clone_args args = {};
    args.flags = (flags & ~CSIGNAL) | CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = int(flags & CSIGNAL);
    args.fn = fn;
    args.fn_arg = arg;
    return int(kernel_clone(&args));
}

namespace {

int idle_dummy(void*) { return 0; }

}  // namespace

task_struct* fork_idle(int cpu)
{
    kernel_clone_args args = {};
    // Goes straight to copy_process, so the task is neither woken nor reported to a tracer. The
    // boot pid passed in keeps a new pid from being allocated.
    args.flags = CLONE_VM;
    args.kthread = 1;
    args.idle = 1;
    args.fn = idle_dummy;
    task_struct* task = copy_process(&init_struct_pid, 0, 0, &args);
    if (IS_ERR(task))
        return task;
    // An idle task is on no list of any pid and carries the boot pid.
    for (auto& link : task->pid_links)
        INIT_HLIST_NODE(&link);
    task->thread_pid = &init_struct_pid;
    // copy_process skipped the block that fills these for ordinary processes, so the group,
    // process group and session pids are set by hand.
    for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
        task->signal->pids[type] = &init_struct_pid;
    init_idle(task, cpu);
    return task;
}

long sys_fork(pt_regs*)
{
    kernel_clone_args args;
    clear_record(&args);
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long sys_vfork(pt_regs*)
{
    kernel_clone_args args = {};
    // The child borrows the caller's memory, and kernel_clone holds the caller until the child
    // lets go of it. This pair also lets the child keep the alternate signal stack.
    args.flags = CLONE_VFORK | CLONE_VM;
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long __do_sys_clone(unsigned long clone_flags, unsigned long newsp, int __user* parent_tidptr, unsigned long tls,
                    int __user* child_tidptr)
{
    kernel_clone_args args = {};
    // The cut to 32 bits drops the flags that only clone3 can pass, and the low byte goes to
    // exit_signal instead.
    args.flags = u32(clone_flags) & ~CSIGNAL;
    // One user pointer serves as both the pidfd slot and the parent's tid slot, which is why
    // kernel_clone refuses the two flags together.
    args.pidfd = parent_tidptr;
    args.child_tid = child_tidptr;
    args.parent_tid = parent_tidptr;
    args.exit_signal = int(clone_flags & CSIGNAL);
    args.stack = newsp;
    args.tls = tls;
    return kernel_clone(&args);
}

int copy_clone_args_from_kernel(kernel_clone_args* kargs, const void* uargs, size_t usize, int* kset_tid)
{
    if (usize > 4096)
        return -E2BIG;
    if (usize < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    // A caller built against a shorter record leaves the newer fields zero. A longer record is
    // accepted only if the bytes unknown here are zero; otherwise it asks for something that
    // cannot be honoured and gets -E2BIG.
    clone_args a = {};
    size_t n = usize < sizeof(a) ? usize : sizeof(a);
    memcpy(&a, uargs, n);
    for (size_t i = sizeof(a); i < usize; i++) {
        if (static_cast<const unsigned char*>(uargs)[i])
            return -E2BIG;
    }
    // Bounds the copy into kset_tid at the end, so the caller's array must have MAX_PID_NS_LEVEL
    // entries. The pointer and its count must be given together or not at all.
    if (a.set_tid_size > MAX_PID_NS_LEVEL)
        return -EINVAL;
    if (!a.set_tid && a.set_tid_size > 0)
        return -EINVAL;
    if (a.set_tid && !a.set_tid_size)
        return -EINVAL;
    if (a.exit_signal > 64)
        return -EINVAL;
    // The cgroup descriptor must fit an int, and the record must be long enough to contain the
    // field; otherwise a zero filled in here would pass for descriptor 0.
    if ((a.flags & CLONE_INTO_CGROUP) && (a.cgroup > 0x7fffffff || usize < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;
    *kargs = {};
    kargs->flags = a.flags;
    kargs->pidfd = reinterpret_cast<int __user*>(static_cast<unsigned long>(a.pidfd));
    kargs->child_tid = reinterpret_cast<int __user*>(static_cast<unsigned long>(a.child_tid));
    kargs->parent_tid = reinterpret_cast<int __user*>(static_cast<unsigned long>(a.parent_tid));
    kargs->exit_signal = int(a.exit_signal);
    kargs->stack = static_cast<unsigned long>(a.stack);
    kargs->stack_size = static_cast<unsigned long>(a.stack_size);
    kargs->tls = static_cast<unsigned long>(a.tls);
    kargs->set_tid_size = size_t(a.set_tid_size);
    kargs->cgroup = int(a.cgroup);
    // kargs keeps pointing at the caller's array, which must live as long as kargs is used. The
    // ids come from user memory even though the record itself was already copied in.
    kargs->set_tid = kset_tid;
    if (a.set_tid &&
        copy_from_user(kset_tid, reinterpret_cast<const void __user*>(static_cast<unsigned long>(a.set_tid)),
                       sizeof(int) * size_t(a.set_tid_size)))
        return -EFAULT;
    return 0;
}

bool clone3_args_valid(kernel_clone_args* kargs)
{
    // Besides judging the request, this changes kargs->stack from the lowest address to the top,
    // so it must be called just once per request.
    if (kargs->flags & ~(CLONE_INTO_CGROUP | CLONE_CLEAR_SIGHAND | 0xffffffffull))
        return false;
    // The low byte is the exit signal of the legacy calls, except the new
    // time namespace bit, which the namespace set-up judges.
    if (kargs->flags & (CLONE_DETACHED | (CSIGNAL & ~u64(CLONE_NEWTIME))))
        return false;
    if ((kargs->flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) == (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
        return false;
    // A thread or sibling takes its exit signal from the group, so one given here would be
    // ignored.
    if ((kargs->flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
        return false;
    if (!kargs->stack)
        return kargs->stack_size == 0;
    // Subtracting from the limit avoids an overflowing sum. Base 0xbffff000 with size 0x2000 is
    // refused because the highest base allowed is 0xbfffe000. A stack without a size is refused as
    // well.
    if (!kargs->stack_size || kargs->stack_size >= FORK_USER_TOP || kargs->stack > FORK_USER_TOP - kargs->stack_size)
        return false;
    // Base 0x10000000 with size 0x4000 becomes 0x10004000, where a stack that grows down begins.
    kargs->stack += kargs->stack_size;
    return true;
}

long __do_sys_clone3(clone_args __user* uargs, size_t size)
{
    if (size > 4096)
        return -E2BIG;
    if (size < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    unsigned char buf[CLONE_ARGS_SIZE_VER2 + 8];
    // At most the known record is copied into the buffer. The size passed on is this capped one,
    // as the bytes beyond it are tested here one by one.
    size_t n = size < CLONE_ARGS_SIZE_VER2 ? size : CLONE_ARGS_SIZE_VER2;
    if (copy_from_user(buf, uargs, n))
        return -EFAULT;
    // Bytes past the known record must be zero.
    for (size_t off = n; off < size; off++) {
        unsigned char c;
        if (copy_from_user(&c, reinterpret_cast<const char __user*>(uargs) + off, 1))
            return -EFAULT;
        if (c)
            return -E2BIG;
    }
    kernel_clone_args kargs;
    // kargs points into this array, which stays valid because kernel_clone finishes before the
    // function returns.
    int set_tid[MAX_PID_NS_LEVEL];
    int err = copy_clone_args_from_kernel(&kargs, buf, n, set_tid);
    if (err)
        return err;
    if (!clone3_args_valid(&kargs))
        return -EINVAL;
    return kernel_clone(&kargs);
}

long ksys_unshare(unsigned long unshare_flags)
{
    // The order of these steps matters, since each can trigger the next: CLONE_VM adds
    // CLONE_SIGHAND, which then adds CLONE_THREAD. A caller asking for a user namespace must
    // therefore be single-threaded.
    if (unshare_flags & CLONE_NEWUSER)
        unshare_flags |= CLONE_THREAD | CLONE_FS;
    if (unshare_flags & CLONE_VM)
        unshare_flags |= CLONE_SIGHAND;
    if (unshare_flags & CLONE_SIGHAND)
        unshare_flags |= CLONE_THREAD;
    if (unshare_flags & CLONE_NEWNS)
        unshare_flags |= CLONE_FS;
    constexpr unsigned long allowed = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                      CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWTIME;
    if (unshare_flags & ~allowed)
        return -EINVAL;
    task_struct* cur = current;
    // Threads, action tables and address spaces are never unshared: the
    // checks only let a caller pass that has them to itself.
    if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(cur))
        return -EINVAL;
    if ((unshare_flags & (CLONE_SIGHAND | CLONE_VM)) && refcount_read(&cur->sighand->count) > 1)
        return -EINVAL;
    if ((unshare_flags & CLONE_VM) && !current_is_single_threaded())
        return -EINVAL;
    // A new IPC namespace leaves the old one's undo list behind.
    if (unshare_flags & CLONE_NEWIPC)
        unshare_flags |= CLONE_SYSVSEM;
    // A new mount namespace moves the root and working directory of the
    // context into its copies: that is done on a copy of the context, so
    // that a later failure leaves the caller's own untouched.
    fs_struct* new_fs = nullptr;
    if ((unshare_flags & CLONE_FS) && cur->fs) {
        // The context is copied only if someone else uses it or a mount namespace will change it;
        // a sole user otherwise already has what was asked for.
        spin_lock(&cur->fs->lock);
        bool shared = cur->fs->users > 1;
        spin_unlock(&cur->fs->lock);
        if (shared || (unshare_flags & CLONE_NEWNS)) {
            new_fs = copy_fs_struct(cur->fs);
            if (!new_fs)
                return -ENOMEM;
        }
    }
    files_struct* new_fd = nullptr;
    // A table used by the caller alone is already private, so nothing is copied.
    if ((unshare_flags & CLONE_FILES) && cur->files && atomic_read(&cur->files->count) > 1) {
        new_fd = dup_fd(cur->files, nullptr);
        if (IS_ERR(new_fd)) {
            if (new_fs)
                free_fs_struct(new_fs);
            return PTR_ERR(new_fd);
        }
    }
    // Everything that can fail is prepared in local pointers before the caller is changed. A
    // failure releases these and leaves the caller as it was. The credentials come first, because
    // the new namespaces are created with them.
    cred* new_cred = nullptr;
    nsproxy* new_nsproxy = nullptr;
    int err = unshare_userns(unshare_flags, &new_cred);
    if (!err)
        err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs ? new_fs : cur->fs);
    if (!err && new_cred)
        err = set_cred_ucounts(new_cred);
    if (err) {
        if (new_nsproxy && !IS_ERR(new_nsproxy))
            free_nsproxy(new_nsproxy);
        if (new_cred)
            put_cred(new_cred);
        if (new_fd)
            put_files_struct(new_fd);
        if (new_fs)
            free_fs_struct(new_fs);
        return err;
    }
    // Undo adjustments apply when the undo list is left, and segments made
    // in the old namespace are orphaned.
    if (unshare_flags & CLONE_SYSVSEM)
        exit_sem(cur);
    if (unshare_flags & CLONE_NEWIPC)
        exit_shm(cur);
    if (new_nsproxy)
        switch_task_namespaces(cur, new_nsproxy);
    if (new_fs) {
        fs_struct* fs = cur->fs;
        spin_lock(&fs->lock);
        unsigned long irq = local_irq_save();
        cur->fs = new_fs;
        local_irq_restore(irq);
        // The old context may have had the caller as its only user, when the copy was made just
        // for the mount namespace. The count then reaches zero and it is freed, outside its own
        // lock.
        bool last = --fs->users == 0;
        spin_unlock(&fs->lock);
        if (last)
            free_fs_struct(fs);
    }
    if (new_fd) {
        unsigned long irq = local_irq_save();
        files_struct* old = cur->files;
        // The pointer is swapped with interrupts off, and the old table is released only
        // afterwards, so cur->files does not name a table that is being freed.
        cur->files = new_fd;
        local_irq_restore(irq);
        put_files_struct(old);
    }
    if (new_cred)
        commit_creds(new_cred);
    return 0;
}

int unshare_files()
{
    // Gives the caller a descriptor table of its own. A missing or unshared table needs no work,
    // and if the copy fails the caller keeps the old one.
    task_struct* cur = current;
    files_struct* old = cur->files;
    if (!old || atomic_read(&old->count) == 1)
        return 0;
    files_struct* copy = dup_fd(old, nullptr);
    if (IS_ERR(copy))
        return int(PTR_ERR(copy));
    unsigned long irq = local_irq_save();
    cur->files = copy;
    local_irq_restore(irq);
    put_files_struct(old);
    return 0;
}

void walk_process_tree(task_struct* top, proc_visitor visitor, void* data)
{
    // Visits the descendants of top's whole thread group depth first without recursion. The
    // visitor returns a negative value to stop the walk, zero to go on to the next sibling, or a
    // positive value to descend into that child first. It runs with interrupts off and so must not
    // sleep.
    task_struct* leader = top->group_leader;
    task_struct* parent = leader;
    task_struct* child = nullptr;
    irq_save_guard irq;
    for (;;) {
        // Every thread of parent's group, every child of each thread, from
        // the one after child (or the first).
        task_struct* t = child ? child->real_parent : parent;
        // On the way back up, child is the process just finished, so the scan resumes after it in
        // the list of the thread that is its real parent. After a descent child is null and the
        // scan starts at the first entry.
        list_head* pos = child ? child->sibling.next : t->children.next;
        bool descended = false;
        for (;;) {
            for (; pos != &t->children; pos = pos->next) {
                child = container_of(pos, task_struct, sibling);
                int res = visitor(child, data);
                if (res < 0)
                    return;
                if (res > 0) {
                    parent = child->group_leader;
                    child = nullptr;
                    descended = true;
                    break;
                }
            }
            if (descended)
                break;
            t = next_thread(t);
            // The circle of threads is complete when it returns to the leader; a group of one has
            // no other thread to try.
            if (t == parent->group_leader || thread_group_empty(parent))
                break;
            pos = t->children.next;
        }
        if (descended)
            continue;
        if (parent == leader)
            break;
        // This group is exhausted, so the walk climbs one level and treats the finished process as
        // the child to resume after. Reaching the starting leader ends it above.
        child = parent;
        parent = child->real_parent->group_leader;
    }
}

long __do_sys_set_tid_address(int __user* tidptr)
{
    task_struct* cur = current;
    // Replaces any earlier address, including the one clone set through CLONE_CHILD_CLEARTID. The
    // pointer is stored without a check, and the call returns the caller's own number and cannot
    // fail.
    cur->clear_child_tid = tidptr;
    return pid_vnr(task_pid(cur));
}

long sys_clone(pt_regs* regs)
{
    // The register order is flags, stack, parent tid, tls, child tid: tls comes before the child's
    // pointer.
    return __do_sys_clone(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg_ptr<int>(regs, 2),
                          syscall_arg(regs, 3), syscall_arg_ptr<int>(regs, 4));
}

long sys_clone3(pt_regs* regs)
{
    return __do_sys_clone3(syscall_arg_ptr<clone_args>(regs, 0), size_t(syscall_arg(regs, 1)));
}

long sys_unshare(pt_regs* regs) { return ksys_unshare(syscall_arg(regs, 0)); }

long sys_set_tid_address(pt_regs* regs) { return __do_sys_set_tid_address(syscall_arg_ptr<int>(regs, 0)); }

EXPORT_SYMBOL(__put_task_struct_rcu_cb);

}  // namespace orvek
