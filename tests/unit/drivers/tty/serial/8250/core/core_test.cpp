// The port table: start-up placeholders, the slot a template takes, what
// registration copies and adds, removal back to the legacy device, the
// platform data of "serial8250" devices, and the "ttyS" console's set-up
// and matching of "uart" console choices.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/platform_device.h>
#include <orvek/serial_8250.h>

#include "lib/test_support.h"
#include "serial8250_support.h"

namespace {

using namespace orvek;
using s8250_test::mmio_template;

class Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        s8250_test::core_calls.clear();
        s8250_test::console_setups.clear();
        s8250_test::add_one_port_result = 0;
        s8250_test::console_setup_result = 0;
    }
    void TearDown() override
    {
        s8250_test::add_one_port_result = 0;
        s8250_test::release_lines(lines);
        // A returned slot keeps its port I/O address, which makes it taken
        // for a new template: the next case finds every line vacant, as
        // start-up left them.
        for (int line : lines)
            if (line >= 0)
                port_table[line].port.io_base = 0;
    }
    // Registers and remembers the line for removal at the end.
    int reg(const serial8250_port& t)
    {
        int line = serial8250_register_8250_port(&t);
        if (line > 0 || (line == 0 && t.port.type != PORT_8250_CIR))
            lines.push_back(line);
        return line;
    }
    std::vector<int> lines;
};

TEST_F(Core, StartUpLeavesEveryLineAPlaceholderOfTheLegacyDevice)
{
    ASSERT_EQ(nr_uarts, UART_NR);
    device* legacy = port_table[0].port.dev;
    ASSERT_NE(legacy, nullptr);
    EXPECT_STREQ(dev_name(legacy), "serial8250");
    for (unsigned i = 0; i < UART_NR; ++i) {
        const uart_port& p = port_table[i].port;
        EXPECT_EQ(p.line, i);
        EXPECT_EQ(p.controller_port_no, int(i));
        EXPECT_EQ(p.type, PORT_TYPE_UNKNOWN) << i;
        EXPECT_EQ(p.dev, legacy) << i;
        EXPECT_EQ(port_table[i].driver_ops->setup_irq != nullptr, true);
    }
}

TEST_F(Core, NoTableEntriesMeansNoConsoleAndNoDriver)
{
    unsigned saved = nr_uarts;
    nr_uarts = 0;
    EXPECT_EQ(univ8250_console_init(), -ENODEV);
    EXPECT_EQ(serial8250_init(), -ENODEV);
    nr_uarts = saved;
    EXPECT_TRUE(s8250_test::core_calls.empty());
}

TEST_F(Core, ATemplateWithoutClockIsRefused)
{
    serial8250_port t = mmio_template(0xfd000000, 2);
    t.port.uartclk = 0;
    EXPECT_EQ(serial8250_register_8250_port(&t), -EINVAL);
    EXPECT_TRUE(s8250_test::core_calls.empty());
}

// Each step registers a template; the expected line follows from the slot
// choice: same hardware first, then the template's own line when vacant,
// then the first vacant slot.
TEST_F(Core, SlotChoiceSameHardwareThenOwnLineThenFirstVacant)
{
    struct step {
        resource_size_t phys;
        u8 io_type;
        unsigned line;
        int expect;
        const char* why;
    };
    const step steps[] = {
        {0xfd010000, IO_MEM, 3, 3, "its own line is vacant"},
        {0xfd010000, IO_MEM, 7, 3, "the same hardware keeps the slot it took first"},
        {0xfd010000, IO_MEM32, 7, 7, "another access mode is other hardware"},
        {0xfd020000, IO_MEM, 3, 0, "its line is taken: the first vacant slot"},
        {0xfd030000, IO_MEM, 15, 15, "the last line"},
        {0xfd040000, IO_MEM, 40, 1, "a line beyond the table: the first vacant slot"},
    };
    for (const step& s : steps) {
        serial8250_port t = mmio_template(s.phys, s.line);
        t.port.io_type = s.io_type;
        EXPECT_EQ(reg(t), s.expect) << s.why;
    }
}

