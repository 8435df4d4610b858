// Configuration spaces of PCI functions and bridges built from tables, and
// the routing of configuration cycles through the bridges' bus registers.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/arch/time.h>
#include <orvek/host/pci_model.h>
#include <orvek/string.h>

namespace orvek {

namespace {

void set_mask(u8* m, unsigned where, unsigned size, u64 bits)
{
    for (unsigned i = 0; i < size; i++)
        m[where + i] = u8(bits >> (8 * i));
}

bool is_bridge(const host_pci_function* f)
{
    u8 type = f->cfg[0x0e] & 0x7f;
    return type == 1 || type == 2;
}

unsigned cap_list_start(const host_pci_function* f) { return (f->cfg[0x0e] & 0x7f) == 2 ? 0x14 : 0x34; }

// The function a cycle reaches from `seg` (bus number seg_bus), or null.
host_pci_function* route(host_pci_segment* seg, unsigned seg_bus, u8 bus, u8 devfn, int depth)
{
    if (!seg || depth > 256)
        return nullptr;
    if (bus == seg_bus)
        return seg->fn[devfn];
    for (host_pci_function* f : seg->fn) {
        if (!f || !is_bridge(f) || !f->secondary)
            continue;
        u8 sec = f->cfg[0x19], sub = f->cfg[0x1a];
        // A bridge forwards only the buses its numbers name, and never the
        // bus it sits on.
        if (sec <= seg_bus || bus < sec || bus > sub)
            continue;
        return route(f->secondary, sec, bus, devfn, depth + 1);
    }
    return nullptr;
}

}  // namespace

u32 host_pci_get(const host_pci_function* f, unsigned where, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++)
        v |= u32(f->cfg[where + i]) << (8 * i);
    return v;
}

void host_pci_put(host_pci_function* f, unsigned where, unsigned size, u32 val)
{
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++)
        f->cfg[where + i] = u8(val >> (8 * i));
}

void host_pci_function_init(host_pci_function* f, u16 vendor, u16 device, u32 class_rev, u8 hdr_type)
{
    host_pci_segment* secondary = f->secondary;
    memset(f, 0, sizeof *f);
    f->secondary = secondary;
    host_pci_put(f, 0x00, 2, vendor);
    host_pci_put(f, 0x02, 2, device);
    host_pci_put(f, 0x08, 4, class_rev);
    f->cfg[0x0e] = hdr_type;
    set_mask(f->wmask, 0x04, 2, 0x0547);
    set_mask(f->w1c, 0x06, 2, 0xf900);
    f->wmask[0x0c] = 0xff;
    f->wmask[0x0d] = 0xff;
    f->wmask[0x3c] = 0xff;
    f->next_cap = 0x40;
    switch (hdr_type & 0x7f) {
    case 1:
        set_mask(f->wmask, 0x18, 4, 0xffffffff);
        // A 32-bit I/O window and a 64-bit prefetchable window.
        f->cfg[0x1c] = f->cfg[0x1d] = 0x01;
        set_mask(f->wmask, 0x1c, 2, 0xf0f0);
        set_mask(f->w1c, 0x1e, 2, 0xf900);
        set_mask(f->wmask, 0x20, 4, 0xfff0fff0);
        host_pci_put(f, 0x24, 4, 0x00010001);
        set_mask(f->wmask, 0x24, 4, 0xfff0fff0);
        set_mask(f->wmask, 0x28, 8, ~0ull);
        set_mask(f->wmask, 0x2c, 4, 0xffffffff);
        set_mask(f->wmask, 0x30, 4, 0xffffffff);
        set_mask(f->wmask, 0x3e, 2, 0x0fff);
        break;
    case 2:
        set_mask(f->wmask, 0x18, 4, 0xffffffff);
        set_mask(f->wmask, 0x3e, 2, 0x07ff);
        f->next_cap = 0x80;
        break;
    }
}

void host_pci_set_bar(host_pci_function* f, int bar, u64 size, u32 flags)
{
    unsigned reg = 0x10 + 4 * unsigned(bar);
    if (!size) {
        host_pci_put(f, reg, 4, 0);
        set_mask(f->wmask, reg, 4, 0);
        return;
    }
    if (flags & HOST_PCI_BAR_IO) {
        host_pci_put(f, reg, 4, 0x1);
        set_mask(f->wmask, reg, 4, u32(~(size - 1)) & ~0x3u);
        return;
    }
    host_pci_put(f, reg, 4, flags & 0xe);
    if (flags & HOST_PCI_BAR_MEM64) {
        set_mask(f->wmask, reg, 4, size > 0xffffffffull ? 0 : u32(~(size - 1)) & ~0xfu);
        host_pci_put(f, reg + 4, 4, 0);
        set_mask(f->wmask, reg + 4, 4, u32(~(size - 1) >> 32));
        return;
    }
    set_mask(f->wmask, reg, 4, u32(~(size - 1)) & ~0xfu);
}

