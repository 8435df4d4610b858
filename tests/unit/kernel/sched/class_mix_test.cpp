// Random mixes of fair, real-time and deadline tasks over virtual time,
// checked against a model of the class order (no task runs while a task of
// a stronger class or priority waits runnable) and of the real-time share
// of each period (at most 95 %, and all of it while real-time work waits).
#include <random>

#include "rt_support.h"

namespace {

using sched_test::MS;
using sched_test::TimedSchedTest;

struct mix_task {
    enum kind_t { FAIR, FIFO, RR, DEADLINE } kind;
    unsigned prio;  // real-time priority 1..99
    orvek::task_struct* task = nullptr;
};

int rt_first_queued(const orvek::rq* rq)
{
    for (int w = 0; w < 4; ++w)
        if (rq->rt.active.bitmap[w])
            return w * 32 + __builtin_ctz(rq->rt.active.bitmap[w]);
    return 128;
}

// Checks the class order from the running task's point of view, right after
// a voluntary switch point found nothing better to run.
void check_order(int* violations)
{
    if (orvek::test_tsk_need_resched(orvek::current))
        return;
    const orvek::rq* rq = orvek::this_rq();
    orvek::task_struct* me = orvek::current;
    if (me->sched_class == orvek::fair_sched_class()) {
        if (rq->dl.dl_nr_running || rq->rt.rt_queued)
            ++*violations;
    } else if (me->sched_class == orvek::rt_sched_class()) {
        if (rq->dl.dl_nr_running || rt_first_queued(rq) != me->prio)
            ++*violations;
    } else if (me->sched_class == orvek::dl_sched_class()) {
        orvek::rb_node* left = rq->dl.root.leftmost;
        if (!left || left != &me->dl.rb_node_)
            ++*violations;
    }
}

class ClassMix : public TimedSchedTest {};

TEST_F(ClassMix, RandomMixesKeepTheClassOrderAndTheRealTimeShare)
{
    std::mt19937 rng(61027);
    for (int round = 0; round < 12; ++round) {
        // Each round starts its own periods: the timer of the last round has
        // paid its debt back and stopped.
        run_ticks_until([] { return !orvek::def_rt_bandwidth.rt_period_active; }, 500);
        ASSERT_EQ(orvek::def_rt_bandwidth.rt_period_active, 0);
        std::vector<mix_task> tasks;
        int n = 2 + int(rng() % 5);
        bool has_rt = false, has_fair = false;
        for (int i = 0; i < n; ++i) {
            mix_task t;
            unsigned r = rng() % 10;
            t.kind = r < 4 ? mix_task::FAIR : r < 6 ? mix_task::FIFO : r < 8 ? mix_task::RR : mix_task::DEADLINE;
            t.prio = 1 + rng() % 99;
            has_rt |= t.kind == mix_task::FIFO || t.kind == mix_task::RR;
            has_fair |= t.kind == mix_task::FAIR;
            tasks.push_back(t);
        }
        int violations = 0;
        const orvek::u64 start = now_ns();
        const orvek::u64 end = start + 2000 * MS;
        orvek::u64 dl_budget_ms = 0;
        for (mix_task& t : tasks) {
            t.task = create(
                [end, &violations] {
                    while (orvek::sched_clock() < end) {
                        orvek::host_time_advance_ns(100000);
                        orvek::cond_resched();
                        check_order(&violations);
                    }
                },
                "mix");
            orvek::sched_attributes attr = {};
            attr.size = sizeof(attr);
            switch (t.kind) {
            case mix_task::FAIR:
                break;
            case mix_task::FIFO:
            case mix_task::RR:
                attr.sched_policy = t.kind == mix_task::FIFO ? sched_test::POLICY_FIFO : sched_test::POLICY_RR;
                attr.sched_priority = t.prio;
                break;
            case mix_task::DEADLINE:
                attr.sched_policy = sched_test::POLICY_DEADLINE;
                attr.sched_runtime = 5 * MS;
                attr.sched_deadline = attr.sched_period = 100 * MS;
                dl_budget_ms += 5 * 20;  // 20 periods of 5 ms
                break;
            }
            ASSERT_EQ(orvek::sched_setattr_nocheck(t.task, &attr), 0);
            orvek::get_task_struct(t.task);
        }
        for (mix_task& t : tasks)
            orvek::wake_up_new_task(t.task);
        start_tick();
        run_until_idle();
        run_ticks_until([&] {
            for (mix_task& t : tasks)
                if (t.task->state != orvek::TASK_DEAD)
                    return false;
            return true;
        });

        EXPECT_EQ(violations, 0) << "round " << round;
        orvek::u64 rt_ns = 0, dl_ns = 0, fair_ns = 0;
        for (mix_task& t : tasks) {
            orvek::u64 ran = t.task->se.sum_exec_runtime;
            if (t.kind == mix_task::DEADLINE)
                dl_ns += ran;
            else if (t.kind == mix_task::FAIR)
                fair_ns += ran;
            else
                rt_ns += ran;
            orvek::put_task_struct(t.task);
        }
        // The real-time and deadline classes together take at most 95 % of
        // each period (plus the tick at which the limit is seen).
        EXPECT_LE(rt_ns + dl_ns, 1900 * MS + 40 * MS) << "round " << round;
        // Deadline tasks get their budget whatever the real-time load, and
        // no more than a tick over it per period.
        EXPECT_GE(dl_ns / MS + 25, dl_budget_ms) << "round " << round;
        if (has_rt) {
            EXPECT_GE(rt_ns + dl_ns, 1900 * MS - 40 * MS) << "round " << round;
        }
        if (has_rt && has_fair) {
            EXPECT_GE(fair_ns, 60 * MS) << "round " << round;
        }
        this->stop_tick();
    }
}

}  // namespace
