// The switch path, wake-ups and the idle loop.
#include <orvek/arch/atomic.h>
#include <orvek/completion.h>
#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/hrtimer.h>
#include <orvek/mutex.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/rtmutex.h>
#include <orvek/rwsem.h>
#include <orvek/semaphore.h>
#include <orvek/timer.h>
#include <orvek/traps.h>

#include "lib/test_support.h"
#include "sched.h"
#include "sched_support.h"

namespace {

using sched_test::SchedTest;

// A wake-up acts only if the task's state is in the mask it is given. It returns 1 when it woke
// the task and 0 when it left it alone.
TEST_F(SchedTest, WakeUpWithAStateThatDoesNotMatchChangesNothing)
{
    orvek::task_struct* t = spawn([] { sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE); });
    run_until_idle();
    ASSERT_EQ(t->on_rq, 0);
    EXPECT_EQ(orvek::wake_up_state(t, orvek::TASK_INTERRUPTIBLE), 0);
    EXPECT_EQ(t->on_rq, 0);
    EXPECT_EQ(t->state, orvek::TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(orvek::wake_up_process(t), 1);
    // The wake-up itself queues the task and sets it running; its code goes on only in the
    // run_until_idle() at the end.
    EXPECT_EQ(t->on_rq, 1);
    EXPECT_EQ(t->state, orvek::TASK_RUNNING);
    EXPECT_EQ(orvek::wake_up_process(t), 0);  // already running
    run_until_idle();
}

// The usual order of a sleeper is to set its state, then call schedule(). A wake-up that falls
// between the two puts the state back to running, so schedule() finds a runnable task and keeps
// it, and no wake-up is lost.
TEST_F(SchedTest, WakeUpBeforeTheSleeperSchedulesCancelsTheSleep)
{
    int woke = -1;
    unsigned long nvcsw_before = 0, nvcsw_after = 0;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
        woke = orvek::wake_up_process(self);  // the current task: it never left the queue
        // Read after the wake-up and right before schedule(), so that a difference could come only
        // from that call. An equal count means the thread did not give up the processor.
        nvcsw_before = self->nvcsw;
        orvek::schedule();
        nvcsw_after = self->nvcsw;
    });
    run_until_idle();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(nvcsw_after, nvcsw_before);  // nothing else ran
}

TEST_F(SchedTest, InterruptibleSleepWithASignalPendingDoesNotSleep)
{
    bool stayed_queued = false;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        // Sets the flag by hand instead of sending a signal. The switch path looks at it when an
        // interruptible task is about to leave the queue, and makes the task running again.
        orvek::fetch_or(&self->ti.flags, orvek::TIF_SIGPENDING);
        sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
        stayed_queued = self->on_rq == 1 && self->state == orvek::TASK_RUNNING;
        orvek::fetch_andnot(&self->ti.flags, orvek::TIF_SIGPENDING);
    });
    run_until_idle();
    EXPECT_TRUE(stayed_queued);
}

// Both sleepers are off the queue, but only the TASK_UNINTERRUPTIBLE one is counted:
// nr_uninterruptible is 1, not 2.
TEST_F(SchedTest, UninterruptibleSleepersCountForLoadUnlessNoLoad)
{
    orvek::task_struct* d = spawn([] { sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE); });
    orvek::task_struct* i = spawn([] { sched_test::sleep_in(orvek::TASK_IDLE); });
    run_until_idle();
    orvek::rq* rq = orvek::this_rq();
    EXPECT_EQ(rq->nr_uninterruptible, 1u);
    EXPECT_TRUE(d->sched_contributes_to_load);
    EXPECT_FALSE(i->sched_contributes_to_load);
    orvek::wake_up_process(d);
    // The count drops in the wake-up call, before the woken task has run.
    EXPECT_EQ(rq->nr_uninterruptible, 0u);
    orvek::wake_up_state(i, orvek::TASK_UNINTERRUPTIBLE);
    run_until_idle();
}

