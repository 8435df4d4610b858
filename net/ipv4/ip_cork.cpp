// IPv4 datagram assembly. Data is appended to a queue of buffers already
// cut to fragment size, so that the finished datagram leaves through the
// in-place fragmentation path without copying. The datagram's parameters
// are fixed when its first data arrives (the cork); the header is written
// when it is finished. Corked datagrams use the socket's write queue and
// cork under the socket lock; one-shot datagrams (ip_make_skb) a private
// queue and the caller's cork.
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/icmp.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/mm.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/route.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/skbuff_walk.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uio.h>

#include "ip_internal.h"

namespace orvek {

namespace {

constexpr unsigned CORK_OPT_COPY = 1;  // ipv4_cork::flags: the cork holds an options copy

rtable* cork_rt(const ipv4_cork* cork) { return static_cast<rtable*>(cork->dst); }

int ip_setup_cork(struct sock* sk, ipv4_cork* cork, ip_send_params* ipc, rtable** rtp)
{
    rtable* rt = *rtp;
    if (!rt)
        return -EFAULT;
    cork->fragsize = inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE ? READ_ONCE(rt->dst.device->mtu)
                                                                : ip_dst_mtu(&rt->dst);
    if (cork->fragsize < IPV4_MIN_MTU)
        return -ENETUNREACH;
    ip_opts_rcu* opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = static_cast<ip_opts_rcu*>(
                kmalloc(sizeof(ip_opts_rcu) + IP_OPTS_MAX_BYTES, sk->sk_allocation));
            if (!cork->opt)
                return -ENOBUFS;
        }
        memcpy(&cork->opt->opt, &opt->opt, sizeof(ip_opts) + opt->opt.opt_len);
        cork->flags |= CORK_OPT_COPY;
        cork->addr = ipc->addr;
    }
    cork->gso_size = ipc->gso_size;
    cork->dst = &rt->dst;
    *rtp = nullptr;
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->mark = ipc->sockc.mark;
    cork->priority = u32(u8(ipc->priority));
    cork->transmit_time = ipc->sockc.transmit_time;
    cork->tx_flags = 0;
    sock_tx_timestamp(sk, ipc->sockc.tsflags, &cork->tx_flags);
    return 0;
}

void ip_cork_release(ipv4_cork* cork)
{
    cork->flags &= ~CORK_OPT_COPY;
    // Most sends carry no options, and a datagram handed on has taken the
    // route with it.
    if (cork->opt) {
        kfree(cork->opt);
        cork->opt = nullptr;
    }
    if (cork->dst) {
        dst_release(static_cast<dst_entry*>(cork->dst));
        cork->dst = nullptr;
    }
}

