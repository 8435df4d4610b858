// The machine's own results of ALU operations and jump tests on a word of
// `bits` bits (8 or 64) with a subregister of half as many: the reference
// the bounds checks compare against. A 32-bit operation works on the
// subregister and zero-extends its result; shift amounts are taken modulo
// the operation's width, as the interpreter does.
#pragma once

#include <cstdint>

#include <orvek/bpf_abi.h>

namespace bounds_test {

inline uint64_t width_mask(int w) { return w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1; }

inline int64_t as_signed(uint64_t v, int w) { return int64_t(v << (64 - w)) >> (64 - w); }

inline uint64_t concrete_alu(uint8_t op, bool alu32, uint64_t x, uint64_t y, int bits)
{
    int w = alu32 ? bits / 2 : bits;
    uint64_t m = width_mask(w);
    x &= m;
    y &= m;
    switch (op) {
    case orvek::BPF_ADD:
        return (x + y) & m;
    case orvek::BPF_SUB:
        return (x - y) & m;
    case orvek::BPF_MUL:
        return (x * y) & m;
    case orvek::BPF_DIV:
        return y ? x / y : 0;
    case orvek::BPF_MOD:
        return y ? x % y : x;
    case orvek::BPF_OR:
        return x | y;
    case orvek::BPF_AND:
        return x & y;
    case orvek::BPF_XOR:
        return x ^ y;
    case orvek::BPF_LSH:
        return (x << (y & uint64_t(w - 1))) & m;
    case orvek::BPF_RSH:
        return x >> (y & uint64_t(w - 1));
    case orvek::BPF_ARSH:
        return uint64_t(as_signed(x, w) >> (y & uint64_t(w - 1))) & m;
    }
    return 0;
}

inline bool concrete_cmp(uint8_t op, bool jmp32, uint64_t x, uint64_t y, int bits)
{
    int w = jmp32 ? bits / 2 : bits;
    uint64_t m = width_mask(w);
    x &= m;
    y &= m;
    int64_t sx = as_signed(x, w), sy = as_signed(y, w);
    switch (op) {
    case orvek::BPF_JEQ:
        return x == y;
    case orvek::BPF_JNE:
        return x != y;
    case orvek::BPF_JSET:
        return x & y;
    case orvek::BPF_JGT:
        return x > y;
    case orvek::BPF_JGE:
        return x >= y;
    case orvek::BPF_JLT:
        return x < y;
    case orvek::BPF_JLE:
        return x <= y;
    case orvek::BPF_JSGT:
        return sx > sy;
    case orvek::BPF_JSGE:
        return sx >= sy;
    case orvek::BPF_JSLT:
        return sx < sy;
    case orvek::BPF_JSLE:
        return sx <= sy;
    }
    return false;
}

// The low `from` bits of x sign-extended into `to` bits.
inline uint64_t sext_bits(uint64_t x, int from, int to) { return uint64_t(as_signed(x, from)) & width_mask(to); }

constexpr uint8_t alu_ops[] = {orvek::BPF_ADD, orvek::BPF_SUB, orvek::BPF_MUL, orvek::BPF_DIV,
                               orvek::BPF_OR,  orvek::BPF_AND, orvek::BPF_LSH, orvek::BPF_RSH,
                               orvek::BPF_MOD, orvek::BPF_XOR, orvek::BPF_ARSH};
constexpr uint8_t jmp_ops[] = {orvek::BPF_JEQ, orvek::BPF_JNE,  orvek::BPF_JSET, orvek::BPF_JGT,
                               orvek::BPF_JGE, orvek::BPF_JLT,  orvek::BPF_JLE,  orvek::BPF_JSGT,
                               orvek::BPF_JSGE, orvek::BPF_JSLT, orvek::BPF_JSLE};

}  // namespace bounds_test
