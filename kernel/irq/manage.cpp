// Registering and removing interrupt handlers, the handler threads with
// their one-shot masking and forced threading, and the nesting
// disable/enable, synchronisation and wake-up calls on a line.
#include <orvek/module.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/cpumask.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/hardirq.h>
#include <orvek/init.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>

#include "internals.h"

namespace orvek {

// "threadirqs": every handler that may be threaded runs in a thread.
constinit bool force_irqthreads = false;

// Used as the hard handler when the caller supplies none and when forced threading moves the real
// one into a thread. Its address also acts as a marker: irq_setup_forced_threading() and
// __setup_irq() compare against it to recognise an action whose work is all done in the thread.
irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

namespace {

// Runs during early parameter parsing, so the flag is set before handlers requested later are
// installed. irq_thread() reads the same flag again when it picks its handler function.
int setup_forced_irqthreads(char*)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// A reference on the module that owns a line's chip; built-in code (a null
// owner) always succeeds.
bool irq_module_get(module* owner) { return try_module_get(owner); }
void irq_module_put(module* owner) { module_put(owner); }

// Installed by __setup_irq() in place of whatever hard handler a nested line was given. Such a
// line is served through thread_fn, so reaching this function means the line was raised through
// the wrong path.
irqreturn_t irq_nested_primary_handler(int irq, void*)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_RET_NONE;
}

// Fills the handler slot of a secondary action, which is not linked on desc->action and exists
// just to carry a thread. irq_finalize_oneshot() tests for this address to tell secondary actions
// apart.
irqreturn_t irq_forced_secondary_handler(int irq, void*)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_RET_NONE;
}

// ---- Handler threads ---------------------------------------------------------

// The line's one-shot mask bit of this action is released once its thread
// has run; the last one to finish unmasks the line.
void irq_finalize_oneshot(irq_desc* desc, irq_action* action)
{
    // A secondary action has no bit in threads_oneshot, since its zero-filled thread_mask is not
    // assigned, so it has nothing to release. On a line without one-shot handling the mask is not
    // used at all.
    if (!(desc->istate & IRQS_ONESHOT_LINE) || action->handler == irq_forced_secondary_handler)
        return;
    for (;;) {
        chip_bus_lock(desc);
        unsigned long flags = irq_desc_lock(desc);
        // While the line is marked in progress its one-shot state may still be changing, so the
        // bit is left alone. Both locks are dropped before retrying, which lets the flow handler
        // finish.
        if (!irqd_irq_inprogress(&desc->irq_data)) {
            // A new interrupt arrived meanwhile and asked for another run:
            // the line stays masked until that run is over.
            if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
                // With two one-shot actions pending, threads_oneshot is 0b11. The first thread to
                // finish clears 0b01 and leaves 0b10, so the line stays masked; the second brings
                // it to 0 and the line is unmasked. A line disabled in the meantime is left
                // masked.
                desc->threads_oneshot &= ~action->thread_mask;
                if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
                    irqd_irq_masked(&desc->irq_data))
                    unmask_threaded_irq(desc);
            }
            irq_desc_unlock(desc, flags);
            chip_bus_sync_unlock(desc);
            return;
        }
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        cond_resched();
    }
}

