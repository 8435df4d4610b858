// Finding capabilities in configuration space: the standard and the
// extended lists, vendor-specific and designated vendor-specific entries,
// the serial number and HyperTransport capabilities. The walks are bounded,
// so that a looping list ends.
#include "pci.h"

#include <orvek/bitops.h>
#include <orvek/export.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// The 192 bytes from 0x40 to 0xff hold at most 48 dword-aligned entries, so a list without a loop
// fits this budget.
constexpr int PCI_FIND_CAP_TTL = 48;

// pos is the address of a pointer byte, not of a capability: the first read replaces it with the
// entry pointed to. Callers pass the list-head register, or a capability's address plus 1. ttl is
// the caller's, so that several calls can share one budget.
u8 pci_find_next_cap_ttl(pci_bus* bus, unsigned devfn, u8 pos, int cap, int* ttl)
{
    u8 id;
    u16 ent;
    pci_bus_read_config_byte(bus, devfn, pos, &pos);
    while ((*ttl)--) {
        // The standard header fills the space below 0x40, so a smaller pointer, 0 included, ends
        // the list.
        if (pos < 0x40)
            break;
        pos &= ~3;
        // One word brings both fields: 0x5005 is ID 0x05 with the next entry at 0x50.
        pci_bus_read_config_word(bus, devfn, pos, &ent);
        id = u8(ent & 0xff);
        // An ID of all ones is what a device that doesn't answer reads as.
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos = u8(ent >> 8);
    }
    return 0;
}

u8 pci_find_next_cap(pci_bus* bus, unsigned devfn, u8 pos, int cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    return pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns the offset of the register holding the list head, not of the first capability; 0 when
// the status register reports no list or the header type is unknown.
u8 pci_find_cap_start(pci_bus* bus, unsigned devfn, u8 hdr_type)
{
    u16 status;
    pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    }
    return 0;
}

}  // namespace

// Works from bus and devfn alone, so it reads the header type itself and masks off the
// multifunction bit before choosing the list head.
u8 pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap)
{
    u8 hdr_type;
    pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
    u8 pos = pci_find_cap_start(bus, devfn, hdr_type & PCI_HEADER_TYPE_MASK);
    if (pos)
        pos = pci_find_next_cap(bus, devfn, pos, cap);
    return pos;
}

u8 pci_find_capability(pci_dev* dev, int cap)
{
    u8 pos = pci_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    if (pos)
        pos = pci_find_next_cap(dev->bus, dev->devfn, pos, cap);
    return pos;
}

u8 pci_find_next_capability(pci_dev* dev, u8 pos, int cap)
{
    return pci_find_next_cap(dev->bus, dev->devfn, u8(pos + 1), cap);
}

u16 pci_find_next_ext_capability(pci_dev* dev, u16 start, int cap)
{
    // Each entry takes at least 8 bytes, so (4096 - 256) / 8 = 480 visits cover a full list.
    int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
    u16 pos = start ? start : PCI_CFG_SPACE_SIZE;
    if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    u32 header;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
        return 0;
    if (header == 0)
        return 0;
    while (ttl-- > 0) {
        // With a nonzero start, the first header read is that of the start entry itself, which
        // must be passed over or the search would return it again. With start 0, the entry at
        // 0x100 can match.
        if (int(header & 0xffff) == cap && pos != start)
            return pos;
        // The top 12 bits are the next offset: 0x14010001 is ID 1, version 1, next entry at 0x140.
        // An offset below 0x100 ends the list.
        pos = u16((header >> 20) & 0xffc);
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
            break;
    }
    return 0;
}

u16 pci_find_ext_capability(pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

u16 pci_find_vsec_capability(pci_dev* dev, u16 vendor, int cap)
{
    // Vendor-specific IDs are numbered by each vendor, so cap means nothing on another vendor's
    // device.
    if (vendor != dev->vendor)
        return 0;
    u16 vsec = 0;
    while ((vsec = pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR))) {
        u32 header;
        if (pci_read_config_dword(dev, vsec + 4, &header) == PCIBIOS_SUCCESSFUL && int(header & 0xffff) == cap)
            return vsec;
    }
    return 0;
}

u16 pci_find_dvsec_capability(pci_dev* dev, u16 vendor, u16 dvsec)
{
    for (u16 pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DVSEC); pos;
         pos = pci_find_next_ext_capability(dev, pos, PCI_EXT_CAP_ID_DVSEC)) {
        // These entries carry their own vendor ID, which may differ from the device's, so both
        // words are compared and dev->vendor isn't consulted.
        u16 v, id;
        pci_read_config_word(dev, pos + PCI_DVSEC_HEADER1, &v);
        pci_read_config_word(dev, pos + PCI_DVSEC_HEADER2, &id);
        if (vendor == v && dvsec == id)
            return pos;
    }
    return 0;
}

u64 pci_get_dsn(pci_dev* dev)
{
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN);
    if (!pos)
        return 0;
    u32 dword;
    // The low half comes first: 0x55667788 at +4 and 0x11223344 at +8 give 0x1122334455667788.
    pci_read_config_dword(dev, pos + 4, &dword);
    u64 dsn = dword;
    pci_read_config_dword(dev, pos + 8, &dword);
    return dsn | (u64(dword) << 32);
}

namespace {

// HyperTransport capabilities share ID 8 and tell their kind by the top
// bits of byte 3: three bits for slave and host, five for the others. One
// budget of visits covers the whole search.
u8 pci_find_next_ht_cap(pci_dev* dev, u8 pos, int ht_cap)
{
    int ttl = PCI_FIND_CAP_TTL;
    u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? 0xe0 : 0xf8;
    pos = pci_find_next_cap_ttl(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, &ttl);
    while (pos) {
        u8 cap;
        if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
            return 0;
        // The bits below the mask belong to other fields: byte 0x2b under mask 0xe0 compares as
        // 0x20.
        if ((cap & mask) == ht_cap)
            return pos;
        pos = pci_find_next_cap_ttl(dev->bus, dev->devfn, u8(pos + 1), PCI_CAP_ID_HT, &ttl);
    }
    return 0;
}

}  // namespace

// pos is a capability found earlier, so its next pointer sits at pos + 1; pci_find_ht_capability
// instead passes the list-head register as it is.
u8 pci_find_next_ht_capability(pci_dev* dev, u8 pos, int ht_cap)
{
    return pci_find_next_ht_cap(dev, u8(pos + 1), ht_cap);
}

u8 pci_find_ht_capability(pci_dev* dev, int ht_cap)
{
    u8 pos = pci_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    return pos ? pci_find_next_ht_cap(dev, pos, ht_cap) : 0;
}

EXPORT_SYMBOL_GPL(pci_bus_find_capability);
EXPORT_SYMBOL(pci_find_capability);
EXPORT_SYMBOL_GPL(pci_find_next_capability);
EXPORT_SYMBOL_GPL(pci_find_next_ext_capability);
EXPORT_SYMBOL_GPL(pci_find_ext_capability);
EXPORT_SYMBOL_GPL(pci_find_vsec_capability);
EXPORT_SYMBOL_GPL(pci_find_dvsec_capability);
EXPORT_SYMBOL(pci_get_dsn);
EXPORT_SYMBOL_GPL(pci_find_next_ht_capability);
EXPORT_SYMBOL_GPL(pci_find_ht_capability);

}  // namespace orvek