TEST_F(Core, AFullTableRefusesNewHardware)
{
    for (unsigned i = 0; i < UART_NR; ++i)
        ASSERT_EQ(reg(mmio_template(0xfd100000 + 0x100 * i, i)), int(i));
    serial8250_port other = mmio_template(0xfd200000, 0);
    EXPECT_EQ(serial8250_register_8250_port(&other), -ENOSPC);
    // The same hardware still finds its slot.
    serial8250_port same = mmio_template(0xfd100500, 0);
    EXPECT_EQ(serial8250_register_8250_port(&same), 5);
}

TEST_F(Core, RegistrationCopiesTheTemplateAndAddsThePort)
{
    platform_device* pdev = platform_device_register_simple("s8250-copy", 0, nullptr, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
    serial8250_port t = mmio_template(0xfd300000, 4);
    t.port.irq = 42;
    t.port.irq_flags = 0x80;
    t.port.fifo_size = 32;
    t.port.reg_shift = 2;
    t.port.private_data = &t;
    t.port.dev = &pdev->dev;
    t.hw_quirks = UART_BUG_QUOT;
    t.overrun_backoff_ms = 100;
    ASSERT_EQ(reg(t), 4);

    const serial8250_port& up = port_table[4];
    EXPECT_EQ(up.port.phys_base, 0xfd300000u);
    EXPECT_EQ(up.port.irq, 42u);
    EXPECT_EQ(up.port.irq_flags, 0x80u);
    EXPECT_EQ(up.port.reg_shift, 2);
    EXPECT_EQ(up.port.private_data, &t);
    EXPECT_EQ(up.port.type, PORT_16550A) << "a fixed type is copied";
    EXPECT_TRUE(up.port.flags & UPORT_CONFIG_AT_ADD);
    EXPECT_EQ(up.tx_load_size, 32u) << "the load size follows the FIFO size";
    EXPECT_EQ(up.hw_quirks, UART_BUG_QUOT);
    EXPECT_EQ(up.lsr_save_mask, UART_LSR_BRK_ERROR_BITS);
    EXPECT_EQ(up.overrun_backoff_ms, 100u);
    EXPECT_EQ(up.port.dev, &pdev->dev);
    EXPECT_EQ(up.driver_ops->setup_irq, port_table[0].driver_ops->setup_irq);

    // The placeholder left the serial core before the port came back.
    ASSERT_EQ(s8250_test::core_calls.size(), 2u);
    EXPECT_FALSE(s8250_test::core_calls[0].add);
    EXPECT_TRUE(s8250_test::core_calls[1].add);
    EXPECT_EQ(s8250_test::core_calls[1].dev, &pdev->dev);

    // Removal hands the slot back to the legacy device as a placeholder.
    lines.clear();
    serial8250_unregister_port(4);
    EXPECT_EQ(up.port.type, PORT_TYPE_UNKNOWN);
    EXPECT_EQ(up.port.dev, port_table[0].port.dev);
    EXPECT_FALSE(up.port.flags & UPORT_CONFIG_AT_ADD);
    EXPECT_TRUE(s8250_test::core_calls.back().add);
    platform_device_unregister(pdev);
}

TEST_F(Core, ASerialCoreRefusalLeavesTheSlotWithoutParent)
{
    s8250_test::add_one_port_result = -ENOMEM;
    serial8250_port t = mmio_template(0xfd400000, 6);
    EXPECT_EQ(serial8250_register_8250_port(&t), -ENOMEM);
    EXPECT_EQ(port_table[6].port.dev, nullptr);
    EXPECT_EQ(port_table[6].port.phys_base, 0xfd400000u) << "the copied settings stay";
    s8250_test::add_one_port_result = 0;
    // The slot is taken again by the same hardware and gets a parent.
    ASSERT_EQ(reg(t), 6);
}

TEST_F(Core, ACirPortIsSkippedAndItsSlotIsKept)
{
    libtest::log_capture log;
    serial8250_port t = mmio_template(0xfd500000, 9);
    t.port.type = PORT_8250_CIR;
    EXPECT_EQ(serial8250_register_8250_port(&t), 0);
    EXPECT_NE(log.text().find("skipping CIR port at 0x0 / 0xfd500000, IRQ 0"), std::string::npos) << log.text();
    EXPECT_EQ(port_table[9].port.type, PORT_8250_CIR);
    for (const auto& c : s8250_test::core_calls)
        EXPECT_FALSE(c.add) << "no terminal for a CIR port";
    // The slot stays the CIR port's: the same hardware gets no space.
    serial8250_port again = mmio_template(0xfd500000, 9);
    EXPECT_EQ(serial8250_register_8250_port(&again), -ENOSPC);
    // Hand the slot back.
    port_table[9].port.type = PORT_TYPE_UNKNOWN;
    serial8250_unregister_port(9);
}

TEST_F(Core, SkipTxenTestMarksEveryAddedPort)
{
    skip_txen_test = 1;
    ASSERT_EQ(reg(mmio_template(0xfd600000, 10)), 10);
    skip_txen_test = 0;
    EXPECT_TRUE(port_table[10].port.quirks & UPORT_QUIRK_NO_TXEN_TEST);
    ASSERT_EQ(reg(mmio_template(0xfd600100, 11)), 11);
    EXPECT_FALSE(port_table[11].port.quirks & UPORT_QUIRK_NO_TXEN_TEST);
}

// A "serial8250" device's platform data: every entry up to the one whose
// flags are 0 is registered with the shared-interrupt flag added; a refused
// entry is logged and the others still register.
TEST_F(Core, PlatformDataEntriesRegisterAndErrorsAreLogged)
{
    platform_serial_port_desc desc[3] = {};
    desc[0].phys_base = 0xfd700000;
    desc[0].io_type = IO_MEM;
    desc[0].uartclk = 0;  // refused
    desc[0].irq = 7;
    desc[0].flags = UPORT_FIXED_TYPE;
    desc[0].type = PORT_16550A;
    desc[1] = desc[0];
    desc[1].phys_base = 0xfd700100;
    desc[1].uartclk = 400000000;
    desc[1].irq_flags = 0x4;
    libtest::log_capture log;
    platform_device* pdev = platform_device_alloc("serial8250", 3);
    ASSERT_NE(pdev, nullptr);
    ASSERT_EQ(platform_device_add_data(pdev, desc, sizeof desc), 0);
    ASSERT_EQ(platform_device_add(pdev), 0);

    EXPECT_NE(log.text().find("unable to register port at index 0 (IO0 MEMfd700000 IRQ7): -22"), std::string::npos)
        << log.text();
    int line = -1;
    for (unsigned i = 0; i < UART_NR; ++i)
        if (port_table[i].port.dev == &pdev->dev)
            line = int(i);
    ASSERT_GE(line, 0);
    EXPECT_EQ(port_table[line].port.phys_base, 0xfd700100u);
    EXPECT_EQ(port_table[line].port.uartclk, 400000000u);
    EXPECT_EQ(port_table[line].port.irq_flags, 0x84u) << "shared interrupts are on";

    // Removing the device returns its line to the legacy device.
    platform_device_unregister(pdev);
    EXPECT_EQ(port_table[line].port.dev, port_table[line == 0 ? 1 : 0].port.dev);
}

// ---- The "ttyS" console ---------------------------------------------------

TEST_F(Core, ConsoleRecordAndSetUp)
{
    console* co = &univ8250_console;
    EXPECT_STREQ(co->name, "ttyS");
    EXPECT_EQ(co->flags & (CON_PRINTBUFFER | CON_ANYTIME), CON_PRINTBUFFER | CON_ANYTIME);
    EXPECT_EQ(co->data, &serial8250_uart_driver);
    EXPECT_STREQ(serial8250_uart_driver.node_prefix, "ttyS");
    EXPECT_EQ(serial8250_uart_driver.major, 4);
    EXPECT_EQ(serial8250_uart_driver.first_minor, 64);

    console c = *co;
    c.index = 2;
    char options[] = "115200n8";
    EXPECT_EQ(c.setup(&c, options), 0);
    ASSERT_EQ(s8250_test::console_setups.size(), 1u);
    EXPECT_EQ(s8250_test::console_setups[0].port, &port_table[2].port);
    EXPECT_EQ(s8250_test::console_setups[0].options, "115200n8");
    EXPECT_FALSE(s8250_test::console_setups[0].probe);
    EXPECT_EQ(port_table[2].port.console_rec, &c);

    // An index beyond the table means line 0; a failed set-up leaves the
    // port without console.
    s8250_test::console_setup_result = -ENODEV;
    c.index = 20;
    EXPECT_EQ(c.setup(&c, nullptr), -ENODEV);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(port_table[0].port.console_rec, nullptr);
    port_table[2].port.console_rec = nullptr;

    // A console on a line beyond the entries in use grows the table to it.
    s8250_test::console_setup_result = 0;
    unsigned saved = nr_uarts;
    nr_uarts = 2;
    c.index = 5;
    EXPECT_EQ(c.setup(&c, nullptr), 0);
    EXPECT_EQ(nr_uarts, 6u);
    EXPECT_EQ(s8250_test::console_setups.back().port, &port_table[5].port);
    EXPECT_EQ(s8250_test::console_setups.back().options, "(none)");
    EXPECT_EQ(port_table[5].port.line, 5u);
    nr_uarts = saved;
    port_table[5].port.console_rec = nullptr;
}

// "uart" console choices name the port by access mode and address.
TEST_F(Core, ConsoleMatchByAccessModeAndAddress)
{
    serial8250_port mem32 = mmio_template(0xfd800000, 12);
    mem32.port.io_type = IO_MEM32;
    ASSERT_EQ(reg(mem32), 12);
    serial8250_port mem8 = mmio_template(0xfd800000, 13);  // same address, byte access
    ASSERT_EQ(reg(mem8), 13);
    serial8250_port io = mmio_template(0, 14);
    io.port.io_type = IO_PORT;
    io.port.io_base = 0x3f8;
    ASSERT_EQ(reg(io), 14);

    struct match_case {
        const char* name;
        const char* options;
        int index;  // -1: no match
        const char* rest;
    };
    const match_case cases[] = {
        {"uart", "mmio32,0xfd800000,115200n8", 12, "115200n8"},
        {"uart8250", "mmio,0xfd800000", 13, "(none)"},
        {"uart8250", "io,0x3f8,9600", 14, "9600"},
        {"uart", "mmio32,0xfd800100", -1, nullptr},
        {"uart", "mmio16,0xfd800000", -1, nullptr},
        {"uart", "bogus,0xfd800000", -1, nullptr},
        {"ttyS", "mmio32,0xfd800000", -1, nullptr},
        {"uar", "mmio32,0xfd800000", -1, nullptr},
    };
    for (const match_case& m : cases) {
        s8250_test::console_setups.clear();
        console c = univ8250_console;
        c.index = -1;
        std::string name = m.name, options = m.options;
        int ret = c.match(&c, name.data(), 0, options.data());
        if (m.index < 0) {
            EXPECT_EQ(ret, -ENODEV) << m.name << " " << m.options;
            EXPECT_TRUE(s8250_test::console_setups.empty());
            continue;
        }
        EXPECT_EQ(ret, 0) << m.name << " " << m.options;
        EXPECT_EQ(c.index, m.index) << m.options;
        EXPECT_EQ(port_table[m.index].port.console_rec, &c);
        ASSERT_EQ(s8250_test::console_setups.size(), 1u);
        EXPECT_EQ(s8250_test::console_setups[0].options, m.rest);
        EXPECT_TRUE(s8250_test::console_setups[0].probe);
        port_table[m.index].port.console_rec = nullptr;
    }
}

}  // namespace
