// Configuration spaces of PCI functions and bridges built from tables, and
// the routing of configuration cycles through the bridges' bus registers.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/arch/time.h>
#include <orvek/host/pci_model.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Stores bits low byte first and replaces the old mask for those bytes instead of adding to it.
// Unlike host_pci_put it has no bounds check, and size may be at most 8.
void set_mask(u8* m, unsigned where, unsigned size, u64 bits)
{
    for (unsigned i = 0; i < size; i++)
        m[where + i] = u8(bits >> (8 * i));
}

bool is_bridge(const host_pci_function* f)
{
    // Bit 7 of the header type is the multi-function flag, so 0x81 is still a bridge.
    u8 type = f->cfg[0x0e] & 0x7f;
    return type == 1 || type == 2;
}

// A CardBus bridge header keeps its capability pointer at 0x14, the other header types at 0x34.
unsigned cap_list_start(const host_pci_function* f) { return (f->cfg[0x0e] & 0x7f) == 2 ? 0x14 : 0x34; }

// The function a cycle reaches from `seg` (bus number seg_bus), or null.
host_pci_function* route(host_pci_segment* seg, unsigned seg_bus, u8 bus, u8 devfn, int depth)
{
    // The depth limit ends the walk if segments have been linked into a ring.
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
        // The first bridge whose range holds the bus decides; later ones are not tried. With
        // bridge numbers 1 to 3, a cycle for bus 2 enters the secondary segment as bus 1 and needs
        // another bridge there with secondary number 2.
        return route(f->secondary, sec, bus, devfn, depth + 1);
    }
    return nullptr;
}

}  // namespace

// Little-endian read of up to 4 bytes; those past the end of the space read as zero.
u32 host_pci_get(const host_pci_function* f, unsigned where, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++)
        v |= u32(f->cfg[where + i]) << (8 * i);
    return v;
}

// Writes the registers directly, past wmask and w1c. It is for building the space and for changes
// the device makes itself; software's writes go through host_pci_cfg_write.
void host_pci_put(host_pci_function* f, unsigned where, unsigned size, u32 val)
{
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++)
        f->cfg[where + i] = u8(val >> (8 * i));
}

void host_pci_function_init(host_pci_function* f, u16 vendor, u16 device, u32 class_rev, u8 hdr_type)
{
    // The link to the secondary segment may be set before this call and survives it. All else is
    // cleared, so BARs, capabilities and counters must be set up afterwards.
    host_pci_segment* secondary = f->secondary;
    memset(f, 0, sizeof *f);
    f->secondary = secondary;
    host_pci_put(f, 0x00, 2, vendor);
    host_pci_put(f, 0x02, 2, device);
    host_pci_put(f, 0x08, 4, class_rev);
    f->cfg[0x0e] = hdr_type;
    // wmask holds the bits software can change, w1c the bits cleared by writing a one. A bit in
    // neither is read-only.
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
        // The CardBus header runs past 0x40, so its capabilities start later.
        f->next_cap = 0x80;
        break;
    }
}

// size must be zero or a power of two, since ~(size - 1) gives the writable address bits. A
// 0x1000-byte memory BAR gets mask 0xfffff000, so writing all ones reads back its size. The type
// bits stay outside the mask and are read-only.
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
        // A 64-bit BAR also takes the next register, so bar + 1 must not be set separately. At 8
        // GiB the low half has no writable bits and the high half gets 0xfffffffe.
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
    // Bit 0 is the ROM enable and must be writable along with the address: a 64 KiB ROM gets
    // 0xffff0001.
    set_mask(f->wmask, reg, 4, size ? ((~(size - 1)) & 0xfffff800u) | 1u : 0);
}

// body starts after the two header bytes. The space is not checked, so the capabilities together
// must fit below offset 256.
u8 host_pci_add_cap(host_pci_function* f, u8 id, const u8* body, unsigned len)
{
    u8 off = f->next_cap;
    f->cfg[off] = id;
    f->cfg[off + 1] = 0;
    if (body)
        memcpy(&f->cfg[off + 2], body, len);
    // link is the offset of a pointer byte, first the header's and then byte 1 of each capability.
    // New entries go at the tail, so the list keeps the order of the calls.
    unsigned link = cap_list_start(f);
    while (f->cfg[link])
        link = f->cfg[link] + 1u;
    f->cfg[link] = off;
    f->cfg[0x06] |= 0x10;
    // Rounds up to the next dword: a 6-byte body at 0x40 ends at 0x48, a 7-byte one moves the next
    // capability to 0x4c.
    f->next_cap = u8((off + 2 + len + 3) & ~3u);
    return off;
}

