// Packet data helpers: loads and stores of packet bytes, checksum fix-ups,
// making data writable, the flow hash, the delivery time stamp, the packet
// type and the route and group queries.
//
// Every helper that may move or reallocate the linear data refreshes the
// two packet bounds cached in the control block before it returns, so that
// the converted context reads of data_meta and data_end stay right.
#include <orvek/bpf_map_types.h>
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/request_sock.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "filter_pkt.h"

namespace orvek {

namespace {

using namespace bpf_helper_args;

// Flags of the store and checksum helpers.
constexpr u64 BPF_F_RECOMPUTE_CSUM = 0x1;
// Drops the cached flow hash after a store, for writes that change fields the hash was computed
// from.
constexpr u64 BPF_F_INVALIDATE_HASH = 0x2;
// The low four bits carry the width of the replaced value: 2 or 4 bytes, or 0 when the caller
// passes a ready-made difference. The flag bits start right above them at 0x10, so width and flags
// share one argument.
constexpr u64 BPF_F_HDR_FIELD_MASK = 0xf;
constexpr u64 BPF_F_PSEUDO_HDR = 0x10;
constexpr u64 BPF_F_MARK_MANGLED_0 = 0x20;
constexpr u64 BPF_F_MARK_ENFORCE = 0x40;
constexpr u64 BPF_F_IPV6 = 0x80;

// Start headers of the relative load.
constexpr u32 BPF_HDR_START_MAC = 0;
constexpr u32 BPF_HDR_START_NET = 1;

// Levels of the checksum-level helper.
constexpr u64 BPF_CSUM_LEVEL_QUERY = 0;
constexpr u64 BPF_CSUM_LEVEL_INC = 1;
constexpr u64 BPF_CSUM_LEVEL_DEC = 2;
constexpr u64 BPF_CSUM_LEVEL_RESET = 3;

// Time-stamp types of the delivery-time helper.
constexpr u32 BPF_SKB_TSTAMP_UNSPEC = 0;
constexpr u32 BPF_SKB_TSTAMP_DELIVERY_MONO = 1;

// The difference helper's scratch area: 128 words.
constexpr u32 CSUM_DIFF_SCRATCH = 512;
// Holds the old and the new words one after the other, so the two sizes together, not each alone,
// must fit. It is aligned to 4 because it is filled and summed as 32-bit words.
alignas(4) u8 bpf_csum_diff_scratch[CSUM_DIFF_SCRATCH];

// Offsets travel as u32, so a negative one from the program shows up with the top bit set:
// 0xffffffff is -1.
bool offset_negative(u32 offset) { return s32(offset) < 0; }

// Makes the first len bytes linear and private to this skb. That may reallocate the head, so the
// cached bounds are recomputed even on failure, and a caller must derive any pointer into
// skb->data after this call, not before.
int try_make_writable(sk_buff* skb, unsigned int len)
{
    int err = skb_ensure_writable(skb, len);
    bpf_compute_data_pointers(skb);
    return err;
}

// The checksum field is worked on in a local copy: after a reshaping
// helper moved the data by an odd count it need not be aligned.
u16 load_field(const sk_buff* skb, u32 offset)
{
    u16 v;
    memcpy(&v, skb->data + offset, 2);
    return v;
}
// The caller must already have made offset + 2 bytes writable; nothing is checked here.
void store_field(sk_buff* skb, u32 offset, u16 v) { memcpy(skb->data + offset, &v, 2); }

}  // namespace

// Must run after anything that changes skb->data, the linear length or meta_len, since programs
// compare against these cached values. With 8 bytes of metadata and 100 linear bytes, data_meta is
// data - 8 and data_end is data + 100.
void bpf_compute_data_pointers(sk_buff* skb)
{
    auto* cb = reinterpret_cast<bpf_skb_data_end*>(skb->cb);
    cb->data_meta = skb->data - skb_shinfo(skb)->meta_len;
    cb->data_end = skb->data + skb_headlen(skb);
}

// ---- Loads and stores -------------------------------------------------------------------------

int __bpf_skb_load_bytes(const sk_buff* skb, u32 offset, void* to, u32 len)
{
    if (!offset_negative(offset)) {
        // Fast path for a range wholly in the linear data. Testing len first keeps the subtraction
        // from wrapping. With 60 linear bytes, a 4-byte load at offset 56 is copied here, while
        // one at 57 goes on to skb_copy_bits, which can also read paged fragments.
        if (len <= skb_headlen(skb) && offset <= skb_headlen(skb) - len) {
            memcpy(to, skb->data + offset, len);
            return 0;
        }
        if (!skb_copy_bits(skb, int(offset), to, int(len)))
            return 0;
    }
    // The destination may be uninitialised memory of the program, which can read it whatever the
    // result, so a failed load clears all len bytes instead of leaving old contents visible.
    memset(to, 0, len);
    return -EFAULT;
}

// Overwrites packet bytes in place and, on request, keeps skb->csum and the flow hash consistent
// with them. Unknown flags and negative offsets are refused before the packet is touched.
int __bpf_skb_store_bytes(sk_buff* skb, u32 offset, const void* from, u32 len, u64 flags)
{
    if (flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH))
        return -EINVAL;
    if (offset_negative(offset))
        return -EFAULT;
    if (try_make_writable(skb, offset + len))
        return -EFAULT;
    // Taken only after try_make_writable, which may have moved the head.
    unsigned char* ptr = skb->data + offset;
    if (flags & BPF_F_RECOMPUTE_CSUM) {
        // The old bytes have to leave the sum while they are still in the packet, so this comes
        // before the memcpy, and the new bytes are added after it. The offset is passed because a
        // block starting at an odd position contributes with its bytes swapped.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_block_sub(skb->csum, csum_partial(ptr, int(len), 0), int(offset));
        else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
            skb->ip_summed = CHECKSUM_NONE;
    }
    memcpy(ptr, from, len);
    if ((flags & BPF_F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_add(skb->csum, csum_partial(ptr, int(len), 0), offset);
    // With the value and both flags cleared, the next skb_get_hash computes the hash again from
    // the changed packet.
    if (flags & BPF_F_INVALIDATE_HASH) {
        skb->hash = 0;
        skb->sw_hash = 0;
        skb->l4_hash = 0;
    }
    return 0;
}

namespace {

u64 bpf_skb_load_bytes(u64 skb, u64 offset, u64 to, u64 len, u64)
{
    return err_ret(__bpf_skb_load_bytes(arg_ptr<sk_buff>(skb), u32(offset), arg_ptr(to), u32(len)));
}

u64 bpf_skb_store_bytes(u64 skb, u64 offset, u64 from, u64 len, u64 flags)
{
    return err_ret(__bpf_skb_store_bytes(arg_ptr<sk_buff>(skb), u32(offset), arg_ptr(from), u32(len), flags));
}

// The dissector can run without an skb. That case, like an offset above 0xffff, fails in the same
// way as a bad load: the buffer is zeroed and -EFAULT returned.
u64 bpf_flow_dissector_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    const auto* fd = arg_ptr<bpf_flow_dissector>(ctx);
    void* dst = arg_ptr(to);
    if (u32(offset) > 0xffff || !fd->skb) {
        memset(dst, 0, u32(len));
        return err_ret(-EFAULT);
    }
    return err_ret(__bpf_skb_load_bytes(fd->skb, u32(offset), dst, u32(len)));
}

// Reads only the linear data, from the MAC or the network header.
int load_bytes_relative(const sk_buff* skb, u32 offset, void* to, u32 len, u32 start_header)
{
    const unsigned char* tail = skb->data + skb_headlen(skb);
    // Stays null for a large offset, an unset MAC header or an unknown start header, so all three
    // end in the common failure path below.
    const unsigned char* ptr = nullptr;
    if (offset <= 0xffff) {
        switch (start_header) {
        case BPF_HDR_START_MAC:
            if (skb_mac_header_was_set(skb))
                ptr = skb_mac_header(skb) + offset;
            break;
        case BPF_HDR_START_NET:
            ptr = skb_network_header(skb) + offset;
            break;
        default:
            break;
        }
    }
    // Checks both ends of the range against the linear buffer. The len test comes first so that
    // tail - len cannot fall before head. If tail is head + 100 and len is 4, the last accepted
    // ptr is head + 96.
    if (ptr && ptr >= skb->head && len <= size_t(tail - skb->head) && ptr <= tail - len) {
        memcpy(to, ptr, len);
        return 0;
    }
    memset(to, 0, len);
    return -EFAULT;
}

u64 bpf_skb_load_bytes_relative(u64 skb, u64 offset, u64 to, u64 len, u64 start)
{
    return err_ret(load_bytes_relative(arg_ptr<sk_buff>(skb), u32(offset), arg_ptr(to), u32(len), u32(start)));
}

// Works on the skb being steered to a socket, reached through the reuseport context, with the same
// bounds and zeroing rules as bpf_skb_load_bytes.
u64 sk_reuseport_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    return err_ret(__bpf_skb_load_bytes(arg_ptr<sk_reuseport_kern>(ctx)->skb, u32(offset), arg_ptr(to), u32(len)));
}

u64 sk_reuseport_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start)
{
    return err_ret(load_bytes_relative(arg_ptr<sk_reuseport_kern>(ctx)->skb, u32(offset), arg_ptr(to), u32(len),
                                       u32(start)));
}

