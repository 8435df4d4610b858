// AF_UNIX datagram and sequenced-packet transfer. Each message is one
// buffer appended to the receiver's queue. Flow control is by queue length:
// a sender that is not the receiver's own peer waits (or gets -EAGAIN) while
// the receiver holds more datagrams than its limit. A non-blocking sender
// that must wait hangs its peer_wake entry on the receiver's peer_wait, so
// that the receiver's next read relays a wake-up to the sender's own wait
// queue and poll reports it writable again.
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/timekeeping.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

// Moves whole messages from a sending socket to a receiving socket's queue, reads them back and
// reports readiness. A send fills its buffer before it examines the receiver's state, so once the
// checks pass no copy is left that could fail. Send and poll both use unix_dgram_peer_wake_me to
// hook the sender on a full receiver; the wake-up in __unix_dgram_recvmsg then fires the relay,
// which wakes those waiting on the sender. The seqpacket entry points add a connection check and
// share the datagram path.
constexpr unsigned long WRITABLE_KEY = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
constexpr unsigned UNIX_DGRAM_MAX_LINEAR = SKB_MAX_HEAD_FRAG * 4 + 768;  // 16128 bytes
constexpr unsigned UNIX_DGRAM_MAX_FRAGS = MAX_SKB_FRAGS * 4096;         // 69632 bytes

// Hangs peer_wake on other's peer_wait unless it already hangs somewhere:
// true when this call hung it.
bool unix_dgram_peer_wake_connect(struct sock* sk, struct sock* other)
{
    unix_sock* u = unix_sk(sk);
    // The entry's task field holds the receiver's socket here, not a task; non-null means the
    // entry is already linked in some queue, and linking it twice would corrupt that list.
    if (u->peer_wake.task)
        return false;
    u->peer_wake.task = other;
    add_wait_queue(unix_peer_wait(other), &u->peer_wake);
    return true;
}

}  // namespace

// Runs as the wake function of a peer_wake entry when the receiver's peer_wait is woken. It is
// one-shot: the entry unlinks itself, and the next send or poll that finds the receiver full must
// hang it again.
int unix_dgram_peer_wake_relay(wait_entry* q, unsigned mode, int flags, void* key)
{
    unix_sock* u = owner_of<&unix_sock::peer_wake>(q);
    auto* other = static_cast<struct sock*>(q->task);
    if (other) {
        // Unlinked directly because wake functions run with the wait queue's lock held;
        // remove_wait_queue would take that lock again.
        list_del_init(&q->link);
        q->task = nullptr;
    }
    // The receiver drained its queue: tell this socket's own waiters.
    socket_wq* wq = u->sk.sk_wq;
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, mode, 1, key);
    (void)flags;
    // Zero keeps this relay from counting as a woken exclusive waiter, so the wake-up goes on to
    // senders blocked on the same queue.
    return 0;
}

// Does nothing unless the entry hangs on this very receiver, so a call for a former peer leaves a
// newer hook alone.
void unix_dgram_peer_wake_disconnect(struct sock* sk, struct sock* other)
{
    unix_sock* u = unix_sk(sk);
    if (u->peer_wake.task == other) {
        remove_wait_queue(unix_peer_wait(other), &u->peer_wake);
        init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
        u->peer_wake.task = nullptr;
    }
}

// For a peer that is going away: no later read will fire the relay, so waiters are woken here to
// retry and see the new state.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock* sk, struct sock* other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    if (sk->sk_wq)
        wake_up_interruptible_poll(&sk->sk_wq->wait, WRITABLE_KEY);
}

// Returns 1 when the sender must wait, leaving the entry hung, and 0 when it may try again.
int unix_dgram_peer_wake_me(struct sock* sk, struct sock* other)
{
    // Hooking comes before the fullness test. In the other order, a read between the two could
    // drain the queue with nobody hooked, and the wake-up would be lost.
    bool connected = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full_lockless(other) && !sock_flag(other, SOCK_DEAD))
        return 1;
    // Undo just the hook made by this call; one hung earlier stays for whoever relies on it.
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return 0;
}

void unix_write_space(struct sock* sk)
{
    if (!unix_writable(sk, READ_ONCE(sk->sk_state)))
        return;
    socket_wq* wq = sk->sk_wq;
    if (skwq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, reinterpret_cast<void*>(WRITABLE_KEY));
    sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT_BAND);
}

// ---- Sending -------------------------------------------------------------------------