u16 host_pci_add_ext_cap(host_pci_function* f, u16 id, u8 ver, const u8* body, unsigned len)
{
    // Without this flag, offsets from 256 up read as all ones and ignore writes.
    f->ext_cfg = true;
    // The extended list has no pointer in the header; it starts at 0x100 by definition, so the
    // first entry must go there.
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
        // The next offset sits in the top 12 bits; the ID and version below it are kept.
        host_pci_put(f, pos, 4, (host_pci_get(f, pos, 4) & 0x000fffff) | (u32(off) << 20));
    }
    f->next_ext_cap = u16((off + 4 + len + 3) & ~3u);
    return off;
}

u8 host_pci_add_pcie_cap(host_pci_function* f, int type, u32 devcap, bool slot, u32 sltcap)
{
    u8 body[0x3a] = {};
    // Capability version 2, the port type in bits 4 to 7 and the slot flag in bit 8. A root port
    // (type 4) with a slot gives 0x0142.
    u16 flags = u16(2 | (type << 4) | (slot ? 0x100 : 0));
    body[0] = u8(flags);
    body[1] = u8(flags >> 8);
    u8 off = host_pci_add_cap(f, 0x10, body, sizeof body);
    host_pci_put(f, off + 0x04, 4, devcap);
    // Bit 15 of Device Control is left out because it starts a function reset and is not stored;
    // host_pci_cfg_write looks for it in the written value.
    set_mask(f->wmask, off + 0x08, 2, 0x7fff);
    set_mask(f->w1c, off + 0x0a, 2, 0x000f);
    // These types have a link below them. They report link-active in Link Status and declare in
    // Link Capabilities that they can.
    bool down = type == 4 || type == 6 || type == 8;
    host_pci_put(f, off + 0x0c, 4, 0x11 | (down ? 0x00100000u : 0));
    set_mask(f->wmask, off + 0x10, 2, 0x0fff);
    host_pci_put(f, off + 0x12, 2, 0x0011 | (down ? 0x2000 : 0));
    if (slot) {
        host_pci_put(f, off + 0x14, 4, sltcap);
        set_mask(f->wmask, off + 0x18, 2, 0xffff);
        host_pci_put(f, off + 0x1a, 2, 0x0040);
        // Slot events are cleared by writing ones. The presence bit 0x0040 is not among them,
        // since it shows a state.
        set_mask(f->w1c, off + 0x1a, 2, 0x011f);
    }
    if (type == 4)
        set_mask(f->wmask, off + 0x1c, 2, 0x001f);
    set_mask(f->wmask, off + 0x28, 2, 0xffff);
    set_mask(f->wmask, off + 0x30, 2, 0xffff);
    f->pcie_cap = off;
    return off;
}

void host_pci_set_bridge_windows(host_pci_function* f, int io, int pref)
{
    // I/O: base above limit, the type in the low nibble of both.
    u8 io_type = io == HOST_PCI_WIN_32 ? 0x01 : 0x00;
    // A closed window has its base above its limit: 0xf0 and 0x00 decode to 0xf000 and 0x0fff.
    // With no window both bytes are zero and read-only, which is how software finds it missing.
    f->cfg[0x1c] = io ? u8(0xf0 | io_type) : 0;
    f->cfg[0x1d] = io_type;
    set_mask(f->wmask, 0x1c, 2, io ? 0xf0f0 : 0);
    host_pci_put(f, 0x30, 4, 0);
    set_mask(f->wmask, 0x30, 4, io == HOST_PCI_WIN_32 ? 0xffffffff : 0);
    host_pci_put(f, 0x20, 4, 0x0000fff0);
    set_mask(f->wmask, 0x20, 4, 0xfff0fff0);
    u16 pref_type = pref == HOST_PCI_WIN_64 ? 0x0001 : 0x0000;
    // The 64-bit type goes into the low nibble of both base and limit; the masks leave those
    // nibbles read-only.
    host_pci_put(f, 0x24, 4, pref ? (0x0000fff0u | pref_type | (u32(pref_type) << 16)) : 0);
    set_mask(f->wmask, 0x24, 4, pref ? 0xfff0fff0 : 0);
    host_pci_put(f, 0x28, 4, 0);
    host_pci_put(f, 0x2c, 4, 0);
    set_mask(f->wmask, 0x28, 8, pref == HOST_PCI_WIN_64 ? ~0ull : 0);
}

