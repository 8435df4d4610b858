// The "pcieport" driver on ports the model builds: the service children it
// registers with their names and interrupts, the ports it refuses or leaves
// without children, "pcie_ports=compat", the matching of service drivers,
// and the endpoints an event collector covers.
#include "pci_support.h"

#include <orvek/errno.h>

#include "pcie/portdrv.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Bit 6 of the Slot Capabilities register, which marks a slot as hot-plug capable. Passed as
// sltcap to port(), it makes the downstream port below offer the hot-plug service.
constexpr u32 PCI_EXP_SLTCAP_HPC_BIT = 0x40;

// Ignores the slot and the pin, so each " irq 42" in the expected strings comes from here.
int map_irq_42(const pci_dev*, u8, u8) { return 42; }

// Lists the port's service children as "name irq N" strings in the order the device walk meets
// them. The tests compare whole vectors, so a changed registration order fails them as much as a
// missing child does.
std::vector<std::string> service_children(pci_dev* port)
{
    std::vector<std::string> names;
    device_for_each_child(&port->dev, &names, [](device* d, void* data) {
        // The bus is compared before to_pcie_device() is used, so a child on another bus is
        // skipped, not treated as a pcie_service_device.
        if (d->bus == &pcie_port_bus_type) {
            pcie_service_device* pd = to_pcie_device(d);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(dev_name(d)) + " irq " +
                                                                    std::to_string(pd->irq));
        }
        // Zero lets the walk go on to the next child; a non-zero value would end it after the
        // first.
        return 0;
    });
    return names;
}

class PciePort : public assigned_bus_test {
protected:
    // Builds the model's side of a port, so it has to run before scan(), as do later changes to
    // the returned function's registers. The slot flag and sltcap matter only to the hot-plug case
    // and default to a port without a slot.
    host_pci_function* port(host_pci_segment* seg, unsigned devfn, int type, bool slot = false, u32 sltcap = 0)
    {
        host_pci_function* f = t.bridge(seg, devfn);
        host_pci_set_bridge_windows(f, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(f, type, 0, slot, sltcap);
        // Pin 1 is INTA. With 0 here the port would report no interrupt at all, which is what the
        // test without an interrupt sets up by overwriting this byte.
        f->cfg[PCI_INTERRUPT_PIN] = 1;
        return f;
    }
    // Scans, assigns and adds the devices, the host bridge granting PME
    // or not and mapping every pin to interrupt 42.
    void scan(bool grant_pme = true)
    {
        assigned_bus_test::scan(grant_pme ? grant : deny);
    }
    // Differs from deny() in native_pme alone. Both map the interrupt, so a port without children
    // under deny() lacks the grant, not an interrupt.
    static void grant(pci_host_bridge* host)
    {
        host->map_irq = map_irq_42;
        host->native_pme = true;
    }
    static void deny(pci_host_bridge* host)
    {
        host->map_irq = map_irq_42;
        host->native_pme = false;
    }
};

TEST_F(PciePort, ARootPortGetsThePmeServiceWithItsInterrupt)
{
    port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rp = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(rp, nullptr);
    ASSERT_NE(rp->driver, nullptr);
    EXPECT_STREQ("pcieport", rp->driver->name);
    // In these names the first digit after "pcie" is the port type less 4 and the other two are
    // the service bit in hex. A root port is type 4 and PME is bit 0x01, which gives 001.
    EXPECT_EQ(std::vector<std::string>{"0000:00:01.0:pcie001 irq 42"}, service_children(rp));
    EXPECT_TRUE(pci_is_enabled(rp));
    EXPECT_TRUE(rp->is_busmaster);
    EXPECT_TRUE(rp->state_saved);
    EXPECT_EQ(DPM_FLAG_NO_DIRECT_COMPLETE | DPM_FLAG_SMART_SUSPEND, rp->dev.power.driver_flags);
    // The lookup goes by bound service drivers, so it finds nothing although the PME child itself
    // exists.
    EXPECT_EQ(nullptr, pcie_port_find_device(rp, PCIE_PORT_SERVICE_PME)) << "no service driver is bound";
    device* child = device_find_child_by_name(&rp->dev, "0000:00:01.0:pcie001");
    ASSERT_NE(nullptr, child);
    EXPECT_TRUE(child->power.async_suspend);
    // The lookup by name returned the child with a reference held. It is dropped before the unbind
    // so that the child can be released then.
    put_device(child);
    // Unbinding takes the children away and disables the port.
    device_release_driver(&rp->dev);
    EXPECT_TRUE(service_children(rp).empty());
    EXPECT_FALSE(pci_is_enabled(rp));
    EXPECT_EQ(0u, rp->dev.power.driver_flags) << "the power flags go with the driver";
}

TEST_F(PciePort, WithoutAnInterruptOnlyAHotPlugServiceIsKept)
{
    host_pci_function* f = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT);
    // Clears the pin that port() set, before the scan reads it. This port has no slot either, so
    // no service is left and the probe fails, undoing the enable and the bus mastering. A port
    // that merely lacks the PME grant stays bound, as the next test shows.
    f->cfg[PCI_INTERRUPT_PIN] = 0;
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rp = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(nullptr, rp->driver) << "-ENODEV from the probe";
    EXPECT_FALSE(pci_is_enabled(rp));
    EXPECT_FALSE(rp->is_busmaster);
}