// Ends one run counted in threads_active. The drop to zero is what __synchronize_irq() sleeps on,
// so a run that skipped this call would leave free_irq() and disable_irq() waiting forever.
void wake_threads_waitq(irq_desc* desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

// Body of an ordinary handler thread: thread_fn runs with interrupts on, and the one-shot bit is
// released whatever it returns. The result goes back to irq_thread(), which looks for
// IRQ_WAKE_THREAD.
irqreturn_t irq_thread_fn(irq_desc* desc, irq_action* action)
{
    irqreturn_t ret = action->thread_fn(int(action->irq), action->dev_id);
    if (ret == IRQ_RET_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    return ret;
}

// A hard handler forced into a thread runs as it would in interrupt
// context: bottom halves and interrupts off.
irqreturn_t irq_forced_thread_fn(irq_desc* desc, irq_action* action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = action->thread_fn(int(action->irq), action->dev_id);
    if (ret == IRQ_RET_HANDLED)
        atomic_inc(&desc->threads_handled);
    // Done before interrupts come back on, so on this CPU the line cannot fire between its
    // unmasking and the end of this section. The two enables then undo the disables in reverse
    // order.
    irq_finalize_oneshot(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

// Called when a forced hard handler returns IRQ_WAKE_THREAD, meaning that the driver's own thread
// function, now held by the secondary action, has to run. A thread whose action has no secondary
// gets a one-time warning and the request is dropped.
void irq_wake_secondary(irq_desc* desc, irq_action* action)
{
    irq_action* secondary = action->secondary;
    if (WARN_ON_ONCE(!secondary))
        return;
    unsigned long flags = irq_desc_lock(desc);
    __irq_wake_thread(desc, secondary);
    irq_desc_unlock(desc, flags);
}

// Sleeps until a run is asked for; false when the thread is to stop.
bool irq_wait_for_interrupt(irq_action* action)
{
    for (;;) {
        // The state is set before the stop flag and the run bit are tested. A wake-up that lands
        // between the test and schedule() then makes the task runnable again instead of being
        // lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            // A run requested before the stop is still carried out. Dropping it would leave
            // threads_active raised and the action's one-shot bit set. The loop in irq_thread()
            // comes back here afterwards and then gets false.
            if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
                __set_current_state(TASK_RUNNING);
                return true;
            }
            __set_current_state(TASK_RUNNING);
            return false;
        }
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
    }
}

// Lives on the stack of irq_thread() and ties the task-work callback to its action, which
// irq_thread_dtor() recovers with container_of().
struct irq_thread_exit_hook {
    callback_head work;
    irq_action* action;
};

// Runs only when the thread dies without being stopped: the line must not
// stay masked for a thread that will never finish.
void irq_thread_dtor(callback_head* unused)
{
    irq_action* action = container_of(unused, irq_thread_exit_hook, work)->action;
    task_struct* tsk = current;
    // The callback is meant for a task on its way out; if it runs in a live thread, the line's
    // accounting must not be touched.
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           int(action->irq));
    irq_desc* desc = irq_to_desc(action->irq);
    if (!desc)
        return;
    // A run that was requested but not started still counts in threads_active, so it is taken off
    // here. Otherwise anyone synchronising on the line would wait for a thread that no longer
    // exists.
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

// Main loop of primary and secondary handler threads alike. Each pass waits for a request, runs
// the handler, wakes the secondary thread if asked to, and only then drops threads_active.
int irq_thread(void* data)
{
    auto* action = static_cast<irq_action*>(data);
    irq_desc* desc = irq_to_desc(action->irq);
    // The bit must be set before the wake-up, because wake_up_and_wait_for_irq_thread_ready()
    // tests it when woken. A wake-up sent first could find it clear and put the waiter back to
    // sleep.
    set_bit(IRQTF_READY, &action->thread_flags);
    wake_up(&desc->wait_for_threads);
    sched_set_fifo(current);
    // Chosen once for the thread's lifetime. IRQTF_FORCED_THREAD is set on the primary action but
    // not on its secondary, so after forced threading the old hard handler runs with interrupts
    // off while the driver's thread function keeps running with them on.
    irqreturn_t (*handler_fn)(irq_desc*, irq_action*) =
        force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
                                                                                  : irq_thread_fn;
    irq_thread_exit_hook hook = {.work = {}, .action = action};
    hook.work.func = irq_thread_dtor;
    task_work_add(current, &hook.work, TWA_NONE);
    while (irq_wait_for_interrupt(action)) {
        irqreturn_t ret = handler_fn(desc, action);
        if (ret == IRQ_WAKE_THREAD)
            irq_wake_secondary(desc, action);
        wake_threads_waitq(desc);
    }
    // A thread that was stopped properly must take the hook back before returning: the hook sits
    // in this stack frame, and its callback would report an orderly exit as a failure.
    task_work_cancel_func(current, irq_thread_dtor);
    return 0;
}

// Creates the thread without starting it. Irq 17 with the name "uart" gives "irq/17-uart", and
// "irq/17-s-uart" for the secondary. On failure action->thread stays null, which
// stop_action_thread() takes as nothing to stop.
int setup_irq_thread(irq_action* action, unsigned int irq, bool secondary)
{
    task_struct* t = secondary ? kthread_create_on_node(irq_thread, action, 0, "irq/%d-s-%s", int(irq), action->name)
                               : kthread_create_on_node(irq_thread, action, 0, "irq/%d-%s", int(irq), action->name);
    if (IS_ERR(t))
        return int(PTR_ERR(t));
    // The extra reference keeps the task structure valid even if the thread exits by itself.
    // kthread_stop_put() in stop_action_thread() gives it back.
    get_task_struct(t);
    action->thread = t;
    set_bit(IRQTF_AFFINITY, &action->thread_flags);
    return 0;
}

// Accepts a null action or one without a thread, so error paths can call it for both actions
// unconditionally. Clearing the pointer makes a second call harmless.
void stop_action_thread(irq_action* action)
{
    if (action && action->thread) {
        kthread_stop_put(action->thread);
        action->thread = nullptr;
    }
}

// Gives a new thread its first wake-up and sleeps until it has reported itself ready, so a later
// stop finds it already inside irq_thread(). Must be called without the descriptor lock, since
// wait_event() sleeps.
void wake_up_and_wait_for_irq_thread_ready(irq_desc* desc, irq_action* action)
{
    if (!action || !action->thread)
        return;
    wake_up_process(action->thread);
    wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

// Rewrites an action so that its hard handler runs in a thread. With handler H and thread function
// T, the result is the default primary handler, H as thread_fn, and a secondary action whose
// thread runs T once H returns IRQ_WAKE_THREAD.
int irq_setup_forced_threading(irq_action* action)
{
    if (!force_irqthreads)
        return 0;
    // These actions keep their hard handler: the first two flags rule out a thread, and a one-shot
    // action already has its work split between hard handler and thread as its driver wants it.
    if (action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PER_CPU | IRQ_REQ_ONESHOT))
        return 0;
    if (action->handler == irq_default_primary_handler)
        return 0;
    // The line has to stay masked until the threaded handler has dealt with the device; otherwise
    // a level interrupt would fire again as soon as the default handler returned.
    action->flags |= IRQ_REQ_ONESHOT;
    if (action->handler != irq_default_primary_handler && action->thread_fn) {
        auto* secondary = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
        if (!secondary)
            return -ENOMEM;
        secondary->handler = irq_forced_secondary_handler;
        secondary->thread_fn = action->thread_fn;
        secondary->dev_id = action->dev_id;
        secondary->irq = action->irq;
        secondary->name = action->name;
        action->secondary = secondary;
    }
    set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    // The secondary has taken its copy of thread_fn by now, so the field can be overwritten. The
    // handler in turn must be moved here before the next line replaces it.
    action->thread_fn = action->handler;
    action->handler = irq_default_primary_handler;
    return 0;
}

// ---- Installation --------------------------------------------------------------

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
    if (noirqdebug)
        desc->settings |= IRQ_NODEBUG;
    if (action->flags & IRQ_REQ_ONESHOT)
        desc->istate |= IRQS_ONESHOT_LINE;
    if (action->flags & IRQ_REQ_NOBALANCE) {
        desc->settings |= IRQ_NOBALANCE;
        irqd_set(desc, IRQ_DATA_NOBALANCE);
    }
    if (!(action->flags & IRQ_REQ_NO_AUTOEN) && !irq_settings_test(desc, IRQ_NOAUTOEN)) {
        irq_startup(desc, true, false);
    } else {
        WARN_ON_ONCE(action->flags & IRQ_REQ_SHARED);
        // A line that is not started counts as disabled once, so the first enable_irq() finds
        // depth 1 in __enable_irq() and starts it.
        desc->depth = 1;
    }
}

// Installs a prepared action on a line; all the request functions end up here. Threads are created
// first, then the locks are taken in the order request_mutex, bus lock, descriptor lock. On
// failure the threads are stopped and the module reference dropped, but the action and its
// secondary remain the caller's to free.
int __setup_irq(unsigned int irq, irq_desc* desc, irq_action* action)
{
    if (desc->irq_data.chip == &placeholder_chip)
        return -ENOSYS;
    // Held for as long as the action is installed; the matching put is in the free functions, or
    // at out_mput if setup fails.
    if (!irq_module_get(desc->owner))
        return -ENODEV;
    action->irq = irq;
    // A caller that names no trigger type takes over the one the line already has, so the sharing
    // check below compares real settings.
    if (!(action->flags & IRQ_REQ_TRIGGER_MASK))
        action->flags |= irqd_get_trigger_type(&desc->irq_data);

    int ret = 0;
    bool nested = irq_settings_test(desc, IRQ_NESTED);
    // A nested line needs a thread function, yet no thread is created for it here, and forced
    // threading is skipped because there is no hard handler to move.
    if (nested) {
        if (!action->thread_fn) {
            ret = -EINVAL;
            goto out_mput;
        }
        action->handler = irq_nested_primary_handler;
    } else if (!irq_settings_test(desc, IRQ_NOTHREAD)) {
        ret = irq_setup_forced_threading(action);
        if (ret)
            goto out_mput;
    }
    // Thread creation can sleep, so it happens before any lock is taken. The threads stay
    // unstarted until the action is on the line.
    if (action->thread_fn && !nested) {
        ret = setup_irq_thread(action, irq, false);
        if (ret)
            goto out_mput;
        if (action->secondary) {
            ret = setup_irq_thread(action->secondary, irq, true);
            if (ret)
                goto out_thread;
        }
    }
    // Such a chip needs no masking between the hard handler and the thread, so the flag is
    // dropped. This comes before the sharing check, which compares the one-shot flags of old and
    // new actions.
    if (desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)
        action->flags &= ~IRQ_REQ_ONESHOT;

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    {
        const irq_chip* chip = desc->irq_data.chip;
        // Asked for once per line, by its first action. The descriptor lock is not held yet, but
        // request_mutex keeps a concurrent free_irq() from releasing the resources in between.
        if (!desc->action && chip->request_resources) {
            ret = chip->request_resources(&desc->irq_data);
            if (ret) {
                pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", action->name,
                       int(irq), chip->name);
                goto out_bus;
            }
        }
        unsigned long flags = irq_desc_lock(desc);
        // link points at the slot the new action will be stored in: the list head for an unused
        // line, or the last action's next field once the loop below has walked a shared one.
        irq_action** link = &desc->action;
        irq_action* old = *link;
        bool shared = false;
        unsigned long thread_mask = 0;
        if (old) {
            if (desc->istate & IRQS_NMI_LINE) {
                pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", action->name,
                       int(irq), chip->name);
                ret = -EINVAL;
                goto out_unlock;
            }
            unsigned int oldtype;
            // If no trigger type was ever recorded for the line, the new action's type is recorded
            // and becomes the reference, so the comparison below then passes on that point.
            if (irqd_test(desc, IRQ_DATA_TRIGGER_SET)) {
                oldtype = irqd_get_trigger_type(&desc->irq_data);
            } else {
                oldtype = action->flags & IRQ_REQ_TRIGGER_MASK;
                desc->common.state = (desc->common.state & ~IRQ_TYPE_SENSE_MASK) | oldtype | IRQ_DATA_TRIGGER_SET;
            }
            // Both actions must ask for sharing, use the same trigger type and agree on one-shot
            // and per-CPU handling. For example, an old action with SHARED and ONESHOT and a new
            // one with just SHARED differ in the ONESHOT bit, and the request ends in -EBUSY.
            if (!(old->flags & action->flags & IRQ_REQ_SHARED) ||
                (action->flags & IRQ_REQ_TRIGGER_MASK) != oldtype ||
                ((old->flags ^ action->flags) & (IRQ_REQ_ONESHOT | IRQ_REQ_PER_CPU))) {
                // A caller that sets this flag is trying out whether the line can be shared and
                // expects refusals, so none is logged.
                if (!(action->flags & IRQ_REQ_PROBE_SHARED))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", int(irq), action->flags,
                           action->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_unlock;
            }
            while (*link) {
                thread_mask |= (*link)->thread_mask;
                link = &(*link)->next;
            }
            shared = true;
        }
        if (action->flags & IRQ_REQ_ONESHOT) {
            // One bit per one-shot action of the line, in one word.
            if (thread_mask == ~0ul) {
                ret = -EBUSY;
                goto out_unlock;
            }
            // Takes the lowest bit no other action uses. If the existing actions hold 0b101, ffz()
            // gives 1 and the new mask is 0b010. A full word was refused above because ffz() has
            // no defined result for it.
            action->thread_mask = 1ul << ffz(thread_mask);
        } else if (action->handler == irq_default_primary_handler && !(chip->flags & CHIP_ONESHOT_SAFE)) {
            // Without one-shot a level line would fire again at once and
            // never let the thread run.
            pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", action->name,
                   int(irq));
            ret = -EINVAL;
            goto out_unlock;
        }
        if (!shared) {
            unsigned int type = action->flags & IRQ_REQ_TRIGGER_MASK;
            // The trigger is programmed before the line is activated and possibly started, so the
            // first interrupt already arrives under the requested mode.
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
        // Statistics gathered with the old set of handlers say nothing about the new one, so
        // spurious detection starts over.
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        // The line was shut off because nobody handled its interrupts. The new sharer may be the
        // missing handler, so the line gets another chance.
        if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
            desc->istate &= ~IRQS_SPURIOUS_OFF;
            __enable_irq(desc);
        }
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        mutex_unlock(&desc->request_mutex);
        // Only possible once all locks are released, because the wait sleeps. Both calls return at
        // once for an action without a thread.
        wake_up_and_wait_for_irq_thread_ready(desc, action);
        wake_up_and_wait_for_irq_thread_ready(desc, action->secondary);
        return 0;
    out_unlock:
        irq_desc_unlock(desc, flags);
        // No action on the line means this request was to be the first and had acquired the chip
        // resources, so they are given back while the bus lock is still held. If acquiring them
        // failed, the jump to out_bus skips this.
        if (!desc->action && chip->release_resources)
            chip->release_resources(&desc->irq_data);
    }
