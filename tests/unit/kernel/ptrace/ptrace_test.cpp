// Process tracing between tasks of the simulated board: a tracee is a task
// with an address space of its own that keeps making system calls, and stops
// for its tracer on its way out of one; the tracer drives it through the
// ptrace call as a debugger does.
#include <csignal>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/mman.h>
#include <orvek/ptrace.h>
#include <orvek/sched/mm.h>
#include <orvek/signal.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>

#include "kernel/task/task_support.h"
#include "mm/vma/vma_support.h"

// Under the linker's --wrap convention this body stands in for orvek::capable(int), whose mangled
// name follows the prefix. The argument is ignored, so one flag in task_test decides the answer
// for whichever capability is asked about.
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return task_test::caller_capable; }

namespace {

using namespace orvek;

constexpr unsigned long NR_GETPID = 20;
constexpr unsigned long NR_PTRACE = 26;
constexpr unsigned long NR_MMAP2 = 192;
// Tracer and tracee both map this address, each to a page of its own. The same number therefore
// names different memory depending on whose space it is used in: a peek at U reads the tracee's
// word, user_read(U) the tracer's.
constexpr unsigned long U = 0x20000000;  // one page of user memory in every task
// Where the tracer has results stored in its own page. It lies above the argument blocks the tests
// build at U + 0x80, so a result does not overwrite the arguments that asked for it.
constexpr unsigned long OUT = U + 0x200;
constexpr u32 MARKER = 0x5eed1e55;

// Gives the running thread an address space with one page at U, as a user
// program has; the space is user-dumpable, as exec leaves it.
void enter_user_space()
{
    task_struct* self = current;
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    mm->map_base = 0x40000000;
    mm->get_area = arch_get_unmapped_area;
    // Replaces the dump-mode bits and keeps the others. The access check turns away a caller
    // without the capability unless the target's space is user-dumpable.
    mm->mm_flags = (mm->mm_flags & ~MMF_DUMP_MODE) | SUID_DUMP_USER;
    // Attaching to a task that still carries PF_KTHREAD is refused with -EPERM, so a would-be
    // tracee has to drop the flag first.
    self->flags &= ~PF_KTHREAD;
    self->mm = mm;
    self->active_mm = mm;
    // The page directory is switched before the flush, so translations cached from the previous
    // space cannot serve accesses to U in the new one.
    self->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
    local_flush_tlb_all();
    constexpr unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    // MAP_FIXED makes the outcome exact: the call returns U itself or the check fails. ~0ul is the
    // descriptor -1 that goes with an anonymous mapping.
    ASSERT_EQ(host_syscall(NR_MMAP2, U, PAGE_SIZE, PROT_READ | PROT_WRITE, anon, ~0ul, 0), long(U));
}

void leave_user_space()
{
    task_struct* self = current;
    mm_struct* mm = self->mm;
    // The space is unhooked from the thread and its translations are flushed before mmput, which
    // may free the page tables. In the opposite order the thread could still be running on tables
    // already given back.
    self->mm = nullptr;
    self->active_mm = nullptr;
    self->thread.page_dir = 0;
    self->flags |= PF_KTHREAD;
    local_flush_tlb_all();
    mmput(mm);
}

// Goes in through the system call entry and returns the raw kernel result, so errors come back as
// negative codes such as -ESRCH and not as -1 with errno. Peeks follow the raw convention too: the
// word is stored at data, and the return value is just success or failure.
long ptrace(long request, int pid, unsigned long addr, unsigned long data)
{
    return host_syscall(NR_PTRACE, static_cast<unsigned long>(request), static_cast<unsigned long>(pid), addr, data);
}

// Reads the running thread's own space, which in the test bodies is the tracer's. A failed copy
// fails the test but does not end it; the caller carries on with whatever v holds, which starts as
// zeros.
template <typename T>
T user_read(unsigned long addr)
{
    T v{};
    EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(addr), sizeof(v)), 0u);
    return v;
}

template <typename T>
void user_write(unsigned long addr, const T& v)
{
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(addr), &v, sizeof(v)), 0u);
}

// What a tracee does: a marker word in its memory, SIGUSR1 and SIGUSR2
// blocked, and system calls until it is released.
struct tracee_control {
    // The struct is shared by tracer and tracee without a lock, and volatile makes each polling
    // loop read the flags again. The tests keep it on the tracer's stack, so a tracee has to be
    // reaped before the test body returns.
    volatile bool release = false;
    volatile int calls = 0;
    // Stays 0 while the calls are really made, so a nonzero value shows that a tracer changed a
    // result.
    volatile long odd_result = 0;  // a getpid result other than its pid
    volatile bool fork_now = false;  // makes a child that calls as it does
    // Written once the fork has returned in the tracee, hence still 0 while the tracee is held in
    // its fork stop.
    volatile long child_pid = 0;
    // Has to be set for the tracee to end as well if it has forked, because the tracee waits for
    // its child before exiting.
    volatile bool child_release = false;
    volatile int child_calls = 0;
};

