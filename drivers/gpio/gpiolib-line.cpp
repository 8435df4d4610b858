// The consumer operations on one line: request and free, direction with the
// open-drain and open-source emulation, values, pin configuration and the
// queries. Every operation first validates its descriptor (gpiod_validate).
//
// Request and free change the requested bit and the label under gpio_lock;
// the chip's request, free and get_direction run with it dropped, since
// they may sleep. Value and direction operations take no lock: they rely on
// the atomic flag bits and on the provider's own locking.
#include "gpiolib.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include <initializer_list>

namespace orvek {

namespace {

// The chip of a line whose descriptor passed validation.
gpio_chip* desc_chip(const gpio_desc* desc) { return desc->gdev->chip; }

// Only swaps the pointer. The old label is not freed, so callers deal with it themselves before or
// after the call.
void desc_set_label(gpio_desc* desc, const char* label) { desc->label = label; }

// The atomic calls record a warning on a chip whose operations sleep.
void warn_if_sleeps(const gpio_chip* gc) { WARN_ON(gc->can_sleep); }

// -ENOTSUPP stands for a chip without the operation, which the optional variant below counts as
// success while other callers see it.
int gpio_do_set_config(gpio_chip* gc, unsigned offset, unsigned long config)
{
    if (!gc->set_config)
        return -ENOTSUPP;
    return gc->set_config(gc, offset, config);
}

int gpio_set_config_with_argument(gpio_desc* desc, pin_config_param mode, u32 argument)
{
    return gpio_do_set_config(desc_chip(desc), gpio_chip_hwgpio(desc), pin_config_pack(mode, argument));
}

// A configuration the chip may not support: -ENOTSUPP counts as success.
int gpio_set_config_with_argument_optional(gpio_desc* desc, pin_config_param mode, u32 argument)
{
    int ret = gpio_set_config_with_argument(desc, mode, argument);
    return ret == -ENOTSUPP ? 0 : ret;
}

int gpio_set_config(gpio_desc* desc, pin_config_param mode)
{
    return gpio_set_config_with_argument(desc, mode, 0);
}

// The bias the flags ask for, sent to the chip.
int gpio_set_bias(gpio_desc* desc)
{
    pin_config_param bias;
    u32 arg = 1;
    // The first matching flag wins: disabled, then pull-up, then pull-down. A pull-up line sends
    // PIN_BIAS_PULL_UP with argument 1, a disabled bias sends argument 0, and with no flag set the
    // hardware keeps its present bias.
    if (desc_test(desc, DESC_BIAS_DISABLED)) {
        bias = PIN_BIAS_DISABLE;
        arg = 0;
    } else if (desc_test(desc, DESC_PULL_UP)) {
        bias = PIN_BIAS_PULL_UP;
    } else if (desc_test(desc, DESC_PULL_DOWN)) {
        bias = PIN_BIAS_PULL_DOWN;
    } else {
        return 0;
    }
    return gpio_set_config_with_argument_optional(desc, bias, arg);
}

// Takes the physical level, with active-low already applied by the caller. DESC_IS_OUT is set only
// once the chip has accepted the change.
int gpiod_direction_output_raw_commit(gpio_desc* desc, int value)
{
    gpio_chip* gc = desc_chip(desc);
    // Providers are handed only 0 or 1, so a caller's value of 4 arrives as 1.
    int val = !!value;
    int ret = 0;
    if (!gc->set && !gc->direction_output) {
        gpiod_printk(KERN_WARNING, desc, "%s: missing set() and direction_output() operations\n",
                     "gpiod_direction_output_raw_commit");
        return -EIO;
    }
    if (gc->direction_output) {
        ret = gc->direction_output(gc, gpio_chip_hwgpio(desc), val);
    } else {
        // Without direction_output the line must already be an output. get_direction gives 0 for
        // output, so an input (1) or an error (negative) is refused; with no get_direction either,
        // the line is taken to be an output.
        if (gc->get_direction && gc->get_direction(gc, gpio_chip_hwgpio(desc))) {
            gpiod_printk(KERN_WARNING, desc, "%s: missing direction_output() operation\n",
                         "gpiod_direction_output_raw_commit");
            return -EIO;
        }
        gc->set(gc, gpio_chip_hwgpio(desc), val);
    }
    if (!ret)
        desc_set(desc, DESC_IS_OUT);
    return ret;
}

int gpiod_get_raw_value_commit(const gpio_desc* desc)
{
    gpio_chip* gc = desc_chip(desc);
    if (!gc->get)
        return -EIO;
    int value = gc->get(gc, gpio_chip_hwgpio(desc));
    // Errors pass through unchanged while readings are reduced to 0 or 1: a chip that returns 8
    // for a high line gives 1, and -EIO stays -EIO.
    return value < 0 ? value : !!value;
}

}  // namespace

// An open-drain line is never driven high: 1 releases it by making it an input, 0 drives it low.
// Releasing leaves DESC_IS_OUT untouched, so the line still counts as an output to
// gpiod_get_direction and to the interrupt checks.
void gpio_set_open_drain_value_commit(gpio_desc* desc, bool value)
{
    gpio_chip* gc = desc_chip(desc);
    unsigned offset = gpio_chip_hwgpio(desc);
    int ret;
    if (value) {
        ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
    } else {
        ret = gc->direction_output ? gc->direction_output(gc, offset, 0) : -EIO;
        if (!ret)
            desc_set(desc, DESC_IS_OUT);
    }
    if (ret < 0)
        gpiod_printk(KERN_ERR, desc, "%s: Error in set_value for open drain err %d\n",
                     "gpio_set_open_drain_value_commit", ret);
}

// Mirror of the open-drain case: 1 drives the line high, 0 releases it by making it an input.
void gpio_set_open_source_value_commit(gpio_desc* desc, bool value)
{
    gpio_chip* gc = desc_chip(desc);
    unsigned offset = gpio_chip_hwgpio(desc);
    int ret;
    if (value) {
        ret = gc->direction_output ? gc->direction_output(gc, offset, 1) : -EIO;
        if (!ret)
            desc_set(desc, DESC_IS_OUT);
    } else {
        ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
    }
    if (ret < 0)
        gpiod_printk(KERN_ERR, desc, "%s: Error in set_value for open source err %d\n",
                     "gpio_set_open_source_value_commit", ret);
}

namespace {

// A chip without `set` has no lines to drive: the value goes nowhere.
void gpiod_set_raw_value_commit(gpio_desc* desc, bool value)
{
    gpio_chip* gc = desc_chip(desc);
    if (gc->set)
        gc->set(gc, gpio_chip_hwgpio(desc), value);
}

// Polarity is applied before the drive mode. Setting 1 on an active-low open-drain line first
// becomes 0, which then drives the pin low; setting 0 becomes 1 and releases it.
void gpiod_set_value_nocheck(gpio_desc* desc, int value)
{
    if (desc_test(desc, DESC_ACTIVE_LOW))
        value = !value;
    if (desc_test(desc, DESC_OPEN_DRAIN))
        gpio_set_open_drain_value_commit(desc, value);
    else if (desc_test(desc, DESC_OPEN_SOURCE))
        gpio_set_open_source_value_commit(desc, value);
    else
        gpiod_set_raw_value_commit(desc, value);
}

}  // namespace

// ---- Validation and messages ----

int gpiod_validate(const gpio_desc* desc, const char* func)
{
    // Returns 1 for a usable line, a negative error for a bad one and 0 for nothing to do, which
    // is why callers stop on any result up to 0. A null descriptor is an absent optional line, and
    // operations on it quietly succeed.
    if (!desc)
        return 0;
    if (IS_ERR(desc)) {
        pr_warn("%s: invalid GPIO (errorpointer)\n", func);
        return int(PTR_ERR(desc));
    }
    if (!desc->gdev) {
        pr_warn("%s: invalid GPIO (no device)\n", func);
        return -EINVAL;
    }
    // The gpio_device can outlive its chip. Once the chip is gone, calls warn and report success
    // without touching hardware, so gpiod_get_value, for example, returns 0.
    if (!desc->gdev->chip) {
        dev_warn(&desc->gdev->dev, "%s: backing chip is gone\n", func);
        return 0;
    }
    return 1;
}

const char* gpiod_get_label(gpio_desc* desc) { return desc->label; }

// ---- Request and free ----

int gpiod_request_commit(gpio_desc* desc, const char* label)
{
    gpio_chip* gc = desc_chip(desc);
    // The label is always a copy, freed with kfree_const at free.
    const char* copy = kstrdup_const(label ? label : "?", GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    // The copy was made before taking the lock, since a GFP_KERNEL allocation may sleep and a
    // spinlock holder must not.
    unsigned long flags = spin_lock_irqsave(&gpio_lock);
    // This bit decides who owns the line: of two racing requests one finds it already set and gets
    // -EBUSY. Because it stays set, the lock can be dropped below without another request getting
    // in.
    if (test_and_set_bit(DESC_REQUESTED, &desc->flags)) {
        spin_unlock_irqrestore(&gpio_lock, flags);
        kfree_const(copy);
        return -EBUSY;
    }
    desc_set_label(desc, copy);
    if (gc->request) {
        spin_unlock_irqrestore(&gpio_lock, flags);
        unsigned offset = gpio_chip_hwgpio(desc);
        // A line the chip marks as invalid is refused without calling the provider.
        int ret = gpiochip_line_is_valid(gc, offset) ? gc->request(gc, offset) : -EINVAL;
        flags = spin_lock_irqsave(&gpio_lock);
        if (ret) {
            // The failed request is undone under the lock, with the requested bit cleared last, so
            // that the next owner starts with no leftover label.
            desc_set_label(desc, nullptr);
            kfree_const(copy);
            desc_clear(desc, DESC_REQUESTED);
            spin_unlock_irqrestore(&gpio_lock, flags);
            return ret;
        }
    }
    if (gc->get_direction) {
        spin_unlock_irqrestore(&gpio_lock, flags);
        // Called for its side effect of bringing DESC_IS_OUT in line with the hardware. The result
        // is ignored, because an unreadable direction does not fail the request.
        gpiod_get_direction(desc);
        flags = spin_lock_irqsave(&gpio_lock);
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    return 0;
}

int gpiod_request(gpio_desc* desc, const char* label)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    // The reference keeps the provider's module loaded while the line is held. If it cannot be
    // taken, the caller is told to try again later.
    if (!try_module_get(desc->gdev->owner))
        return -EPROBE_DEFER;
    int ret = gpiod_request_commit(desc, label);
    if (ret) {
        module_put(desc->gdev->owner);
        return ret;
    }
    // This second reference keeps the gpio_device, and the descriptors reached through it, alive
    // even if the chip is removed while the line is held. gpiod_free drops both.
    gpio_device_get(desc->gdev);
    return 0;
}

// Returns whether the line was requested. The line of a removed chip keeps
// its configuration, but loses its requested bit, so that its references
// are dropped once. A line exported to sysfs is unexported first: its class
// device must not outlive the request it drives.
bool gpiod_free_commit(gpio_desc* desc)
{
    if (desc_test(desc, DESC_EXPORTED))
        gpiod_unexport(desc);
    bool was_requested = false;
    unsigned long flags = spin_lock_irqsave(&gpio_lock);
    gpio_chip* gc = desc->gdev->chip;
    if (gc && desc_test(desc, DESC_REQUESTED)) {
        // The requested bit is still set while the lock is dropped for the provider's free, so
        // nobody can claim the line in the middle of it.
        if (gc->free) {
            spin_unlock_irqrestore(&gpio_lock, flags);
            gc->free(gc, gpio_chip_hwgpio(desc));
            flags = spin_lock_irqsave(&gpio_lock);
        }
        kfree_const(desc->label);
        desc_set_label(desc, nullptr);
        // Everything a request configured goes; the direction, persistence
        // and interrupt use are the line's own state and stay.
        for (gpio_desc_flag f : {DESC_ACTIVE_LOW, DESC_REQUESTED, DESC_OPEN_DRAIN, DESC_OPEN_SOURCE, DESC_PULL_UP,
                                 DESC_PULL_DOWN, DESC_BIAS_DISABLED, DESC_EDGE_RISING, DESC_EDGE_FALLING,
                                 DESC_HOGGED, DESC_CLOCK_REALTIME, DESC_CLOCK_HARDWARE})
            desc_clear(desc, f);
        was_requested = true;
    } else if (!gc) {
        was_requested = test_and_clear_bit(DESC_REQUESTED, &desc->flags);
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    // Sent after the spinlock is released, because a blocking notifier chain may sleep. It goes
    // out whether or not the line was requested.
    gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_RELEASED);
    return was_requested;
}

void gpiod_free(gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc) || !desc->gdev)
        return;
    // The device pointer is saved first and its reference dropped last, since that put may free
    // the device the descriptor belongs to.
    gpio_device* gdev = desc->gdev;
    // References are dropped only when a request was really ended, so freeing an already free line
    // does not unbalance the counts.
    if (!gpiod_free_commit(desc))
        return;
    module_put(gdev->owner);
    gpio_device_put(gdev);
}

