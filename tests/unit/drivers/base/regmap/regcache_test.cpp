// Register caches: defaults, reads served from the cache, sync of what
// differs from the defaults, page selectors written again by sync, drops,
// and the block layout of the rbtree and maple caches.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/regmap.h>

#include <string>
#include <vector>

#include "lib/debugfs_files.h"
#include "lib/test_support.h"
#include "sim_bus.h"

using namespace regmap_test;

namespace {

// Runs the same map tests over several cache kinds and compares what callers read with what the
// simulated device received. The fixture creates the map through make(), while the device keeps
// the evidence: a log of sent messages and a count of reads. Tests alter device registers
// directly, so a read that still returns the old value must have come from the cache. The
// standalone tests after the fixture build their own maps, for creation errors and for block
// layouts that belong to one cache kind.
class Cache : public ::testing::TestWithParam<orvek::regcache_type> {
protected:
    // Call it once per test: TearDown exits just the map stored last.
    orvek::regmap* make(const orvek::reg_default* defs = nullptr, unsigned ndefs = 0, const char* name = nullptr)
    {
        orvek::regmap_config c = sim_config(GetParam());
        c.reg_defaults = defs;
        c.num_reg_defaults = ndefs;
        c.name = name;
        map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
        EXPECT_FALSE(orvek::IS_ERR(map));
        return map;
    }
    void TearDown() override
    {
        // A failed regmap_init leaves an error pointer here, not null, so both must be ruled out
        // before the map is released.
        if (map && !orvek::IS_ERR(map))
            orvek::regmap_exit(map);
    }
    // Gives the messages in sending order as hex, so a whole exchange compares in one step: 003f03
    // is the 16-bit register 0x3f followed by the value 0x03.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> s;
        for (const auto& m : d.log)
            s.push_back(libtest::hex(m.data(), m.size()));
        return s;
    }
    sim_device d;
    orvek::regmap* map = nullptr;
};

// Registers 4 to 7 are left out, so register 5 has no default and can reach the cache only through
// a write or a read.
const orvek::reg_default defaults[] = {{0x01, 0x10}, {0x02, 0x20}, {0x03, 0x30}, {0x08, 0x80}};

TEST_P(Cache, ReadsAreServedFromTheCache)
{
    make(defaults, 4);
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 0x02, &v), 0);
    EXPECT_EQ(v, 0x20u) << "the default";
    ASSERT_EQ(orvek::regmap_write(map, 0x05, 0x55), 0);
    d.direct[0x05] = 0;  // changed behind the map
    ASSERT_EQ(orvek::regmap_read(map, 0x05, &v), 0);
    EXPECT_EQ(v, 0x55u);
    EXPECT_EQ(d.reads, 0);
    // The bypassed read skips the cache and sees the 0 planted in the device, which shows that the
    // 0x55 above was the cached value.
    ASSERT_EQ(orvek::regmap_read_bypassed(map, 0x05, &v), 0);
    EXPECT_EQ(v, 0u);
}

TEST_P(Cache, CacheOnlyRefusesTheBusAndSyncWritesWhatChanged)
{
    make(defaults, 4);
    orvek::regcache_cache_only(map, true);
    ASSERT_EQ(orvek::regmap_write(map, 0x02, 0x20), 0);  // equal to the default
    ASSERT_EQ(orvek::regmap_write(map, 0x03, 0x33), 0);
    ASSERT_EQ(orvek::regmap_write(map, VIRT + WIN_LEN + 1, 0x99), 0);
    unsigned char raw[1] = {0};
    // The flat cache is exempt; the other two must report a register they do not hold instead of
    // inventing a value.
    if (GetParam() != orvek::REGCACHE_FLAT) {
        EXPECT_EQ(orvek::regmap_raw_read(map, 0x30, raw, 1), -EBUSY) << "uncached register";
    }
    EXPECT_TRUE(d.log.empty());
    // The bus has to be open again before the sync. Marking the cache dirty then makes the sync
    // compare values with the defaults, as after a device reset.
    orvek::regcache_cache_only(map, false);
    orvek::regcache_mark_dirty(map);
    ASSERT_EQ(orvek::regcache_sync(map), 0);
    // Registers equal to their defaults are not written; the changed ones
    // are.
    EXPECT_EQ(d.virt(0x03), 0x33u);
    EXPECT_EQ(d.virt(VIRT + WIN_LEN + 1), 0x99u);
    ASSERT_FALSE(sent().empty());
    // 000220 would be register 0x0002 written with 0x20, the value that equals its default. The
    // check before the loop makes sure there are messages to search.
    for (const auto& m : sent())
        EXPECT_EQ(m.find("000220"), std::string::npos) << m;
}

