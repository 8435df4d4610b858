// The board's request for a DMA bounce pool: set when a bus in front of
// devices cannot reach all of RAM.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
extern u32 platform_bounce_needed;  // 1: devices need bounce buffers
extern u32 platform_bounce_flags;   // the bounce pool's flags, never changed (0)
ORVEK_C_END

}  // namespace orvek
