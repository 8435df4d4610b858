// The TCP operations of sockets in BPF socket maps: protocol tables whose
// send path runs the map's message program (pass, drop, cork, or redirect
// to another socket's send or receive side) and whose receive paths read
// the psock's ingress list, plus the small hooks the socket-map core calls.
//
// The IPv6 tables are rebuilt, with bottom halves disabled under
// tcpv6_prot_lock, whenever a socket brings a base table other than the
// one they were made from; readers load the saved table once.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/net.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/skbuff.h>
#include <orvek/skmsg.h>
#include <orvek/sock_stream.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>
#include <orvek/wait.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constexpr int TCP_BPF_IPV4 = 0, TCP_BPF_IPV6 = 1, TCP_BPF_NUM_PROTS = 2;
constexpr int TCP_BPF_BASE = 0, TCP_BPF_TX = 1, TCP_BPF_RX = 2, TCP_BPF_TXRX = 3, TCP_BPF_NUM_CFGS = 4;

constinit proto tcp_bpf_prots[TCP_BPF_NUM_PROTS][TCP_BPF_NUM_CFGS] = {};
constinit proto* tcpv6_prot_saved = nullptr;
constinit spinlock_t tcpv6_prot_lock = {};

bool tcp_bpf_sock_is_ours(const struct sock* sk)
{
    const proto* p = READ_ONCE(sk->sk_prot);
    return p >= &tcp_bpf_prots[0][0] && p < &tcp_bpf_prots[0][0] + TCP_BPF_NUM_PROTS * TCP_BPF_NUM_CFGS;
}

int tcp_bpf_push(struct sock* sk, sk_msg* msg, u32 apply_bytes, int flags, bool uncharge)
{
    bool apply = apply_bytes;
    scatterlist* sge;
    msghdr msghdr = {};
    int ret = 0;
    u32 size;
retry:
    sge = sk_msg_elem(msg, msg->sg.start);
    size = (apply && apply_bytes < sge->length) ? apply_bytes : sge->length;
    {
        u32 off = sge->offset;
        page* pg = sg_page(sge);
        tcp_rate_check_app_limited(sk);
        for (;;) {
            msghdr.msg_flags = flags | MSG_SPLICE_PAGES;
            // Only part of the entry goes and more entries follow it.
            if (size < sge->length && sk_msg_iter_next(msg->sg.start) != msg->sg.end)
                msghdr.msg_flags |= MSG_MORE;
            bvec bv = {pg, size, off};
            iov_iter_bvec(&msghdr.msg_iter, ITER_SOURCE, &bv, 1, size);
            ret = tcp_sendmsg_locked(sk, &msghdr, size);
            if (ret <= 0)
                return ret;
            if (apply)
                apply_bytes -= u32(ret);
            msg->sg.size -= u32(ret);
            sge->offset += u32(ret);
            sge->length -= u32(ret);
            if (uncharge)
                sk_mem_uncharge(sk, ret);
            if (u32(ret) != size) {
                size -= u32(ret);
                off += u32(ret);
                continue;
            }
            break;
        }
        if (!sge->length) {
            put_page(pg);
            sk_msg_iter_var_next(msg->sg.start);
            memset(sge, 0, sizeof(*sge));
            if (msg->sg.start == msg->sg.end)
                return 0;
        }
        if (apply && !apply_bytes)
            return 0;
    }
    goto retry;
}

int tcp_bpf_push_locked(struct sock* sk, sk_msg* msg, u32 apply_bytes, int flags, bool uncharge)
{
    sock_owner_guard g(sk);
    int ret = tcp_bpf_push(sk, msg, apply_bytes, flags, uncharge);
    return ret;
}

