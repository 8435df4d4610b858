// Model of the SoC's PCI and PCI Express host controller: the indirect
// configuration address/data pair in front of a configuration-space model,
// the link state, and the outbound and inbound translation windows, whose
// registers are kept for the tests to read.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/pci_model.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct cycle {
    u8 bus, devfn;
    unsigned where;
};

// The cycle the address register selects, or false when it is not enabled.
bool decode(const host_fsl_pci* m, unsigned data_off, cycle* c)
{
    u32 a = m->cfg_addr;
    if (!(a & 0x80000000u))
        return false;
    c->bus = u8(a >> 16);
    c->devfn = u8(a >> 8);
    c->where = (a & 0xfc) + data_off;
    if (m->pcie)
        c->where |= ((a >> 24) & 0xf) << 8;
    return true;
}

bool link_blocks(const host_fsl_pci* m, const cycle& c)
{
    return m->pcie && !m->link_up && (c.bus != 0 || c.devfn != 0);
}

// Data register values are configuration bytes in little-endian order:
// the big-endian view the board's accessors expect swaps them.
u32 swap(u32 v, unsigned size)
{
    if (size == 4)
        return __builtin_bswap32(v);
    if (size == 2)
        return __builtin_bswap16(u16(v));
    return v;
}

u32 window_reg(u32 (*w)[5], unsigned count, u32 base, u32 offset, bool* hit)
{
    unsigned idx = (offset - base) / 0x20, reg = ((offset - base) % 0x20) / 4;
    *hit = idx < count && reg < 5;
    return *hit ? w[idx][reg] : 0;
}

u32 fsl_pci_read(void* dev, u32 offset, unsigned size)
{
    auto* m = static_cast<host_fsl_pci*>(dev);
    if (offset == 0x000)
        return m->cfg_addr;
    if (offset >= 0x004 && offset < 0x008) {
        cycle c;
        u32 v;
        if (!decode(m, offset - 4, &c) || link_blocks(m, c) ||
            !host_pci_cfg_read(&m->bus0, 0, c.bus, c.devfn, c.where, size, &v))
            return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
        return swap(v, size);
    }
    if (offset == 0xbf8)
        return m->block_rev;
    if (offset == 0xf14)
        return m->link_up ? 0x11u << 2 : 0;
    bool hit;
    if (offset >= 0xc00 && offset < 0xca0) {
        u32 v = window_reg(m->pow, 5, 0xc00, offset, &hit);
        if (hit)
            return v;
    }
    if (offset >= 0xd80 && offset < 0xe00) {
        u32 v = window_reg(m->piw, 4, 0xd80, offset, &hit);
        if (hit)
            return v;
    }
    return 0;
}

void fsl_pci_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* m = static_cast<host_fsl_pci*>(dev);
    if (offset == 0x000) {
        m->cfg_addr = value;
        m->addr_writes++;
        return;
    }
    if (offset >= 0x004 && offset < 0x008) {
        cycle c;
        if (decode(m, offset - 4, &c) && !link_blocks(m, c))
            host_pci_cfg_write(&m->bus0, 0, c.bus, c.devfn, c.where, size, swap(value, size));
        return;
    }
    if (offset >= 0xc00 && offset < 0xca0) {
        unsigned idx = (offset - 0xc00) / 0x20, reg = ((offset - 0xc00) % 0x20) / 4;
        if (idx < 5 && reg < 5)
            m->pow[idx][reg] = value;
        return;
    }
    if (offset >= 0xd80 && offset < 0xe00) {
        unsigned idx = (offset - 0xd80) / 0x20, reg = ((offset - 0xd80) % 0x20) / 4;
        if (idx < 4 && reg < 5)
            m->piw[idx][reg] = value;
    }
}

constexpr host_mmio_ops fsl_pci_ops = {fsl_pci_read, fsl_pci_write};

}  // namespace

int host_fsl_pci_init(host_fsl_pci* m, phys_addr_t base, bool pcie)
{
    memset(m, 0, sizeof *m);
    m->base = base;
    m->pcie = pcie;
    m->link_up = true;
    m->block_rev = pcie ? 0x02080300 : 0x02010200;
    if (pcie) {
        // The root complex: a bridge header whose class reads as a
        // processor's until the early quirk corrects it.
        m->root.secondary = &m->below;
        host_pci_function_init(&m->root, 0x1957, 0x0070, 0x0b200010, 1);
        host_pci_add_pcie_cap(&m->root, 4, 0x1, false, 0);
        m->root.ext_cfg = true;
        host_pci_set_bar(&m->root, 0, 0x100000, 0);  // the registers in PCI space
    } else {
        host_pci_function_init(&m->root, 0x1957, 0x0030, 0x0b200010, 0);
        host_pci_set_bar(&m->root, 0, 0x100000, 0);
        // The bus function register, whose bit 0x400 turns streaming off.
        for (unsigned i = 0; i < 4; ++i)
            m->root.wmask[0x44 + i] = 0xff;
    }
    m->bus0.fn[0] = &m->root;
    return host_mmio_register(base, HOST_FSL_PCI_SIZE, &fsl_pci_ops, m);
}

void host_fsl_pci_remove(host_fsl_pci* m) { host_mmio_unregister(m->base); }

host_pci_segment* host_fsl_pci_devices(host_fsl_pci* m) { return m->pcie ? &m->below : &m->bus0; }

}  // namespace orvek
