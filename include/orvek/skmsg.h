// Socket-map state of a socket (its psock) and the messages that travel
// through it: sk_msg records are rings of scatter-gather elements over
// pages; a psock holds the map's programs, the socket's saved callbacks,
// an ingress queue of packets for the backlog worker and an ingress list
// of messages for readers.
#pragma once

#include <orvek/bitops.h>
#include <orvek/bpf_abi.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct msghdr;
struct iov_iter;
struct bpf_prog;
struct bpf_map;

// Ring slots of a message; one spare entry lets the ring be chained.
constexpr u32 MAX_MSG_FRAGS = 17;
constexpr u32 NR_MSG_FRAG_IDS = MAX_MSG_FRAGS + 1;

// Message verdicts (also the mapped results of verdict programs).
enum __sk_action : u32 {
    __SK_DROP = 0,
    __SK_PASS = 1,
    __SK_REDIRECT = 2,
    __SK_NONE = 3,
};


struct sk_msg_sg {
    u32 start;      // first element in use
    u32 curr;       // element the next copy goes to
    u32 end;        // one past the last element in use
    u32 size;       // bytes in the elements in use
    u32 copybreak;  // bytes of element curr already filled
    unsigned long copy;  // bit per element: bytes shared, not shown to programs
    scatterlist data[MAX_MSG_FRAGS + 2];
};
static_assert(NR_MSG_FRAG_IDS <= sizeof(unsigned long) * 8, "one copy bit per element");

struct sk_msg {
    sk_msg_sg sg;
    void* data;
    void* data_end;
    u32 apply_bytes;
    u32 cork_bytes;
    u32 flags;  // BPF_F_INGRESS set by a redirect helper
    sk_buff* skb;  // owner of the pages of a message made from a packet
    struct sock* sk_redir;
    struct sock* sk;
    list_head list;
};

// A map entry holding the psock (the map, and the array slot or hash
// element).
struct sk_psock_link {
    list_head list;
    bpf_map* map;
    void* link_raw;
};

struct sk_psock_progs {
    bpf_prog* msg_parser;
    bpf_prog* stream_parser;
    bpf_prog* stream_verdict;
    bpf_prog* skb_verdict;
};

// State bits.
enum sk_psock_state_bits {
    SK_PSOCK_TX_ENABLED = 0,
};

struct sk_psock_work_state {
    u32 len;
    u32 off;
};

// ingress_lock (bottom halves off) guards ingress_msg, msg_tot_len and the
// state check before queuing or saving work_state; ingress_skb has its own
// lock; link_lock guards link; work_mutex lets one backlog run at a time
// send from ingress_skb and keep work_state. The send path's verdict (sk_redir to cork) is under the
// socket lock. The reference count holds the record; the last put drops
// it, and it is freed after an RCU grace period.
struct sk_psock {
    struct sock* sk;
    struct sock* sk_redir;  // the socket lock, as the four below
    u32 apply_bytes;
    u32 cork_bytes;
    u32 eval;
    bool redir_ingress;
    sk_msg* cork;
    sk_psock_progs progs;
    sk_buff_head ingress_skb;  // its own queue lock
    list_head ingress_msg;     // ingress_lock
    spinlock_t ingress_lock;
    u32 msg_tot_len;           // ingress_lock; the queued-bytes query reads it without it
    unsigned long state;
    list_head link;            // link_lock
    spinlock_t link_lock;
    refcount_t refcnt;
    void (*saved_unhash)(struct sock* sk);
    void (*saved_destroy)(struct sock* sk);
    void (*saved_close)(struct sock* sk, long timeout);
    void (*saved_write_space)(struct sock* sk);
    void (*saved_data_ready)(struct sock* sk);
    int (*psock_update_sk_prot)(struct sock* sk, void* psock, bool restore);
    proto* sk_proto;
    mutex work_mutex;                // one backlog run at a time
    sk_psock_work_state work_state;  // the backlog's alone, under work_mutex; set under ingress_lock too
    delayed_work work;
    struct sock* sk_pair;
    rcu_work rwork;
};

// The user-data word: no copy on clone (bit 0), a psock (bit 2).
constexpr unsigned long SK_USER_DATA_NOCOPY = 1;
constexpr unsigned long SK_USER_DATA_PSOCK = 4;
constexpr unsigned long SK_USER_DATA_PTRMASK = ~7ul;

inline sk_psock* sk_psock_of(const struct sock* sk)
{
    auto word = reinterpret_cast<unsigned long>(rcu_dereference(sk->sk_user_data));
    if (!(word & SK_USER_DATA_PSOCK))
        return nullptr;
    return reinterpret_cast<sk_psock*>(word & SK_USER_DATA_PTRMASK);
}

