// IPv6 fragmentation. A packet longer than its path MTU is cut into
// fragments carrying the unfragmentable header chain, a fragment header and
// a multiple of 8 bytes of the rest. A datagram built by the cork arrives as
// a head with a list of buffers already cut at fragment boundaries: those
// buffers become the fragments in place (the fast path). Anything else is
// copied into newly allocated fragments (the slow path).
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/lwtunnel.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Finds where a fragment header belongs, works out how much data fits behind the header chain, and
// sends the packet piecewise through the caller's output function. ip6_fragment drives this:
// ip6_find_1stfragopt gives the split point, ip6_skb_dst_mtu the size limit, and one
// identification serves the whole packet. The fraglist pair rewrites chained buffers in place,
// while ip6_frag_init and ip6_frag_next copy out of a source that stays whole. On both paths a
// small structure carries offset and header data between fragments, so the init step must run
// first.
u8* nexthdr_at(sk_buff* skb, unsigned int off) { return skb_network_header(skb) + off; }

}  // namespace

unsigned int ip6_skb_dst_mtu(const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    struct sock* sk = skb->sk;
    // Mini sockets carry no IPv6 options, and during nested transmit, as through a tunnel, the
    // socket's options concern the inner packet; both cases fall back to the route's MTU.
    const ipv6_sock_info* np = (sk && sk_fullsock(sk) && !this_softnet()->xmit.recursion) ? inet6_sk(sk) : nullptr;
    // From the probe mode upwards the learned path MTU is ignored and the device's own MTU counts,
    // less what a lightweight tunnel will add.
    if (np && ipv6_pmtu_mode(np) >= IPV6_PMTUDISC_PROBE) {
        unsigned int mtu = READ_ONCE(dst->device->mtu);
        return mtu - lwtunnel_headroom(dst->lwt_state, mtu);
    }
    return dst_mtu(dst);
}

// Returns the length of the unfragmentable part and leaves *nexthdr on the byte naming what
// follows it. Plain TCP gives 40 and the fixed header's own byte; with an 8-byte hop-by-hop header
// in front it gives 48 and that header's first byte. Malformed chains give -EINVAL.
int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr)
{
    unsigned int offset = sizeof(ipv6hdr);
    unsigned int packet_len = unsigned(skb_tail_pointer(skb) - skb_network_header(skb));
    bool found_rhdr = false;
    *nexthdr = &ipv6_hdr(skb)->nexthdr;

    while (offset <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Destination options after a routing header are for the final
            // destination only and travel in the fragmentable part.
            if (found_rhdr)
                return int(offset);
            break;
        default:
            return int(offset);
        }
        // The two bytes holding type and length must lie in the linear data before the length is
        // read.
        if (offset + sizeof(ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto* exthdr = reinterpret_cast<ipv6_opt_hdr*>(skb_network_header(skb) + offset);
        offset += ipv6_optlen(exthdr);
        if (offset > IPV6_MAXPLEN)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    // Reached when an extension header's stated length carries the offset past the end of the
    // linear data.
    return -EINVAL;
}

be32 ipv6_select_ident(struct net*, const in6_addr*, const in6_addr*)
{
    u32 id;
    // Zero is skipped, which keeps it free as the failure value of ipv6_proxy_select_ident.
    do {
        id = get_random_u32();
    } while (!id);
    return cpu_to_be32(id);
}

be32 ipv6_proxy_select_ident(struct net* net, sk_buff* skb)
{
    in6_addr a[2];  // source and destination
    // The source address starts at byte 8 of the fixed header and the destination follows it.
    // Copying them out works even when the header is not in linear memory.
    if (skb_copy_bits(skb, skb_network_offset(skb) + 8, a, int(sizeof(a))))
        return be32{};
    return ipv6_select_ident(net, &a[1], &a[0]);
}

void ip6_copy_metadata(sk_buff* to, sk_buff* from) { skb_copy_frag_metadata(to, from); }

// ---- The fast path ----

int ip6_fraglist_init(sk_buff* skb, unsigned int hlen, u8* prevhdr, u8 nexthdr, be32 frag_id,
                      ip6_fraglist_iter* iter)
{
    *prevhdr = NEXTHDR_FRAGMENT;
    // Taken after the next-header byte was changed, so the copy already announces a fragment
    // header. It restores the chain at its new place here and is stamped onto each later fragment,
    // so it must outlive the loop in ip6_fragment.
    iter->tmp_hdr = static_cast<ipv6hdr*>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
    if (!iter->tmp_hdr)
        return -ENOMEM;
    iter->frag = skb_shinfo(skb)->frag_list;
    // The chain now belongs to the iterator; freeing the head no longer frees it, which is why the
    // error path of ip6_fragment releases iter.frag itself.
    skb_shinfo(skb)->frag_list = nullptr;
    iter->offset = 0;
    iter->hlen = hlen;
    iter->frag_id = frag_id;
    iter->nexthdr = nexthdr;

    // The header chain moves 8 bytes forward to make room for the fragment
    // header behind it.
    skb_pull(skb, hlen);
    auto* fh = static_cast<frag_hdr*>(skb_push(skb, sizeof(frag_hdr)));
    skb_push(skb, hlen);
    skb_reset_network_header(skb);
    memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);

    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->frag_off = cpu_to_be16(IP6_MF);
    fh->identification = frag_id;

    // The length still counted the detached buffers. It is rebuilt from the linear part and pages
    // alone, fragment header included: 40 bytes of headers and 1448 of data give 1496, and a
    // payload_len of 1456.
    unsigned int first_len = skb_pagelen(skb);
    skb->data_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(first_len - sizeof(ipv6hdr)));
    return 0;
}

