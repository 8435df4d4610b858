/*
 * The ICMP type filter of raw ICMP sockets: option ICMP_FILTER at level
 * SOL_RAW (255) takes a 32-bit mask, bit n set keeping ICMP type n away
 * from the socket. Plain C with no includes, so that the kernel and the
 * board's user programs read the same number.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    ICMP_FILTER = 1,
};

#ifdef __cplusplus
}  // namespace orvek
#endif
