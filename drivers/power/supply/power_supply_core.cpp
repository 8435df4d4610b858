// The class "power_supply": registration with the supplier check, the
// battery data and a tripless thermal zone for supplies that report a
// temperature, change notification through one work item, property
// access, the supply queries and look-ups, and the notifier.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/pm_wakeup.h>
#include <orvek/power_supply.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/thermal.h>
#include <orvek/workqueue.h>

#include "power_supply.h"

namespace orvek {

namespace {

device_class power_supply_class_rec = {
    .name = "power_supply",
    .dev_uevent = power_supply_uevent,
};

}  // namespace

const device_class* power_supply_class = &power_supply_class_rec;
EXPORT_SYMBOL_GPL(power_supply_class);

BLOCKING_NOTIFIER_HEAD(power_supply_notifier);
EXPORT_SYMBOL_GPL(power_supply_notifier);

device_type power_supply_dev_type;

namespace {

bool name_listed(char* const* names, size_t count, const char* name)
{
    for (size_t i = 0; i < count; i++)
        if (names[i] && name && !strcmp(names[i], name))
            return true;
    return false;
}

// Whether the supplier powers the supply, by the supply's supplied-from
// names if it has any, else by the supplier's supplied-to names.
bool __power_supply_is_supplied_by(power_supply* supplier, power_supply* supply)
{
    if (!supply->supplied_from && !supplier->supplied_to)
        return false;
    if (supply->supplied_from)
        return name_listed(supply->supplied_from, supply->num_supplies, supplier->desc->name);
    return name_listed(supplier->supplied_to, supplier->num_supplicants, supply->desc->name);
}

// Calls fn for every registered supply until it returns non-zero.
template <typename F>
int for_each_supply(F fn)
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, power_supply_class, nullptr, nullptr);
    int ret = 0;
    while (device* dev = class_dev_iter_next(&iter)) {
        ret = fn(to_power_supply(dev));
        if (ret)
            break;
    }
    class_dev_iter_exit(&iter);
    return ret;
}

void power_supply_changed_work(work_struct* work)
{
    power_supply* psy = container_of(work, power_supply, changed_work);
    unsigned long flags = spin_lock_irqsave(&psy->changed_lock);
    bool was_changed = psy->changed;
    psy->changed = false;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    if (!was_changed)
        return;

    for_each_supply([psy](power_supply* other) {
        if (__power_supply_is_supplied_by(psy, other) && other->desc->external_power_changed)
            other->desc->external_power_changed(other);
        return 0;
    });
    power_supply_update_leds(psy);
    blocking_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
    kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
}

void mark_changed(power_supply* psy)
{
    {
        spin_irqsave_guard guard(&psy->changed_lock);
        psy->changed = true;
    }
    queue_work(system_percpu_wq, &psy->changed_work);
}

// The first notification, one tick after registration: taken under the
// parent's lock, polled so that a removal in progress is not waited on.
void power_supply_deferred_register_work(work_struct* work)
{
    power_supply* psy = container_of(to_delayed_work(work), power_supply, deferred_register_work);
    device* parent = psy->dev.parent;
    if (parent) {
        while (!mutex_trylock(&parent->mutex)) {
            if (psy->removing)
                return;
            msleep(10);
        }
    }
    mark_changed(psy);
    if (parent)
        mutex_unlock(&parent->mutex);
}

void power_supply_dev_release(device* dev)
{
    power_supply* psy = to_power_supply(dev);
    kfree(psy->supplied_from);
    kfree(psy);
}

// Fills the supplied-from names from the node's "power-supplies"; a
// listed supplier that is not registered yet defers the registration.
int power_supply_populate_supplied_from(power_supply* psy)
{
    if (psy->supplied_from || !psy->of_node)
        return 0;
    int count = 0;
    for (;; count++) {
        device_node* np = of_parse_phandle(psy->of_node, "power-supplies", count);
        if (!np)
            break;
        int found = for_each_supply([np](power_supply* other) { return other->of_node == np ? 1 : 0; });
        of_node_put(np);
        if (!found)
            return -EPROBE_DEFER;
    }
    if (!count)
        return 0;
    psy->supplied_from = static_cast<char**>(kcalloc(size_t(count), sizeof(char*), GFP_KERNEL));
    if (!psy->supplied_from)
        return -ENOMEM;
    for_each_supply([psy, count](power_supply* other) {
        for (int i = 0; i < count; i++) {
            device_node* np = of_parse_phandle(psy->of_node, "power-supplies", i);
            of_node_put(np);
            if (np && np == other->of_node) {
                psy->supplied_from[i] = const_cast<char*>(other->desc->name);
                psy->num_supplies++;
                break;
            }
        }
        return 0;
    });
    return 0;
}

