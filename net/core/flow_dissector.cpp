// The flow dissector: a walk over the headers of a packet that fills the key
// records a template asks for. The walk alternates between two steps, the
// protocol loop (on a 16-bit Ethernet type) and the IP-protocol step (on the
// 8-bit protocol after an IP or extension header); each return to one of
// them counts a header, and the sixteenth ends the walk successfully, so
// that a packet of nested tunnels cannot keep it busy.
//
// Headers are read in place when the given length covers them and copied
// out of the buffer to the stack otherwise; a header that lies beyond both
// ends the walk as malformed. The walk takes no locks.
#include <orvek/arp.h>
#include <orvek/bpf.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/dsa.h>
#include <orvek/dst_metadata.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/flow.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/gre.h>
#include <orvek/if_vlan.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/siphash.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

// Each template maps key ids to offsets in a caller's structure. init_default_flow_dissectors must
// have filled them before a walk uses one, because the walk writes the control and basic records
// without asking whether the template has them.
flow_dissector flow_keys_dissector;
flow_dissector flow_keys_dissector_symmetric;
flow_dissector flow_keys_basic_dissector;

// Turns a key table into a bit mask of wanted ids and an offset per id. An entry with id 3 and
// offset 16, for example, sets bit 3 of used_keys and stores 16 in offset[3]. The order of the
// entries does not matter.
void skb_flow_dissector_init(flow_dissector* d, const flow_dissector_key* key, unsigned int key_count)
{
    memset(d, 0, sizeof(*d));
    for (unsigned i = 0; i < key_count; i++, key++) {
        // The templates are fixed tables: a bad one is a programming error.
        BUG_ON(key->offset > 0xffff);
        // This has to precede the two lines below, which use the id as a bit number and as an
        // array index.
        BUG_ON(key->key_id >= FLOW_DISSECTOR_KEY_MAX);
        // An id listed twice would silently lose its first offset. The check works because the
        // memset cleared used_keys beforehand.
        BUG_ON(dissector_uses_key(d, key->key_id));
        d->used_keys |= u64(1) << key->key_id;
        d->offset[key->key_id] = u16(key->offset);
    }
    // Both records are mandatory: __skb_flow_dissect fetches them unconditionally, and the
    // protocol handlers write control->flags without testing for the key.
    BUG_ON(!dissector_uses_key(d, FLOW_DISSECTOR_KEY_CONTROL));
    BUG_ON(!dissector_uses_key(d, FLOW_DISSECTOR_KEY_BASIC));
}

namespace {

// Ethernet types in host order, like fd_walk::proto which they are matched against. P_PPTP is the
// exception in use: it is compared only with the protocol field of a GRE header and has no case in
// fd_protocol.
constexpr u16 P_PPP_SES = 0x8864;
constexpr u16 P_TIPC = 0x88CA;
constexpr u16 P_BATMAN = 0x4305;
constexpr u16 P_PRP = 0x88FB;
constexpr u16 P_HSR = 0x892F;
constexpr u16 P_1588 = 0x88F7;
constexpr u16 P_FCOE = 0x8906;
constexpr u16 P_CFM = 0x8902;
constexpr u16 P_PPTP = 0x880B;

// The number of counted returns that still continue the walk. The first call of fd_protocol and
// the step from an IP header to its transport are not counted, so plain IPv4 with TCP uses none
// and IPv4 in IPv4 uses one.
constexpr int FLOW_MAX_HDRS = 15;
constexpr int FCOE_HEADER_LEN = 38;
constexpr int PTP_HEADER_LEN = 34;

// len bytes at offset from data: in place when hlen covers them, else copied
// from the buffer into buf; null when neither holds them.
const u8* fd_header(const sk_buff* skb, int offset, int len, const void* data, int hlen, void* buf)
{
    // Offsets can be the sum of a caller's offset and lengths taken from the packet, so a negative
    // one is refused before it can point in front of data.
    if (offset < 0)
        return nullptr;
    // The sum is formed in 64 bits so that a large offset cannot wrap to a small value and pass
    // the test. With hlen 54, a 20-byte header at offset 34 is read in place, and one at 35 is
    // not.
    if (s64(offset) + len <= hlen)
        return static_cast<const u8*>(data) + offset;
    // Without a buffer, hlen is the hard limit. With one, the bytes may lie beyond the linear part
    // and are gathered into buf, so the returned pointer is valid only as long as the caller's buf
    // is.
    if (!skb || skb_copy_bits(skb, offset, buf, len))
        return nullptr;
    return static_cast<const u8*>(buf);
}

// What follows a step: the protocol loop again, the IP-protocol step again
// (both counted as a header), the IP-protocol step after an IP header, or
// the end of the walk.
enum class fd_next { proto, ip_proto, transport, good, bad };

// The state that the handlers share. A handler reads its header at nhoff, fills the keys the
// template wants, moves nhoff past what it consumed, and sets proto or ip_proto for the step it
// names in its return value. A handler that runs again for an inner header overwrites the keys of
// the outer one.
struct fd_walk {
    const sk_buff* skb;
    flow_dissector* d;
    void* target;
    const void* data;
    int hlen;
    unsigned flags;
    // Offset from data of the next header to look at. It may run past the end of the packet, since
    // lengths are added without a check; the next read through header() then fails, and the final
    // thoff is capped.
    int nhoff;
    // Host order. It keeps the type of the latest network header through the IP-protocol step,
    // where it tells IPv6 extension headers from the same numbers under IPv4.
    u16 proto;
    u8 ip_proto;
    // Points into the caller's target. The walk only ORs bits into its flags and never clears
    // them, so the caller has to hand in a zeroed record, as skb_flow_hash does.
    flow_dissector_key_control* control;
    // Counted over the whole walk and not reset by a tunnel, so the third and later tags fill
    // neither VLAN key.
    int vlans;        // tags seen so far
    int mpls_entries; // label stack entries seen so far
    bool after_eli;   // the last label was the entropy-label indicator
    int hdrs;

