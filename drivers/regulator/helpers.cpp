// Register helpers for regulators whose selector is a field of a register.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/linear_range.h>
#include <orvek/regmap.h>

#include "internal.h"

namespace orvek {

// Provides ready-made regulator operations driven by the fields of regulator_desc. The list
// functions turn a selector into a voltage, the map functions turn a voltage window into a
// selector, and the regmap functions move selectors and on/off states in and out of register
// fields. Pickable layouts number the values of several ranges in one running sequence, and their
// list, map, get and set functions must agree on it. Where a value is shifted, the mask must be
// non-zero, since its lowest set bit gives the shift. Errors from regmap are passed back to the
// caller.
int regulator_get_voltage_sel_regmap(regulator_dev* rdev)
{
    unsigned val;
    int ret = regmap_read(rdev->regmap, rdev->desc->vsel_reg, &val);
    if (ret)
        return ret;
    val &= rdev->desc->vsel_mask;
    // Moves the field down to bit 0: with mask 0x1c, a register value of 0x14 gives selector 5.
    val >>= __ffs(rdev->desc->vsel_mask);
    return int(val);
}

// The apply bit is written only after the selector write succeeded, so a failed write never
// triggers a latch.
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

// Selectors below linear_min_sel list as 0 and the steps count from there. With min_uV 800000,
// uV_step 12500 and linear_min_sel 2, selector 6 gives 800000 + 4 * 12500 = 850000.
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

// Finds the lowest selector that reaches min_uV, then checks it against max_uV. With a base of
// 800000, steps of 12500 and linear_min_sel 2, a minimum of 810000 rounds up to one step, so
// selector 3 at 812500; a maximum of 812000 would then give -EINVAL.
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
    // Raised to the lowest voltage, since the unsigned subtraction below would wrap for a smaller
    // request.
    if (min_uV < int(desc->min_uV))
        min_uV = int(desc->min_uV);
    int ret = int(DIV_ROUND_UP(unsigned(min_uV) - desc->min_uV, desc->uV_step));
    if (ret < 0)
        return ret;
    ret += int(desc->linear_min_sel);
    // The rounding knows neither n_voltages nor max_uV. With the linear list function, a selector
    // past the end lists as a negative error and fails the check against min_uV.
    int voltage = rdev->desc->ops->list_voltage(rdev, unsigned(ret));
    if (voltage < min_uV || voltage > max_uV)
        return -EINVAL;
    return ret;
}

// Selectors here are the ones written in the ranges themselves, unlike the running numbers of the
// pickable variant.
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

// Tries the ranges in table order and returns the first selector that lists inside the window, so
// for overlapping ranges the order of the table decides.
int regulator_map_voltage_linear_range(regulator_dev* rdev, int min_uV, int max_uV)
{
    const regulator_desc* desc = rdev->desc;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        unsigned sel;
        bool found;
        // An error means that the whole range lies below min_uV. found is not tested: it is false
        // when the range starts above min_uV, and its lowest value may still fit under max_uV.
        int ret = linear_range_get_selector_high(&desc->linear_ranges[i], unsigned(min_uV), &sel, &found);
        if (ret)
            continue;
        int voltage = desc->ops->list_voltage(rdev, sel);
        if (voltage >= min_uV && voltage <= max_uV)
            return int(sel);
    }
    return -EINVAL;
}

