// Failures injected into registration (each allocation in turn, each of
// the chip's hooks, a hog that cannot be requested) and into the SoC GPIO
// driver's probe: nothing of the chip stays behind.
#include <vector>

#include "gpio_support.h"
#include "lib/fault_inject.h"

using namespace orvek;
using namespace gpio_test;

namespace {

// Registration fails at each of its allocations in turn, and at each of the
// chip's hooks: each time nothing of the chip stays (the list, the next
// chip's ID, the hogged lines of the node), and the chip registers once no
// failure is injected.
TEST(Registry, AFailureAtEachStepLeavesNothing)
{
    auto before = number_space();
    int first_id = -1;
    {
        gpio_test_chip probe;
        ASSERT_EQ(probe.add("probe", 4), 0);
        first_id = probe.gc.gpiodev->id;
    }
    int failures = 0;
    for (int pass = 0; pass < 200; pass++) {
        gpio_test_chip t;
        t.setup("hogged", 16, node("/gpio-tests/hogs"));
        console_capture quiet;
        int ret;
        {
            fault::scope fail(pass);
            ret = t.add();
        }
        if (ret == 0) {
            EXPECT_TRUE(flag(t.desc(3), DESC_HOGGED));
            break;
        }
        failures++;
        EXPECT_EQ(ret, -ENOMEM) << "pass " << pass;
        EXPECT_EQ(number_space(), before) << "pass " << pass;
        EXPECT_FALSE(of_node_check_flag(node("/gpio-tests/hogs/hog-high"), OF_NODE_POPULATED)) << "pass " << pass;
        gpio_test_chip next;
        ASSERT_EQ(next.add("next", 2), 0);
        EXPECT_EQ(next.gc.gpiodev->id, first_id) << "pass " << pass << ": the ID came back";
    }
    EXPECT_GT(failures, 4);

    // The hooks' failures.
    struct {
        const char* what;
        void (*arm)(gpio_chip*);
        int want;
    } hooks[] = {
        {"pin ranges", [](gpio_chip* gc) { gc->add_pin_ranges = [](gpio_chip*) { return -EIO; }; }, -EIO},
        {"interrupt hardware",
         [](gpio_chip* gc) { gc->irq.init_hw = [](gpio_chip*) { return -ETIMEDOUT; }; }, -ETIMEDOUT},
        {"valid mask", [](gpio_chip* gc) { gc->init_valid_mask = [](gpio_chip*, unsigned long*, unsigned) { return -EIO; }; },
         -EIO},
    };
    for (const auto& h : hooks) {
        gpio_test_chip t;
        t.setup("hooked", 16, node("/gpio-tests/hogs"));
        h.arm(&t.gc);
        console_capture quiet;
        EXPECT_EQ(t.add(), h.want) << h.what;
        EXPECT_EQ(number_space(), before) << h.what;
        EXPECT_FALSE(of_node_check_flag(node("/gpio-tests/hogs/hog-high"), OF_NODE_POPULATED)) << h.what;
        EXPECT_TRUE(quiet.has("failed to register")) << h.what;
    }

    // A hog that cannot be requested fails the chip.
    gpio_test_chip clash;
    console_capture log;
    EXPECT_EQ(clash.add("clash", 4, node("/gpio-tests/hogs-clash")), -EBUSY);
    EXPECT_TRUE(log.has("requesting hog GPIO second (chip clash, offset 1) failed, -16")) << log_text;
    EXPECT_EQ(number_space(), before);
}

}  // namespace
