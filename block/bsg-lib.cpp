// The bsg transport library. Each header on the node becomes a driver-
// private request of the transport's queue (a second one carries the
// incoming data of a bidirectional header); its job lives in the request's
// driver data and is handed to the transport, whose bsg_job_done completes
// the request. The job's last reference ends the request.
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bsg-lib.h>
#include <orvek/bsg.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Carries SCSI transport headers from a bsg node to a transport driver and brings the answers
// back. bsg_setup_queue ties a tag set, a queue and a node together in one bsg_set. For each
// header bsg_transport_sg_io_fn allocates and maps the requests, then sleeps in blk_execute_rq
// while bsg_queue_rq prepares the job and calls the transport's job_fn. bsg_job_done leads through
// bsg_complete to the last bsg_job_put, which ends the request and wakes the submitter. The
// outcome travels in job->result, not in the request's status.
constexpr unsigned BSG_TRANSPORT_TIMEOUT = 60 * HZ;
// A bidirectional header occupies two of these 128 requests until it finishes.
constexpr unsigned BSG_QUEUE_DEPTH = 128;

// The tag set is embedded, so queue_bsg_set can get from a queue back to this record; it must
// therefore outlive both the queue and the tag set.
struct bsg_set {
    blk_mq_tag_set tag_set;
    bsg_device* bd;
    bsg_job_fn job_fn;
    bsg_timeout_fn timeout_fn;
};

bsg_set* queue_bsg_set(request_queue* q) { return container_of(q->tag_set, bsg_set, tag_set); }

void __user* uptr64(u64 addr) { return reinterpret_cast<void __user*>(uintptr_t(u32(addr))); }

