// The user-space fallback of firmware requests: a device of class
// "firmware" named after the blob, whose "loading" and "data" files let a
// helper push the bytes, announced by a uevent and waited for with a
// time-out; and the sysctl switches that decide when it is used.
#include "fw_loader.h"

#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/timer.h>
#include <orvek/umh.h>

namespace orvek {

unsigned int fw_force_sysfs_fallback = 1;
unsigned int fw_ignore_sysfs_fallback = 0;
int fw_loading_timeout = 60;

namespace {

// Records waiting in the fallback, under fw_lock.
LIST_HEAD(pending_fw_head);

struct fw_sysfs {
    bool nowait;
    device dev;
    firmware* fw;
    fw_priv* priv;  // the record the files act on
};

fw_sysfs* to_fw_sysfs(device* dev) { return container_of(dev, fw_sysfs, dev); }

long firmware_loading_timeout()
{
    return fw_loading_timeout > 0 ? long(fw_loading_timeout) * HZ : long(MAX_JIFFY_OFFSET);
}

// ---- the class ----

ssize_t timeout_show(const device_class*, const class_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", fw_loading_timeout);
}

ssize_t timeout_store(const device_class*, const class_attribute*, const char* buf, size_t count)
{
    long tmp = simple_strtol(buf, nullptr, 10);
    fw_loading_timeout = tmp > 0 ? int(tmp) : 0;
    return ssize_t(count);
}

const class_attribute class_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};
attribute* firmware_class_attrs[] = {const_cast<attribute*>(&class_attr_timeout.attr), nullptr};
const attribute_group firmware_class_group = {.attrs = firmware_class_attrs};
const attribute_group* firmware_class_groups[] = {&firmware_class_group, nullptr};

void fw_dev_release(device* dev) { kfree(to_fw_sysfs(dev)); }

int firmware_uevent(const device* dev, kobj_uevent_env* env)
{
    fw_sysfs* fs = to_fw_sysfs(const_cast<device*>(dev));
    int err = 0;
    mutex_guard guard(&fw_lock);
    if (fs->priv) {
        if (add_uevent_var(env, "FIRMWARE=%s", fs->priv->fw_name) ||
            add_uevent_var(env, "TIMEOUT=%i", fw_loading_timeout) || add_uevent_var(env, "ASYNC=%d", fs->nowait))
            err = -ENOMEM;
    }
    return err;
}

const device_class firmware_class = {
    .name = "firmware",
    .class_groups = firmware_class_groups,
    .dev_uevent = firmware_uevent,
    .dev_release = fw_dev_release,
};

// ---- the files of one fallback device ----

ssize_t firmware_loading_show(device* dev, device_attribute*, char* buf)
{
    fw_sysfs* fs = to_fw_sysfs(dev);
    int loading = 0;
    {
        mutex_guard guard(&fw_lock);
        if (fs->priv)
            loading = fw_state_is_loading(fs->priv);
    }
    return sysfs_emit(buf, "%d\n", loading);
}

ssize_t firmware_loading_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    fw_sysfs* fs = to_fw_sysfs(dev);
    ssize_t written = ssize_t(count);
    int loading = int(simple_strtol(buf, nullptr, 10));

    mutex_lock(&fw_lock);
    fw_priv* p = fs->priv;
    if (!p || fw_state_is_done(p) || fw_state_is_aborted(p))
        goto out;