    bool uses(flow_dissector_key_id id) const { return dissector_uses_key(d, id); }
    // The result is a place inside target and carries meaning only for a key the template has,
    // which is why the callers test uses() first; control and basic are the exceptions because
    // every template must have them.
    template <typename T>
    T* key(flow_dissector_key_id id) const
    {
        return static_cast<T*>(skb_flow_dissector_target(d, id, target));
    }
    const u8* header(int offset, int len, void* buf) const { return fd_header(skb, offset, len, data, hlen, buf); }
};

// Handles the fixed part of the header and steps over the options unread. Addresses are stored
// before the fragment test, so fragments without a transport header can still be told apart by
// address.
fd_next fd_ipv4(fd_walk& w)
{
    u8 buf[20];
    const u8* iph = w.header(w.nhoff, 20, buf);
    // The low four bits count 32-bit words: 5 is the bare 20 bytes, 6 is 24 bytes with options. A
    // value under 5 would put the next header inside this one.
    if (!iph || (iph[0] & 15) < 5)
        return fd_next::bad;
    // iph stays usable after this, because it was resolved from the old offset.
    w.nhoff += (iph[0] & 15) * 4;
    w.ip_proto = iph[9];
    if (w.uses(FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
        auto* a = w.key<flow_dissector_key_ipv4_addrs>(FLOW_DISSECTOR_KEY_IPV4_ADDRS);
        memcpy(&a->src, iph + 12, 4);
        memcpy(&a->dst, iph + 16, 4);
        // The address type names the last address key written, so for a tunnel whose inner header
        // is read it describes the inner addresses. The hash code picks its branch and length by
        // it.
        w.control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    }
    if (w.uses(FLOW_DISSECTOR_KEY_IP)) {
        auto* k = w.key<flow_dissector_key_ip>(FLOW_DISSECTOR_KEY_IP);
        k->tos = iph[1];
        k->ttl = iph[8];
    }
    u16 frag = get_unaligned_be16(iph + 6);
    // The mask takes the more-fragments bit and the 13-bit offset but leaves out don't-fragment.
    // 0x4000 is therefore a whole packet, 0x2000 a first fragment, and 0x00b9 a later one starting
    // at byte 185 * 8 = 1480.
    if (frag & 0x3fff) {
        w.control->flags |= FLOW_DIS_IS_FRAGMENT;
        // A later fragment holds payload where the transport header would be, so the walk ends
        // here and no ports are read from it.
        if (frag & 0x1fff)
            return fd_next::good;
        w.control->flags |= FLOW_DIS_FIRST_FRAG;
        if (!(w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
            return fd_next::good;
    }
    return fd_next::transport;
}

// Reads the fixed 40 bytes only. Extension headers are left to fd_ip_protocol, which sees their
// numbers in ip_proto just as it sees a transport protocol.
fd_next fd_ipv6(fd_walk& w)
{
    u8 buf[40];
    const u8* iph = w.header(w.nhoff, 40, buf);
    if (!iph)
        return fd_next::bad;
    w.ip_proto = iph[6];
    w.nhoff += 40;
    if (w.uses(FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
        auto* a = w.key<flow_dissector_key_ipv6_addrs>(FLOW_DISSECTOR_KEY_IPV6_ADDRS);
        memcpy(&a->src, iph + 8, 16);
        memcpy(&a->dst, iph + 24, 16);
        w.control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
    u32 label = get_unaligned_be32(iph) & 0xfffff;
    // A zero label means that the sender set none, so it neither fills the key nor ends the walk.
    if (label) {
        if (w.uses(FLOW_DISSECTOR_KEY_FLOW_LABEL))
            w.key<flow_dissector_key_tags>(FLOW_DISSECTOR_KEY_FLOW_LABEL)->flow_label = label;
        // The label already identifies the flow, so the ports are not needed. This return comes
        // before the IP key is filled, and ip_proto may still name an extension header.
        if (w.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)
            return fd_next::good;
    }
    if (w.uses(FLOW_DISSECTOR_KEY_IP)) {
        auto* k = w.key<flow_dissector_key_ip>(FLOW_DISSECTOR_KEY_IP);
        // The traffic class straddles the first two bytes, after the 4-bit version. With class
        // 0xb8 they read 0x6b80; shifted by 4 that is 0x6b8, and the cast drops the version to
        // leave 0xb8.
        k->tos = u8(get_unaligned_be16(iph) >> 4);
        k->ttl = iph[7];
    }
    return fd_next::transport;
}

// Takes one tag per call, either from the buffer's metadata or from the packet, and hands the
// protocol behind it back to the loop. Stacked tags come back here through fd_protocol, each
// counting as a header.
fd_next fd_vlan(fd_walk& w)
{
    // Saved first, because proto is replaced at the end while the key has to report the type that
    // announced this tag.
    u16 tpid = w.proto;
    u16 tci;
    u16 inner;
    // Only the first tag can come from the metadata. It occupies no bytes in the packet, so nhoff
    // stays put in this branch and moves by 4 in the other.
    if (w.vlans == 0 && w.skb && w.skb->vlan_all) {
        // The hardware took the first tag off; the buffer's protocol is the
        // one behind it.
        tci = w.skb->vlan_tci;
        inner = be16_to_cpu(w.skb->protocol);
    } else {
        u8 buf[4];
        const u8* h = w.header(w.nhoff, 4, buf);
        if (!h)
            return fd_next::bad;
        tci = get_unaligned_be16(h);
        inner = get_unaligned_be16(h + 2);
        w.nhoff += 4;
    }
    // The first tag goes to the VLAN key and the second to CVLAN. FLOW_DISSECTOR_KEY_MAX serves as
    // "no key" and must be excluded before uses() is asked.
    flow_dissector_key_id id = w.vlans == 0 ? FLOW_DISSECTOR_KEY_VLAN
                               : w.vlans == 1 ? FLOW_DISSECTOR_KEY_CVLAN
                                              : FLOW_DISSECTOR_KEY_MAX;
    w.vlans++;
    // Counts tags up to the first encapsulation only; __skb_flow_dissect zeroes the counter before
    // the walk starts.
    if (w.uses(FLOW_DISSECTOR_KEY_NUM_OF_VLANS) && !(w.control->flags & FLOW_DIS_ENCAPSULATION))
        w.key<flow_dissector_key_num_of_vlans>(FLOW_DISSECTOR_KEY_NUM_OF_VLANS)->num_of_vlans++;
    if (id != FLOW_DISSECTOR_KEY_MAX && w.uses(id)) {
        auto* k = w.key<flow_dissector_key_vlan>(id);
        // The tag control word splits into a 12-bit id and a 3-bit priority. 0x6064 gives id 100
        // and priority 3; bit 12 is not recorded.
        k->vlan_id = tci & 0xfff;
        k->vlan_priority = (tci >> 13) & 7;
        k->vlan_tpid = cpu_to_be16(tpid);
        k->vlan_eth_type = cpu_to_be16(inner);
    }
    w.proto = inner;
    return fd_next::proto;
}

// Consumes the 6-byte PPPoE header together with the 2-byte PPP protocol behind it. IP and MPLS
// payloads go on in the protocol loop; any other valid PPP protocol ends the walk successfully
// with proto still naming the PPPoE session type.
fd_next fd_pppoe(fd_walk& w)
{
    u8 buf[8];
    const u8* h = w.header(w.nhoff, 8, buf);
    // Version 1 and type 1 share the first byte, and code 0 marks session data. Anything else has
    // no PPP protocol field to rely on.
    if (!h || h[0] != 0x11 || h[1] != 0)
        return fd_next::bad;
    u16 ppp = get_unaligned_be16(h + 6);
    w.nhoff += 8;
    fd_next next = fd_next::proto;
    switch (ppp) {
    case 0x0021: w.proto = ETH_P_IP; break;
    case 0x0057: w.proto = ETH_P_IPV6; break;
    case 0x0281: w.proto = ETH_P_MPLS_UC; break;
    case 0x0283: w.proto = ETH_P_MPLS_MC; break;
    default:
        // A valid PPP protocol number is odd with bit 8 clear.
        if (!(ppp & 0x0001) || (ppp & 0x0100))
            return fd_next::bad;
        next = fd_next::good;
    }
    if (w.uses(FLOW_DISSECTOR_KEY_PPPOE)) {
        auto* k = w.key<flow_dissector_key_pppoe>(FLOW_DISSECTOR_KEY_PPPOE);
        memcpy(&k->session_id, h + 2, 2);
        k->ppp_proto = cpu_to_be16(ppp);
        k->type = cpu_to_be16(P_PPP_SES);
    }
    return next;
}

// Reads one label stack entry per call. proto is left alone, so returning to the protocol loop
// leads back here for the next entry, until the bottom of the stack. What follows the stack is not
// parsed, since MPLS does not say what it carries.
fd_next fd_mpls(fd_walk& w)
{
    if (!w.uses(FLOW_DISSECTOR_KEY_MPLS_ENTROPY) && !w.uses(FLOW_DISSECTOR_KEY_MPLS))
        return fd_next::good;
    // mpls_entries indexes the array in the MPLS key, so this bound has to come before the write
    // below. A deeper stack ends the walk successfully with the entries found so far.
    if (w.mpls_entries >= int(FLOW_DIS_MPLS_MAX))
        return fd_next::good;
    u8 buf[4];
    const u8* h = w.header(w.nhoff, 4, buf);
    if (!h)
        return fd_next::bad;
    // An entry is 20 bits of label, 3 of traffic class, 1 bottom-of-stack bit and 8 of TTL.
    // 0x00064140 reads as label 100, class 0, bottom set, TTL 64.
    u32 entry = get_unaligned_be32(h);
    u32 label = entry >> 12;
    if (w.uses(FLOW_DISSECTOR_KEY_MPLS)) {
        auto* k = w.key<flow_dissector_key_mpls>(FLOW_DISSECTOR_KEY_MPLS);
        flow_dissector_mpls_lse& lse = k->ls[w.mpls_entries];
        lse.mpls_ttl = entry & 0xff;
        lse.mpls_bos = (entry >> 8) & 1;
        lse.mpls_tc = (entry >> 9) & 7;
        lse.mpls_label = label;
        // One bit per filled entry, so a reader can tell which array slots hold data.
        k->used_lses = u8(k->used_lses | (1u << w.mpls_entries));
    }
    // Tests the state left by the previous entry, so it must run before after_eli is updated. The
    // label stays in its upper 20 bits: after an entry with label 7, label 0x12345 gives the key
    // 0x12345000.
    if (w.after_eli && w.uses(FLOW_DISSECTOR_KEY_MPLS_ENTROPY))
        w.key<flow_dissector_key_keyid>(FLOW_DISSECTOR_KEY_MPLS_ENTROPY)->keyid = cpu_to_be32(entry & 0xfffff000);
    w.after_eli = label == 7;
    w.mpls_entries++;
    w.nhoff += 4;
    return (entry & 0x100) ? fd_next::good : fd_next::proto;
}

// Accepts only requests and replies that map IPv4 to Ethernet addresses; other contents fail the
// walk. Without the ARP key the contents are not checked at all and the walk ends successfully.
fd_next fd_arp(fd_walk& w)
{
    if (!w.uses(FLOW_DISSECTOR_KEY_ARP))
        return fd_next::good;
    u8 buf[8];
    const u8* h = w.header(w.nhoff, 8, buf);
    // The fixed sizes of 6 and 4 have to be confirmed here, because the 20 bytes read next are
    // split at offsets that hold only for them: sender hardware and IP address at 0 and 6, target
    // ones at 10 and 16.
    if (!h || get_unaligned_be16(h) != 1 || get_unaligned_be16(h + 2) != ETH_P_IP || h[4] != 6 || h[5] != 4)
        return fd_next::bad;
    u16 op = get_unaligned_be16(h + 6);
    if (op != 1 && op != 2)
        return fd_next::bad;
    u8 abuf[20];
    const u8* a = w.header(w.nhoff + 8, 20, abuf);
    if (!a)
        return fd_next::bad;
    auto* k = w.key<flow_dissector_key_arp>(FLOW_DISSECTOR_KEY_ARP);
    memcpy(k->sha, a, 6);
    memcpy(&k->sip, a + 6, 4);
    memcpy(k->tha, a + 10, 6);
    memcpy(&k->tip, a + 16, 4);
    // Fits in a byte, as only 1 and 2 get this far.
    k->op = u8(op);
    return fd_next::good;
}

fd_next fd_tipc(fd_walk& w)
{
    if (!w.uses(FLOW_DISSECTOR_KEY_TIPC))
        return fd_next::good;
    u8 buf[16];
    const u8* h = w.header(w.nhoff, 16, buf);
    if (!h)
        return fd_next::bad;
    auto* k = w.key<flow_dissector_key_tipc>(FLOW_DISSECTOR_KEY_TIPC);
    // A message with all the mask bits set in its first word gets a random key instead of the one
    // in its header, so such messages of one sender do not all hash to the same value.
    if ((get_unaligned_be32(h) & 0x0e080000) == 0x0e080000)
        k->key = be32(get_random_u32());
    else
        memcpy(&k->key, h + 12, 4);
    w.control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
    return fd_next::good;
}

// Dispatches on the Ethernet type. An unlisted type fails the walk, yet __skb_flow_dissect still
// reports it in n_proto, so a caller that ignores the result learns the protocol.
fd_next fd_protocol(fd_walk& w)
{
    switch (w.proto) {
    case ETH_P_IP: return fd_ipv4(w);
    case ETH_P_IPV6: return fd_ipv6(w);
    case ETH_P_8021Q:
    case ETH_P_8021AD: return fd_vlan(w);
    case P_PPP_SES: return fd_pppoe(w);
    case ETH_P_MPLS_UC:
    case ETH_P_MPLS_MC: return fd_mpls(w);
    case ETH_P_ARP:
    case ETH_P_RARP: return fd_arp(w);
    case P_TIPC: return fd_tipc(w);
    case P_BATMAN: {
        u8 buf[24];
        const u8* h = w.header(w.nhoff, 24, buf);
        if (!h || h[1] != 15 || h[0] != 0x40)
            return fd_next::bad;
        // The type of the inner frame sits at the end of this block: 10 bytes of outer header and
        // 14 of inner Ethernet header make the 24 that are skipped.
        w.proto = get_unaligned_be16(h + 22);
        w.nhoff += 24;
        w.control->flags |= FLOW_DIS_ENCAPSULATION;
        return (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? fd_next::good : fd_next::proto;
    }
    case P_PRP:
    case P_HSR: {
        u8 buf[6];
        const u8* h = w.header(w.nhoff, 6, buf);
        if (!h)
            return fd_next::bad;
        // The tag ends in the type of what it wraps, so the walk continues as if the tag were
        // absent. It is not treated as an encapsulation.
        w.proto = get_unaligned_be16(h + 4);
        w.nhoff += 6;
        return fd_next::proto;
    }
    case P_1588:
        // Nothing is read here, so a short packet is not detected; the cap on thoff keeps the
        // reported offset within the packet.
        w.nhoff += PTP_HEADER_LEN;
        return fd_next::good;
    case P_FCOE:
        // The test is against hlen alone, without falling back to a copy from the buffer, so the
        // whole header has to be in the directly readable part.
        if (w.hlen < w.nhoff + FCOE_HEADER_LEN)
            return fd_next::bad;
        w.nhoff += FCOE_HEADER_LEN;
        return fd_next::good;
    case P_CFM:
        if (w.uses(FLOW_DISSECTOR_KEY_CFM)) {
            u8 buf[2];
            const u8* h = w.header(w.nhoff, 2, buf);
            if (!h)
                return fd_next::bad;
            auto* k = w.key<flow_dissector_key_cfm>(FLOW_DISSECTOR_KEY_CFM);
            k->mdl_ver = h[0];
            k->opcode = h[1];
        }
        return fd_next::good;
    default: return fd_next::bad;
    }
}

constexpr u16 GRE_ACK = 0x0080;

// Measures the variable GRE header in a local offset and moves nhoff only once everything has been
// read. An early stop therefore leaves nhoff at the GRE header and ip_proto at 47.
fd_next fd_gre(fd_walk& w)
{
    if (w.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP)
        return fd_next::good;
    u8 buf[4];
    const u8* h = w.header(w.nhoff, 4, buf);
    if (!h)
        return fd_next::bad;
    u16 gflags = get_unaligned_be16(h);
    u16 gproto = get_unaligned_be16(h + 2);
    unsigned version = gflags & GRE_VERSION;
    // Source routes and unknown versions are not followed.
    if ((gflags & GRE_ROUTING) || version > 1)
        return fd_next::good;
    if (version == 1 && (gproto != P_PPTP || !(gflags & GRE_KEY)))
        return fd_next::good;
    // The optional fields come in a fixed order, checksum, key, sequence, each 4 bytes when its
    // flag is set. A header with key and sequence is 4 + 4 + 4 = 12 bytes, and an absent field
    // shifts all later ones.
    int offset = 4;
    if (gflags & GRE_CSUM)
        offset += 4;
    if (gflags & GRE_KEY) {
        u8 kbuf[4];
        const u8* k = w.header(w.nhoff + offset, 4, kbuf);
        if (!k)
            return fd_next::bad;
        if (w.uses(FLOW_DISSECTOR_KEY_GRE_KEYID)) {
            u32 key = get_unaligned_be32(k);
            if (version == 1)
                key &= 0xffff;  // PPTP: the call id
            w.key<flow_dissector_key_keyid>(FLOW_DISSECTOR_KEY_GRE_KEYID)->keyid = cpu_to_be32(key);
        }
        offset += 4;
    }
    if (gflags & GRE_SEQ)
        offset += 4;
    if (version == 0) {
        w.proto = gproto;
        // The payload is a whole Ethernet frame. Its type is taken from bytes 12 and 13, and its
        // addresses are skipped without being stored in the Ethernet key.
        if (gproto == ETH_P_TEB) {
            u8 ebuf[14];
            const u8* e = w.header(w.nhoff + offset, 14, ebuf);
            if (!e)
                return fd_next::bad;
            w.proto = get_unaligned_be16(e + 12);
            offset += 14;
        }
    } else {
        // The acknowledgement field exists only in version 1 and follows the sequence number, so
        // it must be added before the PPP header is read.
        if (gflags & GRE_ACK)
            offset += 4;
        u8 pbuf[4];
        const u8* p = w.header(w.nhoff + offset, 4, pbuf);
        if (!p)
            return fd_next::bad;
        // If the PPP protocol is neither IPv4 nor IPv6, proto keeps the PPTP type, which
        // fd_protocol does not know; the walk then fails unless the stop flag ends it first.
        w.proto = gproto;
        switch (get_unaligned_be16(p + 2)) {
        case 0x0021: w.proto = ETH_P_IP; break;
        case 0x0057: w.proto = ETH_P_IPV6; break;
        default: break;
        }
        offset += 4;
    }
    w.nhoff += offset;
    w.control->flags |= FLOW_DIS_ENCAPSULATION;
    return (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? fd_next::good : fd_next::proto;
}

// nhoff already points at the inner header, because the outer handler moved past its own, so only
// proto has to change. Stopping before the encapsulation also leaves the encapsulation flag unset.
fd_next fd_ip_in_ip(fd_walk& w, u16 inner)
{
    if (w.flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP)
        return fd_next::good;
    w.proto = inner;
    w.control->flags |= FLOW_DIS_ENCAPSULATION;
    return (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? fd_next::good : fd_next::proto;
}

// The 32-bit word at off from the transport header into a key.
void fd_word_key(fd_walk& w, flow_dissector_key_id id, int off)
{
    // Best effort: a word that cannot be read leaves the key untouched and does not fail the walk,
    // unlike a missing header in the handlers above.
    if (!w.uses(id))
        return;
    u8 buf[4];
    const u8* h = w.header(w.nhoff + off, 4, buf);
    if (h)
        memcpy(w.key<be32>(id), h, 4);
}

// Follows tunnels and IPv6 extension headers, and treats everything else as the transport. Those
// cases break out of the switch to the common port step and end the walk successfully, even when
// the transport header is cut short.
fd_next fd_ip_protocol(fd_walk& w)
{
    switch (w.ip_proto) {
    case 47: return fd_gre(w);
    case 4: return fd_ip_in_ip(w, ETH_P_IP);
    case 41: return fd_ip_in_ip(w, ETH_P_IPV6);
    case 0:
    case 43:
    case 60: {
        // These numbers are extension headers only under IPv6. Under IPv4 they fall through to the
        // port step as an ordinary protocol.
        if (w.proto != ETH_P_IPV6)
            break;
        u8 buf[2];
        const u8* h = w.header(w.nhoff, 2, buf);
        if (!h)
            return fd_next::bad;
        w.ip_proto = h[0];
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24. The
        // result is always at least 8, so the walk moves forward.
        w.nhoff += (h[1] + 1) * 8;
        return fd_next::ip_proto;
    }
    case 44: {
        if (w.proto != ETH_P_IPV6)
            break;
        u8 buf[8];
        const u8* h = w.header(w.nhoff, 8, buf);
        if (!h)
            return fd_next::bad;
        w.control->flags |= FLOW_DIS_IS_FRAGMENT;
        w.nhoff += 8;
        w.ip_proto = h[0];
        // The upper 13 bits are the offset; the more-fragments bit is not looked at. A header with
        // offset 0 and no further fragments is thus still flagged as a first fragment.
        if (!(get_unaligned_be16(h + 2) & 0xfff8)) {
            w.control->flags |= FLOW_DIS_FIRST_FRAG;
            if (w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)
                return fd_next::ip_proto;
        }
        return fd_next::good;
    }
    case 137:
        // The label stack follows the IP header directly, so the protocol loop takes over at the
        // current nhoff.
        w.proto = ETH_P_MPLS_UC;
        return fd_next::proto;
    case 1:
    case 58:
        if (w.uses(FLOW_DISSECTOR_KEY_ICMP))
            skb_flow_get_icmp_tci(w.skb, w.key<flow_dissector_key_icmp>(FLOW_DISSECTOR_KEY_ICMP), w.data, w.nhoff,
                                  w.hlen);
        break;
    case 6:
        if (w.uses(FLOW_DISSECTOR_KEY_TCP)) {
            u8 buf[20];
            const u8* th = w.header(w.nhoff, 20, buf);
            // A data offset below 5 words cannot be a TCP header, so its flags are not stored, but
            // the walk still succeeds.
            if (th && (th[12] >> 4) >= 5)
                w.key<flow_dissector_key_tcp>(FLOW_DISSECTOR_KEY_TCP)->flags =
                    cpu_to_be16(get_unaligned_be16(th + 12) & 0x0fff);
        }
        break;
    case 115: fd_word_key(w, FLOW_DISSECTOR_KEY_L2TPV3, 0); break;
    case 50: fd_word_key(w, FLOW_DISSECTOR_KEY_IPSEC, 0); break;
    // The SPI comes 4 bytes into an authentication header and at the very start of an ESP header.
    case 51: fd_word_key(w, FLOW_DISSECTOR_KEY_IPSEC, 4); break;
    default: break;
    }
    // Holds for first fragments too: FLOW_DISSECTOR_F_PARSE_1ST_FRAG lets the cases above read TCP
    // flags or ICMP, but no ports are stored. All fragments of a packet then agree in having none.
    if (!(w.control->flags & FLOW_DIS_IS_FRAGMENT)) {
        bool ports = w.uses(FLOW_DISSECTOR_KEY_PORTS);
        bool range = w.uses(FLOW_DISSECTOR_KEY_PORTS_RANGE);
        if (ports || range) {
            be32 word = __skb_flow_get_ports(w.skb, w.nhoff, w.ip_proto, w.data, w.hlen);
            if (ports)
                w.key<flow_dissector_key_ports>(FLOW_DISSECTOR_KEY_PORTS)->ports = word;
            if (range)
                w.key<flow_dissector_key_ports>(FLOW_DISSECTOR_KEY_PORTS_RANGE)->ports = word;
        }
    }
    return fd_next::good;
}

void fd_eth_addrs(fd_walk& w)
{
    if (!w.uses(FLOW_DISSECTOR_KEY_ETH_ADDRS))
        return;
    auto* k = w.key<flow_dissector_key_eth_addrs>(FLOW_DISSECTOR_KEY_ETH_ADDRS);
    const sk_buff* skb = w.skb;
    // Copies destination and source address in one go, so the key record has to keep them in the
    // order of the frame. Without an Ethernet device or a known MAC header the key is zeroed
    // rather than left stale.
    if (skb && skb->dev && skb->dev->type == 1 && skb_mac_header_was_set(skb))
        memcpy(k, skb_mac_header(skb), 12);
    else
        memset(k, 0, sizeof(*k));
}

// A frame of a switch conduit still carries the switch's tag: the real
// protocol and the network header lie behind it, where the tagger says or
// (without a hook) right after the tag's head room.
void fd_skip_switch_tag(const sk_buff* skb, be16* proto, int* nhoff, int* hlen)
{
    // The tagged protocol is the sign that the tag is still in the packet; a device that uses DSA
    // may also see frames without it.
    if (likely(!skb->dev || !netdev_uses_dsa(skb->dev)) || *proto != cpu_to_be16(ETH_P_XDSA))
        return;
    const dsa_device_ops* ops = static_cast<const dsa_port*>(skb->dev->dsa_ptr)->tag_ops;
    const metadata_dst* md = skb_metadata_dst(skb);
    // A tagger that needs no head room has no tag in front of the network header, and with
    // port-mux metadata the port travels beside the packet. In both cases the offsets are already
    // right.
    if (!ops->needed_headroom || (md && md->md_type == METADATA_HW_PORT_MUX))
        return;
    int offset = 0;
    if (ops->flow_dissect)
        ops->flow_dissect(skb, proto, &offset);
    else
        dsa_tag_generic_flow_dissect(skb, proto, &offset);
    *hlen -= offset;
    *nhoff += offset;
}

// Copies what a flow-dissector program found into the caller's keys.
void fd_bpf_to_target(const bpf_flow_keys* flow_keys, flow_dissector* d, void* target)
{
    // Fills the same records as the built-in walk would, in the same byte orders. Only control and
    // basic are written unconditionally. Flags are ORed in here too, so the target must have come
    // in zeroed.
    auto* control =
        static_cast<flow_dissector_key_control*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_CONTROL, target));
    control->thoff = flow_keys->thoff;
    if (flow_keys->is_frag)
        control->flags |= FLOW_DIS_IS_FRAGMENT;
    if (flow_keys->is_first_frag)
        control->flags |= FLOW_DIS_FIRST_FRAG;
    if (flow_keys->is_encap)
        control->flags |= FLOW_DIS_ENCAPSULATION;
    auto* basic = static_cast<flow_dissector_key_basic*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_BASIC, target));
    basic->n_proto = flow_keys->n_proto;
    basic->ip_proto = flow_keys->ip_proto;
    // The program reports one address family, and it counts only if the template has the matching
    // key; otherwise addr_type stays as the caller left it.
    if (flow_keys->addr_proto == cpu_to_be16(ETH_P_IP) && dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
        auto* a = static_cast<flow_dissector_key_ipv4_addrs*>(
            skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target));
        a->src = flow_keys->ipv4_src;
        a->dst = flow_keys->ipv4_dst;
        control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    } else if (flow_keys->addr_proto == cpu_to_be16(ETH_P_IPV6) &&
               dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
        auto* a = static_cast<flow_dissector_key_ipv6_addrs*>(
            skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target));
        memcpy(&a->src, flow_keys->ipv6_src, sizeof(a->src));
        memcpy(&a->dst, flow_keys->ipv6_dst, sizeof(a->dst));
        control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_PORTS)) {
        auto* p = static_cast<flow_dissector_key_ports*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_PORTS, target));
        p->src = flow_keys->sport;
        p->dst = flow_keys->dport;
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_PORTS_RANGE)) {
        auto* p = static_cast<flow_dissector_key_ports*>(
            skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_PORTS_RANGE, target));
        p->src = flow_keys->sport;
        p->dst = flow_keys->dport;
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_FLOW_LABEL)) {
        auto* t = static_cast<flow_dissector_key_tags*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_FLOW_LABEL, target));
        // The program works in network order, while the key holds the label in host order as
        // fd_ipv6 stores it.
        t->flow_label = be32_to_cpu(flow_keys->flow_label);
    }
}

