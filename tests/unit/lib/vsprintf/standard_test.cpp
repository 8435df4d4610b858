// The standard conversions against the host C library, byte for byte, over a
// generated table of formats, values and buffer sizes; then the places where
// the kernel's engine is defined to differ.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/sprintf.h>

#include "format_helpers.h"

namespace {

// Runs both engines over one format and argument at every interesting buffer
// size and compares output bytes and return values.
template <typename T>
void compare_one(const std::string& fmt, T value, int& checked)
{
    // T must be the type the conversion expects after default argument promotion, since value goes
    // through a variadic call. The text must also fit in 512 bytes, because the last entry in
    // sizes relies on that to give an untruncated run.
    char want[512];
    int want_len = std::snprintf(want, sizeof want, fmt.c_str(), value);
    ASSERT_GE(want_len, 0);
    ASSERT_LT(want_len, int(sizeof want));

    // For a text of 7 characters this gives 0, 1, 2, 3, 7, 8 and 512. Size 7 loses the last
    // character to the terminator and size 8 is the exact fit. Short texts repeat some sizes,
    // which only repeats the check.
    const size_t sizes[] = {0, 1, 2, size_t(want_len / 2), size_t(want_len), size_t(want_len + 1), 512};
    for (size_t size : sizes) {
        char got[520];
        char host[520];
        // Both buffers get the same fill and are compared over all 520 bytes, so a stray write
        // after the terminator, or in the 8 bytes past the largest size, fails the test even when
        // the strings agree.
        memset(got, 0x5a, sizeof got);
        memset(host, 0x5a, sizeof host);
        int got_len = orvek::snprintf(size ? got : nullptr, size, fmt.c_str(), value);
        int host_len = std::snprintf(size ? host : nullptr, size, fmt.c_str(), value);
        ASSERT_EQ(got_len, host_len) << "format '" << fmt << "' size " << size;
        ASSERT_EQ(0, memcmp(got, host, sizeof got)) << "format '" << fmt << "' size " << size << ": got '"
                                                    << std::string(got, size ? strnlen(got, size) : 0)
                                                    << "' want '" << want << "'";
        // Counts one per buffer size, so each call that passes adds 7. A failed ASSERT returns
        // from this function only, and callers have to test HasFatalFailure() to stop.
        ++checked;
    }
}

// One length qualifier with the width of the argument passed for it. Variadic calls promote char
// and short to int, so "hh" and "h" carry 32 bits and the narrowing is left to the engine.
struct length_case {
    const char* qualifier;
    int bits;  // width of the promoted argument
};

// Chosen around points where the digit count or the narrowed value changes, such as 99 and 100, or
// 255 and 256. Entries too big for an int are cut to their low 32 bits for the 32-bit cases, so
// 4294967295 is tested there as -1.
const std::vector<long long> values = {
    0, 1, -1, 7, 8, 9, 10, 15, 16, 99, 100, 127, 128, 255, 256, 300, -300, 4095, 32767, -32768, 65535,
    99999999, 100000000, 123456789, -123456789, INT_MAX, INT_MIN, 4294967295LL, 10000000000000000LL,
    1234567890123456789LL, LLONG_MAX, LLONG_MIN, 0x7fffffffffLL,
};

// Builds every subset of the five flags, using bit i of mask to select flags[i]. Mask 17 has bits
// 0 and 4 set and yields "-0"; mask 0 yields the empty set.
std::vector<std::string> flag_sets()
{
    std::vector<std::string> sets;
    const char flags[] = "-+ #0";
    for (int mask = 0; mask < 32; ++mask) {
        std::string s;
        for (int i = 0; i < 5; ++i)
            if (mask & (1 << i))
                s += flags[i];
        sets.push_back(s);
    }
    return sets;
}

// Cases where the kernel's integer output is defined to differ from the C
// library's; each is covered on its own below.
bool kernel_differs(const std::string& flags, char conv, int precision, long long v, const std::string& q)
{
    // Zero has to be judged after narrowing, not on the argument itself: 256 under "hh" leaves 0,
    // so it falls under the zero rules below although v is not zero.
    const unsigned long long bits = q == "hh" ? (v & 0xff) : q == "h" ? (v & 0xffff) : q == "ll" ? v : (v & 0xffffffff);
    if (precision == 0 && bits == 0)
        return true;  // one digit is always printed
    if (flags.find('#') != std::string::npos && (conv == 'x' || conv == 'X') && bits == 0)
        return true;  // "0x0"
    // The C library ignores the 0 flag once a precision is given, so %08.3d of 5 is "     005"
    // there and "00000005" here. With '-' present there is no zero padding on either side, and the
    // case stays in the comparison.
    if (flags.find('0') != std::string::npos && flags.find('-') == std::string::npos && precision >= 0)
        return true;  // zero padding stays with a precision
    // C only raises the precision enough to get a leading zero: %#.3o of 8 is "010" there, while
    // the kernel's result is "0010".
    if (flags.find('#') != std::string::npos && conv == 'o' && precision >= 0)
        return true;  // the prefix comes on top of the precision
    if (q == "t" && conv != 'd' && conv != 'i' && v < 0)
        return true;  // a pointer difference is widened with its sign
    return false;
}

TEST(StandardConversions, IntegersMatchTheHostLibrary)
{
    const length_case lengths[] = {{"hh", 32}, {"h", 32}, {"", 32}, {"l", 32}, {"ll", 64}, {"z", 32}, {"t", 32}};
    const char conversions[] = "diuxXo";
    // In this table and the next, -1 means the field is left out of the format, which is not the
    // same as a width or precision of 0.
    const int widths[] = {-1, 1, 5, 12, 25};
    const int precisions[] = {-1, 0, 1, 3, 10, 22};
    int checked = 0;

    for (const length_case& len : lengths) {
        for (const char* c = conversions; *c; ++c) {
            for (const std::string& flags : flag_sets()) {
                for (int width : widths) {
                    for (int precision : precisions) {
                        // Flags "-0", width 5, precision 3 and "ll" with d make "<%-05.3lld>". The
                        // angle brackets show where padding begins and ends in a failure message.
                        std::string fmt = "<%" + flags;
                        if (width >= 0)
                            fmt += std::to_string(width);
                        if (precision >= 0)
                            fmt += "." + std::to_string(precision);
                        fmt += len.qualifier;
                        fmt += *c;
                        fmt += ">";
                        for (long long v : values) {
                            // Narrowed before kernel_differs() is asked, so the skip decision is
                            // made on the same value that is later printed.
                            long long arg = len.bits == 64 ? v : static_cast<long long>(static_cast<int>(v));
                            if (kernel_differs(flags, *c, precision, arg, len.qualifier))
                                continue;
                            // The branch fixes the static type of the variadic argument: a long
                            // long for "ll", an int otherwise.
                            if (len.bits == 64)
                                compare_one(fmt, arg, checked);
                            else
                                compare_one(fmt, static_cast<int>(arg), checked);
                            // Ends the whole table at the first mismatch, which would otherwise be
                            // repeated for a great many similar formats.
                            if (HasFatalFailure())
                                return;
                        }
                    }
                }
            }
        }
    }
    // Guards against a table that passes because kernel_differs() skipped nearly everything.
    EXPECT_GT(checked, 100000);
}

TEST(StandardConversions, StarWidthAndPrecisionMatchTheHostLibrary)
{
    // A negative width taken from an argument means left alignment in its absolute value, so -12
    // behaves like '-' with 12. Negative precisions are kept out because the kernel treats them
    // differently; PrecisionInFormatAndFromArguments covers them.
    const int widths[] = {-12, -3, 0, 3, 12};
    const int precisions[] = {1, 4, 9};
    for (int w : widths) {
        for (int p : precisions) {
            for (long long v : {5LL, -5LL, 123456LL}) {
                char want[128], got[128];
                int wl = std::snprintf(want, sizeof want, "[%*.*d|%-*d|%*x]", w, p, int(v), w, int(v), w, unsigned(v));
                int gl = orvek::snprintf(got, sizeof got, "[%*.*d|%-*d|%*x]", w, p, int(v), w, int(v), w, unsigned(v));
                EXPECT_EQ(gl, wl);
                EXPECT_STREQ(got, want);
            }
        }
    }
}

TEST(StandardConversions, CharactersAndStringsMatchTheHostLibrary)
{
    const char* strings[] = {"", "a", "hello", "hello, world", "0123456789abcdefghijklmnopqrstuvwxyz"};
    const char* flags[] = {"", "-"};
    const int widths[] = {-1, 0, 1, 4, 5, 13, 40};
    // 100 is longer than every string, so it must not cut anything. Precision is applied to %s
    // only; the %c format is built from conv without it.
    const int precisions[] = {-1, 0, 1, 5, 12, 100};
    int checked = 0;
    for (const char* f : flags) {
        for (int width : widths) {
            for (int precision : precisions) {
                std::string conv = std::string("%") + f + (width >= 0 ? std::to_string(width) : "");
                std::string sfmt = "(" + conv + (precision >= 0 ? "." + std::to_string(precision) : "") + "s)";
                for (const char* s : strings) {
                    compare_one(sfmt, s, checked);
                    if (HasFatalFailure())
                        return;
                }
                std::string cfmt = "(" + conv + "c)";
                // %c converts its int to unsigned char, so 300 prints as 44, a comma. A '%'
                // argument must come out as plain data and not start a conversion.
                for (int ch : {int('x'), int(' '), int('%'), 0x7f, 0xe9, 300})
                    compare_one(cfmt, ch, checked);
            }
        }
    }
}

TEST(StandardConversions, LiteralTextAndPercentMatchTheHostLibrary)
{
    const char* formats[] = {"", "plain text", "100%% sure", "%%", "a%%b%%c", "%%d"};
    for (const char* fmt : formats) {
        for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(64)}) {
            // Zero-filled so that EXPECT_STREQ has a terminated string to read at size 0, when
            // neither engine is given a buffer.
            char got[64] = {}, want[64] = {};
            int gl = orvek::snprintf(size ? got : nullptr, size, fmt, 0);
            int wl = std::snprintf(size ? want : nullptr, size, fmt, 0);
            EXPECT_EQ(gl, wl) << fmt;
            EXPECT_STREQ(got, want) << fmt;
        }
    }
}

