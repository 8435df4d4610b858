// mod_timer churn with 10,000 pending timers (moves to random expiries, and
// moves within the same bucket), and hrtimer start/cancel with 0 to 10,000
// other timers queued.
#include <benchmark/benchmark.h>

#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include <cstddef>
#include <ctime>
#include <vector>

namespace {

constexpr unsigned PENDING = 10000;

void nothing(orvek::timer*) {}
orvek::hrtimer_restart hr_nothing(orvek::hrtimer*) { return orvek::HRTIMER_NORESTART; }

// A small generator so every run moves the same timers the same way.
struct lcg {
    unsigned state = 1;
    unsigned next()
    {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
};

void BM_ModTimerChurn(benchmark::State& state)
{
    std::vector<orvek::timer> timers(PENDING);
    lcg rnd;
    for (auto& t : timers) {
        orvek::timer_setup(&t, nothing, 0);
        orvek::mod_timer(&t, orvek::jiffies + 1 + rnd.next() % 100000);
    }
    for (auto _ : state) {
        orvek::timer& t = timers[rnd.next() % PENDING];
        benchmark::DoNotOptimize(orvek::mod_timer(&t, orvek::jiffies + 1 + rnd.next() % 100000));
    }
    for (auto& t : timers)
        orvek::timer_delete(&t);
}

void BM_ModTimerSameBucket(benchmark::State& state)
{
    std::vector<orvek::timer> timers(PENDING);
    lcg rnd;
    for (auto& t : timers) {
        orvek::timer_setup(&t, nothing, 0);
        orvek::mod_timer(&t, orvek::jiffies + 1 + rnd.next() % 100000);
    }
    unsigned i = 0;
    for (auto _ : state) {
        // Above level 0 (nearly all of them), toggling the lowest expiry bit
        // keeps the bucket.
        orvek::timer& t = timers[i++ % PENDING];
        benchmark::DoNotOptimize(orvek::mod_timer(&t, t.expires ^ 1));
    }
    for (auto& t : timers)
        orvek::timer_delete(&t);
}

void BM_HrtimerStartCancel(benchmark::State& state)
{
    std::vector<orvek::hrtimer> queued(size_t(state.range(0)));
    lcg rnd;
    orvek::ktime_t now = orvek::ktime_get();
    for (auto& t : queued) {
        orvek::hrtimer_init(&t, 1, orvek::HRTIMER_MODE_ABS);
        t.callback = hr_nothing;
        orvek::hrtimer_start(&t, now + 1000000000 + orvek::ktime_t(rnd.next()), orvek::HRTIMER_MODE_ABS);
    }
    orvek::hrtimer t;
    orvek::hrtimer_init(&t, 1, orvek::HRTIMER_MODE_ABS);
    t.callback = hr_nothing;
    for (auto _ : state) {
        orvek::hrtimer_start(&t, now + 1000000000 + orvek::ktime_t(rnd.next()), orvek::HRTIMER_MODE_ABS);
        benchmark::DoNotOptimize(orvek::hrtimer_cancel(&t));
    }
    for (auto& q : queued)
        orvek::hrtimer_cancel(&q);
}

BENCHMARK(BM_ModTimerChurn);
BENCHMARK(BM_ModTimerSameBucket);
BENCHMARK(BM_HrtimerStartCancel)->Arg(0)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv)
{
    // The time core as start-up leaves it, on the "jiffies" clocksource.
    orvek::init_timers();
    orvek::hrtimers_init();
    orvek::timekeeping_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
