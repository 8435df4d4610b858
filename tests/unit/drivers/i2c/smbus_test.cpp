// SMBus transactions over plain I2C messages: every protocol in both
// directions, with and without PEC, against what the register device saw
// on the wire; the refusals and error paths; the client calls.
#include "i2c_model.h"

#include ORVEK_I2C_PEC_VECTORS

namespace i2c_test {
namespace {

// On the wire the address byte is this value shifted left by one plus the read bit: 0x54 for a
// write, 0x55 for a read.
constexpr u16 REG = 0x2a;

// Holds i2c_smbus_pec and ref_crc8 to the same vectors. The protocol test below takes its expected
// PEC bytes from ref_crc8 and relies on this check.
TEST(I2cSmbusPec, MatchesCrcmodAndContinues)
{
    for (const pec_vector& v : pec_vectors) {
        std::vector<u8> bytes(v.bytes, v.bytes + v.len);
        EXPECT_EQ(i2c_smbus_pec(0, v.bytes, v.len), v.crc) << "length " << v.len;
        EXPECT_EQ(ref_crc8(bytes), v.crc) << "length " << v.len;
        // Continuing from a partial CRC gives the CRC of the whole.
        unsigned half = v.len / 2;
        // The inner result is the starting value of the outer call. A one-byte vector gives half
        // 0, so a call over no bytes has to return its starting value.
        EXPECT_EQ(i2c_smbus_pec(i2c_smbus_pec(0, v.bytes, half), v.bytes + half, v.len - half), v.crc);
    }
}

// One expected message. The PEC byte and the PEC and DMA-safe flags are left out, because the test
// adds or masks them itself; one row thus serves both runs.
struct wire_msg {
    u16 flags;
    std::vector<u8> bytes;  // written bytes; for a read only the size counts
};

struct protocol_case {
    const char* name;
    int protocol;
    char rw;
    std::vector<u8> in;  // word: low, high; byte: one; blocks: block[0..]
    std::vector<wire_msg> wire;
    std::vector<u8> out;  // byte, word low/high, or block[0..]
};

// Register 0x10 on holds 0x73, 0x7a, 0x81, 0x88, ...; register 0 holds 3.
const protocol_case protocol_cases[] = {
    {"quick write", I2C_SMBUS_QUICK, I2C_SMBUS_WRITE, {}, {{0, {}}}, {}},
    {"quick read", I2C_SMBUS_QUICK, I2C_SMBUS_READ, {}, {{I2C_M_RD, {}}}, {}},
    {"byte write", I2C_SMBUS_BYTE, I2C_SMBUS_WRITE, {}, {{0, {0x10}}}, {}},
    {"byte read", I2C_SMBUS_BYTE, I2C_SMBUS_READ, {}, {{I2C_M_RD, {0}}}, {0x03}},
    {"byte data write", I2C_SMBUS_BYTE_DATA, I2C_SMBUS_WRITE, {0xab}, {{0, {0x10, 0xab}}}, {}},
    {"byte data read", I2C_SMBUS_BYTE_DATA, I2C_SMBUS_READ, {}, {{0, {0x10}}, {I2C_M_RD, {0}}}, {0x73}},
    {"word write", I2C_SMBUS_WORD_DATA, I2C_SMBUS_WRITE, {0xef, 0xbe}, {{0, {0x10, 0xef, 0xbe}}}, {}},
    {"word read", I2C_SMBUS_WORD_DATA, I2C_SMBUS_READ, {}, {{0, {0x10}}, {I2C_M_RD, {0, 0}}}, {0x73, 0x7a}},
    {"process call", I2C_SMBUS_PROC_CALL, I2C_SMBUS_WRITE, {0x34, 0x12},
     {{0, {0x10, 0x34, 0x12}}, {I2C_M_RD, {0, 0}}}, {0x34, 0x12}},
    {"block write", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_WRITE, {3, 1, 2, 3}, {{0, {0x10, 3, 1, 2, 3}}}, {}},
    {"block read", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_READ, {},
     {{0, {0x10}}, {I2C_M_RD | I2C_M_RECV_LEN, {0, 0, 0, 0, 0}}}, {4, 0x73, 0x7a, 0x81, 0x88}},
    {"block process call", I2C_SMBUS_BLOCK_PROC_CALL, I2C_SMBUS_WRITE, {2, 9, 8},
     {{0, {0x10, 2, 9, 8}}, {I2C_M_RD | I2C_M_RECV_LEN, {0, 0, 0, 0, 0}}}, {4, 2, 9, 8, 0x88}},
    {"i2c block write", I2C_SMBUS_I2C_BLOCK_DATA, I2C_SMBUS_WRITE, {3, 5, 6, 7}, {{0, {0x10, 5, 6, 7}}}, {}},
    {"i2c block read", I2C_SMBUS_I2C_BLOCK_DATA, I2C_SMBUS_READ, {3}, {{0, {0x10}}, {I2C_M_RD, {0, 0, 0}}},
     {3, 0x73, 0x7a, 0x81}},
};

// Loads the caller's data from c.in. An empty in leaves it all zero, as for the byte write, where
// the byte sent is the command itself, 0x10.
void fill_data(const protocol_case& c, i2c_smbus_data* data)
{
    memset(data, 0, sizeof(*data));
    if (c.protocol == I2C_SMBUS_WORD_DATA || c.protocol == I2C_SMBUS_PROC_CALL) {
        // The low byte comes first: {0xef, 0xbe} becomes the word 0xbeef and must go out as 0xef,
        // 0xbe.
        if (!c.in.empty())
            data->word = u16(c.in[0] | c.in[1] << 8);
    } else if (c.protocol == I2C_SMBUS_BYTE_DATA) {
        if (!c.in.empty())
            data->byte = c.in[0];
    } else {
        // Block rows start with the count: {3, 1, 2, 3} puts 3 in block[0] and the data behind it.
        // An I2C block read gives only the count, as the length wanted.
        for (size_t i = 0; i < c.in.size(); i++)
            data->block[i] = c.in[i];
    }
}

void check_result(const protocol_case& c, const i2c_smbus_data& data)
{
    if (c.out.empty())
        return;
    switch (c.protocol) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        EXPECT_EQ(data.byte, c.out[0]);
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        EXPECT_EQ(data.word, c.out[0] | c.out[1] << 8);
        break;
    default:
        EXPECT_EQ(std::vector<u8>(data.block, data.block + c.out.size()), c.out);
    }
}

TEST(I2cSmbusEmulation, EveryProtocolWithAndWithoutPec)
{
    for (bool pec : {false, true}) {
        for (const protocol_case& c : protocol_cases) {
            SCOPED_TRACE(std::string(c.name) + (pec ? " with PEC" : ""));
            model_bus bus;
            reg_device dev;
            // These two protocols carry no PEC byte even when the caller asks for one, so the
            // device is told not to expect it. The request flag is still passed and is checked on
            // the messages below.
            dev.pec = pec && c.protocol != I2C_SMBUS_QUICK && c.protocol != I2C_SMBUS_I2C_BLOCK_DATA;
            bus.devices[REG] = &dev;
            i2c_smbus_data data;
            fill_data(c, &data);
            u8 cmd = 0x10;
            s32 r = i2c_smbus_xfer(&bus.adap, REG, pec ? I2C_CLIENT_PEC : 0, c.rw, cmd, c.protocol,
                                   c.protocol == I2C_SMBUS_QUICK ? nullptr : &data);
            ASSERT_EQ(r, 0);
            // A write followed by a read must reach the adapter as one transfer of two messages,
            // so the log has a single entry then too.
            ASSERT_EQ(bus.log.size(), 1u);
            const std::vector<logged_msg>& got = bus.log[0];
            ASSERT_EQ(got.size(), c.wire.size());
            std::vector<u8> wire;
            for (size_t i = 0; i < got.size(); i++) {
                bool last = i + 1 == got.size();
                std::vector<u8> want = c.wire[i].bytes;
                EXPECT_EQ(got[i].addr, REG);
                // I2C_M_DMA_SAFE describes the buffer and not the bus traffic, so it is masked
                // out. The PEC flag is expected on all messages of the transfer.
                EXPECT_EQ(got[i].flags & ~I2C_M_DMA_SAFE, c.wire[i].flags | (pec ? I2C_CLIENT_PEC : 0)) << i;
                wire.push_back(u8(REG << 1 | (got[i].flags & I2C_M_RD)));
                if (got[i].flags & I2C_M_RD) {
                    EXPECT_EQ(got[i].bytes.size(), want.size() + (dev.pec && last)) << i;
                } else {
                    std::vector<u8> covered = wire;
                    covered.insert(covered.end(), want.begin(), want.end());
                    // The sender adds a PEC byte only when the transfer is a single write; in a
                    // write-read pair it comes with the read. For the byte data write it covers
                    // 0x54, 0x10, 0xab. covered is filled before the push, so the PEC does not
                    // cover itself.
                    if (dev.pec && got.size() == 1)
                        want.push_back(ref_crc8(covered));
                    EXPECT_EQ(got[i].bytes, want) << i;
                }
                wire.insert(wire.end(), got[i].bytes.begin(), got[i].bytes.end());
            }
            if (dev.pec && !(got.back().flags & I2C_M_RD)) {
                EXPECT_EQ(dev.last_write_pec_ok, 1);
            }
            check_result(c, data);

            // A PEC byte damaged on the way is refused.
            if (dev.pec && (got.back().flags & I2C_M_RD)) {
                dev.corrupt_pec = true;
                // A block process call replaces its input with the answer, so the data is loaded
                // again before the second transfer.
                fill_data(c, &data);
                EXPECT_EQ(i2c_smbus_xfer(&bus.adap, REG, I2C_CLIENT_PEC, c.rw, cmd, c.protocol, &data), -EBADMSG);
            }
        }
    }
}

struct error_case {
    const char* name;
    int protocol;
    char rw;
    int block0;        // data->block[0], or -1 for no data at all
    int device_count;  // what a block read answers as count
    int short_count;   // messages the adapter reports done, -1 all
    bool present;      // the device acknowledges its address
    int expected;
    bool reaches_bus;
};

// Block counts go up to 32, so 33 is the first one refused. A count of 0 is refused for a block
// write but accepted as a device's answer to a block read. A bad count from the device shows only
// during the transfer, so those rows use the bus.
const error_case error_cases[] = {
    {"block write of 33", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_WRITE, 33, 4, -1, true, -EINVAL, false},
    {"block write of 0", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_WRITE, 0, 4, -1, true, -EINVAL, false},
    {"i2c block read of 0", I2C_SMBUS_I2C_BLOCK_DATA, I2C_SMBUS_READ, 0, 4, -1, true, -EINVAL, false},
    {"i2c block write of 33", I2C_SMBUS_I2C_BLOCK_DATA, I2C_SMBUS_WRITE, 33, 4, -1, true, -EINVAL, false},
    {"block process call of 33", I2C_SMBUS_BLOCK_PROC_CALL, I2C_SMBUS_WRITE, 33, 4, -1, true, -EINVAL, false},
    {"byte data without data", I2C_SMBUS_BYTE_DATA, I2C_SMBUS_READ, -1, 4, -1, true, -EINVAL, false},
    {"old i2c block form", I2C_SMBUS_I2C_BLOCK_BROKEN, I2C_SMBUS_READ, 4, 4, -1, true, -EOPNOTSUPP, false},
    {"unknown protocol", 9, I2C_SMBUS_READ, 4, 4, -1, true, -EOPNOTSUPP, false},
    {"block read count 33", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_READ, 0, 33, -1, true, -EPROTO, true},
    {"block read count 255", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_READ, 0, 255, -1, true, -EPROTO, true},
    {"block read count 0", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_READ, 0, 0, -1, true, 0, true},
    {"block read count 32", I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_READ, 0, 32, -1, true, 0, true},
    {"no acknowledge", I2C_SMBUS_BYTE_DATA, I2C_SMBUS_READ, 0, 4, -1, false, -ENXIO, true},
    {"one of two messages done", I2C_SMBUS_WORD_DATA, I2C_SMBUS_READ, 0, 4, 1, true, -EIO, true},
};

TEST(I2cSmbusEmulation, RefusalsAndBusErrors)
{
    for (const error_case& c : error_cases) {
        SCOPED_TRACE(c.name);
        model_bus bus;
        reg_device dev;
        dev.block_count = c.device_count;
        if (c.present)
            bus.devices[REG] = &dev;
        // With 1 the adapter reports one message done of the two in a word read; such a short
        // result must become -EIO.
        bus.short_count = c.short_count;
        i2c_smbus_data data;
        // The 0xee pattern marks bytes the call did not write, so a copy that runs too far shows
        // up below.
        memset(&data, 0xee, sizeof(data));
        if (c.block0 >= 0)
            data.block[0] = u8(c.block0);
        EXPECT_EQ(i2c_smbus_xfer(&bus.adap, REG, 0, c.rw, 0x10, c.protocol, c.block0 < 0 ? nullptr : &data),
                  c.expected);
        EXPECT_EQ(bus.calls, c.reaches_bus ? 1 : 0);
        if (c.expected == 0) {
            // Count and data copied, nothing behind them touched.
            EXPECT_EQ(data.block[0], c.device_count);
            // A count of 0 must leave block[1] alone; a count of 32 fills up to block[32], so
            // block[33] must still hold 0xee.
            EXPECT_EQ(data.block[c.device_count + 1], c.device_count + 1 < 34 ? 0xee : data.block[33]);
        }
    }
}

TEST(I2cSmbusClient, CallsAndLimits)
{
    model_bus bus;
    reg_device dev;
    bus.devices[REG] = &dev;
    i2c_client client = bus.client(REG);

    EXPECT_EQ(i2c_smbus_read_byte_data(&client, 0x10), 0x73);
    EXPECT_EQ(i2c_smbus_read_word_data(&client, 0x10), 0x7a73);
    EXPECT_EQ(i2c_smbus_write_byte_data(&client, 0x20, 0x99), 0);
    EXPECT_EQ(dev.regs[0x20], 0x99);
    EXPECT_EQ(i2c_smbus_write_word_data(&client, 0x30, 0x1234), 0);
    EXPECT_EQ(dev.regs[0x30], 0x34);
    EXPECT_EQ(dev.regs[0x31], 0x12);
    // The byte sent selects the register that the next read without a command returns, so these
    // two calls must stay in this order.
    EXPECT_EQ(i2c_smbus_write_byte(&client, 0x40), 0);
    EXPECT_EQ(i2c_smbus_read_byte(&client), dev.regs[0x40]);

    // A block of 33 bytes through the client call is cut to 32.
    u8 big[40];
    for (int i = 0; i < 40; i++)
        big[i] = u8(0xa0 + i);
    EXPECT_EQ(i2c_smbus_write_block_data(&client, 0x50, 33, big), 0);
    ASSERT_EQ(bus.log.back().size(), 1u);
    // Command, count and 32 data bytes make 34. The count at index 1 must be the cut value, not
    // the 33 asked for.
    EXPECT_EQ(bus.log.back()[0].bytes.size(), 34u);
    EXPECT_EQ(bus.log.back()[0].bytes[1], 32);
    EXPECT_EQ(i2c_smbus_write_i2c_block_data(&client, 0x50, 40, big), 0);
    // The I2C block form sends no count: the command and 32 data bytes make 33.
    EXPECT_EQ(bus.log.back()[0].bytes.size(), 33u);

    u8 values[40];
    memset(values, 0xee, sizeof(values));
    dev.block_count = 5;
    // The count is returned, not stored: the data fills values[0] to values[4], and values[5]
    // keeps its marker.
    EXPECT_EQ(i2c_smbus_read_block_data(&client, 0x10, values), 5);
    EXPECT_EQ(values[0], 0x73);
    EXPECT_EQ(values[5], 0xee);
    memset(values, 0xee, sizeof(values));
    EXPECT_EQ(i2c_smbus_read_i2c_block_data(&client, 0x10, 40, values), 32);
    EXPECT_EQ(values[31], dev.regs[0x10 + 31]);
    EXPECT_EQ(values[32], 0xee);
}

TEST(I2cSmbusClient, BlockReadOrEmulated)
{
    struct {
        u32 funcs;
        u8 length;
        int expected;
        // 8 stands for one block read of the whole length, 3 for a two-byte read and 2 for a
        // one-byte read. A length of 5 without block reads is 3, 3, 2: 2 + 2 + 1 bytes.
        std::vector<int> protocols;  // reads seen, by message count and length
    } cases[] = {
        {I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_I2C_BLOCK, 5, 5, {8}},
        {I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA, 5, 5, {3, 3, 2}},
        {I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA, 3, 3, {2, 2, 2}},
        {I2C_FUNC_I2C, 3, -EOPNOTSUPP, {}},
    };
    for (auto& c : cases) {
        model_bus bus;
        reg_device dev;
        bus.devices[REG] = &dev;
        // The function bits choose the way: a block read, words with a byte for the rest, or
        // bytes. With none of these the call is refused.
        bus.funcs = c.funcs;
        i2c_client client = bus.client(REG);
        u8 values[32] = {};
        // Commands wrap at 8 bits: reading from 0xfe crosses to register 0.
        ASSERT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(&client, 0xfe, c.length, values), c.expected);
        ASSERT_EQ(bus.log.size(), c.protocols.size());
        for (size_t i = 0; i < bus.log.size(); i++) {
            const std::vector<logged_msg>& t = bus.log[i];
            ASSERT_EQ(t.size(), 2u);
            int read_len = int(t[1].bytes.size());
            int seen = c.protocols[i] == 8 ? c.length : c.protocols[i] == 3 ? 2 : 1;
            EXPECT_EQ(read_len, seen);
        }
        // The cast wraps the index as the command does: i = 2 gives 0x100, which is register 0.
        for (int i = 0; c.expected > 0 && i < c.expected; i++)
            EXPECT_EQ(values[i], dev.regs[u8(0xfe + i)]) << i;
    }
}

