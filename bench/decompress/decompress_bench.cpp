// Decompression throughput of the embedded libraries, each decoding the
// stream form its kernel caller reads (raw DEFLATE, xz with CRC32, raw
// LZMA1 with the file system's properties, a zstd frame), made by the real
// tools at build time (make-inputs); and, for the libraries whose callers
// also compress, compression with their callers' settings (raw DEFLATE at
// the default level with a 2 KiB window, LZMA1 at level 9 with the file
// system's properties, zstd at level 3). The same program is built against
// the libraries compiled with -O2 and with -Os, so the two runs compare the
// optimisation levels; the byte rate counts uncompressed bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace {

using bytes = std::vector<unsigned char>;

const bytes& input(const char* name)
{
    static std::vector<std::pair<std::string, bytes>> cache;
    for (const auto& [n, b] : cache)
        if (n == name)
            return b;
    std::ifstream f(std::string(ORVEK_BENCH_INPUTS) + "/" + name, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "decompress_bench: no input %s\n", name);
        std::exit(1);
    }
    cache.emplace_back(name, bytes(std::istreambuf_iterator<char>(f), {}));
    return cache.back().second;
}

// Runs `decode` into `out` once per iteration and checks the result once.
template <typename F>
void run(benchmark::State& state, const char* packed_name, F decode)
{
    const bytes& original = input("data.bin");
    const bytes& packed = input(packed_name);
    bytes out(original.size());
    for (auto _ : state) {
        size_t n = decode(packed, out);
        if (n != original.size()) {
            state.SkipWithError("wrong decoded size");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != original)
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original.size()));
}

void* z_alloc(void*, unsigned items, unsigned size) { return std::calloc(items, size); }
void z_free(void*, void* p) { std::free(p); }

void BM_inflate_raw(benchmark::State& state)
{
    run(state, "data.deflate", [](const bytes& in, bytes& out) -> size_t {
        z_stream s{};
        s.zalloc = z_alloc;
        s.zfree = z_free;
        if (inflateInit2(&s, -11) != Z_OK)
            return 0;
        s.next_in = const_cast<unsigned char*>(in.data());
        s.avail_in = unsigned(in.size());
        s.next_out = out.data();
        s.avail_out = unsigned(out.size());
        int ret = inflate(&s, Z_FINISH);
        size_t n = ret == Z_STREAM_END ? s.total_out : 0;
        inflateEnd(&s);
        return n;
    });
}
BENCHMARK(BM_inflate_raw);

size_t lzma_run(lzma_stream& s, const bytes& in, bytes& out)
{
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    size_t n = ret == LZMA_STREAM_END || ret == LZMA_OK ? size_t(s.total_out) : 0;
    lzma_end(&s);
    return n;
}

void BM_xz(benchmark::State& state)
{
    run(state, "data.xz", [](const bytes& in, bytes& out) -> size_t {
        lzma_stream s = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
            return 0;
        return lzma_run(s, in, out);
    });
}
BENCHMARK(BM_xz);

void BM_lzma1_raw(benchmark::State& state)
{
    run(state, "data.lzma1", [](const bytes& in, bytes& out) -> size_t {
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 9);
        opt.dict_size = 8192;
        opt.lc = 0;
        opt.lp = 0;
        opt.pb = 0;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream s = LZMA_STREAM_INIT;
        if (lzma_raw_decoder(&s, filters) != LZMA_OK)
            return 0;
        return lzma_run(s, in, out);
    });
}
BENCHMARK(BM_lzma1_raw);

void BM_zstd(benchmark::State& state)
{
    static ZSTD_DCtx* dctx = ZSTD_createDCtx();
    run(state, "data.zst", [](const bytes& in, bytes& out) -> size_t {
        size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
        return ZSTD_isError(n) ? 0 : n;
    });
}
BENCHMARK(BM_zstd);

// Compresses the original once per iteration with `encode`, which returns
// the compressed size (0 on failure).
template <typename F>
void run_compress(benchmark::State& state, F encode)
{
    const bytes& original = input("data.bin");
    bytes out(original.size() * 2 + 65536);
    for (auto _ : state) {
        if (!encode(original, out)) {
            state.SkipWithError("compression failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original.size()));
}

void BM_deflate_raw_compress(benchmark::State& state)
{
    run_compress(state, [](const bytes& in, bytes& out) -> size_t {
        z_stream s{};
        s.zalloc = z_alloc;
        s.zfree = z_free;
        if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return 0;
        s.next_in = const_cast<unsigned char*>(in.data());
        s.avail_in = unsigned(in.size());
        s.next_out = out.data();
        s.avail_out = unsigned(out.size());
        int ret = deflate(&s, Z_FINISH);
        size_t n = ret == Z_STREAM_END ? s.total_out : 0;
        deflateEnd(&s);
        return n;
    });
}
BENCHMARK(BM_deflate_raw_compress);

void BM_lzma1_raw_compress(benchmark::State& state)
{
    run_compress(state, [](const bytes& in, bytes& out) -> size_t {
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 9);
        opt.dict_size = 8192;
        opt.lc = 0;
        opt.lp = 0;
        opt.pb = 0;
        opt.nice_len = 273;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream s = LZMA_STREAM_INIT;
        if (lzma_raw_encoder(&s, filters) != LZMA_OK)
            return 0;
        s.next_in = in.data();
        s.avail_in = in.size();
        s.next_out = out.data();
        s.avail_out = out.size();
        lzma_ret ret = lzma_code(&s, LZMA_FINISH);
        size_t n = ret == LZMA_STREAM_END ? size_t(s.total_out) : 0;
        lzma_end(&s);
        return n;
    });
}
BENCHMARK(BM_lzma1_raw_compress);

void BM_zstd_compress(benchmark::State& state)
{
    static ZSTD_CCtx* cctx = ZSTD_createCCtx();
    run_compress(state, [](const bytes& in, bytes& out) -> size_t {
        size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), 3);
        return ZSTD_isError(n) ? 0 : n;
    });
}
BENCHMARK(BM_zstd_compress);

}  // namespace

BENCHMARK_MAIN();
