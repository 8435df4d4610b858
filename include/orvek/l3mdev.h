// Layer-3 master devices: a master owns a routing table and its slaves
// route through it. The routing layers ask these hooks which master a
// device belongs to and which table to use; with no master registered they
// answer 0 (no master, no table) and no route.
//
// The lookups run under the caller's RCU read side; the table-lookup slot
// is read and written under its own lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct net;
struct net_device;
struct sk_buff;

// The master types; only the virtual routing domain has a lookup slot.
enum l3mdev_type { L3MDEV_TYPE_UNSPEC = 0, L3MDEV_TYPE_VRF = 1 };

// A master's operations.
struct l3mdev_ops {
    u32 (*l3mdev_fib_table)(const net_device* dev);
    sk_buff* (*l3mdev_l3_rcv)(net_device* dev, sk_buff* skb, u16 proto);
    sk_buff* (*l3mdev_l3_out)(net_device* dev, struct sock* sk, sk_buff* skb, u16 proto);
    dst_entry* (*l3mdev_link_scope_lookup)(const net_device* dev, flowi6* fl6);
};

// The interface index of the master that owns a table, or a negative error.
using lookup_by_table_id_t = int (*)(struct net* net, u32 table_id);

ORVEK_C_BEGIN
// 0; -EINVAL for a type other than L3MDEV_TYPE_VRF; -EBUSY when a
// function is registered already.
int l3mdev_table_lookup_register(l3mdev_type l3type, lookup_by_table_id_t fn);
// Clears the slot when fn is the one registered for the type.
void l3mdev_table_lookup_unregister(l3mdev_type l3type, lookup_by_table_id_t fn);
// The registered function's answer; -EINVAL without one.
int l3mdev_ifindex_lookup_by_table_id(l3mdev_type l3type, struct net* net, u32 table_id);
// The index of the master of dev (its own for a master), or 0.
int l3mdev_master_ifindex_rcu(const net_device* dev);
// The layer-3 master of dev: dev itself when it is one, its upper master
// when it is enslaved, else null (RCU).
net_device* l3mdev_master_dev_rcu(net_device* dev);
// The first layer-3 master above the device with that index, or 0.
int l3mdev_master_upper_ifindex_by_index_rcu(struct net* net, int ifindex);
// Whether the device with that index is a layer-3 master (takes the RCU
// read side itself).
bool netif_index_is_l3_master(struct net* net, int ifindex);
// The index of the master of the device with that index (its own for a
// master), or 0 (takes the RCU read side itself).
int l3mdev_master_ifindex_by_index(struct net* net, int ifindex);
// The master's table for dev, or 0.
u32 l3mdev_fib_table_rcu(const net_device* dev);
u32 l3mdev_fib_table_by_index(struct net* net, int ifindex);
// The master's link-scope route for the flow's output interface, or null.
dst_entry* l3mdev_link_scope_lookup(struct net* net, flowi6* fl6);
// The receive hook of the packet's device's master (family proto): the
// packet to go on with, or null when the master consumed it (RCU).
sk_buff* l3mdev_l3_rcv(sk_buff* skb, u16 proto);
// The output hook of the master of the packet's route device, when that
// device is a slave: the packet to go on with, or null when consumed.
sk_buff* l3mdev_l3_out(struct sock* sk, sk_buff* skb, u16 proto);
// Fills the flow's master index from its output or input device.
void l3mdev_update_flow(struct net* net, flowi* fl);
// 1 when the flow's master index names a master with a table (arg->l3_table
// is then set), else 0.
int l3mdev_fib_rule_match(struct net* net, flowi* fl, rule_lookup_arg* arg);
ORVEK_C_END

}  // namespace orvek