int unix_dgram_sendmsg(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    auto* sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
    scm_cookie scm;
    // The sender's credentials ride on a buffer only when a side asks for
    // them (maybe_add_creds) or the sender passes them itself.
    int err = scm_send(sock, msg, &scm, false);
    if (err < 0)
        return err;
    wait_for_unix_gc(scm.file_list);
    struct sock* other = nullptr;
    sk_buff* skb = nullptr;
    long timeo;
    size_t data_len = 0;

    if (msg->msg_flags & MSG_OOB) {
        err = -EOPNOTSUPP;
        goto out;
    }
    if (msg->msg_namelen) {
        err = unix_validate_addr(sunaddr, msg->msg_namelen);
        if (err)
            goto out;
    } else {
        other = unix_peer_get(sk);
        if (!other) {
            err = -ENOTCONN;
            goto out;
        }
    }
    err = unix_maybe_autobind(sock);
    if (err)
        goto out;
    // A message too big for the whole send buffer fails at once, since waiting for room could not
    // help.
    if (len > size_t(READ_ONCE(sk->sk_sndbuf) - 32)) {
        err = -EMSGSIZE;
        goto out;
    }
    // Splits a large message between the linear head and page fragments. For len 20000, the 3872
    // bytes over the limit round up to 4096 in fragments, leaving 15904 linear. For len 100000,
    // fragments are capped at 69632 and the head takes 30368.
    if (len > UNIX_DGRAM_MAX_LINEAR) {
        data_len = len - UNIX_DGRAM_MAX_LINEAR;
        if (data_len > UNIX_DGRAM_MAX_FRAGS)
            data_len = UNIX_DGRAM_MAX_FRAGS;
        data_len = (data_len + 4095) & ~size_t(4095);
        if (data_len > len)
            data_len = len;
    }
    skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err, 3);
    if (!skb)
        goto out;
    // A connected send holds its peer from here on: failures drop it.
    err = unix_scm_to_skb(&scm, skb, true);
    if (err < 0)
        goto out_free_put;
    unix_skb_set_lengths(skb, len, data_len);
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(len));
    if (err)
        goto out_free_put;
    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

// Reached again with other null when an addressed receiver died; the name is looked up afresh, as
// a new socket may now be bound to it.
restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr)
            goto out_free;
        other = unix_find_other(n, sunaddr, msg->msg_namelen, sk->sk_type);
        if (IS_ERR(other)) {
            err = int(PTR_ERR(other));
            other = nullptr;
            goto out_free;
        }
    }
    // A datagram the receiver's filter drops counts as sent.
    if (sk_filter_trim_cap(other, skb, 1) < 0) {
        err = int(len);
        goto out_put;
    }
    for (;;) {
        err = -EPERM;
        // A receiver connected to a third socket accepts nothing from this one.
        if (unix_peer(other) && unix_peer(other) != sk)
            goto out_put;
        if (sock_flag(other, SOCK_DEAD)) {
            err = -EPIPE;
            if (sk->sk_type == SOCK_SEQPACKET)
                goto out_put;
            // Two references are dropped on this path: the one the peer pointer held, and at
            // out_put the one this call took.
            if (unix_peer(sk) == other) {
                unix_sk(sk)->peer = nullptr;
                unix_dgram_peer_wake_disconnect_wakeup(sk, other);
                WRITE_ONCE(sk->sk_state, TCP_CLOSE);
                unix_dgram_disconnected(sk, other);
                sock_put(other);  // the peer reference
                err = -ECONNREFUSED;
                goto out_put;
            }
            sock_put(other);
            other = nullptr;
            goto restart;
        }
        err = -EPIPE;
        if (other->sk_shutdown & RCV_SHUTDOWN)
            goto out_put;
        if (other != sk && unix_peer(other) != sk && unix_recvq_full_lockless(other)) {
            if (timeo) {
                // A wait that times out leaves timeo at 0, so the next pass through the loop ends
                // in -EAGAIN if the receiver is still full.
                timeo = unix_wait_for_peer(other, timeo);
                if (signal_pending(current)) {
                    err = sock_intr_errno(timeo);
                    goto out_put;
                }
                continue;
            }
            // There is one peer_wake entry per socket and it serves the connected peer, so a send
            // to any other address gets -EAGAIN without a hook.
            if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
                err = -EAGAIN;
                goto out_put;
            }
            // The queue drained meanwhile: check again.
            continue;
        }
        break;
    }
    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->tstamp = ktime_get_real();
    // Credentials and the file count must be settled before the append: once queued, the buffer
    // can be read, and the reader subtracts the same count.
    maybe_add_creds(skb, sock, other);
    unix_account_fds(other, skb);
    skb_queue_tail(&other->sk_receive_queue, skb);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&scm);
    return int(len);

// An addressed send that fails before its lookup has no receiver reference to drop.
out_free_put:
    if (!other)
        goto out_free;
out_put:
    sock_put(other);