// ---- The packet redirect word ----
constexpr unsigned long BPF_F_PTR_MASK = ~3ul;
constexpr unsigned long BPF_F_STRPARSER = 2;

inline struct sock* skb_bpf_redirect_fetch(const sk_buff* skb)
{
    return reinterpret_cast<struct sock*>(skb->redir_word & BPF_F_PTR_MASK);
}
inline bool skb_bpf_ingress(const sk_buff* skb) { return skb->redir_word & u64(BPF_F_INGRESS); }
inline bool skb_bpf_strparser(const sk_buff* skb) { return skb->redir_word & BPF_F_STRPARSER; }
inline void skb_bpf_set_ingress(sk_buff* skb) { skb->redir_word |= u64(BPF_F_INGRESS); }
inline void skb_bpf_set_redir(sk_buff* skb, struct sock* sk_redir, bool ingress)
{
    skb->redir_word = reinterpret_cast<unsigned long>(sk_redir);
    if (ingress)
        skb->redir_word |= u64(BPF_F_INGRESS);
}
inline void skb_bpf_redirect_clear(sk_buff* skb) { skb->redir_word = 0; }

// ---- Ring arithmetic ----
constexpr u32 sk_msg_iter_next(u32 i) { return i + 1 == NR_MSG_FRAG_IDS ? 0 : i + 1; }
constexpr u32 sk_msg_iter_prev(u32 i) { return i == 0 ? NR_MSG_FRAG_IDS - 1 : i - 1; }
inline void sk_msg_iter_var_next(u32& i) { i = sk_msg_iter_next(i); }
inline void sk_msg_iter_var_prev(u32& i) { i = sk_msg_iter_prev(i); }
inline u32 sk_msg_elem_used(const sk_msg* msg)
{
    return msg->sg.end >= msg->sg.start ? msg->sg.end - msg->sg.start
                                        : msg->sg.end + NR_MSG_FRAG_IDS - msg->sg.start;
}
inline bool sk_msg_full(const sk_msg* msg) { return sk_msg_elem_used(msg) == MAX_MSG_FRAGS; }
inline scatterlist* sk_msg_elem(sk_msg* msg, u32 which) { return &msg->sg.data[which]; }
inline const scatterlist* sk_msg_elem(const sk_msg* msg, u32 which) { return &msg->sg.data[which]; }
inline page* sk_msg_page(const sk_msg* msg, u32 which) { return sg_page(&msg->sg.data[which]); }
inline bool sk_msg_to_ingress(const sk_msg* msg) { return msg->flags & u32(BPF_F_INGRESS); }

inline void sk_msg_init(sk_msg* msg)
{
    __builtin_memset(static_cast<void*>(msg), 0, sizeof(*msg));
    sg_mark_end(&msg->sg.data[NR_MSG_FRAG_IDS - 1]);
}

inline bool sk_msg_compute_data_pointers_copied(const sk_msg* msg, u32 i)
{
    return test_bit(int(i), &msg->sg.copy);
}
// data and data_end from element start, none when it is shared.
inline void sk_msg_compute_data_pointers(sk_msg* msg)
{
    scatterlist* sge = sk_msg_elem(msg, msg->sg.start);
    if (test_bit(int(msg->sg.start), &msg->sg.copy)) {
        msg->data = nullptr;
        msg->data_end = nullptr;
    } else {
        msg->data = sg_virt(sge);
        msg->data_end = static_cast<u8*>(msg->data) + sge->length;
    }
}

inline void sk_msg_page_add(sk_msg* msg, page* p, u32 len, u32 offset)
{
    get_page(p);
    scatterlist* sge = sk_msg_elem(msg, msg->sg.end);
    sg_set_page(sge, p, len, offset);
    sg_unmark_end(sge);
    __set_bit(int(msg->sg.end), &msg->sg.copy);
    msg->sg.size += len;
    sk_msg_iter_var_next(msg->sg.end);
}

inline void sk_msg_sg_copy(sk_msg* msg, u32 i, bool copy_state)
{
    do {
        if (copy_state)
            __set_bit(int(i), &msg->sg.copy);
        else
            __clear_bit(int(i), &msg->sg.copy);
        sk_msg_iter_var_next(i);
        if (i == msg->sg.end)
            break;
    } while (sk_msg_elem(msg, i)->length);
}
inline void sk_msg_sg_copy_set(sk_msg* msg, u32 start) { sk_msg_sg_copy(msg, start, true); }
inline void sk_msg_sg_copy_clear(sk_msg* msg, u32 start) { sk_msg_sg_copy(msg, start, false); }

// Moves size bytes of element which from src to the same slot of dst: the
// whole element, or its front part (src keeps the rest).
inline void sk_msg_xfer(sk_msg* dst, sk_msg* src, u32 which, u32 size)
{
    dst->sg.data[which] = src->sg.data[which];
    dst->sg.data[which].length = size;
    dst->sg.size += size;
    src->sg.size -= size;
    src->sg.data[which].length -= size;
    src->sg.data[which].offset += size;
}

