// Workqueue tests on the booted board: the tests run as PID 1 once the
// initcalls have run, a 100 Hz decrementer tick drives virtual time, and
// creating a worker thread can be made to fail.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/jiffies.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "workqueue_internal.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace wq_test {

// While set, creating a thread named "kworker/..." other than a rescuer
// fails with -ENOMEM (see the link-time wrapper in wq_main.cpp).
inline bool fail_worker_creation;
// Each run of a pool's mayday timer, while recorded: when it ran and the
// expiry it was armed for.
struct mayday_run {
    unsigned long at, expires;
};
inline std::vector<mayday_run>* mayday_log;

// Lets every runnable task run.
inline void run_tasks() { wq_boot::run_queued_work(); }

// PID 1 sleeps for n ticks of virtual time; whatever they wake runs. The
// sleep goes in steps short enough for the timer wheel's finest level, so
// that it ends on time (a long time-out is kept at a coarser granularity).
inline void sleep_ticks(long n)
{
    unsigned long until = orvek::jiffies + (unsigned long)n;
    for (long left = n; left > 0; left = long(until - orvek::jiffies))
        orvek::schedule_timeout_uninterruptible(left < 50 ? left : 50);
    run_tasks();
}

// A gate that work items wait at until the test opens it.
struct gate {
    orvek::completion done;
    gate() { orvek::init_completion(&done); }
    void wait() { orvek::wait_for_completion(&done); }
    void open() { orvek::complete_all(&done); }
};

// The worker executing the item now, or null.
inline orvek::worker* executing_worker(orvek::work_struct* work)
{
    orvek::worker_pool* pool = orvek::get_work_pool(work);
    if (!pool)
        return nullptr;
    unsigned long flags = orvek::spin_lock_irqsave(&pool->lock);
    orvek::worker* w = orvek::find_worker_executing_work(pool, work);
    orvek::spin_unlock_irqrestore(&pool->lock, flags);
    return w;
}

// The pool items queued on wq now run on.
inline orvek::worker_pool* pool_of(orvek::workqueue* wq) { return wq->cpu_pwq->pool; }

// Pool counters read under the pool lock.
struct pool_counts {
    int workers, idle;
};
inline pool_counts counts_of(orvek::worker_pool* pool)
{
    unsigned long flags = orvek::spin_lock_irqsave(&pool->lock);
    pool_counts c = {pool->nr_workers, pool->nr_idle};
    orvek::spin_unlock_irqrestore(&pool->lock, flags);
    return c;
}

// An unbound workqueue with a nice value of its own, so that it has a pool
// that no other workqueue uses.
inline orvek::workqueue* private_unbound_wq(const char* name, int nice, unsigned flags = 0)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("%s", orvek::WQ_UNBOUND | flags, 0, name);
    if (!wq)
        return nullptr;
    orvek::workqueue_attrs* attrs = orvek::alloc_workqueue_attrs();
    attrs->nice = nice;
    int err = orvek::apply_workqueue_attrs(wq, attrs);
    orvek::free_workqueue_attrs(attrs);
    EXPECT_EQ(err, 0);
    return wq;
}

// Destroys the workqueue and lets the release of its records run.
inline void destroy(orvek::workqueue* wq)
{
    orvek::destroy_workqueue(wq);
    run_tasks();
}

// How "%ps" prints a function pointer.
inline std::string ps(void* fn)
{
    char buf[128];
    orvek::snprintf(buf, sizeof buf, "%ps", fn);
    return buf;
}

class WqTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        fail_worker_creation = false;
        mayday_log = nullptr;
        run_tasks();
    }
};

}  // namespace wq_test
