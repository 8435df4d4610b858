// The delivery loop on real tasks: handlers with their once-only and
// no-defer flags, default actions that end the group, signals a namespace
// init never sees, the report of a fatal signal, and the child notices of
// an exit.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/signal.h>

#include "../task/task_support.h"
#include "signal_support.h"
#include "support/kernel_log.h"

namespace {

using signal_test::HANDLER;

class Delivery : public task_test::TaskTest {
protected:
    // Runs the body as a task of its own, so that `current` and its signal state belong to that
    // task, and ticks the clock until it finishes or 200 ticks have passed. A failed ASSERT leaves
    // only the body, so the clean-up after it still runs.
    void run_to_end(std::function<void()> body)
    {
        bool done = false;
        run_in_thread([&] {
            body();
            orvek::task_struct* self = orvek::current;
            // Pending signals are dropped first, then the handlers are reset, and the mask is
            // opened last. In the reverse order a leftover signal could become deliverable with
            // its default action and end the thread.
            orvek::flush_signals(self);
            orvek::flush_signal_handlers(self, 1);
            orvek::sigset_t none{};
            orvek::set_current_blocked(&none);
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i)
            run_ticks(1);
        EXPECT_TRUE(done);
    }
};

// Signal numbers start at 1 and the table at 0, so SIGUSR1, which is 10, is found at index 9. The
// table is that of the running task, so a child thread calling this reaches the one it runs with.
orvek::k_sigaction& action(int sig) { return orvek::current->sighand->actions[sig - 1]; }

TEST_F(Delivery, ResetHandRunsOnceAndNoDeferLeavesTheSignalUnblocked)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        action(SIGUSR1) = {HANDLER, 0x80000000u /* SA_RESETHAND */, 0, {}};
        action(SIGUSR2) = {HANDLER, 0x40000000u /* SA_NODEFER */, 0, {}};
        orvek::send_sig(SIGUSR1, self, 0);
        orvek::signal_delivery k{};
        ASSERT_TRUE(orvek::get_signal(&k));
        EXPECT_EQ(k.sig, SIGUSR1);
        // The delivery record holds a copy of the action taken before the reset, so the handler
        // can still be run although the table entry is already back to 0.
        EXPECT_EQ(k.ka.handler, HANDLER);
        EXPECT_EQ(action(SIGUSR1).handler, 0u) << "the next one gets the default action";
        // The first argument says whether writing the handler's frame failed; 0 means it was
        // written. Only then is the signal added to the blocked mask, unless its action carries
        // SA_NODEFER.
        orvek::signal_setup_done(0, &k, 0);
        EXPECT_TRUE(orvek::sigismember(&self->blocked, SIGUSR1)) << "blocked while its handler runs";

        orvek::send_sig(SIGUSR2, self, 0);
        ASSERT_TRUE(orvek::get_signal(&k));
        EXPECT_EQ(k.sig, SIGUSR2);
        orvek::signal_setup_done(0, &k, 0);
        EXPECT_FALSE(orvek::sigismember(&self->blocked, SIGUSR2));

        // A frame that could not be written ends in SIGSEGV, with the
        // default action.
        action(SIGSEGV).handler = HANDLER;
        // `k` still describes SIGUSR2 here, so the failed frame belongs to another signal and
        // SIGSEGV is sent with its handler left in place.
        orvek::signal_setup_done(1, &k, 0);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGSEGV));
        EXPECT_EQ(action(SIGSEGV).handler, HANDLER) << "SIGSEGV for another signal keeps the handler";
        // The SIGSEGV just queued is removed so that the second failure starts with nothing
        // pending.
        orvek::flush_signals(self);
        // Changing the record makes the next failure look like one that happened while setting up
        // the SIGSEGV handler itself. Running that handler again would fail in the same way, so
        // its action is reset to the default.
        k.sig = SIGSEGV;
        orvek::signal_setup_done(1, &k, 0);
        EXPECT_EQ(action(SIGSEGV).handler, 0u) << "a failed SIGSEGV frame is fatal";
    });
}

