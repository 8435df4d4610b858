// The error-interrupt helper: a chip's fault interrupt becomes notifier
// events and cached error flags on its regulators, with the interrupt kept
// off while a fault persists, re-reads of unreadable status, and a last
// resort when the chip cannot be recovered.
#include <orvek/bitops.h>
#include <orvek/find.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

// Turns a fault interrupt into regulator events and follows the fault until it ends. The setup
// call builds one regulator_irq, which the interrupt handler and the delayed work then share. The
// handler asks map_event which regulators are affected, notifies their listeners and sets cached
// error flags. If irq_off_ms is set, it also disables the interrupt and queues the work, which
// calls renable until the fault clears and then enables the interrupt again. Both paths count
// failures in retry_cnt and turn to die, or a shutdown, once the count exceeds a nonzero
// fatal_cnt.
struct regulator_irq {
    regulator_irq_data rdata;
    regulator_irq_desc desc;
    int irq;
    int retry_cnt;
    delayed_work isr_work;
};

// mod_delayed_work queues the work if it is idle and moves its timer if it is already pending, so
// one instance at most is waiting.
static void reg_schedule_work(regulator_irq* h, unsigned long delay)
{
    if (h->desc.high_prio)
        mod_delayed_work(system_highpri_wq, &h->isr_work, delay);
    else
        mod_delayed_work(system_wq, &h->isr_work, delay);
}

static void rdev_clear_err(regulator_dev* rdev, unsigned long err)
{
    rdev->cached_err &= ~int(err);
}

static void rdev_flag_err(regulator_dev* rdev, int err) { rdev->cached_err |= err; }

static void regulator_notifier_isr_work(work_struct* work)
{
    regulator_irq* h = container_of(work, regulator_irq, isr_work.work);
    regulator_irq_desc* d = &h->desc;
    regulator_irq_data* rid = &h->rdata;
    int ret = 0;

reread:
    // A zero fatal_cnt turns the limit off. With fatal_cnt 3 and retry_cnt starting at 0, four
    // failed passes raise the count to 4, and the fifth pass comes here instead of calling
    // renable.
    if (d->fatal_cnt && h->retry_cnt > d->fatal_cnt) {
        if (!d->die) {
            hw_protection_shutdown("Regulator HW failure? - no IC recovery", 10000);
            return;
        }
        ret = d->die(rid);
        // The chip cannot be brought back: shut the system down.
        if (ret) {
            hw_protection_shutdown("Regulator HW failure. IC recovery failed", 10000);
            return;
        }
        // Balances the handler's disable_irq_nosync, since this path skips the enable at the end
        // of the function.
        enable_irq(unsigned(h->irq));
        return;
    }

    // Without a renable callback, the fault counts as over once the irq_off_ms delay has passed.
    if (d->renable) {
        ret = d->renable(rid);
        if (ret == REGULATOR_FAILED_RETRY) {
            // The status could not be read: try again.
            h->retry_cnt++;
            // With no reread delay the retry runs at once in this same work run, going back
            // through the limit check first.
            if (!d->reread_ms)
                goto reread;
            reg_schedule_work(h, msecs_to_jiffies(d->reread_ms));
            return;
        }
        if (ret) {
            // Still faulty: keep only the errors still active, look later.
            for (int i = 0; i < rid->num_states; ++i) {
                regulator_err_state* stat = &rid->states[i];
                // With possible_errs 0b0110 and errors 0b0010, only 0b0100 is cleared. Flags
                // outside possible_errs are left alone, as they do not belong to this interrupt.
                rdev_clear_err(stat->rdev, stat->possible_errs & ~stat->errors);
            }
            h->retry_cnt++;
            reg_schedule_work(h, msecs_to_jiffies(d->irq_off_ms));
            return;
        }
    }

    // The fault is gone.
    for (int i = 0; i < rid->num_states; ++i) {
        regulator_err_state* stat = &rid->states[i];
        rdev_clear_err(stat->rdev, stat->possible_errs);
    }
    h->retry_cnt = 0;
    enable_irq(unsigned(h->irq));
}

