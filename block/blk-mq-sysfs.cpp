// The "mq" directory of a multi-queue disk: one directory per mapped
// hardware context ("nr_tags", "nr_reserved_tags", "cpu_list") holding one
// "cpu%u" directory per software context it serves; and the kobjects that
// own the contexts' memory.
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"

namespace orvek {

namespace {

// Ties the life of a queue's context memory to kobject reference counts and publishes the mapped
// contexts in sysfs. Setup takes one "mq" reference per software context, so the block holding
// them is freed only after the context objects and the queue's own reference are put. Registration
// adds "mq", then each hardware context with its software contexts below it, and unwinds in
// reverse order on failure. mq_sysfs_init_done, under sysfs_dir_lock, tells the calls that remove
// and restore the context directories whether "mq" is in place.
void blk_mq_sysfs_release(kobject* kobj)
{
    auto* ctxs = container_of(kobj, blk_mq_ctxs, kobj);
    kfree(ctxs->queue_ctx);
    kfree(ctxs);
}

// A software context's object holds a reference on "mq", whose release
// frees the contexts.
void blk_mq_ctx_sysfs_release(kobject* kobj)
{
    auto* ctx = container_of(kobj, blk_mq_ctx, kobj);
    kobject_put(&ctx->ctxs->kobj);
}

// Runs when the last reference on the object is put. The members go first, since they are reached
// through hctx.
void blk_mq_hw_sysfs_release(kobject* kobj)
{
    auto* hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
    blk_free_flush_queue(hctx->flush_queue);
    sbitmap_free(&hctx->ctx_map);
    kfree(hctx->ctxs);
    kfree(hctx);
}

// Pairs an attribute with a typed show function. attr is embedded so that blk_mq_hw_sysfs_show can
// get from the attribute pointer back to the whole entry.
struct blk_mq_hw_ctx_sysfs_entry {
    attribute attr;
    ssize_t (*show)(blk_mq_hw_ctx* hctx, char* page);
};

ssize_t blk_mq_hw_sysfs_show(kobject* kobj, attribute* attr, char* page)
{
    auto* entry = container_of(attr, blk_mq_hw_ctx_sysfs_entry, attr);
    auto* hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
    if (!entry->show)
        return -EIO;
    request_queue* q = hctx->queue;
    // Held until show returns, so reads of one queue's context attributes run one at a time.
    mutex_guard g(&q->sysfs_lock);
    return entry->show(hctx, page);
}

ssize_t blk_mq_hw_sysfs_nr_tags_show(blk_mq_hw_ctx* hctx, char* page)
{
    return sprintf(page, "%u\n", hctx->tags->nr_tags);
}

ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(blk_mq_hw_ctx* hctx, char* page)
{
    return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

// The CPUs the context serves (those of its software contexts).
ssize_t blk_mq_hw_sysfs_cpus_show(blk_mq_hw_ctx* hctx, char* page)
{
    // One byte is kept back so that the newline and its terminating zero still fit after a full
    // list. CPUs 0, 4 and 12 give "0,4,12" and the newline, and 7 is returned.
    const size_t size = PAGE_SIZE - 1;
    size_t pos = 0;
    bool first = true;
    for (unsigned i = 0; i < hctx->nr_ctx; ++i) {
        int ret = snprintf(page + pos, size - pos, first ? "%u" : ",%u", hctx->ctxs[i]->cpu);
        // snprintf returns the length it wanted, so a value at or above the room left means the
        // number was cut. pos stays put then, and the newline below overwrites the partial text:
        // the list ends at its last whole number.
        if (ret < 0 || size_t(ret) >= size - pos)
            break;
        pos += size_t(ret);
        first = false;
    }
    int ret = snprintf(page + pos, size + 1 - pos, "\n");
    return ssize_t(pos) + ret;
}

blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_tags = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_reserved_tags = {{"nr_reserved_tags", 0444},
                                                              blk_mq_hw_sysfs_nr_reserved_tags_show};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_cpus = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show};

attribute* default_hw_ctx_attrs[] = {
    &blk_mq_hw_sysfs_nr_tags.attr,
    &blk_mq_hw_sysfs_nr_reserved_tags.attr,
    &blk_mq_hw_sysfs_cpus.attr,
    nullptr,
};
attribute_group default_hw_ctx_group = {.attrs = default_hw_ctx_attrs};
const attribute_group* default_hw_ctx_groups[] = {&default_hw_ctx_group, nullptr};

const sysfs_ops blk_mq_hw_sysfs_ops = {.show = blk_mq_hw_sysfs_show};

const kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release};
const kobj_type blk_mq_ctx_ktype = {.release = blk_mq_ctx_sysfs_release};
const kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_hw_sysfs_release,
    .sysfs_ops = &blk_mq_hw_sysfs_ops,
    .default_groups = default_hw_ctx_groups,
};

