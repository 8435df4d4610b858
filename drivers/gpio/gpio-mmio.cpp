// The generic memory-mapped provider: the line operations of a block of 8,
// 16 or 32-bit registers (a data register; optionally set and clear
// registers; optionally direction registers that mark outputs or inputs),
// with shadows of the output and direction state where the hardware cannot
// be read back. The shadows and the register writes made from them change
// with local interrupts off (the chip's bgpio_lock); the operations never
// sleep.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/find.h>
#include <orvek/gpio_driver.h>
#include <orvek/io.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

// ---- Register accessors ----

unsigned long bgpio_read8(void __iomem* reg) { return in_8(static_cast<volatile u8*>(reg)); }
// The narrowing cast matters: callers pass an unsigned long whose upper bits may be set, such as
// ~dir_shadow, and just the register's own width goes out.
void bgpio_write8(void __iomem* reg, unsigned long data) { out_8(static_cast<volatile u8*>(reg), u8(data)); }
unsigned long bgpio_read16(void __iomem* reg) { return in_le16(static_cast<volatile u16*>(reg)); }
void bgpio_write16(void __iomem* reg, unsigned long data) { out_le16(static_cast<volatile u16*>(reg), u16(data)); }
// The "be" variants differ from the plain ones in byte order within the register. Bit order is a
// separate matter, handled by bgpio_line2mask.
unsigned long bgpio_read16be(void __iomem* reg) { return in_be16(static_cast<volatile u16*>(reg)); }
void bgpio_write16be(void __iomem* reg, unsigned long data) { out_be16(static_cast<volatile u16*>(reg), u16(data)); }
unsigned long bgpio_read32(void __iomem* reg) { return in_le32(static_cast<volatile u32*>(reg)); }
void bgpio_write32(void __iomem* reg, unsigned long data) { out_le32(static_cast<volatile u32*>(reg), u32(data)); }
unsigned long bgpio_read32be(void __iomem* reg) { return in_be32(static_cast<volatile u32*>(reg)); }
void bgpio_write32be(void __iomem* reg, unsigned long data) { out_be32(static_cast<volatile u32*>(reg), u32(data)); }

// The register bit of a line.
unsigned long bgpio_line2mask(const gpio_chip* gc, unsigned line)
{
    if (gc->bits_reversed)
        return 1ul << (gc->reg_width_bits - 1 - line);
    return 1ul << line;
}

// ---- Reading ----

int bgpio_get(gpio_chip* gc, unsigned gpio) { return !!(gc->read_reg(gc->reg_lines) & bgpio_line2mask(gc, gpio)); }

// An output's level from the set register, an input's from the data register.
int bgpio_get_set(gpio_chip* gc, unsigned gpio)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    // The shadow, not a direction register, decides here, so it has to follow every direction
    // change; bgpio_dir_in and bgpio_dir_out see to that.
    if (gc->dir_shadow & mask)
        return !!(gc->read_reg(gc->reg_set) & mask);
    return !!(gc->read_reg(gc->reg_lines) & mask);
}

int bgpio_get_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    unsigned long get_mask = *mask & ~gc->dir_shadow;
    unsigned long set_mask = *mask & gc->dir_shadow;
    *bits &= ~*mask;
    if (set_mask)
        *bits |= gc->read_reg(gc->reg_set) & set_mask;
    if (get_mask)
        *bits |= gc->read_reg(gc->reg_lines) & get_mask;
    return 0;
}

// One word of mask and bits is enough, since a chip here has at most 32 lines. Bits outside the
// mask keep the caller's values.
int bgpio_get_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    *bits &= ~*mask;
    *bits |= gc->read_reg(gc->reg_lines) & *mask;
    return 0;
}

