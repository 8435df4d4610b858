// POSIX timers and the clock calls through their system calls, over virtual
// time: random timers against a model of their expiries and overruns, the
// throttling of ignored fast timers, relative and absolute timers across a
// set clock, reads of expired timers, and the table of clock ids.
#include <map>
#include <random>
#include <vector>

#include <orvek/hrtimer.h>
#include <orvek/timekeeping.h>

#include "posix_support.h"
#include "timer_args.h"

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return posix_test::privileged; }

namespace {

using namespace posix_test;
using orvek::s64;
using posix_timer_args::EVENT;
using posix_timer_args::MS;
using posix_timer_args::TIMER_ID;
using posix_timer_args::TIMESPEC;

// Kept apart because one timer_settime call may read the new setting and write the old one.
constexpr unsigned long NEW_SETTING = UBASE + 128;
constexpr unsigned long OLD_SETTING = UBASE + 192;

// Creates a timer on `clock` sending `sig` (or the default event with
// sig 0): its id, or the error.
long create_timer(int clock, int sig, int notify = orvek::SIGEV_SIGNAL, unsigned value = 0, bool event = false)
{
    // The flag `event` forces an explicit record even for signal 0 with SIGEV_SIGNAL. Without it
    // that combination would take the null-event path below, and the kernel's refusal of signal 0
    // could not be tested.
    if (event || sig || notify != orvek::SIGEV_SIGNAL) {
        orvek::sigevent ev{};
        ev.sigev_signo = sig;
        ev.sigev_notify = notify;
        ev.sigev_value = value;
        put(EVENT, ev);
        long r = call(orvek::sys_timer_create, unsigned(clock), EVENT, TIMER_ID);
        // Errors are negative and ids are not, so one return value carries both. The id is read
        // from user memory only after success.
        return r ? r : get<int>(TIMER_ID);
    }
    long r = call(orvek::sys_timer_create, unsigned(clock), 0, TIMER_ID);
    return r ? r : get<int>(TIMER_ID);
}

// Times are in nanoseconds. A `flags` of 1 makes the value an absolute time on the timer's clock,
// and 0 makes it relative. The old setting is not asked for; a test that wants it makes the call
// itself.
long settime(long id, int flags, s64 value, s64 interval = 0)
{
    put(NEW_SETTING, uits(value, interval));
    return call(orvek::sys_timer_settime, unsigned(id), unsigned(flags), NEW_SETTING, 0);
}

// Gives the time left, not the expiry time. It overwrites OLD_SETTING, so an old setting stored
// there must be read first.
orvek::user_itimerspec64 gettime(long id)
{
    EXPECT_EQ(call(orvek::sys_timer_gettime, unsigned(id), OLD_SETTING), 0);
    return get<orvek::user_itimerspec64>(OLD_SETTING);
}

// Uses TIMESPEC as its buffer, so a caller that passes a time through TIMESPEC must put it there
// after this call.
s64 clock_now(int clock)
{
    EXPECT_EQ(call(orvek::sys_clock_gettime, unsigned(clock), TIMESPEC), 0);
    return ns_of(get<orvek::user_timespec64>(TIMESPEC));
}

using PosixTimers = PosixTest;

// Each round arms twelve timers with random clock, disposition, interval and first expiry, then
// moves time in random steps. At every step the signals taken, their overruns and the time left
// are compared with what plain arithmetic on the model predicts.
TEST_F(PosixTimers, RandomTimersExpireAndOverrunAsTheModelSays)
{
    run_process([] {
        // The fixed seed gives the same timers and steps on each run, so a failure can be
        // repeated.
        std::mt19937 rng(20261227);
        const int clocks[] = {orvek::CLOCK_REALTIME, orvek::CLOCK_MONOTONIC, orvek::CLOCK_BOOTTIME};
        const s64 intervals[] = {0, 1, 2, 3, 5, 7, 13, 25};
        // For a handled timer `next` moves on each time its signal is taken. For blocked and
        // ignored timers it stays at the first expiry, which the final overrun count relies on.
        struct model {
            long id;
            int sig;
            disposition how;
            s64 next;      // monotonic time of the next expiry that counts
            s64 interval;  // 0 for one-shot
            bool queued;   // its signal waits in the queue
            bool done;     // a one-shot that expired
        };
        for (int round = 0; round < 3; ++round) {
            // Expiries lie on whole milliseconds after base, checks half-way
            // between them.
            s64 base = (orvek::ktime_get() / MS + 1) * MS;
            std::vector<model> timers;
            for (int i = 0; i < 12; ++i) {
                model m{};
                // Signals 35 to 46, one for each timer, so a signal number alone identifies its
                // timer in `taken`.
                m.sig = 35 + i;
                int clock = clocks[rng() % 3];
                bool absolute = rng() % 2;
                m.how = disposition(rng() % 3);
                m.interval = intervals[rng() % 8] * MS;
                // The first expiry is 1 to 60 ms after base, and base lies after the present, so
                // no timer is armed in the past.
                m.next = base + s64(1 + rng() % 60) * MS;
                set_disposition(m.sig, m.how);
                m.id = create_timer(clock, m.sig);
                ASSERT_GE(m.id, 0);
                s64 mono = orvek::ktime_get();
                // An absolute value needs the offset between the timer's clock and the monotonic
                // one. With next at 130 ms, monotonic time 100 ms and the clock at 5100 ms, the
                // relative value is 30 ms and the absolute one 5130 ms.
                s64 value = absolute ? m.next - mono + clock_now(clock) : m.next - mono;
                ASSERT_EQ(settime(m.id, absolute ? 1 : 0, value, m.interval), 0);
                timers.push_back(m);
            }
            // The half millisecond keeps every later check off an expiry, since the steps are
            // whole milliseconds. No result then depends on which comes first at an equal time.
            s64 now = base + MS / 2;
            advance_ns(now - orvek::ktime_get());
            for (int step = 0; step < 40; ++step) {
                now += s64(1 + rng() % 20) * MS;
                advance_ns(now - orvek::ktime_get());
                // What the return to user mode takes now.
                std::map<int, orvek::kernel_siginfo> taken;
                orvek::kernel_siginfo info;
                // Taking a signal rearms its interval timer for a time after now, so the loop ends
                // and meets no signal twice.
                while (int sig = take_signal(&info)) {
                    EXPECT_EQ(taken.count(sig), 0u) << "one entry per timer";
                    taken[sig] = info;
                }
                for (model& m : timers) {
                    // Worked out before the branches below change next or done, and used by them
                    // all.
                    bool due = !m.done && m.next <= now;
                    SCOPED_TRACE(testing::Message() << "timer " << m.id << " how " << m.how << " step " << step);
                    if (m.how == HANDLED) {
                        ASSERT_EQ(taken.count(m.sig), due ? 1u : 0u);
                        if (!due)
                            continue;
                        const auto& t = taken[m.sig];
                        EXPECT_EQ(t.si_code, orvek::SI_TIMER);
                        EXPECT_EQ(t.f.timer.tid, m.id);
                        if (m.interval) {
                            // With next at 10 ms, an interval of 3 ms and now at 17.5 ms, the
                            // expiries at 13 and 16 ms were missed: the overrun is 2, and next
                            // becomes 10 + 3 * 3 = 19 ms.
                            s64 missed = (now - m.next) / m.interval;
                            EXPECT_EQ(t.f.timer.overrun, missed);
                            EXPECT_EQ(call(orvek::sys_timer_getoverrun, unsigned(m.id)), missed);
                            m.next += (missed + 1) * m.interval;
                        } else {
                            EXPECT_EQ(t.f.timer.overrun, 0);
                            m.done = true;
                        }
                    } else if (m.how == BLOCKED) {
                        // Once queued, a blocked signal stays pending at each later step, even
                        // after a one-shot is marked done and is no longer due.
                        EXPECT_EQ(pending(m.sig), due || m.queued);
                        if (due)
                            m.queued = true;
                    }
                    auto cur = gettime(m.id);
                    EXPECT_EQ(ns_of(cur.it_interval), m.interval);
                    // The order of the branches matters. A live handled timer has had next moved
                    // past now above, so its time left is exact. An expired one-shot must be
                    // picked out before the last branch, which expects a value above zero.
                    if (m.how == HANDLED && !m.done) {
                        EXPECT_EQ(ns_of(cur.it_value), m.next - now);
                    } else if (!m.interval && m.next <= now) {
                        EXPECT_EQ(ns_of(cur.it_value), 0) << "an expired one-shot reads zero";
                    } else if (m.next > now && !m.queued) {
                        EXPECT_EQ(ns_of(cur.it_value), m.next - now);
                    } else {
                        // Only blocked or ignored interval timers past their first expiry get
                        // here. Their next is not tracked, so the time left is only bounded; the
                        // extra tick allows for an ignored timer being slowed down.
                        EXPECT_GT(ns_of(cur.it_value), 0);
                        EXPECT_LE(ns_of(cur.it_value), m.interval + orvek::TICK_PERIOD_NS);
                    }
                    // From the next step on due is false, and queued alone keeps the pending check
                    // true.
                    if (m.how == BLOCKED && !m.interval && due)
                        m.done = true;
                }
            }
            // The blocked ones are taken at last: their overruns count every
            // period up to now.
            for (model& m : timers) {
                if (m.how != BLOCKED || !m.queued)
                    continue;
                // Unblocks this signal alone. Time has not moved since the queue was last emptied,
                // and the other blocked timers stay blocked, so the next signal taken must be this
                // one.
                set_disposition(m.sig, HANDLED);
                orvek::kernel_siginfo info;
                ASSERT_EQ(take_signal(&info), m.sig);
                // Here next is still the first expiry. With next at 10 ms, an interval of 5 ms and
                // now at 22.5 ms, the periods ending at 15 and 20 ms give an overrun of 2.
                s64 expect = m.interval ? (now - m.next) / m.interval : 0;
                EXPECT_EQ(info.f.timer.overrun, expect) << "timer " << m.id;
            }
            for (model& m : timers)
                EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(m.id)), 0);
            orvek::kernel_siginfo info;
            // Empties the queue, blocked signals included, because the next round uses the same
            // signal numbers again.
            while (take_any_signal(&info)) {
            }
        }
    });
}

