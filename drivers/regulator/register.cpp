// Regulator registration and unregistration, coupling of regulators, the
// framework's start-up and the dummy regulator.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/regmap.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

// Builds a regulator_dev from a driver's descriptor and config, ties it to its supply and coupled
// partners, and takes it apart again. regulator_register works in steps, and a failure enters a
// chain of labels that undoes them and falls through to the end. From device_initialize on, the
// record lives by its device's reference count and is freed in regulator_dev_release.
// regulator_list_mutex guards the coupling links. At boot the class, the dummy regulator and the
// generic coupler come first, and a delayed work later switches off what nobody uses.
regulator_dev* dummy_regulator_rdev;
dentry* debugfs_root;
// Incremented before use, so the first regulator is named regulator.0. A registration that fails
// after taking a number leaves a gap.
static atomic_t regulator_no = {-1};

// Runs when the last reference goes, after unregistration or a failed registration. The record was
// zeroed when allocated, so members not yet set are null and the calls here accept a half-built
// one.
static void regulator_dev_release(device* dev)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    debugfs_remove(rdev->debugfs);
    kfree(rdev->constraints);
    of_node_put(rdev->dev.of_node);
    kfree(rdev);
}

const device_class regulator_class = {
    .name = "regulator",
    .dev_groups = regulator_dev_groups,
    .dev_release = regulator_dev_release,
};

// ---- Coupling ------------------------------------------------------------------

// The regulator of the index-th "regulator-coupled-with" phandle, when it is
// registered. Caller holds regulator_list_mutex.
static regulator_dev* of_parse_coupled_regulator(regulator_dev* rdev, int index)
{
    // Phandles count from 0, while coupled_rdevs keeps the regulator itself in slot 0; callers
    // therefore pass the slot number less one.
    device_node* np = of_parse_phandle(rdev->dev.of_node, "regulator-coupled-with", index);
    if (!np)
        return nullptr;
    regulator_dev* c_rdev = of_find_regulator_by_node(np);
    of_node_put(np);
    if (!c_rdev)
        return nullptr;
    // The class keeps it: registered regulators are removed only under
    // regulator_list_mutex.
    put_device(&c_rdev->dev);
    return c_rdev;
}

// Caller holds regulator_list_mutex. Partners not yet registered leave their slots null for a
// later call. The recursion ends because a slot is filled before the call and filled slots are
// skipped: when B registers after A, B takes A, the call for A takes B, and the next call for B
// finds nothing to fill.
static void regulator_resolve_coupling(regulator_dev* rdev)
{
    regulator_coupler* coupler = rdev->coupling_desc.coupler;
    coupling_desc* c_desc = &rdev->coupling_desc;
    for (int i = 1; i < c_desc->n_coupled; ++i) {
        if (c_desc->coupled_rdevs[i])
            continue;
        regulator_dev* c_rdev = of_parse_coupled_regulator(rdev, i - 1);
        if (!c_rdev)
            continue;
        // Partners must share one coupler. The return leaves the remaining slots unresolved as
        // well.
        if (c_rdev->coupling_desc.coupler != coupler) {
            rdev_err(rdev, "coupler mismatch with %s\n", rdev_get_name(c_rdev));
            return;
        }
        c_desc->coupled_rdevs[i] = c_rdev;
        c_desc->n_resolved++;
        // Let the other side learn of this one too.
        regulator_resolve_coupling(c_rdev);
    }
}

