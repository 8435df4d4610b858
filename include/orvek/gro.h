// Generic receive offload's control block: what GRO keeps in a frame's
// control area while the frame is in a NAPI context's buckets, read and
// written by the protocol offload callbacks.
#pragma once

#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

// Values of the free field.
constexpr u16 NAPI_GRO_FREE = 1;
constexpr u16 NAPI_GRO_FREE_STOLEN_HEAD = 2;

struct napi_gro_cb {
    union {
        void* frag0;    // start of the first page fragment (entering)
        sk_buff* last;  // the last frame chained behind a held one
    };
    union {
        unsigned int frag0_len;  // bytes readable through frag0
        unsigned long age;       // tick when a frame was held
    };
    int data_offset;  // how far parsing has advanced from data
    u16 flush;        // must not be merged or held
    u16 flush_id;
    u16 count;        // segments the frame stands for
    u16 proto;        // transport protocol noted by the network handlers
    union {
        struct {
            u16 gro_remcsum_start;
            u16 same_flow : 1;
            u16 encap_mark : 1;
            u16 csum_valid : 1;
            u16 csum_cnt : 3;
            u16 free : 2;
            u16 is_ipv6 : 1;
            u16 is_fou : 1;
            u16 is_atomic : 1;
            u16 recursion_counter : 4;
            u16 is_flist : 1;
        };
        u32 zeroed;  // cleared at every GRO entry
    };
    __wsum csum;
    union {
        struct {
            u16 network_offset;
            u16 inner_network_offset;
        };
        u16 network_offsets[2];
    };
};
static_assert(sizeof(napi_gro_cb) <= 48);

inline napi_gro_cb* NAPI_GRO_CB(const sk_buff* skb)
{
    return reinterpret_cast<napi_gro_cb*>(const_cast<char*>(skb->cb));
}

// Where the bytes at offset..offset+hlen of a frame in GRO can be read
// without pulling: frag0 when it covers them, else none.
inline void* skb_gro_header_fast(const sk_buff* skb, unsigned int offset)
{
    return static_cast<char*>(NAPI_GRO_CB(skb)->frag0) + offset;
}
inline bool skb_gro_header_hard(const sk_buff* skb, unsigned int hlen) { return NAPI_GRO_CB(skb)->frag0_len < hlen; }
// The header at offset, through frag0 when possible, else from the linear
// part after pulling; none when the frame is too short.
inline void* skb_gro_header(sk_buff* skb, unsigned int hlen, unsigned int offset)
{
    if (!skb_gro_header_hard(skb, hlen))
        return skb_gro_header_fast(skb, offset);
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    return skb->data + offset;
}
inline unsigned int skb_gro_offset(const sk_buff* skb) { return unsigned(NAPI_GRO_CB(skb)->data_offset); }
inline unsigned int skb_gro_len(const sk_buff* skb) { return skb->len - skb_gro_offset(skb); }
inline void skb_gro_pull(sk_buff* skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += int(len); }

// The network header a GRO buffer's current level was read from: through
// frag0 when it covers the header (of hlen bytes), else in the linear part.
inline const void* skb_gro_network_header(const sk_buff* skb, unsigned int hlen = 20)
{
    unsigned off = unsigned(skb->network_header - (skb->data - skb->head));
    if (NAPI_GRO_CB(skb)->frag0 && NAPI_GRO_CB(skb)->frag0_len >= off + hlen)
        return skb_gro_header_fast(skb, off);
    return skb->head + skb->network_header;
}

// Whether the held packet p must be completed before anything joins it,
// as its network level found: its flush flag, and an IP identification
// that did not step as the merged segments need. A single atomic segment
// whose next identification did not step becomes non-atomic instead.
inline int gro_network_flush(sk_buff* p)
{
    napi_gro_cb* pcb = NAPI_GRO_CB(p);
    int flush = pcb->flush;
    if (pcb->flush_id != 1 || pcb->count != 1 || !pcb->is_atomic)
        flush |= pcb->flush_id;
    else
        pcb->is_atomic = 0;
    return flush;
}

