// The test disk of testdisk.h. Its requests are served from a vmalloc'ed
// medium in the dispatching task, which may sleep.
#include "testdisk.h"

#include <orvek/blk-mq.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kernel_read_file.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// First_minor 0 with 16 minors covers the whole disk and up to 15 partitions.
constexpr int TESTDISK_MINORS = 16;
constexpr unsigned TESTDISK_QUEUE_DEPTH = 2;
// 256 MiB, the limit for both kinds of medium: the largest accepted size and the bound passed to
// the file read.
constexpr size_t TESTDISK_MAX_BYTES = 256u << 20;

// Stays empty without the option; testdisk_create() takes an empty first byte as "no disk wanted".
char testdisk_arg[128];

// The single disk's state. The disk pointer is set last, after add_disk() succeeded, so it also
// marks the disk as created.
struct testdisk {
    u8* medium;
    u64 sectors;
    blk_mq_tag_set set;
    gendisk* disk;
    int major;
};

testdisk td;

// Tells a size from a path: digits only, and at least one. A file whose whole name is digits is
// therefore taken as a size.
bool testdisk_is_size(const char* s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isdigit(*s))
            return false;
    return true;
}

// Copies the request's data to or from the medium: false when it reaches
// past the end.
bool testdisk_transfer(request* rq)
{
    // Sectors are 512 bytes. On a 16-sector medium, 4096 bytes at sector 8 span 4096 to 8192 and
    // just fit; one sector more fails before anything is copied.
    u64 pos = blk_rq_pos(rq) << 9;
    u64 end = pos + blk_rq_bytes(rq);
    if (end > td.sectors << 9)
        return false;
    u32 op = req_op(rq);
    // These carry no data to copy; the range is cleared, so later reads of it return zeros.
    if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES || op == REQ_OP_SECURE_ERASE) {
        memset(td.medium + pos, 0, size_t(end - pos));
        return true;
    }
    // What remains, such as a flush, has nothing to do on a medium that is plain memory.
    if (op != REQ_OP_READ && op != REQ_OP_WRITE)
        return true;
    for (bio* b = rq->bio; b; b = b->next) {
        // bvec_done is the used part of the first segment only, hence the reset to 0 for the next.
        // With 6000 bytes left and 512 done of a 4096-byte segment, the copies are 3584 and then
        // 2416 bytes.
        u32 left = b->iter.size, done = b->iter.bvec_done;
        for (u32 idx = b->iter.idx; left; ++idx, done = 0) {
            const bvec* bv = &b->io_vec[idx];
            u32 n = bv->bv_len - done < left ? bv->bv_len - done : left;
            u8* mem = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset + done;
            if (op == REQ_OP_READ)
                memcpy(mem, td.medium + pos, n);
            else
                memcpy(td.medium + pos, mem, n);
            pos += n;
            left -= n;
        }
    }
    return true;
}

blk_status testdisk_queue_rq(blk_mq_hw_ctx*, const blk_mq_queue_data* bd)
{
    request* rq = bd->rq;
    blk_mq_start_request(rq);
    // The request completes here, within the dispatch. A failed transfer is reported through the
    // request; the return value only says that it was accepted.
    blk_mq_end_request(rq, testdisk_transfer(rq) ? STATUS_OK : STATUS_IO_ERROR);
    return STATUS_OK;
}

const blk_mq_ops testdisk_mq_ops = {.queue_rq = testdisk_queue_rq};
const block_device_ops testdisk_fops = {};

