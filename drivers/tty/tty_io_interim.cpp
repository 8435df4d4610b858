// TODO(interim): the pieces of tty records, locks and line devices that the
// discipline, flip-buffer and port code call, until the TTY core's drivers,
// open and release exist: a reference count that frees nothing, the tty lock,
// names, the default install step, no line devices, and the "ldisc_autoload"
// value.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/refcount.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>

#include "tty_internal.h"

namespace orvek {

int tty_ldisc_autoload = 1;

const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }

const char* tty_driver_name(const tty_struct* tty) { return tty && tty->driver ? tty->driver->name : ""; }

// No file is hung up before hang-up exists.
bool tty_hung_up_p(file*) { return false; }

void tty_lock(tty_struct* tty)
{
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(tty_struct* tty)
{
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

// The owner of the last reference frees the tty itself meanwhile.
void tty_kref_put(tty_struct* tty)
{
    if (tty)
        refcount_dec(&tty->kref);
}

int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    tty->termios = driver->init_termios;
    tty->count++;
    if (driver->ttys)
        driver->ttys[tty->index] = tty;
    return 0;
}

device* tty_register_device_attr(tty_driver* driver, unsigned index, device*, void*, const attribute_group**)
{
    if (index >= driver->line_count) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return ERR_PTR<device>(-EINVAL);
    }
    return ERR_PTR<device>(-ENODEV);
}

void tty_unregister_device(tty_driver*, unsigned) {}

}  // namespace orvek
