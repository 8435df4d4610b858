// Socket-map state of a socket (its psock): the messages BPF programs
// redirected to it and what it had before it joined a map.
//
// TODO(interim): no socket map or message program exists before the BPF
// code, so no kernel path creates a psock; only host tests attach one
// (sk_psock_init). A message holds its bytes in one flat buffer.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct msghdr;

// One redirected message on a psock's ingress list: size bytes at data,
// of which start are already read. A message program sees data, its end
// data_end, the size and the socket sk.
struct sk_msg {
    list_head list;
    u32 size;
    u32 start;
    u8* data;
    void* data_end;
    struct sock* sk;
};

// ingress_lock guards ingress_msg; ingress_skb has its own lock. The
// reference count holds the record; the last put drops it.
struct sk_psock {
    struct sock* sk;
    refcount_t refcnt;
    sk_buff_head ingress_skb;
    list_head ingress_msg;
    spinlock_t ingress_lock;
    proto* sk_proto;  // the record the socket had before
    void (*saved_write_space)(struct sock* sk);
    void (*saved_close)(struct sock* sk, long timeout);
};

// The user-data word holds a psock when this bit is set.
constexpr unsigned long SK_USER_DATA_PSOCK = 4;
constexpr unsigned long SK_USER_DATA_PTRMASK = ~7ul;

inline sk_psock* sk_psock_of(const struct sock* sk)
{
    auto word = reinterpret_cast<unsigned long>(rcu_dereference(sk->sk_user_data));
    if (!(word & SK_USER_DATA_PSOCK))
        return nullptr;
    return reinterpret_cast<sk_psock*>(word & SK_USER_DATA_PTRMASK);
}

inline bool sk_psock_queue_empty(const sk_psock* psock)
{
    return psock ? list_empty(&psock->ingress_msg) && skb_queue_empty(&psock->ingress_skb) : true;
}

ORVEK_C_BEGIN
// The socket's psock with a reference taken, or null.
sk_psock* sk_psock_get(struct sock* sk);
void sk_psock_put(struct sock* sk, sk_psock* psock);
// Detaches the psock (the socket gets its saved record back) and frees it.
void sk_psock_drop(struct sock* sk, sk_psock* psock);
// Attaches a new psock to a socket and switches its record through the
// protocol's psock-update slot; the psock, or null (-ENOMEM or no slot).
sk_psock* sk_psock_init(struct sock* sk);
// Queues a copy of len bytes as one ingress message and wakes readers.
int sk_psock_queue_msg_bytes(sk_psock* psock, const void* data, u32 len);
// Copies up to len bytes of the ingress messages into the message (kept
// with MSG_PEEK); the bytes copied, 0 when none, or -EFAULT.
int sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags);
bool sk_msg_is_readable(struct sock* sk);
// The close of a socket in a map: leaves the map, then closes as before.
void sock_map_close(struct sock* sk, long timeout);
ORVEK_C_END

}  // namespace orvek