// The namespace whose flow-dissector program applies to a dissection.
const struct net* fd_net(const struct net* net, const sk_buff* skb)
{
    // An explicit namespace wins over the device, and the device over the socket. When none is
    // found, __skb_flow_dissect goes straight to the built-in parser without looking at any
    // program.
    if (net)
        return net;
    if (!skb)
        return nullptr;
    if (skb->dev)
        return dev_net(skb->dev);
    if (skb->sk)
        return sock_net(skb->sk);
    return nullptr;
}

}  // namespace

// Keeps a program in the root namespace and one in any other from existing together. A namespace's
// own existing program is not an obstacle, so replacing it is allowed.
int flow_dissector_bpf_prog_attach_check(struct net* net, bpf_prog*)
{
    if (net == &init_net) {
        // The root namespace's program would override every other one:
        // refused while any other namespace has its own.
        rwsem_read_guard g(&net_rwsem);
        for (struct net& ns : list_entries<&net::list>(&net_namespace_list)) {
            if (&ns != &init_net && READ_ONCE(ns.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]))
                return -EEXIST;
        }
    } else if (READ_ONCE(init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR])) {
        return -EEXIST;
    }
    return 0;
}

u32 bpf_flow_dissect(const bpf_prog* prog, bpf_flow_dissector* ctx, be16 proto, int nhoff, int hlen,
                     unsigned int flags)
{
    // The caller supplies the key storage through ctx. It is cleared first, so fields that the
    // program does not set read as zero.
    bpf_flow_keys* flow_keys = ctx->flow_keys;
    memset(flow_keys, 0, sizeof(*flow_keys));
    flow_keys->n_proto = proto;
    flow_keys->nhoff = u16(nhoff);
    flow_keys->thoff = flow_keys->nhoff;
    flow_keys->flags = flags;
    u32 result = bpf_prog_run(prog, ctx);
    // The program may write any offsets, so they are forced into nhoff <= thoff <= hlen. With
    // nhoff 14 and hlen 54, a returned thoff of 200 becomes 54. The network offset has to be fixed
    // first, as it is the lower bound for the second clamp.
    flow_keys->nhoff = u16(clamp<int>(flow_keys->nhoff, nhoff, hlen));
    flow_keys->thoff = u16(clamp<int>(flow_keys->thoff, flow_keys->nhoff, hlen));
    return result;
}

