// Mounting an 8 MiB JFFS2 image from a NOR chip model through the mount-time
// build, and releasing it: once through the image's erase-block summaries,
// once by a full scan of the same image with its summary markers wiped. For
// comparison in the same run: jffs2dump -b reading the image file.
//
//   cmake --build build/host --target bench_jffs2
//   build/host/bench/jffs2/bench_jffs2
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include "jffs2/nodelist.h"
#include "mtd/flash_model/flash_model.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

constexpr u32 ES = 0x10000;
const std::string image = std::string(ORVEK_BENCH_IMAGES) + "/sum.img";

std::vector<u8> summarised, wiped;

void load_images()
{
    std::ifstream in(image, std::ios::binary);
    summarised.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    wiped = summarised;
    for (size_t b = 0; b + ES <= wiped.size(); b += ES) {
        jffs2_sum_marker sm;
        std::memcpy(&sm, &wiped[b + ES - 8], 8);
        if (je32_to_cpu(sm.magic) == JFFS2_SUM_MAGIC)
            std::memset(&wiped[b + ES - 8], 0, 8);
    }
}

void BM_Jffs2Mount(benchmark::State& state)
{
    const std::vector<u8>& medium = state.range(0) ? wiped : summarised;
    flash_model::chip chip(flash_model::nor(medium.size(), ES));
    for (auto _ : state) {
        state.PauseTiming();
        chip.load_image(medium);
        jffs2_sb_info c{};
        c.mtd = &chip.mtd;
        c.sector_size = ES;
        c.flash_size = u32(medium.size());
        c.cleanmarker_size = sizeof(jffs2_node_header);
        c.read_only = true;
        c.inocache_hashsize = 128;
        c.inocache_list = static_cast<jffs2_inode_cache**>(kzalloc(sizeof(void*) * 128, GFP_KERNEL));
        jffs2_init_sb_info(&c);
        state.ResumeTiming();
        if (jffs2_do_mount_fs(&c))
            state.SkipWithError("mount failed");
        else
            jffs2_release_mount(&c);
        kfree(c.inocache_list);
    }
    state.SetBytesProcessed(state.iterations() * (long long)medium.size());
    state.SetLabel(state.range(0) ? "full scan" : "summaries");
}

void BM_Jffs2dump(benchmark::State& state)
{
    std::string cmd = std::string(ORVEK_JFFS2DUMP) + " -b " + image + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()))
            state.SkipWithError("jffs2dump failed");
    }
    state.SetBytesProcessed(state.iterations() * (long long)summarised.size());
}

BENCHMARK(BM_Jffs2Mount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jffs2dump)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_benchmarks(void*)
{
    load_images();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