// Caller holds regulator_list_mutex.
static void regulator_remove_coupling(regulator_dev* rdev)
{
    coupling_desc* c_desc = &rdev->coupling_desc;
    for (int i = 1; i < c_desc->n_coupled; ++i) {
        regulator_dev* c_rdev = c_desc->coupled_rdevs[i];
        if (!c_rdev)
            continue;
        // The partner's own table is changed here, so its lock is held as well as the list mutex.
        regulator_lock(c_rdev);
        coupling_desc* other = &c_rdev->coupling_desc;
        // Slot 0 is the partner itself and must stay.
        for (int k = 1; k < other->n_coupled; ++k) {
            if (other->coupled_rdevs[k] == rdev) {
                other->coupled_rdevs[k] = nullptr;
                other->n_resolved--;
                break;
            }
        }
        regulator_unlock(c_rdev);
        c_desc->coupled_rdevs[i] = nullptr;
        c_desc->n_resolved--;
    }
    // Detaching comes after the links are cut but before the array is freed, so the array still
    // exists during the callback.
    regulator_coupler* coupler = c_desc->coupler;
    if (coupler && coupler->detach_regulator) {
        int err = coupler->detach_regulator(coupler, rdev);
        if (err)
            rdev_err(rdev, "failed to detach from coupler: %pe\n", ERR_PTR<void>(err));
    }
    kfree(c_desc->coupled_rdevs);
    // A failed registration goes on from here to wash, which frees this pointer again; null makes
    // that harmless.
    c_desc->coupled_rdevs = nullptr;
    c_desc->n_coupled = 0;
}

// The coupler that takes rdev: the most recently registered first.
static regulator_coupler* regulator_find_coupler(regulator_dev* rdev)
{
    regulator_coupler* coupler;
    list_for_each_entry_reverse(coupler, &regulator_coupler_list, list) {
        // The answer 0 means the coupler takes the regulator and 1 means try the next. A negative
        // answer ends the search with that error; any other answer, or running out of couplers,
        // gives -EINVAL.
        int err = coupler->attach_regulator(coupler, rdev);
        if (err == 0) {
            // n_coupled includes rdev itself: a pair gives 2 and passes, while three regulators
            // give 3 and need balance_voltage. The attach has already succeeded, so it is undone
            // before the error is returned.
            if (!coupler->balance_voltage && rdev->coupling_desc.n_coupled > 2) {
                if (coupler->detach_regulator)
                    coupler->detach_regulator(coupler, rdev);
                rdev_err(rdev, "Voltage balancing for multiple regulator couples is unimplemented\n");
                return ERR_PTR<regulator_coupler>(-EPERM);
            }
            return coupler;
        }
        if (err < 0)
            return ERR_PTR<regulator_coupler>(err);
        if (err != 1)
            break;
    }
    return ERR_PTR<regulator_coupler>(-EINVAL);
}

// Each regulator gets the array, even an uncoupled one, which ends with itself in slot 0 and
// n_coupled = 1. On failure the array stays in place for the caller's unwinding to free.
static int regulator_init_coupling(regulator_dev* rdev)
{
    int n_phandles = of_get_n_coupled(rdev);
    auto** coupled = static_cast<regulator_dev**>(kcalloc(size_t(n_phandles) + 1, sizeof(regulator_dev*), GFP_KERNEL));
    if (!coupled)
        return -ENOMEM;
    rdev->coupling_desc.coupled_rdevs = coupled;
    coupled[0] = rdev;
    rdev->coupling_desc.n_coupled = n_phandles + 1;
    rdev->coupling_desc.n_resolved++;
    if (n_phandles == 0)
        return 0;
    // Checked before a coupler is asked, so attach_regulator is called only for links that agree
    // on both sides.
    if (!of_check_coupling_data(rdev))
        return -EPERM;
    mutex_lock(&regulator_list_mutex);
    regulator_coupler* coupler = regulator_find_coupler(rdev);
    mutex_unlock(&regulator_list_mutex);
    if (IS_ERR(coupler)) {
        rdev_err(rdev, "failed to get coupler: %pe\n", coupler);
        return int(PTR_ERR(coupler));
    }
    rdev->coupling_desc.coupler = coupler;
    return 0;
}

// ---- Registration ----------------------------------------------------------------

