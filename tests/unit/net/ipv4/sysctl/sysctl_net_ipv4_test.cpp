// /proc/sys/net/ipv4 as a process sees it: the global and per-namespace
// entries, their start values, bounds and handlers, the port and group
// ranges, the Fast Open keys, the network events some writes send, each
// namespace's own copies, who may write, and the per-namespace set-up's
// failure paths.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/procfs_read.h"
#include "lib/fault_inject.h"
#include "lib/test_support.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inetpeer.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/mount.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/notifier.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/task.h>
#include <orvek/sysctl.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>

// orvek::kmemdup(const void*, size_t, gfp_t)
ORVEK_WRAP(void*, _ZN5orvek7kmemdupEPKvjNS_5gfp_tE, (const void* p, unsigned size, orvek::gfp_t f), (p, size, f))

namespace {

using namespace orvek;
using test_support::as_caller;
using test_support::CAP;

// Text of a read, or "error -N" for a failed open or read.
std::string read(vfsmount* m, const std::string& name)
{
    // The lookup starts at the root of the given mount, so the name resolves there whatever root
    // directory the calling task has.
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/net/ipv4/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    // One read from offset 0 fills at most 512 bytes. A longer value would come back cut, so a
    // test expecting more text needs a larger buffer.
    char buf[512];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    // An error is turned into text, for example -13 into "error -13", so callers compare one
    // string for success and failure alike. An entry with no value reads as "\n", which stays
    // distinct from an empty string.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// The bytes written, or the error of the open or the write.
long write(vfsmount* m, const std::string& name, const std::string& text)
{
    path root = {m, m->mnt_root};
    // The mode and the caller's rights can refuse the open itself, in which case the error is
    // returned before any byte is offered to the entry.
    file* f = file_open_root(&root, ("sys/net/ipv4/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    // The text goes down in a single write from offset 0 with no newline added. A success
    // therefore returns the text's length, 3 for "255", and 0 for an empty text.
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

using ipv4_state = decltype(net::ipv4);
// One bit for each port from 0 to 65535, which makes 8192 bytes.
constexpr size_t RESERVED_PORTS_BYTES = 65536 / 8;

// Every test runs on a mount of /proc and gives the initial namespace its
// settings (and the global ones) back at the end.
class Ipv4Sysctl : public ::testing::Test {
protected:
    // Stays null until SetUp has mounted, so TearDown can tell whether there is something to
    // unmount.
    vfsmount* m = nullptr;
    // A raw byte copy of the initial namespace's whole ipv4 member, pointers included. What those
    // pointers lead to is not covered by it.
    std::unique_ptr<ipv4_state> saved = std::make_unique<ipv4_state>();
    // The reserved ports sit behind a pointer in that member, so their bits need a copy of their
    // own.
    std::vector<unsigned char> saved_ports = std::vector<unsigned char>(RESERVED_PORTS_BYTES);
    // From here on come settings stored outside net::ipv4. The initializers run when the fixture
    // is constructed, before the test body can write anything. A test that writes another such
    // setting needs a matching pair here and in TearDown.
    unsigned int saved_sync_mem = sysctl_fib_sync_mem;
    u32 saved_hash_fields = net_fib(&init_net)->fib_multipath_hash_fields;
    // An array member cannot be initialized from another array, so the three limits are listed one
    // by one.
    long saved_tcp_mem[3] = {sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2]};
    long saved_udp_mem[3] = {sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2]};
    int saved_peer[3] = {inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl};

    void SetUp() override
    {
        // The cast to void* marks the byte-wise overwrite of a class object as intended.
        std::memcpy(static_cast<void*>(saved.get()), &init_net.ipv4, sizeof(ipv4_state));
        std::memcpy(saved_ports.data(), init_net.ipv4.sysctl_local_reserved_ports, RESERVED_PORTS_BYTES);
        // Mounting comes after the copies. If it fails, the ASSERT leaves SetUp, but TearDown
        // still runs and then restores from complete data.
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        if (m)
            kern_unmount(m);
        // Keys installed by the test go with it.
        if (init_net.ipv4.tcp_fastopen_ctx != saved->tcp_fastopen_ctx)
            kfree_sensitive(init_net.ipv4.tcp_fastopen_ctx);
        // This overwrites the key pointer too, so the comparison and free above must come first:
        // afterwards both pointers would be equal and the test's keys could no longer be found.
        std::memcpy(static_cast<void*>(&init_net.ipv4), saved.get(), sizeof(ipv4_state));
        // Written through the pointer that the copy above has just put back, so the two lines
        // belong in this order.
        std::memcpy(init_net.ipv4.sysctl_local_reserved_ports, saved_ports.data(), RESERVED_PORTS_BYTES);
        sysctl_fib_sync_mem = saved_sync_mem;
        net_fib(&init_net)->fib_multipath_hash_fields = saved_hash_fields;
        std::memcpy(sysctl_tcp_mem, saved_tcp_mem, sizeof(saved_tcp_mem));
        std::memcpy(sysctl_udp_mem, saved_udp_mem, sizeof(saved_udp_mem));
        // The indexes follow the initializer of saved_peer: threshold, minimum, maximum.
        inet_peer_threshold = saved_peer[0];
        inet_peer_minttl = saved_peer[1];
        inet_peer_maxttl = saved_peer[2];
    }
};

// A task in a namespace of its own for the object's lifetime.
struct in_new_net {
    // The proxy to go back to. The constructor takes an extra reference so that it stays alive
    // while the task runs elsewhere, and the destructor's switch hands that reference back, which
    // is why no put follows.
    nsproxy* home;
    // Null when the namespace could not be made, so tests assert it before use. No reference of
    // its own is taken, so it is for use within the object's scope.
    struct net* net;
    in_new_net()
    {
        home = current->nsproxy;
        get_nsproxy(home);
        // CLONE_NEWNET alone asks for a new network namespace; the other namespaces stay those of
        // the current task. Failure comes back as an error pointer, not as null.
        nsproxy* n = create_new_namespaces(CLONE_NEWNET, current, current_user_ns(), current->fs);
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so
        // the failure is recorded here and shown to the test as a null net.
        EXPECT_FALSE(IS_ERR(n));
        net = IS_ERR(n) ? nullptr : n->net_ns;
        if (!IS_ERR(n))
            switch_task_namespaces(current, n);
    }
    // Runs at the end of the scope, also when an ASSERT returns early, so later tests start in the
    // old namespace. Nested objects unwind in reverse: the child goes back to the parent, then the
    // parent to the first namespace.
    ~in_new_net() { switch_task_namespaces(current, home); }
};

// The text an entry with three values shows: 10, 20 and 30 give "10\t20\t30\n". Writes use spaces
// instead, so this string serves for expected reads.
std::string longs(const long v[3])
{
    return std::to_string(v[0]) + "\t" + std::to_string(v[1]) + "\t" + std::to_string(v[2]) + "\n";
}

// The same layout for triples stored as int, such as the TCP buffer sizes.
std::string ints(const int v[3])
{
    return std::to_string(v[0]) + "\t" + std::to_string(v[1]) + "\t" + std::to_string(v[2]) + "\n";
}

// The order matters, because expect_table compares by index. A new entry must be put at the same
// place here as in the table, and the count checked there must grow with it.
const char* const per_namespace_names[] = {
    "tcp_max_tw_buckets", "icmp_echo_ignore_all", "icmp_echo_enable_probe", "icmp_echo_ignore_broadcasts",
    "icmp_ignore_bogus_error_responses", "icmp_errors_use_inbound_ifaddr", "icmp_ratelimit", "icmp_ratemask",
    "icmp_msgs_per_sec", "icmp_msgs_burst", "ping_group_range", "raw_l3mdev_accept", "tcp_ecn",
    "tcp_ecn_fallback", "ip_dynaddr", "ip_early_demux", "udp_early_demux", "tcp_early_demux",
    "nexthop_compat_mode", "ip_default_ttl", "ip_local_port_range", "ip_local_reserved_ports",
    "ip_no_pmtu_disc", "ip_forward_use_pmtu", "ip_forward_update_priority", "ip_nonlocal_bind",
    "ip_autobind_reuse", "fwmark_reflect", "tcp_fwmark_accept", "tcp_l3mdev_accept", "tcp_mtu_probing",
    "tcp_base_mss", "tcp_min_snd_mss", "tcp_mtu_probe_floor", "tcp_probe_threshold", "tcp_probe_interval",
    "igmp_link_local_mcast_reports", "igmp_max_memberships", "igmp_max_msf", "igmp_qrv",
    "tcp_congestion_control", "tcp_available_congestion_control", "tcp_allowed_congestion_control",
    "tcp_keepalive_time", "tcp_keepalive_probes", "tcp_keepalive_intvl", "tcp_syn_retries",
    "tcp_synack_retries", "tcp_syncookies", "tcp_migrate_req", "tcp_reordering", "tcp_retries1",
    "tcp_retries2", "tcp_orphan_retries", "tcp_fin_timeout", "tcp_notsent_lowat", "tcp_tw_reuse",
    "tcp_max_syn_backlog", "tcp_fastopen", "tcp_fastopen_key", "tcp_fastopen_blackhole_timeout_sec",
    "fib_multipath_use_neigh", "fib_multipath_hash_policy", "fib_multipath_hash_fields",
    "ip_unprivileged_port_start", "udp_l3mdev_accept", "tcp_sack", "tcp_window_scaling", "tcp_timestamps",
    "tcp_early_retrans", "tcp_recovery", "tcp_thin_linear_timeouts", "tcp_slow_start_after_idle",
    "tcp_retrans_collapse", "tcp_stdurg", "tcp_rfc1337", "tcp_abort_on_overflow", "tcp_fack",
    "tcp_max_reordering", "tcp_dsack", "tcp_app_win", "tcp_adv_win_scale", "tcp_frto", "tcp_no_metrics_save",
    "tcp_no_ssthresh_metrics_save", "tcp_moderate_rcvbuf", "tcp_tso_win_divisor",
    "tcp_workaround_signed_windows", "tcp_limit_output_bytes", "tcp_challenge_ack_limit", "tcp_min_tso_segs",
    "tcp_tso_rtt_log", "tcp_min_rtt_wlen", "tcp_autocorking", "tcp_invalid_ratelimit", "tcp_pacing_ss_ratio",
    "tcp_pacing_ca_ratio", "tcp_wmem", "tcp_rmem", "tcp_comp_sack_delay_ns", "tcp_comp_sack_slack_ns",
    "tcp_comp_sack_nr", "tcp_backlog_ack_defer", "tcp_reflect_tos", "tcp_ehash_entries",
    "tcp_child_ehash_entries", "udp_hash_entries", "udp_child_hash_entries", "udp_rmem_min", "udp_wmem_min",
    "fib_notify_on_flag_change", "tcp_plb_enabled", "tcp_plb_idle_rehash_rounds", "tcp_plb_rehash_rounds",
    "tcp_plb_suspend_rto_sec", "tcp_plb_cong_thresh", "tcp_syn_linear_timeouts", "tcp_shrink_window",
    "tcp_pingpong_thresh",
};

// The mode of every entry not listed is 0644.
umode_t expected_mode(const std::string& name, bool initial)
{
    // These three are read-only in every namespace, the initial one included, which is why writes
    // to them end in -EACCES even for an administrator.
    if (name == "tcp_available_congestion_control" || name == "tcp_ehash_entries" || name == "udp_hash_entries")
        return 0444;
    // No read bit for others, so an ordinary user cannot open it even for reading.
    if (name == "tcp_fastopen_key")
        return 0600;
    // Writable in the initial namespace alone, since the list it changes is shared by the whole
    // system.
    if (name == "tcp_allowed_congestion_control" && !initial)
        return 0444;
    return 0644;
}

// Returns void because ASSERT needs that. A failed ASSERT leaves just this helper, and the calling
// test goes on.
void expect_table(const struct net* net)
{
    ASSERT_NE(net->ipv4.ipv4_hdr, nullptr);
    const ctl_table_header* h = net->ipv4.ipv4_hdr;
    constexpr size_t n = sizeof(per_namespace_names) / sizeof(per_namespace_names[0]);
    // A fixed number beside the list catches an entry that was dropped from the list and the table
    // together, which the comparison below would not notice.
    ASSERT_EQ(n, 119u);
    // Checked with ASSERT before the loop, since the loop indexes the table up to n and must not
    // run past its end.
    ASSERT_EQ(size_t(h->ctl_table_size), n);
    for (size_t i = 0; i < n; i++) {
        EXPECT_STREQ(h->ctl_table[i].procname, per_namespace_names[i]) << i;
        // The namespace decides the expected mode: tcp_allowed_congestion_control is 0644 for
        // init_net and 0444 for another one.
        EXPECT_EQ(h->ctl_table[i].mode, expected_mode(per_namespace_names[i], net_eq(net, &init_net)))
            << per_namespace_names[i];
    }
}

TEST_F(Ipv4Sysctl, PerNamespaceTableHoldsEveryEntryInOrder) { expect_table(&init_net); }

// The expected texts are start-up values, so this test relies on the ones run before it in the
// same process having put their changes back, as the fixture does.
TEST_F(Ipv4Sysctl, EntriesStartWithTheirValues)
{
    // The mask is one less than the number of buckets, so a mask of 255 would show as "256".
    std::string udp_buckets = std::to_string(udp_table.mask + 1) + "\n";
    std::string tcp_buckets = std::to_string(tcp_hashinfo.ehash_mask + 1) + "\n";
    // Sizes that depend on the machine are computed from the live variables, so those rows check
    // which variable an entry shows and how it is formatted. The literal rows also pin the value
    // itself.
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        // The global table.
        // TCP's start-up sizes these from the tables and memory.
        {"tcp_max_orphans", std::to_string((tcp_hashinfo.ehash_mask + 1) / 2) + "\n"},
        {"inet_peer_threshold", std::to_string(inet_peer_threshold) + "\n"},
        {"inet_peer_minttl", "120\n"},
        {"inet_peer_maxttl", "600\n"},
        {"tcp_mem", longs(sysctl_tcp_mem)},
        {"tcp_low_latency", "0\n"},
        {"tcp_available_ulp", "\n"},
        {"udp_mem", longs(sysctl_udp_mem)},
        {"fib_sync_mem", "524288\n"},
        // The AF_INET family's start values.
        {"ip_local_port_range", "32768\t60999\n"},
        {"ping_group_range", "1\t0\n"},
        {"ip_default_ttl", "64\n"},
        {"ip_early_demux", "1\n"},
        {"tcp_early_demux", "1\n"},
        {"udp_early_demux", "1\n"},
        {"ip_unprivileged_port_start", "1024\n"},
        {"igmp_max_memberships", "20\n"},
        {"igmp_max_msf", "10\n"},
        {"igmp_qrv", "2\n"},
        {"ip_forward_update_priority", "1\n"},
        {"nexthop_compat_mode", "1\n"},
        {"igmp_link_local_mcast_reports", "1\n"},
        {"ip_dynaddr", "0\n"},
        {"fib_notify_on_flag_change", "0\n"},
        // ICMP's, UDP's and the FIB's.
        {"icmp_echo_ignore_all", "0\n"},
        {"icmp_echo_ignore_broadcasts", "1\n"},
        {"icmp_ignore_bogus_error_responses", "1\n"},
        {"icmp_ratelimit", "1000\n"},
        {"icmp_ratemask", "6168\n"},
        {"icmp_msgs_per_sec", "1000\n"},
        {"icmp_msgs_burst", "50\n"},
        {"udp_rmem_min", "4096\n"},
        {"udp_wmem_min", "4096\n"},
        {"udp_l3mdev_accept", "0\n"},
        {"fib_multipath_hash_fields", "7\n"},
        // Nobody sets these yet.
        {"ip_local_reserved_ports", "\n"},
        {"fwmark_reflect", "0\n"},
        {"fib_multipath_use_neigh", "0\n"},
        {"fib_multipath_hash_policy", "0\n"},
        // TCP's per-namespace start-up sets these.
        {"tcp_keepalive_time", "7200\n"},
        {"tcp_wmem", ints(init_net.ipv4.sysctl_tcp_wmem)},
        // Reno is registered by TCP's start-up, CUBIC after it; late in
        // start-up CUBIC becomes the default, which opens it to every user.
        {"tcp_congestion_control", "cubic\n"},
        {"tcp_available_congestion_control", "reno cubic\n"},
        {"tcp_allowed_congestion_control", "reno cubic\n"},
        {"tcp_fastopen_key", "00000000-00000000-00000000-00000000\n"},
        {"tcp_ehash_entries", tcp_buckets},
        {"udp_hash_entries", udp_buckets},
        {"udp_child_hash_entries", "0\n"},
    };
    // The name is added to the failure message because one loop covers all rows.
    for (const auto& c : cases)
        EXPECT_EQ(read(m, c.name), c.text) << c.name;
}

// Each write is refused or taken as its bounds say; a refused one leaves
// the value as it was.
TEST_F(Ipv4Sysctl, BoundsRefuseValuesOutsideThem)
{
    // TCP's start-up sized the initial namespace's buffers.
    const std::string wmem = ints(init_net.ipv4.sysctl_tcp_wmem);
    // Both strings are taken before the first write and must outlive the table below, whose rows
    // keep just their c_str() pointers.
    const std::string rmem = ints(init_net.ipv4.sysctl_tcp_rmem);
    const std::string tcp_buckets = std::to_string(tcp_hashinfo.ehash_mask + 1) + "\n";
    // Rows share one state and run from top to bottom. For example "tcp_mtu_probe_floor" takes
    // 65535 first, so the refused 47 after it must still read 65535. A new row has to fit the
    // values that earlier rows left.
    struct {
        const char* name;
        const char* text;
        long result;  // 0: the whole text is taken
        // Null where the text after the write is not compared, as for "udp_mem".
        const char* after;
    } cases[] = {
        {"ip_default_ttl", "0", -EINVAL, "64\n"},
        {"ip_default_ttl", "256", -EINVAL, "64\n"},
        {"ip_default_ttl", "255", 0, "255\n"},
        {"icmp_echo_ignore_all", "2", -EINVAL, "0\n"},
        {"icmp_msgs_per_sec", "-1", -EINVAL, "1000\n"},
        {"icmp_msgs_burst", "-1", -EINVAL, "50\n"},
        {"raw_l3mdev_accept", "2", -EINVAL, "1\n"},
        {"tcp_ecn", "3", -EINVAL, "2\n"},
        {"tcp_ecn", "2", 0, "2\n"},
        {"tcp_ecn_fallback", "2", -EINVAL, "1\n"},
        {"ip_dynaddr", "256", -EINVAL, "0\n"},
        {"ip_dynaddr", "255", 0, "255\n"},
        {"nexthop_compat_mode", "2", -EINVAL, "1\n"},
        {"ip_forward_update_priority", "2", -EINVAL, "1\n"},
        {"ip_autobind_reuse", "2", -EINVAL, "0\n"},
        {"tcp_l3mdev_accept", "2", -EINVAL, "0\n"},
        {"tcp_min_snd_mss", "47", -EINVAL, "48\n"},
        {"tcp_min_snd_mss", "65536", -EINVAL, "48\n"},
        {"tcp_min_snd_mss", "48", 0, "48\n"},
        {"tcp_mtu_probe_floor", "65535", 0, "65535\n"},
        {"tcp_mtu_probe_floor", "47", -EINVAL, "65535\n"},
        {"tcp_probe_interval", "42949673", -EINVAL, "600\n"},
        {"tcp_probe_interval", "42949672", 0, "42949672\n"},
        {"igmp_qrv", "0", -EINVAL, "2\n"},
        {"igmp_qrv", "1", 0, "1\n"},
        {"tcp_syn_retries", "0", -EINVAL, "6\n"},
        {"tcp_syn_retries", "128", -EINVAL, "6\n"},
        {"tcp_syn_retries", "127", 0, "127\n"},
        {"tcp_migrate_req", "2", -EINVAL, "0\n"},
        {"tcp_retries1", "256", -EINVAL, "3\n"},
        {"tcp_retries1", "255", 0, "255\n"},
        {"tcp_tw_reuse", "3", -EINVAL, "2\n"},
        {"tcp_fastopen_blackhole_timeout_sec", "-1", -EINVAL, "0\n"},
        {"fib_multipath_use_neigh", "2", -EINVAL, "0\n"},
        {"fib_multipath_hash_policy", "4", -EINVAL, "0\n"},
        {"fib_multipath_hash_policy", "3", 0, "3\n"},
        {"fib_multipath_hash_fields", "0", -EINVAL, "7\n"},
        {"fib_multipath_hash_fields", "4096", -EINVAL, "7\n"},
        {"fib_multipath_hash_fields", "4095", 0, "4095\n"},
        {"ip_unprivileged_port_start", "65536", -EINVAL, "1024\n"},
        {"ip_unprivileged_port_start", "-1", -EINVAL, "1024\n"},
        {"udp_l3mdev_accept", "2", -EINVAL, "0\n"},
        {"tcp_early_retrans", "5", -EINVAL, "3\n"},
        {"tcp_max_reordering", "0", -EINVAL, "300\n"},
        {"tcp_app_win", "32", -EINVAL, "31\n"},
        {"tcp_app_win", "31", 0, "31\n"},
        {"tcp_adv_win_scale", "-32", -EINVAL, "1\n"},
        {"tcp_adv_win_scale", "32", -EINVAL, "1\n"},
        {"tcp_adv_win_scale", "-31", 0, "-31\n"},
        {"tcp_no_ssthresh_metrics_save", "2", -EINVAL, "1\n"},
        {"tcp_min_tso_segs", "0", -EINVAL, "2\n"},
        {"tcp_min_rtt_wlen", "86401", -EINVAL, "300\n"},
        {"tcp_min_rtt_wlen", "86400", 0, "86400\n"},
        {"tcp_autocorking", "2", -EINVAL, "1\n"},
        {"tcp_pacing_ss_ratio", "1001", -EINVAL, "200\n"},
        {"tcp_pacing_ca_ratio", "-1", -EINVAL, "120\n"},
        {"tcp_wmem", "0 1 1", -EINVAL, wmem.c_str()},
        {"tcp_wmem", "1 2 3", 0, "1\t2\t3\n"},
        {"tcp_rmem", "4095", -EINVAL, rmem.c_str()},
        {"tcp_rmem", "4096 87380 6291456", 0, "4096\t87380\t6291456\n"},
        {"tcp_comp_sack_nr", "256", -EINVAL, "44\n"},
        {"tcp_backlog_ack_defer", "2", -EINVAL, "1\n"},
        {"tcp_reflect_tos", "2", -EINVAL, "0\n"},
        {"tcp_child_ehash_entries", "16777217", -EINVAL, "0\n"},
        {"tcp_child_ehash_entries", "16777216", 0, "16777216\n"},
        {"udp_child_hash_entries", "65537", -EINVAL, "0\n"},
        {"udp_child_hash_entries", "-1", -EINVAL, "0\n"},
        {"udp_rmem_min", "0", -EINVAL, "4096\n"},
        {"udp_wmem_min", "0", -EINVAL, "4096\n"},
        {"fib_notify_on_flag_change", "3", -EINVAL, "0\n"},
        {"fib_notify_on_flag_change", "2", 0, "2\n"},
        {"tcp_plb_enabled", "2", -EINVAL, "0\n"},
        {"tcp_plb_idle_rehash_rounds", "32", -EINVAL, "3\n"},
        {"tcp_plb_rehash_rounds", "32", -EINVAL, "12\n"},
        {"tcp_plb_cong_thresh", "257", -EINVAL, "128\n"},
        {"tcp_plb_cong_thresh", "256", 0, "256\n"},
        {"tcp_syn_linear_timeouts", "128", -EINVAL, "4\n"},
        {"tcp_shrink_window", "2", -EINVAL, "0\n"},
        {"tcp_pingpong_thresh", "0", -EINVAL, "1\n"},
        {"ip_local_reserved_ports", "65536", -EINVAL, "\n"},
        {"fib_sync_mem", "65535", -EINVAL, "524288\n"},
        {"fib_sync_mem", "67108865", -EINVAL, "524288\n"},
        {"fib_sync_mem", "67108864", 0, "67108864\n"},
        {"udp_mem", "-1 2 3", -EINVAL, nullptr},
        {"tcp_available_ulp", "x", -EACCES, "\n"},
        {"tcp_ehash_entries", "1", -EACCES, tcp_buckets.c_str()},
        {"udp_hash_entries", "1", -EACCES, nullptr},
    };
    for (const auto& c : cases) {
        // An accepted row expects its own length, so "255" wants 3. A refused row expects the
        // error itself.
        long want = c.result ? c.result : long(std::strlen(c.text));
        EXPECT_EQ(write(m, c.name, c.text), want) << c.name << " " << c.text;
        if (c.after) {
            // Read back after refusals as well, which shows that a value out of bounds is neither
            // stored nor clamped to the nearest limit.
            EXPECT_EQ(read(m, c.name), c.after) << c.name << " " << c.text;
        }
    }
    // The last accepted values are checked in their variables, one for each place of storage: the
    // namespace's ipv4 member, its FIB data and a global.
    EXPECT_EQ(init_net.ipv4.sysctl_ip_default_ttl, 255);
    EXPECT_EQ(net_fib(&init_net)->fib_multipath_hash_fields, 4095u);
    EXPECT_EQ(sysctl_fib_sync_mem, 67108864u);
}

// "tcp_reordering" runs from 1 to the current "tcp_max_reordering".
TEST_F(Ipv4Sysctl, ReorderingIsBoundByTheCurrentMaximum)
{
    // Refused before any write to the maximum, so the bound already holds with the value set at
    // start-up.
    EXPECT_EQ(write(m, "tcp_reordering", "301"), -EINVAL) << "the boot maximum is 300";
    EXPECT_EQ(write(m, "tcp_max_reordering", "300"), 3);
    // The maximum itself is allowed: 300 passes and 301 on the next line does not.
    EXPECT_EQ(write(m, "tcp_reordering", "300"), 3);
    EXPECT_EQ(write(m, "tcp_reordering", "301"), -EINVAL);
    EXPECT_EQ(write(m, "tcp_reordering", "0"), -EINVAL);
    // The maximum may be lowered while tcp_reordering stands at 300. The new limit counts from the
    // next write on, so 11 is refused and 10 is taken.
    EXPECT_EQ(write(m, "tcp_max_reordering", "10"), 2);
    EXPECT_EQ(write(m, "tcp_reordering", "11"), -EINVAL);
    EXPECT_EQ(write(m, "tcp_reordering", "10"), 2);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_reordering, 10);
}

// The stored form of each handler kind against the text it shows.
TEST_F(Ipv4Sysctl, HandlerKindsStoreTheirOwnForms)
{
    // Seconds and milliseconds in ticks.
    EXPECT_EQ(write(m, "tcp_keepalive_time", "7200"), 4);
    // The entry speaks seconds and the variable holds ticks: at an HZ of 250, for instance, 7200
    // seconds would be stored as 1800000. The read below converts back.
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_keepalive_time, int(7200 * HZ));
    EXPECT_EQ(read(m, "tcp_keepalive_time"), "7200\n");
    EXPECT_EQ(write(m, "icmp_ratelimit", "250"), 3);
    // 250 of 1000 milliseconds are a quarter of a second, hence HZ / 4.
    EXPECT_EQ(init_net.ipv4.sysctl_icmp_ratelimit, int(HZ / 4));
    EXPECT_EQ(read(m, "icmp_ratelimit"), "250\n");
    EXPECT_EQ(write(m, "tcp_invalid_ratelimit", "500"), 3);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_invalid_ratelimit, int(HZ / 2));
    EXPECT_EQ(write(m, "inet_peer_minttl", "60"), 2);
    // This one is a global and not part of the namespace's member, so the fixture restores it
    // separately.
    EXPECT_EQ(inet_peer_minttl, int(60 * HZ));
    // Bytes, unsigned ints and unsigned longs.
    EXPECT_EQ(write(m, "tcp_keepalive_probes", "9"), 1);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_keepalive_probes, 9);
    // The largest 32-bit unsigned value, ten digits long, must survive without turning negative.
    EXPECT_EQ(write(m, "tcp_notsent_lowat", "4294967295"), 10);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_notsent_lowat, 4294967295u);
    // A minus sign is refused for an unsigned entry. Were it wrapped instead, -1 would become the
    // 4294967295 accepted above.
    EXPECT_EQ(write(m, "tcp_notsent_lowat", "-1"), -EINVAL);
    EXPECT_EQ(write(m, "tcp_comp_sack_delay_ns", "1000000"), 7);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_comp_sack_delay_ns, 1000000ul);
    EXPECT_EQ(write(m, "tcp_mem", "10 20 30"), 8);
    // Written with spaces, shown with tabs.
    EXPECT_EQ(read(m, "tcp_mem"), "10\t20\t30\n");
    EXPECT_EQ(write(m, "udp_mem", "100 200 300"), 11);
    EXPECT_EQ(sysctl_udp_mem[0], 100);
    EXPECT_EQ(sysctl_udp_mem[2], 300);
    // The bitmap of reserved ports.
    EXPECT_EQ(write(m, "ip_local_reserved_ports", "1,3-5,65535"), 11);
    // The list reads back unchanged because it was already in the shown form: ascending, with
    // neighbouring ports joined into a range.
    EXPECT_EQ(read(m, "ip_local_reserved_ports"), "1,3-5,65535\n");
    // Port 4 is not named in the text but lies inside 3-5, so the range must have set its inner
    // bits. Port 2 falls in the gap between 1 and 3.
    EXPECT_TRUE(inet_is_local_reserved_port(&init_net, 4));
    EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 2));
    // The highest port uses the last bit of the bitmap, bit 7 of byte 8191.
    EXPECT_TRUE(inet_is_local_reserved_port(&init_net, 65535));
    // An empty text is no error; nothing was written, so the count is 0.
    EXPECT_EQ(write(m, "ip_local_reserved_ports", ""), 0);
    // Names: an unknown one is refused and changes nothing; a registered
    // one becomes the default and open to every user; the allowed list is
    // replaced whole.
    EXPECT_EQ(write(m, "tcp_congestion_control", "vegas"), -ENOENT);
    // One known name does not help: a single unknown one makes the whole list fail, and the next
    // line shows that "cubic" alone was not applied.
    EXPECT_EQ(write(m, "tcp_allowed_congestion_control", "cubic vegas"), -ENOENT);
    EXPECT_EQ(read(m, "tcp_allowed_congestion_control"), "reno cubic\n");
    EXPECT_EQ(write(m, "tcp_congestion_control", "cubic"), 5);
    EXPECT_EQ(read(m, "tcp_congestion_control"), "cubic\n");
    // CUBIC was allowed before, so choosing it as the default adds nothing to the list.
    EXPECT_EQ(read(m, "tcp_allowed_congestion_control"), "reno cubic\n");
    EXPECT_EQ(write(m, "tcp_allowed_congestion_control", "cubic"), 5);
    // Reno is gone although nothing named it, because the written list replaces the old one.
    EXPECT_EQ(read(m, "tcp_allowed_congestion_control"), "cubic\n");
    // Written as "cubic reno" but read as "reno cubic": the output does not follow the order of
    // the written text. This write also returns the list to its start value, which other tests
    // read and the fixture keeps no separate copy of.
    EXPECT_EQ(write(m, "tcp_allowed_congestion_control", "cubic reno"), 10);
    EXPECT_EQ(read(m, "tcp_allowed_congestion_control"), "reno cubic\n");
}

