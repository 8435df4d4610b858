// Flow keys: what a route lookup is asked about.
//
// TODO(interim): the keys carry only the interface fields the layer-3
// master hooks read and write, and the rule-lookup argument only its table,
// until the routing layers' own records exist.
#pragma once

#include <orvek/types.h>

namespace orvek {

// An IPv4 flow: output and input interface indexes (input 1 marks locally
// generated traffic) and the layer-3 master index.
struct flowi {
    int flowi_oif;
    int flowi_iif;
    int flowi_l3mdev;
};

// An IPv6 flow.
struct flowi6 {
    int flowi6_oif;
    int flowi6_iif;
    int flowi6_l3mdev;
};

// What a policy-rule match hands back to the lookup: the table to use.
struct fib_lookup_arg {
    u32 table;
};

}  // namespace orvek
