// Request socks: connection requests a listener keeps until they become full
// socks, the listener's request queue with its accept queue and the
// fast-open queue with its list of requests that ended in a reset.
//
// Locking: both queue locks are bottom-half disabled sections on this
// single-CPU build; the fast-open queue changes with bottom halves disabled.
#pragma once

#include <orvek/atomic.h>
#include <orvek/sock.h>
#include <orvek/timer.h>

namespace orvek {

struct request_sock;

// The request-sock operations of a protocol; proto_register fills slab and
// slab_name.
struct request_sock_ops {
    int family;
    unsigned int obj_size;
    kmem_cache* slab;
    char* slab_name;
    void (*destructor)(request_sock* req);
};

struct request_sock : sock_common {
    request_sock* dl_next;
    u16 mss;
    u8 num_retrans;
    u8 syncookie : 1;
    u8 num_timeout : 7;
    u32 ts_recent;
    timer rsk_timer;
    const request_sock_ops* rsk_ops;
    struct sock* sk;
    void* saved_syn;
    u32 secid;
    u32 peer_secid;
    u32 timeout;
    // The fast-open mark: the listener counts this request in its
    // fast-open queue.
    bool tfo_listener;
};

struct fastopen_queue {
    request_sock* rskq_rst_head;
    request_sock* rskq_rst_tail;
    int qlen;
    int max_qlen;
    void* ctx;
};

struct request_sock_queue {
    u8 rskq_defer_accept;
    u32 synflood_warned;
    atomic_t qlen;
    atomic_t young;
    request_sock* rskq_accept_head;
    request_sock* rskq_accept_tail;
    fastopen_queue fastopenq;
};

constexpr unsigned long TCP_FASTOPEN_RST_PARK_TICKS = 6000;  // 60 s

inline struct sock* req_to_sk(request_sock* req) { return reinterpret_cast<sock*>(static_cast<sock_common*>(req)); }

ORVEK_C_BEGIN
void reqsk_queue_alloc(request_sock_queue* queue);
// The request's child no longer needs it: parks it when it ended in a reset
// on a live listener, else drops it (unless a child is still unaccepted).
// The listener's request queue is found through listener_queue.
void reqsk_fastopen_remove(struct sock* child, request_sock* req, bool reset, request_sock_queue* queue,
                           request_sock** child_fastopen_rsk);
void __reqsk_free(request_sock* req);
ORVEK_C_END

inline void reqsk_free(request_sock* req)
{
    WARN_ON_ONCE(refcount_read(&req->sk_refcnt) != 0);
    __reqsk_free(req);
}

inline void reqsk_put(request_sock* req)
{
    if (refcount_dec_and_test(&req->sk_refcnt))
        reqsk_free(req);
}

}  // namespace orvek
