// The boot option "exec_bench" measures what starting a program costs, from
// the timebase, once the root file system holds the initramfs, and prints
// the figures; it checks nothing about them. Under a deterministic
// instruction count (the timebase then advances 0.4 ticks per guest
// instruction) the figures are guest instructions; otherwise they are
// timebase ticks scaled the same way. Each figure is the least of several
// runs, so a tick that lands in one run does not count:
// - fork, exec and exit: the starting task forks a child that runs the
//   static program exec_bench_program with kernel_execve, the program exits
//   at once, and the starting task waits for it;
// - fork and exit: the same with a child that exits at once, without exec.
// The difference between the two is the cost of the exec and of the
// program's own start and exit. The board restarts once the figures are
// printed.
#include <orvek/arch/time.h>
#include <orvek/fs.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/signum.h>

#include "selftest.h"

namespace orvek {

namespace {

// Where the boot test's initramfs puts the program (it only exits, with 0).
constexpr const char* exec_bench_program = "/bin/exec_bench_exit";

constexpr int bench_iterations = 4;

// Exit status of a child whose exec failed; the error is kept in
// exec_error for the report.
constexpr int exec_failed_status = 0x7f00;
constinit int exec_error;

int exec_child(void*)
{
    const char* const argv[] = {exec_bench_program, nullptr};
    const char* const envp[] = {"HOME=/", nullptr};
    int ret = kernel_execve(exec_bench_program, argv, envp);
    if (ret) {
        exec_error = ret;
        do_exit(exec_failed_status);
    }
    // Into the program.
    return 0;
}

int exit_child(void*) { do_exit(0); }

// One fork of fn and the wait for it; false (with the reason printed) when
// the child could not be made or did not exit with 0.
bool fork_and_wait(int (*fn)(void*), const char* what)
{
    int pid = user_mode_thread(fn, nullptr, SIGCHLD);
    if (pid < 0) {
        pr_err("exec_bench: no child for %s: %d\n", what, pid);
        return false;
    }
    int status = 0;
    int ret = kernel_wait(pid, &status);
    if (ret != pid) {
        pr_err("exec_bench: wait for the child of %s failed: %d\n", what, ret);
        return false;
    }
    if (status == exec_failed_status && fn == exec_child) {
        pr_err("exec_bench: exec of %s failed: %d\n", exec_bench_program, exec_error);
        return false;
    }
    if (status != 0) {
        pr_err("exec_bench: the child of %s ended with status 0x%x\n", what, unsigned(status));
        return false;
    }
    return true;
}

// The least figure over the runs, in hundredths of an instruction per
// iteration; false when a child failed.
bool bench(int (*fn)(void*), const char* what)
{
    u64 best = ~0ULL;
    for (int r = 0; r < bench_runs; ++r) {
        u64 t0 = get_tb();
        for (int i = 0; i < bench_iterations; ++i) {
            if (!fork_and_wait(fn, what))
                return false;
        }
        u64 t = get_tb() - t0;
        if (t < best)
            best = t;
    }
    unsigned long centi = ticks_to_centi_insns(best, bench_iterations);
    pr_info("exec_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
    return true;
}

}  // namespace

void exec_bench()
{
    // The exec first, so that a missing program is reported before the
    // second figure.
    bool ok = bench(exec_child, "fork, exec and exit of a static program");
    if (ok)
        ok = bench(exit_child, "fork and exit");
    if (ok)
        pr_info("exec_bench: done\n");
    machine_restart(nullptr);
}

}  // namespace orvek
