// Evenly spaced values behind a run of register selectors.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Maps register selectors to values along a straight line, with conversions both ways for one
// range or an array of them. Selector sel stands for min + (sel - min_sel) * step, so with min
// 500, min_sel 2 and step 100, selector 4 gives 500 + 2 * 100 = 700.
struct linear_range {
    unsigned int min;      // value of min_sel
    unsigned int min_sel;
    unsigned int max_sel;
    unsigned int step;     // 0: every selector gives min
};

ORVEK_C_BEGIN
unsigned int linear_range_values_in_range(const linear_range* r);
unsigned int linear_range_values_in_range_array(const linear_range* r, int ranges);
unsigned int linear_range_get_max_value(const linear_range* r);
int linear_range_get_value(const linear_range* r, unsigned int selector, unsigned int* val);
int linear_range_get_value_array(const linear_range* r, int ranges, unsigned int selector, unsigned int* val);
int linear_range_get_selector_low(const linear_range* r, unsigned int val, unsigned int* selector, bool* found);
int linear_range_get_selector_high(const linear_range* r, unsigned int val, unsigned int* selector, bool* found);
void linear_range_get_selector_within(const linear_range* r, unsigned int val, unsigned int* selector);
// As in the other array forms, r points to the first of `ranges` consecutive records.
int linear_range_get_selector_low_array(const linear_range* r, int ranges, unsigned int val, unsigned int* selector,
                                        bool* found);
ORVEK_C_END

}  // namespace orvek
