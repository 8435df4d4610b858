// The five boards of this image: the same SoC set-up with each board's own
// names and messages. Their records are in probe order.
#include <orvek/arch/machdep.h>
#include <orvek/arch/udbg.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// TODO(interim): the primary PCI host bridge is assigned by the PCI host code.
__init void fsl_pci_assign_primary() {}

__init void board_setup(const char* progress_text, const char* message)
{
    if (ppc_md.progress)
        ppc_md.progress(progress_text, 0);
    fsl_pci_assign_primary();
    pr_info("%s\n", message);
}

}  // namespace

ORVEK_C_BEGIN
__init void br200_wp_setup_arch() { board_setup("br200_wp_setup_arch()", "br200-wp board from Aerohive"); }
__init void wsap3715i_setup_arch() { board_setup("wsap3715i_setup_arch()", "WS-AP3715i from Enterasys"); }
__init void firebox_t10_setup_arch() { board_setup("firebox_t10_setup_arch()", "Firebox T10 from Watchguard"); }
__init void red_15w_rev1_setup_arch() { board_setup("red_15w_rev1_setup_arch()", "RED 15w Rev.1 from Sophos"); }
__init void tl_wdr4900_v1_setup_arch()
{
    board_setup("tl_wdr4900_v1_setup_arch()", "TL-WDR4900 v1 board from TP-Link");
}
ORVEK_C_END

// TODO(interim): the interrupt set-up (the MPIC), get_irq and the PCI bus
// fix-ups are filled in with the MPIC and the PCI host code.
#define BOARD_RECORD(board_name, compat, setup)                                  \
    {                                                                            \
        .name = board_name, .compatible = compat, .dma_set_mask = nullptr,       \
        .probe = nullptr, .setup_arch = setup, .show_cpuinfo = nullptr,          \
        .cpu_clock_hz = nullptr, .init_IRQ = nullptr, .get_irq = nullptr,        \
        .pci_fixup_after_scan = nullptr, .pci_device_irq_fixup = nullptr,        \
        .root_bridge_prepare = nullptr, .discover_phbs = nullptr,                \
        .unused13 = nullptr, .restart = nullptr, .halt = nullptr,                \
        .panic_notify = nullptr, .time_init = nullptr, .set_rtc_time = nullptr,  \
        .get_rtc_time = nullptr, .get_boot_time = nullptr,                       \
        .calibrate_decrementer = nullptr, .progress = udbg_progress,             \
    }

ORVEK_C_BEGIN
define_machine(mach_br200_wp, 1) = BOARD_RECORD("P1020 RDB", "aerohive,br200-wp", br200_wp_setup_arch);
define_machine(mach_wsap3715i, 2) = BOARD_RECORD("P1010 RDB", "enterasys,ws-ap3715i", wsap3715i_setup_arch);
define_machine(mach_firebox_t10, 3) = BOARD_RECORD("P1010 RDB", "watchguard,firebox-t10", firebox_t10_setup_arch);
define_machine(mach_red_15w_rev1, 4) = BOARD_RECORD("P1010 RDB", "sophos,red-15w-rev1", red_15w_rev1_setup_arch);
define_machine(mach_tl_wdr4900_v1, 5) = BOARD_RECORD("Freescale P1014", "tplink,tl-wdr4900-v1", tl_wdr4900_v1_setup_arch);
ORVEK_C_END

}  // namespace orvek
