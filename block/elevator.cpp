// The I/O scheduler framework: the registry of scheduler types, the choice
// of a default at disk registration, switching through the "scheduler"
// queue attribute, the "iosched" directory, the back-merge hash and the
// sort-tree helpers schedulers build on, and the scheduler tags of the
// dispatch side.
#include <orvek/bitops.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/iocontext.h>
#include <orvek/kmod.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

// Connects request queues to pluggable I/O schedulers. Types register in elv_list;
// blk_mq_init_sched gives a queue its tags and its instance, and elevator_exit_locked takes both
// away. A switch freezes and quiesces the queue and removes the old scheduler before building the
// new one, so a failure leaves the queue with none. Merging tries the last merged request, then a
// hash keyed by end sector, then the scheduler's own lookup. Each instance holds a reference on
// its type's module until its kobject is released.
constinit spinlock_t elv_list_lock;
LIST_HEAD(elv_list);

// Schedulers with names longer than this cannot be chosen through sysfs.
constexpr size_t ELV_NAME_MAX = 16;
constexpr unsigned int BLKDEV_DEFAULT_RQ_DEPTH = 128;
// Size of the single map used with shared tags; separate maps are sized by q->nr_requests instead.
constexpr unsigned int BLK_MQ_SCHED_SHARED_DEPTH = 2048;

bool elevator_match(const elevator_type* e, const char* name)
{
    return !strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name));
}

// The caller holds elv_list_lock, because the type found can leave the list as soon as the lock is
// dropped.
elevator_type* __elevator_find(const char* name)
{
    elevator_type* e;
    list_for_each_entry(e, &elv_list, list)
        if (elevator_match(e, name))
            return e;
    return nullptr;
}

// Every required bit must be offered, and extra ones do not matter: required 01 fits features 11,
// required 11 does not fit 01. A queue that requires nothing takes any type.
bool elv_support_features(const request_queue* q, const elevator_type* e)
{
    return (q->required_elevator_features & e->elevator_features) == q->required_elevator_features;
}

bool elevator_tryget(elevator_type* e) { return try_module_get(e->elevator_owner); }
void elevator_put(elevator_type* e) { module_put(e->elevator_owner); }

// Lookup and module reference happen under one hold of elv_list_lock, so the type cannot be
// unregistered in between. The caller drops the reference with elevator_put. Null stands for an
// unknown name, missing features or a module that is being unloaded.
elevator_type* elevator_find_get(request_queue* q, const char* name)
{
    spin_guard guard(&elv_list_lock);
    elevator_type* e = __elevator_find(name);
    if (e && (!elv_support_features(q, e) || !elevator_tryget(e)))
        e = nullptr;
    return e;
}

// The key is the sector just past the end, where a bio must start to be appended: a request at 100
// with 8 sectors is filed under 108.
u32 rq_hash_key(const request* rq) { return u32(blk_rq_pos(rq) + blk_rq_sectors(rq)); }

// The top ELV_HASH_BITS bits of the 32-bit product choose the bucket. The key is cut to 32 bits as
// in rq_hash_key, so adding and finding agree on the bucket.
unsigned int hash_bucket(u64 key) { return (u32(key) * 0x61C88647u) >> (32 - ELV_HASH_BITS); }

// Whether a hashed request can still take bios at its end.
bool rq_hash_mergeable(const request* rq) { return rq_mergeable(rq); }

// RQF_HASHED must mirror membership in the table, so the flag and the link change together here
// and in elv_rqhash_add.
void __elv_rqhash_del(request* rq)
{
    hlist_del_init(&rq->hash);
    rq->rq_flags &= ~RQF_HASHED;
}

// Null passes through, so stepping past either end of the tree gives a null request.
request* rb_entry_rq(rb_node* node) { return node ? container_of(node, request, rb) : nullptr; }