u8 host_pci_add_pm_cap(host_pci_function* f, u16 pmc, bool no_soft_reset)
{
    u8 body[6] = {u8(pmc), u8(pmc >> 8), u8(no_soft_reset ? 0x08 : 0), 0, 0, 0};
    u8 off = host_pci_add_cap(f, 0x01, body, sizeof body);
    // PME enable is writable, and PME status clearable, only if the capability claims PME from at
    // least one power state.
    u16 wm = 0x0003 | ((pmc & 0xf800) ? 0x0100 : 0);
    set_mask(f->wmask, off + 4u, 2, wm);
    set_mask(f->w1c, off + 4u, 2, (pmc & 0xf800) ? 0x8000 : 0);
    f->pm_cap = off;
    // The reset state is captured here. BARs or capabilities set up later need another snapshot,
    // or a reset will bring back the older values.
    host_pci_snapshot_reset_state(f);
    return off;
}

void host_pci_snapshot_reset_state(host_pci_function* f)
{
    // Covers the first 256 bytes, as 64 dwords; extended capabilities are not included.
    for (unsigned i = 0; i < 64; i++)
        f->reset_cfg[i] = host_pci_get(f, 4 * i, 4);
    f->has_reset_cfg = true;
}

namespace {

// The header as after a reset: all but the IDs, class and Status.
void reload_header(host_pci_function* f)
{
    if (!f->has_reset_cfg)
        return;
    // Dword 0 holds the IDs and dword 2 the class, so both are left alone. In dword 1 only the
    // Command half is reloaded.
    for (unsigned r = 1; r < 16; r++) {
        if (r == 2)
            continue;
        u32 keep = r == 1 ? 0xffff0000u : 0;
        host_pci_put(f, 4 * r, 4, (f->reset_cfg[r] & ~keep) | (host_pci_get(f, 4 * r, 4) & keep));
    }
    // Device Control is restored too. The shift picks the 16-bit half of the saved dword;
    // capabilities are dword-aligned, so it comes to zero.
    if (f->pcie_cap)
        host_pci_put(f, f->pcie_cap + 0x08u, 2, f->reset_cfg[(f->pcie_cap + 0x08u) / 4] >> (8 * ((f->pcie_cap + 8u) & 3)));
}

void reset_segment(host_pci_segment* seg, int depth)
{
    if (!seg || depth > 256)
        return;
    for (host_pci_function* f : seg->fn) {
        if (!f)
            continue;
        // Each function on the segment is reset, and bridges pass the reset on to the segment
        // behind them.
        host_pci_reset_function(f);
        if (is_bridge(f))
            reset_segment(f->secondary, depth + 1);
    }
}

}  // namespace

void host_pci_reset_function(host_pci_function* f)
{
    reload_header(f);
    f->resets++;
    // Until this time configuration cycles to the function fail as if nothing were there. With
    // reset_ready_ticks at 0 it answers at once.
    f->absent_until = get_tb() + f->reset_ready_ticks;
}

u16 host_pci_add_ari_cap(host_pci_function* f, u8 next_fn)
{
    u8 body[4] = {0, next_fn, 0, 0};
    return host_pci_add_ext_cap(f, 0x0e, 1, body, sizeof body);
}

u16 host_pci_add_acs_cap(host_pci_function* f, u16 cap_bits)
{
    u8 body[4] = {u8(cap_bits), u8(cap_bits >> 8), 0, 0};
    u16 off = host_pci_add_ext_cap(f, 0x0d, 1, body, sizeof body);
    // Only the controls whose capability bit is set can be switched on.
    set_mask(f->wmask, off + 6u, 2, cap_bits);
    return off;
}