void host_pci_set_rom(host_pci_function* f, u32 size)
{
    unsigned reg = (f->cfg[0x0e] & 0x7f) == 1 ? 0x38 : 0x30;
    set_mask(f->wmask, reg, 4, size ? ((~(size - 1)) & 0xfffff800u) | 1u : 0);
}

u8 host_pci_add_cap(host_pci_function* f, u8 id, const u8* body, unsigned len)
{
    u8 off = f->next_cap;
    f->cfg[off] = id;
    f->cfg[off + 1] = 0;
    if (body)
        memcpy(&f->cfg[off + 2], body, len);
    unsigned link = cap_list_start(f);
    while (f->cfg[link])
        link = f->cfg[link] + 1u;
    f->cfg[link] = off;
    f->cfg[0x06] |= 0x10;
    f->next_cap = u8((off + 2 + len + 3) & ~3u);
    return off;
}

u16 host_pci_add_ext_cap(host_pci_function* f, u16 id, u8 ver, const u8* body, unsigned len)
{
    f->ext_cfg = true;
    u16 off = f->next_ext_cap ? f->next_ext_cap : 0x100;
    host_pci_put(f, off, 4, u32(id) | (u32(ver & 0xf) << 16));
    if (body)
        memcpy(&f->cfg[off + 4], body, len);
    if (off != 0x100) {
        // Link the last header of the chain to this one.
        unsigned pos = 0x100;
        for (;;) {
            u32 hdr = host_pci_get(f, pos, 4);
            unsigned next = (hdr >> 20) & 0xffc;
            if (!next)
                break;
            pos = next;
        }
        host_pci_put(f, pos, 4, (host_pci_get(f, pos, 4) & 0x000fffff) | (u32(off) << 20));
    }
    f->next_ext_cap = u16((off + 4 + len + 3) & ~3u);
    return off;
}

u8 host_pci_add_pcie_cap(host_pci_function* f, int type, u32 devcap, bool slot, u32 sltcap)
{
    u8 body[0x3a] = {};
    u16 flags = u16(2 | (type << 4) | (slot ? 0x100 : 0));
    body[0] = u8(flags);
    body[1] = u8(flags >> 8);
    u8 off = host_pci_add_cap(f, 0x10, body, sizeof body);
    host_pci_put(f, off + 0x04, 4, devcap);
    set_mask(f->wmask, off + 0x08, 2, 0x7fff);
    set_mask(f->w1c, off + 0x0a, 2, 0x000f);
    bool down = type == 4 || type == 6 || type == 8;
    host_pci_put(f, off + 0x0c, 4, 0x11 | (down ? 0x00100000u : 0));
    set_mask(f->wmask, off + 0x10, 2, 0x0fff);
    host_pci_put(f, off + 0x12, 2, 0x0011 | (down ? 0x2000 : 0));
    if (slot) {
        host_pci_put(f, off + 0x14, 4, sltcap);
        set_mask(f->wmask, off + 0x18, 2, 0xffff);
        host_pci_put(f, off + 0x1a, 2, 0x0040);
        set_mask(f->w1c, off + 0x1a, 2, 0x011f);
    }
    if (type == 4)
        set_mask(f->wmask, off + 0x1c, 2, 0x001f);
    set_mask(f->wmask, off + 0x28, 2, 0xffff);
    set_mask(f->wmask, off + 0x30, 2, 0xffff);
    return off;
}

bool host_pci_cfg_read(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                       u32* val)
{
    host_pci_function* f = route(root, root_bus, bus, devfn, 0);
    if (!f)
        return false;
    f->reads++;
    if (where >= 256 && !f->ext_cfg) {
        *val = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
        return true;
    }
    if (where < 4 && get_tb() < f->crs_until) {
        // Retry status: the vendor ID reads 0x0001 until the function is ready.
        u32 crs = 0xffff0001u >> (8 * where);
        *val = size == 4 ? crs : crs & ((1u << (8 * size)) - 1);
        return true;
    }
    *val = host_pci_get(f, where, size);
    return true;
}

bool host_pci_cfg_write(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                        u32 val)
{
    host_pci_function* f = route(root, root_bus, bus, devfn, 0);
    if (!f)
        return false;
    f->writes++;
    if (where >= 256 && !f->ext_cfg)
        return true;
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++) {
        unsigned w = where + i;
        u8 b = u8(val >> (8 * i));
        u8 v = u8((f->cfg[w] & ~f->wmask[w]) | (b & f->wmask[w]));
        v = u8(v & ~(b & f->w1c[w]));
        f->cfg[w] = v;
    }
    return true;
}

}  // namespace orvek