regulator_dev* regulator_register(device* dev, const regulator_desc* desc, const regulator_config* cfg)
{
    const regulator_init_data* init_data;
    regulator_config* config = nullptr;
    regulator_dev* rdev = nullptr;
    // Enable GPIOs released on failure until the framework owns them.
    bool dangling_cfg_gpiod = false;
    bool dangling_of_gpiod = false;
    bool resolved_early = false;
    int ret;

    // Without cfg there is no GPIO to release, so this return can bypass the labels.
    if (!cfg)
        return ERR_PTR<regulator_dev>(-EINVAL);
    // From here on a failure releases the caller's GPIO too, so the caller must not put it again
    // after an error.
    if (cfg->ena_gpiod)
        dangling_cfg_gpiod = true;
    if (!desc) {
        ret = -EINVAL;
        goto rinse;
    }
    WARN_ON(!dev || !cfg->dev);
    ret = regulator_check_desc(desc);
    if (ret)
        goto rinse;

    rdev = static_cast<regulator_dev*>(kzalloc(sizeof(regulator_dev), GFP_KERNEL));
    if (!rdev) {
        ret = -ENOMEM;
        goto rinse;
    }
    // After this call the record goes through put_device and not kfree. The class is set before
    // the first jump to clean, because the release function is found through it.
    device_initialize(&rdev->dev);
    dev_set_drvdata(&rdev->dev, rdev);
    rdev->dev.cls = &regulator_class;

    // A private copy, because the device-tree parse callback may write to it and cfg is const. It
    // is freed on success and failure alike, so nothing that outlives registration may point into
    // it.
    config = static_cast<regulator_config*>(kmemdup(cfg, sizeof(*cfg), GFP_KERNEL));
    if (!config) {
        ret = -ENOMEM;
        goto clean;
    }
    init_data = regulator_of_get_init_data(dev, desc, config, &rdev->dev.of_node);
    if (init_data == ERR_PTR<regulator_init_data>(-EPROBE_DEFER)) {
        ret = -EPROBE_DEFER;
        goto clean;
    }
    // No usable node: the config's own init data is taken, which may be null too. of_node needs a
    // reference here because regulator_dev_release puts it; in the device-tree case the reference
    // came with the node.
    if (!init_data) {
        init_data = config->init_data;
        rdev->dev.of_node = of_node_get(config->of_node);
    }
    // A GPIO the device-tree parse found is ours to release until handed over.
    if (!dangling_cfg_gpiod && config->ena_gpiod)
        dangling_of_gpiod = true;

    ww_mutex_init(&rdev->mutex, &regulator_ww_class);
    rdev->reg_data = config->driver_data;
    rdev->owner = desc->owner;
    rdev->desc = desc;
    if (config->regmap)
        rdev->regmap = config->regmap;
    else if (dev && dev_get_regmap(dev, nullptr))
        rdev->regmap = dev_get_regmap(dev, nullptr);
    else if (dev && dev->parent)
        rdev->regmap = dev_get_regmap(dev->parent, nullptr);
    INIT_LIST_HEAD(&rdev->list);
    INIT_LIST_HEAD(&rdev->consumer_list);
    __init_rwsem(&rdev->notifier.rwsem, "&(&rdev->notifier)->rwsem", nullptr);
    rdev->notifier.head = nullptr;
    INIT_DELAYED_WORK(&rdev->disable_work, regulator_disable_work);

    // The name in the init data takes precedence over the descriptor's.
    if (init_data && init_data->supply_regulator)
        rdev->supply_name = init_data->supply_regulator;
    else if (desc->supply_name)
        rdev->supply_name = desc->supply_name;

    rdev->dev.parent = config->dev;
    dev_set_name(&rdev->dev, "regulator.%lu", static_cast<unsigned long>(atomic_inc_return(&regulator_no)));

    // Copied, so that changes to rdev->constraints do not reach the caller's init data. Without
    // init data the zeroed constraints grant no operations.
    if (init_data)
        rdev->constraints = static_cast<regulation_constraints*>(
            kmemdup(&init_data->constraints, sizeof(regulation_constraints), GFP_KERNEL));
    else
        rdev->constraints = static_cast<regulation_constraints*>(kzalloc(sizeof(regulation_constraints), GFP_KERNEL));
    if (!rdev->constraints) {
        ret = -ENOMEM;
        goto wash;
    }

    // An always-on or boot-on regulator switches its supply on at once.
    if (rdev->supply_name && !rdev->supply && (rdev->constraints->always_on || rdev->constraints->boot_on)) {
        // The result is not needed: a supply that is still missing can be resolved when a later
        // registration walks the class.
        regulator_resolve_supply(rdev);
        resolved_early = true;
    }

    if (init_data && init_data->regulator_init) {
        ret = init_data->regulator_init(rdev->reg_data);
        if (ret < 0)
            goto wash;
    }

    if (config->ena_gpiod) {
        ret = regulator_ena_gpio_request(rdev, config);
        if (ret != 0) {
            rdev_err(rdev, "Failed to request enable GPIO: %pe\n", ERR_PTR<void>(ret));
            goto wash;
        }
        // The framework now owns the GPIO, and regulator_ena_gpio_free releases it at wash. A flag
        // left set would release it a second time.
        dangling_cfg_gpiod = false;
        dangling_of_gpiod = false;
    }

    ret = set_machine_constraints(rdev);
    if (ret == -EPROBE_DEFER && !resolved_early) {
        // The constraints need the supply: find it and try once more.
        ret = regulator_resolve_supply(rdev);
        // If the supply was not found, ret keeps that error and the constraints are not tried
        // again.
        if (!ret)
            ret = set_machine_constraints(rdev);
    }
    if (ret < 0)
        goto wash;

    // Up to here failures go to wash. This step may leave an array or an attached coupler behind,
    // so its failures enter one label higher, at unset_supplies.
    ret = regulator_init_coupling(rdev);
    if (ret < 0)
        goto unset_supplies;

    if (init_data) {
        for (int i = 0; i < init_data->num_consumer_supplies; ++i) {
            ret = set_consumer_device_supply(rdev, init_data->consumer_supplies[i].dev_name,
                                             init_data->consumer_supplies[i].supply);
            // Supplies set in earlier rounds are removed at unset_supplies.
            if (ret < 0) {
                dev_err(dev, "Failed to set supply %s\n", init_data->consumer_supplies[i].supply);
                goto unset_supplies;
            }
        }
    }

    // A regulator that can neither read nor list a voltage and has no fixed one only passes its
    // supply through.
    if (!desc->ops->get_voltage && !desc->ops->list_voltage && !desc->fixed_uV)
        rdev->is_switch = true;

    // Makes the regulator visible to walks over the class, so its constraints, consumers and
    // coupling array are set before this.
    ret = device_add(&rdev->dev);
    if (ret != 0)
        goto unset_supplies;

    rdev_init_debugfs(rdev);

    {
        // The block ends the guard before the class walk below, which therefore runs without the
        // list mutex held here.
        mutex_guard guard(&regulator_list_mutex);
        regulator_resolve_coupling(rdev);
    }

    // The new regulator may be the supply others wait for.
    class_for_each_device(&regulator_class, nullptr, nullptr, regulator_register_resolve_supply);
    kfree(config);
    return rdev;

unset_supplies:
    {
        mutex_guard guard(&regulator_list_mutex);
        unset_regulator_supplies(rdev);
        regulator_remove_coupling(rdev);
    }
wash:
    // The supply handle gives back the enables registration took on it (an
    // always-on or boot-on regulator's) before it goes.
    while (rdev->supply && rdev->supply->enable_count)
        if (regulator_disable(rdev->supply) < 0)
            break;
    regulator_put(rdev->supply);
    rdev->supply = nullptr;
    kfree(rdev->coupling_desc.coupled_rdevs);
    rdev->coupling_desc.coupled_rdevs = nullptr;
    {
        mutex_guard guard(&regulator_list_mutex);
        regulator_ena_gpio_free(rdev);
    }
clean:
    if (dangling_of_gpiod)
        gpiod_put(config->ena_gpiod);
    kfree(config);
    // Drops the initial reference; regulator_dev_release then frees the constraints, the node
    // reference and the record.
    put_device(&rdev->dev);
    rdev = nullptr;
// Uses cfg, since the private copy is freed by now or was never made.
rinse:
    if (dangling_cfg_gpiod)
        gpiod_put(cfg->ena_gpiod);
    return ERR_PTR<regulator_dev>(ret);
}

