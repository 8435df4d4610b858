// The SoC-wide values of the Freescale SoCs on the simulated board: the
// board's own declarations. The host implements the platform clock from its
// tree's "soc" node; the rest stays with the board.
#pragma once

#include "../../../../powerpc/include/orvek/arch/fsl_soc.h"
