// Netlink attribute validation against hand-built messages.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/jiffies.h>
#include <orvek/nlattr.h>
#include <orvek/nospec.h>
#include <orvek/ratelimit.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "../test_support.h"

namespace {

using orvek::nla_policy;
using orvek::nlattr;

// Builds an attribute stream in host byte order.
struct stream {
    // While padding is left on, the size here stays a multiple of 4, so the next header starts on
    // an attribute boundary.
    std::vector<uint8_t> bytes;

    // Appends an attribute with the given header length (normally 4 + payload).
    size_t raw(uint16_t len, uint16_t type, const void* payload, size_t n, bool pad = true)
    {
        // The header's position is returned so that a test can compare it with bad_offset or
        // offsets after parsing.
        size_t at = bytes.size();
        uint8_t hdr[4];
        // The length goes in as given and is not derived from n, which lets a test write a header
        // that disagrees with its payload, such as 40 for 4 bytes.
        std::memcpy(hdr, &len, 2);
        std::memcpy(hdr + 2, &type, 2);
        bytes.insert(bytes.end(), hdr, hdr + 4);
        auto p = static_cast<const uint8_t*>(payload);
        bytes.insert(bytes.end(), p, p + n);
        // Padding is not counted in the header's length: a 1-byte payload has length 5 but takes
        // up 8 bytes of the stream.
        while (pad && bytes.size() % 4)
            bytes.push_back(0);
        return at;
    }
    // The length field is 16 bits wide, so header and payload together must stay within 65535 for
    // the cast to keep the value.
    size_t put(uint16_t type, const void* payload, size_t n) { return raw(uint16_t(4 + n), type, payload, n); }
    // The payload size is that of T, which is why callers name the type: put_val<uint64_t> on a
    // u32 attribute makes it 4 bytes too long.
    template <typename T>
    size_t put_val(uint16_t type, T v) { return put(type, &v, sizeof v); }
    size_t put_str(uint16_t type, const std::string& s, bool nul)
    {
        // c_str() has a terminator after the last character, so reading size() + 1 bytes stays
        // inside the string.
        return put(type, s.c_str(), s.size() + (nul ? 1 : 0));
    }
    // Wraps a finished stream as the payload of one attribute. The inner bytes are copied, padding
    // included, so later changes to inner do not show up here.
    size_t nest(uint16_t type, const stream& inner, bool flag = true)
    {
        return put(uint16_t(type | (flag ? orvek::NLA_F_NESTED : 0)), inner.bytes.data(), inner.bytes.size());
    }
};

// Parses a stream from an exact-size heap copy so that overreads are caught.
struct parse_result {
    int err;
    orvek::netlink_ext_ack ack;
    std::vector<const nlattr*> tb;
    // Indexed by attribute type, with maxtype + 1 entries. Positions are kept instead of pointers
    // because the parsed copy is local to parse().
    std::vector<ptrdiff_t> offsets;  // of the stored attributes, -1 when unset
    ptrdiff_t bad_offset;            // of the attribute the ack names, -1 when none
};

// Runs __nla_parse on the first len bytes of the stream and turns the pointers it yields into
// offsets from the start. A test that wants a cut-off message passes len; the default SIZE_MAX
// stands for the whole stream.
parse_result parse(const stream& s, int maxtype, const nla_policy* policy, unsigned flags, size_t len = SIZE_MAX)
{
    if (len == SIZE_MAX)
        len = s.bytes.size();
    // The copy ends exactly at len. Parsing s.bytes directly could hide an overread in the
    // vector's spare capacity or, for a shortened len, in the bytes that follow.
    auto copy = libtest::exact_copy(s.bytes.data(), len);
    auto head = reinterpret_cast<const nlattr*>(copy.get());
    parse_result r{};
    // Each slot starts as a non-null junk pointer, so a slot that the parser fails to clear does
    // not come out as -1. Types run from 0 to maxtype, hence the extra entry.
    std::vector<nlattr*> tb(size_t(maxtype) + 1, reinterpret_cast<nlattr*>(1));
    r.err = orvek::__nla_parse(tb.data(), maxtype, head, int(len), policy, flags, &r.ack);
    for (nlattr* a : tb)
        r.offsets.push_back(a ? reinterpret_cast<const char*>(a) - copy.get() : -1);
    // This has to be worked out before returning, while the copy that bad_attr points into still
    // exists.
    r.bad_offset = r.ack.bad_attr ? reinterpret_cast<const char*>(r.ack.bad_attr) - copy.get() : -1;
    return r;
}

constexpr unsigned strict = orvek::nla_validate_strict;
constexpr unsigned liberal = orvek::nla_validate_liberal;

// Entry 0 is the slot for type 0 and carries no rule; types 1 and 2 are plain u32. Tests using
// this table pass 2 as maxtype, the last valid index and not the entry count.
const nla_policy u32_policy[] = {
    {},
    {.kind = orvek::nla_kind_u32},
    {.kind = orvek::nla_kind_u32},
};

TEST(Nlattr, StreamWalkStopsAtMalformedAttribute)
{
    stream s;
    s.put_val<uint32_t>(1, 7);
    // With n = 0 nothing of "abc" is copied and only the 4-byte header is added. The 4 zero bytes
    // appended next bring the stream to 16, of which the first attribute uses 8, leaving the 8
    // bytes named in the log line.
    s.raw(3, 2, "abc", 0, false);  // length 3: shorter than a header
    s.bytes.resize(s.bytes.size() + 4);
    // The report is rate-limited: earlier ones lie past the interval (the
    // program's clock does not tick by itself).
    orvek::jiffies_64 += orvek::DEFAULT_RATELIMIT_INTERVAL + 1;
    libtest::log_capture log;
    parse_result r = parse(s, 2, u32_policy, liberal);
    EXPECT_EQ(r.err, 0);
    // The well-formed attribute before the bad one is still stored in liberal mode.
    EXPECT_EQ(r.offsets[1], 0);
    EXPECT_EQ(r.offsets[2], -1);
    EXPECT_STREQ(r.ack._msg, "bytes leftover after parsing attributes");
    EXPECT_NE(log.text().find("netlink: 8 bytes leftover after parsing attributes in process `"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("'.\n"), std::string::npos);

    // Strict mode finds the same leftover and sets the same message, but turns it into an error.
    r = parse(s, 2, u32_policy, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "bytes leftover after parsing attributes");
}

TEST(Nlattr, LengthBeyondStreamIsLeftOver)
{
    stream s;
    // The header claims 40 bytes while the stream holds 8, so the walk must stop without storing
    // the attribute. Liberal mode still reports success.
    s.raw(40, 1, "abcd", 4);
    parse_result r = parse(s, 2, u32_policy, liberal);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.offsets[1], -1);
}

TEST(Nlattr, UnknownTypes)
{
    stream s;
    s.put_val<uint32_t>(0, 1);
    size_t high = s.put_val<uint32_t>(9, 2);
    s.put_val<uint32_t>(2, 3);
    parse_result r = parse(s, 2, u32_policy, liberal);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.offsets[0], -1);
    // Types 0 and 9 are skipped and not stored, yet the walk goes on past them: two attributes of
    // 8 bytes each put type 2 at offset 16.
    EXPECT_EQ(r.offsets[2], 16);

