// The boot option "switch_selftest" runs two kernel threads that switch to
// each other through the context switch a few times, then back to the boot
// task. Both pretend to own the SPE unit with a frame of their own: each puts
// its own value into the upper half of a non-volatile register before it
// switches away, and after the other thread has done the same, finds the
// unit taken from it and its value back once its saved state is loaded, as
// the SPE-unavailable exception loads it. Under strict facility control the
// kernel's MSR has the unit off again after each save.
#include <orvek/arch/processor.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/string.h>

#include "selftest.h"

namespace orvek {

ORVEK_C_BEGIN
// The upper half of r14 (the unit must be on in the MSR).
[[gnu::noinline]] void spe_selftest_put_high(u32 v);
[[gnu::noinline]] u32 spe_selftest_get_high();
ORVEK_C_END

void spe_selftest_put_high(u32 v) { __asm__ __volatile__("evmergelo 14,%0,14" ::"r"(v) : "r14"); }

u32 spe_selftest_get_high()
{
    u32 v;
    __asm__ __volatile__("evmergehi %0,14,14" : "=r"(v));
    return v;
}

namespace {

constexpr int switch_rounds = 3;

struct selftest_thread {
    task_struct task;
    pt_regs frame;  // stands in for a user frame: the SPE owner's MSR lives here
    u32 spe_value;
    int rounds;
    bool spe_ok;
};

alignas(THREAD_SIZE) unsigned char stack_a[THREAD_SIZE];
alignas(THREAD_SIZE) unsigned char stack_b[THREAD_SIZE];
selftest_thread thread_a, thread_b;
task_struct* boot_task;
int switches;

void switch_to(task_struct* prev, task_struct* next)
{
    unsigned long flags = local_irq_save();
    ++switches;
    __switch_to(prev, next);
    local_irq_restore(flags);
}

unsigned long read_msr()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return msr;
}

// Takes the unit as a task's first SPE instruction would.
void take_spe(selftest_thread& t)
{
    msr_check_and_set(MSR_SPE);
    t.frame.msr |= MSR_SPE;
}

int selftest_thread_fn(void* arg)
{
    auto& self = *static_cast<selftest_thread*>(arg);
    selftest_thread& other = &self == &thread_a ? thread_b : thread_a;
    take_spe(self);
    spe_selftest_put_high(self.spe_value);
    for (;;) {
        pr_info("switch_selftest: %s runs, round %d\n", self.task.comm, self.rounds);
        task_struct* next = self.rounds == switch_rounds && &self == &thread_b ? boot_task : &other.task;
        switch_to(&self.task, next);
        ++self.rounds;
        // The other thread used the unit meanwhile: ours was saved at the
        // switch and must come back whole.
        bool taken = !(self.frame.msr & MSR_SPE);
        if (strict_msr_control && (read_msr() & MSR_SPE)) {
            pr_err("switch_selftest: SPE left on in the kernel MSR under strict facility control\n");
            self.spe_ok = false;
        }
        take_spe(self);
        spe_load_state(&self.task.thread);
        u32 seen = spe_selftest_get_high();
        if (!taken || seen != self.spe_value) {
            pr_err("switch_selftest: SPE mismatch in %s: unit %s, upper half %08x, expected %08x\n",
                   self.task.comm, taken ? "taken" : "not taken", seen, self.spe_value);
            self.spe_ok = false;
        }
    }
}

void init_thread(selftest_thread& t, unsigned char* stack, int pid, const char* name, u32 spe_value)
{
    memset(&t, 0, sizeof t);
    t.task.stack = stack;
    t.task.pid = pid;
    t.task.state = 0;
    strscpy(t.task.comm, name, sizeof t.task.comm);
    refcount_set(&t.task.stack_refcount, 1);
    // Its first run looks at its signals.
    t.task.signal = &init_signals;
    t.task.sighand = &init_sighand;
    init_sigpending(&t.task.pending);
    t.task.sched_class = boot_task->sched_class;
    t.spe_value = spe_value;
    t.spe_ok = true;
    arch_copy_kernel_thread(&t.task, selftest_thread_fn, &t);
    t.task.thread.user_frame = reinterpret_cast<unsigned long>(&t.frame);
    t.frame.msr = MSR_USER;
}

}  // namespace

void switch_selftest()
{
    boot_task = current;
    init_thread(thread_a, stack_a, 9990, "selftest_a", 0xa5a50001);
    init_thread(thread_b, stack_b, 9991, "selftest_b", 0x5a5a0002);
    pr_info("switch_selftest: starting two kernel threads\n");
    switch_to(boot_task, &thread_a.task);
    bool ok = current == boot_task && thread_a.rounds == switch_rounds && thread_b.rounds == switch_rounds;
    pr_info("switch_selftest: back in %s after %d switches, threads %s\n", current->comm, switches,
            ok ? "switched in turn" : "out of order");
    if (thread_a.spe_ok && thread_b.spe_ok)
        pr_info("switch_selftest: SPE state preserved across switches\n");
}

}  // namespace orvek
