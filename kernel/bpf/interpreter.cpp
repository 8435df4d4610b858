// The interpreter: the entry functions of the 16 stack classes for programs
// and for subprograms with their argument registers, the dispatch over the
// 129 handlers, the call base helper and entry addresses are relative to,
// and the placeholder entry of emptied program-array slots.
//
// The interpreter trusts the verifier: it checks no access, no divisor and
// no register number. The registers and the stack live in the entry
// function's frame, so a run is reentrant. The fuzz build compiles in
// reports of each frame, access and helper call to a hook
// (<orvek/bpf_interp_hook.h>), off until a fuzz target sets it.
#include <orvek/atomic.h>
#include <orvek/atomic64.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#ifdef ORVEK_BPF_ACCESS_HOOK
#include <orvek/bpf_interp_hook.h>
#endif

namespace orvek {

#ifdef ORVEK_BPF_ACCESS_HOOK
// Runs BPF bytecode by decoding one instruction per loop turn. An entry function picked by stack
// depth sets up a zeroed or argument-filled register array and a stack, points R10 at the stack's
// end and hands both to ___bpf_prog_run, whose result is R0. Calls to subprograms re-enter that
// loop through an argument-taking entry with its own frame, while a tail call replaces the
// instruction pointer and stays in the current frame. Before a call can reach a subprogram,
// bpf_patch_call_args must have rewritten its instruction, because the loop finds both helpers and
// subprogram entries as offsets from __bpf_call_base.
const bpf_interp_hooks_ops* bpf_interp_hooks;
// The arguments are evaluated only when a hook table is set, and not at all in the empty variant
// below, so they must have no side effects the program depends on.
#define BPF_HOOK(name, ...)                          \
    do {                                             \
        if (bpf_interp_hooks)                        \
            bpf_interp_hooks->name(__VA_ARGS__);     \
    } while (0)
#else
#define BPF_HOOK(name, ...) \
    do {                    \
    } while (0)
#endif

namespace {

// Tail calls one run of the loop may take.
constexpr u32 MAX_TAIL_CALL_CNT = 33;

using bpf_helper_fn = u64 (*)(u64, u64, u64, u64, u64);
using bpf_subprog_fn = u64 (*)(u64, u64, u64, u64, u64, const bpf_insn*);

// The copy goes through memcpy, so addr needs no alignment for T and no pointer of type T is
// formed over memory of another type. The caller widens the result: an unsigned T clears the upper
// register bits, a signed T is sign-extended by the MEMSX cases.
template <typename T>
T load(const bpf_insn* insn, uintptr_t addr)
{
    // Reported before the copy, so the hook sees the address even if the read itself faults.
    BPF_HOOK(access, insn, addr, u32(sizeof(T)), false);
    (void)insn;
    T v;
    memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(v));
    return v;
}

// The counterpart of load. The caller has already cut the value down to T, so exactly sizeof(T)
// bytes change: a byte store of 0x1234 writes 0x34 and leaves its neighbours alone.
template <typename T>
void store(const bpf_insn* insn, uintptr_t addr, T v)
{
    BPF_HOOK(access, insn, addr, u32(sizeof(T)), true);
    (void)insn;
    memcpy(reinterpret_cast<void*>(addr), &v, sizeof(v));
}

// 32-bit read-modify-write through compare-and-exchange.
template <typename Op>
u32 atomic32_fetch(u32* p, Op op)
{
    auto* v = reinterpret_cast<atomic_t*>(p);
    int old = atomic_read(v);
    // A failed exchange returns the value it found, which becomes the next guess without another
    // read. If the word was 5 and the operand adds 3, but another CPU stores 9 first, the exchange
    // sees 9, and the next turn tries to replace 9 with 12. The operation can therefore run
    // several times and must depend on its argument and captured values alone.
    for (;;) {
        int seen = atomic_cmpxchg(v, old, int(op(u32(old))));
        if (seen == old)
            return u32(old);
        old = seen;
    }
}

// The host's byte order decides which END conversion swaps.
constexpr bool host_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Swaps the low width bits and clears the rest: 0x11223344 with width 16 gives 0x4433. Any width
// other than 16, 32 or 64 clears ok, which tells the caller to leave the register as it was.
u64 bswap_width(u64 v, s32 width, bool& ok)
{
    ok = true;
    switch (width) {
    case 16:
        return swab16(u16(v));
    case 32:
        return swab32(u32(v));
    case 64:
        return swab64(v);
    default:
        ok = false;
        return v;
    }
}

// The conversion for a value already in the wanted byte order. It swaps nothing but still drops
// the bits above the width, so 0x11223344 with width 16 becomes 0x3344, and both host byte orders
// clear the same bits.
u64 trunc_width(u64 v, s32 width, bool& ok)
{
    ok = true;
    switch (width) {
    case 16:
        return u16(v);
    case 32:
        return u32(v);
    case 64:
        return v;
    default:
        ok = false;
        return v;
    }
}

// Does not return, which lets the atomic cases use it as their default without giving old a value.
[[noreturn]] void bpf_unknown_opcode(const bpf_insn* insn)
{
    pr_warn("BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, unsigned(insn->imm));
    BUG();
}

// Negating in unsigned arithmetic keeps the most negative value defined: for the smallest s64 the
// result is 2^63, which fits u64 though not s64. Signed division relies on this.
u64 abs64(s64 v) { return v < 0 ? u64(0) - u64(v) : u64(v); }
u32 abs32(s32 v) { return v < 0 ? u32(0) - u32(v) : u32(v); }

// Runs the instructions from insn with the register file regs until EXIT;
// R0 is the result.
u64 ___bpf_prog_run(u64* regs, const bpf_insn* insn)
{
    // Lives in this call of the loop, so it carries over from program to program along a chain of
    // tail calls.
    u32 tail_call_cnt = 0;
    const uintptr_t base = reinterpret_cast<uintptr_t>(&__bpf_call_base);
    // AX is an extra slot behind the program's registers. The division cases below use it as
    // scratch space, so a value left in it does not survive a DIV or MOD that writes it.
    u64& AX = regs[BPF_REG_AX];
    BPF_HOOK(enter, insn, uintptr_t(regs[BPF_REG_10]));

    for (;;) {
        // Both references are bound before the opcode is known, also for instructions that use
        // neither, so each register field must index inside the array even where it has no
        // meaning.
        u64& DST = regs[insn->dst_reg];
        u64& SRC = regs[insn->src_reg];
        // The same field in two widenings: an imm of -1 is 0xFFFFFFFFFFFFFFFF as u64(IMM) but
        // 0x00000000FFFFFFFF through IMM32. 64-bit operations need the first and 32-bit ones the
        // second.
        const s64 IMM = insn->imm;
        const u32 IMM32 = u32(insn->imm);
        const s16 OFF = insn->off;
        const u8 code = insn->code;

// Expands one operation into its four forms: 64 or 32 bits, register or constant operand. The
// operands are copied first, so dst and src may be the same register. The 32-bit forms compute on
// the low halves and store a zero-extended result: 0xFFFFFFFF + 1 leaves 0 in the whole register.
#define ALU_BOTH(OPC, EXPR64, EXPR32)                                   \
    case BPF_ALU64 | OPC | BPF_X: {                                     \
        u64 a = DST, b = SRC;                                           \
        DST = (EXPR64);                                                 \
        break;                                                          \
    }                                                                   \
    case BPF_ALU64 | OPC | BPF_K: {                                     \
        u64 a = DST, b = u64(IMM);                                      \
        DST = (EXPR64);                                                 \
        break;                                                          \
    }                                                                   \
    case BPF_ALU | OPC | BPF_X: {                                       \
        u32 a = u32(DST), b = u32(SRC);                                 \
        DST = u32(EXPR32);                                              \
        break;                                                          \
    }                                                                   \
    case BPF_ALU | OPC | BPF_K: {                                       \
        u32 a = u32(DST), b = IMM32;                                    \
        DST = u32(EXPR32);                                              \
        break;                                                          \
    }

// Expands one comparison into its four forms. Offsets count from the following instruction, hence
// the + 1: an offset of 0 goes to the next instruction and -1 back to the jump itself. A taken
// jump uses continue to pass over the increment at next, while break leads there. The operands are
// unsigned, so signed comparisons cast them.
#define JMP_BOTH(OPC, CMP64, CMP32)                                     \
    case BPF_JMP | OPC | BPF_X: {                                       \
        u64 a = DST, b = SRC;                                           \
        if (CMP64) {                                                    \
            insn += OFF + 1;                                            \
            continue;                                                   \
        }                                                               \
        break;                                                          \
    }                                                                   \
    case BPF_JMP | OPC | BPF_K: {                                       \
        u64 a = DST, b = u64(IMM);                                      \
        if (CMP64) {                                                    \
            insn += OFF + 1;                                            \
            continue;                                                   \
        }                                                               \
        break;                                                          \
    }                                                                   \
    case BPF_JMP32 | OPC | BPF_X: {                                     \
        u32 a = u32(DST), b = u32(SRC);                                 \
        if (CMP32) {                                                    \
            insn += OFF + 1;                                            \
            continue;                                                   \
        }                                                               \
        break;                                                          \
    }                                                                   \
    case BPF_JMP32 | OPC | BPF_K: {                                     \
        u32 a = u32(DST), b = IMM32;                                    \
        if (CMP32) {                                                    \
            insn += OFF + 1;                                            \
            continue;                                                   \
        }                                                               \
        break;                                                          \
    }

        switch (code) {
            ALU_BOTH(BPF_ADD, a + b, a + b)
            ALU_BOTH(BPF_SUB, a - b, a - b)
            ALU_BOTH(BPF_MUL, a * b, a * b)
            ALU_BOTH(BPF_OR, a | b, a | b)
            ALU_BOTH(BPF_AND, a & b, a & b)
            ALU_BOTH(BPF_XOR, a ^ b, a ^ b)
            // Register counts are masked; the verifier keeps constant
            // ones in range.
            ALU_BOTH(BPF_LSH, a << (b & 63), a << (b & 31))
            ALU_BOTH(BPF_RSH, a >> (b & 63), a >> (b & 31))
            ALU_BOTH(BPF_ARSH, u64(s64(a) >> (b & 63)), u32(s32(a) >> (b & 31)))

        case BPF_ALU64 | BPF_NEG | BPF_K:
            DST = u64(0) - DST;
            break;
        case BPF_ALU | BPF_NEG | BPF_K:
            DST = u32(u32(0) - u32(DST));
            break;

        case BPF_ALU64 | BPF_MOV | BPF_K:
            DST = u64(IMM);
            break;
        case BPF_ALU | BPF_MOV | BPF_K:
            DST = IMM32;
            break;
        case BPF_ALU64 | BPF_MOV | BPF_X:
            // The offset selects the move: 0 copies, and 8, 16 or 32 sign-extend that many low
            // bits. With 8, a source of 0x80 becomes 0xFFFFFFFFFFFFFF80. Other offsets leave DST
            // unchanged.
            switch (OFF) {
            case 0:
                DST = SRC;
                break;
            case 8:
                DST = u64(s64(s8(SRC)));
                break;
            case 16:
                DST = u64(s64(s16(SRC)));
                break;
            case 32:
                DST = u64(s64(s32(SRC)));
                break;
            }
            break;
        case BPF_ALU | BPF_MOV | BPF_X:
            // Sign extension stops at 32 bits here and the upper half is cleared: with offset 8, a
            // source of 0x80 becomes 0x00000000FFFFFF80.
            switch (OFF) {
            case 0:
                DST = u32(SRC);
                break;
            case 8:
                DST = u32(s32(s8(SRC)));
                break;
            case 16:
                DST = u32(s32(s16(SRC)));
                break;
            }
            break;

        case BPF_ALU64 | BPF_DIV | BPF_X:
        case BPF_ALU64 | BPF_DIV | BPF_K:
        case BPF_ALU64 | BPF_MOD | BPF_X:
        case BPF_ALU64 | BPF_MOD | BPF_K: {
            // Taken into a local before AX is written below, so the divisor stays intact even when
            // the source register is AX itself.
            u64 divisor = BPF_SRC(code) == BPF_X ? SRC : u64(IMM);
            bool mod = BPF_OP(code) == BPF_MOD;
            if (!divisor) {
                // What the verifier's guard does: DIV gives 0, MOD keeps
                // the dividend. A program reaches here only unchecked.
                if (!mod && (OFF == 0 || OFF == 1))
                    DST = 0;
            } else if (OFF == 0) {
                if (mod) {
                    AX = DST % divisor;
                    DST = AX;
                } else {
                    DST = DST / divisor;
                }
            } else if (OFF == 1) {
                s64 dividend = s64(DST), d = s64(divisor);
                // Signed division (offset 1) divides magnitudes and then applies the sign, which
                // rounds toward zero: -7 / 2 gives 3, then -3. The smallest s64 divided by -1
                // gives 2^63, the same bits as the dividend, where a native signed division would
                // overflow.
                u64 q = abs64(dividend) / abs64(d);
                if ((dividend < 0) != (d < 0))
                    q = u64(0) - q;
                if (mod) {
                    AX = q;
                    // The remainder follows from the quotient, so it takes the dividend's sign:
                    // for -7 and 2 it is -7 - (-3 * 2) = -1. Wrapping arithmetic also gives 0 for
                    // the smallest s64 and -1.
                    DST = DST - AX * divisor;
                } else {
                    DST = q;
                }
            }
            break;
        }
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_X:
        case BPF_ALU | BPF_MOD | BPF_K: {
            u32 divisor = BPF_SRC(code) == BPF_X ? u32(SRC) : IMM32;
            bool mod = BPF_OP(code) == BPF_MOD;
            if (!divisor) {
                // Even when the dividend is kept, a 32-bit operation clears the upper half of the
                // register, unlike the 64-bit case above.
                if (OFF == 0 || OFF == 1)
                    DST = mod ? u32(DST) : 0;
            } else if (OFF == 0) {
                AX = u32(DST);
                AX = mod ? u32(AX) % divisor : u32(AX) / divisor;
                DST = u32(AX);
            } else if (OFF == 1) {
                s32 dividend = s32(DST), d = s32(divisor);
                AX = abs32(dividend);
                u32 r = mod ? u32(AX) % abs32(d) : u32(AX) / abs32(d);
                // The remainder takes the sign of the dividend alone, the quotient that of both
                // operands. -7 % 2 gives magnitude 1, negated to 0xFFFFFFFF and stored with a zero
                // upper half.
                bool neg = mod ? dividend < 0 : (dividend < 0) != (d < 0);
                AX = r;
                DST = neg ? u32(u32(0) - r) : r;
            }
            break;
        }

        case BPF_ALU | BPF_END | BPF_TO_LE: {
            bool ok;
            u64 v = host_big_endian ? bswap_width(DST, insn->imm, ok) : trunc_width(DST, insn->imm, ok);
            if (ok)
                DST = v;
            break;
        }
        case BPF_ALU | BPF_END | BPF_TO_BE: {
            bool ok;
            u64 v = host_big_endian ? trunc_width(DST, insn->imm, ok) : bswap_width(DST, insn->imm, ok);
            if (ok)
                DST = v;
            break;
        }
        // Swaps whatever the host's byte order, unlike the two conversions above.
        case BPF_ALU64 | BPF_END | BPF_K: {
            bool ok;
            u64 v = bswap_width(DST, insn->imm, ok);
            if (ok)
                DST = v;
            break;
        }

        case BPF_LD | BPF_IMM | BPF_DW:
            // The constant spans two instructions, low half first. IMM32 keeps the low half from
            // sign-extending into the high one: imm values -1 and 1 give 0x1FFFFFFFF. The pointer
            // then moves by two, since the second slot holds data and must not be dispatched.
            DST = u64(IMM32) | (u64(u32(insn[1].imm)) << 32);
            insn += 2;
            continue;

        case BPF_LDX | BPF_MEM | BPF_B:
            DST = load<u8>(insn, uintptr_t(SRC) + OFF);
            break;
        case BPF_LDX | BPF_MEM | BPF_H:
            DST = load<u16>(insn, uintptr_t(SRC) + OFF);
            break;
        case BPF_LDX | BPF_MEM | BPF_W:
            DST = load<u32>(insn, uintptr_t(SRC) + OFF);
            break;
        case BPF_LDX | BPF_MEM | BPF_DW:
            DST = load<u64>(insn, uintptr_t(SRC) + OFF);
            break;
        case BPF_LDX | BPF_MEMSX | BPF_B:
            DST = u64(s64(load<s8>(insn, uintptr_t(SRC) + OFF)));
            break;
        case BPF_LDX | BPF_MEMSX | BPF_H:
            DST = u64(s64(load<s16>(insn, uintptr_t(SRC) + OFF)));
            break;
        case BPF_LDX | BPF_MEMSX | BPF_W:
            DST = u64(s64(load<s32>(insn, uintptr_t(SRC) + OFF)));
            break;
        // Loads through pointers the verifier could not prove read nothing.
        case BPF_LDX | BPF_PROBE_MEM | BPF_B:
        case BPF_LDX | BPF_PROBE_MEM | BPF_H:
        case BPF_LDX | BPF_PROBE_MEM | BPF_W:
        case BPF_LDX | BPF_PROBE_MEM | BPF_DW:
        case BPF_LDX | BPF_PROBE_MEMSX | BPF_B:
        case BPF_LDX | BPF_PROBE_MEMSX | BPF_H:
        case BPF_LDX | BPF_PROBE_MEMSX | BPF_W:
            DST = 0;
            break;

        case BPF_ST | BPF_MEM | BPF_B:
            store<u8>(insn, uintptr_t(DST) + OFF, u8(IMM32));
            break;
        case BPF_ST | BPF_MEM | BPF_H:
            store<u16>(insn, uintptr_t(DST) + OFF, u16(IMM32));
            break;
        case BPF_ST | BPF_MEM | BPF_W:
            store<u32>(insn, uintptr_t(DST) + OFF, IMM32);
            break;
        case BPF_ST | BPF_MEM | BPF_DW:
            // The 32-bit constant is sign-extended to fill eight bytes, so an imm of -1 stores all
            // ones.
            store<u64>(insn, uintptr_t(DST) + OFF, u64(IMM));
            break;
        case BPF_STX | BPF_MEM | BPF_B:
            store<u8>(insn, uintptr_t(DST) + OFF, u8(SRC));
            break;
        case BPF_STX | BPF_MEM | BPF_H:
            store<u16>(insn, uintptr_t(DST) + OFF, u16(SRC));
            break;
        case BPF_STX | BPF_MEM | BPF_W:
            store<u32>(insn, uintptr_t(DST) + OFF, u32(SRC));
            break;
        case BPF_STX | BPF_MEM | BPF_DW:
            store<u64>(insn, uintptr_t(DST) + OFF, SRC);
            break;

        case BPF_STX | BPF_ATOMIC | BPF_W: {
            BPF_HOOK(access, insn, uintptr_t(DST) + OFF, 4, true);
            auto* p = reinterpret_cast<u32*>(uintptr_t(DST) + OFF);
            u32 s = u32(SRC);
            u32 old;
            switch (insn->imm) {
            case BPF_ADD:
            case BPF_ADD | BPF_FETCH:
                old = atomic32_fetch(p, [s](u32 v) { return v + s; });
                break;
            case BPF_OR:
            case BPF_OR | BPF_FETCH:
                old = atomic32_fetch(p, [s](u32 v) { return v | s; });
                break;
            case BPF_AND:
            case BPF_AND | BPF_FETCH:
                old = atomic32_fetch(p, [s](u32 v) { return v & s; });
                break;
            case BPF_XOR:
            case BPF_XOR | BPF_FETCH:
                old = atomic32_fetch(p, [s](u32 v) { return v ^ s; });
                break;
            case BPF_XCHG:
                SRC = u32(atomic_xchg(reinterpret_cast<atomic_t*>(p), int(s)));
                // Skips the BPF_FETCH step after the switch: SRC already holds the result and old
                // was never set on this path. The compare-and-exchange cases leave the same way.
                goto next;
            case BPF_CMPXCHG:
                // R0 carries the expected value in and the value found in memory out, whether or
                // not the exchange took place. A program learns the outcome by comparing R0 with
                // what it expected. The 32-bit form compares the low half and clears the upper
                // half of R0.
                regs[BPF_REG_0] =
                    u32(atomic_cmpxchg(reinterpret_cast<atomic_t*>(p), int(u32(regs[BPF_REG_0])), int(s)));
                goto next;
            default:
                bpf_unknown_opcode(insn);
            }
            // Without the flag the source register keeps its operand. With it, the register
            // receives the value from before the operation, zero-extended from 32 bits.
            if (insn->imm & BPF_FETCH)
                SRC = old;
            break;
        }
        case BPF_STX | BPF_ATOMIC | BPF_DW: {
            BPF_HOOK(access, insn, uintptr_t(DST) + OFF, 8, true);
            auto* p = reinterpret_cast<atomic64_t*>(uintptr_t(DST) + OFF);
            s64 s = s64(SRC);
            s64 old;
            switch (insn->imm) {
            case BPF_ADD:
            case BPF_ADD | BPF_FETCH:
                old = generic_atomic64_fetch_add(s, p);
                break;
            case BPF_OR:
            case BPF_OR | BPF_FETCH:
                old = generic_atomic64_fetch_or(s, p);
                break;
            case BPF_AND:
            case BPF_AND | BPF_FETCH:
                old = generic_atomic64_fetch_and(s, p);
                break;
            case BPF_XOR:
            case BPF_XOR | BPF_FETCH:
                old = generic_atomic64_fetch_xor(s, p);
                break;
            case BPF_XCHG:
                SRC = u64(atomic64_xchg(p, s));
                goto next;
            case BPF_CMPXCHG:
                regs[BPF_REG_0] = u64(atomic64_cmpxchg(p, s64(regs[BPF_REG_0]), s));
                goto next;
            default:
                bpf_unknown_opcode(insn);
            }
            if (insn->imm & BPF_FETCH)
                SRC = u64(old);
            break;
        }

        case BPF_ST | BPF_NOSPEC | BPF_W:
            break;

        case BPF_JMP | BPF_JA | BPF_K:
            insn += OFF + 1;
            continue;
        case BPF_JMP32 | BPF_JA | BPF_K:
            // The 32-bit class takes its distance from imm, which reaches farther than the 16-bit
            // offset used above.
            insn += insn->imm + 1;
            continue;

            JMP_BOTH(BPF_JEQ, a == b, a == b)
            JMP_BOTH(BPF_JNE, a != b, a != b)
            JMP_BOTH(BPF_JGT, a > b, a > b)
            JMP_BOTH(BPF_JGE, a >= b, a >= b)
            JMP_BOTH(BPF_JLT, a < b, a < b)
            JMP_BOTH(BPF_JLE, a <= b, a <= b)
            JMP_BOTH(BPF_JSET, (a & b) != 0, (a & b) != 0)
            JMP_BOTH(BPF_JSGT, s64(a) > s64(b), s32(a) > s32(b))
            JMP_BOTH(BPF_JSGE, s64(a) >= s64(b), s32(a) >= s32(b))
            JMP_BOTH(BPF_JSLT, s64(a) < s64(b), s32(a) < s32(b))
            JMP_BOTH(BPF_JSLE, s64(a) <= s64(b), s32(a) <= s32(b))

        case BPF_JMP | BPF_CALL | BPF_K: {
            // The offset is signed, so a helper may lie on either side of __bpf_call_base. All
            // five argument registers are passed whatever the helper uses, and only R0 is written
            // back.
            auto fn = reinterpret_cast<bpf_helper_fn>(base + uintptr_t(insn->imm));
            BPF_HOOK(call, insn, base + uintptr_t(insn->imm), regs);
            regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
            BPF_HOOK(ret, insn, base + uintptr_t(insn->imm), regs);
            break;
        }
        case BPF_JMP | BPF_CALL_ARGS: {
            auto fn = reinterpret_cast<bpf_subprog_fn>(base + uintptr_t(insn->imm));
            // After bpf_patch_call_args, imm selects the entry for the callee's stack class and
            // off holds the distance to its first instruction. The callee gets its own registers
            // and stack, so the caller's other registers survive. Each nesting level recurses on
            // the kernel stack.
            regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5],
                                 insn + OFF + 1);
            break;
        }
        case BPF_JMP | BPF_TAIL_CALL: {
            auto* array = reinterpret_cast<bpf_array_map*>(uintptr_t(regs[BPF_REG_2]));
            // Only the low 32 bits of R3 count: 0x100000001 selects slot 1. An index out of range,
            // a used-up limit or an empty slot is no error; execution goes on after the tail call.
            u32 index = u32(regs[BPF_REG_3]);
            if (index >= array->map.max_entries || tail_call_cnt >= MAX_TAIL_CALL_CNT)
                break;
            // Counted before the slot is read: a call into an empty slot
            // still uses up one of the run's tail calls.
            tail_call_cnt++;
            // Read once, so the null test and the jump use the same pointer even if the slot is
            // changed meanwhile.
            auto* prog = static_cast<bpf_prog*>(READ_ONCE(array->ptrs[index]));
            if (!prog)
                break;
            // Control does not come back to the calling program. Registers and stack stay as they
            // are, so the new program finds its context in R1 and must manage with the stack size
            // of the entry that started this run.
            insn = prog->insnsi;
            continue;
        }
        case BPF_JMP | BPF_EXIT:
            BPF_HOOK(leave, insn);
            return regs[BPF_REG_0];

        default:
            bpf_unknown_opcode(insn);
        }
#undef ALU_BOTH
#undef JMP_BOTH
    next:
        // Reached by instructions that finish without a jump; those that set insn themselves use
        // continue.
        insn++;
    }
}

