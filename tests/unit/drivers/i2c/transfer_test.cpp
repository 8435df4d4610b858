// Raw message transfers: the EEPROM written and read back with combined
// messages, the adapter's quirks, retries after -EAGAIN, a suspended
// adapter, DMA-safe buffers; the generic bus recovery and the mode names.
#include "i2c_model.h"

#include <orvek/bitops.h>
#include <orvek/irqflags.h>
#include <orvek/start.h>

namespace i2c_test {
namespace {

constexpr u16 EEPROM = 0x50;

TEST(I2cTransfer, EepromRoundTripWithCombinedMessages)
{
    model_bus bus;
    eeprom rom;
    bus.devices[EEPROM] = &rom;
    i2c_client client = bus.client(EEPROM);

    // The first byte is the offset in the EEPROM, 0x20, and the seven after it are data. Only
    // eight bytes are sent, so the closing 0 stays out and '?' lands at 0x26.
    char page[9] = {0x20, 'o', 'r', 'v', 'e', 'k', '!', '?', 0};
    EXPECT_EQ(i2c_master_send(&client, page, 8), 8);
    u8 offset = 0x21;
    u8 back[6] = {};
    // The offset write and the read go as one combined transfer. Six bytes from 0x21 reach 0x26,
    // which leaves the pointer at 0x27 for the single read below, where nothing was written.
    i2c_msg msgs[2] = {
        {.addr = EEPROM, .flags = 0, .len = 1, .buf = &offset},
        {.addr = EEPROM, .flags = I2C_M_RD, .len = 6, .buf = back},
    };
    EXPECT_EQ(i2c_transfer(&bus.adap, msgs, 2), 2);
    EXPECT_EQ(memcmp(back, "rvek!?", 6), 0);
    char one;
    EXPECT_EQ(i2c_master_recv(&client, &one, 1), 1);
    EXPECT_EQ(one, 0);  // the pointer moved on past the page

    // Nobody at the address: the adapter's error comes back unchanged.
    i2c_client absent = bus.client(0x51);
    EXPECT_EQ(i2c_master_send(&absent, page, 2), -ENXIO);
}

TEST(I2cTransfer, RefusesBadArguments)
{
    model_bus bus;
    eeprom rom;
    bus.devices[EEPROM] = &rom;
    u8 b = 0;
    i2c_msg msg = {.addr = EEPROM, .flags = 0, .len = 1, .buf = &b};
    EXPECT_EQ(i2c_transfer(&bus.adap, nullptr, 1), -EINVAL);
    EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 0), -EINVAL);
    EXPECT_EQ(bus.calls, 0);
    bus.algo.master_xfer = nullptr;
    EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), -EOPNOTSUPP);
}

struct quirk_case {
    const char* name;
    i2c_adapter_quirks quirks;
    std::vector<std::pair<u16, u16>> msgs;  // (flags, len); addresses EEPROM unless flag 0x8000
    bool refused;
};

// A marker for this table, not a message flag: the test uses it to choose EEPROM + 1 and clears it
// before setting the flags. A row therefore cannot pass a real flag with this bit.
constexpr u16 OTHER_ADDR = 0x8000;

// A limit left at zero is not checked: the plain two-message row sets none and passes. A set limit
// is inclusive: with max_write_len 4 a write of 4 passes and 5 is refused. I2C_AQ_COMB refuses
// three messages even though max_num_msgs is not set.
const quirk_case quirk_cases[] = {
    {"combined: three messages", {.flags = I2C_AQ_COMB}, {{0, 1}, {I2C_M_RD, 1}, {I2C_M_RD, 1}}, true},
    {"combined: two messages", {.flags = I2C_AQ_COMB}, {{0, 1}, {I2C_M_RD, 1}}, false},
    {"first must write", {.flags = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST}, {{I2C_M_RD, 1}, {I2C_M_RD, 1}}, true},
    {"second must read", {.flags = I2C_AQ_COMB | I2C_AQ_COMB_READ_SECOND}, {{0, 1}, {0, 1}}, true},
    {"same address", {.flags = I2C_AQ_COMB | I2C_AQ_COMB_SAME_ADDR}, {{0, 1}, {I2C_M_RD | OTHER_ADDR, 1}}, true},
    {"first too long", {.flags = I2C_AQ_COMB, .max_comb_1st_msg_len = 2}, {{0, 3}, {I2C_M_RD, 1}}, true},
    {"second too long", {.flags = I2C_AQ_COMB, .max_comb_2nd_msg_len = 2}, {{0, 1}, {I2C_M_RD, 3}}, true},
    // A combined pair is checked as a pair: the per-message limits do not apply.
    {"pair past read limit", {.flags = I2C_AQ_COMB, .max_read_len = 2}, {{0, 1}, {I2C_M_RD, 3}}, false},
    {"single past read limit", {.flags = I2C_AQ_COMB, .max_read_len = 2}, {{I2C_M_RD, 3}}, true},
    {"write limit", {.max_write_len = 4}, {{0, 5}}, true},
    {"at write limit", {.max_write_len = 4}, {{0, 4}}, false},
    {"message limit", {.max_num_msgs = 1}, {{0, 1}, {0, 1}}, true},
    {"zero-length read", {.flags = I2C_AQ_NO_ZERO_LEN_READ}, {{I2C_M_RD, 0}}, true},
    {"zero-length write", {.flags = I2C_AQ_NO_ZERO_LEN_WRITE}, {{0, 0}}, true},
    {"zero-length write allowed", {.flags = I2C_AQ_NO_ZERO_LEN_READ}, {{0, 0}}, false},
};

