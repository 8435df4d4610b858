// Reserving a function's BAR ranges under a driver's name in the system's
// I/O-port and memory resource trees. A request covers its BARs entirely or
// not at all; a managed device remembers its reservations, which are given
// back when its driver unbinds. (The drivers' managed mapping helpers link
// these alone, so nothing here reaches the enabling code.)
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

int __pci_request_region(pci_dev* pdev, int bar, const char* name, int exclusive)
{
    // An empty BAR counts as reserved, so callers can ask for BARs the function doesn't implement.
    // It leaves no bit in region_mask.
    if (pci_resource_len(pdev, bar) == 0)
        return 0;
    resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
        // Port ranges take no exclusive flag; the exclusive argument matters for memory BARs
        // alone.
        if (!request_region(start, len, name))
            goto err_out;
    } else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) {
        if (!__request_region(&iomem_resource, start, len, name, exclusive ? int(IORESOURCE_EXCLUSIVE) : 0))
            goto err_out;
    }
    // Records the reservation for a managed device: BAR 2 sets bit 2, value 4. pci_release_region
    // clears the bit again, so the mask holds just what is still reserved.
    if (pdev->is_managed && pdev->managed_state)
        pdev->managed_state->region_mask |= 1u << bar;
    return 0;

err_out:
    pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
}

int __pci_request_selected_regions(pci_dev* pdev, int bars, const char* name, int excl)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)))
            continue;
        if (__pci_request_region(pdev, i, name, excl)) {
            // Undoes the earlier BARs, newest first. If bars is 0xb and BAR 3 fails, i goes to 2,
            // which wasn't asked for, then BARs 1 and 0 are released; BAR 3 itself was never
            // taken.
            while (--i >= 0)
                if (bars & (1 << i))
                    pci_release_region(pdev, i);
            return -EBUSY;
        }
    }
    return 0;
}

}  // namespace

int pci_request_region(pci_dev* pdev, int bar, const char* name) { return __pci_request_region(pdev, bar, name, 0); }

void pci_release_region(pci_dev* pdev, int bar)
{
    // Mirrors the empty-BAR case of the request, where nothing was reserved.
    if (pci_resource_len(pdev, bar) == 0)
        return;
    resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
        release_region(start, len);
    else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
        release_mem_region(start, len);
    if (pdev->is_managed && pdev->managed_state)
        pdev->managed_state->region_mask &= ~(1u << bar);
}

int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name)
{
    return __pci_request_selected_regions(pdev, bars, name, 0);
}

int pci_request_selected_regions_exclusive(pci_dev* pdev, int bars, const char* name)
{
    // The value is only tested for being non-zero; __pci_request_region picks the flag itself.
    return __pci_request_selected_regions(pdev, bars, name, int(IORESOURCE_EXCLUSIVE));
}

void pci_release_selected_regions(pci_dev* pdev, int bars)
{
    // Nothing here checks that a BAR was reserved, so bars must be a mask whose request succeeded.
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}

int pci_request_regions(pci_dev* pdev, const char* name)
{
    // With six standard BARs the mask is (1 << 6) - 1 = 0x3f, bits 0 to 5; the expansion ROM is
    // not included.
    return pci_request_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1, name);
}

int pci_request_regions_exclusive(pci_dev* pdev, const char* name)
{
    return pci_request_selected_regions_exclusive(pdev, (1 << PCI_STD_NUM_BARS) - 1, name);
}

void pci_release_regions(pci_dev* pdev) { pci_release_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1); }

EXPORT_SYMBOL(pci_request_region);
EXPORT_SYMBOL(pci_release_region);
EXPORT_SYMBOL(pci_request_selected_regions);
EXPORT_SYMBOL(pci_request_selected_regions_exclusive);
EXPORT_SYMBOL(pci_release_selected_regions);
EXPORT_SYMBOL(pci_request_regions);
EXPORT_SYMBOL(pci_request_regions_exclusive);
EXPORT_SYMBOL(pci_release_regions);

}  // namespace orvek
