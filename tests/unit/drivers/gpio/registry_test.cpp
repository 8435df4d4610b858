// The chip registry: the number space (dynamic bases from 512, static
// chips, overlaps), line counts from "ngpios", names, reserved ranges,
// initial directions, removal with orphaned devices, the bus and its stub
// driver, and a random walk of additions and removals against a model of
// the number space.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "gpio_support.h"

#include <orvek/bitmap.h>
#include <orvek/kdev_t.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// First fit in numbers: 32 lines take 512..543, the next 32 take 544..575, and the 16-line chip
// then reuses 512..527. That leaves 528..543 without a chip, where a lookup gives null and not a
// neighbour's line.
TEST(Registry, DynamicBasesStartAt512AndReuseFreedRanges)
{
    gpio_test_chip a, b, c;
    ASSERT_EQ(a.add("dyn-a", 32), 0);
    EXPECT_EQ(a.base(), 512);
    ASSERT_EQ(b.add("dyn-b", 32), 0);
    EXPECT_EQ(b.base(), 544);
    a.remove();
    ASSERT_EQ(c.add("dyn-c", 16), 0);
    EXPECT_EQ(c.base(), 512) << "the released range is free again";
    EXPECT_EQ(desc_to_gpio(c.desc(15)), 527);
    EXPECT_EQ(gpio_to_desc(530), nullptr) << "between the two chips";
    EXPECT_EQ(gpio_to_desc(544), b.desc(0));
}

TEST(Registry, StaticChipsGoInFrontWithAWarningAndOverlapsAreRefused)
{
    gpio_test_chip dyn, fixed, clash;
    ASSERT_EQ(dyn.add("dyn", 8), 0);
    console_capture log;
    fixed.setup("static-0", 16);
    fixed.gc.base = 0;
    ASSERT_EQ(fixed.add(), 0);
    EXPECT_TRUE(log.has("Static allocation of GPIO base is deprecated, use dynamic allocation.")) << log_text;
    // Taken with both chips registered, so it serves twice: for the order of the ranges, and as
    // the state the list must still have after the refused addition.
    auto space = number_space();
    ASSERT_GE(space.size(), 2u);
    EXPECT_EQ(space.front(), std::make_pair(0, 16)) << "in front of the dynamic chips";

    clash.setup("static-8", 16);
    clash.gc.base = 8;
    // The second static chip asks for 8..23 and collides with 0..15 on 8..15. EBUSY is 16, hence
    // the -16 in the message below.
    EXPECT_EQ(clash.add(), -EBUSY);
    EXPECT_TRUE(log.has("(static-8): GPIO integer space overlap, cannot add chip")) << log_text;
    EXPECT_TRUE(log.has("gpiochip_add_data_with_key: GPIOs 8..23 (static-8) failed to register, -16")) << log_text;
    EXPECT_EQ(number_space(), space) << "nothing of the refused chip stays";
    EXPECT_EQ(clash.gc.gpiodev, nullptr);
}

TEST(Registry, LineCountFromNgpios)
{
    // `want` is the result of the addition, and a null `message` skips the log check. The 600-line
    // row registers and warns, so a message does not imply a failure.
    struct {
        const char* node;
        int want;
        const char* message;
    } cases[] = {
        {"/gpio-tests/ngpios-zero", -EINVAL, "tried to insert a GPIO chip with zero lines"},
        {"/gpio-tests/ngpios-empty", -EINVAL, "tried to insert a GPIO chip with zero lines"},
        {"/gpio-tests/ngpios-600", 0, "line cnt 600 is greater than fast path cnt 512"},
        {"/gpio-tests/ngpios-8", 0, nullptr},
    };
    for (const auto& c : cases) {
        console_capture log;
        gpio_test_chip t;
        t.setup("counted", 0, node(c.node));
        // setup() was told 0 lines, so the per-line state is sized by hand for the largest case.
        t.level.assign(600, 0);
        t.out.assign(600, false);
        EXPECT_EQ(t.add(), c.want) << c.node;
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.node << ": " << log_text;
        }
        if (c.want == 0) {
            EXPECT_EQ(t.gc.ngpio, std::string(c.node).find("600") != std::string::npos ? 600 : 8) << c.node;
        }
    }
}

