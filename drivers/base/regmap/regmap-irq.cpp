// Interrupt chips on a register map: each bit of the status registers is a
// virtual interrupt of the chip's own domain; the parent line's thread reads
// the status, acknowledges and runs the nested handlers. Mask, wake and type
// changes are collected under the bus lock and written when it is released.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// The chip built from a description; the buffers are guarded by lock (the
// bus lock of the interrupt core).
struct regmap_irq_chip_data {
    // Held for a whole batch of changes: regmap_irq_lock takes it and regmap_irq_sync_unlock drops
    // it after the registers have been brought in line with the buffers.
    struct mutex lock;
    // A copy per chip of regmap_irq_chip_template, because the name differs from chip to chip.
    irq_chip irqchip;
    regmap* map;
    const regmap_irq_chip* chip;
    // Start of a virq range reserved with irq_alloc_descs, or 0 when the domain assigns numbers on
    // demand. regmap_del_irq_chip uses it to decide whether descriptors have to be given back.
    int irq_base;
    irq_domain* domain;
    int irq;
    // Net wake requests since the last sync. Two enables and one disable leave 1, so the parent
    // gets a single wake-on call at unlock.
    int wake_count;

    // Register bases copied from the description; 0 means that the chip has no such register and
    // its update is skipped.
    unsigned int mask_base;
    unsigned int unmask_base;
    // Landing area of the bulk status read, packed at the map's value width. When it is null,
    // regmap_irq_read_status reads the registers one by one instead.
    void* status_reg_buf;
    unsigned int* main_status_buf;
    // One word per status register, rebuilt on each run of the thread: the status as read, then
    // inverted if needed, then reduced to the unmasked bits.
    unsigned int* status_buf;
    // Wanted mask state, where a set bit means masked whatever the polarity of the hardware.
    // Enable clears bits, disable sets them, and regmap_irq_write_masks carries them to the
    // device.
    unsigned int* mask_buf;
    // All interrupt bits of each register joined together. Register updates are limited to these
    // bits, so bits that belong to no interrupt keep their hardware value.
    unsigned int* mask_buf_def;
    // A set bit means that the line does not wake the system. Null without a wake_base; wake
    // requests then still reach the parent through wake_count.
    unsigned int* wake_buf;
    // Type bits for chips with type_in_mask. regmap_irq_set_type fills it and regmap_irq_enable
    // takes from it the bits to unmask.
    unsigned int* type_buf;
    unsigned int* type_buf_def;
    // Indexed by config base, then by config register. The words are whole register values, zero
    // at first, and each sync writes them out.
    unsigned int** config_buf;

    unsigned int irq_reg_stride;
    // Turns a base and an index into a register address: the chip's own function or
    // regmap_irq_get_irq_reg_linear. Setup compares it with the latter to decide whether a bulk
    // status read is possible.
    unsigned int (*get_irq_reg)(regmap_irq_chip_data* data, unsigned int base, int index);
    // Set by regmap_irq_enable on clear_on_unmask chips and consumed by the next sync, which reads
    // the status registers before it unmasks anything.
    bool clear_status;
};