void gpiod_line_state_notify(gpio_desc* desc, unsigned long change)
{
    blocking_notifier_call_chain(&desc->gdev->line_state_notifier, change, desc);
}

// ---- Direction ----

int gpiod_get_direction(gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc) || !desc->gdev || !desc->gdev->chip)
        return -EINVAL;
    gpio_chip* gc = desc_chip(desc);
    // An emulated open-drain line that is released is an input in hardware. Asking the chip would
    // report it as one, so the recorded output state is answered instead.
    if (desc_test(desc, DESC_OPEN_DRAIN) && desc_test(desc, DESC_IS_OUT))
        return 0;
    if (!gc->get_direction)
        return -ENOTSUPP;
    int ret = gc->get_direction(gc, gpio_chip_hwgpio(desc));
    if (ret < 0)
        return ret;
    // Results are folded to 1 for input and 0 for output, and the flag is stored as the inverse: a
    // provider's 2 becomes 1 and clears DESC_IS_OUT.
    if (ret > 0)
        ret = 1;
    desc_assign(desc, DESC_IS_OUT, !ret);
    return ret;
}

int gpiod_direction_input(gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    gpio_chip* gc = desc_chip(desc);
    unsigned offset = gpio_chip_hwgpio(desc);
    // A chip that can switch lines to input but cannot read them is refused, since such an input
    // would be of no use to the consumer.
    if (!gc->get && gc->direction_input) {
        gpiod_printk(KERN_WARNING, desc, "%s: missing get() but have direction_input()\n", __func__);
        return -EIO;
    }
    // Without direction_input nothing can be switched, so the call succeeds only if the chip
    // reports the line as an input already, or cannot report a direction at all.
    if (gc->direction_input) {
        int ret = gc->direction_input(gc, offset);
        if (ret)
            return ret;
    } else if (gc->get_direction && gc->get_direction(gc, offset) != 1) {
        gpiod_printk(KERN_WARNING, desc, "%s: missing direction_input() operation and line is output\n",
                     __func__);
        return -EIO;
    }
    desc_clear(desc, DESC_IS_OUT);
    // The bias comes after the direction change, so an error from here leaves the line already
    // switched to input.
    return gpio_set_bias(desc);
}

