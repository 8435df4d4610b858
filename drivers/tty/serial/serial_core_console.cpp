// Serial core: what UART consoles and early consoles share. Parsing and
// applying console options such as "115200n8r", writing console text with
// carriage returns, the console's tty driver, the early-console address
// forms ("mmio32,0x...,options"), comparing two port descriptions, and the
// generic UART properties of a hardware device.
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kstrtox.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/string.h>
#include <orvek/tty.h>

#include "serial_core_internal.h"

namespace orvek {

// Works by count, not by a terminating zero, so s may hold arbitrary bytes. "ok\n" with count 3
// makes four putchar calls: 'o', 'k', '\r', '\n'. A '\r' already in the text is sent as it is, so
// "\r\n" goes out with two carriage returns.
void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port* port, unsigned char ch))
{
    for (unsigned int i = 0; i < count; ++i, ++s) {
        // Terminals need a carriage return to go back to the first column.
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, static_cast<unsigned char>(*s));
    }
}

// Reads the fields left to right and stops where the string ends: "115200n8r" gives baud 115200,
// parity 'n', bits 8 and flow 'r'. With "9600" only baud is written, so callers must put defaults
// in parity, bits and flow first. baud is overwritten in any case, with 0 when no digit leads the
// string.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow)
{
    const char* s = options;
    *baud = int(simple_strtoul(s, nullptr, 10));
    // The conversion was given no end pointer, so its digits are stepped over again to reach the
    // parity letter.
    while (*s >= '0' && *s <= '9')
        ++s;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

// Turns the values of uart_parse_options into a termios and has the driver apply it at once. co
// may be null, in which case the port is set up but nothing is kept for a later open.
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow)
{
    // The driver's set_termios wants an old setting; the console has none.
    static constinit kernel_termios dummy{};
    kernel_termios termios{};
    termios.c_cflag = CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, speed_t(baud), speed_t(baud));
    // Only 7 is treated specially; another number of bits gives 8.
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARENB | PARODD;
        break;
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    // 'n' and unknown letters leave PARENB clear, which means no parity.
    default:
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    // Port configuration keeps DTR, so a console's line stays up.
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);

    // Handed to the tty at the line's first open.
    if (co) {
        co->cflag = termios.c_cflag;
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

// Relies on co->data pointing to the uart_driver that owns the console.
tty_driver* uart_console_device(console* co, int* index)
{
    auto* drv = static_cast<uart_driver*>(co->data);
    *index = co->index;
    return drv->tty_drv;
}

// "mmio32,0x9000000,115200n8" gives IO_MEM32, address 0x9000000 and options "115200n8";
// "0x9000000" gives IO_MEM and null options. options points into the caller's string, so that
// string must outlive it. On -EINVAL no output has been written.
int uart_parse_earlycon(char* p, u8* iotype, resource_size_t* addr, char** options)
{
    static constexpr struct {
        const char* prefix;
        u8 iotype;
    } forms[] = {
        {"mmio,", IO_MEM},         {"mmio16,", IO_MEM16}, {"mmio32,", IO_MEM32}, {"mmio32be,", IO_MEM32BE},
        {"mmio32native,", IO_MEM32BE},  // this system is big-endian
        {"io,", IO_PORT},
    };
    bool found = false;
    // Each prefix ends in its comma, so "mmio," cannot match the start of "mmio32," and the order
    // of the table does not matter.
    for (const auto& f : forms) {
        size_t len = strlen(f.prefix);
        if (strncmp(p, f.prefix, len) == 0) {
            *iotype = f.iotype;
            p += len;
            found = true;
            break;
        }
    }
    if (!found) {
        // A bare address is an 8-bit memory-mapped port.
        if (strncmp(p, "0x", 2) != 0)
            return -EINVAL;
        *iotype = IO_MEM;
    }
    *addr = resource_size_t(simple_strtoull(p, nullptr, 0));
    p = strchr(p, ',');
    *options = p ? p + 1 : nullptr;
    return 0;
}

// The access type has to agree before addresses are compared, because it decides which address
// field counts. The same phys_base seen as IO_MEM and as IO_MEM32 is therefore no match.
int uart_match_port(const uart_port* port1, const uart_port* port2)
{
    if (port1->io_type != port2->io_type)
        return 0;
    switch (port1->io_type) {
    case IO_PORT:
        return port1->io_base == port2->io_base;
    case IO_HUB6:
        return port1->io_base == port2->io_base && port1->hub_offset == port2->hub_offset;
    default:
        if (uart_io_is_mmio(port1->io_type))
            return port1->phys_base == port2->phys_base;
        return 0;
    }
}

// ---- Generic UART properties --------------------------------------------------------------

namespace {

// use_defaults decides how gaps are treated: with it, a missing reg-shift becomes 0 and a missing
// interrupt is an error; without it, the caller's reg_shift stays and the port is polled. The
// caller sets io_base, phys_base and phys_size beforehand, afresh for each call, since the
// register offset is applied to them in place.
int __uart_read_properties(uart_port* port, bool use_defaults)
{
    device* dev = port->dev;
    u32 value;

    if (device_property_read_u32_array(dev, "clock-frequency", &value, 1) == 0)
        port->uartclk = value;

    if (device_property_read_u32_array(dev, "reg-shift", &value, 1) == 0)
        port->reg_shift = u8(value);
    else if (use_defaults)
        port->reg_shift = 0;

    if (device_property_read_u32_array(dev, "reg-io-width", &value, 1) != 0) {
        // Without a width, a nonzero io_base set by the caller selects port I/O.
        port->io_type = port->io_base ? IO_PORT : IO_MEM;
    } else {
        switch (value) {
        case 1:
            port->io_type = IO_MEM;
            break;
        case 2:
            port->io_type = IO_MEM16;
            break;
        case 4:
            port->io_type = device_property_present(dev, "big-endian") ||
                                    device_property_present(dev, "native-endian")
                                ? IO_MEM32BE
                                : IO_MEM32;
            break;
        default:
            port->io_type = IO_UNKNOWN;
            if (!use_defaults) {
                dev_err(dev, "Unsupported reg-io-width (%u)\n", value);
                return -EINVAL;
            }
            break;
        }
    }

    if (device_property_read_u32_array(dev, "reg-offset", &value, 1) != 0)
        value = 0;
    if (!use_defaults && value > port->phys_size) {
        dev_err(dev, "reg-offset %u exceeds region size %pa\n", value, &port->phys_size);
        return -EINVAL;
    }
    // Base and size move together so that the region keeps its end: base 0x1000, size 0x100 and
    // offset 0x10 become 0x1010 and 0xf0.
    port->phys_base += value;
    port->phys_size -= value;

    if (device_property_read_u32_array(dev, "fifo-size", &value, 1) == 0)
        port->fifo_size = value;
    if (device_property_present(dev, "no-loopback-test"))
        port->flags |= UPORT_SKIP_TEST;

    if (dev->of_node) {
        // A negative id means that there is no "serial" alias, and the line number chosen by the
        // caller stays.
        int id = of_alias_get_id(dev->of_node, "serial");
        if (id >= 0)
            port->line = unsigned(id);
    }

    int irq = dev->bus == &platform_bus_type ? platform_get_irq(to_platform_device(dev), 0)
                                             : fwnode_irq_get(__dev_fwnode(dev), 0);
    // Checked apart from other errors so that the polled fallback cannot hide an interrupt
    // controller that has yet to probe.
    if (irq == -EPROBE_DEFER)
        return irq;
    if (irq > 0)
        port->irq = unsigned(irq);
    else if (use_defaults)
        return irq;
    else
        port->irq = 0;  // polled
    port->flags |= UPORT_SHARE_IRQ;
    return 0;
}

}  // namespace

int uart_read_port_properties(uart_port* port) { return __uart_read_properties(port, true); }

int uart_read_and_validate_port_properties(uart_port* port) { return __uart_read_properties(port, false); }

EXPORT_SYMBOL(uart_console_device);
EXPORT_SYMBOL(uart_console_write);
EXPORT_SYMBOL(uart_match_port);
EXPORT_SYMBOL(uart_parse_earlycon);
EXPORT_SYMBOL(uart_parse_options);
EXPORT_SYMBOL(uart_read_and_validate_port_properties);
EXPORT_SYMBOL(uart_read_port_properties);
EXPORT_SYMBOL(uart_set_options);

}  // namespace orvek
