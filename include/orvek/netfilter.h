// The netfilter hook core: hook points per namespace (IPv4, IPv6, ARP,
// bridge) and per device (netdev ingress and egress), registration by
// priority, the walk a packet path makes when a point has hooks, and the
// forwarding calls to the optional connection-tracking hook record.
//
// Locking: every change of a head happens under the hook registration
// mutex (may sleep) and is published with a release store; packet paths
// read heads and walk arrays under RCU, and replaced arrays are freed after
// a grace period.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct net_device;
struct nf_conn;
struct nf_conntrack;
struct nf_conntrack_tuple;
struct ctl_table;
struct dst_entry;
struct sk_buff;
struct static_key;
struct sock;

// Protocol families of hook points.
enum : u8 {
    NFPROTO_UNSPEC = 0,
    NFPROTO_INET = 1,
    NFPROTO_IPV4 = 2,
    NFPROTO_ARP = 3,
    NFPROTO_NETDEV = 5,
    NFPROTO_BRIDGE = 7,
    NFPROTO_IPV6 = 10,
    NFPROTO_NUMPROTO = 11,
};

// Hook numbers of the IP families (and of bridge), ARP and netdev.
enum : unsigned {
    NF_INET_PRE_ROUTING = 0,
    NF_INET_LOCAL_IN = 1,
    NF_INET_FORWARD = 2,
    NF_INET_LOCAL_OUT = 3,
    NF_INET_POST_ROUTING = 4,
    NF_INET_NUMHOOKS = 5,
    NF_INET_INGRESS = NF_INET_NUMHOOKS,
};
enum : unsigned { NF_ARP_IN = 0, NF_ARP_OUT = 1, NF_ARP_FORWARD = 2, NF_ARP_NUMHOOKS = 3 };
enum : unsigned { NF_NETDEV_INGRESS = 0, NF_NETDEV_EGRESS = 1 };

// Verdicts: the low 8 bits; a drop carries a positive error in the upper 16
// bits, a queue verdict its queue number, with bit 15 the bypass flag.
constexpr unsigned NF_DROP = 0;
constexpr unsigned NF_ACCEPT = 1;
constexpr unsigned NF_STOLEN = 2;
constexpr unsigned NF_QUEUE = 3;
constexpr unsigned NF_REPEAT = 4;
constexpr unsigned NF_STOP = 5;
constexpr unsigned NF_VERDICT_MASK = 0x000000ff;
constexpr unsigned NF_VERDICT_FLAG_QUEUE_BYPASS = 0x00008000;
constexpr unsigned NF_VERDICT_QMASK = 0xffff0000;
constexpr unsigned NF_VERDICT_QBITS = 16;
constexpr unsigned NF_VERDICT_BITS = 16;
constexpr unsigned NF_DROP_ERR(int err) { return (unsigned(-err) << 16) | NF_DROP; }
constexpr unsigned NF_QUEUE_NR(unsigned x) { return ((x << 16) & NF_VERDICT_QMASK) | NF_QUEUE; }

// At most this many entries in one array.
constexpr unsigned MAX_HOOK_COUNT = 1024;

// Built on the stack by a packet path and passed to every hook.
struct nf_hook_state {
    u8 hook;
    u8 pf;
    net_device* in;
    net_device* out;
    sock* sk;
    struct net* net;
    int (*okfn)(struct net* net, sock* sk, sk_buff* skb);
};

using nf_hookfn = unsigned int(void* priv, sk_buff* skb, const nf_hook_state* state);

// A BPF program is registered as a hook of kind BPF by its netfilter link
// (bpf_nf_link_attach, net/netfilter/nf_bpf_link.cpp).
enum nf_hook_ops_type : u8 {
    NF_HOOK_OP_UNDEFINED = 0,
    NF_HOOK_OP_NF_TABLES = 1,
    NF_HOOK_OP_BPF = 2,
};

// The registration record; the registrant keeps it alive while registered.
struct nf_hook_ops {
    nf_hookfn* hook;
    net_device* dev;
    void* priv;
    u8 pf;
    nf_hook_ops_type hook_ops_type;
    unsigned int hooknum;
    int priority;  // lower runs first
};

struct nf_hook_entry {
    nf_hookfn* hook;
    void* priv;
};

// The run-order entries, then (behind them) the ops pointers and the
// deferred-free record; see nf_hook_entries_get_hook_ops.
struct nf_hook_entries {
    u16 num_hook_entries;
    nf_hook_entry hooks[];
};

// The ops pointers of an array, one per entry, behind the entries.
inline const nf_hook_ops** nf_hook_entries_get_hook_ops(const nf_hook_entries* e)
{
    unsigned n = e->num_hook_entries;
    const nf_hook_entry* hook = &e->hooks[n];
    return reinterpret_cast<const nf_hook_ops**>(const_cast<nf_hook_entry*>(hook));
}

inline int nf_hook_entry_hookfn(const nf_hook_entry* entry, sk_buff* skb, nf_hook_state* state)
{
    return int(entry->hook(entry->priv, skb, state));
}

