// The IPv6 counters of a namespace and of a device: their numbering and
// blocks, and the statistics files /proc/net/snmp6, /proc/net/sockstat6 and
// /proc/net/dev_snmp6/<device>. Which code increments which counter is the
// business of that code; the IPv6 receive, forwarding, output,
// fragmentation and reassembly paths increment none.
//
// One block per namespace or device (the build has one CPU). The 64-bit
// block is written inside its sequence counter and read with
// snmp_fold_field64; the 32-bit blocks are single words.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct inet6_dev;
struct net;
struct seq_file;

// Indices of the IPv6 block (shared with the IPv4 layout); 0 is not used.
enum : int {
    IPSTATS_MIB_NUM = 0,
    IPSTATS_MIB_INPKTS = 1,
    IPSTATS_MIB_INOCTETS = 2,
    IPSTATS_MIB_INDELIVERS = 3,
    IPSTATS_MIB_OUTFORWDATAGRAMS = 4,
    IPSTATS_MIB_OUTREQUESTS = 5,
    IPSTATS_MIB_OUTOCTETS = 6,
    IPSTATS_MIB_INHDRERRORS = 7,
    IPSTATS_MIB_INTOOBIGERRORS = 8,
    IPSTATS_MIB_INNOROUTES = 9,
    IPSTATS_MIB_INADDRERRORS = 10,
    IPSTATS_MIB_INUNKNOWNPROTOS = 11,
    IPSTATS_MIB_INTRUNCATEDPKTS = 12,
    IPSTATS_MIB_INDISCARDS = 13,
    IPSTATS_MIB_OUTDISCARDS = 14,
    IPSTATS_MIB_OUTNOROUTES = 15,
    IPSTATS_MIB_REASMTIMEOUT = 16,
    IPSTATS_MIB_REASMREQDS = 17,
    IPSTATS_MIB_REASMOKS = 18,
    IPSTATS_MIB_REASMFAILS = 19,
    IPSTATS_MIB_FRAGOKS = 20,
    IPSTATS_MIB_FRAGFAILS = 21,
    IPSTATS_MIB_FRAGCREATES = 22,
    IPSTATS_MIB_INMCASTPKTS = 23,
    IPSTATS_MIB_OUTMCASTPKTS = 24,
    IPSTATS_MIB_INBCASTPKTS = 25,
    IPSTATS_MIB_OUTBCASTPKTS = 26,
    IPSTATS_MIB_INMCASTOCTETS = 27,
    IPSTATS_MIB_OUTMCASTOCTETS = 28,
    IPSTATS_MIB_INBCASTOCTETS = 29,
    IPSTATS_MIB_OUTBCASTOCTETS = 30,
    IPSTATS_MIB_CSUMERRORS = 31,
    IPSTATS_MIB_NOECTPKTS = 32,
    IPSTATS_MIB_ECT1PKTS = 33,
    IPSTATS_MIB_ECT0PKTS = 34,
    IPSTATS_MIB_CEPKTS = 35,
    IPSTATS_MIB_REASM_OVERLAPS = 36,
    IPSTATS_MIB_OUTPKTS = 37,
    __IPSTATS_MIB_MAX = 38,
};

// Indices of the ICMPv6 block.
enum : int {
    ICMP6_MIB_NUM = 0,
    ICMP6_MIB_INMSGS = 1,
    ICMP6_MIB_INERRORS = 2,
    ICMP6_MIB_OUTMSGS = 3,
    ICMP6_MIB_OUTERRORS = 4,
    ICMP6_MIB_CSUMERRORS = 5,
    ICMP6_MIB_RATELIMITHOST = 6,
    __ICMP6_MIB_MAX = 7,
};
// Message counters: type, plus 256 for sent messages.
constexpr int ICMP6MSG_MIB_MAX = 512;

// Indices of the UDPv6 and UDP-Lite blocks.
enum : int {
    UDP_MIB_NUM = 0,
    UDP_MIB_INDATAGRAMS = 1,
    UDP_MIB_NOPORTS = 2,
    UDP_MIB_INERRORS = 3,
    UDP_MIB_OUTDATAGRAMS = 4,
    UDP_MIB_RCVBUFERRORS = 5,
    UDP_MIB_SNDBUFERRORS = 6,
    UDP_MIB_CSUMERRORS = 7,
    UDP_MIB_IGNOREDMULTI = 8,
    UDP_MIB_MEMERRORS = 9,
    __UDP_MIB_MAX = 10,
};

struct ipstats_mib {
    u64 mibs[__IPSTATS_MIB_MAX];
    seqcount syncp;
};
struct icmpv6_mib {
    unsigned long mibs[__ICMP6_MIB_MAX];
};
// A device's ICMPv6 block is atomic.
struct icmpv6_mib_device {
    atomic_t mibs[__ICMP6_MIB_MAX];
};
struct icmpv6msg_mib {
    atomic_t mibs[ICMP6MSG_MIB_MAX];
};
struct udp6_mib {
    unsigned long mibs[__UDP_MIB_MAX];
};

ORVEK_C_BEGIN
// The per-namespace "sockstat6", "snmp6" and "dev_snmp6" entries (start-up
// and its undo): 0 or the error of the registration.
int ipv6_misc_proc_init();
void ipv6_misc_proc_exit();
// The device's file under /proc/net/dev_snmp6: 0, -EINVAL (no device),
// -ENOENT (no directory) or -ENOMEM; removal: 0, -ENOENT or -EINVAL (no
// file).
int snmp6_register_dev(inet6_dev* idev);
int snmp6_unregister_dev(inet6_dev* idev);
// The show functions of the three files.
int snmp6_seq_show(seq_file* seq, void* v);
int sockstat6_seq_show(seq_file* seq, void* v);
int snmp6_dev_seq_show(seq_file* seq, void* v);
ORVEK_C_END

}  // namespace orvek
