// Shared pieces of the 8250 core tests: what the serial core was asked to do
// (its registration entry points are wrapped at link time, so these tests
// see the 8250 core alone), templates, and a register file that logs every
// access of a port.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>

#include "8250.h"

namespace s8250_test {

// One call of the serial core's port registration.
struct core_call {
    bool add;  // uart_add_one_port, else uart_remove_one_port
    orvek::uart_port* port;
    unsigned line;
    orvek::device* dev;
};

// Filled by the link-time wrappers (main.cpp).
inline std::vector<core_call> core_calls;
inline int add_one_port_result = 0;  // what the next additions return

// The console set-up of the engine, wrapped: its arguments, and its result.
struct console_setup_call {
    orvek::uart_port* port;
    std::string options;  // "(none)" for no options
    bool probe;
};
inline std::vector<console_setup_call> console_setups;
inline int console_setup_result = 0;

// Calls of the engine's receive loop (the LSR value it was given) and of
// its transmitter, wrapped: the loop reads the receive buffer while LSR
// shows data, the transmitter does nothing.
inline std::vector<unsigned> rx_calls;
inline int tx_calls;

// A template of a memory-mapped 16550A of the given physical base, its type
// fixed so that the slot it takes is no longer vacant.
inline orvek::serial8250_port mmio_template(orvek::resource_size_t phys, unsigned line = 0)
{
    orvek::serial8250_port t{};
    t.port.io_type = orvek::IO_MEM;
    t.port.phys_base = phys;
    t.port.phys_size = 0x100;
    t.port.uartclk = 1843200;
    t.port.line = line;
    t.port.type = orvek::PORT_16550A;
    t.port.flags = orvek::UPORT_FIXED_TYPE;
    return t;
}

// Registers of one port behind its reg_read/reg_write hooks: reads take the
// next scripted value of the register (or its last value), and every access
// is logged as "r5" or "w1=05".
struct reg_file {
    unsigned value[8] = {};
    std::vector<unsigned> script[8];  // values returned by the next reads, in order
    std::string log;
    std::function<void(int, unsigned)> on_write;

    static inline reg_file* current;

    static unsigned read(orvek::uart_port*, int offset)
    {
        reg_file* r = current;
        r->log += "r" + std::to_string(offset) + " ";
        if (!r->script[offset].empty()) {
            r->value[offset] = r->script[offset].front();
            r->script[offset].erase(r->script[offset].begin());
        }
        return r->value[offset];
    }
    static void write(orvek::uart_port*, int offset, int value)
    {
        reg_file* r = current;
        char buf[16];
        std::snprintf(buf, sizeof buf, "w%d=%02x ", offset, unsigned(value) & 0xff);
        r->log += buf;
        if (r->on_write)
            r->on_write(offset, unsigned(value));
    }
    // Counts the reads of a register in the log.
    int reads(int offset) const
    {
        std::string key = "r" + std::to_string(offset) + " ";
        int n = 0;
        for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1))
            if (pos == 0 || log[pos - 1] == ' ')
                ++n;
        return n;
    }
};

// Returns every slot a test claimed to the legacy device.
inline void release_lines(const std::vector<int>& lines)
{
    for (int line : lines)
        if (line >= 0)
            orvek::serial8250_unregister_port(line);
}

}  // namespace s8250_test
