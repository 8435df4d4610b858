// One terminal line for the discipline, flip-buffer and port tests: a fake
// driver that records its calls, a port, a tty made by hand (as the open
// path would leave it before the discipline opens), and a test discipline
// whose answers each test chooses. The tests run as PID 1 on the booted
// board with the tick on, so sleeps and time-outs run in virtual time.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

namespace tty_test {

// Everything the fake driver, the port operations and the test
// disciplines were asked to do, in order.
inline std::vector<std::string> calls;
inline std::string joined()
{
    std::string s;
    for (const std::string& c : calls)
        s += (s.empty() ? "" : " ") + c;
    return s;
}

// The test discipline's answers.
struct ldisc_behaviour {
    int open_result = 0;
    // How many characters receive_buf2 takes at each call, in order; all
    // it is offered once the list is used up.
    std::vector<size_t> takes;
    std::function<void()> on_receive;
    std::string received;  // what it took, in order
    std::vector<size_t> receive_sizes;
    std::vector<size_t> lookahead_sizes;
    std::vector<std::vector<orvek::u8>> flags_seen;  // one entry per call (empty: no flag bytes)
};
inline ldisc_behaviour ld_a, ld_b;

template <ldisc_behaviour* B, char Tag>
struct test_ldisc {
    static std::string tag(const char* what) { return std::string(1, Tag) + "." + what; }
    static int open(orvek::tty_struct*)
    {
        calls.push_back(tag("open"));
        return B->open_result;
    }
    static void close(orvek::tty_struct*) { calls.push_back(tag("close")); }
    static void flush_buffer(orvek::tty_struct*) { calls.push_back(tag("flush")); }
    static void hangup(orvek::tty_struct*) { calls.push_back(tag("hangup")); }
    static void write_wakeup(orvek::tty_struct*) { calls.push_back(tag("wakeup")); }
    static size_t receive_buf2(orvek::tty_struct*, const orvek::u8* cp, const orvek::u8* fp, size_t count)
    {
        size_t n = count;
        if (!B->takes.empty()) {
            n = std::min(n, B->takes.front());
            B->takes.erase(B->takes.begin());
        }
        if (B->on_receive)
            B->on_receive();
        B->receive_sizes.push_back(count);
        B->received.append(reinterpret_cast<const char*>(cp), n);
        B->flags_seen.emplace_back(fp ? std::vector<orvek::u8>(fp, fp + n) : std::vector<orvek::u8>{});
        return n;
    }
    static void lookahead_buf(orvek::tty_struct*, const orvek::u8*, const orvek::u8*, size_t count)
    {
        B->lookahead_sizes.push_back(count);
    }
};

template <typename L>
constexpr orvek::tty_ldisc_ops make_ops(const char* name, int num)
{
    return {.name = name,
            .num = num,
            .open = L::open,
            .close = L::close,
            .flush_buffer = L::flush_buffer,
            .hangup = L::hangup,
            .write_wakeup = L::write_wakeup,
            .receive_buf2 = L::receive_buf2,
            .lookahead_buf = L::lookahead_buf};
}

using ldisc_a = test_ldisc<&ld_a, 'a'>;
using ldisc_b = test_ldisc<&ld_b, 'b'>;
// Discipline 0 stands for the default discipline; 3 is a second one.
inline orvek::tty_ldisc_ops ops_a = make_ops<ldisc_a>("test_a", 0);
inline orvek::tty_ldisc_ops ops_b = make_ops<ldisc_b>("test_b", 3);

// The fake driver's state.
struct driver_state {
    unsigned chars_in_buffer = 0;
    int carrier = 1;
    int activate_result = 0;
};
inline driver_state drv;

inline void drv_flush_buffer(orvek::tty_struct*) { calls.push_back("drv.flush"); }
inline unsigned drv_chars_in_buffer(orvek::tty_struct*) { return drv.chars_in_buffer; }
inline void drv_set_ldisc(orvek::tty_struct* tty) { calls.push_back("drv.set_ldisc " + std::to_string(tty->termios.c_line)); }

inline int port_carrier_raised(orvek::tty_port*) { return drv.carrier; }
inline void port_dtr_rts(orvek::tty_port*, bool on) { calls.push_back(on ? "dtr_rts 1" : "dtr_rts 0"); }
inline void port_shutdown(orvek::tty_port*) { calls.push_back("shutdown"); }
inline int port_activate(orvek::tty_port*, orvek::tty_struct*)
{
    calls.push_back("activate");
    return drv.activate_result;
}
inline const orvek::tty_port_operations fake_port_ops = {
    .carrier_raised = port_carrier_raised,
    .dtr_rts = port_dtr_rts,
    .shutdown = port_shutdown,
    .activate = port_activate,
};

inline const orvek::tty_driver_ops fake_driver_ops = [] {
    orvek::tty_driver_ops o{};
    o.chars_in_buffer = drv_chars_in_buffer;
    o.flush_buffer = drv_flush_buffer;
    o.set_ldisc = drv_set_ldisc;
    return o;
}();

// Control flags for 8 data bits, receiver on, HUPCL, at the speed code given.
inline orvek::kernel_termios line_termios(unsigned speed_code, unsigned bps)
{
    orvek::kernel_termios t{};
    t.c_cflag = speed_code | 0x300 | 0x800 | 0x4000;
    t.c_ispeed = t.c_ospeed = bps;
    return t;
}

class Line : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        ld_a = {};
        ld_b = {};
        drv = {};
        ASSERT_EQ(orvek::tty_register_ldisc(&ops_a), 0);
        ASSERT_EQ(orvek::tty_register_ldisc(&ops_b), 0);
        driver.name = "ttyT";
        driver.driver_name = "fake";
        driver.line_count = 1;
        driver.ops = &fake_driver_ops;
        driver.init_termios = line_termios(0x0D, 9600);
        driver.ports = ports;
        orvek::tty_port_init(&port);
        port.ops = &fake_port_ops;
        tty = make_tty();
        ASSERT_NE(tty, nullptr);
    }

    void TearDown() override
    {
        wq_boot::run_queued_work();
        orvek::tty_port_tty_set(&port, nullptr);
        if (tty) {
            port.itty = nullptr;
            free_tty(tty);
        }
        orvek::tty_port_destroy(&port);
        orvek::tty_unregister_ldisc(&ops_b);
    }

    // A tty on the port as the open path leaves it: locks and queues set
    // up, the driver's setting, an unopened instance of discipline 0.
    orvek::tty_struct* make_tty()
    {
        auto* t = static_cast<orvek::tty_struct*>(orvek::kzalloc(sizeof(orvek::tty_struct), orvek::GFP_KERNEL));
        orvek::refcount_set(&t->kref, 1);
        orvek::__init_ldsem(&t->ldisc_sem, "&tty->ldisc_sem", nullptr);
        orvek::mutex_init(&t->legacy_mutex);
        orvek::mutex_init(&t->atomic_write_lock);
        orvek::mutex_init(&t->throttle_mutex);
        orvek::mutex_init(&t->winsize_mutex);
        orvek::init_rwsem(&t->termios_rwsem);
        orvek::init_waitqueue_head(&t->read_wait);
        orvek::init_waitqueue_head(&t->write_wait);
        INIT_LIST_HEAD(&t->tty_files);
        t->driver = &driver;
        t->ops = driver.ops;
        t->port = &port;
        t->count = 1;
        std::strcpy(t->name, "ttyT0");
        t->termios = driver.init_termios;
        if (orvek::tty_ldisc_init(t)) {
            orvek::kfree(t);
            return nullptr;
        }
        port.itty = t;
        return t;
    }
    static void free_tty(orvek::tty_struct* t)
    {
        orvek::tty_ldisc_deinit(t);
        orvek::kfree(t);
    }

    // Opens the tty's discipline as the first open does.
    void open_ldisc()
    {
        ASSERT_EQ(orvek::tty_ldisc_lock(tty, 500), 0);
        ASSERT_EQ(orvek::tty_ldisc_setup(tty, nullptr), 0);
        orvek::tty_ldisc_unlock(tty);
        calls.clear();
    }

    orvek::tty_driver driver{};
    orvek::tty_port* ports[1] = {&port};
    orvek::tty_port port;
    orvek::tty_struct* tty = nullptr;
};

// PID 1 sleeps for n ticks of virtual time, in steps the timer wheel ends
// on time; whatever they wake runs.
inline void sleep_ticks(long n)
{
    unsigned long until = orvek::jiffies + (unsigned long)n;
    for (long left = n; left > 0; left = long(until - orvek::jiffies))
        orvek::schedule_timeout_uninterruptible(left < 50 ? left : 50);
    wq_boot::run_queued_work();
}

}  // namespace tty_test
