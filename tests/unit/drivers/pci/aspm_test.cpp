// ASPM on links the model builds: the latency checks (L0s against an
// endpoint's acceptable latency, L1 with 1 us per switch on the way up), the
// L1.2 timing, pre-1.1 devices and "force", the common clock rolled back
// when the link does not retrain, and the policy and driver calls checked
// in the Link Control registers.
#include "pci_support.h"
#include "aspm_model.h"

#include <algorithm>
#include <random>

#include <orvek/errno.h>

#include "pcie/portdrv.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Link Capabilities: L0s and L1 supported, exit latency encodings given.
u32 lnkcap(u32 l0s_exit, u32 l1_exit, bool clkpm = false)
{
    // The low byte 0x11 is link speed 1 and width x1, and 0x0c00 sets the L0s and L1 support bits.
    // The exit latencies fill bits 12 to 14 and 15 to 17: lnkcap(1, 0) gives 0x1c11.
    return 0x11 | 0x0c00 | (l0s_exit << 12) | (l1_exit << 15) | (clkpm ? PCI_EXP_LNKCAP_CLKPM : 0);
}

// Device Capabilities of an endpoint: Role-Based Error Reporting (unless
// old) and the acceptable latency encodings.
u32 devcap(u32 l0s_ok, u32 l1_ok, bool old = false) { return (old ? 0 : 0x8000u) | (l0s_ok << 6) | (l1_ok << 9); }

// Tests build the hierarchy with port() and endpoint() and preset registers before scan(), because
// the link is set up from what the registers hold during the scan.
class PciAspm : public assigned_bus_test {
protected:
    void TearDown() override
    {
        assigned_bus_test::TearDown();
        // Policy and force are globals that outlive the bus, so they go back to their defaults for
        // the next test.
        aspm_policy = 0;
        aspm_force = false;
    }
    host_pci_function* port(host_pci_segment* seg, unsigned devfn, int type, u32 cap)
    {
        host_pci_function* f = t.bridge(seg, devfn);
        host_pci_set_bridge_windows(f, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        // 0x8000 is Role-Based Error Reporting; with it the port does not count as a pre-1.1
        // device.
        host_pci_add_pcie_cap(f, type, 0x8000, false, 0);
        // The overwrite would drop bit 20, Data Link Layer Link Active Reporting, if the model set
        // it for this port, so that bit is carried over from the old value.
        host_pci_put(f, f->pcie_cap + PCI_EXP_LNKCAP, 4, cap | (host_pci_get(f, f->pcie_cap + PCI_EXP_LNKCAP, 4) & 0x00100000));
        return f;
    }
    // Places the endpoint at device 0, function 0 of the segment. dcap holds the latencies it
    // accepts, cap the ones its own end of the link needs.
    host_pci_function* endpoint(host_pci_segment* seg, u32 dcap, u32 cap)
    {
        host_pci_function* f = t.function(seg, 0, 0x1af4, 0x1050, 0x02000000);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, dcap, false, 0);
        host_pci_put(f, f->pcie_cap + PCI_EXP_LNKCAP, 4, cap);
        return f;
    }
    // Returns just the two ASPM control bits, so Clock PM and common clock settings in the same
    // register do not disturb a comparison.
    static u16 aspm_ctl(const host_pci_function* f)
    {
        return u16(host_pci_get(f, f->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_ASPMC);
    }
};

TEST_F(PciAspm, AnL0sExitAboveTheAcceptableLatencyLosesThatDirection)
{
    // The port's L0s exit takes 128 ns, the endpoint's 64 ns; the endpoint
    // accepts 64 ns.
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(1, 0));
    // Acceptable L1 encoding 7 means no limit, so L1 cannot be lost here and the test isolates
    // L0s.
    endpoint(rp->secondary, devcap(0, 7), lnkcap(0, 0));
    ASSERT_NO_FATAL_FAILURE(scan());
    aspm_link* link = dev(0, PCI_DEVFN(1, 0))->link_state;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(0x07u, link->aspm_support);
    // 128 ns exceeds the accepted 64 ns, so bit 0 goes: 0x07 & ~0x01 is 0x06. The other direction
    // needs exactly 64 ns and stays, since a latency equal to the limit is accepted.
    EXPECT_EQ(0x06u, link->aspm_capable) << "upstream-direction L0s (the port transmits) is lost";
}