// Without a count and without the property the read's error is returned,
// without the zero-lines message.
TEST(Registry, NoLineCountAtAll)
{
    console_capture log;
    gpio_test_chip t;
    t.setup("uncounted", 0, node("/gpio-tests/names"));
    // The exact code is not pinned, just its sign; the two log checks tell this failure from a
    // count of zero.
    EXPECT_LT(t.add(), 0);
    EXPECT_FALSE(log.has("zero lines")) << log_text;
    EXPECT_TRUE(log.has("(uncounted) failed to register")) << log_text;
}

// Names come in two layers: the chip's own array goes in first, then the non-empty entries of the
// property overwrite it. With c0, c1, null, c3 below and n0, empty, n2, n3 in the node, chip b
// ends up with n0, c1, n2, n3.
TEST(Registry, NamesFromTheChipAndFromTheProperty)
{
    static const char* const names[] = {"c0", "c1", nullptr, "c3"};
    gpio_test_chip a, b;
    a.setup("named", 4);
    a.gc.names = names;
    ASSERT_EQ(a.add(), 0);
    EXPECT_EQ(gpio_name_to_desc("c1"), a.desc(1));
    EXPECT_EQ(gpio_name_to_desc(""), nullptr);
    EXPECT_EQ(gpio_name_to_desc(nullptr), nullptr);

    console_capture log;
    b.setup("renamed", 4, node("/gpio-tests/names"));
    b.gc.names = names;
    ASSERT_EQ(b.add(), 0);
    // c0 and c3 do not survive on chip b, yet their collisions are logged, because the array is
    // checked before the property replaces its names.
    EXPECT_TRUE(log.has("Detected name collision for GPIO name 'c0'")) << log_text;
    EXPECT_TRUE(log.has("Detected name collision for GPIO name 'c3'")) << log_text;
    EXPECT_STREQ(b.desc(0)->name, "n0") << "the property's names replace the chip's";
    EXPECT_STREQ(b.desc(1)->name, "c1") << "an empty entry is skipped";
    EXPECT_STREQ(b.desc(3)->name, "n3");
    EXPECT_EQ(gpio_name_to_desc("c1"), a.desc(1)) << "the first chip in list order";
    b.remove();

    // A chip of a shared list starts at its offset.
    gpio_test_chip c;
    c.setup("second-half", 2, node("/gpio-tests/names"));
    c.gc.offset = 2;
    ASSERT_EQ(c.add(), 0);
    EXPECT_STREQ(c.desc(0)->name, "n2");
    EXPECT_STREQ(c.desc(1)->name, "n3");
    c.remove();

    log_text.clear();
    gpio_test_chip d;
    d.setup("beyond", 2, node("/gpio-tests/names-short"));
    // The list has 2 entries and this chip would start at index 2, one past the last. Registration
    // succeeds all the same and the lines stay unnamed.
    d.gc.offset = 2;
    ASSERT_EQ(d.add(), 0);
    EXPECT_TRUE(log.has("gpio-line-names too short (length 2), cannot map names for the gpiochip at offset 2"))
        << log_text;
    EXPECT_EQ(d.desc(0)->name, nullptr);
}

TEST(Registry, ReservedRangesClearTheValidMask)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("reserved", 32, node("/gpio-tests/reserved")), 0);
    ASSERT_NE(t.gc.valid_mask, nullptr);
    for (unsigned i = 0; i < 32; i++)
        EXPECT_EQ(gpiochip_line_is_valid(&t.gc, i), !(i < 2 || i >= 30)) << i << ": <30 4> runs past line 31";
    // A line outside the mask cannot be requested when the chip has `request`.
    t.remove();
    t.setup("reserved", 32, node("/gpio-tests/reserved"));
    t.gc.request = gpiochip_generic_request;
    ASSERT_EQ(t.add(), 0);
    EXPECT_EQ(gpiod_request(t.desc(0), "x"), -EINVAL);
    EXPECT_FALSE(flag(t.desc(0), DESC_REQUESTED));
    EXPECT_EQ(gpiod_request(t.desc(2), "x"), 0);
    gpiod_free(t.desc(2));
}

