// Flow keys of fuzzed received packets: `__xfrm_decode_session` over an
// IPv4 or IPv6 packet in both directions, with the whole packet in the
// linear area, with the data pointer pulled past it and with its tail in a
// page fragment split where the input says. Every layout must give the
// same key and result; the key's addresses, mark, interface, protocol and
// TOS follow the header, and a fragment's key carries no ports. The key is
// then matched against a fuzzed selector and the verdict compared with a
// bit-by-bit model of the selector rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/ipv6.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/xfrm.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

struct reader {
    const uint8_t* p;
    size_t left;
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    u16 word() { return u16(byte() << 8 | byte()); }
};

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "xfrm_decode: the check at line %d failed\n", line);
        std::abort();
    }
}

enum class layout { linear, behind_data, paged };

constexpr int test_iif = 9;
constexpr u32 test_mark = 0xa5a5u;

// A received packet with pkt at its network header; a paged one keeps
// head bytes in the linear area and the rest in a page.
sk_buff* make_skb(const std::vector<uint8_t>& pkt, layout how, size_t head)
{
    // Every run frees what it takes: running out means a leak.
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    check(skb != nullptr);
    skb_reserve(skb, 32);
    if (how != layout::paged)
        head = pkt.size();
    std::memcpy(skb_put(skb, unsigned(head)), pkt.data(), head);
    skb_reset_network_header(skb);
    if (how == layout::paged && head < pkt.size()) {
        page* pg = alloc_page(GFP_KERNEL);
        check(pg != nullptr);
        std::memcpy(page_address(pg), pkt.data() + head, pkt.size() - head);
        skb_add_rx_frag(skb, 0, pg, 0, int(pkt.size() - head), PAGE_SIZE);
    }
    if (how == layout::behind_data)
        skb_pull(skb, unsigned(pkt.size()));
    skb->iif = test_iif;
    skb->mark = test_mark;
    return skb;
}

union key {
    ipv4_flow fl4;
    flowi6 fl6;
};

// The 16-bit values the port tests compare, from the flow's 4 port bytes.
void port_values(u8 proto, const u8* uli, u16* dport, u16* sport)
{
    switch (proto) {
    case 6:
    case 17:
    case 136:
    case 132:
        *dport = u16(uli[0] << 8 | uli[1]);
        *sport = u16(uli[2] << 8 | uli[3]);
        return;
    case 1:
    case 58:
        *dport = uli[1];
        *sport = uli[0];
        return;
    case 47:
        *dport = u16(uli[2] << 8 | uli[3]);
        *sport = u16(uli[0] << 8 | uli[1]);
        return;
    case 135:
        *dport = 0;
        *sport = uli[0];
        return;
    default:
        *dport = *sport = 0;
    }
}

// The top plen bits of a and b (width bits long) agree, bit by bit.
bool prefix_agrees(const u8* a, const u8* b, unsigned plen, unsigned width)
{
    if (plen > width)
        return false;
    for (unsigned i = 0; i < plen; i++) {
        unsigned bit = 7 - i % 8;
        if (((a[i / 8] >> bit) & 1) != ((b[i / 8] >> bit) & 1))
            return false;
    }
    return true;
}

bool model_match(const xfrm_selector& sel, const key& k, u16 family)
{
    if (sel.family != 0 && sel.family != family)
        return false;
    const u8 *daddr, *saddr, *uli;
    u8 proto;
    int oif;
    unsigned width;
    if (family == AF_INET) {
        daddr = reinterpret_cast<const u8*>(&k.fl4.daddr);
        saddr = reinterpret_cast<const u8*>(&k.fl4.saddr);
        uli = reinterpret_cast<const u8*>(&k.fl4.fl4_dport);
        proto = k.fl4.flowi4_proto;
        oif = k.fl4.flowi4_oif;
        width = 32;
    } else {
        daddr = reinterpret_cast<const u8*>(&k.fl6.daddr);
        saddr = reinterpret_cast<const u8*>(&k.fl6.saddr);
        uli = reinterpret_cast<const u8*>(&k.fl6.fl6_dport);
        proto = k.fl6.flowi6_proto;
        oif = k.fl6.flowi6_oif;
        width = 128;
    }
    if (!prefix_agrees(daddr, reinterpret_cast<const u8*>(&sel.dst_addr), sel.dst_prefix_len, width) ||
        !prefix_agrees(saddr, reinterpret_cast<const u8*>(&sel.src_addr), sel.src_prefix_len, width))
        return false;
    u16 dport, sport;
    port_values(proto, uli, &dport, &sport);
    if ((dport ^ be16_to_cpu(sel.dst_port)) & be16_to_cpu(sel.dst_port_mask))
        return false;
    if ((sport ^ be16_to_cpu(sel.src_port)) & be16_to_cpu(sel.src_port_mask))
        return false;
    return (sel.proto == 0 || sel.proto == proto) && (sel.ifindex == 0 || sel.ifindex == oif);
}

