// Reading and setting regulator voltages: the aggregation of the consumers'
// requests, the balancing of coupled regulators and the settling wait.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>

#include "internal.h"

namespace orvek {

int regulator_get_voltage_rdev(regulator_dev* rdev)
{
    const regulator_ops* ops = rdev->desc->ops;
    int ret;

    if (ops->get_bypass) {
        bool bypassed;
        ret = ops->get_bypass(rdev, &bypassed);
        if (ret < 0)
            return ret;
        if (bypassed) {
            // A bypassed regulator passes its supply through.
            if (!rdev->supply) {
                rdev_err(rdev, "bypassed regulator has no supply!\n");
                return -EPROBE_DEFER;
            }
            return regulator_get_voltage_rdev(rdev->supply->rdev);
        }
    }
    if (ops->get_voltage_sel) {
        int sel = ops->get_voltage_sel(rdev);
        if (sel < 0)
            return sel;
        ret = ops->list_voltage(rdev, unsigned(sel));
    } else if (ops->get_voltage) {
        ret = ops->get_voltage(rdev);
    } else if (ops->list_voltage) {
        ret = ops->list_voltage(rdev, 0);
    } else if (rdev->desc->fixed_uV && rdev->desc->n_voltages == 1) {
        ret = rdev->desc->fixed_uV;
    } else if (rdev->supply) {
        return regulator_get_voltage_rdev(rdev->supply->rdev);
    } else if (rdev->supply_name) {
        return -EPROBE_DEFER;
    } else {
        return -EINVAL;
    }
    if (ret < 0)
        return ret;
    // An offset beyond the output would read as an error code: refuse it.
    long long uV = (long long)ret - rdev->constraints->uV_offset;
    if (uV < 0 || uV > INT_MAX)
        return -EINVAL;
    return int(uV);
}

int regulator_map_voltage_iterate(regulator_dev* rdev, int min_uV, int max_uV)
{
    int best_val = INT_MAX;
    int selector = 0;
    for (unsigned i = 0; i < rdev->desc->n_voltages; ++i) {
        int ret = rdev->desc->ops->list_voltage(rdev, i);
        if (ret < 0)
            continue;
        if (ret < best_val && ret >= min_uV && ret <= max_uV) {
            best_val = ret;
            selector = int(i);
        }
    }
    return best_val != INT_MAX ? selector : -EINVAL;
}

int regulator_map_voltage(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_desc* desc = rdev->desc;
    if (desc->ops->map_voltage)
        return desc->ops->map_voltage(rdev, min_uV, max_uV);
    if (desc->ops->list_voltage == regulator_list_voltage_linear)
        return regulator_map_voltage_linear(rdev, min_uV, max_uV);
    if (desc->ops->list_voltage == regulator_list_voltage_linear_range)
        return regulator_map_voltage_linear_range(rdev, min_uV, max_uV);
    if (desc->ops->list_voltage == regulator_list_voltage_pickable_linear_range)
        return regulator_map_voltage_pickable_linear_range(rdev, min_uV, max_uV);
    return regulator_map_voltage_iterate(rdev, min_uV, max_uV);
}

// The settling time of a change from old_uV to new_uV by the ramp rate, or
// the fixed settling times of the constraints.
int _regulator_set_voltage_time(regulator_dev* rdev, int old_uV, int new_uV)
{
    unsigned ramp_delay = 0;
    if (rdev->constraints->ramp_delay)
        ramp_delay = rdev->constraints->ramp_delay;
    else if (rdev->desc->ramp_delay)
        ramp_delay = rdev->desc->ramp_delay;
    else if (rdev->constraints->settling_time)
        return int(rdev->constraints->settling_time);
    else if (rdev->constraints->settling_time_up && new_uV > old_uV)
        return int(rdev->constraints->settling_time_up);
    else if (rdev->constraints->settling_time_down && new_uV < old_uV)
        return int(rdev->constraints->settling_time_down);
    if (ramp_delay == 0)
        return 0;
    unsigned diff = unsigned(old_uV > new_uV ? old_uV - new_uV : new_uV - old_uV);
    return int((diff + ramp_delay - 1) / ramp_delay);
}

static int _regulator_call_set_voltage(regulator_dev* rdev, int min_uV, int max_uV, unsigned* selector)
{
    pre_voltage_change_data data;
    data.old_uV = static_cast<unsigned long>(regulator_get_voltage_rdev(rdev));
    data.min_uV = static_cast<unsigned long>(min_uV);
    data.max_uV = static_cast<unsigned long>(max_uV);
    int ret = blocking_notifier_call_chain(&rdev->notifier, REGULATOR_EVENT_PRE_VOLTAGE_CHANGE, &data);
    if (ret & NOTIFY_STOP_MASK)
        return -EINVAL;
    ret = rdev->desc->ops->set_voltage(rdev, min_uV, max_uV, selector);
    if (ret >= 0)
        return ret;
    regulator_notifier_call_chain(rdev, REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE, reinterpret_cast<void*>(data.old_uV));
    return ret;
}

static int _regulator_call_set_voltage_sel(regulator_dev* rdev, int uV, unsigned selector)
{
    pre_voltage_change_data data;
    data.old_uV = static_cast<unsigned long>(regulator_get_voltage_rdev(rdev));
    data.min_uV = static_cast<unsigned long>(uV);
    data.max_uV = static_cast<unsigned long>(uV);
    int ret = blocking_notifier_call_chain(&rdev->notifier, REGULATOR_EVENT_PRE_VOLTAGE_CHANGE, &data);
    if (ret & NOTIFY_STOP_MASK)
        return -EINVAL;
    ret = rdev->desc->ops->set_voltage_sel(rdev, selector);
    if (ret >= 0)
        return ret;
    regulator_notifier_call_chain(rdev, REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE, reinterpret_cast<void*>(data.old_uV));
    return ret;
}

// Moves the selector at most vsel_step at a time; only the last write is
// announced.
static int _regulator_set_voltage_sel_step(regulator_dev* rdev, int uV, int new_selector)
{
    const regulator_ops* ops = rdev->desc->ops;
    if (!_regulator_is_enabled(rdev))
        return _regulator_call_set_voltage_sel(rdev, uV, unsigned(new_selector));
    if (!ops->get_voltage_sel)
        return -EINVAL;
    int old_sel = ops->get_voltage_sel(rdev);
    if (old_sel < 0)
        return old_sel;
    int diff = new_selector - old_sel;
    if (diff == 0)
        return 0;
    int step = int(rdev->desc->vsel_step);
    int ret = 0;
    if (diff > 0) {
        for (int curr = old_sel + step; curr < new_selector; curr += step) {
            ret = ops->set_voltage_sel(rdev, unsigned(curr));
            if (ret)
                goto try_revert;
        }
    } else {
        for (int curr = old_sel - step; curr > new_selector; curr -= step) {
            ret = ops->set_voltage_sel(rdev, unsigned(curr));
            if (ret)
                goto try_revert;
        }
    }
    return _regulator_call_set_voltage_sel(rdev, uV, unsigned(new_selector));
try_revert:
    ops->set_voltage_sel(rdev, unsigned(old_sel));
    return ret;
}

int _regulator_do_set_voltage(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_ops* ops = rdev->desc->ops;
    int best_val = 0;
    int delay = 0;
    int ret;
    unsigned selector = unsigned(-1);
    int old_selector = -1;
    int old_uV = regulator_get_voltage_rdev(rdev);

    // The offset must not carry the range outside what an int holds.
    long long hw_min = (long long)min_uV + rdev->constraints->uV_offset;
    long long hw_max = (long long)max_uV + rdev->constraints->uV_offset;
    if (hw_min < INT_MIN || hw_max > INT_MAX || hw_min > INT_MAX || hw_max < INT_MIN)
        return -EINVAL;
    min_uV = int(hw_min);
    max_uV = int(hw_max);

    // The old selector tells the driver's settling time.
    if (_regulator_is_enabled(rdev) > 0 && ops->set_voltage_time_sel && ops->get_voltage_sel) {
        old_selector = ops->get_voltage_sel(rdev);
        if (old_selector < 0)
            return old_selector;
    }

    if (ops->set_voltage) {
        ret = _regulator_call_set_voltage(rdev, min_uV, max_uV, &selector);
        if (ret < 0)
            return ret;
        if (ops->list_voltage)
            best_val = ops->list_voltage(rdev, selector);
        else
            best_val = regulator_get_voltage_rdev(rdev);
    } else if (ops->set_voltage_sel) {
        ret = regulator_map_voltage(rdev, min_uV, max_uV);
        if (ret < 0)
            return ret;
        best_val = ops->list_voltage(rdev, unsigned(ret));
        if (best_val < min_uV || best_val > max_uV)
            return -EINVAL;
        selector = unsigned(ret);
        if (old_selector != int(selector)) {
            if (rdev->desc->vsel_step)
                ret = _regulator_set_voltage_sel_step(rdev, best_val, int(selector));
            else
                ret = _regulator_call_set_voltage_sel(rdev, best_val, selector);
            if (ret < 0)
                return ret;
        }
    } else {
        return -EINVAL;
    }

    if (ops->set_voltage_time_sel) {
        if (old_selector >= 0 && old_selector != int(selector))
            delay = ops->set_voltage_time_sel(rdev, unsigned(old_selector), selector);
    } else if (old_uV != best_val) {
        if (ops->set_voltage_time)
            delay = ops->set_voltage_time(rdev, old_uV, best_val);
        else
            delay = _regulator_set_voltage_time(rdev, old_uV, best_val);
    }
    if (delay < 0) {
        rdev_warn(rdev, "failed to get delay: %pe\n", ERR_PTR<void>(delay));
        delay = 0;
    }
    _regulator_delay_helper(unsigned(delay));

    if (best_val >= 0)
        regulator_notifier_call_chain(rdev, REGULATOR_EVENT_VOLTAGE_CHANGE, reinterpret_cast<void*>(long(best_val)));
    return 0;
}

int regulator_check_voltage(regulator_dev* rdev, int* min_uV, int* max_uV)
{
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_VOLTAGE)) {
        rdev_err(rdev, "voltage operation not allowed\n");
        return -EPERM;
    }
    if (*max_uV > rdev->constraints->max_uV)
        *max_uV = rdev->constraints->max_uV;
    if (*min_uV < rdev->constraints->min_uV)
        *min_uV = rdev->constraints->min_uV;
    if (*min_uV > *max_uV) {
        rdev_err(rdev, "unsupportable voltage range: %d-%duV\n", *min_uV, *max_uV);
        return -EINVAL;
    }
    return 0;
}

