// Carrying a line's setting to the UART and following its modem inputs:
// status bits and software CTS flow control, DTR and RTS around B0,
// throttling, carrier changes, received characters, draining the
// transmitter and TIOCMIWAIT.
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/ktime.h>

#include "serial_line.h"

namespace {

using namespace orvek;
using namespace serial_test;

// The fixture adds nothing to SerialLine. The tests drive the shared port, state and tty directly,
// then compare joined(), the space-separated list of calls recorded since the last calls.clear(),
// with an exact string, so both the set of calls and their order matter.
class LineSettings : public SerialLine {};

TEST_F(LineSettings, TheSettingDecidesCtsFlowAndCarrierWatch)
{
    struct {
        u32 cflag;
        u32 status;
    } cases[] = {
        {CRTSCTS, USTAT_CTS_FLOW | USTAT_CARRIER_WATCH},
        {CRTSCTS | CLOCAL, USTAT_CTS_FLOW},
        {CLOCAL, 0},
        {0, USTAT_CARRIER_WATCH},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cflag);
        calls.clear();
        // All the bits start set, so a case passes only if stale flow and watch bits are cleared
        // too. With CLOCAL alone the three bits must shrink to USTAT_HW_RTS.
        port.status = USTAT_HW_RTS | USTAT_CTS_FLOW | USTAT_CARRIER_WATCH;
        // Rebuilt for each case, or the control flags ORed in below would pile up from one case to
        // the next.
        tty->termios = line_termios(B9600, 9600);
        tty->termios.c_cflag |= c.cflag;
        uart_change_line_settings(tty, &state, nullptr);
        EXPECT_EQ(port.status, c.status | USTAT_HW_RTS) << "the driver's own bits stay";
        EXPECT_EQ(joined(), "set_termios 9600");
        EXPECT_FALSE(uart.old_given);
    }
}

TEST_F(LineSettings, NothingIsProgrammedOnAPortOfUnknownType)
{
    port.type = PORT_TYPE_UNKNOWN;
    uart_change_line_settings(tty, &state, nullptr);
    uart_change_line_settings(nullptr, &state, nullptr);
    EXPECT_EQ(joined(), "");
}

TEST_F(LineSettings, SoftwareCtsFlowHoldsTheTransmitterWhileCtsIsLow)
{
    // Lets the discipline be told when output can go on; the ld.wakeup expected below depends on
    // it.
    set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    uart.modem_inputs = TIOCM_CAR;  // CTS low
    tty->termios.c_cflag |= CRTSCTS;
    uart_change_line_settings(tty, &state, nullptr);
    EXPECT_TRUE(port.cts_held);
    EXPECT_EQ(joined(), "set_termios 9600 stop_tx");

    // CTS comes back: transmission restarts and writers are told.
    calls.clear();
    {
        // Interrupts are off around the change handlers, as they would be when a driver calls them
        // from its interrupt handler.
        irq_save_guard irq;
        uart_handle_cts_change(&port, true);
    }
    EXPECT_FALSE(port.cts_held);
    EXPECT_EQ(joined(), "start_tx ld.wakeup");
    EXPECT_EQ(port.icount.cts, 1u);

    // And drops again.
    calls.clear();
    {
        irq_save_guard irq;
        uart_handle_cts_change(&port, true);  // no change while running
        uart_handle_cts_change(&port, false);
    }
    EXPECT_TRUE(port.cts_held);
    EXPECT_EQ(joined(), "stop_tx");
    // One from the earlier rise plus two from this block: the repeated "up" report is counted
    // although it changes nothing else.
    EXPECT_EQ(port.icount.cts, 3u);

    // A new setting that finds CTS up releases the transmitter.
    calls.clear();
    uart.modem_inputs = TIOCM_CAR | TIOCM_CTS;
    uart_change_line_settings(tty, &state, nullptr);
    EXPECT_FALSE(port.cts_held);
    // Unlike a CTS change, this path restarts the transmitter without an ld.wakeup.
    EXPECT_EQ(joined(), "set_termios 9600 start_tx");
}

