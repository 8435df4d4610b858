// Software segmentation of GSO packets: the entry points, the core that
// copies headers into every segment and shares the payload pages, segmenting
// a packet built as a chain of wire packets, the size checks, and the cursor
// of drivers that emit TSO segments themselves.
#include <utility>

#include <orvek/etherdevice.h>
#include <orvek/string.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

// The EtherType behind any VLAN tags, the tags starting at depth bytes from
// data; *depth ends past the last tag. 0 when a tag cannot be read.
u16 vlan_walk(const sk_buff* skb, u16 type, unsigned* depth, int max_tags)
{
    while (eth_type_vlan(cpu_to_be16(type))) {
        unsigned char tag[VLAN_HLEN];
        // The count is tested before each read, so a max_tags of 7 accepts seven tags and gives up
        // at an eighth.
        if (max_tags-- == 0 || skb_copy_bits(skb, int(*depth), tag, VLAN_HLEN))
            return 0;
        // A tag is two bytes of control information followed by the next EtherType. With one tag
        // at depth 14 the type is read from byte 16 and *depth ends at 18.
        type = get_unaligned_be16(tag + 2);
        *depth += VLAN_HLEN;
    }
    return type;
}

// The bytes of outer headers in front of the current mac header: 0 for a plain packet, 50 if a
// tunnel's segmenter has moved the mac header 50 bytes further in since __skb_gso_segment recorded
// mac_offset.
int skb_tnl_header_len(sk_buff* skb) { return int(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset; }

// Makes headroom bytes of private headroom, growing by the shortfall
// rounded up to 64.
int skb_cow_head(sk_buff* skb, unsigned headroom)
{
    unsigned delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;
    // A cloned header is reallocated even when there is room enough, with a growth of 0, because
    // the caller is about to write into it.
    if (delta || skb_header_cloned(skb))
        return pskb_expand_head(skb, int((delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1)), 0, GFP_ATOMIC);
    return 0;
}

}  // namespace

// ---- Entry points ----------------------------------------------------------------------

sk_buff* skb_mac_gso_segment(sk_buff* skb, netdev_features_t features)
{
    // Goes in as the mac header length and comes back past any VLAN tags, so that the pull below
    // puts data at the network header for the protocol's segmenter.
    int vlan_depth = int(skb->mac_len);
    be16 type = skb_network_protocol(skb, &vlan_depth);
    if (unlikely(type == be16(0)))
        return ERR_PTR<sk_buff>(-EINVAL);
    skb_pull(skb, unsigned(vlan_depth));
    sk_buff* segs = skb_eth_gso_segment(skb, features, type);
    // Measured from the mac header and not from vlan_depth, so data returns to the right place
    // even if the segmenter moved it.
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    return segs;
}

sk_buff* skb_eth_gso_segment(sk_buff* skb, netdev_features_t features, be16 type)
{
    // Held across the callback as well as the search, so the entry found cannot go away while its
    // segmenter runs.
    rcu_read_guard rcu;
    for (packet_offload& ptype : list_entries<&packet_offload::list>(&offload_base))
        if (ptype.type == type && ptype.callbacks.gso_segment)
            return ptype.callbacks.gso_segment(skb, features);
    return ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
}

sk_buff* __skb_gso_segment(sk_buff* skb, netdev_features_t features, bool tx_path)
{
    // On transmit the checksum must be left to the device or already settled, while on receive
    // only CHECKSUM_NONE calls for a check.
    auto needs_check = [skb, tx_path] {
        return tx_path ? skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY
                       : skb->ip_summed == CHECKSUM_NONE;
    };
    bool needs_csum = needs_check();
    // Segmenting such a packet writes to its headers, so a buffer shared with clones gets a
    // private head first.
    if (unlikely(needs_csum) && skb_cloned(skb)) {
        int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
        if (err)
            return ERR_PTR<sk_buff>(err);
    }
    if (features & NETIF_F_GSO_PARTIAL) {
        // Partial segmentation is kept only if the device's features, with the types it handles
        // partially added, cover the packet's whole gso_type. GSO_ROBUST is added so that a dodgy
        // size alone does not rule it out.
        netdev_features_t partial = NETIF_F_GSO_ROBUST | features;
        if (skb->dev)
            partial |= skb->dev->features & skb->dev->gso_partial_features;
        if (!net_gso_ok(partial, skb_shinfo(skb)->gso_type & ~SKB_GSO_PARTIAL) ||
            (skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)))
            features &= ~NETIF_F_GSO_PARTIAL;
    }
    // Recorded before any tunnel segmenter moves the mac header, since skb_tnl_header_len measures
    // from this point.
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    sk_buff* segs = skb_mac_gso_segment(skb, features);
    // A segmenter that completed the checksums in software marks the
    // buffer as needing none: the state is read again after it ran.
    if (segs != skb && unlikely(needs_check()) && !IS_ERR(segs))
        skb_warn_bad_offload(skb);
    return segs;
}

