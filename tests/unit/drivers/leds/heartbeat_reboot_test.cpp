// The heartbeat trigger leaves at reboot: its reboot notifier unregisters
// it, so every LED it drove is detached and dark, and the listing no longer
// offers it, before the machine restarts. The restart is the real sequence;
// the machine's last step is wrapped at link time to report what the LED
// shows and end the process, so the test is a death test.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/leds.h>
#include <orvek/reboot.h>

#include "lib/sysfs_text.h"

namespace heartbeat_reboot_tests {
namespace {

using namespace orvek;

std::vector<unsigned> values;
void record(led_classdev*, led_brightness b) { values.push_back(unsigned(b)); }

led_classdev beating{};

}  // namespace

extern "C" [[noreturn]] void __wrap__ZN5orvek15machine_restartEPc(char*)
{
    std::string listing = sysfs_text::read(std::string("/sys/class/leds/") + dev_name(beating.dev) + "/trigger");
    bool offered = listing.find("heartbeat") != std::string::npos;
    bool detached = listing.find("[none]") != std::string::npos;
    std::fprintf(stderr, "at restart: heartbeat %s, trigger %s, brightness %u, %zu changes\n",
                 offered ? "offered" : "gone", detached ? "none" : "kept",
                 values.empty() ? 99u : values.back(), values.size());
    std::fflush(stderr);
    std::_Exit(0);
}

namespace {

TEST(HeartbeatAtRebootDeathTest, GoneAndDarkBeforeTheRestart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        ([] {
            beating.name = "t:heartbeat-reboot";
            beating.brightness_set = record;
            if (led_classdev_register(nullptr, &beating))
                std::_Exit(2);
            std::string trigger = std::string("/sys/class/leds/") + dev_name(beating.dev) + "/trigger";
            if (sysfs_text::write(trigger, "heartbeat") != 9)
                std::_Exit(3);
            msleep(1300);
            if (values.size() < 4)
                std::_Exit(4);
            kernel_restart(nullptr);
        })(),
        ::testing::ExitedWithCode(0), "at restart: heartbeat gone, trigger none, brightness 0, [0-9]+ changes");
}

}  // namespace
}  // namespace heartbeat_reboot_tests
