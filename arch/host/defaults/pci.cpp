// The simulated board's PCI platform hooks, for host tests that drive the
// PCI core without the board's host-controller code: a bus's domain is the
// int its `sysdata` points to (0 without one), windows are read from the
// bridges, nothing else is fixed up or mapped, ports are cookies, and no
// controller answers the I/O base call.
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/pci.h>
#include <orvek/syscalls.h>

namespace orvek {


int pci_domain_nr(const pci_bus* bus) { return bus->sysdata ? *static_cast<const int*>(bus->sysdata) : 0; }
int pcibios_root_bridge_prepare(pci_host_bridge*) { return 0; }
void pcibios_fixup_bus(pci_bus* bus) { pci_read_bridge_bases(bus); }
void pcibios_bus_add_device(pci_dev*) {}
int pcibios_device_add(pci_dev*) { return 0; }
device_node* pcibios_get_phb_of_node(pci_bus*) { return nullptr; }
// No PCI I/O space is mapped: a port mapping is the port number as a
// cookie in the first 64 K of the address space, and unmapping one is a
// no-op.
void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void __iomem*) {}
void pci_iounmap(pci_dev*, void* addr)
{
    if (reinterpret_cast<unsigned long>(addr) < 0x10000)
        return;
    iounmap(addr);
}
// No host controller: no bus has an I/O base.
long sys_pciconfig_iobase(pt_regs*) { return -ENODEV; }

}  // namespace orvek
