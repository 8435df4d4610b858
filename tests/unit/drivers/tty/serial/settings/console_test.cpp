// What UART consoles and early consoles share: console option texts, the
// early-console address forms, console output with carriage returns,
// programming a port for a console, comparing port descriptions and the
// generic UART properties of a device.
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/serial_core.h>
#include <orvek/termios.h>

#include "prop_node.h"
#include "serial_line.h"

namespace {

using namespace orvek;
using namespace serial_test;

// Options are read as a speed, then a parity letter, a digit for the bits and a flow letter, and
// the text may end after any of them. "57600o7" gives 57600, 'o' and 7, and leaves the flow alone.
TEST(ConsoleOptions, TheTextSetsWhatItNames)
{
    struct {
        const char* text;
        int baud, parity, bits, flow;
    } cases[] = {
        {"115200n8", 115200, 'n', 8, '-'},
        {"115200n8r", 115200, 'n', 8, 'r'},
        {"9600", 9600, '-', -1, '-'},
        {"38400e", 38400, 'e', -1, '-'},
        {"57600o7", 57600, 'o', 7, '-'},
        {"19200N8", 19200, 'N', 8, '-'},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Start values that no row's text produces. In the "9600" row parity, bits and flow keep
        // them, which proves that unnamed settings are not overwritten. Letters come back in the
        // case they were written, as 'N' shows.
        int baud = -1, parity = '-', bits = -1, flow = '-';
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(flow, c.flow);
    }
}

TEST(EarlyConsole, AddressFormsGiveTheAccessKindAddressAndOptions)
{
    // An address without a kind word means byte-wide memory access. Numbers follow the C prefixes:
    // 1016 is decimal and equals 0x3f8, while 010 is octal and gives 8.
    struct {
        const char* text;
        u8 iotype;
        resource_size_t addr;
        const char* options;  // null: none
    } cases[] = {
        {"mmio32,0xe0004500,115200n8", IO_MEM32, 0xe0004500, "115200n8"},
        {"mmio,0xe0004500", IO_MEM, 0xe0004500, nullptr},
        {"mmio16,0x1000,9600", IO_MEM16, 0x1000, "9600"},
        {"mmio32be,0xe0004600,115200", IO_MEM32BE, 0xe0004600, "115200"},
        // Native order is big-endian here.
        {"mmio32native,0xe0004600", IO_MEM32BE, 0xe0004600, nullptr},
        {"io,0x3f8,9600n8", IO_PORT, 0x3f8, "9600n8"},
        {"io,1016", IO_PORT, 1016, nullptr},
        {"io,010", IO_PORT, 8, nullptr},
        {"0xe0004500", IO_MEM, 0xe0004500, nullptr},
        {"0xe0004500,115200n8", IO_MEM, 0xe0004500, "115200n8"},
        // Addresses are 32 bits wide.
        {"mmio,0x1e0004500", IO_MEM, 0xe0004500, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser wants a writable string. The copy lives to the end of the iteration, so
        // options can be read even if it points into the text.
        std::string text = c.text;
        u8 iotype = 0xAA;
        resource_size_t addr = 0;
        // A non-null start value shows that a text without options has null written to it, rather
        // than the pointer being left alone.
        char* options = reinterpret_cast<char*>(1);
        ASSERT_EQ(uart_parse_earlycon(text.data(), &iotype, &addr, &options), 0);
        EXPECT_EQ(iotype, c.iotype);
        EXPECT_EQ(addr, c.addr);
        if (c.options) {
            EXPECT_STREQ(options, c.options);
        } else {
            EXPECT_EQ(options, nullptr);
        }
    }
}

// Each text breaks one rule: a driver name in front, a kind without an address, hexadecimal digits
// without 0x, an access width that does not exist, or a missing comma.
TEST(EarlyConsole, UnknownFormsAreRefused)
{
    for (const char* text : {"uart,mmio32,0xe0004500", "mmio32", "e0004500", "", "mmio8,0x1000", "io0x3f8"}) {
        SCOPED_TRACE(text);
        std::string copy = text;
        u8 iotype = 0xAA;
        // This 7 and the 0xAA above must survive, so a caller can try another form after a refusal
        // without restoring its variables.
        resource_size_t addr = 7;
        char* options = nullptr;
        EXPECT_EQ(uart_parse_earlycon(copy.data(), &iotype, &addr, &options), -EINVAL);
        EXPECT_EQ(iotype, 0xAA);
        EXPECT_EQ(addr, 7u);
    }
}

// Collects the output of put_char, whose signature leaves no room for a buffer of the caller's.
// Being global, it has to be cleared before each write.
std::string written;
void put_char(uart_port*, unsigned char ch) { written += char(ch); }

// The carriage return is added before each line feed without a look at the character before it, so
// "a\r\n" becomes "a\r\r\n". The length comes from the count, so a zero byte is passed on like
// other data.
TEST(ConsoleWrite, LineFeedsGetACarriageReturnFirst)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"a\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {"no end", "no end"},
        {"a\r\n", "a\r\r\n"},
        {std::string("x\0y\n", 4), std::string("x\0y\r\n", 5)},
    };
    uart_port port{};
    for (auto& c : cases) {
        written.clear();
        // Passes put_char as the routine that sends a single character; the port is not used by it
        // and may be empty.
        uart_console_write(&port, c.in.data(), unsigned(c.in.size()), put_char);
        EXPECT_EQ(written, c.out);
    }
    written.clear();
    // With a count of 1 the output stops before the line feed, so no carriage return appears
    // either.
    uart_console_write(&port, "a\nb", 1, put_char);
    EXPECT_EQ(written, "a") << "only count bytes";
}

