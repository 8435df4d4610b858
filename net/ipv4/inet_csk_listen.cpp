// Listening: request socks with their timer (SYN-ACK retransmission,
// pruning under pressure, deferred accept, migration to another member of a
// reuse-port group), starting and stopping to listen, the queue side of a
// completed handshake, and accept().
//
// References of a request: 3 once hashed (the established chain, its
// timer, its creator); 1 when queued for accept by a migration or a SYN
// cookie. The count is set only after the request is complete and hashed,
// so a lookup can reference only a complete request.
//
// Request timers and handshake completions run in softirq context and may
// race for one request: whoever unlinks it from the established chain owns
// it. A request's own timer never deletes itself synchronously. accept()
// and listen stop run in process context with the listener locked; queue
// changes run with bottom halves disabled (the queue lock is empty here).
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/list_nulls.h>
#include <orvek/net_namespace.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/wait.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

void reqsk_queue_removed(request_sock_queue* queue, const request_sock* req)
{
    if (req->num_timeout == 0)
        atomic_dec(&queue->young);
    atomic_dec(&queue->qlen);
}

void reqsk_queue_added(request_sock_queue* queue, const request_sock* req)
{
    if (req->num_timeout == 0)
        atomic_inc(&queue->young);
    atomic_inc(&queue->qlen);
}

// What moved to a clone: the old request must not free it too.
void reqsk_migrate_reset(request_sock* req)
{
    req->saved_syn = nullptr;
    tcp_request_sock* treq = tcp_rsk(req);
    treq->ip_opt = nullptr;
    treq->ipv6_opt = nullptr;
    treq->pktopts = nullptr;
}

// The first request of the accept queue, taken off it, or null.
request_sock* reqsk_queue_remove(request_sock_queue* queue, struct sock* parent)
{
    local_bh_disable();
    request_sock* req = queue->rskq_accept_head;
    if (req) {
        sk_acceptq_removed(parent);
        WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
        if (!queue->rskq_accept_head)
            queue->rskq_accept_tail = nullptr;
    }
    local_bh_enable();
    return req;
}

bool reqsk_queue_empty(const request_sock_queue* queue) { return READ_ONCE(queue->rskq_accept_head) == nullptr; }

// Unlinks a request from the established hash: true when this call did.
bool reqsk_queue_unlink(request_sock* req)
{
    struct sock* sk = req_to_sk(req);
    if (sk_unhashed(sk))
        return false;
    hlist_nulls_del_init_rcu(&sk->sk_node);
    return true;
}

bool __inet_csk_reqsk_queue_drop(struct sock* sk, request_sock* req, bool from_timer)
{
    bool unlinked = reqsk_queue_unlink(req);
    if (!from_timer && del_timer_sync(&req->rsk_timer))
        reqsk_put(req);
    if (unlinked) {
        reqsk_queue_removed(&inet_csk(sk)->accept_queue, req);
        reqsk_put(req);
    }
    return unlinked;
}

// A child that can no longer be accepted is closed as an orphan.
void inet_child_forget(struct sock* sk, request_sock* req, struct sock* child)
{
    sk->sk_prot->disconnect(child, O_NONBLOCK);
    sock_orphan(child);
    ++*sk->sk_prot->orphan_count;
    if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
        BUG_ON(tcp_sk(child)->fastopen_rsk != req);
        BUG_ON(sk != req->rsk_listener);
        tcp_sk(child)->fastopen_rsk = nullptr;
    }
    inet_csk_destroy_sock(child);
}

// Whether the request has used up its SYN-ACKs, and whether to send one
// more. A request whose bare ACK was absorbed for deferred accept waits
// silently for data and gets one last SYN-ACK at the end of the deferral.
void syn_ack_recalc(const request_sock* req, int max_retries, u8 defer_accept, bool* expire, bool* resend)
{
    bool acked = tcp_rsk(req)->acked;
    if (!defer_accept) {
        *expire = req->num_timeout >= max_retries;
        *resend = true;
        return;
    }
    *expire = req->num_timeout >= max_retries && (!acked || req->num_timeout >= defer_accept);
    *resend = !acked || req->num_timeout >= defer_accept - 1;
}

void reqsk_timer_handler(timer* t);

