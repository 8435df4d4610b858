// Conversions between selectors and values of linear ranges.
#include <orvek/errno.h>
#include <orvek/linear_range.h>

namespace orvek {

// Converts between selectors and values, where a range gives min at min_sel and adds step for each
// further selector up to max_sel. Value lookups refuse selectors outside the range, while reverse
// lookups round down, round up or clamp. Where there is a found flag, it tells a value inside the
// range from a clamped one.
unsigned int linear_range_values_in_range(const linear_range* r)
{
    return r ? r->max_sel - r->min_sel + 1 : 0;
}

unsigned int linear_range_values_in_range_array(const linear_range* r, int ranges)
{
    unsigned int sum = 0;
    for (int k = 0; k < ranges; ++k) {
        unsigned int n = linear_range_values_in_range(&r[k]);
        // One empty range, such as min_sel 1 with max_sel 0, makes the whole array count as 0.
        if (!n)
            return 0;
        sum += n;
    }
    return sum;
}

unsigned int linear_range_get_max_value(const linear_range* r)
{
    // With min 800, step 50 and selectors 4 to 10, this is 800 + 6 * 50 = 1100.
    return r->min + (r->max_sel - r->min_sel) * r->step;
}

int linear_range_get_value(const linear_range* r, unsigned int selector, unsigned int* val)
{
    if (r->min_sel > selector || r->max_sel < selector)
        return -EINVAL;
    *val = r->step * (selector - r->min_sel) + r->min;
    return 0;
}

int linear_range_get_value_array(const linear_range* r, int ranges, unsigned int selector, unsigned int* val)
{
    // If ranges overlap, the first one holding the selector wins.
    for (int k = 0; k < ranges; ++k)
        if (r[k].min_sel <= selector && r[k].max_sel >= selector)
            return linear_range_get_value(&r[k], selector, val);
    return -EINVAL;
}

namespace {

unsigned int selector_down(const linear_range* r, unsigned int val)
{
    // Rounds down: in that range 975 gives 175 / 50 + 4 = 7, whose value is 950. A zero step would
    // divide by zero, so it takes min_sel.
    return r->step ? (val - r->min) / r->step + r->min_sel : r->min_sel;
}

}  // namespace

int linear_range_get_selector_low(const linear_range* r, unsigned int val, unsigned int* selector, bool* found)
{
    *found = false;
    if (r->min > val)
        return -EINVAL;
    // Above the range the call succeeds with max_sel, but found stays false.
    if (linear_range_get_max_value(r) < val) {
        *selector = r->max_sel;
        return 0;
    }
    *found = true;
    *selector = selector_down(r, val);
    return 0;
}

// Mirrors the low lookup but rounds up: 975 gives (175 + 49) / 50 + 4 = 8, whose value is 1000.
// With a zero step it picks max_sel.
int linear_range_get_selector_high(const linear_range* r, unsigned int val, unsigned int* selector, bool* found)
{
    *found = false;
    if (linear_range_get_max_value(r) < val)
        return -EINVAL;
    if (r->min > val) {
        *selector = r->min_sel;
        return 0;
    }
    *found = true;
    *selector = r->step ? (val - r->min + r->step - 1) / r->step + r->min_sel : r->max_sel;
    return 0;
}

void linear_range_get_selector_within(const linear_range* r, unsigned int val, unsigned int* selector)
{
    if (r->min > val)
        *selector = r->min_sel;
    else if (linear_range_get_max_value(r) < val)
        *selector = r->max_sel;
    else
        *selector = selector_down(r, val);
}

int linear_range_get_selector_low_array(const linear_range* r, int ranges, unsigned int val, unsigned int* selector,
                                        bool* found)
{
    int ret = -EINVAL;
    // A range starting above val fails without writing the selector, so the clamped result of an
    // earlier range survives.
    for (int k = 0; k < ranges; ++k) {
        if (!linear_range_get_selector_low(&r[k], val, selector, found))
            ret = 0;
        if (*found)
            break;
    }
    return ret;
}

}  // namespace orvek
