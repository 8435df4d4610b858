// A fake UART driver for the serial core's tests: every operation the core
// calls is recorded by name, the answers of get_mctrl, startup and the type
// probe are chosen by each test, and each port's "hardware" is a platform
// device. Ports are opened through the TTY layer's own open.
#pragma once

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/platform_device.h>
#include <orvek/serial_core.h>
#include <orvek/tty.h>

#include "drivers/tty/tty_support.h"
#include "serial_core_internal.h"

namespace uart_test {

struct fake_uart {
    orvek::uart_port port{};
    std::vector<std::string> calls;
    unsigned int modem_inputs = orvek::TIOCM_CAR | orvek::TIOCM_DSR;
    int startup_result = 0;
    unsigned int probed_type = 0;  // what config_port finds with UCONF_TYPE
    std::vector<int> written;      // reg_write values
};

inline fake_uart* fake(orvek::uart_port* p) { return reinterpret_cast<fake_uart*>(p); }
inline void rec(orvek::uart_port* p, const std::string& what) { fake(p)->calls.push_back(what); }

inline unsigned int fake_tx_empty(orvek::uart_port* p)
{
    rec(p, "tx_empty");
    return 1;
}
inline void fake_set_mctrl(orvek::uart_port* p, unsigned int m) { rec(p, "set_mctrl " + std::to_string(m)); }
inline unsigned int fake_get_mctrl(orvek::uart_port* p) { return fake(p)->modem_inputs; }
inline void fake_stop_tx(orvek::uart_port* p) { rec(p, "stop_tx"); }
inline void fake_start_tx(orvek::uart_port* p) { rec(p, "start_tx"); }
inline void fake_stop_rx(orvek::uart_port* p) { rec(p, "stop_rx"); }
inline void fake_enable_ms(orvek::uart_port* p) { rec(p, "enable_ms"); }
inline void fake_break_ctl(orvek::uart_port* p, int state) { rec(p, "break_ctl " + std::to_string(state)); }
inline int fake_startup(orvek::uart_port* p)
{
    rec(p, "startup");
    return fake(p)->startup_result;
}
inline void fake_shutdown(orvek::uart_port* p) { rec(p, "shutdown"); }
inline void fake_flush_buffer(orvek::uart_port* p) { rec(p, "flush_buffer"); }
inline void fake_set_termios(orvek::uart_port* p, orvek::kernel_termios*, const orvek::kernel_termios*)
{
    rec(p, "set_termios");
}
inline void fake_pm(orvek::uart_port* p, unsigned int state, unsigned int old)
{
    rec(p, "pm " + std::to_string(state) + " " + std::to_string(old));
}
inline const char* fake_type(orvek::uart_port*) { return "FAKE16"; }
inline void fake_release_port(orvek::uart_port* p) { rec(p, "release_port"); }
inline void fake_config_port(orvek::uart_port* p, int flags)
{
    rec(p, "config_port " + std::to_string(flags));
    if (flags & orvek::UCONF_TYPE)
        p->type = fake(p)->probed_type;
}
inline void fake_reg_write(orvek::uart_port* p, int, int value) { fake(p)->written.push_back(value); }

inline constexpr orvek::uart_port_ops fake_ops = {
    .tx_empty = fake_tx_empty,
    .set_mctrl = fake_set_mctrl,
    .get_mctrl = fake_get_mctrl,
    .stop_tx = fake_stop_tx,
    .start_tx = fake_start_tx,
    .stop_rx = fake_stop_rx,
    .enable_ms = fake_enable_ms,
    .break_ctl = fake_break_ctl,
    .startup = fake_startup,
    .shutdown = fake_shutdown,
    .flush_buffer = fake_flush_buffer,
    .set_termios = fake_set_termios,
    .pm = fake_pm,
    .type = fake_type,
    .release_port = fake_release_port,
    .config_port = fake_config_port,
};

// The names of the devices on the "serial-base" bus as "name<parent>[driver]".
inline std::vector<std::string> base_devices()
{
    std::vector<std::string> out;
    orvek::bus_for_each_dev(&orvek::serial_base_bus, nullptr, &out, [](orvek::device* d, void* data) {
        std::string s = orvek::dev_name(d);
        s += "<" + std::string(d->parent ? orvek::dev_name(d->parent) : "") + ">";
        s += "[" + std::string(d->driver ? d->driver->name : "") + "]";
        static_cast<std::vector<std::string>*>(data)->push_back(s);
        return 0;
    });
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A registered uart_driver "ttyU" of four lines and two hardware devices;
// ports still added at the end are removed before the driver goes.
class SerialCoreTest : public tty_test::TtyTest {
protected:
    static constexpr int LINES = 4;

    void SetUp() override
    {
        tty_test::TtyTest::SetUp();
        drv_ = orvek::uart_driver{};
        drv_.driver_name = "fakeuart";
        drv_.node_prefix = "ttyU";
        drv_.line_count = LINES;
        ASSERT_EQ(orvek::uart_register_driver(&drv_), 0);
        for (int i = 0; i < 2; i++) {
            hw_[i] = orvek::platform_device_register_simple("fakeuart", i, nullptr, 0);
            ASSERT_FALSE(orvek::IS_ERR(hw_[i]));
        }
    }
    void TearDown() override
    {
        for (fake_uart* u : added_)
            orvek::uart_remove_one_port(&drv_, &u->port);
        wq_boot::run_queued_work();
        orvek::uart_unregister_driver(&drv_);
        for (orvek::platform_device* p : hw_)
            orvek::platform_device_unregister(p);
        tty_test::TtyTest::TearDown();
    }

    // A fresh fake port that lives as long as the test's fixture (ports a
    // test leaves registered are removed after its body has returned).
    fake_uart& make() { return fakes_.emplace_back(); }

    // A memory-mapped port of line on hardware device hw.
    void init_port(fake_uart& u, unsigned line, int hw = 0)
    {
        u.port.ops = &fake_ops;
        u.port.line = line;
        u.port.dev = &hw_[hw]->dev;
        u.port.io_type = orvek::IO_MEM;
        u.port.phys_base = 0xe0004500 + 0x100 * line;
        u.port.mem_base = reinterpret_cast<orvek::u8*>(0x1000);
        u.port.uartclk = 1843200;
        u.port.irq = 0;
        u.port.type = 4;
        u.port.fifo_size = 16;
        u.port.reg_write = fake_reg_write;
    }
    int add(fake_uart& u)
    {
        int err = orvek::uart_add_one_port(&drv_, &u.port);
        if (err == 0)
            added_.push_back(&u);
        return err;
    }
    void remove(fake_uart& u)
    {
        orvek::uart_remove_one_port(&drv_, &u.port);
        added_.erase(std::find(added_.begin(), added_.end(), &u));
    }
    orvek::dev_t line_dev(unsigned line) const
    {
        return orvek::MKDEV(unsigned(drv_.tty_drv->major), unsigned(drv_.tty_drv->first_minor) + line);
    }
    orvek::uart_line_state* state(unsigned line) { return &drv_.lines[line]; }
    const char* hw_name(int i) { return orvek::dev_name(&hw_[i]->dev); }

    orvek::uart_driver drv_{};
    orvek::platform_device* hw_[2] = {};
    std::vector<fake_uart*> added_;
    std::list<fake_uart> fakes_;
};

inline int count(const std::vector<std::string>& calls, const std::string& what)
{
    return int(std::count(calls.begin(), calls.end(), what));
}

}  // namespace uart_test
