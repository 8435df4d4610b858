// TODO(interim): the steps of a device's life that other PCI code owns,
// as the least enumeration needs of them until that code exists: no
// capability save buffers, power management, VPD, ARI, ACS, error reporting,
// event collectors, reset methods or Enhanced Allocation are set up; no
// sysfs or /proc files are made; ASPM, bridge D3 and PME are left alone; no
// device-tree node is attached to a device or bus; interrupts stay as the
// platform mapped them; and resources are claimed straight in the bus
// windows and nothing is sized or assigned. See <orvek/pci.h>.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/printk.h>

namespace orvek {

void pci_ea_init(pci_dev*) {}
void pci_init_capabilities_rest(pci_dev*) {}
void pci_create_legacy_files(pci_bus*) {}
void pci_remove_legacy_files(pci_bus*) {}
void pci_device_added_files(pci_dev*) {}
void pci_device_removed_files(pci_dev*) {}
void pcie_aspm_init_link_state(pci_dev*) {}
void pcie_aspm_exit_link_state(pci_dev*) {}
void pci_bridge_d3_update(pci_dev*) {}
void pci_pme_active(pci_dev*, bool) {}
void pci_assign_irq(pci_dev*) {}
void pci_reassigndev_resource_alignment(pci_dev*) {}
void pcie_failed_link_retrain(pci_dev*) {}
void pci_set_of_node(pci_dev*) {}
void pci_release_of_node(pci_dev*) {}
void pci_set_bus_of_node(pci_bus*) {}
void pci_release_bus_of_node(pci_bus*) {}

int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout)
{
    return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

void pci_bus_claim_resources(pci_bus*) {}
void pci_bus_size_bridges(pci_bus*) {}
void pci_bus_assign_resources(const pci_bus*) {}
void pci_assign_unassigned_bus_resources(pci_bus*) {}
void pci_assign_unassigned_bridge_resources(pci_dev*) {}
void pci_assign_unassigned_root_bus_resources(pci_bus*) {}

resource* pci_find_parent_resource(const pci_dev* dev, resource* res)
{
    resource* r;
    pci_bus_for_each_resource(dev->bus, r) {
        if (r->start <= res->start && r->end >= res->end && resource_type(r) == resource_type(res)) {
            if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
                return nullptr;
            return r;
        }
    }
    return nullptr;
}

int pci_claim_resource(pci_dev* dev, int resource)
{
    struct resource* res = &dev->resource[resource];
    struct resource* root = pci_find_parent_resource(dev, res);
    if (!root || request_resource_conflict(root, res))
        return -EBUSY;
    return 0;
}

int pci_claim_bridge_resource(pci_dev*, int) { return -EINVAL; }

int pci_enable_resources(pci_dev* dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        if (!(mask & (1 << i)))
            continue;
        const resource* r = &dev->resource[i];
        if (!r->parent)
            continue;
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd)
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    return 0;
}

void pci_reset_secondary_bus(pci_dev*) {}

}  // namespace orvek
