// TTY drivers: a family of terminal lines behind one driver, with a block of
// character-device numbers (one minor per line), the lines' starting setting,
// the per-line tables and the operations through which the TTY core reaches
// the hardware. The serial core and the pseudo-terminals create drivers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/termios.h>
#include <orvek/types.h>

namespace orvek {

struct attribute_group;
struct cdev;
struct device;
struct file;
struct file_operations;
struct module;
struct seq_file;
struct serial_icount;
struct serial_info;
struct tty_driver;
struct tty_port;
struct tty_struct;

// The driver's operations. A null slot means "not supported" or "the
// default"; the TTY core's use of each slot is stated beside it.
struct tty_driver_ops {
    // Finds an existing tty at open instead of the line's ttys entry.
    tty_struct* (*lookup)(tty_driver* driver, file* filp, int idx);
    // Attaches a new tty; null: tty_standard_install.
    int (*install)(tty_driver* driver, tty_struct* tty);
    // Detaches at release; null: the line's ttys entry is cleared.
    void (*remove)(tty_driver* driver, tty_struct* tty);
    // Every open; null: the open fails with -ENODEV.
    int (*open)(tty_struct* tty, file* filp);
    // Every release of a file.
    void (*close)(tty_struct* tty, file* filp);
    // Final close, before the setting is saved.
    void (*shutdown)(tty_struct* tty);
    // From the deferred release, just before the tty is freed.
    void (*cleanup)(tty_struct* tty);
    // Accepts output; returns the number of bytes taken.
    ssize_t (*write)(tty_struct* tty, const u8* buf, size_t count);
    // One byte; null: write of one byte.
    int (*put_char)(tty_struct* tty, u8 ch);
    void (*flush_chars)(tty_struct* tty);
    // Free output space; null: 2048.
    unsigned int (*write_room)(tty_struct* tty);
    // Queued output; null: 0.
    unsigned int (*chars_in_buffer)(tty_struct* tty);
    // Driver ioctls; -ENOIOCTLCMD passes the command on.
    int (*ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct* tty, unsigned int cmd, unsigned long arg);
    // Applies a changed setting; null: the hardware fields are kept.
    void (*set_termios)(tty_struct* tty, const kernel_termios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    // -1 starts a break, 0 ends it; with TTYD_HARDWARE_BREAK the duration in
    // milliseconds.
    int (*break_ctl)(tty_struct* tty, int state);
    void (*flush_buffer)(tty_struct* tty);
    // Asked before a discipline change; nonzero refuses it.
    int (*accept_ldisc)(tty_struct* tty, int ldisc);
    // Told after the discipline changed.
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, int timeout);
    void (*send_xchar)(tty_struct* tty, u8 ch);
    int (*tiocmget)(tty_struct* tty);
    int (*tiocmset)(tty_struct* tty, unsigned int set, unsigned int clear);
    // Null: tty_do_resize.
    int (*resize)(tty_struct* tty, winsize* ws);
    int (*get_icount)(tty_struct* tty, serial_icount* icount);
    int (*get_serial)(tty_struct* tty, serial_info* p);
    int (*set_serial)(tty_struct* tty, serial_info* p);
    void (*show_fdinfo)(tty_struct* tty, seq_file* m);
    int (*proc_show)(seq_file* m, void* driver);
};
static_assert(sizeof(tty_driver_ops) == 34 * sizeof(void*));

// Driver flags.
constexpr unsigned long TTYD_INSTALLED = 0x01;
constexpr unsigned long TTYD_RESET_TERMIOS = 0x02;
constexpr unsigned long TTYD_REAL_RAW = 0x04;
constexpr unsigned long TTYD_DYNAMIC_DEV = 0x08;
constexpr unsigned long TTYD_DEVPTS_MEM = 0x10;
constexpr unsigned long TTYD_HARDWARE_BREAK = 0x20;
constexpr unsigned long TTYD_DYNAMIC_ALLOC = 0x40;
constexpr unsigned long TTYD_UNNUMBERED_NODE = 0x80;

// Driver kinds (type) and subkinds (subtype).
constexpr short TTY_DRIVER_TYPE_SERIAL = 3;
constexpr short TTY_DRIVER_TYPE_PTY = 4;
constexpr short SERIAL_TYPE_NORMAL = 1;
constexpr short PTY_TYPE_MASTER = 1;
constexpr short PTY_TYPE_SLAVE = 2;

// A driver record. The lists and tables are guarded by tty_mutex; kref
// counts the driver's users (every open tty holds one).
struct tty_driver {
    refcount_t kref;
    cdev** cdev_table;  // one per line, or one for all with TTYD_DYNAMIC_ALLOC
    module* owner;
    const char* driver_name;
    const char* name;  // device-name prefix, also the number range's name
    int name_base;
    int major;  // 0 at registration: a dynamic major, stored here
    int first_minor;
    unsigned int line_count;
    short type;
    short subtype;
    kernel_termios init_termios;
    unsigned long flags;
    void* proc_entry;  // always null: there is no /proc listing
    tty_driver* other;  // the partner of a pseudo-terminal pair
    tty_struct** ttys;  // live tty per line (not with TTYD_DEVPTS_MEM)
    tty_port** ports;   // port per line (not with TTYD_DYNAMIC_ALLOC)
    kernel_termios** saved_termios;  // per line (not with TTYD_DEVPTS_MEM)
    void* driver_state;
    const tty_driver_ops* ops;
    list_head driver_list_link;  // in tty_drivers, under tty_mutex
};

ORVEK_C_BEGIN
// The starting setting of most drivers.
extern const kernel_termios tty_std_termios;

// Allocates a zeroed driver with kref 1 for lines lines: the driver or
// ERR_PTR(-EINVAL) (no lines, or TTYD_UNNUMBERED_NODE without exactly one
// line) or ERR_PTR(-ENOMEM).
tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags);
// Registers the number range, the shared cdev, the list entry and (without
// TTYD_DYNAMIC_DEV) every line device: 0, or the first error with
// everything undone.
[[nodiscard]] int tty_register_driver(tty_driver* driver);
// Releases the number range and leaves the list; the reference stays.
void tty_unregister_driver(tty_driver* driver);
// Drops a reference; the last one destroys the driver and its line devices.
void tty_driver_kref_put(tty_driver* driver);
// Registers the class device (and, without TTYD_DYNAMIC_ALLOC, the cdev) of
// one line: the device or an error pointer (-EINVAL for a line beyond
// line_count).
device* tty_register_device(tty_driver* driver, unsigned index, device* parent);
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** attr_grp);
void tty_unregister_device(tty_driver* driver, unsigned index);
// Turns a line name such as "ttyS0" into its device number: 0, -EINVAL (no
// digit, bad number) or -ENODEV (no such driver line).
int tty_dev_name_to_number(const char* name, dev_t* number);
// Fills table with the operations of an ordinary tty file.
void tty_default_fops(file_operations* fops);
ORVEK_C_END

inline tty_driver* tty_driver_kref_get(tty_driver* d)
{
    refcount_inc(&d->kref);
    return d;
}

inline tty_driver* tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    return __tty_alloc_driver(lines, nullptr, flags);
}

inline void tty_set_operations(tty_driver* driver, const tty_driver_ops* op) { driver->ops = op; }

}  // namespace orvek
