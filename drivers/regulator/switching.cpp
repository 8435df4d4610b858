// Switching regulators on and off through consumer handles, the notifier
// chain, operating modes, load-based mode selection, bypass, error flags and
// the suspend-state setters.
#include <orvek/async.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/hrtimer.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

// Turns consumer requests into hardware switching while keeping two levels of counts: enable calls
// per handle, and enabled handles per regulator. Enabling climbs to the supply first, then
// balances coupled voltages, updates the load and finally drives the GPIO or the driver operation;
// disabling runs from the regulator back to its supply. Both expect the regulator's whole
// dependency set to be locked, which the public entry points arrange. Notifiers hear of the
// changes, and this helper drops their answer, so the places where a listener may veto call the
// chain directly.
int regulator_notifier_call_chain(regulator_dev* rdev, unsigned long event, void* data)
{
    blocking_notifier_call_chain(&rdev->notifier, event, data);
    return 0;
}

int regulator_register_notifier(regulator* reg, notifier_block* nb)
{
    return blocking_notifier_chain_register(&reg->rdev->notifier, nb);
}

int regulator_unregister_notifier(regulator* reg, notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&reg->rdev->notifier, nb);
}

// ---- Waiting ------------------------------------------------------------------

void _regulator_delay_helper(unsigned delay)
{
    // The delay is in microseconds. 1500 becomes 1 ms and 500 us, which is folded back into one
    // 1500 us timer sleep; 25300 sleeps 25 ms and then 300 us. Below 10 us it busy-waits, because
    // a sleep would cost more than the wait.
    unsigned ms = delay / 1000;
    unsigned us = delay % 1000;
    if (ms > 0) {
        // Long waits sleep in milliseconds; shorter ones are too coarse for
        // that and go to the high-resolution timer with the rest.
        if (ms < 20)
            us += ms * 1000;
        else
            msleep(ms);
    }
    if (us >= 10)
        usleep_range(us, us + 100);
    else
        udelay(us);
}

// ---- Switching the hardware --------------------------------------------------------

int _regulator_is_enabled(regulator_dev* rdev)
{
    // Reports this regulator's own request and not the level of the line: with a shared GPIO it
    // can be 0 while another regulator keeps the line on.
    if (rdev->ena_pin)
        return rdev->ena_gpio_state;
    // A regulator that cannot tell is taken to be on.
    if (!rdev->desc->ops->is_enabled)
        return 1;
    return rdev->desc->ops->is_enabled(rdev);
}

// The first source that applies wins: a non-zero time from the constraints, then the driver's
// operation, then the fixed time in the descriptor. Only the operation is expected to fail, and
// the caller checks for a negative result.
static int _regulator_get_enable_time(regulator_dev* rdev)
{
    if (rdev->constraints && rdev->constraints->enable_time)
        return int(rdev->constraints->enable_time);
    if (rdev->desc->ops->enable_time)
        return rdev->desc->ops->enable_time(rdev);
    return int(rdev->desc->enable_time);
}

// Counts the regulators that want the shared line on and touches the GPIO only at the edges. With
// two users, the first enable drives it high and the second only counts; the first disable drops
// the count from 2 to 1 and the second drives it low. Callers check ena_gpio_state first, so a
// regulator counts at most once.
static int regulator_ena_gpio_ctrl(regulator_dev* rdev, bool enable)
{
    regulator_enable_gpio* pin = rdev->ena_pin;
    if (!pin)
        return -EINVAL;
    if (enable) {
        // The first regulator to want the shared line drives it.
        if (pin->enable_count == 0)
            gpiod_set_value_cansleep(pin->gpiod, 1);
        pin->enable_count++;
    } else {
        if (pin->enable_count > 1) {
            pin->enable_count--;
            return 0;
        }
        if (pin->enable_count <= 1) {
            gpiod_set_value_cansleep(pin->gpiod, 0);
            pin->enable_count = 0;
        }
    }
    return 0;
}

