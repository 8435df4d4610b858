// Interrupt chips and flow handlers: the start-up, shut-down, enable,
// disable, mask and unmask state machine of a line, trigger-type setting,
// the setters drivers configure lines with, the generic flow handlers, and
// the resend of an interrupt that arrived while its line was disabled.
#include <orvek/bug.h>
#include <orvek/cpumask.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel_stat.h>
#include <orvek/printk.h>

#include "internals.h"

namespace orvek {

namespace {

// Keeps the software state of an interrupt line (disabled, masked, started, pending) in step with
// its chip, and runs the line's handlers when it fires. The setters look up and lock a descriptor
// by number, then change its chip, data, trigger type or flow handler. Once a line is started, its
// flow handler does the masking, acking or end-of-interrupt calls its kind needs around the
// actions. An interrupt that cannot be handled at once may be marked IRQS_PENDING, and
// check_irq_resend can later ask the chip to raise it again.
unsigned int noop_ret(irq_data*) { return 0; }
void noop(irq_data*) {}

// Reports an interrupt on a line that still has placeholder_chip, instead of acking it silently.
void ack_bad(irq_data* data)
{
    irq_desc* desc = irq_data_to_desc(data);
    print_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

irqreturn_t bad_chained_irq(int irq, void*)
{
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_RET_NONE;
}

const irq_chip* desc_chip(const irq_desc* desc) { return desc->irq_data.chip; }
irq_data* desc_data(irq_desc* desc) { return &desc->irq_data; }

// Keeps a flow handler from entering a line whose handlers are already running or that is armed
// for wakeup. The static flag is shared by all lines, so one warning about polling silences the
// later ones.
bool irq_may_run(irq_desc* desc)
{
    if (!irqd_test(desc, IRQ_DATA_IN_PROGRESS | IRQ_DATA_WAKEUP_ARMED))
        return true;
    // One CPU: a poll can never be running elsewhere.
    static bool warned;
    if ((desc->istate & IRQS_POLLING) && !warned) {
        warned = true;
        WARN(1, "irq poll in progress on cpu %d for irq %d\n", 0, int(desc->irq_data.irq));
    }
    return false;
}

bool irq_can_handle(irq_desc* desc) { return desc->action && !irqd_irq_disabled(desc_data(desc)); }

// The common opening of the level, simple and untracked flows: whether the
// handlers may run now; a disabled or handler-less line is marked pending.
bool irq_start_handling(irq_desc* desc)
{
    // A refusal here leaves the line's pending mark as it was; only the disabled or handler-less
    // case below sets it.
    if (!irq_may_run(desc))
        return false;
    // Clearing IRQS_REPLAY tells check_irq_resend that the resent interrupt has arrived; until
    // then it answers -EBUSY.
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_can_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        return false;
    }
    return true;
}

// A non-zero threads_oneshot means threaded handlers still have to finish, so the line stays
// masked and unmask_threaded_irq opens it later.
void cond_unmask_irq(irq_desc* desc)
{
    if (!irqd_irq_disabled(desc_data(desc)) && irqd_irq_masked(desc_data(desc)) && !desc->threads_oneshot)
        unmask_irq(desc);
}

void ack_irq(irq_desc* desc)
{
    if (desc_chip(desc)->ack)
        desc_chip(desc)->ack(desc_data(desc));
}

void eoi_irq(irq_desc* desc)
{
    if (desc_chip(desc)->eoi)
        desc_chip(desc)->eoi(desc_data(desc));
}

}  // namespace

// Stands in wherever no chip is set, so code can call through the chip pointer. It has no mask or
// unmask hook, hence mask_irq leaves the masked bit of such a line alone.
const irq_chip placeholder_chip = {
    .name = "none",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = ack_bad,
    .flags = CHIP_SKIP_SET_WAKE,
};

// Unlike placeholder_chip it accepts acks quietly and has mask and unmask hooks, so the masked bit
// follows mask_irq and unmask_irq although no hardware is touched.
const irq_chip dummy_irq_chip = {
    .name = "dummy",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = noop,
    .mask = noop,
    .unmask = noop,
};

// Gives a chained line a non-null action. The line's flow handler does the work itself, so
// reaching this handler is an error and warns.
irq_action chained_placeholder_action = {.handler = bad_chained_irq, .name = "chained"};

int irq_chip_pm_get(irq_data*) { return 0; }
int irq_chip_pm_put(irq_data*) { return 0; }

void chip_bus_lock(irq_desc* desc)
{
    if (desc_chip(desc)->bus_lock)
        desc_chip(desc)->bus_lock(desc_data(desc));
}

void chip_bus_sync_unlock(irq_desc* desc)
{
    if (desc_chip(desc)->bus_sync_unlock)
        desc_chip(desc)->bus_sync_unlock(desc_data(desc));
}

// ---- Line state ---------------------------------------------------------------

void mask_irq(irq_desc* desc)
{
    if (irqd_irq_masked(desc_data(desc)))
        return;
    // The masked bit is set only when the chip has a mask hook, so it never claims a mask that was
    // not carried out.
    if (desc_chip(desc)->mask) {
        desc_chip(desc)->mask(desc_data(desc));
        irqd_set(desc, IRQ_DATA_MASKED);
    }
}

void unmask_irq(irq_desc* desc)
{
    if (!irqd_irq_masked(desc_data(desc)))
        return;
    if (desc_chip(desc)->unmask) {
        desc_chip(desc)->unmask(desc_data(desc));
        irqd_clear(desc, IRQ_DATA_MASKED);
    }
}

void unmask_threaded_irq(irq_desc* desc)
{
    // With CHIP_EOI_THREADED, handle_fasteoi_irq holds back the end of interrupt of a one-shot
    // line while its threads run. It is sent here, before the line opens again.
    if (desc_chip(desc)->flags & CHIP_EOI_THREADED)
        eoi_irq(desc);
    unmask_irq(desc);
}

void mask_ack_irq(irq_desc* desc)
{
    const irq_chip* chip = desc_chip(desc);
    if (chip->mask_ack) {
        chip->mask_ack(desc_data(desc));
        irqd_set(desc, IRQ_DATA_MASKED);
    } else {
        // Masking before the ack keeps a line that is still asserted from firing again between the
        // two steps.
        mask_irq(desc);
        ack_irq(desc);
    }
}

void irq_enable(irq_desc* desc)
{
    // The line is already enabled, so the enable hook is not called again; at most a leftover mask
    // is removed.
    if (!irqd_irq_disabled(desc_data(desc))) {
        unmask_irq(desc);
        return;
    }
    irqd_clear(desc, IRQ_DATA_DISABLED);
    if (desc_chip(desc)->enable) {
        desc_chip(desc)->enable(desc_data(desc));
        // The enable hook also opens the line, so only the bit is cleared; going through
        // unmask_irq would touch the chip a second time.
        irqd_clear(desc, IRQ_DATA_MASKED);
    } else {
        unmask_irq(desc);
    }
}

void irq_disable(irq_desc* desc)
{
    bool mask = irq_settings_test(desc, IRQ_UNLAZY);
    // A line disabled lazily earlier is still open at the chip. Calling again once IRQ_UNLAZY is
    // set masks it without repeating the disable.
    if (irqd_irq_disabled(desc_data(desc))) {
        if (mask)
            mask_irq(desc);
        return;
    }
    irqd_set(desc, IRQ_DATA_DISABLED);
    if (desc_chip(desc)->disable) {
        desc_chip(desc)->disable(desc_data(desc));
        irqd_set(desc, IRQ_DATA_MASKED);
    } else if (mask) {
        mask_irq(desc);
    }
    // Otherwise the line stays unmasked: the flow handler masks it when it
    // fires and marks it pending.
}

int irq_activate(irq_desc* desc)
{
    if (!irqd_test(desc, IRQ_DATA_AFF_MANAGED))
        irqd_set(desc, IRQ_DATA_ACTIVATED);
    return 0;
}

// Resets the disable depth to 0 and opens the line. The first start uses the chip's startup hook,
// which counts as enabling and unmasking, or irq_enable when there is none; a line already started
// only goes through irq_enable. The return value is the startup hook's, otherwise 0. The last
// parameter is ignored.
int irq_startup(irq_desc* desc, bool resend, bool)
{
    int ret = 0;
    desc->depth = 0;
    if (irqd_test(desc, IRQ_DATA_STARTED)) {
        irq_enable(desc);
    } else {
        WARN_ON_ONCE(!irqd_test(desc, IRQ_DATA_ACTIVATED));
        if (desc_chip(desc)->startup) {
            ret = int(desc_chip(desc)->startup(desc_data(desc)));
            irqd_clear(desc, IRQ_DATA_DISABLED | IRQ_DATA_MASKED);
        } else {
            irq_enable(desc);
        }
        irqd_set(desc, IRQ_DATA_STARTED);
    }
    // Comes last because the line must be open before an interrupt marked pending while it was
    // disabled can be raised again.
    if (resend)
        check_irq_resend(desc, false);
    return ret;
}

void irq_shutdown(irq_desc* desc)
{
    // Makes a repeated shutdown do nothing, and leaves the depth of a line that was never started
    // unchanged.
    if (!irqd_test(desc, IRQ_DATA_STARTED))
        return;
    // No software resend exists here, so there is no queued resend to drop.
    desc->depth = 1;
    if (desc_chip(desc)->shutdown) {
        desc_chip(desc)->shutdown(desc_data(desc));
        irqd_set(desc, IRQ_DATA_DISABLED | IRQ_DATA_MASKED);
    } else {
        // irq_disable may leave the chip unmasked when it works lazily, so the explicit mask makes
        // sure the line is really closed.
        irq_disable(desc);
        mask_irq(desc);
    }
    irqd_clear(desc, IRQ_DATA_STARTED);
}

// Clears the activated bit after the line is closed. irq_startup warns when it makes a first start
// without that bit, so irq_activate has to come before the next start.
void irq_shutdown_and_deactivate(irq_desc* desc)
{
    irq_shutdown(desc);
    irqd_clear(desc, IRQ_DATA_ACTIVATED);
}

// Calls the chip without changing the disabled and masked bits, which describe the whole line and
// not one CPU. The CPU is recorded in percpu_enabled instead: cpu 2 sets the bit of value 4. Only
// bits[0] is used, so cpu must be below the number of bits in an unsigned long.
void irq_percpu_enable(irq_desc* desc, unsigned int cpu)
{
    if (desc_chip(desc)->enable)
        desc_chip(desc)->enable(desc_data(desc));
    else if (desc_chip(desc)->unmask)
        desc_chip(desc)->unmask(desc_data(desc));
    if (desc->percpu_enabled)
        desc->percpu_enabled->bits[0] |= 1ul << cpu;
}

void irq_percpu_disable(irq_desc* desc, unsigned int cpu)
{
    if (desc_chip(desc)->disable)
        desc_chip(desc)->disable(desc_data(desc));
    else if (desc_chip(desc)->mask)
        desc_chip(desc)->mask(desc_data(desc));
    if (desc->percpu_enabled)
        desc->percpu_enabled->bits[0] &= ~(1ul << cpu);
}

// Asks the chip for a trigger type and copies the outcome into both the state word and the
// settings. A chip without a set_type hook counts as success, and nothing is recorded then.
int __irq_set_trigger(irq_desc* desc, unsigned long type)
{
    const irq_chip* chip = desc_chip(desc);
    if (!chip || !chip->set_type)
        return 0;
    bool unmask = false;
    // Such chips need the line masked while its type changes. It is opened again afterwards only
    // if it is not disabled.
    if (chip->flags & CHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(desc_data(desc)))
            mask_irq(desc);
        if (!irqd_irq_disabled(desc_data(desc)))
            unmask = true;
    }
    type &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->set_type(desc_data(desc), unsigned(type));
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // For these two results the requested type is stored here. With IRQ_SET_MASK_OK_NOCOPY the
        // store is skipped and the type already in the state word is used.
        desc->common.state = (desc->common.state & ~IRQ_TYPE_SENSE_MASK) | unsigned(type);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
        unsigned int trigger = irqd_get_trigger_type(desc_data(desc));
        desc->settings = (desc->settings & ~IRQ_TYPE_SENSE_MASK) | trigger;
        // Both level flags are cleared first and set again only for a level type, so a change from
        // level to edge leaves no stale flag. check_irq_resend relies on the one in settings.
        irqd_clear(desc, IRQ_DATA_LEVEL);
        desc->settings &= ~IRQ_LEVEL;
        if (trigger & IRQ_TYPE_LEVEL_MASK) {
            desc->settings |= IRQ_LEVEL;
            irqd_set(desc, IRQ_DATA_LEVEL);
        }
        ret = 0;
        break;
    }
    default:
        // Any other result goes back to the caller as it is, with the recorded type unchanged.
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type, desc->irq_data.irq,
               reinterpret_cast<void*>(chip->set_type));
    }
    // Also runs after a failed change, otherwise an enabled line would stay masked.
    if (unmask)
        unmask_irq(desc);
    return ret;
}

