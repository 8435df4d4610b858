// The board's page tables: the entry format of <orvek/pte.h>, the kernel's
// own directory and the operations the memory-mapping code calls.
#pragma once

#include <orvek/arch/mmu.h>
#include <orvek/compiler.h>
#include <orvek/fixmap.h>
#include <orvek/pte.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct vm_area_struct;
struct page;
struct file;

// Kernel virtual layout above the linear map.
constexpr unsigned long IOREMAP_TOP = 0xffbdf000;  // early I/O mappings end, fixed mappings start
constexpr unsigned long VMALLOC_OFFSET = 0x1000000;

ORVEK_C_BEGIN
// The kernel's page directory, swapper_pg_dir (<orvek/vmalloc.h>): entries
// 1022 and 1023 point at the two built-in tables of the fixed mappings. Its
// ioremap_bot is the bottom of the early I/O mappings (top-down below
// IOREMAP_TOP), and the top of the vmalloc and I/O remapping area.
// Physical base of ISA memory: physical addresses below 16 MB given to the
// I/O mapping calls are offsets into it.
extern phys_addr_t isa_mem_base;
// End of the linear map (kernel address), set once low memory is known.
extern void* high_memory;

// The entry that maps address in the tables of directory pgdir, or null when
// the directory entry is empty; clears *is_huge and *hpage_shift when given.
pte_t* __find_orvek_pte(pgd_t* pgdir, unsigned long address, bool* is_huge, unsigned* hpage_shift);
// Stores nr entries from ptep, each one frame above the one before, after
// the execute filter (executable user pages only once their data is clean).
void set_ptes(mm_struct* mm, unsigned long addr, pte_t* ptep, pte_t pte, unsigned int nr);
// 1 when the entry changed (its translation is then flushed), else 0.
int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty);
// The protection of user pages for an area's flags (read 1, write 2, exec 4,
// shared 8).
pte_t vm_get_page_prot(unsigned long vm_flags);
pte_t phys_mem_access_prot(file* f, unsigned long pfn, unsigned long size, pte_t prot);
// Whether a no-fault copy may read kernel memory at unsafe_src: at or above
// the kernel's base; the size is not examined.
bool copy_from_kernel_nofault_allowed(const void* unsafe_src, size_t size);
// Copies one unit of 1, 2 or 4 bytes with loads and stores whose faults end
// in the exception table: true when both were done.
bool copy_kernel_unit_nofault(void* dst, const void* src, unsigned size);
phys_addr_t vmalloc_to_phys(void* addr);

// Kernel mappings outside the CAM-covered linear map: 0 or -ENOMEM.
int map_kernel_page(unsigned long va, phys_addr_t pa, pte_t prot);
pte_t* early_pte_alloc_kernel(pgd_t* pmdp, unsigned long va);
void unmap_kernel_page(unsigned long va);
int early_ioremap_range(unsigned long ea, phys_addr_t pa, unsigned long size, pte_t prot);
void __iomem* __ioremap_caller(phys_addr_t addr, unsigned long size, pte_t prot, void* caller);
// The protection of ioremap_prot's flags (ioremap_prot, ioremap_wc and
// ioremap_wt are in <orvek/io.h>).
pte_t ioremap_prot_flags(unsigned long flags);

// Protection changes of kernel pages.
constexpr int SET_MEMORY_RO = 0;
constexpr int SET_MEMORY_RW = 1;
constexpr int SET_MEMORY_NX = 2;
constexpr int SET_MEMORY_X = 3;
constexpr int SET_MEMORY_NP = 4;
constexpr int SET_MEMORY_P = 5;
int change_page_attr(pte_t* ptep, unsigned long addr, void* data);
int change_memory_attr(unsigned long addr, int numpages, long action);
void mark_initmem_nx();
ORVEK_C_END

// The page-table hooks the execute filter needs; the board's record and the
// memory map supply them.
ORVEK_C_BEGIN
// The folio (head page) of an entry's frame, or null when the frame is
// beyond the memory map or reserved.
page* maybe_pte_to_folio(pte_t pte);
ORVEK_C_END

}  // namespace orvek