out_bus:
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
out_thread:
    stop_action_thread(action);
    stop_action_thread(action->secondary);
out_mput:
    irq_module_put(desc->owner);
    return ret;
}

}  // namespace

// Undoes one level of disabling; the caller holds the descriptor lock. From depth 2 the first call
// just counts down to 1, and the second starts the line. A call at depth 0, or at depth 1 while
// the line is suspended, is reported and changes nothing.
void __enable_irq(irq_desc* desc)
{
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, "Unbalanced enable for IRQ %d\n", int(desc->irq_data.irq));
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
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char* name, void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // A shared action needs a dev_id because free_irq() finds it by that value. It cannot be left
    // disabled either, as the other users of the line would be cut off. Conditional suspend makes
    // sense for shared lines alone and contradicts no-suspend.
    if (((flags & IRQ_REQ_SHARED) && !dev_id) || ((flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_NO_AUTOEN)) ||
        (!(flags & IRQ_REQ_SHARED) && (flags & IRQ_REQ_COND_SUSPEND)) ||
        ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    // Lines with per-CPU device ids are turned away with a warning; they are requested through
    // __request_percpu_irq().
    if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    auto* action = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = unsigned(flags);
    action->name = name;
    action->dev_id = dev_id;
    irq_chip_pm_get(&desc->irq_data);
    int ret = __setup_irq(irq, desc, action);
    // __setup_irq() has already stopped any threads, so nothing refers to the two actions any
    // more. kfree() accepts the null secondary of an action that was not split.
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

// For drivers that do not care where their handler runs. Returns 1 if it was installed as the
// thread function of a nested line, 0 if as a hard handler, and a negative error otherwise.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_test(desc, IRQ_NESTED)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : 1;
    }
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