TEST(StandardConversions, MixedLogLineMatchesTheHostLibrary)
{
    char got[256], want[256];
    // Arguments of different widths follow each other, so a conversion that fetched the wrong size
    // would also spoil those after it. %hhd of 200 narrows to -56, and %.3s keeps "abc".
    const char* fmt = "%s: %5d of %-8u [%08lx] %lld%% %c %zu %hhd %.3s|";
    int gl = orvek::snprintf(got, sizeof got, fmt, "eth0", -42, 17u, 0xdeadbeeful, -9000000000LL, 'Z', size_t(77), 200,
                             "abcdef");
    int wl = std::snprintf(want, sizeof want, fmt, "eth0", -42, 17u, 0xdeadbeeful, -9000000000LL, 'Z', size_t(77), 200,
                           "abcdef");
    EXPECT_EQ(gl, wl);
    EXPECT_STREQ(got, want);
}

// --- Return conventions -----------------------------------------------------

TEST(ReturnValues, SnprintfCountsTheWholeOutput)
{
    EXPECT_EQ(orvek::snprintf(nullptr, 0, "abc"), 3);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(orvek::snprintf(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'x');  // size 0 writes nothing
    // The return value is the full length, 10, while the 4-byte buffer holds three characters and
    // the terminator.
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, "0123456789"), 10);
    EXPECT_STREQ(buf, "012");
}