// Moves the message's bytes (or its apply_bytes part) to the receive side
// of sk: a new message on sk's ingress list, charged as receive memory.
int bpf_tcp_ingress(struct sock* sk, sk_psock* psock, sk_msg* msg, u32 apply_bytes, int flags)
{
    (void)flags;
    bool apply = apply_bytes;
    u32 size, copied = 0;
    int ret = -EACCES;
    auto* tmp = static_cast<sk_msg*>(kzalloc(sizeof(sk_msg), __GFP_NOWARN | GFP_KERNEL));
    if (unlikely(!tmp))
        return -ENOMEM;
    sg_mark_end(&tmp->sg.data[NR_MSG_FRAG_IDS - 1]);
    sock_owner_guard g(sk);
    tmp->sg.start = msg->sg.start;
    u32 i = msg->sg.start;
    do {
        scatterlist* sge = sk_msg_elem(msg, i);
        size = (apply && apply_bytes < sge->length) ? apply_bytes : sge->length;
        if (int(size) > sk->sk_forward_alloc && !__sk_mem_schedule(sk, int(size), SK_MEM_RECV)) {
            if (!copied)
                ret = -ENOMEM;
            break;
        }
        sk_mem_charge(sk, int(size));
        atomic_add(int(size), &sk->sk_backlog.rmem_alloc);
        sk_msg_xfer(tmp, msg, i, size);
        copied += size;
        if (sge->length)
            get_page(sk_msg_page(tmp, i));
        sk_msg_iter_var_next(i);
        tmp->sg.end = i;
        if (apply) {
            apply_bytes -= size;
            if (!apply_bytes) {
                if (sge->length)
                    sk_msg_iter_var_prev(i);
                break;
            }
        }
    } while (i != msg->sg.end);
    if (!ret || copied) {
        msg->sg.start = i;
        if (!sk_psock_queue_msg(psock, tmp)) {
            // The psock stopped: the receive memory goes back.
            atomic_sub(int(tmp->sg.size), &sk->sk_backlog.rmem_alloc);
            sk_msg_free(sk, tmp);
            kfree(tmp);
        }
        sk_psock_data_ready(sk, psock);
        ret = 0;
    } else {
        sk_msg_free(sk, tmp);
        kfree(tmp);
    }
    return ret;
}

int tcp_msg_wait_data(struct sock* sk, sk_psock* psock, long timeo)
{
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        return 1;
    if (!timeo)
        return 0;
    socket_wq* wq = sk->sk_wq;
    if (!wq)
        return 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    int disconnects = sk->sk_disconnects;
    add_wait_queue(&wq->wait, &wait);
    set_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags);
    int ret = !list_empty(&psock->ingress_msg) || !skb_queue_empty_lockless(&sk->sk_receive_queue);
    if (!ret) {
        release_sock(sk);
        wait_woken(&wait, unsigned(TASK_INTERRUPTIBLE), timeo);
        lock_sock(sk);
        ret = !list_empty(&psock->ingress_msg) || !skb_queue_empty_lockless(&sk->sk_receive_queue);
        if (sk->sk_disconnects != disconnects)
            ret = -EPIPE;
    }
    clear_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags);
    remove_wait_queue(&wq->wait, &wait);
    return ret;
}

int tcp_bpf_recvmsg_parser(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    tcp_sock* tcp = tcp_sk(sk);
    int peek = flags & MSG_PEEK;
    int copied;
    u32 seq;
    if (unlikely(flags & MSG_ERRQUEUE))
        return inet_recv_error(sk, msg, int(len), addr_len);
    if (!len)
        return 0;
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return tcp_recvmsg(sk, msg, len, flags, addr_len);
    lock_sock(sk);
    seq = tcp->copied_seq;
    // Data queued before the socket joined the map goes through the
    // verdict program first.
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        tcp_data_ready(sk);
        if (!skb_queue_empty(&sk->sk_receive_queue)) {
            copied = -EAGAIN;
            goto out;
        }
    }
