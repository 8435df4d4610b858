// Priorities by process, group and user, and the moves between process
// groups and sessions, on real child processes.
#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/process_calls.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>

#include "sys_support.h"

namespace {

// Runs the priority, process-group and session calls on live child processes. Each child reports
// that it is ready and then waits, so a test can change and inspect it while it is alive, and
// finish() lets it run its last step and exit. The thread works on the child object itself, so
// finish() has to come before the object goes out of scope.
constexpr unsigned long NR_setpriority = 97, NR_getpriority = 96, NR_setpgid = 57, NR_getpgid = 132,
                        NR_getpgrp = 65, NR_getsid = 147, NR_setsid = 66;

// A child process that takes the given uid, says it is ready, and runs its
// step (if any) and exits when released.
struct child {
    orvek::kuid_t uid;
    orvek::completion ready, release;
    std::function<void()> step;
    std::function<void()> first;  // run before it says it is ready
    int pid = 0;

    // Does not return until the thread has taken its uid and run "first", so the caller can rely
    // on both. The thread keeps a pointer to this object, which must stay at the same address
    // until the child has been reaped.
    explicit child(orvek::kuid_t u, std::function<void()> s = nullptr, std::function<void()> f = nullptr)
        : uid(u), step(std::move(s)), first(std::move(f))
    {
        // Both completions are set up before the thread starts, since it may signal or wait on
        // them at once.
        orvek::init_completion(&ready);
        orvek::init_completion(&release);
        // Kernel threads ignore SIGCHLD, which would reap the child at once.
        orvek::kernel_sigaction(SIGCHLD, 0 /* default */);
        pid = orvek::user_mode_thread(
            [](void* arg) -> int {
                auto* c = static_cast<child*>(arg);
                sys_test::set_creds(c->uid, false);
                orvek::current->thread.page_dir = sys_test::user_pgdir;
                if (c->first)
                    c->first();
                orvek::complete(&c->ready);
                orvek::wait_for_completion(&c->release);
                // Runs only after release, so whatever the test does to the waiting child, such as
                // moving it to another group, is already in effect.
                if (c->step)
                    c->step();
                orvek::current->thread.page_dir = 0;
                orvek::do_exit(0);
            },
            this, SIGCHLD);
        EXPECT_GT(pid, 0);
        orvek::wait_for_completion(&ready);
    }
    // Looks the task up afresh by pid, so it is meant for use before finish() reaps the child.
    orvek::task_struct* task() { return orvek::find_task_by_vpid(pid); }
    // Releases the child and reaps it.
    void finish()
    {
        orvek::complete(&release);
        int status = -1;
        // Waiting for the exit also guarantees that the variables written by "step" are final when
        // the test reads them.
        EXPECT_EQ(orvek::kernel_wait(pid, &status), pid);
    }
};

TEST(Priority, WhichAndNiceRange)
{
    sys_test::in_thread([] {
        EXPECT_EQ(sys_test::sc(NR_setpriority, 3, 0, 0), -EINVAL);
        EXPECT_EQ(sys_test::sc(NR_getpriority, ~0ul, 0), -EINVAL);
        // The call returns 20 minus the nice value, which keeps results positive and distinct from
        // error codes: nice 0 gives 20, 19 gives 1 and -20 gives 40.
        EXPECT_EQ(sys_test::sc(NR_getpriority, orvek::PRIO_PROCESS, 0), 20) << "nice 0";
        EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_PROCESS, 0, 100), 0);
        EXPECT_EQ(orvek::task_nice(orvek::current), 19) << "clamped";
        EXPECT_EQ(sys_test::sc(NR_getpriority, orvek::PRIO_PROCESS, 0), 1);
        // Clamped to -20. Going there from 19 raises the priority, which this caller may do,
        // unlike the uid 1000 caller in the next test.
        EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_PROCESS, 0, (unsigned long)-100), 0);
        EXPECT_EQ(sys_test::sc(NR_getpriority, orvek::PRIO_PROCESS, 0), 40);
        EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_PROCESS, 99999, 0), -ESRCH);
        EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_USER, 4242, 0), -ESRCH) << "no such user";
        EXPECT_EQ(sys_test::sc(NR_getpriority, orvek::PRIO_USER, 4242), -ESRCH);
    });
}

