// Formatted scanning against the host C library for the shared conversions,
// the kernel's own rules, and the strict and lenient number parsers.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/kstrtox.h>
#include <orvek/sprintf.h>

namespace {

using orvek::s16;
using orvek::s8;
using orvek::u16;
using orvek::u8;

// One integer conversion followed by %n, on both scanners.
template <typename T>
void compare_integer(const std::string& fmt, const char* input)
{
    T got = T(0x5a), want = T(0x5a);
    int got_n = -1, want_n = -1;
    std::string full = fmt + "%n";
    int gr = orvek::sscanf(input, full.c_str(), &got, &got_n);
    int wr = std::sscanf(input, full.c_str(), &want, &want_n);
    EXPECT_EQ(gr, wr) << "'" << fmt << "' on '" << input << "'";
    EXPECT_EQ(got, want) << "'" << fmt << "' on '" << input << "'";
    EXPECT_EQ(got_n, want_n) << "'" << fmt << "' on '" << input << "'";
}

TEST(Sscanf, IntegersMatchTheHostLibrary)
{
    const char* inputs[] = {"0", "7", "42", "  123", "\t99 rest", "0x1f", "0X1F", "017", "08", "ff", "FFz",
                            "12abc", "abc", "00:11", "077777", "1234567", "0x7fffffff"};
    const char* signed_inputs[] = {"-42", "-0", "-2147483648", " -9x", "-", "-abc"};
    const char* widths[] = {"", "1", "2", "3", "6"};
    for (const char* w : widths) {
        for (const char* in : inputs) {
            for (char conv : std::string("diuxo")) {
                std::string base = std::string("%") + w;
                compare_integer<int>(base + conv, in);
                compare_integer<long>(base + "l" + conv, in);
                compare_integer<long long>(base + "ll" + conv, in);
                compare_integer<short>(base + "h" + conv, in);
                compare_integer<signed char>(base + "hh" + conv, in);
            }
        }
        for (const char* in : signed_inputs) {
            for (char conv : std::string("di")) {
                std::string base = std::string("%") + w;
                compare_integer<int>(base + conv, in);
                compare_integer<long long>(base + "ll" + conv, in);
            }
        }
    }
}

TEST(Sscanf, LargeValuesInRangeMatchTheHostLibrary)
{
    compare_integer<unsigned>("%u", "4294967295");
    compare_integer<unsigned long>("%lu", "4294967295");
    compare_integer<int>("%d", "2147483647");
    compare_integer<int>("%d", "-2147483648");
    compare_integer<unsigned long long>("%llu", "18446744073709551615");
    compare_integer<unsigned long long>("%llx", "0xffffffffffffffff");
    compare_integer<long long>("%lld", "-9223372036854775808");
    compare_integer<unsigned>("%x", "deadBEEF");
    compare_integer<unsigned>("%o", "37777777777");
}

TEST(Sscanf, StringsCharactersAndSetsMatchTheHostLibrary)
{
    struct {
        const char* fmt;
        const char* input;
    } cases[] = {
        {"%s %s", "hello world"}, {"%3s%s", "abcdef"}, {"%s", "   lead"}, {"%c%c", "xy"}, {"%3c", "abcd"},
        {"%5[abc]%s", "abcabcd"}, {"%5[^:]:%s", "00:11"}, {"%2[^:]:%2[^:]", "00:0a:95"}, {"x%sy", "xay"},
        {"%d %s", "12 abc"}, {"%d%s", "12abc"}, {"a %d", "a      5"}, {"%d%%%d", "5%6"},
    };
    for (const auto& c : cases) {
        char g1[32] = {}, g2[32] = {}, w1[32] = {}, w2[32] = {};
        int gr, wr;
        if (strstr(c.fmt, "%d") == c.fmt || strncmp(c.fmt, "a %d", 4) == 0 || strncmp(c.fmt, "%d%%", 4) == 0) {
            int gi = 0, wi = 0, gj = 0, wj = 0;
            if (strstr(c.fmt, "%s")) {
                gr = orvek::sscanf(c.input, c.fmt, &gi, g1);
                wr = std::sscanf(c.input, c.fmt, &wi, w1);
            } else if (strstr(c.fmt + 2, "%d")) {
                gr = orvek::sscanf(c.input, c.fmt, &gi, &gj);
                wr = std::sscanf(c.input, c.fmt, &wi, &wj);
            } else {
                gr = orvek::sscanf(c.input, c.fmt, &gi);
                wr = std::sscanf(c.input, c.fmt, &wi);
            }
            EXPECT_EQ(gi, wi) << c.fmt;
            EXPECT_EQ(gj, wj) << c.fmt;
        } else {
            gr = orvek::sscanf(c.input, c.fmt, g1, g2);
            wr = std::sscanf(c.input, c.fmt, w1, w2);
        }
        EXPECT_EQ(gr, wr) << c.fmt << " on " << c.input;
        EXPECT_STREQ(g1, w1) << c.fmt;
        EXPECT_STREQ(g2, w2) << c.fmt;
    }
}

TEST(Sscanf, KernelRules)
{
    int a = 0, n = -1;
    unsigned x = 0;
    char s[16] = {};

    EXPECT_EQ(orvek::sscanf("12 abc", "%d %s", &a, s), 2);
    EXPECT_EQ(orvek::sscanf("x", "%d", &a), 0);
    EXPECT_EQ(orvek::sscanf("0x1f", "%x", &x), 1);
    EXPECT_EQ(x, 31u);
    EXPECT_EQ(orvek::sscanf("0x1f", "%i", &a), 1);
    EXPECT_EQ(a, 31);
    EXPECT_EQ(orvek::sscanf("017", "%i", &a), 1);
    EXPECT_EQ(a, 15);
    EXPECT_EQ(orvek::sscanf("0xg", "%i%n", &a, &n), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(n, 1);  // the input is left at the 'x'
    x = 99;
    EXPECT_EQ(orvek::sscanf("0x12", "%2x", &x), 1);
    EXPECT_EQ(x, 0u);  // the prefix fills the width
    EXPECT_EQ(orvek::sscanf("-5", "%1d", &a), 0);
    EXPECT_EQ(orvek::sscanf("+5", "%d", &a), 0);

    char m1[4], m2[4], m3[4];
    EXPECT_EQ(orvek::sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", m1, m2, m3), 3);
    EXPECT_STREQ(m1, "00");
    EXPECT_STREQ(m2, "0a");
    EXPECT_STREQ(m3, "95");
    std::string open_set = "%[abc";
    EXPECT_EQ(orvek::sscanf("abc", open_set.c_str(), s), 0);
    std::string no_width = "%[abc]";
    EXPECT_EQ(orvek::sscanf("abc", no_width.c_str(), s), 0);  // a set needs a width

    n = -1;
    std::string suppressed = "%*d%n";
    EXPECT_EQ(orvek::sscanf("abc", suppressed.c_str(), &n), 0);
    EXPECT_EQ(n, 3);
    std::string suppressed_set = "%*[a]";
    EXPECT_EQ(orvek::sscanf("abc", suppressed_set.c_str()), 0);

    n = -1;
    EXPECT_EQ(orvek::sscanf("", "%n", &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(orvek::sscanf("   ", "%s", s), 1);  // only white space: an empty string
    EXPECT_STREQ(s, "");

    std::string zero_width = "%0d";
    EXPECT_EQ(orvek::sscanf("5", zero_width.c_str(), &a), 0);
    std::string huge_width = "%40000d";  // overflows into the negative
    EXPECT_EQ(orvek::sscanf("5", huge_width.c_str(), &a), 0);

    size_t z = 0;
    unsigned char hh = 0;
    EXPECT_EQ(orvek::sscanf("300 7", "%hhu %zu", &hh, &z), 2);
    EXPECT_EQ(hh, 44);
    EXPECT_EQ(z, 7u);
}

TEST(SimpleStrto, LeadingNumbers)
{
    char* end = nullptr;
    const char* s = "123abc";
    EXPECT_EQ(orvek::simple_strtoul(s, &end, 10), 123ul);
    EXPECT_EQ(end, s + 3);
    EXPECT_EQ(orvek::simple_strtoul("99999999999999999999", nullptr, 10),
              static_cast<unsigned long>(7766279631452241919ULL));
    EXPECT_EQ(orvek::simple_strtoull("99999999999999999999", nullptr, 10), 7766279631452241919ULL);
    EXPECT_EQ(orvek::simple_strtol("-42", nullptr, 10), -42);
    EXPECT_EQ(orvek::simple_strtoll("-0x10", nullptr, 0), -16);
    EXPECT_EQ(orvek::simple_strtoul(" 5", &end, 10), 0ul);  // no white space is skipped
    EXPECT_EQ(orvek::simple_strtoul("+5", nullptr, 10), 0ul);
    EXPECT_EQ(orvek::simple_strtoul("0x", &end, 16), 0ul);
    EXPECT_EQ(orvek::simple_strtoul("0777", nullptr, 0), 511ul);
    const char* p = "0x1234";
    EXPECT_EQ(orvek::simple_strntoull(p, 2, &end, 16), 0ull);
    EXPECT_EQ(end, p + 2);
    EXPECT_EQ(orvek::simple_strntoull(p, 4, &end, 16), 0x12ull);
}

TEST(ParseInteger, OverflowMark)
{
    unsigned long long v;
    EXPECT_EQ(orvek::_parse_integer("18446744073709551615", 10, &v), 20u);
    EXPECT_EQ(v, ~0ull);
    EXPECT_EQ(orvek::_parse_integer("18446744073709551616", 10, &v), 20u | orvek::KSTRTOX_OVERFLOW);
    EXPECT_EQ(orvek::_parse_integer("fffffffffffffffff", 16, &v) & orvek::KSTRTOX_OVERFLOW, orvek::KSTRTOX_OVERFLOW);
    unsigned base = 0;
    const char* s = "0x";
    EXPECT_EQ(orvek::_parse_integer_fixup_radix(s, &base), s);
    EXPECT_EQ(base, 8u);
}

TEST(Kstrto, StrictParsing)
{
    unsigned u = 7;
    int i = 7;
    long long ll = 7;
    u8 b = 7;
    s8 sb = 7;
    u16 w = 7;
    s16 sw = 7;
    EXPECT_EQ(orvek::kstrtouint("42\n", 10, &u), 0);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(orvek::kstrtouint("42\n\n", 10, &u), -EINVAL);
    EXPECT_EQ(orvek::kstrtouint("", 10, &u), -EINVAL);
    EXPECT_EQ(orvek::kstrtouint("4294967296", 10, &u), -ERANGE);
    EXPECT_EQ(orvek::kstrtouint(" 42", 10, &u), -EINVAL);
    EXPECT_EQ(orvek::kstrtouint("+42", 10, &u), 0);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(orvek::kstrtouint("99999999999999999999", 10, &u), -ERANGE);
    EXPECT_EQ(u, 42u);  // untouched on error
    EXPECT_EQ(orvek::kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(orvek::kstrtoint("2147483648", 10, &i), -ERANGE);
    EXPECT_EQ(orvek::kstrtoll("-9223372036854775808", 10, &ll), 0);
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_EQ(orvek::kstrtoll("-9223372036854775809", 10, &ll), -ERANGE);
    EXPECT_EQ(orvek::kstrtoll("9223372036854775808", 10, &ll), -ERANGE);
    EXPECT_EQ(orvek::kstrtoll("-+1", 10, &ll), -EINVAL);
    EXPECT_EQ(orvek::kstrtoll("-0", 10, &ll), 0);
    EXPECT_EQ(ll, 0);
    EXPECT_EQ(orvek::kstrtou8("0xff", 16, &b), 0);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(orvek::kstrtou8("ff", 16, &b), 0);
    EXPECT_EQ(orvek::kstrtou8("0x", 16, &b), -EINVAL);
    EXPECT_EQ(orvek::kstrtou8("256", 0, &b), -ERANGE);
    EXPECT_EQ(orvek::kstrtos8("-128", 0, &sb), 0);
    EXPECT_EQ(sb, -128);
    EXPECT_EQ(orvek::kstrtos8("128", 0, &sb), -ERANGE);
    EXPECT_EQ(orvek::kstrtou16("0177777", 0, &w), 0);
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(orvek::kstrtos16("-32769", 10, &sw), -ERANGE);
    unsigned long ul;
    long l;
    EXPECT_EQ(orvek::kstrtoul("4294967295", 10, &ul), 0);
    EXPECT_EQ(ul, 4294967295ul);
    EXPECT_EQ(orvek::kstrtol("-1", 10, &l), 0);
    EXPECT_EQ(l, -1);
    EXPECT_EQ(orvek::kstrtoul("12x", 10, &ul), -EINVAL);
}

TEST(Kstrto, Booleans)
{
    struct {
        const char* s;
        int rv;
        bool value;
    } cases[] = {
        {"on", 0, true}, {"of", 0, false}, {"o", -EINVAL, false}, {"Yellow", 0, true}, {"yes", 0, true},
        {"true", 0, true}, {"off", 0, false}, {"1xyz", 0, true}, {"0", 0, false}, {"N", 0, false},
        {"", -EINVAL, false}, {"x", -EINVAL, false}, {"ON", 0, true}, {"oF", 0, false},
    };
    for (const auto& c : cases) {
        bool v = !c.value;
        EXPECT_EQ(orvek::kstrtobool(c.s, &v), c.rv) << c.s;
        if (c.rv == 0) {
            EXPECT_EQ(v, c.value) << c.s;
        }
    }
    bool v = false;
    EXPECT_EQ(orvek::kstrtobool(nullptr, &v), -EINVAL);
}

}  // namespace
