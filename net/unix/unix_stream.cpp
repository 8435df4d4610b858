// AF_UNIX stream transfer. A sender cuts the byte stream into buffers that
// it appends straight to the peer's receive queue; a receiver reads across
// buffers, counting what it consumed of each in the control block. Writers'
// credentials are never joined in one read and one read never returns the
// files of two buffers. One byte per send may be out-of-band: it is held by
// the peer's oob_buffer and read apart with MSG_OOB (or inline with
// SO_OOBINLINE); an ordinary read never crosses it.
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/skbuff_walk.h>
#include <orvek/splice.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/signum.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

constexpr unsigned UNIX_SKB_FRAGS_SZ = 4096 * MAX_SKB_FRAGS / 2;  // 34816
constexpr unsigned UNIX_FRAG_ORDER = 3;
// The largest stream buffer: 34816 bytes of fragments and the largest
// linear head (3840).
constexpr unsigned UNIX_STREAM_MAX_SKB = SKB_MAX_HEAD_FRAG + UNIX_SKB_FRAGS_SZ - 2048;


// Queues the out-of-band byte and marks it.
int queue_oob(socket* sock, msghdr* msg, struct sock* other, scm_cookie* scm, bool fds_sent)
{
    int err = 0;
    sk_buff* skb = sock_alloc_send_pskb(sock->sk, 1, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        return err;
    err = unix_scm_to_skb(scm, skb, !fds_sent);
    if (!err) {
        skb_put(skb, 1);
        err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, 1);
    }
    if (err) {
        kfree_skb(skb);
        return err;
    }
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
        kfree_skb(skb);
        return -EPIPE;
    }
    maybe_add_creds(skb, sock, other);
    unix_account_fds(other, skb);
    {
        spin_irqsave_guard g(&other->sk_receive_queue.lock);
        WRITE_ONCE(unix_sk(other)->oob_buffer, skb);
        __skb_queue_tail(&other->sk_receive_queue, skb);
    }
    sk_send_sigurg(other);
    other->sk_data_ready(other);
    return 0;
}

// A buffer for pages spliced into the socket: empty, given the pages of the
// message's iterator by reference (up to *size bytes; *size becomes what it
// took) and charged to the sender's write memory for them. The pages need
// no checksum. Null with *err on failure.
sk_buff* unix_stream_splice_skb(socket* sock, msghdr* msg, scm_cookie* scm, bool send_fds, size_t* size, int* err)
{
    struct sock* sk = sock->sk;
    sk_buff* skb = sock_alloc_send_pskb(sk, 0, 0, msg->msg_flags & MSG_DONTWAIT, err, 0);
    if (!skb)
        return nullptr;
    *err = unix_scm_to_skb(scm, skb, send_fds);
    if (*err < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    ssize_t spliced = skb_splice_from_iter(skb, &msg->msg_iter, ssize_t(*size), sk->sk_allocation);
    if (spliced < 0) {
        *err = int(spliced);
        kfree_skb(skb);
        return nullptr;
    }
    *size = size_t(spliced);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    refcount_add(unsigned(spliced), &sk->sk_wmem_alloc);
    return skb;
}

}  // namespace

