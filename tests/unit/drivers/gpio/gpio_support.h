// Support for the GPIO tests: the library's private records, the tests'
// own chip, consumer devices on fixture nodes, and the console captured as
// text (with the warning records counted), the registered number space,
// and sysfs files written as text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpiolib.h"
#include "support/console_capture.h"
#include "support/gpio_test_chip.h"

#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/gpio_machine.h>
#include <orvek/of.h>
#include <orvek/property.h>
#include <orvek/spinlock.h>
#include <orvek/sysfs.h>

namespace gpio_test {

using test_support::gpio_test_chip;

// Console output while a capture is in scope (the text is log_text).
using test_support::console_capture;
inline std::string& log_text = test_support::console_text;

inline orvek::device_node* node(const char* path)
{
    orvek::device_node* np = orvek::of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    return np;
}

// A device that consumes lines: named, on a node (or none), with managed
// resources released by release_all().
struct consumer {
    orvek::device dev{};
    explicit consumer(const char* name, orvek::device_node* np = nullptr)
    {
        orvek::device_initialize(&dev);
        dev.release = [](orvek::device*) {};
        EXPECT_EQ(orvek::dev_set_name(&dev, "%s", name), 0);
        if (np)
            orvek::device_set_node(&dev, orvek::of_fwnode_handle(np));
    }
    ~consumer()
    {
        release_all();
        orvek::put_device(&dev);
    }
    void release_all() { orvek::devres_release_all(&dev); }
    operator orvek::device*() { return &dev; }
};

inline bool flag(const orvek::gpio_desc* d, orvek::gpio_desc_flag f) { return orvek::desc_test(d, f); }

inline int err_of(const void* p) { return orvek::IS_ERR(p) ? int(orvek::PTR_ERR(p)) : 0; }

// Every registered range, in list order.
inline std::vector<std::pair<int, int>> number_space()
{
    std::vector<std::pair<int, int>> ranges;
    orvek::spin_irqsave_guard guard(&orvek::gpio_lock);
    for (orvek::gpio_device& gdev : orvek::list_entries<&orvek::gpio_device::list>(&orvek::gpio_devices))
        ranges.emplace_back(gdev.base, gdev.ngpio);
    return ranges;
}

inline orvek::ssize_t write_sys(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.c_str(), text.size());
}

}  // namespace gpio_test
