// The MPC I2C controller driver against the controller model: the bus
// clock chosen from the tree, messages as bus events (START, address and
// data bytes with their acknowledges, repeated START, STOP), the SMBus block
// read's count byte, and every failure the driver maps to an error, with the
// recovery sequences it writes to the control register.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/board_mpic.h"
#include "support/console_capture.h"

#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/i2c.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

using namespace orvek;

namespace {

constexpr phys_addr_t I2C_BASE = HOST_CCSR_BASE + 0x3000;
constexpr unsigned I2C_SOURCE = 27;
constexpr phys_addr_t GUTS_BASE = HOST_CCSR_BASE + 0xe0000;

// The global utilities' POR device status register 2 (offset 0x14), the
// only one the driver reads.
u32 pordevsr2;
u32 guts_read(void*, u32 offset, unsigned) { return offset == 0x14 ? pordevsr2 : 0; }
void guts_write(void*, u32, unsigned, u32) {}
constexpr host_mmio_ops guts_ops = {guts_read, guts_write};

// A 24C02-like memory: the first byte written sets the pointer, every
// further byte written or read moves it on.
struct eeprom {
    host_i2c_slave hw;
    u8 mem[256];
    u8 ptr;
    bool pointer_next;
};

bool eeprom_start(host_i2c_slave* s, bool read)
{
    auto* e = reinterpret_cast<eeprom*>(s);
    e->pointer_next = !read;
    return true;
}
bool eeprom_write(host_i2c_slave* s, u8 byte)
{
    auto* e = reinterpret_cast<eeprom*>(s);
    if (e->pointer_next)
        e->ptr = byte;
    else
        e->mem[e->ptr++] = byte;
    e->pointer_next = false;
    return true;
}
u8 eeprom_read(host_i2c_slave* s, bool)
{
    auto* e = reinterpret_cast<eeprom*>(s);
    return e->mem[e->ptr++];
}

// Answers a block read with a count byte and then count bytes 0xa0, 0xa1, ...
struct block_device {
    host_i2c_slave hw;
    u8 count;
    unsigned sent;
};

bool block_start(host_i2c_slave* s, bool)
{
    reinterpret_cast<block_device*>(s)->sent = 0;
    return true;
}
bool block_write(host_i2c_slave*, u8) { return true; }
u8 block_read(host_i2c_slave* s, bool)
{
    auto* b = reinterpret_cast<block_device*>(s);
    unsigned n = b->sent++;
    return n == 0 ? b->count : u8(0xa0 + n - 1);
}

// Acknowledges its address and one data byte, then no more.
struct one_byte_sink {
    host_i2c_slave hw;
    unsigned taken;
};

bool sink_start(host_i2c_slave* s, bool)
{
    reinterpret_cast<one_byte_sink*>(s)->taken = 0;
    return true;
}
bool sink_write(host_i2c_slave* s, u8) { return reinterpret_cast<one_byte_sink*>(s)->taken++ == 0; }
u8 sink_read(host_i2c_slave*, bool) { return 0xff; }

one_byte_sink sink = {{0x40, sink_start, sink_write, sink_read, nullptr}, 0};
eeprom rom = {{0x50, eeprom_start, eeprom_write, eeprom_read, nullptr}, {}, 0, false};
block_device blk = {{0x30, block_start, block_write, block_read, nullptr}, 0, 0};

using mpic = test_support::board_mpic;

class MpcI2c : public ::testing::Test {
public:
    static inline host_i2c model;
    platform_device* pdev = nullptr;
    i2c_adapter* adap = nullptr;
    std::string probe_log;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(mpic::start({I2C_SOURCE}));
        ASSERT_EQ(host_mmio_register(GUTS_BASE, 0x1000, &guts_ops, nullptr), 0);
        host_i2c_attach(&model, &rom.hw);
        host_i2c_attach(&model, &blk.hw);
        host_i2c_attach(&model, &sink.hw);
    }
    static void TearDownTestSuite()
    {
        host_mmio_unregister(GUTS_BASE);
        mpic::stop({I2C_SOURCE});
    }

