// The boot option "fastpath_bench" measures the three paths every program
// pays for, from the timebase, and prints the figures; it checks nothing
// about them. Under a deterministic instruction count (the timebase then
// advances 0.4 ticks per guest instruction) the figures are guest
// instructions; otherwise they are timebase ticks scaled the same way.
// Each figure is the least of several runs, so a tick that lands in one run
// does not count:
// - kmalloc/kfree pairs of 64 and 512 bytes, the size a run-time value and
//   a compile-time constant;
// - packet buffers: an __alloc_skb/kfree_skb pair of 64 bytes and an
//   __netdev_alloc_skb/kfree_skb pair of 1,500 bytes, each beside the
//   kmalloc/kfree pair of the same size;
// - a switch between two runnable kernel threads through schedule (each
//   yields to the other), and a yield that returns to its own thread; then
//   the same through cond_resched, each thread asking for a reschedule of
//   itself first, as the tick does (the path of a switch at a voluntary
//   point, without the yield's own steps);
// - a null system call from user mode: getppid and a number the table does
//   not have, round trip from the sc instruction to the next one (the loop's
//   own three instructions are taken off);
// - in the same program, a signal to itself: kill of its own PID with
//   SIGUSR1, whose handler (a single return) runs on a classic frame, and
//   SIGUSR2, whose handler asked for the signal information and runs on a
//   real-time frame, each back through its sigreturn; from the sc of the
//   kill to the instruction after it (the loop's five are taken off).
// The program is a process of its own, a child of the starting task, which
// then only waits. The program measures itself and stays in user mode; a
// timer prints its figures and restarts the board.
#include <orvek/arch/barrier.h>
#include <orvek/arch/time.h>
#include <orvek/completion.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/timer.h>

#include "selftest.h"