namespace {

// The hwirq number is the index into the irqs table. The domain is created with num_irqs entries,
// so the numbers it hands out stay inside the table.
const regmap_irq* irq_to_regmap_irq(regmap_irq_chip_data* data, int irq) { return &data->chip->irqs[irq]; }

// Offsets count register addresses while the buffers count words: offset 8 with a stride of 4
// gives index 2. Setup has checked that the division is exact and that the index is below
// num_regs.
unsigned int regmap_irq_reg_index(regmap_irq_chip_data* data, const regmap_irq* irq)
{
    return irq->reg_offset / unsigned(data->map->reg_stride);
}

unsigned int regmap_irq_reg(regmap_irq_chip_data* d, unsigned int base, int index)
{
    return d->get_irq_reg(d, base, index);
}

// Writes an acknowledge word (inverted with ack-invert), then with clear-ack
// the idle value.
void regmap_irq_ack(regmap_irq_chip_data* d, int i, unsigned int value)
{
    const regmap_irq_chip* chip = d->chip;
    regmap* map = d->map;
    unsigned int reg = regmap_irq_reg(d, chip->ack_base, i);
    // A set bit in value asks for an acknowledge. With ack_invert, 0x05 goes out as 0xfffffffa,
    // for chips that acknowledge on zero bits.
    int ret = regmap_write(map, reg, chip->ack_invert ? ~value : value);
    // The idle value is the opposite of an acknowledge: all ones for inverted chips, zero for the
    // others. It is skipped after a failed first write, so ret keeps the original error.
    if (chip->clear_ack) {
        if (chip->ack_invert && !ret)
            ret = regmap_write(map, reg, ~0u);
        else if (!ret)
            ret = regmap_write(map, reg, 0);
    }
    // The error ends here in the log; callers carry on with the remaining registers.
    if (ret != 0)
        dev_err(map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
}

// The mask and unmask register updates of register i; false on failure.
int regmap_irq_write_masks(regmap_irq_chip_data* d, int i)
{
    // The result is 0 when the updates succeeded, otherwise the error of the first step that
    // failed. The unmask register is not touched after a failed mask update.
    const regmap_irq_chip* chip = d->chip;
    regmap* map = d->map;
    int ret = 0;
    // A chip's own handler replaces both register updates. It receives the bits in use and the
    // wanted state, and its result is passed on as it is.
    if (chip->handle_mask_sync)
        return chip->handle_mask_sync(i, d->mask_buf_def[i], d->mask_buf[i], chip->irq_drv_data);
    if (d->mask_base) {
        unsigned int reg = regmap_irq_reg(d, d->mask_base, i);
        ret = regmap_update_bits(map, reg, d->mask_buf_def[i], d->mask_buf[i]);
        if (ret)
            return ret;
    }
    if (d->unmask_base) {
        unsigned int reg = regmap_irq_reg(d, d->unmask_base, i);
        // The unmask register takes the complement. With mask_buf_def 0x0f and mask_buf 0x0b, the
        // mask register gets 0x0b and the unmask register 0x04, so the one enabled interrupt is
        // bit 2 in both.
        ret = regmap_update_bits(map, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
    }
    return ret;
}

// Opens a batch for the interrupt core. The mutex is still held on return, so each call must be
// paired with regmap_irq_sync_unlock. Enable, disable and set_wake only change buffers in between,
// which spares them bus transfers that may sleep.
void regmap_irq_lock(irq_data* data)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    mutex_lock(&d->lock);
}

// Closes a batch by writing the buffered state in a fixed order: status clear, then masks, wakes
// and the optional acknowledge for each register, then the config words, then the parent's wake
// calls. Register errors are logged and do not stop the sequence, so the unlock at the end is
// reached in each case.
void regmap_irq_sync_unlock(irq_data* data)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    regmap* map = d->map;
    const regmap_irq_chip* chip = d->chip;

    // The read itself clears the status, so the value is thrown away. It has to come before the
    // mask writes, or an old event would fire as soon as its bit is unmasked.
    if (d->clear_status) {
        for (int i = 0; i < chip->num_regs; i++) {
            unsigned int val;
            if (regmap_read(map, regmap_irq_reg(d, chip->status_base, i), &val))
                dev_err(map->dev, "Failed to clear the interrupt status bits\n");
        }
        d->clear_status = false;
    }

    for (int i = 0; i < chip->num_regs; i++) {
        if (regmap_irq_write_masks(d, i))
            dev_err(map->dev, "Failed to sync masks in %x\n", regmap_irq_reg(d, d->mask_base, i));
        // The wake bits are written on each sync, whether or not a wake setting changed in this
        // batch.
        if (d->wake_buf) {
            unsigned int reg = regmap_irq_reg(d, chip->wake_base, i);
            int ret = regmap_update_bits(map, reg, d->mask_buf_def[i],
                                         chip->wake_invert ? ~d->wake_buf[i] : d->wake_buf[i]);
            if (ret != 0)
                dev_err(map->dev, "Failed to sync wakes in %x: %d\n", reg, ret);
        }
        if (!chip->init_ack_masked)
            continue;
        // Acknowledge masked interrupts so that none is left pending.
        if (d->mask_buf[i] && (chip->ack_base || chip->use_ack))
            regmap_irq_ack(d, i, d->mask_buf[i]);
    }

    // Config registers are written whole, not by mask, so a set_type_config callback has to leave
    // the complete register value in config_buf.
    for (int j = 0; j < chip->num_config_bases; j++) {
        for (int i = 0; i < chip->num_config_regs; i++) {
            unsigned int reg = regmap_irq_reg(d, chip->config_base[j], i);
            int ret = regmap_write(map, reg, d->config_buf[j][i]);
            if (ret)
                dev_err(map->dev, "Failed to write config %x: %d\n", reg, ret);
        }
    }

    // Wake changes of the nested lines go to the parent.
    if (d->wake_count < 0)
        for (int i = d->wake_count; i < 0; i++)
            irq_set_irq_wake(unsigned(d->irq), 0);
    else if (d->wake_count > 0)
        for (int i = 0; i < d->wake_count; i++)
            irq_set_irq_wake(unsigned(d->irq), 1);
    // The parent has received one call per net change. Without the reset the next sync would send
    // the same calls again.
    d->wake_count = 0;

    mutex_unlock(&d->lock);
}

// Clears the interrupt's bits in mask_buf. The device sees the change when regmap_irq_sync_unlock
// writes the buffer.
void regmap_irq_enable(irq_data* data)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    const regmap_irq* irq_data = irq_to_regmap_irq(d, int(data->hwirq));
    unsigned int reg = regmap_irq_reg_index(d, irq_data);
    // The full mask applies unless the trigger type shares the mask register. With mask 0x30 and
    // 0x10 chosen in type_buf, only 0x10 is unmasked; while type_buf holds none of these bits,
    // nothing is.
    unsigned int mask = irq_data->mask;