    switch (loading) {
    case 1:
        fw_free_paged_buf(p);
        fw_state_set(p, FW_STATUS_LOADING);
        break;
    case 0:
        if (fw_state_is_loading(p)) {
            int rc = 0;
            if (p->is_paged_buf) {
                rc = fw_map_paged_buf(p);
                if (rc)
                    dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
            }
            if (rc) {
                fw_load_abort(p);
                written = rc;
            } else {
                fw_state_set(p, FW_STATUS_DONE);
            }
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
        [[fallthrough]];
    case -1:
        fw_load_abort(p);
        break;
    }
out:
    mutex_unlock(&fw_lock);
    return written;
}

const device_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

void firmware_rw(fw_priv* p, char* buffer, loff_t offset, size_t count, bool read)
{
    if (!p->is_paged_buf) {
        char* data = static_cast<char*>(p->data) + offset;
        if (read)
            memcpy(buffer, data, count);
        else
            memcpy(data, buffer, count);
        return;
    }
    while (count) {
        size_t page_nr = size_t(offset) >> PAGE_SHIFT;
        size_t page_ofs = size_t(offset) & (PAGE_SIZE - 1);
        size_t n = PAGE_SIZE - page_ofs < count ? PAGE_SIZE - page_ofs : count;
        char* page_data = static_cast<char*>(page_address(p->pages[page_nr])) + page_ofs;
        if (read)
            memcpy(buffer, page_data, n);
        else
            memcpy(page_data, buffer, n);
        buffer += n;
        offset += loff_t(n);
        count -= n;
    }
}

ssize_t firmware_data_read(file*, kobject* kobj, bin_attribute*, char* buffer, loff_t offset, size_t count)
{
    fw_sysfs* fs = to_fw_sysfs(kobj_to_dev(kobj));
    ssize_t ret;
    mutex_guard guard(&fw_lock);
    fw_priv* p = fs->priv;
    if (!p || fw_state_is_done(p)) {
        ret = -ENODEV;
    } else if (offset < 0 || size_t(offset) > p->size) {
        ret = 0;
    } else {
        if (count > p->size - size_t(offset))
            count = p->size - size_t(offset);
        firmware_rw(p, buffer, offset, count, true);
        ret = ssize_t(count);
    }
    return ret;
}

ssize_t firmware_data_write(file*, kobject* kobj, bin_attribute*, char* buffer, loff_t offset, size_t count)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    fw_sysfs* fs = to_fw_sysfs(kobj_to_dev(kobj));
    ssize_t ret;
    mutex_lock(&fw_lock);
    fw_priv* p = fs->priv;
    size_t end = size_t(offset) + count;
    if (!p || fw_state_is_done(p)) {
        ret = -ENODEV;
        goto out;
    }
    if (offset < 0 || end < count) {
        ret = -EINVAL;
        goto out;
    }
    if (p->data && !p->is_paged_buf) {
        if (end > p->allocated_size) {
            ret = -ENOMEM;
            goto out;
        }
    } else {
        if (end > size_t(INT_MAX) ||
            fw_grow_paged_buf(p, int((end + PAGE_SIZE - 1) >> PAGE_SHIFT))) {
            fw_load_abort(p);
            ret = -ENOMEM;
            goto out;
        }
    }
    firmware_rw(p, buffer, offset, count, false);
    if (end > p->size)
        p->size = end;
    ret = ssize_t(count);
out:
    mutex_unlock(&fw_lock);
    return ret;
}

const bin_attribute firmware_attr_data = {
    .attr = {"data", 0644},
    .size = 0,
    .read = firmware_data_read,
    .write = firmware_data_write,
};

attribute* fw_dev_attrs[] = {const_cast<attribute*>(&dev_attr_loading.attr), nullptr};
bin_attribute* fw_dev_bin_attrs[] = {const_cast<bin_attribute*>(&firmware_attr_data), nullptr};
const attribute_group fw_dev_attr_group = {.attrs = fw_dev_attrs, .bin_attrs = fw_dev_bin_attrs};
const attribute_group* fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

fw_sysfs* fw_create_instance(firmware* fw, const char* fw_name, device* parent, u32 opt_flags)
{
    auto* fs = static_cast<fw_sysfs*>(kzalloc(sizeof(fw_sysfs), GFP_KERNEL));
    if (!fs)
        return ERR_PTR<fw_sysfs>(-ENOMEM);
    fs->nowait = opt_flags & FW_OPT_NOWAIT;
    fs->fw = fw;
    device* f_dev = &fs->dev;
    device_initialize(f_dev);
    f_dev->parent = parent;
    f_dev->cls = &firmware_class;
    f_dev->groups = fw_dev_attr_groups;
    if (dev_set_name(f_dev, "%s", fw_name)) {
        put_device(f_dev);
        return ERR_PTR<fw_sysfs>(-ENOMEM);
    }
    return fs;
}