static irqreturn_t regulator_notifier_isr(int irq, void* data)
{
    auto* h = static_cast<regulator_irq*>(data);
    regulator_irq_desc* d = &h->desc;
    regulator_irq_data* rid = &h->rdata;
    unsigned long rdev_map = 0;
    int ret;

    // Counted before the status is read and zeroed below once a read succeeds, so only consecutive
    // unreadable interrupts add up. With fatal_cnt 3, the fourth in a row reaches die or the
    // shutdown.
    if (d->fatal_cnt)
        h->retry_cnt++;

    ret = d->map_event(irq, rid, &rdev_map);

    if (ret == REGULATOR_FAILED_RETRY) {
        if (d->fatal_cnt && h->retry_cnt > d->fatal_cnt) {
            if (!d->die)
                hw_protection_shutdown("Regulator failure. Retry count exceeded", 10000);
            else if (d->die(rid))
                hw_protection_shutdown("Regulator failure. Recovery failed", 10000);
        }
        return IRQ_RET_NONE;
    }
    h->retry_cnt = 0;
    if (ret || !rdev_map)
        return IRQ_RET_NONE;

    // The event is dropped only if none of the flagged regulators is on. One that is on is enough
    // for all flagged ones to be notified. A missing is_enabled, or a negative error from it,
    // counts as not on.
    if (d->skip_off) {
        bool any_on = false;
        unsigned long i;
        for_each_set_bit(i, &rdev_map, static_cast<unsigned long>(rid->num_states)) {
            regulator_dev* rdev = rid->states[i].rdev;
            if (rdev->desc->ops->is_enabled && rdev->desc->ops->is_enabled(rdev) > 0) {
                any_on = true;
                break;
            }
        }
        if (!any_on)
            return IRQ_RET_NONE;
    }

    if (d->irq_off_ms)
        disable_irq_nosync(unsigned(irq));

    unsigned long i;
    for_each_set_bit(i, &rdev_map, static_cast<unsigned long>(rid->num_states)) {
        regulator_err_state* stat = &rid->states[i];
        regulator_dev* rdev = stat->rdev;
        regulator_notifier_call_chain(rdev, stat->notifs, nullptr);
        rdev_flag_err(rdev, int(stat->errors));
    }

    // The interrupt is already disabled here, and the work is what enables it again.
    if (d->irq_off_ms) {
        if (!d->high_prio)
            schedule_delayed_work(&h->isr_work, msecs_to_jiffies(d->irq_off_ms));
        else
            mod_delayed_work(system_highpri_wq, &h->isr_work, msecs_to_jiffies(d->irq_off_ms));
    }
    return IRQ_RET_HANDLED;
}

static int init_rdev_state(device* dev, regulator_irq* h, regulator_dev** rdev, int common_err, int* rdev_err,
                           int rdev_amount)
{
    h->rdata.states =
        static_cast<regulator_err_state*>(devm_kzalloc(dev, sizeof(regulator_err_state) * size_t(rdev_amount),
                                                       GFP_KERNEL));
    if (!h->rdata.states)
        return -ENOMEM;
    h->rdata.num_states = rdev_amount;
    h->rdata.data = h->desc.data;
    for (int i = 0; i < rdev_amount; ++i) {
        // Common and per-regulator errors are merged: common 0x2 with an own value of 0x8 gives
        // 0xa. A null rdev_err leaves just the common ones.
        h->rdata.states[i].possible_errs = unsigned(common_err);
        if (rdev_err)
            h->rdata.states[i].possible_errs |= unsigned(rdev_err[i]);
        h->rdata.states[i].rdev = rdev[i];
    }
    return 0;
}

static void init_rdev_errors(regulator_irq* h)
{
    for (int i = 0; i < h->rdata.num_states; ++i)
        if (h->rdata.states[i].possible_errs)
            h->rdata.states[i].rdev->use_cached_err = true;
}

// Returns a handle or an ERR_PTR. The memory belongs to dev, so the error paths free nothing, but
// the interrupt does not: the caller must pass the handle to regulator_irq_helper_cancel before
// dev's memory is released.
void* regulator_irq_helper(device* dev, const regulator_irq_desc* d, int irq, int irq_flags, int common_errs,
                           int* per_rdev_errs, regulator_dev** rdev, int rdev_amount)
{
    if (!rdev_amount || !d || !d->map_event || !d->name)
        return ERR_PTR<void>(-EINVAL);
    auto* h = static_cast<regulator_irq*>(devm_kzalloc(dev, sizeof(regulator_irq), GFP_KERNEL));
    if (!h)
        return ERR_PTR<void>(-ENOMEM);
    h->irq = irq;
    h->desc = *d;
    // The interrupt core keeps the name pointer while the interrupt is requested, so the name is
    // copied rather than borrowed from the caller's descriptor.
    h->desc.name = devm_kstrdup(dev, d->name, GFP_KERNEL);
    if (!h->desc.name)
        return ERR_PTR<void>(-ENOMEM);
    int ret = init_rdev_state(dev, h, rdev, common_errs, per_rdev_errs, rdev_amount);
    if (ret)
        return ERR_PTR<void>(ret);
    init_rdev_errors(h);
    // Must precede the request, because the handler can run and queue the work as soon as the
    // interrupt is live.
    if (h->desc.irq_off_ms)
        INIT_DELAYED_WORK(&h->isr_work, regulator_notifier_isr_work);
    // With no primary handler, the interrupt must be one-shot: the line stays masked until the
    // threaded handler returns.
    ret = request_threaded_irq(unsigned(h->irq), nullptr, regulator_notifier_isr,
                               static_cast<unsigned long>(irq_flags) | IRQ_REQ_ONESHOT, h->desc.name, h);
    if (ret) {
        dev_err(dev, "Failed to request IRQ %d\n", irq);
        return ERR_PTR<void>(ret);
    }
    return h;
}

