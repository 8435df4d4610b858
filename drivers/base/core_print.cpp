// The device printers: "<driver> <device>: " messages with the device's
// subsystem and identifier attached to the log record, and the probe-failure
// reporters that stay silent for deferral and lack of memory.
#include "base.h"

#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Fills the record's dictionary; false when the device has no subsystem.
bool dev_printk_info_fill(const device* dev, device_log_dictionary* info)
{
    memset(info, 0, sizeof *info);
    const char* subsys;
    // The class name wins when a device has both a class and a bus. With neither there is no
    // dictionary, but dev_vprintk_emit() still logs the message.
    if (dev->cls)
        subsys = dev->cls->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return false;
    strscpy(info->subsystem, subsys, sizeof info->subsystem);
    // A nonzero major selects the number form: 8:1 in "block" gives "b8:1", and 4:64 elsewhere
    // gives "c4:64". Without one, a network device with ifindex 2 gives "n2", and device "x1" on
    // bus "foo" gives "+foo:x1".
    if (MAJOR(dev->devt)) {
        char c = !strcmp(subsys, "block") ? 'b' : 'c';
        scnprintf(info->device_text, sizeof info->device_text, "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
    } else if (!strcmp(subsys, "net")) {
        // A network device's record embeds this one.
        const net_device* ndev = container_of(const_cast<device*>(dev), net_device, dev);
        scnprintf(info->device_text, sizeof info->device_text, "n%u", unsigned(ndev->ifindex));
    } else {
        scnprintf(info->device_text, sizeof info->device_text, "+%s:%s", subsys, dev_name(dev));
    }
    return true;
}

void __dev_printk(const char* level, const device* dev, nested_format* vaf)
{
    // The second character of the level string is its digit, so KERN_ERR's '3' becomes 3. A null
    // device takes the plain printk() path because dev_printk_info_fill() dereferences dev
    // unchecked.
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

void dev_printk_va(const char* level, const device* dev, const char* fmt, va_list args)
{
    va_list copy;
    // The nested format stores a pointer to a va_list. Where va_list is an array type, the args
    // parameter has decayed to a pointer and &args would have the wrong type, so a real local copy
    // is needed. It must outlive the print call.
    va_copy(copy, args);
    nested_format vaf = {fmt, &copy};
    __dev_printk(level, dev, &vaf);
    va_end(copy);
}

int dev_probe_report(const char* level, const device* dev, int err, const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    nested_format vaf = {fmt, &copy};
    // A deferral is stored as the device's reason instead of being printed, and -ENOMEM produces
    // no message. Only one branch consumes copy, which can be walked just once.
    if (err == -EPROBE_DEFER) {
        device_set_deferred_probe_reason(dev, fmt, &copy);
    } else if (err != -ENOMEM) {
        // %pe expects an error pointer, so err is widened to long and cast. The digit '3' is
        // KERN_ERR from dev_err_probe(); the other caller passes KERN_WARNING.
        if (level[1] == '3')
            _dev_err(dev, "error %pe: %pV", reinterpret_cast<void*>(long(err)), &vaf);
        else
            _dev_warn(dev, "error %pe: %pV", reinterpret_cast<void*>(long(err)), &vaf);
    }
    va_end(copy);
    return err;
}

}  // namespace

int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args)
{
    device_log_dictionary info;
    bool have = dev_printk_info_fill(dev, &info);
    return vprintk_emit(0, level, have ? &info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

void _dev_printk(const char* level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_printk_va(level, dev, fmt, args);
    va_end(args);
}

// A variadic function cannot pass its "..." on directly, so each generated printer opens a va_list
// and hands it to dev_printk_va() with its fixed level.
#define DEFINE_DEV_PRINTER(fn, lvl)                      \
    void fn(const device* dev, const char* fmt, ...)     \
    {                                                    \
        va_list args;                                    \
        va_start(args, fmt);                             \
        dev_printk_va(lvl, dev, fmt, args);              \
        va_end(args);                                    \
    }

DEFINE_DEV_PRINTER(_dev_emerg, KERN_EMERG)
DEFINE_DEV_PRINTER(_dev_alert, KERN_ALERT)
DEFINE_DEV_PRINTER(_dev_crit, KERN_CRIT)
DEFINE_DEV_PRINTER(_dev_err, KERN_ERR)
DEFINE_DEV_PRINTER(_dev_warn, KERN_WARNING)
DEFINE_DEV_PRINTER(_dev_notice, KERN_NOTICE)
DEFINE_DEV_PRINTER(_dev_info, KERN_INFO)

int dev_err_probe(const device* dev, int err, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_probe_report(KERN_ERR, dev, err, fmt, args);
    va_end(args);
    // Returning err unchanged lets a probe routine log and fail in one statement, as in return
    // dev_err_probe(dev, err, ...).
    return err;
}

int dev_warn_probe(const device* dev, int err, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_probe_report(KERN_WARNING, dev, err, fmt, args);
    va_end(args);
    return err;
}

}  // namespace orvek
