// Registration of switches: their ports parsed from the device tree or
// from platform data, the tree set up once every switch of it has
// registered (routing, CPU ports, switches, ports, conduits, LAG table)
// and torn down in reverse order.
//
// Locking: dsa2_mutex serialises registration, unregistration and
// shutdown; RTNL is taken inside it (never the other way round) for the
// conduit look-up, protocol changes and the conduit set-up.
#include <orvek/export.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_net.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// RTNL for a scope.
struct rtnl_guard {
    rtnl_guard() { rtnl_lock(); }
    ~rtnl_guard() { rtnl_unlock(); }
    rtnl_guard(const rtnl_guard&) = delete;
    rtnl_guard& operator=(const rtnl_guard&) = delete;
};

int dsa_switch_join_tree(dsa_switch* ds, unsigned int tree, unsigned int index);

template <typename Fn> void dsa_tree_for_each_port(dsa_switch_tree* dst, Fn fn)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        fn(&dp);
}

// ---- Ports --------------------------------------------------------------------------------------

dsa_port* dsa_port_touch(dsa_switch* ds, unsigned int index)
{
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports))
        if (dp.ds == ds && dp.index == index)
            return &dp;
    auto* dp = static_cast<dsa_port*>(kzalloc(sizeof(dsa_port), GFP_KERNEL));
    if (!dp)
        return nullptr;
    dp->ds = ds;
    dp->index = index;
    mutex_init(&dp->addr_lists_lock);
    mutex_init(&dp->vlans_lock);
    INIT_LIST_HEAD(&dp->fdbs);
    INIT_LIST_HEAD(&dp->mdbs);
    INIT_LIST_HEAD(&dp->vlans);
    INIT_LIST_HEAD(&dp->list);
    list_add_tail(&dp->list, &ds->dst->ports);
    return dp;
}

int dsa_switch_touch_ports(dsa_switch* ds)
{
    for (unsigned int port = 0; port < ds->num_ports; port++)
        if (!dsa_port_touch(ds, port))
            return -ENOMEM;
    return 0;
}

void dsa_switch_release_ports(dsa_switch* ds)
{
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds)
            continue;
        if (dsa_port_is_cpu(&dp))
            dev_put(dp.netdev);
        for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.fdbs)) {
            dev_info(ds->dev, "Cleaning up unicast address %pM vid %u from port %d\n", a.addr, a.vid, dp.index);
            list_del(&a.list);
            kfree(&a);
        }
        for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.mdbs)) {
            dev_info(ds->dev, "Cleaning up multicast address %pM vid %u from port %d\n", a.addr, a.vid, dp.index);
            list_del(&a.list);
            kfree(&a);
        }
        for (auto& v : list_entries<&dsa_vlan::list>(&dp.vlans)) {
            dev_info(ds->dev, "Cleaning up vid %u from port %d\n", v.vid, dp.index);
            list_del(&v.list);
            kfree(&v);
        }
        list_del(&dp.list);
        kfree(&dp);
    }
}

// ---- Parsing ------------------------------------------------------------------------------------

