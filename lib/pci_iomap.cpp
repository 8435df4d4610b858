// Mapping PCI BARs.
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/pci.h>

namespace orvek {

namespace {

// Turns part of a PCI BAR into a pointer usable with the I/O accessors, choosing port or memory
// mapping by the BAR's resource flags. The public mapping calls differ just in their offset and in
// asking for write combining, and get null when nothing can be mapped. The copy helpers move data
// to or from such a mapping in 32-bit accesses.
void* map_bar(pci_dev* dev, int bar, unsigned long offset, unsigned long maxlen, bool wc)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    unsigned long flags = pci_resource_flags(dev, bar);
    // Checked before the subtraction, which would otherwise wrap to a huge length.
    if (len <= offset || !start)
        return nullptr;
    len -= offset;
    start += offset;
    // A limit of 0 means the rest of the BAR: length 0x4000 at offset 0x1000 maps 0x3000 bytes.
    if (maxlen && len > maxlen)
        len = maxlen;
    if (flags & IORESOURCE_IO)
        return wc ? nullptr : ioport_map(start, len);
    if (flags & IORESOURCE_MEM)
        return wc ? ioremap_wc(start, len) : ioremap(start, len);
    return nullptr;
}

}  // namespace

void* pci_iomap_range(pci_dev* dev, int bar, unsigned long offset, unsigned long maxlen)
{
    return map_bar(dev, bar, offset, maxlen, false);
}

void* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void* pci_iomap_wc_range(pci_dev* dev, int bar, unsigned long offset, unsigned long maxlen)
{
    return map_bar(dev, bar, offset, maxlen, true);
}

void* pci_iomap_wc(pci_dev* dev, int bar, unsigned long maxlen) { return pci_iomap_wc_range(dev, bar, 0, maxlen); }

void __iowrite32_copy(void* to, const void* from, size_t count)
{
    volatile u32* dst = static_cast<volatile u32*>(to);
    const u32* src = static_cast<const u32*>(from);
    for (size_t i = 0; i < count; ++i)
        dst[i] = src[i];
}

void __ioread32_copy(void* to, const void* from, size_t count)
{
    u32* dst = static_cast<u32*>(to);
    const volatile u32* src = static_cast<const volatile u32*>(from);
    for (size_t i = 0; i < count; ++i)
        dst[i] = src[i];
}

// Counts are in units, not bytes: each 64-bit unit goes out as two 32-bit writes.
void __iowrite64_copy(void* to, const void* from, size_t count) { __iowrite32_copy(to, from, count * 2); }

}  // namespace orvek
