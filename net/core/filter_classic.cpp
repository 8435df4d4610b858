// Classic filters: the checker of the 49 accepted codes, the conversion to
// eBPF with the legacy packet loads and ancillary loads, and the packet
// load helpers converted programs call.
//
// A converted program keeps A in R0, X in R7, the packet in R6, the cached
// packet data pointer in R8 and the cached head length in R9; R2 is the
// temporary and scratch word k is the 32-bit stack slot at R10 - (4k + 4).
// The packet is read-only to a classic program, so the cached values hold
// for the whole run.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// ---- eBPF instruction builders ----------------------------------------------------------------

constexpr bpf_insn endian_be(u8 dst, s32 bits) { return bpf_raw_insn(BPF_ALU | BPF_END | BPF_FROM_BE, dst, 0, 0, bits); }

using helper_fn = u64 (*)(u64, u64, u64, u64, u64);
// Encodes a helper as its signed distance from __bpf_call_base, which is how an eBPF call names
// its target. The cast to 32 bits loses nothing here because pointers are four bytes wide, as the
// assertion below requires.
bpf_insn call_insn(helper_fn fn)
{
    return bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0,
                s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base)));
}

// The registers of a converted program.
constexpr u8 BPF_REG_A = BPF_REG_0;
// X, the context and the two cached values sit in R6 to R9, which an eBPF call preserves. A and
// the temporary sit in R0 and R2, which a call may overwrite, so nothing that must outlive a
// helper call can stay there.
constexpr u8 BPF_REG_X = BPF_REG_7;
constexpr u8 BPF_REG_TMP = BPF_REG_2;
constexpr u8 BPF_REG_CTX = BPF_REG_6;
constexpr u8 BPF_REG_D = BPF_REG_8;
constexpr u8 BPF_REG_H = BPF_REG_9;
constexpr u8 BPF_REG_FP = BPF_REG_10;

// Word 0 is at R10 - 4 and word 15 at R10 - 64, so the sixteen words fill the top 64 bytes of the
// frame.
constexpr s16 scratch_off(u32 k) { return s16(-(s32(k) * 4 + 4)); }

// The conversion picks BPF_B, BPF_H or BPF_W by hand for each field it reads. These checks stop
// the build if a field changes width, since a load of the wrong size would silently take in a
// neighbour or drop bytes. The pointer sizes matter as well: data and dev are fetched with 32-bit
// loads.
static_assert(sizeof(sk_buff::len) == 4 && sizeof(sk_buff::data_len) == 4 && sizeof(sk_buff::protocol) == 2 &&
              sizeof(sk_buff::mark) == 4 && sizeof(sk_buff::queue_mapping) == 2 && sizeof(sk_buff::hash) == 4 &&
              sizeof(sk_buff::vlan_tci) == 2 && sizeof(sk_buff::vlan_proto) == 2 && sizeof(sk_buff::vlan_all) == 4 &&
              sizeof(sk_buff::data) == 4 && sizeof(net_device*) == 4 && sizeof(net_device::ifindex) == 4 &&
              sizeof(net_device::type) == 2);

// The offset field of an eBPF instruction is a signed 16-bit number, so a field read this way has
// to lie within the first 32767 bytes of its structure.
constexpr s16 skb_off(size_t off) { return s16(off); }

}  // namespace

// ---- Ancillary helpers ------------------------------------------------------------------------

u64 bpf_skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
    return skb_get_poff(reinterpret_cast<const sk_buff*>(uintptr_t(ctx)));
}

// Searches for an attribute of type X, starting at packet offset A. The result is the offset of
// the match from the packet data, which the filter can use in a later load, or 0 when there is
// none.
u64 bpf_skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
    const sk_buff* skb = reinterpret_cast<const sk_buff*>(uintptr_t(ctx));
    u32 off = u32(a);
    // The search walks plain memory, so a packet with paged data is refused. The length is
    // compared first because the subtraction is unsigned: with a 4-byte header and a 3-byte packet
    // it would wrap to a huge limit. For a 20-byte packet, offset 16 passes and 17 does not.
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nlattr) || off > skb->len - sizeof(nlattr))
        return 0;
    const nlattr* nla = nla_find(reinterpret_cast<const nlattr*>(skb->data + off), int(skb->len - off), int(u32(x)));
    return nla ? u64(reinterpret_cast<const u8*>(nla) - skb->data) : 0;
}

// Like bpf_skb_get_nlattr, but A points at a containing attribute and the search covers just its
// payload, without entering deeper levels.
u64 bpf_skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
    const sk_buff* skb = reinterpret_cast<const sk_buff*>(uintptr_t(ctx));
    u32 off = u32(a);
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nlattr) || off > skb->len - sizeof(nlattr))
        return 0;
    // The header is known to lie inside the packet at this point, but the length it states comes
    // from the packet, so it must be checked against the remaining bytes before it bounds the
    // search.
    const nlattr* nest = reinterpret_cast<const nlattr*>(skb->data + off);
    // An attribute shorter than its own header has no payload to search.
    if (nest->nla_len > skb->len - off || nest->nla_len < NLA_HDRLEN)
        return 0;
    const nlattr* nla = nla_find(static_cast<const nlattr*>(nla_data(nest)), nest->nla_len - NLA_HDRLEN, int(u32(x)));
    // The offset is counted from the packet data, not from the nest, so it can be used as A again.
    return nla ? u64(reinterpret_cast<const u8*>(nla) - skb->data) : 0;
}