// ---- Checksums ------------------------------------------------------------------------------------

u64 bpf_l3_csum_replace(u64 ctx, u64 off, u64 from, u64 to, u64 flags)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 offset = u32(off);
    if (flags & ~BPF_F_HDR_FIELD_MASK)
        return err_ret(-EINVAL);
    // The offset must be even, and the limit also keeps offset + 2 from wrapping: the largest
    // accepted value, 0xfffe, asks for 0x10000 writable bytes.
    if (offset > 0xffff || (offset & 1))
        return err_ret(-EFAULT);
    if (try_make_writable(skb, offset + 2))
        return err_ret(-EFAULT);
    u16 field = load_field(skb, offset);
    // Each accepted width only changes the local copy. A bad width or argument returns before
    // store_field, leaving the packet's checksum as it was.
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 0: {
        if (from)
            return err_ret(-EINVAL);
        __wsum old = be16_to_cpu(be16(field));
        field = u16(cpu_to_be16(csum_fold(csum_add(u32(to), ~old))));
        break;
    }
    // Incremental update on the uncomplemented sum: take out the old value, add the new one,
    // complement again. For field 0x1000, from 2 and to 5: 0xefff becomes 0xeffd, then 0xf002, and
    // the stored field is 0x0ffd.
    case 2:
        field = u16(~csum16_add(csum16_sub(u16(~field), u16(from)), u16(to)));
        break;
    case 4:
        csum_replace4(&field, be32(u32(from)), be32(u32(to)));
        break;
    default:
        return err_ret(-EINVAL);
    }
    store_field(skb, offset, field);
    return 0;
}