// ---- Size checks -----------------------------------------------------------------------

unsigned int skb_gso_transport_seglen(const sk_buff* skb)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    unsigned thlen = 0;
    if (skb->encapsulation) {
        thlen = unsigned(skb->inner_transport_header - skb->transport_header);
        // The upper four bits of byte 12 give the TCP header length in 32-bit words: 0x80 means 8
        // words, or 32 bytes.
        if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            thlen += unsigned(skb->head[skb->inner_transport_header + 12] >> 4) * 4;
    } else if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        thlen = tcp_hdrlen(skb);
    } else if (shinfo->gso_type & SKB_GSO_SCTP) {
        thlen = 12;
    } else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
        thlen = 8;
    }
    return thlen + shinfo->gso_size;
}

// seg_len is the headers plus gso_size. For GSO_BY_FRAGS the marker is subtracted to leave the
// headers alone: 20 bytes of IPv4 and 12 of SCTP make 32, and a member with 1400 linear bytes is
// then compared as 1432.
static bool skb_gso_size_check(const sk_buff* skb, unsigned seg_len, unsigned max_len)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    if (shinfo->gso_size != GSO_BY_FRAGS)
        return seg_len <= max_len;
    // One segment per frag-list member: each member's own linear length.
    seg_len -= GSO_BY_FRAGS;
    for (const sk_buff* iter = shinfo->frag_list; iter; iter = iter->next)
        if (seg_len + skb_headlen(iter) > max_len)
            return false;
    return true;
}

bool skb_gso_validate_network_len(const sk_buff* skb, unsigned int mtu)
{
    // The network header counts towards the MTU: 20 bytes of IPv4, 32 of TCP and 1400 of payload
    // make 1452, which fits 1500.
    unsigned seglen = skb_gso_transport_seglen(skb) + unsigned(skb->transport_header - skb->network_header);
    return skb_gso_size_check(skb, seglen, mtu);
}

bool skb_gso_validate_mac_len(const sk_buff* skb, unsigned int len)
{
    // Counts from the mac header, so an Ethernet header adds 14 bytes and the same packet measures
    // 1466.
    unsigned seglen = skb_gso_transport_seglen(skb) + unsigned(skb->transport_header - skb->mac_header);
    return skb_gso_size_check(skb, seglen, len);
}

// ---- The core ----------------------------------------------------------------------------

