// Interrupt descriptors: their store (a maple tree keyed by virq), their
// allocation and freeing, lookup, the generic entry points, the running of a
// line's handler list and the accounting of counts.
#include <orvek/kobject.h>
#include <orvek/sysfs.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kernel_stat.h>
#include <orvek/maple_tree.h>
#include <orvek/cpumask.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

// The boot-time preallocation: the platform's legacy numbers.
constexpr int NR_PREALLOCATED_IRQS = 16;

// Keeps one descriptor per interrupt number and carries an incoming interrupt from its number to
// the handlers of that line. Allocation finds a free range in the tree, builds each descriptor in
// a disabled state, inserts it and shows it in sysfs. Freeing goes the other way and leaves the
// memory to RCU and the kobject's last reference. On entry the number is looked up and the line's
// flow handler called, and handle_irq_event then runs the action list. The range flag makes the
// tree track its gaps, which the free-area search needs, and the RCU flag allows lookups without
// the lock.
constinit maple_tree irq_desc_store = MTREE_INIT(MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN);
// Held while ranges are allocated or freed, so that a gap found by the search is still free when
// it is filled.
constinit mutex irq_desc_store_lock = {};
// Exclusive upper bound for walks over the numbers. Allocation raises it when a range ends above
// it, and freeing leaves it alone.
int nr_irqs = NR_IRQS;

namespace {

// Frees directly, without waiting for readers. It suits a descriptor that never got into the tree,
// or one whose last kobject reference is gone.
void desc_free(irq_desc* desc)
{
    kfree(desc->kstat_irqs);
    kfree(desc);
}

// Runs after the grace period and drops the reference from kobject_init. The memory goes in
// irq_kobj_release once no other holder, such as an open sysfs file, is left.
void desc_free_rcu(rcu_head* head) { kobject_put(&container_of(head, irq_desc, rcu)->kobj); }

// ---- /sys/kernel/irq ---------------------------------------------------------

constinit kobject* irq_kobj_base;

irq_desc* kobj_desc(kobject* kobj) { return container_of(kobj, irq_desc, kobj); }

ssize_t per_cpu_count_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    // One CPU: one count.
    return sysfs_emit(buf, "%u\n", desc->kstat_irqs ? *desc->kstat_irqs : 0);
}

ssize_t chip_name_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    // The lock keeps the chip from being exchanged between the null test and the reading of its
    // name.
    unsigned long flags = irq_desc_lock(desc);
    ssize_t n = 0;
    if (desc->irq_data.chip && desc->irq_data.chip->name)
        n = sysfs_emit(buf, "%s\n", desc->irq_data.chip->name);
    irq_desc_unlock(desc, flags);
    return n;
}

ssize_t hwirq_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    unsigned long flags = irq_desc_lock(desc);
    // A line without a domain has no hardware number, so the file reads as empty rather than as 0.
    ssize_t n = desc->irq_data.domain ? sysfs_emit(buf, "%lu\n", desc->irq_data.hwirq) : 0;
    irq_desc_unlock(desc, flags);
    return n;
}

ssize_t type_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    unsigned long flags = irq_desc_lock(desc);
    ssize_t n = sysfs_emit(buf, "%s\n", irqd_test(desc, IRQ_DATA_LEVEL) ? "level" : "edge");
    irq_desc_unlock(desc, flags);
    return n;
}

ssize_t wakeup_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    unsigned long flags = irq_desc_lock(desc);
    ssize_t n = sysfs_emit(buf, "%s\n", irqd_test(desc, IRQ_DATA_WAKEUP) ? "enabled" : "disabled");
    irq_desc_unlock(desc, flags);
    return n;
}

ssize_t name_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    unsigned long flags = irq_desc_lock(desc);
    ssize_t n = desc->name ? sysfs_emit(buf, "%s\n", desc->name) : 0;
    irq_desc_unlock(desc, flags);
    return n;
}

ssize_t actions_show(kobject* kobj, kobj_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    // The action list is walked under the lock so that it cannot change midway.
    unsigned long flags = irq_desc_lock(desc);
    int n = 0;
    // n is both the length so far and the write offset. Actions "uart" and "timer" give
    // "uart,timer" and a newline; a line without actions gives an empty file.
    for (irq_action* a = desc->action; a; a = a->next)
        n += sysfs_emit_at(buf, n, "%s%s", n ? "," : "", a->name);
    if (n)
        n += sysfs_emit_at(buf, n, "\n");
    irq_desc_unlock(desc, flags);
    return n;
}

