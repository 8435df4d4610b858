// The persistent clock and the "rtc-generic" device over the board record's
// RTC hooks.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/arch/machdep.h>
#include <orvek/errno.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/time.h>

#include "support/own_process.h"

namespace orvek {
machine_desc ppc_md;
extern long timezone_offset;
void read_persistent_clock64(timespec64* ts);
int update_persistent_clock64(timespec64 now);
int rtc_generic_set_time(device* dev, rtc_time* tm);
int rtc_init();
}  // namespace orvek

namespace {

orvek::rtc_time board_clock;
orvek::rtc_time written;
int set_result;

void get_clock(orvek::rtc_time* tm) { *tm = board_clock; }
int set_clock(orvek::rtc_time* tm)
{
    written = *tm;
    return set_result;
}
long time_init_hook() { return 3600; }
orvek::s64 boot_time_hook() { return 1000000; }

class BoardRtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&orvek::ppc_md, 0, sizeof orvek::ppc_md);
        orvek::timezone_offset = 0;
        set_result = 0;
    }
};

// The first read asks the board for its timezone and boot time; later reads
// go to the RTC. One test, since only the first read of a process does the
// former.
TEST_F(BoardRtc, PersistentClockFromBootTimeThenFromTheRtc)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::ppc_md.time_init = time_init_hook;
    orvek::ppc_md.get_boot_time = boot_time_hook;
    orvek::ppc_md.get_rtc_time = get_clock;
    orvek::timespec64 ts = {-1, -1};
    orvek::read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 1000000 - 3600);
    EXPECT_EQ(ts.tv_nsec, 0);
    EXPECT_EQ(orvek::timezone_offset, 3600);

    board_clock = {.tm_sec = 5, .tm_min = 4, .tm_hour = 3, .tm_mday = 2, .tm_mon = 0, .tm_year = 100};
    orvek::read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 946782245) << "2000-01-02 03:04:05";

    board_clock = {.tm_sec = 59, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 69};
    ts = {-1, -1};
    orvek::read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 0) << "a clock before 1970 reads as 1970";
    EXPECT_EQ(ts.tv_nsec, 0);

    orvek::ppc_md.get_rtc_time = nullptr;
    ts = {-1, -1};
    orvek::read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 0);
}

orvek::s64 early_boot_time_hook() { return 0; }

// A boot time the timezone offset moves before 1970 reads as 1970, as an
// RTC before 1970 does.
TEST_F(BoardRtc, BootTimeBefore1970ReadsAs1970)
{
    if (test_support::ran_in_own_process())
        return;
    orvek::ppc_md.time_init = time_init_hook;
    orvek::ppc_md.get_boot_time = early_boot_time_hook;
    orvek::timespec64 ts = {-1, -1};
    orvek::read_persistent_clock64(&ts);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    EXPECT_EQ(orvek::timezone_offset, 3600);
}

TEST_F(BoardRtc, WriteBackAddsASecondAndTheTimezone)
{
    EXPECT_EQ(orvek::update_persistent_clock64({946782245, 0}), -ENODEV);
    orvek::ppc_md.set_rtc_time = set_clock;
    orvek::timezone_offset = 60;
    EXPECT_EQ(orvek::update_persistent_clock64({946782245, 0}), 0);
    EXPECT_EQ(written.tm_year, 100);
    EXPECT_EQ(written.tm_mon, 0);
    EXPECT_EQ(written.tm_mday, 2);
    EXPECT_EQ(written.tm_hour, 3);
    EXPECT_EQ(written.tm_min, 5);
    EXPECT_EQ(written.tm_sec, 6);
    set_result = -EIO;
    EXPECT_EQ(orvek::update_persistent_clock64({0, 0}), -EIO);
}

// The boot-time registration of the device, a device of its own that is
// registered once.
TEST_F(BoardRtc, GenericDeviceNeedsTheBoardClock)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_EQ(orvek::rtc_init(), -ENODEV);
    orvek::rtc_time tm = {};
    EXPECT_EQ(orvek::rtc_generic_set_time(nullptr, &tm), -EOPNOTSUPP);
    orvek::ppc_md.set_rtc_time = set_clock;
    set_result = -EIO;
    EXPECT_EQ(orvek::rtc_generic_set_time(nullptr, &tm), -EOPNOTSUPP);
    set_result = 0;
    EXPECT_EQ(orvek::rtc_generic_set_time(nullptr, &tm), 0);

    orvek::ppc_md.get_rtc_time = get_clock;
    // The device set and the platform bus the device registers on.
    // (Without a booted board no workqueue can be made for the device links,
    // so the device set's start-up reports a failure; the set itself exists.)
    orvek::devices_init();
    orvek::buses_init();
    ASSERT_EQ(orvek::platform_bus_init(), 0);
    EXPECT_EQ(orvek::rtc_init(), 0);
    orvek::device* found = orvek::bus_find_device(&orvek::platform_bus_type, nullptr, "rtc-generic",
                                                  orvek::device_match_name);
    ASSERT_NE(found, nullptr);
    orvek::platform_device* dev = orvek::to_platform_device(found);
    EXPECT_STREQ(dev->name, "rtc-generic");
    EXPECT_EQ(dev->id, -1);
    const auto* ops = static_cast<const orvek::rtc_class_ops*>(dev->dev.platform_data);
    ASSERT_NE(ops, nullptr);
    board_clock.tm_min = 42;
    orvek::rtc_time read = {};
    EXPECT_EQ(ops->read_time(&dev->dev, &read), 0);
    EXPECT_EQ(read.tm_min, 42);
    orvek::put_device(found);
}

}  // namespace
