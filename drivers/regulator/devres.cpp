// Managed forms: handles, registrations, aliases and notifier entries tied
// to the lifetime of a device's driver binding.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/notifier.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Adds action; on failure runs it at once.
static int add_action_or_reset(device* dev, void (*action)(void*), void* data)
{
    // Either way the caller no longer owns the undo step: it is queued on the device or has
    // already run here.
    int ret = devm_add_action(dev, action, data);
    if (ret)
        action(data);
    return ret;
}

// The record stores a pointer to the handle rather than the handle itself, hence the extra
// dereference.
static void devm_regulator_release(device*, void* res) { regulator_put(*static_cast<regulator**>(res)); }

// Gets a handle and ties its regulator_put to dev. The record is allocated first, so running out
// of memory leaves no handle to give back, and it is added only after a successful get, so the
// release function never meets an error pointer.
static regulator* _devm_regulator_get(device* dev, const char* id, int get_type)
{
    auto** ptr = static_cast<regulator**>(devres_alloc(devm_regulator_release, sizeof(regulator*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<regulator>(-ENOMEM);
    regulator* reg = _regulator_get(dev, id, get_type);
    if (!IS_ERR(reg)) {
        *ptr = reg;
        devres_add(dev, ptr);
    } else {
        // The record was not added to the device yet, so this only frees its memory and does not
        // run the release function.
        devres_free(ptr);
    }
    return reg;
}

regulator* devm_regulator_get(device* dev, const char* id) { return _devm_regulator_get(dev, id, NORMAL_GET); }
regulator* devm_regulator_get_exclusive(device* dev, const char* id)
{
    return _devm_regulator_get(dev, id, EXCLUSIVE_GET);
}
regulator* devm_regulator_get_optional(device* dev, const char* id)
{
    return _devm_regulator_get(dev, id, OPTIONAL_GET);
}

// Picks the record by the identity of the handle: two handles to one regulator have separate
// records.
static int devm_regulator_match(device*, void* res, void* data)
{
    auto** r = static_cast<regulator**>(res);
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    return *r == data;
}

// Gives a managed handle back before the driver is unbound. devres_release removes the matching
// record and runs its release function, so the handle is not put again later. The search is on
// reg->dev, and a handle with no record there ends in the warning.
void devm_regulator_put(regulator* reg)
{
    int rc = devres_release(reg->dev, devm_regulator_release, devm_regulator_match, reg);
    if (rc != 0)
        WARN_ON(rc);
}

static void regulator_action_disable(void* data) { regulator_disable(static_cast<regulator*>(data)); }

// Managed resources are released in reverse order. The disable action is added after the record of
// the handle, so at unbind the regulator is disabled first and put afterwards.
static int _devm_regulator_get_enable(device* dev, const char* id, int get_type)
{
    regulator* r = _devm_regulator_get(dev, id, get_type);
    if (IS_ERR(r))
        return int(PTR_ERR(r));
    int ret = regulator_enable(r);
    if (!ret)
        ret = add_action_or_reset(dev, regulator_action_disable, r);
    // Only the handle is left to undo: either the enable failed, or add_action_or_reset has
    // already run the disable.
    if (ret)
        devm_regulator_put(r);
    return ret;
}

int devm_regulator_get_enable(device* dev, const char* id) { return _devm_regulator_get_enable(dev, id, NORMAL_GET); }
int devm_regulator_get_enable_optional(device* dev, const char* id)
{
    return _devm_regulator_get_enable(dev, id, OPTIONAL_GET);
}

// Returns the voltage, or a negative error after undoing the steps done so far. The caller gets no
// handle; on success the regulator stays enabled until the device releases its resources.
int devm_regulator_get_enable_read_voltage(device* dev, const char* id)
{
    regulator* r = devm_regulator_get_optional(dev, id);
    if (IS_ERR(r))
        return int(PTR_ERR(r));
    int ret = regulator_enable(r);
    if (ret)
        goto err_regulator_put;
    ret = add_action_or_reset(dev, regulator_action_disable, r);
    if (ret)
        goto err_regulator_put;
    ret = regulator_get_voltage(r);
    if (ret < 0)
        goto err_release_action;
    return ret;
err_release_action:
    // Removes the action and also runs it, so the regulator is disabled here before the handle is
    // put below.
    devm_release_action(dev, regulator_action_disable, r);
err_regulator_put:
    devm_regulator_put(r);
    return ret;
}

// ---- Bulk handles ----------------------------------------------------------------

struct regulator_bulk_devres {
    // Points at the array given to the get call, not at a copy. The array must outlive the record,
    // because the release function walks it and devm_regulator_bulk_put finds the record by its
    // address.
    regulator_bulk_data* consumers;
    int num_consumers;
};

static void devm_regulator_bulk_release(device*, void* res)
{
    auto* devres = static_cast<regulator_bulk_devres*>(res);
    regulator_bulk_free(devres->num_consumers, devres->consumers);
}

// One record covers the whole array, so its handles are put together. As with single handles, the
// record is allocated before the get and added only once the get has succeeded.
static int _devm_regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers, int get_type)
{
    auto* devres = static_cast<regulator_bulk_devres*>(
        devres_alloc(devm_regulator_bulk_release, sizeof(regulator_bulk_devres), GFP_KERNEL));
    if (!devres)
        return -ENOMEM;
    int ret = _regulator_bulk_get(dev, num_consumers, consumers, get_type);
    if (!ret) {
        devres->consumers = consumers;
        devres->num_consumers = num_consumers;
        devres_add(dev, devres);
    } else {
        devres_free(devres);
    }
    return ret;
}

int devm_regulator_bulk_get(device* dev, int num_consumers, regulator_bulk_data* consumers)
{
    return _devm_regulator_bulk_get(dev, num_consumers, consumers, NORMAL_GET);
}

int devm_regulator_bulk_get_exclusive(device* dev, int num_consumers, regulator_bulk_data* consumers)
{
    return _devm_regulator_bulk_get(dev, num_consumers, consumers, EXCLUSIVE_GET);
}

// Lets a driver keep its supply table const: the handles are written into a copy owned by dev. If
// the get fails, the copy stays with dev and out_consumers still points at it, so check the return
// value and not the pointer.
int devm_regulator_bulk_get_const(device* dev, int num_consumers, const regulator_bulk_data* in_consumers,
                                  regulator_bulk_data** out_consumers)
{
    *out_consumers = static_cast<regulator_bulk_data*>(
        devm_kmemdup(dev, in_consumers, size_t(num_consumers) * sizeof(*in_consumers), GFP_KERNEL));
    if (*out_consumers == nullptr)
        return -ENOMEM;
    return devm_regulator_bulk_get(dev, num_consumers, *out_consumers);
}

static int devm_regulator_bulk_match(device*, void* res, void* data)
{
    auto* match = static_cast<regulator_bulk_devres*>(res);
    if (!match) {
        WARN_ON(!match);
        return 0;
    }
    // Compares the address of the array and not its contents, so the put needs the very pointer
    // that was passed to the get.
    return match->consumers == data;
}

void devm_regulator_bulk_put(regulator_bulk_data* consumers)
{
    // The device is found through the first entry, so the array needs at least one entry, and that
    // entry must hold a valid handle.
    regulator* reg = consumers[0].consumer;
    int rc = devres_release(reg->dev, devm_regulator_bulk_release, devm_regulator_bulk_match, consumers);
    if (rc != 0)
        WARN_ON(rc);
}

// Runs as a device action, so it receives the regulator_bulk_devres built by
// devm_regulator_bulk_get_enable rather than a record made by devres_alloc.
static void devm_regulator_bulk_disable(void* res)
{
    auto* devres = static_cast<regulator_bulk_devres*>(res);
    for (int i = 0; i < devres->num_consumers; ++i)
        regulator_disable(devres->consumers[i].consumer);
}

// Gets and enables a set of supplies by name and keeps the handles to itself. Record, array,
// handles and disable action are attached to dev in that order, so the reverse release disables
// first, then puts the handles and frees the memory last.
int devm_regulator_bulk_get_enable(device* dev, int num_consumers, const char* const* id)
{
    auto* devres = static_cast<regulator_bulk_devres*>(devm_kmalloc(dev, sizeof(regulator_bulk_devres), GFP_KERNEL));
    if (!devres)
        return -ENOMEM;
    // Zeroed memory, because only the supply names are filled in before the get.
    devres->consumers = static_cast<regulator_bulk_data*>(
        devm_kzalloc(dev, size_t(num_consumers) * sizeof(regulator_bulk_data), GFP_KERNEL));
    if (!devres->consumers)
        return -ENOMEM;
    devres->num_consumers = num_consumers;
    for (int i = 0; i < num_consumers; ++i)
        devres->consumers[i].supply = id[i];
    int ret = devm_regulator_bulk_get(dev, num_consumers, devres->consumers);
    if (ret)
        return ret;
    int i;
    for (i = 0; i < num_consumers; ++i) {
        ret = regulator_enable(devres->consumers[i].consumer);
        if (ret)
            goto unwind;
    }
    // The plain form is used on purpose: on failure i equals num_consumers and the unwind disables
    // every entry, so an action that also ran at once would disable them twice.
    ret = devm_add_action(dev, devm_regulator_bulk_disable, devres);
    if (!ret)
        return 0;
unwind:
    // i is the entry that failed to enable and is itself left alone. A failure at index 2 disables
    // entries 1 and 0.
    while (--i >= 0)
        regulator_disable(devres->consumers[i].consumer);
    devm_regulator_bulk_put(devres->consumers);
    return ret;
}

// ---- Registration ------------------------------------------------------------------

static void devm_rdev_release(device*, void* res) { regulator_unregister(*static_cast<regulator_dev**>(res)); }

// Ties regulator_unregister to dev in the same order as for handles: allocate the record,
// register, then add the record or free it. Test the result with IS_ERR.
regulator_dev* devm_regulator_register(device* dev, const regulator_desc* regulator_desc,
                                       const regulator_config* config)
{
    auto** ptr = static_cast<regulator_dev**>(devres_alloc(devm_rdev_release, sizeof(regulator_dev*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<regulator_dev>(-ENOMEM);
    regulator_dev* rdev = regulator_register(dev, regulator_desc, config);
    if (!IS_ERR(rdev)) {
        *ptr = rdev;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return rdev;
}

// ---- Supply aliases -----------------------------------------------------------------

struct regulator_supply_alias_match {
    device* dev;
    // Only the pointer is stored, so the string must stay valid as long as the record.
    const char* id;
};

static int devm_regulator_match_supply_alias(device*, void* res, void* data)
{
    auto* match = static_cast<regulator_supply_alias_match*>(res);
    auto* target = static_cast<regulator_supply_alias_match*>(data);
    // The device is compared by address but the id by content, so an equal string at another
    // address matches too.
    return match->dev == target->dev && strcmp(match->id, target->id) == 0;
}

static void devm_regulator_destroy_supply_alias(device*, void* res)
{
    auto* match = static_cast<regulator_supply_alias_match*>(res);
    regulator_unregister_supply_alias(match->dev, match->id);
}

// Registers the alias and queues its removal on dev, the device whose lookup is aliased, not on
// alias_dev.
int devm_regulator_register_supply_alias(device* dev, const char* id, device* alias_dev, const char* alias_id)
{
    auto* match = static_cast<regulator_supply_alias_match*>(
        devres_alloc(devm_regulator_destroy_supply_alias, sizeof(regulator_supply_alias_match), GFP_KERNEL));
    if (!match)
        return -ENOMEM;
    match->dev = dev;
    match->id = id;
    int ret = regulator_register_supply_alias(dev, id, alias_dev, alias_id);
    if (ret < 0) {
        // Freed without having been added, so the destroy function never removes an alias that was
        // not registered.
        devres_free(match);
        return ret;
    }
    devres_add(dev, match);
    return 0;
}

static void devm_regulator_unregister_supply_alias(device* dev, const char* id)
{
    // A key on the stack is enough, since it is used only for comparison while devres_release
    // runs.
    regulator_supply_alias_match match = {dev, id};
    int rc = devres_release(dev, devm_regulator_destroy_supply_alias, devm_regulator_match_supply_alias, &match);
    if (rc != 0)
        WARN_ON(rc);
}

// All or nothing: if one alias fails, those registered before it are removed again and its error
// is returned. id and alias_id are read in parallel and need num_id entries each.
int devm_regulator_bulk_register_supply_alias(device* dev, const char* const* id, device* alias_dev,
                                              const char* const* alias_id, int num_id)
{
    int i, ret;
    for (i = 0; i < num_id; ++i) {
        ret = devm_regulator_register_supply_alias(dev, id[i], alias_dev, alias_id[i]);
        if (ret < 0)
            goto err;
    }
    return 0;
err:
    // Logged before the unwind, while i still names the pair that failed.
    dev_err(dev, "Failed to create supply alias %s,%s -> %s,%s\n", id[i], dev_name(dev), alias_id[i],
            dev_name(alias_dev));
    while (--i >= 0)
        devm_regulator_unregister_supply_alias(dev, id[i]);
    return ret;
}

// ---- Notifier entries ----------------------------------------------------------------

struct regulator_notifier_match {
    regulator* reg;
    notifier_block* nb;
};

static int devm_regulator_match_notifier(device*, void* res, void* data)
{
    auto* match = static_cast<regulator_notifier_match*>(res);
    auto* target = static_cast<regulator_notifier_match*>(data);
    // Both must match, so a block registered on two regulators loses only the entry that was asked
    // for.
    return match->reg == target->reg && match->nb == target->nb;
}

static void devm_regulator_destroy_notifier(device*, void* res)
{
    auto* match = static_cast<regulator_notifier_match*>(res);
    regulator_unregister_notifier(match->reg, match->nb);
}

// The record goes to reg->dev. If the handle is managed on that same device, its record is older,
// so the notifier is unregistered before the handle is put.
int devm_regulator_register_notifier(regulator* reg, notifier_block* nb)
{
    auto* match = static_cast<regulator_notifier_match*>(
        devres_alloc(devm_regulator_destroy_notifier, sizeof(regulator_notifier_match), GFP_KERNEL));
    if (!match)
        return -ENOMEM;
    match->reg = reg;
    match->nb = nb;
    int ret = regulator_register_notifier(reg, nb);
    if (ret < 0) {
        devres_free(match);
        return ret;
    }
    devres_add(reg->dev, match);
    return 0;
}

// Removes the entry ahead of time, together with its record, so that it is not unregistered again
// when the device releases its resources.
void devm_regulator_unregister_notifier(regulator* reg, notifier_block* nb)
{
    regulator_notifier_match match = {reg, nb};
    int rc = devres_release(reg->dev, devm_regulator_destroy_notifier, devm_regulator_match_notifier, &match);
    if (rc != 0)
        WARN_ON(rc);
}

}  // namespace orvek
