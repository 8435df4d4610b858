// Address configuration's private interfaces.
#pragma once

#include <orvek/ip6_route.h>
#include <orvek/seq_file.h>

namespace orvek {

// The iterator of /proc/net/if_inet6; its private block starts with the
// namespace, as every network /proc file's does.
const seq_operations* if6_proc_seq_ops();

// Invalidates the namespace's cached IPv6 routes once routing runs.
inline void addrconf_flush_route_caches(struct net* net)
{
    if (__fib6_flush_trees)
        __fib6_flush_trees(net);
}

}  // namespace orvek
