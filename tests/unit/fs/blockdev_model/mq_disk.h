// A multi-queue RAM disk for host tests: a medium of N sectors served by a
// driver on a tag set. The driver shapes:
//  - IRQ: queue_rq starts the request and it completes from the simulated
//    board's interrupt context a set time later;
//  - SLEEPING: a single-queue set of depth 2 whose queue_rq may sleep
//    (BLOCKING, SHOULD_MERGE): it moves one segment at a time, sleeping in
//    virtual time for each and completing it with blk_update_request;
//  - a script of statuses queue_rq returns first (RESOURCE, DEVICE_RESOURCE,
//    ZONE_RESOURCE, errors) before it serves requests, in any shape;
//  - an optional budget limit (get_budget/put_budget pair).
// Every queue_rq call is recorded with the request's sector, size and flags.
// Tests run as kernel tasks on the booted board (wq_boot): sleeping is what
// lets requests complete.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/host/platform.h>

namespace blockdev_model {

enum class mq_shape { IRQ, SLEEPING };

struct mq_disk_options {
    orvek::u64 nr_sectors = 2048;
    mq_shape shape = mq_shape::IRQ;
    unsigned queue_depth = 16;  // SLEEPING uses 2 unless set otherwise
    unsigned reserved_tags = 0;
    unsigned cmd_size = 32;
    int budgets = -1;  // tokens at once; negative = no budget operations
    bool commit_rqs = false;
    bool queue_rqs = false;
    orvek::u64 latency = orvek::HOST_TB_FREQ / 10000;  // IRQ completion delay
    unsigned segment_ms = 1;  // SLEEPING: virtual time per segment
    bool nomerges = false;    // no bio joins a waiting request
    bool write_cache = false; // a volatile cache: flushes reach the driver
    bool fua = false;         // with write_cache: FUA writes are native
    bool poll = false;        // IRQ shape: requests complete only when polled
    const char* name = "mq0";
};

struct rq_record {
    orvek::u32 op = 0;
    orvek::u64 sector = 0;
    orvek::u32 bytes = 0;
    bool last = false;
    orvek::blk_status returned = orvek::STATUS_OK;
    int tag = -1;
    orvek::u64 time_ns = 0;
    unsigned dispatch_busy = 0;  // the context's value at the call
    orvek::u32 cmd_flags = 0;
    orvek::u32 rq_flags = 0;
    unsigned segments = 0;  // nr_phys_segments
    unsigned bios = 0;
};

class mq_disk {
public:
    explicit mq_disk(const mq_disk_options& opts = {});
    ~mq_disk();
    mq_disk(const mq_disk&) = delete;
    mq_disk& operator=(const mq_disk&) = delete;

    orvek::block_device* bdev() { return &bdev_; }
    orvek::request_queue* queue() { return q_; }
    orvek::blk_mq_tag_set* set() { return &set_; }
    std::vector<orvek::u8>& bytes() { return medium_; }

    // The next queue_rq calls return these statuses, in order, without
    // serving the request.
    void script(std::vector<orvek::blk_status> statuses) { script_.assign(statuses.begin(), statuses.end()); }
    // Requests touching [first, first + count) end with status.
    void inject_error(orvek::u64 first, orvek::u64 count, orvek::blk_status status)
    {
        errors_.push_back({first, count, status});
    }
    // A hook queue_rq runs first (in the driver's context); returning true
    // means the hook took the request (queue_rq then reports success).
    std::function<bool(orvek::request*)> on_queue_rq;
    // The driver's time-out handler; without one the timer is re-armed.
    std::function<orvek::blk_eh_timer_return(orvek::request*)> on_timeout;

    const std::vector<rq_record>& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    unsigned commits() const { return commits_; }
    unsigned queue_rqs_calls() const { return queue_rqs_calls_; }
    unsigned in_driver() const { return in_driver_; }  // inside queue_rq now
    unsigned most_in_driver() const { return most_in_driver_; }
    unsigned in_flight() const { return unsigned(pending_.size()) + sleeping_; }
    unsigned irq_completions() const { return irq_completions_; }
    unsigned polls() const { return polls_; }
    int budget_in_use() const { return budget_used_; }
    // Holds IRQ completions until release.
    void hold() { held_ = true; }
    void release();
    // Sleeps until no request is in the driver.
    void drain();
    // Tags held by requests (driver tags of every hardware queue).
    unsigned busy_tags() const;

private:
    static orvek::blk_status queue_rq(orvek::blk_mq_hw_ctx* hctx, const orvek::blk_mq_queue_data* bd);
    static void commit(orvek::blk_mq_hw_ctx* hctx);
    static void queue_list(orvek::request** list);
    static int get_budget(orvek::request_queue* q);
    static void put_budget(orvek::request_queue* q, int token);
    static void set_token(orvek::request* rq, int token);
    static int get_token(orvek::request* rq);
    static void complete_due(orvek::host_event* ev);
    static int poll(orvek::blk_mq_hw_ctx* hctx, orvek::io_comp_batch* iob);
    static orvek::blk_eh_timer_return timeout(orvek::request* rq);
    orvek::blk_status serve(orvek::request* rq, bool sleep_per_segment);
    orvek::blk_status check_errors(const orvek::request* rq) const;
    void schedule();

    struct error_range {
        orvek::u64 first, count;
        orvek::blk_status status;
    };
    mq_disk_options opts_;
    orvek::blk_mq_ops ops_{};
    orvek::blk_mq_tag_set set_{};
    orvek::request_queue* q_ = nullptr;
    orvek::gendisk disk_{};
    orvek::block_device bdev_{};
    std::vector<orvek::u8> medium_;
    std::vector<error_range> errors_;
    std::deque<orvek::blk_status> script_;
    std::vector<rq_record> calls_;
    std::deque<orvek::request*> pending_;
    unsigned commits_ = 0, queue_rqs_calls_ = 0, in_driver_ = 0, most_in_driver_ = 0, sleeping_ = 0;
    unsigned irq_completions_ = 0, polls_ = 0;
    int budget_used_ = 0;
    bool held_ = false;
    struct disk_event : orvek::host_event {
        mq_disk* disk;
    } event_{};
};

}  // namespace blockdev_model
