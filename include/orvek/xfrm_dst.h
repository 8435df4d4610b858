// IPsec bundle entries: one route entry per transform level, stacked over
// the plain route. The first entry of a bundle records the policies it was
// built from; every level records its security association and the route
// below it. Entries come from the "xfrm_dst_cache" through the namespace's
// per-family copy of the bundle route operations.
#pragma once

#include <orvek/dst.h>
#include <orvek/ip6_fib.h>
#include <orvek/route.h>
#include <orvek/xfrm.h>

namespace orvek {

// Route-entry flags of bundles.
constexpr u16 DST_FLAG_XFRM_TUNNEL = 0x0020;  // the first level is a tunnel
constexpr u16 DST_FLAG_XFRM_QUEUE = 0x0040;   // a holding bundle

struct xfrm_dst {
    union {
        dst_entry dst;
        rtable rt;
        rt6_info rt6;
    } u;
    dst_entry* base_route;     // the plain route this level sits on (counted)
    dst_entry* next;           // the next level, or the plain route (counted)
    dst_entry* path_route;     // the plain route at the bottom (first level)
    xfrm_policy* pols[2];
    int policy_count;
    int transform_count;       // -1 block, 0 none, else the number of levels
    u32 sa_generation;
    u32 policy_generation;
    u32 route_mtu;
    u32 next_mtu;
    u32 route_check_cookie;
    u32 path_check_cookie;
};

// Objects of the bundle cache.
constexpr size_t XFRM_DST_OBJECT_SIZE = sizeof(xfrm_dst) > 208 ? sizeof(xfrm_dst) : 208;
static_assert(sizeof(void*) != 4 || sizeof(xfrm_dst) <= 208);

inline xfrm_dst* to_xfrm_dst(dst_entry* dst) { return reinterpret_cast<xfrm_dst*>(dst); }
inline const xfrm_dst* to_xfrm_dst(const dst_entry* dst) { return reinterpret_cast<const xfrm_dst*>(dst); }
// The level below a bundle entry that carries a state (the route core
// releases it with the entry).
inline dst_entry* xfrm_dst_child(const dst_entry* dst) { return to_xfrm_dst(dst)->next; }
inline dst_entry* xfrm_dst_path(const dst_entry* dst)
{
    const xfrm_dst* x = to_xfrm_dst(dst);
    return x->path_route ? x->path_route : const_cast<dst_entry*>(dst);
}

ORVEK_C_BEGIN
// The bundle cache, made with the initial namespace.
extern kmem_cache* xfrm_dst_cache;

// The bundle for `num` policies and a flow: its first entry, null when no
// association is needed after all, or an error pointer. The policies'
// references pass to the bundle on success.
dst_entry* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num, const void* fl, u16 family,
                                          dst_entry* dst_orig);
// A zeroed bundle entry of `family` with one reference, or an error
// pointer (-EINVAL without a record, -ENOBUFS without memory).
xfrm_dst* xfrm_alloc_dst(struct net* net, int family);
// The family part of an entry: 0 or a negative error.
int xfrm_fill_dst(xfrm_dst* xdst, net_device* dev, const void* fl);
void dst_copy_metrics(dst_entry* to, const dst_entry* from);

dst_entry* xfrm_dst_check(dst_entry* dst, u32 cookie);
unsigned int xfrm_default_advmss(const dst_entry* dst);
unsigned int xfrm_mtu(const dst_entry* dst);
void xfrm_negative_advice(sock* sk, dst_entry* dst);
void xfrm_link_failure(sk_buff* skb);
neighbour* xfrm_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr);
void xfrm_confirm_neigh(const dst_entry* dst, const void* daddr);
// Moves every level of the chain on `dev` to the blackhole device.
void xfrm_dst_ifdown(dst_entry* dst, net_device* dev);
// A path MTU change or a redirect for a bundle entry goes to its base route.
void xfrm_dst_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh);
void xfrm_dst_redirect(dst_entry* dst, sock* sk, sk_buff* skb);
// Releases what a bundle entry holds (policies, base route, state); the
// family destroy operations call it.
void xfrm_dst_release_bundle(xfrm_dst* xdst);

// A family's per-namespace bundle route operations, copied from tmpl, and
// its "xfrmN_gc_thresh" sysctl: table (of table_size bytes, one entry) is
// the initial namespace's and is copied for every other one, registered
// under path. *ops and *hdr get the copies. 0 or -ENOMEM (nothing kept).
int xfrm_family_net_init(struct net* net, const dst_ops* tmpl, ctl_table* table, size_t table_size,
                         const char* path, dst_ops** ops, struct ctl_table_header** hdr);
// Undoes it; table is the initial namespace's table.
void xfrm_family_net_exit(const ctl_table* table, dst_ops** ops, struct ctl_table_header** hdr);

// The output of a holding bundle: parks the packet on the policy's hold
// queue. 0, or -EAGAIN when the queue is full.
int xdst_queue_output(struct net* net, sock* sk, sk_buff* skb);
// Moves the held packets of a replaced policy to its successor and makes
// it retry at once.
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* pol);

// The output lookup without an interface id, and the one the routing
// layers call for sockets (an SA still missing gives a blackhole route).
dst_entry* xfrm_lookup(struct net* net, dst_entry* dst_orig, const void* fl, u16 family, const sock* sk, int flags);
dst_entry* xfrm_lookup_route(struct net* net, dst_entry* dst_orig, const void* fl, u16 family, const sock* sk,
                             int flags);
// The socket's policy for `dir` that applies to a flow, with a reference,
// or null.
xfrm_policy* xfrm_sk_policy_lookup(const sock* sk, int dir, const void* fl, u16 family, u32 if_id);

// The IPv4 and IPv6 records: a transform hop's route (or an error
// pointer), its source address (0 or -EHOSTUNREACH), and the family part
// of an entry (0 or -ENODEV).
dst_entry* xfrm4_dst_lookup(const xfrm_route_query* query);
int xfrm4_get_saddr(xfrm_address_t* saddr, const xfrm_route_query* query);
int xfrm4_fill_dst(xfrm_dst* xdst, net_device* dev, const void* fl);
dst_entry* xfrm6_dst_lookup(const xfrm_route_query* query);
int xfrm6_get_saddr(xfrm_address_t* saddr, const xfrm_route_query* query);
int xfrm6_fill_dst(xfrm_dst* xdst, net_device* dev, const void* fl);
void xfrm6_dst_ifdown(dst_entry* dst, net_device* dev);
// Start-up of the IPv4 records, from IPv4 routing's start-up.
int xfrm4_init();
void xfrm4_state_init();
int xfrm6_state_init();
void xfrm6_state_fini();
ORVEK_C_END

}  // namespace orvek
