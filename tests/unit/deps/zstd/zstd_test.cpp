// Zstandard through the kernel's interface: single-shot and streaming round
// trips in caller-provided workspaces, the library's own frames for every
// level and strategy, frames made by the zstd tool, damaged and truncated
// frames, and the error convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/zstd.h>

#include "fixtures.h"
#include "zstd_oracle.h"

namespace {

using deps_test::bytes;
using deps_test::fixture;
using deps_test::prefix;

struct workspace {
    explicit workspace(size_t n) : mem((n + 7) / 8) {}
    void* data() { return mem.data(); }
    size_t size() const { return mem.size() * 8; }
    std::vector<std::uint64_t> mem;
};

orvek::zstd_parameters level3() { return orvek::zstd_get_params(3, 0); }

struct dctx_holder {
    dctx_holder() : ws(orvek::zstd_dctx_workspace_bound()), dctx(orvek::zstd_init_dctx(ws.data(), ws.size())) {}
    workspace ws;
    orvek::zstd_dctx* dctx;
};

TEST(Zstd, LevelRangeAndParameters)
{
    EXPECT_EQ(orvek::zstd_min_clevel(), -131072);
    EXPECT_EQ(orvek::zstd_max_clevel(), 22);
    orvek::zstd_parameters p = level3();
    EXPECT_EQ(p.cParams.windowLog, 21u);
    EXPECT_EQ(p.cParams.chainLog, 16u);
    EXPECT_EQ(p.cParams.hashLog, 17u);
    EXPECT_EQ(p.cParams.searchLog, 1u);
    EXPECT_EQ(p.cParams.minMatch, 5u);
    EXPECT_EQ(p.cParams.targetLength, 0u);
    EXPECT_EQ(p.cParams.strategy, ZSTD_dfast);
    EXPECT_GE(orvek::zstd_compress_bound(1000), 1000u);
}

TEST(Zstd, SingleShotRoundTrip)
{
    const bytes data = fixture("data.bin");
    orvek::zstd_parameters p = level3();
    workspace cws(orvek::zstd_cctx_workspace_bound(&p.cParams));
    orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(cws.data(), cws.size());
    ASSERT_NE(cctx, nullptr);
    bytes packed(orvek::zstd_compress_bound(data.size()));
    size_t n = orvek::zstd_compress_cctx(cctx, packed.data(), packed.size(), data.data(), data.size(), &p);
    ASSERT_FALSE(orvek::zstd_is_error(n)) << orvek::zstd_get_error_name(n);
    EXPECT_EQ(orvek::zstd_get_error_code(n), ZSTD_error_no_error);
    packed.resize(n);
    packed.shrink_to_fit();

    // The real source size is pledged, so the frame records it.
    orvek::zstd_frame_header fh{};
    ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), packed.size()), 0u);
    EXPECT_EQ(fh.frameContentSize, data.size());
    EXPECT_EQ(orvek::zstd_find_frame_compressed_size(packed.data(), packed.size()), packed.size());

    dctx_holder d;
    ASSERT_NE(d.dctx, nullptr);
    bytes out(data.size());
    size_t m = orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), packed.data(), packed.size());
    ASSERT_EQ(m, data.size()) << orvek::zstd_get_error_name(m);
    EXPECT_EQ(out, data);

    // An empty source pledges 0 and gives a frame of content size 0.
    n = orvek::zstd_compress_cctx(cctx, packed.data(), packed.capacity(), data.data(), 0, &p);
    ASSERT_FALSE(orvek::zstd_is_error(n));
    ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), n), 0u);
    EXPECT_EQ(fh.frameContentSize, 0u);
}

TEST(Zstd, TooSmallDestinationIsErrorSeventy)
{
    const bytes data = fixture("data.bin");
    orvek::zstd_parameters p = level3();
    workspace cws(orvek::zstd_cctx_workspace_bound(&p.cParams));
    orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(cws.data(), cws.size());
    bytes small(64);
    size_t n = orvek::zstd_compress_cctx(cctx, small.data(), small.size(), data.data(), data.size(), &p);
    ASSERT_TRUE(orvek::zstd_is_error(n));
    EXPECT_EQ(orvek::zstd_get_error_code(n), 70);
    EXPECT_STRNE(orvek::zstd_get_error_name(n), "");
}

