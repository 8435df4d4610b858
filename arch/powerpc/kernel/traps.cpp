// The e500 handlers behind the exception vectors that touch the core's own
// registers: machine check, watchdog, debug events, the performance monitor
// and the SPE unit's availability (its floating-point exceptions are in
// traps_spe.cpp).
#include <orvek/arch/cputable.h>
#include <orvek/arch/fsl_pci.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/math_emu.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pmc.h>
#include <orvek/arch/processor.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/syscall.h>
#include <orvek/arch/time.h>
#include <orvek/arch/udbg.h>
#include <orvek/bug.h>
#include <orvek/extable.h>
#include <orvek/irq_entry.h>
#include <orvek/irqflags.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>

#include "ptrace/ptrace-decl.h"

#define ORVEK_STR(x) #x
#define ORVEK_XSTR(x) ORVEK_STR(x)
#define mfspr(rn)                                                         \
    ({                                                                    \
        unsigned long __v;                                                \
        __asm__ __volatile__("mfspr %0," ORVEK_XSTR(rn) : "=r"(__v));     \
        __v;                                                              \
    })
#define mtspr(rn, v) __asm__ __volatile__("mtspr " ORVEK_XSTR(rn) ",%0" ::"r"(v) : "memory")

namespace orvek {

// The kernel text starts at the kernel's virtual base.
int is_valid_bugaddr(unsigned long addr) { return addr >= 0xc0000000ul; }

// The exception vectors are set up by the entry code; nothing is left for
// start-up here.
void trap_init() {}

namespace {

constexpr int NMI_LEVEL = 0x00110000;  // one NMI level and one hard-interrupt level
constexpr unsigned long MCSR_BUS_RBERR = 0x08;  // read data bus error

struct mcsr_bit {
    unsigned long bit;
    const char* text;
};
constexpr mcsr_bit mcsr_bits[] = {
    {0x80000000, "Machine Check Signal"},
    {0x40000000, "Instruction Cache Parity Error"},
    {0x20000000, "Data Cache Push Parity Error"},
    {0x10000000, "Data Cache Parity Error"},
    {0x80, "Bus - Instruction Address Error"},
    {0x40, "Bus - Read Address Error"},
    {0x20, "Bus - Write Address Error"},
    {0x10, "Bus - Instruction Data Error"},
    {0x08, "Bus - Read Data Bus Error"},
    {0x04, "Bus - Write Data Bus Error"},
    {0x02, "Bus - Instruction Parity Error"},
    {0x01, "Bus - Read Parity Error"},
};

void interrupt_nmi_enter_prepare()
{
    BUG_ON((current_thread_info()->preempt_count & NMI_MASK) == NMI_MASK);
    current_thread_info()->preempt_count += NMI_LEVEL;
}

void interrupt_nmi_exit_prepare()
{
    BUG_ON(!(current_thread_info()->preempt_count & NMI_MASK));
    current_thread_info()->preempt_count -= NMI_LEVEL;
}

}  // namespace

ORVEK_C_BEGIN
void DebugException(pt_regs* regs, unsigned long debug_status);
void performance_monitor_exception(pt_regs* regs);
void KernelSPE(pt_regs* regs);
void load_up_spe(pt_regs* regs);
void kernel_thread_returned();
ORVEK_C_END

// The performance-monitor interrupt enable of PMGC0 (PMR 400).
constexpr unsigned long PMGC0_PMIE = 0x40000000;

void dummy_perf(pt_regs*)
{
    unsigned long pmgc0;
    __asm__ __volatile__("mfpmr %0,400" : "=r"(pmgc0));
    pmgc0 &= ~PMGC0_PMIE;
    __asm__ __volatile__("mtpmr 400,%0" ::"r"(pmgc0) : "memory");
}

// The kernel's own DBCR0 while a task with debug settings of its own runs
// in user mode.
unsigned long global_dbcr0;

void interrupt_debug_enter()
{
    mtspr(SPRN_DBSR, ~0ul);
    mtspr(SPRN_DBCR0, global_dbcr0);
}

void interrupt_debug_exit_to_user()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    __asm__ __volatile__("mtmsr %0; isync" ::"r"(msr & ~0x200ul) : "memory");
    global_dbcr0 = mfspr(SPRN_DBCR0);
    mtspr(SPRN_DBCR0, current->thread.debug_state.dbcr0);
    mtspr(SPRN_DBSR, ~0ul);
}

