// Exit and wait: the status of each child, re-parenting to the namespace's
// reaper, and the errors of the wait calls.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/crypto/blake2s.h>
#include <orvek/mm_types.h>
#include <orvek/process_calls.h>
#include <orvek/resource.h>
#include <orvek/sched/mm.h>

#include "random_internal.h"
#include "task_support.h"

namespace {

using task_test::TaskTest;

// The children may end in any order, so the parent waits for any child and looks up by its number
// which code it was given. Code 3 comes back as 3 << 8 = 0x0300, while a death by signal 9 stays
// in the low bits as 0x0009.
TEST_F(TaskTest, ParentCollectsEachChildsExitStatus)
{
    // Exit codes as exit(2) passes them, and a death by signal 9.
    const std::set<std::pair<long, int>> expected = {
        {orvek::exit_status_code(0), 0x0000},
        {orvek::exit_status_code(3), 0x0300},
        {orvek::exit_status_code(255), 0xff00},
        {9, 0x0009},
    };
    // Kept outside the thread, so that a body left early by a failed ASSERT shows up as a missing
    // pair in the comparison below.
    std::set<std::pair<long, int>> seen;
    run_in_thread([&] {
        std::map<int, long> code_of;
        for (const auto& e : expected) {
            int nr = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(e.first), "child", SIGCHLD);
            ASSERT_GT(nr, 1);
            code_of[nr] = e.first;
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            int status = -1;
            long nr = orvek::kernel_wait4(-1, &status, 0, nullptr);
            ASSERT_GT(nr, 0);
            EXPECT_EQ(orvek::find_task_by_vpid(int(nr)), nullptr) << "a reaped child's number is free";
            seen.insert({code_of[int(nr)], status});
        }
        // With no child left the wait fails at once instead of sleeping.
        EXPECT_EQ(orvek::kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
        EXPECT_TRUE(orvek::list_empty(&orvek::current->children));
    });
    EXPECT_EQ(seen, expected);
}

TEST_F(TaskTest, WaitidReportsCauseAndStatus)
{
    run_in_thread([] {
        int a = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(orvek::exit_status_code(4)), "a",
                                     SIGCHLD);
        // Signal 11 with the core-dump bit 0x80. waitid reports the two apart: the bit turns the
        // cause into CLD_DUMPED, and the status is the bare 11.
        int b = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(0x80 | 11), "b", SIGCHLD);
        orvek::waitid_info info = {};
        // The later child is asked for first, to show that P_PID picks by number and not by age.
        EXPECT_EQ(orvek::kernel_waitid(P_PID, b, &info, WEXITED, nullptr), b) << "the id of the child reported";
        EXPECT_EQ(info.pid, b);
        EXPECT_EQ(info.cause, orvek::CLD_DUMPED);
        EXPECT_EQ(info.status, 11);
        // WNOWAIT leaves the zombie to a later wait.
        EXPECT_EQ(orvek::kernel_waitid(P_PID, a, &info, WEXITED | WNOWAIT, nullptr), a);
        EXPECT_EQ(info.cause, orvek::CLD_EXITED);
        // waitid gives the plain exit code; wait4 below gives the same code in its shifted form, 4
        // << 8 = 0x400.
        EXPECT_EQ(info.status, 4);
        int status = 0;
        // Succeeds because the wait above left the zombie in place; this one takes it away.
        EXPECT_EQ(orvek::kernel_wait4(a, &status, 0, nullptr), a);
        EXPECT_EQ(status, 0x400);
        // Both children are reaped by now, yet the answer is -EINVAL and not -ECHILD: the
        // arguments are checked before any child is looked for.
        EXPECT_EQ(orvek::kernel_waitid(P_ALL, 0, &info, 0, nullptr), -EINVAL) << "no event asked for";
        EXPECT_EQ(orvek::kernel_waitid(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
        EXPECT_EQ(orvek::kernel_wait4(-1, nullptr, 0x10, nullptr), -EINVAL) << "unknown option";
    });
}

// Holds back the children of several tests below. Each of them initialises it before starting a
// child, since a completion left over from an earlier test would let the child run on at once.
orvek::completion child_go;

// Stays alive until the test completes child_go, so the test can look at the task without racing
// its exit. Its code 7 is seen by wait4 as 0x700.
int block_then_exit(void*)
{
    orvek::wait_for_completion(&child_go);
    orvek::do_exit(orvek::exit_status_code(7));
}

// Exits without waiting for its own child, which orphans it. The child's number is stored through
// the pointer before the exit, so the variable must belong to someone who outlives this task; here
// it is the thread that waits for it.
int start_child_and_exit(void* out)
{
    *static_cast<int*>(out) = orvek::kernel_thread(block_then_exit, nullptr, "grandchild", SIGCHLD);
    orvek::do_exit(0);
}

// The test thread stands in as the reaper of the namespace, so that the orphan is handed to it and
// it can wait for it like a child of its own.
TEST_F(TaskTest, OrphansGoToTheReaperWhoCollectsThem)
{
    orvek::init_completion(&child_go);
    orvek::task_struct* saved_reaper = orvek::init_pid_ns.child_reaper;
    run_in_thread([&] {
        orvek::task_struct* reaper = orvek::current;
        // Must be in place before the middle process exits, since the new parent is chosen during
        // that exit.
        orvek::init_pid_ns.child_reaper = reaper;
        int grandchild = 0;
        int parent = orvek::kernel_thread(start_child_and_exit, &grandchild, "parent", SIGCHLD);
        int status = -1;
        // Once this wait returns, the middle process has gone through its exit, so the new links
        // of the grandchild can be checked.
        EXPECT_EQ(orvek::kernel_wait4(parent, &status, 0, nullptr), parent);
        EXPECT_EQ(status, 0);
        ASSERT_GT(grandchild, 1);
        orvek::task_struct* g = orvek::find_task_by_vpid(grandchild);
        ASSERT_NE(g, nullptr);
        // Both parent links have to move: if either still pointed to the reaped process, it would
        // refer to a task that is gone.
        EXPECT_EQ(g->real_parent, reaper);
        EXPECT_EQ(g->tracer, reaper);
        // With SIGCHLD as its exit signal the orphan is visible to a plain wait, which the wait
        // for any child below depends on.
        EXPECT_EQ(g->exit_signal, SIGCHLD);
        // Released after the last look at g, because the task may go away once it can exit.
        orvek::complete(&child_go);
        EXPECT_EQ(orvek::kernel_wait4(-1, &status, 0, nullptr), grandchild);
        EXPECT_EQ(status, 0x700);
        // Put back before the thread ends, or the namespace would keep pointing to a finished
        // task.
        orvek::init_pid_ns.child_reaper = saved_reaper;
    });
}

// Tells the parent that its child has its own group and is marked as stopped. The parent may not
// exit earlier, or its exit would find no stopped group to act on.
orvek::completion stopped_ready;

// A stopped process group of its own in its parent's session, with a
// handler for SIGHUP (a kernel thread ignores a signal left at default).
int stop_in_own_group(void*)
{
    orvek::task_struct* self = orvek::current;
    // Signals count from 1 and the table from 0, hence the - 1. The value just has to differ from
    // the default and from SIG_IGN.
    self->sighand->actions[SIGHUP - 1].handler = 0x1000;
    {
        // Interrupts stay off while the pid links and the group flags change, so that no interrupt
        // on this CPU sees them half done.
        orvek::irq_save_guard irq;
        orvek::change_pid(self, orvek::PIDTYPE_PGID, orvek::task_pid(self));
        // Just the flag of a stop is set. The task itself goes on running and then sleeps on
        // child_go, so it can still end when the test lets it.
        self->signal->group_flags |= orvek::GRP_STOP_STOPPED;
    }
    // Comes after the group and the flag are set, since the parent exits as soon as it wakes.
    orvek::complete(&stopped_ready);
    orvek::wait_for_completion(&child_go);
    orvek::do_exit(0);
}

// Leader of a new session and parent of the stopped group. It is the link that keeps the group
// from being orphaned, so its exit is the event under test.
int new_session_stopped_child_exit(void* out)
{
    // Done before the fork, so that the child is born into the new session. The child then leaves
    // for a group of its own, which puts parent and child in different groups of one session.
    EXPECT_GT(orvek::ksys_setsid(), 1);
    *static_cast<int*>(out) = orvek::kernel_thread(stop_in_own_group, nullptr, "stopped", SIGCHLD);
    orvek::wait_for_completion(&stopped_ready);
    orvek::do_exit(0);
}

// A parent's exit that leaves a stopped child's process group with no
// parent in another group of the session sends the group SIGHUP and
// SIGCONT: nobody could continue it any more.
TEST_F(TaskTest, AStoppedGroupOrphanedByItsParentsExitIsHungUpAndContinued)
{
    orvek::init_completion(&child_go);
    orvek::init_completion(&stopped_ready);
    orvek::task_struct* saved_reaper = orvek::init_pid_ns.child_reaper;
    run_in_thread([&] {
        orvek::init_pid_ns.child_reaper = orvek::current;
        int child = 0;
        int parent = orvek::kernel_thread(new_session_stopped_child_exit, &child, "leader", SIGCHLD);
        // The signals are sent during the parent's exit, so they can be looked for as soon as it
        // is reaped.
        EXPECT_EQ(orvek::kernel_wait4(parent, nullptr, 0, nullptr), parent);
        ASSERT_GT(child, 1);
        orvek::task_struct* c = orvek::find_task_by_vpid(child);
        ASSERT_NE(c, nullptr);
        // The child still sleeps on child_go and has not taken the signal, so it is found pending
        // in the set shared by the process.
        EXPECT_TRUE(orvek::sigismember(&c->signal->shared_pending.signal, SIGHUP));
        // The cleared flag is the trace of SIGCONT.
        EXPECT_FALSE(c->signal->group_flags & orvek::GRP_STOP_STOPPED) << "continued";
        orvek::complete(&child_go);
        EXPECT_EQ(orvek::kernel_wait4(child, nullptr, 0, nullptr), child);
        orvek::init_pid_ns.child_reaper = saved_reaper;
    });
}

// Zero means that there is a child but nothing to report yet, as opposed to -ECHILD for no child
// at all. The child cannot have ended, since it needs child_go first.
TEST_F(TaskTest, WnohangWithALiveChildReturnsZero)
{
    orvek::init_completion(&child_go);
    run_in_thread([] {
        int nr = orvek::kernel_thread(block_then_exit, nullptr, "sleeper", SIGCHLD);
        EXPECT_EQ(orvek::kernel_wait4(-1, nullptr, WNOHANG, nullptr), 0);
        orvek::complete(&child_go);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
}

TEST_F(TaskTest, ChildrenOfAnIgnoringParentAreReapedAtOnce)
{
    run_in_thread([] {
        orvek::task_struct* self = orvek::current;
        // Has to be set before the child exits, because the exit looks at the parent's action to
        // decide whether to leave a zombie.
        self->sighand->actions[SIGCHLD - 1].handler = 1;  // SIG_IGN
        int before = orvek::nr_threads;
        int nr = orvek::kernel_thread(task_test::exit_with, nullptr, "gone", SIGCHLD);
        ASSERT_GT(nr, 1);
        // Nothing can be waited for here, so the thread sleeps for one tick to let the child run
        // to its end.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(orvek::find_task_by_vpid(nr), nullptr);
        EXPECT_EQ(orvek::nr_threads, before);
        // The child existed but left no zombie, so the parent has nothing to collect.
        EXPECT_EQ(orvek::kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
    });
    // The body sleeps for a tick, so time is moved on before the test ends.
    run_ticks(2);
}

}  // namespace

namespace {

using task_test::TaskTest;

// Shared between the child, which sets it, and the parent, which reads it right after the clone;
// this makes the order of the two visible.
bool vfork_child_ran;

int vfork_child(void*)
{
    vfork_child_ran = true;
    orvek::do_exit(orvek::exit_status_code(2));
}

TEST_F(TaskTest, VforkParentResumesWhenTheChildExits)
{
    vfork_child_ran = false;
    run_in_thread([] {
        orvek::kernel_clone_args args = {};
        // No completion or wait stands between the clone and the check of the flag, so CLONE_VFORK
        // alone has to hold the parent back.
        args.flags = CLONE_VFORK | CLONE_VM;
        args.exit_signal = SIGCHLD;
        args.fn = vfork_child;
        args.kthread = 1;
        long nr = orvek::kernel_clone(&args);
        ASSERT_GT(nr, 1);
        EXPECT_TRUE(vfork_child_ran) << "the parent slept until the child let go";
        int status = 0;
        // The end of the vfork sleep does not reap the child; it remains a zombie until this wait.
        // Its code 2 reads 2 << 8 = 0x200.
        EXPECT_EQ(orvek::kernel_wait4(int(nr), &status, 0, nullptr), nr);
        EXPECT_EQ(status, 0x200);
    });
}

// By the time the number is stored the child has been made, so a failed store does not undo the
// clone: the call returns the child's number and the word keeps its 0.
TEST_F(TaskTest, AFaultingParentTidStoreIsIgnored)
{
    run_in_thread([] {
        int tid = 0;  // a kernel address: the store faults
        orvek::kernel_clone_args args = {};
        args.flags = CLONE_PARENT_SETTID | CLONE_VM;
        args.parent_tid = &tid;
        args.exit_signal = SIGCHLD;
        args.fn = task_test::exit_with;
        args.kthread = 1;
        long nr = orvek::kernel_clone(&args);
        ASSERT_GT(nr, 1);
        EXPECT_EQ(tid, 0);
        EXPECT_EQ(orvek::kernel_wait4(int(nr), nullptr, 0, nullptr), nr);
    });
}

TEST_F(TaskTest, WaitForAThreadOfItsOwnClone)
{
    // A child with another exit signal is seen only with __WCLONE or __WALL.
    run_in_thread([] {
        // An exit signal of 0 instead of SIGCHLD makes this a clone child in the eyes of the wait
        // calls.
        int nr = orvek::kernel_thread(task_test::exit_with, nullptr, "clone", 0);
        ASSERT_GT(nr, 1);
        // Gives the child time to become a zombie, so that the failure below cannot be put down to
        // a child still running.
        orvek::schedule_timeout_uninterruptible(1);
        // The answer is -ECHILD and not 0: a plain wait does not count this child at all, even
        // though it is ready to be reaped.
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, WNOHANG, nullptr), -ECHILD);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, __WCLONE, nullptr), nr);
    });
    run_ticks(2);
}

