// The handler the system-call dispatch runs for a call number below
// NR_syscalls (on the board, the entry of the system-call table), and the
// core's own entry and exit steps in the inline form the system-call path
// uses: the same steps as interrupt_enter_prepare and
// arch_exit_to_user_prepare, with their rare internal-debug halves out of
// line.
#pragma once

#include <orvek/syscalls.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/user_window.h>

namespace orvek {

inline syscall_fn_t syscall_handler(unsigned long nr) { return sys_call_table[nr]; }

// The entry code tests the thread flags against these masks with one andi.
// each.
static_assert(SYSCALL_EXIT_SLOW_MASK <= 0xffff && SYSCALL_WORK_MASK <= 0xffff);

// The kernel's debug settings back on entry, the task's before its return
// to user mode (with interrupts disabled); for tasks in internal-debug mode.
void interrupt_debug_enter();
void interrupt_debug_exit_to_user();

// The PID write of the exit to user mode, inline (mmu_write_pid's effect).
[[gnu::always_inline]] inline void arch_syscall_write_pid(unsigned int pid)
{
    __asm__ __volatile__("mtspr 48,%0; isync" ::"r"(pid) : "memory");
}

// User-access protection is on. The test is an MMU feature section, fixed
// at boot with the other feature sections: the text holds a no-op while the
// MMU has the feature and the alternative, a branch to the unguarded way,
// once it has not (the fix-ups run just after the CPU is identified, before
// any interrupt is taken, and again when "nosmap" clears the feature).
[[gnu::always_inline]] inline bool arch_syscall_window_guarded()
{
    __asm__ goto("97:\tnop\n"
                 "98:\n"
                 "\t.pushsection __mmu_ftr_fixup, \"a\"\n"
                 "\t.balign 4\n"
                 "99:\t.long %c0, %c0\n"
                 "\t.long 97b - 99b, 98b - 99b, 100f - 99b, 101f - 99b\n"
                 "\t.popsection\n"
                 "\t.pushsection .text.mmu_ftr_alt, \"ax\"\n"
                 "100:\tb %l[unguarded]\n"
                 "101:\n"
                 "\t.popsection"
                 :
                 : "i"(MMU_FTR_KUAP)
                 :
                 : unguarded);
    return true;
unguarded:
    return false;
}

// The task runs in internal-debug mode: its entries and exits swap DBCR0.
[[gnu::always_inline]] inline bool arch_syscall_debug_active()
{
    return __builtin_expect(current->thread.debug_state.dbcr0 & DBCR0_IDM, 0);
}

[[gnu::always_inline]] inline void arch_syscall_enter_debug()
{
    if (arch_syscall_debug_active())
        interrupt_debug_enter();
}

// The task's address space comes back before its return to user mode.
[[gnu::always_inline]] inline void arch_syscall_exit_window()
{
    if (arch_syscall_window_guarded())
        arch_syscall_write_pid(current->thread.user_pid);
}

// The task's debug settings come back before its return to user mode.
[[gnu::always_inline]] inline void arch_syscall_exit_debug()
{
    if (arch_syscall_debug_active())
        interrupt_debug_exit_to_user();
}

// The task's debug settings, then its address space, come back.
[[gnu::always_inline]] inline void arch_syscall_exit_to_user()
{
    arch_syscall_exit_debug();
    arch_syscall_exit_window();
}

}  // namespace orvek
