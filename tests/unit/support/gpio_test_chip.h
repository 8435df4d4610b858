// A GPIO chip of the tests' own: lines whose levels and directions live in
// the record, registered with the GPIO library under a label and, when a
// node is given, on that device-tree node (so that consumer properties of a
// fixture tree find it), or found through lookup tables by its label.
// Hooks let a test wire lines to a model, refuse operations or record them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/gpio_driver.h>
#include <orvek/of.h>

namespace test_support {

struct gpio_test_chip {
    orvek::gpio_chip gc{};
    std::string label;
    std::vector<int> level;  // the physical level each line drives or reads
    std::vector<bool> out;   // the chip's direction of each line
    // Optional wiring: the level a line reads, and what an output drives.
    std::function<int(unsigned line)> on_get;
    std::function<void(unsigned line, int value)> on_set;
    std::function<void(unsigned line, bool output)> on_direction;
    // The result of set_config (default: not supported).
    std::function<int(unsigned line, unsigned long config)> on_config;
    std::vector<std::string> calls;  // "set 3 1", "dir 3 out", "in 2", "get 1", "multi ..."
    bool registered = false;

    // Registers the chip: ngpio lines, labelled, on np (or none); ops may be
    // trimmed afterwards through gc before add is called.
    void setup(const char* chip_label, unsigned ngpio, orvek::device_node* np = nullptr, bool can_sleep = false)
    {
        label = chip_label;
        level.assign(ngpio, 0);
        out.assign(ngpio, false);
        gc.label = label.c_str();
        gc.ngpio = orvek::u16(ngpio);
        gc.base = -1;
        gc.can_sleep = can_sleep;
        gc.fwnode = np ? orvek::of_fwnode_handle(np) : nullptr;
        gc.get_direction = get_direction;
        gc.direction_input = direction_input;
        gc.direction_output = direction_output;
        gc.get = get;
        gc.set = set;
        gc.set_config = set_config;
    }
    int add()
    {
        int ret = orvek::gpiochip_add_data(&gc, this);
        registered = ret == 0;
        return ret;
    }
    int add(const char* chip_label, unsigned ngpio, orvek::device_node* np = nullptr, bool can_sleep = false)
    {
        setup(chip_label, ngpio, np, can_sleep);
        return add();
    }
    void remove()
    {
        if (registered)
            orvek::gpiochip_remove(&gc);
        registered = false;
    }
    ~gpio_test_chip() { remove(); }

    orvek::gpio_desc* desc(unsigned line) { return orvek::gpiochip_get_desc(&gc, line); }
    int base() const { return gc.base; }

    static gpio_test_chip* of(orvek::gpio_chip* gc) { return static_cast<gpio_test_chip*>(orvek::gpiochip_get_data(gc)); }
    static int get_direction(orvek::gpio_chip* gc, unsigned line) { return of(gc)->out[line] ? 0 : 1; }
    static int direction_input(orvek::gpio_chip* gc, unsigned line)
    {
        gpio_test_chip* t = of(gc);
        t->out[line] = false;
        t->calls.push_back("in " + std::to_string(line));
        if (t->on_direction)
            t->on_direction(line, false);
        return 0;
    }
    static int direction_output(orvek::gpio_chip* gc, unsigned line, int value)
    {
        gpio_test_chip* t = of(gc);
        t->level[line] = value;
        t->out[line] = true;
        t->calls.push_back("out " + std::to_string(line) + " " + std::to_string(value));
        if (t->on_set)
            t->on_set(line, value);
        if (t->on_direction)
            t->on_direction(line, true);
        return 0;
    }
    static int get(orvek::gpio_chip* gc, unsigned line)
    {
        gpio_test_chip* t = of(gc);
        if (t->on_get)
            return t->on_get(line);
        return t->level[line];
    }
    static void set(orvek::gpio_chip* gc, unsigned line, int value)
    {
        gpio_test_chip* t = of(gc);
        t->level[line] = value;
        t->calls.push_back("set " + std::to_string(line) + " " + std::to_string(value));
        if (t->on_set)
            t->on_set(line, value);
    }
    static int set_config(orvek::gpio_chip* gc, unsigned line, unsigned long config)
    {
        gpio_test_chip* t = of(gc);
        return t->on_config ? t->on_config(line, config) : -orvek::ENOTSUPP;
    }
};

}  // namespace test_support
