// Finding the regulator of a named supply, consumer handles, supply
// resolution and the bulk and device-tree forms of getting handles.
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/device_link.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "internal.h"

namespace orvek {

// ---- Lookup ------------------------------------------------------------------

static int regulator_match_node(device* dev, const void* data) { return dev->of_node == data; }

regulator_dev* of_find_regulator_by_node(device_node* np)
{
    device* dev = class_find_device(&regulator_class, nullptr, np, regulator_match_node);
    return dev ? dev_to_rdev(dev) : nullptr;
}

// The first descendant (depth-first, in order) whose own property prop_name
// points to a node: that node.
static device_node* of_get_child_regulator(device_node* parent, const char* prop_name)
{
    device_node* child;
    for_each_child_of_node(parent, child) {
        device_node* regnode = of_parse_phandle(child, prop_name, 0);
        if (!regnode)
            regnode = of_get_child_regulator(child, prop_name);
        if (regnode) {
            of_node_put(child);
            return regnode;
        }
    }
    return nullptr;
}

// The node the "<supply>-supply" property of dev's node (or of one of its
// descendants) points to; none, or -EINVAL for a name too long to form it.
static device_node* of_get_regulator(device* dev, const char* supply)
{
    char prop_name[REGULATOR_NAME_BUF];
    if (snprintf(prop_name, sizeof(prop_name), "%s-supply", supply) >= int(sizeof(prop_name)))
        return ERR_PTR<device_node>(-EINVAL);
    device_node* regnode = of_parse_phandle(dev->of_node, prop_name, 0);
    if (regnode)
        return regnode;
    return of_get_child_regulator(dev->of_node, prop_name);
}

static int regulator_match_name(device* dev, const void* data)
{
    return strcmp(rdev_get_name(dev_to_rdev(dev)), static_cast<const char*>(data)) == 0;
}

static regulator_dev* regulator_lookup_by_name(const char* name)
{
    device* dev = class_find_device(&regulator_class, nullptr, name, regulator_match_name);
    return dev ? dev_to_rdev(dev) : nullptr;
}

regulator_dev* regulator_dev_lookup(device* dev, const char* supply)
{
    {
        mutex_guard guard(&regulator_list_mutex);
        regulator_apply_supply_alias(&dev, &supply);
    }

    if (dev && dev->of_node) {
        device_node* node = of_get_regulator(dev, supply);
        if (IS_ERR(node))
            return ERR_CAST<regulator_dev>(node);
        if (node) {
            regulator_dev* r = of_find_regulator_by_node(node);
            of_node_put(node);
            // Described but not registered yet: it may still come.
            return r ? r : ERR_PTR<regulator_dev>(-EPROBE_DEFER);
        }
    }

    const char* devname = dev ? dev_name(dev) : nullptr;
    regulator_dev* r = nullptr;
    {
        mutex_guard guard(&regulator_list_mutex);
        regulator_map* map;
        list_for_each_entry(map, &regulator_map_list, list) {
            if (map->dev_name && (!devname || strcmp(map->dev_name, devname) != 0))
                continue;
            if (strcmp(map->supply, supply) == 0 && get_device(&map->regulator->dev)) {
                r = map->regulator;
                break;
            }
        }
    }
    if (r)
        return r;

    r = regulator_lookup_by_name(supply);
    if (r)
        return r;
    return ERR_PTR<regulator_dev>(-ENODEV);
}

// ---- Handles ---------------------------------------------------------------------

bool regulator_ops_is_valid(regulator_dev* rdev, unsigned ops)
{
    if (!rdev->constraints) {
        rdev_err(rdev, "no constraints\n");
        return false;
    }
    return (rdev->constraints->valid_ops_mask & ops) != 0;
}

// A new handle on rdev for dev's supply (rdev locked); null on failure.
static regulator* create_regulator(regulator_dev* rdev, device* dev, const char* supply_name)
{
    const char* name;
    if (dev) {
        char buf[REGULATOR_NAME_BUF];
        if (snprintf(buf, sizeof(buf), "%s-%s", kobject_name(&dev->kobj), supply_name) >= int(sizeof(buf)))
            return nullptr;
        name = kstrdup(buf, GFP_KERNEL);
    } else {
        name = kstrdup_const(supply_name, GFP_KERNEL);
    }
    if (!name)
        return nullptr;

    auto* reg = static_cast<regulator*>(kzalloc(sizeof(regulator), GFP_KERNEL));
    if (!reg) {
        kfree_const(name);
        return nullptr;
    }
    reg->rdev = rdev;
    reg->supply_name = name;
    list_add(&reg->list, &rdev->consumer_list);

    int err = 0;
    if (dev) {
        reg->dev = dev;
        // The link is a convenience; a consumer works without it.
        err = sysfs_create_link_nowarn(&rdev->dev.kobj, &dev->kobj, name);
    }
    if (err != -EEXIST)
        regulator_consumer_init_debugfs(reg);

    // A regulator nobody may switch that is on stays on: its state is known.
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_STATUS) && _regulator_is_enabled(rdev) > 0)
        reg->always_on = true;
    return reg;
}

