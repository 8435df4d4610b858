// Allocation request flags.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr gfp_t GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
constexpr gfp_t __GFP_MOVABLE = 0x8;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_ZERO = 0x100;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x800;
constexpr gfp_t __GFP_RECLAIM = 0xc00;
constexpr gfp_t __GFP_WRITE = 0x1000;
constexpr gfp_t __GFP_NOWARN = 0x2000;
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x4000;
constexpr gfp_t __GFP_NOFAIL = 0x8000;
constexpr gfp_t __GFP_NORETRY = 0x10000;
constexpr gfp_t __GFP_MEMALLOC = 0x20000;
constexpr gfp_t __GFP_COMP = 0x40000;
constexpr gfp_t __GFP_NOMEMALLOC = 0x80000;
constexpr gfp_t __GFP_HARDWALL = 0x100000;
constexpr gfp_t __GFP_THISNODE = 0x200000;
constexpr gfp_t __GFP_ACCOUNT = 0x400000;

constexpr gfp_t GFP_ATOMIC = 0x820;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_KERNEL_ACCOUNT = 0x400cc0;
constexpr gfp_t GFP_NOWAIT = 0x800;
constexpr gfp_t GFP_NOIO = 0xc00;
constexpr gfp_t GFP_NOFS = 0xc40;
constexpr gfp_t GFP_USER = 0x100cc0;

inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

}  // namespace orvek

namespace orvek {

constexpr gfp_t GFP_DMA32 = 0x4;
constexpr gfp_t __GFP_ZEROTAGS = 0x800000;
constexpr gfp_t GFP_HIGHUSER = 0x100cc2;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = 0x100cca;
constexpr gfp_t GFP_TRANSHUGE_LIGHT = 0x1c20ca;
constexpr gfp_t GFP_TRANSHUGE = 0x1c24ca;
constexpr unsigned GFP_MOVABLE_SHIFT = 3;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;

// Highest zone index a request may use: Movable (1) with __GFP_HIGHMEM and
// __GFP_MOVABLE together, Normal (0) otherwise.
inline int gfp_zone(gfp_t flags)
{
    return (flags & (__GFP_HIGHMEM | __GFP_MOVABLE)) == (__GFP_HIGHMEM | __GFP_MOVABLE) ? 1 : 0;
}
inline int gfp_migratetype(gfp_t flags) { return int((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT); }

}  // namespace orvek
