// The scheduler on the simulated board, without sanitizers:
// - context switches between two kernel threads that wake each other and
//   sleep (the path of every wait-queue hand-off), and between two that
//   yield to each other; items per second are task switches per second;
// - the wake-up latency of a sleeper that the tick wakes, in virtual time,
//   with the processor idle or busy with a CPU-bound thread that reaches a
//   voluntary preemption point every `step` microseconds, half a step out of
//   phase with the tick: the mean and worst latency, and the share of
//   wake-ups that preempted the CPU-bound thread at its next such point.
#include <benchmark/benchmark.h>

#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Runs a std::function as a kernel thread body.
int run_function(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
}

orvek::task_struct* spawn(std::function<void()>* body, const char* name)
{
    orvek::task_struct* t = orvek::host_test_thread_create(run_function, body, name);
    if (!t) {
        std::fprintf(stderr, "bench_sched: no kernel thread\n");
        std::abort();
    }
    orvek::wake_up_new_task(t);
    return t;
}

void sleep_uninterruptible()
{
    orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
    orvek::schedule();
}

// The benchmark's own task is the idle task: it gives the processor to the
// threads until none is runnable.
void run_until_idle()
{
    if (orvek::test_tsk_need_resched(orvek::current))
        orvek::schedule_idle();
}

// Two threads that pass the processor to each other `budget` times per batch.
struct pair_run {
    orvek::task_struct* thread[2] = {};
    long budget = 0;
    bool stop = false;
};

// Lets both threads of the pair reach their first sleep, then runs one batch
// of `batch` (range(0)) per benchmark iteration by waking the first
// `starters` threads, counting the switches, and finally lets the threads
// end.
void run_batches(benchmark::State& state, pair_run& run, int starters)
{
    run_until_idle();
    orvek::u64 switches = 0;
    for (auto _ : state) {
        orvek::u64 before = orvek::nr_context_switches();
        run.budget = state.range(0);
        for (int i = 0; i < starters; ++i)
            orvek::wake_up_process(run.thread[i]);
        run_until_idle();
        switches += orvek::nr_context_switches() - before;
    }
    state.SetItemsProcessed(int64_t(switches));

    run.stop = true;
    for (orvek::task_struct* t : run.thread)
        orvek::wake_up_process(t);
    run_until_idle();
}

// Each batch wakes thread 0; a thread that runs wakes its peer and sleeps,
// until the batch's budget is spent and both sleep.
void BM_SwitchWakeAndSleep(benchmark::State& state)
{
    pair_run run;
    std::function<void()> bodies[2];
    for (int self = 0; self < 2; ++self) {
        bodies[self] = [&run, self] {
            for (;;) {
                sleep_uninterruptible();
                if (run.stop)
                    return;
                if (run.budget > 0) {
                    --run.budget;
                    orvek::wake_up_process(run.thread[1 - self]);
                }
            }
        };
    }
    run.thread[0] = spawn(&bodies[0], "ping");
    run.thread[1] = spawn(&bodies[1], "pong");
    run_batches(state, run, 1);
}

// Both threads stay runnable and call yield until the batch's budget is spent.
void BM_SwitchYield(benchmark::State& state)
{
    pair_run run;
    std::function<void()> body = [&run] {
        for (;;) {
            sleep_uninterruptible();
            if (run.stop)
                return;
            while (run.budget > 0) {
                --run.budget;
                orvek::yield();
            }
        }
    };
    run.thread[0] = spawn(&body, "yield0");
    run.thread[1] = spawn(&body, "yield1");
    run_batches(state, run, 2);
}

// ---- Wake-up latency in virtual time ---------------------------------------

constexpr unsigned long TB_PER_TICK = orvek::HOST_TB_FREQ / orvek::HZ;

struct latency_run {
    orvek::task_struct* sleeper = nullptr;
    bool waiting = false;
    bool done = false;
    orvek::u64 woken_at = 0;
};

latency_run* latency;  // read by the tick handler
bool tick_enabled;

// The scheduler's part of the 100 Hz tick, on the decrementer without the
// time core (which this benchmark does not start); it also wakes the
// sleeper.
void latency_tick(orvek::clockevent_device*)
{
    orvek::scheduler_tick();
    if (latency && latency->waiting) {
        latency->waiting = false;
        latency->woken_at = orvek::sched_clock();
        orvek::wake_up_process(latency->sleeper);
    }
    if (tick_enabled)
        orvek::decrementer_set_next_event(TB_PER_TICK);
}

// range(0): the CPU-bound thread's step between voluntary preemption points,
// in µs; 0 runs no such thread (the sleeper is woken out of the idle loop).
void BM_WakeUpLatencyVirtual(benchmark::State& state)
{
    constexpr int WAKEUPS = 200;
    const orvek::u64 step_ns = orvek::u64(state.range(0)) * 1000;
    orvek::u64 total = 0, worst = 0, count = 0, at_next_point = 0;

    for (auto _ : state) {
        latency_run run;
        latency = &run;
        std::function<void()> sleeper = [&] {
            for (int i = 0; i < WAKEUPS; ++i) {
                orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
                run.waiting = true;
                orvek::schedule();
                orvek::u64 lat = orvek::sched_clock() - run.woken_at;
                total += lat;
                worst = std::max(worst, lat);
                ++count;
                // Ran at the CPU-bound thread's next preemption point: the
                // wake-up preempted it.
                if (lat <= step_ns)
                    ++at_next_point;
            }
            run.done = true;
        };
        std::function<void()> hog = [&] {
            // Half a step out of phase with the tick, so that the wake-ups
            // fall between the thread's preemption points.
            orvek::host_time_advance_ns(step_ns / 2);
            while (!run.done) {
                orvek::host_time_advance_ns(step_ns);
                orvek::cond_resched();
            }
        };
        run.sleeper = spawn(&sleeper, "sleeper");
        if (step_ns)
            spawn(&hog, "hog");
        tick_enabled = true;
        orvek::decrementer_set_next_event(TB_PER_TICK);
        while (!run.done || orvek::nr_running())
            orvek::do_idle();
        tick_enabled = false;
        orvek::decrementer_shutdown();
        latency = nullptr;
    }
    state.counters["lat_mean_us"] = count ? double(total) / double(count) / 1000.0 : 0.0;
    state.counters["lat_max_us"] = double(worst) / 1000.0;
    state.counters["preempted_pct"] = count ? 100.0 * double(at_next_point) / double(count) : 0.0;
}

BENCHMARK(BM_SwitchWakeAndSleep)->Arg(1000);
BENCHMARK(BM_SwitchYield)->Arg(1000);
BENCHMARK(BM_WakeUpLatencyVirtual)->Arg(0)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    // The scheduler's part of start-up, on the boot task.
    orvek::set_task_stack_end_magic(&orvek::init_task);
    orvek::sched_clock_init();
    orvek::sched_init();
    orvek::decrementers.event_handler = latency_tick;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
