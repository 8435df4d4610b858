// Multi-queue block devices: tag sets, hardware and software queue contexts,
// requests, and the services drivers call to set up queues, start, update,
// complete and end requests.
#pragma once

#include <orvek/atomic.h>
#include <orvek/blkdev.h>
#include <orvek/compiler.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/percpu-refcount.h>
#include <orvek/rbtree.h>
#include <orvek/sbitmap.h>
#include <orvek/spinlock_types.h>
#include <orvek/workqueue.h>
#include <orvek/types.h>

namespace orvek {

struct blk_flush_queue;
struct lock_class_key;
struct iov_iter;
struct pci_dev;
struct blk_mq_tags;
struct blk_mq_hw_ctx;
struct request;
struct scatterlist;
struct srcu_struct;

// Tag-set flags (blk_mq_tag_set::flags, copied into each context).
constexpr u32 BLK_MQ_F_SHOULD_MERGE = 0x1;
constexpr u32 BLK_MQ_F_TAG_QUEUE_SHARED = 0x2;
constexpr u32 BLK_MQ_F_STACKING = 0x4;
constexpr u32 BLK_MQ_F_TAG_HCTX_SHARED = 0x8;
constexpr u32 BLK_MQ_F_BLOCKING = 0x20;
constexpr u32 BLK_MQ_F_NO_SCHED = 0x40;
constexpr u32 BLK_MQ_F_NO_SCHED_BY_DEFAULT = 0x80;
constexpr unsigned BLK_MQ_F_ALLOC_POLICY_START_BIT = 8;
constexpr int BLK_TAG_ALLOC_FIFO = 0;
constexpr int BLK_TAG_ALLOC_RR = 1;
inline int BLK_MQ_FLAG_TO_ALLOC_POLICY(u32 flags) { return int((flags >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1u); }
// Whether the set's hardware queues share one tag space.
inline bool blk_mq_is_shared_tags(u32 flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }

// Context state bits (blk_mq_hw_ctx::state).
constexpr unsigned BLK_MQ_S_STOPPED = 0;
constexpr unsigned BLK_MQ_S_TAG_ACTIVE = 1;
constexpr unsigned BLK_MQ_S_SCHED_RESTART = 2;
constexpr unsigned BLK_MQ_S_INACTIVE = 3;

// Map types: the index of a context in a software context's hctxs.
constexpr unsigned HCTX_TYPE_DEFAULT = 0;
constexpr unsigned HCTX_TYPE_READ = 1;
constexpr unsigned HCTX_TYPE_POLL = 2;
constexpr unsigned HCTX_MAX_TYPES = 3;

// Request allocation flags.
// (BLK_MQ_REQ_NOWAIT and BLK_MQ_REQ_PM are in blkdev.h with queue entering.)
constexpr u32 BLK_MQ_REQ_RESERVED = 0x2;

// Request flags (request::rq_flags).
constexpr u32 RQF_STARTED = 0x2;
constexpr u32 RQF_FLUSH_SEQ = 0x10;
constexpr u32 RQF_MIXED_MERGE = 0x20;
constexpr u32 RQF_MQ_INFLIGHT = 0x40;
constexpr u32 RQF_DONTPREP = 0x80;
constexpr u32 RQF_SCHED_TAGS = 0x100;
constexpr u32 RQF_USE_SCHED = 0x200;
constexpr u32 RQF_QUIET = 0x800;
constexpr u32 RQF_IO_STAT = 0x2000;
constexpr u32 RQF_PM = 0x8000;
constexpr u32 RQF_HASHED = 0x10000;
constexpr u32 RQF_STATS = 0x20000;
constexpr u32 RQF_SPECIAL_PAYLOAD = 0x40000;
constexpr u32 RQF_TIMED_OUT = 0x200000;
constexpr u32 RQF_RESV = 0x800000;
// A request with any of these needs its allocation time.
constexpr u32 RQF_TIMED_MASK = RQF_IO_STAT | RQF_STATS | RQF_USE_SCHED;
// A request with any of these takes no further bios or requests.
constexpr u32 RQF_NOMERGE_FLAGS = RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD;

// What end_io tells the completion code.
enum rq_end_io_ret : int {
    RQ_END_IO_NONE = 0,
    RQ_END_IO_FREE = 1,
};

// What a driver's timeout handler decided.
enum blk_eh_timer_return : int {
    BLK_EH_DONE = 0,
    BLK_EH_RESET_TIMER = 1,
};

// The largest queue depth a tag set may ask for.
constexpr u32 BLK_MQ_MAX_DEPTH = 10240;

// The tag value meaning "no tag"; the largest tag space is one below it.
constexpr u32 BLK_MQ_NO_TAG = 0xFFFFFFFFu;
constexpr u32 BLK_MQ_TAG_MAX = BLK_MQ_NO_TAG - 1;
constexpr unsigned BLK_MQ_UNIQUE_TAG_BITS = 16;
constexpr u32 BLK_MQ_UNIQUE_TAG_MASK = (1u << BLK_MQ_UNIQUE_TAG_BITS) - 1;

enum mq_rq_state : u32 {
    MQ_RQ_IDLE = 0,
    MQ_RQ_IN_FLIGHT = 1,
    MQ_RQ_COMPLETE = 2,
};

// One CPU-to-hardware-queue map.
struct blk_mq_queue_map {
    u32* mq_map;  // one hardware-queue index per possible CPU
    u32 nr_queues;
    u32 queue_offset;
};

struct blk_mq_queue_data {
    request* rq;
    bool last;  // no further request follows in this batch
};

struct blk_mq_tag_set;
struct scatterlist;

// Requests a driver's poll reaped, ended together.
struct io_comp_batch {
    request* req_list;  // linked through rq_next
    bool need_ts;       // some request needs its end time
    void (*complete)(io_comp_batch* iob);
};

// A driver's operations (a slot left empty is not supported).
struct blk_mq_ops {
    blk_status (*queue_rq)(blk_mq_hw_ctx* hctx, const blk_mq_queue_data* bd);
    void (*commit_rqs)(blk_mq_hw_ctx* hctx);
    void (*queue_rqs)(request** rqlist);
    int (*get_budget)(request_queue* q);
    void (*put_budget)(request_queue* q, int budget_token);
    void (*set_rq_budget_token)(request* rq, int token);
    int (*get_rq_budget_token)(request* rq);
    blk_eh_timer_return (*timeout)(request* rq);
    int (*poll)(blk_mq_hw_ctx* hctx, io_comp_batch* iob);
    void (*complete)(request* rq);
    int (*init_hctx)(blk_mq_hw_ctx* hctx, void* driver_data, unsigned int index);
    void (*exit_hctx)(blk_mq_hw_ctx* hctx, unsigned int index);
    int (*init_request)(blk_mq_tag_set* set, request* rq, unsigned int hctx_idx, unsigned int numa_node);
    void (*exit_request)(blk_mq_tag_set* set, request* rq, unsigned int hctx_idx);
    void (*cleanup_rq)(request* rq);
    bool (*busy)(request_queue* q);
    void (*map_queues)(blk_mq_tag_set* set);
};

// A driver's description of its queues; the fields after driver_data
// belong to the block layer.
struct blk_mq_tag_set {
    const blk_mq_ops* ops;
    blk_mq_queue_map map[HCTX_MAX_TYPES];
    u32 nr_maps;
    u32 nr_hw_queues;
    u32 queue_depth;
    u32 reserved_tags;
    u32 cmd_size;  // bytes of driver data behind each request
    int numa_node;
    u32 timeout;   // jiffies; 0 = 30 s
    u32 flags;
    void* driver_data;
    blk_mq_tags** tags;        // nr_hw_queues driver tag spaces
    blk_mq_tags* shared_tags;  // with BLK_MQ_F_TAG_HCTX_SHARED only
    mutex tag_list_lock;  // guards tag_list, the shared-queue flag and hardware-queue count changes
    list_head tag_list;   // queues on this set, in creation order
    srcu_struct* srcu;   // with BLK_MQ_F_BLOCKING only
};

struct blk_mq_ctxs;

// A software submission context (one per CPU and queue).
struct blk_mq_ctx {
    list_head rq_lists[HCTX_MAX_TYPES];  // under lock
    spinlock_t lock;                     // guards rq_lists
    unsigned int cpu;
    u16 index_hw[HCTX_MAX_TYPES];  // bit in the serving context's ctx_map
    blk_mq_hw_ctx* hctxs[HCTX_MAX_TYPES];
    request_queue* queue;
    blk_mq_ctxs* ctxs;
    kobject kobj;  // "cpu%u" below the serving context's directory
};

// A queue's software contexts: "mq" in sysfs; its release frees them.
struct blk_mq_ctxs {
    kobject kobj;
    blk_mq_ctx* queue_ctx;  // one per possible CPU
};

// A hardware dispatch context.
struct blk_mq_hw_ctx {
    list_head dispatch;  // to be issued before anything else; under lock
    spinlock_t lock;     // guards dispatch
    unsigned long state;  // BLK_MQ_S_* bits, atomic
    delayed_work run_work;
    int next_cpu;
    int next_cpu_batch;
    u32 flags;            // the tag set's flags; TAG_QUEUE_SHARED per queue
    void* sched_data;
    request_queue* queue;
    blk_flush_queue* flush_queue;  // this context's flush sequencing
    void* driver_data;
    sbitmap ctx_map;      // software contexts with pending requests
    blk_mq_ctx* dispatch_from;
    unsigned int dispatch_busy;
    u16 type;
    u16 nr_ctx;
    blk_mq_ctx** ctxs;
    wait_queue_entry dispatch_wait;
    atomic_t wait_index;  // which wait queue of a tag space to sleep on next
    blk_mq_tags* tags;
    blk_mq_tags* sched_tags;
    unsigned long run_count;
    int numa_node;
    unsigned int queue_num;
    atomic_t nr_active;  // requests holding a driver tag of a shared space
    list_head hctx_list;  // in the queue's unused list once exited
    kobject kobj;  // "%u" below "mq"; its release frees the context
    hlist_node cpuhp_online;  // hot-plug instances; unhooked while unlinked
    hlist_node cpuhp_dead;
};

using rq_end_io_fn = rq_end_io_ret (*)(request* rq, blk_status error);

struct request {
    request_queue* queue;
    blk_mq_ctx* ctx;
    blk_mq_hw_ctx* hctx;  // none once freed
    u32 cmd_flags;        // operation word
    u32 rq_flags;
    int tag;        // driver tag, -1 = none
    int sched_tag;  // scheduler tag, -1 = none
    unsigned int timeout;  // jiffies, 0 = the queue's
    unsigned int data_len;  // bytes not yet completed
    u64 sector;             // first sector not yet completed; all ones = unset
    struct bio* bio;
    struct bio* biotail;
    // The first word doubles as rq_next, the link of singly linked lists.
    union {
        list_head queuelist;
        request* rq_next;
    };
    block_device* part;  // accounted to, or none
    u64 start_time_ns;
    u64 io_start_time_ns;
    u16 stats_sectors;
    u16 nr_phys_segments;
    u16 ioprio;
    mq_rq_state state;
    atomic_t ref;  // 1 while allocated; tag iterators take more
    unsigned long deadline;
    // The scheduler's merge-hash link, or the link of the completion list.
    union {
        hlist_node hash;
        request* ipi_list;
    };
    // The scheduler's sort-tree node, or the single data segment used
    // instead of bios (RQF_SPECIAL_PAYLOAD).
    union {
        rb_node rb;
        bvec special_vec;
    };
    struct {
        void* icq;
        void* priv[2];
    } elv;
    struct {
        unsigned int seq;  // the flush steps done or not needed
        rq_end_io_fn saved_end_io;
    } flush;
    u64 fifo_time;
    rq_end_io_fn end_io;
    void* end_io_data;
};

// The driver data behind a request, and back.
inline void* blk_mq_rq_to_pdu(request* rq) { return rq + 1; }
inline request* blk_mq_rq_from_pdu(void* pdu) { return static_cast<request*>(pdu) - 1; }
inline unsigned int blk_rq_bytes(const request* rq) { return rq->data_len; }
inline unsigned int blk_rq_sectors(const request* rq) { return rq->data_len >> 9; }
inline u64 blk_rq_pos(const request* rq) { return rq->sector; }
inline u32 req_op(const request* rq) { return rq->cmd_flags & REQ_OP_MASK; }
// The CPU of the request's software context.
inline unsigned int blk_mq_rq_cpu(const request* rq) { return rq->ctx->cpu; }
inline bool blk_rq_is_poll(const request* rq) { return rq->hctx && rq->hctx->type == HCTX_TYPE_POLL; }
inline bool blk_rq_is_passthrough(const request* rq)
{
    return req_op(rq) == REQ_OP_DRV_IN || req_op(rq) == REQ_OP_DRV_OUT;
}

// Visits a request holding a tag; returning false stops the walk.
using busy_tag_iter_fn = bool (*)(request* rq, void* priv);

ORVEK_C_BEGIN
// Drivers that stack flush queues name their lock class here; the build
// keeps no lock classes, so it does nothing.
inline void blk_mq_hctx_set_fq_lock_class(blk_mq_hw_ctx*, lock_class_key*) {}
void blk_mq_tagset_busy_iter(blk_mq_tag_set* tagset, busy_tag_iter_fn fn, void* priv);
// Sleeps until no request of the set is in the completed state.
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set* tagset);
u32 blk_mq_unique_tag(request* rq);


// Freezing (no request in flight, none entering) and quiescing (no
// queue_rq call running or starting) a queue, and their ends.
void blk_mq_freeze_queue(request_queue* q);
void blk_mq_unfreeze_queue(request_queue* q);
void blk_mq_quiesce_queue(request_queue* q);
void blk_mq_unquiesce_queue(request_queue* q);
// Every queue of the set but those marked QF_SKIP_TAGSET_QUIESCE, with one
// wait for the set.
void blk_mq_quiesce_tagset(blk_mq_tag_set* set);
void blk_mq_unquiesce_tagset(blk_mq_tag_set* set);

// Tag sets.
[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_set* set);
[[nodiscard]] int blk_mq_alloc_sq_tag_set(blk_mq_tag_set* set, const blk_mq_ops* ops, unsigned int queue_depth,
                                          unsigned int set_flags);
void blk_mq_free_tag_set(blk_mq_tag_set* set);
void blk_mq_map_queues(blk_mq_queue_map* qmap);
// The map of a PCI device's queues, queue i on the CPUs of interrupt vector
// offset + i.
void blk_mq_pci_map_queues(blk_mq_queue_map* qmap, pci_dev* pdev, int offset);

// Queues on a tag set: the queue or an error pointer.
request_queue* blk_mq_init_queue(blk_mq_tag_set* set);
// Makes an allocated queue a multi-queue queue on the set and joins it to
// the set: 0, or -ENOMEM with mq_ops cleared (the caller drops the queue).
int blk_mq_init_allocated_queue(blk_mq_tag_set* set, request_queue* q);
// A disk together with its own queue on the set (the queue's driver data
// is queuedata): the disk or an error pointer.
gendisk* __blk_mq_alloc_disk(blk_mq_tag_set* set, void* queuedata, lock_class_key* lkclass);
inline gendisk* blk_mq_alloc_disk(blk_mq_tag_set* set, void* queuedata)
{
    return __blk_mq_alloc_disk(set, queuedata, nullptr);
}
// A disk on an existing queue, which it takes a reference on (the disk
// does not own the queue): none when the queue is dying or memory short.
gendisk* blk_mq_alloc_disk_for_queue(request_queue* q, lock_class_key* lkclass);
// Wakes every task waiting for a driver tag of the queue's contexts.
void blk_mq_wake_waiters(request_queue* q);
// Drains and takes apart a queue from blk_mq_init_queue, dropping its
// reference.
void blk_mq_destroy_queue(request_queue* q);
// Changes the number of hardware queues of every queue on the set (the
// queues frozen meanwhile); on failure the old count stays.
void blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues);

