// CPU-time clocks and timers of a process whose thread spins through
// virtual time: every tick charges 10 ms of CPU time to it. Periods skipped
// while a signal waits, more due timers than one tick fires, the CPU-time
// limit's signals, and the clocks of other processes.
#include <vector>

#include <orvek/restart_block.h>
#include <orvek/sched/core.h>

#include "posix_support.h"
#include "timer_args.h"

namespace {

using namespace posix_test;
using orvek::s64;
using posix_timer_args::EVENT;
using posix_timer_args::MS;
using posix_timer_args::TIMER_ID;
using posix_timer_args::TIMESPEC;

constexpr unsigned long SETTING = UBASE + 128;
constexpr int PROCESS_PROF = -8 | orvek::CPUCLOCK_PROF;
constexpr int THREAD_PROF = -8 | orvek::CPUCLOCK_PERTHREAD_MASK | orvek::CPUCLOCK_PROF;
constexpr int PROCESS_CPUTIME = 2;  // the calling process's run-time clock

long create(int clock, int sig, int notify = orvek::SIGEV_SIGNAL)
{
    orvek::sigevent ev{};
    ev.sigev_signo = sig;
    ev.sigev_notify = notify;
    put(EVENT, ev);
    long r = call(orvek::sys_timer_create, unsigned(clock), EVENT, TIMER_ID);
    return r ? r : get<int>(TIMER_ID);
}

long set_cpu_timer(long id, s64 value, s64 interval = 0, int flags = 0)
{
    put(SETTING, uits(value, interval));
    return call(orvek::sys_timer_settime, unsigned(id), unsigned(flags), SETTING, 0);
}

orvek::user_itimerspec64 get_cpu_timer(long id)
{
    EXPECT_EQ(call(orvek::sys_timer_gettime, unsigned(id), SETTING), 0);
    return get<orvek::user_itimerspec64>(SETTING);
}

s64 cpu_clock(int clock)
{
    EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(clock), TIMESPEC), 0);
    return ns_of(get<orvek::user_timespec64>(TIMESPEC));
}

// Spins for `ticks` ticks of CPU time.
void spin_ticks(int ticks)
{
    for (int i = 0; i < ticks; ++i)
        advance_ns(orvek::TICK_PERIOD_NS);
}

using CpuTimers = PosixTest;

TEST_F(CpuTimers, AWaitingSignalSkipsPeriodsThatAreCountedAsOverruns)
{
    run_process([] {
        set_disposition(40, BLOCKED);
        long id = create(PROCESS_PROF, 40);
        ASSERT_GE(id, 0);
        ASSERT_EQ(set_cpu_timer(id, 20 * MS, 20 * MS), 0);
        spin_ticks(2);
        ASSERT_TRUE(pending(40)) << "the first period ended";
        // 3.5 more periods pass while the signal waits.
        spin_ticks(7);
        set_disposition(40, HANDLED);
        orvek::kernel_siginfo info;
        ASSERT_EQ(take_signal(&info), 40);
        EXPECT_EQ(info.f.timer.overrun, 3) << "three periods were skipped";
        EXPECT_EQ(ns_of(get_cpu_timer(id).it_value), 10 * MS) << "moved on by four periods: half a period left";
        spin_ticks(1);
        EXPECT_TRUE(pending(40));
    });
}

TEST_F(CpuTimers, AtMost19DueTimersOfOneKindFirePerTick)
{
    run_process([] {
        std::vector<long> ids;
        for (int i = 0; i < 20; ++i) {
            long id = create(THREAD_PROF, 0, orvek::SIGEV_NONE);
            ASSERT_GE(id, 0);
            ASSERT_EQ(set_cpu_timer(id, 5 * MS), 0);
            ids.push_back(id);
        }
        spin_ticks(1);
        int fired = 0, due = 0;
        for (long id : ids) {
            s64 left = ns_of(get_cpu_timer(id).it_value);
            if (left == 0)
                ++fired;
            else if (left == 1)
                ++due;
        }
        EXPECT_EQ(fired, 19);
        EXPECT_EQ(due, 1) << "due, left for the next tick";
        spin_ticks(1);
        for (long id : ids)
            EXPECT_EQ(ns_of(get_cpu_timer(id).it_value), 0);
    });
}

