// TODO(interim): the Freescale 16550 interrupt handler comes with the 8250
// driver; no port interrupt is mapped before then.
#include <orvek/serial_8250.h>

namespace orvek {

int fsl8250_handle_irq(uart_port*) { return 0; }

}  // namespace orvek
