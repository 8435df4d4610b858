// The fair class over virtual time: CPU shares by weight, yields and the
// rules of wake-up preemption.
#include <climits>
#include <cmath>

#include <orvek/sched/signal.h>

#include "fair_pick.h"
#include "sched.h"
#include "sched_support.h"

namespace {

using sched_test::SchedTest;

struct share_result {
    int nice;
    orvek::u64 runtime = 0;
};

class WeightShares : public SchedTest {
protected:
    // CPU-bound threads of the given nice values run for `seconds` of
    // virtual time; each one's share of it must match its weight's share.
    void expect_shares(std::vector<int> nices, orvek::u64 seconds)
    {
        const orvek::u64 span = seconds * 1000000000ull;
        const orvek::u64 end = orvek::sched_clock() + span;
        std::vector<share_result> results;
        for (int nice : nices)
            results.push_back({nice});
        for (share_result& r : results) {
            orvek::task_struct* t = create([&r, end] {
                while (orvek::sched_clock() < end) {
                    orvek::host_time_advance_ns(100000);
                    orvek::cond_resched();
                }
                r.runtime = orvek::task_sched_runtime(orvek::current);
            });
            orvek::set_user_nice(t, r.nice);
            EXPECT_EQ(orvek::task_nice(t), r.nice);
            orvek::wake_up_new_task(t);
        }
        start_tick();
        run_until_idle();

        double total_weight = 0, total_runtime = 0;
        for (const share_result& r : results) {
            total_weight += orvek::sched_prio_to_weight[r.nice + 20];
            total_runtime += double(r.runtime);
        }
        EXPECT_NEAR(total_runtime, double(span), double(span) / 100);
        for (const share_result& r : results) {
            double want = orvek::sched_prio_to_weight[r.nice + 20] / total_weight;
            double got = double(r.runtime) / total_runtime;
            EXPECT_NEAR(got / want, 1.0, 0.08) << "nice " << r.nice << ": share " << got << ", weight share " << want;
        }
    }
};

TEST_F(WeightShares, ThreadsShareTheCpuInProportionToTheirWeights) { expect_shares({0, 3, 5, -2}, 3); }

TEST_F(WeightShares, TwoThreads) { expect_shares({0, 5}, 3); }

TEST_F(WeightShares, ThreeThreads) { expect_shares({-3, 0, 7}, 3); }

// The lightest of ten gets about 1 % of the time: long enough a run that
// whole ticks of it are many.
TEST_F(WeightShares, TenThreads) { expect_shares({-5, -3, -1, 0, 1, 2, 4, 6, 8, 10}, 30); }

TEST_F(SchedTest, IdlePolicyTaskGetsTheWeightOfThree)
{
    orvek::task_struct* t = create([] {});
    orvek::sched_attributes attr = {};
    attr.sched_policy = sched_test::POLICY_IDLE;
    attr.sched_nice = -10;  // ignored by the idle policy's weight
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    EXPECT_EQ(t->se.load.weight, 3u);
    EXPECT_EQ(t->se.load.inv_weight, 1431655765u);
    orvek::wake_up_new_task(t);
    run_until_idle();
}

TEST_F(SchedTest, AloneAThreadIsNeverReschedudledBySliceExpiry)
{
    bool need_resched_seen = false;
    unsigned long switches = 0;
    const orvek::u64 end = orvek::sched_clock() + 100000000ull;
    spawn([&] {
        while (orvek::sched_clock() < end) {
            orvek::host_time_advance_ns(1000000);
            need_resched_seen |= orvek::test_tsk_need_resched(orvek::current);
        }
        switches = orvek::current->nivcsw + orvek::current->nvcsw;
    });
    start_tick();
    run_until_idle();
    EXPECT_FALSE(need_resched_seen);
    EXPECT_EQ(switches, 0u);
}

TEST_F(SchedTest, RunTimeReachesTheProcessSumOnlyWhileItsTimersRun)
{
    spawn([] {
        orvek::signal_struct* sig = orvek::current->signal;
        orvek::atomic64_t* sum = &sig->cputimer.sum_exec_runtime;
        const unsigned int was_active = sig->posix_cputimers.timers_active;
        sig->posix_cputimers.timers_active = 0;
        const orvek::s64 before = orvek::atomic64_read(sum);
        orvek::host_time_advance_ns(100000);
        orvek::u64 run0 = orvek::task_sched_runtime(orvek::current);
        EXPECT_EQ(orvek::atomic64_read(sum), before) << "no timers, no charge";
        sig->posix_cputimers.timers_active = 1;
        orvek::host_time_advance_ns(100000);
        orvek::u64 run1 = orvek::task_sched_runtime(orvek::current);
        EXPECT_GT(run1, run0);
        EXPECT_EQ(orvek::u64(orvek::atomic64_read(sum) - before), run1 - run0) << "the same charge as the thread's";
        sig->posix_cputimers.timers_active = was_active;
    });
    run_until_idle();
}

TEST_F(SchedTest, SchedYieldHandsTheCpuToTheOtherThread)
{
    std::string trace;
    for (char name : {'a', 'b'}) {
        spawn([&trace, name] {
            for (int i = 0; i < 3; ++i) {
                trace += name;
                EXPECT_EQ(orvek::__do_sys_sched_yield(), 0);
            }
        });
    }
    run_until_idle();
    ASSERT_EQ(trace.size(), 6u);
    for (size_t i = 1; i < trace.size(); ++i)
        EXPECT_NE(trace[i], trace[i - 1]) << trace;
}

// Each switch between two threads moves one into the tree and the other out;
// the queue's weighted sums must then describe exactly the one queued, also
// when the two weigh differently.
// The weighted average of a queue is rounded toward minus infinity for sums
// within and beyond 32 bits, over loads of reference weights (powers of two)
// and over any other load.
TEST(FairAverage, RoundsTowardMinusInfinityForEveryLoad)
{
    const orvek::s64 sums[] = {0,
                               1,
                               -1,
                               2047,
                               -2047,
                               2048,
                               -2048,
                               -2049,
                               0x7FFFFFFF,
                               -0x7FFFFFFF - 1,
                               0x80000000ll,
                               -0x80000001ll,
                               (1ll << 40) + 1,
                               -(1ll << 40) - 1,
                               -(1ll << 40),
                               -(1ll << 62) + 3,
                               (1ll << 62) - 3};
    const orvek::u64 loads[] = {1, 2, 1024, 2048, 4096, 1 << 20, 3, 1039, 3072, 88761 + 1024};
    for (orvek::s64 sum : sums) {
        for (orvek::u64 load : loads) {
            orvek::cfs_rq q;
            orvek::init_cfs_rq(&q);
            q.avg_vruntime = sum;
            q.avg_load = load;
            const orvek::s64 l = orvek::s64(load);
            orvek::s64 floor = sum / l;
            if (sum % l != 0 && sum < 0)
                --floor;
            EXPECT_EQ(orvek::avg_vruntime(&q), q.min_vruntime + orvek::u64(floor)) << sum << " / " << load;
        }
    }
}

TEST_F(SchedTest, QueueSumsFollowTheQueuedThreadAcrossSwitches)
{
    orvek::task_struct* threads[2] = {};
    int checked = 0;
    for (int i = 0; i < 2; ++i) {
        threads[i] = create([&threads, &checked, i] {
            for (int n = 0; n < 20; ++n) {
                orvek::host_time_advance_ns(50000 * (i + 1));
                orvek::task_struct* other = threads[1 - i];
                const orvek::cfs_rq& cfs = orvek::runqueue.cfs;
                if (other->se.on_rq) {
                    EXPECT_EQ(cfs.avg_load, other->se.load.weight);
                    EXPECT_EQ(cfs.avg_vruntime,
                              orvek::s64(other->se.vruntime - cfs.min_vruntime) * orvek::s64(other->se.load.weight));
                    ++checked;
                }
                orvek::__do_sys_sched_yield();
            }
        });
        orvek::set_user_nice(threads[i], i ? 5 : -3);
    }
    for (orvek::task_struct* t : threads)
        orvek::wake_up_new_task(t);
    run_until_idle();
    EXPECT_GT(checked, 20);
}

TEST_F(SchedTest, YieldOfTheOnlyRunnableThreadKeepsIt)
{
    orvek::u64 switches_before = 0, switches_after = 0;
    spawn([&] {
        switches_before = orvek::nr_context_switches();
        orvek::__do_sys_sched_yield();
        switches_after = orvek::nr_context_switches();
    });
    run_until_idle();
    EXPECT_EQ(switches_after, switches_before);
}

struct preempt_case {
    unsigned running_policy;
    unsigned woken_policy;
    bool preempts;
};

class WakeupPreemption : public SchedTest, public ::testing::WithParamInterface<preempt_case> {};

void set_policy(orvek::task_struct* t, unsigned policy)
{
    orvek::sched_attributes attr = {};
    attr.sched_policy = policy;
    ASSERT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
}

TEST_P(WakeupPreemption, FollowsThePolicies)
{
    const preempt_case& c = GetParam();
    orvek::task_struct* sleeper = spawn([] { sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE); });
    run_until_idle();
    ASSERT_EQ(sleeper->on_rq, 0);
    set_policy(sleeper, c.woken_policy);

