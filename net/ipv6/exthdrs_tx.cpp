// Extension headers on send: pushing, copying and renewing the transmit options, and the first-hop
// swap of routing headers.
//
// A record is one allocation charged to its socket's option memory: the 36-byte ipv6_txoptions
// followed by the wire copies of its headers, which its four pointers address.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/seg6.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Whether a segment routing header's list and index lie inside it. Stored
// headers are checked when they are set; this keeps any other record from
// being read past its end.
bool srh_fits(const ipv6_rt_hdr* rt)
{
    const auto* srh = reinterpret_cast<const ipv6_sr_hdr*>(rt);
    return (srh->first_segment + 1u) * 2 <= srh->hdrlen && srh->segments_left <= srh->first_segment;
}

// Pushes a hop-by-hop or destination-options header and links it into the
// next-header chain.
void ipv6_push_exthdr(sk_buff* skb, u8* proto, u8 type, const ipv6_opt_hdr* opt)
{
    unsigned len = ipv6_optlen(opt);
    auto* h = static_cast<ipv6_opt_hdr*>(skb_push(skb, len));
    memcpy(h, opt, len);
    h->nexthdr = *proto;
    *proto = type;
}

// Routing types 0 to 2: the packet goes to the first listed address; the
// pushed list holds the others, then the final destination.
void ipv6_push_rthdr0(sk_buff* skb, u8* proto, const ipv6_rt_hdr* opt, in6_addr** addr_p)
{
    const auto* phdr = reinterpret_cast<const rt0_hdr*>(opt);
    unsigned len = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(opt));
    auto* ihdr = static_cast<rt0_hdr*>(skb_push(skb, len));
    memcpy(ihdr, phdr, sizeof(rt0_hdr));
    unsigned hops = ihdr->rt_hdr.hdrlen >> 1;
    if (hops > 1)
        memcpy(ihdr->addr, phdr->addr + 1, (hops - 1) * sizeof(in6_addr));
    if (hops) {
        ihdr->addr[hops - 1] = **addr_p;
        *addr_p = const_cast<in6_addr*>(&phdr->addr[0]);
    }
    ihdr->rt_hdr.nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

// Segment routing: segment 0 carries the final destination, the packet goes
// to the segment that segments left names.
void ipv6_push_rthdr4(sk_buff* skb, u8* proto, const ipv6_rt_hdr* opt, in6_addr** addr_p)
{
    const auto* sr_phdr = reinterpret_cast<const ipv6_sr_hdr*>(opt);
    unsigned plen = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(opt));
    auto* sr_ihdr = static_cast<ipv6_sr_hdr*>(skb_push(skb, plen));
    memcpy(sr_ihdr, sr_phdr, sizeof(ipv6_sr_hdr));
    unsigned first = sr_phdr->first_segment;
    if (first)
        memcpy(&sr_ihdr->segments[1], &sr_phdr->segments[1], first * sizeof(in6_addr));
    sr_ihdr->segments[0] = **addr_p;
    *addr_p = const_cast<in6_addr*>(&sr_phdr->segments[sr_phdr->segments_left]);
    unsigned list_units = (first + 1) * 2;
    if (sr_ihdr->hdrlen > list_units) {
        unsigned tlv_off = (list_units + 1) * 8;
        unsigned tlv_len = (sr_ihdr->hdrlen - list_units) * 8;
        memcpy(reinterpret_cast<u8*>(sr_ihdr) + tlv_off, reinterpret_cast<const u8*>(sr_phdr) + tlv_off, tlv_len);
    }
    sr_ihdr->nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

void ipv6_push_rthdr(sk_buff* skb, u8* proto, const ipv6_rt_hdr* opt, in6_addr** addr_p)
{
    switch (opt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
        ipv6_push_rthdr0(skb, proto, opt, addr_p);
        break;
    case IPV6_SRCRT_TYPE_4:
        if (srh_fits(opt))
            ipv6_push_rthdr4(skb, proto, opt, addr_p);
        break;
    default:
        break;
    }
}

// The header of one kind for a renewed record: the new one when the kind
// is being replaced, else the old record's.
const ipv6_opt_hdr* renew_pick(const ipv6_txoptions* opt, int kind, int newtype, const ipv6_opt_hdr* newopt)
{
    if (kind == newtype)
        return newopt;
    if (!opt)
        return nullptr;
    switch (kind) {
    case IPV6_OPT_KIND_HOPOPTS:
        return opt->hopopt;
    case IPV6_OPT_KIND_RTHDRDSTOPTS:
        return opt->dst0opt;
    case IPV6_OPT_KIND_RTHDR:
        return reinterpret_cast<const ipv6_opt_hdr*>(opt->srcrt);
    default:
        return opt->dst1opt;
    }
}

// Copies hdr to *p and moves *p past it; null for no header.
ipv6_opt_hdr* renew_copy(const ipv6_opt_hdr* hdr, u8** p)
{
    if (!hdr)
        return nullptr;
    unsigned len = ipv6_optlen(hdr);
    auto* out = reinterpret_cast<ipv6_opt_hdr*>(*p);
    memcpy(out, hdr, len);
    *p += len;
    return out;
}

}  // namespace