    // With the type in the mask register, the type bits decide which
    // bits to unmask.
    if (d->chip->type_in_mask && irq_data->type.types_supported)
        mask = d->type_buf[reg] & irq_data->mask;
    // The bus is left alone here; the flag makes the next sync clear old status first.
    if (d->chip->clear_on_unmask)
        d->clear_status = true;
    d->mask_buf[reg] &= ~mask;
}

// Masks the interrupt's full mask rather than the part chosen by its type, so it is off whichever
// trigger was selected when it was enabled.
void regmap_irq_disable(irq_data* data)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    const regmap_irq* irq_data = irq_to_regmap_irq(d, int(data->hwirq));
    d->mask_buf[regmap_irq_reg_index(d, irq_data)] |= irq_data->mask;
}

// Stores a trigger type in the buffers for the next sync. It returns 0 or the error of the
// function that encodes the type.
int regmap_irq_set_type(irq_data* data, unsigned int type)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    const regmap_irq* irq_data = irq_to_regmap_irq(d, int(data->hwirq));
    // The index comes from type_reg_offset, whereas regmap_irq_enable looks up type_buf by
    // reg_offset. For type_in_mask chips both have to lead to the same word.
    int reg = int(irq_data->type.type_reg_offset / unsigned(d->map->reg_stride));
    // Flags outside the trigger sense are dropped so that they cannot fail the comparison with
    // types_supported.
    type &= IRQ_TYPE_SENSE_MASK;

    // Each requested sense bit must be supported. If an interrupt supports the two edges and a
    // high level is requested, the result of the AND is 0, the test fails and the buffers stay as
    // they are.
    if ((type & irq_data->type.types_supported) != type)
        return 0;

    // Passing the address of the local pointer gives type_buf the shape of config_buf with a
    // single row, which is what the helper expects.
    if (d->chip->type_in_mask) {
        unsigned int* buf = d->type_buf;
        int ret = regmap_irq_set_type_config_simple(&buf, type, irq_data, reg, d->chip->irq_drv_data);
        if (ret)
            return ret;
    }
    if (d->chip->set_type_config) {
        int ret = d->chip->set_type_config(d->config_buf, type, irq_data, reg, d->chip->irq_drv_data);
        if (ret)
            return ret;
    }
    return 0;
}

// Records a wake request twice: in the chip's own wake bits, if it has them, and in the count for
// the parent line, through which the nested interrupts arrive.
int regmap_irq_set_wake(irq_data* data, unsigned int on)
{
    regmap_irq_chip_data* d = static_cast<regmap_irq_chip_data*>(irq_data_get_irq_chip_data(data));
    const regmap_irq* irq_data = irq_to_regmap_irq(d, int(data->hwirq));
    unsigned int reg = regmap_irq_reg_index(d, irq_data);
    if (on) {
        if (d->wake_buf)
            d->wake_buf[reg] &= ~irq_data->mask;
        d->wake_count++;
    } else {
        if (d->wake_buf)
            d->wake_buf[reg] |= irq_data->mask;
        d->wake_count--;
    }
    return 0;
}

constexpr irq_chip regmap_irq_chip_template = {
    .enable = regmap_irq_enable,
    .disable = regmap_irq_disable,
    .set_type = regmap_irq_set_type,
    .set_wake = regmap_irq_set_wake,
    .bus_lock = regmap_irq_lock,
    .bus_sync_unlock = regmap_irq_sync_unlock,
};

// Reads the status registers that main status bit b stands for. Without sub_reg_offsets that is
// status register b; with it, entry b lists several offsets, and the first failed read ends the
// loop and is returned.
int read_sub_irq_data(regmap_irq_chip_data* data, unsigned int b)
{
    const regmap_irq_chip* chip = data->chip;
    regmap* map = data->map;
    int ret = 0;

    if (!chip->sub_reg_offsets) {
        unsigned int offset = b;
        ret = regmap_read(map, regmap_irq_reg(data, chip->status_base, int(offset)), &data->status_buf[offset]);
    } else {
        const regmap_irq_sub_irq_map* subreg = &chip->sub_reg_offsets[b];
        for (unsigned int i = 0; i < subreg->num_regs; i++) {
            unsigned int offset = subreg->offset[i];
            // Offset 6 with a stride of 2 lands in status_buf[3]. The address is formed directly
            // from status_base and the offset, without get_irq_reg.
            unsigned int index = offset / unsigned(map->reg_stride);
            ret = regmap_read(map, chip->status_base + offset, &data->status_buf[index]);
            if (ret)
                break;
        }
    }
    return ret;
}

