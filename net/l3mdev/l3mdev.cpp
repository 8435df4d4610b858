// The layer-3 master hooks. No driver of this system registers a master, so
// every device answers "no master": index 0, table 0, no route, and the
// routing layers behave as without masters.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

// Finds the layer-3 master that governs a device and passes table lookups, flow set-up and packets
// on to that master's l3mdev_ops. The per-device calls fall back to 0, null or the unchanged
// buffer when the master, its ops record or the wanted callback is absent. Functions whose names
// end in _rcu rely on the caller's RCU read section, while the by-index, flow and rule lookups
// without that suffix open their own. Separate from all this, one function pointer guarded by
// l3mdev_lock serves lookups by table id.
constinit spinlock_t l3mdev_lock = {};
constinit lookup_by_table_id_t l3mdev_lookup_vrf = nullptr;  // under l3mdev_lock

// The master of dev: itself when it is one, its master upper device for a
// slave, else none.
const net_device* l3mdev_master_of(const net_device* dev)
{
    if (netif_is_l3_master(dev))
        return dev;
    if (netif_is_l3_slave(dev))
        return netdev_master_upper_dev_get_rcu(const_cast<net_device*>(dev));
    return nullptr;
}

}  // namespace

int l3mdev_table_lookup_register(l3mdev_type l3type, lookup_by_table_id_t fn)
{
    if (l3type != L3MDEV_TYPE_VRF)
        return -EINVAL;
    spin_guard g(&l3mdev_lock);
    // The slot is never overwritten: a second registration fails even with the same function, so
    // the holder must unregister first.
    if (l3mdev_lookup_vrf)
        return -EBUSY;
    l3mdev_lookup_vrf = fn;
    return 0;
}

void l3mdev_table_lookup_unregister(l3mdev_type l3type, lookup_by_table_id_t fn)
{
    if (l3type != L3MDEV_TYPE_VRF)
        return;
    spin_guard g(&l3mdev_lock);
    // The comparison keeps a caller whose own registration ended in -EBUSY from clearing the
    // holder's function.
    if (l3mdev_lookup_vrf == fn)
        l3mdev_lookup_vrf = nullptr;
}

int l3mdev_ifindex_lookup_by_table_id(l3mdev_type l3type, struct net* net, u32 table_id)
{
    if (l3type != L3MDEV_TYPE_VRF)
        return -EINVAL;
    lookup_by_table_id_t fn;
    {
        spin_guard g(&l3mdev_lock);
        fn = l3mdev_lookup_vrf;
    }
    // An empty slot gives the same -EINVAL as a wrong type, so a caller cannot tell the two apart.
    return fn ? fn(net, table_id) : -EINVAL;
}

int l3mdev_master_ifindex_rcu(const net_device* dev)
{
    if (!dev)
        return 0;
    const net_device* master = l3mdev_master_of(dev);
    return master ? master->ifindex : 0;
}

net_device* l3mdev_master_dev_rcu(net_device* dev)
{
    return dev ? const_cast<net_device*>(l3mdev_master_of(dev)) : nullptr;
}

int l3mdev_master_upper_ifindex_by_index_rcu(struct net* net, int ifindex)
{
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    // Climbs any number of levels, where l3mdev_master_of looks at most one up. For port 3 in
    // bridge 5 under master 9 the result is 9; a chain that ends without a master, or an unknown
    // index, gives 0.
    while (dev && !netif_is_l3_master(dev))
        dev = netdev_master_upper_dev_get_rcu(dev);
    return dev ? dev->ifindex : 0;
}

bool netif_index_is_l3_master(struct net* net, int ifindex)
{
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    return dev && netif_is_l3_master(dev);
}

int l3mdev_master_ifindex_by_index(struct net* net, int ifindex)
{
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    return dev ? l3mdev_master_ifindex_rcu(dev) : 0;
}

u32 l3mdev_fib_table_rcu(const net_device* dev)
{
    if (!dev)
        return 0;
    const net_device* master = l3mdev_master_of(dev);
    if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_fib_table)
        return master->l3mdev_ops->l3mdev_fib_table(master);
    return 0;
}

u32 l3mdev_fib_table_by_index(struct net* net, int ifindex)
{
    // Index 0 means no interface, so the device lookup is skipped and the answer is the same 0 as
    // for a device without a master.
    if (!ifindex)
        return 0;
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    return dev ? l3mdev_fib_table_rcu(dev) : 0;
}

dst_entry* l3mdev_link_scope_lookup(struct net* net, flowi6* fl6)
{
    if (!fl6->flowi6_oif)
        return nullptr;
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
    const net_device* master = dev ? l3mdev_master_of(dev) : nullptr;
    if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_link_scope_lookup)
        return master->l3mdev_ops->l3mdev_link_scope_lookup(master, fl6);
    return nullptr;
}

void l3mdev_update_flow(struct net* net, flowi* fl)
{
    rcu_read_guard g;
    if (fl->flowi_oif) {
        net_device* dev = dev_get_by_index_rcu(net, fl->flowi_oif);
        if (dev) {
            // A value the caller has already set is kept. With output interface 3 enslaved to
            // master 9, flowi_l3mdev becomes 9 and flowi_oif stays 3; with output interface 9
            // itself, flowi_l3mdev becomes 9 and flowi_oif is cleared.
            if (!fl->flowi_l3mdev)
                fl->flowi_l3mdev = l3mdev_master_ifindex_rcu(dev);
            // A master's own table directs the lookup, not the interface.
            if (netif_is_l3_master(dev))
                fl->flowi_oif = 0;
            // A known output interface settles the matter, even when it has no master; the input
            // interface counts only if the output index is 0 or unknown.
            return;
        }
    }
    // Index 1 is the loopback device: locally generated traffic.
    if (fl->flowi_iif > 1 && !fl->flowi_l3mdev) {
        net_device* dev = dev_get_by_index_rcu(net, fl->flowi_iif);
        if (dev)
            fl->flowi_l3mdev = l3mdev_master_ifindex_rcu(dev);
    }
}

int l3mdev_fib_rule_match(struct net* net, flowi* fl, rule_lookup_arg* arg)
{
    if (!fl->flowi_l3mdev)
        return 0;
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, fl->flowi_l3mdev);
    if (dev && netif_is_l3_master(dev) && dev->l3mdev_ops && dev->l3mdev_ops->l3mdev_fib_table) {
        // l3_table is written only on a match, so the caller may read it only after a return of 1.
        arg->l3_table = dev->l3mdev_ops->l3mdev_fib_table(dev);
        return 1;
    }
    return 0;
}

sk_buff* l3mdev_l3_rcv(sk_buff* skb, u16 proto)
{
    net_device* master = const_cast<net_device*>(l3mdev_master_of(skb->dev));
    // The callback's result replaces skb, so the caller must go on with the returned pointer and
    // not with the one it passed in.
    if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_l3_rcv)
        skb = master->l3mdev_ops->l3mdev_l3_rcv(master, skb, proto);
    return skb;
}

sk_buff* l3mdev_l3_out(struct sock* sk, sk_buff* skb, u16 proto)
{
    net_device* dev = skb_dst(skb)->device;
    if (!dev || !netif_is_l3_slave(dev))
        return skb;
    rcu_read_lock();
    net_device* master = netdev_master_upper_dev_get_rcu(dev);
    if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_l3_out)
        skb = master->l3mdev_ops->l3mdev_l3_out(master, sk, skb, proto);
    rcu_read_unlock();
    return skb;
}

}  // namespace orvek