// The child starts here and does not return from the fork. It counts a call after making it, so a
// count of 0 means it has not completed a single round.
int forked_child_main(void* arg)
{
    auto* ctl = static_cast<tracee_control*>(arg);
    while (!ctl->child_release) {
        host_syscall(NR_GETPID);
        ctl->child_calls = ctl->child_calls + 1;
        schedule_timeout_interruptible(1);
    }
    do_exit(0);
}

// A fork as a process makes one, open to its tracer's options.
long fork_child(tracee_control* ctl)
{
    kernel_clone_args args = {};
    // With SIGCHLD as exit signal and no clone flags this counts as a fork, so a tracer that asked
    // for fork events gets PTRACE_EVENT_FORK.
    args.exit_signal = SIGCHLD;
    args.fn = forked_child_main;
    args.fn_arg = ctl;
    args.kthread = 1;
    return kernel_clone(&args);
}

int tracee_main(void* arg)
{
    auto* ctl = static_cast<tracee_control*>(arg);
    enter_user_space();
    // Written before the loop starts, so a tracer that stops the tracee in its loop finds the
    // marker at U.
    user_write(U, MARKER);
    // With these two blocked, a signal sent to the tracee stays queued where the tracer can peek
    // at it, and does not cause a stop or kill the task.
    orvek::sigset_t blocked{};
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGUSR2);
    set_current_blocked(&blocked);
    while (!ctl->release) {
        long r = host_syscall(NR_GETPID);
        if (r != current->pid)
            ctl->odd_result = r;
        if (ctl->fork_now) {
            // Cleared before forking, so one request makes one child even though the loop comes
            // round again.
            ctl->fork_now = false;
            ctl->child_pid = fork_child(ctl);
        }
        // Advances once per round, which lets a test tell a running tracee from a stopped one by
        // comparing two readings some ticks apart.
        ctl->calls = ctl->calls + 1;
        // The sleep is interruptible so that a signal or a tracer's interrupt ends it early and
        // the tracee gets to its stop.
        schedule_timeout_interruptible(1);
    }
    // A failed fork leaves a negative error here and no fork leaves 0; in both cases there is no
    // child to wait for.
    if (ctl->child_pid > 0) {
        int status;
        kernel_wait4(int(ctl->child_pid), &status, 0, nullptr);
    }
    leave_user_space();
    do_exit(0);
}

// A kernel thread that only waits to be released.
int idle_main(void* arg)
{
    auto* ctl = static_cast<tracee_control*>(arg);
    while (!ctl->release)
        schedule_timeout_interruptible(1);
    do_exit(0);
}

// A kernel thread without an address space (kernel threads start on their
// creator's), waiting to be released.
int spaceless_main(void* arg)
{
    task_struct* self = current;
    // The inherited space is remembered, unhooked and then released, in the same order as
    // leave_user_space. The pointer is tested because a creator without a space passes none on.
    mm_struct* mm = self->mm;
    self->mm = nullptr;
    self->active_mm = nullptr;
    self->thread.page_dir = 0;
    local_flush_tlb_all();
    if (mm)
        mmput(mm);
    return idle_main(arg);
}

int start_tracee(tracee_control* ctl)
{
    int pid = kernel_thread(tracee_main, ctl, "tracee", SIGCHLD);
    EXPECT_GT(pid, 0);
    // Two ticks let the new task set up its memory and signal mask and reach its loop, so callers
    // can attach to it or send signals right away.
    schedule_timeout_uninterruptible(2);
    return pid;
}

// The wait status of the next report of pid (a stop or the end).
int wait_for(int pid, int options = __WALL)
{
    // Starts at -1, which matches none of the statuses the tests expect, so a failed wait cannot
    // pass for a report. The wait blocks unless WNOHANG is given, and for a task that has ended it
    // also reaps when the caller is the parent.
    int status = -1;
    EXPECT_EQ(kernel_wait4(pid, &status, options, nullptr), pid);
    return status;
}

// A stop has 0x7f in the low byte and the signal above it. For a system-call stop, SIGTRAP | 0x80
// is 0x85 and the status 0x857f. A ptrace event is passed in as event << 8 and so lands in bits 16
// and up. An exit with code 0 gives plain 0, and a death by signal has the signal in the low seven
// bits.
constexpr int stopped_by(int sig) { return (sig << 8) | 0x7f; }

class Ptrace : public task_test::TaskTest {
protected:
    // Runs body as a task with user memory of its own.
    void run_to_end(std::function<void()> body)
    {
        bool done = false;
        // The lambda refers to body and done on this function's stack, so the loop below keeps the
        // function alive while the thread works.
        run_in_thread([&] {
            vma_test::make_caches();
            enter_user_space();
            // A failed ASSERT inside body returns from body alone, so the space is still left and
            // done still set.
            body();
            leave_user_space();
            done = true;
        });
        // The simulated time is driven from here. The limit of 400 rounds turns a tracee that
        // never reports into a failed test and not an endless one.
        for (int i = 0; i < 400 && !done; ++i)
            run_ticks(1);
        EXPECT_TRUE(done);
        // done is set while the thread still has its exit ahead of it; these ticks give it and its
        // children time to finish.
        run_ticks(4);
    }
};