// Runs when the last kobject reference goes, which can be later than the detach from the queue.
// The type is needed until then, so the module reference from elevator_alloc is dropped only here,
// before e is freed.
void elevator_release(kobject* kobj)
{
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    elevator_put(e->type);
    kfree(e);
}

ssize_t elv_attr_show(kobject* kobj, attribute* attr, char* page)
{
    auto* entry = container_of(attr, elv_fs_entry, attr);
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    // elevator_exit_locked holds the same mutex around blk_mq_exit_sched, so no attribute handler
    // runs while the scheduler's data is being torn down.
    mutex_guard guard(&e->sysfs_lock);
    return e->type ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length)
{
    auto* entry = container_of(attr, elv_fs_entry, attr);
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_guard guard(&e->sysfs_lock);
    return e->type ? entry->store(e, page, length) : -ENOENT;
}

const sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store};
const kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

// ---- Scheduler tags ----

void blk_mq_sched_tags_teardown(request_queue* q)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (hctx->sched_tags) {
            // With shared tags each hctx merely points at the common map. Only the pointer is
            // cleared here, and the map is freed once after the loop.
            if (!blk_mq_is_shared_tags(q->tag_set->flags))
                blk_mq_free_rq_map(hctx->sched_tags);
            hctx->sched_tags = nullptr;
        }
    }
    if (blk_mq_is_shared_tags(q->tag_set->flags)) {
        blk_mq_free_rq_map(q->sched_shared_tags);
        q->sched_shared_tags = nullptr;
    }
}

// Needs an attached instance. The requests are freed first, while their tag maps still exist,
// since blk_mq_exit_sched frees the maps. The put comes last because it may free e.
void elevator_exit_locked(request_queue* q)
{
    elevator_queue* e = queue_elevator(q);
    ioc_clear_queue(q);
    blk_mq_sched_free_rqs(q);
    {
        mutex_guard guard(&e->sysfs_lock);
        blk_mq_exit_sched(q, e);
    }
    kobject_put(&e->kobj);
}

}  // namespace

// ---- Registry ----

