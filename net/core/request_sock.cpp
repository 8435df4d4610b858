// The request queue of a listener and the removal of fast-open requests,
// with the parking of those that ended in a reset.
#include <orvek/bottom_half.h>
#include <orvek/jiffies.h>
#include <orvek/request_sock.h>
#include <orvek/slab.h>

namespace orvek {

void reqsk_queue_alloc(request_sock_queue* queue)
{
    queue->fastopenq.rskq_rst_head = nullptr;
    queue->fastopenq.rskq_rst_tail = nullptr;
    queue->fastopenq.fastopen_qlen = 0;
    queue->rskq_accept_head = nullptr;
}

void __reqsk_free(request_sock* req)
{
    req->rsk_ops->destructor(req);
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    kfree(req->saved_syn);
    kmem_cache_free(req->rsk_ops->slab, req);
}

// A request that ended in a reset stays parked for a while and keeps
// counting against max_qlen, which limits fast-open requests from a peer
// that answers with resets.
void reqsk_fastopen_remove(struct sock* child, request_sock* req, bool reset, request_sock_queue* queue,
                           request_sock** child_fastopen_rsk)
{
    struct sock* lsk = req->rsk_listener;
    fastopen_queue* fastopenq = &queue->fastopenq;
    (void)child;
    *child_fastopen_rsk = nullptr;

    local_bh_disable();
    fastopenq->fastopen_qlen--;
    tcp_rsk(req)->tfo_listener = false;
    if (req->child) {
        local_bh_enable();
        return;
    }
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        local_bh_enable();
        reqsk_put(req);
        return;
    }
    req->rsk_timer.expires = jiffies + TCP_FASTOPEN_RST_PARK_TICKS;
    req->dl_next = nullptr;
    if (!fastopenq->rskq_rst_head)
        fastopenq->rskq_rst_head = req;
    else
        fastopenq->rskq_rst_tail->dl_next = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->fastopen_qlen++;
    local_bh_enable();
}

}  // namespace orvek
