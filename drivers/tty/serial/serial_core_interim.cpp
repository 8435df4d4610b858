// TODO(interim): the serial core's registration entry points, until the
// serial core exists: drivers register, and ports are accepted without a
// terminal, so that no UART is configured or opened yet.
#include <orvek/serial_core.h>

namespace orvek {

int uart_register_driver(uart_driver*) { return 0; }
void uart_unregister_driver(uart_driver*) {}
int uart_add_one_port(uart_driver*, uart_port*) { return 0; }
void uart_remove_one_port(uart_driver*, uart_port*) {}
int uart_suspend_port(uart_driver*, uart_port*) { return 0; }
int uart_resume_port(uart_driver*, uart_port*) { return 0; }

}  // namespace orvek