TEST_F(Delivery, IgnoredAndBlockedSignals)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        action(SIGUSR1).handler = 1;  // SIG_IGN
        orvek::send_sig(SIGUSR1, self, 0);
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, SIGUSR1)) << "dropped when sent";
        // Blocked, the same signal is kept: it may be unblocked later.
        orvek::sigset_t b{};
        orvek::sigaddset(&b, SIGUSR1);
        orvek::set_current_blocked(&b);
        orvek::send_sig(SIGUSR1, self, 0);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGUSR1));
        orvek::signal_delivery k{};
        // The signal is pending but blocked, so there is nothing to deliver and it stays queued.
        EXPECT_FALSE(orvek::get_signal(&k));
        orvek::sigset_t none{};
        orvek::set_current_blocked(&none);
        // Opening the mask does not discard the signal. This call takes it off the queue, finds
        // that it is ignored and goes on to look for another, so it returns false and leaves the
        // pending set empty.
        EXPECT_FALSE(orvek::get_signal(&k)) << "ignored on delivery";
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, SIGUSR1));
    });
}

// A thread that blocks a fault signal and has one queued with a fault code
// takes another, unblocked fault first; the blocked one waits.
TEST_F(Delivery, ABlockedFaultSignalWaitsWhileAnotherFaultIsTaken)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        self->flags &= ~orvek::PF_KTHREAD;  // keeps the information of its signals
        action(SIGSEGV).handler = HANDLER;
        action(SIGBUS).handler = HANDLER;
        orvek::sigset_t b{};
        orvek::sigaddset(&b, SIGSEGV);
        orvek::set_current_blocked(&b);
        orvek::kernel_siginfo queued{};
        // The number of a fault signal and a positive code make this record look like a real
        // fault, which the delivery loop would take ahead of ordinary signals. The blocked mask
        // must still hold it back.
        queued.si_signo = SIGSEGV;
        queued.si_code = 1;  // as rt_tgsigqueueinfo to its own thread may queue it
        ASSERT_EQ(orvek::send_sig_info(SIGSEGV, &queued, self), 0);
        orvek::force_sig_fault(SIGBUS, 1, 0x2000);
        orvek::signal_delivery k{};
        ASSERT_TRUE(orvek::get_signal(&k));
        EXPECT_EQ(k.sig, SIGBUS);
        // The address shows that the record delivered is the one from the forced SIGBUS and not
        // the queued SIGSEGV, which carries none.
        EXPECT_EQ(k.info.f.fault.addr, 0x2000u);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGSEGV)) << "still pending, still blocked";
        self->flags |= orvek::PF_KTHREAD;
    });
}

// The flag is written only after the sleep has ended, so the parent can tell that the signal cut
// it short. The thread then enters get_signal, where the fatal signal ends the whole group and
// control does not come back.
int sleep_until_killed(void* done)
{
    orvek::schedule_timeout_killable(100000);
    *static_cast<bool*>(done) = true;
    orvek::signal_delivery k{};
    orvek::get_signal(&k);
    orvek::do_exit(0);  // not reached
}

TEST_F(Delivery, DefaultActionEndsTheWholeGroup)
{
    run_to_end([] {
        // Static, so that the child's pointer stays valid whatever happens to the parent's stack,
        // and cleared on the next line because the value would carry over to a repeated run.
        static bool woke;
        woke = false;
        int nr = orvek::kernel_thread(sleep_until_killed, &woke, "victim", SIGCHLD);
        // Gives the child a tick to reach its sleep, so that the signal finds it sleeping.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGTERM, 0), 0);
        int status = 0;
        // Waits until the child is gone, so `woke` has its final value when it is read below.
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        EXPECT_EQ(status, SIGTERM) << "killed by the signal";
        EXPECT_TRUE(woke) << "a killable sleep ends for the fatal signal";
    });
}

int sleep_until_signalled(void*)
{
    orvek::schedule_timeout_interruptible(100000);
    orvek::signal_delivery k{};
    orvek::get_signal(&k);
    orvek::do_exit(0);  // not reached for a fatal signal
}

