// The configuration ioctls of a serial line: TIOCGSERIAL and TIOCSSERIAL
// with their privilege and change rules, TIOCSERCONFIG, TIOCSERGETLSR, the
// RS-485 settings with their sanitising, ISO 7816 and the driver's own
// commands.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/property.h>

#include "lib/user_memory.h"
#include "prop_node.h"
#include "serial_line.h"

namespace {

using namespace orvek;
using namespace serial_test;

// A user address space with one page at user_memory::BASE, as a member.
struct user_page : libtest::user_memory {
    // These two make the fixture's protected set-up and tear-down callable, so the address space
    // can be a member instead of a second base class.
    void up() { SetUp(); }
    void down() { TearDown(); }
    // The test framework's base class leaves this pure virtual; an empty body lets the struct be
    // instantiated.
    void TestBody() override {}
};

// Adds to the shared line a hardware device, known port values and a page of user memory, through
// which the ioctl tests pass their records.
class SerialIoctl : public SerialLine {
protected:
    void SetUp() override
    {
        // The base part comes first, since the lines below overwrite fields of the port it
        // prepares. TearDown undoes the steps in reverse.
        SerialLine::SetUp();
        libtest::init_device(&hw, "e0004500.serial");
        port.dev = &hw;
        port.irq = 42;
        // Sixteen clocks make one bit, so the base_baud seen by users is 400000000 / 16 =
        // 25000000.
        port.uartclk = 400000000;
        port.line = 0;
        port.mctrl = TIOCM_DTR | TIOCM_RTS;
        port.rs485_apply = fake_rs485_apply;
        mem.up();
    }
    void TearDown() override
    {
        mem.down();
        SerialLine::TearDown();
    }

    // The starting point of most change tests: a record read from the port and written back
    // unmodified asks for no change. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    serial_info snapshot()
    {
        serial_info ss{};
        EXPECT_EQ(uart_get_info_user(tty, &ss), 0);
        return ss;
    }
    // Marks the line open by the caller alone, started.
    void open_line()
    {
        // One user is the most that a change of addresses or interrupt allows. The ring and the
        // initialized mark complete the picture of a started line without calling the driver, so
        // the call list stays empty.
        state.tport.count = 1;
        give_ring();
        tty_port_set_initialized(&state.tport, true);
    }

    static constexpr unsigned long UBUF = libtest::user_memory::BASE;
    void put_rs485(const rs485_settings& r) { ASSERT_EQ(copy_to_user(libtest::user_ptr(UBUF), &r, sizeof r), 0u); }
    rs485_settings get_rs485()
    {
        rs485_settings r;
        EXPECT_EQ(copy_from_user(&r, libtest::user_ptr(UBUF), sizeof r), 0u);
        return r;
    }
    // Puts the record in user memory and issues the command on it. A successful command writes the
    // settings in force back to the same place, where get_rs485 reads them.
    int set_rs485(const rs485_settings& r)
    {
        put_rs485(r);
        return uart_ioctl(tty, TIOCSRS485, UBUF);
    }

