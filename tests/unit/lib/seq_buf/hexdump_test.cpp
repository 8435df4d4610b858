// Hex digits and hex dump lines.
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/hexdump.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>

#include "log_capture.h"

namespace {

// Checks the conversion between hex digits and bytes in both directions, then the layout of dump
// lines, and last the dumps printed to the kernel log. Most line tests go through dump(), which
// formats into a buffer with room to spare and compares the returned length with the text. The
// test of short buffers calls the formatter directly, because there the two differ. Groups of
// several bytes are printed as native integers, so this constant selects the expected text. The
// log test reads what the capturing console collected, which has to be started before anything is
// printed.
constexpr bool little = std::endian::native == std::endian::little;

TEST(HexDigits, HexToBin)
{
    for (int c = 0; c < 256; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(orvek::hex_to_bin((unsigned char)c), want) << c;
    }
}

TEST(HexDigits, Hex2BinAndBin2Hex)
{
    orvek::u8 out[4] = {};
    // The count is in output bytes, so 3 consumes six digits, and upper and lower case may be
    // mixed.
    EXPECT_EQ(orvek::hex2bin(out, "00ffA5", 3), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0xa5);
    EXPECT_EQ(orvek::hex2bin(out, "0g", 1), -EINVAL);
    EXPECT_EQ(orvek::hex2bin(out, "", 1), -EINVAL);

    // Zeroed so that the string comparison finds a terminator whether or not bin2hex writes one.
    // The returned pointer is just past the last digit, at 2 * 3.
    char text[8] = {};
    const unsigned char bytes[3] = {0x01, 0xab, 0xff};
    EXPECT_EQ(orvek::bin2hex(text, bytes, 3), text + 6);
    EXPECT_STREQ(text, "01abff");
}

std::string dump(const void* buf, size_t len, int rowsize, int groupsize, bool ascii, int* ret = nullptr)
{
    char line[200];
    int n = orvek::hex_dump_to_buffer(buf, len, rowsize, groupsize, line, sizeof line, ascii);
    if (ret)
        *ret = n;
    // This holds only while the line fits: the return value is the full length even when the text
    // is cut.
    EXPECT_EQ(size_t(n), strlen(line));
    return line;
}

// The bytes run from 0x30 to 0x3f, so the second hex digit of each is its position and any
// reordering within a group can be read off. All of them are printable too.
const unsigned char digits16[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', ':', ';', '<', '=', '>', '?'};

TEST(HexDump, GroupSizesAndByteOrders)
{
    struct {
        int groupsize;
        const char* little_endian;
        const char* big_endian;
        // The column is two digits for each of the 16 bytes, one separator for each group, and one
        // more space: 32 + 8 + 1 = 41 for groups of two.
        int ascii_column;
    } cases[] = {
        {1, "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f", "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f", 49},
        {2, "3130 3332 3534 3736 3938 3b3a 3d3c 3f3e", "3031 3233 3435 3637 3839 3a3b 3c3d 3e3f", 41},
        {4, "33323130 37363534 3b3a3938 3f3e3d3c", "30313233 34353637 38393a3b 3c3d3e3f", 37},
        {8, "3736353433323130 3f3e3d3c3b3a3938", "3031323334353637 38393a3b3c3d3e3f", 35},
    };
    for (const auto& c : cases) {
        const std::string hex = little ? c.little_endian : c.big_endian;
        EXPECT_EQ(dump(digits16, 16, 16, c.groupsize, false), hex) << c.groupsize;
        std::string with_ascii = hex + std::string(size_t(c.ascii_column) - hex.size(), ' ') + "0123456789:;<=>?";
        EXPECT_EQ(dump(digits16, 16, 16, c.groupsize, true), with_ascii) << c.groupsize;
    }
}

TEST(HexDump, ExampleLine)
{
    const unsigned char b[4] = {0x41, 0x42, 0x00, 0xff};
    // The text column follows from a full row of 16 bytes, not from the four present, so that
    // short last lines stay aligned. The hex part is 11 characters long, and the unprintable 0x00
    // and 0xff become dots.
    EXPECT_EQ(dump(b, 4, 16, 1, true), "41 42 00 ff" + std::string(49 - 11, ' ') + "AB..");
}

TEST(HexDump, Normalisation)
{
    const unsigned char b[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(dump(b, 5, 16, 4, false), "01 02 03 04 05");  // 4 does not divide 5
    EXPECT_EQ(dump(b, 4, 16, 3, false), "01 02 03 04");     // 3 is no group size
    std::vector<unsigned char> many(40, 0xee);
    // One call formats one row at most, so only 16 of the 40 bytes appear: 16 * 3 characters less
    // the last separator.
    std::string sixteen = dump(many.data(), many.size(), 20, 1, false);  // rowsize 20 means 16
    EXPECT_EQ(sixteen.size(), 16u * 3 - 1);
    std::string wide = dump(many.data(), many.size(), 32, 4, true);
    // Eight groups of eight digits with seven spaces make 71 characters, and the text starts at
    // column 64 + 8 + 1 = 73.
    EXPECT_EQ(wide, "eeeeeeee eeeeeeee eeeeeeee eeeeeeee eeeeeeee eeeeeeee eeeeeeee eeeeeeee" +
                        std::string(2 * 32 + 8 + 1 - 71, ' ') + std::string(32, '.'));
    // Starts at -1 so that the 0 below must come from the call. With no bytes to show, not even
    // the padding before the text column is written.
    int ret = -1;
    EXPECT_EQ(dump(b, 0, 16, 1, true, &ret), "");
    EXPECT_EQ(ret, 0);
}

TEST(HexDump, ShortLineBufferReportsTheFullLength)
{
    for (int groupsize : {1, 2, 4, 8}) {
        for (bool ascii : {false, true}) {
            char full[200];
            const int want = orvek::hex_dump_to_buffer(digits16, 16, 16, groupsize, full, sizeof full, ascii);
            char zero = 'z';
            // With a size of 0 the call still reports the full length but may not store even a
            // NUL.
            EXPECT_EQ(orvek::hex_dump_to_buffer(digits16, 16, 16, groupsize, &zero, 0, ascii), want);
            EXPECT_EQ(zero, 'z');
            // A whole line needs want + 1 bytes with its NUL, so every size tried here cuts it.
            for (size_t size = 1; size <= size_t(want); ++size) {
                std::vector<char> line(size + 8, 'z');
                const int got = orvek::hex_dump_to_buffer(digits16, 16, 16, groupsize, line.data(), size, ascii);
                EXPECT_EQ(got, want) << groupsize << " " << size;
                // The cut need not fall at size - 1, so the test asks only for a NUL within bounds
                // and a correct beginning.
                const size_t n = strnlen(line.data(), size);
                ASSERT_LT(n, size) << "no NUL within " << size;
                EXPECT_EQ(std::string(line.data(), n), std::string(full, n));
                EXPECT_EQ(line[size], 'z');  // nothing written past the buffer
            }
        }
    }
}

TEST(PrintHexDump, OffsetAddressAndNoPrefix)
{
    std::vector<unsigned char> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)(0x41 + i);
    test_log::start();
    orvek::print_hex_dump(KERN_INFO, "dev: ", orvek::DUMP_PREFIX_OFFSET, 16, 1, data.data(), data.size(), true);
    EXPECT_EQ(test_log::text,
              "dev: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "dev: 00000010: 51 52 53 54" +
                  std::string(49 - 11, ' ') + "QRST\n");

    test_log::text.clear();
    orvek::print_hex_dump(KERN_INFO, "", orvek::DUMP_PREFIX_NONE, 16, 4, data.data(), 4, false);
    // The four bytes 41 42 43 44 are printed as one 32-bit integer, which puts the last byte first
    // on a little-endian machine.
    EXPECT_EQ(test_log::text, little ? "44434241\n" : "41424344\n");

    // Addresses are printed hashed: 8 characters (or "(ptrval)") before ": ".
    test_log::text.clear();
    orvek::print_hex_dump(KERN_INFO, "p ", orvek::DUMP_PREFIX_ADDRESS, 16, 1, data.data(), 2, false);
    ASSERT_EQ(test_log::text.size(), std::string("p 12345678: 41 42\n").size()) << test_log::text;
    // The hashed value cannot be predicted, so the comparison starts after the two characters of
    // the prefix and the eight of the address.
    EXPECT_EQ(test_log::text.substr(10), ": 41 42\n");
}

}  // namespace
