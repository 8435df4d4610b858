// Sets of CPUs.
//
// One word of CPU bits, and the possible-CPU set of this build, which runs
// on one CPU.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned NR_CPUS = 1;
// The number of CPU ids, as the width of a printed CPU mask: all possible
// CPUs.
constexpr int nr_cpu_ids = int(NR_CPUS);

struct cpumask {
    unsigned long bits[1];
};

inline constexpr cpumask cpu_possible_mask_bits = {{1ul}};
inline const cpumask* cpu_possible_mask = &cpu_possible_mask_bits;

inline void cpumask_copy(cpumask* dst, const cpumask* src) { *dst = *src; }

}  // namespace orvek
