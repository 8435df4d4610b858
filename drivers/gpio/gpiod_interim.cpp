// GPIO look-ups for drivers before the GPIO library exists.
//
// TODO(interim): no GPIO controller is registered yet, so no device has a
// GPIO: every optional look-up (single or array) finds none and no
// descriptor is ever driven or read. The only lines are the named test lines
// host tests give devices.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/of.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// A test line as its descriptor.
struct gpio_desc {
    const void* owner;  // the device or the firmware node; null: the slot is free
    const char* con_id;
    unsigned idx;
    const gpiod_test_line_ops* ops;
    void* ctx;
    unsigned line;
    bool active_low;
    bool requested;
    const char* label;
};

namespace {

constexpr unsigned MAX_TEST_LINES = 64;
constinit gpio_desc test_lines[MAX_TEST_LINES] = {};

// A line belongs to a device, or to every device described by its node.
bool owned_by(const gpio_desc& d, const device* dev)
{
    return d.owner && (d.owner == dev || (dev && dev->of_node && d.owner == dev->of_node));
}

gpio_desc* find_test_line(const device* dev, const char* con_id, unsigned idx)
{
    for (gpio_desc& d : test_lines)
        if (owned_by(d, dev) && d.idx == idx && !strcmp(d.con_id, con_id ? con_id : ""))
            return &d;
    return nullptr;
}

int add_lines(const void* owner, const char* con_id, unsigned count, const gpiod_test_line_ops* ops, void* ctx,
              unsigned first_line, bool active_low)
{
    for (const gpio_desc& d : test_lines)
        if (d.owner == owner && !strcmp(d.con_id, con_id ? con_id : ""))
            return -EBUSY;
    unsigned free_slots = 0;
    for (const gpio_desc& d : test_lines)
        free_slots += !d.owner;
    if (free_slots < count)
        return -ENOSPC;
    unsigned idx = 0;
    for (gpio_desc& d : test_lines) {
        if (idx == count)
            break;
        if (d.owner)
            continue;
        d = gpio_desc{owner, con_id ? con_id : "", idx, ops, ctx, first_line + idx, active_low, false, nullptr};
        idx++;
    }
    return 0;
}

void set_raw(gpio_desc* desc, int value)
{
    if (desc->ops->set)
        desc->ops->set(desc->ctx, desc->line, (value != 0) != desc->active_low);
}

void release_line(device*, void* res) { (*static_cast<gpio_desc**>(res))->requested = false; }

int match_line(device*, void* res, void* data) { return *static_cast<gpio_desc**>(res) == data; }

// Requests the line for the device's driver with the direction flags.
gpio_desc* request_line(device* dev, gpio_desc* desc, gpiod_flags flags)
{
    if (desc->requested)
        return ERR_PTR<gpio_desc>(-EBUSY);
    auto** res = static_cast<gpio_desc**>(devres_alloc(release_line, sizeof(gpio_desc*), GFP_KERNEL));
    if (!res)
        return ERR_PTR<gpio_desc>(-ENOMEM);
    *res = desc;
    desc->requested = true;
    desc->label = nullptr;
    devres_add(dev, res);
    if (flags & GPIOD_FLAGS_BIT_DIR_OUT)
        gpiod_direction_output(desc, (flags & 0x4) ? 1 : 0);
    else if (flags & 0x1)
        gpiod_direction_input(desc);
    return desc;
}

}  // namespace

gpio_descs* devm_gpiod_get_array_optional(device*, const char*, gpiod_flags) { return nullptr; }

gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx, gpiod_flags flags)
{
    gpio_desc* desc = find_test_line(dev, con_id, idx);
    return desc ? request_line(dev, desc, flags) : nullptr;
}

void devm_gpiod_put(device* dev, gpio_desc* desc)
{
    if (desc)
        devres_release(dev, release_line, match_line, desc);
}

void gpiod_set_value_cansleep(gpio_desc* desc, int value)
{
    if (desc)
        set_raw(desc, value);
}

void gpiod_set_value(gpio_desc* desc, int value) { gpiod_set_value_cansleep(desc, value); }

