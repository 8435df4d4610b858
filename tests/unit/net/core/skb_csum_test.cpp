// Checksums over packet buffers: sums over every geometry against plain
// RFC 1071 sums and python3's answers, sums kept right across pulls and
// trims, and preparing IPv4/IPv6 TCP/UDP frames for checksum offload.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

#include "../../lib/test_support.h"
#include "../../support/tshark.h"
#include "skb_support.h"

namespace {

using namespace orvek;

// Turns pairs of hex digits into bytes. A lone "-" stands for empty data, because stream
// extraction cannot yield an empty token. The condition i + 1 < h.size() drops an unpaired last
// digit and avoids the unsigned wrap that h.size() - 1 would give for an empty string.
std::vector<unsigned char> unhex(const std::string& h)
{
    std::vector<unsigned char> out;
    if (h == "-")
        return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The sum is the folded 16-bit sum itself, not its complement, so it compares directly with
// plain_sum and fold_be.
struct vector_case {
    std::string name;
    u16 sum;
    std::vector<unsigned char> data;
};

// The result is the return value expected from skb_checksum_setup. For frames with result 0, toff
// is where the transport header starts, coff is the checksum field's offset inside that header,
// check is the finished field read high byte first, and data already holds that correct checksum.
struct frame_case {
    std::string name;
    u16 proto;
    int result;
    unsigned toff, coff;
    u16 check;
    std::vector<unsigned char> data;
};

struct fixtures {
    std::vector<vector_case> vectors;
    std::vector<frame_case> frames;
};

// The file is parsed once, on the first call, and the static object is not changed afterwards, so
// references and pointers into it stay valid for the whole run. Lines of a kind other than vector
// and frame are skipped. A file that cannot be opened gives empty lists rather than an error.
const fixtures& load()
{
    static fixtures f = [] {
        fixtures r;
        std::ifstream in(ORVEK_SKB_FRAMES);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string kind, name, a, b, c, d, e, g;
            ls >> kind >> name;
            if (kind == "vector") {
                ls >> a >> b;
                r.vectors.push_back({name, u16(std::stoul(a, nullptr, 16)), unhex(b)});
            } else if (kind == "frame") {
                ls >> a >> b >> c >> d >> e >> g;
                r.frames.push_back({name, u16(std::stoul(a, nullptr, 16)), std::stoi(b), unsigned(std::stoul(c)),
                                    unsigned(std::stoul(d)), u16(std::stoul(e, nullptr, 16)), unhex(g)});
            }
        }
        return r;
    }();
    return f;
}

// The other tests loop over these lists and would pass without checking anything if they were
// empty. Sixteen frames is also what the index range of the parameterised suite relies on.
TEST(Checksum, FixturesWereRead)
{
    EXPECT_GE(load().vectors.size(), 10u);
    EXPECT_GE(load().frames.size(), 16u);
}

TEST(Checksum, EveryGeometryGivesPythonsSum)
{
    skbtest::ledger ledger;
    std::mt19937 rng(11);
    for (const vector_case& v : load().vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(skbtest::plain_sum(v.data.data(), v.data.size()), v.sum);
        for (int round = 0; round < 20; ++round) {
            sk_buff* skb = skbtest::build_split(v.data, rng);
            ASSERT_NE(skb, nullptr);
            // Confirms that the split buffer holds the intended bytes before its sum is judged, so
            // a building mistake is not taken for a checksum mistake.
            ASSERT_EQ(skbtest::flat(skb), v.data);
            EXPECT_EQ(skbtest::fold_be(skb_checksum(skb, 0, int(skb->len), 0)), v.sum);
            // The extra byte keeps the destination non-empty even for a zero-length vector. It is
            // cut off again before the bytes are compared.
            std::vector<unsigned char> copy(v.data.size() + 1);
            __wsum s = skb_copy_and_csum_bits(skb, 0, copy.data(), int(skb->len));
            EXPECT_EQ(skbtest::fold_be(s), v.sum);
            copy.resize(v.data.size());
            EXPECT_EQ(copy, v.data);
            kfree_skb(skb);
        }
    }
}

TEST(Checksum, AnyRangeEqualsThePlainSumOfItsBytes)
{
    skbtest::ledger ledger;
    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char> bytes(1 + rng() % 6000);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        sk_buff* skb = skbtest::build_split(bytes, rng);
        // The offset stays below the size and the length runs from 0 up to the rest of the buffer,
        // so empty ranges and ranges reaching the last byte both occur.
        unsigned off = rng() % bytes.size();
        unsigned len = rng() % (bytes.size() - off + 1);
        __wsum seed = rng() % 2 ? 0 : 0x1234;
        u16 want = skbtest::plain_sum(bytes.data() + off, len);
        // Adds the seed with an end-around carry. For example 0xf000 + 0x1234 = 0x10234, which
        // folds to 0x0234 + 1 = 0x0235. One fold is enough, since the largest total, 0xffff +
        // 0x1234 = 0x11233, folds to 0x1234.
        u32 with_seed = u32(want) + (seed ? 0x1234 : 0);
        with_seed = (with_seed & 0xffff) + (with_seed >> 16);
        EXPECT_EQ(skbtest::fold_be(skb_checksum(skb, int(off), int(len), seed)), u16(with_seed))
            << off << "+" << len << " of " << bytes.size();
        kfree_skb(skb);
    }
}

