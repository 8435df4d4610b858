// TTY ports: open with activation and the blocking wait for carrier, the
// close sequence and its timing, hang-up, console ports, references and the
// transmit buffer.
#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/timer.h>

#include "drivers/tty/line_fixture.h"

namespace {

using namespace orvek;
using namespace tty_test;
using wq_boot::run_queued_work;

// Puts one port through opens, closes and hang-ups, then compares the driver and discipline
// callbacks recorded in `calls`, the port's counts and the state bits. Opens that must sleep run
// in a spawned task, so the test body stays free to change the carrier, signal or hang up, after
// which run_queued_work() lets the opener finish. No TTY core keeps tty->count here, so tests that
// close more than once set it by hand. Table-driven tests share the port between rows and must
// undo what a row leaves behind.
constexpr unsigned B1200 = 0x09, B9600 = 0x0D;

class Port : public Line {
protected:
    void SetUp() override
    {
        Line::SetUp();
        open_ldisc();
        blocking.f_flags = O_RDWR;
        nonblocking.f_flags = O_RDWR | O_NONBLOCK;
    }
    void TearDown() override
    {
        // A signal left pending would cut short later interruptible sleeps of this task.
        clear_signal(current);
        Line::TearDown();
    }
    bool iflag(unsigned bit) { return test_bit(bit, &port.iflags); }
    static void clear_signal(task_struct* t)
    {
        // Both halves must go: signal_pending() looks at the thread flag, while the set records
        // which signal is waiting.
        sigemptyset(&t->pending.signal);
        orvek::fetch_andnot(&t->ti.flags, TIF_SIGPENDING);
    }
    static void send_signal(task_struct* t)
    {
        sigaddset(&t->pending.signal, SIGUSR1);
        orvek::fetch_or(&t->ti.flags, TIF_SIGPENDING);
        // The wake comes last, so a sleeper that runs at once already finds the signal pending.
        // The state mask leaves uninterruptible sleepers alone.
        wake_up_state(t, TASK_INTERRUPTIBLE);
    }
    // Opens the port from a task of its own that holds the tty lock as the
    // open path does; the result is stored when the open returns.
    task_struct* open_in_task(file* f, int* result)
    {
        *result = 1;
        // The preset 1 is neither success nor a negative errno, so it reads as "still blocked".
        // The task writes through `result` later, so the caller's variable must outlive the open.
        return wq_boot::spawn([this, f, result] {
            tty_lock(tty);
            int r = tty_port_open(&port, tty, f);
            tty_unlock(tty);
            *result = r;
            if (signal_pending(current))
                clear_signal(current);
        });
    }
    file blocking{}, nonblocking{};
};

TEST_F(Port, AFreshPortHasTheDefaults)
{
    EXPECT_EQ(port.close_delay, 50u);
    EXPECT_EQ(port.closing_wait, 3000u);
    EXPECT_EQ(port.client_ops, &tty_port_default_client_ops);
    EXPECT_EQ(refcount_read(&port.kref), 1);
    // 640 KiB, that is 640 * 1024.
    EXPECT_EQ(port.buf.mem_limit, 655360);
}

TEST_F(Port, ANonBlockingOpenRaisesTheLinesOnlyWithASpeed)
{
    struct {
        unsigned speed_code;
        const char* calls;
    } cases[] = {{B9600, "activate dtr_rts 1"}, {0, "activate"}};
    for (auto& c : cases) {
        calls.clear();
        // The low byte holds the speed code. Code 0 means hang up, so that open activates the
        // hardware but must not raise DTR and RTS.
        tty->termios.c_cflag = (tty->termios.c_cflag & ~0xFFu) | c.speed_code;
        drv.carrier = 0;
        EXPECT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
        EXPECT_EQ(joined(), c.calls);
        EXPECT_TRUE(iflag(TTY_PORT_ACTIVE));
        EXPECT_TRUE(iflag(TTY_PORT_INITIALIZED));
        EXPECT_EQ(port.count, 1);
        EXPECT_EQ(tty_port_tty_get(&port), tty);
        // tty_port_tty_get() returned a counted reference, which is given back here.
        tty_kref_put(tty);
        // Takes the port down again, so that the next row activates it afresh and counts from 0 to
        // 1.
        tty_port_hangup(&port);
    }
}

TEST_F(Port, AFailedActivationIsReturnedAndLeavesTheHardwareDown)
{
    drv.activate_result = -EIO;
    EXPECT_EQ(tty_port_open(&port, tty, &nonblocking), -EIO);
    EXPECT_FALSE(iflag(TTY_PORT_INITIALIZED));
    // The caller's close takes the count back.
    EXPECT_EQ(port.count, 1);
}

TEST_F(Port, ABlockingOpenWaitsForTheCarrier)
{
    drv.carrier = 0;
    int result;
    open_in_task(&blocking, &result);
    // Gives the opener time to reach its sleep on open_wait.
    sleep_ticks(5);
    EXPECT_EQ(result, 1);
    // While it sleeps it gives up its count.
    EXPECT_EQ(port.blocked_open, 1);
    EXPECT_EQ(port.count, 0);
    EXPECT_EQ(joined(), "activate dtr_rts 1");
    drv.carrier = 1;
    // A changed carrier value wakes nobody by itself; the sleeper looks at it again once woken.
    wake_up_interruptible(&port.open_wait);
    run_queued_work();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(port.blocked_open, 0);
    EXPECT_EQ(port.count, 1);
    EXPECT_TRUE(iflag(TTY_PORT_ACTIVE));
}

TEST_F(Port, ABlockingOpenWithClocalDoesNotWait)
{
    drv.carrier = 0;
    tty->termios.c_cflag |= 0x8000;
    // Runs in the test's own task: if the flag did not skip the carrier wait, nothing would be
    // left to wake it.
    EXPECT_EQ(tty_port_open(&port, tty, &blocking), 0);
    EXPECT_EQ(port.count, 1);
}

TEST_F(Port, ASignalEndsABlockedOpen)
{
    drv.carrier = 0;
    int result;
    task_struct* t = open_in_task(&blocking, &result);
    sleep_ticks(2);
    EXPECT_EQ(result, 1);
    send_signal(t);
    run_queued_work();
    EXPECT_EQ(result, -ERESTARTSYS);
    EXPECT_EQ(port.blocked_open, 0);
    // The count given up for the sleep is taken back even on failure, so the caller's close has
    // one to drop.
    EXPECT_EQ(port.count, 1);
    EXPECT_FALSE(iflag(TTY_PORT_ACTIVE));
}

TEST_F(Port, AHangUpEndsABlockedOpen)
{
    struct {
        unsigned long flags;
        int result;
    } cases[] = {{0, -ERESTARTSYS}, {1ul << TTY_PORT_FLAG_HUP_NOTIFY, -EAGAIN}};
    for (auto& c : cases) {
        calls.clear();
        port.flags = c.flags;
        drv.carrier = 0;
        int result;
        open_in_task(&blocking, &result);
        sleep_ticks(2);
        EXPECT_EQ(result, 1);
        tty_port_hangup(&port);
        run_queued_work();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(joined(), "activate dtr_rts 1 dtr_rts 0 shutdown");
        EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));
        clear_bit(TTY_IO_ERROR, &tty->flags);
        // No close follows the failed open, so its count is cleared by hand for the next row.
        port.count = 0;
    }
}

