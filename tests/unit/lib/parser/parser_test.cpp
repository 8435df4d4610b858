// Command-line, option, token and wildcard parsing.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cmdline.h>
#include <orvek/glob.h>
#include <orvek/kstrtox.h>
#include <orvek/parser.h>
#include <orvek/slab.h>

#include "../test_support.h"

namespace {

// The cases pin down the return code: 0 when no number is read, 1 when a number ends the option, 2
// when a comma follows and is stepped over, 3 when a hyphen follows and stays in the text. So
// "12," gives 2 with nothing left, while "7-9" gives 3 with the cursor on "-9".
TEST(GetOption, Results)
{
    struct opt_case {
        const char* text;
        int ret;
        int value;
        // What the cursor must point at afterwards. A lone "-" is consumed although it yields no
        // number, whereas "x" is left in place.
        const char* rest;
    };
    const opt_case cases[] = {
        {"-", 0, 0, ""},        {"12,", 2, 12, ""},  {"7-9", 3, 7, "-9"}, {"0x10", 1, 16, ""},
        {"010,3", 2, 8, "3"},   {"-5", 1, -5, ""},  {"x", 0, 0, "x"},    {"", 0, 99, ""},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        char* cur = buf.data();
        // 99 is a marker: the empty text must leave it untouched, while "-" and "x" overwrite it
        // with 0 even though they also return 0.
        int v = 99;
        EXPECT_EQ(orvek::get_option(&cur, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_STREQ(cur, c.rest) << c.text;
    }
}

TEST(GetOptions, ListsAndRanges)
{
    // Element 0 receives the number of values and the values follow from element 1, so 11 elements
    // have room for ten. "1,3-5,9" expands to 1, 3, 4, 5, 9 and a count of 5.
    int ints[11] = {};
    char* end = orvek::get_options("1,3-5,9", 11, ints);
    EXPECT_EQ(ints[0], 5);
    EXPECT_EQ(std::vector<int>(ints + 1, ints + 6), (std::vector<int>{1, 3, 4, 5, 9}));
    EXPECT_STREQ(end, "");

    // A size of 0 asks for the count alone. The 77 behind it shows that no value is stored in this
    // mode.
    int count[2] = {0, 77};
    orvek::get_options("1,3-5,9", 0, count);
    EXPECT_EQ(count[0], 5);
    EXPECT_EQ(count[1], 77);

    // A range that runs downwards stops the parse: the 1 before it is counted, and the 7 after it
    // is not reached.
    int desc[6] = {};
    orvek::get_options("1,5-3,7", 6, desc);
    EXPECT_EQ(desc[0], 1);

    // The size includes the count element, so 3 leaves room for two values and the count reports
    // those two, not the four in the text.
    int small[3] = {};
    orvek::get_options("1,2,3,4", 3, small);
    EXPECT_EQ(small[0], 2);
    EXPECT_EQ(small[2], 2);

    int range_room[3] = {};
    orvek::get_options("1-100", 3, range_room);  // the range never writes past the array
    EXPECT_EQ(range_room[1], 1);
    EXPECT_EQ(range_room[2], 2);
}

TEST(GetOptions, ExtremeValuesAndRanges)
{
    int v = 0;
    // get_option takes a char**, hence the cast. Nothing may be written through this cursor,
    // because a string literal is not modifiable.
    char* cur = const_cast<char*>("-2147483648");
    EXPECT_EQ(orvek::get_option(&cur, &v), 1);
    EXPECT_EQ(v, INT32_MIN);

    // A range whose ends are far apart fills the room it has and no more.
    int ints[4] = {};
    // The first hyphen is a sign and the second separates the ends. The ends lie 4294967295 apart,
    // which does not fit an int, so the length of the range cannot be computed in that type. Three
    // values fit after the count.
    orvek::get_options("-2147483648-2147483647", 4, ints);
    EXPECT_EQ(std::vector<int>(ints + 1, ints + 4), (std::vector<int>{INT32_MIN, INT32_MIN + 1, INT32_MIN + 2}));

    // Counting several such ranges saturates instead of wrapping negative.
    int count[1] = {};
    // Each of the two ranges covers 4294967296 values, more than an int can count. The check asks
    // for a positive result, not for one particular limit.
    orvek::get_options("-2147483648-2147483647,-2147483648-2147483647,1", 0, count);
    EXPECT_GT(count[0], 0);
}

TEST(Memparse, Suffixes)
{
    char* end;
    // The suffix scales by powers of 1024: 64M is 64 * 1048576 = 67108864. A letter that is no
    // suffix, such as Q, leaves the number unscaled and end on that letter.
    EXPECT_EQ(orvek::memparse("64M", &end), 67108864ull);
    EXPECT_STREQ(end, "");
    EXPECT_EQ(orvek::memparse("64Q", &end), 64ull);
    EXPECT_STREQ(end, "Q");
    // A null end pointer is accepted by callers that do not care where parsing stopped.
    EXPECT_EQ(orvek::memparse("1k", nullptr), 1024ull);
    EXPECT_EQ(orvek::memparse("2G", nullptr), 2ull << 30);
    EXPECT_EQ(orvek::memparse("1E", nullptr), 1ull << 60);
    EXPECT_EQ(orvek::memparse("0x10K", nullptr), 16ull << 10);
}

TEST(NextArg, QuotesAndSeparators)
{
    // next_arg needs a writable buffer, which std::string::data() supplies: param reads as just
    // "console" although "=" followed it in the text. The quotes are dropped from the value, and
    // the space inside them does not split it.
    std::string line = "console=\"ttyS0 115200\" quiet";
    char *param, *val;
    char* rest = orvek::next_arg(line.data(), &param, &val);
    EXPECT_STREQ(param, "console");
    EXPECT_STREQ(val, "ttyS0 115200");
    EXPECT_STREQ(rest, "quiet");
    rest = orvek::next_arg(rest, &param, &val);
    EXPECT_STREQ(param, "quiet");
    EXPECT_EQ(val, nullptr);
    EXPECT_STREQ(rest, "");

    // A leading "=" has no name in front of it, so it does not separate anything: the whole word
    // is the parameter and the value is null.
    std::string eq = "=x";
    orvek::next_arg(eq.data(), &param, &val);
    EXPECT_STREQ(param, "=x");
    EXPECT_EQ(val, nullptr);

    // Quotes around a whole word are stripped too, and the run of three spaces is skipped, so the
    // rest starts directly at "c".
    std::string quoted = "\"a b\"   c";
    rest = orvek::next_arg(quoted.data(), &param, &val);
    EXPECT_STREQ(param, "a b");
    EXPECT_STREQ(rest, "c");

    std::string lone = "\"";
    rest = orvek::next_arg(lone.data(), &param, &val);
    EXPECT_STREQ(param, "");
}

TEST(NextArg, TruncatedLinesNeverOverread)
{
    // The prefixes cut the line inside quotes, right after "=" and between words. Nothing is
    // compared; the test is that each call returns without reading past its buffer.
    const std::string text = "a=\"b c\" \"d=e\" f= =g \"";
    for (size_t len = 0; len <= text.size(); ++len) {
        auto buf = libtest::exact_str(text.substr(0, len));
        char* cur = buf.get();
        int guard = 0;
        // The guard ends the loop after 20 calls, so a next_arg that stopped advancing could not
        // hang the test.
        while (*cur && guard++ < 20) {
            char *param, *val;
            cur = orvek::next_arg(cur, &param, &val);
        }
    }
}

TEST(Options, TruncatedTextsNeverOverread)
{
    const std::string text = "0x1f,-3,7-9,010,2K,4";
    for (size_t len = 0; len <= text.size(); ++len) {
        // Every block below takes a fresh copy of the same prefix, so what one parser does to its
        // buffer cannot influence the next.
        std::string part = text.substr(0, len);
        {
            auto buf = libtest::exact_str(part);
            int ints[8];
            orvek::get_options(buf.get(), 8, ints);
            // Eight elements are one count and at most seven values.
            EXPECT_LE(ints[0], 7);
            int count[1];
            orvek::get_options(buf.get(), 0, count);
        }
        {
            auto buf = libtest::exact_str(part);
            char* cur = buf.get();
            int v;
            // Results 2 and 3 mean that more text follows. After "7-9" returns 3 the cursor is on
            // the hyphen, so the next call reads -9 as an ordinary negative number and the loop
            // still advances.
            while (orvek::get_option(&cur, &v) >= 2)
                ;
        }
        {
            auto buf = libtest::exact_str(part);
            char* end;
            orvek::memparse(buf.get(), &end);
            // buf + len is the terminator, the furthest place where parsing may stop.
            EXPECT_LE(end, buf.get() + len);
            // "2K,4x" contains a comma and so can never be a single element. At full length the
            // text ends in "2K,4", which makes the comparison run right up to the terminator
            // before it fails.
            EXPECT_FALSE(orvek::parse_option_str(buf.get(), "2K,4x"));
        }
        {
            auto buf = libtest::exact_str(part);
            char** argv = orvek::argv_split(orvek::GFP_KERNEL, buf.get(), nullptr);
            ASSERT_NE(argv, nullptr);
            orvek::argv_free(argv);
        }
        {
            auto buf = libtest::exact_str(part);
            orvek::match_span args[orvek::MAX_OPT_ARGS];
            // The entry with the null pattern ends the table, so every table passed to match_token
            // needs one.
            const orvek::token_pattern t[] = {{1, "0x%x,%d,%u-%s"}, {2, "%s"}, {0, nullptr}};
            orvek::match_token(buf.get(), t, args);
        }
    }
}

TEST(ParseOptionStr, WholeElementsOnly)
{
    // The search has to move past "abcd", which merely begins with "ab", and find the second
    // element. "abc" is a prefix of an element but not one itself, and the empty element in "x,,y"
    // does not end the search.
    EXPECT_TRUE(orvek::parse_option_str("abcd,ab", "ab"));
    EXPECT_FALSE(orvek::parse_option_str("abcd,ab", "abc"));
    EXPECT_TRUE(orvek::parse_option_str("x,,y", "y"));
    EXPECT_FALSE(orvek::parse_option_str("", "ab"));
    EXPECT_TRUE(orvek::parse_option_str("ab", "ab"));
}

TEST(ArgvSplit, WordsAndTerminator)
{
    // Blanks at either end and between words produce no empty words. The array ends with a null
    // pointer, as main's argv does, so it can be walked without argc.
    int argc = -1;
    char** argv = orvek::argv_split(orvek::GFP_KERNEL, "  a  b ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    EXPECT_EQ(argv[2], nullptr);
    orvek::argv_free(argv);

    // Text without words still yields an allocated array holding just the null terminator. It must
    // be freed like any other, and a null argc is allowed.
    argv = orvek::argv_split(orvek::GFP_KERNEL, "", nullptr);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv[0], nullptr);
    orvek::argv_free(argv);
}

// opt_err is paired with the null pattern in the table below, so it is what match_token returns
// when no pattern fits.
enum { opt_mode, opt_uid, opt_name, opt_pct, opt_three, opt_err };

// "%3s" captures at most three characters, "%%" stands for a literal percent sign, and the text
// has to be used up completely for a pattern to match.
const orvek::token_pattern tokens[] = {
    {opt_mode, "mode=%o"},  {opt_uid, "uid=%u"},         {opt_name, "name=%3s"},
    {opt_pct, "pct=%d%%"},  {opt_three, "%d,%x,%s"},     {opt_err, nullptr},
};

TEST(MatchToken, PatternsAndCaptures)
{
    // Each span is a from/to pair pointing into the matched string, without a terminator of its
    // own. The string must therefore outlive the span, and the checks build a std::string from
    // both ends.
    orvek::match_span args[orvek::MAX_OPT_ARGS];
    std::string s = "mode=0755";
    ASSERT_EQ(orvek::match_token(s.data(), tokens, args), opt_mode);
    EXPECT_EQ(std::string(args[0].from, args[0].to), "0755");
    int mode = 0;
    EXPECT_EQ(orvek::match_octal(&args[0], &mode), 0);
    EXPECT_EQ(mode, 0755);

    // A conversion needs at least one character: "uid=" has no digits for %u and falls through to
    // opt_err, as "name=" does for %3s below.
    std::string u = "uid=";
    EXPECT_EQ(orvek::match_token(u.data(), tokens, args), opt_err);
    std::string n = "name=abcdef";
    EXPECT_EQ(orvek::match_token(n.data(), tokens, args), opt_err);  // the width leaves "def" unmatched
    std::string n2 = "name=ab";
    ASSERT_EQ(orvek::match_token(n2.data(), tokens, args), opt_name);
    EXPECT_EQ(std::string(args[0].from, args[0].to), "ab");
    std::string empty = "name=";
    EXPECT_EQ(orvek::match_token(empty.data(), tokens, args), opt_err);
    std::string pct = "pct=50%";
    ASSERT_EQ(orvek::match_token(pct.data(), tokens, args), opt_pct);
    int v = 0;
    EXPECT_EQ(orvek::match_int(&args[0], &v), 0);
    EXPECT_EQ(v, 50);
    std::string three = "-4,ff,rest";
    ASSERT_EQ(orvek::match_token(three.data(), tokens, args), opt_three);
    EXPECT_EQ(orvek::match_int(&args[0], &v), 0);
    EXPECT_EQ(v, -4);
    EXPECT_EQ(orvek::match_hex(&args[1], &v), 0);
    EXPECT_EQ(v, 255);
    char buf[3];
    // The return value is the full length of the span, 4, although the three-byte buffer holds
    // just "re" and the terminator. A result not below the buffer size tells the caller that the
    // copy was cut.
    EXPECT_EQ(orvek::match_strlcpy(buf, &args[2], sizeof buf), 4u);
    EXPECT_STREQ(buf, "re");
    // match_strdup returns an allocated, terminated copy that the caller owns, hence the kfree.
    char* dup = orvek::match_strdup(&args[2]);
    EXPECT_STREQ(dup, "rest");
    orvek::kfree(dup);
}

TEST(MatchToken, FourthConversionFails)
{
    // The result 0 is the token of the null entry, so it means "no match" here; real patterns in
    // such a table need another number.
    const orvek::token_pattern t[] = {{1, "%d%d%d%d"}, {0, nullptr}};
    orvek::match_span args[orvek::MAX_OPT_ARGS];
    std::string s = "1234";
    EXPECT_EQ(orvek::match_token(s.data(), t, args), 0);
}

TEST(MatchValues, Errors)
{
    std::string digits(24, '1');
    orvek::match_span span{digits.data(), digits.data() + digits.size()};
    int v;
    EXPECT_EQ(orvek::match_int(&span, &v), -ERANGE);
    std::string none = "x1";
    orvek::match_span nspan{none.data(), none.data() + 2};
    EXPECT_EQ(orvek::match_int(&nspan, &v), -EINVAL);
    // match_int stops at the first character that is no digit and returns 12, while match_uint and
    // match_u64 demand that the whole span is a number and return -EINVAL for the same text.
    std::string trail = "12x";
    orvek::match_span tspan{trail.data(), trail.data() + 3};
    EXPECT_EQ(orvek::match_int(&tspan, &v), 0);
    EXPECT_EQ(v, 12);
    unsigned u;
    EXPECT_EQ(orvek::match_uint(&tspan, &u), -EINVAL);
    // 4294967296 is 2 to the power 32, one more than an unsigned holds, but well within the u64
    // read further down.
    std::string big = "4294967296";
    orvek::match_span bspan{big.data(), big.data() + big.size()};
    EXPECT_EQ(orvek::match_uint(&bspan, &u), -ERANGE);
    std::string zeros = std::string(24, '0') + "7";
    orvek::match_span zspan{zeros.data(), zeros.data() + zeros.size()};
    EXPECT_EQ(orvek::match_uint(&zspan, &u), -ERANGE) << "a span of 24 characters or more";
    // Dropping two of the 25 characters leaves 23, just under the limit. The value is 7 in both
    // spans, so the length alone decides.
    orvek::match_span zspan23{zeros.data() + 2, zeros.data() + zeros.size()};
    EXPECT_EQ(orvek::match_uint(&zspan23, &u), 0);
    EXPECT_EQ(u, 7u);
    // The 7 must survive the failed call: match_u64 stores a result only when it succeeds.
    orvek::u64 r = 7;
    EXPECT_EQ(orvek::match_u64(&tspan, &r), -EINVAL);
    EXPECT_EQ(r, 7u);
    EXPECT_EQ(orvek::match_u64(&bspan, &r), 0);
    EXPECT_EQ(r, 4294967296ull);
}

TEST(MatchValues, SpansOfEveryLengthNeverOverread)
{
    // The text has 25 characters, so the lengths run from an empty span to beyond the 24-character
    // limit. Results are ignored, and the variables may stay unset after a failure, so they must
    // not be read.
    const std::string text = "0x1234567890abcdef1234567";
    for (size_t len = 0; len <= text.size(); ++len) {
        auto buf = libtest::exact_copy(text.data(), len);
        orvek::match_span span{buf.get(), buf.get() + len};
        int v;
        unsigned u;
        orvek::u64 r;
        orvek::match_int(&span, &v);
        orvek::match_hex(&span, &v);
        orvek::match_uint(&span, &u);
        orvek::match_u64(&span, &r);
        char out[8];
        orvek::match_strlcpy(out, &span, sizeof out);
    }
}

// Shared by the glob and the wildcard tables; match is the expected answer for the whole string,
// not for a part of it.
struct glob_case {
    const char* pat;
    const char* str;
    bool match;
};

TEST(Glob, Patterns)
{
    // The odd classes: "]" directly after "[" is a member, a "-" before the closing bracket is
    // literal, and the reversed range z-a does not match "m". A class that is never closed is
    // compared as plain text, so "[abc" matches itself.
    const glob_case cases[] = {
        {"a[!0-9]c", "abc", true}, {"a[!0-9]c", "a5c", false}, {"[]]", "]", true},
        {"a\\*", "a*", true},      {"a\\*", "ab", false},      {"*", "", true},
        {"*.c", "dir/x.c", true},  {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false},
        {"?", "", false},          {"[a-]", "-", true},        {"[z-a]", "m", false},
        {"[abc", "[abc", true},    {"[a-", "[a-", true},       {"", "", true},
        {"ab", "abc", false},      {"[!a]", "", false},        {"x[!a]", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvek::glob_match(c.pat, c.str), c.match) << c.pat << " / " << c.str;
    // Only the given number of characters counts as the string: with 2 it is "ab", which "ab*"
    // matches and "abc" does not.
    EXPECT_TRUE(orvek::glob_match_len("ab*", "abcdef", 2));
    EXPECT_FALSE(orvek::glob_match_len("abc", "abcdef", 2));
    EXPECT_TRUE(orvek::glob_match_len("abc", "abcdef", 3));
}

TEST(Glob, TruncatedInputsNeverOverread)
{
    // The cuts fall inside the bracket class and right after the backslash, where a matcher is
    // tempted to look one character further. Each pattern prefix meets each text prefix.
    const std::string pat = "a*[!x-z]?\\[b*";
    const std::string text = "aqqqwr[bbb";
    for (size_t p = 0; p <= pat.size(); ++p)
        for (size_t t = 0; t <= text.size(); ++t) {
            auto pb = libtest::exact_str(pat.substr(0, p));
            auto tb = libtest::exact_str(text.substr(0, t));
            orvek::glob_match(pb.get(), tb.get());
            // This copy is passed with its length t and has no terminator to stop at, unlike tb.
            auto raw = libtest::exact_copy(text.data(), t);
            orvek::glob_match_len(pb.get(), raw.get(), t);
            orvek::match_wildcard(pb.get(), tb.get());
        }
}

TEST(Wildcard, Matches)
{
    // A star may stand for nothing, as in "a*" against "a". For "ab*c" against "abxxcc" the first
    // c is not the last character, so the matcher has to go back and let the star take more.
    const glob_case cases[] = {
        {"*", "anything", true}, {"a?c", "abc", true}, {"a?c", "ac", false},
        {"*b", "aab", true},     {"a*", "a", true},    {"*x*", "abc", false},
        {"ab*c", "abxxcc", true}, {"", "", true},      {"", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvek::match_wildcard(c.pat, c.str), c.match) << c.pat << " / " << c.str;
}

TEST(Kstrtox, InterimForms)
{
    unsigned long long v;
    // One trailing newline is tolerated, as text written to a control file often ends in one; a
    // second is an error.
    EXPECT_EQ(orvek::kstrtoull("12\n", 10, &v), 0);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(orvek::kstrtoull("12\n\n", 10, &v), -EINVAL);
    EXPECT_EQ(orvek::kstrtoull("", 10, &v), -EINVAL);
    // This is 2 to the power 64, one more than the type holds. With base 0, as in the next call,
    // the prefix 0x selects hexadecimal.
    EXPECT_EQ(orvek::kstrtoull("18446744073709551616", 10, &v), -ERANGE);
    EXPECT_EQ(orvek::kstrtoull("0x1f", 0, &v), 0);
    EXPECT_EQ(v, 31u);
}

}  // namespace
