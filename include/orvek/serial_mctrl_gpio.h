// Modem-control lines of a UART that are wired to GPIOs instead of the
// UART's own modem registers.
//
// TODO(interim): no port has such lines until the GPIO helpers exist
// (drivers/tty/serial/serial_mctrl_gpio_interim.cpp).
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct modem_gpio_lines;
struct uart_port;

ORVEK_C_BEGIN
// Requests the modem-control GPIOs of the port's device and their
// interrupts: the record, none when the port has no such lines, or an
// error pointer.
modem_gpio_lines* mctrl_gpio_init(uart_port* port, unsigned int idx);
ORVEK_C_END

}  // namespace orvek