kobj_attribute per_cpu_count_attr = {{"per_cpu_count", 0444}, per_cpu_count_show, nullptr};
kobj_attribute chip_name_attr = {{"chip_name", 0444}, chip_name_show, nullptr};
kobj_attribute hwirq_attr = {{"hwirq", 0444}, hwirq_show, nullptr};
kobj_attribute type_attr = {{"type", 0444}, type_show, nullptr};
kobj_attribute wakeup_attr = {{"wakeup", 0444}, wakeup_show, nullptr};
kobj_attribute name_attr = {{"name", 0444}, name_show, nullptr};
kobj_attribute actions_attr = {{"actions", 0444}, actions_show, nullptr};

attribute* irq_attrs[] = {&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
                          &wakeup_attr.attr,        &name_attr.attr,      &actions_attr.attr, nullptr};
const attribute_group irq_group = {.attrs = irq_attrs};
const attribute_group* irq_groups[] = {&irq_group, nullptr};

// The kobject is embedded in the descriptor, so its release is what ends the descriptor's life.
void irq_kobj_release(kobject* kobj) { desc_free(kobj_desc(kobj)); }

const kobj_type irq_kobj_type = {.release = irq_kobj_release,
                                 .sysfs_ops = &kobj_sysfs_ops,
                                 .default_groups = irq_groups};

// Does nothing until irq_sysfs_init has made the parent directory; that function then adds the
// descriptors made earlier. A failed add is only logged, as the line works without its sysfs
// entry.
void irq_sysfs_add(unsigned int irq, irq_desc* desc)
{
    if (!irq_kobj_base)
        return;
    if (kobject_add(&desc->kobj, irq_kobj_base, "%u", irq))
        pr_warn("Failed to add kobject for irq %u\n", irq);
    else
        desc->istate |= IRQS_IN_SYSFS;
}

void irq_sysfs_del(irq_desc* desc)
{
    // The flag is set only after a successful add, so a kobject that never reached sysfs is not
    // deleted from it.
    if (desc->istate & IRQS_IN_SYSFS)
        kobject_del(&desc->kobj);
}

// Builds a descriptor that can't be used yet: no requests allowed, disabled, masked, and with
// handle_bad_irq as its flow handler. It is not in the tree until the caller inserts it. Returns
// null, with nothing left allocated, when memory runs out.
irq_desc* alloc_desc(unsigned int irq, unsigned int flags, module* owner)
{
    auto* desc = static_cast<irq_desc*>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    // One CPU: the per-CPU counter has one instance.
    desc->kstat_irqs = static_cast<unsigned int*>(kzalloc(sizeof(unsigned int), GFP_KERNEL));
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    __mutex_init(&desc->request_mutex, "&desc->request_mutex", nullptr);
    __init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);
    desc->irq_data.common = &desc->common;
    desc->irq_data.irq = irq;
    // A placeholder instead of null, so that code following the chip pointer finds a chip
    // structure.
    desc->irq_data.chip = &placeholder_chip;
    // Requests are refused until irq_domain_associate_locked, or another owner of the line, clears
    // this bit.
    desc->settings = (desc->settings & ~IRQ_SETTINGS_MODIFY_MASK) | IRQ_NOREQUEST;
    irqd_set(desc, IRQ_DATA_DISABLED | IRQ_DATA_MASKED | flags);
    desc->handle_irq = handle_bad_irq;
    // Agrees with the disabled state set above: the line counts as disabled once, so one enable
    // starts it.
    desc->depth = 1;
    desc->owner = owner;
    // Gives the kobject its first reference, which desc_free_rcu drops even if the descriptor
    // never appeared in sysfs.
    kobject_init(&desc->kobj, &irq_kobj_type);
    return desc;
}

// Takes one number out of use; the caller holds irq_desc_store_lock. A number without a descriptor
// is skipped, so a range with holes can be freed.
void free_desc(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return;
    irq_sysfs_del(desc);
    // Erased before the RCU callback is queued: new lookups miss the descriptor, while readers
    // that already found it keep valid memory until the grace period ends.
    mtree_erase(&irq_desc_store, irq);
    call_rcu(&desc->rcu, desc_free_rcu);
}

// The lowest free range of cnt numbers at or above from, or a negative error.
int irq_find_free_area(unsigned int from, unsigned int cnt)
{
    MA_STATE(mas, &irq_desc_store, 0, 0);
    if (mas_empty_area(&mas, from, IRQ_DESC_MAX, cnt))
        return -ENOSPC;
    return int(mas.index);
}

// Each of the cnt entries must include CPU 0, the only CPU; one that names only others could never
// be served.
bool affinity_ok(const irq_affinity_desc* affinity, unsigned int cnt)
{
    for (unsigned int i = 0; i < cnt; ++i)
        if (!(affinity[i].mask & 1))
            return false;
    return true;
}

}  // namespace