// Returns the supply's enables first, then lets deferred work finish, cuts the links and drops the
// device last. A null rdev is ignored.
void regulator_unregister(regulator_dev* rdev)
{
    if (!rdev)
        return;
    if (rdev->supply) {
        // Give back every enable this regulator holds on its supply.
        for (u32 n = rdev->use_count; n; --n) {
            // An acquire context serves one round of locking, so each pass starts a new one. With
            // use_count = 3 the supply is disabled three times.
            ww_acquire_context ww_ctx;
            regulator_lock_dependent(rdev, &ww_ctx);
            _regulator_disable(rdev->supply);
            regulator_unlock_dependent(rdev, &ww_ctx);
        }
        // This guard ends with the block, so the flush below does not wait for the work while
        // holding the list mutex.
        mutex_guard guard(&regulator_list_mutex);
        _regulator_put(rdev->supply);
        rdev->supply = nullptr;
    }
    // A deferred disable still armed runs now rather than after the record
    // is gone.
    flush_delayed_work(&rdev->disable_work);

    mutex_guard guard(&regulator_list_mutex);
    // A consumer that still holds the regulator brings a warning, but the removal goes on.
    WARN_ON(rdev->open_count);
    regulator_remove_coupling(rdev);
    unset_regulator_supplies(rdev);
    // The list head was initialised at registration, so this is harmless even for a regulator that
    // is on no list.
    list_del_init(&rdev->list);
    regulator_ena_gpio_free(rdev);
    // Comes last because it may free rdev. The guard still held is on a global mutex and does not
    // touch rdev when it ends.
    device_unregister(&rdev->dev);
}

