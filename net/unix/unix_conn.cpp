// AF_UNIX connections: listen, connect with the embryo made at once and
// queued on the listener, accept, socketpair, the default peer of datagram
// sockets, shutdown and the peer credentials.
#include <orvek/cred.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/path.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/signal.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

void update_peercred(struct sock* sk, struct pid* p, const cred* c)
{
    struct pid* old_pid = sk->sk_peer_pid;
    const cred* old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = p;
    sk->sk_peer_cred = c;
    put_pid(old_pid);
    if (old_cred)
        put_cred(old_cred);
}

void copy_peercred(struct sock* sk, struct sock* peersk)
{
    update_peercred(sk, get_pid(peersk->sk_peer_pid), peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr);
}

}  // namespace

void init_peercred(struct sock* sk)
{
    update_peercred(sk, get_task_pid(current, PIDTYPE_TGID), get_cred(current_cred()));
}

int unix_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (!READ_ONCE(u->addr))
        return -EINVAL;
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    if (backlog > int(sk->sk_max_ack_backlog))
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = u32(backlog);
    WRITE_ONCE(sk->sk_state, TCP_LISTEN);
    init_peercred(sk);
    return 0;
}

long unix_wait_for_peer(struct sock* other, long timeo)
{
    unix_sock* u = unix_sk(other);
    wait_entry wait;
    init_wait_entry(&wait, int(WAIT_EXCLUSIVE));
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, int(TASK_INTERRUPTIBLE));
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full_lockless(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    int err = unix_validate_addr(sunaddr, addr_len);
    if (err)
        return err;
    err = unix_maybe_autobind(sock);
    if (err)
        return err;
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    struct sock* newsk = unix_create1(n, nullptr, 0, sock->type);
    if (IS_ERR(newsk))
        return int(PTR_ERR(newsk));
    sk_buff* skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    struct sock* other = nullptr;
    if (!skb) {
        err = -ENOMEM;
        goto out_free;
    }
    for (;;) {
        other = unix_find_other(n, sunaddr, addr_len, sk->sk_type);
        if (IS_ERR(other)) {
            err = int(PTR_ERR(other));
            other = nullptr;
            goto out_free;
        }
        if (sock_flag(other, SOCK_DEAD)) {
            sock_put(other);
            continue;
        }
        if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN)) {
            err = -ECONNREFUSED;
            goto out_free;
        }
        if (unix_recvq_full_lockless(other)) {
            if (!timeo) {
                err = -EAGAIN;
                goto out_free;
            }
            timeo = unix_wait_for_peer(other, timeo);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out_free;
            }
            sock_put(other);
            continue;
        }
        break;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE:
        break;
    case TCP_ESTABLISHED:
        err = -EISCONN;
        goto out_free;
    default:
        err = -EINVAL;
        goto out_free;
    }
    {
        // The embryo: the server side of the connection, queued on the
        // listener until accepted.
        unix_sock* newu = unix_sk(newsk);
        unix_sock* otheru = unix_sk(other);
        sock_hold(sk);
        newu->peer = sk;
        newsk->sk_state = TCP_ESTABLISHED;
        newsk->sk_type = sk->sk_type;
        init_peercred(newsk);
        newu->listener = other;
        newsk->sk_wq = &newu->peer_wq;
        if (otheru->addr) {
            refcount_inc(&otheru->addr->refcnt);
            smp_store_release(&newu->addr, otheru->addr);
        }
        if (otheru->fs_path.dentry) {
            path_get(&otheru->fs_path);
            newu->fs_path = otheru->fs_path;
        }
        copy_peercred(sk, other);
        sock->state = SS_CONNECTED;
        WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
        sock_hold(newsk);
        unix_sk(sk)->peer = newsk;
    }
    skb_queue_tail(&other->sk_receive_queue, skb);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_free:
    kfree_skb(skb);
    unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

int unix_accept(socket* sock, socket* newsock, int flags, bool)
{
    struct sock* sk = sock->sk;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, (flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &err);
    if (!skb)
        return err ? err : -EINVAL;
    struct sock* tsk = skb->sk;
    skb_free_datagram(sk, skb);
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);
    unix_update_edges(unix_sk(tsk));
    newsock->state = SS_CONNECTED;
    if (test_bit(SOCK_PASSCRED, &sock->flags))
        set_bit(SOCK_PASSCRED, &newsock->flags);
    if (test_bit(SOCK_PASSPIDFD, &sock->flags))
        set_bit(SOCK_PASSPIDFD, &newsock->flags);
    if (test_bit(SOCK_PASSSEC, &sock->flags))
        set_bit(SOCK_PASSSEC, &newsock->flags);
    sock_graft(tsk, newsock);
    return 0;
}

int unix_socketpair(socket* socka, socket* sockb)
{
    struct sock* ska = socka->sk;
    struct sock* skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer = skb;
    unix_sk(skb)->peer = ska;
    init_peercred(ska);
    init_peercred(skb);
    ska->sk_state = TCP_ESTABLISHED;
    skb->sk_state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
    return 0;
}

void unix_dgram_disconnected(struct sock* sk, struct sock* other)
{
    if (skb_queue_empty(&sk->sk_receive_queue))
        return;
    skb_queue_purge(&sk->sk_receive_queue);
    wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
    // A peer connected back to us learns that its messages were dropped.
    if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
        WRITE_ONCE(other->sk_err, ECONNRESET);
        sk_error_report(other);
    }
}

int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
    if (alen < int(sizeof(addr->sa_family)))
        return -EINVAL;
    struct sock* other = nullptr;
    if (addr->sa_family != AF_UNSPEC) {
        int err = unix_validate_addr(sunaddr, alen);
        if (err)
            return err;
        err = unix_maybe_autobind(sock);
        if (err)
            return err;
        for (;;) {
            other = unix_find_other(n, sunaddr, alen, sock->type);
            if (IS_ERR(other))
                return int(PTR_ERR(other));
            if (!sock_flag(other, SOCK_DEAD))
                break;
            sock_put(other);
        }
        if (unix_peer(other) && unix_peer(other) != sk) {
            sock_put(other);
            return -EPERM;
        }
        WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
        WRITE_ONCE(other->sk_state, TCP_ESTABLISHED);
    }
    struct sock* old_peer = unix_peer(sk);
    unix_sk(sk)->peer = other;
    if (!other)
        WRITE_ONCE(sk->sk_state, TCP_CLOSE);
    if (old_peer) {
        unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
        if (other != old_peer) {
            unix_dgram_disconnected(sk, old_peer);
            if (!unix_peer(old_peer))
                WRITE_ONCE(old_peer->sk_state, TCP_CLOSE);
        }
        sock_put(old_peer);
    }
    return 0;
}

int unix_shutdown(socket* sock, int mode)
{
    struct sock* sk = sock->sk;
    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // 0 -> RCV_SHUTDOWN, 1 -> SEND_SHUTDOWN, 2 -> both.
    ++mode;
    WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | mode));
    struct sock* other = unix_peer(sk);
    if (other)
        sock_hold(other);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        if (other->sk_prot->unhash)
            other->sk_prot->unhash(other);
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        WRITE_ONCE(other->sk_shutdown, u8(other->sk_shutdown | peer_mode));
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK || other->sk_shutdown == SHUTDOWN_MASK)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP_BAND);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN_BAND);
    }
    if (other)
        sock_put(other);
    return 0;
}

}  // namespace orvek
