// prctl: reads and changes properties of the calling task, its process and
// its address space. The capability layer sees every option first.
#include <orvek/arch/atomic.h>
#include <orvek/arch/ptrace.h>
#include <orvek/binfmts.h>
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/coredump.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/page_layout.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/process_calls.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/thread_state.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// One dispatcher takes an option number and four raw words, offers them to the capability layer,
// and handles what that layer leaves over. Small options are settled inside the switch, larger
// ones in the helpers before it. State lives in the calling task, in its shared signal structure
// or in its address space, so an option may affect one thread or the whole process. Many options
// insist that unused arguments are zero. The constant here is the highest signal number accepted
// as a parent-death signal.
constexpr unsigned long MAX_SIGNAL = 64;

// Task flags the options change.
constexpr unsigned int PF_MCE_PROCESS = 0x00000080;
// This bit has meaning only together with PF_MCE_PROCESS, which says that the task has a policy of
// its own.
constexpr unsigned int PF_MCE_EARLY = 0x08000000;
constexpr unsigned int PF_IO_FLUSHER = 0x00180000;  // no I/O in reclaim, no throttling by writeback

// PR_MCE_KILL arguments.
constexpr unsigned long PR_MCE_KILL_CLEAR = 0;
constexpr unsigned long PR_MCE_KILL_SET = 1;
// These three are values of the third argument, while clear and set belong to the second, so the
// numbers 0 and 1 are used in both places.
constexpr unsigned long PR_MCE_KILL_LATE = 0;
constexpr unsigned long PR_MCE_KILL_EARLY = 1;
constexpr unsigned long PR_MCE_KILL_DEFAULT = 2;

// PR_SET_MDWE bits.
constexpr unsigned long PR_MDWE_REFUSE_EXEC_GAIN = 1;
constexpr unsigned long PR_MDWE_NO_INHERIT = 2;

// The MMF names are bit numbers; the constants here turn them into masks for the flag helpers
// below.
constexpr unsigned long MMF_THP_DISABLE_BIT = 1ul << MMF_NO_HUGE_PAGES;
constexpr unsigned long MMF_DENY_WX_BIT = 1ul << MMF_DENY_WX;
constexpr unsigned long MMF_DENY_WX_NO_INHERIT_BIT = 1ul << MMF_DENY_WX_NO_INHERIT;

int put_word(u32 value, unsigned long at)
{
    if (at > LAST_USER_WORD || put_user(value, user_ptr<u32>(at)))
        return -EFAULT;
    return 0;
}

unsigned long mm_flags_of(mm_struct* mm) { return READ_ONCE(mm->mm_flags); }
// Threads sharing the address space may change other flags at the same moment, so the update is
// one atomic operation; a separate load and store could lose their bits.
void mm_flags_or(mm_struct* mm, unsigned long bits) { fetch_or(&mm->mm_flags, bits); }
// The argument is the set of bits to keep, so callers pass the complement of what they want
// cleared.
void mm_flags_and(mm_struct* mm, unsigned long bits) { fetch_and(&mm->mm_flags, bits); }

unsigned long mdwe_bits(mm_struct* mm)
{
    unsigned long f = mm_flags_of(mm);
    // The address-space flags and the prctl bits are numbered independently, so each one is
    // translated by itself.
    return ((f & MMF_DENY_WX_BIT) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) | ((f & MMF_DENY_WX_NO_INHERIT_BIT) ? PR_MDWE_NO_INHERIT : 0);
}

int prctl_set_mdwe(unsigned long bits, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg3 || arg4 || arg5)
        return -EINVAL;
    if (bits & ~(PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT))
        return -EINVAL;
    // The no-inherit bit only qualifies the refusal, so asking for it alone (bits 2) is invalid,
    // while 0, 1 and 3 pass.
    if ((bits & PR_MDWE_NO_INHERIT) && !(bits & PR_MDWE_REFUSE_EXEC_GAIN))
        return -EINVAL;
    unsigned long current_bits = mdwe_bits(current->mm);
    // Once set, the choice is fixed for this address space: with 1 in force, both 0 and 3 give
    // -EPERM, and repeating 1 succeeds.
    if (current_bits && current_bits != bits)
        return -EPERM;
    if (bits & PR_MDWE_NO_INHERIT)
        mm_flags_or(current->mm, MMF_DENY_WX_NO_INHERIT_BIT);
    if (bits & PR_MDWE_REFUSE_EXEC_GAIN)
        mm_flags_or(current->mm, MMF_DENY_WX_BIT);
    return 0;
}

int prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg4 || arg5)
        return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3)
            return -EINVAL;
        // PF_MCE_EARLY may stay set, because PR_MCE_KILL_GET looks at PF_MCE_PROCESS first and
        // reports the default when it is clear.
        current->flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        current->flags |= PF_MCE_PROCESS;
        if (arg3 == PR_MCE_KILL_EARLY)
            current->flags |= PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE)
            current->flags &= ~PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT)
            current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

int prctl_get_auxv(unsigned long addr, unsigned long len)
{
    mm_struct* mm = current->mm;
    if (len) {
        // At most the caller's buffer length is copied, but the full size is always returned. A
        // caller can thus pass length 0 to learn the size, or notice that its copy was cut short.
        unsigned long size = len < PRCTL_AUXV_SIZE ? len : PRCTL_AUXV_SIZE;
        if (copy_to_user(user_ptr<void>(addr), mm->saved_auxv, size))
            return -EFAULT;
    }
    return int(PRCTL_AUXV_SIZE);
}

bool user_address_ok(unsigned long addr) { return addr < TASK_SIZE && addr >= mmap_min_addr; }

// The eleven boundaries that PR_SET_MM changes one at a time.
struct mm_bounds {
    unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack, arg_start, arg_end,
        env_start, env_end;
};

int validate_bounds(const mm_bounds& b)
{
    // All eleven values are tested, not just the one being changed, so a single unacceptable old
    // boundary also makes the request fail.
    const unsigned long values[] = {b.start_code, b.end_code, b.start_data, b.end_data, b.start_brk, b.brk,
                                    b.start_stack, b.arg_start, b.arg_end, b.env_start, b.env_end};
    for (unsigned long v : values)
        if (!user_address_ok(v))
            return -EINVAL;
    // The code area must not be empty, whereas data, heap, arguments and environment may have
    // equal start and end. These tests also keep the subtractions below from wrapping.
    if (b.start_code >= b.end_code || b.start_data > b.end_data || b.start_brk > b.brk ||
        b.arg_start > b.arg_end || b.env_start > b.env_end)
        return -EINVAL;
    // Heap and initialised data count together against the limit: 0x3000 bytes of heap and 0x1000
    // of data need a limit of at least 0x4000.
    u64 data = u64(b.brk - b.start_brk) + u64(b.end_data - b.start_data);
    if (data > current->signal->rlimits[RLIMIT_DATA_INDEX][0])
        return -EINVAL;
    return 0;
}

// The new executable must be a regular file the caller may execute, on a
// mount that allows execution.
int prctl_set_mm_exe_file(mm_struct* mm, unsigned int fd)
{
    file* exe = fget(fd);
    if (!exe)
        return -EBADF;
    inode* ino = exe->f_path.dentry->d_inode;
    // This error stands for a missing inode, a file that is not regular and a mount without
    // execution. Later steps overwrite it with their own result.
    int err = -EACCES;
    if (ino && S_ISREG(ino->i_mode) && !path_noexec(&exe->f_path)) {
        err = inode_permission(exe->f_path.mnt->mnt_idmap, ino, MAY_EXEC);
        if (!err)
            err = replace_mm_exe_file(mm, exe);
    }
    // fget took a reference, so every path after it has to arrive here to give it back.
    fput(exe);
    return err;
}

}  // namespace

int propagate_has_child_subreaper(task_struct* p, void*)
{
    // Used as the visitor when a process becomes a child subreaper. A process already marked, or
    // one whose number is 1 in the innermost namespace of its pid, is left unchanged and answered
    // with 0; a newly marked one returns 1.
    pid* tp = task_pid(p);
    bool ns_init = tp && tp->numbers[tp->level].nr == 1;
    if (p->signal->has_child_subreaper || ns_init)
        return 0;
    p->signal->has_child_subreaper = true;
    return 1;
}

// Both speculation options end in -EINVAL whatever they are asked.
int arch_prctl_spec_ctrl_get(task_struct*, unsigned long) { return -EINVAL; }
int arch_prctl_spec_ctrl_set(task_struct*, unsigned long, unsigned long) { return -EINVAL; }

