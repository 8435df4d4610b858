// The page-table entry format of the board and the rule by which a TLB miss
// turns an entry into a translation. Both targets decide user-memory access
// with these definitions: the board's TLB-miss handler reads a table built
// from tlb_miss_perms at compile time, and the simulated board's user-memory
// walker calls it directly.
//
// One 32-bit entry per 4 KB page: the frame number in bits 31-12, the bits
// below in the low 12. Two-level tables: a 1024-entry directory indexed by
// address bits 31-22 whose entries hold the kernel address of a page of 1024
// entries (indexed by bits 21-12), 0 when absent.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using pte_t = u32;
using pgd_t = u32;

constexpr pte_t _PAGE_PRESENT = 0x001;
constexpr pte_t _PAGE_USER = 0x002;
constexpr pte_t _PAGE_RW = 0x004;
constexpr pte_t _PAGE_DIRTY = 0x008;
constexpr pte_t _PAGE_EXEC = 0x010;
constexpr pte_t _PAGE_ACCESSED = 0x020;
constexpr pte_t _PAGE_GUARDED = 0x080;
constexpr pte_t _PAGE_COHERENT = 0x100;
constexpr pte_t _PAGE_NO_CACHE = 0x200;
constexpr pte_t _PAGE_WRITETHRU = 0x400;
constexpr pte_t _PAGE_SPECIAL = 0x800;
// The cache-control bits, which become the TLB's W, I, M and G.
constexpr pte_t _PAGE_CACHE_CTL = 0x780;
constexpr unsigned PTE_RPN_SHIFT = 12;
constexpr pte_t PTE_RPN_MASK = 0xfffff000;

constexpr unsigned PTRS_PER_PGD = 1024;
constexpr unsigned PTRS_PER_PTE = 1024;
constexpr unsigned PGDIR_SHIFT = 22;

constexpr unsigned pgd_index(unsigned long addr) { return unsigned(addr >> PGDIR_SHIFT); }
constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
// The end of addr's directory entry's range, or end when that comes first.
constexpr unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    return boundary - 1 < end - 1 ? boundary : end;
}
constexpr unsigned pte_index(unsigned long addr) { return unsigned(addr >> 12) & (PTRS_PER_PTE - 1); }
constexpr unsigned long pte_pfn(pte_t pte) { return pte >> PTE_RPN_SHIFT; }
constexpr pte_t pfn_pte(unsigned long pfn, pte_t prot) { return pte_t(pfn << PTE_RPN_SHIFT) | prot; }
// A directory entry with any of its low 12 bits set is malformed.
constexpr bool pgd_bad(pgd_t pgd) { return (pgd & ~PTE_RPN_MASK) != 0; }
// The page table a directory entry points to.
inline pte_t* pmd_table(pgd_t v) { return reinterpret_cast<pte_t*>(uintptr_t(v & PTE_RPN_MASK)); }

// A non-present, non-zero entry holds a swap-format entry: bit 0x4 the
// exclusive mark, bits 3-7 the type, bits 8-31 the offset. Types 28-30 are
// migration entries (read, read-exclusive, write), type 31 a marker whose
// two low offset bits are flags (userfault write-protect, poisoned).
constexpr pte_t SWP_EXCLUSIVE = 0x4;
constexpr unsigned SWP_MIGRATION_READ = 28;
constexpr unsigned SWP_MIGRATION_READ_EXCLUSIVE = 29;
constexpr unsigned SWP_MIGRATION_WRITE = 30;
constexpr unsigned SWP_PTE_MARKER = 31;
constexpr unsigned long PTE_MARKER_UFFD_WP = 0x1;
constexpr unsigned long PTE_MARKER_POISONED = 0x2;
constexpr bool pte_none(pte_t pte) { return pte == 0; }
constexpr bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
constexpr bool pte_write(pte_t pte) { return pte & _PAGE_RW; }
constexpr unsigned swp_type(pte_t pte) { return (pte >> 3) & 0x1f; }
constexpr unsigned long swp_offset(pte_t pte) { return pte >> 8; }
constexpr pte_t swp_entry_pte(unsigned type, unsigned long offset) { return pte_t(offset << 8) | pte_t(type << 3); }
constexpr bool is_migration_pte(pte_t pte)
{
    return !pte_none(pte) && !pte_present(pte) && swp_type(pte) >= SWP_MIGRATION_READ &&
           swp_type(pte) <= SWP_MIGRATION_WRITE;
}
// The page frame a migration entry stands for: the low 20 bits of its offset.
constexpr unsigned long MIGRATION_PFN_MASK = 0xfffff;
constexpr unsigned long migration_entry_pfn(pte_t pte) { return swp_offset(pte) & MIGRATION_PFN_MASK; }
constexpr bool is_marker_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte) && swp_type(pte) == SWP_PTE_MARKER; }