// Adds nothing to the shared line fixture but a name for this group of tests.
class ConsoleSetup : public SerialLine {};

// Checks the settings from three sides: what the driver was given, what the console record keeps
// for the first open, and which modem line is marked as wanted.
TEST_F(ConsoleSetup, OptionsProgramThePortAndAreKeptForTheFirstOpen)
{
    struct {
        int baud, parity, bits, flow;
        // CREAD, HUPCL and CLOCAL are in every row. Parity letters count in either case, odd
        // parity needs PARENB and PARODD together, and only the flow letter 'r' adds CRTSCTS. Five
        // data bits add no size flag, since CS5 is zero.
        u32 cflag;
    } cases[] = {
        {115200, 'n', 8, 'n', B115200 | CS8 | CREAD | HUPCL | CLOCAL},
        {9600, 'e', 7, 'n', B9600 | CS7 | PARENB | CREAD | HUPCL | CLOCAL},
        {9600, 'E', 8, 'n', B9600 | CS8 | PARENB | CREAD | HUPCL | CLOCAL},
        {38400, 'o', 8, 'r', B38400 | CS8 | PARENB | PARODD | CRTSCTS | CREAD | HUPCL | CLOCAL},
        {57600, 'O', 5, 'x', B57600 | CS8 | PARENB | PARODD | CREAD | HUPCL | CLOCAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.baud);
        console co{};
        // Starts without DTR, so that the bit seen afterwards must come from uart_set_options, and
        // shows that RTS is kept.
        port.mctrl = TIOCM_RTS;
        calls.clear();
        EXPECT_EQ(uart_set_options(&port, &co, c.baud, c.parity, c.bits, c.flow), 0);
        // The one driver call is set_termios; a write of the modem lines would appear in this text
        // and fail the comparison.
        EXPECT_EQ(joined(), "set_termios " + std::to_string(c.baud));
        EXPECT_TRUE(uart.old_given);
        EXPECT_EQ(uart.termios.c_cflag, c.cflag);
        EXPECT_EQ(uart.termios.c_ospeed, unsigned(c.baud));
        EXPECT_EQ(co.cflag, c.cflag);
        EXPECT_EQ(co.ispeed, unsigned(c.baud));
        EXPECT_EQ(co.ospeed, unsigned(c.baud));
        EXPECT_EQ(port.mctrl, TIOCM_RTS | TIOCM_DTR) << "DTR is wanted, nothing written yet";
    }
    // Without a console record only the port is programmed.
    EXPECT_EQ(uart_set_options(&port, nullptr, 19200, 'n', 8, 'n'), 0);
    // CBAUD cuts the speed out of the flags, so only the rate is compared here.
    EXPECT_EQ(uart.termios.c_cflag & CBAUD, B19200);
}

// The way from a console record to its tty: data leads to the UART driver, that driver to its tty
// driver, and the record's index goes out through the pointer.
TEST_F(ConsoleSetup, TheConsoleDeviceIsItsDriversTtyDriverAndLine)
{
    uart_driver drv{};
    drv.tty_drv = &driver;
    console co{};
    co.data = &drv;
    co.index = 3;
    int index = -1;
    EXPECT_EQ(uart_console_device(&co, &index), &driver);
    EXPECT_EQ(index, 3);
}