TEST_F(CpuTimers, ATimerAlreadyDueFiresInsideSettime)
{
    run_process([] {
        set_disposition(41, HANDLED);
        long id = create(PROCESS_PROF, 41);
        spin_ticks(1);
        s64 now = cpu_clock(PROCESS_PROF);
        ASSERT_GT(now, 0);
        ASSERT_EQ(set_cpu_timer(id, now, 0, 1), 0);  // absolute, reached already
        orvek::kernel_siginfo info;
        EXPECT_EQ(take_signal(&info), 41);
        EXPECT_EQ(ns_of(get_cpu_timer(id).it_value), 0);
    });
}

TEST_F(CpuTimers, ATimerSetToTheLargestTimeLeavesTheOtherTimersOfItsClockFiring)
{
    run_process([] {
        set_disposition(42, HANDLED);
        long soon = create(PROCESS_PROF, 42);
        long never = create(PROCESS_PROF, 0, orvek::SIGEV_NONE);
        ASSERT_GE(soon, 0);
        ASSERT_GE(never, 0);
        ASSERT_EQ(set_cpu_timer(soon, 20 * MS), 0);
        spin_ticks(1);
        // Relative: with the CPU time used so far it lies past the largest
        // time, and expires at the largest time.
        ASSERT_EQ(set_cpu_timer(never, orvek::KTIME_MAX), 0);
        EXPECT_GT(ns_of(get_cpu_timer(never).it_value), 0);
        spin_ticks(2);
        orvek::kernel_siginfo info;
        EXPECT_EQ(take_signal(&info), 42);
        EXPECT_GT(ns_of(get_cpu_timer(never).it_value), 0) << "still armed";
    });
}

TEST_F(CpuTimers, TheCpuLimitSignalsEverySecondUntilTheHardLimitKills)
{
    run_process([] {
        orvek::task_struct* self = orvek::current;
        set_disposition(SIGXCPU, BLOCKED);
        self->signal->rlimits[orvek::RLIMIT_CPU_INDEX][0] = 1;
        self->signal->rlimits[orvek::RLIMIT_CPU_INDEX][1] = 3;
        ASSERT_EQ(orvek::update_rlimit_cpu(self, 1), 0);
        std::vector<long long> xcpu;
        s64 killed = -1;
        for (int i = 0; i < 400 && killed < 0; ++i) {
            spin_ticks(1);
            s64 cpu = cpu_clock(PROCESS_PROF);
            if (pending(SIGXCPU)) {
                xcpu.push_back(cpu);
                orvek::kernel_siginfo info;
                EXPECT_EQ(take_any_signal(&info), SIGXCPU);
            }
            if (orvek::sigismember(&self->pending.signal, SIGKILL))
                killed = cpu;
        }
        ASSERT_EQ(xcpu.size(), 2u);
        EXPECT_GE(xcpu[0], orvek::NSEC_PER_SEC);
        EXPECT_LT(xcpu[0], orvek::NSEC_PER_SEC + 20 * MS);
        EXPECT_GE(xcpu[1], 2 * orvek::NSEC_PER_SEC);
        EXPECT_LT(xcpu[1], 2 * orvek::NSEC_PER_SEC + 20 * MS);
        EXPECT_GE(killed, 3 * orvek::NSEC_PER_SEC);
        EXPECT_LT(killed, 3 * orvek::NSEC_PER_SEC + 20 * MS);
        self->signal->group_flags = 0;
        self->signal->group_exit_code = 0;
        self->signal->rlimits[orvek::RLIMIT_CPU_INDEX][0] = orvek::RLIM_INFINITY_VALUE;
        self->signal->rlimits[orvek::RLIMIT_CPU_INDEX][1] = orvek::RLIM_INFINITY_VALUE;
    });
}

