// Turning a boot-time root name into a device number ("PARTUUID=",
// "PARTLABEL=", "/dev/name", "major:minor", a hexadecimal number), and the
// list of every disk and partition printed when the root cannot be mounted.
#include <orvek/blkdev.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Turns a root name into a device number by testing its prefix and handing the rest to one parser
// for each form. UUIDs and labels are compared with the metadata of the registered block devices,
// and /dev names go through blk_lookup_devt to the disks' names. Anything else is parsed as a
// number, without checking that such a device exists. The walk over the disks is used once more to
// print the table of disks and partitions.
struct uuidcmp {
    const char* uuid;
    size_t len;
};

// Compares just the first cmp->len characters, ignoring case, so a shortened UUID matches the
// first device whose UUID starts with it.
int match_dev_by_uuid(device* dev, const void* data)
{
    const auto* cmp = static_cast<const uuidcmp*>(data);
    block_device* bdev = dev_to_bdev(dev);
    if (!bdev->bd_meta_info)
        return 0;
    const char* have = bdev->bd_meta_info->uuid;
    if (strnlen(have, sizeof bdev->bd_meta_info->uuid) < cmp->len)
        return 0;
    for (size_t i = 0; i < cmp->len; i++)
        if (tolower(have[i]) != tolower(cmp->uuid[i]))
            return 0;
    return 1;
}

// The offset counts from the matched partition: with PARTNROFF=1 and a match on partition 1, the
// result is the number of partition 2 on the same disk.
__init int devt_from_partuuid(const char* uuid_str, dev_t* devt)
{
    uuidcmp cmp;
    int offset = 0;
    const char* slash = strchr(uuid_str, '/');
    if (slash) {
        char c = 0;
        // The offset and nothing after it.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
            goto out_invalid;
        cmp.len = size_t(slash - uuid_str);
    } else {
        cmp.len = strlen(uuid_str);
    }
    // A comparison over zero characters would match the first device that has metadata, so an
    // empty UUID is refused.
    if (!cmp.len)
        goto out_invalid;
    cmp.uuid = uuid_str;
    {
        // The device comes back with a reference held; put_device has to wait until its number and
        // disk have been read.
        device* dev = class_find_device(&block_class, nullptr, &cmp, match_dev_by_uuid);
        if (!dev)
            return -ENODEV;
        if (offset)
            *devt = part_devt(dev_to_disk(dev), u8((dev_to_bdev(dev)->bd_partno + offset) % 256));
        else
            *devt = dev->devt;
        put_device(dev);
    }
    return 0;

out_invalid:
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    return -EINVAL;
}

// The whole label must match, including case, unlike the UUID.
int match_dev_by_label(device* dev, const void* data)
{
    block_device* bdev = dev_to_bdev(dev);
    const char* label = static_cast<const char*>(data);
    return bdev->bd_meta_info && !strcmp(label, bdev->bd_meta_info->volname);
}

__init int devt_from_partlabel(const char* label, dev_t* devt)
{
    device* dev = class_find_device(&block_class, nullptr, label, match_dev_by_label);
    if (!dev)
        return -ENODEV;
    *devt = dev->devt;
    put_device(dev);
    return 0;
}

