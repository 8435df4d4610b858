// Host bridges' I/O windows as logical port ranges: registered by the
// device-tree range conversion so that CPU addresses become port numbers.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/logic_pio.h>
#include <orvek/slab.h>

namespace orvek {

int pci_register_io_range(fwnode_handle* fwnode, phys_addr_t addr, resource_size_t size)
{
    if (!size || addr + size - 1 < addr)
        return -EINVAL;
    auto* range = static_cast<logic_pio_range*>(kzalloc(sizeof(logic_pio_range), GFP_ATOMIC));
    if (!range)
        return -ENOMEM;
    range->fwnode = fwnode;
    range->size = size;
    range->hw_start = addr;
    range->flags = LOGIC_PIO_CPU_MMIO;
    int ret = logic_pio_register_range(range);
    if (ret)
        kfree(range);
    // An already registered range counts as success.
    return ret == -EEXIST ? 0 : ret;
}

phys_addr_t pci_pio_to_address(unsigned long pio)
{
    if (pio == ~0ul)
        return phys_addr_t(~phys_addr_t(0));
    return phys_addr_t(logic_pio_to_hwaddr(pio));
}

EXPORT_SYMBOL(pci_pio_to_address);

}  // namespace orvek
