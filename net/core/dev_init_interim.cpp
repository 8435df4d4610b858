// TODO(interim): the device core's part of the network core's start-up: its
// per-namespace tables and exit batch, the /proc/net device listings and
// the "net" class are registered and registration is allowed from then on,
// until the network core's start-up does this with the rest of its work.
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>

#include "dev_internal.h"

namespace orvek {

namespace {

int net_dev_init_interim()
{
    if (register_pernet_subsys(&netdev_net_ops))
        panic("netdev: cannot set up the device tables");
    if (register_pernet_device(&default_device_ops))
        panic("netdev: cannot register the device exit");
    if (dev_proc_init())
        panic("netdev: cannot create the device listings");
    if (netdev_kobject_init())
        panic("netdev: cannot register the device class");
    netdev_backlog_init();
    netdev_boot_pending = false;
    return 0;
}

}  // namespace

subsys_initcall(net_dev_init_interim);

}  // namespace orvek
