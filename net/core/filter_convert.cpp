// Context access conversion: the rewriting of context loads and stores of
// the network program types into accesses of the kernel records behind
// them, and the prologues of direct packet writes.
//
// A converter gets the program's load or store: for a load, the value goes
// to dst_reg and src_reg holds the context; for a store, dst_reg holds the
// context and the value is src_reg (register store) or imm (immediate
// store), and the converted store keeps the class of the replaced one.
// Register 11 (AX) is scratch; where a second one is needed, a program
// register is saved in a temporary slot of the kernel record and restored.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/xdp.h>

// The socket records derive from one another; their field offsets are
// plain on this compiler.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace orvek {

namespace {

// ---- Instruction builders ------------------------------------------------------------------------

constexpr u8 size_code(size_t bytes) { return bytes == 1 ? BPF_B : bytes == 2 ? BPF_H : bytes == 4 ? BPF_W : BPF_DW; }
// The offset goes through s16, the width of an instruction's offset field, so each kernel field
// reached here must lie within 32767 bytes of the base register. The size must be 1, 2, 4 or 8,
// because size_code maps anything other than 1, 2 or 4 to the eight-byte width.
constexpr bpf_insn ldx(size_t bytes, u8 dst, u8 src, size_t off)
{
    // Loads of one, two or four bytes clear the rest of the 64-bit register. The converters rely
    // on this when they compare a loaded value with 0 or use a loaded pointer as the next base.
    return bpf_raw_insn(BPF_LDX | size_code(bytes) | BPF_MEM, dst, src, s16(off), 0);
}
// Here dst is the base register and src the value, the reverse of ldx. It is used for stores the
// converters add themselves, such as saving a scratch register; the program's own stores go
// through store_as.
constexpr bpf_insn stx(size_t bytes, u8 dst, u8 src, size_t off)
{
    return bpf_raw_insn(BPF_STX | size_code(bytes) | BPF_MEM, dst, src, s16(off), 0);
}
// The replaced store at another place and width: register or immediate
// form as the program wrote it.
constexpr bpf_insn store_as(const bpf_insn* si, size_t bytes, u8 dst, size_t off)
{
    // Both src_reg and imm are copied, and the kept class decides which one counts: BPF_STX takes
    // the register and BPF_ST the immediate. Callers need not tell the two forms apart unless the
    // value itself matters, as it does for queue_mapping.
    return bpf_raw_insn(BPF_CLASS(si->code) | size_code(bytes) | BPF_MEM, dst, si->src_reg, s16(off), si->imm);
}
// The load of a field of a kernel record, and its width.
#define LD_FIELD(dst, src, type, field) ldx(sizeof(type::field), dst, src, offsetof(type, field))
// This is the width of the kernel field, which can be smaller than the context field the program
// names. Converters hand it back through target_size so that the caller knows how many bytes the
// emitted load really produced.
#define FIELD_SIZE(type, field) u32(sizeof(type::field))

// Pointer fields are one word on this machine.
constexpr size_t PTR = sizeof(void*);
// Pointer loads are therefore four bytes wide and leave the upper half of the register zero. A
// null pointer then reads as a full 64-bit 0, which the JEQ tests below depend on, and target
// sizes of 4 for pointers match as well.
static_assert(PTR == 4);

// ---- The packet descriptor's flag bytes ----------------------------------------------------------

// Bit fields are laid out from the top bit on a big-endian machine and from
// the bottom one on a little-endian one: the cloned flag is the first bit of
// the byte after the queue mapping, and the monotonic-delivery and
// traffic-control-ingress flags the first two bits of the byte after the
// packet type's (PKT_TYPE_BYTE, skbuff.h).
constexpr size_t CLONED_BYTE = offsetof(sk_buff, queue_mapping) + sizeof(sk_buff::queue_mapping);
// offsetof cannot be applied to a bit field, so the byte is found by counting from the start of
// the header group. Moving a flag in sk_buff means changing this offset and the masks below
// together.
constexpr size_t TSTAMP_FLAGS_BYTE = SKB_HEADERS_START + 1;
// The mask follows the bit order of the machine: the first bit of the byte is 0x80 when fields
// fill from the top and 0x01 when they fill from the bottom.
constexpr s32 CLONED_MASK = cpu_is_big_endian ? 0x80 : 0x01;
// This flag is the first bit of its byte. Set, it makes tstamp_type read as 1; a plain tstamp
// write at ingress clears it.
constexpr s32 TSTAMP_MONO_MASK = cpu_is_big_endian ? 0x80 : 0x01;
// This is the second bit of the same byte as the monotonic flag, so one byte load is enough to
// test both. Together the two masks give 0xc0 on a big-endian machine and 0x03 on a little-endian
// one.
constexpr s32 TC_AT_INGRESS_MASK = cpu_is_big_endian ? 0x40 : 0x02;
// Since the position of the cloned flag is computed and not taken from the field itself, this ties
// it to the field that follows. A member inserted between the two stops the build instead of
// letting the prologue test the wrong byte.
static_assert(CLONED_BYTE == offsetof(sk_buff, active_extensions) - 1);

// The discipline's control block (the name is also its accessor's).
using qdisc_cb = struct qdisc_skb_cb;

// Offsets of the control-block views.
constexpr size_t SKB_CB = offsetof(sk_buff, cb);
// Three offsets add up: the control block in sk_buff, the discipline's block inside the
// bpf_skb_data_end view, and the data area inside that block. The program's cb words live there
// for every type that uses the common converter for them.
constexpr size_t QDISC_CB_DATA = SKB_CB + offsetof(bpf_skb_data_end, qdisc_cb) + offsetof(qdisc_cb, data);
// sk_skb programs lay a different record over the same control block, so their cb words are at
// another offset than QDISC_CB_DATA.
constexpr size_t SK_SKB_CB_DATA = SKB_CB + offsetof(sk_skb_cb, data);
// This slot holds a whole 64-bit program register while sk_skb_convert_ctx_access borrows it. It
// shares the control block with the cb data above, so the two must not overlap.
constexpr size_t SK_SKB_CB_TEMP = SKB_CB + offsetof(sk_skb_cb, temp_reg);

// Gives the case labels the same type as the u32 offset they are compared with, and keeps them
// constant expressions.
constexpr u32 ctx_off(size_t off) { return u32(off); }

// The socket fields the packet and message contexts share: the socket
// pointer is loaded from sk_off of the record behind the context, then the
// field. Returns the count, 0 for an offset that is none of them.
u32 convert_sock_fields(const bpf_insn* si, bpf_insn* insn, size_t sk_off, u32 family, u32 remote_ip4, u32 local_ip4,
                        u32 remote_ip6, u32 local_ip6, u32 remote_port, u32 local_port, u32* target_size)
{
    // The family, address and port parameters are offsets in the caller's context type, not
    // values. That lets one function serve __sk_buff and sk_msg_md, which place these fields
    // differently.
    u32 off = u32(si->off);
    u8 dst = si->dst_reg;
    // The socket pointer is loaded into dst, which then serves as the base of the second load. The
    // context register is read just once, before dst is written, so dst and src may be the same
    // register and no scratch is needed.
    bpf_insn* start = insn;
    *insn++ = ldx(PTR, dst, si->src_reg, sk_off);
    // The IPv6 branches take any offset within their 16 bytes and keep the distance from the
    // start: remote_ip6 + 8 becomes a four-byte load at sk_v6_daddr + 8, the third word. They
    // leave target_size as it was, while the other branches set it.
    if (off == family) {
        *insn++ = LD_FIELD(dst, dst, sock_common, sk_family);
        *target_size = FIELD_SIZE(sock_common, sk_family);
    } else if (off == remote_ip4) {
        *insn++ = LD_FIELD(dst, dst, sock_common, sk_daddr);
        *target_size = 4;
    } else if (off == local_ip4) {
        *insn++ = LD_FIELD(dst, dst, sock_common, sk_rcv_saddr);
        *target_size = 4;
    } else if (off >= remote_ip6 && off < remote_ip6 + 16) {
        *insn++ = ldx(4, dst, dst, offsetof(sock_common, sk_v6_daddr) + (off - remote_ip6));
    } else if (off >= local_ip6 && off < local_ip6 + 16) {
        *insn++ = ldx(4, dst, dst, offsetof(sock_common, sk_v6_rcv_saddr) + (off - local_ip6));
    } else if (off == remote_port) {
        // Kept in network order, which is the machine's.
        *insn++ = LD_FIELD(dst, dst, sock_common, sk_dport);
        *target_size = FIELD_SIZE(sock_common, sk_dport);
    } else if (off == local_port) {
        *insn++ = LD_FIELD(dst, dst, sock_common, sk_num);
        *target_size = FIELD_SIZE(sock_common, sk_num);
    } else {
        // The socket load is already in the buffer at this point. The count of 0 is what tells the
        // caller to disregard it, so the buffer must not be judged by its contents.
        return 0;
    }
    // A match gives two instructions, the pointer load and the field load. Neither is preceded by
    // a null test, so the caller has to know that the socket exists.
    return u32(insn - start);
}

// The reads of tstamp, tstamp_type and the write of tstamp.
u32 convert_tstamp_read(const bpf_insn* si, bpf_insn* insn, const bpf_prog* prog)
{
    // dst is not written until the last use of the context register, because the flags go to AX.
    // The sequence therefore also works when the program loads the timestamp over its own context
    // pointer.
    bpf_insn* start = insn;
    u8 dst = si->dst_reg;
    // Both flags must be set for the time to be hidden. With masks 0x80 and 0x40, a flag byte of
    // 0xc0 falls through to the move of 0 and jumps over the load; 0x40 or 0x80 alone takes the
    // JNE by 2, past the move and the jump, and loads the real value.
    if (!prog->tstamp_type_access) {
        // A delivery time seen at ingress reads as 0 for a program that
        // cannot tell the two kinds apart.
        constexpr s32 both = TSTAMP_MONO_MASK | TC_AT_INGRESS_MASK;
        *insn++ = ldx(1, BPF_REG_AX, si->src_reg, TSTAMP_FLAGS_BYTE);
        *insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_AX, both);
        *insn++ = bpf_jmp32_imm(BPF_JNE, BPF_REG_AX, both, 2);
        *insn++ = bpf_mov64_imm(dst, 0);
        *insn++ = bpf_jmp_a(1);
    }
    *insn++ = LD_FIELD(dst, si->src_reg, sk_buff, tstamp);
    // One instruction if the program has tstamp_type_access, six otherwise. The jump distances
    // count the instructions in between, so inserting one means adjusting them.
    return u32(insn - start);
}

