// Wait/wake ping-pong between two kernel threads on the simulated board,
// without sanitizers: each round trip is one wake and one sleep on each
// side. The futex form waits on a private word in a user page and wakes it
// with futex_wake; the wait-queue form does the same hand-off over a wait
// queue, so the two results in one run show what the futex layer (key,
// hash, bucket queue, user-word checks) costs over a plain wait queue.
#include <benchmark/benchmark.h>

#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/futex.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "futex.h"

namespace {

constexpr unsigned long UWORD = 0x10000000;
unsigned long pgdir;

int run_function(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return 0;
}

orvek::task_struct* spawn(std::function<void()>* body, const char* name)
{
    orvek::task_struct* t = orvek::host_test_thread_create(run_function, body, name);
    if (!t) {
        std::fprintf(stderr, "bench_futex: no kernel thread\n");
        std::abort();
    }
    t->thread.page_dir = pgdir;
    orvek::wake_up_new_task(t);
    return t;
}

void run_until_idle()
{
    if (orvek::test_tsk_need_resched(orvek::current))
        orvek::schedule_idle();
}

orvek::u32 __user* word(int i) { return reinterpret_cast<orvek::u32 __user*>(UWORD + 64 * unsigned(i)); }

// The futex ping-pong: thread i sleeps while its word is 0; the peer sets
// it to 1 and wakes it. A batch of range(0) round trips per iteration.
void BM_FutexPingPong(benchmark::State& state)
{
    long budget = 0;
    bool stop = false;
    std::function<void()> bodies[2];
    for (int self = 0; self < 2; ++self) {
        bodies[self] = [&, self] {
            for (;;) {
                orvek::u32 v = 0;
                while ((void)orvek::get_user(v, word(self)), v == 0)
                    orvek::futex_wait(word(self), 0, 0, nullptr, orvek::FUTEX_BITSET_MATCH_ANY);
                (void)orvek::put_user(0u, word(self));
                if (stop)
                    return;
                if (self == 1 || budget-- > 0) {
                    (void)orvek::put_user(1u, word(1 - self));
                    orvek::futex_wake(word(1 - self), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY);
                }
            }
        };
    }
    orvek::task_struct* t0 = spawn(&bodies[0], "ping");
    spawn(&bodies[1], "pong");
    (void)t0;
    run_until_idle();
    for (auto _ : state) {
        budget = state.range(0);
        (void)orvek::put_user(1u, word(0));
        orvek::futex_wake(word(0), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY);
        run_until_idle();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    stop = true;
    for (int i = 0; i < 2; ++i) {
        (void)orvek::put_user(1u, word(i));
        orvek::futex_wake(word(i), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY);
    }
    run_until_idle();
}

// The same hand-off over a wait queue and a flag per thread.
void BM_WaitQueuePingPong(benchmark::State& state)
{
    long budget = 0;
    bool stop = false;
    bool flag[2] = {};
    orvek::waitqueue_head wq[2];
    for (auto& q : wq)
        orvek::__init_waitqueue_head(&q, "bench", nullptr);
    std::function<void()> bodies[2];
    for (int self = 0; self < 2; ++self) {
        bodies[self] = [&, self] {
            for (;;) {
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
                if (stop)
                    return;
                if (self == 1 || budget-- > 0) {
                    flag[1 - self] = true;
                    orvek::wake_up(&wq[1 - self]);
                }
            }
        };
    }
    spawn(&bodies[0], "ping");
    spawn(&bodies[1], "pong");
    run_until_idle();
    for (auto _ : state) {
        budget = state.range(0);
        flag[0] = true;
        orvek::wake_up(&wq[0]);
        run_until_idle();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    stop = true;
    for (int i = 0; i < 2; ++i) {
        flag[i] = true;
        orvek::wake_up(&wq[i]);
    }
    run_until_idle();
}

BENCHMARK(BM_FutexPingPong)->Arg(1000);
BENCHMARK(BM_WaitQueuePingPong)->Arg(1000);

}  // namespace

int main(int argc, char** argv)
{
    orvek::set_task_stack_end_magic(&orvek::init_task);
    orvek::sched_clock_init();
    orvek::sched_init();
    orvek::futex_init();
    pgdir = orvek::host_pgdir_alloc();
    if (orvek::host_user_map(pgdir, UWORD, orvek::PAGE_SIZE,
                             orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED)) {
        std::fprintf(stderr, "bench_futex: no user page\n");
        return 1;
    }
    orvek::current->thread.page_dir = pgdir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