TEST_F(SchedTest, SavedStateIsConsumedWithoutWakingTheTask)
{
    orvek::task_struct* t = spawn([] { sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE); });
    run_until_idle();
    // Written by hand while the task sleeps uninterruptibly, so the TASK_INTERRUPTIBLE mask below
    // can match only the saved state, not the real one.
    t->saved_state = orvek::TASK_INTERRUPTIBLE;
    // Returns 1 although the task stays off the queue: the wake-up is noted by setting saved_state
    // to TASK_RUNNING. The real sleep still needs a wake-up of its own, which wake_up_process()
    // gives below.
    EXPECT_EQ(orvek::wake_up_state(t, orvek::TASK_INTERRUPTIBLE), 1);
    EXPECT_EQ(t->saved_state, orvek::TASK_RUNNING);
    EXPECT_EQ(t->on_rq, 0);
    orvek::wake_up_process(t);
    run_until_idle();
}

TEST_F(SchedTest, WakeQueueWakesEachTaskOnce)
{
    int runs = 0;
    orvek::task_struct* t = spawn([&] {
        sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
        ++runs;
    });
    run_until_idle();
    orvek::wake_q_head q;
    orvek::wake_q_init(&q);
    orvek::wake_q_add(&q, t);
    // The second add finds the task already linked and changes nothing; a second entry would
    // corrupt the list, as a task has just one wake_q node.
    orvek::wake_q_add(&q, t);
    EXPECT_EQ(q.first, &t->wake_q);
    // The last node points to the WAKE_Q_TAIL marker and not to null. A null link means "not
    // queued", so with null here a task alone on the list would look free to add again.
    EXPECT_EQ(t->wake_q.next, orvek::WAKE_Q_TAIL);
    orvek::wake_up_q(&q);
    // The link is cleared as the queue is worked off, so the task can be added to a wake queue
    // again.
    EXPECT_EQ(t->wake_q.next, nullptr);
    run_until_idle();
    EXPECT_EQ(runs, 1);
}

// One request is followed through three calls. With interrupts off the call returns 0 and leaves
// the request standing, the next call serves it and returns 1, and the last finds nothing due.
TEST_F(SchedTest, CondReschedSwitchesOnlyWhenDueAndInterruptsAreOn)
{
    int with_irqs_off = -1, due = -1, not_due = -1;
    spawn([&] {
        orvek::resched_curr(orvek::this_rq());
        orvek::local_irq_disable();
        with_irqs_off = orvek::__cond_resched();
        orvek::local_irq_enable();
        // Returns 1 even though no other thread is there to run: it reports that it went through
        // the scheduler, not that another task ran.
        due = orvek::__cond_resched();
        not_due = orvek::__cond_resched();
    });
    run_until_idle();
    EXPECT_EQ(with_irqs_off, 0);
    EXPECT_EQ(due, 1);
    EXPECT_EQ(not_due, 0);
}

TEST_F(SchedTest, SwitchCountsAndTheDeadTaskIsReleased)
{
    // Taken before the spawn, so that both switches of the short-lived thread fall into the
    // difference.
    orvek::u64 before = orvek::nr_context_switches();
    spawn([] {});
    run_until_idle();
    // idle -> thread, thread -> idle at its last switch.
    EXPECT_EQ(orvek::nr_context_switches(), before + 2);
    EXPECT_EQ(orvek::this_rq()->curr, &orvek::init_task);
    EXPECT_EQ(orvek::this_rq()->cfs.nr_running, 0u);
}

