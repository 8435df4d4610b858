// Reading and driving many lines at once. An array that came from one chip
// in one piece (line i is element i) carries a gpio_array_info, and its lines
// are served by one get_multiple or set_multiple call on that chip (the
// fast path). The other elements go in runs of consecutive elements of one
// chip, one chip call per run: [A3, B0, A4] makes three calls.
//
// Mask and value bitmaps of chips of up to FASTPATH_NGPIO lines live on the
// stack; larger chips get them allocated (atomically for the atomic forms).
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/find.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// A chip's mask and value bitmaps for one run.
class chip_bitmaps {
public:
    // Both maps span the chip's full line count, so a hardware line number indexes them directly.
    // If either allocation fails, whatever was obtained is released and both pointers end null, so
    // callers must test ok() before they use mask() or bits().
    chip_bitmaps(const gpio_chip* gc, bool can_sleep)
    {
        if (gc->ngpio <= FASTPATH_NGPIO) {
            mask_ = stack_mask_;
            bits_ = stack_bits_;
        } else {
            gfp_t gfp = can_sleep ? GFP_KERNEL : GFP_ATOMIC;
            mask_ = bitmap_alloc(gc->ngpio, gfp);
            bits_ = bitmap_alloc(gc->ngpio, gfp);
            if (!mask_ || !bits_) {
                free();
                return;
            }
        }
        // A stray mask bit would touch a line outside the run, so both maps must start empty;
        // callers then only add bits.
        bitmap_zero(mask_, gc->ngpio);
        bitmap_zero(bits_, gc->ngpio);
    }
    ~chip_bitmaps() { free(); }
    // A copy would hold pointers into the source object's own arrays, or free the same allocation
    // twice.
    chip_bitmaps(const chip_bitmaps&) = delete;
    chip_bitmaps& operator=(const chip_bitmaps&) = delete;
    bool ok() const { return mask_ && bits_; }
    unsigned long* mask() { return mask_; }
    unsigned long* bits() { return bits_; }

private:
    void free()
    {
        // Comparing with the built-in arrays tells where a map came from; only an allocated one
        // may go to bitmap_free.
        if (mask_ != stack_mask_)
            bitmap_free(mask_);
        if (bits_ != stack_bits_)
            bitmap_free(bits_);
        mask_ = bits_ = nullptr;
    }
    unsigned long stack_mask_[BITS_TO_LONGS(FASTPATH_NGPIO)];
    unsigned long stack_bits_[BITS_TO_LONGS(FASTPATH_NGPIO)];
    unsigned long* mask_ = nullptr;
    unsigned long* bits_ = nullptr;
};

// Reads the masked lines with get_multiple, or one get per line.
int gpio_chip_get_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    // The chip's own callback is preferred even for a single line, and its result is passed on
    // unchanged, errors included.
    if (gc->get_multiple)
        return gc->get_multiple(gc, mask, bits);
    if (!gc->get)
        return -EIO;
    unsigned i;
    for_each_set_bit(i, mask, gc->ngpio) {
        // A failing line ends the loop at once; the bits of the lines before it are already
        // stored.
        int value = gc->get(gc, i);
        if (value < 0)
            return value;
        gpio_assign_bit(i, bits, value);
    }
    return 0;
}

// Has no result to return, so a chip with neither callback ignores the request and the caller
// still reports success. The read counterpart answers -EIO in that case.
void gpio_chip_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    if (gc->set_multiple) {
        gc->set_multiple(gc, mask, bits);
        return;
    }
    if (!gc->set)
        return;
    unsigned i;
    for_each_set_bit(i, mask, gc->ngpio)
        gc->set(gc, i, test_bit(i, bits));
}