// Asks the chip to raise again an interrupt that was marked pending; inject does so even without a
// mark. It returns 0 when nothing was pending or the retrigger worked, -EBUSY while an earlier
// resend is still on its way, and -EINVAL for level lines or when the chip cannot retrigger.
int check_irq_resend(irq_desc* desc, bool inject)
{
    // A level line that still needs service raises itself once it is unmasked, so its pending mark
    // is dropped instead of replayed.
    if (irq_settings_test(desc, IRQ_LEVEL)) {
        desc->istate &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->istate & IRQS_REPLAY)
        return -EBUSY;
    if (!(desc->istate & IRQS_PENDING) && !inject)
        return 0;
    // The mark is gone even if the retrigger below fails. IRQS_REPLAY takes its place on success,
    // until a flow handler clears it.
    desc->istate &= ~IRQS_PENDING;
    // No software resend on this system: the chip must raise the line again.
    if (desc_chip(desc)->retrigger && desc_chip(desc)->retrigger(desc_data(desc))) {
        desc->istate |= IRQS_REPLAY;
        return 0;
    }
    return -EINVAL;
}

// ---- Setters --------------------------------------------------------------------

namespace {

// Runs fn(desc) with the descriptor of irq locked (and its bus lock with
// bus); -EINVAL when there is no such descriptor.
template <typename Fn>
int with_desc_locked(unsigned int irq, bool bus, unsigned int check, Fn fn)
{
    unsigned long flags;
    irq_desc* desc = __irq_get_desc_lock(irq, &flags, bus, check);
    if (!desc)
        return -EINVAL;
    // fn runs with the descriptor lock held, so it must not call another setter for the same irq,
    // which would try to take that lock again.
    int ret = fn(desc);
    __irq_put_desc_unlock(desc, flags, bus);
    return ret;
}

}  // namespace

