// Worker pools: concurrency management, CPU-intensive items, the worker
// count rules, idle culling, the manager and the rescuers.
#include <cstring>
#include <vector>

#include <orvek/delay.h>
#include <orvek/idr.h>
#include <orvek/rcupdate.h>

#include "wq_support.h"

namespace {

using wq_test::WqTest;

struct probe {
    orvek::work_struct work;
    wq_test::gate* hold = nullptr;
    orvek::task_struct* ran_on = nullptr;
    unsigned long ran_at = 0;
    bool by_rescuer = false;
    int runs = 0;
    int nr_running_after_wake = -1;
    // For the long items: busy time in ms and what was seen meanwhile.
    int busy_ms = 0;
    probe* other = nullptr;
    bool other_ran_meanwhile = false;
    bool marked = false;
};

void probe_fn(orvek::work_struct* work)
{
    auto* p = container_of(work, probe, work);
    p->ran_on = orvek::current;
    p->ran_at = orvek::jiffies;
    p->by_rescuer = orvek::current_is_workqueue_rescuer();
    if (p->hold) {
        p->hold->wait();
        orvek::worker_pool* pool = wq_test::executing_worker(work)->pool;
        unsigned long flags = orvek::spin_lock_irqsave(&pool->lock);
        p->nr_running_after_wake = pool->nr_running;
        orvek::spin_unlock_irqrestore(&pool->lock, flags);
    }
    for (int ms = 0; ms < p->busy_ms; ++ms) {
        orvek::udelay(1000);  // runs on the CPU: virtual time passes, ticks come
        orvek::yield();
        if (p->other && p->other->runs)
            p->other_ran_meanwhile = true;
    }
    if (p->busy_ms)
        p->marked = wq_test::executing_worker(work)->flags & orvek::WORKER_CPU_INTENSIVE;
    ++p->runs;
}

TEST_F(WqTest, SleepingItemLetsTheNextStartOnASecondWorker)
{
    orvek::workqueue* wq = orvek::alloc_workqueue("sleepy", 0, 2);
    ASSERT_NE(wq, nullptr);
    wq_test::gate hold;
    probe a, b;
    a.hold = &hold;
    orvek::INIT_WORK(&a.work, probe_fn);
    orvek::INIT_WORK(&b.work, probe_fn);
    orvek::queue_work(wq, &a.work);
    orvek::queue_work(wq, &b.work);
    wq_test::run_tasks();
    EXPECT_EQ(a.runs, 0) << "the first item sleeps";
    EXPECT_EQ(b.runs, 1) << "the second one ran meanwhile";
    EXPECT_NE(a.ran_on, b.ran_on) << "on another worker";
    hold.open();
    orvek::flush_workqueue(wq);
    EXPECT_EQ(a.nr_running_after_wake, 1) << "the woken worker counts as running again";
    wq_test::destroy(wq);
}

// An item that keeps the CPU for 50 ms, then a short one, with the given
// threshold in microseconds.
struct intensive_case {
    unsigned thresh_us;
    bool marked;
};

class CpuIntensive : public WqTest, public ::testing::WithParamInterface<intensive_case> {};

TEST_P(CpuIntensive, MarkedPastTheThresholdOnly)
{
    const intensive_case& c = GetParam();
    unsigned saved = orvek::wq_cpu_intensive_thresh_us;
    orvek::wq_cpu_intensive_thresh_us = c.thresh_us;
    orvek::workqueue* wq = orvek::alloc_workqueue("hog", 0, 2);
    ASSERT_NE(wq, nullptr);
    probe a, b;
    a.busy_ms = 50;
    a.other = &b;
    orvek::INIT_WORK(&a.work, probe_fn);
    orvek::INIT_WORK(&b.work, probe_fn);
    orvek::queue_work(wq, &a.work);
    orvek::queue_work(wq, &b.work);
    orvek::flush_workqueue(wq);
    orvek::wq_cpu_intensive_thresh_us = saved;
    EXPECT_EQ(a.marked, c.marked);
    EXPECT_EQ(a.other_ran_meanwhile, c.marked) << "the next item starts on another worker once marked";
    if (c.marked) {
        EXPECT_NE(a.ran_on, b.ran_on);
    } else {
        EXPECT_EQ(a.ran_on, b.ran_on) << "one worker runs both in turn";
    }
    wq_test::destroy(wq);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, CpuIntensive,
                         ::testing::Values(intensive_case{10000, true},  // 10 ms
                                           intensive_case{0, false},     // detection off
                                           // 4.29 s: in 32 bits the product would wrap to 704 ns.
                                           intensive_case{4294968, false}));

TEST_F(WqTest, TooManyWorkersTable)
{
    struct {
        int idle, busy;
        bool manager;
        bool too_many;
    } const cases[] = {
        {3, 4, false, true},  // (3 - 2) * 4 >= 4
        {3, 5, false, false},
        {2, 0, false, false},  // two idle workers are always kept
        {2, 4, true, true},    // the manager counts as idle
        {4, 8, false, true},
        {4, 9, false, false},
    };
    for (const auto& c : cases) {
        orvek::worker_pool pool{};
        pool.nr_idle = c.idle;
        // The manager is one of the busy workers by its own count.
        pool.nr_workers = c.idle + c.busy + (c.manager ? 1 : 0);
        pool.flags = c.manager ? orvek::POOL_MANAGER_ACTIVE : 0;
        EXPECT_EQ(orvek::too_many_workers(&pool), c.too_many)
            << c.idle << " idle, " << c.busy << " busy" << (c.manager ? ", manager" : "");
    }
}

TEST_F(WqTest, IdleWorkersAreCulledAfter300Seconds)
{
    orvek::workqueue* wq = wq_test::private_unbound_wq("cull", 5);
    ASSERT_NE(wq, nullptr);
    orvek::worker_pool* pool = wq_test::pool_of(wq);
    wq_test::gate hold;
    std::vector<probe> items(6);
    for (probe& p : items) {
        p.hold = &hold;
        orvek::INIT_WORK(&p.work, probe_fn);
        orvek::queue_work(wq, &p.work);
    }
    wq_test::run_tasks();
    EXPECT_GE(wq_test::counts_of(pool).workers, 6) << "one worker per ready item";
    hold.open();
    orvek::flush_workqueue(wq);
    wq_test::pool_counts before = wq_test::counts_of(pool);
    EXPECT_EQ(before.idle, before.workers);
    wq_test::sleep_ticks(299 * orvek::HZ);
    EXPECT_EQ(wq_test::counts_of(pool).workers, before.workers) << "not yet";
    // The timer wheel holds a 300 s timer at a granularity of 512 jiffies.
    wq_test::sleep_ticks(7 * orvek::HZ);
    wq_test::pool_counts after = wq_test::counts_of(pool);
    EXPECT_EQ(after.workers, 2) << "two idle workers are kept";
    EXPECT_EQ(after.idle, 2);
    wq_test::destroy(wq);
}

TEST_F(WqTest, MaydayLetsTheRescuerRunItemsWhileWorkersCannotBeCreated)
{
    orvek::workqueue* wq = wq_test::private_unbound_wq("resc", 6, orvek::WQ_MEM_RECLAIM);
    ASSERT_NE(wq, nullptr);
    ASSERT_NE(wq->rescuer, nullptr);
    EXPECT_STREQ(wq->rescuer->task->comm, "kworker/R-resc");
    std::vector<wq_test::mayday_run> maydays;
    wq_test::fail_worker_creation = true;
    wq_test::mayday_log = &maydays;
    probe a, b;
    orvek::INIT_WORK(&a.work, probe_fn);
    orvek::INIT_WORK(&b.work, probe_fn);
    unsigned long t0 = orvek::jiffies;
    orvek::queue_work(wq, &a.work);
    wq_test::run_tasks();  // the pool's only worker becomes the manager and fails
    EXPECT_EQ(a.runs, 0);
    wq_test::sleep_ticks(3);  // a timer for jiffy J runs at the tick of J + 1
    EXPECT_EQ(a.runs, 1);
    EXPECT_TRUE(a.by_rescuer);
    ASSERT_FALSE(maydays.empty());
    EXPECT_EQ(maydays[0].expires, t0 + 2) << "the first mayday 2 jiffies after the manager began";
    EXPECT_EQ(a.ran_at, maydays[0].at) << "the rescuer runs the item at once";
    orvek::queue_work(wq, &b.work);
    wq_test::sleep_ticks(11);
    EXPECT_EQ(b.runs, 1);
    EXPECT_TRUE(b.by_rescuer);
    wq_test::sleep_ticks(100);
    ASSERT_GE(maydays.size(), 5u);
    ASSERT_EQ(maydays[1].at, b.ran_at) << "the second mayday brought the rescuer back";
    for (size_t i = 1; i < maydays.size(); ++i)
        EXPECT_EQ(maydays[i].expires, maydays[i - 1].at + 10) << "then every 10: mayday " << i;
    // The manager's next try, 100 jiffies after the first, finds nothing
    // waiting any more: it stops the timer.
    EXPECT_LT(maydays.back().at, t0 + 100 + 10);
    size_t n = maydays.size();
    wq_test::sleep_ticks(50);
    EXPECT_EQ(maydays.size(), n);
    wq_test::fail_worker_creation = false;
    wq_test::mayday_log = nullptr;
    wq_test::destroy(wq);
}

TEST_F(WqTest, WithoutARescuerItemsWaitForAWorker)
{
    orvek::workqueue* wq = wq_test::private_unbound_wq("unrescued", 8);
    ASSERT_NE(wq, nullptr);
    EXPECT_EQ(wq->rescuer, nullptr);
    wq_test::fail_worker_creation = true;
    probe a, b;
    orvek::INIT_WORK(&a.work, probe_fn);
    orvek::INIT_WORK(&b.work, probe_fn);
    unsigned long t0 = orvek::jiffies;
    orvek::queue_work(wq, &a.work);
    orvek::queue_work(wq, &b.work);
    wq_test::sleep_ticks(50);
    EXPECT_EQ(a.runs + b.runs, 0) << "nothing helps";
    wq_test::fail_worker_creation = false;
    wq_test::sleep_ticks(60);
    EXPECT_EQ(a.runs, 1) << "the manager's next try, 100 jiffies after the first";
    EXPECT_EQ(b.runs, 1);
    EXPECT_FALSE(a.by_rescuer);
    EXPECT_GE(a.ran_at, t0 + 100);
    wq_test::destroy(wq);
}

TEST_F(WqTest, WorkerNames)
{
    // The name of a worker of the pool with its id, "" when the pool has
    // none. Earlier tests cull idle workers, and the kernel's own periodic
    // work decides which ones are left, so the per-CPU pools' names are
    // checked on whichever worker the pool has, by its id.
    struct named {
        std::string name;
        int id = -1;
    };
    auto a_name = [](orvek::worker_pool* pool) {
        orvek::mutex_lock(&orvek::wq_pool_attach_mutex);
        named n;
        for (orvek::list_head* l = pool->workers.next; l != &pool->workers; l = l->next) {
            auto* w = container_of(l, orvek::worker, node);
            if (n.id < 0 || w->id < n.id) {
                n.name = w->task->comm;
                n.id = w->id;
            }
        }
        orvek::mutex_unlock(&orvek::wq_pool_attach_mutex);
        return n;
    };
    named normal = a_name(&orvek::cpu_worker_pools[0]), high = a_name(&orvek::cpu_worker_pools[1]);
    ASSERT_GE(normal.id, 0);
    ASSERT_GE(high.id, 0);
    EXPECT_EQ(normal.name, "kworker/0:" + std::to_string(normal.id));
    EXPECT_EQ(high.name, "kworker/0:" + std::to_string(high.id) + "H");
    auto first_name = [&a_name](orvek::worker_pool* pool) {
        named n = a_name(pool);
        return n.id == 0 ? n.name : std::string();
    };
    orvek::workqueue* wq = wq_test::private_unbound_wq("named", 9);
    ASSERT_NE(wq, nullptr);
    orvek::worker_pool* pool = wq_test::pool_of(wq);
    EXPECT_EQ(first_name(pool), "kworker/u" + std::to_string(pool->id) + ":0");
    wq_test::destroy(wq);
}

}  // namespace

