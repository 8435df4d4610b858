// The TTY core's drivers and device numbers: driver records and their
// registration, line devices, the driver list, /dev/tty and /dev/console.
#include <orvek/device.h>
#include <orvek/sysfs.h>
#include <orvek/tty.h>

#include "tty_internal.h"

namespace orvek {

namespace {

// The device of /dev/console, with the "active" attribute.
device* consdev;

}  // namespace

void console_sysfs_notify()
{
    // TODO(interim): sysfs has no change notification for pollers of an
    // attribute yet; readers of "active" see the new list on their next read.
    (void)consdev;
}

}  // namespace orvek
