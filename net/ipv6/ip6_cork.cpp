// IPv6 datagram assembly. Data is appended to a queue of buffers already
// cut at fragment boundaries (each later buffer leaves room in front for
// its headers), so that the finished datagram leaves through the in-place
// fragmentation path without copying. The datagram's parameters (route,
// options copy, hop limit, traffic class, MTU) are fixed in the cork when
// its first data arrives; the header chain is written when it is finished.
// Corked datagrams use the socket's write queue and corks under the socket
// lock; one-shot datagrams (ip6_make_skb) a private queue and the caller's
// cork.
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/flow_dissector.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mm.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/skbuff_walk.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>
#include <orvek/uio.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

constexpr unsigned IPCORK_ALLFRAG = 0x2;  // ipv4_cork::flags: every packet gets a fragment header

rt6_info* cork_rt(const ipv4_cork* cork) { return static_cast<rt6_info*>(cork->dst); }

// The bytes from the network header to the transport header.
unsigned int skb_network_header_len(const sk_buff* skb) { return unsigned(skb->transport_header - skb->network_header); }

// Whether the socket lets its datagrams be cut locally whatever their size.
bool ip6_sk_ignore_df(const struct sock* sk)
{
    unsigned mode = ipv6_pmtu_mode(inet6_sk(sk));
    return mode < IPV6_PMTUDISC_DO || mode == IPV6_PMTUDISC_OMIT;
}

template <typename T>
T* opt_dup(const T* src, gfp_t gfp)
{
    if (!src)
        return nullptr;
    unsigned len = (unsigned(src->hdrlen) + 1) << 3;
    return static_cast<T*>(kmemdup(src, len, gfp));
}

