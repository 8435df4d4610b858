// The device-tree binding on fixture nodes: every flag cell from 0 to
// 0x7f, the "-gpios"/"-gpio"/legacy property names, the polarity, open-drain
// and chip-select quirks, counting, the translator, the hogs of a chip's
// node, chips over a node's register window, and the "gpio-export" driver.
#include <string>

#include "gpio_support.h"

#include <orvek/of_gpio.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/sysfs.h>

using namespace orvek;
using namespace gpio_test;

namespace {

struct OfBinding : ::testing::Test {
    // 128 lines, one for each flag cell from 0 to 0x7f, so a cell's value can double as its line
    // number.
    gpio_test_chip ctl;
    void SetUp() override { ASSERT_EQ(ctl.add("ctl", 128, node("/gpio-tests/controller")), 0); }
};

// Flag cell f translated: its expected descriptor flags, or -EINVAL for two
// bias bits at once.
TEST_F(OfBinding, EveryFlagCell)
{
    consumer dev("flags-dev", node("/gpio-tests/flags"));
    EXPECT_EQ(gpiod_count(dev, "f"), 128);
    for (unsigned f = 0; f < 0x80; f++) {
        // A fresh capture in each round keeps the messages of the invalid cells out of the test's
        // output.
        console_capture quiet;
        gpio_desc* d = gpiod_get_index(dev, "f", f, GPIOD_ASIS);
        // Bits 4, 5 and 6 are pull-up, pull-down and no bias. At most one may be set: 0x30 counts
        // as 2 and must be refused, with the line left free.
        unsigned pulls = ((f >> 4) & 1) + ((f >> 5) & 1) + ((f >> 6) & 1);
        if (pulls > 1) {
            EXPECT_EQ(err_of(d), -EINVAL) << std::hex << f;
            EXPECT_FALSE(flag(ctl.desc(f), DESC_REQUESTED)) << std::hex << f;
            continue;
        }
        ASSERT_EQ(d, ctl.desc(f)) << std::hex << f << " " << err_of(d);
        // Bit 2 has a meaning only together with bit 1: 0x6 is open drain, 0x2 is open source, and
        // 0x4 alone is neither.
        bool single_ended = f & 0x2;
        EXPECT_EQ(flag(d, DESC_ACTIVE_LOW), bool(f & 0x1)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_OPEN_DRAIN), single_ended && (f & 0x4)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_OPEN_SOURCE), single_ended && !(f & 0x4)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_TRANSITORY), bool(f & 0x8)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_PULL_UP), bool(f & 0x10)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_PULL_DOWN), bool(f & 0x20)) << std::hex << f;
        EXPECT_EQ(flag(d, DESC_BIAS_DISABLED), bool(f & 0x40)) << std::hex << f;
        gpiod_put(d);
    }
}

TEST_F(OfBinding, PropertyNamesAndCounts)
{
    consumer dev("of-consumer", node("/gpio-tests/consumer"));
    // The cell marks the line active low, so a logical high ends up as level 0 on the chip.
    gpio_desc* reset = gpiod_get(dev, "reset", GPIOD_OUT_HIGH);
    ASSERT_EQ(reset, ctl.desc(5)) << err_of(reset);
    EXPECT_TRUE(flag(reset, DESC_ACTIVE_LOW));
    EXPECT_EQ(ctl.level[5], 0);
    gpio_desc* enable = gpiod_get(dev, "enable", GPIOD_ASIS);
    EXPECT_EQ(enable, ctl.desc(6)) << "the \"-gpio\" suffix is the second try";
    gpio_desc* plain = gpiod_get(dev, nullptr, GPIOD_ASIS);
    EXPECT_EQ(plain, ctl.desc(7)) << "\"gpios\" without a function";
    gpio_desc* both = gpiod_get(dev, "both", GPIOD_ASIS);
    EXPECT_EQ(both, ctl.desc(8)) << "\"-gpios\" first";
    // Put back at once because the array and the error cases below start from free lines.
    for (gpio_desc* d : {reset, enable, plain, both})
        gpiod_put(d);

    EXPECT_EQ(gpiod_count(dev, "array"), 4);
    EXPECT_EQ(gpiod_count(dev, "enable"), 1);
    EXPECT_EQ(gpiod_count(dev, "absent"), -ENOENT);
    EXPECT_EQ(err_of(gpiod_get(dev, "absent", GPIOD_ASIS)), -ENOENT);
    EXPECT_EQ(gpiod_get_optional(dev, "absent", GPIOD_ASIS), nullptr);
    // A chip registered on the node that "bad" refers to; with no chip there, the lookup would
    // defer and never get as far as comparing the cell counts.
    gpio_test_chip three;
    ASSERT_EQ(three.add("ctl3", 4, node("/gpio-tests/controller3")), 0);
    EXPECT_EQ(err_of(gpiod_get(dev, "bad", GPIOD_ASIS)), -EINVAL) << "three cells for a chip of two";
    EXPECT_EQ(err_of(gpiod_get(dev, "far", GPIOD_ASIS)), -EPROBE_DEFER) << "no chip accepts line 200";
    EXPECT_EQ(err_of(gpiod_get(dev, "missing", GPIOD_ASIS)), -EPROBE_DEFER) << "the controller is not registered";
    EXPECT_EQ(err_of(gpiod_get(dev, "pull", GPIOD_ASIS)), -EINVAL);
    EXPECT_EQ(err_of(gpiod_get_index(dev, "reset", 1, GPIOD_ASIS)), -ENOENT);

    device_node* np = node("/gpio-tests/consumer");
    // The older interface returns a global number, which is the chip's base plus the line, and it
    // takes the full property name and not the function.
    EXPECT_EQ(of_get_named_gpio(np, "reset-gpios", 0), ctl.base() + 5);
    EXPECT_EQ(of_get_named_gpio(np, "nope-gpios", 0), -ENOENT);

    gpio_desc_list* arr = gpiod_get_array(dev, "array", GPIOD_IN);
    ASSERT_FALSE(IS_ERR_OR_NULL(arr));
    ASSERT_NE(arr->info, nullptr);
    EXPECT_TRUE(test_bit(1, arr->info->invert_mask));
    // Element 2 is open drain: a high must release the line and not drive it, so it is kept out of
    // the lines written together as a word.
    EXPECT_FALSE(test_bit(2, arr->info->set_mask)) << "open drain";
    gpiod_put_array(arr);
}