TEST_F(Port, TheDrainDelayDependsOnTheSpeed)
{
    struct {
        unsigned code, bps;
        // The wait is not proportional to the speed: 1200 is 8 times slower than 9600, yet 200
        // ticks is 20 times 10.
        unsigned long ticks;
    } cases[] = {{B9600, 9600, 10}, {B1200, 1200, 200}};
    for (auto& c : cases) {
        tty->termios = line_termios(c.code, c.bps);
        ASSERT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
        port.drain_delay = 16;
        // Without this the wait for pending output could add to the time measured below.
        port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        unsigned long start = jiffies;
        EXPECT_EQ(tty_port_close_start(&port, tty, &nonblocking), 1);
        unsigned long took = jiffies - start;
        EXPECT_GE(took, c.ticks) << c.bps;
        // Ten ticks of slack allow for scheduling.
        EXPECT_LE(took, c.ticks + 10) << c.bps;
        EXPECT_TRUE(tty->closing);
        tty_port_close_end(&port, tty);
        tty_port_hangup(&port);
    }
}

TEST_F(Port, TheLastCloseShutsTheHardwareDownAndFlushesInput)
{
    ASSERT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
    ASSERT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
    port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    // The bytes are pushed but the worker has not run, so they are still in the flip buffer when
    // the closes come.
    tty_insert_flip_string(&port, reinterpret_cast<const u8*>("zz"), 2);
    tty_flip_buffer_push(&port);
    calls.clear();
    // Matches the two opens. A tty count of 1 beside a port count of 2 would be taken for a
    // mismatch and repaired.
    tty->count = 2;
    tty_port_close(&port, tty, &nonblocking);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(port.count, 1);
    tty->count = 1;
    tty_port_close(&port, tty, &nonblocking);
    // HUPCL is set: the modem lines drop before the shutdown.
    EXPECT_EQ(joined(), "a.flush dtr_rts 0 shutdown a.flush");
    EXPECT_FALSE(iflag(TTY_PORT_INITIALIZED));
    EXPECT_FALSE(iflag(TTY_PORT_ACTIVE));
    EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));
    EXPECT_FALSE(tty->closing);
    EXPECT_EQ(tty_port_tty_get(&port), nullptr);
    // Had the last close missed the buffered "zz", the worker would deliver it now.
    run_queued_work();
    EXPECT_EQ(ld_a.received, "");
}

