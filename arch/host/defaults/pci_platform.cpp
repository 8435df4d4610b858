// The simulated board's PCI platform hooks, for host tests that drive the
// PCI core without the board's host-controller code: a bus's domain is the
// int its `sysdata` points to (0 without one), windows are read from the
// bridges (a window at bus address 0 whose decoding is off is one firmware
// never set up, as on the board), I/O resources keep clear of the ISA
// aliases as the board's do, enabling turns on the decoding the BARs need,
// and nothing else is fixed up or aligned (the user-access hooks are in
// pci_io.cpp).
#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/pci.h>

namespace orvek {

int pci_domain_nr(const pci_bus* bus) { return bus->sysdata ? *static_cast<const int*>(bus->sysdata) : 0; }
int pcibios_root_bridge_prepare(pci_host_bridge*) { return 0; }
void pcibios_fixup_bus(pci_bus* bus)
{
    pci_read_bridge_bases(bus);
    pci_dev* bridge = bus->self;
    if (!bridge)
        return;
    u16 command;
    pci_read_config_word(bridge, PCI_COMMAND, &command);
    for (int i = PCI_BRIDGE_IO_WINDOW; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
        resource* res = &bridge->resource[i];
        if (!res->flags)
            continue;
        pci_bus_region region;
        pcibios_resource_to_bus(bridge->bus, &region, res);
        u16 decode = (res->flags & IORESOURCE_IO) ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
        if (region.start == 0 && !(command & decode))
            res->flags = 0;
    }
}
void pcibios_bus_add_device(pci_dev*) {}
int pcibios_device_add(pci_dev*) { return 0; }
void pcibios_add_bus(pci_bus*) {}
void pcibios_remove_bus(pci_bus*) {}
int pcibios_set_pcie_reset_state(pci_dev*, int) { return -EINVAL; }
device_node* pcibios_get_phb_of_node(pci_bus*) { return nullptr; }
resource_size_t pcibios_window_alignment(pci_bus*, unsigned long) { return 1; }
void pcibios_setup_bridge(pci_bus*, unsigned long) {}
char* pcibios_setup(char* str) { return str; }
int pcibios_enable_device(pci_dev* dev, int mask) { return pci_enable_resources(dev, mask); }
void pcibios_disable_device(pci_dev*) {}
void pcibios_set_master(pci_dev*) {}
resource_size_t pcibios_default_alignment() { return 0; }
void pcibios_reset_secondary_bus(pci_dev* dev) { pci_reset_secondary_bus(dev); }

resource_size_t pcibios_align_resource(void*, const resource* res, resource_size_t, resource_size_t)
{
    resource_size_t start = res->start;
    if ((res->flags & IORESOURCE_IO) && (start & 0x300))
        start = (start + 0x3ff) & ~resource_size_t(0x3ff);
    return start;
}

}  // namespace orvek