TEST_F(SchedTest, ForkPlacementAndResetOnFork)
{
    orvek::task_struct* t = create([] {});
    EXPECT_EQ(t->state, orvek::TASK_NEW);
    // TASK_NEW is in no ordinary wake-up mask, which keeps a half-built task off the queue. Only
    // wake_up_new_task(), at the end of this test, starts it.
    EXPECT_EQ(orvek::wake_up_process(t), 0);  // nothing wakes a new task
    orvek::sched_attributes attr = {};
    attr.sched_policy = sched_test::POLICY_NORMAL;
    attr.sched_nice = -5;
    attr.sched_flags = orvek::SCHED_FLAG_RESET_ON_FORK;
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    // A child of this task starts at nice 0 without the flag.
    orvek::task_struct child = {};
    // The child is a bare structure that gets by hand the parent's fields this test needs. No
    // thread stands behind it, so it must never be woken.
    child.static_prio = t->static_prio;
    child.policy = t->policy;
    child.sched_reset_on_fork = t->sched_reset_on_fork;
    EXPECT_EQ(orvek::sched_fork(0, &child), 0);
    // static_prio is 120 plus the nice value: the parent's -5 gives 115, and the reset brings the
    // child to 120, whose weight is 1024.
    EXPECT_EQ(child.static_prio, 120);
    EXPECT_EQ(child.se.load.weight, 1024u);
    // The flag is used up by this fork, so the child's own children are not reset in turn.
    EXPECT_FALSE(child.sched_reset_on_fork);
    EXPECT_EQ(child.state, orvek::TASK_NEW);
    // A copied compaction capture slot is the parent's: the child starts
    // without one.
    orvek::task_struct copy = {};
    // The address of `child` serves just as a value that is not null; there is no capture_control
    // behind it.
    copy.capture_control = reinterpret_cast<orvek::capture_control*>(&child);
    EXPECT_EQ(orvek::sched_fork(0, &copy), 0);
    EXPECT_EQ(copy.capture_control, nullptr);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

// ---- Idle ------------------------------------------------------------------

orvek::task_struct* sleeper;

// An event callback gets nothing but the event, so the thread to wake is handed over in the global
// `sleeper`. A test must set it before the event can fire.
void wake_sleeper(orvek::host_event*) { orvek::wake_up_process(sleeper); }

TEST_F(SchedTest, IdleSleepsUntilTheNextEventAndRunsTheWokenTask)
{
    orvek::u64 ran_at = 0;
    sleeper = spawn([&] {
        sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
        ran_at = orvek::get_tb();
    });
    run_until_idle();
    ASSERT_EQ(sleeper->on_rq, 0);

    // The event lives on this stack frame, so it has to fire before the test returns; the
    // do_idle() call below sees to that.
    orvek::host_event ev = {};
    ev.fn = wake_sleeper;
    orvek::u64 when = orvek::get_tb() + 123456;
    orvek::host_event_schedule(&ev, when);
    // The test body runs as the idle task, so it can make one pass of the idle loop itself. The
    // clock moves straight to the event, the callback wakes the thread, and the thread runs before
    // the pass returns.
    orvek::do_idle();
    // Exactly equal, because virtual time moves only when it is advanced: neither waking nor
    // switching costs anything here.
    EXPECT_EQ(ran_at, when);
    EXPECT_EQ(orvek::get_tb(), when);
    // The pass has to leave interrupts on and its polling mark cleared. With the mark left set, a
    // waker could take the idle task to be still watching its need-resched flag.
    EXPECT_FALSE(orvek::irqs_disabled());
    EXPECT_EQ(orvek::current->ti.flags & orvek::TIF_POLLING_NRFLAG, 0u);
}

TEST_F(SchedTest, IdleWithATickAdvancesToTheTickAndBack)
{
    orvek::u64 start = orvek::get_tb();
    unsigned long j = orvek::jiffies;
    // Nothing runnable: one pass of the loop sleeps to the tick; a thread
    // woken there ends the pass.
    sleeper = spawn([] { sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE); });
    run_until_idle();
    orvek::host_event ev = {};
    ev.fn = wake_sleeper;
    // Five time base units after the third tick. The three ticks find nothing to run and do not
    // end the pass, so a single do_idle() call adds 3 to jiffies and stops at the event, not at a
    // tick.
    orvek::host_event_schedule(&ev, start + 3 * sched_test::TB_PER_TICK + 5);
    start_tick();
    orvek::do_idle();
    EXPECT_EQ(orvek::jiffies, j + 3);
    EXPECT_EQ(orvek::get_tb(), start + 3 * sched_test::TB_PER_TICK + 5);
}

