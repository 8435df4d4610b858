// The multi-queue RAM disk of mq_disk.h.
#include "mq_disk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/hardirq.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/sched.h>
#include <orvek/timekeeping.h>

#include "block/blk-mq-tag.h"

namespace blockdev_model {

using namespace orvek;

namespace {

// Acts as a blk-mq driver whose medium is a memory buffer. Requests arrive singly through
// queue_rq() or as a list and are recorded in calls_. The sleeping shape serves a single request
// inside queue_rq(); otherwise requests wait in pending_ until a timed host event or poll() serves
// them in arrival order, unless held_ stops it. Both ways end in serve(), which moves the data and
// ends the request. The struct here is the per-request driver data that carries a budget token.
struct pdu {
    int budget_token;
};

mq_disk* disk_of(request_queue* q) { return static_cast<mq_disk*>(q->queuedata); }

// Calls fn(address, length) for each piece a bio's iterator covers.
template <typename Fn>
void for_each_piece(const bio* b, Fn fn)
{
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    // bvec_done applies to the first segment only. With two 4096-byte segments, 512 bytes done and
    // 4096 left, the pieces are 3584 and 512 bytes. The bio's own iterator is not advanced.
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* bv = &b->io_vec[idx];
        u32 n = std::min(bv->bv_len - done, left);
        fn(static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset + done, n);
        left -= n;
    }
}

bool moves_data(u32 opf)
{
    u32 op = opf & REQ_OP_MASK;
    return op == REQ_OP_READ || op == REQ_OP_WRITE;
}

}  // namespace

mq_disk::mq_disk(const mq_disk_options& opts) : opts_(opts), medium_(size_t(opts.nr_sectors) * 512)
{
    static const block_device_ops fops = {};
    ops_.queue_rq = queue_rq;
    ops_.timeout = timeout;
    if (opts.commit_rqs)
        ops_.commit_rqs = commit;
    if (opts.queue_rqs)
        ops_.queue_rqs = queue_list;
    if (opts.poll)
        ops_.poll = poll;
    // A budget of 0 is a real setting in which every get_budget() fails; a negative one leaves the
    // budget callbacks out.
    if (opts.budgets >= 0) {
        ops_.get_budget = get_budget;
        ops_.put_budget = put_budget;
        ops_.set_rq_budget_token = set_token;
        ops_.get_rq_budget_token = get_token;
    }
    int err;
    // Budget tokens are kept in driver data, so a sleeping disk with budgets takes the other
    // branch.
    if (opts.shape == mq_shape::SLEEPING && opts.budgets < 0) {
        // The shape of a flash translation layer: no driver data.
        unsigned depth = opts.queue_depth == mq_disk_options{}.queue_depth ? 2 : opts.queue_depth;
        err = blk_mq_alloc_sq_tag_set(&set_, &ops_, depth, BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING);
    } else {
        set_.ops = &ops_;
        set_.nr_hw_queues = 1;
        set_.queue_depth = opts.queue_depth;
        set_.reserved_tags = opts.reserved_tags;
        // At least the size of pdu, so the token fits even when the options ask for less.
        set_.cmd_size = std::max<unsigned>(opts.cmd_size, sizeof(pdu));
        set_.numa_node = -1;
        // serve() sleeps inside queue_rq() in the sleeping shape, which blk-mq permits only with
        // BLK_MQ_F_BLOCKING.
        set_.flags = BLK_MQ_F_SHOULD_MERGE | (opts.shape == mq_shape::SLEEPING ? BLK_MQ_F_BLOCKING : 0);
        err = blk_mq_alloc_tag_set(&set_);
    }
    if (err)
        abort();
    q_ = blk_mq_init_queue(&set_);
    if (IS_ERR(q_))
        abort();
    std::strncpy(disk_.disk_name, opts.name, DISK_NAME_LEN - 1);
    disk_.fops = &fops;
    disk_.queue = q_;
    disk_.private_data = this;
    disk_.part0 = &bdev_;
    if (bioset_init(&disk_.bio_split, 2, 0, 0))
        abort();
    q_->disk = &disk_;
    // The callbacks find their disk through this pointer, so it must be set before the first
    // request.
    q_->queuedata = this;
    blk_queue_flag_set(QF_NOWAIT, q_);
    if (opts.nomerges)
        blk_queue_flag_set(QF_NOMERGES, q_);
    blk_queue_write_cache(q_, opts.write_cache, opts.fua);
    blk_queue_max_discard_sectors(q_, 1024);
    blk_queue_max_write_zeroes_sectors(q_, 1024);
    bdev_.bd_disk = &disk_;
    bdev_.bd_partno = 0;
    bdev_.bd_has_submit_bio = false;
    bdev_.bd_stamp = jiffies;
    bdev_.bd_nr_sectors = opts.nr_sectors;
    bdev_.bd_queue = q_;
    bdev_.bd_dev = (259u << 20) | 16;
    event_.fn = complete_due;
    event_.disk = this;
}

