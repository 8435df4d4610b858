// The quirk catalogue: its rows in the fixup table, pass by pass and in
// order, and what its hooks do to model devices that carry the IDs, class,
// revision, subsystem and registers each one reads.
#include "pci_support.h"

#include <map>
#include <sstream>

#include <orvek/bitops.h>
#include <orvek/host/platform.h>
#include <orvek/property.h>

#include "pci.h"
#include "quirks.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Bit 9 of the command register, the fast back-to-back enable. The register is sixteen bits wide,
// so the bit sits in the byte at PCI_COMMAND + 1 as 0x02, which is how a byte-wise write mask has
// to name it.
constexpr u16 PCI_COMMAND_FAST_BACK_TEST = 0x200;

// ---- The rows -----------------------------------------------------------------

#define QUIRK_NAME(name) {reinterpret_cast<void*>(&orvek::name), #name},
// Expands the catalogue's two hook lists into a map from function address to name. A fixup row
// holds just the address of its hook, so this map both gives a row its printable name and tells
// the catalogue's rows from those of other owners.
const std::map<void*, std::string> catalogue_hooks = {ORVEK_QUIRKS_PROPS(QUIRK_NAME) ORVEK_QUIRKS_CHIPSET(QUIRK_NAME)};

// One pass's section of the fixup table beside the text that walking it should produce. The end
// pointer is one past the last row.
struct stretch {
    const char* pass;
    const pci_fixup* start;
    const pci_fixup* end;
    // The catalogue's hooks in table order, with the number of adjacent
    // rows of each.
    const char* hooks;
};

// The text is a sequence of runs: "fixup_mpss_256 4" stands for four consecutive rows with that
// hook. Order and grouping are both fixed by this: if a row of another catalogue hook stood among
// the four, the result would hold the name twice with smaller counts. A new catalogue row needs
// its count changed here and in the total that the test below compares.
const stretch stretches[] = {
    {"early", __start_orvek_pci_fixup_early, __stop_orvek_pci_fixup_early,
     "rom_bar_overlap_defect 4 quirk_no_ext_tags 9 quirk_no_flr_snet 1 quirk_no_flr 6 quirk_intel_qat_vf_cap 1 "
     "quirk_relaxedordering_disable 31 quirk_tw686x_class 4 fixup_mpss_256 4 fixup_ti816x_class 1 "
     "quirk_unhide_mch_dev6 2 quirk_enable_clear_retrain_link 3 quirk_pcie_pxh 5 quirk_jmicron_ata 9 "
     "quirk_no_ata_d3 4 quirk_ide_samemode 1 quirk_svwks_csb5ide 1 quirk_mmio_always_on 1"},
    {"header", __start_orvek_pci_fixup_header, __stop_orvek_pci_fixup_header,
     "aspm_l1_acceptable_latency 26 apex_pci_fixup_class 1 quirk_plx_ntb_dma_alias 2 quirk_nvidia_hda 1 "
     "quirk_chelsio_T5_disable_root_port_attributes 1 quirk_bridge_cavm_thrx2_pcie_root 2 quirk_pex_vca_alias 6 "
     "quirk_mic_x200_dma_alias 2 quirk_use_pcie_bridge_dma_alias 5 quirk_fixed_dma_alias 1 "
     "quirk_dma_func1_alias 19 quirk_dma_func0_alias 4 quirk_no_pm_reset 5 quirk_no_bus_reset 14 "
     "quirk_nvidia_no_bus_reset 1 quirk_intel_ntb 2 quirk_intel_mc_errata 25 quirk_hotplug_bridge 1 "
     "quirk_p64h2_1k_io 1 fixup_rev1_53c810 1 quirk_netmos 1 quirk_plx_pci9050 3 quirk_tc86c001_ide 1 "
     "asus_hides_ac97_lpc 1 quirk_sis_503 1 quirk_sis_96x_smbus 4 asus_hides_smbus_lpc_ich6 1 "
     "asus_hides_smbus_lpc 7 asus_hides_smbus_hostbridge 13 quirk_eisa_bridge 1 quirk_amd_ide_mode 4 "
     "quirk_transparent_bridge 2 quirk_dunord 1 quirk_vt82c598_id 1 quirk_via_bridge 8 quirk_via_acpi 2 "
     "quirk_vt8235_acpi 1 quirk_vt82c686_acpi 1 quirk_vt82c586_acpi 1 quirk_ich7_lpc 13 quirk_ich6_lpc 2 "
     "quirk_ich4_lpc_acpi 10 quirk_piix4_acpi 2 quirk_ali7101_acpi 1 quirk_synopsys_haps 1 "
     "quirk_amd_dwc_class 2 quirk_cs5536_vsa 1 quirk_s3_64M 2 quirk_extend_bar_to_page 1 quirk_nfp6000 4 "
     "quirk_citrine 1 quirk_tigerpoint_bm_sts 1"},
    {"final", __start_orvek_pci_fixup_final, __stop_orvek_pci_fixup_final,
     "pci_fixup_d3cold_delay_1sec 1 nvidia_ion_ahci_fixup 1 pci_fixup_no_msi_no_pme 2 pci_fixup_no_d0_pme 1 "
     "quirk_reset_lenovo_thinkpad_p50_nvgpu 1 quirk_switchtec_ntb_dma_alias 99 quirk_gpu_usb_typec_ucsi 2 "
     "quirk_gpu_usb 2 quirk_gpu_hda 3 quirk_fsl_no_msi 1 quirk_thunderbolt_hotplug_msi 5 "
     "mellanox_check_broken_intx_masking 1 quirk_broken_intx_masking 21 quirk_remove_d3hot_delay 23 "
     "disable_igfx_irq 7 quirk_via_cx700_pci_parking_caching 1 quirk_nvidia_ck804_pcie_aer_ext_cap 1 "
     "quirk_disable_aspm_l0s_l1 1 quirk_disable_aspm_l0s 14 quirk_e100_interrupt 1 quirk_ryzen_xhci_d3hot 3 "
     "quirk_nvidia_hda_pm 1 quirk_radeon_pm 1 quirk_intel_pcie_pm 21 quirk_huawei_pcie_sva 6 quirk_pcie_mch 4 "
     "quirk_no_msi 6 quirk_jmicron_async_suspend 4 quirk_disable_pxb 1 quirk_mediagx_master 1 "
     "quirk_amd_ordering 1 quirk_cardbus_legacy 1 quirk_amd_8131_mmrbc 1 quirk_xio2000a 1 "
     "quirk_ati_exploding_mce 1 quirk_natoma 6 quirk_alimagik 2 quirk_vsfx 1 quirk_viaetbf 1 "
     "quirk_vialatency 3 quirk_triton 4 quirk_nopciamd 1 quirk_nopcipci 2 quirk_passive_release 1"},
    {"enable", __start_orvek_pci_fixup_enable, __stop_orvek_pci_fixup_enable,
     "pci_fixup_pericom_acs_store_forward 5 quirk_brcm_5719_limit_mrrs 1 quirk_via_vlink 1"},
    {"resume", __start_orvek_pci_fixup_resume, __stop_orvek_pci_fixup_resume,
     "pci_fixup_pericom_acs_store_forward 5 asus_hides_smbus_lpc_ich6_resume 1 quirk_mediagx_master 1 "
     "quirk_vialatency 3 quirk_passive_release 1"},
    {"suspend", __start_orvek_pci_fixup_suspend, __stop_orvek_pci_fixup_suspend,
     "asus_hides_smbus_lpc_ich6_suspend 1"},
    {"resume_early", __start_orvek_pci_fixup_resume_early, __stop_orvek_pci_fixup_resume_early,
     "quirk_nvidia_hda 1 quirk_nvidia_ck804_pcie_aer_ext_cap 1 quirk_jmicron_ata 9 asus_hides_ac97_lpc 1 "
     "quirk_sis_503 1 quirk_sis_96x_smbus 4 asus_hides_smbus_lpc_ich6_resume_early 1 asus_hides_smbus_lpc 7 "
     "quirk_amd_ide_mode 4 quirk_disable_pxb 1 quirk_amd_ordering 1 quirk_cardbus_legacy 1"},
    {"suspend_late", __start_orvek_pci_fixup_suspend_late, __stop_orvek_pci_fixup_suspend_late, ""},
};

TEST(PciQuirkRows, EachPassHoldsTheCataloguesRowsInOrder)
{
    unsigned total = 0;
    for (const stretch& s : stretches) {
        // The catalogue's rows of the stretch, as runs of one hook; rows of
        // other owners (and of the tests) are skipped.
        std::ostringstream got;
        std::string last;
        unsigned run = 0;
        // The test on f ends the loop at once when a stretch has a null start.
        for (const pci_fixup* f = s.start; f && f < s.end; f++) {
            // Rows whose hook is not in the map leave last and run as they are, so a foreign row
            // between two rows of one hook does not split their run.
            auto it = catalogue_hooks.find(reinterpret_cast<void*>(f->hook));
            if (it == catalogue_hooks.end())
                continue;
            total++;
            if (it->second == last) {
                run++;
                continue;
            }
            // A run is written when a different hook follows it. At the first catalogue row run is
            // still zero, as there is no predecessor to write.
            if (run)
                got << last << ' ' << run << ' ';
            last = it->second;
            run = 1;
        }
        // The run still open when the table ends has had no successor to write it out.
        if (run)
            got << last << ' ' << run << ' ';
        // Each run written above ends in a space, so the expected text gets one too. The text of a
        // pass without rows must stay empty to match.
        std::string want = s.hooks;
        if (!want.empty())
            want += ' ';
        EXPECT_EQ(want, got.str()) << s.pass;
    }
    // The terms are the passes in table order: early, header, final, enable, resume, suspend and
    // early resume. Late suspend adds nothing. Unlike the texts, the sum runs over all stretches
    // together.
    EXPECT_EQ(87u + 215 + 262 + 7 + 11 + 1 + 32, total);
}

