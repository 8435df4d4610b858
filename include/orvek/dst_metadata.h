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

struct metadata_dst {
    dst_entry dst;
    metadata_type md_type;
    union {
        ip_tunnel_info tun_info;
        xfrm_md_info xfrm_info;
    } u;
    // options_len option bytes follow.
};

ORVEK_C_BEGIN
[[nodiscard]] metadata_dst* metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free(metadata_dst* md);
[[nodiscard]] metadata_dst* metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(metadata_dst* md_dst);
ORVEK_C_END

}  // namespace orvek
