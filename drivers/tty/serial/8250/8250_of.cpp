// The "of_serial" platform driver: turns a device-tree UART node into a
// registration template for the 8250 core, with the Freescale interrupt
// service for the SoC's own DUARTs.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/slab.h>

#include "8250.h"

namespace orvek {

namespace {

// What a bound node keeps: its port type and the line it was given.
struct of_serial_info {
    void* clk;  // no clock framework: always none
    void* rst;  // no reset controllers: always none
    int type;
    int line;
};

// Builds the template from the node's properties.
int of_platform_serial_setup(platform_device* ofdev, int type, serial8250_port* up, of_serial_info* info)
{
    uart_port* port = &up->port;
    device* dev = &ofdev->dev;
    device_node* np = dev->of_node;

    u32 clk = 0;
    if (of_property_read_u32(np, "clock-frequency", &clk) != 0)
        clk = 0;  // refused at registration
    info->clk = nullptr;
    u32 spd;
    // The "&& spd" test keeps a zero speed from dividing by zero. With a 1843200 Hz clock and a
    // speed of 9600 the divisor is 1843200 / 153600 = 12; with no clock property it comes out as
    // 0.
    if (of_property_read_u32(np, "current-speed", &spd) == 0 && spd)
        port->custom_divisor = clk / (16 * spd);

    resource resource;
    int ret = of_address_to_resource(np, 0, &resource);
    if (ret) {
        dev_warn(dev, "invalid address\n");
        return ret;
    }

    // This is a plain assignment, so it has to come before the "|=" lines below that add
    // UPORT_IOREMAP and UPORT_SKIP_TEST.
    port->flags = UPORT_SHARE_IRQ | UPORT_FIXED_TYPE | UPORT_CONFIG_AT_ADD | UPORT_FIXED_PORT;
    if (resource_type(&resource) == IORESOURCE_IO) {
        port->io_type = IO_PORT;
        port->io_base = static_cast<unsigned long>(resource.start);
    } else {
        port->phys_base = u32(resource.start);
        resource_size_t size = resource_size(&resource);
        port->phys_size = u32(size);
        u32 prop;
        if (of_property_read_u32(np, "reg-offset", &prop) == 0) {
            // An offset equal to the size is refused too, since no register would be left behind
            // it. A region of 0x100 bytes with an offset of 0x40 becomes a base 0x40 higher and a
            // size of 0xc0.
            if (prop >= size) {
                dev_warn(dev, "reg-offset %u exceeds region size %pa\n", prop, &size);
                return -EINVAL;
            }
            port->phys_base += prop;
            port->phys_size -= prop;
        }
        // Byte access is the default for a node without "reg-io-width"; the switch only overrides
        // it.
        port->io_type = IO_MEM;
        if (of_property_read_u32(np, "reg-io-width", &prop) == 0) {
            switch (prop) {
            case 1:
                port->io_type = IO_MEM;
                break;
            case 2:
                port->io_type = IO_MEM16;
                break;
            case 4:
                // The node's endianness is consulted for this width alone.
                port->io_type = of_device_is_big_endian(np) ? IO_MEM32BE : IO_MEM32;
                break;
            default:
                dev_warn(dev, "unsupported reg-io-width (%d)\n", int(prop));
                return -EINVAL;
            }
        }
        // Only the physical range is known at this point; nothing has been mapped here and
        // mem_base is left alone.
        port->flags |= UPORT_IOREMAP;
    }

    // This default must precede the "reg-shift" lookup, so that an explicit property wins. A shift
    // of 2 spaces the registers four bytes apart: register 5 sits at byte 20.
    if (of_device_is_compatible(np, "mrvl,mmp-uart"))
        port->reg_shift = 2;
    u32 prop;
    if (of_property_read_u32(np, "reg-shift", &prop) == 0)
        port->reg_shift = u8(prop);
    if (of_property_read_u32(np, "fifo-size", &prop) == 0)
        port->fifo_size = prop;
    ret = of_alias_get_id(np, "serial");
    // Without an alias the line keeps the value the caller initialised it to.
    if (ret >= 0)
        port->line = unsigned(ret);

    int irq = of_irq_get(np, 0);
    // Deferral is passed up so that the probe can be tried again once the interrupt controller is
    // there. Any other failure is not fatal: the port goes on with irq 0.
    if (irq == -EPROBE_DEFER)
        return irq;
    port->irq = irq < 0 ? 0 : unsigned(irq);

    info->rst = nullptr;
    port->type = unsigned(type);
    port->uartclk = clk;
    if (of_property_read_bool(np, "no-loopback-test"))
        port->flags |= UPORT_SKIP_TEST;
    port->dev = dev;
    port->rs485_apply = serial8250_em485_config;
    port->rs485_capable = serial8250_em485_supported;
    up->rs485_start_tx_hook = serial8250_em485_start_tx;
    up->rs485_stop_tx_hook = serial8250_em485_stop_tx;

    if (type == PORT_RT2880) {
        // No set-up exists here for that port's register layout.
        ret = -ENODEV;
        goto err_dispose;
    }
    // The first name is not in the match table below, so a node carrying it binds through another
    // of its compatible strings and gets only its interrupt service from here.
    if (of_device_is_compatible(np, "fsl,ns16550") || of_device_is_compatible(np, "fsl,16550-FIFO64")) {
        port->handle_irq = fsl8250_handle_irq;
        port->sysrq_state.has_sysrq = 1;
    }
    return 0;

err_dispose:
    // Errors found before of_irq_get() return directly, as there is no mapping to undo yet; later
    // ones must come through here, because the caller frees only info.
    irq_dispose_mapping(port->irq);
    return ret;
}

int of_platform_serial_probe(platform_device* ofdev)
{
    // The match data is no pointer to anything: OF_SERIAL_TYPE packed the port type number into
    // it, and this unpacks it.
    auto type = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(of_device_get_match_data(&ofdev->dev)));
    if (type == PORT_TYPE_UNKNOWN)
        return -EINVAL;
    device_node* np = ofdev->dev.of_node;
    // Such a port belongs to the RTAS firmware. The test comes before the allocation, so there is
    // nothing to release.
    if (of_property_read_bool(np, "used-by-rtas"))
        return -EBUSY;

