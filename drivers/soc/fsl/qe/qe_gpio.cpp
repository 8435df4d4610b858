// The QE's parallel I/O ports as GPIO chips, and the pins a driver switches
// between GPIO use and the function the boot loader gave them.
#include "qe_private.h"

#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fsl_qe.h>
#include <orvek/gpio.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/of.h>
#include <orvek/of_gpio.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>

namespace orvek {

struct qe_gpio_chip {
    of_mm_gpiochip mm_gc;
    spinlock_t lock;           // guards cpdata and the read-modify-write of the bank's registers
    u32 cpdata;                // shadow of the data register; under lock
    qe_pio_regs saved_regs;    // the boot loader's set-up
};

struct qe_pin {
    qe_gpio_chip* controller;
    int num;
};

namespace {

constexpr const char* QE_PARIO_BANK = "fsl,mpc8323-qe-pario-bank";

qe_gpio_chip* to_qe_gpio_chip(of_mm_gpiochip* mm_gc) { return container_of(mm_gc, qe_gpio_chip, mm_gc); }
of_mm_gpiochip* to_of_mm_gpio_chip(gpio_chip* gc) { return container_of(gc, of_mm_gpiochip, gc); }
qe_pio_regs __iomem* bank_regs(of_mm_gpiochip* mm_gc) { return static_cast<qe_pio_regs __iomem*>(mm_gc->regs); }
u32 pin_mask(unsigned int gpio) { return 0x80000000u >> gpio; }

void qe_gpio_save_regs(of_mm_gpiochip* mm_gc)
{
    qe_gpio_chip* qe_gc = to_qe_gpio_chip(mm_gc);
    qe_pio_regs __iomem* regs = bank_regs(mm_gc);
    qe_gc->cpdata = in_be32(&regs->cpdata);
    qe_gc->saved_regs.cpdata = qe_gc->cpdata;
    qe_gc->saved_regs.cpdir1 = in_be32(&regs->cpdir1);
    qe_gc->saved_regs.cpdir2 = in_be32(&regs->cpdir2);
    qe_gc->saved_regs.cppar1 = in_be32(&regs->cppar1);
    qe_gc->saved_regs.cppar2 = in_be32(&regs->cppar2);
    qe_gc->saved_regs.cpodr = in_be32(&regs->cpodr);
}

int qe_gpio_get(gpio_chip* gc, unsigned int gpio)
{
    return !!(in_be32(&bank_regs(to_of_mm_gpio_chip(gc))->cpdata) & pin_mask(gpio));
}

void qe_gpio_set(gpio_chip* gc, unsigned int gpio, int val)
{
    of_mm_gpiochip* mm_gc = to_of_mm_gpio_chip(gc);
    qe_gpio_chip* qe_gc = to_qe_gpio_chip(mm_gc);
    spin_irqsave_guard guard(&qe_gc->lock);
    if (val)
        qe_gc->cpdata |= pin_mask(gpio);
    else
        qe_gc->cpdata &= ~pin_mask(gpio);
    out_be32(&bank_regs(mm_gc)->cpdata, qe_gc->cpdata);
}

void qe_gpio_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    of_mm_gpiochip* mm_gc = to_of_mm_gpio_chip(gc);
    qe_gpio_chip* qe_gc = to_qe_gpio_chip(mm_gc);
    spin_irqsave_guard guard(&qe_gc->lock);
    for (unsigned i = 0; i < gc->ngpio; ++i) {
        if (*mask == 0)
            break;
        if (__test_and_clear_bit(i, mask)) {
            if (test_bit(i, bits))
                qe_gc->cpdata |= pin_mask(i);
            else
                qe_gc->cpdata &= ~pin_mask(i);
        }
    }
    out_be32(&bank_regs(mm_gc)->cpdata, qe_gc->cpdata);
}

int qe_gpio_dir_in(gpio_chip* gc, unsigned int gpio)
{
    of_mm_gpiochip* mm_gc = to_of_mm_gpio_chip(gc);
    qe_gpio_chip* qe_gc = to_qe_gpio_chip(mm_gc);
    spin_irqsave_guard guard(&qe_gc->lock);
    __par_io_config_pin(bank_regs(mm_gc), u8(gpio), QE_PIO_DIR_IN, 0, QE_PIO_PAR_GPIO);
    return 0;
}

int qe_gpio_dir_out(gpio_chip* gc, unsigned int gpio, int val)
{
    of_mm_gpiochip* mm_gc = to_of_mm_gpio_chip(gc);
    qe_gpio_chip* qe_gc = to_qe_gpio_chip(mm_gc);
    qe_gpio_set(gc, gpio, val);
    spin_irqsave_guard guard(&qe_gc->lock);
    __par_io_config_pin(bank_regs(mm_gc), u8(gpio), QE_PIO_DIR_OUT, 0, QE_PIO_PAR_GPIO);
    return 0;
}

}  // namespace