TEST_F(Ipv4Sysctl, LocalPortRangeKeepsItsOrderAndThePrivilegedPorts)
{
    // The refused rows come first and must leave the start range alone. "1024 1024" shows that
    // both limits include their end: low may equal high, and low may equal the first unprivileged
    // port.
    struct {
        const char* text;
        long result;
        const char* after;
    } cases[] = {
        {"40000 30000", -EINVAL, "32768\t60999\n"},
        {"1000 2000", -EINVAL, "32768\t60999\n"},  // below the first unprivileged port
        {"0 2000", -EINVAL, "32768\t60999\n"},
        {"2000 65536", -EINVAL, "32768\t60999\n"},
        {"1024 1024", 0, "1024\t1024\n"},
        {"30001 40000", 0, "30001\t40000\n"},
        {"1500 65535", 0, "1500\t65535\n"},
    };
    for (const auto& c : cases) {
        long want = c.result ? c.result : long(std::strlen(c.text));
        EXPECT_EQ(write(m, "ip_local_port_range", c.text), want) << c.text;
        EXPECT_EQ(read(m, "ip_local_port_range"), c.after) << c.text;
    }
    // Reads the pair through the accessor as well, so the check covers more than the text shown in
    // /proc.
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    EXPECT_EQ(low, 1500);
    EXPECT_EQ(high, 65535);
    // The first unprivileged port may not pass the range's low end.
    EXPECT_EQ(write(m, "ip_unprivileged_port_start", "2000"), -EINVAL);
    EXPECT_EQ(read(m, "ip_unprivileged_port_start"), "1024\n");
    // Equal to the range's low end is allowed, while 2000 above was past it.
    EXPECT_EQ(write(m, "ip_unprivileged_port_start", "1500"), 4);
    EXPECT_EQ(init_net.ipv4.sysctl_ip_prot_sock, 1500);
    // The two settings guard each other. With the first unprivileged port now at 1500, a range
    // starting at 1499 is refused, although it would have passed with the start value of 1024.
    EXPECT_EQ(write(m, "ip_local_port_range", "1499 2000"), -EINVAL);
    // Dropping the first unprivileged port to 0 removes that floor, so the range "1 2" on the next
    // line is taken.
    EXPECT_EQ(write(m, "ip_unprivileged_port_start", "0"), 1);
    EXPECT_EQ(write(m, "ip_local_port_range", "1 2"), 3);
}

