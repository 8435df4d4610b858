// The debugfs view of register maps: the register dump and its file
// positions, the printable blocks, the access rules, the names of the
// directories and the cache-mode switches.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/regmap.h>

#include <string>

#include "lib/debugfs_files.h"
#include "lib/test_support.h"
#include "sim_bus.h"

using namespace regmap_test;

namespace {

std::string read_text(const std::string& path)
{
    char buf[4096];
    ssize_t n = debugfs_files::read_file(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

std::string read_at(const std::string& path, orvek::loff_t pos, size_t count)
{
    orvek::file* f = debugfs_files::open(path.c_str(), orvek::O_RDONLY);
    if (orvek::IS_ERR(f))
        return "error";
    char buf[4096];
    ssize_t n = debugfs_files::read_open(f, buf, count, &pos);
    orvek::__fput_sync(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

bool not_0x10(orvek::device*, unsigned reg) { return reg != 0x10; }

class Debugfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        d.reg_bytes = 1;
        for (unsigned r = 0; r < 0x100; r++)
            if (r < WIN || r >= WIN + WIN_LEN)
                d.direct[r] = r ^ 0x5a;
        orvek::regmap_config c{};
        c.name = "dump";
        c.reg_bits = 8;
        c.val_bits = 8;
        c.max_register = 0xff;
        c.readable_reg = not_0x10;
        map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
        ASSERT_FALSE(orvek::IS_ERR(map));
    }
    void TearDown() override { orvek::regmap_exit(map); }
    sim_device d;
    orvek::regmap* map = nullptr;
};

TEST_F(Debugfs, RegistersListEachPrintableRegisterAsHexLines)
{
    std::string text = read_text("regmap/dummy-dump/registers");
    EXPECT_EQ(text.substr(0, 21), "00: 5a\n01: 5b\n02: 58\n");
    EXPECT_EQ(text.find("10: "), std::string::npos) << "unreadable";
    EXPECT_NE(text.find("0f: 55\n11: 4b\n"), std::string::npos);
    EXPECT_EQ(text.size(), 255u * 7);
}

TEST_F(Debugfs, ReadingFromTheMiddleOfALineStartsWithTheNextLine)
{
    EXPECT_EQ(read_at("regmap/dummy-dump/registers", 3, 14), "01: 5b\n02: 58\n");
    // Past the gap, positions follow the listed lines only.
    EXPECT_EQ(read_at("regmap/dummy-dump/registers", 16 * 7, 7), "11: 4b\n");
}

TEST_F(Debugfs, AnUnreadableRegisterSplitsTheRanges)
{
    EXPECT_EQ(read_text("regmap/dummy-dump/range"), "0-f\n11-ff\n");
}

TEST_F(Debugfs, AccessShowsReadableWritableVolatileAndPrecious)
{
    std::string text = read_text("regmap/dummy-dump/access");
    EXPECT_EQ(text.substr(0, 12), "00: y y y n\n");
    EXPECT_NE(text.find("\n10: n y n n\n"), std::string::npos) << text.substr(0, 200);
}

TEST_F(Debugfs, NameIsTheDriverOrNodev)
{
    EXPECT_EQ(read_text("regmap/dummy-dump/name"), "nodev\n");
    EXPECT_EQ(read_text("regmap/dummy-dump/cache_only"), "error " + std::to_string(-ENOENT)) << "no cache";
}

TEST(DebugfsNames, MapsWithoutDeviceOrNameAreNumberedAndUnlockedMapsHaveNone)
{
    sim_device d;
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    orvek::regmap* a = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    orvek::regmap* b = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(a));
    ASSERT_FALSE(orvek::IS_ERR(b));
    std::vector<int> present;
    for (int i = 0; i < 1000; i++)
        if (read_text("regmap/dummy" + std::to_string(i) + "/name") == "nodev\n")
            present.push_back(i);
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(present[1], present[0] + 1);

    c.name = "nolock";
    c.disable_locking = true;
    orvek::regmap* n = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(n));
    EXPECT_EQ(read_text("regmap/dummy-nolock/name"), "error " + std::to_string(-ENOENT));
    orvek::regmap_exit(n);
    orvek::regmap_exit(b);
    orvek::regmap_exit(a);
}

TEST(DebugfsNames, TheNameFileGivesTheDriverOfTheDevice)
{
    static orvek::device_driver drv{};
    drv.name = "chipdrv";
    orvek::device dev{};
    libtest::init_device(&dev, "chip0");
    dev.driver = &drv;
    sim_device d;
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.name = "ctl";
    orvek::regmap* map = orvek::regmap_init(&dev, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_EQ(read_text("regmap/chip0-ctl/name"), "chipdrv\n");
    EXPECT_EQ(orvek::dev_get_regmap(&dev, "ctl"), map);
    EXPECT_EQ(orvek::dev_get_regmap(&dev, nullptr), map);
    EXPECT_EQ(orvek::dev_get_regmap(&dev, "other"), nullptr);
    orvek::regmap_exit(map);
    EXPECT_EQ(orvek::dev_get_regmap(&dev, nullptr), nullptr);
    dev.driver = nullptr;
    orvek::devres_release_all(&dev);
}

TEST(DebugfsCache, ForcingCacheOnlyWarnsOnceAndClearingItSyncs)
{
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_RBTREE);
    c.name = "modes";
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    libtest::log_capture log;
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_only", "Y", 1), 1);
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_only", "Y", 1), 1);
    EXPECT_EQ(read_text("regmap/dummy-modes/cache_only"), "Y\n");
    size_t first = log.text().find("debugfs cache_only=Y forced");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.text().find("debugfs cache_only=Y forced", first + 1), std::string::npos);

    ASSERT_EQ(orvek::regmap_write(map, 0x05, 0x99), 0);
    EXPECT_TRUE(d.log.empty());
    EXPECT_EQ(read_text("regmap/dummy-modes/cache_dirty"), "Y\n");
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_only", "N", 1), 1);
    EXPECT_NE(log.text().find("debugfs cache_only=N forced: syncing cache"), std::string::npos);
    EXPECT_EQ(d.virt(0x05), 0x99u);
    EXPECT_EQ(read_text("regmap/dummy-modes/cache_dirty"), "N\n");
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_bypass", "maybe", 5), -EINVAL);
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_bypass", "1", 1), 1);
    EXPECT_NE(log.text().find("debugfs cache_bypass=Y forced"), std::string::npos);
    EXPECT_EQ(debugfs_files::write_file("regmap/dummy-modes/cache_bypass", "0", 1), 1);
    EXPECT_NE(log.text().find("debugfs cache_bypass=N forced"), std::string::npos);
    orvek::regmap_exit(map);
}

TEST(DebugfsRange, ARangeFileDumpsItsVirtualRegistersFromZero)
{
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_NONE);
    c.name = "paged";
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    ASSERT_EQ(orvek::regmap_write(map, VIRT + 1, 0x77), 0);
    ASSERT_EQ(orvek::regmap_write(map, VIRT + WIN_LEN, 0x66), 0);
    std::string text = read_text("regmap/dummy-paged/bank");
    EXPECT_EQ(text.substr(0, 16), "000: 00\n001: 77\n");
    EXPECT_NE(text.find("\n010: 66\n"), std::string::npos);
    EXPECT_EQ(text.size(), size_t(PAGES * WIN_LEN * 8));
    orvek::regmap_exit(map);
}

}  // namespace