TEST_F(PciAspm, L1ExitLatenciesAddASwitchAllowancePerLinkUpwards)
{
    // Root port, three switches, an endpoint accepting 4 us of L1 exit:
    // every end exits L1 in 2 us (encoding 1).
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 1));
    host_pci_segment* seg = rp->secondary;
    // Each switch uses two bus numbers, one for its upstream port and one for the bus inside it.
    // The downstream ports therefore sit on buses 2, 4 and 6, and the endpoint on bus 7.
    for (int sw = 0; sw < 3; sw++) {
        host_pci_function* up = port(seg, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, lnkcap(0, 1));
        host_pci_function* down = port(up->secondary, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, lnkcap(0, 1));
        seg = down->secondary;
    }
    endpoint(seg, devcap(7, 2), lnkcap(0, 1));
    ASSERT_NO_FATAL_FAILURE(scan());
    // Links from the endpoint up: allowances 0, 1, 2, 3 us.
    std::vector<pci_dev*> ports = {dev(6, PCI_DEVFN(0, 0)), dev(4, PCI_DEVFN(0, 0)), dev(2, PCI_DEVFN(0, 0)),
                                   dev(0, PCI_DEVFN(1, 0))};
    // With 2 us of exit latency plus the allowance, the links need 2, 3, 4 and 5 us against the
    // accepted 4 us. Exactly 4 us still passes, so only the root port's link loses L1.
    std::vector<bool> keeps_l1 = {true, true, true, false};
    for (size_t i = 0; i < ports.size(); i++) {
        ASSERT_NE(ports[i], nullptr) << i;
        ASSERT_NE(ports[i]->link_state, nullptr) << pci_name(ports[i]);
        EXPECT_EQ(keeps_l1[i], bool(ports[i]->link_state->aspm_capable & 0x04)) << pci_name(ports[i]);
    }
    // One chain, from the root port's link.
    EXPECT_EQ(ports[0]->link_state->root, ports[3]->link_state);
    EXPECT_EQ(ports[0]->link_state->parent, ports[1]->link_state);
}

TEST_F(PciAspm, TheL12ThresholdIsProgrammedOnBothEnds)
{
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0));
    // PCI-PM L1.2 and L1 PM Substates, Common_Mode_Restore_Time 10,
    // T_POWER_ON scale 1 (10 us) value 5.
    u32 cap = 0x01 | 0x10 | (10u << 8) | (1u << 16) | (5u << 19);
    u16 off[2];
    host_pci_function* ends[2] = {rp, ep};
    for (int i = 0; i < 2; i++) {
        // The body follows the 4-byte header: the capabilities register in little-endian order at
        // offset 4, then the two control registers, zeroed, at 8 and 12.
        u8 body[12] = {u8(cap), u8(cap >> 8), u8(cap >> 16), u8(cap >> 24)};
        off[i] = host_pci_add_ext_cap(ends[i], PCI_EXT_CAP_ID_L1SS, 1, body, sizeof body);
        // Both control registers must accept writes, or the programmed timing would not be there
        // to read back.
        std::fill(&ends[i]->wmask[off[i] + 8], &ends[i]->wmask[off[i] + 16], 0xff);
    }
    ASSERT_NO_FATAL_FAILURE(scan());
    aspm_link* link = dev(0, PCI_DEVFN(1, 0))->link_state;
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->aspm_support & 0x40);
    // The port takes the common-mode restore time too.
    for (int i = 0; i < 2; i++) {
        // 0x40410A00 holds scale 2 (units of 1024 ns), value 0x41 and restore time 10 in bits 8 to
        // 15. 65 units are 66.56 us, the first step that covers the 10 us restore and 50 us
        // power-on times with 6 us on top. The endpoint gets the same threshold but no restore
        // time. The low four bits, the substate enables, are masked out.
        EXPECT_EQ(i == 0 ? 0x40410A00u : 0x40410000u, host_pci_get(ends[i], off[i] + 8u, 4) & ~0xfu) << i;
        // T_POWER_ON is programmed as scale 1 with value 5 from bit 3 up, 0x29, which is 5 times
        // 10 us.
        EXPECT_EQ(1u | (5u << 3), host_pci_get(ends[i], off[i] + 12u, 4)) << i;
    }
}