u8 host_pci_add_ea_cap(host_pci_function* f, unsigned num_entries, const u32* dwords, unsigned ndwords)
{
    constexpr unsigned max_dwords = 48;  // what fits after the header's capabilities
    u8 body[2 + 4 * max_dwords] = {};
    // The entry count is taken as given and is not checked against ndwords, which is cut to
    // max_dwords below.
    body[0] = u8(num_entries & 0x3f);
    ndwords = ndwords < max_dwords ? ndwords : max_dwords;
    for (unsigned i = 0; i < ndwords; i++)
        for (unsigned b = 0; b < 4; b++)
            body[2 + 4 * i + b] = u8(dwords[i] >> (8 * b));
    return host_pci_add_cap(f, 0x14, body, 2 + 4 * ndwords);
}

namespace {

// Whether BAR `bar` of f (6: the ROM) decodes addr; the BAR register count
// it took (2 for a 64-bit BAR) in *regs.
bool bar_decodes(const host_pci_function* f, int bar, u64 addr, bool io, int* regs)
{
    *regs = 1;
    u8 type = f->cfg[0x0e] & 0x7f;
    unsigned reg;
    if (bar == 6) {
        reg = type == 1 ? 0x38 : 0x30;
        u32 val = host_pci_get(f, reg, 4), wm;
        memcpy(&wm, &f->wmask[reg], 4);
        u32 mask = wm & 0xfffff800u;
        // The ROM decodes only with its enable bit set. A zero mask means there is no ROM.
        return !io && mask && (val & 1) && addr <= 0xffffffffull && (u32(addr) & mask) == (val & mask);
    }
    reg = 0x10 + 4 * unsigned(bar);
    u32 val = host_pci_get(f, reg, 4), wm;
    memcpy(&wm, &f->wmask[reg], 4);
    if (!wm)
        return false;
    if (val & 1) {
        u32 mask = wm & ~0x3u;
        return io && addr <= 0xffffffffull && (u32(addr) & mask) == (val & mask);
    }
    // The upper half of a 64-bit BAR is consumed here. The caller steps by *regs, so that half is
    // not taken for a BAR of its own. The last register has no partner, hence bar < 5.
    if ((val & 6) == 4 && bar < 5) {
        *regs = 2;
        u32 hi = host_pci_get(f, reg + 4, 4), wm_hi;
        memcpy(&wm_hi, &f->wmask[reg + 4], 4);
        u64 mask = (u64(wm_hi) << 32) | (wm & ~0xfu);
        u64 base = ((u64(hi) << 32) | val) & mask;
        return !io && (addr & mask) == base;
    }
    u32 mask = wm & ~0xfu;
    return !io && addr <= 0xffffffffull && (u32(addr) & mask) == (val & mask);
}

bool window_holds(const host_pci_function* f, u64 addr, bool io)
{
    if (io) {
        if (!f->wmask[0x1c] && !f->cfg[0x1c])
            return false;
        bool type32 = (f->cfg[0x1c] & 0xf) == 1;
        // I/O windows have 4 KiB granularity and the limit includes its whole block: bytes 0x20
        // and 0x30 cover 0x2000 to 0x3fff.
        u64 base = u64(f->cfg[0x1c] & 0xf0) << 8, limit = (u64(f->cfg[0x1d] & 0xf0) << 8) | 0xfff;
        if (type32) {
            base |= u64(host_pci_get(f, 0x30, 2)) << 16;
            limit |= u64(host_pci_get(f, 0x32, 2)) << 16;
        }
        return base <= limit && addr >= base && addr <= limit;
    }
    u64 base = u64(host_pci_get(f, 0x20, 2) & 0xfff0) << 16;
    // Memory windows work in 1 MiB blocks: base 0xe000 and limit 0xe010 cover 0xe0000000 to
    // 0xe01fffff.
    u64 limit = (u64(host_pci_get(f, 0x22, 2) & 0xfff0) << 16) | 0xfffff;
    if (base <= limit && addr >= base && addr <= limit)
        return true;
    // Registers that are zero and read-only mean no prefetchable window. Without this test they
    // would decode as an open window over the first megabyte.
    if (!f->wmask[0x24] && !host_pci_get(f, 0x24, 4))
        return false;
    base = u64(host_pci_get(f, 0x24, 2) & 0xfff0) << 16;
    limit = (u64(host_pci_get(f, 0x26, 2) & 0xfff0) << 16) | 0xfffff;
    if ((host_pci_get(f, 0x24, 2) & 0xf) == 1) {
        base |= u64(host_pci_get(f, 0x28, 4)) << 32;
        limit |= u64(host_pci_get(f, 0x2c, 4)) << 32;
    }
    return base <= limit && addr >= base && addr <= limit;
}

int bar_count(const host_pci_function* f)
{
    switch (f->cfg[0x0e] & 0x7f) {
    case 0:
        return 6;
    case 1:
        return 2;
    default:
        return 1;
    }
}

// A retrain of a port's link ends at once: at the Target Link Speed (the
// supported speeds' top when none is set) the link comes up if that speed
// is one it trains at; otherwise it stays down with Link Bandwidth
// Management Status set, as a link that keeps failing to train.
void train_link(host_pci_function* f)
{
    unsigned cap = f->pcie_cap;
    unsigned target = host_pci_get(f, cap + 0x30, 2) & 0xf;
    if (!target)
        target = host_pci_get(f, cap + 0x0c, 4) & 0xf;
    u16 sta = u16(host_pci_get(f, cap + 0x12, 2) & ~0x680fu);  // LBMS, DLLLA, LT, speed
    // If link_trains_to is 1 and the target speed is 2, the port reports 0x4000 and no active
    // link. With target 1 it gets 0x2000 plus the speed. The width bits are kept in both cases.
    if (target && target <= f->link_trains_to)
        sta = u16(sta | 0x2000 | target);
    else
        sta = u16(sta | 0x4000);
    host_pci_put(f, cap + 0x12, 2, sta);
}

}  // namespace

