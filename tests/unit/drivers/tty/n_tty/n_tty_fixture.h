// The default line discipline on a terminal line of a fake serial driver
// that keeps what it was asked to send (with a transmit room that shrinks
// as it accepts bytes and refills when the test drains it), and counts its
// throttles and flow-control calls. Received characters go in through the
// line's flip buffer, as a driver's interrupt handler puts them; reads and
// writes go through the TTY core's file operations. The board is booted
// through its initcalls (so the discipline is registered as number 0 by the
// console start-up) with a 100 Hz tick, and tests run as PID 1 in virtual
// time.
#pragma once

#include <string>
#include <vector>

#include <orvek/tty_flip.h>

#include "drivers/tty/io/tty_io_fixture.h"
#include "n_tty.h"

namespace ntty {

using namespace ttyio;

constexpr unsigned NTTY_MAJOR = 242;

struct wire_state {
    std::string sent;           // every byte the driver accepted
    unsigned room = 1u << 20;   // transmit room left
    unsigned queued = 0;        // what chars_in_buffer reports
    int throttles = 0, unthrottles = 0;
    std::vector<std::string> events;  // "stop", "start", "flush"
};
inline wire_state wire;

namespace wire_ops {
inline ssize_t write(orvek::tty_struct*, const orvek::u8* buf, size_t count)
{
    size_t n = count < wire.room ? count : wire.room;
    wire.sent.append(reinterpret_cast<const char*>(buf), n);
    wire.room -= unsigned(n);
    return ssize_t(n);
}
inline unsigned write_room(orvek::tty_struct*) { return wire.room; }
inline unsigned chars_in_buffer(orvek::tty_struct*) { return wire.queued; }
inline void throttle(orvek::tty_struct*) { ++wire.throttles; }
inline void unthrottle(orvek::tty_struct*) { ++wire.unthrottles; }
inline void stop(orvek::tty_struct*) { wire.events.push_back("stop"); }
inline void start(orvek::tty_struct*) { wire.events.push_back("start"); }
inline void flush_buffer(orvek::tty_struct*) { wire.events.push_back("flush"); }
inline int open(orvek::tty_struct*, orvek::file*) { return 0; }
}  // namespace wire_ops

inline const orvek::tty_driver_ops wire_driver_ops = {
    .open = wire_ops::open,
    .write = wire_ops::write,
    .write_room = wire_ops::write_room,
    .chars_in_buffer = wire_ops::chars_in_buffer,
    .throttle = wire_ops::throttle,
    .unthrottle = wire_ops::unthrottle,
    .stop = wire_ops::stop,
    .start = wire_ops::start,
    .flush_buffer = wire_ops::flush_buffer,
};

// The serial-type driver "ttyN" with bulk raw input, registered once.
inline line_set* wire_lines;

inline void setup_wire_lines()
{
    auto* s = new line_set();
    s->driver = orvek::tty_alloc_driver(LINES, orvek::TTYD_DYNAMIC_DEV | orvek::TTYD_REAL_RAW);
    ASSERT_FALSE(orvek::IS_ERR(s->driver));
    s->driver->driver_name = "wire";
    s->driver->name = "ttyN";
    s->driver->major = int(NTTY_MAJOR);
    s->driver->type = orvek::TTY_DRIVER_TYPE_SERIAL;
    s->driver->subtype = orvek::SERIAL_TYPE_NORMAL;
    s->driver->init_termios = orvek::tty_std_termios;
    orvek::tty_set_operations(s->driver, &wire_driver_ops);
    for (unsigned i = 0; i < LINES; ++i) {
        orvek::tty_port_init(&s->ports[i]);
        orvek::tty_port_link_device(&s->ports[i], s->driver, i);
        s->inodes[i].i_rdev = orvek::MKDEV(NTTY_MAJOR, i);
        s->inodes[i].i_readcount.counter = 1 << 20;
    }
    ASSERT_EQ(orvek::tty_register_driver(s->driver), 0);
    wire_lines = s;
}

// Characters arriving on the line (with their flag bytes, or all normal),
// delivered to the discipline by the flip-buffer work.
inline void receive(orvek::tty_struct* tty, const std::string& chars, const std::string& flags = "")
{
    const auto* cp = reinterpret_cast<const orvek::u8*>(chars.data());
    size_t n;
    if (flags.empty())
        n = orvek::tty_insert_flip_string(tty->port, cp, chars.size());
    else
        n = orvek::tty_insert_flip_string_flags(tty->port, cp, reinterpret_cast<const orvek::u8*>(flags.data()),
                                                chars.size());
    EXPECT_EQ(n, chars.size());
    orvek::tty_flip_buffer_push(tty->port);
    wq_boot::run_queued_work();
}

// One read of at most n bytes into user memory: the bytes, or the error.
struct read_result {
    ssize_t ret;
    std::string data;
};
inline read_result read_line(orvek::file* f, size_t n = 256)
{
    ssize_t r = read_at(f, UBASE, n);
    read_result res{r, {}};
    if (r > 0) {
        res.data.resize(size_t(r));
        EXPECT_EQ(orvek::copy_from_user(res.data.data(), uptr<const void>(UBASE), size_t(r)), 0u);
    }
    return res;
}

inline ssize_t write_str(orvek::file* f, const std::string& s)
{
    put_bytes(UBASE + 8192, s.data(), s.size());
    return write_at(f, UBASE + 8192, s.size());
}

// Changes the line's setting as TCSETS does.
template <typename Fn>
void change_termios(orvek::tty_struct* tty, Fn fn)
{
    orvek::kernel_termios t = tty->termios;
    fn(t);
    EXPECT_EQ(orvek::tty_set_termios(tty, &t), 0);
}

inline void make_raw(orvek::kernel_termios& t, unsigned char vmin, unsigned char vtime)
{
    t.c_iflag &= ~(orvek::IGNBRK | orvek::BRKINT | orvek::PARMRK | orvek::ISTRIP | orvek::INLCR | orvek::IGNCR |
                   orvek::ICRNL | orvek::IXON);
    t.c_lflag &= ~(orvek::ECHO | orvek::ECHONL | orvek::ICANON | orvek::ISIG | orvek::IEXTEN);
    t.c_cc[orvek::VMIN] = vmin;
    t.c_cc[orvek::VTIME] = vtime;
}

// A line opened without becoming a controlling terminal, its wire cleared;
// closed at the end of the test.
class NTtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wire = {};
        f_ = open_line(wire_lines, 0, orvek::O_RDWR | orvek::O_NOCTTY);
        ASSERT_NE(f_, nullptr);
        tty_ = tty_of(f_);
        ASSERT_EQ(tty_->ldisc->ops->num, orvek::N_TTY);
        ASSERT_STREQ(tty_->ldisc->ops->name, "n_tty");
        // A line keeps its setting from one open to the next.
        change_termios(tty_, [](orvek::kernel_termios& t) { t = orvek::tty_std_termios; });
        wire.sent.clear();
    }
    void TearDown() override
    {
        if (f_)
            close_file(f_);
    }
    void nonblocking(bool on)
    {
        if (on)
            f_->f_flags |= orvek::O_NONBLOCK;
        else
            f_->f_flags &= ~orvek::O_NONBLOCK;
    }
    orvek::n_tty_data* ldata() { return orvek::n_tty_ldata(tty_); }

    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
};

}  // namespace ntty