int irq_set_chip(unsigned int irq, const irq_chip* chip)
{
    return with_desc_locked(irq, false, 0, [chip](irq_desc* desc) {
        // Replacing null with placeholder_chip lets other code use the chip pointer without
        // testing it first.
        desc->irq_data.chip = chip ? chip : &placeholder_chip;
        return 0;
    });
}

int irq_set_handler_data(unsigned int irq, void* data)
{
    return with_desc_locked(irq, false, 0, [data](irq_desc* desc) {
        desc->common.handler_data = data;
        return 0;
    });
}

int irq_set_chip_data(unsigned int irq, void* data)
{
    return with_desc_locked(irq, false, 0, [data](irq_desc* desc) {
        desc->irq_data.chip_data = data;
        return 0;
    });
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    // Takes the bus lock because set_type talks to the chip, while the chip and data setters above
    // only write memory.
    return with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL,
                            [type](irq_desc* desc) { return __irq_set_trigger(desc, type); });
}

// Installs a flow handler, or removes it when handle is null. Must be called with the descriptor
// locked, as its two callers here do. A real handler on a line that still has placeholder_chip is
// refused with a warning and changes nothing.
void __irq_do_set_handler(irq_desc* desc, irq_flow_handler_t handle, int is_chained, const char* name)
{
    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(desc_chip(desc) == &placeholder_chip)) {
        return;
    }
    if (handle == handle_bad_irq) {
        // On removal a real chip is masked and acked, so the line goes quiet before its handler
        // turns into handle_bad_irq.
        if (desc_chip(desc) != &placeholder_chip)
            mask_ack_irq(desc);
        irqd_set(desc, IRQ_DATA_DISABLED);
        if (is_chained) {
            desc->action = nullptr;
            irq_chip_pm_put(desc_data(desc));
        }
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        unsigned int type = irqd_get_trigger_type(desc_data(desc));
        // The type is applied before the line is started, so the first interrupt already uses the
        // right trigger.
        if (type != IRQ_TYPE_NONE) {
            __irq_set_trigger(desc, type);
            desc->handle_irq = handle;  // the chip's type hook may have replaced it
        }
        // The flow handler owns a chained line, so probing, ordinary requests and threading are
        // ruled out.
        desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &chained_placeholder_action;
        irq_chip_pm_get(desc_data(desc));
        // Nobody requests a chained line later, so it is activated and started right here.
        // Handler, settings and action are already in place, because an interrupt may arrive as
        // soon as irq_startup opens it.
        if (WARN_ON(irq_activate(desc)))
            return;
        irq_startup(desc, true, true);
    }
}

