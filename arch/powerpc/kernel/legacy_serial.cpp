// Legacy serial ports: the 16550-compatible UARTs the device tree describes.
// setup_arch finds them and drives the standard-output port through udbg;
// later they are handed to the 8250 driver as one platform device, and the
// same port is made the preferred console.
#include <orvek/arch/pci-bridge.h>
#include <orvek/arch/setup.h>
#include <orvek/arch/udbg.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/early_ioremap.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/legacy_serial.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/serial_8250.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>

namespace orvek {

// Scans the device tree for serial ports, records each in a slot of two parallel tables, and
// passes the result on to udbg, the 8250 driver and the console code. find_legacy_serial_ports
// runs the scans; the SoC, ISA and PCI helpers work out a port's address and leave the choice of
// slot to add_legacy_port. The scans must come first, because the initcalls work from what they
// recorded: one swaps the console's early mapping, one completes the ports and registers the
// platform device, one names the preferred console. The slot index ties these steps together and
// is also the ttyS number.
platform_serial_port_desc legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS + 1];
legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
// One past the highest slot taken, not a count of ports: a port that asks for index 1 in an empty
// table makes this 2 and leaves slot 0 empty.
int legacy_serial_count;
// Slot of the standard-output port, or -1 for none. It has to follow its port whenever
// add_legacy_port moves that port to another slot.
int legacy_serial_console = -1;

namespace {

// Used when "clock-frequency" is missing or zero. At 16 clocks per bit it allows at most 1843200 /
// 16 = 115200 baud.
constexpr unsigned int DEFAULT_UART_CLOCK = 1843200;
constexpr u64 LEGACY_PORT_FLAGS = UPORT_CONFIG_AT_ADD | UPORT_SKIP_TEST | UPORT_SHARE_IRQ | UPORT_FIXED_PORT;
constexpr unsigned long EARLY_MAP_SIZE = 0x1000;

platform_device serial_device = {
    .name = "serial8250",
    .id = 0,
};

__initconst const of_device_id legacy_serial_parents[] = {
    {.name = "", .type = "soc", .compatible = ""},
    {.name = "", .type = "tsi-bridge", .compatible = ""},
    {.name = "", .type = "opb", .compatible = ""},
    {.name = "", .type = "", .compatible = "ibm,opb"},
    {.name = "", .type = "", .compatible = "simple-bus"},
    {.name = "", .type = "", .compatible = "wrs,epld-localbus"},
    {},
};

u32 prop_u32(const device_node* np, const char* name, u32 fallback)
{
    u32 v;
    return of_property_read_u32(np, name, &v) ? fallback : v;
}

}  // namespace

// The TSI bridge's UART: a write of the interrupt enable register with bit 0x40
// set is dropped, and the interrupt identification register is read as a
// little-endian word.
unsigned int tsi_serial_in(uart_port* p, int offset)
{
    unsigned int shifted = unsigned(offset) << p->reg_shift;
    // With a reg_shift of 0, offset 2 reads the word at 0, and bits 16 to 23 of its little-endian
    // value are the byte at address 2.
    if (offset == 2) {
        auto* word = reinterpret_cast<volatile u32*>(p->mem_base + (shifted & ~3u));
        return (in_le32(word) >> 16) & 0xff;
    }
    return in_8(p->mem_base + shifted);
}

void tsi_serial_out(uart_port* p, int offset, int value)
{
    // The whole write is skipped, not just the one bit, so the register keeps its earlier value.
    if (offset == 1 && (value & 0x40))
        return;
    out_8(p->mem_base + (unsigned(offset) << p->reg_shift), u8(value));
}

