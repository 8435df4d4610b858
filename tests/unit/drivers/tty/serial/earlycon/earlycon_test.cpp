// The "earlycon" option: the table entry a value chooses in two passes, the
// UART address and options it gives, the registers the polled 8250 set-up
// programs, and the boot console's output; without a value, the device
// tree's standard-output path.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/earlycon.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/list.h>
#include <orvek/of_fdt.h>

#include "lib/test_support.h"

namespace {

using namespace orvek;

constexpr phys_addr_t UART_BASE = 0xfe100000;

// A 16550 whose registers log every write and whose LSR always shows an
// empty transmitter; bytes written to the transmitter (divisor latch
// closed) are collected. Word registers are little-endian unless big_endian.
struct uart_model {
    unsigned shift = 0;
    bool big_endian = false;
    unsigned lcr = 0;
    std::vector<std::string> writes;  // "LCR=03" and so on, transmitter bytes left out
    std::string out;

    static constexpr const char* names[8] = {"THR", "IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};

    u32 bus(unsigned value, unsigned size) const
    {
        if (size == 4 && !big_endian)
            return __builtin_bswap32(value);
        if (size == 2)
            return __builtin_bswap16(u16(value));
        return value;
    }
    static u32 read(void* dev, u32 offset, unsigned size)
    {
        auto* m = static_cast<uart_model*>(dev);
        unsigned reg = offset >> m->shift;
        unsigned v = reg == 5 ? 0x60u : reg == 3 ? m->lcr : 0u;
        return m->bus(v, size);
    }
    static void write(void* dev, u32 offset, unsigned size, u32 value)
    {
        auto* m = static_cast<uart_model*>(dev);
        unsigned reg = offset >> m->shift;
        unsigned v = m->bus(value, size) & 0xff;
        if (reg == 0 && !(m->lcr & 0x80)) {
            m->out += char(v);
            return;
        }
        if (reg == 3)
            m->lcr = v;
        char buf[16];
        const char* name = (m->lcr & 0x80) && reg <= 1 ? (reg ? "DLM" : "DLL") : names[reg & 7];
        std::snprintf(buf, sizeof buf, "%s=%02x", name, v);
        m->writes.push_back(buf);
    }
    static constexpr host_mmio_ops ops = {.read = read, .write = write};
};

class Earlycon : public ::testing::Test {
protected:
    // A boot console is refused while a real one runs: the test platform's
    // log console is set aside for each test. The flat tree is the booted
    // board's.
    void SetUp() override
    {
        ASSERT_EQ(host_mmio_register(UART_BASE, 0x100, &uart_model::ops, &model), 0);
        ASSERT_TRUE(early_init_dt_verify(const_cast<void*>(host_dtb()), 0));
        hostlog = find_console("hostlog");
        if (hostlog)
            unregister_console(hostlog);
    }
    void TearDown() override
    {
        drop_early_console();
        host_mmio_unregister(UART_BASE);
        if (hostlog) {
            hostlog->flags &= short(~CON_PRINTBUFFER);
            register_console(hostlog);
        }
    }
    static console* find_console(const char* name)
    {
        console* found = nullptr;
        console_list_lock();
        for (console& con : list_entries<&console::node>(&console_list))
            if (std::strcmp(con.name, name) == 0)
                found = &con;
        console_list_unlock();
        return found;
    }
    // The registered early console, or null.
    static console* early_console()
    {
        console* found = nullptr;
        console_list_lock();
        for (console& con : list_entries<&console::node>(&console_list))
            if (con.write == early_serial8250_write)
                found = &con;
        console_list_unlock();
        return found;
    }
    static void drop_early_console()
    {
        if (console* con = early_console())
            unregister_console(con);
    }
    static early_console_state* state()
    {
        console* con = early_console();
        return con ? static_cast<early_console_state*>(con->data) : nullptr;
    }
    uart_model model;
    console* hostlog = nullptr;
};

// First, while the log is short enough for the model's capture: without a value the standard-output path names the UART: node
// "serial@4500" of the board, compatible with "ns16550", at 115200 baud.
TEST_F(Earlycon, BareOptionUsesTheStandardOutputPath)
{
    host_uart16550* uart = host_board_uart(0);
    host_uart16550_clear_output(uart);
    ASSERT_EQ(param_setup_earlycon(nullptr), 0);
    console* con = early_console();
    ASSERT_NE(con, nullptr);
    EXPECT_STREQ(con->name, "ns");
    EXPECT_EQ(con->index, 16550);
    EXPECT_EQ(state()->port.phys_base, 0xe0004500u);
    EXPECT_EQ(state()->baud, 115200u);
    EXPECT_STREQ(state()->options, "115200");
    std::string out = host_uart16550_output(uart);
    EXPECT_NE(out.find("earlycon: ns16550 at MMIO 0xe0004500 (options '115200')\r\n"), std::string::npos) << out;
}

TEST_F(Earlycon, Mmio32OptionsTakeTheNamedEntryAndProgramTheUart)
{
    model.shift = 2;
    char value[] = "uart8250,mmio32,0xfe100000,115200n8";
    ASSERT_EQ(param_setup_earlycon(value), 0);
    console* con = early_console();
    ASSERT_NE(con, nullptr);
    EXPECT_STREQ(con->name, "uart");
    EXPECT_EQ(con->index, 8250);
    EXPECT_EQ(con->flags & (CON_PRINTBUFFER | CON_BOOT), CON_PRINTBUFFER | CON_BOOT);
    const early_console_state* s = state();
    EXPECT_EQ(s->port.io_type, IO_MEM32);
    EXPECT_EQ(s->port.reg_shift, 2);
    EXPECT_EQ(s->port.phys_base, UART_BASE);
    EXPECT_EQ(s->port.uartclk, 1843200u);
    EXPECT_EQ(s->baud, 115200u);
    EXPECT_STREQ(s->options, "115200n8");

    // 8N1, interrupts off, FIFOs off, DTR and RTS, divisor 1.
    const std::vector<std::string> expect = {"LCR=03", "IER=00", "FCR=00", "MCR=03", "LCR=83",
                                             "DLL=01", "DLM=00", "LCR=03"};
    std::vector<std::string> setup(model.writes.begin(), model.writes.begin() + std::min<size_t>(8, model.writes.size()));
    EXPECT_EQ(setup, expect);
    // The console line reaches the UART itself, with carriage returns.
    EXPECT_NE(model.out.find("earlycon: uart8250 at MMIO32 0xfe100000 (options '115200n8')\r\n"), std::string::npos)
        << model.out.substr(model.out.size() > 400 ? model.out.size() - 400 : 0);

    // One early console only.
    char again[] = "uart8250,mmio,0xfe100000";
    EXPECT_EQ(setup_earlycon(again), -EALREADY);
    EXPECT_EQ(param_setup_earlycon(again), 0);
}

// Which entry a value takes, and what the console is called.
TEST_F(Earlycon, EntryChoiceAndConsoleNames)
{
    struct choice {
        const char* value;
        const char* name;
        int index;
        u8 io_type;
    };
    const choice cases[] = {
        {"ns16550a,mmio,0xfe100000", "ns16550a", 0, IO_MEM},  // second pass, entry 2
        {"ns16550,mmio,0xfe100000", "ns", 16550, IO_MEM},     // entry 3, not 2
        {"uart,0xfe100000", "uart", 0, IO_MEM},               // a bare address is byte access
        {"uart,mmio32be,0xfe100000", "uart", 0, IO_MEM32BE},
        {"uart,mmio16,0xfe100000", "uart", 0, IO_MEM16},
    };
    for (const choice& c : cases) {
        model.big_endian = c.io_type == IO_MEM32BE;
        model.shift = c.io_type == IO_MEM16 ? 1 : c.io_type == IO_MEM ? 0 : 2;
        ASSERT_EQ(setup_earlycon(c.value), 0) << c.value;
        console* con = early_console();
        ASSERT_NE(con, nullptr) << c.value;
        EXPECT_STREQ(con->name, c.name) << c.value;
        EXPECT_EQ(con->index, c.index) << c.value;
        EXPECT_EQ(state()->port.io_type, c.io_type) << c.value;
        EXPECT_EQ(state()->baud, 0u) << "no options: the boot loader's settings stay";
        drop_early_console();
    }
}

TEST_F(Earlycon, ClockOption)
{
    ASSERT_EQ(setup_earlycon("uart,mmio,0xfe100000,115200,50000000"), 0);
    EXPECT_EQ(state()->port.uartclk, 50000000u);
    // (50000000 + 8 x 115200) / (16 x 115200) = 27
    EXPECT_NE(std::find(model.writes.begin(), model.writes.end(), "DLL=1b"), model.writes.end());
    drop_early_console();

    model.writes.clear();
    model.out.clear();
    ASSERT_EQ(setup_earlycon("uart,mmio,0xfe100000,115200,fast"), 0);
    EXPECT_EQ(state()->port.uartclk, 1843200u);
    EXPECT_NE(model.out.find("earlycon: [115200,fast] unsupported earlycon uart clkrate option"), std::string::npos);
}

TEST_F(Earlycon, RefusedValues)
{
    struct refusal {
        const char* value;
        int setup;  // setup_earlycon
        int param;  // the option handler
    };
    const refusal cases[] = {
        {"", -EINVAL, -EINVAL},
        {"uart", -ENODEV, -ENODEV},  // no address
        {"ttyS0,115200", -ENOENT, 0},
        {"uart9,mmio,0xfe100000", -ENOENT, 0},
        {"uart,bogus", -ENODEV, -ENODEV},  // the whole text goes to the set-up, which has no address
    };
    for (const refusal& r : cases) {
        EXPECT_EQ(setup_earlycon(r.value), r.setup) << r.value;
        std::string copy = r.value;
        EXPECT_EQ(param_setup_earlycon(copy.data()), r.param) << r.value;
        EXPECT_EQ(early_console(), nullptr) << r.value;
    }
    EXPECT_EQ(setup_earlycon(nullptr), -EINVAL);
}

TEST_F(Earlycon, PortIoConsoleLine)
{
    libtest::log_capture log;  // a real console: the boot console is then refused, but its line is logged
    setup_earlycon("uart,io,0x3f8,9600");
    EXPECT_NE(log.text().find("earlycon: uart0 at I/O port 0x3f8 (options '9600')"), std::string::npos) << log.text();
}

TEST_F(Earlycon, AStandardOutputPathToNoNodeIsOnlyWarnedAbout)
{
    std::ifstream in(ORVEK_STDOUT_MISSING_DTB, std::ios::binary);
    ASSERT_TRUE(in);
    std::vector<char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    libtest::log_capture log;
    ASSERT_TRUE(early_init_dt_verify(blob.data(), 0));
    int ret = param_setup_earlycon(nullptr);
    ASSERT_TRUE(early_init_dt_verify(const_cast<void*>(host_dtb()), 0));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(early_console(), nullptr);
    EXPECT_NE(log.text().find("OF: fdt: earlycon: stdout-path /soc@e0000000/serial@9900 not found"), std::string::npos)
        << log.text();
}

}  // namespace
