// The TCP send path: sendmsg copies user data into the write queue (into
// page fragments, by pinning the user's pages, or by taking spliced pages),
// waits for memory or for the connection, hands the queue to the transmit
// engine, and starts a client Fast Open connection when asked.
//
// Runs in process context with the socket lock held; the waits release it,
// and the backlog is drained every 16 new buffers so that a long write does
// not starve incoming ACKs. A partial write always returns its count.
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/fcntl.h>
#include <orvek/inet_sock.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdev_features.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/skbuff_walk.h>
#include <orvek/slab.h>
#include <orvek/sock_stream.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// How the data of this call reaches the buffers.
enum class send_mode { copy, zerocopy, splice };

// Whether the page fragment continues the buffer's last fragment.
bool skb_can_coalesce(const sk_buff* skb, int i, const page* p, unsigned off)
{
    if (!i)
        return false;
    const skb_frag* frag = &skb_shinfo(skb)->frags[i - 1];
    return p == skb_frag_page(frag) && off == skb_frag_off(frag) + skb_frag_size(frag);
}

// Copies from the user into a page, checksumming when the device will not.
int tcp_copy_to_page(struct sock* sk, iov_iter* from, sk_buff* skb, page* p, unsigned off, int copy)
{
    char* to = static_cast<char*>(page_address(p)) + off;
    size_t n = size_t(copy);
    if (skb->ip_summed == CHECKSUM_NONE) {
        u32 csum = 0;
        size_t done = csum_and_copy_from_iter(to, n, &csum, from);
        if (done != n) {
            iov_iter_revert(from, done);
            return -EFAULT;
        }
        skb->csum = csum_block_add(skb->csum, __wsum(csum), skb->len);
    } else {
        size_t done = (sk->sk_route_caps & NETIF_F_NOCACHE_COPY) ? _copy_from_iter_nocache(to, n, from)
                                                                 : copy_from_iter(to, n, from);
        if (done != n) {
            iov_iter_revert(from, done);
            return -EFAULT;
        }
    }
    skb->len += unsigned(copy);
    skb->data_len += unsigned(copy);
    skb->truesize += unsigned(copy);
    sk_wmem_queued_add(sk, copy);
    sk_mem_charge(sk, copy);
    return 0;
}

// Transmit timestamps asked for by the send's cookie go on the last buffer
// the data reached, with the wireless status when the socket asks for it.
void tcp_tx_timestamp(struct sock* sk, u32 tsflags)
{
    sk_buff* skb = tcp_write_queue_tail(sk);
    if (!skb)
        skb = tcp_rtx_queue_tail(sk);
    if (!tsflags || !skb)
        return;
    skb_shared_info* shinfo = skb_shinfo(skb);
    sock_tx_timestamp(sk, tsflags, &shinfo->tx_flags);
    if (tsflags & SOF_TIMESTAMPING_TX_ACK)
        TCP_SKB_CB(skb)->txstamp_ack = 1;
    if (tsflags & SOF_TIMESTAMPING_TX_RECORD_MASK)
        shinfo->ts_key = TCP_SKB_CB(skb)->seq + skb->len - 1;
}

void net_zcopy_put(ubuf_info* uarg)
{
    if (uarg)
        uarg->callback(nullptr, uarg, true);
}

bool sk_flush_backlog(struct sock* sk)
{
    if (!READ_ONCE(sk->sk_backlog.tail))
        return false;
    __sk_flush_backlog(sk);
    return true;
}

}  // namespace

int tcp_sendmsg_fastopen(struct sock* sk, msghdr* msg, int* copied, size_t size, ubuf_info* uarg)
{
    tcp_sock* tp = tcp_sk(sk);
    auto* uaddr = static_cast<sockaddr*>(msg->msg_name);
    if (!(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE) ||
        (uaddr && msg->msg_namelen >= int(sizeof(uaddr->sa_family)) && uaddr->sa_family == AF_UNSPEC))
        return -EOPNOTSUPP;
    if (tp->fastopen_req)
        return -EALREADY;
    tp->fastopen_req = static_cast<tcp_fastopen_request*>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
    if (!tp->fastopen_req)
        return -ENOBUFS;
    tp->fastopen_req->data = msg;
    tp->fastopen_req->size = size;
    tp->fastopen_req->uarg = uarg;

    if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
        int err = tcp_connect(sk);
        if (err) {
            tcp_set_state(sk, TCP_CLOSE);
            sk->sk_dport = be16{};
            sk->sk_route_caps = 0;
        }
    }
    int flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
    int err = __inet_stream_connect(sk->sk_socket, uaddr, msg->msg_namelen, flags, 1);
    // The connect may have freed the request after a reset or a timeout.
    if (tp->fastopen_req) {
        *copied = tp->fastopen_req->copied;
        tcp_free_fastopen_req(tp);
        inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
    }
    return err;
}

