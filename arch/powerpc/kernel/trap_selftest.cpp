// The board's boot self-tests, each started by its word on the command line
// when start-up reaches its stage (arch/powerpc/kernel/boot_stage.cpp walks
// the table). Like every self-test and benchmark, this file is linked into
// the self-test image `kestrum_selftest` only.
// The boot option "oops_selftest" runs an illegal instruction in kernel mode
// after the initcall levels, whose oops ends the system.
// The boot option "initramfs_bench" has the initrd's unpacking timed (see
// init/initramfs_bench.cpp).
// The boot option "trap_selftest" exercises the exception layer once the
// architecture is set up: one warning through the trap path (the
// program-check handler reports it and execution resumes after the trap),
// and accesses through a page mapped only in the kernel page tables, which
// the TLB-miss vectors load into TLB0, then that page's entry invalidated
// by a search of its address. Then two exceptions that find a task's debug
// settings (and, for the user-mode one, its address space) still loaded:
// the SPE unit used by kernel code, and a watchdog event taken from user
// mode; each handler takes the kernel's own before its work.
#include <orvek/arch/cputable.h>
#include <orvek/arch/mmu_pid.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/traps.h>
#include <orvek/types.h>
#include <orvek/vmalloc.h>

#include "selftest.h"

namespace orvek {

namespace {

// A page reached at a kernel address outside the linear mapping.
constexpr unsigned long selftest_va = 0xd0000000;
alignas(4096) u32 selftest_table[1024];
alignas(4096) volatile u32 selftest_page[1024];

void tlb_miss_selftest()
{
    constexpr u32 pte_rw = 0x1 | 0x4 | 0x8 | 0x20 | 0x100;  // present, writable, dirty, accessed, coherent
    unsigned long page = reinterpret_cast<unsigned long>(selftest_page);
    selftest_table[(selftest_va >> 12) & 0x3ff] = u32(page - linear_base) | pte_rw;
    swapper_pg_dir[selftest_va >> 22] = u32(reinterpret_cast<unsigned long>(selftest_table));
    __asm__ __volatile__("sync" ::: "memory");
    auto* alias = reinterpret_cast<volatile u32*>(selftest_va);
    selftest_page[3] = 0x5eedf00d;
    u32 seen = alias[3];
    alias[4] = 0x600dcafe;
    __asm__ __volatile__("sync" ::: "memory");
    if (seen == 0x5eedf00d && selftest_page[4] == 0x600dcafe)
        pr_info("trap_selftest: TLB miss loaded %08lx\n", selftest_va);
    else
        pr_err("trap_selftest: TLB miss mapping reads %08x\n", seen);
}

// The page's entry invalidated by a search of its address: the search sets
// no reserved bit of MAS6 (the value stays there), and the next access
// misses and loads the entry again.
void tlb_invalidate_selftest()
{
    unsigned long flags = local_irq_save();
    __tlbil_va(selftest_va, 0);
    u32 mas6;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(mas6) : "i"(SPRN_MAS6));
    local_irq_restore(flags);
    auto* alias = reinterpret_cast<volatile u32*>(selftest_va);
    selftest_page[5] = 0x1234abcd;
    __asm__ __volatile__("sync" ::: "memory");
    u32 seen = alias[5];
    if (!(mas6 & ~u32(MAS6_SPID_MASK | MAS6_SAS)) && seen == 0x1234abcd)
        pr_info("trap_selftest: page invalidated, searched with MAS6 %08x\n", mas6);
    else
        pr_err("trap_selftest: page invalidation searched with MAS6 %08x, the page reads %08x\n", mas6, seen);
}

template <int spr>
unsigned long selftest_mfspr()
{
    unsigned long v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(spr));
    return v;
}

template <int spr>
void selftest_mtspr(unsigned long v)
{
    __asm__ __volatile__("mtspr %0, %1; isync" ::"i"(spr), "r"(v) : "memory");
}

// The current task's debug settings as they stand while it runs in user
// mode (internal debug mode, no event enabled, so nothing fires), undone
// by the destructor.
struct task_debug_loaded {
    unsigned long task_dbcr0 = current->thread.debug_state.dbcr0;
    unsigned long dbcr0 = selftest_mfspr<SPRN_DBCR0>();
    task_debug_loaded()
    {
        current->thread.debug_state.dbcr0 = DBCR0_IDM;
        selftest_mtspr<SPRN_DBCR0>(dbcr0 | DBCR0_IDM);
    }
    ~task_debug_loaded()
    {
        selftest_mtspr<SPRN_DBCR0>(dbcr0);
        current->thread.debug_state.dbcr0 = task_dbcr0;
    }
};

}  // namespace

ORVEK_C_BEGIN
// An SPE instruction in kernel code, with the unit off in the MSR: its
// SPE-unavailable exception comes from kernel mode. Returns DBCR0 as the
// exception left it. The unit is off again afterwards.
[[gnu::noinline]] unsigned long spe_used_in_kernel_selftest();
ORVEK_C_END

