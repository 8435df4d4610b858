// The settings of the log's readers and writers in user space: the /dev/kmsg
// mode, fixed by the boot option "printk.devkmsg=" or changed through the
// sysctl "printk_devkmsg", and the syslog restriction "dmesg_restrict".
//
// TODO(interim): only the settings; /dev/kmsg itself and the syslog system
// call that obey them are not built yet.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "internal.h"

namespace orvek {

int dmesg_restrict = 1;
int devkmsg_log;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

namespace {

size_t has_prefix(const char* s, const char* prefix)
{
    size_t n = strlen(prefix);
    return strncmp(s, prefix, n) ? 0 : n;
}

// Sets the mode from the keyword at the start of str; returns the keyword's
// length or -EINVAL.
int __control_devkmsg(const char* str)
{
    if (!str)
        return -EINVAL;
    if (size_t len = has_prefix(str, "on")) {
        devkmsg_log = DEVKMSG_LOG_MASK_ON;
        return int(len);
    }
    if (size_t len = has_prefix(str, "off")) {
        devkmsg_log = DEVKMSG_LOG_MASK_OFF;
        return int(len);
    }
    if (size_t len = has_prefix(str, "ratelimit")) {
        devkmsg_log = 0;
        return int(len);
    }
    return -EINVAL;
}

}  // namespace

int control_devkmsg(char* str)
{
    if (__control_devkmsg(str) < 0) {
        pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str ?: "");
        return 1;
    }
    // The name follows the mode; "ratelimit" is already there.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strcpy(devkmsg_log_str, "on");
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strcpy(devkmsg_log_str, "off");
    // A mode chosen at boot is final.
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    int old = devkmsg_log;
    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        memcpy(old_str, devkmsg_log_str, sizeof old_str);
    }
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    err = __control_devkmsg(devkmsg_log_str);
    // Only a known keyword followed by the newline of the write is taken.
    if (err < 0 || size_t(err) + 1 != *lenp) {
        devkmsg_log = old;
        memcpy(devkmsg_log_str, old_str, sizeof old_str);
        return -EINVAL;
    }
    return 0;
}

}  // namespace orvek