    stream t;
    t.put_val<uint32_t>(1, 1);
    high = t.put_val<uint32_t>(9, 2);
    r = parse(t, 2, u32_policy, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "Unknown attribute type");
    EXPECT_EQ(r.bad_offset, ptrdiff_t(high));
    // Type 9 lies beyond maxtype, so there is no policy entry for the ack to point at.
    EXPECT_EQ(r.ack.policy, nullptr);
    EXPECT_EQ(r.offsets[1], 0);  // stored before the failure, kept

    stream z;
    z.put_val<uint32_t>(0, 1);
    // Type 0 counts as unknown as well, and this single flag is enough to reject it without the
    // rest of strict.
    EXPECT_EQ(parse(z, 2, u32_policy, orvek::nla_reject_unknown_type).err, -EINVAL);
}

TEST(Nlattr, ExactLengthWarnsOrFails)
{
    stream s;
    // An 8-byte payload for a u32 is too long by 4. Liberal mode accepts it with a logged warning,
    // strict mode refuses it.
    size_t at = s.put_val<uint64_t>(1, 5);
    libtest::log_capture log;
    parse_result r = parse(s, 2, u32_policy, liberal);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(log.text().find("netlink: '"), std::string::npos);
    EXPECT_NE(log.text().find("': attribute type 1 has an invalid length.\n"), std::string::npos) << log.text();

    r = parse(s, 2, u32_policy, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "invalid attribute length");
    EXPECT_EQ(r.bad_offset, ptrdiff_t(at));
    EXPECT_EQ(r.ack.policy, &u32_policy[1]);

    stream shorter;
    shorter.put_val<uint16_t>(1, 5);
    r = parse(shorter, 2, u32_policy, liberal);
    // Too short is an error even in liberal mode: 2 bytes cannot fill a u32. The code and message
    // differ from those of the strict exact-length check.
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack._msg, "Attribute failed policy validation");
    EXPECT_EQ(r.ack.policy, &u32_policy[1]);
}