TEST_F(SchedTest, ForcedPollingReturnsWhenATaskIsWoken)
{
    bool ran = false;
    sleeper = spawn([&] {
        sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
        ran = true;
    });
    run_until_idle();
    // Calls with true and false must be paired: cpu_idle_force_poll has to be back at 0, or the
    // idle loop of the tests that follow would poll instead of sleeping to the next event.
    orvek::cpu_idle_poll_ctrl(true);
    // A poll spins on need-resched; a wake-up before the loop ends the pass.
    orvek::wake_up_process(sleeper);
    orvek::do_idle();
    orvek::cpu_idle_poll_ctrl(false);
    EXPECT_EQ(orvek::cpu_idle_force_poll, 0);
    EXPECT_TRUE(ran);
}

TEST_F(SchedTest, TheIdleTaskIsNeverCounted)
{
    EXPECT_EQ(orvek::this_rq()->idle, &orvek::init_task);
    EXPECT_EQ(orvek::init_task.sched_class, orvek::idle_sched_class());
    // The idle task is on the processor at this moment, running this very test, and still the
    // count is 0.
    EXPECT_EQ(orvek::nr_running(), 0u);
    EXPECT_NE(orvek::init_task.flags & orvek::PF_KTHREAD, 0u);
    EXPECT_EQ(orvek::__do_sys_sched_yield(), 0);  // no class slot, nothing else to run
}

}  // namespace

namespace {

using sched_test::SchedTest;

// Shared by the tests that read console output. Text is only ever appended, so each of them clears
// it before registering its console.
std::string log_text;
// Console write hook. It goes by `len` and does not rely on a terminating null.
void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

TEST_F(SchedTest, TaskDumpLettersAndFilter)
{
    orvek::task_struct* idle_sleeper = spawn([] { sched_test::sleep_in(orvek::TASK_IDLE); }, "idler");
    orvek::task_struct* d_sleeper = spawn([] { sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE); }, "dsleeper");
    run_until_idle();
    EXPECT_EQ(orvek::task_state_to_char(idle_sleeper), 'I');
    EXPECT_EQ(orvek::task_state_to_char(d_sleeper), 'D');
    EXPECT_EQ(orvek::task_state_to_char(&orvek::init_task), 'R');
    // Bare zeroed structures are enough here, since the letter is worked out from the task's state
    // fields. No thread belongs to them.
    orvek::task_struct frozen = {};
    frozen.state = orvek::TASK_FROZEN;
    EXPECT_EQ(orvek::task_state_to_char(&frozen), 'D');
    frozen.state = orvek::__TASK_STOPPED;
    EXPECT_EQ(orvek::task_state_to_char(&frozen), 'T');
    orvek::task_struct zombie = {};
    // `state` stays zero, which is TASK_RUNNING and would give 'R'; the exit state takes
    // precedence.
    zombie.exit_state = orvek::EXIT_ZOMBIE;
    EXPECT_EQ(orvek::task_state_to_char(&zombie), 'Z');

    orvek::console con = {"capture", capture, orvek::CON_ENABLED, 0, nullptr};
    log_text.clear();
    orvek::register_console(&con);
    // The filter keeps the 'D' sleeper and leaves out the TASK_IDLE one, so idle kernel threads do
    // not clutter a dump of blocked tasks.
    orvek::show_state_filter(orvek::TASK_UNINTERRUPTIBLE);
    orvek::unregister_console(&con);
    // The columns are part of the match: the eight letters of the name and eight spaces fill 16
    // places. `line` is also where the search for the trace starts, so a trace printed earlier
    // would not count.
    size_t line = log_text.find("task:dsleeper        state:D stack:0     pid:" + std::to_string(d_sleeper->pid));
    EXPECT_NE(line, std::string::npos) << log_text;
    // The sleeper's trace follows its line.
    EXPECT_NE(log_text.find("Call Trace:", line), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("idler"), std::string::npos) << log_text;

