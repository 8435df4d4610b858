// membarrier: memory barriers across the threads of an address space. With
// one processor every command is complete once the caller is back in user
// mode, so the work is keeping the registrations of each address space and
// mirroring them in the run queue.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/membarrier.h>
#include <orvek/mm_types.h>
#include <orvek/mutex.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>

#include "sched.h"

namespace orvek {

namespace {

// Keeps membarrier registrations as bits in each address space's membarrier_state, with a copy in
// the run queue. sys_membarrier unpacks the arguments for do_membarrier, which answers the query
// and global commands at once and hands registrations to register_state. The private expedited
// commands succeed only if an earlier registration has set their ready bit. membarrier_exec_mmap
// clears both copies, and membarrier_update_current_mm brings the run queue's copy into line with
// the next address space.
constexpr int PRIVATE_EXPEDITED_READY = 0x1;
constexpr int PRIVATE_EXPEDITED = 0x2;
constexpr int GLOBAL_EXPEDITED_READY = 0x4;
constexpr int GLOBAL_EXPEDITED = 0x8;
constexpr int SYNC_CORE_READY = 0x10;
constexpr int SYNC_CORE = 0x20;

constexpr int CMD_QUERY = 0;
constexpr int CMD_GLOBAL = 1;
constexpr int CMD_GLOBAL_EXPEDITED = 2;
constexpr int CMD_REGISTER_GLOBAL_EXPEDITED = 4;
constexpr int CMD_PRIVATE_EXPEDITED = 8;
constexpr int CMD_REGISTER_PRIVATE_EXPEDITED = 16;
constexpr int CMD_PRIVATE_EXPEDITED_SYNC_CORE = 32;
constexpr int CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 64;
[[maybe_unused]] constexpr int CMD_PRIVATE_EXPEDITED_RSEQ = 128;
constexpr int CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ = 256;
constexpr int CMD_GET_REGISTRATIONS = 512;
// 0x27F is 512 plus the seven commands from 1 to 64. The two RSEQ commands, 128 and 256, are left
// out, and do_membarrier answers them with -EINVAL.
constexpr int CMD_SUPPORTED = 0x27F;

constinit DEFINE_MUTEX(membarrier_ipi_mutex);

// Single processor: a read-modify-write with interrupts off is atomic.
void state_or(mm_struct* mm, int bits)
{
    // The read and the write below are separate steps; bits set by an interrupt between them would
    // be overwritten.
    unsigned long flags = local_irq_save();
    atomic_set(&mm->membarrier_state, atomic_read(&mm->membarrier_state) | bits);
    local_irq_restore(flags);
}

void copy_state_to_rq(mm_struct* mm)
{
    unsigned long flags = local_irq_save();
    this_rq()->membarrier_state = atomic_read(&mm->membarrier_state);
    local_irq_restore(flags);
}

// ready is published only after the run queue holds the registration.
int register_state(mm_struct* mm, int ready, int set)
{
    if (atomic_read(&mm->membarrier_state) & ready)
        return 0;
    state_or(mm, set);
    // Copied before the ready bit is set: a first private registration leaves 0x2 in the run queue
    // and 0x3 in the address space, until membarrier_update_current_mm copies the whole state.
    copy_state_to_rq(mm);
    state_or(mm, ready);
    return 0;
}

// Serialising the instruction stream needs nothing more on this processor.
void ipi_sync_core() {}

int private_expedited_sync_core(mm_struct* mm)
{
    // Tested before the mutex is taken, so an unregistered caller fails without waiting for it.
    if (!(atomic_read(&mm->membarrier_state) & SYNC_CORE_READY))
        return -1;
    mutex_guard guard(&membarrier_ipi_mutex);
    if (current->mm == mm)
        ipi_sync_core();
    return 0;
}

int get_registrations(mm_struct* mm)
{
    static constexpr struct {
        int mask, cmd;
    } regs[] = {
        {GLOBAL_EXPEDITED_READY | GLOBAL_EXPEDITED, CMD_REGISTER_GLOBAL_EXPEDITED},
        {PRIVATE_EXPEDITED_READY | PRIVATE_EXPEDITED, CMD_REGISTER_PRIVATE_EXPEDITED},
        {SYNC_CORE_READY | SYNC_CORE, CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
        {0xC0, CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ},
    };
    int state = atomic_read(&mm->membarrier_state), ret = 0;
    for (const auto& r : regs) {
        // Either bit of a pair is enough. A sync-core registration starting from 0 leaves 0x32,
        // which is reported as 16 | 64 = 80.
        if (state & r.mask) {
            ret |= r.cmd;
            state &= ~r.mask;
        }
    }
    // Each matching row has cleared its bits, so a remainder belongs to no registration in the
    // table.
    WARN_ON_ONCE(state != 0);
    return ret;
}

}  // namespace

long do_membarrier(int cmd, unsigned int flags, int)
{
    if (flags)
        return -EINVAL;
    mm_struct* mm = current->mm;
    switch (cmd) {
    case CMD_QUERY:
        return CMD_SUPPORTED;
    // Handled ahead of the mm test, so a task without an address space gets an answer here too.
    case CMD_GLOBAL:
    case CMD_GLOBAL_EXPEDITED:
        return 0;
    default:
        break;
    }
    // The remaining commands act on the caller's address space.
    if (!mm)
        return -EINVAL;
    switch (cmd) {
    case CMD_REGISTER_GLOBAL_EXPEDITED:
        return register_state(mm, GLOBAL_EXPEDITED_READY, GLOBAL_EXPEDITED);
    case CMD_PRIVATE_EXPEDITED:
        return (atomic_read(&mm->membarrier_state) & PRIVATE_EXPEDITED_READY) ? 0 : -1;
    case CMD_REGISTER_PRIVATE_EXPEDITED:
        return register_state(mm, PRIVATE_EXPEDITED_READY, PRIVATE_EXPEDITED);
    case CMD_PRIVATE_EXPEDITED_SYNC_CORE:
        return private_expedited_sync_core(mm);
    case CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
        // PRIVATE_EXPEDITED is set without its ready bit, so this registration alone does not make
        // CMD_PRIVATE_EXPEDITED succeed.
        return register_state(mm, SYNC_CORE_READY, SYNC_CORE | PRIVATE_EXPEDITED);
    case CMD_GET_REGISTRATIONS:
        return get_registrations(mm);
    default:
        return -EINVAL;
    }
}

void membarrier_exec_mmap(mm_struct* mm)
{
    // Both copies are cleared with interrupts off, so no interrupt sees one cleared and the other
    // still set.
    unsigned long flags = local_irq_save();
    atomic_set(&mm->membarrier_state, 0);
    this_rq()->membarrier_state = 0;
    local_irq_restore(flags);
}

void membarrier_update_current_mm(mm_struct* next_mm)
{
    // A null next_mm, a task with no address space, counts as having no registrations.
    int state = next_mm ? atomic_read(&next_mm->membarrier_state) : 0;
    if (this_rq()->membarrier_state != state)
        this_rq()->membarrier_state = state;
}

long sys_membarrier(pt_regs* regs)
{
    return do_membarrier(int(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)));
}

}  // namespace orvek