TEST_F(PosixTimers, OverrunsSaturateAt0x7fffffff)
{
    run_process([] {
        set_disposition(40, BLOCKED);
        long id = create_timer(orvek::CLOCK_MONOTONIC, 40);
        ASSERT_GE(id, 0);
        ASSERT_EQ(settime(id, 0, 1, 1), 0);  // every nanosecond
        // At one expiry per nanosecond, 2200 ms holds 2,200,000,000 periods, more than 0x7fffffff
        // (2,147,483,647). The count would turn negative in a signed 32-bit field if it were not
        // capped.
        advance_ns(2200 * MS);
        set_disposition(40, HANDLED);
        orvek::kernel_siginfo info;
        ASSERT_EQ(take_signal(&info), 40);
        EXPECT_EQ(info.f.timer.overrun, 0x7fffffff);
        EXPECT_EQ(call(orvek::sys_timer_getoverrun, unsigned(id)), 0x7fffffff);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(id)), 0);
    });
}

TEST_F(PosixTimers, AnIgnoredFastTimerFiresOncePerTick)
{
    run_process([] {
        set_disposition(41, IGNORED);
        long id = create_timer(orvek::CLOCK_MONOTONIC, 41);
        ASSERT_EQ(settime(id, 0, MS, MS), 0);
        // Half a period puts both readings of the event counter between expiries of the 1 ms
        // timer.
        advance_ns(MS / 2);
        unsigned before = orvek::hrtimer_cpu.nr_events;
        advance_ns(100 * MS);
        // A 1 ms timer running at full speed would add about 100 events to the ten ticks of these
        // 100 ms, far above the limit of 22. The lower limit of 10 is met by the tick alone.
        unsigned events = orvek::hrtimer_cpu.nr_events - before;
        // The tick and the timer, each about once per 10 ms.
        EXPECT_LE(events, 22u);
        EXPECT_GE(events, 10u);
        auto cur = gettime(id);
        EXPECT_GT(ns_of(cur.it_value), 0);
        EXPECT_LE(ns_of(cur.it_value), orvek::TICK_PERIOD_NS + MS);
        // Taken again, the signal carries every period that passed.
        set_disposition(41, HANDLED);
        // Longer than a tick, so the slowed timer fires at least once after its signal is handled
        // again.
        advance_ns(12 * MS);
        orvek::kernel_siginfo info;
        ASSERT_EQ(take_signal(&info), 41);
        // 112.5 ms have passed since arming. The first expiry was at 1 ms, so up to 111 more
        // periods have ended, and they count although the timer itself ran far less often.
        EXPECT_GE(info.f.timer.overrun, 100);
        EXPECT_LE(info.f.timer.overrun, 113);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(id)), 0);
    });
}