TEST(I2cTransfer, QuirksRefuseBeforeTheBus)
{
    for (const quirk_case& c : quirk_cases) {
        SCOPED_TRACE(c.name);
        model_bus bus;
        // Both addresses have a device, so a refused row fails because of the quirk and not for a
        // missing acknowledge.
        eeprom rom, other;
        bus.devices[EEPROM] = &rom;
        bus.devices[EEPROM + 1] = &other;
        bus.adap.quirks = &c.quirks;
        u8 buf[3][8] = {};
        i2c_msg msgs[3];
        int n = int(c.msgs.size());
        for (int i = 0; i < n; i++)
            msgs[i] = {.addr = u16((c.msgs[i].first & OTHER_ADDR) ? EEPROM + 1 : EEPROM),
                       .flags = u16(c.msgs[i].first & ~OTHER_ADDR),
                       .len = c.msgs[i].second,
                       .buf = buf[i]};
        EXPECT_EQ(i2c_transfer(&bus.adap, msgs, n), c.refused ? -EOPNOTSUPP : n);
        EXPECT_EQ(bus.calls, c.refused ? 0 : 1);
    }
}

// retries counts the attempts after the first. With 2, two -EAGAIN answers lead to success on the
// third call, while three use up all the calls and the last -EAGAIN is returned.
TEST(I2cTransfer, RetriesOnlyAfterEagain)
{
    struct {
        int retries;
        int eagain;
        int expected;
        int calls;
    } cases[] = {
        {0, 0, 1, 1}, {0, 1, -EAGAIN, 1}, {2, 2, 1, 3}, {2, 3, -EAGAIN, 3}, {5, 1, 1, 2},
    };
    for (auto& c : cases) {
        model_bus bus;
        eeprom rom;
        bus.devices[EEPROM] = &rom;
        bus.adap.retries = c.retries;
        bus.eagain_left = c.eagain;
        u8 b = 0;
        i2c_msg msg = {.addr = EEPROM, .flags = 0, .len = 1, .buf = &b};
        EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), c.expected);
        EXPECT_EQ(bus.calls, c.calls);
    }
    // Other errors end the loop at once.
    model_bus bus;
    bus.adap.retries = 3;
    u8 b = 0;
    i2c_msg msg = {.addr = EEPROM, .flags = 0, .len = 1, .buf = &b};
    EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), -ENXIO);
    EXPECT_EQ(bus.calls, 1);
}

TEST(I2cTransfer, SuspendedAdapterRefusesAndReportsOnce)
{
    model_bus bus;
    eeprom rom;
    bus.devices[EEPROM] = &rom;
    set_bit(I2C_ALF_IS_SUSPENDED, &bus.adap.locked_flags);
    u8 b = 0;
    i2c_msg msg = {.addr = EEPROM, .flags = 0, .len = 1, .buf = &b};
    EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), -ESHUTDOWN);
    EXPECT_TRUE(test_bit(I2C_ALF_SUSPEND_REPORTED, &bus.adap.locked_flags));
    i2c_smbus_data data;
    EXPECT_EQ(i2c_smbus_xfer(&bus.adap, EEPROM, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data), -ESHUTDOWN);
    EXPECT_EQ(bus.calls, 0);
    // The bus lock was let go on the way out.
    EXPECT_TRUE(i2c_trylock_bus(&bus.adap, I2C_LOCK_SEGMENT));
    i2c_unlock_bus(&bus.adap, I2C_LOCK_SEGMENT);
}

