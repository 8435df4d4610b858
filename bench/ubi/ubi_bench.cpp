// UBI on the raw NAND chip model (1024 eraseblocks of 128 KiB, 2048-byte
// pages, software Hamming ECC). Attach: a device formatted once is attached
// and detached; beside it, the header reads attach makes (both headers of
// every eraseblock) done straight through the MTD layer. LEB write: a whole
// LEB written to an unmapped LEB, unmapped and its eraseblock erased; beside
// it, the same erase and programs (VID header page and data pages) made
// straight through the MTD layer. Wall-clock time; writes in MB/s.
//
//   cmake --build build/host --target bench_ubi
//   build/host/bench/ubi/bench_ubi
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/start.h>

#include "drivers/mtd/nand/nand_rig.h"
#include "ubi/ubi.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

constexpr u32 BLOCKS = 1024;
nandtest::rig* chip;
mtd_device* mtd;

int attach()
{
    if (__get_mtd_device(mtd))
        std::abort();
    mutex_guard guard(&ubi_devices_mutex);
    int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    if (num < 0)
        std::abort();
    return num;
}

void detach(int num)
{
    mutex_guard guard(&ubi_devices_mutex);
    if (ubi_detach_mtd_dev(num, 0))
        std::abort();
}

void BM_UbiAttach(benchmark::State& state)
{
    for (auto _ : state)
        detach(attach());
    state.SetLabel("1024 PEBs");
}

void BM_ModelHeaderReads(benchmark::State& state)
{
    u8 buf[64];
    for (auto _ : state) {
        for (u32 b = 0; b < BLOCKS; b++) {
            size_t retlen;
            loff_t base = loff_t(b) * mtd->erasesize;
            if (mtd_block_isbad(mtd, base) < 0)
                std::abort();
            (void)mtd_read(mtd, base, 64, &retlen, buf);
            (void)mtd_read(mtd, base + 2048, 64, &retlen, buf);
        }
    }
    state.SetLabel("1024 PEBs");
}

void BM_UbiLebWrite(benchmark::State& state)
{
    int num = attach();
    ubi_device* ubi = ubi_get_device(num);
    ubi_vtbl_record rec = {};
    rec.reserved_pebs = cpu_to_be32(4);
    rec.alignment = cpu_to_be32(1);
    rec.vol_type = UBI_VID_DYNAMIC;
    rec.name_len = cpu_to_be16(5);
    std::memcpy(rec.name, "bench", 5);
    ubi_put_device(ubi);
    if (ubi_change_vtbl_record(ubi, 0, &rec))
        std::abort();
    detach(num);
    num = attach();
    ubi = ubi_get_device(num);
    ubi_volume* vol = ubi->volumes[0];
    std::vector<u8> data = nandtest::pattern(size_t(ubi->leb_size), 3);
    long long bytes = 0;
    for (auto _ : state) {
        if (ubi_eba_write_leb(ubi, vol, 0, data.data(), 0, ubi->leb_size) ||
            ubi_eba_unmap_leb(ubi, vol, 0) || ubi_wl_flush(ubi, UBI_ALL, UBI_ALL))
            std::abort();
        bytes += ubi->leb_size;
    }
    state.SetBytesProcessed(bytes);
    ubi_put_device(ubi);
    detach(num);
}

void BM_ModelLebWrite(benchmark::State& state)
{
    const u32 leb = mtd->erasesize - 4096;
    std::vector<u8> data = nandtest::pattern(leb, 3), hdr(2048, 0x55);
    const loff_t base = loff_t(BLOCKS - 1) * mtd->erasesize;
    long long bytes = 0;
    for (auto _ : state) {
        erase_info ei{u64(base), mtd->erasesize, MTD_FAIL_ADDR_UNKNOWN};
        size_t retlen;
        if (mtd_erase(mtd, &ei) || mtd_write(mtd, base, 2048, &retlen, hdr.data()) ||  // EC header page
            mtd_write(mtd, base + 2048, 2048, &retlen, hdr.data()) ||                   // VID header page
            mtd_write(mtd, base + 4096, leb, &retlen, data.data()))
            std::abort();
        bytes += leb;
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_UbiAttach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelHeaderReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UbiLebWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelLebWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_benchmarks(void*)
{
    nandtest::chip_config c;
    c.g.blocks = BLOCKS;
    chip = new nandtest::rig(c);
    chip->start();
    mtd = chip->mtd();
    mtd->name = "bench-nand";
    if (mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0))
        std::abort();
    // Formatted once: the first attach writes the volume table and erases
    // every other eraseblock.
    int num = attach();
    ubi_device* ubi = ubi_get_device(num);
    if (ubi_wl_flush(ubi, UBI_ALL, UBI_ALL))
        std::abort();
    ubi_put_device(ubi);
    detach(num);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
