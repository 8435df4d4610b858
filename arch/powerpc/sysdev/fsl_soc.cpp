// Freescale SoC helpers: cached SoC-wide values from the device tree, and the
// board reset through the reset control register of the global utilities.
#include <orvek/arch/fsl_soc.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>

namespace orvek {

ORVEK_C_BEGIN
volatile u32* rstcr_reg;
ORVEK_C_END

namespace {

constexpr u32 SOC_UNKNOWN = 0xffffffff;
constexpr unsigned long RSTCR_OFFSET = 0xb0;
constexpr u32 RSTCR_HRESET = 0x2;

// Filled on first use and never refreshed.
constinit phys_addr_t immr_base = SOC_UNKNOWN;
constinit u32 soc_sys_freq = SOC_UNKNOWN;
constinit u32 soc_baudrate = SOC_UNKNOWN;
constinit u32 soc_brg_freq = SOC_UNKNOWN;

bool soc_value_unknown(u32 v) { return v == 0 || v == SOC_UNKNOWN; }

notifier_block restart_handler = {.notifier_call = fsl_rstcr_restart, .priority = 128};

}  // namespace

phys_addr_t get_immrbase()
{
    if (immr_base != SOC_UNKNOWN)
        return immr_base;
    device_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return immr_base;
    int len;
    const auto* ranges = static_cast<const be32*>(of_get_property(soc, "ranges", &len));
    const int child_cells = of_n_addr_cells(soc);
    // The entry's parent-bus address follows the child address.
    if (ranges && len >= int(sizeof(be32)) * (child_cells + 1))
        immr_base = phys_addr_t(of_translate_address(soc, ranges + child_cells));
    return immr_base;
}

u32 fsl_get_sys_freq()
{
    if (soc_sys_freq != SOC_UNKNOWN)
        return soc_sys_freq;
    device_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return soc_sys_freq;
    of_property_read_u32(soc, "clock-frequency", &soc_sys_freq);
    if (soc_value_unknown(soc_sys_freq))
        of_property_read_u32(soc, "bus-frequency", &soc_sys_freq);
    return soc_sys_freq;
}

u32 get_baudrate()
{
    if (soc_baudrate != SOC_UNKNOWN)
        return soc_baudrate;
    device_node* np = of_find_node_by_type(nullptr, "serial");
    if (np)
        of_property_read_u32(np, "current-speed", &soc_baudrate);
    return soc_baudrate;
}

u32 get_brgfreq()
{
    if (soc_brg_freq != SOC_UNKNOWN)
        return soc_brg_freq;
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-brg");
    if (np) {
        of_property_read_u32(np, "clock-frequency", &soc_brg_freq);
        return soc_brg_freq;
    }
    np = of_find_node_by_type(nullptr, "cpm");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!np)
        np = of_find_node_by_type(nullptr, "qe");
    if (np) {
        of_property_read_u32(np, "brg-frequency", &soc_brg_freq);
        if (soc_value_unknown(soc_brg_freq)) {
            u32 bus;
            if (!of_property_read_u32(np, "bus-frequency", &bus))
                soc_brg_freq = bus / 2;
        }
    }
    return soc_brg_freq;
}

// Finds the reset control register of the first global-utilities block that
// has one, and makes it the restart handler.
int setup_rstcr()
{
    device_node* np;
    for_each_node_by_name(np, "global-utilities") {
        if (!of_property_present(np, "fsl,has-rstcr"))
            continue;
        auto* base = static_cast<u8*>(of_iomap(np, 0));
        if (!base) {
            pr_err("Error: reset control register not mapped!\n");
            return 0;
        }
        rstcr_reg = reinterpret_cast<volatile u32*>(base + RSTCR_OFFSET);
        register_restart_handler(&restart_handler);
        return 0;
    }
    return 0;
}

// On real hardware the write does not come back; on a simulator that lets it,
// the generic restart path goes on.
int fsl_rstcr_restart(notifier_block*, unsigned long, void*)
{
    local_irq_disable();
    out_be32(rstcr_reg, RSTCR_HRESET);
    return NOTIFY_DONE;
}

arch_initcall(setup_rstcr);

}  // namespace orvek
