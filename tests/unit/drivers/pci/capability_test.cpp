// Capabilities and link parameters: bounded walks of looping lists, the
// serial number and vendor-specific entries, bandwidth along a path with the
// limited-link line, payload, read-request and PCI-X read sizes, AtomicOps
// towards the root, retraining, Enhanced Allocation, ARI, the ACS redirect
// switch and DMA aliases.
#include "pci_support.h"

#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/timekeeping.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Checks the capability and link helpers against modelled functions: a test fills in configuration
// bytes, scan() enumerates them into pci_dev objects, and the helpers' answers are compared with
// those bytes and the console log. Capabilities and options are put in place before the scan,
// because enumeration already reads and acts on them; later register changes go straight to the
// model. bus is null until scan() assigns it, and TearDown hands it to remove_root. Policy
// settings are globals that outlive a test, so the fixture resets them. The AtomicOps and ARI
// tests also build a topology per loop round and remove its root bus themselves.
class PciCaps : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    void SetUp() override
    {
        pci_flags = 0;
        mps_policy = PCIE_BUS_DEFAULT;
        ctx.root = t.root;
    }
    void TearDown() override
    {
        // The bus goes first, while t and ctx, through which its configuration is reached, are
        // still alive; as members they are destroyed only after TearDown.
        remove_root(bus);
        mps_policy = PCIE_BUS_DEFAULT;
        pcie_ari_disabled = false;
        disable_acs_redir_param = nullptr;
    }
    // Functions made here share vendor 0x1af4; the vendor-specific lookup and the ACS option
    // string below depend on that value.
    host_pci_function* fn(host_pci_segment* seg, unsigned devfn, u16 device = 0x1000, u32 cls = 0x02000000)
    {
        return t.function(seg, devfn, 0x1af4, device, cls);
    }
    void scan()
    {
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
    }
    // Returns a borrowed pointer: the lookup's reference is dropped here, so callers must not put
    // it again or use it once the bus is removed.
    pci_dev* dev(int busnr, unsigned devfn)
    {
        pci_dev* d = pci_get_domain_bus_and_slot(0, unsigned(busnr), devfn);
        EXPECT_NE(d, nullptr);
        pci_dev_put(d);  // the bus holds it while the test runs
        return d;
    }
};

// Both walks must stop by counting, since neither list has an end. 48 is the number of 4-byte
// steps in the 192 bytes above the standard header, (256 - 64) / 4; 480 is the number of 8-byte
// steps in extended space, (4096 - 256) / 8.
TEST_F(PciCaps, LoopingListsEndAfterTheirBudgets)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    u8 cap = host_pci_add_cap(f, 0x09, nullptr, 2);
    f->cfg[cap + 1] = cap;  // points at itself
    host_pci_add_pcie_cap(fn(t.root, PCI_DEVFN(2, 0)), PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    host_pci_function* g = t.root->fn[PCI_DEVFN(2, 0)];
    u16 ext = host_pci_add_ext_cap(g, 0x22, 1, nullptr, 4);
    // The next offset sits in bits 31 to 20 of the header. OR is enough because the only entry of
    // the list has 0 there.
    host_pci_put(g, ext, 4, host_pci_get(g, ext, 4) | (u32(ext) << 20));  // next is itself
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    // Taken after the scan, so that only the reads of the lookup itself are counted.
    unsigned before = f->reads;
    EXPECT_EQ(0, pci_find_capability(d, 0x05));
    // The bound allows two reads to reach the first entry and then one for each visit.
    EXPECT_LE(f->reads - before, 2u + 48u) << "at most 48 visits";
    EXPECT_EQ(cap, pci_find_capability(d, 0x09));
    pci_dev* e = dev(0, PCI_DEVFN(2, 0));
    before = g->reads;
    EXPECT_EQ(0, pci_find_ext_capability(e, 0x01));
    EXPECT_LE(g->reads - before, 1u + 480u);
    EXPECT_EQ(ext, pci_find_ext_capability(e, 0x22));
    // The next pointer leads straight back to ext, so the walk keeps arriving at the entry it
    // started from and must still not report it.
    EXPECT_EQ(0, pci_find_next_ext_capability(e, ext, 0x22)) << "the one at start is not the next";
}