host_pci_decode host_pci_decode_cycle(host_pci_segment* root, u64 addr, bool io)
{
    host_pci_segment* seg = root;
    // Each pass handles one segment and either descends through a bridge or returns. The bound
    // ends the walk on segments linked in a ring.
    for (int depth = 0; seg && depth < 256; depth++) {
        host_pci_decode d = {nullptr, -1, 0};
        host_pci_segment* next = nullptr;
        host_pci_segment* subtractive = nullptr;
        for (host_pci_function* f : seg->fn) {
            if (!f)
                continue;
            for (int bar = 0, regs; bar < bar_count(f); bar += regs) {
                if (bar_decodes(f, bar, addr, io, &regs)) {
                    // hits counts all claims on this segment. More than one means overlapping
                    // windows or BARs, and the caller sees that in the result.
                    d = {f, bar, d.hits + 1};
                }
            }
            int rom_regs;
            if (bar_decodes(f, 6, addr, io, &rom_regs))
                d = {f, 6, d.hits + 1};
            if (is_bridge(f) && f->secondary) {
                if (window_holds(f, addr, io)) {
                    d.hits++;
                    next = f->secondary;
                } else if (f->cfg[0x09] == 0x01 && f->cfg[0x0a] == 0x04 && f->cfg[0x0b] == 0x06) {
                    // Class 0x0604 with interface 0x01 is a subtractive-decode bridge. It is only
                    // noted here, because it takes a cycle just when nothing else on the segment
                    // claimed it.
                    subtractive = f->secondary;
                }
            }
        }
        if (d.hits == 0 && subtractive) {
            seg = subtractive;
            continue;
        }
        // The cycle goes down only if the bridge window is its sole claimant.
        if (next && d.hits == 1) {
            seg = next;
            continue;
        }
        // A window overlapped with another claim, so no single function is named; hits is above
        // one.
        if (next)
            d.fn = nullptr;
        return d;
    }
    return {nullptr, -1, 0};
}

