// The round trip of one item on the simulated board, without sanitizers:
// PID 1 queues the item and waits for it (flush), a worker runs it and the
// waiter is woken. The same item on a kthread worker, in the same run, is
// the yardstick: a single thread with no pools, no concurrency management
// and no flush colours. Items per second are round trips per second.
#include <benchmark/benchmark.h>

#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/start.h>
#include <orvek/workqueue.h>

#include <cstdio>
#include <cstdlib>

namespace {

long runs;

void count_work(orvek::work_struct*) { ++runs; }
void count_kthread_work(orvek::kthread_work*) { ++runs; }

void BM_WorkqueueRoundTrip(benchmark::State& state)
{
    orvek::work_struct work;
    orvek::INIT_WORK(&work, count_work);
    runs = 0;
    for (auto _ : state) {
        orvek::queue_work(orvek::system_percpu_wq, &work);
        orvek::flush_work(&work);
    }
    if (runs != long(state.iterations()))
        state.SkipWithError("an item did not run");
    state.SetItemsProcessed(int64_t(state.iterations()));
}

orvek::kthread_worker* kworker;

void BM_KthreadWorkerRoundTrip(benchmark::State& state)
{
    orvek::kthread_work work;
    orvek::kthread_init_work(&work, count_kthread_work);
    runs = 0;
    for (auto _ : state) {
        orvek::kthread_queue_work(kworker, &work);
        orvek::kthread_flush_work(&work);
    }
    if (runs != long(state.iterations()))
        state.SkipWithError("an item did not run");
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_WorkqueueRoundTrip);
BENCHMARK(BM_KthreadWorkerRoundTrip);

void run_benchmarks(void*)
{
    kworker = orvek::kthread_create_worker(0, "bench_kworker");
    if (orvek::IS_ERR(kworker)) {
        std::fprintf(stderr, "bench_workqueue: no kthread worker\n");
        std::abort();
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The benchmarks run as PID 1, which may sleep while the workers run.
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    orvek::host_run_in_kernel(run_benchmarks, nullptr);
    benchmark::Shutdown();
    return 0;
}
