// Single and branch stepping and the hardware breakpoints of a tracee: the
// instruction compares IAC1/IAC2 (singly or as a range) and the data
// compares DAC1/DAC2, kept in the task's debug record.
#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ptrace.h>
#include <orvek/uaccess.h>

#include "ptrace-decl.h"

namespace orvek {

namespace {

// Atomic, as is the clearing below, so that a change made to another flag at the same moment is
// not lost.
void set_tsk_flag(task_struct* t, unsigned long bit) { fetch_or(&t->ti.flags, bit); }
void clear_tsk_flag(task_struct* t, unsigned long bit) { fetch_andnot(&t->ti.flags, bit); }

// Debug mode stays on while any of the counted events is.
void drop_debug_mode_unless(task_struct* t, unsigned long events)
{
    // Callers clear their own event bits first, since a bit left set here would keep debug mode
    // on. The record and the user frame's MSR are switched off together; a task without a user
    // frame has only its record changed.
    auto& d = t->thread.debug_state;
    if (d.dbcr0 & events)
        return;
    d.dbcr0 &= ~DBCR0_INT_DEBUG;
    if (pt_regs* regs = ptrace_user_frame(t))
        regs->msr &= ~MSR_DEBUG_ENABLE;
}

void enter_debug_mode(task_struct* t)
{
    t->thread.debug_state.dbcr0 |= DBCR0_INT_DEBUG;
    if (pt_regs* regs = ptrace_user_frame(t))
        regs->msr |= MSR_DEBUG_ENABLE;
}

constexpr unsigned long USER_BP_LIMIT = 0xc0000000;

// Takes the full 64 bits, before the address is narrowed for the register: 0xbfffffff passes,
// 0xc0000000 fails, and 0x100000000 fails instead of turning into 0.
bool user_bp_address(u64 addr) { return addr < USER_BP_LIMIT; }

// Returns the slot number, 1 or 2, that ppc_del_hwdebug later takes. The caller has checked addr;
// addr2 matters only for a range and is checked here.
long set_instruction_bp(task_struct* child, const ppc_hw_breakpoint* bp)
{
    auto& d = child->thread.debug_state;
    bool slot1_in_use = d.dbcr0 & DBCR0_IAC1;
    // A range sets only the IAC1 enable bit, so the mode bits in dbcr1 are what show that slot 2
    // is taken as well.
    bool slot2_in_use = (d.dbcr0 & DBCR0_IAC2) || (d.dbcr1 & DBCR1_IAC12_MODE);
    bool slot3_in_use = d.dbcr0 & DBCR0_IAC3;
    bool slot4_in_use = (d.dbcr0 & DBCR0_IAC4) || (d.dbcr1 & DBCR1_IAC34_MODE);
    if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT) {
        // A range takes the IAC1/IAC2 pair.
        if (!user_bp_address(bp->addr2))
            return -EIO;
        if (slot1_in_use || slot2_in_use)
            return -ENOSPC;
        d.iac1 = static_cast<unsigned long>(bp->addr);
        d.iac2 = static_cast<unsigned long>(bp->addr2);
        d.dbcr0 |= DBCR0_IAC1;
        d.dbcr1 |= bp->addr_mode == PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE ? DBCR1_IAC12_EXCLUSIVE
                                                                         : DBCR1_IAC12_INCLUSIVE;
        return 1;
    }
    // Slot 1 is kept free for a later range when the other pair is unevenly
    // used.
    if (!slot1_in_use && (slot2_in_use || slot3_in_use == slot4_in_use)) {
        d.iac1 = static_cast<unsigned long>(bp->addr);
        d.dbcr0 |= DBCR0_IAC1;
        return 1;
    }
    // While slots 3 and 4 are equally used, a first exact breakpoint takes slot 1, a second comes
    // here for slot 2, and a third gets -ENOSPC.
    if (!slot2_in_use) {
        d.iac2 = static_cast<unsigned long>(bp->addr);
        d.dbcr0 |= DBCR0_IAC2;
        return 2;
    }
    return -ENOSPC;
}

// Returns slot 5 or 6, numbered after the four instruction compares. A slot is free when neither
// its read nor its write bit is set; the stored address plays no part in that.
long set_data_bp(task_struct* child, const ppc_hw_breakpoint* bp)
{
    auto& d = child->thread.debug_state;
    if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT)
        return -EINVAL;
    if (!user_bp_address(bp->addr))
        return -EIO;
    bool read = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_READ;
    bool write = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_WRITE;
    if (!(d.dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W))) {
        d.dbcr0 |= (read ? DBCR0_DAC1R : 0) | (write ? DBCR0_DAC1W : 0);
        d.dac1 = static_cast<unsigned long>(bp->addr);
        return 5;
    }
    if (!(d.dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W))) {
        d.dbcr0 |= (read ? DBCR0_DAC2R : 0) | (write ? DBCR0_DAC2W : 0);
        d.dac2 = static_cast<unsigned long>(bp->addr);
        return 6;
    }
    return -ENOSPC;
}

}  // namespace

