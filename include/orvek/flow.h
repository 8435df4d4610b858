// Flow keys: what a route lookup is asked about.
//
// TODO(interim): the keys carry only the fields the layer-3 master hooks
// and the policy rules read and write, until the routing layers' own
// records exist.
#pragma once

#include <orvek/types.h>

namespace orvek {

// An IPv4 flow: output and input interface indexes (input 1 marks locally
// generated traffic) and the layer-3 master index.
struct flowi {
    int flowi_oif;
    int flowi_iif;
    int flowi_l3mdev;
    u32 flowi_mark;
    be64 flowi_tun_id;  // 0: none
    u32 flowi_uid;      // kernel user id
};

// An IPv6 flow.
struct flowi6 {
    int flowi6_oif;
    int flowi6_iif;
    int flowi6_l3mdev;
};

struct fib_rule;

// The argument of a policy-rule walk: the family's lookup and its data,
// where the family's action stores its result, the rule that produced it
// (counted unless FIB_LOOKUP_NOREF), the layer-3 master's table for rules
// that ask for it, and the lookup flags.
constexpr int FIB_LOOKUP_NOREF = 0x1;
constexpr int FIB_LOOKUP_IGNORE_LINKSTATE = 0x2;
struct fib_lookup_arg {
    void* lookup_ptr;
    const void* lookup_data;
    void* result;
    fib_rule* rule;
    u32 table;
    int flags;
};

}  // namespace orvek
