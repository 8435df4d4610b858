// IP frames in packet buffers split at random into a linear part, fragments
// at odd offsets and a frag list, as receive paths and injected packets
// bring them: prepared for checksum offload and finished by the copy,
// checked over an exact transport length, and segmented. Every sum must
// agree with the flat bytes and segmentation must give the payload back.
//
// Input: a control byte (bit 0: IPv6, bit 1: recalculate, bit 2: dodgy,
// bits 3-5: segmentation features), two bytes that seed the split, a byte
// of MSS, then the frame.
#include <orvek/err.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

// A small deterministic generator for the split.
struct splitter {
    u32 state;
    u32 next(u32 bound)
    {
        state = state * 1103515245u + 12345u;
        return bound ? (state >> 8) % bound : 0;
    }
};

page* filled_page(const u8* bytes, unsigned off, unsigned len)
{
    page* p = alloc_page(GFP_KERNEL);
    if (p)
        memcpy(static_cast<u8*>(page_address(p)) + off, bytes, len);
    return p;
}

// A member holding len bytes in fragments only.
sk_buff* paged_member(const u8* bytes, unsigned len, splitter& r)
{
    sk_buff* m = alloc_skb(0, GFP_KERNEL);
    if (!m)
        return nullptr;
    for (int slot = 0; len && slot < int(MAX_SKB_FRAGS); ++slot) {
        unsigned n = slot + 1 == int(MAX_SKB_FRAGS) ? len : 1 + r.next(len < 2000 ? len : 2000);
        unsigned off = r.next(4096 - n) | 1;
        if (off + n > 4096)
            off = 4096 - n;
        page* p = filled_page(bytes, off, n);
        if (!p)
            break;
        skb_add_rx_frag(m, slot, p, int(off), int(n), PAGE_SIZE);
        bytes += n;
        len -= n;
    }
    if (len) {
        kfree_skb(m);
        return nullptr;
    }
    return m;
}

// The frame as a buffer: at least min_linear linear bytes, then up to four
// fragments, then paged frag-list members.
sk_buff* build(const u8* frame, unsigned size, unsigned min_linear, splitter& r)
{
    unsigned linear = min_linear + r.next(size - min_linear + 1);
    sk_buff* skb = alloc_skb(64 + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, linear), frame, linear);
    unsigned at = linear;
    for (int slot = 0; slot < 4 && at < size && r.next(2); ++slot) {
        unsigned n = 1 + r.next(size - at < 3000 ? size - at : 3000);
        unsigned off = r.next(4096 - n) | 1;
        if (off + n > 4096)
            off = 4096 - n;
        page* p = filled_page(frame + at, off, n);
        if (!p)
            break;
        skb_add_rx_frag(skb, slot, p, int(off), int(n), PAGE_SIZE);
        at += n;
    }
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    while (at < size) {
        unsigned n = 1 + r.next(size - at);
        sk_buff* m = paged_member(frame + at, n, r);
        if (!m) {
            kfree_skb(skb);
            return nullptr;
        }
        *link = m;
        link = &m->next;
        skb->len += n;
        skb->data_len += n;
        skb->truesize += m->truesize;
        at += n;
    }
    return skb;
}

u16 plain_sum(const u8* p, unsigned n)
{
    u32 sum = 0;
    for (unsigned i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

u16 verify(sk_buff* skb) { return __skb_checksum_complete(skb); }

void offload(const u8* frame, unsigned size, u8 control, splitter& r)
{
    sk_buff* skb = build(frame, size, 0, r);
    if (!skb)
        return;
    check(csum_fold16(skb_checksum(skb, 0, int(size), 0)) == plain_sum(frame, size));
    skb->protocol = cpu_to_be16(control & 1 ? 0x86dd : 0x0800);
    skb_reset_network_header(skb);
    if (skb_checksum_setup(skb, control & 2) == 0) {
        u8* out = static_cast<u8*>(kmalloc(skb->len, GFP_KERNEL));
        if (out) {
            skb_copy_and_csum_dev(skb, out);
            kfree(out);
        }
        unsigned toff = unsigned(skb_transport_offset(skb));
        if (toff <= skb->len) {
            sk_buff* c = skb_checksum_trimmed(skb, skb->len - toff - r.next(skb->len - toff + 1), verify);
            if (c && c != skb)
                kfree_skb(c);
        }
    }
    kfree_skb(skb);
}

constexpr unsigned HDRS = 14 + 20 + 20;

void segment(const u8* frame, unsigned size, u8 control, unsigned mss, splitter& r)
{
    if (size <= HDRS)
        return;
    sk_buff* skb = build(frame, size, HDRS, r);
    if (!skb)
        return;
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    skb->mac_len = 14;
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    skb_shinfo(skb)->gso_size = u16(mss);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | (control & 4 ? SKB_GSO_DODGY : 0);
    skb_pull(skb, HDRS);
    netdev_features_t features = (control & 8 ? NETIF_F_SG : 0) | (control & 16 ? NETIF_F_IP_CSUM : 0) |
                                 (control & 32 ? NETIF_F_GSO_PARTIAL | NETIF_F_TSO : 0);
    sk_buff* segs = skb_segment(skb, features);
    if (!IS_ERR(segs)) {
        unsigned at = HDRS;
        u8* buf = static_cast<u8*>(kmalloc(65536, GFP_KERNEL));
        for (sk_buff* s = segs; s; s = s->next) {
            check(s->len >= HDRS && at + (s->len - HDRS) <= size);
            check(skb_copy_bits(s, 0, buf, int(s->len)) == 0);
            check(memcmp(buf, frame, HDRS) == 0);
            check(memcmp(buf + HDRS, frame + at, s->len - HDRS) == 0);
            check(csum_fold16(skb_checksum(s, 0, int(s->len), 0)) == plain_sum(buf, s->len));
            at += s->len - HDRS;
        }
        check(at == size);
        kfree(buf);
        kfree_skb_list(segs);
    } else {
        check(PTR_ERR(segs) == -ENOMEM || PTR_ERR(segs) == -EINVAL);
    }
    kfree_skb(skb);
}

int fuzz_input(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        kfree(kmalloc(8, GFP_KERNEL));
        local_irq_enable();
        skb_init();
        return true;
    }();
    (void)ready;
    fuzz::quiet_log();
    if (size < 4 || size > 4 + 60000)
        return -1;
    u8 control = data[0];
    splitter r{u32(data[1]) << 8 | data[2]};
    unsigned mss = 1 + data[3] * 8u;
    const u8* frame = data + 4;
    unsigned len = unsigned(size - 4);
    offload(frame, len, control, r);
    segment(frame, len, control, mss, r);
    return 0;
}

}  // namespace
}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