TEST_F(Ptrace, AttachRefusesItselfItsOwnThreadsAndKernelThreads)
{
    run_to_end([] {
        task_struct* self = current;
        EXPECT_EQ(ptrace(PTRACE_ATTACH, self->pid, 0, 0), -EPERM) << "itself";
        EXPECT_EQ(ptrace(PTRACE_SEIZE, self->pid, 0, 0), -EPERM);

        tracee_control thread_ctl;
        // CLONE_THREAD puts it in the caller's own thread group. It has no exit signal and is not
        // collected by a wait later on.
        int tid = kernel_thread(idle_main, &thread_ctl, "thread",
                                CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD);
        ASSERT_GT(tid, 0);
        task_struct* thread = find_task_by_vpid(tid);
        ASSERT_NE(thread, nullptr);
        // Without this the refusal could come from the kernel-thread check, and the rule about
        // threads of the same process would go untested.
        thread->flags &= ~PF_KTHREAD;
        EXPECT_EQ(ptrace(PTRACE_ATTACH, tid, 0, 0), -EPERM) << "a thread of its own process";

        tracee_control kthread_ctl;
        int kpid = kernel_thread(idle_main, &kthread_ctl, "kthread", SIGCHLD);
        ASSERT_GT(kpid, 0);
        EXPECT_EQ(ptrace(PTRACE_ATTACH, kpid, 0, 0), -EPERM) << "a kernel thread";
        EXPECT_EQ(ptrace(PTRACE_SEIZE, kpid, 0, 0), -EPERM);
        EXPECT_EQ(ptrace(PTRACE_ATTACH, 4000, 0, 0), -ESRCH) << "nobody";

        thread_ctl.release = true;
        kthread_ctl.release = true;
        EXPECT_EQ(wait_for(kpid), 0);
        // The thread cannot be waited for, so it gets two ticks to see its release before
        // thread_ctl goes out of scope.
        schedule_timeout_uninterruptible(2);
    });
}

TEST_F(Ptrace, SeizeChecksItsArguments)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        // Seizing takes options in data and demands 0 in addr. The three refused calls are
        // followed by a look at ptrace_flags, since a check made after attaching would leave the
        // task half traced.
        EXPECT_EQ(ptrace(PTRACE_SEIZE, pid, 1, 0), -EIO) << "an address";
        EXPECT_EQ(ptrace(PTRACE_SEIZE, pid, 0, 0x400000), -EIO) << "an unknown option";
        EXPECT_EQ(ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_SUSPEND_SECCOMP), -EINVAL);
        EXPECT_EQ(t->ptrace_flags, 0u) << "none of them attached";
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, OUT), -ESRCH) << "not traced";

        EXPECT_EQ(ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
        // The options end up in the same word as the attach bits, so the whole word is compared to
        // catch a stray bit too.
        EXPECT_EQ(t->ptrace_flags, TRACE_ATTACHED | TRACE_SEIZED | PT_TRACESYSGOOD | PT_EXITKILL);
        EXPECT_EQ(t->tracer, current);
        EXPECT_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), -EPERM) << "already traced";
        schedule_timeout_uninterruptible(2);
        EXPECT_GT(ctl.calls, 0) << "a seized task keeps running";
        EXPECT_EQ(t->job_control & JOB_TRACED, 0u);

        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), -ESRCH) << "not stopped";
        // A detach needs a stopped tracee, and seizing does not stop one. The interrupt brings
        // about the stop, and waiting for its report makes sure it has happened before the detach
        // is tried again.
        EXPECT_EQ(ptrace(PTRACE_INTERRUPT, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGTRAP | (PTRACE_EVENT_STOP << 8)));
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
        EXPECT_EQ(t->ptrace_flags, 0u);
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

TEST_F(Ptrace, ARunningTraceeAnswersOnlyKill)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, 0, 0), 0);
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, OUT), -ESRCH);
        EXPECT_EQ(ptrace(PTRACE_CONT, pid, 0, 0), -ESRCH);
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, OUT), -ESRCH);
        // Unlike the requests before it, a kill needs no stop first.
        EXPECT_EQ(ptrace(PTRACE_KILL, pid, 0, 0), 0);
        int status = wait_for(pid);
        EXPECT_EQ(status & 0x7f, SIGKILL) << "killed";
        // Tracer and parent are the same task here, so a single wait both reports the death and
        // removes the task.
        EXPECT_EQ(find_task_by_vpid(pid), nullptr) << "and reaped";
    });
}

