// The debugfs listing "gpio" of two chips next to each other: headers with
// and without a parent, label and sleeping, requested lines in each state
// and free lines with and without names, and a chip whose own listing
// replaces the lines.
#include <string>

#include "gpio_support.h"
#include "lib/debugfs_files.h"

#include <orvek/seq_file.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// The whole file, read to its end (the board has booted: debugfs exists).
std::string listing()
{
    file* f = debugfs_files::open("gpio", O_RDONLY);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    std::string text;
    char buf[1024];
    loff_t pos = 0;
    ssize_t n;
    while ((n = debugfs_files::read_open(f, buf, sizeof buf, &pos)) > 0)
        text.append(buf, size_t(n));
    __fput_sync(f);
    return n < 0 ? "error " + std::to_string(n) : text;
}

// The part of the listing from the header of gdev's chip to the end of
// the last chip's block.
std::string from_chip(const std::string& text, gpio_chip* gc)
{
    std::string header = std::string(dev_name(&gc->gpiodev->dev)) + ": GPIOs ";
    size_t at = text.find(header);
    return at == std::string::npos ? "missing " + header : text.substr(at);
}

void own_listing(seq_file* s, gpio_chip*) { seq_puts(s, "  (the chip's own lines)\n"); }

TEST(Debugfs, TwoChipsListedExactly)
{
    // Static bases far above every other chip of the program keep the two
    // last in the listing.
    gpio_test_chip a, b;
    a.setup("alpha", 4);
    a.gc.base = 3000;
    const char* const names[4] = {"reset", nullptr, "led", nullptr};
    a.gc.names = names;
    ASSERT_EQ(a.add(), 0);
    consumer parent("dbg-parent");
    ASSERT_EQ(device_add(&parent.dev), 0);
    b.setup("beta", 2, nullptr, true);
    b.gc.base = 3004;
    b.gc.parent = &parent.dev;
    ASSERT_EQ(b.add(), 0);

    ASSERT_EQ(gpiod_request(a.desc(0), "holder"), 0);
    ASSERT_EQ(gpiod_direction_output(a.desc(0), 1), 0);
    ASSERT_EQ(gpiod_request(a.desc(1), "reader"), 0);
    ASSERT_EQ(gpiod_direction_input(a.desc(1)), 0);
    a.level[1] = 0;
    ASSERT_EQ(gpiochip_lock_as_irq(&a.gc, 1), 0);
    gpiod_toggle_active_low(a.desc(1));
    ASSERT_EQ(gpiod_request(b.desc(1), "sleeper"), 0);

    std::string want = std::string(dev_name(&a.gc.gpiodev->dev)) +
                       ": GPIOs 3000-3003, alpha:\n"
                       " gpio-3000 (reset               |holder              ) out hi \n"
                       " gpio-3001 (                    |reader              ) in  lo IRQ ACTIVE LOW\n"
                       " gpio-3002 (led                 )\n"
                       "\n" +
                       dev_name(&b.gc.gpiodev->dev) +
                       ": GPIOs 3004-3005, parent: no-bus/dbg-parent, beta, can sleep:\n"
                       " gpio-3005 (                    |sleeper             ) in  lo \n";
    EXPECT_EQ(from_chip(listing(), &a.gc), want);

    // Without a get operation the level is unknown; a chip's own listing
    // replaces the lines.
    b.gc.get = nullptr;
    a.gc.dbg_show = own_listing;
    std::string own = std::string(dev_name(&a.gc.gpiodev->dev)) + ": GPIOs 3000-3003, alpha:\n"
                                                                   "  (the chip's own lines)\n"
                                                                   "\n" +
                      dev_name(&b.gc.gpiodev->dev) +
                      ": GPIOs 3004-3005, parent: no-bus/dbg-parent, beta, can sleep:\n"
                      " gpio-3005 (                    |sleeper             ) in  ?   \n";
    EXPECT_EQ(from_chip(listing(), &a.gc), own);

    gpiochip_unlock_as_irq(&a.gc, 1);
    gpiod_free(a.desc(0));
    gpiod_free(a.desc(1));
    // A removed chip whose line is still held is listed as dangling.
    std::string bname = dev_name(&b.gc.gpiodev->dev);
    gpio_desc* held = b.desc(1);
    b.remove();
    std::string text = listing();
    EXPECT_NE(text.find("\n" + bname + ": (dangling chip)"), std::string::npos) << text;
    gpiod_free(held);
    device_del(&parent.dev);
}

}  // namespace
