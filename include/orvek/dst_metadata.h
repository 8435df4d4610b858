// Metadata entries: destination entries that carry tunnel or interface
// information instead of a next hop. They come from the general allocator
// (never a family cache), are not counted, and use the metadata table.
#pragma once

#include <orvek/dst.h>
#include <orvek/dst_cache.h>
#include <orvek/ip_tunnels.h>

namespace orvek {

enum metadata_type : u32 {
    METADATA_IP_TUNNEL = 0,
    METADATA_HW_PORT_MUX = 1,
    METADATA_MACSEC = 2,
    METADATA_XFRM = 3,
};

struct xfrm_md_info {
    u32 if_id;
    int link;
    dst_entry* dst_orig;  // counted
};

// The switch port a conduit received a frame on, for MACs that deliver it
// beside the frame instead of in a tag.
struct hw_port_info {
    net_device* lower_dev;
    u32 port_id;
};

struct metadata_dst {
    dst_entry dst;
    metadata_type md_type;
    union {
        ip_tunnel_info tun_info;
        hw_port_info port_info;
        xfrm_md_info xfrm_info;
    } u;
    // options_len option bytes follow.
};

// The packet's route when it is a metadata entry, else null.
inline metadata_dst* skb_metadata_dst(const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    return dst && (dst->dst_flags & DST_FLAG_METADATA) ? container_of(dst, metadata_dst, dst) : nullptr;
}

// The tunnel information a packet carries: that of its route when the
// route is an IP-tunnel metadata entry, or that of the route's IP or IP6
// lightweight-tunnel state; null otherwise.
inline const ip_tunnel_info* skb_tunnel_info(const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (!dst)
        return nullptr;
    if (const metadata_dst* md = skb_metadata_dst(skb))
        return md->md_type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
    lwtunnel_state* lws = dst->lwt_state;
    if (lws && (lws->encap_type == LWTUNNEL_ENCAP_IP || lws->encap_type == LWTUNNEL_ENCAP_IP6))
        return lwt_tun_info(lws);
    return nullptr;
}

ORVEK_C_BEGIN
[[nodiscard]] metadata_dst* metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free(metadata_dst* md);
[[nodiscard]] metadata_dst* metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(metadata_dst* md_dst);
// Gives the packet a private copy of its IP-tunnel metadata route (atomic
// allocation; the options and a fresh route cache with it) in place of the
// shared one, and returns the copy; -EINVAL without such a route, -ENOMEM.
metadata_dst* tun_dst_unclone(sk_buff* skb);
ORVEK_C_END

}  // namespace orvek
