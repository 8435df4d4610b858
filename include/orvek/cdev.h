// Character devices: the registry of reserved major/minor ranges with their
// owners' names, and the map from device numbers to the cdev records that
// hold a driver's file operations. Opening a character-device inode finds
// its cdev (asking for a driver module by alias when none is registered)
// and switches the open file to the driver's operations.
#pragma once

#include <orvek/compiler.h>
#include <orvek/kdev_t.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;

// The operations behind [dev, dev + count). The kobject counts the record's
// users (every open holds one reference) and links it to its parent.
struct cdev {
    kobject kobj;
    module* owner;
    const file_operations* ops;
    list_head list;  // inodes whose i_cdev points here, through i_devices
    dev_t dev;
    unsigned int count;
};

// Majors 0 to 511.
constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
// Dynamic majors: 254 down to 234 first, then 511 down to 384.
constexpr unsigned int CHRDEV_MAJOR_DYN_END = 234;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_START = 511;
constexpr unsigned int CHRDEV_MAJOR_DYN_EXT_END = 384;

ORVEK_C_BEGIN
// Reserves [from, from + count), cut at major boundaries: 0, -EINVAL,
// -EBUSY (overlap) or -ENOMEM.
int register_chrdev_region(dev_t from, unsigned count, const char* name);
// Reserves count minors from baseminor of a dynamic major, stored at *dev.
int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);
// Reserves the range and registers a cdev with fops for it: 0 for a given
// major, the dynamic major for major 0, or a negative error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                      const file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name);

// A record embedded in a driver's own (cdev_init) or allocated and freed with
// its last reference (cdev_alloc).
cdev* cdev_alloc();
void cdev_init(cdev* p, const file_operations* fops);
// Makes the numbers reach p: 0 or a negative error (-EBUSY for number 0).
int cdev_add(cdev* p, dev_t dev, unsigned count);
void cdev_del(cdev* p);
void cdev_put(cdev* p);
void cdev_set_parent(cdev* p, kobject* kobj);
// Adds the cdev for the device's number, with the device as its parent, and
// the device: 0 or a negative error.
int cdev_device_add(cdev* p, device* dev);
void cdev_device_del(cdev* p, device* dev);

// The open of every character-device inode: 0, -ENXIO when no driver serves
// the number, or the driver's open error.
int chrdev_open(inode* ino, file* filp);
// Detaches an evicted inode from its cdev.
void cd_forget(inode* ino);
// The /proc/devices lines of one major.
void chrdev_show(seq_file* f, unsigned int major);
void chrdev_init();
ORVEK_C_END

}  // namespace orvek
