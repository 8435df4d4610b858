// The serial core between the TTY layer and a UART driver: the tty driver it
// makes, port configuration at registration, start-up and shut-down across
// opens, closes and hang-ups, the transmit ring, the modem-control and
// counter operations, and removal of a port whose line is open.
#include <cstring>

#include <orvek/console.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>

#include "lib/test_support.h"
#include "uart_fixture.h"

namespace uart_test {
namespace {

using orvek::u8;

// The calls without the modem-control writes, which the TTY core's blocking
// open and close make as the line's settings ask.
std::vector<std::string> without_mctrl(const std::vector<std::string>& calls)
{
    // Keeps the entries that do not begin with "set_mctrl", in their order. rfind with position 0
    // matches at the start of the text only, so {"pm 0 3", "set_mctrl 6", "startup"} becomes {"pm
    // 0 3", "startup"}. Exact sequences can then be compared without depending on how often the
    // modem lines are written.
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.rfind("set_mctrl", 0) != 0)
            out.push_back(c);
    return out;
}

// An open file on a line, opened the way the open system call does it.
struct open_line {
    // Declared before the file, so it is built first and destroyed last: the file is opened on
    // this node and must be gone before it.
    tty_test::dev_inode node;
    tty_test::tty_file f;
    // The result of the open, 0 or a negative errno. The tests check it before they use tty().
    int err;
    // Opens in the constructor, so the scope of an open_line is the time the line is held open.
    // O_NOCTTY keeps the line from becoming the controlling terminal, and without O_NONBLOCK the
    // open may wait for a carrier.
    explicit open_line(orvek::dev_t dev) : node(dev) { err = f.open(node, orvek::O_RDWR | orvek::O_NOCTTY); }
    orvek::tty_struct* tty() { return f.tty(); }
};

TEST_F(SerialCoreTest, RegistrationMakesASerialTtyDriver)
{
    orvek::tty_driver* t = drv_.tty_drv;
    ASSERT_NE(t, nullptr);
    ASSERT_NE(drv_.lines, nullptr);
    EXPECT_STREQ(t->driver_name, "fakeuart");
    EXPECT_STREQ(t->name, "ttyU");
    EXPECT_EQ(t->line_count, unsigned(LINES));
    EXPECT_EQ(t->type, orvek::TTY_DRIVER_TYPE_SERIAL);
    EXPECT_EQ(t->subtype, orvek::SERIAL_TYPE_NORMAL);
    // The mask limits the check to these two bits; other flags may be set without failing the
    // test.
    EXPECT_EQ(t->flags & (orvek::TTYD_REAL_RAW | orvek::TTYD_DYNAMIC_DEV),
              orvek::TTYD_REAL_RAW | orvek::TTYD_DYNAMIC_DEV);
    EXPECT_EQ(t->init_termios.c_cflag, 0x0000CB0Du);
    EXPECT_EQ(t->init_termios.c_ispeed, 9600u);
    EXPECT_EQ(t->init_termios.c_ospeed, 9600u);
    // The way back from the tty driver to the UART driver it was made for.
    EXPECT_EQ(t->driver_state, &drv_);
    EXPECT_NE(t->major, 0);
}

// Follows a port through registration with probing: its identity, its links with the line's state,
// the order of the driver calls and the boot messages.
TEST_F(SerialCoreTest, AddedPortIsNamedConfiguredAndReported)
{
    libtest::log_capture log;
    fake_uart& u = make();
    init_port(u, 2);
    u.port.flags = orvek::UPORT_CONFIG_AT_ADD | orvek::UPORT_EXTRA_RATES;
    // Differs from the type 4 that init_port gives, so a type of 7 after add() can have come from
    // the probe alone.
    u.probed_type = 7;
    ASSERT_EQ(add(u), 0);

    EXPECT_STREQ(u.port.name, "ttyU2");
    EXPECT_EQ(u.port.minor, unsigned(drv_.tty_drv->first_minor) + 2);
    EXPECT_EQ(u.port.line_rec, state(2));
    EXPECT_EQ(state(2)->attached, &u.port);
    // The attached port holds one use of the line; removal brings the count back to 0.
    EXPECT_EQ(orvek::atomic_read(&state(2)->users), 1);
    EXPECT_EQ(u.port.type, 7u);
    EXPECT_FALSE(u.port.flags & orvek::UPORT_NOT_READY);
    // Probed, powered up, modem lines written, then powered down again
    // (the line is not the console's).
    std::vector<std::string> want = {"config_port 1", "pm 0 4", "set_mctrl 0", "pm 3 0"};
    // A pm entry gives the new state and then the old one: "pm 0 4" goes from 4 to 0, "pm 3 0"
    // from 0 to 3. The whole vector is compared, so an extra, missing or reordered call fails.
    EXPECT_EQ(u.calls, want);
    std::string h0 = hw_name(0);
    EXPECT_NE(log.text().find(h0 + ": ttyU2 at MMIO 0xe0004700 (irq = 0, base_baud = 115200) is a FAKE16\n"),
              std::string::npos)
        << log.text();
    // That line has no end of its own: the next line ends it.
    pr_cont("\n");
    EXPECT_NE(log.text().find(h0 + ": ttyU2 extra baud rates supported: 230400, 460800\n"), std::string::npos)
        << log.text();
    // Its tty device exists under the hardware device.
    EXPECT_NE(drv_.tty_drv->ports[2], nullptr);
}

// Registers one port per access kind on the same line and looks for the matching address text in
// the log. I/O kinds print io_base, the hub kind adds its offset, and the memory kind prints the
// physical address that init_port set.
TEST_F(SerialCoreTest, ReportNamesTheAddressKind)
{
    struct case_ {
        orvek::u8 io_type;
        unsigned long io_base;
        orvek::u8 hub_offset;
        const char* text;
    };
    const case_ cases[] = {
        {orvek::IO_PORT, 0x3f8, 0, "ttyU0 at I/O 0x3f8 (irq = 0"},
        {orvek::IO_HUB6, 0x300, 5, "ttyU0 at I/O 0x300 offset 0x5 (irq"},
        {orvek::IO_MEM32BE, 0, 0, "ttyU0 at MMIO 0xe0004500 (irq"},
        {orvek::IO_UNKNOWN, 0, 0, "ttyU0 at *unknown* (irq"},
    };
    for (const case_& c : cases) {
        // A fresh capture for each row, so the report of an earlier port cannot satisfy the
        // search.
        libtest::log_capture log;
        fake_uart& u = make();
        init_port(u, 0);
        u.port.io_type = c.io_type;
        u.port.io_base = c.io_base;
        u.port.hub_offset = c.hub_offset;
        ASSERT_EQ(add(u), 0);
        EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
        remove(u);
    }
}

TEST_F(SerialCoreTest, PortWithoutRegistersIsRegisteredButNotConfigured)
{
    libtest::log_capture log;
    fake_uart& u = make();
    init_port(u, 1);
    // All three register locations are cleared. UPORT_CONFIG_AT_ADD stays set, so a missing probe
    // is due to the missing registers and not to the flags.
    u.port.phys_base = 0;
    u.port.mem_base = nullptr;
    u.port.io_base = 0;
    u.port.flags = orvek::UPORT_CONFIG_AT_ADD;
    ASSERT_EQ(add(u), 0);
    EXPECT_TRUE(u.calls.empty());
    // The type init_port gave is untouched, as no probe ran.
    EXPECT_EQ(u.port.type, 4u);
    EXPECT_EQ(log.text().find("ttyU1 at"), std::string::npos);
    // The line still gets its tty device, so it can be opened later even though no hardware was
    // found.
    EXPECT_NE(drv_.tty_drv->ports[1], nullptr);
}

// The argument of config_port is a set of bits: 1 asks for the type and 2 for the interrupt. With
// a fixed type and UPORT_AUTO_IRQ the 1 is left out and 2 remains.
TEST_F(SerialCoreTest, FixedTypeIsNotProbed)
{
    fake_uart& u = make();
    init_port(u, 0);
    u.port.flags = orvek::UPORT_CONFIG_AT_ADD | orvek::UPORT_FIXED_TYPE | orvek::UPORT_AUTO_IRQ;
    ASSERT_EQ(add(u), 0);
    // Looks at the first call only, because power and modem-line calls follow it.
    EXPECT_EQ(u.calls.front(), "config_port 2");
    EXPECT_EQ(u.port.type, 4u);
}

TEST_F(SerialCoreTest, OpensShareOneStartupAndTheLastCloseShutsDown)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    // Drops the calls made by registration, so the list starts with the open.
    u.calls.clear();
    {
        open_line a(line_dev(0));
        ASSERT_EQ(a.err, 0);
        EXPECT_EQ(a.tty()->driver_data, state(0));
        // Power comes first, from state 3 to 0, since start-up touches the hardware; the settings
        // follow once the port runs.
        std::vector<std::string> want = {"pm 0 3", "startup", "set_termios"};
        EXPECT_EQ(without_mctrl(u.calls), want);
        EXPECT_NE(state(0)->tx_ring.buf, nullptr);
        EXPECT_TRUE(orvek::tty_port_initialized(&state(0)->tport));
        {
            // The second open finds the port initialized and only adds a user, so the count of
            // start-ups stays at 1.
            open_line b(line_dev(0));
            ASSERT_EQ(b.err, 0);
            EXPECT_EQ(count(u.calls, "startup"), 1);
        }
        // Runs the work that closing b queued. A shutdown that was merely put off would show up
        // here, while a still holds the line.
        wq_boot::run_queued_work();
        EXPECT_EQ(count(u.calls, "shutdown"), 0);
        u.calls.clear();
    }
    wq_boot::run_queued_work();
    // The close drains the transmitter first (it is empty at once).
    std::vector<std::string> want = {"tx_empty", "stop_rx", "shutdown", "pm 3 0"};
    EXPECT_EQ(without_mctrl(u.calls), want);
    // DTR and RTS dropped on the last close (HUPCL).
    EXPECT_EQ(u.port.mctrl & (orvek::TIOCM_DTR | orvek::TIOCM_RTS), 0u);
    // The transmit buffer lives from start-up to shutdown, so a null pointer here shows that it
    // was given back.
    EXPECT_EQ(state(0)->tx_ring.buf, nullptr);
    EXPECT_FALSE(orvek::tty_port_initialized(&state(0)->tport));