// Pairs whose end wraps in 32 bits are ignored, not applied past the mask.
TEST(Registry, ReservedRangesThatWrapAreIgnored)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("wrap", 16, node("/gpio-tests/reserved-wrap")), 0);
    ASSERT_NE(t.gc.valid_mask, nullptr);
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(gpiochip_line_is_valid(&t.gc, i), i != 5) << i;
    t.remove();
    // An odd number of cells is no list of pairs.
    ASSERT_EQ(t.add("odd", 16, node("/gpio-tests/reserved-odd")), 0);
    EXPECT_EQ(t.gc.valid_mask, nullptr);
}

TEST(Registry, InitValidMaskHookAndItsError)
{
    gpio_test_chip t;
    t.setup("masked", 8);
    t.gc.init_valid_mask = [](gpio_chip*, unsigned long* mask, unsigned) {
        __clear_bit(3, mask);
        return 0;
    };
    ASSERT_EQ(t.add(), 0);
    EXPECT_FALSE(gpiochip_line_is_valid(&t.gc, 3));
    EXPECT_TRUE(gpiochip_line_is_valid(&t.gc, 4));
    t.remove();
    auto before = number_space();
    t.setup("masked", 8);
    // An error from the hook becomes the result of add(), and the chip's range must not remain in
    // the number space.
    t.gc.init_valid_mask = [](gpio_chip*, unsigned long*, unsigned) { return -EIO; };
    EXPECT_EQ(t.add(), -EIO);
    EXPECT_EQ(number_space(), before);
}

// The initial output flag has three sources: get_direction where the chip has it; without it, a
// missing direction_input means output; with direction_input present, the line counts as an input.
TEST(Registry, InitialDirections)
{
    gpio_test_chip asked, output_only, input_capable;
    asked.setup("asked", 4);
    asked.out = {true, false, true, false};
    ASSERT_EQ(asked.add(), 0);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(flag(asked.desc(i), DESC_IS_OUT), asked.out[i]) << i;

    output_only.setup("output-only", 2);
    output_only.gc.get_direction = nullptr;
    output_only.gc.direction_input = nullptr;
    ASSERT_EQ(output_only.add(), 0);
    EXPECT_TRUE(flag(output_only.desc(0), DESC_IS_OUT));

    input_capable.setup("input-capable", 2);
    input_capable.gc.get_direction = nullptr;
    ASSERT_EQ(input_capable.add(), 0);
    EXPECT_FALSE(flag(input_capable.desc(0), DESC_IS_OUT));
}

TEST(Registry, DevicesAreOnTheGpioBusWithTheStubDriverAndAMinorEach)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("bus", 4), 0);
    gpio_device* gdev = t.gc.gpiodev;
    EXPECT_EQ(gdev->dev.bus, &gpio_bus_type);
    EXPECT_STREQ(gpio_bus_type.name, "gpio");
    ASSERT_NE(gdev->dev.driver, nullptr);
    EXPECT_STREQ(gdev->dev.driver->name, "gpio_stub_drv");
    // The id ties the name and the device number together: id 3 would give "gpiochip3" and minor
    // 3.
    EXPECT_EQ(std::string(dev_name(&gdev->dev)), "gpiochip" + std::to_string(gdev->id));
    EXPECT_EQ(MINOR(gdev->dev.devt), unsigned(gdev->id));
    EXPECT_EQ(MAJOR(gdev->dev.devt), MAJOR(gpio_devt));
    EXPECT_STREQ(gdev->label, "bus");
    EXPECT_EQ(gpiochip_get_data(&t.gc), &t);

    gpio_test_chip unlabelled;
    unlabelled.setup("", 2);
    unlabelled.gc.label = nullptr;
    ASSERT_EQ(unlabelled.add(), 0);
    EXPECT_STREQ(unlabelled.gc.gpiodev->label, "unknown");
}