int __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name)
{
    return with_desc_locked(irq, true, 0, [=](irq_desc* desc) {
        __irq_do_set_handler(desc, handle, is_chained, name);
        return 0;
    });
}

int irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void* data)
{
    return with_desc_locked(irq, true, 0, [=](irq_desc* desc) {
        // Stored before the handler is installed and under the same lock, since installing starts
        // the line and the handler may need its data at once.
        desc->common.handler_data = data;
        __irq_do_set_handler(desc, handle, 1, nullptr);
        return 0;
    });
}

int irq_set_chip_and_handler_name(unsigned int irq, const irq_chip* chip, irq_flow_handler_t handle,
                                  const char* name)
{
    // The chip has to be set first, because __irq_do_set_handler refuses a real handler on
    // placeholder_chip.
    if (int ret = irq_set_chip(irq, chip))
        return ret;
    return __irq_set_handler(irq, handle, 0, name);
}

int irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    // Depth 0 means the line is already enabled, too late to ask for it not to be enabled
    // automatically.
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    // Bits are cleared before others are set, so a bit in both clr and set ends up set. Settings
    // 0110 with clr 0010 and set 0001 become 0101 if the mask allows all those bits; bits outside
    // it keep their value.
    desc->settings = (desc->settings & ~(unsigned(clr) & IRQ_SETTINGS_MODIFY_MASK)) |
                     (unsigned(set) & IRQ_SETTINGS_MODIFY_MASK);
    // Saved before the state bits are wiped, as the old trigger is the fallback when the new
    // settings name none.
    unsigned int trigger = irqd_get_trigger_type(desc_data(desc));
    // These state bits mirror the settings. Wiping them all and rebuilding them below keeps a
    // cleared setting from surviving in the state word.
    irqd_clear(desc, IRQ_DATA_NOBALANCE | IRQ_DATA_PER_CPU | IRQ_TYPE_SENSE_MASK | IRQ_DATA_LEVEL |
                         IRQ_DATA_MOVE_PROCESS);
    if (irq_settings_test(desc, IRQ_NOBALANCE))
        irqd_set(desc, IRQ_DATA_NOBALANCE);
    if (irq_settings_test(desc, IRQ_PER_CPU))
        irqd_set(desc, IRQ_DATA_PER_CPU);
    if (irq_settings_test(desc, IRQ_LEVEL))
        irqd_set(desc, IRQ_DATA_LEVEL);
    if (irq_settings_test(desc, IRQ_MOVE_PROCESS))
        irqd_set(desc, IRQ_DATA_MOVE_PROCESS);
    unsigned int settings_trigger = desc->settings & IRQ_TYPE_SENSE_MASK;
    irqd_set(desc, settings_trigger ? settings_trigger : trigger);
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool* state)
{
    return with_desc_locked(irq, true, 0, [=](irq_desc* desc) {
        const irq_chip* chip = desc_chip(desc);
        // A chip without the hook gives the same -EINVAL as a missing descriptor, so a caller
        // cannot tell the two apart from the code.
        return chip->get_irqchip_state ? chip->get_irqchip_state(desc_data(desc), which, state) : -EINVAL;
    });
}

