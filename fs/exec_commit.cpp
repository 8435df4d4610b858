// Program execution, second half: the point of no return (set-id
// credentials, de-threading, close-on-exec, the address-space switch, the
// dumpable mode, the command name), the new stack's final place, the
// dumpable mode itself with "suid_dumpable", and the command-name helpers.
#include <orvek/arch/atomic.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/binfmts.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/process_calls.h>
#include <orvek/ptrace.h>
#include <orvek/rculist.h>
#include <orvek/sched/arch.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>
#include <orvek/thread_state.h>
#include <orvek/tlb.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "exec_internal.h"

namespace orvek {

// ---- The dumpable mode ----

int suid_dumpable;

void set_dumpable(mm_struct* mm, int value)
{
    if (WARN_ON_ONCE(unsigned(value) > 2))
        return;
    // One compare-and-swap loop, so that concurrent changes of the other
    // flag bits survive.
    unsigned long old = READ_ONCE(mm->mm_flags);
    unsigned long want;
    do {
        want = (old & ~MMF_DUMP_MODE) | unsigned(value);
    } while (!try_cmpxchg(&mm->mm_flags, &old, want));
}

int get_dumpable(mm_struct* mm) { return int(READ_ONCE(mm->mm_flags) & MMF_DUMP_MODE); }

namespace {

int proc_dointvec_minmax_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

ctl_table fs_exec_sysctls[] = {
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_TWO)},
};

int exec_sysctls_initcall()
{
    init_fs_exec_sysctls();
    return 0;
}

}  // namespace

void init_fs_exec_sysctls() { register_sysctl_init("fs", fs_exec_sysctls, "fs_exec_sysctls"); }
fs_initcall(exec_sysctls_initcall);

// ---- The command name ----

void __set_task_comm(task_struct* tsk, const char* buf, bool)
{
    // At most 15 characters, the rest zero, so a reader racing with the
    // change always finds a terminated name.
    size_t n = strnlen(buf, TASK_COMM_LEN - 1);
    memcpy(tsk->comm, buf, n);
    memset(tsk->comm + n, 0, TASK_COMM_LEN - n);
}

char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk)
{
    if (!buf_size)
        return buf;
    size_t n = strnlen(tsk->comm, TASK_COMM_LEN - 1);
    if (n > buf_size - 1)
        n = buf_size - 1;
    memcpy(buf, tsk->comm, n);
    memset(buf + n, 0, buf_size - n);
    return buf;
}

// ---- Dump permission ----

void would_dump(bprm* b, file* f)
{
    inode* ino = file_inode(f);
    mnt_idmap* idmap = mnt_idmap_of(f->f_path.mnt);
    if (inode_permission(idmap, ino, MAY_READ) >= 0)
        return;
    b->exec_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
    // Only a namespace privileged over the file's owner and group may see
    // the memory of a program it could not read.
    user_namespace* user_ns = b->new_mm->user_ns;
    user_namespace* old = user_ns;
    while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, idmap, ino))
        user_ns = user_ns->parent;
    if (old != user_ns) {
        b->new_mm->user_ns = get_user_ns(user_ns);
        put_user_ns(old);
    }
}

