// The LZO library on 4 KiB blocks, the file system's data-node size: the
// bounded LZO1X-1 compressor and the safe decoder over a mixed corpus
// (text, this program's own machine code, random bytes and zero pages),
// and lzo-rle against plain LZO1X on zero-heavy pages. The byte rate
// counts uncompressed bytes; "ratio" is compressed over uncompressed size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <orvek/lzo.h>

namespace {

using bytes = std::vector<unsigned char>;
constexpr size_t BLOCK = 4096;

// Builds the corpus in four runs: 256 KiB of words, up to 256 KiB of the executable, 64 KiB of
// random bytes and 64 KiB of zeros. The fixed seed gives the same text in each run, so ratios can
// be compared as long as the executable is unchanged.
bytes mixed_corpus()
{
    bytes b;
    static const char* const words[] = {"flash ", "erase ", "block ", "node ", "inode ", "page ", "journal ", "\n"};
    std::mt19937 rng(11);
    while (b.size() < 256 * 1024)
        for (const char* w = words[rng() % 8]; *w; ++w)
            b.push_back((unsigned char)*w);
    std::ifstream self("/proc/self/exe", std::ios::binary);
    bytes code(256 * 1024);
    self.read(reinterpret_cast<char*>(code.data()), std::streamsize(code.size()));
    // Keeps only what was read. If the file could not be opened, gcount() is 0 and the corpus
    // simply has no machine code.
    code.resize(size_t(self.gcount()));
    b.insert(b.end(), code.begin(), code.end());
    for (size_t i = 0; i < 64 * 1024; ++i)
        b.push_back((unsigned char)rng());
    b.resize(b.size() + 64 * 1024, 0);
    // The text can overshoot 256 KiB by up to 7 bytes, since a whole word is added at a time, and
    // the code may be any length. Rounding down drops the odd tail from the zeros, so the loops
    // that step by BLOCK never read past the end.
    b.resize(b.size() / BLOCK * BLOCK);
    return b;
}

// Pages of zeros with a few scattered words, as sparse file data is.
bytes zero_pages()
{
    bytes b(64 * BLOCK, 0);
    std::mt19937 rng(12);
    for (size_t page = 0; page < 64; ++page)
        for (int i = 0; i < 16; ++i) {
            // The offset is 0 to 4091, so the four bytes written end at 4094 at the latest and
            // stay inside their page. Offsets are unaligned and two words may overlap.
            size_t at = page * BLOCK + rng() % (BLOCK - 4);
            for (int j = 0; j < 4; ++j)
                b[at + j] = (unsigned char)rng();
        }
    return b;
}

const bytes& corpus(bool zeros)
{
    // Both corpora are built on the first call, whichever is asked for, and live until exit, so
    // callers may hold the reference.
    static const bytes mixed = mixed_corpus(), sparse = zero_pages();
    return zeros ? sparse : mixed;
}

struct packed_blocks {
    std::vector<bytes> blocks;
    size_t total = 0;
};

// Compresses each block on its own, so that entry i of the result decodes to the input at i *
// BLOCK. The benchmarks call it outside their timed loops.
packed_blocks compress_all(const bytes& in, int version)
{
    // LZO1X_1_MEM_COMPRESS is divided by 2 because it counts bytes and the elements are two bytes
    // wide. The static buffer is shared by all calls, so they must not run concurrently.
    static std::vector<unsigned short> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2);
    packed_blocks p;
    for (size_t at = 0; at < in.size(); at += BLOCK) {
        bytes out(orvek::lzo1x_worst_compress(BLOCK));
        // Passed in as the capacity of out, and overwritten with the compressed size.
        size_t len = out.size();
        if (orvek::lzogeneric1x_1_compress_safe(in.data() + at, BLOCK, out.data(), &len, wrkmem.data(), version)) {
            std::fprintf(stderr, "lzo_bench: compression failed\n");
            std::exit(1);
        }
        out.resize(len);
        p.total += len;
        p.blocks.push_back(out);
    }
    return p;
}

// The result of each call is not checked: a block that does not fit in BLOCK bytes may be refused,
// and the attempt still counts as work done. The ratio comes from compress_all, whose larger
// buffers also hold blocks that grow.
void compress(benchmark::State& state, bool zeros, int version)
{
    const bytes& in = corpus(zeros);
    std::vector<unsigned short> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2);
    // The capacity a caller that stores incompressible nodes plain gives.
    bytes out(BLOCK);
    for (auto _ : state) {
        for (size_t at = 0; at < in.size(); at += BLOCK) {
            size_t len = out.size();
            benchmark::DoNotOptimize(
                orvek::lzogeneric1x_1_compress_safe(in.data() + at, BLOCK, out.data(), &len, wrkmem.data(), version));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(compress_all(in, version).total) / double(in.size());
}

void decompress(benchmark::State& state, bool zeros, int version)
{
    const bytes& in = corpus(zeros);
    const packed_blocks p = compress_all(in, version);
    bytes out(BLOCK);
    for (auto _ : state) {
        for (size_t i = 0; i < p.blocks.size(); ++i) {
            size_t len = out.size();
            int ret = orvek::lzo1x_decompress_safe(p.blocks[i].data(), p.blocks[i].size(), out.data(), &len);
            // The comparison is inside the timed loop, so its cost is part of the reported rate.
            if (ret || len != BLOCK || std::memcmp(out.data(), in.data() + i * BLOCK, BLOCK)) {
                state.SkipWithError("a block did not decode to its input");
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(p.total) / double(in.size());
}

// In these wrappers the last argument picks the format: 0 is plain LZO1X, 1 is lzo-rle.
void BM_lzo1x_1_compress_safe_mixed(benchmark::State& s) { compress(s, false, 0); }
void BM_lzo1x_decompress_safe_mixed(benchmark::State& s) { decompress(s, false, 0); }
void BM_lzo1x_1_compress_safe_zero_pages(benchmark::State& s) { compress(s, true, 0); }
void BM_lzorle1x_1_compress_safe_zero_pages(benchmark::State& s) { compress(s, true, 1); }
void BM_lzo1x_decompress_safe_zero_pages(benchmark::State& s) { decompress(s, true, 0); }
void BM_lzo1x_decompress_safe_zero_pages_rle(benchmark::State& s) { decompress(s, true, 1); }

BENCHMARK(BM_lzo1x_1_compress_safe_mixed);
BENCHMARK(BM_lzo1x_decompress_safe_mixed);
BENCHMARK(BM_lzo1x_1_compress_safe_zero_pages);
BENCHMARK(BM_lzorle1x_1_compress_safe_zero_pages);
BENCHMARK(BM_lzo1x_decompress_safe_zero_pages);
BENCHMARK(BM_lzo1x_decompress_safe_zero_pages_rle);

}  // namespace

BENCHMARK_MAIN();
