// The attributes of a clock's class device: its name, the current date and
// time, the user frequency limit, whether it set the system clock, the
// wake-up alarm, the offset and the hardware range; and the groups a
// driver adds to them.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kstrtox.h>
#include <orvek/pm_wakeup.h>
#include <orvek/rtc.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "rtc_core.h"

namespace orvek {

namespace {

rtc_device* rtc_of(device* dev) { return to_rtc_device(dev); }

// Names the parent hardware device and its driver, not the "rtc%d" class device.
ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}

// The current time in the format, or the read's error.
ssize_t show_now(device* dev, char* buf, const char* fmt)
{
    rtc_time tm;
    int err = rtc_read_time(rtc_of(dev), &tm);
    if (err)
        return err;
    // A null format selects plain seconds since the epoch. Otherwise the format holds a %ptR
    // variant, which takes a pointer to the broken-down time.
    if (!fmt)
        return sysfs_emit(buf, "%lld\n", static_cast<long long>(rtc_tm_to_time64(&tm)));
    return sysfs_emit(buf, fmt, &tm);
}

ssize_t date_show(device* dev, device_attribute*, char* buf) { return show_now(dev, buf, "%ptRd\n"); }
ssize_t time_show(device* dev, device_attribute*, char* buf) { return show_now(dev, buf, "%ptRt\n"); }
ssize_t since_epoch_show(device* dev, device_attribute*, char* buf) { return show_now(dev, buf, nullptr); }

ssize_t max_user_freq_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", rtc_of(dev)->max_user_freq);
}

ssize_t max_user_freq_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    unsigned long val;
    // Accepts 1 to 4095. Base 0 also takes hexadecimal and octal input, and the bound is checked
    // before the value is narrowed to int.
    if (kstrtoul(buf, 0, &val) || val >= 4096 || val == 0)
        return -EINVAL;
    rtc_of(dev)->max_user_freq = int(val);
    return ssize_t(n);
}

ssize_t hctosys_show(device* dev, device_attribute*, char* buf)
{
    rtc_device* rtc = rtc_of(dev);
    // Both tests are needed: `hctosys_ret` holds the result of setting the system clock during
    // registration, and clocks with another name are given -ENODEV there.
    bool set = rtc->hctosys_ret == 0 && strcmp(dev_name(dev), "rtc0") == 0;
    return sysfs_emit(buf, "%d\n", set ? 1 : 0);
}

ssize_t wakealarm_show(device* dev, device_attribute*, char* buf)
{
    rtc_wkalrm alm;
    // An enabled alarm shows its time; nothing otherwise.
    int err = rtc_read_alarm(rtc_of(dev), &alm);
    if (err)
        return err;
    // Returning 0 bytes makes a disabled alarm read as an empty file, not as an error.
    if (!alm.enabled)
        return 0;
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(rtc_tm_to_time64(&alm.time)));
}

// Takes an absolute time in epoch seconds or one of the two "+" forms. With now at 1000, "1600"
// and "+600" both arm the alarm for 1600, while "+=600" moves an alarm armed for 1200 to 1800.
// Writing "0" disarms, because 0 is not after now.
ssize_t wakealarm_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    rtc_device* rtc = rtc_of(dev);
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);

    // "+N" is relative to now; "+=N" pushes an enabled alarm N later.
    const char* p = buf;
    bool adjust = false;
    bool push = false;
    if (*p == '+') {
        p++;
        if (*p == '=') {
            p++;
            push = true;
        } else {
            adjust = true;
        }
    }
    long long value;
    // The prefix has been skipped by now, so only the number is parsed. A trailing newline, as
    // echo writes it, is accepted.
    err = kstrtoll(p, 0, &value);
    if (err)
        return err;
    time64_t alarm = value;
    if (adjust)
        alarm += now;

    rtc_wkalrm alm;
    // A pushed value is a distance, not a time, so it is normally far below now. Without the test
    // for `push` it would fall into the disarming branch.
    if (alarm > now || push) {
        // Never overwrite an armed alarm, except by pushing it.
        err = rtc_read_alarm(rtc, &alm);
        if (err < 0)
            return err;
        if (alm.enabled) {
            // To replace an armed alarm, user space first has to disarm it, for example by writing
            // "0".
            if (!push)
                return -EBUSY;
            alarm = rtc_tm_to_time64(&alm.time) + value;
        } else if (push) {
            // With no armed alarm there is no base time to add the distance to.
            return -EINVAL;
        }
        alm.enabled = 1;
    } else {
        // A time not after now disarms it.
        alm.enabled = 0;
        // Disarming also goes through rtc_set_alarm, so the alarm is given a time five minutes
        // ahead instead of the past value that was written.
        alarm = now + 300;
    }
    // The disarming branch never reads `alm`, so without this the field would be passed on
    // uninitialized.
    alm.pending = 0;
    rtc_time64_to_tm(alarm, &alm.time);
    err = rtc_set_alarm(rtc, &alm);
    // Returning the full count tells the writer that all input was consumed; a smaller count would
    // make it write the rest again.
    return err < 0 ? err : ssize_t(n);
}

ssize_t offset_show(device* dev, device_attribute*, char* buf)
{
    long offset;
    int err = rtc_read_offset(rtc_of(dev), &offset);
    if (err)
        return err;
    return sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    long offset;
    // Base 10 here, unlike the other stores: "010" means ten, where base 0 would read it as octal
    // eight.
    int err = kstrtol(buf, 10, &offset);
    if (err)
        return err;
    err = rtc_set_offset(rtc_of(dev), offset);
    return err < 0 ? err : ssize_t(n);
}

ssize_t range_show(device* dev, device_attribute*, char* buf)
{
    rtc_device* rtc = rtc_of(dev);
    // The lower bound is signed, so it can lie before 1970; the upper bound is unsigned, which is
    // why the two formats differ.
    return sysfs_emit(buf, "[%lld,%llu]\n", static_cast<long long>(rtc->range_min),
                      static_cast<unsigned long long>(rtc->range_max));
}

// Attributes with mode 0444 have no store function; the three with mode 0644 have both.
device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_date = {{"date", 0444}, date_show, nullptr};
device_attribute dev_attr_time = {{"time", 0444}, time_show, nullptr};
device_attribute dev_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
device_attribute dev_attr_max_user_freq = {{"max_user_freq", 0644}, max_user_freq_show, max_user_freq_store};
device_attribute dev_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
device_attribute dev_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
device_attribute dev_attr_offset = {{"offset", 0644}, offset_show, offset_store};
device_attribute dev_attr_range = {{"range", 0444}, range_show, nullptr};

// The list ends with a null entry. rtc_attr_is_visible recognizes entries by address, so an
// attribute with a visibility condition needs its own branch there.
attribute* rtc_attrs[] = {
    &dev_attr_name.attr,        &dev_attr_date.attr,      &dev_attr_time.attr,
    &dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
    &dev_attr_wakealarm.attr,   &dev_attr_offset.attr,    &dev_attr_range.attr,
    nullptr,
};

// The wake-up alarm only for a clock that has an alarm and may wake the
// system; the offset only when it can be set; the range only when known.
umode_t rtc_attr_is_visible(kobject* kobj, attribute* attr, int)
{
    device* dev = kobj_to_dev(kobj);
    rtc_device* rtc = to_rtc_device(dev);
    umode_t mode = attr->mode;
    if (attr == &dev_attr_wakealarm.attr) {
        // Wake-up ability belongs to the parent, the real hardware device. A mode of 0 keeps the
        // file from being created at all.
        if (!device_may_wakeup(dev->parent) || !test_bit(RTC_FEATURE_ALARM, &rtc->features))
            mode = 0;
    } else if (attr == &dev_attr_offset.attr) {
        if (!rtc->ops || !rtc->ops->set_offset)
            mode = 0;
    } else if (attr == &dev_attr_range.attr) {
        // Equal bounds, such as the zeros left by allocation, mean that no range was given. The
        // sign test keeps a negative minimum from matching a huge maximum after the cast: -1 would
        // become the largest u64.
        if (rtc->range_min >= 0 && static_cast<u64>(rtc->range_min) == rtc->range_max)
            mode = 0;
    }
    return mode;
}

const attribute_group rtc_attr_group = {.is_visible = rtc_attr_is_visible, .attrs = rtc_attrs};
const attribute_group* rtc_attr_groups[] = {&rtc_attr_group, nullptr};

}  // namespace

const attribute_group** rtc_get_dev_attribute_groups() { return rtc_attr_groups; }

// Builds a new null-terminated list of the old groups followed by the added ones and swaps it into
// the device. No sysfs file is created here. If allocation fails, the old list stays in place.
int rtc_add_groups(rtc_device* rtc, const attribute_group** grps)
{
    if (!grps)
        return -EINVAL;
    size_t old_cnt = 0, add_cnt = 0;
    const attribute_group** old = rtc->dev.groups;
    if (old)
        while (old[old_cnt])
            old_cnt++;
    while (grps[add_cnt])
        add_cnt++;

    // The extra slot is the terminator, already null because the memory is zeroed: one old group
    // and two new ones take four slots. The list belongs to the parent and goes away when that
    // unbinds.
    const attribute_group** groups = static_cast<const attribute_group**>(
        devm_kzalloc(rtc->dev.parent, (old_cnt + add_cnt + 1) * sizeof(attribute_group*), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    if (old_cnt)
        memcpy(groups, old, old_cnt * sizeof(*groups));
    memcpy(groups + old_cnt, grps, add_cnt * sizeof(*groups));
    rtc->dev.groups = groups;
    // A list from an earlier call is freed once replaced. The initial list is a static array and
    // must not be passed to devm_kfree.
    if (old && old != rtc_attr_groups)
        devm_kfree(rtc->dev.parent, old);
    return 0;
}
EXPORT_SYMBOL_GPL(rtc_add_groups);

int rtc_add_group(rtc_device* rtc, const attribute_group* grp)
{
    // A local array is enough because rtc_add_groups copies the pointers. The group itself is not
    // copied and has to outlive its use by the device.
    const attribute_group* groups[] = {grp, nullptr};
    return rtc_add_groups(rtc, groups);
}
EXPORT_SYMBOL_GPL(rtc_add_group);

}  // namespace orvek