// Rows that match by class: the device and class fields as written.
TEST(PciQuirkRows, ClassRowsMatchWhatTheyName)
{
    struct row_case {
        const pci_fixup* start;
        const pci_fixup* end;
        void (*hook)(pci_dev*);
        u16 vendor, device;
        // Class and shift belong together: a row applies when the device's 24-bit class, shifted
        // right by shift, equals class_. So 0x0600 with 8 takes any class 0x0600xx, 0x03 with 16
        // takes the whole display base class, and shift 0 compares all three bytes. 0xffff as
        // vendor or device stands for any ID.
        u32 class_;
        unsigned shift;
    };
    const row_case cases[] = {
        {__start_orvek_pci_fixup_early, __stop_orvek_pci_fixup_early, quirk_mmio_always_on, 0xffff, 0xffff, 0x0600, 8},
        {__start_orvek_pci_fixup_header, __stop_orvek_pci_fixup_header, quirk_synopsys_haps, 0x16c3, 0xffff, 0x0c0330, 0},
        {__start_orvek_pci_fixup_header, __stop_orvek_pci_fixup_header, quirk_nvidia_hda, 0x10de, 0xffff, 0x03, 16},
        {__start_orvek_pci_fixup_early, __stop_orvek_pci_fixup_early, quirk_relaxedordering_disable, 0x1022, 0x1a00, 0x0000, 8},
        {__start_orvek_pci_fixup_final, __stop_orvek_pci_fixup_final, quirk_cardbus_legacy, 0xffff, 0xffff, 0x0607, 8},
        {__start_orvek_pci_fixup_final, __stop_orvek_pci_fixup_final, quirk_switchtec_ntb_dma_alias, 0x1055, 0x1006, 0x0680, 8},
    };
    for (const row_case& c : cases) {
        bool found = false;
        for (const pci_fixup* f = c.start; f < c.end; f++) {
            // A hook can have many rows, so vendor and device pick the one meant. The class fields
            // are compared afterwards instead of being part of the search, which makes a wrong
            // class show up as two differing values and not merely as a row that was not found.
            if (f->hook == c.hook && f->vendor == c.vendor && f->device == c.device) {
                EXPECT_EQ(c.class_, f->class_);
                EXPECT_EQ(c.shift, f->class_shift);
                found = true;
            }
        }
        EXPECT_TRUE(found) << catalogue_hooks.at(reinterpret_cast<void*>(c.hook));
    }
}

// ---- The hooks on model devices -------------------------------------------------

// A sparse little-endian register space behind BAR 0, bytes by offset.
struct mmio_space {
    // Offsets that no test has set read as zero, because operator[] inserts a zero byte for them.
    // A test therefore sets just the registers that matter to its hook.
    std::map<u32, u8> bytes;
    std::vector<std::pair<u32, u32>> writes;
    unsigned reads = 0;
    // Lowest byte at the lowest address: 0x5 stored at 0x4400c becomes the bytes 05 00 00 00.
    void put32(u32 off, u32 v)
    {
        for (int i = 0; i < 4; i++)
            bytes[off + u32(i)] = u8(v >> (8 * i));
    }
    void put16(u32 off, u16 v)
    {
        bytes[off] = u8(v);
        bytes[off + 1] = u8(v >> 8);
    }
};

// The host bus carries big-endian values: byte 0 of the register is the
// most significant of the value the processor sees before its swap.
u32 mmio_read(void* p, u32 off, unsigned size)
{
    auto* m = static_cast<mmio_space*>(p);
    m->reads++;
    // The byte at off ends up in the highest position. The bytes 05 00 00 00 come out as
    // 0x05000000, and the swap in a little-endian accessor turns that into 5 again. A big-endian
    // accessor takes the value as it stands, which is how a test can offer big-endian registers
    // too.
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | m->bytes[off + i];
    return v;
}

// Exact reverse of mmio_read: the lowest eight bits of v go to the highest address, off + size -
// 1. The value recorded in writes is the one carried by the bus, before any swap back. For a
// one-byte access both functions come down to the byte at off.
void mmio_write(void* p, u32 off, unsigned size, u32 v)
{
    auto* m = static_cast<mmio_space*>(p);
    m->writes.push_back({off, v});
    for (unsigned i = 0; i < size; i++)
        m->bytes[off + size - 1 - i] = u8(v >> (8 * i));
}

constexpr host_mmio_ops mmio_ops = {mmio_read, mmio_write};

class PciQuirks : public assigned_bus_test {
protected:
    // Addresses at which run() has registered the register space. The registration holds a pointer
    // to regs, a member of this fixture, so each one has to be taken off before the fixture goes.
    std::vector<phys_addr_t> registered;
    mmio_space regs;
    console_capture* log = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        // The hooks OR their bits into this global, which outlives a test. Without the reset, a
        // bit left by an earlier test would suppress a message or spoil a comparison of the whole
        // value.
        pci_pci_problems = 0;
    }
    void TearDown() override
    {
        // The mappings go first, while regs still exists, then the base class tears down the bus.
        // The capture is deleted last and so covers the teardown as well; if run() was not called,
        // log is null and the delete does nothing.
        for (phys_addr_t a : registered)
            host_mmio_unregister(a);
        assigned_bus_test::TearDown();
        delete log;
    }
    host_pci_function* fn(unsigned devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr = 0,
                          host_pci_segment* seg = nullptr)
    {
        // class_rev holds the class in its upper 24 bits and the revision in the low byte:
        // 0x06000013 is class 0x060000, revision 0x13. A null seg means the root bus, and 0x80 in
        // hdr marks a multi-function device.
        host_pci_function* f = t.function(seg ? seg : t.root, devfn, vendor, device, class_rev, hdr);
        // Device-specific registers are plain read-write storage.
        for (unsigned i = 0x40; i < 0x100; i++)
            f->wmask[i] = 0xff;
        return f;
    }
    static void subsystem(host_pci_function* f, u16 vendor, u16 device)
    {
        // The IDs are placed in the model itself and have to be there before run(), because hooks
        // may compare them while the scan is still going on.
        host_pci_put(f, PCI_SUBSYSTEM_VENDOR_ID, 2, vendor);
        host_pci_put(f, PCI_SUBSYSTEM_ID, 2, device);
    }
    // Scans and assigns; with bar0_model, the register space sits behind
    // the device at bus 0, devfn_model before its final pass runs.
    void run(int devfn_model = -1)
    {
        // Capture has to start ahead of the scan, because early and header hooks log while the
        // devices are being found.
        log = new console_capture;
        bus = make_root_windows(&ctx, {&mem, &io});
        // A failed ASSERT leaves run() and nothing more. A test that must stop as well wraps the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        pci_assign_unassigned_root_bus_resources(bus);
        // This is the one point where the register space can be attached: before the assignment
        // the BAR has no address yet, and pci_bus_add_devices below already runs the final hooks,
        // which read the registers.
        if (devfn_model >= 0) {
            pci_dev* d = pci_get_slot(bus, unsigned(devfn_model));
            ASSERT_NE(d, nullptr);
            phys_addr_t base = phys_addr_t(pci_resource_start(d, 0));
            pci_dev_put(d);
            // A start of zero means that BAR 0 does not exist or got no address. Nothing is
            // registered then, and the final pass runs without a model behind the device.
            if (base) {
                ASSERT_EQ(0, host_mmio_register(base, u32(pci_resource_len(d, 0)), &mmio_ops, &regs));
                registered.push_back(base);
            }
        }
        pci_bus_add_devices(bus);
    }
    // Searches everything logged since run() began, whichever device it came from, so a negative
    // check covers the whole scan.
    bool logged(const char* text) const { return log_text.find(text) != std::string::npos; }
};

// One device per case: the IDs, class and revision the rows match, what the
// hook reads, and the fields, flags and messages it must leave.
struct hook_case {
    // Becomes the last part of the generated test's name, so it must be unique within the list and
    // hold no spaces or punctuation.
    const char* name;
    u16 vendor, device;
    u32 class_rev;
    u16 ss_vendor, ss_device;
    // Called on the model before the scan; null when the bare IDs are enough. Being a plain
    // function pointer, it can take a lambda without captures but not one with them.
    void (*setup)(host_pci_function* f);
    // Called after the whole of run(), so it sees the combined outcome of the early, header and
    // final passes. It is called without a test for null, so each case has to supply one.
    void (*check)(pci_dev* d);
    const char* message;  // logged (nullptr: nothing expected); "!" prefix: must not appear
};

class PciQuirkHooks : public PciQuirks, public ::testing::WithParamInterface<hook_case> {};

TEST_P(PciQuirkHooks, TheDeviceGetsTheHooksEffect)
{
    const hook_case& c = GetParam();
    host_pci_function* f = fn(PCI_DEVFN(1, 0), c.vendor, c.device, c.class_rev);
    // Zero as the subsystem vendor leaves the subsystem IDs as the model made them.
    if (c.ss_vendor)
        subsystem(f, c.ss_vendor, c.ss_device);
    if (c.setup)
        c.setup(f);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    c.check(d);
    // The mark is cut off before the search: "!so dwc3 driver" demands that "so dwc3 driver"
    // appears nowhere in the log.
    if (c.message && c.message[0] == '!') {
        EXPECT_FALSE(logged(c.message + 1)) << log_text;
    } else if (c.message) {
        EXPECT_TRUE(logged(c.message)) << log_text;
    }
}

// The cases on the D3hot delay and on PME need this capability in the model, since the power setup
// fills those fields from it and the hooks then change what was filled in.
void pm_cap(host_pci_function* f) { host_pci_add_pm_cap(f, 0xc803, true); }

