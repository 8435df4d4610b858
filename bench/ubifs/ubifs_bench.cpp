// UBIFS on the raw NAND chip model (256 eraseblocks of 128 KiB, 2048-byte
// pages, software Hamming ECC), on a UBI volume of 96 LEBs of 126976 bytes.
//
// Sequential write: a 4 MiB file written in 64 KiB steps and synced, on a
// freshly formatted volume each time, with the compressors none and lzo.
// Sequential read: the same file read back after a remount (nothing
// cached). Random overwrite: 256 writes of 4 KiB at distinct random block
// offsets of a file filling 50% or 90% of the space a fresh file system
// reports, then a sync (compressor none). Beside them, in the same run, the
// same 4 MiB through ubi_leb_write into unmapped LEBs, and the I/O units
// mkfs.ubifs's image of the file holds (what flashing the image writes).
//
// Writes report MB/s and write_amp: bytes programmed on the chip (page data,
// without the out-of-band area) per byte written, the UBI headers,
// the index, the journal's own nodes and garbage collection included. The
// file's bytes are text-like lines made by make_bench_image.py, which
// also runs mkfs.ubifs. Wall-clock time.
//
//   cmake --build build/host --target bench_ubifs
//   build/host/bench/ubifs/bench_ubifs
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/statfs.h>
#include <orvek/task_work.h>

#include "drivers/mtd/nand/nand_rig.h"
#include "ubi/ubi.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

constexpr u32 BLOCKS = 256;
constexpr int VOL_LEBS = 96;
constexpr size_t FILE_SIZE = 4 << 20, STEP = 64 << 10, BLOCK = 4096;
constexpr int OVERWRITES = 256;
constexpr const char* MNT = "/mnt/ubifsbench";
constexpr const char* FILE_PATH = "/mnt/ubifsbench/data.bin";
const char* const compressors[] = {"none", "lzo"};

nandtest::rig* chip;
mtd_device* mtd;
int ubi_num = -1;
std::vector<u8> data;  // the file's bytes

// Page data programmed on the chip, counted under the MTD layer.
u64 programmed;
int (*chip_write_oob)(mtd_device*, loff_t, mtd_oob_ops*);

int counting_write_oob(mtd_device* m, loff_t to, mtd_oob_ops* ops)
{
    int err = chip_write_oob(m, to, ops);
    if (ops->datbuf)
        programmed += ops->retlen;
    return err;
}

std::vector<u8> read_host_file(const std::string& name)
{
    std::FILE* in = std::fopen((std::string(ORVEK_BENCH_IMAGES) + "/" + name).c_str(), "rb");
    if (!in || std::fseek(in, 0, SEEK_END))
        std::abort();
    std::vector<u8> out(size_t(std::ftell(in)));
    std::rewind(in);
    if (std::fread(out.data(), 1, out.size(), in) != out.size())
        std::abort();
    std::fclose(in);
    return out;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int attach()
{
    check(!__get_mtd_device(mtd));
    mutex_guard guard(&ubi_devices_mutex);
    int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    check(num >= 0);
    return num;
}

// The chip model records every operation; the benchmarks drop the record
// between runs, outside the timed parts.
void drop_op_log()
{
    chip->log.clear();
    chip->ops_log.clear();
}

// Every LEB of the volume unmapped and its eraseblock erased: the next
// read-write mount formats the volume afresh.
void wipe_volume()
{
    ubi_volume_desc* d = ubi_open_volume(ubi_num, 0, UBI_OPEN_EXCL);
    check(!IS_ERR(d));
    for (int l = 0; l < VOL_LEBS; l++)
        check(!ubi_leb_unmap(d, l));
    ubi_close_volume(d);
    ubi_device* ubi = ubi_get_device(ubi_num);
    check(!ubi_wl_flush(ubi, UBI_ALL, UBI_ALL));
    ubi_put_device(ubi);
    drop_op_log();
}

void mount(const char* compr)
{
    static char opts[4096];
    std::snprintf(opts, sizeof opts, "compr=%s", compr);
    check(!init_mount("ubi0:bench", MNT, "ubifs", 0, opts));
}

void umount()
{
    task_work_run();
    check(!init_umount(MNT, 0));
    task_work_run();
}

file* open_file(int flags)
{
    file* f = filp_open(FILE_PATH, flags, 0644);
    check(!IS_ERR(f));
    return f;
}

void close_file(file* f)
{
    filp_close(f, nullptr);
    task_work_run();
}

// `len` bytes of the file's data from `from` written at `pos`.
void put(file* f, loff_t pos, size_t from, size_t len)
{
    while (len) {
        size_t n = len < STEP ? len : STEP;
        check(kernel_write(f, data.data() + from % data.size(), n, &pos) == ssize_t(n));
        from += n;
        len -= n;
    }
}

void write_whole(size_t size)
{
    file* f = open_file(O_CREAT | O_WRONLY | O_TRUNC);
    put(f, 0, 0, size);
    check(!vfs_fsync(f, 0));
    close_file(f);
}

void report_writes(benchmark::State& state, u64 written, u64 prog)
{
    state.SetBytesProcessed(int64_t(written));
    state.counters["write_amp"] = double(prog) / double(written);
}

void BM_UbifsSeqWrite(benchmark::State& state)
{
    const char* compr = compressors[state.range(0)];
    u64 written = 0, prog = 0;
    for (auto _ : state) {
        state.PauseTiming();
        wipe_volume();
        mount(compr);
        u64 before = programmed;
        state.ResumeTiming();
        write_whole(FILE_SIZE);
        state.PauseTiming();
        prog += programmed - before;
        written += FILE_SIZE;
        umount();
        state.ResumeTiming();
    }
    report_writes(state, written, prog);
    state.SetLabel(compr);
}

void BM_UbifsSeqRead(benchmark::State& state)
{
    const char* compr = compressors[state.range(0)];
    wipe_volume();
    mount(compr);
    write_whole(FILE_SIZE);
    umount();
    std::vector<u8> buf(STEP);
    u64 read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mount(compr);
        state.ResumeTiming();
        file* f = open_file(O_RDONLY);
        loff_t pos = 0;
        for (size_t done = 0; done < FILE_SIZE; done += STEP)
            check(kernel_read(f, buf.data(), STEP, &pos) == ssize_t(STEP));
        close_file(f);
        state.PauseTiming();
        check(std::memcmp(buf.data(), data.data() + FILE_SIZE - STEP, STEP) == 0);
        umount();
        drop_op_log();
        state.ResumeTiming();
        read += FILE_SIZE;
    }
    state.SetBytesProcessed(int64_t(read));
    state.SetLabel(compr);
}