// With reversed bits: the lines' register bits are read in one access and
// mirrored back into line order.
int bgpio_get_multiple_be(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    unsigned long readmask = 0;
    unsigned bit;
    *bits &= ~*mask;
    // Lines are turned into register bits first, so that a single access covers them all.
    for_each_set_bit(bit, mask, gc->ngpio)
        readmask |= bgpio_line2mask(gc, bit);
    unsigned long val = gc->read_reg(gc->reg_lines) & readmask;
    for_each_set_bit(bit, &val, gc->reg_width_bits) {
        unsigned line = gc->reg_width_bits - 1 - bit;
        if (line < gc->ngpio)
            *bits |= 1ul << line;
    }
    return 0;
}

// ---- Driving ----

void bgpio_set_none(gpio_chip*, unsigned, int) {}

// Changes one line by rewriting the whole register from data_shadow, so the other lines keep the
// level last asked of them, not the level their pins show.
void bgpio_set_shadowed(gpio_chip* gc, void __iomem* reg, unsigned gpio, int val)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    // Covers the shadow update and the write together. Otherwise two callers changing different
    // lines could write in the wrong order and leave the register with the older state.
    spin_irqsave_guard guard(&gc->bgpio_lock);
    if (val)
        gc->data_shadow |= mask;
    else
        gc->data_shadow &= ~mask;
    gc->write_reg(reg, gc->data_shadow);
}

void bgpio_set(gpio_chip* gc, unsigned gpio, int val) { bgpio_set_shadowed(gc, gc->reg_lines, gpio, val); }

void bgpio_set_set(gpio_chip* gc, unsigned gpio, int val) { bgpio_set_shadowed(gc, gc->reg_set, gpio, val); }

// Writes just this line's bit to one of two registers, so no other line's state is needed: neither
// data_shadow nor its lock is involved.
void bgpio_set_with_clear(gpio_chip* gc, unsigned gpio, int val)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    gc->write_reg(val ? gc->reg_set : gc->reg_clear, mask);
}

// The register bits to set and to clear for the masked lines.
void bgpio_multiple_get_masks(gpio_chip* gc, const unsigned long* mask, const unsigned long* bits,
                              unsigned long* set_mask, unsigned long* clear_mask)
{
    *set_mask = 0;
    *clear_mask = 0;
    unsigned i;
    for_each_set_bit(i, mask, gc->reg_width_bits) {
        if (test_bit(i, bits))
            *set_mask |= bgpio_line2mask(gc, i);
        else
            *clear_mask |= bgpio_line2mask(gc, i);
    }
}

void bgpio_set_multiple_single_reg(gpio_chip* gc, unsigned long* mask, unsigned long* bits, void __iomem* reg)
{
    unsigned long set_mask, clear_mask;
    // Depends only on the arguments and the fixed bit order, so it can run before the lock is
    // taken.
    bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    spin_irqsave_guard guard(&gc->bgpio_lock);
    gc->data_shadow |= set_mask;
    gc->data_shadow &= ~clear_mask;
    // A single write, so all the masked lines change in the same register access.
    gc->write_reg(reg, gc->data_shadow);
}

void bgpio_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_lines);
}

void bgpio_set_multiple_set(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_set);
}

void bgpio_set_multiple_with_clear(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    unsigned long set_mask, clear_mask;
    bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    // Rising lines are written before falling ones, in two separate accesses; a register with
    // nothing to change is not written.
    if (set_mask)
        gc->write_reg(gc->reg_set, set_mask);
    if (clear_mask)
        gc->write_reg(gc->reg_clear, clear_mask);
}

// ---- Direction ----

int bgpio_simple_dir_in(gpio_chip*, unsigned) { return 0; }

int bgpio_dir_out_err(gpio_chip*, unsigned, int) { return -EINVAL; }

// Goes through gc->set, so it works with whichever setter bgpio_setup_io chose.
int bgpio_simple_dir_out(gpio_chip* gc, unsigned gpio, int val)
{
    gc->set(gc, gpio, val);
    return 0;
}

// Writes the direction shadow to whichever direction registers exist.
void bgpio_write_dir(gpio_chip* gc)
{
    // This register marks inputs with 1, hence the complement. Both callers hold bgpio_lock, which
    // keeps the shadow and the registers in step.
    if (gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->dir_shadow);
    if (gc->reg_dir_out)
        gc->write_reg(gc->reg_dir_out, gc->dir_shadow);
}

