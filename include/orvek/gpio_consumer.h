// GPIO lines as drivers use them: an opaque descriptor per line, obtained
// through the device's firmware description and released with the device.
//
// TODO(interim): the least the serial core's RS-485 set-up, the
// modem-control GPIO helpers and the flash windows' address-line look-up
// need until the GPIO library exists: no device has a GPIO yet, so every
// optional look-up finds none.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;
struct device_node;
struct gpio_array;
struct gpio_desc;

// The GPIOs of one function as an array.
struct gpio_descs {
    gpio_array* info;
    unsigned int ndescs;
    gpio_desc* desc[];
};

// Request flags: direction and initial value. Bit 0x2 marks an output.
enum gpiod_flags : unsigned {
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 3,
    GPIOD_OUT_HIGH = 7,
};
constexpr unsigned GPIOD_FLAGS_BIT_DIR_OUT = 0x2;

ORVEK_C_BEGIN
// The device's GPIO of that function (the "<con_id>-gpios" property), none
// when it has no such GPIO, or an encoded error (-EPROBE_DEFER and others).
// Released when the driver unbinds.
gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_flags flags);
// The same for the idx-th GPIO of the property.
gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx, gpiod_flags flags);
// Every GPIO of that function, none when it has none, or an encoded error.
gpio_descs* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpiod_flags flags);
// Gives a managed GPIO back before the driver unbinds.
void devm_gpiod_put(device* dev, gpio_desc* desc);
// Drives an output; may sleep. A null descriptor is ignored.
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
// Drives count outputs at once from the bits of value_bitmap, without
// sleeping: 0 or an error.
int gpiod_set_array_value(unsigned int count, gpio_desc** desc_array, gpio_array* array_info,
                          unsigned long* value_bitmap);
// The line's logical value: 0, 1 or an error.
int gpiod_get_value(const gpio_desc* desc);
// The interrupt of the line, or a negative error.
int gpiod_to_irq(const gpio_desc* desc);
// The line's logical value, where reading may sleep: 0, 1 or an error.
int gpiod_get_value_cansleep(const gpio_desc* desc);
// The number of GPIOs of that function the device has, or a negative error
// (-ENOENT when it has none).
int gpiod_count(device* dev, const char* con_id);
ORVEK_C_END

// ---- The calls of the SPI core and the GPIO SPI driver ----
//
// TODO(interim): until the GPIO library exists no device has GPIO lines,
// except the named test lines a host test gives a device: gpiod_count finds
// -ENOENT and devm_gpiod_get -ENOENT for every other device.

// A test line's electrical side: set drives the line, get reads it (0 or 1),
// direction reports a change of direction. ctx and line are the test's.
struct gpiod_test_line_ops {
    void (*set)(void* ctx, unsigned line, int value);
    int (*get)(void* ctx, unsigned line);
    void (*direction)(void* ctx, unsigned line, bool output);
};

ORVEK_C_BEGIN
// The number of GPIOs of the function con_id of the device, or -ENOENT.
int gpiod_count(device* dev, const char* con_id);
// The device's GPIO of that function, or an encoded error (-ENOENT when the
// device has none). Released when the driver unbinds.
gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpiod_flags flags);
gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_flags flags);
// Makes the line an input, or an output driven to the logical value: 0 or
// an error (nothing for an absent optional line).
int gpiod_direction_input(gpio_desc* desc);
int gpiod_direction_output(gpio_desc* desc, int value);
// Names the line's user (the name must live as long as the request).
int gpiod_set_consumer_name(gpio_desc* desc, const char* name);
// The line's logical value (0 or 1) or an error; may sleep.
int gpiod_get_value_cansleep(const gpio_desc* desc);
// Drives an output without sleeping.
void gpiod_set_value(gpio_desc* desc, int value);

// The index-th GPIO of function con_id of a firmware node, requested for the
// user label (not tied to any device), or an encoded error: -ENOENT when the
// node has none, -EPROBE_DEFER when the node names such lines but their
// controller is not there yet. Given back with gpiod_put.
//
// TODO(interim): only the node test lines of host tests are found; a node
// naming lines ("<con_id>-gpios") that no test line backs gets -EPROBE_DEFER.
struct fwnode_handle;
gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, gpiod_flags flags,
                                  const char* label);
// Gives back a line from fwnode_gpiod_get_index. A null descriptor is ignored.
void gpiod_put(gpio_desc* desc);

// Host tests only: gives the device count lines of function con_id (indexes
// 0..count-1, passed to ops as first_line + index), active low when
// active_low is set. 0, -EBUSY when the device has them already, -ENOSPC.
int gpiod_add_test_lines(device* dev, const char* con_id, unsigned count, const gpiod_test_line_ops* ops,
                         void* ctx, unsigned first_line, bool active_low);
// The same for every device the node describes.
int gpiod_add_node_test_lines(device_node* np, const char* con_id, unsigned count, const gpiod_test_line_ops* ops,
                              void* ctx, unsigned first_line, bool active_low);
// Removes every test line of the device or node.
void gpiod_remove_test_lines(const void* owner);
// The consumer name given to a test line, or null.
const char* gpiod_test_line_consumer(device* dev, const char* con_id, unsigned idx);
ORVEK_C_END

}  // namespace orvek