TEST(Nlattr, Strings)
{
    // For both string kinds len counts characters without the terminator, and 0 sets no upper
    // limit.
    const nla_policy p[] = {{}, {.kind = orvek::nla_kind_string, .len = 3}, {.kind = orvek::nla_kind_string, .len = 2},
                            {.kind = orvek::nla_kind_nul_string, .len = 3}, {.kind = orvek::nla_kind_string}};
    stream a;
    // The payload is 4 bytes against a len of 3 and still passes, because a trailing NUL is not
    // counted for the plain string kind.
    a.put_str(1, "abc", true);
    EXPECT_EQ(parse(a, 4, p, strict).err, 0);
    stream b;
    b.put_str(2, "abc", false);
    parse_result r = parse(b, 4, p, strict);
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack._msg, "Attribute failed policy validation");
    stream c;
    // The nul_string kind requires a terminator within the first len + 1 bytes, so the right
    // number of characters without one is -EINVAL and not -ERANGE.
    c.put_str(3, "abc", false);
    EXPECT_EQ(parse(c, 4, p, strict).err, -EINVAL);
    stream d;
    d.put_str(3, "abcd", true);  // the NUL lies beyond len + 1
    EXPECT_EQ(parse(d, 4, p, strict).err, -EINVAL);
    stream e;
    e.put_str(3, "ab", true);
    EXPECT_EQ(parse(e, 4, p, strict).err, 0);
    stream empty;
    // A string attribute needs at least one payload byte, even when its policy sets no len.
    empty.put(4, nullptr, 0);
    EXPECT_EQ(parse(empty, 4, p, strict).err, -ERANGE);
}

// The table has to exist before an entry can point back to it, so it is filled in by the test
// below. Type 1 nests the same policy again, which allows any depth as far as the policy itself
// goes.
nla_policy nested_self[3];

TEST(Nlattr, NestingAndDepth)
{
    nested_self[1] = {.kind = orvek::nla_kind_nested, .len = 2, .nested_policy = nested_self};
    nested_self[2] = {.kind = orvek::nla_kind_u32};
    stream empty;
    // A nest with no payload is valid, unlike the 2-byte one at the end of this test, which is too
    // short to hold a header.
    empty.put(uint16_t(1 | orvek::NLA_F_NESTED), nullptr, 0);
    EXPECT_EQ(parse(empty, 2, nested_self, strict).err, 0);

    // Starts from a single u32 and wraps it once per level, from the inside out. With levels = 2
    // the result is a type 1 holding a type 1 holding the u32.
    auto build = [](int levels) {
        stream s;
        s.put_val<uint32_t>(2, 1);
        for (int i = 0; i < levels; ++i) {
            stream outer;
            outer.nest(1, s);
            s = outer;
        }
        return s;
    };
    // Nine wrappers are the deepest message accepted; the tenth exceeds the recursion limit,
    // although each level is well formed by itself.
    EXPECT_EQ(parse(build(9), 2, nested_self, strict).err, 0);
    parse_result r = parse(build(10), 2, nested_self, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "allowed policy recursion depth exceeded");

    stream bad_inner;
    bad_inner.put_val<uint16_t>(2, 1);
    stream outer;
    outer.nest(1, bad_inner);
    EXPECT_EQ(parse(outer, 2, nested_self, strict).err, -EINVAL);  // inner u32 of 2 bytes, strict

    stream short_nest;
    short_nest.put(uint16_t(1 | orvek::NLA_F_NESTED), "ab", 2);
    EXPECT_EQ(parse(short_nest, 2, nested_self, strict).err, -ERANGE);
}