int regulator_check_consumers(regulator_dev* rdev, int* min_uV, int* max_uV, int state)
{
    regulator* reg;
    list_for_each_entry(reg, &rdev->consumer_list, list) {
        regulator_voltage* voltage = &reg->voltage[state];
        // Requests of disabled consumers count too: they may switch on.
        if (!voltage->min_uV && !voltage->max_uV)
            continue;
        if (*max_uV > voltage->max_uV)
            *max_uV = voltage->max_uV;
        if (*min_uV < voltage->min_uV)
            *min_uV = voltage->min_uV;
    }
    if (*min_uV > *max_uV) {
        rdev_err(rdev, "Restricting voltage, %u-%uuV\n", unsigned(*min_uV), unsigned(*max_uV));
        return -EINVAL;
    }
    return 0;
}

static int regulator_limit_voltage_step(regulator_dev* rdev, int* current_uV, int* min_uV)
{
    regulation_constraints* constraints = rdev->constraints;
    if (!constraints->max_uV_step || !_regulator_is_enabled(rdev))
        return 1;
    if (*current_uV < 0) {
        *current_uV = regulator_get_voltage_rdev(rdev);
        if (*current_uV < 0)
            return *current_uV;
    }
    if (__builtin_abs(*current_uV - *min_uV) <= constraints->max_uV_step)
        return 1;
    // One step towards the target, not beyond it.
    if (*current_uV < *min_uV)
        *min_uV = min(*current_uV + constraints->max_uV_step, *min_uV);
    else
        *min_uV = max(*current_uV - constraints->max_uV_step, *min_uV);
    return 0;
}