// Takes a slot for the port and returns its index, or -1 when the table is full and no valid index
// was asked for. base is what the 8250 driver gets, a port number or a physical address; taddr is
// the translated physical address for the early console mapping, 0 if there is none.
__init int add_legacy_port(device_node* np, int want_index, int iotype, phys_addr_t base,
                           phys_addr_t taddr, unsigned long irq_check_parent)
{
    u32 clock = prop_u32(np, "clock-frequency", 0);
    if (!clock)
        clock = DEFAULT_UART_CLOCK;
    int len = 0;
    const void* spd = of_get_property(np, "current-speed", &len);
    u32 shift = prop_u32(np, "reg-shift", 0);

    // An index outside the table counts as no wish at all, and the port goes to the end. The
    // full-table test below can therefore only fail for such a port; one with a valid index always
    // gets its slot.
    int index = want_index >= 0 && want_index < MAX_LEGACY_SERIAL_PORTS ? want_index : legacy_serial_count;
    if (index >= MAX_LEGACY_SERIAL_PORTS)
        return -1;
    // The count has to cover this index before the move below picks its target, or the moved port
    // could land in the slot being filled.
    if (index >= legacy_serial_count)
        legacy_serial_count = index + 1;

    // The slot is taken: move its port to the next free slot, or replace it
    // when every slot is in use.
    if (legacy_serial_infos[index].np) {
        if (legacy_serial_count < MAX_LEGACY_SERIAL_PORTS) {
            int to = legacy_serial_count++;
            pr_debug("Moved legacy port %d -> %d\n", index, to);
            legacy_serial_ports[to] = legacy_serial_ports[index];
            legacy_serial_infos[to] = legacy_serial_infos[index];
            // The console was recorded by slot number, so without this the newcomer would be taken
            // for the standard-output port.
            if (legacy_serial_console == index)
                legacy_serial_console = to;
        } else {
            pr_debug("Replacing legacy port %d\n", index);
        }
    }

    platform_serial_port_desc* port = &legacy_serial_ports[index];
    legacy_serial_info* info = &legacy_serial_infos[index];
    // Fields not set below start at zero. serial_dev_init relies on this for irq, where zero means
    // not mapped yet.
    memset(port, 0, sizeof *port);
    memset(info, 0, sizeof *info);

    if (iotype == IO_PORT)
        port->io_base = base;
    else
        port->phys_base = u32(base);
    port->io_type = u8(iotype);
    port->uartclk = clock;
    port->flags = LEGACY_PORT_FLAGS;
    port->reg_shift = u8(shift);
    if (iotype == IO_TSI) {
        port->reg_read = tsi_serial_in;
        port->reg_write = tsi_serial_out;
    }

    // The reference keeps the node valid for the initcalls, which look up its interrupt and
    // compare it with the standard-output node.
    info->np = of_node_get(np);
    info->clock = clock;
    // Zero stands for an unknown speed: the console setup then probes the UART, and the preferred
    // console gets no speed option.
    info->speed = spd && len >= 4 ? get_unaligned_be32(spd) : 0;
    info->irq_check_parent = irq_check_parent;
    info->taddr = taddr;

    pr_debug("Found legacy serial port %d for %pOF\n", index, np);
    pr_debug("  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n", iotype == IO_PORT ? "port" : "mem",
             static_cast<unsigned long long>(base), static_cast<unsigned long long>(taddr),
             static_cast<unsigned long>(port->irq), port->uartclk, info->speed);
    return index;
}