int elv_register(elevator_type* e)
{
    if (WARN_ON_ONCE(!e->ops.finish_request))
        return -EINVAL;
    if (WARN_ON_ONCE(!e->ops.insert_requests || !e->ops.dispatch_request))
        return -EINVAL;
    e->icq_cache = nullptr;
    if (e->icq_size) {
        // A scheduler's own record embeds an io_cq, so it can be neither smaller nor less strictly
        // aligned.
        if (WARN_ON(e->icq_size < sizeof(io_cq)) || WARN_ON(e->icq_align < alignof(io_cq)))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        e->icq_cache = kmem_cache_create(e->icq_cache_name, unsigned(e->icq_size), unsigned(e->icq_align), 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }
    {
        spin_guard guard(&elv_list_lock);
        // Checking and adding under one hold of the lock keeps two registrations of the same name
        // from both succeeding. The lookup also matches aliases, so a name equal to another type's
        // alias gives -EBUSY.
        if (__elevator_find(e->elevator_name)) {
            if (e->icq_cache) {
                kmem_cache_destroy(e->icq_cache);
                e->icq_cache = nullptr;
            }
            return -EBUSY;
        }
        list_add_tail(&e->list, &elv_list);
    }
    pr_info("io scheduler %s registered\n", e->elevator_name);
    return 0;
}

void elv_unregister(elevator_type* e)
{
    {
        spin_guard guard(&elv_list_lock);
        list_del_init(&e->list);
    }
    if (e->icq_cache) {
        // Waits for RCU callbacks already queued, which could otherwise free objects into the
        // cache after it is destroyed.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

// The new instance has one kobject reference and must be released with kobject_put, not kfree, so
// that elevator_release gives back the module reference. __module_get does not check for a module
// being unloaded, so the caller must already hold a reference on e, as elevator_init_mq and
// elv_iosched_store do.
elevator_queue* elevator_alloc(request_queue* q, elevator_type* e)
{
    auto* eq = static_cast<elevator_queue*>(kzalloc(sizeof(elevator_queue), GFP_KERNEL));
    if (!eq)
        return nullptr;
    __module_get(e->elevator_owner);
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    __mutex_init(&eq->sysfs_lock, "&eq->sysfs_lock", nullptr);
    for (auto& h : eq->hash)
        INIT_HLIST_HEAD(&h);
    return eq;
}

// ---- Scheduler tags and the dispatch side's glue ----

int blk_mq_init_sched(request_queue* q, elevator_type* e)
{
    blk_mq_tag_set* set = q->tag_set;
    // The scheduler may hold twice as many requests as the driver has tags, counting at most 128
    // tags: a queue depth of 32 gives 64 requests, one of 1024 gives 256.
    const unsigned int depth = set->queue_depth < BLKDEV_DEFAULT_RQ_DEPTH ? set->queue_depth : BLKDEV_DEFAULT_RQ_DEPTH;
    q->nr_requests = 2 * depth;
    int ret = 0;
    if (blk_mq_is_shared_tags(set->flags)) {
        q->sched_shared_tags = blk_mq_alloc_map_and_rqs(set, ~0u, BLK_MQ_SCHED_SHARED_DEPTH);
        if (!q->sched_shared_tags)
            return -ENOMEM;
        blk_mq_tag_update_sched_shared_tags(q);
    }
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (blk_mq_is_shared_tags(set->flags)) {
            hctx->sched_tags = q->sched_shared_tags;
            continue;
        }
        hctx->sched_tags = blk_mq_alloc_map_and_rqs(set, i, q->nr_requests);
        if (!hctx->sched_tags) {
            ret = -ENOMEM;
            goto err_free_map_and_rqs;
        }
    }
    // If this fails, the error path frees requests and tag maps but puts no kobject, so the
    // callback has to release an instance it has already allocated.
    ret = e->ops.init_sched(q, e);
    if (ret)
        goto err_free_map_and_rqs;
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (e->ops.init_hctx) {
            ret = e->ops.init_hctx(hctx, i);
            if (ret) {
                // init_sched has succeeded by now, so the instance must be undone as well.
                // blk_mq_exit_sched covers the hctxs already set up and frees the tag maps, which
                // is why the requests go before it.
                elevator_queue* eq = queue_elevator(q);
                blk_mq_sched_free_rqs(q);
                blk_mq_exit_sched(q, eq);
                kobject_put(&eq->kobj);
                return ret;
            }
        }
    }
    return 0;
err_free_map_and_rqs:
    blk_mq_sched_free_rqs(q);
    blk_mq_sched_tags_teardown(q);
    q->elevator = nullptr;
    return ret;
}

// Leaves the maps themselves to blk_mq_sched_tags_teardown. An hctx without a map is skipped, so
// this also works after an allocation that failed halfway. ~0u is the index the shared map was
// allocated with.
void blk_mq_sched_free_rqs(request_queue* q)
{
    if (blk_mq_is_shared_tags(q->tag_set->flags)) {
        if (q->sched_shared_tags)
            blk_mq_free_rqs(q->tag_set, q->sched_shared_tags, ~0u);
        return;
    }
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        if (hctx->sched_tags)
            blk_mq_free_rqs(q->tag_set, hctx->sched_tags, i);
    }
}

void blk_mq_exit_sched(request_queue* q, elevator_queue* e)
{
    for (unsigned int i = 0; i < q->nr_hw_queues; ++i) {
        blk_mq_hw_ctx* hctx = q->hctx_table[i];
        // A null sched_data means there is nothing to undo for this hctx, as after an init_hctx
        // failure on an earlier one. Clearing it keeps exit_hctx from running twice.
        if (e->type->ops.exit_hctx && hctx->sched_data) {
            e->type->ops.exit_hctx(hctx, i);
            hctx->sched_data = nullptr;
        }
    }
    if (e->type->ops.exit_sched)
        e->type->ops.exit_sched(e);
    blk_mq_sched_tags_teardown(q);
    q->elevator = nullptr;
}