    // A new open starts the port again.
    u.calls.clear();
    open_line c(line_dev(0));
    ASSERT_EQ(c.err, 0);
    EXPECT_EQ(count(u.calls, "startup"), 1);
}

// The same start-up failure has two outcomes. An ordinary user gets the driver's error; an
// administrator gets an open but unusable line, which leaves a way to correct the port's settings.
TEST_F(SerialCoreTest, FailedStartupFailsTheOpenOfAnUnprivilegedUser)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    u.startup_result = -EBUSY;
    {
        // Declared before the open_line, so it is destroyed after it: both the failed open and the
        // clean-up of its file run without privilege.
        tty_test::unprivileged user;
        open_line a(line_dev(0));
        EXPECT_EQ(a.err, -EBUSY);
    }
    wq_boot::run_queued_work();
    // An administrator's open succeeds, with the I/O-error mark.
    open_line b(line_dev(0));
    ASSERT_EQ(b.err, 0);
    EXPECT_TRUE(orvek::tty_io_error(b.tty()));
    // The I/O-error mark makes the modem-control call fail although the open succeeded.
    EXPECT_EQ(b.tty()->ops->tiocmget(b.tty()), -EIO);
}

TEST_F(SerialCoreTest, PortWhoseProbeFindsNothingOpensWithIoError)
{
    fake_uart& u = make();
    init_port(u, 0);
    u.port.flags = orvek::UPORT_CONFIG_AT_ADD;
    // A probe result of 0 means that no UART was found.
    u.probed_type = 0;
    ASSERT_EQ(add(u), 0);
    EXPECT_EQ(u.port.type, 0u);
    u.calls.clear();

    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    EXPECT_TRUE(orvek::tty_io_error(a.tty()));
    // There is no hardware to start, so the open succeeds without asking the driver.
    EXPECT_EQ(count(u.calls, "startup"), 0);
    // Active means that the line has a user; it is independent of initialized, which stands for a
    // started port.
    EXPECT_TRUE(orvek::tty_port_active(&state(0)->tport));
}

