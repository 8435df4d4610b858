// The hooks of the quirk catalogue. Their rows stand together in
// quirks_table.cpp, in table order; the hooks live next to the code they
// share (device properties in quirks_props.cpp, chipset registers and
// legacy resources in quirks_chipset.cpp).
#pragma once

#include <orvek/pci.h>

namespace orvek {

#define ORVEK_QUIRK(name) void name(pci_dev* dev);

// Device properties.
#define ORVEK_QUIRKS_PROPS(X)                                                                   \
    X(quirk_tw686x_class) X(fixup_ti816x_class) X(apex_pci_fixup_class) X(quirk_amd_dwc_class)   \
    X(quirk_synopsys_haps) X(fixup_rev1_53c810) X(quirk_netmos) X(quirk_eisa_bridge)             \
    X(quirk_s3_64M) X(quirk_extend_bar_to_page) X(quirk_plx_pci9050) X(quirk_tc86c001_ide)       \
    X(quirk_dunord) X(quirk_intel_ntb) X(quirk_nfp6000) X(quirk_citrine) X(quirk_intel_qat_vf_cap) \
    X(quirk_transparent_bridge) X(quirk_hotplug_bridge) X(quirk_p64h2_1k_io)                     \
    X(rom_bar_overlap_defect) X(quirk_mmio_always_on) X(quirk_no_ata_d3) X(quirk_no_flr)         \
    X(quirk_no_flr_snet) X(quirk_no_bus_reset) X(quirk_nvidia_no_bus_reset) X(quirk_no_pm_reset) \
    X(quirk_relaxedordering_disable) X(quirk_bridge_cavm_thrx2_pcie_root)                        \
    X(quirk_enable_clear_retrain_link) X(nvidia_ion_ahci_fixup) X(quirk_broken_intx_masking)     \
    X(mellanox_check_broken_intx_masking) X(quirk_pcie_pxh) X(quirk_fsl_no_msi)                  \
    X(quirk_thunderbolt_hotplug_msi) X(quirk_no_msi) X(quirk_pcie_mch) X(quirk_remove_d3hot_delay) \
    X(pci_fixup_d3cold_delay_1sec) X(quirk_intel_pcie_pm) X(quirk_radeon_pm) X(quirk_nvidia_hda_pm) \
    X(quirk_ryzen_xhci_d3hot) X(pci_fixup_no_d0_pme) X(pci_fixup_no_msi_no_pme)                  \
    X(quirk_jmicron_async_suspend) X(quirk_gpu_hda) X(quirk_gpu_usb) X(quirk_gpu_usb_typec_ucsi) \
    X(fixup_mpss_256) X(quirk_no_ext_tags) X(aspm_l1_acceptable_latency) X(quirk_disable_aspm_l0s) \
    X(quirk_disable_aspm_l0s_l1) X(quirk_brcm_5719_limit_mrrs)                                   \
    X(quirk_chelsio_T5_disable_root_port_attributes) X(quirk_huawei_pcie_sva)                    \
    X(quirk_intel_mc_errata) X(quirk_dma_func0_alias) X(quirk_dma_func1_alias)                   \
    X(quirk_fixed_dma_alias) X(quirk_mic_x200_dma_alias) X(quirk_pex_vca_alias)                  \
    X(quirk_plx_ntb_dma_alias) X(quirk_use_pcie_bridge_dma_alias) X(quirk_switchtec_ntb_dma_alias) \
    X(quirk_e100_interrupt) X(disable_igfx_irq) X(quirk_reset_lenovo_thinkpad_p50_nvgpu)

// Chipset registers and legacy resources.
#define ORVEK_QUIRKS_CHIPSET(X)                                                                      \
    X(quirk_ali7101_acpi) X(quirk_piix4_acpi) X(quirk_ich4_lpc_acpi) X(quirk_ich6_lpc) X(quirk_ich7_lpc) \
    X(quirk_vt8235_acpi) X(quirk_vt82c586_acpi) X(quirk_vt82c686_acpi) X(quirk_cs5536_vsa)          \
    X(quirk_ati_exploding_mce) X(quirk_tigerpoint_bm_sts) X(quirk_nopcipci) X(quirk_triton)          \
    X(quirk_natoma) X(quirk_viaetbf) X(quirk_vsfx) X(quirk_alimagik) X(quirk_nopciamd)               \
    X(quirk_passive_release) X(quirk_mediagx_master) X(quirk_vialatency)                             \
    X(quirk_via_cx700_pci_parking_caching) X(quirk_vt82c598_id) X(quirk_via_bridge) X(quirk_via_vlink) \
    X(quirk_via_acpi) X(quirk_xio2000a) X(quirk_amd_ordering) X(quirk_cardbus_legacy)                \
    X(quirk_amd_8131_mmrbc) X(quirk_disable_pxb) X(quirk_amd_ide_mode) X(quirk_svwks_csb5ide)        \
    X(quirk_ide_samemode) X(quirk_jmicron_ata) X(quirk_sis_96x_smbus) X(quirk_sis_503)               \
    X(quirk_unhide_mch_dev6) X(quirk_nvidia_ck804_pcie_aer_ext_cap) X(quirk_nvidia_hda)              \
    X(pci_fixup_pericom_acs_store_forward) X(asus_hides_smbus_hostbridge) X(asus_hides_smbus_lpc)    \
    X(asus_hides_ac97_lpc) X(asus_hides_smbus_lpc_ich6) X(asus_hides_smbus_lpc_ich6_suspend)         \
    X(asus_hides_smbus_lpc_ich6_resume_early) X(asus_hides_smbus_lpc_ich6_resume)

ORVEK_QUIRKS_PROPS(ORVEK_QUIRK)
ORVEK_QUIRKS_CHIPSET(ORVEK_QUIRK)

}  // namespace orvek
