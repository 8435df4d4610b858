// The RAM block device of ram_disk.h.
#include "ram_disk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <orvek/arch/time.h>
#include <orvek/backing-dev.h>
#include <orvek/buffer_head.h>
#include <orvek/fs.h>
#include <orvek/hardirq.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>

#include "fs/walkfs_core.h"

namespace blockdev_model {

using namespace orvek;

namespace {

// Built by the constructor and torn down by the destructor. The ram_disk holds it through the
// untyped fs_ pointer, so the header needs no walkfs types.
struct disk_fs {
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    backing_dev_info* bdi = nullptr;
};

// Rounds up when v is not a power of two: 1024 gives 10, 1000 also gives 10, and 1 gives 0.
unsigned log2_of(unsigned v)
{
    unsigned bits = 0;
    while ((1u << bits) < v)
        ++bits;
    return bits;
}

// Calls fn(address, length) for each piece of the bytes a bio's iterator
// covers.
template <typename Fn>
void for_each_piece(const bio* b, Fn fn)
{
    u32 left = b->iter.size;
    // bvec_done applies to the first segment only, so the loop step resets it to 0. With two
    // 1024-byte segments, bvec_done 512 and size 1024, the pieces are the last 512 bytes of the
    // first and the first 512 of the second.
    u32 done = b->iter.bvec_done;
    for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
        const bvec* bv = &b->io_vec[idx];
        u32 n = std::min(bv->bv_len - done, left);
        fn(static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset + done, n);
        left -= n;
    }
}

}  // namespace

std::vector<folio*> bio_record::folios() const
{
    std::vector<folio*> out;
    // Only neighbours are compared, so a folio that comes back after a different one is listed
    // again.
    for (page* p : pages)
        if (out.empty() || out.back() != page_folio(p))
            out.push_back(page_folio(p));
    return out;
}

ram_disk::ram_disk(const ram_disk_options& opts)
    : medium_(size_t(opts.nr_sectors) * 512), latency_(opts.latency)
{
    static const block_device_ops fops = {.submit_bio = submit};
    // disk_ is zero-initialised, so leaving the last byte alone keeps the name terminated even
    // when it is cut.
    std::strncpy(disk_.disk_name, opts.name, DISK_NAME_LEN - 1);
    disk_.fops = &fops;
    rq_ = blk_alloc_queue(0);
    disk_.queue = rq_;
    disk_.private_data = this;
    disk_.part0 = &bdev_;
    if (bioset_init(&disk_.bio_split, 2, 0, 0))
        abort();
    rq_->disk = &disk_;
    rq_->queuedata = this;
    blk_queue_logical_block_size(rq_, opts.logical_block_size);
    blk_queue_flag_set(QF_NOWAIT, rq_);
    bdev_.bd_disk = &disk_;
    bdev_.bd_partno = 0;
    bdev_.bd_has_submit_bio = true;
    bdev_.bd_stamp = jiffies;
    bdev_.bd_nr_sectors = opts.nr_sectors;
    bdev_.bd_queue = rq_;
    bdev_.bd_dev = (259u << 20) | 0;
    event_.fn = complete_due;
    event_.disk = this;

    auto* fs = new disk_fs;
    fs_ = fs;
    fs->mnt = walkfs::mount_instance(&fs->inst);
    // A device of its own, so that the device's page cache can be written
    // back.
    fs->bdi = bdi_alloc(0);
    fs->mnt->mnt_sb->s_bdi = fs->bdi;
    inode* ino = new_inode(fs->mnt->mnt_sb);
    ino->i_mode = S_IFBLK | 0600;
    ino->i_rdev = bdev_.bd_dev;
    ino->i_size = loff_t(opts.nr_sectors * 512);
    ino->i_blkbits = u8(log2_of(opts.block_size));
    ino->i_private = &bdev_;
    ino->i_mapping->ops = &def_blk_aops;
    set_nlink(ino, 1);
    bdev_.bd_inode = ino;
}

ram_disk::~ram_disk()
{
    held_ = false;
    drain();
    inode* ino = bdev_.bd_inode;
    // The lookup cache holds references on the device's buffers.
    invalidate_bh_lrus();
    truncate_inode_pages(ino->i_mapping, 0);
    iput(ino);
    auto* fs = static_cast<disk_fs*>(fs_);
    // The superblock must stop pointing at fs->bdi before the mount goes away, and the bdi is put
    // only after the unmount has settled.
    fs->mnt->mnt_sb->s_bdi = &noop_backing_dev_info;
    mntput(fs->mnt);
    walkfs::settle();
    bdi_put(fs->bdi);
    delete fs;
    bioset_exit(&disk_.bio_split);
    blk_put_queue(rq_);
}

void ram_disk::inject_error(u64 first, u64 count, unsigned dirs, blk_status status)
{
    errors_.push_back({first, count, dirs, status});
}

unsigned ram_disk::reads() const
{
    // Bios are recorded at submission, so those still queued or held count as well.
    return unsigned(std::count_if(record_.begin(), record_.end(), [](const bio_record& r) { return !r.is_write(); }));
}

unsigned ram_disk::writes() const
{
    return unsigned(std::count_if(record_.begin(), record_.end(), [](const bio_record& r) { return r.is_write(); }));
}

void ram_disk::set_write_cache(bool wc, bool fua) { blk_queue_write_cache(rq_, wc, fua); }

