// The block translation layer: a disk for every usable MTD device and every
// registered layer, its requests translated one segment at a time into the
// layer's sector hooks, in the submitting context (the tag set is blocking).
//
// Locking: layer registration, device creation and removal and the MTD user
// hooks run under mtd_table_mutex. A device's `lock` serialises segment
// translation with open, release, getgeo and removal. `rq_list` is guarded
// by disabling interrupts (the queue's spin lock is empty on this
// single-processor build).
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/mtd/blktrans.h>
#include <orvek/mtd/mtd.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Registered layers, linked through their own list member. The MTD hooks walk it to offer each
// arriving device to every layer, and register_mtd_blktrans_devs walks it to add the prepared
// disks. Both run through layers newest first, since registration uses list_add.
LIST_HEAD(blktrans_majors);

// Must run only when no queue uses the tag set any more: directly from blktrans_dev_release for a
// device whose disk was not added, otherwise from the disk's free_disk hook.
void blktrans_free(mtd_blktrans_dev* dev)
{
    blk_mq_free_tag_set(dev->tag_set);
    kfree(dev->tag_set);
    kfree(dev);
}

// An added disk may outlive the last reference of the device (an opener's
// block device still holds it): its queue needs the tag set until the disk
// goes, so the record is freed with it.
void blktrans_free_disk(gendisk* disk) { blktrans_free(static_cast<mtd_blktrans_dev*>(disk->private_data)); }

// The unlinking comes first because, for an added disk, put_disk can free the record through
// blktrans_free_disk; dev must not be touched after that call. Without an added disk the record is
// freed here instead.
void blktrans_dev_release(mtd_blktrans_dev* dev)
{
    list_del(&dev->list);
    gendisk* disk = dev->disk;
    if (disk && test_bit(GD_ADDED, &disk->state)) {
        put_disk(disk);
        return;
    }
    if (disk)
        put_disk(disk);
    blktrans_free(dev);
}

void blktrans_dev_put(mtd_blktrans_dev* dev)
{
    if (refcount_dec_and_test(&dev->ref))
        blktrans_dev_release(dev);
}

// The segment's bytes: the bio's current segment cut at its page's end, or
// the whole remaining size of a bio without data.
unsigned segment_bytes(const request* req)
{
    const bio* b = req->bio;
    if (!b)
        return 0;
    blk_opf_t op = bio_op(b);
    // Discards, secure erases and write-zeroes carry no data pages, so io_vec must not be
    // consulted for them; all that remains counts as one segment.
    if (!b->iter.size || op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES)
        return b->iter.size;
    // With 4096-byte pages, bv_offset 3584, bv_len 4096 and nothing done, the result is min(4096,
    // 4096 - 3584) = 512. Once those bytes are completed bvec_done is 512, the page offset wraps
    // to 0 and the remaining 3584 bytes form the next segment.
    const bvec* bv = &b->io_vec[b->iter.idx];
    unsigned len = min(bv->bv_len - b->iter.bvec_done, b->iter.size);
    unsigned offset = (bv->bv_offset + b->iter.bvec_done) & (PAGE_SIZE - 1);
    return min(len, unsigned(PAGE_SIZE) - offset);
}

// Needs a bio with data, so only the read and write cases call it. The address is good for
// segment_bytes(req) bytes.
char* segment_buffer(const request* req)
{
    const bio* b = req->bio;
    const bvec* bv = &b->io_vec[b->iter.idx];
    return static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset + b->iter.bvec_done;
}

// The segment's page no longer has a clean data cache: the flash data was
// copied into it (or is about to be read from it) through the kernel's
// mapping, and user space may map and execute it.
void flush_segment_page(const request* req)
{
    const bio* b = req->bio;
    const bvec* bv = &b->io_vec[b->iter.idx];
    dcache_page_flush(bv->bv_page + ((bv->bv_offset + b->iter.bvec_done) >> PAGE_SHIFT));
}

