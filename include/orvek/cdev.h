// Character devices: the file operations and owner behind a range of device
// numbers, added for a device.
//
// TODO(interim): the record and the calls a driver makes, without the
// registry: adding records the device for its inodes to find, nothing
// more, until the character-device registry exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/kdev_t.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct file_operations;
struct module;

struct cdev {
    const file_operations* ops;
    module* owner;
    dev_t dev;       // the first device number (major in the top 12 bits)
    device* parent;  // the device it was added for, or null
};

ORVEK_C_BEGIN
void cdev_init(cdev* cdev, const file_operations* fops);
// 0 or a negative error.
int cdev_device_add(cdev* cdev, device* dev);
void cdev_device_del(cdev* cdev, device* dev);
ORVEK_C_END

}  // namespace orvek
