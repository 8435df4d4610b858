// /proc/net/route: the header and one 127-column line per main-table route,
// reject routes flagged 0201 and host routes through a gateway 0007, the
// same text however small the reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proc/internal.h"
#include "support/proc_net.h"
#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace {

using namespace orvek;
using testsupport::read_proc_net;

// An address's network-order bytes read as a number, as the file prints it.
std::string hex_of(u8 a, u8 b, u8 c, u8 d)
{
    u8 bytes[4] = {a, b, c, d};
    u32 v;
    std::memcpy(&v, bytes, 4);
    // Eight hexadecimal digits and the terminating zero.
    char out[9];
    std::snprintf(out, sizeof(out), "%08X", v);
    return out;
}

// Sets up an interface with an address, adds one reject route and one host route through a gateway
// to main, and compares the file's text with lines built by hand.
TEST(FibProcRoute, RejectAndGatewayHostRoutesAtAnyReadSize)
{
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    test_nic::set_carrier(dev, true);
    in_ifaddr* ifa = inet_alloc_ifa();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ASSERT_NE(in_dev, nullptr);
    // The address keeps a pointer to in_dev, so it gets a reference of its own.
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0xAC100901u);  // 172.16.9.1/24
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    ASSERT_EQ(inet_insert_ifa(ifa), 0);

    fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    fib_config reject = {};
    reject.fc_nlinfo.nl_net = &init_net;
    reject.fc_table = RT_TABLE_MAIN;
    reject.fc_nlflags = NLM_F_CREATE;
    reject.fc_type = RTN_UNREACHABLE;
    reject.fc_dst = cpu_to_be32(0x0A140000u);  // 10.20.0.0/16
    reject.fc_dst_len = 16;
    reject.fc_priority = 5;
    ASSERT_EQ(fib_table_insert(&init_net, tb, &reject, nullptr), 0);
    // Starts from the reject route's table, flags and namespace. The priority has to be reset, or
    // the host route would show metric 5 too.
    fib_config host = reject;
    host.fc_type = RTN_UNICAST;
    host.fc_dst = cpu_to_be32(0xC6336407u);  // 198.51.100.7/32
    host.fc_dst_len = 32;
    host.fc_priority = 0;
    host.fc_oif = dev->ifindex;
    host.fc_gw_family = 2;
    host.fc_gw4 = cpu_to_be32(0xAC1009FEu);  // 172.16.9.254
    ASSERT_EQ(fib_table_insert(&init_net, tb, &host, nullptr), 0);
    rtnl_unlock();

    std::string whole = read_proc_net("route", 4096);
    // A line is 128 bytes with its newline. Sizes 1 and 7 split every line, 128 fits one exactly,
    // and 300 ends inside the third line, so reading must resume correctly at each kind of
    // boundary.
    for (size_t chunk : {size_t(1), size_t(7), size_t(128), size_t(300)})
        EXPECT_EQ(read_proc_net("route", chunk), whole) << "chunk " << chunk;

    std::vector<std::string> lines;
    for (size_t at = 0; at < whole.size();) {
        size_t end = whole.find('\n', at);
        // A last line without a newline fails here instead of being dropped.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(whole.substr(at, end - at));
        at = end + 1;
    }
    // The header and the two routes added above; main may hold more, so the count is a lower
    // bound.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT", 0), 0u);
    for (const std::string& l : lines)
        EXPECT_EQ(l.size(), 127u) << l;
    // Strips the padding that brings a line to 127 columns. For a line of spaces alone the search
    // gives npos, and adding 1 wraps to 0, which yields an empty string.
    auto trimmed = [](std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
    // A reject route has no device, hence the asterisk. Flags 0201 are up (0001) and reject
    // (0200).
    std::string want_reject = "*\t" + hex_of(10, 20, 0, 0) + "\t00000000\t0201\t0\t0\t5\t" + hex_of(255, 255, 0, 0) +
                              "\t0\t0\t0";
    // Flags 0007 are up (1), gateway (2) and host (4), the last because the mask is
    // 255.255.255.255.
    std::string want_host = std::string(dev->name) + "\t" + hex_of(198, 51, 100, 7) + "\t" + hex_of(172, 16, 9, 254) +
                            "\t0007\t0\t0\t0\t" + hex_of(255, 255, 255, 255) + "\t0\t0\t0";
    int found = 0;
    for (const std::string& l : lines) {
        found += trimmed(l) == want_reject;
        found += trimmed(l) == want_host;
    }
    EXPECT_EQ(found, 2) << whole;

    rtnl_lock();
    // The configurations that added the routes also identify them for deletion. This is done
    // before the device goes, as the host route leaves through it.
    EXPECT_EQ(fib_table_delete(&init_net, tb, &reject, nullptr), 0);
    EXPECT_EQ(fib_table_delete(&init_net, tb, &host, nullptr), 0);
    rtnl_unlock();
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace
