// Devices with resets and ACS handling of their own, the retraining of a
// link that failed to come up, and the probe behind an IDT switch port,
// against the model (register blocks behind BAR 0 modelled as devices on
// the bus) in virtual time.
#include "pci_support.h"

#include <map>

#include <orvek/arch/time.h>
#include <orvek/errno.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// A register block behind a BAR: 32-bit registers by offset, little- or
// big-endian as the device defines them, with a hook run on each write.
struct reg_block {
    bool big_endian = false;
    std::map<u32, u32> regs;
    std::vector<std::pair<u32, u32>> writes;  // offset and value, in order
    void (*on_write)(reg_block* b, u32 off, u32 val) = nullptr;
    host_pci_function* fn = nullptr;
    unsigned resets_at_write[16] = {};  // the function's resets when each write came

    u32& at(u32 off) { return regs[off]; }
};

u32 block_read(void* p, u32 off, unsigned size)
{
    auto* b = static_cast<reg_block*>(p);
    u32 v = b->at(off & ~3u);
    EXPECT_EQ(4u, size);
    return b->big_endian ? v : __builtin_bswap32(v);
}

void block_write(void* p, u32 off, unsigned size, u32 v)
{
    auto* b = static_cast<reg_block*>(p);
    EXPECT_EQ(4u, size);
    if (!b->big_endian)
        v = __builtin_bswap32(v);
    if (b->writes.size() < 16 && b->fn)
        b->resets_at_write[b->writes.size()] = b->fn->resets;
    b->writes.push_back({off, v});
    b->at(off & ~3u) = v;
    if (b->on_write)
        b->on_write(b, off, v);
}

constexpr host_mmio_ops block_ops = {block_read, block_write};

