// Signals on real tasks: queueing and dequeue order against a model of the
// pending sets, the pending-signals limit, group stop and continue with the
// parent's reports, and the sends of kill() to groups and everybody.
#include <csignal>
#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/ptrace.h>
#include <orvek/signal.h>

#include "../task/task_support.h"
#include "signal_support.h"

namespace {

// Runs the body as a kernel thread and moves virtual time on until it has
// finished: the bodies sleep for ticks while their children act.
class SignalTest : public task_test::TaskTest {
protected:
    void run_to_end(std::function<void()> body)
    {
        bool done = false;
        run_in_thread([&] {
            body();
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i)
            run_ticks(1);
        EXPECT_TRUE(done) << "the test body did not finish";
    }
};

using signal_test::HANDLER;

// Makes the running test thread act as a user process for the signal code:
// only such a task keeps the information of each signal it is sent.
struct as_user_task {
    orvek::task_struct* t = orvek::current;
    as_user_task() { t->flags &= ~orvek::PF_KTHREAD; }
    ~as_user_task() { t->flags |= orvek::PF_KTHREAD; }
};

orvek::kernel_siginfo queue_info(int sig, int code, unsigned value)
{
    orvek::kernel_siginfo info{};
    info.si_signo = sig;
    info.si_code = code;
    info.f.kill.pid = 77;
    info.f.kill.value = value;
    return info;
}

void set_handler(int sig, unsigned long handler)
{
    orvek::current->sighand->actions[sig - 1].handler = handler;
}

void block(std::initializer_list<int> sigs)
{
    orvek::sigset_t set = orvek::current->blocked;
    for (int s : sigs)
        orvek::sigaddset(&set, s);
    orvek::set_current_blocked(&set);
}

void reset_signals()
{
    orvek::task_struct* t = orvek::current;
    orvek::flush_signals(t);
    orvek::flush_signal_handlers(t, 1);
    orvek::sigset_t none{};
    orvek::set_current_blocked(&none);
}

// The model: for each queue, the records of each signal in arrival order.
struct model_queue {
    std::map<int, std::deque<unsigned>> entries;
};

// Dequeue order of one queue: the lowest unmasked signal of the first word
// (faults first), then the lowest of the second.
int model_next(const model_queue& q)
{
    int best = 0;
    for (const auto& [sig, e] : q.entries) {
        if (e.empty())
            continue;
        if (sig < 32 && orvek::sig_kernel_synchronous(sig)) {
            bool lower_sync = best && best < 32 && orvek::sig_kernel_synchronous(best);
            if (!lower_sync)
                best = sig;
        } else if (!best) {
            best = sig;
        }
    }
    return best;
}

TEST_F(SignalTest, RandomSendsDequeueAsTheModelSays)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        std::mt19937 rng(12345);
        // Legacy signals that neither stop, continue nor kill, and some
        // real-time ones; each kept blocked, ignored or handled.
        const std::vector<int> sigs = {SIGHUP, SIGINT, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGBUS,
                                       SIGCHLD, SIGWINCH, 32, 33, 40, 50, 64};
        enum kind { BLOCKED, IGNORED, HANDLED };
        for (int round = 0; round < 20; ++round) {
            reset_signals();
            std::map<int, kind> how;
            for (int s : sigs) {
                how[s] = kind(rng() % 3);
                if (how[s] == IGNORED)
                    set_handler(s, 1);  // SIG_IGN
                else if (how[s] == HANDLED)
                    set_handler(s, HANDLER);
            }
            for (int s : sigs)
                if (how[s] == BLOCKED)
                    block({s});
            model_queue priv, shared;
            for (int i = 0; i < 40; ++i) {
                int s = sigs[rng() % sigs.size()];
                bool group = rng() % 2;
                unsigned value = unsigned(round * 100 + i);
                orvek::kernel_siginfo info = queue_info(s, orvek::SI_QUEUE, value);
                int r = group ? orvek::do_send_sig_info(s, &info, self, orvek::PIDTYPE_TGID)
                              : orvek::send_sig_info(s, &info, self);
                ASSERT_EQ(r, 0);
                if (how[s] == IGNORED)
                    continue;  // dropped at once
                auto& q = (group ? shared : priv).entries[s];
                if (s >= 32 || q.empty())
                    q.push_back(value);
            }
            // Everything comes out, private first, in the model's order.
            orvek::sigset_t none{};
            for (;;) {
                int want = model_next(priv);
                model_queue* from = &priv;
                if (!want) {
                    want = model_next(shared);
                    from = &shared;
                }
                orvek::kernel_siginfo info{};
                orvek::pid_type type;
                orvek::local_irq_disable();
                int got = orvek::dequeue_signal(self, &none, &info, &type);
                orvek::local_irq_enable();
                ASSERT_EQ(got, want) << "round " << round;
                if (!want)
                    break;
                EXPECT_EQ(type, from == &priv ? orvek::PIDTYPE_PID : orvek::PIDTYPE_TGID);
                EXPECT_EQ(info.si_code, orvek::SI_QUEUE);
                EXPECT_EQ(info.f.kill.value, from->entries[want].front());
                from->entries[want].pop_front();
            }
        }
        reset_signals();
    });
}