// Reads every status word; 0 or the read error (logged).
int regmap_irq_read_status(regmap_irq_chip_data* data)
{
    // Four sources can fill status_buf: all ones, a tree of main and sub registers, one bulk read,
    // or one read per register. The inversion at the end applies to whichever was used.
    const regmap_irq_chip* chip = data->chip;
    regmap* map = data->map;
    int ret;

    // Without status registers each bit is reported as pending. regmap_irq_thread strips the
    // masked ones, so the handlers of unmasked interrupts run and have to find out whether their
    // device needs them.
    if (chip->no_status) {
        for (int i = 0; i < chip->num_regs; i++)
            data->status_buf[i] = ~0u;
    } else if (chip->num_main_regs) {
        unsigned int max_main_bits = chip->num_main_status_bits ? chip->num_main_status_bits : unsigned(chip->num_regs);
        // Registers whose main bit is clear are not read below, so the words left from the
        // previous interrupt have to be wiped first.
        memset(data->status_buf, 0, size_t(chip->num_regs) * sizeof(unsigned int));
        for (int i = 0; i < chip->num_main_regs; i++) {
            ret = regmap_read(map, regmap_irq_reg(data, chip->main_status, i), &data->main_status_buf[i]);
            if (ret) {
                dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
                return ret;
            }
        }
        unsigned int bits = unsigned(map->format.val_bytes) * 8;
        for (int i = 0; i < chip->num_main_regs; i++) {
            for (unsigned int b = 0; b < bits; b++) {
                // A clear main bit means nothing is pending behind it, which saves the bus
                // transfer.
                if (!(data->main_status_buf[i] & (1u << b)))
                    continue;
                if (unsigned(i) * bits + b > max_main_bits)
                    break;
                ret = read_sub_irq_data(data, b);
                if (ret != 0) {
                    dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
                    return ret;
                }
            }
        }
    } else if (data->status_reg_buf) {
        // One transfer fetches consecutive registers, which is why setup allocates this buffer
        // only for a plain linear layout.
        ret = regmap_bulk_read(map, chip->status_base, data->status_reg_buf, size_t(chip->num_regs));
        if (ret != 0) {
            dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
            return ret;
        }
        for (int i = 0; i < chip->num_regs; i++) {
            // The bulk data is packed at the value width and is widened to words here. With 2
            // bytes per value, register 3 occupies bytes 6 and 7. Widths other than 1, 2 and 4 end
            // in BUG().
            switch (map->format.val_bytes) {
            case 1:
                data->status_buf[i] = static_cast<u8*>(data->status_reg_buf)[i];
                break;
            case 2:
                data->status_buf[i] = static_cast<u16*>(data->status_reg_buf)[i];
                break;
            case 4:
                data->status_buf[i] = static_cast<u32*>(data->status_reg_buf)[i];
                break;
            default:
                BUG();
            }
        }
    } else {
        for (int i = 0; i < chip->num_regs; i++) {
            ret = regmap_read(map, regmap_irq_reg(data, chip->status_base, i), &data->status_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
                return ret;
            }
        }
    }

    // Flips chips that report a pending interrupt as 0, so the thread can treat a set bit as
    // pending.
    if (chip->status_invert)
        for (int i = 0; i < chip->num_regs; i++)
            data->status_buf[i] = ~data->status_buf[i];
    return 0;
}