    // Brings up the controller described by the named node on a freshly
    // reset model.
    void bring_up(const char* node, u32 pvr = 0x80211051, u32 svr = 0x80e40010)
    {
        ASSERT_EQ(host_i2c_init(&model, I2C_BASE, host_board_mpic(), I2C_SOURCE), 0);
        host_cpu_pvr = pvr;
        host_cpu_svr = svr;
        device_node* np = of_find_node_by_path((std::string("/soc@e0000000/") + node).c_str());
        ASSERT_NE(np, nullptr) << node;
        test_support::console_capture log;
        pdev = of_platform_device_create(np, nullptr, nullptr);
        probe_log = test_support::console_text;
        ASSERT_NE(pdev, nullptr) << node;
        ASSERT_NE(pdev->dev.driver, nullptr) << probe_log;
        for (int nr = 0; nr < 64 && !adap; nr++) {
            i2c_adapter* a = i2c_get_adapter(nr);
            if (a && a->dev.parent == &pdev->dev)
                adap = a;
            else if (a)
                i2c_put_adapter(a);
        }
        ASSERT_NE(adap, nullptr);
        host_i2c_clear_log(&model);
        memset(rom.mem, 0, sizeof rom.mem);
        rom.ptr = 0;
    }

    void TearDown() override
    {
        if (adap)
            i2c_put_adapter(adap);
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        host_mmio_unregister(I2C_BASE);
        host_cpu_pvr = 0x80211051;
        host_cpu_svr = 0x80e40010;
    }

    std::string events() const { return model.events; }
    std::vector<u8> cr_log() const { return {model.cr_log, model.cr_log + model.cr_log_len}; }
};

// The nine START/repeated-START pairs, then STOP and the module off.
std::vector<u8> plain_recovery()
{
    std::vector<u8> v;
    for (int i = 0; i < 9; i++)
        v.insert(v.end(), {0x00, 0xa0, 0xa4});
    v.insert(v.end(), {0x80, 0x00});
    return v;
}

std::string hex(const std::vector<u8>& v)
{
    std::string s;
    char b[4];
    for (u8 x : v) {
        snprintf(b, sizeof b, " %02x", x);
        s += b;
    }
    return s;
}

bool ends_with(const std::vector<u8>& v, const std::vector<u8>& tail)
{
    return v.size() >= tail.size() && std::equal(tail.begin(), tail.end(), v.end() - long(tail.size()));
}

struct clock_case {
    const char* node;
    u32 pvr, svr, pordevsr2;
    u8 fdr, dfsrr;
    const char* log;  // expected in the probe log, or null for no clock line
    int timeout;      // ticks
};

TEST_F(MpcI2c, ClockAndTimeoutFollowTheTree)
{
    const clock_case cases[] = {
        // 400 MHz / 100 kHz / 2 = 2000: the entry 2048.
        {"i2c@3000", 0x80211051, 0x80e40010, 0, 0x2f, 0x01, "clock 97656 Hz (dfsrr=1 fdr=47)", 100},
        // A core outside the e500 family has no prescaler: 4000 -> 4096.
        {"i2c@3000", 0x80040000, 0x80e40010, 0, 0x33, 0x01, "clock 97656 Hz (dfsrr=1 fdr=51)", 100},
        // An early MPC85xx SoC (with the encryption bit) has none either.
        {"i2c@3000", 0x80200010, 0x80380010, 0, 0x33, 0x01, "clock 97656 Hz (dfsrr=1 fdr=51)", 100},
        // The MPC8533 and MPC8544 take 3 when the POR status says so:
        // 1333 -> 1408.
        {"i2c@3000", 0x80211051, 0x80340010, 0x20, 0x09, 0x16, "clock 94696 Hz (dfsrr=22 fdr=9)", 100},
        {"i2c@3000", 0x80211051, 0x80340110, 0xffffffdf, 0x2f, 0x01, "clock 97656 Hz (dfsrr=1 fdr=47)", 100},
        // 500 -> 512; "fsl,timeout" of 10 ms is one tick, raised to five.
        {"fast@3000", 0x80211051, 0x80e40010, 0, 0x27, 0x01, "clock 390625 Hz (dfsrr=1 fdr=39)", 5},
        // No clock: the legacy divider, nothing logged; the newer timeout
        // property wins over the older.
        {"legacy@3000", 0x80211051, 0x80e40010, 0, 0x31, 0x10, nullptr, 20},
        // "fsl-i2c" alone without "dfsrr", and a preserved clock: untouched.
        {"nodfsrr@3000", 0x80211051, 0x80e40010, 0, 0x00, 0x00, nullptr, 100},
        {"preserve@3000", 0x80211051, 0x80e40010, 0, 0x00, 0x00, nullptr, 100},
        // Beyond the table's ends: the largest and the smallest divider.
        {"slow@3000", 0x80211051, 0x80e40010, 0, 0x1f, 0x01, "clock 3255 Hz (dfsrr=1 fdr=31)", 100},
        {"quick@3000", 0x80211051, 0x80e40010, 0, 0x20, 0x01, "clock 1250000 Hz (dfsrr=1 fdr=32)", 100},
    };
    for (const clock_case& c : cases) {
        SCOPED_TRACE(c.node);
        pordevsr2 = c.pordevsr2;
        bring_up(c.node, c.pvr, c.svr);
        EXPECT_EQ(model.fdr, c.fdr);
        EXPECT_EQ(model.dfsrr, c.dfsrr);
        if (c.log) {
            EXPECT_NE(probe_log.find(c.log), std::string::npos) << probe_log;
        } else {
            EXPECT_EQ(probe_log.find("clock "), std::string::npos) << probe_log;
        }
        EXPECT_EQ(adap->timeout, c.timeout);
        std::string timeout = "timeout " + std::to_string(c.timeout * 10000) + " us";
        EXPECT_NE(probe_log.find(timeout), std::string::npos) << probe_log;
        EXPECT_EQ(std::string(adap->name), std::string("MPC adapter (") + c.node + ")");
        EXPECT_EQ(i2c_get_functionality(adap), 0x0fff8009u);
        TearDown();
        pdev = nullptr;
        adap = nullptr;
    }
}

