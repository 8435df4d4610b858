// Per-device coherent DMA memory pools.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct reserved_mem;

ORVEK_C_BEGIN
// The init hook of "shared-dma-pool" reserved regions: sets the region's
// operations; 0 or an error.
int rmem_dma_setup(reserved_mem* rmem);
ORVEK_C_END

}  // namespace orvek
