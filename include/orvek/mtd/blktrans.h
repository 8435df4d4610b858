// The block translation layer: MTD devices presented as block devices. A
// translation layer describes itself with one mtd_blktrans record; every
// usable MTD device gets one mtd_blktrans_dev of each layer, a disk whose
// requests are cut into sectors and handed to the layer's hooks one segment
// at a time, in the submitting context.
#pragma once

#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct attribute_group;
struct blk_mq_tag_set;
struct disk_geometry;
struct gendisk;
struct module;
struct mtd_device;
struct request_queue;
struct mtd_blktrans_dev;

struct mtd_blktrans {
    const char* name;
    int major;  // 0 asks for a dynamic major; the granted one is stored back
    int part_bits;
    int blksize;
    int blkshift;
    int (*readsect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);
    int (*writesect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);
    int (*discard)(mtd_blktrans_dev* dev, unsigned long block, unsigned nr_blocks);
    void (*background)(mtd_blktrans_dev* dev);
    int (*getgeo)(mtd_blktrans_dev* dev, disk_geometry* geo);
    int (*flush)(mtd_blktrans_dev* dev);
    int (*open)(mtd_blktrans_dev* dev);
    void (*release)(mtd_blktrans_dev* dev);
    void (*add_mtd)(mtd_blktrans* tr, mtd_device* mtd);
    void (*remove_dev)(mtd_blktrans_dev* dev);
    list_head devs;  // by ascending devnum; guarded by mtd_table_mutex
    list_head list;
    module* owner;
};

// One block device over one MTD device. `lock` guards `mtd`, `open` and
// `writable`, and is held while a segment is translated.
struct mtd_blktrans_dev {
    mtd_blktrans* tr;
    list_head list;
    mtd_device* mtd;
    struct mutex lock;
    int devnum;
    bool bg_stop;
    unsigned long size;  // in blksize sectors
    int readonly;
    int open;
    refcount_t ref;
    gendisk* disk;
    const attribute_group* disk_attributes;
    request_queue* rq;
    list_head rq_list;  // started requests not yet translated; guarded by disabling interrupts
    blk_mq_tag_set* tag_set;
    void* priv;
    bool writable;
};

ORVEK_C_BEGIN
int register_mtd_blktrans(mtd_blktrans* tr);
int deregister_mtd_blktrans(mtd_blktrans* tr);
// Callers hold mtd_table_mutex. The disk of a new device is added by the
// next register_mtd_blktrans_devs.
int add_mtd_blktrans_dev(mtd_blktrans_dev* dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev* dev);
// True once new requests wait, so that a background hook returns.
bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev);
ORVEK_C_END

// Adds the disks of the translation devices created since the last call;
// the registry calls it after a flash chip and its partitions registered.
void register_mtd_blktrans_devs();

}  // namespace orvek
