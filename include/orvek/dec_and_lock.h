// Dropping a reference and taking a lock only when it was the last one.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/spinlock.h>

namespace orvek {

ORVEK_C_BEGIN
// Decrements; returns true, with the lock held, only if the count reached 0.
bool _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);
bool _atomic_dec_and_raw_lock(atomic_t* atomic, raw_spinlock_t* lock);
// The same masking interrupts around the final decrement; on true they stay
// masked for the caller to restore from *flags.
bool _atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags);
bool _atomic_dec_and_raw_lock_irqsave(atomic_t* atomic, raw_spinlock_t* lock, unsigned long* flags);
ORVEK_C_END

}  // namespace orvek