// Protections of kernel mappings.
constexpr pte_t PAGE_KERNEL = 0x2d;       // read/write
constexpr pte_t PAGE_KERNEL_X = 0x3d;     // read/write/execute
constexpr pte_t PAGE_KERNEL_ROX = 0x31;   // read/execute
constexpr pte_t PAGE_KERNEL_NCG = 0x2ad;  // device registers: non-cached, guarded
constexpr pte_t PAGE_KERNEL_NC = 0x22d;   // non-cached, not guarded
constexpr pte_t PAGE_KERNEL_WT = 0x52d;   // write-through, coherent

// MAS3 permission bits of a TLB entry.
constexpr u32 TLB_PERM_SR = 0x01;
constexpr u32 TLB_PERM_UR = 0x02;
constexpr u32 TLB_PERM_SW = 0x04;
constexpr u32 TLB_PERM_UW = 0x08;
constexpr u32 TLB_PERM_SX = 0x10;
constexpr u32 TLB_PERM_UX = 0x20;

// The kind of access that missed; the values index the board's table.
enum class tlb_access : u8 { load = 0, store = 1, fetch = 2 };

// The entry bits a miss of each kind needs before a translation is loaded:
// present and accessed, plus writable for a store or executable for a fetch.
constexpr pte_t tlb_miss_required(tlb_access a)
{
    pte_t need = _PAGE_PRESENT | _PAGE_ACCESSED;
    if (a == tlb_access::store)
        need |= _PAGE_RW;
    else if (a == tlb_access::fetch)
        need |= _PAGE_EXEC;
    return need;
}

// Marks a miss that loads nothing (the access goes on to the fault path).
constexpr u32 TLB_MISS_FAIL = 0x80;

// The permission bits (MAS3) the TLB-miss handler loads for an entry missed
// by access a, or TLB_MISS_FAIL. Supervisor read and execute follow the
// present and executable bits; supervisor write needs writable and dirty, so
// the first store to a clean page faults and marks it dirty. A user page
// grants the same rights to user mode and is never executable by the kernel.
// Only the low six bits of the entry take part.
constexpr u32 tlb_miss_perms(pte_t pte, tlb_access a)
{
    pte_t need = tlb_miss_required(a);
    if ((pte & need) != need)
        return TLB_MISS_FAIL;
    u32 perms = pte & (TLB_PERM_SR | TLB_PERM_SX);  // present 0x1, executable 0x10
    if ((pte & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY))
        perms |= TLB_PERM_SW;
    if (pte & _PAGE_USER) {
        perms |= perms << 1;  // SR->UR, SW->UW, SX->UX
        perms &= ~TLB_PERM_SX;
    }
    return perms;
}

// The storage attributes (MAS2 W, I, M, G, E) of an entry: bits 10-6.
constexpr u32 tlb_miss_wimge(pte_t pte) { return (pte >> 6) & 0x1f; }

// Whether an access of kind a, in user or supervisor mode, is allowed by the
// translation a miss would load for the entry: the rule applied first by the
// TLB-miss handler and then by the TLB's permission check.
constexpr bool tlb_access_permitted(pte_t pte, tlb_access a, bool user)
{
    u32 perms = tlb_miss_perms(pte, a);
    if (perms & TLB_MISS_FAIL)
        return false;
    u32 want = a == tlb_access::load ? TLB_PERM_SR : a == tlb_access::store ? TLB_PERM_SW : TLB_PERM_SX;
    if (user)
        want <<= 1;
    return (perms & want) != 0;
}

// The board's TLB-miss table: entry (access * 64 + (pte & 0x3f)) holds
// tlb_miss_perms for that access and those bits.
constexpr unsigned TLB_MISS_TABLE_SIZE = 3 * 64;
struct tlb_miss_table {
    u8 perms[TLB_MISS_TABLE_SIZE];
};
constexpr tlb_miss_table make_tlb_miss_table()
{
    tlb_miss_table t{};
    for (unsigned i = 0; i < TLB_MISS_TABLE_SIZE; ++i)
        t.perms[i] = u8(tlb_miss_perms(pte_t(i % 64), tlb_access(i / 64)));
    return t;
}

}  // namespace orvek