// Each case puts a single device into slot 1 of the root bus. Several come in pairs that differ in
// one property, such as the revision, so that the second case shows the hook holding back. The
// class given to a case ends in the revision byte, which d->class_ does not have: 0x07000200 is
// read back as 0x070002.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, PciQuirkHooks,
    ::testing::Values(
        // Class codes.
        hook_case{"Tw686xClass", 0x1797, 0x6864, 0x00000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x048001u, d->class_); },
                  "TW686x PCI class overridden (0x000000 -> 0x048001)"},
        hook_case{"NetmosWithParallel", 0x9710, 0x9835, 0x07000200, 0x1000, 0x0012, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x078002u, d->class_); },
                  "Netmos 9835 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"},
        hook_case{"NetmosIbmCard", 0x9710, 0x9835, 0x07000200, 0x1014, 0x0299, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x070002u, d->class_); }, "!Netmos"},
        hook_case{"AmdDwcAlreadyDevice", 0x1022, 0x163a, 0x0c03fe00, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x0c03feu, d->class_); }, "!PCI class overridden"},
        hook_case{"AmdDwcXhci", 0x1022, 0x7912, 0x0c033000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x0c03feu, d->class_); },
                  "PCI class overridden (0x0c0330 -> 0x0c03fe) so dwc3 driver can claim this instead of xhci"},
        hook_case{"SynopsysHaps", 0x16c3, 0xabcd, 0x0c033000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x0c03feu, d->class_); }, "so dwc3 driver"},
        hook_case{"SynopsysOtherDevice", 0x16c3, 0x1234, 0x0c033000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x0c0330u, d->class_); }, "!so dwc3 driver"},
        hook_case{"Ncr53c810Rev1", 0x1000, 0x0001, 0x00000001, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x010000u, d->class_); }, "NCR 53c810 rev 1 PCI class overridden"},
        hook_case{"AmdSataToAhci", 0x1002, 0x4380, 0x01018f00, 0, 0, nullptr,
                  [](pci_dev* d) {
                      EXPECT_EQ(0x010601u, d->class_);
                      u8 v;
                      // The model starts this byte at zero, so a set bit 0 would mean that the
                      // hook had changed the byte and not put it back.
                      pci_read_config_byte(d, 0x40, &v);
                      EXPECT_EQ(0, v & 1) << "byte 0x40 written back as read";
                  },
                  "set SATA to AHCI mode"},
        // BARs and configuration sizes.
        hook_case{"S3Bar64M", 0x5333, 0x8880, 0x03000000, 0, 0,
                  [](host_pci_function* f) { host_pci_set_bar(f, 0, 32u << 20, 0); },
                  [](pci_dev* d) {
                      // The hook doubles the 32 MB BAR in the header pass, before addresses are
                      // handed out. The address must therefore suit the new size as well: the mask
                      // keeps the low 26 bits, which are zero for a multiple of 64 MB.
                      EXPECT_EQ(64u << 20, pci_resource_len(d, 0));
                      EXPECT_EQ(0u, pci_resource_start(d, 0) & ((64u << 20) - 1));
                  },
                  nullptr},
        hook_case{"IbmBarToPage", 0x1014, 0x034a, 0x01040000, 0, 0,
                  [](host_pci_function* f) { host_pci_set_bar(f, 0, 256, 0); },
                  [](pci_dev* d) { EXPECT_EQ(4096u, pci_resource_len(d, 0)); }, "expanded to page size"},
        hook_case{"Nfp6000ConfigSize", 0x19ee, 0x4000, 0x02000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x600, d->cfg_size); }, nullptr},
        hook_case{"CitrineConfigSize", 0x1014, 0x028c, 0x01040000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0xa0, d->cfg_size); }, nullptr},
        hook_case{"IntelNtbBarSizes", 0x8086, 0x0e08, 0x06800000, 0, 0,
                  [](host_pci_function* f) {
                      host_pci_set_bar(f, 2, 1u << 20, 0);
                      host_pci_set_bar(f, 4, 1u << 20, 0);
                      // The two bytes hold sizes as powers of two: 16 gives 1 << 16 = 64 KB for
                      // BAR 2, and 12 gives 4 KB for BAR 4. Both BARs claim 1 MB by themselves, so
                      // the smaller lengths must come from these bytes.
                      host_pci_put(f, 0xd0, 1, 16);
                      host_pci_put(f, 0xd1, 1, 12);
                  },
                  [](pci_dev* d) {
                      EXPECT_EQ(1u << 16, pci_resource_len(d, 2));
                      EXPECT_EQ(1u << 12, pci_resource_len(d, 4));
                  },
                  nullptr},
        hook_case{"P64h2OneKIo", 0x8086, 0x1460, 0x00000000, 0, 0,
                  [](host_pci_function* f) { host_pci_put(f, 0x40, 2, 0x200); },
                  [](pci_dev* d) { EXPECT_TRUE(d->io_window_1k); }, "Enable I/O Space to 1KB granularity"},
        // Flags.
        hook_case{"RomBarOverlap", 0x8086, 0x1533, 0x02000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->rom_bar_overlap); }, "working around ROM BAR overlap defect"},
        hook_case{"HostBridgeMmioAlwaysOn", 0x1b36, 0x0008, 0x06000100, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->mmio_always_on); }, nullptr},
        hook_case{"IdeNeverD3", 0x1106, 0x0571, 0x01018a00, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_D3); }, nullptr},
        hook_case{"AmdNoFlr", 0x1022, 0x1487, 0x04030000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
        hook_case{"SnetRev2KeepsFlr", 0xd063, 0x1000, 0x02000002, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
        hook_case{"SnetRev1NoFlr", 0xd063, 0x1000, 0x02000001, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
        hook_case{"AtherosNoBusReset", 0x168c, 0x003c, 0x02800000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
        hook_case{"NvidiaRangeNoBusReset", 0x10de, 0x2345, 0x03020000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
        hook_case{"NvidiaOutsideRange", 0x10de, 0x2380, 0x03020000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
        hook_case{"AtiOnRootBusKeepsPmReset", 0x1002, 0x6800, 0x03000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET); }, nullptr},
        hook_case{"RelaxedOrderingOff", 0x8086, 0x6f05, 0x00000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING); },
                  "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum"},
        hook_case{"RelaxedOrderingOtherClass", 0x8086, 0x6f05, 0x06000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING); }, nullptr},
        hook_case{"PericomRetrain", 0x12d8, 0xe111, 0x06040000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->clear_retrain_link); }, "Enable PCIe Retrain Link quirk"},
        hook_case{"RealtekIntx", 0x10ec, 0x8169, 0x02000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->broken_intx_masking); }, nullptr},
        hook_case{"IonAhciMasksMsi", 0x10de, 0x0ab8, 0x01060100, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_HAS_MSI_MASKING); }, nullptr},
        // MSI and power management.
        hook_case{"PxhNoMsi", 0x8086, 0x0329, 0x06040000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->no_msi); }, "PXH quirk detected; SHPC device MSI disabled"},
        hook_case{"AtiNoMsi", 0x1002, 0x4386, 0x0c031000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_TRUE(d->no_msi); }, "avoiding MSI to work around a hardware defect"},
        hook_case{"HuaweiMchOtherClass", 0x19e5, 0x1610, 0x06000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_FALSE(d->no_msi); }, nullptr},
        hook_case{"NoD3hotDelay", 0x8086, 0x0c00, 0x06000000, 0, 0, pm_cap,
                  [](pci_dev* d) { EXPECT_EQ(0u, d->d3hot_delay); }, nullptr},
        hook_case{"D3coldOneSecond", 0x5555, 0x0004, 0x00000000, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(1000u, d->d3cold_delay); }, nullptr},
        hook_case{"RyzenXhciD3hot", 0x1022, 0x15e0, 0x0c033000, 0, 0, pm_cap,
                  [](pci_dev* d) { EXPECT_EQ(20u, d->d3hot_delay); },
                  "extending delay after power-on from D3hot to 20 msec"},
        hook_case{"RadeonOtherSubsystem", 0x1002, 0x6741, 0x03000000, 0x106b, 0x00e3, pm_cap,
                  [](pci_dev* d) { EXPECT_EQ(10u, d->d3hot_delay); }, "!extending delay"},
        hook_case{"NoD0Pme", 0x1b21, 0x2142, 0x0c033000, 0, 0, pm_cap,
                  [](pci_dev* d) { EXPECT_EQ(0, d->pme_support & 1); }, "PME# does not work under D0, disabling it"},
        hook_case{"NoPme", 0x12d8, 0x400e, 0x0c031000, 0, 0, pm_cap,
                  [](pci_dev* d) { EXPECT_EQ(0, d->pme_support); }, "PME# is unreliable, disabling it"},
        hook_case{"HuaweiSvaStalls", 0x19e5, 0xa250, 0x08060021, 0, 0, nullptr,
                  [](pci_dev* d) {
                      // Revision 0x21 in the low byte of class_rev is what sets this case apart
                      // from the next one, which has 0x20 and must get neither the flag nor the
                      // property.
                      EXPECT_TRUE(d->pasid_no_tlp);
                      EXPECT_TRUE(device_property_present(&d->dev, "dma-can-stall"));
                  },
                  "!could not add stall property"},
        hook_case{"HuaweiSvaOtherRevision", 0x19e5, 0xa250, 0x08060020, 0, 0, nullptr,
                  [](pci_dev* d) {
                      EXPECT_FALSE(d->pasid_no_tlp);
                      EXPECT_FALSE(device_property_present(&d->dev, "dma-can-stall"));
                  },
                  nullptr},
        // Chipset registers.
        hook_case{"AmdOrdering", 0x1022, 0x700c, 0x06000000, 0, 0, nullptr,
                  [](pci_dev* d) {
                      u32 v;
                      pci_read_config_dword(d, 0x4c, &v);
                      // Both registers start at zero. The hook has to set bits 1 and 2 here, which
                      // make 6, and bit 23 at 0x84. Comparing whole values also shows that no
                      // further bit was set.
                      EXPECT_EQ(6u, v);
                      pci_read_config_dword(d, 0x84, &v);
                      EXPECT_EQ(1u << 23, v);
                  },
                  "BIOS failed to enable PCI standards compliance; fixing this error"},
        hook_case{"MediaGxSlaveDisconnect", 0x1078, 0x0001, 0x06000000, 0, 0,
                  [](host_pci_function* f) { host_pci_put(f, 0x41, 1, 0x03); },
                  [](pci_dev* d) {
                      u8 v;
                      pci_read_config_byte(d, 0x41, &v);
                      // 0x03 becomes 0x01: bit 1 is cleared, and bit 0 was set beforehand to show
                      // that it is kept.
                      EXPECT_EQ(0x01, v);
                  },
                  "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x01)"},
        hook_case{"Pxb450nxRev4", 0x8086, 0x84cb, 0x06000004, 0, 0,
                  [](host_pci_function* f) { host_pci_put(f, 0x40, 2, 0x0041); },
                  [](pci_dev* d) {
                      u16 v;
                      pci_read_config_word(d, 0x40, &v);
                      // 0x0041 loses bit 6, which is 0x40, while bit 0 must survive.
                      EXPECT_EQ(0x0001, v);
                  },
                  "C0 revision 450NX. Disabling PCI restreaming"},
        hook_case{"Pxb450nxRev3", 0x8086, 0x84cb, 0x06000003, 0, 0,
                  [](host_pci_function* f) { host_pci_put(f, 0x40, 2, 0x0041); },
                  [](pci_dev* d) {
                      u16 v;
                      pci_read_config_word(d, 0x40, &v);
                      // Same start value, but revision 3 instead of 4 in the last byte of
                      // class_rev, so the word has to stay as it was.
                      EXPECT_EQ(0x0041, v);
                  },
                  "!450NX"},
        hook_case{"IdeModeMismatch", 0x8086, 0x248a, 0x01018100, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x010180u, d->class_); }, "IDE mode mismatch; forcing legacy mode"},
        hook_case{"IdeModesAgree", 0x8086, 0x248a, 0x01018500, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x010185u, d->class_); }, "!IDE mode mismatch"},
        hook_case{"Csb5IdeNative", 0x1166, 0x0212, 0x01018f00, 0, 0, nullptr,
                  [](pci_dev* d) { EXPECT_EQ(0x01018au, d->class_); }, nullptr},
        hook_case{"UnhideMchDevice6", 0x8086, 0x2570, 0x06000000, 0, 0, nullptr,
                  [](pci_dev* d) {
                      u8 v;
                      pci_read_config_byte(d, 0xf4, &v);
                      EXPECT_EQ(0x02, v);
                  },
                  "Enabling MCH 'Overflow' Device"},
        hook_case{"NvidiaHdaEnabled", 0x10de, 0x1c82, 0x03000000, 0, 0,
                  [](host_pci_function* f) {
                      // Offset 0x488 lies beyond the first 256 bytes, so the model needs extended
                      // configuration space. The four bytes must also be made writable, because
                      // fn() opens just 0x40 to 0xff.
                      f->ext_cfg = true;
                      for (unsigned i = 0x488; i < 0x48c; i++)
                          f->wmask[i] = 0xff;
                  },
                  [](pci_dev* d) {
                      u32 v;
                      pci_read_config_dword(d, 0x488, &v);
                      EXPECT_EQ(1u << 25, v);
                  },
                  "Enabling HDA controller"},
        hook_case{"NvidiaOldGpuHdaLeftAlone", 0x10de, 0x0a9f, 0x03000000, 0, 0,
                  [](host_pci_function* f) {
                      // The register is as writable as in the case above. A zero at the end
                      // therefore means that the hook did not write, and not that the model
                      // dropped the write.
                      f->ext_cfg = true;
                      for (unsigned i = 0x488; i < 0x48c; i++)
                          f->wmask[i] = 0xff;
                  },
                  [](pci_dev* d) {
                      u32 v;
                      pci_read_config_dword(d, 0x488, &v);
                      EXPECT_EQ(0u, v);
                  },
                  "!Enabling HDA controller"},
        hook_case{"Ich7GenericDecode", 0x8086, 0x27b8, 0x06010000, 0, 0,
                  [](host_pci_function* f) {
                      // Bit 0 enables a decode, the low half gives the port and the upper half the
                      // mask, whose two lowest bits are added: 0x00fc0a01 is port 0x0a00 with mask
                      // 0xfc | 3 = 0xff, and 0x00040c21 is port 0x0c20 with mask 0x04 | 3 = 0x07.
                      host_pci_put(f, 0x84, 4, 0x00fc0a01);
                      host_pci_put(f, 0x90, 4, 0x00040c21);
                  },
                  [](pci_dev*) {
                      // A case has room for one message, which is used for decode 4, so decode 1
                      // is looked up here. The register of decode 2 was left at zero, hence
                      // disabled, and must not be reported.
                      EXPECT_TRUE(log_text.find("ICH7 LPC Generic IO decode 1 PIO at 0a00 (mask 00ff)") !=
                                  std::string::npos)
                          << log_text;
                      EXPECT_EQ(std::string::npos, log_text.find("ICH7 LPC Generic IO decode 2"));
                  },
                  "ICH7 LPC Generic IO decode 4 PIO at 0c20 (mask 0007)"},
        hook_case{"Plx9050Bit7Bar", 0x10b5, 0x9050, 0x06800001, 0, 0,
                  [](host_pci_function* f) {
                      host_pci_set_bar(f, 0, 128, 0);
                      // Bit 7 of the address, the 0x80 in 0x1080, is what the hook looks for. With
                      // the length raised from 128 to 256 bytes, the new address is a multiple of
                      // 256 and so has bit 7 clear.
                      host_pci_put(f, PCI_BASE_ADDRESS_0, 4, 0x80001080);
                  },
                  [](pci_dev* d) { EXPECT_EQ(256u, pci_resource_len(d, 0)); },
                  "Re-allocating PLX PCI 9050 BAR 0 to length 256 to avoid bit 7 bug"},
        hook_case{"Plx9050Rev2", 0x10b5, 0x9050, 0x06800002, 0, 0,
                  [](host_pci_function* f) {
                      host_pci_set_bar(f, 0, 128, 0);
                      // The BAR holds the same address with bit 7 set, but revision 2 is exempt,
                      // so the length stays at 128.
                      host_pci_put(f, PCI_BASE_ADDRESS_0, 4, 0x80001080);
                  },
                  [](pci_dev* d) { EXPECT_EQ(128u, pci_resource_len(d, 0)); }, "!Re-allocating PLX"},
        // Payload sizes.
        hook_case{"SolarflareMpss256", 0x1924, 0x0703, 0x02000000, 0, 0,
                  [](host_pci_function* f) { host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0); },
                  [](pci_dev* d) { EXPECT_EQ(1, d->pcie_mpss); }, nullptr},
        hook_case{"AspmL1Latency", 0x8086, 0x4f80, 0x03000000, 0, 0,
                  [](host_pci_function* f) { host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 3u << 9, false, 0); },
                  [](pci_dev* d) { EXPECT_EQ(7u << 9, d->devcap & PCI_EXP_DEVCAP_L1); },
                  "ASPM: overriding L1 acceptable latency from 0x3 to 0x7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciQuirks, AtiGraphicsBehindABridgeLosesThePmReset)
{
    // The same device directly on the root bus keeps its PM reset, as a case above shows. The
    // bridge moves it to bus 1, which is why it is looked up there after the scan.
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(2, 0));
    host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    fn(PCI_DEVFN(0, 0), 0x1002, 0x6800, 0x03000000, 0, br->secondary);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET);
}

