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
// (`if (gfp & __GFP_ZERO)`); gfp_t{} is no flags. The raw bits are for
// records that store them (bits()) and for building a value from stored bits
// (the explicit constructor). Trivial, as the integer it replaces: records
// holding flags stay constant-initialised.
struct gfp_t {
    gfp_t() = default;
    constexpr explicit gfp_t(unsigned int bits) : bits_(bits) {}
    constexpr unsigned int bits() const { return bits_; }
    constexpr explicit operator bool() const { return bits_ != 0; }

    friend constexpr gfp_t operator|(gfp_t a, gfp_t b) { return gfp_t(a.bits_ | b.bits_); }
    friend constexpr gfp_t operator&(gfp_t a, gfp_t b) { return gfp_t(a.bits_ & b.bits_); }
    friend constexpr gfp_t operator^(gfp_t a, gfp_t b) { return gfp_t(a.bits_ ^ b.bits_); }
    friend constexpr gfp_t operator~(gfp_t a) { return gfp_t(~a.bits_); }
    friend constexpr bool operator==(gfp_t a, gfp_t b) = default;
    constexpr gfp_t& operator|=(gfp_t b) { return *this = *this | b; }
    constexpr gfp_t& operator&=(gfp_t b) { return *this = *this & b; }
    constexpr gfp_t& operator^=(gfp_t b) { return *this = *this ^ b; }

private:
    unsigned int bits_;
};
static_assert(sizeof(gfp_t) == sizeof(unsigned int) && __is_trivial(gfp_t));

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