bool blk_mq_sched_try_insert_merge(request_queue* q, request* rq, list_head* free)
{
    return rq_mergeable(rq) && elv_attempt_insert_merge(q, rq, free);
}

// ---- Attaching and detaching ----

void elevator_init_mq(request_queue* q)
{
    if (!q->mq_ops || (q->tag_set->flags & BLK_MQ_F_NO_SCHED))
        return;
    // This path creates no sysfs directory and does not quiesce the queue, so it is meant for a
    // queue that is not registered yet.
    WARN_ON_ONCE(test_bit(QF_REGISTERED, &q->queue_flags));
    if (q->elevator)
        return;
    elevator_type* e = nullptr;
    {
        spin_guard guard(&elv_list_lock);
        // With required features, the first registered type that offers them all is taken, so
        // registration order decides. Otherwise mq-deadline is the default, but only for one
        // hardware queue or shared tags; a queue with several separate tag sets starts without a
        // scheduler.
        if (q->required_elevator_features) {
            elevator_type* t;
            list_for_each_entry(t, &elv_list, list) {
                if (elv_support_features(q, t)) {
                    e = t;
                    break;
                }
            }
        } else if (!(q->tag_set->flags & BLK_MQ_F_NO_SCHED_BY_DEFAULT) &&
                   (q->nr_hw_queues == 1 || blk_mq_is_shared_tags(q->tag_set->flags))) {
            e = __elevator_find("mq-deadline");
            if (e && !elv_support_features(q, e))
                e = nullptr;
        }
        if (e && !elevator_tryget(e))
            e = nullptr;
    }
    if (!e)
        return;
    // Freezing waits for requests in flight, so none holds a tag while the tags change.
    blk_mq_freeze_queue(q);
    blk_mq_cancel_work_sync(q);
    int err = blk_mq_init_sched(q, e);
    blk_mq_unfreeze_queue(q);
    if (err)
        pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
    // The instance has its own module reference, so the one from elevator_tryget is dropped
    // whether or not the setup worked, after the warning has read the name.
    elevator_put(e);
}

// The caller keeps its reference on new_e and drops it afterwards. On an error the queue does not
// go back to the old scheduler, which is already gone.
int elevator_switch(request_queue* q, elevator_type* new_e)
{
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = 0;
    if (q->elevator) {
        // The old directory must go before the new one is added, as both are called iosched under
        // the same parent.
        elv_unregister_queue(q);
        elevator_exit_locked(q);
    }
    ret = blk_mq_init_sched(q, new_e);
    if (!ret) {
        ret = elv_register_queue(q, true);
        if (ret)
            elevator_exit_locked(q);
    }
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    if (ret)
        pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", new_e->elevator_name);
    return ret;
}

void elevator_disable(request_queue* q)
{
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    elv_unregister_queue(q);
    elevator_exit_locked(q);
    blk_queue_flag_clear(QF_SQ_SCHED, q);
    q->elevator = nullptr;
    // Without a scheduler the driver's own tags are the limit, not the doubled value set by
    // blk_mq_init_sched.
    q->nr_requests = q->tag_set->queue_depth;
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
}

void elevator_exit(request_queue* q)
{
    if (q->elevator)
        elevator_exit_locked(q);
}

int elv_register_queue(request_queue* q, bool uevent)
{
    elevator_queue* e = queue_elevator(q);
    // A queue without a "queue" directory (no disk, or one not added) keeps
    // its instance out of sysfs.
    if (!q->disk || !kobject_in_sysfs(&q->disk->queue_kobj))
        return 0;
    int error = kobject_add(&e->kobj, &q->disk->queue_kobj, "iosched");
    if (!error) {
        // An attribute file that cannot be created ends the loop but does not fail the
        // registration. The table ends at an entry with a null name.
        if (const elv_fs_entry* attr = e->type->elevator_attrs) {
            for (; attr->attr.name; ++attr)
                if (sysfs_create_file(&e->kobj, &attr->attr))
                    break;
        }
        if (uevent)
            kobject_uevent(&e->kobj, KOBJ_ADD);
        // Tells elv_unregister_queue that there is a directory to remove; an instance kept out of
        // sysfs does not get this bit.
        set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
    }
    return error;
}

