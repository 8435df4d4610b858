// bpf_strtol and bpf_strtoul: the edge list, then random texts against the
// python model's answers (tests/fixtures/bpf/strtox.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

using namespace orvek;

namespace {

// The helpers take their arguments as plain u64 values, so a host pointer has to be widened to one
// before the call.
u64 arg(const void* p) { return u64(orvek::uintptr_t(p)); }

struct result {
    s64 ret;
    s64 value;
};

result call_strtol(const std::string& text, u64 flags)
{
    // The nonzero start value shows whether the helper stored anything: the failure rows expect 0,
    // so a result left untouched would read 0x5555 and fail.
    alignas(8) s64 res = 0x5555;
    s64 ret = s64(bpf_strtol(arg(text.data()), text.size(), flags, arg(&res), 0));
    return {ret, res};
}

result call_strtoul(const std::string& text, u64 flags)
{
    alignas(8) u64 res = 0x5555;
    s64 ret = s64(bpf_strtoul(arg(text.data()), text.size(), flags, arg(&res), 0));
    // One struct serves both helpers, so the unsigned result is stored as s64. The bits are kept,
    // and a caller that needs the full range casts back to u64.
    return {ret, s64(res)};
}

struct edge {
    const char* name;
    // A std::string instead of a C string, because one row holds a zero byte in the middle and its
    // length must reach the helper.
    std::string text;
    u64 flags;
    bool is_signed;
    s64 ret;
    s64 value;
};

// On success ret counts the bytes consumed, leading spaces and sign included: " -12abc" is one
// space, the minus and two digits, so 4. The cut row has 5 spaces and then 62 zeros and a 1 as its
// 63 digits, which gives 68 and the value 1; the final 2 is not looked at. Failing rows expect a
// result of 0.
const edge edges[] = {
    {"sign_then_junk", " -12abc", 0, true, 4, -12},
    {"hex_by_base_0", "0x1f", 0, true, 4, 31},
    {"bare_0x_is_octal_zero", "0x", 0, true, 1, 0},
    {"bare_0x_given_base_16", "0x", 16, true, -EINVAL, 0},
    {"int_max", "2147483647", 0, true, 10, 2147483647},
    {"int_max_plus_one", "2147483648", 0, true, -ERANGE, 0},
    {"int_min", "-2147483648", 0, true, 11, -2147483648ll},
    {"int_min_minus_one", "-2147483649", 0, true, -ERANGE, 0},
    {"two_to_63_negative", "-9223372036854775808", 0, true, -ERANGE, 0},
    {"octal", "0777", 0, true, 4, 511},
    {"octal_stops_at_8", "0778", 0, true, 3, 63},
    {"upper_hex_given", "0XfF", 16, true, 4, 255},
    {"hex_digits_without_prefix", "ff", 16, true, 2, 255},
    {"leading_spaces_counted", "\t\n 7", 10, true, 4, 7},
    {"nbsp_is_space", "\xa0" "5", 10, true, 2, 5},
    {"plus_is_not_a_sign", "+5", 0, true, -EINVAL, 0},
    {"minus_only", "-", 0, true, -EINVAL, 0},
    {"spaces_only", "   ", 0, true, -EINVAL, 0},
    {"no_digit", "abc", 10, true, -EINVAL, 0},
    {"base_2", "101", 2, true, -EINVAL, 0},
    {"flag_0x20", "1", 0x20, true, -EINVAL, 0},
    {"flag_in_high_half", "1", u64(1) << 32, true, -EINVAL, 0},
    {"stops_at_zero_byte", std::string("12\0" "3", 4), 10, true, 2, 12},
    {"u_negative", "-1", 0, false, -EINVAL, 0},
    {"u_negative_zero", "-0", 0, false, -EINVAL, 0},
    {"u_max", "4294967295", 0, false, 10, 4294967295ll},
    {"u_max_plus_one", "4294967296", 0, false, -ERANGE, 0},
    {"u_64_bit_overflow", "18446744073709551616", 0, false, -ERANGE, 0},
    {"u_63_digits_only", std::string(70, '1'), 0, false, -ERANGE, 0},
    // 63 digits seen: the 64th and later do not count.
    {"u_cut_at_63", std::string(5, ' ') + std::string(62, '0') + "12", 10, false, 5 + 63, 1},
};

// GoogleTest finds this by its name and prints the row's name in messages instead of the raw bytes
// of the struct.
void PrintTo(const edge& e, std::ostream* os) { *os << e.name; }

class StrtoxEdge : public testing::TestWithParam<edge> {};

TEST_P(StrtoxEdge, ReturnAndResult)
{
    const edge& e = GetParam();
    result r = e.is_signed ? call_strtol(e.text, e.flags) : call_strtoul(e.text, e.flags);
    EXPECT_EQ(r.ret, e.ret);
    EXPECT_EQ(r.value, e.value);
}

// Row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Edges, StrtoxEdge, testing::ValuesIn(edges),
                         [](const testing::TestParamInfo<edge>& i) { return std::string(i.param.name); });

