// The inbound check: whether the associations a received packet passed
// (its security path) satisfy the policy its flow falls under, and the
// route of forwarded packets through the outbound policies. The callers'
// pre-check keeps packets that no policy, path or setting concerns away
// from the full check.
#include "xfrm_policy_internal.h"

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

// Decides whether a received packet may pass and re-routes forwarded ones. The pre-check settles
// the cheap cases; the full check rebuilds the flow from the headers, tests every association's
// selector against it, looks up a socket or namespace policy, and then matches templates and path
// step by step. The position returned for one template is where the search for the next one
// starts, so the order of both lists matters. An accepted path remembers how far it was verified,
// which lets a later check of the same packet pass over those entries.
constexpr u8 XFRM_DEV_OFFLOAD_CRYPTO = 1;
// Lies above the two bits that hold the direction, so one int carries both: 2 | 4 = 6 splits again
// into reverse 4 and direction 2.
constexpr int XFRM_POLICY_REVERSE = 4;

// The record a packet without a security path is checked against.
sec_path empty_sec_path;

bool addr_equal(const xfrm_address_t* a, const xfrm_address_t* b, u16 family)
{
    if (family == AF_INET)
        return a->a4 == b->a4;
    if (family == AF_INET6)
        return !memcmp(a, b, 16);
    return false;
}

// Compares source addresses only. A template without a source address agrees with every
// association of the two families.
bool xfrm_addr_agree(const xfrm_template* t, const xfrm_state* x, u16 family)
{
    if (family != AF_INET && family != AF_INET6)
        return false;
    return xfrm_family_addr_any(&t->src_addr, family) || addr_equal(&t->src_addr, &x->props.saddr, family);
}

bool xfrm_state_ok(const xfrm_template* t, const xfrm_state* x, u16 family, u32 if_id)
{
    // An association with tunnel users can only satisfy an optional template, and then the address
    // alone decides; protocol, SPI, request id and mode are not looked at.
    if (atomic_read(&x->tunnel_users))
        return t->optional && xfrm_addr_agree(t, x, t->outer_family);
    if (t->id.ipsec_proto != x->id.proto)
        return false;
    // A zero SPI in the template is a wildcard, as is a zero request id below.
    if (t->id.spi != be32{} && t->id.spi != x->id.spi)
        return false;
    if (t->request_id && t->request_id != x->props.reqid)
        return false;
    if (t->mode != x->props.mode)
        return false;
    // The mask is indexed by algorithm number: auth_alg 3 needs bit 3 (0x8). The bound comes first
    // to keep the shift below 32.
    bool alg_ok = t->any_algorithm || (x->props.auth_alg < 32 && ((t->auth_algs >> x->props.auth_alg) & 1));
    u8 p = t->id.ipsec_proto;
    if (!alg_ok && (p == IPPROTO_ESP || p == IPPROTO_AH || p == 108 || p == 255))
        return false;
    if (x->props.mode != XFRM_MODE_TRANSPORT && !xfrm_addr_agree(t, x, family))
        return false;
    // A packet without an interface id accepts an association of any id; otherwise the two must be
    // equal.
    return !if_id || if_id == x->if_id;
}

// Searches the path from `start` for an association the template allows:
// its index + 1, `start` for a skipped optional template, or -1 (with the
// index of a blocking tunnel association in *idxp, or -1).
int xfrm_policy_ok(const xfrm_template* t, const sec_path* sp, int start, u16 family, u32 if_id, int* idxp)
{
    int idx = start;
    if (t->optional) {
        // Skipped without reading the path. An association it describes does no harm, since later
        // searches step over transport entries that do not match.
        if (t->mode == XFRM_MODE_TRANSPORT)
            return start;
    } else {
        // `start` doubles as the result of a fruitless search: unchanged for an optional template,
        // -1 for a required one.
        start = -1;
    }
    for (; idx < sp->depth; idx++) {
        if (xfrm_state_ok(t, sp->states[idx], family, if_id))
            return idx + 1;
        // Transport entries that do not match are stepped over, but a tunnel entry ends the search
        // unless an earlier check verified it. With path {transport, tunnel} and a template
        // fitting the second, the result is 2.
        if (sp->states[idx]->props.mode != XFRM_MODE_TRANSPORT) {
            if (idx < sp->verified_depth)
                continue;
            if (start == -1)
                *idxp = idx;
            break;
        }
    }
    return start;
}

void call_reject(xfrm_state* x, sk_buff* skb, const void* fl)
{
    if (x->type && x->type->reject)
        x->type->reject(x, skb, fl);
}

// The first non-transport association from `k` on, or -1.
int secpath_has_nontransport(const sec_path* sp, int k)
{
    for (; k < sp->depth; k++)
        if (sp->states[k]->props.mode != XFRM_MODE_TRANSPORT)
            return k;
    return -1;
}

