// Regulator framework: registries, the lock discipline and the accessors.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/sched.h>

#include "internal.h"

namespace orvek {

// Keeps the framework's shared registries, locks regulators singly, in pairs or as a tree of
// coupled regulators and supplies, and reads simple properties out of regulator_dev. The lock
// paths rest on one wait/wound mutex per regulator; ref_cnt and mutex_owner add nesting on top of
// it and are changed here under regulator_nesting_mutex. Locks over several regulators share an
// acquire context: on -EDEADLK they drop what they hold, sleep on the contended mutex and start
// again. regulator_lock_dependent and regulator_lock_two leave that context open, so each must be
// paired with its own unlock function, which closes it.
DEFINE_MUTEX(regulator_list_mutex);
DEFINE_MUTEX(regulator_nesting_mutex);
DEFINE_WW_CLASS(regulator_ww_class);
LIST_HEAD(regulator_map_list);
LIST_HEAD(regulator_supply_alias_list);
LIST_HEAD(regulator_ena_gpio_list);
LIST_HEAD(regulator_coupler_list);
// Set by regulator_has_full_constraints and not cleared again here; have_full_constraints also
// answers true without it when a device tree is present.
bool has_full_constraints;

// A populated device tree describes every supply the board has.
bool have_full_constraints() { return has_full_constraints || of_root != nullptr; }

// A name in the constraints wins over the one in the descriptor. The result is never null, and the
// string still belongs to the structure it came from.
const char* rdev_get_name(regulator_dev* rdev)
{
    if (rdev->constraints && rdev->constraints->name)
        return rdev->constraints->name;
    if (rdev->desc->name)
        return rdev->desc->name;
    return "";
}

// ---- Locking ---------------------------------------------------------------

// Takes the rdev's mutex for the current task: a task that holds it already
// only deepens its nesting. 0, or the ww error (-EDEADLK: back off; the
// mutex is then not held).
int regulator_lock_nested(regulator_dev* rdev, ww_acquire_context* ww_ctx)
{
    bool lock = false;
    int ret = 0;

    mutex_lock(&regulator_nesting_mutex);
    // A failed trylock means that either this task or another one holds the mutex; mutex_owner,
    // read under the bookkeeping mutex, tells which.
    if (!ww_mutex_trylock(&rdev->mutex, ww_ctx)) {
        if (rdev->mutex_owner == current) {
            // A task that locks twice reaches a depth of 2 here and needs two unlocks before the
            // mutex is released.
            rdev->ref_cnt++;
        } else {
            lock = true;
            // Never sleep on the ww mutex with the bookkeeping mutex held.
            mutex_unlock(&regulator_nesting_mutex);
            ret = ww_mutex_lock(&rdev->mutex, ww_ctx);
            mutex_lock(&regulator_nesting_mutex);
        }
    } else {
        lock = true;
    }
    // A back-off must not record an owner, because the mutex is not held. The nested case was
    // counted above and skips this, as lock is still false.
    if (lock && ret != -EDEADLK) {
        rdev->ref_cnt++;
        rdev->mutex_owner = current;
    }
    mutex_unlock(&regulator_nesting_mutex);
    return ret;
}

// Without an acquire context the mutex behaves like a plain one and asks for no back-off, so the
// result can be dropped.
void regulator_lock(regulator_dev* rdev) { regulator_lock_nested(rdev, nullptr); }

// Does the bookkeeping for a mutex taken with ww_mutex_lock_slow, which bypasses
// regulator_lock_nested. Without it the later regulator_unlock would find a depth of 0, warn and
// leave the mutex held.
void regulator_lock_note_owner(regulator_dev* rdev)
{
    mutex_guard guard(&regulator_nesting_mutex);
    rdev->ref_cnt++;
    rdev->mutex_owner = current;
}

void regulator_unlock(regulator_dev* rdev)
{
    mutex_lock(&regulator_nesting_mutex);
    // An unlock without its lock is warned about and changes nothing: a depth
    // below zero would let the next lock leave the mutex unowned.
    if (!WARN_ON_ONCE(rdev->ref_cnt <= 0) && --rdev->ref_cnt == 0) {
        // Both steps stay under the bookkeeping mutex. A task woken by the unlock has to take that
        // mutex before it records itself as owner, so this null cannot overwrite its entry.
        rdev->mutex_owner = nullptr;
        ww_mutex_unlock(&rdev->mutex);
    }
    mutex_unlock(&regulator_nesting_mutex);
}

// Whether the supply of rdev is one of rdev's own coupled regulators (it is
// then locked as one of them, not again as a supply).
static bool regulator_supply_is_couple(regulator_dev* rdev)
{
    // The caller must have checked that rdev has a supply, since it is dereferenced here.
    regulator_dev* supply = rdev->supply->rdev;
    for (int i = 1; i < rdev->coupling_desc.n_coupled; ++i)
        if (rdev->coupling_desc.coupled_rdevs[i] == supply)
            return true;
    return false;
}

// Releases the first n_coupled coupled regulators of rdev in reverse order, each one after its
// supply tree. A smaller count undoes a partial lock: when locking failed at index 2, passing 2
// releases entries 1 and 0.
static void regulator_unlock_recursive(regulator_dev* rdev, unsigned n_coupled)
{
    for (int i = int(n_coupled); i > 0; --i) {
        // Empty slots are skipped here just as in the lock pass, so both visit the same set.
        regulator_dev* c_rdev = rdev->coupling_desc.coupled_rdevs[i - 1];
        if (!c_rdev)
            continue;
        if (c_rdev->supply && !regulator_supply_is_couple(c_rdev)) {
            regulator_dev* supply_rdev = c_rdev->supply->rdev;
            unsigned supply_n_coupled = unsigned(supply_rdev->coupling_desc.n_coupled);
            regulator_unlock_recursive(supply_rdev, supply_n_coupled);
        }
        regulator_unlock(c_rdev);
    }
}

// Locks the coupled regulators of rdev in index order, following each with its supply tree, depth
// first. rdev itself is reached only through its coupled_rdevs. On -EDEADLK the locks taken by
// this call are released and new_contended_rdev names the mutex to wait for; old_contended_rdev is
// the one still held from the previous wait.
static int regulator_lock_recursive(regulator_dev* rdev, regulator_dev** new_contended_rdev,
                                    regulator_dev** old_contended_rdev, ww_acquire_context* ww_ctx)
{
    for (int i = 0; i < rdev->coupling_desc.n_coupled; ++i) {
        regulator_dev* c_rdev = rdev->coupling_desc.coupled_rdevs[i];
        if (!c_rdev)
            continue;
        // The regulator held from the slow wait is not locked a second time. Clearing the pointer
        // hands that hold over to this pass, which then releases it like the others if it has to
        // back off.
        if (c_rdev != *old_contended_rdev) {
            int err = regulator_lock_nested(c_rdev, ww_ctx);
            if (err == -EDEADLK) {
                *new_contended_rdev = c_rdev;
                regulator_unlock_recursive(rdev, unsigned(i));
                return err;
            }
            // A lock this context holds already counts as taken.
            WARN_ON_ONCE(err && err != -EALREADY);
        } else {
            *old_contended_rdev = nullptr;
        }
        if (c_rdev->supply && !regulator_supply_is_couple(c_rdev)) {
            int err = regulator_lock_recursive(c_rdev->supply->rdev, new_contended_rdev, old_contended_rdev,
                                               ww_ctx);
            if (err) {
                // c_rdev sits at index i, which a count of i leaves out, so it needs its own
                // unlock. The failed call has already undone the supply tree.
                regulator_unlock(c_rdev);
                regulator_unlock_recursive(rdev, unsigned(i));
                return err;
            }
        }
    }
    return 0;
}

// Repeats the recursive pass until the whole set is held, then returns with the regulators locked
// and the context open.
void regulator_lock_dependent(regulator_dev* rdev, ww_acquire_context* ww_ctx)
{
    regulator_dev* new_contended_rdev = nullptr;
    regulator_dev* old_contended_rdev = nullptr;
    int err;

    // Held across all retries and dropped on return, while the regulators stay locked. It is taken
    // before the regulator mutexes, and the caller must not hold it already.
    mutex_guard guard(&regulator_list_mutex);
    ww_acquire_init(ww_ctx, &regulator_ww_class);
    do {
        if (new_contended_rdev) {
            // Everything else is released: wait for the contended one, keep it
            // and take the rest around it.
            ww_mutex_lock_slow(&new_contended_rdev->mutex, ww_ctx);
            regulator_lock_note_owner(new_contended_rdev);
            old_contended_rdev = new_contended_rdev;
            new_contended_rdev = nullptr;
        }
        err = regulator_lock_recursive(rdev, &new_contended_rdev, &old_contended_rdev, ww_ctx);
        // Still set only if the pass backed off before it reached this regulator. Its hold is
        // dropped so that nothing is held when the next wait begins.
        if (old_contended_rdev)
            regulator_unlock(old_contended_rdev);
    } while (err == -EDEADLK);
    // No further mutex may be taken with this context; those already held stay held.
    ww_acquire_done(ww_ctx);
}

// Walks the coupling and supply links afresh, so these must not change between lock and unlock, or
// a different set would be released.
void regulator_unlock_dependent(regulator_dev* rdev, ww_acquire_context* ww_ctx)
{
    regulator_unlock_recursive(rdev, unsigned(rdev->coupling_desc.n_coupled));
    ww_acquire_fini(ww_ctx);
}

// Locks two regulators without deadlock against a task that names them in the opposite order. The
// swap below changes only the local pointers, so the caller unlocks with its own arguments.
void regulator_lock_two(regulator_dev* rdev1, regulator_dev* rdev2, ww_acquire_context* ww_ctx)
{
    ww_acquire_init(ww_ctx, &regulator_ww_class);
    // The first of an empty context never needs to back off.
    int ret = regulator_lock_nested(rdev1, ww_ctx);
    WARN_ON(ret);
    // Passing the same regulator twice only nests here, and regulator_unlock_two takes off both
    // levels.
    ret = regulator_lock_nested(rdev2, ww_ctx);
    if (ret != -EDEADLK) {
        WARN_ON(ret);
        goto exit;
    }
    for (;;) {
        // rdev2 is contended: release the held one, wait for the other.
        regulator_unlock(rdev1);
        ww_mutex_lock_slow(&rdev2->mutex, ww_ctx);
        regulator_lock_note_owner(rdev2);
        ret = regulator_lock_nested(rdev1, ww_ctx);
        if (ret == -EDEADLK) {
            // The old rdev2 is now held and the old rdev1 is contended, so they trade roles for
            // the next round.
            regulator_dev* tmp = rdev1;
            rdev1 = rdev2;
            rdev2 = tmp;
        } else {
            WARN_ON(ret);
            break;
        }
    }
exit:
    ww_acquire_done(ww_ctx);
}

void regulator_unlock_two(regulator_dev* rdev1, regulator_dev* rdev2, ww_acquire_context* ww_ctx)
{
    regulator_unlock(rdev2);
    regulator_unlock(rdev1);
    ww_acquire_fini(ww_ctx);
}

// ---- Accessors ---------------------------------------------------------------

void* rdev_get_drvdata(regulator_dev* rdev) { return rdev->reg_data; }
int rdev_get_id(regulator_dev* rdev) { return rdev->desc->id; }
device* rdev_get_dev(regulator_dev* rdev) { return &rdev->dev; }
regmap* rdev_get_regmap(regulator_dev* rdev) { return rdev->regmap; }
void* regulator_get_drvdata(regulator* regulator) { return regulator->rdev->reg_data; }
void regulator_set_drvdata(regulator* regulator, void* data) { regulator->rdev->reg_data = data; }
void* regulator_get_init_drvdata(regulator_init_data* reg_init_data) { return reg_init_data->driver_data; }

// Reports a missing regmap as an error pointer, so test the result with IS_ERR. rdev_get_regmap
// returns the bare field instead, null included.
regmap* regulator_get_regmap(regulator* regulator)
{
    regmap* map = regulator->rdev->regmap;
    return map ? map : ERR_PTR<regmap>(-EOPNOTSUPP);
}

// The register and mask describe the hardware only if the driver sets selectors through the plain
// regmap helper; for another setter the outputs are left untouched.
int regulator_get_hardware_vsel_register(regulator* regulator, unsigned* vsel_reg, unsigned* vsel_mask)
{
    regulator_dev* rdev = regulator->rdev;
    const regulator_ops* ops = rdev->desc->ops;
    if (ops->set_voltage_sel != regulator_set_voltage_sel_regmap)
        return -EOPNOTSUPP;
    *vsel_reg = rdev->desc->vsel_reg;
    *vsel_mask = rdev->desc->vsel_mask;
    return 0;
}

// Tells which value to write to the selector field for a given selector. With n_voltages 10 and
// linear_min_sel 2, selector 10 gives -EINVAL, 1 gives 0 and 5 gives 5.
int regulator_list_hardware_vsel(regulator* regulator, unsigned selector)
{
    regulator_dev* rdev = regulator->rdev;
    const regulator_ops* ops = rdev->desc->ops;
    if (selector >= rdev->desc->n_voltages)
        return -EINVAL;
    if (selector < rdev->desc->linear_min_sel)
        return 0;
    if (ops->set_voltage_sel != regulator_set_voltage_sel_regmap)
        return -EOPNOTSUPP;
    return int(selector);
}

unsigned regulator_get_linear_step(regulator* regulator) { return regulator->rdev->desc->uV_step; }

// A switch without voltages of its own reports the count of its supply, going up the chain until a
// regulator has a count or the chain ends in -EINVAL.
int regulator_count_voltages(regulator* regulator)
{
    regulator_dev* rdev = regulator->rdev;
    if (rdev->desc->n_voltages)
        return int(rdev->desc->n_voltages);
    if (!rdev->is_switch || !rdev->supply)
        return -EINVAL;
    return regulator_count_voltages(rdev->supply);
}

void regulator_has_full_constraints() { has_full_constraints = true; }

int regulator_mode_to_status(unsigned mode)
{
    switch (mode) {
    case REGULATOR_MODE_FAST:
        return REGULATOR_STATUS_FAST;
    case REGULATOR_MODE_NORMAL:
        return REGULATOR_STATUS_NORMAL;
    case REGULATOR_MODE_IDLE:
        return REGULATOR_STATUS_IDLE;
    case REGULATOR_MODE_STANDBY:
        return REGULATOR_STATUS_STANDBY;
    default:
        return REGULATOR_STATUS_UNDEFINED;
    }
}

// The list node is embedded in the coupler, so the coupler must stay alive while it is listed.
// Appending keeps the list in order of registration.
int regulator_coupler_register(regulator_coupler* coupler)
{
    mutex_guard guard(&regulator_list_mutex);
    list_add_tail(&coupler->list, &regulator_coupler_list);
    return 0;
}

EXPORT_SYMBOL(rdev_get_dev);
EXPORT_SYMBOL(rdev_get_drvdata);
EXPORT_SYMBOL(rdev_get_id);
EXPORT_SYMBOL(rdev_get_regmap);
EXPORT_SYMBOL(regulator_count_voltages);
EXPORT_SYMBOL(regulator_get_drvdata);
EXPORT_SYMBOL(regulator_get_hardware_vsel_register);
EXPORT_SYMBOL(regulator_get_init_drvdata);
EXPORT_SYMBOL(regulator_get_linear_step);
EXPORT_SYMBOL(regulator_get_regmap);
EXPORT_SYMBOL(regulator_has_full_constraints);
EXPORT_SYMBOL(regulator_list_hardware_vsel);
EXPORT_SYMBOL(regulator_mode_to_status);
EXPORT_SYMBOL(regulator_set_drvdata);

}  // namespace orvek
