// The verifier's scalar bounds on abstract values from the input, checked
// against brute force at both widths: an 8-bit word (every value listed)
// and the kernel's 64-bit word (values of at most a thousand or so members
// near 0, 2^31, 2^32, 2^63 and 2^64 - 1). Every result of the derivation,
// the coercions, the combines, each ALU operation and each jump (prediction and both
// narrowed states) must hold every concrete outcome of the operands'
// members; a result that loses one aborts.
//
// Input: a control byte (bit 0 the width, bits 1-2 the step: ALU, jump,
// move, derivation; bit 3 the 32-bit class), an operation byte, then the
// two registers: at 8 bits a tracked number and eight bounds, a byte each;
// at 64 bits an anchor, an offset, a mask and its shift, four widths and a
// byte choosing which bound pairs stay unbounded.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "kernel/bpf/bounds/abstract8.h"
#include "kernel/bpf/bounds/bounds_pipeline.h"
#include "kernel/bpf/bounds/concrete_ops.h"
#include "kernel/bpf/bounds/wide_regs.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using orvek::bpf_reg_state;
using orvek::u8;
namespace b = orvek::bounds;

[[noreturn]] void lost(const char* what, uint64_t x, uint64_t y, const std::string& from, const std::string& got)
{
    fprintf(stderr, "bounds lost: %s: %#llx, %#llx from %s, result %s\n", what, (unsigned long long)x,
            (unsigned long long)y, from.c_str(), got.c_str());
    abort();
}

reg8 read_reg8(fuzz::byte_reader& in)
{
    u8 f[10] = {};
    in.take(f, sizeof(f));
    reg8 r;
    r.var_off = tnum8{u8w(f[0] & ~f[1]), u8w(f[1])};
    r.smin_value = s8w(f[2]);
    r.smax_value = s8w(f[3]);
    r.umin_value = u8w(f[4]);
    r.umax_value = u8w(f[5]);
    r.s32_min_value = s4w(f[6]);
    r.s32_max_value = s4w(f[7]);
    r.u32_min_value = u4w(f[8]);
    r.u32_max_value = u4w(f[9]);
    return r;
}

bpf_reg_state read_wide(fuzz::byte_reader& in)
{
    static const uint64_t anchors[] = {0, uint64_t(1) << 31, uint64_t(1) << 32, uint64_t(1) << 63, ~uint64_t(0)};
    u8 f[9] = {};
    in.take(f, sizeof(f));
    uint64_t c = anchors[f[0] % 5] + uint64_t(int64_t(int8_t(f[1])));
    uint64_t mask = uint64_t(f[2]) << (f[3] % 57);
    bpf_reg_state r{};
    r.type = orvek::SCALAR_VALUE;
    r.var_off = {c & ~mask, mask};
    b::mark_reg_unbounded_w(&r);
    u8 keep = f[8];
    if (keep & 1) {
        r.umin_value = c - std::min<uint64_t>(c, f[4]);
        r.umax_value = c + std::min<uint64_t>(~c, f[5]);
    }
    if (keep & 2 || !(keep & 1)) {
        int64_t s = int64_t(c);
        r.smin_value = s - int64_t(std::min<uint64_t>(uint64_t(s) - uint64_t(INT64_MIN), f[6]));
        r.smax_value = s + int64_t(std::min<uint64_t>(uint64_t(INT64_MAX) - uint64_t(s), f[7]));
    }
    if (keep & 4) {
        r.u32_min_value = uint32_t(c) - std::min<uint32_t>(uint32_t(c), f[4]);
        r.u32_max_value = uint32_t(c) + std::min<uint32_t>(~uint32_t(c), f[5]);
    }
    return r;
}