// Turns the next chained buffer into a fragment. skb is the fragment before it, with its headers
// in place and not yet sent, as its length and metadata are read here.
void ip6_fraglist_prepare(sk_buff* skb, ip6_fraglist_iter* iter)
{
    sk_buff* frag = iter->frag;
    unsigned int hlen = iter->hlen;

    frag->ip_summed = CHECKSUM_NONE;
    skb_reset_transport_header(frag);
    auto* fh = static_cast<frag_hdr*>(skb_push(frag, sizeof(frag_hdr)));
    skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
    // Advances by the data in the preceding fragment: a length of 1496 with a 40-byte chain adds
    // 1496 - 40 - 8 = 1448.
    iter->offset += int(skb->len - hlen - sizeof(frag_hdr));
    fh->nexthdr = iter->nexthdr;
    fh->reserved = 0;
    // The wire field counts 8-byte units above three low bits, so a byte offset that is a multiple
    // of 8 goes in unshifted. Offset 1448 with more to follow becomes 1449.
    u16 field = u16(iter->offset);
    if (frag->next)
        field |= IP6_MF;
    fh->frag_off = cpu_to_be16(field);
    fh->identification = iter->frag_id;
    ipv6_hdr(frag)->payload_len = cpu_to_be16(u16(frag->len - sizeof(ipv6hdr)));
    ip6_copy_metadata(frag, skb);
}

// ---- The slow path ----

void ip6_frag_init(sk_buff* skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8* prevhdr, u8 nexthdr, be32 frag_id, ip6_frag_state* state)
{
    state->prevhdr = prevhdr;
    state->nexthdr = nexthdr;
    state->frag_id = frag_id;
    state->hlen = hlen;
    state->mtu = mtu;
    // left counts only fragmentable bytes. ptr is the read position in the source packet and
    // offset the position in the fragmentable part, so ptr stays equal to offset + hlen.
    state->left = skb->len - hlen;
    state->ptr = int(hlen);
    state->hroom = hdr_room;
    state->troom = needed_tailroom;
    state->offset = 0;
}

sk_buff* ip6_frag_next(sk_buff* skb, ip6_frag_state* state)
{
    unsigned int len = ip_frag_data_len(state->left, state->mtu);

    sk_buff* frag = alloc_skb(len + state->hlen + sizeof(frag_hdr) + unsigned(state->hroom) + unsigned(state->troom),
                              GFP_ATOMIC);
    if (!frag)
        return ERR_PTR<sk_buff>(-ENOMEM);

    ip6_copy_metadata(frag, skb);
    skb_reserve(frag, state->hroom);
    skb_put(frag, len + state->hlen + sizeof(frag_hdr));
    skb_reset_network_header(frag);
    auto* fh = reinterpret_cast<frag_hdr*>(skb_network_header(frag) + state->hlen);
    // The transport header is set just behind the fragment header, where the data copy below
    // lands.
    frag->transport_header = u16(frag->network_header + state->hlen + sizeof(frag_hdr));
    if (skb->sk)
        skb_set_owner_w(frag, skb->sk);

    // The source keeps its original next-header byte on this path, so the byte is patched in each
    // copy, found by its distance from the network header.
    memcpy(skb_network_header(frag), skb_network_header(skb), state->hlen);
    *nexthdr_at(frag, unsigned(state->prevhdr - skb_network_header(skb))) = NEXTHDR_FRAGMENT;
    fh->nexthdr = state->nexthdr;
    fh->reserved = 0;
    fh->identification = state->frag_id;

    // The range lies within the packet as long as ptr and left agree, so a failure means broken
    // bookkeeping rather than bad input.
    if (skb_copy_bits(skb, state->ptr, skb_transport_header(frag), int(len)))
        BUG();
    state->left -= len;

    u16 field = u16(state->offset);
    // left was already reduced by this fragment, so the last one goes out without the
    // more-fragments flag.
    if (state->left > 0)
        field |= IP6_MF;
    fh->frag_off = cpu_to_be16(field);
    ipv6_hdr(frag)->payload_len = cpu_to_be16(u16(frag->len - sizeof(ipv6hdr)));

    state->ptr += int(len);
    state->offset += int(len);
    return frag;
}

