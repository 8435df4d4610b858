// The clock selection's sysfs files on a board booted through its
// initcalls: the clocksource and the tick device in use, what is offered,
// and the refusals of the write-only unbinding files.
#include <string>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/sysfs.h>

#include "lib/workqueue_boot.h"

namespace clock_sysfs_test {

const std::string source_dir = "/sys/devices/system/clocksource/clocksource0/";
const std::string event_dir = "/sys/devices/system/clockevents/clockevent0/";

std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

ssize_t write_sys(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.data(), text.size());
}

unsigned mode_of(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) & 0777; }

TEST(ClockSysfs, FilesHaveTheirModes)
{
    struct file_case {
        std::string path;
        unsigned mode;
    };
    const file_case cases[] = {
        {source_dir + "current_clocksource", 0644},
        {source_dir + "available_clocksource", 0444},
        {source_dir + "unbind_clocksource", 0200},
        {event_dir + "current_device", 0444},
        {event_dir + "unbind_device", 0200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

// The simulated board registers no clocksource of its own: "jiffies" is
// the only one, so it stays in use whatever is written.
TEST(ClockSysfs, TheClocksourceInUseCanBeReadChosenAndNotUnbound)
{
    EXPECT_EQ(read_sys(source_dir + "current_clocksource"), "jiffies\n");
    EXPECT_EQ(read_sys(source_dir + "available_clocksource"), "jiffies \n");
    EXPECT_EQ(write_sys(source_dir + "current_clocksource", "nosuch\n"), 7) << "a choice that may come later";
    EXPECT_EQ(read_sys(source_dir + "current_clocksource"), "jiffies\n");
    EXPECT_EQ(write_sys(source_dir + "current_clocksource", std::string(40, 'x')), -EINVAL);
    EXPECT_EQ(write_sys(source_dir + "current_clocksource", "\n"), 1);
    EXPECT_EQ(write_sys(source_dir + "unbind_clocksource", "nosuch"), -ENODEV);
    EXPECT_EQ(write_sys(source_dir + "unbind_clocksource", "jiffies\n"), -EBUSY) << "nothing could replace it";
    EXPECT_EQ(read_sys(source_dir + "current_clocksource"), "jiffies\n");
}

// Nor the tick's clock event device: the decrementer is the only one, so
// nothing could take its place.
TEST(ClockSysfs, TheTickDeviceIsReadAndUnboundByName)
{
    EXPECT_EQ(read_sys(event_dir + "current_device"), "decrementer\n");
    EXPECT_EQ(write_sys(event_dir + "unbind_device", "nosuch\n"), -ENODEV);
    EXPECT_EQ(write_sys(event_dir + "unbind_device", std::string(40, 'x')), -EINVAL);
    EXPECT_EQ(write_sys(event_dir + "unbind_device", "decrementer\n"), -EBUSY);
    EXPECT_EQ(read_sys(event_dir + "current_device"), "decrementer\n");
}

}  // namespace clock_sysfs_test

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] { rc = RUN_ALL_TESTS(); });
    return rc;
}