namespace orvek {

ORVEK_C_BEGIN
extern const u32 fastpath_user_program[];
extern const u32 fastpath_user_program_end[];
ORVEK_C_END

namespace {

constexpr int pair_iterations = 1000;
constexpr int switch_iterations = 500;
// Must match the user program below.
constexpr int syscall_iterations = 1000;
constexpr int syscall_loop_overhead = 3;  // li r0, addic., bne
constexpr int kill_loop_overhead = 5;     // li r0, mr r3, li r4, addic., bne
constexpr int user_figures = 4;           // result words of each run
constexpr unsigned result_word = 0x800 / 4;
constexpr unsigned done_word = 0xffc / 4;

void print_figure(const char* what, unsigned long centi)
{
    pr_info("fastpath_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
}

template <typename Fn>
u64 least_ticks(Fn fn)
{
    u64 best = ~0ULL;
    for (int r = 0; r < bench_runs; ++r) {
        u64 t0 = get_tb();
        fn();
        u64 t = get_tb() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

// The size comes through a volatile so the compiler sees a run-time value.
constinit volatile size_t runtime_size;

void bench_kmalloc_size(size_t size)
{
    runtime_size = size;
    u64 t = least_ticks([] {
        for (int i = 0; i < pair_iterations; ++i) {
            void* p = kmalloc(runtime_size, GFP_KERNEL);
            __asm__ __volatile__("" ::"r"(p) : "memory");
            kfree(p);
        }
    });
    unsigned long centi = ticks_to_centi_insns(t, pair_iterations);
    pr_info("fastpath_bench: kmalloc/kfree pair, %zu bytes: %lu.%02lu instructions\n", size, centi / 100, centi % 100);
}

template <size_t Size>
void bench_kmalloc_const()
{
    u64 t = least_ticks([] {
        for (int i = 0; i < pair_iterations; ++i) {
            void* p = kmalloc(Size, GFP_KERNEL);
            __asm__ __volatile__("" ::"r"(p) : "memory");
            kfree(p);
        }
    });
    unsigned long centi = ticks_to_centi_insns(t, pair_iterations);
    pr_info("fastpath_bench: kmalloc/kfree pair, %zu bytes (constant): %lu.%02lu instructions\n", Size, centi / 100,
            centi % 100);
}

void print_pair(const char* what, size_t size, u64 ticks)
{
    unsigned long centi = ticks_to_centi_insns(ticks, pair_iterations);
    pr_info("fastpath_bench: %s pair, %zu bytes: %lu.%02lu instructions\n", what, size, centi / 100, centi % 100);
}

void bench_skb_pairs()
{
    runtime_size = 64;
    print_pair("__alloc_skb/kfree_skb", 64, least_ticks([] {
                   for (int i = 0; i < pair_iterations; ++i) {
                       sk_buff* skb = __alloc_skb(unsigned(runtime_size), GFP_KERNEL, 0, NUMA_NO_NODE);
                       __asm__ __volatile__("" ::"r"(skb) : "memory");
                       kfree_skb(skb);
                   }
               }));
    runtime_size = 1500;
    print_pair("__netdev_alloc_skb/kfree_skb", 1500, least_ticks([] {
                   for (int i = 0; i < pair_iterations; ++i) {
                       sk_buff* skb = __netdev_alloc_skb(nullptr, unsigned(runtime_size), GFP_ATOMIC);
                       __asm__ __volatile__("" ::"r"(skb) : "memory");
                       kfree_skb(skb);
                   }
               }));
    print_pair("kmalloc/kfree (beside the buffers)", 1500, least_ticks([] {
                   for (int i = 0; i < pair_iterations; ++i) {
                       void* p = kmalloc(runtime_size, GFP_KERNEL);
                       __asm__ __volatile__("" ::"r"(p) : "memory");
                       kfree(p);
                   }
               }));
}

struct switch_bench {
    volatile bool by_flag;  // cond_resched after need-resched, else yield
    volatile int caller;  // the thread that made the last timed call
    volatile int remaining;
    volatile u64 before;  // the timebase just before that call
    u64 switch_ticks, stay_ticks;
    unsigned long switches, stays;
};

constinit switch_bench sw;
DECLARE_COMPLETION(switch_done);

// One timed call: the timebase just before it (also kept for the thread
// that runs next) and just after it, with nothing else between them.
template <bool ByFlag>
[[gnu::always_inline]] inline void timed_call(u64* t0, u64* t1)
{
    if (ByFlag)
        set_ti_flag_bits(current, TIF_NEED_RESCHED);
    *t0 = get_tb();
    sw.before = *t0;
    if (ByFlag)
        __cond_resched();
    else
        yield();
    *t1 = get_tb();
}

// Yields (or sets its own need-resched flag and calls cond_resched) until
// the round's count of switches is reached. Each call is timed on its own,
// from just before it in one thread to just after a return from it in
// whichever thread runs next: a switch when that is the other
// thread, a return to itself (no other thread picked, as when the other has
// lag to make up) otherwise. The two are summed apart, so the stretches in
// which fairness keeps one thread running do not count as switches.
int switch_thread(void* arg)
{
    const int me = int(reinterpret_cast<long>(arg));
    while (!kthread_should_stop()) {
        if (sw.remaining > 0) {
            sw.caller = me;
            u64 t0, t1;
            if (sw.by_flag)
                timed_call<true>(&t0, &t1);
            else
                timed_call<false>(&t0, &t1);
            if (sw.caller != me) {
                sw.switch_ticks += t1 - sw.before;
                ++sw.switches;
                sw.remaining = sw.remaining - 1;
                if (sw.remaining == 0)
                    complete(&switch_done);
            } else {
                sw.stay_ticks += t1 - t0;
                ++sw.stays;
            }
        } else {
            schedule_timeout_uninterruptible(1);
        }
    }
    return 0;
}

// The ticks the timing itself adds to one call: the same steps without it.
u64 switch_timing_overhead()
{
    u64 best = ~0ULL;
    for (int i = 0; i < 100; ++i) {
        sw.caller = 0;
        u64 t0 = get_tb();
        sw.before = t0;
        u64 t1 = get_tb();
        best = min(best, t1 - t0);
    }
    return best;
}

void bench_switch()
{
    task_struct* t[2];
    for (int i = 0; i < 2; ++i) {
        t[i] = kthread_create(switch_thread, reinterpret_cast<void*>(long(i)), "fastpath_%c", char('a' + i));
        if (IS_ERR(t[i])) {
            pr_err("fastpath_bench: no kernel thread for the switch: %ld\n", PTR_ERR(t[i]));
            return;
        }
    }
    const u64 overhead = switch_timing_overhead();
    for (int mode = 0; mode < 2; ++mode) {
        u64 best_switch = ~0ULL, best_stay = ~0ULL;
        sw.by_flag = mode == 1;
        for (int r = 0; r < bench_runs; ++r) {
            reinit_completion(&switch_done);
            sw.caller = -1;
            sw.switch_ticks = sw.stay_ticks = 0;
            sw.switches = sw.stays = 0;
            sw.remaining = switch_iterations;
            if (mode == 0 && r == 0) {
                wake_up_process(t[0]);
                wake_up_process(t[1]);
            }
            wait_for_completion(&switch_done);
            // Hundredths of an instruction per call.
            if (sw.switches)
                best_switch = min(best_switch, (sw.switch_ticks - overhead * sw.switches) * 250 / sw.switches);
            if (sw.stays)
                best_stay = min(best_stay, (sw.stay_ticks - overhead * sw.stays) * 250 / sw.stays);
        }
        print_figure(mode ? "kernel-thread switch through cond_resched" : "kernel-thread switch through schedule",
                     (unsigned long)best_switch);
        if (best_stay != ~0ULL)
            print_figure(mode ? "kernel-thread cond_resched, no switch"
                              : "kernel-thread yield through schedule, no switch",
                         (unsigned long)best_stay);
    }
    kthread_stop(t[0]);
    kthread_stop(t[1]);
}

constinit timer report_timer;

void report_syscall_figures(timer*)
{
    u32* page = selftest_user_page();
    if (!smp_load_acquire(&page[done_word])) {
        mod_timer(&report_timer, jiffies + 1);
        return;
    }
    static const char* const names[user_figures] = {
        "null system call, getppid",
        "null system call, unknown number",
        "kill to self, handler and sigreturn (classic frame)",
        "kill to self, handler and rt_sigreturn (real-time frame)",
    };
    static const int overhead[user_figures] = {syscall_loop_overhead, syscall_loop_overhead, kill_loop_overhead,
                                               kill_loop_overhead};
    for (int k = 0; k < user_figures; ++k) {
        u32 best = ~0U;
        for (int r = 0; r < bench_runs; ++r)
            best = min(best, page[result_word + user_figures * r + k]);
        unsigned long centi = ticks_to_centi_insns(best, syscall_iterations) - overhead[k] * 100;
        print_figure(names[k], centi);
    }
    pr_info("fastpath_bench: done\n");
    machine_restart(nullptr);
}

}  // namespace

void fastpath_bench()
{
    bench_kmalloc_size(64);
    bench_kmalloc_size(512);
    bench_kmalloc_const<64>();
    bench_kmalloc_const<512>();
    bench_skb_pairs();
    bench_switch();

    timer_setup(&report_timer, report_syscall_figures, 0);
    mod_timer(&report_timer, jiffies + 1);
    pr_info("fastpath_bench: entering user mode\n");
    int nr = selftest_user_process(fastpath_user_program,
                                   size_t(fastpath_user_program_end - fastpath_user_program) * 4, "fastpath_bench");
    if (nr < 0) {
        pr_err("fastpath_bench: no user process: %d\n", nr);
        return;
    }
    // The board restarts once the program's figures are in.
    for (;;)
        schedule_timeout_uninterruptible(MAX_SCHEDULE_TIMEOUT);
}

// The user program, at 0x10000000. It installs the handler at 9: for
// SIGUSR1 (flags 0) and SIGUSR2 (SA_SIGINFO) from the action records at
// 0x900 and 0x920 of its page, and takes its PID. r31 points at the result
// words (0x800 into its page): for each of 8 runs, the timebase ticks of
// 1000 getppid calls, of 1000 calls of number 1000, of 1000 kills of itself
// with SIGUSR1 and of 1000 with SIGUSR2; then it sets the last word of the
// page and spins. Only non-volatile registers carry values across the calls
// (a handler's return restores them all). The frames go on the stack at the
// top of the page, below the last word.
__asm__(R"(
    .pushsection .rodata.fastpath_user_program, "a"
    .balign 4
    .globl fastpath_user_program
fastpath_user_program:
    lis 29,0x1000
    ori 29,29,0x900
    lis 5,0x1000
    addi 5,5,9f-fastpath_user_program
    li 6,0
    li 7,4
    stw 5,0(29)
    stw 6,4(29)
    stw 6,8(29)
    stw 6,12(29)
    stw 6,16(29)
    stw 5,32(29)
    stw 7,36(29)
    stw 6,40(29)
    stw 6,44(29)
    stw 6,48(29)
    li 0,173
    li 3,10
    mr 4,29
    li 5,0
    li 6,8
    sc
    li 0,173
    li 3,12
    addi 4,29,32
    li 5,0
    li 6,8
    sc
    li 0,20
    sc
    mr 25,3
    lis 31,0x1000
    ori 31,31,0x800
    li 30,8
1:  li 26,1000
    mfspr 28,268
2:  li 0,64
    sc
    addic. 26,26,-1
    bne 2b
    mfspr 27,268
    subf 27,28,27
    stw 27,0(31)
    li 26,1000
    mfspr 28,268
3:  li 0,1000
    sc
    addic. 26,26,-1
    bne 3b
    mfspr 27,268
    subf 27,28,27
    stw 27,4(31)
    li 26,1000
    mfspr 28,268
5:  li 0,37
    mr 3,25
    li 4,10
    sc
    addic. 26,26,-1
    bne 5b
    mfspr 27,268
    subf 27,28,27
    stw 27,8(31)
    li 26,1000
    mfspr 28,268
6:  li 0,37
    mr 3,25
    li 4,12
    sc
    addic. 26,26,-1
    bne 6b
    mfspr 27,268
    subf 27,28,27
    stw 27,12(31)
    addi 31,31,16
    addic. 30,30,-1
    bne 1b
    lis 31,0x1000
    li 3,1
    sync
    stw 3,0xffc(31)
4:  b 4b
9:  blr
    .globl fastpath_user_program_end
fastpath_user_program_end:
    .popsection
)");

}  // namespace orvek