// Three linear bytes put the fragment's first byte in the low half of a 16-bit word. Alone the
// fragment sums to 0405 + 0607 = 0a0c, which has to be swapped to 0c0a before it joins the linear
// part's 0102 + 0300 = 0402. The total is 100c, the same as 0102 + 0304 + 0506 + 0700.
TEST(Checksum, AnOddPositionFragmentIsRotatedIntoPlace)
{
    skbtest::ledger ledger;
    std::vector<unsigned char> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::mt19937 rng(1);
    skbtest::geometry g;
    g.linear = 3;
    g.frags = {{1, 4}};
    std::vector<unsigned char> drawn;
    sk_buff* skb = skbtest::build(g, drawn, rng);
    // The builder fills the buffer with random bytes, so the fixed pattern is written over them
    // through the same geometry.
    ASSERT_EQ(skb_store_bits(skb, 0, bytes.data(), 7), 0);
    EXPECT_EQ(skbtest::fold_be(skb_checksum(skb, 0, 7, 0)), skbtest::plain_sum(bytes.data(), 7));
    kfree_skb(skb);
}

TEST(Checksum, PullAndOddTrimKeepACompleteSumRight)
{
    skbtest::ledger ledger;
    std::mt19937 rng(13);
    for (int round = 0; round < 100; ++round) {
        std::vector<unsigned char> bytes(40 + rng() % 3000);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        // At least 40 bytes are linear, which matches the largest pull below, 20 * 2 = 40.
        sk_buff* skb = skbtest::build_split(bytes, rng, 40);
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
        unsigned pull = (rng() % 21) * 2;  // headers come in whole 16-bit words
        skb_pull_rcsum(skb, pull);
        // Both sides are folded because two 32-bit accumulators can differ and still stand for the
        // same 16-bit sum.
        EXPECT_EQ(csum_fold16(skb->csum), csum_fold16(skb_checksum(skb, 0, int(skb->len), 0)));
        // Setting the low bit makes the new length odd, so the cut falls inside a 16-bit word. It
        // can also overshoot by one: with 10 bytes left, a draw of 10 becomes 11 and is clamped
        // back to 10, which leaves the packet untrimmed. An empty packet ends at 0 the same way.
        unsigned len = (rng() % (skb->len + 1)) | 1;
        if (len > skb->len)
            len = skb->len;
        ASSERT_EQ(pskb_trim_rcsum(skb, len), 0);
        EXPECT_EQ(skb->len, len);
        EXPECT_EQ(csum_fold16(skb->csum), skbtest::plain_sum(bytes.data() + pull, len)) << len;
        kfree_skb(skb);
    }
}