TEST(Zstd, NullOrTooSmallWorkspaceGivesNoContext)
{
    orvek::zstd_parameters p = level3();
    EXPECT_EQ(orvek::zstd_init_cctx(nullptr, orvek::zstd_cctx_workspace_bound(&p.cParams)), nullptr);
    EXPECT_EQ(orvek::zstd_init_dctx(nullptr, orvek::zstd_dctx_workspace_bound()), nullptr);
    EXPECT_EQ(orvek::zstd_init_cstream(&p, 0, nullptr, 1 << 20), nullptr);
    EXPECT_EQ(orvek::zstd_init_dstream(1 << 20, nullptr, 1 << 20), nullptr);
    workspace tiny(64);
    EXPECT_EQ(orvek::zstd_init_cctx(tiny.data(), tiny.size()), nullptr);
    EXPECT_EQ(orvek::zstd_init_dctx(tiny.data(), tiny.size()), nullptr);
    EXPECT_EQ(orvek::zstd_init_dctx(tiny.data(), orvek::zstd_dctx_workspace_bound() - 8), nullptr);
}

TEST(Zstd, ErrorConvention)
{
    EXPECT_FALSE(orvek::zstd_is_error(0));
    EXPECT_FALSE(orvek::zstd_is_error(size_t(0) - 120));
    EXPECT_TRUE(orvek::zstd_is_error(size_t(0) - 119));
    EXPECT_TRUE(orvek::zstd_is_error(size_t(0) - 1));
    EXPECT_EQ(orvek::zstd_get_error_code(12345), 0);
    EXPECT_EQ(orvek::zstd_get_error_code(size_t(0) - 70), 70);
}

// Every level from 1 to 19, with each of the nine strategies in place of its
// own, gives through the interface, in a context sized by its bound, the
// frame the library itself makes of the same input with the same
// parameters, and the frame decodes to the input. The input is the fixture:
// text, skewed bytes and noise in one block, its window large enough for the
// strongest strategies to split the block. With level 19's
// parameters, each strategy also gives the library's frame of a longer
// input of two blocks that repeats the fixture with changes (matches reach
// back across the block boundary), and of the fixture through a stream sized
// by its bound, fed in pieces, as the library's stream fed alike.
constexpr size_t stream_piece = 10000;
constexpr size_t longer_input_size = 140000;
constexpr size_t changed_byte_stride = 251;  // the longer input's repeats differ in every such byte
constexpr int highest_level = 19;

const bytes& fixture_input()
{
    static const bytes data = fixture("data.bin");
    return data;
}

const bytes& longer_input()
{
    static const bytes longer = [] {
        const bytes& data = fixture_input();
        bytes b = data;
        for (size_t i = 0; b.size() < longer_input_size; ++i)
            b.push_back(i % changed_byte_stride == 0 ? std::uint8_t(data[i % data.size()] + 1) : data[i % data.size()]);
        return b;
    }();
    return longer;
}

bytes oracle_frame(const orvek::zstd_parameters& p, const bytes& input, bool streamed)
{
    bytes frame(orvek::zstd_compress_bound(input.size()));
    size_t n =
        streamed ? zstd_oracle_compress_stream(&p, frame.data(), frame.size(), input.data(), input.size(), stream_piece)
                 : zstd_oracle_compress(&p, frame.data(), frame.size(), input.data(), input.size());
    EXPECT_FALSE(orvek::zstd_is_error(n)) << orvek::zstd_get_error_name(n);
    frame.resize(orvek::zstd_is_error(n) ? 0 : n);
    return frame;
}

bytes single_shot_frame(const orvek::zstd_parameters& p, const bytes& input)
{
    workspace ws(orvek::zstd_cctx_workspace_bound(&p.cParams));
    orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(ws.data(), ws.size());
    EXPECT_NE(cctx, nullptr);
    if (!cctx)
        return {};
    bytes frame(orvek::zstd_compress_bound(input.size()));
    size_t n = orvek::zstd_compress_cctx(cctx, frame.data(), frame.size(), input.data(), input.size(), &p);
    EXPECT_FALSE(orvek::zstd_is_error(n)) << orvek::zstd_get_error_name(n);
    frame.resize(orvek::zstd_is_error(n) ? 0 : n);
    return frame;
}