TEST_F(PciQuirks, HuaweiMchOnlyAsABridge)
{
    // These IDs also appear in a case above with class 0x060000, where no_msi stays clear. Here
    // the model makes the device a bridge, and that difference alone must turn MSI off.
    t.bridge(t.root, PCI_DEVFN(1, 0), 0x19e5, 0x1610);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->no_msi);
}

TEST_F(PciQuirks, Func1AliasOnlyForOtherFunctions)
{
    // Both functions carry the same IDs, so the fixup row matches each of them. It is the hook
    // that has to tell them apart by function number.
    fn(PCI_DEVFN(3, 0), 0x1b4b, 0x9120, 0x01060100, 0x80);
    fn(PCI_DEVFN(3, 1), 0x1b4b, 0x9120, 0x01060100, 0x80);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* f0 = dev(0, PCI_DEVFN(3, 0));
    pci_dev* f1 = dev(0, PCI_DEVFN(3, 1));
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    // The mask is allocated when the first alias is added, so it must be checked before test_bit
    // reads it. For the same reason a null mask on function 1 proves that it got no alias. Bits
    // are numbered by devfn, here 3 * 8 + 1 = 25.
    ASSERT_NE(f0->dma_alias_mask, nullptr);
    EXPECT_TRUE(test_bit(PCI_DEVFN(3, 1), f0->dma_alias_mask));
    EXPECT_EQ(nullptr, f1->dma_alias_mask) << "function 1 aliases nothing";
}

