// The address configuration tests' world: test NICs, the namespace's
// "default" record the new state copies, and what the layers around
// address configuration were asked to do.
#pragma once

#include <array>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/ip6_fib.h>
#include <orvek/ndisc.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/timer.h>

#include "net/testnic/test_nic.h"

namespace actest {

// The calls answered by wraps.cpp, in order ("join ff02::1 tnic0",
// "mc_up tnic0", "route ff00::/8 table 255 ...").
struct world {
    std::vector<std::string> calls;
    int sysctl_err = 0;        // what the sysctl registration returns (besides "all"/"default")
    int snmp_err = 0;          // what the statistics file's registration returns
    bool percpu_fails = false; // the per-CPU counters cannot be had
    int validator_err = 0;     // what the address validators answer
    int f6i_err = 0;           // the host route cannot be made
    int live_routes = 0;       // host routes made and not yet freed
    // Neighbour-discovery messages sent: "ns <target> nonce", "na <target>",
    // "rs <source>", each with the jiffies it left at.
    std::vector<std::pair<std::string, unsigned long>> nd;
    bool stable_fails = false;  // no stable identifier can be made
    // 8-byte random draws handed out, in order, before the real generator
    // takes over again.
    std::vector<std::array<orvek::u8, 8>> random8;
};
world& wld();

std::string addr_str(const orvek::in6_addr& a);
orvek::in6_addr a6(const char* text);

// One registered test NIC, up unless asked otherwise.
struct nic6 {
    orvek::net_device* dev;
    explicit nic6(bool up = true, const char* name = "tnic%d");
    ~nic6();
    nic6(const nic6&) = delete;
    nic6& operator=(const nic6&) = delete;
};

// Tears the device's IPv6 state down as unregistration does: unpublished,
// dead, the neighbour parameters returned and the device's reference
// dropped; then a grace period.
void release_idev(orvek::net_device* dev);

class AddrconfTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    orvek::ipv6_devconf dflt{};
    orvek::ipv6_devconf* saved_dflt = nullptr;
};

// Sleeps n jiffies without being woken early.
inline void sleep_jiffies(long n) { orvek::schedule_timeout_uninterruptible(n); }

}  // namespace actest