namespace {

// ---- Set-id credentials ----

void bprm_fill_uid(bprm* b, file* f)
{
    if (!mnt_may_suid(f->f_path.mnt))
        return;
    if (READ_ONCE(current->atomic_flags) & (1ul << PFA_NO_NEW_PRIVS))
        return;
    inode* ino = file_inode(f);
    umode_t mode = READ_ONCE(ino->i_mode);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;
    mnt_idmap* idmap = mnt_idmap_of(f->f_path.mnt);
    // The mode and owner may have changed since the open: read them again
    // under the inode lock, with the execute check.
    inode_lock(ino);
    mode = ino->i_mode;
    kuid_t uid = vfsuid_into_kuid(i_uid_into_vfsuid(idmap, ino));
    kgid_t gid = vfsgid_into_kgid(i_gid_into_vfsgid(idmap, ino));
    int err = inode_permission(idmap, ino, MAY_EXEC);
    inode_unlock(ino);
    if (err)
        return;
    cred* nw = b->new_cred;
    if (from_kuid(nw->user_ns, uid) == INVALID_UID || from_kgid(nw->user_ns, gid) == INVALID_GID)
        return;
    if (mode & S_ISUID) {
        b->personality_clear |= PER_CLEAR_ON_SETID;
        nw->euid = uid;
    }
    if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {  // set-group-id with group execute
        b->personality_clear |= PER_CLEAR_ON_SETID;
        nw->egid = gid;
    }
}

int bprm_creds_from_file(bprm* b)
{
    file* f = b->creds_from_execfd ? b->exec_file : b->file;
    bprm_fill_uid(b, f);
    return cap_bprm_creds_from_file(b, f);
}

// ---- Becoming the only thread ----

int de_thread(task_struct* tsk)
{
    signal_struct* sig = tsk->signal;
    if (thread_group_empty(tsk))
        goto no_thread_group;
    {
        unsigned long irq = local_irq_save();
        if ((sig->group_flags & GRP_EXITING) || sig->exec_task) {
            local_irq_restore(irq);
            return -EAGAIN;
        }
        sig->exec_task = tsk;
        sig->notify_count = zap_other_threads(tsk);
        // A non-leader also waits for the leader's exit below.
        if (!thread_group_leader(tsk))
            sig->notify_count--;
        while (sig->notify_count) {
            __set_current_state(TASK_KILLABLE);
            local_irq_restore(irq);
            schedule();
            if (__fatal_signal_pending(tsk))
                goto killed;
            irq = local_irq_save();
        }
        local_irq_restore(irq);
    }
    if (!thread_group_leader(tsk)) {
        task_struct* leader = tsk->group_leader;
        for (;;) {
            unsigned long irq = local_irq_save();
            sig->notify_count = -1;
            if (leader->exit_state) {
                local_irq_restore(irq);
                break;
            }
            __set_current_state(TASK_KILLABLE);
            local_irq_restore(irq);
            schedule();
            if (__fatal_signal_pending(tsk))
                goto killed;
        }
        unsigned long irq = local_irq_save();
        tsk->start_time = leader->start_time;
        tsk->start_boottime = leader->start_boottime;
        // The caller takes the leader's ids and place; the old leader
        // leaves with the caller's thread id.
        exchange_tids(tsk, leader);
        transfer_pid(leader, tsk, PIDTYPE_TGID);
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);
        list_replace_rcu(&leader->tasks, &tsk->tasks);
        list_replace_init(&leader->sibling, &tsk->sibling);
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        if (leader->ptrace_flags)
            __wake_up_parent(leader, leader->tracer);
        local_irq_restore(irq);
        release_task(leader);
    }
    sig->exec_task = nullptr;
    sig->notify_count = 0;
no_thread_group:
    tsk->exit_signal = SIGCHLD;
    BUG_ON(!thread_group_leader(tsk));
    return 0;
killed:
    sig->exec_task = nullptr;
    sig->notify_count = 0;
    return -EAGAIN;
}

// ---- The address-space switch ----

