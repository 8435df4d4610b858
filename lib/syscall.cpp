// Snapshots of the system call a task is blocked in.
#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/task_syscall.h>

namespace orvek {

int collect_syscall(task_struct* target, syscall_snapshot* info)
{
    // The stack reference keeps the frame's memory alive while it is read.
    if (!target->stack || !try_get_task_stack(target)) {
        memset(info, 0, sizeof(*info));
        info->nr = -1;
        return 0;
    }
    auto* regs = reinterpret_cast<const pt_regs*>(target->thread.user_frame);
    if (!regs) {
        put_task_stack(target);
        return -EAGAIN;
    }
    info->sp = user_stack_pointer(regs);
    info->instruction_pointer = instruction_pointer(regs);
    if (trap_is_syscall(regs)) {
        info->nr = s32(syscall_get_nr(regs));
        unsigned long args[6];
        syscall_get_arguments(regs, args);
        for (int i = 0; i < 6; ++i)
            info->args[i] = args[i];
    } else {
        info->nr = -1;
        for (u64& a : info->args)
            a = 0;
    }
    put_task_stack(target);
    return 0;
}

int task_current_syscall(task_struct* target, syscall_snapshot* info)
{
    if (target == current)
        return collect_syscall(target, info);

    long state = READ_ONCE(target->state);
    if (!state)
        return -EAGAIN;
    // Two equal switch counts around the read prove the task did not run.
    unsigned long ncsw = wait_task_inactive(target, state);
    if (!ncsw || collect_syscall(target, info) || wait_task_inactive(target, state) != ncsw)
        return -EAGAIN;
    return 0;
}

}  // namespace orvek