TEST_F(LineSettings, CtsChangesOnlyCountWhenTheHardwareObeysCtsOrFlowIsOff)
{
    // In the first case the hardware stops by itself, in the second nobody asked for flow control.
    // Either way software must neither hold nor restart the transmitter, only count both changes.
    struct {
        u32 status;
    } cases[] = {{USTAT_CTS_FLOW | USTAT_HW_CTS}, {0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        calls.clear();
        port.status = c.status;
        port.cts_held = false;
        port.icount = {};
        {
            irq_save_guard irq;
            uart_handle_cts_change(&port, false);
            uart_handle_cts_change(&port, true);
        }
        EXPECT_FALSE(port.cts_held);
        EXPECT_EQ(joined(), "");
        EXPECT_EQ(port.icount.cts, 2u);
    }
}

TEST_F(LineSettings, SpeedZeroDropsDtrAndRtsAndASpeedRaisesThemAgain)
{
    // DTR is 0x2 and RTS is 0x4, so 0x6 raises both and 0x2 raises DTR alone.
    struct {
        u32 cflag;
        bool throttled;
        const char* raise;
    } cases[] = {
        {0, false, "set_mctrl 0x6"},
        {0, true, "set_mctrl 0x6"},
        {CRTSCTS, false, "set_mctrl 0x6"},
        // RTS would let the sender go on while input is throttled.
        {CRTSCTS, true, "set_mctrl 0x2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cflag << " throttled " << c.throttled);
        // Both lines start raised so that speed zero is a real change; lines that are already down
        // would not be written again.
        port.mctrl = TIOCM_DTR | TIOCM_RTS;
        tty->termios = line_termios(B9600, 9600);
        tty->termios.c_cflag |= c.cflag | CLOCAL;
        // The tty's flags outlast a case, so the bit has to be cleared as well as set: the third
        // case follows a throttled one.
        if (c.throttled)
            set_bit(TTY_THROTTLED, &tty->flags);
        else
            clear_bit(TTY_THROTTLED, &tty->flags);

        calls.clear();
        kernel_termios hang = tty->termios;
        hang.c_cflag &= ~CBAUD;
        // The speed is held twice, as the CBAUD code and as plain numbers, and both have to say
        // zero.
        hang.c_ispeed = hang.c_ospeed = 0;
        set_termios(hang);
        // The order counts: the new setting is programmed first, then the modem lines drop.
        EXPECT_EQ(joined(), "set_termios 0 set_mctrl 0x0");
        EXPECT_EQ(port.mctrl, 0u);

        calls.clear();
        // Starts from the hang-up setting, so CRTSCTS is kept and nothing but the speed differs
        // between the two calls.
        kernel_termios up = hang;
        up.c_cflag |= B9600;
        up.c_ispeed = up.c_ospeed = 9600;
        set_termios(up);
        EXPECT_EQ(joined(), std::string("set_termios 9600 ") + c.raise);
    }
}

TEST_F(LineSettings, OnlyChangesTheUartCaresAboutAreApplied)
{
    // Most changes flip a bit with ^=, which gives a difference whether or not line_termios() had
    // it set. IXON, VSTART and VSTOP concern the port only when UPORT_SOFT_FLOW says that the
    // driver does software flow control; otherwise the tty core handles them and the UART is not
    // touched.
    struct {
        const char* what;
        u64 port_flags;
        void (*change)(kernel_termios*);
        bool applied;
    } cases[] = {
        {"nothing", 0, [](kernel_termios*) {}, false},
        {"output flag", 0, [](kernel_termios* t) { t->c_oflag ^= OPOST; }, false},
        {"local flag", 0, [](kernel_termios* t) { t->c_lflag ^= ICANON; }, false},
        {"CR mapping", 0, [](kernel_termios* t) { t->c_iflag ^= ICRNL; }, false},
        {"parity check", 0, [](kernel_termios* t) { t->c_iflag ^= INPCK; }, true},
        {"break", 0, [](kernel_termios* t) { t->c_iflag ^= BRKINT; }, true},
        {"control flag", 0, [](kernel_termios* t) { t->c_cflag ^= CSTOPB; }, true},
        {"input speed only", 0, [](kernel_termios* t) { t->c_ispeed = 4800; }, true},
        {"IXON, core flow", 0, [](kernel_termios* t) { t->c_iflag ^= IXON; }, false},
        {"VSTOP, core flow", 0, [](kernel_termios* t) { t->c_cc[VSTOP] = 0x01; }, false},
        {"IXON, driver flow", UPORT_SOFT_FLOW, [](kernel_termios* t) { t->c_iflag ^= IXON; }, true},
        {"VSTART, driver flow", UPORT_SOFT_FLOW, [](kernel_termios* t) { t->c_cc[VSTART] = 0x01; }, true},
        {"VSTOP, driver flow", UPORT_SOFT_FLOW, [](kernel_termios* t) { t->c_cc[VSTOP] = 0x01; }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        port.flags = c.port_flags;
        tty->termios = line_termios(B9600, 9600);
        kernel_termios next = tty->termios;
        c.change(&next);
        calls.clear();
        set_termios(next);
        EXPECT_EQ(!calls.empty(), c.applied) << joined();
        if (c.applied) {
            // An applied change hands the driver the previous setting as well, unlike the direct
            // calls above that pass a null one.
            EXPECT_TRUE(uart.old_given);
        }
    }
}

TEST_F(LineSettings, ADriverThatRefusesCrtsctsLeavesTheModemLinesAlone)
{
    // The re-read control flags decide: without CRTSCTS after the driver,
    // RTS rises although the tty is throttled.
    uart.cflag_refused = CRTSCTS;
    // Throttled and asking for CRTSCTS, this line would get 0x2 on leaving B0, as in the last case
    // of the speed zero test. The driver's refusal turns that into 0x6.
    set_bit(TTY_THROTTLED, &tty->flags);
    // Starting from B0 makes the next setting take the path that raises the modem lines.
    tty->termios = line_termios(B0, 0);
    kernel_termios up = line_termios(B9600, 9600);
    up.c_cflag |= CRTSCTS;
    set_termios(up);
    EXPECT_EQ(tty->termios.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port.status & USTAT_CTS_FLOW, 0u);
    EXPECT_EQ(joined(), "set_termios 9600 set_mctrl 0x6");
}

TEST_F(LineSettings, ModemLinesAreOnlyWrittenWhenTheyChangeAndNotUnderRs485)
{
    port.mctrl = TIOCM_DTR;
    // The second argument names the lines to raise, the third those to drop. DTR is up already, so
    // nothing is written.
    uart_update_mctrl(&port, TIOCM_DTR, 0);
    EXPECT_EQ(joined(), "");
    // Both masks work in one step: 0x2 loses DTR and gains RTS, and a single write of 0x4 carries
    // the result.
    uart_update_mctrl(&port, TIOCM_RTS, TIOCM_DTR);
    EXPECT_EQ(joined(), "set_mctrl 0x4");

    calls.clear();
    port.rs485.flags = RS485_ENABLED;
    uart_update_mctrl(&port, TIOCM_DTR, 0);
    EXPECT_EQ(port.mctrl, TIOCM_DTR | TIOCM_RTS) << "the wish is kept";
    EXPECT_EQ(joined(), "");
}

TEST_F(LineSettings, ThrottlingUsesTheHardwareWhereItCanAndTheModemLinesOrXoffElse)
{
    // Each means of flow control is settled separately. In the last case the hardware can send
    // XOFF but not steer RTS, so the driver's throttle covers the first and RTS is dropped by
    // set_mctrl, 0x6 to 0x2. USTAT_TELL_THROTTLE brings the calls even with neither flag set.
    struct {
        u32 status;
        u32 iflag, cflag;
        const char* throttle;
        const char* unthrottle;
    } cases[] = {
        {0, 0, 0, "", ""},
        {0, 0, CRTSCTS, "set_mctrl 0x2", "set_mctrl 0x6"},
        {USTAT_HW_RTS, 0, CRTSCTS, "throttle", "unthrottle"},
        // Without a send_xchar operation the flow character goes out
        // ahead of the ring.
        {0, IXOFF, 0, "start_tx", "start_tx"},
        {USTAT_HW_XOFF, IXOFF, 0, "throttle", "unthrottle"},
        {USTAT_TELL_THROTTLE, 0, 0, "throttle", "unthrottle"},
        {USTAT_HW_XOFF, IXOFF, CRTSCTS, "throttle set_mctrl 0x2", "unthrottle set_mctrl 0x6"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << " iflag 0x" << c.iflag
                                        << " cflag 0x" << c.cflag);
        port.status = c.status;
        port.mctrl = TIOCM_DTR | TIOCM_RTS;
        // Cleared so that the character found after the call was put there by that call.
        port.flow_char = 0;
        tty->termios.c_iflag = c.iflag;
        tty->termios.c_cflag = B9600 | CS8 | CREAD | c.cflag;
        calls.clear();
        uart_throttle(tty);
        EXPECT_EQ(joined(), c.throttle);
        // IXOFF is the only input flag in the table. Where the hardware sends XOFF itself, no
        // character is queued and there is none to check.
        if (c.iflag && !(c.status & USTAT_HW_XOFF)) {
            EXPECT_EQ(port.flow_char, 0x13) << "VSTOP";
        }
        calls.clear();
        port.flow_char = 0;
        uart_unthrottle(tty);
        EXPECT_EQ(joined(), c.unthrottle);
        if (c.iflag && !(c.status & USTAT_HW_XOFF)) {
            EXPECT_EQ(port.flow_char, 0x11) << "VSTART";
        }
    }
}

TEST_F(LineSettings, ThrottlingADetachedLineDoesNothing)
{
    atomic_set(&state.users, 0);
    // With no flow control flag set, throttling would be silent on an attached line too; CRTSCTS
    // makes the silence depend on the detached state.
    tty->termios.c_cflag |= CRTSCTS;
    uart_throttle(tty);
    uart_unthrottle(tty);
    EXPECT_EQ(joined(), "");
    // The line counts as attached again before the fixture is torn down.
    atomic_set(&state.users, 1);
}

TEST_F(LineSettings, CarrierChangesReachTheDisciplineAndHangUpWhenWatched)
{
    struct {
        u32 status;
        bool active;
        const char* calls;
    } cases[] = {
        {USTAT_CARRIER_WATCH, true, "ld.dcd 1"},
        {USTAT_CARRIER_WATCH, false, "ld.dcd 0 hangup"},
        {0, false, "ld.dcd 0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.active);
        calls.clear();
        port.icount = {};
        port.status = c.status;
        {
            irq_save_guard irq;
            uart_handle_dcd_change(&port, c.active);
        }
        // A hangup is carried out from queued work and not inside the interrupt-time handler, so
        // it is recorded only once that work has run.
        wq_boot::run_queued_work();
        EXPECT_EQ(joined(), c.calls);
        EXPECT_EQ(port.icount.dcd, 1u);
    }
}

TEST_F(LineSettings, CarrierWakesABlockedOpen)
{
    port.status = USTAT_CARRIER_WATCH;
    bool woken = false;
    task_struct* t = wq_boot::spawn([&] {
        // The entry lives on the task's stack and must leave the queue before the task returns.
        wait_entry wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue(&state.tport.open_wait, &wait);
        // Set only after the entry is queued. A wake-up that comes before schedule() then makes
        // the task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&state.tport.open_wait, &wait);
        woken = true;
    });
    ASSERT_NE(t, nullptr);
    // Gives the task time to reach its sleep; the check after it shows that nothing but the
    // carrier ends it.
    sleep_ticks(2);
    EXPECT_FALSE(woken);
    {
        irq_save_guard irq;
        uart_handle_dcd_change(&port, true);
    }
    sleep_ticks(2);
    EXPECT_TRUE(woken);
}

TEST_F(LineSettings, ReceivedCharactersAndOverrunsAreQueuedUnlessIgnored)
{
    // The bits belong to the test. uart_insert_char() learns which one means overrun from its
    // third argument, where OE is passed.
    constexpr unsigned OE = 0x02, PE = 0x04;
    using rx = std::vector<std::pair<u8, u8>>;
    // The character and the overrun are judged separately against the ignore mask. In the last
    // case PE is ignored, so 'a' is dropped, but OE is not, so a zero character flagged
    // TTY_OVERRUN is still queued.
    struct {
        const char* what;
        unsigned ignore, status, flag;
        rx expect;
    } cases[] = {
        {"plain", 0, 0, TTY_NORMAL, {{'a', TTY_NORMAL}}},
        {"with a flag", 0, PE, TTY_PARITY, {{'a', TTY_PARITY}}},
        {"ignored parity", PE, PE, TTY_PARITY, {}},
        {"overrun after the character", 0, OE, TTY_NORMAL, {{'a', TTY_NORMAL}, {0, TTY_OVERRUN}}},
        {"ignored overrun", OE, OE, TTY_NORMAL, {{'a', TTY_NORMAL}}},
        {"ignored character, overrun kept", PE, PE | OE, TTY_PARITY, {{0, TTY_OVERRUN}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        port.status_ignore_mask = c.ignore;
        {
            irq_save_guard irq;
            uart_insert_char(&port, c.status, OE, 'a', c.flag);
        }
        // Characters reach the received list only after the push and the queued work that it
        // starts.
        tty_flip_buffer_push(&state.tport);
        wq_boot::run_queued_work();
        EXPECT_EQ(received, c.expect);
        // An overrun reported by the hardware is queued as an entry and is not counted as a lack
        // of buffer space.
        EXPECT_EQ(port.icount.buf_overrun, 0u);
    }
}

TEST_F(LineSettings, CharactersThatFindNoBufferAreCounted)
{
    ASSERT_EQ(tty_buffer_set_limit(&state.tport, int(TTY_BUFFER_PAGE)), 0);
    constexpr unsigned N = 3000;
    {
        irq_save_guard irq;
        // Nothing is pushed until the loop ends, so the buffer only fills. Alternating flags would
        // show a flag that slipped against its character.
        for (unsigned i = 0; i < N; ++i)
            uart_insert_char(&port, 0, 0, 'a' + i % 26, i % 2 ? TTY_NORMAL : TTY_FRAME);
    }
    tty_flip_buffer_push(&state.tport);
    wq_boot::run_queued_work();
    EXPECT_GT(port.icount.buf_overrun, 0u);
    // No character may vanish uncounted: if 2000 arrived, the counter has to show 1000.
    EXPECT_EQ(received.size() + port.icount.buf_overrun, N);
    // What arrived is in order with its flags.
    for (size_t i = 0; i < received.size(); ++i) {
        // The index among the received characters equals the index sent, so losses may come only
        // at the end. One dropped in the middle would shift all that follow.
        ASSERT_EQ(received[i].first, 'a' + i % 26) << i;
        ASSERT_EQ(received[i].second, i % 2 ? TTY_NORMAL : TTY_FRAME) << i;
    }
}

// ---- Draining --------------------------------------------------------------------------

class Draining : public SerialLine {
protected:
    void SetUp() override
    {
        SerialLine::SetUp();
        // Sets the character time that fifo_ticks() reads.
        uart_update_timeout(&port, CS8, 9600);
        // The transmitter never reports empty unless a test says so, which leaves the time limit
        // or a signal to end a wait.
        uart.tx_empty = 0;
    }
    // The time of the FIFO: its characters plus 20 ms, in ticks.
    unsigned long fifo_ticks()
    {
        // A ten-bit character at 9600 takes about 1.04 ms, so a FIFO of 16 would give 16.7 + 20 =
        // 36.7 ms. The product is formed in 64 bits because nanoseconds outgrow 32 bits after some
        // 4.3 s, and the result is at least one tick.
        return max(1ul, nsecs_to_jiffies(u64(port.char_frame_ns) * port.fifo_size + 20 * u64(NSEC_PER_MSEC)));
    }
};

TEST_F(Draining, WithoutCtsFlowItWaitsAtMostTwiceTheFifoTime)
{
    // Zero means that the caller sets no limit and 1000 ticks is a generous one; the FIFO time has
    // to bound both.
    for (int timeout : {0, 1000}) {
        SCOPED_TRACE(timeout);
        unsigned long start = jiffies;
        uart_wait_until_sent(tty, timeout);
        unsigned long waited = jiffies - start;
        EXPECT_GE(waited, 2 * fifo_ticks());
        // Three ticks of slack for polling and scheduling.
        EXPECT_LE(waited, 2 * fifo_ticks() + 3);
    }
}

TEST_F(Draining, AShortTimeoutEndsTheWaitEarlier)
{
    unsigned long start = jiffies;
    uart_wait_until_sent(tty, 2);
    unsigned long waited = jiffies - start;
    EXPECT_GE(waited, 2u);
    EXPECT_LT(waited, 2 * fifo_ticks());
}

TEST_F(Draining, WithCtsFlowItWaitsUntilTheTransmitterIsEmpty)
{
    // With CTS flow on, the limit of twice the FIFO time no longer applies.
    port.status |= USTAT_CTS_FLOW;
    bool done = false;
    unsigned long start = jiffies;
    task_struct* t = wq_boot::spawn([&] {
        uart_wait_until_sent(tty, 0);
        done = true;
    });
    ASSERT_NE(t, nullptr);
    // Five times the limit that holds without CTS flow, so a wait that still used it would have
    // ended by now.
    sleep_ticks(10 * fifo_ticks());
    EXPECT_FALSE(done) << "CTS may hold the FIFO for any time";
    uart.tx_empty = 1;
    sleep_ticks(3);
    EXPECT_TRUE(done);
    EXPECT_GE(jiffies - start, 10 * fifo_ticks());
}

TEST_F(Draining, ASignalEndsTheWait)
{
    // CTS flow removes the time limit and the transmitter stays busy, so only the signal can end
    // this wait.
    port.status |= USTAT_CTS_FLOW;
    bool done = false;
    task_struct* t = wq_boot::spawn([&] {
        uart_wait_until_sent(tty, 0);
        clear_signal(current);
        done = true;
    });
    ASSERT_NE(t, nullptr);
    sleep_ticks(3);
    EXPECT_FALSE(done);
    send_signal(t);
    sleep_ticks(3);
    EXPECT_TRUE(done);
}

TEST_F(Draining, APortWithoutFifoOrTypeIsNotWaitedFor)
{
    struct {
        unsigned type, fifo;
    } cases[] = {{PORT_TYPE_UNKNOWN, 16}, {1, 0}};
    for (auto& c : cases) {
        port.type = c.type;
        port.fifo_size = c.fifo;
        unsigned long start = jiffies;
        uart_wait_until_sent(tty, 0);
        // The transmitter still reports busy here, so an unchanged tick count means that the wait
        // was skipped and not merely short.
        EXPECT_EQ(jiffies, start);
    }
}

// ---- TIOCMIWAIT -------------------------------------------------------------------------

class ModemWait : public SerialLine {
protected:
    // Runs the ioctl in a task of its own. The result starts at 1, which is neither success nor a
    // negative error, so a test reads 1 as "still waiting". The pointer refers to the test's local
    // variable, which must outlive the task.
    task_struct* wait_in_task(unsigned long mask, int* result)
    {
        *result = 1;
        return wq_boot::spawn([this, mask, result] {
            int r = uart_ioctl(tty, TIOCMIWAIT, mask);
            clear_signal(current);
            *result = r;
        });
    }
    // Counts first and wakes second, since a woken waiter looks at the counters to decide whether
    // its input has changed. The member pointer picks the counter.
    void change(u32 uart_counters::* counter)
    {
        irq_save_guard irq;
        ++(port.icount.*counter);
        // What a driver does after counting a modem-status change.
        wake_up_interruptible(&state.tport.delta_msr_wait);
    }
};

TEST_F(ModemWait, ReturnsAfterAChangeOfASelectedInput)
{
    // The other input is changed first and must leave the waiter asleep. In the last case a dcd
    // change matches neither RNG nor CTS, while one cts change is enough to finish.
    struct {
        unsigned long mask;
        u32 uart_counters::* selected;
        u32 uart_counters::* other;
    } cases[] = {
        {TIOCM_CAR, &uart_counters::dcd, &uart_counters::cts},
        {TIOCM_CTS, &uart_counters::cts, &uart_counters::dsr},
        {TIOCM_DSR, &uart_counters::dsr, &uart_counters::rng},
        {TIOCM_RNG, &uart_counters::rng, &uart_counters::dcd},
        {TIOCM_RNG | TIOCM_CTS, &uart_counters::cts, &uart_counters::dcd},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mask);
        calls.clear();
        int result;
        ASSERT_NE(wait_in_task(c.mask, &result), nullptr);
        sleep_ticks(2);
        EXPECT_EQ(result, 1);
        // Modem status reporting is switched on before the task sleeps, or the driver might not
        // notice the change.
        EXPECT_EQ(joined(), "enable_ms");
        change(c.other);
        sleep_ticks(2);
        EXPECT_EQ(result, 1) << "an input not asked for";
        change(c.selected);
        sleep_ticks(2);
        EXPECT_EQ(result, 0);
    }
}

TEST_F(ModemWait, ACarrierChangeFromTheDriverHelperEndsTheWait)
{
    int result;
    ASSERT_NE(wait_in_task(TIOCM_CAR, &result), nullptr);
    sleep_ticks(2);
    {
        irq_save_guard irq;
        // The helper does the counting that change() does by hand; the wake-up is still made
        // separately.
        uart_handle_dcd_change(&port, true);
        wake_up_interruptible(&state.tport.delta_msr_wait);
    }
    sleep_ticks(2);
    EXPECT_EQ(result, 0);
}

TEST_F(ModemWait, ASignalEndsTheWaitWithRestart)
{
    int result;
    task_struct* t = wait_in_task(TIOCM_CAR, &result);
    ASSERT_NE(t, nullptr);
    sleep_ticks(2);
    send_signal(t);
    sleep_ticks(2);
    // This code lets the system call layer restart the ioctl or report an interruption.
    EXPECT_EQ(result, -ERESTARTSYS);
}

TEST_F(ModemWait, ADetachedLineOrATtyWithAnIoErrorFails)
{
    atomic_set(&state.users, 0);
    EXPECT_EQ(uart_ioctl(tty, TIOCMIWAIT, TIOCM_CAR), -EIO);
    // Attached again, so the second failure can come only from TTY_IO_ERROR.
    atomic_set(&state.users, 1);
    set_bit(TTY_IO_ERROR, &tty->flags);
    EXPECT_EQ(uart_ioctl(tty, TIOCMIWAIT, TIOCM_CAR), -EIO);
    // Both conditions are checked before the driver is called, so not even enable_ms is recorded.
    EXPECT_EQ(joined(), "");
}

}  // namespace
