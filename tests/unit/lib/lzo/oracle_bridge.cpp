// The corpus, the exact-size buffers and the bridge to lzo_oracle.py.
#include <fstream>
#include <memory>
#include <random>

#include "lzo_test_support.h"
#include "support/python_oracle.h"

namespace lzo_test {

namespace {

// Builds the test inputs once, on first use, and hands them out by reference. The generators use
// fixed seeds, so they give the same bytes on each run; only the executable image changes with the
// build. The two codec wrappers run the library on heap buffers and return what it produced, while
// the oracle functions carry the same data to the Python script as hex.
bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& c : b)
        c = std::uint8_t(rng());
    return b;
}

bytes text(size_t n)
{
    static const char* const words[] = {"flash ", "erase ", "block ", "node ", "inode ", "page ",
                                        "journal ", "orvek ", "leb ", "\n"};
    std::mt19937 rng(7);
    bytes b;
    // The size is checked in both loops, so the last word is cut where needed and the result is
    // exactly n bytes.
    while (b.size() < n)
        for (const char* w = words[rng() % 10]; *w && b.size() < n; ++w)
            b.push_back(std::uint8_t(*w));
    return b;
}

// Random bytes, then a copy of their first part at exactly `distance`.
bytes repeat_at(size_t distance, size_t len)
{
    bytes b = random_bytes(distance, unsigned(distance));
    b.insert(b.end(), b.begin(), b.begin() + len);
    bytes tail = random_bytes(100, 99);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The start of this test's own executable.
bytes elf_image(size_t n)
{
    std::ifstream f("/proc/self/exe", std::ios::binary);
    bytes b(n);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
    // An executable shorter than n gives a shorter sample instead of a zero-filled tail.
    b.resize(size_t(f.gcount()));
    return b;
}

std::vector<sample> make_corpus()
{
    std::vector<sample> c;
    c.push_back({"empty", {}});
    for (size_t n = 1; n <= 20; ++n)
        c.push_back({"short" + std::to_string(n), random_bytes(n, unsigned(n))});
    c.push_back({"zeros4096", bytes(4096, 0)});
    c.push_back({"zeros100000", bytes(100000, 0)});
    c.push_back({"text", text(150000)});
    c.push_back({"elf", elf_image(200000)});
    c.push_back({"random", random_bytes(70000, 1)});
    for (size_t n : {49151u, 49152u, 49153u, 98303u, 98304u, 98305u}) {
        // The overwritten range 49100 to 49199 straddles 49152; at n = 49151 only its first 51
        // bytes exist. The multiplier is odd, so the 100 values are all different.
        bytes b = text(n);
        // Incompressible stretches keep the pending literals long across
        // block ends.
        for (size_t i = 49100; i < 49200 && i < n; ++i)
            b[i] = std::uint8_t(i * 131 + 17);
        c.push_back({"size" + std::to_string(n), b});
    }
    for (size_t d : {2048u, 2049u, 16384u, 16385u, 49151u})
        c.push_back({"repeat" + std::to_string(d), repeat_at(d, 300)});
    // Zero runs between data, for the zero-run instruction's edges.
    bytes mixed = text(20000);
    for (size_t at : {100u, 3000u, 9000u, 15000u})
        std::fill(mixed.begin() + at, mixed.begin() + at + at / 3 + 1, 0);
    c.push_back({"mixedzeros", mixed});
    return c;
}

}  // namespace

const std::vector<sample>& corpus()
{
    static const std::vector<sample> c = make_corpus();
    return c;
}

std::string hex(const bytes& b) { return testsupport::oracle_hex(b.data(), b.size()); }

bytes unhex(const std::string& s) { return testsupport::oracle_unhex(s); }

std::vector<std::string> oracle(const std::vector<std::string>& requests)
{
    return testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_LZO_ORACLE, requests);
}

bytes compress(const bytes& in, int version)
{
    bytes out(orvek::lzo1x_worst_compress(in.size()));
    // The size constant counts bytes, hence the halving for 16-bit elements. The non-zero fill
    // means the compressor cannot count on cleared work memory.
    std::vector<std::uint16_t> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2, 0xbeef);
    size_t len = out.size();
    int ret = orvek::lzogeneric1x_1_compress(in.data(), in.size(), out.data(), &len, wrkmem.data(), version);
    EXPECT_EQ(ret, 0);
    EXPECT_LE(len, out.size());
    out.resize(len);
    return out;
}

int decompress(const bytes& in, size_t capacity, bytes* out, size_t* produced)
{
    // An empty input or a zero capacity still gets a one-byte block and so a real pointer, but the
    // length passed on stays 0.
    std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[in.size() ? in.size() : 1]);
    std::copy(in.begin(), in.end(), src.get());
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[capacity ? capacity : 1]);
    size_t len = capacity;
    int ret = orvek::lzo1x_decompress_safe(src.get(), in.size(), dst.get(), &len);
    if (produced)
        *produced = len;
    // Output is copied after a failed decode too, up to the reported length. A length above the
    // capacity gives an empty result, so the copy stays within dst.
    if (out)
        out->assign(dst.get(), dst.get() + (len <= capacity ? len : 0));
    return ret;
}

}  // namespace lzo_test
