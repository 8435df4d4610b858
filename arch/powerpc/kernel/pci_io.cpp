// Around the host controllers: configuration access before a bus exists
// (the early accessors, through a scratch bus), the translation between
// port numbers, virtual addresses and CPU addresses of the I/O windows, the
// legacy I/O and memory access of the PCI files, and system call 200.
#include <orvek/arch/pci-bridge.h>
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/printk.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/syscalls.h>

namespace orvek {

namespace {

// Lets early code use the ordinary configuration helpers by pointing one static bus at the wanted
// controller, and converts between port numbers, virtual addresses and CPU addresses of the I/O
// windows. The conversions rest on io_offset, so a port number here already includes the distance
// of its controller's window from isa_io_base. Lookups by address or bus number walk
// pci_controller_list and take the first match. Legacy port reads and writes share one check of
// window, width and alignment, while the mmap path does its own. The static bus is refilled for
// each early access, so such accesses must run one at a time.
int null_read_config(pci_bus*, unsigned int, int, int, u32*) { return PCIBIOS_DEVICE_NOT_FOUND; }
int null_write_config(pci_bus*, unsigned int, int, int, u32) { return PCIBIOS_DEVICE_NOT_FOUND; }

// Stands in when there is no controller: the access ends in PCIBIOS_DEVICE_NOT_FOUND instead of
// reading config_ops through a null pointer.
pci_config_ops null_pci_ops = {
    .read = null_read_config,
    .write = null_write_config,
};

// The scratch bus of the early accessors: only its number, controller and
// ops are filled before each access.
pci_bus early_bus;

// The result is valid only until the next call, which overwrites the same object; use it at once
// and keep no pointer to it.
pci_bus* fake_pci_bus(pci_controller* hose, int busnr)
{
    if (!hose)
        printk(KERN_ERR "Can't find hose for PCI bus %d!\n", busnr);
    // Only the low 8 bits are kept: bus 0x101 would be addressed as bus 1.
    early_bus.number = u8(busnr);
    early_bus.sysdata = hose;
    early_bus.ops = hose ? hose->config_ops : &null_pci_ops;
    return &early_bus;
}

// A window mapped at isa_io_base + 0x10000 has offset 0x10000, so port 0x3f8 on that bus is port
// 0x103f8 in the kernel's numbering.
resource_size_t io_offset(const pci_controller* hose)
{
    return resource_size_t(reinterpret_cast<unsigned long>(hose->io_virt_base) - isa_io_base);
}

}  // namespace

int early_read_config_byte(pci_controller* hose, int bus, int devfn, int offset, u8* val)
{
    return pci_bus_read_config_byte(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_read_config_word(pci_controller* hose, int bus, int devfn, int offset, u16* val)
{
    return pci_bus_read_config_word(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_read_config_dword(pci_controller* hose, int bus, int devfn, int offset, u32* val)
{
    return pci_bus_read_config_dword(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_write_config_byte(pci_controller* hose, int bus, int devfn, int offset, u8 val)
{
    return pci_bus_write_config_byte(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_write_config_word(pci_controller* hose, int bus, int devfn, int offset, u16 val)
{
    return pci_bus_write_config_word(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_write_config_dword(pci_controller* hose, int bus, int devfn, int offset, u32 val)
{
    return pci_bus_write_config_dword(fake_pci_bus(hose, bus), unsigned(devfn), offset, val);
}
int early_find_capability(pci_controller* hose, int bus, int devfn, int cap)
{
    return pci_bus_find_capability(fake_pci_bus(hose, bus), unsigned(devfn), cap);
}

// With io_phys_base 0xe1000000 and an offset of 0x10000, address 0xe1000010 gives port 0x10010.
// Failure is ~0ul because 0 is a valid port.
unsigned long pci_address_to_pio(phys_addr_t address)
{
    for (pci_controller& hose : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
        resource_size_t size = resource_size(&hose.io_resource);
        if (address >= hose.io_phys_base && address < hose.io_phys_base + size)
            return static_cast<unsigned long>(io_offset(&hose) + (address - hose.io_phys_base));
    }
    return ~0ul;
}

bool pcibios_vaddr_is_ioport(void __iomem* address)
{
    auto a = reinterpret_cast<unsigned long>(address);
    for (pci_controller& hose : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
        resource_size_t size = resource_size(&hose.io_resource);
        auto base = reinterpret_cast<unsigned long>(hose.io_virt_base);
        if (a >= base && a < base + size)
            return true;
    }
    return false;
}

// No mapping is made, since the windows are already mapped; the length is ignored and ioport_unmap
// has nothing to undo.
void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(isa_io_base + port); }
void ioport_unmap(void __iomem*) {}

void pci_iounmap(pci_dev*, void __iomem* addr)
{
    // Port addresses point into a controller's permanent window, which other port users still
    // need, so only other mappings reach iounmap.
    if (pcibios_vaddr_is_ioport(addr))
        return;
    iounmap(addr);
}

int pci_iobar_pfn(pci_dev* pdev, int bar, vm_area_struct* vma)
{
    pci_controller* hose = pci_bus_to_host(pdev->bus);
    if (!hose)
        return -EINVAL;
    resource_size_t ioaddr = pci_resource_start(pdev, bar);
    // The BAR start is a kernel port number, so the controller's offset comes off before the CPU
    // base goes on. Start 0x11000, offset 0x10000 and io_phys_base 0xe1000000 give 0xe1001000. The
    // sum is added to vm_pgoff, which keeps the caller's page offset within the BAR.
    vma->vm_pgoff += (ioaddr + hose->io_phys_base - io_offset(hose)) >> PAGE_SHIFT;
    return 0;
}

void pci_resource_to_user(const pci_dev* dev, int, const resource* rsrc, resource_size_t* start,
                          resource_size_t* end)
{
    pci_bus_region region;
    // User space sees I/O ranges as bus addresses, without the kernel's port offset; other ranges
    // go out unchanged as CPU addresses.
    if (rsrc->flags & IORESOURCE_IO) {
        pcibios_resource_to_bus(dev->bus, &region, const_cast<resource*>(rsrc));
        *start = resource_size_t(region.start);
        *end = resource_size_t(region.end);
        return;
    }
    *start = rsrc->start;
    *end = rsrc->end;
}

int pci_proc_domain(pci_bus* bus)
{
    if (!pci_has_flag(PCI_ENABLE_PROC_DOMAINS))
        return 0;
    // In compatibility mode domain 0 keeps the path without a domain number, and the other domains
    // show theirs.
    if (pci_has_flag(PCI_COMPAT_DOMAIN_0))
        return pci_domain_nr(bus) != 0;
    return 1;
}

namespace {

// The port's virtual address, or -ENXIO/-EINVAL.
int legacy_port_address(pci_bus* bus, loff_t port, size_t size, volatile u8** addr)
{
    pci_controller* hose = pci_bus_to_host(bus);
    if (!(hose->io_resource.flags & IORESOURCE_IO))
        return -ENXIO;
    loff_t p = port + loff_t(io_offset(hose));
    // Both ends are inclusive: a 4-byte access at end - 3 still fits, one at end - 2 does not.
    if (p < loff_t(hose->io_resource.start) || p + loff_t(size) - 1 > loff_t(hose->io_resource.end))
        return -ENXIO;
    if (size != 1 && size != 2 && size != 4)
        return -EINVAL;
    // Alignment is tested on the port as the caller gave it, before the window offset is added.
    if ((size == 2 && (port & 1)) || (size == 4 && (port & 3)))
        return -EINVAL;
    *addr = reinterpret_cast<volatile u8*>(isa_io_base + static_cast<unsigned long>(p));
    return 0;
}

}  // namespace

// Success returns the width in bytes, so callers must test for a negative result, not for nonzero.
int pci_legacy_read(pci_bus* bus, loff_t port, u32* val, size_t size)
{
    volatile u8* addr;
    int ret = legacy_port_address(bus, port, size, &addr);
    if (ret)
        return ret;
    // Earlier accesses are ordered before the port read, and the rmb below keeps later loads
    // behind it.
    mb();
    switch (size) {
    case 1:
        *val = in_8(addr);
        break;
    case 2:
        *val = in_le16(reinterpret_cast<volatile u16*>(addr));
        break;
    default:
        *val = in_le32(reinterpret_cast<volatile u32*>(addr));
        break;
    }
    rmb();
    return int(size);
}

int pci_legacy_write(pci_bus* bus, loff_t port, u32 val, size_t size)
{
    volatile u8* addr;
    int ret = legacy_port_address(bus, port, size, &addr);
    if (ret)
        return ret;
    // The value comes as the 32-bit word read from the caller's buffer: a
    // narrower write takes its first bytes.
    switch (size) {
    case 1:
        // For caller bytes 12 34 56 78 the big-endian word is 0x12345678, and this writes 0x12;
        // the 2-byte case writes 0x1234.
        out_8(addr, u8(val >> 24));
        break;
    case 2:
        out_le16(reinterpret_cast<volatile u16*>(addr), u16(val >> 16));
        break;
    default:
        out_le32(reinterpret_cast<volatile u32*>(addr), val);
        break;
    }
    return int(size);
}

int pci_mmap_legacy_page_range(pci_bus* bus, vm_area_struct* vma, int mmap_state)
{
    pci_controller* hose = pci_bus_to_host(bus);
    // In 64 bits: a page offset of 2^20 or more reaches past 4 GB, and the
    // sums below must not wrap back into the window.
    u64 offset = u64(vma->vm_pgoff) << PAGE_SHIFT;
    u64 size = vma->vm_end - vma->vm_start;
    if (mmap_state == 1) {
        if (offset + size > hose->low_mem_size) {
            printk(KERN_DEBUG "Process %s (pid:%d) mapped non-existing PCI legacy memory for 0%04x:%02x\n",
                   current->comm, current->pid, pci_domain_nr(bus), bus->number);
            // A request beyond the legacy memory still succeeds: a shared mapping gets zero-filled
            // shmem pages, a private one is left without device pages.
            if (vma->vm_flags & VM_SHARED)
                return shmem_zero_setup(vma);
            return 0;
        }
        offset += hose->low_mem_phys;
    } else {
        // The window check uses the kernel's port numbering, but the mapping uses the bare offset.
        // With io_offset 0x10000, file offset 0 is checked as port 0x10000 and mapped at
        // io_phys_base.
        u64 roffset = offset + io_offset(hose);
        resource* rp = &hose->io_resource;
        if (!(rp->flags & IORESOURCE_IO))
            return -ENXIO;
        // rp->end is inclusive, hence the + 1; a mapping that ends exactly at the window's end is
        // accepted.
        if (roffset < rp->start || roffset + size > u64(rp->end) + 1)
            return -ENXIO;
        offset += hose->io_phys_base;
    }
    vma->vm_pgoff = static_cast<unsigned long>(offset >> PAGE_SHIFT);
    // Device registers must be neither cached nor accessed speculatively, so both bits are set
    // before the pages are mapped.
    vma->vm_page_prot |= _PAGE_NO_CACHE | _PAGE_GUARDED;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

long ksys_pciconfig_iobase(long which, unsigned long in_bus, unsigned long)
{
    pci_controller* hose = nullptr;
    for (pci_controller& h : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
        // Only bus numbers are compared, not domains: if two controllers cover the same number,
        // the first in the list answers.
        if (long(in_bus) >= h.first_bus && long(in_bus) <= h.last_bus) {
            hose = &h;
            break;
        }
    }
    if (!hose)
        return -ENODEV;
    switch (which) {
    case 0:
        return hose->first_bus;
    case 1:
        return long(hose->mem_offset[0]);
    case 2:
        return long(hose->io_phys_base);
    case 3:
        return long(isa_io_base);
    case 4:
        return long(isa_mem_base);
    }
    return -EOPNOTSUPP;
}

long sys_pciconfig_iobase(pt_regs* regs)
{
    return ksys_pciconfig_iobase(long(syscall_arg(regs, 0)), syscall_arg(regs, 1), syscall_arg(regs, 2));
}

}  // namespace orvek