TEST_F(PciAspm, PreOnePointOneDevicesLoseAspmUnlessForced)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        // The flag has to be set before the scan, since the pre-1.1 check happens while the link
        // is set up.
        aspm_force = force;
        host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
        host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7, true), lnkcap(0, 0));
        // The firmware left L1 on.
        host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_ASPM_L1);
        host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_ASPM_L1);
        console_capture cap;
        ASSERT_NO_FATAL_FAILURE(scan());
        // The message must appear exactly when force is off, so one comparison covers both passes.
        EXPECT_EQ(!force, log_text.find("disabling ASPM on pre-1.1 PCIe device.  You can enable it with "
                                        "'pcie_aspm=force'") != std::string::npos);
        aspm_link* link = dev(0, PCI_DEVFN(1, 0))->link_state;
        ASSERT_NE(link, nullptr);
        pci_dev* epd = dev(1, PCI_DEVFN(0, 0));
        int visible = 0, n = 0;
        for (attribute** a = aspm_ctrl_attr_group.attrs; *a; a++, n++)
            visible += aspm_ctrl_attr_group.is_visible(&epd->dev.kobj, *a, n) ? 1 : 0;
        if (force) {
            EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L1, aspm_ctl(rp));
            EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L1, aspm_ctl(ep));
            EXPECT_EQ(0x07u, link->aspm_capable);
            // The third attribute, clkpm, stays hidden because neither end advertises Clock PM.
            EXPECT_EQ(2, visible) << "l0s_aspm and l1_aspm";
        } else {
            EXPECT_EQ(0, aspm_ctl(rp));
            EXPECT_EQ(0, aspm_ctl(ep));
            EXPECT_EQ(0u, link->aspm_capable);
            EXPECT_EQ(0, visible);
            // Nothing counts as on, PCI-PM substates included, though an
            // end was not yet in D0 when the link was set up.
            EXPECT_EQ(0u, link->aspm_enabled);
            EXPECT_FALSE(pcie_aspm_enabled(epd));
        }
        // Both passes share one fixture, so the first hierarchy is taken down by hand. Clearing
        // bus keeps a stale pointer out of the fixture, and emptying the slot makes room for the
        // next pass's root port.
        remove_root(bus);
        bus = nullptr;
        t.root->fn[PCI_DEVFN(1, 0)] = nullptr;
    }
}

TEST_F(PciAspm, DriverCallsNeedAPcieFunctionBelowTheLink)
{
    // A conventional function below a root port: the link has a record
    // (one that turns everything off), but the function is no PCIe device.
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    // No PCIe capability is added to this function, which is what makes it a conventional one.
    t.function(rp->secondary, 0, 0x1af4, 0x1000, 0x02000000);
    ASSERT_NO_FATAL_FAILURE(scan());
    ASSERT_NE(nullptr, dev(0, PCI_DEVFN(1, 0))->link_state);
    pci_dev* fn = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(-EINVAL, pci_disable_link_state(fn, PCIE_LINK_STATE_L1));
    EXPECT_EQ(-EINVAL, pci_enable_link_state(fn, PCIE_LINK_STATE_L1));
    EXPECT_FALSE(pcie_aspm_enabled(fn));
}

TEST_F(PciAspm, ACommonClockThatDoesNotRetrainIsRolledBack)
{
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0));
    // Both ends on the slot's clock, the common clock not yet configured,
    // and a link that never finishes training.
    host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKSTA, 2, 0x2011 | PCI_EXP_LNKSTA_SLC | 0x0800);
    host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKSTA, 2, 0x0011 | PCI_EXP_LNKSTA_SLC);
    console_capture cap;
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_NE(log_text.find("ASPM: Could not configure common clock"), std::string::npos) << log_text;
    // The Common Clock bit has to go back on both ends together; leaving it on one would make the
    // two disagree about their reference clock.
    EXPECT_FALSE(host_pci_get(rp, rp->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CCC);
    EXPECT_FALSE(host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CCC);
}

