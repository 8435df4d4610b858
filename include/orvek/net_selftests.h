// The generic offline self-tests a network driver can offer through its
// ethtool self-test operations: carrier, the attached PHY, and test frames
// sent through the transmit path and awaited on the receive path.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct ethtool_test;
struct net_device;

ORVEK_C_BEGIN
// 7.
int net_selftest_get_count();
// The seven names, "%2d. %s" each, in consecutive 32-byte slots.
void net_selftest_get_strings(u8* data);
// Runs every test when etest asks for offline tests only (else marks it
// failed); buf gets the seven results, and a result other than 0 and
// -EOPNOTSUPP marks the run failed. Process context, RTNL held.
void net_selftest(net_device* ndev, ethtool_test* etest, u64* buf);
ORVEK_C_END

}  // namespace orvek