// The medium: the named file, or zeros; its size in bytes, or an error.
long testdisk_fill(void** medium)
{
    if (testdisk_is_size(testdisk_arg)) {
        // "64" gives 67108864 bytes; 0 and anything above 256 are refused.
        unsigned long mib = simple_strtoul(testdisk_arg, nullptr, 10);
        if (!mib || mib > (TESTDISK_MAX_BYTES >> 20))
            return -EINVAL;
        *medium = vzalloc(mib << 20);
        return *medium ? long(mib << 20) : -ENOMEM;
    }
    // The archive is unpacked in the background: the file may still be
    // being written.
    wait_for_initramfs();
    void* buf = nullptr;
    size_t file_size = 0;
    ssize_t n = kernel_read_file_from_path(testdisk_arg, 0, &buf, TESTDISK_MAX_BYTES, &file_size, READING_UNKNOWN);
    if (n < 0)
        return long(n);
    // Whole sectors: the tail of the last one reads as zeros.
    size_t bytes = (size_t(n) + 511) & ~size_t(511);
    // A second, zeroed area is needed for the padding: a 1000-byte file gets 1024 bytes, the last
    // 24 of them zero.
    void* m = vzalloc(bytes);
    if (!m) {
        vfree(buf);
        return -ENOMEM;
    }
    memcpy(m, buf, size_t(n));
    vfree(buf);
    *medium = m;
    return long(bytes);
}

int testdisk_late_init()
{
    int err = testdisk_create();
    if (err)
        pr_err("testdisk: %s: error %d\n", testdisk_arg, err);
    // A failed test disk is only logged and does not fail the init call.
    return 0;
}
late_initcall(testdisk_late_init);

}  // namespace

int testdisk_setup(char* arg)
{
    strscpy(testdisk_arg, arg, sizeof testdisk_arg);
    // 1 tells the option parser that the option was consumed.
    return 1;
}
__setup("testdisk=", testdisk_setup);

gendisk* testdisk_disk() { return td.disk; }

int testdisk_create()
{
    // A repeated call after success changes nothing.
    if (!testdisk_arg[0] || td.disk)
        return 0;
    void* medium = nullptr;
    long bytes = testdisk_fill(&medium);
    if (bytes < 0)
        return int(bytes);
    // From here td owns the medium, and each failure below frees it through out_free.
    td.medium = static_cast<u8*>(medium);
    td.sectors = u64(bytes) >> 9;
    // Major 0 asks for a free one, returned as a positive number.
    int major = register_blkdev(0, "testdisk");
    int err = major;
    if (major < 0)
        goto out_free;
    td.major = major;
    err = blk_mq_alloc_sq_tag_set(&td.set, &testdisk_mq_ops, TESTDISK_QUEUE_DEPTH,
                                  BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING);
    if (err)
        goto out_unregister;
    {
        // The enclosing block keeps this initialisation out of the path of the earlier gotos,
        // which C++ would otherwise reject.
        gendisk* disk = blk_mq_alloc_disk(&td.set, &td);
        if (IS_ERR(disk)) {
            err = int(PTR_ERR(disk));
            goto out_free_set;
        }
        disk->major = major;
        disk->first_minor = 0;
        disk->minors = TESTDISK_MINORS;
        disk->fops = &testdisk_fops;
        disk->private_data = &td;
        strscpy(disk->disk_name, "testdisk0", sizeof disk->disk_name);
        // 8388607 sectors, the most whose length in bytes still fits 32 bits.
        blk_queue_max_discard_sectors(disk->queue, UINT_MAX >> 9);
        disk->queue->limits.discard_granularity = 512;
        blk_queue_max_write_zeroes_sectors(disk->queue, UINT_MAX >> 9);
        set_capacity(disk, td.sectors);
        // The disk can receive reads from here on, so medium, capacity and limits must be in place
        // before.
        err = add_disk(disk);
        if (err) {
            // The disk's queue uses the tag set, so the disk goes first.
            put_disk(disk);
            goto out_free_set;
        }
        td.disk = disk;
    }
    return 0;

// The labels undo the steps in reverse order, each falling through to the next.
out_free_set:
    blk_mq_free_tag_set(&td.set);
out_unregister:
    unregister_blkdev(unsigned(major), "testdisk");
out_free:
    vfree(td.medium);
    td.medium = nullptr;
    return err;
}

}  // namespace orvek
