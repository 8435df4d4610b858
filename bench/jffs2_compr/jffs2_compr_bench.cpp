// The JFFS2 compressors on 4 KiB pages: compress (with a page of room, as a
// data node of a page gets) and decompress, for rtime and lzma, over pages of
// four kinds: a binary (this program's own executable), text (the file
// system's sources), zeros and noise. For comparison in the same run, xz's
// raw LZMA1 coder with the compressor's settings, one process per page:
//   xz --format=raw --lzma1=preset=9,dict=8KiB,lc=0,lp=0,pb=0,nice=273
// Bytes processed are the pages' bytes; the label gives the packed share.
//
//   cmake --build build/host --target bench_jffs2_compr
//   build/host/bench/jffs2_compr/bench_jffs2_compr
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/host/platform.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include "jffs2/compr.h"
#include "jffs2/jffs2_fs.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

// Times page-sized compression and decompression through three sets of benchmarks that share
// tables filled before the first of them runs. run_benchmarks sets up the compressors, has
// make_pages cut the inputs and write each one to a temporary file, then packs each page once per
// compressor for the decompression runs. BM_Compress and BM_Decompress work from memory, whereas
// BM_Xz finds its input by kind name and page index, so the file names must be built alike
// wherever they appear.
constexpr u32 PAGE = 4096;
constexpr size_t PAGES = 64;
const char* const kinds[] = {"binary", "text", "zeros", "noise"};

// Indexed by kind in the order of kinds. A kind holds fewer than PAGES pages if its source is
// short.
std::vector<std::vector<u8>> pages[4];
// Payloads per compressor (0 rtime, 1 lzma) and kind; empty where the
// compressor did not fit the page.
std::vector<std::vector<u8>> packed[2][4];
std::string tmpdir;

// A file that cannot be opened yields an empty vector rather than an error, and so adds no pages.
std::vector<u8> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes whole pages only and stops at PAGES. For example, 10000 bytes give two pages, at 0 and
// 4096; the tail from 8192 is dropped because 8192 + 4096 is past the end.
void cut(int kind, const std::vector<u8>& bytes)
{
    for (size_t at = 0; pages[kind].size() < PAGES && at + PAGE <= bytes.size(); at += PAGE)
        pages[kind].emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + PAGE));
}

void make_pages()
{
    cut(0, read_all("/proc/self/exe"));
    std::vector<u8> text;
    const char* files[] = {"nodelist.cpp", "scan.cpp", "readinode.cpp", "summary.cpp", "wbuf.cpp", "nodemgmt.cpp",
                           "erase.cpp", "build.cpp"};
    // The sources are joined before cutting, so a page may span two files and only the final tail
    // is lost.
    for (const char* f : files) {
        std::vector<u8> b = read_all(std::string(ORVEK_SOURCE_DIR) + "/fs/jffs2/" + f);
        text.insert(text.end(), b.begin(), b.end());
    }
    cut(1, text);
    cut(2, std::vector<u8>(PAGE * PAGES, 0));
    // The fixed seed gives the same noise on each run, which keeps results comparable.
    std::mt19937 rnd(7);
    std::vector<u8> noise(PAGE * PAGES);
    for (auto& b : noise)
        b = u8(rnd());
    cut(3, noise);

    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/jffs2_compr_XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    tmpdir = dir;
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < pages[k].size(); i++) {
            std::string path = tmpdir + "/" + kinds[k] + std::to_string(i);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pages[k][i].data()), PAGE);
        }
}

// The same 0 or 1 also indexes packed, so the two must agree.
u8 id_of(int comp) { return comp ? JFFS2_COMPR_LZMA : JFFS2_COMPR_RTIME; }

void BM_Compress(benchmark::State& state)
{
    int comp = int(state.range(0)), kind = int(state.range(1));
    size_t out_bytes = 0, fitted = 0;
    for (auto _ : state) {
        // Reset on each pass, so that the label describes one pass over the pages and not the sum
        // of all iterations.
        out_bytes = fitted = 0;
        for (auto& page : pages[kind]) {
            u8* out = nullptr;
            // Both lengths are passed by address, so they are set afresh for each page.
            u32 dlen = PAGE, clen = PAGE;
            if (jffs2_selected_compress(id_of(comp), page.data(), &out, &dlen, &clen)) {
                out_bytes += clen;
                fitted++;
                kfree(out);
            }
        }
    }
    // Counts pages that did not fit as well, since the attempt on them took time too.
    state.SetBytesProcessed(state.iterations() * (long long)(pages[kind].size() * PAGE));
    char label[96];
    // The share covers only the pages that fitted: 32 pages packed into 65536 bytes give 65536 /
    // 131072, or 50.0%. With none fitted it reads 100.0, which also avoids a division by zero.
    std::snprintf(label, sizeof(label), "%s %s: %zu/%zu pages packed, %.1f%%", comp ? "lzma" : "rtime", kinds[kind],
                  fitted, pages[kind].size(), fitted ? 100.0 * double(out_bytes) / double(fitted * PAGE) : 100.0);
    state.SetLabel(label);
}

