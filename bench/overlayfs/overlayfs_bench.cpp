// Path calls through an overlay four directories deep: stat, and open, one
// 4 KiB read and close, of a file only the lower layer has and of one
// copied up to the upper, against the same calls on the SquashFS lower
// layer mounted alone and on tmpfs, in the same run. The lower image is
// the overlay model tests' one, made by mksquashfs; the disk answers at
// once, and the calls after the first find everything cached.
//
//   cmake --build build/host --target bench_overlayfs
//   build/host/bench/overlayfs/bench_overlayfs
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/rcupdate.h>
#include <orvek/start.h>
#include <orvek/task_work.h>

#include "test_disk.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

struct target {
    const char* label;
    const char* file;
};

// The same file name (a/b/c/d/deep) on every mount; deep2 is the one
// copied up in the overlay.
const target targets[] = {
    {"overlay, lower only", "/ovl/a/b/c/d/deep"},
    {"overlay, copied up", "/ovl/a/b/c/d/deep2"},
    {"squashfs lower", "/sq/a/b/c/d/deep"},
    {"tmpfs", "/tmp/a/b/c/d/deep"},
};

char mount_data[4096];

int mount_with(const char* dev, const char* dir, const char* type, unsigned long flags, const char* options)
{
    std::memset(mount_data, 0, sizeof(mount_data));
    if (options)
        std::strncpy(mount_data, options, sizeof(mount_data) - 1);
    return init_mount(dev, dir, type, flags, options ? mount_data : nullptr);
}

bool write_file(const char* name, size_t len)
{
    file* f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (IS_ERR(f))
        return false;
    std::vector<char> data(len, 'x');
    loff_t pos = 0;
    bool ok = kernel_write(f, data.data(), len, &pos) == ssize_t(len);
    fput(f);
    task_work_run();
    return ok;
}

bool set_up()
{
    std::FILE* in = std::fopen(ORVEK_BENCH_IMAGE, "rb");
    if (!in)
        return false;
    std::vector<u8> image;
    int c;
    while ((c = std::fgetc(in)) != EOF)
        image.push_back(u8(c));
    std::fclose(in);
    disk_test::test_disk_options o;
    o.name = "ovlb0";
    o.nr_sectors = (image.size() + 4095) / 4096 * 8;
    // The disk stays for the life of the board: a static one's destructor
    // would remove it at exit, after the kernel has stopped running.
    auto& disk = *new disk_test::test_disk(o);
    disk.load(image);
    if (disk.add())
        return false;
    for (const char* d : {"/dev", "/sq", "/tmp", "/ovl"})
        init_mkdir(d, 0755);
    init_mknod("/dev/ovlb0", 0x6000 | 0600, new_encode_dev(disk.devt()));
    if (mount_with("/dev/ovlb0", "/sq", "squashfs", MS_RDONLY, nullptr) ||
        mount_with("tmpfs", "/tmp", "tmpfs", 0, "size=16m"))
        return false;
    for (const char* d : {"/tmp/a", "/tmp/a/b", "/tmp/a/b/c", "/tmp/a/b/c/d", "/tmp/u", "/tmp/w"})
        if (init_mkdir(d, 0755))
            return false;
    if (!write_file("/tmp/a/b/c/d/deep", 300))
        return false;
    if (mount_with("overlay", "/ovl", "overlay", 0, "lowerdir=/sq,upperdir=/tmp/u,workdir=/tmp/w"))
        return false;
    // The copy-up of the second file.
    return init_chmod("/ovl/a/b/c/d/deep2", 0640) == 0;
}

void BM_Stat(benchmark::State& state)
{
    const target& t = targets[state.range(0)];
    for (auto _ : state) {
        kstat st;
        if (init_stat(t.file, &st, 0)) {
            state.SkipWithError("stat failed");
            break;
        }
        benchmark::DoNotOptimize(st.ino);
    }
    state.SetLabel(t.label);
}

void BM_OpenReadClose(benchmark::State& state)
{
    const target& t = targets[state.range(0)];
    static char buf[4096];
    unsigned long n = 0;
    for (auto _ : state) {
        file* f = filp_open(t.file, O_RDONLY, 0);
        if (IS_ERR(f)) {
            state.SkipWithError("open failed");
            break;
        }
        loff_t pos = 0;
        if (kernel_read(f, buf, sizeof(buf), &pos) <= 0)
            state.SkipWithError("read failed");
        filp_close(f, nullptr);
        task_work_run();
        // The released files are freed after a grace period, which never
        // ends while the loop holds the CPU in virtual time: let one pass
        // now and then, as between requests.
        if (++n % 4096 == 0) {
            state.PauseTiming();
            rcu_barrier();
            state.ResumeTiming();
        }
    }
    state.SetLabel(t.label);
}

BENCHMARK(BM_Stat)->DenseRange(0, 3);
BENCHMARK(BM_OpenReadClose)->DenseRange(0, 3);

void run_benchmarks(void*)
{
    if (!set_up()) {
        std::fprintf(stderr, "bench_overlayfs: setting up the mounts failed\n");
        return;
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