regulator* _regulator_get(device* dev, const char* id, int get_type)
{
    if (get_type >= MAX_GET_TYPE) {
        dev_err(dev, "invalid type %d in %s\n", get_type, "_regulator_get");
        return ERR_PTR<regulator>(-EINVAL);
    }
    if (!id) {
        dev_err(dev, "get() with no identifier\n");
        return ERR_PTR<regulator>(-EINVAL);
    }

    regulator_dev* rdev = regulator_dev_lookup(dev, id);
    if (IS_ERR(rdev)) {
        int ret = int(PTR_ERR(rdev));
        if (ret != -ENODEV)
            return ERR_PTR<regulator>(ret);
        if (!have_full_constraints()) {
            dev_warn(dev, "incomplete constraints, dummy supplies not allowed\n");
            return ERR_PTR<regulator>(-ENODEV);
        }
        switch (get_type) {
        case NORMAL_GET:
            dev_warn(dev, "supply %s not found, using dummy regulator\n", id);
            if (!dummy_regulator_rdev)
                return ERR_PTR<regulator>(-EPROBE_DEFER);
            rdev = dummy_regulator_rdev;
            get_device(&rdev->dev);
            break;
        case EXCLUSIVE_GET:
            dev_warn(dev, "dummy supplies not allowed for exclusive requests\n");
            return ERR_PTR<regulator>(-ENODEV);
        default:
            return ERR_PTR<regulator>(-ENODEV);
        }
    }

    int ret;
    regulator* reg;
    if (rdev->exclusive) {
        ret = -EPERM;
        goto put;
    }
    if (get_type == EXCLUSIVE_GET && rdev->open_count) {
        ret = -EBUSY;
        goto put;
    }
    {
        mutex_guard guard(&regulator_list_mutex);
        ret = rdev->coupling_desc.n_resolved != rdev->coupling_desc.n_coupled;
    }
    if (ret) {
        ret = -EPROBE_DEFER;
        goto put;
    }
    ret = regulator_resolve_supply(rdev);
    if (ret < 0)
        goto put;
    if (!try_module_get(rdev->owner)) {
        ret = -EPROBE_DEFER;
        goto put;
    }

    regulator_lock(rdev);
    reg = create_regulator(rdev, dev, id);
    regulator_unlock(rdev);
    if (!reg) {
        module_put(rdev->owner);
        ret = -ENOMEM;
        goto put;
    }

    rdev->open_count++;
    if (get_type == EXCLUSIVE_GET) {
        rdev->exclusive = 1;
        // The sole user takes over the state the regulator is in.
        if (_regulator_is_enabled(rdev) > 0) {
            rdev->use_count = 1;
            reg->enable_count = 1;
        } else {
            rdev->use_count = 0;
            reg->enable_count = 0;
        }
    }
    if (dev) {
        device_link* link = device_link_add(dev, &rdev->dev, LINK_STATELESS);
        if (!IS_ERR_OR_NULL(link))
            reg->device_link = true;
    }
    return reg;

put:
    put_device(&rdev->dev);
    return ERR_PTR<regulator>(ret);
}

regulator* regulator_get(device* dev, const char* id) { return _regulator_get(dev, id, NORMAL_GET); }
regulator* regulator_get_exclusive(device* dev, const char* id) { return _regulator_get(dev, id, EXCLUSIVE_GET); }
regulator* regulator_get_optional(device* dev, const char* id) { return _regulator_get(dev, id, OPTIONAL_GET); }