TEST_F(PciCaps, ExtendedEntriesSerialNumberAndVendorSpecificOnes)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    // Little-endian, low dword first: 0x12345678, then 0x90abcdef, which gives 0x90abcdef12345678.
    const u8 dsn[8] = {0x78, 0x56, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x90};
    host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_DSN, 1, dsn, sizeof dsn);
    // The vendor is in bytes 0 and 1 and the entry's ID in bytes 4 and 5. dvsec1 differs from
    // dvsec2 only in the ID, so a lookup that compares the vendor alone would stop too early.
    const u8 dvsec1[8] = {0x86, 0x80, 0, 0, 0x07, 0x00, 0, 0};
    const u8 dvsec2[8] = {0x86, 0x80, 0, 0, 0x23, 0x00, 0, 0};
    host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_DVSEC, 1, dvsec1, sizeof dvsec1);
    u16 second = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_DVSEC, 1, dvsec2, sizeof dvsec2);
    const u8 vsec[4] = {0x34, 0x12, 0, 0};
    u16 vs = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_VNDR, 1, vsec, sizeof vsec);
    u16 second_same = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_DVSEC, 1, dvsec2, sizeof dvsec2);
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    EXPECT_EQ(0x90abcdef12345678ull, pci_get_dsn(d));
    // Passes over ID 0x07 and returns the first of the two entries with ID 0x23.
    EXPECT_EQ(second, pci_find_dvsec_capability(d, 0x8086, 0x23));
    EXPECT_EQ(0, pci_find_dvsec_capability(d, 0x8086, 0x24));
    // This search knows only the capability ID, so it steps over the vendor-specific entry in
    // between and takes the next DVSEC.
    EXPECT_EQ(second_same, pci_find_next_ext_capability(d, second, PCI_EXT_CAP_ID_DVSEC));
    // A vendor-specific entry carries no vendor of its own: the vendor asked for is compared with
    // the device's, and 0x1234 with the low 16 bits of the entry.
    EXPECT_EQ(vs, pci_find_vsec_capability(d, 0x1af4, 0x1234));
    EXPECT_EQ(0, pci_find_vsec_capability(d, 0x8086, 0x1234)) << "another vendor's";
}

TEST_F(PciCaps, HyperTransportKindsByTheirTopBits)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    // Slave and host are told by the top three bits, other kinds by the top five. The low bits are
    // set on purpose: 0x1f & 0xe0 is 0x00 and 0x3f & 0xe0 is 0x20, while a five-bit mask would
    // leave 0x18 and 0x38 and match neither.
    const u8 slave[2] = {0, 0x1f};       // 000 11111: slave
    const u8 msi_map[2] = {0, 0xa8};     // 10101 000: MSI mapping
    const u8 host[2] = {0, 0x3f};        // 001 11111: host
    u8 s = host_pci_add_cap(f, PCI_CAP_ID_HT, slave, 2);
    u8 m = host_pci_add_cap(f, PCI_CAP_ID_HT, msi_map, 2);
    u8 h = host_pci_add_cap(f, PCI_CAP_ID_HT, host, 2);
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    EXPECT_EQ(s, pci_find_ht_capability(d, HT_CAPTYPE_SLAVE));
    EXPECT_EQ(h, pci_find_ht_capability(d, HT_CAPTYPE_HOST));
    EXPECT_EQ(m, pci_find_ht_capability(d, 0xa8));
    EXPECT_EQ(0, pci_find_next_ht_capability(d, s, HT_CAPTYPE_SLAVE));
}

// Link registers of a port or endpoint: capable speed (LNKCAP2 vector) and
// width, negotiated speed and width.
void set_link(host_pci_function* f, u32 sls_vector, unsigned width_cap, unsigned speed, unsigned width)
{
    // Call this only after host_pci_add_pcie_cap: the walk ends at the PCI Express entry and
    // nowhere else.
    u8 cap = f->cfg[PCI_CAPABILITY_LIST];
    while (f->cfg[cap] != PCI_CAP_ID_EXP)
        cap = f->cfg[cap + 1];
    // The low ten bits are the speed code (3 to 0) and the width (9 to 4), so x4 gives 0x41. The
    // speed code stays at 1, so a faster result can only come from the LNKCAP2 vector, where bits
    // 1, 2 and 3 stand for 2.5, 5 and 8 GT/s.
    host_pci_put(f, cap + PCI_EXP_LNKCAP, 4, (host_pci_get(f, cap + PCI_EXP_LNKCAP, 4) & ~0x3ffu) | (width_cap << 4) | 1);
    host_pci_put(f, cap + PCI_EXP_LNKCAP2, 4, sls_vector);
    host_pci_put(f, cap + PCI_EXP_LNKSTA, 2, (host_pci_get(f, cap + PCI_EXP_LNKSTA, 2) & ~0x3ffu) | (width << 4) | speed);
}

