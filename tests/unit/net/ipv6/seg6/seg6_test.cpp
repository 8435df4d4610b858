// Segment routing: the segment routing header checks in both modes (the
// receiver's reduced view and the socket option's full one), and the
// "SEG6" family as a tool uses it: the tunnel source set and read back per
// namespace, the keyed-hash commands that are not supported, the policy's
// address length, and the administrator check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/seg6.h>

#include "genl_family_client.h"
#include "support/as_caller.h"

using namespace orvek;

namespace {

using bytes = std::vector<u8>;

// A header of hdrlen, last entry and segments left; the TLV area after the
// segments is filled with tlvs (each {type, length}: length data bytes
// follow), the rest stays zero. size: the length given to the check (-1:
// the header's own).
struct srh_case {
    const char* what;
    // hdrlen counts 8-byte units after the first 8 bytes, so 2 means 24 bytes in all. last_entry
    // is the zero-based index of the last segment, so 0 means one segment.
    u8 hdrlen, type, segments_left, last_entry;
    std::vector<std::pair<u8, u8>> tlvs;
    int size;
    // The expected results of the same bytes with the check's reduced argument true and false.
    bool reduced_ok, full_ok;
};

bytes build(const srh_case& c)
{
    // The 64-byte floor leaves room beyond short headers: the case with hdrlen 2 passes a length
    // of 32 although its header spans only 24 bytes.
    bytes b(std::max<size_t>((size_t(c.hdrlen) + 1) * 8, 64), 0);
    b[0] = 59;
    b[1] = c.hdrlen;
    b[2] = c.type;
    b[3] = c.segments_left;
    b[4] = c.last_entry;
    // The TLV area starts behind the 8 fixed bytes and last_entry + 1 segments of 16 bytes. With
    // last_entry 0 that is offset 24, so hdrlen 3 (32 bytes) leaves an area of 8.
    size_t pos = 8 + (size_t(c.last_entry) + 1) * 16;
    for (auto [type, len] : c.tlvs) {
        if (pos + 2 + len > b.size())
            b.resize(pos + 2 + len);
        b[pos] = type;
        // A length byte is written for a Pad1 entry too. In the case that ends with one, the
        // padding TLV takes bytes 24 to 30, Pad1 sits at 31 and its length byte at 32, just
        // outside the length given to the check.
        b[pos + 1] = len;
        pos += 2 + len;
    }
    return b;
}

// Segments left may be one more than the last entry in the reduced mode only; two more fails in
// both. The last entry must fit the length: hdrlen 5 gives 40 bytes, room for two whole segments,
// so index 2 is refused. TLVs must end exactly at the header's end: from offset 24, data lengths
// of 5, 6 and 7 end at 31, 32 and 33, and only 32 passes.
const srh_case srh_cases[] = {
    {"shorter than the fixed part", 0, 4, 0, 0, {}, 7, false, false},
    {"routing type 3", 2, 3, 0, 0, {}, -1, false, false},
    {"length that the header does not say", 2, 4, 0, 0, {}, 32, false, false},
    {"eight bytes, no room for the last entry", 0, 4, 0, 0, {}, -1, false, false},
    {"one segment", 2, 4, 0, 0, {}, -1, true, true},
    {"one segment past the last entry", 2, 4, 1, 0, {}, -1, true, false},
    {"two segments past the last entry", 2, 4, 2, 0, {}, -1, false, false},
    {"two segments, one left", 4, 4, 1, 1, {}, -1, true, true},
    {"last entry above the list", 4, 4, 0, 2, {}, -1, false, false},
    {"odd length, last entry above the halved count", 5, 4, 0, 2, {}, -1, false, false},
    {"three segments", 6, 4, 3, 2, {}, -1, true, false},
    {"TLV filling the area", 3, 4, 0, 0, {{SR6_TLV_PADDING, 6}}, -1, true, true},
    {"TLV leaving one byte", 3, 4, 0, 0, {{SR6_TLV_PADDING, 5}}, -1, false, false},
    {"TLV running past the header", 3, 4, 0, 0, {{SR6_TLV_PADDING, 7}}, -1, false, false},
    {"four empty TLVs", 3, 4, 0, 0, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, -1, true, true},
    {"TLV then a Pad1 octet at the end", 3, 4, 0, 0, {{SR6_TLV_PADDING, 5}, {SR6_TLV_PAD1, 0}}, -1, false, false},
    {"area of eight bytes without TLVs", 3, 4, 0, 0, {}, -1, true, true},
};

TEST(Seg6Validate, TableInBothModes)
{
    for (const srh_case& c : srh_cases) {
        bytes b = build(c);
        int len = c.size >= 0 ? c.size : (int(c.hdrlen) + 1) * 8;
        auto* srh = reinterpret_cast<ipv6_sr_hdr*>(b.data());
        EXPECT_EQ(seg6_validate_srh(srh, len, true), c.reduced_ok) << c.what << " (reduced)";
        EXPECT_EQ(seg6_validate_srh(srh, len, false), c.full_ok) << c.what;
    }
}

// ---- The family ----

const u8 ADDR_A[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0x01};
const u8 ZERO[16] = {};

class Seg6Genl : public ip6genl::GenlFamilyTest {
protected:
    void SetUp() override
    {
        GenlFamilyTest::SetUp();
        open("SEG6");
    }
    // Tests here expect to read zero before their first set, so each one has to leave the source
    // cleared whatever it stored.
    void TearDown() override
    {
        // The initial namespace's tunnel source back at zero.
        auto m = req(SEG6_CMD_SET_TUNSRC);
        m.attr(SEG6_ATTR_DST, ZERO, 16);
        EXPECT_EQ(error_of(m), 0);
        GenlFamilyTest::TearDown();
    }
    // A null addr leaves the attribute out altogether. len is sent as given, so callers can try
    // wrong lengths.
    int set_tunsrc(const u8* addr, size_t len)
    {
        auto m = req(SEG6_CMD_SET_TUNSRC);
        if (addr)
            m.attr(SEG6_ATTR_DST, addr, len);
        return error_of(m);
    }
    // Returns an empty vector unless exactly one record with the address came back, which can't be
    // mistaken for a 16-byte zero address. err is filled in either way.
    bytes get_tunsrc(int* err)
    {
        auto m = req(SEG6_CMD_GET_TUNSRC, NLM_F_REQUEST);
        ip6genl::answer a = ask(m, SEG6_CMD_GET_TUNSRC);
        *err = a.err;
        if (a.recs.size() != 1)
            return {};
        const nltest::attr_view* dst = nltest::find_attr(a.recs[0], SEG6_ATTR_DST);
        return dst ? dst->data : bytes{};
    }
};

TEST_F(Seg6Genl, TunnelSourceIsZeroUntilSetAndReadsBack)
{
    int err;
    EXPECT_EQ(get_tunsrc(&err), bytes(ZERO, ZERO + 16));
    EXPECT_EQ(err, 1);  // a plain answer, no acknowledgement asked
    EXPECT_EQ(set_tunsrc(ADDR_A, 16), 0);
    EXPECT_EQ(get_tunsrc(&err), bytes(ADDR_A, ADDR_A + 16));
    // Set again: the new one replaces it.
    u8 b[16];
    std::memcpy(b, ADDR_A, 16);
    b[15] = 0x02;
    EXPECT_EQ(set_tunsrc(b, 16), 0);
    EXPECT_EQ(get_tunsrc(&err), bytes(b, b + 16));
}

TEST_F(Seg6Genl, AnswerCarriesTheRequestersSequence)
{
    // Sent and drained by hand, because the test looks at the raw netlink header as well as the
    // attributes.
    auto m = req(SEG6_CMD_GET_TUNSRC, NLM_F_REQUEST);
    m.fix();
    ASSERT_EQ(send(fd, m), int(m.b.size()));
    auto got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.nlmsg_type, family);
    EXPECT_EQ(got[0].h.nlmsg_seq, 9u);
    EXPECT_EQ(got[0].h.nlmsg_pid, portid(fd));
    // The payload opens with the generic netlink header, whose first byte is the command and
    // second the version.
    EXPECT_EQ(got[0].payload[0], SEG6_CMD_GET_TUNSRC);
    EXPECT_EQ(got[0].payload[1], 1);  // version
}

