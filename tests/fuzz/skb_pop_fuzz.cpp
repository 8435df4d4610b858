// Arbitrary frames through the header pops: 802.1Q/802.1ad tags
// (skb_vlan_pop), MPLS label stack entries (skb_mpls_pop) and Ethernet
// headers (skb_eth_pop), a few in a row, on buffers split into a linear part
// and page fragments, some sharing their head with a clone, some carrying an
// offloaded tag or a CHECKSUM_COMPLETE sum. Nothing may read outside the
// frame. After every pop the buffer's lengths agree with its parts, data
// stays at the mac header, mac_len is the distance to the network header,
// the bytes are the earlier bytes less the popped header, a
// CHECKSUM_COMPLETE sum equals the sum of the bytes, and a clone keeps the
// original bytes.
//
// Input: a control byte (bits 0-1: layout, 0 linear, 1 fragments, 2
// fragments and a clone, 3 linear and a clone; bit 2: CHECKSUM_COMPLETE;
// bit 3: an offloaded tag; bits 4-5: the network header at 14, 18, 22 or 26
// bytes; bit 6: MPLS pops rewrite the Ethernet type), a byte of four 2-bit
// operations (0 VLAN pop, 1 MPLS pop, 2 Ethernet pop, 3 none), two bytes of
// the protocol after an MPLS pop, a byte that seeds the split, then the
// frame.
#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

using bytes = std::vector<u8>;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A small deterministic generator for the split.
struct splitter {
    u32 state;
    u32 next(u32 bound)
    {
        state = state * 1103515245u + 12345u;
        return bound ? (state >> 8) % bound : 0;
    }
};

// The frame with at least min_linear bytes linear (as drivers deliver the
// link header), the rest, when asked, in up to four page fragments.
sk_buff* build(const bytes& f, unsigned min_linear, bool frags, splitter& r)
{
    unsigned size = unsigned(f.size());
    unsigned linear = frags ? min_linear + r.next(size - min_linear + 1) : size;
    // Some buffers get no headroom at all.
    unsigned headroom = r.next(2) ? 32 : 0;
    sk_buff* skb = alloc_skb(headroom + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(headroom));
    memcpy(skb_put(skb, linear), f.data(), linear);
    unsigned at = linear;
    for (int slot = 0; at < size; ++slot) {
        unsigned n = slot == 3 ? size - at : 1 + r.next(size - at);
        unsigned off = r.next(PAGE_SIZE - n + 1);
        page* p = alloc_page(GFP_KERNEL);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(static_cast<u8*>(page_address(p)) + off, f.data() + at, n);
        skb_add_rx_frag(skb, slot, p, int(off), int(n), PAGE_SIZE);
        at += n;
    }
    return skb;
}

bytes flat(sk_buff* skb, int from = 0)
{
    bytes b(size_t(int(skb->len) - from));
    check(skb_copy_bits(skb, from, b.data(), int(b.size())) == 0);
    return b;
}

// The buffer's own lengths agree with its parts.
void check_lengths(sk_buff* skb)
{
    check(skb->data >= skb->head);
    check(skb_tail_pointer(skb) <= skb_end_pointer(skb));
    check(skb->len >= skb->data_len);
    check(skb_headlen(skb) == unsigned(skb_tail_pointer(skb) - skb->data));
    unsigned paged = 0;
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; ++i)
        paged += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next)
        paged += m->len;
    check(paged == skb->data_len);
}

// Two sums of the same bytes, up to the two forms of zero that one's
// complement arithmetic has (a sum taken off another can end as all ones
// where a fresh sum is zero).
bool same_sum(__wsum a, __wsum b)
{
    u16 x = u16(csum_fold(a)), y = u16(csum_fold(b));
    return x == y || ((x == 0 || x == 0xffff) && (y == 0 || y == 0xffff));
}

// Bytes [at, at + n) of b removed.
bytes cut(const bytes& b, size_t at, size_t n)
{
    bytes r(b.begin(), b.begin() + long(at));
    r.insert(r.end(), b.begin() + long(at + n), b.end());
    return r;
}

void one(const bytes& f, u8 control, u8 ops, be16 next_proto, splitter& r)
{
    static const int network_at[] = {14, 18, 22, 26};
    int network = network_at[(control >> 4) & 3];
    if (int(f.size()) < network)
        network = 14;
    const unsigned layout = control & 3;
    sk_buff* skb = build(f, 14, layout == 1 || layout == 2, r);
    if (!skb)
        return;
    sk_buff* clone = layout >= 2 ? skb_clone(skb, GFP_KERNEL) : nullptr;
    be16 type;
    memcpy(&type, f.data() + 12, 2);
    skb->protocol = type;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, network);
    skb->mac_len = u16(network);
    if (control & 8) {
        skb->vlan_proto = cpu_to_be16(r.next(2) ? 0x8100 : 0x88a8);
        skb->vlan_tci = u16(1 + r.next(4094));
    }
    const bool complete = control & 4;
    if (complete) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
    }
    const bool ethernet = control & 0x40;
    bytes model = f;
    for (int k = 0; k < 4; ++k) {
        const unsigned op = (ops >> (2 * k)) & 3;
        if (op == 3)
            continue;
        // Every pop starts, and ends, with data at the mac header.
        check(skb_mac_header(skb) == skb->data);
        const unsigned before = skb->len;
        const int mac_len = skb->mac_len;
        int err = 0;
        switch (op) {
        case 0: err = skb_vlan_pop(skb); break;
        case 1: err = skb_mpls_pop(skb, next_proto, mac_len, ethernet); break;
        case 2: err = skb_eth_pop(skb); break;
        }
        check(err == 0 || err < 0);
        check_lengths(skb);
        check(skb->len <= before);
        const unsigned gone = before - skb->len;
        switch (op) {
        case 0:
            // One or two in-packet tags, after the addresses.
            check(gone == 0 || gone == 4 || gone == 8);
            if (gone)
                model = cut(model, 12, gone);
            break;
        case 1:
            // One label stack entry at the network header.
            check(gone == 0 || gone == 4);
            if (gone) {
                check(err == 0);
                model = cut(model, size_t(mac_len), 4);
                if (ethernet && mac_len >= 14)
                    memcpy(model.data() + mac_len - 2, &next_proto, 2);
                check(skb->protocol == next_proto);
            }
            break;
        case 2:
            check(gone == 0 || gone == 14);
            check(gone == 0 || err == 0);
            if (gone)
                model = cut(model, 0, 14);
            break;
        }
        if (err == 0) {
            check(skb_mac_header(skb) == skb->data);
            check(skb->mac_len == skb_network_offset(skb));
        }
        check(flat(skb) == model);
        if (complete && skb->ip_summed == CHECKSUM_COMPLETE)
            check(same_sum(skb->csum, skb_checksum(skb, 0, int(skb->len), 0)));
        if (err || skb_mac_header(skb) != skb->data)
            break;
    }
    if (clone) {
        check(flat(clone) == f);
        kfree_skb(clone);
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
    // Room for the Ethernet header the pops assume the callers checked.
    if (size < 5 + 14 || size > 5 + 9000)
        return -1;
    const u8 control = data[0], ops = data[1];
    be16 next_proto;
    memcpy(&next_proto, data + 2, 2);
    splitter r{u32(data[4]) * 2654435761u};
    bytes f(data + 5, data + size);
    one(f, control, ops, next_proto, r);
    return 0;
}

}  // namespace
}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
