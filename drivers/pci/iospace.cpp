// Host bridges' I/O windows as logical port ranges: registered by the
// device-tree range conversion so that CPU addresses become port numbers,
// and mapped (ports as virtual addresses from 0) onto the window's CPU
// addresses for host drivers that set up their own I/O space.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/logic_pio.h>
#include <orvek/page_layout.h>
#include <orvek/pte.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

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

int pci_remap_iospace(const resource* res, phys_addr_t phys_addr)
{
    if (!(res->flags & IORESOURCE_IO))
        return -EINVAL;
    // Mappings are made by whole pages: a window sharing a page with
    // another could not be mapped on its own.
    unsigned long vaddr = res->start;
    unsigned long size = resource_size(res);
    if (!size || !IS_ALIGNED(vaddr, PAGE_SIZE) || !IS_ALIGNED(size, PAGE_SIZE) ||
        !IS_ALIGNED(phys_addr, phys_addr_t(PAGE_SIZE)))
        return -EINVAL;
    return ioremap_page_range(vaddr, vaddr + size, phys_addr, PAGE_KERNEL_NCG);
}

void pci_unmap_iospace(resource* res)
{
    unsigned long vaddr = res->start;
    vunmap_range(vaddr, vaddr + resource_size(res));
}

namespace {

void devm_pci_unmap_iospace(device*, void* ptr) { pci_unmap_iospace(*static_cast<resource**>(ptr)); }

}  // namespace

int devm_pci_remap_iospace(device* dev, const resource* res, phys_addr_t phys_addr)
{
    auto** ptr = static_cast<resource**>(devres_alloc(devm_pci_unmap_iospace, sizeof(resource*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int error = pci_remap_iospace(res, phys_addr);
    if (error) {
        devres_free(ptr);
    } else {
        *ptr = const_cast<resource*>(res);
        devres_add(dev, ptr);
    }
    return error;
}

EXPORT_SYMBOL(pci_pio_to_address);
EXPORT_SYMBOL(pci_remap_iospace);
EXPORT_SYMBOL(pci_unmap_iospace);
EXPORT_SYMBOL(devm_pci_remap_iospace);

}  // namespace orvek