void interrupt_enter_prepare(pt_regs* regs)
{
    if (arch_syscall_window_guarded()) {
        if (!user_mode(regs))
            regs->saved_pid = mfspr(SPRN_PID0);
        // mmu_write_pid's write, inline: this entry then needs no frame.
        arch_syscall_write_pid(0);
    }
    arch_syscall_enter_debug();
}

void arch_exit_to_user_prepare(pt_regs*) { arch_syscall_exit_to_user(); }

void arch_exit_to_kernel_prepare(pt_regs* regs)
{
    if (arch_syscall_window_guarded() && regs->saved_pid)
        mmu_write_pid(current->thread.user_pid);
}

const char* arch_machine_name()
{
    if (!machine_id)
        return nullptr;
    return ppc_md.name ? ppc_md.name : "";
}

int machine_check_e500(pt_regs* regs)
{
    unsigned long reason = mfspr(SPRN_MCSR);
    if ((reason & MCSR_BUS_RBERR) && fsl_pci_mcheck_exception(regs))
        return 1;
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from MCSR=%lx): ", reason);
    for (const mcsr_bit& b : mcsr_bits)
        if (reason & b.bit)
            pr_cont("%s\n", b.text);
    return 0;
}

namespace {

// A machine check taken on a port access that the exception table lists is
// reported and the accessor resumes at its fix-up.
bool machine_check_port_fixup(pt_regs* regs)
{
    if ((regs->msr & 0xffff0000) && !(regs->msr & (0x00080000 | 0x00040000)))
        return false;
    const ex_table_entry* entry = search_exception_tables(regs->nip);
    return entry && fixup_bad_port(regs, ex_to_fixup(entry), isa_io_base);
}

// A watchdog or machine-check frame from user mode leaves by the normal exit
// path, which gives the task its address space and debug settings back: the
// handler first takes the kernel's, as every handler does. One from kernel
// mode leaves by the level's own return, which restores no PID, so the
// interrupted kernel code keeps its address space (an open user-access
// window included) and its debug settings, which are already the kernel's.
void nmi_entry_prepare(pt_regs* regs)
{
    if (user_mode(regs))
        interrupt_enter_prepare(regs);
    interrupt_nmi_enter_prepare();
}

// An unhandled machine check: out of NMI context (it always runs in one
// here), then the oops.
void die_mce(const char* str, pt_regs* regs, long err)
{
    interrupt_nmi_exit_prepare();
    die(str, regs, err);
}

}  // namespace

void machine_check_exception(pt_regs* regs)
{
    nmi_entry_prepare(regs);
    ++irq_stat.mce_count;
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
    int handled = 0;
    if (ppc_md.machine_check)
        handled = reinterpret_cast<int (*)(pt_regs*)>(ppc_md.machine_check)(regs);
    else if (cur_cpu_spec && cur_cpu_spec->machine_check_hook)
        handled = cur_cpu_spec->machine_check_hook(regs);
    else
        handled = machine_check_e500(regs);
    if (handled <= 0 && !machine_check_port_fixup(regs)) {
        die_mce("Machine check", regs, SIGBUS);
        return;
    }
    interrupt_nmi_exit_prepare();
}

void WatchdogException(pt_regs* regs)
{
    nmi_entry_prepare(regs);
    pr_emerg("PowerPC Book-E Watchdog Exception\n");
    mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~static_cast<unsigned long>(TCR_WIE));
    interrupt_nmi_exit_prepare();
}

namespace {

constexpr unsigned long DBSR_IC = 0x08000000;
constexpr unsigned long DBSR_BT = 0x04000000;

void do_send_trap(pt_regs* regs, unsigned long address, unsigned long error_code, int breakpt)
{
    current->thread.last_fault_code = 4;
    if (notify_die(3, "dabr_match", regs, static_cast<long>(error_code), 11, SIGSEGV) == NOTIFY_STOP)
        return;
    force_sig_ptrace_errno_trap(breakpt, address);
}

// The address-compare events in the order they are looked at: the status
// bits, the enable bits to clear in DBCR0, the DBCR1 range mode to clear,
// the address register and the breakpoint number.
struct compare_event {
    unsigned long status, enable, range;
    int spr;
    int number;
};

unsigned long read_compare(int spr)
{
    switch (spr) {
    case SPRN_DAC1: return mfspr(SPRN_DAC1);
    case SPRN_DAC2: return mfspr(SPRN_DAC2);
    case SPRN_IAC1: return mfspr(SPRN_IAC1);
    default: return mfspr(SPRN_IAC2);
    }
}

}  // namespace

