// DEFLATE through the kernel's zlib interface: round trips in the raw and
// zlib forms, streams made by the real zlib and gzip, damaged input and too
// little output room.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <orvek/zlib.h>

#include "fixtures.h"

namespace {

using deps_test::bytes;
using deps_test::fixture;
using deps_test::prefix;

// Runs the DEFLATE calls over whole in-memory buffers and compares the results with fixture data.
// The base type owns the z_stream and the workspace behind it; the two derived types initialise
// the stream in their constructor, keep the result code for the test to check, and end the stream
// on destruction. Their one-call helpers point the stream at the buffers, run it once and trim the
// output to total_out. That counter runs on until a reset or a new init, so one of these must come
// before a helper is used again on the same object.
struct stream {
    orvek::z_stream s{};
    std::vector<std::uint64_t> ws;
    // The size is rounded up to whole 64-bit words, which also aligns the workspace: 9 bytes give
    // (9 + 7) / 8 = 2 words. The stream keeps a raw pointer into ws, so ws must not be resized,
    // nor the object copied, while the stream is in use.
    explicit stream(int bytes_needed) : ws((size_t(bytes_needed) + 7) / 8) { s.workspace = ws.data(); }
};

struct deflater : stream {
    // The workspace is sized from ws_wbits and ws_mem, not from wbits and mem, so a caller that
    // raises mem above ws_mem must raise ws_mem too.
    deflater(int level, int wbits, int mem = orvek::DEF_MEM_LEVEL, int ws_wbits = 15, int ws_mem = 8)
        : stream(orvek::zlib_deflate_workspacesize(ws_wbits, ws_mem))
    {
        // The result is stored because ASSERT macros cannot be used in a constructor, and some
        // tests expect a failure here.
        init = orvek::zlib_deflateInit2(&s, level, orvek::Z_DEFLATED, wbits, mem, orvek::Z_DEFAULT_STRATEGY);
    }
    // This body runs before the base's members are destroyed, so the workspace still exists when
    // the stream is ended.
    ~deflater() { orvek::zlib_deflateEnd(&s); }
    // One Z_FINISH call into `room` bytes; returns the result.
    int compress(const bytes& in, bytes& out, size_t room)
    {
        out.assign(room, 0);
        s.next_in = in.data();
        s.avail_in = unsigned(in.size());
        s.next_out = out.data();
        s.avail_out = unsigned(room);
        int ret = orvek::zlib_deflate(&s, orvek::Z_FINISH);
        out.resize(s.total_out);
        return ret;
    }
    int init;
};

struct inflater : stream {
    explicit inflater(int wbits) : stream(orvek::zlib_inflate_workspacesize())
    {
        init = orvek::zlib_inflateInit2(&s, wbits);
    }
    ~inflater() { orvek::zlib_inflateEnd(&s); }
    // With Z_FINISH the whole stream is expected to decode in this one call; input or room that
    // runs out gives an error code instead of Z_STREAM_END.
    int decompress(const bytes& in, bytes& out, size_t room, int flush = orvek::Z_FINISH)
    {
        out.assign(room, 0);
        s.next_in = in.data();
        s.avail_in = unsigned(in.size());
        s.next_out = out.data();
        s.avail_out = unsigned(room);
        int ret = orvek::zlib_inflate(&s, flush);
        out.resize(s.total_out);
        return ret;
    }
    int init;
};

// The sign and size of wbits choose the container: negative is raw DEFLATE, 8 to 15 is zlib, and
// 16 more is gzip, so 31 is gzip with a 15-bit window.
struct form {
    const char* name;
    int level;
    int wbits;
};

class ZlibRoundTrip : public ::testing::TestWithParam<form> {};

TEST_P(ZlibRoundTrip, CompressesAndRestores)
{
    const bytes data = fixture("data.bin");
    deflater d(GetParam().level, GetParam().wbits);
    ASSERT_EQ(d.init, orvek::Z_OK);
    bytes packed;
    // The extra 1024 bytes matter for level 0, where stored blocks add headers and the output
    // outgrows the input.
    ASSERT_EQ(d.compress(data, packed, data.size() + 1024), orvek::Z_STREAM_END);
    if (GetParam().level != orvek::Z_NO_COMPRESSION) {
        EXPECT_LT(packed.size(), data.size());
    }
    EXPECT_EQ(d.s.total_in, data.size());

    inflater i(GetParam().wbits);
    ASSERT_EQ(i.init, orvek::Z_OK);
    // Asks the vector to drop the spare capacity left by the trim, so that the allocation can end
    // with the stream's last byte.
    packed.shrink_to_fit();
    bytes out;
    // The room is exactly the content size: the decoder must reach the stream's end without a
    // spare output byte.
    ASSERT_EQ(i.decompress(packed, out, data.size()), orvek::Z_STREAM_END);
    EXPECT_EQ(out, data);

    // A reset stream in the same workspace gives the same bytes again.
    ASSERT_EQ(orvek::zlib_deflateReset(&d.s), orvek::Z_OK);
    bytes again;
    ASSERT_EQ(d.compress(data, again, data.size() + 1024), orvek::Z_STREAM_END);
    EXPECT_EQ(again, packed);
    ASSERT_EQ(orvek::zlib_inflateReset(&i.s), orvek::Z_OK);
    ASSERT_EQ(i.decompress(packed, out, data.size()), orvek::Z_STREAM_END);
    EXPECT_EQ(out, data);
}

INSTANTIATE_TEST_SUITE_P(Forms, ZlibRoundTrip,
                         ::testing::Values(form{"raw_2k_window", orvek::Z_DEFAULT_COMPRESSION, -11},
                                           form{"zlib_level3", 3, 15}, form{"raw_32k_best", 9, -15},
                                           form{"gzip", 6, 31}, form{"stored", 0, -15}),
                         [](const auto& info) { return std::string(info.param.name); });

struct made_by_tool {
    const char* file;
    int wbits;
};

class ZlibToolStreams : public ::testing::TestWithParam<made_by_tool> {};

TEST_P(ZlibToolStreams, DecodeToTheInput)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam().file);
    ASSERT_FALSE(packed.empty());
    inflater i(GetParam().wbits);
    ASSERT_EQ(i.init, orvek::Z_OK);
    bytes out;
    ASSERT_EQ(i.decompress(packed, out, data.size()), orvek::Z_STREAM_END);
    EXPECT_EQ(out, data);
    EXPECT_EQ(i.s.total_in, packed.size());
}