// Asks for a run of one action's thread without an interrupt. The search stops at the first
// matching dev_id, and an action without a thread is left alone.
void irq_wake_thread(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return;
    unsigned long flags = irq_desc_lock(desc);
    for (irq_action* action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    irq_desc_unlock(desc, flags);
}

// Removes the action with this dev_id and returns the name it was requested with, or null if there
// was none. It takes a mutex and waits for handler threads, so it must be called from a context
// that may sleep, and not from a handler thread of the same line.
const void* free_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return nullptr;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", int(irq));
    irq_action* action;
    {
        mutex_guard guard(&desc->request_mutex);
        chip_bus_lock(desc);
        unsigned long flags = irq_desc_lock(desc);
        irq_action** link = &desc->action;
        while (*link && (*link)->dev_id != dev_id)
            link = &(*link)->next;
        action = *link;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", int(irq));
            irq_desc_unlock(desc, flags);
            chip_bus_sync_unlock(desc);
            return nullptr;
        }
        *link = action->next;
        if (!desc->action) {
            desc->settings &= ~IRQ_UNLAZY;
            irq_shutdown(desc);
        }
        irq_desc_unlock(desc, flags);
        // Releasing the bus lock pushes the shutdown out to chips behind a slow bus, so it has to
        // come before the wait below.
        chip_bus_sync_unlock(desc);
        // The action is already off the list, so no new run of it can begin; this waits for runs
        // that had started. Just after that its threads can be stopped and its memory freed.
        __synchronize_irq(desc);
        // The primary thread goes first, because a last run of it may still wake the secondary
        // thread, which must exist until then.
        stop_action_thread(action);
        stop_action_thread(action->secondary);
        // request_mutex is still held, so no new action can have been installed since the
        // shutdown. The bus lock is taken again because releasing resources may need to reach the
        // chip.
        if (!desc->action) {
            chip_bus_lock(desc);
            irqd_clear(desc, IRQ_DATA_ACTIVATED);
            if (desc->irq_data.chip->release_resources)
                desc->irq_data.chip->release_resources(&desc->irq_data);
            chip_bus_sync_unlock(desc);
        }
    }
    irq_chip_pm_put(&desc->irq_data);
    irq_module_put(desc->owner);
    // Read before the action that holds the pointer is freed.
    const char* name = action->name;
    kfree(action->secondary);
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

