// AF_UNIX sockets in BPF socket maps: whole-buffer readers for the map's
// receive path, the protocol copies a mapped socket switches to, and the
// receive that serves the psock's messages before the socket's own queue.
//
// Each copy is rebuilt, with bottom halves disabled under its lock,
// whenever a socket brings a base table other than the one it was made
// from; readers load the saved table once.
#include <orvek/errno.h>
#include <orvek/datagram.h>
#include <orvek/pid.h>
#include <orvek/scm.h>
#include <orvek/sched.h>
#include <orvek/skmsg.h>
#include <orvek/socket_abi.h>
#include <orvek/sock.h>
#include <orvek/wait.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

constinit proto unix_dgram_bpf_prot = {};
constinit proto unix_stream_bpf_prot = {};
constinit proto* unix_dgram_prot_saved = nullptr;
constinit proto* unix_stream_prot_saved = nullptr;
constinit spinlock_t unix_dgram_bpf_lock = {};
constinit spinlock_t unix_stream_bpf_lock = {};

// The pid and files of a buffer go before it leaves AF_UNIX: its
// destructor becomes the plain write-memory release.
void unix_skb_drop_scm(sk_buff* skb)
{
    unix_cb* cb = UNIXCB(skb);
    scm_cookie scm = {};
    scm.pid_ref = cb->cb_pid;
    scm.file_list = cb->cb_files;
    cb->cb_pid = nullptr;
    cb->cb_files = nullptr;
    if (scm.file_list)
        unix_destroy_fpl(scm.file_list);
    put_pid(scm.pid_ref);
    scm.pid_ref = nullptr;
    if (scm.file_list)
        __scm_destroy(&scm);
    if (skb->destructor == unix_wfree)
        skb->destructor = sock_wfree;
}

// One buffer off the receive queue without waiting, its files uncounted.
sk_buff* unix_take_skb(struct sock* sk, int* err)
{
    unix_sock* u = unix_sk(sk);
    mutex_lock(&u->iolock);
    sk_buff* skb = skb_recv_datagram(sk, MSG_DONTWAIT, err);
    if (skb && UNIXCB(skb)->cb_files) {
        atomic_sub(UNIXCB(skb)->cb_files->nr_files, &u->scm_fds);
        unix_del_edges(UNIXCB(skb)->cb_files);
    }
    mutex_unlock(&u->iolock);
    if (skb)
        unix_skb_drop_scm(skb);
    return skb;
}

bool unix_msg_has_data(struct sock* sk, const sk_psock* psock)
{
    return !skb_queue_empty(&sk->sk_receive_queue) || !sk_psock_queue_empty(psock);
}

bool unix_msg_wait_data(struct sock* sk, sk_psock* psock, long timeo)
{
    unix_sock* u = unix_sk(sk);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        return true;
    if (!timeo)
        return false;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&sk->sk_wq->wait, &wait);
    set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    bool ret = unix_msg_has_data(sk, psock);
    if (!ret) {
        mutex_unlock(&u->iolock);
        wait_woken(&wait, unsigned(TASK_INTERRUPTIBLE), timeo);
        mutex_lock(&u->iolock);
        ret = unix_msg_has_data(sk, psock);
    }
    clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
    remove_wait_queue(&sk->sk_wq->wait, &wait);
    return ret;
}

int __unix_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags)
{
    if (sk->sk_type == SOCK_STREAM)
        return __unix_stream_recvmsg(sk, msg, len, flags);
    return __unix_dgram_recvmsg(sk, msg, len, flags);
}

void unix_bpf_rebuild_protos(proto* prot, const proto* base, bool stream)
{
    *prot = *base;
    prot->close = sock_map_close;
    prot->recvmsg = unix_bpf_recvmsg;
    prot->sock_is_readable = sk_msg_is_readable;
    if (stream)
        prot->unhash = sock_map_unhash;
}

void unix_bpf_check_needs_rebuild(proto* ops, proto* prot, proto** saved, spinlock_t* lock, bool stream)
{
    if (unlikely(ops != smp_load_acquire(saved))) {
        spin_bh_guard g(lock);
        if (likely(ops != *saved)) {
            unix_bpf_rebuild_protos(prot, ops, stream);
            smp_store_release(saved, ops);
        }
    }
}

}  // namespace

