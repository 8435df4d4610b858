// Task CPU state: new tasks' first frames, the context switch and the lazy
// hand-over of the SPE unit. A task owns the unit while its user frame's MSR
// has MSR[SPE]; the unit is taken from it at every switch and given back on
// its next SPE instruction.
#include <orvek/arch/processor.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/spr.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/thread_state.h>
#include <orvek/traps.h>

#include "thread_regs.h"

namespace orvek {

namespace {

constexpr unsigned long MSR_VSX_BIT = 0x00800000;
constexpr unsigned long CHILD_MSR_MASK = 0xfd7fdfff;  // no SPE, 0x00800000 or FP in a new child

#define ORVEK_SPR_STR(x) #x
#define ORVEK_SPR(x) ORVEK_SPR_STR(x)
unsigned long read_spefscr()
{
    unsigned long v;
    __asm__ __volatile__("mfspr %0," ORVEK_SPR(SPRN_SPEFSCR) : "=r"(v));
    return v;
}
void write_spefscr(unsigned long v) { __asm__ __volatile__("mtspr " ORVEK_SPR(SPRN_SPEFSCR) ",%0" ::"r"(v)); }

void switch_booke_debug_regs(const decltype(arch_thread_state::debug_state)& next)
{
    if (!((current->thread.debug_state.dbcr0 | next.dbcr0) & DBCR0_IDM))
        return;
    mtmsr_isync(mfmsr() & ~MSR_DE);
    __asm__ __volatile__("mtspr " ORVEK_SPR(SPRN_IAC1) ",%0\n\t"
                         "mtspr " ORVEK_SPR(SPRN_IAC2) ",%1\n\t"
                         "mtspr " ORVEK_SPR(SPRN_DAC1) ",%2\n\t"
                         "mtspr " ORVEK_SPR(SPRN_DAC2) ",%3\n\t"
                         "mtspr " ORVEK_SPR(SPRN_DBCR0) ",%4\n\t"
                         "mtspr " ORVEK_SPR(SPRN_DBCR1) ",%5\n\t"
                         "mtspr " ORVEK_SPR(SPRN_DBCR2) ",%6\n\t"
                         "isync" ::"r"(next.iac1),
                         "r"(next.iac2), "r"(next.dac1), "r"(next.dac2), "r"(next.dbcr0), "r"(next.dbcr1),
                         "r"(next.dbcr2)
                         : "memory");
}

unsigned long stack_base(task_struct* p) { return reinterpret_cast<unsigned long>(p->stack); }

// The switch frame that _switch pops on the task's first run: it returns
// into `stub` with r14/r15 holding the thread function and argument.
void build_switch_frame(task_struct* p, unsigned long sp, void (*stub)(), int (*fn)(void*), void* arg)
{
    unsigned long frame = sp - INT_FRAME_SIZE;
    auto* words = reinterpret_cast<unsigned long*>(frame);
    memset(words, 0, INT_FRAME_SIZE);
    words[0] = sp;  // back chain
    auto* regs = reinterpret_cast<pt_regs*>(frame + STACK_FRAME_OVERHEAD);
    regs->nip = reinterpret_cast<unsigned long>(stub);
    regs->gpr[14] = reinterpret_cast<unsigned long>(fn);
    regs->gpr[15] = reinterpret_cast<unsigned long>(arg);
    // The caller's return-address slot of the outer frame.
    reinterpret_cast<unsigned long*>(sp)[STACK_FRAME_LR_SAVE] = reinterpret_cast<unsigned long>(stub);
    p->thread.kernel_sp = frame;
    p->thread.user_pid = ~0ul;
}

}  // namespace

ORVEK_C_BEGIN
void ret_from_fork();
void ret_from_kernel_user_thread();
void start_kernel_thread();
ORVEK_C_END

unsigned long arch_read_spefscr() { return read_spefscr(); }
void arch_write_spefscr(unsigned long v) { write_spefscr(v); }

unsigned long msr_all_available;
bool strict_msr_control;

namespace {

__init int init_msr_all_available()
{
    msr_all_available |= MSR_SPE;
    return 0;
}
early_initcall(init_msr_all_available);

// Facility bits stay on in the kernel's MSR after a state save unless this
// is asked for, which catches kernel code that uses a unit it does not own.
__init int enable_strict_msr_control(char*)
{
    strict_msr_control = true;
    pr_info("Enabling strict facility control\n");
    return 0;
}

}  // namespace

early_param("ppc_strict_facility_enable", enable_strict_msr_control);

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long oldmsr = mfmsr(), newmsr = oldmsr | bits;
    if (oldmsr != newmsr)
        mtmsr_isync(newmsr);
    return newmsr;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long oldmsr = mfmsr(), newmsr = oldmsr & ~bits;
    if (oldmsr != newmsr)
        mtmsr_isync(newmsr);
}

void __giveup_spe(task_struct* tsk)
{
    spe_save_state(&tsk->thread);
    if (pt_regs* regs = user_regs(tsk))
        regs->msr &= ~MSR_SPE;
}

void giveup_spe(task_struct* tsk)
{
    msr_check_and_set(MSR_SPE);
    __giveup_spe(tsk);
    if (strict_msr_control)
        __msr_check_and_clear(MSR_SPE);
}

void enable_kernel_spe()
{
    msr_check_and_set(MSR_SPE);
    if (pt_regs* regs = user_regs(current); regs && (regs->msr & MSR_SPE))
        __giveup_spe(current);
}

