// Formatted output for programs: the grammar, the packed argument list, the
// 512-byte areas and their three nesting levels, and bpf_snprintf against
// python's % (tests/fixtures/bpf/bprintf.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/sprintf.h>

#include "support/console_capture.h"

using namespace orvek;

namespace {

// Going through an unsigned integer zero-extends the address, so where pointers are narrower than
// 64 bits the upper half of the argument is zero, not a copy of the top address bit.
u64 arg(const void* p) { return u64(orvek::uintptr_t(p)); }

// A program's argument array of 64-bit values.
using arg_list = std::vector<unsigned long long>;

// The check-time walk: grammar and argument count only.
int check(const std::string& fmt, u32 num_args)
{
    // With get_bin_args false no area is asked for, so there is nothing to clean up, and the null
    // argument array passed below is enough: the walk needs the count, not the values. The size
    // handed over includes the terminating zero, hence the + 1.
    bpf_bprintf_data data = {.bin_args = nullptr, .get_bin_args = false};
    int err = bpf_bprintf_prepare(fmt.c_str(), u32(fmt.size() + 1), nullptr, num_args, &data);
    EXPECT_EQ(data.bin_args, nullptr);
    return err;
}

// One row: a format, the number of 64-bit arguments said to be present, and the expected result of
// the check.
struct grammar_case {
    const char* fmt;
    u32 num_args;
    int err;
};

// The rows come in near pairs that fix one rule from both sides. "%d %d" fails with one argument
// and passes with two, while "%%" consumes none. A string conversion must be followed by the end,
// white space or punctuation: "%s." passes, "%sx" does not, and "%pks" behaves the same. "%lx" may
// have two l but not three, and a precision as in "%5.2d" is refused. In plain text a tab and
// bytes above 0x7f pass, but the control bytes 0x01 and 0x7f do not.
const grammar_case grammar_cases[] = {
    {"%d %d", 1, -EINVAL},  {"%d %d", 2, 0},        {"%5.2d", 1, -EINVAL},  {"%-08lld", 1, 0},
    {"%+ 0-12x", 1, 0},     {"%%", 0, 0},           {"100%%", 0, 0},        {"%%%d", 1, 0},
    {"%sx", 1, -EINVAL},    {"%s.", 1, 0},          {"%s", 1, 0},           {"%s\n", 1, 0},
    {"%pK", 1, 0},          {"%px", 1, 0},          {"%p", 1, 0},           {"%p,", 1, 0},
    {"%pS", 1, 0},          {"%pB", 1, 0},          {"%pI4", 1, 0},         {"%pi6", 1, 0},
    {"%pI5", 1, -EINVAL},   {"%pks", 1, 0},         {"%pus", 1, 0},         {"%pkx", 1, -EINVAL},
    {"%pksx", 1, -EINVAL},  {"%pus.", 1, 0},
    {"%pZ", 1, -EINVAL},    {"%c", 1, 0},           {"%lc", 1, -EINVAL},    {"%hd", 1, -EINVAL},
    {"%lu %li %lX", 3, 0},  {"%lllx", 1, -EINVAL},  {"%q", 1, -EINVAL},     {"%", 1, -EINVAL},
    {"%08d", 1, 0},         {"%0d", 1, 0},          {"a\x01", 0, -EINVAL},  {"tab\there", 0, 0},
    {"\xc3\xa9", 0, 0},     {"\x7f", 0, -EINVAL},   {"%d", 0, -EINVAL},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the failing row;
// without it the parameter would be shown as raw bytes.
void PrintTo(const grammar_case& c, std::ostream* os) { *os << '"' << c.fmt << "\" with " << c.num_args; }

class Grammar : public testing::TestWithParam<grammar_case> {};

TEST_P(Grammar, CheckTimeWalk)
{
    EXPECT_EQ(check(GetParam().fmt, GetParam().num_args), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Edges, Grammar, testing::ValuesIn(grammar_cases));

TEST(Prepare, FormatMustEndWithinItsSize)
{
    bpf_bprintf_data data = {.bin_args = nullptr, .get_bin_args = false};
    // Four bytes cover the letters but not the zero behind them, so no end is found within the
    // size; five bytes include it.
    EXPECT_EQ(bpf_bprintf_prepare("abcd", 4, nullptr, 0, &data), -EINVAL);
    EXPECT_EQ(bpf_bprintf_prepare("abcd", 5, nullptr, 0, &data), 0);
}

TEST(Prepare, PacksNumbersCharsAndStrings)
{
    static const char name[] = "eth0";
    // The values make the packing visible: two have different high and low words, and 0x141 does
    // not fit a byte, so %c must cut it to 0x41, the letter A.
    const u64 args[] = {0x1122334455667788ull, 0xa1a2a3a4b1b2b3b4ull, 0x141, arg(name), 0xdeadbeefcafef00dull};
    bpf_bprintf_data data = {.bin_args = nullptr, .get_bin_args = true};
    ASSERT_EQ(bpf_bprintf_prepare("%d %lld %c %pks %x", 64, args, 5, &data), 0);
    ASSERT_NE(data.bin_args, nullptr);
    const u8* b = reinterpret_cast<const u8*>(data.bin_args);
    // The words are copied out rather than read through a cast pointer, which avoids any alignment
    // or aliasing assumption about the packed bytes. The layout checked here is: bytes 0-3 for %d,
    // 4-11 for %lld, 12 for %c, 13-17 for the string with its zero, two bytes of padding, then
    // 20-23 for %x.
    u32 w[3];
    std::memcpy(w, b, sizeof(w));
    EXPECT_EQ(w[0], 0x55667788u);  // the low word only
    EXPECT_EQ(w[1], 0xa1a2a3a4u);  // high word first
    EXPECT_EQ(w[2], 0xb1b2b3b4u);
    EXPECT_EQ(b[12], 0x41);        // one byte, not aligned
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 13), "eth0");
    u32 last;
    std::memcpy(&last, b + 20, 4);  // 13 + 5 aligned up to 20
    EXPECT_EQ(last, 0xcafef00du);
    char out[64];
    // The same format must be used for reading as for packing, since the list carries no type
    // marks. The result counts the text without its zero: 10 + 1 + 20 + 1 + 1 + 1 + 4 + 1 + 8 =
    // 47. bpf_snprintf, tested below, counts the zero as well.
    EXPECT_EQ(bstr_printf(out, sizeof(out), "%d %lld %c %pks %x", data.bin_args), 47);
    EXPECT_STREQ(out, "1432778632 -6799692559624784972 A eth0 cafef00d");
    bpf_bprintf_cleanup(&data);
    // Cleanup resets the pointer, which marks the record as holding no area; a further cleanup of
    // it then has nothing to give back.
    EXPECT_EQ(data.bin_args, nullptr);
}

// Holds the first two nesting levels, so the call under test packs into
// the last area, which ends where the buffers end: a byte written or read
// past its 512 bytes is outside the object for AddressSanitizer.
struct lower_levels_held {
    // An object of this type must be built before the call under test and outlive it. With two of
    // the three levels taken, exactly one more is left, so a call nested inside another while this
    // is held would be refused with -EBUSY.
    bpf_bprintf_data held[2];
    lower_levels_held()
    {
        static const u64 one = 1;
        for (auto& d : held) {
            d = {.bin_args = nullptr, .get_bin_args = true};
            EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &one, 1, &d), 0);
        }
    }
    ~lower_levels_held()
    {
        for (auto& d : held)
            bpf_bprintf_cleanup(&d);
    }
};