// ---- Packet-load helpers ------------------------------------------------------------------

namespace {

// Maps a negative classic offset to one relative to the packet data.
bool map_negative_offset(const sk_buff* skb, int* offset)
{
    // Order matters here: SKF_NET_OFF is the higher of the two bases, so whatever lies at or above
    // it belongs to the network header and only the rest is tried against the link-layer base.
    // With the network header 14 bytes past data, SKF_NET_OFF + 9 becomes 23.
    int k = *offset;
    if (k >= SKF_NET_OFF) {
        *offset = k - SKF_NET_OFF + int(skb->head + skb->network_header - skb->data);
        return true;
    }
    if (k >= SKF_LL_OFF) {
        // Without a recorded link-layer header, mac_header holds no position to count from, so the
        // load fails instead.
        if (!skb_mac_header_was_set(skb))
            return false;
        *offset = k - SKF_LL_OFF + int(skb->head + skb->mac_header - skb->data);
        // The mapped offset may still be negative, since the link-layer header often lies in front
        // of data. With the header 14 bytes before data, SKF_LL_OFF + 12 becomes -2.
        return true;
    }
    return false;
}

// Loads S bytes in network order and returns them as a host number. A loaded value is
// zero-extended from 32 bits, so even 0xffffffff is positive as a signed 64-bit number, while
// -EFAULT is negative. The converted code depends on that to tell data from failure.
template <int S>
u64 load_helper(const sk_buff* skb, const u8* data, int headlen, int offset)
{
    if (offset < 0 && !map_negative_offset(skb, &offset))
        return u64(s64(-EFAULT));
    u8 buf[4];
    const u8* p;
    // Bytes wholly inside the linear head are read in place, others are gathered through
    // skb_copy_bits, which also reaches paged data and fails past the end. With a head of 60
    // bytes, a 4-byte load at 56 is direct, while one at 58 has just two bytes left and is copied.
    if (headlen - offset >= S) {
        p = data + offset;
    } else {
        if (skb_copy_bits(skb, offset, buf, S) < 0)
            return u64(s64(-EFAULT));
        p = buf;
    }
    // Building the value byte by byte needs no aligned address and gives the same result on either
    // host byte order: bytes 0x08 0x00 become 0x0800.
    u32 v = 0;
    for (int i = 0; i < S; i++)
        v = (v << 8) | p[i];
    return v;
}

// Takes the data pointer and head length that the converted program keeps in registers. Offsets
// arrive as 64-bit register values, and the low 32 bits are read as signed, so negative offsets
// survive the call.
template <int S>
u64 load_cached(u64 ctx, u64 data, u64 headlen, u64 offset, u64)
{
    return load_helper<S>(reinterpret_cast<const sk_buff*>(uintptr_t(ctx)),
                          reinterpret_cast<const u8*>(uintptr_t(data)), int(u32(headlen)), int(u32(offset)));
}

// Reads the data pointer and head length from the skb at the time of the call, so the calling
// program need not keep them in registers. bpf_gen_ld_abs emits calls to this family.
template <int S>
u64 load_no_cache(u64 ctx, u64 offset, u64, u64, u64)
{
    const sk_buff* skb = reinterpret_cast<const sk_buff*>(uintptr_t(ctx));
    return load_helper<S>(skb, skb->data, int(skb_headlen(skb)), int(u32(offset)));
}

}  // namespace

u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5)
{
    return load_cached<1>(skb, data, headlen, offset, r5);
}
u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5)
{
    return load_cached<2>(skb, data, headlen, offset, r5);
}
u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5)
{
    return load_cached<4>(skb, data, headlen, offset, r5);
}
u64 bpf_skb_load_helper_8_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5)
{
    return load_no_cache<1>(skb, offset, r3, r4, r5);
}
u64 bpf_skb_load_helper_16_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5)
{
    return load_no_cache<2>(skb, offset, r3, r4, r5);
}
u64 bpf_skb_load_helper_32_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5)
{
    return load_no_cache<4>(skb, offset, r3, r4, r5);
}

// ---- The checker ------------------------------------------------------------------------------