// ---- The dummy regulator ------------------------------------------------------------

static const regulator_ops dummy_ops = {};

// There is no of_match, so the device-tree search returns nothing and registration falls back on
// dummy_initdata. With empty ops and fixed_uV = 0 it is marked as a switch.
static const regulator_desc dummy_desc = {
    .name = "regulator-dummy",
    .id = -1,
    .ops = &dummy_ops,
    .type = REGULATOR_VOLTAGE,
};

// always_on makes regulator_late_cleanup pass the dummy over.
static regulator_init_data dummy_initdata = {
    .constraints = {.always_on = 1},
};

static int dummy_regulator_probe(platform_device* pdev)
{
    regulator_config config = {};
    config.dev = &pdev->dev;
    config.init_data = &dummy_initdata;
    dummy_regulator_rdev = devm_regulator_register(&pdev->dev, &dummy_desc, &config);
    if (IS_ERR(dummy_regulator_rdev)) {
        int ret = int(PTR_ERR(dummy_regulator_rdev));
        pr_err("Failed to register regulator: %d\n", ret);
        // The global would otherwise keep an error pointer; after a failure it reads as null.
        dummy_regulator_rdev = nullptr;
        return ret;
    }
    return 0;
}

// Synchronous probing means the probe has finished when platform_driver_register returns, so
// dummy_regulator_rdev is settled by then.
static platform_driver dummy_regulator_driver = {
    .probe = dummy_regulator_probe,
    .driver = {
        .name = "reg-dummy",
        .probe_type = PROBE_TYPE_FORCE_SYNC,
    },
};

static platform_device* dummy_pdev;

static void regulator_dummy_init()
{
    // The device is added before the driver, so registering the driver finds it and probes at
    // once.
    dummy_pdev = platform_device_alloc("reg-dummy", -1);
    if (!dummy_pdev) {
        pr_err("Failed to allocate dummy regulator device\n");
        return;
    }
    int ret = platform_device_add(dummy_pdev);
    if (ret != 0) {
        pr_err("Failed to register dummy regulator device: %d\n", ret);
        // A device that was never added is only put; after a successful add, as below, it has to
        // be unregistered.
        platform_device_put(dummy_pdev);
        dummy_pdev = nullptr;
        return;
    }
    ret = platform_driver_register(&dummy_regulator_driver);
    if (ret != 0) {
        pr_err("Failed to register dummy regulator driver: %d\n", ret);
        platform_device_unregister(dummy_pdev);
        dummy_pdev = nullptr;
    }
}

