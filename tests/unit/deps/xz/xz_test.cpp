// The XZ decoder over streams made by the xz tool: every check type, a
// branch/call/jump filter, several blocks, the three modes, the dictionary
// bound, and truncated or damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <orvek/xz.h>

#include "fixtures.h"

namespace {

using deps_test::bytes;
using deps_test::fixture;
using deps_test::prefix;

constexpr orvek::u32 MiB = 1 << 20;

struct decoder {
    decoder(orvek::xz_mode mode, orvek::u32 dict_max) : s(orvek::xz_dec_init(mode, dict_max)) {}
    ~decoder() { orvek::xz_dec_end(s); }
    orvek::xz_dec* s;
};

// Feeds `in` in pieces of `step` bytes into output pieces of `step` bytes, as
// a block reader would; returns the last result, the output in `out`.
orvek::xz_ret run_pieces(orvek::xz_dec* s, const bytes& in, bytes& out, size_t step = 4096)
{
    out.clear();
    std::vector<std::uint8_t> page(step);
    orvek::xz_buf b{in.data(), 0, 0, page.data(), 0, step};
    orvek::xz_ret ret;
    for (;;) {
        if (b.in_pos == b.in_size)
            b.in_size = std::min(in.size(), b.in_size + step);
        ret = orvek::xz_dec_run(s, &b);
        if (b.out_pos == b.out_size || ret != orvek::XZ_OK) {
            out.insert(out.end(), page.begin(), page.begin() + long(b.out_pos));
            b.out_pos = 0;
        }
        if (ret != orvek::XZ_OK)
            return ret;
    }
}

class XzToolStreams : public ::testing::TestWithParam<const char*> {};

TEST_P(XzToolStreams, PreallocatedMultiCall)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam());
    ASSERT_FALSE(packed.empty());
    decoder d(orvek::XZ_PREALLOC, MiB);
    ASSERT_NE(d.s, nullptr);
    bytes out;
    ASSERT_EQ(run_pieces(d.s, packed, out), orvek::XZ_STREAM_END);
    EXPECT_EQ(out, data);

    // The same decoder, reset, decodes the stream again, in other pieces.
    for (size_t step : {size_t(1) << 16, size_t(513)}) {
        orvek::xz_dec_reset(d.s);
        ASSERT_EQ(run_pieces(d.s, packed, out, step), orvek::XZ_STREAM_END);
        EXPECT_EQ(out, data);
    }
}

TEST_P(XzToolStreams, SingleCallAndDynamic)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam());
    bytes out(data.size());
    for (orvek::xz_mode mode : {orvek::XZ_SINGLE, orvek::XZ_DYNALLOC}) {
        decoder d(mode, 0);
        ASSERT_NE(d.s, nullptr);
        orvek::xz_buf b{packed.data(), 0, packed.size(), out.data(), 0, out.size()};
        ASSERT_EQ(orvek::xz_dec_run(d.s, &b), orvek::XZ_STREAM_END);
        EXPECT_EQ(b.in_pos, packed.size());
        EXPECT_EQ(b.out_pos, data.size());
        EXPECT_EQ(out, data);
    }
}