void flush_spe_to_thread(task_struct* tsk)
{
    pt_regs* regs = user_regs(tsk);
    if (!regs || !(regs->msr & MSR_SPE))
        return;
    BUG_ON(tsk != current);
    tsk->thread.spefscr = read_spefscr();
    giveup_spe(tsk);
}

namespace {

// Whether the user state regs holds a unit that giveup_user_state gives up.
[[gnu::always_inline]] inline bool user_units_live(const pt_regs* regs)
{
    return regs->msr & msr_all_available;
}

// Gives up the units the user state regs holds, found live by the caller.
[[gnu::noinline]] void giveup_live_user_state(task_struct* tsk, pt_regs* regs)
{
    unsigned long usermsr = regs->msr;
    msr_check_and_set(msr_all_available);
    WARN_ON((usermsr & MSR_VSX_BIT) && !((usermsr & MSR_SPE) && (usermsr & MSR_FP)));
    if (usermsr & MSR_SPE)
        __giveup_spe(tsk);
    if (strict_msr_control)
        __msr_check_and_clear(msr_all_available);
}

// giveup_all for a task with user state, regs: the test inline.
[[gnu::always_inline]] inline void giveup_user_state(task_struct* tsk, pt_regs* regs)
{
    if (user_units_live(regs))
        giveup_live_user_state(tsk, regs);
}

}  // namespace

void giveup_all(task_struct* tsk)
{
    if (pt_regs* regs = user_regs(tsk))
        giveup_user_state(tsk, regs);
}

void flush_all_to_thread(task_struct* tsk)
{
    pt_regs* regs = user_regs(tsk);
    if (!regs)
        return;
    BUG_ON(tsk != current);
    if (regs->msr & MSR_SPE)
        tsk->thread.spefscr = read_spefscr();
    giveup_all(tsk);
}

int arch_dup_task_struct(task_struct* dst, task_struct* src)
{
    flush_all_to_thread(src);
    *dst = *src;
    return 0;
}

namespace {

// The end of __switch_to, from the give-up of prev's user state on;
// prev_spefscr is the value prev's thread now holds.
[[gnu::always_inline]] inline task_struct* finish_switch_to(task_struct* prev, task_struct* next,
                                                           unsigned long prev_spefscr)
{
    local_irq_disable();
    if (next->thread.spefscr != prev_spefscr)
        write_spefscr(next->thread.spefscr);
    return _switch(&prev->thread, &next->thread);
}

// __switch_to's end for a prev with live user units, which it gives up first.
[[gnu::noinline]] task_struct* switch_from_user_state(task_struct* prev, task_struct* next, pt_regs* regs)
{
    giveup_live_user_state(prev, regs);
    return finish_switch_to(prev, next, prev->thread.spefscr);
}

}  // namespace

task_struct* __switch_to(task_struct* prev, task_struct* next)
{
    WARN_ON(!irqs_disabled());
    switch_booke_debug_regs(next->thread.debug_state);
    const unsigned long spefscr = read_spefscr();
    prev->thread.spefscr = spefscr;
    // A kernel thread has no user state to give up, nor has a task whose
    // user state holds no unit: their switch makes no call before _switch,
    // and needs no stack frame.
    if (pt_regs* regs = user_regs(prev); regs && user_units_live(regs))
        return switch_from_user_state(prev, next, regs);
    return finish_switch_to(prev, next, spefscr);
}

int copy_thread(task_struct* p, const kernel_clone_args* args)
{
    unsigned long top = stack_base(p) + THREAD_SIZE;
    if (p->flags & PF_KTHREAD) {
        unsigned long sp = top - STACK_FRAME_MIN_SIZE;
        memset(reinterpret_cast<void*>(sp), 0, STACK_FRAME_MIN_SIZE);
        p->thread.user_frame = 0;
        build_switch_frame(p, sp, start_kernel_thread, args->fn, args->fn_arg);
        return 0;
    }
    unsigned long sp = top - INT_FRAME_SIZE;
    auto* header = reinterpret_cast<unsigned long*>(sp);
    auto* childregs = reinterpret_cast<pt_regs*>(sp + STACK_FRAME_OVERHEAD);
    header[STACK_FRAME_MARKER_WORD] = STACK_FRAME_REGS_MARKER;
    void (*stub)();
    if (args->fn) {
        memset(childregs, 0, sizeof *childregs);
        header[0] = 0;
        stub = ret_from_kernel_user_thread;
    } else {
        *childregs = *user_regs(current);
        if (args->stack)
            childregs->gpr[1] = args->stack;
        header[0] = childregs->gpr[1];
        if (args->flags & CLONE_SETTLS)
            childregs->gpr[2] = args->tls;
        childregs->msr &= CHILD_MSR_MASK;
        stub = ret_from_fork;
    }
    p->thread.user_frame = reinterpret_cast<unsigned long>(childregs);
    build_switch_frame(p, sp, stub, args->fn, args->fn_arg);
    return 0;
}

int arch_copy_kernel_thread(task_struct* p, int (*fn)(void*), void* arg)
{
    kernel_clone_args args = {.flags = 0, .stack = 0, .tls = 0, .fn = fn, .fn_arg = arg};
    p->flags |= PF_KTHREAD;
    return copy_thread(p, &args);
}

}  // namespace orvek