TEST_F(PosixTimers, SettingTheClockMovesAbsoluteRealTimeTimersOnly)
{
    run_process([] {
        set_disposition(42, BLOCKED);
        set_disposition(43, BLOCKED);
        long rel = create_timer(orvek::CLOCK_REALTIME, 42);
        long abs = create_timer(orvek::CLOCK_REALTIME, 43);
        // Read once, so that both timers are due at the same moment, 100 ms away, until the clock
        // is set.
        s64 real = clock_now(orvek::CLOCK_REALTIME);
        ASSERT_EQ(settime(rel, 0, 100 * MS), 0);
        ASSERT_EQ(settime(abs, 1, real + 100 * MS), 0);
        // The replaced capable() returns this flag, and setting the clock is refused without it.
        privileged = true;
        // Moving the clock 50 ms ahead leaves the absolute timer 50 ms to wait and the relative
        // one its full 100 ms. After 60 ms only the first is due; after 41 ms more, 101 in all,
        // the second is too.
        s64 later = real + 50 * MS;
        put(TIMESPEC, orvek::user_timespec64{later / orvek::NSEC_PER_SEC, later % orvek::NSEC_PER_SEC});
        ASSERT_EQ(call(orvek::sys_clock_settime, orvek::CLOCK_REALTIME, TIMESPEC), 0);
        privileged = false;
        advance_ns(60 * MS);
        EXPECT_TRUE(pending(43)) << "the absolute timer's time has come";
        EXPECT_FALSE(pending(42)) << "the relative one still has 40 ms";
        advance_ns(41 * MS);
        EXPECT_TRUE(pending(42));
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(rel)), 0);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(abs)), 0);
    });
}

