// A file-to-file copy on tmpfs, 64 KiB a step over a cached 4 MiB source:
// splice moves the source's cached pages into a pipe as references and
// writes them out of the pipe into the destination; read and write copy the
// same bytes into a kernel buffer and out of it again. Both run in one
// program on the same files; bytes per second are shown as MB/s.
//
//   cmake --build build/host --target bench_splice
//   build/host/bench/splice/bench_splice
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/shmem_fs.h>
#include <orvek/splice.h>
#include <orvek/start.h>

#include "../booted_main.h"

namespace {

constexpr long long file_bytes = 4ll << 20;
constexpr size_t step = 64 * 1024;

orvek::file* in;
orvek::file* out;
orvek::file* pipe_ends[2];

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_splice: %s\n", what);
    std::exit(1);
}

orvek::file* make_file(orvek::vfsmount* m, const char* name)
{
    const orvek::path root = {m, m->mnt_root};
    orvek::file* f = orvek::file_open_root(&root, name, orvek::O_RDWR | orvek::O_CREAT, 0644);
    if (orvek::IS_ERR(f))
        fail("no file");
    return f;
}

void set_up()
{
    if (!orvek::shmem_internal_mount())
        orvek::shmem_init();
    if (orvek::init_pipe_fs())
        fail("no pipefs");
    orvek::fs_type* tmpfs = orvek::get_fs_type("tmpfs");
    if (!tmpfs)
        fail("no tmpfs");
    orvek::vfsmount* m = orvek::vfs_kern_mount(tmpfs, 0, "tmpfs", nullptr);
    if (orvek::IS_ERR(m))
        fail("no tmpfs mount");
    in = make_file(m, "in");
    out = make_file(m, "out");
    if (orvek::create_pipe_files(pipe_ends, 0))
        fail("no pipe");
    std::vector<char> chunk(step);
    for (size_t i = 0; i < step; i++)
        chunk[i] = char(i * 7);
    orvek::loff_t pos = 0;
    while (pos < file_bytes)
        if (orvek::kernel_write(in, chunk.data(), step, &pos) != ssize_t(step))
            fail("set-up write");
    // The destination's pages exist before the first measurement too.
    pos = 0;
    while (pos < file_bytes)
        if (orvek::kernel_write(out, chunk.data(), step, &pos) != ssize_t(step))
            fail("set-up write");
}

void BM_SpliceThroughPipe(benchmark::State& state)
{
    orvek::loff_t ipos = 0, opos = 0;
    for (auto _ : state) {
        orvek::loff_t at = ipos;
        long got = orvek::do_splice(in, &at, pipe_ends[1], nullptr, step, 0);
        if (got != long(step))
            state.SkipWithError("short splice into the pipe");
        long put = 0;
        while (put < got) {
            long n = orvek::do_splice(pipe_ends[0], nullptr, out, &opos, size_t(got - put), 0);
            if (n <= 0) {
                state.SkipWithError("short splice out of the pipe");
                break;
            }
            put += n;
        }
        ipos = (ipos + got) % file_bytes;
        opos %= file_bytes;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step));
}

void BM_ReadWrite(benchmark::State& state)
{
    static std::vector<char> buf(step);
    orvek::loff_t ipos = 0, opos = 0;
    for (auto _ : state) {
        if (orvek::kernel_read(in, buf.data(), step, &ipos) != ssize_t(step))
            state.SkipWithError("short read");
        if (orvek::kernel_write(out, buf.data(), step, &opos) != ssize_t(step))
            state.SkipWithError("short write");
        ipos %= file_bytes;
        opos %= file_bytes;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step));
}

BENCHMARK(BM_SpliceThroughPipe);
BENCHMARK(BM_ReadWrite);

void run_benchmarks(void*)
{
    set_up();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
