// Checks of a regulator description and the board constraints applied to the
// hardware at registration.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/timekeeping.h>

#include "internal.h"

namespace orvek {

int regulator_check_desc(const regulator_desc* desc)
{
    if (!desc || !desc->name || !desc->ops)
        return -EINVAL;
    if (desc->type != REGULATOR_VOLTAGE && desc->type != REGULATOR_CURRENT)
        return -EINVAL;
    const regulator_ops* ops = desc->ops;
    // A selector means nothing without the voltage it stands for.
    if ((ops->get_voltage_sel || ops->set_voltage_sel) && !ops->list_voltage)
        return -EINVAL;
    // The selector maps of the helpers need their tables.
    if (ops->list_voltage == regulator_list_voltage_linear && !desc->uV_step && desc->n_voltages > 1)
        return -EINVAL;
    if ((ops->list_voltage == regulator_list_voltage_linear_range ||
         ops->list_voltage == regulator_list_voltage_pickable_linear_range) &&
        (!desc->linear_ranges || desc->n_linear_ranges <= 0))
        return -EINVAL;
    if (ops->list_voltage == regulator_list_voltage_table && !desc->volt_table)
        return -EINVAL;
    WARN_ON(ops->get_voltage && ops->get_voltage_sel);
    WARN_ON(ops->set_voltage && ops->set_voltage_sel);
    return 0;
}

// Brings the output into the constraints' range when they ask for it.
static int machine_constraints_apply(regulator_dev* rdev, regulation_constraints* constraints, bool apply)
{
    if (!apply)
        return 0;
    int current_uV = regulator_get_voltage_rdev(rdev);
    if (current_uV == -ENOTRECOVERABLE) {
        // The output cannot be read before it has been set once.
        rdev_info(rdev, "Setting %d-%duV\n", constraints->min_uV, constraints->max_uV);
        _regulator_do_set_voltage(rdev, constraints->min_uV, constraints->max_uV);
        current_uV = regulator_get_voltage_rdev(rdev);
    }
    if (current_uV < 0) {
        if (current_uV != -EPROBE_DEFER)
            rdev_err(rdev, "failed to get the current voltage: %pe\n", ERR_PTR<void>(current_uV));
        return current_uV;
    }
    int target_min = current_uV, target_max = current_uV;
    if (current_uV < constraints->min_uV) {
        target_min = constraints->min_uV;
        target_max = constraints->min_uV;
    }
    if (current_uV > constraints->max_uV) {
        target_min = constraints->max_uV;
        target_max = constraints->max_uV;
    }
    if (target_min != current_uV || target_max != current_uV) {
        rdev_info(rdev, "Bringing %duV into %d-%duV\n", current_uV, target_min, target_max);
        int ret = _regulator_do_set_voltage(rdev, target_min, target_max);
        if (ret < 0) {
            rdev_err(rdev, "failed to apply %d-%duV constraint: %pe\n", target_min, target_max, ERR_PTR<void>(ret));
            return ret;
        }
    }
    return 0;
}

// Narrows the constraints' range to the voltages the selectors reach.
static int machine_constraints_voltage(regulator_dev* rdev, regulation_constraints* constraints)
{
    const regulator_ops* ops = rdev->desc->ops;
    bool apply = constraints->apply_uV && constraints->min_uV && constraints->max_uV;
    if (!ops->list_voltage || !rdev->desc->n_voltages)
        return machine_constraints_apply(rdev, constraints, apply);
    int count = int(rdev->desc->n_voltages);
    int cmin = constraints->min_uV;
    int cmax = constraints->max_uV;
    // A single voltage with no range given: any request matches it.
    if (count == 1 && !cmin) {
        cmin = 1;
        cmax = INT_MAX;
        constraints->min_uV = cmin;
        constraints->max_uV = cmax;
    }
    if (!apply && cmin == 0 && cmax == 0)
        return machine_constraints_apply(rdev, constraints, false);
    if (cmin <= 0 || cmax <= 0 || cmax < cmin) {
        rdev_err(rdev, "invalid voltage constraints\n");
        return -EINVAL;
    }
    if (rdev->desc->continuous_voltage_range)
        return machine_constraints_apply(rdev, constraints, apply);
    int min_uV = INT_MAX, max_uV = INT_MIN;
    for (int i = 0; i < count; ++i) {
        int value = ops->list_voltage(rdev, unsigned(i));
        if (value <= 0)
            continue;
        if (value >= cmin && value < min_uV)
            min_uV = value;
        if (value <= cmax && value > max_uV)
            max_uV = value;
    }
    if (max_uV < min_uV) {
        rdev_err(rdev, "unsupportable voltage constraints %u-%uuV\n", unsigned(min_uV), unsigned(max_uV));
        return -EINVAL;
    }
    if (constraints->min_uV < min_uV)
        constraints->min_uV = min_uV;
    if (constraints->max_uV > max_uV)
        constraints->max_uV = max_uV;
    return machine_constraints_apply(rdev, constraints, apply);
}

static int machine_constraints_current(regulator_dev* rdev, regulation_constraints* constraints)
{
    const regulator_ops* ops = rdev->desc->ops;
    if (!constraints->min_uA && !constraints->max_uA)
        return 0;
    if (constraints->min_uA > constraints->max_uA) {
        rdev_err(rdev, "Invalid current constraints\n");
        return -EINVAL;
    }
    if (!ops->set_current_limit || !ops->get_current_limit) {
        rdev_warn(rdev, "Operation of current configuration missing\n");
        return 0;
    }
    int ret = ops->set_current_limit(rdev, constraints->min_uA, constraints->max_uA);
    if (ret < 0) {
        rdev_err(rdev, "Failed to set current constraint, %d\n", ret);
        return ret;
    }
    return 0;
}

// Applies the settings of the constraints' initial suspend state.
static int suspend_set_initial_state(regulator_dev* rdev)
{
    const regulator_ops* ops = rdev->desc->ops;
    regulation_constraints* c = rdev->constraints;
    regulator_state* rstate;
    switch (c->initial_state) {
    case PM_SUSPEND_STANDBY:
        rstate = &c->state_standby;
        break;
    case PM_SUSPEND_MEM:
        rstate = &c->state_mem;
        break;
    case PM_SUSPEND_DISK:
        rstate = &c->state_disk;
        break;
    default:
        return 0;
    }
    if (rstate->enabled != ENABLE_IN_SUSPEND && rstate->enabled != DISABLE_IN_SUSPEND) {
        if (ops->set_suspend_voltage || ops->set_suspend_mode)
            rdev_warn(rdev, "No configuration\n");
        return 0;
    }
    int ret = 0;
    if (rstate->enabled == ENABLE_IN_SUSPEND && ops->set_suspend_enable)
        ret = ops->set_suspend_enable(rdev);
    else if (rstate->enabled == DISABLE_IN_SUSPEND && ops->set_suspend_disable)
        ret = ops->set_suspend_disable(rdev);
    if (ret < 0) {
        rdev_err(rdev, "failed to enabled/disable: %pe\n", ERR_PTR<void>(ret));
        return ret;
    }
    if (ops->set_suspend_voltage && rstate->uV > 0) {
        ret = ops->set_suspend_voltage(rdev, rstate->uV);
        if (ret < 0) {
            rdev_err(rdev, "failed to set voltage: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (ops->set_suspend_mode && rstate->mode > 0) {
        ret = ops->set_suspend_mode(rdev, rstate->mode);
        if (ret < 0) {
            rdev_err(rdev, "failed to set mode: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    return 0;
}

int set_machine_constraints(regulator_dev* rdev)
{
    regulation_constraints* c = rdev->constraints;
    const regulator_ops* ops = rdev->desc->ops;
    int ret;

    // A regulator nothing can switch follows its supply, or is always on.
    if (!rdev->ena_pin && !ops->enable) {
        if (rdev->supply_name && !rdev->supply)
            return -EPROBE_DEFER;
        if (rdev->supply)
            c->always_on = rdev->supply->rdev->constraints->always_on;
        else
            c->always_on = 1;
    }
    if ((c->always_on || c->boot_on) && rdev->supply_name && !rdev->supply)
        return -EPROBE_DEFER;

    ret = machine_constraints_voltage(rdev, c);
    if (ret)
        return ret;
    ret = machine_constraints_current(rdev, c);
    if (ret)
        return ret;
    if (c->ilim_uA && ops->set_input_current_limit) {
        ret = ops->set_input_current_limit(rdev, c->ilim_uA);
        if (ret < 0) {
            rdev_err(rdev, "failed to set input limit: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->initial_state) {
        ret = suspend_set_initial_state(rdev);
        if (ret < 0) {
            rdev_err(rdev, "failed to set suspend state: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->initial_mode) {
        if (!ops->set_mode) {
            rdev_err(rdev, "no set_mode operation\n");
            return -EINVAL;
        }
        ret = ops->set_mode(rdev, c->initial_mode);
        if (ret < 0) {
            rdev_err(rdev, "failed to set initial mode: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    } else if (c->system_load) {
        // The board's own load may ask for another mode from the start.
        drms_uA_update(rdev);
    }
    if ((c->ramp_delay || c->ramp_disable) && ops->set_ramp_delay) {
        ret = ops->set_ramp_delay(rdev, int(c->ramp_delay));
        if (ret < 0) {
            rdev_err(rdev, "failed to set ramp_delay: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->pull_down && ops->set_pull_down) {
        ret = ops->set_pull_down(rdev);
        if (ret < 0) {
            rdev_err(rdev, "failed to set pull down: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->soft_start && ops->set_soft_start) {
        ret = ops->set_soft_start(rdev);
        if (ret < 0) {
            rdev_err(rdev, "failed to set soft start: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->over_current_protection && ops->set_over_current_protection) {
        ret = ops->set_over_current_protection(rdev, c->over_curr_limits.prot, REGULATOR_SEVERITY_PROT, true);
        if (ret < 0) {
            rdev_err(rdev, "failed to set over current protection: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }
    struct {
        bool wanted;
        int (*op)(regulator_dev*, int, int, bool);
        notification_limit* limits;
        const char* unsupported;
        const char* failed;
    } detections[] = {
        {bool(c->over_current_detection), ops->set_over_current_protection, &c->over_curr_limits,
         "over-current limits", "over current limits: "},
        {bool(c->over_voltage_detection), ops->set_over_voltage_protection, &c->over_voltage_limits,
         "over voltage limits", "over voltage limits "},
        {bool(c->under_voltage_detection), ops->set_under_voltage_protection, &c->under_voltage_limits,
         "under voltage limits", "under voltage limits "},
        {bool(c->over_temp_detection), ops->set_thermal_protection, &c->temp_limits, "temperature limits",
         "temperature limits "},
    };
    for (auto& d : detections) {
        if (!d.wanted)
            continue;
        ret = handle_notify_limits(rdev, d.op, d.limits);
        // Each detection stands alone: one the chip lacks only warns.
        if (ret == -EOPNOTSUPP) {
            rdev_warn(rdev, "IC does not support requested %s\n", d.unsupported);
        } else if (ret) {
            rdev_err(rdev, "failed to set %s%pe\n", d.failed, ERR_PTR<void>(ret));
            return ret;
        }
    }
    if (c->active_discharge && ops->set_active_discharge) {
        ret = ops->set_active_discharge(rdev, c->active_discharge == REGULATOR_ACTIVE_DISCHARGE_ENABLE);
        if (ret < 0) {
            rdev_err(rdev, "failed to set active discharge: %pe\n", ERR_PTR<void>(ret));
            return ret;
        }
    }

    if (c->always_on || c->boot_on) {
        bool supply_enabled = false;
        if (rdev->supply && (c->always_on || !regulator_is_enabled(rdev->supply))) {
            ret = regulator_enable(rdev->supply);
            if (ret < 0) {
                regulator_put(rdev->supply);
                rdev->supply = nullptr;
                return ret;
            }
            supply_enabled = true;
        }
        ret = _regulator_do_enable(rdev);
        // -EINVAL: nothing switches it; it is on by nature.
        if (ret < 0 && ret != -EINVAL) {
            rdev_err(rdev, "failed to enable: %pe\n", ERR_PTR<void>(ret));
            if (supply_enabled)
                regulator_disable(rdev->supply);
            return ret;
        }
        if (c->always_on)
            rdev->use_count++;
    } else if (rdev->desc->off_on_delay) {
        rdev->last_off = ktime_get_boottime_ns();
    }

    if (c->min_uV != c->max_uV && !regulator_ops_is_valid(rdev, REGULATOR_CHANGE_VOLTAGE))
        rdev_warn(rdev, "Voltage range but no REGULATOR_CHANGE_VOLTAGE\n");
    return 0;
}

}  // namespace orvek