blk_status do_blktrans_request(mtd_blktrans* tr, mtd_blktrans_dev* dev, request* req)
{
    // The request position counts 512-byte units. With 2048-byte sectors (blkshift 11), position 8
    // is byte 4096 and gives block 2, and a 4096-byte segment gives 2 sectors.
    unsigned long block = (unsigned long)u32((u64(blk_rq_pos(req)) << 9) >> tr->blkshift);
    int nsect = int(segment_bytes(req)) >> tr->blkshift;
    switch (req_op(req)) {
    case REQ_OP_FLUSH:
        // Called without a null test: add_mtd_blktrans_dev announces a write cache only for layers
        // with this hook, and the block layer sends flushes only to such queues.
        return tr->flush(dev) ? STATUS_IO_ERROR : STATUS_OK;
    case REQ_OP_DISCARD:
        if (!tr->discard)
            return STATUS_IO_ERROR;
        return tr->discard(dev, block, unsigned(nsect)) ? STATUS_IO_ERROR : STATUS_OK;
    case REQ_OP_READ: {
        char* buf = segment_buffer(req);
        // A failing sector ends the segment at once. The caller then completes all of the
        // segment's bytes with the error, including sectors already copied.
        for (; nsect > 0; --nsect, ++block, buf += tr->blksize)
            if (tr->readsect(dev, block, buf))
                return STATUS_IO_ERROR;
        flush_segment_page(req);
        return STATUS_OK;
    }
    case REQ_OP_WRITE: {
        if (!tr->writesect)
            return STATUS_IO_ERROR;
        flush_segment_page(req);
        char* buf = segment_buffer(req);
        for (; nsect > 0; --nsect, ++block, buf += tr->blksize)
            if (tr->writesect(dev, block, buf))
                return STATUS_IO_ERROR;
        return STATUS_OK;
    }
    default:
        return STATUS_IO_ERROR;
    }
}

// Call with interrupts disabled, as it changes rq_list. The request is marked started here, before
// its first segment is translated, because blk-mq expects that ahead of any completion.
request* mtd_next_request(mtd_blktrans_dev* dev)
{
    if (list_empty(&dev->rq_list))
        return nullptr;
    request* rq = list_first_entry(&dev->rq_list, request, queuelist);
    list_del_init(&rq->queuelist);
    blk_mq_start_request(rq);
    return rq;
}

// Entered and left with interrupts disabled.
void mtd_blktrans_work(mtd_blktrans_dev* dev)
{
    mtd_blktrans* tr = dev->tr;
    request* req = nullptr;
    // True once the background hook has finished without a new request arriving; together with an
    // empty list that ends the loop. Each translated segment clears it, so the hook gets another
    // turn after every burst of requests.
    bool background_done = false;
    for (;;) {
        // Cleared before the list is looked at, with interrupts still off, so a request queued
        // later sets it again and is not overlooked.
        dev->bg_stop = false;
        if (!req) {
            req = mtd_next_request(dev);
            if (!req) {
                if (tr->background && !background_done) {
                    local_irq_enable();
                    {
                        mutex_guard guard(&dev->lock);
                        tr->background(dev);
                    }
                    local_irq_disable();
                    // If a submitter set bg_stop while the hook ran, this stays false: the new
                    // request is served first and the hook is called again afterwards.
                    background_done = !dev->bg_stop;
                    continue;
                }
                return;
            }
        }
        local_irq_enable();
        blk_status res;
        // Taken before blk_update_request advances the bio, so it is the length of the very
        // segment that do_blktrans_request translates.
        unsigned bytes = segment_bytes(req);
        {
            mutex_guard guard(&dev->lock);
            res = do_blktrans_request(tr, dev, req);
        }
        // A true result means bytes are left: req is kept and the next turn takes its next
        // segment, even after an error in this one. False means the request is complete and can be
        // ended.
        if (!blk_update_request(req, res, bytes)) {
            __blk_mq_end_request(req, res);
            req = nullptr;
        }
        background_done = false;
        cond_resched();
        local_irq_disable();
    }
}

blk_status mtd_queue_rq(blk_mq_hw_ctx* hctx, const blk_mq_queue_data* bd)
{
    auto* dev = static_cast<mtd_blktrans_dev*>(hctx->queue->queuedata);
    if (!dev) {
        // Removed: fail at once.
        blk_mq_start_request(bd->rq);
        return STATUS_IO_ERROR;
    }
    local_irq_disable();
    list_add_tail(&bd->rq->queuelist, &dev->rq_list);
    // A background hook running meanwhile sees new work and returns.
    dev->bg_stop = true;
    // Works until the list is empty, so one submitter may also translate requests queued by
    // others. Failures are reported when a request is ended, which is why STATUS_OK is returned
    // whatever the outcome.
    mtd_blktrans_work(dev);
    local_irq_enable();
    return STATUS_OK;
}