// Removes the software contexts' directories before their parent. Each removal is tested first, so
// this also works on a context that was registered only in part, which is how blk_mq_register_hctx
// undoes a failure.
void blk_mq_unregister_hctx(blk_mq_hw_ctx* hctx)
{
    if (!hctx->nr_ctx)
        return;
    for (unsigned i = 0; i < hctx->nr_ctx; ++i) {
        blk_mq_ctx* ctx = hctx->ctxs[i];
        // A context serving several map types has one directory, below
        // the first context that registered it.
        if (kobject_in_sysfs(&ctx->kobj) && ctx->kobj.parent == &hctx->kobj)
            kobject_del(&ctx->kobj);
    }
    if (kobject_in_sysfs(&hctx->kobj))
        kobject_del(&hctx->kobj);
}

// On an error nothing of this context stays registered, so a caller has only the contexts before
// it to unwind. An unmapped context gets no directory and counts as success.
int blk_mq_register_hctx(blk_mq_hw_ctx* hctx)
{
    request_queue* q = hctx->queue;
    if (!hctx->nr_ctx)
        return 0;
    int ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    for (unsigned i = 0; i < hctx->nr_ctx; ++i) {
        blk_mq_ctx* ctx = hctx->ctxs[i];
        if (kobject_in_sysfs(&ctx->kobj))
            continue;
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret) {
            blk_mq_unregister_hctx(hctx);
            return ret;
        }
    }
    return 0;
}

}  // namespace

// From here on the context belongs to its reference count: it is given up with kobject_put, and
// the type's release frees it.
void blk_mq_hctx_kobj_init(blk_mq_hw_ctx* hctx) { kobject_init(&hctx->kobj, &blk_mq_hw_ktype); }

void blk_mq_sysfs_init(request_queue* q)
{
    kobject_init(q->mq_kobj, &blk_mq_ktype);
    for (unsigned cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu) {
        blk_mq_ctx* ctx = &q->queue_ctx[cpu];
        // Dropped again by blk_mq_ctx_sysfs_release. With 4 possible CPUs "mq" ends up with 5
        // references, its initial one and 4 for the contexts.
        kobject_get(q->mq_kobj);
        kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
    }
}

void blk_mq_sysfs_deinit(request_queue* q)
{
    for (unsigned cpu = 0; cpu < NR_POSSIBLE_CPUS; ++cpu)
        kobject_put(&q->queue_ctx[cpu].kobj);
    kobject* mq = q->mq_kobj;
    // The queue's pointers are cleared before the last put, because that put may free both the
    // object and the contexts.
    q->mq_kobj = nullptr;
    q->queue_ctx = nullptr;
    kobject_put(mq);
}

int blk_mq_sysfs_register(gendisk* disk)
{
    request_queue* q = disk->queue;
    mutex_assert_held(&q->sysfs_dir_lock);
    int ret = kobject_add(q->mq_kobj, &disk_to_dev(disk)->kobj, "mq");
    if (ret < 0)
        return ret;
    kobject_uevent(q->mq_kobj, KOBJ_ADD);
    unsigned i = 0;
    for (; i < q->nr_hw_queues; ++i) {
        ret = blk_mq_register_hctx(q->hctx_table[i]);
        if (ret)
            break;
    }
    if (ret) {
        // The context that failed has cleaned up after itself, so unwinding starts one below it:
        // if context 2 fails, 1 and 0 are removed.
        while (i--)
            blk_mq_unregister_hctx(q->hctx_table[i]);
        kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
        kobject_del(q->mq_kobj);
        return ret;
    }
    q->mq_sysfs_init_done = true;
    return 0;
}

void blk_mq_sysfs_unregister(gendisk* disk)
{
    request_queue* q = disk->queue;
    mutex_assert_held(&q->sysfs_dir_lock);
    // The directories inside "mq" go before "mq" itself.
    for (unsigned i = 0; i < q->nr_hw_queues; ++i)
        blk_mq_unregister_hctx(q->hctx_table[i]);
    kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
    kobject_del(q->mq_kobj);
    q->mq_sysfs_init_done = false;
}

// Takes the context directories down but leaves "mq" and its flag, so that
// blk_mq_sysfs_register_hctxs can put them back. It takes sysfs_dir_lock itself, so the caller
// must not hold it.
void blk_mq_sysfs_unregister_hctxs(request_queue* q)
{
    mutex_guard g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_init_done)
        return;
    for (unsigned i = 0; i < q->nr_hw_queues; ++i)
        blk_mq_unregister_hctx(q->hctx_table[i]);
}

int blk_mq_sysfs_register_hctxs(request_queue* q)
{
    mutex_guard g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_init_done)
        return 0;
    for (unsigned i = 0; i < q->nr_hw_queues; ++i) {
        int ret = blk_mq_register_hctx(q->hctx_table[i]);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace orvek