TEST(PortMatch, PortsMatchWhenTheirRegistersAreTheSame)
{
    // Builds a port that has just the four fields the comparison may look at; the rest stay zero.
    auto make = [](u8 iotype, unsigned long io_base, resource_size_t phys, u8 hub) {
        uart_port p{};
        p.io_type = iotype;
        p.io_base = io_base;
        p.phys_base = phys;
        p.hub_offset = hub;
        return p;
    };
    // The access kind decides which fields count. I/O ports compare io_base, and the first row
    // differs in the physical address without harm; a hub port compares its offset too; memory
    // ports compare the physical address and ignore io_base.
    struct {
        const char* what;
        uart_port a, b;
        int match;
    } cases[] = {
        {"same ports", make(IO_PORT, 0x3f8, 1, 0), make(IO_PORT, 0x3f8, 2, 0), 1},
        {"other ports", make(IO_PORT, 0x3f8, 1, 0), make(IO_PORT, 0x2f8, 1, 0), 0},
        {"hub, same offset", make(IO_HUB6, 0x300, 0, 4), make(IO_HUB6, 0x300, 0, 4), 1},
        {"hub, other offset", make(IO_HUB6, 0x300, 0, 4), make(IO_HUB6, 0x300, 0, 5), 0},
        {"same memory", make(IO_MEM, 1, 0xe0004500, 0), make(IO_MEM, 2, 0xe0004500, 0), 1},
        {"same 32-bit memory", make(IO_MEM32BE, 0, 0xe0004500, 0), make(IO_MEM32BE, 0, 0xe0004500, 0), 1},
        {"kind 4", make(4, 0, 0xe0004500, 0), make(4, 0, 0xe0004500, 0), 1},
        {"other memory", make(IO_MEM16, 0, 0xe0004500, 0), make(IO_MEM16, 0, 0xe0004600, 0), 0},
        {"other access kinds", make(IO_MEM, 0, 0xe0004500, 0), make(IO_MEM32, 0, 0xe0004500, 0), 0},
        {"unknown kind", make(IO_UNKNOWN, 0x3f8, 0xe0004500, 0), make(IO_UNKNOWN, 0x3f8, 0xe0004500, 0), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uart_match_port(&c.a, &c.b), c.match);
        // The comparison must give the same answer with the ports swapped.
        EXPECT_EQ(uart_match_port(&c.b, &c.a), c.match);
    }
}

// ---- Generic UART properties --------------------------------------------------------------

class PortProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        libtest::init_device(&dev, "uart");
        dev.fwnode = &node.fw;
        // Links come first: reset_port stores the device's address in the port.
        reset_port();
    }
    // The port as a driver leaves it before reading the properties.
    void reset_port()
    {
        // Assigning an empty record also clears fields that an earlier reading set, such as the
        // flags and the interrupt.
        port = {};
        port.dev = &dev;
        port.phys_base = 0xe0004500;
        port.phys_size = 0x100;
        // This shift, the clock, the FIFO size and the line are non-zero on purpose, so a value
        // that was kept differs from one that was defaulted to 0.
        port.reg_shift = 5;
        port.uartclk = 1843200;
        port.fifo_size = 16;
        port.line = 9;
    }
    // Declared before the device, which points to it, so it is destroyed after the device.
    prop_node node;
    device dev{};
    uart_port port{};
};

TEST_F(PortProperties, EverythingTheNodeSaysIsTaken)
{
    node.props = {{"clock-frequency", {400000000}}, {"reg-shift", {2}}, {"reg-io-width", {4}},
                  {"big-endian", {}}, {"reg-offset", {0x10}}, {"fifo-size", {64}},
                  {"no-loopback-test", {}}, {"interrupts", {42}}};
    // Both readers must agree when the node gives every value; they part only over missing or
    // unusable ones.
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        // Needed before each pass, because reg-offset is added to the address: a second reading
        // without a reset would give 0xe0004520.
        reset_port();
        ASSERT_EQ(strict ? uart_read_and_validate_port_properties(&port) : uart_read_port_properties(&port), 0);
        EXPECT_EQ(port.uartclk, 400000000u);
        EXPECT_EQ(port.reg_shift, 2);
        // The width of 4 and the big-endian mark together choose this kind.
        EXPECT_EQ(port.io_type, IO_MEM32BE);
        EXPECT_EQ(port.phys_base, 0xe0004510u);
        // The offset of 0x10 moves the start up and shortens the region by the same amount, 0x100
        // - 0x10 = 0xf0, so its end stays in place.
        EXPECT_EQ(port.phys_size, 0xf0u);
        EXPECT_EQ(port.fifo_size, 64u);
        EXPECT_EQ(port.irq, 42u);
        // UPORT_SKIP_TEST comes from no-loopback-test; UPORT_SHARE_IRQ is set without a property
        // asking for it.
        EXPECT_EQ(port.flags, UPORT_SKIP_TEST | UPORT_SHARE_IRQ);
        EXPECT_EQ(port.line, 9u) << "no alias";
    }
}

