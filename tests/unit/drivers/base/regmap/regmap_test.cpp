// Register maps on simulated buses: the message formats, access rules,
// range checks and page selection, the raw, bulk and update paths, and
// random operation sequences on a paged map checked against a model of the
// device and its cache for every cache kind.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/fwnode.h>
#include <orvek/errno.h>
#include <orvek/regmap.h>

#include <random>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "sim_bus.h"

using namespace regmap_test;

namespace {

// Checks register maps from the bytes they send up to long random runs. The first tests use a
// recording bus or plain callbacks and look at message layout, address translation, access tables
// and range checks at creation. The PagedMap fixture then puts a map with a paged window on the
// simulated device and compares exact message sequences. PagedModel reuses that fixture for random
// operations, mirrors each one in a plain map of expected values, and finally compares the device
// with it.
struct format_case {
    int reg_bits, pad_bits, val_bits;
    orvek::regmap_endian reg_endian, val_endian;
    // ORed into the register part of the message one byte at a time, low mask byte first, so its
    // effect does not depend on the register's byte order.
    unsigned long write_flag_mask;
    unsigned reg, val;
    const char* sent;  // nullptr: creation fails with -EINVAL
};

// Flag mask 0x8000 on register 0x1234 gives 12b4: the low mask byte 0x00 meets 0x12, the high byte
// 0x80 meets 0x34. In a packed format, register and value share bytes: 2/6 sends 0x2 << 6 | 0x15 =
// 0x95, and 10/14 sends 0x3ff << 14 | 0x2345 = 0xffe345. The rows without a message are a 24-bit
// little-endian value, a 9-bit value behind a 16-bit register, and a packed format with a
// little-endian register.
const format_case format_cases[] = {
    {8, 0, 8, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x12, 0x34, "1234"},
    {8, 0, 8, orvek::REGMAP_ENDIAN_LITTLE, orvek::REGMAP_ENDIAN_LITTLE, 0, 0x12, 0x34, "1234"},
    {8, 0, 8, orvek::REGMAP_ENDIAN_NATIVE, orvek::REGMAP_ENDIAN_NATIVE, 0x80, 0x12, 0x34, "9234"},
    {16, 0, 16, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x1234, 0xabcd, "1234abcd"},
    {16, 0, 16, orvek::REGMAP_ENDIAN_LITTLE, orvek::REGMAP_ENDIAN_LITTLE, 0, 0x1234, 0xabcd, "3412cdab"},
    {16, 0, 16, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_LITTLE, 0x8000, 0x1234, 0xabcd, "12b4cdab"},
    {24, 0, 24, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x123456, 0xabcdef, "123456abcdef"},
    {24, 0, 24, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_LITTLE, 0, 1, 1, nullptr},
    {32, 0, 32, orvek::REGMAP_ENDIAN_LITTLE, orvek::REGMAP_ENDIAN_BIG, 0, 0x01020304, 0x0a0b0c0d,
     "040302010a0b0c0d"},
    {8, 8, 16, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x05, 0x0102, "05000102"},
    // 12 pad bits: one pad byte and the register shifted by 4 bits.
    {4, 12, 8, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x3, 0x77, "300077"},
    {16, 0, 9, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 1, 1, nullptr},
    // Packed formats.
    {2, 0, 6, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x2, 0x15, "95"},
    {4, 0, 12, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0xa, 0x123, "a123"},
    {7, 0, 9, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x7f, 0x1ff, "ffff"},
    {7, 0, 17, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x01, 0x1abcd, "03abcd"},
    {10, 0, 14, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0x3ff, 0x2345, "ffe345"},
    {12, 0, 20, orvek::REGMAP_ENDIAN_BIG, orvek::REGMAP_ENDIAN_BIG, 0, 0xabc, 0x12345, "abc12345"},
    {4, 0, 12, orvek::REGMAP_ENDIAN_LITTLE, orvek::REGMAP_ENDIAN_BIG, 0, 1, 1, nullptr},
};

TEST(RegmapFormat, MessagesFollowTheWidthsOrdersPaddingAndFlagMasks)
{
    for (const format_case& fc : format_cases) {
        SCOPED_TRACE(testing::Message() << fc.reg_bits << "/" << fc.pad_bits << "/" << fc.val_bits);
        // A new recorder for each row, so the count of one message below concerns this row alone.
        recorder rec;
        orvek::regmap_config c{};
        c.reg_bits = fc.reg_bits;
        c.pad_bits = fc.pad_bits;
        c.val_bits = fc.val_bits;
        c.reg_format_endian = fc.reg_endian;
        c.val_format_endian = fc.val_endian;
        c.write_flag_mask = fc.write_flag_mask;
        orvek::regmap* map = orvek::regmap_init(nullptr, &rec_bus, &rec, &c);
        if (!fc.sent) {
            ASSERT_TRUE(orvek::IS_ERR(map));
            EXPECT_EQ(orvek::PTR_ERR(map), -EINVAL);
            // The map is an error pointer here and must not reach regmap_write or regmap_exit.
            continue;
        }
        ASSERT_FALSE(orvek::IS_ERR(map));
        ASSERT_EQ(orvek::regmap_write(map, fc.reg, fc.val), 0);
        ASSERT_EQ(rec.sent.size(), 1u);
        EXPECT_EQ(rec.sent[0], fc.sent);
        orvek::regmap_exit(map);
    }
}

TEST(RegmapFormat, ReadsCarryTheReadFlagMaskByteByByteFromTheLowByte)
{
    recorder rec;
    orvek::regmap_config c{};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.read_flag_mask = 0x0180;
    orvek::regmap* map = orvek::regmap_init(nullptr, &rec_bus, &rec, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    unsigned v;
    ASSERT_EQ(orvek::regmap_read(map, 0x1200, &v), 0);
    ASSERT_EQ(rec.read_headers.size(), 1u);
    // Register 0x1200 goes out as 12 00. The low mask byte 0x80 is ORed into the first byte and
    // 0x01 into the second, giving 92 01.
    EXPECT_EQ(rec.read_headers[0], "9201");
    orvek::regmap_exit(map);
}

TEST(RegmapFormat, BaseAndDownshiftTranslateTheBusAddress)
{
    recorder rec;
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.reg_base = 0x10;
    c.reg_downshift = 2;
    // With a stride of 4 the two low bits of a valid register are zero, so the downshift by 2
    // loses nothing.
    c.reg_stride = 4;
    orvek::regmap* map = orvek::regmap_init(nullptr, &rec_bus, &rec, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    ASSERT_EQ(orvek::regmap_write(map, 0x8, 0x55), 0);
    EXPECT_EQ(rec.sent.at(0), "0655");  // (8 + 0x10) >> 2
    EXPECT_EQ(orvek::regmap_write(map, 0x6, 1), -EINVAL) << "not on the stride";
    EXPECT_EQ(orvek::regmap_get_reg_stride(map), 4);
    orvek::regmap_exit(map);
}

TEST(RegmapFormat, LittleEndianFirmwarePropertyChoosesTheValueOrder)
{
    static orvek::fwnode_operations ops{};
    // Answers for one property name only, so the little-endian result can only come from this
    // property.
    ops.property_present = [](const orvek::fwnode_handle*, const char* name) {
        return std::string(name) == "little-endian";
    };
    orvek::fwnode_handle node{};
    node.ops = &ops;
    orvek::device dev{};
    libtest::init_device(&dev, "le-dev");
    dev.fwnode = &node;
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 16;
    EXPECT_EQ(orvek::regmap_get_val_endian(&dev, &rec_bus, &c), orvek::REGMAP_ENDIAN_LITTLE);
    // An order set in the config wins over the firmware property, which still says little-endian.
    c.val_format_endian = orvek::REGMAP_ENDIAN_BIG;
    EXPECT_EQ(orvek::regmap_get_val_endian(&dev, &rec_bus, &c), orvek::REGMAP_ENDIAN_BIG);
    // With the order still given in the config, neither a device nor a bus is needed to answer.
    EXPECT_EQ(orvek::regmap_get_val_endian(nullptr, nullptr, &c), orvek::REGMAP_ENDIAN_BIG);
    orvek::devres_release_all(&dev);
}

// A map with plain callbacks and no bus.
std::map<unsigned, unsigned> cb_regs;
int cb_read(void*, unsigned reg, unsigned* val)
{
    *val = cb_regs[reg];
    return 0;
}
int cb_write(void*, unsigned reg, unsigned val)
{
    cb_regs[reg] = val;
    return 0;
}

TEST(RegmapCallbacks, CallbackMapsHaveNoRawAccessAndUseStrideMultiplication)
{
    // The register store is global and shared with the callbacks, so it is emptied before use.
    cb_regs.clear();
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.reg_stride = 3;
    c.reg_read = cb_read;
    c.reg_write = cb_write;
    orvek::regmap* map = orvek::regmap_init(nullptr, nullptr, nullptr, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    // Raw access needs a bus that takes formatted messages. This map has only single-register
    // callbacks, so the bulk write has to be broken into one callback per value.
    EXPECT_FALSE(orvek::regmap_can_raw_write(map));
    unsigned char vals[3] = {1, 2, 3};
    // Stride 3 is no power of two: the alignment test is reg & 2.
    ASSERT_EQ(orvek::regmap_bulk_write(map, 0, vals, 3), 0);
    // The three values land at index times stride: registers 0, 3 and 6.
    EXPECT_EQ(cb_regs[0], 1u);
    EXPECT_EQ(cb_regs[3], 2u);
    EXPECT_EQ(cb_regs[6], 3u);
    EXPECT_EQ(orvek::regmap_raw_write(map, 0, vals, 1), -EINVAL);
    orvek::regmap_exit(map);
}

TEST(RegmapAccess, TablesDecideWritableReadableVolatileAndPrecious)
{
    static const orvek::regmap_range no_write[] = {orvek::regmap_reg_range(0x10, 0x1f)};
    static const orvek::regmap_range readable[] = {orvek::regmap_reg_range(0x00, 0x2f)};
    static const orvek::regmap_range vol[] = {orvek::regmap_reg_range(0x20, 0x20)};
    // A table holds the allowed ranges first and the forbidden ones second. With only a forbidden
    // range, all else is allowed, so just 0x10 to 0x1f refuse writes.
    static const orvek::regmap_access_table wr = {nullptr, 0, no_write, 1};
    static const orvek::regmap_access_table rd = {readable, 1, nullptr, 0};
    static const orvek::regmap_access_table vt = {vol, 1, nullptr, 0};
    static const orvek::regmap_access_table pt = {vol, 1, nullptr, 0};
    sim_device d;
    // The device must split messages the way the map builds them: one register byte, to match
    // reg_bits 8.
    d.reg_bytes = 1;
    orvek::regmap_config c{};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = 0x3f;
    c.cache_type = orvek::REGCACHE_RBTREE;
    c.wr_table = &wr;
    c.rd_table = &rd;
    c.volatile_table = &vt;
    c.precious_table = &pt;
    orvek::regmap* map = orvek::regmap_init(nullptr, &sim_bus, &d, &c);
    ASSERT_FALSE(orvek::IS_ERR(map));
    unsigned v;
    EXPECT_EQ(orvek::regmap_write(map, 0x15, 1), -EIO);
    EXPECT_EQ(orvek::regmap_write(map, 0x40, 1), -EIO) << "above max_register";
    EXPECT_EQ(orvek::regmap_read(map, 0x30, &v), -EIO);
    EXPECT_TRUE(orvek::regmap_volatile(map, 0x20));
    EXPECT_FALSE(orvek::regmap_volatile(map, 0x21));
    EXPECT_TRUE(orvek::regmap_precious(map, 0x20));
    EXPECT_FALSE(orvek::regmap_precious(map, 0x30)) << "not readable";

    // A volatile register goes to the bus on every read; others once.
    int before = d.reads;
    ASSERT_EQ(orvek::regmap_read(map, 0x20, &v), 0);
    ASSERT_EQ(orvek::regmap_read(map, 0x20, &v), 0);
    ASSERT_EQ(orvek::regmap_read(map, 0x21, &v), 0);
    ASSERT_EQ(orvek::regmap_read(map, 0x21, &v), 0);
    // Two reads for the volatile 0x20 and one for 0x21, whose second read is answered by the
    // cache.
    EXPECT_EQ(d.reads - before, 3);
    orvek::regmap_exit(map);
}

TEST(RegmapRanges, InvalidRangesFailCreationWithTheirMessages)
{
    // The initialisers give name, first and last register, selector register, mask and shift, then
    // window start and length. So 0x20, 0x10 is a range that ends before it starts, reported in
    // decimal as 16 < 32.
    struct range_case {
        orvek::regmap_range_cfg r[2];
        // How many of the two ranges take part. The last three cases need both, as their fault
        // lies between them: the second selector 0x85 or window 0x88 falls into 0x80 to 0x9f, or
        // the ranges overlap from 0x90.
        unsigned n;
        const char* message;
    } cases[] = {
        {{{"a", 0x20, 0x10, 0, 1, 0, 0x10, 4}}, 1, "Invalid range 0: 16 < 32"},
        {{{"a", 0x20, 0x200, 0, 1, 0, 0x10, 4}}, 1, "Invalid range 0: 512 > 255"},
        {{{"a", 0x20, 0x30, 0x300, 1, 0, 0x10, 4}}, 1, "Invalid range 0: selector out of map"},
        {{{"a", 0x20, 0x30, 0x1, 1, 0, 0x10, 0}}, 1, "Invalid range 0: window_len 0"},
        {{{"a", 0x80, 0x9f, 0x1, 1, 0, 0x10, 4}, {"b", 0xa0, 0xbf, 0x85, 1, 0, 0x14, 4}},
         2,
         "Range 0: selector for 1 in window"},
        {{{"a", 0x80, 0x9f, 0x1, 1, 0, 0x10, 4}, {"b", 0xa0, 0xbf, 0x2, 1, 0, 0x88, 4}},
         2,
         "Range 0: window for 1 in window"},
        {{{"a", 0x80, 0x9f, 0x1, 1, 0, 0x10, 4}, {"b", 0x90, 0xbf, 0x2, 1, 0, 0x14, 4}},
         2,
         "Failed to add range 1"},
    };
    for (const range_case& rc : cases) {
        SCOPED_TRACE(rc.message);
        libtest::log_capture log;
        recorder rec;
        orvek::regmap_config c{};
        c.reg_bits = 8;
        c.val_bits = 8;
        c.max_register = 0xff;
        c.ranges = rc.r;
        c.num_ranges = rc.n;
        orvek::regmap* map = orvek::regmap_init(nullptr, &rec_bus, &rec, &c);
        ASSERT_TRUE(orvek::IS_ERR(map));
        EXPECT_EQ(orvek::PTR_ERR(map), -EINVAL);
        // All cases return the same error code, so only the logged message shows that the intended
        // check fired.
        EXPECT_NE(log.text().find(rc.message), std::string::npos) << log.text();
    }
}

class PagedMap : public ::testing::Test {
protected:
    void make(orvek::regcache_type type, size_t max_raw_write = 0)
    {
        // Works on a copy of the bus so that a write limit for one test does not leak into others.
        // The copy is a member because the map uses it until TearDown.
        bus = sim_bus;
        // Zero means no limit on the size of a raw write.
        bus.max_raw_write = max_raw_write;
        orvek::regmap_config c = sim_config(type);
        // Needed for register and value pairs to share one message in the multi-register tests.
        c.can_multi_write = true;
        map = orvek::regmap_init(nullptr, &bus, &d, &c);
        ASSERT_FALSE(orvek::IS_ERR(map));
    }
    void TearDown() override
    {
        if (map && !orvek::IS_ERR(map))
            orvek::regmap_exit(map);
    }
    std::vector<std::string> sent() const
    {
        std::vector<std::string> s;
        for (const auto& m : d.log)
            s.push_back(libtest::hex(m.data(), m.size()));
        return s;
    }
    sim_device d;
    orvek::regmap_bus bus{};
    orvek::regmap* map = nullptr;
};

TEST_F(PagedMap, TheSelectorIsWrittenBeforeEachWindowAccess)
{
    make(orvek::REGCACHE_NONE);
    ASSERT_EQ(orvek::regmap_write(map, VIRT + 2 * WIN_LEN + 5, 0xaa), 0);
    // Selector read-modify-write (read, then write page 2), then the data at
    // its window address.
    EXPECT_EQ(sent(), (std::vector<std::string>{"003f02", "0045aa"}));
    EXPECT_EQ(d.paged[2 * WIN_LEN + 5], 0xaau);
    unsigned v;
    d.log.clear();
    ASSERT_EQ(orvek::regmap_read(map, VIRT + 5, &v), 0);
    // Reading page 0 has to switch the selector back from 2. The log holds writes only, so the
    // data read itself does not appear.
    EXPECT_EQ(sent(), (std::vector<std::string>{"003f00"}));
    EXPECT_EQ(v, 0u);
}

TEST_F(PagedMap, ARawWriteAcrossAWindowEndIsSplitPageByPage)
{
    make(orvek::REGCACHE_NONE);
    unsigned char vals[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(orvek::regmap_raw_write(map, VIRT + WIN_LEN - 2, vals, 6), 0);
    // The first two values fill 0x4e and 0x4f of page 0, which is already selected and needs no
    // selector write. The other four start again at 0x40 on page 1.
    EXPECT_EQ(sent(), (std::vector<std::string>{"004e0102", "003f01", "004003040506"}));
    for (unsigned i = 0; i < 6; i++)
        EXPECT_EQ(d.virt(VIRT + WIN_LEN - 2 + i), i + 1);
}

TEST_F(PagedMap, RawWritesRespectTheBusLimitInWholeChunks)
{
    make(orvek::REGCACHE_NONE, 4);
    unsigned char vals[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(orvek::regmap_raw_write(map, 0x00, vals, 10), 0);
    // The limit of 4 counts value bytes, not the two address bytes. Ten values go out as 4, 4 and
    // 2, and each chunk carries its own start address: 0, 4 and 8.
    EXPECT_EQ(sent(), (std::vector<std::string>{"000000010203", "000404050607", "00080809"}));
}

TEST_F(PagedMap, UpdateBitsSendsOnlyAChangeUnlessForced)
{
    make(orvek::REGCACHE_RBTREE);
    ASSERT_EQ(orvek::regmap_write(map, 0x10, 0x0f), 0);
    d.log.clear();
    bool change = true;
    // The register holds 0x0f, so setting bits 0x03 changes nothing and no message is sent. The
    // last argument forces the write.
    ASSERT_EQ(orvek::regmap_update_bits_base(map, 0x10, 0x03, 0x03, &change, false, false), 0);
    EXPECT_FALSE(change);
    EXPECT_TRUE(d.log.empty());
    ASSERT_EQ(orvek::regmap_update_bits_base(map, 0x10, 0x03, 0x03, &change, false, true), 0);
    // A forced write reports a change even though the same 0x0f is sent again.
    EXPECT_TRUE(change);
    EXPECT_EQ(sent(), (std::vector<std::string>{"00100f"}));
    ASSERT_EQ(orvek::regmap_update_bits_base(map, 0x10, 0xf0, 0x50, &change, false, false), 0);
    EXPECT_TRUE(change);
    // (0x0f & ~0xf0) | 0x50 gives 0x5f: bits outside the mask survive.
    EXPECT_EQ(d.last_hex(), "00105f");
    // The result is 1 only if all the tested bits are set: 0x5f contains 0x50 but no bit of 0xa0.
    EXPECT_EQ(orvek::regmap_test_bits(map, 0x10, 0x50), 1);
    EXPECT_EQ(orvek::regmap_test_bits(map, 0x10, 0xa0), 0);
}

TEST_F(PagedMap, AMultiRegisterWriteSendsEveryPagedEntryAtItsWindowAddress)
{
    make(orvek::REGCACHE_NONE);
    // Tells the device to read a message as repeated register and value pairs instead of one start
    // address followed by a block.
    d.pairs = true;
    const orvek::reg_sequence seq[] = {
        {VIRT + 1, 0x11, 0},
        {VIRT + 2, 0x22, 0},
        {VIRT + WIN_LEN + 3, 0x33, 0},
        {VIRT + WIN_LEN + 4, 0x44, 0},
        {0x05, 0x55, 0},
    };
    ASSERT_EQ(orvek::regmap_multi_reg_write(map, seq, 5), 0);
    // Entries share a message until the page has to change. The direct register 0x05 needs no
    // page, so it can ride along with the two entries of page 1.
    EXPECT_EQ(sent(), (std::vector<std::string>{"004111004222", "003f01", "004333004444000555"}));
    for (const auto& e : seq)
        EXPECT_EQ(d.virt(e.reg), e.def) << std::hex << e.reg;
}

TEST_F(PagedMap, AMultiRegisterWriteWithADelayOnTheFirstEntrySendsItAlone)
{
    make(orvek::REGCACHE_NONE);
    d.pairs = true;
    const orvek::reg_sequence seq[] = {{0x01, 0x11, 5}, {0x02, 0x22, 0}, {0x03, 0x33, 0}};
    ASSERT_EQ(orvek::regmap_multi_reg_write(map, seq, 3), 0);
    // The delay has to pass before the next register is written, so the message ends after that
    // entry. The other two have none and stay together.
    EXPECT_EQ(sent(), (std::vector<std::string>{"000111", "000222000333"}));
}

TEST_F(PagedMap, AFailedBlockWriteForgetsEveryRegisterItCarried)
{
    make(orvek::REGCACHE_RBTREE);
    for (unsigned i = 0; i < 4; i++)
        ASSERT_EQ(orvek::regmap_write(map, VIRT + WIN_LEN + i, 0x10 + i), 0);
    unsigned char vals[4] = {0xa0, 0xa1, 0xa2, 0xa3};
    d.fail_data_writes = true;
    // The device refuses the block, so it keeps 0x10 to 0x13. If the cache kept the new values,
    // the reads below would return 0xa0 to 0xa3.
    EXPECT_EQ(orvek::regmap_raw_write(map, VIRT + WIN_LEN, vals, 4), -EIO);
    d.fail_data_writes = false;
    for (unsigned i = 0; i < 4; i++) {
        unsigned v;
        ASSERT_EQ(orvek::regmap_read(map, VIRT + WIN_LEN + i, &v), 0);
        EXPECT_EQ(v, 0x10 + i) << "register " << i << " reads what the device holds";
    }
}

TEST_F(PagedMap, CacheOnlyWritesSendNothingAndMarkTheCacheDirty)
{
    make(orvek::REGCACHE_RBTREE);
    orvek::regcache_cache_only(map, true);
    ASSERT_EQ(orvek::regmap_write(map, 0x07, 0x77), 0);
    unsigned v;
    // Register 8 was never written or read, and the closed bus leaves no way to fetch it.
    EXPECT_EQ(orvek::regmap_read(map, 0x08, &v), -EBUSY) << "not cached";
    ASSERT_EQ(orvek::regmap_read(map, 0x07, &v), 0);
    EXPECT_EQ(v, 0x77u);
    EXPECT_TRUE(d.log.empty());
    orvek::regcache_cache_only(map, false);
    // No regcache_mark_dirty is needed: the write in cache-only mode already recorded that the
    // device is behind.
    ASSERT_EQ(orvek::regcache_sync(map), 0);
    EXPECT_EQ(d.virt(0x07), 0x77u);
}

TEST_F(PagedMap, BulkReadsOfCachedRegistersComeFromTheCache)
{
    make(orvek::REGCACHE_MAPLE);
    const unsigned char vals[3] = {9, 8, 7};
    ASSERT_EQ(orvek::regmap_bulk_write(map, 0x20, vals, 3), 0);
    // Starts the count after the write, so that whatever the write read does not matter.
    d.reads = 0;
    unsigned char back[3] = {};
    ASSERT_EQ(orvek::regmap_bulk_read(map, 0x20, back, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 3), std::vector<unsigned char>(vals, vals + 3));
    unsigned char raw[3] = {};
    // The raw path must also notice that the whole span is cached and leave the bus alone.
    ASSERT_EQ(orvek::regmap_raw_read(map, 0x20, raw, 3), 0);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + 3), std::vector<unsigned char>(vals, vals + 3));
    EXPECT_EQ(d.reads, 0);
}

// Random operations on the paged map, against a model of what every
// register holds.
class PagedModel : public PagedMap, public ::testing::WithParamInterface<orvek::regcache_type> {};

TEST_P(PagedModel, RandomOperationsLeaveTheDeviceEqualToTheModel)
{
    orvek::regcache_type type = GetParam();
    // The limit of 4 is below the largest raw write of 5 values, so chunked sends occur in the
    // run.
    make(type, 4);
    // A fixed seed for each cache kind repeats the same sequence on every run, so a failing step
    // can be reproduced.
    std::mt19937 rng(1234 + unsigned(type));
    std::map<unsigned, unsigned> model;
    // Half of the picks are direct registers up to 0x3d. That keeps them off the selector at 0x3f,
    // which the map itself manages.
    auto pick = [&] {
        if (rng() % 2)
            return unsigned(rng() % 0x3e);
        return VIRT + unsigned(rng() % (PAGES * WIN_LEN));
    };
    // A register that was not written yet counts as 0, the content of a fresh device.
    auto value = [&](unsigned r) { return model.count(r) ? model[r] : 0u; };
    bool cache_only = false;

    for (int step = 0; step < 3000; step++) {
        unsigned r = pick();
        unsigned op = rng() % 9;
        // Failures are injected into data sends outside cache-only mode, on
        // caches that can forget what a failed send carried.
        bool fail = !cache_only && (type == orvek::REGCACHE_RBTREE || type == orvek::REGCACHE_MAPLE) &&
                    rng() % 10 == 0;
        // Set anew in each step. Operations that must succeed switch it off again before they
        // touch the bus.
        d.fail_data_writes = fail;
        switch (op) {
        case 0: {
            unsigned v = rng() % 256;
            int ret = orvek::regmap_write(map, r, v);
            if (ret == 0)
                model[r] = v;
            else
                ASSERT_TRUE(fail);
            break;
        }
        case 1: {
            unsigned mask = rng() % 256, v = rng() % 256;
            int ret = orvek::regmap_update_bits(map, r, mask, v);
            if (ret == 0)
                model[r] = (value(r) & ~mask) | (v & mask);
            else if (ret != -EBUSY || !cache_only) {  // cache-only: an uncached register cannot be read
                ASSERT_TRUE(fail) << ret;
            }
            break;
        }
        case 2: {
            // A raw or bulk write inside the direct registers or one bank.
            unsigned n = 1 + rng() % 5;
            // Moves the start down so that the block ends at 0x3d at the latest. The paged range
            // gets the same treatment at its end, but page borders inside it may be crossed.
            if (r < VIRT && r + n > 0x3e)
                r = 0x3e - n;
            if (r >= VIRT && r + n > VIRT + PAGES * WIN_LEN)
                r = VIRT + PAGES * WIN_LEN - n;
            unsigned char vals[5];
            for (unsigned i = 0; i < n; i++)
                vals[i] = (unsigned char)(rng() % 256);
            int ret = (rng() % 2) ? orvek::regmap_raw_write(map, r, vals, n) : orvek::regmap_bulk_write(map, r, vals, n);
            if (ret == 0) {
                for (unsigned i = 0; i < n; i++)
                    model[r + i] = vals[i];
            } else {
                ASSERT_TRUE(fail);
                // A chunked write may have sent its first chunks.
                for (unsigned i = 0; i < n; i++) {
                    // After a failed block the device decides what the registers hold. Later reads
                    // then also check that the cache dropped the values that did not arrive.
                    if (!cache_only)
                        model[r + i] = d.virt(r + i);
                }
            }
            break;
        }
        case 3: {
            d.fail_data_writes = false;
            unsigned n = 1 + rng() % 6;
            std::vector<orvek::reg_sequence> seq;
            std::map<unsigned, unsigned> chosen;
            for (unsigned i = 0; i < n; i++) {
                unsigned reg = pick();
                // A register picked twice is skipped, so each one has a single expected value. The
                // first pick is always new, so the sequence is not empty.
                if (chosen.count(reg))
                    continue;
                chosen[reg] = rng() % 256;
                seq.push_back({reg, chosen[reg], 0});
            }
            d.pairs = true;
            ASSERT_EQ(orvek::regmap_multi_reg_write(map, seq.data(), int(seq.size())), 0);
            // Switched off at once, because the other operations send blocks, which the device
            // would misread as pairs.
            d.pairs = false;
            for (auto& [reg, v] : chosen)
                model[reg] = v;
            break;
        }
        case 4: {
            unsigned v;
            d.fail_data_writes = false;
            int ret = orvek::regmap_read(map, r, &v);
            if (ret == -EBUSY) {
                // Only a closed bus excuses a missing value. In any other state the read has to
                // succeed and match the model.
                ASSERT_TRUE(cache_only);
                break;
            }
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(v, value(r)) << std::hex << "register " << r << " step " << std::dec << step;
            break;
        }
        case 5:
            // Without a cache there is nowhere to keep writes while the bus is closed.
            if (type == orvek::REGCACHE_NONE)
                break;
            d.fail_data_writes = false;
            cache_only = !cache_only;
            orvek::regcache_cache_only(map, cache_only);
            if (!cache_only) {
                // Leaving cache-only mode must bring over everything that was written meanwhile,
                // which the later reads and the final comparison rely on.
                ASSERT_EQ(orvek::regcache_sync(map), 0);
            }
            break;
        case 6:
            // Dropping in cache-only mode would lose writes the device has not seen yet, though
            // the model already counts them. The flat cache cannot drop at all.
            if (type == orvek::REGCACHE_NONE || type == orvek::REGCACHE_FLAT || cache_only)
                break;
            ASSERT_EQ(orvek::regcache_drop_region(map, r, r + rng() % 8), 0);
            break;
        case 7:
            if (type == orvek::REGCACHE_NONE || cache_only)
                break;
            d.fail_data_writes = false;
            // A full sync on an up-to-date device must not change any value, so the model is left
            // untouched.
            orvek::regcache_mark_dirty(map);
            ASSERT_EQ(orvek::regcache_sync(map), 0);
            break;
        default: {
            unsigned char back[4];
            d.fail_data_writes = false;
            // Keeps all four registers inside their area: direct reads start at 0x3a at most and
            // so end at 0x3d, paged ones start at most four below the end of the range.
            unsigned base = r < VIRT ? (r > 0x3a ? 0x3a : r) : (r > VIRT + PAGES * WIN_LEN - 4 ? VIRT + PAGES * WIN_LEN - 4 : r);
            // Keeps the read within one page. With 16 registers a page, offset 14 would run over
            // the end, so it moves to 10 and ends at 13. Only offsets of 13 and more move, so the
            // start stays in its page.
            if (base >= VIRT && (base - VIRT) % WIN_LEN > WIN_LEN - 4)
                base -= 4;
            int ret = orvek::regmap_bulk_read(map, base, back, 4);
            if (ret == -EBUSY) {
                ASSERT_TRUE(cache_only);
                break;
            }
            ASSERT_EQ(ret, 0);
            for (unsigned i = 0; i < 4; i++)
                ASSERT_EQ(back[i], value(base + i)) << std::hex << base + i;
            break;
        }
        }
    }
    d.fail_data_writes = false;
    // The run may stop while the bus is closed; the writes held back must reach the device before
    // the comparison.
    if (cache_only) {
        orvek::regcache_cache_only(map, false);
        ASSERT_EQ(orvek::regcache_sync(map), 0);
    }
    // Looks at the device itself and not through the map, so a correct cache cannot hide a value
    // that was never sent.
    for (auto& [reg, v] : model)
        EXPECT_EQ(d.virt(reg), v) << std::hex << "register " << reg;
}

// The map without a cache runs too, as the steps that need one skip themselves. It shows that the
// paging and splitting are right on their own.
INSTANTIATE_TEST_SUITE_P(EveryCache, PagedModel,
                         ::testing::Values(orvek::REGCACHE_NONE, orvek::REGCACHE_RBTREE, orvek::REGCACHE_FLAT,
                                           orvek::REGCACHE_MAPLE));

}  // namespace
