// The cost of one pick of the next task by its class, on the simulated
// board without sanitizers: 100 real-time tasks spread over the priority
// lists (a bitmap search and a list head) against 100 fair tasks of equal
// weight (the eligible earliest virtual deadline in the augmented tree).
// The tasks are queued but never run; each iteration picks one and puts it
// back, as a switch that finds the same task would.
#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/hrtimer.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "classes.h"
#include "sched.h"

namespace {

constexpr int QUEUED = 100;

int never_runs(void*) { return 0; }

// QUEUED new tasks, real-time ones with priorities spread over 1..99.
std::vector<orvek::task_struct*> make_tasks(bool realtime)
{
    std::vector<orvek::task_struct*> tasks;
    for (int i = 0; i < QUEUED; ++i) {
        orvek::task_struct* t = orvek::host_test_thread_create(never_runs, nullptr, "queued");
        if (!t) {
            std::fprintf(stderr, "bench_sched_pick: no kernel thread\n");
            std::abort();
        }
        if (realtime) {
            orvek::sched_param sp = {.sched_priority = 1 + (i * 37) % 99};
            if (orvek::sched_setscheduler_nocheck(t, 1 /* FIFO */, &sp)) {
                std::fprintf(stderr, "bench_sched_pick: no FIFO policy\n");
                std::abort();
            }
        }
        tasks.push_back(t);
    }
    return tasks;
}

// Queues the tasks without running them (they stay new).
void queue_all(const std::vector<orvek::task_struct*>& tasks)
{
    unsigned long flags = orvek::local_irq_save();
    for (orvek::task_struct* t : tasks)
        orvek::activate_task(orvek::this_rq(), t, orvek::ENQUEUE_NOCLOCK);
    orvek::local_irq_restore(flags);
}

void dequeue_all(const std::vector<orvek::task_struct*>& tasks)
{
    unsigned long flags = orvek::local_irq_save();
    for (orvek::task_struct* t : tasks)
        orvek::deactivate_task(orvek::this_rq(), t, orvek::DEQUEUE_NOCLOCK);
    orvek::local_irq_restore(flags);
}

void BM_PickRealTime(benchmark::State& state)
{
    static std::vector<orvek::task_struct*> tasks = make_tasks(true);
    queue_all(tasks);
    orvek::rq* rq = orvek::this_rq();
    unsigned long flags = orvek::local_irq_save();
    for (auto _ : state) {
        orvek::task_struct* p = orvek::pick_next_task_rt(rq);
        benchmark::DoNotOptimize(p);
        orvek::put_prev_task_rt(rq, p);
    }
    orvek::local_irq_restore(flags);
    dequeue_all(tasks);
}

void BM_PickFair(benchmark::State& state)
{
    static std::vector<orvek::task_struct*> tasks = make_tasks(false);
    queue_all(tasks);
    orvek::rq* rq = orvek::this_rq();
    unsigned long flags = orvek::local_irq_save();
    for (auto _ : state) {
        orvek::task_struct* p = orvek::__pick_next_task_fair(rq);
        benchmark::DoNotOptimize(p);
        orvek::put_prev_task_fair(rq, p);
    }
    orvek::local_irq_restore(flags);
    dequeue_all(tasks);
}

BENCHMARK(BM_PickRealTime);
BENCHMARK(BM_PickFair);

}  // namespace

int main(int argc, char** argv)
{
    // The scheduler's part of start-up, on the boot task.
    orvek::set_task_stack_end_magic(&orvek::init_task);
    orvek::sched_clock_init();
    orvek::hrtimers_init();
    orvek::sched_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