// The namespace of the packet's device (of the socket for a packet that
// has none).
struct net* packet_net(const sk_buff* skb, const sock* sk)
{
    if (skb->dev)
        return dev_net(skb->dev);
    return sk ? sock_net(sk) : &init_net;
}

bool last_crypto_offloaded(const sec_path* sp)
{
    return sp->depth && xfrm_state_offload_type(&sp->states[sp->depth - 1]->offload) == XFRM_DEV_OFFLOAD_CRYPTO;
}

}  // namespace

int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, unsigned short family)
{
    struct net* net = packet_net(skb, sk);
    u32 if_id = 0;
    {
        // Runs before the lookups because the interface callback can replace both the namespace
        // and the interface id they use.
        rcu_read_guard rcu;
        const xfrm_if_cb* ifcb = xfrm_if_get_cb();
        xfrm_if_decode_result r{};
        if (ifcb && ifcb->decode_session(skb, family, &r)) {
            if_id = r.if_id;
            if (r.net)
                net = r.net;
        }
    }
    int reverse = dir & ~3;
    dir &= 3;
    flowi_any fl;
    if (family != AF_INET && family != AF_INET6)
        return 0;
    if (__xfrm_decode_session(net, skb, &fl, family, reverse))
        return 0;
    // A NAT module sees the flow as it was before translation.
    {
        rcu_read_guard rcu;
        if (const struct nf_nat_hook* nat = rcu_dereference(nf_nat_hook); nat && nat->decode_session)
            nat->decode_session(skb, &fl);
    }

    sec_path* sp = skb_sec_path(skb);
    if (sp) {
        // One association whose selector does not cover the flow drops the packet before a policy
        // is even looked up.
        for (int i = sp->depth - 1; i >= 0; i--)
            if (!xfrm_selector_match(&sp->states[i]->selector, &fl, family))
                return 0;
    }

    xfrm_policy* pol = nullptr;
    // The conversion can change the pointer, so the socket is tested again before its policies are
    // read.
    sk = sk_to_full_sk(sk);
    if (sk && sk->sk_policy[dir])
        pol = xfrm_sk_policy_lookup(sk, dir, &fl, family, if_id);
    if (!pol)
        pol = xfrm_policy_lookup_bytype(net, &fl, family, u8(dir), if_id);

    if (!pol) {
        // Without a policy the default action decides first. Under an accepting default, a
        // non-transport association still drops the packet because nothing asked for it, unless
        // the last association was crypto offloaded.
        if (READ_ONCE(net->xfrm.default_action[dir]) == XFRM_USERPOLICY_BLOCK)
            return 0;
        if (sp) {
            int k = secpath_has_nontransport(sp, 0);
            if (k >= 0) {
                if (last_crypto_offloaded(sp))
                    return 1;
                call_reject(sp->states[k], skb, &fl);
                return 0;
            }
        }
        return 1;
    }

    // Stamped before the action is judged, so blocking policies record their use too.
    // xfrm_policy_timer measures the use lifetimes from this value.
    WRITE_ONCE(pol->cur.use_time, u64(xfrm_real_seconds()));
    if (pol->action == XFRM_POLICY_BLOCK) {
        xfrm_pol_put(pol);
        return 0;
    }
    // With depth 0 a required template fails at once, while optional ones leave the position at 0.
    sec_path* path = sp ? sp : &empty_sec_path;
    if (pol->template_count > XFRM_MAX_DEPTH - 1)
        goto reject;
    if (xfrm_policy_offloaded_packet(pol) && !sp)
        goto accept;
    {
        int k = 0, xerr_idx = -1;
        // Templates run from last to first while the path runs forward. For two required templates
        // and path {A, B}, the second template takes A (k = 1), then the first is searched from B
        // on (k = 2).
        for (int i = pol->template_count - 1; i >= 0; i--) {
            k = xfrm_policy_ok(&pol->xfrm_vec[i], path, k, family, if_id, &xerr_idx);
            if (k < 0) {
                if (xerr_idx >= 0)
                    call_reject(path->states[xerr_idx], skb, &fl);
                goto reject;
            }
        }
        // Whatever the templates did not consume may only be transport mode; a leftover tunnel
        // association rejects the packet.
        int left = secpath_has_nontransport(path, k);
        if (left >= 0) {
            call_reject(path->states[left], skb, &fl);
            goto reject;
        }
        // The shared empty record must never be written, hence the test on `sp` and not on `path`.
        if (sp)
            sp->verified_depth = k;
    }
accept:
    xfrm_pol_put(pol);
    return 1;
reject:
    xfrm_pol_put(pol);
    return 0;
}

