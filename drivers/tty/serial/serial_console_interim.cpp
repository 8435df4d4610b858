// TODO(interim): the serial core's port comparison, RS-485 defaults and
// console helpers that the 8250 core and the early consoles call, until the
// serial core's own arrive: ports compare by their registers, no port has
// RS-485 defaults, the console's tty driver is its UART driver's, and
// early-console address texts are parsed.
#include <orvek/errno.h>
#include <orvek/kstrtox.h>
#include <orvek/serial_core.h>
#include <orvek/string.h>

namespace orvek {

int uart_match_port(const uart_port* port1, const uart_port* port2)
{
    if (port1->io_type != port2->io_type)
        return 0;
    switch (port1->io_type) {
    case IO_PORT:
        return port1->io_base == port2->io_base;
    case IO_HUB6:
        return port1->io_base == port2->io_base && port1->hub_offset == port2->hub_offset;
    case IO_MEM:
    case IO_MEM32:
    case 4:
    case 5:
    case IO_MEM32BE:
    case IO_MEM16:
        return port1->phys_base == port2->phys_base;
    default:
        return 0;
    }
}

int uart_get_rs485_mode(uart_port*) { return 0; }

tty_driver* uart_console_device(console* co, int* index)
{
    *index = co->index;
    return static_cast<uart_driver*>(co->data)->tty_drv;
}

int uart_parse_earlycon(char* p, u8* iotype, resource_size_t* addr, char** options)
{
    struct prefix {
        const char* text;
        u8 io_type;
    };
    static const prefix prefixes[] = {
        {"mmio,", IO_MEM}, {"mmio16,", IO_MEM16}, {"mmio32,", IO_MEM32}, {"mmio32be,", IO_MEM32BE},
        {"mmio32native,", IO_MEM32BE}, {"io,", IO_PORT},
    };
    *iotype = IO_MEM;
    bool known = false;
    for (const prefix& pre : prefixes) {
        size_t n = strlen(pre.text);
        if (strncmp(p, pre.text, n) == 0) {
            *iotype = pre.io_type;
            p += n;
            known = true;
            break;
        }
    }
    if (!known && strncmp(p, "0x", 2) != 0)
        return -EINVAL;
    *addr = resource_size_t(u32(simple_strtoull(p, nullptr, 0)));
    p = strchr(p, ',');
    *options = p ? p + 1 : nullptr;
    return 0;
}

}  // namespace orvek