TEST(Nlattr, NestedFlagCheck)
{
    const nla_policy p[] = {{}, {.kind = orvek::nla_kind_nested}, {.kind = orvek::nla_kind_u8}, {}};
    stream missing;
    // The nested entry has no inner policy, so the four zero bytes are not examined and only the
    // flag decides the result.
    missing.put_val<uint32_t>(1, 0);
    parse_result r = parse(missing, 3, p, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "NLA_F_NESTED is missing");
    EXPECT_EQ(parse(missing, 3, p, liberal).err, 0);
    stream unexpected;
    unexpected.put_val<uint8_t>(uint16_t(2 | orvek::NLA_F_NESTED), 1);
    r = parse(unexpected, 3, p, strict);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "NLA_F_NESTED not expected");
    stream unspec;
    unspec.put_val<uint8_t>(uint16_t(3 | orvek::NLA_F_NESTED), 1);
    // Only the flag check is switched on here, since strict also refuses entries of the unspec
    // kind. An unspec entry says nothing about nesting, so the flag is accepted on it.
    r = parse(unspec, 3, p, orvek::nla_check_nested_flag);
    EXPECT_EQ(r.err, 0);
}

// The policy entry is read through an index clamped to the policy, so a
// type past it cannot reach beyond the array even speculatively.
TEST(Nlattr, PolicyIndexClampStaysInsideThePolicy)
{
    struct clamp_case {
        unsigned long index, size, want;
    };
    const clamp_case cases[] = {
        {0, 1, 0},  {3, 4, 3},           {4, 4, 0},          {5, 4, 0},
        {0, 0, 0},  {0x7fffffff, 4, 0},  {0x80000000, 4, 0}, {~0ul, 4, 0},
        {6, 0x7fffffff, 6},
    };
    // An index below size comes back unchanged and any other becomes 0: 3 of 4 gives 3, 4 of 4
    // gives 0. With size 0 the result is also 0, so the clamp does not replace a bounds check.
    for (const clamp_case& c : cases)
        EXPECT_EQ(orvek::array_index_nospec(c.index, c.size), c.want) << c.index << " of " << c.size;
}

TEST(Nlattr, StrictStartType)
{
    nla_policy p[7] = {};
    // Types from 5 upwards are validated strictly even when the caller passes liberal flags. The
    // same oversized u32 therefore passes as type 4 and fails as type 5.
    p[0].strict_start_type = 5;
    for (int i = 1; i < 7; ++i)
        p[i] = {.kind = orvek::nla_kind_u32};
    stream low;
    low.put_val<uint64_t>(4, 1);
    EXPECT_EQ(parse(low, 6, p, liberal).err, 0);
    stream high;
    high.put_val<uint64_t>(5, 1);
    parse_result r = parse(high, 6, p, liberal);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_STREQ(r.ack._msg, "invalid attribute length");
}

