// Interrupt service of the Freescale SoC 16550s. While a break is on the
// line these UARTs raise the break bit in LSR again for every character
// time, and reading LSR only re-arms it; the service therefore reads LSR
// once per break start and afterwards only drains the receive buffer until
// the break ends. Ports with an overrun back-off time turn reception off on
// an overrun and back on that long after the last one.
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/workqueue.h>

#include "8250.h"

namespace orvek {

int fsl8250_handle_irq(uart_port* port)
{
    serial8250_port* up = container_of(port, serial8250_port, port);
    irq_save_guard irqs;

    unsigned int iir = port->reg_read(port, UART_IIR);
    if (iir & UART_IIR_NO_INT)
        return 0;

    if (up->lsr_saved & UART_LSR_BI) {
        // The break is still on: clear data ready (and with it the FIFO
        // time-out) without touching LSR.
        up->lsr_saved &= u16(~UART_LSR_BI);
        port->reg_read(port, UART_RX);
        return 1;
    }

    u16 lsr = u16(port->reg_read(port, UART_LSR));
    const u16 orig_lsr = lsr;

    if ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (up->ier & (UART_IER_RLSI | UART_IER_RDI)))
        lsr = u16(serial8250_rx_chars(up, lsr));

    if ((orig_lsr & UART_LSR_OE) && up->overrun_backoff_ms) {
        up->ier = u8(port->reg_read(port, UART_IER));
        if (up->ier & (UART_IER_RLSI | UART_IER_RDI))
            port->ops->stop_rx(port);
        else
            cancel_delayed_work(&up->overrun_backoff_work);
        // Overruns that go on keep pushing the end of the back-off out.
        schedule_delayed_work(&up->overrun_backoff_work, __msecs_to_jiffies(up->overrun_backoff_ms));
    }

    serial8250_modem_status(up);

    if ((lsr & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
        serial8250_tx_chars(up);

    up->lsr_saved |= orig_lsr & UART_LSR_BI;
    return 1;
}

EXPORT_SYMBOL(fsl8250_handle_irq);

}  // namespace orvek
