// A test adapter whose algorithm records every message of every transfer and
// answers from a small model of the devices on its bus: an EEPROM-like
// memory (a write sets the pointer, reads and writes advance it) and a
// register device that speaks SMBus, with packet error checking when asked.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "i2c-core.h"

#include <orvek/errno.h>

namespace i2c_test {

using namespace orvek;

// The SMBus CRC-8 computed bit by bit, independent of the core's.
inline u8 ref_crc8(const std::vector<u8>& bytes, u8 crc = 0)
{
    for (u8 b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++)
            crc = u8((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

struct logged_msg {
    u16 addr;
    u16 flags;
    std::vector<u8> bytes;  // what was written, or what the device answered
};

struct model_device {
    virtual ~model_device() = default;
    // One message to the device; wire holds the transaction so far (address
    // bytes and data) for the PEC. Returns 0 or a negative error.
    virtual int write(const u8* buf, u16 len, std::vector<u8>& wire) = 0;
    virtual int read(i2c_msg* msg, std::vector<u8>& wire) = 0;
    // The transaction ended; its last message was a write.
    virtual void ended_with_write(const std::vector<u8>&) {}
};

struct eeprom : model_device {
    u8 mem[256] = {};
    u8 ptr = 0;
    int write(const u8* buf, u16 len, std::vector<u8>&) override
    {
        if (len == 0)
            return 0;
        ptr = buf[0];
        for (u16 i = 1; i < len; i++)
            mem[ptr++] = buf[i];
        return 0;
    }
    int read(i2c_msg* msg, std::vector<u8>&) override
    {
        for (u16 i = 0; i < msg->len; i++)
            msg->buf[i] = mem[ptr++];
        return 0;
    }
};

// Registers 0..255; a write stores its bytes from the command on, a read
// answers from the last command on. With pec set, a read's last byte is the
// CRC over the whole transaction and a write's last byte is checked.
struct reg_device : model_device {
    u8 regs[256];
    u8 cmd = 0;
    bool pec = false;
    bool corrupt_pec = false;
    int last_write_pec_ok = -1;  // -1 no PEC write seen, 0 bad, 1 good
    int block_count = 4;         // what a block read answers as count
    reg_device()
    {
        for (int i = 0; i < 256; i++)
            regs[i] = u8(i * 7 + 3);
    }
    int write(const u8* buf, u16 len, std::vector<u8>& wire) override
    {
        if (len == 0)
            return 0;
        // A trailing PEC byte lands in the register after the data.
        cmd = buf[0];
        for (u16 i = 1; i < len; i++)
            regs[u8(cmd + i - 1)] = buf[i];
        return 0;
    }
    void ended_with_write(const std::vector<u8>& wire) override
    {
        if (pec && wire.size() >= 2) {
            std::vector<u8> covered(wire.begin(), wire.end() - 1);
            last_write_pec_ok = ref_crc8(covered) == wire.back();
        }
    }
    int read(i2c_msg* msg, std::vector<u8>& wire) override
    {
        u16 n = msg->len;
        u16 first = 0;
        if (msg->flags & I2C_M_RECV_LEN) {
            msg->buf[0] = u8(block_count);
            wire.push_back(msg->buf[0]);
            first = 1;
            // A controller extends the message by the count; a count that
            // does not fit is handed up unextended for the core to refuse.
            if (block_count > I2C_SMBUS_BLOCK_MAX)
                return 0;
            n = u16(n + block_count);
            msg->len = n;
        }
        u16 data_end = pec ? u16(n - 1) : n;
        for (u16 i = first; i < data_end; i++) {
            msg->buf[i] = regs[u8(cmd + i - first)];
            wire.push_back(msg->buf[i]);
        }
        if (pec && n > first) {
            msg->buf[n - 1] = u8(ref_crc8(wire) ^ (corrupt_pec ? 0x5a : 0));
            wire.push_back(msg->buf[n - 1]);
        }
        return 0;
    }
};

struct model_bus {
    i2c_adapter adap = {};
    i2c_algorithm algo = {};
    std::map<u16, model_device*> devices;
    std::vector<std::vector<logged_msg>> log;  // one entry per master_xfer call
    u32 funcs = I2C_FUNC_I2C | 0x0fff0008;   // plain I2C, PEC and every emulated SMBus call
    int eagain_left = 0;                      // answer -EAGAIN this many times first
    int short_count = -1;                     // >= 0: report this many messages done
    int calls = 0;

    static model_bus* of(i2c_adapter* a) { return static_cast<model_bus*>(a->algo_data); }

    static int xfer(i2c_adapter* a, i2c_msg* msgs, int num)
    {
        model_bus* bus = of(a);
        bus->calls++;
        if (bus->eagain_left > 0) {
            bus->eagain_left--;
            return -EAGAIN;
        }
        std::vector<logged_msg> entry;
        std::vector<u8> wire;
        int ret = num;
        for (int i = 0; i < num; i++) {
            i2c_msg* m = &msgs[i];
            wire.push_back(i2c_8bit_addr_from_msg(m));
            auto it = bus->devices.find(m->addr);
            if (it == bus->devices.end()) {
                ret = -ENXIO;  // nobody acknowledged the address
                break;
            }
            int r;
            if (m->flags & I2C_M_RD) {
                r = it->second->read(m, wire);
                entry.push_back({m->addr, m->flags, std::vector<u8>(m->buf, m->buf + m->len)});
            } else {
                wire.insert(wire.end(), m->buf, m->buf + m->len);
                r = it->second->write(m->buf, m->len, wire);
                entry.push_back({m->addr, m->flags, std::vector<u8>(m->buf, m->buf + m->len)});
            }
            if (r < 0) {
                ret = r;
                break;
            }
        }
        if (ret == num && !(msgs[num - 1].flags & I2C_M_RD))
            bus->devices[msgs[num - 1].addr]->ended_with_write(wire);
        bus->log.push_back(entry);
        if (ret >= 0 && bus->short_count >= 0)
            return bus->short_count;
        return ret;
    }
    static u32 functionality(i2c_adapter* a) { return of(a)->funcs; }

    model_bus()
    {
        algo.master_xfer = xfer;
        algo.functionality = functionality;
        adap.algo = &algo;
        adap.algo_data = this;
        strcpy(adap.name, "model adapter");
        adap.dev.initial_name = "i2c-0";
        i2c_init_adapter_state(&adap);
    }

    i2c_client client(u16 addr, unsigned short flags = 0)
    {
        i2c_client c = {};
        c.addr = addr;
        c.flags = flags;
        c.adapter = &adap;
        return c;
    }
};

// A slave holding SDA low until it has seen a number of SCL pulses.
struct stuck_bus {
    int release_after = 0;
    int pulses = 0;
    bool scl = true;
    bool scl_stuck_low = false;
    bool sda_driven_low = false;
    int sda_lows = 0;

    static stuck_bus* of(i2c_adapter* a) { return static_cast<stuck_bus*>(a->algo_data); }
    static int get_scl(i2c_adapter* a) { return of(a)->scl_stuck_low ? 0 : of(a)->scl; }
    static void set_scl(i2c_adapter* a, int v)
    {
        stuck_bus* s = of(a);
        if (s->scl && !v)
            s->pulses++;
        s->scl = v;
    }
    static int get_sda(i2c_adapter* a) { return of(a)->pulses >= of(a)->release_after; }
    static void set_sda(i2c_adapter* a, int v)
    {
        if (!v)
            of(a)->sda_lows++;
    }
};

}  // namespace i2c_test
