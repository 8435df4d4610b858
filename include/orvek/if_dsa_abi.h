/*
 * The attributes of the "dsa" link kind: the interface index of a user
 * port's conduit. Plain C with no includes, so that the kernel and the
 * board's user programs read the same numbers.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    IFLA_DSA_UNSPEC = 0,
    IFLA_DSA_CONDUIT = 1, /* u32 */
    IFLA_DSA_MAX = 1,
};

#ifdef __cplusplus
}  // namespace orvek
#endif
