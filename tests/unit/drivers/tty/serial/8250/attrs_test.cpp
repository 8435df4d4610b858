// The attribute files of an 8250 port's tty device, as the serial core
// gives them to every serial line: the port is registered through the 8250
// core on the board's second 16550 model, as a device-tree UART would be.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/host/models.h>
#include <orvek/page_layout.h>
#include <orvek/platform_device.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/sysfs.h>

#include "drivers/tty/serial/tty_attr_files.h"

namespace {

using namespace orvek;

using tty_attr_test::expected_attr;
using tty_attr_test::find_attr;
using tty_attr_test::show;
using tty_attr_test::store;

TEST(Serial8250Attrs, RegisteredPortShowsItsSettings)
{
    platform_device* hw = platform_device_register_simple("attrs-uart", 0, nullptr, 0);
    ASSERT_FALSE(IS_ERR(hw));
    serial8250_port up{};
    up.port.phys_base = HOST_UART1_BASE;
    up.port.phys_size = 0x100;
    up.port.io_type = IO_MEM;
    up.port.uartclk = 400000000;
    up.port.flags = UPORT_IOREMAP | UPORT_SKIP_TEST | UPORT_SHARE_IRQ;
    up.port.dev = &hw->dev;
    int line = serial8250_register_8250_port(&up);
    ASSERT_GE(line, 0);

    char name[16];
    std::snprintf(name, sizeof name, "ttyS%d", line);
    device* dev = device_find_child_by_name(&hw->dev, name);
    ASSERT_NE(dev, nullptr);
    char line_text[16], flags_text[32];
    std::snprintf(line_text, sizeof line_text, "%d\n", line);
    uart_port* port = &serial8250_get_port(line)->port;
    std::snprintf(flags_text, sizeof flags_text, "0x%X\n", unsigned(port->flags));
    const expected_attr table[] = {
        {"uartclk", 0444, "400000000\n"},
        {"type", 0444, "4\n"},  // a 16550A, as the probe finds the model
        {"line", 0444, line_text},
        {"port", 0444, "0x0\n"},
        {"irq", 0444, "0\n"},
        {"flags", 0444, flags_text},
        {"xmit_fifo_size", 0444, "16\n"},
        {"close_delay", 0444, "50\n"},
        {"closing_wait", 0444, "3000\n"},
        {"custom_divisor", 0444, "0\n"},
        {"io_type", 0444, "2\n"},
        {"iomem_base", 0444, "0xE0004600\n"},
        {"iomem_reg_shift", 0444, "0\n"},
        // "console=ttyS0": the first 8250 line is the console.
        {"console", 0644, line == 0 ? "Y\n" : "N\n"},
    };
    for (const expected_attr& e : table) {
        SCOPED_TRACE(e.name);
        device_attribute* attr = find_attr(dev, e.name);
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->attr.mode, e.mode);
        EXPECT_EQ(show(dev, e.name), e.text);
    }
    if (line == 0) {
        EXPECT_EQ(store(dev, "console", "0"), 1);
        EXPECT_EQ(show(dev, "console"), "N\n");
        EXPECT_EQ(store(dev, "console", "1"), 1);
        EXPECT_EQ(show(dev, "console"), "Y\n");
    }
    put_device(dev);
    serial8250_unregister_port(line);
    platform_device_unregister(hw);
}

}  // namespace