namespace {

// Whether the head and its chained buffers can leave in place as the
// fragments.
bool fraglist_usable(sk_buff* skb, unsigned int mtu, unsigned int hlen, unsigned int hroom)
{
    unsigned int first_len = skb_pagelen(skb);
    // The head's data must fit and end on an 8-byte boundary, since other fragments follow it. A
    // clone shares its header bytes, which the fast path would overwrite.
    if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb) ||
        skb_headroom(skb) < hroom + sizeof(frag_hdr))
        return false;
    // The chained buffers hold no headers yet, so they need room for the whole chain as well as
    // the fragment and link headers.
    return ip_fraglist_take_members(skb, mtu, hlen + hroom + unsigned(sizeof(frag_hdr)));
}

}  // namespace

int ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, ip6_output_fn output)
{
    rt6_info* rt = dst_rt6_info(skb_dst(skb));
    const ipv6_sock_info* np =
        (skb->sk && sk_fullsock(skb->sk) && !this_softnet()->xmit.recursion) ? inet6_sk(skb->sk) : nullptr;
    s64 tstamp = skb->tstamp;
    bool mono = skb->mono_tstamp;
    u8* prevhdr;
    be32 frag_id;
    unsigned int mtu, hlen, nexthdr_offset, hroom;
    u8 nexthdr;

    int err = ip6_find_1stfragopt(skb, &prevhdr);
    if (err < 0)
        goto fail;
    hlen = unsigned(err);
    nexthdr = *prevhdr;
    nexthdr_offset = unsigned(prevhdr - skb_network_header(skb));

    mtu = ip6_skb_dst_mtu(skb);

    // A packet that may not be cut here, or a reassembled one whose
    // fragments were larger than this path takes, is refused.
    if ((!skb->ignore_df && skb->len > mtu) || (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu))
        goto fail_toobig;
    // Fragments of a reassembled packet are never larger than those it came in.
    if (IP6CB(skb)->frag_max_size) {
        mtu = IP6CB(skb)->frag_max_size;
        if (mtu < IPV6_MIN_MTU)
            mtu = IPV6_MIN_MTU;
    }
    if (np) {
        // The socket's limit can lower the size but not raise it; zero means no limit.
        u32 frag_limit = READ_ONCE(np->frag_limit);
        if (frag_limit && frag_limit < mtu)
            mtu = frag_limit;
    }
    // Room is needed for the headers and one 8-byte unit of data: with a 40-byte chain anything
    // below 56 is refused.
    if (mtu < hlen + sizeof(frag_hdr) + 8)
        goto fail_toobig;
    // From here on mtu means data per fragment. 1500 with a 40-byte chain leaves 1452, of which a
    // fragment with others behind it can use 1448.
    mtu -= hlen + sizeof(frag_hdr);

    frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);

    // The transport checksum spans the whole datagram, so it has to be completed before the data
    // is split among packets.
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        err = skb_checksum_help(skb);
        if (err)
            goto fail;
    }
    // The checksum may have moved the head.
    prevhdr = skb_network_header(skb) + nexthdr_offset;
    hroom = ip_ll_reserve(rt->dst.device);

    if (skb_has_frag_list(skb) && fraglist_usable(skb, mtu, hlen, hroom)) {
        ip6_fraglist_iter iter;
        err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
        if (err < 0)
            goto fail;
        for (;;) {
            // The successor is prepared before this fragment goes out, because output() takes the
            // buffer over and its length can't be read afterwards.
            if (iter.frag)
                ip6_fraglist_prepare(skb, &iter);
            skb_restore_tstamp(skb, tstamp, mono);
            err = output(net, sk, skb);
            if (err || !iter.frag)
                break;
            skb = ip6_fraglist_next(&iter);
        }
        kfree(iter.tmp_hdr);
        if (!err)
            return 0;
        // The fragment that failed already belongs to output(), so only the unsent rest is freed,
        // and the shared fail label is bypassed.
        kfree_skb_list(iter.frag);
        return err;
    }

    {
        ip6_frag_state state;
        ip6_frag_init(skb, hlen, mtu, rt->dst.device->needed_tailroom, int(hroom), prevhdr, nexthdr, frag_id,
                      &state);
        return ip_frag_slow_path(
            skb, &state.left, [&] { return ip6_frag_next(skb, &state); },
            [&](sk_buff* frag) {
                skb_restore_tstamp(frag, tstamp, mono);
                return output(net, sk, frag);
            });
    }

fail_toobig:
    // A route that fragments everything takes no segmentation offload from
    // this socket any more.
    if (skb->sk && dst_feature(skb_dst(skb), RTAX_FEATURE_ALLFRAG)) {
        skb->sk->sk_gso_disabled = 1;
        skb->sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    }
    // Both jumps here come before the header size is subtracted, so the sender is told a full
    // packet size. The error must go out before skb is freed.
    icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    err = -EMSGSIZE;
fail:
    kfree_skb(skb);
    return err;
}

}  // namespace orvek
