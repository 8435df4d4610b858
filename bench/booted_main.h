// The start of a benchmark that runs as a task of the simulated board: the
// board boots through its initcalls (every initcall of the library runs, as
// in the unit tests) and the benchmarks run in its kernel.
#pragma once

#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/start.h>

namespace benchboot {

// Boots the board and runs `run` in its kernel; `run` calls
// benchmark::RunSpecifiedBenchmarks.
inline void boot_and_run(void (*run)(void*))
{
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(run, nullptr);
}

// A whole main: the benchmark options, the boot and the run.
inline int main(int argc, char** argv, void (*run)(void*))
{
    benchmark::Initialize(&argc, argv);
    boot_and_run(run);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchboot
