// The interrupt part of a chip: its valid mask, its hardware set-up and the
// interrupt domain the registry would make for it.
//
// TODO(interim): the registry makes no interrupt domain yet: a chip with an
// interrupt part (`irq.chip` set) is refused with -EINVAL, until the
// interrupt-chip glue exists.
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/errno.h>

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

}  // namespace orvek
