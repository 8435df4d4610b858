// The Freescale interrupt service: a break is served in full once at its
// start and then only by draining the receive buffer, without touching LSR;
// an overrun on a port with a back-off time turns reception off until that
// long after the last overrun, in virtual time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/jiffies.h>
#include <orvek/workqueue.h>

#include "serial8250_support.h"

namespace {

using namespace orvek;
using s8250_test::reg_file;

class Fsl : public ::testing::Test {
protected:
    void SetUp() override
    {
        reg_file::current = &regs;
        s8250_test::rx_calls.clear();
        s8250_test::tx_calls = 0;
        up.port.reg_read = reg_file::read;
        up.port.reg_write = reg_file::write;
        up.port.ops = port_table[0].port.ops;
        up.port.status_report_mask = UART_LSR_DR | UART_LSR_OE | UART_LSR_THRE;
        up.ier = UART_IER_RLSI | UART_IER_RDI;
        up.lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
        regs.value[UART_LSR] = UART_LSR_THRE | UART_LSR_TEMT;
        regs.value[UART_IIR] = UART_IIR_NO_INT;
        INIT_DELAYED_WORK(&up.overrun_backoff_work, serial_8250_overrun_backoff_work);
    }
    void TearDown() override
    {
        cancel_delayed_work_sync(&up.overrun_backoff_work);
        reg_file::current = nullptr;
    }
    // One interrupt with the given identification and LSR values.
    int interrupt(unsigned iir, std::vector<unsigned> lsr)
    {
        regs.log.clear();
        regs.script[UART_IIR] = {iir};
        regs.script[UART_LSR] = std::move(lsr);
        return fsl8250_handle_irq(&up.port);
    }
    reg_file regs;
    serial8250_port up{};
};

TEST_F(Fsl, NoInterruptPendingReadsOnlyIir)
{
    EXPECT_EQ(interrupt(UART_IIR_NO_INT, {}), 0);
    EXPECT_EQ(regs.log, "r2 ");
}

TEST_F(Fsl, AContinuousBreakIsServedOncePerBreakStart)
{
    const unsigned idle = UART_LSR_THRE | UART_LSR_TEMT;
    // The break starts: a full service, which hands the break to the
    // receive loop.
    EXPECT_EQ(interrupt(UART_IIR_RLSI, {UART_LSR_BI | UART_LSR_DR, idle}), 1);
    EXPECT_EQ(regs.reads(UART_LSR), 2) << regs.log;  // the service's and the loop's
    ASSERT_EQ(s8250_test::rx_calls.size(), 1u);
    EXPECT_EQ(s8250_test::rx_calls[0], unsigned(UART_LSR_BI | UART_LSR_DR));
    EXPECT_TRUE(up.lsr_saved & UART_LSR_BI);

    // The interrupt the break raises again: the receive buffer is read, LSR
    // is left alone.
    EXPECT_EQ(interrupt(UART_IIR_RX_TIMEOUT, {}), 1);
    EXPECT_EQ(regs.log, "r2 r0 ");
    EXPECT_FALSE(up.lsr_saved & UART_LSR_BI);
    EXPECT_EQ(s8250_test::rx_calls.size(), 1u);

    // A character without break is served in full and leaves no break.
    EXPECT_EQ(interrupt(UART_IIR_RDI, {UART_LSR_DR | idle, idle}), 1);
    EXPECT_EQ(regs.reads(UART_LSR), 2) << regs.log;
    EXPECT_EQ(s8250_test::rx_calls.size(), 2u);
    EXPECT_FALSE(up.lsr_saved & UART_LSR_BI);
}

TEST_F(Fsl, ReceptionOffSkipsTheReceiveLoopAndThreSends)
{
    up.ier = UART_IER_THRI;
    EXPECT_EQ(interrupt(UART_IIR_THRI, {UART_LSR_DR | UART_LSR_THRE}), 1);
    EXPECT_TRUE(s8250_test::rx_calls.empty());
    EXPECT_EQ(s8250_test::tx_calls, 1);
    EXPECT_EQ(regs.reads(UART_MSR), 1) << "modem status is read on every service";
}

TEST_F(Fsl, OverrunBackOffRestartsWhileOverrunsGoOn)
{
    up.overrun_backoff_ms = 100;
    unsigned long back_on = 0;
    regs.on_write = [&](int offset, unsigned value) {
        if (offset == UART_IER && (value & (UART_IER_RLSI | UART_IER_RDI)))
            back_on = (unsigned long)jiffies;
    };
    const unsigned overrun = UART_LSR_OE | UART_LSR_DR;
    const unsigned idle = UART_LSR_THRE | UART_LSR_TEMT;

    // The first overrun stops reception through the port's stop_rx.
    regs.script[UART_IER] = {UART_IER_RLSI | UART_IER_RDI};
    ASSERT_EQ(interrupt(UART_IIR_RLSI, {overrun, idle}), 1);
    EXPECT_NE(regs.log.find("w1=00"), std::string::npos) << regs.log;
    EXPECT_FALSE(up.ier & (UART_IER_RLSI | UART_IER_RDI));
    EXPECT_FALSE(up.port.status_report_mask & UART_LSR_DR);

    // Another overrun 50 ms later (reception already off) pushes the end out.
    msleep(50);
    regs.value[UART_IER] = 0;
    ASSERT_EQ(interrupt(UART_IIR_RLSI, {overrun, idle}), 1);
    unsigned long last = (unsigned long)jiffies;
    msleep(60);
    EXPECT_EQ(back_on, 0u) << "still within 100 ms of the last overrun";

    msleep(60);
    ASSERT_NE(back_on, 0u);
    EXPECT_GE(back_on, last + msecs_to_jiffies(100));
    EXPECT_LE(back_on, last + msecs_to_jiffies(100) + 2);
    EXPECT_EQ(up.ier & (UART_IER_RLSI | UART_IER_RDI), UART_IER_RLSI | UART_IER_RDI);
    EXPECT_TRUE(up.port.status_report_mask & UART_LSR_DR);
}

TEST_F(Fsl, OverrunWithoutBackOffKeepsReceptionOn)
{
    ASSERT_EQ(interrupt(UART_IIR_RLSI, {UART_LSR_OE | UART_LSR_DR, UART_LSR_THRE}), 1);
    EXPECT_EQ(regs.log.find("w1="), std::string::npos) << regs.log;
    EXPECT_EQ(up.ier, UART_IER_RLSI | UART_IER_RDI);
}

}  // namespace
