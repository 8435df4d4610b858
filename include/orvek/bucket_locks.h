// Arrays of spin locks for hash-table buckets, a power of two of them. On
// this single-processor build a spin lock has no state, so only the mask is
// produced and no array is allocated.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/spinlock.h>

namespace orvek {

struct lock_class_key;

ORVEK_C_BEGIN
// Size: cpu_mult (times one CPU) when non-zero and below max_size, else
// max_size; *locks_mask = size - 1. Returns 0.
int __alloc_bucket_spinlocks(spinlock_t** locks, unsigned int* locks_mask, size_t max_size, unsigned int cpu_mult,
                             gfp_t gfp, const char* name, lock_class_key* key);
void free_bucket_spinlocks(spinlock_t* locks);
ORVEK_C_END

inline int alloc_bucket_spinlocks(spinlock_t** locks, unsigned int* locks_mask, size_t max_size,
                                  unsigned int cpu_mult, gfp_t gfp)
{
    return __alloc_bucket_spinlocks(locks, locks_mask, max_size, cpu_mult, gfp, "bucket_locks", nullptr);
}

}  // namespace orvek