// ---- psock helpers ----
// The sender consumes bytes of the program's apply limit.
inline void sk_msg_apply_bytes(sk_psock* psock, u32 bytes)
{
    if (psock->apply_bytes) {
        if (psock->apply_bytes < bytes)
            psock->apply_bytes = 0;
        else
            psock->apply_bytes -= bytes;
    }
}

// Switches the socket to another protocol table (a socket-map variant or
// back); zero-copy sends are not offered through a variant.
inline void sock_replace_proto(struct sock* sk, proto* prot)
{
    if (sk->sk_socket)
        clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    WRITE_ONCE(sk->sk_prot, prot);
}

inline bool sk_psock_test_state(const sk_psock* psock, int bit) { return test_bit(bit, &psock->state); }
inline void sk_psock_set_state(sk_psock* psock, int bit) { set_bit(bit, &psock->state); }
inline void sk_psock_clear_state(sk_psock* psock, int bit) { clear_bit(bit, &psock->state); }

inline bool sk_psock_queue_empty(const sk_psock* psock)
{
    return psock ? list_empty(&psock->ingress_msg) && skb_queue_empty(&psock->ingress_skb) : true;
}

inline sk_psock* sk_psock_get(struct sock* sk)
{
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    if (psock && !refcount_inc_not_zero(&psock->refcnt))
        psock = nullptr;
    return psock;
}

void sk_psock_drop(struct sock* sk, sk_psock* psock);

inline void sk_psock_put(struct sock* sk, sk_psock* psock)
{
    if (refcount_dec_and_test(&psock->refcnt))
        sk_psock_drop(sk, psock);
}

inline void sk_psock_data_ready(struct sock* sk, sk_psock* psock)
{
    if (psock->saved_data_ready)
        psock->saved_data_ready(sk);
    else if (sk->sk_data_ready)
        sk->sk_data_ready(sk);
}

inline bool sk_psock_queue_msg(sk_psock* psock, sk_msg* msg);

ORVEK_C_BEGIN
// ---- Messages ----
int sk_msg_alloc(struct sock* sk, sk_msg* msg, int len, int elem_first_coalesce);
int sk_msg_clone(struct sock* sk, sk_msg* dst, sk_msg* src, u32 off, u32 len);
void sk_msg_trim(struct sock* sk, sk_msg* msg, int len);
int sk_msg_zerocopy_from_iter(struct sock* sk, iov_iter* from, sk_msg* msg, u32 bytes);
int sk_msg_memcopy_from_iter(struct sock* sk, iov_iter* from, sk_msg* msg, u32 bytes);
void sk_msg_return_zero(struct sock* sk, sk_msg* msg, int bytes);
void sk_msg_return(struct sock* sk, sk_msg* msg, int bytes);
int sk_msg_free_nocharge(struct sock* sk, sk_msg* msg);
int sk_msg_free(struct sock* sk, sk_msg* msg);
void sk_msg_free_partial(struct sock* sk, sk_msg* msg, u32 bytes);
void sk_msg_free_partial_nocharge(struct sock* sk, sk_msg* msg, u32 bytes);
int sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags);
int __sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags, int* copied_from_self);
bool sk_msg_is_readable(struct sock* sk);

// ---- psocks ----
// A new psock on the socket (one reference), or an error pointer.
sk_psock* sk_psock_init(struct sock* sk, int node);
void sk_psock_stop(sk_psock* psock);
sk_psock_link* sk_psock_link_pop(sk_psock* psock);
void sk_psock_start_verdict(struct sock* sk, sk_psock* psock);
void sk_psock_stop_verdict(struct sock* sk, sk_psock* psock);
int sk_psock_msg_verdict(struct sock* sk, sk_psock* psock, sk_msg* msg);
int sk_psock_tls_strp_read(sk_psock* psock, sk_buff* skb);

// ---- Socket maps (the protocol hooks of a mapped socket) ----
void sock_map_unhash(struct sock* sk);
void sock_map_destroy(struct sock* sk);
void sock_map_close(struct sock* sk, long timeout);
ORVEK_C_END

inline void sk_psock_free_link(sk_psock_link* link) { kfree(link); }

// Queues a message on the ingress list while transmit is enabled; false
// when it was not queued (the caller still owns it).
inline bool sk_psock_queue_msg(sk_psock* psock, sk_msg* msg)
{
    spin_bh_guard g(&psock->ingress_lock);
    if (!sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
        return false;
    list_add_tail(&msg->list, &psock->ingress_msg);
    psock->msg_tot_len += msg->sg.size;
    return true;
}

}  // namespace orvek