// Runs in the thread of the parent line, so register access may sleep. The result is IRQ_RET_NONE
// when the status could not be read or no unmasked interrupt was pending, which tells the core
// that nobody claimed the event.
irqreturn_t regmap_irq_thread(int, void* d)
{
    regmap_irq_chip_data* data = static_cast<regmap_irq_chip_data*>(d);
    const regmap_irq_chip* chip = data->chip;
    bool handled = false;

    // The pre and post hooks bracket the whole pass; the post hook also runs when the status read
    // failed.
    if (chip->handle_pre_irq)
        chip->handle_pre_irq(chip->irq_drv_data);

    if (regmap_irq_read_status(data) == 0) {
        // Only unmasked interrupts are acknowledged and dispatched.
        for (int i = 0; i < chip->num_regs; i++) {
            data->status_buf[i] &= ~data->mask_buf[i];
            // The acknowledge comes before the handlers, so an event that arrives while a handler
            // runs is latched anew and not wiped afterwards.
            if (data->status_buf[i] && (chip->ack_base || chip->use_ack))
                regmap_irq_ack(data, i, data->status_buf[i]);
        }
        // Entries can share a register and a mask can cover several bits; one pending bit of the
        // mask is enough to run the handler.
        for (int i = 0; i < chip->num_irqs; i++) {
            const regmap_irq* irq = &chip->irqs[i];
            if (data->status_buf[regmap_irq_reg_index(data, irq)] & irq->mask) {
                // irq_find_mapping gives 0 for an interrupt without a virq. There is no handler to
                // run then, but the event has been dealt with and counts as handled.
                if (unsigned int virq = irq_find_mapping(data->domain, unsigned(i)))
                    handle_nested_irq(virq);
                handled = true;
            }
        }
    }

    if (chip->handle_post_irq)
        chip->handle_post_irq(chip->irq_drv_data);
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// Prepares a virq when the domain maps it. The chip data is what the callbacks above fetch first,
// and IRQ_NESTED marks a handler that runs inside the parent's thread through handle_nested_irq.
int regmap_irq_map(irq_domain* h, unsigned int virq, unsigned long)
{
    regmap_irq_chip_data* data = static_cast<regmap_irq_chip_data*>(h->host_data);
    irq_set_chip_data(virq, data);
    irq_set_chip(virq, &data->irqchip);
    irq_set_status_flags(virq, IRQ_NESTED);
    irq_set_noprobe(virq);
    return 0;
}

// The translation accepts firmware specifiers of one cell, the interrupt number, or two cells,
// where the second gives the trigger type.
constexpr irq_domain_ops regmap_domain_ops = {
    .map = regmap_irq_map,
    .xlate = irq_domain_xlate_onetwocell,
};

// Works for finished and half-built chips, because the structure starts zeroed and kfree ignores
// null. d->chip must be set, as it gives the number of config rows. The parent interrupt and the
// domain have to be gone by now, since both refer to d.
void regmap_irq_free_data(regmap_irq_chip_data* d)
{
    if (d->config_buf) {
        for (int i = 0; i < d->chip->num_config_bases; i++)
            kfree(d->config_buf[i]);
        kfree(d->config_buf);
    }
    kfree(d->type_buf);
    kfree(d->type_buf_def);
    kfree(d->wake_buf);
    kfree(d->mask_buf_def);
    kfree(d->mask_buf);
    kfree(d->status_reg_buf);
    kfree(d->status_buf);
    kfree(d->main_status_buf);
    kfree(d);
}

// Zeroed memory is part of the contract: mask_buf_def is built up with OR, and type_buf and
// config_buf start from zero.
unsigned int* alloc_words(int n) { return static_cast<unsigned int*>(kcalloc(size_t(n), sizeof(unsigned int), GFP_KERNEL)); }

}  // namespace

// Default layout with evenly spaced registers: base 0x10, index 3, reg_stride 4 and irq_reg_stride
// 1 give 0x10 + 3 * 4 * 1 = 0x1c.
unsigned int regmap_irq_get_irq_reg_linear(regmap_irq_chip_data* data, unsigned int base, int index)
{
    return base + unsigned(index) * unsigned(data->map->reg_stride) * data->irq_reg_stride;
}

// Replaces the old type bits of one interrupt in buf[0][idx] by those of the new type. Its
// arguments are the same as those passed to a chip's set_type_config.
int regmap_irq_set_type_config_simple(unsigned int** buf, unsigned int type, const regmap_irq* irq_data, int idx,
                                      void*)
{
    const regmap_irq_type* t = &irq_data->type;
    // Without an explicit mask the four type values together tell which bits to clear. With
    // falling 0x1 and rising 0x2, a change from rising to falling clears 0x3 and then sets 0x1.
    if (t->type_reg_mask)
        buf[0][idx] &= ~t->type_reg_mask;
    else
        buf[0][idx] &= ~(t->type_falling_val | t->type_rising_val | t->type_level_low_val | t->type_level_high_val);

    switch (type) {
    case IRQ_TYPE_EDGE_FALLING:
        buf[0][idx] |= t->type_falling_val;
        break;
    case IRQ_TYPE_EDGE_RISING:
        buf[0][idx] |= t->type_rising_val;
        break;
    case IRQ_TYPE_EDGE_BOTH:
        buf[0][idx] |= t->type_falling_val | t->type_rising_val;
        break;
    case IRQ_TYPE_LEVEL_HIGH:
        buf[0][idx] |= t->type_level_high_val;
        break;
    case IRQ_TYPE_LEVEL_LOW:
        buf[0][idx] |= t->type_level_low_val;
        break;
    // No type and mixtures such as an edge with a level have no encoding.
    default:
        return -EINVAL;
    }
    return 0;
}