static int regulator_get_optimal_voltage(regulator_dev* rdev, bool* current_uV_done, int* current_uV,
                                         int* min_uV, int* max_uV, int state, int n_coupled)
{
    coupling_desc* c_desc = &rdev->coupling_desc;
    regulator_dev** c_rdevs = c_desc->coupled_rdevs;
    regulation_constraints* constraints = rdev->constraints;
    int desired_min_uV = 0, desired_max_uV = INT_MAX;
    int max_current_uV = 0, min_current_uV = INT_MAX;
    int highest_min_uV = 0, target_uV, possible_uV;
    int ret;
    bool done;

    *current_uV = -1;

    if (n_coupled == 1) {
        desired_min_uV = constraints->min_uV;
        desired_max_uV = constraints->max_uV;
        ret = regulator_check_consumers(rdev, &desired_min_uV, &desired_max_uV, state);
        if (ret < 0)
            return ret;
        possible_uV = desired_min_uV;
        done = true;
        goto finish;
    }

    for (int i = 0; i < n_coupled; ++i) {
        int tmp_min = 0, tmp_max = INT_MAX;
        ret = regulator_check_consumers(c_rdevs[i], &tmp_min, &tmp_max, state);
        if (ret < 0)
            return ret;
        ret = regulator_check_voltage(c_rdevs[i], &tmp_min, &tmp_max);
        if (ret < 0)
            return ret;
        highest_min_uV = max(highest_min_uV, tmp_min);
        if (i == 0) {
            desired_min_uV = tmp_min;
            desired_max_uV = tmp_max;
        }
    }
    {
        int max_spread = int(constraints->max_spread[0]);
        target_uV = max(desired_min_uV, highest_min_uV - max_spread);
        for (int i = 1; i < n_coupled; ++i) {
            if (!_regulator_is_enabled(c_rdevs[i]))
                continue;
            int tmp_act = regulator_get_voltage_rdev(c_rdevs[i]);
            if (tmp_act < 0)
                return tmp_act;
            min_current_uV = min(tmp_act, min_current_uV);
            max_current_uV = max(tmp_act, max_current_uV);
        }
        if (max_current_uV == 0) {
            possible_uV = target_uV;
        } else {
            possible_uV = max(target_uV, max_current_uV - max_spread);
            possible_uV = min(possible_uV, min_current_uV + max_spread);
        }
        if (possible_uV > desired_max_uV)
            return -EINVAL;
        done = possible_uV == target_uV;
        desired_min_uV = possible_uV;
    }

finish:
    if (state == PM_SUSPEND_ON) {
        ret = regulator_limit_voltage_step(rdev, current_uV, &desired_min_uV);
        if (ret < 0)
            return ret;
        if (ret == 0)
            done = false;
    }
    if (n_coupled > 1 && *current_uV == -1) {
        if (_regulator_is_enabled(rdev)) {
            ret = regulator_get_voltage_rdev(rdev);
            if (ret < 0)
                return ret;
            *current_uV = ret;
        } else {
            *current_uV = desired_min_uV;
        }
    }
    *min_uV = desired_min_uV;
    *max_uV = desired_max_uV;
    *current_uV_done = done;
    return 0;
}