sk_buff* skb_segment_list(sk_buff* skb, netdev_features_t features, unsigned int offset)
{
    sk_buff* list_skb = skb_shinfo(skb)->frag_list;
    unsigned tnl_hlen = unsigned(skb_tnl_header_len(skb));
    unsigned delta_len = 0;
    sk_buff* tail = nullptr;
    skb_push(skb, unsigned(-skb_network_offset(skb)) + offset);
    // Clones use the same shared info, so it is made private before frag_list is cleared;
    // otherwise they would lose their members too.
    if (skb_unclone(skb, GFP_ATOMIC))
        goto err_linearize;
    skb_shinfo(skb)->frag_list = nullptr;
    while (list_skb) {
        sk_buff* nskb = list_skb;
        list_skb = list_skb->next;
        int err = 0;
        if (skb_shared(nskb)) {
            sk_buff* tmp = skb_clone(nskb, GFP_ATOMIC);
            if (tmp) {
                consume_skb(nskb);
                nskb = tmp;
                err = skb_unclone(nskb, GFP_ATOMIC);
            } else {
                err = -ENOMEM;
            }
        }
        if (!tail)
            skb->next = nskb;
        else
            tail->next = nskb;
        if (unlikely(err)) {
            // A fresh clone has no next pointer, so the members not yet reached are linked behind
            // it for the error path to free.
            nskb->next = list_skb;
            goto err_linearize;
        }
        tail = nskb;
        // Added up before the push below, so the headers put in front of a member are not counted
        // as payload taken from skb.
        delta_len += nskb->len;
        skb_push(nskb, unsigned(-skb_network_offset(nskb)) + offset);
        // Drops the references the member holds before __copy_skb_header overwrites the pointers
        // to them.
        skb_release_head_state(nskb);
        // Taken before the header copy replaces the member's offsets with skb's. If the member's
        // network header is 24 bytes and skb's is 20, the 4 is added back to transport_header
        // afterwards.
        int len_diff = int(nskb->transport_header - nskb->network_header) - int(skb->transport_header - skb->network_header);
        __copy_skb_header(nskb, skb);
        skb_headers_offset_update(nskb, int(skb_headroom(nskb)) - int(skb_headroom(skb)));
        nskb->transport_header = u16(nskb->transport_header + len_diff);
        memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + tnl_hlen);
        if (skb_needs_linearize(nskb, features) && skb_linearize(nskb))
            goto err_linearize;
    }
    skb->data_len -= delta_len;
    skb->len -= delta_len;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
    skb->prev = tail;
    if (skb_needs_linearize(skb, features) && skb_linearize(skb))
        goto err_linearize;
    // The returned chain begins with skb itself, so the extra reference keeps the first segment
    // alive when the caller lets go of the packet it passed in.
    skb_get(skb);
    return skb;

err_linearize:
    kfree_skb_list(skb->next);
    skb->next = nullptr;
    return ERR_PTR<sk_buff>(-ENOMEM);
}