// Calls the helper the way a program does: an empty buffer or argument list becomes address zero,
// and the argument size is given in bytes, eight for each value. The raw 64-bit result is handed
// back as signed through ret, so that errors compare as negative numbers.
std::string snprintf_bpf(const std::string& fmt, const arg_list& args, u32 size, s64* ret)
{
    // The fill byte is not zero, so a terminator that was not written shows up: c_str() would run
    // on into the fill and the comparison would fail.
    std::string out(size, '\xee');
    *ret = s64(bpf_snprintf(size ? arg(out.data()) : 0, size, arg(fmt.c_str()), args.empty() ? 0 : arg(args.data()),
                            args.size() * 8));
    // The whole buffer is returned, fill bytes included; callers cut it at the first zero with
    // c_str().
    return out;
}

TEST(Snprintf, PartEdges)
{
    s64 ret;
    std::string out = snprintf_bpf("100%%", {}, 16, &ret);
    // "100%" is four characters, and the result includes the zero.
    EXPECT_EQ(ret, 5);
    EXPECT_STREQ(out.c_str(), "100%");

    // Two conversions need 16 bytes of arguments, and one value supplies 8.
    out = snprintf_bpf("%d %d", {1}, 16, &ret);
    EXPECT_EQ(ret, -EINVAL);

    // Size zero: nothing written, the needed length still returned.
    std::string none(8, 'z');
    // "12-34" and its zero make 6. The temporary argument list lives until the end of the full
    // expression, so its address stays valid during the call.
    EXPECT_EQ(s64(bpf_snprintf(arg(none.data()), 0, arg("%d-%d"), arg(arg_list{12, 34}.data()), 16)), 6);
    EXPECT_EQ(none, std::string(8, 'z'));

    // Truncated output stays terminated.
    out = snprintf_bpf("%x", {0xabcdef}, 4, &ret);
    // The result is the length the full text needs, six digits and a zero, while the buffer of
    // four holds three digits and a zero. A caller detects truncation by a result larger than its
    // size.
    EXPECT_EQ(ret, 7);
    EXPECT_STREQ(out.c_str(), "abc");

    // The argument memory: whole 64-bit values, at most twelve, present.
    arg_list thirteen(13, 1);
    // Thirteen values are 104 bytes, above the limit of 96. The format has no conversions, so the
    // refusal can come from the size alone.
    EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("x"), arg(thirteen.data()), 104)), -EINVAL);
    // Twelve bytes are within the limit but are one and a half values.
    EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("x"), arg(thirteen.data()), 12)), -EINVAL);
    // A size of 8 with a null address is refused before a value is needed.
    EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("%d"), 0, 8)), -EINVAL);
    arg_list twelve(12, 7);
    out = snprintf_bpf("%d%d%d%d%d%d%d%d%d%d%d%d", twelve, 32, &ret);
    // Twelve digits and the zero: the largest argument count is still accepted.
    EXPECT_EQ(ret, 13);
    EXPECT_STREQ(out.c_str(), "777777777777");
}