TEST_F(Ptrace, AStoppedTraceeIsReadWrittenAndStepsThroughItsSystemCalls)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        // Attaching, unlike seizing, sends SIGSTOP. Its report has to be collected before the
        // requests below, which need a stopped tracee.
        ASSERT_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGSTOP));

        // Memory, read and written by force.
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), MARKER);
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, pid, U + 8, 0xfeedface), 0);
        // Read back through the tracee, because the poke changed the tracee's page and the
        // tracer's own U + 8 is untouched.
        EXPECT_EQ(ptrace(PTRACE_PEEKTEXT, pid, U + 8, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), 0xfeedfaceu);
        // The error tells which side failed: -EIO for an address the tracee lacks, -EFAULT for a
        // place the tracer cannot have the result stored in.
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, 0x50000000, OUT), -EIO) << "nothing mapped";
        EXPECT_EQ(ptrace(PTRACE_POKEDATA, pid, 0x50000000, 1), -EIO);
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, 0xc0000000), -EFAULT) << "the result has nowhere to go";

        // The signal it stopped for.
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, OUT), 0);
        EXPECT_EQ(user_read<s32>(OUT), SIGSTOP);
        // A signal stop carries no system-call information.
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, 0, 0), 24) << "size 0: the size, nothing written";

        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_SUSPEND_SECCOMP), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
        // A refused request must not resume the tracee; the requests that follow depend on it
        // still being stopped.
        EXPECT_EQ(ptrace(PTRACE_CONT, pid, 0, 65), -EIO) << "no such signal";
        EXPECT_EQ(ptrace(0x4206 + 9, pid, 0, 0), -EIO) << "an unknown request";
        EXPECT_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 0, 0), -EINVAL);

        // Entry and exit stops of its next call.
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGTRAP | 0x80));
        // An entry record adds the call number and six arguments, eight bytes each: 24 + 7 * 8 =
        // 80.
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, 0, 0), 80);
        ptrace_syscall_info info;
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), OUT), 80);
        info = user_read<ptrace_syscall_info>(OUT);
        EXPECT_EQ(info.op, PTRACE_SYSCALL_INFO_ENTRY);
        EXPECT_EQ(info.arch, 20u);
        EXPECT_EQ(info.entry.nr, NR_GETPID);
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, pid, 0, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), 1u);

        ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGTRAP | 0x80));
        // An exit record adds an eight-byte result and a one-byte error flag: 24 + 8 + 1 = 33,
        // with no trailing padding counted.
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), OUT), 33);
        info = user_read<ptrace_syscall_info>(OUT);
        EXPECT_EQ(info.op, PTRACE_SYSCALL_INFO_EXIT);
        EXPECT_EQ(info.exit.rval, pid) << "getpid's result";
        EXPECT_EQ(info.exit.is_error, 0);
        // Only the bytes asked for are written.
        user_write(OUT, u32(0));
        // The return value is still the full 33, so a caller with a short buffer learns how much
        // there is to fetch.
        EXPECT_EQ(ptrace(PTRACE_GET_SYSCALL_INFO, pid, 1, OUT), 33);
        EXPECT_EQ(user_read<u8>(OUT), PTRACE_SYSCALL_INFO_EXIT);
        EXPECT_EQ(user_read<u8>(OUT + 1), 0) << "one byte only";

        // The register set through the generic request.
        struct {
            u32 base, len;
        } iov = {OUT, 48 * 4};
        user_write(U + 0x80, iov);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, pid, 1, U + 0x80), 0);
        EXPECT_EQ(user_read<u32>(OUT), NR_GETPID) << "r0";
        iov.len = 5;
        user_write(U + 0x80, iov);
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, pid, 1, U + 0x80), -EINVAL) << "not whole words";
        EXPECT_EQ(ptrace(PTRACE_GETREGSET, pid, 7, U + 0x80), -EINVAL) << "no such set";

        // Signals queued while it is stopped, seen in queue order.
        send_sig(SIGUSR1, t, 0);
        send_sig(SIGUSR2, t, 0);
        struct peek_case {
            u64 off;
            u32 flags;
            s32 nr;
            long result;
        };
        // Peeking removes nothing, so the cases do not affect one another. With two records
        // queued, offset 0 yields 2, offset 1 yields 1 and offset 2 yields 0. The offset 1 << 32
        // catches a cut to 32 bits, which would turn it into 0 and yield 2. Unknown flags and a
        // negative count are errors, while a count of 0 is a valid request for nothing.
        const peek_case peeks[] = {
            {0, 0, 8, 2},           {1, 0, 8, 1},         {2, 0, 8, 0} /* past the queue */,
            {1ull << 32, 0, 8, 0},  {0, 1, 8, 0} /* the process queue is empty */,
            {0, 2, 8, -EINVAL},     {0, 0, -1, -EINVAL},  {0, 0, 0, 0},
        };
        for (const peek_case& p : peeks) {
            ptrace_peeksiginfo_args a = {p.off, p.flags, p.nr};
            user_write(U + 0x80, a);
            EXPECT_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, U + 0x80, OUT), p.result) << p.off << " " << p.flags;
        }
        ptrace_peeksiginfo_args a = {0, 0, 2};
        user_write(U + 0x80, a);
        ASSERT_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, U + 0x80, OUT), 2);
        EXPECT_EQ(user_read<s32>(OUT), SIGUSR1);
        // Records are packed SIGINFO_USER_SIZE apart, so the second signal number sits at the
        // start of the second record.
        EXPECT_EQ(user_read<s32>(OUT + SIGINFO_USER_SIZE), SIGUSR2);

        EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, pid, 4, OUT), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, pid, 8, OUT), 0);
        u64 mask = user_read<u64>(OUT);
        // Signal n is bit n - 1. With SIGUSR1 as 10 and SIGUSR2 as 12 the mask is 0x200 | 0x800 =
        // 0xa00.
        EXPECT_EQ(mask, (1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1)));

        // Detached, it runs on untraced.
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
        EXPECT_EQ(t->ptrace_flags, 0u);
        // An untraced task has its real parent as tracer. Detaching puts that back, so its later
        // exit is reported to the parent in the usual way.
        EXPECT_EQ(t->tracer, t->real_parent);
        int calls = ctl.calls;
        schedule_timeout_uninterruptible(3);
        EXPECT_GT(ctl.calls, calls);
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, OUT), -ESRCH);
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