bool __skb_flow_dissect(const net* net, const sk_buff* skb, flow_dissector* d, void* target, const void* data,
                        be16 proto, int nhoff, int hlen, unsigned int flags)
{
    // With null data the buffer must be given, and the proto, nhoff and hlen arguments are ignored
    // in favour of its own. With data given, skb may be null and the walk is confined to hlen
    // bytes.
    if (!data) {
        data = skb->data;
        // When the tag is held in the metadata, the walk must start at its type so that fd_vlan
        // sees it; skb->protocol is then used there as the inner type.
        proto = skb->vlan_all ? skb->vlan_proto : skb->protocol;
        nhoff = skb_network_offset(skb);
        hlen = int(skb_headlen(skb));
        fd_skip_switch_tag(skb, &proto, &nhoff, &hlen);
    }
    // A flow-dissector program of the root namespace applies everywhere,
    // otherwise the one of the packet's namespace; it may hand the packet
    // on to the built-in parser.
    if (const struct net* ns = fd_net(net, skb)) {
        // The read section covers both the lookup and the run, so the program cannot be freed
        // while it is executing.
        rcu_read_lock();
        bpf_prog_array* run_array = rcu_dereference(init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
        if (!run_array)
            run_array = rcu_dereference(ns->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
        if (run_array) {
            bpf_flow_keys flow_keys;
            bpf_flow_dissector ctx = {&flow_keys, skb, data, static_cast<const u8*>(data) + hlen};
            const bpf_prog* prog = READ_ONCE(run_array->items[0].prog);
            u32 result = bpf_flow_dissect(prog, &ctx, proto, nhoff, hlen, flags);
            if (result != BPF_FLOW_DISSECTOR_CONTINUE) {
                // The keys are copied even when the program rejects the packet, in keeping with
                // the built-in walk, which also leaves partial results behind on failure.
                fd_bpf_to_target(&flow_keys, d, target);
                rcu_read_unlock();
                return result == BPF_OK;
            }
        }
        rcu_read_unlock();
    }
    // From here on the walk works with host-order proto; it is converted back when the basic
    // record is written.
    fd_walk w{skb, d, target, data, hlen, flags, nhoff, be16_to_cpu(proto), 0, nullptr, 0, 0, false, 0};
    w.control = w.key<flow_dissector_key_control>(FLOW_DISSECTOR_KEY_CONTROL);
    fd_eth_addrs(w);
    if (w.uses(FLOW_DISSECTOR_KEY_NUM_OF_VLANS))
        w.key<flow_dissector_key_num_of_vlans>(FLOW_DISSECTOR_KEY_NUM_OF_VLANS)->num_of_vlans = 0;

    fd_next next = fd_protocol(w);
    for (;;) {
        // An IP header leads straight into its IP-protocol step without being counted; only
        // returns to either loop are.
        if (next == fd_next::transport) {
            next = fd_ip_protocol(w);
            continue;
        }
        if (next != fd_next::proto && next != fd_next::ip_proto)
            break;
        // Ends as a success with the keys found so far, so deep nesting gives a coarser flow
        // instead of a failure.
        if (++w.hdrs > FLOW_MAX_HDRS) {
            next = fd_next::good;
            break;
        }
        next = next == fd_next::proto ? fd_protocol(w) : fd_ip_protocol(w);
    }

    // Runs for failed walks too. The offset is capped at the whole length of the buffer, or at
    // hlen without one: if nhoff reached 80 in a 60-byte packet, thoff becomes 60.
    int end = skb ? int(skb->len) : w.hlen;
    w.control->thoff = u16(w.nhoff < end ? w.nhoff : end);
    auto* basic = w.key<flow_dissector_key_basic>(FLOW_DISSECTOR_KEY_BASIC);
    basic->n_proto = cpu_to_be16(w.proto);
    basic->ip_proto = w.ip_proto;
    return next == fd_next::good;
}

// Returns the two ports as one word in network order, source first. Zero stands for a protocol
// without ports as well as for an unreadable header, so callers cannot tell these apart.
be32 __skb_flow_get_ports(const sk_buff* skb, int thoff, u8 ip_proto, const void* data, int hlen)
{
    int poff;
    switch (ip_proto) {
    case 6:    // TCP
    case 17:   // UDP
    case 33:   // DCCP
    case 50:   // ESP: the SPI stands in for the ports
    case 132:  // SCTP
    case 136:  // UDP-Lite
        poff = 0;
        break;
    case 51:  // AH: the SPI
        poff = 4;
        break;
    default: return be32(0);
    }
    // hlen is replaced together with data, since the passed one belongs to a pointer that was not
    // given.
    if (!data) {
        data = skb->data;
        hlen = int(skb_headlen(skb));
    }
    u8 buf[4];
    const u8* p = fd_header(skb, thoff + poff, 4, data, hlen, buf);
    if (!p)
        return be32(0);
    be32 word;
    memcpy(&word, p, 4);
    return word;
}

void skb_flow_get_icmp_tci(const sk_buff* skb, flow_dissector_key_icmp* key_icmp, const void* data, int thoff,
                           int hlen)
{
    if (!data) {
        data = skb->data;
        hlen = int(skb_headlen(skb));
    }
    u8 buf[6];
    const u8* ih = fd_header(skb, thoff, 6, data, hlen, buf);
    if (!ih) {
        memset(key_icmp, 0, sizeof(*key_icmp));
        return;
    }
    key_icmp->type = ih[0];
    key_icmp->code = ih[1];
    // The echo and timestamp messages of ICMP and the echo messages of ICMPv6 carry an identifier
    // at byte 4. In other types those bytes mean something else, so the id is 0.
    switch (ih[0]) {
    case 0:
    case 8:
    case 13:
    case 14:
    case 128:
    case 129: {
        u16 id = get_unaligned_be16(ih + 4);
        // An identifier of 0 is stored as 1, which keeps 0 for "has none". The value is in host
        // order.
        key_icmp->id = id ? id : 1;
        break;
    }
    default: key_icmp->id = 0;
    }
}

// ---- Side-data keys ----

void skb_flow_dissect_meta(const sk_buff* skb, flow_dissector* d, void* target)
{
    if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_META))
        return;
    static_cast<flow_dissector_key_meta*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_META, target))
        ->ingress_ifindex = skb->iif;
}