namespace {

__init int add_legacy_soc_port(device_node* np, device_node* soc_dev)
{
    if (!of_property_present(np, "clock-frequency"))
        return -1;
    // Ports with a register offset or owned by the firmware are not ours.
    if (of_property_present(np, "reg-offset") || of_property_present(np, "used-by-rtas"))
        return -1;
    const void* addrp = of_get_address(soc_dev, 0, nullptr, nullptr);
    if (!addrp)
        return -1;
    // The translated address serves as both base and taddr, so a memory-mapped port can be driven
    // early as well as by the 8250 driver.
    u64 addr = of_translate_address(soc_dev, addrp);
    if (addr == OF_BAD_ADDR)
        return -1;
    device_node* parent = of_get_parent(np);
    int kind = of_node_is_type(parent, "tsi-bridge") ? IO_TSI : IO_MEM;
    return add_legacy_port(np, -1, kind, phys_addr_t(addr), phys_addr_t(addr), 0);
}

__init int add_legacy_isa_port(device_node* np, device_node* isa_brg)
{
    int len = 0;
    // Two big-endian cells are needed: the first holds the address space flags, the second the
    // port number used as base.
    const u8* reg = static_cast<const u8*>(of_get_property(np, "reg", &len));
    if (!reg || len < 8)
        return -1;
    // Only ports in I/O space.
    if (!(get_unaligned_be32(reg) & 1))
        return -1;

    int index = -1;
    const char* loc = static_cast<const char*>(of_get_property(np, "ibm,aix-loc", nullptr));
    // The digits after the S count from 1 and slots from 0, so "S2" asks for index 1. A bare "S"
    // gives 0 - 1 = -1, which means the next free slot.
    if (loc && loc[0] == 'S') {
        int n = 0;
        for (const char* p = loc + 1; *p >= '0' && *p <= '9'; ++p)
            n = n * 10 + (*p - '0');
        index = n - 1;
    }

    u64 taddr;
    // Without "ranges" there is no translation to a physical address. The port is still recorded
    // with taddr 0, and a console on it goes through port I/O instead of an early mapping.
    if (of_device_is_compatible(isa_brg, "ibm,power8-lpc") && !of_property_present(isa_brg, "ranges"))
        taddr = 0;
    else {
        taddr = of_translate_address(np, reg);
        if (taddr == OF_BAD_ADDR)
            taddr = 0;
    }
    return add_legacy_port(np, index, IO_PORT, get_unaligned_be32(reg + 4), phys_addr_t(taddr), 0);
}

__init int add_legacy_pci_port(device_node* np, device_node* pci_dev)
{
    if (!of_property_present(np, "clock-frequency"))
        return -1;

    // The node is the PCI function itself, or a port below it.
    if (of_device_is_compatible(np, "pciclass,0700") || of_device_is_compatible(np, "pciclass,070002"))
        pci_dev = np;
    else if (!pci_dev || (!of_device_is_compatible(pci_dev, "pciclass,0700") &&
                          !of_device_is_compatible(pci_dev, "pciclass,070002")))
        return -1;

    unsigned int flags = 0;
    const void* addrp = of_get_pci_address(pci_dev, 0, nullptr, &flags);
    if (!addrp)
        return -1;
    u64 addr = of_translate_address(pci_dev, addrp);
    if (addr == OF_BAD_ADDR)
        return -1;
    int kind;
    u64 base;
    if (flags & IORESOURCE_MEM) {
        kind = IO_MEM;
        base = addr;
    } else {
        kind = IO_PORT;
        // A PCI address starts with three cells, and the third, at byte 8, is the low half of the
        // bus address. For an I/O port that is the number within the bridge's window;
        // serial_dev_init adds the window's offset later.
        base = get_unaligned_be32(static_cast<const u8*>(addrp) + 8);
    }

    int index = -1;
    u32 lindex = 0;
    if (np != pci_dev) {
        const void* reg = of_get_property(np, "reg", nullptr);
        // Only reg values 0 to 3 select a port of the function; a missing or larger one is treated
        // as port 0.
        if (reg && get_unaligned_be32(reg) < 4)
            lindex = get_unaligned_be32(reg);
        index = int(lindex);
    }

    u32 stride = of_device_is_compatible(pci_dev, "pci13a8,152") || of_device_is_compatible(pci_dev, "pci13a8,154") ||
                         of_device_is_compatible(pci_dev, "pci13a8,158")
                     ? 0x200
                     : 8;
    // Both addresses move to the chosen port: with a stride of 8, port 2 lies 16 bytes above port
    // 0. For the function itself lindex is 0 and nothing moves.
    addr += stride * lindex;
    base += stride * lindex;
    // A port below the function may have no interrupt of its own, so the last argument lets
    // serial_dev_init try the parent node.
    return add_legacy_port(np, index, kind, phys_addr_t(base), phys_addr_t(addr), np != pci_dev);
}

// Drives the console port through udbg: mapped early when it has a
// translated physical address, through port I/O when there is port space.
__init void setup_legacy_serial_console(int console)
{
    legacy_serial_info* info = &legacy_serial_infos[console];
    platform_serial_port_desc* port = &legacy_serial_ports[console];
    unsigned int stride = 1u << port->reg_shift;

    if (info->taddr) {
        // The mapping starts on a 4 KB boundary and the remainder is added back: taddr 0xe0004500
        // maps page 0xe0004000 and uses offset 0x500.
        phys_addr_t page = info->taddr & ~phys_addr_t(EARLY_MAP_SIZE - 1);
        void* addr = early_ioremap(page, EARLY_MAP_SIZE);
        if (!addr)
            return;
        // Recorded so that ioremap_legacy_serial_console can release it; a null value there means
        // there is nothing to replace.
        info->early_addr = addr;
        udbg_uart_init_mmio(static_cast<char*>(addr) + (info->taddr - page), stride);
    } else if (port->io_type == IO_PORT && isa_io_base) {
        udbg_uart_init_pio(port->io_base, stride);
    } else {
        return;
    }
    // Probing reads the UART through udbg, so it has to follow the init call above. The result
    // stays in info and later becomes the console's speed option.
    if (!info->speed)
        info->speed = udbg_probe_uart_speed(port->uartclk);
    udbg_uart_setup(info->speed, port->uartclk);
}

__init const char* stdout_path(const device_node* chosen)
{
    const char* path = static_cast<const char*>(of_get_property(chosen, "orvek,stdout-path", nullptr));
    if (!path)
        path = static_cast<const char*>(of_get_property(chosen, "stdout-path", nullptr));
    return path;
}

}  // namespace