TEST_F(PosixTimers, CreationIdsEventsAndLookups)
{
    run_process([] {
        // A new process numbers its timers from 0.
        long first = create_timer(orvek::CLOCK_MONOTONIC, 0);
        long second = create_timer(orvek::CLOCK_MONOTONIC, 0);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        // Without an event: SIGALRM with the id as value.
        set_disposition(SIGALRM, HANDLED);
        // The second timer is used because its id, 1, can be told apart from a value that was
        // merely left at zero.
        ASSERT_EQ(settime(second, 0, 5 * MS), 0);
        advance_ns(6 * MS);
        orvek::kernel_siginfo info;
        ASSERT_EQ(take_signal(&info), SIGALRM);
        EXPECT_EQ(info.f.timer.value, 1u);
        EXPECT_EQ(info.f.timer.tid, 1);

        // Signals 0 and 65 lie just outside the valid range of 1 to 64. The last entry fails
        // because create_timer leaves the thread id at zero, which names no thread.
        struct {
            int sig;
            int notify;
            long expect;
        } bad[] = {{0, orvek::SIGEV_SIGNAL, -EINVAL}, {65, orvek::SIGEV_SIGNAL, -EINVAL}, {5, 3, -EINVAL},
                   {5, orvek::SIGEV_THREAD_ID, -EINVAL}};
        for (const auto& b : bad)
            EXPECT_EQ(create_timer(orvek::CLOCK_MONOTONIC, b.sig, b.notify, 0, true), b.expect) << b.sig << " " << b.notify;
        // The first call has a bad event address, the second a bad address for the new id, so both
        // copies are tested.
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_MONOTONIC, 0xbffff000, TIMER_ID), -EFAULT);
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_MONOTONIC, 0, 0xbffff000), -EFAULT);
        // An id without a clock gives EINVAL, while the two clocks below exist but cannot carry a
        // timer here and give EOPNOTSUPP.
        EXPECT_EQ(call(orvek::sys_timer_create, 10, 0, TIMER_ID), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_MONOTONIC_RAW, 0, TIMER_ID), -EOPNOTSUPP);
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_REALTIME_ALARM, 0, TIMER_ID), -EOPNOTSUPP)
            << "no RTC can wake the system";

        // Lookups of unknown ids and bad settings.
        EXPECT_EQ(call(orvek::sys_timer_gettime, 77, OLD_SETTING), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_getoverrun, 0x80000000u), -EINVAL);
        // A null new setting is an invalid argument here, not a fault, and unlike setitimer's it
        // does not disarm.
        EXPECT_EQ(call(orvek::sys_timer_settime, unsigned(first), 0, 0, 0), -EINVAL);
        put(NEW_SETTING, orvek::user_itimerspec64{{0, 0}, {0, 1000000000}});
        EXPECT_EQ(call(orvek::sys_timer_settime, unsigned(first), 0, NEW_SETTING, 0), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(first)), 0);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(first)), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(second)), 0);
        EXPECT_GT(create_timer(orvek::CLOCK_MONOTONIC, 0), 1) << "ids are not reused before the counter wraps";
    });
}

