// TODO(interim): stand-ins for the parts of the architecture interface that a
// target has not written yet, so that its image links. Each is weak and gives
// way to the target's own definition; each says plainly that the service is
// missing rather than pretending to work.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/uaccess.h>

namespace orvek {

#if !__has_include(<orvek/arch/processor.h>)
__weak task_struct* __switch_to(task_struct*, task_struct*) { panic("no context switch on this target yet\n"); }
__weak int arch_copy_kernel_thread(task_struct*, int (*)(void*), void*) { return -ENOSYS; }
#endif

// The idle wait of a target without its power-saving set-up: return at once,
// so the idle loop polls.
__weak void arch_cpu_idle() {}

#if !__has_include(<orvek/arch/time.h>)
__weak u64 sched_clock() { return 0; }
#endif

#if !__has_include(<orvek/arch/mmu.h>)
// A target without MMU contexts: user accesses walk the page directory the
// task records.
__weak void switch_mm_irqs_off(mm_struct*, mm_struct* next, task_struct* tsk)
{
    if (next->pgd)
        tsk->thread.page_dir = reinterpret_cast<unsigned long>(next->pgd);
}
#endif

#if defined(ORVEK_PPC)
// Nothing is copied: every user access fails with -EFAULT.
__weak unsigned long raw_copy_from_user(void*, const void __user*, unsigned long n) { return n; }
__weak unsigned long raw_copy_to_user(void __user*, const void*, unsigned long n) { return n; }
#endif

}  // namespace orvek