namespace {

// An explicit list, so that a code with stray bits or an undefined mix of class, size and mode is
// refused. Later steps switch on the whole code and count on this.
bool classic_code_ok(u16 code)
{
    switch (code) {
    case 0x00: case 0x20: case 0x28: case 0x30: case 0x40: case 0x48: case 0x50: case 0x60: case 0x80:
    case 0x01: case 0x61: case 0x81: case 0xb1:
    case 0x02: case 0x03:
    case 0x04: case 0x14: case 0x24: case 0x34: case 0x44: case 0x54: case 0x64: case 0x74: case 0x84:
    case 0x94: case 0xa4:
    case 0x0c: case 0x1c: case 0x2c: case 0x3c: case 0x4c: case 0x5c: case 0x6c: case 0x7c: case 0x9c:
    case 0xac:
    case 0x05: case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
    case 0x06: case 0x16:
    case 0x07: case 0x87:
        return true;
    default:
        return false;
    }
}

// Ancillary offsets are the multiples of 4 from SKF_AD_OFF up to, but not including, SKF_AD_OFF +
// SKF_AD_MAX. SKF_AD_OFF + 8 qualifies, SKF_AD_OFF + 6 does not.
bool ancillary_k(u32 k)
{
    s32 sk = s32(k);
    return sk >= SKF_AD_OFF && sk < SKF_AD_OFF + SKF_AD_MAX && (sk - SKF_AD_OFF) % 4 == 0;
}

// Scratch words must be written before they are read on every path.
int check_load_and_stores(const bpf_classic_insn* filter, unsigned int flen)
{
    // One forward pass is enough because classic jumps only go forward: when an instruction is
    // reached, each jump to it has already been seen. masks[pc] collects which words are written
    // on all jumps into pc, one bit per word. It starts as all ones, which leaves an AND
    // unchanged.
    auto* masks = static_cast<u16*>(kmalloc_array(flen, sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, flen * sizeof(u16));
    u16 valid = 0;
    int ret = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const bpf_classic_insn& f = filter[pc];
        // Joins the fall-through path with the jumps that land here. If one path wrote words 0 and
        // 1 (0x3) and another only word 1 (0x2), just word 1 counts as written.
        valid &= masks[pc];
        switch (f.code) {
        case BPF_ST:
        case BPF_STX:
            valid |= u16(1u << f.k);
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            if (!(valid & (1u << f.k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case BPF_JMP | BPF_JA:
            // The next instruction can't be reached by falling through, so the state restarts as
            // all ones and only jumps into it count. The index needs no test, because
            // bpf_check_classic has already bounded the targets.
            masks[pc + 1 + f.k] &= valid;
            valid = 0xffff;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
            // Both branches inherit the current state. After that, fall-through adds nothing of
            // its own, since a displacement of 0 has already recorded it in masks[pc + 1].
            masks[pc + 1 + f.jt] &= valid;
            masks[pc + 1 + f.jf] &= valid;
            valid = 0xffff;
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

}  // namespace

// Checks each instruction on its own, plus the shape of the whole program. It must run before
// check_load_and_stores, which shifts by k and indexes by jump target without bounds checks.
bool bpf_check_classic(const bpf_classic_insn* filter, unsigned int flen)
{
    if (!filter || flen == 0 || flen > BPF_MAXINSNS)
        return false;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const bpf_classic_insn& f = filter[pc];
        if (!classic_code_ok(f.code))
            return false;
        switch (f.code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            // A constant divisor of zero can be refused here. A zero in X is known only at run
            // time, and the conversion emits a test for it.
            if (!f.k)
                return false;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
            if (f.k >= 32)
                return false;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            if (f.k >= BPF_MEMWORDS)
                return false;
            break;
        case BPF_JMP | BPF_JA:
            // Written as a subtraction because k is a full 32-bit value and pc + 1 + k could wrap
            // around. With 5 instructions and pc 2, k may be 0 or 1, and 1 reaches the last
            // instruction.
            if (f.k >= flen - pc - 1)
                return false;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            // Offsets from SKF_AD_OFF up to -1 are reserved for ancillary loads, so one that names
            // no such load is an error and not a packet access.
            if (s32(f.k) >= SKF_AD_OFF && s32(f.k) < 0 && !ancillary_k(f.k))
                return false;
            break;
        default:
            // JA has its own case above, so this sees conditional jumps only. Both targets must
            // exist, even if one is never taken.
            if (BPF_CLASS(u8(f.code)) == BPF_JMP) {
                if (pc + 1 + f.jt >= flen || pc + 1 + f.jf >= flen)
                    return false;
            }
            break;
        }
    }
    // Jumps go forward and stay inside the program, so each path moves towards the end. Requiring
    // a return there means that no path can run off it.
    u16 last = filter[flen - 1].code;
    return last == (BPF_RET | BPF_K) || last == (BPF_RET | BPF_A);
}

// ---- The conversion -------------------------------------------------------------------------------

namespace {

// The longest expansion is the BPF_MSH load with k above 32767: 15 instructions for the byte load
// and 6 around it, 21 in all. A longer sequence has to stay within this size, as writes to the
// buffer are not checked.
constexpr int MAX_EXPANSION = 32;

u8 size_bytes(u8 size)
{
    switch (size) {
    case BPF_B: return 1;
    case BPF_H: return 2;
    case BPF_W: return 4;
    default: return 0;
    }
}

// The ancillary sequence of an absolute load at SKF_AD_OFF + n.
int convert_ancillary(u32 n, bpf_insn* insn)
{
    bpf_insn* start = insn;
    // Passes the context, A and X as the first three arguments, whether or not the helper uses
    // them. The result comes back in R0, which is A, so no move is needed afterwards.
    auto helper_call = [&](helper_fn fn) {
        *insn++ = bpf_mov64_reg(BPF_REG_1, BPF_REG_CTX);
        *insn++ = bpf_mov64_reg(BPF_REG_2, BPF_REG_A);
        *insn++ = bpf_mov64_reg(BPF_REG_3, BPF_REG_X);
        *insn++ = call_insn(fn);
    };
    switch (n) {
    case SKF_AD_PROTOCOL:
        *insn++ = bpf_ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, protocol)));
        *insn++ = endian_be(BPF_REG_A, 16);
        break;
    case SKF_AD_PKTTYPE:
        *insn++ = bpf_ldx_mem(BPF_B, BPF_REG_A, BPF_REG_CTX, s16(PKT_TYPE_BYTE));
        *insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_A, PKT_TYPE_MASK);
        *insn++ = bpf_alu32_imm(BPF_RSH, BPF_REG_A, PKT_TYPE_SHIFT);
        break;
    // A packet without a device ends the program at once. The exit returns A as it stands, because
    // only the temporary has been written so far.
    case SKF_AD_IFINDEX:
    case SKF_AD_HATYPE:
        *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_TMP, BPF_REG_CTX, skb_off(offsetof(sk_buff, dev)));
        *insn++ = bpf_jmp_imm(BPF_JNE, BPF_REG_TMP, 0, 1);
        *insn++ = bpf_exit_insn();
        if (n == SKF_AD_IFINDEX)
            *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_A, BPF_REG_TMP, skb_off(offsetof(net_device, ifindex)));
        else
            *insn++ = bpf_ldx_mem(BPF_H, BPF_REG_A, BPF_REG_TMP, skb_off(offsetof(net_device, type)));
        break;
    case SKF_AD_NLATTR:
        helper_call(bpf_skb_get_nlattr);
        break;
    case SKF_AD_NLATTR_NEST:
        helper_call(bpf_skb_get_nlattr_nest);
        break;
    case SKF_AD_MARK:
        *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, mark)));
        break;
    case SKF_AD_QUEUE:
        *insn++ = bpf_ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, queue_mapping)));
        break;
    case SKF_AD_RXHASH:
        *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, hash)));
        break;
    case SKF_AD_CPU:
        helper_call(bpf_get_raw_cpu_id);
        break;
    case SKF_AD_ALU_XOR_X:
        *insn++ = bpf_alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_X);
        break;
    case SKF_AD_VLAN_TAG:
        *insn++ = bpf_ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, vlan_tci)));
        break;
    // Turns a nonzero field into 1: the jump skips the move when the loaded value is already 0.
    case SKF_AD_VLAN_TAG_PRESENT:
        *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, vlan_all)));
        *insn++ = bpf_jmp_imm(BPF_JEQ, BPF_REG_A, 0, 1);
        *insn++ = bpf_mov32_imm(BPF_REG_A, 1);
        break;
    case SKF_AD_PAY_OFFSET:
        helper_call(bpf_skb_get_pay_offset);
        break;
    case SKF_AD_RANDOM:
        // Runs during conversion and not in the emitted code, so the generator is set up before
        // the program can call it.
        bpf_user_rnd_init_once();
        helper_call(bpf_user_rnd_u32);
        break;
    case SKF_AD_VLAN_TPID:
        *insn++ = bpf_ldx_mem(BPF_H, BPF_REG_A, BPF_REG_CTX, skb_off(offsetof(sk_buff, vlan_proto)));
        *insn++ = endian_be(BPF_REG_A, 16);
        break;
    default:
        return -1;
    }
    return int(insn - start);
}

}  // namespace