// Tries the whole name as a disk, then the trailing digits as a partition number, then also drops
// a p before them. sda3 becomes sda with partition 3; nvme0n1p2 is tried as nvme0n1p and then as
// nvme0n1, both with partition 2.
__init int devt_from_devname(const char* name, dev_t* devt)
{
    char s[32];
    if (strlen(name) > 31)
        return -EINVAL;
    strscpy(s, name, sizeof s);
    // Device names carry '!' where the path has '/', so a/b is looked up as a!b.
    for (char* p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    *devt = blk_lookup_devt(s, 0);
    if (*devt)
        return 0;
    // Try a partition of a disk whose partitions are not there yet.
    char* p = s + strlen(s);
    while (p > s && isdigit(p[-1]))
        p--;
    // Gives up on a name of digits only, one without trailing digits, and a partition number with
    // a leading zero.
    if (p == s || !*p || *p == '0')
        return -ENODEV;
    int part = int(simple_strtoul(p, nullptr, 10));
    *p = '\0';
    *devt = blk_lookup_devt(s, part);
    if (*devt)
        return 0;
    // The p form applies only when the disk's own name ends in a digit. Testing s + 2 first keeps
    // p[-2] inside the buffer.
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return -ENODEV;
    p[-1] = '\0';
    *devt = blk_lookup_devt(s, part);
    if (*devt)
        return 0;
    return -ENODEV;
}

__init int devt_from_devnum(const char* name, dev_t* devt)
{
    unsigned maj, min, offset;
    char dummy;
    char* p;
    // The extra %c catches trailing text: 8:1 converts two fields, 8:1x three, so the latter is
    // not taken as major:minor. A third number is parsed but not used.
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
        *devt = MKDEV(maj, min);
        // MKDEV packs both numbers into limited bit fields; one that is too large reads back
        // changed and is refused.
        if (maj != MAJOR(*devt) || min != MINOR(*devt))
            return -EINVAL;
    } else {
        *devt = new_decode_dev(u32(simple_strtoul(name, &p, 16)));
        if (*p)
            return -EINVAL;
    }
    return 0;
}

}  // namespace

// Returns 0 if nothing is found. Below disk->minors the number is computed: disk 8:16 with partno
// 3 gives 8:19. Higher partitions are looked up with part_devt and must exist.
dev_t blk_lookup_devt(const char* name, int partno)
{
    dev_t devt = 0;
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    device* dev;
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk* disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            // The partition need not exist yet.
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + unsigned(partno));
        } else {
            devt = part_devt(disk, u8(partno % 256));
            if (devt)
                break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

__init int early_lookup_bdev(const char* name, dev_t* devt)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9, devt);
    if (!strncmp(name, "PARTLABEL=", 10))
        return devt_from_partlabel(name + 10, devt);
    if (!strncmp(name, "/dev/", 5))
        return devt_from_devname(name + 5, devt);
    return devt_from_devnum(name, devt);
}

namespace {

// Both forms fill nine columns: 8:1 gives 0801 and padding, 259:3 gives 103:00003.
char* bdevt_str(dev_t devt, char buf[10])
{
    if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
        char tbuf[10];
        snprintf(tbuf, sizeof tbuf, "%02x%02x", MAJOR(devt), MINOR(devt));
        snprintf(buf, 10, "%-9s", tbuf);
    } else {
        snprintf(buf, 10, "%03x:%05x", MAJOR(devt), MINOR(devt));
    }
    return buf;
}

}  // namespace

__init void printk_all_partitions()
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    device* dev;
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk* disk = dev_to_disk(dev);
        if (!get_capacity(disk) || (disk->flags & GENHD_FL_HIDDEN))
            continue;
        void* part_entry;
        unsigned long idx;
        xa_for_each(&disk->part_tbl, idx, part_entry) {
            auto* part = static_cast<block_device*>(part_entry);
            if (!bdev_nr_sectors(part))
                continue;
            char devt_buf[10];
            bool is_part = bdev_is_partition(part);
            // Sectors are 512 bytes, so the shift prints KiB: 2048 sectors show as 1024.
            printk("%s%s %10llu %pg %s", is_part ? "  " : "", bdevt_str(part->bd_dev, devt_buf),
                   (unsigned long long)(bdev_nr_sectors(part) >> 1), part,
                   part->bd_meta_info ? part->bd_meta_info->uuid : "");
            if (is_part)
                printk(KERN_CONT "\n");
            else if (dev->parent && dev->parent->driver)
                printk(KERN_CONT " driver: %s\n", dev->parent->driver->name);
            else
                printk(KERN_CONT " (driver?)\n");
        }
    }
    class_dev_iter_exit(&iter);
}

}  // namespace orvek
