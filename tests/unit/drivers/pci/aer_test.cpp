// Advanced Error Reporting on functions with the model's AER capability:
// the statistics attributes and their visibility, clearing status only
// under the system's control, and the control registers across a save and
// restore.
#include "pci_support.h"

#include <algorithm>
#include <cstring>

#include <orvek/errno.h>

#include "pcie/portdrv.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Offsets from the start of the capability, so a test adds the device's aer_cap before touching a
// register.
constexpr unsigned UNCOR_STATUS = 0x04, UNCOR_MASK = 0x08, UNCOR_SEVER = 0x0c, COR_STATUS = 0x10, COR_MASK = 0x14,
                   ERR_CAP = 0x18, ROOT_COMMAND = 0x2c, ROOT_STATUS = 0x30;

// Adds a zeroed capability, then describes how each register takes writes: without the wmask and
// w1c bytes, driver writes would not behave as on hardware. Returns the offset of the capability
// in config space.
u16 add_aer(host_pci_function* f)
{
    // The body starts after the 4-byte capability header, so 0x34 bytes reach offset 0x37 and
    // cover ROOT_STATUS at 0x30.
    u8 body[0x34] = {};
    u16 aer = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_ERR, 2, body, sizeof body);
    for (unsigned reg : {UNCOR_MASK, UNCOR_SEVER, COR_MASK, ROOT_COMMAND})
        std::fill(&f->wmask[aer + reg], &f->wmask[aer + reg + 4], 0xff);
    // In this register's low byte just bit 6 is made writable, which is why the save and restore
    // test uses 0x40 for it.
    f->wmask[aer + ERR_CAP] = 0x40;
    // Status bits clear when a one is written to them, so clearing works by writing back the bits
    // that are set.
    for (unsigned reg : {UNCOR_STATUS, COR_STATUS, ROOT_STATUS})
        std::fill(&f->w1c[aer + reg], &f->w1c[aer + reg + 4], 0xff);
    return aer;
}

std::string show(pci_dev* d, const char* name)
{
    for (attribute** a = aer_stats_attr_group.attrs; *a; a++) {
        if (std::strcmp((*a)->name, name))
            continue;
        auto* da = container_of(*a, device_attribute, attr);
        return read_attribute([&](char* buf) { return da->show(&d->dev, da, buf); });
    }
    return "<none>";
}

// Keeps the order of the attribute array, so the tests compare whole lists. The index must advance
// with the pointer because is_visible receives both.
std::vector<std::string> visible(pci_dev* d)
{
    std::vector<std::string> names;
    int i = 0;
    for (attribute** a = aer_stats_attr_group.attrs; *a; a++, i++)
        if (aer_stats_attr_group.is_visible(&d->dev.kobj, *a, i))
            names.push_back((*a)->name);
    return names;
}