bytes streamed_frame(const orvek::zstd_parameters& p, const bytes& input)
{
    workspace ws(orvek::zstd_cstream_workspace_bound(&p.cParams));
    orvek::zstd_cstream* cs = orvek::zstd_init_cstream(&p, input.size(), ws.data(), ws.size());
    EXPECT_NE(cs, nullptr);
    if (!cs)
        return {};
    bytes frame(orvek::zstd_compress_bound(input.size()));
    orvek::zstd_out_buffer out{frame.data(), frame.size(), 0};
    for (size_t at = 0; at < input.size(); at += stream_piece) {
        orvek::zstd_in_buffer in{input.data() + at, std::min(stream_piece, input.size() - at), 0};
        while (in.pos < in.size) {
            size_t ret = orvek::zstd_compress_stream(cs, &out, &in);
            EXPECT_FALSE(orvek::zstd_is_error(ret)) << orvek::zstd_get_error_name(ret);
            if (orvek::zstd_is_error(ret))
                return {};
        }
    }
    EXPECT_EQ(orvek::zstd_end_stream(cs, &out), 0u);
    frame.resize(out.pos);
    return frame;
}

// The level's parameters for the input with the strategy in place of its
// own: the interface's frame is the library's, and it decodes to the input.
void expect_library_frame(int level, int strategy, const bytes& input, bool streamed)
{
    orvek::zstd_parameters p = orvek::zstd_get_params(level, input.size());
    p.cParams.strategy = ZSTD_strategy(strategy);
    const bytes frame = streamed ? streamed_frame(p, input) : single_shot_frame(p, input);
    EXPECT_EQ(frame, oracle_frame(p, input, streamed));
    dctx_holder d;
    ASSERT_NE(d.dctx, nullptr);
    bytes out(input.size());
    ASSERT_EQ(orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), frame.data(), frame.size()), input.size());
    EXPECT_EQ(out, input);
}

struct frame_case {
    int level;
    int strategy;
};

class ZstdFrames : public ::testing::TestWithParam<frame_case> {};

TEST_P(ZstdFrames, AreTheLibrarysAndRoundTrip)
{
    expect_library_frame(GetParam().level, GetParam().strategy, fixture_input(), false);
}

std::vector<frame_case> frame_cases()
{
    std::vector<frame_case> cases;
    for (int level = 1; level <= highest_level; ++level)
        for (int strategy = ZSTD_fast; strategy <= ZSTD_btultra2; ++strategy)
            cases.push_back({level, strategy});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(LevelsAndStrategies, ZstdFrames, ::testing::ValuesIn(frame_cases()), [](const auto& info) {
    return "level" + std::to_string(info.param.level) + "_strategy" + std::to_string(info.param.strategy);
});

class ZstdStrategyFrames : public ::testing::TestWithParam<int> {};

TEST_P(ZstdStrategyFrames, AcrossBlocksAndStreamedAreTheLibrarys)
{
    {
        SCOPED_TRACE("two blocks");
        expect_library_frame(highest_level, GetParam(), longer_input(), false);
    }
    SCOPED_TRACE("streamed");
    expect_library_frame(highest_level, GetParam(), fixture_input(), true);
}

INSTANTIATE_TEST_SUITE_P(Strategies, ZstdStrategyFrames, ::testing::Range(int(ZSTD_fast), int(ZSTD_btultra2) + 1),
                         [](const auto& info) { return "strategy" + std::to_string(info.param); });

class ZstdToolFrames : public ::testing::TestWithParam<const char*> {};

TEST_P(ZstdToolFrames, DecodeSingleShotAndStreaming)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam());
    ASSERT_FALSE(packed.empty());
    dctx_holder d;
    bytes out(data.size());
    size_t m = orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), packed.data(), packed.size());
    ASSERT_EQ(m, data.size()) << orvek::zstd_get_error_name(m);
    EXPECT_EQ(out, data);

    // The same frame fed to a stream a few bytes at a time, into small pieces.
    workspace dws(orvek::zstd_dstream_workspace_bound(size_t(1) << 23));
    orvek::zstd_dstream* ds = orvek::zstd_init_dstream(size_t(1) << 23, dws.data(), dws.size());
    ASSERT_NE(ds, nullptr);
    bytes streamed;
    std::uint8_t piece[1000];
    size_t ret = 1;
    for (size_t at = 0; at < packed.size() && ret != 0;) {
        size_t chunk = std::min<size_t>(777, packed.size() - at);
        orvek::zstd_in_buffer in{packed.data() + at, chunk, 0};
        while (in.pos < in.size || ret != 0) {
            orvek::zstd_out_buffer o{piece, sizeof(piece), 0};
            ret = orvek::zstd_decompress_stream(ds, &o, &in);
            ASSERT_FALSE(orvek::zstd_is_error(ret)) << orvek::zstd_get_error_name(ret);
            streamed.insert(streamed.end(), piece, piece + o.pos);
            if (o.pos == 0 && in.pos == in.size)
                break;
        }
        at += in.pos;
    }
    EXPECT_EQ(ret, 0u);
    EXPECT_EQ(streamed, data);
}