int __ip_append_data(struct sock* sk, ipv4_flow* fl4, sk_buff_head* queue, ipv4_cork* cork, sock_page_frag* pfrag,
                     ip_getfrag_t getfrag, void* from, int length, int transhdrlen, unsigned int flags)
{
    rtable* rt = cork_rt(cork);
    net_device* dev = rt->dst.device;
    netdev_features_t features = dev->features;
    ip_opts_rcu* opt = (cork->flags & CORK_OPT_COPY) ? cork->opt : nullptr;
    sk_buff* skb = skb_peek_tail(queue);
    int exthdrlen = skb ? 0 : rt->dst.head_room;
    int mtu = cork->gso_size ? int(IP_MAX_MTU) : int(cork->fragsize);
    bool paged = cork->gso_size != 0;
    int hh_len = int(ip_ll_reserve(dev));
    int opt_len = opt ? opt->opt.opt_len : 0;
    int fragheaderlen = int(sizeof(iphdr)) + opt_len;
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = ip_sk_ignore_df(sk) ? int(IP_MAX_MTU) : mtu;
    int offset = 0;
    int err = 0;

    if (cork->length + length > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->sk_dport, u32(mtu - opt_len));
        return -EMSGSIZE;
    }

    u8 csummode = CHECKSUM_NONE;
    if (transhdrlen && length + fragheaderlen <= mtu && (features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
        (!(flags & MSG_MORE) || cork->gso_size) && (!exthdrlen || (features & NETIF_F_HW_ESP_TX_CSUM)))
        csummode = CHECKSUM_PARTIAL;

    ip_append_run run;
    run.zcs.paged = paged;
    err = ip_append_zc_setup(sk, skb, getfrag, from, length, csummode == CHECKSUM_PARTIAL, features, &flags, &run.zcs);
    if (err)
        return err;
    paged = run.zcs.paged;

    cork->length += length;
    ip_append_take_tskey(sk, cork, &run);

    int copy;
    if (!skb)
        goto alloc_new_skb;

    while (length > 0) {
        copy = mtu - int(skb->len);
        if (copy < length)
            copy = maxfraglen - int(skb->len);
        if (copy <= 0) {
        alloc_new_skb : {
            sk_buff* skb_prev = skb;
            int fraggap = skb_prev ? int(skb_prev->len) - maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            int fraglen = datalen + fragheaderlen;
            int pagedlen = 0;
            int alloc_extra = hh_len + 15 + exthdrlen;
            if (datalen == length + fraggap)
                alloc_extra += rt->dst.tail_room;
            int alloclen;
            if ((flags & MSG_MORE) && !(features & NETIF_F_SG))
                alloclen = mtu;
            else if (!paged && (fraglen + alloc_extra < SKB_MAX_ALLOC_LINEAR || !(features & NETIF_F_SG)))
                alloclen = fraglen;
            else {
                alloclen = fragheaderlen + transhdrlen + fraggap;
                pagedlen = datalen - transhdrlen - fraggap;
            }
            alloclen += alloc_extra;

            skb = ip_append_alloc(sk, alloclen, transhdrlen, flags, &run, &err);
            if (!skb)
                goto error;

            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            unsigned char* data = static_cast<unsigned char*>(skb_put(skb, unsigned(fraglen + exthdrlen - pagedlen)));
            skb_set_network_header(skb, exthdrlen);
            skb->transport_header = u16(skb->network_header + fragheaderlen);
            data += fragheaderlen + exthdrlen;

            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                // The old tail may hold its data in pages: a linear trim
                // would leave the moved bytes in it as well.
                WARN_ON_ONCE(pskb_trim(skb_prev, unsigned(maxfraglen)));
            }

            copy = datalen - transhdrlen - fraggap - pagedlen;
            if (copy < 0) {
                err = -EINVAL;
                kfree_skb(skb);
                goto error;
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
            csummode = CHECKSUM_NONE;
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

void __ip_flush_pending_frames(sk_buff_head* queue, ipv4_cork* cork)
{
    sk_buff* skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

}  // namespace

int ip_append_zc_setup(struct sock* sk, sk_buff* tail, ip_getfrag_t getfrag, void* from, int length,
                       bool csum_partial, netdev_features_t features, unsigned int* flags, ip_append_zc* zcs)
{
    // Zero copy: the user's pages go into the buffers by reference when the
    // device gathers them and sums the data itself; otherwise the data is
    // copied and the send's notification says so.
    if ((*flags & MSG_ZEROCOPY) && length) {
        auto* msg = static_cast<msghdr*>(from);
        bool by_reference = (features & NETIF_F_SG) && csum_partial;
        if (getfrag == ip_generic_getfrag && msg->msg_ubuf) {
            if (skb_zcopy(tail) && msg->msg_ubuf != skb_zcopy(tail))
                return -EINVAL;
            if (by_reference) {
                zcs->paged = zcs->zc = true;
                zcs->uarg = msg->msg_ubuf;
            }
        } else if (sock_flag(sk, SOCK_ZEROCOPY)) {
            zcs->uarg = msg_zerocopy_realloc(sk, size_t(length), skb_zcopy(tail));
            if (!zcs->uarg)
                return -ENOBUFS;
            zcs->own_uarg = true;
            zcs->extra_uref = !skb_zcopy(tail);  // a new record's first reference is this call's
            if (by_reference) {
                zcs->paged = zcs->zc = true;
            } else {
                uarg_to_msgzc(zcs->uarg)->zerocopy = 0;
                skb_zcopy_set(tail, zcs->uarg);
            }
        }
    } else if ((*flags & MSG_SPLICE_PAGES) && length) {
        if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
            return -EPERM;
        // The message's pages go into the buffers by reference when the
        // device gathers; otherwise they are copied.
        if ((features & NETIF_F_SG) && getfrag == ip_generic_getfrag)
            zcs->paged = true;
        else
            *flags &= ~MSG_SPLICE_PAGES;
    }
    return 0;
}

void ip_append_take_tskey(struct sock* sk, const ipv4_cork* cork, ip_append_run* run)
{
    run->hold_tskey = (cork->tx_flags & SKBTX_ANY_TSTAMP) && (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID);
    run->tskey = run->hold_tskey ? u32(atomic_inc_return(&sk->sk_tskey) - 1) : 0;
}

sk_buff* ip_append_alloc(struct sock* sk, int alloclen, int transhdrlen, unsigned int flags, const ip_append_run* run,
                         int* err)
{
    if (transhdrlen)
        return sock_alloc_send_pskb(sk, unsigned(alloclen), 0, flags & MSG_DONTWAIT, err, 0);
    sk_buff* skb = nullptr;
    if (refcount_read(&sk->sk_wmem_alloc) + run->wmem_alloc_delta <= 2 * unsigned(sk->sk_sndbuf))
        skb = alloc_skb(unsigned(alloclen), sk->sk_allocation);
    if (!skb)
        *err = -ENOBUFS;
    return skb;
}

void ip_append_queue(struct sock* sk, sk_buff_head* queue, sk_buff* skb, const sk_buff* skb_prev, ipv4_cork* cork,
                     unsigned int flags, ip_append_run* run)
{
    // Only the first buffer is stamped.
    skb_shinfo(skb)->tx_flags = cork->tx_flags;
    cork->tx_flags = 0;
    skb_shinfo(skb)->ts_key = run->tskey;
    run->tskey = 0;
    skb_zcopy_set(skb, run->zcs.uarg);
    if ((flags & MSG_CONFIRM) && !skb_prev)
        skb->dst_confirm_pending = 1;
    if (!skb->destructor) {
        skb->destructor = sock_wfree;
        skb->sk = sk;
        run->wmem_alloc_delta += skb->truesize;
    }
    __skb_queue_tail(queue, skb);
}

int ip_append_done(struct sock* sk, ip_append_run* run)
{
    if (run->wmem_alloc_delta)
        refcount_add(run->wmem_alloc_delta, &sk->sk_wmem_alloc);
    // The buffers hold their own references on a new record now.
    if (run->zcs.extra_uref)
        run->zcs.uarg->callback(nullptr, run->zcs.uarg, true);
    return 0;
}

int ip_append_failed(struct sock* sk, ipv4_cork* cork, int length, ip_append_run* run, int err)
{
    if (run->zcs.own_uarg)
        msg_zerocopy_put_abort(run->zcs.uarg, run->zcs.extra_uref);
    cork->length -= length;
    if (run->wmem_alloc_delta)
        refcount_add(run->wmem_alloc_delta, &sk->sk_wmem_alloc);
    if (run->hold_tskey)
        atomic_dec(&sk->sk_tskey);
    return err;
}

int ip_append_to_tail(struct sock* sk, sk_buff* skb, sock_page_frag* pfrag, ip_getfrag_t getfrag, void* from,
                      int offset, int copy, unsigned int flags, bool zc, netdev_features_t features,
                      unsigned int* wmem_alloc_delta)
{
    int err;
    if (!(features & NETIF_F_SG) && int(skb_tailroom(skb)) >= copy) {
        unsigned int off = skb->len;
        if (getfrag(from, static_cast<char*>(skb_put(skb, unsigned(copy))), offset, copy, int(off), skb) < 0) {
            skb_trim(skb, off);
            return -EFAULT;
        }
    } else if (flags & MSG_SPLICE_PAGES) {
        auto* msg = static_cast<msghdr*>(from);
        if (WARN_ON_ONCE(size_t(copy) > iov_iter_count(&msg->msg_iter)))
            return -EIO;
        ssize_t spliced = skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
        if (spliced < 0)
            return int(spliced);
        if (!(flags & MSG_NO_SHARED_FRAGS))
            skb_shinfo(skb)->flags |= SKBFL_SHARED_FRAG;
        copy = int(spliced);
        *wmem_alloc_delta += unsigned(copy);
    } else if (zc) {
        // The user's pages are pinned into the buffer (and charged).
        err = __zerocopy_sg_from_iter(static_cast<msghdr*>(from), sk, skb, &static_cast<msghdr*>(from)->msg_iter,
                                      size_t(copy));
        if (err < 0)
            return err;
    } else {
        skb_shared_info* sh = skb_shinfo(skb);
        int i = sh->nr_frags;
        if (!sk_page_frag_refill(sk, pfrag))
            return -ENOMEM;
        skb_zcopy_downgrade_managed(skb);
        skb_frag* last = i ? &sh->frags[i - 1] : nullptr;
        if (!last || last->page != pfrag->page || last->offset + last->len != pfrag->offset) {
            if (i == int(MAX_SKB_FRAGS))
                return -EMSGSIZE;
            skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, 0);
            i++;
            get_page(pfrag->page);
        }
        if (copy > int(pfrag->size) - int(pfrag->offset))
            copy = int(pfrag->size) - int(pfrag->offset);
        if (getfrag(from, static_cast<char*>(page_address(pfrag->page)) + pfrag->offset, offset, copy, int(skb->len),
                    skb) < 0)
            return -EFAULT;
        pfrag->offset = u16(pfrag->offset + copy);
        sh->frags[i - 1].len += unsigned(copy);
        skb->len += unsigned(copy);
        skb->data_len += unsigned(copy);
        skb->truesize += unsigned(copy);
        *wmem_alloc_delta += unsigned(copy);
    }
    return copy;
}

int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    msghdr* msg = static_cast<msghdr*>(from);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        iov_iter_mark mark;
        iov_iter_save_state(&msg->msg_iter, &mark);
        if (_copy_from_iter(to, size_t(len), &msg->msg_iter) != size_t(len)) {
            iov_iter_restore(&msg->msg_iter, &mark);
            return -EFAULT;
        }
    } else {
        iov_iter_mark mark;
        iov_iter_save_state(&msg->msg_iter, &mark);
        u32 csum = 0;
        if (csum_and_copy_from_iter(to, size_t(len), &csum, &msg->msg_iter) != size_t(len)) {
            iov_iter_restore(&msg->msg_iter, &mark);
            return -EFAULT;
        }
        skb->csum = csum_block_add(skb->csum, csum, size_t(odd));
    }
    return 0;
}

int ip_append_data(struct sock* sk, ipv4_flow* fl4, ip_getfrag_t getfrag, void* from, int length, int transhdrlen,
                   ip_send_params* ipc, rtable** rtp, unsigned int flags)
{
    inet_sock* inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, sk_page_frag(sk), getfrag, from, length,
                            transhdrlen, flags);
}

