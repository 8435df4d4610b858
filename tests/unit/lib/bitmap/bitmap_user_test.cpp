// Bitmap texts read from user memory, and bitmaps owned by a device.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/bitmap.h>
#include <orvek/device.h>

#include "../user_memory.h"

#include "lib/test_support.h"

namespace {

// Checks the parsers that read text from user memory, and bitmaps whose lifetime is tied to a
// device. The fixture's helpers place the text, and the tests pass its address with a byte count
// that may cut it short or run into a missing page.
class BitmapUser : public libtest::user_memory {};

TEST_F(BitmapUser, MaskAndListTextsAreCopiedThenParsed)
{
    unsigned long map[2] = {~0ul, ~0ul};
    put(BASE, "ff,0000ff00\nignored");
    // The 12 bytes are the mask and its newline.
    EXPECT_EQ(orvek::bitmap_parse_user(ustr(BASE), 12, map, 64), 0);
    EXPECT_EQ(map[0], 0x0000ff00ul);
    EXPECT_EQ(map[1], 0xfful);

    put(BASE, "0-3,8,40-47:2/4");
    EXPECT_EQ(orvek::bitmap_parselist_user(ustr(BASE), 15, map, 64), 0);
    EXPECT_EQ(map[0], 0x10ful);
    // Bits 40, 41, 44 and 45 are bits 8, 9, 12 and 13 of word 1.
    EXPECT_EQ(map[1], 0x3300ul);

    // Only ulen bytes are read: the cut text is "0-3,8".
    EXPECT_EQ(orvek::bitmap_parselist_user(ustr(BASE), 5, map, 64), 0);
    EXPECT_EQ(map[0], 0x10ful);
    EXPECT_EQ(map[1], 0ul);
}

TEST_F(BitmapUser, ParserErrorsAndFaultsAreReturned)
{
    unsigned long map[1] = {0x5a5a5a5aul};
    put(BASE, "xyz");
    EXPECT_EQ(orvek::bitmap_parse_user(ustr(BASE), 3, map, 32), -EINVAL);
    put(BASE, "40");
    EXPECT_EQ(orvek::bitmap_parselist_user(ustr(BASE), 2, map, 32), -ERANGE);
    unsigned long at = put_at_end("1,2");
    EXPECT_EQ(orvek::bitmap_parselist_user(ustr(at), 4, map, 32), -EFAULT) << "one byte in the missing page";
    // Set again because the parses above may have changed it.
    map[0] = 0x5a5a5a5aul;
    EXPECT_EQ(orvek::bitmap_parse_user(ustr(END), 2, map, 32), -EFAULT);
    EXPECT_EQ(map[0], 0x5a5a5a5aul) << "the bitmap is untouched when the copy fails";
}

TEST(DevmBitmap, FreedWithTheDevice)
{
    orvek::device dev{};
    libtest::init_device(&dev, "bits");
    unsigned long* map = orvek::devm_bitmap_zalloc(&dev, 100, orvek::GFP_KERNEL);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(orvek::bitmap_weight(map, 100), 0u);
    orvek::bitmap_fill(map, 100);
    unsigned long* other = orvek::devm_bitmap_alloc(&dev, 33, orvek::GFP_KERNEL);
    ASSERT_NE(other, nullptr);
    // Bit 32 is in the second word, which 33 bits require.
    other[1] = 1;
    EXPECT_FALSE(orvek::list_empty(&dev.devres_head));
    // Owns the freeing: neither pointer may be used afterwards.
    orvek::devres_release_all(&dev);  // the leak checker sees both freed
    EXPECT_TRUE(orvek::list_empty(&dev.devres_head));
}

}  // namespace