// Returns null for a number without a descriptor. It takes no reference, so the caller needs an
// RCU read section or some other hold on the line.
irq_desc* irq_to_desc(unsigned int irq) { return static_cast<irq_desc*>(mtree_load(&irq_desc_store, irq)); }

irq_data* irq_get_irq_data(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

int irq_insert_desc(unsigned int irq, irq_desc* desc)
{
    int ret = mtree_insert(&irq_desc_store, irq, desc, GFP_KERNEL);
    WARN_ON(ret);
    return ret;
}

// Returns the first allocated number at or above offset, or nr_irqs if there is none. With 3 and 7
// allocated, offset 3 gives 3 and offset 4 gives 7, so a walk must go on from the result plus one.
unsigned int irq_get_next_irq(unsigned int offset)
{
    unsigned long index = offset;
    if (offset >= unsigned(nr_irqs))
        return unsigned(nr_irqs);
    // The search limit is inclusive, hence the minus one. mt_find moves index past the entry it
    // finds, so the number is read from the descriptor instead.
    auto* desc = static_cast<irq_desc*>(mt_find(&irq_desc_store, &index, unsigned(nr_irqs) - 1));
    return desc ? desc->irq_data.irq : unsigned(nr_irqs);
}

// Looks a line up and locks it for __irq_put_desc_unlock to release. On null nothing is locked and
// flags is not written, so the unlock must not be called. The same bus value has to be given to
// both.
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
        // The per-CPU check contains the global bit too, so only its remaining bits tell which
        // kind is wanted. A line of the other kind is refused.
        bool want_percpu = check & (IRQ_GET_DESC_CHECK_PERCPU & ~IRQ_GET_DESC_CHECK_GLOBAL);
        if (irq_settings_test(desc, IRQ_PER_CPU_DEV_ID) != want_percpu)
            return nullptr;
    }
    // The bus lock is taken before interrupts go off and released after they are restored, so bus
    // work runs in the caller's own interrupt state.
    if (bus)
        chip_bus_lock(desc);
    *flags = irq_desc_lock(desc);
    return desc;
}

void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus)
{
    irq_desc_unlock(desc, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

bool irq_has_action(unsigned int irq)
{
    rcu_read_guard guard;
    irq_desc* desc = irq_to_desc(irq);
    return desc && desc->action;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
    rcu_read_guard guard;
    irq_desc* desc = irq_to_desc(irq);
    return desc && (desc->settings & bitmask);
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
    rcu_read_guard guard;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->kstat_irqs)
        return 0;
    // Per-CPU and NMI lines are read from the per-CPU counter; other lines use the running total,
    // which needs no summing.
    if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEV_ID) || (desc->istate & IRQS_NMI_LINE))
        return desc->kstat_irqs[0];
    return desc->tot_count;
}

// Fails unless the line was set up for per-CPU use. Without a stored mask it still returns 0 and
// leaves affinity untouched, so the caller should fill that in beforehand.
int irq_get_percpu_devid_partition(unsigned int irq, cpumask* affinity)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    if (affinity && desc->percpu_affinity)
        cpumask_copy(affinity, desc->percpu_affinity);
    return 0;
}

int arch_probe_nr_irqs() { return NR_PREALLOCATED_IRQS; }
int arch_early_irq_init() { return 0; }
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

