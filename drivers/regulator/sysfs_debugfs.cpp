// The regulators' sysfs attributes and debugfs entries.
#include <orvek/debugfs.h>
#include <orvek/sysfs.h>

#include "internal.h"

namespace orvek {

// TODO(interim): the class devices carry no attributes yet.
const attribute_group* regulator_dev_groups[] = {nullptr};

void rdev_init_debugfs(regulator_dev* rdev)
{
    rdev->debugfs = debugfs_create_dir(dev_name(&rdev->dev), debugfs_root);
}

void regulator_consumer_init_debugfs(regulator* reg)
{
    // TODO(interim): a handle's directory holds no files yet.
    reg->debugfs = debugfs_create_dir(reg->supply_name, reg->rdev->debugfs);
}

// TODO(interim): "supply_map" and "regulator_summary" are not created yet.
void regulator_init_debugfs_files(dentry*) {}

}  // namespace orvek