qe_pin* qe_pin_request(device* dev, int index)
{
    auto* pin = static_cast<qe_pin*>(kzalloc(sizeof(qe_pin), GFP_KERNEL));
    if (!pin)
        return ERR_PTR<qe_pin>(-ENOMEM);
    // The line is looked up only to learn its bank and pin. A free line is
    // taken for the look-up and given back; a line a driver holds is
    // shared, and stays the driver's: giving it back would free it.
    gpio_desc* gpiod = gpiod_get_index(dev, nullptr, unsigned(index), GPIOD_ASIS);
    bool shared = IS_ERR(gpiod) && PTR_ERR(gpiod) == -EBUSY;
    if (shared)
        gpiod = gpiod_get_index(dev, nullptr, unsigned(index), GPIOD_ASIS | REQ_NONEXCLUSIVE);
    int err;
    if (IS_ERR(gpiod)) {
        err = int(PTR_ERR(gpiod));
        kfree(pin);
        return ERR_PTR<qe_pin>(err);
    }
    gpio_chip* gc = gpiod_to_chip(gpiod);
    int gpio_num = desc_to_gpio(gpiod);
    if (!shared)
        gpiod_put(gpiod);
    if (WARN_ON(!gc)) {
        err = -ENODEV;
    } else if (!gc->fwnode || !of_device_is_compatible(to_of_node(gc->fwnode), QE_PARIO_BANK)) {
        err = -EINVAL;
    } else {
        pin->controller = to_qe_gpio_chip(to_of_mm_gpio_chip(gc));
        pin->num = gpio_num - gc->base;
        return pin;
    }
    kfree(pin);
    return ERR_PTR<qe_pin>(err);
}

void qe_pin_free(qe_pin* qe_pin) { kfree(qe_pin); }

void qe_pin_set_gpio(qe_pin* qe_pin)
{
    qe_gpio_chip* qe_gc = qe_pin->controller;
    spin_irqsave_guard guard(&qe_gc->lock);
    __par_io_config_pin(bank_regs(&qe_gc->mm_gc), u8(qe_pin->num), QE_PIO_DIR_IN, 0, QE_PIO_PAR_GPIO);
}

void qe_pin_set_dedicated(qe_pin* qe_pin)
{
    qe_gpio_chip* qe_gc = qe_pin->controller;
    qe_pio_regs __iomem* regs = bank_regs(&qe_gc->mm_gc);
    const qe_pio_regs* sregs = &qe_gc->saved_regs;
    int pin = qe_pin->num;
    u32 mask1 = pin_mask(unsigned(pin));
    u32 mask2 = 3u << (30 - 2 * (pin % 16));
    bool second = pin > 15;
    spin_irqsave_guard guard(&qe_gc->lock);
    if (second) {
        qe_clrsetbits32(&regs->cpdir2, mask2, sregs->cpdir2 & mask2);
        qe_clrsetbits32(&regs->cppar2, mask2, sregs->cppar2 & mask2);
    } else {
        qe_clrsetbits32(&regs->cpdir1, mask2, sregs->cpdir1 & mask2);
        qe_clrsetbits32(&regs->cppar1, mask2, sregs->cppar1 & mask2);
    }
    if (sregs->cpdata & mask1)
        qe_gc->cpdata |= mask1;
    else
        qe_gc->cpdata &= ~mask1;
    out_be32(&regs->cpdata, qe_gc->cpdata);
    qe_clrsetbits32(&regs->cpodr, mask1, sregs->cpodr & mask1);
}

int qe_add_gpiochips()
{
    device_node* np;
    for_each_compatible_node(np, nullptr, QE_PARIO_BANK) {
        int ret;
        auto* qe_gc = static_cast<qe_gpio_chip*>(kzalloc(sizeof(qe_gpio_chip), GFP_KERNEL));
        if (!qe_gc) {
            ret = -ENOMEM;
        } else {
            of_mm_gpiochip* mm_gc = &qe_gc->mm_gc;
            gpio_chip* gc = &mm_gc->gc;
            mm_gc->save_regs = qe_gpio_save_regs;
            gc->ngpio = 32;
            gc->direction_input = qe_gpio_dir_in;
            gc->direction_output = qe_gpio_dir_out;
            gc->get = qe_gpio_get;
            gc->set = qe_gpio_set;
            gc->set_multiple = qe_gpio_set_multiple;
            ret = of_mm_gpiochip_add_data(np, mm_gc, qe_gc);
            if (!ret)
                continue;
        }
        pr_err("%pOF: registration failed with status %d\n", np, ret);
        kfree(qe_gc);
    }
    return 0;
}
arch_initcall(qe_add_gpiochips);

}  // namespace orvek