TEST_F(OfBinding, LegacyNamesAndQuirks)
{
    console_capture log;
    consumer panel("panel", node("/gpio-tests/panel"));
    gpio_desc* r = gpiod_get(panel, "reset", GPIOD_ASIS);
    ASSERT_EQ(r, ctl.desc(20)) << err_of(r);
    // The name is swapped around in the old property. Finding the line through it gives two
    // messages, one for the name and one for the polarity the quirk imposes.
    EXPECT_TRUE(log.has("panel uses legacy gpio name 'gpios-reset' instead of 'reset-gpios'")) << log_text;
    EXPECT_TRUE(log.has("panel enforce active low on GPIO handle")) << log_text;
    EXPECT_TRUE(flag(r, DESC_ACTIVE_LOW));
    gpiod_put(r);

    // This node uses the regular property name, so the polarity is what its flag cell says.
    consumer other("panel-other", node("/gpio-tests/panel-other"));
    r = gpiod_get(other, "reset", GPIOD_ASIS);
    ASSERT_EQ(r, ctl.desc(21));
    EXPECT_FALSE(flag(r, DESC_ACTIVE_LOW)) << "the quirk is for the legacy property only";
    gpiod_put(r);

    consumer bitbang("bitbang", node("/gpio-tests/bitbang"));
    gpio_desc* sck = gpiod_get(bitbang, "sck", GPIOD_ASIS);
    EXPECT_EQ(sck, ctl.desc(22));
    gpio_desc* miso = gpiod_get(bitbang, "miso", GPIOD_ASIS);
    ASSERT_EQ(miso, ctl.desc(23));
    EXPECT_TRUE(flag(miso, DESC_ACTIVE_LOW));
    // Knowing the legacy names does not make a line appear: there is no property for this one, so
    // the result is the usual -ENOENT.
    EXPECT_EQ(err_of(gpiod_get(bitbang, "mosi", GPIOD_ASIS)), -ENOENT);
    gpiod_put(sck);
    gpiod_put(miso);
    consumer plain("not-bitbang", node("/gpio-tests/not-bitbang"));
    EXPECT_EQ(err_of(gpiod_get(plain, "sck", GPIOD_ASIS)), -ENOENT) << "legacy names need the compatible";

    // The log still holds the messages of the lookups above; it is emptied so that the next check
    // sees only those of the regulator.
    log_text.clear();
    consumer reg("regulator", node("/gpio-tests/regulator"));
    gpio_desc* en = gpiod_get(reg, nullptr, GPIOD_ASIS);
    ASSERT_EQ(en, ctl.desc(24));
    EXPECT_TRUE(flag(en, DESC_OPEN_DRAIN));
    EXPECT_TRUE(log.has("regulator uses legacy open drain flag - update the DTS if you can")) << log_text;
    gpiod_put(en);
}

