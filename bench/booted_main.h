// The start of a benchmark that runs as a task of the simulated board: the
// board boots through its initcalls (every initcall of the library runs, as
// in the unit tests) and the benchmarks run in its kernel.
#pragma once

#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/start.h>

namespace benchboot {

// Boots the board from the tree `dtb` up to `stage` (by default through its
// initcalls) and runs `run` in its kernel; `run` calls
// benchmark::RunSpecifiedBenchmarks.
inline void boot_and_run(void (*run)(void*), const char* dtb, int stage = orvek::BOOT_STAGE_INITCALLS)
{
    orvek::host_boot(dtb, stage);
    orvek::host_run_in_kernel(run, nullptr);
}

// A whole main: the benchmark options, the boot from `dtb` and the run.
inline int main(int argc, char** argv, void (*run)(void*), const char* dtb, int stage = orvek::BOOT_STAGE_INITCALLS)
{
    benchmark::Initialize(&argc, argv);
    boot_and_run(run, dtb, stage);
    benchmark::Shutdown();
    return 0;
}

#ifdef ORVEK_HOST_DTB
// The same from the host's default tree.
inline void boot_and_run(void (*run)(void*)) { boot_and_run(run, ORVEK_HOST_DTB); }
inline int main(int argc, char** argv, void (*run)(void*), int stage = orvek::BOOT_STAGE_INITCALLS)
{
    return main(argc, argv, run, ORVEK_HOST_DTB, stage);
}
#endif

}  // namespace benchboot
