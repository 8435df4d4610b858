// The device core's own helpers shared between its files, and the state its
// tests look at.
#pragma once

#include <orvek/netdevice.h>

namespace orvek {

ORVEK_C_BEGIN
// The name hash bucket of a name in a namespace: the salted name hash over
// at most 16 characters, reduced to 8 bits by the golden-ratio multiply.
hlist_head* dev_name_hash(struct net* net, const char* name);
// Hashes and unhashes a name node (RTNL).
void netdev_name_node_add(struct net* net, netdev_name_node* name_node);
void netdev_name_node_del(netdev_name_node* name_node);
netdev_name_node* netdev_name_node_head_alloc(net_device* dev);
void netdev_name_node_free(netdev_name_node* name_node);
// Frees every alternative name of a device (they are already unhashed).
void netdev_name_node_alt_flush(net_device* dev);
// The registration and unregistration replays of one block for one device.
int call_netdevice_register_notifiers(notifier_block* nb, net_device* dev);
void call_netdevice_unregister_notifiers(notifier_block* nb, net_device* dev);
// A notifier block call on one device outside the chains (replays).
int call_netdevice_notifier(notifier_block* nb, unsigned long val, net_device* dev);
ORVEK_C_END

}  // namespace orvek