TEST_F(OfBinding, ChipSelectPolarityComesFromTheDevice)
{
    console_capture log;
    consumer spi("spi-cs", node("/gpio-tests/spi-cs"));
    // The four combinations of what the child device says and what the flag cell says. The outcome
    // follows the device, and a message is due just where the two disagree.
    const struct {
        unsigned idx;
        bool active_low;
        const char* message;
    } cases[] = {
        {0, false, nullptr},
        {1, false, "dev@1 GPIO handle specifies active low - ignored"},
        {2, true, nullptr},
        {3, true, "dev@3 enforce active low on GPIO handle"},
    };
    for (const auto& c : cases) {
        log_text.clear();
        gpio_desc* d = gpiod_get_index(spi, "cs", c.idx, GPIOD_ASIS);
        ASSERT_EQ(d, ctl.desc(25 + c.idx)) << c.idx << " " << err_of(d);
        EXPECT_EQ(flag(d, DESC_ACTIVE_LOW), c.active_low) << c.idx;
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.idx << ": " << log_text;
        } else {
            // Both messages contain these words, so their absence rules out either one.
            EXPECT_FALSE(log.has("GPIO handle")) << c.idx << ": " << log_text;
        }
        gpiod_put(d);
    }
    consumer old("old-spi", node("/gpio-tests/old-spi"));
    EXPECT_EQ(gpiod_count(old, "cs"), 3) << "\"gpios\" counts as the chip selects";
}

TEST(OfChips, TranslatorsAndHogs)
{
    gpio_test_chip wide;
    wide.setup("wide", 4, node("/gpio-tests/ngpios-8"));
    wide.gc.of_xlate = of_gpio_simple_xlate;
    // The driver brings its own translator and cell count, and a count of 17 makes the
    // registration fail.
    wide.gc.of_gpio_n_cells = 17;
    console_capture log;
    EXPECT_EQ(wide.add(), -EINVAL);

    gpio_test_chip hogs;
    ASSERT_EQ(hogs.add("hogs", 16, node("/gpio-tests/hogs")), 0);
    // This chip set neither field, so registration filled in the simple translator with its two
    // cells, line and flags.
    EXPECT_EQ(hogs.gc.of_xlate, of_gpio_simple_xlate);
    EXPECT_EQ(hogs.gc.of_gpio_n_cells, 2u);
    struct {
        unsigned line;
        bool hogged;
        const char* label;
        bool out;
        int level;
    } want[] = {
        {3, true, "hog-high", true, 1},  {4, true, "pair", false, 0}, {5, true, "pair", false, 0},
        {6, true, "hog-low-active-low", true, 1}, {7, false, nullptr, false, 0}, {8, false, nullptr, false, 0},
        {9, false, nullptr, false, 0},
    };
    for (const auto& w : want) {
        gpio_desc* d = hogs.desc(w.line);
        EXPECT_EQ(flag(d, DESC_HOGGED), w.hogged) << w.line;
        if (!w.hogged)
            continue;
        EXPECT_STREQ(d->label, w.label) << w.line;
        EXPECT_EQ(hogs.out[w.line], w.out) << w.line;
        if (w.out) {
            EXPECT_EQ(hogs.level[w.line], w.level) << w.line;
        }
    }
    EXPECT_TRUE(flag(hogs.desc(4), DESC_ACTIVE_LOW));
    EXPECT_TRUE(log.has("GPIO line " + std::to_string(hogs.base() + 7) +
                        " (hog-nostate): no hogging state specified, bailing out"))
        << log_text;
    // A hog's node is marked as populated once it has been handled; a child that is not a hog
    // stays unmarked. Removing the chip takes the mark away again.
    EXPECT_TRUE(of_node_check_flag(node("/gpio-tests/hogs/hog-high"), OF_NODE_POPULATED));
    EXPECT_FALSE(of_node_check_flag(node("/gpio-tests/hogs/not-a-hog"), OF_NODE_POPULATED));
    EXPECT_EQ(gpiod_request(hogs.desc(3), "x"), -EBUSY);
    hogs.remove();
    EXPECT_FALSE(of_node_check_flag(node("/gpio-tests/hogs/hog-high"), OF_NODE_POPULATED));
}

TEST(OfChips, TheSimpleTranslator)
{
    gpio_test_chip t;
    ASSERT_EQ(t.add("xlate", 8, node("/gpio-tests/ngpios-8")), 0);
    of_phandle_args specifier = {};
    specifier.args_count = 2;
    // Cell 0 is the line, returned as the result, and cell 1 is the flags, handed on unchanged.
    specifier.args[0] = 7;
    specifier.args[1] = 0x11;
    u32 flags = 0;
    EXPECT_EQ(of_gpio_simple_xlate(&t.gc, &specifier, &flags), 7);
    EXPECT_EQ(flags, 0x11u);
    specifier.args[0] = 8;
    EXPECT_EQ(of_gpio_simple_xlate(&t.gc, &specifier, nullptr), -EINVAL);
    console_capture log;
    // A specifier of one cell lacks the flags. That is refused with a warning, while a line out of
    // range is refused silently.
    specifier.args_count = 1;
    specifier.args[0] = 1;
    EXPECT_EQ(of_gpio_simple_xlate(&t.gc, &specifier, nullptr), -EINVAL);
    EXPECT_EQ(log.warnings(), 1u);
}

