// The polled 8250 boot console: programs the UART the early-console option
// named and writes to it character by character, before the port table,
// interrupts or the allocators exist.
#include <orvek/arch/barrier.h>
#include <orvek/arch/io.h>
#include <orvek/earlycon.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/types.h>

namespace orvek {

namespace {

// Register offsets and bits of the standard 16550 layout.

constexpr unsigned UART_MCR_DTR_RTS = 0x03;
constexpr unsigned BOTH_EMPTY = 0x60;  // THRE and TEMT

volatile u8* early_reg(uart_port* port, int offset)
{
    return static_cast<volatile u8*>(port->mem_base) + (unsigned(offset) << port->reg_shift);
}

void serial_putc(uart_port* port, unsigned char c)
{
    serial8250_early_out(port, UART_TX, c);
    // No time limit: a UART that never drains stalls the writer, as a boot
    // console has nowhere else to report.
    while ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY) {
    }
}

}  // namespace

unsigned int serial8250_early_in(uart_port* port, int offset)
{
    mb();
    switch (port->io_type) {
    case IO_PORT: {
        u8 v;
        if (!arch_port_read8(port->io_base + (unsigned(offset) << port->reg_shift), &v))
            return 0xff;
        return v;
    }
    case IO_MEM:
        return in_8(early_reg(port, offset));
    case IO_MEM32:
        return in_le32(reinterpret_cast<volatile u32*>(early_reg(port, offset)));
    case IO_MEM32BE:
        return in_be32(reinterpret_cast<volatile u32*>(early_reg(port, offset)));
    case IO_MEM16:
        return in_le16(reinterpret_cast<volatile u16*>(early_reg(port, offset)));
    default:
        return 0;
    }
}

void serial8250_early_out(uart_port* port, int offset, int value)
{
    mb();
    switch (port->io_type) {
    case IO_PORT:
        arch_port_write8(port->io_base + (unsigned(offset) << port->reg_shift), u8(value));
        break;
    case IO_MEM:
        out_8(early_reg(port, offset), u8(value));
        break;
    case IO_MEM32:
        out_le32(reinterpret_cast<volatile u32*>(early_reg(port, offset)), u32(value));
        break;
    case IO_MEM32BE:
        out_be32(reinterpret_cast<volatile u32*>(early_reg(port, offset)), u32(value));
        break;
    case IO_MEM16:
        out_le16(reinterpret_cast<volatile u16*>(early_reg(port, offset)), u16(value));
        break;
    default:
        break;
    }
}

void early_serial8250_write(console* con, const char* text, unsigned count)
{
    auto* state = static_cast<early_console_state*>(con->data);
    uart_console_write(&state->port, text, count, serial_putc);
}

int early_serial8250_setup(early_console_state* state, const char*)
{
    uart_port* port = &state->port;
    if (!port->mem_base && !port->io_base)
        return -ENODEV;

    if (!state->baud) {
        // The boot loader set the line up: only turn the interrupts off.
        serial8250_early_out(port, UART_IER, int(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
    } else {
        serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
        serial8250_early_out(port, UART_IER, int(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
        serial8250_early_out(port, UART_FCR, 0);
        serial8250_early_out(port, UART_MCR, UART_MCR_DTR_RTS);
        if (port->uartclk) {
            unsigned int baud = state->baud;
            unsigned int divisor = (port->uartclk + 8 * baud) / (16 * baud);  // the nearest integer
            unsigned int lcr = serial8250_early_in(port, UART_LCR);
            serial8250_early_out(port, UART_LCR, int(lcr | UART_LCR_DLAB));
            serial8250_early_out(port, UART_DLL, int(divisor & 0xff));
            serial8250_early_out(port, UART_DLM, int((divisor >> 8) & 0xff));
            serial8250_early_out(port, UART_LCR, int(lcr & ~UART_LCR_DLAB));
        }
    }
    state->con.write = early_serial8250_write;
    state->con.read = nullptr;
    return 0;
}

}  // namespace orvek