// The MTU and largest fragment length of the first buffer (which leaves
// room for the route's own headers) and of the later ones. A tunnel
// bundle's MTU already leaves room for its headers: the cork's stands.
void append_data_mtu(unsigned int* mtu, int* maxfraglen, unsigned int fragheaderlen, const sk_buff* skb,
                     const rt6_info* rt, unsigned int orig_mtu)
{
    if (rt->dst.dst_flags & DST_FLAG_XFRM_TUNNEL)
        return;
    *mtu = skb ? orig_mtu : orig_mtu - rt->dst.head_room;
    *maxfraglen = int(((*mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(frag_hdr));
}

// The MTU a datagram is cut at: a transport bundle's packets are cut at
// the MTU of the route below it (the first one leaving room for the
// bundle's headers); a tunnel bundle's at its own.
unsigned int cork_route_mtu(const rt6_info* rt)
{
    const dst_entry* dst = &rt->dst;
    if (dst->bundle_state && !(dst->dst_flags & DST_FLAG_XFRM_TUNNEL))
        dst = xfrm_dst_path(dst);
    return dst_mtu(dst);
}

int __ip6_append_data(struct sock* sk, sk_buff_head* queue, inet_cork_full* cork_full, inet6_cork* v6_cork,
                      sock_page_frag* pfrag, ip6_getfrag_fn getfrag, void* from, size_t len, int transhdrlen,
                      unsigned int flags, const ipv6_send_cookie* ipc6)
{
    ipv4_cork* cork = &cork_full->base;
    flowi6* fl6 = &cork_full->fl6;
    rt6_info* rt = cork_rt(cork);
    net_device* dev = rt->dst.device;
    netdev_features_t features = dev->features;
    ipv6_txoptions* opt = v6_cork->opt;
    sk_buff* skb = skb_peek_tail(queue);
    sk_buff* skb_prev = nullptr;
    int length = int(len);
    int exthdrlen = 0, dst_exthdrlen = 0;
    if (!skb) {
        exthdrlen = opt ? opt->opt_flen : 0;
        dst_exthdrlen = int(rt->dst.head_room) - int(rt->nfheader_len);
    }
    bool paged = cork->gso_size != 0;
    unsigned int mtu = cork->gso_size ? IP6_MAX_MTU : cork->fragsize;
    unsigned int orig_mtu = mtu;
    int hh_len = int(ip_ll_reserve(dev));
    unsigned int fragheaderlen = unsigned(sizeof(ipv6hdr)) + rt->nfheader_len + (opt ? opt->opt_nflen : 0);
    unsigned int headersize = unsigned(sizeof(ipv6hdr)) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
                              ((cork->flags & IPCORK_ALLFRAG) ? unsigned(sizeof(frag_hdr)) : 0) + rt->nfheader_len;
    int maxfraglen = 0;
    int offset = 0, err = 0, copy;
    unsigned int maxnonfragsize;
    u8 csummode = CHECKSUM_NONE;
    // A send that makes no don't-fragment choice of its own (-1) takes the
    // socket's IPV6_DONTFRAG.
    bool dontfrag = ipc6->dontfrag < 0 ? ipv6_opt_test(inet6_sk(sk), IPV6_OPT_NO_FRAG) : ipc6->dontfrag > 0;

    if (mtu <= fragheaderlen || ((mtu - fragheaderlen) & ~7u) + fragheaderlen <= sizeof(frag_hdr))
        goto emsgsize;
    maxfraglen = int(((mtu - fragheaderlen) & ~7u) + fragheaderlen - sizeof(frag_hdr));

    // The whole header chain must fit the first fragment.
    if (headersize + unsigned(transhdrlen) > mtu)
        goto emsgsize;

    if (cork->length + length > int(mtu - headersize) && dontfrag &&
        (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_ICMPV6 || sk->sk_protocol == IPPROTO_RAW)) {
        ipv6_local_rxpmtu(sk, fl6, mtu - headersize + sizeof(ipv6hdr));
        goto emsgsize;
    }

    maxnonfragsize = ip6_sk_ignore_df(sk) ? unsigned(sizeof(ipv6hdr)) + IPV6_MAXPLEN : mtu;
    if (cork->length + length > int(maxnonfragsize - headersize)) {
    emsgsize:
        int pmtu = int(mtu) - int(headersize) + int(sizeof(ipv6hdr));
        ipv6_local_error(sk, EMSGSIZE, fl6, u32(pmtu > 0 ? pmtu : 0));
        return -EMSGSIZE;
    }

    // The device sums only a datagram without extension headers that
    // leaves whole.
    if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == sizeof(ipv6hdr) &&
        length <= int(mtu - headersize) && (!(flags & MSG_MORE) || cork->gso_size) &&
        (features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
        csummode = CHECKSUM_PARTIAL;

    ip_append_run run;
    run.zcs.paged = paged;
    err = ip_append_zc_setup(sk, skb, getfrag, from, length, csummode == CHECKSUM_PARTIAL, features, &flags, &run.zcs);
    if (err)
        return err;
    paged = run.zcs.paged;
    ip_append_take_tskey(sk, cork, &run);

    cork->length += length;
    if (!skb)
        goto alloc_new_skb;

    while (length > 0) {
        copy = int(unsigned(cork->length) <= mtu ? mtu : unsigned(maxfraglen)) - int(skb->len);
        if (copy < length)
            copy = maxfraglen - int(skb->len);
        if (copy <= 0) {
        alloc_new_skb : {
            int fraggap = skb ? int(skb->len) - maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            if (!skb || !skb_prev)
                append_data_mtu(&mtu, &maxfraglen, fragheaderlen, skb, rt, orig_mtu);
            skb_prev = skb;

            int datalen = length + fraggap;
            if (datalen > int(unsigned(cork->length) <= mtu ? mtu : unsigned(maxfraglen)) - int(fragheaderlen))
                datalen = maxfraglen - int(fragheaderlen) - int(rt->dst.tail_room);
            int fraglen = datalen + int(fragheaderlen);
            int pagedlen = 0;
            // Room for the link layer, the route's own headers, its trailer
            // and a fragment header added later.
            int alloc_extra = hh_len + dst_exthdrlen + int(rt->dst.tail_room) + int(sizeof(frag_hdr));
            int alloclen;
            if ((flags & MSG_MORE) && !(features & NETIF_F_SG))
                alloclen = int(mtu);
            else if (!paged && (fraglen + alloc_extra < SKB_MAX_ALLOC_LINEAR || !(features & NETIF_F_SG)))
                alloclen = fraglen;
            else {
                // The gap moved from the previous buffer stays linear.
                alloclen = int(fragheaderlen) + transhdrlen + fraggap;
                pagedlen = datalen - transhdrlen - fraggap;
            }
            alloclen += alloc_extra;

            // A buffer that is not the last may use the trailer room for data.
            if (datalen != length + fraggap)
                datalen += int(rt->dst.tail_room);
            fraglen = datalen + int(fragheaderlen);

            copy = datalen - transhdrlen - fraggap - pagedlen;
            if (copy < 0 && !(flags & MSG_SPLICE_PAGES)) {
                err = -EINVAL;
                goto error;
            }
            skb = ip_append_alloc(sk, alloclen, transhdrlen, flags, &run, &err);
            if (!skb)
                goto error;

            skb->protocol = cpu_to_be16(ETH_P_IPV6);
            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, hh_len + int(sizeof(frag_hdr)) + dst_exthdrlen);
            auto* data = static_cast<unsigned char*>(skb_put(skb, unsigned(fraglen - pagedlen)));
            skb_set_network_header(skb, exthdrlen);
            data += fragheaderlen;
            skb->transport_header = u16(skb->network_header + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                // The old tail may hold its data in pages: a linear trim
                // would leave the gap in it as well.
                WARN_ON_ONCE(pskb_trim(skb_prev, unsigned(maxfraglen)));
            }
            if (copy > 0 && getfrag(from, reinterpret_cast<char*>(data + transhdrlen), offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }
            if (flags & MSG_SPLICE_PAGES)
                copy = 0;
            offset += copy;
            length -= copy + transhdrlen;
            transhdrlen = 0;
            exthdrlen = 0;
            dst_exthdrlen = 0;
            ip_append_queue(sk, queue, skb, skb_prev, cork, flags, &run);
            continue;
        }
        }

        if (copy > length)
            copy = length;
        copy = ip_append_to_tail(sk, skb, pfrag, getfrag, from, offset, copy, flags, run.zcs.zc, features,
                                 &run.wmem_alloc_delta);
        if (copy < 0) {
            err = copy;
            goto error;
        }
        offset += copy;
        length -= copy;
    }
    return ip_append_done(sk, &run);

error:
    return ip_append_failed(sk, cork, length, &run, err);
}

void __ip6_flush_pending_frames(sk_buff_head* queue, inet_cork_full* cork, inet6_cork* v6_cork)
{
    sk_buff* skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip6_cork_release(cork, v6_cork);
}

}  // namespace

be32 ip6_make_flowlabel(struct net* net, sk_buff* skb, be32 flowlabel, bool autolabel, const flowi6* fl6)
{
    flowlabel = cpu_to_be32(be32_to_cpu(flowlabel) & IPV6_FLOWLABEL_MASK);
    u8 mode = READ_ONCE(net->ipv6.sysctl_auto_flowlabels);
    if (be32_to_cpu(flowlabel) || !mode || (!autolabel && mode != 3))
        return flowlabel;
    if (!skb->l4_hash && !skb->sw_hash) {
        flow_keys keys;
        u32 hash = __get_hash_from_flowi6(fl6, &keys);
        skb->hash = hash;
        skb->sw_hash = 1;
        skb->l4_hash = u32(keys.ports.ports) != 0;
    }
    u32 hash = skb->hash;
    u32 label = ((hash << 16) | (hash >> 16)) & IPV6_FLOWLABEL_MASK;
    if (READ_ONCE(net->ipv6.sysctl_flowlabel_state_ranges))
        label |= IPV6_FLOWLABEL_STATELESS_FLAG;
    return cpu_to_be32(label);
}

int ip6_setup_cork(struct sock* sk, inet_cork_full* cork, inet6_cork* v6_cork, ipv6_send_cookie* ipc6,
                   struct rt6_info* rt)
{
    ipv6_sock_info* np = inet6_sk(sk);
    ipv6_txoptions* opt = ipc6->opt;

    // The route first, so that a release after a failure drops it.
    cork->base.dst = &rt->dst;
    if (opt) {
        if (WARN_ON(v6_cork->opt))
            return -EINVAL;
        auto* nopt = static_cast<ipv6_txoptions*>(kzalloc(sizeof(ipv6_txoptions), sk->sk_allocation));
        if (!nopt)
            return -ENOBUFS;
        v6_cork->opt = nopt;
        nopt->tot_len = int(sizeof(ipv6_txoptions));
        nopt->opt_flen = opt->opt_flen;
        nopt->opt_nflen = opt->opt_nflen;
        nopt->dst0opt = opt_dup(opt->dst0opt, sk->sk_allocation);
        if (opt->dst0opt && !nopt->dst0opt)
            return -ENOBUFS;
        nopt->dst1opt = opt_dup(opt->dst1opt, sk->sk_allocation);
        if (opt->dst1opt && !nopt->dst1opt)
            return -ENOBUFS;
        nopt->hopopt = opt_dup(opt->hopopt, sk->sk_allocation);
        if (opt->hopopt && !nopt->hopopt)
            return -ENOBUFS;
        nopt->srcrt = opt_dup(opt->srcrt, sk->sk_allocation);
        if (opt->srcrt && !nopt->srcrt)
            return -ENOBUFS;
    }
    v6_cork->hop_limit = u8(ipc6->hlimit);
    v6_cork->tclass = u8(ipc6->tclass);

    unsigned int mtu =
        ipv6_pmtu_mode(np) >= IPV6_PMTUDISC_PROBE ? READ_ONCE(rt->dst.device->mtu) : cork_route_mtu(rt);
    u32 frag_limit = READ_ONCE(np->frag_limit);
    if (frag_limit && frag_limit < mtu)
        mtu = frag_limit;
    if ((sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_DGRAM &&
        sk->sk_protocol == IPPROTO_UDP && mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;

    cork->base.fragsize = mtu;
    cork->base.gso_size = ipc6->gso_size;
    cork->base.tx_flags = 0;
    cork->base.mark = ipc6->sockc.mark;
    sock_tx_timestamp(sk, ipc6->sockc.tsflags, &cork->base.tx_flags);
    cork->base.transmit_time = ipc6->sockc.transmit_time;
    if (dst_feature(&rt->dst, RTAX_FEATURE_ALLFRAG))
        cork->base.flags |= IPCORK_ALLFRAG;
    cork->base.length = 0;
    return 0;
}

void ip6_cork_release(inet_cork_full* cork, inet6_cork* v6_cork)
{
    if (v6_cork->opt) {
        ipv6_txoptions* opt = v6_cork->opt;
        kfree(opt->dst0opt);
        kfree(opt->dst1opt);
        kfree(opt->hopopt);
        kfree(opt->srcrt);
        kfree(opt);
        v6_cork->opt = nullptr;
    }
    if (cork->base.dst) {
        dst_release(static_cast<dst_entry*>(cork->base.dst));
        cork->base.dst = nullptr;
    }
    cork->base.flags &= ~IPCORK_ALLFRAG;
}

int ip6_append_data(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen,
                    ipv6_send_cookie* ipc6, flowi6* fl6, struct rt6_info* rt, unsigned int flags)
{
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        dst_hold(&rt->dst);
        int err = ip6_setup_cork(sk, &inet->cork, &np->cork_state, ipc6, rt);
        if (err)
            return err;
        inet->cork.fl6 = *fl6;
        int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
        length += size_t(exthdrlen);
        transhdrlen += exthdrlen;
    } else {
        transhdrlen = 0;
    }
    return __ip6_append_data(sk, &sk->sk_write_queue, &inet->cork, &np->cork_state, sk_page_frag(sk), getfrag, from,
                             length, transhdrlen, flags, ipc6);
}

sk_buff* __ip6_make_skb(struct sock* sk, sk_buff_head* queue, inet_cork_full* cork, inet6_cork* v6_cork)
{
    struct net* net = sock_net(sk);
    ipv6_txoptions* opt = v6_cork->opt;
    flowi6* fl6 = &cork->fl6;
    u8 proto = fl6->flowi6_proto;
    // The first buffer starts at the IPv6 header, not at the room left for
    // the fragmentable options in front of it.
    sk_buff* skb = ip_append_chain(queue);
    if (!skb) {
        ip6_cork_release(cork, v6_cork);
        return nullptr;
    }

    skb->ignore_df = ip6_sk_ignore_df(sk);
    skb_pull(skb, skb_network_header_len(skb));
    in6_addr* final_dst = &fl6->daddr;
    if (opt && opt->opt_flen)
        ipv6_push_frag_opts(skb, opt, &proto);
    if (opt && opt->opt_nflen)
        ipv6_push_nfrag_opts(skb, opt, &proto, &final_dst, &fl6->saddr);

    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, v6_cork->tclass,
                 ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, inet6_sk(sk)), fl6));
    hdr->hop_limit = v6_cork->hop_limit;
    hdr->nexthdr = proto;
    hdr->saddr = fl6->saddr;
    hdr->daddr = *final_dst;

    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = cork->base.mark;
    skb->tstamp = s64(cork->base.transmit_time);

    // The cork's route moves into the packet.
    skb_dst_set(skb, static_cast<dst_entry*>(cork->base.dst));
    cork->base.dst = nullptr;
    ip6_cork_release(cork, v6_cork);
    return skb;
}