TEST(I2cTransfer, DmaSafeBuffers)
{
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    i2c_msg wr = {.addr = EEPROM, .flags = 0, .len = 8, .buf = bytes};
    // The second argument is the smallest length that gets a DMA buffer: 8 bytes fall short of 9,
    // but qualify with 8.
    EXPECT_EQ(i2c_get_dma_safe_msg_buf(&wr, 9), nullptr);  // below the threshold
    u8* copy = i2c_get_dma_safe_msg_buf(&wr, 8);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, bytes);
    EXPECT_EQ(memcmp(copy, bytes, 8), 0);
    copy[0] = 0x55;
    i2c_put_dma_safe_msg_buf(copy, &wr, true);  // a write is not copied back
    EXPECT_EQ(bytes[0], 1);

    i2c_msg rd = {.addr = EEPROM, .flags = I2C_M_RD, .len = 8, .buf = bytes};
    u8* fresh = i2c_get_dma_safe_msg_buf(&rd, 1);
    ASSERT_NE(fresh, nullptr);
    // A buffer for a read starts zeroed and not with the message's old bytes: bytes[7] is still 8
    // here.
    EXPECT_EQ(fresh[7], 0);
    fresh[7] = 0x77;
    // The last argument says whether the transfer took place. With false the 0x77 is dropped and
    // bytes[7] stays 8; the same steps with true bring it into the message.
    i2c_put_dma_safe_msg_buf(fresh, &rd, false);  // nothing arrived: nothing copied
    EXPECT_EQ(bytes[7], 8);
    fresh = i2c_get_dma_safe_msg_buf(&rd, 1);
    fresh[7] = 0x77;
    i2c_put_dma_safe_msg_buf(fresh, &rd, true);
    EXPECT_EQ(bytes[7], 0x77);

    // With this flag the message's own buffer is handed out instead of a copy. It is a stack array
    // here, so putting it back must not free it.
    rd.flags |= I2C_M_DMA_SAFE;
    EXPECT_EQ(i2c_get_dma_safe_msg_buf(&rd, 1), bytes);
    i2c_put_dma_safe_msg_buf(bytes, &rd, true);  // its own buffer stays
    // A length of 0 meets a threshold of 0, so the empty message needs its own refusal.
    rd.len = 0;
    EXPECT_EQ(i2c_get_dma_safe_msg_buf(&rd, 0), nullptr);
}

TEST(I2cRecovery, GenericSclRecovery)
{
    // hold is the number of clock pulses before SDA is let go. Nine is the limit: 9 still succeeds
    // on the last pulse, while 10 ends in -EBUSY after nine.
    for (int hold = 0; hold <= 10; hold++) {
        SCOPED_TRACE(hold);
        model_bus bus;
        stuck_bus s;
        s.release_after = hold;
        // The callbacks are static functions and find their stuck_bus through algo_data, so it has
        // to be set before i2c_recover_bus runs.
        bus.adap.algo_data = &s;
        i2c_bus_recovery_info bri = {};
        bri.recover_bus = i2c_generic_scl_recovery;
        bri.get_scl = stuck_bus::get_scl;
        bri.set_scl = stuck_bus::set_scl;
        bri.get_sda = stuck_bus::get_sda;
        bri.set_sda = stuck_bus::set_sda;
        bus.adap.bus_recovery_info = &bri;
        int r = i2c_recover_bus(&bus.adap);
        if (hold <= 9) {
            EXPECT_EQ(r, 0);
            // A bus that was free all along still gets one pulse, because SDA decides the outcome
            // only after a pulse.
            EXPECT_EQ(s.pulses, hold == 0 ? 1 : hold);
        } else {
            EXPECT_EQ(r, -EBUSY);
            EXPECT_EQ(s.pulses, 9);
        }
        EXPECT_EQ(s.sda_lows, s.pulses);
        EXPECT_TRUE(s.scl);  // SCL left released
    }

    // SDA that cannot be read: all nine cycles, and success.
    model_bus bus;
    stuck_bus s;
    bus.adap.algo_data = &s;
    i2c_bus_recovery_info bri = {};
    bri.recover_bus = i2c_generic_scl_recovery;
    bri.get_scl = stuck_bus::get_scl;
    bri.set_scl = stuck_bus::set_scl;
    bri.set_sda = stuck_bus::set_sda;
    bus.adap.bus_recovery_info = &bri;
    EXPECT_EQ(i2c_recover_bus(&bus.adap), 0);
    EXPECT_EQ(s.pulses, 9);

    // SCL held low by someone else: no clocking at all.
    stuck_bus low;
    low.scl_stuck_low = true;
    bus.adap.algo_data = &low;
    EXPECT_EQ(i2c_recover_bus(&bus.adap), -EBUSY);
    EXPECT_EQ(low.pulses, 0);

    bus.adap.bus_recovery_info = nullptr;
    EXPECT_EQ(i2c_recover_bus(&bus.adap), -EBUSY);
}

