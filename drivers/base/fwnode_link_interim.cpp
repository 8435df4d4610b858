// TODO(interim): firmware-node links are only recorded: each pair once, on
// the supplier's consumer list and the consumer's supplier list, newest
// first. Turning them into device links, the fw_devlink modes with their
// command-line options, cycles and clean-up come with the device links.
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>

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

}  // namespace orvek