void skb_flow_dissect_hash(const sk_buff* skb, flow_dissector* d, void* target)
{
    if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_HASH))
        return;
    static_cast<flow_dissector_key_hash*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_HASH, target))->hash =
        skb->hash;
}

void skb_flow_dissect_ct(const sk_buff* skb, flow_dissector* d, void* target, const u16*, size_t, bool post_ct,
                         u16 zone)
{
    if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_CT))
        return;
    // This kernel has no connection tracking, so no buffer carries a tracked
    // connection and only the post-tracking form is filled.
    if (skb->ct_ref || !post_ct)
        return;
    auto* k = static_cast<flow_dissector_key_ct*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_CT, target));
    k->ct_state = 24;  // tracked and invalid
    k->ct_zone = zone;
}

void skb_flow_dissect_tunnel_info(const sk_buff* skb, flow_dissector* d, void* target)
{
    // Leaves early when no tunnel key is wanted, before the tunnel metadata is looked up.
    if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_KEYID) && !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS) &&
        !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS) &&
        !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_CONTROL) && !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_PORTS) &&
        !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IP) && !dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_OPTS))
        return;
    // A metadata route of the IP-tunnel kind, or an IP or IP6
    // lightweight-tunnel state.
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    if (!info)
        return;
    const ip_tunnel_key* key = &info->key;
    // The mode decides which member of the address union is valid, so both the address type and
    // the address copy follow it.
    const bool v6 = info->mode & IP_TUNNEL_INFO_IPV6;

    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_CONTROL))
        static_cast<flow_dissector_key_control*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_CONTROL, target))
            ->addr_type = v6 ? FLOW_DISSECTOR_KEY_IPV6_ADDRS : FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    if (v6) {
        if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)) {
            auto* a = static_cast<flow_dissector_key_ipv6_addrs*>(
                skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, target));
            a->src = key->u.ipv6.src;
            a->dst = key->u.ipv6.dst;
        }
    } else if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)) {
        auto* a = static_cast<flow_dissector_key_ipv4_addrs*>(
            skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, target));
        a->src = key->u.ipv4.src;
        a->dst = key->u.ipv4.dst;
    }
    // The low 32 bits of the tunnel id, in network order.
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_KEYID))
        static_cast<flow_dissector_key_keyid*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_KEYID, target))
            ->keyid = cpu_to_be32(u32(be64_to_cpu(key->tun_id)));
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_PORTS)) {
        auto* tp =
            static_cast<flow_dissector_key_ports*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_PORTS, target));
        tp->src = key->tp_src;
        tp->dst = key->tp_dst;
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_IP)) {
        auto* ip = static_cast<flow_dissector_key_ip*>(skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_IP, target));
        ip->tos = key->tos;
        ip->ttl = key->ttl;
    }
    // The record is left untouched when there are no options, so a reader depends on the caller
    // having cleared its length.
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ENC_OPTS) && info->options_len) {
        auto* o = static_cast<flow_dissector_key_enc_opts*>(
            skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_ENC_OPTS, target));
        o->len = info->options_len;
        memcpy(o->data, ip_tunnel_info_opts(info), info->options_len);
        o->dst_opt_type = cpu_to_be16(be16_to_cpu(key->tun_flags) & TUNNEL_OPTIONS_PRESENT);
    }
}