int dsa_port_parse_cpu(dsa_port* dp, net_device* master, const char* user_protocol)
{
    dsa_switch* ds = dp->ds;
    dsa_switch_tree* dst = ds->dst;
    dsa_tag_protocol mprot = DSA_TAG_PROTO_NONE;
    // A conduit that is itself a user device of another tree: that
    // switch's protocol towards its CPU port.
    if (dsa_slave_dev_check(master)) {
        dsa_port* mdp = dsa_slave_to_port(master);
        dsa_switch* mds = mdp->ds;
        mprot = mds->ops->get_tag_protocol(mds, int(dsa_upstream_port(mds, mdp->index)), DSA_TAG_PROTO_NONE);
    }
    dsa_tag_protocol default_proto = ds->ops->get_tag_protocol(ds, int(dp->index), mprot);
    if (dst->default_proto && dst->default_proto != default_proto) {
        dev_err(ds->dev, "A DSA switch tree can have only one tagging protocol\n");
        return -EINVAL;
    }
    dst->default_proto = default_proto;

    const dsa_device_ops* tag_ops = nullptr;
    if (user_protocol) {
        if (!ds->ops->change_tag_protocol) {
            dev_err(ds->dev, "Tag protocol cannot be modified\n");
            return -EINVAL;
        }
        tag_ops = dsa_tag_driver_get_by_name(user_protocol);
        if (IS_ERR(tag_ops)) {
            dev_warn(ds->dev, "Failed to find a tagging driver for protocol %s, using default\n", user_protocol);
            tag_ops = nullptr;
        }
    }
    if (!tag_ops) {
        tag_ops = dsa_tag_driver_get_by_id(int(default_proto));
        if (IS_ERR(tag_ops)) {
            // A tagger not there yet may come with its module later.
            if (PTR_ERR(tag_ops) == -ENOPROTOOPT)
                return -EPROBE_DEFER;
            dev_warn(ds->dev, "No tagger for this switch\n");
            return int(PTR_ERR(tag_ops));
        }
    }
    if (dst->tag_ops) {
        if (dst->tag_ops != tag_ops) {
            dev_err(ds->dev, "A DSA switch tree can have only one tagging protocol\n");
            dsa_tag_driver_put(tag_ops);
            return -EINVAL;
        }
        // The tree holds one reference per tagger.
        dsa_tag_driver_put(tag_ops);
    } else {
        dst->tag_ops = tag_ops;
    }
    dp->netdev = master;
    dp->type = DSA_PORT_TYPE_CPU;
    dsa_port_set_tag_protocol(dp, dst->tag_ops);
    dp->dst = dst;
    return 0;
}

int dsa_port_parse_of(dsa_port* dp, device_node* dn)
{
    dp->dn = dn;
    if (device_node* ethernet = of_parse_phandle(dn, "ethernet", 0)) {
        net_device* master;
        {
            rtnl_guard r;
            // The port keeps a device reference; the look-up's object
            // reference goes at once.
            master = of_find_net_device_by_node(ethernet);
            dev_hold(master);
            if (master)
                put_device(&master->dev);
        }
        of_node_put(ethernet);
        if (!master)
            return -EPROBE_DEFER;
        const char* user_protocol = nullptr;
        if (of_property_read_string(dn, "dsa-tag-protocol", &user_protocol))
            user_protocol = nullptr;
        int err = dsa_port_parse_cpu(dp, master, user_protocol);
        if (err) {
            dev_put(master);
            dp->netdev = nullptr;
        }
        return err;
    }
    if (of_property_present(dn, "link")) {
        dp->type = DSA_PORT_TYPE_DSA;
        return 0;
    }
    dp->type = DSA_PORT_TYPE_USER;
    const char* name = nullptr;
    if (!of_property_read_string(dn, "label", &name))
        dp->name = name;
    return 0;
}

int dsa_switch_parse_ports_of(dsa_switch* ds, device_node* dn)
{
    device_node* ports = of_get_child_by_name(dn, "ports");
    if (!ports)
        ports = of_get_child_by_name(dn, "ethernet-ports");
    if (!ports) {
        dev_err(ds->dev, "no ports child node found\n");
        return -EINVAL;
    }
    device_node* port;
    for_each_available_child_of_node(ports, port) {
        u32 reg;
        int err = of_property_read_u32(port, "reg", &reg);
        if (err)
            return err;
        if (reg >= ds->num_ports) {
            dev_err(ds->dev, "port %pOF index %u exceeds num_ports (%u)\n", port, reg, ds->num_ports);
            return -EINVAL;
        }
        if ((err = dsa_port_parse_of(dsa_to_port(ds, reg), port)))
            return err;
    }
    return 0;
}

// Trees and the switch's place in one: "dsa,member" = <tree switch>.
int dsa_switch_parse_member_of(dsa_switch* ds, device_node* dn)
{
    u32 m[2] = {0, 0};
    int sz = 0;
    if (of_get_property(dn, "dsa,member", &sz)) {
        if (sz != int(sizeof(m)))
            return -EOVERFLOW;
        if (int err = of_property_read_u32_array(dn, "dsa,member", m, 2))
            return err;
    }
    return dsa_switch_join_tree(ds, m[0], m[1]);
}

int dsa_switch_parse_of(dsa_switch* ds, device_node* dn)
{
    if (int err = dsa_switch_parse_member_of(ds, dn))
        return err;
    if (int err = dsa_switch_touch_ports(ds))
        return err;
    return dsa_switch_parse_ports_of(ds, dn);
}