// Nesting of GRO receive levels a packet may pass through.
constexpr unsigned GRO_RECURSION_LIMIT = 15;
constexpr u8 SKB_MAX_CSUM_LEVEL = 3;

// Keeps a frame's running checksum in step with the bytes just pulled.
inline void skb_gro_postpull_rcsum(sk_buff* skb, const void* start, unsigned int len)
{
    if (NAPI_GRO_CB(skb)->csum_valid)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, int(len), 0));
}

// One more checksum level of the frame is known to be good.
inline void skb_incr_checksum_unnecessary(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level < SKB_MAX_CSUM_LEVEL)
            skb->csum_level = u8(skb->csum_level + 1);
    } else if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    }
}

// Validates the checksum of the rest of the frame from the GRO offset
// when the caller found it needed, with psum the pseudo-header sum (0 for
// none). 0 when good or not needed; either way one level the device
// validated is used up, or the frame is marked verified one level more.
inline u16 __skb_gro_checksum_validate(sk_buff* skb, bool needed, __wsum psum)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    u16 ret = 0;
    if (needed && !(cb->csum_valid && !csum_fold(csum_add(psum, cb->csum)))) {
        cb->csum = psum;
        ret = __skb_gro_checksum_complete(skb);
    }
    if (!ret) {
        if (cb->csum_cnt > 0)
            cb->csum_cnt = u16(cb->csum_cnt - 1);
        else
            skb_incr_checksum_unnecessary(skb);
    }
    return ret;
}

// The same, needed unless the frame's checksum is partial, the device
// validated this level or the checksum is not present (check_present
// false).
inline u16 skb_gro_checksum_validate(sk_buff* skb, bool check_present, __wsum psum)
{
    bool needed = skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 && check_present;
    return __skb_gro_checksum_validate(skb, needed, psum);
}

// After a good checksum of this level, lets the levels below check theirs
// against a complete sum instead of walking the data again.
inline void skb_gro_checksum_try_convert(sk_buff* skb, bool check_present, __wsum psum)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    if (check_present && cb->csum_cnt == 0 && !cb->csum_valid) {
        cb->csum = ~psum;
        cb->csum_valid = 1;
    }
}

// The segmentation of a packet by its transport's offload (ops, which has
// a segmentation step); a packet it leaves whole gets its network header
// back at nhoff past the link header.
inline sk_buff* ip_offload_gso_segment(const net_offload* ops, sk_buff* skb, netdev_features_t features, int nhoff)
{
    sk_buff* segs = ops->callbacks.gso_segment(skb, features);
    if (!segs)
        skb->network_header = u16(skb_mac_header(skb) + nhoff - skb->head);
    return segs;
}

// ---- The IP tunnel offloads (IP-in-IP, IPv6-in-IPv6, SIT, ...) ----

// A tunnel packet's segmentation: only one the stack marked with the
// tunnel's kind (gso_type) is taken, by the inner family's segmentation.
inline sk_buff* ip_tunnel_gso_segment(sk_buff* skb, netdev_features_t features, u32 gso_type,
                                      sk_buff* (*inner)(sk_buff*, netdev_features_t))
{
    if (!(skb_shinfo(skb)->gso_type & gso_type))
        return ERR_PTR<sk_buff>(-EINVAL);
    return inner(skb, features);
}

// A tunnel packet's receive aggregation by the inner family's (inner); a
// tunnel packet inside another is not merged.
inline sk_buff* ip_tunnel_gro_receive(list_head* head, sk_buff* skb, sk_buff* (*inner)(list_head*, sk_buff*))
{
    if (NAPI_GRO_CB(skb)->encap_mark) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    NAPI_GRO_CB(skb)->encap_mark = 1;
    return inner(head, skb);
}

// The end of a merged tunnel packet: marked as encapsulated, of the
// tunnel's kind (gso_type), completed by the inner family's step.
inline int ip_tunnel_gro_complete(sk_buff* skb, int nhoff, u32 gso_type, int (*inner)(sk_buff*, int))
{
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= gso_type;
    return inner(skb, nhoff);
}

}  // namespace orvek
