// The registries registration fills: supply aliases, consumer-supply maps,
// shared enable GPIOs; the protection-limit set-up; the generic coupler.
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// ---- Supply aliases ----------------------------------------------------------

static regulator_supply_alias* regulator_find_supply_alias(device* dev, const char* supply)
{
    // Matches the device by pointer and the supply name by content, so two devices may use the
    // same supply name without clashing.
    regulator_supply_alias* map;
    list_for_each_entry(map, &regulator_supply_alias_list, list)
        if (map->src_dev == dev && strcmp(map->src_supply, supply) == 0)
            return map;
    return nullptr;
}

// Adds one redirect from (dev, id) to (alias_dev, alias_id). A pair can have only one alias, so a
// second registration gets -EEXIST even when it names the same target.
int regulator_register_supply_alias(device* dev, const char* id, device* alias_dev, const char* alias_id)
{
    auto* map = static_cast<regulator_supply_alias*>(kzalloc(sizeof(regulator_supply_alias), GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    // The search and the insertion share one hold of the mutex; otherwise two callers could both
    // find nothing and add the same pair twice.
    mutex_lock(&regulator_list_mutex);
    if (regulator_find_supply_alias(dev, id)) {
        mutex_unlock(&regulator_list_mutex);
        kfree(map);
        return -EEXIST;
    }
    map->src_dev = dev;
    // Both names are kept as pointers, not copies, so the strings must live as long as the entry.
    map->src_supply = id;
    map->alias_dev = alias_dev;
    map->alias_supply = alias_id;
    list_add(&map->list, &regulator_supply_alias_list);
    mutex_unlock(&regulator_list_mutex);
    pr_info("Adding alias for supply %s,%s -> %s,%s\n", id, dev_name(dev), alias_id, dev_name(alias_dev));
    return 0;
}

// Removing a pair that has no alias does nothing.
void regulator_unregister_supply_alias(device* dev, const char* id)
{
    mutex_guard guard(&regulator_list_mutex);
    regulator_supply_alias* map = regulator_find_supply_alias(dev, id);
    if (map) {
        list_del(&map->list);
        kfree(map);
    }
}

// All or nothing: either every one of the num_id aliases is registered, or those added by this
// call are removed again and the first error is returned.
int regulator_bulk_register_supply_alias(device* dev, const char* const* id, device* alias_dev,
                                         const char* const* alias_id, int num_id)
{
    int i;
    int ret = 0;
    for (i = 0; i < num_id; ++i) {
        ret = regulator_register_supply_alias(dev, id[i], alias_dev, alias_id[i]);
        if (ret < 0)
            break;
    }
    if (i == num_id)
        return 0;
    dev_err(dev, "Failed to create supply alias %s,%s -> %s,%s\n", id[i], dev_name(dev), alias_id[i],
            dev_name(alias_dev));
    // Starts below the failed index. If entry 2 of 4 fails, entries 1 and 0 go; entry 2 was not
    // added here, and on -EEXIST it belongs to an earlier registration that must stay.
    while (--i >= 0)
        regulator_unregister_supply_alias(dev, id[i]);
    return ret;
}

void regulator_bulk_unregister_supply_alias(device* dev, const char* const* id, int num_id)
{
    for (int i = 0; i < num_id; ++i)
        regulator_unregister_supply_alias(dev, id[i]);
}

// Applies the first alias of (dev, supply), once.
void regulator_apply_supply_alias(device** dev, const char** supply)
{
    regulator_supply_alias* map = regulator_find_supply_alias(*dev, *supply);
    if (map) {
        *dev = map->alias_dev;
        *supply = map->alias_supply;
    }
}

// ---- Consumer-supply maps ------------------------------------------------------

static bool same_dev_name(const char* a, const char* b)
{
    // Two missing names count as equal and a missing one never equals a real one, which also keeps
    // null away from strcmp.
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Records that rdev provides supply to the named device, or to no particular device when the name
// is null. The device name is duplicated and freed with the node, while supply is stored as the
// caller's pointer and must outlive it.
int set_consumer_device_supply(regulator_dev* rdev, const char* consumer_dev_name, const char* supply)
{
    if (!supply)
        return -EINVAL;
    auto* node = static_cast<regulator_map*>(kzalloc(sizeof(regulator_map), GFP_KERNEL));
    if (!node)
        return -ENOMEM;
    if (consumer_dev_name) {
        node->dev_name = kstrdup(consumer_dev_name, GFP_KERNEL);
        if (!node->dev_name) {
            kfree(node);
            return -ENOMEM;
        }
    }
    node->regulator = rdev;
    node->supply = supply;

    mutex_lock(&regulator_list_mutex);
    regulator_map* has;
    list_for_each_entry(has, &regulator_map_list, list) {
        // Equal pointers settle the match without comparing text.
        if (has->supply != supply && strcmp(has->supply, supply) != 0)
            continue;
        if (!same_dev_name(has->dev_name, node->dev_name))
            continue;
        // The pair is taken, whichever regulator holds it, so the same rdev asking twice also gets
        // -EBUSY. The new node never reached the list and is freed here with its name.
        mutex_unlock(&regulator_list_mutex);
        kfree(node->dev_name);
        kfree(node);
        return -EBUSY;
    }
    list_add(&node->list, &regulator_map_list);
    mutex_unlock(&regulator_list_mutex);
    return 0;
}

// Caller holds regulator_list_mutex.
void unset_regulator_supplies(regulator_dev* rdev)
{
    regulator_map *node, *n;
    // The current node is freed inside the loop, so the walk keeps its successor in n.
    list_for_each_entry_safe(node, n, &regulator_map_list, list) {
        if (node->regulator != rdev)
            continue;
        list_del(&node->list);
        kfree(node->dev_name);
        kfree(node);
    }
}

// ---- Shared enable GPIOs ---------------------------------------------------------

// The enable GPIO of config becomes rdev's: shared with every regulator that
// names the same descriptor.
int regulator_ena_gpio_request(regulator_dev* rdev, const regulator_config* config)
{
    gpio_desc* gpiod = config->ena_gpiod;
    // Allocated before the mutex is taken, and a failure is examined only if no entry for the
    // descriptor exists, since sharing needs no new one.
    auto* new_pin = static_cast<regulator_enable_gpio*>(kzalloc(sizeof(regulator_enable_gpio), GFP_KERNEL));

    mutex_lock(&regulator_list_mutex);
    regulator_enable_gpio* pin;
    list_for_each_entry(pin, &regulator_ena_gpio_list, list) {
        if (pin->gpiod == gpiod)
            goto update_ena_gpio_to_rdev;
    }
    if (!new_pin) {
        mutex_unlock(&regulator_list_mutex);
        return -ENOMEM;
    }
    pin = new_pin;
    new_pin = nullptr;
    pin->gpiod = gpiod;
    list_add(&pin->list, &regulator_ena_gpio_list);

update_ena_gpio_to_rdev:
    // request_count is the number of regulators attached to the line; enable_count, kept apart
    // from it, tells how many currently want it on.
    pin->request_count++;
    rdev->ena_pin = pin;
    mutex_unlock(&regulator_list_mutex);
    // Frees the spare when an existing entry was shared; otherwise new_pin is null by now and this
    // does nothing.
    kfree(new_pin);
    return 0;
}

// Caller holds regulator_list_mutex.
void regulator_ena_gpio_free(regulator_dev* rdev)
{
    if (!rdev->ena_pin)
        return;
    regulator_enable_gpio *pin, *n;
    list_for_each_entry_safe(pin, n, &regulator_ena_gpio_list, list) {
        if (pin != rdev->ena_pin)
            continue;
        // The last regulator to let go releases the descriptor and the entry; until then the
        // others still point at it.
        if (--pin->request_count == 0) {
            gpiod_put(pin->gpiod);
            list_del(&pin->list);
            kfree(pin);
        }
        break;
    }
    rdev->ena_pin = nullptr;
}

// ---- Protection limits -------------------------------------------------------------

int handle_notify_limits(regulator_dev* rdev, int (*op)(regulator_dev*, int, int, bool), notification_limit* limits)
{
    if (!op)
        return -EOPNOTSUPP;
    // Indexed by severity, so the order must stay protection, error, warning.
    const int values[] = {limits->prot, limits->err, limits->warn};
    for (int severity = REGULATOR_SEVERITY_PROT; severity <= REGULATOR_SEVERITY_WARN; ++severity) {
        int v = values[severity];
        int ret;
        // Zero means no limit was given and makes no call. With prot 0, err 5000000 and warn set
        // to the disable marker, op runs twice: (5000000, error, true), then (0, warning, false).
        if (!v)
            continue;
        if (v == REGULATOR_NOTIF_LIMIT_DISABLE)
            ret = op(rdev, 0, severity, false);
        else if (v == REGULATOR_NOTIF_LIMIT_ENABLE)
            ret = op(rdev, 0, severity, true);
        else
            ret = op(rdev, v, severity, true);
        // The first failure ends the set-up; severities already passed to op keep their new
        // setting.
        if (ret)
            return ret;
    }
    return 0;
}

// ---- The generic coupler ---------------------------------------------------------------

static int generic_coupler_attach(regulator_coupler*, regulator_dev* rdev)
{
    // The count includes the regulator itself, so 2 is a single pair, the largest group accepted.
    if (rdev->coupling_desc.n_coupled > 2) {
        rdev_err(rdev, "Voltage balancing for multiple regulator couples is unimplemented\n");
        return -EPERM;
    }
    if (!rdev->constraints->always_on) {
        rdev_err(rdev, "Coupling of a non always-on regulator is unimplemented\n");
        return -ENOTSUPP;
    }
    return 0;
}

regulator_coupler generic_regulator_coupler = {
    .list = LIST_HEAD_INIT(generic_regulator_coupler.list),
    .attach_regulator = generic_coupler_attach,
};

}  // namespace orvek