TEST_P(ZstdToolFrames, TruncatedAndCorruptFramesAreErrors)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam());
    dctx_holder d;
    bytes out(data.size());
    // An empty source holds no frame and decodes to nothing.
    EXPECT_EQ(orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), out.data(), 0), 0u);
    for (size_t cut : {size_t(3), size_t(12), packed.size() / 2, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        const bytes part = prefix(packed, cut);
        size_t m = orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), part.data(), part.size());
        EXPECT_TRUE(orvek::zstd_is_error(m));
    }
    bytes bad = packed;
    bad[bad.size() / 2] ^= 0x21;
    bad[bad.size() / 2 + 1] ^= 0x84;
    size_t m = orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), bad.data(), bad.size());
    if (!orvek::zstd_is_error(m)) {
        EXPECT_NE(out, data);  // without a checksum damage may decode to other bytes
    }
    // Too little room for the content.
    bytes small(data.size() - 1);
    m = orvek::zstd_decompress_dctx(d.dctx, small.data(), small.size(), packed.data(), packed.size());
    EXPECT_TRUE(orvek::zstd_is_error(m));
}

INSTANTIATE_TEST_SUITE_P(Files, ZstdToolFrames, ::testing::Values("data.zst", "data-check.zst"),
                         [](const auto& info) { return info.param[5] == 'c' ? "checksum" : "plain"; });

TEST(Zstd, ChecksumCatchesDamage)
{
    bytes packed = fixture("data-check.zst");
    packed[packed.size() - 1] ^= 0xff;  // the checksum itself
    dctx_holder d;
    bytes out(fixture("data.bin").size());
    size_t m = orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), packed.data(), packed.size());
    ASSERT_TRUE(orvek::zstd_is_error(m));
    EXPECT_EQ(orvek::zstd_get_error_code(m), ZSTD_error_checksum_wrong);
}

TEST(Zstd, StreamingCompressionWithResetAndUnknownSize)
{
    const bytes data = fixture("data.bin");
    orvek::zstd_parameters p = level3();
    workspace ws(orvek::zstd_cstream_workspace_bound(&p.cParams));
    orvek::zstd_cstream* cs = orvek::zstd_init_cstream(&p, 0, ws.data(), ws.size());
    ASSERT_NE(cs, nullptr);

    auto compress = [&](bytes& packed) {
        packed.assign(orvek::zstd_compress_bound(data.size()), 0);
        orvek::zstd_out_buffer out{packed.data(), packed.size(), 0};
        for (size_t at = 0; at < data.size(); at += 5000) {
            orvek::zstd_in_buffer in{data.data() + at, std::min<size_t>(5000, data.size() - at), 0};
            while (in.pos < in.size)
                ASSERT_FALSE(orvek::zstd_is_error(orvek::zstd_compress_stream(cs, &out, &in)));
        }
        ASSERT_FALSE(orvek::zstd_is_error(orvek::zstd_flush_stream(cs, &out)));
        ASSERT_EQ(orvek::zstd_end_stream(cs, &out), 0u);
        packed.resize(out.pos);
    };
    bytes packed;
    compress(packed);
    // A pledge of 0 is an unknown size: the frame records none.
    orvek::zstd_frame_header fh{};
    ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), packed.size()), 0u);
    EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

    dctx_holder d;
    bytes out(data.size());
    EXPECT_EQ(orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), packed.data(), packed.size()), data.size());
    EXPECT_EQ(out, data);

    // A reset with the real size records it; a reset with 0 records none.
    ASSERT_EQ(orvek::zstd_reset_cstream(cs, data.size()), 0u);
    compress(packed);
    ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), packed.size()), 0u);
    EXPECT_EQ(fh.frameContentSize, data.size());
    ASSERT_EQ(orvek::zstd_reset_cstream(cs, 0), 0u);
    compress(packed);
    ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), packed.size()), 0u);
    EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

    // A dstream reset starts a new frame.
    workspace dws(orvek::zstd_dstream_workspace_bound(size_t(1) << 21));
    orvek::zstd_dstream* ds = orvek::zstd_init_dstream(size_t(1) << 21, dws.data(), dws.size());
    ASSERT_NE(ds, nullptr);
    EXPECT_FALSE(orvek::zstd_is_error(orvek::zstd_reset_dstream(ds)));
}

}  // namespace

