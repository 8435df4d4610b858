// The transmit side of IPsec: a packet whose route is a bundle goes through
// one level per security association, each building its mode's
// encapsulation and running its transform, with the IP local-output step
// and post-routing hook between the levels that end in a tunnel.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/xfrm_dst.h>

#include "xfrm_mode.h"

namespace orvek {

namespace {

// Null when the route has no state attached, which xfrm_output_resume takes as the end of the
// bundle.
xfrm_state* dst_state(const dst_entry* dst) { return static_cast<xfrm_state*>(dst->bundle_state); }

// Room for one level's headers in front and its trailer behind.
int xfrm_skb_check_space(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    net_device* dev = dst->device;
    // Rounds the link layer's need up past the next multiple of 16: 14 bytes give 16, 24 give 32.
    const int reserved = int(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
    int nhead = int(dst->head_room) + reserved - int(skb_headroom(skb));
    int ntail = skb_is_nonlinear(skb) ? 0 : int(dev->needed_tailroom) - skb_tailroom(skb);
    // The buffer is reallocated only if one end is short. Surplus at the other end is a negative
    // number and is raised to 0, so that the call does not shrink it.
    if (nhead <= 0) {
        if (ntail <= 0)
            return 0;
        nhead = 0;
    } else if (ntail < 0) {
        ntail = 0;
    }
    return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

int output_error(sk_buff* skb, int err)
{
    kfree_skb(skb);
    return err == -EINPROGRESS ? 0 : err;
}

int xfrm_output_gso(sock* sk, sk_buff* skb)
{
    // An empty feature set asks for complete software segmentation, checksums included. The
    // original is freed whatever the result, as the segments stand on their own.
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    kfree_skb(skb);
    if (IS_ERR(segs))
        return int(PTR_ERR(segs));
    if (!segs)
        return -EINVAL;
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        const int err = xfrm_output_resume(sk, segs, 1);
        if (err) {
            // The failed segment has already been consumed by xfrm_output_resume, so only those
            // after it are left to free.
            kfree_skb_list(next);
            return err;
        }
        segs = next;
    }
    return 0;
}

}  // namespace

// err selects the entry point: 1 starts the level of the packet's current route, 0 means that
// level's transform has finished and the next route is due, and a negative value drops the packet.
// The caller gives up the packet in every case.
int xfrm_output_resume(sock* sk, sk_buff* skb, int err)
{
    dst_entry* dst = skb_dst(skb);
    xfrm_state* x = dst_state(dst);
    // Kept from the first state because x becomes null at the last route, where the namespace is
    // still needed.
    struct net* net = x->net;

    if (err <= 0)
        goto next_or_error;
    for (;;) {
        // A new level.
        if (xfrm_state_offload_type(&x->offload) == XFRM_DEV_OFFLOAD_PACKET) {
            kfree_skb(skb);
            return err;
        }
        // Must come before the mode step, which writes its headers into the headroom without
        // checking it.
        err = xfrm_skb_check_space(skb);
        if (err)
            return output_error(skb, err);
        // Only the bits in the mask are replaced: mark 0x12 with mask 0x0f and value 0x05 becomes
        // 0x15.
        skb->mark = (skb->mark & ~x->props.set_mark.mask) | (x->props.set_mark.value & x->props.set_mark.mask);
        err = xfrm_outer_mode_output(x, skb);
        if (err)
            return output_error(skb, err);
        local_bh_disable();
        if (x->walk.state != XFRM_STATE_VALID)
            err = -EINVAL;
        else
            err = xfrm_state_check_expire(x);
        if (!err)
            err = xfrm_replay_overflow(x, skb);
        if (err) {
            local_bh_enable();
            return output_error(skb, err);
        }
        x->usage.bytes += skb->len;
        x->usage.packets++;
        x->last_used = ktime_get_real_seconds();
        local_bh_enable();

        // The packet needs a counted route reference from here on, since an asynchronous transform
        // may finish after the caller's RCU section has ended.
        if (!skb_dst(skb) || !skb_dst_force(skb))
            return output_error(skb, -EHOSTUNREACH);
        if (xfrm_offload(skb)) {
            if (x->type_offload && x->type_offload->encap)
                x->type_offload->encap(x, skb);
        } else {
            skb->encapsulation = 0;
            err = x->type->output(x, skb);
            // The transform now holds the packet and finishes it later, so it must be neither
            // touched nor freed here.
            if (err == -EINPROGRESS)
                return 0;
            if (err)
                return output_error(skb, err);
        }

    next_or_error:
        if (err < 0)
            return output_error(skb, err);
        // The level is done: go down one route.
        dst = skb_dst(skb);
        {
            dst_entry* child = xfrm_dst_child(dst);
            // The child's reference is taken before the current route is dropped, because that
            // drop may release the bundle which keeps the child alive.
            if (!child || !dst_hold_safe(child)) {
                kfree_skb(skb);
                return -EHOSTUNREACH;
            }
            skb_dst_drop(skb);
            skb_dst_set(skb, child);
            dst = child;
        }
        x = dst_state(dst);
        // A level that is not a tunnel adds to the same IP packet, so it starts at once, without
        // the local-output step; err = 1 marks the new level.
        if (x && !outer_mode_is_tunnel(x)) {
            err = 1;
            continue;
        }
        nf_reset_ct(skb);  // the connection-tracking entry
        err = dst->family_ops->local_out(net, sk, skb);
        // A result of 1 means the packet passed and is still ours. Any other means it was taken or
        // dropped, and it must not be touched again.
        if (err != 1)
            return err;
        if (!x)
            return dst->output_fn(net, sk, skb);
        {
            u8 pf;
            switch (dst->family_ops->family) {
            case AF_INET:
                pf = NFPROTO_IPV4;
                break;
            case AF_INET6:
                pf = NFPROTO_IPV6;
                break;
            case 7:  // bridge
                pf = NFPROTO_BRIDGE;
                break;
            default:
                WARN_ON_ONCE(1);
                pf = 0;
                break;
            }
            if (pf) {
                // xfrm_output2 is the continuation: if a hook holds the packet and releases it
                // later, it re-enters with err 1, at the level this loop would otherwise start
                // next.
                err = nf_hook(pf, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dst->device, xfrm_output2);
                if (err != 1)
                    return err;
            }
        }
        err = 1;
    }
}
EXPORT_SYMBOL(xfrm_output_resume);

int xfrm_output2(struct net*, sock* sk, sk_buff* skb) { return xfrm_output_resume(sk, skb, 1); }

int xfrm_output(sock* sk, sk_buff* skb)
{
    xfrm_state* x = dst_state(skb_dst(skb));
    const bool packet_offload = xfrm_state_offload_type(&x->offload) == XFRM_DEV_OFFLOAD_PACKET;
    const unsigned family = packet_offload ? skb_dst(skb)->family_ops->family : x->outer_mode.family;
    if (family == AF_INET) {
        // Clears what earlier layers left in the control block, so flags such as
        // IP4CB_XFRM_TUNNEL_SIZE start unset for the first level.
        memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
        IPCB(skb)->cb_flags |= IP4CB_XFRM_TRANSFORMED;
    } else if (family == AF_INET6) {
        memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
        IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
    }
    if (packet_offload) {
        kfree_skb(skb);
        return -EHOSTUNREACH;
    }
    skb_ext_del(skb, SKB_EXT_SEC_PATH);
    // Handled before the checksum step below, because segmentation already fills in the checksum
    // of each segment.
    if (skb_is_gso(skb))
        return xfrm_output_gso(sk, skb);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        // The packet's own header, whatever family the tunnel adds.
        if (skb->protocol == cpu_to_be16(ETH_P_IP) &&
            skb_checksum_start_offset(skb) <
                skb_network_offset(skb) +
                    int(iph_ihl(reinterpret_cast<const iphdr*>(skb_network_header(skb))) * 4)) {
            // A checksum may not start inside the IPv4 header: with the header at offset 0 and a
            // length of 5 words, the start must be at least 20.
            kfree_skb(skb);
            return -EINVAL;
        }
        // The checksum must be filled in before the transform runs, since a device could no longer
        // add it to transformed data.
        const int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output_resume(sk, skb, 1);
}
EXPORT_SYMBOL(xfrm_output);

void xfrm_local_error(sk_buff* skb, int mtu)
{
    unsigned family;
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        family = AF_INET;
    else if (skb->protocol == cpu_to_be16(ETH_P_IPV6) && skb->sk && skb->sk->sk_family == AF_INET6)
        family = AF_INET6;
    else
        return;
    // The read lock is held until the handler returns, so the family's entry cannot go away during
    // the call. A family with no entry or no handler reports nothing.
    rcu_read_guard rcu;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (afinfo && afinfo->local_error)
        afinfo->local_error(skb, u32(mtu));
}
EXPORT_SYMBOL(xfrm_local_error);

}  // namespace orvek