__init void find_legacy_serial_ports()
{
    pr_debug(" -> find_legacy_serial_port()\n");

    device_node* stdout_node = nullptr;
    if (of_chosen) {
        const char* path = stdout_path(of_chosen);
        if (path) {
            stdout_node = of_find_node_by_path(path);
            if (stdout_node)
                pr_debug("stdout is %pOF\n", stdout_node);
        }
    }

    device_node* np;
    // SoC ports.
    for_each_compatible_node(np, "serial", "ns16550") {
        device_node* parent = of_get_parent(np);
        if (!parent || !of_match_node(legacy_serial_parents, parent) || !of_device_is_available(np))
            continue;
        int index = add_legacy_soc_port(np, np);
        // Standard output is recognised by node identity, and only once the port has a slot. If a
        // later port displaces it, add_legacy_port corrects the index.
        if (index >= 0 && np == stdout_node)
            legacy_serial_console = index;
    }

    // ISA and LPC ports.
    for_each_node_by_type(np, "serial") {
        device_node* isa = of_get_parent(np);
        if (!isa || !(of_node_name_eq(isa, "isa") || of_node_name_eq(isa, "lpc")) || !of_device_is_available(np))
            continue;
        int index = add_legacy_isa_port(np, isa);
        if (index >= 0 && np == stdout_node)
            legacy_serial_console = index;
    }

    // PCI ports.
    for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        device_node* pci = of_get_parent(np);
        if (pci && of_node_name_eq(pci, "isa"))
            continue;
        if (!of_node_name_eq(np, "serial") && !of_node_is_type(np, "serial"))
            continue;
        if (!of_device_is_available(np))
            continue;
        int index = add_legacy_pci_port(np, pci);
        if (index >= 0 && np == stdout_node)
            legacy_serial_console = index;
    }

    pr_debug("legacy_serial_console = %d\n", legacy_serial_console);
    if (legacy_serial_console >= 0)
        setup_legacy_serial_console(legacy_serial_console);
    pr_debug(" <- find_legacy_serial_port()\n");
}