// ---- Hashes ----

namespace {

// One key for all hashes that do not bring their own. It is set once and then stays, so hashes
// taken at different times remain comparable; whoever uses it calls flow_hashrnd_init first.
sip_key128 hashrnd;

void flow_hashrnd_init() { DO_ONCE(get_random_bytes, &hashrnd, sizeof(hashrnd)); }

// Sorts the addresses and, independently, the ports so that both directions
// of a flow hash alike.
void flow_keys_canonical(flow_keys* keys)
{
    bool swap_ports = false;
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS: {
        auto& a = keys->addrs.v4addrs;
        // Any fixed order would do, as the aim is only that both directions end up with the same
        // pair. Equal addresses need no swap.
        if (u32(a.dst) < u32(a.src)) {
            be32 t = a.src;
            a.src = a.dst;
            a.dst = t;
        }
        swap_ports = true;
        break;
    }
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
        auto& a = keys->addrs.v6addrs;
        if (memcmp(&a.dst, &a.src, sizeof(a.dst)) < 0) {
            in6_addr t = a.src;
            a.src = a.dst;
            a.dst = t;
        }
        swap_ports = true;
        break;
    }
    default: break;
    }
    // The ports are sorted only when IP addresses were found. A flow from port 5000 to 80 and its
    // answer from 80 to 5000 thus give the same port word.
    if (swap_ports && u16(keys->ports.dst) < u16(keys->ports.src)) {
        be16 t = keys->ports.src;
        keys->ports.src = keys->ports.dst;
        keys->ports.dst = t;
    }
}

