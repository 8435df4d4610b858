// The family's start-up and shared services: the defaults of a new
// namespace and its counter blocks, kernel control sockets, the millisecond timestamp and the 64-bit
// counter reader.
#include <orvek/nsproxy.h>
#include <orvek/sched.h>
#include <orvek/timekeeping.h>

#include "af_inet_internal.h"
#include "inet_fixture.h"

namespace inettest {
namespace {

class Startup : public InetTest {};

TEST_F(Startup, ANewNamespaceGetsTheDefaultsAndCounterBlocks)
{
    struct net* n = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(n));
    int low, high;
    inet_get_local_port_range(n, &low, &high);
    EXPECT_EQ(low, 32768);
    EXPECT_EQ(high, 60999);
    EXPECT_EQ(n->ipv4.ping_group_range[0], 1u);
    EXPECT_EQ(n->ipv4.ping_group_range[1], 0u);
    EXPECT_EQ(n->ipv4.sysctl_ip_prot_sock, 1024);
    EXPECT_EQ(n->ipv4.sysctl_ip_default_ttl, 64);
    EXPECT_EQ(n->ipv4.sysctl_ip_fwd_update_priority, 1);
    EXPECT_EQ(n->ipv4.sysctl_ip_dynaddr, 0);
    EXPECT_EQ(n->ipv4.sysctl_ip_early_demux, 1);
    EXPECT_EQ(n->ipv4.sysctl_udp_early_demux, 1);
    EXPECT_EQ(n->ipv4.sysctl_tcp_early_demux, 1);
    EXPECT_EQ(n->ipv4.sysctl_nexthop_compat_mode, 1);
    EXPECT_EQ(n->ipv4.sysctl_igmp_max_memberships, 20);
    EXPECT_EQ(n->ipv4.sysctl_igmp_max_msf, 10);
    EXPECT_EQ(n->ipv4.sysctl_igmp_llm_reports, 1);
    EXPECT_EQ(n->ipv4.sysctl_igmp_qrv, 2);
    EXPECT_EQ(n->ipv4.sysctl_fib_notify_on_flag_change, 0);
    for (void* block : {n->ipv4.mib_tcp, n->ipv4.mib_ip, n->ipv4.mib_net, n->ipv4.mib_udp, n->ipv4.mib_udplite,
                        n->ipv4.mib_icmp, n->ipv4.mib_icmpmsg})
        EXPECT_NE(block, nullptr);
    EXPECT_EQ(snmp_fold_field(n->ipv4.mib_udp, 9), 0u);
    put_net(n);
    settle();
}

TEST_F(Startup, AControlSocketIsNeverFoundByALookup)
{
    struct sock* sk = nullptr;
    ASSERT_EQ(inet_ctl_sock_create(&sk, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &init_net), 0);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->sk_allocation, GFP_ATOMIC);
    EXPECT_FALSE(sk->sk_use_task_frag);
    // Even once it has a port, the control socket is taken out again.
    ASSERT_EQ(inet_autobind(sk), 0);
    sk->sk_prot->unhash(sk);
    EXPECT_TRUE(sk_unhashed(sk));
    EXPECT_EQ(udp4_lib_lookup(&init_net, ip(127, 0, 0, 1), port(1), ip(127, 0, 0, 1), inet_sk(sk)->inet_sport, 0),
              nullptr);
    sock_release(sk->sk_socket);
}

TEST_F(Startup, TheTimestampCountsMillisecondsSinceMidnight)
{
    timespec64 was;
    ktime_get_real_ts64(&was);
    timespec64 ts = {.tv_sec = 86400 * 20000 + 1, .tv_nsec = 500000000};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    u32 ms = be32_to_cpu(inet_current_timestamp());
    EXPECT_GE(ms, 1500u);
    EXPECT_LT(ms, 1600u);
    ASSERT_EQ(do_settimeofday64(&was), 0);
}

TEST_F(Startup, A64BitCounterIsReadWholeAfterTheSequenceSettles)
{
    alignas(8) unsigned char block[38 * 8 + 8] = {};
    u64 value = 0x0123456789abcdefULL;
    __builtin_memcpy(block + 5 * 8, &value, 8);
    EXPECT_EQ(snmp_fold_field64(block, 5, 38 * 8), value);
    EXPECT_EQ(snmp_get_cpu_field64(block, 0, 5, 38 * 8), value);
}

}  // namespace
}  // namespace inettest
