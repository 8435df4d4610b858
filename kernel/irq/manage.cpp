// Registering and removing plain interrupt handlers, and the nesting
// disable/enable, synchronisation and wake-up calls on a line.
//
// TODO(interim): handler threads (thread functions, one-shot lines, forced
// threading), per-CPU and NMI requests and the device-managed forms are not
// built yet; a request that needs a thread is refused with -ENOSYS.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "internals.h"

namespace orvek {

irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

namespace {

// TODO(interim): module references come with loadable modules; built-in code
// (a null owner) always succeeds.
bool irq_module_get(module*) { return true; }
void irq_module_put(module*) {}

void setup_first_action(irq_desc* desc, irq_action* action)
{
    desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_LINE | IRQS_WAITING);
    irqd_clear(desc, IRQ_DATA_IN_PROGRESS);
    if (action->flags & IRQ_REQ_PER_CPU) {
        irqd_set(desc, IRQ_DATA_PER_CPU);
        desc->settings |= IRQ_PER_CPU;
        if (action->flags & IRQ_REQ_NO_DEBUG)
            desc->settings |= IRQ_NODEBUG;
    }
    if (action->flags & IRQ_REQ_NOBALANCE) {
        desc->settings |= IRQ_NOBALANCE;
        irqd_set(desc, IRQ_DATA_NOBALANCE);
    }
    if (!(action->flags & IRQ_REQ_NO_AUTOEN) && !irq_settings_test(desc, IRQ_NOAUTOEN)) {
        irq_startup(desc, true, false);
    } else {
        WARN_ON_ONCE(action->flags & IRQ_REQ_SHARED);
        desc->depth = 1;
    }
}

int __setup_irq(unsigned int irq, irq_desc* desc, irq_action* action)
{
    if (desc->irq_data.chip == &placeholder_chip)
        return -ENOSYS;
    if (!irq_module_get(desc->owner))
        return -ENODEV;
    action->irq = irq;
    if (!(action->flags & IRQ_REQ_TRIGGER_MASK))
        action->flags |= irqd_get_trigger_type(&desc->irq_data);

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    const irq_chip* chip = desc->irq_data.chip;
    int ret = 0;
    if (!desc->action && chip->request_resources) {
        ret = chip->request_resources(&desc->irq_data);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", action->name,
                   int(irq), chip->name);
            goto out_bus;
        }
    }
    {
        unsigned long flags = irq_desc_lock(desc);
        irq_action** link = &desc->action;
        irq_action* old = *link;
        bool shared = false;
        if (old) {
            if (desc->istate & IRQS_NMI_LINE) {
                pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", action->name,
                       int(irq), chip->name);
                ret = -EINVAL;
                goto out_unlock;
            }
            unsigned int oldtype;
            if (irqd_test(desc, IRQ_DATA_TRIGGER_SET)) {
                oldtype = irqd_get_trigger_type(&desc->irq_data);
            } else {
                oldtype = action->flags & IRQ_REQ_TRIGGER_MASK;
                desc->common.state = (desc->common.state & ~IRQ_TYPE_SENSE_MASK) | oldtype | IRQ_DATA_TRIGGER_SET;
            }
            if (!(old->flags & action->flags & IRQ_REQ_SHARED) ||
                (action->flags & IRQ_REQ_TRIGGER_MASK) != oldtype ||
                ((old->flags ^ action->flags) & (IRQ_REQ_ONESHOT | IRQ_REQ_PER_CPU))) {
                if (!(action->flags & IRQ_REQ_PROBE_SHARED))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", int(irq), action->flags,
                           action->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            while (*link)
                link = &(*link)->next;
            shared = true;
        }
        if (!shared) {
            unsigned int type = action->flags & IRQ_REQ_TRIGGER_MASK;
            if (type) {
                ret = __irq_set_trigger(desc, type);
                if (ret)
                    goto out_unlock;
            }
            irq_activate(desc);
            setup_first_action(desc, action);
        } else {
            unsigned int nmsk = action->flags & IRQ_REQ_TRIGGER_MASK;
            unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
            if (nmsk && nmsk != omsk)
                pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", int(irq), omsk, nmsk);
        }
        *link = action;
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
            desc->istate &= ~IRQS_SPURIOUS_OFF;
            irq_enable(desc);
        }
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        mutex_unlock(&desc->request_mutex);
        return 0;
    out_unlock:
        irq_desc_unlock(desc, flags);
        if (!desc->action && chip->release_resources)
            chip->release_resources(&desc->irq_data);
    }
