// The character-set registry and the Unicode conversions: the edge cases of
// each conversion, round trips of strings that Python encoded, the output
// bounds, and registering, finding and dropping tables.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/nls.h>

namespace {

using namespace orvek;

std::vector<u8> unhex(const std::string& h)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The first n UTF-16 units as the bytes they occupy in memory (the order
// the conversion was asked for).
std::vector<u8> unit_bytes(const std::vector<u16>& units, size_t n)
{
    std::vector<u8> out(n * 2);
    std::memcpy(out.data(), units.data(), n * 2);
    return out;
}

struct utf8_case {
    std::vector<u8> in;
    int len;
    int result;
    unicode_t cp;
};

TEST(NlsUtf8, DecodingEdges)
{
    const utf8_case cases[] = {
        {{0xC0, 0x80}, 2, -EILSEQ, 0},                    // overlong 0
        {{0xE2, 0x82}, 2, -EOVERFLOW, 0},                 // cut short
        {{0xED, 0xA0, 0x80}, 3, -EILSEQ, 0},              // a surrogate
        {{0xF4, 0x8F, 0xBF, 0xBF}, 4, 4, 0x10FFFF},       // the largest
        {{0xF4, 0x90, 0x80, 0x80}, 4, -EILSEQ, 0},        // beyond it
        {{0x41}, 0, 1, 0x41},                             // length 0 still reads one byte
        {{0xE2, 0x82, 0xAC}, 3, 3, 0x20AC},
        {{0xE2, 0x41, 0xAC}, 3, -EILSEQ, 0},              // not a continuation byte
        {{0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 7, -EILSEQ, 0},  // a lead byte of no row
        {{0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 7, -EILSEQ, 0},
        {{0xFF}, 1, -EOVERFLOW, 0},  // the bytes end before the rows do
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, -EILSEQ, 0},  // five bytes never valid
        {{0xF8, 0x88}, 2, -EOVERFLOW, 0},
    };
    for (const auto& c : cases) {
        unicode_t cp = 0;
        EXPECT_EQ(utf8_to_utf32(c.in.data(), c.len, &cp), c.result) << std::hex << int(c.in[0]);
        if (c.result > 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(NlsUtf8, EncodingEdges)
{
    u8 out[8] = {};
    EXPECT_EQ(utf32_to_utf8(0x20AC, out, 2), -EOVERFLOW);
    EXPECT_EQ(utf32_to_utf8(0x20AC, out, 3), 3);
    EXPECT_EQ(std::vector<u8>(out, out + 3), (std::vector<u8>{0xE2, 0x82, 0xAC}));
    EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 3), 0);
    EXPECT_EQ(utf32_to_utf8(0xD800, out, 8), -EILSEQ);
    EXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -EILSEQ);
    EXPECT_EQ(utf32_to_utf8(0x41, out, 0), -EOVERFLOW);
    EXPECT_EQ(utf32_to_utf8(0x10FFFF, out, 4), 4);
    EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0xF4, 0x8F, 0xBF, 0xBF}));
}

TEST(NlsUtf16, Edges)
{
    const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80};  // U+1F600
    u16 out[4] = {};
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, out, 4), 2);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    out[0] = 0x1234;
    EXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_HOST_ENDIAN, out, 1), 0);
    EXPECT_EQ(out[0], 0x1234) << "nothing written";
    const u8 bad[] = {'a', 0xC0, 0x80};
    EXPECT_EQ(utf8s_to_utf16s(bad, 3, UTF16_HOST_ENDIAN, out, 4), -EINVAL);
    EXPECT_EQ(utf8s_to_utf16s(smile, 0, UTF16_HOST_ENDIAN, out, 4), 0);
    // A NUL ends the input.
    const u8 nul[] = {'a', 0, 'b'};
    EXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, out, 4), 1);

    const u16 lone_low[] = {0xDC00, 0x0041};
    u8 s[16] = {};
    EXPECT_EQ(utf16s_to_utf8s(lone_low, 2, UTF16_HOST_ENDIAN, s, 16), 1);
    EXPECT_EQ(s[0], 'A');
    const u16 high_then_a[] = {0xD83D, 0x0041};
    EXPECT_EQ(utf16s_to_utf8s(high_then_a, 2, UTF16_HOST_ENDIAN, s, 16), 1);
    EXPECT_EQ(s[0], 'A');
    const u16 high_at_end[] = {0x0042, 0xD83D};
    EXPECT_EQ(utf16s_to_utf8s(high_at_end, 2, UTF16_HOST_ENDIAN, s, 16), 1);
    // A character that does not fit ends the conversion.
    const u16 euro[] = {0x0041, 0x20AC};
    EXPECT_EQ(utf16s_to_utf8s(euro, 2, UTF16_HOST_ENDIAN, s, 3), 1);
    EXPECT_EQ(utf16s_to_utf8s(euro, 2, UTF16_HOST_ENDIAN, s, 4), 4);
}