u32 convert_tstamp_write(const bpf_insn* si, bpf_insn* insn, const bpf_prog* prog)
{
    // In a store the context is in dst_reg, and src_reg may hold the value to be written. Only AX
    // is changed here, so both program registers still have their values at the final store.
    bpf_insn* start = insn;
    u8 ctx = si->dst_reg;
    // With the ingress flag set, JSET skips the jump and the monotonic bit is cleared in the byte,
    // leaving its other bits alone. Without it, the jump by 2 passes over the AND and the byte
    // store, so the flag stays. The time itself is stored on both paths.
    if (!prog->tstamp_type_access) {
        // Writing the time at ingress makes it a receive time.
        *insn++ = ldx(1, BPF_REG_AX, ctx, TSTAMP_FLAGS_BYTE);
        *insn++ = bpf_jmp32_imm(BPF_JSET, BPF_REG_AX, TC_AT_INGRESS_MASK, 1);
        *insn++ = bpf_jmp_a(2);
        *insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_AX, ~TSTAMP_MONO_MASK);
        *insn++ = stx(1, ctx, BPF_REG_AX, TSTAMP_FLAGS_BYTE);
    }
    *insn++ = store_as(si, sizeof(sk_buff::tstamp), ctx, offsetof(sk_buff, tstamp));
    // A program with tstamp_type_access gets the bare store and its monotonic flag is left
    // untouched; the others get six instructions.
    return u32(insn - start);
}

// The unclone prologue: a cloned packet is made private with
// bpf_skb_pull_data(skb, 0) before the program may write it; if that
// fails the program returns drop at once.
int bpf_unclone_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog, s32 drop_verdict)
{
    // The test is at load time: a program without direct packet writes gets no prologue and pays
    // nothing for each packet.
    if (!direct_write)
        return 0;
    // R6 can be overwritten because this runs before the program's first instruction. It first
    // holds the flag and then the context, since a helper call preserves R6 but not R1. An
    // uncloned packet takes the JEQ by 7 straight to the last instruction with R1 unchanged. After
    // a successful pull, R0 is 0 and the JEQ by 2 skips the drop and the exit, and R1 is reloaded
    // from R6.
    bpf_insn* insn = insn_buf;
    *insn++ = ldx(1, BPF_REG_6, BPF_REG_1, CLONED_BYTE);
    *insn++ = bpf_alu32_imm(BPF_AND, BPF_REG_6, CLONED_MASK);
    *insn++ = bpf_jmp_imm(BPF_JEQ, BPF_REG_6, 0, 7);
    *insn++ = bpf_mov64_reg(BPF_REG_6, BPF_REG_1);
    *insn++ = bpf_alu64_reg(BPF_XOR, BPF_REG_2, BPF_REG_2);
    *insn++ = bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_pull_data);
    *insn++ = bpf_jmp_imm(BPF_JEQ, BPF_REG_0, 0, 2);
    *insn++ = bpf_mov32_imm(BPF_REG_0, drop_verdict);
    *insn++ = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    *insn++ = bpf_mov64_reg(BPF_REG_1, BPF_REG_6);
    *insn++ = prog->insnsi[0];
    // The block has eleven instructions and ends with a copy of the program's own first one, so it
    // can stand in that instruction's place. Whoever changes the sequence must keep that copy
    // last, since both jumps lead towards it.
    return int(insn - insn_buf);
}

// The highest of R9, R8 and R7 that the instruction does not name.
u8 scratch_reg(const bpf_insn* si)
{
    // The instruction names at most two registers, so at most two steps down are needed. With dst
    // R9 and src R8 the result is R7; with both R9 it is R8. The caller must save the chosen
    // register first, because the program may be using it.
    u8 reg = BPF_REG_9;
    while (reg == si->dst_reg || reg == si->src_reg)
        reg--;
    // The value register of a register store is avoided too, which the sk_txhash write depends on:
    // it overwrites the scratch register before it stores src_reg.
    return reg;
}

}  // namespace

// ---- __sk_buff --------------------------------------------------------------------------------------

