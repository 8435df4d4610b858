// Bounded text buffers: appends, the overflow mark, and printing to the log.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/fs.h>
#include <orvek/printk.h>
#include <orvek/seq_buf.h>
#include <orvek/sprintf.h>

#include "log_capture.h"

namespace {

// Fills small text buffers up to and past their end and checks both the stored text and the
// overflow state. The fixture binds s to the 8 bytes of mem, and each append continues at s.len.
// Overflow is recorded as a length one above the size, and it makes later appends fail until the
// buffer is cleared or initialised again. The later tests bring their own buffers for hex output,
// for printing through the capturing console, which must be started first, and for paths built
// from hand-made dentries.
struct SeqBuf : ::testing::Test {
    char mem[8];
    orvek::seq_buf s;
    void SetUp() override
    {
        memset(mem, 'z', sizeof mem);
        orvek::seq_buf_init(&s, mem, sizeof mem);
    }
};

TEST_F(SeqBuf, PutsCountsTheTextAndStoresItsNul)
{
    // Seven characters and the NUL fill the 8 bytes exactly, but the NUL is not counted in the
    // length.
    EXPECT_EQ(orvek::seq_buf_puts(&s, "abcdefg"), 0);
    EXPECT_EQ(s.len, 7u);
    EXPECT_STREQ(mem, "abcdefg");
    // One more byte fits (over the NUL); the next one no longer does, and the
    // buffer is overflowed for good.
    EXPECT_EQ(orvek::seq_buf_putc(&s, 'h'), 0);
    EXPECT_EQ(s.len, 8u);
    EXPECT_EQ(orvek::seq_buf_putc(&s, 'x'), -1);
    EXPECT_EQ(s.len, 9u);
    EXPECT_TRUE(orvek::seq_buf_has_overflowed(&s));
    EXPECT_EQ(orvek::seq_buf_printf(&s, "%s", ""), -1);
    EXPECT_EQ(orvek::seq_buf_puts(&s, ""), -1);
    // The length field now reads 9 as the overflow mark, so the used size is capped at the 8 bytes
    // that exist.
    EXPECT_EQ(orvek::seq_buf_used(&s), 8u);
    EXPECT_EQ(std::string(mem, 8), "abcdefgh");  // the text stays
}

TEST_F(SeqBuf, PrintfNeedsRoomForTheNul)
{
    // Unlike putc, which may fill the last byte, formatted text must leave room for its NUL: eight
    // digits need nine bytes, seven need eight.
    EXPECT_EQ(orvek::seq_buf_printf(&s, "%d", 12345678), -1);  // 8 characters into 8 bytes
    EXPECT_TRUE(orvek::seq_buf_has_overflowed(&s));
    orvek::seq_buf_clear(&s);
    EXPECT_EQ(orvek::seq_buf_printf(&s, "%d", 1234567), 0);
    EXPECT_EQ(s.len, 7u);
    EXPECT_STREQ(mem, "1234567");
}

TEST_F(SeqBuf, AppendsFollowEachOther)
{
    EXPECT_EQ(orvek::seq_buf_putc(&s, '['), 0);
    EXPECT_EQ(orvek::seq_buf_printf(&s, "%x", 0xab), 0);
    EXPECT_EQ(orvek::seq_buf_putmem(&s, "]:", 2), 0);
    // putmem adds no NUL, so the text has to be bounded by s.len.
    EXPECT_EQ(std::string(mem, s.len), "[ab]:");
    EXPECT_EQ(orvek::seq_buf_putmem(&s, "xyzw", 4), -1);
    EXPECT_EQ(s.len, 9u);
}

TEST_F(SeqBuf, PackedPrintf)
{
    orvek::u32 bin[4];
    // The result counts 32-bit words, so at most 4 means that the arguments fitted. bin holds the
    // arguments without the format, which must be passed again unchanged to unpack them.
    ASSERT_LE(orvek::bprintf(bin, 4, "%c%d", 'A', 5), 4);
    EXPECT_EQ(orvek::seq_buf_bprintf(&s, "%c%d", bin), 0);
    EXPECT_EQ(std::string(mem, s.len), "A5");
}

TEST(SeqBufHex, GroupsOfEightBytesInMemoryOrder)
{
    char mem[64];
    orvek::seq_buf s;
    orvek::seq_buf_init(&s, mem, sizeof mem);
    const unsigned char data[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(orvek::seq_buf_putmem_hex(&s, data, sizeof data), 0);
    EXPECT_EQ(std::string(mem, s.len), "0011223344556677 8899 ");

    orvek::seq_buf_init(&s, mem, 20);
    // The first group takes 16 digits and a space. The second needs five more characters, 22 in
    // all, so it does not fit in 20 bytes, but the first group stays.
    EXPECT_EQ(orvek::seq_buf_putmem_hex(&s, data, sizeof data), -1);
    EXPECT_EQ(std::string(mem, 17), "0011223344556677 ");
}

TEST(SeqBufLog, PrintsLineByLine)
{
    char mem[32];
    orvek::seq_buf s;
    test_log::start();
    orvek::seq_buf_init(&s, mem, sizeof mem);
    orvek::seq_buf_puts(&s, "a\nb");
    orvek::seq_buf_do_printk(&s, KERN_INFO);
    // The unfinished last line is given a newline, while text that already ends in one, as below,
    // gets no empty line after it.
    EXPECT_EQ(test_log::text, "a\nb\n");

    test_log::text.clear();
    orvek::seq_buf_init(&s, mem, sizeof mem);
    orvek::seq_buf_puts(&s, "a\n");
    orvek::seq_buf_do_printk(&s, KERN_INFO);
    EXPECT_EQ(test_log::text, "a\n");

    test_log::text.clear();
    orvek::seq_buf_init(&s, mem, sizeof mem);
    orvek::seq_buf_do_printk(&s, KERN_INFO);  // empty: nothing
    EXPECT_EQ(test_log::text, "");
}

TEST(SeqBufLog, OverflowedBufferPrintsWhatItHolds)
{
    char mem[6];
    orvek::seq_buf s;
    test_log::start();
    orvek::seq_buf_init(&s, mem, sizeof mem);
    orvek::seq_buf_puts(&s, "ab\ncd");
    // The e takes the place of the NUL in the sixth and last byte, and the f then overflows the
    // buffer.
    orvek::seq_buf_putc(&s, 'e');
    orvek::seq_buf_putc(&s, 'f');
    ASSERT_TRUE(orvek::seq_buf_has_overflowed(&s));
    orvek::seq_buf_do_printk(&s, KERN_INFO);
    // Printing needs a NUL inside the buffer, so the last byte is given up for it and the e is
    // missing from the output.
    EXPECT_EQ(test_log::text, "ab\ncd\n");
}

TEST(SeqBufWarn, ZeroSizedBufferWarnsAndFails)
{
    orvek::seq_buf s;
    char c;
    test_log::start();
    // The pointer is valid but the size leaves no room for any byte, so the append must fail and
    // also warn in the log.
    orvek::seq_buf_init(&s, &c, 0);
    EXPECT_EQ(orvek::seq_buf_putc(&s, 'x'), -1);
    EXPECT_NE(test_log::text.find("WARNING"), std::string::npos) << test_log::text;
}

}  // namespace

namespace {

TEST(SeqBufPath, AppendsTheEscapedPath)
{
    const auto name = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    // The root is its own parent, which is where the walk up from a dentry ends. Each len must
    // match its name.
    orvek::dentry root{.d_parent = &root, .d_name = {.len = 1, .hash = 0, .name = name("/")}};
    orvek::dentry dir{.d_parent = &root, .d_name = {.len = 6, .hash = 0, .name = name("my dir")}};
    orvek::dentry leaf{.d_parent = &dir, .d_name = {.len = 1, .hash = 0, .name = name("f")}};
    // Hashed, as looked-up dentries are (an unhashed one reads as deleted).
    orvek::hlist_head chain{};
    orvek::hlist_add_head(&dir.d_hash, &chain);
    orvek::hlist_add_head(&leaf.d_hash, &chain);
    orvek::path p{nullptr, &leaf};

    char mem[32];
    orvek::seq_buf s;
    orvek::seq_buf_init(&s, mem, sizeof mem);
    orvek::seq_buf_puts(&s, "at ");
    // The path /my dir/f has 9 characters, and its space grows to the four of \040, which gives
    // 12.
    EXPECT_EQ(orvek::seq_buf_path(&s, &p, " \t\n\\"), 12);
    EXPECT_EQ(std::string(mem, s.len), "at /my\\040dir/f");

    orvek::path top{nullptr, &root};
    EXPECT_EQ(orvek::seq_buf_path(&s, &top, ""), 1);
    EXPECT_EQ(std::string(mem, s.len), "at /my\\040dir/f/");

    // No room for the path (with its NUL): overflowed.
    orvek::seq_buf_init(&s, mem, 8);
    // The unescaped path already needs 10 bytes with its NUL, more than the 8 available.
    EXPECT_EQ(orvek::seq_buf_path(&s, &p, ""), -1);
    EXPECT_TRUE(orvek::seq_buf_has_overflowed(&s));
    // No room for the escapes either.
    orvek::seq_buf_init(&s, mem, 12);
    // Here the 10 bytes of the plain path fit into 12, but the escaped form needs 13 with its NUL.
    EXPECT_EQ(orvek::seq_buf_path(&s, &p, " "), -1);
}

}  // namespace
