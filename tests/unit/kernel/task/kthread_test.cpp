// Kernel threads made by kthreadd: stop before the first run, park and
// unpark, the thread function's result, and kthread workers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/module.h>
#include <orvek/sched/core.h>
#include <orvek/smpboot.h>

#include "task_support.h"

namespace {

// Starts kthreadd once and leaves it for later tests: kthreadd_task is a kernel global, so a test
// that finds it set skips the creation.
class KthreadTest : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        if (!orvek::kthreadd_task) {
            int nr = orvek::kernel_thread(orvek::kthreadd, nullptr, "kthreadd", CLONE_FS | CLONE_FILES);
            ASSERT_GT(nr, 1);
            // kernel_thread gives back a pid, so the task has to be looked up. The run until idle
            // then lets kthreadd reach its sleep before a test body asks for threads.
            orvek::kthreadd_task = orvek::find_task_by_vpid(nr);
            run_until_idle();
        }
    }
};

// Thread functions are plain function pointers and the test bodies capture nothing here, so
// results travel through variables at file level. Each test that reads this one resets it first.
bool ran;

int returns_five(void*)
{
    ran = true;
    return 5;
}

// Parks whenever asked and sleeps otherwise, until stopped.
int parking_loop(void*)
{
    ran = true;
    while (!orvek::kthread_should_stop()) {
        if (orvek::kthread_should_park()) {
            orvek::kthread_parkme();
            // Goes back to the loop condition after an unpark, because stopping a parked thread
            // unparks it too and the stop has to be seen before any sleep.
            continue;
        }
        // The state is set before the flags are tested again. A stop or park request that arrives
        // after the test then sets the task running, and schedule() returns instead of sleeping
        // through the request.
        orvek::set_current_state(orvek::TASK_INTERRUPTIBLE);
        if (!orvek::kthread_should_stop() && !orvek::kthread_should_park())
            orvek::schedule();
        // Needed when the second test skipped schedule(): the task would otherwise go on with its
        // state still marked as sleeping.
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
    return 9;
}

// The thread is created but not woken, so the stop is what ends it. The -EINTR in place of 5, with
// ran still false, shows that returns_five was never entered.
TEST_F(KthreadTest, StoppingANeverWokenThreadReturnsEintr)
{
    ran = false;
    run_in_thread([] {
        orvek::task_struct* k = kthread_create(returns_five, nullptr, "never-%d", 1);
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_STREQ(k->comm, "never-1");
        EXPECT_TRUE(k->flags & orvek::PF_KTHREAD);
        EXPECT_EQ(k->mm, nullptr) << "kernel threads have no address space";
        EXPECT_EQ(k->state, orvek::TASK_UNINTERRUPTIBLE);
        EXPECT_EQ(orvek::kthread_stop(k), -EINTR);
    });
    EXPECT_FALSE(ran);
}

TEST_F(KthreadTest, WokenThreadRunsAndItsResultIsReturned)
{
    ran = false;
    run_in_thread([] {
        orvek::task_struct* k = kthread_create(returns_five, nullptr, "runs");
        ASSERT_FALSE(orvek::IS_ERR(k));
        // The thread may return and exit before it is stopped. This extra reference keeps its
        // task_struct, and the result in it, readable until kthread_stop_put drops the reference.
        orvek::get_task_struct(k);
        orvek::wake_up_process(k);
        // Sleeping for one tick gives the CPU to k, which runs to its end in that time.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(ran);
        // Stopping a thread that already returned gives its result.
        EXPECT_EQ(orvek::kthread_stop_put(k), 5);
    });
    // The body sleeps for a tick, so its later checks run only once time moves on here. Without
    // these ticks the stop and the check of its result would not be reached.
    run_ticks(2);
}

// A thread running a module's code gives its reference back and ends in
// one call, its code the thread's result.
orvek::module exiting_owner;
bool ran_past_exit;

int put_module_and_exit(void*)
{
    ran = true;
    orvek::__module_put_and_kthread_exit(&exiting_owner, 7);
    // Reached only if the call above returned. The test expects this to stay false, with 7
    // arriving as the thread's result.
    ran_past_exit = true;
}

TEST_F(KthreadTest, ModuleThreadDropsItsReferenceAndEndsWithItsCode)
{
    ran = ran_past_exit = false;
    // The counter holds one more than module_refcount reports: from 2, the thread's put leaves 1,
    // which is read as 0 at the end of the test.
    orvek::atomic_set(&exiting_owner.refcnt, 2);
    run_in_thread([] {
        orvek::task_struct* k = kthread_create(put_module_and_exit, nullptr, "modexit");
        ASSERT_FALSE(orvek::IS_ERR(k));
        orvek::get_task_struct(k);
        orvek::wake_up_process(k);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(ran);
        EXPECT_EQ(orvek::kthread_stop_put(k), 7);
    });
    run_ticks(2);
    EXPECT_FALSE(ran_past_exit);
    EXPECT_EQ(orvek::module_refcount(&exiting_owner), 0u) << "one reference dropped";
}

// Covers both places a thread can park: before its function is entered, with ran still false, and
// inside parking_loop through kthread_parkme. No extra task reference is taken, since the loop
// does not return until the stop.
TEST_F(KthreadTest, ParkBeforeTheFirstRunThenUnparkAndStop)
{
    ran = false;
    run_in_thread([] {
        orvek::task_struct* k = kthread_create(parking_loop, nullptr, "parker");
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_EQ(orvek::kthread_park(k), 0);
        EXPECT_EQ(k->state, orvek::TASK_PARKED);
        EXPECT_FALSE(ran) << "parked before the thread function started";
        EXPECT_EQ(orvek::kthread_park(k), -EBUSY) << "already parked";
        orvek::kthread_unpark(k);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(ran);
        EXPECT_EQ(orvek::kthread_park(k), 0) << "parks again from its loop";
        EXPECT_EQ(k->state, orvek::TASK_PARKED);
        // The stop unparks k, kthread_parkme returns, the loop condition sees the stop and the
        // function returns 9.
        EXPECT_EQ(orvek::kthread_stop(k), 9) << "a parked thread is unparked to stop";
    });
    run_ticks(2);
}

std::string work_log;

struct logged_work {
    // Has to stay the first member: log_work casts the work pointer straight to logged_work.
    orvek::kthread_work work;
    char name;
};

void log_work(orvek::kthread_work* w) { work_log += reinterpret_cast<logged_work*>(w)->name; }

TEST_F(KthreadTest, WorkerRunsWorkInOrderAndFlushes)
{
    work_log.clear();
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "worker-%s", "a");
        ASSERT_FALSE(orvek::IS_ERR(w));
        EXPECT_STREQ(w->task->comm, "worker-a");
        // The items live on this thread's stack, so the worker must be done with them before the
        // body ends. Destroying the worker last ensures that.
        logged_work items[3];
        for (int i = 0; i < 3; ++i) {
            orvek::kthread_init_work(&items[i].work, log_work);
            items[i].name = char('a' + i);
        }
        EXPECT_TRUE(orvek::kthread_queue_work(w, &items[0].work));
        EXPECT_TRUE(orvek::kthread_queue_work(w, &items[1].work));
        // Holds only while the worker has not yet run items[1]. Nothing in the body sleeps between
        // the queueing calls.
        EXPECT_FALSE(orvek::kthread_queue_work(w, &items[1].work)) << "already queued";
        EXPECT_TRUE(orvek::kthread_queue_work(w, &items[2].work));
        // True means the work was still pending and was taken off, so the flush below leaves "ab"
        // without a "c". The cancelled item can be queued again afterwards.
        EXPECT_TRUE(orvek::kthread_cancel_work_sync(&items[2].work));
        orvek::kthread_flush_worker(w);
        EXPECT_EQ(work_log, "ab");
        EXPECT_TRUE(orvek::kthread_queue_work(w, &items[2].work));
        orvek::kthread_flush_work(&items[2].work);
        EXPECT_EQ(work_log, "abc");
        EXPECT_FALSE(orvek::kthread_cancel_work_sync(&items[2].work)) << "nothing pending";
        orvek::kthread_destroy_worker(w);
    });
}