// The number of bytes hashed, counted from the basic member: a fixed 40, plus 8 for two IPv4
// addresses, 32 for two IPv6 addresses or 4 for a TIPC key. The numbers must follow any change to
// the layout of flow_keys from basic on.
size_t flow_keys_hash_length(const flow_keys* keys)
{
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return 48;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: return 72;
    case FLOW_DISSECTOR_KEY_TIPC: return 44;
    default: return 40;
    }
}

// Reorders the caller's keys in place before hashing, so afterwards source and destination may be
// exchanged. The control record lies outside the hashed bytes and acts only through the length.
u32 flow_hash_keyed(flow_keys* keys, const sip_key128* key)
{
    flow_keys_canonical(keys);
    u32 hash = u32(siphash(reinterpret_cast<const u8*>(keys) + offsetof(flow_keys, basic),
                           flow_keys_hash_length(keys), key));
    // Zero is never returned, which leaves it free to mean that there is no hash.
    return hash ? hash : 1;
}

u32 skb_flow_hash(const sk_buff* skb, flow_dissector* d, unsigned flags, const sip_key128* key, flow_keys* keys)
{
    memset(keys, 0, sizeof(*keys));
    // The result is deliberately not needed: after a failed walk the keys hold what was found and
    // zeros elsewhere, and those still give a stable hash. The memset above is what makes that
    // true.
    __skb_flow_dissect(nullptr, skb, d, keys, nullptr, be16(0), 0, 0, flags);
    return flow_hash_keyed(keys, key);
}

}  // namespace