TEST_P(XzToolStreams, TruncatedStreamNeverEnds)
{
    const bytes packed = fixture(GetParam());
    const bytes data = fixture("data.bin");
    for (size_t cut : {size_t(0), size_t(5), size_t(12), size_t(40), packed.size() / 2, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        const bytes part = prefix(packed, cut);
        decoder d(orvek::XZ_PREALLOC, MiB);
        bytes out;
        EXPECT_EQ(run_pieces(d.s, part, out), orvek::XZ_BUF_ERROR);

        decoder single(orvek::XZ_SINGLE, 0);
        bytes room(data.size());
        orvek::xz_buf b{part.data(), 0, part.size(), room.data(), 0, room.size()};
        EXPECT_EQ(orvek::xz_dec_run(single.s, &b), orvek::XZ_BUF_ERROR);
        EXPECT_LE(b.in_pos, cut);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, XzToolStreams,
                         ::testing::Values("data-crc32.xz", "data-crc64.xz", "data-sha256.xz", "data-none.xz",
                                           "data-powerpc.xz", "data-blocks.xz"),
                         [](const auto& info) {
                             std::string n = std::string(info.param).substr(5);
                             return n.substr(0, n.size() - 3);
                         });

TEST(Xz, DamageIsReported)
{
    const bytes packed = fixture("data-crc32.xz");
    struct {
        size_t at;
        orvek::xz_ret expect;
    } cases[] = {
        {0, orvek::XZ_FORMAT_ERROR},              // stream magic
        {packed.size() / 2, orvek::XZ_DATA_ERROR},  // compressed data
        {packed.size() - 1, orvek::XZ_DATA_ERROR},  // footer magic
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        bytes bad = packed;
        bad[c.at] ^= 0x40;
        decoder d(orvek::XZ_PREALLOC, MiB);
        bytes out;
        EXPECT_EQ(run_pieces(d.s, bad, out), c.expect);
    }
    // Data that is no .xz stream at all.
    decoder d(orvek::XZ_PREALLOC, MiB);
    bytes out;
    EXPECT_EQ(run_pieces(d.s, fixture("data.bin"), out), orvek::XZ_FORMAT_ERROR);
}

std::uint32_t crc32(const std::uint8_t* p, size_t n)
{
    std::uint32_t c = ~0u;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

TEST(Xz, UnknownCheckTypeIsReported)
{
    // Stream flags naming check type 15 (reserved), with the header CRC
    // made to match.
    bytes packed = fixture("data-crc32.xz");
    packed[7] = 0x0f;
    std::uint32_t c = crc32(&packed[6], 2);
    for (int i = 0; i < 4; i++)
        packed[8 + i] = std::uint8_t(c >> (8 * i));
    decoder d(orvek::XZ_PREALLOC, MiB);
    bytes out;
    EXPECT_EQ(run_pieces(d.s, packed, out), orvek::XZ_UNSUPPORTED_CHECK);
}

TEST(Xz, DictionaryAboveTheBoundIsAMemlimitError)
{
    const bytes packed = fixture("data-dict8m.xz");
    decoder small(orvek::XZ_PREALLOC, 64 * 1024);
    ASSERT_NE(small.s, nullptr);
    bytes out;
    EXPECT_EQ(run_pieces(small.s, packed, out), orvek::XZ_MEMLIMIT_ERROR);
    decoder dyn(orvek::XZ_DYNALLOC, MiB);
    EXPECT_EQ(run_pieces(dyn.s, packed, out), orvek::XZ_MEMLIMIT_ERROR);

    // The stream decodes when the bound allows its dictionary. A decoder
    // keeps its error until reset; then a 64 KiB stream fits a 64 KiB bound.
    decoder big(orvek::XZ_PREALLOC, 8 * MiB);
    EXPECT_EQ(run_pieces(big.s, packed, out), orvek::XZ_STREAM_END);
    EXPECT_EQ(run_pieces(small.s, fixture("data-powerpc.xz"), out), orvek::XZ_MEMLIMIT_ERROR);
    orvek::xz_dec_reset(small.s);
    EXPECT_EQ(run_pieces(small.s, fixture("data-powerpc.xz"), out), orvek::XZ_STREAM_END);
}

TEST(Xz, PreallocatedDecoderSurvivesManyResets)
{
    const bytes packed = fixture("data-blocks.xz");
    const bytes data = fixture("data.bin");
    decoder d(orvek::XZ_PREALLOC, 64 * 1024);
    bytes out;
    for (int i = 0; i < 20; i++) {
        orvek::xz_dec_reset(d.s);
        ASSERT_EQ(run_pieces(d.s, packed, out), orvek::XZ_STREAM_END) << i;
    }
    EXPECT_EQ(out, data);
}

TEST(Xz, FullOutputStopsWithBufError)
{
    const bytes packed = fixture("data-crc32.xz");
    decoder d(orvek::XZ_PREALLOC, MiB);
    std::uint8_t page[4096];
    orvek::xz_buf b{packed.data(), 0, packed.size(), page, 0, sizeof(page)};
    EXPECT_EQ(orvek::xz_dec_run(d.s, &b), orvek::XZ_OK);
    EXPECT_EQ(b.out_pos, sizeof(page));
    // No room and no progress: the first call may still say OK, the second
    // must not.
    orvek::xz_ret ret = orvek::xz_dec_run(d.s, &b);
    if (ret == orvek::XZ_OK)
        ret = orvek::xz_dec_run(d.s, &b);
    EXPECT_EQ(ret, orvek::XZ_BUF_ERROR);
}

}  // namespace