// The parity message comes once per namespace.
TEST_F(Ipv4Sysctl, SameParityIsLoggedOncePerNamespace)
{
    const std::string msg = "ip_local_port_range: prefer different parity for start/end values.";
    // Two rounds with a new namespace each. If the flag were shared by the system, the second
    // round would find it set and log nothing.
    for (int round = 0; round < 2; round++) {
        // Past the message's rate limit of earlier writes.
        jiffies_64 += DEFAULT_RATELIMIT_INTERVAL + 1;
        in_new_net ns;
        ASSERT_NE(ns.net, nullptr);
        EXPECT_FALSE(ns.net->ipv4.ip_local_ports_parity_warned);
        vfsmount* mine = procfs_read::mount();
        ASSERT_NE(mine, nullptr);
        {
            // Each write has a capture of its own, so a message from one write cannot be counted
            // for another. 30001 is odd and 40000 even, so there is nothing to report.
            libtest::log_capture log;
            EXPECT_EQ(write(mine, "ip_local_port_range", "30001 40000"), 11);
            EXPECT_EQ(log.text().find(msg), std::string::npos) << log.text();
        }
        {
            libtest::log_capture log;
            // Both ends are even, which brings the message.
            EXPECT_EQ(write(mine, "ip_local_port_range", "30000 40000"), 11);
            EXPECT_NE(log.text().find(msg), std::string::npos) << round;
        }
        {
            libtest::log_capture log;
            // Both ends are even again, but the flag set by the previous write keeps it silent.
            EXPECT_EQ(write(mine, "ip_local_port_range", "30002 40002"), 11);
            EXPECT_EQ(log.text().find(msg), std::string::npos) << "only once";
        }
        // The message is advice and not a refusal: the range with equal parity is in force.
        EXPECT_EQ(read(mine, "ip_local_port_range"), "30002\t40002\n");
        EXPECT_TRUE(ns.net->ipv4.ip_local_ports_parity_warned);
        kern_unmount(mine);
    }
}