// Three PCIe functions: a root port with AER on bus 0, an endpoint with AER below it on bus 1, and
// a function on bus 0 that has a PCIe capability but no AER.
class PciAer : public assigned_bus_test {
protected:
    host_pci_function* rp = nullptr;
    host_pci_function* ep = nullptr;
    host_pci_function* plain = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        rp = t.bridge(t.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(rp, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        add_aer(rp);
        ep = t.function(rp->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1041, 0x02000000);
        host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        add_aer(ep);
        plain = t.function(t.root, PCI_DEVFN(2, 0), 0x1af4, 0x1042, 0x02000000);
        host_pci_add_pcie_cap(plain, PCI_EXP_TYPE_LEG_END, 0, false, 0);
    }
    void TearDown() override
    {
        // pcie_ports_native is global and one test sets it; left true, it would make AER native in
        // later tests whatever their bridge says.
        assigned_bus_test::TearDown();
        pcie_ports_native = false;
    }
    void scan(bool native_aer)
    {
        // The unary plus turns each captureless lambda into a function pointer, giving both arms
        // of the conditional one type.
        assigned_bus_test::scan(native_aer ? +[](pci_host_bridge* h) { h->native_aer = true; }
                                           : +[](pci_host_bridge* h) { h->native_aer = false; });
    }
};

TEST_F(PciAer, TheStatisticsAttributesShowZeroCountsWhereTheCapabilityIs)
{
    ASSERT_NO_FATAL_FAILURE(scan(true));
    pci_dev* port = dev(0, PCI_DEVFN(1, 0));
    pci_dev* end = dev(1, PCI_DEVFN(0, 0));
    pci_dev* none = dev(0, PCI_DEVFN(2, 0));
    ASSERT_TRUE(port && end && none);
    EXPECT_EQ((std::vector<std::string>{"aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal",
                                        "aer_rootport_total_err_cor", "aer_rootport_total_err_fatal",
                                        "aer_rootport_total_err_nonfatal"}),
              visible(port));
    EXPECT_EQ((std::vector<std::string>{"aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal"}), visible(end));
    EXPECT_TRUE(visible(none).empty());

    std::string fatal = show(end, "aer_dev_fatal");
    // One line for each of 23 named bits plus the total makes 24; unnamed bits with a zero count
    // are left out.
    EXPECT_EQ(24, std::count(fatal.begin(), fatal.end(), '\n')) << fatal;
    EXPECT_EQ(0u, fatal.find("Undefined 0\nDLP 0\nSDES 0\nTLP 0\n")) << fatal;
    EXPECT_NE(fatal.find("PCRC_CHECK 0\nTLPXlatBlocked 0\nTOTAL_ERR_FATAL 0\n"), std::string::npos) << fatal;
    EXPECT_EQ("RxErr 0\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\nNonFatalErr 0\nCorrIntErr 0\nHeaderOF 0\n"
              "TOTAL_ERR_COR 0\n",
              show(end, "aer_dev_correctable"));
    // An unnamed bit shows only once it counts.
    ASSERT_NE(end->aer_stats, nullptr);
    // Bit 1 has no name, so its line is labelled with the field name and index and lands between
    // bit 0 and DLP.
    end->aer_stats->dev_nonfatal_errs[1] = 5;
    EXPECT_NE(show(end, "aer_dev_nonfatal").find("Undefined 0\ndev_nonfatal_errs_bit[1] 5\nDLP 0\n"),
              std::string::npos)
        << show(end, "aer_dev_nonfatal");
    EXPECT_EQ("0\n", show(port, "aer_rootport_total_err_fatal"));
}

TEST_F(PciAer, StatusIsClearedOnlyUnderTheSystemsControl)
{
    ASSERT_NO_FATAL_FAILURE(scan(false));
    pci_dev* end = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(end, nullptr);
    unsigned aer = end->aer_cap;
    ASSERT_NE(0u, aer);
    // host_pci_put stores the value directly, past the write-one-to-clear rule. Bits 4, 14 and 20
    // are pending, and the severity register makes bit 20 alone fatal.
    host_pci_put(ep, aer + UNCOR_STATUS, 4, 0x00104010);
    host_pci_put(ep, aer + UNCOR_SEVER, 4, 0x00100000);
    host_pci_put(ep, aer + COR_STATUS, 4, 0x41);
    EXPECT_FALSE(pcie_aer_is_native(end));
    EXPECT_EQ(-EIO, pci_aer_clear_status(end));
    EXPECT_EQ(-EIO, pci_aer_clear_nonfatal_status(end));
    EXPECT_EQ(0x00104010u, host_pci_get(ep, aer + UNCOR_STATUS, 4)) << "left alone";
    EXPECT_EQ(0x41u, host_pci_get(ep, aer + COR_STATUS, 4));
    // The override is read at call time: the same device becomes native without another scan.
    pcie_ports_native = true;
    EXPECT_TRUE(pcie_aer_is_native(end));
    EXPECT_EQ(0, pci_aer_clear_nonfatal_status(end));
    // The nonfatal call clears status & ~severity: 0x00104010 without 0x00100000 is 0x4010, so bit
    // 20 remains until pci_aer_clear_status.
    EXPECT_EQ(0x00100000u, host_pci_get(ep, aer + UNCOR_STATUS, 4)) << "the fatal one stays";
    EXPECT_EQ(0, pci_aer_clear_status(end));
    EXPECT_EQ(0u, host_pci_get(ep, aer + UNCOR_STATUS, 4));
    EXPECT_EQ(0u, host_pci_get(ep, aer + COR_STATUS, 4));
    // pcie_ports_native is still true here, so the missing capability alone decides the answer.
    EXPECT_FALSE(pcie_aer_is_native(dev(0, PCI_DEVFN(2, 0)))) << "no capability";
}

TEST_F(PciAer, StaleStatusIsClearedAtSetUpWhenGranted)
{
    // The status must be pending before the scan, when no pci_dev exists to give aer_cap. Hence
    // the literal 0x100, where extended capabilities begin; the assertion below confirms it.
    host_pci_put(rp, 0x100 + ROOT_STATUS, 4, 0x7f);
    host_pci_put(rp, 0x100 + COR_STATUS, 4, 0x1);
    ASSERT_NO_FATAL_FAILURE(scan(true));
    pci_dev* port = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(0x100u, port->aer_cap);
    EXPECT_EQ(0u, host_pci_get(rp, 0x100 + ROOT_STATUS, 4));
    EXPECT_EQ(0u, host_pci_get(rp, 0x100 + COR_STATUS, 4));
}

TEST_F(PciAer, TheControlRegistersComeBackAfterASaveAndRestore)
{
    ASSERT_NO_FATAL_FAILURE(scan(true));
    for (auto [f, d] : {std::pair{rp, dev(0, PCI_DEVFN(1, 0))}, std::pair{ep, dev(1, PCI_DEVFN(0, 0))}}) {
        ASSERT_NE(d, nullptr);
        unsigned aer = d->aer_cap;
        const u32 values[] = {0x00400000, 0x00062030, 0x00002000, 0x40, 0x7};
        const unsigned regs[] = {UNCOR_MASK, UNCOR_SEVER, COR_MASK, ERR_CAP, ROOT_COMMAND};
        for (unsigned i = 0; i < 5; i++)
            host_pci_put(f, aer + regs[i], 4, values[i]);
        ASSERT_EQ(0, pci_save_state(d));
        // Zeroing the registers after the save means a value seen later can only come from the
        // restore.
        for (unsigned reg : regs)
            host_pci_put(f, aer + reg, 4, 0);
        pci_restore_state(d);
        // ROOT_COMMAND, the last entry, is restored on a root port alone. The endpoint's copy is
        // writable in the model too, so its 0 shows that the restore left it out.
        bool root = pci_pcie_type(d) == PCI_EXP_TYPE_ROOT_PORT;
        for (unsigned i = 0; i < 5; i++)
            EXPECT_EQ(i < 4 || root ? values[i] : 0u, host_pci_get(f, aer + regs[i], 4))
                << pci_name(d) << " register " << regs[i];
    }
}

}  // namespace
