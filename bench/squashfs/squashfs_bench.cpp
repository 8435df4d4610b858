// Cold reads of SquashFS images compressed with xz, from a RAM disk without
// latency (its requests complete as soon as the submitter waits): each
// iteration mounts the image afresh, so every byte is read from the disk
// and decompressed. Sequential: every file read whole, 64 KiB per read.
// Random: 4 KiB reads at random 4 KiB-aligned places of the 64 MiB file.
// For comparison in the same run: unsquashfs on one processor extracting
// the image to tmpfs, and its -cat of the 64 MiB file. Wall-clock bytes per
// second are shown as MB/s.
//
//   cmake --build build/host --target bench_squashfs
//   build/host/bench/squashfs/bench_squashfs
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/path.h>
#include <orvek/start.h>
#include <orvek/task_work.h>

#include "ram_mount.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

const char* const images[] = {"b128k", "b1m"};

struct listed {
    std::string name;
    long long size;
};

std::vector<listed> files()
{
    std::ifstream in(std::string(ORVEK_BENCH_IMAGES) + "/files.txt");
    std::vector<listed> out;
    listed e;
    while (in >> e.name >> e.size)
        out.push_back(e);
    return out;
}

std::string image_path(int i) { return std::string(ORVEK_BENCH_IMAGES) + "/" + images[i] + ".sqfs"; }

blockdev_model::ram_disk* disks[2];

void add_disks()
{
    for (int i = 0; i < 2; i++) {
        std::ifstream in(image_path(i), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        blockdev_model::ram_disk_options o;
        o.nr_sectors = (bytes.size() + 8191) / 4096 * 8;
        o.latency = 0;
        disks[i] = new blockdev_model::ram_disk(o);
        std::copy(bytes.begin(), bytes.end(), disks[i]->bytes().begin());
    }
}

void close_now(file* f)
{
    filp_close(f, nullptr);
    task_work_run();
    flush_delayed_fput();
}

std::vector<char> buffer(64 * 1024);

file* open_in(vfsmount* m, const std::string& name)
{
    path root{m, m->mnt_root};
    return file_open_root(&root, name.c_str(), O_RDONLY, 0);
}

long long read_whole(vfsmount* m, const std::string& name)
{
    file* f = open_in(m, name);
    if (IS_ERR(f))
        return -1;
    long long total = 0;
    loff_t pos = 0;
    for (;;) {
        ssize_t n = kernel_read(f, buffer.data(), buffer.size(), &pos);
        if (n <= 0)
            break;
        total += n;
    }
    close_now(f);
    return total;
}

void BM_SquashfsSequential(benchmark::State& state)
{
    int i = int(state.range(0));
    auto list = files();
    long long bytes = 0;
    for (auto _ : state) {
        vfsmount* m = sqfs_test::mount_ram(disks[i]);
        if (IS_ERR(m)) {
            state.SkipWithError("mount failed");
            break;
        }
        for (const listed& e : list) {
            if (read_whole(m, e.name) != e.size)
                state.SkipWithError("short read");
            bytes += e.size;
        }
        sqfs_test::unmount_ram(m);
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(images[i]);
}

void BM_SquashfsRandom4K(benchmark::State& state)
{
    int i = int(state.range(0));
    constexpr int reads = 2048;
    long long bytes = 0;
    for (auto _ : state) {
        vfsmount* m = sqfs_test::mount_ram(disks[i]);
        if (IS_ERR(m)) {
            state.SkipWithError("mount failed");
            break;
        }
        file* f = open_in(m, "big");
        std::mt19937 rng(5);
        for (int n = 0; n < reads; n++) {
            loff_t pos = loff_t(rng() % 16384u) * 4096;
            if (kernel_read(f, buffer.data(), 4096, &pos) != 4096)
                state.SkipWithError("short read");
        }
        bytes += reads * 4096ll;
        close_now(f);
        sqfs_test::unmount_ram(m);
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(images[i]);
}

// The peer: unsquashfs on one processor, its output on tmpfs.
void BM_UnsquashfsExtract(benchmark::State& state)
{
    int i = int(state.range(0));
    long long total = 0;
    for (const listed& e : files())
        total += e.size;
    std::string cmd = std::string(ORVEK_UNSQUASHFS) + " -q -n -processors 1 -f -d /dev/shm/orvek-bench-sqfs " +
                      image_path(i) + " >/dev/null && rm -rf /dev/shm/orvek-bench-sqfs";
    long long bytes = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()))
            state.SkipWithError("unsquashfs failed");
        bytes += total;
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(images[i]);
}

void BM_UnsquashfsCat(benchmark::State& state)
{
    int i = int(state.range(0));
    std::string cmd = std::string(ORVEK_UNSQUASHFS) + " -processors 1 -cat " + image_path(i) + " big >/dev/null";
    long long bytes = 0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()))
            state.SkipWithError("unsquashfs failed");
        bytes += 64ll << 20;
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(images[i]);
}

BENCHMARK(BM_SquashfsSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SquashfsRandom4K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnsquashfsExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnsquashfsCat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_benchmarks(void*)
{
    add_disks();
    benchmark::RunSpecifiedBenchmarks();
    // The disks stay until the process ends.
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