// Clearing the bit while testing it makes a repeated call, or one for an instance without a
// directory, do nothing. kobject_del only removes the directory; the reference is dropped in
// elevator_exit_locked.
void elv_unregister_queue(request_queue* q)
{
    elevator_queue* e = queue_elevator(q);
    if (e && test_and_clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) {
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
    }
}

// Puts the current choice in brackets, as in "none [mq-deadline]". Other types are listed only if
// they offer the features the queue requires.
ssize_t elv_iosched_show(request_queue* q, char* name)
{
    if (!q->mq_ops || (q->tag_set->flags & BLK_MQ_F_NO_SCHED))
        return snprintf(name, PAGE_SIZE, "none\n");
    elevator_queue* eq = queue_elevator(q);
    int len = snprintf(name, PAGE_SIZE, eq ? "none " : "[none] ");
    spin_guard guard(&elv_list_lock);
    elevator_type* e;
    list_for_each_entry(e, &elv_list, list) {
        if (eq && e == eq->type)
            len += snprintf(name + len, PAGE_SIZE - size_t(len), "[%s] ", e->elevator_name);
        else if (elv_support_features(q, e))
            len += snprintf(name + len, PAGE_SIZE - size_t(len), "%s ", e->elevator_name);
    }
    len += snprintf(name + len, PAGE_SIZE - size_t(len), "\n");
    return len;
}

ssize_t elv_iosched_store(request_queue* q, const char* buf, size_t count)
{
    // A queue that cannot have a scheduler accepts a write and ignores it.
    if (!q->mq_ops || (q->tag_set->flags & BLK_MQ_F_NO_SCHED))
        return ssize_t(count);
    char elevator_name[ELV_NAME_MAX];
    // Keeps at most 15 characters and cuts longer input without an error. strim then removes the
    // newline that echo adds.
    strscpy(elevator_name, buf, sizeof(elevator_name));
    const char* name = strim(elevator_name);
    if (!test_bit(QF_REGISTERED, &q->queue_flags))
        return -ENOENT;
    // Only four characters are compared, so a word that merely begins with none also removes the
    // scheduler.
    if (!strncmp(name, "none", 4)) {
        if (q->elevator)
            elevator_disable(q);
        return ssize_t(count);
    }
    if (elevator_queue* eq = queue_elevator(q); eq && elevator_match(eq->type, name))
        return ssize_t(count);
    elevator_type* e = elevator_find_get(q, name);
    if (!e) {
        // The scheduler may be in a module that registers itself when loaded. The second lookup
        // shows whether that worked, so the result of request_module is not needed.
        request_module("%s-iosched", name);
        e = elevator_find_get(q, name);
        if (!e)
            return -EINVAL;
    }
    int ret = elevator_switch(q, e);
    elevator_put(e);
    return ret ? ret : ssize_t(count);
}

namespace {

int elevator_setup(char*)
{
    // Returning 1 marks the option as handled, so it is not passed on to init.
    pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
            "Please use sysfs to set IO scheduler for individual devices.\n");
    return 1;
}
__setup("elevator=", elevator_setup);

}  // namespace

// ---- Merging ----

bool elv_bio_merge_ok(request* rq, bio* b)
{
    // The generic rules come first; allow_merge can then refuse a merge but cannot permit one they
    // forbid.
    if (!blk_rq_merge_ok(rq, b))
        return false;
    elevator_queue* e = queue_elevator(rq->queue);
    if (e && e->type->ops.allow_merge)
        return e->type->ops.allow_merge(rq->queue, rq, b);
    return true;
}

