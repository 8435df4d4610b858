// The early debug console over a fake 16550 register space.
#include <gtest/gtest.h>

#include <orvek/arch/udbg.h>

#include <utility>
#include <vector>

namespace {

// A fake 16550: records every register write; reads return the registers,
// the divisor latch while LCR has DLAB set.
struct fake_uart {
    // A byte sent to offset 0 lands in the divisor latch or in `sent`, so regs[0] keeps whatever a
    // test stored there as the received byte.
    unsigned char regs[8] = {};
    unsigned char dll = 0, dlm = 0;
    std::vector<std::pair<unsigned, unsigned>> writes;
    std::vector<char> sent;
};
// The register hooks are plain functions with no context argument, so they reach the running
// test's UART through this pointer, which SetUp sets.
fake_uart* uart;

unsigned char fake_in(unsigned int reg)
{
    bool dlab = uart->regs[3] & 0x80;
    if (dlab && reg == 0)
        return uart->dll;
    if (dlab && reg == 1)
        return uart->dlm;
    return uart->regs[reg];
}

void fake_out(unsigned int reg, unsigned char v)
{
    uart->writes.emplace_back(reg, v);
    bool dlab = uart->regs[3] & 0x80;
    if (dlab && reg == 0)
        uart->dll = v;
    else if (dlab && reg == 1)
        uart->dlm = v;
    else if (reg == 0)
        uart->sent.push_back(char(v));
    else
        uart->regs[reg] = v;
}

class Udbg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fakes are installed after the init call so that they replace the accessors it set
        // up; register traffic then goes to `fake` and not to `never_read`.
        uart = &fake;
        fake.regs[5] = 0x20 | 0x01;  // transmitter empty, data ready
        static unsigned char never_read[8];
        orvek::udbg_uart_init_mmio(never_read, 1);  // installs the UART back-end
        orvek::udbg_uart_in = fake_in;
        orvek::udbg_uart_out = fake_out;
    }
    fake_uart fake;
};

TEST_F(Udbg, NewlineIsPrecededByCarriageReturn)
{
    orvek::udbg_puts("a\nb");
    EXPECT_EQ((std::vector<char>{'a', '\r', '\n', 'b'}), fake.sent);
}

TEST_F(Udbg, WriteStopsAtLengthOrTerminator)
{
    orvek::udbg_write("abcdef", 3);
    // The length of 4 takes in the 'z', so it is the zero byte that ends this write.
    orvek::udbg_write("xy\0z", 4);
    EXPECT_EQ((std::vector<char>{'a', 'b', 'c', 'x', 'y'}), fake.sent);
}

TEST_F(Udbg, SetupProgramsLineAndDivisorInOrder)
{
    orvek::udbg_uart_setup(115200, 1843200);
    // 1843200 / (16 * 115200) = 1, hence latch bytes 1 and 0. They must fall between the write of
    // 0x80 to register 3, which sets DLAB, and that of 0x03, which drops it.
    std::vector<std::pair<unsigned, unsigned>> expected = {
        {3, 0x00}, {1, 0xff}, {1, 0x00}, {3, 0x80}, {0, 1}, {1, 0}, {3, 0x03}, {4, 0x03}, {2, 0x07}};
    EXPECT_EQ(expected, fake.writes);
}

TEST_F(Udbg, SetupDefaultsClockAndSpeed)
{
    struct {
        unsigned speed, clock, divisor;
    } cases[] = {
        {9600, 0, 12},           // clock 0 means 1843200 Hz
        {0, 1843200, 12},        // speed 0 means 9600
        {115200, 400000000, 217},
    };
    for (const auto& c : cases) {
        fake.writes.clear();
        orvek::udbg_uart_setup(c.speed, c.clock);
        // The shift binds before the OR. For the last case 400000000 / (16 * 115200) is about
        // 217.01, giving 217.
        EXPECT_EQ(c.divisor, fake.dll | fake.dlm << 8) << c.speed << " baud at " << c.clock << " Hz";
    }
}

TEST_F(Udbg, ProbesSpeedFromDivisorAndPrescaler)
{
    fake.dll = 12;
    // DLAB starts clear, so the probe has to set it to read the 12 in the latch; 1843200 / (16 *
    // 12) = 9600.
    fake.regs[3] = 0x03;
    EXPECT_EQ(9600u, orvek::udbg_probe_uart_speed(1843200));
    fake.regs[4] = 0x80;  // prescaler 4
    EXPECT_EQ(2400u, orvek::udbg_probe_uart_speed(1843200));
    EXPECT_EQ(0x03, fake.regs[3]) << "the line control register is restored";
}

TEST_F(Udbg, ProbeOfAnUnsetDivisorGivesTheDefault)
{
    fake.dll = 0;
    EXPECT_EQ(9600u, orvek::udbg_probe_uart_speed(1843200));
}

TEST_F(Udbg, PollReadsOnlyWhenDataIsReady)
{
    fake.regs[0] = 'q';
    EXPECT_EQ('q', orvek::udbg_getc_poll());
    // 'q' is still in regs[0], so -1 shows that the status bit is tested first.
    fake.regs[5] = 0x20;
    EXPECT_EQ(-1, orvek::udbg_getc_poll());
}

}  // namespace