// Asks the status operation where there is one, since it can tell more than the plain enabled
// check. An error goes out through err, so the caller can tell a failed read from a regulator that
// is not up yet.
static bool _regulator_is_enabled_by_status(regulator_dev* rdev, int* err)
{
    if (rdev->desc->ops->get_status) {
        int ret = rdev->desc->ops->get_status(rdev);
        if (ret < 0) {
            rdev_info(rdev, "get_status returned error: %d\n", ret);
            *err = ret;
            return false;
        }
        return ret != REGULATOR_STATUS_OFF && ret != REGULATOR_STATUS_ERROR && ret != REGULATOR_STATUS_UNDEFINED;
    }
    return _regulator_is_enabled(rdev) > 0;
}

// Switches the hardware on and returns once the output should be usable. It does no counting and
// sends no events; _regulator_enable does both.
int _regulator_do_enable(regulator_dev* rdev)
{
    int delay = _regulator_get_enable_time(rdev);
    // An unreadable enable time is not fatal: the switch goes ahead with no ramp wait.
    if (delay < 0) {
        rdev_warn(rdev, "enable_time() failed: %pe\n", ERR_PTR<void>(delay));
        delay = 0;
    }

    if (rdev->desc->off_on_delay) {
        // Keep the minimum off time since the last switch-off.
        u64 end = rdev->last_off + u64(rdev->desc->off_on_delay) * NSEC_PER_USEC;
        // Boot time also advances during system suspend, so time spent asleep counts towards the
        // off period. The rest is rounded up to whole microseconds: 1499500 ns left becomes 1500
        // us, never 1499.
        u64 now = ktime_get_boottime_ns();
        if (end > now)
            _regulator_delay_helper(unsigned((end - now + NSEC_PER_USEC - 1) / NSEC_PER_USEC));
    }

    if (rdev->ena_pin) {
        // The state flag keeps a repeated enable from raising the shared line's count a second
        // time.
        if (!rdev->ena_gpio_state) {
            int ret = regulator_ena_gpio_ctrl(rdev, true);
            if (ret < 0)
                return ret;
            rdev->ena_gpio_state = 1;
        }
    } else if (rdev->desc->ops->enable) {
        int ret = rdev->desc->ops->enable(rdev);
        if (ret < 0)
            return ret;
    } else {
        // Neither a GPIO nor an enable operation exists, so there is nothing to switch with.
        return -EINVAL;
    }

    // Polling replaces one long wait and can finish early. With a delay of 1000 us and a poll time
    // of 300 us, the remaining time runs 1000, 700, 400, 100, which gives at most four checks
    // before the timeout.
    if (rdev->desc->poll_enabled_time) {
        int time_remaining = delay;
        while (time_remaining > 0) {
            _regulator_delay_helper(rdev->desc->poll_enabled_time);
            int err = 0;
            if (_regulator_is_enabled_by_status(rdev, &err))
                return 0;
            if (err)
                return err;
            time_remaining -= int(rdev->desc->poll_enabled_time);
        }
        rdev_err(rdev, "Enabled check timed out\n");
        return -ETIMEDOUT;
    }
    _regulator_delay_helper(unsigned(delay));
    return 0;
}

// Counterpart of _regulator_do_enable. A regulator with neither a GPIO nor a disable operation
// reports success without switching anything.
int _regulator_do_disable(regulator_dev* rdev)
{
    if (rdev->ena_pin) {
        if (rdev->ena_gpio_state) {
            int ret = regulator_ena_gpio_ctrl(rdev, false);
            if (ret < 0)
                return ret;
            rdev->ena_gpio_state = 0;
        }
    } else if (rdev->desc->ops->disable) {
        int ret = rdev->desc->ops->disable(rdev);
        if (ret != 0)
            return ret;
    }
    // Stamped only after a successful switch-off; the next enable measures its minimum off time
    // from here.
    if (rdev->desc->off_on_delay)
        rdev->last_off = ktime_get_boottime_ns();
    return 0;
}

// ---- Enable and disable -------------------------------------------------------------

static int _regulator_handle_consumer_enable(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    // Counted before the load update because drms_uA_update sums only the handles whose
    // enable_count is non-zero. A failed update takes the count back.
    reg->enable_count++;
    if (reg->uA_load && reg->enable_count == 1) {
        int ret = drms_uA_update(rdev);
        if (ret) {
            reg->enable_count--;
            return ret;
        }
    }
    return 0;
}