unsigned long spe_used_in_kernel_selftest()
{
    u32 v = 0x5eed;
    __asm__ __volatile__("evmergelo %0,%0,%0" : "+r"(v));
    unsigned long dbcr0 = selftest_mfspr<SPRN_DBCR0>();
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    __asm__ __volatile__("mtmsr %0; isync" ::"r"(msr & ~MSR_SPE) : "memory");
    return dbcr0;
}

namespace {

void spe_in_kernel_selftest()
{
    unsigned long flags = local_irq_save();
    unsigned long seen;
    {
        task_debug_loaded loaded;
        seen = spe_used_in_kernel_selftest();
    }
    local_irq_restore(flags);
    if (!(seen & DBCR0_IDM))
        pr_info("trap_selftest: SPE used in kernel ran with the kernel's debug settings\n");
    else
        pr_err("trap_selftest: SPE used in kernel kept the task's DBCR0 %08lx\n", seen);
}

// The frame a watchdog event from user mode gives the handler; the task's
// address space (a PID of its own) and debug settings are loaded.
void watchdog_from_user_selftest()
{
    constexpr unsigned long task_pid = 0x55;
    const bool guarded = cur_cpu_spec->mmu_features & MMU_FTR_KUAP;
    pr_info("trap_selftest: a watchdog event from user mode\n");
    unsigned long flags = local_irq_save();
    unsigned long pid = selftest_mfspr<SPRN_PID0>(), tcr = selftest_mfspr<SPRN_TCR>();
    unsigned long seen_pid, seen_dbcr0;
    {
        task_debug_loaded loaded;
        arch_write_pid(task_pid);
        pt_regs regs{};
        regs.nip = 0x10000000;
        regs.msr = MSR_PR | MSR_EE;
        regs.trap = 0x3202;
        WatchdogException(&regs);
        seen_pid = selftest_mfspr<SPRN_PID0>();
        seen_dbcr0 = selftest_mfspr<SPRN_DBCR0>();
    }
    arch_write_pid(unsigned(pid));
    selftest_mtspr<SPRN_TCR>(tcr);
    local_irq_restore(flags);
    if ((!guarded || seen_pid == 0) && !(seen_dbcr0 & DBCR0_IDM))
        pr_info("trap_selftest: the watchdog handler ran in the kernel's address space and debug settings\n");
    else
        pr_err("trap_selftest: the watchdog handler ran with PID %lx, DBCR0 %08lx\n", seen_pid, seen_dbcr0);
}

// A warning through the trap path, then a TLB miss on a kernel page.
void trap_selftest()
{
    pr_info("trap_selftest: raising a warning\n");
    WARN_ON(system_state == SYSTEM_BOOTING);
    pr_info("trap_selftest: resumed after the warning\n");
    tlb_miss_selftest();
    tlb_invalidate_selftest();
    spe_in_kernel_selftest();
    watchdog_from_user_selftest();
}

// Word 0 is no instruction: a program check in kernel mode, which oopses
// PID 1 and, with panic_on_oops set, ends in the panic.
void oops_selftest()
{
    pr_info("oops_selftest: executing an illegal instruction\n");
    __asm__ __volatile__(".long 0" ::: "memory");
    pr_err("oops_selftest: the illegal instruction returned\n");
}

// "initramfs_bench": the unpack task times the initrd's unpacking.
void initramfs_bench_select() { initramfs_bench_requested = true; }

// In the order they run within a stage; those that never come back (a task
// left in user mode, an oops) come last.
[[gnu::used, gnu::section("orvek_boot_selftest"), gnu::aligned(4)]] const boot_selftest boot_selftests[] = {
    {BOOT_STAGE_ARCH, "trap_selftest", trap_selftest},
    {BOOT_STAGE_OPTIONS, "initramfs_bench", initramfs_bench_select},
    {BOOT_STAGE_LATE_CORE, "fixup_selftest", fixup_selftest},
    {BOOT_STAGE_INITCALLS, "switch_selftest", switch_selftest},
    {BOOT_STAGE_INITCALLS, "sched_selftest", sched_selftest},
    {BOOT_STAGE_INITCALLS, "time_selftest", time_selftest},
    {BOOT_STAGE_INITCALLS, "stack_selftest", stack_selftest},
    {BOOT_STAGE_INITCALLS, "workqueue_selftest", workqueue_selftest},
    {BOOT_STAGE_INITCALLS, "fastpath_bench", fastpath_bench},
    {BOOT_STAGE_INITCALLS, "exec_bench", exec_bench},
    {BOOT_STAGE_INITCALLS, "syscall_selftest", syscall_selftest},
    {BOOT_STAGE_INITCALLS, "oops_selftest", oops_selftest},
    {BOOT_STAGE_INITCALLS, "tick_selftest", tick_selftest},
    {BOOT_STAGE_COMPLETE, "initmem_selftest", initmem_selftest},
    {BOOT_STAGE_COMPLETE, "rodata_selftest", rodata_selftest},
};

}  // namespace

}  // namespace orvek
