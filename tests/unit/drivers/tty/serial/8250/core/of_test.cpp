// The "of_serial" glue: each node of a tree compiled by dtc becomes a
// platform device, which the driver binds or refuses according to the
// node's properties; a bound node's table slot holds what the properties
// say.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "base.h"
#include "lib/test_support.h"
#include "serial8250_support.h"

namespace {

using namespace orvek;

// Keeps the glue's object, and with it the initcall that registers
// "of_serial", in the test executable.
[[gnu::used]] int (*const keep_of_serial)() = of_platform_serial_driver_init;

// Each test works on devices it makes through create, which records them in made so that TearDown
// can destroy them even after a failed assertion. The device tree itself is loaded once for the
// whole suite and shared.
class OfSerial : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream in(ORVEK_S8250_OF_DTB, std::ios::binary);
        ASSERT_TRUE(in);
        // The bytes go into a static member, so the buffer handed to early_init_dt_verify stays
        // allocated after this function returns and for as long as the tests look up nodes.
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(early_init_dt_verify(blob.data(), 0));
        unflatten_device_tree();
        ASSERT_NE(of_root, nullptr);
    }
    void TearDown() override
    {
        // Destroying the devices gives their table slots back, which later tests depend on:
        // /soc/serial@fe001000 and /soc/serial@fe008000 are each created by more than one test.
        for (platform_device* pdev : made)
            of_platform_device_destroy(&pdev->dev, nullptr);
    }
    // The device of the node at path, created and probed at once.
    platform_device* create(const char* path)
    {
        device_node* np = of_find_node_by_path(path);
        // Expectations are used here because the fatal ASSERT macros return without a value and
        // cannot stand in a function that returns a pointer. Callers therefore have to check the
        // result for null themselves.
        EXPECT_NE(np, nullptr) << path;
        if (!np)
            return nullptr;
        platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
        EXPECT_NE(pdev, nullptr) << path;
        if (pdev)
            made.push_back(pdev);
        return pdev;
    }
    // The table slot a bound device took.
    static const serial8250_port* slot_of(platform_device* pdev)
    {
        // A slot belongs to a device when its port's dev points at that device. Null means that no
        // slot was taken, which the tests of refused and deferred nodes rely on.
        for (unsigned i = 0; i < UART_NR; ++i)
            if (port_table[i].port.dev == &pdev->dev)
                return &port_table[i];
        return nullptr;
    }
    static inline std::vector<char> blob;
    std::vector<platform_device*> made;
};

TEST_F(OfSerial, TheDriverIsRegisteredAtStartUp)
{
    EXPECT_NE(driver_find("of_serial", &platform_bus_type), nullptr);
}

TEST_F(OfSerial, APlainNodeTakesItsAliasLineAsAFixedMappedPort)
{
    platform_device* pdev = create("/soc/serial@fe001000");
    ASSERT_NE(pdev, nullptr);
    // A device returned by create has not necessarily been bound; only a non-null driver pointer
    // shows that the probe accepted the node.
    ASSERT_NE(pdev->dev.driver, nullptr) << "bound to of_serial";
    const serial8250_port* up = slot_of(pdev);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up - port_table, 5) << "the serial5 alias";
    const uart_port& p = up->port;
    EXPECT_EQ(p.type, PORT_16550A);
    EXPECT_EQ(p.io_type, IO_MEM);
    EXPECT_EQ(p.phys_base, 0xfe001000u);
    EXPECT_EQ(p.phys_size, 0x100u);
    EXPECT_EQ(p.uartclk, 1843200u);
    EXPECT_EQ(p.irq, 0u) << "no interrupt: polled";
    // The low 32 bits are compared for equality, so an extra flag there fails the test as surely
    // as a missing one.
    EXPECT_EQ(p.flags & 0xffffffffu,
              UPORT_SHARE_IRQ | UPORT_FIXED_TYPE | UPORT_CONFIG_AT_ADD | UPORT_FIXED_PORT | UPORT_IOREMAP);
    EXPECT_EQ(p.rs485_apply, serial8250_em485_config);
    EXPECT_EQ(p.rs485_capable.flags, serial8250_em485_supported.flags);
    EXPECT_NE(p.handle_irq, fsl8250_handle_irq);
}

TEST_F(OfSerial, PropertiesShapeTheTemplate)
{
    struct node_case {
        const char* path;
        u8 io_type;
        resource_size_t phys;
        resource_size_t size;
        u8 reg_shift;
        unsigned type;
    };
    // In the first row the start 0xfe0040ff plus size 1 ends at 0xfe004100: the offset moves the
    // start up and is also taken off the size, so the end of the region stays put.
    const node_case cases[] = {
        {"/soc/serial@fe004000", IO_MEM, 0xfe0040ff, 1, 0, PORT_16550A},        // reg-offset one below the size
        {"/soc/serial@fe005000", IO_MEM32BE, 0xfe005000, 0x100, 0, PORT_16550A},  // width 4, big-endian
        {"/soc/serial@fe006000", IO_MEM32, 0xfe006000, 0x100, 0, PORT_16550A},    // width 4
        {"/soc/serial@fe008000", IO_MEM, 0xfe008000, 0x100, 0, PORT_16550},       // "fsl,ns16550", "ns16550"
        {"/soc/serial@fe00d000", IO_MEM32, 0xfe00d000, 0x100, 2, PORT_XSCALE},    // "mrvl,mmp-uart"
    };
    // The devices are destroyed only in TearDown, so all five stay bound together and each needs a
    // table slot of its own.
    for (const node_case& c : cases) {
        platform_device* pdev = create(c.path);
        ASSERT_NE(pdev, nullptr);
        const serial8250_port* up = slot_of(pdev);
        ASSERT_NE(up, nullptr) << c.path;
        EXPECT_EQ(up->port.io_type, c.io_type) << c.path;
        EXPECT_EQ(up->port.phys_base, c.phys) << c.path;
        EXPECT_EQ(up->port.phys_size, c.size) << c.path;
        EXPECT_EQ(up->port.reg_shift, c.reg_shift) << c.path;
        EXPECT_EQ(up->port.type, c.type) << c.path;
    }
}