void BM_UbifsRandomOverwrite(benchmark::State& state)
{
    const int fill = int(state.range(0));
    wipe_volume();
    mount("none");
    path p;
    check(!kern_path(MNT, 0, &p));
    kstatfs st{};
    check(!vfs_statfs(&p, &st));
    path_put(&p);
    const size_t size = size_t(st.f_bavail * u64(fill) / 100) * BLOCK;
    write_whole(size);
    std::mt19937 rnd(fill);
    std::vector<size_t> blocks(size / BLOCK);
    for (size_t b = 0; b < blocks.size(); b++)
        blocks[b] = b;
    u64 written = 0, prog = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::shuffle(blocks.begin(), blocks.end(), rnd);  // distinct blocks, each written once
        state.ResumeTiming();
        u64 before = programmed;
        file* f = open_file(O_WRONLY);
        for (int i = 0; i < OVERWRITES; i++) {
            size_t block = blocks[size_t(i)];
            put(f, loff_t(block * BLOCK), block * BLOCK + BLOCK * size_t(i + 1), BLOCK);
        }
        check(!vfs_fsync(f, 0));
        close_file(f);
        prog += programmed - before;
        written += OVERWRITES * BLOCK;
        state.PauseTiming();
        drop_op_log();
        state.ResumeTiming();
    }
    umount();
    report_writes(state, written, prog);
    state.SetLabel(std::to_string(fill) + "% fill, " + std::to_string(size >> 10) + " KiB file");
}

void BM_UbiLebWrite(benchmark::State& state)
{
    u64 written = 0, prog = 0;
    for (auto _ : state) {
        state.PauseTiming();
        wipe_volume();
        ubi_volume_desc* d = ubi_open_volume(ubi_num, 0, UBI_OPEN_RW);
        check(!IS_ERR(d));
        const size_t leb = size_t(d->vol->usable_leb_size);
        u64 before = programmed;
        state.ResumeTiming();
        for (size_t off = 0, l = 0; off < FILE_SIZE; off += leb, l++) {
            size_t n = FILE_SIZE - off < leb ? FILE_SIZE - off : leb;
            check(!ubi_leb_write(d, int(l), data.data() + off, 0, int(n)));
        }
        state.PauseTiming();
        prog += programmed - before;
        written += FILE_SIZE;
        ubi_close_volume(d);
        state.ResumeTiming();
    }
    report_writes(state, written, prog);
}

// The I/O units of mkfs.ubifs's image that hold anything but erased bytes:
// what writing the image into the volume programs.
void BM_MkfsImageUnits(benchmark::State& state)
{
    const char* compr = compressors[state.range(0)];
    std::vector<u8> img = read_host_file(std::string(compr) + ".img");
    const size_t unit = mtd->writesize;
    u64 units = 0;
    for (auto _ : state) {
        units = 0;
        for (size_t off = 0; off < img.size(); off += unit) {
            size_t n = img.size() - off < unit ? img.size() - off : unit;
            for (size_t i = 0; i < n; i++)
                if (img[off + i] != 0xff) {
                    units++;
                    break;
                }
        }
        benchmark::DoNotOptimize(units);
    }
    state.counters["units"] = double(units);
    state.counters["write_amp"] = double(units * unit) / double(FILE_SIZE);
    state.SetLabel(compr);
}

BENCHMARK(BM_UbifsSeqWrite)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UbifsSeqRead)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UbifsRandomOverwrite)->Arg(50)->Arg(90)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UbiLebWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MkfsImageUnits)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void run_benchmarks(void*)
{
    data = read_host_file("tree/data.bin");
    check(data.size() == FILE_SIZE);
    nandtest::chip_config c;
    c.g.blocks = BLOCKS;
    chip = new nandtest::rig(c);
    chip->start();
    mtd = chip->mtd();
    mtd->name = "bench-nand";
    check(!mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0));
    chip_write_oob = mtd->_write_oob;
    check(chip_write_oob != nullptr);
    mtd->_write_oob = counting_write_oob;
    // Formatted by the first attach, which also takes the volume of 96 LEBs.
    ubi_num = attach();
    check(ubi_num == 0);
    ubi_device* ubi = ubi_get_device(ubi_num);
    ubi_mkvol_record req{};
    req.vol_id = 0;
    req.alignment = 1;
    req.bytes = s64(VOL_LEBS) * (mtd->erasesize - 2 * mtd->writesize);
    req.vol_type = UBI_DYNAMIC_VOLUME;
    req.name_len = 5;
    std::strcpy(req.name, "bench");
    {
        mutex_guard guard(&ubi->device_mutex);
        check(!ubi_create_volume(ubi, &req));
    }
    check(!ubi_wl_flush(ubi, UBI_ALL, UBI_ALL));
    ubi_put_device(ubi);
    init_mkdir("/mnt", 0755);
    init_mkdir(MNT, 0755);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