// Walks the ranges, counting off their values. With ranges of 4 and 8 values, selector 6 falls in
// the second at offset 2 and gives its min plus 2 steps.
int regulator_list_voltage_pickable_linear_range(regulator_dev* rdev, unsigned selector)
{
    const regulator_desc* desc = rdev->desc;
    unsigned all_sels = 0;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        const linear_range* r = &desc->linear_ranges[i];
        unsigned sel_indexes = r->max_sel - r->min_sel;
        // sel_indexes is the offset of the last value, one less than the number of values; hence
        // the >= here and the + 1 below.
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
    // Counts the values of the ranges already passed. Each path that moves on to the next range
    // must add to it, or later results would name the wrong voltage.
    unsigned selector = 0;
    if (!desc->n_linear_ranges)
        return -EINVAL;
    for (int i = 0; i < desc->n_linear_ranges; ++i) {
        const linear_range* r = &desc->linear_ranges[i];
        int linear_max_uV = int(r->min + r->step * (r->max_sel - r->min_sel));
        // Skips a range that has no overlap with the window, but still counts its values.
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
        // Converts from the range's own numbering to the running one: after 4 earlier values, sel
        // 3 with min_sel 1 becomes 4 + 3 - 1 = 6.
        int ret_sel = int(selector + sel - r->min_sel);
        int voltage = desc->ops->list_voltage(rdev, unsigned(ret_sel));
        if (voltage >= min_uV && voltage <= max_uV)
            return ret_sel;
        // A range can overlap the window and still have no step inside it, so the search goes on
        // with the next.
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
    // The table is indexed by the raw selector, so it needs places for the entries below
    // linear_min_sel too.
    return int(rdev->desc->volt_table[selector]);
}

// Relies on voltages that rise with the selector, since it stops at the first one above max_uV.
// Selectors that list as an error are skipped, not treated as the end.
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

// Returns 1, 0 or a negative error. With an enable_val the field must equal it exactly; without
// one any set bit of the mask counts. Inversion flips the answer: with mask 0x3 and enable_val
// 0x2, a field of 0x3 reads as off, or as on when inverted.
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

// An inverted regulator is switched on by writing disable_val. With mask 0x1, no enable_val and a
// disable_val of 0, this writes 1 normally and 0 when inverted.
int regulator_enable_regmap(regulator_dev* rdev)
{
    unsigned val;
    if (rdev->desc->enable_is_inverted)
        val = rdev->desc->disable_val;
    else
        val = rdev->desc->enable_val ? rdev->desc->enable_val : rdev->desc->enable_mask;
    return regmap_update_bits(rdev->regmap, rdev->desc->enable_reg, rdev->desc->enable_mask, val);
}

// Mirror image of regulator_enable_regmap. An enable_val of 0 counts as not set and stands for the
// full mask.
int regulator_disable_regmap(regulator_dev* rdev)
{
    unsigned val;
    if (rdev->desc->enable_is_inverted)
        val = rdev->desc->enable_val ? rdev->desc->enable_val : rdev->desc->enable_mask;
    else
        val = rdev->desc->disable_val;
    return regmap_update_bits(rdev->regmap, rdev->desc->enable_reg, rdev->desc->enable_mask, val);
}

// Reverses to_field for values that fit the mask: with mask 0x70, 5 becomes 0x50 and 0x50 becomes
// 5 again.
static int field_of(unsigned val, unsigned mask) { return int((val & mask) >> __ffs(mask)); }
// Bits that do not fit the mask are cut off, so they cannot spill into neighbouring fields.
static unsigned to_field(unsigned val, unsigned mask) { return (val << __ffs(mask)) & mask; }

// Reads the range field and the selector field and joins them into one running selector, the
// reverse of regulator_set_voltage_sel_pickable_regmap.
int regulator_get_voltage_sel_pickable_regmap(regulator_dev* rdev)
{
    const regulator_desc* desc = rdev->desc;
    if (!desc->linear_ranges || !desc->linear_range_selectors_bitfield)
        return -EINVAL;
    unsigned val, r_val;
    int ret = regmap_read(rdev->regmap, desc->vsel_reg, &val);
    if (ret != 0)
        return ret;
    ret = regmap_read(rdev->regmap, desc->vsel_range_reg, &r_val);
    if (ret != 0)
        return ret;
    val = unsigned(field_of(val, desc->vsel_mask));
    r_val &= desc->vsel_range_mask;
    int range;
    // The table holds range values counted from bit 0, while r_val is still in its register
    // position, so each entry is shifted before the comparison.
    for (range = 0; range < desc->n_linear_ranges; ++range)
        if (to_field(desc->linear_range_selectors_bitfield[range], desc->vsel_range_mask) == r_val)
            break;
    if (range == desc->n_linear_ranges)
        return -EINVAL;
    // Selectors number the values of all ranges one after the other.
    unsigned base = 0;
    for (int i = 0; i < range; ++i)
        base += linear_range_values_in_range(&desc->linear_ranges[i]);
    // With 4 values in the ranges before it, a field of 3 and a min_sel of 1 give 4 + 3 - 1 = 6.
    return int(base + val - desc->linear_ranges[range].min_sel);
}

int regulator_set_voltage_sel_pickable_regmap(regulator_dev* rdev, unsigned sel)
{
    const regulator_desc* desc = rdev->desc;
    int range;
    unsigned voltages_in_range = 0;
    // Takes off the values of each range until the rest falls inside one. With ranges of 4 and 8
    // values, selector 6 leaves 2 in the second range; a selector past the last range ends in
    // -EINVAL.
    for (range = 0; range < desc->n_linear_ranges; ++range) {
        voltages_in_range = linear_range_values_in_range(&desc->linear_ranges[range]);
        if (sel < voltages_in_range)
            break;
        sel -= voltages_in_range;
    }
    if (range == desc->n_linear_ranges)
        return -EINVAL;
    sel = to_field(sel + desc->linear_ranges[range].min_sel, desc->vsel_mask);
    unsigned range_val = to_field(desc->linear_range_selectors_bitfield[range], desc->vsel_range_mask);
    int ret;
    // With both fields in one register, a single update changes range and selector together, with
    // no mixed setting in between.
    if (desc->vsel_reg == desc->vsel_range_reg) {
        ret = regmap_update_bits(rdev->regmap, desc->vsel_reg, desc->vsel_range_mask | desc->vsel_mask,
                                 sel | range_val);
    } else {
        bool range_updated = false;
        unsigned old;
        ret = regmap_read(rdev->regmap, desc->vsel_range_reg, &old);
        if (ret)
            return ret;
        // Matters when the range moves but the selector stays the same: regmap_update_bits would
        // skip that unchanged selector write, while regmap_write_bits performs it anyway.
        range_updated = (old & desc->vsel_range_mask) != range_val;
        ret = regmap_update_bits(rdev->regmap, desc->vsel_range_reg, desc->vsel_range_mask, range_val);
        if (ret)
            return ret;
        // Some parts latch a new range only with a selector write.
        if (desc->range_applied_by_vsel && range_updated)
            ret = regmap_write_bits(rdev->regmap, desc->vsel_reg, desc->vsel_mask, sel);
        else
            ret = regmap_update_bits(rdev->regmap, desc->vsel_reg, desc->vsel_mask, sel);
    }
    if (ret)
        return ret;
    if (desc->apply_bit)
        ret = regmap_update_bits(rdev->regmap, desc->apply_reg, desc->apply_bit, desc->apply_bit);
    return ret;
}

// A bypass_val_on of 0 stands for the full mask. The comparison is exact, so a field with only
// some of its bits set reads as not bypassed.
int regulator_get_bypass_regmap(regulator_dev* rdev, bool* enable)
{
    unsigned val;
    unsigned val_on = rdev->desc->bypass_val_on ? rdev->desc->bypass_val_on : rdev->desc->bypass_mask;
    int ret = regmap_read(rdev->regmap, rdev->desc->bypass_reg, &val);
    if (ret != 0)
        return ret;
    *enable = (val & rdev->desc->bypass_mask) == val_on;
    return 0;
}

int regulator_set_bypass_regmap(regulator_dev* rdev, bool enable)
{
    unsigned val;
    if (enable)
        val = rdev->desc->bypass_val_on ? rdev->desc->bypass_val_on : rdev->desc->bypass_mask;
    else
        val = rdev->desc->bypass_val_off;
    return regmap_update_bits(rdev->regmap, rdev->desc->bypass_reg, rdev->desc->bypass_mask, val);
}

// Without a soft_start_val_on the whole mask is set.
int regulator_set_soft_start_regmap(regulator_dev* rdev)
{
    unsigned val = rdev->desc->soft_start_val_on ? rdev->desc->soft_start_val_on : rdev->desc->soft_start_mask;
    return regmap_update_bits(rdev->regmap, rdev->desc->soft_start_reg, rdev->desc->soft_start_mask, val);
}

// Uses the same fallback to the full mask as the soft start.
int regulator_set_pull_down_regmap(regulator_dev* rdev)
{
    unsigned val = rdev->desc->pull_down_val_on ? rdev->desc->pull_down_val_on : rdev->desc->pull_down_mask;
    return regmap_update_bits(rdev->regmap, rdev->desc->pull_down_reg, rdev->desc->pull_down_mask, val);
}

// There is no fallback to the mask here: both values are written as the descriptor gives them.
int regulator_set_active_discharge_regmap(regulator_dev* rdev, bool enable)
{
    unsigned val = enable ? rdev->desc->active_discharge_on : rdev->desc->active_discharge_off;
    return regmap_update_bits(rdev->regmap, rdev->desc->active_discharge_reg, rdev->desc->active_discharge_mask,
                              val);
}

// Picks the highest limit inside the window and writes its table index. With limits 100000, 200000
// and 300000 and a window of 150000 to 350000, index 2 is written.
int regulator_set_current_limit_regmap(regulator_dev* rdev, int min_uA, int max_uA)
{
    unsigned n_currents = rdev->desc->n_current_limits;
    const unsigned* curr_table = rdev->desc->curr_table;
    if (n_currents == 0 || !curr_table)
        return -EINVAL;
    int sel = -1;
    // The highest limit in range: from the top of an ascending table.
    bool ascend = curr_table[n_currents - 1] > curr_table[0];
    for (unsigned k = 0; k < n_currents; ++k) {
        // Goes through the table from its high end in either direction, so it must be sorted one
        // way or the other for the first hit to be the highest.
        unsigned i = ascend ? n_currents - k - 1 : k;
        if (min_uA <= int(curr_table[i]) && int(curr_table[i]) <= max_uA) {
            sel = int(i);
            break;
        }
    }
    if (sel < 0)
        return -EINVAL;
    return regmap_update_bits(rdev->regmap, rdev->desc->csel_reg, rdev->desc->csel_mask,
                              to_field(unsigned(sel), rdev->desc->csel_mask));
}

int regulator_get_current_limit_regmap(regulator_dev* rdev)
{
    unsigned val;
    int ret = regmap_read(rdev->regmap, rdev->desc->csel_reg, &val);
    if (ret != 0)
        return ret;
    unsigned index = unsigned(field_of(val, rdev->desc->csel_mask));
    // The field can hold more values than the table has entries, so the index is checked before
    // use.
    if (!rdev->desc->curr_table || index >= rdev->desc->n_current_limits)
        return -EINVAL;
    return int(rdev->desc->curr_table[index]);
}

// Finds the smallest entry that is at least target; the table may be unsorted but needs one entry.
// If all are smaller, it returns -EINVAL and still sets sel to the largest. For entries 10, 40,
// 20, a target of 15 gives index 2, and 50 gives -EINVAL with index 1.
int regulator_find_closest_bigger(unsigned target, const unsigned* table, unsigned num_sel, unsigned* sel)
{
    unsigned max = table[0], s = 0, maxsel = 0;
    bool found = false;
    for (unsigned i = 0; i < num_sel; ++i) {
        if (table[i] > max) {
            max = table[i];
            maxsel = i;
        }
        if (table[i] >= target) {
            // table[s] is compared only once a match exists, so neither subtraction can wrap below
            // zero.
            if (!found || table[i] - target < table[s] - target) {
                s = i;
                found = true;
            }
            if (table[i] == target)
                break;
        }
    }
    if (!found) {
        *sel = maxsel;
        return -EINVAL;
    }
    *sel = s;
    return 0;
}

int regulator_set_ramp_delay_regmap(regulator_dev* rdev, int ramp_delay)
{
    if (WARN_ON(!rdev->desc->n_ramp_values || !rdev->desc->ramp_delay_table))
        return -EINVAL;
    unsigned sel;
    int ret = regulator_find_closest_bigger(unsigned(ramp_delay), rdev->desc->ramp_delay_table,
                                            rdev->desc->n_ramp_values, &sel);
    // Not fatal: sel then names the largest entry, which is written after the warning.
    if (ret) {
        dev_warn(&rdev->dev, "Can't set ramp-delay %u, setting %u\n", unsigned(ramp_delay),
                 rdev->desc->ramp_delay_table[sel]);
    }
    return regmap_update_bits(rdev->regmap, rdev->desc->ramp_reg, rdev->desc->ramp_mask,
                              to_field(sel, rdev->desc->ramp_mask));
}

// Fills in only the supply names and stores the pointers, so the strings must outlive their use in
// consumers.
void regulator_bulk_set_supply_names(regulator_bulk_data* consumers, const char* const* supply_names,
                                     unsigned num_supplies)
{
    for (unsigned i = 0; i < num_supplies; ++i)
        consumers[i].supply = supply_names[i];
}

// Compares the regulators behind the handles, so two separate handles to one regulator count as
// equal.
bool regulator_is_equal(regulator* reg1, regulator* reg2) { return reg1->rdev == reg2->rdev; }

EXPORT_SYMBOL(regulator_bulk_set_supply_names);
EXPORT_SYMBOL(regulator_desc_list_voltage_linear);
EXPORT_SYMBOL(regulator_desc_list_voltage_linear_range);
EXPORT_SYMBOL(regulator_disable_regmap);
EXPORT_SYMBOL(regulator_enable_regmap);
EXPORT_SYMBOL(regulator_find_closest_bigger);
EXPORT_SYMBOL(regulator_get_bypass_regmap);
EXPORT_SYMBOL(regulator_get_current_limit_regmap);
EXPORT_SYMBOL(regulator_get_voltage_sel_pickable_regmap);
EXPORT_SYMBOL(regulator_get_voltage_sel_regmap);
EXPORT_SYMBOL(regulator_is_enabled_regmap);
EXPORT_SYMBOL(regulator_is_equal);
EXPORT_SYMBOL(regulator_list_voltage_linear);
EXPORT_SYMBOL(regulator_list_voltage_linear_range);
EXPORT_SYMBOL(regulator_list_voltage_pickable_linear_range);
EXPORT_SYMBOL(regulator_list_voltage_table);
EXPORT_SYMBOL(regulator_map_voltage_ascend);
EXPORT_SYMBOL(regulator_map_voltage_linear);
EXPORT_SYMBOL(regulator_map_voltage_linear_range);
EXPORT_SYMBOL(regulator_map_voltage_pickable_linear_range);
EXPORT_SYMBOL(regulator_set_active_discharge_regmap);
EXPORT_SYMBOL(regulator_set_bypass_regmap);
EXPORT_SYMBOL(regulator_set_current_limit_regmap);
EXPORT_SYMBOL(regulator_set_pull_down_regmap);
EXPORT_SYMBOL(regulator_set_ramp_delay_regmap);
EXPORT_SYMBOL(regulator_set_soft_start_regmap);
EXPORT_SYMBOL(regulator_set_voltage_sel_pickable_regmap);
EXPORT_SYMBOL(regulator_set_voltage_sel_regmap);

}  // namespace orvek
