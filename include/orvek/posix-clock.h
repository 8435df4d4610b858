// Dynamic POSIX clocks: a driver's hardware clock published as a character
// device. The descriptor of an open device, encoded as a negative clock id,
// names the clock in the clock system calls. A clock whose driver went
// away is a zombie: every operation fails with -ENODEV.
#pragma once

#include <orvek/cdev.h>
#include <orvek/compiler.h>
#include <orvek/poll.h>
#include <orvek/rwsem.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct file;
struct inode;
struct module;
struct posix_clock;
struct posix_clock_context;
struct timex;

// A null slot is not supported.
struct posix_clock_operations {
    module* owner;
    int (*clock_adjtime)(posix_clock* pc, timex* tx);
    int (*clock_gettime)(posix_clock* pc, timespec64* ts);
    int (*clock_getres)(posix_clock* pc, timespec64* ts);
    int (*clock_settime)(posix_clock* pc, const timespec64* ts);
    long (*ioctl)(posix_clock_context* pccontext, unsigned int cmd, unsigned long arg);
    int (*open)(posix_clock_context* pccontext, unsigned int f_mode);
    __poll_t (*poll)(posix_clock_context* pccontext, file* f, poll_table_struct* wait);
    int (*release)(posix_clock_context* pccontext);
    ssize_t (*read)(posix_clock_context* pccontext, unsigned int flags, char __user* buf, size_t cnt);
};

// Embedded by the driver in its own record.
struct posix_clock {
    posix_clock_operations ops;  // copied in by the driver before registration
    struct cdev cdev;
    device* dev;
    struct rwsem rwsem;  // operations read, unregistration writes
    bool zombie;
};

// One per open file, in its private data.
struct posix_clock_context {
    posix_clock* clk;
    file* fp;
    void* private_clkdata;
};

ORVEK_C_BEGIN
// 0, or the error of adding the character device.
int posix_clock_register(posix_clock* clk, device* dev);
void posix_clock_unregister(posix_clock* clk);

// The file operations of the clock's character device.
int posix_clock_open(inode* inode, file* fp);
int posix_clock_release(inode* inode, file* fp);
__poll_t posix_clock_poll(file* fp, poll_table_struct* wait);
ssize_t posix_clock_read(file* fp, char __user* buf, size_t count, loff_t* ppos);
long posix_clock_ioctl(file* fp, unsigned int cmd, unsigned long arg);
ORVEK_C_END

}  // namespace orvek