// A selector near the key: its addresses are the key's with a few bits
// flipped, the other fields fuzzed or the key's.
xfrm_selector fuzzed_selector(reader& r, const key& k, u16 family)
{
    xfrm_selector sel{};
    static const u16 families[] = {0, AF_INET, AF_INET6, 3};
    u8 b = r.byte();
    sel.family = (b & 4) ? families[b & 3] : family;
    unsigned alen = family == AF_INET ? 4 : 16;
    const void* d = family == AF_INET ? static_cast<const void*>(&k.fl4.daddr) : &k.fl6.daddr;
    const void* s = family == AF_INET ? static_cast<const void*>(&k.fl4.saddr) : &k.fl6.saddr;
    std::memcpy(&sel.dst_addr, d, alen);
    std::memcpy(&sel.src_addr, s, alen);
    for (int i = 0; i < 2; i++) {
        u8 flip = r.byte();
        if (flip & 0x80) {
            auto* a = reinterpret_cast<u8*>(i ? &sel.src_addr : &sel.dst_addr);
            a[(flip & 0x7f) / 8 % 16] ^= u8(1u << (flip & 7));
        }
    }
    u8 dpl = r.byte(), spl = r.byte();
    unsigned width = family == AF_INET ? 32 : 128;
    // Mostly within the family's width, sometimes just above or anything.
    sel.dst_prefix_len = (dpl & 0x80) ? dpl : u8((dpl & 0x7f) % (width + 2));
    sel.src_prefix_len = (spl & 0x80) ? spl : u8((spl & 0x7f) % (width + 2));
    sel.dst_port = cpu_to_be16(r.word());
    sel.dst_port_mask = cpu_to_be16(r.word());
    sel.src_port = cpu_to_be16(r.word());
    sel.src_port_mask = cpu_to_be16(r.word());
    u8 p = r.byte();
    u8 proto = family == AF_INET ? k.fl4.flowi4_proto : k.fl6.flowi6_proto;
    sel.proto = (p & 0xc0) == 0 ? 0 : (p & 0xc0) == 0x40 ? proto : u8(p << 2);
    u8 i = r.byte();
    int oif = family == AF_INET ? k.fl4.flowi4_oif : k.fl6.flowi6_oif;
    sel.ifindex = (i & 3) == 0 ? 0 : (i & 3) == 1 ? oif : int(i >> 2);
    return sel;
}

// The input: a control byte (family, direction), the split point of the
// paged layout, the packet's length, the packet, then selectors to the end.
void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->size};
    u8 ctl = r.byte();
    u16 family = (ctl & 1) ? AF_INET6 : AF_INET;
    int reverse = (ctl >> 1) & 1;
    u8 split = r.byte();
    size_t len = r.word() % 1500;
    size_t hdr = family == AF_INET ? 20 : 40;
    if (len < hdr)
        len = hdr;
    std::vector<uint8_t> pkt(len);
    for (size_t i = 0; i < len; i++)
        pkt[i] = r.byte();
    // What the receive path has checked before: the version and, for
    // IPv4, a header length within the packet.
    if (family == AF_INET) {
        unsigned ihl = pkt[0] & 15;
        if (ihl < 5 || ihl * 4 > len)
            ihl = 5;
        pkt[0] = u8(0x40 | ihl);
        hdr = ihl * 4;
    } else {
        pkt[0] = u8(0x60 | (pkt[0] & 15));
    }
    size_t head = hdr + split % (len - hdr + 1);

    key keys[3];
    int results[3];
    const layout layouts[3] = {layout::linear, layout::behind_data, layout::paged};
    for (int i = 0; i < 3; i++) {
        std::memset(&keys[i], 0xcc, sizeof keys[i]);
        sk_buff* skb = make_skb(pkt, layouts[i], head);
        results[i] = __xfrm_decode_session(nullptr, skb, &keys[i], family, reverse);
        kfree_skb(skb);
    }
    size_t ksize = family == AF_INET ? sizeof(ipv4_flow) : sizeof(flowi6);
    for (int i = 1; i < 3; i++) {
        check(results[i] == results[0]);
        check(std::memcmp(&keys[i], &keys[0], ksize) == 0);
    }
    check(results[0] == 0);

    const key& k = keys[0];
    if (family == AF_INET) {
        const u8* dst = &pkt[reverse ? 12 : 16];
        const u8* src = &pkt[reverse ? 16 : 12];
        check(std::memcmp(&k.fl4.daddr, dst, 4) == 0 && std::memcmp(&k.fl4.saddr, src, 4) == 0);
        check(k.fl4.flowi4_mark == test_mark && k.fl4.flowi4_oif == (reverse ? test_iif : 0));
        check(k.fl4.flowi4_proto == pkt[9] && k.fl4.flowi4_tos == (pkt[1] & 0xfc));
        bool fragment = ((pkt[6] & 0x3f) | pkt[7]) != 0;
        if (fragment)
            check(k.fl4.fl4_dport == be16{} && k.fl4.fl4_sport == be16{});
    } else {
        const u8* dst = &pkt[reverse ? 8 : 24];
        const u8* src = &pkt[reverse ? 24 : 8];
        check(std::memcmp(&k.fl6.daddr, dst, 16) == 0 && std::memcmp(&k.fl6.saddr, src, 16) == 0);
        check(k.fl6.flowi6_mark == test_mark && k.fl6.flowi6_oif == (reverse ? test_iif : 0));
    }

    do {
        xfrm_selector sel = fuzzed_selector(r, k, family);
        check(xfrm_selector_match(&sel, &k, family) == model_match(sel, k, family));
    } while (r.left);
}

void setup(void*) {}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