int dsa_dev_is_net(device* dev, const void*) { return dev->cls && !strcmp(dev->cls->name, "net"); }

// The conduit named by platform data: the device itself when it is a
// network device, else its first child that is.
net_device* dsa_dev_to_net_device(device* dev)
{
    if (dsa_dev_is_net(dev, nullptr)) {
        net_device* nd = to_net_dev(dev);
        dev_hold(nd);
        return nd;
    }
    device* child = device_find_child(dev, nullptr, dsa_dev_is_net);
    if (!child)
        return nullptr;
    net_device* nd = to_net_dev(child);
    dev_hold(nd);
    put_device(child);
    return nd;
}

int dsa_switch_parse(dsa_switch* ds, dsa_chip_data* cd)
{
    ds->cd = cd;
    // Platform data describes switch 0 of tree 0.
    if (int err = dsa_switch_join_tree(ds, 0, 0))
        return err;
    if (int err = dsa_switch_touch_ports(ds))
        return err;
    bool valid_name_found = false;
    for (unsigned int i = 0; i < DSA_MAX_PORTS && i < ds->num_ports; i++) {
        const char* name = cd->port_names[i];
        if (!name)
            continue;
        dsa_port* dp = dsa_to_port(ds, i);
        if (!strcmp(name, "cpu")) {
            net_device* master = cd->netdev[i] ? dsa_dev_to_net_device(cd->netdev[i]) : nullptr;
            if (!master)
                return -EPROBE_DEFER;
            int err = dsa_port_parse_cpu(dp, master, nullptr);
            if (err) {
                dev_put(master);
                dp->netdev = nullptr;
                return err;
            }
        } else if (!strcmp(name, "dsa")) {
            dp->type = DSA_PORT_TYPE_DSA;
        } else {
            dp->type = DSA_PORT_TYPE_USER;
            dp->name = name;
        }
        valid_name_found = true;
    }
    return valid_name_found ? 0 : -EINVAL;
}

// ---- Tree set-up --------------------------------------------------------------------------------

dsa_port* dsa_tree_find_port_by_node(dsa_switch_tree* dst, const device_node* dn)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if (dp.dn == dn)
            return &dp;
    return nullptr;
}

// Adds the link unless it is known; false when it could not be added.
bool dsa_link_touch(dsa_port* dp, dsa_port* link_dp)
{
    dsa_switch_tree* dst = dp->ds->dst;
    for (auto& dl : list_entries<&dsa_link::list>(&dst->rtable))
        if (dl.dp == dp && dl.link_dp == link_dp)
            return true;
    auto* dl = static_cast<dsa_link*>(kzalloc(sizeof(dsa_link), GFP_KERNEL));
    if (!dl)
        return false;
    dl->dp = dp;
    dl->link_dp = link_dp;
    INIT_LIST_HEAD(&dl->list);
    list_add_tail(&dl->list, &dst->rtable);
    return true;
}

// False while a link points at a port not registered yet.
bool dsa_port_setup_routing_table(dsa_port* dp)
{
    if (!dp->dn)
        return true;
    for (int i = 0;; i++) {
        device_node* link = of_parse_phandle(dp->dn, "link", i);
        if (!link)
            return true;
        dsa_port* link_dp = dsa_tree_find_port_by_node(dp->ds->dst, link);
        of_node_put(link);
        if (!link_dp || !dsa_link_touch(dp, link_dp))
            return false;
    }
}

bool dsa_tree_setup_routing_table(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if (dsa_port_is_dsa(&dp) && !dsa_port_setup_routing_table(&dp))
            return false;
    return true;
}

void dsa_tree_teardown_routing_table(dsa_switch_tree* dst)
{
    for (auto& dl : list_entries<&dsa_link::list>(&dst->rtable)) {
        list_del(&dl.list);
        kfree(&dl);
    }
}

dsa_port* dsa_tree_find_first_cpu(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if (dsa_port_is_cpu(&dp))
            return &dp;
    return nullptr;
}

void dsa_switch_assign_cpu(dsa_port* cpu_dp)
{
    dsa_tree_for_each_port(cpu_dp->ds->dst, [&](dsa_port* dp) {
        if (dp->ds == cpu_dp->ds && (dsa_port_is_user(dp) || dsa_port_is_dsa(dp)) && !dp->cpu_dp)
            dp->cpu_dp = cpu_dp;
    });
}

