// The spin-lock records, apart from their operations, so that records the
// task record embeds can hold one. They have no state on this single-CPU
// build (see <orvek/spinlock.h>).
#pragma once

namespace orvek {

struct spinlock_t {};
struct raw_spinlock_t {};
struct rwlock_t {};

}  // namespace orvek
