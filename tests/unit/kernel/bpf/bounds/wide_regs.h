// Registers of the kernel's own width for the bounds checks: membership,
// the listing of short values' members and a text form.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <orvek/bpf_verifier.h>

#include "bounds_support.h"

namespace bounds_test {

inline bool wide_holds(const orvek::bpf_reg_state& r, uint64_t x)
{
    uint32_t lo = uint32_t(x);
    return tnum64_holds(r.var_off, x) && int64_t(x) >= r.smin_value && int64_t(x) <= r.smax_value &&
           x >= r.umin_value && x <= r.umax_value && int32_t(lo) >= r.s32_min_value && int32_t(lo) <= r.s32_max_value &&
           lo >= r.u32_min_value && lo <= r.u32_max_value;
}

inline std::string wide_str(const orvek::bpf_reg_state& r)
{
    char buf[300];
    snprintf(buf, sizeof(buf), "{%#llx/%#llx s[%lld,%lld] u[%#llx,%#llx] s32[%d,%d] u32[%#x,%#x]}",
             (unsigned long long)r.var_off.value, (unsigned long long)r.var_off.mask, (long long)r.smin_value,
             (long long)r.smax_value, (unsigned long long)r.umin_value, (unsigned long long)r.umax_value,
             r.s32_min_value, r.s32_max_value, r.u32_min_value, r.u32_max_value);
    return buf;
}

// Members of a register with few unknown bits or a short 64-bit range; none
// when it has too many to list.
inline std::vector<uint64_t> wide_members(const orvek::bpf_reg_state& r)
{
    std::vector<uint64_t> cand;
    auto range = [&](uint64_t lo, uint64_t hi) {
        for (uint64_t x = lo;; x++) {
            cand.push_back(x);
            if (x == hi)
                break;
        }
    };
    if (__builtin_popcountll(r.var_off.mask) <= 10)
        cand = members64(r.var_off);
    else if (r.umax_value - r.umin_value < 1024 && r.umin_value <= r.umax_value)
        range(r.umin_value, r.umax_value);
    else if (uint64_t(r.smax_value) - uint64_t(r.smin_value) < 1024 && r.smin_value <= r.smax_value)
        range(uint64_t(r.smin_value), uint64_t(r.smax_value));
    std::vector<uint64_t> out;
    for (uint64_t x : cand)
        if (wide_holds(r, x))
            out.push_back(x);
    return out;
}

}  // namespace bounds_test