// A null handle or a null pointer in it is ignored. The interrupt goes first: free_irq waits for a
// running handler, so no handler can queue the work after it has been cancelled.
void regulator_irq_helper_cancel(void** handle)
{
    if (handle && *handle) {
        auto* h = static_cast<regulator_irq*>(*handle);
        free_irq(unsigned(h->irq), h);
        if (h->desc.irq_off_ms)
            cancel_delayed_work_sync(&h->isr_work);
        h = nullptr;
    }
}

static void regulator_irq_helper_drop(void* res) { regulator_irq_helper_cancel(&res); }

void* devm_regulator_irq_helper(device* dev, const regulator_irq_desc* d, int irq, int irq_flags, int common_errs,
                                int* per_rdev_errs, regulator_dev** rdev, int rdev_amount)
{
    void* ptr = regulator_irq_helper(dev, d, irq, irq_flags, common_errs, per_rdev_errs, rdev, rdev_amount);
    if (IS_ERR(ptr))
        return ptr;
    // Managed resources are released in reverse order, so this action stops the interrupt and the
    // work before the helper's memory is freed. If adding it fails, the helper is cancelled by
    // hand.
    int ret = devm_add_action(dev, regulator_irq_helper_drop, ptr);
    if (ret) {
        regulator_irq_helper_drop(ptr);
        return ERR_PTR<void>(ret);
    }
    return ptr;
}

// A ready-made map_event for the simplest case. It reads no hardware: the interrupt itself means
// the one possible error, so possible_errs 0b0100 is accepted, while 0 or 0b0110 triggers the
// warning.
int regulator_irq_map_event_simple(int, regulator_irq_data* rid, unsigned long* dev_mask)
{
    int err = int(rid->states[0].possible_errs);
    *dev_mask = 1;
    // Only one regulator with one possible error tells its error by itself.
    if (WARN_ON(rid->num_states != 1 || hweight32(unsigned(err)) != 1))
        return 0;
    rid->states[0].errors = unsigned(err);
    rid->states[0].notifs = regulator_err2notif(err);
    return 0;
}

// Takes exactly one error flag. The switch compares the whole value, so a combination of flags or
// an unknown one yields 0, meaning no event.
unsigned long regulator_err2notif(int err)
{
    switch (err) {
    case REGULATOR_ERROR_UNDER_VOLTAGE:
        return REGULATOR_EVENT_UNDER_VOLTAGE;
    case REGULATOR_ERROR_OVER_CURRENT:
        return REGULATOR_EVENT_OVER_CURRENT;
    case REGULATOR_ERROR_REGULATION_OUT:
        return REGULATOR_EVENT_REGULATION_OUT;
    case REGULATOR_ERROR_FAIL:
        return REGULATOR_EVENT_FAIL;
    case REGULATOR_ERROR_OVER_TEMP:
        return REGULATOR_EVENT_OVER_TEMP;
    case REGULATOR_ERROR_UNDER_VOLTAGE_WARN:
        return REGULATOR_EVENT_UNDER_VOLTAGE_WARN;
    case REGULATOR_ERROR_OVER_CURRENT_WARN:
        return REGULATOR_EVENT_OVER_CURRENT_WARN;
    case REGULATOR_ERROR_OVER_VOLTAGE_WARN:
        return REGULATOR_EVENT_OVER_VOLTAGE_WARN;
    case REGULATOR_ERROR_OVER_TEMP_WARN:
        return REGULATOR_EVENT_OVER_TEMP_WARN;
    }
    return 0;
}

}  // namespace orvek
