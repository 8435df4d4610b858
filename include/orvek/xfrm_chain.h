// One family's IPsec protocol handlers (ESP, AH, IPcomp): the chain each
// protocol keeps of the transform modules registered for it, in priority
// order, written once for IPv4's xfrm4_protocol and IPv6's xfrm6_protocol
// (Handler). The family registers the protocol with its own layer while
// the chain is non-empty, and answers what no handler takes.
//
// Locking: a chain changes under the family's mutex and is walked under
// RCU; deregistration waits for a network grace period.
#pragma once

#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/udp.h>

namespace orvek {

// Adds handler to the chain at head in priority order (highest first):
// -EEXIST when a handler of the same priority is there; -EAGAIN (reported
// under caller's name) when the chain was empty and add_netproto (0 or an
// error) cannot give the family's layer the protocol.
template <typename Handler, typename AddNetproto>
int xfrm_chain_register(Handler** head, mutex* lock, Handler* handler, AddNetproto add_netproto, const char* caller)
{
    bool add = false;
    {
        mutex_guard guard(lock);
        if (!*head)
            add = true;
        Handler** pprev = head;
        for (Handler* t = *pprev; t; pprev = &t->next, t = *pprev) {
            if (t->priority < handler->priority)
                break;
            if (t->priority == handler->priority)
                return -EEXIST;
        }
        handler->next = *pprev;
        rcu_assign_pointer(*pprev, handler);
    }
    if (add && add_netproto()) {
        pr_err("%s: can't add protocol\n", caller);
        return -EAGAIN;
    }
    return 0;
}

// Takes handler out of the chain at head (-ENOENT when it is not there);
// the chain left empty, del_netproto (negative on failure) takes the
// protocol from the family's layer, -EAGAIN (reported under caller's name)
// when it cannot. Returns after a network grace period.
template <typename Handler, typename DelNetproto>
int xfrm_chain_deregister(Handler** head, mutex* lock, Handler* handler, DelNetproto del_netproto, const char* caller)
{
    int ret = -ENOENT;
    {
        mutex_guard guard(lock);
        for (Handler** pprev = head; *pprev; pprev = &(*pprev)->next) {
            if (*pprev == handler) {
                rcu_assign_pointer(*pprev, handler->next);
                ret = 0;
                break;
            }
        }
        if (!*head && del_netproto() < 0) {
            pr_err("%s: can't remove protocol\n", caller);
            ret = -EAGAIN;
        }
    }
    synchronize_net();
    return ret;
}

// The receive completion: each handler's callback in turn until one
// returns 0 or less, which answers; 0 when all pass it on.
template <typename Handler>
int xfrm_chain_callback(Handler* const* head, sk_buff* skb, int err)
{
    for (Handler* h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
        const int ret = h->callback(skb, err);
        if (ret <= 0)
            return ret;
    }
    return 0;
}

// The first handler that takes the packet (anything but -EINVAL) answers;
// -EINVAL when none takes it, the packet still the caller's.
template <typename Handler>
int xfrm_chain_receive(Handler* const* head, sk_buff* skb)
{
    for (Handler* h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
        const int ret = h->receive(skb);
        if (ret != -EINVAL)
            return ret;
    }
    return -EINVAL;
}

// An ICMP error (the family's arguments): 0 once a handler takes it,
// -ENOENT when none does.
template <typename Handler, typename... ErrorArgs>
int xfrm_chain_error(Handler* const* head, sk_buff* skb, ErrorArgs... args)
{
    for (Handler* h = rcu_dereference(*head); h; h = rcu_dereference(h->next))
        if (!h->error(skb, args...))
            return 0;
    return -ENOENT;
}

// ESP in UDP on a socket of encapsulation encap_type: 1 when the datagram
// is not ESP (UDP delivers it), 0 when it is consumed (a NAT keep-alive,
// or a datagram that cannot be unshared), -1 when it is ESP with *strip
// bytes (the UDP header and a non-IKE marker) before the ESP header, the
// buffer unshared for the family to cut them off.
inline int xfrm_udp_encap_parse(sk_buff* skb, u8 encap_type, unsigned* strip)
{
    const unsigned len = skb->len - sizeof(udphdr);
    if (!pskb_may_pull(skb, sizeof(udphdr) + (len < 8 ? len : 8)))
        return 1;
    const u8* udpdata = reinterpret_cast<const u8*>(udp_hdr(skb)) + sizeof(udphdr);
    if (len == 1 && udpdata[0] == 0xff) {
        // A NAT keep-alive.
        kfree_skb(skb);
        return 0;
    }
    u32 w0 = 0, w1 = 0;
    memcpy(&w0, udpdata, len < 4 ? len : 4);
    if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        if (len <= 16)
            return 1;
        memcpy(&w1, udpdata + 4, 4);
        if (w0 || w1)
            return 1;
        *strip = sizeof(udphdr) + 8;
    } else {
        if (len <= 8 || !w0)
            return 1;
        *strip = sizeof(udphdr);
    }
    if (skb_unclone(skb, GFP_ATOMIC)) {
        kfree_skb(skb);
        return 0;
    }
    return -1;
}

}  // namespace orvek