void ipv6_push_nfrag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto, in6_addr** daddr, in6_addr* saddr)
{
    (void)saddr;
    if (opt->srcrt) {
        ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
        // Destination options before routing go out only with a routing
        // header in front of them.
        if (opt->dst0opt)
            ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto)
{
    if (opt->dst1opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

ipv6_txoptions* ipv6_dup_options(struct sock* sk, ipv6_txoptions* opt)
{
    auto* opt2 = static_cast<ipv6_txoptions*>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
    if (!opt2)
        return nullptr;
    memcpy(opt2, opt, size_t(opt->tot_len));
    auto rebase = [&](auto* p) -> decltype(p) {
        if (!p)
            return nullptr;
        return reinterpret_cast<decltype(p)>(reinterpret_cast<u8*>(opt2) +
                                             (reinterpret_cast<u8*>(p) - reinterpret_cast<u8*>(opt)));
    };
    opt2->hopopt = rebase(opt2->hopopt);
    opt2->dst0opt = rebase(opt2->dst0opt);
    opt2->srcrt = rebase(opt2->srcrt);
    opt2->dst1opt = rebase(opt2->dst1opt);
    refcount_set(&opt2->refcnt, 1);
    return opt2;
}

ipv6_txoptions* ipv6_renew_options(struct sock* sk, ipv6_txoptions* opt, int newtype, ipv6_opt_hdr* newopt)
{
    static constexpr int kinds[4] = {IPV6_OPT_KIND_HOPOPTS, IPV6_OPT_KIND_RTHDRDSTOPTS, IPV6_OPT_KIND_RTHDR,
                                     IPV6_OPT_KIND_DSTOPTS};
    int tot_len = 0;
    for (int kind : kinds) {
        const ipv6_opt_hdr* h = renew_pick(opt, kind, newtype, newopt);
        if (h)
            tot_len += int((ipv6_optlen(h) + 3) & ~3u);
    }
    if (!tot_len)
        return nullptr;

    tot_len += int(sizeof(ipv6_txoptions));
    auto* opt2 = static_cast<ipv6_txoptions*>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
    if (!opt2)
        return ERR_PTR<ipv6_txoptions>(-ENOBUFS);
    memset(opt2, 0, size_t(tot_len));
    refcount_set(&opt2->refcnt, 1);
    opt2->tot_len = tot_len;

    u8* p = reinterpret_cast<u8*>(opt2 + 1);
    opt2->hopopt = renew_copy(renew_pick(opt, IPV6_OPT_KIND_HOPOPTS, newtype, newopt), &p);
    opt2->dst0opt = renew_copy(renew_pick(opt, IPV6_OPT_KIND_RTHDRDSTOPTS, newtype, newopt), &p);
    opt2->srcrt = reinterpret_cast<ipv6_rt_hdr*>(renew_copy(renew_pick(opt, IPV6_OPT_KIND_RTHDR, newtype, newopt), &p));
    opt2->dst1opt = renew_copy(renew_pick(opt, IPV6_OPT_KIND_DSTOPTS, newtype, newopt), &p);

    unsigned nflen = 0;
    if (opt2->hopopt)
        nflen += ipv6_optlen(opt2->hopopt);
    if (opt2->dst0opt)
        nflen += ipv6_optlen(opt2->dst0opt);
    if (opt2->srcrt)
        nflen += ipv6_optlen(reinterpret_cast<ipv6_opt_hdr*>(opt2->srcrt));
    opt2->opt_nflen = u16(nflen);
    opt2->opt_flen = opt2->dst1opt ? u16(ipv6_optlen(opt2->dst1opt)) : 0;
    return opt2;
}

ipv6_txoptions* __ipv6_fixup_options(ipv6_txoptions* opt_space, ipv6_txoptions* opt)
{
    // Destination options meant to go in front of a routing header have no
    // place without one.
    if (opt->dst0opt && !opt->srcrt) {
        if (opt_space != opt) {
            memcpy(opt_space, opt, sizeof(*opt_space));
            opt = opt_space;
        }
        opt->opt_nflen = u16(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
        opt->dst0opt = nullptr;
    }
    return opt;
}

in6_addr* fl6_update_dst(flowi6* fl6, const ipv6_txoptions* opt, in6_addr* orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    *orig = fl6->daddr;
    switch (opt->srcrt->type) {
    case IPV6_SRCRT_TYPE_0:
    case 1:
    case IPV6_SRCRT_TYPE_2:
        // No address: nothing is swapped when it is sent either.
        if (opt->srcrt->hdrlen < 2)
            return nullptr;
        fl6->daddr = reinterpret_cast<const rt0_hdr*>(opt->srcrt)->addr[0];
        break;
    case IPV6_SRCRT_TYPE_4: {
        if (!srh_fits(opt->srcrt))
            return nullptr;
        const auto* srh = reinterpret_cast<const ipv6_sr_hdr*>(opt->srcrt);
        fl6->daddr = srh->segments[srh->segments_left];
        break;
    }
    default:
        return nullptr;
    }
    return orig;
}

}  // namespace orvek