TEST_F(PosixTimers, ReadsOfExpiredTimers)
{
    run_process([] {
        // Without a signal, an expired one-shot reads zero.
        long none = create_timer(orvek::CLOCK_MONOTONIC, 0, orvek::SIGEV_NONE);
        ASSERT_GE(none, 0);
        ASSERT_EQ(settime(none, 0, 3 * MS), 0);
        EXPECT_EQ(ns_of(gettime(none).it_value), 3 * MS);
        advance_ns(4 * MS);
        EXPECT_EQ(ns_of(gettime(none).it_value), 0);
        // An interval timer without a signal moves on when read.
        ASSERT_EQ(settime(none, 0, 3 * MS, 2 * MS), 0);
        // The expiries fall at 3 and 5 ms, so at 4 ms the read must give the 1 ms left until the
        // second.
        advance_ns(4 * MS);
        EXPECT_EQ(ns_of(gettime(none).it_value), MS);

        // Expired, its signal not yet sent: 1 ns, not zero.
        set_disposition(44, HANDLED);
        long sig = create_timer(orvek::CLOCK_MONOTONIC, 44);
        ASSERT_EQ(settime(sig, 0, 2 * MS), 0);
        // Holds back the timer interrupt while the 2 ms expiry passes, so the read meets a timer
        // that is due but has not run. Once interrupts are on again it fires, and take_signal
        // finds the signal.
        orvek::local_irq_disable();
        advance_ns(3 * MS);
        auto cur = gettime(sig);
        orvek::local_irq_enable();
        EXPECT_EQ(cur.it_value.tv_sec, 0);
        EXPECT_EQ(cur.it_value.tv_nsec, 1);
        orvek::kernel_siginfo info;
        EXPECT_EQ(take_signal(&info), 44);
        EXPECT_EQ(ns_of(gettime(sig).it_value), 0);

        // The old setting comes back from a new one.
        ASSERT_EQ(settime(sig, 0, 8 * MS, 4 * MS), 0);
        // A zero value disarms. Time has not moved since the timer was armed, so the old setting
        // comes back as exactly 8 ms and 4 ms.
        put(NEW_SETTING, uits(0));
        ASSERT_EQ(call(orvek::sys_timer_settime, unsigned(sig), 0, NEW_SETTING, OLD_SETTING), 0);
        auto old = get<orvek::user_itimerspec64>(OLD_SETTING);
        EXPECT_EQ(ns_of(old.it_value), 8 * MS);
        EXPECT_EQ(ns_of(old.it_interval), 4 * MS);
        advance_ns(10 * MS);
        EXPECT_FALSE(pending(44)) << "disarmed";
    });
}

TEST_F(PosixTimers, ASignalQueuedBeforeASetDoesNotRearm)
{
    run_process([] {
        set_disposition(45, BLOCKED);
        long id = create_timer(orvek::CLOCK_MONOTONIC, 45);
        ASSERT_EQ(settime(id, 0, 2 * MS, 2 * MS), 0);
        advance_ns(3 * MS);
        ASSERT_TRUE(pending(45));
        // A new setting starts a new generation: the queued signal is stale.
        ASSERT_EQ(settime(id, 0, 50 * MS, 50 * MS), 0);
        set_disposition(45, HANDLED);
        orvek::kernel_siginfo info;
        // The stale signal is still delivered. If taking it rearmed the timer, the time left would
        // no longer be the full 50 ms.
        ASSERT_EQ(take_signal(&info), 45);
        EXPECT_EQ(ns_of(gettime(id).it_value), 50 * MS) << "the new setting stands";
        advance_ns(51 * MS);
        EXPECT_EQ(take_signal(&info), 45);
    });
}

