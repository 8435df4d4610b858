// PCI devices.
//
// TODO(interim): the device record's resources and the region requests the
// library's mapping helpers use, until the PCI subsystem exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>

namespace orvek {

constexpr int PCI_STD_NUM_BARS = 6;
constexpr int DEVICE_COUNT_RESOURCE = 11;  // 6 BARs, the ROM, 4 bridge windows

struct pci_dev {
    device dev;
    struct resource resource[DEVICE_COUNT_RESOURCE];
};

inline pci_dev* to_pci_dev(device* dev) { return container_of(dev, pci_dev, dev); }
inline resource_size_t pci_resource_start(const pci_dev* pdev, int bar) { return pdev->resource[bar].start; }
inline unsigned long pci_resource_flags(const pci_dev* pdev, int bar) { return pdev->resource[bar].flags; }
inline resource_size_t pci_resource_len(const pci_dev* pdev, int bar)
{
    const struct resource* r = &pdev->resource[bar];
    return r->end == 0 ? 0 : r->end - r->start + 1;
}

ORVEK_C_BEGIN
// 0, or -EBUSY when the BAR's range is claimed already.
int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int bars);
ORVEK_C_END

}  // namespace orvek
