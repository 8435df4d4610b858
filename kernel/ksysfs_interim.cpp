// /sys/kernel.
//
// TODO(interim): only the directory itself, so that other subsystems can add
// their attributes to it; its own attributes and "notes" come with their code.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kobject.h>

namespace orvek {

kobject* kernel_kobj;

int ksysfs_init()
{
    if (!kernel_kobj)
        kernel_kobj = kobject_create_and_add("kernel", nullptr);
    return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);

}  // namespace orvek
