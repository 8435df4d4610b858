// The null line discipline: a line that refuses every read and write, for
// terminals whose data must not reach any reader or writer.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_ldisc.h>

namespace orvek {

namespace {

ssize_t n_null_read(tty_struct*, file*, u8*, size_t, void**, unsigned long) { return -EOPNOTSUPP; }

ssize_t n_null_write(tty_struct*, file*, const u8*, size_t) { return -EOPNOTSUPP; }

constexpr tty_ldisc_ops null_ldisc = {
    .name = "n_null",
    .num = N_NULL,
    .read = n_null_read,
    .write = n_null_write,
};

}  // namespace

int n_null_init()
{
    BUG_ON(tty_register_ldisc(&null_ldisc));
    return 0;
}

device_initcall(n_null_init);

}  // namespace orvek
