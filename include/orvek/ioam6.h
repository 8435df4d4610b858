// In-situ OAM over IPv6: the pre-allocated trace option of hop-by-hop
// headers, the namespaces and schemas a node fills traces from, and the
// "IOAM6" generic netlink family.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/rhashtable.h>
#include <orvek/seg6_ioam6_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct sk_buff;

// The IOAM option after its option type and length: a reserved byte and
// the IOAM option type (0 = pre-allocated trace).
struct ioam6_hdr {
    u8 opt_type;
    u8 opt_len;
    u8 reserved;
    u8 type;
};
static_assert(sizeof(ioam6_hdr) == 4);
constexpr u8 IOAM6_TYPE_PREALLOC = 0;

// The pre-allocated trace header: namespace id; byte 2 holds NodeLen (high
// 5 bits) and the overflow flag (bit 2); byte 3 the remaining length (low 7
// bits); the 24-bit trace type in the upper three bytes of type; then the
// data area, newest node first. Packed: the option's place in the header
// leaves the trace on a two-byte boundary.
struct __packed ioam6_trace_hdr {
    be16 namespace_id;
    u8 nodelen_flags;
    u8 remlen_flags;
    be32 type;
    u8 data[];
};
static_assert(sizeof(ioam6_trace_hdr) == 8);

inline unsigned ioam6_trace_nodelen(const ioam6_trace_hdr* t) { return t->nodelen_flags >> 3; }
inline bool ioam6_trace_overflow(const ioam6_trace_hdr* t) { return t->nodelen_flags & 0x04; }
inline void ioam6_trace_set_overflow(ioam6_trace_hdr* t) { t->nodelen_flags |= 0x04; }
inline unsigned ioam6_trace_remlen(const ioam6_trace_hdr* t) { return t->remlen_flags & 0x7f; }
inline void ioam6_trace_set_remlen(ioam6_trace_hdr* t, unsigned remlen)
{
    t->remlen_flags = u8((t->remlen_flags & 0x80) | (remlen & 0x7f));
}

struct ioam6_schema;

// One IOAM namespace of a network namespace (freed after a grace period).
struct ioam6_namespace {
    rhash_head head;
    rcu_head rcu;
    ioam6_schema* schema;  // RCU-published
    be16 id;
    be32 data;        // 0xffffffff: none
    be64 data_wide;   // all ones: none
};

// One schema: hdr = (len / 4) << 24 | id, then len bytes of data.
struct ioam6_schema {
    rhash_head head;
    rcu_head rcu;
    ioam6_namespace* ns;  // RCU-published
    u32 id;
    int len;
    be32 hdr;
    u8 data[];
};

// The per-namespace IOAM data; every change under lock.
struct ioam6_pernet_data {
    mutex lock;
    rhashtable namespaces;
    rhashtable schemas;
};

// The "IOAM6" family's attributes, commands and request limits are the
// user-visible ones of <orvek/seg6_ioam6_abi.h>.
constexpr int IOAM6_ATTR_MAX = 7;

ORVEK_C_BEGIN
// The namespace record of that id (network order), under RCU, or null.
struct ioam6_namespace* ioam6_namespace(struct net* net, be16 id);
// Node length in 4-byte units for a trace type (24 bits in the upper three
// bytes of trace_type).
u8 ioam6_trace_compute_nodelen(u32 trace_type);
// Writes this node's data into the trace (the packet is writable, routed,
// and the option's NodeLen checked).
void ioam6_fill_trace_data(sk_buff* skb, struct ioam6_namespace* ns, ioam6_trace_hdr* trace, bool is_input);
int ioam6_init();
void ioam6_exit();
ORVEK_C_END

}  // namespace orvek