TEST_F(SerialCoreTest, WriteFillsTheRingUpToOneSlotShortAndStartsTransmission)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();
    // The ring has 4096 slots and keeps one empty, because equal head and tail mean an empty ring.
    // The largest content is therefore 4095 bytes.
    EXPECT_EQ(tty->ops->write_room(tty), 4095u);
    EXPECT_EQ(tty->ops->chars_in_buffer(tty), 0u);

    // More than the ring can take, so that the write has to stop short.
    std::vector<u8> data(5000);
    // Multiplying by the odd number 7 gives 256 different bytes before the pattern repeats, so
    // data shifted by a few places would not compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 7);
    u.calls.clear();
    // A short write returns the number of bytes taken, not an error; the caller has to offer the
    // remaining 905 again.
    EXPECT_EQ(tty->ops->write(tty, data.data(), data.size()), 4095);
    EXPECT_EQ(count(u.calls, "start_tx"), 1);
    EXPECT_EQ(tty->ops->write_room(tty), 0u);
    EXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095u);
    // A full ring takes 0 bytes and leaves its content alone, which the memcmp below confirms.
    EXPECT_EQ(tty->ops->write(tty, data.data(), 1), 0);
    EXPECT_EQ(tty->ops->put_char(tty, 'x'), 0);
    EXPECT_EQ(std::memcmp(state(0)->tx_ring.buf, data.data(), 4095), 0);
}