int gpiod_set_array_value(unsigned int count, gpio_desc** desc_array, gpio_array*, unsigned long* value_bitmap)
{
    for (unsigned i = 0; i < count; i++)
        gpiod_set_value(desc_array[i], int((value_bitmap[i / 32] >> (i % 32)) & 1));
    return 0;
}

int gpiod_get_value(const gpio_desc* desc)
{
    if (!desc || !desc->ops->get)
        return -EINVAL;
    return (desc->ops->get(desc->ctx, desc->line) != 0) != desc->active_low;
}

int gpiod_get_value_cansleep(const gpio_desc* desc) { return gpiod_get_value(desc); }

int gpiod_to_irq(const gpio_desc*) { return -EINVAL; }

// ---- The calls of the SPI core and the GPIO SPI driver ----

int gpiod_count(device* dev, const char* con_id)
{
    int n = 0;
    while (find_test_line(dev, con_id, unsigned(n)))
        n++;
    return n ? n : -ENOENT;
}

gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_flags flags)
{
    gpio_desc* desc = find_test_line(dev, con_id, idx);
    return desc ? request_line(dev, desc, flags) : ERR_PTR<gpio_desc>(-ENOENT);
}

// A null descriptor is an optional line that is absent: nothing to do.
int gpiod_direction_input(gpio_desc* desc)
{
    if (!desc)
        return 0;
    if (desc->ops->direction)
        desc->ops->direction(desc->ctx, desc->line, false);
    return 0;
}

int gpiod_direction_output(gpio_desc* desc, int value)
{
    if (!desc)
        return 0;
    set_raw(desc, value);
    if (desc->ops->direction)
        desc->ops->direction(desc->ctx, desc->line, true);
    return 0;
}

int gpiod_set_consumer_name(gpio_desc* desc, const char* name)
{
    if (!desc)
        return 0;
    desc->label = name;
    return 0;
}

gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, gpiod_flags flags,
                                  const char* label)
{
    device_node* np = to_of_node(fwnode);
    if (!np || index < 0)
        return ERR_PTR<gpio_desc>(-ENOENT);
    for (gpio_desc& d : test_lines) {
        if (d.owner != np || d.idx != unsigned(index) || strcmp(d.con_id, con_id ? con_id : ""))
            continue;
        if (d.requested)
            return ERR_PTR<gpio_desc>(-EBUSY);
        d.requested = true;
        d.label = label;
        if (flags & GPIOD_FLAGS_BIT_DIR_OUT)
            gpiod_direction_output(&d, (flags & 0x4) ? 1 : 0);
        else if (flags & 0x1)
            gpiod_direction_input(&d);
        return &d;
    }
    // The node names lines of that function ("<con_id>-gpios" or
    // "<con_id>-gpio") but none is backed: their controller is not
    // registered yet, so the caller is to try again later.
    if (con_id && *con_id) {
        static const char* const suffixes[] = {"gpios", "gpio"};
        char name[64];
        for (const char* suffix : suffixes) {
            if (snprintf(name, sizeof name, "%s-%s", con_id, suffix) < int(sizeof name) &&
                of_property_present(np, name))
                return ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        }
    }
    return ERR_PTR<gpio_desc>(-ENOENT);
}

void gpiod_put(gpio_desc* desc)
{
    if (desc)
        desc->requested = false;
}

int gpiod_add_test_lines(device* dev, const char* con_id, unsigned count, const gpiod_test_line_ops* ops, void* ctx,
                         unsigned first_line, bool active_low)
{
    return add_lines(dev, con_id, count, ops, ctx, first_line, active_low);
}

int gpiod_add_node_test_lines(device_node* np, const char* con_id, unsigned count, const gpiod_test_line_ops* ops,
                              void* ctx, unsigned first_line, bool active_low)
{
    return add_lines(np, con_id, count, ops, ctx, first_line, active_low);
}

void gpiod_remove_test_lines(const void* owner)
{
    for (gpio_desc& d : test_lines)
        if (d.owner == owner)
            d = gpio_desc{};
}

const char* gpiod_test_line_consumer(device* dev, const char* con_id, unsigned idx)
{
    gpio_desc* desc = find_test_line(dev, con_id, idx);
    return desc ? desc->label : nullptr;
}

}  // namespace orvek