inline void nf_hook_state_init(nf_hook_state* p, unsigned int hook, u8 pf, net_device* indev,
                               net_device* outdev, sock* sk, struct net* net,
                               int (*okfn)(struct net*, sock*, sk_buff*))
{
    p->hook = u8(hook);
    p->pf = pf;
    p->in = indev;
    p->out = outdev;
    p->sk = sk;
    p->net = net;
    p->okfn = okfn;
}

// The optional connection-tracking hook record; null in this system.
struct nf_ct_hook {
    int (*update)(struct net* net, sk_buff* skb);
    void (*destroy)(nf_conntrack* nfct);
    bool (*get_tuple_skb)(nf_conntrack_tuple* tuple, const sk_buff* skb);
    void (*attach)(sk_buff* nskb, const sk_buff* skb);
    void (*set_closing)(nf_conntrack* nfct);
};

union flowi_any;
// The NAT hooks a NAT module registers; its flow decode adjusts a packet's
// IPsec flow key to the addresses and ports before translation. No NAT is
// built, so the record stays unregistered unless a module sets it.
struct nf_nat_hook {
    void (*decode_session)(sk_buff* skb, flowi_any* fl);
};

ORVEK_C_BEGIN
extern const struct nf_ct_hook* nf_ct_hook;
extern const struct nf_nat_hook* nf_nat_hook;
// A family's defragmentation, which a BPF hook may ask to run before it.
struct nf_defrag_hook {
    struct module* owner;
    int (*enable)(struct net* net);
    void (*disable)(struct net* net);
};
extern const nf_defrag_hook* nf_defrag_v4_hook;
extern const nf_defrag_hook* nf_defrag_v6_hook;
extern bool nf_skb_duplicated;
extern bool nf_ctnetlink_has_listener;
extern const u8 nf_ct_zone_dflt[8];

// Registration: 0 or -EINVAL (bad family, hook number or device), -E2BIG
// (array full), -ENOMEM, -EBUSY (a BPF hook on a taken priority). Family
// inet with a hook other than ingress registers on IPv4 and IPv6.
int nf_register_net_hook(struct net* net, const nf_hook_ops* ops);
void nf_unregister_net_hook(struct net* net, const nf_hook_ops* ops);
int nf_register_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n);
void nf_unregister_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n);
int __nf_register_net_hook(struct net* net, int pf, const nf_hook_ops* reg);
void __nf_unregister_net_hook(struct net* net, int pf, const nf_hook_ops* reg);
// The same on a head the caller owns and locks.
int nf_hook_entries_insert_raw(nf_hook_entries** pp, const nf_hook_ops* reg);
void nf_hook_entries_delete_raw(nf_hook_entries** pp, const nf_hook_ops* reg);

// Runs the hooks from index s: 1 (all accepted), 0 (taken: stolen or
// queued), or a negative error (dropped and freed).
int nf_hook_slow(sk_buff* skb, nf_hook_state* state, const nf_hook_entries* e, unsigned int s);
// Leaves in the list only the buffers every hook accepted, in order.
void nf_hook_slow_list(list_head* head, nf_hook_state* state, const nf_hook_entries* e);

void nf_ct_attach(sk_buff* nskb, const sk_buff* skb);
void nf_conntrack_destroy(nf_conntrack* nfct);
bool nf_ct_get_tuple_skb(nf_conntrack_tuple* dst_tuple, const sk_buff* skb);
void nf_ct_set_closing(nf_conntrack* nfct);

// Start-up: the core's, the lightweight-tunnel sysctl's and the logger's
// per-namespace operations.
int netfilter_init();

// On once net.netfilter.nf_hooks_lwtunnel was set: packets of lightweight
// tunnels pass the netfilter hooks. It is global and is never turned off.
extern static_key nf_hooks_lwtunnel_enabled;
// The handler of that sysctl: reads 0 or 1; a write of 1 turns the key on,
// a write of 0 while it is on fails with -EBUSY.
int nf_hooks_lwtunnel_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// The head of a namespace point, or null without one (RCU).
nf_hook_entries* nf_hook_entries_head_rcu(struct net* net, u8 pf, unsigned int hook);
ORVEK_C_END

// ---- A packet's connection-tracking reference ----
//
// A tracker's entry starts with its count of references; every packet
// whose ct_ref points at the entry holds one. The low 3 bits of ct_ref are
// the packet's state in the connection, so values 0 to 7 hold no entry.
struct nf_conntrack {
    refcount_t use;
};
constexpr unsigned long NFCT_PTRMASK = ~7ul;