TEST_P(Cache, SyncWithoutMarkingDirtyWritesOnlyThePageSelector)
{
    make(defaults, 4);
    ASSERT_EQ(orvek::regmap_write(map, VIRT + 3 * WIN_LEN, 0x42), 0);
    d.direct[SEL] = 0;  // the page was changed behind the cache
    d.log.clear();
    ASSERT_EQ(orvek::regcache_sync(map), 0);
    // The write selected page 3, so the cached selector is 3 and goes out again. The 0x42 is not
    // repeated because the cache is not dirty.
    EXPECT_EQ(sent(), (std::vector<std::string>{"003f03"}));
}

TEST_P(Cache, DropForgetsCachedValues)
{
    make(defaults, 4);
    if (GetParam() == orvek::REGCACHE_FLAT) {
        EXPECT_EQ(orvek::regcache_drop_region(map, 0, 4), -EINVAL);
        return;
    }
    ASSERT_EQ(orvek::regmap_write(map, 0x05, 0x55), 0);
    d.direct[0x05] = 0x66;
    d.direct[0x02] = 0x21;
    // Both ends are included: 2 and 5 are each read from the device afterwards, while 1 still
    // comes from the cache. That gives the two bus reads counted at the end.
    ASSERT_EQ(orvek::regcache_drop_region(map, 0x02, 0x05), 0);
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 0x05, &v), 0);
    EXPECT_EQ(v, 0x66u);
    ASSERT_EQ(orvek::regmap_read(map, 0x02, &v), 0);
    EXPECT_EQ(v, 0x21u);
    ASSERT_EQ(orvek::regmap_read(map, 0x01, &v), 0);
    EXPECT_EQ(v, 0x10u) << "outside the dropped region";
    EXPECT_EQ(d.reads, 2);
}

INSTANTIATE_TEST_SUITE_P(EveryCache, Cache,
                         ::testing::Values(orvek::REGCACHE_RBTREE, orvek::REGCACHE_FLAT, orvek::REGCACHE_MAPLE));

TEST(CacheNone, DefaultsWithoutACacheWarnAndEveryAccessGoesToTheBus)
{
    libtest::log_capture log;
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_NONE);
    c.reg_defaults = defaults;
    c.num_reg_defaults = 4;
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_NE(log.text().find("No cache used with register defaults set!"), std::string::npos);
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 0x01, &v), 0);
    ASSERT_EQ(orvek::regmap_read(map, 0x01, &v), 0);
    EXPECT_EQ(d.reads, 2);
    // The device holds 0 in register 1. Seeing 0 and not the default 0x10 shows that the table is
    // ignored when there is no cache.
    EXPECT_EQ(v, 0u);
    orvek::regmap_exit(map);
}

TEST(CacheDefaults, RegisterDefaultsNeedTheirCountAndTheStride)
{
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_RBTREE);
    c.reg_defaults = defaults;
    // A table without a count is refused, and so is a count without a table in the next step. The
    // config is changed step by step, so each refusal has a single cause.
    EXPECT_EQ(orvek::PTR_ERR(orvek::regmap_init(nullptr, &sim_bus, &d, &c)), -EINVAL);
    c.reg_defaults = nullptr;
    c.num_reg_defaults = 2;
    EXPECT_EQ(orvek::PTR_ERR(orvek::regmap_init(nullptr, &sim_bus, &d, &c)), -EINVAL);
    c.reg_defaults = defaults;
    c.num_reg_defaults = 4;
    c.reg_stride = 2;  // register 1 is off the stride
    EXPECT_EQ(orvek::PTR_ERR(orvek::regmap_init(nullptr, &sim_bus, &d, &c)), -EINVAL);
    // The stride is put back so that the unknown cache type is the only thing left to refuse.
    c.reg_stride = 1;
    c.cache_type = orvek::regcache_type(7);
    EXPECT_EQ(orvek::PTR_ERR(orvek::regmap_init(nullptr, &sim_bus, &d, &c)), -EINVAL);
}

