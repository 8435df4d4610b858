// The autoconfiguration and lifetime tests' world: one up test NIC with the
// MAC 00:11:22:33:44:55 and its IPv6 state, prefix options handed in as
// router discovery would, and the RTM_NEWPREFIX messages sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/ip6_fib.h>

#include "addrconf_fixture.h"

namespace actest {

struct prefix_msg {
    int family;
    int ifindex;
    int type;
    int plen;
    int flags;
    orvek::in6_addr prefix;
    orvek::u32 preferred;
    orvek::u32 valid;
};
// RTM_NEWPREFIX messages, in order.
std::vector<prefix_msg>& prefixes();

// One route of the main table, found for its exact prefix while it is
// set; the table and node it stands in.
struct fake_route {
    orvek::fib6_table table;
    orvek::fib6_node node;
    orvek::fib6_info* rt = nullptr;
    orvek::in6_addr prefix;
    int plen = 0;
};
fake_route& fake();
// A prefix route on dev with the given flags; fake().rt.
orvek::fib6_info* make_fake_route(orvek::net_device* dev, const char* prefix, int plen, orvek::u32 flags);
void drop_fake_route();

class AutoconfTest : public AddrconfTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // One prefix information option of len bytes.
    void prefix_rcv(const char* prefix, int plen, orvek::u8 flags, orvek::u32 valid, orvek::u32 preferred,
                    int len = 32);
    // The device's address, or null.
    orvek::inet6_ifaddr* find(const char* text);
    // The device's addresses, in list order.
    std::vector<std::string> addresses();
    void remove_all();
    // Deletes the device's temporary addresses.
    void remove_temps();
    // The secret 10..1f on the device.
    static void set_secret(orvek::inet6_dev* idev);
    void restore_ether();
    std::unique_ptr<nic6> nic;
    orvek::inet6_dev* idev = nullptr;
    orvek::u8 saved_mac[32] = {};
};

}  // namespace actest
