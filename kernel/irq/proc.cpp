// The /proc/interrupts rows: a header, one row per line that has a handler
// or has fired, and the architecture's summary rows after the last number.
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irq_entry.h>
#include <orvek/irqdesc.h>
#include <orvek/irqflags.h>
#include <orvek/seq_file.h>

#include "internals.h"

namespace orvek {

namespace {

// Columns of the interrupt-number field for the current number of lines.
int interrupts_width()
{
    int prec = 3;
    for (long j = 1000; prec < 10 && j <= nr_irqs; j *= 10)
        prec++;
    return prec;
}

}  // namespace

int show_interrupts(seq_file* p, void* v)
{
    int i = *static_cast<loff_t*>(v);
    int prec = interrupts_width();
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);
    if (i == 0) {
        seq_printf(p, "%*s", prec + 8, "");
        seq_printf(p, "CPU%-8d", 0);
        seq_putc(p, '\n');
    }

    irq_desc* desc = irq_to_desc(unsigned(i));
    if (!desc || (desc->settings & IRQ_HIDE))
        return 0;
    unsigned int count = desc->kstat_irqs ? desc->kstat_irqs[0] : 0;
    if ((!desc->action || desc->action == &chained_placeholder_action) && !count)
        return 0;

    seq_printf(p, "%*d: ", prec, i);
    seq_printf(p, "%10u ", count);

    irq_save_guard guard;
    const irq_chip* chip = desc->irq_data.chip;
    if (chip && chip->print_chip)
        chip->print_chip(&desc->irq_data, p);
    else if (chip)
        seq_printf(p, " %8s", chip->name ? chip->name : "-");
    else
        seq_printf(p, " %8s", "None");
    if (desc->irq_data.domain)
        seq_printf(p, " %*lu", prec, desc->irq_data.hwirq);
    else
        seq_printf(p, " %*s", prec, "");
    seq_printf(p, " %-8s", irqd_is_level_type(&desc->irq_data) ? "Level" : "Edge");
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);
    if (irq_action* action = desc->action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
    return 0;
}

}  // namespace orvek
