// The 8250/16550 serial driver's port descriptions, as board code hands them
// over on the "serial8250" platform device.
//
// TODO(interim): the fields board code fills today.
#pragma once

#include <orvek/compiler.h>
#include <orvek/serial_core.h>
#include <orvek/types.h>

namespace orvek {

using upf_t = u32;

constexpr upf_t UPF_SKIP_TEST = 1u << 6;
constexpr upf_t UPF_SHARE_IRQ = 1u << 24;
constexpr upf_t UPF_BOOT_AUTOCONF = 1u << 28;
constexpr upf_t UPF_FIXED_PORT = 1u << 29;

// Access kinds.
constexpr unsigned char UPIO_PORT = 0;
constexpr unsigned char UPIO_MEM = 2;
constexpr unsigned char UPIO_TSI = 5;

struct plat_serial8250_port {
    unsigned long iobase;       // port number (port I/O)
    void* membase;              // mapped address
    resource_size_t mapbase;    // physical address
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char has_sysrq;
    upf_t flags;
    unsigned int (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    int (*handle_irq)(uart_port* port);
};

ORVEK_C_BEGIN
// The interrupt handler of the Freescale 16550 variant.
int fsl8250_handle_irq(uart_port* port);
ORVEK_C_END

}  // namespace orvek
