// The boot option "platform_selftest" checks the interrupt and time layers on
// the running board once every init function has run: the console UART's
// transmitter-empty interrupt reaches its handler through the MPIC exactly
// once, and, while no tick layer owns the decrementer, the decrementer fires
// at HZ against one second of timebase.
#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irq_entry.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

constexpr unsigned UART_IER = 1;
constexpr unsigned UART_IIR = 2;
constexpr u8 UART_IER_THRI = 0x02;

constinit bool selftest_wanted;
constinit volatile unsigned uart_interrupts;
constinit volatile unsigned decrementer_ticks;
constinit u64 next_tick_tb;

irqreturn_t selftest_uart_interrupt(int, void* dev)
{
    auto* uart = static_cast<volatile u8*>(dev);
    (void)in_8(uart + UART_IIR);
    out_8(uart + UART_IER, 0);  // the cause goes away
    uart_interrupts = uart_interrupts + 1;
    return IRQ_RET_HANDLED;
}

__init void selftest_uart()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "ns16550");
    unsigned int virq = np ? irq_of_parse_and_map(np, 0) : 0;
    auto* uart = np ? static_cast<volatile u8*>(of_iomap(np, 0)) : nullptr;
    if (!virq || !uart) {
        pr_err("platform_selftest: no UART interrupt to raise\n");
        return;
    }
    if (request_irq(virq, selftest_uart_interrupt, 0, "platform_selftest", const_cast<u8*>(uart))) {
        pr_err("platform_selftest: cannot request the UART interrupt\n");
        return;
    }
    const unsigned spurious = irq_stat.spurious_count;
    unsigned long flags = local_irq_save();
    out_8(uart + UART_IER, UART_IER_THRI);  // the transmitter is empty: raised at once
    local_irq_restore(flags);
    udelay(1000);
    free_irq(virq, const_cast<u8*>(uart));
    pr_info("platform_selftest: UART interrupt handled %u time(s), %u spurious\n", uart_interrupts,
            irq_stat.spurious_count - spurious);
}

void selftest_tick(clockevent_device* evt)
{
    decrementer_ticks = decrementer_ticks + 1;
    next_tick_tb += tb_ticks_per_jiffy;
    evt->set_next_event(static_cast<unsigned long>(next_tick_tb - get_tb()), evt);
}

__init void selftest_decrementer()
{
    clockevent_device* evt = &decrementers;
    if (evt->event_handler) {
        pr_info("platform_selftest: the tick owns the decrementer\n");
        return;
    }
    unsigned long flags = local_irq_save();
    const u64 start = get_tb();
    next_tick_tb = start + tb_ticks_per_jiffy;
    evt->event_handler = selftest_tick;
    evt->set_next_event(tb_ticks_per_jiffy, evt);
    local_irq_restore(flags);
    // One second, and half a tick so that the last one is in.
    const u64 end = start + tb_ticks_per_sec + tb_ticks_per_jiffy / 2;
    while (get_tb() < end)
        ;
    flags = local_irq_save();
    evt->event_handler = nullptr;
    decrementer_shutdown(evt);
    local_irq_restore(flags);
    pr_info("platform_selftest: %u decrementer ticks in %lu timebase ticks (HZ %u)\n", decrementer_ticks,
            tb_ticks_per_sec, HZ);
}

__init int platform_selftest_option(char*)
{
    selftest_wanted = true;
    return 1;
}

__init int platform_selftest()
{
    if (!selftest_wanted)
        return 0;
    selftest_uart();
    selftest_decrementer();
    return 0;
}

}  // namespace

__setup("platform_selftest", platform_selftest_option);
late_initcall(platform_selftest);

}  // namespace orvek
