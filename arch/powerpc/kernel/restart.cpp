// The architecture's end of the reboot paths, the board's random-seed hook,
// and the legacy ISA port check.
#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/reboot.h>
#include <orvek/string.h>

namespace orvek {

ORVEK_C_BEGIN
int of_i8042_kbd_irq;
int of_i8042_aux_irq;
int check_legacy_ioport(unsigned long base_port);
ORVEK_C_END

void machine_hang()
{
    pr_emerg("System Halted, OK to turn off power\n");
    local_irq_disable();
    for (;;)
        ;
}

void machine_restart(char* cmd)
{
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    if (ppc_md.restart)
        ppc_md.restart(cmd);
    do_kernel_restart(cmd);
    // Give a restart that takes effect late a second before giving up.
    for (int i = 0; i < 1000; ++i)
        udelay(1000);
    machine_hang();
}

void machine_halt()
{
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    if (ppc_md.halt)
        ppc_md.halt();
    machine_hang();
}

void machine_power_off()
{
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    do_kernel_power_off();
    machine_hang();
}

// The processor version register, for the processor information file.
u32 cpuinfo_read_pvr()
{
    u32 pvr;
    __asm__ __volatile__("mfspr %0, 287" : "=r"(pvr));
    return pvr;
}

long arch_get_random_seed_longs(unsigned long* v, unsigned long max_longs)
{
    if (!max_longs || !ppc_md.get_random_seed)
        return 0;
    return ppc_md.get_random_seed(v) ? 1 : 0;
}

namespace {

// A virtual interrupt of the controller node, or the legacy default.
int legacy_irq_or(device_node* np, int index, int fallback)
{
    unsigned int irq = irq_of_parse_and_map(np, index);
    return irq ? int(irq) : fallback;
}

}  // namespace

int check_legacy_ioport(unsigned long base_port)
{
    device_node* np = nullptr;
    switch (base_port) {
    case 0x60: {
        device_node* dev = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
        if (!dev)
            dev = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
        if (dev) {
            np = of_get_parent(dev);
            of_i8042_kbd_irq = legacy_irq_or(np, 0, 1);
            of_i8042_aux_irq = legacy_irq_or(np, 1, 12);
        } else {
            np = of_find_node_by_type(nullptr, "8042");
            if (!np)
                np = of_find_node_by_name(nullptr, "8042");
            if (!np)
                return -ENODEV;
            of_i8042_kbd_irq = 1;
            of_i8042_aux_irq = 12;
        }
        break;
    }
    case 0x3f0:
        np = of_find_node_by_type(nullptr, "fdc");
        break;
    default:
        return -ENODEV;
    }
    if (!np)
        return -ENODEV;
    device_node* parent = of_get_parent(np);
    if (!parent)
        return -ENODEV;
    const char* type = nullptr;
    if (of_property_read_string(parent, "device_type", &type) || strcmp(type, "isa"))
        return -ENODEV;
    return 0;
}

// What loadable modules may bind to here.
EXPORT_SYMBOL(check_legacy_ioport);
EXPORT_SYMBOL(of_i8042_aux_irq);
EXPORT_SYMBOL(of_i8042_kbd_irq);

}  // namespace orvek