int power_supply_read_temp(thermal_zone_device* tzd, int* temp)
{
    auto* psy = static_cast<power_supply*>(thermal_zone_device_priv(tzd));
    power_supply_propval val{};
    int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_TEMP, &val);
    if (ret)
        return ret;
    // Tenths of a degree to millidegrees.
    *temp = val.intval * 100;
    return 0;
}

thermal_zone_device_ops psy_tzd_ops = {.get_temp = power_supply_read_temp};

int psy_register_thermal(power_supply* psy)
{
    if (psy->desc->no_thermal || !power_supply_desc_lists(psy->desc, POWER_SUPPLY_PROP_TEMP))
        return 0;
    thermal_zone_params tzp{};
    psy->tzd = thermal_tripless_zone_device_register(psy->desc->name, psy, &psy_tzd_ops, &tzp);
    if (IS_ERR(psy->tzd)) {
        int ret = int(PTR_ERR(psy->tzd));
        psy->tzd = nullptr;
        return ret;
    }
    int ret = thermal_zone_device_enable(psy->tzd);
    if (ret) {
        thermal_zone_device_unregister(psy->tzd);
        psy->tzd = nullptr;
    }
    return ret;
}

void psy_unregister_thermal(power_supply* psy)
{
    if (psy->tzd)
        thermal_zone_device_unregister(psy->tzd);
    psy->tzd = nullptr;
}

power_supply* __power_supply_register(device* parent, const power_supply_desc* desc,
                                      const power_supply_config* cfg, bool ws)
{
    if (!desc || !desc->name || !desc->properties || !desc->num_properties)
        return ERR_PTR<power_supply>(-EINVAL);
    if (!parent)
        pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
    if (power_supply_desc_lists(desc, POWER_SUPPLY_PROP_USB_TYPE) && (!desc->usb_types || !desc->num_usb_types))
        return ERR_PTR<power_supply>(-EINVAL);

    auto* psy = static_cast<power_supply*>(kzalloc(sizeof(power_supply), GFP_KERNEL));
    if (!psy)
        return ERR_PTR<power_supply>(-ENOMEM);
    device* dev = &psy->dev;
    device_initialize(dev);
    dev->cls = power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->desc = desc;
    spin_lock_init(&psy->changed_lock);
    if (cfg) {
        dev->groups = cfg->attr_grp;
        psy->drv_data = cfg->drv_data;
        psy->of_node = cfg->fwnode ? to_of_node(cfg->fwnode) : cfg->of_node;
        dev->of_node = psy->of_node;
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }

    int ret = dev_set_name(dev, "%s", desc->name);
    if (ret) {
        put_device(dev);
        return ERR_PTR<power_supply>(ret);
    }

    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);

    ret = power_supply_populate_supplied_from(psy);
    if (ret)
        goto put;

    if (desc->type == POWER_SUPPLY_TYPE_BATTERY) {
        ret = power_supply_get_battery_info(psy, &psy->battery_info);
        if (ret && ret != -ENODEV && ret != -ENOENT)
            goto put;
    }

    ret = device_add(dev);
    if (ret)
        goto put;
    // A supply registered the wake-capable way may wake the system at once.
    device_init_wakeup(dev, ws);

    ret = psy_register_thermal(psy);
    if (ret)
        goto del;
    ret = power_supply_create_triggers(psy);
    if (ret)
        goto thermal;

    atomic_inc(&psy->use_cnt);
    psy->initialized = true;
    queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 1);
    return psy;

thermal:
    psy_unregister_thermal(psy);
