// The e500 MMU's hardware primitives: MMU configuration registers, TLB1
// writes from the CAM images, the PID register, flash and single-entry
// invalidation.
#include <orvek/arch/cputable.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/spr.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/irqflags.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>

namespace orvek {

namespace {

constexpr int SPRN_TLB1PS = 345;
constexpr int SPRN_MMUCSR0 = 1012;
constexpr u32 MMUCSR0_FLASH_ALL = 0x66;  // both arrays
constexpr u32 L1CSR1_ICFI_ICLFR = 0x102;

[[gnu::always_inline]] inline void tlbwe() { __asm__ __volatile__("isync; tlbwe; isync" ::: "memory"); }

}  // namespace

u32 mmu_read_tlb1cfg() { return mfspr<SPRN_TLB1CFG>(); }
u32 mmu_read_mmucfg() { return mfspr<SPRN_MMUCFG>(); }
u32 mmu_read_tlb1ps() { return mfspr<SPRN_TLB1PS>(); }

void mmu_clear_feature(u32 feature)
{
    if (cur_cpu_spec)
        cur_cpu_spec->mmu_features &= ~feature;
}

void mmu_write_pid(unsigned int pid)
{
    mtspr<SPRN_PID0>(pid);
    __asm__ __volatile__("isync" ::: "memory");
}

void loadcam_entry(int index)
{
    const cam_entry& e = cam_entries[index];
    mtspr<SPRN_MAS0>(e.MAS0);
    mtspr<SPRN_MAS1>(e.MAS1);
    mtspr<SPRN_MAS2>(e.MAS2);
    mtspr<SPRN_MAS3>(e.MAS3);
    if (mmu_has_feature(MMU_FTR_BIG_PHYS))
        mtspr<SPRN_MAS7>(e.MAS7);
    tlbwe();
}

void loadcam_multi(int first, int count, int tmp_index)
{
    unsigned long flags = local_irq_save();
    bool switched = false;
    if (!(mfmsr() & MSR_DS) && tmp_index) {
        // Run from a copy of this code's entry in address space 1 while the
        // address-space-0 entries are rewritten.
        unsigned long here;
        __asm__ __volatile__("bl 1f\n1: mflr %0" : "=r"(here)::"lr");
        mtspr<SPRN_MAS6>(mfspr<SPRN_PID0>() << 16);
        __asm__ __volatile__("tlbsx 0, %0" ::"r"(here) : "memory");
        mtspr<SPRN_MAS1>(mfspr<SPRN_MAS1>() | MAS1_TS);
        mtspr<SPRN_MAS0>(MAS0_TLBSEL1 | (u32(tmp_index) << 16));
        tlbwe();
        mtmsr_isync(mfmsr() | MSR_IS | MSR_DS);
        switched = true;
    }
    for (int i = first; i < first + count; ++i)
        loadcam_entry(i);
    if (switched) {
        mtmsr_isync(mfmsr() & ~u32(MSR_IS | MSR_DS));
        mtspr<SPRN_MAS0>(MAS0_TLBSEL1 | (u32(tmp_index) << 16));
        mtspr<SPRN_MAS1>(0);
        tlbwe();
    }
    local_irq_restore(flags);
}

void mmu_flash_invalidate_icache()
{
    mtspr<SPRN_L1CSR1>(mfspr<SPRN_L1CSR1>() | L1CSR1_ICFI_ICLFR);
    __asm__ __volatile__("isync" ::: "memory");
}

void _tlbil_all()
{
    unsigned long flags = local_irq_save();
    mtspr<SPRN_MMUCSR0>(MMUCSR0_FLASH_ALL);
    while (mfspr<SPRN_MMUCSR0>() & MMUCSR0_FLASH_ALL)
        ;
    __asm__ __volatile__("msync; isync" ::: "memory");
    local_irq_restore(flags);
}

void local_flush_tlb_all() { _tlbil_all(); }

// This core has no invalidate-by-PID: every per-PID flush invalidates all
// unprotected entries.
void _tlbil_pid(unsigned int) { _tlbil_all(); }

void __tlbil_va(unsigned long address, unsigned int pid)
{
    unsigned long flags = local_irq_save();
    // The search's PID in address space 0; the e500v2 has no search size.
    mtspr<SPRN_MAS6>((pid << 16) & MAS6_SPID_MASK);
    __asm__ __volatile__("tlbsx 0, %0" ::"r"(address) : "memory");
    u32 mas1 = mfspr<SPRN_MAS1>();
    if (mas1 & MAS1_VALID) {
        mtspr<SPRN_MAS1>(mas1 & ~u32(MAS1_VALID));
        __asm__ __volatile__("tlbwe" ::: "memory");
    }
    __asm__ __volatile__("msync; isync" ::: "memory");
    local_irq_restore(flags);
}

// The same entry tlb_miss_walk writes: its permissions from the handler's
// table, the page's storage attributes, and the MAS1 a search that misses
// leaves (the context's TID, address space 0, TSIZE from MAS4), made valid;
// the search also leaves the next victim of the set in MAS0.
void tlb_preload(mm_struct* mm, unsigned long address, pte_t pte, tlb_access a)
{
    if (mm != current->mm || address >= KERNELBASE)
        return;
    unsigned int pid = mm->arch_context.id;
    u32 perms = tlb_miss_perm_table.perms[unsigned(a) * 64 + (pte & 0x3f)];
    // The byte load has already cleared the upper bits; the empty asm keeps
    // the compiler from masking the value once more where MAS3 is formed.
    __asm__("" : "+r"(perms));
    if (pid == MMU_NO_CONTEXT || (perms & TLB_MISS_FAIL))
        return;
    unsigned long flags = local_irq_save();
    mtspr<SPRN_MAS6>(pid << 16);
    __asm__ __volatile__("tlbsx 0, %0" ::"r"(address) : "memory");
    u32 mas1 = mfspr<SPRN_MAS1>();
    if (!(mas1 & MAS1_VALID)) {
        mtspr<SPRN_MAS1>(mas1 | MAS1_VALID);
        mtspr<SPRN_MAS2>(u32(address & PTE_RPN_MASK) | tlb_miss_wimge(pte));
        mtspr<SPRN_MAS3>(u32(pte & PTE_RPN_MASK) | perms);
        mtspr<SPRN_MAS7>(0);
        tlbwe();
    }
    local_irq_restore(flags);
}

}  // namespace orvek