TEST(Snprintf, PointerFormsArePreformatted)
{
    static const u8 v4[4] = {192, 168, 1, 2};
    static const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    s64 ret;
    std::string out = snprintf_bpf("%pI4 %pi4", {arg(v4), arg(v4)}, 64, &ret);
    // The two forms differ in padding: %pi4 writes each part with three digits, so 1 becomes 001.
    EXPECT_STREQ(out.c_str(), "192.168.1.2 192.168.001.002");
    char want[128];
    // The expected text comes from the kernel's own formatter given the same addresses, so this
    // checks that both routes agree and does not fix the IPv6 spelling itself.
    orvek::snprintf(want, sizeof(want), "%pI6|%pi6", v6, v6);
    out = snprintf_bpf("%pI6|%pi6", {arg(v6), arg(v6)}, 128, &ret);
    EXPECT_STREQ(out.c_str(), want);
    EXPECT_EQ(ret, s64(std::strlen(want) + 1));

    // An unreadable address prints the all-zero address.
    static const u8 zeros[16] = {};
    orvek::snprintf(want, sizeof(want), "%pI6", zeros);
    // The value 0x10 is passed as the address itself. The call must still succeed in producing
    // text and not fail because the read does.
    out = snprintf_bpf("%pI6", {0x10}, 128, &ret);
    EXPECT_STREQ(out.c_str(), want);

    // A symbol is rendered as the kernel's printf renders it.
    orvek::snprintf(want, sizeof(want), "%pB", reinterpret_cast<void*>(&bpf_snprintf));
    out = snprintf_bpf("at %pB", {arg(reinterpret_cast<void*>(&bpf_snprintf))}, 128, &ret);
    EXPECT_EQ(out.c_str(), "at " + std::string(want));

    // Bare pointers are values: eight hex digits of the low word.
    out = snprintf_bpf("%px.", {0x1234abcd00000042ull}, 64, &ret);
    // The high word 0x1234abcd is dropped and 0x42 is padded to eight digits. The full stop checks
    // that text after the conversion is kept.
    EXPECT_STREQ(out.c_str(), "00000042.");
}

