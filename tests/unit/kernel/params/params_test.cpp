// parse_args over tables of every parameter type: values stored, bad and
// out-of-range values refused with their messages, and the print forms.
#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/err.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/printk.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../lib/test_support.h"

namespace {

using orvek::kernel_param;

unsigned char v_byte;
short v_short;
unsigned short v_ushort;
int v_int;
unsigned v_uint, v_hex;
long v_long;
unsigned long v_ulong;
unsigned long long v_ullong;
char* v_charp;
// Five characters and the terminator fit here. "abcde" is therefore the longest value the "string"
// parameter takes, and "toolong" is refused with "doesn't fit in 5 chars".
char v_string_buf[6];
const orvek::param_string v_string = {sizeof v_string_buf, v_string_buf};
bool v_bool, v_invbool, v_enable_only;
int v_bint;
int v_array[3];
// Written by the array setter with the number of elements it stored, and read back by the getter
// to know how many to print.
unsigned v_array_num;
const orvek::param_array v_arr = {3, sizeof(int), &v_array_num, &orvek::param_ops_int, v_array};
int v_unsafe;

// Level -1 matches the range that parse() passes, so entries made here are always considered. The
// cast to void* also drops the const of v_string and v_arr, whose descriptors share the argument
// slot with plain variables.
#define P(n, ops, arg) kernel_param{n, nullptr, &orvek::ops, 0644, -1, 0, {(void*)(arg)}}
// Some entries share a variable: "int", "foo_bar" and "dash-name" all write v_int, while "unsafe"
// and "level5" both write v_unsafe. Tests that check one of these set it to a known value first or
// compare with a value not used before. The last two entries are spelled out because they need a
// flag or a level that P does not offer.
const kernel_param table[] = {
    P("byte", param_ops_byte, &v_byte),       P("short", param_ops_short, &v_short),
    P("ushort", param_ops_ushort, &v_ushort), P("int", param_ops_int, &v_int),
    P("uint", param_ops_uint, &v_uint),       P("long", param_ops_long, &v_long),
    P("ulong", param_ops_ulong, &v_ulong),    P("ullong", param_ops_ullong, &v_ullong),
    P("hex", param_ops_hexint, &v_hex),       P("charp", param_ops_charp, &v_charp),
    P("string", param_ops_string, &v_string), P("bool", param_ops_bool, &v_bool),
    P("invbool", param_ops_invbool, &v_invbool), P("bint", param_ops_bint, &v_bint),
    P("enable_only", param_ops_bool_enable_only, &v_enable_only), P("array", param_array_ops, &v_arr),
    P("foo_bar", param_ops_int, &v_int),      P("dash-name", param_ops_int, &v_int),
    kernel_param{"unsafe", nullptr, &orvek::param_ops_int, 0644, -1, orvek::PARAM_UNSAFE, {&v_unsafe}},
    kernel_param{"level5", nullptr, &orvek::param_ops_int, 0644, 5, 0, {&v_unsafe}},
};

// The captured log is new for each test, but the parameter variables are globals and keep what an
// earlier test stored.
struct Params : ::testing::Test {
    libtest::log_capture log;
    std::string cmdline;
    // Returns what parse_args returns: null when all words were taken, an error pointer, or the
    // text after "--". That text is looked at in place, so use the result before the next call
    // replaces cmdline.
    char* parse(const std::string& text)
    {
        // parse_args cuts its input up while it works, so it gets a writable copy instead of the
        // caller's literal.
        cmdline = text;
        return orvek::parse_args("test", cmdline.data(), table, sizeof table / sizeof table[0], -1, -1, nullptr,
                                 nullptr);
    }
    // Finds the entry by exact name, without the dash and underscore matching of the parser, and
    // calls its getter under the parameter lock. A negative result becomes "error -N" and an
    // unlisted name "missing", so a failed comparison shows the cause.
    std::string get(const char* name)
    {
        for (const auto& kp : table) {
            if (!std::strcmp(kp.name, name)) {
                char buf[orvek::PARAM_GET_BUF];
                orvek::kernel_param_lock(nullptr);
                int n = kp.ops->get(buf, &kp);
                orvek::kernel_param_unlock(nullptr);
                return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
            }
        }
        return "missing";
    }
};

TEST_F(Params, IntegersInEveryBaseAndTheirPrintForms)
{
    // The prefix selects the base: 0x10 is stored as 16 and 010 is octal, stored as 8. The ullong
    // value is 2^64 - 1, the largest that fits.
    EXPECT_EQ(parse("byte=255 short=-5 ushort=0x10 int=010 uint=4000000000 long=-7 ulong=0x7 ullong=18446744073709551615"
                    " hex=255"),
              nullptr)
        << log.text();
    EXPECT_EQ(v_byte, 255);
    EXPECT_EQ(v_short, -5);
    EXPECT_EQ(v_ushort, 16);
    EXPECT_EQ(v_int, 8);
    EXPECT_EQ(v_uint, 4000000000u);
    EXPECT_EQ(v_long, -7);
    EXPECT_EQ(v_ulong, 7u);
    EXPECT_EQ(v_ullong, ~0ull);
    EXPECT_EQ(get("byte"), "255\n");
    EXPECT_EQ(get("short"), "-5\n");
    EXPECT_EQ(get("int"), "8\n");
    // The field is eight characters wide with the "0x" counted in, which leaves six digits for
    // 255.
    EXPECT_EQ(get("hex"), "0x0000ff\n");
    EXPECT_EQ(get("ullong"), "18446744073709551615\n");
    EXPECT_EQ(log.text(), "");
}

TEST_F(Params, OutOfRangeAndMalformedValuesAreRefused)
{
    // Each message is compared with the entire log, so an additional line fails the case too. For
    // "string" two lines are due: the setter's own, then the parser's, which says "too large"
    // where the others say "invalid".
    struct {
        const char* word;
        const char* message;
    } cases[] = {
        {"byte=256", "test: `256' invalid for parameter `byte'\n"},
        {"short=40000", "test: `40000' invalid for parameter `short'\n"},
        {"ushort=-1", "test: `-1' invalid for parameter `ushort'\n"},
        {"int=12x", "test: `12x' invalid for parameter `int'\n"},
        {"uint=4294967296", "test: `4294967296' invalid for parameter `uint'\n"},
        {"int", "test: `' invalid for parameter `int'\n"},
        {"bool=maybe", "test: `maybe' invalid for parameter `bool'\n"},
        {"string=toolong", "string: string doesn't fit in 5 chars.\ntest: `toolong' too large for parameter `string'\n"},
        {"nosuch=1", "test: Unknown parameter `nosuch'\n"},
    };
    for (const auto& c : cases) {
        // The capture accumulates, so without this each case would also see the messages of those
        // before it.
        log.clear();
        char* err = parse(c.word);
        EXPECT_TRUE(orvek::IS_ERR(err)) << c.word;
        EXPECT_EQ(log.text(), c.message) << c.word;
    }
    // The error of the middle word is what comes back, although the word after it succeeds. v_int
    // goes to 1 and then to 2.
    EXPECT_EQ(orvek::PTR_ERR(parse("int=1 nosuch int=2")), -ENOENT);
    EXPECT_EQ(v_int, 2) << "the parse goes on after a bad word";
}

TEST_F(Params, BooleansAndStrings)
{
    // This parameter can be switched on but not off again, so the start value has to be written
    // directly for the bare word below to show an effect.
    v_enable_only = false;
    EXPECT_EQ(parse("bool invbool=y bint=on enable_only charp=hello string=abcde"), nullptr) << log.text();
    EXPECT_TRUE(v_bool);
    // The setter stores the opposite of the word given: "y" makes the variable false, and the
    // getter inverts it once more to print "Y".
    EXPECT_FALSE(v_invbool);
    EXPECT_EQ(v_bint, 1);
    EXPECT_TRUE(v_enable_only);
    EXPECT_STREQ(v_charp, "hello");
    EXPECT_STREQ(v_string_buf, "abcde");
    EXPECT_EQ(get("bool"), "Y\n");
    EXPECT_EQ(get("invbool"), "Y\n") << "shows the inverse of what it stores";
    EXPECT_EQ(get("bint"), "1\n");
    EXPECT_EQ(get("charp"), "hello\n");
    EXPECT_EQ(get("string"), "abcde\n");
    log.clear();
    // Turning it off is refused and leaves the variable true, whereas setting it to 1 once more is
    // accepted.
    EXPECT_EQ(orvek::PTR_ERR(parse("enable_only=0")), -EROFS);
    EXPECT_TRUE(v_enable_only);
    EXPECT_EQ(parse("enable_only=1"), nullptr);
    EXPECT_EQ(parse("charp=again"), nullptr);
    EXPECT_STREQ(v_charp, "again");
}

TEST_F(Params, ArraysTakeACommaListUpToTheirMaximum)
{
    EXPECT_EQ(parse("array=1,2"), nullptr);
    EXPECT_EQ(v_array_num, 2u);
    EXPECT_EQ(get("array"), "1,2\n");
    // The elements are stored one by one before the limit is noticed. The call fails at the
    // fourth, yet the first three are already in place, which is why v_array[2] is 3 below.
    EXPECT_TRUE(orvek::IS_ERR(parse("array=1,2,3,4")));
    EXPECT_NE(log.text().find("array: can only take 3 arguments\n"), std::string::npos) << log.text();
    EXPECT_EQ(v_array[2], 3);
    log.clear();
    EXPECT_TRUE(orvek::IS_ERR(parse("array=1,x")));
    // The list was cut at its commas in place.
    EXPECT_NE(log.text().find("`1' invalid for parameter `array'"), std::string::npos) << log.text();
}

// A long array shows the elements that fit the 4096-byte buffer, whole,
// and never writes past it.
TEST_F(Params, ALongArrayShowsWhatFitsItsBuffer)
{
    static int many[400];
    static unsigned many_num = 400;
    for (int& v : many)
        v = -1000000000;  // 12 bytes with its separator
    static const orvek::param_array many_arr = {400, sizeof(int), &many_num, &orvek::param_ops_int, many};
    const kernel_param kp = P("many", param_array_ops, &many_arr);
    std::vector<char> buf(orvek::PARAM_GET_BUF);
    orvek::kernel_param_lock(nullptr);
    int n = kp.ops->get(buf.data(), &kp);
    orvek::kernel_param_unlock(nullptr);
    // Each element takes 11 characters and a separator. 341 of them make 4092 bytes, and one more
    // would need 4104, beyond the 4096 available. The separator after the last element shown is
    // the newline.
    ASSERT_EQ(n, 341 * 12);
    std::string text(buf.data(), size_t(n));
    EXPECT_EQ(text.substr(0, 24), "-1000000000,-1000000000,");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(buf[size_t(n)], '\0');
}

TEST_F(Params, NamesDashesQuotesLevelsAndTheEndMarker)
{
    v_int = 0;
    // Dashes and underscores count as equal in both directions: here the table has the underscore
    // and the word the dash, and with "dash_name" it is the other way round.
    EXPECT_EQ(parse("foo-bar=3"), nullptr);
    EXPECT_EQ(v_int, 3);
    EXPECT_EQ(parse("dash_name=4"), nullptr);
    EXPECT_EQ(v_int, 4);
    // Quotes keep the blank inside one value and are not part of what is stored.
    EXPECT_EQ(parse("charp=\"a b\""), nullptr);
    EXPECT_STREQ(v_charp, "a b");
    v_unsafe = 0;
    EXPECT_EQ(parse("level5=9"), nullptr) << "outside the level range: ignored";
    EXPECT_EQ(v_unsafe, 0);
    // Parsing stops at "--" and the result points at the first word behind it, which is neither
    // null nor an error.
    char* rest = parse("int=5 -- init args");
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rest));
    EXPECT_STREQ(rest, "init args");
    EXPECT_EQ(parse("   "), nullptr);
}

