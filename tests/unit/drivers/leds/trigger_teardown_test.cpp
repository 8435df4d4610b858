// What the heartbeat does after a panic: every beating LED goes dark at its
// next step and stays dark. The panic mark is never cleared, so the case
// runs in a process of its own, where no other heartbeat case comes after.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/leds.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>

#include "lib/sysfs_text.h"
#include "support/own_process.h"

namespace trigger_teardown_tests {
namespace {

using namespace orvek;

std::vector<unsigned> values;
void record(led_classdev*, led_brightness b) { values.push_back(unsigned(b)); }

TEST(HeartbeatAfterPanic, GoesDarkAndStaysDark)
{
    if (test_support::ran_in_own_process())
        return;
    led_classdev led{};
    led.name = "t:heartbeat-panic";
    led.brightness_set = record;
    ASSERT_EQ(led_classdev_register(nullptr, &led), 0);
    std::string trigger = std::string("/sys/class/leds/") + dev_name(led.dev) + "/trigger";
    ASSERT_EQ(sysfs_text::write(trigger, "heartbeat"), 9);
    msleep(1300);
    ASSERT_GE(values.size(), 4u) << "beating";
    atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
    values.clear();
    msleep(1300);
    EXPECT_EQ(values, std::vector<unsigned>{0}) << "one last step, dark";
    values.clear();
    msleep(1300);
    EXPECT_TRUE(values.empty()) << "the timer is not re-armed";
    EXPECT_EQ(sysfs_text::write(trigger, "none"), 4);
    led_classdev_unregister(&led);
}

}  // namespace
}  // namespace trigger_teardown_tests
