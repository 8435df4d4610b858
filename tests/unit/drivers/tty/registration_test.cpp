// TTY drivers and their device numbers: allocation limits, dynamic majors,
// the node names of the driver kinds, invalid lines, undoing a registration
// that fails half-way, the lookup of line names, the node modes, and the
// console device's "active" list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cdev.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/tty.h>

#include "lib/test_support.h"
#include "tty_internal.h"
#include "tty_support.h"

namespace {

using namespace orvek;
using orvek::dev_t;
using tty_test::fake_tty_driver;

// Finds the tty class device by number and gives its name. An empty string means no such device,
// which the tests use to check that a node is gone.
std::string name_of(dev_t devt)
{
    device* d = class_find_device(&tty_class, nullptr, &devt, device_match_devt);
    if (!d)
        return "";
    // The name is copied before the reference is dropped, since the device may go with it.
    std::string name = dev_name(d);
    put_device(d);
    return name;
}

class Registration : public tty_test::TtyTest {};

TEST_F(Registration, AllocationRefusesImpossibleLineCounts)
{
    EXPECT_EQ(PTR_ERR(tty_alloc_driver(0, 0)), -EINVAL);
    // An unnumbered node carries no line number in its name, so two lines could not be told apart.
    EXPECT_EQ(PTR_ERR(tty_alloc_driver(2, TTYD_UNNUMBERED_NODE)), -EINVAL);
    tty_driver* d = tty_alloc_driver(1, TTYD_UNNUMBERED_NODE);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(refcount_read(&d->kref), 1u);
    EXPECT_EQ(d->line_count, 1u);
    tty_driver_kref_put(d);
}

TEST_F(Registration, ADynamicMajorNumbersTheLinesFromTheChosenMinor)
{
    tty_driver* d = tty_alloc_driver(2, 0);
    ASSERT_FALSE(IS_ERR(d));
    d->name = "ttyD";
    d->first_minor = 5;
    d->ops = &tty_test::fake_ops;
    ASSERT_EQ(tty_register_driver(d), 0);
    EXPECT_NE(d->major, 0);
    EXPECT_EQ(d->first_minor, 5);
    EXPECT_TRUE(d->flags & TTYD_INSTALLED);
    EXPECT_EQ(name_of(MKDEV(unsigned(d->major), 5)), "ttyD0");
    EXPECT_EQ(name_of(MKDEV(unsigned(d->major), 6)), "ttyD1");
    // The range is taken: a second registration of it fails.
    EXPECT_EQ(register_chrdev_region(MKDEV(unsigned(d->major), 5), 2, "again"), -EBUSY);
    // Saved now because the driver must not be read after the last reference is put below.
    unsigned major = unsigned(d->major);
    tty_unregister_driver(d);
    // The line devices stay until the last reference goes.
    EXPECT_EQ(name_of(MKDEV(major, 5)), "ttyD0");
    tty_driver_kref_put(d);
    EXPECT_EQ(name_of(MKDEV(major, 5)), "");
    // Taking the same range succeeds only if the driver gave it back; it is released again so that
    // later tests find it free.
    ASSERT_EQ(register_chrdev_region(MKDEV(major, 5), 2, "again"), 0);
    unregister_chrdev_region(MKDEV(major, 5), 2);
}

struct node_name_case {
    short type, subtype;
    const char* name;
    int name_base;
    unsigned long flags;
    unsigned lines;
    const char* want;
};

class NodeNames : public tty_test::TtyTest, public ::testing::WithParamInterface<node_name_case> {};

TEST_P(NodeNames, FollowTheDriverKind)
{
    const node_name_case& c = GetParam();
    tty_driver* d = tty_alloc_driver(c.lines, c.flags);
    ASSERT_FALSE(IS_ERR(d));
    d->name = c.name;
    d->name_base = c.name_base;
    d->type = c.type;
    d->subtype = c.subtype;
    d->ops = &tty_test::fake_ops;
    ASSERT_EQ(tty_register_driver(d), 0);
    EXPECT_EQ(name_of(MKDEV(unsigned(d->major), unsigned(d->first_minor))), c.want);
    tty_unregister_driver(d);
    tty_driver_kref_put(d);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NodeNames,
    ::testing::Values(
        // Pseudo-terminal lines: the letter of the upper digit, then the
        // lower digit in hexadecimal; the slave side takes "tty".
        node_name_case{TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE, "pts", 0x1F, 0, 1, "ttyqf"},
        node_name_case{TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, "pty", 0x1F, 0, 1, "ptyqf"},
        node_name_case{TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, "pty", 0xE5, 0, 1, "ptyd5"},
        node_name_case{TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL, "ttyN", 64, 0, 1, "ttyN64"},
        node_name_case{TTY_DRIVER_TYPE_SERIAL, SERIAL_TYPE_NORMAL, "ttyU", 0, TTYD_UNNUMBERED_NODE, 1, "ttyU"}));

TEST_F(Registration, AnInvalidLineIsRefusedWithAMessage)
{
    // With two lines only 0 and 1 are valid, so 2 is the first number past the end. The flag
    // leaves the making of line devices to the caller.
    fake_tty_driver d("ttyI", 2, TTYD_DYNAMIC_DEV);
    libtest::log_capture log;
    EXPECT_EQ(PTR_ERR(tty_register_device(d.get(), 2, nullptr)), -EINVAL);
    EXPECT_NE(log.text().find("ttyI: Attempt to register invalid tty line number (2)\n"), std::string::npos)
        << log.text();
    // A valid line of a driver that makes its own devices.
    device* dev = tty_register_device(d.get(), 1, nullptr);
    ASSERT_FALSE(IS_ERR(dev));
    EXPECT_STREQ(dev_name(dev), "ttyI1");
    tty_unregister_device(d.get(), 1);
    EXPECT_EQ(name_of(d.line(1)), "");
}

TEST_F(Registration, AFailedLineUndoesTheOthersNewestFirst)
{
    // A device already named like line 2 makes that line's registration fail.
    device* squatter = device_create(&tty_class, nullptr, MKDEV(0, 0), nullptr, "ttyW2");
    ASSERT_FALSE(IS_ERR(squatter));
    std::vector<dev_t> gone;
    // While this points to a vector, destroyed device numbers are recorded there in order. It is
    // cleared after the registration, so that later removals are not recorded and no pointer to
    // the local vector is left behind.
    tty_test::destroyed = &gone;

    tty_driver* d = tty_alloc_driver(4, 0);
    ASSERT_FALSE(IS_ERR(d));
    d->name = "ttyW";
    d->ops = &tty_test::fake_ops;
    EXPECT_LT(tty_register_driver(d), 0);
    tty_test::destroyed = nullptr;
    dev_t base = MKDEV(unsigned(d->major), unsigned(d->first_minor));
    EXPECT_EQ(gone, (std::vector<dev_t>{base + 1, base + 0}));
    EXPECT_FALSE(d->flags & TTYD_INSTALLED);
    // The driver left the list and gave its range back.
    dev_t number = 0;
    EXPECT_EQ(tty_dev_name_to_number("ttyW0", &number), -ENODEV);
    EXPECT_EQ(register_chrdev_region(base, 4, "again"), 0);
    unregister_chrdev_region(base, 4);
    // A failed registration leaves the caller's reference in place, so it still has to be put.
    tty_driver_kref_put(d);
    device_unregister(squatter);
}

struct name_case {
    const char* name;
    int result;
    int line;  // the expected line when result is 0
};

TEST_F(Registration, LineNamesBecomeNumbers)
{
    // One driver name is a prefix of the other: "ttySAC1" must reach the second driver and not
    // fail as a malformed "ttyS" line. With 16 lines, "ttyS15" is the last valid name and "ttyS99"
    // is well formed but has no device.
    fake_tty_driver serial("ttyS", 16);
    fake_tty_driver other("ttySAC", 2);
    const name_case cases[] = {
        {"ttyS0", 0, 0},         {"ttyS15", 0, 15},       {"ttyS", -EINVAL, 0}, {"", -EINVAL, 0},
        {"ttyS99", -ENODEV, 0},  {"tty0", -ENODEV, 0},    {"ttyS1x", -EINVAL, 0},
        {"ttySAC1", 0, 1},       {"ttyX0", -ENODEV, 0},
    };
    for (const name_case& c : cases) {
        dev_t number = 0xdead;
        EXPECT_EQ(tty_dev_name_to_number(c.name, &number), c.result) << c.name;
        if (c.result == 0) {
            // A reverse search limited to position 0 tests whether the name starts with "ttySAC".
            fake_tty_driver& owner = std::string(c.name).rfind("ttySAC", 0) == 0 ? other : serial;
            EXPECT_EQ(number, owner.line(unsigned(c.line))) << c.name;
        }
    }
}

TEST_F(Registration, TheTtyAndPtmxNodesAreForEveryone)
{
    const struct {
        dev_t devt;
        umode_t want;
    } cases[] = {{MKDEV(5, 0), 0666}, {MKDEV(5, 2), 0666}, {MKDEV(5, 1), 0600}, {MKDEV(4, 64), 0600}};
    for (const auto& c : cases) {
        // Just the number is filled in, so the mode has to follow from it. The mode starts at
        // 0600, and the last two cases show that other nodes keep it.
        device dev{};
        dev.devt = c.devt;
        umode_t mode = 0600;
        EXPECT_EQ(tty_class.devnode(&dev, &mode), nullptr);
        EXPECT_EQ(mode, c.want) << MAJOR(c.devt) << ":" << MINOR(c.devt);
    }
}

TEST_F(Registration, TheFixedNodesExist)
{
    EXPECT_EQ(name_of(MKDEV(5, 0)), "tty");
    EXPECT_EQ(name_of(MKDEV(5, 1)), "console");
    char buf[64];
    // Four bytes are "5:0" and the line feed; no terminator is counted, hence the explicit length
    // below.
    EXPECT_EQ(sysfs_read_file("/sys/devices/virtual/tty/tty/dev", buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "5:0\n");
}

TEST_F(Registration, TheTtySysctls)
{
    ctl_table* tiocsti = find_sysctl_entry("dev/tty", "legacy_tiocsti");
    ctl_table* autoload = find_sysctl_entry("dev/tty", "ldisc_autoload");
    ASSERT_NE(tiocsti, nullptr);
    ASSERT_NE(autoload, nullptr);
    EXPECT_EQ(tiocsti->mode, 0644);
    EXPECT_EQ(autoload->mode, 0644);
    EXPECT_EQ(tiocsti->data, &tty_legacy_tiocsti);
    EXPECT_FALSE(tty_legacy_tiocsti);
    EXPECT_EQ(autoload->data, &tty_ldisc_autoload);
    EXPECT_EQ(tty_ldisc_autoload, 1);
    // Only 0 and 1 are taken.
    char two[] = "2";
    // The length of 1 covers the digit without its terminator. The refused write must leave the
    // setting at 1.
    size_t len = 1;
    loff_t pos = 0;
    EXPECT_EQ(autoload->proc_handler(autoload, 1, two, &len, &pos), -EINVAL);
    EXPECT_EQ(tty_ldisc_autoload, 1);
}

// ---- The console device's "active" list ----------------------------------------------

tty_driver* console_driver;
tty_driver* con_device(console* con, int* index)
{
    *index = con->index;
    return console_driver;
}
void con_write(console*, const char*, unsigned) {}

// A read error fails the test and gives an empty string, so a negative count is never used as a
// length.
std::string read_active()
{
    char buf[512];
    ssize_t n = sysfs_read_file("/sys/devices/virtual/tty/console/active", buf, sizeof(buf));
    EXPECT_GE(n, 0);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

TEST_F(Registration, ActiveListsEnabledConsolesWithADeviceNewestFirst)
{
    EXPECT_EQ(read_active(), "") << "no console has a device: not even a line feed";

    fake_tty_driver d("ttyC", 4);
    console_driver = d.get();
    // 17 qualifying consoles and one without a device; the list shows 16.
    std::vector<console> cons(18);
    for (size_t i = 0; i < cons.size(); ++i) {
        console& c = cons[i];
        snprintf(c.name, sizeof(c.name), "ttyC");
        c.write = con_write;
        // The console without a device is registered last and so heads the list; it must be
        // skipped without using up one of the 16 places.
        c.device = i == 17 ? nullptr : con_device;
        c.index = short(i % 4);
        c.flags = CON_ENABLED;
        register_console(&c);
    }
    std::string got = read_active();
    // Registration puts each console at the head of the list; the first 16 of
    // the list are consoles 16 down to 1, printed in reverse.
    std::string want;
    // Console 1 comes first as "ttyC1" and console 16 last as "ttyC0", since the index is the
    // remainder by 4. Console 0, the oldest, is the one cut off.
    for (int i = 1; i <= 16; ++i)
        want += "ttyC" + std::to_string(i % 4) + (i == 16 ? "\n" : " ");
    EXPECT_EQ(got, want);
    // The consoles leave the list before the vector and the driver go out of scope.
    for (console& c : cons)
        unregister_console(&c);
    EXPECT_EQ(read_active(), "");
}

}  // namespace