TEST_F(Ipv4Sysctl, PingGroupRange)
{
    // Each refused row must show the range left by the row before it. A low end above the high end
    // is no error but is stored as the empty range "1 0". The highest group id taken is
    // 4294967294; 4294967295 is the invalid id -1 and is refused.
    struct {
        const char* text;
        long result;
        const char* after;
    } cases[] = {
        {"10 20", 0, "10\t20\n"},
        {"100 50", 0, "1\t0\n"},  // the empty range
        {"0 4294967294", 0, "0\t4294967294\n"},
        {"0 4294967295", -EINVAL, "0\t4294967294\n"},
        {"-1 5", -EINVAL, "0\t4294967294\n"},
        {"7 7", 0, "7\t7\n"},
    };
    for (const auto& c : cases) {
        // Accepted rows want the full text length, so "10 20" wants 5.
        long want = c.result ? c.result : long(std::strlen(c.text));
        EXPECT_EQ(write(m, "ping_group_range", c.text), want) << c.text;
        EXPECT_EQ(read(m, "ping_group_range"), c.after) << c.text;
    }
    EXPECT_EQ(init_net.ipv4.ping_group_range[0], 7u);
}

TEST_F(Ipv4Sysctl, FastOpenKeys)
{
    EXPECT_EQ(write(m, "tcp_fastopen_key", "1-2-3-4"), 7);
    // Each group is read as a hexadecimal number and shown padded to eight digits.
    EXPECT_EQ(read(m, "tcp_fastopen_key"), "00000001-00000002-00000003-00000004\n");
    // Room for two keys of 16 bytes each, since the second half of the test installs a pair.
    u64 keys[4] = {};
    // The return value is the number of keys installed, not a byte count.
    ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, keys), 1);
    const u8* bytes = reinterpret_cast<const u8*>(keys);
    EXPECT_EQ(bytes[0], 1);  // each word is stored little-endian
    EXPECT_EQ(bytes[3], 0);
    // A word takes four bytes, so the second begins at byte 4 and the fourth at byte 12.
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(bytes[12], 4);

    // A comma separates the two keys. Groups of different lengths are mixed on purpose: "0" must
    // come back as "00000000" and "a" as "0000000a".
    const std::string two = "deadbeef-0-ffffffff-12345678,a-b-c-d";
    EXPECT_EQ(write(m, "tcp_fastopen_key", two), long(two.size()));
    EXPECT_EQ(read(m, "tcp_fastopen_key"), "deadbeef-00000000-ffffffff-12345678,0000000a-0000000b-0000000c-0000000d\n");
    // In turn: too few groups, a character that is not hexadecimal, a second key that is too
    // short, a blank line, and a missing first key. One bad key makes the whole text fail.
    struct {
        const char* text;
    } refused[] = {{"1-2-3"}, {"x-1-2-3"}, {"1-2-3-4,1-2"}, {"\n"}, {",1-2-3-4"}};
    for (const auto& c : refused) {
        EXPECT_EQ(write(m, "tcp_fastopen_key", c.text), -EINVAL) << c.text;
        // Still two keys after each refusal, so a failed write does not remove the installed pair.
        EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, keys), 2) << c.text;
    }
    // The keys are the administrator's alone.
    {
        // User 1000 without any capability; -13 is -EACCES. WritesNeedTheNetworkAdministrator
        // shows the same user id reading the entry with CAP_NET_ADMIN.
        as_caller user(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
        EXPECT_EQ(read(m, "tcp_fastopen_key"), "error -13");
    }
}

