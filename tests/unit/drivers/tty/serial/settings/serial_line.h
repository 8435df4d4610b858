// One serial line for the line-setting, modem-status and configuration
// tests: a fake UART (its operations record what the core asks of it and
// answer what each test chooses), the line record with its tty_port, and a
// tty on it made as the open path leaves it, with a test discipline. The
// tests run as PID 1 on the booted board with the tick on, so sleeps and
// time-outs run in virtual time.
#pragma once

#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/atomic.h>
#include <orvek/cred.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/serial.h>
#include <orvek/serial_core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "serial_core_internal.h"

namespace serial_test {

// Everything the fake UART and the test discipline were asked, in order.
inline std::vector<std::string> calls;
inline std::string joined()
{
    std::string s;
    for (const std::string& c : calls)
        s += (s.empty() ? "" : " ") + c;
    return s;
}
inline std::string hex_call(const char* what, unsigned v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s 0x%x", what, v);
    return buf;
}

// The fake UART's answers and what it was last given.
struct fake_uart_state {
    unsigned modem_inputs = orvek::TIOCM_CTS | orvek::TIOCM_DSR | orvek::TIOCM_CAR;
    unsigned tx_empty = 1;
    int startup_result = 0;
    int request_result = 0;
    unsigned long request_fails_at = 0;  // non-zero: only this base fails
    int rs485_result = 0;
    int verify_result = 0;
    // When set, set_termios clears these control flags (a driver that
    // cannot do them).
    unsigned cflag_refused = 0;
    orvek::kernel_termios termios{};  // the last setting programmed
    bool old_given = false;
    orvek::rs485_settings rs485_applied{};
    bool rs485_termios_given = false;
};
inline fake_uart_state uart;

inline unsigned fake_tx_empty(orvek::uart_port*) { return uart.tx_empty; }
inline void fake_set_mctrl(orvek::uart_port*, unsigned m) { calls.push_back(hex_call("set_mctrl", m)); }
inline unsigned fake_get_mctrl(orvek::uart_port*) { return uart.modem_inputs; }
inline void fake_stop_tx(orvek::uart_port*) { calls.push_back("stop_tx"); }
inline void fake_start_tx(orvek::uart_port*) { calls.push_back("start_tx"); }
inline void fake_throttle(orvek::uart_port*) { calls.push_back("throttle"); }
inline void fake_unthrottle(orvek::uart_port*) { calls.push_back("unthrottle"); }
inline void fake_send_xchar(orvek::uart_port*, orvek::u8 ch) { calls.push_back(hex_call("send_xchar", ch)); }
inline void fake_stop_rx(orvek::uart_port*) { calls.push_back("stop_rx"); }
inline void fake_enable_ms(orvek::uart_port*) { calls.push_back("enable_ms"); }
inline int fake_startup(orvek::uart_port*)
{
    calls.push_back("startup");
    return uart.startup_result;
}
inline void fake_shutdown(orvek::uart_port*) { calls.push_back("shutdown"); }
inline void fake_set_termios(orvek::uart_port*, orvek::kernel_termios* t, const orvek::kernel_termios* old)
{
    t->c_cflag &= ~uart.cflag_refused;
    uart.termios = *t;
    uart.old_given = old != nullptr;
    calls.push_back("set_termios " + std::to_string(orvek::tty_termios_baud_rate(t)));
}
inline void fake_pm(orvek::uart_port*, unsigned, unsigned) {}
inline void fake_release_port(orvek::uart_port*) { calls.push_back("release_port"); }
inline int fake_request_port(orvek::uart_port* p)
{
    calls.push_back(hex_call("request_port", unsigned(p->io_base)));
    if (uart.request_fails_at && p->io_base != uart.request_fails_at)
        return 0;
    return uart.request_result;
}
inline void fake_config_port(orvek::uart_port*, int flags) { calls.push_back(hex_call("config_port", unsigned(flags))); }
inline int fake_verify_port(orvek::uart_port*, orvek::serial_info*)
{
    calls.push_back("verify_port");
    return uart.verify_result;
}
inline int fake_ioctl(orvek::uart_port*, unsigned cmd, unsigned long)
{
    calls.push_back(hex_call("ioctl", cmd));
    return 7;
}

// Without send_xchar, so that flow characters go through flow_char.
inline const orvek::uart_port_ops fake_uart_ops = {
    .tx_empty = fake_tx_empty,
    .set_mctrl = fake_set_mctrl,
    .get_mctrl = fake_get_mctrl,
    .stop_tx = fake_stop_tx,
    .start_tx = fake_start_tx,
    .throttle = fake_throttle,
    .unthrottle = fake_unthrottle,
    .stop_rx = fake_stop_rx,
    .enable_ms = fake_enable_ms,
    .startup = fake_startup,
    .shutdown = fake_shutdown,
    .set_termios = fake_set_termios,
    .pm = fake_pm,
    .release_port = fake_release_port,
    .request_port = fake_request_port,
    .config_port = fake_config_port,
    .verify_port = fake_verify_port,
    .ioctl = fake_ioctl,
};

inline int fake_rs485_apply(orvek::uart_port*, orvek::kernel_termios* t, orvek::rs485_settings* r)
{
    calls.push_back(hex_call("rs485_apply", r->flags));
    uart.rs485_applied = *r;
    uart.rs485_termios_given = t != nullptr;
    return uart.rs485_result;
}

// The test discipline: records carrier changes and write wake-ups.
inline void ld_dcd_change(orvek::tty_struct*, bool active) { calls.push_back(active ? "ld.dcd 1" : "ld.dcd 0"); }
inline void ld_write_wakeup(orvek::tty_struct*) { calls.push_back("ld.wakeup"); }
// What the discipline received: each character with its flag.
inline std::vector<std::pair<orvek::u8, orvek::u8>> received;
inline size_t ld_receive_buf2(orvek::tty_struct*, const orvek::u8* cp, const orvek::u8* fp, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        received.emplace_back(cp[i], fp ? fp[i] : orvek::TTY_NORMAL);
    return count;
}
inline orvek::tty_ldisc_ops test_ldisc = {
    .name = "serial_test",
    .num = 0,
    .write_wakeup = ld_write_wakeup,
    .dcd_change = ld_dcd_change,
    .receive_buf2 = ld_receive_buf2,
};

// Control flags for 8 data bits, receiver on, HUPCL, at the speed code given.
inline orvek::kernel_termios line_termios(unsigned speed_code, unsigned bps)
{
    orvek::kernel_termios t{};
    t.c_cflag = speed_code | orvek::CS8 | orvek::CREAD | orvek::HUPCL;
    t.c_ispeed = t.c_ospeed = bps;
    t.c_cc[orvek::VSTART] = 0x11;
    t.c_cc[orvek::VSTOP] = 0x13;
    return t;
}

// Runs a scope as an ordinary user without capabilities.
struct unprivileged {
    const orvek::cred* old;
    orvek::cred* c;
    unprivileged()
    {
        c = orvek::prepare_creds();
        c->uid = c->euid = c->suid = c->fsuid = orvek::kuid_t(1000);
        c->cap_effective = c->cap_permitted = 0;
        old = orvek::override_creds(c);
    }
    ~unprivileged()
    {
        orvek::revert_creds(old);
        orvek::put_cred(c);
    }
};

inline void clear_signal(orvek::task_struct* t)
{
    orvek::sigemptyset(&t->pending.signal);
    orvek::fetch_andnot(&t->ti.flags, orvek::TIF_SIGPENDING);
}
inline void send_signal(orvek::task_struct* t)
{
    using namespace orvek;  // SIGUSR1, whether or not the host's macro is in force
    sigaddset(&t->pending.signal, SIGUSR1);
    orvek::fetch_or(&t->ti.flags, orvek::TIF_SIGPENDING);
    orvek::wake_up_state(t, orvek::TASK_INTERRUPTIBLE);
}

// PID 1 sleeps for n ticks of virtual time; whatever they wake runs.
inline void sleep_ticks(long n)
{
    unsigned long until = orvek::jiffies + (unsigned long)n;
    for (long left = n; left > 0; left = long(until - orvek::jiffies))
        orvek::schedule_timeout_uninterruptible(left < 50 ? left : 50);
    wq_boot::run_queued_work();
}

// The tty's hang-up work: only noted, the hand-made tty is not torn down.
inline void record_hangup(orvek::work_struct*) { calls.push_back("hangup"); }

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        received.clear();
        uart = {};
        ASSERT_EQ(orvek::tty_register_ldisc(&test_ldisc), 0);
        driver.name = "ttyS";
        driver.driver_name = "serial";
        driver.line_count = 1;
        driver.ops = &driver_ops;
        driver.init_termios = line_termios(orvek::B9600, 9600);
        driver.ports = ports;

