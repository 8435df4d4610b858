// Interrupt lines as controller drivers see them: the chip-facing record of a
// line, the operation table of an interrupt controller, the generic flow
// handlers and the setters by which a driver configures a line.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct irq_desc;
struct irq_domain;
struct irq_data;
struct cpumask;
struct seq_file;
struct msi_msg;

// Trigger types, in bits 0-3 of a line's settings, its state and a request.
constexpr unsigned int IRQ_TYPE_NONE = 0x0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;

// Configuration flags of a line (irq_desc::settings).
constexpr unsigned int IRQ_LEVEL = 1u << 8;
constexpr unsigned int IRQ_PER_CPU = 1u << 9;
constexpr unsigned int IRQ_NOPROBE = 1u << 10;
constexpr unsigned int IRQ_NOREQUEST = 1u << 11;
constexpr unsigned int IRQ_NOAUTOEN = 1u << 12;
constexpr unsigned int IRQ_NOBALANCE = 1u << 13;
constexpr unsigned int IRQ_MOVE_PROCESS = 1u << 14;
constexpr unsigned int IRQ_NESTED = 1u << 15;
constexpr unsigned int IRQ_NOTHREAD = 1u << 16;
constexpr unsigned int IRQ_PER_CPU_DEV_ID = 1u << 17;
constexpr unsigned int IRQ_POLLED = 1u << 18;
constexpr unsigned int IRQ_UNLAZY = 1u << 19;
constexpr unsigned int IRQ_HIDE = 1u << 20;
constexpr unsigned int IRQ_NODEBUG = 1u << 21;
// The settings irq_modify_status may change.
constexpr unsigned int IRQ_SETTINGS_MODIFY_MASK = 0x1fff0f;

// State flags of a line's chip-facing data (irq_common_data::state).
constexpr unsigned int IRQ_DATA_ACTIVATED = 1u << 9;
constexpr unsigned int IRQ_DATA_NOBALANCE = 1u << 10;
constexpr unsigned int IRQ_DATA_PER_CPU = 1u << 11;
constexpr unsigned int IRQ_DATA_AFFINITY_SET = 1u << 12;
constexpr unsigned int IRQ_DATA_LEVEL = 1u << 13;
constexpr unsigned int IRQ_DATA_WAKEUP = 1u << 14;
constexpr unsigned int IRQ_DATA_MOVE_PROCESS = 1u << 15;
constexpr unsigned int IRQ_DATA_DISABLED = 1u << 16;
constexpr unsigned int IRQ_DATA_MASKED = 1u << 17;
constexpr unsigned int IRQ_DATA_IN_PROGRESS = 1u << 18;
constexpr unsigned int IRQ_DATA_WAKEUP_ARMED = 1u << 19;
constexpr unsigned int IRQ_DATA_AFF_MANAGED = 1u << 21;
constexpr unsigned int IRQ_DATA_STARTED = 1u << 22;
constexpr unsigned int IRQ_DATA_MANAGED_SHUTDOWN = 1u << 23;
constexpr unsigned int IRQ_DATA_TRIGGER_SET = 1u << 25;
constexpr unsigned int IRQ_DATA_ENFORCE_IRQ_CONTEXT = 1u << 27;
constexpr unsigned int IRQ_DATA_RESEND_IN_PROGRESS = 1u << 30;

// Chip flags (irq_chip::flags).
constexpr unsigned long CHIP_SET_TYPE_MASKED = 0x1;
constexpr unsigned long CHIP_EOI_IF_HANDLED = 0x2;
constexpr unsigned long CHIP_SKIP_SET_WAKE = 0x10;
constexpr unsigned long CHIP_ONESHOT_SAFE = 0x20;
constexpr unsigned long CHIP_EOI_THREADED = 0x40;
constexpr unsigned long CHIP_SUPPORTS_NMI = 0x100;
// The chip's operations are fixed: users (the GPIO glue) must not replace
// them with wrappers of their own.
constexpr unsigned long CHIP_IMMUTABLE = 0x800;

// Results of a chip's set_type: 0 done, 1 done and the chip stored the type
// itself, 2 done without storing it.
constexpr int IRQ_SET_MASK_OK = 0;
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;
constexpr int IRQ_SET_MASK_OK_DONE = 2;

// States a chip can be asked about or told (get/set_irqchip_state).
constexpr int IRQCHIP_STATE_PENDING = 0;
constexpr int IRQCHIP_STATE_ACTIVE = 1;
constexpr int IRQCHIP_STATE_MASKED = 2;

// Data shared by every chip level of a line (there is one level here).
struct irq_common_data {
    unsigned int state;  // IRQ_DATA_* flags and the trigger type in bits 0-3
    void* handler_data;  // for the flow handler
    void* msi_desc;      // null unless an MSI layer sets it
};

// The chip-facing record of a line; it lives in the line's descriptor.
struct irq_data {
    u32 reg_mask;  // precomputed register mask for chip code
    unsigned int irq;
    unsigned long hwirq;
    irq_common_data* common;
    const struct irq_chip* chip;
    irq_domain* domain;  // null for a line without a domain
    void* chip_data;
};

