// Freescale SoC helpers: the board reset through the reset control register.
#include <orvek/arch/setup.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>

namespace orvek {

ORVEK_C_BEGIN
volatile u32* rstcr_reg;
int setup_rstcr();
int fsl_rstcr_restart(void* nb, unsigned long mode, void* cmd);
ORVEK_C_END

constexpr unsigned long RSTCR_OFFSET = 0xb0;
constexpr u32 RSTCR_HRESET = 0x2;

// Finds the reset control register of the first global-utilities block that
// has one.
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
        // TODO(interim): registered as a restart handler (priority 128) once
        // the restart handler chain exists; machine_restart calls it directly.
        return 0;
    }
    return 0;
}

int fsl_rstcr_restart(void*, unsigned long, void*)
{
    local_irq_disable();
    out_be32(rstcr_reg, RSTCR_HRESET);
    return 0;
}

arch_initcall(setup_rstcr);

// TODO(interim): the restart path of the reboot subsystem (shutdown hooks, the
// restart handler chain, the board's restart hook) comes later; the board is
// reset through the reset control register, and through the debug control
// register when that does not work.
void machine_restart(char*)
{
    if (!rstcr_reg)
        setup_rstcr();
    if (rstcr_reg)
        fsl_rstcr_restart(nullptr, 0, nullptr);
    abort();
}

}  // namespace orvek
