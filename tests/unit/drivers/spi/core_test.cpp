// The SPI object model: controller registration and numbering, devices from
// the device tree with their modes, bus widths and delays, set-up, driver
// registration and matching, sysfs and uevent text.
#include "spi_support.h"

#include <orvek/errno.h>
#include <orvek/string.h>

using namespace orvek;
using namespace spi_test;

namespace {

// A controller built without a transfer hook may register as long as its mem_ops are set, and then
// gets neither a queue nor a pump thread. The second half takes mem_ops away too, which leaves
// nothing that could carry a transfer, so registration has to fail.
TEST(SpiController, NeedsATransferHookUnlessMemoryOperationsExecute)
{
    recorder mem;
    make_controller(&mem, variant::mem_ops_only);
    ASSERT_EQ(spi_register_controller(mem.ctlr), 0);
    EXPECT_FALSE(mem.ctlr->queued) << "memory operations only: no queue";
    EXPECT_EQ(mem.ctlr->kworker, nullptr);
    drop_controller(&mem);

    recorder none;
    make_controller(&none, variant::mem_ops_only);
    none.ctlr->mem_ops = nullptr;
    EXPECT_EQ(spi_register_controller(none.ctlr), -EINVAL);
    // The false argument goes with a controller whose registration failed; the other drops in this
    // test and the next pass nothing because those controllers were registered.
    drop_controller(&none, false);
}

// Bus numbers are shared by all registered controllers, so the expected 2 holds only while no
// other controller has that number. Later tests rely on the same thing when they expect names such
// as spi2.0, which is why each test drops its controllers before it ends.
TEST(SpiController, BusNumbersFollowTheAliases)
{
    recorder aliased, plain;
    make_controller(&aliased, variant::transfer_one, "/spi-tests/bus@1");
    make_controller(&plain, variant::transfer_one, "/spi-tests/bus@2");
    ASSERT_EQ(spi_register_controller(aliased.ctlr), 0);
    ASSERT_EQ(spi_register_controller(plain.ctlr), 0);
    EXPECT_EQ(aliased.ctlr->bus_num, 1) << "alias spi1";
    EXPECT_EQ(plain.ctlr->bus_num, 2) << "numbering without alias starts after the highest alias";
    EXPECT_STREQ(dev_name(&aliased.ctlr->dev), "spi1");
    EXPECT_EQ(read_sys("/sys/class/spi_master/spi1/statistics/messages"), "0\n");
    EXPECT_EQ(plain.ctlr->kworker->task->comm, std::string("spi2")) << "the pump is named after the controller";

    // A second controller for a number in use fails and gives nothing back.
    recorder clash;
    // This uses the same node as the first controller, so the alias asks for number 1 again while
    // that one is still registered.
    make_controller(&clash, variant::transfer_one, "/spi-tests/bus@1");
    {
        console_capture log;
        EXPECT_EQ(spi_register_controller(clash.ctlr), -EBUSY);
        EXPECT_TRUE(log.has("couldn't get idr")) << log_text;
    }
    drop_controller(&clash, false);
    drop_controller(&plain);
    drop_controller(&aliased);
}

TEST(SpiController, ChildNodesBecomeDevicesWithTheirModesAndDelays)
{
    // Child nodes are parsed inside spi_register_controller, so the capture has to start before it
    // to hold the messages checked below.
    console_capture log;
    recorder r;
    make_controller(&r, variant::transfer_one, "/spi-tests/bus@3");
    ASSERT_EQ(spi_register_controller(r.ctlr), 0);

    spi_device* dev0 = find_device(r.ctlr, 0);
    ASSERT_NE(dev0, nullptr) << log_text;
    EXPECT_STREQ(dev0->modalias, "spi-probe") << "the vendor prefix is dropped";
    EXPECT_EQ(dev0->mode, SPI_CPHA | SPI_CS_HIGH) << "width 3 is ignored, unsupported dual receive removed";
    EXPECT_TRUE(log.has("spi-tx-bus-width 3 not supported")) << log_text;
    EXPECT_TRUE(log.has("setup: ignoring unsupported mode bits 400")) << log_text;
    EXPECT_EQ(dev0->max_speed_hz, 1000000u);
    EXPECT_EQ(dev0->bits_per_word, 8);
    // A delay is a 16-bit value plus a unit. 70000 ns is above 65535 and becomes 70 us, while the
    // hold time of 65535 is the largest that still stays in nanoseconds.
    EXPECT_EQ(dev0->cs_setup.value, 70);
    EXPECT_EQ(dev0->cs_setup.unit, SPI_DELAY_UNIT_USECS) << "70000 ns does not fit 16 bits";
    EXPECT_EQ(dev0->cs_hold.value, 65535);
    EXPECT_EQ(dev0->cs_hold.unit, SPI_DELAY_UNIT_NSECS);

    spi_device* dev1 = find_device(r.ctlr, 1);
    ASSERT_NE(dev1, nullptr);
    EXPECT_EQ(dev1->mode & SPI_NO_TX, SPI_NO_TX) << "spi-tx-bus-width 0";
    // The child again@1 asks for the chip select that dev1 already holds. The first device keeps
    // it, and the refusal is logged exactly once.
    EXPECT_EQ(log.count("chipselect 1 already in use"), 1u) << log_text;
    EXPECT_TRUE(log.has("Failed to create SPI device for /spi-tests/bus@3/again@1")) << log_text;
    // With four chip selects the valid numbers are 0 to 3, so 4 is the first one refused. A bad
    // child costs only itself: the controller and its other devices stay registered.
    EXPECT_TRUE(log.has("cs4 >= max 4")) << log_text;
    EXPECT_TRUE(log.has("noreg has no valid 'reg' property (-22)")) << log_text;
    EXPECT_EQ(find_device(r.ctlr, 4), nullptr);

    std::string base = std::string("/sys/bus/spi/devices/") + dev_name(&dev0->dev);
    EXPECT_EQ(read_sys(base + "/modalias"), "spi:spi-probe\n");
    EXPECT_EQ(read_sys(base + "/driver_override"), "\n");
    std::string uevent = read_sys(base + "/uevent");
    EXPECT_NE(uevent.find("MODALIAS=spi:spi-probe\n"), std::string::npos) << uevent;
    EXPECT_EQ(read_sys(base + "/statistics/transfer_bytes_histo_65536+"), "0\n");

    // The populated flag sits on the tree node, not on the SPI device, so it can still be read
    // through the node pointer after the controller has gone. If removal left it set, a later
    // registration on this node would take the child for one that already has a device.
    device_node* again = of_find_node_by_path("/spi-tests/bus@3/again@1");
    EXPECT_FALSE(of_node_check_flag(again, OF_NODE_POPULATED)) << "a failed child is not marked";
    device_node* first = of_find_node_by_path("/spi-tests/bus@3/dev@0");
    EXPECT_TRUE(of_node_check_flag(first, OF_NODE_POPULATED));
    drop_controller(&r);
    EXPECT_FALSE(of_node_check_flag(first, OF_NODE_POPULATED)) << "removal clears the mark";
}

// One call of spi_setup: the mode and word size put in, the result wanted, and the mode left in
// the device. Unsupported bits that are merely dropped vanish from mode_after, whereas a refused
// mode stays as it was given. A null message means that no log text is checked.
struct setup_case {
    const char* name;
    u32 mode;
    u8 bits_per_word;
    int want;
    u32 mode_after;
    const char* message;
};

TEST(SpiSetup, ModeBitsAndWordSizes)
{
    const setup_case cases[] = {
        {"quad dropped", SPI_TX_QUAD, 0, 0, 0, "setup: ignoring unsupported mode bits 200"},
        {"loop refused", SPI_LOOP, 0, -EINVAL, SPI_LOOP, "setup: unsupported mode bits 20"},
        {"dual and no-tx", SPI_TX_DUAL | SPI_NO_TX, 0, -EINVAL, SPI_TX_DUAL | SPI_NO_TX,
         "can not select any two of dual, quad and no-rx/tx"},
        {"3-wire with quad", SPI_3WIRE | SPI_RX_QUAD, 0, -EINVAL, SPI_3WIRE | SPI_RX_QUAD, nullptr},
        {"cs-word is never refused", SPI_CS_WORD, 0, 0, SPI_CS_WORD, nullptr},
        {"word size outside the mask", 0, 12, -EINVAL, 0, nullptr},
        {"word size in the mask", 0, 16, 0, 0, nullptr},
    };
    recorder r;
    make_controller(&r, variant::transfer_one, "/spi-tests/bus@2");
    // The mask allows 16-bit words alone, so 12 is refused. A word size of 0 is turned into 8 and
    // accepted all the same, which the cases with 0 depend on.
    r.ctlr->bits_per_word_mask = SPI_BPW_MASK(16);
    // With 3-wire itself supported, the case that pairs it with quad can fail only because of the
    // combination.
    r.ctlr->mode_bits |= SPI_3WIRE;
    r.ctlr->max_speed_hz = 25000000;
    ASSERT_EQ(spi_register_controller(r.ctlr), 0);
    spi_device* spi = add_device(r.ctlr, 0, 0, 50000000);
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(spi->bits_per_word, 8) << "0 becomes 8 even when the mask lacks 8";
    EXPECT_EQ(spi->max_speed_hz, 25000000u) << "clamped to the controller";
    for (const setup_case& c : cases) {
        console_capture log;
        // Both fields are written for each case, so a mode refused in one case can't affect the
        // next.
        spi->mode = c.mode;
        spi->bits_per_word = c.bits_per_word;
        EXPECT_EQ(spi_setup(spi), c.want) << c.name;
        EXPECT_EQ(spi->mode, c.mode_after) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log_text;
        }
    }
    int err = 0;
    // The device pointer is null on failure, so the reason comes back through the last argument.
    EXPECT_EQ(add_device(r.ctlr, 1, SPI_LOOP, 1000000, "spi-test-dev", &err), nullptr);
    EXPECT_EQ(err, -EINVAL) << "a refused mode fails the add";
    drop_controller(&r);
}