// Like bpf_l3_csum_replace, but for transport checksums, which may also cover a pseudo header and
// for which zero can have a special meaning. The skb goes to the inet helpers too, since a
// pseudo-header change can affect its own checksum state.
u64 bpf_l4_csum_replace(u64 ctx, u64 off, u64 from, u64 to, u64 flags)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 offset = u32(off);
    bool is_pseudo = flags & BPF_F_PSEUDO_HDR;
    bool is_mmzero = flags & BPF_F_MARK_MANGLED_0;
    bool do_mforce = flags & BPF_F_MARK_ENFORCE;
    bool is_ipv6 = flags & BPF_F_IPV6;
    if (flags & ~(BPF_F_MARK_MANGLED_0 | BPF_F_MARK_ENFORCE | BPF_F_PSEUDO_HDR | BPF_F_IPV6 | BPF_F_HDR_FIELD_MASK))
        return err_ret(-EINVAL);
    if (offset > 0xffff || (offset & 1))
        return err_ret(-EFAULT);
    if (try_make_writable(skb, offset + 2))
        return err_ret(-EFAULT);
    be16 field_copy = be16(load_field(skb, offset));
    be16* field = &field_copy;
    // In UDP over IPv4 a zero field means that no checksum was sent. It is left alone, as updating
    // it would turn it into a wrong checksum; BPF_F_MARK_ENFORCE asks for the update anyway.
    if (is_mmzero && !do_mforce && !u16(*field))
        return 0;
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    // With width 0, to is already a checksum difference, such as bpf_csum_diff returns, so there
    // is no old value to give and from must be 0.
    case 0:
        if (from)
            return err_ret(-EINVAL);
        inet_proto_csum_replace_by_diff(field, skb, u32(to), is_pseudo, is_ipv6);
        break;
    case 2:
        inet_proto_csum_replace2(field, skb, be16(u16(from)), be16(u16(to)), is_pseudo);
        break;
    case 4:
        inet_proto_csum_replace4(field, skb, be32(u32(from)), be32(u32(to)), is_pseudo);
        break;
    default:
        return err_ret(-EINVAL);
    }
    // A computed zero would read as "no checksum", so it is stored as 0xffff, which is the same
    // value in one's complement arithmetic.
    if (is_mmzero && !u16(*field))
        *field = be16(0xffff);
    store_field(skb, offset, u16(*field));
    return 0;
}

