// Configuration access through a controller's indirect address/data register
// pair: the address word selects bus, device, function and register (type-1
// cycles for buses behind the first), the data register moves the value
// little-endian.
#include <orvek/arch/machdep.h>
#include <orvek/arch/page.h>
#include <orvek/arch/pci-bridge.h>
#include <orvek/io.h>

namespace orvek {

namespace {

// The address word of one access, or false when the flags or the board hide
// the device.
bool indirect_address(pci_controller* hose, unsigned char bus_number, unsigned int devfn, int offset, u32* word)
{
    if (hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK) {
        if (bus_number != hose->first_bus || devfn != 0)
            return false;
    }
    if (ppc_md.pci_config_exclude && ppc_md.pci_config_exclude(hose, bus_number, u8(devfn)))
        return false;
    u8 cfg_type = 0;
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_SET_CFG_TYPE) && bus_number != hose->first_bus)
        cfg_type = 1;
    u8 bus_no = bus_number == hose->first_bus ? u8(hose->self_bus) : bus_number;
    u32 reg = (hose->indirect_type & PPC_INDIRECT_TYPE_EXT_REG) ? u32((offset & 0xf00) << 16) | (offset & 0xfc)
                                                                : u32(offset & 0xfc);
    *word = 0x80000000u | (u32(bus_no) << 16) | (devfn << 8) | reg | cfg_type;
    return true;
}

void write_address(pci_controller* hose, u32 word)
{
    if (hose->indirect_type & PPC_INDIRECT_TYPE_BIG_ENDIAN)
        out_be32(hose->cfg_addr, word);
    else
        out_le32(hose->cfg_addr, word);
}

}  // namespace

int __indirect_read_config(pci_controller* hose, unsigned char bus_number, unsigned int devfn, int offset, int len,
                           u32* val)
{
    u32 word;
    if (!indirect_address(hose, bus_number, devfn, offset, &word))
        return PCIBIOS_DEVICE_NOT_FOUND;
    write_address(hose, word);
    volatile u8* cfg_data = hose->cfg_data + (offset & 3);
    switch (len) {
    case 1:
        *val = in_8(cfg_data);
        break;
    case 2:
        *val = in_le16(reinterpret_cast<volatile u16*>(cfg_data));
        break;
    default:
        *val = in_le32(reinterpret_cast<volatile u32*>(cfg_data));
        break;
    }
    return PCIBIOS_SUCCESSFUL;
}

int indirect_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val)
{
    return __indirect_read_config(pci_bus_to_host(bus), bus->number, devfn, offset, len, val);
}

int indirect_write_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32 val)
{
    pci_controller* hose = pci_bus_to_host(bus);
    u32 word;
    if (!indirect_address(hose, bus->number, devfn, offset, &word))
        return PCIBIOS_DEVICE_NOT_FOUND;
    write_address(hose, word);
    volatile u8* cfg_data = hose->cfg_data + (offset & 3);
    // The primary bus register of the root must keep 0 in its low byte on
    // some bridges.
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS) && offset == PCI_PRIMARY_BUS &&
        bus->number == hose->first_bus)
        val &= 0xffffff00u;
    // Writes of the cache-line-size register must write 0 on bridges whose
    // memory-read-multiple is broken.
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_BROKEN_MRM) && offset == PCI_CACHE_LINE_SIZE)
        val &= ~0xffu;
    switch (len) {
    case 1:
        out_8(cfg_data, u8(val));
        break;
    case 2:
        out_le16(reinterpret_cast<volatile u16*>(cfg_data), u16(val));
        break;
    default:
        out_le32(reinterpret_cast<volatile u32*>(cfg_data), val);
        break;
    }
    return PCIBIOS_SUCCESSFUL;
}

namespace {

pci_config_ops indirect_pci_ops = {
    .read = indirect_read_config,
    .write = indirect_write_config,
};

}  // namespace

void setup_indirect_pci(pci_controller* hose, resource_size_t cfg_addr, resource_size_t cfg_data, u32 flags)
{
    resource_size_t base = cfg_addr & ~resource_size_t(PAGE_SIZE - 1);
    auto* mbase = static_cast<u8*>(ioremap(base, PAGE_SIZE));
    hose->cfg_addr = reinterpret_cast<volatile u32*>(mbase + (cfg_addr & (PAGE_SIZE - 1)));
    if ((cfg_data & ~resource_size_t(PAGE_SIZE - 1)) != base)
        mbase = static_cast<u8*>(ioremap(cfg_data & ~resource_size_t(PAGE_SIZE - 1), PAGE_SIZE));
    hose->cfg_data = mbase + (cfg_data & (PAGE_SIZE - 1));
    hose->config_ops = &indirect_pci_ops;
    hose->indirect_type = flags;
}

}  // namespace orvek