// A forced fault whose signal the sleeping target blocked, with the same
// signal already pending: unblocking it makes it deliverable, so the target
// is woken for it.
TEST_F(Delivery, AForcedSignalThatWasBlockedAndPendingWakesItsTarget)
{
    run_to_end([] {
        int nr = orvek::kernel_thread(sleep_until_signalled, nullptr, "blocker", SIGCHLD);
        orvek::schedule_timeout_uninterruptible(1);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        ASSERT_NE(child, nullptr);
        // The parent edits the child's mask directly while the child sleeps. The signal sent next
        // therefore becomes pending without waking it.
        orvek::sigaddset(&child->blocked, SIGSEGV);
        EXPECT_EQ(orvek::send_sig(SIGSEGV, child, 1), 0);
        ASSERT_EQ(child->state, orvek::TASK_INTERRUPTIBLE) << "a blocked signal leaves it asleep";
        // The same signal is already pending, so a wake-up cannot depend on queueing a new one. It
        // has to come from the signal being unblocked.
        orvek::force_sig_fault_to_task(SIGSEGV, 1, 0x3000, child);
        EXPECT_FALSE(orvek::sigismember(&child->blocked, SIGSEGV));
        // The parent has not slept since the forced signal, so this sees the state set by the
        // wake-up itself, before the child moves on.
        EXPECT_EQ(child->state, orvek::TASK_RUNNING);
        orvek::send_sig(SIGKILL, child, 1);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
}

using test_support::kernel_log;

TEST_F(Delivery, PrintFatalSignalsReportsOnlyCoreDumpSignals)
{
    // This is a global switch, so it is put back to 0 at the end and later tests do not get the
    // reports.
    orvek::print_fatal_signals = 1;
    run_to_end([] {
        struct row {
            int sig;
            bool logged;
        };
        // The default action of SIGSEGV dumps core, while that of SIGTERM only ends the process,
        // so only the first is reported.
        for (row r : {row{SIGSEGV, true}, row{SIGTERM, false}}) {
            SCOPED_TRACE(r.sig);
            int nr = orvek::kernel_thread(sleep_until_signalled, nullptr, "fatalvictim", SIGCHLD);
            orvek::schedule_timeout_uninterruptible(1);
            EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), r.sig, 0), 0);
            int status = 0;
            EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
            // The low seven bits hold the signal and the next one marks a core dump. A SIGSEGV
            // status of 0x8b would give 11 here, so the check holds with or without a dump.
            EXPECT_EQ(status & 0x7f, r.sig);
            // The signal number is part of the text, so the line logged for SIGSEGV cannot match
            // in the SIGTERM round even if the log still holds it.
            std::string line = "fatalvictim: potentially unexpected fatal signal " + std::to_string(r.sig) + ".";
            EXPECT_EQ(kernel_log().find(line) != std::string::npos, r.logged);
        }
    });
    orvek::print_fatal_signals = 0;
}

TEST_F(Delivery, ANamespaceInitIgnoresWhatItCannotHandle)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        // The flag gives this thread's own group the protection of a namespace init. SIGTERM has
        // its default action here, so it is dropped when sent and there is nothing left to
        // deliver.
        self->signal->group_flags |= orvek::GRP_UNKILLABLE;
        orvek::send_sig(SIGTERM, self, 0);
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, SIGTERM));
        orvek::signal_delivery k{};
        EXPECT_FALSE(orvek::get_signal(&k));
        self->signal->group_flags &= ~orvek::GRP_UNKILLABLE;
    });
}

TEST_F(Delivery, NoZombiesWhenTheParentAsksForNone)
{
    run_to_end([] {
        // The flag makes exiting children vanish without a wait, but a handler is installed as
        // well, so the parent is still sent SIGCHLD.
        action(SIGCHLD) = {HANDLER, 0x2u /* SA_NOCLDWAIT */, 0, {}};
        orvek::sigset_t b{};
        orvek::sigaddset(&b, SIGCHLD);
        // Blocking SIGCHLD keeps the notice pending until it is taken off the queue by hand below.
        orvek::set_current_blocked(&b);
        int nr = orvek::kernel_thread(task_test::exit_with, task_test::code_arg(orvek::exit_status_code(3)), "child",
                                      SIGCHLD);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(orvek::find_task_by_vpid(nr), nullptr) << "reaped at once";
        // The signal still comes, with the child's record.
        orvek::kernel_siginfo info{};
        orvek::pid_type type;
        // The mask given to dequeue_signal names the signals to leave alone. A full set without
        // SIGCHLD lets only that one through.
        orvek::sigset_t only_chld;
        orvek::sigfillset(&only_chld);
        orvek::sigdelset(&only_chld, SIGCHLD);
        orvek::local_irq_disable();
        int sig = orvek::dequeue_signal(orvek::current, &only_chld, &info, &type);
        orvek::local_irq_enable();
        EXPECT_EQ(sig, SIGCHLD);
    });
    run_ticks(2);
}

}  // namespace