TEST_F(PosixTimers, TheClockIdTable)
{
    run_process([] {
        orvek::hrtimer_cpu_state* cpu = &orvek::hrtimer_cpu;
        // The resolutions of 1 ns in the table hold only in high-resolution mode, so the test
        // stops here if it is off.
        ASSERT_TRUE(cpu->hres_active);
        struct {
            int clock;
            long getres;
            s64 res;
        } table[] = {
            {orvek::CLOCK_REALTIME, 0, 1},
            {orvek::CLOCK_MONOTONIC, 0, 1},
            {orvek::CLOCK_PROCESS_CPUTIME_ID, 0, 1},
            {orvek::CLOCK_THREAD_CPUTIME_ID, 0, 1},
            {orvek::CLOCK_MONOTONIC_RAW, 0, 1},
            {orvek::CLOCK_REALTIME_COARSE, 0, 10000000},
            {orvek::CLOCK_MONOTONIC_COARSE, 0, 10000000},
            {orvek::CLOCK_BOOTTIME, 0, 1},
            {orvek::CLOCK_REALTIME_ALARM, -EINVAL, 0},
            {orvek::CLOCK_BOOTTIME_ALARM, -EINVAL, 0},
            {10, -EINVAL, 0},
            {orvek::CLOCK_TAI, 0, 1},
            {12, -EINVAL, 0},
            {-8 | 1, 0, 10000000},  // the caller's process, user time
        };
        for (const auto& t : table) {
            // A value no clock reports, so a call that returns 0 without writing its result fails
            // the comparison.
            put(TIMESPEC, orvek::user_timespec64{-1, -1});
            EXPECT_EQ(call(orvek::sys_clock_getres, unsigned(t.clock), TIMESPEC), t.getres) << t.clock;
            if (!t.getres) {
                EXPECT_EQ(ns_of(get<orvek::user_timespec64>(TIMESPEC)), t.res) << t.clock;
            }
        }
        EXPECT_EQ(call(orvek::sys_clock_getres, orvek::CLOCK_REALTIME, 0), 0) << "a null result is allowed";
        EXPECT_EQ(call(orvek::sys_clock_gettime, 12, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_gettime, orvek::CLOCK_REALTIME_ALARM, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_gettime, orvek::CLOCK_MONOTONIC, 0xbffffff0), -EFAULT);

        // A valid time, so the errors that follow come from the clock ids and not from the
        // argument.
        put(TIMESPEC, orvek::user_timespec64{0, 1000});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_MONOTONIC_RAW, 0, TIMESPEC, 0), -EOPNOTSUPP);
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, 10, 0, TIMESPEC, 0), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_THREAD_CPUTIME_ID, 0, TIMESPEC, 0), -EOPNOTSUPP);
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_REALTIME_ALARM, 0, TIMESPEC, 0), -EOPNOTSUPP);
        put(TIMESPEC, orvek::user_timespec64{0, 1000000000});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_MONOTONIC, 0, TIMESPEC, 0), -EINVAL);

        // Only the real-time clock can be set, and only with the right.
        put(TIMESPEC, orvek::user_timespec64{1900000000, 0});
        // A clock with no set operation is refused before any right is asked for; the real-time
        // clock gets as far as the check of `privileged`, which is false here.
        EXPECT_EQ(call(orvek::sys_clock_settime, orvek::CLOCK_MONOTONIC, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_settime, orvek::CLOCK_REALTIME, TIMESPEC), -EPERM);
        EXPECT_EQ(call(orvek::sys_clock_settime, -8 | 2, TIMESPEC), -EPERM) << "CPU clocks cannot be set";
        // Adjusting: only the real-time clock has the operation.
        orvek::timex tx{};
        // The buffer at TIMESPEC serves for the larger record too. With modes zero the call only
        // reads, and its positive result is a clock state, not an error.
        put(TIMESPEC, tx);
        EXPECT_EQ(call(orvek::sys_clock_adjtime, orvek::CLOCK_MONOTONIC, TIMESPEC), -EOPNOTSUPP);
        EXPECT_EQ(call(orvek::sys_clock_adjtime, orvek::CLOCK_REALTIME, TIMESPEC), 5);
        EXPECT_EQ(get<orvek::timex>(TIMESPEC).tolerance, 32768000);
        EXPECT_EQ(call(orvek::sys_clock_adjtime, orvek::CLOCK_REALTIME, 0xbfffff00), -EFAULT);
    });
}

