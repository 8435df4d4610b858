// The PCI core's private records and calls between its files.
#pragma once

#include <orvek/pci.h>

namespace orvek {

// The timeout of the vendor-ID probe's retry-status wait at scan time.
constexpr int PCIE_CRS_TIMEOUT_MS = 60 * 1000;

// BAR kinds of __pci_read_base.
enum pci_bar_type { pci_bar_unknown, pci_bar_io, pci_bar_mem32, pci_bar_mem64 };

int __pci_read_base(pci_dev* dev, pci_bar_type type, resource* res, unsigned int pos);
void pci_read_bases(pci_dev* dev, unsigned int howmany, int rom);
void pci_release_dev(device* dev);
void pci_read_bridge_windows(pci_dev* bridge);
pci_bus* pci_alloc_bus(pci_bus* parent);
int pci_register_host_bridge(pci_host_bridge* bridge);
unsigned int pci_scan_child_bus_extend(pci_bus* bus, unsigned int available_buses);
pci_dev* pci_get_dev_by_id(const pci_device_id* id, pci_dev* from);
const pci_device_id* pci_match_one_device(const pci_device_id* id, const pci_dev* dev);
const pci_device_id* pci_match_device(pci_driver* drv, pci_dev* dev);
void pci_stop_bus_device(pci_dev* dev);
void pci_remove_bus_device(pci_dev* dev);
pci_dev* pcie_find_root_port(pci_dev* dev);
void pci_set_bus_of_node(pci_bus* bus);
void pci_release_bus_of_node(pci_bus* bus);
void pci_set_of_node(pci_dev* dev);
void pci_release_of_node(pci_dev* dev);

// The steps other PCI code owns, run at their points of a device's life.
void pci_ea_init(pci_dev* dev);
void pci_msi_init(pci_dev* dev);
void pci_msix_init(pci_dev* dev);
void pci_init_capabilities_rest(pci_dev* dev);
void pci_create_legacy_files(pci_bus* bus);
void pci_remove_legacy_files(pci_bus* bus);
void pci_device_added_files(pci_dev* dev);
void pci_device_removed_files(pci_dev* dev);
void pcie_aspm_init_link_state(pci_dev* dev);
void pcie_aspm_exit_link_state(pci_dev* dev);
void pci_bridge_d3_update(pci_dev* dev);
void pci_pme_active(pci_dev* dev, bool enable);
void pci_assign_irq(pci_dev* dev);
void pci_reassigndev_resource_alignment(pci_dev* dev);
void pcie_failed_link_retrain(pci_dev* dev);
int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout);
const char* pci_resource_name(pci_dev* dev, unsigned i);
extern bool pci_early_dump;

}  // namespace orvek