// The hash knows only end sectors, so a front merge can come only from last_merge or from the
// request_merge hook, which gets req to fill in.
elv_merge_kind elv_merge(request_queue* q, request** req, bio* b)
{
    elevator_queue* e = queue_elevator(q);
    if (test_bit(QF_NOMERGES, &q->queue_flags) || (b->opf & OPF_NOMERGE_FLAGS))
        return ELEVATOR_NO_MERGE;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
        elv_merge_kind ret = blk_try_merge(q->last_merge, b);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }
    // QF_NOXMERGES keeps the cheap try at last_merge and skips the hash and the scheduler's
    // lookup.
    if (test_bit(QF_NOXMERGES, &q->queue_flags))
        return ELEVATOR_NO_MERGE;
    request* rq = elv_rqhash_find(q, b->iter.sector);
    if (rq && elv_bio_merge_ok(rq, b)) {
        *req = rq;
        if (blk_discard_mergable(rq))
            return ELEVATOR_DISCARD_MERGE;
        return ELEVATOR_BACK_MERGE;
    }
    if (e && e->type->ops.request_merge)
        return elv_merge_kind(e->type->ops.request_merge(q, req, b));
    return ELEVATOR_NO_MERGE;
}

bool elv_attempt_insert_merge(request_queue* q, request* rq, list_head* free)
{
    // True means that rq was absorbed by a queued request and must not be inserted. Absorbed
    // requests collect on free for the caller to release.
    if (test_bit(QF_NOMERGES, &q->queue_flags))
        return false;
    if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq)) {
        list_add(&rq->queuelist, free);
        return true;
    }
    if (test_bit(QF_NOXMERGES, &q->queue_flags))
        return false;
    bool ret = false;
    // Chains of back merges collapse into one request.
    for (;;) {
        // Looks for a request that ends where rq starts. If rq covers 16 to 24 and joins 8 to 16,
        // the next round looks for an end at 8; finding 0 to 8 leaves one request from 0 to 24.
        request* lrq = elv_rqhash_find(q, blk_rq_pos(rq));
        if (!lrq || !blk_attempt_req_merge(q, lrq, rq))
            break;
        list_add(&rq->queuelist, free);
        ret = true;
        rq = lrq;
    }
    return ret;
}