void BM_Decompress(benchmark::State& state)
{
    int comp = int(state.range(0)), kind = int(state.range(1));
    std::vector<u8> out(PAGE);
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        for (auto& p : packed[comp][kind]) {
            if (p.empty())
                continue;
            if (jffs2_decompress(nullptr, nullptr, id_of(comp), p.data(), out.data(), u32(p.size()), PAGE))
                state.SkipWithError("decompression failed");
            // Only payloads that exist are counted, so the byte rate below leaves out the skipped
            // pages.
            n++;
        }
    }
    state.SetBytesProcessed(state.iterations() * (long long)(n * PAGE));
    state.SetLabel(std::string(comp ? "lzma " : "rtime ") + kinds[kind] + ": " + std::to_string(n) + " pages");
}

const char* const xz_args = "--format=raw --lzma1=preset=9,dict=8KiB,lc=0,lp=0,pb=0,nice=273";

void BM_Xz(benchmark::State& state)
{
    bool decompress = state.range(0);
    int kind = int(state.range(1));
    for (auto _ : state) {
        for (size_t i = 0; i < pages[kind].size(); i++) {
            std::string page = tmpdir + "/" + kinds[kind] + std::to_string(i);
            // With -c xz writes to standard output and keeps its input file, so the next iteration
            // can read it again.
            std::string cmd = decompress ? std::string(ORVEK_XZ) + " " + xz_args + " -dc " + page + ".xz >/dev/null"
                                         : std::string(ORVEK_XZ) + " " + xz_args + " -c " + page + " >/dev/null";
            if (std::system(cmd.c_str()))
                state.SkipWithError("xz failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * (long long)(pages[kind].size() * PAGE));
    state.SetLabel(std::string(decompress ? "xz -d " : "xz ") + kinds[kind] + ", one process per page");
}

// Registers all eight pairs. For BM_Xz the first number selects compression or decompression
// instead of a compressor.
void args(benchmark::internal::Benchmark* b)
{
    for (int comp = 0; comp < 2; comp++)
        for (int kind = 0; kind < 4; kind++)
            b->Args({comp, kind});
}

BENCHMARK(BM_Compress)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decompress)->Apply(args)->Unit(benchmark::kMicrosecond);
// The work happens in child processes, which this process's own CPU time would miss, hence real
// time. The count is fixed because one iteration starts up to 64 processes.
BENCHMARK(BM_Xz)->Apply(args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void run_benchmarks(void*)
{
    if (jffs2_compressors_init())
        std::abort();
    make_pages();
    for (int comp = 0; comp < 2; comp++)
        for (int kind = 0; kind < 4; kind++)
            for (auto& page : pages[kind]) {
                u8* out = nullptr;
                u32 dlen = PAGE, clen = PAGE;
                std::vector<u8> p;
                // The whole page must have been consumed, because BM_Decompress asks for PAGE
                // bytes back from each payload.
                if (jffs2_selected_compress(id_of(comp), page.data(), &out, &dlen, &clen) && dlen == PAGE) {
                    p.assign(out, out + clen);
                    kfree(out);
                }
                // Pushed even when empty, which keeps the index equal to the page's index in
                // pages.
                packed[comp][kind].push_back(p);
            }
    // xz's own payloads for its decompression runs.
    for (int kind = 0; kind < 4; kind++)
        for (size_t i = 0; i < pages[kind].size(); i++) {
            std::string page = tmpdir + "/" + kinds[kind] + std::to_string(i);
            std::string cmd = std::string(ORVEK_XZ) + " " + xz_args + " -c " + page + " > " + page + ".xz";
            if (std::system(cmd.c_str()))
                std::abort();
        }
    benchmark::RunSpecifiedBenchmarks();
    // BM_Xz reads these files, so they can go only once the benchmarks have finished.
    std::string rm = "rm -rf " + tmpdir;
    (void)std::system(rm.c_str());
    jffs2_compressors_exit();
}

}  // namespace

int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