// ---- Start-up ---------------------------------------------------------------------------

__init static int regulator_init()
{
    // The class comes before the dummy, whose probe registers a regulator in it.
    int ret = class_register(&regulator_class);
    regulator_debugfs_setup();
    regulator_dummy_init();
    regulator_coupler_register(&generic_regulator_coupler);
    return ret;
}
core_initcall(regulator_init);

// debugfs may start after the framework at the same level: its entries, and
// those of the regulators registered meanwhile, are made once it is there.
static int rdev_debugfs_catch_up(device* dev, void*)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    // Regulators that already have their directory are left alone, so no entry is made twice.
    if (!IS_ERR_OR_NULL(rdev->debugfs))
        return 0;
    // The lock covers the walk over consumer_list.
    regulator_lock(rdev);
    rdev_init_debugfs(rdev);
    regulator* reg;
    list_for_each_entry(reg, &rdev->consumer_list, list)
        regulator_consumer_init_debugfs(reg);
    regulator_unlock(rdev);
    return 0;
}

__init static int regulator_debugfs_catch_up()
{
    // The root already exists, so the core-level start-up made the entries and nothing has to be
    // caught up.
    if (!IS_ERR_OR_NULL(debugfs_root))
        return 0;
    regulator_debugfs_setup();
    class_for_each_device(&regulator_class, nullptr, nullptr, rdev_debugfs_catch_up);
    return 0;
}
// Postcore calls run after all core calls, so a debugfs that started late at core level is there
// by now.
postcore_initcall(regulator_debugfs_catch_up);

// ---- Late clean-up ------------------------------------------------------------------

// Switches off a regulator nobody uses, when the board lets us.
static int regulator_late_cleanup(device* dev, void*)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    if (rdev->constraints && rdev->constraints->always_on)
        return 0;
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_STATUS))
        return 0;
    regulator_lock(rdev);
    // _regulator_is_enabled may return a negative error; that counts as not known to be on, and
    // the regulator is left alone.
    if (rdev->use_count == 0 && _regulator_is_enabled(rdev) > 0) {
        if (have_full_constraints()) {
            rdev_info(rdev, "disabling\n");
            // Acts on the regulator directly, since _regulator_disable takes a consumer's handle
            // and an unused regulator has none to offer.
            int ret = _regulator_do_disable(rdev);
            if (ret != 0)
                rdev_err(rdev, "couldn't disable: %pe\n", ERR_PTR<void>(ret));
        } else {
            // Without the whole board described, it may be feeding something.
            rdev_warn(rdev, "incomplete constraints, leaving on\n");
        }
    }
    regulator_unlock(rdev);
    return 0;
}

void regulator_init_complete_work_function(work_struct*)
{
    // Supplies registered late are resolved first.
    class_for_each_device(&regulator_class, nullptr, nullptr, regulator_register_resolve_supply);
    // Has to follow the walk above: a supply whose dependents are not yet linked to it would look
    // unused and could be switched off.
    class_for_each_device(&regulator_class, nullptr, nullptr, regulator_late_cleanup);
}

delayed_work regulator_init_complete_work;

__init static int regulator_init_complete()
{
    // A device-tree root counts as a full description of the board. It is set before the work is
    // queued, because the clean-up only warns when constraints are incomplete.
    if (of_root)
        has_full_constraints = true;
    // Drivers probed late get 30 s to take their regulators.
    INIT_DELAYED_WORK(&regulator_init_complete_work, regulator_init_complete_work_function);
    // The delay is in jiffies, so 3000 make 30 s at 100 ticks a second. On a freezable queue the
    // work does not run while the system is frozen for suspend.
    queue_delayed_work(system_freezable_wq, &regulator_init_complete_work, 3000);
    return 0;
}
late_initcall(regulator_init_complete);

}  // namespace orvek
