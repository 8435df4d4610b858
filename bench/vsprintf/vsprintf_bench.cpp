// The kernel's snprintf against the host C library's on a typical log line,
// with and without the "%pI4" extension, and on a line of standard
// conversions.
#include <cstdio>

#include <benchmark/benchmark.h>

#include <orvek/sprintf.h>

namespace {

const char* const ifname = "eth0";
// Kept as four bytes in print order: %pI4 is given the array's address, while the dotted cases
// pass the bytes one by one, promoted to int.
const unsigned char addr[4] = {192, 168, 1, 20};

// Formats one line per iteration with a changing counter.
template <typename Format>
void run(benchmark::State& state, Format format)
{
    // The log line with count 12345 is 46 characters plus the terminator, and ten digits of count
    // add only five, so nothing is truncated and whole lines are timed.
    char buf[128];
    unsigned count = 12345;
    for (auto _ : state) {
        benchmark::DoNotOptimize(format(buf, sizeof buf, count++));
        // Makes the stores to buf count as observed, as the line above does for the returned
        // length alone.
        benchmark::ClobberMemory();
    }
}

void BM_kernel_log_line_pI4(benchmark::State& state)
{
    run(state, [](char* buf, size_t size, unsigned n) {
        // The address costs one pointer argument here against four integers in the dotted form;
        // both print 192.168.1.20.
        return orvek::snprintf(buf, size, "%s: port %d: %d packets from %pI4\n", ifname, 3, int(n), addr);
    });
}

void BM_kernel_log_line_dotted(benchmark::State& state)
{
    run(state, [](char* buf, size_t size, unsigned n) {
        return orvek::snprintf(buf, size, "%s: port %d: %d packets from %u.%u.%u.%u\n", ifname, 3, int(n), addr[0],
                               addr[1], addr[2], addr[3]);
    });
}

void BM_host_log_line_dotted(benchmark::State& state)
{
    run(state, [](char* buf, size_t size, unsigned n) {
        // Format and arguments must stay equal to the kernel's dotted case, or the two times stop
        // being comparable.
        return std::snprintf(buf, size, "%s: port %d: %d packets from %u.%u.%u.%u\n", ifname, 3, int(n), addr[0],
                             addr[1], addr[2], addr[3]);
    });
}

void BM_kernel_standard(benchmark::State& state)
{
    run(state, [](char* buf, size_t size, unsigned n) {
        // Covers padding and a value beyond 32 bits: the first line is "[  -42] eth0     deadbeef
        // 123456801357 z".
        return orvek::snprintf(buf, size, "[%5d] %-8s %08x %llu %c", -42, ifname, 0xdeadbeefu,
                               123456789012ull + n, 'z');
    });
}

void BM_host_standard(benchmark::State& state)
{
    run(state, [](char* buf, size_t size, unsigned n) {
        return std::snprintf(buf, size, "[%5d] %-8s %08x %llu %c", -42, ifname, 0xdeadbeefu, 123456789012ull + n,
                             'z');
    });
}

BENCHMARK(BM_kernel_log_line_pI4);
BENCHMARK(BM_kernel_log_line_dotted);
BENCHMARK(BM_host_log_line_dotted);
BENCHMARK(BM_kernel_standard);
BENCHMARK(BM_host_standard);

}  // namespace

BENCHMARK_MAIN();