// Counts an open of `dev`, opening the translation and taking the MTD
// device on the first one; the caller holds dev->lock.
int blktrans_open_locked(mtd_blktrans_dev* dev, blk_mode_t mode)
{
    mutex_assert_held(&dev->lock);
    if (dev->open) {
        dev->open++;
        return 0;
    }
    __module_get(dev->tr->owner);
    // The MTD device has been removed. The open is still counted with the module held, which
    // matches blktrans_release: for a null mtd it puts only the module.
    if (!dev->mtd) {
        dev->open++;
        return 0;
    }
    int ret = dev->tr->open ? dev->tr->open(dev) : 0;
    if (ret)
        goto error_put;
    ret = __get_mtd_device(dev->mtd);
    if (ret)
        goto error_release;
    dev->writable = mode & BLK_OPEN_WRITE;
    dev->open++;
    return 0;

// Undoes the steps in reverse: the translation is released only if its open hook succeeded, the
// module in both cases.
error_release:
    if (dev->tr->release)
        dev->tr->release(dev);
error_put:
    module_put(dev->tr->owner);
    return ret;
}

int blktrans_open(gendisk* disk, blk_mode_t mode)
{
    auto* dev = static_cast<mtd_blktrans_dev*>(disk->private_data);
    // Each successful open holds a reference until blktrans_release. A failed open gets no release
    // call, so the reference is dropped below.
    refcount_inc(&dev->ref);
    int ret;
    {
        mutex_guard guard(&dev->lock);
        ret = blktrans_open_locked(dev, mode);
    }
    if (ret)
        blktrans_dev_put(dev);
    return ret;
}

void blktrans_release(gendisk* disk)
{
    auto* dev = static_cast<mtd_blktrans_dev*>(disk->private_data);
    {
        mutex_guard guard(&dev->lock);
        if (!--dev->open) {
            module_put(dev->tr->owner);
            // A null mtd means del_mtd_blktrans_dev has already released the translation and put
            // the MTD device; doing it again would unbalance both.
            if (dev->mtd) {
                if (dev->tr->release)
                    dev->tr->release(dev);
                __put_mtd_device(dev->mtd);
            }
        }
    }
    blktrans_dev_put(dev);
}

int blktrans_getgeo(block_device* bdev, disk_geometry* geo)
{
    auto* dev = static_cast<mtd_blktrans_dev*>(bdev->bd_disk->private_data);
    mutex_guard guard(&dev->lock);
    if (!dev->mtd)
        return -ENXIO;
    return dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : -ENOTTY;
}

const block_device_ops mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .getgeo = blktrans_getgeo,
    .free_disk = blktrans_free_disk,
};

const blk_mq_ops mtd_mq_ops = {.queue_rq = mtd_queue_rq};

// Inserts dev into its layer's list by number (choosing the lowest free one
// for -1): 0, or -EBUSY when the number is taken or out of range.
int blktrans_insert(mtd_blktrans_dev* dev)
{
    mtd_blktrans* tr = dev->tr;
    int last_devnum = -1;
    // The list is kept sorted by number. With devices 0, 1 and 3 present, -1 stops at 3 because 3
    // != 1 + 1, and the new device becomes 2 and is linked in front of it.
    for (mtd_blktrans_dev& d : list_entries<&mtd_blktrans_dev::list>(&tr->devs)) {
        if (dev->devnum == -1) {
            if (d.devnum != last_devnum + 1) {
                dev->devnum = last_devnum + 1;
                list_add_tail(&dev->list, &d.list);
                return 0;
            }
        } else if (d.devnum == dev->devnum) {
            return -EBUSY;
        } else if (d.devnum > dev->devnum) {
            list_add_tail(&dev->list, &d.list);
            return 0;
        }
        last_devnum = d.devnum;
    }
    if (dev->devnum == -1)
        dev->devnum = last_devnum + 1;
    // The range is checked only when appending: a number inserted before an existing one is
    // smaller than a number that already passed. The limit of 27 * 26 = 702 is what one- and
    // two-letter disk names can express.
    if (dev->devnum > (0xfffff >> tr->part_bits) || (tr->part_bits && dev->devnum >= 27 * 26))
        return -EBUSY;
    list_add_tail(&dev->list, &tr->devs);
    return 0;
}