TEST(I2cCore, FrequencyModeNames)
{
    struct {
        u32 hz;
        const char* name;
    } cases[] = {
        {100000, "Standard Mode (100 kHz)"},    {400000, "Fast Mode (400 kHz)"},
        {1000000, "Fast Mode Plus (1.0 MHz)"},  {1400000, "Turbo Mode (1.4 MHz)"},
        {3400000, "High Speed Mode (3.4 MHz)"}, {5000000, "Ultra Fast Mode (5.0 MHz)"},
        {0, "Unknown Mode"},                    {399999, "Unknown Mode"},
    };
    // Names belong to exact frequencies, without rounding: 399999 is not taken for Fast Mode.
    for (auto& c : cases)
        EXPECT_STREQ(i2c_freq_mode_string(c.hz), c.name);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

TEST(I2cCore, AddressValidityAndEncoding)
{
    // A 7-bit address may be 0x01 to 0x7f, the strict check narrows this to 0x08 to 0x77, and a
    // 10-bit address may be 0 to 0x3ff. The strict value in the 10-bit rows is a filler that the
    // loop does not read.
    struct {
        unsigned addr;
        unsigned short flags;
        int valid;
        int strict;  // 7-bit only
    } cases[] = {
        {0x00, 0, -EINVAL, -EINVAL}, {0x01, 0, 0, -EINVAL},     {0x07, 0, 0, -EINVAL}, {0x08, 0, 0, 0},
        {0x77, 0, 0, 0},             {0x78, 0, 0, -EINVAL},     {0x7f, 0, 0, -EINVAL}, {0x80, 0, -EINVAL, -EINVAL},
        {0x000, I2C_CLIENT_TEN, 0, 0}, {0x3ff, I2C_CLIENT_TEN, 0, 0}, {0x400, I2C_CLIENT_TEN, -EINVAL, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(i2c_check_addr_validity(c.addr, c.flags), c.valid) << c.addr;
        if (!(c.flags & I2C_CLIENT_TEN)) {
            EXPECT_EQ(i2c_check_7bit_addr_validity_strict(u16(c.addr)), c.strict) << c.addr;
        }
    }
    model_bus bus;
    i2c_client client = bus.client(0x50, I2C_CLIENT_TEN);
    // A 10-bit client adds 0xa000 to the address and a slave client 0x1000, so the same 0x50 gives
    // a different value in each role.
    EXPECT_EQ(i2c_encode_flags_to_addr(&client), 0xa050);
    client.flags = I2C_CLIENT_SLAVE;
    EXPECT_EQ(i2c_encode_flags_to_addr(&client), 0x1050);
    client.flags = 0;
    EXPECT_EQ(i2c_encode_flags_to_addr(&client), 0x0050);
}

TEST(I2cCore, MatchIdTakesTheFirstEntryOfTheName)
{
    // The empty name ends the table, since the search is given no length. Of the two equal names
    // the first must win, with driver_data 2.
    const i2c_device_id table[] = {{"24c02", 1}, {"ds1338", 2}, {"ds1338", 3}, {"", 0}};
    model_bus bus;
    i2c_client client = bus.client(0x68);
    strcpy(client.name, "ds1338");
    ASSERT_NE(i2c_match_id(table, &client), nullptr);
    EXPECT_EQ(i2c_match_id(table, &client)->driver_data, 2u);
    strcpy(client.name, "ds13");
    EXPECT_EQ(i2c_match_id(table, &client), nullptr);
    EXPECT_EQ(i2c_match_id(nullptr, &client), nullptr);
    EXPECT_EQ(i2c_match_id(table, nullptr), nullptr);
}

TEST(I2cCore, QuickReadProbeAndDeviceId)
{
    model_bus bus;
    reg_device idp;  // the device-ID responder at 0x7c, indexed by address << 1
    idp.regs[0x50 << 1] = 0x12;
    idp.regs[(0x50 << 1) + 1] = 0x34;
    idp.regs[(0x50 << 1) + 2] = 0x5e;
    eeprom rom;
    bus.devices[0x50] = &rom;
    bus.devices[I2C_ADDR_DEVICE_ID] = &idp;

    EXPECT_EQ(i2c_probe_func_quick_read(&bus.adap, 0x50), 1);
    EXPECT_EQ(i2c_probe_func_quick_read(&bus.adap, 0x51), 0);
    ASSERT_EQ(bus.log[0].size(), 1u);
    EXPECT_EQ(bus.log[0][0].flags, I2C_M_RD);
    EXPECT_TRUE(bus.log[0][0].bytes.empty());

    i2c_client client = bus.client(0x50);
    i2c_device_identity id = {};
    ASSERT_EQ(i2c_get_device_id(&client, &id), 0);
    // The bytes 0x12, 0x34, 0x5e are read as 24 bits: the upper 12 give 0x123, the next 9 give
    // 0x8b and the last 3 give 6.
    EXPECT_EQ(id.manufacturer_id, 0x123);
    EXPECT_EQ(id.part_id, (0x4 << 5) | (0x5e >> 3));
    EXPECT_EQ(id.die_revision, 0x5e & 7);
    const logged_msg& cmd = bus.log.back()[0];
    EXPECT_EQ(cmd.addr, I2C_ADDR_DEVICE_ID);
    EXPECT_EQ(cmd.bytes, std::vector<u8>{0xa0});

    bus.funcs &= ~I2C_FUNC_SMBUS_READ_I2C_BLOCK;
    EXPECT_EQ(i2c_get_device_id(&client, &id), -EOPNOTSUPP);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// Going down with interrupts off: the bus lock is only tried, and the
// atomic handlers run where the adapter has them.
struct atomic_mode {
    // This initialiser runs before the constructor body, so it keeps the state from before the
    // change.
    int saved_state = system_state;
    atomic_mode()
    {
        local_irq_disable();
        system_state = SYSTEM_RESTART;
    }
    // Undoes the two steps in reverse order. As a destructor it also runs when an ASSERT leaves
    // the test early.
    ~atomic_mode()
    {
        system_state = saved_state;
        local_irq_enable();
    }
};

TEST(I2cTransfer, AtomicMode)
{
    // Static because the handler's lambda cannot capture. It is set to 0 separately, since a
    // repeated run in the same process would otherwise start from the old count.
    static int atomic_calls;
    atomic_calls = 0;
    model_bus bus;
    eeprom rom;
    bus.devices[EEPROM] = &rom;
    u8 b = 0;
    i2c_msg msg = {.addr = EEPROM, .flags = 0, .len = 1, .buf = &b};
    i2c_smbus_data data;
    {
        atomic_mode on;
        // No atomic handler: the plain one still runs, after a warning.
        EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), 1);
        EXPECT_EQ(bus.calls, 1);

        // This handler does not touch the model bus, so atomic_calls and bus.calls together tell
        // which way a transfer went.
        bus.algo.master_xfer_atomic = [](i2c_adapter*, i2c_msg*, int num) {
            atomic_calls++;
            return num;
        };
        EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), 1);
        EXPECT_EQ(atomic_calls, 1);
        EXPECT_EQ(bus.calls, 1);
        // SMBus goes through the emulation onto the atomic handler too.
        EXPECT_EQ(i2c_smbus_xfer(&bus.adap, EEPROM, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE, &data), 0);
        EXPECT_EQ(atomic_calls, 2);

        // A held bus is not waited for.
        ASSERT_TRUE(i2c_trylock_bus(&bus.adap, I2C_LOCK_SEGMENT));
        // The lock is held by this very test, so a transfer that waited for it would not come
        // back. Both calls must give up, and atomic_calls stays at 2.
        EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), -EAGAIN);
        EXPECT_EQ(i2c_smbus_xfer(&bus.adap, EEPROM, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE, &data), -EAGAIN);
        i2c_unlock_bus(&bus.adap, I2C_LOCK_SEGMENT);
        EXPECT_EQ(atomic_calls, 2);
    }
    // Running normally again: the plain handler.
    EXPECT_EQ(i2c_transfer(&bus.adap, &msg, 1), 1);
    // The atomic handler is still set; the end of the block above is enough to bring back the
    // plain one.
    EXPECT_EQ(bus.calls, 2);
}

}  // namespace
}  // namespace i2c_test