namespace {

// The state of one skb_segment run.
struct segmenter {
    sk_buff* head_skb;
    netdev_features_t features;
    sk_buff* segs = nullptr;
    sk_buff* tail = nullptr;
    sk_buff* list_skb;        // next frag-list member to take
    sk_buff* frag_skb;        // the buffer whose fragments are being shared
    const skb_frag* frag;     // its next fragment; one before them: its head
    int i = 0, nfrags = 0;
    // mss is the payload of one built segment, which skb_segment may raise to a multiple of
    // gso_size.
    unsigned doffset, tnl_hlen, headroom, mss;
    // Where the current fragment starts, counted from the mac header of head_skb. It lies before a
    // segment's offset when the fragment began in an earlier segment.
    int pos;
    // Without sg the payload is copied into linear segments, and without csum its sum is computed
    // here instead of by the device.
    bool sg, csum;
};

// The head of a frag-list member as a fragment descriptor.
skb_frag head_frag_desc(const sk_buff* skb)
{
    // The offset is taken from the first page of the allocation, so it may exceed one page when
    // the head lies in a compound page.
    page* p = compound_head(virt_to_page(skb->head));
    skb_frag f;
    skb_frag_fill_page_desc(&f, p, unsigned(skb->data - static_cast<unsigned char*>(page_address(p))),
                            skb_headlen(skb));
    return f;
}

void use_frags_of(segmenter& s, sk_buff* skb)
{
    s.i = 0;
    s.nfrags = skb_shinfo(skb)->nr_frags;
    s.frag = skb_shinfo(skb)->frags;
    s.frag_skb = skb;
}

// Case b: the segment is a clone of the next frag-list member.
sk_buff* segment_from_member(segmenter& s, unsigned offset, unsigned len)
{
    sk_buff* member = s.list_skb;
    BUG_ON(skb_headlen(member) > len);
    sk_buff* nskb = skb_clone(member, GFP_ATOMIC);
    if (unlikely(!nskb))
        return nullptr;
    use_frags_of(s, member);
    s.pos += int(skb_headlen(member));
    // Moves the cursor past the member's fragments that fit the segment whole. One that is cut
    // stays current, and the next segment takes its remainder through share_frags.
    while (s.pos < int(offset + len)) {
        BUG_ON(s.i >= s.nfrags);
        int size = int(s.frag->len);
        if (s.pos + size > int(offset + len))
            break;
        s.i++;
        s.pos += size;
        s.frag++;
    }
    s.list_skb = member->next;
    if (unlikely(pskb_trim(nskb, len))) {
        kfree_skb(nskb);
        return nullptr;
    }
    // Making room for the headers may enlarge the clone's head, and truesize grows by the
    // difference in end offsets.
    unsigned hsize = skb_end_offset(nskb);
    if (skb_cow_head(nskb, s.doffset + s.headroom)) {
        kfree_skb(nskb);
        return nullptr;
    }
    nskb->truesize += skb_end_offset(nskb) - hsize;
    skb_release_head_state(nskb);
    skb_push(nskb, s.doffset);
    return nskb;
}

// Case g: shares the fragments that cover [offset, offset + len).
int share_frags(segmenter& s, sk_buff* nskb, unsigned offset, unsigned len)
{
    skb_frag* nskb_frag = skb_shinfo(nskb)->frags;
    // With 54 linear bytes, a 4096-byte fragment and 1400-byte segments, pos is 54. The first
    // segment trims the fragment to 1400 bytes; the second, at offset 1454, skips 1400 and trims
    // again; the third skips 2800, takes the last 1296 and moves on to the next fragment for 104.
    while (s.pos < int(offset + len)) {
        if (s.i >= s.nfrags) {
            sk_buff* member = s.list_skb;
            if (skb_orphan_frags(member, GFP_ATOMIC) || skb_zerocopy_clone(nskb, member, GFP_ATOMIC))
                return -ENOMEM;
            use_frags_of(s, member);
            if (!skb_headlen(member)) {
                BUG_ON(!s.nfrags);
            } else {
                BUG_ON(!member->head_frag);
                // Steps to one before the first fragment, so that index -1 stands for the member's
                // head. Once that is used up, the ordinary advance lands on fragment 0.
                s.i--;
                s.frag--;
            }
            s.list_skb = member->next;
        }
        if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
            pr_warn_ratelimited("skbuff: skb_segment: too many frags: %u %u\n", unsigned(s.pos), s.mss);
            return -EINVAL;
        }
        *nskb_frag = s.i < 0 ? head_frag_desc(s.frag_skb) : *s.frag;
        // Every shared descriptor holds its own page reference, which is dropped when the segment
        // is freed.
        get_page(nskb_frag->page);
        int size = int(nskb_frag->len);
        if (s.pos < int(offset)) {
            nskb_frag->offset += offset - unsigned(s.pos);
            nskb_frag->len -= offset - unsigned(s.pos);
        }
        skb_shinfo(nskb)->nr_frags++;
        if (s.pos + size <= int(offset + len)) {
            s.i++;
            s.frag++;
            s.pos += size;
        } else {
            nskb_frag->len -= unsigned(s.pos + size) - (offset + len);
            break;
        }
        nskb_frag++;
    }
    return 0;
}

// Leaves the payload's sum, and where it starts from head, in the control block, where the
// protocol's segmenter can add its own header to it.
void finish_csum(segmenter& s, sk_buff* nskb, __wsum sum)
{
    if (!nskb->remote_csum_offload)
        nskb->ip_summed = CHECKSUM_NONE;
    SKB_GSO_CB(nskb)->csum = sum;
    SKB_GSO_CB(nskb)->csum_start = u16(skb_headroom(nskb) + s.doffset);
}