mq_disk::~mq_disk()
{
    held_ = false;
    drain();
    // The queue uses the tag set, so it must be gone before the set is freed.
    blk_mq_destroy_queue(q_);
    bioset_exit(&disk_.bio_split);
    blk_mq_free_tag_set(&set_);
}

// Counts the set bits of the normal and the reserved tags. A hardware queue without a tag map is
// skipped.
unsigned mq_disk::busy_tags() const
{
    unsigned n = 0;
    for (unsigned i = 0; i < set_.nr_hw_queues; ++i)
        if (set_.tags[i])
            n += sbitmap_weight(&set_.tags[i]->bitmap_tags.sb) + sbitmap_weight(&set_.tags[i]->breserved_tags.sb);
    return n;
}

void mq_disk::release()
{
    held_ = false;
    schedule();
}

void mq_disk::drain()
{
    // A sleeping request ends inside serve(), before queue_rq() lowers in_driver_, so both are
    // waited for. Each one-tick sleep lets other work run.
    while (in_flight() || in_driver_)
        schedule_timeout_uninterruptible(1);
}

void mq_disk::schedule()
{
    // At most one event is queued, and it serves the whole list. With a latency of 100, requests
    // arriving at 0 and 60 are both due at 100. A polled disk completes through poll() only.
    if (held_ || opts_.poll || pending_.empty() || event_.queued)
        return;
    host_event_schedule(&event_, get_tb() + opts_.latency);
}

blk_status mq_disk::check_errors(const request* rq) const
{
    u64 first = rq->sector;
    // Rounds a partial sector up: 513 bytes cover two sectors. A request may end exactly at the
    // last sector.
    u64 end = first + (rq->data_len + 511) / 512;
    if (rq->data_len && end > opts_.nr_sectors)
        return STATUS_IO_ERROR;
    // Ranges are half-open and the first match wins. An empty request counts as one sector here,
    // so one at sector 8 hits a range that starts at 8.
    for (const error_range& e : errors_)
        if (first < e.first + e.count && e.first < std::max(end, first + 1))
            return e.status;
    return STATUS_OK;
}

// Moves the request's data; with sleep_per_segment each segment takes
// virtual time and is completed on its own. Ends the request.
blk_status mq_disk::serve(request* rq, bool sleep_per_segment)
{
    // Checked before any byte moves, so a failing request leaves the medium unchanged.
    blk_status status = check_errors(rq);
    const bool write = op_is_write(rq->cmd_flags);
    const bool data = moves_data(rq->cmd_flags);
    if (status != STATUS_OK) {
        blk_mq_end_request(rq, status);
        return status;
    }
    if (!sleep_per_segment) {
        for (bio* b = rq->bio; b; b = b->next) {
            // Taken afresh from each bio, because a merged request chains several bios.
            u8* at = medium_.data() + b->iter.sector * 512;
            if (!data) {
                // Operations without data, other than a flush, clear the range they name.
                if (req_op(rq) != REQ_OP_FLUSH)
                    std::memset(at, 0, b->iter.size);
                continue;
            }
            for_each_piece(b, [&](u8* mem, u32 len) {
                write ? std::memcpy(at, mem, len) : std::memcpy(mem, at, len);
                at += len;
            });
        }
        blk_mq_end_request(rq, STATUS_OK);
        return STATUS_OK;
    }
    // One segment at a time, each completed as it is done.
    while (rq->bio) {
        // blk_update_request() below advances the request's sector, its bio and the bio's
        // iterator, so all three are read again on each pass.
        bio* b = rq->bio;
        u8* at = medium_.data() + rq->sector * 512;
        u32 len = b->iter.size;
        if (data && len) {
            const bvec* bv = &b->io_vec[b->iter.idx];
            // Stops at the end of the current segment or of the bio, whichever comes first.
            len = std::min(bv->bv_len - b->iter.bvec_done, b->iter.size);
            u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset + b->iter.bvec_done;
            write ? std::memcpy(at, mem, len) : std::memcpy(mem, at, len);
        } else if (len && req_op(rq) != REQ_OP_FLUSH) {
            std::memset(at, 0, len);
        }
        msleep(opts_.segment_ms);
        if (!blk_update_request(rq, STATUS_OK, len))
            break;
    }
    // blk_update_request() has already accounted for the bytes, so only the request itself is
    // ended here.
    __blk_mq_end_request(rq, STATUS_OK);
    return STATUS_OK;
}