        std::memset(static_cast<void*>(&state), 0, sizeof state);
        orvek::tty_port_init(&state.tport);
        orvek::init_waitqueue_head(&state.remove_wait);
        orvek::atomic_set(&state.users, 1);
        state.attached = &port;
        state.power_state = orvek::PM_ON;

        port.ops = &fake_uart_ops;
        port.line_rec = &state;
        port.name = "ttyS0";
        port.type = 1;
        port.uartclk = 1843200;
        port.fifo_size = 16;
        port.io_type = orvek::IO_MEM;
        port.phys_base = 0xe0004500;

        tty = make_tty();
        ASSERT_NE(tty, nullptr);
        orvek::tty_port_tty_set(&state.tport, tty);
        calls.clear();
    }

    void TearDown() override
    {
        clear_signal(orvek::current);
        wq_boot::run_queued_work();
        orvek::tty_port_tty_set(&state.tport, nullptr);
        state.tport.itty = nullptr;
        orvek::tty_ldisc_deinit(tty);
        orvek::kfree(tty);
        drop_ring();
        orvek::tty_port_destroy(&state.tport);
    }

    // A tty on the line as the open path leaves it, its discipline open.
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
        INIT_WORK(&t->hangup_work, record_hangup);
        t->driver = &driver;
        t->ops = driver.ops;
        t->port = &state.tport;
        t->driver_data = &state;
        t->count = 1;
        std::strcpy(t->name, "ttyS0");
        t->termios = driver.init_termios;
        if (orvek::tty_ldisc_init(t)) {
            orvek::kfree(t);
            return nullptr;
        }
        state.tport.itty = t;
        if (orvek::tty_ldisc_lock(t, 500) || orvek::tty_ldisc_setup(t, nullptr)) {
            ADD_FAILURE() << "discipline did not open";
        } else {
            orvek::tty_ldisc_unlock(t);
        }
        return t;
    }

    // Gives the line a transmit ring (one page), as a successful startup
    // does.
    void give_ring()
    {
        drop_ring();
        state.tx_ring.buf = reinterpret_cast<orvek::u8*>(orvek::get_zeroed_page(orvek::GFP_KERNEL));
        state.tx_ring.head = state.tx_ring.tail = 0;
    }
    void drop_ring()
    {
        if (state.tx_ring.buf)
            orvek::free_page(reinterpret_cast<unsigned long>(state.tx_ring.buf));
        state.tx_ring.buf = nullptr;
    }

    // Applies a new setting through the tty operation, as tty_set_termios
    // does: the old setting saved, the new one installed, then the call.
    void set_termios(const orvek::kernel_termios& next)
    {
        orvek::kernel_termios old = tty->termios;
        tty->termios = next;
        orvek::uart_set_termios(tty, &old);
    }

    orvek::tty_driver_ops driver_ops{};
    orvek::tty_driver driver{};
    orvek::tty_port* ports[1] = {&state.tport};
    orvek::uart_line_state state;
    orvek::uart_port port{};
    orvek::tty_struct* tty = nullptr;
};

}  // namespace serial_test