sk_buff* ip_append_chain(sk_buff_head* queue)
{
    sk_buff* skb = __skb_dequeue(queue);
    if (!skb)
        return nullptr;
    sk_buff** tail_skb = &skb_shinfo(skb)->frag_list;
    // The first buffer starts at the network header, not at the room left
    // in front of it.
    if (skb->data < skb_network_header(skb))
        skb_pull(skb, unsigned(skb_network_offset(skb)));
    sk_buff* tmp;
    while ((tmp = __skb_dequeue(queue)) != nullptr) {
        skb_pull(tmp, ip_network_header_len(skb));
        *tail_skb = tmp;
        tail_skb = &tmp->next;
        skb->len += tmp->len;
        skb->data_len += tmp->len;
        skb->truesize += tmp->truesize;
        tmp->destructor = nullptr;
        tmp->sk = nullptr;
    }
    return skb;
}

sk_buff* __ip_make_skb(struct sock* sk, ipv4_flow* fl4, sk_buff_head* queue, ipv4_cork* cork)
{
    inet_sock* inet = inet_sk(sk);
    net* net = sock_net(sk);
    rtable* rt = cork_rt(cork);
    sk_buff* skb = ip_append_chain(queue);
    if (!skb)
        return nullptr;

    skb->ignore_df = ip_sk_ignore_df(sk);
    u8 pmtudisc = READ_ONCE(inet->pmtudisc);
    bool df = pmtudisc == IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_PROBE ||
              (skb->len <= ip_dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst));

    u8 ttl;
    if (cork->ttl)
        ttl = cork->ttl;
    else if (rt->rt_type == RTN_MULTICAST)
        ttl = READ_ONCE(inet->mc_ttl);
    else
        ttl = ip_select_ttl(inet, &rt->dst);

    iphdr* iph = ip_hdr(skb);
    iph->version_ihl = 0x45;
    iph->tos = cork->tos != -1 ? u8(cork->tos) : READ_ONCE(inet->tos);
    iph->frag_off = cpu_to_be16(df ? IP_DF : 0);
    iph->ttl = ttl;
    iph->protocol = u8(sk->sk_protocol);
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    iph->check = 0;
    ip_select_ident_segs(net, skb, sk, 1);

    ip_opts_rcu* opt = (cork->flags & CORK_OPT_COPY) ? cork->opt : nullptr;
    if (opt) {
        iph->version_ihl = u8(0x40 | (5 + opt->opt.opt_len / 4));
        ip_options_build(skb, &opt->opt, cork->addr, rt);
    }

    skb->priority = cork->tos != -1 ? cork->priority : READ_ONCE(sk->sk_priority);
    skb->mark = cork->mark;
    skb->tstamp = s64(cork->transmit_time);
    cork->dst = nullptr;
    skb_dst_set(skb, &rt->dst);

    // ICMP counts its outgoing type: a raw socket that builds no header
    // has it in the flow (the port bytes hold type and code), the others
    // at the transport header.
    if (iph->protocol == IPPROTO_ICMP) {
        u8 type = (sk->sk_type == SOCK_RAW && !inet_test_bit(INET_FLAGS_HDRINCL, sk))
                      ? reinterpret_cast<const u8*>(&fl4->fl4_sport)[0]
                      : skb_transport_header(skb)[0];
        icmp_out_count(net, type);
    }

    ip_cork_release(cork);
    return skb;
}