u32 bpf_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                           u32* target_size)
{
    // The instructions are appended through this cursor, and the difference from insn_buf at the
    // end is the count. Most cases load straight into dst and use AX for side values, so dst and
    // src may be the same register.
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);
    // Only cases that test this flag can turn out a store. The others emit a load whatever the
    // access type is, so refusing writes to read-only fields has to happen before this point.
    bool write = type == BPF_WRITE;

    // The labels mostly match the exact start of a field, so an offset in the middle of one, such
    // as len + 1, ends in the default and gives 0. The cb words and the range of socket fields are
    // matched as ranges. Cases that do not set target_size leave the caller's value in place.
    switch (off) {
    case ctx_off(offsetof(__sk_buff, len)):
        *insn++ = LD_FIELD(dst, src, sk_buff, len);
        *target_size = FIELD_SIZE(sk_buff, len);
        break;
    // The packet type shares its byte with other bit fields, so the whole byte is loaded and the
    // rest masked away before the value is shifted down.
    case ctx_off(offsetof(__sk_buff, pkt_type)):
        *insn++ = ldx(1, dst, src, PKT_TYPE_BYTE);
        *insn++ = bpf_alu32_imm(BPF_AND, dst, PKT_TYPE_MASK);
        // Where the field already starts at the lowest bit the shift is left out, as the masked
        // value is then the result.
        if (PKT_TYPE_SHIFT)
            *insn++ = bpf_alu32_imm(BPF_RSH, dst, PKT_TYPE_SHIFT);
        *target_size = 1;
        break;
    case ctx_off(offsetof(__sk_buff, mark)):
        if (write)
            *insn++ = store_as(si, sizeof(sk_buff::mark), dst, offsetof(sk_buff, mark));
        else
            *insn++ = LD_FIELD(dst, src, sk_buff, mark);
        *target_size = FIELD_SIZE(sk_buff, mark);
        break;
    // The register form compares all 64 bits without sign: 0xfffe is stored, while 0xffff and
    // 0x10001 both jump over the store, so a large value is not cut down to queue 1. The immediate
    // is checked at conversion instead, and -1 counts as 0xffffffff. The jump by 0 does nothing,
    // but it is needed because a count of 0 would mean an unsupported access.
    case ctx_off(offsetof(__sk_buff, queue_mapping)):
        if (write) {
            // No queue 0xffff or above: such a store leaves the mapping.
            if (BPF_CLASS(si->code) == BPF_STX) {
                *insn++ = bpf_jmp_imm(BPF_JGE, src, 0xffff, 1);
                *insn++ = store_as(si, 2, dst, offsetof(sk_buff, queue_mapping));
            } else if (u32(si->imm) >= 0xffff) {
                *insn++ = bpf_jmp_a(0);
            } else {
                *insn++ = store_as(si, 2, dst, offsetof(sk_buff, queue_mapping));
            }
        } else {
            *insn++ = LD_FIELD(dst, src, sk_buff, queue_mapping);
        }
        *target_size = FIELD_SIZE(sk_buff, queue_mapping);
        break;
    case ctx_off(offsetof(__sk_buff, protocol)):
        *insn++ = LD_FIELD(dst, src, sk_buff, protocol);
        *target_size = FIELD_SIZE(sk_buff, protocol);
        break;
    // vlan_all is tested as one value. If it is 0, dst already holds the answer and the move is
    // skipped; anything else becomes 1, so the program sees just 0 or 1.
    case ctx_off(offsetof(__sk_buff, vlan_present)):
        *insn++ = LD_FIELD(dst, src, sk_buff, vlan_all);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = bpf_mov32_imm(dst, 1);
        *target_size = FIELD_SIZE(sk_buff, vlan_all);
        break;
    case ctx_off(offsetof(__sk_buff, vlan_tci)):
        *insn++ = LD_FIELD(dst, src, sk_buff, vlan_tci);
        *target_size = FIELD_SIZE(sk_buff, vlan_tci);
        break;
    case ctx_off(offsetof(__sk_buff, vlan_proto)):
        *insn++ = LD_FIELD(dst, src, sk_buff, vlan_proto);
        *target_size = FIELD_SIZE(sk_buff, vlan_proto);
        break;
    case ctx_off(offsetof(__sk_buff, priority)):
        if (write)
            *insn++ = store_as(si, sizeof(sk_buff::priority), dst, offsetof(sk_buff, priority));
        else
            *insn++ = LD_FIELD(dst, src, sk_buff, priority);
        *target_size = FIELD_SIZE(sk_buff, priority);
        break;
    case ctx_off(offsetof(__sk_buff, ingress_ifindex)):
        *insn++ = LD_FIELD(dst, src, sk_buff, iif);
        *target_size = FIELD_SIZE(sk_buff, iif);
        break;
    // If the device pointer is null, the jump skips the second load and dst keeps the 0 of the
    // pointer, so a packet without a device reads as interface 0.
    case ctx_off(offsetof(__sk_buff, ifindex)):
        *insn++ = LD_FIELD(dst, src, sk_buff, dev);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = LD_FIELD(dst, dst, net_device, ifindex);
        *target_size = FIELD_SIZE(net_device, ifindex);
        break;
    case ctx_off(offsetof(__sk_buff, tc_index)):
        if (write)
            *insn++ = store_as(si, sizeof(sk_buff::tc_index), dst, offsetof(sk_buff, tc_index));
        else
            *insn++ = LD_FIELD(dst, src, sk_buff, tc_index);
        *target_size = FIELD_SIZE(sk_buff, tc_index);
        break;
    // The labels run to the last byte of cb[4], so partial accesses are accepted at any byte. Byte
    // 1 of cb[2], for example, is 9 bytes past cb[0] and becomes QDISC_CB_DATA + 9.
    case ctx_off(offsetof(__sk_buff, cb[0]))... ctx_off(offsetof(__sk_buff, cb[4]) + 3): {
        size_t at = QDISC_CB_DATA + (off - offsetof(__sk_buff, cb[0]));
        // The width is the one the program used, not that of a kernel field. Nothing has to be
        // narrowed afterwards, so target_size is not set here.
        u8 width = BPF_SIZE(si->code);
        // This marks the program as a user of the control block, for reads as well as writes. The
        // mark stays on the program once it is set.
        prog->cb_access = 1;
        if (write)
            *insn++ = bpf_raw_insn(BPF_CLASS(si->code) | width | BPF_MEM, dst, src, s16(at), si->imm);
        else
            *insn++ = bpf_raw_insn(BPF_LDX | width | BPF_MEM, dst, src, s16(at), 0);
        break;
    }
    case ctx_off(offsetof(__sk_buff, hash)):
        *insn++ = LD_FIELD(dst, src, sk_buff, hash);
        *target_size = FIELD_SIZE(sk_buff, hash);
        break;
    // The class id is kept in the discipline's part of the control block and not in sk_buff
    // proper, beside the cb words, so a program can both read and set it there.
    case ctx_off(offsetof(__sk_buff, tc_classid)): {
        size_t at = SKB_CB + offsetof(bpf_skb_data_end, qdisc_cb) + offsetof(qdisc_cb, tc_classid);
        if (write)
            *insn++ = store_as(si, sizeof(qdisc_cb::tc_classid), dst, at);
        else
            *insn++ = ldx(sizeof(qdisc_cb::tc_classid), dst, src, at);
        *target_size = FIELD_SIZE(qdisc_cb, tc_classid);
        break;
    }
    case ctx_off(offsetof(__sk_buff, data)): *insn++ = LD_FIELD(dst, src, sk_buff, data); break;
    // data_meta and data_end are read ready-made from the bpf_skb_data_end view of the control
    // block. They are not computed here, so that view has to be filled in before the program runs
    // and again whenever the packet's data moves.
    case ctx_off(offsetof(__sk_buff, data_meta)):
        *insn++ = ldx(PTR, dst, src, SKB_CB + offsetof(bpf_skb_data_end, data_meta));
        break;
    case ctx_off(offsetof(__sk_buff, data_end)):
        *insn++ = ldx(PTR, dst, src, SKB_CB + offsetof(bpf_skb_data_end, data_end));
        break;
    // The JGE by 1 keeps a valid id: 2 or more passes over the move, while 0 and 1 both read as 0.
    case ctx_off(offsetof(__sk_buff, napi_id)):
        // Ids below 2 are no NAPI context's.
        *insn++ = LD_FIELD(dst, src, sk_buff, napi_id);
        *insn++ = bpf_jmp_imm(BPF_JGE, dst, 2, 1);
        *insn++ = bpf_mov64_imm(dst, 0);
        *target_size = FIELD_SIZE(sk_buff, napi_id);
        break;
    // The range covers all fields from family to local_port, and convert_sock_fields sorts them
    // out. It starts again at insn_buf and its count is returned as it is, with 0 for an offset
    // inside the range that begins none of the fields.
    case ctx_off(offsetof(__sk_buff, family))... ctx_off(offsetof(__sk_buff, local_port)):
        // Only sk_skb programs read these, and their packets always have
        // a socket.
        return convert_sock_fields(si, insn_buf, offsetof(sk_buff, sk), offsetof(__sk_buff, family),
                                   offsetof(__sk_buff, remote_ip4), offsetof(__sk_buff, local_ip4),
                                   offsetof(__sk_buff, remote_ip6), offsetof(__sk_buff, local_ip6),
                                   offsetof(__sk_buff, remote_port), offsetof(__sk_buff, local_port), target_size);
    // This offset has no meaning for an ordinary packet; flow_dissector_convert_ctx_access is the
    // converter that answers it.
    case ctx_off(offsetof(__sk_buff, flow_keys)): return 0;
    case ctx_off(offsetof(__sk_buff, tstamp)):
        if (write)
            insn += convert_tstamp_write(si, insn, prog);
        else
            insn += convert_tstamp_read(si, insn, prog);
        break;
    // Only the monotonic flag is consulted, so the result is 1 for a delivery time and 0 for
    // anything else, whether or not the packet is at ingress. JSET by 2 goes to the move of 1, and
    // the jump by 1 keeps the 0 from being overwritten.
    case ctx_off(offsetof(__sk_buff, tstamp_type)):
        *insn++ = ldx(1, BPF_REG_AX, src, TSTAMP_FLAGS_BYTE);
        *insn++ = bpf_jmp32_imm(BPF_JSET, BPF_REG_AX, TSTAMP_MONO_MASK, 2);
        *insn++ = bpf_mov32_imm(dst, 0);
        *insn++ = bpf_jmp_a(1);
        *insn++ = bpf_mov32_imm(dst, 1);
        break;
    // pkt_len comes from the discipline's control block, so it can differ from the len field of
    // the packet itself.
    case ctx_off(offsetof(__sk_buff, wire_len)): {
        size_t at = SKB_CB + offsetof(bpf_skb_data_end, qdisc_cb) + offsetof(qdisc_cb, pkt_len);
        *insn++ = ldx(sizeof(qdisc_cb::pkt_len), dst, src, at);
        *target_size = FIELD_SIZE(qdisc_cb, pkt_len);
        break;
    }
    // The shared info starts where the packet's buffer ends, so the end pointer is loaded first
    // and used as its base. The gso_size and hwtstamp cases go the same way, and all three reuse
    // dst for the pointer.
    case ctx_off(offsetof(__sk_buff, gso_segs)):
        *insn++ = LD_FIELD(dst, src, sk_buff, end);
        *insn++ = LD_FIELD(dst, dst, skb_shared_info, gso_segs);
        *target_size = FIELD_SIZE(skb_shared_info, gso_segs);
        break;
    case ctx_off(offsetof(__sk_buff, gso_size)):
        *insn++ = LD_FIELD(dst, src, sk_buff, end);
        *insn++ = LD_FIELD(dst, dst, skb_shared_info, gso_size);
        *target_size = FIELD_SIZE(skb_shared_info, gso_size);
        break;
    // The pointer is passed on untested, so a packet without a socket gives the program 0.
    case ctx_off(offsetof(__sk_buff, sk)): *insn++ = LD_FIELD(dst, src, sk_buff, sk); break;
    case ctx_off(offsetof(__sk_buff, hwtstamp)):
        *insn++ = LD_FIELD(dst, src, sk_buff, end);
        *insn++ = LD_FIELD(dst, dst, skb_shared_info, hw_tstamp);
        *target_size = FIELD_SIZE(skb_shared_info, hw_tstamp);
        break;
    default: return 0;
    }
    return u32(insn - insn_buf);
}