// A real-time thread that never sleeps: its run-time limit counts the ticks
// since it last woke, 10 ms each, and the check looks at the thread once the
// count passes the lower limit: the soft limit of 50 ms signals at the sixth
// tick; then, with the soft limit a second further on, the hard limit of
// 150 ms kills at the sixteenth.
TEST_F(CpuTimers, TheRealTimeLimitSignalsThenKillsANeverSleepingFifoThread)
{
    run_process([] {
        orvek::task_struct* self = orvek::current;
        set_disposition(SIGXCPU, BLOCKED);
        orvek::sched_param param{};
        param.sched_priority = 10;
        ASSERT_EQ(orvek::sched_setscheduler_nocheck(self, 1 /* FIFO */, &param), 0);
        self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX][0] = 50000;
        self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX][1] = 150000;
        int xcpu_tick = -1, kill_tick = -1;
        for (int i = 1; i <= 40 && kill_tick < 0; ++i) {
            spin_ticks(1);
            if (pending(SIGXCPU) && xcpu_tick < 0) {
                xcpu_tick = i;
                orvek::kernel_siginfo info;
                EXPECT_EQ(take_any_signal(&info), SIGXCPU);
            }
            if (orvek::sigismember(&self->pending.signal, SIGKILL))
                kill_tick = i;
        }
        EXPECT_EQ(xcpu_tick, 6);
        EXPECT_EQ(kill_tick, 16);
        // The soft limit moved on by a second with its signal.
        EXPECT_EQ(self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX][0], 1050000u);
        self->signal->group_flags = 0;
        self->signal->group_exit_code = 0;
        self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX][0] = orvek::RLIM_INFINITY_VALUE;
        self->signal->rlimits[orvek::RLIMIT_RTTIME_INDEX][1] = orvek::RLIM_INFINITY_VALUE;
        param.sched_priority = 0;
        orvek::sched_setscheduler_nocheck(self, 0 /* normal */, &param);
    });
}

// While a process timer runs, the process clock reads the process's running
// sum: a real-time thread's run time must reach it as a normal thread's does.
TEST_F(CpuTimers, AFifoThreadsRunTimeAdvancesItsProcessClockAndTimers)
{
    run_process([] {
        orvek::task_struct* self = orvek::current;
        set_disposition(SIGUSR1, BLOCKED);
        orvek::sched_param param{};
        param.sched_priority = 10;
        ASSERT_EQ(orvek::sched_setscheduler_nocheck(self, 1 /* FIFO */, &param), 0);
        long id = create(PROCESS_CPUTIME, SIGUSR1);
        ASSERT_GE(id, 0);
        ASSERT_EQ(set_cpu_timer(id, 30 * MS), 0);
        s64 start = cpu_clock(PROCESS_CPUTIME);
        spin_ticks(2);
        EXPECT_FALSE(pending(SIGUSR1));
        spin_ticks(3);
        s64 end = cpu_clock(PROCESS_CPUTIME);
        EXPECT_GE(end - start, 5 * s64(orvek::TICK_PERIOD_NS) - MS);
        EXPECT_LE(end - start, 5 * s64(orvek::TICK_PERIOD_NS) + MS);
        EXPECT_TRUE(pending(SIGUSR1)) << "the process timer expired on the thread's run time";
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(id)), 0);
        set_disposition(SIGUSR1, HANDLED);
        orvek::kernel_siginfo info;
        EXPECT_EQ(take_signal(&info), SIGUSR1);
        param.sched_priority = 0;
        orvek::sched_setscheduler_nocheck(self, 0 /* normal */, &param);
    });
}