TEST_F(Ipv4Sysctl, BlackholeTimeoutWriteClearsTheDetections)
{
    // Stands in for five detections, so that a reset to 0 can be seen.
    atomic_set(&init_net.ipv4.tfo_active_disable_times, 5);
    EXPECT_EQ(write(m, "tcp_fastopen_blackhole_timeout_sec", "-1"), -EINVAL);
    // A refused write must not touch the counter; the reset belongs to a successful one.
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 5);
    EXPECT_EQ(write(m, "tcp_fastopen_blackhole_timeout_sec", "3600"), 4);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
    // Kept in plain seconds, unlike the tick-based settings.
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout, 3600);
}

// A notifier callback is a plain function that gets no test object, so the events are collected in
// static storage. Two tests share it, and each clears it before counting.
struct netevent_log {
    static inline std::vector<std::pair<unsigned long, void*>> events;
    static int record(notifier_block*, unsigned long event, void* ptr)
    {
        events.emplace_back(event, ptr);
        // Returning 0 lets the chain carry on to its other listeners.
        return 0;
    }
};

// Successful writes of the multipath hash settings and of the forwarding
// priority tell the netevent chain, even when nothing changed.
TEST_F(Ipv4Sysctl, HashAndPriorityWritesSendNetworkEvents)
{
    // The block is a local variable, linked into the chain by address between the register and
    // unregister calls.
    notifier_block nb = {};
    nb.notifier_call = netevent_log::record;
    ASSERT_EQ(register_netevent_notifier(&nb), 0);
    // The second, identical row shows that an event follows the write and not a change of value.
    // The "ip_default_ttl" row is the counter-check: an accepted write that sends nothing.
    struct {
        const char* name;
        const char* text;
        long result;
        unsigned long event;  // 0: none
    } cases[] = {
        {"fib_multipath_hash_policy", "1", 1, NETEV_IPV4_MPATH_HASH_UPDATE},
        {"fib_multipath_hash_policy", "1", 1, NETEV_IPV4_MPATH_HASH_UPDATE},
        {"fib_multipath_hash_policy", "4", -EINVAL, 0},
        {"fib_multipath_hash_fields", "7", 1, NETEV_IPV4_MPATH_HASH_UPDATE},
        {"fib_multipath_hash_fields", "0", -EINVAL, 0},
        {"ip_forward_update_priority", "0", 1, NETEV_IPV4_FWD_PRIORITY_UPDATE},
        {"ip_forward_update_priority", "2", -EINVAL, 0},
        {"ip_default_ttl", "65", 2, 0},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so the size below counts the events of this one write.
        netevent_log::events.clear();
        EXPECT_EQ(write(m, c.name, c.text), c.result) << c.name << " " << c.text;
        if (c.event) {
            // ASSERT and not EXPECT, because the next lines read the first element.
            ASSERT_EQ(netevent_log::events.size(), 1u) << c.name << " " << c.text;
            EXPECT_EQ(netevent_log::events[0].first, c.event);
            // The event carries the namespace whose setting was written.
            EXPECT_EQ(netevent_log::events[0].second, &init_net);
        } else {
            EXPECT_TRUE(netevent_log::events.empty()) << c.name << " " << c.text;
        }
    }
    // The refused "4" came after the two accepted writes and left the policy at 1.
    EXPECT_EQ(init_net.ipv4.sysctl_fib_multipath_hash_policy, 1);
    EXPECT_EQ(init_net.ipv4.sysctl_ip_fwd_update_priority, 0);
    EXPECT_EQ(unregister_netevent_notifier(&nb), 0);
}

