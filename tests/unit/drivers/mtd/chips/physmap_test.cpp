// The "physmap-flash" driver on the board tree's windows: the named chip
// with its partitions, two windows concatenated, and a node without its bank
// width that registers nothing.
#include <orvek/mtd/partitions.h>

#include "mtdcore.h"
#include "nor_rig.h"

namespace nortest {
namespace {

struct listed {
    std::string name;
    u64 size;
    bool writeable;
    bool operator==(const listed& o) const = default;
};

std::vector<listed> registered()
{
    std::vector<listed> all;
    mutex_guard guard(&mtd_table_mutex);
    for (int i = 0; mtd_device* mtd = __mtd_next_device(i); i = mtd->index + 1)
        all.push_back({mtd->name, mtd->size, bool(mtd->flags & MTD_WRITEABLE)});
    return all;
}

mtd_device* find(const std::string& name)
{
    mutex_guard guard(&mtd_table_mutex);
    for (int i = 0; mtd_device* mtd = __mtd_next_device(i); i = mtd->index + 1)
        if (name == mtd->name)
            return mtd;
    return nullptr;
}

TEST(Physmap, BoardWindowsRegisterWithPartitions)
{
    // A master with partitions is not registered itself.
    std::vector<listed> want = {
        {"firmware", 0x7c0000, true},
        {"config", 0x20000, true},
        {"loader", 0x20000, false},
        {"a2000000.flash", 2 << 20, true},
    };
    EXPECT_EQ(registered(), want);
}

TEST(Physmap, PartitionWritesReachTheChip)
{
    mtd_device* config = find("config");
    ASSERT_NE(config, nullptr);
    erase_info ei{0, config->erasesize, MTD_FAIL_ADDR_UNKNOWN};
    ASSERT_EQ(mtd_erase(config, &ei), 0);
    const u8 data[6] = {'c', 'o', 'n', 'f', 'i', 'g'};
    size_t retlen = 0;
    ASSERT_EQ(mtd_write(config, 2, sizeof data, &retlen, data), 0);
    EXPECT_EQ(std::memcmp(board_flash.data + 0x7c0002, data, sizeof data), 0);
    EXPECT_EQ(board_flash.data[0x7c0000], 0xff);
    mtd_device* loader = find("loader");
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(mtd_write(loader, 0, sizeof data, &retlen, data), -EROFS);
}

TEST(Physmap, ConcatenatedWindowsSpanBothChips)
{
    mtd_device* both = find("a2000000.flash");
    ASSERT_NE(both, nullptr);
    const u8 data[4] = {1, 2, 3, 4};
    size_t retlen = 0;
    ASSERT_EQ(mtd_write(both, (1 << 20) - 2, sizeof data, &retlen, data), 0);
    EXPECT_EQ(concat_flash[0].data[(1 << 20) - 1], 2);
    EXPECT_EQ(concat_flash[1].data[0], 3);
    // "no-unaligned-direct-access": no direct mapping of either window.
    size_t len = 0;
    void* virt = nullptr;
    EXPECT_NE(mtd_point(both, 0, 16, &len, &virt, nullptr), 0);
}

}  // namespace
}  // namespace nortest
