// Misc devices: small single-node drivers sharing character major 10. Each
// registers a misc_device with a fixed or an allocated minor and its own
// file operations; the misc core makes the class device (and so the node's
// name and mode), lists the devices in /proc/misc and routes opens of the
// major to the driver.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct attribute_group;
struct device;
struct file_operations;

constexpr unsigned MISC_MAJOR = 10;
// Asks misc_register for an allocated minor (256 and up), written back; a
// deregistered device with an allocated minor reads it again.
constexpr int MISC_AUTO_MINOR = 255;

// Owned by the driver; the fields up to mode are the driver's to fill.
struct misc_device {
    int minor;
    const char* name;
    const file_operations* fops;
    list_head list;  // in the registered list, under the misc core's mutex
    device* parent;
    device* this_device;  // the class device made at registration
    const attribute_group** groups;
    const char* nodename;  // proposed node name, or null for name
    umode_t mode;          // node mode; 0: the default
};

ORVEK_C_BEGIN
// 0, -EBUSY (the minor is in use, or no allocated minor is left), -EINVAL
// (a fixed minor beyond the 20-bit range) or the class device's error.
int misc_register(misc_device* misc);
// A device that is not registered draws a warning and nothing else.
void misc_deregister(misc_device* misc);
ORVEK_C_END

}  // namespace orvek