static int regulator_do_balance_voltage(regulator_dev* rdev, int state, bool skip_coupled)
{
    regulator_dev** c_rdevs = rdev->coupling_desc.coupled_rdevs;
    int n_coupled = skip_coupled ? 1 : rdev->coupling_desc.n_coupled;
    unsigned c_rdev_done = 0;
    bool best_c_rdev_done;
    int ret;

    do {
        best_c_rdev_done = false;
        int best_delta = 0, best_min_uV = 0, best_max_uV = 0;
        regulator_dev* best_rdev = nullptr;
        int best_c_rdev = 0;
        // The regulator farthest from its target moves first (a later one
        // wins a tie).
        for (int i = 0; i < n_coupled; ++i) {
            if (c_rdev_done & (1u << i))
                continue;
            bool optimal_done;
            int current_uV, optimal_uV, optimal_max_uV;
            ret = regulator_get_optimal_voltage(c_rdevs[i], &optimal_done, &current_uV, &optimal_uV,
                                                &optimal_max_uV, state, n_coupled);
            if (ret < 0)
                return ret;
            int delta = __builtin_abs(optimal_uV - current_uV);
            if (delta && best_delta <= delta) {
                best_c_rdev_done = optimal_done;
                best_delta = delta;
                best_rdev = c_rdevs[i];
                best_min_uV = optimal_uV;
                best_max_uV = optimal_max_uV;
                best_c_rdev = i;
            }
        }
        if (!best_rdev)
            return 0;
        ret = regulator_set_voltage_rdev(best_rdev, best_min_uV, best_max_uV, state);
        if (ret < 0)
            return ret;
        if (best_c_rdev_done)
            c_rdev_done |= 1u << best_c_rdev;
        // A lone regulator held back by its step limit takes the next step
        // too: the request is met when this returns.
    } while (n_coupled > 1 || !best_c_rdev_done);
    return 0;
}