TEST_F(Ptrace, AnEmulatedCallReturnsWhatTheTracerLeftAndStepsEndAtDetach)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGSTOP));
        ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);

        // Stops at the entry of the next call like PTRACE_SYSCALL, but the call itself is then
        // skipped.
        ASSERT_EQ(ptrace(PTRACE_SYSEMU, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGTRAP | 0x80));
        // The registers as a debugger changes them: r3 becomes the result,
        // the MSR stays the kernel's.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, pid, 3 * 4, 1234), 0);
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, pid, 3 * 4, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), 1234u);
        // The write is accepted without an error and yet has no effect: the value read back is
        // still MSR_USER.
        EXPECT_EQ(ptrace(PTRACE_POKEUSR, pid, 33 * 4, 0), 0);
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, pid, 33 * 4, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), MSR_USER);
        EXPECT_EQ(ptrace(PTRACE_PEEKUSR, pid, 44 * 4, OUT), -EIO);
        EXPECT_EQ(ptrace(12 /* get registers */, pid, 0, OUT), 0);
        EXPECT_EQ(user_read<u32>(OUT), NR_GETPID) << "r0";
        EXPECT_EQ(user_read<u32>(OUT + 3 * 4), 1234u);
        EXPECT_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
        schedule_timeout_uninterruptible(2);
        // tracee_main records a getpid result that differs from its pid. Had the call been made,
        // its result would have replaced the 1234 in r3.
        EXPECT_EQ(ctl.odd_result, 1234) << "the call was not made";

        // The tracee is running again after the continue, so a new signal is needed to bring it to
        // a stop for the next request.
        send_sig(SIGSTOP, t, 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGSTOP));
        ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
        EXPECT_NE(t->ti.flags & TIF_SINGLESTEP, 0u);
        EXPECT_NE(t->thread.debug_state.dbcr0 & 0x08000000, 0u) << "instruction-complete events";
        send_sig(SIGSTOP, t, 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGSTOP));
        // The refused detach leaves the task traced and stopped, which is what lets the next one
        // succeed.
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 65), -EIO) << "no such signal";
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
        // Stepping state left behind would keep raising debug events in a task that no longer has
        // a tracer to take them.
        EXPECT_EQ(t->ti.flags & TIF_SINGLESTEP, 0u);
        EXPECT_EQ(t->thread.debug_state.dbcr0, 0u);
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

// A tracer that seizes the tracee with the options given and exits.
struct seizer_args {
    int pid;
    unsigned long options;
    long result;
};

int seizer_main(void* arg)
{
    auto* s = static_cast<seizer_args*>(arg);
    // It exits straight afterwards without detaching, so what becomes of the tracee is decided by
    // the tracer's exit alone.
    s->result = ptrace(PTRACE_SEIZE, s->pid, 0, s->options);
    do_exit(0);
}

// A tracer that is not the parent: it kills its tracee and collects the
// death first.
struct collector_args {
    int pid;
    long seized, killed, waited;
    int status;
    bool still_there;
};

int collector_main(void* arg)
{
    auto* c = static_cast<collector_args*>(arg);
    c->seized = ptrace(PTRACE_SEIZE, c->pid, 0, 0);
    c->killed = ptrace(PTRACE_KILL, c->pid, 0, 0);
    c->waited = kernel_wait4(c->pid, &c->status, __WALL, nullptr);
    // Read after the tracer's own wait has returned, to show that this wait reported the death
    // without removing the task.
    c->still_there = find_task_by_vpid(c->pid) != nullptr;
    do_exit(0);
}

TEST_F(Ptrace, ADeadTraceeIsReportedToItsTracerAndThenToItsParent)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        // Each starting value differs from the one expected below, so a tracer that did not get
        // through its steps cannot pass.
        collector_args c = {pid, 1, 1, 0, -1, false};
        int tracer = kernel_thread(collector_main, &c, "tracer", SIGCHLD);
        ASSERT_GT(tracer, 0);
        // Waiting for the tracer first fixes the order: it has collected the death before the
        // parent asks for it.
        EXPECT_EQ(wait_for(tracer), 0);
        EXPECT_EQ(c.seized, 0);
        EXPECT_EQ(c.killed, 0);
        EXPECT_EQ(c.waited, pid);
        EXPECT_EQ(c.status & 0x7f, SIGKILL);
        EXPECT_TRUE(c.still_there) << "a zombie left for the parent";
        EXPECT_EQ(wait_for(pid) & 0x7f, SIGKILL);
        EXPECT_EQ(find_task_by_vpid(pid), nullptr);
    });
}