int unix_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*))
{
    int err = 0;
    sk_buff* skb = unix_take_skb(sk, &err);
    if (!skb)
        return err;
    return recv_actor(sk, skb);
}

int unix_stream_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*))
{
    if (unlikely(READ_ONCE(sk->sk_state) != TCP_ESTABLISHED))
        return -ENOTCONN;
    int err = 0;
    sk_buff* skb = unix_take_skb(sk, &err);
    if (!skb)
        return err;
    unix_sock* u = unix_sk(sk);
    if (unlikely(skb == READ_ONCE(u->oob_buffer))) {
        // The out-of-band byte is not given to the map.
        if (sock_flag(sk, SOCK_DEAD)) {
            kfree_skb(skb);
            return -ECONNRESET;
        }
        {
            spin_bh_guard g(&sk->sk_receive_queue.lock);
            if (likely(skb == u->oob_buffer))
                WRITE_ONCE(u->oob_buffer, static_cast<sk_buff*>(nullptr));
        }
        kfree_skb(skb);
        return -EAGAIN;
    }
    return recv_actor(sk, skb);
}

int unix_bpf_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    (void)addr_len;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    sk_psock* psock = sk_psock_get(sk);
    if (unlikely(!psock))
        return __unix_recvmsg(sk, msg, len, flags);
    unix_sock* u = unix_sk(sk);
    mutex_lock(&u->iolock);
    if (!skb_queue_empty(&sk->sk_receive_queue) && sk_psock_queue_empty(psock)) {
        mutex_unlock(&u->iolock);
        sk_psock_put(sk, psock);
        return __unix_recvmsg(sk, msg, len, flags);
    }
    int copied;
    for (;;) {
        copied = sk_msg_recvmsg(sk, psock, msg, int(len > 0x7fffffff ? 0x7fffffff : len), flags);
        if (copied)
            break;
        long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
        if (!unix_msg_wait_data(sk, psock, timeo)) {
            copied = -EAGAIN;
            break;
        }
        if (sk_psock_queue_empty(psock)) {
            mutex_unlock(&u->iolock);
            sk_psock_put(sk, psock);
            return __unix_recvmsg(sk, msg, len, flags);
        }
    }
    mutex_unlock(&u->iolock);
    sk_psock_put(sk, psock);
    return copied;
}

int unix_dgram_bpf_update_proto(struct sock* sk, void* psock_word, bool restore)
{
    auto* psock = static_cast<sk_psock*>(psock_word);
    if (sk->sk_type != SOCK_DGRAM)
        return -EOPNOTSUPP;
    if (restore) {
        sk->sk_write_space = psock->saved_write_space;
        sock_replace_proto(sk, psock->sk_proto);
        return 0;
    }
    unix_bpf_check_needs_rebuild(psock->sk_proto, &unix_dgram_bpf_prot, &unix_dgram_prot_saved,
                                 &unix_dgram_bpf_lock, false);
    sock_replace_proto(sk, &unix_dgram_bpf_prot);
    return 0;
}

int unix_stream_bpf_update_proto(struct sock* sk, void* psock_word, bool restore)
{
    auto* psock = static_cast<sk_psock*>(psock_word);
    if (restore) {
        sk->sk_write_space = psock->saved_write_space;
        sock_replace_proto(sk, psock->sk_proto);
        return 0;
    }
    // The peer stays pinned while the psock exists: the map's programs may
    // redirect to it.
    if (!psock->sk_pair) {
        struct sock* sk_pair = unix_peer(sk);
        if (!sk_pair)
            return -EINVAL;
        sock_hold(sk_pair);
        psock->sk_pair = sk_pair;
    }
    unix_bpf_check_needs_rebuild(psock->sk_proto, &unix_stream_bpf_prot, &unix_stream_prot_saved,
                                 &unix_stream_bpf_lock, true);
    sock_replace_proto(sk, &unix_stream_bpf_prot);
    return 0;
}

void unix_bpf_build_proto()
{
    unix_bpf_rebuild_protos(&unix_dgram_bpf_prot, &unix_dgram_proto, false);
    unix_dgram_prot_saved = &unix_dgram_proto;
    unix_bpf_rebuild_protos(&unix_stream_bpf_prot, &unix_stream_proto, true);
    unix_stream_prot_saved = &unix_stream_proto;
}

}  // namespace orvek