    // Unfiltered: every thread of every process, and the idle task is none.
    log_text.clear();
    orvek::register_console(&con);
    orvek::show_state_filter(0);
    orvek::unregister_console(&con);
    EXPECT_NE(log_text.find("task:idler"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("task:dsleeper"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("task:swapper"), std::string::npos) << log_text;

    // Both threads are woken and run to their end, so that neither is left asleep for the next
    // test.
    orvek::wake_up_process(idle_sleeper);
    orvek::wake_up_process(d_sleeper);
    run_until_idle();
}

TEST_F(SchedTest, TheIdleTaskIsNeverBoostedAndWarnsWhenBlockedOnALock)
{
    orvek::rq* rq = orvek::this_rq();
    orvek::task_struct* idle = rq->idle;
    // The test body is the idle task itself, so what is changed below is the live task and has to
    // be put back.
    ASSERT_EQ(idle, rq->curr);
    int prio = idle->prio;
    orvek::task_struct waiter = {};
    waiter.prio = 49;
    orvek::rt_mutex_waiter blocked;
    orvek::rt_mutex_init_waiter(&blocked);
    // Makes the idle task look blocked on a lock without taking one; this is the state the call
    // below has to warn about.
    idle->pi_blocked_on = &blocked;
    std::string text;
    {
        libtest::log_capture log;
        orvek::rt_mutex_setprio(idle, &waiter);
        text = log.text();
    }
    // Cleared at once: `blocked` is on this stack frame, while the idle task outlives the test.
    idle->pi_blocked_on = nullptr;
    EXPECT_EQ(idle->prio, prio);
    size_t first = text.find("cut here");
    ASSERT_NE(first, std::string::npos) << text;
    // The search goes on one character past the first match, so a hit would mean a second warning.
    EXPECT_EQ(text.find("cut here", first + 1), std::string::npos) << "one warning: " << text;
    orvek::rt_mutex_setprio(idle, nullptr);
}

TEST_F(SchedTest, PriorityBoostMovesAFairTaskToTheRealTimeClassAndBack)
{
    orvek::task_struct* t = create([] {});
    // Only the donor's priority matters here, so a bare structure does. It has to outlive the
    // boost, as pi_top_task points to it until the call with null takes it away.
    orvek::task_struct waiter = {};
    waiter.prio = 49;  // a FIFO waiter of priority 50
    orvek::rt_mutex_setprio(t, &waiter);
    EXPECT_EQ(t->prio, 49);
    // The class follows the effective priority: 99 - 50 = 49 is below 100 and so real-time.
    // Without a donor the task falls back to its own 120 and the fair class.
    EXPECT_EQ(t->sched_class, orvek::rt_sched_class());
    EXPECT_EQ(t->pi_top_task, &waiter);
    orvek::rt_mutex_setprio(t, nullptr);
    EXPECT_EQ(t->prio, 120);
    EXPECT_EQ(t->sched_class, orvek::fair_sched_class());
    EXPECT_EQ(t->pi_top_task, nullptr);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

}  // namespace

namespace {

using sched_test::SchedTest;

TEST_F(SchedTest, NormalizeTurnsUserRealTimeTasksNormalAndLeavesKernelThreads)
{
    orvek::task_struct* t = create([] {});
    // create() makes kernel threads, which normalize_rt_tasks() passes over, so the flag must go
    // for this task to be changed.
    t->flags &= ~orvek::PF_KTHREAD;  // as a user task
    orvek::sched_attributes attr = {};
    attr.sched_policy = sched_test::POLICY_FIFO;
    attr.sched_priority = 10;
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    orvek::task_struct* k = create([] {});
    // A nice value other than 0 shows that the kernel thread was skipped; normalising it would
    // have brought it to 0.
    orvek::set_user_nice(k, -3);
    orvek::normalize_rt_tasks();
    EXPECT_EQ(t->policy, sched_test::POLICY_NORMAL);
    // Real-time priority 10 had given 99 - 10 = 89; a normal task at nice 0 has 120.
    EXPECT_EQ(t->prio, 120);
    EXPECT_EQ(t->sched_class, orvek::fair_sched_class());
    EXPECT_EQ(orvek::task_nice(k), -3);
    orvek::wake_up_new_task(t);
    orvek::wake_up_new_task(k);
    run_until_idle();
}

}  // namespace

namespace {

using SchedDeathTest = sched_test::SchedTest;

// The statement runs in a child process, so neither the ruined stack nor the panic touches this
// one. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(SchedDeathTest, OverwrittenStackEndPanics)
{
    EXPECT_DEATH(
        {
            spawn([] {
                *orvek::end_of_stack(orvek::current) = 0;
                // The overwrite goes unnoticed until here: the scheduler looks at the marker word
                // at the end of the stack when it is entered, and panics if it has changed.
                orvek::schedule();
            });
            run_until_idle();
        },
        "corrupted stack end detected inside scheduler");
}

}  // namespace

namespace {

// The `auto*` parameter accepts a function of any signature. An overloaded name would not work, as
// its type could not be deduced.
unsigned long text_address(auto* fn) { return reinterpret_cast<unsigned long>(fn); }

// Membership goes by address, so a function belongs here only if it was placed in the scheduler's
// text section. A new sleeping primitive left out of it would show up as the wait channel itself,
// in place of its caller.
TEST(SchedText, HoldsTheSwitchAndSleepingEntryPointsOnly)
{
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::schedule)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::io_schedule)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::io_schedule_timeout)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::__cond_resched)));
    // The sleeping primitives and the lock slow paths, so that a sleeper's
    // wait channel is the code that went to sleep, not the primitive.
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::schedule_timeout)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::schedule_hrtimeout)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::msleep)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::wait_for_completion)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::out_of_line_wait_on_bit)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::mutex_lock)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::down_read)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::down_write)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::down)));
    EXPECT_TRUE(orvek::in_sched_functions(text_address(&orvek::rt_mutex_lock)));
    // These wake, release or count but do not put their caller to sleep, so they must stay
    // outside.
    EXPECT_FALSE(orvek::in_sched_functions(text_address(&orvek::complete)));
    EXPECT_FALSE(orvek::in_sched_functions(text_address(&orvek::mutex_unlock)));
    EXPECT_FALSE(orvek::in_sched_functions(text_address(&orvek::nr_running)));
    EXPECT_FALSE(orvek::in_sched_functions(text_address(&orvek::wake_up_process)));
    // The lowest and the highest address, one beyond each end of the section.
    EXPECT_FALSE(orvek::in_sched_functions(0));
    EXPECT_FALSE(orvek::in_sched_functions(~0ul));
}

}  // namespace