u32 tc_cls_act_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                                  u32* target_size)
{
    // Only ifindex is handled differently: since the device is known to exist, the null test is
    // dropped and two instructions do instead of three. All other fields go to the common
    // converter unchanged.
    if (si->off != offsetof(__sk_buff, ifindex))
        return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
    // A traffic-control packet always has a device.
    bpf_insn* insn = insn_buf;
    *insn++ = LD_FIELD(si->dst_reg, si->src_reg, sk_buff, dev);
    *insn++ = LD_FIELD(si->dst_reg, si->dst_reg, net_device, ifindex);
    *target_size = FIELD_SIZE(net_device, ifindex);
    return u32(insn - insn_buf);
}

u32 sk_skb_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                              u32* target_size)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);
    // This must be caught before the common converter, which would take data_end from a
    // control-block view that sk_skb packets do not use. The end is computed on each read: with
    // data at 0x1000, len 1500 and data_len 500, the result is 0x1000 + 1000 = 0x13e8.
    if (off == offsetof(__sk_buff, data_end)) {
        // data + len - data_len: the end of the linear part.
        if (dst != src) {
            *insn++ = LD_FIELD(dst, src, sk_buff, data);
            *insn++ = LD_FIELD(BPF_REG_AX, src, sk_buff, len);
            *insn++ = bpf_alu64_reg(BPF_ADD, dst, BPF_REG_AX);
            *insn++ = LD_FIELD(BPF_REG_AX, src, sk_buff, data_len);
            *insn++ = bpf_alu64_reg(BPF_SUB, dst, BPF_REG_AX);
        } else {
            // With one register as both context and target, the sum cannot be built in place,
            // because len and data_len are still to be read through it. A borrowed register takes
            // the sum and AX the lengths. AX then keeps the context while src receives the result,
            // and through AX the borrowed register gets its saved value back. Those last three
            // steps must stay in this order.
            u8 reg = src == BPF_REG_9 ? BPF_REG_8 : BPF_REG_9;
            *insn++ = stx(8, src, reg, SK_SKB_CB_TEMP);
            *insn++ = LD_FIELD(reg, src, sk_buff, data);
            *insn++ = LD_FIELD(BPF_REG_AX, src, sk_buff, len);
            *insn++ = bpf_alu64_reg(BPF_ADD, reg, BPF_REG_AX);
            *insn++ = LD_FIELD(BPF_REG_AX, src, sk_buff, data_len);
            *insn++ = bpf_alu64_reg(BPF_SUB, reg, BPF_REG_AX);
            *insn++ = bpf_mov64_reg(BPF_REG_AX, src);
            *insn++ = bpf_mov64_reg(src, reg);
            *insn++ = ldx(8, reg, BPF_REG_AX, SK_SKB_CB_TEMP);
        }
        // Five instructions when the registers differ, nine when they are the same. The longer
        // form writes to the packet's control block, though the program only asked for a read.
        return u32(insn - insn_buf);
    }
    // The cb words have their own place in the sk_skb view, so they are handled here and must not
    // fall through to the common converter, which would use QDISC_CB_DATA.
    if (off >= offsetof(__sk_buff, cb[0]) && off < offsetof(__sk_buff, cb[4]) + 4) {
        size_t at = SK_SKB_CB_DATA + (off - offsetof(__sk_buff, cb[0]));
        u8 width = BPF_SIZE(si->code);
        // The mark is set here too, since this path never reaches the common converter's cb case.
        prog->cb_access = 1;
        if (type == BPF_WRITE)
            *insn++ = bpf_raw_insn(BPF_CLASS(si->code) | width | BPF_MEM, dst, src, s16(at), si->imm);
        else
            *insn++ = bpf_raw_insn(BPF_LDX | width | BPF_MEM, dst, src, s16(at), 0);
        return u32(insn - insn_buf);
    }
    // The remaining fields lie in sk_buff or behind its socket and mean the same for this program
    // type.
    return bpf_convert_ctx_access(type, si, insn_buf, prog, target_size);
}