namespace {

TEST_F(WqTest, DestroyingTheLastUserOfAPoolFreesIt)
{
    orvek::workqueue* wq = wq_test::private_unbound_wq("lastuser", 13);
    ASSERT_NE(wq, nullptr);
    orvek::worker_pool* pool = wq_test::pool_of(wq);
    int id = pool->id;
    probe p;
    orvek::INIT_WORK(&p.work, probe_fn);
    orvek::queue_work(wq, &p.work);
    orvek::flush_work(&p.work);
    ASSERT_EQ(p.runs, 1);
    ASSERT_EQ(orvek::get_work_pool(&p.work), pool);
    wq_test::destroy(wq);
    orvek::rcu_barrier();
    wq_test::run_tasks();
    orvek::mutex_lock(&orvek::wq_pool_mutex);
    EXPECT_EQ(orvek::idr_find(&orvek::worker_pool_idr, unsigned(id)), nullptr) << "the pool is gone";
    orvek::mutex_unlock(&orvek::wq_pool_mutex);
    EXPECT_EQ(orvek::work_busy(&p.work), 0u) << "an item whose last pool was destroyed";
}

TEST_F(WqTest, ReclaimWorkqueueMadeBeforeTheWorkersGotItsRescuerAtStartUp)
{
    // "slub_flushwq" is made by the late slab set-up, before workqueue_init.
    orvek::workqueue* found = nullptr;
    orvek::mutex_lock(&orvek::wq_pool_mutex);
    for (orvek::list_head* p = orvek::workqueues.next; p != &orvek::workqueues; p = p->next) {
        auto* wq = container_of(p, orvek::workqueue, list);
        if (!std::strcmp(wq->name, "slub_flushwq"))
            found = wq;
    }
    orvek::mutex_unlock(&orvek::wq_pool_mutex);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->rescuer, nullptr);
    EXPECT_STREQ(found->rescuer->task->comm, "kworker/R-slub_") << "cut to the task-name length";
    EXPECT_EQ(orvek::system_wq->rescuer, nullptr) << "no rescuer without WQ_MEM_RECLAIM";
}

}  // namespace