TEST_F(SignalTest, AFaultIsTakenBeforeAnEarlierSignal)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        block({SIGUSR1});
        orvek::send_sig(SIGUSR1, self, 0);
        orvek::force_sig_fault(SIGSEGV, 1, 0x1234);
        // Blocks everything but SIGSEGV meanwhile.
        orvek::sigset_t all;
        orvek::sigfillset(&all);
        orvek::sigdelset(&all, SIGSEGV);
        orvek::sigdelset(&all, SIGUSR1);
        orvek::set_current_blocked(&all);
        orvek::kernel_siginfo info{};
        orvek::pid_type type;
        orvek::local_irq_disable();
        orvek::sigset_t none{};
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), SIGSEGV);
        EXPECT_EQ(info.f.fault.addr, 0x1234u);
        orvek::local_irq_enable();
        // The forced fault reset a blocked action to the default one.
        EXPECT_EQ(self->sighand->actions[SIGSEGV - 1].handler, 0u);
        reset_signals();
    });
}

TEST_F(SignalTest, PendingLimitOfZero)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        orvek::u32 saved = self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0];
        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = 0;
        block({SIGUSR1, SIGUSR2, 40});
        orvek::sigset_t none{};
        orvek::kernel_siginfo info{};
        orvek::pid_type type;

        // kill(): the record of a legacy signal from a process is kept.
        EXPECT_EQ(orvek::send_sig(SIGUSR1, self, 0), 0);
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), SIGUSR1);
        orvek::local_irq_enable();
        EXPECT_EQ(info.si_code, orvek::SI_USER);
        EXPECT_EQ(info.f.kill.pid, self->tgid);

        // sigqueue() of a legacy signal: delivered without its record.
        orvek::kernel_siginfo q = queue_info(SIGUSR2, orvek::SI_QUEUE, 5);
        EXPECT_EQ(orvek::send_sig_info(SIGUSR2, &q, self), 0);
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), SIGUSR2);
        orvek::local_irq_enable();
        EXPECT_EQ(info.si_code, orvek::SI_USER);
        EXPECT_EQ(info.f.kill.pid, 0);
        EXPECT_EQ(info.f.kill.uid, 0u);

        // sigqueue() of a real-time signal is refused.
        q = queue_info(40, orvek::SI_QUEUE, 6);
        EXPECT_EQ(orvek::send_sig_info(40, &q, self), -EAGAIN);
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, 40));

        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = saved;
        reset_signals();
    });
}

// No pending limit (all ones, which a 32-bit signed reading takes for -1)
// queues a real-time signal with its record.
TEST_F(SignalTest, NoPendingLimitQueuesRealTimeSignals)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        orvek::u32 saved = self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0];
        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = orvek::u32(orvek::RLIM_INFINITY_VALUE);
        block({40});
        orvek::kernel_siginfo q = queue_info(40, orvek::SI_QUEUE, 7);
        EXPECT_EQ(orvek::send_sig_info(40, &q, self), 0);
        orvek::sigset_t none{};
        orvek::kernel_siginfo info{};
        orvek::pid_type type;
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), 40);
        orvek::local_irq_enable();
        EXPECT_EQ(info.si_code, orvek::SI_QUEUE);
        EXPECT_EQ(info.f.kill.value, 7u);
        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = saved;
        reset_signals();
    });
}