blk_status mq_disk::queue_rq(blk_mq_hw_ctx* hctx, const blk_mq_queue_data* bd)
{
    mq_disk* d = disk_of(hctx->queue);
    request* rq = bd->rq;
    // Recorded before the request is served, since serving it changes its sector and length and
    // may free it.
    rq_record r{.op = req_op(rq), .sector = rq->sector, .bytes = rq->data_len, .last = bd->last, .tag = rq->tag};
    r.time_ns = ktime_get_ns();
    r.dispatch_busy = hctx->dispatch_busy;
    r.cmd_flags = rq->cmd_flags;
    r.rq_flags = rq->rq_flags;
    r.segments = rq->nr_phys_segments;
    for (bio* b = rq->bio; b; b = b->next)
        ++r.bios;
    // A hook that returns true takes the request over: it is neither started nor queued here.
    if (d->on_queue_rq && d->on_queue_rq(rq)) {
        d->calls_.push_back(r);
        return STATUS_OK;
    }
    // Each scripted status answers one request, which is not started.
    if (!d->script_.empty()) {
        r.returned = d->script_.front();
        d->script_.pop_front();
        d->calls_.push_back(r);
        // A request the driver does not take gives its budget back.
        if (d->ops_.put_budget)
            put_budget(hctx->queue, get_token(rq));
        return r.returned;
    }
    d->calls_.push_back(r);
    blk_mq_start_request(rq);
    if (d->opts_.shape == mq_shape::SLEEPING) {
        // serve() sleeps, so other calls can enter meanwhile; most_in_driver_ keeps the highest
        // overlap seen.
        ++d->in_driver_;
        d->most_in_driver_ = std::max(d->most_in_driver_, d->in_driver_);
        d->serve(rq, true);
        --d->in_driver_;
        // The request has ended, so its token can no longer be read. put_budget() ignores the
        // token, so 0 will do.
        if (d->ops_.put_budget)
            put_budget(hctx->queue, 0);
        return STATUS_OK;
    }
    d->pending_.push_back(rq);
    d->schedule();
    return STATUS_OK;
}

void mq_disk::complete_due(host_event* ev)
{
    mq_disk* d = static_cast<disk_event*>(ev)->disk;
    irq_enter();
    // held_ is tested again for each request, so a hold set during a completion stops the rest.
    while (!d->held_ && !d->pending_.empty()) {
        request* rq = d->pending_.front();
        // Taken off the list first, because serve() ends the request and it may then be reused.
        d->pending_.pop_front();
        if (in_hardirq())
            ++d->irq_completions_;
        d->serve(rq, false);
        if (d->ops_.put_budget)
            put_budget(d->q_, 0);
    }
    irq_exit();
}

// Completes whatever is pending: the number completed.
int mq_disk::poll(blk_mq_hw_ctx* hctx, io_comp_batch*)
{
    mq_disk* d = disk_of(hctx->queue);
    ++d->polls_;
    int found = 0;
    while (!d->held_ && !d->pending_.empty()) {
        request* rq = d->pending_.front();
        d->pending_.pop_front();
        d->serve(rq, false);
        ++found;
    }
    return found;
}

blk_eh_timer_return mq_disk::timeout(request* rq)
{
    mq_disk* d = disk_of(rq->queue);
    // Without a hook the timer is started again, so a slow or held request does not fail by timing
    // out.
    return d->on_timeout ? d->on_timeout(rq) : BLK_EH_RESET_TIMER;
}

void mq_disk::commit(blk_mq_hw_ctx* hctx) { ++disk_of(hctx->queue)->commits_; }

// Takes every request of the list (none left for one-by-one issue).
void mq_disk::queue_list(request** list)
{
    request* rq = *list;
    if (!rq)
        return;
    mq_disk* d = disk_of(rq->queue);
    ++d->queue_rqs_calls_;
    *list = nullptr;
    while (rq) {
        // Read before the request is started and handed on, after which the link is not relied on.
        request* next = rq->rq_next;
        INIT_LIST_HEAD(&rq->queuelist);
        // Enters the request under its tag, so that lookups by tag find it. Requests taken here
        // skip the hook and the script of queue_rq().
        rq->hctx->tags->rqs[rq->tag] = rq;
        d->calls_.push_back({.op = req_op(rq), .sector = rq->sector, .bytes = rq->data_len, .last = !next,
                             .tag = rq->tag});
        blk_mq_start_request(rq);
        d->pending_.push_back(rq);
        rq = next;
    }
    d->schedule();
}

// The token is the number of budgets in use before the call: with two budgets, 0, then 1, then -1
// for a refusal. Tokens are not unique, since returning either one makes the next 1 again.
int mq_disk::get_budget(request_queue* q)
{
    mq_disk* d = disk_of(q);
    if (d->budget_used_ >= d->opts_.budgets)
        return -1;
    return d->budget_used_++;
}

void mq_disk::put_budget(request_queue* q, int) { --disk_of(q)->budget_used_; }

void mq_disk::set_token(request* rq, int token) { static_cast<pdu*>(blk_mq_rq_to_pdu(rq))->budget_token = token; }

int mq_disk::get_token(request* rq) { return static_cast<pdu*>(blk_mq_rq_to_pdu(rq))->budget_token; }

}  // namespace blockdev_model
