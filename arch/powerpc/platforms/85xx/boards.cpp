// The five boards of this image: the same SoC set-up with each board's own
// names and messages. Their records are in probe order.
#include <orvek/arch/fsl_pci.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mpic.h>
#include <orvek/arch/udbg.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/irq_entry.h>
#include <orvek/of_platform.h>
#include <orvek/start.h>

namespace orvek {

namespace {

// Brings up five boards that share one SoC set-up, with one machine record per board. The chosen
// record's hooks call that board's one-line wrappers, which lead to board_pic_init for the
// interrupt controller and to board_setup for the progress text, the primary PCI bridge and the
// boot message. Later the five initcalls run on whichever board was found; each compares
// machine_id with its own record, so one of them publishes the SoC's devices and the others return
// 0. The record must therefore be chosen before the initcalls run.
__init void board_pic_init()
{
    // Neither a device node nor a register address is passed, so finding the controller is left to
    // mpic_alloc. The records' get_irq hook is mpic_get_irq, which reads from the controller set
    // up here.
    mpic* mpic = mpic_alloc(nullptr, 0, MPIC_BIG_ENDIAN | MPIC_ONE_DEST_CPU, 0, 256, " OpenPIC  ");
    // There is no way to go on without an interrupt controller, so a failed allocation stops the
    // boot here instead of passing a null pointer to mpic_init.
    BUG_ON(!mpic);
    mpic_init(mpic);
}

__init void board_setup(const char* progress_text, const char* message)
{
    // The progress hook is optional and is tested first; the records below set it to
    // udbg_progress.
    if (ppc_md.progress)
        ppc_md.progress(progress_text, 0);
    // The primary bridge has to be known before the PCI driver probes, because fsl_pci_probe
    // compares each controller's node with it to decide which one is primary.
    fsl_pci_assign_primary();
    pr_info("%s\n", message);
}

// Nodes that match one of these records are treated as buses: they get a platform device and their
// children are published too. The PCI controller entries are what gives the PCI driver devices to
// bind to. The empty record ends the table, so new entries go before it.
__initconst const of_device_id mpc85xx_common_ids[] = {
    {.name = "", .type = "soc", .compatible = ""},
    {.name = "", .type = "", .compatible = "soc"},
    {.name = "", .type = "", .compatible = "simple-bus"},
    {.name = "cpm", .type = "", .compatible = ""},
    {.name = "localbus", .type = "", .compatible = ""},
    {.name = "", .type = "", .compatible = "gianfar"},
    {.name = "", .type = "", .compatible = "fsl,qe"},
    {.name = "", .type = "", .compatible = "fsl,cpm2"},
    {.name = "", .type = "", .compatible = "fsl,srio"},
    {.name = "", .type = "", .compatible = "fsl,eloplus-dma"},
    {.name = "", .type = "", .compatible = "fsl,mpc8548-guts"},
    {.name = "", .type = "", .compatible = "gpio-leds"},
    {.name = "", .type = "", .compatible = "gpio-keys"},
    {.name = "", .type = "", .compatible = "fsl,mpc8540-pci"},
    {.name = "", .type = "", .compatible = "fsl,mpc8548-pcie"},
    {.name = "", .type = "", .compatible = "fsl,p1022-pcie"},
    {.name = "", .type = "", .compatible = "fsl,p1010-pcie"},
    {.name = "", .type = "", .compatible = "fsl,p1023-pcie"},
    {.name = "", .type = "", .compatible = "fsl,p4080-pcie"},
    {.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.4"},
    {.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.3"},
    {.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.2"},
    {.name = "", .type = "", .compatible = "fsl,fman"},
    {},
};

__init int mpc85xx_common_publish_devices() { return of_platform_bus_probe(nullptr, mpc85xx_common_ids, nullptr); }

// Publishes the SoC's devices when the chosen record is this board's.
__init int publish_for(const machine_desc* board)
{
    // A null machine_id means that no record was chosen. That is warned about, but the initcall
    // still returns 0 and publishes nothing.
    if (WARN_ON(!machine_id))
        return 0;
    // Records are compared by address, not by name: three of them carry the name "P1010 RDB", so a
    // comparison of names would let several boards match.
    if (machine_id != board)
        return 0;
    return mpc85xx_common_publish_devices();
}

}  // namespace

ORVEK_C_BEGIN
__init void br200_wp_pic_init() { board_pic_init(); }
__init void wsap3715i_pic_init() { board_pic_init(); }
__init void firebox_t10_pic_init() { board_pic_init(); }
__init void red_15w_rev1_pic_init() { board_pic_init(); }
__init void tl_wdr4900_v1_pic_init() { board_pic_init(); }

__init void br200_wp_setup_arch() { board_setup("br200_wp_setup_arch()", "br200-wp board from Aerohive"); }
__init void wsap3715i_setup_arch() { board_setup("wsap3715i_setup_arch()", "WS-AP3715i from Enterasys"); }
__init void firebox_t10_setup_arch() { board_setup("firebox_t10_setup_arch()", "Firebox T10 from Watchguard"); }
__init void red_15w_rev1_setup_arch() { board_setup("red_15w_rev1_setup_arch()", "RED 15w Rev.1 from Sophos"); }
__init void tl_wdr4900_v1_setup_arch()
{
    board_setup("tl_wdr4900_v1_setup_arch()", "TL-WDR4900 v1 board from TP-Link");
}
ORVEK_C_END

#define BOARD_RECORD(board_name, compat, setup, pic_init, fixup_phb)                             \
    {                                                                                             \
        .name = board_name, .compatible = compat, .dma_set_mask = nullptr, .probe = nullptr,      \
        .setup_arch = setup, .show_cpuinfo = nullptr, .cpu_clock_hz = nullptr,                    \
        .init_IRQ = pic_init, .get_irq = mpic_get_irq, .pci_fixup_after_scan = nullptr,           \
        .pci_device_irq_fixup = nullptr, .root_bridge_prepare = nullptr,                          \
        .discover_phbs = nullptr, .unused13 = nullptr, .restart = nullptr, .halt = nullptr,       \
        .panic_notify = nullptr, .time_init = nullptr, .set_rtc_time = nullptr,                   \
        .get_rtc_time = nullptr, .get_boot_time = nullptr, .calibrate_decrementer = nullptr,      \
        .progress = udbg_progress, .unused23_29 = {}, .system_reset = nullptr,                    \
        .machine_check = nullptr, .unused32_38 = {}, .phys_mem_access_prot = nullptr,             \
        .power_save = nullptr, .enable_pmcs = nullptr, .unused42_43 = {},                         \
        .platform_init = nullptr, .pci_after_init = nullptr, .pci_config_exclude = nullptr,       \
        .pcibios_fixup_resources = nullptr, .pcibios_fixup_bus = fsl_pcibios_fixup_bus,           \
        .pcibios_fixup_phb = fixup_phb,                                                           \
    }

ORVEK_C_BEGIN
define_machine(mach_br200_wp, 1) = BOARD_RECORD("P1020 RDB", "aerohive,br200-wp", br200_wp_setup_arch,
                                                br200_wp_pic_init, fsl_pcibios_fixup_phb);
define_machine(mach_wsap3715i, 2) = BOARD_RECORD("P1010 RDB", "enterasys,ws-ap3715i", wsap3715i_setup_arch,
                                                 wsap3715i_pic_init, fsl_pcibios_fixup_phb);
define_machine(mach_firebox_t10, 3) = BOARD_RECORD("P1010 RDB", "watchguard,firebox-t10",
                                                   firebox_t10_setup_arch, firebox_t10_pic_init,
                                                   fsl_pcibios_fixup_phb);
define_machine(mach_red_15w_rev1, 4) = BOARD_RECORD("P1010 RDB", "sophos,red-15w-rev1", red_15w_rev1_setup_arch,
                                                    red_15w_rev1_pic_init, fsl_pcibios_fixup_phb);
// The TL-WDR4900 has no host-bridge fix-up.
define_machine(mach_tl_wdr4900_v1, 5) = BOARD_RECORD("Freescale P1014", "tplink,tl-wdr4900-v1",
                                                     tl_wdr4900_v1_setup_arch, tl_wdr4900_v1_pic_init,
                                                     nullptr);
ORVEK_C_END

namespace {

// Each of these wrappers exists because an initcall takes no argument; it binds publish_for to one
// record. On a WS-AP3715i, for example, this one returns 0 and the next one probes the buses.
__init int br200_wp_publish_devices() { return publish_for(&mach_br200_wp); }
__init int wsap3715i_publish_devices() { return publish_for(&mach_wsap3715i); }
__init int firebox_t10_publish_devices() { return publish_for(&mach_firebox_t10); }
__init int red_15w_rev1_publish_devices() { return publish_for(&mach_red_15w_rev1); }
__init int tl_wdr4900_v1_publish_devices() { return publish_for(&mach_tl_wdr4900_v1); }

}  // namespace

// All five are registered at the same level, and their order among themselves does not matter,
// since at most one finds its own record in machine_id.
arch_initcall(br200_wp_publish_devices);
arch_initcall(wsap3715i_publish_devices);
arch_initcall(firebox_t10_publish_devices);
arch_initcall(red_15w_rev1_publish_devices);
arch_initcall(tl_wdr4900_v1_publish_devices);

}  // namespace orvek