// If the count starts at 5 with the body's own process in it, it reads 8 with three children, 8
// while they are zombies, 5 once they are reaped, 5 with an extra thread, and 4 when the body's
// process has gone.
TEST_F(TaskTest, ReapingAProcessLowersTheProcessCountAndAThreadLeavesIt)
{
    // These live outside the body because the last checks are made after its process has ended.
    int before = 0;
    long tid = 0;
    bool done = false;
    run_in_thread([&] {
        before = orvek::nr_processes();
        int nr[3];
        for (int& n : nr) {
            n = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(0), "counted", SIGCHLD);
            ASSERT_GT(n, 1);
        }
        EXPECT_EQ(orvek::nr_processes(), before + 3);
        // Waiting with WNOWAIT makes sure that the three have exited, without taking them out of
        // the count.
        orvek::waitid_info info = {};
        for (int n : nr)
            ASSERT_EQ(orvek::kernel_waitid(P_PID, n, &info, WEXITED | WNOWAIT, nullptr), n);
        EXPECT_EQ(orvek::nr_processes(), before + 3) << "a zombie is still a process";
        for (int n : nr)
            EXPECT_EQ(orvek::kernel_wait4(n, nullptr, 0, nullptr), n);
        EXPECT_EQ(orvek::nr_processes(), before) << "each reaped process is counted out";

        // A thread of the caller's own process comes and goes uncounted.
        orvek::kernel_clone_args args = {};
        // CLONE_THREAD needs CLONE_SIGHAND, which in turn needs CLONE_VM. No exit signal is given,
        // as a thread is not reported to a parent.
        args.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
        args.fn = task_test::exit_with;
        args.fn_arg = task_test::code_arg(0);
        args.kthread = 1;
        tid = orvek::kernel_clone(&args);
        ASSERT_GT(tid, 1);
        EXPECT_EQ(orvek::nr_processes(), before);
        done = true;
    });
    // A body that stopped at a failed ASSERT would leave tid and before without meaning for the
    // checks below.
    ASSERT_TRUE(done);
    // The thread has run to its end and reaped itself; the body's own
    // process is gone too.
    EXPECT_EQ(orvek::find_task_by_vpid(int(tid)), nullptr);
    // One less than at the start, because the first reading included the body's own process.
    EXPECT_EQ(orvek::nr_processes(), before - 1);
}

