// The SFP bus: one record per cage firmware node, shared by the cage's socket
// driver and its upstream, and registered while both are present.
//
// Ordering: a side that joins while the other is present registers the bus
// (upstream link down first, then a stored module PHY is connected, then the
// socket is attached and started and the upstream attached); a side that
// leaves unregisters it first, so the upstream always sees detach before the
// socket goes and a started socket is stopped before it is detached.
// Everything but the bus list runs under RTNL.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/export.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/property.h>
#include <orvek/refcount.h>
#include <orvek/rtnetlink.h>
#include <orvek/sfp.h>
#include <orvek/slab.h>

#include "sfp_internal.h"

namespace orvek {

namespace {

// Joins the driver of a module cage to the network side that uses it, passing calls between them
// through two operation tables. Both sides look up one reference-counted record by firmware node,
// so whichever arrives first creates it. Start, stop and rate requests go from upstream to socket;
// module, link and PHY events go the other way through sfp_get_upstream_ops. The registered flag
// gates both directions, except that the module readers check the socket's table instead.
// sfp_mutex guards the list and a record's final drop.
LIST_HEAD(sfp_buses);
DEFINE_MUTEX(sfp_mutex);

// Lookup and insert share one hold of the mutex, so two callers cannot add the same node twice.
// The spare record is freed on a hit, and a failed allocation matters only on a miss, which
// returns null.
sfp_bus* sfp_bus_get(const fwnode_handle* fwnode)
{
    auto* nbus = static_cast<sfp_bus*>(kzalloc(sizeof(sfp_bus), GFP_KERNEL));
    mutex_guard g(&sfp_mutex);
    for (sfp_bus& sfp : list_entries<&sfp_bus::node>(&sfp_buses)) {
        if (sfp.fwnode == fwnode) {
            refcount_inc(&sfp.kref);
            kfree(nbus);
            return &sfp;
        }
    }
    if (nbus) {
        refcount_set(&nbus->kref, 1);
        nbus->fwnode = fwnode;
        list_add(&nbus->node, &sfp_buses);
    }
    return nbus;
}

// Needs both sides' fields stored. A connect_phy error returns before registered is set or the
// socket is touched, so callers undo it by clearing their own fields.
int sfp_register_bus(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = bus->upstream_ops;
    if (ops) {
        if (ops->link_down)
            ops->link_down(bus->upstream);
        if (ops->connect_phy && bus->phydev) {
            int ret = ops->connect_phy(bus->upstream, bus->phydev);
            if (ret)
                return ret;
        }
    }
    // Set before the socket's attach and start, so events raised from inside them already reach
    // the upstream through sfp_get_upstream_ops.
    bus->registered = true;
    bus->socket_ops->attach(bus->sfp);
    if (bus->started)
        bus->socket_ops->start(bus->sfp);
    bus->upstream_ops->attach(bus->upstream, bus);
    return 0;
}

void sfp_unregister_bus(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = bus->upstream_ops;
    if (bus->registered) {
        bus->upstream_ops->detach(bus->upstream, bus);
        if (bus->started)
            bus->socket_ops->stop(bus->sfp);
        bus->socket_ops->detach(bus->sfp);
        // registered is still true during the socket's stop and detach, so a sfp_remove_phy made
        // there reaches the upstream and clears phydev; this test then avoids a second disconnect.
        if (bus->phydev && ops && ops->disconnect_phy)
            ops->disconnect_phy(bus->upstream);
    }
    bus->registered = false;
}

// The upstream's operations while the bus is registered, else null.
const sfp_upstream_ops* sfp_get_upstream_ops(sfp_bus* bus) { return bus->registered ? bus->upstream_ops : nullptr; }

}  // namespace

// ---- Upstream side ----

sfp_bus* sfp_bus_find_fwnode(const fwnode_handle* fwnode)
{
    // Returns null when there is no "sfp" reference or the cage is unavailable, an ERR_PTR when
    // the lookup or allocation fails, else a bus with a reference for the caller. The null checks
    // in the other functions do not catch an ERR_PTR.
    fwnode_reference_args ref;
    int ret = fwnode_property_get_reference_args(fwnode, "sfp", nullptr, 0, 0, &ref);
    if (ret == -ENOENT)
        return nullptr;
    if (ret < 0)
        return static_cast<sfp_bus*>(ERR_PTR(ret));
    if (!fwnode_device_is_available(ref.fwnode)) {
        fwnode_handle_put(ref.fwnode);
        return nullptr;
    }
    sfp_bus* bus = sfp_bus_get(ref.fwnode);
    fwnode_handle_put(ref.fwnode);
    if (!bus)
        return static_cast<sfp_bus*>(ERR_PTR(-ENOMEM));
    return bus;
}

void sfp_bus_put(sfp_bus* bus)
{
    if (!bus)
        return;
    // The mutex is taken only for the drop to zero and held while the record leaves the list, so
    // sfp_bus_get cannot find a record about to be freed.
    if (refcount_dec_and_mutex_lock(&bus->kref, &sfp_mutex)) {
        list_del(&bus->node);
        mutex_unlock(&sfp_mutex);
        kfree(bus);
    }
}

int sfp_bus_add_upstream(sfp_bus* bus, void* upstream, const sfp_upstream_ops* ops)
{
    if (!bus)
        return 0;
    int ret = 0;
    rtnl_lock();
    // The upstream holds its own reference beside the finder's. With no socket joined, the count
    // is 1 after the find, 2 here, 1 once the finder puts its own, and 0 in sfp_bus_del_upstream,
    // which frees the record.
    refcount_inc(&bus->kref);
    bus->upstream_ops = ops;
    bus->upstream = upstream;
    if (bus->sfp) {
        ret = sfp_register_bus(bus);
        if (ret) {
            bus->upstream_ops = nullptr;
            bus->upstream = nullptr;
        }
    }
    rtnl_unlock();
    if (ret)
        sfp_bus_put(bus);
    return ret;
}

void sfp_bus_del_upstream(sfp_bus* bus)
{
    if (!bus)
        return;
    rtnl_lock();
    if (bus->sfp)
        sfp_unregister_bus(bus);
    // Cleared even when no socket is joined, so a later sfp_register_socket does not register
    // against a departed upstream.
    bus->upstream = nullptr;
    bus->upstream_ops = nullptr;
    rtnl_unlock();
    sfp_bus_put(bus);
}

void sfp_upstream_start(sfp_bus* bus)
{
    if (bus->registered)
        bus->socket_ops->start(bus->sfp);
    // Remembered while unregistered too: sfp_register_bus starts the socket later if this is set.
    bus->started = true;
}

void sfp_upstream_stop(sfp_bus* bus)
{
    if (bus->registered)
        bus->socket_ops->stop(bus->sfp);
    bus->started = false;
}

void sfp_upstream_set_signal_rate(sfp_bus* bus, unsigned int rate_kbd)
{
    if (bus->registered)
        bus->socket_ops->set_signal_rate(bus->sfp, rate_kbd);
}

// The module readers reach only a bus an upstream attached, which is
// registered and so has its socket; a bus without one answers -EOPNOTSUPP
// rather than calling through an absent table.
int sfp_get_module_info(sfp_bus* bus, ethtool_modinfo* modinfo)
{
    if (!bus->socket_ops || !bus->socket_ops->module_info)
        return -EOPNOTSUPP;
    return bus->socket_ops->module_info(bus->sfp, modinfo);
}

int sfp_get_module_eeprom(sfp_bus* bus, ethtool_eeprom* ee, u8* data)
{
    if (!bus->socket_ops || !bus->socket_ops->module_eeprom)
        return -EOPNOTSUPP;
    return bus->socket_ops->module_eeprom(bus->sfp, ee, data);
}

int sfp_get_module_eeprom_by_page(sfp_bus* bus, const ethtool_module_eeprom* page, netlink_ext_ack* extack)
{
    if (!bus->socket_ops || !bus->socket_ops->module_eeprom_by_page)
        return -EOPNOTSUPP;
    return bus->socket_ops->module_eeprom_by_page(bus->sfp, page, extack);
}

// ---- Socket side ----

sfp_bus* sfp_register_socket(device* dev, void* sfp, const sfp_socket_ops* ops)
{
    // The socket side owns this reference until sfp_unregister_socket drops it. A null return
    // means either a failed allocation or a failed registration, which is undone first.
    sfp_bus* bus = sfp_bus_get(__dev_fwnode(dev));
    if (!bus)
        return nullptr;
    int ret = 0;
    rtnl_lock();
    bus->sfp_dev = dev;
    bus->sfp = sfp;
    bus->socket_ops = ops;
    if (bus->upstream_ops) {
        ret = sfp_register_bus(bus);
        if (ret) {
            bus->sfp_dev = nullptr;
            bus->sfp = nullptr;
            bus->socket_ops = nullptr;
        }
    }
    rtnl_unlock();
    if (ret) {
        sfp_bus_put(bus);
        return nullptr;
    }
    return bus;
}

void sfp_unregister_socket(sfp_bus* bus)
{
    rtnl_lock();
    if (bus->upstream_ops)
        sfp_unregister_bus(bus);
    bus->sfp_dev = nullptr;
    bus->sfp = nullptr;
    bus->socket_ops = nullptr;
    rtnl_unlock();
    sfp_bus_put(bus);
}

int sfp_module_insert(sfp_bus* bus, const sfp_eeprom_id* id, const sfp_quirk* quirk)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    // Stored before the upstream is told, because sfp_parse_support applies this quirk if the
    // handler calls it.
    bus->sfp_quirk = quirk;
    if (ops && ops->module_insert)
        return ops->module_insert(bus->upstream, id);
    return 0;
}