// ---- Drivers ----

std::vector<std::string> probed;

// The prefix tells which driver was bound and the order of the entries tells when. Returning 0
// accepts the device, so it stays bound until it is released or removed.
int probe_a(spi_device* spi)
{
    probed.push_back(std::string("a:") + dev_name(&spi->dev));
    return 0;
}
int probe_b(spi_device* spi)
{
    probed.push_back(std::string("b:") + dev_name(&spi->dev));
    return 0;
}

// The 7 is the driver data that the test reads back through the matched entry.
const spi_device_id ids_a[] = {{"flashy", 7}, {"", 0}};
// The compatible has no counterpart named widget in ids_a, and that is what sets off the warning
// at registration.
const of_device_id of_ids_a[] = {{"", "", "orvek,widget", nullptr}, {"", "", "", nullptr}};

spi_driver driver_a = {
    .id_table = ids_a,
    .probe = probe_a,
    .remove = nullptr,
    .shutdown = nullptr,
    .driver = {.name = "spi-drv-a", .of_match_table = of_ids_a},
};
// Without an id table or a device-tree table this driver can bind only a device whose modalias is
// its own name, or one whose override names it.
spi_driver driver_b = {
    .id_table = nullptr,
    .probe = probe_b,
    .remove = nullptr,
    .shutdown = nullptr,
    .driver = {.name = "spi-drv-b"},
};