int prctl_set_auxv(mm_struct* mm, unsigned long addr, unsigned long len)
{
    static_assert(sizeof(mm->saved_auxv) == PRCTL_AUXV_SIZE);
    if (len > PRCTL_AUXV_SIZE)
        return -EINVAL;
    // The vector is gathered in a zeroed local buffer first. A failed copy therefore leaves the
    // saved one untouched, and a short vector replaces the whole of it, with zeros after the
    // supplied part.
    unsigned long user_auxv[PRCTL_AUXV_SIZE / sizeof(unsigned long)] = {};
    if (len && copy_from_user(user_auxv, user_ptr<const void>(addr), len))
        return -EFAULT;
    // The vector always ends with an AT_NULL pair.
    constexpr unsigned words = PRCTL_AUXV_SIZE / sizeof(unsigned long);
    user_auxv[words - 2] = 0;
    user_auxv[words - 1] = 0;
    memcpy(mm->saved_auxv, user_auxv, PRCTL_AUXV_SIZE);
    return 0;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    // Only the listed options have a use for arg4, for instance as the length of the new auxiliary
    // vector; for the others it must be zero.
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    mm_struct* mm = current->mm;
    // For this option addr carries a file descriptor, so it must be handled before the address
    // range check, which would reject small numbers.
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, unsigned(addr));
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);
    if (!user_address_ok(addr))
        return -EINVAL;

    mmap_read_lock(mm);
    vm_area_struct* vma = find_vma(mm, addr);
    // The request is tried on a local copy, so a rejected value never reaches the address space.
    // The initialisers are positional and all of one type: their order must match mm_bounds, and
    // the compiler would not notice a swap.
    mm_bounds b = {mm->code_start, mm->code_end, mm->data_start, mm->data_end, mm->brk_start, mm->brk,
                   mm->stack_start, mm->args_start, mm->args_end, mm->env_start, mm->env_end};
    int error = 0;
    switch (opt) {
    case PR_SET_MM_START_CODE: b.start_code = addr; break;
    case PR_SET_MM_END_CODE: b.end_code = addr; break;
    case PR_SET_MM_START_DATA: b.start_data = addr; break;
    case PR_SET_MM_END_DATA: b.end_data = addr; break;
    case PR_SET_MM_START_STACK: b.start_stack = addr; break;
    case PR_SET_MM_START_BRK: b.start_brk = addr; break;
    case PR_SET_MM_BRK: b.brk = addr; break;
    case PR_SET_MM_ARG_START: b.arg_start = addr; break;
    case PR_SET_MM_ARG_END: b.arg_end = addr; break;
    case PR_SET_MM_ENV_START: b.env_start = addr; break;
    case PR_SET_MM_ENV_END: b.env_end = addr; break;
    default: error = -EINVAL; break;
    }
    // Each call must leave a consistent set, which dictates the order when moving an area. To move
    // code from 0x100000-0x200000 up to 0x500000-0x600000, the end must be set first, since start
    // 0x500000 with end 0x200000 is refused.
    if (!error)
        error = validate_bounds(b);
    // The stack and the argument and environment areas must lie in or
    // before a mapping.
    if (!error && !vma &&
        (opt == PR_SET_MM_START_STACK || opt == PR_SET_MM_ARG_START || opt == PR_SET_MM_ARG_END ||
         opt == PR_SET_MM_ENV_START || opt == PR_SET_MM_ENV_END))
        error = -EFAULT;
    if (!error) {
        mm->code_start = b.start_code;
        mm->code_end = b.end_code;
        mm->data_start = b.start_data;
        mm->data_end = b.end_data;
        mm->brk_start = b.start_brk;
        mm->brk = b.brk;
        mm->stack_start = b.start_stack;
        mm->args_start = b.arg_start;
        mm->args_end = b.arg_end;
        mm->env_start = b.env_start;
        mm->env_end = b.env_end;
    }
    mmap_read_unlock(mm);
    return error;
}

