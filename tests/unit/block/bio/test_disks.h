// Test disks on top of the RAM disk: a partition record of it, and a
// stacked bio-based disk whose submit_bio operation remaps each bio to a
// lower device (optionally cutting it to its own limits first), recording
// what it saw.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/jiffies.h>

#include "ram_disk.h"

namespace blktest {

// A request queue of default limits, put when the holder goes.
struct queue_holder {
    orvek::request_queue* q = orvek::blk_alloc_queue(0);
    ~queue_holder() { orvek::blk_put_queue(q); }
};

// A partition of a RAM disk: its own block-device record on the same disk.
struct partition {
    orvek::block_device bdev{};
    partition(blockdev_model::ram_disk& d, orvek::u64 start, orvek::u64 nr_sectors, orvek::u8 partno = 1)
    {
        bdev.bd_disk = d.disk();
        bdev.bd_queue = d.queue();
        bdev.bd_partno = partno;
        bdev.bd_has_submit_bio = true;
        bdev.bd_start_sect = start;
        bdev.bd_nr_sectors = nr_sectors;
        bdev.bd_dev = d.bdev()->bd_dev + partno;
        bdev.bd_inode = d.bd_inode();
        bdev.bd_stamp = orvek::jiffies;
    }
};

// What a stacked disk's hook saw of one bio.
struct hook_call {
    int disk;              // the disk's index
    orvek::u64 sector;     // as it arrived
    orvek::u32 size;
    orvek::uintptr_t stack;  // an address on the hook's stack
};

class stacked_disk {
public:
    // The hooks of every stacked disk append here, in call order.
    static inline std::vector<hook_call> calls;

    stacked_disk(int index, orvek::block_device* lower, orvek::u64 offset, orvek::u64 nr_sectors)
        : index_(index), lower_(lower), offset_(offset)
    {
        using namespace orvek;
        static const block_device_ops fops = {.submit_bio = submit, .poll_bio = nullptr};
        q_ = blk_alloc_queue(0);
        std::snprintf(disk_.disk_name, DISK_NAME_LEN, "stk%d", index);
        disk_.fops = &fops;
        disk_.queue = q_;
        disk_.private_data = this;
        disk_.part0 = &bdev_;
        if (bioset_init(&disk_.bio_split, 2, 0, 0))
            std::abort();
        q_->disk = &disk_;
        q_->queuedata = this;
        bdev_.bd_disk = &disk_;
        bdev_.bd_queue = q_;
        bdev_.bd_has_submit_bio = true;
        bdev_.bd_nr_sectors = nr_sectors;
        bdev_.bd_dev = (253u << 20) | unsigned(index);
        bdev_.bd_stamp = orvek::jiffies;
    }
    ~stacked_disk()
    {
        orvek::bioset_exit(&disk_.bio_split);
        orvek::blk_put_queue(q_);
    }
    stacked_disk(const stacked_disk&) = delete;
    stacked_disk& operator=(const stacked_disk&) = delete;

    orvek::block_device* bdev() { return &bdev_; }
    orvek::request_queue* queue() { return q_; }
    orvek::gendisk* disk() { return &disk_; }
    // Cut bios to this disk's limits before remapping them.
    void split_to_limits(bool on) { split_ = on; }
    // Called with each bio before it is remapped; may submit more bios.
    std::function<void(orvek::bio*)> before_remap;

private:
    static void submit(orvek::bio* b)
    {
        auto* self = static_cast<stacked_disk*>(b->bdev->bd_disk->private_data);
        volatile int marker = 0;
        calls.push_back({self->index_, b->iter.sector, b->iter.size, orvek::uintptr_t(&marker)});
        if (self->split_) {
            b = orvek::bio_split_to_limits(b);
            if (!b)
                return;
        }
        if (self->before_remap)
            self->before_remap(b);
        b->bdev = self->lower_;
        b->iter.sector += self->offset_;
        orvek::bio_clear_flag(b, orvek::BIOF_REMAPPED);
        orvek::submit_bio_noacct(b);
    }

    int index_;
    orvek::block_device* lower_;
    orvek::u64 offset_;
    bool split_ = false;
    orvek::request_queue* q_ = nullptr;
    orvek::gendisk disk_{};
    orvek::block_device bdev_{};
};

}  // namespace blktest