TEST(Checksum, PartialStateAcrossPullAndTrim)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(200, GFP_KERNEL);
    skb_reserve(skb, 20);
    skb_put(skb, 100);
    // The start is kept relative to the buffer head: 20 bytes of headroom plus offset 20 gives 40.
    // The checksum field then takes bytes 36 and 37 of the data, so 38 is the shortest length that
    // keeps it whole.
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
    EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    EXPECT_EQ(skb->csum_start, 40);
    EXPECT_EQ(skb->transport_header, 40);
    EXPECT_EQ(pskb_trim_rcsum_slow(skb, 37), -EINVAL);  // the field would be cut
    EXPECT_EQ(pskb_trim_rcsum_slow(skb, 38), 0);
    // This pull brings the data exactly to the checksum start, where the partial state still
    // holds. One byte more passes the start, and the state has to be dropped.
    skb_pull_rcsum(skb, 20);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    skb_pull_rcsum(skb, 1);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

TEST(Checksum, PartialRangeMustEndInsideTheLinearPart)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    skb_put(skb, 50);
    EXPECT_TRUE(skb_partial_csum_set(skb, 32, 16));  // 32 + 16 + 2 = 50
    // Clears what the accepted call set, so the last check can show that the refused call left the
    // state alone.
    skb->ip_summed = CHECKSUM_NONE;
    libtest::log_capture log;
    EXPECT_FALSE(skb_partial_csum_set(skb, 33, 16));
    EXPECT_NE(log.text().find("skbuff: bad partial csum: csum=33/16 headroom=0 headlen=50"), std::string::npos);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

TEST(Checksum, CompleteVerifiesAndRecordsTheSum)
{
    skbtest::ledger ledger;
    std::mt19937 rng(14);
    for (const frame_case& f : load().frames) {
        // Frames that the setup is expected to refuse are left out.
        if (f.result)
            continue;
        sk_buff* skb = skbtest::build_split(f.data, rng);
        // With nothing known the whole sum is computed and kept.
        skb->csum = 0;
        skb->ip_summed = CHECKSUM_NONE;
        u16 whole = __skb_checksum_complete(skb);
        EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
        EXPECT_TRUE(skb->csum_complete_sw);
        // The function returns the complement of the folded sum, so zero means that the data sums
        // to 0xffff. A sum of 0x1234 would return 0xedcb and leave csum_valid unset. With csum
        // starting at 0, nothing but the frame's own bytes enters the sum.
        EXPECT_EQ(u16(~whole), skbtest::plain_sum(f.data.data(), f.data.size())) << f.name;
        EXPECT_EQ(skb->csum_valid, whole == 0);
        kfree_skb(skb);
    }
}

TEST(Checksum, TheCrc32cStandInWarnsAndGivesZero)
{
    libtest::log_capture log;
    // The arguments are non-zero, so a result of zero cannot be one of them passed through.
    EXPECT_EQ(crc32c_csum_stub->update("abc", 3, 5), 0u);
    EXPECT_EQ(crc32c_csum_stub->combine(1, 2, 3, 4), 0u);
    EXPECT_NE(log.text().find("skbuff: warn_crc32c_csum_update: attempt to compute crc32c without libcrc32c.ko"),
              std::string::npos);
    EXPECT_NE(log.text().find("skbuff: warn_crc32c_csum_combine: attempt"), std::string::npos);
}

// The parameter is an index into load().frames. The plain TEST cases named Setup register under
// that bare name while these register under Frames/Setup, so the two fixture types do not clash in
// one suite.
class Setup : public ::testing::TestWithParam<size_t> {};