TEST(Nlattr, IntegerRules)
{
    static const orvek::netlink_range_validation big = {10, 1ull << 40};
    static const orvek::netlink_range_validation_signed sbig = {-5, 5};
    // The position in this table is the attribute type used by the cases below, so inserting an
    // entry means renumbering them. Bounds are inclusive on both ends.
    const nla_policy p[] = {
        {},
        {.kind = orvek::nla_kind_u8, .rule = orvek::nla_rule_range, .min = 1, .max = 5},
        {.kind = orvek::nla_kind_u16, .rule = orvek::nla_rule_min, .min = 100},
        {.kind = orvek::nla_kind_u32, .rule = orvek::nla_rule_max, .max = 1000},
        {.kind = orvek::nla_kind_u64, .rule = orvek::nla_rule_range_ptr, .range = &big},
        {.kind = orvek::nla_kind_s8, .rule = orvek::nla_rule_range, .min = -3, .max = 3},
        {.kind = orvek::nla_kind_s64, .rule = orvek::nla_rule_range_ptr, .range_signed = &sbig},
        {.kind = orvek::nla_kind_u32, .rule = orvek::nla_rule_mask, .mask = 0x0f},
        {.kind = orvek::nla_kind_be16, .rule = orvek::nla_rule_range, .min = 1, .max = 0x100},
        {.kind = orvek::nla_kind_uint, .rule = orvek::nla_rule_max, .max = 7},
        {.kind = orvek::nla_kind_sint, .rule = orvek::nla_rule_min, .min = -2},
    };
    struct int_case {
        uint16_t type;
        std::vector<uint8_t> payload;
        int err;
        const char* msg;
    };
    // Copies the first n bytes of v, which are its low ones on a little-endian host: le(99, 2)
    // gives 63 00 in hex. Negative values rely on two's complement, so le(uint64_t(-5), 8) is the
    // s64 -5.
    auto le = [](uint64_t v, int n) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        std::memcpy(b.data(), &v, size_t(n));
        return b;
    };
    // Limits are tried at the edge and one step past it. For s8, 0xfd is -3 and passes while 0xfc
    // is -4 and fails. The uint and sint kinds take 4 or 8 bytes, and a 4-byte sint must be
    // sign-extended: 0xfffffffd has to read as -3 to fall below -2.
    const int_case cases[] = {
        {1, {1}, 0, nullptr},
        {1, {5}, 0, nullptr},
        {1, {0}, -ERANGE, "integer out of range"},
        {1, {6}, -ERANGE, "integer out of range"},
        {2, le(99, 2), -ERANGE, "integer out of range"},
        {2, le(65535, 2), 0, nullptr},
        {3, le(1000, 4), 0, nullptr},
        {3, le(1001, 4), -ERANGE, "integer out of range"},
        {4, le(9, 8), -ERANGE, "integer out of range"},
        {4, le(1ull << 40, 8), 0, nullptr},
        {4, le((1ull << 40) + 1, 8), -ERANGE, "integer out of range"},
        {5, {0xfd}, 0, nullptr},
        {5, {0xfc}, -ERANGE, "integer out of range"},
        {6, le(uint64_t(-5), 8), 0, nullptr},
        {6, le(uint64_t(-6), 8), -ERANGE, "integer out of range"},
        {7, le(0x0f, 4), 0, nullptr},
        {7, le(0x10, 4), -EINVAL, "reserved bit set"},
        {8, {0x01, 0x00}, 0, nullptr},      // big-endian 0x100
        {8, {0x01, 0x01}, -ERANGE, "integer out of range"},
        {9, le(7, 4), 0, nullptr},
        {9, le(8, 8), -ERANGE, "integer out of range"},
        {9, le(1, 2), -EINVAL, "invalid attribute length"},
        {10, le(uint64_t(-2), 8), 0, nullptr},
        {10, le(uint32_t(-3), 4), -ERANGE, "integer out of range"},
    };
    for (const auto& c : cases) {
        stream s;
        s.put(c.type, c.payload.data(), c.payload.size());
        parse_result r = parse(s, 10, p, strict);
        EXPECT_EQ(r.err, c.err) << "type " << c.type;
        if (c.msg) {
            EXPECT_STREQ(r.ack._msg, c.msg) << "type " << c.type;
        } else {
            // parse() starts with a zeroed ack, so a null message shows that a passing attribute
            // left no report behind.
            EXPECT_EQ(r.ack._msg, nullptr) << "type " << c.type;
        }
    }
}

// Policy callback for type 6 in OtherKinds. Its return value and message must reach the caller
// unchanged. It reads 4 bytes and writes to ack unconditionally, so it needs a full u32 payload
// and a non-null ack.
int odd_only(const nlattr* nla, orvek::netlink_ext_ack* ack)
{
    uint32_t v;
    std::memcpy(&v, orvek::nla_data(nla), 4);
    if (v % 2 == 0) {
        ack->_msg = "even";
        return -EDOM;
    }
    return 0;
}