TEST_F(Port, ACloseRepairsCountsThatDisagree)
{
    struct {
        int tty_count, port_count, left;
        const char* message;
    } cases[] = {
        {1, 3, 0, "ttyT ttyT0: tty_port_close_start: tty->count = 1 port count = 3\n"},
        {2, 0, 0, "ttyT ttyT0: tty_port_close_start: bad port count (-1)\n"},
    };
    // First row: the tty has one user, so the port count of 3 is corrected to 1 and drops to 0.
    // Second row: 0 drops to -1 and is reset to 0. Both then count as the last close.
    for (auto& c : cases) {
        port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        tty->count = c.tty_count;
        port.count = c.port_count;
        libtest::log_capture log;
        EXPECT_EQ(tty_port_close_start(&port, tty, &nonblocking), 1);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_EQ(port.count, c.left);
        tty_port_close_end(&port, tty);
    }
}

TEST_F(Port, AConsolePortKeepsItsHardwareAcrossTheLastClose)
{
    port.console = 1;
    port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    ASSERT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
    calls.clear();
    tty_port_close(&port, tty, &nonblocking);
    // Just the two discipline flushes, with no modem line change or shutdown between them.
    EXPECT_EQ(joined(), "a.flush a.flush");
    EXPECT_TRUE(iflag(TTY_PORT_INITIALIZED));
    EXPECT_FALSE(test_bit(TTY_IO_ERROR, &tty->flags));
}

TEST_F(Port, ACloseWakesBlockedOpensAfterTheCloseDelay)
{
    port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    ASSERT_EQ(tty_port_open(&port, tty, &nonblocking), 0);
    drv.carrier = 0;
    int result;
    open_in_task(&blocking, &result);
    sleep_ticks(2);
    // The sleeper has given up its count, so the close below is still the last one.
    ASSERT_EQ(port.blocked_open, 1);
    unsigned long start = jiffies;
    // Can be taken because the blocked open releases the tty lock while it sleeps.
    tty_lock(tty);
    tty_port_close(&port, tty, &nonblocking);
    tty_unlock(tty);
    EXPECT_GE(jiffies - start, 50u);
    run_queued_work();
    // The hardware went down under the sleeper, which then fails.
    EXPECT_EQ(result, -ERESTARTSYS);
}

TEST_F(Port, TheLastReferenceFreesThePortUnlessItStillFeedsATty)
{
    // Static because a lambda used as a plain function pointer cannot capture. It is reset below
    // in case the test is repeated in one process.
    static int destructed;
    destructed = 0;
    static const tty_port_operations ops = {.destruct = [](tty_port* p) {
        ++destructed;
        kfree(p);
    }};
    // From the heap, since destruct frees it with kfree().
    auto* p = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    tty_port_init(p);
    p->ops = &ops;
    ASSERT_EQ(tty_port_alloc_xmit_buf(p), 0);
    p->itty = tty;
    tty_port_put(p);
    EXPECT_EQ(destructed, 0);
    p->itty = nullptr;
    // The refused release left the count at zero, so it is set back by hand. The get makes it 2,
    // and the two puts take it to 1 and then 0.
    refcount_set(&p->kref, 1);
    EXPECT_EQ(tty_port_get(p), p);
    tty_port_put(p);
    EXPECT_EQ(destructed, 0);
    tty_port_put(p);
    EXPECT_EQ(destructed, 1);
    tty_port_put(nullptr);
}

TEST_F(Port, TheTransmitBufferIsAllocatedOnce)
{
    ASSERT_EQ(tty_port_alloc_xmit_buf(&port), 0);
    u8* first = port.xmit_buf;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tty_port_alloc_xmit_buf(&port), 0);
    EXPECT_EQ(port.xmit_buf, first);
    // The mask is the size less one, which works because the size is a power of two.
    EXPECT_EQ(port.xmit_fifo.mask + 1, 4096u);
    EXPECT_EQ(port.xmit_fifo.elem_size, 1u);
    tty_port_free_xmit_buf(&port);
    EXPECT_EQ(port.xmit_buf, nullptr);
    // The fifo used the same memory, so its pointer must go as well.
    EXPECT_EQ(port.xmit_fifo.buffer, nullptr);
}

TEST_F(Port, TheDefaultClientFeedsTheTtyBeingFedOnly)
{
    port.itty = nullptr;
    tty_insert_flip_string(&port, reinterpret_cast<const u8*>("no"), 2);
    tty_flip_buffer_push(&port);
    run_queued_work();
    EXPECT_EQ(ld_a.received, "");
    port.itty = tty;
    // Nothing new is pushed: the two bytes waited in the buffer while no tty was set, and
    // restarting the work delivers them.
    tty_buffer_restart_work(&port);
    run_queued_work();
    EXPECT_EQ(ld_a.received, "no");
}

}  // namespace
