// What the files of the TTY core share among themselves: the file operation
// tables and their entries, the driver list, the sysctl values and the work
// functions of a tty.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/poll.h>
#include <orvek/tty.h>

namespace orvek {

struct device_class;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct seq_file;

// The class "tty".
extern const device_class tty_class;

// Registered drivers, newest first (tty_driver::driver_list_link), under
// tty_mutex.
extern list_head tty_drivers;

// The "dev/tty" sysctl values: pushing input without privilege, and loading
// a discipline module on demand.
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

// The operations of a line node or /dev/tty, of /dev/console, and of the
// files of a hung-up tty.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;

ORVEK_C_BEGIN
// Entries of the tty file tables.
ssize_t tty_read(kiocb* iocb, iov_iter* to);
ssize_t tty_write(kiocb* iocb, iov_iter* from);
ssize_t redirected_tty_write(kiocb* iocb, iov_iter* iter);
__poll_t tty_poll(file* filp, poll_table_struct* wait);
int tty_fasync(int fd, file* filp, int on);
long tty_ioctl(file* filp, unsigned int cmd, unsigned long arg);
void tty_show_fdinfo(seq_file* m, file* filp);

// A new tty of line idx with one reference and its discipline instance, not
// yet installed; null when memory ran out.
tty_struct* alloc_tty_struct(tty_driver* driver, int idx);

// The first registered driver whose number range holds device, with a
// driver reference and the line in *index, or ERR_PTR(-ENODEV).
tty_driver* get_tty_driver(dev_t device, int* index);

// Work functions of a tty's hangup_work and sak_work.
void do_tty_hangup(work_struct* work);
void do_SAK_work(work_struct* work);
ORVEK_C_END

inline bool is_pty_master(const tty_struct* tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

}  // namespace orvek