// Places the head near the end of the buffer and writes across it, then checks single characters
// and the flush on the same ring.
TEST_F(SerialCoreTest, WriteWrapsAroundTheEndOfTheRing)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();
    orvek::uart_tx_ring* ring = &state(0)->tx_ring;

    // The driver has sent everything up to 4000.
    std::vector<u8> fill(4000, 'f');
    ASSERT_EQ(tty->ops->write(tty, fill.data(), fill.size()), 4000);
    // Moving the tail by hand to the head plays the driver's part: the ring is empty, but its
    // indexes stand at 4000 instead of 0.
    ring->tail = 4000;
    EXPECT_EQ(tty->ops->write_room(tty), 4095u);

    const char* text = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<u8> msg(200);
    // The text repeats every 36 bytes, so a second part copied from the wrong source offset would
    // differ.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = u8(text[i % 36]);
    EXPECT_EQ(tty->ops->write(tty, msg.data(), msg.size()), 200);
    // 4200 & 4095 is 104. The 200 bytes split into 96 for slots 4000 to 4095 and 104 from slot 0,
    // as the two comparisons below expect.
    EXPECT_EQ(ring->head, (4000u + 200u) & 4095u);
    EXPECT_EQ(std::memcmp(ring->buf + 4000, msg.data(), 96), 0);
    EXPECT_EQ(std::memcmp(ring->buf, msg.data() + 96, 104), 0);
    EXPECT_EQ(tty->ops->chars_in_buffer(tty), 200u);

    // put_char stores at the head without starting; flush_chars starts.
    u.calls.clear();
    EXPECT_EQ(tty->ops->put_char(tty, 'Z'), 1);
    // The head stood at 104 after the wrapped write, so the character lands there.
    EXPECT_EQ(ring->buf[104], 'Z');
    EXPECT_EQ(count(u.calls, "start_tx"), 0);
    tty->ops->flush_chars(tty);
    EXPECT_EQ(count(u.calls, "start_tx"), 1);

    // A flush empties the ring and tells the driver.
    tty->ops->flush_buffer(tty);
    EXPECT_EQ(tty->ops->chars_in_buffer(tty), 0u);
    EXPECT_EQ(ring->head, 0u);
    EXPECT_EQ(count(u.calls, "flush_buffer"), 1);
}