void _regulator_put(regulator* reg)
{
    if (IS_ERR_OR_NULL(reg))
        return;
    regulator_dev* rdev = reg->rdev;
    WARN_ON(reg->enable_count);
    debugfs_remove(reg->debugfs);
    if (reg->dev) {
        if (reg->device_link)
            device_link_remove(reg->dev, &rdev->dev);
        sysfs_remove_link(&rdev->dev.kobj, reg->supply_name);
    }
    regulator_lock(rdev);
    list_del(&reg->list);
    rdev->open_count--;
    rdev->exclusive = 0;
    regulator_unlock(rdev);
    kfree_const(reg->supply_name);
    kfree(reg);
    module_put(rdev->owner);
    put_device(&rdev->dev);
}

void regulator_put(regulator* reg)
{
    mutex_guard guard(&regulator_list_mutex);
    _regulator_put(reg);
}

// ---- Supply resolution ------------------------------------------------------------

// rdev becomes a consumer of supply_rdev under the name "SUPPLY"; both are
// locked.
static int set_supply(regulator_dev* rdev, regulator_dev* supply_rdev)
{
    if (!try_module_get(supply_rdev->owner))
        return -ENODEV;
    rdev->supply = create_regulator(supply_rdev, &rdev->dev, "SUPPLY");
    if (!rdev->supply) {
        module_put(supply_rdev->owner);
        return -ENOMEM;
    }
    supply_rdev->open_count++;
    return 0;
}

// The dummy in place of a missing supply, with a reference.
static regulator_dev* regulator_dummy_supply(int* ret)
{
    if (!dummy_regulator_rdev) {
        *ret = -EPROBE_DEFER;
        return nullptr;
    }
    get_device(&dummy_regulator_rdev->dev);
    return dummy_regulator_rdev;
}

int regulator_resolve_supply(regulator_dev* rdev)
{
    device* dev = rdev->dev.parent;
    int ret = 0;

    if (!rdev->supply_name || rdev->supply)
        return 0;

    regulator_dev* r = regulator_dev_lookup(dev, rdev->supply_name);
    if (IS_ERR(r)) {
        ret = int(PTR_ERR(r));
        if (ret == -EPROBE_DEFER)
            return ret;
        if (!have_full_constraints()) {
            dev_err(dev, "Failed to resolve %s-supply for %s\n", rdev->supply_name, rdev->desc->name);
            return -EPROBE_DEFER;
        }
        ret = 0;
        r = regulator_dummy_supply(&ret);
        if (!r)
            return ret;
    }

    if (r == rdev) {
        dev_err(dev, "Supply for %s (%s) resolved to itself\n", rdev->desc->name, rdev->supply_name);
        put_device(&r->dev);
        if (!have_full_constraints())
            return -EINVAL;
        r = regulator_dummy_supply(&ret);
        if (!r)
            return ret;
    }

    // A supplier whose driver is not bound yet may still change.
    if (r->dev.parent && r->dev.parent != rdev->dev.parent && !device_is_bound(r->dev.parent)) {
        put_device(&r->dev);
        return -EPROBE_DEFER;
    }

    ret = regulator_resolve_supply(r);
    if (ret < 0) {
        put_device(&r->dev);
        return ret;
    }

    ww_acquire_context ww_ctx;
    regulator_lock_two(rdev, r, &ww_ctx);
    if (rdev->supply) {
        // Resolved by someone else meanwhile.
        regulator_unlock_two(rdev, r, &ww_ctx);
        put_device(&r->dev);
        return 0;
    }
    ret = set_supply(rdev, r);
    regulator_unlock_two(rdev, r, &ww_ctx);
    if (ret < 0) {
        put_device(&r->dev);
        return ret;
    }

    // Switched on by its constraints before the supply was known: the supply
    // must be on now too.
    if (rdev->use_count) {
        ret = regulator_enable(rdev->supply);
        if (ret < 0) {
            regulator_lock_two(rdev, r, &ww_ctx);
            regulator* supply = rdev->supply;
            rdev->supply = nullptr;
            regulator_unlock_two(rdev, r, &ww_ctx);
            regulator_put(supply);
            return ret;
        }
    }
    return 0;
}

