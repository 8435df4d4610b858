// Lines described by software nodes: a "<function>-gpios" (or "gpios")
// reference property whose entries name the chip's software node (by its
// name, which is the chip's label) with two arguments, the offset and the
// lookup flags.
#include "gpiolib.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/property.h>
#include <orvek/sprintf.h>
#include <orvek/swnode.h>

namespace orvek {

namespace {

void swnode_format_propname(const char* con_id, char* propname)
{
    if (con_id)
        snprintf(propname, GPIO_PROP_NAME_MAX, "%s-gpios", con_id);
    else
        snprintf(propname, GPIO_PROP_NAME_MAX, "gpios");
}

// The registered chip the referenced node stands for: its device with a
// reference, or an error pointer.
gpio_device* swnode_get_gpio_device(const fwnode_handle* fwnode)
{
    const software_node* gdev_node = to_software_node(fwnode);
    if (!gdev_node || !gdev_node->name)
        return ERR_PTR<gpio_device>(-EINVAL);
    gpio_device* gdev = gpio_device_find_by_label(gdev_node->name);
    return gdev ? gdev : ERR_PTR<gpio_device>(-EPROBE_DEFER);
}

}  // namespace

gpio_desc* swnode_find_gpio(fwnode_handle* fwnode, const char* con_id, unsigned int idx, u32* flags)
{
    if (!is_software_node(fwnode))
        return ERR_PTR<gpio_desc>(-EINVAL);
    char propname[GPIO_PROP_NAME_MAX];
    swnode_format_propname(con_id, propname);
    fwnode_reference_args args = {};
    int ret = fwnode_property_get_reference_args(fwnode, propname, nullptr, 2, idx, &args);
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    gpio_device* gdev = swnode_get_gpio_device(args.fwnode);
    fwnode_handle_put(args.fwnode);
    if (IS_ERR(gdev))
        return ERR_PTR<gpio_desc>(int(PTR_ERR(gdev)));
    gpio_desc* desc = ERR_PTR<gpio_desc>(-EINVAL);
    if (gdev->chip && args.args[0] < gdev->ngpio) {
        desc = &gdev->descs[args.args[0]];
        *flags = u32(args.args[1]);
    }
    gpio_device_put(gdev);
    return desc;
}

int swnode_gpio_count(const fwnode_handle* fwnode, const char* con_id)
{
    char propname[GPIO_PROP_NAME_MAX];
    swnode_format_propname(con_id, propname);
    int count = 0;
    for (;; count++) {
        fwnode_reference_args args = {};
        if (fwnode_property_get_reference_args(fwnode, propname, nullptr, 0, unsigned(count), &args))
            break;
        fwnode_handle_put(args.fwnode);
    }
    return count ? count : -ENOENT;
}

}  // namespace orvek