msg_bytes_ready:
    {
        int from_self = 0;
        copied = __sk_msg_recvmsg(sk, psock, msg, int(len > 0x7fffffff ? 0x7fffffff : len), flags, &from_self);
        // The typical case for EFAULT is the socket was gracefully shutdown
        // with a FIN pkt. So check here the other case is some error on
        // copy_page_to_iter which would be unexpected.
        if (copied == -EFAULT) {
            // An empty message whose packet carried a FIN: the read ends
            // with 0 and the cursor passes the FIN, once (the message goes,
            // so that a second read does not count the FIN again).
            sk_msg* fin = nullptr;
            {
                spin_bh_guard g(&psock->ingress_lock);
                if (!list_empty(&psock->ingress_msg)) {
                    sk_msg* m = list_first_entry(&psock->ingress_msg, sk_msg, list);
                    if (m->skb && !m->sg.size && (TCP_SKB_CB(m->skb)->tcp_flags & TCPHDR_FIN)) {
                        fin = m;
                        list_del(&m->list);
                    }
                }
            }
            if (fin) {
                if (!peek) {
                    consume_skb(fin->skb);
                    kfree(fin);
                    seq++;
                } else {
                    spin_bh_guard guard(&psock->ingress_lock);
                    list_add(&fin->list, &psock->ingress_msg);
                }
                copied = 0;
                goto out;
            }
        }
        if (copied > 0)
            seq += u32(from_self);
    }
    if (!copied) {
        long timeo;
        int data;
        if (sock_flag(sk, SOCK_DONE))
            goto out;
        if (sk->sk_err) {
            copied = sock_error(sk);
            goto out;
        }
        if (sk->sk_shutdown & RCV_SHUTDOWN)
            goto out;
        if (sk->sk_state == TCP_CLOSE) {
            copied = -ENOTCONN;
            goto out;
        }
        timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        if (!timeo) {
            copied = -EAGAIN;
            goto out;
        }
        if (signal_pending(current)) {
            copied = sock_intr_errno(timeo);
            goto out;
        }
        data = tcp_msg_wait_data(sk, psock, timeo);
        if (data < 0) {
            copied = data;
            goto unlock;
        }
        if (data && !sk_psock_queue_empty(psock))
            goto msg_bytes_ready;
        copied = -EAGAIN;
    }
out:
    if (!peek)
        WRITE_ONCE(tcp->copied_seq, seq);
    tcp_rcv_space_adjust(sk);
    if (copied > 0)
        __tcp_cleanup_rbuf(sk, copied);
unlock:
    release_sock(sk);
    sk_psock_put(sk, psock);
    return copied;
}

int tcp_bpf_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (unlikely(flags & MSG_ERRQUEUE))
        return inet_recv_error(sk, msg, int(len), addr_len);
    if (!len)
        return 0;
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return tcp_recvmsg(sk, msg, len, flags, addr_len);
    if (!skb_queue_empty(&sk->sk_receive_queue) && sk_psock_queue_empty(psock)) {
        sk_psock_put(sk, psock);
        return tcp_recvmsg(sk, msg, len, flags, addr_len);
    }
    lock_sock(sk);
    int ret;
msg_bytes_ready:
    {
        int copied = sk_msg_recvmsg(sk, psock, msg, int(len > 0x7fffffff ? 0x7fffffff : len), flags);
        if (!copied) {
            long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
            int data = tcp_msg_wait_data(sk, psock, timeo);
            if (data < 0) {
                ret = data;
                goto unlock;
            }
            if (data) {
                if (!sk_psock_queue_empty(psock))
                    goto msg_bytes_ready;
                release_sock(sk);
                sk_psock_put(sk, psock);
                return tcp_recvmsg(sk, msg, len, flags, addr_len);
            }
            copied = -EAGAIN;
        }
        ret = copied;
    }
unlock:
    release_sock(sk);
    sk_psock_put(sk, psock);
    return ret;
}