    bool woke = false, need_resched = true;
    orvek::task_struct* waker = create([&] {
        woke = orvek::wake_up_process(sleeper);
        need_resched = orvek::test_tsk_need_resched(orvek::current);
    });
    set_policy(waker, c.running_policy);
    orvek::wake_up_new_task(waker);
    run_until_idle();
    EXPECT_TRUE(woke);
    EXPECT_EQ(need_resched, c.preempts);
}

INSTANTIATE_TEST_SUITE_P(Policies, WakeupPreemption,
                         ::testing::Values(preempt_case{sched_test::POLICY_NORMAL, sched_test::POLICY_BATCH, false},
                                           preempt_case{sched_test::POLICY_NORMAL, sched_test::POLICY_IDLE, false},
                                           preempt_case{sched_test::POLICY_IDLE, sched_test::POLICY_NORMAL, true},
                                           preempt_case{sched_test::POLICY_IDLE, sched_test::POLICY_BATCH, true},
                                           preempt_case{sched_test::POLICY_IDLE, sched_test::POLICY_IDLE, false}));

TEST_F(SchedTest, SleeperWithPositiveLagRunsBeforeTheThreadThatKeptRunning)
{
    // a computes; b joins, sleeps at once when first picked, and is owed
    // time when a wakes it: the next voluntary switch of a must pick b.
    std::string trace;
    orvek::s64 lag_at_sleep = 0;
    auto compute_ns = [](orvek::u64 ns) {
        for (orvek::u64 end = orvek::sched_clock() + ns; orvek::sched_clock() < end;) {
            orvek::host_time_advance_ns(100000);
            orvek::cond_resched();
        }
    };
    spawn([&] {
        compute_ns(20000000);
        orvek::task_struct* b = spawn([&] {
            trace += 'S';
            sched_test::sleep_in(orvek::TASK_INTERRUPTIBLE);
            trace += 'B';
        });
        while (b->on_rq)
            compute_ns(1000000);
        lag_at_sleep = b->se.vlag;
        compute_ns(50000000);
        EXPECT_EQ(orvek::wake_up_process(b), 1);
        orvek::schedule();
        trace += 'a';
    });
    start_tick();
    run_until_idle();
    EXPECT_GT(lag_at_sleep, 0);
    EXPECT_EQ(trace, "SBa");
}

}  // namespace

