// Allocation request flags.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Builds allocation requests from single-bit flags: the composite masks OR these bits together,
// and the helpers at the end test or shift them to derive blocking permission, zone and migrate
// type, so bit positions matter to the code.
constexpr gfp_t GFP_DMA{1u << 0};
constexpr gfp_t __GFP_HIGHMEM{1u << 1};
constexpr gfp_t __GFP_MOVABLE{1u << 3};
constexpr gfp_t __GFP_RECLAIMABLE{1u << 4};
constexpr gfp_t __GFP_HIGH{1u << 5};
constexpr gfp_t __GFP_IO{1u << 6};
constexpr gfp_t __GFP_FS{1u << 7};
constexpr gfp_t __GFP_ZERO{1u << 8};
constexpr gfp_t __GFP_DIRECT_RECLAIM{1u << 10};
constexpr gfp_t __GFP_KSWAPD_RECLAIM{1u << 11};
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t __GFP_WRITE{1u << 12};
constexpr gfp_t __GFP_NOWARN{1u << 13};
constexpr gfp_t __GFP_RETRY_MAYFAIL{1u << 14};
constexpr gfp_t __GFP_NOFAIL{1u << 15};
constexpr gfp_t __GFP_NORETRY{1u << 16};
constexpr gfp_t __GFP_MEMALLOC{1u << 17};
constexpr gfp_t __GFP_COMP{1u << 18};
constexpr gfp_t __GFP_NOMEMALLOC{1u << 19};
constexpr gfp_t __GFP_HARDWALL{1u << 20};
constexpr gfp_t __GFP_THISNODE{1u << 21};
constexpr gfp_t __GFP_ACCOUNT{1u << 22};

// Carries no direct-reclaim bit, so gfpflags_allow_blocking gives false; background reclaim can
// still be woken.
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
// Both reclaim bits stay set, so the caller may still block; only I/O and filesystem calls are
// ruled out.
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_USER = GFP_KERNEL | __GFP_HARDWALL;

inline bool gfpflags_allow_blocking(gfp_t flags) { return bool(flags & __GFP_DIRECT_RECLAIM); }

}  // namespace orvek

namespace orvek {

constexpr gfp_t GFP_DMA32{1u << 2};
constexpr gfp_t __GFP_ZEROTAGS{1u << 23};
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
// The final mask strips both reclaim bits inherited from GFP_KERNEL through GFP_USER.
constexpr gfp_t GFP_TRANSHUGE_LIGHT =
    (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM;
// Restores direct reclaim only, so this mask may block yet does not wake kswapd.
constexpr gfp_t GFP_TRANSHUGE = GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM;
// Must equal the bit position of __GFP_MOVABLE, the lower bit of GFP_MOVABLE_MASK, or
// gfp_migratetype shifts wrongly.
constexpr unsigned GFP_MOVABLE_SHIFT = 3;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;

// The flags occupy the low __GFP_BITS_SHIFT bits; records that store flags
// beside other bits (radix-tree roots) keep the rest.
constexpr unsigned __GFP_BITS_SHIFT = 26;
constexpr gfp_t __GFP_BITS_MASK{(1u << __GFP_BITS_SHIFT) - 1};

// Highest zone index a request may use: Movable (1) with __GFP_HIGHMEM and
// __GFP_MOVABLE together, Normal (0) otherwise.
inline int gfp_zone(gfp_t flags)
{
    // Comparing with the whole pair rejects either bit alone: GFP_HIGHUSER gives 0,
    // GFP_HIGHUSER_MOVABLE gives 1. The DMA flags do not affect the result.
    return (flags & (__GFP_HIGHMEM | __GFP_MOVABLE)) == (__GFP_HIGHMEM | __GFP_MOVABLE) ? 1 : 0;
}
// Neither bit gives 0, __GFP_MOVABLE gives 8 >> 3 = 1, __GFP_RECLAIMABLE gives 16 >> 3 = 2, and
// both together give 3.
inline int gfp_migratetype(gfp_t flags) { return int(gfp_bits(flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT); }

}  // namespace orvek
