// Boot-time temporary mappings through the fixmap: 16 slots of 64 pages at
// the top of the address space, used before the page allocator and the
// vmalloc allocator exist (the legacy serial console's probe maps its device
// this way). Slot s owns fixmap indices 1,055 - 64 * s downwards, so the
// pages of a mapping take decreasing indices and increasing addresses.
#include <orvek/arch/tlbflush.h>
#include <orvek/bug.h>
#include <orvek/early_ioremap.h>
#include <orvek/fixmap.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Maps physical ranges for a short time by claiming a slot, writing its fixmap entries through
// __set_fixmap and returning the slot's fixed virtual address plus the offset within the page.
// early_ioremap_setup must fill in the slot addresses before the first mapping, and early_iounmap
// must get the same address and size that the mapping call returned and was given. Once
// early_ioremap_reset has run, mapping or unmapping a page stops the kernel. A late initcall
// reports slots that are still taken.
unsigned long slot_base[FIX_BTMAPS_SLOTS];
// The address handed to the caller, in-page offset included; null marks the slot as free.
void* slot_map[FIX_BTMAPS_SLOTS];
unsigned long slot_size[FIX_BTMAPS_SLOTS];
bool after_paging;
bool early_remap_debug;

inline unsigned long page_round_up(unsigned long x) { return (x + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

void* __early_ioremap(phys_addr_t phys_addr, unsigned long size, u32 prot)
{
    WARN_ON(system_state >= SYSTEM_RUNNING);
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; ++i)
        if (!slot_map[i]) {
            slot = i;
            break;
        }
    if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys_addr, size))
        return nullptr;
    phys_addr_t last_addr = phys_addr + size - 1;
    // Rejects an empty range and one whose last byte wraps past the top of the physical address
    // type.
    if (WARN_ON(!size || last_addr < phys_addr))
        return nullptr;
    slot_size[slot] = size;
    unsigned long offset = phys_addr & (PAGE_SIZE - 1);
    phys_addr_t base = phys_addr & ~phys_addr_t(PAGE_SIZE - 1);
    // Covers every page the range touches. For address 0x12345 and size 0x2000 the offset is
    // 0x345, the base 0x12000 and the rounded end 0x15000, so three pages are mapped although the
    // size is only two.
    unsigned long mapped = page_round_up(last_addr + 1) - base;
    unsigned nrpages = unsigned(mapped / PAGE_SIZE);
    if (WARN_ON(nrpages > NR_FIX_BTMAPS))
        return nullptr;
    // Slot 2 starts at index 1,055 - 128 = 927 and may go down to 864, just above the start of
    // slot 3.
    unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * unsigned(slot);
    phys_addr_t p = base;
    for (unsigned k = 0; k < nrpages; ++k, --idx, p += PAGE_SIZE) {
        BUG_ON(after_paging);
        __set_fixmap(idx, p, prot);
    }
    WARN(early_remap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap", &base, mapped, slot,
         offset, slot_base[slot]);
    // Setting this claims the slot, so it comes after the last check that can fail; the early
    // returns above leave the slot free even where slot_size was written.
    slot_map[slot] = reinterpret_cast<void*>(slot_base[slot] + offset);
    return slot_map[slot];
}

}  // namespace

// The fixmap's page tables are the platform's, installed before the slots
// are set up: an entry is written only where the table for its 4 MB exists.
// A translation of the entry it replaces may still be cached, so that one is
// dropped.
void __set_fixmap(unsigned idx, phys_addr_t phys, u32 prot)
{
    if (WARN_ON(idx >= __end_of_fixed_addresses))
        return;
    unsigned long addr = fix_to_virt(idx);
    u32 table = swapper_pg_dir[pgd_index(addr)];
    if (!table || (table & 0xfff))
        return;
    pte_t* ptep = reinterpret_cast<pte_t*>(table) + pte_index(addr);
    // The old value is read before the write because it decides on the flush: filling an empty
    // entry needs none, clearing or replacing a present one does. A prot of 0 clears the entry.
    pte_t old = *ptep;
    *ptep = prot ? pfn_pte(phys >> 12, prot) : 0;
    arch_kernel_pte_changed(addr, *ptep);
    if (old & _PAGE_PRESENT)
        flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
}