TEST_F(PciCaps, BandwidthIsLimitedByTheNarrowestLinkNearestTheRoot)
{
    // Root port -> switch (x4 8 GT/s) -> downstream port -> x1 5 GT/s ->
    // an x4 8 GT/s endpoint.
    host_pci_function* rp = t.bridge(t.root, 0, 0x1957, 0x0100);
    host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    host_pci_function* up = t.bridge(rp->secondary, 0, 0x1b36, 0x0010);
    host_pci_add_pcie_cap(up, PCI_EXP_TYPE_UPSTREAM, 0, false, 0);
    host_pci_function* down = t.bridge(up->secondary, 0, 0x1b36, 0x0011);
    host_pci_add_pcie_cap(down, PCI_EXP_TYPE_DOWNSTREAM, 0, false, 0);
    host_pci_function* ep = fn(down->secondary, 0);
    host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    // The first two calls describe the two ends of the fast link, the last two those of the slow
    // one. The endpoint could do x4 at 8 GT/s but runs at x1 and 5 GT/s, which is why the scan
    // prints the limited-link line for it.
    set_link(rp, 0x0e, 4, 3, 4);
    set_link(up, 0x0e, 4, 3, 4);
    set_link(down, 0x06, 1, 2, 1);
    set_link(ep, 0x0e, 4, 2, 1);
    console_capture log;
    scan();
    EXPECT_TRUE(log.has("pci 0000:03:00.0: 4.000 Gb/s available PCIe bandwidth, limited by 5.0 GT/s PCIe x1 link "
                        "at 0000:02:00.0 (capable of 31.504 Gb/s with 8.0 GT/s PCIe x4 link)"))
        << log_text;
    pci_dev* d = dev(3, 0);
    u8 speed, width;
    pci_dev* limiting = nullptr;
    // In Mb/s after line coding: 5000 * 8 / 10 = 4000 for the one lane. At 8 GT/s a lane gives
    // 8000 * 128 / 130 = 7876, rounded down, and four lanes give the 31504 expected below.
    EXPECT_EQ(4000u, pcie_bandwidth_available(d, &limiting, &speed, &width));
    // Both ends of the slow link give 4000, so on the way up an equal value has to replace the one
    // found before it.
    EXPECT_EQ(dev(2, 0), limiting) << "of two equal links the one nearer the root";
    EXPECT_EQ(PCIE_SPEED_5_0GT, speed);
    EXPECT_EQ(1, width);
    EXPECT_EQ(31504u, pcie_bandwidth_capable(d, &speed, &width));
    EXPECT_EQ(PCIE_SPEED_8_0GT, pcie_get_speed_cap(d));
    EXPECT_EQ(4, pcie_get_width_cap(d));
    log_text.clear();
    // The switch's upstream port runs at all it is capable of, so the line comes without the
    // "limited by" part.
    pcie_print_link_status(dev(1, 0));
    EXPECT_TRUE(log.has("31.504 Gb/s available PCIe bandwidth (8.0 GT/s PCIe x4 link)")) << log_text;
}

