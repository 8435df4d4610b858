// The published classification of IPv6 addresses by their prefixes (the
// type bits only, no scope), for tests that answer the address-type
// service themselves.
#pragma once

#include <orvek/addrconf.h>
#include <orvek/ipv6.h>

namespace testsupport {

// Tests the prefixes in turn and returns at the first match, so each test may rely on the earlier
// ones having failed. A multicast address also gets a type bit from the low four bits of its
// second byte: ff02::1 gives multicast with link-local.
inline unsigned int ipv6_addr_type_by_prefix(const orvek::in6_addr* a)
{
    const orvek::u8* b = a->s6_addr;
    if (b[0] == 0xff) {
        unsigned t = orvek::ADDR_TYPE_MULTICAST;
        switch (b[1] & 0x0f) {
        case 1: return t | orvek::ADDR_TYPE_LOOPBACK;
        case 2: return t | orvek::ADDR_TYPE_LINKLOCAL;
        case 5: return t | orvek::ADDR_TYPE_SITELOCAL;
        default: return t;
        }
    }
    // The mask keeps the top two bits of the second byte, so fe80 to febf match here and fec0 to
    // feff match below.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return orvek::ADDR_TYPE_LINKLOCAL | orvek::ADDR_TYPE_UNICAST;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return orvek::ADDR_TYPE_SITELOCAL | orvek::ADDR_TYPE_UNICAST;
    if (orvek::ipv6_addr_any(a))
        return orvek::ADDR_TYPE_ANY;
    if (orvek::ipv6_addr_loopback(a))
        return orvek::ADDR_TYPE_LOOPBACK | orvek::ADDR_TYPE_UNICAST;
    if (orvek::ipv6_addr_v4mapped(a))
        return orvek::ADDR_TYPE_MAPPED;
    // Must come after the tests for :: and ::1, whose first twelve bytes are zero too.
    bool zero_head =
        !b[0] && !b[1] && !b[2] && !b[3] && !b[4] && !b[5] && !b[6] && !b[7] && !b[8] && !b[9] && !b[10] && !b[11];
    if (zero_head)
        return orvek::ADDR_TYPE_COMPATv4 | orvek::ADDR_TYPE_UNICAST;
    return orvek::ADDR_TYPE_UNICAST;
}

}  // namespace testsupport