int tcp_bpf_send_verdict(struct sock* sk, sk_psock* psock, sk_msg* msg, int* copied, int flags)
{
    bool cork = false, enospc = sk_msg_full(msg), redir_ingress;
    struct sock* sk_redir;
    u32 tosend, origsize, sent, delta = 0;
    u32 eval;
    int ret;
more_data:
    if (psock->eval == __SK_NONE) {
        // Track delta in msg size to add/subtract it on SK_DROP from
        // returned to user copied size. This ensures user doesn't get a
        // positive return code with msg_cut_data and SK_DROP verdict.
        delta = msg->sg.size;
        psock->eval = u32(sk_psock_msg_verdict(sk, psock, msg));
        delta -= msg->sg.size;
    }
    if (msg->cork_bytes && msg->cork_bytes > msg->sg.size && !enospc) {
        psock->cork_bytes = msg->cork_bytes - msg->sg.size;
        if (!psock->cork) {
            psock->cork = static_cast<sk_msg*>(kzalloc(sizeof(sk_msg), GFP_ATOMIC | __GFP_NOWARN));
            if (!psock->cork)
                return -ENOMEM;
        }
        memcpy(static_cast<void*>(psock->cork), msg, sizeof(*msg));
        return 0;
    }
    tosend = msg->sg.size;
    if (psock->apply_bytes && psock->apply_bytes < tosend)
        tosend = psock->apply_bytes;
    eval = __SK_NONE;
    switch (psock->eval) {
    case __SK_PASS:
        ret = tcp_bpf_push(sk, msg, tosend, flags, true);
        if (unlikely(ret)) {
            *copied -= sk_msg_free(sk, msg);
            break;
        }
        sk_msg_apply_bytes(psock, tosend);
        break;
    case __SK_REDIRECT:
        redir_ingress = psock->redir_ingress;
        sk_redir = psock->sk_redir;
        sk_msg_apply_bytes(psock, tosend);
        if (!psock->apply_bytes) {
            // Clean up before releasing the sock lock.
            eval = psock->eval;
            psock->eval = __SK_NONE;
            psock->sk_redir = nullptr;
        }
        if (psock->cork) {
            cork = true;
            psock->cork = nullptr;
        }
        release_sock(sk);
        origsize = msg->sg.size;
        ret = tcp_bpf_sendmsg_redir(sk_redir, redir_ingress, msg, tosend, flags);
        sent = origsize - msg->sg.size;
        if (eval == __SK_REDIRECT)
            sock_put(sk_redir);
        lock_sock(sk);
        sk_mem_uncharge(sk, int(sent));
        if (unlikely(ret < 0)) {
            int free = sk_msg_free(sk, msg);
            if (!cork)
                *copied -= free;
        }
        if (cork) {
            sk_msg_free(sk, msg);
            kfree(msg);
            msg = nullptr;
            ret = 0;
        }
        break;
    case __SK_DROP:
    default:
        // A drop limited by apply_bytes takes only its bytes; the rest of
        // the message gets a verdict of its own.
        if (tosend < msg->sg.size) {
            sk_msg_free_partial(sk, msg, tosend);
            sk_msg_apply_bytes(psock, tosend);
            *copied -= int(tosend);
            psock->eval = __SK_NONE;
            goto more_data;
        }
        sk_msg_free(sk, msg);
        sk_msg_apply_bytes(psock, tosend);
        *copied -= int(tosend + delta);
        // Once its bytes are used up the verdict is asked again.
        if (!psock->apply_bytes)
            psock->eval = __SK_NONE;
        return -EACCES;
    }
    if (likely(!ret)) {
        if (!psock->apply_bytes) {
            psock->eval = __SK_NONE;
            if (psock->sk_redir) {
                sock_put(psock->sk_redir);
                psock->sk_redir = nullptr;
            }
        }
        if (msg && msg->sg.data[msg->sg.start].length)
            goto more_data;
    }
    return ret;
}