TEST_F(CpuTimers, ClocksOfOtherProcessesAndThreads)
{
    int other_pid = 0;
    bool other_done = false, other_release = false;
    spawn([&] {
        other_pid = orvek::current->pid;
        while (!other_release)
            orvek::schedule_timeout_interruptible(1);
    }, &other_done);
    bool done = false;
    run_process([&] {
        // A process clock of another process can be read; its thread's
        // clock cannot, as no thread of ours has that id.
        EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(orvek::make_process_cpuclock(unsigned(other_pid), 0)),
                       TIMESPEC),
                  0);
        EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(orvek::make_thread_cpuclock(unsigned(other_pid), 0)),
                       TIMESPEC),
                  -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(orvek::make_process_cpuclock(99999, 0)), TIMESPEC),
                  -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(-8 | 3), TIMESPEC), -EINVAL) << "not a CPU clock";
        // Our own thread id names our process for reading.
        int self = orvek::current->pid;
        EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(orvek::make_process_cpuclock(unsigned(self), 2)),
                       TIMESPEC),
                  0);
        // Sleeping on one's own thread clock would never end.
        put(TIMESPEC, orvek::user_timespec64{0, 1000});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, unsigned(THREAD_PROF), 0, TIMESPEC, 0), -EINVAL);
        done = true;
        other_release = true;
    });
    EXPECT_TRUE(done);
    idle_until(&other_done);
}

// A process that spins through ticks of CPU time until told to stop,
// letting others run between ticks.
struct spinner {
    int pid = 0;
    bool stop = false;
    bool done = false;
    int ticks_before_signal = -1;  // then SIGUSR1 goes to `target`
    orvek::task_struct* target = nullptr;
};

void spin(spinner* s)
{
    s->pid = orvek::current->pid;
    for (int i = 0; !s->stop; ++i) {
        advance_ns(orvek::TICK_PERIOD_NS);
        if (i == s->ticks_before_signal && s->target)
            orvek::send_sig(SIGUSR1, s->target, 0);
        orvek::schedule();
    }
}

TEST_F(CpuTimers, ASleepOnAnotherProcessesClockEndsWhenItHasRunLongEnough)
{
    spinner s;
    spawn([&] { spin(&s); }, &s.done);
    long ret = -1;
    s64 start = 0, end = 0;
    run_process([&] {
        int clock = orvek::make_process_cpuclock(unsigned(s.pid), orvek::CPUCLOCK_PROF);
        start = cpu_clock(clock);
        put(TIMESPEC, orvek::user_timespec64{0, 50 * MS});
        ret = call(orvek::sys_clock_nanosleep, unsigned(clock), 0, TIMESPEC, 0);
        end = cpu_clock(clock);
        s.stop = true;
    });
    idle_until(&s.done);
    EXPECT_EQ(ret, 0);
    EXPECT_GE(end - start, 50 * MS);
    EXPECT_LE(end - start, 50 * MS + 2 * orvek::TICK_PERIOD_NS);
}

TEST_F(CpuTimers, ASignalCutsACpuClockSleepShortWithTheTimeLeft)
{
    spinner s;
    s.ticks_before_signal = 10;
    spawn([&] { spin(&s); }, &s.done);
    long ret = -1;
    s64 left = -1;
    long (*restart_fn)(orvek::restart_block*) = nullptr;
    run_process([&] {
        set_disposition(SIGUSR1, HANDLED);
        s.target = orvek::current;
        int clock = orvek::make_process_cpuclock(unsigned(s.pid), orvek::CPUCLOCK_PROF);
        put(TIMESPEC, orvek::user_timespec64{0, 500 * MS});
        ret = call(orvek::sys_clock_nanosleep, unsigned(clock), 0, TIMESPEC, TIMESPEC + 16);
        left = ns_of(get<orvek::user_timespec64>(TIMESPEC + 16));
        restart_fn = orvek::current->restart_block.fn;
        s.stop = true;
    });
    idle_until(&s.done);
    EXPECT_EQ(ret, -orvek::ERESTART_RESTARTBLOCK);
    EXPECT_GT(left, 300 * MS);
    EXPECT_LT(left, 500 * MS);
    EXPECT_NE(restart_fn, orvek::do_no_restart_syscall) << "the rest of the sleep is restartable";
}

}  // namespace