int dsa_tree_setup_cpu_ports(dsa_switch_tree* dst)
{
    for (auto& cpu_dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (!dsa_port_is_cpu(&cpu_dp))
            continue;
        dsa_switch* ds = cpu_dp.ds;
        if (ds->ops->preferred_default_local_cpu_port) {
            dsa_port* preferred = ds->ops->preferred_default_local_cpu_port(ds);
            if (preferred && WARN_ON(!dsa_port_is_cpu(preferred) || preferred->ds != ds))
                preferred = nullptr;
            if (preferred && preferred != &cpu_dp)
                continue;
        }
        dsa_switch_assign_cpu(&cpu_dp);
    }
    dsa_port* first = dsa_tree_find_first_cpu(dst);
    if (!first) {
        pr_err("DSA: tree %d has no CPU port\n", dst->index);
        return -EINVAL;
    }
    dsa_tree_for_each_port(dst, [&](dsa_port* dp) {
        if ((dsa_port_is_user(dp) || dsa_port_is_dsa(dp)) && !dp->cpu_dp)
            dp->cpu_dp = first;
    });
    return 0;
}

void dsa_tree_teardown_cpu_ports(dsa_switch_tree* dst)
{
    dsa_tree_for_each_port(dst, [](dsa_port* dp) {
        if (dsa_port_is_user(dp) || dsa_port_is_dsa(dp))
            dp->cpu_dp = nullptr;
    });
}

int dsa_switch_setup_tag_protocol(dsa_switch* ds)
{
    const dsa_device_ops* tag_ops = ds->dst->tag_ops;
    if (tag_ops->proto != ds->dst->default_proto) {
        // A switch without a CPU port of its own never had its driver's
        // ability checked against the tree's tagger: one that cannot change
        // its protocol fails here as at run time.
        int err = -EOPNOTSUPP;
        if (ds->ops->change_tag_protocol) {
            rtnl_guard r;
            err = ds->ops->change_tag_protocol(ds, tag_ops->proto);
        }
        if (err) {
            dev_err(ds->dev, "Unable to use tag protocol \"%s\": %pe\n", tag_ops->name, ERR_PTR<void>(err));
            return err;
        }
    }
    if (tag_ops->connect)
        if (int err = tag_ops->connect(ds))
            return err;
    if (ds->ops->connect_tag_protocol) {
        if (int err = ds->ops->connect_tag_protocol(ds, tag_ops->proto)) {
            dev_err(ds->dev, "Unable to connect to tag protocol \"%s\": %pe\n", tag_ops->name, ERR_PTR<void>(err));
            if (tag_ops->disconnect)
                tag_ops->disconnect(ds);
            return err;
        }
    }
    return 0;
}

void dsa_switch_teardown_tag_protocol(dsa_switch* ds)
{
    const dsa_device_ops* tag_ops = ds->dst->tag_ops;
    if (tag_ops->disconnect)
        tag_ops->disconnect(ds);
}

int dsa_switch_setup(dsa_switch* ds)
{
    if (ds->setup)
        return 0;
    // Every user port's PHY is on the user MII bus.
    dsa_tree_for_each_port(ds->dst, [&](dsa_port* dp) {
        if (dp->ds == ds && dsa_port_is_user(dp))
            ds->phys_mii_mask |= 1u << dp->index;
    });
    int err = dsa_switch_devlink_alloc(ds);
    if (err)
        return err;
    err = dsa_switch_register_notifier(ds);
    if (err)
        goto devlink_free;
    ds->configure_vlan_while_not_filtering = true;
    err = ds->ops->setup(ds);
    if (err < 0)
        goto unregister_notifier;
    err = dsa_switch_setup_tag_protocol(ds);
    if (err)
        goto teardown;
    if (!ds->slave_mii_bus && ds->ops->phy_read) {
        err = dsa_switch_setup_slave_mii_bus(ds);
        if (err)
            goto teardown_tag;
    }
    dsa_switch_devlink_register(ds);
    ds->setup = true;
    return 0;

teardown_tag:
    dsa_switch_teardown_tag_protocol(ds);
teardown:
    if (ds->ops->teardown)
        ds->ops->teardown(ds);
unregister_notifier:
    dsa_switch_unregister_notifier(ds);
devlink_free:
    dsa_switch_devlink_free(ds);
    return err;
}