int ip_send_skb(net* net, sk_buff* skb)
{
    int err = ip_local_out(net, skb->sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    return err;
}

int ip_push_pending_frames(struct sock* sk, ipv4_flow* fl4)
{
    sk_buff* skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

void ip_flush_pending_frames(struct sock* sk)
{
    __ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

sk_buff* ip_make_skb(struct sock* sk, ipv4_flow* fl4, ip_getfrag_t getfrag, void* from, int length, int transhdrlen,
                     ip_send_params* ipc, rtable** rtp, ipv4_cork* cork, unsigned int flags)
{
    if (flags & MSG_PROBE)
        return nullptr;
    sk_buff_head queue;
    __skb_queue_head_init(&queue);
    cork->flags = 0;
    cork->addr = be32{};
    cork->opt = nullptr;
    int err = ip_setup_cork(sk, cork, ipc, rtp);
    if (err)
        return static_cast<sk_buff*>(ERR_PTR(err));
    // A one-shot datagram is built by the calling task alone: its own
    // fragment serves, whatever the sock's.
    err = __ip_append_data(sk, fl4, &queue, cork, &current->task_frag, getfrag, from, length, transhdrlen, flags);
    if (err) {
        __ip_flush_pending_frames(&queue, cork);
        return static_cast<sk_buff*>(ERR_PTR(err));
    }
    return __ip_make_skb(sk, fl4, &queue, cork);
}

namespace {

// Copies reply data from a kernel buffer; it cannot fail.
int ip_reply_glue_bits(void* dptr, char* to, int offset, int len, int odd, sk_buff* skb)
{
    const char* from = static_cast<const char*>(dptr) + offset;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        memcpy(to, from, size_t(len));
    } else {
        __wsum csum = csum_partial_copy_generic(from, to, len);
        skb->csum = csum_block_add(skb->csum, csum, size_t(odd));
    }
    return 0;
}

}  // namespace

void ip_send_unicast_reply(struct sock* sk, const sk_buff* skb, const ip_opts* sopt, be32 daddr, be32 saddr,
                           const ip_reply_params* arg, unsigned int len, u64 transmit_time, u32 txhash)
{
    inet_sock* inet = inet_sk(sk);
    net* net = sock_net(sk);
    ip_opts_buf reply_opts;
    if (__ip_options_echo(net, &reply_opts.opt, const_cast<sk_buff*>(skb), sopt))
        return;

    ip_send_params ipc{};
    ipc.tos = -1;
    ipc.addr = daddr;
    ipc.sockc.transmit_time = transmit_time;

    // The echoed options as a standalone record (fixed part and bytes).
    struct {
        ip_opts_rcu head;
        unsigned char data[IP_OPTS_MAX_BYTES];
    } echo;
    if (reply_opts.opt.opt_len) {
        echo.head.opt = reply_opts.opt;
        memcpy(echo.data, reply_opts.data, reply_opts.opt.opt_len);
        ipc.opt = &echo.head;
        if (reply_opts.opt.srr_off)
            daddr = reply_opts.opt.first_hop;
    }

    int oif = arg->bound_dev_if;
    if (!oif && skb->dev && netif_is_l3_master(skb->dev))
        oif = skb->iif;

    const iphdr* iph = ip_hdr(skb);
    const unsigned char* th = skb_transport_header(skb);
    ipv4_flow fl4{};
    fl4.flowi4_oif = oif;
    fl4.flowi4_iif = LOOPBACK_IFINDEX;
    fl4.flowi4_mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) && skb->mark ? skb->mark : READ_ONCE(sk->sk_mark);
    fl4.flowi4_tos = arg->tos & IPTOS_RT_MASK;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = iph->protocol;
    fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
    fl4.flowi4_uid = arg->uid;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    memcpy(&fl4.fl4_dport, th, 2);  // the reply goes to the packet's source port
    memcpy(&fl4.fl4_sport, th + 2, 2);
    rtable* rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt))
        return;

    inet->tos = arg->tos & ~u8(0x03);
    sk->sk_protocol = iph->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sk->sk_sndbuf = READ_ONCE(net_core.wmem_default);
    ipc.sockc.mark = fl4.flowi4_mark;
    int err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, int(len), 0, &ipc, &rt,
                             MSG_DONTWAIT);
    if (err) {
        ip_flush_pending_frames(sk);
        goto out;
    }
    {
        sk_buff* nskb = skb_peek(&sk->sk_write_queue);
        if (nskb) {
            if (arg->csumoffset >= 0) {
                // Sums are kept in the board's byte order: the folded value
                // goes to the wire in network order.
                be16 folded = cpu_to_be16(csum_fold(csum_add(nskb->csum, arg->csum)));
                memcpy(skb_transport_header(nskb) + arg->csumoffset * 2, &folded, 2);
            }
            nskb->ip_summed = CHECKSUM_NONE;
            if (transmit_time)
                nskb->mono_tstamp = 1;
            if (txhash) {
                nskb->hash = txhash;
                nskb->l4_hash = 1;
                nskb->sw_hash = 0;
            }
            ip_push_pending_frames(sk, &fl4);
        }
    }
out:
    ip_rt_put(rt);
}

}  // namespace orvek
