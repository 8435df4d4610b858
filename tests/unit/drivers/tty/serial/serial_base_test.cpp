// The "serial-base" devices of registered ports: names, parents, binding,
// port numbering within a controller, and what removal and failed
// registration leave behind.
#include <cstring>

#include "uart_fixture.h"

namespace uart_test {
namespace {

using orvek::serial_base_match;

TEST_F(SerialCoreTest, PortsOfOneControllerShareItAndAreNumberedInOrder)
{
    fake_uart& a = make();
    fake_uart& b = make();
    fake_uart& c = make();
    init_port(a, 0);
    init_port(b, 1);
    init_port(c, 2, 1);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    ASSERT_EQ(add(c), 0);

    std::string h0 = hw_name(0), h1 = hw_name(1);
    // Each entry reads name<parent>[type]. A controller is named hardware:controller and hangs off
    // the hardware device; a port adds .number to that name and hangs off the controller.
    std::vector<std::string> want = {
        h0 + ":0<" + h0 + ">[ctrl]",
        h0 + ":0.0<" + h0 + ":0>[port]",
        h0 + ":0.1<" + h0 + ":0>[port]",
        h1 + ":0<" + h1 + ">[ctrl]",
        h1 + ":0.0<" + h1 + ":0>[port]",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(base_devices(), sorted(want));
    EXPECT_EQ(b.port.controller_port_no, 1);
    EXPECT_EQ(orvek::dev_name(b.port.base_port_dev), h0 + ":0.1");

    // The controller stays while one of its ports does.
    remove(a);
    // b keeps its number 1 after port 0 has gone; the ports that remain are not renumbered.
    want = {h0 + ":0<" + h0 + ">[ctrl]", h0 + ":0.1<" + h0 + ":0>[port]", h1 + ":0<" + h1 + ">[ctrl]",
            h1 + ":0.0<" + h1 + ":0>[port]"};
    EXPECT_EQ(base_devices(), sorted(want));
    remove(b);
    remove(c);
    EXPECT_TRUE(base_devices().empty());
}

// Both ports sit on hardware device 0, but controller_no 3 gives b a controller of its own, where
// its port number starts again at 0: h0:3.0 rather than h0:0.1.
TEST_F(SerialCoreTest, ControllerNumbersMakeSeparateControllers)
{
    fake_uart& a = make();
    fake_uart& b = make();
    init_port(a, 0);
    init_port(b, 1);
    b.port.controller_no = 3;
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    std::string h0 = hw_name(0);
    std::vector<std::string> want = {h0 + ":0<" + h0 + ">[ctrl]", h0 + ":0.0<" + h0 + ":0>[port]",
                                     h0 + ":3<" + h0 + ">[ctrl]", h0 + ":3.0<" + h0 + ":3>[port]"};
    EXPECT_EQ(base_devices(), sorted(want));
}

TEST_F(SerialCoreTest, FailedRegistrationLeavesNoDevices)
{
    fake_uart& a = make();
    init_port(a, 0);
    ASSERT_EQ(add(a), 0);

    struct case_ {
        const char* what;
        unsigned line;
        int hw;
        int controller_port_no;
        int err;
    };
    const case_ cases[] = {
        {"line beyond the driver's lines", LINES, 1, 0, -EINVAL},
        {"occupied line, new controller", 0, 1, 0, -EINVAL},
        {"occupied line, shared controller", 0, 0, 0, -EINVAL},
        {"port number already taken", 2, 0, 1, -ENOSPC},
    };
    fake_uart& first = make();
    init_port(first, 1);
    first.port.controller_port_no = 1;
    ASSERT_EQ(add(first), 0);
    // Taken once both good ports are in, so every refusal is compared with the same list and
    // anything left by one case also shows in the next.
    std::vector<std::string> before = base_devices();
    for (const case_& c : cases) {
        fake_uart& u = make();
        init_port(u, c.line, c.hw);
        u.port.controller_port_no = c.controller_port_no;
        EXPECT_EQ(add(u), c.err) << c.what;
        EXPECT_EQ(base_devices(), before) << c.what;
        EXPECT_EQ(u.port.base_port_dev, nullptr) << c.what;
    }
    // The lines that failed are still free.
    EXPECT_EQ(state(2)->attached, nullptr);
    EXPECT_EQ(state(0)->attached, &a.port);
}

TEST_F(SerialCoreTest, PortAddedBeforeTheBusIsUpIsDeferred)
{
    fake_uart& a = make();
    init_port(a, 0);
    // This flag is shared by all tests. The check before it is set back is an EXPECT, since a
    // failing ASSERT would return with the flag still false.
    orvek::serial_base_ready = false;
    EXPECT_EQ(add(a), -orvek::EPROBE_DEFER);
    orvek::serial_base_ready = true;
    EXPECT_TRUE(base_devices().empty());
    EXPECT_EQ(state(0)->attached, nullptr);
    // The same port object is added again without a new init_port, so the deferred attempt must
    // leave it reusable.
    EXPECT_EQ(add(a), 0);
}

TEST_F(SerialCoreTest, TransmitterMarkFollowsStartupAndShutdown)
{
    fake_uart& a = make();
    init_port(a, 0);
    ASSERT_EQ(add(a), 0);
    auto* bport = container_of(a.port.base_port_dev, orvek::serial_base_port, dev);
    EXPECT_FALSE(bport->tx_running);
    {
        tty_test::dev_inode node(line_dev(0));
        tty_test::tty_file f;
        ASSERT_EQ(f.open(node, orvek::O_RDWR | orvek::O_NOCTTY), 0);
        EXPECT_TRUE(bport->tx_running);
    }
    // Work queued by the close has to run before the mark is read.
    wq_boot::run_queued_work();
    EXPECT_FALSE(bport->tx_running);
}

TEST_F(SerialCoreTest, DriversMatchByTheFirstFourCharactersOfTheDeviceType)
{
    fake_uart& a = make();
    init_port(a, 0);
    ASSERT_EQ(add(a), 0);
    orvek::device* port_dev = a.port.base_port_dev;
    orvek::device* ctrl_dev = port_dev->parent;

    struct match_case {
        orvek::device* dev;
        const char* driver;
        int match;
    };
    // Extra characters after the fourth are ignored, so "portable" matches a port, while "ctr" is
    // too short to equal "ctrl". The hardware device is neither type and matches nothing, even
    // with a valid driver name.
    const match_case cases[] = {
        {ctrl_dev, "ctrl", 1}, {ctrl_dev, "ctrlx", 1}, {port_dev, "port", 1}, {port_dev, "portable", 1},
        {ctrl_dev, "port", 0}, {port_dev, "ctrl", 0},  {ctrl_dev, "ctr", 0},  {port_dev, "other", 0},
        {&hw_[0]->dev, "ctrl", 0},
    };
    for (const match_case& c : cases) {
        orvek::device_driver drv{};
        drv.name = c.driver;
        EXPECT_EQ(serial_base_match(c.dev, &drv), c.match) << orvek::dev_name(c.dev) << " " << c.driver;
    }
}

}  // namespace
}  // namespace uart_test