void sfp_module_remove(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->module_remove)
        ops->module_remove(bus->upstream);
    bus->sfp_quirk = nullptr;
}

int sfp_module_start(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->module_start)
        return ops->module_start(bus->upstream);
    return 0;
}

void sfp_module_stop(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->module_stop)
        ops->module_stop(bus->upstream);
}

void sfp_link_up(sfp_bus* bus)
{
    // Link events are not stored: one raised while unregistered is lost, and registration begins
    // with link_down.
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->link_up)
        ops->link_up(bus->upstream);
}

void sfp_link_down(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->link_down)
        ops->link_down(bus->upstream);
}

int sfp_add_phy(sfp_bus* bus, phy_device* phydev)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    // With no registered upstream the PHY is just stored, and sfp_register_bus connects it later.
    // If connect_phy fails, phydev is left as it was.
    if (ops && ops->connect_phy) {
        int ret = ops->connect_phy(bus->upstream, phydev);
        if (ret)
            return ret;
    }
    bus->phydev = phydev;
    return 0;
}

void sfp_remove_phy(sfp_bus* bus)
{
    const sfp_upstream_ops* ops = sfp_get_upstream_ops(bus);
    if (ops && ops->disconnect_phy)
        ops->disconnect_phy(bus->upstream);
    bus->phydev = nullptr;
}

EXPORT_SYMBOL(sfp_add_phy);
EXPORT_SYMBOL(sfp_bus_add_upstream);
EXPORT_SYMBOL(sfp_bus_del_upstream);
EXPORT_SYMBOL(sfp_bus_find_fwnode);
EXPORT_SYMBOL(sfp_bus_put);
EXPORT_SYMBOL(sfp_get_module_eeprom);
EXPORT_SYMBOL(sfp_get_module_eeprom_by_page);
EXPORT_SYMBOL(sfp_get_module_info);
EXPORT_SYMBOL(sfp_link_down);
EXPORT_SYMBOL(sfp_link_up);
EXPORT_SYMBOL(sfp_module_insert);
EXPORT_SYMBOL(sfp_module_remove);
EXPORT_SYMBOL(sfp_module_start);
EXPORT_SYMBOL(sfp_module_stop);
EXPORT_SYMBOL(sfp_register_socket);
EXPORT_SYMBOL(sfp_remove_phy);
EXPORT_SYMBOL(sfp_unregister_socket);
EXPORT_SYMBOL(sfp_upstream_set_signal_rate);
EXPORT_SYMBOL(sfp_upstream_start);
EXPORT_SYMBOL(sfp_upstream_stop);

}  // namespace orvek