// The retry limit of a listener's requests: its own TCP_SYNCNT or the
// namespace's, lowered for old requests while young ones fill less than
// half of a pressed queue. A request counts at most 127 firings, so a
// larger limit acts as 127.
int reqsk_max_retries(struct sock* sk_listener)
{
    inet_connection_sock* icsk = inet_csk(sk_listener);
    int max_retries = READ_ONCE(icsk->syn_retries);
    if (!max_retries)
        max_retries = READ_ONCE(sock_net(sk_listener)->ipv4.sysctl_tcp_synack_retries);
    if (max_retries > REQSK_MAX_TIMEOUTS)
        max_retries = REQSK_MAX_TIMEOUTS;
    int qlen = atomic_read(&icsk->accept_queue.qlen);
    u32 backlog = READ_ONCE(sk_listener->sk_max_ack_backlog);
    if (u32(qlen) << 1 > (backlog > 8 ? backlog : 8u)) {
        int young = atomic_read(&icsk->accept_queue.young) << 1;
        while (max_retries > 2) {
            if (qlen < young)
                break;
            max_retries--;
            young <<= 1;
        }
    }
    return max_retries;
}

void reqsk_timer_handler(timer* t)
{
    request_sock* req = owner_of<&request_sock::rsk_timer>(t);
    request_sock* oreq = req;
    request_sock* nreq = nullptr;
    struct sock* sk_listener = req->rsk_listener;

    if (inet_sk_state_load(sk_listener) != TCP_LISTEN) {
        // A closed listener's request moves to another member of its
        // group when the namespace (or a program) allows.
        struct sock* nsk = reuseport_migrate_sock(sk_listener, req_to_sk(req), nullptr);
        if (!nsk)
            goto drop;
        nreq = inet_reqsk_clone(req, nsk);
        if (!nreq)
            goto drop;
        // One more than the usual 2 keeps the clone alive while it is
        // handled here, whatever its own timer does.
        refcount_set(&nreq->sk_refcnt, 3);
        timer_setup(&nreq->rsk_timer, reqsk_timer_handler, TIMER_PINNED);
        reqsk_queue_added(&inet_csk(nsk)->accept_queue, req);
        req = nreq;
        sk_listener = nsk;
    }

    {
        request_sock_queue* queue = &inet_csk(sk_listener)->accept_queue;
        int max_retries = reqsk_max_retries(sk_listener);
        bool expire, resend;
        syn_ack_recalc(req, max_retries, READ_ONCE(queue->rskq_defer_accept), &expire, &resend);
        req->rsk_ops->syn_ack_timeout(req);
        if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || tcp_rsk(req)->acked)) {
            if (req->num_timeout == 0)
                atomic_dec(&queue->young);
            if (req->num_timeout < REQSK_MAX_TIMEOUTS)
                req->num_timeout++;
            mod_timer(&req->rsk_timer, jiffies + reqsk_timeout(req, TCP_RTO_MAX));
            if (!nreq)
                return;
            if (!inet_ehash_insert(req_to_sk(nreq), req_to_sk(oreq), nullptr)) {
                // Another path took the old request meanwhile.
                inet_csk_reqsk_queue_drop(sk_listener, nreq);
                reqsk_migrate_reset(nreq);
                reqsk_queue_removed(queue, nreq);
                __reqsk_free(nreq);
                goto drop;
            }
            reqsk_migrate_reset(oreq);
            reqsk_queue_removed(&inet_csk(oreq->rsk_listener)->accept_queue, oreq);
            reqsk_put(oreq);
            reqsk_put(nreq);
            return;
        }
        if (nreq) {
            // Its timer was never armed.
            reqsk_migrate_reset(nreq);
            reqsk_queue_removed(queue, nreq);
            __reqsk_free(nreq);
        }
    }

drop:
    __inet_csk_reqsk_queue_drop(oreq->rsk_listener, oreq, true);
    reqsk_put(oreq);
}

