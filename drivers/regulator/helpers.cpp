// Register helpers for regulators whose selector is a field of a register.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/linear_range.h>
#include <orvek/regmap.h>

#include "internal.h"

namespace orvek {

int regulator_get_voltage_sel_regmap(regulator_dev* rdev)
{
    unsigned val;
    int ret = regmap_read(rdev->regmap, rdev->desc->vsel_reg, &val);
    if (ret)
        return ret;
    val &= rdev->desc->vsel_mask;
    val >>= __ffs(rdev->desc->vsel_mask);
    return int(val);
}

int regulator_set_voltage_sel_regmap(regulator_dev* rdev, unsigned sel)
{
    sel <<= __ffs(rdev->desc->vsel_mask);
    int ret = regmap_update_bits(rdev->regmap, rdev->desc->vsel_reg, rdev->desc->vsel_mask, sel);
    if (ret)
        return ret;
    // Some parts latch a new selector only on a write of their apply bit.
    if (rdev->desc->apply_bit)
        ret = regmap_update_bits(rdev->regmap, rdev->desc->apply_reg, rdev->desc->apply_bit, rdev->desc->apply_bit);
    return ret;
}

int regulator_desc_list_voltage_linear(const regulator_desc* desc, unsigned selector)
{
    if (selector >= desc->n_voltages)
        return -EINVAL;
    if (selector < desc->linear_min_sel)
        return 0;
    selector -= desc->linear_min_sel;
    return int(desc->min_uV + desc->uV_step * selector);
}

int regulator_list_voltage_linear(regulator_dev* rdev, unsigned selector)
{
    return regulator_desc_list_voltage_linear(rdev->desc, selector);
}

int regulator_map_voltage_linear(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_desc* desc = rdev->desc;
    // A fixed voltage: selector 0 when it is in range.
    if (desc->n_voltages == 1 && desc->uV_step == 0) {
        if (min_uV <= int(desc->min_uV) && int(desc->min_uV) <= max_uV)
            return 0;
        return -EINVAL;
    }
    // Registration refuses a step of 0 with several voltages.
    if (!desc->uV_step)
        return -EINVAL;
    if (min_uV < int(desc->min_uV))
        min_uV = int(desc->min_uV);
    int ret = int(DIV_ROUND_UP(unsigned(min_uV) - desc->min_uV, desc->uV_step));
    if (ret < 0)
        return ret;
    ret += int(desc->linear_min_sel);
    int voltage = rdev->desc->ops->list_voltage(rdev, unsigned(ret));
    if (voltage < min_uV || voltage > max_uV)
        return -EINVAL;
    return ret;
}

int regulator_desc_list_voltage_linear_range(const regulator_desc* desc, unsigned selector)
{
    unsigned val;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    int ret = linear_range_get_value_array(desc->linear_ranges, desc->n_linear_ranges, selector, &val);
    if (ret)
        return ret;
    return int(val);
}

int regulator_list_voltage_linear_range(regulator_dev* rdev, unsigned selector)
{
    return regulator_desc_list_voltage_linear_range(rdev->desc, selector);
}

int regulator_map_voltage_linear_range(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_desc* desc = rdev->desc;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        unsigned sel;
        bool found;
        int ret = linear_range_get_selector_high(&desc->linear_ranges[i], unsigned(min_uV), &sel, &found);
        if (ret)
            continue;
        int voltage = desc->ops->list_voltage(rdev, sel);
        if (voltage >= min_uV && voltage <= max_uV)
            return int(sel);
    }
    return -EINVAL;
}

int regulator_list_voltage_pickable_linear_range(regulator_dev* rdev, unsigned selector)
{
    const regulator_desc* desc = rdev->desc;
    unsigned all_sels = 0;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        const linear_range* r = &desc->linear_ranges[i];
        unsigned sel_indexes = r->max_sel - r->min_sel;
        if (all_sels + sel_indexes >= selector) {
            selector -= all_sels;
            return int(r->min + r->step * selector);
        }
        all_sels += sel_indexes + 1;
    }
    return -EINVAL;
}

int regulator_map_voltage_pickable_linear_range(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_desc* desc = rdev->desc;
    unsigned selector = 0;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        const linear_range* r = &desc->linear_ranges[i];
        int linear_max_uV = int(r->min + r->step * (r->max_sel - r->min_sel));
        if (!(min_uV <= linear_max_uV && max_uV >= int(r->min))) {
            selector += r->max_sel - r->min_sel + 1;
            continue;
        }
        unsigned sel;
        bool found;
        int ret = linear_range_get_selector_high(r, unsigned(min_uV), &sel, &found);
        if (ret) {
            selector += r->max_sel - r->min_sel + 1;
            continue;
        }
        int ret_sel = int(selector + sel - r->min_sel);
        int voltage = desc->ops->list_voltage(rdev, unsigned(ret_sel));
        if (voltage >= min_uV && voltage <= max_uV)
            return ret_sel;
        selector += r->max_sel - r->min_sel + 1;
    }
    return -EINVAL;
}

int regulator_list_voltage_table(regulator_dev* rdev, unsigned selector)
{
    if (!rdev->desc->volt_table)
        return -EINVAL;
    if (selector >= rdev->desc->n_voltages)
        return -EINVAL;
    if (selector < rdev->desc->linear_min_sel)
        return 0;
    return int(rdev->desc->volt_table[selector]);
}

int regulator_map_voltage_ascend(regulator_dev* rdev, int min_uV, int max_uV)
{
    for (unsigned i = 0; i < rdev->desc->n_voltages; ++i) {
        int ret = rdev->desc->ops->list_voltage(rdev, i);
        if (ret < 0)
            continue;
        if (ret > max_uV)
            break;
        if (ret >= min_uV && ret <= max_uV)
            return int(i);
    }
    return -EINVAL;
}

int regulator_is_enabled_regmap(regulator_dev* rdev)
{
    unsigned val;
    int ret = regmap_read(rdev->regmap, rdev->desc->enable_reg, &val);
    if (ret != 0)
        return ret;
    val &= rdev->desc->enable_mask;
    if (rdev->desc->enable_is_inverted) {
        if (rdev->desc->enable_val)
            return val != rdev->desc->enable_val;
        return val == 0;
    }
    if (rdev->desc->enable_val)
        return val == rdev->desc->enable_val;
    return val != 0;
}

int regulator_enable_regmap(regulator_dev* rdev)
{
    unsigned val;
    if (rdev->desc->enable_is_inverted)
        val = rdev->desc->disable_val;
    else
        val = rdev->desc->enable_val ? rdev->desc->enable_val : rdev->desc->enable_mask;
    return regmap_update_bits(rdev->regmap, rdev->desc->enable_reg, rdev->desc->enable_mask, val);
}

int regulator_disable_regmap(regulator_dev* rdev)
{
    unsigned val;
    if (rdev->desc->enable_is_inverted)
        val = rdev->desc->enable_val ? rdev->desc->enable_val : rdev->desc->enable_mask;
    else
        val = rdev->desc->disable_val;
    return regmap_update_bits(rdev->regmap, rdev->desc->enable_reg, rdev->desc->enable_mask, val);
}

}  // namespace orvek