int regulator_balance_voltage(regulator_dev* rdev, int state)
{
    coupling_desc* c_desc = &rdev->coupling_desc;
    regulator_coupler* coupler = c_desc->coupler;
    bool skip_coupled = false;
    // Other states change only this regulator's stored setting.
    if (state != PM_SUSPEND_ON)
        skip_coupled = true;
    if (c_desc->n_resolved < c_desc->n_coupled) {
        rdev_err(rdev, "Not all coupled regulators registered\n");
        return -EPERM;
    }
    if (coupler && coupler->balance_voltage)
        return coupler->balance_voltage(coupler, rdev, state);
    return regulator_do_balance_voltage(rdev, state, skip_coupled);
}

int regulator_set_voltage_rdev(regulator_dev* rdev, int min_uV, int max_uV, int state)
{
    int best_supply_uV = 0;
    int supply_change_uV = 0;
    int ret;

    if (rdev->supply && regulator_ops_is_valid(rdev->supply->rdev, REGULATOR_CHANGE_VOLTAGE) &&
        (rdev->desc->min_dropout_uV || !(rdev->desc->ops->get_voltage || rdev->desc->ops->get_voltage_sel))) {
        int selector = regulator_map_voltage(rdev, min_uV, max_uV);
        if (selector < 0)
            return selector;
        best_supply_uV = _regulator_list_voltage(rdev, unsigned(selector), false);
        if (best_supply_uV < 0)
            return best_supply_uV;
        best_supply_uV += rdev->desc->min_dropout_uV;
        int current_supply_uV = regulator_get_voltage_rdev(rdev->supply->rdev);
        if (current_supply_uV < 0)
            return current_supply_uV;
        supply_change_uV = best_supply_uV - current_supply_uV;
    }

    if (supply_change_uV > 0) {
        // More headroom first, before the output rises.
        ret = regulator_set_voltage_unlocked(rdev->supply, best_supply_uV, INT_MAX, state);
        if (ret) {
            dev_err(&rdev->dev, "Failed to increase supply voltage: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }

    if (state == PM_SUSPEND_ON) {
        ret = _regulator_do_set_voltage(rdev, min_uV, max_uV);
    } else {
        regulator_state* rstate = regulator_get_suspend_state(rdev, state);
        if (!rstate)
            return -EINVAL;
        if (min_uV < rstate->min_uV)
            min_uV = rstate->min_uV;
        if (max_uV > rstate->max_uV)
            max_uV = rstate->max_uV;
        ret = regulator_map_voltage(rdev, min_uV, max_uV);
        if (ret >= 0) {
            int uV = rdev->desc->ops->list_voltage(rdev, unsigned(ret));
            if (uV >= min_uV && uV <= max_uV)
                rstate->uV = uV;
            ret = 0;
        }
    }
    if (ret < 0)
        return ret;

    if (supply_change_uV < 0) {
        ret = regulator_set_voltage_unlocked(rdev->supply, best_supply_uV, INT_MAX, state);
        if (ret)
            dev_warn(&rdev->dev, "Failed to decrease supply voltage: %pe\n", ERR_PTR<void>(ret));
    }
    return 0;
}

int regulator_set_voltage_unlocked(regulator* reg, int min_uV, int max_uV, int state)
{
    regulator_dev* rdev = reg->rdev;
    regulator_voltage* voltage = &reg->voltage[state];
    // A range upside down is the caller's fault: nothing changes.
    if (min_uV > max_uV)
        return -EINVAL;
    if (voltage->min_uV == min_uV && voltage->max_uV == max_uV)
        return 0;
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_VOLTAGE)) {
        int current_uV = regulator_get_voltage_rdev(rdev);
        if (min_uV <= current_uV && current_uV <= max_uV) {
            voltage->min_uV = min_uV;
            voltage->max_uV = max_uV;
            return 0;
        }
    }
    if (!rdev->desc->ops->set_voltage && !rdev->desc->ops->set_voltage_sel)
        return -EINVAL;
    int ret = regulator_check_voltage(rdev, &min_uV, &max_uV);
    if (ret < 0)
        return ret;
    int old_min_uV = voltage->min_uV;
    int old_max_uV = voltage->max_uV;
    voltage->min_uV = min_uV;
    voltage->max_uV = max_uV;
    ret = regulator_balance_voltage(rdev, state);
    if (ret) {
        voltage->min_uV = old_min_uV;
        voltage->max_uV = old_max_uV;
    }
    return ret;
}

int regulator_set_voltage(regulator* reg, int min_uV, int max_uV)
{
    ww_acquire_context ww_ctx;
    regulator_lock_dependent(reg->rdev, &ww_ctx);
    int ret = regulator_set_voltage_unlocked(reg, min_uV, max_uV, PM_SUSPEND_ON);
    regulator_unlock_dependent(reg->rdev, &ww_ctx);
    return ret;
}

int regulator_get_voltage(regulator* reg)
{
    ww_acquire_context ww_ctx;
    regulator_lock_dependent(reg->rdev, &ww_ctx);
    int ret = regulator_get_voltage_rdev(reg->rdev);
    regulator_unlock_dependent(reg->rdev, &ww_ctx);
    return ret;
}

int _regulator_list_voltage(regulator_dev* rdev, unsigned selector, bool lock)
{
    const regulator_ops* ops = rdev->desc->ops;
    int ret;
    if (rdev->desc->fixed_uV && rdev->desc->n_voltages == 1 && !selector)
        return rdev->desc->fixed_uV;
    if (ops->list_voltage) {
        if (selector >= rdev->desc->n_voltages)
            return -EINVAL;
        if (selector < rdev->desc->linear_min_sel)
            return 0;
        if (lock)
            regulator_lock(rdev);
        ret = ops->list_voltage(rdev, selector);
        if (lock)
            regulator_unlock(rdev);
    } else if (rdev->is_switch && rdev->supply) {
        ret = _regulator_list_voltage(rdev->supply->rdev, selector, lock);
    } else {
        return -EINVAL;
    }
    if (ret > 0) {
        if (ret < rdev->constraints->min_uV)
            ret = 0;
        else if (ret > rdev->constraints->max_uV)
            ret = 0;
    }
    return ret;
}

int regulator_list_voltage(regulator* reg, unsigned selector)
{
    return _regulator_list_voltage(reg->rdev, selector, true);
}

int regulator_set_suspend_voltage(regulator* reg, int min_uV, int max_uV, int state)
{
    // The running state has its own call; only real suspend states here.
    if (state != PM_SUSPEND_STANDBY && state != PM_SUSPEND_MEM && state != PM_SUSPEND_DISK)
        return -EINVAL;
    regulator_state* rstate = regulator_get_suspend_state(reg->rdev, state);
    if (!rstate)
        return -EINVAL;
    ww_acquire_context ww_ctx;
    regulator_lock_dependent(reg->rdev, &ww_ctx);
    int ret = regulator_set_voltage_unlocked(reg, min_uV, max_uV, state);
    regulator_unlock_dependent(reg->rdev, &ww_ctx);
    return ret;
}

int regulator_sync_voltage(regulator* reg)
{
    regulator_dev* rdev = reg->rdev;
    regulator_voltage* voltage = &reg->voltage[PM_SUSPEND_ON];
    int ret, min_uV, max_uV;

    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_VOLTAGE))
        return 0;
    regulator_lock(rdev);
    if (!rdev->desc->ops->set_voltage && !rdev->desc->ops->set_voltage_sel) {
        ret = -EINVAL;
        goto out;
    }
    // Nothing was asked for.
    if (!voltage->min_uV && !voltage->max_uV) {
        ret = -EINVAL;
        goto out;
    }
    min_uV = voltage->min_uV;
    max_uV = voltage->max_uV;
    ret = regulator_check_voltage(rdev, &min_uV, &max_uV);
    if (ret < 0)
        goto out;
    ret = regulator_check_consumers(rdev, &min_uV, &max_uV, PM_SUSPEND_ON);
    if (ret < 0)
        goto out;
    if (rdev->coupling_desc.n_coupled > 1)
        ret = regulator_balance_voltage(rdev, PM_SUSPEND_ON);
    else
        ret = _regulator_do_set_voltage(rdev, min_uV, max_uV);
