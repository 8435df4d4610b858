/*
 * The UDP-Lite checksum-coverage socket options (level IPPROTO_UDPLITE).
 * Plain C with no includes, so that the kernel and the board's user
 * programs read the same numbers.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    UDPLITE_SEND_CSCOV = 10,
    UDPLITE_RECV_CSCOV = 11,
};

#ifdef __cplusplus
}  // namespace orvek
#endif
