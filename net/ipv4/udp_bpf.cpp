// The UDP protocol records of sockets in socket maps: a copy of the base
// UDP record (IPv4, or the record an IPv6 socket uses) whose reads first
// serve the messages redirected into the socket's psock, then its own UDP
// queue. Joining a map switches a socket to the copy; leaving it switches
// the socket back to the record it had.
//
// The IPv6 copy is rebuilt, with bottom halves disabled under
// udp_bpf_v6_lock, whenever a socket brings a base record other than the
// one it was made from; readers load the saved record once.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/init.h>
#include <orvek/net.h>
#include <orvek/sched.h>
#include <orvek/skmsg.h>
#include <orvek/socket_abi.h>
#include <orvek/sock.h>
#include <orvek/termios.h>
#include <orvek/udp.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

constexpr int UDP_BPF_IPV4 = 0, UDP_BPF_IPV6 = 1;

constinit proto udp_bpf_prots[2] = {};
constinit proto* udpv6_prot_saved = nullptr;
constinit spinlock_t udp_bpf_v6_lock = {};

int sk_udp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (sk->sk_family == AF_INET6) {
        proto* v6 = READ_ONCE(udpv6_prot_saved);
        if (v6 && v6->recvmsg)
            return v6->recvmsg(sk, msg, len, flags, addr_len);
    }
    return udp_prot.recvmsg(sk, msg, len, flags, addr_len);
}

bool udp_msg_has_data(struct sock* sk, const sk_psock* psock)
{
    return !skb_queue_empty(&udp_sk(sk)->reader_queue) || !skb_queue_empty(&sk->sk_receive_queue) ||
           !sk_psock_queue_empty(psock);
}

// The same without the packets the backlog worker still holds: what a read
// can take now.
bool udp_msg_has_ready_data(struct sock* sk, const sk_psock* psock)
{
    return !skb_queue_empty(&udp_sk(sk)->reader_queue) || !skb_queue_empty(&sk->sk_receive_queue) ||
           !list_empty(&psock->ingress_msg);
}

// Whether anything is readable, waiting once for up to timeo; with
// ready_only the backlog worker's packets do not count.
bool udp_msg_wait_data(struct sock* sk, const sk_psock* psock, long timeo, bool ready_only)
{
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        return true;
    if (!timeo)
        return false;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&sk->sk_wq->wait, &wait);
    bool async = sock_flag(sk, SOCK_FASYNC);
    if (async)
        set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    auto has_data = ready_only ? udp_msg_has_ready_data : udp_msg_has_data;
    bool ret = has_data(sk, psock);
    if (!ret) {
        wait_woken(&wait, unsigned(TASK_INTERRUPTIBLE), timeo);
        ret = has_data(sk, psock);
    }
    if (async)
        clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    remove_wait_queue(&sk->sk_wq->wait, &wait);
    return ret;
}

int udp_bpf_read(struct sock* sk, sk_psock* psock, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (sk_psock_queue_empty(psock))
        return sk_udp_recvmsg(sk, msg, len, flags, addr_len);
    for (;;) {
        int copied = sk_msg_recvmsg(sk, psock, msg, int(len > 0x7fffffff ? 0x7fffffff : len), flags);
        if (copied)
            return copied;
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        // Packets the backlog worker still holds cannot be copied yet. The
        // wait would count them and return at once, and going round again
        // would keep the worker from running: wait instead for what it
        // delivers (its data-ready call wakes the socket).
        bool ready_only = list_empty(&psock->ingress_msg);
        if (!udp_msg_wait_data(sk, psock, timeo, ready_only))
            return -EAGAIN;
        if (sk_psock_queue_empty(psock))
            return sk_udp_recvmsg(sk, msg, len, flags, addr_len);
        // Still no message to copy: what is readable is the socket's own
        // queue, or the receive side is shut down (the wait returns at once
        // then); the read answers as the plain receive does.
        if (list_empty(&psock->ingress_msg))
            return sk_udp_recvmsg(sk, msg, len, flags, addr_len);
    }
}

void udp_bpf_rebuild_protos(proto* prot, const proto* base)
{
    *prot = *base;
    prot->close = sock_map_close;
    prot->ioctl = udp_bpf_ioctl;
    prot->recvmsg = udp_bpf_recvmsg;
    prot->sock_is_readable = sk_msg_is_readable;
}

void udp_bpf_check_v6_needs_rebuild(proto* ops)
{
    if (unlikely(ops != READ_ONCE(udpv6_prot_saved))) {
        spin_bh_guard g(&udp_bpf_v6_lock);
        if (likely(ops != udpv6_prot_saved)) {
            udp_bpf_rebuild_protos(&udp_bpf_prots[UDP_BPF_IPV6], ops);
            WRITE_ONCE(udpv6_prot_saved, ops);
        }
    }
}

}  // namespace

int udp_bpf_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (unlikely(flags & MSG_ERRQUEUE))
        return inet_recv_error(sk, msg, int(len), addr_len);
    if (!len)
        return 0;
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return sk_udp_recvmsg(sk, msg, len, flags, addr_len);
    int ret = udp_bpf_read(sk, psock, msg, len, flags, addr_len);
    sk_psock_put(sk, psock);
    return ret;
}

int udp_bpf_ioctl(struct sock* sk, int cmd, int* karg)
{
    switch (cmd) {
    case FIONREAD: {
        // Only the redirected messages count: plain datagrams may still be
        // on their way through a program.
        int len = 0;
        sk_psock* psock = sk_psock_get(sk);
        if (psock) {
            {
                spin_bh_guard g(&psock->ingress_lock);
                if (!list_empty(&psock->ingress_msg)) {
                    const sk_msg* m = list_entry(psock->ingress_msg.next, sk_msg, list);
                    len = int(m->sg.size);
                }
            }
            sk_psock_put(sk, psock);
        }
        *karg = len;
        return 0;
    }
    case TIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

int udp_bpf_update_proto(struct sock* sk, void* psock_word, bool restore)
{
    auto* psock = static_cast<sk_psock*>(psock_word);
    if (restore) {
        sk->sk_write_space = psock->saved_write_space;
        sock_replace_proto(sk, psock->sk_proto);
        return 0;
    }
    if (sk->sk_family == AF_INET6)
        udp_bpf_check_v6_needs_rebuild(psock->sk_proto);
    sock_replace_proto(sk, &udp_bpf_prots[sk->sk_family == AF_INET ? UDP_BPF_IPV4 : UDP_BPF_IPV6]);
    return 0;
}

const proto* udp_bpf_variant(int index) { return &udp_bpf_prots[index]; }

int udp_bpf_v4_build_proto()
{
    udp_bpf_rebuild_protos(&udp_bpf_prots[UDP_BPF_IPV4], &udp_prot);
    return 0;
}
late_initcall(udp_bpf_v4_build_proto);

EXPORT_SYMBOL(udp_bpf_update_proto);

}  // namespace orvek