int tcp_bpf_sendmsg(struct sock* sk, msghdr* msg, size_t size)
{
    sk_msg tmp, *msg_tx = nullptr;
    int copied = 0, err = 0;
    long timeo;
    int flags;
    // Don't let internal flags through.
    flags = (msg->msg_flags & ~MSG_SENDPAGE_DECRYPTED);
    flags |= MSG_NO_SHARED_FRAGS;
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return tcp_sendmsg(sk, msg, size);
    lock_sock(sk);
    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
    while (msg_data_left(msg)) {
        bool enospc = false;
        u32 copy, osize;
        if (sk->sk_err) {
            err = -sk->sk_err;
            goto out_err;
        }
        copy = u32(msg_data_left(msg));
        if (!sk_stream_memory_free(sk))
            goto wait_for_sndbuf;
        if (psock->cork) {
            msg_tx = psock->cork;
        } else {
            msg_tx = &tmp;
            sk_msg_init(msg_tx);
        }
        osize = msg_tx->sg.size;
        err = sk_msg_alloc(sk, msg_tx, int(msg_tx->sg.size + copy), int(msg_tx->sg.end - 1));
        if (err) {
            if (err != -ENOSPC)
                goto wait_for_memory;
            enospc = true;
            copy = msg_tx->sg.size - osize;
        }
        err = sk_msg_memcopy_from_iter(sk, &msg->msg_iter, msg_tx, copy);
        if (err < 0) {
            sk_msg_trim(sk, msg_tx, int(osize));
            goto out_err;
        }
        copied += int(copy);
        if (psock->cork_bytes) {
            if (size > psock->cork_bytes)
                psock->cork_bytes = 0;
            else
                psock->cork_bytes -= u32(size);
            if (psock->cork_bytes && !enospc)
                goto out_err;
            // All cork bytes are accounted, rerun the prog.
            psock->eval = __SK_NONE;
            psock->cork_bytes = 0;
        }
        err = tcp_bpf_send_verdict(sk, psock, msg_tx, &copied, flags);
        if (unlikely(err < 0))
            goto out_err;
        continue;
    wait_for_sndbuf:
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    wait_for_memory:
        err = sk_stream_wait_memory(sk, &timeo);
        if (err) {
            if (msg_tx && msg_tx != psock->cork)
                sk_msg_free(sk, msg_tx);
            goto out_err;
        }
    }
out_err:
    if (err < 0)
        err = sk_stream_error(sk, msg->msg_flags, err);
    release_sock(sk);
    sk_psock_put(sk, psock);
    return copied > 0 ? copied : err;
}

int tcp_bpf_ioctl(struct sock* sk, int cmd, int* karg)
{
    if (unsigned(cmd) != FIONREAD)
        return tcp_ioctl(sk, cmd, karg);
    // Works similarly to tcp_ioctl.
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    sock_owner_guard g(sk);
    *karg = 0;
    {
        sk_psock* psock = sk_psock_get(sk);
        if (psock) {
            *karg = int(READ_ONCE(psock->msg_tot_len));
            sk_psock_put(sk, psock);
        }
    }
    return 0;
}

void tcp_bpf_rebuild_protos(proto prot[TCP_BPF_NUM_CFGS], const proto* base)
{
    prot[TCP_BPF_BASE] = *base;
    prot[TCP_BPF_BASE].destroy = sock_map_destroy;
    prot[TCP_BPF_BASE].close = sock_map_close;
    prot[TCP_BPF_BASE].recvmsg = tcp_bpf_recvmsg;
    prot[TCP_BPF_BASE].sock_is_readable = sk_msg_is_readable;
    prot[TCP_BPF_BASE].ioctl = tcp_bpf_ioctl;
    prot[TCP_BPF_TX] = prot[TCP_BPF_BASE];
    prot[TCP_BPF_TX].sendmsg = tcp_bpf_sendmsg;
    prot[TCP_BPF_RX] = prot[TCP_BPF_BASE];
    prot[TCP_BPF_RX].recvmsg = tcp_bpf_recvmsg_parser;
    prot[TCP_BPF_TXRX] = prot[TCP_BPF_TX];
    prot[TCP_BPF_TXRX].recvmsg = tcp_bpf_recvmsg_parser;
}

void tcp_bpf_check_v6_needs_rebuild(proto* ops)
{
    if (unlikely(ops != smp_load_acquire(&tcpv6_prot_saved))) {
        spin_bh_guard g(&tcpv6_prot_lock);
        if (likely(ops != tcpv6_prot_saved)) {
            tcp_bpf_rebuild_protos(tcp_bpf_prots[TCP_BPF_IPV6], ops);
            smp_store_release(&tcpv6_prot_saved, ops);
        }
    }
}