TEST(Registry, LookupsOfChipsAndLines)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("findme", 8), 0);
    // A nonzero return ends the search at that chip. The label is tested for null because a chip
    // can register without one, and std::string makes the comparison go by content, not by
    // address.
    int (*by_label)(gpio_chip*, void*) = [](gpio_chip* gc, void* data) {
        return int(gc->label && std::string(gc->label) == static_cast<const char*>(data));
    };
    gpio_device* gdev = gpio_device_find(const_cast<char*>("findme"), by_label);
    ASSERT_EQ(gdev, t.gc.gpiodev);
    // gpio_device_find returns the device with a reference held, so a put follows; the
    // gpiochip_find calls below return a bare chip with nothing to give back.
    gpio_device_put(gdev);
    EXPECT_EQ(gpiochip_find(const_cast<char*>("findme"), by_label), &t.gc);
    EXPECT_EQ(gpiochip_find(const_cast<char*>("nobody"), by_label), nullptr);
    // Valid offsets are 0..7. Offset 8 gives an error pointer and not null, so a null test would
    // miss it.
    EXPECT_EQ(PTR_ERR(gpiochip_get_desc(&t.gc, 8)), -EINVAL);
    EXPECT_EQ(gpiod_to_chip(t.desc(2)), &t.gc);
    EXPECT_EQ(gpiod_to_chip(nullptr), nullptr);
    console_capture log;
    EXPECT_EQ(gpio_to_desc(-3), nullptr);
    EXPECT_TRUE(log.has("invalid GPIO -3")) << log_text;
    log_text.clear();
    EXPECT_EQ(gpio_to_desc(5000), nullptr);
    EXPECT_FALSE(log.has("invalid GPIO")) << "a valid number that no chip covers is no error";
}

// The registry keeps the device of a removed chip while a consumer holds a
// line: calls on the line then warn and do nothing, and the numbers stay
// reserved until the last reference goes.
TEST(Registry, RemovingAChipWithARequestedLineOrphansItsDevice)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("orphan", 8), 0);
    gpio_desc* d = t.desc(3);
    ASSERT_EQ(gpiod_request(d, "holder"), 0);
    int base = t.base();
    console_capture log;
    t.remove();
    EXPECT_TRUE(log.has("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED")) << log_text;
    EXPECT_EQ(gpio_to_desc(base + 3), d) << "the orphaned device still answers for its numbers";
    auto space = number_space();
    EXPECT_NE(std::find(space.begin(), space.end(), std::make_pair(base, 8)), space.end()) << "still reserved";

    log_text.clear();
    // Three calls give three warnings, and the read and the output call both return 0, so the
    // consumer sees no error. The count is checked before gpiod_to_irq, which answers -EINVAL.
    gpiod_set_value(d, 1);
    EXPECT_EQ(gpiod_get_value(d), 0);
    EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(log.count("backing chip is gone"), 3u) << log_text;
    EXPECT_TRUE(log.has("gpiod_set_value: backing chip is gone")) << log_text;
    EXPECT_EQ(gpiod_to_chip(d), nullptr);
    EXPECT_EQ(gpiod_to_irq(d), -EINVAL);
    EXPECT_TRUE(t.calls.empty()) << "nothing reached the removed provider";

    // This drops the request and with it the last reference to the device, so d must not be used
    // from here on.
    gpiod_put(d);
    space = number_space();
    EXPECT_EQ(std::find(space.begin(), space.end(), std::make_pair(base, 8)), space.end())
        << "released with the last reference";
}

