// The page-table format of the board, used unchanged on the simulated board:
// one 32-bit entry per 4 KB page, the frame number in the upper 20 bits, and
// two-level tables whose 1024-entry directory is indexed by address bits
// 31-22. A directory entry holds the kernel address of a page of 1024 entries
// (indexed by bits 21-12), 0 when absent.
#pragma once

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
constexpr unsigned PTE_RPN_SHIFT = 12;

constexpr unsigned PTRS_PER_PGD = 1024;
constexpr unsigned PTRS_PER_PTE = 1024;
constexpr unsigned PGDIR_SHIFT = 22;

inline unsigned pgd_index(unsigned long addr) { return unsigned(addr >> PGDIR_SHIFT); }
inline unsigned pte_index(unsigned long addr) { return unsigned(addr >> 12) & (PTRS_PER_PTE - 1); }
inline unsigned long pte_pfn(pte_t pte) { return pte >> PTE_RPN_SHIFT; }
inline pte_t pfn_pte(unsigned long pfn, pte_t prot) { return pte_t(pfn << PTE_RPN_SHIFT) | prot; }

}  // namespace orvek