void DebugException(pt_regs* regs, unsigned long debug_status)
{
    interrupt_enter_prepare(regs);
    auto& d = current->thread.debug_state;
    d.dbsr = debug_status;

    if (debug_status & DBSR_BT) {
        regs->msr &= ~0x200ul;
        mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~DBSR_BT);
        mtspr(SPRN_DBSR, DBSR_BT);
        if (user_mode(regs)) {
            // Branch stepping continues as instruction stepping.
            d.dbcr0 &= ~DBSR_BT;
            d.dbcr0 |= DBCR0_IDM | DBSR_IC;
            regs->msr |= 0x200;
            return;
        }
        notify_die(DIE_SSTEP, "block_step", regs, 5, 5, SIGTRAP);
        return;
    }
    if (debug_status & DBSR_IC) {
        regs->msr &= ~0x200ul;
        mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~DBSR_IC);
        mtspr(SPRN_DBSR, DBSR_IC);
        if (notify_die(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        if (user_mode(regs)) {
            d.dbcr0 &= ~DBSR_IC;
            if (d.dbcr0 & DBCR0_EVENTS)
                regs->msr |= 0x200;
            else
                d.dbcr0 &= ~DBCR0_IDM;
        }
        _exception(SIGTRAP, regs, 2, regs->nip);
        return;
    }

    // IAC3 and IAC4 exist in the status word but not on this core's
    // register set; their events report breakpoint numbers 3 and 4 at 0.
    static constexpr compare_event events[] = {
        {0x000c0000, 0x000c0000, 0, SPRN_DAC1, 5},
        {0x00030000, 0x00030000, 0, SPRN_DAC2, 6},
        {0x00800000, 0x00800000, 0x00c00000, SPRN_IAC1, 1},
        {0x00400000, 0x00400000, 0, SPRN_IAC2, 2},
        {0x00200000, 0x00200000, 0x000000c0, 0, 3},
        {0x00100000, 0x00100000, 0, 0, 4},
    };
    bool matched = false;
    for (const compare_event& e : events) {
        if (!(debug_status & e.status))
            continue;
        d.dbcr0 &= ~e.enable;
        d.dbcr1 &= ~e.range;
        do_send_trap(regs, e.spr ? read_compare(e.spr) : 0, debug_status, e.number);
        matched = true;
        break;
    }
    if (d.dbcr0 & DBCR0_ALL_EVENTS)
        regs->msr |= MSR_DE;
    else
        d.dbcr0 &= ~DBCR0_IDM;
    if (matched)
        mtspr(SPRN_DBCR0, d.dbcr0);
}

void performance_monitor_exception(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    irq_enter();
    ++irq_stat.pmu_count;
    if (perf_irq)
        perf_irq(regs);
    irq_exit();
}

void KernelSPE(pt_regs* regs)
{
    regs->msr |= MSR_SPE;
    printk("SPE used in kernel  (task=%p, pc=%lx)  \n", static_cast<void*>(current), regs->nip);
}

// The first SPE instruction of a task that does not own the unit: its
// saved upper register halves and accumulator come back and the unit is
// enabled for it, in the MSR now and in the one it returns to.
void load_up_spe(pt_regs* regs)
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    __asm__ __volatile__("mtmsr %0; isync" ::"r"(msr | MSR_SPE) : "memory");
    current->thread.spe_used = 1;
    spe_load_state(&current->thread);
    regs->msr |= MSR_SPE;
}

void spe_unavailable_exception(pt_regs* regs)
{
    // The frame leaves by the normal exit path, which restores the task's
    // address space and debug settings: they are the kernel's meanwhile.
    interrupt_enter_prepare(regs);
    if (user_mode(regs))
        load_up_spe(regs);
    else
        KernelSPE(regs);
}

void kernel_thread_returned() { BUG(); }

}  // namespace orvek
