// PCI and the device tree: PCI functions and buses get the nodes that
// describe them, host-bridge nodes give bus ranges, domains, windows and
// interrupt routing, and port nodes give link speeds and slot power.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct pci_dev;
struct pci_host_bridge;
struct resource;

ORVEK_C_BEGIN
// The devfn a function node's "reg" names, or the read error.
int of_pci_get_devfn(device_node* np);
// [first, last] of "bus-range" as a bus-number resource named after the
// node: 0 or the read error.
int of_pci_parse_bus_range(device_node* node, resource* res);
// The low 16 bits of "orvek,pci-domain", or the read error.
int of_get_pci_domain_nr(device_node* node);
// "max-link-speed" when it is 1..4, else -EINVAL.
int of_pci_get_max_link_speed(device_node* node);
// The slot power limit in milliwatts, rounded to what the PCIe Slot
// Capabilities encoding holds, with that encoding's value and scale (each
// output optional); 0 without the property.
u32 of_pci_get_slot_power_limit(device_node* node, u8* value, u8* scale);
// Sets or clears probe-only from /chosen "orvek,pci-probe-only".
void of_pci_check_probe_only();
// The child of parent (or of a "multifunc-device" child) whose "reg" names
// devfn, with a reference; null when there is none.
device_node* of_pci_find_child_device(device_node* parent, unsigned int devfn);
// The interrupt of a function's INTx pin through "interrupt-map", 0 when
// none: a host bridge's map_irq hook.
int of_irq_parse_and_map_pci(const pci_dev* dev, u8 slot, u8 pin);
// For a host device with a node: the interrupt hooks and the windows, DMA
// ranges and bus range from the node; 0 when it has no node, else 0 or a
// negative error.
int devm_of_pci_bridge_init(device* dev, pci_host_bridge* bridge);
bool pci_host_of_has_msi_map(device* dev);
ORVEK_C_END

}  // namespace orvek
