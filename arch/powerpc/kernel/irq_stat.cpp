// The interrupt counters of the CPU layer, their rows in the interrupt
// statistics file, and the small look-ups the controller drivers ask of the
// platform: the CPU an interrupt goes to and the controller's number of an
// interrupt.
#include <orvek/bug.h>
#include <orvek/irq.h>
#include <orvek/irq_entry.h>
#include <orvek/seq_file.h>

namespace orvek {

ORVEK_C_BEGIN
// The boot CPU's physical number; nothing in this single-processor build
// changes it.
int boot_cpuid_phys;
ORVEK_C_END

namespace {

struct irq_stat_row {
    const char* name;
    unsigned int irq_cpustat_t::*counter;
    const char* description;
};

constexpr irq_stat_row irq_stat_rows[] = {
    {"LOC", &irq_cpustat_t::timer_event_count, "  Local timer interrupts for timer event device"},
    {"BCT", &irq_cpustat_t::broadcast_event_count, "  Broadcast timer interrupts for timer event device"},
    {"LOC", &irq_cpustat_t::timer_other_count, "  Local timer interrupts for others"},
    {"SPU", &irq_cpustat_t::spurious_count, "  Spurious interrupts"},
    {"PMI", &irq_cpustat_t::pmu_count, "  Performance monitoring interrupts"},
    {"MCE", &irq_cpustat_t::mce_count, "  Machine check exceptions"},
    {"NMI", &irq_cpustat_t::sreset_count, "  System Reset interrupts"},
};

}  // namespace

int arch_show_interrupts(seq_file* p, int prec)
{
    for (const irq_stat_row& row : irq_stat_rows) {
        seq_printf(p, "%*s: ", prec, row.name);
        seq_printf(p, "%10u ", irq_stat.*row.counter);
        seq_printf(p, "%s\n", row.description);
    }
    return 0;
}

u64 arch_irq_stat_cpu(unsigned int)
{
    const irq_cpustat_t& s = irq_stat;
    return u64(s.timer_event_count) + s.broadcast_event_count + s.timer_other_count + s.pmu_count + s.mce_count +
           s.spurious_count + s.sreset_count + s.doorbell_count;
}

int irq_choose_cpu(const cpumask*) { return boot_cpuid_phys; }

unsigned long virq_to_hw(unsigned int virq)
{
    irq_data* d = irq_get_irq_data(virq);
    if (WARN_ON(!d))
        return 0;
    return d->hwirq;
}

}  // namespace orvek
