/*
 * The user-space numbers of AF_INET6 sockets at level SOL_IPV6 (41): the
 * option names (also the control message types of that level), path-MTU
 * modes, source preferences, and the flow-label request with its values,
 * which the C library lacks. Plain C with no
 * includes, so that the kernel and the board's user programs read the same
 * numbers; a C program includes it before its C library headers, which may
 * define some of these names as macros of the same value.
 */
#pragma once

#ifdef __cplusplus
/* The host C library defines some of these names as macros; they are
   hidden while the kernel's constants are declared. */
#pragma push_macro("IPV6_ADDRFORM")
#undef IPV6_ADDRFORM
#pragma push_macro("IPV6_2292PKTINFO")
#undef IPV6_2292PKTINFO
#pragma push_macro("IPV6_2292HOPOPTS")
#undef IPV6_2292HOPOPTS
#pragma push_macro("IPV6_2292DSTOPTS")
#undef IPV6_2292DSTOPTS
#pragma push_macro("IPV6_2292RTHDR")
#undef IPV6_2292RTHDR
#pragma push_macro("IPV6_2292PKTOPTIONS")
#undef IPV6_2292PKTOPTIONS
#pragma push_macro("IPV6_CHECKSUM")
#undef IPV6_CHECKSUM
#pragma push_macro("IPV6_2292HOPLIMIT")
#undef IPV6_2292HOPLIMIT
#pragma push_macro("IPV6_NEXTHOP")
#undef IPV6_NEXTHOP
#pragma push_macro("IPV6_AUTHHDR")
#undef IPV6_AUTHHDR
#pragma push_macro("IPV6_FLOWINFO")
#undef IPV6_FLOWINFO
#pragma push_macro("IPV6_UNICAST_HOPS")
#undef IPV6_UNICAST_HOPS
#pragma push_macro("IPV6_MULTICAST_IF")
#undef IPV6_MULTICAST_IF
#pragma push_macro("IPV6_MULTICAST_HOPS")
#undef IPV6_MULTICAST_HOPS
#pragma push_macro("IPV6_MULTICAST_LOOP")
#undef IPV6_MULTICAST_LOOP
#pragma push_macro("IPV6_ADD_MEMBERSHIP")
#undef IPV6_ADD_MEMBERSHIP
#pragma push_macro("IPV6_DROP_MEMBERSHIP")
#undef IPV6_DROP_MEMBERSHIP
#pragma push_macro("IPV6_ROUTER_ALERT")
#undef IPV6_ROUTER_ALERT
#pragma push_macro("IPV6_MTU_DISCOVER")
#undef IPV6_MTU_DISCOVER
#pragma push_macro("IPV6_MTU")
#undef IPV6_MTU
#pragma push_macro("IPV6_RECVERR")
#undef IPV6_RECVERR
#pragma push_macro("IPV6_V6ONLY")
#undef IPV6_V6ONLY
#pragma push_macro("IPV6_JOIN_ANYCAST")
#undef IPV6_JOIN_ANYCAST
#pragma push_macro("IPV6_LEAVE_ANYCAST")
#undef IPV6_LEAVE_ANYCAST
#pragma push_macro("IPV6_MULTICAST_ALL")
#undef IPV6_MULTICAST_ALL
#pragma push_macro("IPV6_ROUTER_ALERT_ISOLATE")
#undef IPV6_ROUTER_ALERT_ISOLATE
#pragma push_macro("IPV6_RECVERR_RFC4884")
#undef IPV6_RECVERR_RFC4884
#pragma push_macro("IPV6_FLOWLABEL_MGR")
#undef IPV6_FLOWLABEL_MGR
#pragma push_macro("IPV6_FLOWINFO_SEND")
#undef IPV6_FLOWINFO_SEND
#pragma push_macro("IPV6_IPSEC_POLICY")
#undef IPV6_IPSEC_POLICY
#pragma push_macro("IPV6_XFRM_POLICY")
#undef IPV6_XFRM_POLICY
#pragma push_macro("IPV6_HDRINCL")
#undef IPV6_HDRINCL
#pragma push_macro("IPV6_RECVPKTINFO")
#undef IPV6_RECVPKTINFO
#pragma push_macro("IPV6_PKTINFO")
#undef IPV6_PKTINFO
#pragma push_macro("IPV6_RECVHOPLIMIT")
#undef IPV6_RECVHOPLIMIT
#pragma push_macro("IPV6_HOPLIMIT")
#undef IPV6_HOPLIMIT
#pragma push_macro("IPV6_RECVHOPOPTS")
#undef IPV6_RECVHOPOPTS
#pragma push_macro("IPV6_HOPOPTS")
#undef IPV6_HOPOPTS
#pragma push_macro("IPV6_RTHDRDSTOPTS")
#undef IPV6_RTHDRDSTOPTS
#pragma push_macro("IPV6_RECVRTHDR")
#undef IPV6_RECVRTHDR
#pragma push_macro("IPV6_RTHDR")
#undef IPV6_RTHDR
#pragma push_macro("IPV6_RECVDSTOPTS")
#undef IPV6_RECVDSTOPTS
#pragma push_macro("IPV6_DSTOPTS")
#undef IPV6_DSTOPTS
#pragma push_macro("IPV6_RECVPATHMTU")
#undef IPV6_RECVPATHMTU
#pragma push_macro("IPV6_PATHMTU")
#undef IPV6_PATHMTU
#pragma push_macro("IPV6_DONTFRAG")
#undef IPV6_DONTFRAG
#pragma push_macro("IPV6_RECVTCLASS")
#undef IPV6_RECVTCLASS
#pragma push_macro("IPV6_TCLASS")
#undef IPV6_TCLASS
#pragma push_macro("IPV6_AUTOFLOWLABEL")
#undef IPV6_AUTOFLOWLABEL
#pragma push_macro("IPV6_ADDR_PREFERENCES")
#undef IPV6_ADDR_PREFERENCES
#pragma push_macro("IPV6_MINHOPCOUNT")
#undef IPV6_MINHOPCOUNT
#pragma push_macro("IPV6_ORIGDSTADDR")
#undef IPV6_ORIGDSTADDR
#pragma push_macro("IPV6_RECVORIGDSTADDR")
#undef IPV6_RECVORIGDSTADDR
#pragma push_macro("IPV6_TRANSPARENT")
#undef IPV6_TRANSPARENT
#pragma push_macro("IPV6_UNICAST_IF")
#undef IPV6_UNICAST_IF
#pragma push_macro("IPV6_RECVFRAGSIZE")
#undef IPV6_RECVFRAGSIZE
#pragma push_macro("IPV6_FREEBIND")
#undef IPV6_FREEBIND
#pragma push_macro("IPV6_PMTUDISC_DONT")
#undef IPV6_PMTUDISC_DONT
#pragma push_macro("IPV6_PMTUDISC_WANT")
#undef IPV6_PMTUDISC_WANT
#pragma push_macro("IPV6_PMTUDISC_DO")
#undef IPV6_PMTUDISC_DO
#pragma push_macro("IPV6_PMTUDISC_PROBE")
#undef IPV6_PMTUDISC_PROBE
#pragma push_macro("IPV6_PMTUDISC_INTERFACE")
#undef IPV6_PMTUDISC_INTERFACE
#pragma push_macro("IPV6_PMTUDISC_OMIT")
#undef IPV6_PMTUDISC_OMIT
#pragma push_macro("IPV6_PREFER_SRC_TMP")
#undef IPV6_PREFER_SRC_TMP
#pragma push_macro("IPV6_PREFER_SRC_PUBLIC")
#undef IPV6_PREFER_SRC_PUBLIC
#pragma push_macro("IPV6_PREFER_SRC_COA")
#undef IPV6_PREFER_SRC_COA
#pragma push_macro("IPV6_PREFER_SRC_CGA")
#undef IPV6_PREFER_SRC_CGA
#pragma push_macro("IPV6_PREFER_SRC_PUBTMP_DEFAULT")
#undef IPV6_PREFER_SRC_PUBTMP_DEFAULT
#pragma push_macro("IPV6_PREFER_SRC_HOME")
#undef IPV6_PREFER_SRC_HOME
#pragma push_macro("IPV6_PREFER_SRC_NONCGA")
#undef IPV6_PREFER_SRC_NONCGA
#pragma push_macro("IPV6_FL_A_GET")
#undef IPV6_FL_A_GET
#pragma push_macro("IPV6_FL_A_PUT")
#undef IPV6_FL_A_PUT
#pragma push_macro("IPV6_FL_A_RENEW")
#undef IPV6_FL_A_RENEW
#pragma push_macro("IPV6_FL_S_NONE")
#undef IPV6_FL_S_NONE
#pragma push_macro("IPV6_FL_S_EXCL")
#undef IPV6_FL_S_EXCL
#pragma push_macro("IPV6_FL_S_PROCESS")
#undef IPV6_FL_S_PROCESS
#pragma push_macro("IPV6_FL_S_USER")
#undef IPV6_FL_S_USER
#pragma push_macro("IPV6_FL_S_ANY")
#undef IPV6_FL_S_ANY
#pragma push_macro("IPV6_FL_F_CREATE")
#undef IPV6_FL_F_CREATE
#pragma push_macro("IPV6_FL_F_EXCL")
#undef IPV6_FL_F_EXCL
#pragma push_macro("IPV6_FL_F_REFLECT")
#undef IPV6_FL_F_REFLECT
#pragma push_macro("IPV6_FL_F_REMOTE")
#undef IPV6_FL_F_REMOTE
#pragma push_macro("IPV6_FLOWINFO_FLOWLABEL")
#undef IPV6_FLOWINFO_FLOWLABEL
#pragma push_macro("IPV6_FLOWINFO_PRIORITY")
#undef IPV6_FLOWINFO_PRIORITY
#pragma push_macro("IPPROTO_HOPOPTS")
#undef IPPROTO_HOPOPTS
#pragma push_macro("IPPROTO_ROUTING")
#undef IPPROTO_ROUTING
#pragma push_macro("IPPROTO_FRAGMENT")
#undef IPPROTO_FRAGMENT
#pragma push_macro("IPPROTO_ICMPV6")
#undef IPPROTO_ICMPV6
#pragma push_macro("IPPROTO_NONE")
#undef IPPROTO_NONE
#pragma push_macro("IPPROTO_DSTOPTS")
#undef IPPROTO_DSTOPTS
#pragma push_macro("IPPROTO_MH")
#undef IPPROTO_MH
#pragma push_macro("SOL_IP")
#undef SOL_IP
#pragma push_macro("SOL_IPV6")
#undef SOL_IPV6
#pragma push_macro("SOL_ICMPV6")
#undef SOL_ICMPV6
#pragma push_macro("SIOCDIFADDR")
#undef SIOCDIFADDR
namespace orvek {
#endif

/* Option names of level SOL_IPV6. */
enum {
    // The values are part of the binary interface: programs are built with them, so a number may
    // not be changed or reused. In C++ each name needs a push and undef above and a pop at the
    // end; were the macro left visible, this line would read 1 = 1 and fail to compile. Plain C
    // has no such shield, which is why the C library headers must come after this one.
    IPV6_ADDRFORM = 1,
    // The names with 2292 are the older form of the advanced socket API. They have numbers of
    // their own, because a name is also a control message type: packet information is 2 in the old
    // form and 50 in the new one, and the number alone tells a reader which was asked for.
    IPV6_2292PKTINFO = 2,
    IPV6_2292HOPOPTS = 3,
    IPV6_2292DSTOPTS = 4,
    IPV6_2292RTHDR = 5,
    IPV6_2292PKTOPTIONS = 6,
    IPV6_CHECKSUM = 7,
    IPV6_2292HOPLIMIT = 8,
    IPV6_NEXTHOP = 9,
    IPV6_AUTHHDR = 10,
    IPV6_FLOWINFO = 11,
    // Stored in the signed 16-bit uc_hops, where -1 leaves the limit to the route. The option runs
    // without the socket lock, so a reader must load the field once and use that copy. The jump
    // from 11 to 16 shows why each value is written out: a name added without one would silently
    // take its predecessor's value plus one.
    IPV6_UNICAST_HOPS = 16,
    IPV6_MULTICAST_IF = 17,
    // mc_hops is an unsigned byte, so unlike the unicast limit it cannot hold -1 as a marker.
    IPV6_MULTICAST_HOPS = 18,
    IPV6_MULTICAST_LOOP = 19,
    IPV6_ADD_MEMBERSHIP = 20,
    IPV6_DROP_MEMBERSHIP = 21,
    // The argument is a selector with a sign rule, as ip6_ra_control takes it: 0 and above joins
    // the chain, and a negative value leaves it. Zero is therefore a join and not a way to switch
    // the option off.
    IPV6_ROUTER_ALERT = 22,
    IPV6_MTU_DISCOVER = 23,
    // Held in frag_limit, where 0 means no limit of the socket's own, so the path MTU applies.
    IPV6_MTU = 24,
    IPV6_RECVERR = 25,
    IPV6_V6ONLY = 26,
    IPV6_JOIN_ANYCAST = 27,
    IPV6_LEAVE_ANYCAST = 28,
    IPV6_MULTICAST_ALL = 29,
    IPV6_ROUTER_ALERT_ISOLATE = 30,
    // Has its own bit in opt_flags (0x0002), apart from the one for wanting errors at all
    // (0x8000), so changing one must leave the other as it was.
    IPV6_RECVERR_RFC4884 = 31,
    // One option covers get, put and renew; flr_action in the request record selects which.
    IPV6_FLOWLABEL_MGR = 32,
    IPV6_FLOWINFO_SEND = 33,
    IPV6_IPSEC_POLICY = 34,
    IPV6_XFRM_POLICY = 35,
    IPV6_HDRINCL = 36,
    // From here most receive switches and the items they deliver are neighbours: 49 turns packet
    // information on and 50 is the item itself, and likewise 51 and 52, 53 and 54, 56 and 57. 55
    // has no switch of its own.
    IPV6_RECVPKTINFO = 49,
    IPV6_PKTINFO = 50,
    IPV6_RECVHOPLIMIT = 51,
    IPV6_HOPLIMIT = 52,
    IPV6_RECVHOPOPTS = 53,
    IPV6_HOPOPTS = 54,
    IPV6_RTHDRDSTOPTS = 55,
    IPV6_RECVRTHDR = 56,
    IPV6_RTHDR = 57,
    IPV6_RECVDSTOPTS = 58,
    IPV6_DSTOPTS = 59,
    IPV6_RECVPATHMTU = 60,
    IPV6_PATHMTU = 61,
    IPV6_DONTFRAG = 62,
    IPV6_RECVTCLASS = 66,
    IPV6_TCLASS = 67,
    IPV6_AUTOFLOWLABEL = 70,
    IPV6_ADDR_PREFERENCES = 72,
    // The first non-zero value also turns on ip6_min_hopcount for the whole system. Setting the
    // socket back to 0 does not turn that key off again.
    IPV6_MINHOPCOUNT = 73,
    // Shares 74 with the next name: the same number switches delivery on and marks the delivered
    // control message. A switch statement can have a case for only one of the two, since duplicate
    // case values do not compile.
    IPV6_ORIGDSTADDR = 74,
    IPV6_RECVORIGDSTADDR = 74,
    // This and IPV6_FREEBIND have their flags in the inet part of the socket, not in opt_flags.
    // Either flag alone is enough for ipv6_can_nonlocal_bind.
    IPV6_TRANSPARENT = 75,
    IPV6_UNICAST_IF = 76,
    IPV6_RECVFRAGSIZE = 77,
    IPV6_FREEBIND = 78,
};

/* Path-MTU discovery modes of IPV6_MTU_DISCOVER. */
enum {
    // The modes are consecutive numbers, not bits, and are kept in the three-bit field of
    // opt_flags at shift 10. Mode 5 is stored as 0x1400. The field has room up to 7; a value of 8
    // would become 0x2000, which is the flow label reflection bit, so a range check has to come
    // before the shift.
    IPV6_PMTUDISC_DONT = 0,
    IPV6_PMTUDISC_WANT = 1,
    IPV6_PMTUDISC_DO = 2,
    IPV6_PMTUDISC_PROBE = 3,
    IPV6_PMTUDISC_INTERFACE = 4,
    IPV6_PMTUDISC_OMIT = 5,
};

/* IPV6_ADDR_PREFERENCES flags. */
enum {
    // The first three values equal the IPV6_SRC_PREF bits and can be stored by a plain shift of 6,
    // so 4 becomes 0x100 in opt_flags. ipv6_src_prefs shifts them back.
    IPV6_PREFER_SRC_TMP = 1,
    IPV6_PREFER_SRC_PUBLIC = 2,
    IPV6_PREFER_SRC_COA = 4,
    IPV6_PREFER_SRC_CGA = 8,
    // Not a storable bit: shifted by 6 it would be 0x4000, the bit for sending flow information.
    // This flag and those after it have to be translated into the three stored bits, never shifted
    // in directly.
    IPV6_PREFER_SRC_PUBTMP_DEFAULT = 0x100,
    IPV6_PREFER_SRC_HOME = 0x400,
    IPV6_PREFER_SRC_NONCGA = 0x800,
};

/* IPV6_FLOWLABEL_MGR actions, share modes and flags, and the masks of a
   flow-information word (network order on the wire). */
enum {
    // This enum mixes several sets, so equal values are normal: 1 is a put, an exclusive share or
    // the create flag, depending on the request field it stands in.
    IPV6_FL_A_GET = 0,
    IPV6_FL_A_PUT = 1,
    IPV6_FL_A_RENEW = 2,
    IPV6_FL_S_NONE = 0,
    IPV6_FL_S_EXCL = 1,
    // The share mode also tells which member of the fl_owner union is valid: pid for this mode,
    // uid for the next. Code must look at fl_share before it reads the owner.
    IPV6_FL_S_PROCESS = 2,
    IPV6_FL_S_USER = 3,
    // The largest value an unsigned char share field can hold; it is a mode of its own and not a
    // mask of the others.
    IPV6_FL_S_ANY = 255,
    // Unlike the share modes, the flags are single bits and combine: create with exclusive is 3,
    // which as a share mode would mean per user.
    IPV6_FL_F_CREATE = 1,
    IPV6_FL_F_EXCL = 2,
    IPV6_FL_F_REFLECT = 4,
    IPV6_FL_F_REMOTE = 8,
    // Both masks are in host order and must be converted before they are applied to a be32. In the
    // host-order word 0x0b812345 this one gives the label 0x12345, and the next gives 0x0b800000,
    // which is traffic class 0xb8 after a shift of 20.
    IPV6_FLOWINFO_FLOWLABEL = 0xfffff,
    IPV6_FLOWINFO_PRIORITY = 0xff00000,
    IPPROTO_HOPOPTS = 0,
    IPPROTO_ROUTING = 43,
};

/* IPv6 extension-header protocol numbers, the IP socket levels and the
   address-deletion ioctl of AF_INET6 sockets. */
enum {
    IPPROTO_FRAGMENT = 44,
    IPPROTO_ICMPV6 = 58,
    // Says that nothing follows the header that carries it, so a walk along the header chain ends
    // here.
    IPPROTO_NONE = 59,
    IPPROTO_DSTOPTS = 60,
    IPPROTO_MH = 135,
    // The same number as IPPROTO_HOPOPTS, so a bare 0 means a socket level or a header type only
    // by where it is used.
    SOL_IP = 0,
    SOL_IPV6 = 41,
    SOL_ICMPV6 = 58,
    SIOCDIFADDR = 0x8936,
};

/* IPV6_FLOWLABEL_MGR (32 bytes): the destination, the label in network
   order, action, share, flags, expiry and linger in seconds; a get may
   append control messages giving the label's extension headers. */
struct in6_flowlabel_req {
    // Raw bytes instead of in6_addr, because this header includes nothing and must also compile as
    // C.
    unsigned char flr_dst[16];
    unsigned int flr_label;
    unsigned char flr_action;
    unsigned char flr_share;
    unsigned short flr_flags;
    // Both times are 16-bit seconds, so a request can ask for at most 65535, a little over 18
    // hours. The label itself keeps its linger time in ticks, so the units must be converted on
    // the way in and out.
    unsigned short flr_expires;
    unsigned short flr_linger;
    // Fills the record from 28 to 32 bytes. Control messages appended to a get begin after it, so
    // removing it would move them as well as break the size check.
    unsigned int __flr_pad;
};

#ifdef __cplusplus
// Only C++ builds check the size; a C program relies on the same field types giving the same
// layout.
static_assert(sizeof(in6_flowlabel_req) == 32);
}  // namespace orvek
#pragma pop_macro("SIOCDIFADDR")
#pragma pop_macro("SOL_ICMPV6")
#pragma pop_macro("SOL_IPV6")
#pragma pop_macro("SOL_IP")
#pragma pop_macro("IPPROTO_MH")
#pragma pop_macro("IPPROTO_DSTOPTS")
#pragma pop_macro("IPPROTO_NONE")
#pragma pop_macro("IPPROTO_ICMPV6")
#pragma pop_macro("IPPROTO_FRAGMENT")
#pragma pop_macro("IPPROTO_ROUTING")
#pragma pop_macro("IPPROTO_HOPOPTS")
#pragma pop_macro("IPV6_FLOWINFO_PRIORITY")
#pragma pop_macro("IPV6_FLOWINFO_FLOWLABEL")
#pragma pop_macro("IPV6_FL_F_REMOTE")
#pragma pop_macro("IPV6_FL_F_REFLECT")
#pragma pop_macro("IPV6_FL_F_EXCL")
#pragma pop_macro("IPV6_FL_F_CREATE")
#pragma pop_macro("IPV6_FL_S_ANY")
#pragma pop_macro("IPV6_FL_S_USER")
#pragma pop_macro("IPV6_FL_S_PROCESS")
#pragma pop_macro("IPV6_FL_S_EXCL")
#pragma pop_macro("IPV6_FL_S_NONE")
#pragma pop_macro("IPV6_FL_A_RENEW")
#pragma pop_macro("IPV6_FL_A_PUT")
#pragma pop_macro("IPV6_FL_A_GET")
#pragma pop_macro("IPV6_PREFER_SRC_NONCGA")
#pragma pop_macro("IPV6_PREFER_SRC_HOME")
#pragma pop_macro("IPV6_PREFER_SRC_PUBTMP_DEFAULT")
#pragma pop_macro("IPV6_PREFER_SRC_CGA")
#pragma pop_macro("IPV6_PREFER_SRC_COA")
#pragma pop_macro("IPV6_PREFER_SRC_PUBLIC")
#pragma pop_macro("IPV6_PREFER_SRC_TMP")
#pragma pop_macro("IPV6_PMTUDISC_OMIT")
#pragma pop_macro("IPV6_PMTUDISC_INTERFACE")
#pragma pop_macro("IPV6_PMTUDISC_PROBE")
#pragma pop_macro("IPV6_PMTUDISC_DO")
#pragma pop_macro("IPV6_PMTUDISC_WANT")
#pragma pop_macro("IPV6_PMTUDISC_DONT")
#pragma pop_macro("IPV6_FREEBIND")
#pragma pop_macro("IPV6_RECVFRAGSIZE")
#pragma pop_macro("IPV6_UNICAST_IF")
#pragma pop_macro("IPV6_TRANSPARENT")
#pragma pop_macro("IPV6_RECVORIGDSTADDR")
#pragma pop_macro("IPV6_ORIGDSTADDR")
#pragma pop_macro("IPV6_MINHOPCOUNT")
#pragma pop_macro("IPV6_ADDR_PREFERENCES")
#pragma pop_macro("IPV6_AUTOFLOWLABEL")
#pragma pop_macro("IPV6_TCLASS")
#pragma pop_macro("IPV6_RECVTCLASS")
#pragma pop_macro("IPV6_DONTFRAG")
#pragma pop_macro("IPV6_PATHMTU")
#pragma pop_macro("IPV6_RECVPATHMTU")
#pragma pop_macro("IPV6_DSTOPTS")
#pragma pop_macro("IPV6_RECVDSTOPTS")
#pragma pop_macro("IPV6_RTHDR")
#pragma pop_macro("IPV6_RECVRTHDR")
#pragma pop_macro("IPV6_RTHDRDSTOPTS")
#pragma pop_macro("IPV6_HOPOPTS")
#pragma pop_macro("IPV6_RECVHOPOPTS")
#pragma pop_macro("IPV6_HOPLIMIT")
#pragma pop_macro("IPV6_RECVHOPLIMIT")
#pragma pop_macro("IPV6_PKTINFO")
#pragma pop_macro("IPV6_RECVPKTINFO")
#pragma pop_macro("IPV6_HDRINCL")
#pragma pop_macro("IPV6_XFRM_POLICY")
#pragma pop_macro("IPV6_IPSEC_POLICY")
#pragma pop_macro("IPV6_FLOWINFO_SEND")
#pragma pop_macro("IPV6_FLOWLABEL_MGR")
#pragma pop_macro("IPV6_RECVERR_RFC4884")
#pragma pop_macro("IPV6_ROUTER_ALERT_ISOLATE")
#pragma pop_macro("IPV6_MULTICAST_ALL")
#pragma pop_macro("IPV6_LEAVE_ANYCAST")
#pragma pop_macro("IPV6_JOIN_ANYCAST")
#pragma pop_macro("IPV6_V6ONLY")
#pragma pop_macro("IPV6_RECVERR")
#pragma pop_macro("IPV6_MTU")
#pragma pop_macro("IPV6_MTU_DISCOVER")
#pragma pop_macro("IPV6_ROUTER_ALERT")
#pragma pop_macro("IPV6_DROP_MEMBERSHIP")
#pragma pop_macro("IPV6_ADD_MEMBERSHIP")
#pragma pop_macro("IPV6_MULTICAST_LOOP")
#pragma pop_macro("IPV6_MULTICAST_HOPS")
#pragma pop_macro("IPV6_MULTICAST_IF")
#pragma pop_macro("IPV6_UNICAST_HOPS")
#pragma pop_macro("IPV6_FLOWINFO")
#pragma pop_macro("IPV6_AUTHHDR")
#pragma pop_macro("IPV6_NEXTHOP")
#pragma pop_macro("IPV6_2292HOPLIMIT")
#pragma pop_macro("IPV6_CHECKSUM")
#pragma pop_macro("IPV6_2292PKTOPTIONS")
#pragma pop_macro("IPV6_2292RTHDR")
#pragma pop_macro("IPV6_2292DSTOPTS")
#pragma pop_macro("IPV6_2292HOPOPTS")
#pragma pop_macro("IPV6_2292PKTINFO")
#pragma pop_macro("IPV6_ADDRFORM")
#endif