// The checks of one step on registers of type R as read (the derivation
// first, then the step on the derived registers, as the verifier keeps
// them), whose members, membership and text come from the width's helpers.
template <class R, class Members, class Holds, class Str>
void check_step(int bits, u8 control, u8 opbyte, R d, R s, Members members, Holds holds, Str str)
{
    for (R* r : {&d, &s}) {
        R raw = *r;
        b::reg_bounds_sync_w(r);
        for (uint64_t x : members(raw))
            if (!holds(*r, x))
                lost("reg_bounds_sync", x, 0, str(raw), str(*r));
    }
    auto xs = members(d), ys = members(s);
    if (xs.empty() || ys.empty() || xs.size() * ys.size() > 1 << 16)
        return;
    bool half = control & 8;
    switch ((control >> 1) & 3) {
    case 0: {
        u8 op = alu_ops[opbyte % sizeof(alu_ops)];
        R r = alu_result(d, s, op, half);
        for (uint64_t x : xs)
            for (uint64_t y : ys)
                if (!holds(r, concrete_alu(op, half, x, y, bits)))
                    lost("alu", x, y, str(d) + " op " + std::to_string(op) + " " + str(s), str(r));
        break;
    }
    case 1: {
        u8 op = jmp_ops[opbyte % sizeof(jmp_ops)];
        auto j = jump_outcome(d, s, op, half);
        for (uint64_t x : xs)
            for (uint64_t y : ys) {
                bool taken = concrete_cmp(op, half, x, y, bits);
                if (j.pred >= 0 ? taken != (j.pred == 1)
                                : !holds(taken ? j.td : j.fd, x) || !holds(taken ? j.ts : j.fs, y))
                    lost("jump", x, y, str(d) + " op " + std::to_string(op) + " " + str(s),
                         str(taken ? j.td : j.fd) + " " + str(taken ? j.ts : j.fs));
            }
        break;
    }
    case 2: {
        // Sign-extending moves: of 1, 2 or 4 eighths of the word into it, or
        // of 1 or 2 eighths within the subregister.
        int eighths = 1 << (opbyte % 3);
        R r = d;
        int from;
        if (half && eighths < 4) {
            from = bits / 8 * eighths;
            b::coerce_subreg_to_size_sx_w(&r, from);
            b::zext_32_to_64_w(&r);
            b::reg_bounds_sync_w(&r);
        } else {
            from = bits / 8 * eighths;
            b::coerce_reg_to_size_sx_w(&r, from);
        }
        for (uint64_t x : xs)
            if (!holds(r, sext_bits(x, from, half && eighths < 4 ? bits / 2 : bits)))
                lost("sign extension", x, uint64_t(from), str(d), str(r));
        break;
    }
    default: {
        R r = d, t = d, u = s, v = d;
        b::reg_combine_64_into_32_w(&r);
        b::reg_combine_32_into_64_w(&v);
        b::reg_combine_min_max_w(&t, &u);
        for (uint64_t x : xs) {
            if (!holds(r, x) || !holds(v, x))
                lost("combine", x, 0, str(d), str(r) + " " + str(v));
            if (holds(s, x) && (!holds(t, x) || !holds(u, x)))
                lost("min_max", x, 0, str(d) + " " + str(s), str(t) + " " + str(u));
        }
        break;
    }
    }
}

}  // namespace

namespace fuzz {

int test_one_input(const uint8_t* data, size_t size)
{
    byte_reader in{data, size};
    u8 control = in.byte(), op = in.byte();
    if (control & 1) {
        bpf_reg_state d = read_wide(in), s = read_wide(in);
        check_step(64, control, op, d, s, wide_members, wide_holds, wide_str);
    } else {
        reg8 d = read_reg8(in), s = read_reg8(in);
        auto members = [](const reg8& r) {
            auto m = reg8_members(r);
            return std::vector<uint64_t>(m.begin(), m.end());
        };
        auto holds = [](const reg8& r, uint64_t x) { return reg8_holds(r, unsigned(x & 0xff)); };
        check_step(8, control, op, d, s, members, holds, reg8_str);
    }
    return 0;
}

}  // namespace fuzz
