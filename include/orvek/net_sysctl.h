// The tables under /proc/sys/net: registration of a networking subsystem's
// table in a namespace's own set, and the start-up of the "net" root.
//
// Every network namespace has a set of its own; a task sees the set of its
// own namespace only. Registration and removal may sleep and run in process
// context (the namespace set-up of net_namespace.h calls them under
// pernet_ops_rwsem).
#pragma once

#include <orvek/compiler.h>
#include <orvek/sysctl.h>

namespace orvek {

struct net;

ORVEK_C_BEGIN
// net.core.fb_tunnels_only_for_init_net: 0 fallback tunnel devices in every
// namespace, 1 only in the initial one, 2 in none ("fb_tunnels=" sets it).
extern int sysctl_fb_tunnels_only_for_init_net;
// net.core.devconf_inherit_init_net: where a new namespace's device
// settings come from (0 to 3).
extern int sysctl_devconf_inherit_init_net;

// Registers the first table_size entries of table (fewer when a nameless
// entry comes first) at path in the namespace's set. In a namespace other
// than the initial one, an entry anybody may write whose data lies in the
// kernel's or a module's global data is logged and made read-only. The
// header, or null (out of memory, bad table, name taken).
ctl_table_header* register_net_sysctl_sz(struct net* net, const char* path, ctl_table* table, size_t table_size);
// Removes a registration (null is ignored).
void unregister_net_sysctl_table(ctl_table_header* header);
// The root's start-up (the socket layer's): the "net" directory and the
// per-namespace sets. 0, -ENOMEM or the per-namespace registration's error.
int net_sysctl_init();
ORVEK_C_END

template <size_t N>
inline ctl_table_header* register_net_sysctl(struct net* net, const char* path, ctl_table (&table)[N])
{
    return register_net_sysctl_sz(net, path, table, N);
}

}  // namespace orvek
