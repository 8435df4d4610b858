// vhost tasks: a worker thread of the calling process, stopped by its
// owner or killed with a signal (the owner then hears of it once).
#include <orvek/fdtable.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/vhost_task.h>

#include "sys_support.h"

namespace {

struct owner_state {
    int passes = 0;
    int kills = 0;
    bool busy = false;  // fn reports work every time
    orvek::task_struct* worker = nullptr;
};

bool work_pass(void* data)
{
    auto* s = static_cast<owner_state*>(data);
    s->worker = orvek::current;
    ++s->passes;
    // A busy owner's work gives the processor up between items, as the
    // kernel is not preempted.
    if (s->busy)
        orvek::yield();
    return s->busy;
}

void on_kill(void* data) { ++static_cast<owner_state*>(data)->kills; }

TEST(Vhost, KilledWorkerTellsTheOwnerOnce)
{
    sys_test::in_thread([] {
        // The owner is a process with default signal actions (its kernel
        // thread's ignored ones would discard the kill).
        orvek::flush_signal_handlers(orvek::current, 1);
        owner_state s;
        orvek::vhost_task* v = orvek::vhost_task_create(work_pass, on_kill, &s, "vhost-1");
        ASSERT_NE(v, nullptr);
        orvek::vhost_task_start(v);
        sys_test::sleep_ticks(1);
        ASSERT_NE(s.worker, nullptr);
        EXPECT_EQ(s.worker->tgid, orvek::current->tgid) << "a thread of the owner's process";
        EXPECT_EQ(s.worker->files, nullptr) << "no descriptor table of its own";
        EXPECT_TRUE(s.worker->flags & orvek::PF_USER_WORKER);
        EXPECT_STREQ(s.worker->comm, "vhost-1");
        sys_test::kill_task(s.worker);
        sys_test::sleep_ticks(1);
        EXPECT_EQ(s.kills, 1);
        orvek::vhost_task_stop(v);
        EXPECT_EQ(s.kills, 1) << "no second call after the stop";
    });
}

TEST(Vhost, BusyWorkerStillNoticesAStop)
{
    sys_test::in_thread([] {
        owner_state s;
        s.busy = true;
        orvek::vhost_task* v = orvek::vhost_task_create(work_pass, on_kill, &s, "vhost-busy");
        ASSERT_NE(v, nullptr);
        orvek::vhost_task_start(v);
        // Virtual time stands still while a task is always runnable: the
        // owner only takes turns with the worker.
        for (int i = 0; i < 1000 && s.passes < 5; ++i)
            orvek::yield();
        orvek::vhost_task_stop(v);
        EXPECT_GE(s.passes, 5) << "ran again and again without sleeping";
        EXPECT_EQ(s.kills, 0);
    });
}

TEST(Vhost, IdleWorkerRunsWhenWoken)
{
    sys_test::in_thread([] {
        owner_state s;
        orvek::vhost_task* v = orvek::vhost_task_create(work_pass, on_kill, &s, "vhost-idle");
        ASSERT_NE(v, nullptr);
        orvek::vhost_task_start(v);
        sys_test::sleep_ticks(2);
        int passes = s.passes;
        EXPECT_EQ(passes, 1) << "it sleeps while there is no work";
        orvek::vhost_task_wake(v);
        sys_test::sleep_ticks(1);
        EXPECT_EQ(s.passes, passes + 1);
        orvek::vhost_task_stop(v);
        EXPECT_EQ(s.kills, 0);
    });
}

TEST(Vhost, StopOfANeverStartedWorkerReturns)
{
    sys_test::in_thread([] {
        owner_state s;
        orvek::vhost_task* v = orvek::vhost_task_create(work_pass, on_kill, &s, "vhost-unused");
        ASSERT_NE(v, nullptr);
        orvek::vhost_task_stop(v);
        EXPECT_EQ(s.passes, 0) << "it left its loop before any work";
        EXPECT_EQ(s.kills, 0);
    });
}

}  // namespace