out:
    regulator_unlock(rdev);
    return ret;
}

int regulator_is_supported_voltage(regulator* reg, int min_uV, int max_uV)
{
    regulator_dev* rdev = reg->rdev;
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_VOLTAGE)) {
        int ret = regulator_get_voltage(reg);
        if (ret >= 0)
            return min_uV <= ret && ret <= max_uV;
        return ret;
    }
    if (rdev->desc->continuous_voltage_range)
        return min_uV >= rdev->constraints->min_uV && max_uV <= rdev->constraints->max_uV;
    int voltages = regulator_count_voltages(reg);
    if (voltages < 0)
        return 0;
    for (int i = 0; i < voltages; ++i) {
        int ret = regulator_list_voltage(reg, unsigned(i));
        if (ret >= min_uV && ret <= max_uV)
            return 1;
    }
    return 0;
}

int regulator_set_voltage_time(regulator* reg, int old_uV, int new_uV)
{
    regulator_dev* rdev = reg->rdev;
    const regulator_ops* ops = rdev->desc->ops;
    int old_sel = -1, new_sel = -1;

    if (ops->set_voltage_time)
        return ops->set_voltage_time(rdev, old_uV, new_uV);
    if (!ops->set_voltage_time_sel)
        return _regulator_set_voltage_time(rdev, old_uV, new_uV);
    if (!ops->list_voltage || !rdev->desc->n_voltages)
        return -EINVAL;
    for (unsigned i = rdev->desc->linear_min_sel; i < rdev->desc->n_voltages; ++i) {
        int voltage = regulator_list_voltage(reg, i);
        if (voltage < 0)
            return -EINVAL;
        if (voltage == 0)
            continue;
        if (voltage == old_uV)
            old_sel = int(i);
        if (voltage == new_uV)
            new_sel = int(i);
        if (old_sel >= 0 && new_sel >= 0)
            break;
    }
    if (old_sel < 0 || new_sel < 0)
        return -EINVAL;
    return ops->set_voltage_time_sel(rdev, unsigned(old_sel), unsigned(new_sel));
}