TEST_F(PciAspm, ACommonClockThatRetrainsIsKept)
{
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0));
    // The same setup as the rollback test but without the Link Training bit, so the retrain counts
    // as finished at once.
    host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKSTA, 2, 0x2011 | PCI_EXP_LNKSTA_SLC);
    host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKSTA, 2, 0x0011 | PCI_EXP_LNKSTA_SLC);
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_TRUE(host_pci_get(rp, rp->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CCC);
    EXPECT_TRUE(host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CCC);
}

TEST_F(PciAspm, RemovingFunctionZeroTurnsTheLinkOffAndFreesItsRecord)
{
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0));
    host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_ASPM_L1);
    host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2, PCI_EXP_LNKCTL_ASPM_L1);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rpd = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(rpd->link_state, nullptr);
    EXPECT_EQ(0x04u, rpd->link_state->aspm_enabled) << "the firmware's L1 kept by the default policy";
    // The link's record is freed here, so the checks below go through rpd->link_state and keep no
    // pointer to it.
    pci_stop_and_remove_bus_device_locked(dev(1, PCI_DEVFN(0, 0)));
    EXPECT_EQ(nullptr, rpd->link_state);
    EXPECT_EQ(0, aspm_ctl(rp)) << "the port's end is off (the removed function is left alone)";
    // The model's function outlives its removed pci_dev, so its register can still be read and
    // shows the firmware's L1.
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L1, aspm_ctl(ep));
}

TEST_F(PciAspm, BarMappingsNeedAnAssignedMemoryBar)
{
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0));
    // BAR 0 is an I/O BAR and BAR 1 is not implemented, giving two different reasons for a mapping
    // to be refused.
    host_pci_set_bar(ep, 0, 4096, HOST_PCI_BAR_IO);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* epd = dev(1, PCI_DEVFN(0, 0));
    ASSERT_NE(epd, nullptr);
    // Capturing starts after the scan, so the text searched holds messages from the mapping calls
    // and not from resource assignment.
    console_capture cap;
    EXPECT_EQ(nullptr, pci_ioremap_bar(epd, 0));
    EXPECT_EQ(nullptr, pci_ioremap_wc_bar(epd, 1));
    EXPECT_NE(log_text.find("can't ioremap BAR 0: [io "), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("can't ioremap BAR 1: "), std::string::npos) << log_text;
}