// Unlike snprintf, the result never counts characters that were cut off, nor the terminator: 3 for
// a 4-byte buffer, and 0 for sizes 0 and 1.
TEST(ReturnValues, ScnprintfCountsWhatWasStored)
{
    char buf[4];
    EXPECT_EQ(orvek::scnprintf(buf, 0, "abc"), 0);
    EXPECT_EQ(orvek::scnprintf(buf, sizeof buf, "0123456789"), 3);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(orvek::scnprintf(buf, sizeof buf, "ab"), 2);
    EXPECT_EQ(orvek::scnprintf(buf, 1, "ab"), 0);
    EXPECT_STREQ(buf, "");
}

TEST(ReturnValues, SprintfIsUnbounded)
{
    char buf[64];
    EXPECT_EQ(orvek::sprintf(buf, "%s-%d", "eth", 12), 6);
    EXPECT_STREQ(buf, "eth-12");
}

// Captures what the kernel log prints, to see the engine's warnings.
std::string log_text;
// Uses the given length and does not rely on text being terminated.
void capture_write(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }
// Has static storage, so the pointer handed to register_console() stays valid for the rest of the
// run.
orvek::console capture = {.name = "capture", .write = capture_write, .flags = orvek::CON_ENABLED};

// Registers the console once for the suite and empties log_text before each test, so a test finds
// only messages logged since its own start.
class Warnings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { orvek::register_console(&capture); }
    void SetUp() override { log_text.clear(); }
};

