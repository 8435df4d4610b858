// The interrupt part of a chip: its valid mask, its hardware set-up, its
// interrupt domain and chained parents, and lines locked as interrupts.
//
// A chip with an interrupt part (`irq.chip` set) gets a simple domain of a
// hardware number per line, whose mappings carry the part's chip and flow
// handler; unless that chip is immutable its operations are wrapped so that
// a line's flags follow its interrupt (requested, masked, enabled).
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/module.h>
#include <orvek/property.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Connects a GPIO chip to the interrupt core. Adding the interrupt part creates a domain, hooks
// the parent interrupts, wraps the irq_chip callbacks and finally publishes the domain through
// to_irq; removal detaches the parents before it takes the domain apart. Each mapped interrupt
// carries its gpio_chip as chip data, from which the callbacks recover the chip and the line
// offset. The line flags DESC_USED_AS_IRQ and DESC_IRQ_ENABLED are the state shared with the
// direction code, which refuses to turn a line with an enabled interrupt into an output.
int gpiochip_irqchip_init_valid_mask(gpio_chip* gc)
{
    gpio_irq_chip* girq = &gc->irq;
    if (!girq->init_valid_mask)
        return 0;
    girq->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!girq->valid_mask)
        return -ENOMEM;
    // The mask starts with every line usable, so the provider's callback only has to clear the
    // bits of lines that cannot interrupt.
    bitmap_fill(girq->valid_mask, gc->ngpio);
    girq->init_valid_mask(gc, girq->valid_mask, gc->ngpio);
    return 0;
}

// The pointer is reset because gpiochip_irqchip_irq_valid reads a null mask as no restriction,
// whereas a stale pointer would have it test freed memory.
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