// Entries taken and freed one after the other are charged each time they
// are queued and give the charge back each time they are taken: with a
// limit of one pending signal, one real-time signal with its record is
// queued and a second refused, round after round, and each round's record
// is its own.
TEST_F(SignalTest, EachQueuedEntryIsChargedAgainstTheLimitRoundAfterRound)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        orvek::u32 saved = self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0];
        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = 1;
        block({40, 41});
        orvek::sigset_t none{};
        orvek::pid_type type;
        for (unsigned round = 1; round <= 3; ++round) {
            orvek::kernel_siginfo q = queue_info(40, orvek::SI_QUEUE, round);
            EXPECT_EQ(orvek::send_sig_info(40, &q, self), 0) << round;
            q = queue_info(41, orvek::SI_QUEUE, round);
            EXPECT_EQ(orvek::send_sig_info(41, &q, self), -EAGAIN) << round;
            orvek::kernel_siginfo info{};
            orvek::local_irq_disable();
            EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), 40) << round;
            EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), 0) << round;
            orvek::local_irq_enable();
            EXPECT_EQ(info.si_code, orvek::SI_QUEUE) << round;
            EXPECT_EQ(info.f.kill.value, round);
        }
        self->signal->rlimits[orvek::RLIMIT_SIGPENDING_INDEX][0] = saved;
        reset_signals();
    });
}

TEST_F(SignalTest, TimerEntriesAreQueuedOnceAndCountOverruns)
{
    run_to_end([] {
        as_user_task user;
        orvek::task_struct* self = orvek::current;
        block({SIGALRM});
        orvek::sigqueue* q = orvek::sigqueue_alloc();
        ASSERT_NE(q, nullptr);
        q->info.si_signo = SIGALRM;
        q->info.si_code = orvek::SI_TIMER;
        orvek::pid* me = orvek::task_pid(self);
        EXPECT_EQ(orvek::send_sigqueue(q, me, orvek::PIDTYPE_PID), 0);
        EXPECT_EQ(orvek::send_sigqueue(q, me, orvek::PIDTYPE_PID), 0) << "still queued: an overrun";
        EXPECT_EQ(q->info.f.timer.overrun, 1);
        orvek::sigset_t none{};
        orvek::kernel_siginfo info{};
        orvek::pid_type type;
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), SIGALRM);
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), 0) << "one entry for both expiries";
        orvek::local_irq_enable();
        EXPECT_EQ(info.f.timer.overrun, 1);
        // Queued again, then freed by its owner: the dequeuer frees it.
        EXPECT_EQ(orvek::send_sigqueue(q, me, orvek::PIDTYPE_PID), 0);
        EXPECT_EQ(q->info.f.timer.overrun, 0);
        orvek::sigqueue_free(q);
        orvek::local_irq_disable();
        EXPECT_EQ(orvek::dequeue_signal(self, &none, &info, &type), SIGALRM);
        orvek::local_irq_enable();
        // At exec, timer signals go and others stay.
        orvek::sigqueue* t = orvek::sigqueue_alloc();
        t->info.si_signo = SIGALRM;
        t->info.si_code = orvek::SI_TIMER;
        orvek::send_sigqueue(t, me, orvek::PIDTYPE_PID);
        block({SIGUSR1});
        orvek::send_sig(SIGUSR1, self, 0);
        orvek::flush_itimer_signals();
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, SIGALRM));
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGUSR1));
        orvek::sigqueue_free(t);
        reset_signals();
    });
}

// ---- Group stop -------------------------------------------------------------

// A thread that takes its signals until told to end.
struct group_state {
    orvek::completion second_started;
    orvek::completion hold;  // the second thread waits here when asked
    bool hold_second = false;
    int stops_seen = 0;
};
group_state* gs;

void signal_loop()
{
    for (;;) {
        if (orvek::signal_pending(orvek::current)) {
            orvek::signal_delivery ksig{};
            orvek::get_signal(&ksig);  // a fatal signal does not return
        } else {
            orvek::schedule_timeout_interruptible(1);
        }
    }
}

int second_thread(void*)
{
    orvek::complete(&gs->second_started);
    if (gs->hold_second)
        orvek::wait_for_completion(&gs->hold);
    signal_loop();
    return 0;
}

int group_leader(void*)
{
    orvek::kernel_clone_args args = {};
    args.flags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
    args.fn = second_thread;
    args.kthread = 1;
    EXPECT_GT(orvek::kernel_clone(&args), 1);
    orvek::wait_for_completion(&gs->second_started);
    signal_loop();
    return 0;
}

// The SIGCHLD reports queued for the caller, by code.
std::vector<int> child_reports()
{
    std::vector<int> codes;
    orvek::task_struct* self = orvek::current;
    orvek::sigset_t all_but_chld;
    orvek::sigfillset(&all_but_chld);
    orvek::sigdelset(&all_but_chld, SIGCHLD);
    orvek::kernel_siginfo info{};
    orvek::pid_type type;
    orvek::local_irq_disable();
    while (orvek::dequeue_signal(self, &all_but_chld, &info, &type) == SIGCHLD)
        codes.push_back(info.si_code);
    orvek::local_irq_enable();
    return codes;
}