void ram_disk::set_block_size(unsigned size) { bdev_.bd_inode->i_blkbits = u8(log2_of(size)); }

void ram_disk::submit(bio* b)
{
    auto* d = static_cast<ram_disk*>(b->bdev->bd_disk->private_data);
    bio_record r;
    r.opf = b->opf;
    r.sector = b->iter.sector;
    r.size = b->iter.size;
    r.plugged = current->plug != nullptr;
    // The segments as the bio's iterator covers them (a clone borrows its
    // source's table and counts no segments of its own).
    u32 left = b->iter.size;
    u32 done = b->iter.bvec_done;
    // No-data operations have a size but no pages behind it, so their segment table is not walked
    // and the record keeps empty vecs and pages.
    bool data = b->iter.size && !op_is_nodata(b->opf);
    for (u32 idx = b->iter.idx; data && left; ++idx, done = 0) {
        const bvec* bv = &b->io_vec[idx];
        u32 n = std::min(bv->bv_len - done, left);
        left -= n;
        // An empty piece would make the "- 1" in the last-page sum below point before the
        // segment's start.
        if (!n)
            continue;
        bvec piece = {.bv_page = bv->bv_page, .bv_len = n, .bv_offset = bv->bv_offset + done};
        r.vecs.push_back(piece);
        unsigned long first = page_to_pfn(piece.bv_page) + piece.bv_offset / PAGE_SIZE;
        // The last byte decides the last page: with 4096-byte pages, offset 3072 and length 2048
        // give (3072 + 2047) / 4096 = 1, so two pages are recorded.
        unsigned long last = page_to_pfn(piece.bv_page) + (piece.bv_offset + piece.bv_len - 1) / PAGE_SIZE;
        for (unsigned long pfn = first; pfn <= last; ++pfn)
            r.pages.push_back(pfn_to_page(pfn));
    }
    r.segments = unsigned(r.vecs.size());
    d->record_.push_back(std::move(r));
    // complete() finds the record again by this index, so record_ must not be cleared while bios
    // are queued.
    d->queue_.push_back({b, d->record_.size() - 1});
    d->schedule();
}

void ram_disk::schedule()
{
    // One event serves the whole queue. A bio that arrives while the event is pending completes
    // with it, and so waits less than latency_.
    if (held_ || queue_.empty() || event_.queued)
        return;
    host_event_schedule(&event_, get_tb() + latency_);
}

void ram_disk::release()
{
    held_ = false;
    schedule();
}

void ram_disk::drain()
{
    while (!queue_.empty())
        schedule_timeout_uninterruptible(1);
}

blk_status ram_disk::check_errors(const bio* b) const
{
    u64 first = b->iter.sector;
    // Rounds up to whole sectors. The first > end test below catches a sum that wrapped past the
    // top of u64.
    u64 end = first + (b->iter.size + 511) / 512;
    if (end > bdev_.bd_nr_sectors || first > end)
        return STATUS_IO_ERROR;
    unsigned dir = op_is_write(b->opf) ? ERR_WRITE : ERR_READ;
    // Half-open ranges overlap: a bio on sectors 8 to 11 (end 12) meets an error at first 11,
    // count 2, since 8 < 13 and 11 < 12. When several ranges match, the one injected earliest
    // wins.
    for (const error_range& e : errors_)
        if ((e.dirs & dir) && first < e.first + e.count && e.first < end)
            return e.status;
    return STATUS_OK;
}

void ram_disk::complete(const pending& p)
{
    bio* b = p.b;
    // Checked at completion, not at submission, so an error injected while the bio is queued or
    // held still applies.
    blk_status status = check_errors(b);
    if (status == STATUS_OK && b->iter.size && op_is_nodata(b->opf)) {
        std::memset(sector_data(b->iter.sector), 0, b->iter.size);
    } else if (status == STATUS_OK && b->iter.size) {
        u8* at = sector_data(b->iter.sector);
        bool write = op_is_write(b->opf);
        for_each_piece(b, [&](u8* mem, u32 len) {
            if (write)
                std::memcpy(at, mem, len);
            else
                std::memcpy(mem, at, len);
            at += len;
        });
    }
    // The record is filled in before bio_endio, whose callback may look at it or submit another
    // bio. That would grow record_ and could leave r dangling, so r is not used afterwards.
    bio_record& r = record_[p.index];
    r.completed = true;
    r.completed_in_irq = in_hardirq();
    r.status = status;
    // A status is set only on failure: a chained parent may already carry
    // the error of a child.
    if (status != STATUS_OK)
        b->status = status;
    bio_endio(b);
}

// Runs as the disk's timed event: every queued bio completes, in the order
// it arrived, inside one interrupt.
void ram_disk::complete_due(host_event* ev)
{
    ram_disk* d = static_cast<disk_event*>(ev)->disk;
    // Makes in_hardirq() true for the completions below, which complete() records.
    irq_enter();
    while (!d->held_ && !d->queue_.empty()) {
        pending p = d->queue_.front();
        // Taken off the queue before completing, so in_flight() no longer counts it when its
        // callback runs. A bio that the callback submits to this disk joins queue_ and is served
        // by this same loop.
        d->queue_.pop_front();
        d->complete(p);
    }
    irq_exit();
}

}  // namespace blockdev_model
