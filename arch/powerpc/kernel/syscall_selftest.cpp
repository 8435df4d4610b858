// The boot option "syscall_selftest" runs a few instructions in user mode:
// an SPE instruction, a system call with a number the table does not have,
// then a trap that reports, in the link register of its log line, the
// result register ORed with the CR0[SO] bit the call returned, and by its
// address whether the SPE register half survived the call. No signal can end the task yet,
// so the trap is taken again and again (its report is rate-limited) and the
// board stays there.
#include <orvek/arch/processor.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>

#include "selftest.h"

namespace orvek {

namespace {

constexpr unsigned long user_code_va = 0x10000000;
constexpr u32 user_pte_rwx = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x100;  // present, user, rw, dirty, exec, accessed, coherent

// The program: put 0x1234 into the upper half of r14 (the first SPE
// instruction, which the unit's lazy hand-over lets through), make system
// call 1000, move r3 | CR0[SO] into LR, then trap at 0x2c when the upper
// half of r14 survived the call, at 0x30 when it did not.
constexpr u32 user_program[] = {
    0x38a01234,  // li r5,0x1234
    0x11c5722d,  // evmergelo r14,r5,r14
    0x380003e8,  // li r0,1000
    0x44000002,  // sc
    0x7c800026,  // mfcr r4
    0x74841000,  // andis. r4,r4,0x1000
    0x7c632378,  // or r3,r3,r4
    0x7c6803a6,  // mtlr r3
    0x10ce722c,  // evmergehi r6,r14,r14
    0x2c061234,  // cmpwi r6,0x1234 (r5 is not kept across the call)
    0x40820008,  // bne 0x30
    0x7fe00008,  // trap
    0x7fe00008,  // trap
};

alignas(4096) u32 user_code_page[1024];
alignas(4096) u32 user_pgdir[1024];
alignas(4096) u32 user_table[1024];
alignas(THREAD_SIZE) unsigned char user_stack[THREAD_SIZE];
task_struct user_task;
// The program's process record. The program is not a whole process (it
// could not exit), so its group counts as exiting: signals never reach it,
// and after each trap it runs on.
signal_struct user_signal;

// Runs in the new task before its first return to user mode: the frame
// that return restores starts the program.
int enter_user_program(void*)
{
    auto* regs = reinterpret_cast<pt_regs*>(current->thread.user_frame);
    regs->nip = user_code_va;
    regs->msr = MSR_USER;
    regs->gpr[1] = user_code_va + 0x1000;
    __asm__ __volatile__("mtspr 48,%0; isync" ::"r"(selftest_pid) : "memory");
    return 0;
}

}  // namespace

u32* selftest_user_page() { return user_code_page; }

namespace {

void map_user_program(const u32* code, size_t bytes)
{
    memcpy(user_code_page, code, bytes);
    user_table[(user_code_va >> 12) & 0x3ff] = u32(reinterpret_cast<unsigned long>(user_code_page) - linear_base) | user_pte_rwx;
    user_pgdir[user_code_va >> 22] = u32(reinterpret_cast<unsigned long>(user_table));
    __asm__ __volatile__("sync" ::: "memory");
}

// The first code of a process made by selftest_user_process: its frame
// starts the program when the new task returns to user mode, in the page
// tables of the program's page.
int start_user_process(void* comm)
{
    task_struct* t = current;
    auto* regs = reinterpret_cast<pt_regs*>(t->thread.user_frame);
    regs->nip = user_code_va;
    regs->msr = MSR_USER;
    regs->gpr[1] = user_code_va + 0x1000;
    strscpy(t->comm, static_cast<const char*>(comm), sizeof t->comm);
    t->thread.page_dir = reinterpret_cast<unsigned long>(user_pgdir);
    t->thread.user_pid = selftest_pid;
    __asm__ __volatile__("mtspr 48,%0; isync" ::"r"(selftest_pid) : "memory");
    return 0;
}

}  // namespace

int selftest_user_process(const u32* code, size_t bytes, const char* comm)
{
    map_user_program(code, bytes);
    return user_mode_thread(start_user_process, const_cast<char*>(comm), SIGCHLD);
}

void selftest_enter_user(const u32* code, size_t bytes, int pid, const char* comm, const char* log_name)
{
    map_user_program(code, bytes);

    user_task.stack = user_stack;
    user_task.pid = pid;
    strscpy(user_task.comm, comm, sizeof user_task.comm);
    refcount_set(&user_task.stack_refcount, 1);
    // Its returns to user mode look at its signals.
    user_signal.group_flags = GRP_EXITING;
    init_sigpending(&user_signal.shared_pending);
    INIT_LIST_HEAD(&user_signal.thread_head);
    INIT_LIST_HEAD(&user_signal.fork_collectors);
    // No CPU-time limits and no CPU timers: the tick's CPU-timer check
    // leaves the program alone.
    user_signal.rlimits[RLIMIT_CPU_INDEX][0] = user_signal.rlimits[RLIMIT_CPU_INDEX][1] = RLIM_INFINITY_VALUE;
    user_signal.rlimits[RLIMIT_RTTIME_INDEX][0] = user_signal.rlimits[RLIMIT_RTTIME_INDEX][1] = RLIM_INFINITY_VALUE;
    posix_cputimers_group_init(&user_signal.posix_cputimers, ~0ull);
    posix_cputimers_init(&user_task.posix_cputimers);
    user_task.signal = &user_signal;
    user_task.sighand = &init_sighand;
    init_sigpending(&user_task.pending);
    user_task.restart_block.fn = do_no_restart_syscall;
    // The starting task stands in as its parent, so calls that look at the
    // parent find a real one.
    user_task.real_parent = current;
    user_task.tracer = current;
    kernel_clone_args args = {.flags = 0, .stack = 0, .tls = 0, .fn = enter_user_program, .fn_arg = nullptr};
    copy_thread(&user_task, &args);
    user_task.thread.page_dir = reinterpret_cast<unsigned long>(user_pgdir);
    user_task.thread.user_pid = selftest_pid;

    pr_info("%s: entering user mode\n", log_name);
    local_irq_disable();
    __switch_to(current, &user_task);
    pr_err("%s: the starting task ran again\n", log_name);
}

void syscall_selftest()
{
    selftest_enter_user(user_program, sizeof user_program, 9992, "syscall_test", "syscall_selftest");
}

}  // namespace orvek