namespace {

using sched_test::SchedTest;

TEST_F(SchedTest, WaitChannelOnlyForATaskThatSleeps)
{
    // Null, the running task and a task that is queued but has not run all give 0, since none of
    // them is asleep.
    EXPECT_EQ(orvek::get_wchan(nullptr), 0u);
    EXPECT_EQ(orvek::get_wchan(orvek::current), 0u);
    orvek::task_struct* t = spawn([] {});  // queued, not running
    // Must come before run_until_idle(): the thread ends there, and `t` may be freed with it.
    EXPECT_EQ(orvek::get_wchan(t), 0u);
    run_until_idle();
}

TEST_F(SchedTest, SchedulingWhileAtomicIsReportedAndTheCountReset)
{
    int count_after = -1;
    orvek::task_struct* t = spawn([&] {
        // Raises the count to 0x100, the value the report prints as 0x00000100. The thread never
        // takes it off again, so the 0 it reads afterwards comes from schedule() alone.
        orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
        orvek::schedule();
        count_after = orvek::preempt_count();
    });
    // Copied now because the thread has ended, and its task may be gone, when the message is
    // compared.
    const int pid = t->pid;
    orvek::console con = {"capture", capture, orvek::CON_ENABLED, 0, nullptr};
    log_text.clear();
    orvek::register_console(&con);
    // The offending schedule() happens in here. It reports the error and carries on, so the thread
    // still gets to store its count.
    run_until_idle();
    orvek::unregister_console(&con);
    EXPECT_EQ(count_after, 0);
    EXPECT_NE(log_text.find("BUG: scheduling while atomic: test/" + std::to_string(pid) + "/0x00000100"),
              std::string::npos)
        << log_text;
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_WARN));
}