// Two children in one group, the caller's uid owning only one: whatever the
// order, the refusal is the result and the allowed one changes.
TEST(Priority, RefusalWinsTheRunningResultInEitherOrder)
{
    for (bool refused_first : {true, false}) {
        sys_test::as_user(1000, [refused_first] {
            // The two rounds swap which child has the foreign uid 2000. Since a always founds the
            // group and b always joins it, the refused task changes place in the group.
            child a(refused_first ? 1000 : 2000), b(refused_first ? 2000 : 1000);
            // A group of 0 means the target's own pid, so a becomes a leader that b can join. Both
            // moves work although one child has another uid, because being the parent is what
            // counts here.
            ASSERT_EQ(sys_test::sc(NR_setpgid, (unsigned long)a.pid, 0), 0);
            ASSERT_EQ(sys_test::sc(NR_setpgid, (unsigned long)b.pid, (unsigned long)a.pid), 0);
            EXPECT_EQ(sys_test::sc(NR_getpgid, (unsigned long)b.pid), a.pid);
            EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_PGRP, (unsigned long)a.pid, 5), -EPERM);
            child& mine = refused_first ? a : b;
            child& theirs = refused_first ? b : a;
            EXPECT_EQ(orvek::task_nice(mine.task()), 5);
            EXPECT_EQ(orvek::task_nice(theirs.task()), 0);
            // Raising the priority back needs more than owning the task.
            EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_PROCESS, (unsigned long)mine.pid, 0), -EACCES);
            // The owned child at nice 5 counts as 15 and the other at nice 0 as 20, and the larger
            // number is returned.
            EXPECT_EQ(sys_test::sc(NR_getpriority, orvek::PRIO_PGRP, (unsigned long)a.pid), 20) << "the highest";
            // Going from nice 5 to 7 lowers the priority, so ownership is enough.
            EXPECT_EQ(sys_test::sc(NR_setpriority, orvek::PRIO_USER, 1000, 7), 0);
            EXPECT_EQ(orvek::task_nice(mine.task()), 7);
            a.finish();
            b.finish();
        });
    }
}

TEST(Groups, SetpgidRules)
{
    sys_test::as_user(1000, [] {
        long own_session = 0;
        // The third child calls setsid in "first", so it already leads its own session when its
        // constructor returns and own_session can be read without finishing it.
        child c(1000), execd(1000), other_session(1000, nullptr, [&] { own_session = sys_test::sc(NR_setsid); });
        ASSERT_EQ(own_session, other_session.pid);
        // Clearing this flag makes the child look as if it had executed a program, after which its
        // parent may no longer move it.
        execd.task()->flags &= ~orvek::PF_FORKNOEXEC;
        EXPECT_EQ(sys_test::sc(NR_setpgid, (unsigned long)execd.pid, 0), -EACCES) << "it ran a program";
        EXPECT_EQ(sys_test::sc(NR_setpgid, (unsigned long)other_session.pid, 0), -EPERM)
            << "a child in another session";
        EXPECT_EQ(sys_test::sc(NR_setpgid, 0, (unsigned long)-1), -EINVAL);
        EXPECT_EQ(sys_test::sc(NR_setpgid, 99999, 0), -ESRCH);
        // An unknown pid gives -ESRCH as the process to move but -EPERM as the group to join.
        EXPECT_EQ(sys_test::sc(NR_setpgid, (unsigned long)c.pid, 99999), -EPERM) << "no such group";
        EXPECT_EQ(sys_test::sc(NR_setpgid, (unsigned long)c.pid, (unsigned long)other_session.pid), -EPERM)
            << "a group of another session";
        // The same child moves without trouble here, so the two refusals before came from the
        // target group and not from the child.
        EXPECT_EQ(sys_test::sc(NR_setpgid, (unsigned long)c.pid, 0), 0);
        EXPECT_EQ(sys_test::sc(NR_getpgid, (unsigned long)c.pid), c.pid);
        // Becoming a group leader does not change the session, so the child still shares the
        // caller's.
        EXPECT_EQ(sys_test::sc(NR_getsid, (unsigned long)c.pid), sys_test::sc(NR_getsid, 0));
        EXPECT_EQ(sys_test::sc(NR_getsid, 0), 0) << "still in the boot task's session, record 0";
        EXPECT_EQ(sys_test::sc(NR_getsid, (unsigned long)other_session.pid), other_session.pid);
        EXPECT_EQ(sys_test::sc(NR_getpgid, 99999), -ESRCH);
        EXPECT_EQ(sys_test::sc(NR_getsid, 99999), -ESRCH);
        EXPECT_EQ(sys_test::sc(NR_getpgrp), sys_test::sc(NR_getpgid, 0));
        c.finish();
        execd.finish();
        other_session.finish();
    });
}

TEST(Groups, SetsidMakesANewSessionOnce)
{
    sys_test::as_user(1000, [] {
        long first = 0, second = 0, sid = 0, pgid = 0;
        bool no_tty = false;
        child c(1000, [&] {
            // The child was never given a group of its own, so it is not a leader and the first
            // call can succeed. That call makes it one, which is why the second fails.
            first = sys_test::sc(NR_setsid);
            second = sys_test::sc(NR_setsid);
            sid = sys_test::sc(NR_getsid, 0);
            pgid = sys_test::sc(NR_getpgrp);
            no_tty = orvek::current->signal->tty == nullptr;
        });
        int pid = c.pid;
        c.finish();
        EXPECT_EQ(first, pid);
        EXPECT_EQ(second, -EPERM) << "already a session leader";
        EXPECT_EQ(sid, pid);
        EXPECT_EQ(pgid, pid);
        EXPECT_TRUE(no_tty);

        // A process-group leader cannot make a session.
        long leader_result = 0;
        child g(1000, [&] { leader_result = sys_test::sc(NR_setsid); });
        // Done while the child is still waiting, so it already leads a group when its step calls
        // setsid.
        ASSERT_EQ(sys_test::sc(NR_setpgid, (unsigned long)g.pid, 0), 0);
        g.finish();
        EXPECT_EQ(leader_result, -EPERM);
    });
}

}  // namespace