int exec_mmap(mm_struct* mm)
{
    task_struct* tsk = current;
    mm_struct* old_mm = current->mm;
    // A task without a map of its own (the first program's start) has no
    // thread-id word or vfork waiter tied to one.
    if (old_mm)
        exec_mm_release(tsk, old_mm);
    int ret = down_write_killable(&tsk->signal->exec_update_lock);
    if (ret)
        return ret;
    if (old_mm) {
        ret = mmap_read_lock_killable(old_mm);
        if (ret) {
            up_write(&tsk->signal->exec_update_lock);
            return ret;
        }
    }
    unsigned long irq = local_irq_save();
    // The new program starts with no membarrier registration, and the run
    // queue's mirror follows the new address space.
    membarrier_exec_mmap(mm);
    mm_struct* active_mm = tsk->active_mm;
    tsk->active_mm = mm;
    tsk->mm = mm;
    switch_mm_irqs_off(active_mm, mm, tsk);
    local_irq_restore(irq);
    if (old_mm) {
        mmap_read_unlock(old_mm);
        update_hiwater_rss(old_mm);
        if (tsk->signal->maxrss < old_mm->peak_rss)
            tsk->signal->maxrss = old_mm->peak_rss;
        mmput(old_mm);
    } else if (active_mm && active_mm != mm) {
        mmdrop(active_mm);
    }
    return 0;
}

// A private copy of a shared signal-handler table.
int unshare_sighand(task_struct* me)
{
    sighand_struct* oldsighand = me->sighand;
    if (refcount_read(&oldsighand->count) == 1)
        return 0;
    sighand_struct* newsighand = sighand_alloc();
    if (!newsighand)
        return -ENOMEM;
    refcount_set(&newsighand->count, 1);
    unsigned long irq = local_irq_save();
    memcpy(newsighand->actions, oldsighand->actions, sizeof(newsighand->actions));
    me->sighand = newsighand;
    local_irq_restore(irq);
    __cleanup_sighand(oldsighand);
    return 0;
}

}  // namespace