static int _regulator_handle_consumer_disable(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    if (!reg->enable_count) {
        rdev_err(rdev, "Underflow of regulator enable count\n");
        return -EINVAL;
    }
    reg->enable_count--;
    // Only the handle's last disable changes the load sum, so earlier ones skip the update.
    if (reg->uA_load && reg->enable_count == 0)
        return drms_uA_update(rdev);
    return 0;
}

// Needs the dependency locks held, as it recurses into the supply and may rebalance coupled
// regulators. The supply comes first because the regulator needs its input before it is switched
// on.
int _regulator_enable(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    int ret;

    if (rdev->use_count == 0 && rdev->supply) {
        ret = _regulator_enable(rdev->supply);
        if (ret < 0)
            return ret;
    }

    if (rdev->coupling_desc.n_coupled > 1) {
        ret = regulator_balance_voltage(rdev, PM_SUSPEND_ON);
        if (ret < 0)
            goto err_disable_supply;
    }

    ret = _regulator_handle_consumer_enable(reg);
    if (ret < 0)
        goto err_disable_supply;

    // Only the first user has to look at the hardware, which may already be on from boot.
    if (rdev->use_count == 0) {
        ret = _regulator_is_enabled(rdev);
        // -EINVAL from the check is treated like "off", so the regulator is switched on; other
        // negative results abort.
        if (ret == -EINVAL || ret == 0) {
            if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_STATUS)) {
                ret = -EPERM;
                goto err_consumer_disable;
            }
            ret = _regulator_do_enable(rdev);
            if (ret < 0)
                goto err_consumer_disable;
            regulator_notifier_call_chain(rdev, REGULATOR_EVENT_ENABLE, nullptr);
        } else if (ret < 0) {
            rdev_err(rdev, "is_enabled() failed: %pe\n", ERR_PTR<void>(ret));
            goto err_consumer_disable;
        }
        // Otherwise it is on already (left on, or nothing switches it).
    }

    // use_count counts handles, not calls. If one handle enables twice and another once, use_count
    // is 2 while the first handle's own count is 2 and the second's is 1.
    if (reg->enable_count == 1)
        rdev->use_count++;
    return 0;

// The labels undo in reverse order: first the handle's count and load, then the supply. The supply
// was enabled above only if use_count was 0, and use_count has not changed since, so the same test
// decides whether to release it.
err_consumer_disable:
    _regulator_handle_consumer_disable(reg);
err_disable_supply:
    if (!rdev->use_count && rdev->supply)
        _regulator_disable(rdev->supply);
    return ret;
}

// Runs fn on the handle with its regulator's whole dependency set held.
static int with_dependents_locked(regulator* reg, int (*fn)(regulator*))
{
    // Taking the supplies and coupled regulators up front lets fn recurse through them without
    // locking on the way.
    ww_acquire_context ww_ctx;
    regulator_lock_dependent(reg->rdev, &ww_ctx);
    int ret = fn(reg);
    regulator_unlock_dependent(reg->rdev, &ww_ctx);
    return ret;
}

int regulator_enable(regulator* reg) { return with_dependents_locked(reg, _regulator_enable); }

// Needs the dependency locks held. The hardware goes off only when the last enabled handle makes
// its last disable; other calls merely lower counts.
int _regulator_disable(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    int ret = 0;

    if (reg->enable_count == 0) {
        WARN(1, "unbalanced disables for %s\n", rdev_get_name(rdev));
        return -EIO;
    }

    if (reg->enable_count == 1) {
        // An always-on regulator keeps its last use, so use_count stays 1 and its supply is not
        // released below either.
        if (rdev->use_count == 1 && (rdev->constraints && !rdev->constraints->always_on)) {
            if (regulator_ops_is_valid(rdev, REGULATOR_CHANGE_STATUS)) {
                // Listeners may refuse here. Nothing has been counted down yet, so returning
                // leaves the handle enabled and the caller still owes the disable.
                ret = blocking_notifier_call_chain(&rdev->notifier, REGULATOR_EVENT_PRE_DISABLE, nullptr);
                if (ret & NOTIFY_STOP_MASK)
                    return -EINVAL;
                ret = _regulator_do_disable(rdev);
                if (ret < 0) {
                    rdev_err(rdev, "failed to disable: %pe\n", ERR_PTR<void>(ret));
                    regulator_notifier_call_chain(rdev, REGULATOR_EVENT_ABORT_DISABLE, nullptr);
                    // The counts still say enabled, which matches a regulator that did not switch
                    // off.
                    return ret;
                }
                regulator_notifier_call_chain(rdev, REGULATOR_EVENT_DISABLE, nullptr);
            }
            // Reached without switching when status changes are not permitted: the use is given up
            // although the output stays as it is.
            rdev->use_count = 0;
        } else if (rdev->use_count > 1) {
            rdev->use_count--;
        }
    }

    ret = _regulator_handle_consumer_disable(reg);
    if (ret == 0 && rdev->coupling_desc.n_coupled > 1)
        ret = regulator_balance_voltage(rdev, PM_SUSPEND_ON);
    // The supply is released last, after this regulator has stopped drawing from it.
    if (ret == 0 && rdev->use_count == 0 && rdev->supply)
        ret = _regulator_disable(rdev->supply);
    return ret;
}