// The packet-load sequence of an absolute or indirect load; the number of
// instructions written, or -EINVAL for a size it does not know.
int convert_bpf_ld_abs(const bpf_classic_insn* fp, bpf_insn** insnp)
{
    bpf_insn* insn = *insnp;
    u8 code = u8(fp->code);
    bool indirect = BPF_MODE(code) == BPF_IND;
    u8 size = BPF_SIZE(code);
    int s = size_bytes(size);
    if (!s)
        return -EINVAL;
    bpf_insn* start = insn;
    // A known nonnegative offset gets an inline path that avoids the call. With H = 60, k = 12 and
    // a halfword, 60 - 12 = 48 is at least 2, so it loads from D + 12. With H = 13 only 1 byte is
    // left and the branch goes to the helper. The branch skips the load and the final jump, plus
    // one for a byte swap and two more when k does not fit in a 16-bit offset: 2 to 5
    // instructions.
    if (!indirect && s32(fp->k) >= 0) {
        s32 k = s32(fp->k);
        *insn++ = bpf_mov64_reg(BPF_REG_TMP, BPF_REG_H);
        if (k)
            *insn++ = bpf_alu64_imm(BPF_SUB, BPF_REG_TMP, k);
        *insn++ = bpf_jmp_imm(BPF_JSLT, BPF_REG_TMP, s, s16(2 + (s == 2 || s == 4 ? 1 : 0) + (k > 32767 ? 2 : 0)));
        if (k <= 32767) {
            *insn++ = bpf_ldx_mem(size, BPF_REG_A, BPF_REG_D, s16(k));
        } else {
            *insn++ = bpf_mov64_reg(BPF_REG_TMP, BPF_REG_D);
            *insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_TMP, k);
            *insn++ = bpf_ldx_mem(size, BPF_REG_A, BPF_REG_TMP, 0);
        }
        // A single byte needs no swap. The jump that follows passes over the helper path, which on
        // this route is exactly eight instructions: four argument moves, the call and the three
        // that test the result. Changing that path means changing this count.
        if (s == 2 || s == 4)
            *insn++ = endian_be(BPF_REG_A, s * 8);
        *insn++ = bpf_jmp_a(8);
    }
    *insn++ = bpf_mov64_reg(BPF_REG_1, BPF_REG_CTX);
    *insn++ = bpf_mov64_reg(BPF_REG_2, BPF_REG_D);
    *insn++ = bpf_mov64_reg(BPF_REG_3, BPF_REG_H);
    // Offsets only known at run time, and negative ones, go straight to the helper. k is added as
    // a signed number, so X = 20 with k = -4 loads from 16.
    if (!indirect) {
        *insn++ = bpf_mov64_imm(BPF_REG_4, s32(fp->k));
    } else {
        *insn++ = bpf_mov64_reg(BPF_REG_4, BPF_REG_X);
        if (fp->k)
            *insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_4, s32(fp->k));
    }
    // After the call a negative result means that the load failed, and the program returns 0. The
    // signed test is on 64 bits, so a loaded word such as 0x80000000 is not taken for an error.
    switch (s) {
    case 1: *insn++ = call_insn(bpf_skb_load_helper_8); break;
    case 2: *insn++ = call_insn(bpf_skb_load_helper_16); break;
    default: *insn++ = call_insn(bpf_skb_load_helper_32); break;
    }
    *insn++ = bpf_jmp_imm(BPF_JSGE, BPF_REG_A, 0, 2);
    *insn++ = bpf_alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A);
    *insn++ = bpf_exit_insn();
    *insnp = insn;
    return int(insn - start);
}