// Two separate holds keep the transmitter from starting: a stopped tty and a port held by CTS.
// Data is still taken into the ring in both cases.
TEST_F(SerialCoreTest, TransmissionIsNotStartedWhileHeld)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();
    u8 c = 'a';

    u.calls.clear();
    orvek::stop_tty(tty);
    EXPECT_EQ(count(u.calls, "stop_tx"), 1);
    // The write reports its byte as accepted, since a stop holds back the sending and not the
    // queueing.
    EXPECT_EQ(tty->ops->write(tty, &c, 1), 1);
    EXPECT_EQ(count(u.calls, "start_tx"), 0);
    orvek::start_tty(tty);
    // Releasing the stop starts the transmitter without a further write, otherwise the queued byte
    // would stay where it is.
    EXPECT_EQ(count(u.calls, "start_tx"), 1);

    u.port.cts_held = true;
    EXPECT_EQ(tty->ops->write(tty, &c, 1), 1);
    // Still the one start from start_tty: the CTS hold added none.
    EXPECT_EQ(count(u.calls, "start_tx"), 1);
    // Cleared before the file closes at the end of the scope, so the close finds a port that is
    // free to send.
    u.port.cts_held = false;
}

// A hang-up takes the line down while a file is still open on it. The later close of that file
// must not shut the port down a second time.
TEST_F(SerialCoreTest, HangupShutsTheLineDownOnce)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();
    u.calls.clear();

    orvek::tty_vhangup(tty);
    EXPECT_EQ(count(u.calls, "shutdown"), 1);
    // At least one, because the test does not fix how many steps of the hang-up flush the buffer.
    EXPECT_GE(count(u.calls, "flush_buffer"), 1);
    EXPECT_FALSE(orvek::tty_port_active(&state(0)->tport));
    EXPECT_FALSE(orvek::tty_port_initialized(&state(0)->tport));
    // The hang-up drops the users itself; the file that is still open no longer counts.
    EXPECT_EQ(state(0)->tport.count, 0);
    EXPECT_EQ(state(0)->tx_ring.buf, nullptr);
    EXPECT_EQ(state(0)->power_state, orvek::PM_OFF);

    // Closes the hung-up file explicitly, before the line is opened again.
    a.f.close();
    wq_boot::run_queued_work();
    EXPECT_EQ(count(u.calls, "shutdown"), 1);

    // The line opens again afterwards.
    open_line b(line_dev(0));
    ASSERT_EQ(b.err, 0);
    // The list was cleared after the first open, so this one start-up belongs to the new open.
    EXPECT_EQ(count(u.calls, "startup"), 1);
}

// Removal must not wait for the user to close. It hangs the tty up, shuts the port down and cuts
// the link, and calls through the old tty then have to cope with a line that has no port.
TEST_F(SerialCoreTest, RemovalWithAnOpenFileHangsUpAndDetaches)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    // Fetched while the line is in use; the calls after the removal go through this pointer, and
    // the open file keeps the tty alive until its close.
    orvek::tty_struct* tty = a.tty();
    u.calls.clear();

    remove(u);
    EXPECT_EQ(count(u.calls, "shutdown"), 1);
    EXPECT_EQ(count(u.calls, "release_port"), 1);
    EXPECT_EQ(state(0)->attached, nullptr);
    // The attached port's own use is gone, so no caller can still be working on the port.
    EXPECT_EQ(orvek::atomic_read(&state(0)->users), 0);
    EXPECT_EQ(u.port.name, nullptr);
    EXPECT_EQ(u.port.type, 0u);
    EXPECT_EQ(u.port.base_port_dev, nullptr);
    EXPECT_TRUE(base_devices().empty());
    EXPECT_TRUE(orvek::tty_hung_up_p(&a.f.f));

    // The tty of the open file reaches a detached line.
    u8 c = 'x';
    // A write to a detached line takes 0 bytes, while the control calls below report -EIO.
    EXPECT_EQ(tty->ops->write(tty, &c, 1), 0);
    EXPECT_EQ(tty->ops->tiocmget(tty), -EIO);
    EXPECT_EQ(tty->ops->break_ctl(tty, -1), -EIO);
    orvek::serial_icount ic{};
    EXPECT_EQ(tty->ops->get_icount(tty, &ic), -EIO);
    u.calls.clear();
    a.f.close();
    wq_boot::run_queued_work();
    // Closing the old file must not reach the driver of a port that has been removed.
    EXPECT_TRUE(u.calls.empty());

    // The line takes a new port.
    fake_uart& v = make();
    init_port(v, 0);
    EXPECT_EQ(add(v), 0);
}