TEST_F(Params, DangerousOptionsTaint)
{
    EXPECT_EQ(parse("unsafe=1"), nullptr);
    EXPECT_EQ(v_unsafe, 1);
    // The warning is the only output; the value itself is stored as for an ordinary parameter.
    EXPECT_EQ(log.text(), "Setting dangerous option unsafe - tainting kernel\n");
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_USER));
}

TEST_F(Params, UintWithBounds)
{
    kernel_param kp = P("bounded", param_ops_uint, &v_uint);
    EXPECT_EQ(orvek::param_set_uint_minmax("5", &kp, 1, 10), 0);
    EXPECT_EQ(v_uint, 5u);
    // A number outside 1 to 10, a missing value and text that is no number give the same error,
    // and none of them disturbs the 5 stored before.
    EXPECT_EQ(orvek::param_set_uint_minmax("11", &kp, 1, 10), -EINVAL);
    EXPECT_EQ(orvek::param_set_uint_minmax(nullptr, &kp, 1, 10), -EINVAL);
    EXPECT_EQ(orvek::param_set_uint_minmax("x", &kp, 1, 10), -EINVAL);
    EXPECT_EQ(v_uint, 5u);
}

TEST(BuiltinParams, TheLogAndPanicSettingsAreInTheKernelTable)
{
    bool found_time = false, found_panic = false;
    // The built-in parameters lie between two boundary symbols, so the walk ends at an address and
    // not at a marker entry. The test of kp covers a null start.
    for (const kernel_param* kp = orvek::__start___param; kp && kp < orvek::__stop___param; ++kp) {
        found_time |= !std::strcmp(kp->name, "printk.time");
        found_panic |= !std::strcmp(kp->name, "panic");
    }
    EXPECT_TRUE(found_time);
    EXPECT_TRUE(found_panic);

    char cmdline[] = "printk.time=1 panic=5 quiet";
    int unknown = 0;
    char* err = orvek::parse_args("Booting kernel", cmdline, orvek::__start___param,
                                  unsigned(orvek::__stop___param - orvek::__start___param), -1, -1, &unknown,
                                  [](char*, char*, const char*, void* arg) {
                                      ++*static_cast<int*>(arg);
                                      return 0;
                                  });
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(orvek::printk_time);
    EXPECT_EQ(orvek::panic_timeout, 5);
    EXPECT_EQ(unknown, 1) << "quiet goes to the handler";
    // Both settings are global to the program; put back, they leave the log format and the panic
    // behaviour of later tests alone.
    orvek::printk_time = false;
    orvek::panic_timeout = 0;
}