class GroupStop : public SignalTest {
protected:
    void SetUp() override
    {
        SignalTest::SetUp();
        state_ = std::make_unique<group_state>();
        gs = state_.get();
        orvek::init_completion(&gs->second_started);
        orvek::init_completion(&gs->hold);
    }
    std::unique_ptr<group_state> state_;
};

int count_stopped(orvek::task_struct* leader)
{
    int n = 0;
    orvek::task_struct* t;
    for_each_thread(leader, t) n += (t->job_control & orvek::JOB_STOPPED) ? 1 : 0;
    return n;
}

TEST_F(GroupStop, TwoThreadsStopAndContinueWithOneReportEach)
{
    run_to_end([] {
        as_user_task user;
        block({SIGCHLD});  // the reports stay queued for the test to read
        int nr = orvek::kernel_thread(group_leader, nullptr, "group", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::schedule_timeout_uninterruptible(2);
        orvek::task_struct* leader = orvek::find_task_by_vpid(nr);
        ASSERT_NE(leader, nullptr);
        ASSERT_EQ(leader->signal->nr_threads, 2);

        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGSTOP, 1), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(count_stopped(leader), 2);
        EXPECT_NE(leader->signal->group_flags & orvek::GRP_STOP_STOPPED, 0u);
        EXPECT_EQ(child_reports(), std::vector<int>{orvek::CLD_STOPPED});
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, WUNTRACED, nullptr), nr);
        EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);

        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGCONT, 1), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(count_stopped(leader), 0);
        EXPECT_EQ(child_reports(), std::vector<int>{orvek::CLD_CONTINUED});
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_TRUE(child_reports().empty()) << "the continue is reported once";

        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGKILL, 1), 0);
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        EXPECT_EQ(status, SIGKILL);
        reset_signals();
    });
}

TEST_F(GroupStop, ContinueBeforeTheStopCompletesReportsAStop)
{
    gs->hold_second = true;
    run_to_end([] {
        as_user_task user;
        block({SIGCHLD});
        int nr = orvek::kernel_thread(group_leader, nullptr, "group", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::schedule_timeout_uninterruptible(2);
        orvek::task_struct* leader = orvek::find_task_by_vpid(nr);
        // The second thread sleeps uninterruptibly: it owes the stop.
        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGSTOP, 1), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(count_stopped(leader), 1);
        EXPECT_EQ(leader->signal->group_stop_count, 1);
        EXPECT_TRUE(child_reports().empty());

        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGCONT, 1), 0);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(child_reports(), std::vector<int>{orvek::CLD_STOPPED});
        orvek::complete(&gs->hold);
        orvek::schedule_timeout_uninterruptible(2);
        EXPECT_EQ(count_stopped(leader), 0);

        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGKILL, 1), 0);
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        reset_signals();
    });
}

// A leader that blocks SIGTERM once its second thread runs.
int leader_blocking_sigterm(void*)
{
    orvek::kernel_clone_args args = {};
    args.flags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
    args.fn = second_thread;
    args.kthread = 1;
    EXPECT_GT(orvek::kernel_clone(&args), 1);
    orvek::wait_for_completion(&gs->second_started);
    block({SIGTERM});
    signal_loop();
    return 0;
}

// The target of a fatal group signal is untraced; the thread chosen to take
// it is traced. The group exit starts at once all the same: whether the
// tracer may see the signal first is the target's affair.
TEST_F(GroupStop, AFatalSignalToAnUntracedTargetEndsTheGroupAtOnceThoughATracedThreadTakesIt)
{
    run_to_end([] {
        as_user_task user;
        block({SIGCHLD});
        int nr = orvek::kernel_thread(leader_blocking_sigterm, nullptr, "group", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::schedule_timeout_uninterruptible(2);
        orvek::task_struct* leader = orvek::find_task_by_vpid(nr);
        ASSERT_NE(leader, nullptr);
        ASSERT_EQ(leader->signal->nr_threads, 2);
        orvek::task_struct* second = nullptr;
        orvek::task_struct* t;
        for_each_thread(leader, t) if (t != leader) second = t;
        second->ptrace_flags = orvek::TRACE_ATTACHED;
        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGTERM, 1), 0);
        EXPECT_NE(leader->signal->group_flags & orvek::GRP_EXITING, 0u);
        EXPECT_EQ(leader->signal->group_exit_code, SIGTERM);
        second->ptrace_flags = 0;
        EXPECT_EQ(orvek::kill_pid(orvek::find_vpid(nr), SIGKILL, 1), 0);
        int status = 0;
        EXPECT_EQ(orvek::kernel_wait4(nr, &status, 0, nullptr), nr);
        EXPECT_EQ(status, SIGTERM);
        reset_signals();
    });
}