// The test computes in advance what the pool's hash should become, lets the wait reap the child,
// and compares the two digests.
TEST_F(TaskTest, ReapingFeedsTheTasksRunTimeToTheInputPool)
{
    bool done = false;
    run_in_thread([&] {
        int nr = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(0), "runtime", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::waitid_info info = {};
        // After this the child is a zombie: its run time is final, and its record can still be
        // read because it has not been reaped.
        ASSERT_EQ(orvek::kernel_waitid(P_PID, nr, &info, WEXITED | WNOWAIT, nullptr), nr);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        ASSERT_NE(child, nullptr);
        const orvek::u64 runtime = child->se.sum_exec_runtime;
        // The pool as the reap should leave it: the cycle counter (which does
        // not move while nothing advances virtual time) and the 8-byte run
        // time mixed without credit.
        orvek::blake2s_hash_state want = orvek::rng.input_pool.hash;
        unsigned long cycles = orvek::random_get_entropy();
        // A hash depends on the order of its input, so the counter and the run time must be mixed
        // in the same order as the reap does it.
        orvek::blake2s_update(&want, reinterpret_cast<const orvek::u8*>(&cycles), sizeof cycles);
        orvek::blake2s_update(&want, reinterpret_cast<const orvek::u8*>(&runtime), sizeof runtime);
        const unsigned bits = orvek::rng.input_pool.init_bits;
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
        // Taking a digest finishes a hash state, so it is done on a copy and the live pool remains
        // usable.
        orvek::blake2s_hash_state got = orvek::rng.input_pool.hash;
        orvek::u8 want_digest[orvek::BLAKE2S_HASH_SIZE], got_digest[orvek::BLAKE2S_HASH_SIZE];
        orvek::blake2s_final(&want, want_digest);
        orvek::blake2s_final(&got, got_digest);
        EXPECT_EQ(std::memcmp(want_digest, got_digest, sizeof want_digest), 0);
        EXPECT_EQ(orvek::rng.input_pool.init_bits, bits) << "no entropy is credited";
        done = true;
    });
    EXPECT_TRUE(done);
}

}  // namespace

