// /sys/firmware: the directory under which descriptions handed over by the
// firmware (the device tree as blob and as tree) are published.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kobject.h>

#include <orvek/device.h>

namespace orvek {

kobject* firmware_kobj;

int firmware_init()
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

EXPORT_SYMBOL(firmware_kobj);

}  // namespace orvek
