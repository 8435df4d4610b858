// Disabling and enabling local interrupts (the only CPU's).
#pragma once

#include <orvek/arch/irqflags.h>

namespace orvek {

inline void local_irq_disable() { arch_local_irq_disable(); }
inline void local_irq_enable() { arch_local_irq_enable(); }
inline unsigned long local_irq_save() { return arch_local_irq_save(); }
inline void local_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }
inline bool irqs_disabled() { return arch_irqs_disabled(); }

// Scoped form: interrupts are off for the guard's lifetime and restored after.
class irq_save_guard {
public:
    irq_save_guard() : flags_(local_irq_save()) {}
    ~irq_save_guard() { local_irq_restore(flags_); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;

private:
    unsigned long flags_;
};

}  // namespace orvek