int irq_set_irqchip_state(unsigned int irq, int which, bool value)
{
    return with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [=](irq_desc* desc) {
        const irq_chip* chip = desc_chip(desc);
        return chip->set_irqchip_state ? chip->set_irqchip_state(desc_data(desc), which, value) : -EINVAL;
    });
}

int irq_set_vcpu_affinity(unsigned int irq, void* vcpu_info)
{
    return with_desc_locked(irq, false, 0, [=](irq_desc* desc) {
        const irq_chip* chip = desc_chip(desc);
        // Here -ENOSYS means that the chip has no such hook, while -EINVAL can mean that the
        // descriptor is missing.
        return chip->set_vcpu_affinity ? chip->set_vcpu_affinity(desc_data(desc), vcpu_info) : -ENOSYS;
    });
}

// ---- Flow handlers ---------------------------------------------------------------

void handle_level_irq(irq_desc* desc)
{
    // A level line stays asserted until a handler has served the device, so it must be masked
    // first or it would fire again at once. If handling cannot start, it is left masked.
    mask_ack_irq(desc);
    if (!irq_start_handling(desc))
        return;
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
    // A handler may have disabled the line or left work to a thread, and in both cases it stays
    // masked.
    cond_unmask_irq(desc);
}

void handle_edge_irq(irq_desc* desc)
{
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    // When the line is busy or disabled, the edge is kept as a pending mark and the line is
    // masked. If handlers are running, the loop below in the interrupted call picks the mark up.
    if (!irq_may_run(desc) || !irq_can_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // Acked before the handlers run, so that a new edge during handling is seen as a new interrupt
    // and not wiped by a late ack.
    ack_irq(desc);
    do {
        // The last action may have been removed while the handlers ran, so this is checked on
        // every pass.
        if (!desc->action) {
            mask_irq(desc);
            return;
        }
        // An edge that came in while the handlers ran: the line was masked
        // by the flow handler meanwhile, so open it again before handling.
        if ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(desc_data(desc)) &&
            irqd_irq_masked(desc_data(desc)))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(desc_data(desc)));
}