// Also waits for the line's handler threads. Calling it from one of those threads would wait for
// the caller's own run to end, which cannot happen.
void disable_irq(unsigned int irq)
{
    if (!disable_irq_nosync(irq))
        synchronize_irq(irq);
}

// Does not sleep waiting for threads; it returns false if some are still active or if the line
// could not be disabled.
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
    if (!WARN(desc->irq_data.chip == &placeholder_chip, "enable_irq before setup/request_irq: irq %u\n", irq))
        __enable_irq(desc);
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
        // The chip's answer counts only if the query succeeds. On an error the line is judged by
        // the descriptor's own flag.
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
    // threads_active reaches zero when the last handler thread has finished its run, in
    // wake_threads_waitq().
    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// Leaves the chip's view out and reports whether handler threads are idle, without waiting for
// them. An irq number without a descriptor counts as idle.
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

// A chip that needs no wake-up programming reports success without a call, while one that offers
// no way to do it gives -ENXIO.
int set_irq_wake_real(irq_desc* desc, unsigned int on)
{
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->flags & CHIP_SKIP_SET_WAKE)
        return 0;
    return chip->set_wake ? chip->set_wake(&desc->irq_data, on) : -ENXIO;
}

}  // namespace

// Wake-up requests nest like disables, but in wake_depth, apart from the enable depth. Two enables
// need two disables, and the chip is called just on the first and the last.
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
            // A failed chip call puts the count back to what it was, 0 here and 1 in the disable
            // branch below, so the caller can simply try again. The WAKEUP flag changes on success
            // alone.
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