int bgpio_dir_in(gpio_chip* gc, unsigned gpio)
{
    spin_irqsave_guard guard(&gc->bgpio_lock);
    gc->dir_shadow &= ~bgpio_line2mask(gc, gpio);
    bgpio_write_dir(gc);
    return 0;
}

void bgpio_dir_out(gpio_chip* gc, unsigned gpio)
{
    spin_irqsave_guard guard(&gc->bgpio_lock);
    gc->dir_shadow |= bgpio_line2mask(gc, gpio);
    bgpio_write_dir(gc);
}

// For blocks that ignore a value written while the line is an input: the direction has to change
// first, and the line may briefly drive its earlier level.
int bgpio_dir_out_dir_first(gpio_chip* gc, unsigned gpio, int val)
{
    bgpio_dir_out(gc, gpio);
    gc->set(gc, gpio, val);
    return 0;
}

// The value is in place before the line starts to drive, so no stale level appears. Both calls
// take bgpio_lock themselves where they need it, so it must not be held here.
int bgpio_dir_out_val_first(gpio_chip* gc, unsigned gpio, int val)
{
    gc->set(gc, gpio, val);
    bgpio_dir_out(gc, gpio);
    return 0;
}

// 1 input, 0 output.
int bgpio_get_dir(gpio_chip* gc, unsigned gpio)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    // The shadow has 1 for an output, the opposite of the result, hence the negation. The order of
    // the tests matters: an unreadable direction register must not be consulted.
    if (gc->dir_unreadable)
        return !(gc->dir_shadow & mask);
    if (gc->reg_dir_out)
        return !(gc->read_reg(gc->reg_dir_out) & mask);
    if (gc->reg_dir_in)
        return !!(gc->read_reg(gc->reg_dir_in) & mask);
    return 1;
}

int bgpio_request(gpio_chip* gc, unsigned gpio_pin) { return gpio_pin < gc->ngpio ? 0 : -EINVAL; }

// ---- Set-up ----

int bgpio_setup_accessors(device* dev, gpio_chip* gc, bool byte_be)
{
    // An 8-bit register has no byte order, so byte_be plays no part in that case.
    switch (gc->reg_width_bits) {
    case 8:
        gc->read_reg = bgpio_read8;
        gc->write_reg = bgpio_write8;
        return 0;
    case 16:
        gc->read_reg = byte_be ? bgpio_read16be : bgpio_read16;
        gc->write_reg = byte_be ? bgpio_write16be : bgpio_write16;
        return 0;
    case 32:
        gc->read_reg = byte_be ? bgpio_read32be : bgpio_read32;
        gc->write_reg = byte_be ? bgpio_write32be : bgpio_write32;
        return 0;
    default:
        dev_err(dev, "unsupported data width %u bits\n", gc->reg_width_bits);
        return -EINVAL;
    }
}

int bgpio_setup_io(gpio_chip* gc, void __iomem* dat, void __iomem* set, void __iomem* clr, unsigned long flags)
{
    gc->reg_lines = dat;
    if (!gc->reg_lines)
        return -EINVAL;
    // The registers supplied choose the setters: a set and clear pair needs no shadow, a set
    // register alone is written from the shadow, and without one the data register is.
    // MMIO_GPIO_NO_OUTPUT counts only when there is no set register.
    if (set && clr) {
        gc->reg_set = set;
        gc->reg_clear = clr;
        gc->set = bgpio_set_with_clear;
        gc->set_multiple = bgpio_set_multiple_with_clear;
    } else if (set && !clr) {
        gc->reg_set = set;
        gc->set = bgpio_set_set;
        gc->set_multiple = bgpio_set_multiple_set;
    } else if (flags & MMIO_GPIO_NO_OUTPUT) {
        gc->set = bgpio_set_none;
        gc->set_multiple = nullptr;
    } else {
        gc->set = bgpio_set;
        gc->set_multiple = bgpio_set_multiple;
    }
    // Output levels from the set register need one to read.
    if (!(flags & MMIO_GPIO_SET_UNREADABLE) && (flags & MMIO_GPIO_READ_OUTPUT_FROM_SET) && gc->reg_set) {
        gc->get = bgpio_get_set;
        // bgpio_get_set_multiple does not mirror bits, so reversed registers get no bulk read
        // here.
        gc->get_multiple = gc->bits_reversed ? nullptr : bgpio_get_set_multiple;
    } else {
        gc->get = bgpio_get;
        gc->get_multiple = gc->bits_reversed ? bgpio_get_multiple_be : bgpio_get_multiple;
    }
    return 0;
}