int unix_stream_sendmsg(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    scm_cookie scm;
    // The sender's credentials ride on a buffer only when a side asks for
    // them (maybe_add_creds) or the sender passes them itself.
    int err = scm_send(sock, msg, &scm, false);
    if (err < 0)
        return err;
    wait_for_unix_gc(scm.file_list);
    bool fds_sent = false;
    size_t sent = 0;
    struct sock* other = nullptr;

    if (msg->msg_flags & MSG_OOB) {
        err = -EOPNOTSUPP;
        if (!len)
            goto out_err;
        len--;
    }
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;
    if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        size_t size = len - sent;
        size_t cap = size_t((READ_ONCE(sk->sk_sndbuf) >> 1) - 64);
        if (size > cap)
            size = cap;
        if (size > UNIX_STREAM_MAX_SKB)
            size = UNIX_STREAM_MAX_SKB;
        sk_buff* skb;
        if (msg->msg_flags & MSG_SPLICE_PAGES) {
            skb = unix_stream_splice_skb(sock, msg, &scm, !fds_sent, &size, &err);
            if (!skb)
                goto out_err;
        } else {
            size_t data_len = 0;
            if (size > SKB_MAX_HEAD_FRAG) {
                data_len = (size - SKB_MAX_HEAD_FRAG + 4095) & ~size_t(4095);
                if (data_len > size)
                    data_len = size;
            }
            skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                                       int(UNIX_FRAG_ORDER));
            if (!skb)
                goto out_err;
            err = unix_scm_to_skb(&scm, skb, !fds_sent);
            if (err < 0) {
                kfree_skb(skb);
                goto out_err;
            }
            unix_skb_set_lengths(skb, size, data_len);
            err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(size));
            if (err) {
                kfree_skb(skb);
                goto out_err;
            }
        }
        fds_sent = true;
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            kfree_skb(skb);
            goto pipe_err;
        }
        maybe_add_creds(skb, sock, other);
        unix_account_fds(other, skb);
        skb_queue_tail(&other->sk_receive_queue, skb);
        other->sk_data_ready(other);
        sent += size;
    }
    if (msg->msg_flags & MSG_OOB) {
        err = queue_oob(sock, msg, other, &scm, fds_sent);
        if (err) {
            if (err == -EPIPE)
                goto pipe_err;
            goto out_err;
        }
        sent++;
    }
    scm_destroy(&scm);
    return int(sent);

pipe_err:
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? int(sent) : err;
}

// ---- Receiving -------------------------------------------------------------------------

namespace {

struct unix_read_state;
using unix_read_actor = int (*)(sk_buff* skb, int skip, int chunk, unix_read_state* state);

// One receive: recvmsg fills msg; splice fills pipe (msg null).
struct unix_read_state {
    socket* sock;
    msghdr* msg;
    size_t size;
    int flags;
    unix_read_actor recv_actor;
    pipe_info* pipe;
    unsigned int splice_flags;
};

int unix_stream_read_actor(sk_buff* skb, int skip, int chunk, unix_read_state* state)
{
    int ret = skb_copy_datagram_msg(skb, int(UNIXCB(skb)->cb_consumed) + skip, state->msg, chunk);
    return ret ?: chunk;
}

int unix_stream_splice_actor(sk_buff* skb, int skip, int chunk, unix_read_state* state)
{
    return skb_splice_bits(skb, state->sock->sk, UNIXCB(skb)->cb_consumed + unsigned(skip), state->pipe,
                           unsigned(chunk), state->splice_flags);
}

// Sleeps until the queue's tail or its length changes, an error, a shut-down
// receive side, a signal or the end of the timeout.
long unix_stream_data_wait(struct sock* sk, long timeo, sk_buff* last, unsigned last_len)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        prepare_to_wait(&sk->sk_wq->wait, &wait, int(TASK_INTERRUPTIBLE));
        sk_buff* tail = skb_peek_tail(&sk->sk_receive_queue);
        if (tail != last || (tail && tail->len != last_len) || sk->sk_err ||
            (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current) || !timeo)
            break;
        set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
        timeo = schedule_timeout(timeo);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    }
    finish_wait(&sk->sk_wq->wait, &wait);
    return timeo;
}

int unix_stream_read_oob(unix_read_state* state)
{
    socket* sock = state->sock;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int chunk = 1;
    sk_buff* read_skb = nullptr;
    {
        mutex_guard lock(&u->iolock);
        if (sock_flag(sk, SOCK_URGINLINE) || !u->oob_buffer)
            return -EINVAL;
        sk_buff* oob_buffer = u->oob_buffer;
        if (!(state->flags & MSG_PEEK)) {
            WRITE_ONCE(u->oob_buffer, nullptr);
            spin_irqsave_guard g(&sk->sk_receive_queue.lock);
            // A fully read buffer right before the mark goes with it.
            if (oob_buffer->prev != skb_queue_as_skb(&sk->sk_receive_queue) && !unix_skb_len(oob_buffer->prev)) {
                read_skb = oob_buffer->prev;
                __skb_unlink(read_skb, &sk->sk_receive_queue);
            }
        }
        chunk = state->recv_actor(oob_buffer, 0, chunk, state);
        if (!(state->flags & MSG_PEEK))
            UNIXCB(oob_buffer)->cb_consumed += 1;
    }
    if (read_skb)
        consume_skb(read_skb);
    if (chunk < 0)
        return -EFAULT;
    if (state->msg)
        state->msg->msg_flags |= MSG_OOB;
    return 1;
}

