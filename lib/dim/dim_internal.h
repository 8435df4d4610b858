// Helpers shared by the moderation variants.
#pragma once

#include <orvek/dim.h>
#include <orvek/kernel.h>

namespace orvek {

enum class dim_cmp { worse, same, better };

// |a - r| * 100 / r > 10, for r not 0.
inline bool significant_diff(int a, int r)
{
    long long d = (long long)a - r;
    if (d < 0)
        d = -d;
    return u64(d) * 100 / u64(u32(r)) > 10;
}

// Higher is better when the difference is significant.
inline dim_cmp compare_higher(int now, int prev)
{
    return now > prev ? dim_cmp::better : dim_cmp::worse;
}

}  // namespace orvek