// A new namespace has copies of its own: its storage, its reordering
// limit, its reserved ports and its parity warning; the lists without
// storage and the global entries are not its to change.
TEST_F(Ipv4Sysctl, EachNamespaceHasItsOwnCopies)
{
    // Changed before the new namespace is made. The child still starts with 64, so the value comes
    // from the defaults and not from its creator.
    ASSERT_EQ(write(m, "ip_default_ttl", "99"), 2);
    {
        in_new_net ns;
        ASSERT_NE(ns.net, nullptr);
        expect_table(ns.net);
        // The same names and order, but another table in memory; sharing one would let the entries
        // of both namespaces point at the same storage.
        EXPECT_NE(ns.net->ipv4.ipv4_hdr->ctl_table, init_net.ipv4.ipv4_hdr->ctl_table);
        vfsmount* mine = procfs_read::mount();
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(read(mine, "ip_default_ttl"), "64\n");
        EXPECT_EQ(write(mine, "ip_default_ttl", "100"), 3);
        EXPECT_EQ(ns.net->ipv4.sysctl_ip_default_ttl, 100);
        EXPECT_EQ(write(mine, "ip_local_port_range", "20000 30001"), 11);
        EXPECT_EQ(write(mine, "ip_local_reserved_ports", "8080"), 4);
        // Port 8080 is reserved in one bitmap and free in the other, so the two maps are separate
        // memory.
        EXPECT_TRUE(inet_is_local_reserved_port(ns.net, 8080));
        EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 8080));
        EXPECT_EQ(write(mine, "fib_multipath_hash_fields", "3"), 1);
        // This setting lives in the FIB data of the namespace, so it is checked apart from the
        // ipv4 member.
        EXPECT_EQ(net_fib(ns.net)->fib_multipath_hash_fields, 3u);
        EXPECT_EQ(write(mine, "ping_group_range", "5 6"), 3);
        EXPECT_EQ(write(mine, "tcp_fastopen_key", "9-9-9-9"), 7);
        EXPECT_EQ(read(mine, "tcp_fastopen_key"), "00000009-00000009-00000009-00000009\n");
        // The reordering limit is the namespace's own maximum.
        EXPECT_EQ(write(mine, "tcp_max_reordering", "10"), 2);
        // The initial namespace's maximum is still 300, so 11 would pass if the new table's limit
        // pointed there. Its refusal proves that the bound follows the new namespace.
        EXPECT_EQ(write(mine, "tcp_reordering", "11"), -EINVAL);
        EXPECT_EQ(write(mine, "tcp_reordering", "10"), 2);
        EXPECT_EQ(ns.net->ipv4.sysctl_tcp_reordering, 10);
        // Read-only here: the congestion-control lists (the system's one
        // allowed list); absent: the global table.
        EXPECT_EQ(write(mine, "tcp_allowed_congestion_control", ""), -EACCES);
        EXPECT_EQ(read(mine, "tcp_allowed_congestion_control"), read(m, "tcp_allowed_congestion_control"));
        EXPECT_EQ(read(mine, "tcp_available_congestion_control"), "reno cubic\n");
        // The text is empty, so a permitted write would give 0. The error therefore comes from the
        // permission and not from the content.
        EXPECT_EQ(write(mine, "tcp_available_congestion_control", ""), -EACCES);
        // -2 is -ENOENT: the global entries cannot even be looked up here, rather than being
        // present and read-only.
        EXPECT_EQ(read(mine, "udp_mem"), "error -2");
        EXPECT_EQ(read(mine, "fib_sync_mem"), "error -2");
        EXPECT_EQ(read(mine, "tcp_available_ulp"), "error -2");
        // The handlers find the namespace the entry belongs to.
        notifier_block nb = {};
        nb.notifier_call = netevent_log::record;
        ASSERT_EQ(register_netevent_notifier(&nb), 0);
        netevent_log::events.clear();
        EXPECT_EQ(write(mine, "fib_multipath_hash_policy", "2"), 1);
        EXPECT_EQ(write(mine, "fib_multipath_hash_fields", "5"), 1);
        EXPECT_EQ(write(mine, "ip_forward_update_priority", "0"), 1);
        EXPECT_EQ(unregister_netevent_notifier(&nb), 0);
        // Three writes, three events, each of which must name the new namespace and not the
        // initial one.
        ASSERT_EQ(netevent_log::events.size(), 3u);
        for (const auto& e : netevent_log::events)
            EXPECT_EQ(e.second, ns.net);
        // Different numbers in the two counters make it visible which of them the write resets.
        atomic_set(&ns.net->ipv4.tfo_active_disable_times, 3);
        atomic_set(&init_net.ipv4.tfo_active_disable_times, 4);
        EXPECT_EQ(write(mine, "tcp_fastopen_blackhole_timeout_sec", "1"), 1);
        EXPECT_EQ(atomic_read(&ns.net->ipv4.tfo_active_disable_times), 0);
        EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 4);
        // Measured against this namespace's own range, which starts at 20000 since the write
        // above. Against the initial range, starting at 32768, the value 20001 would have passed.
        EXPECT_EQ(write(mine, "ip_unprivileged_port_start", "20001"), -EINVAL);
        EXPECT_EQ(write(mine, "ip_unprivileged_port_start", "20000"), 5);
        EXPECT_EQ(ns.net->ipv4.sysctl_ip_prot_sock, 20000);
        // The namespace shares the global hashes: shown negated.
        EXPECT_EQ(read(mine, "udp_hash_entries"), "-" + std::to_string(udp_table.mask + 1) + "\n");
        // With 1024 global buckets, for example, this entry would read "-1024" here and "1024" in
        // the initial namespace.
        EXPECT_EQ(read(mine, "tcp_ehash_entries"), "-" + std::to_string(tcp_hashinfo.ehash_mask + 1) + "\n");
        kern_unmount(mine);
    }
    // Back in the first namespace: its own 99 is still there, and the checks below go through the
    // settings that the other namespace changed to show that none of them leaked.
    EXPECT_EQ(init_net.ipv4.sysctl_ip_default_ttl, 99);
    EXPECT_EQ(read(m, "ip_local_port_range"), "32768\t60999\n");
    EXPECT_EQ(read(m, "ping_group_range"), "1\t0\n");
    EXPECT_EQ(read(m, "fib_multipath_hash_fields"), "7\n");
    EXPECT_EQ(read(m, "tcp_fastopen_key"), "00000000-00000000-00000000-00000000\n");
    EXPECT_EQ(read(m, "ip_local_reserved_ports"), "\n");
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_max_reordering, 300);
    EXPECT_EQ(init_net.ipv4.sysctl_ip_prot_sock, 1024);
    EXPECT_EQ(init_net.ipv4.sysctl_fib_multipath_hash_policy, 0);
}

