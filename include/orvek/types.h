// Fixed-width and kernel-wide integer types.
//
// Both targets are ILP32. The 64-bit types carry 8-byte alignment everywhere,
// as on the board, so that record layouts are the same on the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvek {

using u8 = unsigned char;
using s8 = signed char;
using u16 = unsigned short;
using s16 = short;
using u32 = unsigned int;
using s32 = int;
typedef unsigned long long u64 __attribute__((aligned(8)));
typedef long long s64 __attribute__((aligned(8)));

using size_t = __SIZE_TYPE__;
using ssize_t = __PTRDIFF_TYPE__;
using ptrdiff_t = __PTRDIFF_TYPE__;
using uintptr_t = unsigned long;
using phys_addr_t = u32;
using resource_size_t = u32;
using dma_addr_t = u32;
using loff_t = s64;
using pid_t = int;
using uid_t = unsigned int;
using gid_t = unsigned int;
using umode_t = unsigned short;
using dev_t = u32;
using ktime_t = s64;

static_assert(sizeof(long) == 4 && sizeof(void*) == 4, "the kernel is ILP32 on every target");
static_assert(alignof(u64) == 8 && alignof(s64) == 8);

// Explicit-endian values for on-flash and on-wire fields. They convert only
// through the named helpers of <orvek/byteorder.h>.
enum class be16 : u16 {};
enum class be32 : u32 {};
enum class le16 : u16 {};
enum class le32 : u32 {};
typedef enum class be64_tag : unsigned long long {} be64 __attribute__((aligned(8)));
typedef enum class le64_tag : unsigned long long {} le64 __attribute__((aligned(8)));

struct atomic_t {
    int counter;
};

// Allocation request flags (named in <orvek/gfp.h>): a type of their own, so
// that an order, a size or any other number passed where flags are expected
// does not compile. Flags combine with |, ^ and ~ and are tested with &
// (`if (gfp & __GFP_ZERO)`), ! or bool(gfp); gfp_t{} is no flags. The raw
// bits are for records that store them (gfp_bits) and for building a value
// from stored bits (gfp_t(bits)). A scoped enumeration rather than a record:
// the board's calling convention passes records through memory and
// enumerations in registers, and flags go to nearly every allocation call.
enum class gfp_t : unsigned int {};
static_assert(sizeof(gfp_t) == sizeof(unsigned int));

constexpr unsigned int gfp_bits(gfp_t flags) { return static_cast<unsigned int>(flags); }

// The result of a test with &: flags again where flags are expected, and a
// truth value in a condition.
struct gfp_test {
    gfp_t flags;
    constexpr operator gfp_t() const { return flags; }
    constexpr explicit operator bool() const { return gfp_bits(flags) != 0; }
    constexpr bool operator!() const { return gfp_bits(flags) == 0; }
};

constexpr gfp_t operator|(gfp_t a, gfp_t b) { return gfp_t(gfp_bits(a) | gfp_bits(b)); }
constexpr gfp_test operator&(gfp_t a, gfp_t b) { return {gfp_t(gfp_bits(a) & gfp_bits(b))}; }
constexpr gfp_t operator^(gfp_t a, gfp_t b) { return gfp_t(gfp_bits(a) ^ gfp_bits(b)); }
constexpr gfp_t operator~(gfp_t a) { return gfp_t(~gfp_bits(a)); }
constexpr bool operator!(gfp_t a) { return gfp_bits(a) == 0; }
constexpr gfp_t& operator|=(gfp_t& a, gfp_t b) { return a = a | b; }
constexpr gfp_t& operator&=(gfp_t& a, gfp_t b) { return a = a & b; }
constexpr gfp_t& operator^=(gfp_t& a, gfp_t b) { return a = a ^ b; }

struct rcu_callback;
using rcu_callback_t = void (*)(rcu_callback* head);

// Embedded in an object to be freed or processed after an RCU grace period.
// `func` is the function to call, or, for a deferred free of a kmalloc or
// kvmalloc block, the offset of the record in that block (below 4096). It is
// cleared before the call.
struct rcu_callback {
    rcu_callback* next;
    rcu_callback_t func;
};

}  // namespace orvek