// Copies what the job answered into the header.
int bsg_transport_answer(sg_io_v4* hdr, bsg_job* job)
{
    int ret = 0;
    // The result word is split by byte: 0x00010002 gives device status 2 and transport status 1. A
    // negative errno goes through the same split, so -5 (0xfffffffb) gives 0xfb and 0xff, and is
    // also returned as the call's result.
    hdr->device_status = u32(job->result) & 0xff;
    hdr->transport_status = (u32(job->result) >> 16) & 0xff;
    hdr->driver_status = 0;
    hdr->info = hdr->device_status || hdr->transport_status || hdr->driver_status ? 1 : 0;
    hdr->response_len = 0;
    if (job->result < 0) {
        // Only the result word is returned.
        job->reply_len = sizeof(u32);
        ret = job->result;
    }
    if (job->reply_len && hdr->response_addr) {
        // The copy is cut to the caller's buffer, and response_len reports what was really copied;
        // it stays 0 when the copy faults or there is no reply.
        unsigned len = hdr->max_response_len < job->reply_len ? hdr->max_response_len : job->reply_len;
        if (copy_to_user(uptr64(hdr->response_addr), job->reply, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    // All outgoing data is taken as sent.
    hdr->out_resid = 0;
    // Only a bidirectional job reports an incoming shortfall: with 4096 bytes mapped and 1000
    // received, in_resid is 3096. A plain read reports 0.
    if (job->bidi_rq) {
        unsigned rsp_len = job->reply_payload.payload_len;
        if (WARN_ON(job->reply_payload_rcv_len > rsp_len))
            hdr->in_resid = 0;
        else
            hdr->in_resid = s32(rsp_len - job->reply_payload_rcv_len);
    } else {
        hdr->in_resid = 0;
    }
    return ret;
}

// Runs one header from start to finish in the caller's context. The success path falls through the
// same labels as the error paths, so each label must undo just what was set up before the jumps to
// it.
int bsg_transport_sg_io_fn(request_queue* q, sg_io_v4* hdr, bool, unsigned int timeout)
{
    if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
        return -EINVAL;
    // The open mode passed by the node is ignored; this capability alone decides who may send
    // transport commands.
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    // A header with both directions sends its outgoing half on this request; one with neither
    // becomes a DRV_IN request without a bio.
    request* rq = blk_mq_alloc_request(q, hdr->out_len ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    rq->timeout = timeout;

    auto* job = static_cast<bsg_job*>(blk_mq_rq_to_pdu(rq));
    // The reply buffer was allocated once in bsg_init_rq and belongs to the request, so its
    // pointer has to survive the clearing of the job. Losing it would leak the buffer and leave
    // the transport nowhere to answer.
    void* reply = job->reply;
    memset(job, 0, sizeof(*job));
    job->reply = reply;
    job->reply_len = SCSI_SENSE_BUFFERSIZE;
    // The transport's private area follows the job directly, in the room that dd_job_size added to
    // cmd_size. The memset above does not reach it, so it may hold data of an earlier job.
    job->dd_data = job + 1;
    job->request_len = hdr->request_len;
    int ret = 0;
    bio* b = nullptr;
    job->request_buf = memdup_user(uptr64(hdr->request_addr), hdr->request_len);
    if (IS_ERR(job->request_buf)) {
        ret = int(PTR_ERR(job->request_buf));
        // Cleared so that no error pointer stays in the job, which is reused with the request.
        job->request_buf = nullptr;
        goto out_free_rq;
    }
    if (hdr->out_len && hdr->in_len) {
        job->bidi_rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
        if (IS_ERR(job->bidi_rq)) {
            ret = int(PTR_ERR(job->bidi_rq));
            job->bidi_rq = nullptr;
            goto out_free_job_request;
        }
        ret = blk_rq_map_user(q, job->bidi_rq, nullptr, uptr64(hdr->in_buf), hdr->in_len, GFP_KERNEL);
        if (ret)
            goto out_free_bidi_rq;
        // Remembered separately because the unmapping at the end works from the first bio of the
        // mapping.
        job->bidi_bio = job->bidi_rq->bio;
    }
    if (hdr->out_len)
        ret = blk_rq_map_user(q, rq, nullptr, uptr64(hdr->out_buf), hdr->out_len, GFP_KERNEL);
    else if (hdr->in_len)
        ret = blk_rq_map_user(q, rq, nullptr, uptr64(hdr->in_buf), hdr->in_len, GFP_KERNEL);
    if (ret)
        goto out_unmap_bidi_rq;

    // Taken before execution, since completing the request may move or clear rq->bio while the
    // user mapping still has to be undone.
    b = rq->bio;
    blk_execute_rq(rq, !(hdr->flags & BSG_FLAG_Q_AT_TAIL));
    // The request is still allocated here, so the job in its driver data can be read; it must not
    // be touched after blk_mq_free_request below.
    ret = bsg_transport_answer(hdr, job);
    // A failed unmapping is reported only when the job itself gave no error.
    if (b && blk_rq_unmap_user(b) && !ret)
        ret = -EFAULT;
out_unmap_bidi_rq:
    if (job->bidi_rq && job->bidi_bio)
        blk_rq_unmap_user(job->bidi_bio);
out_free_bidi_rq:
    if (job->bidi_rq) {
        // It was never issued: its bio went with the unmapping.
        job->bidi_rq->bio = job->bidi_rq->biotail = nullptr;
        blk_mq_free_request(job->bidi_rq);
    }
out_free_job_request:
    kfree(job->request_buf);
out_free_rq:
    blk_mq_free_request(rq);
    return ret;
}

// Fills a buffer description with a scatter list sized by the request's physical segments. The
// caller owns the list and must not pass a request without data, which would trip the BUG_ON.
int bsg_map_buffer(bsg_buffer* buf, request* req)
{
    BUG_ON(!req->nr_phys_segments);
    buf->sg_list = static_cast<scatterlist*>(kmalloc(sizeof(scatterlist) * req->nr_phys_segments, GFP_KERNEL));
    if (!buf->sg_list)
        return -ENOMEM;
    sg_init_table(buf->sg_list, req->nr_phys_segments);
    buf->sg_cnt = blk_rq_map_sg(req->queue, req, buf->sg_list);
    buf->payload_len = blk_rq_bytes(req);
    return 0;
}

// Builds the job's scatter lists and takes its references: false (the job
// failed with -ENOMEM) when a list cannot be made.
bool bsg_prepare_job(device* dev, request* req)
{
    auto* job = static_cast<bsg_job*>(blk_mq_rq_to_pdu(req));
    job->timeout = req->timeout;
    // A header without data has no bio, so its request_payload keeps the null list and zero length
    // from the clearing.
    if (req->bio && bsg_map_buffer(&job->request_payload, req)) {
        job->result = -ENOMEM;
        return false;
    }
    if (job->bidi_rq && bsg_map_buffer(&job->reply_payload, job->bidi_rq)) {
        kfree(job->request_payload.sg_list);
        job->request_payload.sg_list = nullptr;
        job->result = -ENOMEM;
        return false;
    }
    // The job holds its own device reference, apart from the temporary one in bsg_queue_rq, so the
    // device stays until teardown even if the transport finishes much later.
    job->dev = get_device(dev);
    // This first reference belongs to the completion path and is dropped by bsg_complete.
    refcount_set(&job->kref, 1);
    return true;
}

// The job's last reference: the device and the lists go, and the request
// ends.
void bsg_teardown_job(bsg_job* job)
{
    // The job lies inside the request's driver data, so ending the request has to come last: the
    // submitter may then free it for reuse.
    request* rq = blk_mq_rq_from_pdu(job);
    put_device(job->dev);
    kfree(job->request_payload.sg_list);
    kfree(job->reply_payload.sg_list);
    blk_mq_end_request(rq, STATUS_OK);
}

// Starts the request and hands its job to the transport. A nonzero return from job_fn means
// refusal, and the error status returned here makes the block layer end the request.
blk_status bsg_queue_rq(blk_mq_hw_ctx* hctx, const blk_mq_queue_data* bd)
{
    request_queue* q = hctx->queue;
    auto* dev = static_cast<device*>(q->queuedata);
    request* req = bd->rq;
    bsg_set* bset = queue_bsg_set(q);
    blk_status sts = STATUS_IO_ERROR;
    blk_mq_start_request(req);
    if (!get_device(dev))
        return STATUS_IO_ERROR;
    auto* job = static_cast<bsg_job*>(blk_mq_rq_to_pdu(req));
    if (bsg_prepare_job(dev, req)) {
        if (bset->job_fn(job) == 0) {
            sts = STATUS_OK;
        } else if (refcount_read(&job->kref) == 1) {
            // Refused and not completed: the request ends with the error
            // here, so the job's device and lists go with it, and the
            // caller is told it failed.
            if (!job->result)
                job->result = -EIO;
            // With the count at zero, a later bsg_job_get fails instead of reviving the job.
            refcount_set(&job->kref, 0);
            put_device(job->dev);
            kfree(job->request_payload.sg_list);
            kfree(job->reply_payload.sg_list);
            job->request_payload.sg_list = job->reply_payload.sg_list = nullptr;
        }
    }
    put_device(dev);
    return sts;
}

// Runs once per request when the tag set is allocated, not per job; bsg_exit_rq frees the buffer
// with the tag set.
int bsg_init_rq(blk_mq_tag_set*, request* req, unsigned int, unsigned int)
{
    auto* job = static_cast<bsg_job*>(blk_mq_rq_to_pdu(req));
    job->reply = kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL);
    return job->reply ? 0 : -ENOMEM;
}

void bsg_exit_rq(blk_mq_tag_set*, request* req, unsigned int)
{
    auto* job = static_cast<bsg_job*>(blk_mq_rq_to_pdu(req));
    kfree(job->reply);
}

// Drops the reference set in bsg_prepare_job. If the transport took more with bsg_job_get, the
// request ends only when the last of them is put.
void bsg_complete(request* rq) { bsg_job_put(static_cast<bsg_job*>(blk_mq_rq_to_pdu(rq))); }

blk_eh_timer_return bsg_timeout(request* rq)
{
    bsg_set* bset = queue_bsg_set(rq->queue);
    return bset->timeout_fn ? bset->timeout_fn(rq) : BLK_EH_DONE;
}

const blk_mq_ops bsg_mq_ops = {
    .queue_rq = bsg_queue_rq,
    .timeout = bsg_timeout,
    .complete = bsg_complete,
    .init_request = bsg_init_rq,
    .exit_request = bsg_exit_rq,
};

}  // namespace

void bsg_job_put(bsg_job* job)
{
    if (refcount_dec_and_test(&job->kref))
        bsg_teardown_job(job);
}

// Fails once the count has reached zero, so a caller such as a timeout handler must check the
// result before using the job.
bool bsg_job_get(bsg_job* job) { return refcount_inc_not_zero(&job->kref); }

// Records the outcome before completing, because the submitter may read the job as soon as the
// request ends.
void bsg_job_done(bsg_job* job, int result, unsigned int reply_payload_rcv_len)
{
    job->result = result;
    job->reply_payload_rcv_len = reply_payload_rcv_len;
    blk_mq_complete_request(blk_mq_rq_from_pdu(job));
}

// Returns the new queue or an error pointer; any failure to allocate the tag set is reported as
// -ENOMEM. Each error path takes down what exists in reverse order, the queue before its tag set.
request_queue* bsg_setup_queue(device* dev, const char* name, bsg_job_fn job_fn, bsg_timeout_fn timeout,
                               int dd_job_size)
{
    auto* bset = static_cast<bsg_set*>(kzalloc(sizeof(bsg_set), GFP_KERNEL));
    if (!bset)
        return ERR_PTR<request_queue>(-ENOMEM);
    bset->job_fn = job_fn;
    bset->timeout_fn = timeout;
    blk_mq_tag_set* set = &bset->tag_set;
    set->ops = &bsg_mq_ops;
    set->nr_hw_queues = 1;
    set->queue_depth = BSG_QUEUE_DEPTH;
    set->numa_node = NUMA_NO_NODE;
    set->cmd_size = u32(sizeof(bsg_job)) + u32(dd_job_size);
    // Blocking is required because bsg_queue_rq allocates scatter lists with GFP_KERNEL and may
    // sleep.
    set->flags = BLK_MQ_F_NO_SCHED | BLK_MQ_F_BLOCKING;
    if (blk_mq_alloc_tag_set(set)) {
        kfree(bset);
        return ERR_PTR<request_queue>(-ENOMEM);
    }
    request_queue* q = blk_mq_init_queue(set);
    if (IS_ERR(q)) {
        blk_mq_free_tag_set(set);
        kfree(bset);
        return q;
    }
    // Set before the node is registered, since a header can arrive as soon as the node exists and
    // bsg_queue_rq reads the device from here.
    q->queuedata = dev;
    blk_queue_rq_timeout(q, BSG_TRANSPORT_TIMEOUT);
    bset->bd = bsg_register_queue(q, dev, name, bsg_transport_sg_io_fn);
    if (IS_ERR(bset->bd)) {
        int ret = int(PTR_ERR(bset->bd));
        // Taking the queue apart drops its reference.
        blk_mq_destroy_queue(q);
        blk_mq_free_tag_set(set);
        kfree(bset);
        return ERR_PTR<request_queue>(ret);
    }
    return q;
}

// Accepts null. The node goes first so that no new opens reach the queue, then the queue, then its
// tag set, and last the record that contains the tag set.
void bsg_remove_queue(request_queue* q)
{
    if (!q)
        return;
    bsg_set* bset = queue_bsg_set(q);
    bsg_unregister_queue(bset->bd);
    blk_mq_destroy_queue(q);
    blk_mq_free_tag_set(&bset->tag_set);
    kfree(bset);
}

}  // namespace orvek