    device hw{};
    user_page mem;
};

// ---- TIOCGSERIAL ------------------------------------------------------------------------

TEST_F(SerialIoctl, TheSnapshotDescribesThePort)
{
    // Bit 32 is set as well, to show that the user's 32-bit field loses what lies above it.
    port.flags = 0x100000000ull | UPORT_SKIP_TEST | UPORT_ALIAS_115200;
    port.custom_divisor = 7;
    port.reg_shift = 2;
    port.io_type = IO_MEM32BE;
    port.hub_offset = 3;
    port.io_base = 0x3f8;
    state.tport.close_delay = 50;      // 0.5 s
    state.tport.closing_wait = 3000;  // 30 s
    serial_info ss = snapshot();
    EXPECT_EQ(ss.type, 1);
    EXPECT_EQ(ss.line, 0);
    EXPECT_EQ(ss.port, 0x3f8u);
    EXPECT_EQ(ss.irq, 42);
    EXPECT_EQ(ss.flags, int(UPORT_SKIP_TEST | UPORT_ALIAS_115200)) << "the low 32 bits";
    EXPECT_EQ(ss.xmit_fifo_size, 16);
    EXPECT_EQ(ss.custom_divisor, 7);
    // The clock of 400000000 divided by 16.
    EXPECT_EQ(ss.base_baud, 25000000);
    // Delays are reported in hundredths of a second; 50 jiffies are half a second here, so the
    // number is unchanged.
    EXPECT_EQ(ss.close_delay, 50);
    EXPECT_EQ(ss.closing_wait, 3000);
    EXPECT_EQ(ss.hub_offset, 3);
    EXPECT_EQ(ss.io_type, IO_MEM32BE);
    EXPECT_EQ(ss.iomem_reg_shift, 2);
    EXPECT_EQ(ss.iomem_base, 0xe0004500u);

    state.tport.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    // Users see "do not wait" as 65535, whatever the kernel's own constant is; a setting of 65535
    // is turned back the same way.
    EXPECT_EQ(snapshot().closing_wait, 65535);
}

TEST_F(SerialIoctl, ADetachedLineHasNoSnapshot)
{
    state.attached = nullptr;
    serial_info ss{};
    ss.type = 99;
    // The two layers report a missing port differently: the user-facing call gives -EIO, the inner
    // one -ENODEV.
    EXPECT_EQ(uart_get_info_user(tty, &ss), -EIO);
    EXPECT_EQ(uart_get_info(&state.tport, &ss), -ENODEV);
    EXPECT_EQ(ss.type, 99) << "the record is left alone";
    EXPECT_EQ(uart_set_info_user(tty, &ss), -EIO);
    // Attached again so that the fixture is taken down in the state it was set up in.
    state.attached = &port;
}

// ---- TIOCSSERIAL ------------------------------------------------------------------------

TEST_F(SerialIoctl, AnOrdinaryUserMayOnlyChangeTheSpeedAliasAndDivisor)
{
    struct {
        const char* what;
        // Lambdas without captures convert to plain function pointers, which lets each row carry
        // its own change.
        void (*change)(serial_info*);
    } refused[] = {
        {"irq", [](serial_info* s) { s->irq = 43; }},
        {"port", [](serial_info* s) { s->port = 0x2f8; }},
        {"iomem_base", [](serial_info* s) { s->iomem_base += 0x100; }},
        {"hub_offset", [](serial_info* s) { s->hub_offset = 1; }},
        {"io_type", [](serial_info* s) { s->io_type = IO_MEM32; }},
        {"reg shift", [](serial_info* s) { s->iomem_reg_shift = 1; }},
        {"type", [](serial_info* s) { s->type = 2; }},
        {"base_baud", [](serial_info* s) { s->base_baud = 115200; }},
        {"close_delay", [](serial_info* s) { s->close_delay = 10; }},
        {"closing_wait", [](serial_info* s) { s->closing_wait = 65535; }},
        {"fifo size", [](serial_info* s) { s->xmit_fifo_size = 64; }},
        {"an admin flag", [](serial_info* s) { s->flags |= int(UPORT_SKIP_TEST); }},
        {"the sign bit", [](serial_info* s) { s->flags |= int(0x80000000u); }},
    };
    serial_info base = snapshot();
    for (auto& c : refused) {
        SCOPED_TRACE(c.what);
        serial_info ss = base;
        c.change(&ss);
        // An allowed change travels with the refused one. It must not be applied either, so a
        // record is taken as a whole or not at all.
        ss.custom_divisor = 9;
        unprivileged u;
        EXPECT_EQ(uart_set_info_user(tty, &ss), -EPERM);
        EXPECT_EQ(port.custom_divisor, 0u) << "nothing changed";
    }
    // The refusal comes before the driver is asked, so not even verify_port appears.
    EXPECT_EQ(joined(), "");

    // Allowed: the alias field, low latency, the divisor; a fifo size of 0
    // keeps the port's.
    serial_info ss = base;
    ss.flags |= int(UPORT_ALIAS_CUSTOM | UPORT_LOW_LATENCY);
    ss.custom_divisor = 9;
    ss.xmit_fifo_size = 0;
    {
        unprivileged u;
        EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    }
    // Compared in full, so a bit other than the two requested ones would fail the test.
    EXPECT_EQ(port.flags, UPORT_ALIAS_CUSTOM | UPORT_LOW_LATENCY);
    EXPECT_EQ(port.custom_divisor, 9u);
    EXPECT_EQ(port.fifo_size, 16u);
}

// Order matters to the caller: an unusable speed gives -EINVAL even to a user who would get -EPERM
// for changing it.
TEST_F(SerialIoctl, AZeroBaseBaudIsInvalidBeforeAnyPrivilegeCheck)
{
    serial_info ss = snapshot();
    ss.base_baud = 0;
    {
        unprivileged u;
        EXPECT_EQ(uart_set_info_user(tty, &ss), -EINVAL);
    }
    // 0x10000000 * 16 is 0 in 32 bits as well.
    ss.base_baud = 0x10000000;
    // Also refused for a privileged caller, because the clock is worked out in 32 bits and a
    // product that wraps to 0 is as useless as a speed of 0.
    EXPECT_EQ(uart_set_info_user(tty, &ss), -EINVAL);

    // A fixed port skips the clock check; the privilege check still refuses.
    port.flags = UPORT_FIXED_PORT;
    // Read again after the flag was set, so the record carries the flag and the speed is its one
    // difference.
    ss = snapshot();
    ss.base_baud = 0;
    unprivileged u;
    EXPECT_EQ(uart_set_info_user(tty, &ss), -EPERM);
}

// The driver's verify_port is asked first, then the core's own limits are applied. When both
// object, the core's -EINVAL replaces the driver's error.
TEST_F(SerialIoctl, APrivilegedCallerIsCheckedForSaneValues)
{
    struct {
        const char* what;
        // The interrupt limit itself is out of range: 512 is refused, as is a negative number.
        int irq, base_baud, verify;
        int result;
    } cases[] = {
        {"fine", 42, 25000000, 0, 0},
        {"irq at the limit", 512, 25000000, 0, -EINVAL},
        {"negative irq", -1, 25000000, 0, -EINVAL},
        {"slow clock", 42, 4800, 0, -EINVAL},
        {"driver refuses", 42, 25000000, -ERANGE, -ERANGE},
        {"our answer wins over the driver's", 512, 25000000, -ERANGE, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        uart.verify_result = c.verify;
        serial_info ss = snapshot();
        ss.irq = c.irq;
        ss.base_baud = c.base_baud;
        EXPECT_EQ(uart_set_info_user(tty, &ss), c.result);
        // Just the first call is compared, since the accepted row goes on to start the line.
        EXPECT_EQ(calls.empty() ? "" : calls[0], "verify_port");
        EXPECT_EQ(port.irq, 42u);
    }
}

// Changes everything an administrator may change at once. The hardware must be quiet before its
// resources move, so the order of the calls matters as much as the stored values.
TEST_F(SerialIoctl, ANewAddressIsClaimedAfterTheOldIsReleased)
{
    open_line();
    serial_info ss = snapshot();
    ss.port = 0x2f8;
    ss.iomem_base = 0xe0004600;
    ss.irq = 43;
    ss.base_baud = 115200;
    // UPORT_FIXED_TYPE is outside the bits a user may change and must be missing afterwards.
    ss.flags = int(UPORT_SKIP_TEST | UPORT_ALIAS_57600 | UPORT_FIXED_TYPE);
    ss.close_delay = 20;
    ss.closing_wait = 65535;
    ss.xmit_fifo_size = 64;
    EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    EXPECT_EQ(port.io_base, 0x2f8u);
    EXPECT_EQ(port.phys_base, 0xe0004600u);
    EXPECT_EQ(port.irq, 43u);
    // The reverse of the snapshot's division: 115200 * 16 = 1843200.
    EXPECT_EQ(port.uartclk, 115200u * 16);
    // Only the administrator's bits change.
    EXPECT_EQ(port.flags, UPORT_SKIP_TEST | UPORT_ALIAS_57600);
    // 20 hundredths of a second are 200 ms.
    EXPECT_EQ(state.tport.close_delay, msecs_to_jiffies(200));
    EXPECT_EQ(state.tport.closing_wait, ASYNC_CLOSING_WAIT_NONE);
    EXPECT_EQ(port.fifo_size, 64u);
    // The line was shut down, the resources swapped and the line restarted.
    std::string c = joined();
    // Positions of the first occurrences in the joined call list; comparing them gives the order
    // while leaving other calls in between free.
    size_t shut = c.find("shutdown"), release = c.find("release_port"), request = c.find("request_port 0x2f8"),
           start = c.find("startup");
    EXPECT_NE(shut, std::string::npos) << c;
    EXPECT_LT(shut, release) << c;
    EXPECT_LT(release, request) << c;
    EXPECT_LT(request, start) << c;
    EXPECT_TRUE(tty_port_initialized(&state.tport));
}

TEST_F(SerialIoctl, AddressesAndInterruptOfALineOthersHaveOpenStay)
{
    open_line();
    // A second user would lose the hardware under an open file, so the interrupt may not change.
    state.tport.count = 2;
    serial_info ss = snapshot();
    ss.irq = 43;
    EXPECT_EQ(uart_set_info_user(tty, &ss), -EBUSY);
    EXPECT_EQ(port.irq, 42u);
    // The driver has checked the values, but the line was not shut down, so the other user notices
    // nothing.
    EXPECT_EQ(joined(), "verify_port");
}

// A failed claim goes back to the old address and claims that again. If this fails too, the port
// is marked as having no UART, type 0, so that nobody drives registers it does not own.
TEST_F(SerialIoctl, AnAddressThatCannotBeClaimedRestoresTheOldOne)
{
    struct {
        unsigned old_type;
        unsigned long fails_at;  // 0: every claim fails
        int result;
        unsigned type_after;
        const char* calls;
    } cases[] = {
        // The old resources are claimed again.
        {1, 0x2f8, -EBUSY, 1, "release_port request_port 0x2f8 request_port 0x3f8"},
        // Not even those: no UART is left.
        {1, 0, -EBUSY, 0, "release_port request_port 0x2f8 request_port 0x3f8"},
        // Nothing was claimed before: the claim's own error.
        {0, 0, -ENODEV, 0, "request_port 0x2f8"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.calls);
        // Set for each row, because the row before may have ended with type 0.
        port.type = c.old_type;
        port.io_base = 0x3f8;
        // The fake's own error. A port that had resources before reports -EBUSY instead, one
        // without passes this error on.
        uart.request_result = -ENODEV;
        uart.request_fails_at = c.fails_at;
        serial_info ss = snapshot();
        // Asks for a real type in the row that starts with none, otherwise there would be no
        // reason to claim anything.
        ss.type = 1;
        ss.port = 0x2f8;
        // After the snapshot and just before the command, so the list holds this row's calls
        // alone.
        calls.clear();
        EXPECT_EQ(uart_set_info_user(tty, &ss), c.result);
        // The old base is back even when it could not be claimed again.
        EXPECT_EQ(port.io_base, 0x3f8u);
        EXPECT_EQ(port.type, c.type_after);
        std::string got = joined();
        // Shutting an unopened line down asks the driver nothing here.
        EXPECT_NE(got.find(c.calls), std::string::npos) << got;
    }
}

// The alias changes what the rate in the settings means, so a running port has to be programmed
// again although its termios stay the same.
TEST_F(SerialIoctl, ChangingTheAliasOfAnOpenLineReappliesItsSetting)
{
    open_line();
    libtest::log_capture log;
    serial_info ss = snapshot();
    ss.flags |= int(UPORT_ALIAS_115200);
    {
        unprivileged u;
        EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    }
    // No verify_port here: the ordinary user's path skips the driver's check because it can change
    // just the alias and the divisor.
    EXPECT_EQ(joined(), "set_termios 9600");
    EXPECT_NE(log.text().find("sets custom speed on ttyS0. This is deprecated."), std::string::npos) << log.text();

    // Back to no alias: applied again, without the notice.
    log.clear();
    calls.clear();
    // Clears the whole alias field, not a single bit, as the aliases share it as values.
    ss.flags &= ~int(UPORT_ALIAS_MASK);
    EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    EXPECT_EQ(joined(), "verify_port set_termios 9600");
    EXPECT_EQ(log.text().find("deprecated"), std::string::npos) << log.text();

    // Nothing about the speed changed: nothing applied.
    calls.clear();
    EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    EXPECT_EQ(joined(), "verify_port");
}

// Setting a record on a stopped line starts it even if nothing changed, which gives an
// administrator a way to bring up a port that failed at open. Without a known type there is
// nothing to start.
TEST_F(SerialIoctl, SettingsOfAClosedLineStartItAndAnUnknownPortIsLeftAlone)
{
    serial_info ss = snapshot();
    EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    EXPECT_NE(joined().find("startup"), std::string::npos) << joined();
    EXPECT_TRUE(tty_port_initialized(&state.tport));

    // Marks the line as stopped again, so that the second half could start it if the type allowed.
    tty_port_set_initialized(&state.tport, false);
    calls.clear();
    port.type = PORT_TYPE_UNKNOWN;
    ss = snapshot();
    EXPECT_EQ(uart_set_info_user(tty, &ss), 0);
    EXPECT_EQ(joined(), "verify_port");
    EXPECT_FALSE(tty_port_initialized(&state.tport));
}

// ---- TIOCSERCONFIG ------------------------------------------------------------------------

TEST_F(SerialIoctl, ReconfiguringNeedsTheAdministratorAndASingleUser)
{
    open_line();
    {
        unprivileged u;
        EXPECT_EQ(uart_ioctl(tty, TIOCSERCONFIG, 0), -EPERM);
    }
    state.tport.count = 2;
    EXPECT_EQ(uart_ioctl(tty, TIOCSERCONFIG, 0), -EBUSY);
    state.attached = nullptr;
    EXPECT_EQ(uart_ioctl(tty, TIOCSERCONFIG, 0), -EIO);
    state.attached = &port;
    EXPECT_EQ(joined(), "");
}

// The line is shut down, the old resources are released if there were any, the type is probed and
// the line is started again.
TEST_F(SerialIoctl, ReconfiguringProbesTheTypeAndRestartsTheLine)
{
    struct {
        unsigned type;
        u64 flags;
        // Null for a port of type 0, which holds no resources to release.
        const char* release;
        const char* config;
    } cases[] = {
        {1, 0, "release_port", "config_port 0x1"},
        {1, UPORT_AUTO_IRQ, "release_port", "config_port 0x3"},
        {0, 0, nullptr, "config_port 0x1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Marks the line as started in each row, so there is something to shut down before the
        // probe.
        open_line();
        port.type = c.type;
        port.flags = c.flags;
        calls.clear();
        EXPECT_EQ(uart_ioctl(tty, TIOCSERCONFIG, 0), 0);
        std::string got = joined();
        // Compares two truth values: release_port must appear exactly when the row names it.
        EXPECT_EQ(got.find("release_port") != std::string::npos, c.release != nullptr) << got;
        // 0x1 asks for the type; UPORT_AUTO_IRQ adds 0x2 for the interrupt, giving 0x3.
        EXPECT_NE(got.find(c.config), std::string::npos) << got;
        EXPECT_LT(got.find("shutdown"), got.find(c.config)) << got;
        // A line that started again takes reads and writes again.
        if (c.type) {
            EXPECT_FALSE(test_bit(TTY_IO_ERROR, &tty->flags));
        }
    }
}

// ---- TIOCSERGETLSR --------------------------------------------------------------------------

TEST_F(SerialIoctl, TheTransmitterIsEmptyOnlyWithNothingWaiting)
{
    // The rows set the ring's indexes directly, so a buffer has to be there.
    give_ring();
    struct {
        const char* what;
        unsigned tx_empty;
        unsigned pending;
        bool stopped, cts_held;
        u8 flow_char;
        unsigned result;
    } cases[] = {
        {"idle", 1, 0, false, false, 0, TIOCSER_TEMT},
        {"shifting", 0, 0, false, false, 0, 0},
        {"ring waiting", 1, 5, false, false, 0, 0},
        {"ring held by a stop", 1, 5, true, false, 0, TIOCSER_TEMT},
        {"ring held by CTS", 1, 5, false, true, 0, TIOCSER_TEMT},
        {"flow character waiting", 1, 0, false, false, 0x13, 0},
        {"flow character, stopped", 1, 0, true, false, 0x13, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uart.tx_empty = c.tx_empty;
        // With the tail at 0 the head equals the number of waiting characters.
        state.tx_ring.head = c.pending;
        state.tx_ring.tail = 0;
        tty->flow_stopped = c.stopped;
        port.cts_held = c.cts_held;
        port.flow_char = c.flow_char;
        // All bits set beforehand, so a result of 0 must have been written by the command.
        ASSERT_EQ(put_user(0xffffffffu, libtest::user_ptr<unsigned>(UBUF)), 0);
        EXPECT_EQ(uart_ioctl(tty, TIOCSERGETLSR, UBUF), 0);
        unsigned got = 0;
        ASSERT_EQ(get_user(got, libtest::user_ptr<unsigned>(UBUF)), 0);
        EXPECT_EQ(got, c.result);
    }
    tty->flow_stopped = false;
    // An address outside the user page: the result cannot be stored, and the command must say so.
    EXPECT_EQ(uart_ioctl(tty, TIOCSERGETLSR, 0xC0001000), -EFAULT);
}

// Two causes with one error: a line marked with an I/O error, and a line whose port is gone. The
// second must be caught before the port is used.
TEST_F(SerialIoctl, CommandsOfALineWithAnIoErrorOrNoPortFail)
{
    set_bit(TTY_IO_ERROR, &tty->flags);
    EXPECT_EQ(uart_ioctl(tty, TIOCSERGETLSR, UBUF), -EIO);
    EXPECT_EQ(uart_ioctl(tty, TIOCGRS485, UBUF), -EIO);
    clear_bit(TTY_IO_ERROR, &tty->flags);
    state.attached = nullptr;
    EXPECT_EQ(uart_ioctl(tty, TIOCSERGETLSR, UBUF), -EIO);
    EXPECT_EQ(uart_ioctl(tty, 0x5401, 0), -EIO);
    state.attached = &port;
}

TEST_F(SerialIoctl, OtherCommandsGoToTheDriver)
{
    // The 7 is the fake driver's answer and comes back unchanged.
    EXPECT_EQ(uart_ioctl(tty, 0x54F0, 0), 7);
    EXPECT_EQ(joined(), "ioctl 0x54f0");
    // A copy of the table, so that removing the hook does not touch the one shared with the other
    // tests.
    uart_port_ops no_ioctl = fake_uart_ops;
    no_ioctl.ioctl = nullptr;
    port.ops = &no_ioctl;
    EXPECT_EQ(uart_ioctl(tty, 0x54F0, 0), -ENOIOCTLCMD);
    // Put back before the local copy goes out of scope, as the port holds a pointer to it.
    port.ops = &fake_uart_ops;
}

TEST_F(SerialIoctl, Iso7816IsNotSupportedWithoutADriverHook)
{
    EXPECT_EQ(uart_ioctl(tty, TIOCGISO7816, UBUF), -ENOTTY);
    // Both directions answer -ENOTTY, the usual reply for a command the device does not know, so
    // programs can tell it from a failed one.
    EXPECT_EQ(uart_ioctl(tty, TIOCSISO7816, UBUF), -ENOTTY);
}

// ---- RS-485 -----------------------------------------------------------------------------------

class Rs485 : public SerialIoctl {
protected:
    void SetUp() override
    {
        SerialIoctl::SetUp();
        // What the fake port can do. Tests that need more or less change these flags themselves.
        port.rs485_capable.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX;
        // For a capability the delay is a yes or no: any non-zero value says that the delay is
        // supported.
        port.rs485_capable.rts_delay_before_ms = 1;
        port.rs485_capable.rts_delay_after_ms = 1;
    }
    // Starts from an all-zero record, which matters because the tests compare whole records with
    // memcmp, reserved bytes included.
    static rs485_settings req(u32 flags, u32 before = 0, u32 after = 0)
    {
        rs485_settings r{};
        r.flags = flags;
        r.rts_delay_before_ms = before;
        r.rts_delay_after_ms = after;
        return r;
    }
};

TEST_F(Rs485, APortWithoutRs485RefusesTheSettingButShowsZeros)
{
    port.rs485_capable = {};
    EXPECT_EQ(set_rs485(req(RS485_ENABLED | RS485_RTS_ON_SEND)), -ENOTTY);
    // Non-zero data in the user's record, so the zeros found later must come from the command.
    put_rs485(req(0xffff, 1, 1));
    EXPECT_EQ(uart_ioctl(tty, TIOCGRS485, UBUF), 0);
    rs485_settings zero{};
    rs485_settings got = get_rs485();
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof zero), 0);
}

// Turning the mode off clears everything else in the record too, and the core writes the modem
// lines again because RTS is no longer the driver's to switch.
TEST_F(Rs485, DisablingStoresZerosAndGivesTheModemLinesBack)
{
    port.rs485 = req(RS485_ENABLED | RS485_RTS_ON_SEND, 5, 5);
    rs485_settings r = req(0, 50, 60);
    // A reserved byte is filled to show that it is neither stored nor returned.
    r.padding[3] = 0x55;
    EXPECT_EQ(set_rs485(r), 0);
    // The driver is told first, then 0x6, which is the DTR and RTS held in mctrl since the set-up.
    EXPECT_EQ(joined(), "rs485_apply 0x0 set_mctrl 0x6");
    rs485_settings zero{};
    EXPECT_EQ(std::memcmp(&port.rs485, &zero, sizeof zero), 0);
    rs485_settings got = get_rs485();
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof zero), 0);
    EXPECT_TRUE(uart.rs485_termios_given);
}

