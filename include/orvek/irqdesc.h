// Interrupt descriptors: one per virtual interrupt number, holding the line's
// chip-facing data, its flow handler, its handler list, nesting counts and
// statistics, and the generic entry points the platform calls.
#pragma once

#include <orvek/kobject.h>
#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/irq.h>
#include <orvek/irqflags.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct seq_file;

struct irq_action;
struct irq_affinity_desc;
struct module;
struct device;

// Internal state flags of a descriptor (irq_desc::istate).
constexpr unsigned int IRQS_AUTODETECT = 0x1;
constexpr unsigned int IRQS_SPURIOUS_OFF = 0x2;
constexpr unsigned int IRQS_POLLING = 0x8;
constexpr unsigned int IRQS_ONESHOT_LINE = 0x20;
constexpr unsigned int IRQS_REPLAY = 0x40;
constexpr unsigned int IRQS_WAITING = 0x80;
constexpr unsigned int IRQS_PENDING = 0x200;
constexpr unsigned int IRQS_SUSPENDED = 0x800;
constexpr unsigned int IRQS_NMI_LINE = 0x2000;
constexpr unsigned int IRQS_IN_SYSFS = 0x4000;

// The build's count of statically known interrupts; nr_irqs starts here.
constexpr int NR_IRQS = 512;
// The highest valid virtual interrupt number.
constexpr unsigned int IRQ_DESC_MAX = 0x7fffffff;

struct irq_desc {
    irq_common_data common;
    struct irq_data irq_data;
    unsigned int* kstat_irqs;  // per-CPU handled count
    irq_flow_handler_t handle_irq;
    // Handler list; null when nothing is registered. Changed under
    // request_mutex with interrupts disabled (irq_desc_lock); the flow
    // handler walks it with interrupts disabled.
    irq_action* action;
    unsigned int settings;
    unsigned int istate;
    unsigned int depth;  // nested disable count; 0 means enabled
    unsigned int wake_depth;
    unsigned int tot_count;
    unsigned int irq_count;
    unsigned long last_unhandled;
    unsigned int irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    cpumask* percpu_enabled;
    const cpumask* percpu_affinity;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head wait_for_threads;
    void* dir;  // per-interrupt /proc directory: never created here
    rcu_head rcu;
    // Serialises request_irq and free_irq: guards changes to action and
    // the chip's request and release of its resources.
    mutex request_mutex;
    int parent_irq;
    module* owner;
    const char* name;
    kobject kobj;  // /sys/kernel/irq/N once IRQS_IN_SYSFS is set
};

// An affinity description for descriptor allocation.
struct irq_affinity_desc {
    unsigned long mask;  // CPU bits
    bool is_managed;
};

inline irq_desc* irq_data_to_desc(irq_data* data) { return container_of(data->common, irq_desc, common); }
inline irq_data* irq_desc_get_irq_data(irq_desc* desc) { return &desc->irq_data; }
inline unsigned int irq_desc_get_irq(const irq_desc* desc) { return desc->irq_data.irq; }
inline const irq_chip* irq_desc_get_chip(const irq_desc* desc) { return desc->irq_data.chip; }
inline void* irq_desc_get_chip_data(const irq_desc* desc) { return desc->irq_data.chip_data; }
inline void* irq_desc_get_handler_data(const irq_desc* desc) { return desc->common.handler_data; }
inline void* irq_data_get_irq_chip_data(const irq_data* d) { return d->chip_data; }
inline unsigned long irqd_to_hwirq(const irq_data* d) { return d->hwirq; }

ORVEK_C_BEGIN
// One more than the highest number ever allocated; only grows.
extern int nr_irqs;

// The descriptor of a number, or null (lock-free; RCU keeps a freed one alive
// for a grace period).
irq_desc* irq_to_desc(unsigned int irq);
// The first allocated number at or above start below nr_irqs, else nr_irqs.
unsigned int irq_get_next_irq(unsigned int offset);
// Looks up and locks a descriptor (interrupts off, previous state in flags);
// with bus set the chip's bus lock is taken too. check bit 0 asks for a
// per-CPU-device-id test, bit 1 gives the wanted answer.
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
unsigned int kstat_irqs_usr(unsigned int irq);
// The /proc/interrupts row at the seq position *v (a loff_t): the header
// with line 0, the architecture's rows at nr_irqs.
int show_interrupts(seq_file* p, void* v);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask* affinity);

// The first of cnt consecutive new descriptors, or a negative error. irq < 0
// asks for any free range at or above from.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner,
                      const irq_affinity_desc* affinity);
void irq_free_descs(unsigned int irq, unsigned int cnt);
// The same, freed when the device's driver unbinds.
int __devm_irq_alloc_descs(device* dev, int irq, unsigned int from, unsigned int cnt, int node, module* owner,
                           const irq_affinity_desc* affinity);
int irq_insert_desc(unsigned int irq, irq_desc* desc);
void early_irq_init();
int irq_sysfs_init();
int arch_probe_nr_irqs();
int arch_early_irq_init();
unsigned int arch_dynirq_lower_bound(unsigned int from);

// Entry points: 0, -EINVAL without a descriptor, -EPERM when a line that may
// only be handled in hard-interrupt context is handled elsewhere.
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(irq_domain* domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain* domain, unsigned long hwirq);
int generic_handle_domain_nmi(irq_domain* domain, unsigned long hwirq);

// Runs the handler list of a locked descriptor for a flow handler; returns
// the combined result.
unsigned int handle_irq_event(irq_desc* desc);
unsigned int __handle_irq_event_percpu(irq_desc* desc);
void kstat_incr_irqs_this_cpu(irq_desc* desc);
// The rate-limited descriptor dump.
void print_irq_desc(unsigned int irq, irq_desc* desc);
// The platform's report of an interrupt without a flow handler.
void ack_bad_irq(unsigned int irq);
ORVEK_C_END

inline irq_desc* irq_get_desc_lock(unsigned int irq, unsigned long* flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
inline void irq_put_desc_unlock(irq_desc* desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
inline irq_desc* irq_get_desc_buslock(unsigned int irq, unsigned long* flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
inline void irq_put_desc_busunlock(irq_desc* desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
    return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
inline int irq_alloc_desc_from(unsigned int from, int node) { return irq_alloc_descs(-1, from, 1, node); }
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

// Check bits of __irq_get_desc_lock.
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = 0x1;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 0x3;

}  // namespace orvek