TEST(Nlattr, OtherKinds)
{
    const nla_policy p[] = {
        {},
        {.kind = orvek::nla_kind_flag},
        {.kind = orvek::nla_kind_binary, .len = 4},
        {.kind = orvek::nla_kind_bitfield32, .bitfield32_valid = 0x3},
        {.kind = orvek::nla_kind_reject, .reject_message = "use the other one"},
        {.kind = orvek::nla_kind_reject},
        {.kind = orvek::nla_kind_u32, .rule = orvek::nla_rule_function, .validate = odd_only},
        {.kind = orvek::nla_kind_binary, .rule = orvek::nla_rule_range_warn_too_long, .min = 0, .max = 2},
        {.kind = orvek::nla_kind_binary, .rule = orvek::nla_rule_range, .min = 2, .max = 3},
        {.kind = orvek::nla_kind_unspec, .len = 2},
        {.kind = orvek::nla_kind_msecs},
    };
    struct kind_case {
        uint16_t type;
        std::vector<uint8_t> payload;
        unsigned flags;
        int err;
        const char* msg;
    };
    // A bitfield32 payload is a value followed by a selector, 4 bytes each. Value 1 with selector
    // 3 passes; value 4 is outside the valid bits 0x3; value 2 with selector 1 sets a bit that is
    // not selected. For the binary kind the range rule applies to the payload length, and for
    // unspec len is a minimum.
    const kind_case cases[] = {
        {1, {}, strict, 0, nullptr},
        {1, {1}, strict, -ERANGE, "Attribute failed policy validation"},
        {2, {1, 2, 3, 4}, strict, 0, nullptr},
        {2, {1, 2, 3, 4, 5}, strict, -ERANGE, "Attribute failed policy validation"},
        {3, {1, 0, 0, 0, 3, 0, 0, 0}, strict, 0, nullptr},
        {3, {4, 0, 0, 0, 7, 0, 0, 0}, strict, -EINVAL, "Attribute failed policy validation"},
        {3, {2, 0, 0, 0, 1, 0, 0, 0}, strict, -EINVAL, "Attribute failed policy validation"},
        {3, {1, 0, 0, 0}, strict, -ERANGE, "Attribute failed policy validation"},
        {4, {}, strict, -EINVAL, "use the other one"},
        {5, {}, strict, -EINVAL, "Attribute failed policy validation"},
        {6, {3, 0, 0, 0}, strict, 0, nullptr},
        {6, {4, 0, 0, 0}, strict, -EDOM, "even"},
        {7, {1, 2, 3}, liberal, 0, nullptr},
        {7, {1, 2, 3}, strict, -EINVAL, "invalid attribute length"},
        {8, {1}, strict, -ERANGE, "binary attribute size out of range"},
        {8, {1, 2}, strict, 0, nullptr},
        {9, {1}, liberal, -ERANGE, "Attribute failed policy validation"},
        {9, {1, 2}, liberal, 0, nullptr},
        {9, {1, 2}, strict, -EINVAL, "Unsupported attribute"},
        {10, {1, 2, 3, 4}, strict, -ERANGE, "Attribute failed policy validation"},
        {10, {1, 2, 3, 4, 5, 6, 7, 8}, strict, 0, nullptr},
    };
    for (const auto& c : cases) {
        stream s;
        s.put(c.type, c.payload.data(), c.payload.size());
        parse_result r = parse(s, 10, p, c.flags);
        EXPECT_EQ(r.err, c.err) << "type " << c.type;
        // Only the cases that expect a message compare it; for the others the error code alone is
        // checked.
        if (c.msg) {
            EXPECT_STREQ(r.ack._msg, c.msg) << "type " << c.type;
        }
    }
    // A rejection without extack still fails.
    stream s;
    s.put(4, nullptr, 0);
    EXPECT_EQ(orvek::__nla_validate(reinterpret_cast<const nlattr*>(s.bytes.data()), int(s.bytes.size()), 10, p,
                                    strict, nullptr),
              -EINVAL);
}

TEST(Nlattr, NestedArray)
{
    static const nla_policy inner[] = {{}, {.kind = orvek::nla_kind_u8}};
    const nla_policy p[] = {{}, {.kind = orvek::nla_kind_nested_array, .len = 1, .nested_policy = inner}};
    // Two levels lie inside the array attribute: the entries, and the attributes within each
    // entry. The inner policy applies to the latter only, so an entry of type 2 passes although
    // inner stops at type 1.
    stream good_entry;
    good_entry.put_val<uint8_t>(1, 9);
    stream arr;
    arr.put(1, nullptr, 0);  // empty entries are skipped
    arr.nest(2, good_entry);
    stream s;
    s.nest(1, arr);
    EXPECT_EQ(parse(s, 1, p, strict).err, 0);

    stream bad;
    // An entry that is not empty must have room for an attribute header; 2 bytes fall short of the
    // 4 needed.
    bad.put(1, "ab", 2);
    stream t;
    t.nest(1, bad);
    parse_result r = parse(t, 1, p, strict);
    EXPECT_EQ(r.err, -ERANGE);
    EXPECT_STREQ(r.ack._msg, "Array element too short");
    // The ack points at the policy meant for the entry's contents, not at the array's own entry in
    // p.
    EXPECT_EQ(r.ack.policy, inner);
}

TEST(Nlattr, LaterAttributeReplacesEarlier)
{
    stream s;
    s.put_val<uint32_t>(1, 1);
    // The last duplicate wins: the first sits at offset 0, this one at 8, and 8 is what the table
    // holds.
    size_t second = s.put_val<uint32_t>(1, 2);
    parse_result r = parse(s, 2, u32_policy, strict);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.offsets[1], ptrdiff_t(second));
    // Without a policy the payloads go unchecked, but the table is filled by the same rule.
    EXPECT_EQ(parse(s, 2, nullptr, strict).offsets[1], ptrdiff_t(second));
}

