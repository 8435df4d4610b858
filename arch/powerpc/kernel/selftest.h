// The board's boot self-tests: each runs when its word is on the command
// line, at the start-up stage arch_boot_stage_reached names. They are linked
// into the self-test image only; the product image's table is empty.
#pragma once

#include <orvek/arch/linkage.h>
#include <orvek/err.h>
#include <orvek/kthread.h>
#include <orvek/sched/core.h>

namespace orvek {

// The start of the kernel's linear mapping, where the tests find their
// tables and pages.
constexpr unsigned long linear_base = 0xc0000000;
// The PID the user-mode tests give their task.
constexpr unsigned long selftest_pid = 1;
// How many times a benchmark repeats its measurement.
constexpr int bench_runs = 8;

// True when the command line holds word as a whole, space-separated word.
bool command_line_has_word(const char* line, const char* word);

// A boot self-test: the stage it runs at, its word on the command line and
// its entry. The records lie in one table bounded by
// __start_orvek_boot_selftest and __stop_orvek_boot_selftest, in the order
// they run within a stage.
struct boot_selftest {
    int stage;
    const char* word;
    void (*run)();
};
ORVEK_C_BEGIN
extern const boot_selftest __start_orvek_boot_selftest[], __stop_orvek_boot_selftest[];
ORVEK_C_END

// A kernel thread made by kthreadd and woken at once; an error pointer when
// it could not be made.
inline task_struct* selftest_kthread_run(int (*fn)(void*), void* data, const char* name)
{
    task_struct* k = kthread_create(fn, data, "%s", name);
    if (!IS_ERR(k))
        wake_up_process(k);
    return k;
}

// Runs code (position-independent, at most a page less its data half) as a
// user program of its own task with the given PID and name, at 0x10000000
// in a page it may also write; log_name starts the log lines. The starting
// task is not run again.
void selftest_enter_user(const u32* code, size_t bytes, int pid, const char* comm, const char* log_name);
// Runs code as above in a whole process (a child of the caller, with its
// own PID, signal actions and credentials), so that signals reach it; the
// caller runs on. Its PID, or a negative error.
int selftest_user_process(const u32* code, size_t bytes, const char* comm);
// The kernel's view of that page.
u32* selftest_user_page();

void fixup_selftest();
void initmem_selftest();
void rodata_selftest();
void exec_bench();
void fastpath_bench();
void switch_selftest();
void syscall_selftest();
void sched_selftest();
void time_selftest();
void tick_selftest();
void stack_selftest();
void workqueue_selftest();

// Guest instructions of `ticks` timebase ticks shared by `n` iterations, in
// hundredths.
inline unsigned long ticks_to_centi_insns(u64 ticks, unsigned long n) { return (unsigned long)(ticks * 250 / n); }

}  // namespace orvek