// ---- Flow dissector and XDP ---------------------------------------------------------------------

u32 flow_dissector_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32*)
{
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    // The context is a bpf_flow_dissector record and not an sk_buff, so the common converter
    // cannot serve as a fallback. Three fields are available, each with one load, and anything
    // else is refused.
    switch (u32(si->off)) {
    case ctx_off(offsetof(__sk_buff, data)): insn_buf[0] = LD_FIELD(dst, src, bpf_flow_dissector, data); return 1;
    case ctx_off(offsetof(__sk_buff, data_end)):
        insn_buf[0] = LD_FIELD(dst, src, bpf_flow_dissector, data_end);
        return 1;
    case ctx_off(offsetof(__sk_buff, flow_keys)):
        insn_buf[0] = LD_FIELD(dst, src, bpf_flow_dissector, flow_keys);
        return 1;
    default: return 0;
    }
}

u32 xdp_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32*)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    // Every field is a load or a chain of loads that reuses dst for each pointer on the way, so
    // dst may be the context register. No target size is reported by this converter.
    switch (u32(si->off)) {
    case ctx_off(offsetof(xdp_md, data)): *insn++ = LD_FIELD(dst, src, xdp_buff, data); break;
    case ctx_off(offsetof(xdp_md, data_meta)): *insn++ = LD_FIELD(dst, src, xdp_buff, data_meta); break;
    case ctx_off(offsetof(xdp_md, data_end)): *insn++ = LD_FIELD(dst, src, xdp_buff, data_end); break;
    // Three loads follow the receive queue record to its device and on to the index. There is no
    // null test, so both pointers must be set for every buffer a program sees.
    case ctx_off(offsetof(xdp_md, ingress_ifindex)):
        *insn++ = LD_FIELD(dst, src, xdp_buff, rxq);
        *insn++ = LD_FIELD(dst, dst, xdp_rxq_info, dev);
        *insn++ = LD_FIELD(dst, dst, net_device, ifindex);
        break;
    case ctx_off(offsetof(xdp_md, rx_queue_index)):
        *insn++ = LD_FIELD(dst, src, xdp_buff, rxq);
        *insn++ = LD_FIELD(dst, dst, xdp_rxq_info, queue_index);
        break;
    // The same walk as for the ingress index, but it starts at txq, which therefore has to be set
    // whenever a program may read this field.
    case ctx_off(offsetof(xdp_md, egress_ifindex)):
        *insn++ = LD_FIELD(dst, src, xdp_buff, txq);
        *insn++ = LD_FIELD(dst, dst, xdp_txq_info, dev);
        *insn++ = LD_FIELD(dst, dst, net_device, ifindex);
        break;
    default: return 0;
    }
    return u32(insn - insn_buf);
}

// ---- Socket pointers ------------------------------------------------------------------------------

u32 bpf_sock_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);
    // The source register holds the kernel socket itself, so a field takes one load with no
    // pointer step. A pointer that may be null must be tested by the program before it gets here.
    switch (off) {
    case ctx_off(offsetof(bpf_sock, bound_dev_if)): *insn++ = LD_FIELD(dst, src, sock_common, sk_bound_dev_if); break;
    case ctx_off(offsetof(bpf_sock, mark)): *insn++ = LD_FIELD(dst, src, sock, sk_mark); break;
    case ctx_off(offsetof(bpf_sock, priority)): *insn++ = LD_FIELD(dst, src, sock, sk_priority); break;
    case ctx_off(offsetof(bpf_sock, family)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_family);
        *target_size = FIELD_SIZE(sock_common, sk_family);
        break;
    case ctx_off(offsetof(bpf_sock, type)):
        *insn++ = LD_FIELD(dst, src, sock, sk_type);
        *target_size = FIELD_SIZE(sock, sk_type);
        break;
    case ctx_off(offsetof(bpf_sock, protocol)):
        *insn++ = LD_FIELD(dst, src, sock, sk_protocol);
        *target_size = FIELD_SIZE(sock, sk_protocol);
        break;
    // The names change sides: the program's source address is the socket's own receive address,
    // and its destination is the peer, sk_daddr. The ports follow the same rule, sk_num for the
    // source and sk_dport for the destination.
    case ctx_off(offsetof(bpf_sock, src_ip4)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_rcv_saddr);
        *target_size = 4;
        break;
    case ctx_off(offsetof(bpf_sock, dst_ip4)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_daddr);
        *target_size = 4;
        break;
    // The range lets any of the four words be read, and the distance from the first carries over:
    // src_ip6[3] is the load at sk_v6_rcv_saddr + 12.
    case ctx_off(offsetof(bpf_sock, src_ip6[0]))... ctx_off(offsetof(bpf_sock, src_ip6[3]) + 3):
        *insn++ = ldx(4, dst, src, offsetof(sock_common, sk_v6_rcv_saddr) + (off - offsetof(bpf_sock, src_ip6[0])));
        *target_size = 4;
        break;
    case ctx_off(offsetof(bpf_sock, dst_ip6[0]))... ctx_off(offsetof(bpf_sock, dst_ip6[3]) + 3):
        *insn++ = ldx(4, dst, src, offsetof(sock_common, sk_v6_daddr) + (off - offsetof(bpf_sock, dst_ip6[0])));
        *target_size = 4;
        break;
    case ctx_off(offsetof(bpf_sock, src_port)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_num);
        *target_size = FIELD_SIZE(sock_common, sk_num);
        break;
    case ctx_off(offsetof(bpf_sock, dst_port)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_dport);
        *target_size = FIELD_SIZE(sock_common, sk_dport);
        break;
    case ctx_off(offsetof(bpf_sock, state)):
        *insn++ = LD_FIELD(dst, src, sock_common, sk_state);
        *target_size = FIELD_SIZE(sock_common, sk_state);
        break;
    // The 32-bit move makes the missing queue 0xffffffff with the upper half of the register
    // clear. The target size is 4 and not the width of the kernel field, because a narrower one
    // would cut -1 back to 0xffff.
    case ctx_off(offsetof(bpf_sock, rx_queue_mapping)):
        // No recorded queue (0xffff) reads as -1.
        *insn++ = LD_FIELD(dst, src, sock_common, sk_rx_queue_mapping);
        *insn++ = bpf_jmp_imm(BPF_JNE, dst, 0xffff, 1);
        *insn++ = bpf_mov32_imm(dst, -1);
        *target_size = 4;
        break;
    default: return 0;
    }
    return u32(insn - insn_buf);
}