TEST_F(MpcI2c, WriteReadAndCombinedMessages)
{
    bring_up("i2c@3000");
    u8 out[] = {0x10, 0xde, 0xad, 0xbe};
    i2c_msg w = {0x50, 0, sizeof out, out};
    EXPECT_EQ(i2c_transfer(adap, &w, 1), 1);
    EXPECT_EQ(events(), "S Aa0+ W10+ Wde+ Wad+ Wbe+ P ");
    EXPECT_EQ(rom.mem[0x10], 0xde);
    EXPECT_EQ(rom.mem[0x12], 0xbe);

    host_i2c_clear_log(&model);
    u8 ptr = 0x10, in[3] = {};
    i2c_msg comb[] = {{0x50, 0, 1, &ptr}, {0x50, I2C_M_RD, 3, in}};
    EXPECT_EQ(i2c_transfer(adap, comb, 2), 2);
    // The last byte read gets no acknowledge and no byte is clocked after it.
    EXPECT_EQ(events(), "S Aa0+ W10+ Sr Aa1+ Rde+ Rad+ Rbe- P ");
    EXPECT_EQ(in[0], 0xde);
    EXPECT_EQ(in[2], 0xbe);
    EXPECT_FALSE(model.sr & 0x20) << "bus left busy";
}

TEST_F(MpcI2c, EdgeLengths)
{
    bring_up("i2c@3000");
    // A write of no bytes is the address alone, then STOP.
    i2c_msg z = {0x50, 0, 0, nullptr};
    EXPECT_EQ(i2c_transfer(adap, &z, 1), 1);
    EXPECT_EQ(events(), "S Aa0+ P ");

    // A one-byte read is not acknowledged: TXAK goes out before the
    // dummy read that starts it.
    host_i2c_clear_log(&model);
    rom.ptr = 0x10;
    rom.mem[0x10] = 0xde;
    u8 one = 0;
    i2c_msg r = {0x50, I2C_M_RD, 1, &one};
    EXPECT_EQ(i2c_transfer(adap, &r, 1), 1);
    EXPECT_EQ(events(), "S Aa1+ Rde- P ");
    EXPECT_EQ(one, 0xde);
    std::vector<u8> cr = cr_log();
    EXPECT_TRUE(std::find(cr.begin(), cr.end(), u8(0xe8)) != cr.end()) << "TXAK without MTX";
}

struct block_case {
    u8 count;
    int result;
    const char* events;  // found in the bus events
};

TEST_F(MpcI2c, BlockReadCounts)
{
    bring_up("i2c@3000");
    const block_case cases[] = {
        // A bad count is seen only once the read that starts the next
        // byte is done: that byte is still clocked before STOP.
        {0, -EPROTO, "S A60+ W07+ Sr A61+ R00+ Ra0+ P "},
        // Count 1: TXAK right after the count byte.
        {1, 0, "S A60+ W07+ Sr A61+ R01+ Ra0- P "},
        // Count 32: every byte but the last acknowledged.
        {32, 0, "Rbe+ Rbf- P "},
        {33, -EPROTO, "S A60+ W07+ Sr A61+ R21+ Ra0+ P "},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(int(c.count));
        host_i2c_clear_log(&model);
        blk.count = c.count;
        i2c_smbus_data data;
        memset(&data, 0x55, sizeof data);
        s32 ret = i2c_smbus_xfer(adap, 0x30, 0, I2C_SMBUS_READ, 0x07, I2C_SMBUS_BLOCK_DATA, &data);
        EXPECT_EQ(ret, c.result);
        EXPECT_NE(events().find(c.events), std::string::npos) << events();
        if (ret == 0) {
            EXPECT_EQ(data.block[0], c.count);
            EXPECT_EQ(data.block[c.count], u8(0xa0 + c.count - 1));
            EXPECT_EQ(data.block[c.count + 1], 0x55) << "written past the block";
        }
    }
}

