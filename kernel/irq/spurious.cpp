// Spurious-interrupt detection: a line that keeps firing while no handler
// claims it is switched off before it locks the system up, and then polled;
// optionally the handlers of other shared lines are tried for interrupts the
// hardware delivered on the wrong line.
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/stacktrace.h>
#include <orvek/timer.h>

#include "internals.h"

namespace orvek {

// Judges each interrupt by its handlers' result: note_interrupt keeps the counts in the line's
// descriptor, and a window of mostly unclaimed interrupts marks the line IRQS_SPURIOUS_OFF,
// disables it and arms a timer. The timer's poll and the search for misrouted interrupts both run
// foreign lines through try_one_irq. They share poll_active, so that one walk over the lines runs
// at a time.
constinit int irqfixup_mode = 0;
constinit bool noirqdebug = false;
// Limits the reports of bogus return values; the report made when a line is switched off calls
// __report_bad_irq directly and does not draw on it.
constinit int bad_report_budget = 100;

module_param_prefixed("spurious.", irqfixup, irqfixup_mode, int, 0644);
module_param_prefixed("spurious.", noirqdebug, noirqdebug, bool, 0644);

namespace {

// The verdict falls on the 100000th counted interrupt: 99901 unhandled switch the line off, 99900
// do not.
constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_STUCK = 99900;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
// The top bit of threads_handled_last says that a thread's verdict is awaited; the bits below hold
// the handled count last seen.
constexpr int DEFERRED_MARK = int(0x80000000u);

// A count, not a flag: whoever raises it from 0 to 1 does the walk. The others skip it but must
// still decrement.
constinit atomic_t poll_active = {};
constinit int poll_cpu = -1;
constinit timer spurious_poll_timer = {};
constinit bool spurious_poll_timer_ready = false;

void poll_spurious_irqs(timer*);

void arm_poll_timer()
{
    // Set up once, at the first line switched off; later calls only move the expiry, as the timer
    // may already be pending.
    if (!spurious_poll_timer_ready) {
        timer_setup(&spurious_poll_timer, poll_spurious_irqs, 0);
        spurious_poll_timer_ready = true;
    }
    mod_timer(&spurious_poll_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

// Runs one line's handlers on behalf of another line's interrupt or the poll.
bool try_one_irq(irq_desc* desc, bool force)
{
    unsigned long flags = irq_desc_lock(desc);
    bool ret = false;
    irq_action* action = desc->action;
    if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
        goto out;
    // The poll passes force because the lines it serves were disabled by note_interrupt. Force
    // overrides no other test here.
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        goto out;
    if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
        goto out;
    // The handlers are already running, so the line is only marked pending; the loop below makes
    // another pass when it finds that mark.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    // While this bit is set note_interrupt returns at once, so these runs do not alter the line's
    // counts.
    desc->istate |= IRQS_POLLING;
    do {
        if (handle_irq_event(desc) == IRQ_RET_HANDLED)
            ret = true;
    } while ((desc->istate & IRQS_PENDING) && desc->action);
    desc->istate &= ~IRQS_POLLING;
out:
    irq_desc_unlock(desc, flags);
    return ret;
}

bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    if (atomic_inc_return(&poll_active) != 1)
        goto out;
    poll_cpu = 0;
    for (unsigned int i = 1; i < unsigned(nr_irqs); ++i) {
        if (i == irq)
            continue;
        irq_desc* desc = irq_to_desc(i);
        if (desc && try_one_irq(desc, false))
            ok = true;
    }
out:
    atomic_dec(&poll_active);
    return ok;
}

void poll_spurious_irqs(timer*)
{
    if (atomic_inc_return(&poll_active) == 1) {
        poll_cpu = 0;
        for (unsigned int i = 1; i < unsigned(nr_irqs); ++i) {
            irq_desc* desc = irq_to_desc(i);
            if (!desc || !(READ_ONCE(desc->istate) & IRQS_SPURIOUS_OFF))
                continue;
            unsigned long flags = local_irq_save();
            try_one_irq(desc, true);
            local_irq_restore(flags);
        }
    }
    atomic_dec(&poll_active);
    // Rearms even when the walk was skipped or found no line, so polling continues once started.
    mod_timer(&spurious_poll_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

// Comparing by size relies on the two flags being the lowest bits: both set together is the
// largest valid result.
bool bad_action_ret(unsigned int ret) { return ret > (IRQ_RET_HANDLED | IRQ_WAKE_THREAD); }

void __report_bad_irq(irq_desc* desc, unsigned int action_ret)
{
    unsigned int irq = desc->irq_data.irq;
    if (bad_action_ret(action_ret))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", int(irq), action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", int(irq));
    dump_stack();
    printk(KERN_ERR "handlers:\n");
    // Taken here for the walk along the actions, so the caller must not hold the descriptor lock.
    unsigned long flags = irq_desc_lock(desc);
    for (irq_action* action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %ps", reinterpret_cast<void*>(action->handler),
               reinterpret_cast<void*>(action->handler));
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %ps", reinterpret_cast<void*>(action->thread_fn),
                   reinterpret_cast<void*>(action->thread_fn));
        printk(KERN_CONT "\n");
    }
    irq_desc_unlock(desc, flags);
}

void report_bad_irq(irq_desc* desc, unsigned int action_ret)
{
    if (bad_report_budget > 0) {
        bad_report_budget--;
        __report_bad_irq(desc, action_ret);
    }
}

bool try_misrouted_irq(unsigned int irq, irq_desc* desc, unsigned int action_ret)
{
    if (irqfixup_mode <= 0)
        return false;
    if (action_ret == IRQ_RET_NONE)
        return true;
    if (irqfixup_mode < 2)
        return false;
    if (!irq)
        return true;
    irq_action* action = READ_ONCE(desc->action);
    return action && (action->flags & IRQ_REQ_POLL);
}

}  // namespace

bool irq_wait_for_poll(irq_desc*) { return false; }

void note_interrupt(irq_desc* desc, unsigned int action_ret)
{
    unsigned int irq = desc->irq_data.irq;
    if ((desc->istate & IRQS_POLLING) || irq_settings_test(desc, IRQ_POLLED))
        return;
    if (bad_action_ret(action_ret)) {
        report_bad_irq(desc, action_ret);
        return;
    }

    // A hard handler that only woke its thread: the thread's verdict is
    // known one interrupt later, by whether it counted a handled run since.
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & DEFERRED_MARK)) {
                desc->threads_handled_last |= DEFERRED_MARK;
                return;
            }
            // With 0x80000005 stored, a count still at 5 means no thread handled anything since,
            // so this interrupt counts as unhandled. A count of 6 makes it handled and stores
            // 0x80000006.
            int handled = atomic_read(&desc->threads_handled) | DEFERRED_MARK;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_RET_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_RET_NONE;
            }
        } else {
            // A hard handler claimed this one too, so no verdict is awaited; the next wake-only
            // interrupt starts the deferral afresh.
            desc->threads_handled_last &= ~DEFERRED_MARK;
        }
    }

    if (action_ret == IRQ_RET_NONE) {
        // Unhandled interrupts far apart are noise, not a stuck line.
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    if (try_misrouted_irq(irq, desc, action_ret)) {
        bool handled = misrouted_irq(irq);
        // Takes back the count added just above, which is therefore at least 1 here.
        if (action_ret == IRQ_RET_NONE && handled)
            desc->irqs_unhandled -= 1;
    }

    // The window advances only while unhandled interrupts are outstanding, so a line whose
    // interrupts are all claimed stops here.
    if (!desc->irqs_unhandled)
        return;
    desc->irq_count++;
    if (desc->irq_count < SPURIOUS_WINDOW)
        return;
    desc->irq_count = 0;
    if (desc->irqs_unhandled > SPURIOUS_STUCK) {
        __report_bad_irq(desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", int(irq));
        // The poll picks its lines by this bit.
        desc->istate |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_disable(desc);
        arm_poll_timer();
    }
    // Each full window starts over from zero, whether or not the line was switched off.
    desc->irqs_unhandled = 0;
}

namespace {

// The argument is ignored: the option's presence alone sets the switch, as with the two options
// below.
int noirqdebug_setup(char*)
{
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);

int irqfixup_setup(char*)
{
    irqfixup_mode = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);

int irqpoll_setup(char*)
{
    irqfixup_mode = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);

}  // namespace

}  // namespace orvek
