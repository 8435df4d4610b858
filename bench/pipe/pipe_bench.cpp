// Ping-pong between two kernel threads on the simulated board, without
// sanitizers: the pinger writes one byte into one pipe and reads the answer
// from a second; the ponger reads and answers. Each round trip is a write
// that wakes the other side and a read that sleeps, on both sides. The
// wait-queue form makes the same hand-off with a flag and a wake-up per
// direction, so the two results of one run show what the pipe (mutex, slot,
// page copy, poll-key wake-up) costs over a plain wake-up.
//
//   cmake --build build/host --target bench_pipe
//   build/host/bench/bench_pipe
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <benchmark/benchmark.h>

#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/start.h>
#include <orvek/wait.h>

#include "../booted_main.h"

namespace {

int run_function(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
}

void spawn(std::function<void()>* body, const char* name)
{
    orvek::task_struct* t = orvek::kthread_create_on_node(run_function, body, -1, "%s", name);
    if (orvek::IS_ERR(t)) {
        std::fprintf(stderr, "bench_pipe: no kernel thread\n");
        std::abort();
    }
    orvek::wake_up_process(t);
}

void make_pipe(orvek::file** ends)
{
    if (orvek::create_pipe_files(ends, 0)) {
        std::fprintf(stderr, "bench_pipe: no pipe\n");
        std::abort();
    }
}

void BM_PipePingPong(benchmark::State& state)
{
    orvek::file* ping[2];
    orvek::file* pong[2];
    make_pipe(ping);
    make_pipe(pong);
    // The ponger answers every byte until it reads the last one, 'q'.
    orvek::completion done;
    orvek::init_completion(&done);
    std::function<void()> ponger = [&] {
        char c;
        while (orvek::__kernel_read(ping[0], &c, 1, nullptr) == 1 && c != 'q')
            orvek::__kernel_write(pong[1], &c, 1, nullptr);
        orvek::complete(&done);
    };
    spawn(&ponger, "pong");
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); i++) {
            char c = 'p';
            orvek::__kernel_write(ping[1], &c, 1, nullptr);
            if (orvek::__kernel_read(pong[0], &c, 1, nullptr) != 1)
                state.SkipWithError("lost a byte");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    char c = 'q';
    orvek::__kernel_write(ping[1], &c, 1, nullptr);
    orvek::wait_for_completion(&done);
    for (orvek::file* f : {ping[0], ping[1], pong[0], pong[1]})
        orvek::fput(f);
}

// The same hand-off over a wait queue and a flag per direction.
void BM_WakeUpPingPong(benchmark::State& state)
{
    bool stop = false;
    bool flag[2] = {};
    orvek::waitqueue_head wq[2];
    for (auto& q : wq)
        orvek::__init_waitqueue_head(&q, "bench", nullptr);
    auto wait_for = [&](int self) {
        orvek::wait_entry e;
        orvek::init_wait_entry(&e, 0);
        for (;;) {
            orvek::prepare_to_wait(&wq[self], &e, orvek::TASK_INTERRUPTIBLE);
            if (flag[self])
                break;
            orvek::schedule();
        }
        orvek::finish_wait(&wq[self], &e);
        flag[self] = false;
    };
    auto post = [&](int other) {
        flag[other] = true;
        orvek::wake_up(&wq[other]);
    };
    orvek::completion done;
    orvek::init_completion(&done);
    std::function<void()> ponger = [&] {
        for (;;) {
            wait_for(1);
            if (stop)
                break;
            post(0);
        }
        orvek::complete(&done);
    };
    spawn(&ponger, "pong");
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); i++) {
            post(1);
            wait_for(0);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    stop = true;
    post(1);
    orvek::wait_for_completion(&done);
}

BENCHMARK(BM_PipePingPong)->Arg(1000);
BENCHMARK(BM_WakeUpPingPong)->Arg(1000);

void run_benchmarks(void*)
{
    if (orvek::init_pipe_fs()) {
        std::fprintf(stderr, "bench_pipe: no pipefs\n");
        std::abort();
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