// Allocates cnt consecutive numbers and returns the first, or a negative error. A non-negative irq
// asks for exactly that start; a negative one takes the lowest fit at or above from. It is all or
// nothing: a failure midway removes the descriptors already made.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module* owner,
                      const irq_affinity_desc* affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > unsigned(irq))
            return -EINVAL;
        from = unsigned(irq);
    } else {
        from = arch_dynirq_lower_bound(from);
    }
    mutex_guard guard(&irq_desc_store_lock);
    int start = irq_find_free_area(from, cnt);
    // With irq 20 and cnt 4, a taken 22 makes the search return a later start or an error. Either
    // differs from 20, so the caller gets -EEXIST.
    if (irq >= 0 && start != irq)
        return -EEXIST;
    if (start < 0)
        return start;
    // Summed in 64 bits so that the end cannot wrap. With nr_irqs 64, start 62 and cnt 4 end at
    // 66, and nr_irqs becomes 66 if the hard limit allows it.
    if (u64(start) + cnt > u64(nr_irqs)) {
        if (u64(start) + cnt > u64(IRQ_DESC_MAX))
            return -ENOMEM;
        nr_irqs = int(unsigned(start) + cnt);
    }
    if (affinity && !affinity_ok(affinity, cnt))
        return -EINVAL;
    for (unsigned int i = 0; i < cnt; ++i) {
        unsigned int flags = 0;
        if (affinity)
            flags = IRQ_DATA_AFFINITY_SET |
                    (affinity[i].is_managed ? IRQ_DATA_AFF_MANAGED | IRQ_DATA_MANAGED_SHUTDOWN : 0);
        irq_desc* desc = alloc_desc(unsigned(start) + i, flags, owner);
        if (!desc || irq_insert_desc(unsigned(start) + i, desc)) {
            // This descriptor is not in the tree, so it can be freed at once; the earlier ones are
            // visible and must go through free_desc.
            if (desc)
                desc_free(desc);
            // A failure at i = 2 frees start + 1 and then start.
            while (i--)
                free_desc(unsigned(start) + i);
            return -ENOMEM;
        }
        irq_sysfs_add(unsigned(start) + i, desc);
    }
    return start;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    // Comparing by subtraction avoids a wrapping sum. With nr_irqs 64 and from 60, cnt 4 passes
    // and 5 does not; a range that is partly outside is ignored as a whole.
    if (from >= unsigned(nr_irqs) || cnt > unsigned(nr_irqs) - from)
        return;
    mutex_guard guard(&irq_desc_store_lock);
    for (unsigned int i = 0; i < cnt; ++i)
        free_desc(from + i);
}

__init void early_irq_init()
{
    int count = arch_probe_nr_irqs();
    pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
    if (nr_irqs < count)
        nr_irqs = count;
    for (int i = 0; i < count; ++i) {
        irq_desc* desc = alloc_desc(unsigned(i), 0, nullptr);
        if (!desc || irq_insert_desc(unsigned(i), desc)) {
            if (desc)
                desc_free(desc);
            // Stops at the first failure and keeps the descriptors already made.
            break;
        }
    }
    arch_early_irq_init();
}

int irq_sysfs_init()
{
    // Held over both creating the directory and walking the numbers, so a descriptor allocated
    // meanwhile is neither missed nor added twice.
    mutex_guard guard(&irq_desc_store_lock);
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base)
        return -ENOMEM;
    for (unsigned int irq = 0; irq < unsigned(nr_irqs); ++irq)
        if (irq_desc* desc = irq_to_desc(irq))
            irq_sysfs_add(irq, desc);
    return 0;
}
postcore_initcall(irq_sysfs_init);

// /proc/irq exists, but the per-interrupt tree below it is not built on this
// system: the directory stays empty.
void init_irq_proc() { proc_mkdir("irq", nullptr); }

// ---- Entry ------------------------------------------------------------------

namespace {

// Common end of the entry points: hands the line to its flow handler. The return value tells only
// whether the line could be delivered, not whether a device handled it.
int handle_irq_desc(irq_desc* desc)
{
    if (!desc)
        return -EINVAL;
    // Some lines may be run only from hard interrupt context; for those a call from elsewhere is
    // refused with one warning.
    if (WARN_ON_ONCE(!in_hardirq() && irqd_test(desc, IRQ_DATA_ENFORCE_IRQ_CONTEXT)))
        return -EPERM;
    desc->handle_irq(desc);
    return 0;
}

}  // namespace

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
    // For callers that may have interrupts on: the handlers below must run with them off, which
    // __handle_irq_event_percpu checks after each one.
    irq_save_guard guard;
    return generic_handle_irq(irq);
}