TEST(Snprintf, StringsFillTheAreaThenRunOutOfRoom)
{
    // Eleven strings of 46 bytes need 517 bytes with their zeros: ten fit,
    // the eleventh is cut to what is left (41 bytes and its zero).
    std::deque<std::string> strings;
    arg_list args;
    std::string fmt, want;
    for (int i = 0; i < 11; i++) {
        strings.push_back(std::string(46, char('a' + i)));
        // A deque does not move its elements when it grows at the end, so the addresses stored in
        // earlier rounds stay valid. A vector could relocate the strings and leave them dangling.
        args.push_back(arg(strings.back().c_str()));
        fmt += "%pks";
        // Ten strings with their zeros use 470 of the 512 bytes, which leaves 42 for the last one.
        want += i < 10 ? strings.back() : strings.back().substr(0, 41);
    }
    // Must be constructed before the call, so that the packing lands in the last area.
    lower_levels_held last_area;
    s64 ret;
    std::string out = snprintf_bpf(fmt, args, 600, &ret);
    // The text is 460 + 41 = 501 characters, so the result is 502. The output buffer of 600 is
    // larger than that, which shows that the cut comes from the area and not from the output size.
    EXPECT_EQ(ret, s64(want.size() + 1));
    EXPECT_STREQ(out.c_str(), want.c_str());

    // The area is full: the next string, character or number has no room.
    for (const char* more : {"%pks", "%c", "%d", "%pB"}) {
        // A copy is extended in each round, so the list stays at twelve values, 96 bytes, which is
        // still an accepted size. With an output size of zero, the error can't be blamed on the
        // output buffer either.
        arg_list args12 = args;
        args12.push_back(arg("x"));
        EXPECT_EQ(s64(bpf_snprintf(0, 0, arg((fmt + more).c_str()), arg(args12.data()), 96)), -ENOSPC) << more;
    }
}

TEST(Snprintf, LevelsAreGivenBackOnErrors)
{
    // Each refused call took a level first: three stay free after many.
    const arg_list args(12, 7);
    // Two refusals in each of four rounds make eight. If they kept their levels, the fourth call,
    // in the second round, would already report -EBUSY instead of -EINVAL.
    for (int i = 0; i < 4; i++) {
        // The first conversion is valid, so the refusal comes when the walk is already under way.
        EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("%d %q"), arg(args.data()), 16)), -EINVAL);
        EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("%d %d"), arg(args.data()), 8)), -EINVAL);
    }
    const u64 one = 1;
    bpf_bprintf_data held[3];
    // All three levels must be obtainable together, which fails if even one was lost above.
    for (auto& d : held) {
        d = {.bin_args = nullptr, .get_bin_args = true};
        EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &one, 1, &d), 0);
    }
    for (auto& d : held)
        bpf_bprintf_cleanup(&d);
}

TEST(Nesting, FourthLevelIsBusyAndWarnsOnce)
{
    test_support::console_capture cap;
    const u64 one = 1;
    bpf_bprintf_data held[3];
    for (auto& d : held) {
        d = {.bin_args = nullptr, .get_bin_args = true};
        ASSERT_EQ(bpf_bprintf_prepare("%d", 3, &one, 1, &d), 0);
    }
    // Each level has its own area.
    EXPECT_NE(held[0].bin_args, held[1].bin_args);
    EXPECT_NE(held[1].bin_args, held[2].bin_args);
    // Two rounds with two calls each give four refusals, through both the direct and the helper
    // route, against the single warning expected after the loop.
    for (int i = 0; i < 2; i++) {
        bpf_bprintf_data d = {.bin_args = nullptr, .get_bin_args = true};
        EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &one, 1, &d), -EBUSY);
        EXPECT_EQ(d.bin_args, nullptr);
        EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("%d"), arg(&one), 8)), -EBUSY);
    }
    EXPECT_EQ(cap.warnings(), 1u);
    // Without arguments no level is needed.
    EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("plain"), 0, 0)), 6);
    for (auto& d : held)
        bpf_bprintf_cleanup(&d);
    // With the levels returned the same call that was refused above succeeds: "1" and its zero.
    EXPECT_EQ(s64(bpf_snprintf(0, 0, arg("%d"), arg(&one), 8)), 2);
}