TEST_P(Setup, FramesArePreparedForOffloadAndFinishedByTheCopy)
{
    const frame_case& f = load().frames[GetParam()];
    SCOPED_TRACE(f.name);
    skbtest::ledger ledger;
    std::mt19937 rng(unsigned(GetParam()) * 7 + 1);
    for (int round = 0; round < 30; ++round) {
        std::vector<unsigned char> bytes = f.data;
        // The checksum field starts out wrong; the copy must fill it in.
        if (!f.result) {
            // The offsets are used only for frames that are to be accepted; a refused frame may
            // have no checksum field to spoil.
            bytes[f.toff + f.coff] ^= 0x5a;
        }
        sk_buff* skb = skbtest::build_split(bytes, rng);
        skb->protocol = cpu_to_be16(f.proto);
        skb_reset_network_header(skb);
        // The field was spoiled above, so the setup must prepare it afresh. If the old value were
        // carried along, the finished copy would differ from the fixture.
        int r = skb_checksum_setup(skb, true);
        ASSERT_EQ(r, f.result);
        skbtest::expect_invariants(skb);
        if (r == 0) {
            EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(unsigned(skb_checksum_start_offset(skb)), f.toff);
            EXPECT_EQ(skb->csum_offset, f.coff);
            std::vector<unsigned char> out(skb->len);
            // The copy writes the finished checksum into the output, so the whole output must
            // equal the untouched fixture and not just the two checksum bytes.
            skb_copy_and_csum_dev(skb, out.data());
            std::vector<unsigned char> want = f.data;
            EXPECT_EQ(out, want) << "round " << round;
            EXPECT_EQ(u16(out[f.toff + f.coff] << 8 | out[f.toff + f.coff + 1]), f.check);
        } else {
            // A refused frame must keep its contents, even if the setup rearranged the buffer
            // while looking at it.
            EXPECT_EQ(skbtest::flat(skb), bytes);
        }
        kfree_skb(skb);
    }
}

// The range is fixed at sixteen indexes, so a frame added to the fixtures beyond those needs a
// larger range to run here. The analyser test below loops over the whole list instead.
INSTANTIATE_TEST_SUITE_P(Frames, Setup, ::testing::Range(size_t(0), size_t(16)),
                         [](const auto& info) { return load().frames[info.param].name; });

// The frames as the copy finishes them, read by the protocol analyser with
// checksum validation on: every IP, TCP and UDP sum it checks is good. One
// frame sent again with its sum spoiled shows the analyser does check.
TEST(Setup, FinishedFramesPassTheAnalysersChecksumValidation)
{
    skbtest::ledger ledger;
    std::mt19937 rng(5);
    std::vector<testsupport::frame_bytes> frames;
    // Pointers into the static fixtures, kept in step with frames so that row i of the analyser's
    // output belongs to cases[i].
    std::vector<const frame_case*> cases;
    for (const frame_case& f : load().frames) {
        if (f.result)
            continue;
        std::vector<unsigned char> bytes = f.data;
        bytes[f.toff + f.coff] ^= 0x5a;
        bytes[f.toff + f.coff + 1] ^= 0xa5;
        sk_buff* skb = skbtest::build_split(bytes, rng);
        skb->protocol = cpu_to_be16(f.proto);
        skb_reset_network_header(skb);
        ASSERT_EQ(skb_checksum_setup(skb, true), 0) << f.name;
        testsupport::frame_bytes out(skb->len);
        skb_copy_and_csum_dev(skb, out.data());
        kfree_skb(skb);
        frames.push_back(out);
        cases.push_back(&f);
    }
    ASSERT_GE(frames.size(), 10u);
    // The spoiled copy goes last and gets no entry in cases, so the loop over cases skips it and
    // rows.back() finds it.
    testsupport::frame_bytes spoiled = frames.front();
    spoiled[cases.front()->toff + cases.front()->coff] ^= 1;
    frames.push_back(spoiled);

    // The columns are 0 for IP, 1 for TCP, 2 for UDP and 3 for malformed. A status of "1" means
    // good and "0" means bad.
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames,
                                           {"ip.check_checksum:TRUE", "tcp.check_checksum:TRUE",
                                            "udp.check_checksum:TRUE"},
                                           {"ip.checksum.status", "tcp.checksum.status", "udp.checksum.status",
                                            "_ws.malformed"});
    ASSERT_EQ(rows.size(), frames.size()) << "the analyser did not read the capture";
    for (size_t i = 0; i < cases.size(); ++i) {
        const frame_case& f = *cases[i];
        SCOPED_TRACE(f.name);
        // The checksum field sits at offset 16 of a TCP header and at offset 6 of a UDP header, so
        // coff tells the two apart.
        const bool tcp = f.coff == 16;
        EXPECT_EQ(rows[i][tcp ? 1 : 2], "1") << "transport checksum not good";
        // The IPv6 header has no checksum of its own, so column 0 is checked for IPv4 alone.
        if (f.proto == 0x0800) {
            EXPECT_EQ(rows[i][0], "1");
        }
        EXPECT_EQ(rows[i][3], "");
    }
    EXPECT_EQ(rows.back()[cases.front()->coff == 16 ? 1 : 2], "0");
}