// Requests that can be repaired are repaired and accepted. Delays above 100 ms are cut, so 101
// becomes 100 while 100 stays without a warning; unsupported delays become 0; and exactly one RTS
// polarity is left, on-send where the port offers it.
TEST_F(Rs485, RequestsAreSanitised)
{
    struct {
        const char* what;
        // The capabilities for the row, replacing those of the set-up; they decide whether a value
        // is clamped or dropped.
        u32 capable;
        u32 cap_before, cap_after;
        rs485_settings in;
        u32 flags, before, after;
        // Null means that the change is made silently and the log has to stay empty.
        const char* warning;
    } cases[] = {
        {"both RTS bits", RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND, 1, 1,
         req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND), RS485_ENABLED | RS485_RTS_ON_SEND, 0, 0,
         "ttyS0 (0): invalid RTS setting, using RTS_ON_SEND instead"},
        {"neither, port only does after", RS485_ENABLED | RS485_RTS_AFTER_SEND, 1, 1, req(RS485_ENABLED),
         RS485_ENABLED | RS485_RTS_AFTER_SEND, 0, 0, "ttyS0 (0): invalid RTS setting, using RTS_AFTER_SEND instead"},
        {"delays clamped", RS485_ENABLED | RS485_RTS_ON_SEND, 1, 1, req(RS485_ENABLED | RS485_RTS_ON_SEND, 150, 101),
         RS485_ENABLED | RS485_RTS_ON_SEND, 100, 100, "ttyS0 (0): RTS delay before sending clamped to 100 ms"},
        {"delay after clamped", RS485_ENABLED | RS485_RTS_ON_SEND, 1, 1,
         req(RS485_ENABLED | RS485_RTS_ON_SEND, 100, 150), RS485_ENABLED | RS485_RTS_ON_SEND, 100, 100,
         "ttyS0 (0): RTS delay after sending clamped to 100 ms"},
        {"delays unsupported", RS485_ENABLED | RS485_RTS_ON_SEND, 0, 0,
         req(RS485_ENABLED | RS485_RTS_ON_SEND, 150, 0), RS485_ENABLED | RS485_RTS_ON_SEND, 0, 0,
         "ttyS0 (0): RTS delay before sending not supported"},
        {"delay after unsupported", RS485_ENABLED | RS485_RTS_ON_SEND, 1, 0,
         req(RS485_ENABLED | RS485_RTS_ON_SEND, 20, 30), RS485_ENABLED | RS485_RTS_ON_SEND, 20, 0,
         "ttyS0 (0): RTS delay after sending not supported"},
        // The old bits are dropped, not refused.
        {"unsupported termination", RS485_ENABLED | RS485_RTS_ON_SEND, 1, 1,
         req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_BUS_TERM | RS485_RX_DURING_TX),
         RS485_ENABLED | RS485_RTS_ON_SEND, 0, 0, nullptr},
        {"addresses", RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_MODE | RS485_RECV_ADDR_ON, 1, 1,
         [] {
             rs485_settings r = req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_MODE | RS485_RECV_ADDR_ON);
             r.recv_address = 0x42;
             return r;
         }(),
         RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_MODE | RS485_RECV_ADDR_ON, 0, 0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        port.rs485_capable = req(c.capable, c.cap_before, c.cap_after);
        libtest::log_capture log;
        calls.clear();
        // The command succeeds although the request was altered; the caller learns of it from the
        // record that comes back.
        EXPECT_EQ(set_rs485(c.in), 0);
        rs485_settings got = get_rs485();
        EXPECT_EQ(got.flags, c.flags);
        EXPECT_EQ(got.rts_delay_before_ms, c.before);
        EXPECT_EQ(got.rts_delay_after_ms, c.after);
        EXPECT_EQ(got.recv_address, c.in.recv_address);
        EXPECT_EQ(std::memcmp(&port.rs485, &got, sizeof got), 0) << "stored as returned";
        EXPECT_EQ(std::memcmp(&uart.rs485_applied, &got, sizeof got), 0) << "applied as returned";
        // With the mode enabled there must be no set_mctrl, which would disturb the RTS line that
        // switches the transmitter.
        EXPECT_EQ(joined(), hex_call("rs485_apply", c.flags)) << "the modem lines stay the driver's";
        if (c.warning) {
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// Unlike polarity and delays, these requests cannot be repaired without changing their meaning: a
// flag or address that the port does not support would be lost without the caller knowing.
TEST_F(Rs485, RequestsThePortCannotCarryOutAreRefused)
{
    struct {
        const char* what;
        rs485_settings in;
    } cases[] = {
        {"the unused bit", req(RS485_ENABLED | RS485_RTS_ON_SEND | 0x008)},
        {"addressing unsupported", req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_MODE)},
        {"receive address without addressing", req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RECV_ADDR_ON)},
        {"an address without its bit",
         [] {
             rs485_settings r = req(RS485_ENABLED | RS485_RTS_ON_SEND);
             r.dest_address = 1;
             return r;
         }()},
    };
    // Settings that differ from the requests, so a partly stored request would show in the
    // comparison.
    port.rs485 = req(RS485_ENABLED | RS485_RTS_AFTER_SEND, 3, 4);
    rs485_settings before = port.rs485;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set_rs485(c.in), -EINVAL);
    }
    EXPECT_EQ(std::memcmp(&port.rs485, &before, sizeof before), 0);
    EXPECT_EQ(joined(), "");

    // With addressing supported, addresses need their own bits.
    port.rs485_capable.flags |= RS485_ADDR_MODE | RS485_RECV_ADDR_ON | RS485_DEST_ADDR_ON;
    rs485_settings r = req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_MODE | RS485_RECV_ADDR_ON);
    // An address whose enabling flag is missing is refused even on a port that supports both
    // address flags.
    r.dest_address = 7;
    EXPECT_EQ(set_rs485(r), -EINVAL);
    // The unused bit counts as supported when the driver says so.
    port.rs485_capable.flags |= 0x008;
    EXPECT_EQ(set_rs485(req(RS485_ENABLED | RS485_RTS_ON_SEND | 0x008)), 0);
    EXPECT_EQ(get_rs485().flags, RS485_ENABLED | RS485_RTS_ON_SEND | 0x008);
}