namespace {

// The two-entity table of the pick tests: keys and weights at the 32- and
// 64-bit limits around the shortcut's bounds, on a base just below the wrap
// of the clock.
const orvek::s64 two_entity_keys[] = {
    0, 1, -1, 1000, -1000, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0x80000000ll, -0x80000001ll, 1ll << 40, INT64_MAX, INT64_MIN};
const unsigned long two_entity_weights[] = {1, 15, 1024, 88761, 1ul << 29, (1ul << 29) + 1, 1ul << 30, 0x80000000ul, 0};
constexpr orvek::u64 two_entity_base = ~orvek::u64(0) - 4096;

// The queue's sums and the two entities of one case: c the running one, o
// the other, whose deadline lies gap after c's.
void two_entity_case(orvek::cfs_rq* q, orvek::sched_entity* c, orvek::sched_entity* o, orvek::s64 kc, orvek::s64 ko,
                     unsigned long wc, unsigned long wo, orvek::u64 avg, orvek::u64 load, orvek::s64 gap)
{
    using orvek::s64;
    using orvek::u64;
    orvek::init_cfs_rq(q);
    q->min_vruntime = two_entity_base;
    q->avg_vruntime = s64(avg);
    q->avg_load = load;
    *c = {};
    *o = {};
    c->vruntime = two_entity_base + u64(kc);
    o->vruntime = two_entity_base + u64(ko);
    c->load.weight = wc;
    o->load.weight = wo;
    c->deadline = two_entity_base + 7;
    o->deadline = c->deadline + u64(gap);
}

}  // namespace