// Returns the checksum difference between two buffers, added to seed. Either size may be 0: with
// no old bytes the result covers added data, with no new bytes removed data. Passing an earlier
// result as seed chains several calls.
u64 bpf_csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed)
{
    // Both sizes must be multiples of 4; OR-ing them tests both at once (8 and 6 give 14, whose
    // low bits are not zero). Each size is bounded alone before the sum is tested, so the 64-bit
    // addition cannot wrap.
    if ((from_size | to_size) & 3 || from_size > CSUM_DIFF_SCRATCH || to_size > CSUM_DIFF_SCRATCH ||
        from_size + to_size > CSUM_DIFF_SCRATCH)
        return err_ret(-EINVAL);
    // The complement of each old word, then each new word.
    u32 diff_size = u32(from_size + to_size);
    const u8* f = arg_ptr<const u8>(from);
    const u8* t = arg_ptr<const u8>(to);
    u32 j = 0;
    for (u32 i = 0; i < u32(from_size); i += 4, j += 4) {
        u32 w;
        memcpy(&w, f + i, 4);
        // Adding a complement subtracts in one's complement arithmetic. For an old word 5 and a
        // new word 9, 0xfffffffa + 9 gives 3 with a carry, and adding the carry back gives 4.
        w = ~w;
        memcpy(bpf_csum_diff_scratch + j, &w, 4);
    }
    for (u32 i = 0; i < u32(to_size); i += 4, j += 4)
        memcpy(bpf_csum_diff_scratch + j, t + i, 4);
    return u64(csum_partial(bpf_csum_diff_scratch, int(diff_size), u32(seed)));
}

u64 bpf_csum_update(u64 ctx, u64 sum, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    // Only in the CHECKSUM_COMPLETE state does skb->csum hold a sum over the packet data that a
    // difference can be added to.
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return err_ret(-ENOTSUPP);
    skb->csum = csum_add(skb->csum, u32(sum));
    return u64(skb->csum);
}

// Adjusts how many nested checksums count as verified. In the CHECKSUM_UNNECESSARY state
// csum_level is that number minus one, so level 0 still means one verified checksum. Only a query
// reports a state without verified checksums as an error; the changing operations return 0 even
// where they do nothing.
u64 bpf_csum_level(u64 ctx, u64 level, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    switch (level) {
    case BPF_CSUM_LEVEL_QUERY:
        return skb->ip_summed == CHECKSUM_UNNECESSARY ? u64(skb->csum_level) : err_ret(-EACCES);
    case BPF_CSUM_LEVEL_INC:
        // The level stops at 3. From CHECKSUM_NONE, the first increment changes the state and
        // starts at level 0, not 1, since exactly one checksum is then vouched for.
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            if (skb->csum_level < 3)
                skb->csum_level++;
        } else if (skb->ip_summed == CHECKSUM_NONE) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            skb->csum_level = 0;
        }
        return 0;
    case BPF_CSUM_LEVEL_DEC:
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            // Dropping the last verified checksum cannot be shown by the level, which is already
            // 0, so the state itself goes back to CHECKSUM_NONE. This undoes an increment made
            // from CHECKSUM_NONE.
            if (skb->csum_level == 0)
                skb->ip_summed = CHECKSUM_NONE;
            else
                skb->csum_level--;
        }
        return 0;
    case BPF_CSUM_LEVEL_RESET:
        if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum_level = 0;
        }
        return 0;
    default:
        return err_ret(-EINVAL);
    }
}