namespace {

// A child whose process did some counted work before it exits.
int account_then_exit(void*)
{
    orvek::task_struct* self = orvek::current;
    // The figures differ from one another, so a count added to the wrong total would show up in
    // the parent.
    self->gtime = 7000;
    self->utime = 2500000999ull;  // 2.5 s and a bit
    // Reported times are scaled to the run time, which all went to user mode.
    self->se.sum_exec_runtime = 2500000999ull;
    self->min_flt = 3;
    self->signal->maxrss = 42;
    self->signal->inblock = 5;
    self->signal->coublock = 2;  // of its own reaped children
    orvek::do_exit(0);
}

// The figures reach the parent by two ways, both checked here: the usage record filled in by
// wait4, and the running totals for reaped children in the parent's signal record.
TEST_F(TaskTest, ReapingAddsTheChildsCountsToTheParent)
{
    bool done = false;
    run_in_thread([&] {
        orvek::signal_struct* sig = orvek::current->signal;
        // A copy by value, while sig goes on pointing to the live record; the checks below compare
        // the two.
        orvek::signal_struct before = *sig;
        int nr = orvek::kernel_thread(account_then_exit, nullptr, "counts", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::rusage ru = {};
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, &ru), nr);
        // The child's own usage and that of its reaped children.
        EXPECT_EQ(ru.ru_utime.tv_sec, 2);
        // 2500000999 ns are 2 s and 500000999 ns; the division to microseconds drops the last 999
        // ns.
        EXPECT_EQ(ru.ru_utime.tv_usec, 500000);
        EXPECT_EQ(ru.ru_minflt, 3);
        EXPECT_EQ(ru.ru_inblock, 5);
        // The child wrote nothing itself, so these 2 come from the total of its own reaped
        // children.
        EXPECT_EQ(ru.ru_oublock, 2);
        EXPECT_EQ(ru.ru_maxrss, 42 * 4) << "pages in KiB";
        EXPECT_EQ(sig->cgtime, before.cgtime + 7000);
        EXPECT_EQ(sig->cmin_flt, before.cmin_flt + 3);
        EXPECT_EQ(sig->cinblock, before.cinblock + 5);
        EXPECT_EQ(sig->coublock, before.coublock + 2);
        // A peak is not added up: the parent keeps the larger of its old value and the child's 42
        // pages.
        EXPECT_EQ(sig->cmaxrss, std::max(before.cmaxrss, 42ul));
        done = true;
    });
    EXPECT_TRUE(done);
}