long __sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    task_struct* me = current;
    // -ENOSYS means that the capability layer does not know the option. Any other value, including
    // 0, is the final answer and the switch is not reached.
    long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    switch (option) {
    case PR_SET_PDEATHSIG:
        // Zero passes this test and leaves the task with no parent-death signal.
        if (arg2 > MAX_SIGNAL)
            return -EINVAL;
        me->pdeath_signal = int(arg2);
        return 0;
    case PR_GET_PDEATHSIG:
        return put_word(u32(me->pdeath_signal), arg2);
    case PR_GET_DUMPABLE:
        return get_dumpable(me->mm);
    case PR_SET_DUMPABLE:
        // Only 0 and 1 can be requested by a task; any other dumpable state is refused here.
        if (arg2 > 1)
            return -EINVAL;
        set_dumpable(me->mm, int(arg2));
        return 0;
    case PR_SET_UNALIGN:
        return set_unalign_ctl(me, unsigned(arg2));
    case PR_GET_UNALIGN:
        return get_unalign_ctl(me, arg2);
    case PR_SET_FPEXC:
        return set_fpexc_mode(me, unsigned(arg2));
    case PR_GET_FPEXC:
        return get_fpexc_mode(me, arg2);
    case PR_GET_TIMING:
        return 0;  // statistical timing, the only kind
    case PR_SET_TIMING:
        return arg2 ? -EINVAL : 0;
    case PR_SET_NAME: {
        // The buffer starts zeroed and at most TASK_COMM_LEN - 1 bytes are read, so the name ends
        // in a null byte even when the user's string is longer and gets cut.
        char comm[TASK_COMM_LEN] = {};
        if (strncpy_from_user(comm, user_ptr<const char>(arg2), TASK_COMM_LEN - 1) < 0)
            return -EFAULT;
        __set_task_comm(me, comm, false);
        return 0;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        __get_task_comm(comm, sizeof(comm), me);
        // The whole buffer is copied whatever the length of the name, so the caller must provide
        // TASK_COMM_LEN bytes.
        return copy_to_user(user_ptr<char>(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
    }
    case PR_GET_ENDIAN:
        return get_endian(me, arg2);
    case PR_SET_ENDIAN:
        return set_endian(me, unsigned(arg2));
    case PR_GET_TIMERSLACK:
        // The slack is kept in 64 bits but reported in at most 32, so larger values are capped.
        return me->timer_slack_ns > 0xffffffffull ? long(0xffffffff) : long(me->timer_slack_ns);
    case PR_SET_TIMERSLACK:
        // Real-time and deadline tasks run without slack.
        if (me->policy == SCHED_FIFO || me->policy == SCHED_RR || me->policy == SCHED_DEADLINE)
            return 0;
        // Zero does not mean no slack; it restores the task's default.
        me->timer_slack_ns = arg2 ? u64(arg2) : me->default_timer_slack_ns;
        return 0;
    case PR_MCE_KILL:
        return prctl_mce_kill(arg2, arg3, arg4, arg5);
    case PR_MCE_KILL_GET:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        if (!(me->flags & PF_MCE_PROCESS))
            return long(PR_MCE_KILL_DEFAULT);
        return (me->flags & PF_MCE_EARLY) ? long(PR_MCE_KILL_EARLY) : long(PR_MCE_KILL_LATE);
    case PR_SET_MM:
        return prctl_set_mm(int(arg2), arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        // The setting belongs to the process, not the thread. Turning it on also marks existing
        // descendants; turning it off leaves those marks in place.
        me->signal->is_child_subreaper = arg2 != 0;
        if (arg2)
            walk_process_tree(me, propagate_has_child_subreaper, nullptr);
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_word(me->signal->is_child_subreaper ? 1 : 0, arg2);
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        // No option here clears this bit, and an argument of 0 is rejected above, so a task cannot
        // take the promise back through prctl.
        fetch_or(&me->atomic_flags, 1ul << PFA_NO_NEW_PRIVS);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return long((READ_ONCE(me->atomic_flags) >> PFA_NO_NEW_PRIVS) & 1);
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        // A nonzero result means the wait was broken off by a fatal signal; the lock is not held
        // then, so the call returns without unlocking.
        if (mmap_write_lock_killable(me->mm))
            return -EINTR;
        if (arg2)
            mm_flags_or(me->mm, MMF_THP_DISABLE_BIT);
        else
            mm_flags_and(me->mm, ~MMF_THP_DISABLE_BIT);
        mmap_write_unlock(me->mm);
        return 0;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return (mm_flags_of(me->mm) & MMF_THP_DISABLE_BIT) ? 1 : 0;
    case PR_GET_SPECULATION_CTRL:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return arch_prctl_spec_ctrl_get(me, arg2);
    case PR_SET_SPECULATION_CTRL:
        if (arg4 || arg5)
            return -EINVAL;
        return arch_prctl_spec_ctrl_set(me, arg2, arg3);
    case PR_SET_IO_FLUSHER:
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        if (arg2 == 1)
            me->flags |= PF_IO_FLUSHER;
        else if (arg2 == 0)
            me->flags &= ~PF_IO_FLUSHER;
        else
            return -EINVAL;
        return 0;
    case PR_GET_IO_FLUSHER:
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        // The mask covers two bits, and both must be set for the answer 1; a task carrying just
        // one of them is not reported as an I/O flusher.
        return (me->flags & PF_IO_FLUSHER) == PF_IO_FLUSHER ? 1 : 0;
    case PR_SET_MDWE:
        return prctl_set_mdwe(arg2, arg3, arg4, arg5);
    case PR_GET_MDWE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return long(mdwe_bits(me->mm));
    case PR_GET_AUXV:
        if (arg4 || arg5)
            return -EINVAL;
        return prctl_get_auxv(arg2, arg3);
    default:
        return -EINVAL;
    }
}

// The option is narrowed to int, while the other four registers pass as full words because they
// may hold addresses.
long sys_prctl(pt_regs* regs)
{
    return __sys_prctl(int(syscall_arg(regs, 0)), syscall_arg(regs, 1), syscall_arg(regs, 2), syscall_arg(regs, 3),
                       syscall_arg(regs, 4));
}

}  // namespace orvek