// ---- Per-CPU requests ---------------------------------------------------------

namespace orvek {

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* devname,
                         void* percpu_dev_id)
{
    if (!percpu_dev_id)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) || !irq_settings_test(desc, IRQ_PER_CPU_DEV_ID))
        return -EINVAL;
    // Callers may pass no flags or just the timer one; the per-CPU and no-suspend flags are added
    // below.
    if (flags && flags != IRQ_REQ_TIMER)
        return -EINVAL;
    auto* action = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    // The per-CPU flag also keeps irq_setup_forced_threading() away from this action, so it has no
    // secondary and freeing the action alone is enough on failure.
    action->flags = unsigned(flags | IRQ_REQ_PER_CPU | IRQ_REQ_NO_SUSPEND);
    action->name = devname;
    action->percpu_dev_id = percpu_dev_id;
    irq_chip_pm_get(&desc->irq_data);
    int ret = __setup_irq(irq, desc, action);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
    }
    return ret;
}

// Enables the line on this CPU, after the request. A type of IRQ_TYPE_NONE means the type already
// recorded for the line; if programming the trigger fails, the line stays as it was.
void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
        int ret = __irq_set_trigger(desc, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", int(irq));
            irq_put_desc_unlock(desc, flags);
            return;
        }
    }
    irq_percpu_enable(desc, 0);
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, 0);
    irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    // Bit 0 of the first word stands for CPU 0. A line without a percpu_enabled mask counts as not
    // enabled.
    bool enabled = desc->percpu_enabled && (desc->percpu_enabled->bits[0] & 1);
    irq_put_desc_unlock(desc, flags);
    return enabled;
}

