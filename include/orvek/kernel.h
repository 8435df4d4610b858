// Small helpers used throughout the kernel.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>
#include <type_traits>

// The host C library defines the limits below as macros; they are hidden while
// the kernel's constants are declared, so include order never matters.
#pragma push_macro("ULONG_MAX")
#undef ULONG_MAX
#pragma push_macro("LONG_MAX")
#undef LONG_MAX
#pragma push_macro("LONG_MIN")
#undef LONG_MIN
#pragma push_macro("UINT_MAX")
#undef UINT_MAX
#pragma push_macro("INT_MAX")
#undef INT_MAX
#pragma push_macro("INT_MIN")
#undef INT_MIN

namespace orvek {

constexpr u32 U32_MAX = 0xffffffffu;
constexpr s32 S32_MAX = 0x7fffffff;
constexpr s32 S32_MIN = -S32_MAX - 1;
constexpr u64 U64_MAX = ~0ull;
constexpr unsigned long ULONG_MAX = ~0ul;
constexpr long LONG_MAX = static_cast<long>(~0ul >> 1);
constexpr long LONG_MIN = -LONG_MAX - 1;
constexpr unsigned int UINT_MAX = ~0u;
constexpr int INT_MAX = static_cast<int>(~0u >> 1);
constexpr int INT_MIN = -INT_MAX - 1;
constexpr int BITS_PER_LONG = 32;
constexpr int BITS_PER_BYTE = 8;

}  // namespace orvek

#pragma pop_macro("ULONG_MAX")
#pragma pop_macro("LONG_MAX")
#pragma pop_macro("LONG_MIN")
#pragma pop_macro("UINT_MAX")
#pragma pop_macro("INT_MAX")
#pragma pop_macro("INT_MIN")

namespace orvek {

template <typename T, size_t N>
constexpr size_t ARRAY_SIZE(T (&)[N]) { return N; }

template <typename T>
constexpr T min(T a, T b) { return b < a ? b : a; }
template <typename T>
constexpr T max(T a, T b) { return a < b ? b : a; }
template <typename T>
constexpr T clamp(T v, T lo, T hi) { return min(max(v, lo), hi); }
// The smaller of two limits where 0 means "no limit".
template <typename T> constexpr T min_not_zero(T a, T b) { return !a ? b : !b ? a : min(a, b); }

template <typename T>
constexpr T ALIGN(T x, std::type_identity_t<T> a) { return (x + (a - 1)) & ~(a - 1); }
template <typename T>
constexpr T ALIGN_DOWN(T x, std::type_identity_t<T> a) { return x & ~(a - 1); }
template <typename T>
constexpr bool IS_ALIGNED(T x, std::type_identity_t<T> a) { return (x & (a - 1)) == 0; }
template <typename T>
constexpr T DIV_ROUND_UP(T n, std::type_identity_t<T> d) { return (n + d - 1) / d; }

}  // namespace orvek

// The record that holds `ptr` as its `member`.
#define container_of(ptr, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