// Builds the segment for [offset, offset + len); the error or 0.
int build_segment(segmenter& s, unsigned offset, unsigned len)
{
    sk_buff* head_skb = s.head_skb;
    // The linear payload left from offset on, zero or negative once the segment starts in the
    // fragments. With 1054 linear bytes and offset 54, a 1400-byte segment copies 1000 bytes and
    // shares 400.
    int hsize = int(skb_headlen(head_skb)) - int(offset);
    sk_buff* nskb;
    // Once the linear part and the current fragments are used up, a member with payload in its
    // head can be cloned as the segment. Without scatter-gather this works only if that head is
    // exactly the segment's payload.
    if (hsize <= 0 && s.i >= s.nfrags && skb_headlen(s.list_skb) &&
        (skb_headlen(s.list_skb) == len || s.sg)) {
        nskb = segment_from_member(s, offset, len);
        if (!nskb)
            return -ENOMEM;
    } else {
        if (hsize < 0)
            hsize = 0;
        if (hsize > int(len) || !s.sg)
            hsize = int(len);
        nskb = __alloc_skb(unsigned(hsize) + s.doffset + s.headroom, GFP_ATOMIC,
                           head_skb->pfmemalloc ? ALLOC_SKB_RX : 0, NUMA_NO_NODE);
        if (unlikely(!nskb))
            return -ENOMEM;
        skb_reserve(nskb, int(s.headroom));
        skb_put(nskb, s.doffset);
    }
    // Linked before the steps below can fail, so that skb_segment frees this segment with the rest
    // of the chain on an error.
    if (s.segs)
        s.tail->next = nskb;
    else
        s.segs = nskb;
    s.tail = nskb;
    __copy_skb_header(nskb, head_skb);
    // The copied header offsets count from the start of head_skb's buffer, so they shift by the
    // difference in headroom.
    skb_headers_offset_update(nskb, int(skb_headroom(nskb)) - int(s.headroom));
    skb_reset_mac_len(nskb);
    // Starts tnl_hlen bytes before data, so the outer tunnel headers are copied into the headroom
    // too.
    memcpy(nskb->data - s.tnl_hlen, head_skb->data - s.tnl_hlen, s.doffset + s.tnl_hlen);
    // A clone that already holds the whole segment skips the copying and goes straight to the
    // checksum.
    if (nskb->len != len + s.doffset) {
        if (!s.sg) {
            auto* to = static_cast<u8*>(skb_put(nskb, len));
            if (!s.csum)
                finish_csum(s, nskb, skb_copy_and_csum_bits(head_skb, int(offset), to, int(len)));
            else if (skb_copy_bits(head_skb, int(offset), to, int(len)))
                return -EFAULT;
            return 0;
        }
        memcpy(skb_put(nskb, unsigned(hsize)), head_skb->data + offset, size_t(hsize));
        skb_shinfo(nskb)->flags |= u8(skb_shinfo(head_skb)->flags & SKBFL_SHARED_FRAG);
        // User pages stay in use until the last segment holding them is
        // freed: each segment holds the completion record of its pages.
        if (skb_zerocopy_clone(nskb, s.frag_skb, GFP_ATOMIC))
            return -ENOMEM;
        int err = share_frags(s, nskb, offset, len);
        if (err)
            return err;
        nskb->data_len = len - unsigned(hsize);
        nskb->len += nskb->data_len;
        nskb->truesize += nskb->data_len;
    }
    if (!s.csum) {
        if ((skb_shinfo(nskb)->flags & SKBFL_SHARED_FRAG) && skb_linearize(nskb))
            return -ENOMEM;
        finish_csum(s, nskb, skb_checksum(nskb, int(s.doffset), int(nskb->len - s.doffset), 0));
    }
    return 0;
}

void mark_partial(segmenter& s, unsigned partial_segs)
{
    u32 type = skb_shinfo(s.head_skb)->gso_type;
    u16 gso_size = skb_shinfo(s.head_skb)->gso_size;
    if (s.features & NETIF_F_GSO_PARTIAL)
        type |= SKB_GSO_PARTIAL;
    type &= ~SKB_GSO_DODGY;
    for (sk_buff* iter = s.segs; iter; iter = iter->next) {
        skb_shinfo(iter)->gso_size = gso_size;
        skb_shinfo(iter)->gso_segs = u16(partial_segs);
        skb_shinfo(iter)->gso_type = type;
        SKB_GSO_CB(iter)->data_offset = int(skb_headroom(iter) + s.doffset);
    }
    unsigned last = s.tail->len - s.doffset;
    // A tail of at most one MSS is an ordinary packet and gets gso_size 0. A longer one counts its
    // own segments: 5600 bytes at 1400 give (5600 + 1399) / 1400 = 4.
    if (last <= gso_size)
        skb_shinfo(s.tail)->gso_size = 0;
    else if (s.tail != s.segs)
        skb_shinfo(s.tail)->gso_segs = u16((last + gso_size - 1) / gso_size);
}

