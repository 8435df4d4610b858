// The request record of openat2 and its resolve bits, as user space passes
// them.
#pragma once

#include <orvek/types.h>

namespace orvek {

// 24 bytes of three 64-bit words; a larger record from newer user space is
// accepted when every byte beyond these is zero.
struct open_how {
    u64 flags;    // O_* open flags
    u64 mode;     // creation mode (permission bits) when the request creates
    u64 resolve;  // RESOLVE_* bits
};
static_assert(sizeof(open_how) == 24);

constexpr size_t OPEN_HOW_SIZE_VER0 = 24;

constexpr u64 RESOLVE_NO_XDEV = 0x01;
constexpr u64 RESOLVE_NO_MAGICLINKS = 0x02;
constexpr u64 RESOLVE_NO_SYMLINKS = 0x04;
constexpr u64 RESOLVE_BENEATH = 0x08;
constexpr u64 RESOLVE_IN_ROOT = 0x10;
constexpr u64 RESOLVE_CACHED = 0x20;
constexpr u64 VALID_RESOLVE_FLAGS = 0x3f;

}  // namespace orvek