bool host_pci_cfg_read(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                       u32* val)
{
    host_pci_function* f = route(root, root_bus, bus, devfn, 0);
    if (!f)
        return false;
    // Attempts are counted even when the function is still absent and the read fails.
    f->reads++;
    if (get_tb() < f->absent_until)
        return false;
    if (where >= 256 && !f->ext_cfg) {
        *val = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
        return true;
    }
    // Checked only for the first dword. A 2-byte read at offset 0 gives 0x0001 and one at offset 2
    // gives 0xffff.
    if (where < 4 && get_tb() < f->crs_until) {
        // Retry status: the vendor ID reads 0x0001 until the function is ready.
        u32 crs = 0xffff0001u >> (8 * where);
        *val = size == 4 ? crs : crs & ((1u << (8 * size)) - 1);
        return true;
    }
    // On reads the hook runs first, so it can update a register before its value is taken.
    if (f->cfg_hook)
        f->cfg_hook(f, where, size, false);
    *val = host_pci_get(f, where, size);
    return true;
}

namespace {

void vpd_cycle(host_pci_function* f)
{
    unsigned cap = f->vpd_cap;
    u16 addr = u16(host_pci_get(f, cap + 2, 2));
    if (f->vpd_accesses < 16)
        f->vpd_trace[f->vpd_accesses] = addr;
    f->vpd_accesses++;
    // The flag bit then never flips, so software that polls it has to time out.
    if (f->vpd_stuck)
        return;
    unsigned at = addr & 0x7fffu;
    // Bit 15 gives the direction and also signals completion by being inverted. Set, it stores the
    // data register into the ROM and is then cleared; clear, it fetches from the ROM and is then
    // set. Bytes past vpd_size are dropped on writes and read as 0xff.
    if (addr & 0x8000) {
        u32 data = host_pci_get(f, cap + 4, 4);
        for (unsigned i = 0; i < 4; i++)
            if (at + i < f->vpd_size)
                f->vpd_rom[at + i] = u8(data >> (8 * i));
        host_pci_put(f, cap + 2, 2, addr & 0x7fffu);
    } else {
        u32 data = 0;
        for (unsigned i = 0; i < 4; i++)
            data |= u32(at + i < f->vpd_size ? f->vpd_rom[at + i] : 0xff) << (8 * i);
        host_pci_put(f, cap + 4, 4, data);
        host_pci_put(f, cap + 2, 2, addr | 0x8000u);
    }
}

// The BARs named by the Resizable BAR entries take their coded sizes.
void rebar_apply(host_pci_function* f)
{
    unsigned pos = f->rebar_cap;
    // The number of entries is held only in the first entry's control register.
    unsigned n = (f->cfg[pos + 8] >> 5) & 7;
    for (unsigned i = 0; i < n; i++) {
        u32 ctrl = host_pci_get(f, pos + 8 + 8 * i, 4);
        unsigned reg = 0x10 + 4 * (ctrl & 7);
        // Size code 0 means 1 MiB and each step doubles it: code 3 gives shift 23 and mask
        // 0xff800000. From 4 GiB on, the low register has no address bits left, and shifting a u32
        // that far would be undefined.
        unsigned shift = ((ctrl >> 8) & 0x1f) + 20;
        u32 mask = shift >= 32 ? 0 : ~((u32(1) << shift) - 1);
        set_mask(f->wmask, reg, 4, mask);
        // Address bits below the new size are cleared, as the BAR can no longer hold them; the
        // type bits stay.
        host_pci_put(f, reg, 4, host_pci_get(f, reg, 4) & (mask | 0xfu));
    }
}

}  // namespace

// entries holds n pairs of capability and control dwords, with n at most 7. The BARs should be set
// up before this, because it replaces their masks at once with the coded sizes.
u16 host_pci_add_rebar_cap(host_pci_function* f, const u32* entries, unsigned n)
{
    u8 body[8 * 7] = {};
    for (unsigned i = 0; i < n && i < 7; i++) {
        u32 ctrl = entries[2 * i + 1] | (i == 0 ? n << 5 : 0);
        memcpy(&body[8 * i], &entries[2 * i], 4);
        memcpy(&body[8 * i + 4], &ctrl, 4);
    }
    u16 pos = host_pci_add_ext_cap(f, 0x15, 1, body, 8 * n);
    // Only the size code in bits 8 to 12 can be changed by software.
    for (unsigned i = 0; i < n; i++)
        set_mask(f->wmask, pos + 8u + 8 * i, 4, 0x1f00);
    f->rebar_cap = pos;
    rebar_apply(f);
    return pos;
}