TEST_F(PciQuirks, PlxNtbAliasesEveryDevfn)
{
    fn(PCI_DEVFN(1, 0), 0x10b5, 0x87b0, 0x06800000);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->dma_alias_mask, nullptr);
    // 32 slots of 8 functions make 256 devfns on a bus, and the device must alias each of them,
    // its own included.
    for (unsigned devfn = 0; devfn < 256; devfn++)
        EXPECT_TRUE(test_bit(devfn, d->dma_alias_mask)) << devfn;
    EXPECT_TRUE(logged("Setting PLX NTB proxy ID aliases"));
}

// ConnectX-4: the firmware version in the first two big-endian words of
// BAR 0 says whether INTx masking works.
struct mellanox_case {
    const char* name;
    u16 device;
    u16 minor;
    bool broken;
    const char* message;
};

class PciQuirkMellanox : public PciQuirks, public ::testing::WithParamInterface<mellanox_case> {};

TEST_P(PciQuirkMellanox, FirmwareVersionDecidesIntxMasking)
{
    const mellanox_case& c = GetParam();
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x15b3, c.device, 0x02000000);
    // The hook maps BAR 0 to read the version, so the BAR has to exist before the scan; run() then
    // puts regs behind its address.
    host_pci_set_bar(f, 0, 1u << 20, 0);
    // Big-endian words: major 12 / minor, then subminor 1100.
    u32 w0 = (u32(c.minor) << 16) | 12;
    // For minor 13 the word is 0x000d000c, and bytes 0 to 3 become 00 0d 00 0c. The bytes are
    // written singly because put32 would lay them down in the opposite order.
    for (int i = 0; i < 4; i++)
        regs.bytes[u32(i)] = u8(w0 >> (24 - 8 * i));
    // 0x04 * 256 + 0x4c = 1100, in the lower half of the second word. The upper half is not set
    // and reads as zero.
    regs.bytes[6] = 0x04;
    regs.bytes[7] = 0x4c;
    ASSERT_NO_FATAL_FAILURE(run(PCI_DEVFN(1, 0)));
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(c.broken, d->broken_intx_masking);
    if (c.message) {
        EXPECT_TRUE(logged(c.message)) << log_text;
    } else {
        EXPECT_FALSE(logged("doesn't support INTx masking")) << log_text;
    }
    // Reading BAR 0 requires the device to be enabled. A count of zero shows that the hook
    // balanced its enable on both outcomes, working and broken.
    EXPECT_EQ(0, atomic_read(&d->enable_cnt)) << "disabled again";
}

// The minors stand on both sides of two limits: 13 is broken and 14 works, 99 works and 100 is
// broken. The version recommended in the message depends on the device, 12.14.1100 for 0x1013 and
// 14.14.1100 for 0x1015, although the model reports major 12 for both.
INSTANTIATE_TEST_SUITE_P(
    Firmware, PciQuirkMellanox,
    ::testing::Values(
        mellanox_case{"Minor14", 0x1013, 14, false, nullptr},
        mellanox_case{"Minor13", 0x1013, 13, true,
                      "ConnectX-4: FW 12.13.1100 doesn't support INTx masking, disabling. Please upgrade FW to "
                      "12.14.1100 and up for INTx support"},
        mellanox_case{"Minor100", 0x1015, 100, true, "Please upgrade FW to 14.14.1100"},
        mellanox_case{"Minor99", 0x1015, 99, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciQuirks, MellanoxListedDeviceAndTheOnesLeftAlone)
{
    // Neither device has a BAR, so no firmware version can play a part: the first is marked by its
    // ID alone, and the second must stay unmarked.
    fn(PCI_DEVFN(1, 0), 0x15b3, 0x6340, 0x02000000);
    fn(PCI_DEVFN(2, 0), 0x15b3, 0x1011, 0x02000000);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(dev(0, PCI_DEVFN(1, 0))->broken_intx_masking);
    EXPECT_FALSE(dev(0, PCI_DEVFN(2, 0))->broken_intx_masking);
}

// Without a BAR 0 to map, the hook stops with a warning and leaves the
// device disabled, reading nothing.
TEST_F(PciQuirks, MellanoxWithoutMappingStopsAndDisables)
{
    fn(PCI_DEVFN(1, 0), 0x15b3, 0x1013, 0x02000000);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(logged("Can't map ConnectX-4 initialization segment")) << log_text;
    // No version could be read, so masking is not declared broken.
    EXPECT_FALSE(d->broken_intx_masking);
    EXPECT_EQ(0, atomic_read(&d->enable_cnt));
}

TEST_F(PciQuirks, SwitchtecAliasesPeerPartitionsOnly)
{
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x11f8, 0x8531, 0x06800000);
    host_pci_set_bar(f, 0, 1u << 20, 0);
    // Own partition 2; the map names 0, 2 and 3 (and 5, whose table is empty,
    // and 6, whose table is too large).
    regs.bytes[0x10001] = 2;
    // One bit for each partition that exists: bits 0, 2, 3, 5 and 6 make 0x6d. The hook looks at
    // the tables of the partitions named here, apart from its own.
    regs.put32(0x10004, (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6));
    regs.put32(0x10024, 0);
    // Partition blocks are 0x2000 apart, so that of partition 3 is at 0x14000 + 0x6000 = 0x1a000.
    // In each block the 16-bit table size is at 0x1c, and the 32-bit entries start at 0x400.
    auto block = [](unsigned p) { return 0x14000u + p * 0x2000u; };
    regs.put16(block(0) + 0x1c, 1);
    // An entry holds the devfn from bit 1 upward: PCI_DEVFN(4, 1) is 0x21 and is stored as 0x42.
    regs.put32(block(0) + 0x400, u32(PCI_DEVFN(4, 1)) << 1);
    regs.put16(block(2) + 0x1c, 1);
    // The device's own partition gets a well-formed entry on purpose. If the hook read this table,
    // devfn 0x48 would turn up among the aliases and the comparison would fail.
    regs.put32(block(2) + 0x400, u32(PCI_DEVFN(9, 0)) << 1);
    regs.put16(block(3) + 0x1c, 2);
    // Bit 0 is set to show that it is no part of the devfn: 0x51 still has to give 0x28.
    regs.put32(block(3) + 0x400, (u32(PCI_DEVFN(5, 0)) << 1) | 1);
    regs.put32(block(3) + 0x404, u32(PCI_DEVFN(5, 2)) << 1);
    regs.put16(block(5) + 0x1c, 0);
    // A size of 513 must be refused with a warning, and the table must add no alias. The size 0
    // above is likewise reported and passed over, and neither may stop the walk through the other
    // partitions.
    regs.put16(block(6) + 0x1c, 513);
    ASSERT_NO_FATAL_FAILURE(run(PCI_DEVFN(1, 0)));
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->dma_alias_mask, nullptr);
    std::vector<unsigned> aliases;
    // The bits are collected in rising order, so the expected list has to be sorted by devfn:
    // 0x21, 0x28, 0x2a.
    for (unsigned devfn = 0; devfn < 256; devfn++)
        if (test_bit(devfn, d->dma_alias_mask))
            aliases.push_back(devfn);
    EXPECT_EQ((std::vector<unsigned>{PCI_DEVFN(4, 1), PCI_DEVFN(5, 0), PCI_DEVFN(5, 2)}), aliases)
        << "the own partition's table is not read";
    EXPECT_TRUE(logged("Setting Switchtec proxy ID aliases"));
    EXPECT_TRUE(logged("Partition 5 table_sz 0"));
    EXPECT_TRUE(logged("Invalid Switchtec partition 6 table_sz 513"));
    EXPECT_EQ(0, atomic_read(&d->enable_cnt));
}

TEST_F(PciQuirks, E100InterruptsMaskedWhenFirmwareLeftThemOn)
{
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x8086, 0x1229, 0x02000000);
    host_pci_set_bar(f, 0, 4096, 0);
    // This and the zero in byte 3 are the state the hook is meant for: firmware has left the
    // device decoding memory with its interrupts unmasked. Both have to be in place before the
    // scan.
    host_pci_put(f, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    regs.bytes[3] = 0;
    ASSERT_NO_FATAL_FAILURE(run(PCI_DEVFN(1, 0)));
    EXPECT_TRUE(logged("Firmware left e100 interrupts enabled; disabling")) << log_text;
    EXPECT_EQ(1, regs.bytes[3]);
}

TEST_F(PciQuirks, IgfxInterruptsCleared)
{
    host_pci_function* f = fn(PCI_DEVFN(2, 0), 0x8086, 0x0102, 0x03000000);
    host_pci_set_bar(f, 0, 1u << 20, 0);
    // A nonzero value here tells the hook that interrupts were left on. The 5 sits in the lowest
    // byte of the little-endian register, which is the byte checked after the run.
    regs.put32(0x4400c, 0x5);
    ASSERT_NO_FATAL_FAILURE(run(PCI_DEVFN(2, 0)));
    EXPECT_TRUE(logged("BIOS left Intel GPU interrupts enabled; disabling")) << log_text;
    EXPECT_EQ(0u, regs.bytes[0x4400c]);
}

// ---- Chipset registers and legacy resources --------------------------------------