int tcp_sendmsg_locked(struct sock* sk, msghdr* msg, size_t size)
{
    tcp_sock* tp = tcp_sk(sk);
    ubuf_info* uarg = nullptr;
    int flags = int(msg->msg_flags);
    int copied = 0, copied_syn = 0;
    int err = 0;
    int mss_now = 0, size_goal = 0;
    int process_backlog = 0;
    send_mode mode = send_mode::copy;
    sockcm_cookie sockc;
    sk_buff* skb = nullptr;

    // 1. How the data travels.
    if (size && (flags & MSG_ZEROCOPY)) {
        skb = tcp_write_queue_tail(sk);
        if (msg->msg_ubuf) {
            uarg = msg->msg_ubuf;
            if (sk->sk_route_caps & NETIF_F_SG)
                mode = send_mode::zerocopy;
        } else if (sock_flag(sk, SOCK_ZEROCOPY)) {
            uarg = msg_zerocopy_realloc(sk, size, skb_zcopy(skb));
            if (!uarg) {
                err = -ENOBUFS;
                goto out_err;
            }
            if (sk->sk_route_caps & NETIF_F_SG)
                mode = send_mode::zerocopy;
            else
                uarg_to_msgzc(uarg)->zerocopy = 0;  // copied, but the notification comes
        }
    } else if ((flags & MSG_SPLICE_PAGES) && size) {
        if (sk->sk_route_caps & NETIF_F_SG)
            mode = send_mode::splice;
    }

    // 2. Client Fast Open: the first data goes with the SYN.
    if (((flags & MSG_FASTOPEN) || inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) && !tp->repair) {
        err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        // Any other error: what the SYN carried is still reported.
        if (err)
            goto do_error;
    }

    {
        long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
        tcp_rate_check_app_limited(sk);

        // 4. A passive Fast Open child takes data before the handshake ends.
        if (!((1u << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
            !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
            err = sk_stream_wait_connect(sk, &timeo);
            if (err)
                goto do_error;
        }

        // 5. Repair mode writes into the chosen queue without sending.
        if (tp->repair) {
            if (tp->repair_queue == TCP_RECV_QUEUE) {
                copied = tcp_send_rcvq(sk, msg, size);
                goto out_nopush;
            }
            err = -EINVAL;
            if (tp->repair_queue == TCP_NO_QUEUE)
                goto out_err;
        }

        // 6. The control messages.
        sock_init_cookie(&sockc, sk);
        if (msg->msg_controllen && sock_cmsg_send(sk, msg, &sockc)) {
            err = -EINVAL;
            goto out_err;
        }
        if (sk->sk_wq)
            clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);

    restart:
        mss_now = tcp_send_mss(sk, &size_goal, flags);
        err = -EPIPE;
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
            goto do_error;

        while (msg_data_left(msg)) {
            skb = tcp_write_queue_tail(sk);
            int copy = skb ? size_goal - int(skb->len) : 0;

            if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
            new_segment:
                if (!sk_stream_memory_free(sk))
                    goto wait_for_space;
                if (unlikely(process_backlog >= 16)) {
                    process_backlog = 0;
                    if (sk_flush_backlog(sk))
                        goto restart;
                }
                // The first buffer of an idle connection always gets memory.
                bool first_skb = tcp_rtx_and_write_queues_empty(sk);
                skb = tcp_stream_alloc_skb(sk, sk->sk_allocation, first_skb);
                if (!skb)
                    goto wait_for_space;
                process_backlog++;
                tcp_skb_entail(sk, skb);
                if (tp->repair)
                    TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
                copy = size_goal;
            }

            if (size_t(copy) > msg_data_left(msg))
                copy = int(msg_data_left(msg));

            if (mode == send_mode::copy) {
                bool merge = true;
                int i = skb_shinfo(skb)->nr_frags;
                sock_page_frag* pfrag = sk_page_frag(sk);
                if (!sk_page_frag_refill(sk, pfrag))
                    goto wait_for_space;
                if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
                    if (i >= READ_ONCE(net_core.max_skb_frags)) {
                        tcp_mark_push(tp, skb);
                        goto new_segment;
                    }
                    merge = false;
                }
                copy = min(copy, int(pfrag->size) - int(pfrag->offset));
                if (skb_zcopy_pure(skb) || skb_zcopy_managed(skb)) {
                    if (tcp_downgrade_zcopy_pure(sk, skb))
                        goto wait_for_space;
                    if (skb_zcopy_managed(skb))
                        __skb_zcopy_downgrade_managed(skb);
                }
                copy = tcp_wmem_schedule(sk, copy);
                if (copy <= 0)
                    goto wait_for_space;
                err = tcp_copy_to_page(sk, &msg->msg_iter, skb, pfrag->page, pfrag->offset, copy);
                if (err)
                    goto do_error;
                if (merge) {
                    skb_shinfo(skb)->frags[i - 1].len += u32(copy);
                } else {
                    skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, unsigned(copy));
                    get_page(pfrag->page);
                    if (page_is_pfmemalloc(pfrag->page))
                        skb->pfmemalloc = 1;
                }
                pfrag->offset = u16(pfrag->offset + copy);
            } else if (mode == send_mode::zerocopy) {
                // The first pages of an empty buffer are never charged.
                if (!skb->len)
                    skb_shinfo(skb)->flags |= SKBFL_PURE_ZEROCOPY;
                if (!skb_zcopy_pure(skb)) {
                    copy = tcp_wmem_schedule(sk, copy);
                    if (copy <= 0)
                        goto wait_for_space;
                }
                err = skb_zerocopy_iter_stream(sk, skb, msg, copy, uarg);
                if (err == -EMSGSIZE || err == -EEXIST) {
                    tcp_mark_push(tp, skb);
                    goto new_segment;
                }
                if (err < 0)
                    goto do_error;
                copy = err;
            } else {
                if (tcp_downgrade_zcopy_pure(sk, skb))
                    goto wait_for_space;
                copy = tcp_wmem_schedule(sk, copy);
                if (copy <= 0)
                    goto wait_for_space;
                ssize_t spliced = skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
                if (spliced < 0) {
                    if (spliced == -EMSGSIZE) {
                        tcp_mark_push(tp, skb);
                        goto new_segment;
                    }
                    err = int(spliced);
                    goto do_error;
                }
                copy = int(spliced);
                if (!(flags & MSG_NO_SHARED_FRAGS))
                    skb_shinfo(skb)->flags |= SKBFL_SHARED_FRAG;
                sk_wmem_queued_add(sk, copy);
                sk_mem_charge(sk, copy);
            }

            if (!copied)
                TCP_SKB_CB(skb)->tcp_flags &= u8(~TCPHDR_PSH);
            WRITE_ONCE(tp->write_seq, tp->write_seq + u32(copy));
            TCP_SKB_CB(skb)->end_seq += u32(copy);
            tcp_skb_pcount_set(skb, 0);
            copied += copy;
            if (!msg_data_left(msg)) {
                if (flags & MSG_EOR)
                    TCP_SKB_CB(skb)->eor = 1;
                goto out;
            }
            if (int(skb->len) < size_goal || (flags & MSG_OOB) || tp->repair)
                continue;
            if (forced_push(tp)) {
                tcp_mark_push(tp, skb);
                __tcp_push_pending_frames(sk, unsigned(mss_now), TCP_NAGLE_PUSH);
            } else if (skb == tcp_send_head(sk)) {
                tcp_push_one(sk, unsigned(mss_now));
            }
            continue;

        wait_for_space:
            if (sk->sk_socket)
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
            tcp_remove_empty_skb(sk);
            // What is queued goes out before the writer sleeps.
            if (copied)
                tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
            err = sk_stream_wait_memory(sk, &timeo);
            if (err)
                goto do_error;
            mss_now = tcp_send_mss(sk, &size_goal, flags);
        }
    }

out:
    if (copied) {
        tcp_tx_timestamp(sk, sockc.tsflags);
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
    }
out_nopush:
    if (uarg && !msg->msg_ubuf)
        net_zcopy_put(uarg);
    return copied + copied_syn;

do_error:
    tcp_remove_empty_skb(sk);
    if (copied + copied_syn)
        goto out;
out_err:
    if (uarg && !msg->msg_ubuf)
        msg_zerocopy_put_abort(uarg, true);
    err = sk_stream_error(sk, flags, err);
    // An edge-triggered poller must learn that space is back.
    if (tcp_rtx_and_write_queues_empty(sk) && err == -EAGAIN) {
        sk->sk_write_space(sk);
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
    }
    return err;
}

int tcp_sendmsg(struct sock* sk, msghdr* msg, size_t size)
{
    sock_owner_guard g(sk);
    int ret = tcp_sendmsg_locked(sk, msg, size);
    return ret;
}

void tcp_splice_eof(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!tcp_write_queue_tail(sk))
        return;
    sock_owner_guard g(sk);
    int size_goal;
    int mss_now = tcp_send_mss(sk, &size_goal, 0);
    tcp_push(sk, 0, mss_now, tcp_sk(sk)->nonagle, size_goal);
}

}  // namespace orvek
