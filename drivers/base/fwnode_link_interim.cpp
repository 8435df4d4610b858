// TODO(interim): firmware-node links are only recorded: each pair once, on
// the supplier's consumer list and the consumer's supplier list, newest
// first. Turning them into device links, the fw_devlink modes with their
// command-line options, cycles and the hooks of device addition and of the
// end of probing are not built yet; a bound node only drops its supplier
// links.
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>

#include "base.h"

namespace orvek {

namespace {

constinit mutex fwnode_links_mutex = {};

// Handles made zeroed rather than through fwnode_init get their lists here.
void fwnode_links_init(fwnode_handle* fwnode)
{
    if (!fwnode->suppliers.next)
        INIT_LIST_HEAD(&fwnode->suppliers);
    if (!fwnode->consumers.next)
        INIT_LIST_HEAD(&fwnode->consumers);
}

}  // namespace

bool fw_devlink_strict;
u32 fw_devlink_mode_flags = 0x180;

bool fw_devlink_is_strict() { return fw_devlink_strict && fw_devlink_mode_flags != 0x180; }

int fwnode_link_add(fwnode_handle* con, fwnode_handle* sup)
{
    if (!con || !sup)
        return -EINVAL;
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(con);
    fwnode_links_init(sup);
    for (fwnode_link& link : list_entries<&fwnode_link::supplier_hook>(&sup->consumers)) {
        if (link.consumer == con)
            return 0;
    }
    auto* link = static_cast<fwnode_link*>(kzalloc(sizeof(fwnode_link), GFP_KERNEL));
    if (!link)
        return -ENOMEM;
    link->supplier = sup;
    link->consumer = con;
    list_add(&link->supplier_hook, &sup->consumers);
    list_add(&link->consumer_hook, &con->suppliers);
    return 0;
}

// The first supplier link a probe would wait for (not a cycle, not ignored).
fwnode_handle* fwnode_links_waiting_supplier(fwnode_handle* fwnode)
{
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(fwnode);
    for (fwnode_link& link : list_entries<&fwnode_link::consumer_hook>(&fwnode->suppliers)) {
        if (!(link.flags & (FWLINK_CYCLE | FWLINK_IGNORE)))
            return link.supplier;
    }
    return nullptr;
}

// A node whose device is bound needs none of its supplier links any more.
void fw_devlink_device_bound(device* dev)
{
    fwnode_handle* fwnode = dev->fwnode;
    mutex_guard guard(&fwnode_links_mutex);
    fwnode_links_init(fwnode);
    while (!list_empty(&fwnode->suppliers)) {
        fwnode_link* link = list_first_entry(&fwnode->suppliers, fwnode_link, consumer_hook);
        list_del(&link->consumer_hook);
        list_del(&link->supplier_hook);
        kfree(link);
    }
}

void fw_devlink_link_device(device*) {}
bool fw_devlink_drivers_are_done() { return false; }
void fw_devlink_unblock_consumers(device*) {}
void fw_devlink_drivers_done() {}
void fw_devlink_probing_done() {}

}  // namespace orvek
