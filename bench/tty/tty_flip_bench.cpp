// Received bytes through the flip buffer, without sanitizers: PID 1 plays
// the driver (insert and push in bursts of the argument's size), the flip
// work hands the bytes through the port's default client to a discipline
// that takes and discards them. The yardstick in the same run is a kfifo
// carrying the same bursts in and out. Bytes per second are bytes
// delivered per second.
#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/kfifo.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/workqueue.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace orvek;

size_t discarded;

size_t discard_receive_buf2(tty_struct*, const u8*, const u8*, size_t count)
{
    discarded += count;
    return count;
}

const tty_ldisc_ops discard_ops = {.name = "discard", .num = 0, .receive_buf2 = discard_receive_buf2};

tty_driver driver;
tty_port port;
tty_struct* tty;

// A line as the open path leaves it, with the discarding discipline open.
void make_line()
{
    driver.name = "ttyB";
    driver.line_count = 1;
    tty_register_ldisc(&discard_ops);
    tty_port_init(&port);
    tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    refcount_set(&tty->kref, 1);
    __init_ldsem(&tty->ldisc_sem, "&tty->ldisc_sem", nullptr);
    mutex_init(&tty->legacy_mutex);
    init_rwsem(&tty->termios_rwsem);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    tty->driver = &driver;
    tty->port = &port;
    if (tty_ldisc_init(tty) || tty_ldisc_setup(tty, nullptr)) {
        std::fprintf(stderr, "bench_tty_flip: no discipline\n");
        std::abort();
    }
    port.itty = tty;
}

void BM_FlipInsertToDiscipline(benchmark::State& state)
{
    const size_t burst = size_t(state.range(0));
    std::vector<u8> data(burst, 'x');
    discarded = 0;
    for (auto _ : state) {
        size_t n = tty_insert_flip_string(&port, data.data(), burst);
        tty_flip_buffer_push(&port);
        tty_buffer_flush_work(&port);
        if (n != burst) {
            state.SkipWithError("the flip buffer dropped bytes");
            break;
        }
    }
    if (discarded != burst * size_t(state.iterations()))
        state.SkipWithError("bytes did not reach the discipline");
    state.SetBytesProcessed(int64_t(discarded));
}

void BM_KfifoCopy(benchmark::State& state)
{
    const size_t burst = size_t(state.range(0));
    std::vector<u8> data(burst, 'x'), out(burst);
    kfifo fifo;
    if (__kfifo_alloc(&fifo, 8192, 1, GFP_KERNEL)) {
        state.SkipWithError("no kfifo");
        return;
    }
    size_t moved = 0;
    for (auto _ : state) {
        __kfifo_in(&fifo, data.data(), unsigned(burst));
        moved += __kfifo_out(&fifo, out.data(), unsigned(burst));
        benchmark::DoNotOptimize(out.data());
    }
    __kfifo_free(&fifo);
    state.SetBytesProcessed(int64_t(moved));
}

BENCHMARK(BM_FlipInsertToDiscipline)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_KfifoCopy)->Arg(16)->Arg(256)->Arg(4096);

void run_benchmarks(void*)
{
    make_line();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // PID 1 may sleep while the flip work runs.
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    orvek::host_run_in_kernel(run_benchmarks, nullptr);
    benchmark::Shutdown();
    return 0;
}