TEST_F(PortProperties, MissingPropertiesKeepOrDefaultTheFields)
{
    // The interrupt is given so that the lenient reading does not fail for lack of one.
    node.props = {{"interrupts", {42}}};
    ASSERT_EQ(uart_read_port_properties(&port), 0);
    EXPECT_EQ(port.uartclk, 1843200u);
    EXPECT_EQ(port.reg_shift, 0) << "defaulted";
    EXPECT_EQ(port.io_type, IO_MEM);
    EXPECT_EQ(port.fifo_size, 16u);
    EXPECT_EQ(port.phys_base, 0xe0004500u);

    reset_port();
    // With no width property, a port that has an I/O base is taken as an I/O port in the strict
    // reading.
    port.io_base = 0x3f8;
    ASSERT_EQ(uart_read_and_validate_port_properties(&port), 0);
    EXPECT_EQ(port.reg_shift, 5) << "kept";
    EXPECT_EQ(port.io_type, IO_PORT);
}

TEST_F(PortProperties, RegisterWidthsGiveAccessKinds)
{
    struct {
        std::vector<std::pair<std::string, std::vector<u32>>> props;
        u8 iotype;
    } cases[] = {
        {{{"reg-io-width", {1}}}, IO_MEM},
        {{{"reg-io-width", {2}}}, IO_MEM16},
        {{{"reg-io-width", {4}}}, IO_MEM32},
        {{{"reg-io-width", {4}}, {"native-endian", {}}}, IO_MEM32BE},
        {{{"reg-io-width", {3}}}, IO_UNKNOWN},
    };
    // The port is not reset between rows, as each reading writes io_type anew.
    for (auto& c : cases) {
        node.props = c.props;
        node.props.push_back({"interrupts", {42}});
        // The lenient reading succeeds even for the width of 3 and reports it as IO_UNKNOWN;
        // refusing a width is left to the strict reading, tested below.
        EXPECT_EQ(uart_read_port_properties(&port), 0);
        EXPECT_EQ(port.io_type, c.iotype);
    }
}

TEST_F(PortProperties, StrictReadingRefusesWhatCannotWork)
{
    libtest::log_capture log;
    node.props = {{"reg-io-width", {8}}, {"interrupts", {42}}};
    EXPECT_EQ(uart_read_and_validate_port_properties(&port), -EINVAL);
    EXPECT_NE(log.text().find("Unsupported reg-io-width (8)"), std::string::npos) << log.text();

    // 0x200 is 512, beyond the 0x100 bytes of the region, so the remaining size would fall below
    // zero.
    node.props = {{"reg-offset", {0x200}}, {"interrupts", {42}}};
    EXPECT_EQ(uart_read_and_validate_port_properties(&port), -EINVAL);
    EXPECT_NE(log.text().find("reg-offset 512 exceeds region size"), std::string::npos) << log.text();
    // The offset is checked before it is added, so a refused node leaves the address as it was.
    EXPECT_EQ(port.phys_base, 0xe0004500u);
}

TEST_F(PortProperties, AMissingInterruptIsPolledOnlyInStrictMode)
{
    node.props = {};
    EXPECT_EQ(uart_read_port_properties(&port), -ENXIO);
    // A stale interrupt number, to show that the strict reading writes 0, which stands for
    // polling, and does not just leave the field alone.
    port.irq = 7;
    EXPECT_EQ(uart_read_and_validate_port_properties(&port), 0);
    EXPECT_EQ(port.irq, 0u);
    EXPECT_TRUE(port.flags & UPORT_SHARE_IRQ);

    // The node hands an error over as the value of the property: the negative errno is stored as
    // u32.
    node.props = {{"interrupts", {u32(-EPROBE_DEFER)}}};
    // An interrupt that is not ready yet is no missing interrupt. The error has to come back so
    // that the probe is tried again later, instead of the port being polled for good.
    EXPECT_EQ(uart_read_and_validate_port_properties(&port), -EPROBE_DEFER);
}

}  // namespace