// Replaces the console port's early mapping by a permanent one.
__init int ioremap_legacy_serial_console()
{
    if (legacy_serial_console < 0)
        return 0;
    legacy_serial_info* info = &legacy_serial_infos[legacy_serial_console];
    platform_serial_port_desc* port = &legacy_serial_ports[legacy_serial_console];
    if (!info->early_addr)
        return 0;
    phys_addr_t page = info->taddr & ~phys_addr_t(EARLY_MAP_SIZE - 1);
    void* vaddr = ioremap(page, EARLY_MAP_SIZE);
    if (WARN_ON(!vaddr))
        return -ENOMEM;
    // udbg must switch to the new mapping before the early one goes away, or its next character
    // would be written to an unmapped address. If ioremap fails, the early mapping stays in use.
    udbg_uart_init_mmio(static_cast<char*>(vaddr) + (info->taddr - page), 1u << port->reg_shift);
    early_iounmap(info->early_addr, EARLY_MAP_SIZE);
    info->early_addr = nullptr;
    return 0;
}
early_initcall(ioremap_legacy_serial_console);

namespace {

// A port under a PCI host bridge is a port of that bridge's I/O window:
// its offset from the primary bridge's port 0.
__init bool port_io_offset(device_node* np, unsigned long* offset)
{
    pci_controller* hose = pci_find_hose_for_OF_device(np);
    if (!hose)
        return false;
    *offset = static_cast<unsigned long>(pcibios_io_space_offset(hose));
    return true;
}

}  // namespace

// Hands the ports to the 8250 driver.
__init int serial_dev_init()
{
    if (legacy_serial_count == 0)
        return -ENODEV;

    for (int i = 0; i < legacy_serial_count; ++i) {
        platform_serial_port_desc* port = &legacy_serial_ports[i];
        legacy_serial_info* info = &legacy_serial_infos[i];

        // An interrupt already set is kept. Otherwise irq_node ends up as the node whose interrupt
        // was tried last, so the Freescale test below looks at the parent when the parent supplied
        // it.
        if (!port->irq) {
            device_node* irq_node = info->np;
            port->irq = irq_of_parse_and_map(irq_node, 0);
            if (!port->irq && info->irq_check_parent) {
                irq_node = of_get_parent(info->np);
                port->irq = irq_of_parse_and_map(irq_node, 0);
            }
            if (port->irq && of_device_is_compatible(irq_node, "fsl,ns16550")) {
                port->has_sysrq = 1;
                port->handle_irq = fsl8250_handle_irq;
            }
        }
        unsigned long offset;
        // offset is set only when a host bridge was found, and the test order guarantees that
        // before it is used. Port 0x3f8 behind a window at offset 0x1000 becomes 0x13f8. The
        // addition is not repeatable, so this loop must run once.
        if (port->io_type == IO_PORT && port_io_offset(info->np, &offset))
            port->io_base += offset;
        if (port->io_type == IO_MEM || port->io_type == IO_TSI)
            port->mem_base = ioremap(port->phys_base, 0x100);
    }
    // No count goes along with the table. Its extra last entry is never filled by add_legacy_port
    // and stays zero, which marks the end.
    serial_device.dev.platform_data = legacy_serial_ports;
    return platform_device_register(&serial_device);
}
device_initcall(serial_dev_init);

// Makes the udbg port the preferred console, unless "console=" chose one.
__init int check_legacy_serial_console()
{
    if (strstr(boot_command_line, "console="))
        return -EBUSY;
    if (!of_chosen || legacy_serial_console < 0)
        return -ENODEV;
    const char* path = stdout_path(of_chosen);
    if (!path)
        return -ENODEV;
    device_node* prom_stdout = of_find_node_by_path(path);
    if (!prom_stdout || !of_node_name_eq(prom_stdout, "serial"))
        return -ENODEV;

    int index = -1;
    for (int i = 0; i < legacy_serial_count; ++i) {
        // Searches by node instead of using legacy_serial_console, because the index must belong
        // to the node the path names now.
        if (legacy_serial_infos[i].np == prom_stdout) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return -ENODEV;

    unsigned int speed = legacy_serial_infos[index].speed;
    if (!speed)
        return add_preferred_console("ttyS", short(index), nullptr);
    // An unsigned 32-bit speed has at most 10 digits, so 16 bytes hold it with its terminator.
    char opt[16];
    snprintf(opt, sizeof opt, "%u", speed);
    return add_preferred_console("ttyS", short(index), opt);
}
console_initcall(check_legacy_serial_console);

}  // namespace orvek