// The tables register once: a second start-up finds the global names
// taken, fails with -ENOMEM and leaves the first registration as it was.
TEST_F(Ipv4Sysctl, SecondStartUpIsRefused)
{
    libtest::log_capture log;
    EXPECT_EQ(sysctl_ipv4_init(), -ENOMEM);
    // The entries of the first registration still answer reads, and the write below still reaches
    // its variable.
    EXPECT_EQ(read(m, "udp_mem"), longs(sysctl_udp_mem));
    // 65536 is the lowest value this entry takes; BoundsRefuseValuesOutsideThem has 65535 refused.
    EXPECT_EQ(write(m, "fib_sync_mem", "65536"), 5);
    EXPECT_EQ(read(m, "fib_sync_mem"), "65536\n");
    expect_table(&init_net);
}

// A namespace made from one whose "udp_child_hash_entries" is set gets a
// UDP table of its own, shown as a positive count.
TEST_F(Ipv4Sysctl, OwnTablesShowPositiveCounts)
{
    // The child's tables are sized by its creator's settings, to a power
    // of two.
    struct {
        // The setting is written in the parent, and the count is read in the child. 300 is rounded
        // up to 512 because 256 would be too small, and 1000 becomes 1024.
        const char* setting;
        const char* value;
        const char* shown;
        const char* count;
    } cases[] = {
        {"udp_child_hash_entries", "300", "udp_hash_entries", "512\n"},
        {"tcp_child_ehash_entries", "1000", "tcp_ehash_entries", "1024\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // A throwaway parent keeps the setting out of the initial namespace.
        in_new_net parent;
        ASSERT_NE(parent.net, nullptr);
        vfsmount* pm = procfs_read::mount();
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(write(pm, c.setting, c.value), long(std::strlen(c.value)));
        kern_unmount(pm);
        {
            // Made while the task is in the parent, so the parent is the creator whose setting
            // decides the size.
            in_new_net child;
            ASSERT_NE(child.net, nullptr);
            vfsmount* cm = procfs_read::mount();
            ASSERT_NE(cm, nullptr);
            EXPECT_EQ(read(cm, c.shown), c.count);
            // The child has a table of its own, but the setting that caused it is not passed on:
            // it starts at 0 again.
            EXPECT_EQ(read(cm, c.setting), "0\n");
            kern_unmount(cm);
        }
    }
}

TEST_F(Ipv4Sysctl, WritesNeedTheNetworkAdministrator)
{
    const kuid_t user = make_kuid(&init_user_ns, 1000);
    const kgid_t group = make_kgid(&init_user_ns, 1000);
    {
        // Other users may read an entry of mode 0644, so the first check passes while the writes
        // are refused.
        as_caller plain(user, group, 0);
        EXPECT_EQ(read(m, "ip_default_ttl"), "64\n");
        EXPECT_EQ(write(m, "ip_default_ttl", "10"), -EACCES);
        EXPECT_EQ(write(m, "ip_local_port_range", "2000 3001"), -EACCES);
        EXPECT_EQ(write(m, "ping_group_range", "0 0"), -EACCES);
        EXPECT_EQ(write(m, "udp_mem", "1 2 3"), -EACCES);
    }
    {
        // The same user id with one capability more. The writes of an administrator thus depend on
        // CAP_NET_ADMIN and not on being user 0.
        as_caller admin(user, group, CAP(CAP_NET_ADMIN));
        EXPECT_EQ(write(m, "ip_default_ttl", "10"), 2);
        // The capability gives the owner's rights and no more; an entry of mode 0444 has no write
        // bit to give.
        EXPECT_EQ(write(m, "tcp_ehash_entries", "1"), -EACCES);
        // The key entry has mode 0600, so this read also works through the owner's bits.
        EXPECT_EQ(read(m, "tcp_fastopen_key"), "00000000-00000000-00000000-00000000\n");
    }
    EXPECT_EQ(init_net.ipv4.sysctl_ip_default_ttl, 10);
}

// Every allocation of the per-namespace set-up failing in turn: -ENOMEM,
// no table and no port map left, until every allocation passes.
TEST_F(Ipv4Sysctl, PerNamespaceSetUpFailuresLeaveNothing)
{
    // Worked on in a namespace of its own, so the initial namespace's table stays registered
    // throughout.
    in_new_net ns;
    ASSERT_NE(ns.net, nullptr);
    vfsmount* mine = procfs_read::mount();
    ASSERT_NE(mine, nullptr);
    // The namespace was set up when it was made. That has to be undone first, so that the set-up
    // can be run by hand from an empty state.
    ipv4_sysctl_exit_net(ns.net);
    EXPECT_EQ(ns.net->ipv4.ipv4_hdr, nullptr);
    EXPECT_EQ(ns.net->ipv4.sysctl_local_reserved_ports, nullptr);
    // The mount is the one made before, and the entry disappears from it with the table.
    EXPECT_EQ(read(mine, "ip_default_ttl"), "error -2");
    int failures = 0;
    // Starts as a failure, so the ASSERT after the loop passes only if some pass really succeeded.
    int rc = -ENOMEM;
    // The limit ends the loop if the set-up should never succeed.
    for (int pass = 0; pass < 100; pass++) {
        // Pass 0 fails the first allocation, pass 1 lets one through and fails the second, and so
        // on. Once the pass number reaches the number of allocations made, nothing fails and the
        // set-up returns 0.
        fault::fail_after(pass, 1);
        rc = ipv4_sysctl_init_net(ns.net);
        // Switched off before the checks, because the read and gtest's own messages may allocate
        // too.
        fault::stop_failing();
        if (rc == 0)
            break;
        failures++;
        EXPECT_EQ(rc, -ENOMEM) << pass;
        // Checked after each failure, whichever step it hit: a later step failing must undo the
        // earlier ones, and the next pass needs the same empty start.
        EXPECT_EQ(ns.net->ipv4.ipv4_hdr, nullptr) << pass;
        EXPECT_EQ(ns.net->ipv4.sysctl_local_reserved_ports, nullptr) << pass;
        EXPECT_EQ(read(mine, "ip_default_ttl"), "error -2") << pass;
    }
    ASSERT_EQ(rc, 0);
    // Fewer failures would mean that one of these steps lost its allocation or that its error was
    // not reported.
    EXPECT_GE(failures, 3) << "the copy, the registration and the port map each allocate";
    EXPECT_EQ(read(mine, "ip_default_ttl"), "64\n");
    // The last pass built a new, empty port map. The namespace is whole again at this point, so
    // its own removal finds the table and the map in place.
    EXPECT_EQ(read(mine, "ip_local_reserved_ports"), "\n");
    kern_unmount(mine);
}

}  // namespace
