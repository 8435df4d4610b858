// The device-tree side of GPIO: the flag cell of a specifier, the default
// two-cell translator, number look-ups by property, and chips whose
// registers are the first window of their node (the QUICC Engine pin banks).
#pragma once

#include <orvek/compiler.h>
#include <orvek/gpio_driver.h>
#include <orvek/types.h>

namespace orvek {

struct device_node;
struct of_phandle_args;

// Bits of a specifier's flag cell.
enum of_gpio_flags : u32 {
    OF_GPIO_ACTIVE_LOW = 0x1,
    OF_GPIO_SINGLE_ENDED = 0x2,  // open source, or with OF_GPIO_OPEN_DRAIN open drain
    OF_GPIO_OPEN_DRAIN = 0x4,
    OF_GPIO_TRANSITORY = 0x8,
    OF_GPIO_PULL_UP = 0x10,
    OF_GPIO_PULL_DOWN = 0x20,
    OF_GPIO_PULL_DISABLE = 0x40,
};

// A chip over the node's register window 0. save_regs, when set, takes a
// snapshot of the registers before registration.
struct of_mm_gpiochip {
    gpio_chip gc;
    void (*save_regs)(of_mm_gpiochip* mm_gc);
    void __iomem* regs;
};

ORVEK_C_BEGIN
// The offset a two-cell specifier names (its flag cell in *flags when
// asked), or -EINVAL.
int of_gpio_simple_xlate(gpio_chip* gc, const of_phandle_args* gpiospec, u32* flags);
// The global number of the index-th line of the property, or an error.
int of_get_named_gpio(const device_node* np, const char* propname, int index);
// Labels the chip with the node's path, maps the window and registers the
// chip: 0 or an error (logged).
int of_mm_gpiochip_add_data(device_node* np, of_mm_gpiochip* mm_gc, void* data);
void of_mm_gpiochip_remove(of_mm_gpiochip* mm_gc);
ORVEK_C_END

}  // namespace orvek
