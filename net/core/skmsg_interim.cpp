// TODO(interim): the psock a socket map gives its member sockets, as far
// as their protocols need it before socket maps and message programs exist:
// reference counting, the ingress list, reading it, and leaving the map.
// Only host tests create a psock.
#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/skmsg.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uio.h>

namespace orvek {

namespace {

// The caller must have unlinked m already, since its list node lies inside the memory freed here.
void sk_msg_free_one(sk_msg* m)
{
    kfree(m->data);
    kfree(m);
}

}  // namespace

// The count is raised only if it is not yet zero, so a psock already on its way out is not
// revived. The read guard keeps its memory valid for that test, because sk_psock_drop waits for
// readers before it frees.
sk_psock* sk_psock_get(struct sock* sk)
{
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    if (psock && !refcount_inc_not_zero(&psock->refcnt))
        psock = nullptr;
    return psock;
}

// The last put runs sk_psock_drop, which waits for a grace period, so the caller must be able to
// sleep.
void sk_psock_put(struct sock* sk, sk_psock* psock)
{
    if (refcount_dec_and_test(&psock->refcnt))
        sk_psock_drop(sk, psock);
}

void sk_psock_drop(struct sock* sk, sk_psock* psock)
{
    // A psock the sock no longer points at must leave the sock's protocol record alone.
    if (sk_psock_of(sk) == psock) {
        if (sk->sk_prot->psock_update_sk_prot)
            sk->sk_prot->psock_update_sk_prot(sk, psock, true);
        WRITE_ONCE(sk->sk_user_data, nullptr);
    }
    synchronize_rcu();
    {
        spin_bh_guard g(&psock->ingress_lock);
        while (!list_empty(&psock->ingress_msg)) {
            sk_msg* m = list_entry(psock->ingress_msg.next, sk_msg, list);
            list_del(&m->list);
            sk_msg_free_one(m);
        }
    }
    skb_queue_purge(&psock->ingress_skb);
    kfree(psock);
}

sk_psock* sk_psock_init(struct sock* sk)
{
    // Any value in sk_user_data, not just a psock, turns the request down, so another user's
    // pointer is not overwritten.
    if (!sk->sk_prot->psock_update_sk_prot || sk->sk_user_data)
        return nullptr;
    auto* psock = static_cast<sk_psock*>(kzalloc(sizeof(sk_psock), GFP_KERNEL));
    if (!psock)
        return nullptr;
    psock->sk = sk;
    refcount_set(&psock->refcnt, 1);
    skb_queue_head_init(&psock->ingress_skb);
    INIT_LIST_HEAD(&psock->ingress_msg);
    spin_lock_init(&psock->ingress_lock);
    // Saved before psock_update_sk_prot runs below, as that call may replace the record these come
    // from.
    psock->sk_proto = sk->sk_prot;
    psock->saved_write_space = sk->sk_write_space;
    psock->saved_close = sk->sk_prot->close;
    WRITE_ONCE(sk->sk_user_data, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(psock) | SK_USER_DATA_PSOCK));
    sk->sk_prot->psock_update_sk_prot(sk, psock, false);
    return psock;
}

int sk_psock_queue_msg_bytes(sk_psock* psock, const void* data, u32 len)
{
    auto* m = static_cast<sk_msg*>(kzalloc(sizeof(sk_msg), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    // An empty message still gets one byte of memory, so a null pointer here can only mean
    // failure; size stays 0.
    m->data = static_cast<u8*>(kmalloc(len ? len : 1, GFP_KERNEL));
    if (!m->data) {
        kfree(m);
        return -ENOMEM;
    }
    memcpy(m->data, data, len);
    m->size = len;
    {
        spin_bh_guard g(&psock->ingress_lock);
        list_add_tail(&m->list, &psock->ingress_msg);
    }
    // Called after the lock is released, since a callback that reads the list through
    // sk_msg_recvmsg takes the same lock.
    if (psock->sk->sk_data_ready)
        psock->sk->sk_data_ready(psock->sk);
    return 0;
}

// With queued messages of 3 and 5 bytes and len 6, the first is copied and freed, the second gives
// 3 bytes and stays with start at 3. A peek returns the same 6 bytes but moves and frees nothing.
int sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags)
{
    bool peek = flags & MSG_PEEK;
    int copied = 0;
    spin_bh_guard g(&psock->ingress_lock);
    list_head* pos = psock->ingress_msg.next;
    while (copied < len && pos != &psock->ingress_msg) {
        sk_msg* m = list_entry(pos, sk_msg, list);
        u32 avail = m->size - m->start;
        u32 n = avail < u32(len - copied) ? avail : u32(len - copied);
        // A failed copy leaves this message's start alone, and bytes from earlier messages are
        // still reported.
        if (copy_to_iter(m->data + m->start, n, &msg->msg_iter) != n)
            return copied ? copied : -EFAULT;
        copied += int(n);
        // Step on before m can be freed below.
        pos = pos->next;
        if (peek)
            continue;
        m->start += n;
        if (m->start == m->size) {
            list_del(&m->list);
            sk_msg_free_one(m);
        }
    }
    return copied;
}

bool sk_msg_is_readable(struct sock* sk)
{
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    return psock && !list_empty(&psock->ingress_msg);
}

void sock_map_close(struct sock* sk, long timeout)
{
    void (*saved_close)(struct sock*, long) = nullptr;
    sk_psock* psock = sk_psock_get(sk);
    if (psock) {
        // Copied out first, because the second put may free the psock.
        saved_close = psock->saved_close;
        // Leaving the map drops the map's reference as well as this one.
        sk_psock_put(sk, psock);
        sk_psock_put(sk, psock);
    } else {
        saved_close = READ_ONCE(sk->sk_prot)->close;
    }
    // Without a saved close, the record that calls this one is still in
    // place and closing again would never end.
    if (WARN_ON_ONCE(saved_close == sock_map_close))
        return;
    saved_close(sk, timeout);
}

}  // namespace orvek