TEST_P(ZlibToolStreams, TruncatedInputNeverEnds)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture(GetParam().file);
    // Cuts of 0 to 2 bytes fall in or just after the two-byte zlib header; the last cut removes
    // one byte of the trailer, or of the compressed data in a raw stream.
    for (size_t cut : {size_t(0), size_t(1), size_t(2), packed.size() / 3, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        const bytes part = prefix(packed, cut);
        inflater i(GetParam().wbits);
        bytes out;
        int ret = i.decompress(part, out, data.size());
        EXPECT_NE(ret, orvek::Z_STREAM_END);
        EXPECT_LE(i.s.total_in, cut);
    }
}

TEST_P(ZlibToolStreams, CorruptInputFails)
{
    const bytes data = fixture("data.bin");
    bytes packed = fixture(GetParam().file);
    // Damage the middle of the compressed data: a wrong symbol or distance,
    // or a check value that no longer matches.
    for (size_t at : {packed.size() / 2, packed.size() - 3}) {
        SCOPED_TRACE(at);
        bytes bad = packed;
        // XOR with a non-zero mask is sure to change the byte. At size - 3 it hits the Adler-32 of
        // a zlib stream or the length field of a gzip one.
        bad[at] ^= 0x5a;
        inflater i(GetParam().wbits);
        bytes out;
        int ret = i.decompress(bad, out, data.size());
        if (ret == orvek::Z_STREAM_END)
            EXPECT_NE(out, data);  // raw DEFLATE carries no check value
        else
            EXPECT_TRUE(ret == orvek::Z_DATA_ERROR || ret == orvek::Z_BUF_ERROR) << ret;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ZlibToolStreams,
                         ::testing::Values(made_by_tool{"data.zlib", 15}, made_by_tool{"data.raw15", -15},
                                           made_by_tool{"data.raw11", -11}, made_by_tool{"data.gz", 31}),
                         [](const auto& info) {
                             // Dropping "data." leaves suffixes such as "raw15", since a test name
                             // may not contain a dot.
                             std::string n = info.param.file;
                             return n.substr(5);
                         });

TEST(Zlib, ZlibStreamWithWrongWindowFormIsAnError)
{
    const bytes packed = fixture("data.raw15");
    inflater i(15);  // expects a zlib header
    bytes out;
    EXPECT_EQ(i.decompress(packed, out, 1 << 20), orvek::Z_DATA_ERROR);
    EXPECT_NE(i.s.msg, nullptr);
}

TEST(Zlib, TooLittleOutputRoomGivesNoStreamEnd)
{
    const bytes data = fixture("data.bin");
    deflater d(3, 15);
    bytes packed;
    // Deflate reports a full output buffer under Z_FINISH as Z_OK, meaning call again with more
    // room; inflate below reports Z_BUF_ERROR for the same condition.
    int ret = d.compress(data, packed, 100);
    EXPECT_EQ(ret, orvek::Z_OK);
    EXPECT_EQ(d.s.avail_out, 0u);
    EXPECT_EQ(packed.size(), 100u);

    // Decompressing into too small a buffer stops with the room used up.
    const bytes z = fixture("data.zlib");
    inflater i(15);
    bytes out;
    EXPECT_EQ(i.decompress(z, out, 1000), orvek::Z_BUF_ERROR);
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(0, std::memcmp(out.data(), data.data(), 1000));
}

TEST(Zlib, MissingWorkspaceOrStreamIsAStreamError)
{
    // The zeroed stream has no workspace, so both inits fail and the calls after them meet a
    // stream that was never set up.
    orvek::z_stream s{};
    EXPECT_EQ(orvek::zlib_deflateInit2(&s, 6, orvek::Z_DEFLATED, 15, 8, 0), orvek::Z_STREAM_ERROR);
    EXPECT_EQ(orvek::zlib_inflateInit2(&s, 15), orvek::Z_STREAM_ERROR);
    EXPECT_EQ(orvek::zlib_deflate(&s, orvek::Z_FINISH), orvek::Z_STREAM_ERROR);
    EXPECT_EQ(orvek::zlib_inflate(&s, orvek::Z_FINISH), orvek::Z_STREAM_ERROR);
    EXPECT_EQ(orvek::zlib_inflate(nullptr, orvek::Z_FINISH), orvek::Z_STREAM_ERROR);
}

TEST(Zlib, BadParametersAreRejected)
{
    // The workspace keeps its default size here, so the rejection comes from the level and not
    // from missing memory.
    deflater bad_level(12, 15);
    EXPECT_EQ(bad_level.init, orvek::Z_STREAM_ERROR);
    deflater bad_window(6, 7);
    EXPECT_EQ(bad_window.init, orvek::Z_STREAM_ERROR);
    inflater bad_inflate_window(4);
    EXPECT_EQ(bad_inflate_window.init, orvek::Z_STREAM_ERROR);
}

TEST(Zlib, WorkspaceSizesCoverTheirParameters)
{
    // The largest parameters fit the workspace sized for them, and a stream
    // can be ended and set up again in the same workspace any number of times.
    const bytes data = fixture("data.bin");
    deflater d(9, 15, orvek::MAX_MEM_LEVEL, 15, orvek::MAX_MEM_LEVEL);
    ASSERT_EQ(d.init, orvek::Z_OK);
    for (int round = 0; round < 3; round++) {
        bytes packed;
        ASSERT_EQ(d.compress(data, packed, data.size() + 1024), orvek::Z_STREAM_END);
        ASSERT_EQ(orvek::zlib_deflateEnd(&d.s), orvek::Z_OK);
        // Clearing the stream also clears its workspace pointer, which must be set again before
        // init.
        d.s = orvek::z_stream{};
        d.s.workspace = d.ws.data();
        // This init serves the next round, and after the last round it leaves a live stream for
        // the destructor to end.
        ASSERT_EQ(orvek::zlib_deflateInit2(&d.s, 9, orvek::Z_DEFLATED, 15, orvek::MAX_MEM_LEVEL, 0),
                  orvek::Z_OK);
    }
    EXPECT_GT(orvek::zlib_deflate_workspacesize(15, 9), orvek::zlib_deflate_workspacesize(-11, 8));
    // The bound is the 32 KiB window alone; the decoder's state needs room beyond it.
    EXPECT_GT(orvek::zlib_inflate_workspacesize(), 1 << 15);
}

}  // namespace
