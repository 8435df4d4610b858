// The LZO1X-1 and lzo-rle compressors and the safe decoder: streams of
// either side decode with the other (liblzo2 is the reference), the exact
// streams of the simple inputs, the lzo-rle far-match cut, the bounded
// compressors at every capacity around the result, and the decoder's
// result codes.
#include <algorithm>
#include <memory>
#include <random>

#include "lzo_test_support.h"

namespace {

using namespace lzo_test;

bytes concat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(LzoTest, OurStreamsDecodeWithLiblzo2AndOurs)
{
    std::vector<std::string> requests;
    std::vector<bytes> streams;
    for (const sample& s : corpus()) {
        streams.push_back(compress(s.data, 0));
        requests.push_back("decompress " + std::to_string(s.data.size()) + " " + hex(streams.back()));
    }
    std::vector<std::string> answers = oracle(requests);
    for (size_t i = 0; i < corpus().size(); ++i) {
        const sample& s = corpus()[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(answers[i], hex(s.data));
        bytes out;
        EXPECT_EQ(decompress(streams[i], s.data.size(), &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, s.data);
    }
}

TEST(LzoTest, Liblzo2StreamsDecodeWithOurs)
{
    std::vector<std::string> requests;
    for (const sample& s : corpus()) {
        requests.push_back("lzo1x_1 " + hex(s.data));
        requests.push_back("lzo1x_999 " + hex(s.data));
    }
    std::vector<std::string> answers = oracle(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
        const sample& s = corpus()[i / 2];
        SCOPED_TRACE(s.name + (i % 2 ? " lzo1x_999" : " lzo1x_1"));
        bytes out;
        size_t produced = 0;
        EXPECT_EQ(decompress(unhex(answers[i]), s.data.size(), &out, &produced), orvek::LZO_E_OK);
        EXPECT_EQ(produced, s.data.size());
        EXPECT_EQ(out, s.data);
    }
}

TEST(LzoTest, LzoRleRoundTripsThroughTheOneDecoder)
{
    for (const sample& s : corpus()) {
        SCOPED_TRACE(s.name);
        bytes packed = compress(s.data, 1);
        ASSERT_GE(packed.size(), 5u);
        EXPECT_EQ(packed[0], 0x11);
        EXPECT_EQ(packed[1], 0x01);
        bytes out;
        EXPECT_EQ(decompress(packed, s.data.size(), &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, s.data);
    }
}

TEST(LzoTest, ZeroRunsMakeLzoRleSmallerOnZeroPages)
{
    const bytes zeros(4096, 0);
    bytes page(4096, 0);
    for (size_t i = 0; i < 64; ++i)
        page[i * 61 + 7] = std::uint8_t(i + 1);
    for (const bytes* in : std::initializer_list<const bytes*>{&zeros, &page}) {
        bytes plain = compress(*in, 0), rle = compress(*in, 1);
        EXPECT_LT(rle.size(), plain.size());
        bytes out;
        EXPECT_EQ(decompress(plain, in->size(), &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, *in);
    }
}

TEST(LzoTest, ExactStreamsOfSimpleInputs)
{
    const bytes end = {0x11, 0x00, 0x00};
    const bytes header = {0x11, 0x01};
    EXPECT_EQ(compress({}, 0), end);
    EXPECT_EQ(compress({}, 1), concat({header, end}));
    for (size_t n = 1; n <= 20; ++n) {
        SCOPED_TRACE(n);
        bytes in(n);
        for (size_t i = 0; i < n; ++i)
            in[i] = std::uint8_t(0x30 + i);
        const bytes body = concat({{std::uint8_t(17 + n)}, in, end});
        EXPECT_EQ(compress(in, 0), body);
        EXPECT_EQ(compress(in, 1), concat({header, body}));
    }
    // 4096 zeros in lzo-rle: five literals (the scan starts past the
    // first word), a zero run of the longest length, 2051, a second run up
    // to the scan end and the last 20 bytes as literals.
    const bytes expected = concat({header, {0x02, 0, 0, 0, 0, 0}, {0x1f, 0xfc, 0xff, 0xff}, {0x18, 0xfc, 0xff, 0xfc},
                                   {0x00, 0x02}, bytes(20, 0), end});
    EXPECT_EQ(compress(bytes(4096, 0), 1), expected);
    for (const bytes& stream : {compress(bytes(4096, 0), 0), expected}) {
        bytes out;
        EXPECT_EQ(decompress(stream, 4096, &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, bytes(4096, 0));
    }
    // Empty streams decode to nothing, with the header or without.
    for (const bytes& stream : {end, concat({header, end})}) {
        size_t produced = 99;
        EXPECT_EQ(decompress(stream, 16, nullptr, &produced), orvek::LZO_E_OK);
        EXPECT_EQ(produced, 0u);
    }
}

// A far match of `len` bytes at distance 16384 + 0x403f, whose encoding in
// one count byte would read as a zero run: the first copy starts at the
// compressor's first probe, a periodic stretch ends in a match right at the
// second copy, where the next probe finds the first.
bytes far_match_input(size_t len)
{
    std::mt19937 rng(unsigned(len) * 3 + 1);
    auto random = [&](size_t n) {
        bytes b(n);
        for (auto& c : b)
            c = std::uint8_t(rng() | 0x80);
        return b;
    };
    const size_t distance = 16384 + 0x403f;
    bytes data = random(5);
    bytes x = random(len);
    data.insert(data.end(), x.begin(), x.end());
    const bytes period = {1, 2, 3, 4, 5, 6, 7};
    while (data.size() < 5 + distance)
        data.push_back(period[data.size() % period.size()]);
    data.insert(data.end(), x.begin(), x.end());
    // Three literals, so that the match's last byte carries a literal count
    // of 3 and reads in full as a zero run's first bytes; then a match (the
    // start of the copy again) ends the literals.
    bytes three = random(3);
    data.insert(data.end(), three.begin(), three.end());
    data.insert(data.end(), x.begin(), x.begin() + 40);
    bytes tail = random(200);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// Whether the needle occurs in hay, the byte at `loose` compared without
// its two low bits (the literal count a following instruction may set).
bool contains(const bytes& hay, std::initializer_list<std::uint8_t> needle, size_t loose)
{
    const bytes n(needle);
    for (size_t i = 0; i + n.size() <= hay.size(); ++i) {
        bool ok = true;
        for (size_t j = 0; j < n.size() && ok; ++j)
            ok = (j == loose ? (hay[i + j] & 0xfc) : hay[i + j]) == n[j];
        if (ok)
            return true;
    }
    return false;
}

TEST(LzoTest, LzoRleCutsFarMatchesThatWouldReadAsZeroRuns)
{
    for (size_t len = 261; len <= 264; ++len) {
        SCOPED_TRACE(len);
        const bytes in = far_match_input(len);
        const bytes plain = compress(in, 0), rle = compress(in, 1);
        // Plain: one far match of len bytes (count byte len - 9), then
        // three literals.
        EXPECT_TRUE(contains(plain, {0x18, std::uint8_t(len - 9), 0xff, 0x00}, 9));
        // lzo-rle: 260 bytes (count byte 251), the rest left to later
        // instructions.
        EXPECT_TRUE(contains(rle, {0x18, 251, 0xfc, 0x00}, 2));
        EXPECT_FALSE(contains(rle, {0x18, std::uint8_t(len - 9), 0xfc, 0x00}, 2));
        bytes out;
        EXPECT_EQ(decompress(plain, in.size(), &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, in);
        EXPECT_EQ(decompress(rle, in.size(), &out), orvek::LZO_E_OK);
        EXPECT_EQ(out, in);
    }
    // A length outside the range is not cut.
    const bytes in = far_match_input(265);
    EXPECT_TRUE(contains(compress(in, 1), {0x18, 0x00, 0x01, 0xfc, 0x00}, 3));
}

TEST(LzoTest, BoundedCompressorsAtEveryCapacityAroundTheResult)
{
    constexpr size_t guard = 32;
    std::vector<std::uint16_t> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2);
    for (const sample& s : corpus()) {
        for (int version : {0, 1}) {
            SCOPED_TRACE(s.name + " version " + std::to_string(version));
            const bytes exact = compress(s.data, version);
            const size_t from = exact.size() > 20 ? exact.size() - 20 : 0;
            for (size_t cap = from; cap <= exact.size() + 20; ++cap) {
                bytes out(cap + guard, 0xa5);
                size_t len = cap;
                int ret = orvek::lzogeneric1x_1_compress_safe(s.data.data(), s.data.size(), out.data(), &len,
                                                              wrkmem.data(), version);
                ASSERT_TRUE(ret == 0 || ret == orvek::LZO_E_OUTPUT_OVERRUN) << cap;
                if (ret == 0) {
                    ASSERT_EQ(len, exact.size()) << cap;
                    ASSERT_TRUE(std::equal(exact.begin(), exact.end(), out.begin())) << cap;
                } else {
                    ASSERT_EQ(len, cap) << cap;
                }
                if (cap < exact.size()) {
                    ASSERT_NE(ret, 0) << cap;
                }
                if (cap >= exact.size() + 16) {
                    ASSERT_EQ(ret, 0) << cap;
                }
                ASSERT_TRUE(std::all_of(out.begin() + cap, out.end(), [](std::uint8_t c) { return c == 0xa5; }))
                    << cap;
            }
        }
    }
    // The named entry points are the two versions of the generic pair.
    const bytes in = corpus()[30].data;
    bytes out(orvek::lzo1x_worst_compress(in.size()));
    for (int version : {0, 1}) {
        size_t len = out.size();
        auto safe = version ? orvek::lzorle1x_1_compress_safe : orvek::lzo1x_1_compress_safe;
        auto fast = version ? orvek::lzorle1x_1_compress : orvek::lzo1x_1_compress;
        ASSERT_EQ(safe(in.data(), in.size(), out.data(), &len, wrkmem.data()), 0);
        EXPECT_EQ(bytes(out.begin(), out.begin() + len), compress(in, version));
        len = 0;
        ASSERT_EQ(fast(in.data(), in.size(), out.data(), &len, wrkmem.data()), 0);
        EXPECT_EQ(bytes(out.begin(), out.begin() + len), compress(in, version));
    }
}

// A stream of n literal bytes 'a', 'b', ... (n <= 238) and the end marker.
bytes literal_stream(size_t n)
{
    bytes b = {std::uint8_t(17 + n)};
    for (size_t i = 0; i < n; ++i)
        b.push_back(std::uint8_t('a' + i % 26));
    b.insert(b.end(), {0x11, 0, 0});
    return b;
}

TEST(LzoTest, DecoderResultCodes)
{
    struct row {
        const char* what;
        bytes stream;
        size_t capacity;
        int result;
        size_t produced;
    } rows[] = {
        {"no input", {}, 16, orvek::LZO_E_INPUT_OVERRUN, 0},
        {"one byte", {0x11}, 16, orvek::LZO_E_INPUT_OVERRUN, 0},
        {"two bytes", {0x11, 0x00}, 16, orvek::LZO_E_INPUT_OVERRUN, 0},
        {"end marker of length 4", {0x12, 'a', 0x12, 0x00, 0x00}, 16, orvek::LZO_E_ERROR, 1},
        {"end marker with a count", {0x12, 'a', 0x10, 0x05, 0x00, 0x00, 0x11, 0, 0}, 16, orvek::LZO_E_ERROR, 1},
        {"match before the output", {0x12, 'a', 0x44, 0x00, 0x11, 0x00, 0x00}, 16, orvek::LZO_E_LOOKBEHIND_OVERRUN, 1},
        {"far match before the output", {0x12, 'a', 0x12, 0x04, 0x00, 0x11, 0, 0}, 16,
         orvek::LZO_E_LOOKBEHIND_OVERRUN, 1},
        {"a byte after the end marker", {0x11, 0x00, 0x00, 0x00}, 16, orvek::LZO_E_INPUT_NOT_CONSUMED, 0},
        {"bytes after a stream", concat({literal_stream(5), {1, 2}}), 16, orvek::LZO_E_INPUT_NOT_CONSUMED, 5},
        {"literals one byte too many", literal_stream(20), 19, orvek::LZO_E_OUTPUT_OVERRUN, 0},
        {"literals, no room", literal_stream(3), 0, orvek::LZO_E_OUTPUT_OVERRUN, 0},
        {"cut inside the literals", bytes{0x20, 'a', 'b', 'c', 'd'}, 16, orvek::LZO_E_INPUT_OVERRUN, 0},
        {"cut in the end marker", {0x12, 'a', 0x11, 0x00}, 16, orvek::LZO_E_INPUT_OVERRUN, 0},
        // "ab" then a near match of 3 at distance 2: "ababa".
        {"match, one byte short", {0x13, 'a', 'b', 0x44, 0x00, 0x11, 0, 0}, 4, orvek::LZO_E_OUTPUT_OVERRUN, 2},
        {"match fits", {0x13, 'a', 'b', 0x44, 0x00, 0x11, 0, 0}, 5, orvek::LZO_E_OK, 5},
        // A zero run needs the lzo-rle header: without it 0x18 is a far match.
        {"zero run", {0x11, 0x01, 0x12, 'a', 0x18, 0xfd, 0xff, 0x00, 'b', 0x11, 0, 0}, 16, orvek::LZO_E_OK, 6},
        {"zero run, no room", {0x11, 0x01, 0x12, 'a', 0x18, 0xfd, 0xff, 0x00, 'b', 0x11, 0, 0}, 4,
         orvek::LZO_E_OUTPUT_OVERRUN, 1},
        {"zero run in version 0", {0x11, 0x00, 0x12, 'a', 0x18, 0xfd, 0xff, 0x00, 'b', 0x11, 0, 0}, 16,
         orvek::LZO_E_LOOKBEHIND_OVERRUN, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes out;
        size_t produced = 12345;
        EXPECT_EQ(decompress(r.stream, r.capacity, &out, &produced), r.result);
        EXPECT_EQ(produced, r.produced);
    }
    bytes out;
    ASSERT_EQ(decompress({0x11, 0x01, 0x12, 'a', 0x18, 0xfd, 0xff, 0x00, 'b', 0x11, 0, 0}, 6, &out), 0);
    EXPECT_EQ(out, (bytes{'a', 0, 0, 0, 0, 'b'}));
}

TEST(LzoTest, OverlongCountIsMalformedAndReportsNothing)
{
    // A literal run whose count has 16843008 zero bytes.
    bytes stream(1 + 16843008, 0);
    stream.insert(stream.end(), {0x01, 'a', 'b', 'c', 0x11, 0, 0});
    size_t produced = 77;
    EXPECT_EQ(decompress(stream, 77, nullptr, &produced), orvek::LZO_E_ERROR);
    EXPECT_EQ(produced, 77u);
    // One zero byte fewer is a count that holds, too long for the output.
    stream.erase(stream.begin());
    EXPECT_EQ(decompress(stream, 77, nullptr, &produced), orvek::LZO_E_OUTPUT_OVERRUN);
    EXPECT_EQ(produced, 0u);
}

TEST(LzoTest, CutStreamsAndShortOutputsStopInsideTheirBounds)
{
    for (const char* name : {"text", "mixedzeros", "repeat2049"}) {
        const sample& s = *std::find_if(corpus().begin(), corpus().end(), [&](const sample& c) { return c.name == name; });
        SCOPED_TRACE(name);
        for (int version : {0, 1}) {
            bytes packed = compress(bytes(s.data.begin(), s.data.begin() + std::min<size_t>(s.data.size(), 6000)), version);
            const size_t size = std::min<size_t>(s.data.size(), 6000);
            // A cut lzo-rle stream shorter than 5 bytes reads as plain
            // LZO1X: "11 01 00" is an empty stream.
            for (size_t cut = version ? 5 : 0; cut < packed.size(); ++cut) {
                bytes out;
                size_t produced = 0;
                ASSERT_EQ(decompress(bytes(packed.begin(), packed.begin() + cut), size, &out, &produced),
                          orvek::LZO_E_INPUT_OVERRUN) << cut;
                ASSERT_LE(produced, size);
                ASSERT_TRUE(std::equal(out.begin(), out.end(), s.data.begin())) << cut;
            }
            for (size_t cap = 0; cap < size; cap += cap < 64 ? 1 : 37) {
                bytes out;
                size_t produced = 0;
                ASSERT_EQ(decompress(packed, cap, &out, &produced), orvek::LZO_E_OUTPUT_OVERRUN) << cap;
                ASSERT_LE(produced, cap);
                ASSERT_TRUE(std::equal(out.begin(), out.end(), s.data.begin())) << cap;
            }
            bytes out;
            size_t produced = 0;
            EXPECT_EQ(decompress(packed, size - 1, &out, &produced), orvek::LZO_E_OUTPUT_OVERRUN);
            EXPECT_LT(produced, size);
            EXPECT_EQ(decompress(packed, size, &out, &produced), orvek::LZO_E_OK);
            EXPECT_EQ(produced, size);
        }
    }
}

}  // namespace