void blktrans_notify_remove(mtd_device* mtd)
{
    for (mtd_blktrans& tr : list_entries<&mtd_blktrans::list>(&blktrans_majors)) {
        list_head* pos = tr.devs.next;
        while (pos != &tr.devs) {
            mtd_blktrans_dev* dev = container_of(pos, mtd_blktrans_dev, list);
            // Advanced before remove_dev, which may unlink and free the current device.
            pos = pos->next;
            if (dev->mtd == mtd)
                tr.remove_dev(dev);
        }
    }
}

void blktrans_notify_add(mtd_device* mtd)
{
    if (mtd->type == MTD_ABSENT || mtd->type == MTD_UBIVOLUME)
        return;
    for (mtd_blktrans& tr : list_entries<&mtd_blktrans::list>(&blktrans_majors))
        tr.add_mtd(&tr, mtd);
}

mtd_user blktrans_notifier = {blktrans_notify_add, blktrans_notify_remove, {}};
bool blktrans_notifier_registered;

}  // namespace

// Prepares the disk but does not add it; register_mtd_blktrans_devs does that later. On failure
// dev is off the list again and still belongs to the caller.
int add_mtd_blktrans_dev(mtd_blktrans_dev* dev)
{
    mtd_blktrans* tr = dev->tr;
    mutex_assert_held(&mtd_table_mutex);
    int ret = blktrans_insert(dev);
    if (ret)
        return ret;

    mutex_init(&dev->lock);
    refcount_set(&dev->ref, 1);
    if (!tr->writesect)
        dev->readonly = 1;

    dev->tag_set = static_cast<blk_mq_tag_set*>(kzalloc(sizeof(blk_mq_tag_set), GFP_KERNEL));
    if (!dev->tag_set) {
        ret = -ENOMEM;
        goto out_list_del;
    }
    // BLK_MQ_F_BLOCKING is required because mtd_queue_rq takes a mutex and calls layer hooks that
    // may sleep.
    ret = blk_mq_alloc_sq_tag_set(dev->tag_set, &mtd_mq_ops, 2, BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING);
    if (ret)
        goto out_kfree_tag_set;
    {
        gendisk* gd = blk_mq_alloc_disk(dev->tag_set, dev);
        if (IS_ERR(gd)) {
            ret = int(PTR_ERR(gd));
            goto out_free_tag_set;
        }
        dev->disk = gd;
        gd->private_data = dev;
        gd->major = tr->major;
        // Each device owns a block of minors: with part_bits 4, number 3 gets 48 to 63, the first
        // for the whole disk.
        gd->first_minor = dev->devnum << tr->part_bits;
        gd->minors = 1 << tr->part_bits;
        gd->fops = &mtd_block_ops;
        if (tr->part_bits) {
            // Numbers 0 to 25 give a to z, 26 gives aa (26 / 26 = 1, 26 % 26 = 0) and 701 gives
            // zz.
            if (dev->devnum < 26)
                snprintf(gd->disk_name, sizeof gd->disk_name, "%s%c", tr->name, 'a' + dev->devnum);
            else
                snprintf(gd->disk_name, sizeof gd->disk_name, "%s%c%c", tr->name, 'a' - 1 + dev->devnum / 26,
                         'a' + dev->devnum % 26);
        } else {
            snprintf(gd->disk_name, sizeof gd->disk_name, "%s%d", tr->name, dev->devnum);
            gd->flags |= GENHD_FL_NO_PART;
        }
        // Capacity is in 512-byte units: 8 sectors of 2048 bytes make 16384 >> 9 = 32.
        set_capacity(gd, (u64(dev->size) * u64(tr->blksize)) >> 9);
        dev->rq = gd->queue;
        INIT_LIST_HEAD(&dev->rq_list);
        if (tr->flush)
            blk_queue_write_cache(dev->rq, true, false);
        blk_queue_logical_block_size(dev->rq, unsigned(tr->blksize));
        blk_queue_flag_set(QF_NONROT, dev->rq);
        blk_queue_flag_clear(QF_ADD_RANDOM, dev->rq);
        if (tr->discard) {
            blk_queue_max_discard_sectors(dev->rq, 0xffffffff);
            dev->rq->limits.discard_granularity = unsigned(tr->blksize);
        }
        if (dev->readonly)
            set_disk_ro(gd, true);
    }
    return 0;

out_free_tag_set:
    blk_mq_free_tag_set(dev->tag_set);
out_kfree_tag_set:
    kfree(dev->tag_set);
out_list_del:
    list_del(&dev->list);
    return ret;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev* dev)
{
    mutex_assert_held(&mtd_table_mutex);
    if (dev->disk) {
        if (dev->disk_attributes)
            sysfs_remove_group(&disk_to_dev(dev->disk)->kobj, dev->disk_attributes);
        del_gendisk(dev->disk);
        {
            // Later requests fail at once.
            irq_save_guard guard;
            dev->rq->queuedata = nullptr;
        }
        // Every request in flight finishes.
        blk_mq_freeze_queue(dev->rq);
        blk_mq_quiesce_queue(dev->rq);
        blk_mq_unquiesce_queue(dev->rq);
        blk_mq_unfreeze_queue(dev->rq);
    }
    {
        mutex_guard guard(&dev->lock);
        // Opens remain, so their translation and MTD reference are given back now. Clearing mtd
        // afterwards tells the later blktrans_release not to repeat it; the record lives on until
        // those opens drop their references.
        if (dev->open) {
            if (dev->tr->release)
                dev->tr->release(dev);
            __put_mtd_device(dev->mtd);
        }
        dev->mtd = nullptr;
    }
    blktrans_dev_put(dev);
    return 0;
}

bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev) { return dev->bg_stop; }

void register_mtd_blktrans_devs()
{
    for (mtd_blktrans& tr : list_entries<&mtd_blktrans::list>(&blktrans_majors)) {
        for (mtd_blktrans_dev& dev : list_entries<&mtd_blktrans_dev::list>(&tr.devs)) {
            // Skips removed devices, devices whose disk could not be added and disks added by an
            // earlier call, so calling this repeatedly is harmless.
            if (!dev.mtd || !dev.disk || device_is_registered(disk_to_dev(dev.disk)))
                continue;
            int ret = device_add_disk(&dev.mtd->dev, dev.disk, nullptr);
            if (ret) {
                // The device stays on its list without a disk.
                put_disk(dev.disk);
                dev.disk = nullptr;
                // Ends the whole pass; disks not reached stay unregistered and are taken up by the
                // next call.
                return;
            }
            if (dev.disk_attributes && sysfs_create_group(&disk_to_dev(dev.disk)->kobj, dev.disk_attributes))
                WARN_ON(1);
        }
    }
}

int register_mtd_blktrans(mtd_blktrans* tr)
{
    // Done before the mutex is taken, since register_mtd_user takes it itself, and before tr is
    // listed. The existing devices reported by that call therefore do not reach tr, which gets
    // them once from the loop below.
    if (!blktrans_notifier_registered) {
        blktrans_notifier_registered = true;
        register_mtd_user(&blktrans_notifier);
    }
    int ret = __register_blkdev(unsigned(tr->major), tr->name, nullptr);
    if (ret < 0) {
        pr_warn("Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        return ret;
    }
    if (ret)
        tr->major = ret;
    // Needs a nonzero power of two: 512 gives 9, 2048 gives 11.
    tr->blkshift = __builtin_ctz(unsigned(tr->blksize));
    INIT_LIST_HEAD(&tr->devs);
    mutex_guard guard(&mtd_table_mutex);
    list_add(&tr->list, &blktrans_majors);
    for (int i = 0; mtd_device* mtd = __mtd_next_device(i); i = mtd->index + 1)
        if (mtd->type != MTD_ABSENT && mtd->type != MTD_UBIVOLUME)
            tr->add_mtd(tr, mtd);
    return 0;
}

int deregister_mtd_blktrans(mtd_blktrans* tr)
{
    {
        mutex_guard guard(&mtd_table_mutex);
        // Unlisted first, so the MTD hooks no longer offer devices to this layer.
        list_del(&tr->list);
        list_head* pos = tr->devs.next;
        while (pos != &tr->devs) {
            mtd_blktrans_dev* dev = container_of(pos, mtd_blktrans_dev, list);
            pos = pos->next;
            tr->remove_dev(dev);
        }
    }
    unregister_blkdev(unsigned(tr->major), tr->name);
    // A device still open keeps its record on the list.
    BUG_ON(!list_empty(&tr->devs));
    return 0;
}

EXPORT_SYMBOL(add_mtd_blktrans_dev);
EXPORT_SYMBOL(del_mtd_blktrans_dev);
EXPORT_SYMBOL(deregister_mtd_blktrans);
EXPORT_SYMBOL(mtd_blktrans_cease_background);
EXPORT_SYMBOL(register_mtd_blktrans);

}  // namespace orvek
