// Bucket lock arrays.
#include <orvek/bucket_locks.h>
#include <orvek/kernel.h>
#include <orvek/vmalloc.h>

namespace orvek {

int __alloc_bucket_spinlocks(spinlock_t** locks, unsigned int* locks_mask, size_t max_size, unsigned int cpu_mult,
                             gfp_t, const char*, lock_class_key*)
{
    constexpr unsigned nr_cpus = 1;
    size_t size = cpu_mult ? min<size_t>(nr_cpus * cpu_mult, max_size) : max_size;
    // A lock has no state here: the array would hold nothing.
    *locks = nullptr;
    *locks_mask = static_cast<unsigned>(size - 1);
    return 0;
}

void free_bucket_spinlocks(spinlock_t* locks) { kvfree(locks); }

}  // namespace orvek