// Three kinds of bad descriptor get three answers: an error pointer returns its own error, a
// descriptor without a device gives -EINVAL, and null counts as an absent optional line, with 0
// and no error.
TEST(Registry, TheConsumerCallsRefuseBadDescriptors)
{
    console_capture log;
    gpio_desc* err = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
    EXPECT_EQ(gpiod_get_value(err), -EPROBE_DEFER);
    EXPECT_TRUE(log.has("gpiod_get_value: invalid GPIO (errorpointer)")) << log_text;
    gpio_desc orphan{};
    EXPECT_EQ(gpiod_direction_input(&orphan), -EINVAL);
    EXPECT_TRUE(log.has("gpiod_direction_input: invalid GPIO (no device)")) << log_text;
    EXPECT_EQ(gpiod_get_value(nullptr), 0);
    EXPECT_EQ(gpiod_direction_output(nullptr, 1), 0);
    gpiod_set_value(nullptr, 1);
    gpiod_put(nullptr);
}

// A random walk of additions and removals of dynamic and static chips
// against a model of the number space: the list stays sorted and disjoint,
// each chip gets the base the model predicts, and gpio_to_desc answers for
// every number as the model says.
TEST(Registry, RandomAdditionsAndRemovalsKeepTheNumberSpace)
{
    // The fixed seed repeats the same walk on each run, so a failing step can be reproduced.
    std::mt19937 rng(7);
    std::map<int, int> model;  // base -> lines of the chips this test added
    std::vector<std::unique_ptr<gpio_test_chip>> chips;
    // Ranges registered before this test go into the model too, since they block bases and appear
    // in number_space() like the others.
    auto existing = number_space();
    for (auto& r : existing)
        model[r.first] = r.second;
    // First fit upward from 512, over ranges sorted by base. With 512..543 and 560..567 taken, 16
    // lines fit at 544 because 560 >= 544 + 16; 17 lines do not, and get 568.
    auto model_dynamic_base = [&](int n) {
        int base = 512;
        for (auto& [b, len] : model) {
            if (b >= base + n)
                break;
            // The max keeps a range that ends below 512 from pulling the candidate down; a static
            // one at 500 with 20 lines pushes it to 520.
            base = std::max(512, b + len);
        }
        return base;
    };
    // Ranges are half-open, so neighbours may touch: against 0..31, base 32 fits and base 31 does
    // not.
    auto model_fits = [&](int base, int n) {
        for (auto& [b, len] : model)
            if (base < b + len && b < base + n)
                return false;
        return true;
    };
    for (int step = 0; step < 300; step++) {
        if (!chips.empty() && rng() % 3 == 0) {
            size_t k = rng() % chips.size();
            // The model entry goes first because its key is read from the chip while it is still
            // registered.
            model.erase(chips[k]->base());
            chips[k]->remove();
            chips.erase(chips.begin() + long(k));
        } else {
            auto c = std::make_unique<gpio_test_chip>();
            int n = 1 + int(rng() % 40);
            c->setup("walk", unsigned(n));
            bool fixed = rng() % 4 == 0;
            int want;
            if (fixed) {
                // Bases 0..699 reach into the dynamic area, so static chips also split and block
                // the dynamic ranges.
                c->gc.base = int(rng() % 700);
                want = model_fits(c->gc.base, n) ? c->gc.base : -1;
            } else {
                want = model_dynamic_base(n);
            }
            console_capture quiet;
            int ret = c->add();
            if (want < 0) {
                EXPECT_EQ(ret, -EBUSY) << "step " << step;
                // The model stays untouched, so the next list comparison also shows whether a
                // refused chip left something behind.
                continue;
            }
            ASSERT_EQ(ret, 0) << "step " << step;
            EXPECT_EQ(c->base(), want) << "step " << step;
            model[c->base()] = n;
            chips.push_back(std::move(c));
        }
        auto space = number_space();
        // The map iterates in ascending base order, so one vector comparison checks both the
        // contents and the sorting.
        std::vector<std::pair<int, int>> want(model.begin(), model.end());
        ASSERT_EQ(space, want) << "step " << step;
        for (auto& c : chips) {
            int probe = c->base() + int(rng() % c->gc.ngpio);
            EXPECT_EQ(gpio_to_desc(probe), c->desc(unsigned(probe - c->base())));
        }
    }
}

}  // namespace