// R10 points just past the stack, which is addressed downwards: with 64 bytes the valid offsets
// run from -64 to -1. The other registers start at zero except R1, the context. The return type
// cuts R0 to its low 32 bits.
template <u32 STACK>
unsigned int __bpf_prog_run(const void* ctx, const bpf_insn* insn)
{
    alignas(8) u8 stack[STACK];
    u64 regs[MAX_BPF_EXT_REG] = {};
    regs[BPF_REG_10] = u64(reinterpret_cast<uintptr_t>(stack + STACK));
    regs[BPF_REG_1] = u64(reinterpret_cast<uintptr_t>(ctx));
    return unsigned(___bpf_prog_run(regs, insn));
}

// Entered from the BPF_CALL_ARGS case. Registers other than R1 to R5 and R10 get no initial value,
// so the subprogram must write them before reading them. R0 returns in full 64 bits.
template <u32 STACK>
u64 __bpf_prog_run_args(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn* insn)
{
    alignas(8) u8 stack[STACK];
    u64 regs[MAX_BPF_EXT_REG];
    regs[BPF_REG_1] = r1;
    regs[BPF_REG_2] = r2;
    regs[BPF_REG_3] = r3;
    regs[BPF_REG_4] = r4;
    regs[BPF_REG_5] = r5;
    regs[BPF_REG_10] = u64(reinterpret_cast<uintptr_t>(stack + STACK));
    return ___bpf_prog_run(regs, insn);
}