// ---- kill() targets ----------------------------------------------------------

orvek::completion release_children;

long call_kill(long pid, long sig)
{
    orvek::pt_regs r{};
    r.gpr[3] = static_cast<unsigned long>(pid);
    r.gpr[4] = static_cast<unsigned long>(sig);
    return orvek::sys_kill(&r);
}

int blocked_child(void*)
{
    orvek::sigset_t set{};
    orvek::sigaddset(&set, SIGUSR1);
    orvek::set_current_blocked(&set);
    orvek::wait_for_completion(&release_children);
    orvek::do_exit(0);
}

TEST_F(SignalTest, KillOfEveryProcessAndOfTheCallersGroup)
{
    orvek::init_completion(&release_children);
    run_to_end([] {
        as_user_task user;
        block({SIGUSR1});
        int a = orvek::kernel_thread(blocked_child, nullptr, "a", SIGCHLD);
        int b = orvek::kernel_thread(blocked_child, nullptr, "b", SIGCHLD);
        orvek::schedule_timeout_uninterruptible(1);
        orvek::task_struct* ta = orvek::find_task_by_vpid(a);
        orvek::task_struct* tb = orvek::find_task_by_vpid(b);
        orvek::task_struct* self = orvek::current;

        // kill(0, 0) only checks: nothing is sent.
        EXPECT_EQ(call_kill(0, 0), 0);
        EXPECT_TRUE(orvek::sigisemptyset(&ta->signal->shared_pending.signal));
        // The negation of INT_MIN names no group.
        EXPECT_EQ(call_kill(long(0x80000000u), SIGUSR1), -ESRCH);
        // kill(-1) reaches every other process but not the caller.
        EXPECT_EQ(call_kill(-1, SIGUSR1), 0);
        EXPECT_TRUE(orvek::sigismember(&ta->signal->shared_pending.signal, SIGUSR1));
        EXPECT_TRUE(orvek::sigismember(&tb->signal->shared_pending.signal, SIGUSR1));
        EXPECT_FALSE(orvek::sigismember(&self->signal->shared_pending.signal, SIGUSR1));
        EXPECT_EQ(call_kill(99999, SIGUSR1), -ESRCH);
        EXPECT_EQ(call_kill(a, 65), -EINVAL);

        orvek::complete_all(&release_children);
        EXPECT_EQ(orvek::kernel_wait4(a, nullptr, 0, nullptr), a);
        EXPECT_EQ(orvek::kernel_wait4(b, nullptr, 0, nullptr), b);
        reset_signals();
    });
}

TEST_F(SignalTest, SiginfoLayouts)
{
    struct {
        int sig, code, layout;
    } cases[] = {
        {SIGSEGV, 1, orvek::SIL_FAULT},       {SIGSEGV, 3, orvek::SIL_FAULT_BNDERR},
        {SIGSEGV, 4, orvek::SIL_FAULT_PKUERR}, {SIGBUS, 4, orvek::SIL_FAULT_MCEERR},
        {SIGTRAP, 6, orvek::SIL_FAULT_PERF_EVENT}, {SIGCHLD, 5, orvek::SIL_CHLD},
        {SIGSYS, 1, orvek::SIL_SYS},          {SIGSEGV, 11, orvek::SIL_KILL},
        {SIGUSR1, 3, orvek::SIL_POLL},        {SIGUSR1, 7, orvek::SIL_KILL},
        {SIGIO, 2, orvek::SIL_POLL},          {40, 2, orvek::SIL_POLL},
        {SIGUSR1, -2, orvek::SIL_TIMER},      {SIGUSR1, -5, orvek::SIL_POLL},
        {SIGUSR1, -1, orvek::SIL_RT},         {SIGUSR1, 0, orvek::SIL_KILL},
        {SIGUSR1, 128, orvek::SIL_KILL},
    };
    for (auto c : cases)
        EXPECT_EQ(orvek::siginfo_layout(unsigned(c.sig), c.code), c.layout) << c.sig << "/" << c.code;
}

}  // namespace