struct nak_case {
    u16 addr;
    const char* events;
};

TEST_F(MpcI2c, NoAcknowledgeIsNxioWithoutRecovery)
{
    bring_up("i2c@3000");
    const nak_case cases[] = {
        // Nobody at the address.
        {0x51, "S Aa2- P "},
        // A device that stops taking bytes: the transfer ends at the byte.
        {0x40, "S A80+ W01+ W02- P "},
    };
    for (const nak_case& c : cases) {
        SCOPED_TRACE(c.addr);
        host_i2c_clear_log(&model);
        u8 out[] = {1, 2, 3};
        i2c_msg m = {c.addr, 0, sizeof out, out};
        EXPECT_EQ(i2c_transfer(adap, &m, 1), -ENXIO);
        EXPECT_EQ(events(), c.events);
        // STOP straight after the refused byte, no recovery.
        std::vector<u8> cr = cr_log();
        EXPECT_EQ(cr.back(), 0x80);
        EXPECT_EQ(std::count(cr.begin(), cr.end(), u8(0xa4)), 0) << hex(cr);
    }
}

TEST_F(MpcI2c, ArbitrationLossRecoversTheBus)
{
    bring_up("i2c@3000");
    model.lose_at = 2;
    u8 out[] = {1, 2, 3};
    i2c_msg m = {0x50, 0, sizeof out, out};
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -EAGAIN);
    EXPECT_TRUE(ends_with(cr_log(), plain_recovery()));
    EXPECT_FALSE(model.sr & 0x20);
    // The bus works again afterwards.
    model.lose_at = 0;
    host_i2c_clear_log(&model);
    EXPECT_EQ(i2c_transfer(adap, &m, 1), 1);
    EXPECT_EQ(events(), "S Aa0+ W01+ W02+ W03+ P ");
}

TEST_F(MpcI2c, ErratumRecoveryAfterArbitrationLoss)
{
    bring_up("erratum@3000");
    model.lose_at = 1;
    u8 b = 0;
    i2c_msg m = {0x50, 0, 1, &b};
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -EAGAIN);
    // Enable as master; on the lost arbitration the reserved-bit sequence
    // with one byte clocked, then STOP.
    EXPECT_TRUE(ends_with(cr_log(), {0x80, 0xa0, 0x00, 0x22, 0xa2, 0x82})) << events() << hex(cr_log());
    EXPECT_FALSE(model.sr & 0x20);

    // Without a lost arbitration: START, one byte clocked, STOP.
    model.lose_at = 0;
    model.status_lags = true;
    host_i2c_clear_log(&model);
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -EIO);
    EXPECT_TRUE(ends_with(cr_log(), {0x80, 0xa0, 0x80})) << events() << hex(cr_log());
    EXPECT_FALSE(model.sr & 0x20);
    model.status_lags = false;
}

TEST_F(MpcI2c, StalledByteTimesOut)
{
    bring_up("fast@3000");
    model.stalled = true;
    u8 b = 0;
    i2c_msg m = {0x50, 0, 1, &b};
    unsigned long start = jiffies;
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -ETIMEDOUT);
    EXPECT_GE(long(jiffies - start), 5L);
    EXPECT_TRUE(ends_with(cr_log(), plain_recovery()));
    model.stalled = false;
}

TEST_F(MpcI2c, CompletionMissingAfterInterruptIsEio)
{
    bring_up("i2c@3000");
    model.status_lags = true;
    u8 b = 0;
    i2c_msg m = {0x50, 0, 1, &b};
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -EIO);
    EXPECT_TRUE(ends_with(cr_log(), plain_recovery()));
    model.status_lags = false;
}

TEST_F(MpcI2c, BusHeldBusyIsEioAfterOneSecond)
{
    bring_up("i2c@3000");
    model.held_busy = true;
    model.sr |= 0x20;
    u8 b = 0;
    i2c_msg m = {0x50, 0, 1, &b};
    unsigned long start = jiffies;
    EXPECT_EQ(i2c_transfer(adap, &m, 1), -EIO);
    EXPECT_GE(long(jiffies - start), 100L);
    model.held_busy = false;
}

}  // namespace