u32 bpf_tcp_sock_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32*)
{
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    switch (u32(si->off)) {
// Each use makes one case with a single load. The width is taken from the kernel's field, and a
// load shorter than the register clears the rest, so the program sees the value extended with
// zeros.
#define TCP_FIELD(name, field)                                                           \
    case ctx_off(offsetof(bpf_tcp_sock, name)):                                          \
        insn_buf[0] = ldx(sizeof(tcp_sock::field), dst, src, offsetof(tcp_sock, field)); \
        return 1;
        TCP_FIELD(snd_cwnd, snd_cwnd)
        TCP_FIELD(srtt_us, srtt_us)
        TCP_FIELD(snd_ssthresh, snd_ssthresh)
        TCP_FIELD(rcv_nxt, rcv_nxt)
        TCP_FIELD(snd_nxt, snd_nxt)
        TCP_FIELD(snd_una, snd_una)
        TCP_FIELD(mss_cache, mss_cache)
        TCP_FIELD(ecn_flags, ecn_flags)
        TCP_FIELD(rate_delivered, rate_delivered)
        TCP_FIELD(rate_interval_us, rate_interval_us)
        TCP_FIELD(packets_out, packets_out)
        TCP_FIELD(retrans_out, retrans_out)
        TCP_FIELD(total_retrans, total_retrans)
        TCP_FIELD(segs_in, segs_in)
        TCP_FIELD(data_segs_in, data_segs_in)
        TCP_FIELD(segs_out, segs_out)
        TCP_FIELD(data_segs_out, data_segs_out)
        TCP_FIELD(lost_out, lost_out)
        TCP_FIELD(sacked_out, sacked_out)
        TCP_FIELD(bytes_received, bytes_received)
        TCP_FIELD(bytes_acked, bytes_acked)
        TCP_FIELD(dsack_dups, dsack_dups)
        TCP_FIELD(delivered, delivered)
        TCP_FIELD(delivered_ce, delivered_ce)
#undef TCP_FIELD
    case ctx_off(offsetof(bpf_tcp_sock, rtt_min)):
        // The windowed minimum's best sample.
        insn_buf[0] = ldx(4, dst, src, offsetof(tcp_sock, rtt_min) + offsetof(minmax, s[0].v));
        return 1;
    // The counter belongs to the connection record embedded in tcp_sock, so the two offsets are
    // added and one load is enough.
    case ctx_off(offsetof(bpf_tcp_sock, icsk_retransmits)):
        insn_buf[0] = ldx(sizeof(inet_connection_sock::retransmits), dst, src,
                          offsetof(tcp_sock, inet_conn) + offsetof(inet_connection_sock, retransmits));
        return 1;
    default: return 0;
    }
}

u32 bpf_xdp_sock_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32*)
{
    // The queue id is the one field this converter translates; any other offset gives 0.
    if (si->off != offsetof(bpf_xdp_sock, queue_id))
        return 0;
    insn_buf[0] = LD_FIELD(si->dst_reg, si->src_reg, xdp_sock, queue_id);
    return 1;
}

// ---- Socket operations ----------------------------------------------------------------------------

namespace {

// The slot sits in the context record itself, which is the one address still at hand when all the
// program's registers may be in use. It must hold eight bytes, since full registers are saved
// there.
constexpr size_t OPS_TEMP = offsetof(bpf_sock_ops_kern, temp);

// A read through the socket of a full TCP socket only: 0 otherwise. With
// field_size 0 the result is the socket pointer itself.
u32 sock_ops_guarded_read(const bpf_insn* si, bpf_insn* insn_buf, size_t field_size, size_t field_off)
{
    // Fields beyond the part common to all sockets exist only in a full one, so is_fullsock has to
    // be tested before sk is followed. Taking the sk field itself is guarded in the same way, so
    // the program gets 0 and not a pointer to a smaller record.
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    bool is_sk = field_size == 0;
    // When the registers differ, dst carries the test value. If that is 0, the jump leaves at once
    // and the 0 is already the result. The distance is 2 with a field load behind the pointer
    // load, and 1 without.
    if (dst != src) {
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, is_fullsock);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, is_sk ? 1 : 2);
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, sk);
        if (!is_sk)
            *insn++ = ldx(field_size, dst, dst, field_off);
    } else {
        // With dst equal to src, loading the flag into dst would lose the context while sk is
        // still needed, so a borrowed register takes the flag. Each path restores it before dst is
        // overwritten, because the saved value is reached through the context. The JEQ by 4, or 3
        // for sk, lands on the second restore, and the jump by 2 keeps a good result from being
        // replaced by 0.
        u8 reg = scratch_reg(si);
        *insn++ = stx(8, src, reg, OPS_TEMP);
        *insn++ = LD_FIELD(reg, src, bpf_sock_ops_kern, is_fullsock);
        *insn++ = bpf_jmp_imm(BPF_JEQ, reg, 0, is_sk ? 3 : 4);
        *insn++ = ldx(8, reg, src, OPS_TEMP);
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, sk);
        if (!is_sk)
            *insn++ = ldx(field_size, dst, dst, field_off);
        *insn++ = bpf_jmp_a(2);
        *insn++ = ldx(8, reg, src, OPS_TEMP);
        *insn++ = bpf_mov64_imm(dst, 0);
    }
    // The count is 3 or 4 with distinct registers, and 8 or 9 when the context register is also
    // the target.
    return u32(insn - insn_buf);
}

// A read through the socket without a test.
u32 sock_ops_sock_read(const bpf_insn* si, bpf_insn* insn_buf, size_t field_size, size_t field_off)
{
    // The callers pass only offsets in sock_common, the part that smaller socket records have as
    // well, so is_fullsock need not be tested. A field from sock or tcp_sock has to go through
    // sock_ops_guarded_read instead.
    insn_buf[0] = LD_FIELD(si->dst_reg, si->src_reg, bpf_sock_ops_kern, sk);
    insn_buf[1] = ldx(field_size, si->dst_reg, si->dst_reg, field_off);
    return 2;
}

}  // namespace

u32 sock_ops_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*,
                                u32* target_size)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);

    // The args words and sk_txhash are the two places that look at the access type; every other
    // case emits a read. Most cases return a fixed count, which must be changed along with the
    // instructions they append.
    switch (off) {
    case ctx_off(offsetof(bpf_sock_ops, op)): *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, op); return 1;
    // The offset within args carries over, so args[2] is reached 8 bytes past the kernel's array.
    // Loads and stores are both four bytes wide.
    case ctx_off(offsetof(bpf_sock_ops, args[0]))... ctx_off(offsetof(bpf_sock_ops, args[3]) + 3): {
        size_t at = offsetof(bpf_sock_ops_kern, args) + (off - offsetof(bpf_sock_ops, args[0]));
        if (type == BPF_WRITE)
            *insn++ = store_as(si, 4, dst, at);
        else
            *insn++ = ldx(4, dst, src, at);
        return 1;
    }
    case ctx_off(offsetof(bpf_sock_ops, family)):
        return sock_ops_sock_read(si, insn_buf, sizeof(sock_common::sk_family), offsetof(sock_common, sk_family));
    case ctx_off(offsetof(bpf_sock_ops, remote_ip4)):
        return sock_ops_sock_read(si, insn_buf, 4, offsetof(sock_common, sk_daddr));
    case ctx_off(offsetof(bpf_sock_ops, local_ip4)):
        return sock_ops_sock_read(si, insn_buf, 4, offsetof(sock_common, sk_rcv_saddr));
    case ctx_off(offsetof(bpf_sock_ops, remote_ip6[0]))... ctx_off(offsetof(bpf_sock_ops, remote_ip6[3]) + 3):
        return sock_ops_sock_read(si, insn_buf, 4,
                                  offsetof(sock_common, sk_v6_daddr) + (off - offsetof(bpf_sock_ops, remote_ip6[0])));
    case ctx_off(offsetof(bpf_sock_ops, local_ip6[0]))... ctx_off(offsetof(bpf_sock_ops, local_ip6[3]) + 3):
        return sock_ops_sock_read(
            si, insn_buf, 4, offsetof(sock_common, sk_v6_rcv_saddr) + (off - offsetof(bpf_sock_ops, local_ip6[0])));
    case ctx_off(offsetof(bpf_sock_ops, remote_port)):
        return sock_ops_sock_read(si, insn_buf, sizeof(sock_common::sk_dport), offsetof(sock_common, sk_dport));
    case ctx_off(offsetof(bpf_sock_ops, local_port)):
        return sock_ops_sock_read(si, insn_buf, sizeof(sock_common::sk_num), offsetof(sock_common, sk_num));
    case ctx_off(offsetof(bpf_sock_ops, state)):
        return sock_ops_sock_read(si, insn_buf, sizeof(sock_common::sk_state), offsetof(sock_common, sk_state));
    case ctx_off(offsetof(bpf_sock_ops, is_fullsock)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, is_fullsock);
        return 1;