TEST_F(Ptrace, ASeizedTraceeListensTakesItsSignalRecordAndMask)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, 0, 0), 0);
        EXPECT_EQ(ptrace(PTRACE_LISTEN, pid, 0, 0), -ESRCH) << "not stopped";
        ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, 0, 0), 0);
        // The event sits in the second byte. The same value serves as the code in the signal
        // record and, shifted up by stopped_by, as the wait status.
        constexpr int stop_trap = SIGTRAP | (PTRACE_EVENT_STOP << 8);
        EXPECT_EQ(wait_for(pid), stopped_by(stop_trap));
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, OUT), 0);
        EXPECT_EQ(user_read<s32>(OUT), SIGTRAP);
        // The record begins with three 32-bit words, signal, error and code, so the code is at
        // byte 8.
        EXPECT_EQ(user_read<s32>(OUT + 8), stop_trap) << "the code names the stop";

        // Listening, it is not reported; an interrupt makes it trap again.
        EXPECT_EQ(ptrace(PTRACE_LISTEN, pid, 0, 0), 0);
        EXPECT_NE(t->job_control & JOB_LISTENING, 0u);
        int status = 0;
        // With WNOHANG a result of 0 means the child exists but has nothing to report, which is
        // different from an error.
        EXPECT_EQ(kernel_wait4(pid, &status, __WALL | WNOHANG, nullptr), 0);
        EXPECT_EQ(ptrace(PTRACE_PEEKDATA, pid, U, OUT), -ESRCH) << "a listening tracee is not frozen";
        EXPECT_EQ(ptrace(PTRACE_INTERRUPT, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), stopped_by(stop_trap));
        EXPECT_EQ(t->job_control & JOB_LISTENING, 0u);

        // The blocked mask, without the two signals nobody blocks.
        u64 mask = (1ull << (SIGUSR2 - 1)) | (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1));
        // SIGKILL and SIGSTOP are asked for on purpose: the request succeeds, and reading the mask
        // back shows them dropped.
        user_write(OUT, mask);
        EXPECT_EQ(ptrace(PTRACE_SETSIGMASK, pid, 4, OUT), -EINVAL);
        EXPECT_EQ(ptrace(PTRACE_SETSIGMASK, pid, 8, OUT), 0);
        EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, pid, 8, OUT), 0);
        EXPECT_EQ(user_read<u64>(OUT), 1ull << (SIGUSR2 - 1));

        // The stop's record, replaced by the tracer's.
        u8 info[SIGINFO_USER_SIZE] = {};
        s32 head[3] = {SIGUSR1, 0, -6 /* sent by tkill */};
        std::memcpy(info, head, sizeof(head));
        user_write(OUT, info);
        EXPECT_EQ(ptrace(PTRACE_SETSIGINFO, pid, 0, OUT), 0);
        // Overwrites the signal number just sent, so the SIGUSR1 read below has to come from the
        // tracee's record.
        user_write(OUT, u32(0));
        EXPECT_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, OUT), 0);
        EXPECT_EQ(user_read<s32>(OUT), SIGUSR1);
        EXPECT_EQ(user_read<s32>(OUT + 8), -6);

        // Resumed with signal 0, so the SIGUSR1 now in the record is not delivered. The new mask
        // no longer blocks it, and its default action would end the task with a status other than
        // 0.
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

TEST_F(Ptrace, AForkReportsTheChildWhichIsTracedFromItsStart)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACEFORK), 0);
        // Raised once the seize has succeeded, so the fork option is already in force when the
        // tracee gets round to forking.
        ctl.fork_now = true;
        EXPECT_EQ(wait_for(pid), stopped_by(SIGTRAP | (PTRACE_EVENT_FORK << 8)));
        EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, pid, 0, OUT), 0);
        // For a fork stop the event message is the new child's pid, the tracer's means of learning
        // whom to wait for next.
        int child = int(user_read<u32>(OUT));
        EXPECT_EQ(ctl.child_pid, 0) << "the parent stops before its fork returns";
        task_struct* c = find_task_by_vpid(child);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tracer, current);
        EXPECT_EQ(c->ptrace_flags, find_task_by_vpid(pid)->ptrace_flags) << "the same options";
        // A seized child's first stop is a STOP trap.
        EXPECT_EQ(wait_for(child), stopped_by(SIGTRAP | (PTRACE_EVENT_STOP << 8)));
        EXPECT_EQ(ctl.child_calls, 0) << "stopped before it ran on";

        // Parent and child are held in separate stops, and each needs a detach of its own to go
        // on.
        EXPECT_EQ(ptrace(PTRACE_DETACH, child, 0, 0), 0);
        EXPECT_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
        schedule_timeout_uninterruptible(3);
        EXPECT_EQ(ctl.child_pid, child);
        EXPECT_GT(ctl.child_calls, 0);
        // The tracee reaps its child before it exits, so the child's release is needed for the
        // wait below to end. The child itself is not waited for here.
        ctl.child_release = true;
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

// A tracer that seizes a task sitting in a group stop and exits.
struct stop_seizer_args {
    task_struct* tracee;
    long seized;
    bool trapped;  // in a ptrace stop once the seize returned
};

int stop_seizer_main(void* arg)
{
    auto* s = static_cast<stop_seizer_args*>(arg);
    s->seized = ptrace(PTRACE_SEIZE, s->tracee->pid, 0, 0);
    // Looked at directly after the seize with no sleep between, so the bits show that the seize
    // itself waited for the change from group stop to ptrace stop.
    s->trapped = (s->tracee->job_control & JOB_TRACED) && !(s->tracee->job_control & JOB_STOPPED);
    do_exit(0);
}