TEST(SpiDriver, RegistersWithAWarningForAMissingIdAndMatchesInOrder)
{
    console_capture log;
    // Both drivers are registered before any device exists, so adding a device probes it at once
    // and the entries appear in the order of the adds.
    ASSERT_EQ(spi_register_driver(&driver_a), 0);
    EXPECT_TRUE(log.has("SPI driver spi-drv-a has no spi_device_id for orvek,widget")) << log_text;
    ASSERT_EQ(spi_register_driver(&driver_b), 0);

    recorder r;
    make_controller(&r, variant::transfer_one, "/spi-tests/bus@2");
    ASSERT_EQ(spi_register_controller(r.ctlr), 0);
    probed.clear();
    spi_device* by_id = add_device(r.ctlr, 0, 0, 1000000, "flashy");
    spi_device* by_name = add_device(r.ctlr, 1, 0, 1000000, "spi-drv-b");
    ASSERT_NE(by_id, nullptr);
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(probed, (std::vector<std::string>{"a:spi2.0", "b:spi2.1"}));
    EXPECT_EQ(spi_get_device_id(by_id)->driver_data, 7u);
    // The id entry's number comes back converted to a pointer; it is a value to compare and must
    // not be dereferenced.
    EXPECT_EQ(spi_get_device_match_data(by_id), reinterpret_cast<const void*>(7));
    EXPECT_EQ(spi_get_device_id(by_name), nullptr);

    // An override names the only driver that may bind; an empty line clears it.
    spi_device* other = add_device(r.ctlr, 2, 0, 1000000, "nobody");
    ASSERT_NE(other, nullptr);
    std::string base = "/sys/bus/spi/devices/spi2.2/driver_override";
    // The text is nine characters and a newline, so a result of 10 means that the whole write was
    // taken.
    EXPECT_EQ(sysfs_write_file(base.c_str(), "spi-drv-b\n", 10), 10);
    EXPECT_EQ(read_sys(base), "spi-drv-b\n");
    probed.clear();
    // device_attach returns 1 when the device is bound and 0 when no driver matches.
    EXPECT_EQ(device_attach(&other->dev), 1);
    EXPECT_EQ(probed, (std::vector<std::string>{"b:spi2.2"}));
    // The device must be unbound before the next attach, which would otherwise report 1 for the
    // binding that already exists.
    device_release_driver(&other->dev);
    EXPECT_EQ(sysfs_write_file(base.c_str(), "\n", 1), 1);
    EXPECT_EQ(read_sys(base), "\n");
    probed.clear();
    EXPECT_EQ(device_attach(&other->dev), 0) << "no driver for \"nobody\"";
    EXPECT_TRUE(probed.empty());

    // The controller goes first and takes its devices along, so nothing is still bound when the
    // drivers are unregistered.
    drop_controller(&r);
    spi_unregister_driver(&driver_b);
    spi_unregister_driver(&driver_a);
}

}  // namespace
