// System suspend and resume of a line: what the UART is asked and in which
// order, the transmitter drain with its time-out, the console line kept
// running without console suspend, and a resume whose startup fails.
#include <algorithm>

#include <orvek/console.h>
#include <orvek/jiffies.h>

#include "lib/test_support.h"
#include "serial_line.h"

namespace {

using namespace orvek;
using serial_test::calls;
using serial_test::joined;
using serial_test::uart;

int count_calls(const std::string& what) { return int(std::count(calls.begin(), calls.end(), what)); }

// Answers "not empty" this many times before the transmitter drains; -1:
// never drains.
int busy_answers;
unsigned pm_tx_empty(uart_port*)
{
    calls.push_back("tx_empty");
    if (busy_answers < 0)
        return 0;
    if (busy_answers > 0) {
        --busy_answers;
        return 0;
    }
    return 1;
}
void pm_pm(uart_port*, unsigned state, unsigned old)
{
    calls.push_back("pm " + std::to_string(state) + " " + std::to_string(old));
}
void pm_start_rx(uart_port*) { calls.push_back("start_rx"); }

class SerialPm : public serial_test::SerialLine {
protected:
    void SetUp() override
    {
        serial_test::SerialLine::SetUp();
        busy_answers = 0;
        ops = serial_test::fake_uart_ops;
        ops.tx_empty = pm_tx_empty;
        ops.pm = pm_pm;
        ops.start_rx = pm_start_rx;
        port.ops = &ops;
        drv.driver_name = "serial";
        drv.line_count = 1;
        drv.lines = &state;
        drv.tty_drv = &driver;
    }
    void TearDown() override
    {
        console_suspend_enabled = true;
        port.console_rec = nullptr;
        serial_test::SerialLine::TearDown();
    }
    // The line as an open with a started UART leaves it.
    void open_line()
    {
        give_ring();
        tty_port_set_initialized(&state.tport, true);
        port.mctrl = TIOCM_DTR | TIOCM_RTS;
        calls.clear();
    }
    uart_port_ops ops{};
    uart_driver drv{};
};

TEST_F(SerialPm, OpenLineIsStoppedPoweredOffAndRestartedInOrder)
{
    open_line();
    EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "stop_tx set_mctrl 0x0 stop_rx tx_empty shutdown pm 3 0");
    EXPECT_EQ(port.suspended, 1);
    EXPECT_TRUE(tty_port_suspended(&state.tport));
    EXPECT_FALSE(tty_port_initialized(&state.tport));
    // The outputs the core wants survive the suspend.
    EXPECT_EQ(port.mctrl, TIOCM_DTR | TIOCM_RTS);

    calls.clear();
    EXPECT_EQ(uart_resume_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "pm 0 3 set_mctrl 0x0 startup set_termios 9600 set_mctrl 0x6 start_tx");
    EXPECT_EQ(port.suspended, 0);
    EXPECT_FALSE(tty_port_suspended(&state.tport));
    EXPECT_TRUE(tty_port_initialized(&state.tport));
}

TEST_F(SerialPm, ClosedLineIsOnlyPoweredOff)
{
    EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "pm 3 0");
    EXPECT_EQ(port.suspended, 1);
    calls.clear();
    EXPECT_EQ(uart_resume_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(port.suspended, 0);
}

TEST_F(SerialPm, TransmitterDrainGivesUpAfterThreeWaits)
{
    struct drain_case {
        int busy;          // "not empty" answers before it drains, -1 never
        int asked;         // tx_empty calls
        bool logged;       // the drain failure is reported
        int waits;         // 10 ms sleeps in between
    };
    const drain_case table[] = {
        {0, 1, false, 0},
        {1, 2, false, 1},
        // Empties during the third wait: the fourth answer is good.
        {3, 4, false, 3},
        {-1, 4, true, 3},
    };
    for (const drain_case& c : table) {
        SCOPED_TRACE(c.busy);
        open_line();
        busy_answers = c.busy;
        libtest::log_capture log;
        unsigned long start = jiffies;
        EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
        unsigned elapsed_ms = jiffies_to_msecs(jiffies - start);
        EXPECT_EQ(count_calls("tx_empty"), c.asked);
        // Each 10 ms sleep lasts two to three ticks of 10 ms.
        EXPECT_GE(elapsed_ms, 10u * unsigned(c.waits));
        EXPECT_LE(elapsed_ms, 30u * unsigned(c.waits));
        const std::string message = "ttyS0: Unable to drain transmitter\n";
        size_t at = log.text().find(message);
        EXPECT_EQ(at != std::string::npos, c.logged) << log.text();
        if (c.logged) {
            EXPECT_EQ(log.text().find(message, at + message.size()), std::string::npos);
        }
        // Shut down all the same.
        EXPECT_EQ(count_calls("shutdown"), 1);
        ASSERT_EQ(uart_resume_port(&drv, &port), 0);
    }
}

TEST_F(SerialPm, ConsoleKeptWithoutConsoleSuspendOnlyStopsReceiving)
{
    console con{};
    std::strcpy(con.name, "ttyS");
    con.index = 0;
    con.cflag = B115200 | CS8 | CREAD | CLOCAL;
    con.ispeed = con.ospeed = 115200;
    port.console_rec = &con;
    console_suspend_enabled = false;
    open_line();

    EXPECT_EQ(uart_suspend_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "stop_rx");
    EXPECT_EQ(port.suspended, 0);
    EXPECT_TRUE(tty_port_initialized(&state.tport));
    EXPECT_EQ(state.power_state, PM_ON);

    calls.clear();
    EXPECT_EQ(uart_resume_port(&drv, &port), 0);
    EXPECT_EQ(joined(), "set_termios 115200 start_rx");
}

TEST_F(SerialPm, ResumedConsoleTakesItsOwnOrTheTtysSetting)
{
    struct console_case {
        u32 cflag;
        u32 speed;
        const char* programmed;
    };
    const console_case table[] = {
        {B115200 | CS8 | CREAD, 115200, "set_termios 115200"},
        // A console that kept no setting: the tty's (9600).
        {0, 0, "set_termios 9600"},
    };
    for (const console_case& c : table) {
        SCOPED_TRACE(c.programmed);
        console con{};
        std::strcpy(con.name, "ttyS");
        con.index = 0;
        con.cflag = c.cflag;
        con.ispeed = con.ospeed = c.speed;
        con.flags = CON_ENABLED;
        port.console_rec = &con;
        open_line();
        ASSERT_EQ(uart_suspend_port(&drv, &port), 0);
        EXPECT_FALSE(con.flags & CON_ENABLED);
        calls.clear();
        ASSERT_EQ(uart_resume_port(&drv, &port), 0);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "pm 0 3");
        EXPECT_EQ(calls[1], c.programmed);
        EXPECT_TRUE(con.flags & CON_ENABLED);
        port.console_rec = nullptr;
    }
}

TEST_F(SerialPm, FailedStartupAtResumeShutsTheLineDown)
{
    open_line();
    ASSERT_EQ(uart_suspend_port(&drv, &port), 0);
    uart.startup_result = -EIO;
    calls.clear();
    EXPECT_EQ(uart_resume_port(&drv, &port), 0);
    EXPECT_EQ(count_calls("start_tx"), 0);
    EXPECT_FALSE(tty_port_initialized(&state.tport));
    EXPECT_FALSE(tty_port_suspended(&state.tport));
    EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));
}

}  // namespace