int tcp_bpf_assert_proto_ops(const proto* ops)
{
    // In order to avoid retpoline, we make assumptions when we call into
    // ops if e.g. a psock is not present. Make sure they are indeed valid.
    return ops->recvmsg == tcp_recvmsg && ops->sendmsg == tcp_sendmsg ? 0 : -ENOTSUPP;
}

}  // namespace

int tcp_bpf_sendmsg_redir(struct sock* sk, bool ingress, sk_msg* msg, u32 bytes, int flags)
{
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return -EPIPE;
    int ret = ingress ? bpf_tcp_ingress(sk, psock, msg, bytes, flags)
                      : tcp_bpf_push_locked(sk, msg, bytes, flags, false);
    sk_psock_put(sk, psock);
    return ret;
}

int tcp_bpf_update_proto(struct sock* sk, void* psock_word, bool restore)
{
    auto* psock = static_cast<sk_psock*>(psock_word);
    int family = sk->sk_family == AF_INET6 ? TCP_BPF_IPV6 : TCP_BPF_IPV4;
    int config = psock->progs.msg_parser ? TCP_BPF_TX : TCP_BPF_BASE;
    if (psock->progs.stream_verdict || psock->progs.skb_verdict)
        config = (config == TCP_BPF_TX) ? TCP_BPF_TXRX : TCP_BPF_RX;
    if (restore) {
        if (inet_csk_has_ulp(sk)) {
            // TLS does not have an unhash proto in SW cases, but we need to
            // ensure we stop using the sock_map unhash routine because the
            // associated psock is being removed. So use the original unhash
            // handler.
            WRITE_ONCE(sk->sk_prot->unhash, psock->saved_unhash);
            tcp_update_ulp(sk, psock->sk_proto, psock->saved_write_space);
        } else {
            sk->sk_write_space = psock->saved_write_space;
            // Pairs with lockless read in sk_clone_lock()
            sock_replace_proto(sk, psock->sk_proto);
        }
        return 0;
    }
    if (sk->sk_family == AF_INET6) {
        if (tcp_bpf_assert_proto_ops(psock->sk_proto))
            return -EINVAL;
        tcp_bpf_check_v6_needs_rebuild(psock->sk_proto);
    }
    // Pairs with lockless read in sk_clone_lock()
    sock_replace_proto(sk, &tcp_bpf_prots[family][config]);
    return 0;
}

void tcp_bpf_clone(const struct sock* sk, struct sock* newsk)
{
    // If a child got cloned from a listening socket that had tcp_bpf
    // protocol callbacks installed, we need to restore the callbacks to
    // the default ones because the child does not inherit the psock state
    // that tcp_bpf callbacks expect.
    if (tcp_bpf_sock_is_ours(sk))
        newsk->sk_prot = sk->sk_prot_creator;
}

void tcp_eat_skb(struct sock* sk, sk_buff* skb)
{
    if (!skb || !skb->len || !sk_is_tcp(sk))
        return;
    if (skb_bpf_strparser(skb))
        return;
    tcp_sock* tcp = tcp_sk(sk);
    u32 copied = skb->len;
    WRITE_ONCE(tcp->copied_seq, tcp->copied_seq + copied);
    tcp_rcv_space_adjust(sk);
    __tcp_cleanup_rbuf(sk, int(copied));
}

int tcp_bpf_v4_build_proto()
{
    tcp_bpf_rebuild_protos(tcp_bpf_prots[TCP_BPF_IPV4], &tcp_prot);
    return 0;
}
late_initcall(tcp_bpf_v4_build_proto);

const proto* tcp_bpf_variant(int family_index, int config) { return &tcp_bpf_prots[family_index][config]; }

EXPORT_SYMBOL(tcp_bpf_sendmsg_redir);

}  // namespace orvek
