// The IPv6 statistics files: /proc/net/snmp6, /proc/net/sockstat6 and a
// device's /proc/net/dev_snmp6 file.
#include <sstream>

#include <orvek/snmp6.h>

#include "ipv6_fixture.h"

namespace ip6test {
namespace {

// Reads the IPv6 statistics files as a process would and compares their text with counters the
// tests set directly in memory. parse turns a listing into a name-to-value map, plus the names in
// file order for checks on position or number of lines, and verifies the column layout as it goes.
// The namespace's counters outlive a test, so the snmp6 test zeroes them first and clears those it
// changed; the device test uses counter blocks it allocates for its own link.
class Ip6Stats : public Ip6Test {
protected:
    // name -> value of a "name<spaces><tab>value" listing.
    static std::map<std::string, unsigned long long> parse(const std::string& text, std::vector<std::string>* order)
    {
        std::map<std::string, unsigned long long> m;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string name;
            unsigned long long v;
            f >> name >> v;
            // The name is padded to 32 columns, then come a tab and the digits: "Ip6InReceives"
            // (13 letters, 19 spaces) with value 5 makes 32 + 1 + 1 = 34 characters.
            EXPECT_EQ(line.size(), 32 + 1 + std::to_string(v).size()) << line;
            m[name] = v;
            if (order)
                order->push_back(name);
        }
        return m;
    }
    static bool is_type_line(const std::string& name) { return name.find("Type") != std::string::npos; }
};

TEST_F(Ip6Stats, snmp6_lists_every_named_counter_and_the_message_types_seen)
{
    netns_ipv6& v6 = init_net.ipv6;
    // Start from zero.
    *v6.ipstats = ipstats_mib{};
    *v6.icmpv6_stats = icmpv6_mib{};
    for (atomic_t& c : v6.icmpv6msg_stats->mibs)
        atomic_set(&c, 0);
    std::vector<std::string> order;
    auto m = parse(read_proc("/proc/net/snmp6"), &order);
    EXPECT_EQ(order.front(), "Ip6InReceives");
    EXPECT_EQ(order.back(), "UdpLite6MemErrors");
    int ip = 0, icmp_named = 0, types = 0;
    for (const std::string& n : order) {
        ip += n.rfind("Ip6", 0) == 0;
        types += is_type_line(n);
        // Type lines such as Icmp6InType128 match these prefixes too, so the total below covers
        // named counters alone only because types is 0 here.
        icmp_named += n.rfind("Icmp6In", 0) == 0 || n.rfind("Icmp6Out", 0) == 0;
    }
    EXPECT_EQ(ip, 33);
    EXPECT_EQ(types, 0);
    // 15 types each way and the six counters Icmp6InMsgs to Icmp6OutRateLimitHost.
    EXPECT_EQ(icmp_named, 30 + 6);
    for (const auto& [name, v] : m)
        EXPECT_EQ(v, 0u) << name;
    EXPECT_TRUE(m.count("Udp6InDatagrams") && m.count("Udp6IgnoredMulti") && m.count("Icmp6OutRateLimitHost"));

    // One echo request in, one type-200 message in, a packet received.
    atomic_inc(&v6.icmpv6msg_stats->mibs[128]);
    atomic_inc(&v6.icmpv6msg_stats->mibs[200]);
    // Sent messages are counted 256 slots above received ones, so this is an outgoing message of
    // type 1, listed as Icmp6OutDestUnreachs and Icmp6OutType1.
    atomic_inc(&v6.icmpv6msg_stats->mibs[256 + 1]);
    v6.ipstats->mibs[IPSTATS_MIB_INPKTS] = 5;
    // A value past 32 bits: a counter cut to 32 bits on its way to the listing would show 0.
    v6.ipstats->mibs[IPSTATS_MIB_OUTPKTS] = 1ull << 33;
    order.clear();
    m = parse(read_proc("/proc/net/snmp6"), &order);
    // A name missing from the listing reads as 0 through operator[], so it fails these checks as
    // well.
    EXPECT_EQ(m["Icmp6InEchos"], 1u);
    EXPECT_EQ(m["Icmp6InType128"], 1u);
    EXPECT_EQ(m["Icmp6InType200"], 1u);
    EXPECT_EQ(m["Icmp6OutDestUnreachs"], 1u);
    EXPECT_EQ(m["Icmp6OutType1"], 1u);
    EXPECT_EQ(m["Ip6InReceives"], 5u);
    EXPECT_EQ(m["Ip6OutTransmits"], 1ull << 33);
    int types_now = 0;
    for (const std::string& n : order)
        types_now += is_type_line(n);
    // One line for each nonzero slot: in 128, in 200 and out 1.
    EXPECT_EQ(types_now, 3);
    *v6.ipstats = ipstats_mib{};
    for (atomic_t& c : v6.icmpv6msg_stats->mibs)
        atomic_set(&c, 0);
}

TEST_F(Ip6Stats, sockstat6_counts_the_sockets_in_use)
{
    std::string text = read_proc("/proc/net/sockstat6");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Fatal on a mismatch, since the lines are indexed up to 4 below.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0].rfind("TCP6: inuse ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("UDP6: inuse ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("UDPLITE6: inuse ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("RAW6: inuse ", 0), 0u);
    EXPECT_EQ(lines[4], "FRAG6: inuse 0 memory 0");
}

TEST_F(Ip6Stats, a_device_file_comes_and_goes_with_its_registration)
{
    link6 link;
    inet6_dev* idev = link.give_idev();
    // The test owns these three blocks: it fills them in before registering and frees them after
    // the last unregister.
    idev->ip_stats = static_cast<ipstats_mib*>(kzalloc(sizeof(ipstats_mib), GFP_KERNEL));
    idev->icmp_stats = static_cast<icmpv6_mib_device*>(kzalloc(sizeof(icmpv6_mib_device), GFP_KERNEL));
    idev->icmp_msg_stats = static_cast<icmpv6msg_mib*>(kzalloc(sizeof(icmpv6msg_mib), GFP_KERNEL));
    // Nothing is registered yet, so there is no entry to remove.
    EXPECT_EQ(snmp6_unregister_dev(idev), -EINVAL);
    ASSERT_EQ(snmp6_register_dev(idev), 0);
    ASSERT_NE(idev->snmp6_entry, nullptr);
    idev->ip_stats->mibs[IPSTATS_MIB_INDELIVERS] = 3;
    atomic_inc(&idev->icmp_msg_stats->mibs[135]);
    std::string path = std::string("/proc/net/dev_snmp6/") + link.dev->name;
    std::vector<std::string> order;
    auto m = parse(read_proc(path.c_str()), &order);
    EXPECT_EQ(order.front(), "ifIndex");
    EXPECT_EQ(m["ifIndex"], unsigned(link.ifindex()));
    EXPECT_EQ(m["Ip6InDelivers"], 3u);
    EXPECT_EQ(m["Icmp6InNeighborSolicits"], 1u);
    EXPECT_EQ(m["Icmp6InType135"], 1u);
    EXPECT_FALSE(m.count("Udp6InDatagrams"));
    EXPECT_EQ(snmp6_unregister_dev(idev), 0);
    EXPECT_EQ(idev->snmp6_entry, nullptr);
    // The file cannot be made: the device keeps no entry.
    alloc_fail_in() = 0;
    EXPECT_EQ(snmp6_register_dev(idev), -ENOMEM);
    // The setting is global; left at 0, it would fail later allocations too.
    alloc_fail_in() = -1;
    EXPECT_EQ(idev->snmp6_entry, nullptr);
    EXPECT_EQ(snmp6_unregister_dev(idev), -EINVAL);
    // Without the namespace's directory there is nowhere to register.
    proc_dir_entry* dir = init_net.ipv6.proc_net_devsnmp6;
    init_net.ipv6.proc_net_devsnmp6 = nullptr;
    EXPECT_EQ(snmp6_register_dev(idev), -ENOENT);
    // The device has no entry either, yet the answer is -ENOENT, not -EINVAL: the missing
    // directory takes precedence.
    EXPECT_EQ(snmp6_unregister_dev(idev), -ENOENT);
    // Later tests share init_net and need its directory back.
    init_net.ipv6.proc_net_devsnmp6 = dir;
    kfree(idev->ip_stats);
    kfree(idev->icmp_stats);
    kfree(idev->icmp_msg_stats);
}

}  // namespace
}  // namespace ip6test