u8 host_pci_add_vpd_cap(host_pci_function* f, u8* rom, unsigned size)
{
    const u8 body[6] = {};
    u8 cap = host_pci_add_cap(f, 0x03, body, sizeof body);
    set_mask(f->wmask, cap + 2u, 6, 0xffffffffffffull);
    f->vpd_cap = cap;
    // The ROM is used in place: VPD writes change the caller's buffer, which must outlive the
    // function.
    f->vpd_rom = rom;
    f->vpd_size = size;
    return cap;
}

bool host_pci_cfg_write(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                        u32 val)
{
    host_pci_function* f = route(root, root_bus, bus, devfn, 0);
    if (!f)
        return false;
    f->writes++;
    // Dropped, yet reported as accepted: the function is there, it just lacks these registers.
    if (where >= 256 && !f->ext_cfg)
        return true;
    if (get_tb() < f->absent_until)
        return false;
    if (f->tracing && f->traced < 64)
        f->write_trace[f->traced++] = u16(where);
    unsigned pm = f->pm_cap;
    // The old power state and bridge control are saved before the bytes change, because the steps
    // below act on transitions.
    u8 old_state = pm ? f->cfg[pm + 4] & 3 : 0;
    u8 old_bridge_ctl = f->cfg[0x3e];
    for (unsigned i = 0; i < size && where + i < HOST_PCI_CFG_SIZE; i++) {
        unsigned w = where + i;
        u8 b = u8(val >> (8 * i));
        // Read-only bits keep their value, writable ones take the new one, and then
        // write-one-to-clear bits drop where b has a one. With w1c 0xf9 and a stored 0x20, writing
        // 0x20 leaves 0 and writing 0 leaves 0x20.
        u8 v = u8((f->cfg[w] & ~f->wmask[w]) | (b & f->wmask[w]));
        v = u8(v & ~(b & f->w1c[w]));
        f->cfg[w] = v;
    }
    if (f->cfg_hook)
        f->cfg_hook(f, where, size, true);
    if (f->rebar_cap && where + size > f->rebar_cap + 4u && where < f->rebar_cap + 4u + 8 * 7)
        rebar_apply(f);
    // Writing the address register starts the transfer; a write to the data register alone does
    // not. For a VPD write the data must therefore be in place first.
    if (f->vpd_cap && where <= f->vpd_cap + 2u && where + size > f->vpd_cap + 2u)
        vpd_cycle(f);
    // Only the change of the secondary bus reset bit from 0 to 1 resets the segment; holding it
    // set does not repeat the reset.
    if (is_bridge(f) && !(old_bridge_ctl & 0x40) && (f->cfg[0x3e] & 0x40))
        reset_segment(f->secondary, 0);
    unsigned lnkctl = f->pcie_cap + 0x10u;
    // The retrain bit is taken from the written value, so each write with it set counts as a new
    // retrain, whatever the register held.
    if (f->pcie_cap && where <= lnkctl && where + size > lnkctl && (u8(val >> (8 * (lnkctl - where))) & 0x20)) {
        f->retrains++;
        if (f->link_trains_to)
            train_link(f);
    }
    unsigned flr = f->pcie_cap + 0x09u;
    if (f->pcie_cap && where <= flr && where + size > flr && (u8(val >> (8 * (flr - where))) & 0x80)) {
        host_pci_reset_function(f);
        // The reset has reloaded the header, so the power-state handling below is skipped for this
        // write.
        return true;
    }
    if (pm && where <= pm + 4u && where + size > pm + 4u) {
        // Bits 9 and 10 of the power capabilities say whether D1 and D2 exist. D0 and D3hot need
        // no such check.
        u16 pmc = u16(host_pci_get(f, pm + 2, 2));
        u8 state = f->cfg[pm + 4] & 3;
        // A state the function does not offer is ignored.
        if ((state == 1 && !(pmc & 0x0200)) || (state == 2 && !(pmc & 0x0400)))
            f->cfg[pm + 4] = u8((f->cfg[pm + 4] & ~3) | old_state);
        else if (old_state == 3 && state == 0 && !(f->cfg[pm + 4] & 0x08))
            // D3hot to D0 without No_Soft_Reset: the header is lost.
            host_pci_reset_function(f);
    }
    return true;
}

}  // namespace orvek
