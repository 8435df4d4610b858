// The simulated board's PCI platform hooks, for host tests that drive the
// PCI core without the board's host-controller code: a bus's domain is the
// int its `sysdata` points to (0 without one), windows are read from the
// bridges, and nothing else is fixed up or mapped.
#include <orvek/pci.h>

namespace orvek {


int pci_domain_nr(const pci_bus* bus) { return bus->sysdata ? *static_cast<const int*>(bus->sysdata) : 0; }
int pcibios_root_bridge_prepare(pci_host_bridge*) { return 0; }
void pcibios_fixup_bus(pci_bus* bus) { pci_read_bridge_bases(bus); }
void pcibios_bus_add_device(pci_dev*) {}
int pcibios_device_add(pci_dev*) { return 0; }
device_node* pcibios_get_phb_of_node(pci_bus*) { return nullptr; }

}  // namespace orvek
