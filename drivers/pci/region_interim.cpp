// TODO(interim): claiming BAR regions for a driver, made straight in the
// root resource trees until device enabling exists; see <orvek/pci.h>. Kept
// apart from the other stand-ins, as the library's managed mapping helpers
// link these alone.
#include <orvek/errno.h>
#include <orvek/pci.h>

namespace orvek {

namespace {

resource* bar_parent(pci_dev* pdev, int bar)
{
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (flags & IORESOURCE_IO)
        return &ioport_resource;
    if (flags & IORESOURCE_MEM)
        return &iomem_resource;
    return nullptr;
}

}  // namespace

int pci_request_region(pci_dev* pdev, int bar, const char* name)
{
    if (pci_resource_len(pdev, bar) == 0)
        return 0;
    resource* parent = bar_parent(pdev, bar);
    if (!parent)
        return 0;
    if (!__request_region(parent, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), name, 0))
        return -EBUSY;
    return 0;
}

void pci_release_region(pci_dev* pdev, int bar)
{
    resource* parent = bar_parent(pdev, bar);
    if (parent && pci_resource_len(pdev, bar))
        __release_region(parent, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
}

int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(bars & (1 << i)))
            continue;
        int rc = pci_request_region(pdev, i, name);
        if (rc) {
            while (--i >= 0)
                if (bars & (1 << i))
                    pci_release_region(pdev, i);
            return rc;
        }
    }
    return 0;
}

void pci_release_selected_regions(pci_dev* pdev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}

}  // namespace orvek