int ip6_send_skb(sk_buff* skb)
{
    int err = ip6_local_out(sock_net(skb->sk), skb->sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    return err;
}

int ip6_push_pending_frames(struct sock* sk)
{
    sk_buff* skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork_state);
    if (!skb)
        return 0;
    return ip6_send_skb(skb);
}

void ip6_flush_pending_frames(struct sock* sk)
{
    __ip6_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork_state);
}

sk_buff* ip6_make_skb(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen,
                      ipv6_send_cookie* ipc6, struct rt6_info* rt, unsigned int flags, inet_cork_full* cork)
{
    if (flags & MSG_PROBE) {
        dst_release(&rt->dst);
        return nullptr;
    }
    inet6_cork v6_cork{};
    sk_buff_head queue;
    __skb_queue_head_init(&queue);
    cork->base.flags = 0;
    cork->base.addr = be32{};
    cork->base.opt = nullptr;
    int err = ip6_setup_cork(sk, cork, &v6_cork, ipc6, rt);
    if (err) {
        ip6_cork_release(cork, &v6_cork);
        return ERR_PTR<sk_buff>(err);
    }
    if (ipc6->dontfrag < 0)
        ipc6->dontfrag = s8(ipv6_opt_test(inet6_sk(sk), IPV6_OPT_NO_FRAG));
    int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
    // As for IPv4: the calling task builds a one-shot datagram alone.
    err = __ip6_append_data(sk, &queue, cork, &v6_cork, &current->task_frag, getfrag, from, length + size_t(exthdrlen),
                            transhdrlen + exthdrlen, flags, ipc6);
    if (err) {
        __ip6_flush_pending_frames(&queue, cork, &v6_cork);
        return ERR_PTR<sk_buff>(err);
    }
    return __ip6_make_skb(sk, &queue, cork, &v6_cork);
}

}  // namespace orvek