// Waits for a connection on the accept queue as an exclusive waiter, so
// that one arriving connection wakes one acceptor: 0, -EINVAL once the
// socket stops listening, -ERESTARTSYS/-EINTR on a signal, -EAGAIN when
// the time is up.
int inet_csk_wait_for_connect(struct sock* sk, long timeo)
{
    inet_connection_sock* icsk = inet_csk(sk);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    int err;
    for (;;) {
        prepare_to_wait_exclusive(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (!reqsk_queue_empty(&icsk->accept_queue))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    finish_wait(&sk->sk_wq->wait, &wait);
    return err;
}

}  // namespace

// ---- Requests ----

request_sock* inet_reqsk_alloc(const request_sock_ops* ops, struct sock* sk_listener, bool attach_listener)
{
    auto* req = static_cast<request_sock*>(kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN));
    if (!req)
        return nullptr;
    // A lookup that found this memory in its previous life may still stand
    // on its chain node: everything but the node's next link is cleared.
    struct sock* sk = req_to_sk(req);
    char* base = reinterpret_cast<char*>(static_cast<sock_common*>(req));
    size_t node_begin = offsetof(sock_common, sk_node);
    size_t node_end = node_begin + sizeof(hlist_node);
    memset(base, 0, node_begin);
    memset(base + node_end, 0, ops->obj_size - node_end);
    sk->sk_node.pprev = nullptr;
    if (attach_listener) {
        if (unlikely(!refcount_inc_not_zero(&sk_listener->sk_refcnt))) {
            kmem_cache_free(ops->slab, req);
            return nullptr;
        }
        req->rsk_listener = sk_listener;
    }
    req->rsk_ops = ops;
    sk->sk_prot = sk_listener->sk_prot;
    sk_tx_queue_clear(sk);
    sk->sk_rx_queue_mapping = NO_QUEUE_MAPPING;
    sk->sk_state = TCP_NEW_SYN_RECV;
    sk->sk_net = sock_net(sk_listener);
    sk->sk_family = sk_listener->sk_family;
    req->req_timeout = TCP_TIMEOUT_INIT;
    refcount_set(&req->sk_refcnt, 0);
    return req;
}

request_sock* inet_reqsk_clone(request_sock* req, struct sock* sk)
{
    auto* nreq = static_cast<request_sock*>(kmem_cache_alloc(req->rsk_ops->slab, GFP_ATOMIC | __GFP_NOWARN));
    if (!nreq) {
        // The reference the migration took on the new listener.
        sock_put(sk);
        return nullptr;
    }
    // The whole request but its chain node and count.
    char* dst = reinterpret_cast<char*>(static_cast<sock_common*>(nreq));
    const char* src = reinterpret_cast<const char*>(static_cast<sock_common*>(req));
    size_t dontcopy_begin = offsetof(sock_common, sk_node);
    size_t dontcopy_end = offsetof(sock_common, sk_refcnt) + sizeof(refcount_t);
    memcpy(dst, src, dontcopy_begin);
    memcpy(dst + dontcopy_end, src + dontcopy_end, req->rsk_ops->obj_size - dontcopy_end);
    nreq->sk_node.pprev = nullptr;
    nreq->sk_tx_queue_mapping = req->sk_tx_queue_mapping;
    nreq->sk_rx_queue_mapping = req->sk_rx_queue_mapping;
    nreq->sk_incoming_cpu = req->sk_incoming_cpu;
    refcount_set(&nreq->sk_refcnt, 0);
    nreq->rsk_listener = sk;
    if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(nreq)->tfo_listener) {
        inet_csk(sk)->accept_queue.fastopenq.fastopen_qlen++;
        tcp_sk(nreq->child)->fastopen_rsk = nreq;
    }
    return nreq;
}

bool inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout)
{
    bool found_dup_sk = false;
    if (!inet_ehash_insert(req_to_sk(req), nullptr, &found_dup_sk))
        return false;
    timer_setup(&req->rsk_timer, reqsk_timer_handler, TIMER_PINNED);
    mod_timer(&req->rsk_timer, jiffies + timeout);
    // Every field is written before lookups may take a reference.
    smp_wmb();
    refcount_set(&req->sk_refcnt, 3);
    reqsk_queue_added(&inet_csk(sk)->accept_queue, req);
    return true;
}

bool inet_csk_reqsk_queue_drop(struct sock* sk, request_sock* req) { return __inet_csk_reqsk_queue_drop(sk, req, false); }

void inet_csk_reqsk_queue_drop_and_put(struct sock* sk, request_sock* req)
{
    inet_csk_reqsk_queue_drop(sk, req);
    reqsk_put(req);
}

// ---- Listening ----

int inet_csk_listen_start(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    // An upper-layer protocol must be able to follow the socket's children.
    if (icsk->ulp_ops && !icsk->ulp_ops->clone)
        return -EINVAL;
    reqsk_queue_alloc(&icsk->accept_queue);
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(sk);
    // Not findable before the port is validated: hashing comes last.
    inet_sk_state_store(sk, TCP_LISTEN);
    int err = sk->sk_prot->get_port(sk, sk->sk_num);
    if (!err) {
        inet_sk(sk)->inet_sport = cpu_to_be16(sk->sk_num);
        sk_dst_reset(sk);
        sk_tx_queue_clear(sk);
        err = sk->sk_prot->hash(sk);
        if (likely(!err))
            return 0;
    }
    inet_sk_set_state(sk, TCP_CLOSE);
    return err;
}

