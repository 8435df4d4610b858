// Netfilter queueing: the one queue handler that takes packets out of a hook
// walk (the queue verdict), the entry that carries a queued packet, and the
// re-injection that resumes the walk with the handler's verdict.
//
// Locking: the handler pointer is set and cleared with plain stores and read
// under RCU; an entry belongs to the handler from a successful queueing
// until it hands it back to nf_reinject.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/netfilter.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct net_device;
struct sk_buff;

// One queued packet; the route keys follow the fixed part.
struct nf_queue_entry {
    list_head list;
    sk_buff* skb;
    unsigned int id;           // set by the handler
    unsigned int hook_index;   // the index of the hook that queued it
    net_device* physin;        // bridge input port (reference held)
    net_device* physout;       // bridge output port (reference held)
    net_device* skb_dev;       // the device the buffer was on (reference held)
    nf_hook_state state;       // its devices and socket referenced
    u16 size;                  // of the whole entry
    u8 route_key[];            // IPv4: 16 bytes, IPv6: 36 bytes
};

// The IPv4 local-output route keys.
struct ip_rt_info {
    be32 daddr;
    be32 saddr;
    u8 tos;
    u32 mark;
};

struct nf_queue_handler {
    // 0 or a negative error (-ESRCH: nobody listens on this queue).
    int (*outfn)(nf_queue_entry* entry, unsigned int queuenum);
    // Drops the packets queued from hooks of the namespace.
    void (*nf_hook_drop)(struct net* net);
};

ORVEK_C_BEGIN
void nf_register_queue_handler(const nf_queue_handler* qh);
void nf_unregister_queue_handler();
// Queues with queue number verdict >> 16: 0 (queued, or dropped and
// freed), or 1 when nobody listens and the verdict has the bypass flag.
int nf_queue(sk_buff* skb, nf_hook_state* state, unsigned int index, unsigned int verdict);
void nf_queue_nf_hook_drop(struct net* net);
// Resumes processing with the handler's verdict and frees the entry.
void nf_reinject(nf_queue_entry* entry, unsigned int verdict);
// Takes the references an entry holds: false when its socket is dying.
bool nf_queue_entry_get_refs(nf_queue_entry* entry);
void nf_queue_entry_free(nf_queue_entry* entry);
ORVEK_C_END

}  // namespace orvek