class PciDevSpecific : public assigned_bus_test {
protected:
    host_pci_function* port = nullptr;
    std::vector<phys_addr_t> registered;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        port = t.bridge(t.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(port, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(port, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    }
    void TearDown() override
    {
        for (phys_addr_t a : registered)
            host_mmio_unregister(a);
        assigned_bus_test::TearDown();
    }
    // A PCI Express endpoint below the port with a memory BAR 0.
    host_pci_function* endpoint(u16 vendor, u16 device, u32 class_rev, bool flr, u32 bar_size = 16 * KB)
    {
        host_pci_function* f = t.function(port->secondary, PCI_DEVFN(0, 0), vendor, device, class_rev);
        host_pci_set_bar(f, 0, bar_size, 0);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, flr ? PCI_EXP_DEVCAP_FLR : 0, false, 0);
        host_pci_snapshot_reset_state(f);
        return f;
    }
    void attach(pci_dev* d, reg_block* b, host_pci_function* f)
    {
        b->fn = f;
        phys_addr_t base = phys_addr_t(pci_resource_start(d, 0));
        ASSERT_NE(0u, base);
        ASSERT_EQ(0, host_mmio_register(base, u32(pci_resource_len(d, 0)), &block_ops, b));
        registered.push_back(base);
    }
};

// ---- The reset table ---------------------------------------------------------

struct probe_case {
    const char* name;
    u16 vendor, device;
    u32 class_rev;
    bool flr;
    int probe;
};

class PciDevSpecificProbe : public PciDevSpecific, public ::testing::WithParamInterface<probe_case> {};

TEST_P(PciDevSpecificProbe, TheFirstMatchingRowAnswers)
{
    const probe_case& c = GetParam();
    host_pci_function* f = endpoint(c.vendor, c.device, c.class_rev, c.flr);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    unsigned writes = f->writes;
    EXPECT_EQ(c.probe, pci_dev_specific_reset(d, true));
    EXPECT_EQ(writes, f->writes) << "a probe touches nothing";
    EXPECT_EQ(0u, f->resets);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PciDevSpecificProbe,
    ::testing::Values(
        // No row: the Chelsio row takes only 0x4xxx devices, and no later row
        // is tried once it matched.
        probe_case{"NoRow", 0x1af4, 0x1041, 0x02000000, true, -ENOTTY},
        probe_case{"Chelsio5401", 0x1425, 0x5401, 0x02000000, true, -ENOTTY},
        probe_case{"Chelsio4801", 0x1425, 0x4801, 0x02000000, false, 0},
        // The 82599 function resets by FLR it does not advertise.
        probe_case{"Intel82599Vf", 0x8086, 0x10ed, 0x02000000, false, 0},
        probe_case{"IntelNvmeFlr", 0x8086, 0x0953, 0x01080200, true, 0},
        probe_case{"IntelNvmeNoFlr", 0x8086, 0x0a54, 0x01080200, false, -ENOTTY},
        probe_case{"SolidigmNvme", 0x025e, 0xf1ac, 0x01080200, true, 0},
        probe_case{"SamsungNvme", 0x144d, 0xa804, 0x01080200, true, 0},
        probe_case{"SamsungNotNvme", 0x144d, 0xa804, 0x01080100, true, -ENOTTY},
        probe_case{"SamsungNoFlr", 0x144d, 0xa804, 0x01080200, false, -ENOTTY},
        probe_case{"IvbGraphics", 0x8086, 0x0166, 0x03000000, false, 0},
        probe_case{"HinicVf", 0x19e5, 0x375e, 0x02000000, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciDevSpecific, ASamsungNvmeWithoutABarAddressHasNoReset)
{
    endpoint(0x144d, 0xa804, 0x01080200, true);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    d->resource[0].end -= d->resource[0].start;
    d->resource[0].start = 0;
    EXPECT_EQ(-ENOTTY, pci_dev_specific_reset(d, true));
}

TEST_F(PciDevSpecific, ChelsioResetsWithMasterAndMaskedMsixOnAndPutsTheStateBack)
{
    host_pci_function* f = endpoint(0x1425, 0x4801, 0x02000000, false);
    u8 msix[10] = {0x03, 0x00};  // 4 vectors, table in BAR 0
    u8 msix_pos = host_pci_add_cap(f, PCI_CAP_ID_MSIX, msix, sizeof msix);
    f->wmask[msix_pos + 3] = 0xc0;
    host_pci_snapshot_reset_state(f);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(msix_pos, d->msix_cap);
    pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY);
    u16 want_cmd = u16(host_pci_get(f, PCI_COMMAND, 2));
    u32 bar0 = host_pci_get(f, PCI_BASE_ADDRESS_0, 4);

    f->tracing = true;
    f->traced = 0;
    EXPECT_EQ(0, pci_dev_specific_reset(d, false));
    f->tracing = false;
    EXPECT_EQ(1u, f->resets);
    EXPECT_EQ(want_cmd, host_pci_get(f, PCI_COMMAND, 2)) << "the Command value found at the start";
    EXPECT_EQ(bar0, host_pci_get(f, PCI_BASE_ADDRESS_0, 4)) << "the state saved before the reset";
    // The model's FLR keeps capability registers: what was written shows.
    EXPECT_EQ(0xc003u, host_pci_get(f, msix_pos + PCI_MSIX_FLAGS, 2)) << "Enable and Function Mask";
    // Master first, then MSI-X enabled, then the FLR (Device Control).
    std::vector<u16> trace(f->write_trace, f->write_trace + f->traced);
    auto first = [&](u16 off) { return std::find(trace.begin(), trace.end(), off) - trace.begin(); };
    auto devctl = u16(f->pcie_cap + PCI_EXP_DEVCTL);
    EXPECT_LT(first(PCI_COMMAND), first(u16(msix_pos + PCI_MSIX_FLAGS)));
    EXPECT_LT(first(u16(msix_pos + PCI_MSIX_FLAGS)), first(devctl));

    // MSI-X already on: its control word is left as it is.
    host_pci_put(f, msix_pos + PCI_MSIX_FLAGS, 2, 0x8003);
    f->tracing = true;
    f->traced = 0;
    EXPECT_EQ(0, pci_dev_specific_reset(d, false));
    f->tracing = false;
    EXPECT_EQ(2u, f->resets);
    trace.assign(f->write_trace, f->write_trace + f->traced);
    EXPECT_EQ(trace.end(), std::find(trace.begin(), trace.end(), u16(msix_pos + PCI_MSIX_FLAGS)));
    EXPECT_EQ(0x8003u, host_pci_get(f, msix_pos + PCI_MSIX_FLAGS, 2));
}

// NVMe: CC is written with Enable and the shutdown bits cleared before the
// FLR, and ready is waited for up to (CAP.TO + 1) half seconds.
struct nvme_case {
    const char* name;
    bool enabled, ready_clears;
    u32 to;
    bool warned;
    u64 min_ms, max_ms;
};

class PciNvmeReset : public PciDevSpecific, public ::testing::WithParamInterface<nvme_case> {};

TEST_P(PciNvmeReset, TheControllerIsDisabledBeforeTheFlr)
{
    const nvme_case& c = GetParam();
    host_pci_function* f = endpoint(0x144d, 0xa804, 0x01080200, true);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    reg_block nvme;
    nvme.at(0x00) = c.to << 24;
    nvme.at(0x14) = c.enabled ? 0x00464001u : 0x00460000u;  // CC: shutdown notification 01, EN
    nvme.at(0x1c) = c.enabled ? 1u : 0u;                     // CSTS.RDY
    if (c.ready_clears)
        nvme.on_write = [](reg_block* b, u32 off, u32 v) {
            if (off == 0x14 && !(v & 1))
                b->at(0x1c) = 0;
        };
    ASSERT_NO_FATAL_FAILURE(attach(d, &nvme, f));
    pci_write_config_word(d, PCI_COMMAND, 0);

    console_capture log;
    u64 start = get_tb();
    EXPECT_EQ(0, pci_dev_specific_reset(d, false));
    u64 ms = elapsed_ms(start);
    EXPECT_EQ(1u, f->resets);
    if (c.enabled) {
        ASSERT_EQ(1u, nvme.writes.size());
        EXPECT_EQ(0x14u, nvme.writes[0].first);
        EXPECT_EQ(0x00460000u, nvme.writes[0].second) << "Enable and the shutdown bits cleared";
        EXPECT_EQ(0u, nvme.resets_at_write[0]) << "before the FLR";
    } else {
        EXPECT_TRUE(nvme.writes.empty());
    }
    EXPECT_EQ(c.warned, log.has("Timeout waiting for NVMe ready status to clear after disable")) << log_text;
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
}

// The FLR itself waits 100 ms.
INSTANTIATE_TEST_SUITE_P(Cases, PciNvmeReset,
                         ::testing::Values(nvme_case{"Disabled", false, false, 0, false, 100, 150},
                                           nvme_case{"ReadyClears", true, true, 3, false, 100, 150},
                                           nvme_case{"ReadyStays", true, false, 1, true, 1100, 1350}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Huawei virtual function: the firmware's FLR capability, its FLR
// acknowledgement bit, big-endian registers.
struct hinic_case {
    const char* name;
    bool capable, acked;
    int result;
    bool warned;
};

class PciHinicReset : public PciDevSpecific, public ::testing::WithParamInterface<hinic_case> {};

TEST_P(PciHinicReset, TheFirmwareAcknowledgesTheFlr)
{
    const hinic_case& c = GetParam();
    host_pci_function* f = endpoint(0x19e5, 0x375e, 0x02000000, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    reg_block hinic;
    hinic.big_endian = true;
    hinic.at(0x1000) = c.capable ? 0x40000000u : 0xbfffffffu;
    hinic.at(0xe80) = 0x00000001;
    ASSERT_NO_FATAL_FAILURE(attach(d, &hinic, f));

    f->tracing = true;
    f->traced = 0;
    console_capture log;
    u64 start = get_tb();
    EXPECT_EQ(c.result, pci_dev_specific_reset(d, false));
    f->tracing = false;
    if (!c.capable) {
        EXPECT_TRUE(hinic.writes.empty());
        EXPECT_EQ(0u, f->traced) << "the device is left untouched";
        EXPECT_EQ(0u, f->resets);
        return;
    }
    EXPECT_EQ(1u, f->resets);
    ASSERT_FALSE(hinic.writes.empty());
    EXPECT_EQ(0xe80u, hinic.writes[0].first);
    EXPECT_EQ(0x00040001u, hinic.writes[0].second) << "bit 18 set, big-endian";
    EXPECT_EQ(0u, hinic.resets_at_write[0]);
    // The FLR, then the vendor ID write that latches the numbers.
    std::vector<u16> trace(f->write_trace, f->write_trace + f->traced);
    auto devctl = std::find(trace.begin(), trace.end(), u16(f->pcie_cap + PCI_EXP_DEVCTL));
    ASSERT_NE(trace.end(), devctl);
    EXPECT_NE(trace.end(), std::find(devctl, trace.end(), u16(PCI_VENDOR_ID)));
    EXPECT_EQ(c.warned, log.has("Reset dev timeout, FLR ack reg: 0x00040001")) << log_text;
    if (c.warned) {
        EXPECT_GE(elapsed_ms(start), 15000u);
    }
}

// The model acknowledges as soon as the bit is seen set, or never.
INSTANTIATE_TEST_SUITE_P(Cases, PciHinicReset,
                         ::testing::Values(hinic_case{"NotCapable", false, false, -ENOTTY, false},
                                           hinic_case{"NeverAcked", true, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciDevSpecific, HinicAcknowledgedInTimeIsNotWarnedAbout)
{
    host_pci_function* f = endpoint(0x19e5, 0x375e, 0x02000000, false);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    reg_block hinic;
    hinic.big_endian = true;
    hinic.at(0x1000) = 0x40000000u;
    ASSERT_NO_FATAL_FAILURE(attach(d, &hinic, f));
    // The acknowledgement comes with the FLR: the bit reads clear at the
    // first poll.
    hinic.on_write = [](reg_block* b, u32 off, u32) {
        if (off == 0xe80)
            b->at(0xe80) = 0;
    };
    console_capture log;
    u64 start = get_tb();
    EXPECT_EQ(0, pci_dev_specific_reset(d, false));
    EXPECT_FALSE(log.has("Reset dev timeout")) << log_text;
    EXPECT_LT(elapsed_ms(start), 1000u);
}

TEST_F(PciDevSpecific, IvyBridgeGraphicsIsQuiescedThroughBar0)
{
    host_pci_function* f = endpoint(0x8086, 0x0156, 0x03000000, false, 1024 * KB);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(1, 0);
    ASSERT_NE(d, nullptr);
    // BAR 0 of 1 MB holds the registers up to 0xd0100.
    reg_block igd;
    igd.at(0xc7204) = 0x0000000f;
    igd.at(0xc7200) = 0x80000000u;  // never idle
    ASSERT_NO_FATAL_FAILURE(attach(d, &igd, f));
    console_capture log;
    u64 start = get_tb();
    EXPECT_EQ(0, pci_dev_specific_reset(d, false));
    const std::vector<std::pair<u32, u32>> want = {
        {0x45010, 2}, {0xc2004, 5}, {0xc7204, 0x0000000e}, {0xd0100, 2}};
    EXPECT_EQ(want, igd.writes);
    EXPECT_TRUE(log.has("timeout during reset")) << log_text;
    EXPECT_GE(elapsed_ms(start), 10000u);
    EXPECT_EQ(0u, f->resets);
}

// ---- ACS -------------------------------------------------------------------

class PciDevSpecificAcs : public assigned_bus_test {
protected:
    std::vector<phys_addr_t> registered;
    void TearDown() override
    {
        for (phys_addr_t a : registered)
            host_mmio_unregister(a);
        assigned_bus_test::TearDown();
    }
    host_pci_function* root_port(u16 device)
    {
        host_pci_function* f = t.bridge(t.root, PCI_DEVFN(0x1c, 0), 0x8086, device);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        return f;
    }
};

constexpr phys_addr_t RCBA = 0xfed1c000;

TEST_F(PciDevSpecificAcs, PchRootPortsTurnPeerDecodesOffThroughTheLpcBridge)
{
    host_pci_function* rp = root_port(0x3b42);
    host_pci_function* lpc = t.function(t.root, PCI_DEVFN(31, 0), 0x8086, 0x3b00, 0x06010000);
    host_pci_put(lpc, 0xf0, 4, u32(RCBA) | 1);
    rp->wmask[0xdb] = 0xff;
    reg_block rcrb;
    rcrb.at(0x1104) = 0x00000100;  // only one of the two peer-decode bits
    rcrb.at(0x1014) = 0x0000ff25;
    ASSERT_EQ(0, host_mmio_register(RCBA, 0x2000, &block_ops, &rcrb));
    registered.push_back(RCBA);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(0, PCI_DEVFN(0x1c, 0));
    ASSERT_NE(d, nullptr);

    console_capture log;
    EXPECT_EQ(0, pci_dev_specific_enable_acs(d));
    EXPECT_EQ(0x0000ff00u, rcrb.at(0x1014)) << "bits 0..5 cleared";
    EXPECT_EQ(1u << 26, host_pci_get(rp, 0xd8, 4));
    EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
    for (const char* line : {"Disabling UPDCR peer decodes", "Enabling MPC IRBNCE",
                             "Intel PCH root port ACS workaround enabled"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log_text;

    // Both decode bits set: UPDCR is left alone; IRBNCE is on already.
    rcrb.at(0x1104) = 0x00000300;
    rcrb.at(0x1014) = 0x0000003f;
    console_capture again;
    EXPECT_EQ(0, pci_dev_specific_enable_acs(d));
    EXPECT_EQ(0x3fu, rcrb.at(0x1014));
    EXPECT_FALSE(again.has("Disabling UPDCR")) << log_text;
    EXPECT_FALSE(again.has("Enabling MPC IRBNCE")) << log_text;

    // Without the register block's enable bit nothing is mapped: a warning,
    // and the row still answers for the device.
    host_pci_put(lpc, 0xf0, 4, u32(RCBA));
    d->dev_flags = 0;
    console_capture off;
    EXPECT_EQ(0, pci_dev_specific_enable_acs(d));
    EXPECT_TRUE(off.has("Failed to enable Intel PCH ACS quirk")) << log_text;
    EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK);
    // The PCH row has no redirection switch, and the other row does not
    // take this device.
    EXPECT_EQ(-ENOTTY, pci_dev_specific_disable_acs_redir(d));
}

// A 32-bit ACS block: capability at +4, control at +8.
u16 add_wide_acs(host_pci_function* f, u32 cap_bits)
{
    u8 body[8] = {u8(cap_bits), u8(cap_bits >> 8), 0, 0, 0x20, 0, 0, 0};  // EC set in control
    u16 pos = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_ACS, 1, body, sizeof body);
    for (unsigned i = 0; i < 4; i++)
        f->wmask[pos + 8 + i] = 0xff;
    return pos;
}

struct spt_case {
    const char* name;
    u32 cap_bits;
    bool untrusted;
    u32 ctrl;
};

class PciSptAcs : public PciDevSpecificAcs, public ::testing::WithParamInterface<spt_case> {};

TEST_P(PciSptAcs, TheSecondRowIsTriedWhenTheFirstRefuses)
{
    const spt_case& c = GetParam();
    host_pci_function* rp = root_port(0xa2e7);
    u16 pos = add_wide_acs(rp, c.cap_bits);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(0, PCI_DEVFN(0x1c, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pos, d->acs_cap);
    d->untrusted = c.untrusted;
    console_capture log;
    EXPECT_EQ(0, pci_dev_specific_enable_acs(d));
    EXPECT_EQ(c.ctrl, host_pci_get(rp, pos + 8, 4));
    EXPECT_TRUE(log.has("Intel SPT PCH root port ACS workaround enabled")) << log_text;
    EXPECT_FALSE(log.has("Intel PCH root port ACS workaround")) << log_text;

    EXPECT_EQ(0, pci_dev_specific_disable_acs_redir(d));
    EXPECT_EQ(c.ctrl & ~0x2cu, host_pci_get(rp, pos + 8, 4)) << "RR, CR and EC cleared";
    EXPECT_TRUE(log.has("Intel SPT PCH root port workaround: disabled ACS redirect")) << log_text;
}

INSTANTIATE_TEST_SUITE_P(Cases, PciSptAcs,
                         ::testing::Values(spt_case{"AllOffered", 0x7f, false, 0x3d},
                                           spt_case{"AllOfferedUntrusted", 0x7f, true, 0x3f},
                                           spt_case{"SomeOffered", 0x05, false, 0x25},
                                           spt_case{"TbNotOffered", 0x1d, true, 0x3d}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciDevSpecificAcs, OtherDevicesHaveNoAcsQuirk)
{
    host_pci_function* a = root_port(0x9d20);  // outside both lists
    add_wide_acs(a, 0x7f);
    host_pci_function* b = t.bridge(t.root, PCI_DEVFN(2, 0), 0x10ee, 0xa2e7);  // not Intel
    host_pci_add_pcie_cap(b, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    add_wide_acs(b, 0x7f);
    host_pci_function* c = t.bridge(t.root, PCI_DEVFN(3, 0), 0x8086, 0xa2e8);  // no ACS block
    host_pci_add_pcie_cap(c, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(scan());
    for (unsigned devfn : {PCI_DEVFN(0x1c, 0), PCI_DEVFN(2, 0), PCI_DEVFN(3, 0)}) {
        pci_dev* d = dev(0, devfn);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(-ENOTTY, pci_dev_specific_enable_acs(d)) << pci_name(d);
        EXPECT_EQ(-ENOTTY, pci_dev_specific_disable_acs_redir(d)) << pci_name(d);
    }
}

// ---- The failed-link retraining --------------------------------------------

struct retrain_case {
    const char* name;
    int type;
    bool dllla_reporting;
    u16 lnksta;     // before: LBMS and DLLLA
    u16 lnkctl2;    // Target Link Speed before
    u32 sls;        // Supported Link Speeds
    u8 trains_to;   // the fastest speed the link comes up at
    int result;
    u16 lnkctl2_after;
    unsigned retrains;
    const char* lines;  // the info lines, in order, '|' between
};

class PciFailedLinkRetrain : public assigned_bus_test, public ::testing::WithParamInterface<retrain_case> {};

TEST_P(PciFailedLinkRetrain, TheLinkIsRetrainedAsItsStateAsks)
{
    const retrain_case& c = GetParam();
    host_pci_function* p = t.bridge(t.root, PCI_DEVFN(1, 0));
    u8 cap = host_pci_add_pcie_cap(p, c.type, 0, false, 0);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(d, nullptr);
    d->link_active_reporting = c.dllla_reporting;
    host_pci_put(p, cap + PCI_EXP_LNKCAP, 4, 0x00100010u | c.sls);
    host_pci_put(p, cap + PCI_EXP_LNKCTL2, 2, c.lnkctl2);
    host_pci_put(p, cap + PCI_EXP_LNKSTA, 2, u16(c.lnksta | 0x0011));
    p->w1c[cap + PCI_EXP_LNKSTA + 1] = 0xc0;
    p->link_trains_to = c.trains_to;
    p->retrains = 0;

    console_capture log;
    EXPECT_EQ(c.result, pcie_failed_link_retrain(d));
    EXPECT_EQ(c.lnkctl2_after, host_pci_get(p, cap + PCI_EXP_LNKCTL2, 2));
    EXPECT_EQ(c.retrains, p->retrains);
    std::string want = c.lines;
    std::vector<std::string> expected;
    for (size_t s = 0; !want.empty() && s != std::string::npos;) {
        size_t e = want.find('|', s);
        expected.push_back(want.substr(s, e == std::string::npos ? e : e - s));
        s = e == std::string::npos ? e : e + 1;
    }
    size_t from = 0;
    for (const std::string& line : expected) {
        size_t at = log_text.find(line, from);
        EXPECT_NE(std::string::npos, at) << line << "\n" << log_text;
        from = at == std::string::npos ? from : at + 1;
    }
    size_t total = 0;
    for (const char* line : {"broken device", "retraining failed", "removing 2.5GT/s"})
        total += log.count(line);
    EXPECT_EQ(expected.size(), total) << log_text;
}

constexpr u16 LBMS = PCI_EXP_LNKSTA_LBMS, DLLLA = PCI_EXP_LNKSTA_DLLLA;

INSTANTIATE_TEST_SUITE_P(
    Cases, PciFailedLinkRetrain,
    ::testing::Values(
        // Nothing to do: a working link above 2.5 GT/s; not a downstream
        // port; no DLLLA reporting.
        retrain_case{"Working", PCI_EXP_TYPE_DOWNSTREAM, true, DLLLA, 3, 3, 3, -ENOTTY, 3, 0, ""},
        retrain_case{"NotBrokenNoLimit", PCI_EXP_TYPE_DOWNSTREAM, true, 0, 3, 3, 3, -ENOTTY, 3, 0, ""},
        retrain_case{"Upstream", PCI_EXP_TYPE_UPSTREAM, true, LBMS, 1, 2, 2, -ENOTTY, 1, 0, ""},
        retrain_case{"NoDllla", PCI_EXP_TYPE_ROOT_PORT, false, LBMS, 1, 2, 2, -ENOTTY, 1, 0, ""},
        // A limit to 2.5 GT/s on a working link is lifted; if the link
        // then fails the value found is put back.
        retrain_case{"LimitLifted", PCI_EXP_TYPE_ROOT_PORT, true, DLLLA, 1, 2, 2, 0, 2, 1,
                     "removing 2.5GT/s downstream link speed restriction"},
        retrain_case{"LimitLiftFails", PCI_EXP_TYPE_ROOT_PORT, true, DLLLA, 1, 2, 1, -ETIMEDOUT, 1, 2,
                     "removing 2.5GT/s downstream link speed restriction|retraining failed"},
        // A 2.5 GT/s-only link is never "lifted".
        retrain_case{"OnlyGen1", PCI_EXP_TYPE_ROOT_PORT, true, DLLLA, 1, 1, 1, -ENOTTY, 1, 0, ""},
        // A broken link comes up at 2.5 GT/s and then at its full speed, or
        // stays at the value found.
        retrain_case{"BrokenRecovers", PCI_EXP_TYPE_DOWNSTREAM, true, LBMS, 3, 3, 3, 0, 3, 2,
                     "broken device|removing 2.5GT/s"},
        retrain_case{"BrokenOnlyAtGen1", PCI_EXP_TYPE_PCIE_BRIDGE, true, LBMS, 3, 3, 1, -ETIMEDOUT, 3, 3,
                     "broken device|removing 2.5GT/s|retraining failed"},
        retrain_case{"BrokenForGood", PCI_EXP_TYPE_DOWNSTREAM, true, LBMS, 3, 3, 0, -ETIMEDOUT, 3, 2,
                     "broken device|retraining failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciDevSpecific, EnumerationLiftsAPortsSpeedLimit)
{
    u8 cap = port->pcie_cap;
    host_pci_put(port, cap + PCI_EXP_LNKCAP, 4, 0x00100012u);
    host_pci_put(port, cap + PCI_EXP_LNKCTL2, 2, 1);
    host_pci_put(port, cap + PCI_EXP_LNKSTA, 2, DLLLA | 0x11);
    port->link_trains_to = 2;
    console_capture log;
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(2u, host_pci_get(port, cap + PCI_EXP_LNKCTL2, 2));
    EXPECT_EQ(DLLLA | 0x12u, host_pci_get(port, cap + PCI_EXP_LNKSTA, 2) & 0x6fff);
    EXPECT_TRUE(log.has("0000:00:01.0: removing 2.5GT/s downstream link speed restriction")) << log_text;
}

// ---- The IDT switch probe ------------------------------------------------------

TEST_F(PciDevSpecific, BehindAnIdtPortSourceValidationIsOffForTheProbe)
{
    host_pci_function* idt = t.bridge(port->secondary, PCI_DEVFN(0, 0), 0x111d, 0x80b5);
    host_pci_add_pcie_cap(idt, PCI_EXP_TYPE_DOWNSTREAM, 0, false, 0);
    u16 acs = host_pci_add_acs_cap(idt, PCI_ACS_SV | PCI_ACS_RR);
    host_pci_put(idt, acs + PCI_ACS_CTRL, 2, PCI_ACS_SV | PCI_ACS_RR);
    host_pci_function* ep = t.function(idt->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1041, 0x02000000);
    idt->tracing = ep->tracing = true;
    ASSERT_NO_FATAL_FAILURE(scan());
    ASSERT_NE(nullptr, dev(2, 0));
    ASSERT_NE(nullptr, dev(2, 0)->bus->self);
    // The control word was cleared of SV and written back, once per probed
    // slot; the function found was written at its vendor ID.
    std::vector<u16> bridge_writes(idt->write_trace, idt->write_trace + idt->traced);
    EXPECT_LE(2, std::count(bridge_writes.begin(), bridge_writes.end(), u16(acs + PCI_ACS_CTRL)));
    EXPECT_EQ(PCI_ACS_SV | PCI_ACS_RR, host_pci_get(idt, acs + PCI_ACS_CTRL, 2)) << "put back";
    EXPECT_EQ(u16(PCI_VENDOR_ID), ep->write_trace[0]) << "the first write the function saw";
}

}  // namespace