TEST_F(PciQuirks, TransferLimitsAreSetAndLoggedOnce)
{
    // The devices are handled in slot order, and a hook logs when its bit is not set yet. Slot 1
    // sets two bits and logs, slot 2 finds its bit set, slot 3 logs, and slot 4 finds its bit set,
    // which makes two messages. Slot 5 sets a different bit and has a message of its own.
    fn(PCI_DEVFN(1, 0), 0x10b9, 0x1647, 0x06000000);  // ALi Magik: bits 5 and 1
    fn(PCI_DEVFN(2, 0), 0x8086, 0x122d, 0x06000000);  // Triton: bit 1, already set
    fn(PCI_DEVFN(3, 0), 0x8086, 0x1237, 0x06000000);  // Natoma
    fn(PCI_DEVFN(4, 0), 0x8086, 0x7180, 0x06000000);  // a second Natoma
    fn(PCI_DEVFN(5, 0), 0x1022, 0x7454, 0x06000013);  // AMD, revision 0x13
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(PCIPCI_ALIMAGIK | PCIPCI_TRITON | PCIPCI_NATOMA | PCIAGP_FAIL, pci_pci_problems);
    size_t n = 0;
    // The search position moves on by one after each match; without that step find would return
    // the same match again and the loop would not end.
    for (size_t pos = 0; (pos = log_text.find("Limiting direct PCI/PCI transfers", pos)) != std::string::npos; pos++)
        n++;
    EXPECT_EQ(2u, n) << "ALi and the first Natoma only:\n" << log_text;
    EXPECT_TRUE(logged("Chipset erratum: Disabling direct PCI/AGP transfers"));
}

TEST_F(PciQuirks, Ich6RegionsClaimedAndDecodesReported)
{
    host_pci_function* f = fn(PCI_DEVFN(31, 0), 0x8086, 0x2640, 0x06010000);
    // Bit 0 of 0x4001 marks I/O space and is no part of the address. With a size of 128 the region
    // runs from 0x4000 to 0x4000 + 127 = 0x407f.
    host_pci_put(f, 0x40, 2, 0x4001);  // ACPI base, 128 bytes
    // Bit 7 enables the ACPI region. The matching enable for the GPIO region is left at zero, so
    // the base written below must not lead to a claim.
    host_pci_put(f, 0x44, 1, 0x80);
    host_pci_put(f, 0x48, 2, 0x5001);  // GPIO base, not enabled
    // Bit 0 enables the decode, and the rest of the low half is the port 0x0a00. The window is 128
    // bytes long, hence the reported end 0x0a7f.
    host_pci_put(f, 0x84, 4, 0x00000a01);
    host_pci_put(f, 0x88, 4, 0x00000b30);  // bit 0 clear: nothing
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(31, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(0x4000u, d->resource[PCI_BRIDGE_RESOURCES].start);
    EXPECT_EQ(0x407fu, d->resource[PCI_BRIDGE_RESOURCES].end);
    EXPECT_TRUE(d->resource[PCI_BRIDGE_RESOURCES].flags & IORESOURCE_IO);
    // A resource gets a parent when it is entered into the resource tree. Filled-in fields alone
    // would not keep other devices from being given these ports.
    EXPECT_NE(nullptr, d->resource[PCI_BRIDGE_RESOURCES].parent) << "claimed";
    EXPECT_TRUE(logged("claimed by ICH6 ACPI/GPIO/TCO")) << log_text;
    EXPECT_FALSE(logged("ICH6 GPIO"));
    EXPECT_TRUE(logged("LPC Generic IO decode 1 PIO at 0a00-0a7f")) << log_text;
    EXPECT_FALSE(logged("LPC Generic IO decode 2"));
}

// The PIIX4's device resources: the mask's low bits halve the 16-byte size.
struct piix4_case {
    const char* name;
    u32 mask;
    const char* message;
};

class PciQuirkPiix4 : public PciQuirks, public ::testing::WithParamInterface<piix4_case> {};

TEST_P(PciQuirkPiix4, IoSizeFollowsTheMask)
{
    const piix4_case& c = GetParam();
    host_pci_function* f = fn(PCI_DEVFN(7, 3), 0x8086, 0x7113, 0x06800000);
    // Function 3 can be found because function 0 exists and carries the multi-function bit 0x80.
    fn(PCI_DEVFN(7, 0), 0x8086, 0x7110, 0x06010000, 0x80);
    // Bits 21 and 22 switch the region on, the mask goes into bits 16 to 19, and the low half is
    // the port, 0x0e2f. With mask 7 the register holds 0x00670e2f.
    host_pci_put(f, 0x60, 4, (3u << 21) | (c.mask << 16) | 0x0e2f);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(logged(c.message)) << log_text;
}

// The size starts at 16 and is halved as long as the mask bit worth half the size is clear; the
// port is then rounded down to the size. Mask 8 stops the halving at once, like 0xf. Mask 7 lacks
// 8 but has 4, so the size is 8 and 0x0e2f becomes 0x0e28. Mask 0 goes down to a single port.
INSTANTIATE_TEST_SUITE_P(Masks, PciQuirkPiix4,
                         ::testing::Values(piix4_case{"MaskF", 0xf, "PIIX4 devres B PIO at 0e20-0e2f"},
                                           piix4_case{"Mask8", 0x8, "PIIX4 devres B PIO at 0e20-0e2f"},
                                           piix4_case{"Mask7", 0x7, "PIIX4 devres B PIO at 0e28-0e2f"},
                                           piix4_case{"Mask0", 0x0, "PIIX4 devres B PIO at 0e2f-0e2f"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciQuirks, ViaVlinkTouchesOnlyTheSouthBridgesSlot)
{
    // The south bridge sets the slot that the hook compares against. Function 7.2 shares that
    // slot, while 8.0 lies outside it.
    fn(PCI_DEVFN(7, 0), 0x1106, 0x0686, 0x06010040, 0x80);
    host_pci_function* in = fn(PCI_DEVFN(7, 2), 0x1106, 0x3038, 0x0c030000);
    host_pci_function* out = fn(PCI_DEVFN(8, 0), 0x1106, 0x3065, 0x02000000);
    host_pci_put(in, PCI_INTERRUPT_LINE, 1, 3);
    host_pci_put(out, PCI_INTERRUPT_LINE, 1, 3);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d_in = dev(0, PCI_DEVFN(7, 2));
    pci_dev* d_out = dev(0, PCI_DEVFN(8, 0));
    ASSERT_NE(d_in, nullptr);
    ASSERT_NE(d_out, nullptr);
    // Changed by hand after the scan, so that the record says 11 while the register still says 3.
    // The enable pass then has a difference to settle, and it may copy the irq into the register
    // just for the device in the south bridge's slot.
    d_in->irq = 11;
    d_out->irq = 11;
    pci_fixup_device(pci_fixup_enable, d_in);
    pci_fixup_device(pci_fixup_enable, d_out);
    EXPECT_EQ(11u, host_pci_get(in, PCI_INTERRUPT_LINE, 1));
    EXPECT_EQ(3u, host_pci_get(out, PCI_INTERRUPT_LINE, 1));
    EXPECT_TRUE(logged("VIA VLink IRQ fixup, from 3 to 11")) << log_text;
}

TEST_F(PciQuirks, JmicronAtaRewritesItsConfiguration)
{
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x197b, 0x2363, 0x01018500);
    // Starting from all ones shows both the bits that are cleared and those that are set again.
    // The arithmetic below comes to 0xfff2adff, and the register at 0x80 loses bit 24 alone, which
    // leaves 0xfeffffff.
    host_pci_put(f, 0x40, 4, 0xffffffff);
    host_pci_put(f, 0x80, 4, 0xffffffff);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ((0xffffffffu & ~0x00cff302u) | 0x00c2a1b3u, host_pci_get(f, 0x40, 4));
    EXPECT_EQ(0xffffffffu & ~(1u << 24), host_pci_get(f, 0x80, 4));
}

TEST_F(PciQuirks, SisSmbusUnhidden)
{
    host_pci_function* f = fn(PCI_DEVFN(2, 1), 0x1039, 0x0961, 0x0c050000);
    fn(PCI_DEVFN(2, 0), 0x1039, 0x0008, 0x06010000, 0x80);
    // Bit 4 hides the SMBus device: 0x13 without 0x10 is 0x03. The two low bits are set to show
    // that they are kept.
    host_pci_put(f, 0x77, 1, 0x13);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0x03u, host_pci_get(f, 0x77, 1));
    EXPECT_TRUE(logged("Enabling SiS 96x SMBus"));
}

TEST_F(PciQuirks, ChelsioT5ClearsTheRootPortsOrderingAttributes)
{
    host_pci_function* rp = t.bridge(t.root, PCI_DEVFN(1, 0));
    host_pci_set_bridge_windows(rp, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    u8 cap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    // Both attribute bits are switched on, along with 0x2000 in the read request field. That extra
    // value tells a change of the two bits from a write of zero over the whole register.
    host_pci_put(rp, cap + PCI_EXP_DEVCTL, 2, PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN | 0x2000);
    host_pci_function* f = fn(PCI_DEVFN(0, 0), 0x1425, 0x5401, 0x02000000, 0, rp->secondary);
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(run());
    u16 ctl = u16(host_pci_get(rp, cap + PCI_EXP_DEVCTL, 2));
    EXPECT_EQ(0, ctl & (PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN));
    EXPECT_EQ(0x2000, ctl & 0x7000) << "the rest of Device Control kept";
    // The message names the endpoint at 01:00.0, which is the cause, although the register that
    // changes belongs to the root port at 00:01.0.
    EXPECT_TRUE(logged("Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in "
                       "0000:01:00.0"))
        << log_text;
}

TEST_F(PciQuirks, ChelsioT5WithoutRootPortWarns)
{
    // On the root bus there is no root port above the device whose attributes could be cleared, so
    // the hook is left with a warning.
    fn(PCI_DEVFN(1, 0), 0x1425, 0x5402, 0x02000000);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(logged("PCIe Completion erratum may cause device errors")) << log_text;
}

TEST_F(PciQuirks, GpuAudioDependsOnTheGpu)
{
    // An audio function depends on function 0 of its slot if that is a display device. Slot 1 has
    // class 0x030000 there, whereas slot 2 has 0x020000 and must get no dependency.
    fn(PCI_DEVFN(1, 0), 0x10de, 0x1c82, 0x03000000, 0x80);
    fn(PCI_DEVFN(1, 1), 0x10de, 0x0fb9, 0x04030000, 0x80);
    fn(PCI_DEVFN(2, 1), 0x1002, 0xaaf0, 0x04030000, 0x80);  // function 0 is no display
    fn(PCI_DEVFN(2, 0), 0x1002, 0x1234, 0x02000000, 0x80);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(logged("pci 0000:00:01.1: D0 power state depends on 0000:00:01.0")) << log_text;
    EXPECT_FALSE(logged("0000:00:02.1: D0 power state depends"));
}

TEST_F(PciQuirks, PericomSwitchStoreForwardBelowRedirection)
{
    // The path is root bus, upstream port 00:01.0, downstream port 01:00.0. The enable pass is run
    // on the downstream port, but the register that has to change, 0x74, is in the upstream port.
    host_pci_function* up = t.bridge(t.root, PCI_DEVFN(1, 0), 0x12d8, 0x2404);
    host_pci_set_bridge_windows(up, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_add_pcie_cap(up, PCI_EXP_TYPE_UPSTREAM, 0, false, 0);
    host_pci_function* down = t.bridge(up->secondary, PCI_DEVFN(0, 0), 0x12d8, 0x2404);
    host_pci_set_bridge_windows(down, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_add_pcie_cap(down, PCI_EXP_TYPE_DOWNSTREAM, 0, false, 0);
    u16 acs = host_pci_add_acs_cap(down, PCI_ACS_RR);
    // Bridges made with t.bridge do not get the writable registers that fn() sets up, so the byte
    // holding the store-forward bit is opened here.
    up->wmask[0x74] = 0xff;
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(d, nullptr);
    // Redirection off: nothing to do.
    host_pci_put(down, acs + PCI_ACS_CTRL, 2, 0);
    pci_fixup_device(pci_fixup_enable, d);
    EXPECT_EQ(0u, host_pci_get(up, 0x74, 2) & 1);
    // The capability was there in both rounds; what changes is the control register. The hook has
    // to read that register each time it runs, since redirection may be switched on after the
    // device was first set up.
    host_pci_put(down, acs + PCI_ACS_CTRL, 2, PCI_ACS_RR);
    pci_fixup_device(pci_fixup_enable, d);
    EXPECT_EQ(1u, host_pci_get(up, 0x74, 2) & 1);
    EXPECT_TRUE(logged("0000:00:01.0: Setting PI7C9X2Gxxx store-forward mode to avoid ACS erratum")) << log_text;
}

TEST_F(PciQuirks, Amd8131StopsMmrbcChangesBelowIt)
{
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0), 0x1022, 0x7450);
    // The revision is the lowest byte of the class register. No class_rev is passed to t.bridge,
    // so the byte is written into the model before the scan. The message prints it in hex, hence
    // "rev 12".
    host_pci_put(br, PCI_CLASS_REVISION, 1, 0x12);
    host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->subordinate, nullptr);
    // The flag goes on the bus behind the bridge and not on the bridge itself, because it is the
    // devices down there whose setting must not be changed.
    EXPECT_TRUE(d->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MMRBC);
    EXPECT_TRUE(logged("AMD8131 rev 12 detected; disabling PCI-X MMRBC")) << log_text;
}

TEST_F(PciQuirks, Xio2000aClearsFastBackToBackBelowIt)
{
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0), 0x104c, 0x8231);
    host_pci_set_bridge_windows(br, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    host_pci_function* f = fn(PCI_DEVFN(0, 0), 0x1af4, 0x1000, 0x02000000, 0, br->secondary);
    // 0x02 in the upper byte is bit 9 of the register. It has to be writable, or the model would
    // drop the hook's write and the bit would stay set.
    f->wmask[PCI_COMMAND + 1] |= 0x02;
    host_pci_put(f, PCI_COMMAND, 2, PCI_COMMAND_FAST_BACK_TEST);
    // The hook runs in the final pass, when the bus behind the bridge has been scanned. In an
    // earlier pass it would find no devices there to clear.
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0u, host_pci_get(f, PCI_COMMAND, 2) & PCI_COMMAND_FAST_BACK_TEST);
    EXPECT_TRUE(logged("TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled"));
}

