// Interrupt handlers as drivers register them, and the deferred work that
// interrupt handlers hand on: softirq vectors and tasklets.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bitops.h>
#include <orvek/bottom_half.h>
#include <orvek/compiler.h>
#include <orvek/hardirq.h>
#include <orvek/irqflags.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct device;

// Handler results, ORed over a line's handlers.
using irqreturn_t = unsigned int;
constexpr irqreturn_t IRQ_RET_NONE = 0;
constexpr irqreturn_t IRQ_RET_HANDLED = 1;
constexpr irqreturn_t IRQ_WAKE_THREAD = 2;

using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

// Request flags (bits 0-3: the trigger type).
constexpr unsigned long IRQ_REQ_TRIGGER_MASK = 0xf;
constexpr unsigned long IRQ_REQ_SHARED = 0x80;
constexpr unsigned long IRQ_REQ_PROBE_SHARED = 0x100;
constexpr unsigned long IRQ_REQ_TIMER_BIT = 0x200;
constexpr unsigned long IRQ_REQ_PER_CPU = 0x400;
constexpr unsigned long IRQ_REQ_NOBALANCE = 0x800;
constexpr unsigned long IRQ_REQ_POLL = 0x1000;
constexpr unsigned long IRQ_REQ_ONESHOT = 0x2000;
constexpr unsigned long IRQ_REQ_NO_SUSPEND = 0x4000;
constexpr unsigned long IRQ_REQ_FORCE_RESUME = 0x8000;
constexpr unsigned long IRQ_REQ_NO_THREAD = 0x10000;
constexpr unsigned long IRQ_REQ_EARLY_RESUME = 0x20000;
constexpr unsigned long IRQ_REQ_COND_SUSPEND = 0x40000;
constexpr unsigned long IRQ_REQ_NO_AUTOEN = 0x80000;
constexpr unsigned long IRQ_REQ_NO_DEBUG = 0x100000;
constexpr unsigned long IRQ_REQ_TIMER = IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD;

// A number that names no interrupt.
constexpr unsigned int IRQ_NOTCONNECTED = 1u << 31;

// Bits of irq_action::thread_flags.
constexpr unsigned long IRQTF_RUNTHREAD = 0;
constexpr unsigned long IRQTF_WARNED = 1;
constexpr unsigned long IRQTF_AFFINITY = 2;
constexpr unsigned long IRQTF_FORCED_THREAD = 3;
constexpr unsigned long IRQTF_READY = 4;

// One registered handler of a line.
struct irq_action {
    irq_handler_t handler;
    void* dev_id;
    void* percpu_dev_id;
    irq_action* next;
    irq_handler_t thread_fn;
    task_struct* thread;
    irq_action* secondary;
    unsigned int irq;
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char* name;
    void* dir;  // per-action /proc directory: never created here
};

ORVEK_C_BEGIN
// Registers a handler on a line: 0 or a negative error. With thread_fn the
// hard handler (irq_default_primary_handler when null) may return
// IRQ_WAKE_THREAD to run thread_fn in the line's "irq/%d-%s" FIFO thread;
// sleeps, so process context only.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char* name, void* dev);
// On a nested line the handler becomes the thread function (result 1),
// else the hard handler (result 0); or a negative error.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id);
// Asks the thread of the action with this dev_id to run.
void irq_wake_thread(unsigned int irq, void* dev_id);
// Per-CPU lines (IRQ_PER_CPU_DEV_ID): one action with a per-CPU identifier;
// flags 0 or IRQ_REQ_TIMER.
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* devname,
                         void* percpu_dev_id);
void free_percpu_irq(unsigned int irq, void* percpu_dev_id);
// A zero type keeps the line's trigger type.
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
// NMI lines: per-CPU flag required, never shared, installed disabled, and
// only on a chip that supports NMI delivery (none on this board).
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
const void* free_nmi(unsigned int irq, void* dev_id);
void free_percpu_nmi(unsigned int irq, void* percpu_dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
// Requests held by a device, freed when its driver unbinds; a null name
// means the device's name.
int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char* devname, void* dev_id);
int devm_request_any_context_irq(device* dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char* devname, void* dev_id);
void devm_free_irq(device* dev, unsigned int irq, void* dev_id);
// Removes the handler with this dev_id; returns the name it was requested
// with, or null.
const void* free_irq(unsigned int irq, void* dev_id);
int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);

// Handlers offered to drivers and to the core.
irqreturn_t no_action(int irq, void* dev_id);
irqreturn_t irq_default_primary_handler(int irq, void* dev_id);
extern irq_action chained_placeholder_action;
// Set for good by "threadirqs": handlers that may be threaded run in their
// threads, and the softirqs pending at interrupt exit run in ksoftirqd.
extern bool force_irqthreads;
ORVEK_C_END

inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

// ---- Softirqs -------------------------------------------------------------

// The vectors; lower numbers run first.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

// One vector's handler slot; the handler gets its own slot.
struct softirq {
    void (*action)(softirq* h);
};

// Passes of one softirq run before the rest is left to ksoftirqd.
constexpr int MAX_SOFTIRQ_RESTART = 10;

ORVEK_C_BEGIN
// The names of the vectors, in vector order ("HI", "TIMER", ...).
extern const char* const softirq_to_name[NR_SOFTIRQS];
// The CPU's ksoftirqd task, or null until it exists.
extern task_struct* ksoftirqd;

// Installs the handler of a vector (boot only).
void open_softirq(unsigned int nr, void (*action)(softirq* h));
// Marks a vector pending; interrupts must be off.
void __raise_softirq_irqoff(unsigned int nr);
// Marks it pending and, outside interrupt context, wakes ksoftirqd.
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
// Runs pending softirqs (on the softirq stack; interrupts off on entry).
void __do_softirq();
void _local_bh_enable();
void softirq_init();
// The pending word of the CPU.
unsigned int local_softirq_pending();
ORVEK_C_END

// ---- Tasklets -------------------------------------------------------------

constexpr unsigned long TASKLET_SCHEDULED = 0;  // queued and not yet run
constexpr unsigned long TASKLET_RUNNING = 1;    // reserved for multi-CPU builds

// A deferred function that runs in softirq context at most once per
// scheduling, never concurrently with itself.
struct tasklet {
    tasklet* next;
    unsigned long state;
    atomic_t count;  // disable count; runs only at 0
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(tasklet* t);
    };
    unsigned long data;
};

ORVEK_C_BEGIN
void tasklet_setup(tasklet* t, void (*callback)(tasklet* t));
void tasklet_init(tasklet* t, void (*func)(unsigned long data), unsigned long data);
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);
// Waits (sleeping) until the tasklet is not scheduled and leaves it so.
void tasklet_kill(tasklet* t);
ORVEK_C_END

inline void tasklet_schedule(tasklet* t)
{
    if (!test_and_set_bit(TASKLET_SCHEDULED, &t->state))
        __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet* t)
{
    if (!test_and_set_bit(TASKLET_SCHEDULED, &t->state))
        __tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet* t) { atomic_inc(&t->count); }
inline void tasklet_disable(tasklet* t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet* t) { atomic_dec(&t->count); }

}  // namespace orvek