// "nomodule" is a boolean integer: the bare word and true values switch
// module loading off, false values leave it on, other values are refused.
TEST(BuiltinParams, NomoduleTakesABooleanValue)
{
    // Drops the result of parse_args, so callers judge by modules_disabled and the log. Its
    // handler accepts every unknown word.
    auto boot = [](const char* text) {
        std::string cmdline = text;
        orvek::parse_args("Booting kernel", cmdline.data(), orvek::__start___param,
                          unsigned(orvek::__stop___param - orvek::__start___param), -1, -1, nullptr,
                          [](char*, char*, const char*, void*) { return 0; });
    };
    orvek::modules_disabled = 0;
    boot("nomodule=0");
    EXPECT_EQ(orvek::modules_disabled, 0);
    {
        libtest::log_capture log;
        boot("nomodule=xyz");
        EXPECT_EQ(orvek::modules_disabled, 0);
        EXPECT_NE(log.text().find("Booting kernel: `xyz' invalid for parameter `nomodule'"), std::string::npos)
            << log.text();
    }
    boot("nomodule=y");
    EXPECT_EQ(orvek::modules_disabled, 1);
    // The "y" above left 1 here; only from 0 can the bare word show that it sets the value.
    orvek::modules_disabled = 0;
    boot("nomodule");
    EXPECT_EQ(orvek::modules_disabled, 1);
    orvek::modules_disabled = 0;
}

}  // namespace