void handle_fasteoi_irq(irq_desc* desc)
{
    const irq_chip* chip = desc_chip(desc);
    if (!irq_may_run(desc)) {
        // An interrupt that meets a running handler is recorded only when it came from a resend;
        // otherwise it is just ended at the label below.
        if (irqd_test(desc, IRQ_DATA_RESEND_IN_PROGRESS))
            desc->istate |= IRQS_PENDING;
        goto out;
    }
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_can_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // A one-shot line must stay closed until its thread has finished, beyond the return of this
    // function.
    if (desc->istate & IRQS_ONESHOT_LINE)
        mask_irq(desc);
    handle_irq_event(desc);
    // Ordinary lines just get their end of interrupt. A one-shot line with no thread outstanding
    // is ended and then unmasked. With a thread outstanding it stays masked, and the end of
    // interrupt is sent now unless CHIP_EOI_THREADED leaves it to unmask_threaded_irq.
    if (!(desc->istate & IRQS_ONESHOT_LINE)) {
        eoi_irq(desc);
    } else if (!irqd_irq_disabled(desc_data(desc)) && irqd_irq_masked(desc_data(desc)) && !desc->threads_oneshot) {
        eoi_irq(desc);
        unmask_irq(desc);
    } else if (!(chip->flags & CHIP_EOI_THREADED)) {
        eoi_irq(desc);
    }
    // Covers an interrupt recorded as pending while the handlers ran, now that the current one has
    // been dealt with.
    if (desc->istate & IRQS_PENDING)
        check_irq_resend(desc, false);
    return;
// Refused interrupts still need their end of interrupt, except on chips that want it only for
// handled ones.
out:
    if (!(chip->flags & CHIP_EOI_IF_HANDLED))
        eoi_irq(desc);
}

