// The sysfs class "gpio" on the tests' own chip: chip class devices, lines
// exported from user space and by kernel code, their attributes, and what
// chip removal and freeing a line do to the exports.
#include <string>

#include "gpio_support.h"

#include <orvek/sysfs.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// A failed read comes back as text, for example "error -2", so a mismatch in EXPECT_EQ shows the
// error code instead of an empty string. On success the string takes its length from n and needs
// no terminator in buf.
std::string read_sys(const std::string& path)
{
    char buf[256];
    ssize_t n = sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

const std::string CLASS = "/sys/class/gpio/";

std::string line_dir(int gpio) { return CLASS + "gpio" + std::to_string(gpio); }

// Each test gets a newly registered chip of eight lines. Its base is known only after add
// succeeds, so paths and numbers are computed from it through num and not written out. A fatal
// failure in SetUp keeps the test body from running.
struct Sysfs : ::testing::Test {
    gpio_test_chip chip;
    void SetUp() override { ASSERT_EQ(chip.add("sysfs-chip", 8), 0); }
    int num(unsigned line) { return chip.base() + int(line); }
    ssize_t export_line(unsigned line) { return write_sys(CLASS + "export", std::to_string(num(line))); }
    ssize_t unexport_line(unsigned line) { return write_sys(CLASS + "unexport", std::to_string(num(line))); }
};

TEST_F(Sysfs, EachChipHasAClassDeviceNamedByItsBase)
{
    std::string dir = CLASS + "gpiochip" + std::to_string(chip.base());
    EXPECT_EQ(read_sys(dir + "/base"), std::to_string(chip.base()) + "\n");
    EXPECT_EQ(read_sys(dir + "/label"), "sysfs-chip\n");
    EXPECT_EQ(read_sys(dir + "/ngpio"), "8\n");
    // Mode 0200 lets the owner write and nobody read.
    EXPECT_EQ(sysfs_path_mode((CLASS + "export").c_str()), 0200);
    EXPECT_EQ(sysfs_path_mode((CLASS + "unexport").c_str()), 0200);
    chip.remove();
    // A mode of 0 stands for a path that does not exist; the tests below use it the same way for
    // files and directories.
    EXPECT_EQ(sysfs_path_mode(dir.c_str()), 0) << "gone with the chip";
}

TEST_F(Sysfs, ALineExportedFromUserSpace)
{
    // Everything below needs the export, hence the fatal assertion.
    ASSERT_EQ(export_line(2), ssize_t(std::to_string(num(2)).size()));
    gpio_desc* d = chip.desc(2);
    EXPECT_TRUE(flag(d, DESC_REQUESTED));
    EXPECT_TRUE(flag(d, DESC_SYSFS));
    EXPECT_TRUE(flag(d, DESC_EXPORTED));
    EXPECT_STREQ(d->label, "sysfs");
    std::string dir = line_dir(num(2));
    EXPECT_EQ(sysfs_path_mode((dir + "/direction").c_str()), 0644);
    EXPECT_EQ(sysfs_path_mode((dir + "/value").c_str()), 0644);
    EXPECT_EQ(sysfs_path_mode((dir + "/active_low").c_str()), 0644);
    EXPECT_EQ(sysfs_path_mode((dir + "/edge").c_str()), 0) << "a line without an interrupt has no edge file";

    EXPECT_EQ(read_sys(dir + "/direction"), "in\n");
    // One write to the direction file, the result it returns, and the chip's direction and level
    // expected afterwards.
    struct step {
        const char* text;
        ssize_t result;
        bool out;
        int level;
    };
    // Order matters, since each row starts from the state the one before left. "low\n" returns 4
    // because the newline counts as consumed; "in" leaves the level at 0; "sideways" is refused
    // and the line stays the low output that "out" made it.
    const step steps[] = {
        {"high", 4, true, 1}, {"low\n", 4, true, 0}, {"in", 2, false, 0},
        {"out", 3, true, 0},  {"sideways", -EINVAL, true, 0},
    };
    for (const step& s : steps) {
        EXPECT_EQ(write_sys(dir + "/direction", s.text), s.result) << s.text;
        // The chip's own record shows that the write reached its hooks; the read below checks that
        // the attribute agrees with it.
        EXPECT_EQ(bool(chip.out[2]), s.out) << s.text;
        EXPECT_EQ(chip.level[2], s.level) << s.text;
        EXPECT_EQ(read_sys(dir + "/direction"), s.out ? "out\n" : "in\n") << s.text;
    }

    // The line is still an output here, because the refused last row changed nothing.
    EXPECT_EQ(write_sys(dir + "/value", "1"), 1);
    EXPECT_EQ(chip.level[2], 1);
    EXPECT_EQ(read_sys(dir + "/value"), "1\n");
    EXPECT_EQ(write_sys(dir + "/value", "x"), -EINVAL);
    EXPECT_EQ(write_sys(dir + "/active_low", "1"), 1);
    EXPECT_EQ(read_sys(dir + "/active_low"), "1\n");
    // The physical level is still 1. Setting active_low inverts only the view, so 1 reads as 0,
    // and writing 1 below drives the level to 0.
    EXPECT_EQ(read_sys(dir + "/value"), "0\n") << "the value is logical";
    EXPECT_EQ(write_sys(dir + "/value", "1"), 1);
    EXPECT_EQ(chip.level[2], 0);
    // Back to active high, so that the raw level set below reads unchanged.
    EXPECT_EQ(write_sys(dir + "/active_low", "0"), 1);

    ASSERT_EQ(write_sys(dir + "/direction", "in"), 2);
    // Stands in for an outside signal on the input.
    chip.level[2] = 1;
    EXPECT_EQ(read_sys(dir + "/value"), "1\n");
    EXPECT_EQ(write_sys(dir + "/value", "1"), -EPERM) << "an input is not written";
    // The direction is checked before the text: bad text gives -EINVAL on an output, as above, but
    // -EPERM here.
    EXPECT_EQ(write_sys(dir + "/value", "garbage"), -EPERM) << "whatever the text";

    EXPECT_EQ(unexport_line(2), ssize_t(std::to_string(num(2)).size()));
    // The export from user space made the request itself, so undoing it also frees the line.
    EXPECT_FALSE(flag(d, DESC_REQUESTED));
    EXPECT_FALSE(flag(d, DESC_EXPORTED));
    EXPECT_EQ(sysfs_path_mode(dir.c_str()), 0);
    EXPECT_EQ(unexport_line(2), -EINVAL) << "not exported any more";
}

TEST_F(Sysfs, ExportErrors)
{
    console_capture log;
    // Holds only as long as no registered chip's range includes number 5.
    EXPECT_EQ(write_sys(CLASS + "export", "5"), -EINVAL) << "no chip covers 5";
    EXPECT_TRUE(log.has("export_store: invalid GPIO 5")) << log_text;
    EXPECT_EQ(write_sys(CLASS + "unexport", "5"), -EINVAL);
    EXPECT_TRUE(log.has("unexport_store: invalid GPIO 5")) << log_text;
    EXPECT_EQ(write_sys(CLASS + "export", "five"), -EINVAL);

    ASSERT_EQ(gpiod_request(chip.desc(3), "driver"), 0);
    // The line already has an owner, and the failed export must leave that owner's request and
    // label alone.
    EXPECT_EQ(export_line(3), -EBUSY);
    EXPECT_STREQ(chip.desc(3)->label, "driver") << "the driver's line is untouched";
    EXPECT_FALSE(flag(chip.desc(3), DESC_EXPORTED));
    // Kernel code's own export cannot be undone from user space.
    ASSERT_EQ(gpiod_export(chip.desc(3), false), 0);
    EXPECT_EQ(unexport_line(3), -EINVAL);
    EXPECT_TRUE(flag(chip.desc(3), DESC_EXPORTED));
    // No gpiod_unexport comes first: freeing alone has to remove the directory.
    gpiod_free(chip.desc(3));
    EXPECT_FALSE(flag(chip.desc(3), DESC_EXPORTED)) << "freeing the line takes its export away";
    EXPECT_EQ(sysfs_path_mode(line_dir(num(3)).c_str()), 0);

    ASSERT_EQ(export_line(4), ssize_t(std::to_string(num(4)).size()));
    EXPECT_EQ(export_line(4), -EBUSY) << "exported already";
    // Full success here shows that the refused second export did not disturb the first.
    EXPECT_EQ(unexport_line(4), ssize_t(std::to_string(num(4)).size()));
}

TEST(SysfsMasked, AMaskedLineIsNotExported)
{
    gpio_test_chip chip;
    ASSERT_EQ(chip.add("reserved", 32, node("/gpio-tests/reserved")), 0);
    console_capture log;
    std::string n = std::to_string(chip.base() + 1);
    EXPECT_EQ(write_sys(CLASS + "export", n), -EINVAL);
    EXPECT_TRUE(log.has("export_store: GPIO " + n + " masked")) << log_text;
    // A refused export must not keep the line requested, or nobody else could take it.
    EXPECT_FALSE(flag(chip.desc(1), DESC_REQUESTED));
}

TEST_F(Sysfs, KernelExports)
{
    gpio_desc* d = chip.desc(5);
    EXPECT_EQ(gpiod_export(d, true), -EPERM) << "not requested";
    EXPECT_EQ(gpiod_export(nullptr, true), -EINVAL);
    ASSERT_EQ(gpiod_request(d, "owner"), 0);
    // The false argument fixes the direction, so no direction file appears; the exports with true
    // further down do have one.
    ASSERT_EQ(gpio_export_with_name(d, false, "pin-five"), 0);
    EXPECT_EQ(gpiod_export(d, false), -EPERM) << "exported already";
    std::string dir = CLASS + "pin-five";
    EXPECT_EQ(sysfs_path_mode((dir + "/direction").c_str()), 0) << "the direction is fixed";
    EXPECT_EQ(sysfs_path_mode((dir + "/value").c_str()), 0644);

    consumer dev("gpio-sysfs-link");
    // The device is registered first so that its directory exists to hold the link.
    ASSERT_EQ(device_add(&dev.dev), 0);
    EXPECT_EQ(gpiod_export_link(&dev.dev, "reset", d), 0);
    EXPECT_EQ(read_sys("/sys/devices/gpio-sysfs-link/reset/value"), "0\n");
    EXPECT_EQ(gpiod_export_link(&dev.dev, "other", chip.desc(6)), -ENODEV);
    console_capture log;
    EXPECT_EQ(gpiod_export_link(&dev.dev, "none", nullptr), -EINVAL);
    EXPECT_TRUE(log.has("gpiod_export_link: invalid GPIO")) << log_text;
    gpiod_unexport(nullptr);
    EXPECT_TRUE(log.has("gpiod_unexport: invalid GPIO")) << log_text;
    device_del(&dev.dev);

    gpiod_unexport(d);
    EXPECT_FALSE(flag(d, DESC_EXPORTED));
    EXPECT_EQ(sysfs_path_mode(dir.c_str()), 0);
    EXPECT_TRUE(flag(d, DESC_REQUESTED)) << "unexport leaves the request";
    // Without a name: the chip's name of the line, else gpio<number>.
    const char* const names[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, "chip-five", nullptr, nullptr};
    // The array is indexed by the line's offset, so it needs one entry for each of the eight
    // lines, and entry 5 names this one. The pointer is changed only while the line is not
    // exported, and is cleared before the array goes out of scope.
    chip.gc.names = names;
    ASSERT_EQ(gpiod_export(d, true), 0);
    EXPECT_EQ(read_sys(CLASS + "chip-five/direction"), "in\n");
    gpiod_unexport(d);
    chip.gc.names = nullptr;
    ASSERT_EQ(gpiod_export(d, true), 0);
    EXPECT_EQ(read_sys(line_dir(num(5)) + "/direction"), "in\n");
    gpiod_free(d);
}

TEST_F(Sysfs, RemovingTheChipUnexportsWhatUserSpaceExported)
{
    // Saved now because the paths and the comparison below need it after the chip is gone.
    int base = chip.base();
    ASSERT_GT(export_line(0), 0);
    ASSERT_GT(export_line(7), 0);
    chip.remove();
    EXPECT_EQ(sysfs_path_mode(line_dir(base).c_str()), 0);
    EXPECT_EQ(sysfs_path_mode(line_dir(base + 7).c_str()), 0);
    // The lines' references are gone with them: the chip's numbers are
    // free again at once.
    gpio_test_chip next;
    ASSERT_EQ(next.add("next", 8), 0);
    EXPECT_EQ(next.base(), base);
}

// The interrupt lock the edge files take: inputs only, labelled
// "interrupt" while no consumer holds the line.
TEST_F(Sysfs, LinesLockedAsInterrupts)
{
    gpio_desc* d = chip.desc(1);
    // Nobody has requested the line, so the lock supplies the label itself, and the unlock has to
    // take it back to null.
    ASSERT_EQ(gpiochip_lock_as_irq(&chip.gc, 1), 0);
    EXPECT_TRUE(flag(d, DESC_USED_AS_IRQ));
    EXPECT_TRUE(flag(d, DESC_IRQ_ENABLED));
    EXPECT_STREQ(d->label, "interrupt");
    EXPECT_TRUE(gpiochip_line_is_irq(&chip.gc, 1));
    gpiochip_unlock_as_irq(&chip.gc, 1);
    EXPECT_FALSE(flag(d, DESC_USED_AS_IRQ));
    EXPECT_FALSE(flag(d, DESC_IRQ_ENABLED));
    EXPECT_EQ(d->label, nullptr);

    ASSERT_EQ(gpiod_request(d, "user"), 0);
    ASSERT_EQ(gpiochip_lock_as_irq(&chip.gc, 1), 0);
    EXPECT_STREQ(d->label, "user") << "a consumer's label stays";
    gpiochip_unlock_as_irq(&chip.gc, 1);
    EXPECT_STREQ(d->label, "user");
    // Locking needs an input. As an output the line is refused with -EIO, and no interrupt flag
    // may remain set.
    ASSERT_EQ(gpiod_direction_output(d, 0), 0);
    console_capture log;
    EXPECT_EQ(gpiochip_lock_as_irq(&chip.gc, 1), -EIO);
    EXPECT_TRUE(log.has("(sysfs-chip): gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ"))
        << log_text;
    EXPECT_FALSE(flag(d, DESC_USED_AS_IRQ));
    gpiod_free(d);
    // Offset 8 is one past the last line, 7.
    EXPECT_EQ(gpiochip_lock_as_irq(&chip.gc, 8), -EINVAL);
    // There is no result to check; the call only has to return for an offset out of range.
    gpiochip_unlock_as_irq(&chip.gc, 8);
}

}  // namespace