void user_enable_single_step(task_struct* task)
{
    if (pt_regs* regs = ptrace_user_frame(task)) {
        auto& d = task->thread.debug_state;
        // Instruction stepping replaces branch stepping, while the breakpoint bits in the record
        // are kept.
        d.dbcr0 = (d.dbcr0 & ~DBCR0_BRT) | DBCR0_INT_DEBUG | DBCR0_ICMP;
        regs->msr |= MSR_DEBUG_ENABLE;
    }
    // Set even when the task has no user frame, in which case the debug record is left alone.
    set_tsk_flag(task, TIF_SINGLESTEP);
}

void user_enable_block_step(task_struct* task)
{
    if (pt_regs* regs = ptrace_user_frame(task)) {
        task->thread.debug_state.dbcr0 = DBCR0_INT_DEBUG | DBCR0_BRT;
        regs->msr |= MSR_DEBUG_ENABLE;
    }
    set_tsk_flag(task, TIF_SINGLESTEP);
}

void user_disable_single_step(task_struct* task)
{
    if (ptrace_user_frame(task)) {
        task->thread.debug_state.dbcr0 &= ~(DBCR0_ICMP | DBCR0_BRT);
        // The step bits are already gone, so debug mode stays on only if some other event, such as
        // a breakpoint, still needs it.
        drop_debug_mode_unless(task, DBCR0_STEP_OTHER_EVENTS);
    }
    clear_tsk_flag(task, TIF_SINGLESTEP);
}

void ptrace_disable(task_struct* child) { user_disable_single_step(child); }

int ppc_breakpoint_available() { return 1; }

void ppc_gethwdinfo(ppc_debug_info* dbginfo)
{
    *dbginfo = {.version = 1, .num_instruction_bps = 2, .num_data_bps = 2, .num_condition_regs = 0,
                .data_bp_alignment = 4, .sizeof_condition = 4,
                // Instruction ranges and instruction masks.
                .features = 3};
}

int ptrace_get_debugreg(task_struct* child, unsigned long addr, unsigned long __user* datalp)
{
    // Register 0, which is DAC1, is the only one offered through this interface.
    if (addr > 0)
        return -EINVAL;
    return put_user(child->thread.debug_state.dac1, datalp);
}

