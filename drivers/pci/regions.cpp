// A device's BARs as address ranges: the window of its bus that holds one.
#include "pci.h"

#include <orvek/export.h>

namespace orvek {

resource* pci_find_parent_resource(const pci_dev* dev, resource* res)
{
    resource* r;
    // The bus's own windows come before those a transparent bridge
    // inherits, so a BAR in both is found in the one that decodes it
    // positively.
    pci_bus_for_each_resource(dev->bus, r) {
        if (!resource_contains(r, res))
            continue;
        // A non-prefetchable BAR in a prefetchable window was misplaced.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return nullptr;
        return r;
    }
    return nullptr;
}

EXPORT_SYMBOL(pci_find_parent_resource);

}  // namespace orvek