int begin_new_exec(bprm* b)
{
    task_struct* me = current;
    int retval = bprm_creds_from_file(b);
    if (retval)
        return retval;

    // From here the old program is gone whatever happens.
    b->committed = 1;

    retval = de_thread(me);
    if (retval)
        return retval;
    posix_cpu_timers_exit(me);
    exit_itimers(me);
    flush_itimer_signals();

    if (me->fs)
        me->fs->in_exec = 0;

    retval = unshare_files();
    if (retval)
        return retval;
    do_close_on_exec(me->files);
    retval = set_mm_exe_file(b->new_mm, b->file);
    if (retval)
        return retval;

    would_dump(b, b->file);
    if (b->pass_execfd)
        would_dump(b, b->exec_file);

    acct_arg_size(b, 0);
    retval = exec_mmap(b->new_mm);
    if (retval)
        return retval;
    b->new_mm = nullptr;

    retval = exec_task_namespaces();
    if (retval)
        goto out_unlock;

    retval = unshare_sighand(me);
    if (retval)
        goto out_unlock;

    me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
    flush_thread();
    me->personality &= ~b->personality_clear;

    // A privileged program does not inherit the caller's death signal or an
    // unbounded stack.
    if (b->secure_exec) {
        me->pdeath_signal = 0;
        if (b->stack_limit[0] > 0x800000)
            b->stack_limit[0] = 0x800000;
    }

    me->altstack_sp = 0;
    me->altstack_size = 0;

    {
        const cred* old = current_cred();
        if ((b->exec_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || old->uid != old->euid || old->gid != old->egid)
            set_dumpable(me->mm, suid_dumpable);
        else
            set_dumpable(me->mm, int(SUID_DUMP_USER));
    }

    if (b->comm_from_dentry)
        __set_task_comm(me, reinterpret_cast<const char*>(b->file->f_path.dentry->d_name.name), true);
    else
        __set_task_comm(me, kbasename(b->filename), true);

    me->self_exec_id++;
    flush_signal_handlers(me, 0);

    retval = set_cred_ucounts(b->new_cred);
    if (retval < 0)
        goto out_unlock;
    commit_creds(b->new_cred);
    b->new_cred = nullptr;

    if (b->pass_execfd) {
        retval = get_unused_fd_flags(0);
        if (retval < 0)
            goto out_unlock_mutex;
        fd_install(unsigned(retval), b->exec_file);
        b->exec_file = nullptr;
        b->exec_fd = retval;
    }
    return 0;

out_unlock_mutex:
    // The credentials are committed: free_bprm no longer releases the mutex.
    up_write(&me->signal->exec_update_lock);
    mutex_unlock(&me->signal->cred_guard_mutex);
    return retval;
out_unlock:
    up_write(&me->signal->exec_update_lock);
    return retval;
}

void setup_new_exec(bprm* b)
{
    task_struct* me = current;
    arch_pick_mmap_layout(me->mm, b->stack_limit[0]);
    arch_setup_new_exec();
    me->mm->task_size = TASK_SIZE;
    up_write(&me->signal->exec_update_lock);
    mutex_unlock(&me->signal->cred_guard_mutex);
}

void finalize_exec(bprm* b)
{
    // Both words go back, so that a limit changed from outside during the
    // exec cannot leave the current value above the maximum.
    u32* rlim = current->signal->rlimits[RLIMIT_STACK_INDEX];
    rlim[0] = u32(b->stack_limit[0]);
    rlim[1] = u32(b->stack_limit[1]);
}

// ---- The new stack ----

namespace {

// Moves the stack VMA down by shift: the VMA is extended down to its new
// start, its page tables moved, and the vacated top freed and trimmed.
int shift_arg_pages(vm_area_struct* vma, unsigned long shift)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start;
    unsigned long old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift;
    unsigned long new_end = old_end - shift;
    BUG_ON(new_start > new_end);

    VMA_ITERATOR(vmi, mm, new_start);
    if (vma != vma_next(&vmi))
        return -EFAULT;
    if (vma_expand(&vmi, vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    vm_area_struct* next = find_vma(mm, old_end);
    if (new_end > old_start) {
        // The old and new ranges overlap: only the top above both goes.
        free_pgd_range(&tlb, new_end, old_end, new_end, next ? next->vm_start : 0);
    } else {
        free_pgd_range(&tlb, old_start, old_end, new_end, next ? next->vm_start : 0);
    }
    tlb_finish_mmu(&tlb);

    return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

bool exec_stack_warned = false;

}  // namespace

int setup_arg_pages(bprm* b, unsigned long stack_top, int executable_stack)
{
    mm_struct* mm = current->mm;
    vm_area_struct* vma = b->stack_vma;
    stack_top = arch_align_stack(stack_top);
    stack_top = (stack_top + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr)
        return -ENOMEM;

    unsigned long stack_shift = vma->vm_end - stack_top;
    b->arg_pos -= stack_shift;
    mm->args_start = b->arg_pos;
    b->execfn_pos -= stack_shift;

    if (mmap_write_lock_killable(mm))
        return -EINTR;

    unsigned long vm_flags = exec_stack_flags();
    if (executable_stack == EXSTACK_ENABLE_X)
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VM_EXEC;
    vm_flags |= mm->default_vm_flags;
    vm_flags |= VM_STACK_INCOMPLETE_SETUP;

    int ret;
    {
        VMA_ITERATOR(vmi, mm, vma->vm_start);
        vm_area_struct* prev = nullptr;
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        ret = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
        tlb_finish_mmu(&tlb);
        if (ret)
            goto out_unlock;
        BUG_ON(prev != vma);
    }

    if (vma->vm_flags & VM_EXEC) {
        if (!exec_stack_warned) {
            exec_stack_warned = true;
            pr_warn("process '%pD4' started with executable stack\n", b->file);
        }
    }

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            goto out_unlock;
    }

    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
    mm->stack_start = b->arg_pos;

    {
        unsigned long stack_expand = EXEC_STACK_EXPAND;
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = b->stack_limit[0] & ~(PAGE_SIZE - 1);
        stack_expand = stack_expand < rlim_stack ? stack_expand : rlim_stack;
        unsigned long stack_base;
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - stack_expand;
        ret = expand_stack_locked(vma, stack_base);
        if (ret)
            ret = -EFAULT;
    }

out_unlock:
    mmap_write_unlock(mm);
    return ret;
}

}  // namespace orvek