// The info serves this array: it describes exactly these descriptors, lies
// right behind them, and its chip is still the lines' chip.
gpio_array_info* qualifying_info(unsigned array_size, gpio_desc** desc_array, gpio_array_info* info)
{
    // The array may be a prefix of what the info describes: an info of size 8 serves a call for
    // the first 5 elements, but not one for 9.
    if (!info || info->desc != desc_array || array_size > info->size)
        return nullptr;
    // With size 8 the info must sit at &desc_array[8]. A copy of it stored elsewhere fails here
    // even if its desc pointer matches.
    if (static_cast<void*>(info) != static_cast<void*>(desc_array + info->size))
        return nullptr;
    // The size test comes first so that element 0 of an empty array is not read. Element 0 alone
    // is compared with the info's chip.
    if (!array_size || IS_ERR_OR_NULL(desc_array[0]) || !desc_array[0]->gdev ||
        desc_array[0]->gdev->chip != info->chip)
        return nullptr;
    return info;
}

// Folds a null element, an error pointer, a descriptor without a device and a device without a
// chip into null. The loops below skip such elements instead of failing the call.
gpio_chip* element_chip(gpio_desc** desc_array, unsigned i)
{
    gpio_desc* desc = desc_array[i];
    return IS_ERR_OR_NULL(desc) || !desc->gdev ? nullptr : desc->gdev->chip;
}

// The next element not served by the fast path's mask.
unsigned next_slow(const unsigned long* fast_mask, unsigned array_size, unsigned i)
{
    // With bits 0, 1 and 3 of a five-element mask set, the step from 2 goes to 4, and the step
    // from 4 gives 5, the array size, which ends the caller's loop.
    return fast_mask ? unsigned(find_next_zero_bit(fast_mask, array_size, i + 1)) : i + 1;
}

}  // namespace

// Result bits are numbered by array position, not by hardware line. The first error is returned,
// and bits stored before it stay. An element without a chip on the slow path leaves its bit in
// value_bitmap untouched.
int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc** desc_array,
                                  gpio_array_info* array_info, unsigned long* value_bitmap)
{
    unsigned i = 0;
    array_info = qualifying_info(array_size, desc_array, array_info);
    if (array_info) {
        // This only warns; the chip is still called.
        if (!can_sleep)
            WARN_ON(array_info->chip->can_sleep);
        int ret = gpio_chip_get_multiple(array_info->chip, array_info->get_mask, value_bitmap);
        if (ret)
            return ret;
        // The XOR flips just the lines in the invert mask: values 0110 with mask 0011 become 0101.
        // Raw reads skip it.
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
            bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
        // The slow loop starts at the first element the mask leaves out: mask 1011 over four
        // elements gives 2.
        i = unsigned(find_first_zero_bit(array_info->get_mask, array_size));
        if (i == array_size)
            return 0;
    }
    const unsigned long* fast = array_info ? array_info->get_mask : nullptr;
    while (i < array_size) {
        gpio_chip* gc = element_chip(desc_array, i);
        if (!gc) {
            i = next_slow(fast, array_size, i);
            continue;
        }
        // Built anew for each run, since its size depends on the chip, and released at the end of
        // the pass.
        chip_bitmaps maps(gc, can_sleep);
        if (!maps.ok())
            return -ENOMEM;
        if (!can_sleep)
            WARN_ON(gc->can_sleep);
        // The first element is known to belong to gc, so the loop body runs before the chip test.
        // Elements already served by the fast path are stepped over and do not end the run.
        unsigned first = i;
        do {
            __set_bit(gpio_chip_hwgpio(desc_array[i]), maps.mask());
            i = next_slow(fast, array_size, i);
        } while (i < array_size && element_chip(desc_array, i) == gc);
        int ret = gpio_chip_get_multiple(gc, maps.mask(), maps.bits());
        if (ret)
            return ret;
        for (unsigned j = first; j < i; j = next_slow(fast, i, j)) {
            const gpio_desc* desc = desc_array[j];
            bool value = test_bit(gpio_chip_hwgpio(desc), maps.bits());
            if (!raw && desc_test(desc, DESC_ACTIVE_LOW))
                value = !value;
            gpio_assign_bit(j, value_bitmap, value);
        }
    }
    return 0;
}

