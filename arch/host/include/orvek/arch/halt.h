// Stops the simulated board: the test process ends with a failure report.
#pragma once

namespace orvek {

[[noreturn]] void arch_halt();

// The end of a panic that does not restart, where the board waits for ever
// blinking: the test platform ends the run here.
[[noreturn]] inline void arch_panic_wait(void (*)()) { arch_halt(); }

}  // namespace orvek