void inet_csk_listen_stop(struct sock* sk)
{
    request_sock_queue* queue = &inet_csk(sk)->accept_queue;
    request_sock* req;
    while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
        struct sock* child = req->child;
        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);
        bool forget = true;
        struct sock* nsk = reuseport_migrate_sock(sk, child, nullptr);
        if (nsk) {
            request_sock* nreq = inet_reqsk_clone(req, nsk);
            if (nreq) {
                refcount_set(&nreq->sk_refcnt, 1);
                if (inet_csk_reqsk_queue_add(nsk, nreq, child)) {
                    reqsk_migrate_reset(req);
                } else {
                    // The queueing disposed of the child already.
                    reqsk_migrate_reset(nreq);
                    __reqsk_free(nreq);
                }
                forget = false;
            }
        }
        if (forget)
            inet_child_forget(sk, req, child);
        reqsk_put(req);
        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);
        cond_resched();
    }
    if (queue->fastopenq.rskq_rst_head) {
        local_bh_disable();
        req = queue->fastopenq.rskq_rst_head;
        queue->fastopenq.rskq_rst_head = nullptr;
        queue->fastopenq.rskq_rst_tail = nullptr;
        local_bh_enable();
        while (req) {
            request_sock* next = req->dl_next;
            reqsk_put(req);
            req = next;
        }
    }
    WARN_ON_ONCE(sk->sk_ack_backlog);
}

// ---- Completed handshakes and accept ----

struct sock* inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child)
{
    request_sock_queue* queue = &inet_csk(sk)->accept_queue;
    local_bh_disable();
    if (unlikely(sk->sk_state != TCP_LISTEN)) {
        inet_child_forget(sk, req, child);
        child = nullptr;
    } else {
        req->child = child;
        req->dl_next = nullptr;
        if (!queue->rskq_accept_head)
            WRITE_ONCE(queue->rskq_accept_head, req);
        else
            queue->rskq_accept_tail->dl_next = req;
        queue->rskq_accept_tail = req;
        sk_acceptq_added(sk);
    }
    local_bh_enable();
    return child;
}

struct sock* inet_csk_complete_hashdance(struct sock* sk, struct sock* child, request_sock* req, bool own_req)
{
    if (own_req) {
        // The child took the request's place in the established hash; the
        // request leaves its listener's pending count.
        inet_csk_reqsk_queue_drop(req->rsk_listener, req);
        reqsk_queue_removed(&inet_csk(req->rsk_listener)->accept_queue, req);
        if (sk != req->rsk_listener) {
            // The reuse-port group moved the request to another listener.
            sock_hold(sk);
            request_sock* nreq = inet_reqsk_clone(req, sk);
            if (!nreq) {
                inet_child_forget(sk, req, child);
                goto child_put;
            }
            refcount_set(&nreq->sk_refcnt, 1);
            if (inet_csk_reqsk_queue_add(sk, nreq, child)) {
                reqsk_migrate_reset(req);
                reqsk_put(req);
                return child;
            }
            reqsk_migrate_reset(nreq);
            __reqsk_free(nreq);
        } else if (inet_csk_reqsk_queue_add(sk, req, child)) {
            return child;
        }
    }
child_put:
    bh_unlock_sock(child);
    sock_put(child);
    return nullptr;
}

struct sock* inet_csk_accept(struct sock* sk, int flags, int* err, bool kern)
{
    request_sock_queue* queue = &inet_csk(sk)->accept_queue;
    lock_sock(sk);
    int error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    {
        request_sock* req = reqsk_queue_remove(queue, sk);
        struct sock* newsk = req->child;
        if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
            local_bh_disable();
            if (tcp_rsk(req)->tfo_listener) {
                // The handshake is not over: the Fast Open code frees the
                // request when it ends; the child is the caller's now.
                req->child = nullptr;
                req = nullptr;
            }
            local_bh_enable();
        }
        release_sock(sk);
        if (req)
            reqsk_put(req);
        return newsk;
    }
out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}

}  // namespace orvek
