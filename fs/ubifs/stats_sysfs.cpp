// The per-mount error counters in sysfs: /sys/fs/ubifs/ubi%d_%d with the
// corrupt nodes found while reading, by kind. The counters are plain words
// the node check bumps without a lock; a show reads one of them.
#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

#include "debug.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

kset* ubifs_kset;

// The attributes in creation order; their place selects the counter.
attribute errors_magic_attr = {"errors_magic", 0444};
attribute errors_node_attr = {"errors_node", 0444};
attribute errors_crc_attr = {"errors_crc", 0444};
attribute* ubifs_attrs[] = {&errors_magic_attr, &errors_node_attr, &errors_crc_attr, nullptr};
const attribute_group ubifs_group = {.attrs = ubifs_attrs};
const attribute_group* ubifs_groups[] = {&ubifs_group, nullptr};

ubifs_info* mount_of(kobject* kobj) { return container_of(kobj, ubifs_info, kobj); }

}  // namespace

ssize_t ubifs_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    ubifs_info* c = mount_of(kobj);
    if (!c->err_stats)
        return 0;
    if (attr == &errors_magic_attr)
        return sysfs_emit(buf, "%u\n", c->err_stats->errors_magic);
    if (attr == &errors_node_attr)
        return sysfs_emit(buf, "%u\n", c->err_stats->errors_node);
    if (attr == &errors_crc_attr)
        return sysfs_emit(buf, "%u\n", c->err_stats->errors_crc);
    return 0;
}

// The last reference to a mount's directory is gone: unregistration may
// return.
void ubifs_sb_release(kobject* kobj) { complete(&mount_of(kobj)->kobj_unregister); }

namespace {

const sysfs_ops ubifs_attr_ops = {.show = ubifs_attr_show};

const kobj_type ubifs_sb_ktype = {.release = ubifs_sb_release,
                                  .sysfs_ops = &ubifs_attr_ops,
                                  .default_groups = ubifs_groups};

}  // namespace

int ubifs_sysfs_init()
{
    // Built here rather than with kset_create_and_add, so that the
    // registration's own error reaches the caller.
    auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return -ENOMEM;
    int err = kobject_set_name(&k->kobj, "%s", "ubifs");
    if (err) {
        kfree(k);
        return err;
    }
    k->kobj.parent = fs_kobj;
    k->kobj.ktype = &kset_type;
    err = kset_register(k);
    if (err) {
        kfree(k);
        return err;
    }
    ubifs_kset = k;
    return 0;
}

void ubifs_sysfs_exit()
{
    kset_unregister(ubifs_kset);
    ubifs_kset = nullptr;
}

int ubifs_sysfs_register(ubifs_info* c)
{
    int ret;
    char name[10];
    c->err_stats = static_cast<ubifs_stats_info*>(kzalloc(sizeof(ubifs_stats_info), GFP_KERNEL));
    if (!c->err_stats) {
        ret = -ENOMEM;
        goto out_last;
    }
    if (snprintf(name, sizeof(name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id) >= int(sizeof(name))) {
        ret = -EINVAL;
        goto out_free;
    }
    if (!ubifs_kset) {
        ret = -ENODEV;
        goto out_free;
    }
    c->kobj.kset = ubifs_kset;
    init_completion(&c->kobj_unregister);
    ret = kobject_init_and_add(&c->kobj, &ubifs_sb_ktype, nullptr, "%s", name);
    if (ret)
        goto out_put;
    return 0;

out_put:
    kobject_put(&c->kobj);
    wait_for_completion(&c->kobj_unregister);
out_free:
    kfree(c->err_stats);
    c->err_stats = nullptr;
out_last:
    ubifs_err(c, "cannot create sysfs entry for ubifs%d_%d, error %d\n", c->vi.ubi_num, c->vi.vol_id, ret);
    return ret;
}

void ubifs_sysfs_unregister(ubifs_info* c)
{
    if (!c->err_stats)
        return;
    kobject_del(&c->kobj);
    kobject_put(&c->kobj);
    wait_for_completion(&c->kobj_unregister);
    kfree(c->err_stats);
    c->err_stats = nullptr;
}

}  // namespace orvek