// A child that ran 5 ms between ticks: no tick was sampled, so all its run
// time is reported as user time.
int run_between_ticks_then_exit(void*)
{
    orvek::task_struct* self = orvek::current;
    // Both sampled times are cleared, so nothing but the run time of 5000000 ns is left to build
    // the report from.
    self->utime = 0;
    self->stime = 0;
    self->se.sum_exec_runtime = 5000000;
    orvek::do_exit(0);
}

// The parent's totals of reaped children agree with what wait reported.
TEST_F(TaskTest, ReapedChildTimesAreTheAdjustedTimesWaitReports)
{
    run_in_thread([] {
        orvek::signal_struct* sig = orvek::current->signal;
        // The two totals are added, so the check does not depend on how the time is split between
        // user and system.
        orvek::u64 before = sig->cutime + sig->cstime;
        int nr = orvek::kernel_thread(run_between_ticks_then_exit, nullptr, "ticks", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::rusage ru = {};
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, &ru), nr);
        EXPECT_EQ(ru.ru_utime.tv_usec, 5000);
        // Adding the raw sampled times, which are 0, would leave the sum unchanged, although wait4
        // has just reported 5000 microseconds.
        EXPECT_EQ(sig->cutime + sig->cstime, before + 5000000);
    });
}

// The peak resident size of an address space is kept for the parent's
// usage figures when its last process exits.
TEST_F(TaskTest, AnExitingProcessLeavesItsPeakResidentSize)
{
    orvek::rusage ru = {};
    run_in_thread([&] {
        orvek::mm_struct* mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        mm->peak_rss = 9;
        // The thread borrows an address space, so that the child made with CLONE_VM shares it and
        // finds the peak of 9 pages at its exit.
        orvek::current->mm = mm;
        orvek::kernel_clone_args args = {};
        args.flags = CLONE_VM;
        args.exit_signal = SIGCHLD;
        args.fn = task_test::exit_with;
        args.fn_arg = task_test::code_arg(0);
        args.kthread = 1;
        long nr = orvek::kernel_clone(&args);
        ASSERT_GT(nr, 1);
        EXPECT_EQ(orvek::kernel_wait4(int(nr), nullptr, 0, &ru), nr);
        // Cleared before the reference is put, so that the thread does not reach its own exit with
        // a pointer to an address space it has given up.
        orvek::current->mm = nullptr;
        orvek::mmput(mm);
    });
    EXPECT_EQ(ru.ru_maxrss, 9 * 4) << "pages in KiB";
}

