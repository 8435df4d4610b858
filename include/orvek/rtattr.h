// The attribute header of routing-style messages: a 16-bit length that
// counts the header, a 16-bit type, then the payload, padded to 4 bytes.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct rtattr {
    u16 rta_len;
    u16 rta_type;
};
static_assert(sizeof(rtattr) == 4);

constexpr unsigned RTA_ALIGNTO = 4;
constexpr unsigned RTA_ALIGN(unsigned len) { return (len + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1); }
constexpr unsigned RTA_LENGTH(unsigned len) { return RTA_ALIGN(sizeof(rtattr)) + len; }
// The payload and its length.
inline void* RTA_DATA(rtattr* rta) { return reinterpret_cast<char*>(rta) + RTA_LENGTH(0); }
inline unsigned RTA_PAYLOAD(const rtattr* rta) { return rta->rta_len - RTA_LENGTH(0); }

}  // namespace orvek