// Meant to be called twice. Without new_prog it only measures, setting *new_len and *seen_ld_abs.
// With new_prog it writes the instructions, and both values must be those of the measuring call,
// since they decide the size of the output and its prologue.
int bpf_convert_filter(bpf_classic_insn* prog, int len, bpf_prog* new_prog, int* new_len, bool* seen_ld_abs)
{
    if (len <= 0 || len > BPF_MAXINSNS)
        return -EINVAL;
    bpf_insn* out = nullptr;
    int* addrs = nullptr;
    if (new_prog) {
        out = new_prog->insnsi;
        addrs = static_cast<int*>(kcalloc(size_t(len), sizeof(int), GFP_KERNEL));
        if (!addrs)
            return -ENOMEM;
    }
    bool seen = new_prog ? *seen_ld_abs : false;
    int prev_len = -1;
    int err = 0;

    // When writing, the first pass fills addrs while forward jumps still see zeros for targets not
    // reached yet. The second has the full table and writes the final offsets. The expansion of an
    // instruction does not depend on jump offsets, so both passes give the same length and the
    // loop ends there.
    for (int pass = 0;; pass++) {
        int pos = 0;
        auto emit = [&](const bpf_insn& i) {
            if (out)
                out[pos] = i;
            pos++;
        };
        if (new_prog) {
            emit(bpf_alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A));
            emit(bpf_alu32_reg(BPF_XOR, BPF_REG_X, BPF_REG_X));
            emit(bpf_mov64_reg(BPF_REG_CTX, BPF_REG_1));
            // The cached values cost four instructions, so they are set up only if the program has
            // a packet load. H is len minus data_len, the bytes in the linear head.
            if (seen) {
                emit(bpf_ldx_mem(BPF_W, BPF_REG_D, BPF_REG_CTX, skb_off(offsetof(sk_buff, data))));
                emit(bpf_ldx_mem(BPF_W, BPF_REG_H, BPF_REG_CTX, skb_off(offsetof(sk_buff, len))));
                emit(bpf_ldx_mem(BPF_W, BPF_REG_TMP, BPF_REG_CTX, skb_off(offsetof(sk_buff, data_len))));
                emit(bpf_alu32_reg(BPF_SUB, BPF_REG_H, BPF_REG_TMP));
            }
        } else {
            // Stands for the three fixed prologue instructions. Whether the four for the cached
            // values are needed is known only after the loop, so they are added to *new_len at the
            // end.
            pos = 3;
        }

        for (int i = 0; i < len; i++) {
            const bpf_classic_insn* fp = &prog[i];
            bpf_insn buf[MAX_EXPANSION];
            bpf_insn* insn = buf;
            u8 code = u8(fp->code);
            if (addrs)
                addrs[i] = pos;

            // The eBPF offset of a jump at expansion position p to the
            // classic target.
            auto jump_off = [&](u32 target, int p, s16* off) -> bool {
                if (target >= u32(len))
                    return false;
                // There are no addresses while measuring, so the offset is a dummy, but a target
                // outside the program is already refused.
                if (!addrs) {
                    *off = 0;
                    return true;
                }
                // Offsets count from the instruction after the jump. If instruction i starts at
                // 10, its jump is at position 1 and the target starts at 20, the result is 20 - 10
                // - 1 - 1 = 8: from 12, eight further is 20.
                int o = addrs[target] - addrs[i] - 1 - p;
                // Before the first pass has seen every target the offsets
                // are provisional; the final pass checks their range.
                if (pass > 0 && (o < -32768 || o > 32767))
                    return false;
                *off = s16(o);
                return true;
            };

            // code holds only the low byte, so without this test 0x0106 would be converted as
            // 0x06.
            if (fp->code > 0xff) {
                err = -EINVAL;
                goto out;
            }
            switch (code) {
            // Every ALU operation, with k or X.
            case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
            case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
            case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
            case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
            case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
            case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
            case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
            case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
            case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
            case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
            case BPF_ALU | BPF_NEG:
                // The 32-bit move of X onto itself clears the upper half, so the 64-bit test sees
                // the same value as the 32-bit division.
                if (code == (BPF_ALU | BPF_DIV | BPF_X) || code == (BPF_ALU | BPF_MOD | BPF_X)) {
                    // A zero X ends the program with result 0.
                    *insn++ = bpf_mov32_reg(BPF_REG_X, BPF_REG_X);
                    *insn++ = bpf_jmp_imm(BPF_JNE, BPF_REG_X, 0, 2);
                    *insn++ = bpf_alu32_reg(BPF_XOR, BPF_REG_A, BPF_REG_A);
                    *insn++ = bpf_exit_insn();
                }
                *insn++ = bpf_raw_insn(code, BPF_REG_A, BPF_REG_X, 0, s32(fp->k));
                break;

            case BPF_LD | BPF_ABS | BPF_W:
            case BPF_LD | BPF_ABS | BPF_H:
            case BPF_LD | BPF_ABS | BPF_B:
                if (ancillary_k(fp->k)) {
                    int n = convert_ancillary(u32(s32(fp->k) - SKF_AD_OFF), insn);
                    insn += n;
                    break;
                }
                [[fallthrough]];
            case BPF_LD | BPF_IND | BPF_W:
            case BPF_LD | BPF_IND | BPF_H:
            case BPF_LD | BPF_IND | BPF_B:
                if (convert_bpf_ld_abs(fp, &insn) < 0) {
                    err = -EINVAL;
                    goto out;
                }
                if (!new_prog)
                    seen = true;
                break;

            case BPF_LDX | BPF_MSH | BPF_B: {
                // The byte load overwrites A, so A waits in X, which this instruction replaces
                // anyway and which survives the helper call. Afterwards the two are exchanged
                // through the temporary. A byte of 0x45 gives (5 << 2) = 20 in X, the length of an
                // IPv4 header without options.
                bpf_classic_insn tmp = {BPF_LD | BPF_ABS | BPF_B, 0, 0, fp->k};
                *insn++ = bpf_mov64_reg(BPF_REG_X, BPF_REG_A);
                convert_bpf_ld_abs(&tmp, &insn);
                *insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_A, 0xf);
                *insn++ = bpf_alu32_imm(BPF_LSH, BPF_REG_A, 2);
                *insn++ = bpf_mov64_reg(BPF_REG_TMP, BPF_REG_X);
                *insn++ = bpf_mov64_reg(BPF_REG_X, BPF_REG_A);
                *insn++ = bpf_mov64_reg(BPF_REG_A, BPF_REG_TMP);
                if (!new_prog)
                    seen = true;
                break;
            }

            case BPF_JMP | BPF_JA: {
                s16 off;
                // The sum can wrap for a large k and land on a valid index, so k itself is tested
                // too.
                if (!jump_off(u32(i) + 1 + fp->k, 0, &off) || fp->k >= u32(len)) {
                    err = -EINVAL;
                    goto out;
                }
                *insn++ = bpf_jmp_a(off);
                break;
            }

            case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
            case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
            case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
            case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X: {
                u8 op = BPF_OP(code);
                bool src_x = BPF_SRC(code) == BPF_X;
                // A jump immediate is sign-extended to 64 bits, but classic comparisons are
                // unsigned on 32 bits. With k = 0x80000000 the immediate would become
                // 0xffffffff80000000, so k is placed zero-extended in the temporary and compared
                // as a register.
                bool via_tmp = !src_x && s32(fp->k) < 0;
                if (via_tmp)
                    *insn++ = bpf_mov32_imm(BPF_REG_TMP, s32(fp->k));
                auto cmp = [&](u8 jop, u32 target) -> bool {
                    s16 off;
                    if (!jump_off(target, int(insn - buf), &off))
                        return false;
                    if (via_tmp)
                        *insn++ = bpf_jmp_reg(jop, BPF_REG_A, BPF_REG_TMP, off);
                    else if (src_x)
                        *insn++ = bpf_jmp_reg(jop, BPF_REG_A, BPF_REG_X, off);
                    else
                        *insn++ = bpf_jmp_imm(jop, BPF_REG_A, s32(fp->k), off);
                    return true;
                };
                u32 t_true = u32(i) + 1 + fp->jt, t_false = u32(i) + 1 + fp->jf;
                bool ok;
                // One jump is enough when either branch is the next instruction. If jf is 0, the
                // false case falls through. If jt is 0, the condition is inverted and jumps to the
                // false target, so JGT becomes JLE. JSET has no inverse and takes the pair of
                // jumps.
                if (fp->jf == 0) {
                    ok = cmp(op, t_true);
                } else if (fp->jt == 0 && op != BPF_JSET) {
                    u8 inv = op == BPF_JEQ ? u8(BPF_JNE) : op == BPF_JGT ? u8(BPF_JLE) : u8(BPF_JLT);
                    ok = cmp(inv, t_false);
                } else {
                    ok = cmp(op, t_true);
                    s16 off;
                    // The position is measured again after the first jump was written, because the
                    // offset of the second counts from its own place.
                    if (ok && jump_off(t_false, int(insn - buf), &off))
                        *insn++ = bpf_jmp_a(off);
                    else
                        ok = false;
                }
                if (!ok) {
                    err = -EINVAL;
                    goto out;
                }
                break;
            }

            case BPF_LDX | BPF_W | BPF_ABS:
                // A 32-bit load from the context: no checker of this system
                // accepts it.
                *insn++ = bpf_ldx_mem(BPF_W, BPF_REG_A, BPF_REG_CTX, s16(fp->k));
                break;

            case BPF_STX:
            case BPF_ST:
                // A slot outside the 16 words would address the stack
                // beyond the frame (only an unchecked program has one).
                if (fp->k >= BPF_MEMWORDS) {
                    err = -EINVAL;
                    goto out;
                }
                // The frame has to reach the deepest word stored: word 3 at R10 - 16 needs 16
                // bytes. Loads do not raise it, since in a checked program each is preceded by a
                // store to the same word.
                if (new_prog && new_prog->aux->stack_depth < fp->k * 4 + 4)
                    new_prog->aux->stack_depth = fp->k * 4 + 4;
                *insn++ = bpf_stx_mem(BPF_W, BPF_REG_FP, code == BPF_STX ? BPF_REG_X : BPF_REG_A, scratch_off(fp->k));
                break;

            case BPF_LD | BPF_MEM:
            case BPF_LDX | BPF_MEM:
                if (fp->k >= BPF_MEMWORDS) {
                    err = -EINVAL;
                    goto out;
                }
                *insn++ = bpf_ldx_mem(BPF_W, code == BPF_LD + BPF_MEM ? BPF_REG_A : BPF_REG_X, BPF_REG_FP,
                                  scratch_off(fp->k));
                break;

            case BPF_LD | BPF_IMM:
            case BPF_LDX | BPF_IMM:
                *insn++ = bpf_mov32_imm(code == BPF_LD ? BPF_REG_A : BPF_REG_X, s32(fp->k));
                break;

            case BPF_MISC | BPF_TAX:
                *insn++ = bpf_mov64_reg(BPF_REG_X, BPF_REG_A);
                break;
            case BPF_MISC | BPF_TXA:
                *insn++ = bpf_mov64_reg(BPF_REG_A, BPF_REG_X);
                break;

            case BPF_LD | BPF_W | BPF_LEN:
            case BPF_LDX | BPF_W | BPF_LEN:
                *insn++ = bpf_ldx_mem(BPF_W, code == (BPF_LD | BPF_LEN) ? BPF_REG_A : BPF_REG_X, BPF_REG_CTX,
                                  skb_off(offsetof(sk_buff, len)));
                break;

            case BPF_RET | BPF_A:
                *insn++ = bpf_exit_insn();
                break;
            case BPF_RET | BPF_K:
                *insn++ = bpf_mov32_imm(BPF_REG_A, s32(fp->k));
                *insn++ = bpf_exit_insn();
                break;

            default:
                err = -EINVAL;
                goto out;
            }

            // The expansion is complete only now. emit advances the position even when there is no
            // output, which is how the measuring call gets its length.
            for (bpf_insn* p = buf; p < insn; p++)
                emit(*p);
        }

        if (!new_prog) {
            *new_len = pos + (seen ? 4 : 0);
            *seen_ld_abs = seen;
            return 0;
        }
        if (pos == prev_len)
            break;
        if (pass == 2) {
            err = -EINVAL;
            goto out;
        }
        prev_len = pos;
    }
    // The program was allocated for *new_len instructions, so the two calls must agree on the
    // length.
    if (WARN_ON_ONCE(prev_len != *new_len))
        err = -EFAULT;