TEST(Setup, OtherProtocolsAndShortFramesAreRefused)
{
    skbtest::ledger ledger;
    sk_buff* skb = alloc_skb(100, GFP_KERNEL);
    // Thirty bytes serve both short cases: fewer than the 40 of the IPv6 fixed header, yet enough
    // for a 20-byte IPv4 header followed by only 10 bytes of TCP.
    std::memset(skb_put(skb, 30), 0, 30);
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
    skb->protocol = cpu_to_be16(0x86dd);
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);  // shorter than the fixed header
    skb->protocol = cpu_to_be16(0x0800);
    // Version 4 with a header of five 32-bit words, which is 20 bytes. Byte 9 is the protocol
    // number, and 6 is TCP.
    skb->data[0] = 0x45;
    skb->data[9] = 6;
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);  // no room for the TCP header
    kfree_skb(skb);
}

// Callbacks for skb_checksum_trimmed: zero accepts the packet and any other value rejects it.
u16 check_ok(sk_buff*) { return 0; }
u16 check_fails(sk_buff*) { return 1; }
// The callback is handed just the buffer, so the length it saw is passed back to the test through
// this variable.
unsigned seen_len;
u16 check_records(sk_buff* skb)
{
    seen_len = skb->len;
    return 0;
}

TEST(Trimmed, ChecksATrimmedCloneWhenThePacketIsLonger)
{
    skbtest::ledger ledger;
    std::mt19937 rng(21);
    std::vector<unsigned char> bytes(300);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    sk_buff* skb = skbtest::build_split(bytes, rng);
    // The lengths given below count from the transport header, so this 300-byte packet has 300 -
    // 20 = 280 bytes to offer.
    skb_set_transport_header(skb, 20);
    EXPECT_EQ(skb_checksum_trimmed(skb, 281, check_ok), nullptr);  // longer than the packet
    EXPECT_EQ(skb_checksum_trimmed(skb, 280, check_ok), skb);      // exactly
    sk_buff* c = skb_checksum_trimmed(skb, 200, check_records);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, skb);
    // During the check the data starts at the transport header, so the callback sees 200 bytes.
    // Afterwards the 20 bytes in front are back and the clone measures 220.
    EXPECT_EQ(seen_len, 200u);
    EXPECT_EQ(c->len, 220u);
    EXPECT_EQ(skbtest::flat(c), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 220));
    EXPECT_EQ(skb->len, 300u);
    // A trimmed clone is the caller's to free, separately from the original. When the packet
    // itself is returned, as for 280, there is no second buffer to free.
    kfree_skb(c);
    EXPECT_EQ(skb_checksum_trimmed(skb, 100, check_fails), nullptr);
    kfree_skb(skb);
}

}  // namespace