TEST_F(OfSerial, FreescaleNodesGetTheFreescaleService)
{
    platform_device* pdev = create("/soc/serial@fe008000");
    ASSERT_NE(pdev, nullptr);
    const serial8250_port* up = slot_of(pdev);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->port.handle_irq, fsl8250_handle_irq);
    EXPECT_EQ(up->port.sysrq_state.has_sysrq, 1);
    EXPECT_EQ(up->port.uartclk, 400000000u);
}

TEST_F(OfSerial, FifoThresholdFlowControlAndBackOff)
{
    platform_device* pdev = create("/soc/serial@fe009000");
    ASSERT_NE(pdev, nullptr);
    const serial8250_port* up = slot_of(pdev);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->port.fifo_size, 64u);
    // With a FIFO of 64 bytes, a load of 48 corresponds to a threshold of 16: that many bytes may
    // still be waiting when the next load is written.
    EXPECT_EQ(up->tx_load_size, 48u) << "FIFO size less tx-threshold";
    EXPECT_EQ(up->capabilities, UART_CAP_FIFO | UART_CAP_AFE);
    EXPECT_EQ(up->overrun_backoff_ms, 100u);
    EXPECT_EQ(up->port.reg_shift, 2);
    EXPECT_TRUE(up->port.flags & UPORT_SKIP_TEST);
}

// Refused nodes: the probe's error (logged by the driver core unless it is
// -ENODEV), and the driver's own warning.
TEST_F(OfSerial, RefusedNodes)
{
    struct refusal {
        const char* path;
        const char* name;
        int error;
        const char* warning;
    };
    // A null warning leaves the driver's own message unchecked. The reg-offset text stops at "0x",
    // so the printed region size is not compared.
    const refusal cases[] = {
        {"/soc/serial@fe002000", "fe002000.serial", -EINVAL, nullptr},  // no clock-frequency
        {"/soc/serial@fe003000", "fe003000.serial", -EINVAL, "reg-offset 256 exceeds region size 0x"},
        {"/soc/serial@fe007000", "fe007000.serial", -EINVAL, "unsupported reg-io-width (8)"},
        {"/soc/serial@fe00b000", "fe00b000.serial", -EBUSY, nullptr},  // used-by-rtas
        {"/soc/serial@fe00a000", "fe00a000.serial", -ENODEV, nullptr},  // ralink,rt2880-uart
    };
    for (const refusal& r : cases) {
        // The capture is made anew for each row and before create, because the probe runs inside
        // create and its messages have to be caught there.
        libtest::log_capture log;
        platform_device* pdev = create(r.path);
        // Creation succeeds even for a refused node. The refusal shows in the missing driver, the
        // missing slot and the log.
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(pdev->dev.driver, nullptr) << r.path;
        EXPECT_EQ(slot_of(pdev), nullptr) << r.path;
        std::string failed = std::string("of_serial: probe of ") + r.name + " failed with error " +
                             std::to_string(r.error);
        if (r.error == -ENODEV) {
            EXPECT_EQ(log.text().find("failed with error"), std::string::npos) << log.text();
        } else {
            EXPECT_NE(log.text().find(failed), std::string::npos) << log.text();
        }
        if (r.warning) {
            EXPECT_NE(log.text().find(r.warning), std::string::npos) << log.text();
        }
    }
}

TEST_F(OfSerial, AnUnmappedInterruptDefersTheProbe)
{
    platform_device* pdev = create("/soc/serial@fe00c000");
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(pdev->dev.driver, nullptr);
    EXPECT_EQ(slot_of(pdev), nullptr);
    // The list node is the device's own link, so it is non-empty only while the device is queued.
    // This tells a deferred probe from a plain refusal, which also leaves no driver and no slot.
    EXPECT_FALSE(list_empty(&pdev->dev.internal->deferred_probe)) << "waiting for its interrupt";
}

TEST_F(OfSerial, RemovalReturnsTheLineToTheLegacyDevice)
{
    platform_device* pdev = create("/soc/serial@fe001000");
    ASSERT_NE(pdev, nullptr);
    ASSERT_EQ(slot_of(pdev), &port_table[5]);
    // Unclaimed slots carry the legacy device in dev, so its address is taken from a slot that
    // pdev does not hold, before the removal changes the table.
    device* legacy = port_table[0].port.dev == &pdev->dev ? port_table[1].port.dev : port_table[0].port.dev;
    // The device is destroyed by hand on the next line; left in made, it would be destroyed a
    // second time by TearDown.
    made.clear();
    of_platform_device_destroy(&pdev->dev, nullptr);
    EXPECT_EQ(port_table[5].port.dev, legacy);
    EXPECT_EQ(port_table[5].port.type, PORT_TYPE_UNKNOWN);
}

}  // namespace