namespace {

// The frame flags of the parameters reach the frame: content size,
// checksum and dictionary ID as asked, single shot and streaming; a
// parameter the library refuses is an error value or no stream.
TEST(Zstd, FrameFlagsFollowTheParameters)
{
    const bytes data = fixture("data.bin");
    struct row {
        int content_size, checksum;
    } rows[] = {{1, 0}, {0, 0}, {1, 1}, {0, 1}};
    dctx_holder d;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.content_size) + std::to_string(r.checksum));
        orvek::zstd_parameters p = level3();
        p.fParams.contentSizeFlag = r.content_size;
        p.fParams.checksumFlag = r.checksum;
        p.fParams.noDictIDFlag = 1;
        workspace cws(orvek::zstd_cctx_workspace_bound(&p.cParams));
        orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(cws.data(), cws.size());
        bytes packed(orvek::zstd_compress_bound(data.size()));
        size_t n = orvek::zstd_compress_cctx(cctx, packed.data(), packed.size(), data.data(), data.size(), &p);
        ASSERT_FALSE(orvek::zstd_is_error(n));
        orvek::zstd_frame_header fh{};
        ASSERT_EQ(orvek::zstd_get_frame_header(&fh, packed.data(), n), 0u);
        EXPECT_EQ(fh.frameContentSize, r.content_size ? data.size() : ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(fh.checksumFlag, unsigned(r.checksum));
        EXPECT_EQ(fh.dictID, 0u);
        bytes out(data.size());
        EXPECT_EQ(orvek::zstd_decompress_dctx(d.dctx, out.data(), out.size(), packed.data(), n), data.size());
        EXPECT_EQ(out, data);
        // A header cut short asks for more bytes; no frame is an error.
        EXPECT_GT(orvek::zstd_get_frame_header(&fh, packed.data(), 2), 0u);
        EXPECT_FALSE(orvek::zstd_is_error(orvek::zstd_get_frame_header(&fh, packed.data(), 2)));
        bytes junk(16, 0x42);
        EXPECT_TRUE(orvek::zstd_is_error(orvek::zstd_get_frame_header(&fh, junk.data(), junk.size())));
    }
    orvek::zstd_parameters bad = level3();
    workspace cws(orvek::zstd_cctx_workspace_bound(&bad.cParams));
    workspace sws(orvek::zstd_cstream_workspace_bound(&bad.cParams));
    bad.cParams.windowLog = 40;
    orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(cws.data(), cws.size());
    bytes packed(orvek::zstd_compress_bound(data.size()));
    EXPECT_TRUE(orvek::zstd_is_error(
        orvek::zstd_compress_cctx(cctx, packed.data(), packed.size(), data.data(), data.size(), &bad)));
    EXPECT_EQ(orvek::zstd_init_cstream(&bad, 0, sws.data(), sws.size()), nullptr);
    orvek::zstd_parameters good = level3();
    EXPECT_EQ(orvek::zstd_init_cstream(&good, 0, sws.data(), 64), nullptr);
    EXPECT_NE(orvek::zstd_init_cstream(&good, 0, sws.data(), sws.size()), nullptr);
}

}  // namespace
