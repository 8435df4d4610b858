// TODO(interim): the file operations of a tty before reading, writing,
// polling and ioctls exist: reads and writes fail with -EIO, polls report
// nothing, every ioctl is -ENOTTY, and asynchronous notification only keeps
// the list.
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/tty.h>

#include "tty_internal.h"

namespace orvek {

ssize_t tty_read(kiocb*, iov_iter*) { return -EIO; }

ssize_t tty_write(kiocb*, iov_iter*) { return -EIO; }

ssize_t redirected_tty_write(kiocb*, iov_iter*) { return -EIO; }

__poll_t tty_poll(file*, poll_table_struct*) { return 0; }

int tty_fasync(int fd, file* filp, int on)
{
    tty_struct* tty = file_tty(filp);
    tty_lock(tty);
    int ret = fasync_helper(fd, filp, on, &tty->fasync_list);
    tty_unlock(tty);
    return ret < 0 ? ret : 0;
}

long tty_ioctl(file*, unsigned int, unsigned long) { return -ENOTTY; }

void tty_show_fdinfo(seq_file*, file*) {}

}  // namespace orvek