TEST_F(Warnings, OversizedBufferSizeIsRefused)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The size is one more than an int return value can express. The call returns 0 and leaves the
    // buffer untouched, without even a terminator.
    EXPECT_EQ(orvek::snprintf(buf, size_t(INT_MAX) + 1, "abc"), 0);
    EXPECT_EQ(buf[0], 'x');
}

// Needs to meet the first unsupported conversion of the process: the warning comes once per run,
// and an earlier one would leave nothing in log_text to find.
TEST_F(Warnings, UnsupportedConversionStopsOutputAndWarnsOnce)
{
    char buf[32];
    std::string trailing = "abc%";
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, trailing.c_str()), 3);
    EXPECT_STREQ(buf, "abc");
    // Output stops at the conversion itself, so the literal "y" after it is dropped too and only
    // "x" is counted.
    std::string j = "x%jdy";
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, j.c_str(), 5), 1);
    EXPECT_STREQ(buf, "x");
    EXPECT_NE(log_text.find("Please remove unsupported %"), std::string::npos) << log_text;

    // %n is refused: nothing is stored through the pointer, output stops.
    int stored = 1234;
    std::string n = "ab%ncd";
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, n.c_str(), &stored), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(stored, 1234);

    // The warning is given once for the whole run.
    size_t first = log_text.find("Please remove unsupported");
    // Searching from one past the first hit finds a second copy, which the %j or %n call would
    // have added if each one warned.
    EXPECT_EQ(log_text.find("Please remove unsupported", first + 1), std::string::npos);
}

TEST_F(Warnings, WidthFromArgumentIsClamped)
{
    // Larger than the clamped width, so the result is limited by the clamp and not by the room in
    // the buffer.
    std::vector<char> big(9000000);
    int n = orvek::snprintf(big.data(), big.size(), "%*d", 9000000, 1);
    EXPECT_EQ(n, 8388607);
    EXPECT_NE(log_text.find("field width 9000000 too large"), std::string::npos) << log_text;
    // Right alignment puts the single digit in the last column, index 8388607 - 1.
    EXPECT_EQ(big[8388606], '1');
}

// --- Kernel-specific results ------------------------------------------------