TEST(Strtox, MissingBufferOrZeroLengthIsInvalidAndClearsResult)
{
    alignas(8) u64 res = 77;
    EXPECT_EQ(s64(bpf_strtoul(0, 4, 0, arg(&res), 0)), -EINVAL);
    EXPECT_EQ(res, 0u);
    // Set again, since the 0 left by the first call would hide a second call that stores nothing.
    res = 77;
    EXPECT_EQ(s64(bpf_strtol(arg("12"), 0, 0, arg(&res), 0)), -EINVAL);
    EXPECT_EQ(res, 0u);
}

// Only buf_len bytes are read: a number at the very end of a buffer with no
// terminator (ASan sees any read past it).
TEST(Strtox, NeverReadsPastTheBuffer)
{
    std::vector<char> buf(3, '9');
    alignas(8) u64 res = 0;
    EXPECT_EQ(s64(bpf_strtoul(arg(buf.data()), buf.size(), 0, arg(&res), 0)), 3);
    EXPECT_EQ(res, 999u);
}

// Turns pairs of hex digits into bytes, "2d31" into "-1". The input must hold hex digits only; an
// odd last digit is dropped.
std::string unhex(const char* hex)
{
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        unsigned b;
        std::sscanf(hex + i, "%2x", &b);
        out.push_back(char(b));
    }
    return out;
}

TEST(Strtox, RandomTextsMatchTheModel)
{
    FILE* f = std::fopen(ORVEK_BPF_STRTOX_CASES, "r");
    ASSERT_NE(f, nullptr);
    // Room for 511 digits and the terminator, matching the width in the scan format, so a text can
    // have up to 255 bytes.
    char hex[512];
    unsigned long long flags;
    long long l_ret, l_res, ul_ret;
    unsigned long long ul_res;
    int cases = 0, mismatches = 0;
    // The loop ends at the first line that does not yield six fields, so a damaged file looks like
    // a short one; the check on the number of cases below catches that.
    while (std::fscanf(f, "%511s %llx %lld %lld %lld %llu", hex, &flags, &l_ret, &l_res, &ul_ret, &ul_res) == 6) {
        cases++;
        std::string text = unhex(hex);
        result l = call_strtol(text, flags);
        result ul = call_strtoul(text, flags);
        if (l.ret != l_ret || l.value != l_res || ul.ret != ul_ret || u64(ul.value) != ul_res) {
            // Details are printed for the first ten mismatches, while the count goes on for the
            // final check.
            if (++mismatches <= 10)
                ADD_FAILURE() << "text " << hex << " flags " << flags << ": strtol " << l.ret << "/" << l.value
                              << " (model " << l_ret << "/" << l_res << "), strtoul " << ul.ret << "/"
                              << u64(ul.value) << " (model " << ul_ret << "/" << ul_res << ")";
        }
    }
    std::fclose(f);
    EXPECT_GT(cases, 1000);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
