// TODO(interim): the serial tty devices' attribute group is empty and
// suspend and resume of a port do nothing until the serial attributes and
// power management exist.
#include "serial_core_internal.h"

namespace orvek {

const attribute_group tty_dev_attr_group = {};

int uart_suspend_port(uart_driver*, uart_port*) { return 0; }
int uart_resume_port(uart_driver*, uart_port*) { return 0; }

}  // namespace orvek