TEST_F(PciQuirks, PassiveReleaseAndViaLatency)
{
    // Two separate workarounds share this test. This host bridge makes its hook look up the south
    // bridge in slot 2 and set bit 1 of register 0x82 there, which gives 0x02.
    fn(PCI_DEVFN(1, 0), 0x8086, 0x1237, 0x06000000);
    host_pci_function* piix3 = fn(PCI_DEVFN(2, 0), 0x8086, 0x7000, 0x06010000);
    fn(PCI_DEVFN(3, 0), 0x1106, 0x8231, 0x06010011);  // no 0x0686: its revision decides
    host_pci_function* nb = fn(PCI_DEVFN(4, 0), 0x1106, 0x0305, 0x06000000);
    // Bit 5 is set and bit 4 clear. The workaround reverses both, so 0x20 becomes 0x10.
    host_pci_put(nb, 0x76, 1, 0x20);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0x02u, host_pci_get(piix3, 0x82, 1));
    EXPECT_TRUE(logged("pci 0000:00:02.0: PIIX3: Enabling Passive Release")) << log_text;
    EXPECT_EQ(0x10u, host_pci_get(nb, 0x76, 1));
    EXPECT_TRUE(logged("Applying VIA southbridge workaround"));
}

TEST_F(PciQuirks, ViaLatencyNotWithAnotherSouthBridgeRevision)
{
    // A device with ID 0x0686 is looked for first, and when there is one its revision is decisive.
    // Revision 0x10 does not qualify, so register 0x76 of the host bridge must keep its 0x20.
    fn(PCI_DEVFN(3, 0), 0x1106, 0x0686, 0x06010010);
    fn(PCI_DEVFN(3, 1), 0x1106, 0x8231, 0x06010011);  // a 0x0686 exists: this one is not asked
    host_pci_function* nb = fn(PCI_DEVFN(4, 0), 0x1106, 0x0305, 0x06000000);
    host_pci_put(nb, 0x76, 1, 0x20);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0x20u, host_pci_get(nb, 0x76, 1));
    EXPECT_FALSE(logged("Applying VIA southbridge workaround"));
}

// Tiger Point: BM_STS (bit 4 of the 16-bit port at the PM base) is written
// back only when it reads as set.
std::map<unsigned long, u8> ports;
// One entry per byte written, in order. These are globals and not members because the port
// callbacks are plain functions that get no context pointer.
std::vector<std::pair<unsigned long, u8>> port_writes;
bool port_read(unsigned long port, u8* v)
{
    *v = ports[port];
    return true;
}
bool port_write(unsigned long port, u8 v)
{
    // A write is recorded but does not change ports, so what a later read returns depends on the
    // test alone.
    port_writes.push_back({port, v});
    return true;
}
constexpr host_port_ops port_ops = {port_read, port_write};

class PciQuirkTigerpoint : public PciQuirks, public ::testing::WithParamInterface<bool> {};