// The entries by stack class: class i runs with 32 * (i + 1) bytes.
constexpr bpf_func_t interpreters[] = {
    __bpf_prog_run<32>,
    __bpf_prog_run<64>,
    __bpf_prog_run<96>,
    __bpf_prog_run<128>,
    __bpf_prog_run<160>,
    __bpf_prog_run<192>,
    __bpf_prog_run<224>,
    __bpf_prog_run<256>,
    __bpf_prog_run<288>,
    __bpf_prog_run<320>,
    __bpf_prog_run<352>,
    __bpf_prog_run<384>,
    __bpf_prog_run<416>,
    __bpf_prog_run<448>,
    __bpf_prog_run<480>,
    __bpf_prog_run<512>,
};

// Must stay in the order of interpreters, since stack_class indexes both tables.
constexpr bpf_subprog_fn interpreters_args[] = {
    __bpf_prog_run_args<32>,
    __bpf_prog_run_args<64>,
    __bpf_prog_run_args<96>,
    __bpf_prog_run_args<128>,
    __bpf_prog_run_args<160>,
    __bpf_prog_run_args<192>,
    __bpf_prog_run_args<224>,
    __bpf_prog_run_args<256>,
    __bpf_prog_run_args<288>,
    __bpf_prog_run_args<320>,
    __bpf_prog_run_args<352>,
    __bpf_prog_run_args<384>,
    __bpf_prog_run_args<416>,
    __bpf_prog_run_args<448>,
    __bpf_prog_run_args<480>,
    __bpf_prog_run_args<512>,
};
// Keeps the table in step with the bound bpf_interpreter_entry tests before indexing.
static_assert(sizeof(interpreters) / sizeof(interpreters[0]) == MAX_BPF_STACK / 32);

