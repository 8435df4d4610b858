// The simulated board's PCI hooks for user access, apart from the platform
// hooks (pci_platform.cpp) because the board keeps them in a file of their own: a
// test that links the board's platform code without them takes these. I/O
// BARs map at their port numbers, user addresses are the resources' own,
// there is no domain in /proc names, the legacy ports are the simulated
// board's port space and it has no legacy windows to map.
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/pci.h>
#include <orvek/string.h>

namespace orvek {

int pci_iobar_pfn(pci_dev* pdev, int bar, vm_area_struct* vma)
{
    vma->vm_pgoff += pci_resource_start(pdev, bar) >> PAGE_SHIFT;
    return 0;
}

void pci_resource_to_user(const pci_dev*, int, const resource* rsrc, resource_size_t* start, resource_size_t* end)
{
    *start = rsrc->start;
    *end = rsrc->end;
}
int pci_proc_domain(pci_bus*) { return 0; }

// The simulated board's legacy ports are its port space; it has no legacy
// windows to map.
int pci_legacy_read(pci_bus*, loff_t port, u32* val, size_t count)
{
    if (port < 0 || u64(port) + count > 0x10000)
        return -EINVAL;
    auto p = static_cast<unsigned long>(port);
    bool ok;
    if (count == 1) {
        u8 v = 0xff;
        ok = arch_port_read8(p, &v);
        *val = v;
    } else if (count == 2) {
        u16 v = 0xffff;
        ok = arch_port_read16(p, &v);
        *val = v;
    } else {
        ok = arch_port_read32(p, val);
    }
    return ok ? int(count) : -ENXIO;
}

int pci_legacy_write(pci_bus*, loff_t port, u32 val, size_t count)
{
    if (port < 0 || u64(port) + count > 0x10000)
        return -EINVAL;
    auto p = static_cast<unsigned long>(port);
    u8 bytes[4];
    memcpy(bytes, &val, sizeof bytes);
    bool ok;
    if (count == 1) {
        ok = arch_port_write8(p, bytes[0]);
    } else if (count == 2) {
        u16 v;
        memcpy(&v, bytes, 2);
        ok = arch_port_write16(p, v);
    } else {
        ok = arch_port_write32(p, val);
    }
    return ok ? int(count) : -ENXIO;
}

int pci_mmap_legacy_page_range(pci_bus*, vm_area_struct*, int) { return -ENXIO; }

}  // namespace orvek
