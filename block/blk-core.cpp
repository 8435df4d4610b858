// Bio submission: the checks against the device, the per-task lists that
// turn stacked submission into a loop (lowest device first), entering a
// queue against a freeze; request queues and their lifetime; plugs; I/O
// accounting; the status and operation-name tables; "kblockd".
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/ioprio.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "blk-mq.h"
#include "blk-stat.h"
#include "blk.h"

namespace orvek {

// Takes bios from callers, checks them against their device and passes them to a driver's
// submit_bio hook or to the multiqueue code. submit_bio adds counting and a priority,
// submit_bio_noacct checks and remaps, and submit_bio_noacct_nocheck either starts a submission
// loop or, inside a running one, appends to the list in current->bio_list. A queue's usage counter
// admits work and lets a freeze wait for it to drain, while its separate refs count decides when
// the queue is freed. Plugs hold work back per task until it is flushed.
workqueue* kblockd_workqueue;
kmem_cache* blk_requestq_cachep;

// ---- Status and operation names ----------------------------------------------

namespace {

struct status_row {
    int errno_;
    const char* name;
};

constexpr status_row blk_errors[] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "reservation conflict"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
    {-EBUSY, "device resource"},
    {0, nullptr},  // the zone-resource code has no row of its own
    {-ETOOMANYREFS, "open zones exceeded"},
    {-EOVERFLOW, "active zones exceeded"},
    {-ENODEV, "device offline"},
    {-ETIME, "duration limit exceeded"},
};
// The table is indexed by status code, so a new code needs a row at its own position. The
// assertion catches a wrong row count but not a wrong order.
static_assert(sizeof(blk_errors) / sizeof(blk_errors[0]) == STATUS_DURATION_LIMIT + 1);

// Indexed by operation code; codes without a name are null.
constexpr const char* blk_op_name[REQ_OP_LAST] = {
    "READ",       "WRITE",       "FLUSH",      "DISCARD",    nullptr, "SECURE_ERASE", nullptr, "ZONE_APPEND",
    nullptr,      "WRITE_ZEROES", nullptr,     "ZONE_OPEN",  nullptr, "ZONE_CLOSE",   nullptr, "ZONE_FINISH",
    nullptr,      "ZONE_RESET",  nullptr,      "ZONE_RESET_ALL", nullptr, nullptr,    nullptr, nullptr,
    nullptr,      nullptr,       nullptr,      nullptr,      nullptr, nullptr,        nullptr, nullptr,
    nullptr,      nullptr,       "DRV_IN",     "DRV_OUT",
};
static_assert(REQ_OP_DRV_OUT == 35 && REQ_OP_ZONE_RESET_ALL == 19);

}  // namespace

int blk_status_to_errno(blk_status status)
{
    if (WARN_ON_ONCE(unsigned(status) >= sizeof(blk_errors) / sizeof(blk_errors[0])))
        return -EIO;
    return blk_errors[status].errno_;
}

const char* blk_status_to_str(blk_status status)
{
    if (WARN_ON_ONCE(unsigned(status) >= sizeof(blk_errors) / sizeof(blk_errors[0])))
        return "<null>";
    return blk_errors[status].name;
}

blk_status errno_to_blk_status(int err)
{
    if (!err)
        return STATUS_OK;
    // Row 0 is skipped because zero was handled above, and the other zero entry cannot match an
    // err that is not zero. An error without a row turns into STATUS_IO_ERROR.
    for (unsigned s = 1; s < sizeof(blk_errors) / sizeof(blk_errors[0]); ++s)
        if (blk_errors[s].errno_ == err)
            return blk_status(s);
    return STATUS_IO_ERROR;
}

const char* blk_op_str(blk_opf_t op)
{
    // Expects the bare operation code. If flag bits are still set the value lies beyond the table
    // and the result is "UNKNOWN".
    if (op < REQ_OP_LAST && blk_op_name[op])
        return blk_op_name[op];
    return "UNKNOWN";
}

// ---- Queues -------------------------------------------------------------------