// Makes no mask, ack or end-of-interrupt call of its own, for lines whose chip needs none from the
// flow handler.
void handle_simple_irq(irq_desc* desc)
{
    if (!irq_start_handling(desc))
        return;
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
}

void handle_untracked_irq(irq_desc* desc)
{
    if (!irq_start_handling(desc))
        return;
    // Calling __handle_irq_event_percpu directly means the pending and in-progress bits are kept
    // by hand. The in-progress bit is what makes irq_may_run refuse a nested entry.
    desc->istate &= ~IRQS_PENDING;
    irqd_set(desc, IRQ_DATA_IN_PROGRESS);
    __handle_irq_event_percpu(desc);
    irqd_clear(desc, IRQ_DATA_IN_PROGRESS);
}

void handle_percpu_irq(irq_desc* desc)
{
    // A per-CPU line is never disabled globally and cannot race with itself.
    kstat_incr_irqs_this_cpu(desc);
    // Acks before the handlers and ends the interrupt after them, without reading or changing the
    // line's disabled, masked or pending state.
    ack_irq(desc);
    __handle_irq_event_percpu(desc);
    eoi_irq(desc);
}

// Takes no lock and bumps the counters directly. Only the first action is called and its result is
// dropped, so further actions on the line would not run.
void handle_fasteoi_nmi(irq_desc* desc)
{
    ++desc->kstat_irqs[0];
    ++kstat_this_cpu()->irqs_sum;
    if (desc->action)
        desc->action->handler(int(desc->irq_data.irq), desc->action->dev_id);
    eoi_irq(desc);
}

// Runs the thread functions of a line directly in the caller's context. Interrupts must be on at
// entry, since they are switched on without restoring an earlier state.
void handle_nested_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return;
    local_irq_disable();
    desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
    if (!irq_can_handle(desc)) {
        desc->istate |= IRQS_PENDING;
        local_irq_enable();
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // Counted before interrupts come back on, so code waiting on wait_for_threads sees this run;
    // the last one to finish wakes it.
    atomic_inc(&desc->threads_active);
    local_irq_enable();
    unsigned int action_ret = IRQ_RET_NONE;
    for (irq_action* action = desc->action; action; action = action->next)
        if (action->thread_fn)
            action_ret |= action->thread_fn(int(irq), action->dev_id);
    // The thread functions' verdict feeds spurious detection as a hard
    // handler's would; its counters are guarded by the descriptor lock.
    if (!irq_settings_test(desc, IRQ_NODEBUG)) {
        unsigned long flags = irq_desc_lock(desc);
        note_interrupt(desc, action_ret);
        irq_desc_unlock(desc, flags);
    }
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

EXPORT_SYMBOL(handle_simple_irq);
EXPORT_SYMBOL(dummy_irq_chip);

}  // namespace orvek