// The out-of-band rules for the buffer at the head of the read: the buffer
// to read from, or null to end the read.
sk_buff* manage_oob(sk_buff* skb, struct sock* sk, int flags, int copied)
{
    unix_sock* u = unix_sk(sk);
    sk_buff* read_skb = nullptr;
    sk_buff* unread_skb = nullptr;
    sk_buff* result = skb;
    {
        spin_irqsave_guard g(&sk->sk_receive_queue.lock);
        auto next_of = [sk](sk_buff* b) {
            return skb_queue_is_last(&sk->sk_receive_queue, b) ? nullptr : b->next;
        };
        if (!unix_skb_len(skb)) {
            if (copied && (!u->oob_buffer || skb == u->oob_buffer)) {
                result = nullptr;
            } else if (flags & MSG_PEEK) {
                result = next_of(skb);
            } else {
                read_skb = skb;
                result = next_of(skb);
                __skb_unlink(read_skb, &sk->sk_receive_queue);
            }
            if (!result || result != u->oob_buffer)
                goto done;
            skb = result;
        }
        if (skb == u->oob_buffer) {
            if (copied) {
                result = nullptr;
            } else if (!(flags & MSG_PEEK)) {
                WRITE_ONCE(u->oob_buffer, nullptr);
                if (!sock_flag(sk, SOCK_URGINLINE)) {
                    __skb_unlink(skb, &sk->sk_receive_queue);
                    unread_skb = skb;
                    result = skb_peek(&sk->sk_receive_queue);
                } else {
                    result = skb;
                }
            } else if (!sock_flag(sk, SOCK_URGINLINE)) {
                result = next_of(skb);
            }
        }
    }
done:
    if (read_skb)
        consume_skb(read_skb);
    if (unread_skb)
        kfree_skb(unread_skb);
    return result;
}