// ---- Writable data, packet type, hash and time stamp -----------------------------------------------------

u64 bpf_skb_pull_data(u64 ctx, u64 len, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    // A length of 0 stands for the present linear part, which makes it writable without pulling in
    // any more bytes.
    u32 n = u32(len) ? u32(len) : skb_headlen(skb);
    return err_ret(try_make_writable(skb, n));
}

// Has the same length rule as bpf_skb_pull_data, but calls skb_ensure_writable directly and so
// does not touch the bounds in the control block.
u64 sk_skb_pull_data(u64 ctx, u64 len, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 n = u32(len) ? u32(len) : skb_headlen(skb);
    return err_ret(skb_ensure_writable(skb, n));
}

u64 bpf_skb_change_type(u64 ctx, u64 type, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    // Both the present and the requested type must lie in the range up to PACKET_OTHERHOST, so a
    // packet marked with a higher, internal type can neither be relabelled nor created here.
    if (skb->pkt_type > PACKET_OTHERHOST || u32(type) > PACKET_OTHERHOST)
        return err_ret(-EINVAL);
    skb->pkt_type = u8(type);
    return 0;
}

// Marks the value as a software-made layer 4 hash, so that skb_get_hash accepts it and does not
// replace it with one computed from the packet.
u64 bpf_set_hash(u64 ctx, u64 hash, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    skb->hash = u32(hash);
    skb->sw_hash = 1;
    skb->l4_hash = 1;
    return 0;
}

u64 bpf_set_hash_invalid(u64 ctx, u64, u64, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    skb->hash = 0;
    skb->sw_hash = 0;
    skb->l4_hash = 0;
    return 0;
}

// Returns the stored hash if there is a valid one and computes it otherwise, so calling this after
// bpf_set_hash_invalid gives a fresh value.
u64 bpf_get_hash_recalc(u64 ctx, u64, u64, u64, u64) { return skb_get_hash(arg_ptr<sk_buff>(ctx)); }

u64 bpf_skb_set_tstamp(u64 ctx, u64 tstamp, u64 type, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u16 proto = be16_to_cpu(skb->protocol);
    if (proto != ETH_P_IP && proto != ETH_P_IPV6)
        return err_ret(-EOPNOTSUPP);
    // The time and its type have to agree: a monotonic delivery time must be nonzero, because zero
    // stands for no time stamp, and clearing the stamp must be asked for with zero. tstamp and
    // mono_tstamp change together, so the clock flag fits the stored value.
    switch (u32(type)) {
    case BPF_SKB_TSTAMP_DELIVERY_MONO:
        if (!tstamp)
            return err_ret(-EINVAL);
        skb->tstamp = s64(tstamp);
        skb->mono_tstamp = 1;
        break;
    case BPF_SKB_TSTAMP_UNSPEC:
        if (tstamp)
            return err_ret(-EINVAL);
        skb->tstamp = 0;
        skb->mono_tstamp = 0;
        break;
    default:
        return err_ret(-EINVAL);
    }
    return 0;
}

// ---- Routes and groups ----------------------------------------------------------------------------

// The realm pair (source realm in the high half, destination realm in the
// low half) of the packet's route, as routing set it; 0 without a route.
u64 bpf_get_route_realm(u64 ctx, u64, u64, u64, u64)
{
    const dst_entry* dst = skb_dst(arg_ptr<sk_buff>(ctx));
    return dst ? dst->class_id : 0;
}