TEST(KernelDifferences, DefinedResults)
{
    EXPECT_EQ(k("%5%"), "%");
    EXPECT_EQ(k("%-5c|", 'x'), "x    |");
    EXPECT_EQ(k("%3c", 'x'), "  x");
    EXPECT_EQ(k("%#o", 0), "0");
    EXPECT_EQ(k("%#x", 0), "0x0");
    EXPECT_EQ(k("%#5x", 1), "  0x1");
    // The "0x" counts towards the width and the zeros go after it: two prefix characters, two
    // zeros and one digit make 5.
    EXPECT_EQ(k("%#05x", 1), "0x001");
    EXPECT_EQ(k("%-05d|", 1), "1    |");
    EXPECT_EQ(k("%+d", 0), "+0");
    EXPECT_EQ(k("% d", 5), " 5");
    EXPECT_EQ(k("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(k("%.0d", 0), "0");
    // 300 keeps its low 8 bits, 300 - 256 = 44. In the next case 65535 has all 16 bits set, which
    // is -1 as a signed short.
    EXPECT_EQ(k("%hhu", 300), "44");
    EXPECT_EQ(k("%hd", 65535), "-1");
    EXPECT_EQ(k("%zd", ssize_t(-7)), "-7");
    EXPECT_EQ(k("%Lu", 18446744073709551615ULL), k("%llu", 18446744073709551615ULL));
    EXPECT_EQ(k("%08.3d", 5), "00000005");
    EXPECT_EQ(k("%#.3o", 8), "0010");
    EXPECT_EQ(k("%2d", 100), "100");
    EXPECT_EQ(k("%tx", ptrdiff_t(-1)), "ffffffffffffffff");
}

TEST(KernelDifferences, BadStringPointers)
{
    // The replacement text obeys width and precision like any string. "(null)" has 6 characters,
    // so width 7 adds one space, width 5 adds none and precision 3 cuts it to "(nu".
    EXPECT_EQ(k("%7s", static_cast<char*>(nullptr)), " (null)");
    EXPECT_EQ(k("%5s", static_cast<char*>(nullptr)), "(null)");
    EXPECT_EQ(k("%.3s", static_cast<char*>(nullptr)), "(nu");
    EXPECT_EQ(k("%s", reinterpret_cast<char*>(1)), "(efault)");
    // Cast to a pointer, -22 lands at the very top of the address range, so both ends of the range
    // are covered, not just small addresses.
    EXPECT_EQ(k("%s", reinterpret_cast<char*>(-22)), "(efault)");
    EXPECT_EQ(k("%-10s|", reinterpret_cast<char*>(4095)), "(efault)  |");
}

TEST(KernelDifferences, PrecisionInFormatAndFromArguments)
{
    std::string fmt = "%.40000d";
    EXPECT_EQ(k(fmt.c_str(), 7), "7");  // the stored value has bit 15 set: precision 0
    // The C library would treat the negative precision as absent and print "abc".
    EXPECT_EQ(k("%.*s|", -1, "abc"), "|");  // a negative precision argument becomes 0
    EXPECT_EQ(k("%-*d|", -4, 1), "1   |");
}

TEST(KernelDifferences, NoFloatingPoint)
{
    std::string fmt = "a%fb";
    EXPECT_EQ(k(fmt.c_str(), 1.5), "a");
}

TEST(NumToStr, WidthAndRoom)
{
    char buf[8] = {};
    // The arguments after the buffer are the room, the number and the minimum width. Missing
    // columns are filled with spaces on the left, and a result that does not fit returns 0, as
    // with 1000 in 3 bytes.
    EXPECT_EQ(orvek::num_to_str(buf, 3, 0, 3), 3);
    // Built from an explicit length, because the 3 bytes of room are all taken by the text and
    // leave no place for a terminator.
    EXPECT_EQ(std::string(buf, 3), "  0");
    EXPECT_EQ(orvek::num_to_str(buf, 3, 1000, 0), 0);
    EXPECT_EQ(orvek::num_to_str(buf, 8, 1234567, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "1234567");
    EXPECT_EQ(orvek::num_to_str(buf, 4, 5, 5), 0);  // width beyond the room
    // Zero-filled, so the 20 digits of the largest 64-bit value are followed by a terminator for
    // EXPECT_STREQ.
    char big[24] = {};
    EXPECT_EQ(orvek::num_to_str(big, 24, 18446744073709551615ULL, 0), 20);
    EXPECT_STREQ(big, "18446744073709551615");
}

TEST(WidenString, RightAlignedTextIsMovedWithinTheRoom)
{
    // Five characters fit beside the terminator. Width 8 puts 5 spaces before "abc", so only
    // spaces are stored; width 7 puts 3 before "abcd", leaving "   ab". The return value is still
    // the full padded length.
    char buf[6];
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, "%8s", "abc"), 8);
    EXPECT_STREQ(buf, "     ");
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, "%7s", "abcd"), 7);
    EXPECT_STREQ(buf, "   ab");
    EXPECT_EQ(orvek::snprintf(buf, sizeof buf, "ab%4s", "xy"), 6);
    EXPECT_STREQ(buf, "ab  x");
}

}  // namespace