// Has no return statement because make_task_dead does not come back.
int oops_and_die(void*) { orvek::make_task_dead(SIGSEGV); }

TEST_F(TaskTest, AnOopsEndsTheTaskUntilTheOopsLimit)
{
    run_in_thread([] {
        int before = orvek::atomic_read(&orvek::oops_count);
        int nr = orvek::kernel_thread(oops_and_die, nullptr, "oops", SIGCHLD);
        ASSERT_GT(nr, 1);
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        // The bare signal number stands in the low bits, unlike an exit code, which would be
        // shifted up by 8.
        EXPECT_EQ(status, SIGSEGV) << "ended as if killed by the signal";
        EXPECT_EQ(orvek::atomic_read(&orvek::oops_count), before + 1);
    });
    // A death test runs its statement in a process of its own, so neither the lowered limit nor
    // the panic reaches the tests that follow. With the limit one above the current count, a
    // single further oops reaches it.
    EXPECT_DEATH(
        {
            orvek::oops_limit = unsigned(orvek::atomic_read(&orvek::oops_count)) + 1;
            run_in_thread([] { orvek::kernel_thread(oops_and_die, nullptr, "oops", SIGCHLD); });
        },
        "Kernel panic - not syncing: Oopsed too often \\(kernel.oops_limit is [0-9]+\\)");
}