int regulator_disable(regulator* reg) { return with_dependents_locked(reg, _regulator_disable); }

// Switches the regulator off without regard to how many handles still use it, and leaves use_count
// and the handles' enable counts as they were. A listener can still refuse through the pre-disable
// event, in which case nothing is changed.
int regulator_force_disable(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    ww_acquire_context ww_ctx;
    int ret;

    regulator_lock_dependent(rdev, &ww_ctx);
    ret = blocking_notifier_call_chain(&rdev->notifier, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_PRE_DISABLE,
                                       nullptr);
    if (ret & NOTIFY_STOP_MASK) {
        ret = -EINVAL;
        goto out;
    }
    ret = _regulator_do_disable(rdev);
    if (ret < 0) {
        rdev_err(rdev, "failed to force disable: %pe\n", ERR_PTR<void>(ret));
        regulator_notifier_call_chain(rdev, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_ABORT_DISABLE, nullptr);
    } else {
        regulator_notifier_call_chain(rdev, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_DISABLE, nullptr);
    }
    if (rdev->coupling_desc.n_coupled > 1)
        regulator_balance_voltage(rdev, PM_SUSPEND_ON);
    if (reg->uA_load) {
        reg->uA_load = 0;
        ret = drms_uA_update(rdev);
    }
    if (rdev->use_count != 0 && rdev->supply)
        _regulator_disable(rdev->supply);
out:
    regulator_unlock_dependent(rdev, &ww_ctx);
    return ret;
}

// Carries out the disables that regulator_disable_deferred queued on all handles of this
// regulator. One run can cover many requests: three deferred calls on a handle become three
// _regulator_disable calls here.
void regulator_disable_work(work_struct* work)
{
    regulator_dev* rdev = container_of(work, regulator_dev, disable_work.work);
    ww_acquire_context ww_ctx;
    bool total = false;

    regulator_lock_dependent(rdev, &ww_ctx);
    // Work arms again while this runs would only repeat what runs now.
    cancel_delayed_work(&rdev->disable_work);
    regulator* reg;
    list_for_each_entry(reg, &rdev->consumer_list, list) {
        unsigned count = reg->deferred_disables;
        if (!count)
            continue;
        total = true;
        // The count is taken and cleared under the lock, so requests made after the lock is
        // dropped start from zero and arm the work again.
        reg->deferred_disables = 0;
        for (unsigned i = 0; i < count; ++i) {
            int ret = _regulator_disable(reg);
            if (ret != 0)
                rdev_err(rdev, "Deferred disable failed: %pe\n", ERR_PTR<void>(ret));
        }
    }
    // The work is armed only after a count was raised, so a run that finds none points to broken
    // bookkeeping.
    WARN_ON(!total);
    if (rdev->coupling_desc.n_coupled > 1)
        regulator_balance_voltage(rdev, PM_SUSPEND_ON);
    regulator_unlock_dependent(rdev, &ww_ctx);
}

// Queues one disable to run after ms milliseconds, or disables at once when ms is 0. The regulator
// has a single work item, so each new call restarts the timer for everything already queued. A
// queued request returns 0; a later failure is only logged.
int regulator_disable_deferred(regulator* reg, int ms)
{
    regulator_dev* rdev = reg->rdev;
    if (!ms)
        return regulator_disable(reg);
    regulator_lock(rdev);
    reg->deferred_disables++;
    mod_delayed_work(system_power_efficient_wq, &rdev->disable_work, msecs_to_jiffies(unsigned(ms)));
    regulator_unlock(rdev);
    return 0;
}