TEST_F(PciCaps, SpeedWithoutLinkCapabilities2)
{
    host_pci_function* a = fn(t.root, PCI_DEVFN(1, 0));
    host_pci_add_pcie_cap(a, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    host_pci_function* b = fn(t.root, PCI_DEVFN(2, 0));
    host_pci_add_pcie_cap(b, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    set_link(b, 0, 1, 1, 1);
    // With an empty LNKCAP2 vector the speed comes from the code in LNKCAP. set_link leaves code 1
    // there, so the register is written again: width 1 in bits 9 to 4 and code 2 give 0x12.
    host_pci_put(b, b->cfg[PCI_CAPABILITY_LIST] + PCI_EXP_LNKCAP, 4, 0x12);  // 5 GT/s, x1
    scan();
    EXPECT_EQ(PCIE_SPEED_2_5GT, pcie_get_speed_cap(dev(0, PCI_DEVFN(1, 0))));
    EXPECT_EQ(PCIE_SPEED_5_0GT, pcie_get_speed_cap(dev(0, PCI_DEVFN(2, 0))));
}

TEST_F(PciCaps, PayloadAndReadRequestSizes)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    // The size code counts doublings of 128 bytes, so 1 means 128 << 1 = 256.
    u8 cap = host_pci_add_pcie_cap(f, PCI_EXP_TYPE_RC_END, 0x1, false, 0);  // MPSS 256
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    EXPECT_EQ(-EINVAL, pcie_set_mps(d, 512)) << "beyond what it supports";
    EXPECT_EQ(0, pcie_set_mps(d, 256));
    EXPECT_EQ(256, pcie_get_mps(d));
    // Valid sizes are powers of two from 128 to 4096: 300 is not a power of two and 64 is too
    // small.
    EXPECT_EQ(-EINVAL, pcie_set_readrq(d, 300));
    EXPECT_EQ(-EINVAL, pcie_set_readrq(d, 64));
    EXPECT_EQ(0, pcie_set_readrq(d, 4096));
    EXPECT_EQ(4096, pcie_get_readrq(d));
    mps_policy = PCIE_BUS_PERFORMANCE;
    // The call succeeds although it sets less than was asked for: 4096 is cut to the payload of
    // 256, which is code 1 in bits 14 to 12 of Device Control.
    EXPECT_EQ(0, pcie_set_readrq(d, 4096));
    EXPECT_EQ(256, pcie_get_readrq(d)) << "clamped to the payload size";
    EXPECT_EQ(1u, (host_pci_get(f, cap + PCI_EXP_DEVCTL, 2) >> 12) & 7);
    // Back to the default policy, so that the refusal of 512 comes from no_inc_mrrs and not from
    // clamping. The current value is 256: going above it fails, going down to 128 works.
    mps_policy = PCIE_BUS_DEFAULT;
    pci_find_host_bridge(bus)->no_inc_mrrs = true;
    console_capture log;
    EXPECT_EQ(-EINVAL, pcie_set_readrq(d, 512));
    EXPECT_TRUE(log.has("can't set Max_Read_Request_Size to 512; max is 256")) << log_text;
    EXPECT_EQ(0, pcie_set_readrq(d, 128));
}

TEST_F(PciCaps, PciXReadByteCount)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    // The body starts two bytes into the capability: two bytes of command, then four of status.
    // 0x40 in the third status byte is bit 22, so bits 22 to 21 hold 2 and the maximum is 512 << 2
    // = 2048.
    u8 body[6] = {0, 0, 0, 0, 0x40, 0};  // command 0; status: max 2048 (code 2)
    u8 cap = host_pci_add_cap(f, PCI_CAP_ID_PCIX, body, sizeof body);
    // Makes the read size field, bits 3 to 2 of the command, writable; otherwise the sizes set
    // below would not stick.
    f->wmask[cap + PCI_X_CMD] = 0x0c;
    fn(t.root, PCI_DEVFN(2, 0));
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    EXPECT_EQ(2048, pcix_get_max_mmrbc(d));
    EXPECT_EQ(512, pcix_get_mmrbc(d));
    // The two refusals differ: 768 is no valid size at all, while 4096 is valid but above this
    // function's maximum of 2048.
    EXPECT_EQ(-EINVAL, pcix_set_mmrbc(d, 768));
    EXPECT_EQ(-E2BIG, pcix_set_mmrbc(d, 4096));
    EXPECT_EQ(0, pcix_set_mmrbc(d, 2048));
    EXPECT_EQ(2048, pcix_get_mmrbc(d));
    d->bus->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    EXPECT_EQ(0, pcix_set_mmrbc(d, 1024)) << "lowering is allowed";
    // The current size is 1024 by now, so 2048 would raise it, and the bus flag forbids that even
    // though the function supports it.
    EXPECT_EQ(-EIO, pcix_set_mmrbc(d, 2048));
    d->bus->bus_flags &= u16(~PCI_BUS_FLAGS_NO_MMRBC);
    // The second function has no PCI-X capability.
    EXPECT_EQ(-EINVAL, pcix_get_mmrbc(dev(0, PCI_DEVFN(2, 0))));
}