// Strings of random code points encoded by Python: UTF-8 to UTF-16 in
// both byte orders gives Python's bytes, and back gives the UTF-8; a
// smaller output bound cuts at a whole character.
TEST(NlsUtf16, RoundTripsMatchPython)
{
    std::ifstream in(ORVEK_NLS_VECTORS);
    std::string l8, l16le, l16be;
    int lines = 0;
    while (in >> l8 >> l16le >> l16be) {
        lines++;
        std::vector<u8> utf8 = unhex(l8);
        for (bool big : {false, true}) {
            std::vector<u8> want = unhex(big ? l16be : l16le);
            std::vector<u16> units(want.size() / 2 + 4);
            int n = utf8s_to_utf16s(utf8.data(), int(utf8.size()), big ? UTF16_BIG_ENDIAN : UTF16_LITTLE_ENDIAN,
                                    units.data(), int(units.size()));
            ASSERT_EQ(size_t(n) * 2, want.size()) << l8;
            EXPECT_EQ(unit_bytes(units, size_t(n)), want) << l8;
            std::vector<u8> back(utf8.size() + 8);
            int m = utf16s_to_utf8s(units.data(), n, big ? UTF16_BIG_ENDIAN : UTF16_LITTLE_ENDIAN, back.data(),
                                    int(back.size()));
            ASSERT_EQ(size_t(m), utf8.size());
            EXPECT_TRUE(std::equal(utf8.begin(), utf8.end(), back.begin())) << l8;
            // Bounded output: never beyond the bound, and a prefix.
            for (int bound : {1, 2, 3, int(utf8.size()) - 1}) {
                if (bound <= 0)
                    continue;
                std::vector<u8> cut(size_t(bound) + 8, 0xEE);
                int k = utf16s_to_utf8s(units.data(), n, big ? UTF16_BIG_ENDIAN : UTF16_LITTLE_ENDIAN, cut.data(),
                                        bound);
                ASSERT_LE(k, bound);
                EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + k, utf8.begin()));
                EXPECT_EQ(cut[size_t(bound)], 0xEE);
            }
        }
    }
    EXPECT_EQ(lines, 400);
}

unsigned char identity[256];
nls_table test_table = {
    .charset = "test-cs",
    .alias = "test-alias",
    .uni2char = nullptr,
    .char2uni = nullptr,
    .charset2lower = identity,
    .charset2upper = identity,
    .owner = nullptr,
    .next = nullptr,
};

TEST(NlsRegistry, RegisterFindAndRemove)
{
    // Removal leaves the table's link as it was; a new registration needs
    // it clear, as a freshly loaded table has it.
    test_table.next = nullptr;
    EXPECT_EQ(load_nls("test-cs"), nullptr);
    ASSERT_EQ(__register_nls(&test_table, nullptr), 0);
    EXPECT_EQ(__register_nls(&test_table, nullptr), -EBUSY);
    EXPECT_EQ(load_nls("test-cs"), &test_table);
    EXPECT_EQ(load_nls("test-alias"), &test_table);
    EXPECT_EQ(load_nls("test-c"), nullptr);
    unload_nls(&test_table);
    unload_nls(nullptr);
    EXPECT_EQ(unregister_nls(&test_table), 0);
    EXPECT_EQ(unregister_nls(&test_table), -EINVAL);
    EXPECT_EQ(load_nls("test-cs"), nullptr);
}

TEST(NlsRegistry, DefaultTable)
{
    nls_table* d = load_nls("default");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->charset, "default");
    // No "iso8859-1" module can be loaded: the built-in table.
    EXPECT_EQ(load_nls_default(), d);
    u16 uni = 0;
    const unsigned char e9 = 0xE9, zero = 0;
    EXPECT_EQ(d->char2uni(&e9, 1, &uni), 1);
    EXPECT_EQ(uni, 0xE9);
    EXPECT_EQ(d->char2uni(&zero, 1, &uni), -EINVAL);
    unsigned char out[2] = {};
    EXPECT_EQ(d->uni2char(0xE9, out, 2), 1);
    EXPECT_EQ(out[0], 0xE9);
    EXPECT_EQ(d->uni2char(0x100, out, 2), -EINVAL);
    EXPECT_EQ(d->uni2char(0, out, 2), -EINVAL);
    EXPECT_EQ(d->uni2char(0x41, out, 0), -ENAMETOOLONG);
    EXPECT_EQ(d->charset2lower['Q'], 'q');
    EXPECT_EQ(d->charset2upper['q'], 'Q');
    EXPECT_EQ(d->charset2lower[0xC9], 0xC9);
    EXPECT_EQ(d->charset2upper['1'], '1');
}

}  // namespace
