// The interrupt part of a chip: its valid mask, its hardware set-up, lines
// locked as interrupts, and the interrupt domain the registry would make.
//
// TODO(interim): the registry makes no interrupt domain yet: a chip with an
// interrupt part (`irq.chip` set) is refused with -EINVAL, until the
// interrupt-chip glue exists.
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

int gpiochip_irqchip_init_valid_mask(gpio_chip* gc)
{
    gpio_irq_chip* girq = &gc->irq;
    if (!girq->init_valid_mask)
        return 0;
    girq->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!girq->valid_mask)
        return -ENOMEM;
    bitmap_fill(girq->valid_mask, gc->ngpio);
    girq->init_valid_mask(gc, girq->valid_mask, gc->ngpio);
    return 0;
}

void gpiochip_irqchip_free_valid_mask(gpio_chip* gc)
{
    bitmap_free(gc->irq.valid_mask);
    gc->irq.valid_mask = nullptr;
}

int gpiochip_irqchip_init_hw(gpio_chip* gc)
{
    if (gc->irq.init_hw)
        return gc->irq.init_hw(gc);
    return 0;
}

int gpiochip_add_irqchip(gpio_chip* gc, void*, void*) { return gc->irq.chip ? -EINVAL : 0; }

void gpiochip_irqchip_remove(gpio_chip*) {}

namespace {
constexpr char irq_label[] = "interrupt";
}  // namespace

// A line serving as an interrupt: an input, or an open-drain output whose
// released state reads the pin. It is labelled "interrupt" when no consumer
// holds it.
int gpiochip_lock_as_irq(gpio_chip* gc, unsigned int offset)
{
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    if (!gc->can_sleep && gc->get_direction) {
        int dir = gpiod_get_direction(desc);
        if (dir < 0) {
            chip_printk(KERN_ERR, gc, "%s: cannot get GPIO direction\n", __func__);
            return dir;
        }
    }
    if (desc_test(desc, DESC_IS_OUT) && !desc_test(desc, DESC_OPEN_DRAIN)) {
        chip_printk(KERN_ERR, gc, "%s: tried to flag a GPIO set as output for IRQ\n", __func__);
        return -EIO;
    }
    desc_set(desc, DESC_USED_AS_IRQ);
    desc_set(desc, DESC_IRQ_ENABLED);
    spin_irqsave_guard guard(&gpio_lock);
    if (!desc->label)
        desc->label = irq_label;
    return 0;
}

void gpiochip_unlock_as_irq(gpio_chip* gc, unsigned int offset)
{
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return;
    desc_clear(desc, DESC_USED_AS_IRQ);
    desc_clear(desc, DESC_IRQ_ENABLED);
    spin_irqsave_guard guard(&gpio_lock);
    if (desc->label && !strcmp(desc->label, "interrupt")) {
        // A consumer's own copy of the name is freed; ours is constant.
        if (desc->label != irq_label)
            kfree_const(desc->label);
        desc->label = nullptr;
    }
}

}  // namespace orvek