TEST_F(PosixTimers, AbsoluteClockNanosleepWakesAtItsTime)
{
    bool done;
    long ret = -1;
    s64 woke = 0, target = 0;
    unsigned long dir = 0;
    // The lambda writes to the locals by reference. That holds because idle_until returns only
    // once the task is done, and the results are read after it.
    spawn([&] {
        dir = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(dir, UBASE, orvek::PAGE_SIZE, USER_RW), 0);
        orvek::current->thread.page_dir = dir;
        // Timer slack lets a sleep end late to share a wakeup. Without it the wake can be held to
        // within 10 ns of the target.
        orvek::current->timer_slack_ns = 0;
        target = clock_now(orvek::CLOCK_MONOTONIC) + 25 * MS;
        put(TIMESPEC, orvek::user_timespec64{target / orvek::NSEC_PER_SEC, target % orvek::NSEC_PER_SEC});
        ret = call(orvek::sys_clock_nanosleep, orvek::CLOCK_MONOTONIC, 1, TIMESPEC, 0);
        woke = orvek::ktime_get();
        orvek::current->thread.page_dir = 0;
    }, &done);
    idle_until(&done);
    EXPECT_EQ(ret, 0);
    EXPECT_GE(woke, target);
    EXPECT_LE(woke, target + 10);
}

TEST_F(PosixTimers, AProcessThatExitsTakesItsArmedTimersWithIt)
{
    bool done;
    // Not run through run_process, which calls exit_itimers itself: here the timers must still be
    // armed when the task ends, so that its exit has to remove them.
    spawn([] {
        orvek::task_struct* self = orvek::current;
        unsigned long dir = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(dir, UBASE, orvek::PAGE_SIZE, USER_RW), 0);
        self->thread.page_dir = dir;
        set_disposition(46, BLOCKED);
        set_disposition(SIGALRM, BLOCKED);
        long posix = create_timer(orvek::CLOCK_MONOTONIC, 46);
        ASSERT_EQ(settime(posix, 0, 5 * MS, 5 * MS), 0);
        // The clock id -8 has all bits above the low three set, which encodes process 0, the
        // caller; the low bits choose the kind of CPU time.
        long cpu = create_timer(-8 | orvek::CPUCLOCK_SCHED, 46);
        ASSERT_EQ(settime(cpu, 0, 5 * MS, 5 * MS), 0);
        // The four words of an itimerval by hand: an interval of 2000 microseconds, then a value
        // of 3000.
        put(UBASE + 512, orvek::s32(0));
        put(UBASE + 516, orvek::s32(2000));
        put(UBASE + 520, orvek::s32(0));
        put(UBASE + 524, orvek::s32(3000));
        ASSERT_EQ(call(orvek::sys_setitimer, 0, UBASE + 512, 0), 0);
        EXPECT_FALSE(orvek::list_empty(&self->signal->posix_timers));
        self->thread.page_dir = 0;
        orvek::local_flush_tlb_all();
    }, &done);
    idle_until(&done);
    // Nothing of the dead process fires any more.
    unsigned before = orvek::hrtimer_cpu.nr_events;
    orvek::host_time_advance_ns(100 * MS);
    // 100 ms holds ten ticks of 10 ms, and the eleventh event allows for where the span starts.
    EXPECT_LE(orvek::hrtimer_cpu.nr_events - before, 11u) << "only the tick";
}

TEST_F(PosixTimers, AThreadTargetedTimerSignalsThatThread)
{
    run_process([] {
        orvek::task_struct* self = orvek::current;
        set_disposition(47, BLOCKED);
        orvek::sigevent ev{};
        ev.sigev_signo = 47;
        ev.sigev_notify = orvek::SIGEV_THREAD_ID;
        ev.sigev_value = 0x1234;
        // Set by hand because create_timer has no parameter for the thread. The value 0x1234 also
        // differs from the id that a timer without an event would report.
        ev.sigev_un.tid = self->pid;
        put(EVENT, ev);
        ASSERT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_MONOTONIC, EVENT, TIMER_ID), 0);
        long id = get<int>(TIMER_ID);
        ASSERT_EQ(settime(id, 0, 2 * MS), 0);
        advance_ns(3 * MS);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, 47)) << "on the thread's own queue";
        EXPECT_FALSE(orvek::sigismember(&self->signal->shared_pending.signal, 47));
        orvek::kernel_siginfo info;
        // Signal 47 is blocked, so take_signal would pass it over.
        ASSERT_EQ(take_any_signal(&info), 47);
        EXPECT_EQ(info.f.timer.value, 0x1234u);
        EXPECT_EQ(info.si_code, orvek::SI_TIMER);
    });
}

}  // namespace