// Each case sets the flags, lets 100 us pass and calls schedule() with no other thread to run. The
// clocks must then either stand still or have moved by exactly those 100 us.
TEST_F(SchedTest, TheSwitchSkipsItsClockUpdateOnlyWhenOneWasAskedFor)
{
    // The flags before a switch that keeps the running thread, and whether
    // the switch is to leave the run queue's clocks where they are: only a
    // requested skip makes it skip, a skip that was active before does not.
    using orvek::RQCF_ACT_SKIP, orvek::RQCF_REQ_SKIP, orvek::RQCF_UPDATED;
    const struct {
        unsigned flags;
        bool skipped;
    } cases[] = {
        {0, false},
        {RQCF_REQ_SKIP, true},
        {RQCF_ACT_SKIP, false},
        {RQCF_REQ_SKIP | RQCF_ACT_SKIP, true},
        {RQCF_UPDATED, false},
        {RQCF_UPDATED | RQCF_REQ_SKIP, true},
        {RQCF_UPDATED | RQCF_ACT_SKIP, false},
        {RQCF_UPDATED | RQCF_ACT_SKIP | RQCF_REQ_SKIP, true},
    };
    // Filled in by the thread and compared once it has ended.
    struct outcome {
        orvek::u64 clock_before, clock_after, task_before, task_after;
        unsigned flags_after;
    };
    outcome seen[std::size(cases)] = {};
    spawn([&] {
        orvek::rq* rq = orvek::this_rq();
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The clocks brought up to date, then 100 us to update.
            orvek::local_irq_disable();
            // Drops what the previous case left, so that no old skip can hold back the update on
            // the next line.
            rq->clock_update_flags = 0;
            orvek::update_rq_clock(rq);
            orvek::local_irq_enable();
            // Virtual time moves on while the run queue's clocks stay behind, which leaves the
            // switch exactly 100 us to catch up on.
            orvek::host_time_advance_ns(100000);
            orvek::local_irq_disable();
            // The flags are set and both clocks read with interrupts off, so that no interrupt can
            // update the clocks in between.
            rq->clock_update_flags = cases[i].flags;
            seen[i].clock_before = rq->clock;
            seen[i].task_before = rq->clock_task;
            orvek::local_irq_enable();
            // No other thread is queued, so the same thread goes on after this call and can read
            // the result.
            orvek::schedule();
            seen[i].clock_after = rq->clock;
            seen[i].task_after = rq->clock_task;
            seen[i].flags_after = rq->clock_update_flags;
        }
    });
    run_until_idle();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "flags " << cases[i].flags);
        if (cases[i].skipped) {
            EXPECT_EQ(seen[i].clock_after, seen[i].clock_before);
            EXPECT_EQ(seen[i].task_after, seen[i].task_before);
        } else {
            EXPECT_EQ(seen[i].clock_after - seen[i].clock_before, 100000u);
            // The task clock moves by the full 100 us too: nothing was taken out of it for
            // interrupt time.
            EXPECT_EQ(seen[i].task_after - seen[i].task_before, 100000u);
        }
        // The same in all eight cases: a skip holds for one switch and does not carry over to the
        // next.
        EXPECT_EQ(seen[i].flags_after, RQCF_UPDATED);
    }
}

}  // namespace