// The address and the access kind share one word: bit 0 asks for reads, bit 1 for writes.
// 0x10001003 watches both at 0x10001000. This is the same compare as slot 5 of ppc_set_hwdebug, so
// a write here replaces what that slot held.
int ptrace_set_debugreg(task_struct* child, unsigned long addr, unsigned long data)
{
    if (addr > 0)
        return -EINVAL;
    if ((data & ~0x7ul) >= USER_BP_LIMIT)
        return -EIO;
    auto& d = child->thread.debug_state;
    d.dac1 = data & ~0x3ul;
    // An address part of 0 removes the watchpoint whatever the low two bits say.
    if (d.dac1 == 0) {
        d.dbcr0 &= ~(DBCR0_DAC1R | DBCR0_DAC1W);
        drop_debug_mode_unless(child, DBCR0_DAC_OTHER_EVENTS);
        return 0;
    }
    if (!(data & 0x3))
        return -EINVAL;
    // The old enable bits are cleared first; otherwise changing a read watch into a write watch
    // would leave both on.
    d.dbcr0 = (d.dbcr0 & ~(DBCR0_DAC1R | DBCR0_DAC1W)) | ((data & 0x1) ? DBCR0_DAC1R : 0) |
              ((data & 0x2) ? DBCR0_DAC1W : 0);
    enter_debug_mode(child);
    return 0;
}

// On success returns the slot number, which is the handle for ppc_del_hwdebug; errors are
// negative.
long ppc_set_hwdebug(task_struct* child, const ppc_hw_breakpoint* bp_info)
{
    if (bp_info->version != 1)
        return -ENOTSUPP;
    u32 trigger = bp_info->trigger_type;
    if (trigger == 0 || trigger > 7 || bp_info->addr_mode > PPC_BREAKPOINT_MODE_MASK || bp_info->condition_mode)
        return -EINVAL;
    long slot;
    if (trigger & PPC_BREAKPOINT_TRIGGER_EXECUTE) {
        // An execute breakpoint uses an instruction compare and a read or write one a data
        // compare, so one request cannot combine them.
        if (trigger != PPC_BREAKPOINT_TRIGGER_EXECUTE)
            return -EINVAL;
        if (!user_bp_address(bp_info->addr))
            return -EIO;
        slot = set_instruction_bp(child, bp_info);
    } else {
        slot = set_data_bp(child, bp_info);
    }
    if (slot < 0)
        return slot;
    // Reached only once a slot has been filled, so a refused request does not turn debug mode on.
    enter_debug_mode(child);
    return slot;
}

long ppc_del_hwdebug(task_struct* child, long data)
{
    auto& d = child->thread.debug_state;
    switch (data) {
    case 1:
        if (!(d.dbcr0 & DBCR0_IAC1))
            return -ENOENT;
        // A range frees both slots.
        if (d.dbcr1 & DBCR1_IAC12_MODE) {
            d.iac2 = 0;
            d.dbcr1 &= ~DBCR1_IAC12_MODE;
        }
        d.iac1 = 0;
        d.dbcr0 &= ~DBCR0_IAC1;
        break;
    case 2:
        // A range set by set_instruction_bp leaves this bit clear, so asking to delete its second
        // half gives -ENOENT; the range is removed through slot 1.
        if (!(d.dbcr0 & DBCR0_IAC2))
            return -ENOENT;
        if (d.dbcr1 & DBCR1_IAC12_MODE)
            return -EINVAL;
        d.iac2 = 0;
        d.dbcr0 &= ~DBCR0_IAC2;
        break;
    case 5:
        if (!(d.dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W)))
            return -ENOENT;
        d.dac1 = 0;
        d.dbcr0 &= ~(DBCR0_DAC1R | DBCR0_DAC1W);
        break;
    case 6:
        if (!(d.dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W)))
            return -ENOENT;
        d.dac2 = 0;
        d.dbcr0 &= ~(DBCR0_DAC2R | DBCR0_DAC2W);
        break;
    // Slots 3 and 4 end up here too, as ppc_set_hwdebug never hands them out.
    default:
        return -EINVAL;
    }
    // With slots 1 and 5 in use, deleting 1 keeps debug mode on for the data compare; deleting 5
    // as well turns it off, unless stepping still needs it.
    drop_debug_mode_unless(child, DBCR0_ALL_EVENTS);
    return 0;
}

// What loadable modules may bind to here.
EXPORT_SYMBOL(ppc_breakpoint_available);

}  // namespace orvek
