// The L1 data-cache flush covers 1.625 times the cache in lines of the
// configured size, and refuses line sizes it does not know.
#include <gtest/gtest.h>

#include <orvek/arch/l1_cache.h>

namespace {

TEST(L1FlushGeometry, CoversThirteenEighthsOfTheCache)
{
    struct {
        orvek::u32 l1cfg0;
        orvek::u32 line_size, lines;
    } cases[] = {
        {0x00000020, 32, 32 * 13 * 4},  // 32 KB, 32-byte lines: 1664 lines = 52 KB
        {0x00800020, 64, 32 * 13 * 2},  // 32 KB, 64-byte lines
        {0x00382020, 32, 32 * 13 * 4},  // other fields ignored
    };
    for (const auto& c : cases) {
        orvek::l1_flush_geometry g = {};
        ASSERT_TRUE(orvek::e500_l1_flush_geometry(c.l1cfg0, &g)) << std::hex << c.l1cfg0;
        EXPECT_EQ(g.line_size, c.line_size);
        EXPECT_EQ(g.lines, c.lines);
        EXPECT_EQ(g.line_size * g.lines, (c.l1cfg0 & 0xff) * 1024 * 13 / 8);
    }
}

TEST(L1FlushGeometry, UnknownLineSizesRefused)
{
    orvek::l1_flush_geometry g = {};
    EXPECT_FALSE(orvek::e500_l1_flush_geometry(0x01000020, &g));
    EXPECT_FALSE(orvek::e500_l1_flush_geometry(0x01800020, &g));
}

}  // namespace
