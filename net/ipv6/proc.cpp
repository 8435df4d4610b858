// The IPv6 statistics files of a namespace: /proc/net/snmp6 (the IPv6,
// ICMPv6 and UDP counters), /proc/net/sockstat6 (sockets and reassembly
// queues) and /proc/net/dev_snmp6/<device> (one device's IPv6 and ICMPv6
// counters).
//
// Each file prints in one show call; counters are read as single words (the
// 64-bit IPv6 ones inside their sequence counter).
#include <orvek/addrconf.h>
#include <orvek/errno.h>
#include <orvek/inet_frag.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/snmp6.h>
#include <orvek/sock.h>
#include <orvek/sprintf.h>
#include <orvek/tcp6.h>
#include <orvek/transp_v6.h>
#include <orvek/udp6.h>

#include <cstddef>

namespace orvek {

namespace {

// Matches a printed name with a counter's index, so that a /proc file's text comes from walking a
// table against a counter block. The show functions find their namespace or device record in the
// seq_file's private pointer and hand its blocks to shared helpers, which print zeros for a block
// that is null. The directory pointer stored in the namespace links the two halves: namespace
// setup creates it, and device registration and removal refuse to work without it. So a namespace
// must be set up before its devices can be registered.
struct snmp_item {
    const char* name;
    int entry;
};

// The IPv6 counters in printing order (the block layout is shared with the
// IPv4 statistics; indices 25, 26, 31 and 36 are not printed).
constexpr snmp_item snmp6_ipstats_list[] = {
    {"Ip6InReceives", IPSTATS_MIB_INPKTS},
    {"Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS},
    {"Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"Ip6InDiscards", IPSTATS_MIB_INDISCARDS},
    {"Ip6InDelivers", IPSTATS_MIB_INDELIVERS},
    {"Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", IPSTATS_MIB_OUTREQUESTS},
    {"Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"Ip6ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"Ip6ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"Ip6FragOKs", IPSTATS_MIB_FRAGOKS},
    {"Ip6FragFails", IPSTATS_MIB_FRAGFAILS},
    {"Ip6FragCreates", IPSTATS_MIB_FRAGCREATES},
    {"Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"Ip6InOctets", IPSTATS_MIB_INOCTETS},
    {"Ip6OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"Ip6InCEPkts", IPSTATS_MIB_CEPKTS},
    {"Ip6OutTransmits", IPSTATS_MIB_OUTPKTS},
};
// Adding or dropping an entry without changing this number stops the build. Only the count is
// checked, not the order or the indices.
static_assert(sizeof(snmp6_ipstats_list) / sizeof(snmp6_ipstats_list[0]) == 33);

// Used on two kinds of block, the namespace's plain words and a device's atomic counters, so these
// indices have to be valid in both.
constexpr snmp_item snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", ICMP6_MIB_INMSGS},
    {"Icmp6InErrors", ICMP6_MIB_INERRORS},
    {"Icmp6OutMsgs", ICMP6_MIB_OUTMSGS},
    {"Icmp6OutErrors", ICMP6_MIB_OUTERRORS},
    {"Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS},
    {"Icmp6OutRateLimitHost", ICMP6_MIB_RATELIMITHOST},
};

constexpr snmp_item snmp6_udp6_list[] = {
    {"Udp6InDatagrams", UDP_MIB_INDATAGRAMS}, {"Udp6NoPorts", UDP_MIB_NOPORTS},
    {"Udp6InErrors", UDP_MIB_INERRORS},       {"Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"Udp6InCsumErrors", UDP_MIB_CSUMERRORS}, {"Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI},
    {"Udp6MemErrors", UDP_MIB_MEMERRORS},
};

// The same indices as the UDP list, read from a separate block; there is no line for
// UDP_MIB_IGNOREDMULTI here.
constexpr snmp_item snmp6_udplite6_list[] = {
    {"UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS},   {"UdpLite6NoPorts", UDP_MIB_NOPORTS},
    {"UdpLite6InErrors", UDP_MIB_INERRORS},         {"UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS},   {"UdpLite6MemErrors", UDP_MIB_MEMERRORS},
};

// The ICMPv6 message types that have a name.
const char* icmp6_type_name(unsigned type)
{
    // A type without a name gives null, which leaves it out of the named lines; it can still show
    // up by number.
    switch (type) {
    case 1:
        return "DestUnreachs";
    case 2:
        return "PktTooBigs";
    case 3:
        return "TimeExcds";
    case 4:
        return "ParmProblems";
    case 128:
        return "Echos";
    case 129:
        return "EchoReplies";
    case 130:
        return "GroupMembQueries";
    case 131:
        return "GroupMembResponses";
    case 132:
        return "GroupMembReductions";
    case 133:
        return "RouterSolicits";
    case 134:
        return "RouterAdvertisements";
    case 135:
        return "NeighborSolicits";
    case 136:
        return "NeighborAdvertisements";
    case 137:
        return "Redirects";
    case 143:
        return "MLDv2Reports";
    default:
        return nullptr;
    }
}

void snmp6_seq_show_ipstats(seq_file* seq, const ipstats_mib* mib)
{
    for (const snmp_item& it : snmp6_ipstats_list) {
        // The offset tells the fold where the block's sequence counter lies, so that a 64-bit
        // value is not seen half updated where it takes two loads.
        u64 v = mib ? snmp_fold_field64(mib, it.entry, offsetof(ipstats_mib, syncp)) : 0;
        seq_printf(seq, "%-32s\t%llu\n", it.name, static_cast<unsigned long long>(v));
    }
}

// One array holds both directions: the low eight bits of an index are the message type and bit
// 0x100 marks sent messages. Index 128 prints as Icmp6InEchos and index 384 (0x180) as
// Icmp6OutEchos. A named type with a nonzero count appears twice, for example also as
// Icmp6InType128.
void snmp6_seq_show_icmpv6msg(seq_file* seq, const icmpv6msg_mib* mib)
{
    // A null block reads as zeros, so the named lines still appear while the numbered pass prints
    // nothing.
    auto value = [&](int i) { return mib ? static_cast<unsigned long>(atomic_read(&mib->mibs[i])) : 0ul; };
    // Every named type, received first, then sent; zero or not.
    for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
        const char* name = icmp6_type_name(unsigned(i) & 0xff);
        if (!name)
            continue;
        // The longest result, Icmp6OutNeighborAdvertisements, takes 30 characters and the
        // terminator, so a longer type name could be cut short by snprintf.
        char full[32];
        snprintf(full, sizeof(full), "Icmp6%s%s", (i & 0x100) ? "Out" : "In", name);
        seq_printf(seq, "%-32s\t%lu\n", full, value(i));
    }
    // And by number, only those that are not zero.
    for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
        // Read once, so that the value tested is the value printed even if the counter moves in
        // between.
        unsigned long v = value(i);
        if (!v)
            continue;
        char full[32];
        snprintf(full, sizeof(full), "Icmp6%sType%u", (i & 0x100) ? "Out" : "In", unsigned(i) & 0xff);
        seq_printf(seq, "%-32s\t%lu\n", full, v);
    }
}

// The array reference lets the compiler deduce the length, so lists of different sizes need no
// count argument. The counters must be plain unsigned long words.
template <size_t N>
void snmp6_seq_show_list(seq_file* seq, const snmp_item (&list)[N], const unsigned long* mibs)
{
    for (const snmp_item& it : list)
        seq_printf(seq, "%-32s\t%lu\n", it.name, mibs ? READ_ONCE(mibs[it.entry]) : 0ul);
}

// A protocol's sockets in use in the namespace; 0 for one not registered,
// which has no counter of its own yet.
int ipv6_proto_inuse(struct net* net, proto* prot) { return prot->node.next ? sock_prot_inuse_get(net, prot) : 0; }

}  // namespace

int snmp6_seq_show(seq_file* seq, void* v)
{
    auto* net = static_cast<struct net*>(seq->private_);
    netns_ipv6& v6 = net->ipv6;
    snmp6_seq_show_ipstats(seq, v6.ipstats);
    // The block is tested before its array is named, because the helper recognises a missing block
    // only by a null array pointer.
    snmp6_seq_show_list(seq, snmp6_icmp6_list, v6.icmpv6_stats ? v6.icmpv6_stats->mibs : nullptr);
    snmp6_seq_show_icmpv6msg(seq, v6.icmpv6msg_stats);
    snmp6_seq_show_list(seq, snmp6_udp6_list, v6.udp_stats_in6 ? v6.udp_stats_in6->mibs : nullptr);
    snmp6_seq_show_list(seq, snmp6_udplite6_list, v6.udplite_stats_in6 ? v6.udplite_stats_in6->mibs : nullptr);
    return 0;
}

int sockstat6_seq_show(seq_file* seq, void* v)
{
    auto* net = static_cast<struct net*>(seq->private_);
    seq_printf(seq, "TCP6: inuse %d\n", ipv6_proto_inuse(net, &tcpv6_prot));
    seq_printf(seq, "UDP6: inuse %d\n", ipv6_proto_inuse(net, &udpv6_prot));
    seq_printf(seq, "UDPLITE6: inuse %d\n", ipv6_proto_inuse(net, &udplitev6_prot));
    seq_printf(seq, "RAW6: inuse %d\n", ipv6_proto_inuse(net, &rawv6_prot));
    fqdir* fq = net->ipv6.fqdir;
    // Without a reassembly directory the line reads "inuse 0 memory 0". The two counters are read
    // separately, so they need not belong to the same instant.
    unsigned int queues = fq ? unsigned(atomic_read(&fq->table.nelems)) : 0;
    unsigned long mem = fq ? static_cast<unsigned long>(atomic_read(&fq->mem)) : 0;
    seq_printf(seq, "FRAG6: inuse %u memory %lu\n", queues, mem);
    return 0;
}

int snmp6_dev_seq_show(seq_file* seq, void* v)
{
    auto* idev = static_cast<inet6_dev*>(seq->private_);
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", unsigned(idev->dev->ifindex));
    snmp6_seq_show_ipstats(seq, idev->ip_stats);
    // A device's ICMPv6 counters are atomics, not plain words, so they need this loop instead of
    // the shared list helper.
    for (const snmp_item& it : snmp6_icmp6_list)
        seq_printf(seq, "%-32s\t%lu\n", it.name,
                   idev->icmp_stats ? static_cast<unsigned long>(atomic_read(&idev->icmp_stats->mibs[it.entry])) : 0ul);
    snmp6_seq_show_icmpv6msg(seq, idev->icmp_msg_stats);
    return 0;
}

int snmp6_register_dev(inet6_dev* idev)
{
    if (!idev || !idev->dev)
        return -EINVAL;
    struct net* net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    // The record itself becomes the file's private data and is dereferenced on each read, so it
    // must outlive the entry.
    proc_dir_entry* p =
        proc_create_single_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6, snmp6_dev_seq_show, idev);
    if (!p)
        return -ENOMEM;
    idev->snmp6_entry = p;
    return 0;
}

// The record and its device must still be present, as the namespace is found through them.
int snmp6_unregister_dev(inet6_dev* idev)
{
    struct net* net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    if (!idev->snmp6_entry)
        return -EINVAL;
    proc_remove(idev->snmp6_entry);
    // Cleared so that a repeated call returns -EINVAL instead of removing the entry twice.
    idev->snmp6_entry = nullptr;
    return 0;
}

namespace {

int ipv6_proc_init_net(struct net* net)
{
    if (!proc_create_net_single("sockstat6", 0444, net->proc_net, sockstat6_seq_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("snmp6", 0444, net->proc_net, snmp6_seq_show, nullptr))
        goto proc_snmp6_fail;
    // On failure this leaves the pointer null, and device registration then answers -ENOENT.
    net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
    if (!net->ipv6.proc_net_devsnmp6)
        goto proc_dev_snmp6_fail;
    return 0;
// The labels fall through, undoing in reverse order: a failed directory removes both files, a
// failed snmp6 only sockstat6.
proc_dev_snmp6_fail:
    remove_proc_entry("snmp6", net->proc_net);
proc_snmp6_fail:
    remove_proc_entry("sockstat6", net->proc_net);
    return -ENOMEM;
}

void ipv6_proc_exit_net(struct net* net)
{
    remove_proc_entry("sockstat6", net->proc_net);
    remove_proc_entry("dev_snmp6", net->proc_net);
    remove_proc_entry("snmp6", net->proc_net);
    // Later device calls in this namespace now return -ENOENT rather than use a removed directory.
    net->ipv6.proc_net_devsnmp6 = nullptr;
}

pernet_operations ipv6_proc_ops = {
    .init = ipv6_proc_init_net,
    .exit = ipv6_proc_exit_net,
};

}  // namespace

// Registration runs the init hook for the namespaces that already exist and for those created
// later; an error from it is passed to the caller.
int ipv6_misc_proc_init() { return register_pernet_subsys(&ipv6_proc_ops); }

void ipv6_misc_proc_exit() { unregister_pernet_subsys(&ipv6_proc_ops); }

}  // namespace orvek
