// External interrupts: the board's get-irq hook names the source, which the
// interrupt core then handles on the hard-interrupt stack; soft interrupts
// run on a stack of their own.
#include <orvek/arch/machdep.h>
#include <orvek/arch/static_call.h>
#include <orvek/bug.h>
#include <orvek/irq_entry.h>
#include <orvek/sched.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

// The interrupt and exception-level stacks, one of each on this
// single-processor build.
alignas(THREAD_SIZE) unsigned char hardirq_stack[THREAD_SIZE];
alignas(THREAD_SIZE) unsigned char softirq_stack[THREAD_SIZE];
alignas(THREAD_SIZE) unsigned char critirq_stack[THREAD_SIZE];
alignas(THREAD_SIZE) unsigned char mcheckirq_stack[THREAD_SIZE];

// The target of the get-irq static call, chosen by init_IRQ.
void* ppc_get_irq_key;

unsigned long stack_top(void* stack) { return reinterpret_cast<unsigned long>(stack) + THREAD_SIZE; }

}  // namespace

ORVEK_C_BEGIN
void* hardirq_ctx = hardirq_stack;
void* softirq_ctx = softirq_stack;
void* critirq_ctx = critirq_stack;
void* mcheckirq_ctx = mcheckirq_stack;
pt_regs* __irq_regs;
irq_cpustat_t irq_stat;

void call_do_irq(pt_regs* regs, unsigned long stack_top);
void call_do_softirq(unsigned long stack_top);
ORVEK_C_END

void __do_irq(pt_regs*, unsigned long)
{
    unsigned int irq = __SCT__ppc_get_irq();
    if (!irq)
        ++irq_stat.spurious_count;
    else
        generic_handle_irq(irq);
}

void __do_IRQ(pt_regs* regs)
{
    pt_regs* old_regs = __irq_regs;
    __irq_regs = regs;
    unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    void* cur = reinterpret_cast<void*>(sp & ~(static_cast<unsigned long>(THREAD_SIZE) - 1));
    if (cur == hardirq_ctx || cur == softirq_ctx)
        __do_irq(regs, sp);
    else
        call_do_irq(regs, stack_top(hardirq_ctx));
    __irq_regs = old_regs;
}

void do_IRQ(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    irq_enter();
    __do_IRQ(regs);
    irq_exit();
}

void do_softirq_own_stack() { call_do_softirq(stack_top(softirq_ctx)); }

void init_IRQ()
{
    if (ppc_md.init_IRQ)
        ppc_md.init_IRQ();
    if (WARN_ON(!ppc_md.get_irq))
        return;
    ppc_get_irq_key = reinterpret_cast<void*>(ppc_md.get_irq);
    arch_static_call_transform(nullptr, reinterpret_cast<void*>(__SCT__ppc_get_irq), ppc_get_irq_key, false);
}

}  // namespace orvek