void dsa_switch_teardown(dsa_switch* ds)
{
    if (!ds->setup)
        return;
    dsa_switch_devlink_unregister(ds);
    if (ds->slave_mii_bus && ds->ops->phy_read)
        dsa_switch_teardown_slave_mii_bus(ds);
    dsa_switch_teardown_tag_protocol(ds);
    if (ds->ops->teardown)
        ds->ops->teardown(ds);
    dsa_switch_unregister_notifier(ds);
    dsa_switch_devlink_free(ds);
    ds->setup = false;
}

void dsa_tree_teardown_switches(dsa_switch_tree* dst)
{
    dsa_tree_for_each_port(dst, [](dsa_port* dp) { dsa_switch_teardown(dp->ds); });
}

int dsa_tree_setup_switches(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (int err = dsa_switch_setup(dp.ds)) {
            dsa_tree_teardown_switches(dst);
            return err;
        }
    }
    return 0;
}

int dsa_port_setup(dsa_port* dp)
{
    if (dp->setup)
        return 0;
    int err = dsa_port_devlink_setup(dp);
    if (err)
        return err;
    bool link_registered = false, enabled = false;
    switch (dp->type) {
    case DSA_PORT_TYPE_UNUSED:
        dsa_port_disable(dp);
        break;
    case DSA_PORT_TYPE_CPU:
    case DSA_PORT_TYPE_DSA:
        if (dp->dn) {
            err = dsa_shared_port_link_register_of(dp);
            if (err)
                break;
            link_registered = true;
        } else {
            dev_warn(dp->ds->dev, "skipping link registration for %s port %d\n",
                     dsa_port_is_cpu(dp) ? "CPU" : "DSA", dp->index);
        }
        err = dsa_port_enable(dp, nullptr);
        enabled = !err;
        break;
    case DSA_PORT_TYPE_USER:
        if (dp->dn)
            of_get_mac_address(dp->dn, dp->mac);
        err = dsa_slave_create(dp);
        break;
    }
    if (err) {
        if (enabled)
            dsa_port_disable(dp);
        if (link_registered)
            dsa_shared_port_link_unregister_of(dp);
        dsa_port_devlink_teardown(dp);
        return err;
    }
    dp->setup = true;
    return 0;
}

void dsa_port_teardown(dsa_port* dp)
{
    if (!dp->setup)
        return;
    switch (dp->type) {
    case DSA_PORT_TYPE_UNUSED:
        break;
    case DSA_PORT_TYPE_CPU:
    case DSA_PORT_TYPE_DSA:
        dsa_port_disable(dp);
        if (dp->dn)
            dsa_shared_port_link_unregister_of(dp);
        break;
    case DSA_PORT_TYPE_USER:
        if (dp->netdev) {
            dsa_slave_destroy(dp->netdev);
            dp->netdev = nullptr;
        }
        break;
    }
    dsa_port_devlink_teardown(dp);
    dp->setup = false;
}

// A user port that cannot come up lives on as an unused port.
int dsa_port_setup_as_unused(dsa_port* dp)
{
    dp->type = DSA_PORT_TYPE_UNUSED;
    return dsa_port_setup(dp);
}

void dsa_tree_teardown_ports(dsa_switch_tree* dst)
{
    dsa_tree_for_each_port(dst, [](dsa_port* dp) {
        if (dsa_port_is_user(dp) || dsa_port_is_unused(dp))
            dsa_port_teardown(dp);
    });
    // No deferred work may run against a user device that is gone.
    dsa_flush_workqueue();
    dsa_tree_for_each_port(dst, [](dsa_port* dp) {
        if (dsa_port_is_dsa(dp) || dsa_port_is_cpu(dp))
            dsa_port_teardown(dp);
    });
}

int dsa_tree_setup_ports(dsa_switch_tree* dst)
{
    int err = 0;
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (dsa_port_is_cpu(&dp) || dsa_port_is_dsa(&dp))
            if ((err = dsa_port_setup(&dp)))
                goto teardown;
    }
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (dsa_port_is_user(&dp) || dsa_port_is_unused(&dp)) {
            if (dsa_port_setup(&dp) && (err = dsa_port_setup_as_unused(&dp)))
                goto teardown;
        }
    }
    return 0;