out_bus:
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
    irq_module_put(desc->owner);
    return ret;
}

}  // namespace

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char* name, void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    if (((flags & IRQ_REQ_SHARED) && !dev_id) || ((flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_NO_AUTOEN)) ||
        (!(flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_COND_SUSPEND)) ||
        ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return -EINVAL;
    if (!handler && !thread_fn)
        return -EINVAL;
    // TODO(interim): handler threads come later.
    if (thread_fn || (flags & IRQ_REQ_ONESHOT))
        return -ENOSYS;
    auto* action = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = unsigned(flags);
    action->name = name;
    action->dev_id = dev_id;
    irq_chip_pm_get(&desc->irq_data);
    int ret = __setup_irq(irq, desc, action);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
    }
    return ret;
}

const void* free_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return nullptr;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", int(irq));
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    unsigned long flags = irq_desc_lock(desc);
    irq_action** link = &desc->action;
    while (*link && (*link)->dev_id != dev_id)
        link = &(*link)->next;
    irq_action* action = *link;
    if (!action) {
        WARN(1, "Trying to free already-free IRQ %d\n", int(irq));
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        mutex_unlock(&desc->request_mutex);
        return nullptr;
    }
    *link = action->next;
    if (!desc->action) {
        desc->settings &= ~IRQ_UNLAZY;
        irq_shutdown(desc);
    }
    irq_desc_unlock(desc, flags);
    chip_bus_sync_unlock(desc);
    __synchronize_irq(desc);
    if (!desc->action) {
        chip_bus_lock(desc);
        irqd_clear(desc, IRQ_DATA_ACTIVATED);
        if (desc->irq_data.chip->release_resources)
            desc->irq_data.chip->release_resources(&desc->irq_data);
        chip_bus_sync_unlock(desc);
    }
    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_put(&desc->irq_data);
    irq_module_put(desc->owner);
    const char* name = action->name;
    kfree(action);
    return name;
}

// ---- Nesting ------------------------------------------------------------------

int disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    if (!desc->depth++)
        irq_disable(desc);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

void disable_irq(unsigned int irq)
{
    if (!disable_irq_nosync(irq))
        synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
    if (disable_irq_nosync(irq))
        return false;
    return synchronize_hardirq(irq);
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if (WARN(desc->irq_data.chip == &placeholder_chip, "enable_irq before setup/request_irq: irq %u\n", irq))
        goto out;
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, "Unbalanced enable for IRQ %d\n", int(irq));
        break;
    case 1:
        if (desc->istate & IRQS_SUSPENDED)
            goto err_out;
        desc->settings |= IRQ_NOPROBE;
        irq_startup(desc, true, true);
        break;
    default:
        --desc->depth;
    }
out:
    irq_put_desc_busunlock(desc, flags);
}

// ---- Synchronisation ------------------------------------------------------------

namespace {

// One CPU: a flow handler runs with interrupts off, so none can be in
// progress while this runs in task context; only the chip's view of the line
// is left to ask. Returns whether the line is quiet.
bool __synchronize_hardirq(irq_desc* desc, bool sync_chip)
{
    unsigned long flags = irq_desc_lock(desc);
    bool inprogress = irqd_irq_inprogress(&desc->irq_data);
    if (!inprogress && sync_chip && desc->irq_data.chip->get_irqchip_state) {
        bool active = false;
        if (!desc->irq_data.chip->get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active))
            inprogress = active;
    }
    irq_desc_unlock(desc, flags);
    return !inprogress;
}

}  // namespace

void __synchronize_irq(irq_desc* desc)
{
    __synchronize_hardirq(desc, true);
    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

bool synchronize_hardirq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return true;
    __synchronize_hardirq(desc, false);
    return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (desc)
        __synchronize_irq(desc);
}

// ---- Wake-up ------------------------------------------------------------------

namespace {

int set_irq_wake_real(irq_desc* desc, unsigned int on)
{
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->flags & CHIP_SKIP_SET_WAKE)
        return 0;
    return chip->set_wake ? chip->set_wake(&desc->irq_data, on) : -ENXIO;
}

}  // namespace

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (desc->istate & IRQS_NMI_LINE) {
        ret = -EINVAL;
    } else if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(desc, IRQ_DATA_WAKEUP);
        }
    } else if (desc->wake_depth == 0) {
        WARN(1, "Unbalanced IRQ %d wake disable\n", int(irq));
    } else if (--desc->wake_depth == 0) {
        ret = set_irq_wake_real(desc, on);
        if (ret)
            desc->wake_depth = 1;
        else
            irqd_clear(desc, IRQ_DATA_WAKEUP);
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

}  // namespace orvek
