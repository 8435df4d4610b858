// The kernel's snprintf against the host C library's on a typical log line,
// with and without the "%pI4" extension.
#include <cstdio>

#include <benchmark/benchmark.h>

#include <orvek/sprintf.h>

namespace {

const char* const ifname = "eth0";
const unsigned char addr[4] = {192, 168, 1, 20};

void BM_kernel_log_line_pI4(benchmark::State& state)
{
    char buf[128];
    int port = 3, count = 12345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvek::snprintf(buf, sizeof buf, "%s: port %d: %d packets from %pI4\n", ifname,
                                                 port, count, addr));
        benchmark::ClobberMemory();
        ++count;
    }
}

void BM_host_log_line_dotted(benchmark::State& state)
{
    char buf[128];
    int port = 3, count = 12345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%s: port %d: %d packets from %u.%u.%u.%u\n",
                                               ifname, port, count, addr[0], addr[1], addr[2], addr[3]));
        benchmark::ClobberMemory();
        ++count;
    }
}

void BM_kernel_log_line_dotted(benchmark::State& state)
{
    char buf[128];
    int port = 3, count = 12345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvek::snprintf(buf, sizeof buf, "%s: port %d: %d packets from %u.%u.%u.%u\n",
                                                 ifname, port, count, addr[0], addr[1], addr[2], addr[3]));
        benchmark::ClobberMemory();
        ++count;
    }
}

void BM_kernel_standard(benchmark::State& state)
{
    char buf[128];
    unsigned long long big = 123456789012ull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvek::snprintf(buf, sizeof buf, "[%5d] %-8s %08x %llu %c", -42, ifname, 0xdeadbeefu, big, 'z'));
        benchmark::ClobberMemory();
        ++big;
    }
}

void BM_host_standard(benchmark::State& state)
{
    char buf[128];
    unsigned long long big = 123456789012ull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::snprintf(buf, sizeof buf, "[%5d] %-8s %08x %llu %c", -42, ifname, 0xdeadbeefu, big, 'z'));
        benchmark::ClobberMemory();
        ++big;
    }
}

BENCHMARK(BM_kernel_log_line_pI4);
BENCHMARK(BM_kernel_log_line_dotted);
BENCHMARK(BM_host_log_line_dotted);
BENCHMARK(BM_kernel_standard);
BENCHMARK(BM_host_standard);

}  // namespace

BENCHMARK_MAIN();