int fw_load_sysfs_fallback(fw_sysfs* fs, long timeout)
{
    device* f_dev = &fs->dev;
    fw_priv* p = fs->priv;
    int retval;

    // Without a caller's buffer the bytes are collected in pages.
    if (!p->data)
        p->is_paged_buf = true;
    kobject_set_uevent_suppress(&f_dev->kobj, true);
    retval = device_add(f_dev);
    if (retval) {
        dev_err(f_dev, "%s: device_register failed\n", "fw_load_sysfs_fallback");
        put_device(f_dev);
        return retval;
    }

    {
        mutex_guard lock(&fw_lock);
        if (fw_state_is_aborted(p)) {
            retval = -EINTR;
            goto out;
        }
        if (fw_state_is_done(p)) {
            retval = 0;
            goto out;
        }
        list_add(&p->pending_list, &pending_fw_head);
    }

    if (p->opt_flags & FW_OPT_UEVENT) {
        p->need_uevent = true;
        kobject_set_uevent_suppress(&f_dev->kobj, false);
        kobject_uevent(&f_dev->kobj, KOBJ_ADD);
    } else {
        timeout = long(MAX_JIFFY_OFFSET);
    }

    retval = int(fw_state_wait_timeout(p, timeout));
    if (retval < 0) {
        mutex_guard guard(&fw_lock);
        fw_load_abort(p);
    }
    if (fw_state_is_aborted(p)) {
        if (retval == -ERESTARTSYS)
            retval = -EINTR;
    } else if (p->is_paged_buf && !p->data) {
        retval = -ENOMEM;
    }
out:
    device_del(f_dev);
    put_device(f_dev);
    return retval;
}

int fw_load_from_user_helper(firmware* fw, const char* name, device* dev, u32 opt_flags)
{
    long timeout = firmware_loading_timeout();
    if (opt_flags & FW_OPT_NOWAIT) {
        timeout = usermodehelper_read_lock_wait(timeout);
        if (!timeout)
            return -EBUSY;
    } else {
        int ret = usermodehelper_read_trylock();
        if (WARN_ON(ret)) {
            dev_err(dev, "firmware: %s will not be loaded\n", name);
            return ret;
        }
    }

    int ret;
    fw_sysfs* fs = fw_create_instance(fw, name, dev, opt_flags);
    if (IS_ERR(fs)) {
        ret = int(PTR_ERR(fs));
    } else {
        fs->priv = static_cast<fw_priv*>(fw->priv);
        ret = fw_load_sysfs_fallback(fs, timeout);
        if (!ret)
            ret = assign_fw(fw, dev);
    }
    usermodehelper_read_unlock();
    return ret;
}

ORVEK_DATA_ONCE bool ignore_reported;

bool fw_run_sysfs_fallback(u32 opt_flags)
{
    if (fw_ignore_sysfs_fallback) {
        if (!ignore_reported) {
            ignore_reported = true;
            pr_info("Ignoring firmware sysfs fallback due to sysctl knob\n");
        }
        return false;
    }
    if (opt_flags & FW_OPT_NOFALLBACK_SYSFS)
        return false;
    return fw_force_sysfs_fallback || (opt_flags & FW_OPT_USERHELPER);
}

ctl_table firmware_config_table[] = {
    {
        .procname = "force_sysfs_fallback",
        .data = &fw_force_sysfs_fallback,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_douintvec_minmax,
        .extra1 = const_cast<int*>(SYSCTL_ZERO),
        .extra2 = const_cast<int*>(SYSCTL_ONE),
    },
    {
        .procname = "ignore_sysfs_fallback",
        .data = &fw_ignore_sysfs_fallback,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_douintvec_minmax,
        .extra1 = const_cast<int*>(SYSCTL_ZERO),
        .extra2 = const_cast<int*>(SYSCTL_ONE),
    },
};

ctl_table_header* firmware_config_sysct_table_header;

}  // namespace

int firmware_fallback_sysfs(firmware* fw, const char* name, device* dev, u32 opt_flags, int ret)
{
    if (!fw_run_sysfs_fallback(opt_flags))
        return ret;
    if (!(opt_flags & FW_OPT_NO_WARN))
        dev_warn(dev, "Falling back to sysfs fallback for: %s\n", name);
    return fw_load_from_user_helper(fw, name, dev, opt_flags);
}

void kill_pending_fw_fallback_reqs()
{
    mutex_guard guard(&fw_lock);
    fw_priv* p;
    fw_priv* next;
    list_for_each_entry_safe(p, next, &pending_fw_head, pending_list)
        fw_load_abort(p);
}

int register_sysfs_loader() { return class_register(&firmware_class); }
void unregister_sysfs_loader() { class_unregister(&firmware_class); }

int register_firmware_config_sysctl()
{
    firmware_config_sysct_table_header =
        register_sysctl_sz("kernel/firmware_config", firmware_config_table, ARRAY_SIZE(firmware_config_table));
    return firmware_config_sysct_table_header ? 0 : -ENOMEM;
}

void unregister_firmware_config_sysctl()
{
    unregister_sysctl_table(firmware_config_sysct_table_header);
    firmware_config_sysct_table_header = nullptr;
}

}  // namespace orvek