namespace {

DEFINE_IDA(blk_queue_ida);

// Runs when the last usage reference is gone, which can happen only after the counter was killed
// by a freeze. It wakes whoever waits on mq_freeze_wq for the queue to drain.
void blk_queue_usage_counter_release(percpu_ref* ref)
{
    request_queue* q = container_of(ref, request_queue, usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_rq_timed_out_timer(timer* t)
{
    request_queue* q = container_of(t, request_queue, timeout);
    // A timer callback may not sleep, so the handling is passed on to the kblockd workqueue.
    kblockd_schedule_work(&q->timeout_work);
}

void blk_timeout_work(work_struct*) {}

// Runs after an RCU grace period. blk_try_enter_queue touches the usage counter inside an RCU read
// section, so the counter and the queue must last until such readers have left.
void blk_free_queue_rcu(rcu_head* head)
{
    request_queue* q = container_of(head, request_queue, rcu_head_);
    percpu_ref_exit(&q->usage_counter);
    blk_free_queue_stats(queue_stats(q));
    kmem_cache_free(blk_requestq_cachep, q);
}

// A live reference on the usage counter; a pm-only queue admits only
// power-management callers.
bool blk_try_enter_queue(request_queue* q, bool pm)
{
    rcu_read_guard rcu;
    // The reference is taken before pm_only is read. In the other order, the queue could turn
    // pm-only between the check and the tryget, and an ordinary caller would slip in. A caller
    // that is turned away gives its reference back.
    bool ok = percpu_ref_tryget_live(&q->usage_counter);
    if (ok && atomic_read(&q->pm_only) && !pm) {
        percpu_ref_put(&q->usage_counter);
        ok = false;
    }
    return ok;
}

}  // namespace

// Returns a queue with one reference, owned by the caller, or null. The memory arrives zeroed, so
// fields not set here, mq_ops and queue_flags among them, start out empty. A later failure undoes
// the earlier steps by hand, so a new step that can fail must extend that cleanup.
request_queue* blk_alloc_queue(int node)
{
    auto* q = static_cast<request_queue*>(kmem_cache_alloc(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO));
    if (!q)
        return nullptr;
    q->last_merge = nullptr;
    q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
    if (q->id < 0) {
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    q->node = node;
    atomic_set(&q->pm_only, 0);
    timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
    INIT_WORK(&q->timeout_work, blk_timeout_work);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->unused_hctx_list);
    refcount_set(&q->refs, 1);
    __mutex_init(&q->debugfs_mutex, "&q->debugfs_mutex", nullptr);
    __mutex_init(&q->sysfs_lock, "&q->sysfs_lock", nullptr);
    __mutex_init(&q->sysfs_dir_lock, "&q->sysfs_dir_lock", nullptr);
    __mutex_init(&q->rq_qos_mutex, "&q->rq_qos_mutex", nullptr);
    __init_waitqueue_head(&q->mq_freeze_wq, "&q->mq_freeze_wq", nullptr);
    __mutex_init(&q->mq_freeze_lock, "&q->mq_freeze_lock", nullptr);
    q->stats = blk_alloc_queue_stats();
    // The counter starts in atomic mode, where a count of zero is noticed at once.
    if (!q->stats ||
        percpu_ref_init(&q->usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL)) {
        blk_free_queue_stats(queue_stats(q));
        ida_free(&blk_queue_ida, unsigned(q->id));
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    blk_set_default_limits(&q->limits);
    q->nr_requests = 128;
    return q;
}

// The caller must already be sure the queue exists, since the flag is read from the queue itself.
// A dying queue gives out no new references, so teardown can come to an end.
bool blk_get_queue(request_queue* q)
{
    if (test_bit(QF_DYING, &q->queue_flags))
        return false;
    refcount_inc(&q->refs);
    return true;
}

void blk_put_queue(request_queue* q)
{
    if (!refcount_dec_and_test(&q->refs))
        return;
    if (q->mq_ops)
        blk_mq_release(q);
    ida_free(&blk_queue_ida, unsigned(q->id));
    // The id is returned right away and may be reused by a new queue while this one's memory still
    // waits for the grace period.
    call_rcu(&q->rcu_head_, blk_free_queue_rcu);
}

// Returns 0 with a usage reference that blk_queue_exit must drop, -EAGAIN when the caller may not
// wait, or -ENODEV when the queue is dying. Waking up grants nothing: another freeze may have
// begun in the meantime, so the loop has to win the reference again.
int blk_queue_enter(request_queue* q, unsigned flags)
{
    bool pm = flags & BLK_MQ_REQ_PM;
    while (!blk_try_enter_queue(q, pm)) {
        if (flags & BLK_MQ_REQ_NOWAIT)
            return -EAGAIN;
        wait_event(q->mq_freeze_wq, (!q->mq_freeze_depth && (pm || !atomic_read(&q->pm_only))) ||
                                        test_bit(QF_DYING, &q->queue_flags));
        if (test_bit(QF_DYING, &q->queue_flags))
            return -ENODEV;
    }
    return 0;
}

void blk_queue_exit(request_queue* q) { percpu_ref_put(&q->usage_counter); }

// Slow path of bio_queue_enter: waits for the queue to thaw, or ends the
// bio when it may not wait or the disk is gone.
int __bio_queue_enter(request_queue* q, bio* b)
{
    gendisk* disk = b->bdev->bd_disk;
    do {
        if (b->opf & OPF_NOWAIT) {
            if (test_bit(GD_DEAD, &disk->state))
                goto dead;
            b->status = STATUS_AGAIN;
            // Being refused without waiting is an expected result for such a caller, so the bio is
            // marked quiet before it ends.
            bio_set_flag(b, BIOF_QUIET);
            bio_endio(b);
            return -EAGAIN;
        }
        // A pm-only queue holds the bio back until it ends too: the wait
        // would otherwise end at once and the loop spin.
        wait_event(q->mq_freeze_wq,
                   (!q->mq_freeze_depth && !atomic_read(&q->pm_only)) || test_bit(GD_DEAD, &disk->state));
        if (test_bit(GD_DEAD, &disk->state))
            goto dead;
    } while (!blk_try_enter_queue(q, false));
    return 0;
dead:
    bio_io_error(b);
    return -ENODEV;
}

// On 0 the caller holds a usage reference. On an error the bio has already been ended and may be
// gone, so the caller must not touch it or end it again.
int bio_queue_enter(bio* b)
{
    request_queue* q = bdev_get_queue(b->bdev);
    if (blk_try_enter_queue(q, false))
        return 0;
    return __bio_queue_enter(q, b);
}

void blk_queue_start_drain(request_queue* q)
{
    // A queue being torn down is frozen, and everything that waits to
    // enter it wakes to see it dying.
    blk_freeze_queue_start(q);
    if (q->mq_ops)
        blk_mq_wake_waiters(q);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_sync_queue(request_queue* q)
{
    // The timer goes first because its callback queues timeout_work. Cancelling the work first
    // would let a late timer queue it again.
    timer_delete_sync(&q->timeout);
    cancel_work_sync(&q->timeout_work);
}

// This is a count and not a flag, so overlapping callers can each set it, and the queue opens
// again to ordinary users when the last one clears it.
void blk_set_pm_only(request_queue* q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(request_queue* q)
{
    int pm_only = atomic_dec_return(&q->pm_only);
    WARN_ON_ONCE(pm_only < 0);
    // Tasks in blk_queue_enter and __bio_queue_enter sleep on a condition that includes pm_only,
    // and they would stay asleep without this wake-up.
    if (pm_only == 0)
        wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_flag_set(unsigned flag, request_queue* q) { set_bit(flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned flag, request_queue* q) { clear_bit(flag, &q->queue_flags); }
bool blk_queue_flag_test_and_set(unsigned flag, request_queue* q) { return test_and_set_bit(flag, &q->queue_flags); }

int blk_lld_busy(request_queue* q)
{
    if (q->mq_ops && q->mq_ops->busy)
        return q->mq_ops->busy(q);
    return 0;
}

bool kblockd_schedule_work(work_struct* work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay)
{
    return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule() { io_schedule(); }

// ---- Submission ---------------------------------------------------------------

namespace {

void __submit_bio(bio* b)
{
    if (!b->bdev->bd_has_submit_bio) {
        blk_mq_submit_bio(b);
        return;
    }
    gendisk* disk = b->bdev->bd_disk;
    if (bio_queue_enter(b) == 0) {
        // The queue is read before the hook runs, because the hook may complete and free the bio.
        // The usage reference covers just the hook call, so a freeze waits for the hook to return.
        request_queue* q = disk->queue;
        disk->fops->submit_bio(b);
        blk_queue_exit(q);
    }
}

// Bio-based devices: bios the driver submits while its hook runs collect on
// list 0; after the hook returns they are sorted so that bios for lower
// devices go first, then those for the same device, then what earlier
// levels left pending. The stack depth stays that of one hook call.
void __submit_bio_noacct(bio* b)
{
    bio_list on_stack[2];
    // The lists below link bios through next, so a bio that still sits on another list would
    // corrupt both.
    BUG_ON(b->next);
    bio_list_init(&on_stack[0]);
    // From now on, bios submitted by this task are appended to on_stack[0] instead of calling a
    // driver, which is what stops the recursion.
    current->bio_list = on_stack;
    do {
        request_queue* q = bdev_get_queue(b->bdev);
        // Older pending bios are set aside so that list 0 collects just what this one hook call
        // submits.
        on_stack[1] = on_stack[0];
        bio_list_init(&on_stack[0]);
        __submit_bio(b);
        bio_list lower, same;
        bio_list_init(&lower);
        bio_list_init(&same);
        bio* n;
        // Suppose the hook for a bio on device M submits A1 to disk A, M2 to M and B1 to disk B.
        // Lower becomes A1, B1 and same becomes M2, so the order is A1, B1, M2, then the older
        // bios. Order within each group is kept. Work for lower devices can thus finish and
        // release what it holds before more is started above it.
        while ((n = bio_list_pop(&on_stack[0])) != nullptr)
            bio_list_add(q == bdev_get_queue(n->bdev) ? &same : &lower, n);
        bio_list_merge(&on_stack[0], &lower);
        bio_list_merge(&on_stack[0], &same);
        bio_list_merge(&on_stack[0], &on_stack[1]);
    } while ((b = bio_list_pop(&on_stack[0])) != nullptr);
    // The array is about to leave scope, and a pointer left behind would make the next submission
    // write into a dead stack frame.
    current->bio_list = nullptr;
}

void __submit_bio_noacct_mq(bio* b)
{
    bio_list on_stack[2];
    bio_list_init(&on_stack[0]);
    // This loop does no sorting and uses just list 0, but current->bio_list exposes the whole
    // array, so the second list must be valid too.
    bio_list_init(&on_stack[1]);
    current->bio_list = on_stack;
    do {
        __submit_bio(b);
    } while ((b = bio_list_pop(&on_stack[0])) != nullptr);
    current->bio_list = nullptr;
}

void bio_end_with(bio* b, blk_status status)
{
    b->status = status;
    bio_endio(b);
}

// The beyond-end message: at most 10 in 5 seconds.
constinit ratelimit eod_ratelimit = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};

bool bio_check_eod(bio* b)
{
    u64 maxsector = bdev_nr_sectors(b->bdev);
    unsigned nr_sectors = bio_sectors(b);
    // The subtraction avoids overflow in sector plus length: on 1000 sectors, 8 sectors at 992
    // pass and at 993 fail. The test nr_sectors > maxsector comes first, since the subtraction
    // would wrap without it. A bio without data passes.
    if (nr_sectors && (nr_sectors > maxsector || b->iter.sector > maxsector - nr_sectors)) {
        if (__ratelimit(&eod_ratelimit)) {
            pr_info("%s: attempt to access beyond end of device\n"
                    "%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
                    current->comm, b->bdev, int(b->opf), static_cast<unsigned long long>(b->iter.sector),
                    nr_sectors, static_cast<unsigned long long>(maxsector));
        }
        return false;
    }
    return true;
}

void bio_check_ro(bio* b)
{
    if (!op_is_write(b->opf) || !bdev_read_only(b->bdev))
        return;
    // An empty flush carries no data, so it does not count as a write to the device.
    if (op_is_flush(b->opf) && !bio_sectors(b))
        return;
    if (b->bdev->bd_ro_warned)
        return;
    b->bdev->bd_ro_warned = true;
    // Writes are let through: callers such as journal replay on a
    // read-only mount may still need them.
    pr_warn("Trying to write to read-only block-device %pg\n", b->bdev);
}

}  // namespace

void submit_bio_noacct_nocheck(bio* b)
{
    if (!bio_flagged(b, BIOF_TRACE_COMPLETION))
        bio_set_flag(b, BIOF_TRACE_COMPLETION);
    // A list is set while one of this task's submission loops is running, so the bio is parked and
    // goes out after the current hook returns. A driver must therefore not wait inside its hook
    // for a bio it has just submitted.
    if (current->bio_list)
        bio_list_add(&current->bio_list[0], b);
    else if (!b->bdev->bd_has_submit_bio)
        __submit_bio_noacct_mq(b);
    else
        __submit_bio_noacct(b);
}

// Bio drivers can send remapped bios through here again, so the steps have to bear being repeated.
// Failures are reported by ending the bio, not by a return value, and the caller must not use the
// bio afterwards unless it holds its own reference.
void submit_bio_noacct(bio* b)
{
    block_device* bdev = b->bdev;
    request_queue* q = bdev_get_queue(bdev);
    if ((b->opf & OPF_NOWAIT) && !test_bit(QF_NOWAIT, &q->queue_flags)) {
        bio_end_with(b, STATUS_NOT_SUPPORTED);
        return;
    }
    bio_check_ro(b);
    // The flag makes the range check and the partition shift happen once. For a partition that
    // starts at sector 2048, sector 8 becomes 2056; a second pass without the flag would make it
    // 4104. The range is checked before the shift, while the sector is still relative to bdev.
    if (!bio_flagged(b, BIOF_REMAPPED)) {
        if (!bio_check_eod(b)) {
            bio_end_with(b, STATUS_IO_ERROR);
            return;
        }
        if (bdev_is_partition(bdev) && bio_sectors(b))
            b->iter.sector += bdev->bd_start_sect;
        bio_set_flag(b, BIOF_REMAPPED);
    }
    if (op_is_flush(b->opf)) {
        if (WARN_ON_ONCE(bio_op(b) != REQ_OP_WRITE && bio_op(b) != REQ_OP_ZONE_APPEND)) {
            bio_end_with(b, STATUS_IO_ERROR);
            return;
        }
        // Without a volatile write cache, finished writes need no flush. A write with data goes on
        // as a plain write, and an empty flush has nothing left to do and succeeds here.
        if (!test_bit(QF_WC, &q->queue_flags)) {
            b->opf &= ~(OPF_PREFLUSH | OPF_FUA);
            if (!bio_sectors(b)) {
                bio_end_with(b, STATUS_OK);
                return;
            }
        }
    }
    // Polling is dropped rather than refused, so the bio is still submitted but as an ordinary
    // one.
    if (!test_bit(QF_POLL, &q->queue_flags))
        b->opf &= ~OPF_POLLED;
    // For the optional operations a limit of zero means the queue does not offer them. Operations
    // without a case of their own end as not supported.
    switch (bio_op(b)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        break;
    case REQ_OP_DISCARD:
        if (!q->limits.max_discard_sectors)
            goto not_supported;
        break;
    case REQ_OP_SECURE_ERASE:
        if (!q->limits.max_secure_erase_sectors)
            goto not_supported;
        break;
    case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
            goto not_supported;
        break;
    default:
        goto not_supported;
    }
    submit_bio_noacct_nocheck(b);
    return;
not_supported:
    bio_end_with(b, STATUS_NOT_SUPPORTED);
}

// The entry point for new I/O. Page counters are updated here and not in submit_bio_noacct, so a
// driver that passes a bio on through the latter does not count the same data twice.
void submit_bio(bio* b)
{
    if (bio_op(b) == REQ_OP_READ) {
        unsigned long flags = local_irq_save();
        __count_vm_events(PGPGIN, bio_sectors(b));
        local_irq_restore(flags);
    } else if (bio_op(b) == REQ_OP_WRITE) {
        unsigned long flags = local_irq_save();
        __count_vm_events(PGPGOUT, bio_sectors(b));
        local_irq_restore(flags);
    }
    // The class sits above bit 13. A bio without a class takes the submitting task's priority, and
    // one that was set explicitly is kept.
    if (!(b->ioprio >> 13))
        b->ioprio = u16(__get_task_ioprio(current));
    submit_bio_noacct(b);
}

int bio_poll(bio* b, io_comp_batch* iob, unsigned int flags)
{
    if (!b->bdev)
        return 0;
    request_queue* q = bdev_get_queue(b->bdev);
    if (b->cookie == ~0u || !test_bit(QF_POLL, &q->queue_flags))
        return 0;
    // The request being polled for may still sit in this task's own plug, where it could never
    // complete, so the plug is flushed first.
    blk_flush_plug(current->plug, false);
    // A plain tryget also succeeds on a queue that is being frozen, as long as references remain.
    // The freeze waits for I/O in flight, and polling may be what completes it.
    if (!percpu_ref_tryget(&q->usage_counter))
        return 0;
    int ret = 0;
    gendisk* disk = q->disk;
    if (q->mq_ops)
        ret = blk_mq_poll(q, b->cookie, iob, flags);
    else if (disk && disk->fops && disk->fops->poll_bio)
        ret = disk->fops->poll_bio(b, iob, flags);
    blk_queue_exit(q);
    return ret;
}

int iocb_bio_iopoll(kiocb* kiocb, io_comp_batch* iob, unsigned int flags)
{
    // The bio stays a bio-shaped object for RCU readers even once freed.
    rcu_read_guard rcu;
    // Read once, because a completion may change the field at the same time; the null test and the
    // poll must see the same pointer.
    auto* b = static_cast<bio*>(READ_ONCE(kiocb->private_));
    int ret = b ? bio_poll(b, iob, flags) : 0;
    return ret;
}

// ---- Plugs ----------------------------------------------------------------------

void blk_start_plug_nr_ios(blk_plug* plug, unsigned short nr_ios)
{
    task_struct* tsk = current;
    // Nested plugs are ignored: the outer one gathers everything.
    if (tsk->plug)
        return;
    plug->mq_list = nullptr;
    plug->cached_rq = nullptr;
    plug->nr_ios = min(nr_ios, u16(32));
    plug->rq_count = 0;
    plug->multiple_queues = false;
    plug->has_elevator = false;
    INIT_LIST_HEAD(&plug->cb_list);
    // The task keeps a pointer to the caller's plug, which must stay valid until blk_finish_plug
    // runs in the same task.
    tsk->plug = plug;
}

void blk_start_plug(blk_plug* plug) { blk_start_plug_nr_ios(plug, 1); }

void blk_finish_plug(blk_plug* plug)
{
    // An inner plug was never installed, so finishing it does nothing and the outer one keeps
    // gathering. The flush comes before the pointer is cleared.
    if (plug == current->plug) {
        __blk_flush_plug(plug, false);
        current->plug = nullptr;
    }
}

void __blk_flush_plug(blk_plug* plug, bool from_schedule)
{
    // A callback may register new entries, so the outer loop repeats until none are left. Entries
    // are moved to a local list first, which keeps the walk clear of such additions.
    while (!list_empty(&plug->cb_list)) {
        LIST_HEAD(callbacks);
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            auto* cb = list_first_entry(&callbacks, blk_plug_cb, list);
            // Unlinked before the call because the callback takes over the entry and may free it;
            // it is not touched again here.
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
    // This follows the callbacks, so that requests they add to the plug go out in the same flush.
    blk_mq_flush_plug_list(plug, from_schedule);
    // Requests cached for a batch go back too, also when the task is only
    // going to sleep: a sleeping task must hold no request of a queue that
    // is being frozen.
    blk_mq_free_plug_rqs(plug);
}

// Finds or creates the entry for a callback and data pair, so repeated calls under one plug share
// it. size lets the caller embed the entry at the start of a larger structure, whose remaining
// bytes arrive zeroed. Null means no plug or no memory, and the caller must then do its work
// without delay.
blk_plug_cb* blk_check_plugged(blk_plug_cb_fn callback, void* data, int size)
{
    blk_plug* plug = current->plug;
    if (!plug)
        return nullptr;
    blk_plug_cb* cb;
    list_for_each_entry(cb, &plug->cb_list, list) {
        if (cb->callback == callback && cb->data == data)
            return cb;
    }
    BUG_ON(size_t(size) < sizeof(blk_plug_cb));
    cb = static_cast<blk_plug_cb*>(kzalloc(size_t(size), GFP_ATOMIC));
    if (cb) {
        cb->data = data;
        cb->callback = callback;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

// ---- Accounting -----------------------------------------------------------------

void update_io_ticks(block_device* part, unsigned long now, bool end)
{
    for (;;) {
        unsigned long stamp = part->bd_stamp;
        if (time_after(now, stamp)) {
            bool swapped;
            {
                irq_save_guard irqs;
                // Whoever moves the stamp also adds the interval, so a stretch of time is not
                // counted twice. With a stamp of 100 and now at 110, 10 ticks are added if I/O was
                // in flight or is just ending. Otherwise the device was idle and only the stamp
                // moves.
                swapped = part->bd_stamp == stamp;
                if (swapped)
                    part->bd_stamp = now;
            }
            if (swapped && (end || part->bd_stats.in_flight[0] + part->bd_stats.in_flight[1]))
                part->bd_stats.io_ticks += now - stamp;
        }
        if (!bdev_is_partition(part) || bdev_whole(part) == part)
            return;
        // A partition's time is also charged to its whole disk, where the loop ends.
        part = bdev_whole(part);
    }
}

unsigned long bdev_start_io_acct(block_device* bdev, blk_opf_t op, unsigned long start_time)
{
    // This comes before the in-flight count goes up; otherwise the idle time before this I/O would
    // count as busy.
    update_io_ticks(bdev, start_time, false);
    bdev->bd_stats.in_flight[op_is_write(op)]++;
    return start_time;
}

unsigned long bio_start_io_acct(bio* b) { return bdev_start_io_acct(b->bdev, bio_op(b), jiffies); }

// Takes the value returned by the start call, and needs the same device and data direction, so
// that the in-flight count it lowers is the one that was raised.
void bdev_end_io_acct(block_device* bdev, blk_opf_t op, unsigned int sectors, unsigned long start_time)
{
    unsigned long now = jiffies;
    int sgrp = op_stat_group(op);
    // The time comes from jiffies, so it is no finer than one tick and an I/O that starts and ends
    // within a tick adds zero. At 1000 ticks a second, 3 jiffies give 3000 microseconds, or
    // 3000000 nanoseconds.
    u64 nsecs = u64(jiffies_to_usecs(now - start_time)) * 1000;
    update_io_ticks(bdev, now, true);
    for (block_device* part = bdev;; part = bdev_whole(part)) {
        part->bd_stats.ios[sgrp]++;
        part->bd_stats.sectors[sgrp] += sectors;
        part->bd_stats.nsecs[sgrp] += nsecs;
        if (!bdev_is_partition(part) || bdev_whole(part) == part)
            break;
    }
    bdev->bd_stats.in_flight[op_is_write(op)]--;
}

void bio_end_io_acct_remapped(bio* b, unsigned long start_time, block_device* orig_bdev)
{
    // A driver may have pointed the bio at another device since the start, so the original one is
    // passed in to be charged.
    bdev_end_io_acct(orig_bdev, bio_op(b), bio_sectors(b), start_time);
}

// ---- Boot -----------------------------------------------------------------------

namespace {

__init int blk_dev_init()
{
    // WQ_MEM_RECLAIM provides a rescuer thread, so queued block work still advances when no new
    // worker can be created for lack of memory. Writing out pages to free memory may depend on
    // that work.
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    // SLAB_PANIC stops the boot on failure, so the result needs no check.
    blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
    blk_debugfs_root = debugfs_create_dir("block", nullptr);
    return 0;
}
// Runs before ordinary device initcalls, so the workqueue and the cache exist when drivers at that
// level allocate their queues.
subsys_initcall(blk_dev_init);

}  // namespace

}  // namespace orvek