// The new settings become the port's only after the driver has taken them.
TEST_F(Rs485, ADriverThatFailsKeepsTheOldSettings)
{
    port.rs485 = req(RS485_ENABLED | RS485_RTS_AFTER_SEND, 3, 4);
    rs485_settings before = port.rs485;
    uart.rs485_result = -EIO;
    // Stored separately from the command, to look afterwards at the very record the user passed.
    put_rs485(req(0, 50, 0));
    EXPECT_EQ(uart_ioctl(tty, TIOCSRS485, UBUF), -EIO);
    EXPECT_EQ(std::memcmp(&port.rs485, &before, sizeof before), 0);
    EXPECT_EQ(get_rs485().rts_delay_before_ms, 50u) << "nothing copied back";
    // After the failure no modem lines are written, as the mode has not changed.
    EXPECT_EQ(joined(), "rs485_apply 0x0");
}

TEST_F(Rs485, AFaultingUserRecordChangesNothing)
{
    // The record is longer than 8 bytes, since its flags and two delays alone take 12, so it runs
    // past the end of the page and the copy fails in either direction.
    EXPECT_EQ(uart_ioctl(tty, TIOCSRS485, libtest::user_memory::END - 8), -EFAULT);
    EXPECT_EQ(uart_ioctl(tty, TIOCGRS485, libtest::user_memory::END - 8), -EFAULT);
    EXPECT_EQ(joined(), "");
}

