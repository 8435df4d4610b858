// The board's ptrace requests: words of the user area, whole register
// blocks through the register sets, and the debug-register requests;
// everything else is a generic request.
#include <orvek/errno.h>
#include <orvek/ptrace.h>
#include <orvek/regset.h>
#include <orvek/uaccess.h>

#include "ptrace-decl.h"

namespace orvek {

// Serves a debugger's requests on a stopped task, with arch_ptrace as the entry point. Single
// words of the user area go through the ptrace_get_ and ptrace_put_ helpers, which work on the
// saved user frame in place, while whole blocks go through the get and set operations of the
// task's register-set view. Debug-register requests are handed on to their own functions, and a
// request not listed in the switch falls through to ptrace_request.
int ptrace_get_reg(task_struct* task, unsigned regno, unsigned long* data)
{
    pt_regs* regs = ptrace_user_frame(task);
    if (!regs)
        return -EIO;
    // Tested before the plain range, which also covers word 33: the value shown merges in the
    // thread's fp_exc_mode bits, which the frame does not hold.
    if (regno == PT_MSR_WORD) {
        *data = regs->msr | task->thread.fp_exc_mode;
        return 0;
    }
    if (regno < PT_USER_WORDS) {
        *data = reinterpret_cast<const unsigned long*>(regs)[regno];
        return 0;
    }
    return -EIO;
}

// A write to the MSR word reports success but changes nothing, so a debugger can write back each
// word it read up to the trap word without an error.
int ptrace_put_reg(task_struct* task, unsigned regno, unsigned long data)
{
    pt_regs* regs = ptrace_user_frame(task);
    if (!regs)
        return -EIO;
    // The machine state is the kernel's to choose.
    if (regno == PT_MSR_WORD)
        return 0;
    // The low bits of the trap word are the kernel's flags.
    if (regno == PT_TRAP_WORD) {
        regs->trap = (regs->trap & TRAP_FLAGS) | (data & ~TRAP_FLAGS);
        return 0;
    }
    // Words 41 to 43 can be read through ptrace_get_reg but not written; they end in -EIO here, as
    // do the unreadable words 44 to 47.
    if (regno < PT_TRAP_WORD) {
        reinterpret_cast<unsigned long*>(regs)[regno] = data;
        return 0;
    }
    return -EIO;
}

// The core has no classic floating-point unit: its slots read as zero and
// writes are dropped.
int ptrace_get_fpr(task_struct*, unsigned index, unsigned long* data)
{
    // The index counts from the start of the user area, not from the first floating-point slot: 48
    // + 64 + 1 makes word 113 the last one accepted.
    if (index > PT_FPSCR_WORD)
        return -EIO;
    *data = 0;
    return 0;
}

int ptrace_put_fpr(task_struct*, unsigned index, unsigned long)
{
    return index > PT_FPSCR_WORD ? -EIO : 0;
}

namespace {

// A register set written from user memory at data, bounded to user space.
int copy_regset_from_user(task_struct* child, unsigned setno, unsigned size, unsigned long data)
{
    // Subtracting from the limit keeps the test right for a huge data, where data + size could
    // wrap; a block ending exactly at the limit passes.
    if (data > USER_ADDR_LIMIT - size)
        return -EFAULT;
    const user_regset_view* view = task_user_regset_view(child);
    const user_regset* regset = &view->regsets[setno];
    if (!regset->set)
        return -EOPNOTSUPP;
    // With a null kernel buffer the set operation reads from the user pointer. For the general
    // registers size is 176 bytes of a 192-byte set, and gpr_set takes the rest from its own
    // preloaded image.
    return regset->set(child, regset, 0, size, nullptr, reinterpret_cast<const void __user*>(data));
}

int regset_to_user(task_struct* child, unsigned setno, unsigned size, unsigned long data)
{
    if (data > USER_ADDR_LIMIT - size)
        return -EFAULT;
    return copy_regset_to_user(child, task_user_regset_view(child), setno, 0, size,
                               reinterpret_cast<void __user*>(data));
}

}  // namespace

long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    auto* datalp = reinterpret_cast<unsigned long __user*>(data);
    switch (request) {
    case PTRACE_PEEKUSR: {
        // addr is a byte offset and must be word-aligned: 132 gives word 33, the MSR. The frame
        // test matters for the floating-point slots, whose helpers ignore the task and would
        // succeed without a frame.
        if ((addr & 3) || !ptrace_user_frame(child))
            return -EIO;
        unsigned long index = addr >> 2;
        unsigned long tmp = 0;
        int ret = index < PT_FPR0_WORD ? ptrace_get_reg(child, unsigned(index), &tmp)
                                       : ptrace_get_fpr(child, unsigned(index), &tmp);
        if (ret)
            return ret;
        return put_user(tmp, datalp);
    }
    case PTRACE_POKEUSR: {
        if ((addr & 3) || !ptrace_user_frame(child))
            return -EIO;
        unsigned long index = addr >> 2;
        return index < PT_FPR0_WORD ? ptrace_put_reg(child, unsigned(index), data)
                                    : ptrace_put_fpr(child, unsigned(index), data);
    }
    case PTRACE_GETREGS:
        return regset_to_user(child, REGSET_GPR, PT_GPR_BYTES, data);
    case PTRACE_SETREGS:
        return copy_regset_from_user(child, REGSET_GPR, PT_GPR_BYTES, data);
    case PTRACE_GETFPREGS:
        return regset_to_user(child, REGSET_FPR, PT_FPR_BYTES, data);
    case PTRACE_SETFPREGS:
        return copy_regset_from_user(child, REGSET_FPR, PT_FPR_BYTES, data);
    case PTRACE_GETEVRREGS:
        return regset_to_user(child, REGSET_SPE, PT_SPE_BYTES, data);
    case PTRACE_SETEVRREGS:
        return copy_regset_from_user(child, REGSET_SPE, PT_SPE_BYTES, data);
    case PTRACE_GET_DEBUGREG:
        return ptrace_get_debugreg(child, addr, datalp);
    case PTRACE_SET_DEBUGREG:
        // Here data is the new value itself, whereas the get request above treats it as a user
        // address to store to.
        return ptrace_set_debugreg(child, addr, data);
    case PPC_PTRACE_DELHWDEBUG:
        return ppc_del_hwdebug(child, long(data));
    case PPC_PTRACE_SETHWDEBUG: {
        ppc_hw_breakpoint bp_info;
        if (copy_from_user(&bp_info, reinterpret_cast<const void __user*>(data), sizeof(bp_info)))
            return -EFAULT;
        // A positive result is the slot number, so callers must not take only zero as success.
        return ppc_set_hwdebug(child, &bp_info);
    }
    case PPC_PTRACE_GETHWDBGINFO: {
        ppc_debug_info dbginfo;
        // Must fill in every field, since the record starts uninitialised and all 32 bytes are
        // copied out.
        ppc_gethwdinfo(&dbginfo);
        if (copy_to_user(reinterpret_cast<void __user*>(data), &dbginfo, sizeof(dbginfo)))
            return -EFAULT;
        return 0;
    }
    default:
        return ptrace_request(child, request, addr, data);
    }
}

}  // namespace orvek