// ---- Delayed works -------------------------------------------------------------

struct timed_work {
    // Has to stay first, as timed_work_fn casts from the kthread_work inside it back to
    // timed_work.
    orvek::kthread_delayed_work dwork;
    int runs = 0;
    unsigned long ran_at = 0;
    int sleep_ticks = 0;  // how long a run sleeps
    bool running = false;
};

// The start time is taken before the optional sleep, and runs goes up only after it. A run in
// progress therefore shows running true with runs not yet counted.
void timed_work_fn(orvek::kthread_work* w)
{
    auto* tw = reinterpret_cast<timed_work*>(w);
    tw->running = true;
    tw->ran_at = orvek::jiffies;
    if (tw->sleep_ticks)
        orvek::schedule_timeout_uninterruptible(tw->sleep_ticks);
    ++tw->runs;
    tw->running = false;
}

void init_timed(timed_work* tw) { orvek::kthread_init_delayed_work(&tw->dwork, timed_work_fn); }

// The body's checks run while the ticks pass; done tells that it got to its
// end.
bool done;

TEST_F(KthreadTest, DelayedWorkRunsAfterItsDelay)
{
    done = false;
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "delayed");
        ASSERT_FALSE(orvek::IS_ERR(w));
        timed_work tw;
        init_timed(&tw);
        unsigned long queued_at = orvek::jiffies;
        EXPECT_TRUE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 5));
        // The refused calls must also leave the timer alone. Had the delay of 1 taken effect, the
        // check after 3 ticks would find a run.
        EXPECT_FALSE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 1)) << "already delayed";
        EXPECT_FALSE(orvek::kthread_queue_work(w, &tw.dwork.work)) << "already delayed";
        orvek::kthread_flush_work(&tw.dwork.work);  // its timer is pending: returns at once
        orvek::schedule_timeout_uninterruptible(3);
        EXPECT_EQ(tw.runs, 0) << "the delay has not passed";
        orvek::schedule_timeout_uninterruptible(4);
        EXPECT_EQ(tw.runs, 1);
        // The difference is taken unsigned and then read as signed, so it stays right when jiffies
        // wraps between the two readings.
        EXPECT_GE(long(tw.ran_at - queued_at), 5);
        // A delay of 0 queues the work at once.
        EXPECT_TRUE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 0));
        EXPECT_TRUE(orvek::list_empty(&w->delayed_work_list));
        orvek::kthread_flush_worker(w);
        EXPECT_EQ(tw.runs, 2);
        orvek::kthread_destroy_worker(w);
        done = true;
    });
    // The body sleeps 3 + 4 = 7 ticks in all; 12 leaves room for it to reach its end.
    run_ticks(12);
    EXPECT_TRUE(done);
}