int unix_stream_read_generic(unix_read_state* state)
{
    socket* sock = state->sock;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int flags = state->flags;
    size_t size = state->size;
    int copied = 0;
    int err = 0;
    bool check_creds = false;
    scm_cookie scm = {};

    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return unix_stream_read_oob(state);

    size_t target = size;
    if (!(flags & MSG_WAITALL) && size_t(sk->sk_rcvlowat) < size)
        target = size_t(sk->sk_rcvlowat);
    if (!target)
        target = 1;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    mutex_lock(&u->iolock);
    int skip = sk_peek_offset(sk, flags);
    do {
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            break;
        }
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        // The wait below sleeps until the queue's tail changes: the tail,
        // not the buffer at hand, which out-of-band handling may pass over.
        sk_buff* last = skb_peek_tail(&sk->sk_receive_queue);
        unsigned last_len = last ? last->len : 0;
    again:
        // Emptied out-of-band buffers are dealt with whether or not a mark
        // is still pending.
        if (skb) {
            skb = manage_oob(skb, sk, flags, copied);
            if (!skb && copied)
                break;
        }
        if (!skb) {
            if (size_t(copied) >= target)
                break;
            err = sock_error(sk);
            if (err)
                break;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            mutex_unlock(&u->iolock);
            timeo = unix_stream_data_wait(sk, timeo, last, last_len);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                scm_destroy(&scm);
                return copied ? copied : err;
            }
            mutex_lock(&u->iolock);
            continue;
        }
        while (skip >= int(unix_skb_len(skb))) {
            skip -= int(unix_skb_len(skb));
            last = skb;
            last_len = skb->len;
            skb = skb_queue_is_last(&sk->sk_receive_queue, skb) ? nullptr : skb->next;
            if (!skb)
                goto again;
        }

        // Messages of different writers are never joined.
        if (check_creds) {
            if (!unix_skb_scm_eq(skb, &scm))
                break;
        } else if (unix_passcred(sock)) {
            scm.pid_ref = get_pid(UNIXCB(skb)->cb_pid);
            scm.creds.pid = u32(UNIXCB(skb)->cb_pid ? pid_vnr(UNIXCB(skb)->cb_pid) : 0);
            scm.creds.uid = UNIXCB(skb)->cb_uid;
            scm.creds.gid = UNIXCB(skb)->cb_gid;
            check_creds = true;
        }
        if (state->msg && state->msg->msg_name && !copied)
            unix_copy_addr(state->msg, skb->sk);

        int chunk = int(unix_skb_len(skb)) - skip;
        if (size_t(chunk) > size)
            chunk = int(size);
        skb_get(skb);
        chunk = state->recv_actor(skb, skip, chunk, state);
        bool raced = !unix_skb_len(skb);
        consume_skb(skb);
        if (chunk < 0) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= size_t(chunk);
        if (raced)
            break;  // another reader consumed the buffer meanwhile

        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb)->cb_consumed += u32(chunk);
            sk_peek_offset_bwd(sk, chunk);
            if (UNIXCB(skb)->cb_files)
                unix_detach_fds(sk, &scm, skb);
            if (unix_skb_len(skb))
                break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            if (scm.file_list)
                break;
        } else {
            // The files of a peeked buffer are duplicated; one buffer's
            // files end the read.
            if (UNIXCB(skb)->cb_files) {
                unix_peek_fds(&scm, skb);
                sk_peek_offset_fwd(sk, chunk);
                break;
            }
            sk_peek_offset_fwd(sk, chunk);
            skip = 0;
            last = skb;
            last_len = skb->len;
            skb = skb_queue_is_last(&sk->sk_receive_queue, skb) ? nullptr : skb->next;
            if (skb && size)
                goto again;
            break;
        }
    } while (size);
    mutex_unlock(&u->iolock);
    if (state->msg)
        scm_recv_unix(sock, state->msg, &scm, flags);
    else
        scm_destroy(&scm);
    return copied ? copied : err;
}

}  // namespace

int __unix_stream_recvmsg(struct sock* sk, msghdr* msg, size_t size, int flags)
{
    unix_read_state state = {sk->sk_socket, msg, size, flags, unix_stream_read_actor, nullptr, 0};
    return unix_stream_read_generic(&state);
}

int unix_stream_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    // A socket in a socket map reads through the map's protocol copy.
    struct sock* sk = sock->sk;
    const proto* prot = READ_ONCE(sk->sk_prot);
    if (prot != &unix_stream_proto)
        return prot->recvmsg(sk, msg, size, flags, nullptr);
    return __unix_stream_recvmsg(sk, msg, size, flags);
}

ssize_t unix_stream_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t size, unsigned int flags)
{
    if (*ppos)
        return -ESPIPE;
    int rflags = 0;
    if ((sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
        rflags = MSG_DONTWAIT;
    unix_read_state state = {sock, nullptr, size, rflags, unix_stream_splice_actor, pipe, flags};
    return unix_stream_read_generic(&state);
}

__poll_t unix_poll(file* file, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    poll_wait(file, &sock->wq.wait, wait);
    __poll_t mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    u8 state = READ_ONCE(sk->sk_state);
    if (READ_ONCE(sk->sk_err))
        mask |= EPOLLERR;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    // A socket in a socket map may hold its data in its psock instead.
    if (!skb_queue_empty(&sk->sk_receive_queue) || unix_sock_is_readable(sk))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (READ_ONCE(unix_sk(sk)->oob_buffer))
        mask |= EPOLLPRI;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && state == TCP_CLOSE)
        mask |= EPOLLHUP;
    if (unix_writable(sk, state))
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    return mask;
}

}  // namespace orvek
