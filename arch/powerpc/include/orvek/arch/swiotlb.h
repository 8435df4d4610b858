// The board's request for a DMA bounce pool: set when a bus in front of
// devices cannot reach all of RAM.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
extern bool ppc_swiotlb_enable;
extern unsigned int ppc_swiotlb_flags;
ORVEK_C_END

}  // namespace orvek