TEST_F(PciAspm, PolicyAndDriverCallsSetTheRegistersWithinCapableMinusDisabled)
{
    // Exit latencies are minimal and the endpoint accepts any, so policy and disable calls alone
    // decide what is on. Both ends advertise Clock PM as well.
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, lnkcap(0, 0, true));
    host_pci_function* ep = endpoint(rp->secondary, devcap(7, 7), lnkcap(0, 0, true));
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* epd = dev(1, PCI_DEVFN(0, 0));
    aspm_link* link = dev(0, PCI_DEVFN(1, 0))->link_state;
    ASSERT_TRUE(epd && link);
    char buf[PARAM_GET_BUF];
    pcie_aspm_get_policy(buf, nullptr);
    EXPECT_STREQ("[default] performance powersave powersupersave \n", buf);
    EXPECT_EQ(0, aspm_ctl(ep)) << "the firmware's setting";
    EXPECT_FALSE(pcie_aspm_enabled(epd));

    // A trailing newline, as echo leaves on a parameter write, does not keep the name from
    // matching.
    ASSERT_EQ(0, pcie_aspm_set_policy("powersave\n", nullptr));
    pcie_aspm_get_policy(buf, nullptr);
    EXPECT_STREQ("default performance [powersave] powersupersave \n", buf);
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L0S | PCI_EXP_LNKCTL_ASPM_L1, aspm_ctl(rp));
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L0S | PCI_EXP_LNKCTL_ASPM_L1, aspm_ctl(ep));
    EXPECT_TRUE(host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CLKREQ_EN);
    EXPECT_TRUE(pcie_aspm_enabled(epd));

    EXPECT_EQ(0, pci_disable_link_state(epd, PCIE_LINK_STATE_L1));
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L0S, aspm_ctl(rp));
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L0S, aspm_ctl(ep));
    // Disabling L1 also disables its substates, which cannot run without it: 0x04 | 0x78 is 0x7c.
    // The L0s bits stay clear.
    EXPECT_EQ(0x7cu, link->aspm_disable);
    EXPECT_EQ(0, pci_disable_link_state(epd, PCIE_LINK_STATE_CLKPM));
    EXPECT_FALSE(host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2) & PCI_EXP_LNKCTL_CLKREQ_EN);

    EXPECT_EQ(-EINVAL, pcie_aspm_set_policy("sleepy", nullptr));
    // Performance asks for no states at all, so even L0s, which is not disabled, goes off at both
    // ends.
    ASSERT_EQ(0, pcie_aspm_set_policy("performance", nullptr));
    EXPECT_EQ(0, aspm_ctl(rp));
    EXPECT_EQ(0, aspm_ctl(ep));
    // The driver's default set by the next call counts only under the default policy; under the
    // others, aspm_default is not consulted.
    ASSERT_EQ(0, pcie_aspm_set_policy("default", nullptr));
    // A driver's default: L0s only (L1 stays disabled by the call above).
    EXPECT_EQ(0, pci_enable_link_state(epd, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1));
    EXPECT_EQ(PCI_EXP_LNKCTL_ASPM_L0S, aspm_ctl(ep));
    // The call acts on the link above the device, and a root port has none.
    EXPECT_EQ(-EINVAL, pci_disable_link_state(dev(0, PCI_DEVFN(1, 0)), PCIE_LINK_STATE_L1)) << "no link above";
    // With ASPM administration off, driver calls and policy writes are refused with -EPERM.
    // TearDown does not reset this global, so the test does it at the end.
    aspm_disabled = true;
    EXPECT_EQ(-EPERM, pci_disable_link_state(epd, PCIE_LINK_STATE_L0S));
    EXPECT_EQ(-EPERM, pcie_aspm_set_policy("powersave", nullptr));
    aspm_disabled = false;
}