namespace {

// Relies on gpiochip_irq_map having stored the gpio_chip as the interrupt's chip data.
gpio_chip* irq_gc(irq_data* d) { return static_cast<gpio_chip*>(irq_data_get_irq_chip_data(d)); }

int gpiochip_irq_reqres(irq_data* d) { return gpiochip_reqres_irq(irq_gc(d), unsigned(irqd_to_hwirq(d))); }
void gpiochip_irq_relres(irq_data* d) { gpiochip_relres_irq(irq_gc(d), unsigned(irqd_to_hwirq(d))); }

// The hardware is masked before the flag is cleared. The other order would let
// gpiod_direction_output accept the line while its interrupt could still fire.
void gpiochip_irq_mask(irq_data* d)
{
    gpio_chip* gc = irq_gc(d);
    if (gc->irq.irq_mask)
        gc->irq.irq_mask(d);
    gpiochip_disable_irq(gc, unsigned(irqd_to_hwirq(d)));
}

// Mirror of the mask wrapper: the flag is set first, so the line already counts as
// interrupt-enabled when the hardware starts delivering.
void gpiochip_irq_unmask(irq_data* d)
{
    gpio_chip* gc = irq_gc(d);
    gpiochip_enable_irq(gc, unsigned(irqd_to_hwirq(d)));
    if (gc->irq.irq_unmask)
        gc->irq.irq_unmask(d);
}

void gpiochip_irq_enable(irq_data* d)
{
    gpio_chip* gc = irq_gc(d);
    gpiochip_enable_irq(gc, unsigned(irqd_to_hwirq(d)));
    gc->irq.irq_enable(d);
}

void gpiochip_irq_disable(irq_data* d)
{
    gpio_chip* gc = irq_gc(d);
    gc->irq.irq_disable(d);
    gpiochip_disable_irq(gc, unsigned(irqd_to_hwirq(d)));
}

int gpiochip_irq_map(irq_domain* d, unsigned int irq, unsigned long hwirq)
{
    auto* gc = static_cast<gpio_chip*>(d->host_data);
    // Refusing the mapping here covers every route into the domain, not just gpiochip_to_irq,
    // which makes the same test earlier.
    if (!gpiochip_irqchip_irq_valid(gc, unsigned(hwirq)))
        return -ENXIO;
    // Chip data goes in before the trigger type is set below, because setting a type can call into
    // the irq_chip, whose callbacks may need the gpio_chip.
    irq_set_chip_data(irq, gc);
    irq_set_chip_and_handler(irq, gc->irq.chip, gc->irq.handler);
    // Nested interrupts have their handlers called from the parent's interrupt thread, so the core
    // must not expect a hard interrupt handler for them.
    if (gc->irq.threaded)
        irq_set_status_flags(irq, IRQ_NESTED);
    irq_set_noprobe(irq);
    if (gc->irq.default_type != IRQ_TYPE_NONE)
        irq_set_irq_type(irq, gc->irq.default_type);
    return 0;
}

void gpiochip_irq_unmap(irq_domain* d, unsigned int irq)
{
    auto* gc = static_cast<gpio_chip*>(d->host_data);
    if (gc->irq.threaded)
        irq_clear_status_flags(irq, IRQ_NESTED);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_set_chip_data(irq, nullptr);
}

// The two-cell translation takes the line offset from the first cell and the trigger type from the
// second.
const irq_domain_ops gpiochip_domain_ops = {
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_twocell,
};

// The chip's to_irq once the glue has a domain: the line's interrupt,
// mapped on first use.
int gpiochip_to_irq(gpio_chip* gc, unsigned int offset)
{
    // Consumers may ask for an interrupt while the chip is still being added; deferring makes them
    // retry instead of failing for good.
    if (!gc->irq.initialized)
        return -EPROBE_DEFER;
    if (!gpiochip_irqchip_irq_valid(gc, offset))
        return -ENXIO;
    // irq_create_mapping returns 0 when it fails, and gpiod_to_irq turns that 0 into -ENXIO.
    return int(irq_create_mapping(gc->irq.domain, offset));
}

// The wrappers that keep the line flags in step with the interrupt's
// state, on a chip whose operations may be replaced.
void gpiochip_set_irq_hooks(gpio_chip* gc)
{
    irq_chip* irqchip = gc->irq.chip;
    if (irqchip->flags & CHIP_IMMUTABLE)
        return;
    chip_printk(KERN_WARNING, gc, "not an immutable chip, please consider fixing it!\n");
    // The two resource callbacks form a pair, one taking the module reference and line lock that
    // the other drops, so they are installed only when the driver has set neither.
    if (!irqchip->request_resources && !irqchip->release_resources) {
        irqchip->request_resources = gpiochip_irq_reqres;
        irqchip->release_resources = gpiochip_irq_relres;
    }
    // A saved enable callback means hooks were already installed for this chip; going on would
    // overwrite the saved original.
    if (WARN_ON(gc->irq.irq_enable))
        return;
    // An irq_chip that already carries the wrappers must not be wrapped again: the wrapper would
    // be saved as the original callback and would then call itself without end.
    if (irqchip->enable == gpiochip_irq_enable || irqchip->mask == gpiochip_irq_mask) {
        chip_printk(KERN_INFO, gc, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
        return;
    }
    // One callback is wrapped for each direction, with disable preferred over mask and enable over
    // unmask. A chip with disable but no enable, for example, gets disable and unmask wrapped
    // while its own mask is left alone.
    if (irqchip->disable) {
        gc->irq.irq_disable = irqchip->disable;
        irqchip->disable = gpiochip_irq_disable;
    } else {
        gc->irq.irq_mask = irqchip->mask;
        irqchip->mask = gpiochip_irq_mask;
    }
    if (irqchip->enable) {
        gc->irq.irq_enable = irqchip->enable;
        irqchip->enable = gpiochip_irq_enable;
    } else {
        gc->irq.irq_unmask = irqchip->unmask;
        irqchip->unmask = gpiochip_irq_unmask;
    }
}

int gpiochip_irqchip_add_allocated_domain(gpio_chip* gc, irq_domain* domain, bool allocated_externally)
{
    if (!domain)
        return -EINVAL;
    if (gc->to_irq)
        chip_printk(KERN_WARNING, gc, "to_irq is redefined in %s and you shouldn't rely on it\n", __func__);
    gc->to_irq = gpiochip_to_irq;
    gc->irq.domain = domain;
    gc->irq.domain_is_allocated_externally = allocated_externally;
    // Everything is set before a consumer may see the domain.
    smp_wmb();
    gc->irq.initialized = true;
    return 0;
}

}  // namespace

int gpiochip_add_irqchip(gpio_chip* gc, void* lock_key, void* request_key)
{
    gpio_irq_chip* girq = &gc->irq;
    if (!girq->chip)
        return 0;
    // A chained handler runs in hard interrupt context, where a chip whose accesses may sleep
    // cannot be read.
    if (girq->parent_handler && gc->can_sleep) {
        chip_printk(KERN_ERR, gc, "you cannot have chained interrupts on a chip that may sleep\n");
        return -EINVAL;
    }
    fwnode_handle* fwnode = __dev_fwnode(&gc->gpiodev->dev);
    unsigned int type = girq->default_type;
    // With a firmware node the trigger comes from the firmware's interrupt description, so a
    // default set by the driver is dropped with a warning rather than competing with it.
    if (fwnode && type != IRQ_TYPE_NONE) {
        WARN(1, "%pfw: Ignoring %u default trigger\n", fwnode, type);
        type = IRQ_TYPE_NONE;
    }
    girq->default_type = type;
    girq->lock_key = lock_key;
    girq->request_key = request_key;
    // Hardware numbers equal line offsets, so a chip with 32 lines gets hardware interrupts 0 to
    // 31. The chip itself is the host data that the map and unmap callbacks read back.
    irq_domain* domain = irq_domain_create_simple(fwnode, gc->ngpio, girq->first, &gpiochip_domain_ops, gc);
    if (!domain)
        return -EINVAL;
    // The domain has to exist by now, since a parent may fire as soon as its handler is installed.
    // Handler data is entry i of the array when per_parent_data is set, otherwise the common
    // pointer, and the chip itself when that pointer is null.
    if (girq->parent_handler) {
        for (unsigned i = 0; i < girq->num_parents; i++) {
            void* data;
            if (girq->per_parent_data)
                data = girq->parent_handler_data_array[i];
            else
                data = girq->parent_handler_data ? girq->parent_handler_data : gc;
            irq_set_chained_handler_and_data(girq->parents[i], girq->parent_handler, data);
        }
    }
    // The callbacks are wrapped before the domain is published, because gpiochip_to_irq hands out
    // interrupts once initialized is set.
    gpiochip_set_irq_hooks(gc);
    return gpiochip_irqchip_add_allocated_domain(gc, domain, false);
}

void gpiochip_irqchip_remove(gpio_chip* gc)
{
    gpio_irq_chip* girq = &gc->irq;
    irq_chip* irqchip = girq->chip;
    // Parents are detached first, so that no chained handler looks up interrupts in a domain that
    // is being dismantled.
    if (irqchip && girq->parent_handler)
        for (unsigned i = 0; i < girq->num_parents; i++)
            irq_set_chained_handler_and_data(girq->parents[i], nullptr, nullptr);
    // A domain passed in through gpiochip_irqchip_add_domain belongs to its creator, so its
    // mappings and the domain itself are left alone.
    if (!girq->domain_is_allocated_externally && girq->domain) {
        for (unsigned offset = 0; offset < gc->ngpio; offset++) {
            if (!gpiochip_irqchip_irq_valid(gc, offset))
                continue;
            unsigned int irq = irq_find_mapping(girq->domain, offset);
            // Mappings are made on demand, so a line whose interrupt nobody asked for has none and
            // yields 0. The existing ones must go before the domain does.
            if (irq)
                irq_dispose_mapping(irq);
        }
        irq_domain_remove(girq->domain);
    }
    if (irqchip && !(irqchip->flags & CHIP_IMMUTABLE)) {
        if (irqchip->request_resources == gpiochip_irq_reqres) {
            irqchip->request_resources = nullptr;
            irqchip->release_resources = nullptr;
        }
        // Only the chip that installed the wrappers (and saved what they
        // replaced) puts them back: a chip that found the irq_chip shared
        // saved nothing and leaves the first chip's wrappers in place.
        if (irqchip->enable == gpiochip_irq_enable && girq->irq_enable) {
            irqchip->enable = girq->irq_enable;
            irqchip->disable = girq->irq_disable;
        }
    }
    // With the saved enable callback cleared, a later add of the same chip passes the check in
    // gpiochip_set_irq_hooks. The valid mask is freed last because the loop above still consults
    // it.
    girq->irq_enable = nullptr;
    girq->irq_disable = nullptr;
    girq->chip = nullptr;
    gpiochip_irqchip_free_valid_mask(gc);
}

int gpiochip_irqchip_add_domain(gpio_chip* gc, irq_domain* domain)
{
    return gpiochip_irqchip_add_allocated_domain(gc, domain, true);
}

// A line must pass the chip's general validity test and, if an interrupt mask exists, have its bit
// set there too.
bool gpiochip_irqchip_irq_valid(const gpio_chip* gc, unsigned int offset)
{
    if (!gpiochip_line_is_valid(gc, offset))
        return false;
    if (!gc->irq.valid_mask)
        return true;
    return test_bit(offset, gc->irq.valid_mask);
}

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
    // Reading the direction refreshes DESC_IS_OUT before it is tested below. A chip that may sleep
    // is not asked, and the last recorded direction is used instead.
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
    // Locking marks the interrupt as enabled too. gpiochip_disable_irq later clears only the
    // second flag, which lets the line become an output for a while and still stay reserved as an
    // interrupt.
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

// Holds a reference on the provider's module for as long as the interrupt's resources are in use;
// gpiochip_relres_irq drops it, and a failed lock drops it at once.
int gpiochip_reqres_irq(gpio_chip* gc, unsigned int offset)
{
    if (!try_module_get(gc->gpiodev->owner))
        return -ENODEV;
    int ret = gpiochip_lock_as_irq(gc, offset);
    if (ret) {
        chip_printk(KERN_ERR, gc, "unable to lock HW IRQ %u for IRQ\n", offset);
        module_put(gc->gpiodev->owner);
        return ret;
    }
    return 0;
}

void gpiochip_relres_irq(gpio_chip* gc, unsigned int offset)
{
    // The line is unlocked while the module reference is still held, since the provider may be
    // unloaded once it is dropped.
    gpiochip_unlock_as_irq(gc, offset);
    module_put(gc->gpiodev->owner);
}

void gpiochip_disable_irq(gpio_chip* gc, unsigned int offset)
{
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    // Clearing the flag on a line that was never locked as an interrupt would hide an unbalanced
    // call, so that case warns and changes nothing.
    if (!IS_ERR(desc) && !WARN_ON(!desc_test(desc, DESC_USED_AS_IRQ)))
        desc_clear(desc, DESC_IRQ_ENABLED);
}

void gpiochip_enable_irq(gpio_chip* gc, unsigned int offset)
{
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (!IS_ERR(desc) && !WARN_ON(!desc_test(desc, DESC_USED_AS_IRQ))) {
        // Between disable and enable the line may have been switched to a push-pull output. That
        // is reported, but the flag is set all the same.
        WARN_ON(desc_test(desc, DESC_IS_OUT) && !desc_test(desc, DESC_OPEN_DRAIN));
        desc_set(desc, DESC_IRQ_ENABLED);
    }
}

// Locks the line when the domain activates the interrupt. Unlike gpiochip_reqres_irq it takes no
// module reference, so the deactivate counterpart drops none.
int gpiochip_irq_domain_activate(irq_domain*, irq_data* data, bool)
{
    return gpiochip_lock_as_irq(irq_gc(data), unsigned(irqd_to_hwirq(data)));
}

void gpiochip_irq_domain_deactivate(irq_domain*, irq_data* data)
{
    gpiochip_unlock_as_irq(irq_gc(data), unsigned(irqd_to_hwirq(data)));
}

EXPORT_SYMBOL(gpiochip_lock_as_irq);
EXPORT_SYMBOL(gpiochip_unlock_as_irq);
EXPORT_SYMBOL(gpiochip_reqres_irq);
EXPORT_SYMBOL(gpiochip_relres_irq);
EXPORT_SYMBOL(gpiochip_irq_domain_activate);
EXPORT_SYMBOL(gpiochip_irq_domain_deactivate);
EXPORT_SYMBOL(gpiochip_disable_irq);
EXPORT_SYMBOL(gpiochip_enable_irq);

}  // namespace orvek