// Whether a device without partial segmentation can still take segments of
// several MSS: a frag list of equal members whose heads are page fragments,
// the head's own payload (payload_len less the members) as long as the
// first. Such a packet is split at the members' length, which is then the
// span divided into MSS: each segment stands for one member and shares its
// head as a fragment, however many members there are.
unsigned partial_span_without_feature(const segmenter& s, unsigned payload_len)
{
    const sk_buff* list_skb = skb_shinfo(s.head_skb)->frag_list;
    if (!list_skb || !net_gso_ok(s.features, skb_shinfo(s.head_skb)->gso_type))
        return 0;
    unsigned frag_len = list_skb->len, len = payload_len;
    for (const sk_buff* iter = list_skb; iter; iter = iter->next) {
        // Only the last member may differ in length, as the remainder of the payload.
        if (frag_len != iter->len && iter->next)
            return 0;
        if (skb_headlen(iter) && !iter->head_frag)
            return 0;
        // Leaves the head's own share in the end: a payload of 8400 with two members of 2800
        // leaves 2800, equal to the first member, so the span is 2800.
        len -= iter->len;
    }
    return len == frag_len ? frag_len : 0;
}

}  // namespace

// Expects data just past the headers that each segment is to repeat, with the mac header set.
// Returns the chain with the last segment in the first one's prev, or an error pointer after
// freeing what was built; head_skb is not freed here.
sk_buff* skb_segment(sk_buff* head_skb, netdev_features_t features)
{
    segmenter s{.head_skb = head_skb, .features = features};
    s.list_skb = skb_shinfo(head_skb)->frag_list;
    s.mss = skb_shinfo(head_skb)->gso_size;
    s.doffset = unsigned(head_skb->data - skb_mac_header(head_skb));
    s.tnl_hlen = unsigned(skb_tnl_header_len(head_skb));
    unsigned offset = s.doffset, partial_segs = 0;
    // The payload alone: the headers each segment copies do not count
    // towards the segments of several MSS.
    const unsigned payload_len = head_skb->len;
    // Untrusted sizes with slab heads on the frag list: copy the payload.
    if ((skb_shinfo(head_skb)->gso_type & SKB_GSO_DODGY) && s.mss != GSO_BY_FRAGS && s.mss != skb_headlen(head_skb)) {
        for (const sk_buff* check = s.list_skb; check; check = check->next) {
            if (skb_headlen(check) && !check->head_frag) {
                s.features &= ~NETIF_F_SG;
                break;
            }
        }
    }
    skb_push(head_skb, s.doffset);
    u16 proto = be16_to_cpu(skb_network_protocol(head_skb, nullptr));
    if (unlikely(!proto))
        return ERR_PTR<sk_buff>(-EINVAL);
    s.sg = s.features & NETIF_F_SG;
    s.csum = can_checksum_protocol(s.features, proto);
    if (s.sg && s.csum && s.mss != GSO_BY_FRAGS) {
        unsigned span =
            (s.features & NETIF_F_GSO_PARTIAL) ? payload_len : partial_span_without_feature(s, payload_len);
        // A payload of 64000 at an MSS of 1400 gives 45, so segments carry 63000 bytes and the
        // tail 1000. The cap keeps the product below GSO_BY_FRAGS, which the loop would take for a
        // split by members.
        partial_segs = (span < GSO_BY_FRAGS - 1u ? span : GSO_BY_FRAGS - 1u) / s.mss;
        if (partial_segs > 1)
            s.mss *= partial_segs;
        else
            partial_segs = 0;
    }
    // Read after the push, so that headroom, pos and offset all count from the mac header.
    s.headroom = skb_headroom(head_skb);
    s.pos = int(skb_headlen(head_skb));
    if (skb_orphan_frags(head_skb, GFP_ATOMIC))
        return ERR_PTR<sk_buff>(-ENOMEM);
    use_frags_of(s, head_skb);
    do {
        unsigned len;
        if (unlikely(s.mss == GSO_BY_FRAGS)) {
            len = s.list_skb->len;
        } else {
            len = head_skb->len - offset;
            if (len > s.mss)
                len = s.mss;
        }
        int err = build_segment(s, offset, len);
        if (err) {
            kfree_skb_list(s.segs);
            return ERR_PTR<sk_buff>(err);
        }
        offset += len;
    } while (offset < head_skb->len);
    s.segs->prev = s.tail;
    if (partial_segs)
        mark_partial(s, partial_segs);
    // The socket's write memory is released when the last segment is freed,
    // so that the sender is held back until the whole burst has left.
    if (head_skb->destructor == sock_wfree) {
        // truesize moves along with the destructor, so that the amount released matches the amount
        // charged to the socket.
        std::swap(s.tail->truesize, head_skb->truesize);
        std::swap(s.tail->destructor, head_skb->destructor);
        std::swap(s.tail->sk, head_skb->sk);
    }
    return s.segs;
}