del:
    device_init_wakeup(dev, false);
    device_del(dev);
put:
    // The battery record was made for this supply alone.
    if (psy->battery_info)
        power_supply_put_battery_info(psy, psy->battery_info);
    psy->battery_info = nullptr;
    put_device(dev);
    return ERR_PTR<power_supply>(ret);
}

void devm_power_supply_release(device*, void* res) { power_supply_unregister(*static_cast<power_supply**>(res)); }

power_supply* devm_register(device* parent, const power_supply_desc* desc, const power_supply_config* cfg,
                            bool ws)
{
    power_supply** ptr = static_cast<power_supply**>(devres_alloc(devm_power_supply_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<power_supply>(-ENOMEM);
    power_supply* psy = __power_supply_register(parent, desc, cfg, ws);
    if (IS_ERR(psy)) {
        devres_free(ptr);
        return psy;
    }
    *ptr = psy;
    devres_add(parent, ptr);
    return psy;
}

}  // namespace

power_supply* power_supply_register(device* parent, const power_supply_desc* desc, const power_supply_config* cfg)
{
    return __power_supply_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(power_supply_register);

power_supply* power_supply_register_no_ws(device* parent, const power_supply_desc* desc,
                                          const power_supply_config* cfg)
{
    return __power_supply_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(power_supply_register_no_ws);

power_supply* devm_power_supply_register(device* parent, const power_supply_desc* desc,
                                         const power_supply_config* cfg)
{
    return devm_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(devm_power_supply_register);

power_supply* devm_power_supply_register_no_ws(device* parent, const power_supply_desc* desc,
                                               const power_supply_config* cfg)
{
    return devm_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(devm_power_supply_register_no_ws);

void power_supply_unregister(power_supply* psy)
{
    WARN_ON(atomic_dec_return(&psy->use_cnt));
    psy->removing = true;
    cancel_work_sync(&psy->changed_work);
    cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_remove_triggers(psy);
    psy_unregister_thermal(psy);
    device_init_wakeup(&psy->dev, false);
    // The battery record answers the files until they are gone; a holder
    // of the supply keeps it allocated past that.
    get_device(&psy->dev);
    device_unregister(&psy->dev);
    power_supply_put_battery_info(psy, psy->battery_info);
    psy->battery_info = nullptr;
    put_device(&psy->dev);
}
EXPORT_SYMBOL(power_supply_unregister);

void power_supply_changed(power_supply* psy) { mark_changed(psy); }
EXPORT_SYMBOL_GPL(power_supply_changed);

int power_supply_get_property(power_supply* psy, power_supply_property psp, power_supply_propval* val)
{
    if (atomic_read(&psy->use_cnt) <= 0) {
        if (!psy->initialized)
            return -EAGAIN;
        return -ENODEV;
    }
    if (power_supply_desc_lists(psy->desc, psp))
        return psy->desc->get_property(psy, psp, val);
    if (power_supply_battery_info_has_prop(psy->battery_info, psp))
        return power_supply_battery_info_get_prop(psy->battery_info, psp, val);
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_get_property);

int power_supply_set_property(power_supply* psy, power_supply_property psp, const power_supply_propval* val)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property)
        return -ENODEV;
    return psy->desc->set_property(psy, psp, val);
}
EXPORT_SYMBOL_GPL(power_supply_set_property);

int power_supply_property_is_writeable(power_supply* psy, power_supply_property psp)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->property_is_writeable)
        return -ENODEV;
    return psy->desc->property_is_writeable(psy, psp);
}
EXPORT_SYMBOL_GPL(power_supply_property_is_writeable);

void power_supply_external_power_changed(power_supply* psy)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->external_power_changed)
        return;
    psy->desc->external_power_changed(psy);
}
EXPORT_SYMBOL_GPL(power_supply_external_power_changed);