// Raw means physical: active-low, open-drain and open-source settings are skipped, and so is the
// interrupt check made in gpiod_direction_output.
int gpiod_direction_output_raw(gpio_desc* desc, int value)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    return gpiod_direction_output_raw_commit(desc, value);
}

int gpiod_direction_output(gpio_desc* desc, int value)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    // From here on value is the physical level: logical 1 on an active-low line becomes 0, while
    // logical 5 on an active-high line becomes 1.
    if (desc_test(desc, DESC_ACTIVE_LOW))
        value = !value;
    else
        value = !!value;
    // Both flags must be set to refuse. A line whose interrupt is merely disabled may be driven,
    // and gpiochip_enable_irq checks the direction again later.
    if (desc_test(desc, DESC_USED_AS_IRQ) && desc_test(desc, DESC_IRQ_ENABLED)) {
        gpiod_printk(KERN_ERR, desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
        return -EIO;
    }
    if (desc_test(desc, DESC_OPEN_DRAIN)) {
        // A result of 0 means the chip does open drain itself, and either level is then written
        // normally. Otherwise only the high level needs emulating; a low one falls through and is
        // driven as usual.
        if (gpio_set_config(desc, PIN_DRIVE_OPEN_DRAIN) != 0 && value) {
            // Emulated: the released (high) state is the line as an input.
            int ret = gpiod_direction_input(desc);
            // The hardware is now an input, but the consumer asked for an output, so the flag
            // records that intent for gpiod_get_direction and the interrupt checks.
            if (!ret)
                desc_set(desc, DESC_IS_OUT);
            return ret;
        }
    } else if (desc_test(desc, DESC_OPEN_SOURCE)) {
        // Same choice with the levels swapped: without hardware support a low open-source line is
        // released, while a high one is driven below.
        if (gpio_set_config(desc, PIN_DRIVE_OPEN_SOURCE) != 0 && !value) {
            int ret = gpiod_direction_input(desc);
            if (!ret)
                desc_set(desc, DESC_IS_OUT);
            return ret;
        }
    } else {
        // The result is ignored, so a chip that cannot configure its drive mode can still be used
        // for plain outputs.
        gpio_set_config(desc, PIN_DRIVE_PUSH_PULL);
    }
    // The bias is applied before the line is driven, and a real failure stops here with the output
    // not yet changed. A chip lacking bias support does not count as a failure.
    int ret = gpio_set_bias(desc);
    if (ret)
        return ret;
    return gpiod_direction_output_raw_commit(desc, value);
}