u32 flow_hash_from_keys(flow_keys* keys)
{
    flow_hashrnd_init();
    return flow_hash_keyed(keys, &hashrnd);
}

// Builds the keys a dissected IPv6 packet of this flow would give, without a packet. The keys are
// left with the caller in canonical order, which may differ from the order in the flow.
u32 __get_hash_from_flowi6(const flowi6* fl6, flow_keys* keys)
{
    memset(keys, 0, sizeof(*keys));
    keys->addrs.v6addrs.src = fl6->saddr;
    keys->addrs.v6addrs.dst = fl6->daddr;
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    keys->ports.src = fl6->fl6_sport;
    keys->ports.dst = fl6->fl6_dport;
    // The label as the dissector keeps it: the low 20 bits, host order.
    keys->tags.flow_label = be32_to_cpu(fl6->flowlabel) & 0x000fffff;
    keys->basic.ip_proto = fl6->flowi6_proto;
    keys->basic.n_proto = cpu_to_be16(ETH_P_IPV6);
    return flow_hash_from_keys(keys);
}

void __skb_get_hash(sk_buff* skb)
{
    flow_hashrnd_init();
    flow_keys keys;
    u32 hash = skb_flow_hash(skb, &flow_keys_dissector, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, &hashrnd, &keys);
    skb->hash = hash;
    skb->sw_hash = 1;
    // Marks the hash as covering more than addresses when ports or a flow label took part. Sorting
    // the ports beforehand does not affect the test, since it only asks whether either is nonzero.
    skb->l4_hash = (u32(keys.ports.ports) || keys.tags.flow_label) ? 1 : 0;
}

// Uses the template without flow label, VLAN and GRE key, because these may differ between the two
// directions of a flow. It also passes no stop flag, so the walk goes on to the ports, and it does
// not store the result in the buffer.
u32 __skb_get_hash_symmetric(const sk_buff* skb)
{
    flow_hashrnd_init();
    flow_keys keys;
    return skb_flow_hash(skb, &flow_keys_dissector_symmetric, 0, &hashrnd, &keys);
}

// Hashes with the caller's key and leaves the buffer's stored hash alone, so users with different
// keys get independent distributions.
u32 skb_get_hash_perturb(const sk_buff* skb, const sip_key128* perturb)
{
    flow_keys keys;
    return skb_flow_hash(skb, &flow_keys_dissector, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, perturb, &keys);
}

// Packs the flow into a fixed layout: protocol at 0, IP protocol at 2, ports at 4 and two address
// words at 8 and 12. Byte 3 stays zero from the memset, so digests can be compared as raw bytes.
// The address words are copied through the IPv4 view whatever addr_type says.
void make_flow_keys_digest(flow_keys_digest* digest, const flow_keys* flow)
{
    memset(digest, 0, sizeof(*digest));
    u8* p = digest->data;
    memcpy(p, &flow->basic.n_proto, 2);
    p[2] = flow->basic.ip_proto;
    memcpy(p + 4, &flow->ports.ports, 4);
    memcpy(p + 8, &flow->addrs.v4addrs.src, 4);
    memcpy(p + 12, &flow->addrs.v4addrs.dst, 4);
}

namespace {
u32 fd_fold_ipv6(const in6_addr& a)
{
    u32 w[4];
    // Copied out so that the words are read without assuming the address's alignment. For
    // 2001:db8::1 the folded bytes are 20 01 0d b9.
    memcpy(w, &a, 16);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}
}  // namespace

u32 flow_get_u32_src(const flow_keys* flow)
{
    switch (flow->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return u32(flow->addrs.v4addrs.src);
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: return fd_fold_ipv6(flow->addrs.v6addrs.src);
    case FLOW_DISSECTOR_KEY_TIPC: return u32(flow->addrs.tipckey.key);
    default: return 0;
    }
}

// A TIPC flow has only one key, which flow_get_u32_src reports; here it counts as unknown and
// gives 0.
u32 flow_get_u32_dst(const flow_keys* flow)
{
    switch (flow->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return u32(flow->addrs.v4addrs.dst);
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: return fd_fold_ipv6(flow->addrs.v6addrs.dst);
    default: return 0;
    }
}

// ---- Payload offset ----

u32 __skb_get_poff(const sk_buff* skb, const void* data, const flow_keys_basic* keys, int hlen)
{
    // Starts from the transport offset the dissector found and adds the transport header's length,
    // so it depends on keys from a dissection of the same data.
    u32 poff = keys->control.thoff;
    // A later fragment has no transport header, so its payload begins right at thoff. A first
    // fragment does have one and continues below.
    if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
        return poff;
    switch (keys->basic.ip_proto) {
    case 6: {
        u8 buf[1];
        // Only the byte with the data offset is needed. If it cannot be read, the start of the TCP
        // header is returned instead.
        const u8* doff = fd_header(skb, int(poff) + 12, 1, data, hlen, buf);
        if (!doff)
            return poff;
        u32 len = u32(doff[0] >> 4) * 4;
        // A length below the minimum is raised to 20: a data offset of 8 gives 32 bytes, one of 2
        // would give 8 and counts as 20.
        poff += len > 20 ? len : 20;
        break;
    }
    case 17:
    case 136:
    case 1:
    case 58:
    case 2: poff += 8; break;
    case 132:
    case 33: poff += 12; break;
    default: break;
    }
    return poff;
}

// Returns 0 when the dissection fails, so 0 cannot be taken as a real payload position.
u32 skb_get_poff(const sk_buff* skb)
{
    flow_keys_basic keys;
    if (!skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, be16(0), 0, 0, 0))
        return 0;
    return __skb_get_poff(skb, skb->data, &keys, int(skb_headlen(skb)));
}

// ---- The built-in templates ----

namespace {

// The full template behind the ordinary hash. Both address families are listed because the packet
// decides which one is filled; control.addr_type tells the reader which.
constexpr flow_dissector_key flow_keys_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_keys, addrs.v4addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_keys, addrs.v6addrs)},
    {FLOW_DISSECTOR_KEY_TIPC, offsetof(flow_keys, addrs.tipckey)},
    {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_keys, ports)},
    {FLOW_DISSECTOR_KEY_VLAN, offsetof(flow_keys, vlan)},
    {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(flow_keys, tags)},
    {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(flow_keys, keyid)},
};

constexpr flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_keys, addrs.v4addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_keys, addrs.v6addrs)},
    {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_keys, ports)},
};

// Just enough to find the transport offset, as skb_get_poff needs it. Having no address keys, such
// a walk leaves addr_type unset.
constexpr flow_dissector_key flow_keys_basic_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_keys, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_keys, basic)},
};

}  // namespace

int init_default_flow_dissectors()
{
    skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
    skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
                            ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
    skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
                            ARRAY_SIZE(flow_keys_basic_dissector_keys));
    return 0;
}
// Registered as an early initcall so that the templates are ready before the later boot stages
// start to handle packets.
core_initcall(init_default_flow_dissectors);

}  // namespace orvek
