// A RAM block device for host tests: a disk of N sectors held in memory and
// served through the disk's submit_bio operation. Its bios complete from
// the simulated board's interrupt context a set time after submission (so a
// submitter that waits sleeps, and virtual time moves), or when a test lets
// held bios go. Errors can be injected per sector range and direction, and
// every bio is recorded as it arrived, so tests can check how I/O was cut
// into bios. The disk is bio-based (it has a submit_bio operation of its
// own) with the default queue limits, and accepts no-wait bios. Discard,
// write-zeroes and secure-erase bios zero their range.
//
// The device's own inode (its page cache) lives on a small file system the
// disk mounts for itself. Tests run as a kernel task on the booted board
// (walkfs::run_all_tests or wq_boot): sleeping is what lets bios complete.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/host/platform.h>

namespace blockdev_model {

// Directions an injected error applies to.
constexpr unsigned ERR_READ = 1;
constexpr unsigned ERR_WRITE = 2;

struct bio_record {
    orvek::blk_opf_t opf = 0;
    orvek::u64 sector = 0;  // on the disk
    orvek::u32 size = 0;    // bytes
    unsigned segments = 0;  // segments its iterator covers
    // Those segments, cut to the iterator (a segment may span pages).
    std::vector<orvek::bvec> vecs;
    // The pages its bytes lie in, in order (one entry per page and segment).
    std::vector<orvek::page*> pages;
    bool plugged = false;  // the submitter had a block plug active
    bool completed = false;
    bool completed_in_irq = false;
    orvek::blk_status status = orvek::STATUS_OK;

    bool is_write() const { return orvek::op_is_write(opf); }
    // The folios of its bytes, in order, a folio that two segments share
    // counted once.
    std::vector<orvek::folio*> folios() const;
};

struct ram_disk_options {
    orvek::u64 nr_sectors = 2048;           // 1 MB
    unsigned logical_block_size = 512;
    unsigned block_size = 1024;             // the device inode's block size
    orvek::u64 latency = orvek::HOST_TB_FREQ / 10000;  // timebase ticks (100 us)
    const char* name = "ram0";
};

class ram_disk {
public:
    explicit ram_disk(const ram_disk_options& opts = {});
    ~ram_disk();
    ram_disk(const ram_disk&) = delete;
    ram_disk& operator=(const ram_disk&) = delete;

    orvek::block_device* bdev() { return &bdev_; }
    orvek::inode* bd_inode() { return bdev_.bd_inode; }
    // The medium.
    std::vector<orvek::u8>& bytes() { return medium_; }
    orvek::u8* sector_data(orvek::u64 sector) { return medium_.data() + sector * 512; }

    // Bios touching [first, first + count) in a direction of `dirs` end with
    // `status` and move no data, until cleared.
    void inject_error(orvek::u64 first, orvek::u64 count, unsigned dirs,
                      orvek::blk_status status = orvek::STATUS_IO_ERROR);
    void clear_errors() { errors_.clear(); }

    // The bios received, oldest first.
    const std::vector<bio_record>& bios() const { return record_; }
    void clear_record() { record_.clear(); }

    unsigned reads() const;
    unsigned writes() const;

    // While held, bios stay queued; release lets them complete (after the
    // latency, from interrupt context).
    void hold() { held_ = true; }
    void release();
    unsigned in_flight() const { return unsigned(queue_.size()); }
    // Sleeps until nothing is in flight (the disk must not be held).
    void drain();

    // Queue properties.
    void set_write_cache(bool wc, bool fua);
    void set_dma_alignment(unsigned mask) { rq_->limits.dma_alignment = mask; }
    orvek::request_queue* queue() { return rq_; }
    orvek::gendisk* disk() { return &disk_; }
    // The device's soft block size (the inode's block-size bits).
    void set_block_size(unsigned size);

private:
    struct pending {
        orvek::bio* b;
        size_t index;  // into record_
    };
    static void submit(orvek::bio* b);
    static void complete_due(orvek::host_event* ev);
    void schedule();
    void complete(const pending& p);
    orvek::blk_status check_errors(const orvek::bio* b) const;

    struct error_range {
        orvek::u64 first, count;
        unsigned dirs;
        orvek::blk_status status;
    };

    orvek::request_queue* rq_ = nullptr;
    orvek::gendisk disk_{};
    orvek::block_device bdev_{};
    std::vector<orvek::u8> medium_;
    std::vector<error_range> errors_;
    std::vector<bio_record> record_;
    std::deque<pending> queue_;
    bool held_ = false;
    orvek::u64 latency_;
    struct disk_event : orvek::host_event {
        ram_disk* disk;
    } event_{};
    void* fs_ = nullptr;  // the file system holding the device inode
};

}  // namespace blockdev_model