int regulator_register_resolve_supply(device* dev, void*)
{
    regulator_resolve_supply(dev_to_rdev(dev));
    return 0;
}

// ---- Bulk and device-tree forms -----------------------------------------------------

int _regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers, int get_type)
{
    int i, ret;
    for (i = 0; i < num_consumers; ++i)
        consumers[i].consumer = nullptr;
    for (i = 0; i < num_consumers; ++i) {
        consumers[i].consumer = _regulator_get(dev, consumers[i].supply, get_type);
        if (IS_ERR(consumers[i].consumer)) {
            ret = int(PTR_ERR(consumers[i].consumer));
            consumers[i].consumer = nullptr;
            if (ret == -EPROBE_DEFER)
                dev_err_probe(dev, ret, "Failed to get supply '%s'\n", consumers[i].supply);
            else
                dev_err(dev, "Failed to get supply '%s'\n", consumers[i].supply);
            goto err;
        }
        if (consumers[i].init_load_uA > 0) {
            ret = regulator_set_load(consumers[i].consumer, consumers[i].init_load_uA);
            if (ret) {
                i++;
                goto err;
            }
        }
    }
    return 0;
err:
    while (--i >= 0) {
        regulator_put(consumers[i].consumer);
        consumers[i].consumer = nullptr;
    }
    return ret;
}

int regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers)
{
    return _regulator_bulk_get(dev, num_consumers, consumers, NORMAL_GET);
}

void regulator_bulk_free(int num_consumers, regulator_bulk_data* consumers)
{
    for (int i = 0; i < num_consumers; ++i) {
        regulator_put(consumers[i].consumer);
        consumers[i].consumer = nullptr;
    }
}

// Whether prop is a supply property ("<name>-supply", at least 8 characters);
// its name part goes into name.
static bool is_supply_name(const char* prop, char* name, size_t size, int* err)
{
    size_t len = strlen(prop);
    if (len < 8)
        return false;
    // The last '-' at or before the sixth character from the end.
    for (size_t i = len - 6;; --i) {
        if (prop[i] == '-') {
            if (strcmp(prop + i + 1, "supply") != 0)
                return false;
            if (i >= size) {
                *err = -EINVAL;
                return true;
            }
            memcpy(name, prop, i);
            name[i] = '\0';
            return true;
        }
        if (i == 0)
            return false;
    }
}

int of_regulator_bulk_get_all(device* dev, device_node* np, regulator_bulk_data** consumers)
{
    int num_consumers = 0;
    char name[REGULATOR_NAME_BUF];
    property* prop;
    regulator_bulk_data* bulk = nullptr;
    int ret = 0;

    *consumers = nullptr;
    for_each_property_of_node(np, prop) {
        int err = 0;
        if (!is_supply_name(prop->name, name, sizeof(name), &err))
            continue;
        if (err)
            return err;
        num_consumers++;
    }
    if (!num_consumers)
        return 0;
    // The supply names live after the entries, in the same allocation: the
    // caller frees the array only.
    bulk = static_cast<regulator_bulk_data*>(
        kcalloc(size_t(num_consumers), sizeof(*bulk) + REGULATOR_NAME_BUF, GFP_KERNEL));
    if (!bulk)
        return -ENOMEM;
    char* names = reinterpret_cast<char*>(bulk + num_consumers);
    int i = 0;
    for_each_property_of_node(np, prop) {
        int err = 0;
        if (!is_supply_name(prop->name, name, sizeof(name), &err))
            continue;
        char* supply = names + size_t(i) * REGULATOR_NAME_BUF;
        strscpy(supply, name, REGULATOR_NAME_BUF);
        bulk[i].supply = supply;
        bulk[i].consumer = regulator_get(dev, supply);
        if (IS_ERR(bulk[i].consumer)) {
            ret = int(PTR_ERR(bulk[i].consumer));
            bulk[i].consumer = nullptr;
            goto err;
        }
        i++;
    }
    *consumers = bulk;
    return num_consumers;
err:
    while (--i >= 0)
        regulator_put(bulk[i].consumer);
    kfree(bulk);
    return ret;
}

}  // namespace orvek