// ---- Values ----

int gpiod_get_raw_value(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    warn_if_sleeps(desc_chip(desc));
    // Returns the physical level without regard to active-low, or a negative error.
    return gpiod_get_raw_value_commit(desc);
}

int gpiod_get_value(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    warn_if_sleeps(desc_chip(desc));
    int value = gpiod_get_raw_value_commit(desc);
    // Errors must leave before the inversion below, which would turn -EIO into a plausible reading
    // of 0.
    if (value < 0)
        return value;
    return desc_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}

int gpiod_get_raw_value_cansleep(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    return gpiod_get_raw_value_commit(desc);
}

// Same translation as gpiod_get_value, so a high pin on an active-low line reads 0. The warning is
// left out because the caller declares that it may sleep.
int gpiod_get_value_cansleep(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    int value = gpiod_get_raw_value_commit(desc);
    if (value < 0)
        return value;
    return desc_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}

// Writes straight to the chip's set operation. On an open-drain line a raw 1 is therefore passed
// on as high rather than turned into a release.
void gpiod_set_raw_value(gpio_desc* desc, int value)
{
    if (gpiod_validate(desc, __func__) <= 0)
        return;
    warn_if_sleeps(desc_chip(desc));
    gpiod_set_raw_value_commit(desc, value);
}

