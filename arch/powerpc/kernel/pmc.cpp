// Exclusive ownership of the performance-monitor interrupt, for profilers.
#include <orvek/arch/pmc.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>

namespace orvek {

perf_irq_t perf_irq = dummy_perf;

namespace {

// The return address of whoever holds the hardware; 0 when free.
void* pmc_owner_caller;

}  // namespace

[[gnu::noinline]] int reserve_pmc_hardware(perf_irq_t new_perf_irq)
{
    if (pmc_owner_caller) {
        pr_warn("reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n", pmc_owner_caller);
        return -EBUSY;
    }
    pmc_owner_caller = __builtin_return_address(0);
    perf_irq = new_perf_irq ? new_perf_irq : dummy_perf;
    return 0;
}

void release_pmc_hardware()
{
    WARN_ON(!pmc_owner_caller);
    pmc_owner_caller = nullptr;
    perf_irq = dummy_perf;
}

}  // namespace orvek
