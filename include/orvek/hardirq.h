// Entering and leaving hard-interrupt context: every interrupt entry of the
// platform brackets its handler with these.
#pragma once

#include <orvek/compiler.h>
#include <orvek/preempt.h>

namespace orvek {

ORVEK_C_BEGIN
// Adds one hard-interrupt level to the preemption count.
void irq_enter();
// Drops it and, when that leaves interrupt context with softirqs pending,
// runs them (or hands them to ksoftirqd).
void irq_exit();
ORVEK_C_END

}  // namespace orvek