TEST_F(PciePort, ServicesFollowTheCapabilitiesAndTheGrants)
{
    // A root port granted nothing, a switch below it with a hot-plug
    // downstream port whose link reports bandwidth changes.
    host_pci_function* rp = port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT);
    // Each port hangs off the secondary segment of the one before, so the scan numbers the buses
    // 0, 1 and 2 and the lookups below use those numbers.
    host_pci_function* up = port(rp->secondary, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM);
    host_pci_function* down = port(up->secondary, PCI_DEVFN(1, 0), PCI_EXP_TYPE_DOWNSTREAM, true,
                                   PCI_EXP_SLTCAP_HPC_BIT);
    u8 cap = down->pcie_cap;
    // The bit is OR-ed into the value read back, which keeps the link fields the capability was
    // created with.
    host_pci_put(down, cap + PCI_EXP_LNKCAP, 4, host_pci_get(down, cap + PCI_EXP_LNKCAP, 4) | PCI_EXP_LNKCAP_LBNC);
    // Sets the command-completed (0x10) and hot-plug (0x20) interrupt enables, as firmware might
    // leave them. Starting from 0 would let the last check pass without the driver clearing
    // anything.
    host_pci_put(down, cap + PCI_EXP_SLTCTL, 2, 0x0030);
    ASSERT_NO_FATAL_FAILURE(scan(false));
    pci_dev* rpd = dev(0, PCI_DEVFN(1, 0));
    pci_dev* upd = dev(1, PCI_DEVFN(0, 0));
    pci_dev* downd = dev(2, PCI_DEVFN(1, 0));
    ASSERT_TRUE(rpd && upd && downd);
    // No service without the PME grant: bound, enabled, childless.
    EXPECT_NE(nullptr, rpd->driver);
    EXPECT_TRUE(service_children(rpd).empty());
    EXPECT_NE(nullptr, upd->driver);
    EXPECT_TRUE(service_children(upd).empty()) << "an upstream port offers nothing";
    EXPECT_EQ(DPM_FLAG_NO_DIRECT_COMPLETE | DPM_FLAG_SMART_SUSPEND, upd->dev.power.driver_flags)
        << "a childless port is bound as fully as one with services";
    // A downstream port is type 6, hence the leading 2. Hot-plug is bit 0x04 and bandwidth
    // notification 0x10, giving 204 and 210, and both children share the port's one interrupt.
    EXPECT_EQ((std::vector<std::string>{"0000:02:01.0:pcie204 irq 42", "0000:02:01.0:pcie210 irq 42"}),
              service_children(downd));
    EXPECT_EQ(0u, host_pci_get(down, cap + PCI_EXP_SLTCTL, 2) & 0x0030) << "hot-plug interrupts left to its driver";
}

TEST_F(PciePort, CompatKeepsTheDriverAway)
{
    // The flag is global and has to be put back for later tests. EXPECT, unlike ASSERT, carries on
    // after a failure, so the reset is reached either way.
    pcie_ports_disabled = true;
    EXPECT_EQ(-EACCES, pcie_portdrv_init());
    pcie_ports_disabled = false;
}

TEST_F(PciePort, ServiceDriversMatchByServiceAndPortType)
{
    port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT);
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* rp = dev(0, PCI_DEVFN(1, 0));
    ASSERT_NE(rp, nullptr);
    device* child = nullptr;
    // Stops at the first service child by returning 1. No reference is taken, so the pointer is
    // good only while the port stays bound.
    device_for_each_child(&rp->dev, &child, [](device* d, void* data) {
        if (d->bus != &pcie_port_bus_type)
            return 0;
        *static_cast<device**>(data) = d;
        return 1;
    });
    ASSERT_NE(child, nullptr);
    // Service and port type must both fit. The child is PME on a root port, so the third row fails
    // on the type alone and the fourth on the service, even with a wildcard type.
    struct {
        u32 service;
        int port_type;
        int matches;
    } cases[] = {
        {PCIE_PORT_SERVICE_PME, PCIE_ANY_PORT, 1},
        {PCIE_PORT_SERVICE_PME, PCI_EXP_TYPE_ROOT_PORT, 1},
        {PCIE_PORT_SERVICE_PME, PCI_EXP_TYPE_DOWNSTREAM, 0},
        {PCIE_PORT_SERVICE_AER, PCIE_ANY_PORT, 0},
    };
    for (auto& c : cases) {
        // The driver is never registered; match() is called on it directly, so the child stays
        // unbound from row to row.
        pcie_service_driver drv = {};
        drv.service = c.service;
        drv.port_type = c.port_type;
        drv.driver.bus = &pcie_port_bus_type;
        EXPECT_EQ(c.matches, pcie_port_bus_type.match(child, &drv.driver)) << c.service << " " << c.port_type;
    }
    // A PCI driver never matches a service child.
    pci_driver pdrv = {};
    pdrv.driver.bus = &pci_bus_type;
    EXPECT_EQ(0, pcie_port_bus_type.match(child, &pdrv.driver));
}