// Takes a logical value; polarity and drive-mode emulation are applied in gpiod_set_value_nocheck,
// so on an open-drain or open-source line this may switch the pin's direction.
void gpiod_set_value(gpio_desc* desc, int value)
{
    if (gpiod_validate(desc, __func__) <= 0)
        return;
    warn_if_sleeps(desc_chip(desc));
    gpiod_set_value_nocheck(desc, value);
}

void gpiod_set_raw_value_cansleep(gpio_desc* desc, int value)
{
    if (gpiod_validate(desc, __func__) <= 0)
        return;
    gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_value_cansleep(gpio_desc* desc, int value)
{
    if (gpiod_validate(desc, __func__) <= 0)
        return;
    gpiod_set_value_nocheck(desc, value);
}

// ---- Configuration and queries ----

int gpiod_set_config(gpio_desc* desc, unsigned long config)
{
    // An unsupported setting reaches the caller as -ENOTSUPP here, unlike the bias and persistence
    // paths, which hide it.
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    return gpio_do_set_config(desc_chip(desc), gpio_chip_hwgpio(desc), config);
}

int gpiod_set_debounce(gpio_desc* desc, unsigned int debounce_us)
{
    return gpiod_set_config(desc, pin_config_pack(PIN_INPUT_DEBOUNCE, debounce_us));
}

int gpiod_set_transitory(gpio_desc* desc, bool transitory)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    desc_assign(desc, DESC_TRANSITORY, transitory);
    // The chip is told about persistence, the opposite of transitory, so transitory true sends
    // argument 0. The flag is recorded even if the chip does not support the setting.
    return gpio_set_config_with_argument_optional(desc, PIN_PERSIST_STATE, !transitory);
}

int gpiod_is_active_low(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    return desc_test(desc, DESC_ACTIVE_LOW);
}

void gpiod_toggle_active_low(gpio_desc* desc)
{
    if (gpiod_validate(desc, __func__) <= 0)
        return;
    // Flips the flag atomically and leaves the pin alone. Only the translation of later logical
    // reads and writes changes, so the same level now reads as the opposite value.
    change_bit(DESC_ACTIVE_LOW, &desc->flags);
}

int gpiod_cansleep(const gpio_desc* desc)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    // Nonzero tells the consumer to use the _cansleep variants, because the others warn on such a
    // chip.
    return desc_chip(desc)->can_sleep;
}

