// Mapping device registers by PCI BAR, managed mappings undone when the
// driver unbinds, a managed table of BAR mappings per PCI device, and word
// copies to and from device memory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct pci_dev;
struct resource;

ORVEK_C_BEGIN
void* pci_iomap_range(pci_dev* dev, int bar, unsigned long offset, unsigned long maxlen);
void* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen);
void* pci_iomap_wc_range(pci_dev* dev, int bar, unsigned long offset, unsigned long maxlen);
void* pci_iomap_wc(pci_dev* dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev* dev, void* addr);

void* devm_ioremap(device* dev, resource_size_t offset, resource_size_t size);
void* devm_ioremap_uc(device* dev, resource_size_t offset, resource_size_t size);
void* devm_ioremap_wc(device* dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(device* dev, void* addr);
void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void* addr);
int devm_arch_phys_wc_add(device* dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(device* dev, resource_size_t start, resource_size_t size);
// The mapped region, or an error pointer: -EINVAL for a missing or
// non-memory resource, -EBUSY when the region is claimed, -ENOMEM otherwise.
void* devm_ioremap_resource(device* dev, const resource* res);

void** pcim_iomap_table(pci_dev* pdev);
void* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* pdev, void* addr);
int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name);
int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name);
void pcim_iounmap_regions(pci_dev* pdev, int mask);

// count 32-bit (or 64-bit) words, native byte order, ascending, no barriers.
void __iowrite32_copy(void* to, const void* from, size_t count);
void __ioread32_copy(void* to, const void* from, size_t count);
void __iowrite64_copy(void* to, const void* from, size_t count);
ORVEK_C_END

}  // namespace orvek
