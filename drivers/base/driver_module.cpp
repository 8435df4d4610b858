// The links between drivers and their module under /sys/module: "module"
// in the driver's directory and "<bus>:<driver>" in the module's "drivers".
#include "base.h"

#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

constinit struct mutex drivers_dir_mutex = {};

char* make_driver_name(const device_driver* drv) { return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name); }

void module_create_drivers_dir(module_kobject* mk)
{
    mutex_guard guard(&drivers_dir_mutex);
    if (!mk->drivers_dir)
        mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
}

}  // namespace

int module_add_driver(module* mod, const device_driver* drv)
{
    if (!drv)
        return 0;
    module_kobject* mk = nullptr;
    if (mod) {
        mk = &mod->sysfs_obj;
    } else if (drv->mod_name) {
        mk = lookup_or_create_module_kobject(drv->mod_name);
        if (mk) {
            drv->p->mkobj = mk;
            // The object is kept for ever; the lookup reference is not.
            kobject_put(&mk->kobj);
        }
    }
    if (!mk)
        return 0;
    int ret = sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    if (ret)
        return ret;
    char* driver_name = make_driver_name(drv);
    if (!driver_name) {
        ret = -ENOMEM;
        goto out_remove_kobj;
    }
    module_create_drivers_dir(mk);
    if (!mk->drivers_dir) {
        ret = -EINVAL;
        goto out_free_driver_name;
    }
    ret = sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
    if (ret)
        goto out_free_driver_name;
    kfree(driver_name);
    return 0;

out_free_driver_name:
    kfree(driver_name);
out_remove_kobj:
    sysfs_remove_link(&drv->p->kobj, "module");
    return ret;
}

void module_remove_driver(const device_driver* drv)
{
    if (!drv)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    module_kobject* mk = drv->owner ? &drv->owner->sysfs_obj : drv->p->mkobj;
    if (mk && mk->drivers_dir) {
        if (char* driver_name = make_driver_name(drv)) {
            sysfs_remove_link(mk->drivers_dir, driver_name);
            kfree(driver_name);
        }
    }
}

}  // namespace orvek
