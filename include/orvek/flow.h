// Flow keys: what a route lookup is asked about.
//
#pragma once

#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

// The family-independent part of a flow key, as the layer-3 master hooks
// and the policy-rule engine see it: output and input interface indexes
// (input 1 marks locally generated traffic), the layer-3 master index, the
// mark, the tunnel id and the user id. A rule family wraps it in a record
// of its own that also reaches the family's flow.
struct flowi {
    int flowi_oif;
    int flowi_iif;
    int flowi_l3mdev;
    u32 flowi_mark;
    be64 flowi_tun_id;  // 0: none
    u32 flowi_uid;      // kernel user id
};

// The flow key of every IPv6 route lookup, filled by the caller (a socket,
// the receive path, ICMPv6, neighbour discovery) and completed by the
// lookup and source selection (source address). Addresses, label and ports
// in network order; for ICMPv6 the two port bytes hold type and code. The
// first three fields mirror ipv4_flow's so that family-independent code
// (layer-3 masters, policy rules) reads them the same way.
struct flowi6 {
    int flowi6_oif;      // 0 = any
    int flowi6_iif;      // output lookups: 1, the loopback interface
    int flowi6_l3mdev;
    u32 flowi6_mark;
    u8 flowi6_proto;     // next-header value of the upper layer
    u8 flowi6_flags;     // FLOWI_FLAG_*
    u32 flowi6_secid;
    u32 flowi6_uid;      // kernel user id
    u32 mp_hash;         // multipath hash, 0 = not computed yet
    be64 flowi6_tun_id;  // 0: none
    in6_addr daddr;
    in6_addr saddr;
    be32 flowlabel;      // traffic class and flow label as in the header's first word, version bits clear
    union {
        struct {
            be16 fl6_dport;
            be16 fl6_sport;
        };
        struct {
            u8 fl6_icmp_type;
            u8 fl6_icmp_code;
        };
        be32 fl6_gre_key;
    };
};

// The flow key of every IPv4 route lookup: filled by the caller (a socket,
// the receive path, ICMP, the FIB) and completed by the lookup (source,
// output interface). Addresses and ports in network order; for ICMP the
// two port bytes hold type and code.
struct ipv4_flow {
    int flowi4_oif;      // 0 = any
    int flowi4_iif;      // output lookups: 1, the loopback interface
    int flowi4_l3mdev;
    u32 flowi4_mark;
    u8 flowi4_tos;       // bits 0x1C; on entry 0x01 asks for a link-scope route
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;     // FLOWI_FLAG_*
    u32 flowi4_secid;
    u32 flowi4_uid;
    u32 flowi4_multipath_hash;  // 0 = none
    be64 flowi4_tun_id;
    be32 saddr;
    be32 daddr;
    be16 fl4_dport;
    be16 fl4_sport;
};

// A flow key of either family, as the transport's family hooks take it:
// an IPv4 hook reads ip4, an IPv6 hook ip6.
union flowi_any {
    ipv4_flow ip4;
    flowi6 ip6;
};

// The source address need not be local.
constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;
// The next hop is known: cache only in a link-scope gateway's next hop.
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;

struct fib_rule;

// The argument of a policy-rule walk: the family's lookup and its data,
// where the family's action stores its result, the rule that produced it
// (counted unless LOOKUP_F_NOREF), the layer-3 master's table for rules
// that ask for it, and the lookup flags.
constexpr int LOOKUP_F_NOREF = 0x1;
constexpr int FIB_LOOKUP_IGNORE_LINKSTATE = 0x2;
struct rule_lookup_arg {
    void* lookup_ptr;
    const void* lookup_data;
    void* result_ptr;
    fib_rule* matched_rule;
    u32 l3_table;
    int lookup_flags;
};

}  // namespace orvek
