// Private records of the IPv4 route layer: the uncached list, the global
// exception lock and the helpers its files share.
#pragma once

#include <orvek/bottom_half.h>
#include <orvek/route.h>
#include <orvek/spinlock.h>

namespace orvek {

// The one uncached list of the system (one CPU).
extern uncached_list uncached_routes;
// Serialises exception creation, removal, updates and binding.
extern spinlock_t fnhe_lock;

// A spin lock taken with bottom halves disabled, for the scope.
class route_bh_guard {
public:
    explicit route_bh_guard(spinlock_t* l) : l_(l) { spin_lock_bh(l_); }
    ~route_bh_guard() { spin_unlock_bh(l_); }
    route_bh_guard(const route_bh_guard&) = delete;
    route_bh_guard& operator=(const route_bh_guard&) = delete;

private:
    spinlock_t* l_;
};

// Completes an entry from a FIB result: gateway, metrics, realm, tunnel
// state, and its cache slot (exception, next hop) or the uncached list.
void rt_set_nexthop(rtable* rt, be32 daddr, const fib_result* res, fib_nh_exception* fnhe, fib_info* fi,
                    u16 type, u32 itag, bool do_cache);
// The MTU of an entry's packets (the ipv4_mtu rule).
unsigned int ip_dst_mtu_of(const rtable* rt);
// Learns a reported path MTU for fl4's destination.
void __ip_rt_update_pmtu(rtable* rt, ipv4_flow* fl4, u32 mtu);
// The identification table made at boot: entries counters then stamps.
void ip_idents_init(void* table, u32 entries);

// Family operations of ipv4_route_dst_ops defined beside the exceptions.
void ipv4_negative_advice(sock* sk, dst_entry* dst);
void ipv4_link_failure(sk_buff* skb);
void ip_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh);
void ip_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb);
neighbour* ipv4_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr);
void ipv4_confirm_neigh(const dst_entry* dst, const void* daddr);
// The input and output functions of new entries.
void rt_set_output_fn(rtable* rt);
void rt_set_local_input_fn(rtable* rt);
void rt_set_forward_input_fn(rtable* rt);
void rt_set_mc_output_fn(rtable* rt);
// Lightweight-tunnel redirects of a finished entry.
void rt_set_lwt_redirects(rtable* rt);
// The namespace's uid that user id 0 of its owner maps to.
u32 rt_net_root_uid(const struct net* net);
// Removes an exception from its next hop's table (exception lock held).
void fnhe_remove_locked(fnhe_hash_bucket* hash, fib_nh_exception* fnhe);
u32 fnhe_hashfun(be32 daddr);
void fnhe_flush_routes(fib_nh_exception* fnhe);
// Copies an exception's path MTU, lock, expiry and gateway into an entry.
void fill_route_from_fnhe(rtable* rt, const fib_nh_exception* fnhe);

}  // namespace orvek