out:
    kfree(addrs);
    return err;
}

int bpf_gen_ld_abs(const bpf_insn* orig, bpf_insn* insn_buf)
{
    bpf_insn* insn = insn_buf;
    // Offset first, context second: the source register may be R1, which the context move
    // overwrites. The buffer has to hold up to seven instructions, reached by an indirect load
    // with a nonzero immediate.
    if (BPF_MODE(orig->code) == BPF_IND) {
        *insn++ = bpf_mov64_reg(BPF_REG_2, orig->src_reg);
        if (orig->imm)
            *insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_2, orig->imm);
    } else {
        *insn++ = bpf_mov64_imm(BPF_REG_2, orig->imm);
    }
    // The verifier keeps the context in R6 around these instructions.
    *insn++ = bpf_mov64_reg(BPF_REG_1, BPF_REG_CTX);
    switch (BPF_SIZE(orig->code)) {
    case BPF_B: *insn++ = call_insn(bpf_skb_load_helper_8_no_cache); break;
    case BPF_H: *insn++ = call_insn(bpf_skb_load_helper_16_no_cache); break;
    case BPF_W: *insn++ = call_insn(bpf_skb_load_helper_32_no_cache); break;
    }
    *insn++ = bpf_jmp_imm(BPF_JSGE, BPF_REG_0, 0, 2);
    *insn++ = bpf_alu32_reg(BPF_XOR, BPF_REG_0, BPF_REG_0);
    *insn++ = bpf_exit_insn();
    return int(insn - insn_buf);
}

