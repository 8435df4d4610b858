// Address-to-name lookup in the kernel's symbol table against a binary
// search over a plain sorted array of the same addresses, at the same random
// text addresses.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/kallsyms.h>

// The table's arrays, absent from the first link of this program.
extern "C" {
[[gnu::weak]] extern const unsigned int kallsyms_num_syms;
[[gnu::weak]] extern const unsigned int kallsyms_relative_base;
[[gnu::weak]] extern const unsigned int kallsyms_offsets[];
extern char etext[];
}

namespace {

std::vector<unsigned long> addresses()
{
    std::vector<unsigned long> out;
    if (!&kallsyms_num_syms)
        return {0, 1};
    for (unsigned i = 0; i < kallsyms_num_syms; ++i)
        out.push_back(kallsyms_relative_base + kallsyms_offsets[i]);
    return out;
}

std::vector<unsigned long> probes(const std::vector<unsigned long>& table)
{
    std::mt19937 rng(1);
    std::vector<unsigned long> out(4096);
    unsigned long lo = table.front(), hi = reinterpret_cast<unsigned long>(etext);
    for (unsigned long& p : out)
        p = lo + rng() % (hi - lo);
    return out;
}

void BM_kallsyms_lookup(benchmark::State& state)
{
    std::vector<unsigned long> at = probes(addresses());
    char name[orvek::KSYM_NAME_LEN];
    size_t i = 0;
    for (auto _ : state) {
        unsigned long size, offset;
        benchmark::DoNotOptimize(
            orvek::kallsyms_lookup_buildid(at[i++ & 4095], &size, &offset, nullptr, nullptr, name));
    }
    state.counters["symbols"] = double(kallsyms_num_syms);
}
BENCHMARK(BM_kallsyms_lookup);

// The same addresses in a plain sorted array; the name is a pointer away.
void BM_sorted_array_lookup(benchmark::State& state)
{
    std::vector<unsigned long> table = addresses();
    std::vector<unsigned long> at = probes(table);
    size_t i = 0;
    for (auto _ : state) {
        auto it = std::upper_bound(table.begin(), table.end(), at[i++ & 4095]);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_sorted_array_lookup);

}  // namespace

BENCHMARK_MAIN();