int power_supply_set_battery_charged(power_supply* psy)
{
    if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY && psy->desc->set_charged) {
        psy->desc->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

power_supply* power_supply_get_by_name(const char* name)
{
    power_supply* found = nullptr;
    for_each_supply([&](power_supply* psy) {
        if (name && !strcmp(psy->desc->name, name)) {
            found = psy;
            return 1;
        }
        return 0;
    });
    if (found) {
        atomic_inc(&found->use_cnt);
        get_device(&found->dev);
    }
    return found;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

power_supply* power_supply_get_by_phandle(device_node* np, const char* property)
{
    device_node* target = of_parse_phandle(np, property, 0);
    if (!target)
        return ERR_PTR<power_supply>(-ENODEV);
    power_supply* found = nullptr;
    for_each_supply([&](power_supply* psy) {
        if (psy->dev.parent && psy->dev.parent->of_node == target) {
            found = psy;
            return 1;
        }
        return 0;
    });
    of_node_put(target);
    if (found) {
        atomic_inc(&found->use_cnt);
        get_device(&found->dev);
    }
    return found;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_phandle);

void power_supply_put(power_supply* psy)
{
    atomic_dec(&psy->use_cnt);
    put_device(&psy->dev);
}
EXPORT_SYMBOL_GPL(power_supply_put);

namespace {

void devm_power_supply_put(device*, void* res) { power_supply_put(*static_cast<power_supply**>(res)); }

}  // namespace

power_supply* devm_power_supply_get_by_phandle(device* dev, const char* property)
{
    if (!dev->of_node)
        return ERR_PTR<power_supply>(-ENODEV);
    power_supply** ptr = static_cast<power_supply**>(devres_alloc(devm_power_supply_put, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<power_supply>(-ENOMEM);
    power_supply* psy = power_supply_get_by_phandle(dev->of_node, property);
    if (IS_ERR_OR_NULL(psy)) {
        devres_free(ptr);
        return psy;
    }
    *ptr = psy;
    devres_add(dev, ptr);
    return psy;
}
EXPORT_SYMBOL_GPL(devm_power_supply_get_by_phandle);

int power_supply_am_i_supplied(power_supply* psy)
{
    int count = 0;
    int online = for_each_supply([&](power_supply* epsy) {
        if (!__power_supply_is_supplied_by(epsy, psy))
            return 0;
        count++;
        power_supply_propval ret{};
        if (epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
            return 0;
        return ret.intval;
    });
    if (count == 0)
        return -ENODEV;
    return online;
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

int power_supply_is_system_supplied()
{
    int count = 0;
    int online = for_each_supply([&](power_supply* psy) {
        power_supply_propval ret{};
        if (!psy->desc->get_property(psy, POWER_SUPPLY_PROP_SCOPE, &ret) && ret.intval == POWER_SUPPLY_SCOPE_DEVICE)
            return 0;
        count++;
        if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
            return 0;
        ret.intval = 0;
        if (psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
            return 0;
        return ret.intval;
    });
    // With no supply at all the system is taken to run on mains.
    if (count == 0)
        return 1;
    return online;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

int power_supply_get_property_from_supplier(power_supply* psy, power_supply_property psp,
                                            power_supply_propval* val)
{
    int ret = for_each_supply([&](power_supply* epsy) {
        if (!__power_supply_is_supplied_by(epsy, psy))
            return 0;
        return power_supply_get_property(epsy, psp, val) == 0 ? 1 : 0;
    });
    if (ret < 0)
        return ret;
    if (ret == 0)
        return -ENODEV;
    return 0;
}
EXPORT_SYMBOL_GPL(power_supply_get_property_from_supplier);

int power_supply_powers(power_supply* psy, device* dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

int power_supply_reg_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&power_supply_notifier, nb); }
EXPORT_SYMBOL_GPL(power_supply_reg_notifier);

void power_supply_unreg_notifier(notifier_block* nb) { blocking_notifier_chain_unregister(&power_supply_notifier, nb); }
EXPORT_SYMBOL_GPL(power_supply_unreg_notifier);

void* power_supply_get_drvdata(power_supply* psy) { return psy->drv_data; }
EXPORT_SYMBOL_GPL(power_supply_get_drvdata);

namespace {

int power_supply_class_init()
{
    power_supply_init_attrs(&power_supply_dev_type);
    return class_register(power_supply_class);
}
subsys_initcall(power_supply_class_init);

}  // namespace

}  // namespace orvek