int regulator_set_voltage_time_sel(regulator_dev* rdev, unsigned old_selector, unsigned new_selector)
{
    if (!rdev->desc->ops->list_voltage)
        return -EINVAL;
    int old_volt = rdev->desc->ops->list_voltage(rdev, old_selector);
    int new_volt = rdev->desc->ops->list_voltage(rdev, new_selector);
    if (rdev->desc->ops->set_voltage_time)
        return rdev->desc->ops->set_voltage_time(rdev, old_volt, new_volt);
    return _regulator_set_voltage_time(rdev, old_volt, new_volt);
}

int regulator_set_current_limit(regulator* reg, int min_uA, int max_uA)
{
    regulator_dev* rdev = reg->rdev;
    int ret;
    // A range upside down is the caller's fault: nothing changes.
    if (min_uA > max_uA)
        return -EINVAL;
    regulator_lock(rdev);
    if (!rdev->desc->ops->set_current_limit) {
        ret = -EINVAL;
        goto out;
    }
    if (!regulator_ops_is_valid(rdev, REGULATOR_CHANGE_CURRENT)) {
        rdev_err(rdev, "current operation not allowed\n");
        ret = -EPERM;
        goto out;
    }
    if (max_uA > rdev->constraints->max_uA)
        max_uA = rdev->constraints->max_uA;
    if (min_uA < rdev->constraints->min_uA)
        min_uA = rdev->constraints->min_uA;
    if (min_uA > max_uA) {
        rdev_err(rdev, "unsupportable current range: %d-%duA\n", min_uA, max_uA);
        ret = -EINVAL;
        goto out;
    }
    ret = rdev->desc->ops->set_current_limit(rdev, min_uA, max_uA);
out:
    regulator_unlock(rdev);
    return ret;
}

EXPORT_SYMBOL(regulator_map_voltage_iterate);

}  // namespace orvek
