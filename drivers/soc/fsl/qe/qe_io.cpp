// The QE's parallel I/O ports: pins configured from the device tree at
// board set-up, and set or cleared by the drivers that own them.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/fsl_qe.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

qe_pio_regs __iomem* par_io;
u32 num_par_io_ports;

constexpr u32 pin_mask1bit(u8 pin) { return 0x80000000u >> pin; }
constexpr unsigned pin_shift2bits(u8 pin) { return 30 - 2 * (pin % 16); }

// Writes the register with the pin's field cleared, then with its value.
void set_field2(u32 __iomem* reg, u8 pin, u32 value)
{
    u32 mask = 3u << pin_shift2bits(pin);
    u32 tmp = in_be32(reg);
    out_be32(reg, tmp & ~mask);
    out_be32(reg, (tmp & ~mask) | (value << pin_shift2bits(pin)));
}

}  // namespace

int par_io_init(device_node* np)
{
    resource res;
    int ret = of_address_to_resource(np, 0, &res);
    if (ret)
        return ret;
    par_io = static_cast<qe_pio_regs __iomem*>(ioremap(res.start, resource_size(&res)));
    if (!par_io)
        return -ENOMEM;
    u32 ports = 0;
    if (of_property_read_u32(np, "num-ports", &ports) == 0)
        num_par_io_ports = ports;
    return 0;
}

void __par_io_config_pin(qe_pio_regs __iomem* regs, u8 pin, int dir, int open_drain, int assignment)
{
    u32 mask1 = pin_mask1bit(pin);
    u32 odr = in_be32(&regs->cpodr);
    out_be32(&regs->cpodr, open_drain ? odr | mask1 : odr & ~mask1);
    set_field2(pin > 15 ? &regs->cpdir2 : &regs->cpdir1, pin, u32(dir));
    set_field2(pin > 15 ? &regs->cppar2 : &regs->cppar1, pin, u32(assignment));
}

int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment)
{
    if (!par_io || port >= num_par_io_ports)
        return -EINVAL;
    // A pin past the port or a value wider than its 2-bit field would
    // rewrite other pins' settings.
    if (pin >= 32 || dir < 0 || dir > 3 || assignment < 0 || assignment > 3)
        return -EINVAL;
    __par_io_config_pin(&par_io[port], pin, dir, open_drain, assignment);
    return 0;
}

int par_io_data_set(u8 port, u8 pin, u8 val)
{
    if (port >= num_par_io_ports || pin >= 32)
        return -EINVAL;
    u32 __iomem* data = &par_io[port].cpdata;
    u32 tmp = in_be32(data);
    out_be32(data, val ? tmp | pin_mask1bit(pin) : tmp & ~pin_mask1bit(pin));
    return 0;
}

int par_io_of_config(device_node* np)
{
    if (!par_io) {
        pr_err("par_io not initialized\n");
        return -1;
    }
    device_node* pio = of_parse_phandle(np, "pio-handle", 0);
    if (!pio) {
        pr_err("pio-handle not available\n");
        return -1;
    }
    int len = 0;
    auto* map = static_cast<const be32*>(of_get_property(pio, "pio-map", &len));
    if (!map) {
        pr_err("pio-map is not set!\n");
        of_node_put(pio);
        return -1;
    }
    int cells = len / int(sizeof(u32));
    if (cells % 6) {
        pr_err("pio-map format wrong!\n");
        of_node_put(pio);
        return -1;
    }
    for (; cells > 0; cells -= 6, map += 6) {
        // Rows the ports cannot take (an unknown port, a bad pin or value)
        // are skipped; the sixth cell (an interrupt flag) is not used.
        par_io_config_pin(u8(be32_to_cpu(map[0])), u8(be32_to_cpu(map[1])), int(be32_to_cpu(map[2])),
                          int(be32_to_cpu(map[3])), int(be32_to_cpu(map[4])));
    }
    of_node_put(pio);
    return 0;
}

}  // namespace orvek
