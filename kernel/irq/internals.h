// Shared between the files of the interrupt core.
#pragma once

#include <orvek/interrupt.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>

namespace orvek {

inline unsigned int irqd_state(const irq_desc* desc) { return desc->common.state; }
inline void irqd_set(irq_desc* desc, unsigned int bits) { desc->common.state |= bits; }
inline void irqd_clear(irq_desc* desc, unsigned int bits) { desc->common.state &= ~bits; }
inline bool irqd_test(const irq_desc* desc, unsigned int bits) { return desc->common.state & bits; }
inline bool irq_settings_test(const irq_desc* desc, unsigned int bits) { return desc->settings & bits; }

// The descriptor lock: external interrupts off on the only CPU.
inline unsigned long irq_desc_lock(irq_desc*) { return local_irq_save(); }
inline void irq_desc_unlock(irq_desc*, unsigned long flags) { local_irq_restore(flags); }

void chip_bus_lock(irq_desc* desc);
void chip_bus_sync_unlock(irq_desc* desc);
void __irq_do_set_handler(irq_desc* desc, irq_flow_handler_t handle, int is_chained, const char* name);
void __irq_wake_thread(irq_desc* desc, irq_action* action);
void __synchronize_irq(irq_desc* desc);
// Undoes one nested disable of a locked line, starting it on the last.
void __enable_irq(irq_desc* desc);
// Mask-and-acknowledge as the level flow does it.
void mask_ack_irq(irq_desc* desc);
// Spurious-interrupt detection: judges the combined result of one run of a
// line's handlers (descriptor locked). "irqfixup" (1) and "irqpoll" (2) set
// the mode of trying other lines; "noirqdebug" exempts new lines.
ORVEK_C_BEGIN
void note_interrupt(irq_desc* desc, unsigned int action_ret);
bool irq_wait_for_poll(irq_desc* desc);
extern int irqfixup_mode;
extern bool noirqdebug;
extern int bad_report_budget;
ORVEK_C_END

}  // namespace orvek