// ---- Event collectors --------------------------------------------------------

class PcieRcec : public PciePort {
protected:
    host_pci_function* rciep(host_pci_segment* seg, unsigned devfn)
    {
        host_pci_function* f = t.function(seg, devfn, 0x1af4, 0x1100, 0x0c050000);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_RC_END, 0, false, 0);
        return f;
    }
    // The body follows the capability header: four bytes of bitmap, low byte first, then a
    // reserved byte, the first bus, the last bus and another reserved byte. A bitmap of 1 << 6 is
    // stored as 40 00 00 00. Version 1 has no bus range, so just four bytes are written and next
    // and last are dropped.
    host_pci_function* collector(unsigned devfn, u8 version, u32 bitmap, u8 next, u8 last)
    {
        host_pci_function* f = t.function(t.root, devfn, 0x1af4, 0x1101, 0x08070000);
        host_pci_add_pcie_cap(f, PCI_EXP_TYPE_RC_EC, 0, false, 0);
        u8 body[8] = {u8(bitmap), u8(bitmap >> 8), u8(bitmap >> 16), u8(bitmap >> 24), 0, next, last, 0};
        host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_RCEC, version, body, version >= 2 ? 8 : 4);
        f->cfg[PCI_INTERRUPT_PIN] = 1;
        return f;
    }
};

TEST_F(PcieRcec, AVersion1CollectorCoversTheDevicesOfItsBitmap)
{
    // Bit n stands for device n on the collector's own bus, so 1 << 6 covers device 6 and leaves
    // out device 7.
    collector(PCI_DEVFN(5, 0), 1, 1u << 6, 0, 0);
    rciep(t.root, PCI_DEVFN(6, 0));
    rciep(t.root, PCI_DEVFN(7, 0));
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* ec = dev(0, PCI_DEVFN(5, 0));
    ASSERT_NE(ec, nullptr);
    EXPECT_NE(nullptr, ec->driver);
    // A collector is port type 10, so the leading digit is 6, followed by PME's 01.
    EXPECT_EQ(std::vector<std::string>{"0000:00:05.0:pcie601 irq 42"}, service_children(ec));
    EXPECT_EQ(ec, dev(0, PCI_DEVFN(6, 0))->rcec);
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(7, 0))->rcec);
}

TEST_F(PcieRcec, AVersion2CollectorAlsoCoversItsBusRange)
{
    // Buses 0x20 and 0x30 of the same domain, behind host bridges of their own.
    host_ctx ctx20, ctx30;
    topology t20, t30;
    rciep(t20.root, PCI_DEVFN(0, 0));
    rciep(t30.root, PCI_DEVFN(0, 0));
    ctx20.root = t20.root;
    ctx20.root_bus = 0x20;
    ctx30.root = t30.root;
    ctx30.root_bus = 0x30;
    pci_bus* b20 = make_root(&ctx20, 0x20, false);
    pci_bus* b30 = make_root(&ctx30, 0x30, false);
    ASSERT_TRUE(b20 && b30);
    // Both extra buses are scanned before the collector's, so their endpoints already exist when
    // the collector is set up.
    pci_scan_child_bus(b20);
    pci_scan_child_bus(b30);
    // With an empty bitmap the range 0x10-0x2f alone decides: bus 0x20 falls inside it, 0x30
    // outside.
    collector(PCI_DEVFN(5, 0), 2, 0, 0x10, 0x2f);
    rciep(t.root, PCI_DEVFN(6, 0));
    ASSERT_NO_FATAL_FAILURE(scan());
    pci_dev* ec = dev(0, PCI_DEVFN(5, 0));
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(6, 0))->rcec) << "not in the bitmap";
    EXPECT_EQ(ec, dev(0x20, PCI_DEVFN(0, 0))->rcec);
    EXPECT_EQ(nullptr, dev(0x30, PCI_DEVFN(0, 0))->rcec) << "beyond the last bus";
    // The roots go before the local contexts and topologies they were built on leave scope.
    remove_root(b20);
    remove_root(b30);
}

}  // namespace
