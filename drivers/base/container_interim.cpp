// TODO(interim): the "container" system subsystem without its online
// callback, until the container code exists.
#include "base.h"

#include <orvek/printk.h>

namespace orvek {

namespace {

const bus_type container_subsys_stand_in = {.name = "container", .dev_name = "container"};

}  // namespace

void container_dev_init()
{
    int ret = subsys_system_register(&container_subsys_stand_in, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}

}  // namespace orvek
