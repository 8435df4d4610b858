// "rtc-generic": the clock whose operations its platform device carries,
// bound once at the device initcall level. The platform device is made at
// the arch level, as the platform code makes it when the machine has RTC
// hooks; the board then boots through its initcalls and every test runs as
// PID 1.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/init.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>

#include "lib/workqueue_boot.h"

using namespace orvek;

namespace {

// The machine's clock: a time that a set replaces.
const rtc_time first_time = {56, 34, 12, 15, 5, 130, 6, 165, 0};  // 2030-06-15 12:34:56
rtc_time machine_time;
unsigned machine_sets;

int machine_read(device*, rtc_time* tm)
{
    *tm = machine_time;
    return 0;
}

int machine_set(device*, rtc_time* tm)
{
    machine_time = *tm;
    machine_sets++;
    return 0;
}

const rtc_class_ops machine_ops = {.read_time = machine_read, .set_time = machine_set};
platform_device* early;

int make_machine_clock()
{
    // The platform data is a pointer to the operations, as the driver takes it.
    early = platform_device_register_data(nullptr, "rtc-generic", -1, nullptr, 0);
    if (IS_ERR_OR_NULL(early))
        return -ENOMEM;
    early->dev.platform_data = const_cast<rtc_class_ops*>(&machine_ops);
    return 0;
}
arch_initcall(make_machine_clock);

TEST(RtcGeneric, TheDevicePresentAtStartUpIsBoundWithItsOperations)
{
    ASSERT_FALSE(IS_ERR_OR_NULL(early));
    ASSERT_NE(early->dev.driver, nullptr);
    auto* rtc = static_cast<rtc_device*>(platform_get_drvdata(early));
    ASSERT_NE(rtc, nullptr);
    EXPECT_STREQ(dev_name(&rtc->dev), "rtc0");
    EXPECT_EQ(rtc->ops, &machine_ops);
    machine_time = first_time;  // the tests run twice in one process
    rtc_time tm = {};
    ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(tm.tm_year, 130);
    EXPECT_EQ(tm.tm_hour, 12);
    rtc_time set = {0, 0, 0, 1, 0, 131, 3, 0, 0};  // 2031-01-01
    unsigned sets = machine_sets;
    ASSERT_EQ(rtc_set_time(rtc, &set), 0);
    EXPECT_EQ(machine_sets, sets + 1);
    EXPECT_EQ(machine_time.tm_year, 131);
    ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(tm.tm_year, 131);
    EXPECT_EQ(tm.tm_mday, 1);
}

TEST(RtcGeneric, ADeviceMadeLaterIsNeverBound)
{
    platform_device* late = platform_device_register_data(nullptr, "rtc-generic", 7, nullptr, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(late));
    late->dev.platform_data = const_cast<rtc_class_ops*>(&machine_ops);
    EXPECT_EQ(late->dev.driver, nullptr);
    EXPECT_EQ(platform_get_drvdata(late), nullptr);
    late->dev.platform_data = nullptr;
    platform_device_unregister(late);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
