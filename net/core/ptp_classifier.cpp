// The PTP classifier. Event messages (the ones that are time-stamped) are
// recognised over UDP/IPv4 and UDP/IPv6 to port 319 and directly over
// Ethernet, each optionally behind one 802.1Q tag; the class carries the
// transport bits and the version nibble of the PTP header.
#include <orvek/byteorder.h>
#include <orvek/init.h>
#include <orvek/ptp_classify.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

// A read of the frame as the classifier sees it; a read past the frame's
// end makes the frame "not PTP", as a filter program's load would.
struct ptp_frame {
    const sk_buff* skb;
    bool ok = true;

    unsigned b(int off)
    {
        u8 v = 0;
        if (ok && skb_copy_bits(skb, off, &v, 1))
            ok = false;
        return v;
    }
    unsigned h(int off) { return b(off) << 8 | b(off + 1); }
};

constexpr unsigned ETH_TYPE_IP = 0x0800;
constexpr unsigned ETH_TYPE_IPV6 = 0x86DD;
constexpr unsigned ETH_TYPE_8021Q = 0x8100;
constexpr unsigned ETH_TYPE_1588 = 0x88F7;

// UDP over IPv4 with the IP header at off: not a later fragment, to the
// event port; the version of the PTP header after the UDP header.
unsigned ptp_udp4(ptp_frame& f, int off, unsigned cls)
{
    if (f.b(off + 9) != 17 || (f.h(off + 6) & 0x1fff))
        return 0;
    int x = int(f.b(off) & 0xf) * 4;
    if (f.h(off + x + 2) != PTP_EV_PORT)
        return 0;
    unsigned v = f.h(off + x + 8) & 0xf;
    return f.ok ? cls | v : 0;
}

// UDP directly after a fixed IPv6 header at off (extension headers are not
// followed).
unsigned ptp_udp6(ptp_frame& f, int off, unsigned cls)
{
    if (f.b(off + 6) != 17 || f.h(off + 42) != PTP_EV_PORT)
        return 0;
    unsigned v = f.h(off + 48) & 0xf;
    return f.ok ? cls | v : 0;
}

// A PTP header right at off: only event messages (bit 3 of the first byte
// clear).
unsigned ptp_l2(ptp_frame& f, int off, unsigned cls)
{
    if (f.b(off) & 0x8)
        return 0;
    unsigned v = f.h(off) & 0xf;
    return f.ok ? cls | v : 0;
}

}  // namespace

void ptp_classifier_init()
{
    // TODO(interim): the classifier runs as the C++ form of its filter
    // program until classic BPF exists; there is no program to build.
}

unsigned int ptp_classify_raw(const sk_buff* skb)
{
    ptp_frame f{skb};
    unsigned r = 0;
    switch (f.h(12)) {
    case ETH_TYPE_IP: r = ptp_udp4(f, 14, PTP_CLASS_IPV4); break;
    case ETH_TYPE_IPV6: r = ptp_udp6(f, 14, PTP_CLASS_IPV6); break;
    case ETH_TYPE_1588: r = ptp_l2(f, 14, PTP_CLASS_L2); break;
    case ETH_TYPE_8021Q:
        switch (f.h(16)) {
        case ETH_TYPE_1588: r = ptp_l2(f, 18, PTP_CLASS_VLAN | PTP_CLASS_L2); break;
        case ETH_TYPE_IP: r = ptp_udp4(f, 18, PTP_CLASS_VLAN | PTP_CLASS_IPV4); break;
        case ETH_TYPE_IPV6: r = ptp_udp6(f, 18, PTP_CLASS_VLAN | PTP_CLASS_IPV6); break;
        default: break;
        }
        break;
    default: break;
    }
    return f.ok ? r : 0;
}

ptp_header* ptp_parse_header(sk_buff* skb, unsigned int type)
{
    u8* ptr = skb_mac_header(skb);
    u8* end = skb->data + skb_headlen(skb);
    if (type & PTP_CLASS_VLAN)
        ptr += 4;
    switch (type & PTP_CLASS_PMASK) {
    case PTP_CLASS_IPV4:
        if (ptr + 15 > end)
            return nullptr;
        ptr += (ptr[14] & 0xf) * 4 + 8;
        break;
    case PTP_CLASS_IPV6: ptr += 40 + 8; break;
    case PTP_CLASS_L2: break;
    default: return nullptr;
    }
    ptr += 14;
    if (ptr < skb->data || ptr + sizeof(ptp_header) > end)
        return nullptr;
    return reinterpret_cast<ptp_header*>(ptr);
}

bool ptp_msg_is_sync(sk_buff* skb, unsigned int type)
{
    ptp_header* hdr = ptp_parse_header(skb, type);
    if (!hdr)
        return false;
    unsigned msgtype = (type & PTP_CLASS_V1) ? hdr->control : (hdr->tsmt & 0xf);
    return msgtype == PTP_MSGTYPE_SYNC;
}

}  // namespace orvek