int gpiod_set_consumer_name(gpio_desc* desc, const char* name)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    // A null name simply removes the label. A new name is copied before the old one is freed, so
    // running out of memory leaves the present label in place.
    const char* copy = nullptr;
    if (name) {
        copy = kstrdup_const(name, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    kfree_const(desc->label);
    desc_set_label(desc, copy);
    return 0;
}

int gpiod_to_irq(const gpio_desc* desc)
{
    // gpiod_validate is not used here, because its 0 for a null line or a removed chip would look
    // like an interrupt number; both give -EINVAL instead.
    if (IS_ERR_OR_NULL(desc) || !desc->gdev || !desc->gdev->chip)
        return -EINVAL;
    gpio_chip* gc = desc_chip(desc);
    unsigned offset = gpio_chip_hwgpio(desc);
    if (gc->to_irq) {
        int ret = gc->to_irq(gc, offset);
        // 0 is not a valid interrupt number, so a failed mapping is reported as -ENXIO and callers
        // need only test for a negative result.
        return ret ? ret : -ENXIO;
    }
    // An interrupt part still being added will answer soon.
    if (gc->irq.chip)
        return -EPROBE_DEFER;
    return -ENXIO;
}

int gpiod_enable_hw_timestamp_ns(gpio_desc* desc, unsigned long flags)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    gpio_chip* gc = desc_chip(desc);
    if (!gc->en_hw_timestamp) {
        gpiod_printk(KERN_WARNING, desc, "%s: hw ts not supported\n", __func__);
        return -ENOTSUPP;
    }
    // The flags are passed on to the provider untouched, and its error is both logged and
    // returned.
    int ret = gc->en_hw_timestamp(gc, gpio_chip_hwgpio(desc), flags);
    if (ret)
        gpiod_printk(KERN_WARNING, desc, "%s: hw ts request failed\n", __func__);
    return ret;
}

int gpiod_disable_hw_timestamp_ns(gpio_desc* desc, unsigned long flags)
{
    if (int v = gpiod_validate(desc, __func__); v <= 0)
        return v;
    gpio_chip* gc = desc_chip(desc);
    if (!gc->dis_hw_timestamp) {
        gpiod_printk(KERN_WARNING, desc, "%s: hw ts not supported\n", __func__);
        return -ENOTSUPP;
    }
    int ret = gc->dis_hw_timestamp(gc, gpio_chip_hwgpio(desc), flags);
    if (ret)
        gpiod_printk(KERN_WARNING, desc, "%s: hw ts release failed\n", __func__);
    return ret;
}

// Returns null once the chip has been removed. No reference is taken, so the pointer must not be
// used beyond the chip's registration.
gpio_chip* gpiod_to_chip(const gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc) || !desc->gdev)
        return nullptr;
    return desc->gdev->chip;
}

// ---- A provider's view of its lines ----

const char* gpiochip_is_requested(gpio_chip* gc, unsigned int offset)
{
    // Offsets run from 0 to ngpio - 1, and the check keeps the lookup inside the descriptor array.
    if (offset >= gc->ngpio)
        return nullptr;
    gpio_desc* desc = &gc->gpiodev->descs[offset];
    // The requested bit is tested because a label alone proves nothing: a line locked as an
    // interrupt carries one without a consumer.
    return desc_test(desc, DESC_REQUESTED) ? desc->label : nullptr;
}

bool gpiochip_line_is_irq(gpio_chip* gc, unsigned int offset)
{
    return offset < gc->ngpio && desc_test(&gc->gpiodev->descs[offset], DESC_USED_AS_IRQ);
}

bool gpiochip_line_is_open_drain(gpio_chip* gc, unsigned int offset)
{
    return offset < gc->ngpio && desc_test(&gc->gpiodev->descs[offset], DESC_OPEN_DRAIN);
}

bool gpiochip_line_is_open_source(gpio_chip* gc, unsigned int offset)
{
    return offset < gc->ngpio && desc_test(&gc->gpiodev->descs[offset], DESC_OPEN_SOURCE);
}

bool gpiochip_line_is_persistent(gpio_chip* gc, unsigned int offset)
{
    // Persistence is the default, true unless gpiod_set_transitory or other code has set the flag.
    // An offset beyond the chip gives false, as in the queries above.
    return offset < gc->ngpio && !desc_test(&gc->gpiodev->descs[offset], DESC_TRANSITORY);
}

}  // namespace orvek