TEST_F(SerialCoreTest, ModemControlAndCounters)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();

    u.port.mctrl = orvek::TIOCM_DTR;
    // The outputs come from the stored mctrl and the inputs from the driver; carrier and DSR are
    // what the fake reports.
    EXPECT_EQ(tty->ops->tiocmget(tty), int(orvek::TIOCM_DTR | orvek::TIOCM_CAR | orvek::TIOCM_DSR));
    u.calls.clear();
    // The second argument holds the bits to set, the third those to clear. DTR is replaced by RTS
    // in one call.
    EXPECT_EQ(tty->ops->tiocmset(tty, orvek::TIOCM_RTS, orvek::TIOCM_DTR), 0);
    EXPECT_EQ(u.port.mctrl, orvek::TIOCM_RTS);
    EXPECT_EQ(count(u.calls, "set_mctrl 4"), 1);

    // Eleven different values in member order, so two counters swapped on the way to the user
    // record would show.
    u.port.icount = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    orvek::serial_icount ic{};
    EXPECT_EQ(tty->ops->get_icount(tty, &ic), 0);
    const orvek::s32 want[] = {ic.cts, ic.dsr, ic.rng, ic.dcd, ic.rx, ic.tx,
                               ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(want[i], i + 1) << i;

    // A break state of -1 turns the break on until it is turned off.
    EXPECT_EQ(tty->ops->break_ctl(tty, -1), 0);
    EXPECT_EQ(count(u.calls, "break_ctl -1"), 1);
}

// The flow character has a field of its own in the port and does not pass through the ring, so it
// can overtake data that is waiting there.
TEST_F(SerialCoreTest, FlowCharacterGoesAheadOfTheRing)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    orvek::tty_struct* tty = a.tty();
    u.calls.clear();

    tty->ops->send_xchar(tty, 0x13);
    EXPECT_EQ(u.port.flow_char, 0x13);
    EXPECT_EQ(count(u.calls, "start_tx"), 1);

    // The driver sends it through its register writer.
    orvek::uart_xchar_out(&u.port, 0);
    EXPECT_EQ(u.written, std::vector<int>{0x13});
    // Cleared once sent, otherwise the next interrupt would send it again; it also counts as a
    // transmitted byte.
    EXPECT_EQ(u.port.flow_char, 0);
    EXPECT_EQ(u.port.icount.tx, 1u);
}

TEST_F(SerialCoreTest, ConsoleOfTheDriverIsRegisteredWithItsLine)
{
    orvek::console con{};
    // Name and index together choose the line: "ttyU" is the driver's device name and 1 the port's
    // line.
    std::strcpy(con.name, "ttyU");
    con.write = [](orvek::console*, const char*, unsigned) {};
    con.flags = orvek::CON_ENABLED;
    con.index = 1;
    // Set before add(), which links the port with the console record and registers the console.
    drv_.console_rec = &con;

    fake_uart& u = make();
    init_port(u, 1);
    ASSERT_EQ(add(u), 0);
    EXPECT_EQ(u.port.console_rec, &con);
    EXPECT_TRUE(state(1)->tport.console);
    // The console's line stays powered.
    EXPECT_EQ(state(1)->power_state, orvek::PM_ON);
    bool listed = false;
    // The list is circular and ends at its own head; the comparison is by address, so only this
    // very record counts.
    for (orvek::list_head* p = orvek::console_list.next; p != &orvek::console_list; p = p->next)
        listed |= p == &con.node;
    EXPECT_TRUE(listed);

    // Removal has to take the console off the list, as the record is a local variable of this
    // test.
    remove(u);
    listed = false;
    for (orvek::list_head* p = orvek::console_list.next; p != &orvek::console_list; p = p->next)
        listed |= p == &con.node;
    EXPECT_FALSE(listed);
    // The driver must not keep a pointer to the local record after the test returns.
    drv_.console_rec = nullptr;
}

