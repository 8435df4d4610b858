// The simulated board saves the board's own register frame, so the board's
// entry code and its tests run on the host unchanged.
#pragma once

#include "../../../../powerpc/include/orvek/arch/ptrace.h"
