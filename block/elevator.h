// I/O schedulers: the registry of scheduler types, the instance attached to
// a request queue, and the merge helpers schedulers build on (a hash of
// requests by end sector for back merges, a tree sorted by start sector).
#pragma once

#include <orvek/blk-mq.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/rbtree.h>
#include <orvek/types.h>

#include "blk.h"

namespace orvek {

struct blk_mq_alloc_data;
struct elevator_queue;
struct elevator_type;
struct io_cq;
struct module;

// A scheduler's operations; finish_request, insert_requests and
// dispatch_request are mandatory.
struct elevator_mq_ops {
    int (*init_sched)(request_queue* q, elevator_type* e);
    void (*exit_sched)(elevator_queue* eq);
    int (*init_hctx)(blk_mq_hw_ctx* hctx, unsigned int index);
    void (*exit_hctx)(blk_mq_hw_ctx* hctx, unsigned int index);
    void (*depth_updated)(blk_mq_hw_ctx* hctx);
    bool (*allow_merge)(request_queue* q, request* rq, bio* b);
    bool (*bio_merge)(request_queue* q, bio* b, unsigned int nr_segs);
    int (*request_merge)(request_queue* q, request** req, bio* b);
    void (*request_merged)(request_queue* q, request* rq, int kind);
    void (*requests_merged)(request_queue* q, request* rq, request* next);
    void (*limit_depth)(u32 opf, blk_mq_alloc_data* data);
    void (*prepare_request)(request* rq);
    void (*finish_request)(request* rq);
    void (*insert_requests)(blk_mq_hw_ctx* hctx, list_head* list, u32 flags);
    request* (*dispatch_request)(blk_mq_hw_ctx* hctx);
    bool (*has_work)(blk_mq_hw_ctx* hctx);
    void (*completed_request)(request* rq, u64 now);
    void (*requeue_request)(request* rq);
    request* (*former_request)(request_queue* q, request* rq);
    request* (*next_request)(request_queue* q, request* rq);
    void (*init_icq)(io_cq* icq);
    void (*exit_icq)(io_cq* icq);
};

// One file of a scheduler's "iosched" directory.
struct elv_fs_entry {
    attribute attr;
    ssize_t (*show)(elevator_queue* eq, char* page);
    ssize_t (*store)(elevator_queue* eq, const char* text, size_t count);
};

struct kmem_cache;

// A registered scheduler type.
struct elevator_type {
    kmem_cache* icq_cache;
    elevator_mq_ops ops;
    size_t icq_size;  // 0 = no per-context record
    size_t icq_align;
    const elv_fs_entry* elevator_attrs;  // ended by an entry without a name
    const char* elevator_name;
    const char* elevator_alias;
    u32 elevator_features;
    module* elevator_owner;
    char icq_cache_name[22];
    list_head list;
};

constexpr unsigned ELV_HASH_BITS = 6;
constexpr unsigned ELEVATOR_FLAG_REGISTERED = 0;

// A scheduler instance on a queue.
struct elevator_queue {
    elevator_type* type;
    void* elevator_data;  // the scheduler's; torn down under sysfs_lock
    kobject kobj;  // "iosched"
    mutex sysfs_lock;  // serialises the "iosched" attributes with the scheduler's exit
    unsigned long flags;
    hlist_head hash[1u << ELV_HASH_BITS];
};

inline elevator_queue* queue_elevator(const request_queue* q) { return static_cast<elevator_queue*>(q->elevator); }

ORVEK_C_BEGIN
// Registry: 0, -EINVAL (a mandatory operation or the per-context record is
// wrong), -ENOMEM, -EBUSY (the name is taken).
int elv_register(elevator_type* e);
void elv_unregister(elevator_type* e);
// A zeroed instance of type e for q (taking a module reference), for a
// scheduler's init_sched; null without memory.
elevator_queue* elevator_alloc(request_queue* q, elevator_type* e);

// Attaching and detaching (the queue's sysfs_lock held, except for the
// default choice).
void elevator_init_mq(request_queue* q);
int elevator_switch(request_queue* q, elevator_type* new_e);
void elevator_disable(request_queue* q);
void elevator_exit(request_queue* q);
int elv_register_queue(request_queue* q, bool uevent);
void elv_unregister_queue(request_queue* q);
// The "scheduler" queue attribute.
ssize_t elv_iosched_show(request_queue* q, char* page);
ssize_t elv_iosched_store(request_queue* q, const char* buf, size_t count);

// Merge helpers for schedulers.
bool elv_bio_merge_ok(request* rq, bio* b);
elv_merge_kind elv_merge(request_queue* q, request** req, bio* b);
bool elv_attempt_insert_merge(request_queue* q, request* rq, list_head* free);
void elv_merged_request(request_queue* q, request* rq, elv_merge_kind type);
void elv_merge_requests(request_queue* q, request* rq, request* next);
request* elv_latter_request(request_queue* q, request* rq);
request* elv_former_request(request_queue* q, request* rq);

// The back-merge hash, keyed by end sector.
void elv_rqhash_add(request_queue* q, request* rq);
void elv_rqhash_del(request_queue* q, request* rq);
void elv_rqhash_reposition(request_queue* q, request* rq);
request* elv_rqhash_find(request_queue* q, u64 offset);

// A tree of requests sorted by start sector (equal keys after).
void elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, u64 sector);
request* elv_rb_former_request(request_queue* q, request* rq);
request* elv_rb_latter_request(request_queue* q, request* rq);

// The scheduler glue of the dispatch side.
int blk_mq_init_sched(request_queue* q, elevator_type* e);
void blk_mq_exit_sched(request_queue* q, elevator_queue* e);
void blk_mq_sched_free_rqs(request_queue* q);
bool blk_mq_sched_try_insert_merge(request_queue* q, request* rq, list_head* free);
ORVEK_C_END

}  // namespace orvek
