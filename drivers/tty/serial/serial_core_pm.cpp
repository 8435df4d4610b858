// Serial core: system suspend and resume of a registered port, called from
// the UART driver's power-management hooks. Both run under the line's
// tty_port mutex; the modem-control and transmitter calls inside them run
// with the port lock (interrupts off).
#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/export.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/kdev_t.h>
#include <orvek/mutex.h>
#include <orvek/pm_wakeup.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_port.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

// A transmitter that does not drain within three 10 ms waits is given up.
constexpr int UART_DRAIN_WAITS = 3;
constexpr unsigned UART_DRAIN_WAIT_MS = 10;

struct serial_match_data {
    uart_port* port;
    uart_driver* driver;
};

bool uart_rs485_enabled(const uart_port* port) { return port->rs485.flags & RS485_ENABLED; }

// The line's tty device among the children of the hardware device, with a
// reference, or null.
device* uart_find_tty_device(uart_driver* drv, uart_port* port)
{
    if (!port->dev)
        return nullptr;
    serial_match_data match = {port, drv};
    return device_find_child(port->dev, &match, serial_match_port);
}

// Whether the line's tty device may wake the system.
bool uart_tty_may_wakeup(uart_driver* drv, uart_port* port)
{
    device* tty_dev = uart_find_tty_device(drv, port);
    bool may_wake = tty_dev && device_may_wakeup(tty_dev);
    put_device(tty_dev);
    return may_wake;
}

bool uart_irq_wake_set(unsigned int irq)
{
    irq_data* d = irq_get_irq_data(irq);
    return d && (d->common->state & IRQ_DATA_WAKEUP);
}

// Waits for the transmitter to empty: asked up to four times, with a 10 ms
// sleep after each of the first three answers that report data left.
bool uart_drain_transmitter(uart_port* port)
{
    for (int waits = 0;; waits++) {
        if (port->ops->tx_empty(port))
            return true;
        if (waits == UART_DRAIN_WAITS)
            return false;
        msleep(UART_DRAIN_WAIT_MS);
    }
}

// The setting a resumed console line is programmed with: the console's own
// record, or the tty's when the console kept none.
kernel_termios uart_console_resume_termios(uart_port* port, tty_port* tport)
{
    kernel_termios termios{};
    termios.c_cflag = port->console_rec->cflag;
    termios.c_ispeed = port->console_rec->ispeed;
    termios.c_ospeed = port->console_rec->ospeed;
    if (!termios.c_cflag && tport->tty)
        termios = tport->tty->termios;
    return termios;
}

}  // namespace

int serial_match_port(device* dev, const void* data)
{
    const auto* match = static_cast<const serial_match_data*>(data);
    tty_driver* tty_drv = match->driver->tty_drv;
    dev_t devt = MKDEV(unsigned(tty_drv->major), unsigned(tty_drv->first_minor) + match->port->line);
    return dev->devt == devt;
}

int uart_suspend_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state = drv->lines + uport->line;
    tty_port* port = &state->tport;
    mutex_guard guard(&port->mutex);

    // A line that may wake the system stays up with its interrupt armed.
    if (uart_tty_may_wakeup(drv, uport)) {
        enable_irq_wake(uport->irq);
        return 0;
    }

    // A console kept across suspend only stops receiving, so that
    // reception can be restarted at resume.
    if (!console_suspend_enabled && uart_console(uport)) {
        if (uport->ops->start_rx) {
            uart_port_lock_guard lock(uport);
            uport->ops->stop_rx(uport);
        }
        return 0;
    }

    uport->suspended = 1;
    if (tty_port_initialized(port)) {
        const uart_port_ops* ops = uport->ops;
        tty_port_set_suspended(port, true);
        tty_port_set_initialized(port, false);

        unsigned int mctrl;
        {
            uart_port_lock_guard lock(uport);
            ops->stop_tx(uport);
            if (!uart_rs485_enabled(uport))
                ops->set_mctrl(uport, 0);
            mctrl = uport->mctrl;
            uport->mctrl = 0;
            ops->stop_rx(uport);
        }

        if (!uart_drain_transmitter(uport))
            dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);

        ops->shutdown(uport);
        uport->mctrl = mctrl;
    }

    if (uart_console(uport))
        console_stop(uport->console_rec);
    uart_change_pm(state, PM_OFF);
    return 0;
}

int uart_resume_port(uart_driver* drv, uart_port* uport)
{
    uart_line_state* state = drv->lines + uport->line;
    tty_port* port = &state->tport;
    mutex_guard guard(&port->mutex);

    // The matching half of a line kept up for wake-up.
    if (!uport->suspended && uart_tty_may_wakeup(drv, uport)) {
        if (uart_irq_wake_set(uport->irq))
            disable_irq_wake(uport->irq);
        return 0;
    }
    uport->suspended = 0;

    if (uart_console(uport)) {
        kernel_termios termios = uart_console_resume_termios(uport, port);
        if (console_suspend_enabled)
            uart_change_pm(state, PM_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (!console_suspend_enabled && uport->ops->start_rx) {
            uart_port_lock_guard lock(uport);
            uport->ops->start_rx(uport);
        }
        if (console_suspend_enabled)
            console_start(uport->console_rec);
    }

    if (tty_port_suspended(port)) {
        const uart_port_ops* ops = uport->ops;
        uart_change_pm(state, PM_ON);
        {
            uart_port_lock_guard lock(uport);
            if (!uart_rs485_enabled(uport))
                ops->set_mctrl(uport, 0);
        }
        if (console_suspend_enabled || !uart_console(uport)) {
            tty_struct* tty = port->tty;
            if (ops->startup(uport) == 0) {
                if (tty)
                    uart_change_line_settings(tty, state, nullptr);
                uart_rs485_config(uport);
                {
                    uart_port_lock_guard lock(uport);
                    if (!uart_rs485_enabled(uport))
                        ops->set_mctrl(uport, uport->mctrl);
                    ops->start_tx(uport);
                }
                tty_port_set_initialized(port, true);
            } else {
                // The tty keeps its I/O-error flag; resume itself succeeds.
                uart_shutdown(tty, state);
            }
        }
        tty_port_set_suspended(port, false);
    }
    return 0;
}

EXPORT_SYMBOL(uart_resume_port);
EXPORT_SYMBOL(uart_suspend_port);

}  // namespace orvek