// Random links, driver calls, policy writes, attribute stores and power
// changes: after each, what is enabled is what the policy asks within
// capable minus disabled, and the registers hold exactly that.
TEST(PciAspmRandom, EnabledStatesFollowPolicyCapableAndDisabled)
{
    // A fixed seed makes each run draw the same sequence, so the round and step in a failure
    // message are enough to reproduce it.
    std::mt19937 rng(118);
    const char* const policies[] = {"default", "performance", "powersave", "powersupersave"};
    resource mem = {0x80000000, 0x8fffffff, "host mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource io = {0x1000, 0xffff, "host io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new model and host context for each round, so no capability, register or link state
        // carries over.
        topology t;
        host_ctx ctx;
        ctx.root = t.root;
        host_pci_function* rp = t.bridge(t.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(rp, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0x8000, false, 0);
        auto random_lnkcap = [&] {
            // The first draw, 0 to 3, lands in bits 10 and 11, so an end may support neither
            // state, L0s, L1 or both. The next two fill the exit latency fields.
            return 0x11u | (u32(rng() % 4) << 10) | (u32(rng() % 8) << 12) | (u32(rng() % 8) << 15) |
                   ((rng() & 1) ? PCI_EXP_LNKCAP_CLKPM : 0);
        };
        // host_pci_put replaces the whole register, so bit 20 is set again by hand, as port() in
        // the fixture preserves it.
        host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKCAP, 4, random_lnkcap() | 0x00100000);
        host_pci_function* ep = t.function(rp->secondary, 0, 0x1af4, 0x1050, 0x02000000);
        // 0x8000 is always present, so the pre-1.1 rule never turns ASPM off and the random
        // latencies decide what is capable.
        host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0x8000 | (u32(rng() % 8) << 6) | (u32(rng() % 8) << 9),
                              false, 0);
        host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKCAP, 4, random_lnkcap());
        // The power management capability must exist before the scan, because the default step
        // below moves the endpoint to D3hot and back.
        host_pci_add_pm_cap(ep, 0, true);
        // Whatever the firmware left on: L0s per direction and L1 on both
        // ends or on none, where both ends support them.
        u32 rp_cap = host_pci_get(rp, rp->pcie_cap + PCI_EXP_LNKCAP, 4);
        u32 ep_cap = host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCAP, 4);
        // L1 is drawn once and used for both ends, while L0s is drawn separately for each, since
        // its two directions are independent.
        u16 fw_l1 = ((rp_cap & ep_cap & 0x800) && (rng() & 1)) ? PCI_EXP_LNKCTL_ASPM_L1 : 0;
        host_pci_put(rp, rp->pcie_cap + PCI_EXP_LNKCTL, 2, u16(((rp_cap & ep_cap & 0x400) ? rng() % 2 : 0) | fw_l1));
        // (Enable Clock PM is hard-wired to 0 without Clock PM.)
        bool ep_clkpm = host_pci_get(ep, ep->pcie_cap + PCI_EXP_LNKCAP, 4) & PCI_EXP_LNKCAP_CLKPM;
        host_pci_put(ep, ep->pcie_cap + PCI_EXP_LNKCTL, 2,
                     u16(((rp_cap & ep_cap & 0x400) ? rng() % 2 : 0) | fw_l1 | ((ep_clkpm && (rng() & 1)) ? 0x100 : 0)));
        // Bit 8 of Link Control is bit 0 of its second byte. Making it read-only lets the model
        // ignore an attempt to enable Clock PM, as such hardware would.
        if (!ep_clkpm)
            ep->wmask[ep->pcie_cap + PCI_EXP_LNKCTL + 1] &= u8(~0x01);
        pci_bus* bus = make_root_windows(&ctx, {&mem, &io});
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        pci_assign_unassigned_root_bus_resources(bus);
        pci_bus_add_devices(bus);
        // Both lookups return a counted reference, released at the end of the round before the
        // root is removed.
        pci_dev* rpd = pci_get_slot(bus, PCI_DEVFN(1, 0));
        pci_dev* epd = pci_get_domain_bus_and_slot(0, 1, 0);
        ASSERT_TRUE(rpd && epd);
        // The pointer can be kept for the whole round because no step removes the endpoint, which
        // is what frees the record.
        aspm_link* link = rpd->link_state;
        ASSERT_NE(link, nullptr);
        for (int step = 0; step < 40; step++) {
            // Results of the calls are ignored on purpose: a refused request is a valid step too,
            // and the model check below judges the state either way.
            switch (rng() % 5) {
            case 0:
                pcie_aspm_set_policy(policies[rng() % 4], nullptr);
                break;
            case 1:
                // The range 0 to 7 includes an empty request and combinations of several states.
                pci_disable_link_state(epd, int(rng() % 8));
                break;
            case 2:
                pci_enable_link_state(epd, int(rng() % 8));
                break;
            case 3: {
                int n = int(rng() % 3);  // clkpm, l0s_aspm, l1_aspm
                auto* a = container_of(aspm_ctrl_attr_group.attrs[n], device_attribute, attr);
                const char* v = (rng() & 1) ? "1" : "n";
                // "1" turns the state on and "n" turns it off, covering the digit and the letter
                // form of a boolean.
                a->store(&epd->dev, a, v, 1);
                break;
            }
            default:
                // The endpoint is back in D0 before the check, so what is tested is that the link
                // settings survive or are rebuilt across the power change.
                pci_set_power_state(epd, PCI_D3hot);
                pci_set_power_state(epd, PCI_D0);
                break;
            }
            // Neither end has an L1 PM Substates capability here, so no PCI-PM substate can be
            // left frozen and kept_pcipm stays false.
            const char* broken = aspm_model_violation(link, rp, ep);
            // The text is streamed only when the assertion fails, so broken is never null when it
            // is printed.
            ASSERT_EQ(nullptr, broken) << "step " << step << ": " << broken;
        }
        // The policy is global and no fixture resets it for this test, so each round hands the
        // default to the next one and to later tests.
        pcie_aspm_set_policy("default", nullptr);
        pci_dev_put(rpd);
        pci_dev_put(epd);
        remove_root(bus);
    }
}

}  // namespace