// All of these are fields of tcp_sock, so they go through the guarded read and give 0 when the
// socket is not a full one. The two parameters are separate because the names can differ, as they
// do for cb_flags.
#define TCP_GUARDED(name, field)                \
    case ctx_off(offsetof(bpf_sock_ops, name)): \
        return sock_ops_guarded_read(si, insn_buf, sizeof(tcp_sock::field), offsetof(tcp_sock, field));
        TCP_GUARDED(snd_cwnd, snd_cwnd)
        TCP_GUARDED(srtt_us, srtt_us)
        TCP_GUARDED(cb_flags, bpf_sock_ops_cb_flags)
        TCP_GUARDED(snd_ssthresh, snd_ssthresh)
        TCP_GUARDED(rcv_nxt, rcv_nxt)
        TCP_GUARDED(snd_nxt, snd_nxt)
        TCP_GUARDED(snd_una, snd_una)
        TCP_GUARDED(mss_cache, mss_cache)
        TCP_GUARDED(ecn_flags, ecn_flags)
        TCP_GUARDED(rate_delivered, rate_delivered)
        TCP_GUARDED(rate_interval_us, rate_interval_us)
        TCP_GUARDED(packets_out, packets_out)
        TCP_GUARDED(retrans_out, retrans_out)
        TCP_GUARDED(total_retrans, total_retrans)
        TCP_GUARDED(segs_in, segs_in)
        TCP_GUARDED(data_segs_in, data_segs_in)
        TCP_GUARDED(segs_out, segs_out)
        TCP_GUARDED(data_segs_out, data_segs_out)
        TCP_GUARDED(lost_out, lost_out)
        TCP_GUARDED(sacked_out, sacked_out)
        TCP_GUARDED(bytes_received, bytes_received)
        TCP_GUARDED(bytes_acked, bytes_acked)
#undef TCP_GUARDED
    case ctx_off(offsetof(bpf_sock_ops, rtt_min)):
        // The address is that of the best sample's value inside the windowed minimum, and the load
        // is guarded like the other TCP fields.
        return sock_ops_guarded_read(si, insn_buf, 4, offsetof(tcp_sock, rtt_min) + offsetof(minmax, s[0].v));
    case ctx_off(offsetof(bpf_sock_ops, sk_txhash)):
        if (type == BPF_WRITE) {
            // AX alone could not be named as the base in store_as without care for its other uses,
            // so a program register is borrowed for the flag, then for the socket pointer. If the
            // socket is not a full one, the JEQ by 2 skips the pointer load and the store, and the
            // write is silently dropped. It lands on the restore, which both paths must reach.
            u8 reg = scratch_reg(si);
            *insn++ = stx(8, dst, reg, OPS_TEMP);
            *insn++ = LD_FIELD(reg, dst, bpf_sock_ops_kern, is_fullsock);
            *insn++ = bpf_jmp_imm(BPF_JEQ, reg, 0, 2);
            *insn++ = LD_FIELD(reg, dst, bpf_sock_ops_kern, sk);
            *insn++ = store_as(si, sizeof(sock::sk_txhash), reg, offsetof(sock, sk_txhash));
            *insn++ = ldx(8, reg, dst, OPS_TEMP);
            return u32(insn - insn_buf);
        }
        // The read needs the same guard, because sk_txhash lies in sock and not in sock_common.
        return sock_ops_guarded_read(si, insn_buf, sizeof(sock::sk_txhash), offsetof(sock, sk_txhash));
    // A field size of 0 asks for the socket pointer itself; the offset is not used then.
    case ctx_off(offsetof(bpf_sock_ops, sk)): return sock_ops_guarded_read(si, insn_buf, 0, 0);
    // Not every operation comes with a packet. If skb is null, the jump skips the second load and
    // the 0 left in dst is the result, as in the skb_len case.
    case ctx_off(offsetof(bpf_sock_ops, skb_data)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, skb);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = LD_FIELD(dst, dst, sk_buff, data);
        return 3;
    // The end is read from the operations record, where it was prepared beforehand, and not worked
    // out from the packet.
    case ctx_off(offsetof(bpf_sock_ops, skb_data_end)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, skb_data_end);
        return 1;
    case ctx_off(offsetof(bpf_sock_ops, skb_len)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, skb);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = LD_FIELD(dst, dst, sk_buff, len);
        return 3;
    // The flags are taken from TCP's view of the packet's control block, so they are meaningful
    // only while TCP owns that block.
    case ctx_off(offsetof(bpf_sock_ops, skb_tcp_flags)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, skb);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = ldx(sizeof(tcp_skb_cb::tcp_flags), dst, dst, SKB_CB + offsetof(tcp_skb_cb, tcp_flags));
        *target_size = FIELD_SIZE(tcp_skb_cb, tcp_flags);
        return 3;
    // Two loads follow the test here, so the jump distance is 2: a null skb must skip both the end
    // pointer and the timestamp.
    case ctx_off(offsetof(bpf_sock_ops, skb_hwtstamp)):
        *insn++ = LD_FIELD(dst, src, bpf_sock_ops_kern, skb);
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 2);
        *insn++ = LD_FIELD(dst, dst, sk_buff, end);
        *insn++ = LD_FIELD(dst, dst, skb_shared_info, hw_tstamp);
        *target_size = FIELD_SIZE(skb_shared_info, hw_tstamp);
        return 4;
    default: return 0;
    }
}

// ---- sk_msg, reuseport selection, socket lookup ----------------------------------------------------

u32 sk_msg_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32*)
{
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);
    // The message's own fields each take one load. Whatever is not matched goes on to the shared
    // socket fields, which also decide whether the offset is valid at all.
    switch (off) {
    case ctx_off(offsetof(sk_msg_md, data)): insn_buf[0] = LD_FIELD(dst, src, sk_msg, data); return 1;
    case ctx_off(offsetof(sk_msg_md, data_end)): insn_buf[0] = LD_FIELD(dst, src, sk_msg, data_end); return 1;
    case ctx_off(offsetof(sk_msg_md, size)): insn_buf[0] = ldx(sizeof(u32), dst, src, offsetof(sk_msg, sg.size)); return 1;
    case ctx_off(offsetof(sk_msg_md, sk)): insn_buf[0] = LD_FIELD(dst, src, sk_msg, sk); return 1;
    default: {
        // A message always has a socket; no target sizes here.
        u32 unused = 0;
        // The result may be 0, which refuses the access just as a default label would. The offsets
        // passed are those of sk_msg_md, and the socket is found at sk_msg's own sk.
        return convert_sock_fields(si, insn_buf, offsetof(sk_msg, sk), offsetof(sk_msg_md, family),
                                   offsetof(sk_msg_md, remote_ip4), offsetof(sk_msg_md, local_ip4),
                                   offsetof(sk_msg_md, remote_ip6), offsetof(sk_msg_md, local_ip6),
                                   offsetof(sk_msg_md, remote_port), offsetof(sk_msg_md, local_port), &unused);
    }
    }
}

