// The packet data helpers of traffic-control programs over packet buffers
// of any shape (a linear part, fragments at odd offsets, paged frag-list
// members, optionally shared with a clone), against a flat model of the
// bytes: loads, stores (with the checksum and hash flags), pulls and
// checksum-field replacements. After every call the buffer must hold the
// model's bytes, the cached packet bounds must match the linear data, a
// complete checksum must still sum the bytes, and a clone must keep the
// bytes it saw. The reshaping helpers (tail, head and room changes with
// their segmentation metadata, encapsulation and protocol translation)
// run on the same buffers: on success the model grows or shrinks the same
// way, on a refusal nothing changes.
//
// Input: two bytes of packet length, two that seed the split, one of shape
// flags (bit 0: a clone, bit 1: a complete checksum, bit 2: IPv6 rather
// than IPv4, bit 3: TCP segmentation offload), then operations of six
// bytes each (kind, offset u16, length, flags, value) up to the last 16
// bytes, which fill the packet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/byteorder.h>
#include <orvek/bpf_abi.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct splitter {
    u32 state;
    u32 next(u32 bound)
    {
        state = state * 1103515245u + 12345u;
        return bound ? (state >> 8) % bound : 0;
    }
};

[[noreturn]] void fail(const char* what, long got, long want)
{
    fprintf(stderr, "bpf_skb_data: %s (got %ld, want %ld)\n", what, got, want);
    abort();
}

page* filled_page(const u8* bytes, unsigned off, unsigned len)
{
    page* p = alloc_page(GFP_KERNEL);
    if (p)
        memcpy(static_cast<u8*>(page_address(p)) + off, bytes, len);
    return p;
}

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