// Ignores its arguments: every packet reports class 0.
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_skb_under_cgroup(u64 ctx, u64 map, u64 idx, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    auto* array = arg_ptr<bpf_array_map>(map);
    struct sock* sk = skb->sk;
    // During a TCP handshake skb->sk may be a request socket, which is not a full socket, so its
    // listener is looked at instead.
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = sk->rsk_listener;
    if (!sk || !sk_fullsock(sk))
        return err_ret(-ENOENT);
    // The index must be checked before the slot is read. An empty slot gives -EAGAIN, which lets
    // the program tell it from an index out of range. The slot is read with READ_ONCE as it may be
    // changed while the program runs.
    if (u32(idx) >= array->map.max_entries)
        return err_ret(-E2BIG);
    if (!READ_ONCE(array->ptrs[u32(idx)]))
        return err_ret(-EAGAIN);
    // Sockets of this system belong to no control group to compare with.
    return err_ret(-ENOTSUPP);
}

// No encapsulation type is built: the push always fails.
u64 bpf_lwt_push_encap(u64, u64, u64, u64, u64) { return err_ret(-EINVAL); }

}  // namespace

// ---- Prototypes -----------------------------------------------------------------------------------

const bpf_func_proto bpf_skb_load_bytes_proto = {
    .func = bpf_skb_load_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE},
};

// The buffer is declared as uninitialised and written, so the program need not clear it first.
// This relies on the helper filling all len bytes on failure as well, and the other load
// prototypes make the same promise.
const bpf_func_proto bpf_flow_dissector_load_bytes_proto = {
    .func = bpf_flow_dissector_load_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_skb_load_bytes_relative_proto = {
    .func = bpf_skb_load_bytes_relative,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE, ARGK_ANY},
};

const bpf_func_proto sk_reuseport_load_bytes_proto = {
    .func = sk_reuseport_load_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE},
};

const bpf_func_proto sk_reuseport_load_bytes_relative_proto = {
    .func = sk_reuseport_load_bytes_relative,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE, ARGK_ANY},
};

// The source is only read, so unlike the load buffers it must be initialised by the program.
const bpf_func_proto bpf_skb_store_bytes_proto = {
    .func = bpf_skb_store_bytes,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY},
};

const bpf_func_proto bpf_l3_csum_replace_proto = {
    .func = bpf_l3_csum_replace,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_l4_csum_replace_proto = {
    .func = bpf_l4_csum_replace,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY, ARGK_ANY, ARGK_ANY},
};

// Direct packet pointers may be passed as either buffer, which fits a helper that never moves
// packet data. A null buffer is allowed together with size 0, in which case its copy loop does not
// run.
const bpf_func_proto bpf_csum_diff_proto = {
    .func = bpf_csum_diff,
    .pkt_access = true,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_MAYBE_NULL | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO,
                 ARGK_MEM | KIND_MAYBE_NULL | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO, ARGK_ANY},
};

const bpf_func_proto bpf_csum_update_proto = {
    .func = bpf_csum_update,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_csum_level_proto = {
    .func = bpf_csum_level,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_skb_pull_data_proto = {
    .func = bpf_skb_pull_data,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto sk_skb_pull_data_proto = {
    .func = sk_skb_pull_data,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_skb_change_type_proto = {
    .func = bpf_skb_change_type,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_set_hash_proto = {
    .func = bpf_set_hash,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY},
};

const bpf_func_proto bpf_set_hash_invalid_proto = {
    .func = bpf_set_hash_invalid,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

const bpf_func_proto bpf_get_hash_recalc_proto = {
    .func = bpf_get_hash_recalc,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

const bpf_func_proto bpf_skb_set_tstamp_proto = {
    .func = bpf_skb_set_tstamp,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_ANY},
};

const bpf_func_proto bpf_get_route_realm_proto = {
    .func = bpf_get_route_realm,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

const bpf_func_proto bpf_get_cgroup_classid_proto = {
    .func = bpf_get_cgroup_classid,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX},
};

const bpf_func_proto bpf_skb_under_cgroup_proto = {
    .func = bpf_skb_under_cgroup,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MAP, ARGK_ANY},
};

// The input and transmit hooks have separate prototypes but share one function, so both get
// -EINVAL for any encapsulation type.
const bpf_func_proto bpf_lwt_in_push_encap_proto = {
    .func = bpf_lwt_push_encap,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_lwt_xmit_push_encap_proto = {
    .func = bpf_lwt_push_encap,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE},
};

}  // namespace orvek
