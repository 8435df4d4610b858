// The FIFO test scheduler of test_sched.h.
#include "test_sched.h"

#include <algorithm>

#include <orvek/list.h>
#include <orvek/slab.h>

#include "blk-mq.h"
#include "blk.h"

namespace test_sched {

using namespace orvek;

namespace {

// Takes a request off each structure that could still lead a lookup to it: the FIFO, the sort
// tree, the merge hash and the queue's last_merge. Dispatch uses it on the request it hands out,
// and requests_merged on the one that was absorbed. The FIFO search is linear, and a request that
// is not in it is tolerated.
void forget(fifo_data* fd, request_queue* q, request* rq)
{
    auto it = std::find(fd->fifo.begin(), fd->fifo.end(), rq);
    if (it != fd->fifo.end())
        fd->fifo.erase(it);
    if (!RB_EMPTY_NODE(&rq->rb))
        elv_rb_del(&fd->sort, rq);
    elv_rqhash_del(q, rq);
    // A stale last_merge would offer later bios a request that has already left the scheduler.
    if (q->last_merge == rq)
        q->last_merge = nullptr;
}

int init_sched(request_queue* q, elevator_type* e)
{
    elevator_queue* eq = elevator_alloc(q, e);
    if (!eq)
        return -12;
    eq->elevator_data = new fifo_data;
    // data_of() finds the counters through the queue's elevator, so the data is attached before
    // the queue points at it.
    q->elevator = eq;
    return 0;
}

void exit_sched(elevator_queue* eq) { delete static_cast<fifo_data*>(eq->elevator_data); }

void insert_requests(blk_mq_hw_ctx* hctx, list_head* list, u32 flags)
{
    request_queue* q = hctx->queue;
    fifo_data* fd = data_of(q);
    LIST_HEAD(free);
    while (!list_empty(list)) {
        request* rq = list_first_entry(list, request, queuelist);
        list_del_init(&rq->queuelist);
        // True means a queued request absorbed this one. It then counts as neither inserted nor
        // queued, and what has to be freed collects on the local list until the loop is over.
        if (blk_mq_sched_try_insert_merge(q, rq, &free))
            continue;
        ++fd->inserted;
        RB_CLEAR_NODE(&rq->rb);
        elv_rb_add(&fd->sort, rq);
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        // Bit 0 asks for insertion at the head. Each request is pushed separately, so a list A, B
        // ends up as B, A in front of the older ones.
        if (flags & 1)
            fd->fifo.push_front(rq);
        else
            fd->fifo.push_back(rq);
    }
    while (!list_empty(&free)) {
        request* rq = list_first_entry(&free, request, queuelist);
        list_del_init(&rq->queuelist);
        ++fd->merged_away;
        blk_mq_free_request(rq);
    }
}

request* dispatch_request(blk_mq_hw_ctx* hctx)
{
    fifo_data* fd = data_of(hctx->queue);
    if (fd->fifo.empty())
        return nullptr;
    request* rq = fd->fifo.front();
    forget(fd, hctx->queue, rq);
    ++fd->dispatched;
    return rq;
}

bool has_work(blk_mq_hw_ctx* hctx) { return !data_of(hctx->queue)->fifo.empty(); }

void finish_request(request* rq) { ++data_of(rq->queue)->finished; }

bool bio_merge(request_queue* q, bio* b, unsigned int nr_segs)
{
    // A bio that closes the gap between two requests can join them; the request left over comes
    // back here and is ours to free.
    request* free = nullptr;
    bool ret = blk_mq_sched_try_merge(q, b, nr_segs, &free);
    if (ret)
        ++data_of(q)->bio_merges;
    if (free) {
        ++data_of(q)->merged_away;
        blk_mq_free_request(free);
    }
    return ret;
}

// A front merge: a request starting where the bio ends.
int request_merge(request_queue* q, request** req, bio* b)
{
    // The tree is keyed by start sector: a bio covering sectors 8 to 15 ends at 16 and finds the
    // request that starts at 16.
    request* rq = elv_rb_find(&data_of(q)->sort, bio_end_sector(b));
    if (rq && elv_bio_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

void request_merged(request_queue* q, request* rq, int kind)
{
    // A front merge moved the start: sort it again.
    if (kind == ELEVATOR_FRONT_MERGE) {
        fifo_data* fd = data_of(q);
        elv_rb_del(&fd->sort, rq);
        elv_rb_add(&fd->sort, rq);
    }
}

// Only unlinks the absorbed request. Freeing it is left to insert_requests or bio_merge, which
// receive it from the merge helper.
void requests_merged(request_queue* q, request*, request* next) { forget(data_of(q), q, next); }

elevator_type the_type = [] {
    elevator_type e{};
    e.ops.init_sched = init_sched;
    e.ops.exit_sched = exit_sched;
    e.ops.insert_requests = insert_requests;
    e.ops.dispatch_request = dispatch_request;
    e.ops.has_work = has_work;
    e.ops.finish_request = finish_request;
    e.ops.bio_merge = bio_merge;
    e.ops.request_merge = request_merge;
    e.ops.request_merged = request_merged;
    e.ops.requests_merged = requests_merged;
    e.ops.former_request = elv_rb_former_request;
    e.ops.next_request = elv_rb_latter_request;
    e.elevator_name = "testfifo";
    e.elevator_alias = "tfifo";
    return e;
}();

}  // namespace

elevator_type* type() { return &the_type; }

fifo_data* data_of(request_queue* q)
{
    // Null without a scheduler. The hooks above use the result unchecked, so they rely on running
    // with one attached.
    elevator_queue* eq = queue_elevator(q);
    return eq ? static_cast<fifo_data*>(eq->elevator_data) : nullptr;
}

}  // namespace test_sched