    auto* info = static_cast<of_serial_info*>(kzalloc(sizeof(of_serial_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;

    serial8250_port port8250{};
    int ret = of_platform_serial_setup(ofdev, int(type), &port8250, info);
    if (ret)
        goto err_free;

    if (port8250.port.fifo_size)
        port8250.capabilities = UART_CAP_FIFO;
    // Left without an initialiser because the "goto err_free" above jumps over it, which C++
    // forbids for an initialised variable.
    u32 tx_threshold;
    // A 64-byte FIFO with a threshold of 16 gets a load of 48. The strict comparison keeps the
    // load at 1 or more and rules out wrap-around, also when the FIFO size is 0.
    if (of_property_read_u32(np, "tx-threshold", &tx_threshold) == 0 && tx_threshold < port8250.port.fifo_size)
        port8250.tx_load_size = port8250.port.fifo_size - tx_threshold;
    if (of_property_read_bool(np, "auto-flow-control"))
        port8250.capabilities |= UART_CAP_AFE;
    // Zero disables the back-off branch in fsl8250_handle_irq().
    if (of_property_read_u32(np, "overrun-throttle-ms", &port8250.overrun_backoff_ms) != 0)
        port8250.overrun_backoff_ms = 0;

    ret = serial8250_register_8250_port(&port8250);
    if (ret < 0) {
        // Setup succeeded, so its interrupt mapping is this function's to drop; when setup itself
        // fails, it has already done so.
        irq_dispose_mapping(port8250.port.irq);
        goto err_free;
    }
    info->type = int(type);
    info->line = ret;
    // From here on the driver data owns info, until remove frees it.
    platform_set_drvdata(ofdev, info);
    return 0;

err_free:
    kfree(info);
    return ret;
}

int of_platform_serial_remove(platform_device* ofdev)
{
    auto* info = static_cast<of_serial_info*>(platform_get_drvdata(ofdev));
    // The line number lives in info, so unregistering has to come before the kfree().
    serial8250_unregister_port(info->line);
    kfree(info);
    return 0;
}

#define OF_SERIAL_TYPE(t) reinterpret_cast<const void*>(uintptr_t(t))

// Entries may share a type: both XScale-type names give PORT_XSCALE, and setup tells
// "mrvl,mmp-uart" apart by its compatible string. The empty last entry ends the table.
const of_device_id of_platform_serial_table[] = {
    {.compatible = "ns8250", .data = OF_SERIAL_TYPE(PORT_8250)},
    {.compatible = "ns16450", .data = OF_SERIAL_TYPE(PORT_16450)},
    {.compatible = "ns16550a", .data = OF_SERIAL_TYPE(PORT_16550A)},
    {.compatible = "ns16550", .data = OF_SERIAL_TYPE(PORT_16550)},
    {.compatible = "ns16750", .data = OF_SERIAL_TYPE(PORT_16750)},
    {.compatible = "ns16850", .data = OF_SERIAL_TYPE(PORT_16850)},
    {.compatible = "nxp,lpc3220-uart", .data = OF_SERIAL_TYPE(PORT_LPC3220)},
    {.compatible = "ralink,rt2880-uart", .data = OF_SERIAL_TYPE(PORT_RT2880)},
    {.compatible = "intel,xscale-uart", .data = OF_SERIAL_TYPE(PORT_XSCALE)},
    {.compatible = "altr,16550-FIFO32", .data = OF_SERIAL_TYPE(PORT_ALTR_16550_F32)},
    {.compatible = "altr,16550-FIFO64", .data = OF_SERIAL_TYPE(PORT_ALTR_16550_F64)},
    {.compatible = "altr,16550-FIFO128", .data = OF_SERIAL_TYPE(PORT_ALTR_16550_F128)},
    {.compatible = "fsl,16550-FIFO64", .data = OF_SERIAL_TYPE(PORT_16550A_FSL64)},
    {.compatible = "mediatek,mtk-btif", .data = OF_SERIAL_TYPE(PORT_MTK_BTIF)},
    {.compatible = "mrvl,mmp-uart", .data = OF_SERIAL_TYPE(PORT_XSCALE)},
    {.compatible = "ti,da830-uart", .data = OF_SERIAL_TYPE(PORT_DA830)},
    {.compatible = "nuvoton,wpcm450-uart", .data = OF_SERIAL_TYPE(PORT_NPCM)},
    {.compatible = "nuvoton,npcm750-uart", .data = OF_SERIAL_TYPE(PORT_NPCM)},
    {},
};

platform_driver of_platform_serial_driver = {
    .probe = of_platform_serial_probe,
    .remove = of_platform_serial_remove,
    .driver = {.name = "of_serial", .of_match_table = of_platform_serial_table},
};

}  // namespace

builtin_platform_driver(of_platform_serial_driver);

}  // namespace orvek