void early_ioremap_setup()
{
    for (int i = 0; i < FIX_BTMAPS_SLOTS; ++i) {
        WARN_ON_ONCE(slot_map[i]);
        slot_base[i] = fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * unsigned(i));
    }
}

// From here on the BUG_ON checks in the map and unmap loops fire, so mappings must be released
// before this call.
void early_ioremap_reset() { after_paging = true; }

int early_ioremap_debug_setup(char*)
{
    early_remap_debug = true;
    return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

// Returns prot unchanged, so early_memremap maps with plain PAGE_KERNEL.
u32 early_memremap_pgprot_adjust(phys_addr_t, unsigned long, u32 prot) { return prot; }

void* early_ioremap(phys_addr_t phys, unsigned long size) { return __early_ioremap(phys, size, PAGE_KERNEL_NCG); }

void* early_memremap(phys_addr_t phys, unsigned long size)
{
    return __early_ioremap(phys, size, early_memremap_pgprot_adjust(phys, size, PAGE_KERNEL));
}

void early_iounmap(void* addr, unsigned long size)
{
    int slot = -1;
    // The match is on the exact pointer returned, not on any address within the mapping.
    for (int i = 0; i < FIX_BTMAPS_SLOTS; ++i)
        if (slot_map[i] == addr) {
            slot = i;
            break;
        }
    if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size))
        return;
    if (WARN(slot_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", "early_iounmap", addr, size,
             slot, slot_size[slot]))
        return;
    WARN(early_remap_debug, "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, slot);
    unsigned long virt = reinterpret_cast<unsigned long>(addr);
    // A null address matches the first free slot above, and is stopped by the size check or by
    // this one.
    if (WARN_ON(virt < FIX_BTMAPS_BASE))
        return;
    unsigned long offset = virt & (PAGE_SIZE - 1);
    // Gives the same page count as the mapping did: 0x345 + 0x2000 rounds up to 0x3000, three
    // pages.
    unsigned nrpages = unsigned(page_round_up(offset + size) / PAGE_SIZE);
    unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * unsigned(slot);
    for (unsigned k = 0; k < nrpages; ++k, --idx) {
        BUG_ON(after_paging);
        __set_fixmap(idx, 0, 0);
    }
    slot_map[slot] = nullptr;
}

void early_memunmap(void* addr, unsigned long size) { early_iounmap(addr, size); }

void copy_from_early_mem(void* dest, phys_addr_t src, unsigned long size)
{
    char* d = static_cast<char*>(dest);
    while (size) {
        unsigned long slop = src & (PAGE_SIZE - 1);
        // A slot holds 64 pages and the mapping starts at a page boundary, so the first piece is
        // shorter by the offset. Copying 0x50000 bytes from 0x1234 takes 0x3fdcc bytes first, then
        // 0x10234 from the aligned address 0x41000. Each piece is unmapped before the next, so one
        // slot is enough.
        unsigned long clen = min(size, NR_FIX_BTMAPS * PAGE_SIZE - slop);
        void* p = early_memremap(src & ~phys_addr_t(PAGE_SIZE - 1), clen + slop);
        if (!p)
            return;
        memcpy(d, static_cast<char*>(p) + slop, clen);
        early_memunmap(p, clen + slop);
        d += clen;
        src += clen;
        size -= clen;
    }
}

// Counts the slots never unmapped; by the time of late initcalls each should have been released.
int check_early_ioremap_leak()
{
    int count = 0;
    for (void* m : slot_map)
        if (m)
            count++;
    if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\n"
                    "please boot with early_ioremap_debug and report the dmesg.\n",
             count))
        return 1;
    return 0;
}
late_initcall(check_early_ioremap_leak);

}  // namespace orvek
