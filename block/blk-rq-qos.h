// The QoS chain of a request queue: policy objects whose hooks run at fixed
// points of a bio's and a request's life. Every call site tests for an empty
// chain first.
#pragma once

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>

namespace orvek {

struct rq_qos;

// A policy's hooks; any may be empty.
struct rq_qos_ops {
    void (*throttle)(rq_qos* rqos, bio* b);
    void (*track)(rq_qos* rqos, request* rq, bio* b);
    void (*merge)(rq_qos* rqos, request* rq, bio* b);
    void (*issue)(rq_qos* rqos, request* rq);
    void (*requeue)(rq_qos* rqos, request* rq);
    void (*done)(rq_qos* rqos, request* rq);
    void (*done_bio)(rq_qos* rqos, bio* b);
    void (*cleanup)(rq_qos* rqos, bio* b);
    void (*queue_depth_changed)(rq_qos* rqos);
    void (*exit)(rq_qos* rqos);
};

// One link of the chain.
struct rq_qos {
    const rq_qos_ops* ops;
    gendisk* disk;
    int id;
    rq_qos* next;
};

inline rq_qos* queue_rq_qos(const request_queue* q) { return static_cast<rq_qos*>(q->rq_qos); }

ORVEK_C_BEGIN
// Each walker calls its hook on every link from rqos to the end of the
// chain, skipping links without it.
void __rq_qos_throttle(rq_qos* rqos, bio* b);
void __rq_qos_track(rq_qos* rqos, request* rq, bio* b);
void __rq_qos_merge(rq_qos* rqos, request* rq, bio* b);
void __rq_qos_issue(rq_qos* rqos, request* rq);
void __rq_qos_requeue(rq_qos* rqos, request* rq);
void __rq_qos_done(rq_qos* rqos, request* rq);
void __rq_qos_done_bio(rq_qos* rqos, bio* b);
void __rq_qos_cleanup(rq_qos* rqos, bio* b);
void __rq_qos_queue_depth_changed(rq_qos* rqos);
// Unlinks every policy of the queue, calling its exit hook.
void rq_qos_exit(request_queue* q);
ORVEK_C_END

inline void rq_qos_throttle(request_queue* q, bio* b)
{
    if (rq_qos* r = queue_rq_qos(q)) {
        bio_set_flag(b, BIOF_QOS_THROTTLED);
        __rq_qos_throttle(r, b);
    }
}
inline void rq_qos_track(request_queue* q, request* rq, bio* b)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_track(r, rq, b);
}
inline void rq_qos_merge(request_queue* q, request* rq, bio* b)
{
    if (rq_qos* r = queue_rq_qos(q)) {
        bio_set_flag(b, BIOF_QOS_MERGED);
        __rq_qos_merge(r, rq, b);
    }
}
inline void rq_qos_issue(request_queue* q, request* rq)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_issue(r, rq);
}
inline void rq_qos_requeue(request_queue* q, request* rq)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_requeue(r, rq);
}
inline void rq_qos_done(request_queue* q, request* rq)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_done(r, rq);
}
inline void rq_qos_cleanup(request_queue* q, bio* b)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_cleanup(r, b);
}
inline void rq_qos_queue_depth_changed(request_queue* q)
{
    if (rq_qos* r = queue_rq_qos(q))
        __rq_qos_queue_depth_changed(r);
}

}  // namespace orvek