out_free:
    kfree_skb(skb);
    scm_destroy(&scm);
    return err;
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_seqpacket_sendmsg(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    // The address is ignored, not refused: with length 0 the datagram path takes the connected
    // peer.
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(sock, msg, len);
}

// ---- Receiving -------------------------------------------------------------------------

int __unix_dgram_recvmsg(struct sock* sk, msghdr* msg, size_t size, int flags)
{
    unix_sock* u = unix_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    sk_buff* skb = nullptr;
    int err = 0;
    int skip = 0;
    for (;;) {
        sk_buff* last;
        mutex_lock(&u->iolock);
        skip = sk_peek_offset(sk, flags);
        skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, unsigned(flags), &skip, &err, &last);
        if (skb)
            break;
        // The lock is released before sleeping so other readers can proceed. Leaving the loop
        // without a buffer therefore means iolock is not held, while leaving with one means it is
        // held until out_free.
        mutex_unlock(&u->iolock);
        if (err != -EAGAIN)
            break;
        if (!timeo || __skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last))
            break;
    }
    if (!skb) {
        // End of file on a shut-down seqpacket socket reads as 0 bytes, not as an error.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        return err;
    }
    if (waitqueue_active(&u->peer_wq.wait))
        __wake_up_sync_key(&u->peer_wq.wait, TASK_INTERRUPTIBLE, reinterpret_cast<void*>(WRITABLE_KEY));
    // Off the queue, its files are no longer queued ones, whatever the copy
    // below does.
    if (!(flags & MSG_PEEK) && UNIXCB(skb)->cb_files)
        atomic_sub(UNIXCB(skb)->cb_files->nr_files, &u->scm_fds);
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);

    // With a 100-byte datagram, a peek offset of 30 and a 50-byte request, 70 bytes are available:
    // 50 are copied and MSG_TRUNC is set. The call returns 50, or 70 if the caller passed
    // MSG_TRUNC.
    size_t avail = skb->len - unsigned(skip);
    if (size > avail)
        size = avail;
    else if (size < avail)
        msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_msg(skb, skip, msg, int(size));
    if (err)
        goto out_free;
    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);
    {
        scm_cookie scm = {};
        scm.pid_ref = get_pid(UNIXCB(skb)->cb_pid);
        scm.creds.pid = u32(UNIXCB(skb)->cb_pid ? pid_vnr(UNIXCB(skb)->cb_pid) : 0);
        scm.creds.uid = UNIXCB(skb)->cb_uid;
        scm.creds.gid = UNIXCB(skb)->cb_gid;
        if (!(flags & MSG_PEEK)) {
            unix_detach_fds(sk, &scm, skb, false);
            // The whole datagram leaves the queue however little was copied, so the peek offset
            // moves back by its full length; a peek advances it by the bytes copied.
            sk_peek_offset_bwd(sk, int(skb->len));
        } else {
            sk_peek_offset_fwd(sk, int(size));
            unix_peek_fds(&scm, skb);
        }
        err = (flags & MSG_TRUNC) ? int(skb->len) - skip : int(size);
        scm_recv_unix(sk->sk_socket, msg, &scm, flags);
    }
out_free:
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->iolock);
    return err;
}

int unix_dgram_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    // A socket in a socket map reads through the map's protocol copy.
    struct sock* sk = sock->sk;
    // Read once so that the comparison and the call use the same pointer even if it is swapped
    // meanwhile.
    const proto* prot = READ_ONCE(sk->sk_prot);
    if (prot != &unix_dgram_proto)
        return prot->recvmsg(sk, msg, size, flags, nullptr);
    return __unix_dgram_recvmsg(sk, msg, size, flags);
}

int unix_seqpacket_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(sock, msg, size, flags);
}

__poll_t unix_dgram_poll(file* file, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    // Registered before any state is read, so a change after the checks still wakes the poller.
    poll_wait(file, &sock->wq.wait, wait);
    __poll_t mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    u8 state = READ_ONCE(sk->sk_state);
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    // A socket in a socket map may hold its data in its psock instead.
    if (!skb_queue_empty(&sk->sk_receive_queue) || unix_sock_is_readable(sk))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET && state == TCP_CLOSE)
        mask |= EPOLLHUP;
    // A caller that does not ask for writability is not hooked on the peer.
    if (wait && !(wait->key & (EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND)))
        return mask;
    bool writable = unix_writable(sk, state);
    if (writable) {
        struct sock* other = unix_peer(sk);
        // Polling for writability can itself hang the hook; the later relay then wakes this poller
        // when the peer is read.
        if (other && unix_peer(other) != sk && unix_recvq_full_lockless(other) &&
            unix_dgram_peer_wake_me(sk, other))
            writable = false;
    }
    if (writable)
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    else if (sk->sk_wq)
        set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
    return mask;
}

}  // namespace orvek