// The operations of one interrupt controller type. An empty slot means the
// operation is not supported or nothing needs doing.
struct irq_chip {
    const char* name;
    unsigned int (*startup)(irq_data* data);
    void (*shutdown)(irq_data* data);
    void (*enable)(irq_data* data);
    void (*disable)(irq_data* data);
    void (*ack)(irq_data* data);
    void (*mask)(irq_data* data);
    void (*mask_ack)(irq_data* data);
    void (*unmask)(irq_data* data);
    void (*eoi)(irq_data* data);
    int (*set_affinity)(irq_data* data, const cpumask* dest, bool force);
    int (*retrigger)(irq_data* data);
    int (*set_type)(irq_data* data, unsigned int flow_type);
    int (*set_wake)(irq_data* data, unsigned int on);
    void (*bus_lock)(irq_data* data);
    void (*bus_sync_unlock)(irq_data* data);
    void (*suspend)(irq_data* data);
    void (*resume)(irq_data* data);
    void (*pm_shutdown)(irq_data* data);
    void (*calc_mask)(irq_data* data);
    void (*print_chip)(irq_data* data, seq_file* p);
    int (*request_resources)(irq_data* data);
    void (*release_resources)(irq_data* data);
    void (*compose_msi_msg)(irq_data* data, msi_msg* msg);
    void (*write_msi_msg)(irq_data* data, msi_msg* msg);
    int (*get_irqchip_state)(irq_data* data, int which, bool* state);
    int (*set_irqchip_state)(irq_data* data, int which, bool state);
    int (*set_vcpu_affinity)(irq_data* data, void* vcpu_info);
    void (*ipi_send_single)(irq_data* data, unsigned int cpu);
    void (*ipi_send_mask)(irq_data* data, const cpumask* dest);
    int (*nmi_setup)(irq_data* data);
    void (*nmi_teardown)(irq_data* data);
    unsigned long flags;
};

// A flow handler: the controller protocol of a line around its handlers.
using irq_flow_handler_t = void (*)(irq_desc* desc);

inline unsigned int irqd_get_trigger_type(const irq_data* d) { return d->common->state & IRQ_TYPE_SENSE_MASK; }
inline bool irqd_is_level_type(const irq_data* d) { return d->common->state & IRQ_DATA_LEVEL; }
inline bool irqd_irq_disabled(const irq_data* d) { return d->common->state & IRQ_DATA_DISABLED; }
inline bool irqd_irq_masked(const irq_data* d) { return d->common->state & IRQ_DATA_MASKED; }
inline bool irqd_irq_inprogress(const irq_data* d) { return d->common->state & IRQ_DATA_IN_PROGRESS; }

ORVEK_C_BEGIN
// The chip of every new line, named "none", and a chip that does nothing,
// named "dummy".
extern const irq_chip placeholder_chip;
extern const irq_chip dummy_irq_chip;

// Generic flow handlers, installed with irq_set_handler and friends; each
// runs with interrupts off and the descriptor locked.
void handle_level_irq(irq_desc* desc);
void handle_edge_irq(irq_desc* desc);
void handle_fasteoi_irq(irq_desc* desc);
void handle_simple_irq(irq_desc* desc);
void handle_untracked_irq(irq_desc* desc);
void handle_fasteoi_nmi(irq_desc* desc);
void handle_percpu_irq(irq_desc* desc);
void handle_bad_irq(irq_desc* desc);
// Runs the thread functions of a nested line from its parent's handler
// thread; may sleep.
void handle_nested_irq(unsigned int irq);

// Setters: each returns 0, or -EINVAL when the number has no descriptor.
int irq_set_chip(unsigned int irq, const irq_chip* chip);
int irq_set_handler_data(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name);
int irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void* data);
int irq_set_chip_and_handler_name(unsigned int irq, const irq_chip* chip, irq_flow_handler_t handle,
                                  const char* name);
int irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
int irq_get_irqchip_state(unsigned int irq, int which, bool* state);
int irq_set_irqchip_state(unsigned int irq, int which, bool value);
int irq_set_vcpu_affinity(unsigned int irq, void* vcpu_info);

// Line operations for the interrupt core (descriptor locked).
int irq_startup(irq_desc* desc, bool resend, bool force);
void irq_shutdown(irq_desc* desc);
void irq_shutdown_and_deactivate(irq_desc* desc);
int irq_activate(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
void unmask_threaded_irq(irq_desc* desc);
void irq_percpu_enable(irq_desc* desc, unsigned int cpu);
void irq_percpu_disable(irq_desc* desc, unsigned int cpu);
int __irq_set_trigger(irq_desc* desc, unsigned long type);
int check_irq_resend(irq_desc* desc, bool inject);

// Chip power hooks: always succeed on this system.
int irq_chip_pm_get(irq_data* data);
int irq_chip_pm_put(irq_data* data);

irq_data* irq_get_irq_data(unsigned int irq);
ORVEK_C_END

inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}
inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip* chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }

ORVEK_C_BEGIN
// The interrupt lines' entries under /proc/irq.
void init_irq_proc();
ORVEK_C_END

}  // namespace orvek
