// The test platform has no PID register: the write goes through
// mmu_write_pid, which the tests observe.
#pragma once

namespace orvek {

void mmu_write_pid(unsigned int pid);

inline void arch_write_pid(unsigned int pid) { mmu_write_pid(pid); }

}  // namespace orvek