TEST_F(Ptrace, AGroupStopOutlastsATracerThatComesAndGoes)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        send_sig(SIGSTOP, t, 0);
        // The tracee has no tracer yet, so its stop is an ordinary child stop, which a wait
        // reports when WUNTRACED asks for it.
        EXPECT_EQ(wait_for(pid, WUNTRACED), stopped_by(SIGSTOP));
        ASSERT_NE(t->job_control & JOB_STOPPED, 0u);

        // Seized in its stop, it re-enters the stop as a trap for the tracer
        // before the seize returns.
        stop_seizer_args s = {t, 1, false};
        int tracer = kernel_thread(stop_seizer_main, &s, "tracer", SIGCHLD);
        ASSERT_GT(tracer, 0);
        EXPECT_EQ(wait_for(tracer), 0);
        EXPECT_EQ(s.seized, 0);
        EXPECT_TRUE(s.trapped);

        // Detached by the tracer's exit, it is group-stopped again.
        schedule_timeout_uninterruptible(2);
        EXPECT_EQ(t->ptrace_flags, 0u);
        EXPECT_NE(t->job_control & JOB_STOPPED, 0u);
        EXPECT_EQ(t->job_control & JOB_TRACED, 0u);
        // The job-control bits alone could be stale, so the call count is compared across two
        // ticks to show that the task really stands still.
        int calls = ctl.calls;
        schedule_timeout_uninterruptible(2);
        EXPECT_EQ(ctl.calls, calls) << "still stopped";

        send_sig(SIGCONT, t, 0);
        schedule_timeout_uninterruptible(3);
        EXPECT_GT(ctl.calls, calls) << "continued";
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

struct exitkill_case {
    const char* name;
    unsigned long options;
    bool killed;
};

class PtraceTracerExit : public Ptrace, public testing::WithParamInterface<exitkill_case> {};

TEST_P(PtraceTracerExit, TheTraceesOfAnExitedTracerDieOnlyWithExitKill)
{
    // Static, so the lambda without captures can read it. It is assigned separately because a
    // static initialiser would run for the first parameter and not again for the second.
    static exitkill_case c;
    c = GetParam();
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        seizer_args s = {pid, c.options, 1};
        int tracer = kernel_thread(seizer_main, &s, "tracer", SIGCHLD);
        ASSERT_GT(tracer, 0);
        EXPECT_EQ(wait_for(tracer), 0);
        EXPECT_EQ(s.result, 0);
        if (c.killed) {
            // The parent collects the death here. The tracee is gone by then, so the release below
            // is not needed.
            EXPECT_EQ(wait_for(pid) & 0x7f, SIGKILL);
            return;
        }
        EXPECT_EQ(t->ptrace_flags, 0u) << "detached";
        EXPECT_EQ(t->tracer, current);
        int calls = ctl.calls;
        schedule_timeout_uninterruptible(3);
        EXPECT_GT(ctl.calls, calls) << "and running";
        ctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
    });
}

// The name of each case becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Options, PtraceTracerExit,
                         testing::Values(exitkill_case{"ExitKill", PTRACE_O_EXITKILL, true},
                                         exitkill_case{"Plain", 0, false}),
                         [](const testing::TestParamInfo<exitkill_case>& i) { return std::string(i.param.name); });

TEST_F(Ptrace, TracemeMakesTheParentTheTracer)
{
    struct child_state {
        long first, second;
    };
    // Static because kernel_thread takes a plain function, and a lambda converts to one only
    // without captures.
    static child_state st;
    run_to_end([] {
        int pid = kernel_thread(
            [](void*) -> int {
                enter_user_space();
                st.first = ptrace(PTRACE_TRACEME, 0, 0, 0);
                st.second = ptrace(PTRACE_TRACEME, 0, 0, 0);
                // Its own stop is reported to the parent as a tracer.
                send_sig(SIGUSR1, current, 0);
                host_syscall(NR_GETPID);
                leave_user_space();
                do_exit(0);
            },
            nullptr, "traceme", SIGCHLD);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_for(pid), stopped_by(SIGUSR1));
        EXPECT_EQ(st.first, 0);
        EXPECT_EQ(st.second, -EPERM) << "already traced";
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->tracer, current);
        // The seized bit is absent: PTRACE_TRACEME gives the older kind of tracing, as
        // PTRACE_ATTACH does.
        EXPECT_EQ(t->ptrace_flags, TRACE_ATTACHED);
        // Resumed without the signal, it finishes.
        EXPECT_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
        EXPECT_EQ(wait_for(pid), 0);
    });
}

// ---- The access check against a model ---------------------------------------------

struct ids {
    kuid_t uid, fsuid;
    kgid_t gid, fsgid;
};

