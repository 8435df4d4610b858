// The board self-test's known answers: its tool streams are what the
// reference tools make of its input (they decode to it with the tools),
// and its LZO streams and zstd frame sizes and checksums are what the
// host's compressors make of it, which the board's compressors must match.
#include "crypto_support.h"

#include <orvek/crc.h>
#include <orvek/lzo.h>
#include <orvek/zstd.h>

#include "crypto_selftest_streams.h"
#include "support/python_oracle.h"

namespace {

using bytes = std::vector<orvek::u8>;

bytes selftest_input()
{
    bytes in(orvek::CRYPTO_SELFTEST_INPUT_SIZE);
    orvek::crypto_selftest_input(in.data());
    return in;
}

template <size_t N>
std::string hex_of(const orvek::u8 (&a)[N])
{
    return testsupport::oracle_hex(a, N);
}

TEST(SelftestStreams, ToolStreamsDecodeToTheInputWithTheTools)
{
    const bytes in = selftest_input();
    const std::string size = std::to_string(in.size());
    std::vector<std::string> answers = testsupport::python_oracle(
        ORVEK_PYTHON3, ORVEK_COMPRESS_ORACLE,
        {"inflate -11 " + hex_of(orvek::crypto_selftest_raw_deflate),
         "unzstd " + hex_of(orvek::crypto_selftest_zstd_frame)});
    for (const std::string& a : testsupport::python_oracle(
             ORVEK_PYTHON3, ORVEK_LZO_ORACLE,
             {"decompress " + size + " " + hex_of(orvek::crypto_selftest_lzo_liblzo2),
              "decompress " + size + " " + hex_of(orvek::crypto_selftest_lzo_stream)}))
        answers.push_back(a);
    for (const std::string& a : answers)
        EXPECT_EQ(a, testsupport::oracle_hex(in.data(), in.size()));
}

TEST(SelftestStreams, LzoStreamsAreTheHostCompressorsOutput)
{
    const bytes in = selftest_input();
    std::vector<std::uint16_t> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2);
    for (int version : {0, 1}) {
        bytes out(orvek::lzo1x_worst_compress(in.size()));
        size_t len = out.size();
        ASSERT_EQ(orvek::lzogeneric1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrkmem.data(), version),
                  0);
        out.resize(len);
        const std::string expect = version ? hex_of(orvek::crypto_selftest_lzorle_stream)
                                           : hex_of(orvek::crypto_selftest_lzo_stream);
        EXPECT_EQ(testsupport::oracle_hex(out.data(), out.size()), expect) << "version " << version;
    }
}

// Each strategy's frame of the longer input through the host's Zstandard
// interface (whose frames are the library's own, tests/unit/deps/zstd) has
// the size and checksum the board's must have.
TEST(SelftestStreams, ZstdFramesAreTheHostInterfacesOutput)
{
    bytes in(orvek::CRYPTO_SELFTEST_ZSTD_INPUT_SIZE);
    orvek::crypto_selftest_words(in.data(), in.size());
    int strategy = ZSTD_fast;
    for (const orvek::crypto_selftest_zstd_answer& a : orvek::crypto_selftest_zstd_frames) {
        SCOPED_TRACE(strategy);
        orvek::zstd_parameters p = orvek::zstd_get_params(orvek::CRYPTO_SELFTEST_ZSTD_LEVEL, in.size());
        p.cParams.strategy = ZSTD_strategy(strategy++);
        std::vector<std::uint64_t> ws(orvek::zstd_cctx_workspace_bound(&p.cParams) / 8 + 1);
        orvek::zstd_cctx* cctx = orvek::zstd_init_cctx(ws.data(), ws.size() * 8);
        ASSERT_NE(cctx, nullptr);
        bytes frame(orvek::zstd_compress_bound(in.size()));
        size_t n = orvek::zstd_compress_cctx(cctx, frame.data(), frame.size(), in.data(), in.size(), &p);
        ASSERT_FALSE(orvek::zstd_is_error(n)) << orvek::zstd_get_error_name(n);
        EXPECT_EQ(n, a.size);
        EXPECT_EQ(~orvek::crc32_le(~0u, frame.data(), n), a.crc);
    }
    EXPECT_EQ(strategy, ZSTD_btultra2 + 1);
}

}  // namespace
