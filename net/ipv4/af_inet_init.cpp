// Start-up of the AF_INET family: the transport records, the family, the
// protocol switch, the per-namespace defaults and counter blocks; and three
// shared services: kernel control sockets, the ICMP-style timestamp and the
// counter-block readers.
#include <orvek/arch/barrier.h>
#include <orvek/arp.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/icmp.h>
#include <orvek/igmp.h>
#include <orvek/init.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_tunnels.h>
#include <orvek/net_namespace.h>
#include <orvek/panic.h>
#include <orvek/ping.h>
#include <orvek/printk.h>
#include <orvek/raw.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>

#include "af_inet_internal.h"

namespace orvek {

namespace {

// The built-in switch entries, registered in this order.
inet_protosw inetsw_array[] = {
    {.type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
     .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
     .flags = INET_PROTOSW_PERMANENT},
    {.type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
    {.type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
     .flags = INET_PROTOSW_REUSE},
};

int inet_init_net(net* net)
{
    seqlock_init(&net->ipv4.ip_local_ports_lock);
    // Both bounds share one 32-bit word, low port in the lower half and high port in the upper, so
    // one load yields a matching pair. A range of 1000 to 2000 would be stored as 1000 + 2000 *
    // 65536 = 131073000.
    net->ipv4.ip_local_ports_range = u32(INET_DEFAULT_PORT_LOW) | (u32(INET_DEFAULT_PORT_HIGH) << 16);
    seqlock_init(&net->ipv4.ping_group_range_lock);
    // Group 1 to group 0: an empty range, nobody may open ping sockets.
    net->ipv4.ping_group_range[0] = 1;
    net->ipv4.ping_group_range[1] = 0;
    net->ipv4.sysctl_ip_default_ttl = 64;
    net->ipv4.sysctl_ip_fwd_update_priority = 1;
    net->ipv4.sysctl_ip_dynaddr = 0;
    net->ipv4.sysctl_ip_early_demux = 1;
    net->ipv4.sysctl_udp_early_demux = 1;
    net->ipv4.sysctl_tcp_early_demux = 1;
    net->ipv4.sysctl_nexthop_compat_mode = 1;
    net->ipv4.sysctl_ip_prot_sock = INET_DEFAULT_UNPRIVILEGED_PORT_START;
    net->ipv4.sysctl_igmp_max_memberships = 20;
    net->ipv4.sysctl_igmp_max_msf = 10;
    net->ipv4.sysctl_igmp_llm_reports = 1;
    net->ipv4.sysctl_igmp_qrv = 2;
    net->ipv4.sysctl_fib_notify_on_flag_change = 0;
    return 0;
}

// No exit hook is needed because inet_init_net only stores values and allocates nothing.
pernet_operations af_inet_ops = {
    .init = inet_init_net,
};

// Init undoes its own partial work, so a namespace it rejects has nothing left for exit to free.
pernet_operations ipv4_mib_ops = {
    .init = ipv4_mib_init_net,
    .exit = ipv4_mib_exit_net,
};

struct mib_block {
    size_t size;
};

// Allocation order; freed in reverse.
constexpr size_t IP_MIB_SIZE = 38 * 8 + 8;
// Position is the only link between a size and its counter block: entry 0 sizes mib_tcp, entry 1
// mib_ip, and so on to mib_icmpmsg. Reordering or inserting here needs the same change in
// mib_slot, or a block gets another block's size.
const mib_block mib_blocks[] = {
    {64},
    {IP_MIB_SIZE},
    {508},
    {40},
    {40},
    {120},
    {2048},
};

// Returns the address of the namespace's pointer rather than the pointer, so callers can fill,
// free and clear it through the result. The index is not checked and must lie between 0 and
// MIB_BLOCKS - 1.
void** mib_slot(net* net, int i)
{
    // The array lives only for this call, but its elements are addresses inside net, so the
    // returned one stays valid as long as net does.
    void** slots[] = {&net->ipv4.mib_tcp,     &net->ipv4.mib_ip,   &net->ipv4.mib_net,    &net->ipv4.mib_udp,
                      &net->ipv4.mib_udplite, &net->ipv4.mib_icmp, &net->ipv4.mib_icmpmsg};
    return slots[i];
}

constexpr int MIB_BLOCKS = int(sizeof(mib_blocks) / sizeof(mib_blocks[0]));

}  // namespace

int ipv4_mib_init_net(net* net)
{
    for (int i = 0; i < MIB_BLOCKS; i++) {
        // Zeroed memory starts the counters at 0 and leaves a sequence word even, which
        // snmp_get_cpu_field64 reads as no update in progress.
        void* block = kzalloc(mib_blocks[i].size, GFP_KERNEL);
        if (!block) {
            // Slot i was never written, so the unwinding starts one below it: a failure at i = 3
            // frees blocks 2, 1 and 0.
            while (--i >= 0) {
                kfree(*mib_slot(net, i));
                *mib_slot(net, i) = nullptr;
            }
            return -ENOMEM;
        }
        *mib_slot(net, i) = block;
    }
    return 0;
}

// Slots are cleared after freeing, so a repeated call only passes null to kfree, which ignores it.
void ipv4_mib_exit_net(net* net)
{
    for (int i = MIB_BLOCKS - 1; i >= 0; i--) {
        kfree(*mib_slot(net, i));
        *mib_slot(net, i) = nullptr;
    }
}

// The offset counts 32-bit words, not bytes: offt 3 reads bytes 12 to 15.
u32 snmp_fold_field(const void* mib, int offt) { return READ_ONCE(static_cast<const u32*>(mib)[offt]); }

// Reads a 64-bit counter as two 32-bit loads, using a sequence word to detect a concurrent update.
// Here offt counts 8-byte counters while syncp_offset is in bytes, so offt 2 starts at byte 16.
u64 snmp_get_cpu_field64(const void* mib, int cpu, int offt, size_t syncp_offset)
{
    const auto* base = static_cast<const u8*>(mib);
    const auto* seq = reinterpret_cast<const u32*>(base + syncp_offset);
    const auto* halves = reinterpret_cast<const u32*>(base + size_t(offt) * 8);
    u32 start, lo, hi;
    // An odd sequence value means a writer is midway, when the halves could belong to different
    // values, so the inner loop spins until it is even. The outer loop starts over if the value
    // has moved since.
    do {
        do
            start = smp_load_acquire(seq);
        while (start & 1);
        // The counter's two halves in memory order.
        lo = READ_ONCE(halves[0]);
        hi = READ_ONCE(halves[1]);
    } while (smp_load_acquire(seq) != start);
    // Copying the halves back in memory order rebuilds the value on either byte order, with no
    // shift that would have to know which half is the high one.
    u64 v;
    u32 words[2] = {lo, hi};
    __builtin_memcpy(&v, words, sizeof(v));
    return v;
}

// Each block is a single allocation, not a set of per-CPU copies, so one read gives the total and
// nothing is summed.
u64 snmp_fold_field64(const void* mib, int offt, size_t syncp_offset)
{
    return snmp_get_cpu_field64(mib, 0, offt, syncp_offset);
}

// On failure the error is returned and *sk is left unwritten, so callers must test the result
// before using it.
int inet_ctl_sock_create(struct sock** sk, unsigned short family, unsigned short type, unsigned char protocol,
                         net* net)
{
    socket* sock;
    int rc = sock_create_kern(net, family, type, protocol, &sock);
    // Atomic allocation lets the socket send where sleeping is forbidden, and turning off the task
    // fragment keeps it from using the page fragment of whichever task is running. The unhash hook
    // is optional, hence the test.
    if (rc == 0) {
        *sk = sock->sk;
        (*sk)->sk_allocation = GFP_ATOMIC;
        (*sk)->sk_use_task_frag = false;
        // A control socket only sends: it never receives packets.
        if ((*sk)->sk_prot->unhash)
            (*sk)->sk_prot->unhash(*sk);
    }
    return rc;
}

be32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    // Only the time since midnight UTC is kept: 01:00:00.5 gives 3600 * 1000 + 500 = 3600500. The
    // largest result, 86399999, fits easily in 32 bits.
    u32 secs = u32(ts.tv_sec % 86400);
    u32 msecs = secs * 1000 + u32(ts.tv_nsec / 1000000);
    return cpu_to_be32(msecs);
}

namespace {

// Received IPv4 packets, one at a time or as lists.
packet_type ip_packet_type = {
    .type = cpu_to_be16(ETH_P_IP),
    .func = ip_rcv,
    .list_func = ip_list_rcv,
};

const net_protocol udp_protocol = {
    .handler = udp_rcv,
    .error_handler = udp_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};

// TCP checks the inbound policy itself, once it knows the socket.
const net_protocol tcp_protocol = {
    .handler = tcp_v4_rcv,
    .error_handler = tcp_v4_err,
    .flags = NET_PROTO_POLICY_EXEMPT | NET_PROTO_STRICT_ICMP_TAGS,
};

// Queries and other hosts' reports reach the multicast layer.
const net_protocol igmp_protocol = {
    .handler = igmp_rcv,
};

}  // namespace

// Only a failed proto_register makes this return an error. Later failures either panic (counter
// blocks, ICMP control socket), are logged, or are ignored, and start-up goes on.
int inet_init()
{
    spin_lock_init(&raw_v4_hashinfo.lock);
    for (hlist_head& head : raw_v4_hashinfo.ht)
        INIT_HLIST_HEAD(&head);
    proto* protos[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};
    int rc = 0;
    int registered = 0;
    for (proto* p : protos) {
        rc = proto_register(p, 1);
        if (rc) {
            // The failing record was not counted, so only earlier ones are undone, newest first:
            // if raw_prot fails, udp_prot and then tcp_prot are unregistered.
            while (--registered >= 0)
                proto_unregister(protos[registered]);
            return rc;
        }
        registered++;
    }
    (void)sock_register(&inet_family_ops);
    ip_static_sysctl_init();
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        pr_crit("IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol\n", "inet_init");
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol\n", "inet_init");
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", "inet_init");
    spin_lock_init(&inetsw_lock);
    // The list heads must be valid before inet_register_protosw links entries into them.
    for (list_head& head : inetsw)
        INIT_LIST_HEAD(&head);
    for (inet_protosw& q : inetsw_array)
        inet_register_protosw(&q);
    arp_init();
    ip_init();
    if (register_pernet_subsys(&ipv4_mib_ops))
        panic("%s: Cannot init ipv4 mibs\n", "inet_init");
    (void)ip_misc_proc_init();
    dev_add_pack(&ip_packet_type);
    tcp_init();
    udp_init();
    udplite4_register();
    raw_init();
    ping_init();
    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");
    ip_tunnel_core_init();
    // The /proc files in order; when one fails, those made before it go.
    if (raw_proc_init() == 0) {
        // Each creator runs only if the one before it returned 0, and each branch removes what
        // already exists: a ping failure removes udp, tcp and raw. The failure is not passed on,
        // so the stack comes up without these files.
        if (tcp4_proc_init()) {
            raw_proc_exit();
        } else if (udp4_proc_init()) {
            tcp4_proc_exit();
            raw_proc_exit();
        } else if (ping_proc_init()) {
            udp4_proc_exit();
            tcp4_proc_exit();
            raw_proc_exit();
        }
    }
    if (register_pernet_subsys(&af_inet_ops))
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
    return 0;
}
fs_initcall(inet_init);

}  // namespace orvek