TEST(Nlattr, TruncatedStreamsNeverOverread)
{
    static const nla_policy inner[] = {{}, {.kind = orvek::nla_kind_string, .len = 8}, {.kind = orvek::nla_kind_u64}};
    const nla_policy p[] = {{},
                            {.kind = orvek::nla_kind_nul_string, .len = 16},
                            {.kind = orvek::nla_kind_nested, .len = 2, .nested_policy = inner},
                            {.kind = orvek::nla_kind_u32, .rule = orvek::nla_rule_mask, .mask = 0xff},
                            {.kind = orvek::nla_kind_bitfield32, .bitfield32_valid = 0xff}};
    stream in;
    in.put_str(1, "name", false);
    in.put_val<uint64_t>(2, 5);
    stream s;
    s.put_str(1, "eth0", true);
    s.nest(2, in);
    s.put_val<uint32_t>(3, 7);
    uint32_t bf[2] = {1, 1};
    s.put(4, bf, 8);
    // Tries every prefix from 0 to the full 56 bytes, so cuts fall inside headers, payloads,
    // padding and the nest. The result is ignored because a shortened message may pass or fail;
    // what matters is that no read goes past the exact-size copy.
    for (size_t len = 0; len <= s.bytes.size(); ++len)
        for (unsigned flags : {liberal, strict}) {
            parse_result r = parse(s, 4, p, flags, len);
            (void)r;
        }
    // Confirms that the uncut message is valid, so the prefixes above come from input that gets
    // through all the checks.
    EXPECT_EQ(parse(s, 4, p, strict).err, 0);
}