void bgpio_setup_direction(gpio_chip* gc, void __iomem* dirout, void __iomem* dirin, unsigned long flags)
{
    if (dirout || dirin) {
        gc->reg_dir_out = dirout;
        gc->reg_dir_in = dirin;
        // Value first is the default; the flag selects the other order.
        gc->direction_output =
            (flags & MMIO_GPIO_NO_SET_ON_INPUT) ? bgpio_dir_out_dir_first : bgpio_dir_out_val_first;
        gc->direction_input = bgpio_dir_in;
        gc->get_direction = bgpio_get_dir;
    } else {
        gc->direction_output = (flags & MMIO_GPIO_NO_OUTPUT) ? bgpio_dir_out_err : bgpio_simple_dir_out;
        gc->direction_input = bgpio_simple_dir_in;
    }
}

}  // namespace

// Fills in the operations and then seeds the shadows from the hardware. It takes no lock for this,
// so it has to finish before the chip is in use. A caller may replace operations afterwards, as
// mpc8xxx_probe does with direction_output and get.
int bgpio_init(gpio_chip* gc, device* dev, unsigned long sz, void __iomem* dat, void __iomem* set,
               void __iomem* clr, void __iomem* dirout, void __iomem* dirin, unsigned long flags)
{
    // Accepts 1, 2 and 4 bytes: a power of two shares no bit with its predecessor, while 3 & 2 is
    // 2 and is refused.
    if (sz == 0 || (sz & (sz - 1)) || sz > 4)
        return -EINVAL;
    gc->reg_width_bits = u32(sz * 8);
    gc->parent = dev;
    gc->label = dev_name(dev);
    gc->base = -1;
    gc->request = bgpio_request;
    gc->bits_reversed = flags & MMIO_GPIO_BITS_REVERSED;
    if (gpiochip_get_ngpios(gc, dev))
        gc->ngpio = u16(gc->reg_width_bits);
    // A register has no bit for a line beyond its width.
    if (gc->ngpio > gc->reg_width_bits)
        return -EINVAL;
    int ret = bgpio_setup_io(gc, dat, set, clr, flags);
    if (ret)
        return ret;
    // Must come before the first read_reg call below.
    ret = bgpio_setup_accessors(dev, gc, flags & MMIO_GPIO_BIG_ENDIAN_REGS);
    if (ret)
        return ret;
    bgpio_setup_direction(gc, dirout, dirin, flags);
    // Without this start value, the first change to one line would rewrite all the others with
    // whatever the shadow held.
    gc->data_shadow = gc->read_reg(gc->reg_lines);
    // Where the set register can be read it is the better source, since the setter writes that
    // register from the shadow.
    if (gc->set == bgpio_set_set && !(flags & MMIO_GPIO_SET_UNREADABLE))
        gc->data_shadow = gc->read_reg(gc->reg_set);
    // dir_shadow keeps what the caller left in it: in a zeroed chip, every line counts as an input
    // until it is made an output.
    if (flags & MMIO_GPIO_DIR_UNREADABLE) {
        gc->dir_unreadable = true;
        return 0;
    }
    if (gc->reg_dir_out)
        gc->dir_shadow = gc->read_reg(gc->reg_dir_out);
    else if (gc->reg_dir_in)
        gc->dir_shadow = ~gc->read_reg(gc->reg_dir_in);
    // Two direction registers are made to agree.
    if (gc->reg_dir_out && gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->dir_shadow);
    return 0;
}

}  // namespace orvek