sk_buff* build(const u8* bytes, unsigned size, splitter& r)
{
    unsigned linear = r.next(size + 1);
    sk_buff* skb = alloc_skb(64 + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, linear), bytes, linear);
    unsigned at = linear;
    for (int slot = 0; slot < 4 && at < size && r.next(2); ++slot) {
        unsigned n = 1 + r.next(size - at < 3000 ? size - at : 3000);
        unsigned off = r.next(4096 - n) | 1;
        if (off + n > 4096)
            off = 4096 - n;
        page* p = filled_page(bytes + at, off, n);
        if (!p)
            break;
        skb_add_rx_frag(skb, slot, p, int(off), int(n), PAGE_SIZE);
        at += n;
    }
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    while (at < size) {
        unsigned n = 1 + r.next(size - at);
        sk_buff* m = paged_member(bytes + at, n, r);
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

u16 fold_sum(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i < n; i++)
        sum += i & 1 ? p[i] : u32(p[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}
u16 add16(u16 a, u16 b)
{
    u16 r = u16(a + b);
    return u16(r + (r < b));
}
u16 fold32(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

std::vector<u8> flat(const sk_buff* skb)
{
    std::vector<u8> out(skb->len);
    if (skb->len && skb_copy_bits(skb, 0, out.data(), int(skb->len)))
        fail("the buffer cannot be read", 0, 0);
    return out;
}

s64 call(u32 id, u64 a, u64 b, u64 c = 0, u64 d = 0, u64 e = 0)
{
    const bpf_func_proto* p = tc_cls_act_func_proto(id, nullptr);
    if (!p)
        fail("no prototype", id, 0);
    return s64(p->func(a, b, c, d, e));
}
u64 arg(const void* p) { return u64(reinterpret_cast<unsigned long>(p)); }

void check_state(sk_buff* skb, const std::vector<u8>& model)
{
    const auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
    if (cb->data_end != skb->data + skb_headlen(skb))
        fail("the cached end is stale", long(static_cast<unsigned char*>(cb->data_end) - skb->data),
             long(skb_headlen(skb)));
    if (cb->data_meta != skb->data - skb_shinfo(skb)->meta_len)
        fail("the cached metadata pointer is stale", 0, 0);
    if (flat(skb) != model)
        fail("the bytes differ from the model", 0, 0);
    // One's-complement sums are compared up to the two forms of zero.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        fold32(skb->csum) % 0xffff != fold_sum(model.data(), model.size()) % 0xffff)
        fail("the complete checksum no longer sums the bytes", fold32(skb->csum), fold_sum(model.data(), model.size()));
}

constexpr u16 P_IPV4 = 0x0800, P_IPV6 = 0x86dd;
constexpr u32 MAX_LEN = 16128;

// What the reshaping operations keep track of beside the bytes.
struct shape_model {
    u16 proto;
    u16 gso_size;  // 0: not a segmentation-offload packet
    bool encap;
    bool odd_shift;  // a complete checksum cannot follow an odd shift
};

u32 l3_len(u16 proto) { return proto == P_IPV6 ? 40 : 20; }

void expect_refusal_or(long ret, long want, const char* what)
{
    // Memory for a private copy or a pull may run short; nothing changes.
    if (ret != want && !((want == 0 || want == -EALREADY) && ret == -ENOMEM))
        fail(what, ret, want);
}

// One reshaping operation, checked against the model.
void reshape(sk_buff* skb, std::vector<u8>& model, shape_model& m, u8 kind, u32 off, u32 n, u8 flags)
{
    s64 ret;
    long want;
    u32 len = u32(model.size());
    switch (kind) {
    case 0: {  // tail
        u32 new_len = off % 8000 + (flags & 0x80 ? 12000 : 0);
        u64 fl = (flags & 0x7f) == 0x7f ? 1 : 0;
        u32 min_len = 0;
        if (skb_network_offset(skb) > 0)
            min_len = u32(skb_network_offset(skb));
        if (skb_transport_header_was_set(skb) && skb_transport_offset(skb) > 0)
            min_len = u32(skb_transport_offset(skb));
        want = fl || new_len > MAX_LEN || new_len < min_len ? -EINVAL : m.encap ? -ENOTSUPP : 0;
        // Only a segmentation-offload packet (a segment size other than 0)
        // has its segmentation reset: a size that adjust-room shrank to 0
        // leaves a packet that is none, whose type bits stay.
        bool was_gso = m.gso_size != 0;
        ret = call(BPF_FUNC_skb_change_tail, arg(skb), new_len, fl);
        expect_refusal_or(long(ret), want, "change-tail result");
        if (!ret) {
            model.resize(new_len, 0);
            m.gso_size = 0;
            if (skb_shinfo(skb)->gso_size || (was_gso && skb_shinfo(skb)->gso_type))
                fail("change-tail kept the segmentation", skb_shinfo(skb)->gso_size, 0);
        }
        break;
    }
    case 1: {  // head
        u32 room = flags & 1 ? 0 : n;
        want = !m.gso_size && len + room > MAX_LEN ? -EINVAL : 0;
        ret = call(BPF_FUNC_skb_change_head, arg(skb), room, 0);
        expect_refusal_or(long(ret), want, "change-head result");
        if (!ret) {
            model.insert(model.begin(), room, 0);
            m.odd_shift |= room & 1;
            if (skb_mac_header(skb) != skb->data)
                fail("change-head left the MAC header", 0, 0);
            // The MAC header now covers the new bytes: check them, then
            // take them off again for the 14-byte layout the other
            // operations assume.
            if (flat(skb) != model)
                fail("change-head bytes", 0, 0);
            if (room) {
                skb_pull(skb, room);
                model.erase(model.begin(), model.begin() + room);
                skb_reset_mac_header(skb);
                skb_reset_mac_len(skb);
                bpf_compute_data_pointers(skb);
                m.odd_shift = true;
            }
        }
        break;
    }
    case 2: {  // room
        s32 diff = flags & 0x40 ? -s32(n) : s32(n);
        u32 mode = flags & 1;
        u64 fl = 0;
        if (flags & 2)
            fl |= 0x1;
        if ((flags & 0x0c) == 0x0c && diff > 0)
            fl |= (flags & 0x10 ? 0x4 : 0x2) | (flags & 0x20 ? 0x10 : 0x8);
        bool ip = m.proto == P_IPV4 || m.proto == P_IPV6;
        u32 l3 = l3_len(m.proto);
        u32 at = 14 + (mode == 0 ? l3 : 0);
        u32 cur = len - 14;
        u32 abs_diff = u32(diff < 0 ? -diff : diff);
        if (!ip)
            want = -ENOTSUPP;
        else if (diff < 0)
            want = abs_diff >= cur || cur - abs_diff < l3 ? -ENOTSUPP : 0;
        else if (len + abs_diff > MAX_LEN && !m.gso_size)
            want = -ENOTSUPP;
        else if ((fl & 0x6) && m.encap)
            want = -EALREADY;
        else
            want = 0;
        ret = call(BPF_FUNC_skb_adjust_room, arg(skb), u64(u32(diff)), mode, fl);
        if (at > len && ret == -ENOMEM)
            break;  // the headers to move are not all there
        if (ret == -ENOMEM && diff > 0) {
            // Linearising a frag-list packet after the room was opened
            // may fail too: then the room stays.
            std::vector<u8> grown = model;
            grown.insert(grown.begin() + at, abs_diff, 0);
            if (flat(skb) == grown) {
                model = grown;
                m.proto = be16_to_cpu(skb->protocol);
                m.encap = skb->encapsulation;
                m.gso_size = skb_shinfo(skb)->gso_size;
                m.odd_shift |= abs_diff & 1;
            }
            break;
        }
        expect_refusal_or(long(ret), want, "adjust-room result");
        if (!ret) {
            if (diff >= 0)
                model.insert(model.begin() + at, abs_diff, 0);
            else
                model.erase(model.begin() + at, model.begin() + at + abs_diff);
            m.odd_shift |= abs_diff & 1;
            // A size that means "by fragments" is never adjusted.
            if (m.gso_size && m.gso_size != 0xffff && !(fl & 0x1))
                m.gso_size = u16(m.gso_size - diff);
            if (fl & 0x6) {
                m.encap = true;
                m.proto = fl & 0x4 ? P_IPV6 : P_IPV4;
                if (!skb->encapsulation)
                    fail("no encapsulation mark", 0, 1);
            }
            if (be16_to_cpu(skb->protocol) != m.proto)
                fail("adjust-room protocol", be16_to_cpu(skb->protocol), m.proto);
            if (skb_shinfo(skb)->gso_size != m.gso_size)
                fail("adjust-room segment size", skb_shinfo(skb)->gso_size, m.gso_size);
        }
        break;
    }
    default: {  // protocol translation
        u16 to = flags & 1 ? P_IPV4 : P_IPV6;
        want = (m.proto == P_IPV4 && to == P_IPV6) || (m.proto == P_IPV6 && to == P_IPV4) ? 0 : -ENOTSUPP;
        ret = call(BPF_FUNC_skb_change_proto, arg(skb), u16(cpu_to_be16(to)), 0);
        if (m.proto == P_IPV6 && to == P_IPV4 && len < 34 && ret == -ENOMEM)
            break;
        expect_refusal_or(long(ret), want, "change-proto result");
        if (!ret) {
            if (to == P_IPV6)
                model.insert(model.begin() + 14, 20, 0);
            else
                model.erase(model.begin() + 14, model.begin() + 34);
            m.proto = to;
            if (m.gso_size) {
                u32 t = skb_shinfo(skb)->gso_type;
                u32 want_t = to == P_IPV6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
                if (!(t & want_t) || !(t & SKB_GSO_DODGY))
                    fail("change-proto segmentation type", long(t), long(want_t));
            }
        }
        break;
    }
    }
    if (skb_network_offset(skb) != 14)
        fail("the network header moved off the MAC header's end", skb_network_offset(skb), 14);
}

void run(void* argp)
{
    auto* in = static_cast<fuzz_input*>(argp);
    if (in->size < 5 + 16)
        return;
    const u8* d = in->data;
    unsigned len = 1 + (unsigned(d[0] | d[1] << 8) % 6000);
    splitter r{u32(d[2] | d[3] << 8)};
    u8 shape = d[4];
    const u8* fill = in->data + in->size - 16;
    std::vector<u8> model(len);
    for (unsigned i = 0; i < len; i++)
        model[i] = u8(fill[i % 16] + i / 16);
    sk_buff* skb = build(model.data(), len, r);
    if (!skb)
        return;
    sk_buff* clone = (shape & 1) ? skb_clone(skb, GFP_KERNEL) : nullptr;
    std::vector<u8> original = model;
    if (shape & 2) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
    }
    shape_model m{};
    skb_reset_mac_header(skb);
    m.proto = len >= 54 ? (shape & 4 ? P_IPV6 : P_IPV4) : 0x0806;
    if (len >= 14) {
        skb_set_network_header(skb, 14);
        skb_reset_mac_len(skb);
        skb->protocol = cpu_to_be16(m.proto);
    }
    if ((shape & 8) && len >= 54) {
        m.gso_size = 1400;
        skb_shinfo(skb)->gso_size = 1400;
        skb_shinfo(skb)->gso_segs = 2;
        skb_shinfo(skb)->gso_type = m.proto == P_IPV6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
    }
    bpf_compute_data_pointers(skb);
    u8 buf[256];
    for (const u8* op = d + 5; op + 6 <= fill; op += 6) {
        u32 off = u32(op[1] | op[2] << 8);
        u32 n = 1 + op[3];
        u8 flags = op[4];
        s64 ret;
        if (op[0] % 9 >= 5 && model.size() >= 14) {
            reshape(skb, model, m, u8(op[0] % 9 - 5), off, n, flags);
            // Bytes moved by an odd count no longer match the complete
            // checksum's byte pairs: take the sum afresh.
            if (m.odd_shift && skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
            m.odd_shift = false;
            check_state(skb, model);
            continue;
        }
        switch (op[0] % 5) {
        case 0: {  // load
            memset(buf, 0xa5, sizeof buf);
            ret = call(BPF_FUNC_skb_load_bytes, arg(skb), off, arg(buf), n);
            bool in_range = u64(off) + n <= model.size();
            if (ret != (in_range ? 0 : -EFAULT))
                fail("load result", long(ret), in_range ? 0 : -EFAULT);
            for (u32 i = 0; i < n; i++)
                if (buf[i] != (in_range ? model[off + i] : 0))
                    fail("loaded byte", i, 0);
            break;
        }
        case 1: {  // store
            for (u32 i = 0; i < n; i++)
                buf[i] = u8(op[5] + i);
            u64 fl = flags & 7;
            ret = call(BPF_FUNC_skb_store_bytes, arg(skb), off, arg(buf), n, fl);
            long want = (fl & ~3ull) ? -EINVAL : u64(off) + n <= model.size() ? 0 : -EFAULT;
            // Memory for a private copy may run short; nothing changes then.
            if (ret == -EFAULT && want == 0)
                break;
            if (ret != want)
                fail("store result", long(ret), want);
            if (!ret) {
                memcpy(model.data() + off, buf, n);
                if (!(fl & 1) && skb->ip_summed == CHECKSUM_COMPLETE)
                    skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
            }
            break;
        }
        case 2: {  // pull
            u32 want_len = off % (model.size() + 64);
            ret = call(BPF_FUNC_skb_pull_data, arg(skb), want_len);
            if (!ret && skb_headlen(skb) < (want_len ? want_len : 0))
                fail("pulled too little", skb_headlen(skb), want_len);
            if (ret && want_len <= model.size() && ret != -ENOMEM)
                fail("pull result", long(ret), 0);
            if (!ret && want_len > model.size())
                fail("pulled beyond the packet", want_len, long(model.size()));
            break;
        }
        case 3: {  // a 2-byte field replaced with its new value through the layer-3 helper
            u32 at = off & ~1u;
            if (u64(at) + 2 > model.size()) {
                ret = call(BPF_FUNC_l3_csum_replace, arg(skb), at, 0, 0, 2);
                if (ret != -EFAULT)
                    fail("out-of-range checksum field", long(ret), -EFAULT);
                break;
            }
            u16 old, to = u16(op[5] << 8 | flags);
            memcpy(&old, model.data() + at, 2);
            u16 from = u16(old ^ op[3]);
            ret = call(BPF_FUNC_l3_csum_replace, arg(skb), at, from, to, 2);
            if (ret == -EFAULT)
                break;  // no memory for a private copy
            if (ret)
                fail("layer-3 result", long(ret), 0);
            // RFC 1624 in 16-bit one's-complement arithmetic on the raw
            // field: ~new = ~old - from + to.
            u16 want = u16(~add16(add16(u16(~old), u16(~from)), to));
            u16 got;
            std::vector<u8> now = flat(skb);
            memcpy(&got, now.data() + at, 2);
            if (got != want && !((got == 0 || got == 0xffff) && (want == 0 || want == 0xffff)))
                fail("layer-3 field", got, want);
            memcpy(model.data() + at, &got, 2);
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
            break;
        }
        default: {  // checksum difference, pure
            u32 fsz = (op[3] & 0x3c), tsz = (flags & 0x3c);
            u8 a[64], b[64];
            for (u32 i = 0; i < 64; i++)
                a[i] = u8(op[5] + i), b[i] = u8(op[5] * 3 + i);
            ret = call(BPF_FUNC_csum_diff, arg(a), fsz, arg(b), tsz, off);
            u8 na[64];
            for (u32 i = 0; i < fsz; i++)
                na[i] = u8(~a[i]);
            // The same sum, up to the two forms of zero.
            u16 want = fold_sum(b, tsz, fold_sum(na, fsz, off));
            if (ret < 0 || fold32(u32(ret)) % 0xffff != want % 0xffff)
                fail("checksum difference", long(ret), want);
            break;
        }
        }
        check_state(skb, model);
    }
    if (clone) {
        if (flat(clone) != original)
            fail("the clone's bytes changed", 0, 0);
        kfree_skb(clone);
    }
    kfree_skb(skb);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