namespace {

std::vector<int>* rescue_order;

struct held_probe : probe {
    explicit held_probe(wq_test::gate* g)
    {
        hold = g;
        orvek::INIT_WORK(&work, probe_fn);
    }
};

struct tagged {
    orvek::work_struct work;
    int tag;
};

void tagged_fn(orvek::work_struct* work)
{
    rescue_order->push_back(container_of(work, tagged, work)->tag);
}

TEST_F(WqTest, RescuerServesTwoPoolWorkqueuesInTurnsOf17)
{
    // Pool 2 exists with one worker; then no worker can be made any more.
    orvek::workqueue* helper = wq_test::private_unbound_wq("cap_helper", 15);
    orvek::workqueue* wq = wq_test::private_unbound_wq("capped", 14, orvek::WQ_MEM_RECLAIM);
    ASSERT_NE(helper, nullptr);
    ASSERT_NE(wq, nullptr);
    wq_test::fail_worker_creation = true;
    std::vector<int> order;
    rescue_order = &order;
    // Pool 2's only worker becomes its manager and fails: the blocked item
    // waits, and pool 2 is in distress.
    wq_test::gate hold;
    held_probe blocker(&hold);
    orvek::queue_work(helper, &blocker.work);
    // Twenty items through the pool workqueue on pool 1.
    std::vector<tagged> items(40);
    for (int i = 0; i < 20; ++i) {
        items[i].tag = 1;
        orvek::INIT_WORK(&items[i].work, tagged_fn);
        orvek::queue_work(wq, &items[i].work);
    }
    wq_test::run_tasks();
    // The workqueue moves to pool 2's attributes: twenty more items go
    // through a new pool workqueue there; the old one keeps its items.
    orvek::workqueue_attrs* attrs = orvek::alloc_workqueue_attrs();
    attrs->nice = 15;
    ASSERT_EQ(orvek::apply_workqueue_attrs(wq, attrs), 0);
    orvek::free_workqueue_attrs(attrs);
    ASSERT_EQ(wq_test::pool_of(wq), wq_test::pool_of(helper));
    for (int i = 20; i < 40; ++i) {
        items[i].tag = 2;
        orvek::INIT_WORK(&items[i].work, tagged_fn);
        orvek::queue_work(wq, &items[i].work);
    }
    wq_test::sleep_ticks(3);
    ASSERT_EQ(order.size(), 40u) << "the rescuer ran them all";
    // Runs of equal tags: 17, 17, 3, 3, alternating.
    std::vector<std::pair<int, int>> runs;
    for (int tag : order) {
        if (runs.empty() || runs.back().first != tag)
            runs.push_back({tag, 0});
        ++runs.back().second;
    }
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].second, 17);
    EXPECT_EQ(runs[1].second, 17);
    EXPECT_EQ(runs[2].second, 3);
    EXPECT_EQ(runs[3].second, 3);
    EXPECT_EQ(runs[0].first, runs[2].first);
    wq_test::fail_worker_creation = false;
    hold.open();
    wq_test::sleep_ticks(110);
    EXPECT_EQ(blocker.runs, 1) << "pool 2's manager made a worker at its next try";
    rescue_order = nullptr;
    wq_test::destroy(wq);
    wq_test::destroy(helper);
}

}  // namespace