namespace {

// Takes the action off a per-CPU line and hands it to the caller to free. Null means nothing was
// removed, and passing that to kfree() does nothing, which both callers rely on.
irq_action* __free_percpu_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !irq_settings_test(desc, IRQ_PER_CPU_DEV_ID))
        return nullptr;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", int(irq));
    chip_bus_lock(desc);
    unsigned long flags = irq_desc_lock(desc);
    irq_action* action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", int(irq));
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        return nullptr;
    }
    // An enabled line could still call the handler, so the action stays in place until
    // disable_percpu_irq() has been called.
    if (desc->percpu_enabled && (desc->percpu_enabled->bits[0] & 1)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", int(irq), 0);
        irq_desc_unlock(desc, flags);
        chip_bus_sync_unlock(desc);
        return nullptr;
    }
    desc->action = nullptr;
    desc->istate &= ~IRQS_NMI_LINE;
    irq_desc_unlock(desc, flags);
    chip_bus_sync_unlock(desc);
    irq_chip_pm_put(&desc->irq_data);
    irq_module_put(desc->owner);
    return action;
}

}  // namespace

void free_percpu_irq(unsigned int irq, void* percpu_dev_id) { kfree(__free_percpu_irq(irq, percpu_dev_id)); }

void free_percpu_nmi(unsigned int irq, void* percpu_dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!(desc->istate & IRQS_NMI_LINE)))
        return;
    kfree(__free_percpu_irq(irq, percpu_dev_id));
}

// ---- NMI requests --------------------------------------------------------------

