// The "gpio-export" driver: at boot it requests the lines its node's
// children name and exports them to the sysfs view. A child with
// "gpio-export,name" exports one line under that name; otherwise every
// specifier of its "gpios", under the driver node's name. Lines that
// cannot be requested are skipped; a specifier that cannot be resolved
// ends the probe with its error (-EPROBE_DEFER while the chip is missing).
#include "gpiolib.h"

#include <orvek/err.h>
#include <orvek/gpio.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/of_gpio.h>
#include <orvek/platform_device.h>

namespace orvek {

namespace {

// The number-interface flags of one line: polarity from its flag cell,
// direction from "gpio-export,output" (an input without it).
u32 gpio_export_flags(const device_node* child, u32 of_flags)
{
    u32 flags = 0;
    if (of_flags & OF_GPIO_ACTIVE_LOW)
        flags |= NUM_ACTIVE_LOW;
    u32 val;
    if (!of_property_read_u32(child, "gpio-export,output", &val))
        flags |= val ? u32(NUM_INIT_HIGH) : 0u;
    else
        flags |= NUM_DIR_IN;
    return flags;
}

int of_gpio_export_probe(platform_device* pdev)
{
    device_node* np = pdev->dev.of_node;
    int nb = 0;
    device_node* child;
    for_each_child_of_node(np, child) {
        const char* name = nullptr;
        int max_gpio = 1;
        of_property_read_string(child, "gpio-export,name", &name);
        if (!name)
            max_gpio = of_gpio_named_count(child, "gpios");
        for (int i = 0; i < max_gpio; i++) {
            u32 of_flags = 0;
            gpio_desc* desc = of_get_named_gpiod_flags(child, "gpios", i, &of_flags);
            if (IS_ERR(desc)) {
                of_node_put(child);
                return int(PTR_ERR(desc));
            }
            int gpio = desc_to_gpio(desc);
            u32 flags = gpio_export_flags(child, of_flags);
            if (devm_gpio_request_one(&pdev->dev, gpio, flags, name ? name : of_node_full_name(np)))
                continue;
            bool dmc = of_property_read_bool(child, "gpio-export,direction_may_change");
            gpio_export_with_name(gpio_to_desc(gpio), dmc, name);
            nb++;
        }
    }
    dev_info(&pdev->dev, "%d gpio(s) exported\n", nb);
    return 0;
}

const of_device_id gpio_export_ids[] = {
    {"", "", "gpio-export", nullptr},
    {"", "", "", nullptr},
};

platform_driver gpio_export_driver = {
    .probe = of_gpio_export_probe,
    .driver = {.name = "gpio-export", .of_match_table = gpio_export_ids},
    .no_probe_deferral = false,
};

builtin_platform_driver(gpio_export_driver);

}  // namespace

}  // namespace orvek
