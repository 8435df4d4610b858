// TODO(interim): the record of ICMP errors the IPv4 layer asked for, kept
// until ICMP exists to send them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct icmp_record {
    int type;
    int code;
    be32 info;
    unsigned int opt_len;     // options length of the packet's options record
    unsigned int quoted_len;  // bytes of quoted valid
    unsigned char quoted[60 + 8];  // the offending header and 8 bytes after it
};

constexpr unsigned int ICMP_RECORD_SLOTS = 64;

ORVEK_C_BEGIN
// Copies out the errors recorded since the last call (oldest first, at most
// the last ICMP_RECORD_SLOTS of them) and forgets them; returns the count.
unsigned int icmp_record_take(icmp_record* out, unsigned int max);
ORVEK_C_END

}  // namespace orvek
