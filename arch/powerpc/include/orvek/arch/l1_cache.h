// The e500 L1 data cache's geometry as the flush before a core stops uses
// it, from L1CFG0: the line size field (bits 7-8 from the most significant
// bit: 0 = 32 bytes, 1 = 64 bytes) and the size in KB (low byte).
#pragma once

#include <orvek/types.h>

namespace orvek {

struct l1_flush_geometry {
    u32 line_size;
    u32 lines;  // enough lines to cover 1.625 times the cache
};

// False for a line size field this code does not know (2 or 3).
constexpr bool e500_l1_flush_geometry(u32 l1cfg0, l1_flush_geometry* g)
{
    const u32 size_field = (l1cfg0 >> 23) & 3;
    if (size_field > 1)
        return false;
    g->line_size = 32u << size_field;
    g->lines = ((l1cfg0 & 0xff) * 13) << (2 - size_field);
    return true;
}

}  // namespace orvek