// Runs the context's pending requests now, or from a work item when async.
void blk_mq_run_hw_queue(blk_mq_hw_ctx* hctx, bool async);
void blk_mq_run_hw_queues(request_queue* q, bool async);
void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx* hctx, unsigned long msecs);
// Delay-runs every context of the queue that is neither stopped nor already
// due to run.
void blk_mq_delay_run_hw_queues(request_queue* q, unsigned long msecs);
// Moves the requests of every software context marked busy in the
// context's ctx_map to the tail of list, clearing the marks.
void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx* hctx, list_head* list);
// A stopped context is not run until started again.
void blk_mq_stop_hw_queue(blk_mq_hw_ctx* hctx);
void blk_mq_stop_hw_queues(request_queue* q);
void blk_mq_start_hw_queue(blk_mq_hw_ctx* hctx);
void blk_mq_start_hw_queues(request_queue* q);
void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx* hctx, bool async);
void blk_mq_start_stopped_hw_queues(request_queue* q, bool async);

// Sets the context's restart mark: the next freed request runs it again.
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx* hctx);

// True while some request of the queue is started, accounted or not.
bool blk_mq_queue_inflight(request_queue* q);
// Accounted requests in flight on a device (a whole disk counts them all).
unsigned int blk_mq_in_flight(request_queue* q, block_device* part);
void blk_mq_in_flight_rw(request_queue* q, block_device* part, unsigned int inflight[2]);

