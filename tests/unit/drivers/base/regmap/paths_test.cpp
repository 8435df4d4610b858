// The less common paths of a map: asynchronous writes, FIFO registers,
// register patches replayed by sync, and bit-field handles.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/regmap.h>
#include <orvek/slab.h>

#include <string>
#include <vector>

#include "lib/test_support.h"
#include "sim_bus.h"

using namespace regmap_test;

namespace {

// An asynchronous bus that completes each write when the test says so.
struct async_bus_state {
    sim_device dev;
    std::vector<orvek::regmap_async*> pending;
    int result = 0;
};
async_bus_state* async_state;

int async_write(void* ctx, const void* reg, size_t reg_len, const void* val, size_t val_len,
                orvek::regmap_async* a)
{
    if (val)
        sim_gather(ctx, reg, reg_len, val, val_len);
    else
        sim_write(ctx, reg, reg_len);
    async_state->pending.push_back(a);
    return 0;
}

// The bus's own record: the map only needs room for its link and buffer.
orvek::regmap_async* async_alloc()
{
    return static_cast<orvek::regmap_async*>(orvek::kzalloc(64, orvek::GFP_KERNEL));
}

orvek::regmap_bus make_async_bus()
{
    orvek::regmap_bus b = sim_bus;
    b.async_write = async_write;
    b.async_alloc = async_alloc;
    return b;
}

TEST(RegmapAsync, CompletionReportsTheFirstErrorSinceTheLastWait)
{
    async_bus_state st;
    async_state = &st;
    static orvek::regmap_bus bus = make_async_bus();
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    orvek::regmap* map = orvek::regmap_init(nullptr, &bus, &st.dev, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    ASSERT_EQ(orvek::regmap_write_async(map, 0x01, 0x11), 0);
    const unsigned char vals[3] = {1, 2, 3};
    ASSERT_EQ(orvek::regmap_raw_write_async(map, 0x04, vals, 3), 0);
    ASSERT_EQ(st.pending.size(), 2u);
    EXPECT_EQ(st.dev.virt(0x01), 0x11u);
    EXPECT_EQ(st.dev.virt(0x06), 3u);
    orvek::regmap_async_complete_cb(st.pending[0], -EIO);
    orvek::regmap_async_complete_cb(st.pending[1], 0);
    EXPECT_EQ(orvek::regmap_async_complete(map), -EIO);
    EXPECT_EQ(orvek::regmap_async_complete(map), 0) << "cleared by the wait";
    // A finished record is reused.
    ASSERT_EQ(orvek::regmap_write_async(map, 0x02, 0x22), 0);
    EXPECT_TRUE(st.pending[2] == st.pending[0] || st.pending[2] == st.pending[1]);
    orvek::regmap_async_complete_cb(st.pending[2], 0);
    EXPECT_EQ(orvek::regmap_async_complete(map), 0);
    orvek::regmap_exit(map);
}

bool fifo_reg(orvek::device*, unsigned reg) { return reg == 0x20; }

TEST(RegmapNoinc, FifoWritesKeepTheirRegisterAndNeedAVolatileFifoRegister)
{
    sim_device d;
    orvek::regmap_bus bus = sim_bus;
    bus.max_raw_write = 2;
    bus.max_raw_read = 2;
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.max_register = 0xff;
    c.cache_type = orvek::REGCACHE_RBTREE;
    c.volatile_reg = fifo_reg;
    c.writeable_noinc_reg = fifo_reg;
    c.readable_noinc_reg = fifo_reg;
    orvek::regmap* map = orvek::regmap_init(nullptr, &bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(orvek::regmap_noinc_write(map, 0x20, data, 5), 0);
    std::vector<std::string> s;
    for (const auto& m : d.log)
        s.push_back(libtest::hex(m.data(), m.size()));
    EXPECT_EQ(s, (std::vector<std::string>{"00200102", "00200304", "002005"}));
    EXPECT_EQ(orvek::regmap_noinc_write(map, 0x21, data, 1), -EINVAL) << "not volatile";
    EXPECT_EQ(orvek::regmap_noinc_write(map, 0x20, data, 0), -EINVAL);
    unsigned char back[4];
    d.reads = 0;
    ASSERT_EQ(orvek::regmap_noinc_read(map, 0x20, back, 4), 0);
    EXPECT_EQ(d.reads, 2) << "in pieces of max_raw_read";
    orvek::regcache_cache_only(map, true);
    EXPECT_EQ(orvek::regmap_noinc_read(map, 0x20, back, 1), -EBUSY);
    orvek::regmap_exit(map);
}

TEST(RegmapPatch, APatchIsWrittenAtOnceAndAgainByEverySync)
{
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_RBTREE);
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    libtest::log_capture log;
    EXPECT_EQ(orvek::regmap_register_patch(map, nullptr, 0), 0);
    EXPECT_NE(log.text().find("invalid registers number (0)"), std::string::npos);
    log.clear();
    EXPECT_EQ(orvek::regmap_register_patch(map, nullptr, 0), 0);
    EXPECT_EQ(log.text().find("invalid registers number"), std::string::npos) << "warned once";

    const orvek::reg_sequence patch[] = {{0x30, 0xa5, 0}, {0x31, 0x5a, 0}};
    ASSERT_EQ(orvek::regmap_register_patch(map, patch, 2), 0);
    EXPECT_EQ(d.virt(0x30), 0xa5u);
    unsigned v;
    d.direct[0x31] = 0;
    ASSERT_EQ(orvek::regmap_read(map, 0x31, &v), 0);
    EXPECT_EQ(v, 0u) << "the patch bypasses the cache";
    d.direct[0x30] = 0;
    orvek::regcache_mark_dirty(map);
    ASSERT_EQ(orvek::regcache_sync(map), 0);
    EXPECT_EQ(d.virt(0x30), 0xa5u);
    orvek::regmap_exit(map);
}

TEST(RegmapField, FieldsReadAndUpdateTheirBitsOfEachInstance)
{
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_MAPLE);
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    orvek::reg_field rf = {0x10, 2, 4, 3, 2};
    orvek::regmap_field* f = orvek::regmap_field_alloc(map, rf);
    ASSERT_FALSE(orvek::IS_ERR(f));
    d.direct[0x10] = 0xff;
    ASSERT_EQ(orvek::regmap_field_write(f, 0x2), 0);
    EXPECT_EQ(d.virt(0x10), 0xebu);
    unsigned v;
    ASSERT_EQ(orvek::regmap_field_read(f, &v), 0);
    EXPECT_EQ(v, 2u);
    ASSERT_EQ(orvek::regmap_fields_write(f, 2, 0x7), 0);
    EXPECT_EQ(d.virt(0x14), 0x1cu);
    EXPECT_EQ(orvek::regmap_fields_write(f, 3, 1), -EINVAL);
    EXPECT_EQ(orvek::regmap_fields_read(f, 3, &v), -EINVAL);
    EXPECT_EQ(orvek::regmap_field_test_bits(f, 0x2), 1);
    orvek::regmap_field_free(f);

    orvek::regmap_field* fields[2];
    const orvek::reg_field two[] = {orvek::REG_FIELD(0x11, 0, 0), orvek::REG_FIELD(0x11, 7, 7)};
    ASSERT_EQ(orvek::regmap_field_bulk_alloc(map, fields, two, 2), 0);
    ASSERT_EQ(orvek::regmap_field_write(fields[1], 1), 0);
    ASSERT_EQ(orvek::regmap_field_write(fields[0], 1), 0);
    EXPECT_EQ(d.virt(0x11), 0x81u);
    orvek::regmap_field_bulk_free(fields[0]);
    orvek::regmap_exit(map);
}

TEST(RegmapLifetime, AManagedMapGoesWithItsDeviceAndReinitReplacesTheCache)
{
    orvek::device dev{};
    libtest::init_device(&dev, "managed");
    sim_device d;
    orvek::regmap_config c = sim_config(orvek::REGCACHE_RBTREE);
    c.name = "m";
    orvek::regmap* map = orvek::devm_regmap_init(&dev, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_EQ(orvek::dev_get_regmap(&dev, "m"), map);
    EXPECT_TRUE(orvek::regmap_might_sleep(map));
    EXPECT_EQ(orvek::regmap_get_val_bytes(map), 1);

    ASSERT_EQ(orvek::regmap_write(map, 0x05, 0x55), 0);
    d.direct[0x05] = 0x66;
    orvek::regmap_config flat = c;
    flat.cache_type = orvek::REGCACHE_NONE;
    flat.max_register = 0x0f;
    ASSERT_EQ(orvek::regmap_reinit_cache(map, &flat), 0);
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 0x05, &v), 0);
    EXPECT_EQ(v, 0x66u) << "the old cache is gone";
    EXPECT_EQ(orvek::regmap_write(map, 0x10, 1), -EIO) << "the new limit holds";

    orvek::devres_release_all(&dev);
    EXPECT_EQ(orvek::dev_get_regmap(&dev, nullptr), nullptr);
}

TEST(RegmapLifetime, PackedFormatsHaveNoValueSizeOrReads)
{
    recorder rec;
    orvek::regmap_config c{};
    c.reg_bits = 4;
    c.val_bits = 12;
    c.fast_io = true;
    orvek::regmap* map = orvek::regmap_init(nullptr, &rec_bus, &rec, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_EQ(orvek::regmap_get_val_bytes(map), -EINVAL);
    EXPECT_EQ(orvek::regmap_get_max_register(map), -EINVAL);
    EXPECT_FALSE(orvek::regmap_might_sleep(map));
    unsigned v;
    EXPECT_EQ(orvek::regmap_read(map, 1, &v), -EIO);
    orvek::regmap_exit(map);
}

}  // namespace