TEST_F(Seg6Genl, SetWithoutOrWithAShortAddressFails)
{
    EXPECT_EQ(set_tunsrc(nullptr, 0), -EINVAL);
    // The policy refuses any length but 16.
    EXPECT_EQ(set_tunsrc(ADDR_A, 15), -ERANGE);
    // Seventeen real bytes, so that the oversized attribute is read from inside the array.
    u8 longer[17] = {};
    std::memcpy(longer, ADDR_A, 16);
    EXPECT_EQ(set_tunsrc(longer, 17), -ERANGE);
    int err;
    // None of the refused requests may have stored anything.
    EXPECT_EQ(get_tunsrc(&err), bytes(ZERO, ZERO + 16));
}

TEST_F(Seg6Genl, UnknownAttributesAreTolerated)
{
    auto m = req(SEG6_CMD_SET_TUNSRC);
    m.attr(SEG6_ATTR_DST, ADDR_A, 16);
    m.u32a(30, 7);
    EXPECT_EQ(error_of(m), 0);
    int err;
    EXPECT_EQ(get_tunsrc(&err), bytes(ADDR_A, ADDR_A + 16));
}

TEST_F(Seg6Genl, KeyedHashCommandsAreNotSupported)
{
    auto m = req(SEG6_CMD_SETHMAC);
    m.u32a(SEG6_ATTR_HMACKEYID, 1);
    EXPECT_EQ(error_of(m), -ENOTSUPP);
    auto d = req(SEG6_CMD_DUMPHMAC, NLM_F_REQUEST | NLM_F_DUMP);
    ip6genl::answer a = ask(d, SEG6_CMD_DUMPHMAC);
    // A refused dump reports its error in the answer and yields no records.
    EXPECT_EQ(a.err, -ENOTSUPP);
    EXPECT_TRUE(a.recs.empty());
}

