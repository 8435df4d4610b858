// String helpers: classes, trimming, matching, escaping and size texts.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/ctype.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string_helpers.h>

#include "../test_support.h"
#include "../user_memory.h"

namespace {

// Feeds the helpers literal inputs and compares exact output, return values and, where it matters,
// the bytes that must stay untouched. In-place helpers get writable arrays, and results allocated
// by a helper are freed by the case or by the device that owns them. Inputs cut short are held in
// heap blocks of exact size, so that a read past the end is reported. The command-line cases use a
// fixture that changes the current task's flags and argument range and puts the flags back.
TEST(Ctype, ClassesOfTheTable)
{
    // The table follows Latin-1 above 0x7f: 0xa0 is the no-break space, 0xc0 a capital letter,
    // 0xff a small one, and 0xd7 the multiplication sign, which sits among the capitals but is
    // punctuation.
    EXPECT_TRUE(orvek::isspace(0xa0));
    EXPECT_TRUE(orvek::isprint(0xa0));
    EXPECT_TRUE(orvek::isprint(0xff));
    EXPECT_TRUE(orvek::islower(0xff));
    EXPECT_TRUE(orvek::isupper(0xc0));
    EXPECT_FALSE(orvek::isupper(0xd7));
    EXPECT_TRUE(orvek::ispunct(0xd7));
    // These codes carry no class bits at all, so they are not even control characters to the
    // predicates, unlike 0x7f.
    for (int c = 0x80; c <= 0x9f; ++c)
        EXPECT_EQ(orvek::_ctype[c], 0) << c;
    for (int c = 0x20; c <= 0x7e; ++c)
        EXPECT_TRUE(orvek::isprint(c)) << c;
    EXPECT_FALSE(orvek::isprint(0x7f));
    EXPECT_TRUE(orvek::iscntrl(0x7f));
    EXPECT_TRUE(orvek::isxdigit('F') && orvek::isxdigit('a') && !orvek::isxdigit('g'));
    EXPECT_EQ(orvek::_ctype[' '], orvek::ctype_space | orvek::ctype_hardspace);
    EXPECT_EQ(orvek::tolower('Q'), 'q');
    // Case conversion also covers the upper half: 0xe0 - 0x20 = 0xc0.
    EXPECT_EQ(orvek::toupper(0xe0), 0xc0);
}

TEST(Trim, StrimAndSkipSpaces)
{
    char a[] = "  ab c \n";
    // Trailing blanks are cut by writing a terminator into the buffer and leading ones are skipped
    // by returning a later pointer, here a + 2. The argument must therefore be writable, and the
    // returned pointer is not always the one to free.
    EXPECT_STREQ(orvek::strim(a), "ab c");
    char b[] = "   ";
    EXPECT_STREQ(orvek::strim(b), "");
    char c[] = "";
    EXPECT_EQ(orvek::strim(c), c);
    EXPECT_STREQ(orvek::skip_spaces("\xa0\t x"), "x");
    char d[] = "a/b/c";
    EXPECT_STREQ(orvek::strreplace(d, '/', '!'), "a!b!c");
    // The source is a literal and stays as it is; the replacement happens in a heap copy that the
    // caller frees.
    char* e = orvek::kstrdup_and_replace("x.y", '.', '_', orvek::GFP_KERNEL);
    EXPECT_STREQ(e, "x_y");
    orvek::kfree(e);
}

TEST(Match, SysfsConvention)
{
    EXPECT_TRUE(orvek::sysfs_streq("on", "on\n"));
    EXPECT_TRUE(orvek::sysfs_streq("on\n", "on"));
    EXPECT_TRUE(orvek::sysfs_streq("on\n", "on\n"));
    EXPECT_FALSE(orvek::sysfs_streq("on", "o"));
    // One trailing newline on either side is ignored, but a second one counts as a difference.
    EXPECT_FALSE(orvek::sysfs_streq("on", "on\n\n"));
    const char* const arr[] = {"a", "b", nullptr, "c"};
    // With a count of size_t(-1) the search ends at the null entry, so "c" behind it is not
    // reached. A smaller count ends it earlier: 1 covers only "a".
    EXPECT_EQ(orvek::match_string(arr, size_t(-1), "c"), -EINVAL);
    EXPECT_EQ(orvek::match_string(arr, size_t(-1), "b"), 1);
    EXPECT_EQ(orvek::match_string(arr, 1, "b"), -EINVAL);
    // The plain search wants an exact match; the sysfs one below forgives the newline and returns
    // index 1.
    EXPECT_EQ(orvek::match_string(arr, 2, "b\n"), -EINVAL);
    EXPECT_EQ(orvek::__sysfs_match_string(arr, 2, "b\n"), 1);
}

TEST(Copy, StrscpyAndPadding)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The result is the number of characters copied, without the terminator. Padding then fills
    // the rest, so all 8 bytes are defined: 2 characters and 6 NULs.
    EXPECT_EQ(orvek::strscpy_pad(buf, "ab", sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0\0\0", 8));
    // Truncation is reported as -E2BIG, yet the buffer still ends in a terminator: 7 characters
    // and a NUL. A size of 0 gives the same error with no room to write even that.
    EXPECT_EQ(orvek::strscpy(buf, "0123456789", sizeof buf), -E2BIG);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(orvek::strscpy(buf, "x", 0), -E2BIG);
    EXPECT_EQ(orvek::strscpy_pad(buf, "0123456", sizeof buf), 7);
    // strscpy reads no more than count bytes of its source.
    auto src = libtest::exact_copy("abcd", 4);
    EXPECT_EQ(orvek::strscpy(buf, src.get(), 4), -E2BIG);
    EXPECT_STREQ(buf, "abc");

    char pad[6];
    orvek::memcpy_and_pad(pad, sizeof pad, "abc", 3, '-');
    EXPECT_EQ(std::string(pad, 6), "abc---");
    // Two bytes of room take only "xy" of the three offered; the 'c' and the dashes are left from
    // the call before, which shows nothing was written past the limit.
    orvek::memcpy_and_pad(pad, 2, "xyz", 3, '-');
    EXPECT_EQ(std::string(pad, 6), "xyc---");
}

// A size is given as a number of blocks and the block size, so the text describes size * blk
// bytes.
struct size_case {
    unsigned long long size, blk;
    orvek::string_size_units units;
    const char* text;
};

TEST(SizeText, ThreeSignificantDigits)
{
    // Worked rows: 8192 * 512 = 4194304 bytes, exactly 4 MiB; 5 blocks of 0 bytes are 0 B; 1023
    // stays below the binary step of 1024 and keeps four digits. 999600 is 999.6 kB, and rounding
    // gives 1000 kB without moving on to the next unit.
    const size_case cases[] = {
        {0, 1, orvek::STRING_UNITS_10, "0 B"},
        {5, 0, orvek::STRING_UNITS_10, "0 B"},
        {1, 1, orvek::STRING_UNITS_10, "1.00 B"},
        {1000, 1, orvek::STRING_UNITS_10, "1.00 kB"},
        {1023, 1, orvek::STRING_UNITS_2, "1023 B"},
        {8192, 512, orvek::STRING_UNITS_2, "4.00 MiB"},
        {1, 1500, orvek::STRING_UNITS_10, "1.50 kB"},
        {123456789, 1, orvek::STRING_UNITS_10, "123 MB"},
        {999600, 1, orvek::STRING_UNITS_10, "1000 kB"},
        {3ull << 30, 1, orvek::STRING_UNITS_2, "3.00 GiB"},
    };
    for (const auto& c : cases) {
        char buf[32];
        orvek::string_get_size(c.size, c.blk, c.units, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.size << " x " << c.blk;
    }
    char buf[32];
    // The product is 2^90, about 1.24 * 10^27, which does not fit in 64 bits and lies beyond the
    // largest unit, so the unit reads UNK.
    orvek::string_get_size(1ull << 60, 1ull << 30, orvek::STRING_UNITS_10, buf, sizeof buf);
    EXPECT_NE(std::strstr(buf, " UNK"), nullptr) << buf;
    char tiny[4];
    orvek::string_get_size(123456789, 1, orvek::STRING_UNITS_10, tiny, sizeof tiny);
    // The full text would be "123 MB"; a 4-byte buffer keeps three characters and the terminator.
    EXPECT_STREQ(tiny, "123");
}

TEST(Unescape, AllClasses)
{
    // The text holds four escapes: hex 41 and octal 101 are both 65, 'A'; \n becomes a newline; \q
    // is unknown and keeps its backslash.
    char src[] = "\\x41\\101\\n\\q";
    char dst[32];
    int n = orvek::string_unescape(src, dst, sizeof dst, orvek::UNESCAPE_ANY);
    EXPECT_EQ(std::string(dst, size_t(n)), "AA\n\\q");

    char special[] = "\\\"\\\\\\a\\e";
    n = orvek::string_unescape_inplace(special, orvek::UNESCAPE_SPECIAL);
    EXPECT_EQ(std::string(special, size_t(n)), "\"\\\a\x1b");

    char octal[] = "\\0411";  // stops once the value reaches 32: '!' then '1'
    n = orvek::string_unescape_inplace(octal, orvek::UNESCAPE_OCTAL);
    EXPECT_EQ(std::string(octal, size_t(n)), "!1");

    // Only the classes named in the flags are decoded, so the hex escape passes through as four
    // plain characters while \t becomes a tab.
    char only_space[] = "\\x41\\t";
    n = orvek::string_unescape_inplace(only_space, orvek::UNESCAPE_SPACE);
    EXPECT_EQ(std::string(only_space, size_t(n)), "\\x41\t");

    char limited[] = "abcdef";
    char out[4];
    // The output size includes the terminator, so 4 bytes hold three characters, and the return
    // value counts only those.
    n = orvek::string_unescape(limited, out, sizeof out, orvek::UNESCAPE_ANY);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(out, "abc");
}

TEST(Unescape, TruncatedInputsNeverOverread)
{
    const std::string text = "a\\x4\\1\\\\\\e\\x";
    // Each prefix cuts the text at another point, some of them inside an escape. The input block
    // ends right after its terminator, and len + 1 bytes of output are enough because decoding
    // never lengthens the text.
    for (size_t len = 0; len <= text.size(); ++len) {
        auto in = libtest::exact_str(text.substr(0, len));
        std::vector<char> out(len + 1);
        int n = orvek::string_unescape(in.get(), out.data(), out.size(), orvek::UNESCAPE_ANY);
        EXPECT_LE(size_t(n), len);
    }
}

// Escapes in two passes: a call with no buffer yields the length needed, then a second fills a
// string of exactly that size and has to return the same number. The output gets no terminator, so
// the length is the only end marker.
std::string escape(const std::string& in, unsigned flags, const char* only = nullptr)
{
    int n = orvek::string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
    std::string out(size_t(n), '?');
    EXPECT_EQ(orvek::string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), n);
    return out;
}

TEST(Escape, ClassesAndPassThrough)
{
    // The classes are tried in turn: the newline has a short form, 'a' is printable and passes,
    // and 0x80 falls through to octal, 2 * 64 = 128.
    EXPECT_EQ(escape("\na\x80", orvek::ESCAPE_ANY_NP), "\\na\\200");
    EXPECT_EQ(escape("\na\x80", orvek::ESCAPE_HEX), "\\x0a\\x61\\x80");
    // The character table counts 0xff as printable, so a filter on non-printable bytes lets it
    // through. ESCAPE_NA below goes by the ASCII range instead and does escape the equally
    // printable 0xe9.
    EXPECT_EQ(escape("\xff", orvek::ESCAPE_ANY_NP), "\xff");
    // The explicit length of 5 is needed because the input starts with a NUL, which would
    // otherwise end it at once.
    EXPECT_EQ(escape(std::string("\0\\\a\x1b\"", 5), orvek::ESCAPE_SPECIAL | orvek::ESCAPE_NULL),
              "\\0\\\\\\a\\e\\\"");
    EXPECT_EQ(escape("\t\r\x01", orvek::ESCAPE_SPACE), "\\t\\r\x01");
    EXPECT_EQ(escape("\xe9z", orvek::ESCAPE_OCTAL | orvek::ESCAPE_NA), "\\351z");
    EXPECT_EQ(escape("\xe9\x01z", orvek::ESCAPE_HEX | orvek::ESCAPE_NAP), "\\xe9\\x01z");
    // A set restricts escaping to its members; with append it adds to them.
    EXPECT_EQ(escape("ab\t", orvek::ESCAPE_HEX, "b"), "a\\x62\t");
    // Without the append flag, "b" alone is eligible, so the tab above stays raw. Here the tab is
    // escaped as non-printable and 'b' as a member of the set, while 'a' is neither.
    EXPECT_EQ(escape("ab\t", orvek::ESCAPE_HEX | orvek::ESCAPE_NP | orvek::ESCAPE_APPEND, "b"), "a\\x62\\x09");
}

TEST(Escape, StopsAtOutputSizeButCountsAll)
{
    char out[3] = {'#', '#', '#'};
    // The return value is the full length of 4, so a caller detects truncation by comparing it
    // with the size passed. The third byte lies outside that size and keeps its '#'.
    EXPECT_EQ(orvek::string_escape_mem("\n\n", 2, out, 2, orvek::ESCAPE_SPACE, nullptr), 4);
    EXPECT_EQ(std::string(out, 3), "\\n#");
}

TEST(Quotable, OnlyTheNineCharacters)
{
    // The tab and the quote come out as hex escapes, while 0x01 is not among the quoted characters
    // and stays raw.
    char* q = orvek::kstrdup_quotable("a\tb\x01\"", orvek::GFP_KERNEL);
    EXPECT_STREQ(q, "a\\x09b\x01\\x22");
    orvek::kfree(q);
    EXPECT_EQ(orvek::kstrdup_quotable(nullptr, orvek::GFP_KERNEL), nullptr);
}

TEST(Quotable, FilesAndCommandLines)
{
    char* q = orvek::kstrdup_quotable_file(nullptr, orvek::GFP_KERNEL);
    EXPECT_STREQ(q, "<unknown>");
    orvek::kfree(q);

    orvek::dentry root{};
    // The root is its own parent, which is where the walk from leaf through dir up to the start of
    // the path ends.
    root.d_parent = &root;
    root.d_name = QSTR_INIT("/", 1);
    orvek::dentry dir{.d_parent = &root, .d_name = QSTR_INIT("tmp", 3)};
    orvek::dentry leaf{.d_parent = &dir, .d_name = QSTR_INIT("a\tb", 3)};
    // Hashed, as looked-up dentries are (an unhashed one reads as deleted).
    orvek::hlist_head chain{};
    orvek::hlist_add_head(&dir.d_hash, &chain);
    orvek::hlist_add_head(&leaf.d_hash, &chain);
    orvek::file f{};
    f.f_path.dentry = &leaf;
    q = orvek::kstrdup_quotable_file(&f, orvek::GFP_KERNEL);
    EXPECT_STREQ(q, "/tmp/a\\x09b");
    orvek::kfree(q);

    // A name of 5000 characters exceeds the room for a path, so a fixed text comes back in its
    // place. That text is allocated as well and must be freed like any other result.
    std::string longname(5000, 'n');
    orvek::dentry big{.d_parent = &root, .d_name = QSTR_INIT(longname.c_str(), 5000)};
    orvek::hlist_add_head(&big.d_hash, &chain);
    f.f_path.dentry = &big;
    q = orvek::kstrdup_quotable_file(&f, orvek::GFP_KERNEL);
    EXPECT_STREQ(q, "<too_long>");
    orvek::kfree(q);
}

// A command line read from the task's own address space: the arguments
// joined by spaces, the trailing NULs dropped, the rest quoted.
class QuotableCmdline : public libtest::user_memory {
protected:
    void SetUp() override
    {
        user_memory::SetUp();
        saved_flags_ = orvek::current->flags;
        orvek::current->flags &= ~orvek::PF_KTHREAD;  // a kernel thread has no command line
    }
    void TearDown() override
    {
        // The current task outlives the fixture, so its flags go back before the user mapping is
        // taken down.
        orvek::current->flags = saved_flags_;
        user_memory::TearDown();
    }
    // Sets the argument range as half-open: args_end is one past the last byte. The size comes
    // from the string object because the area contains NULs.
    void set_args(const std::string& area)
    {
        put(BASE, area);
        mm_->args_start = BASE;
        mm_->args_end = BASE + area.size();
    }
    static std::string cmdline()
    {
        char* q = orvek::kstrdup_quotable_cmdline(orvek::current, orvek::GFP_KERNEL);
        std::string text = q ? q : "(null)";
        orvek::kfree(q);
        return text;
    }

private:
    unsigned saved_flags_ = 0;
};

TEST_F(QuotableCmdline, ArgumentsAreJoinedAndQuoted)
{
    // The 13 bytes include the inner NULs, which become spaces, and two trailing ones, which are
    // dropped.
    set_args(std::string("prog\0a\tb\0-v\0\0", 13));
    EXPECT_EQ(cmdline(), "prog a\\x09b -v");
    // An argument of NULs alone inside the area still separates.
    set_args(std::string("x\0\0y\0", 5));
    EXPECT_EQ(cmdline(), "x  y");
}

TEST_F(QuotableCmdline, NoArgumentsIsAnEmptyText)
{
    EXPECT_EQ(cmdline(), "");
    // The arguments set next are real, so only the flag can make the text empty; TearDown undoes
    // it.
    orvek::current->flags |= orvek::PF_KTHREAD;
    set_args(std::string("prog\0", 5));
    EXPECT_EQ(cmdline(), "") << "a kernel thread's address space is not its own";
}

TEST(StrArray, NumberedNames)
{
    char** names = orvek::kasprintf_strarray(orvek::GFP_KERNEL, "gpio", 3);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "gpio-0");
    EXPECT_STREQ(names[2], "gpio-2");
    EXPECT_EQ(names[3], nullptr);
    // Frees the names as well as the array, so the count has to match the one used to build it. A
    // null array is accepted whatever the count.
    orvek::kfree_strarray(names, 3);
    orvek::kfree_strarray(nullptr, 3);
    // One more slot for the terminator would make size_t(-1) wrap to 0, so the request has to
    // fail.
    EXPECT_EQ(orvek::kasprintf_strarray(orvek::GFP_KERNEL, "x", size_t(-1)), nullptr);
}

TEST(StrArray, OwnedByTheDevice)
{
    orvek::device dev{};
    libtest::init_device(&dev, "gpio-ctl");
    char** names = orvek::devm_kasprintf_strarray(&dev, "line", 2);
    // Failure may arrive as an error pointer, which a test against null alone would miss.
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(names));
    EXPECT_STREQ(names[1], "line-1");
    EXPECT_EQ(names[2], nullptr);
    orvek::devres_release_all(&dev);  // ASan reports a leak if the names stay
    EXPECT_TRUE(orvek::list_empty(&dev.devres_head));
}

