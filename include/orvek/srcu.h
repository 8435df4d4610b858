// Sleepable RCU, single-processor form: a read section increments one of two
// nesting counters chosen by the grace-period phase; a grace period flips the
// phase and waits until the old phase's counter drains.
//
// TODO(interim): until the synchronisation subsystem provides SRCU; waiting
// gives the processor away until the readers have left.
#pragma once

#include <orvek/compiler.h>
#include <orvek/wait.h>

namespace orvek {

struct srcu_struct {
    int idx;
    int readers[2];
};

inline int init_srcu_struct(srcu_struct* ssp)
{
    ssp->idx = 0;
    ssp->readers[0] = ssp->readers[1] = 0;
    return 0;
}

inline int srcu_read_lock(srcu_struct* ssp)
{
    int idx = __atomic_load_n(&ssp->idx, __ATOMIC_RELAXED) & 1;
    __atomic_add_fetch(&ssp->readers[idx], 1, __ATOMIC_ACQ_REL);
    return idx;
}

inline void __srcu_read_unlock(srcu_struct* ssp, int idx) { __atomic_sub_fetch(&ssp->readers[idx], 1, __ATOMIC_ACQ_REL); }
inline void srcu_read_unlock(srcu_struct* ssp, int idx) { __srcu_read_unlock(ssp, idx); }

inline void synchronize_srcu(srcu_struct* ssp)
{
    int old = __atomic_fetch_xor(&ssp->idx, 1, __ATOMIC_ACQ_REL) & 1;
    while (__atomic_load_n(&ssp->readers[old], __ATOMIC_ACQUIRE))
        schedule();
}

}  // namespace orvek
