// The Freescale PCI/PCIe host bridge: the board hooks around it and its
// hook into the e500 machine-check handler.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct pci_bus;
struct pci_controller;
struct platform_device;
struct pt_regs;

ORVEK_C_BEGIN
// The primary bridge's node (chosen by fsl_pci_assign_primary).
extern device_node* fsl_pci_primary;
// The PCI address at which the second inbound window maps all of RAM; 0
// when there is none.
extern u64 fsl_pci_dma64_base;

// A machine check with a read-data bus error: 1 when it was a load from a
// PCIe window that was completed in software (all ones, as a dead device
// reads), else 0 (the handler reports the machine check).
int fsl_pci_mcheck_exception(pt_regs* regs);
// Sets up the controller of a "fsl-pci" platform device: 0, or -ENODEV or
// -ENOMEM when no bridge was made.
int fsl_pci_probe(platform_device* pdev);
// Chooses the primary bridge, once; every board's set-up calls it.
void fsl_pci_assign_primary();
void fsl_pcibios_fixup_bus(pci_bus* bus);
void fsl_pcibios_fixup_phb(pci_controller* hose);
// 1 when the PCIe controller has no link.
int fsl_pcie_check_link(pci_controller* hose);
// The PCIe read op: refreshes the no-link flag, then reads.
int fsl_indirect_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val);
void fsl_pci_dma_set_mask(device* dev, u64 dma_mask);
ORVEK_C_END

}  // namespace orvek