TEST_F(PciCaps, AtomicOpsNeedRoutingUpToACompletingRootPort)
{
    // In the capability columns 0x40 is AtomicOp routing, 0x80 the 32-bit and 0x100 the 64-bit
    // completer, so a root_cap of 0x180 offers both sizes the call asks for. up_ctl2 is a control
    // register, where 0x80 blocks AtomicOps on egress. Each failing row differs from the first in
    // a single column.
    const struct {
        u32 root_cap, up_cap, down_cap;
        u16 up_ctl2;
        int type;
        int want;
    } table[] = {
        {0x180, 0x40, 0x40, 0, PCI_EXP_TYPE_ENDPOINT, 0},
        {0x080, 0x40, 0x40, 0, PCI_EXP_TYPE_ENDPOINT, -EINVAL},     // no 64-bit completer
        {0x180, 0x00, 0x40, 0, PCI_EXP_TYPE_ENDPOINT, -EINVAL},     // upstream port cannot route
        {0x180, 0x40, 0x00, 0, PCI_EXP_TYPE_ENDPOINT, -EINVAL},     // downstream port cannot route
        {0x180, 0x40, 0x40, 0x80, PCI_EXP_TYPE_ENDPOINT, -EINVAL},  // egress blocked
        {0x180, 0x40, 0x40, 0, PCI_EXP_TYPE_LEG_END, 0},
        {0x180, 0x40, 0x40, 0, PCI_EXP_TYPE_UPSTREAM, -EINVAL},     // no requester
    };
    for (const auto& e : table) {
        SCOPED_TRACE(testing::Message() << std::hex << e.root_cap << " " << e.up_cap << " " << e.down_cap);
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* rp = tt.bridge(tt.root, 0, 0x1957, 0x0100);
        u8 rcap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        host_pci_put(rp, rcap + PCI_EXP_DEVCAP2, 4, e.root_cap);
        host_pci_function* up = tt.bridge(rp->secondary, 0);
        u8 ucap = host_pci_add_pcie_cap(up, PCI_EXP_TYPE_UPSTREAM, 0, false, 0);
        host_pci_put(up, ucap + PCI_EXP_DEVCAP2, 4, e.up_cap);
        host_pci_put(up, ucap + PCI_EXP_DEVCTL2, 2, e.up_ctl2);
        host_pci_function* down = tt.bridge(up->secondary, 0);
        u8 dcap = host_pci_add_pcie_cap(down, PCI_EXP_TYPE_DOWNSTREAM, 0, false, 0);
        host_pci_put(down, dcap + PCI_EXP_DEVCAP2, 4, e.down_cap);
        host_pci_function* ep = tt.function(down->secondary, 0, 0x1af4, 0x1000, 0x02000000);
        u8 ecap = host_pci_add_pcie_cap(ep, e.type, 0, false, 0);
        pci_bus* b = make_root(&c);
        pci_scan_child_bus(b);
        // This lookup's reference is kept while d is in use and dropped before the root bus is
        // removed.
        pci_dev* d = pci_get_domain_bus_and_slot(0, 3, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(e.want, pci_enable_atomic_ops_to_root(d, PCI_EXP_DEVCAP2_ATOMIC_COMP32 | PCI_EXP_DEVCAP2_ATOMIC_COMP64));
        // A refused request must leave the requester bit off, so the register is checked in the
        // failing rows too.
        EXPECT_EQ(e.want == 0, (host_pci_get(ep, ecap + PCI_EXP_DEVCTL2, 2) & PCI_EXP_DEVCTL2_ATOMIC_REQ) != 0);
        pci_dev_put(d);
        // Must come before the end of the round, when tt and c, which this bus was built on, are
        // destroyed.
        remove_root(b);
    }
    // An endpoint with no root port above it.
    host_pci_function* ep = fn(t.root, PCI_DEVFN(1, 0));
    host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_RC_END, 0, false, 0);
    scan();
    EXPECT_EQ(-EINVAL, pci_enable_atomic_ops_to_root(dev(0, PCI_DEVFN(1, 0)), PCI_EXP_DEVCAP2_ATOMIC_COMP32));
}