TEST(CacheDefaults, RawDefaultsAreReadBackFromTheHardware)
{
    libtest::log_capture log;
    sim_device d;
    d.direct[0] = 0xa0;
    d.direct[1] = 0xa1;
    d.direct[2] = 0xa2;
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.cache_type = orvek::REGCACHE_MAPLE;
    c.num_reg_defaults_raw = 3;
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_NE(log.text().find("No cache defaults, reading back from HW"), std::string::npos);
    // No max_register is configured; it follows from the three raw defaults, registers 0 to 2.
    EXPECT_EQ(orvek::regmap_get_max_register(map), 2);
    // Creating the map already read the hardware, so the count is taken here and only later reads
    // would change it.
    int reads = d.reads;
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 2, &v), 0);
    EXPECT_EQ(v, 0xa2u);
    EXPECT_EQ(d.reads, reads);
    orvek::regmap_exit(map);
}

// The rbtree's block list, as its debugfs file shows it.
std::string rbtree_blocks(const char* dir)
{
    char buf[1024];
    // The string is built from the returned length, so the buffer needs no terminator. A negative
    // result becomes text, which makes a failing comparison show the error.
    ssize_t n = debugfs_files::read_file((std::string("regmap/") + dir + "/rbtree").c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

TEST(CacheRbtree, NearbyRegistersShareABlockAndDistantOnesDoNot)
{
    sim_device d;
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.max_register = 0xff;
    c.cache_type = orvek::REGCACHE_RBTREE;
    c.name = "rbtree-near";
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    ASSERT_EQ(orvek::regmap_write(map, 0, 1), 0);
    ASSERT_EQ(orvek::regmap_write(map, 20, 2), 0);
    // Register 20 joined the block of register 0, but 80 lies 60 above it and starts a new block.
    // So does 120, which is 40 above 80.
    ASSERT_EQ(orvek::regmap_write(map, 80, 3), 0);
    ASSERT_EQ(orvek::regmap_write(map, 120, 4), 0);
    // Writing below a block extends it downwards and keeps its values.
    ASSERT_EQ(orvek::regmap_write(map, 110, 5), 0);
    std::string text = rbtree_blocks("dummy-rbtree-near");
    // Bounds are hex and lengths decimal: 0x6e to 0x78 is 110 to 120, 11 registers. Cutting at
    // "nodes" leaves the node count 3 at the end.
    EXPECT_EQ(text.substr(0, text.find("nodes")), "0-14 (21)\n50-50 (1)\n6e-78 (11)\n3 ");
    // The moved values and their presence stay with their registers.
    d.direct[120] = d.direct[110] = d.direct[20] = 0;
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 120, &v), 0);
    EXPECT_EQ(v, 4u);
    ASSERT_EQ(orvek::regmap_read(map, 110, &v), 0);
    EXPECT_EQ(v, 5u);
    ASSERT_EQ(orvek::regmap_read(map, 20, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(d.reads, 0);
    // Register 115 lies between 110 and 120, so the block has room for it, but only a presence
    // mark makes a slot count as cached.
    ASSERT_EQ(orvek::regmap_read(map, 115, &v), 0);
    EXPECT_EQ(d.reads, 1) << "inside the block but never cached";
    EXPECT_NE(text.find("3 nodes, 33 registers, average 11 registers, used "), std::string::npos) << text;
    orvek::regmap_exit(map);
}

TEST(CacheMaple, AWriteBetweenTwoArraysMergesThemAndSyncWritesOneBlock)
{
    sim_device d;
    // Register 0x12 is missing, so the defaults form two separate runs until the write below fills
    // the gap.
    const orvek::reg_default defs[] = {{0x10, 1}, {0x11, 2}, {0x13, 4}, {0x14, 5}};
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.max_register = 0xff;
    c.cache_type = orvek::REGCACHE_MAPLE;
    c.reg_defaults = defs;
    c.num_reg_defaults = 4;
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    ASSERT_EQ(orvek::regmap_write(map, 0x12, 3), 0);
    d.log.clear();
    ASSERT_EQ(orvek::regcache_sync(map), 0) << "not dirty: nothing to do";
    EXPECT_TRUE(d.log.empty());
    orvek::regcache_cache_only(map, true);
    // A write in cache-only mode makes the cache dirty by itself, so the sync below has work to
    // do.
    ASSERT_EQ(orvek::regmap_write(map, 0x10, 9), 0);
    orvek::regcache_cache_only(map, false);
    ASSERT_EQ(orvek::regcache_sync(map), 0);
    std::vector<std::string> s;
    for (const auto& m : d.log)
        s.push_back(libtest::hex(m.data(), m.size()));
    // Register 0x0010 is followed by the values of 0x10 to 0x14. Without regcache_mark_dirty, the
    // registers that still equal their defaults are sent as well.
    EXPECT_EQ(s, (std::vector<std::string>{"00100902030405"}));
    orvek::regmap_exit(map);
}

}  // namespace