TEST(Nlattr, HelpersCopyAndCompare)
{
    stream s;
    // Ten characters without a terminator, while the second attribute is "ab" with one, giving
    // payload lengths of 10 and 3.
    s.put_str(1, "0123456789", false);
    s.put_str(2, "ab", true);
    auto a = reinterpret_cast<const nlattr*>(s.bytes.data());
    const nlattr* b = orvek::nla_find(a, int(s.bytes.size()), 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(orvek::nla_find(a, int(s.bytes.size()), 3), nullptr);

    char buf[8];
    // Truncation is reported as -E2BIG, but the buffer still gets the 7 characters that fit plus a
    // terminator.
    EXPECT_EQ(orvek::nla_strscpy(buf, a, sizeof buf), -E2BIG);
    EXPECT_STREQ(buf, "0123456");
    // Filling with 'x' first makes it visible that the copy zeroes the rest of the buffer. The
    // expected string is built with an explicit length because it contains NULs.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(orvek::nla_strscpy(buf, b, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0\0\0", 8));
    EXPECT_EQ(orvek::nla_strscpy(buf, b, 0), -E2BIG);

    char* d = orvek::nla_strdup(b, orvek::GFP_KERNEL);
    EXPECT_STREQ(d, "ab");
    // The duplicate belongs to the caller and is released through the slab allocator, not with
    // free().
    orvek::kfree(d);

    char raw[12];
    std::memset(raw, 'x', sizeof raw);
    // Returns the number of payload bytes copied, 3 with the terminator, whereas nla_strscpy gave
    // 2 for the same attribute. The remaining 9 bytes are zeroed.
    EXPECT_EQ(orvek::nla_memcpy(raw, b, 12), 3);
    EXPECT_EQ(std::string(raw, 12), std::string("ab\0\0\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(orvek::nla_memcpy(raw, a, 4), 4);

    // The string comparison disregards the attribute's trailing NUL, so a 3-byte payload equals
    // "ab".
    EXPECT_EQ(orvek::nla_strcmp(b, "ab"), 0);
    EXPECT_GT(orvek::nla_strcmp(b, "a"), 0);
    EXPECT_LT(orvek::nla_strcmp(b, "ac"), 0);
    EXPECT_EQ(orvek::nla_memcmp(b, "ab", 3), 0);
    // nla_memcmp compares lengths first: a 3-byte payload against size 2 differs by 1, even though
    // the first two bytes match.
    EXPECT_EQ(orvek::nla_memcmp(b, "ab", 2), 1);
}

TEST(Nlattr, PolicyLengthCountsEntryZero)
{
    const nla_policy p[] = {{.kind = orvek::nla_kind_u32}, {.kind = orvek::nla_kind_string, .len = 5},
                            {.kind = orvek::nla_kind_msecs}, {.kind = orvek::nla_kind_flag}};
    // Each size is header plus payload rounded up to 4: the u32 takes 8, the string 4 + 5 = 9 and
    // so 12, the msecs 4 + 8 = 12. The flag adds nothing, not even its header.
    EXPECT_EQ(orvek::nla_policy_len(p, 4), 8 + 12 + 12);
    EXPECT_EQ(orvek::nla_policy_len(p, 1), 8);
}

TEST(Nlattr, RangesForThePolicyDump)
{
    nla_policy p = {.kind = orvek::nla_kind_u16};
    orvek::netlink_range_validation r;
    // With no rule set, the range is that of the integer type itself.
    orvek::nla_get_range_unsigned(&p, &r);
    EXPECT_EQ(r.min, 0u);
    EXPECT_EQ(r.max, 65535u);
    // A minimum rule replaces the lower bound only; the upper one stays at the largest u64.
    p = {.kind = orvek::nla_kind_u64, .rule = orvek::nla_rule_min, .min = 3};
    orvek::nla_get_range_unsigned(&p, &r);
    EXPECT_EQ(r.min, 3u);
    EXPECT_EQ(r.max, ~0ull);
    orvek::netlink_range_validation_signed sr;
    // This rule does not narrow a signed range: the -1 and 1 given here are disregarded and the
    // full s16 range comes back.
    p = {.kind = orvek::nla_kind_s16, .rule = orvek::nla_rule_range_warn_too_long, .min = -1, .max = 1};
    orvek::nla_get_range_signed(&p, &sr);
    EXPECT_EQ(sr.min, -32768);
    EXPECT_EQ(sr.max, 32767);
}

// An empty linear buffer with exactly room bytes of tail space. The skb points into mem, so a
// fixture must not be copied, and mem must not be resized while the skb is in use.
struct skb_fixture {
    std::vector<unsigned char> mem;
    orvek::sk_buff skb{};
    explicit skb_fixture(size_t room) : mem(room)
    {
        skb.head = skb.data = skb.tail = mem.data();
        skb.end = mem.data() + room;
    }
};

TEST(Nlattr, Builders)
{
    skb_fixture f(12);
    uint32_t v = 0x11223344;
    EXPECT_EQ(orvek::nla_put(&f.skb, 7, 4, &v), 0);
    EXPECT_EQ(f.skb.len, 8u);
    const auto* a = reinterpret_cast<const nlattr*>(f.mem.data());
    EXPECT_EQ(a->nla_len, 8);
    EXPECT_EQ(a->nla_type, 7);
    // A 1-byte payload makes 5 bytes, rounded up to 8. The failed call must leave the length as it
    // was, so that the message built so far can still be used.
    EXPECT_EQ(orvek::nla_put(&f.skb, 8, 1, "z"), -EMSGSIZE);  // needs 8, 4 left
    EXPECT_EQ(f.skb.len, 8u);
    EXPECT_EQ(orvek::nla_put(&f.skb, 8, 0, nullptr), 0);  // exactly the room left
    EXPECT_EQ(f.skb.len, 12u);

    skb_fixture g(16);
    // A 5-byte payload gives nla_len 9, but 12 bytes are taken from the buffer. The 3 padding
    // bytes are expected to be zero.
    orvek::nlattr* r = orvek::nla_reserve(&g.skb, 3, 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nla_len, 9);
    EXPECT_EQ(g.skb.len, 12u);
    EXPECT_EQ(g.mem[9] | g.mem[10] | g.mem[11], 0);
    EXPECT_EQ(orvek::nla_reserve(&g.skb, 3, 1), nullptr);
    // nla_append adds the bare bytes without header or padding, so 3 of the last 4 bytes are used.
    // The next nla_put_nohdr needs 4 for its single byte and finds 1.
    EXPECT_EQ(orvek::nla_append(&g.skb, 3, "abc"), 0);
    EXPECT_EQ(g.skb.len, 15u);
    EXPECT_EQ(orvek::nla_put_nohdr(&g.skb, 1, "q"), -EMSGSIZE);

    skb_fixture h(8);
    // Without a header the data is still padded: 3 bytes take 4, which leaves just enough for the
    // empty attribute that follows and nothing for a second one.
    EXPECT_EQ(orvek::nla_put_nohdr(&h.skb, 3, "abc"), 0);
    EXPECT_EQ(h.skb.len, 4u);
    EXPECT_EQ(orvek::nla_put_64bit(&h.skb, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(orvek::nla_put_64bit(&h.skb, 1, 0, nullptr, 0), -EMSGSIZE);
    h.skb.data_len = 1;  // paged data leaves no room
    EXPECT_EQ(orvek::nla_reserve_nohdr(&h.skb, 1), nullptr);
}

}  // namespace
