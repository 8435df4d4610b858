// The PTP classifier. Event messages (the ones that are time-stamped) are
// recognised over UDP/IPv4 and UDP/IPv6 to port 319 and directly over
// Ethernet, each optionally behind one 802.1Q tag; the class carries the
// transport bits and the version nibble of the PTP header. The test is a
// classic filter program over the frame from its Ethernet header, built
// once at start-up; a read past the frame's end makes it "not PTP".
#include <orvek/bpf_jit.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/ptp_classify.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

// UDP over IPv4 (not a later fragment) and IPv6 (no extension headers) to
// port 319, and PTP over Ethernet, each also behind one 802.1Q tag; the
// result is the class with the version nibble of the PTP header.
constexpr bpf_classic_insn ptp_filter[] = {
    {0x28, 0, 0, 0x0000000c},
    {0x15, 3, 0, 0x00000800},
    {0x15, 13, 0, 0x000086dd},
    {0x15, 20, 0, 0x00008100},
    {0x15, 48, 54, 0x000088f7},
    {0x30, 0, 0, 0x00000017},
    {0x15, 0, 52, 0x00000011},
    {0x28, 0, 0, 0x00000014},
    {0x45, 50, 0, 0x00001fff},
    {0xb1, 0, 0, 0x0000000e},
    {0x48, 0, 0, 0x00000010},
    {0x15, 0, 47, 0x0000013f},
    {0x48, 0, 0, 0x00000016},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x00000010},
    {0x16, 0, 0, 0x00000000},
    {0x30, 0, 0, 0x00000014},
    {0x15, 0, 41, 0x00000011},
    {0x28, 0, 0, 0x00000038},
    {0x15, 0, 39, 0x0000013f},
    {0x28, 0, 0, 0x0000003e},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x00000020},
    {0x16, 0, 0, 0x00000000},
    {0x28, 0, 0, 0x00000010},
    {0x15, 2, 0, 0x000088f7},
    {0x15, 7, 0, 0x00000800},
    {0x15, 17, 31, 0x000086dd},
    {0x30, 0, 0, 0x00000012},
    {0x45, 29, 0, 0x00000008},
    {0x28, 0, 0, 0x00000012},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x000000c0},
    {0x16, 0, 0, 0x00000000},
    {0x30, 0, 0, 0x0000001b},
    {0x15, 0, 23, 0x00000011},
    {0x28, 0, 0, 0x00000018},
    {0x45, 21, 0, 0x00001fff},
    {0xb1, 0, 0, 0x00000012},
    {0x48, 0, 0, 0x00000014},
    {0x15, 0, 18, 0x0000013f},
    {0x48, 0, 0, 0x0000001a},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x00000090},
    {0x16, 0, 0, 0x00000000},
    {0x30, 0, 0, 0x00000018},
    {0x15, 0, 12, 0x00000011},
    {0x28, 0, 0, 0x0000003c},
    {0x15, 0, 10, 0x0000013f},
    {0x28, 0, 0, 0x00000042},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x000000a0},
    {0x16, 0, 0, 0x00000000},
    {0x30, 0, 0, 0x0000000e},
    {0x45, 4, 0, 0x00000008},
    {0x28, 0, 0, 0x0000000e},
    {0x54, 0, 0, 0x0000000f},
    {0x44, 0, 0, 0x00000040},
    {0x16, 0, 0, 0x00000000},
    {0x06, 0, 0, 0x00000000},
};

bpf_prog* ptp_insns;

}  // namespace

void ptp_classifier_init()
{
    if (ptp_insns)
        return;
    bpf_fprog fprog = {u16(sizeof(ptp_filter) / sizeof(ptp_filter[0])), 0,
                       const_cast<bpf_classic_insn*>(ptp_filter)};
    // The JIT compiles the classifier where the knob asks for it. A
    // platform without a JIT (the host) refuses a program that asks for
    // one (-ENOTSUPP); the classifier is then made for the interpreter
    // (at start-up, before anything else reads the knob).
    int err = bpf_prog_create(&ptp_insns, &fprog);
    if (err == -ENOTSUPP && bpf_jit_enable) {
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        err = bpf_prog_create(&ptp_insns, &fprog);
        bpf_jit_enable = saved_jit;
    }
    if (err)
        panic("ptp: the classifier program cannot be built (%d)", err);
}

unsigned int ptp_classify_raw(const sk_buff* skb)
{
    return bpf_prog_run(ptp_insns, skb);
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