TEST_F(KthreadTest, ModDelayedWorkQueuesAndRearms)
{
    done = false;
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "mod");
        ASSERT_FALSE(orvek::IS_ERR(w));
        timed_work tw;
        init_timed(&tw);
        // The return value tells whether a pending timer was changed: false for an idle work,
        // which is queued all the same, and true for the re-arming from 50 ticks to 2 below.
        EXPECT_FALSE(orvek::kthread_mod_delayed_work(w, &tw.dwork, 50)) << "never queued: queued now";
        EXPECT_FALSE(orvek::list_empty(&w->delayed_work_list));
        unsigned long rearmed_at = orvek::jiffies;
        EXPECT_TRUE(orvek::kthread_mod_delayed_work(w, &tw.dwork, 2)) << "pending: re-armed";
        orvek::schedule_timeout_uninterruptible(4);
        EXPECT_EQ(tw.runs, 1) << "ran at the new expiry, once";
        EXPECT_GE(long(tw.ran_at - rearmed_at), 2);
        EXPECT_LT(long(tw.ran_at - rearmed_at), 50);
        EXPECT_FALSE(orvek::kthread_mod_delayed_work(w, &tw.dwork, 0)) << "idle again";
        orvek::kthread_flush_worker(w);
        EXPECT_EQ(tw.runs, 2);
        orvek::kthread_destroy_worker(w);
        done = true;
    });
    run_ticks(8);
    EXPECT_TRUE(done);
}

TEST_F(KthreadTest, CancelPendingDelayedWork)
{
    done = false;
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "cancel");
        ASSERT_FALSE(orvek::IS_ERR(w));
        timed_work tw;
        init_timed(&tw);
        EXPECT_FALSE(orvek::kthread_cancel_delayed_work_sync(&tw.dwork)) << "never queued";
        ASSERT_TRUE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 3));
        EXPECT_TRUE(orvek::kthread_cancel_delayed_work_sync(&tw.dwork));
        EXPECT_TRUE(orvek::list_empty(&tw.dwork.work.node));
        // Sleeps past the 3 ticks of the cancelled delay, so a timer left armed would show up as a
        // run.
        orvek::schedule_timeout_uninterruptible(6);
        EXPECT_EQ(tw.runs, 0) << "the timer was stopped";
        EXPECT_FALSE(orvek::kthread_cancel_delayed_work_sync(&tw.dwork)) << "nothing left to cancel";
        EXPECT_TRUE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 1)) << "queueing works again";
        orvek::schedule_timeout_uninterruptible(3);
        EXPECT_EQ(tw.runs, 1);
        orvek::kthread_destroy_worker(w);
        done = true;
    });
    run_ticks(12);
    EXPECT_TRUE(done);
}