TEST_F(Seg6Genl, EveryCommandNeedsTheAdministrator)
{
    // The changed caller lasts until the end of the test body, before TearDown sends its reset,
    // which must succeed.
    test_support::as_caller user(1000, 1000, 0);
    auto s = req(SEG6_CMD_SET_TUNSRC);
    s.attr(SEG6_ATTR_DST, ADDR_A, 16);
    EXPECT_EQ(error_of(s), -EPERM);
    EXPECT_EQ(error_of(req(SEG6_CMD_GET_TUNSRC)), -EPERM);
    // The unsupported commands answer -EPERM here, not -ENOTSUPP, so the permission check comes
    // first.
    EXPECT_EQ(error_of(req(SEG6_CMD_SETHMAC)), -EPERM);
    EXPECT_EQ(error_of(req(SEG6_CMD_DUMPHMAC, NLM_F_REQUEST | NLM_F_DUMP)), -EPERM);
}

TEST_F(Seg6Genl, EachNamespaceHasItsOwnTunnelSource)
{
    EXPECT_EQ(set_tunsrc(ADDR_A, 16), 0);
    {
        ip6genl::in_new_net other;
        ASSERT_NE(other.net, nullptr);
        // open replaces fd, and the first socket is needed again for the last read and for
        // TearDown.
        int saved_fd = fd;
        open("SEG6");
        int err;
        // The address set in the initial namespace must not show up here.
        EXPECT_EQ(get_tunsrc(&err), bytes(ZERO, ZERO + 16));
        u8 b[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33};
        EXPECT_EQ(set_tunsrc(b, 16), 0);
        EXPECT_EQ(get_tunsrc(&err), bytes(b, b + 16));
        fd = saved_fd;
    }
    int err;
    // The set made in the other namespace must have left this value alone.
    EXPECT_EQ(get_tunsrc(&err), bytes(ADDR_A, ADDR_A + 16));
}

}  // namespace
