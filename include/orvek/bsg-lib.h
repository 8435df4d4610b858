// The bsg transport library: a request queue whose requests each carry a
// transport job, built from the headers of the queue's bsg node and handed
// to the transport's job function, which completes them with bsg_job_done.
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/compiler.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct bio;
struct device;
struct request;
struct request_queue;
struct scatterlist;

constexpr unsigned SCSI_SENSE_BUFFERSIZE = 96;

struct bsg_buffer {
    unsigned int payload_len;  // bytes of the request
    int sg_cnt;                // entries used
    scatterlist* sg_list;
};

// The driver data behind each request of a transport queue, followed by
// the transport's own bytes (dd_data).
struct bsg_job {
    device* dev;      // the transport device while the job runs (held)
    refcount_t kref;  // the request's own reference and bsg_job_get's
    unsigned int timeout;
    void* request_buf;  // kernel copy of the request block
    void* reply;        // SCSI_SENSE_BUFFERSIZE bytes, made with the request
    unsigned int request_len;
    unsigned int reply_len;  // set by the transport to the reply's length
    bsg_buffer request_payload;
    bsg_buffer reply_payload;  // the incoming data of a bidirectional job
    int result;  // negative error, or transport status in bits 23..16 and device status in bits 7..0
    unsigned int reply_payload_rcv_len;
    request* bidi_rq;  // carries the incoming data of a bidirectional job
    bio* bidi_bio;
    void* dd_data;
};

using bsg_job_fn = int (*)(bsg_job* job);
using bsg_timeout_fn = blk_eh_timer_return (*)(request* rq);

ORVEK_C_BEGIN
// A queue for the transport device with its bsg node "bsg/<name>": the queue
// or an error pointer. dd_job_size bytes of the transport's follow each job.
request_queue* bsg_setup_queue(device* dev, const char* name, bsg_job_fn job_fn, bsg_timeout_fn timeout,
                               int dd_job_size);
// Removes the node and takes the queue apart; null is ignored.
void bsg_remove_queue(request_queue* q);
// The transport is done with the job: records the result and the bytes
// received and completes the request.
void bsg_job_done(bsg_job* job, int result, unsigned int reply_payload_rcv_len);
// A reference on the job: false when it was already released.
[[nodiscard]] bool bsg_job_get(bsg_job* job);
void bsg_job_put(bsg_job* job);
ORVEK_C_END

}  // namespace orvek