// Requests.
request* blk_mq_alloc_request(request_queue* q, u32 opf, u32 flags);
// A request with a reserved tag of hardware queue hctx_idx, taken without
// sleeping (flags must hold BLK_MQ_REQ_NOWAIT and BLK_MQ_REQ_RESERVED): the
// request or -EINVAL, -EIO (no such queue), -EXDEV (no online CPU serves it),
// -EWOULDBLOCK (no tag free) or the queue's entry error.
request* blk_mq_alloc_request_hctx(request_queue* q, u32 opf, u32 flags, unsigned int hctx_idx);
void blk_mq_free_request(request* rq);
void blk_mq_start_request(request* rq);
// True while bytes remain.
bool blk_update_request(request* rq, blk_status error, unsigned int nr_bytes);
void blk_mq_end_request(request* rq, blk_status error);
void __blk_mq_end_request(request* rq, blk_status error);
// Ends every request of the batch whole, with success.
void blk_mq_end_request_batch(io_comp_batch* iob);
void blk_mq_complete_request(request* rq);
// Marks the request complete and queues it for the BLOCK softirq when it
// must not complete here: false means the caller completes it.
bool blk_mq_complete_request_remote(request* rq);
void blk_mq_requeue_request(request* rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(request_queue* q);
void blk_mq_delay_kick_requeue_list(request_queue* q, unsigned long msecs);
// Logs a request's flags, position and bios at info level, after msg.
void blk_dump_rq_flags(request* rq, const char* msg);
// Polls the request's context when it is a polled one: the poll's result,
// or 0.
int blk_rq_poll(request* rq, io_comp_batch* iob, unsigned int poll_flags);
// Issues a request built by the caller and waits for it: its status.
blk_status blk_execute_rq(request* rq, bool at_head);
void blk_execute_rq_nowait(request* rq, bool at_head);

// Writes the request's segments into a scatter-gather table of at least
// nr_phys_segments entries, joining physically contiguous pieces: the
// entries used. last_sg is the last entry written (null on entry for a
// fresh table) and carries the end mark.
int __blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist, scatterlist** last_sg);
inline int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist)
{
    scatterlist* last_sg = nullptr;
    return __blk_rq_map_sg(q, rq, sglist, &last_sg);
}
// Arms the request's deadline and the queue's timeout timer.
void blk_add_timer(request* rq);
// Expires the request now: the time-out handling runs at once.
void blk_abort_request(request* rq);
// Pages a caller provides for copying a user buffer through.
struct rq_map_data {
    page** pages;
    unsigned long offset;  // into the page area; advanced by each mapping
    u16 page_order;        // each entry is 2^order pages
    u16 nr_entries;
    bool null_mapped;  // no data is copied in or out
    bool from_user;    // copy from the user buffer even for a read
};