TEST(ArchDesc, FormatsIntoTheDescription)
{
    orvek::dump_stack_set_arch_desc("%s board rev %d", "P1020", 2);
    EXPECT_STREQ(orvek::dump_stack_arch_desc_str, "P1020 board rev 2");
}

TEST(MacAddress, Forms)
{
    unsigned char mac[6] = {};
    EXPECT_TRUE(orvek::mac_pton("00:11:22:aa:BB:cc", mac));
    EXPECT_EQ(std::vector<int>(mac, mac + 6), (std::vector<int>{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
    unsigned char keep[6] = {1, 2, 3, 4, 5, 6};
    // Separators must be colons, each byte needs two digits, and both must be hexadecimal; keep[0]
    // still being 1 shows that a refused text does not overwrite the output.
    EXPECT_FALSE(orvek::mac_pton("00-11-22-33-44-55", keep));
    EXPECT_FALSE(orvek::mac_pton("00:11:22:33:44:5", keep));
    EXPECT_FALSE(orvek::mac_pton("00:11:22:33:44:5g", keep));
    EXPECT_EQ(keep[0], 1);
    // Parsing stops after the sixth byte, so further text does not make the address invalid.
    EXPECT_TRUE(orvek::mac_pton("00:11:22:33:44:55:66", mac));
    EXPECT_EQ(mac[5], 0x55);
}

TEST(MacAddress, TruncatedTextsNeverOverread)
{
    const std::string text = "0a:1b:2c:3d:4e:5f";
    // The complete address is left out of the loop, so every length tried is too short and must be
    // refused without reading past the terminator.
    for (size_t len = 0; len < text.size(); ++len) {
        auto in = libtest::exact_str(text.substr(0, len));
        unsigned char mac[6];
        EXPECT_FALSE(orvek::mac_pton(in.get(), mac)) << len;
    }
}

}  // namespace