teardown:
    dsa_tree_teardown_ports(dst);
    return err;
}


void dsa_tree_teardown_master(dsa_switch_tree* dst)
{
    rtnl_guard r;
    dsa_tree_for_each_port(dst, [&](dsa_port* dp) {
        if (!dsa_port_is_cpu(dp))
            return;
        net_device* master = dp->netdev;
        // Switches see their conduit go before it stops carrying DSA.
        dsa_tree_master_admin_state_change(dst, master, false);
        dsa_master_teardown(master);
    });
}

int dsa_tree_setup_master(dsa_switch_tree* dst)
{
    rtnl_guard r;
    int err = 0;
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (!dsa_port_is_cpu(&dp))
            continue;
        net_device* master = dp.netdev;
        if ((err = dsa_master_setup(master, &dp))) {
            // Undo the conduits set up so far.
            for (auto& done : list_entries<&dsa_port::list>(&dst->ports)) {
                if (&done == &dp)
                    break;
                if (dsa_port_is_cpu(&done)) {
                    dsa_tree_master_admin_state_change(dst, done.netdev, false);
                    dsa_master_teardown(done.netdev);
                }
            }
            return err;
        }
        dsa_tree_master_admin_state_change(dst, master, dsa_master_admin_up(master));
        dsa_tree_master_oper_state_change(dst, master,
                                          master->operstate == IF_OPER_UP || master->operstate == IF_OPER_UNKNOWN);
    }
    return 0;
}

int dsa_tree_setup_lags(dsa_switch_tree* dst)
{
    unsigned int len = 0;
    dsa_tree_for_each_port(dst, [&](dsa_port* dp) {
        if (dp->ds->num_lag_ids > len)
            len = dp->ds->num_lag_ids;
    });
    if (!len)
        return 0;
    dst->lags = static_cast<dsa_lag**>(kcalloc(len, sizeof(dsa_lag*), GFP_KERNEL));
    if (!dst->lags)
        return -ENOMEM;
    dst->lags_len = len;
    return 0;
}

void dsa_tree_teardown_lags(dsa_switch_tree* dst)
{
    kfree(dst->lags);
    dst->lags = nullptr;
    dst->lags_len = 0;
}

int dsa_tree_setup(dsa_switch_tree* dst)
{
    if (dst->setup) {
        pr_err("DSA: tree %d already setup! Disjoint trees?\n", dst->index);
        return -EEXIST;
    }
    // Not every switch of the tree is there yet: the last one sets it up.
    if (!dsa_tree_setup_routing_table(dst))
        return 0;
    int err = dsa_tree_setup_cpu_ports(dst);
    if (err)
        goto teardown_rtable;
    if ((err = dsa_tree_setup_switches(dst)))
        goto teardown_cpu_ports;
    if ((err = dsa_tree_setup_ports(dst)))
        goto teardown_switches;
    if ((err = dsa_tree_setup_master(dst)))
        goto teardown_ports;
    if ((err = dsa_tree_setup_lags(dst)))
        goto teardown_master;
    dst->setup = true;
    pr_info("DSA: tree %d setup\n", dst->index);
    return 0;

teardown_master:
    dsa_tree_teardown_master(dst);
teardown_ports:
    dsa_tree_teardown_ports(dst);
teardown_switches:
    dsa_tree_teardown_switches(dst);
teardown_cpu_ports:
    dsa_tree_teardown_cpu_ports(dst);
teardown_rtable:
    dsa_tree_teardown_routing_table(dst);
    return err;
}

void dsa_tree_teardown(dsa_switch_tree* dst)
{
    if (!dst->setup)
        return;
    dsa_tree_teardown_lags(dst);
    dsa_tree_teardown_master(dst);
    dsa_tree_teardown_ports(dst);
    dsa_tree_teardown_switches(dst);
    dsa_tree_teardown_cpu_ports(dst);
    dsa_tree_teardown_routing_table(dst);
    pr_info("DSA: tree %d torn down\n", dst->index);
    dst->setup = false;
}

