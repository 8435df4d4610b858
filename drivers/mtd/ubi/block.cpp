// Read-only block devices over UBI volumes, so that a block file system can
// be mounted from a volume. They are made from the "ubi.block" values and
// for volumes named "rootfs" or "fit" that do not hold UBIFS, learn of
// volumes through the volume notifier, and read through ubi_leb_read_sg.
// Locking: devices_mutex guards the device list and is taken before a
// device's dev_mutex, which guards its open count and descriptor.
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/blkdev_abi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/idr.h>
#include <orvek/kstrtox.h>
#include <orvek/list.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>

#include "ubi.h"

namespace orvek {

namespace {

constexpr int UBIBLOCK_PARAM_LEN = 63;
constexpr int UBIBLOCK_MAX_DEVICES = 32;
constexpr int UBIBLOCK_PARAM_COUNT = 2;

// One parsed parameter in one of three forms, told apart by the -1 values. "/dev/ubi0_0" gives
// ubi_num and vol_id -1 with the path in name; "0,rootfs" gives ubi_num 0, vol_id -1 and the
// volume name; "0,3" gives both numbers and an empty name.
struct ubiblock_spec {
    int ubi_num;
    int vol_id;
    char name[UBIBLOCK_PARAM_LEN + 1];
};

// Per-request data that blk-mq allocates along with each request, sized by cmd_size in
// ubiblock_create, so a read needs no allocation of its own.
struct ubiblock_pdu {
    ubi_sg_list usgl;
};

// Lives from ubiblock_create until ubiblock_remove or ubiblock_remove_all frees it. The first open
// takes the volume into desc and the last release gives it back, so a disk nobody has open does
// not keep the volume open.
struct ubiblock {
    ubi_volume_desc* desc;  // guarded by dev_mutex, like refcnt
    int ubi_num;
    int vol_id;
    int refcnt;
    int leb_size;
    gendisk* gd;
    request_queue* rq;
    struct mutex dev_mutex;
    list_head list;
    blk_mq_tag_set tag_set;
};

ubiblock_spec ubiblock_param[UBIBLOCK_MAX_DEVICES];
int ubiblock_spec_count;
int ubiblock_major;
constinit DEFINE_IDR(ubiblock_minor_idr);
constinit DEFINE_MUTEX(devices_mutex);
constinit LIST_HEAD(ubiblock_devices);

// A device of the list; devices_mutex held.
ubiblock* find_dev_nolock(int ubi_num, int vol_id)
{
    mutex_assert_held(&devices_mutex);
    for (ubiblock& dev : list_entries<&ubiblock::list>(&ubiblock_devices))
        if (dev.ubi_num == ubi_num && dev.vol_id == vol_id)
            return &dev;
    return nullptr;
}

// The disk's size in sectors, with a note of the bytes beyond the last one.
u64 calc_disk_capacity(const ubi_volume_info* vi)
{
    // A partial sector cannot be addressed, so the size rounds down: 1300 used bytes give 2
    // sectors and a rest of 276 bytes.
    u64 size = u64(vi->used_bytes) >> 9;
    u64 rest = u64(vi->used_bytes) % 512;
    if (rest) {
        if (vi->vol_type == UBI_DYNAMIC_VOLUME)
            pr_warn("UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
                    static_cast<unsigned long long>(rest));
        else
            pr_info("UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
                    static_cast<unsigned long long>(rest));
    }
    return size;
}

int ubiblock_open(gendisk* disk, blk_mode_t mode)
{
    auto* dev = static_cast<ubiblock*>(disk->private_data);
    // The disk is read-only: every open for writing is refused, not only
    // the first.
    if (mode & BLK_OPEN_WRITE)
        return -EROFS;
    mutex_guard guard(&dev->dev_mutex);
    if (dev->refcnt > 0) {
        dev->refcnt += 1;
        return 0;
    }
    // The first opener takes the volume; later ones share desc. A failure leaves refcnt at zero,
    // so the next open tries again.
    dev->desc = ubi_open_volume(dev->ubi_num, dev->vol_id, UBI_OPEN_RO);
    if (IS_ERR(dev->desc)) {
        int err = int(PTR_ERR(dev->desc));
        dev_err(disk_to_dev(dev->gd), "failed to open ubi volume %d_%d", dev->ubi_num, dev->vol_id);
        // An error pointer must not stay behind, since ubiblock_remove_all takes a non-null desc
        // for an open volume.
        dev->desc = nullptr;
        return err;
    }
    dev->refcnt = 1;
    return 0;
}

void ubiblock_release(gendisk* gd)
{
    auto* dev = static_cast<ubiblock*>(gd->private_data);
    mutex_guard guard(&dev->dev_mutex);
    dev->refcnt -= 1;
    if (dev->refcnt == 0) {
        ubi_close_volume(dev->desc);
        dev->desc = nullptr;
    }
}

int ubiblock_getgeo(block_device* bdev, disk_geometry* geo)
{
    geo->heads = 1;
    geo->cylinders = 1;
    geo->sectors = static_cast<unsigned char>(get_capacity(bdev->bd_disk));
    geo->start = 0;
    return 0;
}

const block_device_ops ubiblock_ops = {
    .open = ubiblock_open,
    .release = ubiblock_release,
    .getgeo = ubiblock_getgeo,
    .owner = THIS_MODULE,
};

// Serves the whole request before it returns, splitting it at LEB boundaries. With a leb_size of
// 126976, 8192 bytes at sector 240 start at byte 122880: the first pass reads 4096 bytes from LEB
// 0 at offset 122880, the second 4096 bytes from LEB 1 at offset 0.
int ubiblock_read(ubiblock* dev, request* req, ubiblock_pdu* pdu)
{
    s64 pos = s64(blk_rq_pos(req)) << 9;
    int to_read = int(blk_rq_bytes(req));
    int offset = int(pos % dev->leb_size);
    int leb = int(pos / dev->leb_size);
    int ret = 0;
    blk_mq_start_request(req);
    // The pdu is reused with its request, so the cursor has to go back to the start for each read.
    // It is not reset between the passes of the loop, which go on filling the list where the
    // previous pass stopped.
    pdu->usgl.cur_entry = 0;
    pdu->usgl.cur_offset = 0;
    int nents = blk_rq_map_sg(req->queue, req, pdu->usgl.sg);
    while (to_read > 0) {
        int bytes = to_read;
        if (offset + to_read > dev->leb_size)
            bytes = dev->leb_size - offset;
        ret = ubi_leb_read_sg(dev->desc, leb, &pdu->usgl, offset, bytes, 0);
        if (ret < 0)
            break;
        to_read -= bytes;
        leb += 1;
        offset = 0;
    }
    // The pages may hold code: the instruction cache must see them fresh.
    for (int i = 0; i < nents; i++) {
        scatterlist* sg = &pdu->usgl.sg[i];
        // An entry can span pages: offset 3584 with length 1024 ends at byte 4607, so with 4 KiB
        // pages both page 0 and page 1 are flushed. For a zero length the subtraction can wrap,
        // which is why the loop also tests sg->length.
        unsigned long first = sg->offset >> PAGE_SHIFT;
        unsigned long last = (sg->offset + sg->length - 1) >> PAGE_SHIFT;
        for (unsigned long p = first; p <= last && sg->length; p++)
            dcache_page_flush(sg_page(sg) + p);
    }
    return ret;
}

blk_status ubiblock_queue_rq(blk_mq_hw_ctx* hctx, const blk_mq_queue_data* bd)
{
    request* req = bd->rq;
    auto* dev = static_cast<ubiblock*>(hctx->queue->queuedata);
    auto* pdu = static_cast<ubiblock_pdu*>(blk_mq_rq_to_pdu(req));
    if (req_op(req) != REQ_OP_READ)
        return STATUS_IO_ERROR;
    int ret = ubiblock_read(dev, req, pdu);
    // The result of the read travels with the ended request; STATUS_OK says just that the request
    // was accepted.
    blk_mq_end_request(req, errno_to_blk_status(ret));
    return STATUS_OK;
}

// Runs when the requests of the tag set are allocated, not per read, so the scatter table is
// initialised once and then refilled by blk_rq_map_sg.
int ubiblock_init_request(blk_mq_tag_set*, request* req, unsigned int, unsigned int)
{
    auto* pdu = static_cast<ubiblock_pdu*>(blk_mq_rq_to_pdu(req));
    sg_init_table(pdu->usgl.sg, UBI_SG_MAX);
    return 0;
}

const blk_mq_ops ubiblock_mq_ops = {
    .queue_rq = ubiblock_queue_rq,
    .init_request = ubiblock_init_request,
};

// Takes the disk out and frees what it holds; devices_mutex held, and the
// device's dev_mutex too while it can still be opened (the removal of all
// devices at exit, with no opener left, does without), the device already
// unlinked.
void ubiblock_cleanup(ubiblock* dev)
{
    mutex_assert_held(&devices_mutex);
    // The order matters: the disk goes out of use first, its minor is read before put_disk gives
    // up the reference, and the tag set goes last because the disk's queue uses it. Freeing dev is
    // left to the caller.
    del_gendisk(dev->gd);
    dev_info(disk_to_dev(dev->gd), "released");
    idr_remove(&ubiblock_minor_idr, unsigned(dev->gd->first_minor));
    put_disk(dev->gd);
    blk_mq_free_tag_set(&dev->tag_set);
}

int ubiblock_resize(const ubi_volume_info* vi)
{
    mutex_guard guard(&devices_mutex);
    ubiblock* dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
    if (!dev)
        return -ENODEV;
    u64 disk_capacity = calc_disk_capacity(vi);
    mutex_guard dguard(&dev->dev_mutex);
    // Growth from 1024 to 1300 used bytes still gives 2 sectors, and then the disk is left alone.
    if (get_capacity(dev->gd) != disk_capacity) {
        set_capacity(dev->gd, disk_capacity);
        dev_info(disk_to_dev(dev->gd), "resized to %lld bytes", static_cast<long long>(vi->used_bytes));
    }
    return 0;
}

bool match_volume_desc(const ubi_volume_info* vi, const ubiblock_spec* p)
{
    if (p->ubi_num == -1) {
        int ubi_num, vol_id;
        // The path is resolved at each match, not when the parameter is parsed, as the volume may
        // not exist that early. A path that cannot be resolved matches nothing.
        if (ubi_get_num_by_path(p->name, &ubi_num, &vol_id))
            return false;
        return ubi_num == vi->ubi_num && vol_id == vi->vol_id;
    }
    if (p->vol_id == -1) {
        if (vi->ubi_num != p->ubi_num)
            return false;
        int len = int(strnlen(p->name, UBIBLOCK_PARAM_LEN));
        if (len < 1 || vi->name_len != len)
            return false;
        return !strcmp(vi->name, p->name);
    }
    return vi->ubi_num == p->ubi_num && vi->vol_id == p->vol_id;
}

// True when LEB 0 of the volume begins with the UBIFS node magic.
bool holds_ubifs(const ubi_volume_info* vi)
{
    static const u8 magic[4] = {0x31, 0x18, 0x10, 0x06};
    char buf[4];
    ubi_volume_desc* desc = ubi_open_volume(vi->ubi_num, vi->vol_id, UBI_OPEN_RO);
    if (IS_ERR(desc))
        return true;  // an unopenable volume gets nothing either
    int err = ubi_leb_read(desc, 0, buf, 0, 4, 0);
    ubi_close_volume(desc);
    return !err && !memcmp(buf, magic, 4);
}

// Decides whether a new volume gets a disk. The first matching parameter settles it, whether or
// not creation works, and without a look at the contents. With no match, the name and the UBIFS
// check decide.
void ubiblock_add(const ubi_volume_info* vi)
{
    for (int i = 0; i < ubiblock_spec_count; i++) {
        const ubiblock_spec* p = &ubiblock_param[i];
        if (!match_volume_desc(vi, p))
            continue;
        int ret = ubiblock_create(vi);
        if (ret)
            pr_err("UBI: block: can't add '%s' volume on ubi%d_%d, err=%d\n", vi->name, p->ubi_num, p->vol_id,
                   ret);
        return;
    }
    if (strcmp(vi->name, "rootfs") && strcmp(vi->name, "fit"))
        return;
    if (holds_ubifs(vi))
        return;
    int ret = ubiblock_create(vi);
    if (ret)
        pr_err("UBI error: block: can't add '%s' volume, err=%d\n", vi->name, ret);
}

// The handlers' results are dropped and NOTIFY_OK is returned whatever they did, so a volume that
// gets no disk does not stop the notifier chain.
int ubiblock_notify(notifier_block*, unsigned long notification_type, void* ns_ptr)
{
    auto* nt = static_cast<ubi_volume_notification*>(ns_ptr);
    switch (notification_type) {
    case UBI_EVT_ADDED:
        ubiblock_add(&nt->vi);
        break;
    case UBI_EVT_REMOVED:
        ubiblock_remove(&nt->vi);
        break;
    case UBI_EVT_RESIZED:
        ubiblock_resize(&nt->vi);
        break;
    case UBI_EVT_UPDATED:
        // New contents change the used size of a static volume, so the disk must follow; for a
        // dynamic one the event is ignored.
        if (nt->vi.vol_type == UBI_STATIC_VOLUME)
            ubiblock_resize(&nt->vi);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

notifier_block ubiblock_notifier = {ubiblock_notify, nullptr, 0};

void ubiblock_remove_all()
{
    mutex_guard guard(&devices_mutex);
    ubiblock* dev;
    ubiblock* next;
    // The _safe walk fetches the next entry in advance, because dev is freed in the body.
    list_for_each_entry_safe(dev, next, &ubiblock_devices, list) {
        WARN_ON(dev->desc);
        list_del(&dev->list);
        ubiblock_cleanup(dev);
        kfree(dev);
    }
}

const kernel_param_ops ubiblock_param_ops = {0, ubiblock_set_param, nullptr, nullptr};

}  // namespace

// Parses one value into the next table slot. The slot is filled in place but does not count until
// ubiblock_spec_count rises at the end, so ubiblock_add does not see what a failed parse left
// there.
int ubiblock_set_param(const char* val, const kernel_param*)
{
    char buf[UBIBLOCK_PARAM_LEN];
    char* tokens[UBIBLOCK_PARAM_COUNT] = {};
    if (!val)
        return -EINVAL;
    int len = int(strnlen(val, UBIBLOCK_PARAM_LEN));
    if (len == 0) {
        pr_warn("UBI: block: empty 'block=' parameter - ignored\n");
        return 0;
    }
    // strnlen stops at the limit, so this catches longer values too; the longest accepted one has
    // 62 characters and fits buf with its terminator.
    if (len == UBIBLOCK_PARAM_LEN) {
        pr_err("UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
        return -EINVAL;
    }
    // The table has room for one volume per UBI device; no more are taken.
    if (ubiblock_spec_count == UBIBLOCK_MAX_DEVICES) {
        pr_err("UBI: block: too many parameters, max. is %d\n", UBIBLOCK_MAX_DEVICES);
        return -EINVAL;
    }
    ubiblock_spec* param = &ubiblock_param[ubiblock_spec_count];
    strscpy(buf, val, sizeof(buf));
    if (len > 0 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    // At most two comma-separated items; a third and later are ignored.
    char* pbuf = buf;
    for (int i = 0; i < UBIBLOCK_PARAM_COUNT && pbuf; i++) {
        tokens[i] = pbuf;
        pbuf = strchr(pbuf, ',');
        if (pbuf)
            *pbuf++ = '\0';
    }
    if (tokens[1]) {
        if (kstrtoint(tokens[0], 10, &param->ubi_num))
            return -EINVAL;
        // A second item that is not a number is taken as a volume name, so a volume named with
        // digits alone cannot be chosen by name here.
        if (kstrtoint(tokens[1], 10, &param->vol_id)) {
            param->vol_id = -1;
            strscpy(param->name, tokens[1], sizeof(param->name));
        } else {
            param->name[0] = '\0';
        }
    } else {
        strscpy(param->name, tokens[0], sizeof(param->name));
        param->ubi_num = -1;
        param->vol_id = -1;
    }
    ubiblock_spec_count += 1;
    return 0;
}
__module_param_call("ubi.", block, &ubiblock_param_ops, nullptr, 0, -1, 0);

void ubiblock_clear_params_for_test() { ubiblock_spec_count = 0; }

// Builds the disk for a volume and publishes it. Each error branch undoes the earlier steps by
// hand, so a step added here needs its undo in the later branches too. It takes devices_mutex
// itself, so the caller must not hold it.
int ubiblock_create(const ubi_volume_info* vi)
{
    int ret;
    u64 disk_capacity = calc_disk_capacity(vi);
    mutex_guard guard(&devices_mutex);
    if (find_dev_nolock(vi->ubi_num, vi->vol_id))
        return -EEXIST;
    auto* dev = static_cast<ubiblock*>(kzalloc(sizeof(ubiblock), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    mutex_init(&dev->dev_mutex);
    dev->ubi_num = vi->ubi_num;
    dev->vol_id = vi->vol_id;
    dev->leb_size = vi->usable_leb_size;
    dev->tag_set.ops = &ubiblock_mq_ops;
    dev->tag_set.queue_depth = 64;
    dev->tag_set.numa_node = -1;
    // BLK_MQ_F_BLOCKING lets ubiblock_queue_rq sleep, which it needs because the flash is read
    // inside it.
    dev->tag_set.flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_BLOCKING;
    dev->tag_set.cmd_size = sizeof(ubiblock_pdu);
    dev->tag_set.driver_data = dev;
    dev->tag_set.nr_hw_queues = 1;
    ret = blk_mq_alloc_tag_set(&dev->tag_set);
    if (ret) {
        pr_err("ubiblock%d_%d: blk_mq_alloc_tag_set failed\n", dev->ubi_num, dev->vol_id);
        kfree(dev);
        return ret;
    }
    gendisk* gd = blk_mq_alloc_disk(&dev->tag_set, dev);
    if (IS_ERR(gd)) {
        ret = int(PTR_ERR(gd));
        blk_mq_free_tag_set(&dev->tag_set);
        kfree(dev);
        return ret;
    }
    gd->fops = &ubiblock_ops;
    gd->major = ubiblock_major;
    gd->minors = 1;
    gd->first_minor = idr_alloc(&ubiblock_minor_idr, dev, 0, 0, GFP_KERNEL);
    if (gd->first_minor < 0) {
        dev_err(disk_to_dev(gd), "block: dynamic minor allocation failed");
        put_disk(gd);
        blk_mq_free_tag_set(&dev->tag_set);
        kfree(dev);
        return -ENODEV;
    }
    gd->flags |= GENHD_FL_NO_PART;
    gd->private_data = dev;
    snprintf(gd->disk_name, sizeof(gd->disk_name), "ubiblock%d_%d", dev->ubi_num, dev->vol_id);
    set_capacity(gd, disk_capacity);
    dev->gd = gd;
    dev->rq = gd->queue;
    // Keeps a request within the UBI_SG_MAX entries of the scatter table in ubiblock_pdu.
    blk_queue_max_segments(dev->rq, UBI_SG_MAX);
    // Listed before the disk becomes visible; devices_mutex, held to the end, keeps resize and
    // remove away until the outcome is known.
    list_add_tail(&dev->list, &ubiblock_devices);
    ret = device_add_disk(vi->dev, dev->gd, nullptr);
    if (ret) {
        list_del(&dev->list);
        idr_remove(&ubiblock_minor_idr, unsigned(gd->first_minor));
        put_disk(gd);
        blk_mq_free_tag_set(&dev->tag_set);
        kfree(dev);
        return ret;
    }
    dev_info(disk_to_dev(dev->gd), "created from ubi%d:%d(%s)", dev->ubi_num, dev->vol_id, vi->name);
    // The test for 0 keeps a root device that was chosen earlier, so a second "rootfs" volume
    // changes nothing.
    if (!strcmp(vi->name, "rootfs") && root_dev_number == 0) {
        pr_notice("ubiblock: device ubiblock%d_%d (%s) set to be root filesystem\n", dev->ubi_num, dev->vol_id,
                  vi->name);
        root_dev_number = MKDEV(unsigned(ubiblock_major), unsigned(gd->first_minor));
    }
    return 0;
}

int ubiblock_remove(const ubi_volume_info* vi)
{
    mutex_guard guard(&devices_mutex);
    ubiblock* dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
    if (!dev)
        return -ENODEV;
    {
        mutex_guard dguard(&dev->dev_mutex);
        // An open disk stays on the list and goes on working. The test and the teardown share one
        // hold of dev_mutex, so no open can raise refcnt between them.
        if (dev->refcnt > 0)
            return -EBUSY;
        list_del(&dev->list);
        ubiblock_cleanup(dev);
    }
    // Freed after the inner scope, because the guard's unlock still touches the mutex inside dev.
    kfree(dev);
    return 0;
}

int ubiblock_init()
{
    // Asks for a free major number. This comes before the notifier is registered, since an added
    // volume makes ubiblock_create use the number.
    ubiblock_major = register_blkdev(0, "ubiblock");
    if (ubiblock_major < 0)
        return ubiblock_major;
    int ret = ubi_register_volume_notifier(&ubiblock_notifier, 0);
    if (ret) {
        unregister_blkdev(unsigned(ubiblock_major), "ubiblock");
        ubiblock_remove_all();
        return ret;
    }
    return 0;
}

void ubiblock_exit()
{
    // The notifier goes first, so that no event adds a device while the list is emptied; the major
    // goes last, when no disk uses it.
    ubi_unregister_volume_notifier(&ubiblock_notifier);
    ubiblock_remove_all();
    unregister_blkdev(unsigned(ubiblock_major), "ubiblock");
}

}  // namespace orvek