bool __xfrm_policy_check2(sock* sk, int dir, sk_buff* skb, unsigned short family, bool reverse)
{
    struct net* net = packet_net(skb, sk);
    if (sk && sk->sk_policy[XFRM_POLICY_IN])
        return __xfrm_policy_check(sk, dir | (reverse ? XFRM_POLICY_REVERSE : 0), skb, family);
    sec_path* sp = skb_sec_path(skb);
    if (sp && sp->offload_depth && sp->offload_depth == sp->depth &&
        xfrm_state_offload_type(&sp->states[sp->depth - 1]->offload) == XFRM_DEV_OFFLOAD_PACKET) {
        // The verdict is computed before the path is deleted, as the offload record is obtained
        // through it.
        const xfrm_offload_rec* xo = xfrm_offload(skb);  // the last state's
        bool ok = (xo->flags & XFRM_OFFLOAD_CRYPTO_DONE) && (xo->status & XFRM_OFFLOAD_CRYPTO_SUCCESS);
        skb_ext_del(skb, SKB_EXT_SEC_PATH);
        return ok;
    }
    // A packet with a path goes on even when no policy exists, since the full check may have to
    // drop it for an unrequested tunnel.
    if (!sp && !READ_ONCE(net->xfrm.policy_counts[dir]) &&
        READ_ONCE(net->xfrm.default_action[dir]) == XFRM_USERPOLICY_ACCEPT)
        return true;
    // IPv4 carries the exemption in the packet's control block, other families in the flags of the
    // route.
    if (family == AF_INET) {
        if (IPCB(skb)->cb_flags & IP4CB_NOPOLICY)
            return true;
    } else {
        dst_entry* dst = skb_dst(skb);
        if (dst && (dst->dst_flags & DST_FLAG_NOPOLICY))
            return true;
    }
    return __xfrm_policy_check(sk, dir | (reverse ? XFRM_POLICY_REVERSE : 0), skb, family) != 0;
}

skb_drop_reason xfrm_icmp_quoted_policy_check(sk_buff* skb, unsigned short family, unsigned int icmp_len,
                                              unsigned int ip_len)
{
    sec_path* sp = skb_sec_path(skb);
    if (!sp || !sp->depth || !(sp->states[sp->depth - 1]->props.flags & XFRM_STATE_ICMP))
        return SKB_DROP_REASON_XFRM_POLICY;
    if (!pskb_may_pull(skb, icmp_len + ip_len))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    int nh = skb_network_offset(skb);
    // The flow is decoded from the network header, so that is moved to the quoted header for the
    // check and restored on both outcomes. The reverse flag swaps addresses and ports, because the
    // quoted packet travelled the other way.
    skb_set_network_header(skb, int(icmp_len));
    bool ok = __xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, family, true);
    skb_set_network_header(skb, nh);
    return ok ? SKB_NOT_DROPPED_YET : SKB_DROP_REASON_XFRM_POLICY;
}

int __xfrm_route_forward(sk_buff* skb, unsigned short family)
{
    struct net* net = packet_net(skb, nullptr);
    flowi_any fl;
    if (family != AF_INET && family != AF_INET6)
        return 0;
    if (__xfrm_decode_session(net, skb, &fl, family, 0))
        return 0;
    // Forcing the reference can leave the packet without a route, so the pointer is read only
    // afterwards.
    skb_dst_force(skb);
    dst_entry* dst = skb_dst(skb);
    if (!dst) {
        skb->dst_ref = 0;
        return 0;
    }
    dst = xfrm_lookup(net, dst, &fl, family, nullptr, XFRM_LOOKUP_QUEUE);
    int res = 1;
    if (IS_ERR(dst)) {
        res = 0;
        dst = nullptr;
    }
    // On an error this stores null, so the packet does not keep the route that was handed to the
    // lookup.
    skb_dst_set(skb, dst);
    return res;
}

bool xfrm_route_forward(sk_buff* skb, unsigned short family)
{
    struct net* net = packet_net(skb, nullptr);
    dst_entry* dst = skb_dst(skb);
    if (!READ_ONCE(net->xfrm.policy_counts[XFRM_POLICY_OUT]) &&
        READ_ONCE(net->xfrm.default_action[XFRM_POLICY_OUT]) == XFRM_USERPOLICY_ACCEPT)
        return true;
    if (dst && (dst->dst_flags & DST_FLAG_NOXFRM))
        return true;
    return __xfrm_route_forward(skb, family) != 0;
}

bool xfrm6_policy_check_in(struct net*, sk_buff* skb)
{
    return __xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET6, false);
}

bool xfrm6_policy_check_fwd(struct net*, sk_buff* skb)
{
    return __xfrm_policy_check2(nullptr, XFRM_POLICY_FWD, skb, AF_INET6, false);
}

bool xfrm6_route_forward(sk_buff* skb) { return xfrm_route_forward(skb, AF_INET6); }

}  // namespace orvek