// The count goes from 2 to 3 with the get, then through 2 and 1 to 0 with the three puts.
TEST(TaskStack, PuttingTheLastReferenceOfALiveTaskKeepsTheStack)
{
    // An array of the test, not memory from the allocator, so the last put must not try to free
    // it.
    static unsigned long stack[64];
    orvek::task_struct t{};
    t.stack = stack;
    // A sleeping state, which marks the task as still alive when the last put looks at it.
    t.state = orvek::TASK_INTERRUPTIBLE;
    orvek::refcount_set(&t.stack_refcount, 2);
    EXPECT_TRUE(orvek::try_get_task_stack(&t));
    orvek::put_task_stack(&t);
    orvek::put_task_stack(&t);
    orvek::put_task_stack(&t);  // the last one, while the task lives: a warning
    EXPECT_EQ(t.stack, static_cast<void*>(stack));
    EXPECT_FALSE(orvek::try_get_task_stack(&t)) << "no new references once the count is 0";
}

}  // namespace

namespace {

// Initialised in the body before the fork, since the child waits on it as soon as it runs.
orvek::completion stopped_child_go;

int wait_for_go(void*)
{
    orvek::wait_for_completion(&stopped_child_go);
    orvek::do_exit(0);
}

// The child never stops for real. Its group's flags are set by hand to what a stop and a continue
// leave behind, and the wait calls are asked what they make of them.
TEST_F(TaskTest, StoppedAndContinuedChildrenAreReportedOnce)
{
    bool done = false;
    run_in_thread([&] {
        orvek::init_completion(&stopped_child_go);
        int nr = orvek::kernel_thread(wait_for_go, nullptr, "stopped", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::signal_struct* sig = orvek::find_task_by_vpid(nr)->signal;
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG | WUNTRACED, nullptr), 0) << "not stopped";

        // As the end of a group stop by SIGSTOP leaves it.
        sig->group_flags |= orvek::GRP_STOP_STOPPED;
        // The wait calls take the reported signal from here; a wait that consumes the stop must
        // leave it so that the next one finds nothing.
        sig->group_exit_code = SIGSTOP;
        orvek::waitid_info info = {};
        // WNOWAIT only looks, so the stop remains for the two wait4 calls below.
        EXPECT_EQ(orvek::kernel_waitid(P_PID, nr, &info, WSTOPPED | WNOWAIT | WNOHANG, nullptr), nr);
        EXPECT_EQ(info.cause, orvek::CLD_STOPPED);
        EXPECT_EQ(info.status, SIGSTOP);
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG, nullptr), 0) << "stops need WUNTRACED";
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG | WUNTRACED, nullptr), nr);
        // Built as SIGSTOP << 8 | 0x7f: 19 is 0x13, which gives 0x137f.
        EXPECT_EQ(status, 0x137f);
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG | WUNTRACED, nullptr), 0) << "reported once";

        // As SIGCONT leaves it.
        sig->group_flags = orvek::GRP_STOP_CONTINUED;
        // Cleared so that the values left from the stop cannot pass for an answer.
        info = {};
        EXPECT_EQ(orvek::kernel_waitid(P_PID, nr, &info, WCONTINUED | WNOWAIT | WNOHANG, nullptr), nr);
        EXPECT_EQ(info.cause, orvek::CLD_CONTINUED);
        EXPECT_EQ(info.status, SIGCONT);
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG | WCONTINUED, nullptr), nr);
        // A fixed value that stands for continued and carries no signal number.
        EXPECT_EQ(status, 0xffff);
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WNOHANG | WCONTINUED, nullptr), 0) << "reported once";

        orvek::complete(&stopped_child_go);
        // Lets the child run and become a zombie before the next check.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(orvek::kernel_waitid(P_PID, nr, &info, WSTOPPED | WNOHANG, nullptr), -ECHILD)
            << "a zombie is no stopped child";
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        done = true;
    });
    // Run before done is checked, because the body sleeps for a tick and may have its last lines
    // still to do.
    run_ticks(2);
    EXPECT_TRUE(done);
}

}  // namespace
