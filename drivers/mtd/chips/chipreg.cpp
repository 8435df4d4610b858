// The registry of flash chip drivers and the probe of a window by driver
// name. Registration happens at initcall time on one processor, so the list
// needs no lock.
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

LIST_HEAD(chip_drvs_list);

mtd_chip_driver* get_mtd_chip_driver(const char* name)
{
    for (mtd_chip_driver& drv : list_entries<&mtd_chip_driver::list>(&chip_drvs_list)) {
        if (!strcmp(drv.name, name))
            return try_module_get(drv.module) ? &drv : nullptr;
    }
    return nullptr;
}

}  // namespace

void register_mtd_chip_driver(mtd_chip_driver* drv) { list_add(&drv->list, &chip_drvs_list); }

void unregister_mtd_chip_driver(mtd_chip_driver* drv) { list_del(&drv->list); }

mtd_device* do_map_probe(const char* name, map_info* map)
{
    mtd_chip_driver* drv = get_mtd_chip_driver(name);
    if (!drv && !__request_module(true, "%s", name))
        drv = get_mtd_chip_driver(name);
    if (!drv)
        return nullptr;
    mtd_device* ret = drv->probe(map);
    // The command-set driver the probe handed the chips to holds its own
    // reference from here on.
    module_put(drv->module);
    return ret;
}

void map_destroy(mtd_device* mtd)
{
    auto* map = static_cast<map_info*>(mtd->priv);
    if (map->chip_driver && map->chip_driver->destroy)
        map->chip_driver->destroy(mtd);
    if (map->chip_driver)
        module_put(map->chip_driver->module);
    kfree(mtd);
}

EXPORT_SYMBOL(do_map_probe);
EXPORT_SYMBOL(map_destroy);
EXPORT_SYMBOL(register_mtd_chip_driver);
EXPORT_SYMBOL(unregister_mtd_chip_driver);

}  // namespace orvek