int generic_handle_domain_irq(irq_domain* domain, unsigned long hwirq)
{
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(irq_domain* domain, unsigned long hwirq)
{
    irq_save_guard guard;
    return generic_handle_domain_irq(domain, hwirq);
}

int generic_handle_domain_nmi(irq_domain* domain, unsigned long hwirq)
{
    WARN_ON_ONCE(!in_nmi());
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// Keeps the per-CPU count, the CPU's sum over its lines and the line's total in step.
// kstat_irqs_usr reads the first or the last depending on the kind of line.
void kstat_incr_irqs_this_cpu(irq_desc* desc)
{
    ++desc->kstat_irqs[0];
    ++kstat_this_cpu()->irqs_sum;
    ++desc->tot_count;
}

void __irq_wake_thread(irq_desc* desc, irq_action* action)
{
    if (!action->thread || (action->thread->flags & PF_EXITING))
        return;
    // A bit that is already set means an earlier wake has not been taken up yet, so this one
    // merges with it and is not counted twice.
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    // The line stays masked until every one-shot thread it woke is done.
    desc->threads_oneshot |= action->thread_mask;
    // Counted before the wake, so the thread cannot run and finish while still missing from the
    // count.
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

// Runs every action on the line, since devices sharing it can raise it together. The results are
// ORed, so one device's "none" does not hide that another handled the interrupt.
unsigned int __handle_irq_event_percpu(irq_desc* desc)
{
    unsigned int retval = IRQ_RET_NONE;
    unsigned int irq = desc->irq_data.irq;
    for (irq_action* action = desc->action; action; action = action->next) {
        irqreturn_t res = action->handler(int(irq), action->dev_id);
        WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
                  reinterpret_cast<void*>(action->handler));
        // Puts the state right before the next handler runs, as that one relies on interrupts
        // being off.
        if (!irqs_disabled())
            local_irq_disable();
        if (res == IRQ_WAKE_THREAD) {
            if (!action->thread_fn) {
                // The bit limits the message to one per action, not one per interrupt.
                if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
                    pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n",
                            int(irq), action->name);
            } else {
                __irq_wake_thread(desc, action);
            }
        }
        retval |= res;
    }
    return retval;
}

unsigned int handle_irq_event(irq_desc* desc)
{
    // Cleared before the handlers run, so an interrupt noted as pending during the run is not
    // lost.
    desc->istate &= ~IRQS_PENDING;
    irqd_set(desc, IRQ_DATA_IN_PROGRESS);
    unsigned int ret = __handle_irq_event_percpu(desc);
    add_interrupt_randomness(int(desc->irq_data.irq));
    // The combined result goes to spurious detection while the line is still marked in progress;
    // lines with IRQ_NODEBUG are exempt.
    if (!irq_settings_test(desc, IRQ_NODEBUG))
        note_interrupt(desc, ret);
    irqd_clear(desc, IRQ_DATA_IN_PROGRESS);
    return ret;
}

void print_irq_desc(unsigned int irq, irq_desc* desc)
{
    static constinit ratelimit rs = {.interval = 500, .burst = 5};
    // A stuck line would otherwise flood the log: at most 5 dumps pass in each interval.
    if (!___ratelimit(&rs, "print_irq_desc"))
        return;
    printk(KERN_INFO "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", int(irq), desc, int(desc->depth),
           int(desc->irq_count), int(desc->irqs_unhandled));
    printk(KERN_INFO "->handle_irq():  %p, %pS\n", reinterpret_cast<void*>(desc->handle_irq),
           reinterpret_cast<void*>(desc->handle_irq));
    printk(KERN_INFO "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk(KERN_INFO "->action(): %p\n", desc->action);
    if (desc->action)
        printk(KERN_INFO "->action->handler(): %p, %pS\n", reinterpret_cast<void*>(desc->action->handler),
               reinterpret_cast<void*>(desc->action->handler));
    struct {
        bool set;
        const char* name;
    } const bits[] = {
        {irq_settings_test(desc, IRQ_LEVEL), "IRQ_LEVEL"},
        {irq_settings_test(desc, IRQ_PER_CPU), "IRQ_PER_CPU"},
        {irq_settings_test(desc, IRQ_NOPROBE), "IRQ_NOPROBE"},
        {irq_settings_test(desc, IRQ_NOREQUEST), "IRQ_NOREQUEST"},
        {irq_settings_test(desc, IRQ_NOTHREAD), "IRQ_NOTHREAD"},
        {irq_settings_test(desc, IRQ_NOAUTOEN), "IRQ_NOAUTOEN"},
        {bool(desc->istate & IRQS_AUTODETECT), "IRQS_AUTODETECT"},
        {bool(desc->istate & IRQS_REPLAY), "IRQS_REPLAY"},
        {bool(desc->istate & IRQS_WAITING), "IRQS_WAITING"},
        {bool(desc->istate & IRQS_PENDING), "IRQS_PENDING"},
    };
    for (const auto& b : bits)
        if (b.set)
            printk(KERN_INFO "%14s set\n", b.name);
}

// Weak, so a platform can supply its own way of acknowledging a vector nobody expected.
[[gnu::weak]] void ack_bad_irq(unsigned int irq) { pr_crit("unexpected IRQ trap at vector %02x\n", irq); }

// Flow handler of a line that has not been set up. The interrupt is still counted, so it shows in
// the statistics.
void handle_bad_irq(irq_desc* desc)
{
    unsigned int irq = desc->irq_data.irq;
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(desc);
    ack_bad_irq(irq);
}

irqreturn_t no_action(int, void*) { return IRQ_RET_NONE; }

EXPORT_SYMBOL(generic_handle_domain_irq);
EXPORT_SYMBOL(nr_irqs);

}  // namespace orvek