void elv_merged_request(request_queue* q, request* rq, elv_merge_kind type)
{
    elevator_queue* e = queue_elevator(q);
    if (e->type->ops.request_merged)
        e->type->ops.request_merged(q, rq, type);
    // A back merge moves the end sector, which is the hash key. A front merge moves only the
    // start, so the entry stays in the right bucket.
    if (type == ELEVATOR_BACK_MERGE)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

// rq has taken over next, so its end has moved and it must be hashed again. Taking next out of the
// scheduler's own structures is left to requests_merged.
void elv_merge_requests(request_queue* q, request* rq, request* next)
{
    elevator_queue* e = queue_elevator(q);
    if (!e)
        return;
    if (e->type->ops.requests_merged)
        e->type->ops.requests_merged(q, rq, next);
    elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

request* elv_latter_request(request_queue* q, request* rq)
{
    elevator_queue* e = queue_elevator(q);
    if (e && e->type->ops.next_request)
        return e->type->ops.next_request(q, rq);
    return nullptr;
}

request* elv_former_request(request_queue* q, request* rq)
{
    elevator_queue* e = queue_elevator(q);
    if (e && e->type->ops.former_request)
        return e->type->ops.former_request(q, rq);
    return nullptr;
}

// ---- The back-merge hash ----

void elv_rqhash_del(request_queue*, request* rq)
{
    // The flag test makes this harmless for a request that is not in the hash.
    if (rq->rq_flags & RQF_HASHED)
        __elv_rqhash_del(rq);
}

void elv_rqhash_add(request_queue* q, request* rq)
{
    elevator_queue* e = queue_elevator(q);
    // Linking a request twice would corrupt the chain. The bucket depends on the current end, so a
    // request whose end changes needs elv_rqhash_reposition.
    BUG_ON(rq->rq_flags & RQF_HASHED);
    hlist_add_head(&rq->hash, &e->hash[hash_bucket(rq_hash_key(rq))]);
    rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_reposition(request_queue* q, request* rq)
{
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

// Needs an attached scheduler, since the table is part of its instance. The walk also unlinks
// requests that can no longer be merged, so next is saved before the entry is touched.
request* elv_rqhash_find(request_queue* q, u64 offset)
{
    elevator_queue* e = queue_elevator(q);
    hlist_node* next;
    for (hlist_node* pos = e->hash[hash_bucket(offset)].first; pos; pos = next) {
        next = pos->next;
        request* rq = container_of(pos, request, hash);
        BUG_ON(!(rq->rq_flags & RQF_HASHED));
        if (!rq_hash_mergeable(rq)) {
            __elv_rqhash_del(rq);
            continue;
        }
        // Different end sectors can share a bucket, so the full 64-bit sector is compared here.
        if (blk_rq_pos(rq) + blk_rq_sectors(rq) == offset)
            return rq;
    }
    return nullptr;
}

// ---- The sort tree ----

void elv_rb_add(rb_root* root, request* rq)
{
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        request* r = rb_entry_rq(parent);
        // Equal start sectors go to the right, so a duplicate is placed after those already there
        // and is not rejected.
        if (blk_rq_pos(rq) < blk_rq_pos(r))
            p = &(*p)->left;
        else
            p = &(*p)->right;
    }
    rb_link_node(&rq->rb, parent, p);
    rb_insert_color(&rq->rb, root);
}

void elv_rb_del(rb_root* root, request* rq)
{
    // A cleared node counts as outside the tree, so deleting twice stops here instead of damaging
    // the tree. For the same reason the node is cleared after the erase.
    BUG_ON(RB_EMPTY_NODE(&rq->rb));
    rb_erase(&rq->rb, root);
    RB_CLEAR_NODE(&rq->rb);
}

// Matches the start sector only: a request from 100 to 108 is found by 100 but not by 104.
request* elv_rb_find(rb_root* root, u64 sector)
{
    rb_node* n = root->rb_node;
    while (n) {
        request* rq = rb_entry_rq(n);
        if (sector < blk_rq_pos(rq))
            n = n->left;
        else if (sector > blk_rq_pos(rq))
            n = n->right;
        else
            return rq;
    }
    return nullptr;
}

// The neighbour comes from the node alone, so rq must be in a tree; the first request there has no
// former one and gives null.
request* elv_rb_former_request(request_queue*, request* rq) { return rb_entry_rq(rb_prev(&rq->rb)); }

request* elv_rb_latter_request(request_queue*, request* rq) { return rb_entry_rq(rb_next(&rq->rb)); }

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(blk_mq_sched_try_insert_merge);
EXPORT_SYMBOL(elevator_alloc);
EXPORT_SYMBOL(elv_attempt_insert_merge);
EXPORT_SYMBOL(elv_bio_merge_ok);
EXPORT_SYMBOL(elv_former_request);
EXPORT_SYMBOL(elv_latter_request);
EXPORT_SYMBOL(elv_merge);
EXPORT_SYMBOL(elv_merge_requests);
EXPORT_SYMBOL(elv_merged_request);
EXPORT_SYMBOL(elv_rb_add);
EXPORT_SYMBOL(elv_rb_del);
EXPORT_SYMBOL(elv_rb_find);
EXPORT_SYMBOL(elv_rb_former_request);
EXPORT_SYMBOL(elv_rb_latter_request);
EXPORT_SYMBOL(elv_register);
EXPORT_SYMBOL(elv_rqhash_add);
EXPORT_SYMBOL(elv_rqhash_del);
EXPORT_SYMBOL(elv_rqhash_find);
EXPORT_SYMBOL(elv_unregister);

}  // namespace orvek