int regulator_is_enabled(regulator* reg)
{
    // The flag on the handle answers without taking the lock or asking the hardware.
    if (reg->always_on)
        return 1;
    regulator_lock(reg->rdev);
    int ret = _regulator_is_enabled(reg->rdev);
    regulator_unlock(reg->rdev);
    return ret;
}

// ---- Bulk switching ----------------------------------------------------------------

static void regulator_bulk_enable_async(void* data, async_cookie_t)
{
    auto* bulk = static_cast<regulator_bulk_data*>(data);
    // Runs in async context, so the result is left in the entry for regulator_bulk_enable to
    // collect.
    bulk->ret = regulator_enable(bulk->consumer);
}

// Enables the consumers in parallel so that their ramp times overlap. On any failure, those that
// succeeded are disabled again and the first error in array order is returned.
int regulator_bulk_enable(int num_consumers, regulator_bulk_data* consumers)
{
    ASYNC_DOMAIN_EXCLUSIVE(async_domain);
    int i, ret = 0;
    for (i = 0; i < num_consumers; ++i)
        async_schedule_node_domain(regulator_bulk_enable_async, &consumers[i], -1, &async_domain);
    // The domain lives on this stack and the ret fields are written by the async calls, so all of
    // them must finish before either is used.
    async_synchronize_full_domain(&async_domain);

    for (i = 0; i < num_consumers; ++i) {
        if (consumers[i].ret != 0) {
            ret = consumers[i].ret;
            break;
        }
    }
    if (!ret)
        return 0;
    for (i = 0; i < num_consumers; ++i) {
        if (consumers[i].ret < 0)
            pr_err("Failed to enable %s: %pe\n", consumers[i].supply, ERR_PTR<void>(consumers[i].ret));
        else
            regulator_disable(consumers[i].consumer);
    }
    return ret;
}

// Disables from last to first. If entry 1 of 4 fails, entries 3 and 2 are already off; they are
// enabled again in the order 2, 3, and the original error is returned even if that fails too.
int regulator_bulk_disable(int num_consumers, regulator_bulk_data* consumers)
{
    int i, ret;
    for (i = num_consumers - 1; i >= 0; --i) {
        ret = regulator_disable(consumers[i].consumer);
        if (ret != 0)
            goto err;
    }
    return 0;
err:
    pr_err("Failed to disable %s: %pe\n", consumers[i].supply, ERR_PTR<void>(ret));
    for (++i; i < num_consumers; ++i) {
        int r = regulator_enable(consumers[i].consumer);
        if (r != 0)
            pr_err("Failed to re-enable %s: %pe\n", consumers[i].supply, ERR_PTR<void>(r));
    }
    return ret;
}

int regulator_bulk_force_disable(int num_consumers, regulator_bulk_data* consumers)
{
    int ret = 0;
    // Every consumer is tried, whatever happened to the ones before it; the first error in array
    // order is reported afterwards.
    for (int i = 0; i < num_consumers; ++i)
        consumers[i].ret = regulator_force_disable(consumers[i].consumer);
    for (int i = 0; i < num_consumers; ++i) {
        if (consumers[i].ret != 0) {
            ret = consumers[i].ret;
            break;
        }
    }
    return ret;
}

// ---- Modes and loads ----------------------------------------------------------------

int regulator_mode_constrain(regulator_dev* rdev, unsigned* mode)
{
    switch (*mode) {
    case REGULATOR_MODE_FAST:
    case REGULATOR_MODE_NORMAL:
    case REGULATOR_MODE_IDLE:
    case REGULATOR_MODE_STANDBY:
        break;
    default:
        rdev_err(rdev, "invalid mode %x specified\n", *mode);
        return -EINVAL;
    }
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_MODE)) {
        rdev_err(rdev, "mode operation not allowed\n");
        return -EPERM;
    }
    // Fall back towards the more power-hungry modes the board allows.
    while (*mode) {
        // Modes are single bits, and halving moves to the next lower one. A request of 8 against a
        // mask of 2 goes 8, 4, 2 and succeeds with 2 written back; if no lower bit is allowed, it
        // reaches 0 and fails.
        if (rdev->constraints->valid_modes_mask & *mode)
            return 0;
        *mode /= 2;
    }
    return -EINVAL;
}