TEST_F(PciCaps, RetrainingWaitsForTheLinkInVirtualTime)
{
    host_pci_function* rp = t.bridge(t.root, 0, 0x1957, 0x0100);
    u8 cap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
    // These bits clear when written with 1, as in hardware, so LBMS disappears only if the helper
    // writes it back as 1. host_pci_put sets the register directly.
    rp->w1c[cap + PCI_EXP_LNKSTA + 1] = 0xc0;  // bandwidth status bits
    scan();
    pci_dev* d = dev(0, 0);
    // The link reads as active and not in training, so the waits can end at once.
    host_pci_put(rp, cap + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_DLLLA | PCI_EXP_LNKSTA_LBMS | 0x11);
    EXPECT_EQ(0, pcie_retrain_link(d, false));
    EXPECT_TRUE(host_pci_get(rp, cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_RL) << "retrain asked for";
    EXPECT_FALSE(host_pci_get(rp, cap + PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_LBMS) << "cleared after";
    // Training that never ends times out after about a second.
    host_pci_put(rp, cap + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_LT | 0x11);
    u64 t0 = ktime_get();
    EXPECT_EQ(-ETIMEDOUT, pcie_retrain_link(d, true));
    // ktime_get counts nanoseconds; the division gives milliseconds. The upper bound also catches
    // a second full wait, which would bring the total to about 2000.
    u64 waited = (ktime_get() - t0) / 1000000;
    EXPECT_GE(waited, 990u);
    EXPECT_LE(waited, 1100u);
}

TEST_F(PciCaps, EnhancedAllocationEntriesBecomeFixedResources)
{
    // Builds the first dword of an entry. es is the number of dwords that follow it, bei the BAR
    // the entry stands for, pp and sp the primary and secondary properties.
    auto entry = [](unsigned es, unsigned bei, unsigned pp, unsigned sp, bool enable) {
        return u32(es | (bei << 4) | (pp << 8) | (sp << 16) | (enable ? 0x80000000u : 0));
    };
    // After the first dword come base and maximum offset, then their upper halves where bit 1 of
    // the low half is set. The offset's two low bits count as ones: 0x80000000 with 0x00000ffc
    // ends at 0x80000fff. For BAR 4, 0xfffff000 + 0x10fff is 0x100010fff, which needs 33 bits. BEI
    // 3 occurs twice, and only the enabled entry may fill the resource.
    const u32 dw[] = {
        entry(2, 0, 0, 0, true), 0x80000000, 0x00000ffc,              // BAR 0 memory, 4 KB
        entry(2, 1, 1, 0, true), 0x90000000, 0x0000fffc,              // BAR 1 prefetchable
        entry(2, 2, 2, 0, true), 0x00001000, 0x000000fc,              // BAR 2 I/O, 256 bytes
        entry(2, 3, 0, 0, false), 0xa0000000, 0x00000ffc,             // disabled
        entry(2, 4, 0, 0, true), 0xfffff000, 0x00010ffc,              // crosses 4 GB
        entry(3, 5, 0, 0, true), 0xb0000002, 0x00000ffc, 0x00000001,  // base above 4 GB
        entry(3, 8, 0xfe, 0, true), 0xc0000002, 0x0000fffc, 0,         // ROM, reserved property
        entry(4, 3, 9, 1, true), 0xd0000002, 0x00000ffe, 0, 0,         // 64-bit, secondary property
        entry(2, 6, 0, 0, true), 0, 0,                                 // BEI 6
        entry(1, 4, 0, 0, true), 0xe0000000, 0x00000ffc,               // size says 2 dwords, 3 read
    };
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    // The entry count is passed apart from the dwords, so 10 must be kept in step with the table.
    host_pci_add_ea_cap(f, 10, dw, ARRAY_SIZE(dw));
    console_capture log;
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    // The expected flags differ by kind: 0x200 for memory, 0x100 for I/O and a further 0x2000 for
    // prefetchable; 0x30 is common to them.
    EXPECT_EQ(0x230u, d->resource[0].flags);
    EXPECT_EQ(0x80000000u, d->resource[0].start);
    EXPECT_EQ(0x80000fffu, d->resource[0].end);
    EXPECT_EQ(0x2230u, d->resource[1].flags);
    EXPECT_EQ(0x130u, d->resource[2].flags);
    EXPECT_EQ(0x000010ffu, d->resource[2].end);
    EXPECT_EQ(0x2230u | IORESOURCE_MEM_64, d->resource[3].flags) << "a reserved property falls back to the secondary";
    EXPECT_TRUE(log.has("EA Entry crosses address boundary")) << log_text;
    EXPECT_EQ(0u, d->resource[5].flags) << "an upper half that is not 0";
    EXPECT_FALSE(d->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_PCI_EA_BEI) << "reserved property";
    EXPECT_TRUE(log.has("Unsupported EA entry BEI: 6")) << log_text;
    // A size field of 1 means (1 + 1) * 4 = 8 bytes, but the first dword, base and offset take 12.
    EXPECT_TRUE(log.has("EA Entry Size (8) does not match length read (12)")) << log_text;
    EXPECT_TRUE(log.has("BAR 0 [mem 0x80000000-0x80000fff]: from Enhanced Allocation, properties 0x0")) << log_text;
}

TEST_F(PciCaps, AriForwardingFollowsFunctionZerosCapability)
{
    for (bool noari : {false, true}) {
        SCOPED_TRACE(noari);
        topology tt;
        host_ctx c;
        c.root = tt.root;
        host_pci_function* rp = tt.bridge(tt.root, 0, 0x1957, 0x0100);
        u8 rcap = host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        host_pci_put(rp, rcap + PCI_EXP_DEVCAP2, 4, PCI_EXP_DEVCAP2_ARI);
        host_pci_function* f0 = tt.function(rp->secondary, 0, 0x1af4, 0x1000, 0x02000000, 0x80);
        host_pci_add_pcie_cap(f0, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        // Function 0 names 9 as the next function, and function 9 ends the chain with 0.
        host_pci_add_ari_cap(f0, 9);
        host_pci_function* f9 = tt.function(rp->secondary, 9, 0x1af4, 0x1001, 0x02000000);
        host_pci_add_pcie_cap(f9, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
        host_pci_add_ari_cap(f9, 0);
        // Set before the scan, because forwarding is switched on during enumeration.
        pcie_ari_disabled = noari;
        pci_bus* b = make_root(&c);
        pci_scan_child_bus(b);
        pci_dev* port = pci_get_domain_bus_and_slot(0, 0, 0);
        EXPECT_EQ(!noari, port->ari_enabled);
        EXPECT_EQ(!noari, (host_pci_get(rp, rcap + PCI_EXP_DEVCTL2, 2) & PCI_EXP_DEVCTL2_ARI) != 0);
        pci_dev* nine = pci_get_domain_bus_and_slot(0, 1, 9);
        EXPECT_EQ(!noari, nine != nullptr) << "function 9 is found by the ARI chain only";
        if (nine) {
            // Devfn 9 would normally be slot 1, turning pin 1 into (0 + 1) % 4 + 1 = 2. With ARI
            // the slot counts as 0 and the pin stays 1.
            EXPECT_EQ(1u, pci_swizzle_interrupt_pin(nine, 1)) << "slot 0 behind ARI forwarding";
        }
        pci_dev_put(nine);
        pci_dev_put(port);
        remove_root(b);
        pcie_ari_disabled = false;
    }
}

TEST_F(PciCaps, AcsRedirectIsClearedForTheDevicesTheOptionNames)
{
    host_pci_function* a = fn(t.root, PCI_DEVFN(1, 0), 0x1000);
    host_pci_add_pcie_cap(a, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    u16 acs = host_pci_add_acs_cap(a, 0x7f);
    // All six low control bits start on. Clearing RR, CR and EC (0x2c) must leave 0x13, so the
    // unrelated controls are checked as well.
    host_pci_put(a, acs + PCI_ACS_CTRL, 2, 0x3f);
    host_pci_function* b = fn(t.root, PCI_DEVFN(2, 0), 0x1000);  // no ACS
    host_pci_add_pcie_cap(b, PCI_EXP_TYPE_ENDPOINT, 0, false, 0);
    // Same vendor but another device ID, so the option must pass it by without a message.
    fn(t.root, PCI_DEVFN(3, 0), 0x2000);
    disable_acs_redir_param = "pci:1af4:1000";
    console_capture log;
    scan();
    EXPECT_EQ(0x3fu & ~u32(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC), host_pci_get(a, acs + PCI_ACS_CTRL, 2));
    EXPECT_TRUE(log.has("pci 0000:00:01.0: disabled ACS redirect")) << log_text;
    EXPECT_TRUE(log.has("pci 0000:00:02.0: cannot disable ACS redirect for this hardware as it does not have ACS "
                        "capabilities"))
        << log_text;
    EXPECT_FALSE(log.has("0000:00:03.0: disabled")) << log_text;

    // A bad entry is reported once, whatever the number of devices.
    log_text.clear();
    disable_acs_redir_param = "pci:zz";
    pci_disable_acs_redir(dev(0, PCI_DEVFN(1, 0)));
    pci_disable_acs_redir(dev(0, PCI_DEVFN(2, 0)));
    EXPECT_EQ(1u, log.count("PCI: Can't parse disable_acs_redir parameter: pci:zz")) << log_text;
}

TEST_F(PciCaps, DmaAliasesAreSetAndTold)
{
    fn(t.root, PCI_DEVFN(4, 0));
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(4, 0));
    console_capture log;
    pci_add_dma_alias(d, PCI_DEVFN(2, 1), 1);
    EXPECT_TRUE(log.has("Enabling fixed DMA alias to 02.1")) << log_text;
    // Devfn 31 * 8 + 6 is 254, and five functions would run to 258; only 254 and 255, that is 1f.6
    // and 1f.7, are left.
    pci_add_dma_alias(d, PCI_DEVFN(31, 6), 5);  // cut at devfn 255
    EXPECT_TRUE(log.has("Enabling fixed DMA alias for devfn range from 1f.6 to 1f.7")) << log_text;
    ASSERT_NE(d->dma_alias_mask, nullptr);
    EXPECT_TRUE(test_bit(PCI_DEVFN(2, 1), d->dma_alias_mask));
    EXPECT_TRUE(test_bit(255, d->dma_alias_mask));
    // The neighbour of 02.1 stays clear, as a count of 1 covers a single function.
    EXPECT_FALSE(test_bit(PCI_DEVFN(2, 2), d->dma_alias_mask));
}

TEST_F(PciCaps, PresenceStatusErrorsAndParity)
{
    host_pci_function* f = fn(t.root, PCI_DEVFN(1, 0));
    // Lets the driver's own write change the parity bit, which pci_disable_parity needs below.
    f->wmask[PCI_COMMAND] |= PCI_COMMAND_PARITY;
    scan();
    pci_dev* d = dev(0, PCI_DEVFN(1, 0));
    EXPECT_TRUE(pci_device_is_present(d));
    host_pci_put(f, PCI_STATUS, 2, 0x8110);  // detected parity, parity error, capability list
    // Returns just the error bits of 0x8110, and clears them by writing them back as 1; the
    // capability list bit 0x0010 is no error and stays.
    EXPECT_EQ(0x8100, pci_status_get_and_clear_errors(d));
    EXPECT_EQ(0x0010u, host_pci_get(f, PCI_STATUS, 2));
    EXPECT_EQ(0, pci_status_get_and_clear_errors(d));
    host_pci_put(f, PCI_COMMAND, 2, PCI_COMMAND_PARITY | PCI_COMMAND_MEMORY);
    pci_disable_parity(d);
    EXPECT_EQ(PCI_COMMAND_MEMORY, host_pci_get(f, PCI_COMMAND, 2));
    // A permanent failure counts as absent although the function in the model would still answer.
    d->error_state = pci_channel_io_perm_failure;
    EXPECT_FALSE(pci_device_is_present(d));
    // Back to normal, so that the next answer comes from the empty slot and not from the error
    // state.
    d->error_state = pci_channel_io_normal;
    t.root->fn[PCI_DEVFN(1, 0)] = nullptr;  // pulled out
    EXPECT_FALSE(pci_device_is_present(d));
    // Put back before TearDown removes the bus, so the model is again as it was scanned.
    t.root->fn[PCI_DEVFN(1, 0)] = f;
}

}  // namespace