// The phylink slots of ops must be empty when the driver hands its own MAC
// operations.
bool dsa_switch_phylink_conflict(const dsa_switch* ds)
{
    const dsa_switch_ops* ops = ds->ops;
    return ds->phylink_mac_ops && (ops->adjust_link || ops->phylink_mac_select_pcs || ops->phylink_mac_prepare ||
                                   ops->phylink_mac_config || ops->phylink_mac_finish ||
                                   ops->phylink_mac_link_down || ops->phylink_mac_link_up);
}

int dsa_switch_probe(dsa_switch* ds)
{
    if (!ds->dev)
        return -ENODEV;
    device_node* np = ds->dev->of_node;
    auto* pdata = static_cast<dsa_chip_data*>(ds->dev->platform_data);
    if (!ds->num_ports)
        return -EINVAL;
    if (dsa_switch_phylink_conflict(ds))
        return -EINVAL;
    int err;
    if (np)
        err = dsa_switch_parse_of(ds, np);
    else if (pdata)
        err = dsa_switch_parse(ds, pdata);
    else
        err = -ENODEV;
    if (err) {
        if (ds->dst)
            dsa_switch_release_ports(ds);
        return err;
    }
    dsa_switch_tree* dst = ds->dst;
    dsa_tree_get(dst);
    err = dsa_tree_setup(dst);
    if (err) {
        dsa_switch_release_ports(ds);
        dsa_tree_put(dst);
    }
    return err;
}

void dsa_switch_remove(dsa_switch* ds)
{
    dsa_switch_tree* dst = ds->dst;
    dsa_tree_teardown(dst);
    dsa_switch_release_ports(ds);
    ds->dst = nullptr;
    dsa_tree_put(dst);
}

// The switch's tree (touched) and its index in it; the tree reference is
// the caller's to drop.
int dsa_switch_join_tree(dsa_switch* ds, unsigned int tree, unsigned int index)
{
    dsa_switch_tree* dst = dsa_tree_touch(tree);
    if (!dst)
        return -ENOMEM;
    ds->dst = dst;
    ds->index = index;
    if (dsa_switch_find(int(tree), int(index))) {
        dev_err(ds->dev, "A DSA switch with index %d already exists in tree %d\n", index, tree);
        return -EEXIST;
    }
    if (index > dst->last_switch)
        dst->last_switch = index;
    return 0;
}

}  // namespace

int dsa_register_switch(dsa_switch* ds)
{
    mutex_guard guard(&dsa2_mutex);
    dsa_switch_tree* touched = nullptr;
    int err = dsa_switch_probe(ds);
    touched = ds->dst;
    // The reference of the parse goes in every case: a registered switch
    // holds exactly the one its set-up took.
    if (touched)
        dsa_tree_put(touched);
    if (err)
        ds->dst = nullptr;
    return err;
}
EXPORT_SYMBOL(dsa_register_switch);

void dsa_unregister_switch(dsa_switch* ds)
{
    mutex_guard guard(&dsa2_mutex);
    dsa_switch_remove(ds);
}
EXPORT_SYMBOL(dsa_unregister_switch);

void dsa_switch_shutdown(dsa_switch* ds)
{
    mutex_guard guard(&dsa2_mutex);
    if (!ds->setup)
        return;
    rtnl_guard r;
    LIST_HEAD(close_list);
    dsa_tree_for_each_port(ds->dst, [&](dsa_port* dp) {
        if (dp->ds == ds && dsa_port_is_user(dp) && dp->netdev)
            list_add(&dp->netdev->close_list, &close_list);
    });
    dev_close_many(&close_list, true);
    dsa_tree_for_each_port(ds->dst, [&](dsa_port* dp) {
        if (dp->ds != ds || !dsa_port_is_user(dp) || !dp->netdev)
            return;
        net_device* master = dsa_port_to_master(dp);
        netif_device_detach(dp->netdev);
        if (netdev_has_upper_dev(master, dp->netdev))
            netdev_upper_dev_unlink(master, dp->netdev);
    });
    dsa_tree_for_each_port(ds->dst, [&](dsa_port* dp) {
        if (dp->ds != ds || !dsa_port_is_cpu(dp))
            return;
        // The conduit stops delivering to DSA; its reference goes.
        dp->netdev->dsa_ptr = nullptr;
        dev_put(dp->netdev);
    });
}
EXPORT_SYMBOL(dsa_switch_shutdown);

}  // namespace orvek
