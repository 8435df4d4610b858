// The test disk of test_disk.h.
#include "test_disk.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <orvek/blkdev_abi.h>
#include <orvek/err.h>
#include <orvek/mm.h>
#include "../../support/read_rest.h"

namespace disk_test {

using namespace orvek;

namespace {

// 4 heads of 16 sectors make 64 sectors a cylinder, so the default 8192 sectors give 128
// cylinders.
int test_getgeo(block_device* bdev, disk_geometry* geo)
{
    geo->heads = 4;
    geo->sectors = 16;
    geo->cylinders = u16(get_capacity(bdev->bd_disk) / 64);
    return 0;
}

// Larger disks keep only their first 16 MiB in memory.
constexpr u64 MAX_MEDIUM_SECTORS = 32768;

}  // namespace

// The disk reports its full capacity even where the medium is capped at 32768 sectors; submit()
// fails I/O past the part held in memory.
test_disk::test_disk(const test_disk_options& o)
    : medium_(size_t(std::min(o.nr_sectors, MAX_MEDIUM_SECTORS)) * 512)
{
    // Static because the disk keeps a pointer to it; all test disks share it.
    static const block_device_ops fops = {.submit_bio = submit, .getgeo = test_getgeo};
    disk_ = blk_alloc_disk(0);
    if (!disk_)
        abort();
    std::strncpy(disk_->disk_name, o.name.c_str(), DISK_NAME_LEN - 1);
    disk_->fops = &fops;
    // How submit() gets back to this object, so it must be set before add(), whose scan already
    // sends reads.
    disk_->private_data = this;
    disk_->major = o.major;
    disk_->first_minor = o.first_minor;
    disk_->minors = o.minors;
    disk_->flags = o.flags;
    blk_queue_logical_block_size(disk_->queue, o.logical_block_size);
    blk_queue_physical_block_size(disk_->queue, o.logical_block_size);
    if (o.discard) {
        blk_queue_max_discard_sectors(disk_->queue, 1024);
        disk_->queue->limits.discard_granularity = 512;
    }
    if (o.write_zeroes)
        blk_queue_max_write_zeroes_sectors(disk_->queue, 1024);
    set_capacity(disk_, o.nr_sectors);
}

// The disk is unregistered before its reference is dropped.
test_disk::~test_disk()
{
    remove();
    put_disk(disk_);
}

// An image longer than the medium is cut off; bytes past a shorter one are left as they were.
void test_disk::load(const std::vector<u8>& image)
{
    std::copy(image.begin(), image.begin() + std::min(image.size(), medium_.size()), medium_.begin());
}

int test_disk::add(fwnode_handle* fwnode)
{
    int ret = add_disk_fwnode(nullptr, disk_, nullptr, fwnode);
    // Set on success alone, so that remove() does not delete a disk that was never registered.
    added_ = ret == 0;
    return ret;
}

void test_disk::remove()
{
    if (added_) {
        del_gendisk(disk_);
        // Makes a second call harmless, such as the destructor's after a test's own.
        added_ = false;
    }
}

block_device* test_disk::part(int n) { return static_cast<block_device*>(xa_load(&disk_->part_tbl, unsigned(n))); }

std::vector<int> test_disk::parts()
{
    std::vector<int> out;
    void* e;
    unsigned long idx;
    // Starting at 1 leaves out entry 0, the whole disk.
    xa_for_each_start(&disk_->part_tbl, idx, e, 1) out.push_back(int(idx));
    return out;
}

// Serves the bio by copying to or from the medium and completes it before returning, on the error
// path too.
void test_disk::submit(bio* b)
{
    auto* self = static_cast<test_disk*>(b->bdev->bd_disk->private_data);
    self->bios_++;
    u64 sector = b->iter.sector;
    u32 size = b->iter.size;
    u64 end = sector + (size >> 9);
    if (end * 512 > self->medium_.size()) {
        b->status = STATUS_IO_ERROR;
        bio_endio(b);
        return;
    }
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
        std::fill(self->medium_.begin() + long(sector * 512), self->medium_.begin() + long(end * 512), u8(0));
        break;
    case REQ_OP_READ:
    case REQ_OP_WRITE: {
        // An empty read is not counted: at sector 0, end - 1 would wrap to the largest u64.
        if (bio_op(b) == REQ_OP_READ && size)
            self->highest_read_ = std::max(self->highest_read_, end - 1);
        u8* disk = self->medium_.data() + sector * 512;
        u32 left = size, done = b->iter.bvec_done;
        // bvec_done applies to the first segment alone and is reset for the rest. With 512 bytes
        // done of a 4096-byte segment and 6144 left, it copies 3584 bytes, then 2560 from the
        // next.
        for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
            const bvec* bv = &b->io_vec[idx];
            u32 n = std::min(bv->bv_len - done, left);
            u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset + done;
            if (bio_op(b) == REQ_OP_READ)
                std::memcpy(mem, disk, n);
            else
                std::memcpy(disk, mem, n);
            disk += n;
            left -= n;
        }
        break;
    }
    default:
        // Other operations move no data and complete with their status untouched.
        break;
    }
    bio_endio(b);
}

void put32(std::vector<u8>& b, size_t off, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[off + size_t(i)] = u8(v >> (8 * i));
}

void put_record(std::vector<u8>& img, size_t base, int i, u8 boot, u8 type, u32 start, u32 size)
{
    // The table starts at byte 446 with 16 bytes a record, so record 1 is at base + 462.
    size_t r = base + 446 + 16 * size_t(i);
    img[r] = boot;
    img[r + 4] = type;
    put32(img, r + 8, start);
    put32(img, r + 12, size);
}

std::vector<u8> mbr_image(size_t sectors, std::initializer_list<mbr_record> records)
{
    std::vector<u8> img(sectors * 512);
    img[510] = 0x55;
    img[511] = 0xAA;
    // A fifth record would land on 446 + 64 = 510, over the signature.
    int i = 0;
    for (const mbr_record& r : records)
        put_record(img, 0, i++, r.boot, r.type, r.start, r.size);
    return img;
}

std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return test_support::read_rest<std::vector<u8>>(f);
}

}  // namespace disk_test
