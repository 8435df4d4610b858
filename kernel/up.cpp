// Cross-calls on the one CPU: a request for CPU 0 runs the function in the
// caller, with interrupts disabled where a real cross-call would run it from
// an interrupt; a request for any other CPU fails.
#include <orvek/cpu.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>

namespace orvek {

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int)
{
    if (cpu != 0)
        return -ENXIO;
    unsigned long flags = local_irq_save();
    func(info);
    local_irq_restore(flags);
    return 0;
}

int smp_call_function_single_async(int, call_single_data* csd)
{
    unsigned long flags = local_irq_save();
    csd->func(csd->info);
    local_irq_restore(flags);
    return 0;
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void* info, bool, const cpumask* mask)
{
    if ((!cond_func || cond_func(0, info)) && (mask->bits[0] & 1ul)) {
        unsigned long flags = local_irq_save();
        func(info);
        local_irq_restore(flags);
    }
}

int smp_call_on_cpu(unsigned cpu, int (*func)(void*), void* par, bool)
{
    if (cpu != 0)
        return -ENXIO;
    return func(par);
}

}  // namespace orvek
