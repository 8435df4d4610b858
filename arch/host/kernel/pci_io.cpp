// The simulated board's PCI port space, for code that runs without the
// board's host-controller code: no PCI I/O space is mapped, so a port
// mapping is the port number as a cookie in the first 64 K of the address
// space, and a test may place one I/O window for the device tree's address
// translation (host_pci_io_phys, host_pci_io_size).
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/pci.h>

namespace orvek {

void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void __iomem*) {}
void pci_iounmap(pci_dev*, void* addr)
{
    if (reinterpret_cast<unsigned long>(addr) < 0x10000)
        return;
    iounmap(addr);
}
// The simulated board's one PCI I/O window, as a test places it (size 0:
// none): CPU addresses inside it are ports from 0.
phys_addr_t host_pci_io_phys;
u32 host_pci_io_size;
unsigned long pci_address_to_pio(phys_addr_t address)
{
    if (address >= host_pci_io_phys && address - host_pci_io_phys < host_pci_io_size)
        return static_cast<unsigned long>(address - host_pci_io_phys);
    return ~0ul;
}

}  // namespace orvek