// Tells the hardware the total load, or picks an operating mode to suit it. It runs whenever the
// set of enabled loads changes, with the regulator locked because it walks the consumer list.
// Regulators that may not or cannot do this count as success.
int drms_uA_update(regulator_dev* rdev)
{
    const regulator_ops* ops = rdev->desc->ops;
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_DRMS))
        return 0;
    if (!ops->get_optimum_mode && !ops->set_load)
        return 0;
    // From here on, a regulator without set_load is known to have both get_optimum_mode and
    // set_mode, so they are called below without further checks.
    if (!ops->set_mode && !ops->set_load)
        return -EINVAL;

    int current_uA = 0;
    regulator* sibling;
    // Handles that are not enabled keep their request but add nothing. Enabled loads of 20000 and
    // 5000 with a system load of 1000 give 26000 uA.
    list_for_each_entry(sibling, &rdev->consumer_list, list)
        if (sibling->enable_count)
            current_uA += sibling->uA_load;
    current_uA += rdev->constraints->system_load;

    int err;
    if (ops->set_load) {
        err = ops->set_load(rdev, current_uA);
        if (err < 0)
            rdev_err(rdev, "failed to set load %d: %pe\n", current_uA, ERR_PTR<void>(err));
        return err;
    }
    if (!rdev->constraints->valid_modes_mask)
        return 0;
    int output_uV = regulator_get_voltage_rdev(rdev);
    int input_uV = 0;
    if (rdev->supply)
        input_uV = regulator_get_voltage_rdev(rdev->supply->rdev);
    // Without a readable supply voltage, the input voltage from the constraints stands in.
    if (input_uV <= 0)
        input_uV = rdev->constraints->input_uV;
    unsigned mode = ops->get_optimum_mode(rdev, input_uV, output_uV, current_uA);
    err = regulator_mode_constrain(rdev, &mode);
    if (err < 0) {
        rdev_err(rdev, "failed to get optimum mode @ %d uA %d -> %d uV: %pe\n", current_uA, input_uV, output_uV,
                 ERR_PTR<void>(err));
        return err;
    }
    err = ops->set_mode(rdev, mode);
    if (err < 0)
        rdev_err(rdev, "failed to set optimum mode %x: %pe\n", mode, ERR_PTR<void>(err));
    return err;
}

int regulator_set_mode(regulator* reg, unsigned mode)
{
    regulator_dev* rdev = reg->rdev;
    int ret;
    regulator_lock(rdev);
    if (!rdev->desc->ops->set_mode) {
        ret = -EINVAL;
        goto out;
    }
    // Asking for the current mode succeeds before the permission check, even where mode changes
    // are not allowed.
    if (rdev->desc->ops->get_mode && rdev->desc->ops->get_mode(rdev) == mode) {
        ret = 0;
        goto out;
    }
    ret = regulator_mode_constrain(rdev, &mode);
    if (ret < 0)
        goto out;
    ret = rdev->desc->ops->set_mode(rdev, mode);
out:
    regulator_unlock(rdev);
    return ret;
}

unsigned regulator_get_mode(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    regulator_lock(rdev);
    // The error travels in an unsigned result, so callers must convert it back to int to recognise
    // it.
    unsigned ret = rdev->desc->ops->get_mode ? rdev->desc->ops->get_mode(rdev) : unsigned(-EINVAL);
    regulator_unlock(rdev);
    return ret;
}

int regulator_set_load(regulator* reg, int uA_load)
{
    regulator_dev* rdev = reg->rdev;
    int ret = 0;
    regulator_lock(rdev);
    int old_uA_load = reg->uA_load;
    reg->uA_load = uA_load;
    // A handle that is not enabled only stores the value; its first enable applies it. For an
    // enabled one, a failed update restores the old request.
    if (reg->enable_count && old_uA_load != uA_load) {
        ret = drms_uA_update(rdev);
        if (ret < 0)
            reg->uA_load = old_uA_load;
    }
    regulator_unlock(rdev);
    return ret;
}