TEST_F(SerialCoreTest, ConsoleSettingsAreTheFirstOpensAndComeBackAtHangup)
{
    orvek::console con{};
    std::strcpy(con.name, "ttyU");
    con.write = [](orvek::console*, const char*, unsigned) {};
    con.flags = orvek::CON_ENABLED;
    con.index = 0;
    // As the console's set-up leaves them for 115200n8.
    con.cflag = orvek::B115200 | orvek::CS8 | orvek::CREAD | orvek::HUPCL | orvek::CLOCAL;
    con.ispeed = con.ospeed = 115200;
    drv_.console_rec = &con;

    fake_uart& u = make();
    init_port(u, 0);
    // RTS is set as well, to show that configuration keeps DTR and drops RTS.
    u.port.mctrl = orvek::TIOCM_DTR | orvek::TIOCM_RTS;
    ASSERT_EQ(add(u), 0);
    // Configuration keeps the DTR that the console raised.
    EXPECT_EQ(u.port.mctrl, orvek::TIOCM_DTR);
    {
        open_line a(line_dev(0));
        ASSERT_EQ(a.err, 0);
        EXPECT_EQ(a.tty()->termios.c_cflag, orvek::B115200 | orvek::CS8 | orvek::CREAD | orvek::HUPCL | orvek::CLOCAL);
        EXPECT_EQ(a.tty()->termios.c_ospeed, 115200u);
        // The first open takes the settings over and clears them, so later opens use the tty's
        // own.
        EXPECT_EQ(con.cflag, 0u);
        EXPECT_EQ(con.ispeed, 0u);

        // Settings that differ from the console's, so what the hang-up stores can be told from the
        // values of the set-up.
        a.tty()->termios.c_cflag = orvek::B9600 | orvek::CS7 | orvek::CREAD | orvek::CLOCAL;
        a.tty()->termios.c_ispeed = a.tty()->termios.c_ospeed = 9600;
        orvek::tty_vhangup(a.tty());
        EXPECT_EQ(con.cflag, orvek::B9600 | orvek::CS7 | orvek::CREAD | orvek::CLOCAL);
        EXPECT_EQ(con.ospeed, 9600u);
        // The console's line stays powered after the hang-up.
        EXPECT_EQ(state(0)->power_state, orvek::PM_ON);
    }
    wq_boot::run_queued_work();
    remove(u);
    drv_.console_rec = nullptr;
}

TEST_F(SerialCoreTest, OpenWithoutClocalAsksTheModemForCarrier)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    // Changed before the open, because the tty takes its settings from the driver's initial ones
    // when it is made.
    drv_.tty_drv->init_termios.c_cflag &= ~orvek::CLOCAL;
    // The carrier is already there, so the blocking open returns at once instead of waiting for
    // it.
    u.modem_inputs = orvek::TIOCM_CAR;

    open_line a(line_dev(0));
    ASSERT_EQ(a.err, 0);
    // At least one, as more than one step may switch the modem-status interrupts on.
    EXPECT_GE(count(u.calls, "enable_ms"), 1);
    // DTR and RTS went up before the carrier was asked for.
    EXPECT_EQ(u.port.mctrl & (orvek::TIOCM_DTR | orvek::TIOCM_RTS), orvek::TIOCM_DTR | orvek::TIOCM_RTS);
}

}  // namespace
}  // namespace uart_test