TEST(Nesting, CleanupWithoutAreaDoesNothingAndCounterNeverUnderflows)
{
    bpf_bprintf_data none = {.bin_args = nullptr, .get_bin_args = true};
    bpf_bprintf_cleanup(&none);
    test_support::console_capture cap;
    static u32 fake[4];
    // This record claims an area although no level was taken for it. The cleanup must warn and
    // leave the count at zero; a count that went below zero would upset the three calls that
    // follow.
    bpf_bprintf_data stray = {.bin_args = fake, .get_bin_args = true};
    bpf_bprintf_cleanup(&stray);
    EXPECT_EQ(cap.warnings(), 1u);
    // Still three levels to take.
    const u64 one = 1;
    bpf_bprintf_data held[3];
    for (auto& d : held) {
        d = {.bin_args = nullptr, .get_bin_args = true};
        EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &one, 1, &d), 0);
    }
    for (auto& d : held)
        bpf_bprintf_cleanup(&d);
}

// Turns pairs of hex digits into bytes, so "4142" gives "AB". A lone "=" stands for the empty
// string, because a scanned token can't be empty. An odd digit at the end is ignored, as the loop
// needs two characters.
std::string unhex(const char* hex)
{
    std::string out;
    if (std::strcmp(hex, "=") == 0)
        return out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        unsigned b;
        std::sscanf(hex + i, "%2x", &b);
        out.push_back(char(b));
    }
    return out;
}

TEST(Snprintf, RandomFormatsMatchTheModel)
{
    FILE* f = std::fopen(ORVEK_BPF_BPRINTF_CASES, "r");
    ASSERT_NE(f, nullptr);
    // Held for all cases, so that each one packs into the last area.
    lower_levels_held last_area;
    // The buffers are one byte larger than the widths in the scan formats, 8191 and 255, which
    // leaves room for the zero.
    static char fmt_hex[8192], out_hex[8192], tok[256];
    int cases = 0, mismatches = 0;
    unsigned size, nargs;
    long long expect;
    // A case is the format in hex, the output size, the expected result, the expected output in
    // hex and the argument count, followed by that many argument tokens. The loop ends at the
    // first record without all five fields.
    while (std::fscanf(f, "%8191s %u %lld %8191s %u", fmt_hex, &size, &expect, out_hex, &nargs) == 5) {
        cases++;
        std::string fmt = unhex(fmt_hex);
        std::deque<std::string> strings;
        arg_list args;
        for (unsigned i = 0; i < nargs && std::fscanf(f, "%255s", tok) == 1; i++) {
            // A token is a tag character, a separator and hex digits, so the payload starts at
            // offset 2. Tag s carries the bytes of a string, whose address becomes the argument;
            // otherwise the digits are the value itself.
            if (tok[0] == 's') {
                strings.push_back(unhex(tok + 2));
                args.push_back(arg(strings.back().c_str()));
            } else {
                args.push_back(std::strtoull(tok + 2, nullptr, 16));
            }
        }
        s64 ret;
        std::string out = snprintf_bpf(fmt, args, size, &ret);
        bool ok = ret == expect;
        // The output is compared only where text is expected and there is a buffer for it; for an
        // error or a size of zero the result alone decides.
        if (ok && expect > 0 && size) {
            std::string want = unhex(out_hex);
            ok = out.compare(0, want.size(), want) == 0 && out[want.size()] == '\0';
        }
        // Mismatches are all counted, but only the first ten are printed, so one broken rule does
        // not flood the log.
        if (!ok && ++mismatches <= 10)
            ADD_FAILURE() << "format " << fmt_hex << " size " << size << ": " << ret << " (model " << expect
                          << "), output " << testing::PrintToString(out.substr(0, std::min<size_t>(size, 80))) << " (model " << out_hex << ")";
    }
    std::fclose(f);
    // Without this an empty or unreadable case list would pass, since the loop would end with no
    // mismatches.
    EXPECT_GT(cases, 1000);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