// Drives the fast-path lines first, then the remaining runs in array order. An -ENOMEM in a later
// run leaves the earlier ones already driven. On the fast path the inversion is done in
// value_bitmap itself, so the caller's bitmap may come back changed.
int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc** desc_array,
                                  gpio_array_info* array_info, unsigned long* value_bitmap)
{
    unsigned i = 0;
    array_info = qualifying_info(array_size, desc_array, array_info);
    if (array_info) {
        if (!can_sleep)
            WARN_ON(array_info->chip->can_sleep);
        if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
            bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
        gpio_chip_set_multiple(array_info->chip, array_info->set_mask, value_bitmap);
        i = unsigned(find_first_zero_bit(array_info->set_mask, array_size));
        if (i == array_size)
            return 0;
    }
    const unsigned long* fast = array_info ? array_info->set_mask : nullptr;
    while (i < array_size) {
        gpio_chip* gc = element_chip(desc_array, i);
        if (!gc) {
            i = next_slow(fast, array_size, i);
            continue;
        }
        chip_bitmaps maps(gc, can_sleep);
        if (!maps.ok())
            return -ENOMEM;
        if (!can_sleep)
            WARN_ON(gc->can_sleep);
        unsigned count = 0;
        do {
            gpio_desc* desc = desc_array[i];
            unsigned hwgpio = gpio_chip_hwgpio(desc);
            bool value = test_bit(i, value_bitmap);
            // Lines of the fast path's invert mask were inverted above.
            if (!raw && !(array_info && test_bit(i, array_info->invert_mask)) && desc_test(desc, DESC_ACTIVE_LOW))
                value = !value;
            // These lines are committed one by one while the run is being collected, so they
            // change before the run's batched lines do. A raw write ignores both flags and batches
            // every line.
            if (!raw && desc_test(desc, DESC_OPEN_DRAIN)) {
                gpio_set_open_drain_value_commit(desc, value);
            } else if (!raw && desc_test(desc, DESC_OPEN_SOURCE)) {
                gpio_set_open_source_value_commit(desc, value);
            } else {
                __set_bit(hwgpio, maps.mask());
                gpio_assign_bit(hwgpio, maps.bits(), value);
                count++;
            }
            i = next_slow(fast, array_size, i);
        } while (i < array_size && element_chip(desc_array, i) == gc);
        // A run made up wholly of open-drain or open-source lines leaves the mask empty, and the
        // chip call is skipped.
        if (count)
            gpio_chip_set_multiple(gc, maps.mask(), maps.bits());
    }
    return 0;
}

// This and the seven functions below differ in direction and in the raw and can_sleep arguments.
// Raw passes physical levels, with no active-low handling. The null test is needed because the
// core indexes desc_array without checking it.
int gpiod_get_raw_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                              unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_get_array_value_complex(true, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_get_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                          unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_get_array_value_complex(false, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_get_raw_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array,
                                       gpio_array_info* array_info, unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_get_array_value_complex(true, true, array_size, desc_array, array_info, value_bitmap);
}

// Logical values with sleeping allowed, so bitmaps for a large chip may be allocated with
// GFP_KERNEL.
int gpiod_get_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                                   unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_get_array_value_complex(false, true, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_raw_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                              unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_set_array_value_complex(true, false, array_size, desc_array, array_info, value_bitmap);
}

// Logical values from a context that may not sleep; active-low, open-drain and open-source
// settings are honoured.
int gpiod_set_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                          unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_set_array_value_complex(false, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array,
                                       gpio_array_info* array_info, unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_set_array_value_complex(true, true, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                                   unsigned long* value_bitmap)
{
    if (!desc_array)
        return -EINVAL;
    return gpiod_set_array_value_complex(false, true, array_size, desc_array, array_info, value_bitmap);
}

}  // namespace orvek