// Builds the chip, masks its interrupts in hardware, creates the domain and requests the parent
// line last. *data is written only on success, so a caller must not use it after an error.
int regmap_add_irq_chip_fwnode(fwnode_handle* fwnode, regmap* map, int irq, int irq_flags, int irq_base,
                               const regmap_irq_chip* chip, regmap_irq_chip_data** data)
{
    regmap_irq_chip_data* d;
    int ret;

    if (chip->num_regs <= 0)
        return -EINVAL;
    // Status is cleared either by the read before unmasking or by an acknowledge write; a
    // description has to choose one of the two.
    if (chip->clear_on_unmask && (chip->ack_base || chip->use_ack))
        return -EINVAL;
    // With both registers present, a set bit masks in the one and unmasks in the other. The
    // description has to confirm this polarity through mask_unmask_non_inverted.
    if (chip->mask_base && chip->unmask_base && !chip->mask_unmask_non_inverted)
        return -EINVAL;
    // These checks let the later code divide by the stride and index the buffers freely. With
    // stride 4, offset 6 is refused as unaligned; with two registers, offset 8 gives index 2 and
    // is refused as too large.
    for (int i = 0; i < chip->num_irqs; i++) {
        if (chip->irqs[i].reg_offset % unsigned(map->reg_stride))
            return -EINVAL;
        if (chip->irqs[i].reg_offset / unsigned(map->reg_stride) >= unsigned(chip->num_regs))
            return -EINVAL;
    }

    // A nonzero base asks for a fixed range of numbers. From here on the variable holds the start
    // that was really allocated, which the error path needs to free it.
    if (irq_base) {
        irq_base = irq_alloc_descs(irq_base, 0, unsigned(chip->num_irqs), 0);
        if (irq_base < 0) {
            dev_warn(map->dev, "Failed to allocate IRQs: %d\n", irq_base);
            return irq_base;
        }
    }

    d = static_cast<regmap_irq_chip_data*>(kzalloc(sizeof(*d), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    d->chip = chip;  // set before any buffer, for the free path

    if (chip->num_main_regs) {
        d->main_status_buf = alloc_words(chip->num_main_regs);
        if (!d->main_status_buf)
            goto err_alloc;
    }
    d->status_buf = alloc_words(chip->num_regs);
    d->mask_buf = alloc_words(chip->num_regs);
    d->mask_buf_def = alloc_words(chip->num_regs);
    if (!d->status_buf || !d->mask_buf || !d->mask_buf_def)
        goto err_alloc;
    if (chip->wake_base) {
        d->wake_buf = alloc_words(chip->num_regs);
        if (!d->wake_buf)
            goto err_alloc;
    }
    if (chip->type_in_mask) {
        d->type_buf_def = alloc_words(chip->num_regs);
        d->type_buf = alloc_words(chip->num_regs);
        if (!d->type_buf_def || !d->type_buf)
            goto err_alloc;
    }
    if (chip->num_config_bases && chip->num_config_regs) {
        d->config_buf =
            static_cast<unsigned int**>(kcalloc(size_t(chip->num_config_bases), sizeof(*d->config_buf), GFP_KERNEL));
        if (!d->config_buf)
            goto err_alloc;
        for (int i = 0; i < chip->num_config_bases; i++) {
            d->config_buf[i] = alloc_words(chip->num_config_regs);
            if (!d->config_buf[i])
                goto err_alloc;
        }
    }

    d->irqchip = regmap_irq_chip_template;
    d->irqchip.name = chip->name;
    d->irq = irq;
    d->map = map;
    d->irq_base = irq_base;
    d->mask_base = chip->mask_base;
    d->unmask_base = chip->unmask_base;
    // A description that leaves this at 0 means adjacent registers, so it is treated as 1.
    d->irq_reg_stride = chip->irq_reg_stride ? chip->irq_reg_stride : 1;
    d->get_irq_reg = chip->get_irq_reg ? chip->get_irq_reg : regmap_irq_get_irq_reg_linear;

    // A bulk read needs consecutive registers: no address function of the chip's own, a stride of
    // 1 in the map and between the interrupt registers, and a map that permits reading several
    // registers at once.
    if (d->irq_reg_stride <= 1 && map->reg_stride == 1 && d->get_irq_reg == regmap_irq_get_irq_reg_linear &&
        !map->use_single_read) {
        d->status_reg_buf = kmalloc_array(size_t(chip->num_regs), map->format.val_bytes, GFP_KERNEL);
        if (!d->status_reg_buf)
            goto err_alloc;
    }

    __mutex_init(&d->lock, "&d->lock", nullptr);

    // Interrupts in the same register are merged: masks 0x01 and 0x04 give 0x05.
    for (int i = 0; i < chip->num_irqs; i++)
        d->mask_buf_def[chip->irqs[i].reg_offset / unsigned(map->reg_stride)] |= chip->irqs[i].mask;

    // Everything starts masked.
    for (int i = 0; i < chip->num_regs; i++) {
        // The hardware is masked before the parent handler is installed, so no nested interrupt
        // can arrive before its domain exists.
        d->mask_buf[i] = d->mask_buf_def[i];
        if (chip->handle_mask_sync) {
            ret = chip->handle_mask_sync(i, d->mask_buf_def[i], d->mask_buf[i], chip->irq_drv_data);
            if (ret)
                goto err_alloc_ret;
        } else {
            if (d->mask_base) {
                unsigned int reg = regmap_irq_reg(d, d->mask_base, i);
                ret = regmap_update_bits(map, reg, d->mask_buf_def[i], d->mask_buf[i]);
                if (ret) {
                    dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                    goto err_alloc_ret;
                }
            }
            if (d->unmask_base) {
                unsigned int reg = regmap_irq_reg(d, d->unmask_base, i);
                // mask_buf equals mask_buf_def here, so the complement is zero in the updated bits
                // and none of the interrupts is unmasked.
                ret = regmap_update_bits(map, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
                if (ret) {
                    dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                    goto err_alloc_ret;
                }
            }
        }

        if (!chip->init_ack_masked)
            continue;
        // Acknowledge whatever is pending at start-up.
        if (chip->no_status) {
            d->status_buf[i] = ~0u;
        } else {
            unsigned int reg = regmap_irq_reg(d, chip->status_base, i);
            ret = regmap_read(map, reg, &d->status_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
                goto err_alloc_ret;
            }
        }
        if (chip->status_invert)
            d->status_buf[i] = ~d->status_buf[i];
        if (d->status_buf[i] && (chip->ack_base || chip->use_ack)) {
            unsigned int reg = regmap_irq_reg(d, chip->ack_base, i);
            // Status bits that belong to no interrupt are taken out, so no acknowledge is
            // requested for them.
            unsigned int value = d->status_buf[i] & d->mask_buf[i];
            ret = regmap_write(map, reg, chip->ack_invert ? ~value : value);
            if (chip->clear_ack && !ret)
                ret = regmap_write(map, reg, chip->ack_invert ? ~0u : 0);
            if (ret != 0) {
                dev_err(map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
                goto err_alloc_ret;
            }
        }
    }

    // Nested lines start without wake. That state is a set bit in wake_buf, and with wake_invert
    // the same state is written to the device as zeros.
    if (d->wake_buf) {
        for (int i = 0; i < chip->num_regs; i++) {
            d->wake_buf[i] = d->mask_buf_def[i];
            unsigned int reg = regmap_irq_reg(d, chip->wake_base, i);
            ret = regmap_update_bits(map, reg, d->mask_buf_def[i], chip->wake_invert ? 0 : d->wake_buf[i]);
            if (ret != 0) {
                dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
                goto err_alloc_ret;
            }
        }
    }

    // A legacy domain ties the numbers to the reserved range at once, so with base 100 hwirq 2 is
    // virq 102. A linear domain creates mappings on request, as regmap_irq_get_virq does.
    if (irq_base)
        d->domain = irq_domain_create_legacy(fwnode, unsigned(chip->num_irqs), unsigned(irq_base), 0,
                                             &regmap_domain_ops, d);
    else
        d->domain = irq_domain_create_linear(fwnode, unsigned(chip->num_irqs), &regmap_domain_ops, d);
    if (!d->domain) {
        dev_err(map->dev, "Failed to create IRQ domain\n");
        ret = -ENOMEM;
        goto err_alloc_ret;
    }

    // Requested last, since the thread may run as soon as this succeeds and needs the lock, the
    // buffers and the domain. There is no hard handler because register access may sleep;
    // IRQ_REQ_ONESHOT keeps the line masked until the thread is done.
    ret = request_threaded_irq(unsigned(irq), nullptr, regmap_irq_thread, unsigned(irq_flags) | IRQ_REQ_ONESHOT,
                               chip->name, d);
    if (ret != 0) {
        dev_err(map->dev, "Failed to request IRQ %d for %s: %d\n", irq, chip->name, ret);
        goto err_domain;
    }

    *data = d;
    return 0;

err_domain:
    // The domain points at the chip data: it goes first.
    irq_domain_remove(d->domain);
// Jumps to this label must have set ret and must have no domain left; failed allocations go
// through err_alloc, which sets -ENOMEM.
err_alloc_ret:
    regmap_irq_free_data(d);
    if (irq_base)
        irq_free_descs(unsigned(irq_base), unsigned(chip->num_irqs));
    return ret;
err_alloc:
    ret = -ENOMEM;
    goto err_alloc_ret;
}

// Takes the firmware node from the map's device, or none when the map has no device.
int regmap_add_irq_chip(regmap* map, int irq, int irq_flags, int irq_base, const regmap_irq_chip* chip,
                        regmap_irq_chip_data** data)
{
    fwnode_handle* fwnode = map->dev ? map->dev->fwnode : nullptr;
    return regmap_add_irq_chip_fwnode(fwnode, map, irq, irq_flags, irq_base, chip, data);
}

// Takes the chip down in reverse order. The parent line goes first, so the thread can no longer
// run while the mappings, the domain, the descriptors and finally the buffers disappear. irq must
// be the line used at creation, and a null chip is accepted.
void regmap_del_irq_chip(int irq, regmap_irq_chip_data* d)
{
    if (!d)
        return;
    free_irq(unsigned(irq), d);

    for (int hwirq = 0; hwirq < d->chip->num_irqs; hwirq++) {
        // Entries with a zero mask are holes in the table, for which regmap_irq_get_virq makes no
        // mapping.
        if (!d->chip->irqs[hwirq].mask)
            continue;
        unsigned int virq = irq_find_mapping(d->domain, unsigned(hwirq));
        if (virq)
            irq_dispose_mapping(virq);
    }
    irq_domain_remove(d->domain);
    if (d->irq_base)
        irq_free_descs(unsigned(d->irq_base), unsigned(d->chip->num_irqs));
    regmap_irq_free_data(d);
}

namespace {

// The record holds a pointer to the chip, not the chip itself, and the parent line is taken from
// the chip.
void devm_regmap_irq_chip_release(device*, void* res)
{
    regmap_irq_chip_data* d = *static_cast<regmap_irq_chip_data**>(res);
    regmap_del_irq_chip(d->irq, d);
}

// Picks the record whose stored pointer is the chip being removed, since a device can own several.
// An empty record is reported and does not match.
int devm_regmap_irq_chip_match(device*, void* res, void* data)
{
    regmap_irq_chip_data** r = static_cast<regmap_irq_chip_data**>(res);
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    return *r == data;
}

}  // namespace

int devm_regmap_add_irq_chip_fwnode(device* dev, fwnode_handle* fwnode, regmap* map, int irq, int irq_flags,
                                    int irq_base, const regmap_irq_chip* chip, regmap_irq_chip_data** data)
{
    // The record is allocated before the chip. Once the chip exists nothing more can fail, so it
    // never has to be torn down here.
    regmap_irq_chip_data** ptr = static_cast<regmap_irq_chip_data**>(
        devres_alloc(devm_regmap_irq_chip_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    regmap_irq_chip_data* d;
    int ret = regmap_add_irq_chip_fwnode(fwnode, map, irq, irq_flags, irq_base, chip, &d);
    if (ret < 0) {
        devres_free(ptr);
        return ret;
    }
    *ptr = d;
    devres_add(dev, ptr);
    *data = d;
    return 0;
}

int devm_regmap_add_irq_chip(device* dev, regmap* map, int irq, int irq_flags, int irq_base,
                             const regmap_irq_chip* chip, regmap_irq_chip_data** data)
{
    return devm_regmap_add_irq_chip_fwnode(dev, map->dev ? map->dev->fwnode : nullptr, map, irq, irq_flags,
                                           irq_base, chip, data);
}

// devres_release removes the matching record and runs its release function, so the chip is deleted
// now and not a second time when the device goes away.
void devm_regmap_del_irq_chip(device* dev, int irq, regmap_irq_chip_data* data)
{
    // irq serves as a cross-check; the line that is freed is the one stored in the chip.
    WARN_ON(irq != data->irq);
    int rc = devres_release(dev, devm_regmap_irq_chip_release, devm_regmap_irq_chip_match, data);
    WARN_ON(rc != 0);
}

// Meant for chips created with a fixed base. For the others it warns and returns 0.
int regmap_irq_chip_get_base(regmap_irq_chip_data* data)
{
    WARN_ON(!data->irq_base);
    return data->irq_base;
}

// Returns the virq of a chip interrupt and creates the mapping on first use. A hole in the table
// gives -EINVAL, and irq has to be below num_irqs.
int regmap_irq_get_virq(regmap_irq_chip_data* data, int irq)
{
    if (!data->chip->irqs[irq].mask)
        return -EINVAL;
    return int(irq_create_mapping(data->domain, unsigned(irq)));
}

irq_domain* regmap_irq_get_domain(regmap_irq_chip_data* data) { return data ? data->domain : nullptr; }

}  // namespace orvek