namespace {

// Undoes a completed __setup_irq() for an NMI line: frees the action, shuts the line down and
// drops the resources, power and module references. Both callers hold the descriptor lock, and
// neither may touch the action afterwards.
const char* __cleanup_nmi(irq_desc* desc)
{
    const char* devname = nullptr;
    desc->istate &= ~IRQS_NMI_LINE;
    if (!WARN_ON(desc->action == nullptr)) {
        irq_action* action = desc->action;
        desc->action = nullptr;
        devname = action->name;
        kfree(action);
    }
    desc->settings &= ~IRQ_UNLAZY;
    irq_shutdown_and_deactivate(desc);
    if (desc->irq_data.chip->release_resources)
        desc->irq_data.chip->release_resources(&desc->irq_data);
    irq_chip_pm_put(&desc->irq_data);
    irq_module_put(desc->owner);
    return devname;
}

bool irq_supports_nmi(irq_desc* desc)
{
    const irq_chip* chip = desc->irq_data.chip;
    // A bus lock may sleep, which NMI context cannot.
    if (chip->bus_lock || chip->bus_sync_unlock)
        return false;
    return chip->flags & CHIP_SUPPORTS_NMI;
}

}  // namespace

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char* name, void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    if (irqflags & (IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_POLL))
        return -EINVAL;
    if (!(irqflags & IRQ_REQ_PER_CPU))
        return -EINVAL;
    if (!handler)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    // The line must not start by itself, through either the request flag or the line's own
    // setting, since it is marked and set up as an NMI only after __setup_irq() has installed the
    // action.
    if (!desc || (!(irqflags & IRQ_REQ_NO_AUTOEN) && !irq_settings_test(desc, IRQ_NOAUTOEN)) ||
        irq_settings_test(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)) ||
        !irq_supports_nmi(desc))
        return -EINVAL;
    auto* action = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    // NMI handlers cannot be moved to a thread, so forced threading is ruled out here. That also
    // means there is no secondary action to free on failure.
    action->flags = unsigned(irqflags | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCE);
    action->name = name;
    action->dev_id = dev_id;
    irq_chip_pm_get(&desc->irq_data);
    int ret = __setup_irq(irq, desc, action);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
        return ret;
    }
    unsigned long flags = irq_desc_lock(desc);
    // From here on __setup_irq() refuses further actions on this line and irq_set_irq_wake()
    // returns -EINVAL for it.
    desc->istate |= IRQS_NMI_LINE;
    const irq_chip* chip = desc->irq_data.chip;
    // A chip without an nmi_setup callback cannot deliver the line as an NMI, so the whole request
    // is rolled back.
    ret = chip->nmi_setup ? chip->nmi_setup(&desc->irq_data) : -EINVAL;
    if (ret) {
        __cleanup_nmi(desc);
        irq_desc_unlock(desc, flags);
        return -EINVAL;
    }
    irq_desc_unlock(desc, flags);
    return 0;
}

const void* free_nmi(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!(desc->istate & IRQS_NMI_LINE)) || WARN_ON(irq_settings_test(desc, IRQ_PER_CPU_DEV_ID)))
        return nullptr;
    (void)dev_id;
    // Done before the descriptor lock is taken, because disable_irq_nosync() takes that lock
    // itself.
    if (!irqd_irq_disabled(&desc->irq_data))
        disable_irq_nosync(irq);
    unsigned long flags = irq_desc_lock(desc);
    // The chip's NMI setup is undone while the line is still marked as an NMI; __cleanup_nmi()
    // then clears the mark and shuts the line down.
    if (desc->irq_data.chip->nmi_teardown)
        desc->irq_data.chip->nmi_teardown(&desc->irq_data);
    const char* devname = __cleanup_nmi(desc);
    irq_desc_unlock(desc, flags);
    return devname;
}

// Sets up NMI delivery for a per-CPU line that is already marked as an NMI; other lines get a
// warning and -EINVAL. Enabling is a separate step.
int prepare_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (WARN(!(desc->istate & IRQS_NMI_LINE), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
        ret = -EINVAL;
    } else {
        const irq_chip* chip = desc->irq_data.chip;
        ret = chip->nmi_setup ? chip->nmi_setup(&desc->irq_data) : -EINVAL;
        if (ret)
            pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
    }
    irq_put_desc_unlock(desc, flags);
    return ret;
}

// Counterpart of prepare_percpu_nmi(). The action and the NMI mark stay in place, so the line can
// be prepared again; free_percpu_nmi() removes both.
void teardown_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    if (!WARN_ON(!(desc->istate & IRQS_NMI_LINE)) && desc->irq_data.chip->nmi_teardown)
        desc->irq_data.chip->nmi_teardown(&desc->irq_data);
    irq_put_desc_unlock(desc, flags);
}

}  // namespace orvek
