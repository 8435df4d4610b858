// Multicolor LEDs: registration checks, the element brightness, and the
// "multi_intensity" and "multi_index" files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/led-class-multicolor.h>
#include <orvek/workqueue.h>

#include "lib/sysfs_text.h"

namespace multicolor_tests {
namespace {

using namespace orvek;

// A red-green-blue LED whose driver records the element brightness it was
// given for each overall brightness.
struct rgb_led {
    // Has to stay the first member: set() turns the led_classdev_mc pointer back into an rgb_led
    // by a plain cast, which the static_assert below guards.
    led_classdev_mc mc{};
    mc_subled sub[3] = {{LED_COLOR_ID_RED, 0, 0, 0}, {LED_COLOR_ID_GREEN, 0, 0, 1}, {LED_COLOR_ID_BLUE, 0, 0, 2}};
    std::vector<std::vector<unsigned>> applied;

    // Works out the element values first and then records them, one vector per call, so
    // applied.size() counts how often a brightness was passed on.
    static void set(led_classdev* c, led_brightness b)
    {
        led_classdev_mc* mc = lcdev_to_mccdev(c);
        led_mc_calc_color_components(mc, b);
        auto* self = reinterpret_cast<rgb_led*>(mc);
        std::vector<unsigned> v;
        for (unsigned i = 0; i < mc->num_colors; i++)
            v.push_back(mc->subled_info[i].brightness);
        self->applied.push_back(v);
    }
    // sub holds three elements, so a larger count is only for a registration that must be refused.
    // With max left at 0 the LED works on a scale of 255, as the numbers in IntensityAndIndexFiles
    // show.
    explicit rgb_led(const char* name, unsigned colors = 3, unsigned max = 0)
    {
        mc.led_cdev.name = name;
        mc.led_cdev.brightness_set = set;
        mc.led_cdev.max_brightness = max;
        mc.num_colors = colors;
        mc.subled_info = sub;
    }
    // Also runs for LEDs whose registration was refused, so unregistering has to cope with one
    // that never got a device.
    ~rgb_led() { led_classdev_multicolor_unregister(&mc); }
    std::string path() const { return std::string("/sys/class/leds/") + dev_name(mc.led_cdev.dev); }
};
static_assert(offsetof(rgb_led, mc) == 0);

TEST(Multicolor, RegistrationNeedsOneToFifteenColours)
{
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, nullptr, nullptr), -EINVAL);
    rgb_led none("t:mc-none", 0), many("t:mc-many", 16);
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, &none.mc, nullptr), -EINVAL);
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, &many.mc, nullptr), -EINVAL);
    EXPECT_EQ(none.mc.led_cdev.dev, nullptr);
    led_classdev_multicolor_unregister(nullptr);
}

TEST(Multicolor, ElementBrightness)
{
    rgb_led l("t:mc-calc");
    ASSERT_EQ(led_classdev_multicolor_register_ext(nullptr, &l.mc, nullptr), 0);
    struct calc_case {
        unsigned max, brightness, intensity, element;
    };
    // The element is brightness * intensity / max, rounded to nearest: 128 * 1 / 255 is 0.502 and
    // gives 1, and 127 * 2 / 255 is 0.996, which truncation would turn into 0.
    const calc_case cases[] = {
        {255, 128, 255, 128}, {255, 128, 1, 1}, {255, 0, 255, 0}, {255, 255, 255, 255}, {255, 127, 2, 1},
        // Products beyond 32 bits.
        {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
        {0x80000000u, 0x80000000u, 0x40000000u, 0x40000000u},
    };
    for (const calc_case& c : cases) {
        l.mc.led_cdev.max_brightness = c.max;
        l.sub[0].intensity = c.intensity;
        led_mc_calc_color_components(&l.mc, c.brightness);
        EXPECT_EQ(l.sub[0].brightness, c.element) << c.max << " " << c.brightness << " " << c.intensity;
    }
}

TEST(Multicolor, IntensityAndIndexFiles)
{
    rgb_led l("t:mc-files");
    ASSERT_EQ(led_classdev_multicolor_register_ext(nullptr, &l.mc, nullptr), 0);
    EXPECT_EQ(sysfs_text::read(l.path() + "/multi_index"), "red green blue\n");
    EXPECT_EQ(sysfs_text::read(l.path() + "/multi_intensity"), "0 0 0\n");
    // The brightness stays at 128 from here on; its own record is dropped so that applied holds
    // only what the intensity writes cause.
    ASSERT_EQ(sysfs_text::write(l.path() + "/brightness", "128"), 3);
    l.applied.clear();

    struct write_case {
        const char* text;
        ssize_t result;
        const char* after;
    };
    // A refused write leaves the previous values, hence the repeated third column. Numbers take C
    // prefixes (0x10 is 16, 010 is 8), 300 is capped at 255, and one trailing newline is accepted
    // but not two.
    const write_case cases[] = {
        {"255 1 0x10\n", 11, "255 1 16\n"},
        {"10 20", -EINVAL, "255 1 16\n"},
        {"10 20 30 40", -EINVAL, "255 1 16\n"},
        {"1 2 3\n\n", -EINVAL, "255 1 16\n"},
        {"-1 2 3", -EINVAL, "255 1 16\n"},
        {"300 010 4", 9, "255 8 4\n"},
    };
    for (const write_case& c : cases) {
        EXPECT_EQ(sysfs_text::write(l.path() + "/multi_intensity", c.text), c.result) << c.text;
        EXPECT_EQ(sysfs_text::read(l.path() + "/multi_intensity"), c.after) << c.text;
    }
    // Each accepted write passed the brightness on with the new intensities.
    ASSERT_EQ(l.applied.size(), 2u);
    // On a scale of 255, 128 * 1 / 255 rounds to 1 and 128 * 16 / 255 to 8; the second write gives
    // 4 from 8 and 2 from 4.
    EXPECT_EQ(l.applied[0], (std::vector<unsigned>{128, 1, 8}));
    EXPECT_EQ(l.applied[1], (std::vector<unsigned>{128, 4, 2}));
}

}  // namespace
}  // namespace multicolor_tests
