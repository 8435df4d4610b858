// Start-up: the tables' sizes (with "uhash_entries="), the memory limits,
// the protocol records, and the tables of new namespaces.
#include <orvek/gfp.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/workqueue.h>

#include "net_namespace_internal.h"
#include "udp_internal.h"
#include "udp_support.h"

namespace udptest {
namespace {

class Startup : public UdpTest {};

TEST_F(Startup, BothTablesFollowMemoryWithinTheirBounds)
{
    // 128 MiB at one slot per 2 MiB is below the floor of 256 slots.
    for (struct udp_table* t : {&udp_table, &udplite_table}) {
        EXPECT_EQ(t->mask, 255u);
        EXPECT_EQ(t->log, 8u);
        EXPECT_EQ(t->hash2, t->hash + 256);
    }
    EXPECT_EQ(init_net.ipv4.udp_table, &udp_table);
    EXPECT_EQ(udp_prot.h, nullptr);
    EXPECT_EQ(udplite_prot.h, &udplite_table);
    EXPECT_EQ(init_net.ipv4.sysctl_udp_rmem_min, 4096);
    EXPECT_EQ(init_net.ipv4.sysctl_udp_wmem_min, 4096);
}

TEST_F(Startup, TheBootOptionAsksForSlots)
{
    struct size_case {
        const char* text;
        int handled;
        unsigned slots;
    };
    const size_case cases[] = {
        {"100", 1, 256},
        {"1024", 1, 1024},
        {"0x800", 1, 2048},
        {"abc", 0, 2048},  // unchanged
        {"0", 1, 256},     // automatic again
        {"1000000", 1, 65536},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        EXPECT_EQ(set_uhash_entries(text.data()), c.handled);
        struct udp_table t {};
        udp_table_init(&t, "UDP-test");
        EXPECT_EQ(t.mask + 1, c.slots);
        EXPECT_EQ(t.hash2, t.hash + c.slots);
        for (unsigned i = 0; i < 2 * c.slots; i++) {
            ASSERT_TRUE(hlist_empty(&t.hash[i].head));
            ASSERT_EQ(t.hash[i].count, 0);
        }
        free_pages_exact(t.hash, 2 * c.slots * sizeof(udp_hslot));
    }
    std::string zero = "0";
    EXPECT_EQ(set_uhash_entries(zero.data()), 1);
}

TEST_F(Startup, TheMemoryLimitsAreThreeQuartersTheLimitAndTwiceThat)
{
    EXPECT_GE(sysctl_udp_mem[1], 128);
    EXPECT_EQ(sysctl_udp_mem[0], sysctl_udp_mem[1] / 4 * 3);
    EXPECT_EQ(sysctl_udp_mem[2], sysctl_udp_mem[0] * 2);
    EXPECT_EQ(udp_prot.sysctl_mem, sysctl_udp_mem);
    EXPECT_EQ(udplite_prot.memory_allocated, udp_prot.memory_allocated);
}

TEST_F(Startup, NewNamespacesShareTheTableOrGetTheirOwn)
{
    struct ns_case {
        unsigned child_entries;
        unsigned slots;  // 0: the shared table
    };
    const ns_case cases[] = {{0, 0}, {100, 128}, {300, 512}};
    for (const ns_case& c : cases) {
        SCOPED_TRACE(c.child_entries);
        init_net.ipv4.sysctl_udp_child_hash_entries = c.child_entries;
        struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        ASSERT_FALSE(IS_ERR(net));
        struct udp_table* t = net->ipv4.udp_table;
        if (!c.slots) {
            EXPECT_EQ(t, &udp_table);
        } else {
            ASSERT_NE(t, &udp_table);
            EXPECT_EQ(t->mask + 1, c.slots);
            EXPECT_EQ(t->hash2, t->hash + c.slots);
        }
        EXPECT_EQ(net->ipv4.sysctl_udp_rmem_min, 4096);
        put_net(net);
        flush_workqueue(netns_workqueue);
    }
    init_net.ipv4.sysctl_udp_child_hash_entries = 0;
}

TEST_F(Startup, UdpLiteSocketsWarnOnceThatTheProtocolIsDeprecated)
{
    // Re-armed as writing "clear_warn_once" does.
    bool* start = __start_data_once;
    bool* stop = __stop_data_once;
    ASSERT_TRUE(start && stop > start);
    std::memset(start, 0, size_t(stop - start));
    const std::string warning = "UDPLite: UDP-Lite is deprecated and scheduled to be removed in 2025";
    {
        socktest::console_capture log;
        int fd = udp_socket(IPPROTO_UDPLITE);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sk_of(fd)->sk_prot, &udplite_prot);
        EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
    }
    socktest::console_capture log;
    int again = udp_socket(IPPROTO_UDPLITE);
    ASSERT_GE(again, 0);
    EXPECT_EQ(log.text().find(warning), std::string::npos) << log.text();
}

}  // namespace
}  // namespace udptest
