// TODO(interim): the serial core's line settings, throttling, draining,
// configuration ioctls and RS-485 as the least the core's own paths need:
// a new setting reaches the driver's set_termios, the modem-control outputs
// follow uart_update_mctrl, and every configuration ioctl is passed on.
#include <orvek/errno.h>

#include "serial_core_internal.h"

namespace orvek {

void uart_change_line_settings(tty_struct* tty, uart_line_state* state, const kernel_termios* old)
{
    uart_port* port = uart_port_check(state);
    if (!tty || !port || port->type == PORT_TYPE_UNKNOWN)
        return;
    port->ops->set_termios(port, &tty->termios, old);
}

void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear)
{
    uart_port_lock_guard guard(port);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl && !(port->rs485.flags & RS485_ENABLED))
        port->ops->set_mctrl(port, port->mctrl);
}

void uart_set_termios(tty_struct* tty, const kernel_termios* old)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    mutex_guard guard(&state->tport.mutex);
    uart_change_line_settings(tty, state, old);
}

void uart_throttle(tty_struct*) {}
void uart_unthrottle(tty_struct*) {}
void uart_wait_until_sent(tty_struct*, int) {}
int uart_ioctl(tty_struct*, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
int uart_get_info_user(tty_struct*, serial_info*) { return -EIO; }
int uart_set_info_user(tty_struct*, serial_info*) { return -EIO; }
int uart_rs485_config(uart_port*) { return 0; }

}  // namespace orvek
