// Walking the QoS chain of a request queue.
#include <orvek/mutex.h>

#include "blk-rq-qos.h"

namespace orvek {

// Runs one hook across a linked list of policies in link order, so earlier links act before later
// ones. A walker reads next only after the hook has returned, so the hook must leave its own link
// allocated; teardown instead steps past a link before its exit hook runs. The walkers take no
// lock of their own, while teardown holds the queue's rq_qos_mutex throughout.
void __rq_qos_throttle(rq_qos* rqos, bio* b)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->throttle)
            rqos->ops->throttle(rqos, b);
}

void __rq_qos_track(rq_qos* rqos, request* rq, bio* b)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->track)
            rqos->ops->track(rqos, rq, b);
}

void __rq_qos_merge(rq_qos* rqos, request* rq, bio* b)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->merge)
            rqos->ops->merge(rqos, rq, b);
}

void __rq_qos_issue(rq_qos* rqos, request* rq)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->issue)
            rqos->ops->issue(rqos, rq);
}

void __rq_qos_requeue(rq_qos* rqos, request* rq)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->requeue)
            rqos->ops->requeue(rqos, rq);
}

void __rq_qos_done(rq_qos* rqos, request* rq)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->done)
            rqos->ops->done(rqos, rq);
}

void __rq_qos_done_bio(rq_qos* rqos, bio* b)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->done_bio)
            rqos->ops->done_bio(rqos, b);
}

void __rq_qos_cleanup(rq_qos* rqos, bio* b)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->cleanup)
            rqos->ops->cleanup(rqos, b);
}

void __rq_qos_queue_depth_changed(rq_qos* rqos)
{
    for (; rqos; rqos = rqos->next)
        if (rqos->ops->queue_depth_changed)
            rqos->ops->queue_depth_changed(rqos);
}

void rq_qos_exit(request_queue* q)
{
    mutex_guard guard(&q->rq_qos_mutex);
    while (rq_qos* rqos = queue_rq_qos(q)) {
        // The head moves on before the exit hook runs, so the hook may free its own link. The loop
        // then reads the head afresh and ends on an empty chain.
        q->rq_qos = rqos->next;
        if (rqos->ops->exit)
            rqos->ops->exit(rqos);
    }
}

}  // namespace orvek