inline nf_conntrack* skb_nfct(const sk_buff* skb) { return reinterpret_cast<nf_conntrack*>(skb->ct_ref & NFCT_PTRMASK); }
// One more reference to an entry, or nothing without one.
inline void nf_conntrack_get(nf_conntrack* nfct)
{
    if (nfct)
        refcount_inc(&nfct->use);
}
// Drops one reference; the last one has the tracker destroy the entry.
inline void nf_conntrack_put(nf_conntrack* nfct)
{
    if (nfct && refcount_dec_and_test(&nfct->use))
        nf_conntrack_destroy(nfct);
}
// The packet leaves its connection: its reference is dropped and the word
// cleared.
inline void nf_reset_ct(sk_buff* skb)
{
    nf_conntrack_put(skb_nfct(skb));
    skb->ct_ref = 0;
}

// The packet path's side: run the point's hooks, if any; 1 means go on.
inline int nf_hook(u8 pf, unsigned int hook, struct net* net, sock* sk, sk_buff* skb, net_device* indev,
                   net_device* outdev, int (*okfn)(struct net*, sock*, sk_buff*))
{
    int ret = 1;
    rcu_read_lock();
    // The IPv4 points every packet passes are read in line.
    const nf_hook_entries* e;
    if (__builtin_constant_p(pf) && pf == NFPROTO_IPV4 && __builtin_constant_p(hook) && hook < NF_INET_NUMHOOKS)
        e = rcu_dereference(net->nf.hooks_ipv4[hook]);
    else
        e = nf_hook_entries_head_rcu(net, pf, hook);
    if (e) {
        nf_hook_state state;
        nf_hook_state_init(&state, hook, pf, indev, outdev, sk, net, okfn);
        ret = nf_hook_slow(skb, &state, e, 0);
    }
    rcu_read_unlock();
    return ret;
}

// A list of received packets through the family's pre-routing hooks, if
// any: the packets they accept stay on head, for okfn's steps.
inline void nf_hook_list_pre_routing(list_head* head, u8 pf, net_device* dev, struct net* net,
                                     int (*okfn)(struct net*, sock*, sk_buff*))
{
    rcu_read_lock();
    const nf_hook_entries* e = nf_hook_entries_head_rcu(net, pf, NF_INET_PRE_ROUTING);
    if (e) {
        nf_hook_state state;
        nf_hook_state_init(&state, NF_INET_PRE_ROUTING, pf, dev, nullptr, nullptr, net, okfn);
        nf_hook_slow_list(head, &state, e);
    }
    rcu_read_unlock();
}

inline int NF_HOOK(u8 pf, unsigned int hook, struct net* net, sock* sk, sk_buff* skb, net_device* in,
                   net_device* out, int (*okfn)(struct net*, sock*, sk_buff*))
{
    int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);
    if (ret == 1)
        ret = okfn(net, sk, skb);
    return ret;
}

struct bpf_prog;
union bpf_attr;

ORVEK_C_BEGIN
// A netfilter link for a netfilter program (BPF_LINK_CREATE): its
// descriptor, or an error; on success the link keeps the program reference.
int bpf_nf_link_attach(const union bpf_attr* attr, bpf_prog* prog);
ORVEK_C_END

// What a netfilter program sees: the hook state and the packet.
struct bpf_nf_ctx {
    const nf_hook_state* state;
    sk_buff* skb;
};
struct bpf_verifier_ops;
struct bpf_prog_ops;
extern const struct bpf_verifier_ops netfilter_verifier_ops;
extern const struct bpf_prog_ops netfilter_prog_ops;

}  // namespace orvek

namespace orvek {

// A back-end's claim on socket-option numbers of one family: set options
// in [set_optmin, set_optmax), get options in [get_optmin, get_optmax).
struct nf_sockopt_ops {
    list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock* sk, int optval, sockptr_t arg, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock* sk, int optval, void __user* user, int* len);
    ::orvek::module* owner;
};

struct nf_queue_entry;

ORVEK_C_BEGIN
// 0, or -EBUSY when a range overlaps one of a record of the same family.
int nf_register_sockopt(nf_sockopt_ops* reg);
void nf_unregister_sockopt(nf_sockopt_ops* reg);
// The back-end's answer, or -ENOPROTOOPT when no record covers the option.
int nf_setsockopt(sock* sk, u8 pf, int optval, sockptr_t opt, unsigned int len);
int nf_getsockopt(sock* sk, u8 pf, int optval, char __user* opt, int* len);

// Routes a re-injected packet again when its route keys changed while it was
// queued at local output: 0 or a negative error.
int nf_reroute(sk_buff* skb, nf_queue_entry* entry);

// The transport checksum check of hook code for family 2 (IPv4) or 10
// (IPv6); 0 (good, or nothing to check) for other families. The partial
// form checks only the first len bytes from dataoff, unless they are the
// whole transport part of a packet with a device's complete sum.
u16 nf_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family);
u16 nf_checksum_partial(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        unsigned short family);
// An output route for the flow (an ipv4_flow for family 2, a flowi6 for
// 10) in *dst: 0 or the family's error; other families set nothing.
int nf_route(struct net* net, dst_entry** dst, void* fl, bool strict, unsigned short family);
ORVEK_C_END

}  // namespace orvek
