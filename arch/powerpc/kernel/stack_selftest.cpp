// The boot option "stack_selftest" dumps two stacks once the initcall levels
// have run, for the boot test to read where each trace ends:
// - PID 1, a task that first runs kernel code before it becomes a user
//   program: its stack ends in the user frame area, an exception frame with
//   nothing in it, shown as "--- interrupt: 0 at 0x0" without a register
//   block;
// - a kernel thread: its stack ends in the zeroed frame at its top, which is
//   no exception frame, so the trace ends without an interrupt line.
#include <orvek/completion.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/stacktrace.h>

#include "selftest.h"

namespace orvek {

namespace {

DECLARE_COMPLETION(dumped);

int dump_thread_stack(void*)
{
    pr_info("stack_selftest: the trace of a kernel thread\n");
    dump_stack();
    pr_info("stack_selftest: end of the kernel thread's trace\n");
    complete(&dumped);
    return 0;
}

}  // namespace

void stack_selftest()
{
    pr_info("stack_selftest: the trace of PID %d\n", current->pid);
    dump_stack();
    task_struct* k = selftest_kthread_run(dump_thread_stack, nullptr, "stackdump");
    if (IS_ERR(k)) {
        pr_err("stack_selftest: no kernel thread (error %ld)\n", PTR_ERR(k));
        return;
    }
    wait_for_completion(&dumped);
}

}  // namespace orvek