// ---- The TSO cursor ----------------------------------------------------------------------

static void tso_next_frag(const sk_buff* skb, tso_t* tso)
{
    const skb_shared_info* shinfo = skb_shinfo(skb);
    // Moves on only when the current piece is used up. After the last fragment size stays 0.
    if (tso->size == 0 && tso->next_frag_idx < shinfo->nr_frags) {
        const skb_frag* frag = &shinfo->frags[tso->next_frag_idx];
        tso->size = int(frag->len);
        tso->data = skb_frag_address(frag);
        tso->next_frag_idx++;
    }
}

// Sets the cursor to the first payload byte and returns the header length, for which the headers
// must be linear. For each segment tso_build_hdr comes before tso_build_data, because the latter
// advances the sequence number the header needs.
int tso_start(sk_buff* skb, tso_t* tso)
{
    bool tcp = skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
    int tlen = tcp ? int(tcp_hdrlen(skb)) : 8;
    int hdr_len = skb_transport_offset(skb) + tlen;
    tso->tlen = u8(tlen);
    tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
    tso->tcp_seq = tcp ? get_unaligned_be32(skb_transport_header(skb) + 4) : 0;
    tso->next_frag_idx = 0;
    u16 type = be16_to_cpu(skb->protocol);
    if (eth_type_vlan(skb->protocol)) {
        // The tag sits in the last 4 bytes of the mac header: a mac_len of 18 puts it at 14. A
        // mac_len of 0 falls back to a plain Ethernet header.
        unsigned depth = skb->mac_len;
        if (WARN_ON(depth > 0 && depth < VLAN_HLEN))
            type = 0;
        else
            depth = depth ? depth - VLAN_HLEN : ETH_HLEN;
        if (type)
            type = vlan_walk(skb, type, &depth, 7);
    }
    tso->ipv6 = type == ETH_P_IPV6;
    tso->size = int(skb_headlen(skb)) - hdr_len;
    tso->data = skb->data + hdr_len;
    tso_next_frag(skb, tso);
    return hdr_len;
}

void tso_build_hdr(const sk_buff* skb, char* hdr, tso_t* tso, int size, bool is_last)
{
    int hdr_len = skb_transport_offset(skb) + tso->tlen;
    int mac_hdr_len = skb_network_offset(skb);
    auto* out = reinterpret_cast<unsigned char*>(hdr);
    memcpy(out, skb->data, size_t(hdr_len));
    unsigned char* iph = out + mac_hdr_len;
    if (!tso->ipv6) {
        put_unaligned_be16(tso->ip_id, iph + 4);
        // The IPv4 length includes its own header: 1400 bytes of payload behind 54 bytes of
        // headers, 14 of them Ethernet, give 1440. The IPv6 field below leaves its header out,
        // giving 1420 with a 20-byte TCP header.
        put_unaligned_be16(u16(size + hdr_len - mac_hdr_len), iph + 2);
        tso->ip_id++;
    } else {
        put_unaligned_be16(u16(size + tso->tlen), iph + 4);
    }
    unsigned char* th = out + skb_transport_offset(skb);
    // A TCP header has at least 20 bytes, so a length of 8 can only mean UDP.
    if (tso->tlen != 8) {
        put_unaligned_be32(tso->tcp_seq, th + 4);
        if (!is_last)
            th[13] &= u8(~(0x08 | 0x04 | 0x01));  // PSH, RST, FIN
    } else {
        put_unaligned_be16(u16(8 + size), th + 4);
    }
}

// size must not exceed tso->size, the bytes left in the current piece. A 1400-byte segment with
// 1000 left there takes two calls, for 1000 and 400.
void tso_build_data(const sk_buff* skb, tso_t* tso, int size)
{
    tso->tcp_seq += unsigned(size);
    tso->size -= size;
    tso->data = static_cast<char*>(tso->data) + size;
    tso_next_frag(skb, tso);
}

}  // namespace orvek