// Maps a whole iterator into a request built by the caller, pinning user
// pages or copying through pages of its own: 0 or an error (the request
// then has no bios).
int blk_rq_map_user_iov(request_queue* q, request* rq, rq_map_data* map_data, const iov_iter* iter, gfp_t gfp_mask);
int blk_rq_map_user(request_queue* q, request* rq, rq_map_data* map_data, void __user* ubuf, unsigned long len,
                    gfp_t gfp_mask);
// A user buffer, or with vec a user vector array of iov_count entries
// (buf_len entries when 0) cut to buf_len bytes.
int blk_rq_map_user_io(request* req, rq_map_data* map_data, void __user* ubuf, unsigned long buf_len, gfp_t gfp_mask,
                       bool vec, int iov_count, bool check_iter_count, int rw);
// After completion, undoes the mappings of a request's bio chain (its
// first bio, kept by the caller): 0 or the first error.
int blk_rq_unmap_user(bio* b);
// Maps a kernel buffer into a request built by the caller, as one bio over
// the buffer's pages, or over copies when the device cannot take the
// buffer (alignment, or the caller's stack): 0, -EINVAL or -ENOMEM.
int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned int len, gfp_t gfp_mask);
// Adds a bio to a request built by the caller: 0 or -EINVAL.
int blk_rq_append_bio(request* rq, bio* b);
// Clones a request's bios onto the clone (from bs, or the file-system
// set), each offered to bio_ctr first: 0 or -ENOMEM.
int blk_rq_prep_clone(request* rq, request* rq_src, bioset* bs, gfp_t gfp_mask, int (*bio_ctr)(bio*, bio*, void*),
                      void* data);
void blk_rq_unprep_clone(request* rq);
// Issues a clone straight to its queue's driver: the driver's status.
blk_status blk_insert_cloned_request(request* rq);
// Moves the request's bios to the end of list, leaving it empty.
void blk_steal_bios(bio_list* list, request* rq);
ORVEK_C_END

inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return u16(unique_tag >> BLK_MQ_UNIQUE_TAG_BITS); }
inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return u16(unique_tag & BLK_MQ_UNIQUE_TAG_MASK); }

}  // namespace orvek
