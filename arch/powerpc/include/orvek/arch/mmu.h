// The e500 MMU: the TLB1 ("CAM") block map of low memory, the MMU context
// numbers that tag user translations, and the hardware primitives behind
// them.
#pragma once

#include <orvek/arch/cputable.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct pt_regs;
struct task_struct;

constexpr int NUM_TLBCAMS = 64;
// Entries the boot-time map of low memory may use.
constexpr int CAM_MAX_LOWMEM = 9;
constexpr unsigned long CAM_VIRT_BASE = 0xc0000000;
// The image's text and read-only data: the first 16 MB.
constexpr unsigned long KERNEL_TEXT_SIZE = 0x1000000;

// The MAS register images of one TLB1 entry.
struct cam_entry {
    u32 MAS0, MAS1, MAS2, MAS3, MAS7;
};
// One CAM range: limit is start + size - 1.
struct cam_range {
    u32 start, limit, phys;
};

// MMU feature bits of the CPU record.
constexpr u32 MMU_FTR_BIG_PHYS = 0x20000;

// Context numbers handed to address spaces: 1..LAST_CONTEXT (0 is the kernel's).
constexpr unsigned int FIRST_CONTEXT = 1;
constexpr unsigned int LAST_CONTEXT = 255;

ORVEK_C_BEGIN
extern cam_entry cam_entries[NUM_TLBCAMS];
extern cam_range cam_ranges[NUM_TLBCAMS];
extern int cam_count;
// RAM reachable through the linear map: at most 768 MB, then what the CAMs
// cover.
extern phys_addr_t lowmem_limit;
extern phys_addr_t lowmem_size;
extern phys_addr_t memory_size;
extern phys_addr_t lowmem_end;
extern int next_tlbcam_idx;

// The CAM map.
unsigned long calc_cam_sz(unsigned long ram, unsigned long virt, phys_addr_t phys);
// Fills cam_entries and cam_ranges for one index (global: TID 0); flags
// are page-table protection bits.
void settlbcam(int index, unsigned long virt, phys_addr_t phys, unsigned long size, unsigned long flags);
// Maps ram bytes from phys at 0xc0000000 with at most max_cam_idx entries;
// returns the amount mapped. A dry run only computes it.
unsigned long map_mem_in_cams_addr(phys_addr_t phys, unsigned long ram, int max_cam_idx, bool dryrun, bool init);
// Whether the first 16 MB (text and read-only data) get entries of their
// own, which mark_rodata_ro later makes read-only: the "rodata" option.
bool strict_kernel_rwx_enabled();
void adjust_total_lowmem();
unsigned long mmu_mapin_ram(unsigned long base, unsigned long top);
void mmu_mark_rodata_ro();
void mmu_mark_initmem_nx();
phys_addr_t v_block_mapped(unsigned long va);
unsigned long p_block_mapped(phys_addr_t pa);
void MMU_init_hw();

// MMU contexts.
extern unsigned long* context_bitmap;
extern mm_struct** context_owners;
extern unsigned int free_context_count;
extern unsigned int next_context_hint;
void mmu_context_init();
int init_new_context(task_struct* t, mm_struct* mm);
void destroy_context(mm_struct* mm);
void switch_mmu_context(mm_struct* prev, mm_struct* next, task_struct* tsk);
void arch_exit_mmap(mm_struct* mm);
// The entry of the data and instruction storage and TLB-miss exceptions that
// the TLB-miss handlers pass on (mm/fault.cpp).
void do_page_fault(pt_regs* regs);

// Hardware primitives (the board's in tlb_hw.cpp).
u32 mmu_read_tlb1cfg();
u32 mmu_read_mmucfg();
u32 mmu_read_tlb1ps();
void mmu_clear_feature(u32 feature);
void mmu_write_pid(unsigned int pid);
// Writes TLB1 entry index from cam_entries.
void loadcam_entry(int index);
// Writes count entries from first; with a non-zero temporary index, runs
// from a copy of the current mapping in address space 1 meanwhile.
void loadcam_multi(int first, int count, int tmp_index);
// The boot entry's address-space switch: into address space 1 through a
// temporary entry (its index is returned) and back.
int switch_to_as1();
void restore_to_as0(int esel, int offset, void* dt_ptr, int bootcpu);
// Flash-invalidates the instruction cache.
void mmu_flash_invalidate_icache();
ORVEK_C_END

// Tests the boot CPU's MMU feature word; in line, as the context switch
// asks on every switch between address spaces.
inline bool mmu_has_feature(u32 feature) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & feature); }

}  // namespace orvek
