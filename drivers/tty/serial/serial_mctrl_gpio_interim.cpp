// TODO(interim): GPIO modem-control lines come with the GPIO helpers; until
// then no port has any, and every port keeps its UART's modem registers.
#include <orvek/serial_mctrl_gpio.h>

namespace orvek {

modem_gpio_lines* mctrl_gpio_init(uart_port*, unsigned int) { return nullptr; }

}  // namespace orvek
