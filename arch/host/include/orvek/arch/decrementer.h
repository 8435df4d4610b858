// The simulated board registers the board's decrementer device.
#pragma once

#include "../../../../powerpc/include/orvek/arch/decrementer.h"