TEST(OfChips, AChipOverItsNodesRegisterWindow)
{
    // Static because a lambda that serves as a plain function pointer cannot capture a local, and
    // set again below so that a repeated run starts afresh.
    static bool saved;
    saved = false;
    of_mm_gpiochip mm{};
    mm.gc.ngpio = 4;
    mm.gc.label = nullptr;
    // Records whether the register window was already mapped when the callback ran, since a driver
    // reads its registers here.
    mm.save_regs = [](of_mm_gpiochip* m) { saved = m->regs != nullptr; };
    device_node* np = node("/soc@e0000000/gpio-controller@f200");
    ASSERT_EQ(of_mm_gpiochip_add_data(np, &mm, nullptr), 0);
    EXPECT_TRUE(saved);
    // With no label given, the chip is named after the full path of its node.
    EXPECT_STREQ(mm.gc.label, "/soc@e0000000/gpio-controller@f200");
    EXPECT_EQ(mm.gc.fwnode, of_fwnode_handle(np));
    EXPECT_GE(mm.gc.base, 512);
    of_mm_gpiochip_remove(&mm);

    // Zero lines, so the chip cannot be registered; the error is passed on and the message names
    // the node.
    of_mm_gpiochip empty{};
    console_capture log;
    EXPECT_EQ(of_mm_gpiochip_add_data(np, &empty, nullptr), -EINVAL);
    EXPECT_TRUE(log.has("/soc@e0000000/gpio-controller@f200: GPIO chip registration failed with status -22")) << log_text;
}

TEST_F(OfBinding, TheExportDriverRequestsTheLinesItsNodeNames)
{
    // Takes one of the five lines away before the driver binds, so that it finds a line it cannot
    // request.
    ASSERT_EQ(gpiod_request(ctl.desc(44), "taken"), 0);
    console_capture log;
    platform_device* pdev = of_platform_device_create(node("/gpio-tests/export"), nullptr, nullptr);
    ASSERT_NE(pdev, nullptr);
    ASSERT_NE(pdev->dev.driver, nullptr) << log_text;
    EXPECT_TRUE(log.has("4 gpio(s) exported")) << log_text;
    EXPECT_STREQ(ctl.desc(40)->label, "led");
    EXPECT_TRUE(ctl.out[40]);
    EXPECT_EQ(ctl.level[40], 1);
    EXPECT_STREQ(ctl.desc(41)->label, "export");
    EXPECT_TRUE(ctl.out[41]);
    EXPECT_EQ(ctl.level[41], 0);
    // The line is active low and its level is 0 all the same: the value from the node is written
    // as it stands, without inversion.
    EXPECT_TRUE(flag(ctl.desc(42), DESC_ACTIVE_LOW));
    EXPECT_EQ(ctl.level[42], 0) << "an initial level is physical";
    EXPECT_FALSE(ctl.out[43]) << "without \"gpio-export,output\" an input";
    EXPECT_STREQ(ctl.desc(44)->label, "taken") << "a line that cannot be requested is skipped";
    EXPECT_EQ(sysfs_path_mode("/sys/class/gpio/led/value"), 0644) << "exported under its name";
    EXPECT_TRUE(flag(ctl.desc(41), DESC_EXPORTED));
    EXPECT_FALSE(flag(ctl.desc(44), DESC_EXPORTED));
    of_platform_device_destroy(&pdev->dev, nullptr);
    EXPECT_FALSE(flag(ctl.desc(40), DESC_REQUESTED)) << "the lines go with the driver";
    EXPECT_FALSE(flag(ctl.desc(40), DESC_EXPORTED)) << "and their exports with them";
    // A mode of 0 means that the path does not exist any more.
    EXPECT_EQ(sysfs_path_mode("/sys/class/gpio/led"), 0);
    // This request was made by the test and not by the driver, so removing the device did not
    // release it.
    gpiod_free(ctl.desc(44));

    platform_device* later = of_platform_device_create(node("/gpio-tests/export-deferred"), nullptr, nullptr);
    ASSERT_NE(later, nullptr);
    // The device itself is created, but its probe was put off, so no driver is bound to it.
    EXPECT_EQ(later->dev.driver, nullptr) << "deferred until its chip registers";
    of_platform_device_destroy(&later->dev, nullptr);
}

}  // namespace