u32 sk_reuseport_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*,
                                    u32* target_size)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    // Packet fields are reached through skb and the protocol through sk, both without a null test,
    // so the record must have both pointers set before the program runs.
    switch (u32(si->off)) {
    case ctx_off(offsetof(sk_reuseport_md, data)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, skb);
        *insn++ = LD_FIELD(dst, dst, sk_buff, data);
        *target_size = 4;
        break;
    // The end comes from the selection record, while data is read from the packet, so the two must
    // be kept in step if the packet's data moves.
    case ctx_off(offsetof(sk_reuseport_md, data_end)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, data_end);
        *target_size = 4;
        break;
    case ctx_off(offsetof(sk_reuseport_md, len)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, skb);
        *insn++ = LD_FIELD(dst, dst, sk_buff, len);
        *target_size = FIELD_SIZE(sk_buff, len);
        break;
    case ctx_off(offsetof(sk_reuseport_md, eth_protocol)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, skb);
        *insn++ = LD_FIELD(dst, dst, sk_buff, protocol);
        *target_size = FIELD_SIZE(sk_buff, protocol);
        break;
    // The protocol is a property of the socket here, which is why this case goes through sk and
    // not through the packet as eth_protocol does.
    case ctx_off(offsetof(sk_reuseport_md, ip_protocol)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, sk);
        *insn++ = LD_FIELD(dst, dst, sock, sk_protocol);
        *target_size = FIELD_SIZE(sock, sk_protocol);
        break;
    case ctx_off(offsetof(sk_reuseport_md, bind_inany)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, bind_inany);
        *target_size = FIELD_SIZE(sk_reuseport_kern, bind_inany);
        break;
    case ctx_off(offsetof(sk_reuseport_md, hash)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, hash);
        *target_size = FIELD_SIZE(sk_reuseport_kern, hash);
        break;
    case ctx_off(offsetof(sk_reuseport_md, sk)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, sk);
        *target_size = 4;
        break;
    // The pointer is handed over as it is, so a null one reads as 0 and the program can test for
    // it.
    case ctx_off(offsetof(sk_reuseport_md, migrating_sk)):
        *insn++ = LD_FIELD(dst, src, sk_reuseport_kern, migrating_sk);
        *target_size = 4;
        break;
    default: return 0;
    }
    return u32(insn - insn_buf);
}

u32 sk_lookup_convert_ctx_access(bpf_access_type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    bpf_insn* insn = insn_buf;
    u8 dst = si->dst_reg;
    u8 src = si->src_reg;
    u32 off = u32(si->off);
    // The lookup is seen from the receiving side: the packet's source is the remote end and its
    // destination the local one. So saddr and sport serve the remote fields, and daddr and dport
    // the local ones.
    switch (off) {
    // This reads the socket selected so far, with no test; a null pointer gives the program 0.
    case ctx_off(offsetof(sk_lookup_md, sk)): *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, selected_sk); break;
    case ctx_off(offsetof(sk_lookup_md, family)):
        *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, family);
        *target_size = FIELD_SIZE(bpf_sk_lookup_kern, family);
        break;
    case ctx_off(offsetof(sk_lookup_md, protocol)):
        *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, protocol);
        *target_size = FIELD_SIZE(bpf_sk_lookup_kern, protocol);
        break;
    case ctx_off(offsetof(sk_lookup_md, remote_ip4)):
        *insn++ = ldx(4, dst, src, offsetof(bpf_sk_lookup_kern, v4.saddr));
        *target_size = 4;
        break;
    case ctx_off(offsetof(sk_lookup_md, local_ip4)):
        *insn++ = ldx(4, dst, src, offsetof(bpf_sk_lookup_kern, v4.daddr));
        *target_size = 4;
        break;
    // The record holds a pointer to the IPv6 address, unlike the IPv4 address, which is stored in
    // it. That is why a second load is needed, with the offset taken from the start of the
    // address: remote_ip6[2] reads 8 bytes past the pointer. With a null pointer the jump skips it
    // and dst stays 0.
    case ctx_off(offsetof(sk_lookup_md, remote_ip6[0]))... ctx_off(offsetof(sk_lookup_md, remote_ip6[3]) + 3):
        // An IPv4 lookup has no IPv6 addresses: 0.
        *insn++ = ldx(PTR, dst, src, offsetof(bpf_sk_lookup_kern, v6.saddr));
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = ldx(4, dst, dst, off - offsetof(sk_lookup_md, remote_ip6[0]));
        *target_size = 4;
        break;
    // The local address is handled like the remote one, through the v6.daddr pointer and with the
    // same 0 for a null pointer.
    case ctx_off(offsetof(sk_lookup_md, local_ip6[0]))... ctx_off(offsetof(sk_lookup_md, local_ip6[3]) + 3):
        *insn++ = ldx(PTR, dst, src, offsetof(bpf_sk_lookup_kern, v6.daddr));
        *insn++ = bpf_jmp_imm(BPF_JEQ, dst, 0, 1);
        *insn++ = ldx(4, dst, dst, off - offsetof(sk_lookup_md, local_ip6[0]));
        *target_size = 4;
        break;
    case ctx_off(offsetof(sk_lookup_md, remote_port)):
        *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, sport);
        *target_size = FIELD_SIZE(bpf_sk_lookup_kern, sport);
        break;
    // The padding has no kernel field behind it, so the read becomes a constant 0. An instruction
    // is still required, because a count of 0 would refuse the access.
    case ctx_off(offsetof(sk_lookup_md, pad0)):
        *insn++ = bpf_mov32_imm(dst, 0);
        *target_size = 2;
        break;
    case ctx_off(offsetof(sk_lookup_md, local_port)):
        *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, dport);
        *target_size = FIELD_SIZE(bpf_sk_lookup_kern, dport);
        break;
    case ctx_off(offsetof(sk_lookup_md, ingress_ifindex)):
        *insn++ = LD_FIELD(dst, src, bpf_sk_lookup_kern, ingress_ifindex);
        *target_size = FIELD_SIZE(bpf_sk_lookup_kern, ingress_ifindex);
        break;
    default: return 0;
    }
    return u32(insn - insn_buf);
}

// ---- Prologues ------------------------------------------------------------------------------------

int tc_cls_act_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog)
{
    // The drop verdict is the one thing that differs between the prologues; it must be a value
    // this program type understands, as it becomes the program's return value when the packet
    // cannot be made private.
    return bpf_unclone_prologue(insn_buf, direct_write, prog, TC_ACT_SHOT);
}

int sk_skb_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog)
{
    // The same sequence as for traffic control, but a failed pull returns SK_DROP.
    return bpf_unclone_prologue(insn_buf, direct_write, prog, SK_DROP);
}

// A count of 0 means that nothing is put in front of the program; the buffer is left untouched.
int bpf_noop_prologue(bpf_insn*, bool, const bpf_prog*) { return 0; }

}  // namespace orvek