namespace {

// The tracee's side of a trace stop, with the test's thread as the tracer:
// it resumes the stopped child as a tracer does, with a signal or none.
struct trace_results {
    orvek::signal_delivery first{};
    // Starts as true, the opposite of what is expected, so a second round that never ran would
    // fail the test.
    bool second_delivered = true;
    int tracer = 0;
};
// Shared by the test's thread and the traced child, since the thread body captures nothing and the
// child gets a null argument. It points at a local of the test and is valid only while that test
// runs.
trace_results* tr;

int traced_child(void*)
{
    orvek::task_struct* self = orvek::current;
    self->flags &= ~orvek::PF_KTHREAD;  // keeps the information of its signals
    // Only SIGUSR2 gets a handler. The test sends SIGUSR1, whose default action would end the
    // child, so the child survives both rounds only if the tracer's choice is honoured.
    action(SIGUSR2) = {HANDLER, 0, 0, {}};
    for (int round = 0; round < 2; ++round) {
        while (!orvek::signal_pending(self))
            orvek::schedule_timeout_interruptible(1);
        orvek::signal_delivery k{};
        // The child stops for its tracer inside this call and returns from it only once resumed.
        // The first round yields the replacement signal, and the second returns false because the
        // signal was cancelled.
        bool handler = orvek::get_signal(&k);
        if (round == 0)
            tr->first = k;
        else
            tr->second_delivered = handler;
    }
    self->flags |= orvek::PF_KTHREAD;
    orvek::do_exit(0);
}

// The stopped child reads the signal to go on with from exit_code, where 0 means none, so that is
// stored and the traced mark cleared before the wake-up. The state mask limits the wake-up to a
// child that is really in its trace stop.
void resume(orvek::task_struct* child, int sig)
{
    child->exit_code = sig;
    child->job_control &= ~orvek::JOB_TRACED;
    orvek::wake_up_state(child, unsigned(orvek::TASK_TRACED));
}

TEST_F(Delivery, ATraceeStopsForItsTracerWhoMayReplaceOrCancelTheSignal)
{
    trace_results results;
    tr = &results;
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        tr->tracer = self->pid;
        orvek::sigset_t b{};
        orvek::sigaddset(&b, SIGCHLD);
        // Each stop sends the tracer a SIGCHLD. Blocked, it stays pending, so the test can take it
        // off the queue and check it.
        orvek::set_current_blocked(&b);
        int nr = orvek::kernel_thread(traced_child, nullptr, "tracee", SIGCHLD);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        ASSERT_NE(child, nullptr);
        // Setting the flag by hand stands for an attach, with the parent as the tracer. It has to
        // be in place before the first signal is sent, or the child would not stop for it.
        child->ptrace_flags = orvek::TRACE_ATTACHED;
        orvek::schedule_timeout_uninterruptible(1);

        EXPECT_EQ(orvek::send_sig(SIGUSR1, child, 0), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_NE(child->job_control & orvek::JOB_TRACED, 0u) << "stopped for the tracer";
        orvek::sigset_t only_chld;
        orvek::sigfillset(&only_chld);
        orvek::sigdelset(&only_chld, SIGCHLD);
        orvek::kernel_siginfo info{};
        orvek::pid_type type;
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &only_chld, &info, &type), SIGCHLD);
        orvek::local_irq_enable();
        resume(child, SIGUSR2);
        orvek::schedule_timeout_uninterruptible(2);

        EXPECT_EQ(orvek::send_sig(SIGUSR1, child, 0), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_NE(child->job_control & orvek::JOB_TRACED, 0u);
        resume(child, 0);
        orvek::schedule_timeout_uninterruptible(2);
        // The trace is ended before the wait, so the child is reaped as an ordinary child of this
        // thread.
        child->ptrace_flags = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
    EXPECT_EQ(results.first.sig, SIGUSR2) << "the tracer's signal replaces the original";
    // The replacement does not keep the record of the SIGUSR1 it took the place of. A new one is
    // filled in, as if the tracer had sent SIGUSR2 itself.
    EXPECT_EQ(results.first.info.si_code, 0) << "SI_USER";
    EXPECT_EQ(results.first.info.f.kill.pid, results.tracer) << "the tracer is the sender";
    EXPECT_FALSE(results.second_delivered) << "cancelled by the tracer";
}

}  // namespace
