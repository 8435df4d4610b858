// Stops the simulated board: the test process ends with a failure report.
#pragma once

namespace orvek {

[[noreturn]] void arch_halt();

}  // namespace orvek