TEST_F(Rs485, StoredSettingsAreSanitisedAndAppliedWithoutTermios)
{
    // The path used without a user request, for settings that are already in the port.
    EXPECT_EQ(uart_rs485_config(&port), 0);
    EXPECT_EQ(joined(), "") << "disabled: nothing to apply";

    port.rs485 = req(RS485_ENABLED | RS485_RTS_ON_SEND | RS485_BUS_TERM, 500, 0);
    EXPECT_EQ(uart_rs485_config(&port), 0);
    // 0x3 is RS485_ENABLED with RS485_RTS_ON_SEND: the bus termination has been dropped, as the
    // port does not support it.
    EXPECT_EQ(joined(), "rs485_apply 0x3");
    EXPECT_FALSE(uart.rs485_termios_given);
    // The same limit as for user requests, 500 ms cut to 100.
    EXPECT_EQ(port.rs485.rts_delay_before_ms, 100u);

    // A driver that cannot apply them leaves RS-485 off.
    calls.clear();
    uart.rs485_result = -EINVAL;
    EXPECT_EQ(uart_rs485_config(&port), -EINVAL);
    rs485_settings zero{};
    EXPECT_EQ(std::memcmp(&port.rs485, &zero, sizeof zero), 0);
}

// ---- RS-485 defaults from the firmware description ----------------------------------------------

