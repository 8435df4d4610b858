// TODO(interim): character devices before their registry exists: device
// inodes open nothing, no device keeps a list of inodes, and adding a
// device only records it in its record.
#include <orvek/cdev.h>

#include "internal.h"

namespace orvek {

void cdev_init(cdev* cdev, const file_operations* fops)
{
    *cdev = {.ops = fops, .owner = nullptr, .dev = cdev->dev, .parent = nullptr};
}

int cdev_device_add(cdev* cdev, device* dev)
{
    cdev->parent = dev;
    return 0;
}

void cdev_device_del(cdev* cdev, device*) { cdev->parent = nullptr; }

const file_operations def_chr_fops = {};
void cd_forget(inode* ino) { ino->i_cdev = nullptr; }

}  // namespace orvek