// Bypass needs the consent of every open handle. With three handles open, the first two only count
// and the third switches it on; one withdrawal switches it off. A regulator that cannot or may not
// bypass returns 0 and records nothing.
int regulator_allow_bypass(regulator* reg, bool enable)
{
    regulator_dev* rdev = reg->rdev;
    int ret = 0;
    if (!rdev->desc->ops->set_bypass)
        return 0;
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_BYPASS))
        return 0;
    regulator_lock(rdev);
    if (enable && !reg->bypass) {
        rdev->bypass_count++;
        // Only when every handle allows it.
        if (rdev->bypass_count == rdev->open_count) {
            ret = rdev->desc->ops->set_bypass(rdev, enable);
            // A failed switch takes the vote back, and the handle's own flag is updated only on
            // success, so the count and the flags stay in step.
            if (ret != 0)
                rdev->bypass_count--;
        }
    } else if (!enable && reg->bypass) {
        rdev->bypass_count--;
        if (rdev->bypass_count != rdev->open_count) {
            ret = rdev->desc->ops->set_bypass(rdev, enable);
            if (ret != 0)
                rdev->bypass_count++;
        }
    }
    if (ret == 0)
        reg->bypass = enable;
    regulator_unlock(rdev);
    return ret;
}

// Combines live flags from the driver with cached ones. Having neither source gives -EINVAL; with
// only the cache, flags starts from zero and the call succeeds. If the driver's read fails while
// caching is on, the cached bits are still added but the error is returned.
int regulator_get_error_flags(regulator* reg, unsigned* flags)
{
    regulator_dev* rdev = reg->rdev;
    unsigned cached = 0;
    int ret;
    regulator_lock(rdev);
    if (rdev->use_cached_err)
        cached = unsigned(rdev->cached_err);
    if (rdev->desc->ops->get_error_flags)
        ret = rdev->desc->ops->get_error_flags(rdev, flags);
    else if (!rdev->use_cached_err)
        ret = -EINVAL;
    else {
        *flags = 0;
        ret = 0;
    }
    if (ret == 0 || rdev->use_cached_err)
        *flags |= cached;
    regulator_unlock(rdev);
    return ret;
}

int regulator_get_current_limit(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    regulator_lock(rdev);
    int ret = rdev->desc->ops->get_current_limit ? rdev->desc->ops->get_current_limit(rdev) : -EINVAL;
    regulator_unlock(rdev);
    return ret;
}

// ---- Suspend states -----------------------------------------------------------------

regulator_state* regulator_get_suspend_state(regulator_dev* rdev, int state)
{
    // The suspend states are stored inside the constraints, so without those there is nothing to
    // point to.
    if (!rdev->constraints)
        return nullptr;
    switch (state) {
    case PM_SUSPEND_STANDBY:
        return &rdev->constraints->state_standby;
    case PM_SUSPEND_MEM:
        return &rdev->constraints->state_mem;
    case PM_SUSPEND_DISK:
        return &rdev->constraints->state_disk;
    default:
        return nullptr;
    }
}

// Only records the choice in the state; no hardware is touched here. A state that does not exist
// gives -EINVAL, and one not marked changeable gives -EPERM.
static int regulator_suspend_toggle(regulator_dev* rdev, int state, bool en)
{
    regulator_state* rstate = regulator_get_suspend_state(rdev, state);
    if (!rstate)
        return -EINVAL;
    if (!rstate->changeable)
        return -EPERM;
    rstate->enabled = en ? ENABLE_IN_SUSPEND : DISABLE_IN_SUSPEND;
    return 0;
}

int regulator_suspend_enable(regulator_dev* rdev, int state) { return regulator_suspend_toggle(rdev, state, true); }

int regulator_suspend_disable(regulator_dev* rdev, int state)
{
    // A consumer that asked for a voltage in that state keeps it on.
    if (state >= 0 && state < REGULATOR_NR_STATES) {
        regulator* reg;
        // Either voltage bound being non-zero counts as a request. The call then returns 0 with
        // the state unchanged, so success does not prove that the regulator will be off.
        list_for_each_entry(reg, &rdev->consumer_list, list)
            if (reg->voltage[state].min_uV || reg->voltage[state].max_uV)
                return 0;
    }
    return regulator_suspend_toggle(rdev, state, false);
}

}  // namespace orvek