TEST_F(Rs485, DefaultsComeFromTheFirmwareDescription)
{
    struct {
        const char* what;
        // The delay property needs two values, before and after, and is ignored with one. The
        // defaults pass through the same clamping, so 200 becomes 100. An active-low RTS line
        // swaps on-send for after-send, and without the boot property the mode is prepared but not
        // enabled.
        std::vector<std::pair<std::string, std::vector<u32>>> props;
        u32 flags, before, after;
    } cases[] = {
        {"nothing", {}, RS485_RTS_ON_SEND, 0, 0},
        {"delays", {{"rs485-rts-delay", {5, 200}}}, RS485_RTS_ON_SEND, 5, 100},
        {"one delay value only", {{"rs485-rts-delay", {5}}}, RS485_RTS_ON_SEND, 0, 0},
        {"enabled at boot", {{"orvek,rs485-enabled-at-boot-time", {}}}, RS485_ENABLED | RS485_RTS_ON_SEND, 0, 0},
        {"active low", {{"rs485-rts-active-low", {}}}, RS485_RTS_AFTER_SEND, 0, 0},
        {"receive while sending", {{"rs485-rx-during-tx", {}}}, RS485_RTS_ON_SEND | RS485_RX_DURING_TX, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Local to the iteration, which is why the device's pointer to it is cleared at the end of
        // each row.
        prop_node node;
        node.props = c.props;
        hw.fwnode = &node.fw;
        // What the port held before is replaced.
        port.rs485 = req(RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_BUS_TERM, 9, 9);
        EXPECT_EQ(uart_get_rs485_mode(&port), 0);
        EXPECT_EQ(port.rs485.flags, c.flags);
        EXPECT_EQ(port.rs485.rts_delay_before_ms, c.before);
        EXPECT_EQ(port.rs485.rts_delay_after_ms, c.after);
        // No row describes a termination line, so the port must be left without one.
        EXPECT_EQ(port.rs485_termination_gpio, nullptr);
        hw.fwnode = nullptr;
    }

    // A port without RS-485 is left alone.
    prop_node node;
    node.props = {{"orvek,rs485-enabled-at-boot-time", {}}};
    hw.fwnode = &node.fw;
    // With no capabilities the boot property must have no effect, or the port would claim a mode
    // that its driver cannot set.
    port.rs485_capable = {};
    port.rs485 = {};
    EXPECT_EQ(uart_get_rs485_mode(&port), 0);
    EXPECT_EQ(port.rs485.flags, 0u);
    hw.fwnode = nullptr;
}

}  // namespace