// The pick beside the running entity with one other queued: wherever the
// shortcut from the two entities' order decides, it decides as the queue's
// sums do, the sum left after taking the other entity included. Keys,
// weights and sums reach the 32- and 64-bit limits, the base lies just
// below the wrap of the clock, and the sums are also given inconsistent.
TEST(PickOfTwo, OrderDecidesAsTheSums)
{
    using orvek::s64;
    using orvek::u64;
    long decided = 0;
    for (s64 kc : two_entity_keys) {
        for (s64 ko : two_entity_keys) {
            for (unsigned long wc : two_entity_weights) {
                for (unsigned long wo : two_entity_weights) {
                    const u64 sum = u64(ko) * u64(wo);
                    for (u64 avg : {sum, sum + 1, sum - 1, u64(0)}) {
                        for (u64 load : {u64(wo), u64(wo) + 1, u64(wo) + (u64(1) << 32)}) {
                            for (s64 gap : {s64(-1), s64(0), s64(1), INT64_MIN}) {
                                orvek::cfs_rq q;
                                orvek::sched_entity c, o;
                                two_entity_case(&q, &c, &o, kc, ko, wc, wo, avg, load, gap);
                                const orvek::two_entity_pick fast = orvek::pick_of_two_by_order(&q, &c, &o);
                                if (fast.pick == orvek::pick_of_two::undecided)
                                    continue;
                                ++decided;
                                const orvek::two_entity_pick full = orvek::pick_of_two_by_sums(&q, &c, &o);
                                ASSERT_EQ(int(fast.pick), int(full.pick))
                                    << kc << " " << ko << " " << wc << " " << wo << " " << avg << " " << load;
                                if (full.pick == orvek::pick_of_two::other) {
                                    ASSERT_EQ(fast.avg_vruntime, full.avg_vruntime) << kc << " " << ko;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // The shortcut decides for every consistent case within its bounds: keys
    // of 32 bits (7 of the table) and weights from 1 to 2^29 (5), each
    // with the four deadline gaps; a key of 0 has its sum, 0, twice.
    EXPECT_EQ(decided, 7 * 7 * 5 * 5 * 4 + 7 * 5 * 5 * 4);
}

// The wake-up's pick with the running entity queued and one node in the
// tree: wherever the shortcut from the two entities' order decides, it finds
// what the search over the tree finds, for both eligibilities, deadlines on
// either side of each other and equal, and a running entity that still has
// the deadline it was picked with or a new one. The table is the one of
// OrderDecidesAsTheSums, inconsistent sums included.
TEST(PickOfTwo, WakeupPickFromTheOrderIsTheSearch)
{
    using orvek::s64;
    using orvek::u64;
    long decided = 0, kept = 0, other_picked = 0;
    for (s64 kc : two_entity_keys) {
        for (s64 ko : two_entity_keys) {
            for (unsigned long wc : two_entity_weights) {
                for (unsigned long wo : two_entity_weights) {
                    const u64 sum = u64(ko) * u64(wo);
                    for (u64 avg : {sum, sum + 1, u64(0)}) {
                        for (u64 load : {u64(wo), u64(wo) + 1, u64(wo) + (u64(1) << 32)}) {
                            for (s64 gap : {s64(-1), s64(0), s64(1), INT64_MIN}) {
                                for (bool same_deadline : {false, true}) {
                                    orvek::cfs_rq q;
                                    orvek::sched_entity c, o;
                                    two_entity_case(&q, &c, &o, kc, ko, wc, wo, avg, load, gap);
                                    o.min_deadline = o.deadline;
                                    c.vlag = same_deadline ? s64(c.deadline) : s64(c.deadline + 1);
                                    c.on_rq = o.on_rq = 1;
                                    o.run_node.parent_colour = orvek::RB_BLACK;
                                    q.tasks_timeline.rb_root.rb_node = &o.run_node;
                                    q.tasks_timeline.leftmost = &o.run_node;
                                    q.curr = &c;
                                    bool is_decided = true;
                                    orvek::sched_entity* fast = orvek::pick_eevdf_of_two(&q, &c, &o, &is_decided);
                                    if (!is_decided) {
                                        EXPECT_EQ(fast, nullptr);
                                        continue;
                                    }
                                    ++decided;
                                    orvek::sched_entity* full = orvek::pick_eevdf_search(&q);
                                    ASSERT_EQ(fast, full) << kc << " " << ko << " " << wc << " " << wo << " " << avg
                                                          << " " << load << " " << gap << " " << same_deadline;
                                    kept += fast == &c;
                                    other_picked += fast == &o;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Decided for every consistent case within the bounds: keys of 32 bits
    // (7 of the table) and weights from 1 to 2^29 (5), each with the four
    // gaps and both deadlines of the running entity; a key of 0 has its sum,
    // 0, twice.
    EXPECT_EQ(decided, (7 * 7 * 5 * 5 * 4 + 7 * 5 * 5 * 4) * 2);
    EXPECT_GT(kept, 0);
    EXPECT_GT(other_picked, 0);
}

// Alone in the queue, the running entity is eligible by the shortcut exactly
// when the full test over the sums says so.
TEST(PickOfTwo, AloneEligibleAsTheSums)
{
    using orvek::s64;
    using orvek::u64;
    const s64 keys[] = {0, 1, -1, 0x7FFFFFFF, -0x80000001ll, 1ll << 40, INT64_MAX, INT64_MIN};
    const unsigned long weights[] = {1, 1024, 88761, 0x7FFFFFFFul, 0x80000000ul, 0xFFFFFFFFul};
    for (s64 kc : keys) {
        for (unsigned long wc : weights) {
            for (s64 avg : {s64(0), s64(1), s64(-1), INT64_MIN}) {
                for (u64 load : {u64(0), u64(1), u64(1) << 32}) {
                    orvek::cfs_rq q;
                    orvek::init_cfs_rq(&q);
                    q.min_vruntime = ~u64(0) - 4096;
                    q.avg_vruntime = avg;
                    q.avg_load = load;
                    orvek::sched_entity c{};
                    c.vruntime = q.min_vruntime + u64(kc);
                    c.load.weight = wc;
                    // avg_vruntime and avg_load with curr's terms, wrapping.
                    const s64 total = s64(u64(avg) + u64(kc) * u64(wc));
                    const long weight = long(orvek::u32(load) + orvek::u32(wc));
                    const bool expected = total >= s64(u64(kc) * u64(s64(weight)));
                    EXPECT_EQ(orvek::alone_eligible(&q, &c), expected) << kc << " " << wc << " " << avg << " " << load;
                }
            }
        }
    }
}