TEST_P(PciQuirkTigerpoint, WritesBmStsOnlyWhenSet)
{
    bool set = GetParam();
    // The globals still hold what the run with the other parameter left, so both are cleared
    // before use.
    ports.clear();
    port_writes.clear();
    // 0x11 has bit 4 set and also bit 0; 0x01 has bit 0 alone. Bit 0 is there in both runs so that
    // something other than the tested bit could be written back by mistake.
    ports[0x500] = set ? 0x11 : 0x01;
    // Has to be in place before run(), since the hook reads the port during the scan. It is taken
    // out right after, so that later tests do not reach these ports.
    host_port_space = &port_ops;
    host_pci_function* f = fn(PCI_DEVFN(31, 0), 0x8086, 0x27bc, 0x06010000);
    // 0x0501 is port base 0x500 with bit 0 marking I/O space.
    host_pci_put(f, 0x40, 4, 0x0501);
    run();
    host_port_space = nullptr;
    if (set) {
        // One 16-bit write of 0x0010 arrives as two bytes, low port first. Bit 0 was read as set
        // too but is not written: status bits like these are cleared by writing a one, so writing
        // back the whole value would clear it as well.
        EXPECT_EQ((std::vector<std::pair<unsigned long, u8>>{{0x500, 0x10}, {0x501, 0x00}}), port_writes);
        EXPECT_TRUE(logged("[Firmware Bug]: Tiger Point LPC.BM_STS cleared")) << log_text;
    } else {
        EXPECT_TRUE(port_writes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(BmSts, PciQuirkTigerpoint, ::testing::Values(false, true));

// The SiS 503 shows the south bridge's real ID only while bit 6 of its byte
// 0x40 is set; the model shows it whenever the test says so.
struct sis_case {
    const char* name;
    u16 revealed;
    u16 device;   // the ID the record ends with
    u8 byte40;    // byte 0x40 afterwards
    bool smbus;   // the SMBus unhiding ran
};

class PciQuirkSis503 : public PciQuirks, public ::testing::WithParamInterface<sis_case> {};

TEST_P(PciQuirkSis503, TakesTheRevealedIdOnlyForA96x)
{
    const sis_case& c = GetParam();
    host_pci_function* f = fn(PCI_DEVFN(2, 0), 0x1039, 0x0008, 0x06010000);
    host_pci_put(f, 0x40, 1, 0x01);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    ASSERT_NE(d, nullptr);
    // run() has already put the device through the header pass, so the byte is set to its known
    // start value again before the pass is repeated below.
    host_pci_put(f, 0x40, 1, 0x01);
    // Replaced after the scan on purpose: the record still says 0x0008, so the fixup row for that
    // ID matches once more, while a read of the ID register now returns the revealed value.
    host_pci_put(f, PCI_DEVICE_ID, 2, c.revealed);
    host_pci_put(f, 0x77, 1, 0x10);
    pci_fixup_device(pci_fixup_header, d);
    EXPECT_EQ(c.device, d->device);
    // With an accepted ID bit 6 stays set, 0x01 | 0x40 = 0x41. Otherwise the hook must put the
    // byte back to 0x01.
    EXPECT_EQ(c.byte40, host_pci_get(f, 0x40, 1));
    // Once the ID is accepted the hook goes on to unhide the SMBus, which clears bit 4: 0x10
    // becomes 0x00.
    EXPECT_EQ(c.smbus ? 0x00u : 0x10u, host_pci_get(f, 0x77, 1));
}

// The accepted IDs are those of the form 0x096x, here 0x0964, and also 0x0018, which does not fit
// that form. An ID still reading 0x0008 means that nothing was revealed.
INSTANTIATE_TEST_SUITE_P(Ids, PciQuirkSis503,
                         ::testing::Values(sis_case{"Sis964", 0x0964, 0x0964, 0x41, true},
                                           sis_case{"Sis0018", 0x0018, 0x0018, 0x41, true},
                                           sis_case{"StillHidden", 0x0008, 0x0008, 0x01, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The QAT virtual function's PCIe capability at 0x50 is off the list: the
// MSI capability before it ends the list.
TEST_F(PciQuirks, QatVfPcieCapabilityFoundBehindMsi)
{
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x8086, 0x0443, 0x0b400000);
    // Ten zero bytes follow the two-byte header, so the capability fills 0x40 to 0x4b and ends
    // short of 0x50. As no other capability is added, its next pointer stays zero.
    const u8 msi[10] = {};
    ASSERT_EQ(0x40, host_pci_add_cap(f, PCI_CAP_ID_MSI, msi, sizeof msi));
    // 0x10 is the PCI Express capability ID, with a zero next pointer above it. The bytes are
    // written raw because host_pci_add_pcie_cap would link the capability into the list, where the
    // ordinary walk would find it without the hook.
    host_pci_put(f, 0x50, 2, 0x0010);
    host_pci_put(f, 0x52, 2, 0x0002);  // version 2, an endpoint
    host_pci_put(f, 0x54, 2, 0x0001);  // 256-byte payloads
    host_pci_put(f, 0x50 + PCI_EXP_DEVCTL, 2, 0x2810);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(0x50, d->pcie_cap);
    EXPECT_EQ(0x0002, d->pcie_flags_reg);
    EXPECT_EQ(1, d->pcie_mpss);
    EXPECT_EQ(PCI_CFG_SPACE_SIZE, d->cfg_size) << "nothing answers at 0x100";
    // Saving state across a reset or suspend needs this buffer. The ordinary setup finds no such
    // capability, so the hook has to allocate the buffer itself.
    pci_cap_buffer* st = pci_find_saved_cap(d, PCI_CAP_ID_EXP);
    ASSERT_NE(st, nullptr);
    // Seven 16-bit registers of 2 bytes each. Device Control is the first of them, hence index 0
    // below.
    EXPECT_EQ(14u, st->cap.size);
    EXPECT_EQ(0x2810, reinterpret_cast<const u16*>(st->cap.data)[0]) << "Device Control read at the quirk";
}

TEST_F(PciQuirks, HiddenSmbusUnhiddenOnListedBoards)
{
    host_pci_function* hb = fn(PCI_DEVFN(0, 0), 0x8086, 0x2570, 0x06000000);
    // The board is recognised by the subsystem IDs of its host bridge. Slot 0 is scanned before
    // slot 31, so the board is already known when the second hook gets to the bridge that hides
    // the SMBus.
    subsystem(hb, 0x1043, 0x80f2);
    host_pci_function* lpc = fn(PCI_DEVFN(31, 0), 0x8086, 0x24d0, 0x06010000);
    // Bit 3 hides the SMBus device. 0x0009 has to become 0x0001, with bit 0 kept.
    host_pci_put(lpc, 0xf2, 2, 0x0009);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0x0001u, host_pci_get(lpc, 0xf2, 2));
    EXPECT_TRUE(logged("Enabled i801 SMBus device")) << log_text;
}

TEST_F(PciQuirks, McErrataOnlyUnderASafePayloadPolicy)
{
    int saved = mps_policy;
    host_pci_function* a = fn(PCI_DEVFN(1, 0), 0x8086, 0x25c0, 0x06000000);
    host_pci_put(a, 0x48, 2, 0x0401);
    // The policy is a global and is set explicitly, so the first half does not depend on its value
    // at start.
    mps_policy = PCIE_BUS_DEFAULT;
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(0x0401u, host_pci_get(a, 0x48, 2)) << "the default policy leaves it";
    mps_policy = PCIE_BUS_SAFE;
    // The header pass is repeated by hand on the same device, so the policy is the one thing that
    // has changed. Now bit 10 must go: 0x0401 becomes 0x0001.
    pci_fixup_device(pci_fixup_header, dev(0, PCI_DEVFN(1, 0)));
    mps_policy = saved;
    EXPECT_EQ(0x0001u, host_pci_get(a, 0x48, 2));
}

TEST_F(PciQuirks, IntelPciePmRaisesTheSystemD3hotDelay)
{
    unsigned saved = pci_pm_d3hot_delay;
    fn(PCI_DEVFN(1, 0), 0x8086, 0x25e3, 0x06040000, 1);
    ASSERT_NO_FATAL_FAILURE(run());
    // The hook raises a system-wide value, not a field of the device. The result is copied and the
    // old value put back before the checks, so that later tests see the delay they expect.
    unsigned got = pci_pm_d3hot_delay;
    pci_pm_d3hot_delay = saved;
    EXPECT_EQ(120u, got);
    EXPECT_TRUE(dev(0, PCI_DEVFN(1, 0))->no_d1d2);
}

TEST_F(PciQuirks, FreescaleRootPortHasNoMsi)
{
    // Vendor and port type together decide: this device is a root port and loses MSI, while the
    // one in slot 2 has the same vendor but no PCI Express capability.
    host_pci_function* rp = t.bridge(t.root, PCI_DEVFN(1, 0), 0x1957, 0x0781);
    host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    fn(PCI_DEVFN(2, 0), 0x1957, 0x0001, 0x0b200000);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(dev(0, PCI_DEVFN(1, 0))->no_msi);
    EXPECT_FALSE(dev(0, PCI_DEVFN(2, 0))->no_msi) << "not a root port";
}

// A device that cannot take extended tags turns them off for its whole
// host bridge, also on a device set up before it.
TEST_F(PciQuirks, NoExtendedTagsForTheWholeHostBridge)
{
    // The first device can take extended tags and is set up before the second one is found. Its
    // enable bit must nevertheless be off at the end, so the hook on the second has to go back
    // over devices already handled.
    host_pci_function* a = fn(PCI_DEVFN(1, 0), 0x1af4, 0x1041, 0x02000000);
    u8 cap = host_pci_add_pcie_cap(a, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_EXT_TAG, false, 0);
    host_pci_function* sw = fn(PCI_DEVFN(2, 0), 0x1166, 0x0132, 0x06040000, 1);
    host_pci_add_pcie_cap(sw, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(pci_find_host_bridge(bus)->no_ext_tags);
    EXPECT_EQ(0u, host_pci_get(a, cap + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_EXT_TAG);
    EXPECT_TRUE(logged("pci 0000:00:02.0: disabling Extended Tags (this device can't handle them)")) << log_text;
}

TEST_F(PciQuirks, Brcm5719ReadRequestsLimitedWhenEnabled)
{
    host_pci_function* f = fn(PCI_DEVFN(1, 0), 0x14e4, 0x1657, 0x02000000);
    u8 cap = host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    // The hook reads the chip's identity from this register, and 0x05719000 is one it limits. The
    // value is replaced further down to show a chip with the same PCI IDs that is left alone.
    host_pci_put(f, 0xf4, 4, 0x05719000);
    ASSERT_NO_FATAL_FAILURE(run());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    // Raises the read request size above the limit first, so that the enable pass has something to
    // lower.
    ASSERT_EQ(0, pcie_set_readrq(d, 4096));
    pci_fixup_device(pci_fixup_enable, d);
    EXPECT_EQ(2048, pcie_get_readrq(d));
    // The field encodes 128 << n bytes, so n = 4 means 128 * 16 = 2048.
    EXPECT_EQ(4u << 12, host_pci_get(f, cap + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_READRQ);
    host_pci_put(f, 0xf4, 4, 0x05720000);  // another chip revision keeps its setting
    ASSERT_EQ(0, pcie_set_readrq(d, 4096));
    pci_fixup_device(pci_fixup_enable, d);
    EXPECT_EQ(4096, pcie_get_readrq(d));
}

TEST_F(PciQuirks, JmicronMultiFunctionSuspendsInOrder)
{
    // Slot 1 holds two functions, both marked multi-function with 0x80; slot 2 holds a single one
    // with the same IDs. The matching row runs the hook for all three, so the multi-function mark
    // is what must decide.
    fn(PCI_DEVFN(1, 0), 0x197b, 0x2362, 0x01060100, 0x80);
    fn(PCI_DEVFN(1, 1), 0x197b, 0x2362, 0x01018500, 0x80);
    fn(PCI_DEVFN(2, 0), 0x197b, 0x2362, 0x01060100);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_FALSE(dev(0, PCI_DEVFN(1, 0))->dev.power.async_suspend);
    EXPECT_FALSE(dev(0, PCI_DEVFN(1, 1))->dev.power.async_suspend);
    EXPECT_TRUE(dev(0, PCI_DEVFN(2, 0))->dev.power.async_suspend) << "a single function keeps it";
    EXPECT_TRUE(logged("async suspend disabled to avoid multi-function power-on ordering issue"));
}

}  // namespace