// The class of a stack depth: 0 counts as 1 byte.
u32 stack_class(u32 stack_depth) { return (ALIGN(max(stack_depth, 1u), 32u) / 32) - 1; }

}  // namespace

// What matters is its address, the origin for the imm of call instructions. Code that encodes such
// an offset and the loop that decodes it must use this same symbol.
u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

unsigned int __bpf_prog_ret1(const void*, const bpf_insn*) { return 1; }

// Rounds the depth up to the next class: 40 bytes align to 64 and give index 1, the 64-byte entry.
// 512 gives index 15, the last one, while 513 gives 16 and returns null, which callers must check.
bpf_func_t bpf_interpreter_entry(u32 stack_depth)
{
    u32 idx = stack_class(stack_depth);
    return idx < MAX_BPF_STACK / 32 ? interpreters[idx] : nullptr;
}

// Turns a subprogram call into the form the BPF_CALL_ARGS case expects. The depth is the callee's
// and must not exceed MAX_BPF_STACK. An imm of 5 moves to off, and the loop later starts the
// callee at insn + 5 + 1.
void bpf_patch_call_args(bpf_insn* insn, u32 stack_depth)
{
    u32 idx = stack_class(stack_depth);
    // The distance must be saved before imm is overwritten by the entry's offset, and it has to
    // fit 16 bits.
    insn->off = s16(insn->imm);
    insn->imm = s32(reinterpret_cast<uintptr_t>(interpreters_args[idx]) -
                    reinterpret_cast<uintptr_t>(&__bpf_call_base));
    insn->code = BPF_JMP | BPF_CALL_ARGS;
}

}  // namespace orvek