// The work starts after 1 tick and sleeps 4, so at tick 2 it is in the middle of its run. The
// cancel then has nothing pending to remove and returns false, yet it blocks until the function
// has ended; only then is runs 1.
TEST_F(KthreadTest, CancelWaitsForARunningDelayedWork)
{
    done = false;
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "running");
        ASSERT_FALSE(orvek::IS_ERR(w));
        timed_work tw;
        init_timed(&tw);
        tw.sleep_ticks = 4;
        ASSERT_TRUE(orvek::kthread_queue_delayed_work(w, &tw.dwork, 1));
        orvek::schedule_timeout_uninterruptible(2);
        ASSERT_TRUE(tw.running) << "the work has started and sleeps";
        EXPECT_FALSE(orvek::kthread_cancel_delayed_work_sync(&tw.dwork)) << "running, not pending";
        EXPECT_FALSE(tw.running) << "the cancel waited for the run to end";
        EXPECT_EQ(tw.runs, 1);
        orvek::kthread_destroy_worker(w);
        done = true;
    });
    run_ticks(10);
    EXPECT_TRUE(done);
}

TEST_F(KthreadTest, DestroyingAWorkerRunsWhatIsQueued)
{
    work_log.clear();
    done = false;
    run_in_thread([] {
        orvek::kthread_worker* w = orvek::kthread_create_worker(0, "destroy");
        ASSERT_FALSE(orvek::IS_ERR(w));
        logged_work items[2];
        for (int i = 0; i < 2; ++i) {
            orvek::kthread_init_work(&items[i].work, log_work);
            items[i].name = char('x' + i);
            EXPECT_TRUE(orvek::kthread_queue_work(w, &items[i].work));
        }
        // No flush comes first: the destroy itself has to run both items, in the order queued,
        // before it returns.
        orvek::kthread_destroy_worker(w);
        EXPECT_EQ(work_log, "xy");
        done = true;
    });
    run_ticks(2);
    EXPECT_TRUE(done);
}

// ---- Per-CPU hotplug threads -------------------------------------------------

struct hp_state {
    // The descriptor's store points here. Registration fills in the thread of CPU 0, and
    // unregistering sets it back to null.
    orvek::task_struct* slot = nullptr;
    int setups = 0, cleanups = 0, runs = 0;
    bool pending = false;
};
hp_state hp;

// The callbacks receive only a CPU number, and a flag for cleanup, so they all report through hp.
// The descriptor is registered by address and linked into a list, so the caller's copy has to
// outlive the registration.
orvek::smp_hotplug_thread make_descriptor(bool selfparking)
{
    orvek::smp_hotplug_thread d = {};
    d.store = &hp.slot;
    d.thread_should_run = [](unsigned) { return int(hp.pending); };
    d.thread_fn = [](unsigned) {
        // Cleared so that thread_should_run answers 0 next time. Left set, it would have the
        // thread call this again and runs would pass 1.
        hp.pending = false;
        ++hp.runs;
    };
    d.setup = [](unsigned) { ++hp.setups; };
    d.cleanup = [](unsigned, bool) { ++hp.cleanups; };
    d.selfparking = selfparking;
    d.thread_comm = "hptest/%u";
    return d;
}

TEST_F(KthreadTest, PerCpuThreadRunsItsCallbacks)
{
    hp = {};
    orvek::smp_hotplug_thread d = make_descriptor(false);
    run_in_thread([&] {
        ASSERT_EQ(orvek::smpboot_register_percpu_thread(&d), 0);
        ASSERT_NE(hp.slot, nullptr);
        EXPECT_STREQ(hp.slot->comm, "hptest/0");
        orvek::task_struct* first = hp.slot;
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(hp.setups, 1);
        // Set before the wake, since the woken thread asks thread_should_run whether there is work
        // and would go back to sleep on 0.
        hp.pending = true;
        orvek::wake_up_process(hp.slot);
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(hp.runs, 1);
        EXPECT_FALSE(hp.pending);
        // The thread of CPU 0 exists already: registering again reuses it.
        orvek::list_del(&d.list);
        ASSERT_EQ(orvek::smpboot_register_percpu_thread(&d), 0);
        EXPECT_EQ(hp.slot, first);
        orvek::smpboot_unregister_percpu_thread(&d);
        EXPECT_EQ(hp.slot, nullptr);
        EXPECT_EQ(hp.cleanups, 1);
    });
    run_ticks(4);
}

TEST_F(KthreadTest, SelfParkingThreadStaysParkedAndNeedsNoCleanup)
{
    hp = {};
    orvek::smp_hotplug_thread d = make_descriptor(true);
    run_in_thread([&] {
        ASSERT_EQ(orvek::smpboot_register_percpu_thread(&d), 0);
        // Gives the thread a tick in which it would run setup if registration had unparked it.
        orvek::schedule_timeout_uninterruptible(1);
        EXPECT_EQ(hp.slot->state, orvek::TASK_PARKED);
        EXPECT_EQ(hp.setups, 0);
        orvek::smpboot_unregister_percpu_thread(&d);
        EXPECT_EQ(hp.cleanups, 0) << "setup never ran";
    });
    run_ticks(2);
}

}  // namespace
