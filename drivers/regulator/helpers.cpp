// Register helpers for regulators whose selector is a field of a register.
#include <orvek/bitops.h>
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

}  // namespace orvek