// A native SMBus implementation is used as it is; only -EOPNOTSUPP from it
// falls back to the emulation when the adapter can send plain messages.
TEST(I2cSmbusNative, FallsBackOnlyOnNotSupported)
{
    // The handler is a plain function pointer, so its lambda cannot capture; static variables can
    // be used without that. They outlive a case and are therefore set again for each one.
    static int native_result;
    static int native_calls;
    struct {
        int native;
        bool has_master;
        int expected;
        int bus_calls;
    } cases[] = {
        {0, true, 0, 0},
        {-EIO, true, -EIO, 0},
        {-EOPNOTSUPP, true, 0, 1},
        {-EOPNOTSUPP, false, -EOPNOTSUPP, 0},
    };
    for (auto& c : cases) {
        model_bus bus;
        reg_device dev;
        bus.devices[REG] = &dev;
        native_result = c.native;
        native_calls = 0;
        bus.algo.smbus_xfer = [](i2c_adapter*, u16, unsigned short, char, u8, int, i2c_smbus_data*) {
            native_calls++;
            return native_result;
        };
        // Without master_xfer the emulation has nothing to send with, so the native -EOPNOTSUPP is
        // the final answer.
        if (!c.has_master)
            bus.algo.master_xfer = nullptr;
        i2c_smbus_data data;
        EXPECT_EQ(i2c_smbus_xfer(&bus.adap, REG, 0, I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA, &data), c.expected);
        EXPECT_EQ(native_calls, 1);
        EXPECT_EQ(bus.calls, c.bus_calls);
    }
}

// A native implementation may answer a block read with a positive result:
// the block it filled is what the read gives.
TEST(I2cSmbusNative, ABlockReadWithAPositiveAnswerCopiesTheBlock)
{
    model_bus bus;
    bus.algo.smbus_xfer = [](i2c_adapter*, u16, unsigned short, char, u8, int, i2c_smbus_data* data) {
        data->block[0] = 3;
        data->block[1] = 0xa;
        data->block[2] = 0xb;
        data->block[3] = 0xc;
        return 1;
    };
    i2c_client client = bus.client(REG);
    u8 values[32] = {};
    // The handler's 1 means only success. The length returned is the count it stored in block[0],
    // 3, and the data is taken from block[1] on.
    ASSERT_EQ(i2c_smbus_read_block_data(&client, 0x10, values), 3);
    EXPECT_EQ(values[0], 0xa);
    EXPECT_EQ(values[2], 0xc);
}

}  // namespace
}  // namespace i2c_test
