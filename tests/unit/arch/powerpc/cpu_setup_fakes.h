// The board-only steps the CPU table names, for tests that link the table
// (kernel/cputable.cpp) without the CPU set-up, idle and trap code: the
// set-up steps do nothing, the flush and idle routines are never run, and no
// machine check is recoverable. Included by one source of such a test.
#pragma once

#include <orvek/arch/cputable.h>

namespace orvek {

void __e500_icache_setup() {}
void __e500_dcache_setup() {}
void e500_setup_bus_errors() {}
void cpu_down_flush_e500v2() {}
void e500_idle() {}
int machine_check_e500(pt_regs*) { return 0; }

}  // namespace orvek