TEST_F(Ptrace, TheAccessCheckFollowsIdsDumpabilityAndTheCapability)
{
    run_to_end([] {
        tracee_control ctl;
        int pid = start_tracee(&ctl);
        task_struct* t = find_task_by_vpid(pid);
        ASSERT_NE(t, nullptr);
        tracee_control kctl;
        int kpid = kernel_thread(spaceless_main, &kctl, "spaceless", SIGCHLD);
        // One tick for the thread to let go of the space it inherited, which the assertion on mm
        // below depends on.
        schedule_timeout_uninterruptible(1);
        task_struct* spaceless = find_task_by_vpid(kpid);
        ASSERT_NE(spaceless, nullptr);
        ASSERT_EQ(spaceless->mm, nullptr);

        // Kept so that both tasks get their own credentials back after each round; the substitutes
        // are put in place by plain assignment.
        const cred* t_orig = t->objective_cred;
        const cred* k_orig = spaceless->objective_cred;
        const kuid_t v[] = {0, 1000};
        // Each bit of caller picks 0 or 1000 for one id. Caller 5, binary 0101, has uid and gid
        // 1000 but fsuid and fsgid 0, so the two modes can give different answers. With 64
        // targets, 2 modes, 2 capability settings and 5 dump cases this comes to 20480
        // combinations.
        for (unsigned caller = 0; caller < 16; ++caller) {
            cred* cc = prepare_creds();
            cc->uid = v[caller & 1];
            cc->fsuid = v[(caller >> 1) & 1];
            cc->gid = v[(caller >> 2) & 1];
            cc->fsgid = v[(caller >> 3) & 1];
            const cred* old = override_creds(cc);
            for (unsigned target = 0; target < 64; ++target) {
                cred* tc = prepare_creds();
                tc->uid = v[target & 1];
                tc->euid = v[(target >> 1) & 1];
                tc->suid = v[(target >> 2) & 1];
                tc->gid = v[(target >> 3) & 1];
                tc->egid = v[(target >> 4) & 1];
                tc->sgid = v[(target >> 5) & 1];
                // The objective credentials are the ones a check on another task looks at. The
                // caller's side was set through override_creds.
                t->objective_cred = tc;
                spaceless->objective_cred = tc;
                for (unsigned mode : {PTRACE_MODE_READ_FSCREDS, PTRACE_MODE_ATTACH_REALCREDS}) {
                    bool fs = mode & PTRACE_MODE_FSCREDS;
                    kuid_t u = fs ? cc->fsuid : cc->uid;
                    kgid_t g = fs ? cc->fsgid : cc->gid;
                    // One matching id is not enough: the caller's uid must equal the target's
                    // real, effective and saved uid, and likewise for the gid.
                    bool same = u == tc->uid && u == tc->euid && u == tc->suid && g == tc->gid &&
                                g == tc->egid && g == tc->sgid;
                    for (bool cap : {false, true}) {
                        task_test::caller_capable = cap;
                        // Dump modes 0-2 of the space, then no space with
                        // and without the verdict kept at exit.
                        for (int dump = 0; dump < 5; ++dump) {
                            task_struct* target_task = t;
                            bool dumpable;
                            if (dump < 3) {
                                t->mm->mm_flags = (t->mm->mm_flags & ~MMF_DUMP_MODE) | unsigned(dump);
                                // Mode 1 is the one that counts as dumpable. Modes 0 and 2 both
                                // need the capability.
                                dumpable = dump == 1;
                            } else {
                                target_task = spaceless;
                                spaceless->dumpable_at_exit = dump == 4;
                                dumpable = dump == 4;
                            }
                            // The capability makes up for either failing, so this amounts to cap
                            // || (same && dumpable). Equal ids with dump mode 0 and no capability
                            // are still refused.
                            bool want = (same || cap) && (dumpable || cap);
                            SCOPED_TRACE(testing::Message() << "caller " << caller << " target " << target
                                                            << " mode " << mode << " cap " << cap << " dump "
                                                            << dump);
                            // The two functions must agree on the verdict, one giving 0 or -EPERM
                            // and the other a bool.
                            ASSERT_EQ(__ptrace_may_access(target_task, mode), want ? 0 : -EPERM);
                            ASSERT_EQ(ptrace_may_access(target_task, mode), want);
                        }
                    }
                }
                // Both tasks are pointed back at their own credentials before tc is released, so
                // neither is left with a pointer to freed memory.
                t->objective_cred = t_orig;
                spaceless->objective_cred = k_orig;
                put_cred(tc);
            }
            // Its own process passes whatever its ids.
            task_test::caller_capable = false;
            EXPECT_EQ(__ptrace_may_access(current, PTRACE_MODE_ATTACH_REALCREDS), 0);
            revert_creds(old);
            put_cred(cc);
        }
        // The loops leave dump mode 2 behind. With the user mode restored, the refusals below come
        // from the mode argument and not from the space.
        t->mm->mm_flags = (t->mm->mm_flags & ~MMF_DUMP_MODE) | SUID_DUMP_USER;
        // A mode must name exactly one set of ids.
        EXPECT_EQ(__ptrace_may_access(t, PTRACE_MODE_READ), -EPERM);
        EXPECT_EQ(__ptrace_may_access(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS), -EPERM);

        ctl.release = true;
        kctl.release = true;
        EXPECT_EQ(wait_for(pid), 0);
        EXPECT_EQ(wait_for(kpid), 0);
    });
}

}  // namespace