// ---- Preparation ----------------------------------------------------------------------------------

void bpf_release_orig_filter(bpf_prog* fp)
{
    // The saved classic program is two allocations. The instruction array goes first because its
    // pointer is stored in the second.
    sock_fprog_kern* fprog = fp->orig_prog;
    if (fprog) {
        kfree(fprog->filter);
        kfree(fprog);
    }
}

void __bpf_prog_release(bpf_prog* prog)
{
    // A socket filter program is shared and counted, so only a reference is dropped. Other types
    // are taken as classic programs with a single owner and are freed at once, saved original
    // included.
    if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER) {
        bpf_prog_put(prog);
    } else {
        bpf_release_orig_filter(prog);
        bpf_prog_free(prog);
    }
}

namespace {

// Converts a checked classic program in place into eBPF.
bpf_prog* bpf_migrate_filter(bpf_prog* fp)
{
    const unsigned int old_len = fp->len;
    // The eBPF output is written over the same insns array, so the conversion needs a separate
    // copy to read from.
    auto* old_prog = static_cast<bpf_classic_insn*>(kmemdup(fp->insns, old_len * sizeof(bpf_classic_insn), GFP_KERNEL));
    int err;
    int new_len = 0;
    bool seen_ld_abs = false;
    if (!old_prog) {
        err = -ENOMEM;
        goto out_err;
    }
    err = bpf_convert_filter(old_prog, int(old_len), nullptr, &new_len, &seen_ld_abs);
    if (err)
        goto out_err_free;
    {
        bpf_prog* old_fp = fp;
        fp = bpf_prog_realloc(old_fp, unsigned(bpf_prog_size(u32(new_len))), gfp_t{});
        if (!fp) {
            // A failed realloc leaves the old block in place, so fp is set back to it for the
            // release below.
            fp = old_fp;
            err = -ENOMEM;
            goto out_err_free;
        }
    }
    // The length is set before the second call so that fp describes the eBPF program from here on.
    // new_len and seen_ld_abs carry over from the measuring call.
    fp->len = u32(new_len);
    err = bpf_convert_filter(old_prog, int(old_len), fp, &new_len, &seen_ld_abs);
    if (err)
        goto out_err_free;
    fp = bpf_prog_select_runtime(fp, &err);
    if (err)
        goto out_err_free;
    kfree(old_prog);
    return fp;

out_err_free:
    kfree(old_prog);
out_err:
    // Failure releases the program, so the caller is left with just the error pointer.
    __bpf_prog_release(fp);
    return ERR_PTR<bpf_prog>(err);
}

}  // namespace

// Takes ownership of fp. On success the result replaces it and may be at another address, because
// the conversion reallocates. On failure fp has been released, and the caller must not touch it
// again.
bpf_prog* bpf_prepare_filter(bpf_prog* fp, bpf_aux_classic_check_t trans)
{
    fp->bpf_func = nullptr;
    fp->jited = 0;
    auto* classic = reinterpret_cast<bpf_classic_insn*>(fp->insns);
    // The order is required: the scratch word check runs only when bpf_check_classic has accepted
    // the program.
    int err = bpf_check_classic(classic, fp->len) ? check_load_and_stores(classic, fp->len) : -EINVAL;
    // The caller's own check sees the classic instructions, after they passed the general checks
    // and before the conversion replaces them.
    if (!err && trans)
        err = trans(classic, fp->len);
    if (err) {
        __bpf_prog_release(fp);
        return ERR_PTR<bpf_prog>(err);
    }
    // The classic JIT hook compiles nothing here; a program it took would
    // stay as it is.
    bpf_jit_compile(fp);
    if (!fp->jited)
        fp = bpf_migrate_filter(fp);
    return fp;
}

}  // namespace orvek
