// The speed arithmetic every UART driver's set_termios relies on: the
// 38400 aliases, the range fall-backs that rewrite the setting, the divisor
// of the input clock and the character frame time.
#include <gtest/gtest.h>

#include <orvek/serial_core.h>
#include <orvek/termios.h>
#include <orvek/tty.h>

namespace {

using namespace orvek;

kernel_termios with_speed(u32 code, u32 bps, u32 extra_cflag = CS8 | CREAD)
{
    kernel_termios t{};
    t.c_cflag = code | extra_cflag;
    t.c_ispeed = t.c_ospeed = bps;
    return t;
}

TEST(SerialSpeed, RatesAndDivisors)
{
    struct {
        unsigned uartclk;
        u64 alias;
        u32 code, bps;
        unsigned max;
        unsigned baud, divisor;
    } cases[] = {
        // The board's 400 MHz clock: 400e6 / (16 * 115200) = 217.01.
        {400000000, 0, B115200, 115200, 25000000, 115200, 217},
        {400000000, 0, B9600, 9600, 25000000, 9600, 2604},
        // 108.5 rounds up to the nearest divisor.
        {400000000, 0, B230400, 230400, 25000000, 230400, 109},
        {1843200, 0, B115200, 115200, 115200, 115200, 1},
        {1843200, 0, B9600, 9600, 115200, 9600, 12},
        {1843200, 0, B38400, 38400, 115200, 38400, 3},
        // 38400 stands for the alias speed when one is set.
        {1843200, UPORT_ALIAS_57600, B38400, 38400, 115200, 57600, 2},
        {1843200, UPORT_ALIAS_115200, B38400, 38400, 115200, 115200, 1},
        {400000000, UPORT_ALIAS_230400, B38400, 38400, 25000000, 230400, 109},
        {400000000, UPORT_ALIAS_460800, B38400, 38400, 25000000, 460800, 54},
        // An alias changes nothing for other speeds.
        {1843200, UPORT_ALIAS_460800, B9600, 9600, 115200, 9600, 12},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.uartclk << " Hz, alias 0x" << std::hex << c.alias << std::dec
                                        << ", " << c.bps << " bps");
        uart_port port{};
        port.uartclk = c.uartclk;
        port.flags = c.alias;
        kernel_termios t = with_speed(c.code, c.bps);
        unsigned baud = uart_get_baud_rate(&port, &t, nullptr, 0, c.max);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.code) << "the setting is not rewritten";
        EXPECT_EQ(uart_get_divisor(&port, baud), c.divisor);
    }
}

TEST(SerialSpeed, TheCustomAliasUsesTheCustomDivisorAsItIs)
{
    for (unsigned custom : {0u, 5u, 1000u}) {
        uart_port port{};
        port.uartclk = 1843200;
        port.flags = UPORT_ALIAS_CUSTOM;
        port.custom_divisor = custom;
        kernel_termios t = with_speed(B38400, 38400);
        unsigned baud = uart_get_baud_rate(&port, &t, nullptr, 0, 115200);
        EXPECT_EQ(baud, 38400u);
        EXPECT_EQ(uart_get_divisor(&port, baud), custom);
        // Only 38400 takes the custom divisor.
        EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    }
}

TEST(SerialSpeed, HangUpProgramsNineThousandSixHundredAndKeepsTheSetting)
{
    uart_port port{};
    port.uartclk = 1843200;
    kernel_termios t = with_speed(B0, 0);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 50, 115200), 9600u);
    EXPECT_EQ(t.c_cflag & CBAUD, B0);
    EXPECT_EQ(t.c_ospeed, 0u);
}

TEST(SerialSpeed, OutOfRangeFallsBackToTheOldSpeed)
{
    uart_port port{};
    port.uartclk = 1843200;
    kernel_termios t = with_speed(B460800, 460800);
    kernel_termios old = with_speed(B19200, 19200);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 50, 115200), 19200u);
    EXPECT_EQ(t.c_cflag & CBAUD, B19200);
    EXPECT_EQ(tty_termios_baud_rate(&t), 19200u);
    EXPECT_EQ(t.c_cflag & ~CBAUD, CS8 | CREAD) << "only the speed changes";
}

TEST(SerialSpeed, OutOfRangeWithoutOldSpeedTakesTheNearestLimit)
{
    struct {
        u32 code, bps;
        unsigned min, max;
        unsigned baud;
        u32 new_code;
    } cases[] = {
        // max - 1 = 115199 is written, which is the 115200 code.
        {B460800, 460800, 50, 115200, 115200, B115200},
        // min + 1 = 301 is the 300 code.
        {B50, 50, 300, 115200, 300, B300},
        // A limit away from the standard speeds is written exactly.
        {B9600, 9600, 50, 5000, 4999, BOTHER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bps);
        uart_port port{};
        port.uartclk = 1843200;
        kernel_termios t = with_speed(c.code, c.bps);
        EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, c.min, c.max), c.baud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.new_code);
        EXPECT_EQ(tty_termios_baud_rate(&t), c.baud);
    }
}

TEST(SerialSpeed, AFallBackIgnoresTheAlias)
{
    // The old setting asks for 38400, which now means itself: the alias
    // applies to the caller's request only.
    uart_port port{};
    port.uartclk = 1843200;
    port.flags = UPORT_ALIAS_460800;
    kernel_termios t = with_speed(B38400, 38400);
    kernel_termios old = with_speed(B38400, 38400);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 50, 115200), 38400u);
}

TEST(SerialSpeed, NoSpeedHasNoDivisorAndKeepsTheFrameTime)
{
    // A driver that passes on the 0 of a failed rate look-up must not
    // divide by it.
    uart_port port{};
    port.uartclk = 1843200;
    port.char_frame_ns = 1234;
    EXPECT_EQ(uart_get_divisor(&port, 0), 0u);
    uart_update_timeout(&port, CS8, 0);
    EXPECT_EQ(port.char_frame_ns, 1234u);
}

TEST(SerialSpeed, FrameTimeCoversEveryBitOfACharacter)
{
    struct {
        u32 cflag;
        unsigned baud;
        unsigned ns;
    } cases[] = {
        // Start, 8 data, stop: 10 bits, 86805.6 ns rounded up.
        {CS8, 115200, 86806},
        {CS8, 9600, 1041667},
        // Start, 7 data, parity, 2 stops: 11 bits.
        {CS7 | PARENB | CSTOPB, 9600, 1145834},
        // Start, 5 data, stop: 7 bits.
        {CS5, 50, 140000000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cflag 0x" << std::hex << c.cflag << std::dec << " at " << c.baud);
        uart_port port{};
        uart_update_timeout(&port, c.cflag, c.baud);
        EXPECT_EQ(port.char_frame_ns, c.ns);
    }
}

}  // namespace
